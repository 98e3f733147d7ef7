#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/testkit/private_network.h"
#include "internal/testkit/testkit.h"

namespace stavelin {
namespace {

using namespace std::chrono_literals;

base::Outcome stavelin(std::vector<std::string> args) {
  args.insert(args.begin(), testkit::StavelinBin());
  return base::Run(base::Command{.argv = args, .timeout = 20s});
}

TEST(DispatchTest, ExitStatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_stderr;
  } cases[] = {
      {{}, 2, true},
      {{"help"}, 2, true},
      {{"-h"}, 2, true},
      {{"Daemon"}, 2, true},
      {{"frobnicate", "x"}, 2, true},
      {{"daemon", "-nope"}, 2, false},
      {{"daemon", "-h"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = stavelin(c.args);
    EXPECT_EQ(r.exit.code, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.starts_with("usage: stavelin <command> [args]\n\ncommands:\n"),
              c.usage_on_stderr)
        << r.err;
  }
}

// The whole text, each synopsis padded to its column; version and the hidden commands are not in
// it.
TEST(DispatchTest, UsageTextLayout) {
  const std::string want = R"(usage: stavelin <command> [args]

commands:
  daemon                 run the control-plane daemon (git server)
  init                   bootstrap a fresh node into a control plane (run as root on the node)
  update                 self-update the stavelin binary from the release endpoint
  run <app> <cmd...>   run a one-off command in the app container (migrations, console)
  jobs <list|add|remove|log>  manage scheduled jobs (cron) for an app
  certs <add|list|remove>  manage custom TLS certificates (per-app or default)
  apps create <name>     create an app (bare git repo)
  apps list              list apps
  apps logs [--runtime] [-f] <name>  show build log, or runtime logs with --runtime
  apps assign <app> <node|local>  set the deploy target node
  apps delete [--keep-data] <app>  delete an app and its services
  apps rollback <app> <sha>  redeploy a previous image (sha prefix ok)
  apps restart <app>     restart an app's container
  nodes add <name> <user@host> [--port n]  register a deploy node
  nodes create <name> [--type cpx22] [--location fsn1]  provision a Hetzner server as a node
  nodes delete <name>    remove a node (and its server, if stavelin-created)
  nodes list             list deploy nodes
  nodes remove <name>    remove a deploy node (registry only)
  dns sync [--name <record>] <ip>...  point a DNS record at IPs (default: apps wildcard)
  domains add <app> <host> [--kind app|download]  map a custom domain to an app
  domains remove <app> <host>  unmap a custom domain
  domains list [app]           list custom domain mappings
  doctor                 preflight checks (docker, config, secrets, TLS/backup readiness)
  services add <app> <postgres|redis|s3>  provision a service for an app
  services migrate <app> <postgres|s3> [--from local|node]  move the data to the data node, keeping it
  services list <app>    show provisioned env keys for an app
  env set <app> K=V...   set env vars for an app
  env list <app>         show env keys for an app
  config set <key> <val> set stavelin config (appsDomain|acmeEmail|httpPort|httpsPort|backupHour|cfToken|resticRepository|resticPassword|s3mirror*)
  config list            show stavelin config
  backup now             run a backup immediately
  backup snapshots       list restic snapshots
  backup verify          restore drill: integrity check + restore latest + database restore test
  backup verify-pitr     point-in-time recovery drill (writes a probe database)
  registry gc [--keep n] delete old image tags and blobs from the internal registry
  notify-test            send a test alert to the configured notifyWebhook
  api-token              print the control-plane API token
  keys add <name> <file> authorize an SSH public key for git access
  keys allow <name> --all | <app>...  restrict a key to specific apps
  keys list              list authorized keys
)";
  auto r = stavelin({});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.err, want);
}

TEST(DispatchTest, Version) {
  auto r = stavelin({"version", "anything"});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "stavelin v0.3.0\n");
}

// The libraries that only some commands use (the HTTP client's for outside calls, the SSH
// server's for the git server and key checks) and what they bring are opened when a command
// first needs them, never at the start of one that does not. The dynamic loader names every
// library it loads when asked (LD_DEBUG=libs), so the test sees what the process really mapped.
TEST(DispatchTest, StartLoadsNoLibraryOnlySomeCommandsUse) {
  auto r = base::Run(base::Command{
      .argv = {testkit::StavelinBin(), "version"}, .extra_env = {"LD_DEBUG=libs"}, .timeout = 20s});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  ASSERT_NE(r.err.find("libc.so.6"), std::string::npos) << "the loader listed nothing:\n" << r.err;
  for (const char* lib : {"libcurl", "libnghttp2", "libgnutls", "libldap", "librtmp", "libssh",
                          "libgssapi_krb5", "libkrb5"}) {
    SCOPED_TRACE(lib);
    EXPECT_EQ(r.err.find(lib), std::string::npos) << r.err;
  }
}

