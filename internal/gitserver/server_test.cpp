#include "internal/gitserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/keys.h"
#include "internal/gitserver/repos.h"
#include "internal/gitserver/test_support.h"
#include "internal/testkit/testkit.h"

namespace stavelin::gitserver {
namespace {

using namespace std::chrono_literals;

// connectTCP opens a loopback connection, or returns -1.
int connectTCP(int port, bool ipv6 = false) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// readUntilClosed reads what the peer sends until it closes the connection or the limit
// passes; closed tells which.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit, bool& closed) {
  std::string got;
  closed = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Endpoint is a git server as clients reach it: its port and a known_hosts file naming its key.
// count tells how often a text occurs in another.
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Endpoint {
  int port = 0;
  std::string known_hosts;
  std::string source;  // the loopback address the client connects from; empty: any
};

std::vector<std::string> sshOptionsFor(const Endpoint& to, const std::string& key) {
  std::vector<std::string> o = {"-F", "/dev/null",
                                "-i", key,
                                "-o", "IdentitiesOnly=yes",
                                "-o", "IdentityAgent=none",
                                "-o", "UserKnownHostsFile=" + to.known_hosts,
                                "-o", "StrictHostKeyChecking=yes",
                                "-o", "BatchMode=yes",
                                "-o", "ConnectTimeout=20",
                                "-p", std::to_string(to.port)};
  if (!to.source.empty()) o.insert(o.end(), {"-o", "BindAddress=" + to.source});
  return o;
}

// gitOver runs git in dir with its SSH transport pointed at the server and logged in with key.
base::Outcome gitOver(const Endpoint& to, const std::string& home, const std::string& dir,
                      std::vector<std::string> args, const std::string& key,
                      std::vector<std::string> extra_env = {}) {
  std::string ssh_command = "ssh";
  for (auto& o : sshOptionsFor(to, key)) ssh_command += " " + base::ShellQuote(o);
  std::vector<std::string> argv = {"git"};
  for (auto& a : args) argv.push_back(a);
  std::vector<std::string> env = {"GIT_SSH_COMMAND=" + ssh_command,
                                  "HOME=" + home,
                                  "GIT_CONFIG_NOSYSTEM=1",
                                  "GIT_AUTHOR_NAME=t",
                                  "GIT_AUTHOR_EMAIL=t@example.com",
                                  "GIT_COMMITTER_NAME=t",
                                  "GIT_COMMITTER_EMAIL=t@example.com"};
  for (auto& e : extra_env) env.push_back(e);
  return base::Run(
      base::Command{.argv = argv, .extra_env = env, .dir = dir, .combined = true, .timeout = 120s});
}

// knownHostsFor writes a known_hosts file for a server on 127.0.0.1:port with the host key of
// the data directory.
std::string knownHostsFor(testkit::TempDir& tmp, const std::string& data, int port) {
  auto host = base::RunCombined({"ssh-keygen", "-y", "-f", data + "/host_key"}, 30s);
  EXPECT_TRUE(host.ok()) << host.out;
  std::string path = tmp.Sub("known_hosts-" + std::to_string(port));
  testkit::WriteFile(path, "[127.0.0.1]:" + std::to_string(port) + " " + host.out);
  return path;
}

// startServer runs a server for the rest of the test program (it never stops serving) and
// waits until it accepts connections.
void startServer(Config cfg, int port) {
  auto server = New(std::move(cfg));
  ASSERT_TRUE(server.has_value()) << server.error().message;
  std::thread([s = std::move(*server)]() mutable {
    auto err = s.ListenAndServe();
    ADD_FAILURE() << "server ended: " << err.message;
  }).detach();
  ASSERT_TRUE(testkit::WaitFor([&] {
    int fd = connectTCP(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
}

// One server serves every test of this suite, as the daemon serves every client: the tests use
// apps and keys of their own in its data directory.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set in our environment only: git and the build it starts must not see it.
    ::setenv("STAVELIN_TEST_MARKER", "1", 1);
    // The engine the daemon uses must reach the build; nothing here talks to it.
    ::setenv("DOCKER_HOST", "unix:///nonexistent/stavelin-test-docker.sock", 1);
    tmp_ = new testkit::TempDir();
    data_ = tmp_->Sub("da ta");
    home_ = tmp_->Sub("home");
    ASSERT_TRUE(base::MkdirAll(home_, 0700).has_value());
    alice_ = testing::MakeKey(tmp_->Path(), "alice");
    ASSERT_TRUE(AddKey(data_, "alice", alice_.pub).has_value());
    port_ = testkit::FreePort();
    startServer(Config{.Addr = "127.0.0.1:" + std::to_string(port_),
                       .DataDir = data_,
                       .OnPush = [](const std::string& app, const std::string& commit,
                                    const std::string& key) -> base::Result<> {
                         std::lock_guard lock(mu_);
                         pushes_->emplace_back(app, commit);
                         push_keys_->push_back(key);
                         // The deploy of an app so named is not queued, as with a queue that cannot
                         // be written.
                         if (app.starts_with("unqueued")) return base::Fail("the queue is full");
                         return base::Ok();
                       }},
                port_);
    known_hosts_ = knownHostsFor(*tmp_, data_, port_);
  }

  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }

  static std::vector<std::string> sshOptions(const std::string& key) {
    return sshOptionsFor(Endpoint{.port = port_, .known_hosts = known_hosts_}, key);
  }

  static base::Outcome sshInput(const std::string& key, std::vector<std::string> args,
                                std::optional<std::string> input) {
    std::vector<std::string> argv = {"ssh"};
    for (auto& o : sshOptions(key)) argv.push_back(o);
    argv.push_back("git@127.0.0.1");
    for (auto& a : args) argv.push_back(a);
    return base::Run(base::Command{.argv = argv, .stdin_text = input, .timeout = 60s});
  }
  static base::Outcome ssh(const std::string& key, std::vector<std::string> args) {
    return sshInput(key, std::move(args), std::nullopt);
  }

  static base::Outcome git(const std::string& dir, std::vector<std::string> args,
                           const std::string& key = "", std::vector<std::string> extra_env = {}) {
    return gitOver(Endpoint{.port = port_, .known_hosts = known_hosts_}, home_, dir,
                   std::move(args), key.empty() ? alice_.path : key, std::move(extra_env));
  }

  // workTree makes a local repository on main with one commit and returns its path.
  static std::string workTree(const std::string& name, const std::string& content = "hello\n") {
    std::string dir = tmp_->Sub("work-" + name);
    EXPECT_TRUE(base::MkdirAll(dir, 0755).has_value());
    EXPECT_TRUE(git(dir, {"init", "-q", "-b", "main"}).ok());
    testkit::WriteFile(dir + "/file.txt", content);
    EXPECT_TRUE(git(dir, {"add", "."}).ok());
    auto commit = git(dir, {"commit", "-q", "-m", "first"});
    EXPECT_TRUE(commit.ok()) << commit.out;
    return dir;
  }

  static std::string url(const std::string& app) {
    return "ssh://git@127.0.0.1:" + std::to_string(port_) + "/" + app + ".git";
  }

  static std::string revParse(const std::string& dir, const std::string& rev) {
    auto r = git(dir, {"rev-parse", rev});
    return std::string(base::TrimSpace(r.out));
  }

  static std::vector<std::pair<std::string, std::string>> pushesFor(const std::string& app) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : *pushes_) {
      if (p.first == app) out.push_back(p);
    }
    return out;
  }

  static std::vector<std::string> buildsFor(const std::string& app) {
    std::vector<std::string> out;
    for (auto& call : testing::FakeBuildCalls(data_)) {
      if (call.find("\t" + app + "\t") != std::string::npos) out.push_back(call);
    }
    return out;
  }

  static inline testkit::TempDir* tmp_ = nullptr;
  static inline std::string data_, home_, known_hosts_;
  static inline testing::SSHKey alice_;
  static inline int port_ = 0;
  // Guards pushes_.
  static inline std::mutex mu_;
  static inline auto* pushes_ = new std::vector<std::pair<std::string, std::string>>();
  static inline auto* push_keys_ = new std::vector<std::string>();  // the key of each push
};

TEST_F(ServerTest, PushOfMainBuildsAndCallsOnPushOtherBranchesDoNot) {
  ASSERT_TRUE(CreateRepo(data_, "web").has_value());
  std::string work = workTree("web");
  std::string id = revParse(work, "HEAD");
  ASSERT_EQ(id.size(), 40u);

  auto push = git(work, {"push", url("web"), "main"});
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_NE(push.out.find("remote: stavelin: building " + id.substr(0, 12) + "..."),
            std::string::npos)
      << push.out;
  EXPECT_EQ(count(push.out, "stavelin: deploying web (" + id.substr(0, 12) + ")\n"), 1u)
      << push.out;
  EXPECT_EQ(pushesFor("web"), (std::vector<std::pair<std::string, std::string>>{{"web", id}}));
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(push_keys_->empty());
    EXPECT_EQ(push_keys_->back(), "alice");  // the key that pushed reaches the callback
  }
  auto abs = base::AbsPath(data_);
  ASSERT_TRUE(abs.has_value());
  auto builds = buildsFor("web");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_TRUE(builds[0].starts_with("-data\t" + *abs + "\tweb\t" + id + "\t")) << builds[0];
  // git ran with PATH, HOME and the engine's address only (and what git itself adds for its
  // hooks).
  EXPECT_NE(builds[0].find(",HOME,"), std::string::npos) << builds[0];
  EXPECT_NE(builds[0].find(",PATH,"), std::string::npos) << builds[0];
  EXPECT_NE(builds[0].find("env:DOCKER_HOST,"), std::string::npos) << builds[0];
  EXPECT_EQ(builds[0].find("STAVELIN_TEST_MARKER"), std::string::npos) << builds[0];

