#include "internal/apps/lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <thread>

#include "internal/apps/hold.h"
#include "internal/apps/lifecycle_internal.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/fake_docker.h"
#include "internal/testkit/testkit.h"

namespace stavelin::apps {
namespace {

using nlohmann::json;

// The fixture's deploy node "n1": ssh is a script that records its arguments through the fake
// "ssh-record" (whose table can refuse a call, as an unreachable node does) and runs the remote
// command text with the node's own fakes first on PATH, so the node's docker keeps a container
// table apart from the control node's. Like ssh, it gives the remote command a terminal only
// when asked with -tt.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* bin : {&control_, &node_}) {
      bin->Install("docker");
      bin->SetTable("docker", {{"rules", json::array()}, {"stateful", true}});
    }
    control_.Install("ssh-record");
    testkit::WriteFile(
        control_.BinDir() + "/ssh",
        "#!/bin/sh\n" + base::ShellQuote(control_.BinDir() + "/ssh-record") +
            " \"$@\" || exit $?\n"
            "tty=no\n"
            "for a in \"$@\"; do [ \"$a\" = -tt ] && tty=yes; last=$a; done\n"
            "PATH=" +
            base::ShellQuote(node_.BinDir()) +
            ":$PATH\n"
            "export PATH\n"
            "if [ $tty = no ] && [ -t 0 ]; then exec sh -c \"$last\" </dev/null; fi\n"
            "exec sh -c \"$last\"\n",
        0755);
    control_.UsePath();
    testkit::WriteFile(data_.Sub("nodes.json"),
                       R"([{"name":"n1","address":"root@10.0.0.1","port":2200}])");
  }

  void addApp(const std::string& app) {
    auto made = gitserver::CreateRepo(data_.Path(), app);
    ASSERT_TRUE(made) << made.error().message;
  }

  // docker runs one command against a fake engine's table, to set up the scene.
  static void docker(const testkit::FakeBin& bin, std::vector<std::string> args) {
    args.insert(args.begin(), bin.BinDir() + "/docker");
    auto out = base::RunCombined(args);
    ASSERT_TRUE(out.ok()) << base::Join(args, " ") << ": " << out.out;
  }

  static json engine(const testkit::FakeBin& bin) {
    return json::parse(testkit::ReadFile(testkit::FakeDockerStateFile(bin.StateDir())));
  }
  static std::set<std::string> containers(const testkit::FakeBin& bin) {
    std::set<std::string> out;
    const json state = engine(bin);
    for (const auto& c : state["containers"]) out.insert(c["Name"].get<std::string>().substr(1));
    return out;
  }
  static std::set<std::string> images(const testkit::FakeBin& bin) {
    std::set<std::string> out;
    const json state = engine(bin);
    for (const auto& im : state["images"])
      for (const auto& t : im["RepoTags"]) out.insert(t);
    return out;
  }
  static std::set<std::string> networks(const testkit::FakeBin& bin) {
    std::set<std::string> out;
    const json state = engine(bin);
    for (const auto& n : state["networks"]) out.insert(n["Name"]);
    return out;
  }

  // files lists every file and folder under the data directory, relative to it.
  // files lists the data directory but the lock files, which an app's hold leaves by design
  // (hold.h).
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_.Path())) {
      std::string rel = std::filesystem::relative(e.path(), data_.Path()).string();
      if (rel == "locks" || rel.starts_with("locks/")) continue;
      out.insert(std::move(rel));
    }
    return out;
  }

  void touch(const std::string& rel, time_t t) {
    testkit::WriteFile(data_.Sub(rel), "log\n");
    struct utimbuf times {
      t, t
    };
    ASSERT_EQ(::utime(data_.Sub(rel).c_str(), &times), 0);
  }

  // The docker calls a fake engine saw, as lines.
  static std::vector<std::string> calls(const testkit::FakeBin& bin) {
    std::vector<std::string> out;
    for (const auto& c : bin.Calls("docker")) out.push_back(c.Line());
    return out;
  }

  testkit::TempDir data_;
  testkit::FakeBin control_;
  testkit::FakeBin node_;
};

// NoStdin makes this process's standard input /dev/null for one scope, so the tests see the
// same thing whether they run under ctest or in a developer's terminal.
class NoStdin {
 public:
  NoStdin() : saved_(::dup(STDIN_FILENO)) {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  ~NoStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST_F(LifecycleTest, ListDescribesEveryApp) {
  for (const char* app : {"web", "web-api", "worker", "lost", "idle", "broken"}) addApp(app);
  testkit::WriteFile(data_.Sub("config.json"),
                     R"({"appsDomain":"apps.example.com","defaultNode":"local"})");
  testkit::WriteFile(data_.Sub("apps/web.json"), R"({"stack":"shop","system":true,"port":8080})");
  testkit::WriteFile(data_.Sub("apps/worker.json"), R"({"kind":"worker","node":"n1"})");
  testkit::WriteFile(data_.Sub("apps/lost.json"), R"({"node":"gone"})");
  testkit::WriteFile(data_.Sub("apps/broken.json"), "{not json");
  ASSERT_TRUE(secrets::Set(data_.Path(), "web",
                           {{"S3_ENDPOINT", "http://garage:3900"},
                            {"DATABASE_URL", "postgres://x"},
                            {"REDIS_URL", ""}}));
  testkit::WriteFile(
      data_.Sub("domains.json"),
      R"({"web":[{"host":"shop.example.org","kind":"app"},{"host":"files.example.org","kind":"download"}]})");
  // A claimed job of web and a waiting one of worker; a job being written counts for nobody.
  testkit::WriteFile(data_.Sub("queue/1765000000000000001-web.running"), "{}", 0600);
  testkit::WriteFile(data_.Sub("queue/1765000000000000002-worker.json"), "{}", 0600);
  testkit::WriteFile(data_.Sub("queue/1765000000000000003-idle.tmp"), "{}", 0600);
  touch("builds/web-aaaaaaaaaaaa.log", 1000);
  touch("builds/web-bbbbbbbbbbbb.log", 3000);
  touch("builds/web-api-cccccccccccc.log", 2000);
  touch("builds/web-api-cccccccccccc.meta.json", 9000);
  touch("builds/nodash.log", 9000);

  docker(control_, {"run", "-d", "--name", "app-web", "web:1"});
  docker(control_, {"run", "-d", "--name", "app-web-api", "web-api:1"});
  docker(control_, {"stop", "app-web-api"});
  docker(control_, {"run", "-d", "--name", "app-lost", "lost:1"});
  docker(control_, {"run", "-d", "--name", "app-broken", "broken:1"});
  docker(node_, {"run", "-d", "--name", "app-worker", "worker:1"});

  auto got = List(data_.Path());
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> names;
  for (const auto& i : *got) names.push_back(i.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"broken", "idle", "lost", "web", "web-api", "worker"}));
  auto at = [&](const std::string& name) -> const Info& {
    for (const auto& i : *got)
      if (i.Name == name) return i;
    static const Info none;
    return none;
  };

