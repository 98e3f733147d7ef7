// The set-up scripts that `make run` and `make test` start: scripts/apt.sh against a private
// apt tree of its own (a local repository, its own lists and locks), and scripts/run.sh's
// choice of Docker engine with stand-ins for docker and dockerd that answer for the sockets a
// started engine listens on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin {
namespace {

using namespace std::chrono_literals;

std::string script(const std::string& name) { return testkit::SourceDir() + "/scripts/" + name; }

// HeldLock holds an apt lock file as apt itself takes it (a write lock on the whole file), until
// Release or the end of the object.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640)) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLK, &l) == 0;
  }
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  [[nodiscard]] bool Held() const { return held_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

// AptTree is an apt configuration of its own (APT_CONFIG): package lists, dpkg state, cache and
// a local repository of one package in a temp folder, so that apt-get runs for real and takes
// locks that no other apt on the machine uses. The machine's apt.conf.d is not read either: its
// hooks and settings differ from one machine to the next.
class AptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "apt-get update needs root";
    for (const char* d : {"lists/partial", "cache/archives/partial", "dpkg/updates", "dpkg/info",
                          "repo", "parts"}) {
      ASSERT_TRUE(base::MkdirAll(dir_.Sub(d), 0755));
    }
    testkit::WriteFile(dir_.Sub("dpkg/status"), "");
    testkit::WriteFile(dir_.Sub("repo/Packages"),
                       "Package: stavelin-dummy\nVersion: 1\nArchitecture: all\n"
                       "Filename: ./dummy.deb\nSize: 1\nDescription: none\n\n");
    sources("deb [trusted=yes] file:" + dir_.Sub("repo") + " ./\n");
    testkit::WriteFile(
        dir_.Sub("apt.conf"),
        "Dir::State::Lists \"" + dir_.Sub("lists/") + "\";\n" + "Dir::State::status \"" +
            dir_.Sub("dpkg/status") + "\";\n" + "Dir::Cache \"" + dir_.Sub("cache/") + "\";\n" +
            "Dir::Etc::SourceList \"" + dir_.Sub("sources.list") + "\";\n" +
            "Dir::Etc::SourceParts \"" + dir_.Sub("parts/") + "\";\n" + "Dir::Etc::Parts \"" +
            dir_.Sub("parts/") + "\";\n" + "Dir::Etc::PreferencesParts \"" + dir_.Sub("parts/") +
            "\";\n" + "APT::Sandbox::User \"root\";\n");
  }
  void sources(const std::string& text) { testkit::WriteFile(dir_.Sub("sources.list"), text); }

  // apt runs scripts/apt.sh with the private tree and a lock wait of that many seconds.
  std::unique_ptr<testkit::Process> apt(std::vector<std::string> args, int wait_seconds) {
    args.insert(args.begin(), script("apt.sh"));
    return std::make_unique<testkit::Process>(
        std::move(args),
        std::vector<std::string>{"APT_CONFIG=" + dir_.Sub("apt.conf"),
                                 "STAVELIN_APT_LOCK_WAIT=" + std::to_string(wait_seconds)});
  }

  testkit::TempDir dir_;
};

// Another apt that holds the package lists' lock (as the unattended upgrades of a fresh cloud
// machine do) is waited for, where apt-get update alone gives up at once.
TEST_F(AptTest, UpdateWaitsForThePackageListsLock) {
  HeldLock lock(dir_.Sub("lists/lock"));
  ASSERT_TRUE(lock.Held());
  auto update = apt({"update"}, 60);
  ASSERT_TRUE(update->WaitForOutput("the package lists are locked by another apt; waiting", 30s))
      << update->Output();
  lock.Release();
  EXPECT_EQ(update->Wait(60s), 0) << update->Output();
  EXPECT_TRUE(base::Exists(dir_.Sub("lists/lock")));
  auto names = base::ListDir(dir_.Sub("lists"));
  ASSERT_TRUE(names);
  bool fetched = false;
  for (const auto& n : *names) fetched = fetched || n.find("_Packages") != std::string::npos;
  EXPECT_TRUE(fetched) << base::Join(*names, " ");
}

