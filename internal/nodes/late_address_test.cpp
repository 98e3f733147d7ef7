// A real Docker engine in a network namespace of its own, rebooted (stopped and started again)
// while the address that a service publishes its port on is missing, as a node's tailnet
// address is missing when docker starts at boot: without the kernel settings that init and the
// user data write, the service stays down; with them it answers as soon as the address comes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/nodes/provision.h"
#include "internal/testkit/testkit.h"

namespace stavelin::nodes {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr const char* kAddress = "100.64.7.7";  // the tailnet address, inside the namespace only

class LateAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "an engine and a network namespace need root";
    for (const char* program : {"dockerd", "docker", "nsenter", "ip", "sysctl", "curl", "tar"}) {
      if (!base::LookPath(program)) GTEST_SKIP() << program << " is not installed";
    }
    if (!base::Exists("/bin/busybox")) GTEST_SKIP() << "no /bin/busybox for the service's image";
    ns_ = "stvlate" + std::to_string(::getpid());
    ASSERT_TRUE(run({"ip", "netns", "add", ns_}));
    made_ns_ = true;
    ASSERT_TRUE(run({"ip", "-n", ns_, "link", "set", "lo", "up"}));
    ASSERT_TRUE(address(true));
  }

  void TearDown() override {
    if (engine_) {
      (void)docker({"rm", "-f", "web"});  // its shim and veth would outlive the engine
      stopEngine();
    }
    // A killed engine leaves its containerd and mounts behind; deepest mounts first.
    if (auto pid = base::ReadFile(dir_.Sub("exec/containerd/containerd.pid"))) {
      int n = std::atoi(std::string(base::TrimSpace(*pid)).c_str());
      if (n > 0) ::kill(n, SIGKILL);
    }
    if (auto mounts = base::ReadFile("/proc/mounts")) {
      Strings under;
      for (const auto& line : base::Split(*mounts, "\n")) {
        auto fields = base::Split(line, " ");
        if (fields.size() > 1 && fields[1].starts_with(dir_.Path() + "/"))
          under.push_back(fields[1]);
      }
      std::sort(under.rbegin(), under.rend());
      for (const auto& m : under) (void)run({"umount", "-l", m});
    }
    if (made_ns_) (void)run({"ip", "netns", "del", ns_});
  }

  std::string netns() const { return "--net=/var/run/netns/" + ns_; }

  bool run(Strings argv) {
    const Strings argv_copy = argv;
    auto out = base::Run(base::Command{.argv = std::move(argv), .combined = true, .timeout = 60s});
    EXPECT_TRUE(out.ok()) << base::Join(argv_copy, " ") << ": " << out.out;
    return out.ok();
  }
  // inNamespace runs a program in the engine's network namespace.
  base::Outcome inNamespace(Strings argv) {
    argv.insert(argv.begin(), {"nsenter", netns()});
    return base::Run(base::Command{.argv = std::move(argv), .timeout = 30s});
  }
  base::Outcome docker(Strings args) {
    args.insert(args.begin(), {"docker", "-H", "unix://" + dir_.Sub("docker.sock")});
    return base::Run(base::Command{.argv = std::move(args), .timeout = 60s});
  }
  bool address(bool present) {
    return run({"ip", "-n", ns_, "addr", present ? "add" : "del", std::string(kAddress) + "/32",
                "dev", "lo"});
  }
  // settings applies the lines of the file that init and the user data write to the namespace.
  void settings() {
    for (const auto& line : base::Split(std::string(kNonlocalBindConf), "\n")) {
      auto eq = line.find(" = ");
      if (line.empty() || line.starts_with("#") || eq == std::string::npos) continue;
      auto set = inNamespace({"sysctl", "-w", line.substr(0, eq) + "=" + line.substr(eq + 3)});
      ASSERT_TRUE(set.ok()) << set.out << set.err;
    }
  }

  void startEngine() {
    // Pulls go to a proxy on loopback where nothing listens: no request leaves the machine.
    engine_.emplace(
        Strings{"nsenter", netns(), "dockerd", "--data-root", dir_.Sub("data"), "--exec-root",
                dir_.Sub("exec"), "--pidfile", dir_.Sub("dockerd.pid"), "-H",
                "unix://" + dir_.Sub("docker.sock"), "--iptables=false", "--ip-masq=false", "--bip",
                "10.250.0.1/24", "--storage-driver", "overlay2"},
        Strings{"HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9"});
    ASSERT_TRUE(engine_->Started());
    ASSERT_TRUE(testkit::WaitFor([&] { return docker({"version"}).ok(); }, 30s))
        << engine_->Output();
  }
  // stopEngine stops the engine as a shutdown does, leaving the containers to its restart
  // policy when it starts again.
  void stopEngine() {
    engine_->Signal(SIGTERM);
    EXPECT_EQ(engine_->Wait(30s), 0) << engine_->Output();
    engine_.reset();
  }
  std::string inspect(const std::string& format) {
    auto out = docker({"inspect", "-f", format, "web"});
    return std::string(base::TrimSpace(out.out));
  }
  bool answers() {
    auto got = inNamespace({"curl", "-s", "-m", "2", "-o", "/dev/null", "-w", "%{http_code}",
                            "http://" + std::string(kAddress) + ":5432/"});
    return got.out == "200";
  }

  testkit::TempDir dir_;
  std::string ns_;
  bool made_ns_ = false;
  std::optional<testkit::Process> engine_;
};

TEST_F(LateAddressTest, AServiceOnAnAddressThatComesAfterTheEngineAnswersOnceItComes) {
  startEngine();
  const std::string root = dir_.Sub("image");
  testkit::WriteFile(root + "/www/index.html", "up\n");
  ASSERT_TRUE(run({"cp", "/bin/busybox", root + "/busybox"}));
  ASSERT_TRUE(run({"tar", "-C", root, "-cf", dir_.Sub("image.tar"), "."}));
  ASSERT_TRUE(docker({"import", dir_.Sub("image.tar"), "stavelin-test/late:1"}).ok());
  // As the data node's services run: restarted by the engine, published on one address.
  // httpd as the first process ignores a stop signal: a short stop time, not the default 10 s.
  auto ran = docker({"run", "-d", "--name", "web", "--restart", "unless-stopped", "--stop-timeout",
                     "1", "-p", std::string(kAddress) + ":5432:80", "stavelin-test/late:1",
                     "/busybox", "httpd", "-f", "-p", "80", "-h", "/www"});
  ASSERT_TRUE(ran.ok()) << ran.err;
  ASSERT_TRUE(testkit::WaitFor([&] { return answers(); }, 20s));

  // A boot without the settings: the bind fails and the engine leaves the service down.
  stopEngine();
  ASSERT_TRUE(address(false));
  startEngine();
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        return inspect("{{.State.Error}}").find("cannot assign requested address") !=
               std::string::npos;
      },
      20s))
      << inspect("{{.State.Error}}");
  EXPECT_EQ(inspect("{{.State.Running}}"), "false");
  ASSERT_TRUE(address(true));
  ASSERT_TRUE(docker({"start", "web"}).ok());

  // A boot with them: the service starts, and answers once the address is there.
  stopEngine();
  ASSERT_TRUE(address(false));
  settings();
  startEngine();
  EXPECT_TRUE(testkit::WaitFor([&] { return inspect("{{.State.Running}}") == "true"; }, 20s))
      << inspect("{{.State.Error}}");
  EXPECT_FALSE(answers());
  ASSERT_TRUE(address(true));
  EXPECT_TRUE(testkit::WaitFor([&] { return answers(); }, 20s));
}

}  // namespace
}  // namespace stavelin::nodes
