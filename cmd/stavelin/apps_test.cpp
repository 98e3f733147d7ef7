#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/apps/hold.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

class AppsTest : public CommandTest {};

TEST_F(AppsTest, GrammarParsesFlagsBeforeMatchingTheWord) {
  CheckUsageCases({
      {{"apps"}, 1, "error: usage: stavelin apps <create|list|logs> [-data dir] [name]\n"},
      {{"apps", "frob"}, 1, "error: unknown apps subcommand \"frob\"\n"},
      {{"apps", "fr\"ob"}, 1, "error: unknown apps subcommand \"fr\\\"ob\"\n"},
      // The flags are parsed before the word is matched.
      {{"apps", "frob", "--nope"},
       2,
       "flag provided but not defined: -nope\nUsage of apps frob:\n"},
      // -data where the subcommand belongs is taken for the subcommand.
      {{"apps", "-data", "/srv/d", "list"}, 1, "error: unknown apps subcommand \"-data\"\n"},
      {{"apps", "create"}, 1, "error: usage: stavelin apps create [-data dir] <name>\n"},
      {{"apps", "create", "a", "b"}, 1, "error: usage: stavelin apps create [-data dir] <name>\n"},
      {{"apps", "logs"},
       1,
       "error: usage: stavelin apps logs [-data dir] [--runtime] [-f] <name>\n"},
      {{"apps", "assign", "shop"},
       1,
       "error: usage: stavelin apps assign [-data dir] <app> <node|local>\n"},
      {{"apps", "rollback", "shop"},
       1,
       "error: usage: stavelin apps rollback [-data dir] <app> <sha-prefix>\n"},
      {{"apps", "config", "shop", "port"},
       1,
       "error: usage: stavelin apps config [-data dir] <app> "
       "[port|healthPath|memoryMB|pidsLimit value]\n"},
      {{"apps", "logs", "-tail", "x", "shop"},
       2,
       "invalid value \"x\" for flag -tail: parse error\nUsage of apps logs:\n"},
  });
}