// A lock that is not given back within the wait, and any other failure, end the update with
// apt's own message; only the lock is waited for.
TEST_F(AptTest, UpdateGivesUpOnEverythingButTheLock) {
  struct Case {
    std::string name;
    bool locked;
    std::string sources;
    std::string want;
  };
  const std::string repo = "deb [trusted=yes] file:" + dir_.Sub("repo") + " ./\n";
  std::vector<Case> cases = {
      {"a lock held past the wait", true, repo, "Could not get lock " + dir_.Sub("lists/lock")},
      {"a malformed source", false, "deb nowhere\n", "E: Malformed entry 1 in list file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sources(c.sources);
    std::optional<HeldLock> lock;
    if (c.locked) {
      lock.emplace(dir_.Sub("lists/lock"));
      ASSERT_TRUE(lock->Held());
    }
    auto update = apt({"update"}, c.locked ? 3 : 60);
    EXPECT_NE(update->Wait(60s), 0) << update->Output();
    EXPECT_NE(update->Output().find(c.want), std::string::npos) << update->Output();
    if (!c.locked) {
      EXPECT_EQ(update->Output().find("waiting"), std::string::npos) << update->Output();
    }
  }
}

// The install waits for the dpkg lock that another apt holds, then goes on (here to apt's
// refusal of a package that no list names, after fetching the lists once).
TEST_F(AptTest, InstallWaitsForTheDpkgLock) {
  HeldLock lock(dir_.Sub("dpkg/lock-frontend"));
  ASSERT_TRUE(lock.Held());
  auto install = apt({"install", "stavelin-no-such-package"}, 60);
  ASSERT_TRUE(install->WaitForOutput("Waiting for cache lock", 30s)) << install->Output();
  lock.Release();
  EXPECT_NE(install->Wait(60s), 0) << install->Output();
  const std::string out = install->Output();
  EXPECT_NE(out.find("E: Unable to locate package stavelin-no-such-package"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Unable to acquire the dpkg frontend lock"), std::string::npos) << out;
}

// scripts/run.sh with stand-ins: dockerd records its words and lists the sockets it was told to
// listen on, with an engine name, and runs on for a while as an engine does; docker answers (`info`
// with that name) only for a listed socket, from -H or DOCKER_HOST, else the default socket. The
// daemon is a script that prints the DOCKER_HOST it was given.
class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testkit::ReadFile("/proc/1/comm") == "systemd\n")
      GTEST_SKIP() << "run.sh starts the machine's docker service under systemd";
    if (base::Exists("/var/run/docker.pid")) {
      const std::string pid(base::TrimSpace(testkit::ReadFile("/var/run/docker.pid")));
      if (!pid.empty() && ::kill(std::stoi(pid), 0) == 0)
        GTEST_SKIP() << "the machine's own engine runs here";
    }
    ASSERT_TRUE(base::MkdirAll(bin_, 0755));
    testkit::WriteFile(bin_ + "/docker",
                       "#!/bin/sh\n"
                       "host=${DOCKER_HOST:-unix:///var/run/docker.sock}\n"
                       "if [ \"$1\" = -H ]; then host=$2; shift 2; fi\n"
                       "name=$(awk -v h=\"$host\" '$1 == h { print $2 }' \"$STATE/listening\" "
                       "2>/dev/null)\n"
                       "[ -n \"$name\" ] || { echo \"Cannot connect to $host\" >&2; exit 1; }\n"
                       "[ \"$1\" != info ] || echo \"$name\"\n",
                       0755);
    testkit::WriteFile(bin_ + "/dockerd",
                       "#!/bin/sh\n"
                       "echo \"$*\" >\"$STATE/dockerd\"\n"
                       "while [ $# -gt 0 ]; do\n"
                       "  [ \"$1\" != -H ] || echo \"$2 started\" >>\"$STATE/listening\"\n"
                       "  shift\n"
                       "done\n"
                       // An engine keeps running; run.sh gives up on one that ends.
                       "exec sleep 20\n",
                       0755);
    testkit::WriteFile(bin_ + "/sudo", "#!/bin/sh\nexec \"$@\"\n", 0755);
    testkit::WriteFile(dir_.Sub("stavelin"),
                       "#!/bin/sh\necho \"daemon $* with DOCKER_HOST=${DOCKER_HOST:-}\"\n", 0755);
  }

  // listening says which engine answers on a socket, before the run.
  void listening(const std::string& socket, const std::string& engine) {
    std::string before =
        base::Exists(dir_.Sub("listening")) ? testkit::ReadFile(dir_.Sub("listening")) : "";
    testkit::WriteFile(dir_.Sub("listening"), before + socket + " " + engine + "\n");
  }

  // socketFile leaves a socket file where an earlier private engine listened.
  void socketFile(const std::string& path) {
    ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/')), 0755));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    path.copy(a.sun_path, path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }

  base::Outcome run() {
    return base::Run(base::Command{.argv = {"sh", script("run.sh"), dir_.Sub("stavelin"), data_},
                                   .extra_env = {"PATH=" + bin_ + ":" + std::getenv("PATH"),
                                                 "STATE=" + dir_.Path(), "DOCKER_HOST="},
                                   .timeout = 60s});
  }

  testkit::TempDir dir_;
  std::string bin_ = dir_.Sub("bin");
  std::string data_ = dir_.Sub("data");
  std::string private_ = "unix://" + dir_.Sub("data-docker/docker.sock");
};

// Where nothing answers, the private engine listens on the machine's default socket as well as
// its own, so that the commands of any terminal reach the engine that runs the daemon's apps.
TEST_F(RunScriptTest, APrivateEngineAlsoListensOnTheDefaultSocket) {
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_NE(testkit::ReadFile(dir_.Sub("dockerd"))
                .find(" -H " + private_ + " -H unix:///var/run/docker.sock "),
            std::string::npos)
      << testkit::ReadFile(dir_.Sub("dockerd"));
  EXPECT_EQ(r.out, "daemon daemon -data " + data_ + " with DOCKER_HOST=" + private_ + "\n");
  EXPECT_NE(r.err.find("run: Docker engine: a private engine started now"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("another terminal"), std::string::npos) << r.err;
}

// An engine that already answers is used as it is; when the default socket does not lead to
// it, the run says what another terminal must set.
TEST_F(RunScriptTest, AnAnsweringEngineIsUsedAndADifferentDefaultIsNamed) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> listening;
    std::string want_host;
    bool want_hint;
  };
  const std::string machine = "unix:///var/run/docker.sock";
  std::vector<Case> cases = {
      {"the machine's engine", {{machine, "machine"}}, "", false},
      {"a private engine on both sockets",
       {{private_, "private"}, {machine, "private"}},
       private_,
       false},
      {"a private engine on its own socket only", {{private_, "private"}}, private_, true},
      {"a private engine beside another machine's engine",
       {{private_, "private"}, {machine, "machine"}},
       private_,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveFile(dir_.Sub("listening"));
    for (const auto& [socket, engine] : c.listening) listening(socket, engine);
    if (c.want_host == private_) {
      ASSERT_NO_FATAL_FAILURE(socketFile(private_.substr(7)));
    }
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_FALSE(base::Exists(dir_.Sub("dockerd"))) << "no engine is started";
    EXPECT_EQ(r.out, "daemon daemon -data " + data_ + " with DOCKER_HOST=" + c.want_host + "\n");
    EXPECT_EQ(r.err.find("run: commands in another terminal reach this engine only with: export "
                         "DOCKER_HOST=" +
                         private_ + "\n") != std::string::npos,
              c.want_hint)
        << r.err;
    (void)base::RemoveAll(dir_.Sub("data-docker"));
  }
}

// A private engine that ends as it starts is reported with the end of its log, at once.
TEST_F(RunScriptTest, AnEngineThatEndsAtOnceIsReportedWithItsLog) {
  testkit::WriteFile(bin_ + "/dockerd",
                     "#!/bin/sh\necho 'failed to start daemon: no cgroups' >&2\nexit 1\n", 0755);
  auto r = run();
  EXPECT_EQ(r.exit.code, 1) << r.out << r.err;
  EXPECT_NE(
      r.err.find("run: the private engine did not answer; the end of its log (" +
                 dir_.Sub("data-docker/dockerd.log") + "):\nfailed to start daemon: no cgroups\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "") << "no daemon starts";
}

}  // namespace
}  // namespace stavelin