  // Another branch: no build, no callback, and the pusher is told so.
  ASSERT_TRUE(git(work, {"checkout", "-q", "-b", "feature"}).ok());
  testkit::WriteFile(work + "/other.txt", "x\n");
  ASSERT_TRUE(git(work, {"add", "."}).ok());
  ASSERT_TRUE(git(work, {"commit", "-q", "-m", "second"}).ok());
  push = git(work, {"push", url("web"), "feature"});
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_NE(push.out.find("remote: stavelin: push did not update main — nothing to deploy"),
            std::string::npos)
      << push.out;
  EXPECT_EQ(push.out.find("deploying"), std::string::npos) << push.out;
  EXPECT_EQ(pushesFor("web").size(), 1u);
  EXPECT_EQ(buildsFor("web").size(), 1u);

  // A clone reads main back; git's wish for protocol version 2 reaches the server.
  std::string clone = tmp_->Sub("clone-web");
  auto cloned = git(tmp_->Path(), {"clone", "-q", url("web"), clone});
  ASSERT_TRUE(cloned.ok()) << cloned.out;
  EXPECT_EQ(revParse(clone, "HEAD"), id);
  auto ls = git(clone, {"ls-remote", url("web")}, "", {"GIT_TRACE_PACKET=1"});
  ASSERT_TRUE(ls.ok()) << ls.out;
  EXPECT_NE(ls.out.find("< version 2\n"), std::string::npos) << ls.out;
}

// A push whose deploy the callback could not queue stays accepted: the pusher is told that it
// was not queued, and why, in place of the deploy.
TEST_F(ServerTest, APushWhoseDeployIsNotQueuedIsKeptAndToldWhy) {
  ASSERT_TRUE(CreateRepo(data_, "unqueued").has_value());
  std::string work = workTree("unqueued");
  std::string id = revParse(work, "HEAD");
  auto push = git(work, {"push", url("unqueued"), "main"});
  EXPECT_TRUE(push.ok()) << push.out;
  EXPECT_NE(push.out.find("stavelin: unqueued (" + id.substr(0, 12) +
                          ") was not queued for deploy: the queue is full\n"),
            std::string::npos)
      << push.out;
  EXPECT_EQ(push.out.find("deploying"), std::string::npos) << push.out;
  auto head = base::RunCombined(
      {"git", "--git-dir", data_ + "/repos/unqueued.git", "rev-parse", "refs/heads/main"});
  EXPECT_EQ(base::TrimSpace(head.out), id);
  EXPECT_EQ(pushesFor("unqueued").size(), 1u);
}

TEST_F(ServerTest, FailedBuildRejectsThePushAndCallsNothing) {
  ASSERT_TRUE(CreateRepo(data_, "flaky").has_value());
  testkit::WriteFile(data_ + "/fake-build-exit-flaky", "1");
  std::string work = workTree("flaky");
  auto push = git(work, {"push", url("flaky"), "main"});
  EXPECT_FALSE(push.ok());
  EXPECT_NE(push.out.find("remote: stavelin: build FAILED — push rejected"), std::string::npos)
      << push.out;
  EXPECT_NE(push.out.find("pre-receive hook declined"), std::string::npos) << push.out;
  auto refs = base::RunCombined({"git", "--git-dir", data_ + "/repos/flaky.git", "for-each-ref"});
  EXPECT_EQ(refs.out, "");
  EXPECT_TRUE(pushesFor("flaky").empty());
  EXPECT_EQ(buildsFor("flaky").size(), 1u);
}