  const Info& web = at("web");
  EXPECT_EQ(web.Status, "deploying") << "a claimed job wins over the running container";
  EXPECT_EQ(web.URL, "web.apps.example.com");
  EXPECT_EQ(web.Node, "local");
  EXPECT_EQ(web.Services, (std::vector<std::string>{"postgres", "s3"}));
  EXPECT_EQ(web.Domains, (std::vector<std::string>{"shop.example.org", "files.example.org"}));
  EXPECT_TRUE(web.System);
  EXPECT_EQ(web.Stack, "shop");
  ASSERT_TRUE(web.LastDeploy.has_value());
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(web.LastDeploy->time_since_epoch()).count(),
      3000);

  const Info& api = at("web-api");
  EXPECT_EQ(api.Status, "exited");
  ASSERT_TRUE(api.LastDeploy.has_value());
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(api.LastDeploy->time_since_epoch()).count(),
      2000);
  EXPECT_TRUE(api.Services.empty());

  const Info& worker = at("worker");
  EXPECT_EQ(worker.Status, "deploying");
  EXPECT_EQ(worker.Node, "n1");
  EXPECT_EQ(worker.Kind, "worker");

  EXPECT_EQ(at("idle").Status, "not deployed");
  EXPECT_FALSE(at("idle").LastDeploy.has_value());
  EXPECT_EQ(at("lost").Status, "running") << "an unknown node is asked about on the control node";
  EXPECT_EQ(at("lost").Node, "gone");
  EXPECT_TRUE(at("broken").Status.starts_with("unknown (parsing apps/broken.json: "))
      << at("broken").Status;
  EXPECT_EQ(at("broken").Node, "") << "a broken settings file leaves the node unknown";

  // Only the worker's container was asked for over ssh, on its node.
  auto ssh = control_.Calls("ssh-record");
  ASSERT_EQ(ssh.size(), 1u);
  EXPECT_EQ(ssh[0].argv.back(),
            "docker 'inspect' '--type' 'container' '-f' '{{.Name}}\t{{.State.Status}}' "
            "'app-worker'");
  EXPECT_EQ(calls(node_),
            (std::vector<std::string>{"run -d --name app-worker worker:1",
                                      "inspect --type container -f {{.Name}}\t{{.State.Status}} "
                                      "app-worker"}));

  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  EXPECT_EQ(base::json::Write(base::json::ToJSON(web)),
            R"({"name":"web","status":"deploying","url":"web.apps.example.com","node":"local",)"
            R"("services":["postgres","s3"],"domains":["shop.example.org","files.example.org"],)"
            R"("system":true,"stack":"shop","lastDeploy":"1970-01-01T01:50:00+01:00"})");
  // The same table reads the listing back, as the dashboard's tests and the command line do.
  auto back = base::json::FromJSON<Info>(base::json::Write(base::json::ToJSON(web)));
  EXPECT_FALSE(back.error) << back.error->message;
  EXPECT_EQ(back.value, web);
  EXPECT_EQ(
      base::json::Write(base::json::ToJSON(at("idle"))),
      R"({"name":"idle","status":"not deployed","url":"idle.apps.example.com","node":"local"})");
  ::unsetenv("TZ");
  ::tzset();
}

// An app whose settings file cannot be read is listed with what else is known of it, but its
// node, and so its state, are unknown and say why: taken for an app without settings, it read
// as "not deployed" on the control node while it runs on its own node. No engine is asked.
TEST_F(LifecycleTest, ListLeavesTheStateOfAnAppWithUnreadableSettingsUnknown) {
  testkit::WriteFile(data_.Sub("config.json"), R"({"defaultNode":"n1"})");
  const std::string gone = data_.Sub("unmounted/linked.json");
  struct Case {
    std::string app;
    std::function<void(const std::string& path)> damage;
    std::string why;
  } cases[] = {
      {"linked",
       [&](const std::string& path) { ASSERT_EQ(::symlink(gone.c_str(), path.c_str()), 0); },
       "open " + data_.Sub("apps/linked.json") + ": symbolic link to " + gone +
           ", which is missing"},
      {"cut", [](const std::string& path) { testkit::WriteFile(path, R"({"node":"n)"); },
       "parsing apps/cut.json: "},
      {"folder", [](const std::string& path) { ASSERT_TRUE(base::MkdirAll(path, 0700)); },
       "read " + data_.Sub("apps/folder.json") + ": is a directory"},
  };
  ASSERT_TRUE(base::MkdirAll(data_.Sub("apps"), 0700));
  for (const auto& c : cases) {
    addApp(c.app);
    c.damage(data_.Sub("apps/" + c.app + ".json"));
    docker(control_, {"run", "-d", "--name", "app-" + c.app, c.app + ":1"});
  }
  touch("builds/cut-aaaaaaaaaaaa.log", 1000);
  testkit::WriteFile(data_.Sub("domains.json"), R"({"cut":[{"host":"cut.example.org"}]})");

  std::map<std::string, std::string> heard;
  auto got = List(data_.Path(),
                  [&](const std::string& app, const base::Error& e) { heard[app] = e.message; });
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    const Info* info = nullptr;
    for (const auto& i : *got) {
      if (i.Name == c.app) info = &i;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->Status.starts_with("unknown (" + c.why)) << info->Status;
    EXPECT_EQ(info->Node, "") << "not the default node: the file may name another";
    EXPECT_EQ(info->URL, c.app + ".apps.local");
    EXPECT_TRUE(heard[c.app].starts_with(c.why)) << heard[c.app];
    if (c.app == "cut") {
      EXPECT_TRUE(info->LastDeploy.has_value());
      EXPECT_EQ(info->Domains, std::vector<std::string>{"cut.example.org"});
    }
  }
  EXPECT_TRUE(control_.Calls("ssh-record").empty());
  for (const auto& call : calls(control_)) {
    EXPECT_FALSE(call.starts_with("inspect")) << call;
  }
}

