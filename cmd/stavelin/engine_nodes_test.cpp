// Deploy nodes on real engines over real SSH: a node is a private sshd on loopback whose
// sessions reach a Docker engine of its own (DOCKER_HOST set by the server for every session),
// so every command the control plane sends a node goes through the real ssh client, the node's
// shell and the node's engine. The control node's engine runs the internal registry from the
// image scripts/service-images.sh makes offline (Debian's distribution registry), through which
// the node pulls what the control node built. scripts/with-dockerd.sh starts the engines; the
// engine tier gives these cases two of their own, its "control" and "node" engines (by hand:
// DOCKER_HOST's and the last of STAVELIN_TEST_DOCKER_HOSTS). Requests go only to 127.0.0.1 and
// to the containers the run made.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "cmd/stavelin/testing/engine_test_support.h"
#include "internal/apps/config.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/node_key.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/testkit/git.h"
#include "internal/testkit/sshd.h"
#include "internal/testkit/testkit.h"

namespace stavelin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using enginetest::Docker;
using enginetest::EnvVar;
using enginetest::get;

constexpr const char* kNode = "n1";
// How long one deploy through the queue may take, build included.
constexpr auto kDeployLimit = 240s;

std::string match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern)) || m.size() < 2) return "";
  return m[1].str();
}

// publishPort is a port for the node's engine to publish on every address of this machine. It
// lies below the range the kernel hands out to outgoing connections, where the ssh and curl
// calls of a deploy would otherwise take it between the pick and the container's start.
int publishPort() {
  std::random_device seed;
  std::mt19937 pick(seed());
  for (int i = 0; i < 200; ++i) {
    const int port = std::uniform_int_distribution<int>(20000, 31999)(pick);
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd.Valid() && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      return port;
  }
  return 0;
}

std::string trimmed(const base::Outcome& o) { return std::string(base::TrimSpace(o.out)); }

// The app: busybox httpd serving www/ on 8080, ended by the stop signal.
std::string serving(const std::string& base) {
  return fmt::format(
      "FROM {}\nCOPY www /www\nEXPOSE 8080\n"
      "CMD [\"sh\", \"-c\", \"trap 'exit 0' TERM; httpd -f -p 8080 -h /www & wait\"]\n",
      base);
}

class NodeEngineTest : public ::testing::Test {
 protected:
  explicit NodeEngineTest(std::string app) : app_(std::move(app)) {}

  // What clean removes besides the app's own: containers and volumes by name.
  std::vector<std::string> names_on_node_, volumes_on_node_, names_on_control_, volumes_on_control_;

  void SetUp() override {
    base_image_ = EnvVar("STAVELIN_TEST_BASE_IMAGE");
    ASSERT_FALSE(base_image_.empty() || EnvVar("STAVELIN_TEST_SERVICE_IMAGES").empty())
        << "these tests need engines of their own and the service images: run them under "
           "scripts/with-dockerd.sh scripts/service-images.sh";
    ASSERT_TRUE(testkit::LoopbackSSHD::Available()) << "no sshd on this machine";
    // Each case holds the engines under a lock of its own: the two cases share them.
    ASSERT_NO_FATAL_FAILURE(enginetest::TakeEngine("control", EnvVar("DOCKER_HOST"), control_,
                                                   control_lock_, "control-" + app_));
    const auto hosts = base::Fields(EnvVar("STAVELIN_TEST_DOCKER_HOSTS"));
    ASSERT_NO_FATAL_FAILURE(enginetest::TakeEngine("node", hosts.empty() ? "" : hosts.back(), node_,
                                                   node_lock_, "node-" + app_));
    ASSERT_NE(control_, node_) << "the node needs an engine of its own (STAVELIN_TEST_ENGINES=2 "
                                  "or more)";
    ASSERT_EQ(::setenv("DOCKER_HOST", control_.c_str(), 1), 0);
    clean();

    // The push hook runs with only PATH and HOME from the daemon, so the client finds the
    // control node's engine through the current context of a home of its own; logins to the
    // registry land there too, never in the machine's own.
    home_ = dir_.Sub("home");
    ASSERT_NO_FATAL_FAILURE(enginetest::UseEngineFromHome(home_, control_));

    data_ = dir_.Sub("data");
    ASSERT_NO_FATAL_FAILURE(enginetest::MakeDataDir(data_));

    // The node: its sessions' docker reaches the node's engine, with a client configuration
    // (registry logins) of the node's own.
    node_docker_config_ = dir_.Sub("node-docker");
    auto started =
        sshd_.Start(dir_.Sub("sshd"),
                    {.authorized_key = "",
                     .env = {"DOCKER_HOST=" + node_, "DOCKER_CONFIG=" + node_docker_config_}});
    ASSERT_EQ(started, "");
  }