TEST(DaemonTest, FlagListNamesDaemonAndDefaults) {
  auto r = stavelin({"daemon", "-bogus"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(r.err.find("Usage of daemon:"), std::string::npos);
  EXPECT_NE(
      r.err.find("git SSH listen address (must be firewalled to Tailscale) (default \":2222\")"),
      std::string::npos);
  EXPECT_NE(r.err.find("data directory (default \"./data\")"), std::string::npos);
}

}  // namespace
}  // namespace stavelin

namespace stavelin {
namespace {

// daemonConfig is a config.json with ports of the daemon's own and no daily backup, for a daemon
// that runs beside others (a serving `make run` among them).
std::string daemonConfig() {
  return "{\"apiPort\": " + std::to_string(testkit::FreePort()) +
         ", \"httpPort\": " + std::to_string(testkit::FreePort()) +
         ", \"httpsPort\": " + std::to_string(testkit::FreePort()) + ", \"backupHour\": -1}";
}

// A daemon whose configuration cannot be read runs on the defaults, the API's port 8080 among
// them: it runs in a network of its own, where that port is free whatever the machine serves.
TEST(DaemonTest, BadConfigIsLoggedAndSigtermEndsWithZero) {
  testkit::PrivateNetwork net;
  if (!net.Made() && ::geteuid() != 0) GTEST_SKIP() << net.Error();
  ASSERT_TRUE(net.Made()) << net.Error();
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("data/config.json"), "{not json");
  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.Answer("docker", ".", 1, "", "no engine here");
  testkit::Process daemon(net.Wrap({testkit::StavelinBin(), "daemon", "-data", dir.Sub("data")}),
                          {"PATH=" + fakes.Path()});
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(daemon.WaitForOutput("ingress: loading config: ")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("git server listening on :2222")) << daemon.Output();
  EXPECT_NE(daemon.Output().find("api listening on :8080 (token: stavelin api-token)"),
            std::string::npos)
      << daemon.Output();
  EXPECT_TRUE(testkit::WaitFor([&] { return base::UniqueFd(net.DialLoopback(8080)).Get() >= 0; }))
      << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("backup: next scheduled run at ")) << daemon.Output();
  EXPECT_TRUE(std::regex_search(
      daemon.Output(),
      std::regex(
          "backup: next scheduled run at \\d{4}-\\d\\d-\\d\\dT03:00:00(Z|[+-]\\d\\d:\\d\\d)\n")))
      << daemon.Output();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  // Log lines carry the local date and time first.
  EXPECT_TRUE(std::regex_search(
      daemon.Output(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ingress: loading config: )")))
      << daemon.Output();
}

// The git server runs inside the daemon: its listen error ends the daemon with status 1, and a
// stop signal ends a serving daemon with status 0.
TEST(DaemonTest, GitServerErrorsEndTheDaemon) {
  testkit::TempDir dir;
  // An engine that never answers keeps the ingress step short.
  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.Answer("docker", ".", 1, "", "no engine here");
  auto daemon = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testkit::StavelinBin(), "daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::Run(
        base::Command{.argv = argv, .extra_env = {"PATH=" + fakes.Path()}, .timeout = 20s});
  };
  testkit::WriteFile(dir.Sub("data/config.json"), daemonConfig());
  std::string port = std::to_string(testkit::FreePort());
  int holder = testkit::HoldLoopbackPort(std::stoi(port));
  ASSERT_GE(holder, 0);
  auto taken = daemon({"-addr", "127.0.0.1:" + port, "-data", dir.Sub("data")});
  ::close(holder);
  EXPECT_EQ(taken.exit.code, 1);
  EXPECT_NE(taken.err.find("git server listening on 127.0.0.1:" + port +
                           " (data: " + dir.Sub("data") + ")\n"),
            std::string::npos)
      << taken.err;
  EXPECT_TRUE(taken.err.ends_with("\nerror: listen tcp 127.0.0.1:" + port +
                                  ": bind: address already in use\n"))
      << taken.err;