TEST_F(LifecycleTest, ListFailsOnlyOnTheRepositoryFolder) {
  auto none = List(data_.Path());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());

  // Every other source broken: the app is still listed, with its defaults.
  addApp("web");
  testkit::WriteFile(data_.Sub("config.json"), "{broken");
  testkit::WriteFile(data_.Sub("domains.json"), "[1,2]");
  testkit::WriteFile(data_.Sub("secrets.key"), "not a key", 0600);
  testkit::WriteFile(data_.Sub("env/web.age"), "junk", 0600);
  auto broken = List(data_.Path());
  ASSERT_TRUE(broken) << broken.error().message;
  ASSERT_EQ(broken->size(), 1u);
  EXPECT_EQ((*broken)[0], (Info{.Name = "web", .Status = "not deployed", .URL = "web.apps.local"}));

  testkit::TempDir other;
  testkit::WriteFile(other.Sub("repos"), "a file where the folder belongs");
  EXPECT_FALSE(List(other.Path()));
}

// However many apps there are, the listing asks each engine once: one docker call on the
// control node for the apps placed there (and for an app whose node is gone), one ssh exchange
// with each deploy node for its own apps; each app's status is as that engine told it.
TEST_F(LifecycleTest, ListAsksEachEngineOnce) {
  for (int apps : {3, 24}) {
    SCOPED_TRACE(testing::Message() << apps << " apps");
    testkit::TempDir dir;
    const std::string data_dir = dir.Path();
    testkit::WriteFile(dir.Sub("nodes.json"),
                       R"([{"name":"n1","address":"root@10.0.0.1","port":2200}])");
    for (auto* bin : {&control_, &node_}) {
      bin->SetTable("docker", {{"rules", json::array()}, {"stateful", true}});
      std::filesystem::remove(testkit::FakeDockerStateFile(bin->StateDir()));
    }
    std::map<std::string, std::string> want;
    for (int i = 0; i < apps; ++i) {
      const std::string app = fmt::format("app{:02}", i);
      auto made = gitserver::CreateRepo(data_dir, app);
      ASSERT_TRUE(made) << made.error().message;
      // Every third app is placed on n1, every seventh on a node that is gone; of each
      // engine's apps some run, some have stopped and some were never deployed.
      testkit::FakeBin* engine = &control_;
      if (i % 3 == 1) {
        testkit::WriteFile(dir.Sub("apps/" + app + ".json"), R"({"node":"n1"})");
        engine = &node_;
      } else if (i % 7 == 0) {
        testkit::WriteFile(dir.Sub("apps/" + app + ".json"), R"({"node":"gone"})");
      }
      switch (i % 4) {
        case 0:
          docker(*engine, {"run", "-d", "--name", "app-" + app, app + ":1"});
          want[app] = "running";
          break;
        case 1:
          docker(*engine, {"run", "-d", "--name", "app-" + app, app + ":1"});
          docker(*engine, {"stop", "app-" + app});
          want[app] = "exited";
          break;
        default:
          want[app] = "not deployed";
      }
    }
    control_.ClearCalls("docker");
    control_.ClearCalls("ssh-record");
    node_.ClearCalls("docker");

    auto got = List(data_dir);
    ASSERT_TRUE(got) << got.error().message;
    std::map<std::string, std::string> status;
    for (const auto& i : *got) status[i.Name] = i.Status;
    EXPECT_EQ(status, want);
    EXPECT_EQ(control_.Calls("docker").size(), 1u);
    EXPECT_EQ(control_.Calls("ssh-record").size(), 1u);
    EXPECT_EQ(node_.Calls("docker").size(), 1u);
  }
}

// The engines are asked at the same time: each engine's look waits (boundedly) until the
// other's has begun; one after the other, the first would give up waiting and answer "alone".
TEST_F(LifecycleTest, ListAsksTheEnginesAtOnce) {
  const std::string seen = data_.Sub("seen");
  ASSERT_TRUE(base::MkdirAll(seen, 0700));
  const std::string look =
      "#!/bin/sh\n"
      "touch " +
      base::ShellQuote(seen) +
      "/$$\n"
      "i=0\n"
      "while [ $(ls " +
      base::ShellQuote(seen) +
      " | wc -l) -lt 2 ] && [ $i -lt 1000 ]; do\n"
      "  sleep 0.01; i=$((i+1))\n"
      "done\n"
      "[ $i -lt 1000 ] && word=running || word=alone\n"
      "for a; do case $a in app-*) printf '/%s\\t%s\\n' \"$a\" $word;; esac; done\n";
  testkit::WriteFile(control_.BinDir() + "/docker", look, 0755);
  testkit::WriteFile(node_.BinDir() + "/docker", look, 0755);
  for (const char* app : {"a", "b", "c"}) addApp(app);
  testkit::WriteFile(data_.Sub("apps/c.json"), R"({"node":"n1"})");
  auto got = List(data_.Path());
  ASSERT_TRUE(got) << got.error().message;
  for (const auto& info : *got) EXPECT_EQ(info.Status, "running") << info.Name;
}