TEST_F(ServerTest, CommandsThatAreRefused) {
  ASSERT_TRUE(CreateRepo(data_, "shop").has_value());
  ASSERT_TRUE(base::MkdirAll(data_ + "/repos/hollow.git", 0755).has_value());  // not a repository
  auto bob = testing::MakeKey(tmp_->Path(), "bob");
  ASSERT_TRUE(AddKey(data_, "bob", bob.pub).has_value());
  ASSERT_TRUE(SetKeyACL(data_, "bob", {"blog"}).has_value());
  auto carol = testing::MakeKey(tmp_->Path(), "carol");  // never added
  // A list that cannot be read refuses every app, as no list at all would allow every one.
  auto frank = testing::MakeKey(tmp_->Path(), "frank");
  ASSERT_TRUE(AddKey(data_, "frank", frank.pub).has_value());
  ASSERT_TRUE(base::MkdirAll(data_ + "/keys/frank.acl", 0700).has_value());

  struct Case {
    std::string key;
    std::string command;
    int status;
    std::string err;  // expected standard error (prefix for git's own failures)
  } cases[] = {
      {bob.path, "git-upload-pack 'shop'", 1,
       "stavelin: key \"bob\" is not authorized for app \"shop\"\n"},
      {alice_.path, "git-upload-pack '/nope.git'", 1,
       "stavelin: no such app \"nope\" (create it with: stavelin apps create nope)\n"},
      {alice_.path, "ls -l", 1, "stavelin: only git push/fetch/clone are allowed\n"},
      {alice_.path, "ls", 1, "stavelin: malformed command\n"},
      {alice_.path, "git-upload-pack '../shop.git'", 1, "stavelin: invalid repository name\n"},
      {alice_.path, "git-upload-pack 'apps/shop.git'", 1, "stavelin: invalid repository name\n"},
      {alice_.path, "git-receive-pack 'Shop'", 1, "stavelin: invalid repository name\n"},
      {alice_.path, "git-upload-pack 'shop", 1, "stavelin: malformed command\n"},
      {alice_.path, "git-upload-pack 'hollow'", 128, "fatal: "},
      {carol.path, "git-upload-pack 'shop'", 255, ""},
      // The client learns what went wrong, not where the data directory is.
      {frank.path, "git-upload-pack 'shop'", 1,
       "stavelin: the app list of key \"frank\" cannot be read (the daemon's log says why)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " as " + c.key);
    auto r = ssh(c.key, {c.command});
    EXPECT_EQ(r.exit.code, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.status == 255) {
      EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos) << r.err;
    } else if (c.status == 128) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(ServerTest, RepositoryPathForms) {
  ASSERT_TRUE(CreateRepo(data_, "forms").has_value());
  std::string work = workTree("forms");
  ASSERT_TRUE(git(work, {"push", "-q", url("forms"), "main"}).ok());
  std::string id = revParse(work, "HEAD");
  for (std::string path :
       {"'/forms.git'", "'forms.git'", "'/forms'", "forms", "\"forms.git\"", "  /forms.git  "}) {
    SCOPED_TRACE(path);
    // Given only a flush packet, upload-pack advertises its refs and ends.
    auto r = sshInput(alice_.path, {"git-upload-pack " + path}, "0000");
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_NE(r.out.find(id + " refs/heads/main"), std::string::npos) << r.out;
  }
}

TEST_F(ServerTest, OnlySessionsWithOneCommand) {
  // An interactive login asks for a shell, which is refused with no output.
  auto shell = ssh(alice_.path, {"-T"});
  EXPECT_NE(shell.exit.code, 0);
  EXPECT_EQ(shell.out, "");
  EXPECT_TRUE(shell.err.starts_with("shell request failed on channel 0")) << shell.err;
  // A port forward opens a direct-tcpip channel, which is refused.
  auto forward = ssh(alice_.path, {"-W", "127.0.0.1:9"});
  EXPECT_EQ(forward.exit.code, 255);
  EXPECT_NE(forward.err.find("open failed"), std::string::npos) << forward.err;
}

TEST_F(ServerTest, KeysAreReadAgainForEveryLogin) {
  auto dave = testing::MakeKey(tmp_->Path(), "dave");
  auto r = ssh(dave.path, {"ls"});
  EXPECT_EQ(r.exit.code, 255) << r.err;

  ASSERT_TRUE(AddKey(data_, "dave", dave.pub).has_value());
  r = ssh(dave.path, {"ls"});
  EXPECT_EQ(r.exit.code, 1) << r.err;
  EXPECT_EQ(r.err, "stavelin: malformed command\n");

  // A broken key file lets no one in, and keeps no one else out.
  testkit::WriteFile(data_ + "/keys/zz-broken.pub", "ssh-ed25519 AAAA\n", 0600);
  r = ssh(dave.path, {"ls"});
  EXPECT_EQ(r.exit.code, 1) << r.err;
  ASSERT_TRUE(base::RemoveFile(data_ + "/keys/zz-broken.pub").has_value());

  ASSERT_TRUE(RemoveKey(data_, "dave").has_value());
  r = ssh(dave.path, {"ls"});
  EXPECT_EQ(r.exit.code, 255) << r.err;
}

// A client may offer keys that fail up to the server's limit, and one more ends the connection,
// however many it holds: each failed attempt costs a look at every key. OpenSSH's own client
// offers its identities in turn, as here.
TEST_F(ServerTest, FailedLoginAttemptsPerConnectionAreBounded) {
  std::vector<std::string> strangers;
  for (int i = 0; i < 6; ++i)
    strangers.push_back(testing::MakeKey(tmp_->Path(), "stranger" + std::to_string(i)).path);
  auto offering = [&](size_t wrong) {
    std::vector<std::string> argv = {"ssh"};
    for (auto& o : sshOptions(alice_.path)) argv.push_back(o);
    // The identities are offered in the order given: the wrong ones first, alice's last.
    std::vector<std::string> ids;
    for (size_t i = 0; i < wrong; ++i) ids.insert(ids.end(), {"-i", strangers[i]});
    ids.insert(ids.end(), {"-i", alice_.path});
    EXPECT_EQ(argv[3], "-i");
    argv.erase(argv.begin() + 3, argv.begin() + 5);  // sshOptions' own -i
    argv.insert(argv.begin() + 3, ids.begin(), ids.end());
    argv.insert(argv.end(), {"git@127.0.0.1", "ls"});
    return base::Run(base::Command{.argv = argv, .timeout = 60s});
  };
  auto within = offering(5);
  EXPECT_EQ(within.exit.code, 1) << within.err;
  EXPECT_EQ(within.err, "stavelin: malformed command\n");
  // Told why, or (when it had offered its last key before the farewell came) refused as any
  // client whose keys all failed.
  auto past = offering(6);
  EXPECT_EQ(past.exit.code, 255) << past.err;
  EXPECT_TRUE(past.err.find("Too many authentication failures") != std::string::npos ||
              past.err.find("Permission denied (publickey)") != std::string::npos)
      << past.err;
}

// ControlMaster is an OpenSSH client connection held open by a control master (ssh -M -N), so
// that later commands travel over the same logged-in connection.
class ControlMaster {
 public:
  ControlMaster(const Endpoint& to, const std::string& key, std::string socket)
      : to_(to), socket_(std::move(socket)), master_(masterArgv(to, key, socket_)) {}

  // Ready waits until the master has logged in and takes commands.
  bool Ready() {
    return testkit::WaitFor(
        [&] {
          auto check = base::Run(base::Command{
              .argv = client({"-O", "check", "git@127.0.0.1"}), .combined = true, .timeout = 20s});
          return check.ok();
        },
        20s);
  }
  // Exec runs one command over the master's connection.
  base::Outcome Exec(const std::string& command, std::optional<std::string> input = "") {
    return base::Run(base::Command{
        .argv = client({"git@127.0.0.1", command}), .stdin_text = input, .timeout = 60s});
  }
  // GitSSH is the GIT_SSH_COMMAND that sends git's commands over the master's connection.
  std::string GitSSH() const {
    std::string line;
    for (const auto& word : client({})) line += (line.empty() ? "" : " ") + base::ShellQuote(word);
    return line;
  }
  // Ended waits for the master to end, which it does when the server ends the connection.
  bool Ended(std::chrono::milliseconds limit = 20s) { return master_.Wait(limit) != -1; }
  std::string Output() const { return master_.Output(); }

  // client is an ssh that only goes through the master: should the master be gone, its own
  // login fails, as it offers no key.
  std::vector<std::string> client(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"ssh",
                                     "-F",
                                     "/dev/null",
                                     "-S",
                                     socket_,
                                     "-o",
                                     "ControlMaster=no",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-o",
                                     "IdentityFile=/dev/null",
                                     "-o",
                                     "IdentityAgent=none",
                                     "-o",
                                     "UserKnownHostsFile=" + to_.known_hosts,
                                     "-p",
                                     std::to_string(to_.port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

 private:
  static std::vector<std::string> masterArgv(const Endpoint& to, const std::string& key,
                                             const std::string& socket) {
    std::vector<std::string> argv = {"ssh"};
    for (auto& o : sshOptionsFor(to, key)) argv.push_back(o);
    for (std::string o : {"-M", "-N", "-S"}) argv.push_back(o);
    argv.push_back(socket);
    argv.push_back("git@127.0.0.1");
    return argv;
  }

  Endpoint to_;
  std::string socket_;
  testkit::Process master_;
};

// gitProcessesOn counts the processes whose command line names the repository.
int gitProcessesOn(const std::string& repo) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string cmdline;
    if (auto text = base::ReadFile(it->path().string() + "/cmdline")) cmdline = *text;
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(repo) != std::string::npos && cmdline.find("git") != std::string::npos) ++n;
  }
  return n;
}

// holdGit starts a git command over the master's connection and reads its advertisement of
// the refs; the command then waits for the client's part, which never comes.
std::optional<base::Child> holdGit(const ControlMaster& master, const std::string& command) {
  auto held =
      base::Child::Start(base::Child::Options{.argv = master.client({"git@127.0.0.1", command}),
                                              .pipe_stdin = true,
                                              .pipe_stdout = true,
                                              .pipe_stderr = true,
                                              .timeout = 60s});
  EXPECT_TRUE(held.has_value()) << held.error().message;
  if (!held) return std::nullopt;
  std::string advert;
  EXPECT_TRUE(testkit::WaitFor([&] {
    pollfd p{held->StdoutFd(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) return false;
    char buf[4096];
    ssize_t n = ::read(held->StdoutFd(), buf, sizeof buf);
    if (n > 0) advert.append(buf, static_cast<size_t>(n));
    return n <= 0 || advert.ends_with("0000");
  }));
  EXPECT_TRUE(advert.ends_with("0000")) << advert;
  if (!advert.ends_with("0000")) return std::nullopt;
  return std::move(*held);
}

// holdReceivePack holds a receive-pack of the app: it waits for a pack that never comes.
std::optional<base::Child> holdReceivePack(const ControlMaster& master, const std::string& app) {
  return holdGit(master, "git-receive-pack '" + app + "'");
}

// release lets a held command end, as its client ends it (a flush, the end of its input), and
// waits for its end.
void release(base::Child& held) {
  EXPECT_EQ(::write(held.StdinFd(), "0000", 4), 4);
  held.CloseStdin();
  auto waited = held.Wait();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->code, 0);
}

// One connection holds as many sessions as OpenSSH's server lets it, and one key runs as many
// git commands at once as its limit, across its connections: past either, a new session is
// refused with the reason, and the ones running go on. A session that ended, refused or not,
// no longer counts.
TEST(SessionLimitsTest, SessionsPerConnectionAndCommandsPerKeyAreBounded) {
  testkit::TempDir tmp;
  std::string data = tmp.Sub("data");
  ASSERT_TRUE(CreateRepo(data, "web").has_value());
  auto bob = testing::MakeKey(tmp.Path(), "bob");
  auto carol = testing::MakeKey(tmp.Path(), "carol");
  ASSERT_TRUE(AddKey(data, "bob", bob.pub).has_value());
  ASSERT_TRUE(AddKey(data, "carol", carol.pub).has_value());
  constexpr size_t kCommands = 12;  // past one connection's sessions
  int port = testkit::FreePort();
  startServer(Config{.Addr = "127.0.0.1:" + std::to_string(port),
                     .DataDir = data,
                     .Limits = {.commands_per_key = kCommands}},
              port);
  Endpoint to{.port = port, .known_hosts = knownHostsFor(tmp, data, port)};
  const std::string upload = "git-upload-pack 'web'";
  const std::string too_many_sessions =
      "stavelin: too many sessions on one connection (at most 10)\n";
  const std::string too_many_commands =
      "stavelin: too many git commands running for key \"bob\" (at most 12 at once)\n";

  ControlMaster first(to, bob.path, tmp.Sub("mux-1"));
  ASSERT_TRUE(first.Ready()) << first.Output();
  std::vector<base::Child> held;
  for (int i = 0; i < 10; ++i) {
    auto h = holdGit(first, upload);
    ASSERT_TRUE(h.has_value()) << i;
    held.push_back(std::move(*h));
  }
  // Past its sessions the connection refuses each new one, and takes every refused one back:
  // many refusals later a session that ended leaves room for one more.
  for (int i = 0; i < 30; ++i) {
    auto refused = first.Exec(upload, "0000");
    ASSERT_EQ(refused.exit.code, 1) << i;
    ASSERT_EQ(refused.err, too_many_sessions) << i;
  }
  release(held.back());
  held.pop_back();
  auto h = holdGit(first, upload);
  ASSERT_TRUE(h.has_value());
  held.push_back(std::move(*h));

  // Another connection of the same key runs what is left of the key's commands.
  ControlMaster second(to, bob.path, tmp.Sub("mux-2"));
  ASSERT_TRUE(second.Ready()) << second.Output();
  for (size_t i = 10; i < kCommands; ++i) {
    h = holdGit(second, upload);
    ASSERT_TRUE(h.has_value()) << i;
    held.push_back(std::move(*h));
  }
  auto refused = second.Exec(upload, "0000");
  EXPECT_EQ(refused.exit.code, 1);
  EXPECT_EQ(refused.err, too_many_commands);
  // Another key is not held up by bob's commands.
  ControlMaster third(to, carol.path, tmp.Sub("mux-3"));
  ASSERT_TRUE(third.Ready()) << third.Output();
  auto carols = third.Exec(upload, "0000");
  EXPECT_EQ(carols.exit.code, 0) << carols.err;
  // An ended command gives its place back.
  release(held.back());
  held.pop_back();
  auto again = second.Exec(upload, "0000");
  EXPECT_EQ(again.exit.code, 0) << again.err;
  for (auto& c : held) release(c);
}

// A key removed while its connection stays open: the next command over that connection is
// refused (also for an app the key's list used to keep it from, now that the list went with the
// key), nothing is pushed, and the connection ends.
TEST(KeyRemovalTest, TheNextCommandOfARemovedKeyIsRefusedAndItsConnectionEnds) {
  testkit::TempDir tmp;
  std::string data = tmp.Sub("data"), home = tmp.Sub("home");
  ASSERT_TRUE(base::MkdirAll(home, 0700).has_value());
  auto bob = testing::MakeKey(tmp.Path(), "bob");
  ASSERT_TRUE(AddKey(data, "bob", bob.pub).has_value());
  ASSERT_TRUE(SetKeyACL(data, "bob", {"web"}).has_value());
  ASSERT_TRUE(CreateRepo(data, "web").has_value());
  ASSERT_TRUE(CreateRepo(data, "shop").has_value());
  std::mutex mu;  // guards pushes
  std::vector<std::string> pushes;
  int port = testkit::FreePort();
  // The periodic look at the key never comes within the test: only the command's own check acts.
  startServer(Config{.Addr = "127.0.0.1:" + std::to_string(port),
                     .DataDir = data,
                     .OnPush = [&](const std::string& app, const std::string&,
                                   const std::string& key) -> base::Result<> {
                       std::lock_guard lock(mu);
                       pushes.push_back(app + " by " + key);
                       return base::Ok();
                     },
                     .Limits = {.key_check = std::chrono::hours(1)}},
              port);
  Endpoint to{.port = port, .known_hosts = knownHostsFor(tmp, data, port)};
  ControlMaster master(to, bob.path, tmp.Sub("mux"));
  ASSERT_TRUE(master.Ready()) << master.Output();

  // Given only a flush packet, upload-pack advertises its refs and ends.
  auto web = master.Exec("git-upload-pack 'web'", "0000");
  EXPECT_EQ(web.exit.code, 0) << web.err;
  auto shop = master.Exec("git-upload-pack 'shop'", "0000");
  EXPECT_EQ(shop.exit.code, 1);
  EXPECT_EQ(shop.err, "stavelin: key \"bob\" is not authorized for app \"shop\"\n");

  ASSERT_TRUE(RemoveKey(data, "bob").has_value());
  std::string work = tmp.Sub("work");
  ASSERT_TRUE(base::MkdirAll(work, 0755).has_value());
  ASSERT_TRUE(gitOver(to, home, work, {"init", "-q", "-b", "main"}, bob.path).ok());
  testkit::WriteFile(work + "/file.txt", "x\n");
  ASSERT_TRUE(gitOver(to, home, work, {"add", "."}, bob.path).ok());
  ASSERT_TRUE(gitOver(to, home, work, {"commit", "-q", "-m", "x"}, bob.path).ok());
  std::string shop_url = "ssh://git@127.0.0.1:" + std::to_string(port) + "/shop.git";
  auto push = base::Run(base::Command{
      .argv = {"git", "push", shop_url, "main"},
      .extra_env = {"GIT_SSH_COMMAND=" + master.GitSSH(), "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1"},
      .dir = work,
      .combined = true,
      .timeout = 60s});
  EXPECT_FALSE(push.ok()) << push.out;
  EXPECT_NE(push.out.find("stavelin: key \"bob\" is no longer authorized"), std::string::npos)
      << push.out;
  auto refs = base::RunCombined({"git", "--git-dir", data + "/repos/shop.git", "for-each-ref"});
  EXPECT_EQ(refs.out, "");
  EXPECT_TRUE(master.Ended()) << "the connection of the removed key is still open";
  std::lock_guard lock(mu);
  EXPECT_TRUE(pushes.empty());
}

// A key removed or replaced by another process on the data directory, which tells the server
// nothing: its open connection ends within the server's look interval, and a command that was
// running over it (a push waiting for its pack) ends with it.
TEST(KeyRemovalTest, TheOpenConnectionsOfARemovedKeyEnd) {
  testkit::TempDir tmp;
  std::string data = tmp.Sub("data");
  ASSERT_TRUE(CreateRepo(data, "web").has_value());
  int port = testkit::FreePort();
  startServer(Config{.Addr = "127.0.0.1:" + std::to_string(port),
                     .DataDir = data,
                     .Limits = {.key_check = 20ms}},
              port);
  Endpoint to{.port = port, .known_hosts = knownHostsFor(tmp, data, port)};
  auto other = testing::MakeKey(tmp.Path(), "other");
  struct Case {
    std::string name;
    std::function<base::Result<>(const std::string& key)> change;
  } cases[] = {
      {"removed", [&](const std::string& key) { return RemoveKey(data, key); }},
      {"replaced by another key",
       [&](const std::string& key) -> base::Result<> {
         auto added = AddKey(data, key, other.pub);
         if (!added) return std::unexpected(added.error());
         return base::Ok();
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "key" + std::to_string(round++);
    auto key = testing::MakeKey(tmp.Path(), name);
    ASSERT_TRUE(AddKey(data, name, key.pub).has_value());
    ControlMaster master(to, key.path, tmp.Sub("mux-" + name));
    ASSERT_TRUE(master.Ready()) << master.Output();

    auto held = holdReceivePack(master, "web");
    ASSERT_TRUE(held.has_value());
    ASSERT_GE(gitProcessesOn(data + "/repos/web.git"), 1);

    ASSERT_TRUE(c.change(name).has_value());
    EXPECT_TRUE(master.Ended()) << "the connection is still open";
    auto waited = held->Wait();
    ASSERT_TRUE(waited.has_value());
    EXPECT_NE(waited->code, 0);
    EXPECT_TRUE(waited->overdue.empty()) << "the held command did not end";
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(held->StderrFd(), buf, sizeof buf)) > 0;)
      err.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(err, "stavelin: key \"" + name + "\" is no longer authorized\n");
    EXPECT_TRUE(testkit::WaitFor([&] { return gitProcessesOn(data + "/repos/web.git") == 0; }))
        << "git still runs for the ended connection";
  }
}

// A stop ends the server: the listener closes, a login in progress is cut off at once rather
// than at its deadline, and a logged-in connection ends with its running command, whose push
// moves nothing. ListenAndServe returns once all of them have ended.
TEST(ServerStopTest, AStopEndsTheListenerAndEveryConnection) {
  testkit::TempDir tmp;
  std::string data = tmp.Sub("data");
  ASSERT_TRUE(CreateRepo(data, "web").has_value());
  auto alice = testing::MakeKey(tmp.Path(), "alice");
  ASSERT_TRUE(AddKey(data, "alice", alice.pub).has_value());
  std::atomic<int> pushes{0};
  int port = testkit::FreePort();
  auto server = New(Config{
      .Addr = "127.0.0.1:" + std::to_string(port),
      .DataDir = data,
      .OnPush = [&](const std::string&, const std::string&, const std::string&) -> base::Result<> {
        ++pushes;
        return base::Ok();
      },
      .Limits = {.handshake = std::chrono::minutes(10), .key_check = std::chrono::hours(1)}});
  ASSERT_TRUE(server.has_value()) << server.error().message;
  std::atomic<bool> returned{false};
  base::Error ended;
  std::jthread serving([&](std::stop_token stop) {
    ended = server->ListenAndServe(stop);
    returned = true;
  });
  ASSERT_TRUE(testkit::WaitFor([&] {
    int fd = connectTCP(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  Endpoint to{.port = port, .known_hosts = knownHostsFor(tmp, data, port)};
  ControlMaster master(to, alice.path, tmp.Sub("mux"));
  ASSERT_TRUE(master.Ready()) << master.Output();
  auto held = holdReceivePack(master, "web");
  ASSERT_TRUE(held.has_value());
  // A client that says nothing once the server has greeted it: its login waits.
  int silent = connectTCP(port);
  ASSERT_GE(silent, 0);
  char greeting[64] = {};
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ASSERT_GT(::read(silent, greeting, sizeof greeting - 1), 0);
  ASSERT_TRUE(std::string(greeting).starts_with("SSH-2.0-stavelin-git")) << greeting;

  serving.request_stop();
  EXPECT_TRUE(testkit::WaitFor([&] { return returned.load(); }, 20s));
  EXPECT_EQ(ended.message, "git server stopped");
  bool closed = false;
  (void)readUntilClosed(silent, 5s, closed);
  ::close(silent);
  EXPECT_TRUE(closed) << "a login in progress outlived the stop";
  EXPECT_TRUE(master.Ended()) << "a logged-in connection outlived the stop";
  auto waited = held->Wait();
  ASSERT_TRUE(waited.has_value());
  EXPECT_NE(waited->code, 0);
  EXPECT_TRUE(waited->overdue.empty()) << "the held command did not end";
  EXPECT_TRUE(testkit::WaitFor([&] { return gitProcessesOn(data + "/repos/web.git") == 0; }))
      << "git still runs for a connection of the stopped server";
  int late = connectTCP(port);
  if (late >= 0) ::close(late);
  EXPECT_LT(late, 0) << "the listener is still open";
  EXPECT_EQ(pushes.load(), 0);
}

TEST_F(ServerTest, HugePushAndCloneCarryEveryByte) {
  ASSERT_TRUE(CreateRepo(data_, "big").has_value());
  std::string work = tmp_->Sub("work-big");
  ASSERT_TRUE(base::MkdirAll(work, 0755).has_value());
  ASSERT_TRUE(git(work, {"init", "-q", "-b", "main"}).ok());
  // Random data does not compress, so the pack is as large as the file.
  auto made = base::RunCombined({"head", "-c", "48000000", "/dev/urandom"});
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(base::WriteFile(work + "/blob.bin", made.out, 0644).has_value());
  ASSERT_TRUE(git(work, {"add", "."}).ok());
  ASSERT_TRUE(git(work, {"commit", "-q", "-m", "big"}).ok());
  std::string id = revParse(work, "HEAD");

  auto push = git(work, {"push", url("big"), "main"});
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_EQ(pushesFor("big"), (std::vector<std::pair<std::string, std::string>>{{"big", id}}));
  auto size = base::RunCombined(
      {"git", "--git-dir", data_ + "/repos/big.git", "cat-file", "-s", "main:blob.bin"});
  EXPECT_EQ(size.out, "48000000\n");

  std::string clone = tmp_->Sub("clone-big");
  auto cloned = git(tmp_->Path(), {"clone", "-q", url("big"), clone});
  ASSERT_TRUE(cloned.ok()) << cloned.out;
  auto back = base::ReadFile(clone + "/blob.bin");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == made.out);
}

// A fake agent that holds alice's public key and answers every signing request with a
// signature that is not hers.
class ForgingAgent {
 public:
  explicit ForgingAgent(std::string blob) : blob_(std::move(blob)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    server_ = fds[1];
    thread_ = std::thread([this] { serve(); });
  }
  ~ForgingAgent() {
    ::shutdown(server_, SHUT_RDWR);
    thread_.join();
    ::close(server_);
  }
  // The client's end, handed to libssh (which closes it with the session).
  int ClientFd() const { return client_; }
  int SignRequests() const { return sign_requests_; }

 private:
  static void putU32(std::string& b, uint32_t v) {
    for (int s : {24, 16, 8, 0}) b.push_back(static_cast<char>(v >> s));
  }
  static void putString(std::string& b, std::string_view s) {
    putU32(b, static_cast<uint32_t>(s.size()));
    b.append(s);
  }
  bool readFull(char* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(server_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void serve() {
    for (int i = 0; i < 100; ++i) {  // a login needs a handful of requests
      unsigned char len_bytes[4];
      if (!readFull(reinterpret_cast<char*>(len_bytes), 4)) return;
      uint32_t len = (uint32_t{len_bytes[0]} << 24) | (uint32_t{len_bytes[1]} << 16) |
                     (uint32_t{len_bytes[2]} << 8) | len_bytes[3];
      if (len == 0 || len > 1 << 20) return;
      std::string msg(len, '\0');
      if (!readFull(msg.data(), len)) return;
      std::string reply;
      if (msg[0] == 11) {  // request identities
        reply.push_back(12);
        putU32(reply, 1);
        putString(reply, blob_);
        putString(reply, "alice");
      } else if (msg[0] == 13) {  // sign request
        ++sign_requests_;
        std::string sig;
        putString(sig, "ssh-ed25519");
        putString(sig, std::string(64, '\x5a'));
        reply.push_back(14);
        putString(reply, sig);
      } else {
        reply.push_back(5);  // failure
      }
      std::string framed;
      putString(framed, reply);
      if (::write(server_, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size()))
        return;
    }
  }

  std::string blob_;
  int client_ = -1, server_ = -1;
  std::atomic<int> sign_requests_{0};
  std::thread thread_;
};

struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;

SessionPtr connectClient(int port) {
  SessionPtr s(ssh_new());
  long timeout = 20;
  int p = port;
  bool no = false;
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s.get(), SSH_OPTIONS_PORT, &p);
  ssh_options_set(s.get(), SSH_OPTIONS_USER, "git");
  ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  EXPECT_EQ(ssh_connect(s.get()), SSH_OK) << ssh_get_error(s.get());
  return s;
}

TEST_F(ServerTest, PublicKeyWithoutValidSignatureDoesNotLogIn) {
  ssh_key pub_raw = nullptr;
  ASSERT_EQ(ssh_pki_import_pubkey_file((alice_.path + ".pub").c_str(), &pub_raw), SSH_OK);
  std::unique_ptr<std::remove_pointer_t<ssh_key>, decltype(&ssh_key_free)> pub(pub_raw,
                                                                               ssh_key_free);

  // The probe without a signature hears "key acceptable" and is not logged in: a session
  // cannot be opened.
  {
    auto s = connectClient(port_);
    EXPECT_EQ(ssh_userauth_try_publickey(s.get(), nullptr, pub.get()), SSH_AUTH_SUCCESS);
    ssh_channel ch = ssh_channel_new(s.get());
    EXPECT_NE(ssh_channel_open_session(ch), SSH_OK);
    ssh_channel_free(ch);
  }
  // A signature that does not verify is refused.
  {
    char* b64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(pub.get(), &b64), SSH_OK);
    auto blob = base::DecodeBase64(b64);
    ssh_string_free_char(b64);
    ASSERT_TRUE(blob.has_value());
    ForgingAgent agent(*blob);
    auto s = connectClient(port_);
    ASSERT_EQ(ssh_set_agent_socket(s.get(), agent.ClientFd()), SSH_OK);
    // libssh drops a request whose signature fails to verify without an answer, so the client
    // waits for one until its time-out.
    long wait = 2;
    ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &wait);
    EXPECT_NE(ssh_userauth_agent(s.get(), nullptr), SSH_AUTH_SUCCESS);
    EXPECT_GE(agent.SignRequests(), 1);  // the forged signature was sent
  }
  // The key holder's own signature logs in.
  {
    ssh_key priv_raw = nullptr;
    ASSERT_EQ(
        ssh_pki_import_privkey_file(alice_.path.c_str(), nullptr, nullptr, nullptr, &priv_raw),
        SSH_OK);
    std::unique_ptr<std::remove_pointer_t<ssh_key>, decltype(&ssh_key_free)> priv(priv_raw,
                                                                                  ssh_key_free);
    auto s = connectClient(port_);
    EXPECT_EQ(ssh_userauth_publickey(s.get(), nullptr, priv.get()), SSH_AUTH_SUCCESS);
  }
}

// pktLine frames one line of git's protocol: four hex digits of length, then the payload.
std::string pktLine(const std::string& payload) {
  return fmt::format("{:04x}", payload.size() + 4) + payload;
}

// The server keeps its output only a few packets ahead of what a client has taken. A client
// that adjusts its window only once most of it is used (as libssh does: below half of what it
// offered) must still get the whole pack: a clone through such a client ends.
TEST_F(ServerTest, CloneThroughAClientThatAdjustsItsWindowLate) {
  ASSERT_TRUE(CreateRepo(data_, "late").has_value());
  std::string work = tmp_->Sub("work-late");
  ASSERT_TRUE(base::MkdirAll(work, 0755).has_value());
  ASSERT_TRUE(git(work, {"init", "-q", "-b", "main"}).ok());
  auto made = base::RunCombined({"head", "-c", "6000000", "/dev/urandom"});
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(base::WriteFile(work + "/blob.bin", made.out, 0644).has_value());
  ASSERT_TRUE(git(work, {"add", "."}).ok());
  ASSERT_TRUE(git(work, {"commit", "-q", "-m", "data"}).ok());
  // A branch other than main: the hooks pass over it.
  auto push = git(work, {"push", url("late"), "main:refs/heads/data"});
  ASSERT_TRUE(push.ok()) << push.out;
  std::string id = revParse(work, "HEAD");

  ssh_key priv_raw = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(alice_.path.c_str(), nullptr, nullptr, nullptr, &priv_raw),
            SSH_OK);
  std::unique_ptr<std::remove_pointer_t<ssh_key>, decltype(&ssh_key_free)> priv(priv_raw,
                                                                                ssh_key_free);
  auto s = connectClient(port_);
  ASSERT_EQ(ssh_userauth_publickey(s.get(), nullptr, priv.get()), SSH_AUTH_SUCCESS);
  std::unique_ptr<std::remove_pointer_t<ssh_channel>, decltype(&ssh_channel_free)> ch(
      ssh_channel_new(s.get()), ssh_channel_free);
  ASSERT_EQ(ssh_channel_open_session(ch.get()), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch.get(), "git-upload-pack 'late.git'"), SSH_OK);

  // Reads until the advertisement's flush, then asks for the branch without any capability
  // (so the pack comes bare, without side bands) and reads to the end.
  std::string got;
  char buf[65536];
  auto readSome = [&] {
    int n = ssh_channel_read_timeout(ch.get(), buf, sizeof buf, 0, 20000);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  while (got.find("0000") == std::string::npos && readSome()) {
  }
  ASSERT_NE(got.find(id + " refs/heads/data"), std::string::npos) << got.substr(0, 400);
  std::string ask = pktLine("want " + id + "\n") + "0000" + pktLine("done\n");
  ASSERT_EQ(ssh_channel_write(ch.get(), ask.data(), static_cast<uint32_t>(ask.size())),
            static_cast<int>(ask.size()));
  got.clear();
  while (readSome()) {
  }
  EXPECT_GT(got.size(), made.out.size()) << "the pack stopped";
  EXPECT_TRUE(got.starts_with(pktLine("NAK\n") + "PACK")) << got.substr(0, 40);
  EXPECT_EQ(ssh_channel_get_exit_status(ch.get()), 0);
}

TEST(ServerListenTest, IdentificationAndHandshakeDeadline) {
  testkit::TempDir dir;
  int port = testkit::FreePort();
  startServer(Config{.Addr = "127.0.0.1:" + std::to_string(port),
                     .DataDir = dir.Sub("data"),
                     .Limits = {.handshake = 500ms}},
              port);
  int fd = connectTCP(port);
  ASSERT_GE(fd, 0);
  bool closed = false;
  // A client that says nothing is cut off once the deadline passes.
  std::string got = readUntilClosed(fd, 20s, closed);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("SSH-2.0-stavelin-git\r\n")) << got;
  EXPECT_TRUE(closed);
}

TEST(ServerListenTest, AddressForms) {
  testkit::TempDir dir;
  // An empty host serves IPv4 and IPv6 alike.
  int port = testkit::FreePort();
  startServer(Config{.Addr = ":" + std::to_string(port), .DataDir = dir.Sub("data")}, port);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    int fd = connectTCP(port, v6);
    if (v6 && fd < 0) continue;  // no IPv6 loopback here
    ASSERT_GE(fd, 0);
    char buf[64] = {};
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_GT(::read(fd, buf, sizeof buf - 1), 0);
    EXPECT_TRUE(std::string(buf).starts_with("SSH-2.0-stavelin-git\r\n"));
    ::close(fd);
  }

  // A taken port and malformed addresses end ListenAndServe at once with the error.
  int taken = testkit::FreePort();
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(taken));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  struct Case {
    std::string addr, error;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(taken),
       "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use"},
      {"localhost", "listen tcp localhost: address localhost: missing port in address"},
      {"[::1:22", "listen tcp [::1:22: address [::1:22: missing ']' in address"},
      {"::1:22", "listen tcp ::1:22: address ::1:22: too many colons in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto server = New(Config{.Addr = c.addr, .DataDir = dir.Sub("data")});
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(server->ListenAndServe().message, c.error);
  }
  ::close(holder);
}

