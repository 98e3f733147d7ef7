#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/broker/broker_internal.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"
#include "internal/testkit/fake_docker.h"
#include "internal/testkit/local_ssh.h"
#include "internal/testkit/testkit.h"

namespace stavelin::broker {

using Args = std::vector<std::string>;
using nlohmann::json;

inline constexpr const char* kNodeIP = "100.64.0.9";

// A data directory, a docker that keeps a container table, and an ssh that runs the "data
// node's" commands on this machine with the same docker.
class BrokerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.Install("docker");
    fakes_.SetTable("docker", json{{"stateful", true}, {"rules", json::array()}});
    testkit::InstallLocalSSH(fakes_);
    fakes_.UsePath();
  }

  static Options fast() {
    return Options{.ready_tries = 3,
                   .ready_pause = std::chrono::milliseconds(0),
                   .garage_ready_tries = 3,
                   .garage_ready_pause = std::chrono::milliseconds(0)};
  }

  void configure(state::Config c) { ASSERT_TRUE(state::SaveConfig(data_.Path(), c)); }
  // dataNode registers "db1" at address and makes it the services host.
  void dataNode(const std::string& address, int offset = 0, const std::string& service_host = "") {
    ASSERT_TRUE(
        state::AddNode(data_.Path(), state::Node{.Name = "db1", .Address = address, .Port = 2222}));
    configure(
        state::Config{.DataNode = "db1", .ServiceHost = service_host, .ServicePortOffset = offset});
  }

  Broker broker(Options o = fast()) {
    auto b = NewBroker(data_.Path(), std::move(o));
    EXPECT_TRUE(b) << b.error().message;
    return std::move(*b);
  }

  void docker(Args args) {
    args.insert(args.begin(), "docker");
    auto ran = base::Run(base::Command{.argv = std::move(args), .combined = true});
    EXPECT_TRUE(ran.ok()) << ran.out;
  }
  void rule(const std::string& match, int exit_status, const std::string& out = "",
            const std::string& err = "") {
    fakes_.Answer("docker", match, exit_status, out, err);
  }

  json dockerState() {
    return json::parse(testkit::ReadFile(testkit::FakeDockerStateFile(fakes_.StateDir())));
  }
  json container(const std::string& name) {
    const json st = dockerState();
    for (const auto& c : st["containers"])
      if (c["Name"] == "/" + name) return c;
    return json();
  }
  // The docker calls, each as one line of arguments.
  std::vector<std::string> dockerLines() {
    std::vector<std::string> out;
    for (const auto& c : fakes_.Calls("docker")) out.push_back(c.Line());
    return out;
  }
  // The arguments of every `docker run -d`, in order.
  std::vector<Args> detachedRuns() {
    std::vector<Args> out;
    for (const auto& c : fakes_.Calls("docker"))
      if (c.argv.size() > 1 && c.argv[0] == "run" && c.argv[1] == "-d") out.push_back(c.argv);
    return out;
  }
  // Every argument of every docker and ssh call: what ps shows on either node.
  std::vector<std::string> everyArgument() {
    std::vector<std::string> out;
    for (const char* prog : {"docker", "ssh"})
      for (const auto& c : fakes_.Calls(prog)) out.insert(out.end(), c.argv.begin(), c.argv.end());
    return out;
  }
  void expectNotOnCommandLines(const std::string& secret) {
    ASSERT_FALSE(secret.empty());
    for (const auto& a : everyArgument())
      EXPECT_EQ(a.find(secret), std::string::npos) << "on a command line: " << a;
  }

  testkit::TempDir data_;
  testkit::FakeBin fakes_;
};

}  // namespace stavelin::broker