// One engine's answer names many containers: each app's status comes from its own line, so an
// app that is missing, odd or unanswered never changes what another app's line says.
TEST(ContainerStatesTest, EachNameFromItsOwnLine) {
  auto failed = [](int code) {
    return base::Error{.message = fmt::format("exit status {}", code)};
  };
  const std::string refused = "ssh: connect to host 10.0.0.2 port 22: Connection refused";
  const std::string no_engine =
      "Cannot connect to the Docker daemon at unix:///run/x.sock. Is the docker daemon running?";
  struct Case {
    const char* name;
    std::vector<std::string> names;
    base::Outcome out;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"found and missing, as the client prints them",
       {"app-web", "app-gone", "app-web-api", "app-idle"},
       {.out = "/app-web\trunning\n/app-web-api\texited\n",
        .err = "Error response from daemon: No such container: app-gone\n"
               "Error response from daemon: No such container: app-idle\n",
        .exit = {.code = 1},
        .error = failed(1)},
       {{"app-web", "running"},
        {"app-gone", "not deployed"},
        {"app-web-api", "exited"},
        {"app-idle", "not deployed"}}},
      {"a missing name is told apart from a longer one",
       {"app-web", "app-web-api"},
       {.out = "/app-web-api\trunning\n",
        .err = "Error response from daemon: No such container: app-web\n",
        .exit = {.code = 1},
        .error = failed(1)},
       {{"app-web", "not deployed"}, {"app-web-api", "running"}}},
      {"the client's own word for an untyped look",
       {"app-a"},
       {.out = "\n",
        .err = "Error: No such object: app-a\n",
        .exit = {.code = 1},
        .error = failed(1)},
       {{"app-a", "not deployed"}}},
      {"an engine that does not answer names its reason once per name",
       {"app-a", "app-b"},
       {.out = "\n",
        .err = no_engine + "\n" + no_engine + "\n",
        .exit = {.code = 1},
        .error = failed(1)},
       {{"app-a", "unknown (" + no_engine + ")"}, {"app-b", "unknown (" + no_engine + ")"}}},
      {"a node that ssh cannot reach: a no-such line means nothing beside ssh's status",
       {"app-a", "app-b"},
       {.err = "Error response from daemon: No such container: app-a\n" + refused + "\n",
        .exit = {.code = 255},
        .error = failed(255)},
       {{"app-a", "unknown (" + refused + ")"}, {"app-b", "unknown (" + refused + ")"}}},
      {"the deadline keeps the lines that came and leaves the rest unknown",
       {"app-a", "app-b"},
       {.out = "/app-a\trunning\n",
        .exit = {.code = -1, .signal = 9},
        .timed_out = true,
        .limit = std::chrono::milliseconds(300),
        .error = base::Error{.message = "docker inspect: no answer within 300ms"}},
       {{"app-a", "running"}, {"app-b", "unknown (no answer within 300ms)"}}},
      {"absent and failing names in one answer",
       {"app-a", "app-b", "app-c"},
       {.out = "/app-c\tpaused\n",
        .err = "Error response from daemon: No such container: app-a\n"
               "error during connect: Get \"http://x/v1.41/containers/app-b/json\": EOF\n",
        .exit = {.code = 1},
        .error = failed(1)},
       {{"app-a", "not deployed"},
        {"app-b",
         "unknown (error during connect: Get \"http://x/v1.41/containers/app-b/json\": EOF)"},
        {"app-c", "paused"}}},
      {"odd lines are skipped; a name docker left out is unknown",
       {"app-a", "app-b", "app-c"},
       {.out = "/app-a\t\nnot a line\n/app-other\trunning\n/app-b\trestarting\n",
        .exit = {.code = 0}},
       {{"app-a", ""},
        {"app-b", "restarting"},
        {"app-c", "unknown (docker gave no state for it)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(containerStates(c.names, c.out), c.want);
  }
}

// A node that does not answer, or that ssh cannot reach (its status 255), leaves its apps with
// an unknown status and the reason, never "not deployed", and holds the listing no longer than
// a look's deadline.
TEST_F(LifecycleTest, ListReportsNodesThatDoNotAnswer) {
  testkit::WriteFile(data_.Sub("nodes.json"),
                     R"([{"name":"n1","address":"root@10.0.0.1","port":2200},)"
                     R"({"name":"n2","address":"root@10.0.0.2","port":22}])");
  control_.SetTable("ssh-record",
                    {{"rules", json::array({{{"match", "10\\.0\\.0\\.1"}, {"sleep_ms", 20000}},
                                            {{"match", "10\\.0\\.0\\.2"},
                                             {"exit", 255},
                                             {"stderr",
                                              "ssh: connect to host 10.0.0.2 port 22: Connection "
                                              "refused\n"}}})}});
  for (const char* app : {"here", "gone", "slow", "late", "down", "off"}) addApp(app);
  testkit::WriteFile(data_.Sub("apps/slow.json"), R"({"node":"n1"})");
  testkit::WriteFile(data_.Sub("apps/late.json"), R"({"node":"n1"})");
  testkit::WriteFile(data_.Sub("apps/down.json"), R"({"node":"n2"})");
  testkit::WriteFile(data_.Sub("apps/off.json"), R"({"node":"n2"})");
  docker(control_, {"run", "-d", "--name", "app-here", "here:1"});

  // Only the looks of the listing are cut short; the scene above was set with the usual ones.
  std::optional<testkit::ShortLooks> short_looks(std::in_place, std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto got = List(data_.Path());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  short_looks.reset();
  ASSERT_TRUE(got) << got.error().message;
  std::map<std::string, std::string> status;
  for (const auto& i : *got) status[i.Name] = i.Status;
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"down",
                         "unknown (ssh: connect to host 10.0.0.2 port 22: Connection "
                         "refused)"},
                        {"gone", "not deployed"},
                        {"here", "running"},
                        {"late", "unknown (no answer within 300ms)"},
                        {"off",
                         "unknown (ssh: connect to host 10.0.0.2 port 22: Connection "
                         "refused)"},
                        {"slow", "unknown (no answer within 300ms)"},
                    }));
  for (const auto& i : *got) {
    EXPECT_EQ(StatusUnknown(i.Status), i.Name != "here" && i.Name != "gone") << i.Name;
  }
  // One exchange with each node, for both of its apps.
  EXPECT_EQ(control_.Calls("ssh-record").size(), 2u);

  // A command in the container of an app whose node does not answer is refused for that
  // reason, not as "not deployed".
  auto ran = RunCapture(data_.Path(), "down", "true");
  ASSERT_TRUE(ran.error.has_value());
  EXPECT_EQ(ran.error->message,
            "cannot tell whether app \"down\" is deployed: docker container inspect app-down on "
            "root@10.0.0.2: ssh: connect to host 10.0.0.2 port 22: Connection refused");
}

TEST(NamesTest, BuildLogsAndQueueFiles) {
  struct Case {
    std::string name, app;
  } logs[] = {
      {"web-0123456789ab.log", "web"},
      {"web-api-0123456789ab.log", "web-api"},
      {"web-0123456789ab.meta.json", ""},
      {"nodash.log", ""},
      {"-x.log", ""},
  };
  for (const auto& c : logs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildLogApp(c.name), c.app);
  }
  struct Case queue[] = {
      {"1765000000000000001-web.json", "web"},
      {"1765000000000000001-web-api.running", "web-api"},
      {"1765000000000000001-web.tmp", "web.tmp"},
      {"web", "web"},
  };
  for (const auto& c : queue) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queueFileApp(c.name), c.app);
  }
}