// fdCounts is what a process holds: every descriptor, and how many of them are sockets.
struct FdCounts {
  size_t all = 0, sockets = 0;
};

FdCounts fdCounts(int pid) {
  FdCounts n;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n.all;
    auto target = std::filesystem::read_symlink(it->path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n.sockets;
    ec.clear();
  }
  return n;
}

std::string selfExe() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// connectFrom opens a connection to 127.0.0.1:port from the loopback address source (another
// 127.0.0.x stands for another client machine); -1 when it fails. Without wait it only starts
// the connection, as a flood does not wait for it to be made.
int connectFrom(const std::string& source, int port, bool wait = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// closeAbruptly closes with a reset, as a flood that leaves no connection in TIME_WAIT does.
void closeAbruptly(int fd) {
  linger now{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

// statusValue reads one number of /proc/<pid>/status ("Threads", "VmRSS" in KiB); 0 when absent.
long statusValue(int pid, const std::string& field) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return 0;
  for (const auto& line : base::Split(*text, "\n")) {
    if (!line.starts_with(field + ":")) continue;
    auto words = base::Fields(line.substr(field.size() + 1));
    long long n = 0;
    if (words.empty() || !base::ParseInt(words[0], n)) return 0;
    return static_cast<long>(n);
  }
  return 0;
}

// serveAlone starts a git server in a process of its own on 127.0.0.1:port, with settings as
// the _serve command takes them, and waits until it accepts connections.
std::unique_ptr<testkit::Process> serveAlone(const std::string& data, int port,
                                             std::vector<std::string> settings = {},
                                             int open_files = 4096) {
  std::vector<std::string> argv = {selfExe(), "_serve", data, "127.0.0.1:" + std::to_string(port),
                                   std::to_string(open_files)};
  argv.insert(argv.end(), settings.begin(), settings.end());
  auto server = std::make_unique<testkit::Process>(argv);
  EXPECT_TRUE(server->Started());
  EXPECT_TRUE(testkit::WaitFor([&] {
    int fd = connectTCP(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  return server;
}

// sshTo runs one command over a connection of its own to the server, logged in with key.
base::Outcome sshTo(const Endpoint& to, const std::string& key, const std::string& command,
                    std::optional<std::string> input = "") {
  std::vector<std::string> argv = {"ssh"};
  for (auto& o : sshOptionsFor(to, key)) argv.push_back(o);
  argv.push_back("git@127.0.0.1");
  argv.push_back(command);
  return base::Run(base::Command{.argv = argv, .stdin_text = input, .timeout = 60s});
}

// A connection ended for its failed logins leaves the waiting list as it is ended, not once its
// farewell is over (which waits up to two seconds for a client that does not close): it no
// longer holds a place on the list, nor counts against its address.
TEST(LoginLimitsTest, AConnectionEndedForFailedLoginsLeavesTheWaitingListAtOnce) {
  testkit::TempDir tmp;
  std::string data = tmp.Sub("data");
  auto erin = testing::MakeKey(tmp.Path(), "erin");
  ASSERT_TRUE(AddKey(data, "erin", erin.pub).has_value());
  int port = testkit::FreePort();
  // A list of one login, and a grace that outlasts the test, so that no login stalls: a new
  // connection finds room only once the one waiting has left.
  auto server = serveAlone(data, port, {"startups=1", "startup_grace_ms=600000"});
  // gotIn tells whether a new connection from another address gets the place: the server sends
  // it its identification, where one turned away is reset at once.
  auto gotIn = [&] {
    base::UniqueFd fd(connectFrom("127.0.0.2", port));
    if (!fd.Valid()) return false;
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd.Get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.starts_with("SSH-2.0-stavelin-git");
  };
  // The looks that found the server ready may hold the place still: a silent login of another
  // address, which a new one takes the place of.
  ASSERT_TRUE(gotIn());

  auto client = connectClient(port);
  // A client that keeps its side open after the farewell: libssh closes its descriptor once it
  // reads one, which would end the farewell at once, but not this one.
  base::UniqueFd kept(::fcntl(ssh_get_fd(client.get()), F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(kept.Valid());
  std::vector<std::unique_ptr<std::remove_pointer_t<ssh_key>, decltype(&ssh_key_free)>> strangers;
  for (size_t i = 0; i < ServeLimits{}.auth_tries; ++i) {
    ssh_key raw = nullptr;
    ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw), SSH_OK);
    strangers.emplace_back(raw, ssh_key_free);
  }
  for (size_t i = 0; i + 1 < strangers.size(); ++i) {
    ASSERT_EQ(ssh_userauth_publickey(client.get(), nullptr, strangers[i].get()), SSH_AUTH_DENIED)
        << i << ": " << ssh_get_error(client.get());
  }
  EXPECT_FALSE(gotIn()) << "the login under way lost its place";
  // The last attempt ends the connection.
  EXPECT_NE(ssh_userauth_publickey(client.get(), nullptr, strangers.back().get()),
            SSH_AUTH_SUCCESS);
  EXPECT_TRUE(testkit::WaitFor(gotIn, 1s)) << server->Output();
}

// SiteBed is the ground of the flood tests: a git server in a process of its own with the key
// erin and the app site, which holds one commit.
struct SiteBed {
  testkit::TempDir tmp;
  std::string data = tmp.Sub("data"), home = tmp.Sub("home");
  testing::SSHKey erin;
  int port = testkit::FreePort();
  std::string url = "ssh://git@127.0.0.1:" + std::to_string(port) + "/site.git";
  std::unique_ptr<testkit::Process> server;
  Endpoint to, other;  // other: the clones' own address, 127.0.0.3

  // Start starts the server with the settings of _serve and pushes the first commit; a fatal
  // failure tells of a failed start.
  void Start(std::vector<std::string> settings = {}) {
    ASSERT_TRUE(base::MkdirAll(home, 0700).has_value());
    erin = testing::MakeKey(tmp.Path(), "erin");
    ASSERT_TRUE(AddKey(data, "erin", erin.pub).has_value());
    ASSERT_TRUE(CreateRepo(data, "site").has_value());
    server = serveAlone(data, port, std::move(settings));
    to = Endpoint{.port = port, .known_hosts = knownHostsFor(tmp, data, port)};
    other = to;
    other.source = "127.0.0.3";
    std::string work = tmp.Sub("work");
    ASSERT_TRUE(base::MkdirAll(work, 0755).has_value());
    ASSERT_TRUE(gitOver(to, home, work, {"init", "-q", "-b", "main"}, erin.path).ok());
    testkit::WriteFile(work + "/index.html", "hello\n");
    ASSERT_TRUE(gitOver(to, home, work, {"add", "."}, erin.path).ok());
    ASSERT_TRUE(gitOver(to, home, work, {"commit", "-q", "-m", "one"}, erin.path).ok());
    auto push = gitOver(to, home, work, {"push", "-q", url, "main"}, erin.path);
    ASSERT_TRUE(push.ok()) << push.out << server->Output();
  }

  // Clone clones site from the other address and tells how long it took.
  std::chrono::milliseconds Clone(const std::string& into, base::Outcome& out) {
    auto started = std::chrono::steady_clock::now();
    out = gitOver(other, home, tmp.Path(), {"clone", "-q", url, tmp.Sub(into)}, erin.path);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
  }

  // Clones makes that many clones one after another: how many were served, the slowest, and
  // what the failed ones said. after runs after each.
  struct Cloned {
    int served = 0;
    std::chrono::milliseconds slowest{0};
    std::string failures;
  };
  Cloned Clones(int n, const std::function<void()>& after = {}) {
    Cloned c;
    for (int i = 0; i < n; ++i) {
      base::Outcome out;
      c.slowest = std::max(c.slowest, Clone("clone-" + std::to_string(i), out));
      if (out.ok()) {
        ++c.served;
      } else {
        c.failures += out.out;
      }
      if (after) after();
    }
    return c;
  }
};

// Flood opens connections to a port that say nothing, at its rate from its sources in turn,
// until stopped (a minute at most). Each closes with a reset after its hold, or once the flood
// holds held_most newer ones. sample runs after every hundred.
class Flood {
 public:
  struct Options {
    int port = 0;
    std::vector<std::string> sources;
    int rate = 1000;  // new connections a second
    std::chrono::milliseconds hold{std::chrono::hours(1)};
    size_t held_most = SIZE_MAX;
    std::function<void()> sample;
  };
  explicit Flood(Options o) : o_(std::move(o)), thread_([this] { run(); }) {}
  ~Flood() { Stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  [[nodiscard]] int Opened() const { return opened_; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::deque<std::pair<std::chrono::steady_clock::time_point, int>> held;
    auto next = std::chrono::steady_clock::now();
    const int most = o_.rate * 60;
    for (int i = 0; i < most && !stop_; ++i) {
      // The flood's own pace, not a wait for anything.
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(1'000'000 / o_.rate);
      auto now = std::chrono::steady_clock::now();
      while (!held.empty() &&
             (now - held.front().first >= o_.hold || held.size() >= o_.held_most)) {
        closeAbruptly(held.front().second);
        held.pop_front();
      }
      int fd = connectFrom(o_.sources[static_cast<size_t>(i) % o_.sources.size()], o_.port, false);
      if (fd >= 0) {
        ++opened_;
        held.emplace_back(now, fd);
      }
      if (i % 100 == 0 && o_.sample) o_.sample();
    }
    for (auto& [at, fd] : held) closeAbruptly(fd);
  }

  Options o_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;  // last: it starts once the rest is made
};

// Silent connections from a few addresses, far more than the server lets wait: no more than
// the list holds wait at once, the rest are refused at once or closed to make room; once they
// stall each address keeps no more than its share of them. A push from another address gets
// in all the while, the server, starved of descriptors for a moment, goes on, and it gives every
// descriptor back once the flood ends.
TEST(ServerFloodTest, SilentClientsPastTheCapKeepNeitherTheServerNorAPushOut) {
  testkit::TempDir tmp;
  std::string data = tmp.Sub("data"), home = tmp.Sub("home");
  ASSERT_TRUE(base::MkdirAll(home, 0700).has_value());
  auto erin = testing::MakeKey(tmp.Path(), "erin");
  ASSERT_TRUE(AddKey(data, "erin", erin.pub).has_value());
  ASSERT_TRUE(CreateRepo(data, "flood").has_value());
  constexpr int kCap = 8;
  constexpr size_t kShare = 3;  // stalled logins an address keeps
  constexpr int kBurst = 200;
  const std::vector<std::string> flooders = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                             "127.0.0.6"};
  int port = testkit::FreePort();
  // The server may hold 48 descriptors, a quarter of what the burst would take without the
  // cap. No drop at random here, so that each outcome is known.
  auto server = serveAlone(data, port,
                           {"startups=" + std::to_string(kCap), "startup_grace_ms=300",
                            "slow_per_address=" + std::to_string(kShare), "drop_start=1000"},
                           48);
  Endpoint to{.port = port, .known_hosts = knownHostsFor(tmp, data, port)};

  std::string work = tmp.Sub("work");
  ASSERT_TRUE(base::MkdirAll(work, 0755).has_value());
  ASSERT_TRUE(gitOver(to, home, work, {"init", "-q", "-b", "main"}, erin.path).ok());
  auto commit = [&](const std::string& content) {
    testkit::WriteFile(work + "/file.txt", content);
    EXPECT_TRUE(gitOver(to, home, work, {"add", "."}, erin.path).ok());
    EXPECT_TRUE(gitOver(to, home, work, {"commit", "-q", "-m", content}, erin.path).ok());
  };
  std::string url = "ssh://git@127.0.0.1:" + std::to_string(port) + "/flood.git";
  commit("one\n");
  auto push = gitOver(to, home, work, {"push", "-q", url, "main"}, erin.path);
  ASSERT_TRUE(push.ok()) << push.out << server->Output();

  // At rest the server holds its listener and no other socket.
  ASSERT_TRUE(testkit::WaitFor([&] { return fdCounts(server->Pid()).sockets == 1; }))
      << fdCounts(server->Pid()).sockets;
  size_t at_rest = fdCounts(server->Pid()).all;

  std::vector<int> silent;
  std::vector<std::string> from;
  for (int i = 0; i < kBurst; ++i) {
    from.push_back(flooders[static_cast<size_t>(i) % flooders.size()]);
    int fd = connectFrom(from.back(), port);
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  auto stillOpen = [&](int fd) {
    bool closed = false;
    readUntilClosed(fd, 1ms, closed);
    return !closed;
  };
  // Once stalled, no address keeps more than its share; the list holds the rest of the room.
  std::map<std::string, size_t> open_from;
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        open_from.clear();
        size_t open = 0;
        for (size_t i = 0; i < silent.size(); ++i) {
          if (stillOpen(silent[i])) {
            ++open_from[from[i]];
            ++open;
          }
        }
        return open <= static_cast<size_t>(kCap) &&
               std::all_of(open_from.begin(), open_from.end(),
                           [&](const auto& kv) { return kv.second <= kShare; });
      },
      30s))
      << open_from.size() << " addresses still hold logins";
  // A login taken off the list lets go of its socket once its thread has run, which on a busy
  // machine may come a while after the burst; then the server holds the listener and the
  // logins on the list, and no more.
  EXPECT_TRUE(testkit::WaitFor([&] { return fdCounts(server->Pid()).sockets <= 1u + kCap; }))
      << fdCounts(server->Pid()).sockets << " sockets";
  // A push from another address takes the place of a silent one.
  commit("two\n");
  push = gitOver(to, home, work, {"push", "-q", url, "main"}, erin.path);
  EXPECT_TRUE(push.ok()) << push.out << server->Output();
  auto head =
      base::RunCombined({"git", "--git-dir", data + "/repos/flood.git", "rev-parse", "main"});
  auto local = gitOver(to, home, work, {"rev-parse", "HEAD"}, erin.path);
  EXPECT_EQ(head.out, local.out);
  // The first refusal is logged at once, the rest a minute later at the earliest.
  EXPECT_NE(server->Output().find("gitserver: refused "), std::string::npos) << server->Output();

  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        auto n = fdCounts(server->Pid());
        return n.sockets == 1 && n.all == at_rest;
      },
      20s))
      << fdCounts(server->Pid()).all << " descriptors, " << at_rest << " at rest";
  auto ls = gitOver(to, home, work, {"ls-remote", url}, erin.path);
  EXPECT_TRUE(ls.ok()) << ls.out;
  EXPECT_EQ(server->Output().find("server ended"), std::string::npos) << server->Output();
}

// Many clients behind one address (a CI runner, an office) log in at once: none is refused,
// however many wait at the same moment, since none of them stalls.
TEST(ServerFloodTest, ManyHonestLoginsFromOneAddressAllGetIn) {
  SiteBed bed;
  // The server's own limits, but for a grace that lets the clients of a machine busy with
  // other tests take their time.
  ASSERT_NO_FATAL_FAILURE(bed.Start({"startup_grace_ms=10000"}));
  Endpoint to = bed.to;
  to.source = "127.0.0.2";
  const std::string& url = bed.url;
  std::string ssh_command = "ssh";
  for (auto& o : sshOptionsFor(to, bed.erin.path)) ssh_command += " " + base::ShellQuote(o);
  constexpr int kClients = 64;
  std::vector<base::Child> clients;
  for (int i = 0; i < kClients; ++i) {
    auto child = base::Child::Start(
        base::Child::Options{.argv = {"git", "ls-remote", url},
                             .extra_env = {"GIT_SSH_COMMAND=" + ssh_command, "HOME=" + bed.home,
                                           "GIT_CONFIG_NOSYSTEM=1"},
                             .pipe_stdout = true,
                             .stderr_to_stdout = true,
                             .timeout = 120s});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    clients.push_back(std::move(*child));
  }
  int served = 0;
  std::string failures;
  for (auto& c : clients) {
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(c.StdoutFd(), buf, sizeof buf)) > 0;)
      err.append(buf, static_cast<size_t>(n));
    auto waited = c.Wait();
    if (waited.has_value() && waited->code == 0) {
      ++served;
    } else {
      failures += err;
    }
  }
  EXPECT_EQ(served, kClients) << failures << bed.server->Output();
}