  void TearDown() override {
    if (control_lock_.Held() && node_lock_.Held()) clean();
  }

  std::vector<std::string> homeEnv() const { return enginetest::HomeEnv(home_); }

  // onNode runs the docker client against the node's engine.
  base::Outcome onNode(std::vector<std::string> args) const {
    args.insert(args.begin(), "docker");
    return base::Run(base::Command{
        .argv = std::move(args), .extra_env = {"DOCKER_HOST=" + node_}, .timeout = 120s});
  }
  json inspectOn(const std::string& host, const std::string& name) const {
    auto out = base::Run(base::Command{
        .argv = {"docker", "inspect", name}, .extra_env = {"DOCKER_HOST=" + host}, .timeout = 60s});
    auto parsed = json::parse(out.out, nullptr, false);
    return out.ok() && parsed.is_array() && !parsed.empty() ? parsed[0] : json();
  }

  // clean removes what the case makes, also a failed run's: the app's containers, network and
  // images on both engines, and the system containers and volumes it names. The other case of
  // this file may run on the same two engines at the same time.
  void clean() const {
    auto on_node = onNode({"ps", "-aq", "--filter", "label=stavelin.app=" + app_}).out + "\n" +
                   base::Join(names_on_node_, "\n");
    for (const auto& id : base::Fields(on_node)) (void)onNode({"rm", "-f", "-v", id});
    for (const auto& v : volumes_on_node_) (void)onNode({"volume", "rm", "-f", v});
    (void)onNode({"network", "rm", "app-net-" + app_});
    auto pulled = onNode({"images", "--format", "{{.Repository}}:{{.Tag}}"});
    for (const auto& ref : base::Fields(pulled.out)) {
      if (ref.starts_with("localhost:5000/" + app_ + ":")) (void)onNode({"rmi", "-f", ref});
    }
    auto on_control = Docker({"ps", "-aq", "--filter", "label=stavelin.app=" + app_}).out + "\n" +
                      base::Join(names_on_control_, "\n");
    for (const auto& id : base::Fields(on_control)) (void)Docker({"rm", "-f", "-v", id});
    for (const auto& v : volumes_on_control_) (void)Docker({"volume", "rm", "-f", v});
    auto tags = Docker({"images", "--format", "{{.Repository}}:{{.Tag}}"});
    for (const auto& tag : base::Fields(tags.out)) {
      if (tag.starts_with(app_ + ":") || tag.starts_with("localhost:5000/" + app_ + ":"))
        (void)Docker({"rmi", "-f", tag});
    }
    (void)Docker({"network", "rm", "app-net-" + app_});
  }

  base::Outcome stavelin(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), testkit::StavelinBin());
    base::Command cmd{
        .argv = std::move(args), .extra_env = homeEnv(), .combined = true, .timeout = 600s};
    if (!input.empty()) cmd.stdin_text = input;
    return base::Run(cmd);
  }

  // registerNode installs the control plane's node key on the node and registers it, with the
  // node's host key fingerprint.
  void registerNode(const std::vector<std::string>& flags = {}) {
    auto key = deploy::EnsureNodeKey(data_);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    sshd_.Authorize(testkit::ReadFile(key->pub));
    std::vector<std::string> args{"nodes",      "add",
                                  "-data",      data_,
                                  "--port",     std::to_string(sshd_.Port()),
                                  "--host-key", sshd_.Fingerprint()};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {kNode, sshd_.Login()});
    auto added = stavelin(args);
    ASSERT_TRUE(added.ok()) << added.out;
  }

  std::string base_image_, app_, control_, node_, home_, data_, node_docker_config_;
  base::FileLock control_lock_, node_lock_;
  testkit::TempDir dir_;
  testkit::LoopbackSSHD sshd_;
};