TEST_F(AppsTest, HelpListsEveryFlagOfTheCommand) {
  Ran r = Stavelin({"apps", "list", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  for (const char* text : {"Usage of apps list:", "-data", "data directory (default \"./data\")",
                           "-keep-data", "delete: preserve the postgres database and s3 bucket",
                           "-runtime", "logs: show runtime (container) logs instead of build logs",
                           "-f", "logs: follow runtime log output", "-tail",
                           "logs: lines of runtime log history (default 200)", "-since",
                           "logs: only entries after this (e.g. 10m, 2026-08-02T08:00:00)"}) {
    EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
  }
  // Two dashes work as one.
  EXPECT_EQ(Stavelin({"apps", "list", "--help"}).status, 0);
}

TEST_F(AppsTest, CreateMakesTheRepositoryAndNamesTheRemote) {
  Ran r = Run({"apps", "create", "shop"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "created app \"shop\" — push with:\n  git remote add stavelin "
            "ssh://git@<control-node>:2222/shop.git\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(base::IsDir(data_ + "/repos/shop.git"));

  struct Case {
    std::string name;
    std::string err;
  } cases[] = {
      {"shop", "error: app \"shop\" already exists\n"},
      {"Shop",
       "error: invalid app name \"Shop\" (lowercase letters, digits, dashes, must start with "
       "letter or digit)\n"},
      // The same reserved names as the API's, from the same rule.
      {"default", "error: app name \"default\" is reserved: it names the default certificate\n"},
      {"postgres",
       "error: app name \"postgres\" is reserved: it names the database superuser and its "
       "database\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran again = Run({"apps", "create", c.name});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, c.err);
  }
}

// A create killed in the middle of its git init (kill -9, here by a git that has written the
// repository's first file) leaves no app: none is listed, and creating it again makes it whole.
TEST_F(AppsTest, ACreateKilledPartWayLeavesAnAppThatCanBeCreated) {
  {
    testkit::FakeBin fakes;
    testkit::WriteFile(fakes.BinDir() + "/git", R"(#!/bin/sh
for a; do p=$a; done
mkdir -p "$p" && echo 'Unnamed repository' > "$p/description"
kill -9 $PPID
)",
                       0755);
    fakes.UsePath();
    Ran killed = Run({"apps", "create", "shop"});
    EXPECT_NE(killed.status, 0) << killed;
    EXPECT_EQ(killed.out, "");
  }
  Ran listed = Run({"apps", "list"});
  EXPECT_EQ(listed.status, 0) << listed;
  EXPECT_EQ(listed.out, "");
  Ran again = Run({"apps", "create", "shop"});
  ASSERT_EQ(again.status, 0) << again;
  EXPECT_EQ(base::ListDir(data_ + "/repos").value(), std::vector<std::string>{"shop.git"});
  auto head =
      base::RunCombined({"git", "--git-dir", data_ + "/repos/shop.git", "symbolic-ref", "HEAD"});
  EXPECT_EQ(head.out, "refs/heads/main\n");
}

TEST_F(AppsTest, LogsPrintsTheNewestBuildLogUnchanged) {
  ASSERT_EQ(Run({"apps", "create", "shop"}).status, 0);
  Ran none = Run({"apps", "logs", "shop"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: no builds yet for \"shop\"\n");

  testkit::WriteFile(data_ + "/builds/shop-0123456789ab.log", "step 1\nno final line break");
  Ran r = Run({"apps", "logs", "shop"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "step 1\nno final line break");

  // A newer build's log that links to nowhere (its disk not mounted) is named, where the older
  // build's log was shown as the newest without a word.
  const std::string link = data_ + "/builds/shop-000000000000.log";
  const std::string gone = dir_.Sub("unmounted/shop.log");
  ASSERT_EQ(::symlink(gone.c_str(), link.c_str()), 0);
  Ran dangling = Run({"apps", "logs", "shop"});
  EXPECT_EQ(dangling.status, 1) << dangling;
  EXPECT_EQ(dangling.out, "");
  EXPECT_EQ(dangling.err,
            "error: open " + link + ": symbolic link to " + gone + ", which is missing\n");
}

TEST_F(AppsTest, AssignWritesTheNodeAndReportsTheWordAsTyped) {
  ASSERT_EQ(Run({"apps", "create", "shop"}).status, 0);
  Ran local = Run({"apps", "assign", "shop", "local"});
  EXPECT_EQ(local.status, 0) << local;
  EXPECT_EQ(local.out, "app \"shop\" now deploys to local — takes effect on next push\n");
  EXPECT_EQ(testkit::ReadFile(data_ + "/apps/shop.json"), "{}\n");

  Ran unknown = Run({"apps", "assign", "shop", "web"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: no such node \"web\" (stavelin nodes add)\n");

  testkit::WriteFile(data_ + "/nodes.json",
                     R"([{"name":"web","address":"root@10.0.0.2","port":22}])", 0600);
  Ran node = Run({"apps", "assign", "shop", "web"});
  EXPECT_EQ(node.status, 0) << node;
  EXPECT_EQ(node.out, "app \"shop\" now deploys to web — takes effect on next push\n");
  EXPECT_EQ(testkit::ReadFile(data_ + "/apps/shop.json"), "{\n  \"node\": \"web\"\n}\n");

  // The app word becomes part of a file path.
  Ran outside = Run({"apps", "assign", "../x", "local"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.err, "error: invalid app name \"../x\"\n");
  EXPECT_FALSE(base::Exists(data_ + "/x.json"));
}

TEST_F(AppsTest, ConfigShowsAndSetsTheAppSettings) {
  ASSERT_EQ(Run({"apps", "create", "shop"}).status, 0);
  Ran empty = Run({"apps", "config", "shop"});
  EXPECT_EQ(empty.status, 0) << empty;
  EXPECT_EQ(empty.out, "{}\n");

  Ran set = Run({"apps", "config", "shop", "port", "3000"});
  EXPECT_EQ(set.status, 0) << set;
  EXPECT_EQ(set.out, "set port — takes effect on next deploy\n");
  ASSERT_EQ(Run({"apps", "config", "shop", "healthPath", "/up"}).status, 0);

  Ran shown = Run({"apps", "config", "shop"});
  EXPECT_EQ(shown.out, "{\n  \"port\": 3000,\n  \"healthPath\": \"/up\"\n}\n");

  Ran bad = Run({"apps", "config", "shop", "port", "0"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: port must be a positive integer, got \"0\"\n");
  EXPECT_EQ(Run({"apps", "config", "shop"}).out, shown.out);
}

TEST_F(AppsTest, RollbackReportsAMissingImage) {
  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.SetTable("docker", {{"stateful", true}, {"rules", nlohmann::json::array()}});
  fakes.UsePath();
  ASSERT_EQ(Run({"apps", "create", "shop"}).status, 0);
  Ran r = Run({"apps", "rollback", "shop", "abc123"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "error: no image for shop matching \"abc123\"\n");
}

// changeWords are the commands that write state of the app "web", each as its words.
std::vector<std::vector<std::string>> changeWords(const std::string& files) {
  return {
      {"env", "set", "web", "A=secret"},
      {"env", "unset", "web", "A"},
      {"jobs", "add", "-schedule", "0 3 * * *", "-cmd", "true", "web", "nightly"},
      {"jobs", "remove", "web", "nightly"},
      {"domains", "add", "web", "shop.example.com"},
      {"domains", "proxy", "web", "shop.example.com", "on"},
      {"certs", "add", "web", files + "/c.pem", files + "/k.pem"},
      {"services", "migrate", "-from", "local", "web", "postgres"},
      {"apps", "assign", "web", "local"},
      {"apps", "config", "web", "port", "8080"},
      {"apps", "rollback", "web", "abc123"},
  };
}

// Every command that writes something of an app refuses an app that is not there, in the API's
// words, and writes nothing: a later app of the name would find it as its own.
TEST_F(AppsTest, EveryChangeToAnAbsentAppIsRefusedAndWritesNothing) {
  testkit::WriteFile(dir_.Sub("c.pem"), "not a certificate\n");
  testkit::WriteFile(dir_.Sub("k.pem"), "not a key\n");
  ASSERT_TRUE(base::MkdirAll(data_, 0700));
  std::vector<std::vector<std::string>> cases = changeWords(dir_.Path());
  cases.push_back({"services", "add", "web", "redis"});
  for (const auto& words : cases) {
    SCOPED_TRACE(base::Join(words, " "));
    Ran r = Run(words);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, words[1] == "add" && words[0] == "services"
                         ? "error: no such app \"web\" (create it with: stavelin apps create web)\n"
                         : "error: no such app \"web\"\n");
    EXPECT_EQ(base::ListDir(data_).value(), std::vector<std::string>{}) << r;
  }
  ASSERT_EQ(Run({"apps", "create", "web"}).status, 0);
  EXPECT_EQ(Run({"env", "list", "web"}).out, "");
  EXPECT_EQ(Run({"apps", "config", "web"}).out, "{}\n");
}

// A change that a deletion in progress holds off finds no app once the deletion is done: the
// check and the write are one step under the app's hold, which the deletion takes alone (held
// here by the test, which then removes the app as the deletion would).
TEST_F(AppsTest, AChangeHeldOffByADeletionFindsNoAppAndWritesNothing) {
  testkit::WriteFile(dir_.Sub("c.pem"), "not a certificate\n");
  testkit::WriteFile(dir_.Sub("k.pem"), "not a key\n");
  for (const auto& words : changeWords(dir_.Path())) {
    SCOPED_TRACE(base::Join(words, " "));
    ASSERT_EQ(Run({"apps", "create", "web"}).status, 0);
    auto alone = apps::HoldAppAlone(data_, "web");
    ASSERT_TRUE(alone) << alone.error().message;
    std::optional<apps::AppHold> held(std::move(*alone));
    std::vector<std::string> argv = {testkit::StavelinBin()};
    argv.insert(argv.end(), words.begin(), words.begin() + 2);
    argv.insert(argv.end(), {"-data", data_});
    argv.insert(argv.end(), words.begin() + 2, words.end());
    testkit::Process change(argv);
    const bool waiting =
        testkit::WaitFor([&] { return testkit::FlockWaiter(data_ + "/locks/app-web.lock"); });
    ASSERT_TRUE(base::RemoveAll(data_ + "/repos/web.git"));
    held.reset();
    EXPECT_TRUE(waiting) << change.Output();
    EXPECT_EQ(change.Wait(), 1) << change.Output();
    EXPECT_EQ(change.Output(), "error: no such app \"web\"\n");
    EXPECT_FALSE(base::Exists(data_ + "/apps/web.json"));
    EXPECT_FALSE(base::Exists(data_ + "/env/web.age"));
    EXPECT_FALSE(base::Exists(data_ + "/domains.json"));
    EXPECT_FALSE(base::Exists(data_ + "/certs"));
  }
}

// The app's container lives in the fake docker's table.
class AppsDockerTest : public CommandTest {
 protected:
  void SetUp() override {
    fakes_.Install("docker");
    fakes_.SetTable("docker", {{"stateful", true}, {"rules", nlohmann::json::array()}});
    fakes_.UsePath();
    ASSERT_EQ(Run({"apps", "create", "shop"}).status, 0);
    ASSERT_EQ(Run({"apps", "create", "blog"}).status, 0);
  }
  void startContainer(const std::string& app) {
    auto ran = base::Run(base::Command{
        .argv = {"docker", "run", "-d", "--name", "app-" + app, "img:" + app}, .combined = true});
    ASSERT_TRUE(ran.ok()) << ran.out;
  }
  std::vector<std::string> dockerCalls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : fakes_.Calls("docker")) {
      if (c.Line().starts_with(prefix)) out.push_back(c.Line());
    }
    return out;
  }
  testkit::FakeBin fakes_;
};

TEST_F(AppsDockerTest, ListShowsStatusAddressAndNode) {
  startContainer("shop");
  testkit::WriteFile(data_ + "/config.json", R"({"appsDomain":"apps.example.com"})", 0600);
  Ran r = Run({"apps", "list", "extra", "words"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "blog\tnot deployed\tblog.apps.example.com\tlocal\n"
            "shop\trunning\tshop.apps.example.com\tlocal\n");

  // A queued push shows as deploying; an assigned node shows in the last column, and a node that
  // cannot be reached leaves the app's state unknown, with ssh's reason.
  testkit::WriteFile(data_ + "/queue/1765886400000000000-shop.json", "{}", 0600);
  testkit::WriteFile(data_ + "/nodes.json",
                     R"([{"name":"web","address":"root@127.0.0.1","port":1}])", 0600);
  testkit::WriteFile(data_ + "/apps/blog.json", "{\"node\": \"web\"}\n", 0600);
  EXPECT_EQ(Run({"apps", "list"}).out,
            "blog\tunknown (ssh: connect to host 127.0.0.1 port 1: Connection refused)\t"
            "blog.apps.example.com\tweb\n"
            "shop\tdeploying\tshop.apps.example.com\tlocal\n");
}

// A repository kept elsewhere and linked into repos/ is an app for the listing too, as it was
// for pushes, deletes and the API; a link to nowhere is an app for none of them, and a create
// that meets it names it.
TEST_F(AppsDockerTest, LinkedRepositoriesAreAppsEverywhere) {
  startContainer("shop");
  const std::string shop = data_ + "/repos/shop.git";
  const std::string kept = dir_.Sub("srv/shop.git");
  ASSERT_TRUE(base::MkdirAll(dir_.Sub("srv"), 0700));
  ASSERT_TRUE(base::Rename(shop, kept));
  ASSERT_EQ(::symlink(kept.c_str(), shop.c_str()), 0);
  const std::string web = data_ + "/repos/web.git";
  const std::string gone = dir_.Sub("unmounted/web.git");
  ASSERT_EQ(::symlink(gone.c_str(), web.c_str()), 0);

  Ran listed = Run({"apps", "list"});
  EXPECT_EQ(listed.status, 0) << listed;
  EXPECT_EQ(listed.out,
            "blog\tnot deployed\tblog.apps.local\tlocal\n"
            "shop\trunning\tshop.apps.local\tlocal\n");
  Ran created = Run({"apps", "create", "web"});
  EXPECT_EQ(created.status, 1) << created;
  EXPECT_EQ(created.err, "error: app \"web\" cannot be created: " + web + ": symbolic link to " +
                             gone + ", which is missing\n");
  EXPECT_EQ(Run({"apps", "delete", "web"}).err, "error: no such app \"web\"\n");
  EXPECT_EQ(Run({"apps", "create", "shop"}).err, "error: app \"shop\" already exists\n");
  EXPECT_FALSE(base::Exists(gone));
}

// An app placed on a node whose settings file has become unreadable is not shown as "not
// deployed" on the control node: its state and node are unknown, the status says why, and a
// warning names the file, as for an unreadable configuration.
TEST_F(AppsDockerTest, ListSaysAnAppWithUnreadableSettingsIsUnknown) {
  startContainer("shop");
  testkit::WriteFile(data_ + "/nodes.json",
                     R"([{"name":"n1","address":"root@127.0.0.1","port":1}])", 0600);
  const std::string settings = data_ + "/apps/shop.json";
  const std::string gone = dir_.Sub("unmounted/shop.json");
  ASSERT_TRUE(base::MkdirAll(data_ + "/apps", 0700));
  ASSERT_EQ(::symlink(gone.c_str(), settings.c_str()), 0);
  Ran r = Run({"apps", "list"});
  EXPECT_EQ(r.status, 0) << r;
  const std::string why = "open " + settings + ": symbolic link to " + gone + ", which is missing";
  EXPECT_EQ(r.out, "blog\tnot deployed\tblog.apps.local\tlocal\nshop\tunknown (" + why +
                       ")\tshop.apps.local\tunknown\n");
  EXPECT_EQ(r.err, "warning: " + why + " — listing shop with its node and state unknown\n");

  ASSERT_TRUE(base::RemoveFile(settings));
  testkit::WriteFile(settings, R"({"node": "n)", 0600);  // cut short
  r = Run({"apps", "list"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("shop\tunknown (parsing apps/shop.json: "), std::string::npos) << r;
  EXPECT_TRUE(r.err.starts_with("warning: parsing apps/shop.json: ")) << r;
}

// A damaged state file is named wherever it stops a command, and where a command goes on
// with the defaults in its place, a warning names it.
TEST_F(AppsDockerTest, DamagedStateFilesAreNamed) {
  ASSERT_EQ(Run({"env", "set", "shop", "A=1"}).status, 0);
  struct Case {
    std::string file;
    std::string text;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_start;  // after it, the reader's own words
    std::string err_end;
  };
  const std::string defaults =
      "blog\tnot deployed\tblog.apps.local\tlocal\nshop\tnot deployed\tshop.apps.local\tlocal\n";
  std::vector<Case> cases = {
      {"config.json",
       "{garbage",
       {"apps", "list"},
       0,
       defaults,
       "warning: " + data_ + "/config.json: parse error at line 1, column 2: ",
       " — using the default settings\n"},
      {"config.json",
       R"({"httpPort":"80"})",
       {"apps", "list"},
       0,
       defaults,
       "warning: " + data_ +
           "/config.json: json: cannot unmarshal string into field "
           "Config.httpPort of type int — using the default settings\n",
       ""},
      {"config.json",
       "{garbage",
       {"config", "list"},
       1,
       "",
       "error: " + data_ + "/config.json: parse error at line 1, column 2: ",
       "\n"},
      {"nodes.json",
       "[{",
       {"nodes", "list"},
       1,
       "",
       "error: " + data_ + "/nodes.json: parse error at line 1, column 3: ",
       "\n"},
      {"domains.json",
       "xx",
       {"domains", "list"},
       1,
       "",
       "error: " + data_ + "/domains.json: parse error at line 1, column 1: ",
       "\n"},
      {"env/shop.age",
       "junk\n",
       {"env", "list", "shop"},
       1,
       "",
       "error: " + data_ + "/env/shop.age: not an age file",
       "\n"},
      {"env/shop.age",
       "age-encryption.org/v1\n-> X25519 abc\n",
       {"env", "list", "shop"},
       1,
       "",
       "error: " + data_ + "/env/shop.age: truncated header\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.args[0] + " " + c.args[1]);
    const std::string path = data_ + "/" + c.file;
    const std::string before = base::Exists(path) ? testkit::ReadFile(path) : "";
    testkit::WriteFile(path, c.text, 0600);
    Ran r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.out, c.out) << r;
    EXPECT_TRUE(r.err.starts_with(c.err_start) && r.err.ends_with(c.err_end)) << r;
    if (before.empty()) {
      ASSERT_TRUE(base::RemoveFile(path));
    } else {
      testkit::WriteFile(path, before, 0600);
    }
  }
}

TEST_F(AppsDockerTest, RestartAndRuntimeLogs) {
  Ran missing = Run({"apps", "restart", "shop"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("error: restart failed (is the app deployed?): "))
      << missing.err;

  startContainer("shop");
  Ran restarted = Run({"apps", "restart", "shop"});
  EXPECT_EQ(restarted.status, 0) << restarted;
  // docker's own output comes first, as it prints it.
  EXPECT_EQ(restarted.out, "app-shop\nrestarted \"shop\"\n");

  fakes_.Answer("docker", "^logs ", 0, "line one\nline two\n");
  Ran plain = Run({"apps", "logs", "--runtime", "shop"});
  EXPECT_EQ(plain.status, 0) << plain;
  EXPECT_EQ(plain.out, "line one\nline two\n");
  ASSERT_EQ(Run({"apps", "logs", "--runtime", "--since", "10m", "-tail", "5", "-f", "shop"}).status,
            0);
  EXPECT_EQ(dockerCalls("logs "), (std::vector<std::string>{
                                      "logs --tail 200 app-shop",
                                      "logs --tail 5 --since 10m -t -f app-shop",
                                  }));
}

TEST_F(AppsDockerTest, DeleteRemovesTheAppAndKeepsOthers) {
  startContainer("shop");
  testkit::WriteFile(data_ + "/builds/shop-0123456789ab.log", "built\n");
  testkit::WriteFile(data_ + "/builds/shop-api-0123456789ab.log", "built\n");
  ASSERT_EQ(Run({"env", "set", "shop", "A=1"}).status, 0);

  Ran deleted = Run({"apps", "delete", "--keep-data", "shop"});
  EXPECT_EQ(deleted.status, 0) << deleted;
  EXPECT_TRUE(deleted.out.ends_with("deleted app \"shop\"\n")) << deleted.out;
  EXPECT_FALSE(base::Exists(data_ + "/repos/shop.git"));
  EXPECT_FALSE(base::Exists(data_ + "/env/shop.age"));
  EXPECT_FALSE(base::Exists(data_ + "/builds/shop-0123456789ab.log"));
  EXPECT_TRUE(base::Exists(data_ + "/builds/shop-api-0123456789ab.log"));
  EXPECT_EQ(dockerCalls("rm -f app-shop").size(), 3u);  // the app and both swap names
  // docker names the container it removed; the swap names, the network and its links to the
  // system containers were never there, as expected, and docker's word that they are absent
  // is no news.
  EXPECT_EQ(deleted.out, "app-shop\ndeleted app \"shop\"\n");
  EXPECT_EQ(deleted.err, "");
  EXPECT_EQ(Run({"apps", "list"}).out, "blog\tnot deployed\tblog.apps.local\tlocal\n");

  Ran again = Run({"apps", "delete", "shop"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: no such app \"shop\"\n");
}

TEST_F(AppsDockerTest, DeleteTakesTheAppsServicesWithIt) {
  startContainer("blog");
  for (const char* name : {"stavelin-redis-blog", "stavelin-redis-shop"}) {
    auto ran = base::Run(base::Command{.argv = {"docker", "run", "-d", "--name", name, "redis"}});
    ASSERT_TRUE(ran.ok()) << ran.out;
  }
  ASSERT_EQ(Run({"env", "set", "blog", "REDIS_URL=redis://x"}).status, 0);
  // A service that cannot be taken down stops the deletion before any file of the app goes.
  fakes_.Answer("docker", "^rm -f stavelin-redis-blog$", 1, "", "Error: device busy\n", 1);
  Ran refused = Run({"apps", "delete", "blog"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: removing redis for blog: Error: device busy\n");
  EXPECT_TRUE(base::IsDir(data_ + "/repos/blog.git"));
  EXPECT_TRUE(base::Exists(data_ + "/env/blog.age"));

  // A removal that fails for another reason than absence is shown, and the deletion goes on.
  const std::string busy =
      "Error response from daemon: error while removing network: network app-net-blog id 1f has "
      "active endpoints";
  fakes_.Answer("docker", "^network rm app-net-blog$", 1, "", busy + "\nexit status 1\n", 1);
  Ran deleted = Run({"apps", "delete", "blog"});
  EXPECT_EQ(deleted.status, 0) << deleted;
  // (The app's container went with the refused deletion already.)
  EXPECT_EQ(deleted.out, busy + "\nexit status 1\ndeleted app \"blog\"\n");
  EXPECT_TRUE(fakes_.DockerContainer("stavelin-redis-blog").is_null());
  EXPECT_FALSE(fakes_.DockerContainer("stavelin-redis-shop").is_null());
  EXPECT_FALSE(base::IsDir(data_ + "/repos/blog.git"));
}

// A services host that ssh cannot reach is never taken for one without the app's services:
// deleting the app and removing one service both fail, and the app keeps its files and its
// credentials, so either can be run again once the host answers.
TEST_F(AppsDockerTest, DeleteAndRemoveKeepTheCredentialsWhenTheServicesHostIsUnreachable) {
  fakes_.Install("ssh");
  fakes_.SetTable("ssh", {{"default",
                           {{"exit", 255},
                            {"stderr",
                             "ssh: connect to host db1.example port 22: Connection "
                             "refused\n"}}}});
  testkit::WriteFile(data_ + "/nodes.json",
                     R"([{"name":"db1","address":"root@db1.example","port":22}])", 0600);
  testkit::WriteFile(data_ + "/config.json", R"({"dataNode":"db1"})", 0600);
  ASSERT_EQ(Run({"env", "set", "blog", "REDIS_URL=redis://x", "DATABASE_URL=postgres://y"}).status,
            0);
  const std::string unreachable =
      " on root@db1.example: ssh: connect to host db1.example port 22: Connection refused\n";

  Ran deleted = Run({"apps", "delete", "blog"});
  EXPECT_EQ(deleted.status, 1) << deleted;
  EXPECT_EQ(deleted.err,
            "error: removing redis for blog: could not look at the services host: docker container "
            "inspect stavelin-redis-blog" +
                unreachable);
  EXPECT_TRUE(base::IsDir(data_ + "/repos/blog.git"));

  Ran removed = Run({"services", "remove", "blog", "postgres"});
  EXPECT_EQ(removed.status, 1) << removed;
  EXPECT_EQ(removed.err,
            "error: removing postgres for blog: could not look at the services host: docker "
            "container inspect stavelin-postgres" +
                unreachable);
  auto env = secrets::Get(data_, "blog");
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->at("REDIS_URL"), "redis://x");
  EXPECT_EQ(env->at("DATABASE_URL"), "postgres://y");
}

}  // namespace
}  // namespace stavelin::clitest