// The scene of a deletion: shop and shop-api side by side, each with everything an app owns.
class DeleteTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    for (const char* app : {"shop", "shop-api"}) {
      addApp(app);
      const std::string a = app;
      testkit::WriteFile(data_.Sub("apps/" + a + ".json"), R"({"port":8080})", 0600);
      ASSERT_TRUE(secrets::Set(data_.Path(), a, {{"DATABASE_URL", "postgres://" + a}}));
      touch("builds/" + a + "-0123456789ab.log", 1000);
      touch("builds/" + a + "-ba9876543210.log", 2000);
      testkit::WriteFile(data_.Sub("builds/" + a + "-0123456789ab.meta.json"), R"({"ok":true})");
    }
    testkit::WriteFile(data_.Sub("domains.json"),
                       R"({"shop":[{"host":"shop.example.org","kind":"app"}]})");
  }

  // scene puts both apps' containers, images and networks on one engine.
  void scene(const testkit::FakeBin& bin) {
    docker(bin, {"run", "-d", "--name", "stavelin-traefik", "traefik:v3"});
    docker(bin, {"run", "-d", "--name", "stavelin-postgres", "postgres:15"});
    for (const std::string app : {"shop", "shop-api"}) {
      docker(bin, {"network", "create", "app-net-" + app});
      docker(bin, {"network", "connect", "app-net-" + app, "stavelin-traefik"});
      docker(bin, {"run", "-d", "--name", "app-" + app, "--network", "app-net-" + app,
                   app + ":0123456789ab"});
      docker(bin, {"run", "-d", "--name", "app-" + app + "-new", app + ":ba9876543210"});
      docker(bin, {"run", "-d", "--name", "app-" + app + "-retiring",
                   "localhost:5000/" + app + ":0ld0ld0ld0ld"});
    }
  }

  // deprovision records its calls and answers with result.
  Deprovisioner recorder(std::vector<std::string>& seen, base::Result<> result = base::Ok()) {
    return [&seen, result](const std::string& app, bool keep) {
      seen.push_back(app + (keep ? " keep" : " drop"));
      return result;
    };
  }
};

TEST_F(DeleteTest, RemovesEverythingOfTheAppAndNothingOfItsNeighbour) {
  scene(control_);
  const auto before = files();
  std::vector<std::string> deprovisioned;
  std::ostringstream w;
  auto r = Delete(data_.Path(), "shop", true, w, recorder(deprovisioned));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(w.str().ends_with("deleted app \"shop\"\n")) << w.str();
  EXPECT_EQ(deprovisioned, (std::vector<std::string>{"shop keep"}));

  std::set<std::string> gone;
  for (const auto& f : before)
    if (!files().contains(f)) gone.insert(f);
  std::set<std::string> want_gone = {"apps/shop.json", "env/shop.age", "env/shop.age.lock",
                                     "builds/shop-0123456789ab.log",
                                     "builds/shop-ba9876543210.log"};
  for (const auto& f : before)
    if (f == "repos/shop.git" || f.starts_with("repos/shop.git/")) want_gone.insert(f);
  EXPECT_EQ(gone, want_gone);
  EXPECT_EQ(files().size(), before.size() - want_gone.size()) << "nothing new appears";
  // What deletion leaves: the build record and the custom host.
  EXPECT_TRUE(files().contains("builds/shop-0123456789ab.meta.json"));
  EXPECT_TRUE(files().contains("domains.json"));

  EXPECT_EQ(containers(control_),
            (std::set<std::string>{"stavelin-traefik", "stavelin-postgres", "app-shop-api",
                                   "app-shop-api-new", "app-shop-api-retiring"}));
  EXPECT_EQ(
      images(control_),
      (std::set<std::string>{"traefik:v3", "postgres:15", "shop-api:0123456789ab",
                             "shop-api:ba9876543210", "localhost:5000/shop-api:0ld0ld0ld0ld"}));
  EXPECT_EQ(networks(control_),
            (std::set<std::string>{"bridge", "host", "none", "app-net-shop-api"}));
  EXPECT_TRUE(control_.Calls("ssh-record").empty());
}

// An app "shop-new" (stored before such names were refused) has its live container where shop's
// deploy starts its new one: deleting either app leaves the other's containers.
TEST_F(DeleteTest, LeavesAnotherAppsContainerUnderTheAppsNames) {
  ASSERT_TRUE(base::MkdirAll(data_.Sub("repos/shop-new.git"), 0755));
  docker(control_, {"run", "-d", "--name", "app-shop", "--label", "stavelin.app=shop", "shop:1"});
  docker(control_,
         {"run", "-d", "--name", "app-shop-new", "--label", "stavelin.app=shop-new", "shop-new:1"});
  docker(control_, {"run", "-d", "--name", "app-shop-new-retiring", "--label",
                    "stavelin.app=shop-new", "shop-new:0"});
  std::vector<std::string> deprovisioned;
  std::ostringstream w;
  auto r = Delete(data_.Path(), "shop", false, w, recorder(deprovisioned));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(w.str().find("leaving container app-shop-new: it is app \"shop-new\"'s\n"),
            std::string::npos)
      << w.str();
  EXPECT_EQ(containers(control_), (std::set<std::string>{"app-shop-new", "app-shop-new-retiring"}));

  // And the other way round: shop's container in the middle of a swap stays.
  ASSERT_TRUE(base::MkdirAll(data_.Sub("repos/shop.git"), 0755));
  docker(control_, {"rm", "-f", "app-shop-new"});
  docker(control_,
         {"run", "-d", "--name", "app-shop-new", "--label", "stavelin.app=shop", "shop:2"});
  w.str("");
  r = Delete(data_.Path(), "shop-new", false, w, recorder(deprovisioned));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(w.str().find("leaving container app-shop-new: it is app \"shop\"'s\n"),
            std::string::npos)
      << w.str();
  EXPECT_EQ(containers(control_), (std::set<std::string>{"app-shop-new"}));
}

TEST_F(DeleteTest, AnAppNamedLikeASystemImageTakesOnlyTheTagsOfItsBuilds) {
  // Made before the name was reserved: its repository is there, and the engine holds the
  // system's image of that name beside the app's own.
  ASSERT_TRUE(base::MkdirAll(data_.Sub("repos/redis.git"), 0755));
  const std::string commit(40, 'a');
  const std::vector<std::string> made = {"redis:7-alpine", "redis:" + commit, "redis:latest",
                                         "localhost:5000/redis:" + commit, "shop:" + commit};
  for (size_t i = 0; i < made.size(); ++i) {
    docker(control_, {"run", "-d", "--name", "c" + std::to_string(i), made[i]});
  }
  std::vector<std::string> deprovisioned;
  std::ostringstream w;
  auto r = Delete(data_.Path(), "redis", false, w, recorder(deprovisioned));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(images(control_), (std::set<std::string>{"redis:7-alpine", "shop:" + commit}));
}