// The ingress of a node is Traefik with a socket proxy in front of the node's engine; neither
// image can be had here, and Traefik's routing is tested on the fake tier. Stand-ins under their
// names let the deploy prepare the node's ingress as it does on a real one: the proxy only runs
// (started here, so that the real one's mount of the node's default engine socket, which this
// machine lacks, is never made), and Traefik's answers its API's question for the app's router
// by name, so the deploy's route check passes.
class NodeDeployTest : public NodeEngineTest {
 protected:
  NodeDeployTest() : NodeEngineTest("remote") {
    names_on_node_ = {"stavelin-traefik", "stavelin-socket-proxy", "stavelin-test-leftover"};
    names_on_control_ = {"stavelin-registry", "stavelin-test-leftover"};
    volumes_on_control_ = {"stavelin-registry-data"};
  }

  void SetUp() override {
    // The registry publishes the fixed port 5000 and the node's Traefik its API on 8085; other
    // test runs on this machine may want them too.
    for (auto* lock : {&registry_port_, &traefik_port_}) {
      auto got = base::FileLock::Lock(
          fmt::format("/tmp/stavelin-test-locks/port-{}", lock == &registry_port_ ? 5000 : 8085),
          std::chrono::minutes(10));
      ASSERT_TRUE(got.has_value()) << got.error().message;
      *lock = std::move(*got);
    }
    ASSERT_NO_FATAL_FAILURE(NodeEngineTest::SetUp());
    const std::string ctx = dir_.Sub("traefik-standin");
    ASSERT_TRUE(base::MkdirAll(ctx + "/www/api/http/routers", 0755));
    testkit::WriteFile(ctx + "/www/api/http/routers/" + app_ + "@docker",
                       "{\"name\":\"" + app_ + "@docker\",\"provider\":\"docker\"}\n");
    testkit::WriteFile(
        ctx + "/Dockerfile",
        fmt::format("FROM {}\nCOPY www /www\nENTRYPOINT [\"sh\", \"-c\", \"trap "
                    "'exit 0' TERM; httpd -f -p 8080 -h /www & wait\", \"traefik\"]\n",
                    base_image_));
    auto built = onNode({"build", "-q", "-t", "traefik:v3.7", ctx});
    ASSERT_TRUE(built.ok()) << built.out << built.err;
    ASSERT_TRUE(onNode({"tag", base_image_, "tecnativa/docker-socket-proxy:v0.5.0"}).ok());
    // The node's engine serves other cases too: another may make the network at the same
    // moment (the engine then holds two of the name, and finds neither by it), so a refused
    // create is followed by a look, and twins beyond the first are taken away.
    if (!onNode({"network", "inspect", "stavelin-net"}).ok()) {
      auto made = onNode({"network", "create", "stavelin-net"});
      auto ids = base::Fields(
          onNode({"network", "ls", "-q", "--no-trunc", "--filter", "name=^stavelin-net$"}).out);
      for (size_t i = 1; i < ids.size(); ++i) (void)onNode({"network", "rm", ids[i]});
      ASSERT_TRUE(onNode({"network", "inspect", "stavelin-net"}).ok()) << made.err;
    }
    auto proxy = onNode({"run", "-d", "--name", "stavelin-socket-proxy", "--network",
                         "stavelin-net", "--label", "stavelin.managed=true", "--label",
                         "stavelin.service=socket-proxy", "tecnativa/docker-socket-proxy:v0.5.0",
                         "sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait"});
    ASSERT_TRUE(proxy.ok()) << proxy.err;

    ASSERT_NO_FATAL_FAILURE(enginetest::AllowPushes(dir_.Sub("id_dev"), data_, app_));
    ASSERT_TRUE(apps::SetConfigKey(data_, app_, "healthPath", "/health"));
    git_port_ = testkit::FreePort();
  }

  std::unique_ptr<testkit::Process> startDaemon() {
    auto p = std::make_unique<testkit::Process>(
        std::vector<std::string>{testkit::StavelinBin(), "daemon", "-addr",
                                 "127.0.0.1:" + std::to_string(git_port_), "-data", data_},
        homeEnv());
    EXPECT_TRUE(p->WaitForOutput("git server listening on", 60s)) << p->Output();
    return p;
  }

