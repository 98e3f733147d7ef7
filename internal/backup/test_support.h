#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/restic_docker.h"
#include "internal/testkit/testkit.h"

// Test support of the package's tests. ResticDocker puts testkit's restic stand-in
// (ResticDockerScript) first on PATH, in front of the docker that stood there before (the fake,
// or the PostgreSQL stand-in over it), and reads what it keeps. A test can hold a `restic backup`
// (Hold): it then waits on its input, holding its lock on the repository.
namespace stavelin::backup::testing {

// ExpectMessage checks an error's message: the whole of it, or only its beginning when want
// ends with "..." (for messages that carry a tool's own words).
inline void ExpectMessage(const std::string& got, const std::string& want) {
  if (want.ends_with("...")) {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

class ResticDocker {
 public:
  explicit ResticDocker(testkit::FakeBin& fakes) : state_(fakes.StateDir()) {
    const std::string bin = fakes.BinDir();
    const std::string next = bin + "/docker.next";
    if (!base::Exists(next)) (void)base::Rename(bin + "/docker", next);
    testkit::WriteFile(bin + "/docker", testkit::ResticDockerScript(state_, next), 0755);
  }

  // Hold makes every later `restic backup` wait on its input, holding its lock; Release lets the
  // later ones run as they are.
  void Hold() const { ASSERT_EQ(::mkfifo((state_ + "/restic-hold").c_str(), 0600), 0); }
  void Release() const {
    (void)base::RemoveFile(state_ + "/restic-hold");
    (void)base::RemoveFile(state_ + "/restic-holding");
  }
  // Holding tells whether a held `restic backup` has started.
  [[nodiscard]] bool Holding() const { return base::Exists(state_ + "/restic-holding"); }
  // ClientPid is the process of the latest docker client that ran restic; Containers the ids of
  // the containers still running, with their processes.
  [[nodiscard]] int ClientPid() const {
    auto text = base::ReadFile(state_ + "/restic-client.pid");
    return text ? std::atoi(text->c_str()) : -1;
  }
  [[nodiscard]] std::map<std::string, int> Containers() const {
    std::map<std::string, int> out;
    auto names = base::ListDir(state_ + "/restic-containers");
    if (!names) return out;
    for (const auto& n : *names) {
      auto text = base::ReadFile(state_ + "/restic-containers/" + n);
      if (text) out[n] = std::atoi(text->c_str());
    }
    return out;
  }

  // Calls lists the restic runs, each as docker's whole argument list.
  [[nodiscard]] std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    auto text = base::ReadFile(state_ + "/restic-calls.log");
    if (!text) return out;
    for (const auto& line : base::Split(*text, "\n")) {
      if (!line.empty()) out.push_back(base::Split(line, "\037"));
    }
    return out;
  }

 private:
  std::string state_;
};

// OnlyPostgresTable is the fake docker's table of a control node whose one container is the
// database server (which testkit::PostgresDocker puts in front): its inspect answers, and any
// other container is absent.
inline nlohmann::json OnlyPostgresTable() {
  return {
      {"rules",
       {{{"match", "^container inspect stavelin-postgres$"}, {"exit", 0}},
        {{"match", "^container inspect "}, {"exit", 1}, {"stderr", "Error: No such object\n"}}}}};
}

}  // namespace stavelin::backup::testing