// With a configuration it cannot read, deletion still removes the images under the default
// registry address, and says that it used it.
TEST_F(DeleteTest, AnUnreadableConfigurationIsNamedAndTheDefaultsUsed) {
  scene(control_);
  testkit::WriteFile(data_.Sub("config.json"), "{garbage");
  std::vector<std::string> deprovisioned;
  std::ostringstream w;
  auto r = Delete(data_.Path(), "shop", false, w, recorder(deprovisioned));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(
      w.str().find("warning: " + data_.Sub("config.json") + ": parse error at line 1, column 2: "),
      std::string::npos)
      << w.str();
  EXPECT_NE(w.str().find(" — removing the images under the default registry address\n"),
            std::string::npos)
      << w.str();
  EXPECT_FALSE(images(control_).contains("localhost:5000/shop:0ld0ld0ld0ld"));
}

TEST_F(DeleteTest, OnADeployNodeEveryDockerCommandGoesThere) {
  ASSERT_TRUE(base::WriteFile(data_.Sub("apps/shop.json"), R"({"node":"n1"})", 0600));
  scene(node_);
  scene(control_);
  control_.ClearCalls("docker");
  std::vector<std::string> deprovisioned;
  std::ostringstream w;
  auto r = Delete(data_.Path(), "shop", false, w, recorder(deprovisioned));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(deprovisioned, (std::vector<std::string>{"shop drop"}));
  EXPECT_EQ(containers(node_),
            (std::set<std::string>{"stavelin-traefik", "stavelin-postgres", "app-shop-api",
                                   "app-shop-api-new", "app-shop-api-retiring"}));
  EXPECT_FALSE(images(node_).contains("shop:0123456789ab"));
  EXPECT_FALSE(images(node_).contains("localhost:5000/shop:0ld0ld0ld0ld"));
  EXPECT_FALSE(networks(node_).contains("app-net-shop"));
  // The control node's copies stay, as do its images.
  EXPECT_TRUE(calls(control_).empty());
  EXPECT_TRUE(containers(control_).contains("app-shop"));
  for (const auto& call : control_.Calls("ssh-record")) {
    EXPECT_EQ(std::vector<std::string>(call.argv.begin(), call.argv.begin() + 4),
              (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"}));
    EXPECT_TRUE(call.argv.back().starts_with("docker ")) << call.Line();
  }
  EXPECT_FALSE(base::Exists(data_.Sub("repos/shop.git")));
}

TEST_F(DeleteTest, StopsAtTheFirstFailureOfItsSteps) {
  scene(control_);
  std::vector<std::string> deprovisioned;
  struct Case {
    std::string name, app, settings;
    bool with_step;
    base::Result<> deprovision;
    std::string error;
    bool containers_removed;
  } cases[] = {
      {"invalid name", "Shop", "", true, base::Ok(), "invalid app name \"Shop\"", false},
      {"path in the name", "../shop", "", true, base::Ok(), "invalid app name \"../shop\"", false},
      {"no repository", "shop-web", "", true, base::Ok(), "no such app \"shop-web\"", false},
      {"no deprovision step", "shop", "", false, base::Ok(),
       "deleting an app needs the service deprovision step", false},
      {"node removed", "shop", R"({"node":"gone"})", true, base::Ok(),
       "app assigned to unknown node \"gone\"", false},
      {"broken settings", "shop", "{", true, base::Ok(), "parsing apps/shop.json: ", false},
      {"services refuse", "shop", "", true, base::Fail("psql: role is busy"), "psql: role is busy",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.settings.empty()) {
      ASSERT_TRUE(base::WriteFile(data_.Sub("apps/shop.json"), c.settings, 0600));
    }
    const auto before = files();
    const auto images_before = images(control_);
    std::ostringstream w;
    auto r = Delete(data_.Path(), c.app, false, w,
                    c.with_step ? recorder(deprovisioned, c.deprovision) : nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    EXPECT_EQ(files(), before);
    EXPECT_EQ(images(control_), images_before);
    EXPECT_EQ(containers(control_).contains("app-shop"), !c.containers_removed);
    ASSERT_TRUE(base::WriteFile(data_.Sub("apps/shop.json"), R"({"port":8080})", 0600));
  }
}

// A change to the app holds it from its check until its write is done; a deletion that starts
// meanwhile waits for it, and then takes what it wrote too. Once the app has gone, a change finds
// no app and leaves nothing, not even a lock file, for a name that names none.
TEST_F(DeleteTest, WaitsForAChangeInProgressAndTakesWhatItWrote) {
  auto taken = HoldApp(data_.Path(), "shop");
  ASSERT_TRUE(taken) << taken.error().message;
  std::optional<AppHold> held(std::move(*taken));
  std::vector<std::string> deprovisioned;
  std::ostringstream w;
  base::Result<> deleted;
  std::jthread deleting(
      [&] { deleted = Delete(data_.Path(), "shop", false, w, recorder(deprovisioned)); });
  const bool waiting =
      testkit::WaitFor([&] { return testkit::FlockWaiter(data_.Sub("locks/app-shop.lock")); });
  if (!waiting) held.reset();  // so that the deletion ends, whatever it did
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(deprovisioned.empty());
  testkit::WriteFile(data_.Sub("apps/shop.json"), R"({"port":9090})", 0600);
  held.reset();
  deleting.join();
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_FALSE(base::Exists(data_.Sub("apps/shop.json")));

  auto gone = HoldApp(data_.Path(), "shop");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "no such app \"shop\"");
  EXPECT_TRUE(base::IsNotExist(gone.error()));
  auto never = HoldApp(data_.Path(), "ghost");
  ASSERT_FALSE(never);
  EXPECT_FALSE(base::Exists(data_.Sub("locks/app-ghost.lock")));
  auto bad = HoldApp(data_.Path(), "../shop");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid app name \"../shop\"");
}

TEST_F(LifecycleTest, RestartOnTheAppsNode) {
  addApp("web");
  docker(control_, {"run", "-d", "--name", "app-web", "web:1"});
  std::ostringstream w;
  ASSERT_TRUE(Restart(data_.Path(), "web", w));
  EXPECT_EQ(w.str(), "app-web\nrestarted \"web\"\n");

  testkit::WriteFile(data_.Sub("apps/web.json"), R"({"node":"n1"})");
  std::ostringstream w2;
  auto r = Restart(data_.Path(), "web", w2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "restart failed (is the app deployed?): exit status 1");
  EXPECT_EQ(w2.str(), "Error response from daemon: No such container: app-web\n");
  EXPECT_EQ(calls(node_), (std::vector<std::string>{"restart app-web"}));

  testkit::WriteFile(data_.Sub("apps/web.json"), R"({"node":"gone"})");
  EXPECT_EQ(Restart(data_.Path(), "web", w2).error().message,
            "app assigned to unknown node \"gone\"");
}

// A writer whose reader has gone away after the first n bytes.
class ClosingBuf : public std::streambuf {
 public:
  explicit ClosingBuf(size_t n) : left_(n) {}
  std::string text;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (static_cast<size_t>(n) > left_) return 0;
    left_ -= static_cast<size_t>(n);
    text.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return 0;
    char ch = static_cast<char>(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  size_t left_;
};

TEST_F(LifecycleTest, RuntimeLogs) {
  addApp("web");
  control_.Answer("docker", "^logs ", 0, "line 1\n", "warning on stderr\n");
  struct Case {
    std::string name;
    LogOptions opts;
    std::string want;
  } cases[] = {
      {"defaults", {}, "logs --tail 200 app-web"},
      {"negative tail", {.tail = -3}, "logs --tail 200 app-web"},
      {"everything",
       {.follow = true, .tail = 50, .since = "10m", .timestamps = true},
       "logs --tail 50 --since 10m -t -f app-web"},
      {"since only",
       {.since = "2026-01-01T00:00:00Z"},
       "logs --tail 200 --since 2026-01-01T00:00:00Z app-web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control_.ClearCalls("docker");
    std::ostringstream w;
    ASSERT_TRUE(RuntimeLogs(data_.Path(), "web", c.opts, w));
    EXPECT_EQ(calls(control_), (std::vector<std::string>{c.want}));
    EXPECT_NE(w.str().find("line 1\n"), std::string::npos);
    EXPECT_NE(w.str().find("warning on stderr\n"), std::string::npos);
  }

  control_.SetTable("docker", {{"rules", json::array()}, {"stateful", true}});
  control_.Answer("docker", "^logs ", 1, "",
                  "Error response from daemon: No such container: app-web\n");
  std::ostringstream w;
  auto r = RuntimeLogs(data_.Path(), "web", {}, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "reading runtime logs (is the app deployed?): exit status 1");
  EXPECT_EQ(w.str(), "Error response from daemon: No such container: app-web\n");

  // On a deploy node the log comes through ssh, streamed the same way.
  testkit::WriteFile(data_.Sub("apps/web.json"), R"({"node":"n1"})");
  node_.Answer("docker", "^logs ", 0, "from the node\n");
  std::ostringstream remote;
  ASSERT_TRUE(RuntimeLogs(data_.Path(), "web", {.since = "1h"}, remote));
  EXPECT_EQ(remote.str(), "from the node\n");
  EXPECT_EQ(control_.Calls("ssh-record").back().argv.back(),
            "docker 'logs' '--tail' '200' '--since' '1h' 'app-web'");
}

TEST_F(LifecycleTest, RuntimeLogsEndWhenTheReaderGoesAway) {
  addApp("web");
  // A followed log that prints a line and then stays silent.
  testkit::WriteFile(control_.BinDir() + "/docker", "#!/bin/sh\necho first line\nexec sleep 600\n",
                     0755);
  ClosingBuf buf(0);
  std::ostream w(&buf);
  auto r = RuntimeLogs(data_.Path(), "web", {.follow = true}, w);
  EXPECT_TRUE(r) << r.error().message;
}

TEST_F(LifecycleTest, ImageDiskCountsTheAppsImages) {
  addApp("web");
  control_.Answer("docker", "^images --format", 0,
                  "web\t1.5GB\n"
                  "localhost:5000/web\t512kB\n"
                  "web-api\t5GB\n"
                  "  reg.example:5000/team/web\t12B  \n"
                  "webapp\t1MB\n"
                  "web\tbogus\n");
  auto got = ImageDisk(data_.Path(), "web");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Images, 4);
  // docker prints sizes in units of 1000 (kB, MB, GB).
  EXPECT_EQ(got->Bytes, 1500000000 + 512000 + 12);
  EXPECT_EQ(calls(control_),
            (std::vector<std::string>{"images --format {{.Repository}}\t{{.Size}}"}));

  // A failed listing says what failed, where, and docker's own words when it gave some.
  control_.SetTable("docker", {{"rules", json::array()}, {"default", {{"exit", 1}}}});
  EXPECT_EQ(ImageDisk(data_.Path(), "web").error().message,
            "listing images on the control node: exit status 1");
  control_.SetTable(
      "docker", {{"rules", json::array()},
                 {"default", {{"exit", 1}, {"stderr", "Cannot connect to the Docker daemon\n"}}}});
  EXPECT_EQ(ImageDisk(data_.Path(), "web").error().message,
            "listing images on the control node: Cannot connect to the Docker daemon");
}

TEST(ParseDockerSizeTest, Suffixes) {
  struct Case {
    std::string text;
    int64_t bytes;
  } cases[] = {
      {"1.5GB", 1500000000},
      {"2TB", 2000000000000},
      {"10MB", 10000000},
      {"512kB", 512000},
      {"12B", 12},
      {"0B", 0},
      {"1.25MB", 1250000},
      {"77.94MB", 77940000},
      {"bogus", 0},
      {"GB", 0},
      {"1.5 GB", 0},
      {"1.5gb", 0},
      {"", 0},
      {"1e400GB", 0},
      {"nanGB", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDockerSize(c.text), c.bytes);
  }
}

// The docker of these tests runs exec'd commands for real, on this machine: "container inspect"
// knows app-web only, and "exec -it" refuses input that is not a terminal, as the real client
// does.
void installExecDocker(const testkit::FakeBin& bin, const std::string& report = "/dev/null") {
  testkit::WriteFile(
      bin.BinDir() + "/docker",
      "#!/bin/sh\n"
      "case $1 in\n"
      "container) [ \"$2 $3\" = \"inspect app-web\" ] && exit 0\n"
      "  echo \"Error response from daemon: No such container: $3\" >&2; exit 1 ;;\n"
      "exec) shift\n"
      "  if [ \"$1\" = -it ]; then\n"
      "    shift\n"
      "    if ! [ -t 0 ]; then echo 'the input device is not a TTY' >&2; exit 1; fi\n"
      "    echo terminal >" +
          base::ShellQuote(report) +
          "\n"
          "  fi\n"
          "  shift; exec \"$@\" ;;\n"
          "esac\n"
          "exit 1\n",
      0755);
}

TEST_F(LifecycleTest, RunWithoutATerminal) {
  NoStdin no_stdin;
  addApp("web");
  installExecDocker(control_);
  installExecDocker(node_);
  const std::vector<std::string> words = {"sh", "-c", "echo \"$0\"; echo oops >&2; exit 3",
                                          "it's a $HOME `x`"};
  for (const std::string node : {"", "n1"}) {
    SCOPED_TRACE(node.empty() ? "control node" : "deploy node");
    testkit::WriteFile(data_.Sub("apps/web.json"), R"({"node":")" + node + R"("})");
    std::ostringstream out, err;
    auto r = apps::Run(data_.Path(), "web", words, out, err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "exit status 3");
    EXPECT_EQ(out.str(), "it's a $HOME `x`\n");
    EXPECT_EQ(err.str(), "oops\n");
    ASSERT_TRUE(apps::Run(data_.Path(), "web", {"true"}, out, err));
  }
  EXPECT_EQ(control_.Calls("ssh-record").size(), 4u);
  for (const auto& call : control_.Calls("ssh-record")) EXPECT_NE(call.argv[0], "-tt");

  std::ostringstream out, err;
  EXPECT_EQ(apps::Run(data_.Path(), "Web", {"true"}, out, err).error().message,
            "invalid app name \"Web\"");
  addApp("api");
  EXPECT_EQ(apps::Run(data_.Path(), "api", {"true"}, out, err).error().message,
            "app \"api\" is not deployed");
  testkit::WriteFile(data_.Sub("apps/web.json"), R"({"node":"gone"})");
  EXPECT_EQ(apps::Run(data_.Path(), "web", {"true"}, out, err).error().message,
            "app assigned to unknown node \"gone\"");
}

TEST_F(LifecycleTest, RunCapture) {
  NoStdin no_stdin;
  addApp("web");
  installExecDocker(control_);
  installExecDocker(node_);
  for (const std::string node : {"", "n1"}) {
    SCOPED_TRACE(node.empty() ? "control node" : "deploy node");
    testkit::WriteFile(data_.Sub("apps/web.json"), R"({"node":")" + node + R"("})");
    auto both = RunCapture(data_.Path(), "web", "echo hi; echo err >&2");
    EXPECT_FALSE(both.error) << both.error->message;
    EXPECT_EQ(both.value, "hi\nerr\n");
    auto failed = RunCapture(data_.Path(), "web", "echo 'it''s' \"$0\"; exit 4");
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->message, "exit status 4");
    EXPECT_EQ(failed.value, "its sh\n");
  }
  // The command runs under the container's timeout, in its shell; the timeout kills it 5 s
  // after its SIGTERM when it ignores that.
  auto ssh = control_.Calls("ssh-record");
  ASSERT_FALSE(ssh.empty());
  EXPECT_EQ(
      ssh.back().argv.back(),
      "docker 'exec' 'app-web' 'timeout' '-k' '5' '30' 'sh' '-c' 'echo '\\''it'\\'''\\''s'\\'' "
      "\"$0\"; exit 4'");

  struct Case {
    std::string app, command, error;
  } refused[] = {
      {"web", "   \t\n", "empty command"},
      {"Web", "true", "invalid app name \"Web\""},
      {"api", "true", "app \"api\" is not deployed"},
  };
  addApp("api");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.command);
    auto r = RunCapture(data_.Path(), c.app, c.command);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, c.error);
    EXPECT_EQ(r.value, "");
  }
}