  // push commits a page and pushes it, then waits until the worker has deployed the commit.
  std::string push(const std::string& page) {
    testkit::GitClient client{.key = dir_.Sub("id_dev"),
                              .known_hosts = dir_.Sub("known_hosts"),
                              .port = git_port_,
                              .timeout = 300s};
    auto [sha, pushed] = client.CommitAndPush(
        dir_.Sub("work"),
        {{"Dockerfile", serving(base_image_)}, {"www/index.html", page}, {"www/health", "ok\n"}},
        page, app_);
    EXPECT_TRUE(pushed.ok()) << pushed.out;
    const std::string meta = data_ + "/builds/" + app_ + "-" + sha.substr(0, 12) + ".meta.json";
    EXPECT_TRUE(testkit::WaitFor([&] { return base::Exists(meta); }, kDeployLimit));
    EXPECT_EQ(json::parse(testkit::ReadFile(meta), nullptr, false).value("ok", false), true)
        << buildLog(sha);
    return sha;
  }
  std::string buildLog(const std::string& sha) const {
    return testkit::ReadFile(data_ + "/builds/" + app_ + "-" + sha.substr(0, 12) + ".log");
  }

  // manifest is the status of the registry's answer for a tag of the app, asked with the
  // registry's credentials.
  int manifest(const std::string& tag) const {
    auto reserved = secrets::Get(data_, "_stavelin");
    if (!reserved) return 0;
    httplib::Client client("http://127.0.0.1:5000");
    client.set_connection_timeout(5s);
    client.set_read_timeout(5s);
    client.set_basic_auth((*reserved)["REGISTRY_USER"], (*reserved)["REGISTRY_PASSWORD"]);
    auto res = client.Get("/v2/" + app_ + "/manifests/" + tag,
                          {{"Accept", "application/vnd.docker.distribution.manifest.v2+json"}});
    return res ? res->status : 0;
  }

  // api asks the daemon's API with its token.
  httplib::Result api(const std::string& method, const std::string& path) const {
    const std::string token = trimmed(stavelin({"api-token", "-data", data_}));
    auto cfg = state::LoadConfig(data_);
    httplib::Client client("127.0.0.1", cfg.value.APIPort);
    client.set_read_timeout(60s);
    client.set_bearer_token_auth(token);
    return method == "POST" ? client.Post(path) : client.Get(path);
  }

  int git_port_ = 0;
  base::FileLock registry_port_, traefik_port_;
};