  testkit::WriteFile(dir.Sub("bad/config.json"), daemonConfig());
  testkit::WriteFile(dir.Sub("bad/host_key"), "not a key\n", 0600);
  auto bad_key = daemon({"-addr", "127.0.0.1:" + port, "-data", dir.Sub("bad")});
  EXPECT_EQ(bad_key.exit.code, 1);
  EXPECT_TRUE(bad_key.err.ends_with("\nerror: host key: " + dir.Sub("bad/host_key") +
                                    ": not a private key that can be read\n"))
      << bad_key.err;
  EXPECT_EQ(bad_key.err.find("git server listening"), std::string::npos) << bad_key.err;
}

// openFileLimits reads a process's soft and hard limits on open files from /proc.
std::pair<std::string, std::string> openFileLimits(int pid) {
  std::smatch m;
  std::string text = testkit::ReadFile("/proc/" + std::to_string(pid) + "/limits");
  if (!std::regex_search(text, m, std::regex(R"(Max open files +(\S+) +(\S+))"))) return {};
  return {m[1], m[2]};
}

TEST(DaemonTest, ServesGitUntilSigterm) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("data/config.json"), daemonConfig());
  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.Answer("docker", ".", 1, "", "no engine here");
  int port = testkit::FreePort();
  // Started with a low soft limit on open files, the daemon lifts it to the hard limit.
  testkit::Process daemon(
      {"sh", "-c", "ulimit -Sn 256 && exec \"$0\" \"$@\"", testkit::StavelinBin(), "daemon",
       "-addr", "127.0.0.1:" + std::to_string(port), "-data", dir.Sub("data")},
      {"PATH=" + fakes.Path()});
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(daemon.WaitForOutput("git server listening on 127.0.0.1:" + std::to_string(port)))
      << daemon.Output();
  auto [soft, hard] = openFileLimits(daemon.Pid());
  EXPECT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);
  // The server answers with its identification once it listens.
  std::string banner;
  EXPECT_TRUE(testkit::WaitFor([&] {
    base::UniqueFd fd(testkit::DialLoopback(port));
    if (fd.Get() >= 0) {
      pollfd p{fd.Get(), POLLIN, 0};
      char buf[64] = {};
      if (::poll(&p, 1, 10000) == 1 && ::read(fd.Get(), buf, sizeof buf - 1) > 0) banner = buf;
    }
    return !banner.empty();
  }));
  EXPECT_TRUE(banner.starts_with("SSH-2.0-stavelin-git\r\n")) << banner;
  EXPECT_TRUE(base::Exists(dir.Sub("data/host_key")));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
}

// What writes and app creates cut off by kill -9 left behind goes when the daemon starts: the
// temporary files of whole writes in the folders that hold state files, and repositories built
// aside. What a command beside the daemon may be writing (a temporary file of the last minute)
// and every file of other names stay.
TEST(DaemonTest, StartClearsWhatCutOffWritesLeft) {
  testkit::TempDir dir;
  const std::string data = dir.Sub("data");
  testkit::WriteFile(data + "/config.json", daemonConfig());
  const std::string hex = "0123456789abcdef";
  const std::vector<std::string> abandoned = {
      ".config.json.tmp-" + hex, "apps/.web.json.tmp-" + hex,
      "services/registry/.htpasswd.tmp-" + hex, "repos/web.git/hooks/.pre-receive.tmp-" + hex};
  const std::vector<std::string> kept = {".nodes.json.tmp-" + hex, "env/web.age.tmp",
                                         "apps/web.json", "repos/.notes/x"};
  for (const auto& rel : abandoned) {
    testkit::WriteFile(data + "/" + rel, "part", 0600);
    const timespec old[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                             {.tv_sec = 1000000000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (data + "/" + rel).c_str(), old, 0), 0);
  }
  for (const auto& rel : kept) testkit::WriteFile(data + "/" + rel, "kept", 0600);
  testkit::WriteFile(data + "/repos/.shop.git.new-a1b2c3d4e5f6/HEAD", "ref: refs/heads/main\n");

  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.Answer("docker", ".", 1, "", "no engine here");
  const int port = testkit::FreePort();
  testkit::Process daemon({testkit::StavelinBin(), "daemon", "-addr",
                           "127.0.0.1:" + std::to_string(port), "-data", data},
                          {"PATH=" + fakes.Path()});
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(daemon.WaitForOutput("git server listening on")) << daemon.Output();
  for (const auto& rel : abandoned) {
    EXPECT_FALSE(base::Exists(data + "/" + rel)) << rel;
    EXPECT_NE(daemon.Output().find("removed " + data + "/" + rel), std::string::npos)
        << daemon.Output();
  }
  EXPECT_FALSE(base::Exists(data + "/repos/.shop.git.new-a1b2c3d4e5f6"));
  for (const auto& rel : kept) EXPECT_TRUE(base::Exists(data + "/" + rel)) << rel;
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
}