// cpuTime is the processor time a process has spent, user and system.
std::chrono::milliseconds cpuTime(int pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return {};
  // The fields after the command name, which is in parentheses: utime and stime are the 12th
  // and 13th of them, in clock ticks.
  auto words = base::Fields(text->substr(text->rfind(')') + 1));
  long long user = 0, system = 0;
  if (words.size() < 13 || !base::ParseInt(words[11], user) || !base::ParseInt(words[12], system))
    return {};
  return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// One address opens new connections at 2,000 a second and holds the newest few hundred without
// a word, as a flood does; clones from another address go through all the while, and the server
// spends no more threads or descriptors on the flood than its list of waiting logins holds.
TEST(ServerFloodTest, AFloodFromOneAddressLeavesClonesFromAnotherThrough) {
  SiteBed bed;
  ASSERT_NO_FATAL_FAILURE(bed.Start());  // the server's own limits, as the daemon runs it
  const int pid = bed.server->Pid();
  long rss_at_rest = statusValue(pid, "VmRSS");
  base::Outcome before;
  auto at_rest = bed.Clone("clone-at-rest", before);
  ASSERT_TRUE(before.ok()) << before.out;

  constexpr int kRate = 2000;
  std::atomic<long> most_threads{0}, most_rss{0}, most_sockets{0};
  auto sample = [&] {
    long threads = statusValue(pid, "Threads"), rss = statusValue(pid, "VmRSS");
    auto sockets = static_cast<long>(fdCounts(pid).sockets);
    if (threads > most_threads) most_threads = threads;
    if (rss > most_rss) most_rss = rss;
    if (sockets > most_sockets) most_sockets = sockets;
  };
  auto cpu_before = cpuTime(pid);
  auto flood_started = std::chrono::steady_clock::now();
  Flood flood({.port = bed.port,
               .sources = {"127.0.0.2"},
               .rate = kRate,
               // More than the list of waiting logins holds, however fast the server takes
               // them off: the list fills, and turns someone away, on any machine.
               .held_most = 2 * ServeLimits{}.startups + 100,
               .sample = sample});
  // Let the flood fill whatever it can before the first clone.
  ASSERT_TRUE(testkit::WaitFor([&] { return flood.Opened() >= 10; }, 30s));
  constexpr int kClones = 10;
  auto cloned = bed.Clones(kClones, sample);
  int flooded = flood.Opened();
  flood.Stop();
  auto flood_time = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - flood_started);
  auto cpu = cpuTime(pid) - cpu_before;

  std::cout << fmt::format(
      "flood: {} connections from one address at {}/s; clones from another: {} of {} served, "
      "the slowest in {} ms ({} ms before the flood); server: at most {} threads, RSS {} MiB at "
      "rest and at most {} MiB, at most {} sockets, {} ms of CPU in {} ms\n",
      flooded, kRate, cloned.served, kClones, cloned.slowest.count(), at_rest.count(),
      most_threads.load(), rss_at_rest / 1024, most_rss.load() / 1024, most_sockets.load(),
      cpu.count(), flood_time.count());
  EXPECT_EQ(cloned.served, kClones) << cloned.failures;
  // The flood holds no more than the list of waiting logins: beside them the server has its
  // listener, the clone's connection and at most one connection it is about to refuse.
  // Whether the list fills at all depends on how fast a busy machine lets the server take the
  // flood's connections before the flood drops them, so what it then logs is not asked here:
  // SilentClientsPastTheCapKeepNeitherTheServerNorAPushOut fills it for certain.
  EXPECT_LE(most_sockets, 1 + static_cast<long>(ServeLimits{}.startups) + 1 + 1);
  EXPECT_EQ(bed.server->Output().find("server ended"), std::string::npos) << bed.server->Output();
}