TEST_F(NodeDeployTest, AppOnANodeSwapsRollsBackAndIsWatchedOverSSH) {
  // How long each step took, for whoever keeps the tier's time in check.
  const auto t0 = std::chrono::steady_clock::now();
  auto took = [&](const char* step) {
    std::cout << step << ": "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  t0)
                     .count()
              << " s in\n";
  };
  // Registration: the host key is pinned from a real ssh-keyscan against the fingerprint the
  // administrator gives, and the node must accept the node key before it is recorded.
  const std::string port = std::to_string(sshd_.Port());
  auto wrong =
      stavelin({"nodes", "add", "-data", data_, "--port", port, "--host-key",
                "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", kNode, sshd_.Login()});
  EXPECT_FALSE(wrong.ok());
  EXPECT_NE(wrong.out.find("error: host key fingerprint mismatch for 127.0.0.1:" + port +
                           ": got 256 " + sshd_.Fingerprint() + " [127.0.0.1]:" + port),
            std::string::npos)
      << wrong.out;
  EXPECT_NE(wrong.out.find("want SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
            std::string::npos)
      << wrong.out;
  EXPECT_FALSE(base::Exists(data_ + "/known_hosts"));
  auto refused = stavelin({"nodes", "add", "-data", data_, "--port", port, "--host-key",
                           sshd_.Fingerprint(), kNode, sshd_.Login()});
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.out.find("error: cannot reach " + sshd_.Login() + " over ssh: "),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("Permission denied"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("(install " + data_ + "/node_key.pub on the node's authorized_keys)"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(trimmed(stavelin({"nodes", "list", "-data", data_})), "");
  sshd_.Authorize(testkit::ReadFile(data_ + "/node_key.pub"));
  auto added =
      stavelin({"nodes", "add", "-data", data_, "--port", port, "--host-key", sshd_.Fingerprint(),
                "--http-port", std::to_string(publishPort()), kNode, sshd_.Login()});
  ASSERT_TRUE(added.ok()) << added.out;
  EXPECT_EQ(added.out, fmt::format("added node \"{}\" ({}:{})\n", kNode, sshd_.Login(), port));
  // What ssh-keyscan printed, once for each scan that passed the fingerprint check.
  const auto key = base::Fields(sshd_.HostKeyPub());
  ASSERT_GE(key.size(), 2u);
  const std::string line = "[127.0.0.1]:" + port + " " + key[0] + " " + key[1] + "\n";
  EXPECT_EQ(testkit::ReadFile(data_ + "/known_hosts"), line + line);
  auto assigned = stavelin({"apps", "assign", "-data", data_, app_, kNode});
  ASSERT_TRUE(assigned.ok()) << assigned.out;

  // The first push: built on the control node, pushed to the internal registry with its
  // credentials, pulled by the node's engine, run and probed there.
  took("registered");
  auto daemon = startDaemon();
  const std::string sha1 = push("v1\n");
  const std::string log1 = buildLog(sha1);
  EXPECT_TRUE(std::regex_search(
      log1, std::regex(R"(deploy: healthy \(200 at http://10\.[0-9.]+:8080/health\))")))
      << log1;
  const std::string addr1 = match(
      log1, R"(\nlive on http://(127\.0\.0\.1:\d+) \(direct\) and http://remote\.apps\.local)");
  ASSERT_FALSE(addr1.empty()) << log1;
  EXPECT_EQ(get(addr1, "/").body, "v1\n");
  json c = inspectOn(node_, "app-remote");
  ASSERT_TRUE(c.is_object()) << log1;
  EXPECT_EQ(c["Config"]["Image"], "localhost:5000/remote:" + sha1);
  EXPECT_EQ(c["Config"]["Labels"]["traefik.http.routers.remote.rule"], "Host(`remote.apps.local`)");
  EXPECT_FALSE(Docker({"inspect", "app-remote"}).ok()) << "the app runs on the control node too";
  // The route check reached the node's Traefik API over SSH at once: no restart, no warning.
  EXPECT_EQ(log1.find("traefik has not picked up"), std::string::npos) << log1;
  EXPECT_EQ(manifest(sha1), 200);
  json registry = inspectOn(control_, "stavelin-registry");
  EXPECT_EQ(registry["Config"]["Image"], "registry:3.1.1");
  EXPECT_EQ(registry["HostConfig"]["PortBindings"]["5000/tcp"][0]["HostIp"], "127.0.0.1");
  // The node logged in with the registry's account; the password is nowhere in the log.
  EXPECT_NE(testkit::ReadFile(node_docker_config_ + "/config.json").find("\"localhost:5000\""),
            std::string::npos);
  const std::string password = (*secrets::Get(data_, "_stavelin"))["REGISTRY_PASSWORD"];
  ASSERT_EQ(password.size(), 48u);
  EXPECT_EQ(log1.find(password), std::string::npos);

  took("first deploy");
  // The second push swaps the container on the node while requests follow its live name there.
  enginetest::RequestLoop loop(addr1, app_, node_);
  const std::string sha2 = push("v2\n");
  const auto& samples = loop.Stop();
  EXPECT_TRUE(loop.Covered());
  auto seen = enginetest::summarize(samples, "v1\n", "v2\n");
  EXPECT_EQ(seen.failed, 0) << seen.failures;
  EXPECT_TRUE(seen.saw_old && seen.saw_new) << samples.size() << " requests";
  EXPECT_EQ(seen.old_body_after_new, 0);
  const std::string addr2 =
      match(buildLog(sha2), R"(\nlive on http://(127\.0\.0\.1:\d+) \(direct)");
  EXPECT_EQ(get(addr2, "/").body, "v2\n");
  EXPECT_EQ(inspectOn(node_, "app-remote")["Config"]["Image"], "localhost:5000/remote:" + sha2);

  took("swap");
  // The daemon samples every machine as it starts: the node's containers come over SSH.
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
  // Left-overs for the prune below: one on the node, one on the control node that must stay.
  ASSERT_TRUE(onNode({"create", "--name", "stavelin-test-leftover", base_image_, "true"}).ok());
  ASSERT_TRUE(Docker({"create", "--name", "stavelin-test-leftover", base_image_, "true"}).ok());
  daemon = startDaemon();
  json sample;
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        for (const auto& l : base::Split(testkit::ReadFile(data_ + "/metrics.log"), "\n")) {
          json s = json::parse(l, nullptr, false);
          if (s.is_object() && s.value("node", "") == kNode &&
              s["containers"].contains("app-remote")) {
            sample = s;
            return true;
          }
        }
        return false;
      },
      60s))
      << testkit::ReadFile(data_ + "/metrics.log");
  if (sample.is_object()) {
    const json& app = sample["containers"]["app-remote"];
    EXPECT_TRUE(std::regex_match(app.value("cpu", ""), std::regex(R"(\d+\.\d+%)"))) << app;
    EXPECT_TRUE(std::regex_match(app.value("usage", ""), std::regex(R"(\S+ / \S+)"))) << app;
    EXPECT_TRUE(sample["containers"].contains("stavelin-traefik")) << sample;
  }

  took("metrics");
  // Status and prune against the node's engine, through the API and the command line.
  auto status = api("GET", "/api/nodes/status");
  ASSERT_TRUE(status);
  json statuses = json::parse(status->body, nullptr, false).value("nodes", json());
  ASSERT_TRUE(statuses.is_array() && statuses.size() == 1) << status->body;
  EXPECT_EQ(statuses[0]["reachable"], true) << status->body;
  EXPECT_EQ(statuses[0]["docker"], true) << status->body;
  EXPECT_EQ(statuses[0]["apps"], json({app_})) << status->body;
  EXPECT_GT(statuses[0].value("diskPct", 0), 0) << status->body;
  EXPECT_TRUE(
      std::regex_match(statuses[0].value("diskAvail", ""), std::regex(R"(\d+(\.\d+)?[KMGT])")))
      << status->body;
  EXPECT_EQ(stavelin({"nodes", "status", "-data", data_}).out,
            fmt::format("{}\t{}\tok\tapps: {}\n", kNode, sshd_.Login(), app_));
  const std::string leftover =
      trimmed(onNode({"inspect", "-f", "{{.Id}}", "stavelin-test-leftover"}));
  auto pruned = api("POST", "/api/nodes/n1/docker-prune");
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->status, 200) << pruned->body;
  const std::string output = json::parse(pruned->body, nullptr, false).value("output", "");
  EXPECT_NE(output.find("Deleted Containers:\n" + leftover), std::string::npos) << pruned->body;
  EXPECT_FALSE(onNode({"inspect", "stavelin-test-leftover"}).ok());
  EXPECT_TRUE(Docker({"inspect", "stavelin-test-leftover"}).ok()) << "pruned the control node";
  EXPECT_EQ(get(addr2, "/").body, "v2\n");
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);

  took("status and prune");
  // Garbage collection down to one tag: the older one's manifest goes, the deployed one stays.
  auto gc = stavelin({"registry", "gc", "-data", data_, "--keep", "1"});
  EXPECT_TRUE(gc.ok()) << gc.out;
  EXPECT_NE(gc.out.find("registry gc: deleted remote:" + sha1 + " ("), std::string::npos) << gc.out;
  EXPECT_TRUE(gc.out.ends_with("registry gc: done\n")) << gc.out;
  EXPECT_EQ(manifest(sha1), 404);
  EXPECT_EQ(manifest(sha2), 200);

  took("gc");
  // Back to the first commit on the node, whose copy there is gone too: the rollback pushes the
  // control node's image again, after the collector freed its layers, and the node pulls it.
  ASSERT_TRUE(onNode({"rmi", "localhost:5000/remote:" + sha1}).ok());
  auto rolled = stavelin({"apps", "rollback", "-data", data_, app_, sha1.substr(0, 8)});
  ASSERT_TRUE(rolled.ok()) << rolled.out;
  EXPECT_NE(rolled.out.find("rolling back remote to remote:" + sha1 + "\n"), std::string::npos)
      << rolled.out;
  const std::string addr3 =
      match(rolled.out, "rolled back remote to remote:" + sha1 +
                            " \u2014 live on http://(127\\.0\\.0\\.1:\\d+)\n");
  ASSERT_FALSE(addr3.empty()) << rolled.out;
  EXPECT_EQ(get(addr3, "/").body, "v1\n");
  EXPECT_EQ(inspectOn(node_, "app-remote")["Config"]["Image"], "localhost:5000/remote:" + sha1);

  took("rollback");
  // The collector afterwards keeps what runs: with the default count nothing goes.
  auto again = stavelin({"registry", "gc", "-data", data_});
  EXPECT_TRUE(again.ok()) << again.out;
  EXPECT_EQ(again.out.find("registry gc: deleted"), std::string::npos) << again.out;
  EXPECT_EQ(manifest(sha1), 200);
  EXPECT_EQ(manifest(sha2), 200);
  ASSERT_TRUE(onNode({"rmi", "-f", "localhost:5000/remote:" + sha1}).ok());
  auto pulled = base::Run(
      base::Command{.argv = {"docker", "pull", "localhost:5000/remote:" + sha1},
                    .extra_env = {"DOCKER_HOST=" + node_, "DOCKER_CONFIG=" + node_docker_config_},
                    .combined = true,
                    .timeout = 120s});
  EXPECT_TRUE(pulled.ok()) << pulled.out;
  took("pulled again");
}