// backupHour is read at start: 0 or more starts the daily schedule at that local hour, -1 none.
TEST(DaemonTest, BackupScheduleFollowsBackupHour) {
  struct Case {
    std::string config;
    std::string want;  // "" for no schedule
  };
  // Without the key the default hour 3 holds (an unreadable file: BadConfigIsLogged...).
  for (const auto& c : std::vector<Case>{{"{\"backupHour\": 0", "T00:00:00"},
                                         {"{\"backupHour\": -1", ""},
                                         {"{\"appsDomain\": \"apps.local\"", "T03:00:00"}}) {
    SCOPED_TRACE(c.config);
    testkit::TempDir dir;
    testkit::FakeBin fakes;
    fakes.Install("docker");
    fakes.Answer("docker", ".", 1, "", "no engine here");
    const int port = testkit::FreePort();
    testkit::WriteFile(dir.Sub("data/config.json"),
                       c.config + ", \"apiPort\": " + std::to_string(testkit::FreePort()) +
                           ", \"httpPort\": " + std::to_string(testkit::FreePort()) +
                           ", \"httpsPort\": " + std::to_string(testkit::FreePort()) + "}");
    testkit::Process daemon({testkit::StavelinBin(), "daemon", "-addr",
                             "127.0.0.1:" + std::to_string(port), "-data", dir.Sub("data")},
                            {"PATH=" + fakes.Path()});
    ASSERT_TRUE(daemon.Started());
    ASSERT_TRUE(daemon.WaitForOutput("git server listening on")) << daemon.Output();
    if (c.want.empty()) {
      EXPECT_EQ(daemon.Output().find("backup: "), std::string::npos) << daemon.Output();
    } else {
      ASSERT_TRUE(daemon.WaitForOutput("backup: next scheduled run at ")) << daemon.Output();
      EXPECT_TRUE(std::regex_search(
          daemon.Output(), std::regex("backup: next scheduled run at \\d{4}-\\d\\d-\\d\\d" +
                                      c.want + "(Z|[+-]\\d\\d:\\d\\d)\n")))
          << daemon.Output();
    }
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  }
}

}  // namespace
}  // namespace stavelin

namespace stavelin {
namespace {

// At start the daemon says once whether a Docker engine answers, with docker's own words, and
// serves either way.
TEST(DaemonTest, SaysAtStartWhenNoDockerEngineAnswers) {
  const std::string refused =
      "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
      "running?";
  struct Case {
    std::string name;
    int exit;
    std::string out, err;
    std::string line;  // empty: no such line
  } cases[] = {
      {"no engine", 1, "", refused + "\n",
       "no Docker engine reachable (" + refused +
           "): builds and deploys will fail until one runs\n"},
      {"engine answers", 0, "28.2.2\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unreadable configuration leaves out the ingress step, and the API takes the default
    // port: a network of the case's own has it free.
    testkit::PrivateNetwork net;
    if (!net.Made() && ::geteuid() != 0) GTEST_SKIP() << net.Error();
    ASSERT_TRUE(net.Made()) << net.Error();
    testkit::TempDir dir;
    testkit::WriteFile(dir.Sub("data/config.json"), "{not json");
    testkit::FakeBin bin;
    bin.Install("docker");
    bin.Answer("docker", "^version", c.exit, c.out, c.err);
    int port = testkit::FreePort();
    testkit::Process daemon(
        net.Wrap({testkit::StavelinBin(), "daemon", "-addr", "127.0.0.1:" + std::to_string(port),
                  "-data", dir.Sub("data")}),
        {"PATH=" + bin.Path()});
    ASSERT_TRUE(daemon.Started());
    ASSERT_TRUE(daemon.WaitForOutput("git server listening on")) << daemon.Output();
    std::string out = daemon.Output();
    if (c.line.empty()) {
      EXPECT_EQ(out.find("no Docker engine reachable"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
      EXPECT_GT(out.find(c.line), out.find("ingress: loading config: ")) << out;
    }
    // Once. The metrics loop samples (docker stats) as soon as the daemon serves, and a loaded
    // machine let that in before this look, so only the start check counts.
    int checks = 0;
    for (const auto& call : bin.Calls("docker")) checks += call.Line().starts_with("version");
    EXPECT_EQ(checks, 1);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  }
}

}  // namespace
}  // namespace stavelin