// Files in keys/ that hold no usable key (text that is no key, a folder) let no one in and keep
// no one else out; the log names each of them once, however many logins look. A key file that
// cannot be read under a connection refuses its commands without showing the client where the
// data directory is.
TEST(KeyFilesTest, AFileThatHoldsNoKeyKeepsNoOneOutAndIsNamedOnce) {
  testkit::TempDir tmp;
  std::string data = tmp.Sub("data");
  ASSERT_TRUE(CreateRepo(data, "web").has_value());
  auto alice = testing::MakeKey(tmp.Path(), "alice");
  ASSERT_TRUE(AddKey(data, "alice", alice.pub).has_value());
  auto bob = testing::MakeKey(tmp.Path(), "bob");
  ASSERT_TRUE(AddKey(data, "bob", bob.pub).has_value());
  testkit::WriteFile(data + "/keys/junk.pub", "garbage not a key\n", 0600);
  ASSERT_TRUE(base::MkdirAll(data + "/keys/folder.pub", 0700).has_value());
  int port = testkit::FreePort();
  auto server = serveAlone(data, port, {"key_check_ms=3600000"});
  Endpoint to{.port = port, .known_hosts = knownHostsFor(tmp, data, port)};

  for (int i = 0; i < 3; ++i) {
    // Given only a flush packet, upload-pack advertises its refs and ends.
    auto r = sshTo(to, alice.path, "git-upload-pack 'web'", "0000");
    EXPECT_EQ(r.exit.code, 0) << r.err << server->Output();
  }
  EXPECT_EQ(count(server->Output(), data + "/keys/junk.pub: no key found"), 1u) << server->Output();
  EXPECT_EQ(count(server->Output(), "read " + data + "/keys/folder.pub: is a directory"), 1u)
      << server->Output();

  ControlMaster master(to, bob.path, tmp.Sub("mux"));
  ASSERT_TRUE(master.Ready()) << master.Output();
  ASSERT_TRUE(base::RemoveFile(data + "/keys/bob.pub").has_value());
  ASSERT_TRUE(base::MkdirAll(data + "/keys/bob.pub", 0700).has_value());
  auto refused = master.Exec("git-upload-pack 'web'", "0000");
  EXPECT_EQ(refused.exit.code, 1);
  EXPECT_EQ(refused.err, "stavelin: key \"bob\" cannot be read (the daemon's log says why)\n");
  EXPECT_TRUE(testkit::WaitFor([&] {
    return server->Output().find("read " + data + "/keys/bob.pub: is a directory") !=
           std::string::npos;
  })) << server->Output();
}