// A data node: the shared PostgreSQL runs on the node's engine and publishes its port there; an
// app on the control node reaches it at the service host; the nightly backup dumps its
// databases over SSH into the control node's restic repository, and fails loudly once the node
// cannot be reached.
class DataNodeTest : public NodeEngineTest {
 protected:
  DataNodeTest() : NodeEngineTest("shop") {
    names_on_node_ = {"stavelin-postgres"};
    volumes_on_node_ = {"stavelin-postgres-data"};
  }

  base::Outcome hostRestic(std::vector<std::string> args) const {
    args.insert(args.begin(), {"restic", "-r", repo_, "--no-cache"});
    return base::Run(base::Command{.argv = std::move(args),
                                   .extra_env = {std::string("RESTIC_PASSWORD=") + kResticPassword},
                                   .timeout = 120s});
  }
  // snapshots lists the repository's snapshot ids.
  std::string snapshots() const {
    json list = json::parse(hostRestic({"snapshots", "--json"}).out, nullptr, false);
    std::string ids;
    for (const auto& s : list.is_array() ? list : json::array()) ids += s.value("id", "") + "\n";
    return ids;
  }

  static constexpr const char* kResticPassword = "correct horse battery staple";
  std::string repo_;
};

TEST_F(DataNodeTest, PostgresOnTheNodeServesTheControlNodesAppAndIsBackedUpOverSSH) {
  ASSERT_NO_FATAL_FAILURE(registerNode());
  // The node makes its WAL archive folder with a throwaway container of the small Alpine image.
  ASSERT_TRUE(onNode({"tag", base_image_, "alpine:3.20"}).ok());
  // Apps on the control node reach the data node's published ports at an address of this
  // machine that their containers can reach: the host's side of the control engine's bridge.
  const std::string host =
      trimmed(Docker({"network", "inspect", "bridge", "-f", "{{(index .IPAM.Config 0).Gateway}}"}));
  ASSERT_TRUE(std::regex_match(host, std::regex(R"(10\.\d+\.\d+\.1)"))) << host;
  const int port = publishPort();
  ASSERT_GT(port, 0);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"dataNode", kNode},
           {"serviceHost", host},
           {"servicePortOffset", std::to_string(port - 5432)}}) {
    auto set = stavelin({"config", "set", "-data", data_, key, value});
    ASSERT_TRUE(set.ok()) << set.out;
  }
  auto created = stavelin({"apps", "create", "-data", data_, app_});
  ASSERT_TRUE(created.ok()) << created.out;
  auto added = stavelin({"services", "add", "-data", data_, app_, "postgres"});
  ASSERT_TRUE(added.ok()) << added.out;
  const std::string url = (*secrets::Get(data_, app_))["DATABASE_URL"];
  EXPECT_TRUE(std::regex_match(
      url, std::regex(fmt::format(R"(postgres://shop:[0-9a-f]{{48}}@{}:{}/shop)",
                                  std::regex_replace(host, std::regex(R"(\.)"), R"(\.)"), port))))
      << url;
  json pg = inspectOn(node_, "stavelin-postgres");
  ASSERT_TRUE(pg.is_object());
  EXPECT_EQ(pg["State"]["Running"], true);
  EXPECT_EQ(pg["HostConfig"]["PortBindings"]["5432/tcp"][0]["HostPort"], std::to_string(port));
  EXPECT_FALSE(Docker({"inspect", "stavelin-postgres"}).ok()) << "postgres on the control node";
  auto filled = onNode({"exec", "stavelin-postgres", "psql", "-U", "shop", "-d", "shop", "-v",
                        "ON_ERROR_STOP=1", "-c",
                        "CREATE TABLE items(name text); INSERT INTO items VALUES ('lamp'), "
                        "('desk');"});
  ASSERT_TRUE(filled.ok()) << filled.out << filled.err;

  // The app on the control node: at its start it reads the table through its DATABASE_URL and
  // then serves what it read. It is deployed as a rollback deploys, without a push.
  const std::string ctx = dir_.Sub("app");
  ASSERT_TRUE(base::MkdirAll(ctx, 0755));
  testkit::WriteFile(ctx + "/Dockerfile",
                     fmt::format("FROM {} AS tools\nFROM stavelin-postgres:walg\n"
                                 "COPY --from=tools /bin/busybox /usr/local/bin/busybox\n"
                                 "COPY app.sh /app.sh\nEXPOSE 8080\n"
                                 "ENTRYPOINT [\"/bin/sh\", \"/app.sh\"]\n",
                                 base_image_));
  testkit::WriteFile(ctx + "/app.sh",
                     "set -eu\nmkdir -p /tmp/www\necho ok > /tmp/www/health\n"
                     "psql \"$DATABASE_URL\" -v ON_ERROR_STOP=1 -tAc \"SELECT string_agg(name, "
                     "',' ORDER BY name) FROM items\" > /tmp/www/items\n"
                     "trap 'exit 0' TERM\nbusybox httpd -f -p 8080 -h /tmp/www & wait\n");
  auto built = Docker({"build", "-q", "-t", app_ + ":1", ctx});
  ASSERT_TRUE(built.ok()) << built.out << built.err;
  ASSERT_TRUE(apps::SetConfigKey(data_, app_, "healthPath", "/health"));
  auto deployed = stavelin({"apps", "rollback", "-data", data_, app_, "1"});
  ASSERT_TRUE(deployed.ok()) << deployed.out;
  const std::string addr = match(deployed.out, R"(live on http://(127\.0\.0\.1:\d+)\n)");
  ASSERT_FALSE(addr.empty()) << deployed.out;
  EXPECT_EQ(get(addr, "/items").body, "desk,lamp\n");

  // The nightly backup: the dumps come from the node over SSH, restic runs on the control node.
  repo_ = dir_.Sub("restic-repo");
  auto repo = stavelin({"config", "set", "-data", data_, "resticRepository", repo_});
  ASSERT_TRUE(repo.ok()) << repo.out;
  auto pw = stavelin({"config", "set", "-data", data_, "resticPassword", "-"}, kResticPassword);
  ASSERT_TRUE(pw.ok()) << pw.out;
  auto run = stavelin({"backup", "now", "-data", data_});
  ASSERT_TRUE(run.ok()) << run.out;
  for (const char* line :
       {"backup: dumped database shop\n", "backup: wal-g base backup\n", "backup: done\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  const std::string dump = testkit::ReadFile(data_ + "/backups/postgres/shop.dump");
  EXPECT_TRUE(dump.starts_with("PGDMP")) << dump.substr(0, 16);
  auto listed = hostRestic({"ls", "latest", "/data/backups/postgres"});
  EXPECT_NE(listed.out.find("/data/backups/postgres/shop.dump\n"), std::string::npos)
      << listed.out << listed.err;
  const std::string before = snapshots();
  EXPECT_EQ(base::Fields(before).size(), 1u) << before;

  // The node's sshd goes away: the run must not take the node's silence for a missing database.
  sshd_.Stop();
  auto failed = stavelin({"backup", "now", "-data", data_});
  EXPECT_EQ(failed.exit.code, 1) << failed.out;
  EXPECT_EQ(failed.out.find("no postgres container, skipping"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("Connection refused"), std::string::npos) << failed.out;
  EXPECT_EQ(snapshots(), before) << failed.out;
  EXPECT_TRUE(dump == testkit::ReadFile(data_ + "/backups/postgres/shop.dump"))
      << "the last good dump was lost";
  EXPECT_EQ(stavelin({"nodes", "status", "-data", data_}).out,
            fmt::format("{}\t{}\tUNREACHABLE\tapps: -\n", kNode, sshd_.Login()));
}

}  // namespace
}  // namespace stavelin