// Run in a terminal: the test drives a helper that calls Run inside tmux, whose pane gives it a
// terminal as its standard input.
class RunInTerminalTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    if (!base::LookPath("tmux")) GTEST_SKIP() << "no tmux";
    addApp("web");
    installExecDocker(control_, tmp_.Sub("report"));
    installExecDocker(node_, tmp_.Sub("report"));
  }
  void TearDown() override {
    for (const auto& socket : sockets_)
      (void)base::RunCombined({"tmux", "-S", socket, "kill-server"});  // gone already is fine
  }

  // runInTerminal runs Run of the app with words in a tmux pane and returns what the helper
  // reported: "ok" or "error: <message>".
  std::string runInTerminal(const std::vector<std::string>& words) {
    std::string line = "env PATH=" + base::ShellQuote(control_.Path()) + " " +
                       base::ShellQuote(helperBin()) + " " + base::ShellQuote(data_.Path()) +
                       " web " + base::ShellQuote(tmp_.Sub("result"));
    for (const auto& w : words) line += " " + base::ShellQuote(w);
    // A server of its own per run: a server whose last session ended may still be on its way out.
    sockets_.push_back(tmp_.Sub("tmux" + std::to_string(sockets_.size()) + ".sock"));
    auto started = base::Run(base::Command{
        .argv = {"tmux", "-S", sockets_.back(), "new-session", "-d", "-x", "80", "-y", "24", line},
        .extra_env = {"TERM=xterm"},
        .combined = true});
    EXPECT_TRUE(started.ok()) << started.out;
    if (!testkit::WaitFor([&] { return base::Exists(tmp_.Sub("result")); })) return "no result";
    std::string result = testkit::ReadFile(tmp_.Sub("result"));
    (void)base::RemoveFile(tmp_.Sub("result"));  // the next run writes its own
    return result;
  }

  static std::string helperBin() { return testkit::BuildDir() + "/internal/apps/apps_run_helper"; }

  testkit::TempDir tmp_;
  std::vector<std::string> sockets_;
};

TEST_F(RunInTerminalTest, GivesTheContainerATerminalOnEveryNode) {
  for (const std::string node : {"", "n1"}) {
    SCOPED_TRACE(node.empty() ? "control node" : "deploy node");
    testkit::WriteFile(data_.Sub("apps/web.json"), R"({"node":")" + node + R"("})");
    (void)base::RemoveFile(tmp_.Sub("report"));  // each run writes its own
    EXPECT_EQ(runInTerminal({"sh", "-c", "[ -t 0 ] && [ -t 1 ]"}), "ok");
    EXPECT_EQ(testkit::ReadFile(tmp_.Sub("report")), "terminal\n");
  }
  auto ssh = control_.Calls("ssh-record");
  ASSERT_EQ(ssh.size(), 2u);  // the inspection, then the exec
  EXPECT_NE(ssh[0].argv[0], "-tt");
  EXPECT_EQ(ssh[1].argv[0], "-tt");
  EXPECT_EQ(ssh[1].argv.back(), "docker 'exec' '-it' 'app-web' 'sh' '-c' '[ -t 0 ] && [ -t 1 ]'");
}

}  // namespace
}  // namespace stavelin::apps