// A key's app list narrowed while it pushes over a slow link: the push is stopped before any
// ref moves and is told why, nothing is built or deployed, and the connection goes on serving
// the apps still on the list.
TEST_F(ServerTest, ANarrowedAppListStopsAPushInFlight) {
  ASSERT_TRUE(CreateRepo(data_, "narrow-web").has_value());
  ASSERT_TRUE(CreateRepo(data_, "narrow-shop").has_value());
  auto bob = testing::MakeKey(tmp_->Path(), "narrowed");
  ASSERT_TRUE(AddKey(data_, "narrowed", bob.pub).has_value());
  ASSERT_TRUE(SetKeyACL(data_, "narrowed", {"narrow-web", "narrow-shop"}).has_value());
  std::string dir = workTree("narrow");
  // Incompressible, so that the pack is as large as the file and the link holds most of it.
  std::string noise(256 * 1024, '\0');
  std::mt19937 rng(59);
  for (char& c : noise) c = static_cast<char>(rng());
  testkit::WriteFile(dir + "/noise.bin", noise);
  ASSERT_TRUE(git(dir, {"add", "."}).ok());
  ASSERT_TRUE(git(dir, {"commit", "-q", "-m", "noise"}).ok());

  ControlMaster master(Endpoint{.port = port_, .known_hosts = known_hosts_}, bob.path,
                       tmp_->Sub("mux-narrow"));
  ASSERT_TRUE(master.Ready()) << master.Output();
  std::string held = tmp_->Sub("narrow-held"), gate = tmp_->Sub("narrow-gate");
  std::string link = base::ShellQuote(selfExe()) + " _gate 8192 " + base::ShellQuote(held) + " " +
                     base::ShellQuote(gate) + " | " + master.GitSSH();
  auto pushed = std::async(std::launch::async, [&] {
    return base::Run(base::Command{.argv = {"git", "push", url("narrow-shop"), "main"},
                                   .extra_env = {"GIT_SSH_COMMAND=" + link, "GIT_SSH_VARIANT=ssh",
                                                 "HOME=" + home_, "GIT_CONFIG_NOSYSTEM=1"},
                                   .dir = dir,
                                   .combined = true,
                                   .timeout = 60s});
  });
  ASSERT_TRUE(testkit::WaitFor([&] { return base::Exists(held); })) << "the push never started";
  ASSERT_TRUE(SetKeyACL(data_, "narrowed", {"narrow-web"}).has_value());
  // The server looks at the list within its key interval (a second); past a few of them the
  // rest of the pack goes through, as it would with nothing stopping it.
  pushed.wait_for(5s);
  testkit::WriteFile(gate, "");
  auto push = pushed.get();
  EXPECT_FALSE(push.ok()) << push.out;
  EXPECT_NE(push.out.find("stavelin: key \"narrowed\" is no longer authorized for app "
                          "\"narrow-shop\""),
            std::string::npos)
      << push.out;
  auto refs =
      base::RunCombined({"git", "--git-dir", data_ + "/repos/narrow-shop.git", "for-each-ref"});
  EXPECT_EQ(refs.out, "");
  EXPECT_TRUE(pushesFor("narrow-shop").empty());
  EXPECT_TRUE(buildsFor("narrow-shop").empty());
  auto web = master.Exec("git-upload-pack 'narrow-web'", "0000");
  EXPECT_EQ(web.exit.code, 0) << web.err;
}

// Silent connections from many addresses, each new one from an address that holds one or none,
// fast enough that the list of waiting logins turns over while one clone logs in: the room
// they make is always a silent one's, never that of a login under way, so clones from another
// address all go through.
TEST(ServerFloodTest, AChurnFromManyAddressesLeavesClonesFromAnotherThrough) {
  SiteBed bed;
  // A small list, so that a few hundred connections a second turn it over within the time a
  // clone takes to log in.
  ASSERT_NO_FATAL_FAILURE(bed.Start({"startups=16", "startup_grace_ms=300"}));
  std::vector<std::string> sources;
  for (int i = 10; i < 60; ++i) sources.push_back("127.0.1." + std::to_string(i));
  // At 500 a second the list turns over every 32 ms, so that making room at the cost of the
  // oldest login, whatever its stage, would cut nearly every clone. A faster churn would also
  // take the place of a clone that has not sent its version line yet, which it may take tens
  // of milliseconds to do on a busy machine, and which until then looks like the churn's own.
  Flood churn({.port = bed.port, .sources = sources, .rate = 500, .hold = 300ms});
  ASSERT_TRUE(testkit::WaitFor([&] { return churn.Opened() >= 200; }, 30s));
  constexpr int kClones = 10;
  auto cloned = bed.Clones(kClones);
  churn.Stop();
  EXPECT_EQ(cloned.served, kClones) << cloned.failures;
  EXPECT_NE(bed.server->Output().find("gitserver: refused"), std::string::npos)
      << bed.server->Output();
  EXPECT_EQ(bed.server->Output().find("server ended"), std::string::npos) << bed.server->Output();
}

TEST(HostKeyTest, MadeOnceInOpenSSHFormat) {
  testkit::TempDir dir;
  std::string data = dir.Sub("new/data");
  ASSERT_TRUE(New(Config{.DataDir = data}).has_value());
  std::string key = data + "/host_key";
  EXPECT_EQ(testkit::ModeOf(key), 0600u);
  EXPECT_EQ(testkit::ModeOf(data), 0700u);
  std::string text = testkit::ReadFile(key);
  EXPECT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << text;
  EXPECT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n")) << text;
  auto pub = base::RunCombined({"ssh-keygen", "-y", "-f", key}, 30s);
  ASSERT_TRUE(pub.ok()) << pub.out;
  EXPECT_TRUE(pub.out.starts_with("ssh-ed25519 AAAA")) << pub.out;
  EXPECT_TRUE(pub.out.ends_with(" stavelin git server host key\n")) << pub.out;

  // A second start reads the same key.
  ASSERT_TRUE(New(Config{.DataDir = data}).has_value());
  EXPECT_EQ(testkit::ReadFile(key), text);
}

TEST(HostKeyTest, OtherKeyTypesAndUnreadableFiles) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Sub("rsa"), 0700).has_value());
  auto made = base::RunCombined(
      {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", dir.Sub("rsa/host_key")},
      60s);
  ASSERT_TRUE(made.ok()) << made.out;
  auto rsa = New(Config{.DataDir = dir.Sub("rsa")});
  EXPECT_TRUE(rsa.has_value()) << rsa.error().message;

  testkit::WriteFile(dir.Sub("junk/host_key"), "not a key\n", 0600);
  auto junk = New(Config{.DataDir = dir.Sub("junk")});
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().message,
            "host key: " + dir.Sub("junk/host_key") + ": not a private key that can be read");

  ASSERT_TRUE(base::MkdirAll(dir.Sub("dir/host_key"), 0700).has_value());
  auto folder = New(Config{.DataDir = dir.Sub("dir")});
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().message.starts_with("host key: ")) << folder.error().message;
}

}  // namespace
}  // namespace stavelin::gitserver
