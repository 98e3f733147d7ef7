// The handlers of apps, jobs, certificates, environment, settings, domains, logs and keys,
// through the real HTTP layer, on real files, git and ssh-keygen.

#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/test_support.h"
#include "internal/base/exec.h"
#include "internal/cron/cron.h"
#include "internal/domains/domains.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/secrets.h"
#include "internal/servicekind/test_support.h"

namespace stavelin::api {
namespace {

using testing::ApiFixture;
using testing::parseJSON;

// Each test gets a fresh data folder and a server from ApiFixture; these helpers build the
// requests the tests send, with real tools for the key and certificate material.
class HandlersTest : public ApiFixture {
 protected:
  // Creating through the API and not on disk makes the repository, so later checks on
  // gitserver::RepoPath hold.
  void createApp(const std::string& name) {
    ASSERT_EQ(call("POST", "/api/apps", "{\"name\":\"" + name + "\"}").status, 201);
  }
  // Writes an ed25519 key pair under the test's folder with an empty passphrase (-N "") and
  // returns the public half, in the form the key routes accept.
  std::string makeKey(const std::string& name) {
    std::string path = dir_.Sub(name);
    auto r =
        base::RunCombined({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path});
    EXPECT_TRUE(r.ok()) << r.out;
    return testkit::ReadFile(path + ".pub");
  }
  // certPair makes a self-signed certificate and its key for a host name.
  nlohmann::json certPair(const std::string& cn) {
    // Both files sit in the test's own folder, named after the host, so two calls with different
    // names do not overwrite each other.
    std::string crt = dir_.Sub(cn + ".crt"), key = dir_.Sub(cn + ".key");
    // A self-signed P-256 certificate valid for 30 days whose subject CN is the host; the
    // certificate tests expect that host back under "hosts".
    auto made = base::RunCombined({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt,
                                   "-days", "30", "-subj", "/CN=" + cn});
    EXPECT_TRUE(made.ok()) << made.out;
    // The field names match what the cert routes decode; a body that lacks either one is answered
    // 400 with the "expected" hint.
    return {{"certPem", testkit::ReadFile(crt)}, {"keyPem", testkit::ReadFile(key)}};
  }
  // With extra empty the body has no "apps" field at all; extra is parsed as JSON, so "[]" sends
  // an empty list, which the key routes list as null.
  std::string keyBody(const std::string& name, const std::string& extra = "") {
    nlohmann::json b = {{"name", name}, {"key", makeKey(name)}};
    if (!extra.empty()) b["apps"] = nlohmann::json::parse(extra);
    return b.dump();
  }
};

// Cases run in order against one data folder, so "again" only fails because "new" created web
// first.
TEST_F(HandlersTest, CreateApp) {
  struct Case {
    std::string name, body;
    int status;
    std::string reply;
  } cases[] = {
      {"new", "{\"name\":\"web\",\"stack\":\"shop\"}", 201, "{\"name\":\"web\"}\n"},
      {"again", "{\"name\":\"web\"}", 400, "{\"error\":\"app \\\"web\\\" already exists\"}\n"},
      {"capitals", "{\"name\":\"Web\"}", 400, ""},
      {"reserved", "{\"name\":\"default\"}", 400,
       "{\"error\":\"app name \\\"default\\\" is reserved: it names the default certificate\"}\n"},
      {"the object store's key", "{\"name\":\"stavelin-backup\"}", 400,
       "{\"error\":\"app name \\\"stavelin-backup\\\" is reserved: it names the object store's "
       "backup key\"}\n"},
      {"bad stack", "{\"name\":\"api\",\"stack\":\"Bad Stack\"}", 400, ""},
  };
  // An empty reply in a case means only the status is checked, for errors whose wording the test
  // leaves open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call("POST", "/api/apps", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
  }
  // Only the refused reserved name leaves no repository, while the refused stack further down does
  // leave one.
  EXPECT_TRUE(base::IsDir(gitserver::RepoPath(data_, "web")));
  EXPECT_FALSE(base::Exists(gitserver::RepoPath(data_, "default")));
  // A stack that is refused leaves the repository made.
  EXPECT_TRUE(base::IsDir(gitserver::RepoPath(data_, "api")));
  // The stack given at creation is stored as the app's setting and read back.
  EXPECT_EQ(call("GET", "/api/apps/web/config").body, "{\"stack\":\"shop\"}\n");
}

// A create that fails part-way (git init on a full disk) is the server's failure and leaves no
// app behind: none is listed, and the next create makes it whole.
TEST_F(HandlersTest, CreateAppThatFailsPartWayLeavesNoApp) {
  // An executable named git with the content kGitOnAFullDisk is written into the fakes' bin
  // folder, so the create's git step fails with the message checked below.
  const std::string git = fakes_.BinDir() + "/git";
  testkit::WriteFile(git, testkit::kGitOnAFullDisk, 0755);
  auto failed = call("POST", "/api/apps", "{\"name\":\"web\"}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("No space left on device"), std::string::npos) << failed.body;
  // The failed create must not leave a half-made app in the listing.
  EXPECT_EQ(call("GET", "/api/apps").body, "[]\n");
  // Once the file is removed the same name can be created, and exactly one app is listed.
  ASSERT_TRUE(base::RemoveFile(git).has_value());
  EXPECT_EQ(call("POST", "/api/apps", "{\"name\":\"web\"}").status, 201);
  auto listed = parseJSON(call("GET", "/api/apps").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "web");
}

// Two apps, so that one deletion can be refused while the other goes through.
TEST_F(HandlersTest, DeleteApp) {
  createApp("web");
  createApp("db");
  ASSERT_TRUE(secrets::Set(data_, "db", {{"DATABASE_URL", "postgres://db"}}).has_value());
  testkit::WriteFile(data_ + "/builds/web-0123456789ab.log", "built\n");
  // The app's services go with it; one that cannot be taken down stops the deletion.
  fakes_.RunDocker("run -d --name stavelin-redis-db redis");
  fakes_.Answer("docker", "^rm -f stavelin-redis-db$", 1, "", "Error: device busy\n", 1);
  // The service removal fails first, so the deletion stops with 400 and db's repository stays.
  auto refused = call("DELETE", "/api/apps/db");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"removing redis for db: Error: device busy\"}\n");
  EXPECT_TRUE(base::IsDir(gitserver::RepoPath(data_, "db")));

  // keepData=1 still removes the repository and the app's build logs.
  EXPECT_EQ(call("DELETE", "/api/apps/web?keepData=1").body, "{\"status\":\"deleted\"}\n");
  EXPECT_FALSE(base::Exists(gitserver::RepoPath(data_, "web")));
  EXPECT_FALSE(base::Exists(data_ + "/builds/web-0123456789ab.log"));
  // A second deletion finds no app and answers 404, not 200.
  auto gone = call("DELETE", "/api/apps/web");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"no such app \\\"web\\\"\"}\n");
  EXPECT_EQ(parseJSON(call("GET", "/api/apps").body).size(), 1u);
  // Once the fake answer is used up, removing the container succeeds and db goes too.
  EXPECT_EQ(call("DELETE", "/api/apps/db").body, "{\"status\":\"deleted\"}\n");
  EXPECT_TRUE(fakes_.DockerContainer("stavelin-redis-db").is_null());
}

// filesUnder lists every file and folder below root, as paths relative to it.
std::vector<std::string> filesUnder(const std::string& root, const std::string& rel = "") {
  // Paths come in pre-order, each folder before its contents, in the order ListDir gives; a root
  // that cannot be listed yields an empty list.
  std::vector<std::string> out;
  auto names = base::ListDir(rel.empty() ? root : root + "/" + rel);
  if (!names) return out;
  for (const auto& n : *names) {
    const std::string path = rel.empty() ? n : rel + "/" + n;
    out.push_back(path);
    if (base::IsDir(root + "/" + path)) {
      // Recursion passes the relative path, so nested entries keep their full path from root.
      for (auto& below : filesUnder(root, path)) out.push_back(std::move(below));
    }
  }
  return out;
}

// contentsUnder maps every file below root to its bytes and every folder to "/", the audit log
// left out: it records every change asked for, whatever its answer.
std::map<std::string, std::string> contentsUnder(const std::string& root) {
  // Comparing two snapshots of this map shows any file created, removed or rewritten between them.
  std::map<std::string, std::string> out;
  for (const auto& rel : filesUnder(root)) {
    // starts_with skips both an audit file and anything below an audit folder.
    if (rel.starts_with("audit")) continue;
    const std::string path = root + "/" + rel;
    out[rel] = base::IsDir(path) ? "/" : testkit::ReadFile(path);
  }
  return out;
}

// An app that does not exist, or no longer does, is answered 404 on every route that sets,
// runs or reads something of it, and nothing is written: a later app of that name must not
// find settings, variables, jobs or domains that were meant for another.
TEST_F(HandlersTest, OperationsOnAnAbsentAppAnswer404AndWriteNothing) {
  // The app gets a custom domain before its deletion, so that domain is left behind.
  createApp("web");
  ASSERT_TRUE(domains::Add(data_, "web", "left.example.com", "app", false).has_value());
  ASSERT_EQ(call("DELETE", "/api/apps/web").status, 200);
  const std::string no_such = "{\"error\":\"no such app \\\"web\\\"\"}\n";
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"POST", "/api/apps/web/config", R"({"key":"stack","value":"shop"})"},
      {"POST", "/api/apps/web/config", R"({"key":"node","value":"local"})"},
      {"GET", "/api/apps/web/config", ""},
      {"POST", "/api/apps/web/env", R"({"vars":{"A":"1"}})"},
      {"DELETE", "/api/apps/web/env/A", ""},
      {"GET", "/api/apps/web/env", ""},
      {"POST", "/api/apps/web/jobs", R"({"name":"n","schedule":"@every 1h","cmd":"true"})"},
      {"GET", "/api/apps/web/jobs", ""},
      {"DELETE", "/api/apps/web/jobs/n", ""},
      {"GET", "/api/apps/web/jobs/n/log", ""},
      {"POST", "/api/apps/web/domains", R"({"host":"shop.example.com"})"},
      {"POST", "/api/apps/web/domains/shop.example.com/proxy", R"({"proxied":true})"},
      {"GET", "/api/apps/web/domains", ""},
      {"POST", "/api/apps/web/cert", R"({"certPem":"x","keyPem":"y"})"},
      {"GET", "/api/apps/web/cert", ""},
      {"POST", "/api/apps/web/services/redis", ""},
      {"POST", "/api/apps/web/rollback", R"({"sha":"abc"})"},
      {"POST", "/api/apps/web/restart", ""},
      {"POST", "/api/apps/web/run", R"({"cmd":"ls"})"},
      {"GET", "/api/apps/web/disk", ""},
      {"GET", "/api/apps/web/logs", ""},
      {"GET", "/api/apps/web/deploys", ""},
      {"GET", "/api/apps/web/runtime-logs", ""},
      {"DELETE", "/api/apps/web", ""},
  };
  // Docker calls are cleared here so any call made by the cases below shows up.
  fakes_.ClearCalls("docker");
  auto before = filesUnder(data_);
  // Every case must fail on the app check before doing anything, including the final DELETE of the
  // app itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, no_such);
  }
  // Only the audit log, which records every change asked for, has grown.
  auto after = filesUnder(data_);
  // Both lists drop the audit entries the same way, so only other changes count.
  std::erase_if(after, [](const std::string& p) { return p.starts_with("audit"); });
  std::erase_if(before, [](const std::string& p) { return p.starts_with("audit"); });
  EXPECT_EQ(after, before);
  // No route may start or touch a container for an absent app.
  EXPECT_TRUE(fakes_.Calls("docker").empty());

  // What the deletion leaves behind, such as its domains, can still be removed.
  EXPECT_EQ(call("DELETE", "/api/apps/web/domains/left.example.com").status, 200);

  // The certificate routes keep the default certificate's name, which is no app.
  auto def = call("GET", "/api/apps/default/cert");
  // The default certificate is named "default", which no app may be called, yet its route answers
  // 200.
  EXPECT_EQ(def.status, 200) << def.body;
}

// A change whose body arrives after the app was deleted finds no app: the check and the write
// are one step under the hold that the deletion takes, so nothing is written that a later app of
// the name would take for its own. The server asks for the body (100 Continue) only once the
// handler reads it, past its first look at the app.
TEST_F(HandlersTest, AChangeWhoseBodyArrivesAfterTheAppsDeletionAnswers404AndWritesNothing) {
  // Each case sends its headers with Expect: 100-continue, deletes the app while the handler waits
  // for the body, then sends the body.
  struct Case {
    std::string path, body;
    // A host of the app, which its deletion leaves behind.
    std::string left_host;
  } cases[] = {
      {"/api/apps/web/config", R"({"key":"port","value":"8080"})"},
      {"/api/apps/web/config", R"({"key":"node","value":"local"})"},
      {"/api/apps/web/env", R"({"vars":{"A":"secret"}})"},
      {"/api/apps/web/jobs", R"({"name":"n","schedule":"@every 1h","cmd":"true"})"},
      {"/api/apps/web/domains", R"({"host":"shop.example.com"})"},
      {"/api/apps/web/cert", certPair("web.example.com").dump()},
      {"/api/apps/web/services/redis", "{}"},
      {"/api/apps/web/domains/left.example.com/proxy", R"({"proxied":true})", "left.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 50));
    // The app is created anew each round; the previous round ended with it deleted.
    createApp("web");
    if (!c.left_host.empty()) {
      // This host outlives the deletion, so the proxy route has a stored domain it could change.
      ASSERT_TRUE(domains::Add(data_, "web", c.left_host, "app", false).has_value());
    }
    // A raw socket is used because the body must be held back, which the call helper does not
    // allow.
    base::UniqueFd fd(connect());
    testing::sendText(fd.Get(), fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                                            "{}\r\nContent-Type: application/json\r\n"
                                            "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                                            c.path, testing::kToken, c.body.size()));
    std::string reply;
    // The handler has passed its first look at the app and asked for the body.
    ASSERT_EQ(testing::readFor(fd.Get(), reply, "100 Continue"), testing::ReadEnd::kFound) << reply;
    // The deletion runs while the first request is still open, on its own connection.
    ASSERT_EQ(call("DELETE", "/api/apps/web").status, 200);
    // The snapshot taken right after the deletion is what the late change must leave unchanged.
    const auto deleted = contentsUnder(data_);
    fakes_.ClearCalls("docker");
    testing::sendText(fd.Get(), c.body);
    reply.clear();
    // An error body ends in "\"}\n", so reading up to it collects the whole reply.
    ASSERT_EQ(testing::readFor(fd.Get(), reply, "\"}\n"), testing::ReadEnd::kFound) << reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"error\":\"no such app \\\"web\\\"\"}\n")) << reply;
    EXPECT_FALSE(base::Exists(data_ + "/apps/web.json"));
    EXPECT_FALSE(base::Exists(data_ + "/env/web.age"));
    // domains::All must still load; without a left host, web must have no entry at all.
    auto hosts = domains::All(data_);
    ASSERT_TRUE(hosts.has_value()) << hosts.error().message;
    if (c.left_host.empty()) {
      EXPECT_FALSE(hosts->contains("web"));
    }
    // Nothing was written or run for the change: no certificate, no service, no new flag on a
    // host that the deletion left.
    EXPECT_EQ(contentsUnder(data_), deleted);
    EXPECT_TRUE(fakes_.Calls("docker").empty());
    if (!c.left_host.empty()) {
      // The left host is removed so the next round's web starts with no domains.
      ASSERT_TRUE(domains::Remove(data_, "web", c.left_host).has_value());
    }
  }
  // A later app of the name starts with nothing of the earlier one's.
  createApp("web");
  // The new web reads an empty config and no variables.
  EXPECT_EQ(call("GET", "/api/apps/web/config").body, "{}\n");
  EXPECT_EQ(call("GET", "/api/apps/web/env").body, "[]\n");
}

// Cases run in order: DATABASE_URL is set by "set" before "managed" tries to remove it.
TEST_F(HandlersTest, Environment) {
  createApp("web");
  EXPECT_EQ(call("GET", "/api/apps/web/env").body, "[]\n");
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"set", "POST", "/api/apps/web/env",
       "{\"vars\":{\"A\":\"1\",\"DATABASE_URL\":\"postgres://x\"}}", 200,
       "{\"status\":\"set — redeploy to apply\"}\n"},
      {"no vars", "POST", "/api/apps/web/env", "{\"vars\":{}}", 400,
       "{\"error\":\"expected {\\\"vars\\\": {\\\"KEY\\\": \\\"value\\\"}}\"}\n"},
      {"value of wrong type", "POST", "/api/apps/web/env", "{\"vars\":{\"A\":1}}", 400,
       "{\"error\":\"expected {\\\"vars\\\": {\\\"KEY\\\": \\\"value\\\"}}\"}\n"},
      {"bad key", "POST", "/api/apps/web/env", "{\"vars\":{\"1A\":\"x\"}}", 400, ""},
      {"managed", "DELETE", "/api/apps/web/env/DATABASE_URL", "", 400,
       "{\"error\":\"DATABASE_URL is managed by a service — remove the service instead\"}\n"},
      {"not set", "DELETE", "/api/apps/web/env/NOPE", "", 200,
       "{\"status\":\"unset — redeploy to apply\"}\n"},
      {"unset", "DELETE", "/api/apps/web/env/A", "", 200,
       "{\"status\":\"unset — redeploy to apply\"}\n"},
  };
  // Each row is checked only by status when its reply is empty, as for a key that starts with a
  // digit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
  }
  // Values are never sent, only the keys.
  EXPECT_EQ(call("GET", "/api/apps/web/env").body, "[\"DATABASE_URL\"]\n");
}

// A settings value must be sent as text even for numeric keys; a JSON number is answered with the
// hint.
TEST_F(HandlersTest, AppSettings) {
  createApp("web");
  EXPECT_EQ(call("GET", "/api/apps/web/config").body, "{}\n");
  const std::string hint =
      "{\"error\":\"expected {\\\"key\\\": \\\"port|healthPath|memoryMB|pidsLimit|node|stack\\\", "
      "\\\"value\\\": "
      "...}\"}\n";
  struct Case {
    std::string name, body;
    int status;
    std::string reply;
  } cases[] = {
      {"number as text", "{\"key\":\"port\",\"value\":\"8080\"}", 200,
       "{\"status\":\"set — takes effect on next deploy\"}\n"},
      {"number as number", "{\"key\":\"port\",\"value\":8080}", 400, hint},
      {"no key", "{\"value\":\"1\"}", 400, hint},
      {"unknown key", "{\"key\":\"colour\",\"value\":\"red\"}", 400, ""},
      {"node", "{\"key\":\"node\",\"value\":\"local\"}", 200,
       "{\"status\":\"assigned — takes effect on next deploy\"}\n"},
      {"unknown node", "{\"key\":\"node\",\"value\":\"far\"}", 400, ""},
  };
  // Only the first case stores a value; the node case answers "assigned" and is not shown by the
  // later read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call("POST", "/api/apps/web/config", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
  }
  // The port sent as "8080" is read back as the number 8080.
  EXPECT_EQ(call("GET", "/api/apps/web/config").body, "{\"port\":8080}\n");
}

// A job name may be added once; a second add with the same name is refused even with another
// command.
TEST_F(HandlersTest, ScheduledJobs) {
  createApp("web");
  EXPECT_EQ(call("GET", "/api/apps/web/jobs").body, "[]\n");
  auto added = call("POST", "/api/apps/web/jobs",
                    "{\"name\":\"nightly\",\"schedule\":\"0 3 * * *\",\"cmd\":\"echo hi\"}");
  EXPECT_EQ(added.status, 201);
  EXPECT_EQ(added.body, "{\"status\":\"added\"}\n");
  auto again = call("POST", "/api/apps/web/jobs",
                    "{\"name\":\"nightly\",\"schedule\":\"0 3 * * *\",\"cmd\":\"x\"}");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "{\"error\":\"a job named \\\"nightly\\\" already exists\"}\n");
  auto no_name = call("POST", "/api/apps/web/jobs", "{\"cmd\":\"x\"}");
  EXPECT_EQ(no_name.status, 400);
  EXPECT_EQ(no_name.body,
            "{\"error\":\"expected {\\\"name\\\": ..., \\\"schedule\\\": \\\"*/15 * * * *\\\", "
            "\\\"cmd\\\": "
            "\\\"...\\\"}\"}\n");
  EXPECT_EQ(call("GET", "/api/apps/web/jobs").body,
            "[{\"name\":\"nightly\",\"schedule\":\"0 3 * * *\",\"cmd\":\"echo hi\"}]\n");

  // Names outside the rule are answered without touching the file system.
  testkit::WriteFile(cron::LogPath(data_, "web", "nightly"), "# nightly\nhi\n");
  // Encoded slash, encoded dots, capitals and a dot inside the name, plus a valid name without a
  // log, all get the same 404, while nightly's log file exists.
  for (std::string name : {"a%2Fb", "%2E%2E", "Nightly", "ni.ghtly", "gone"}) {
    SCOPED_TRACE(name);
    auto res = call("GET", "/api/apps/web/jobs/" + name + "/log");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "{\"error\":\"no log for this job yet\"}\n");
  }
  // Logs come back as plain text, not JSON.
  auto log = call("GET", "/api/apps/web/jobs/nightly/log");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(log.body, "# nightly\nhi\n");

  EXPECT_EQ(call("DELETE", "/api/apps/web/jobs/nightly").body, "{\"status\":\"removed\"}\n");
  // Deleting the same job twice: the second time it no longer exists and answers 400.
  auto missing = call("DELETE", "/api/apps/web/jobs/nightly");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"error\":\"no job named \\\"nightly\\\"\"}\n");
}

// Starts with no app certificate and no default one.
TEST_F(HandlersTest, Certificates) {
  createApp("web");
  EXPECT_EQ(call("GET", "/api/certs").body, "{\"certs\":[],\"default\":false}\n");
  EXPECT_EQ(call("GET", "/api/apps/web/cert").body,
            "{\"certs\":[],\"custom\":false,\"default\":false}\n");
  auto missing = call("POST", "/api/apps/web/cert", "{\"certPem\":\"x\"}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.body.starts_with("{\"error\":\"expected {\\\"certPem\\\": ")) << missing.body;
  // Both fields present but not PEM: refused for what they hold, not with the "expected" hint.
  auto bad = call("POST", "/api/apps/web/cert", "{\"certPem\":\"x\",\"keyPem\":\"y\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.body.starts_with("{\"error\":\"expected")) << bad.body;

  // A real pair, installed; Traefik is made anew through the fake docker.
  nlohmann::json body = certPair("web.example.com");
  // A real pair installs and the app is then marked custom with one certificate named after it.
  auto added = call("POST", "/api/apps/web/cert", body.dump());
  EXPECT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.body,
            "{\"status\":\"installed — this app now serves your certificate, redeploy to drop the "
            "ACME resolver\"}\n");
  auto listed = parseJSON(call("GET", "/api/apps/web/cert").body);
  EXPECT_EQ(listed["custom"], true);
  ASSERT_EQ(listed["certs"].size(), 1u);
  EXPECT_EQ(listed["certs"][0]["name"], "web");
  EXPECT_EQ(listed["certs"][0]["hosts"], nlohmann::json::array({"web.example.com"}));

  // After removal the certificate list is empty again.
  auto removed = call("DELETE", "/api/apps/web/cert");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "{\"status\":\"removed — back to Let's Encrypt on next deploy\"}\n");
  EXPECT_EQ(call("GET", "/api/certs").body, "{\"certs\":[],\"default\":false}\n");
}

// Before any log exists the build log route answers 404 and the history is an empty list.
TEST_F(HandlersTest, BuildLogAndHistory) {
  createApp("web");
  auto none = call("GET", "/api/apps/web/logs");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\":\"no builds yet for \\\"web\\\"\"}\n");
  EXPECT_EQ(call("GET", "/api/apps/web/deploys").body, "[]\n");
  // The part after "web-" in the log's name is what the history reports as sha.
  testkit::WriteFile(data_ + "/builds/web-0123456789ab.log", "step 1\nstep 2\n");
  auto log = call("GET", "/api/apps/web/logs");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(log.body, "step 1\nstep 2\n");
  auto history = parseJSON(call("GET", "/api/apps/web/deploys").body);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["sha"], "0123456789ab");
  // With no container the build is not live, and no liveStatus is given since none runs.
  EXPECT_EQ(history[0]["live"], false);
  // No container is an answer: nothing runs, which is known.
  EXPECT_FALSE(history[0].contains("liveStatus")) << history.dump();

  // A newer log that is a link to nowhere is named, not passed over for the older one.
  const std::string link = data_ + "/builds/web-000000000000.log";
  // The link points at a file that does not exist.
  ASSERT_EQ(::symlink(dir_.Sub("unmounted/web.log").c_str(), link.c_str()), 0);
  auto dangling = call("GET", "/api/apps/web/logs");
  EXPECT_EQ(dangling.status, 404);
  // The error names both the link and its missing target.
  EXPECT_EQ(parseJSON(dangling.body)["error"], "open " + link + ": symbolic link to " +
                                                   dir_.Sub("unmounted/web.log") +
                                                   ", which is missing");
}

// An engine that hangs cannot say which build runs: the history comes within the look's limit,
// nothing in it is live, and every entry says that this is unknown and why.
TEST_F(HandlersTest, BuildHistoryWithAHungEngineSaysTheLiveBuildIsUnknown) {
  // Two build logs give two history entries, each of which must carry the unknown status.
  createApp("web");
  testkit::WriteFile(data_ + "/builds/web-0123456789ab.log", "built\n");
  testkit::WriteFile(data_ + "/builds/web-ba9876543210.log", "built\n");
  // Looks at the engine are cut to 300ms for this test, so the wait is short.
  testkit::ShortLooks short_looks(std::chrono::milliseconds(300));
  // With no rules and a default of 60000ms sleep, every docker call hangs past the look's limit.
  fakes_.SetTable("docker",
                  {{"rules", nlohmann::json::array()}, {"default", {{"sleep_ms", 60000}}}});
  auto res = call("GET", "/api/apps/web/deploys");
  EXPECT_EQ(res.status, 200);
  auto history = parseJSON(res.body);
  ASSERT_EQ(history.size(), 2u) << res.body;
  for (const auto& d : history) {
    EXPECT_EQ(d["live"], false);
    // The limit appears in the status text, matching the 300ms set above.
    EXPECT_EQ(d["liveStatus"], "unknown (no answer within 300ms)");
  }
}

// Without a Cloudflare token every DNS step answers the same local-only message, which appears in
// each 201 reply.
TEST_F(HandlersTest, AddAndRemoveAppDomains) {
  createApp("web");
  const std::string local =
      "no cloudflare token — hostname mapped locally only (dns record not created)";
  // addAppDomain defaults kind to "app" and proxy to whether kind is "app", so an absent or null
  // proxy gives "true" and an explicit false gives "false".
  struct Case {
    std::string name, body;
    int status;
    std::string reply;
  } cases[] = {
      {"kind and proxy left out", "{\"host\":\"shop.example.com\"}", 201,
       "{\"host\":\"shop.example.com\",\"kind\":\"app\",\"dns\":\"" + local +
           "\",\"proxy\":\"true\"}\n"},
      {"proxy null", "{\"host\":\"b.example.com\",\"proxy\":null}", 201,
       "{\"host\":\"b.example.com\",\"kind\":\"app\",\"dns\":\"" + local +
           "\",\"proxy\":\"true\"}\n"},
      {"proxy off", "{\"host\":\"c.example.com\",\"kind\":\"app\",\"proxy\":false}", 201,
       "{\"host\":\"c.example.com\",\"kind\":\"app\",\"dns\":\"" + local +
           "\",\"proxy\":\"false\"}\n"},
      {"no host", "{\"kind\":\"app\"}", 400,
       "{\"error\":\"expected {\\\"host\\\": \\\"shop.example.com\\\", \\\"kind\\\": "
       "\\\"app|download\\\"}\"}\n"},
      {"download without s3", "{\"host\":\"dl.example.com\",\"kind\":\"download\"}", 400,
       "{\"error\":\"download domains need s3 first\"}\n"},
      {"taken", "{\"host\":\"shop.example.com\"}", 400, ""},
      {"another app's own host", "{\"host\":\"shop.apps.local\"}", 400,
       "{\"error\":\"shop.apps.local is app \\\"shop\\\"'s own host under the apps domain; no "
       "other app can claim it\"}\n"},
      {"the apps domain", "{\"host\":\"apps.local\",\"kind\":\"app\"}", 400,
       "{\"error\":\"apps.local is the apps domain, under which every app has its own host\"}\n"},
      {"bad host", "{\"host\":\"not a host\"}", 400, ""},
  };
  // Cases share one app, so "taken" fails because the first case already stored shop.example.com.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call("POST", "/api/apps/web/domains", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
  }
  // The S3_BUCKET check comes before domains::Add, so the refused download host was never stored.
  EXPECT_EQ(testkit::ReadFile(data_ + "/domains.json").find("dl.example.com"), std::string::npos);
  // With a bucket the host is stored, and the download site needs the store's backup key.
  ASSERT_TRUE(secrets::Set(data_, "web", {{"S3_BUCKET", "web"}}).has_value());
  // Now the bucket check passes and the host is stored, but dl::Ensure then fails for want of the
  // backup key, so the reply is 500 with the host already kept.
  auto no_key =
      call("POST", "/api/apps/web/domains", "{\"host\":\"dl.example.com\",\"kind\":\"download\"}");
  EXPECT_EQ(no_key.status, 500);
  EXPECT_EQ(no_key.body, "{\"error\":\"no garage backup key — provision an s3 bucket first\"}\n");
  EXPECT_NE(testkit::ReadFile(data_ + "/domains.json").find("dl.example.com"), std::string::npos);
  // Every removal makes the download site follow the download hosts that are left.
  auto removal = call("DELETE", "/api/apps/web/domains/dl.example.com");
  EXPECT_EQ(removal.status, 200) << removal.body;
  EXPECT_EQ(call("DELETE", "/api/apps/web/domains/b.example.com").body,
            "{\"status\":\"removed\"}\n");
  // The host is gone, so domains::Remove fails and the route answers 400.
  auto again = call("DELETE", "/api/apps/web/domains/b.example.com");
  EXPECT_EQ(again.status, 400);
  auto hosts = parseJSON(call("GET", "/api/apps/web/domains").body);
  // Two hosts remain, in the order they were added, not sorted.
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0]["host"], "shop.example.com");
  EXPECT_EQ(hosts[1]["host"], "c.example.com");
}

// An app with no custom domains lists null, not an empty array.
TEST_F(HandlersTest, AppDomainsAndTheirProxyFlag) {
  createApp("web");
  EXPECT_EQ(call("GET", "/api/apps/web/domains").body, "null\n");
  ASSERT_TRUE(domains::Add(data_, "web", "shop.example.com", "app", true).has_value());
  EXPECT_EQ(call("GET", "/api/apps/web/domains").body,
            "[{\"host\":\"shop.example.com\",\"kind\":\"app\",\"proxy\":true}]\n");

  // No body at all fails decoding and gets the hint.
  auto empty = call("POST", "/api/apps/web/domains/shop.example.com/proxy");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"expected {\\\"proxied\\\": true|false}\"}\n");
  // An empty object decodes with proxied left false, so this turns the proxy off.
  auto off = call("POST", "/api/apps/web/domains/shop.example.com/proxy", "{}");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body,
            "{\"status\":\"no cloudflare token — hostname mapped locally only (dns record not "
            "created)\"}\n");
  // With the proxy off the listing drops the proxy field for that host.
  EXPECT_EQ(call("GET", "/api/apps/web/domains").body,
            "[{\"host\":\"shop.example.com\",\"kind\":\"app\"}]\n");
  // A host the app does not have is refused by domains::SetProxy.
  auto other = call("POST", "/api/apps/web/domains/other.example.com/proxy", "{\"proxied\":true}");
  EXPECT_EQ(other.status, 400);
}

// Starts with no keys; a body without "key" gets the hint.
TEST_F(HandlersTest, AccessKeys) {
  EXPECT_EQ(call("GET", "/api/keys").body, "[]\n");
  const std::string hint =
      "{\"error\":\"expected {\\\"name\\\": ..., \\\"key\\\": \\\"ssh-ed25519 ...\\\", "
      "\\\"apps\\\": [...]}\"}\n";
  EXPECT_EQ(call("POST", "/api/keys", "{\"name\":\"x\"}").body, hint);
  // A key that does not parse is refused with its own message, not the hint.
  auto bad = call("POST", "/api/keys", "{\"name\":\"x\",\"key\":\"ssh-ed25519 AAAA\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("{\"error\":\"not a valid SSH public key")) << bad.body;

  // alice's list is empty, and is listed as null.
  auto alice = call("POST", "/api/keys", keyBody("alice", "[]"));
  EXPECT_EQ(alice.status, 201) << alice.body;
  auto fp = parseJSON(alice.body);
  EXPECT_EQ(fp["name"], "alice");
  EXPECT_TRUE(fp["fingerprint"].get<std::string>().starts_with("SHA256:"));
  // bob is limited to web, and his list comes back as given.
  ASSERT_EQ(call("POST", "/api/keys", keyBody("bob", "[\"web\"]")).status, 201);
  auto listed = parseJSON(call("GET", "/api/keys").body);
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& row : listed) {
    if (row["name"] == "alice") {
      EXPECT_TRUE(row["apps"].is_null());
      EXPECT_EQ(row["fingerprint"], fp["fingerprint"]);
    } else {
      EXPECT_EQ(row["apps"], nlohmann::json::array({"web"}));
    }
  }
  // A key list file that names no app: listed as an empty list.
  testkit::WriteFile(data_ + "/keys/bob.acl", "", 0600);
  for (const auto& row : parseJSON(call("GET", "/api/keys").body)) {
    if (row["name"] == "bob") {
      EXPECT_EQ(row["apps"], nlohmann::json::array());
    }
  }

  // A file that holds no usable key has no row and fails nothing; it counts for no key, so it
  // may go, whatever else is left.
  testkit::WriteFile(data_ + "/keys/junk.pub", "garbage not a key\n", 0600);
  auto with_junk = call("GET", "/api/keys");
  EXPECT_EQ(with_junk.status, 200) << with_junk.body;
  EXPECT_EQ(parseJSON(with_junk.body).size(), 2u) << with_junk.body;
  // bob and junk can go because alice remains.
  EXPECT_EQ(call("DELETE", "/api/keys/bob").body, "{\"status\":\"removed\"}\n");
  EXPECT_EQ(call("DELETE", "/api/keys/junk").body, "{\"status\":\"removed\"}\n");
  // With only alice left, removing her and removing an unknown name get the same last-key refusal.
  for (std::string name : {"alice", "nobody"}) {
    SCOPED_TRACE(name);
    auto last = call("DELETE", "/api/keys/" + name);
    EXPECT_EQ(last.status, 400);
    EXPECT_EQ(last.body,
              "{\"error\":\"cannot remove the last key — you would lock yourself out\"}\n");
  }
}

// bob must exist first so the second case can try to replace him.
TEST_F(HandlersTest, AKeyWhoseAppListIsRefusedIsNotAdded) {
  ASSERT_EQ(call("POST", "/api/keys", keyBody("bob", "[\"web\"]")).status, 201);
  const std::string bob_key = testkit::ReadFile(data_ + "/keys/bob.pub");
  struct Case {
    std::string name, key;
  } cases[] = {{"a new key", "carol"}, {"a key that replaces one", "bob"}};
  // Both cases send a list with one invalid app name; both are refused before any file changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json body = {{"name", c.key},
                                 {"key", makeKey(c.key + "-new")},
                                 {"apps", nlohmann::json::array({"web", "Bad App"})}};
    auto res = call("POST", "/api/keys", body.dump());
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"invalid app name \\\"Bad App\\\"\"}\n");
  }
  // Neither key reaches more than before: carol is not there, bob keeps his key and his list.
  auto listed = parseJSON(call("GET", "/api/keys").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "bob");
  EXPECT_EQ(listed[0]["apps"], nlohmann::json::array({"web"}));
  // bob's stored key is byte for byte the one from before.
  EXPECT_EQ(testkit::ReadFile(data_ + "/keys/bob.pub"), bob_key);
  EXPECT_FALSE(base::Exists(data_ + "/keys/carol.pub"));

  // A list that passes but cannot be written takes the key away again.
  ASSERT_TRUE(base::MkdirAll(data_ + "/keys/dave.acl/in-the-way", 0700));
  auto failed = call("POST", "/api/keys", keyBody("dave", "[\"web\"]"));
  EXPECT_EQ(failed.status, 500) << failed.body;
  // The key written for dave is taken away again after the list fails.
  EXPECT_FALSE(base::Exists(data_ + "/keys/dave.pub"));
}

// A key is never stored before its app list, so that a crash between the two writes leaves a
// key with the list it was given, or no key, but never a key that reaches every app; a key that
// replaces another under the same name takes the old one away first, which would otherwise hold
// the new list for a moment. The order in which the files change is watched with inotify.
TEST_F(HandlersTest, AKeyIsStoredAfterItsAppList) {
  // The keys folder must exist before inotify can watch it.
  const std::string keys = data_ + "/keys";
  ASSERT_TRUE(base::MkdirAll(keys, 0700));
  // Non-blocking, so the changes reader stops when no events remain instead of waiting.
  base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch.Valid());
  // Creates and moves in are "+", deletes and moves out are "-", which covers writes done by
  // rename.
  ASSERT_GE(::inotify_add_watch(watch.Get(), keys.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM),
            0);
  // changes lists what happened to bob's two files since the last call: "+" a file that
  // appeared or was replaced, "-" one that went.
  auto changes = [&] {
    std::vector<std::string> out;
    // Aligned for inotify_event so the cast below is valid at the start of the buffer.
    alignas(inotify_event) char buf[8192];
    // Reads until read returns no bytes or -1, which on this non-blocking descriptor means nothing
    // is pending.
    for (ssize_t n; (n = ::read(watch.Get(), buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string name = e->len > 0 ? std::string(e->name) : "";
        if (name == "bob.pub" || name == "bob.acl")
          out.push_back(((e->mask & (IN_DELETE | IN_MOVED_FROM)) ? "-" : "+") + name);
        // Each event is a fixed header followed by len bytes of name, so the next event starts
        // there.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  };
  // Two different keys, to tell a change of list from a change of key under the name bob.
  const std::string first = makeKey("bob-1"), second = makeKey("bob-2");
  struct Case {
    std::string name, key;
    nlohmann::json apps;
    std::vector<std::string> changes;
  } cases[] = {
      {"a new key with a list", first, {"web"}, {"+bob.acl", "+bob.pub"}},
      {"the same key with another list", first, {"web", "shop"}, {"+bob.acl", "+bob.pub"}},
      {"another key under the name", second, {"shop"}, {"-bob.pub", "+bob.acl", "+bob.pub"}},
      {"every app", second, nlohmann::json::array(), {"-bob.acl", "+bob.pub"}},
  };
  // Each case's events are read right after its call, so only that call's changes are counted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json body = {{"name", "bob"}, {"key", c.key}, {"apps", c.apps}};
    auto res = call("POST", "/api/keys", body.dump());
    ASSERT_EQ(res.status, 201) << res.body;
    EXPECT_EQ(changes(), c.changes);
    auto listed = parseJSON(call("GET", "/api/keys").body);
    ASSERT_EQ(listed.size(), 1u);
    // An empty apps list is listed as null, any other as given.
    EXPECT_EQ(listed[0]["apps"], c.apps.empty() ? nlohmann::json() : c.apps);
  }
}

// Five rounds raise the chance that the two removals overlap.
TEST_F(HandlersTest, ConcurrentKeyRemovalsLeaveOneKey) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The names differ each round so leftovers from an earlier round cannot match.
    ASSERT_EQ(call("POST", "/api/keys", keyBody("a" + std::to_string(round))).status, 201);
    ASSERT_EQ(call("POST", "/api/keys", keyBody("b" + std::to_string(round))).status, 201);
    std::atomic<int> removed{0};
    std::vector<std::thread> threads;
    for (std::string name : {"a", "b"}) {
      // name is copied into the thread; round and removed are shared by reference and outlive the
      // joins.
      threads.emplace_back([&, name] {
        if (call("DELETE", "/api/keys/" + name + std::to_string(round)).status == 200) ++removed;
      });
    }
    for (auto& t : threads) t.join();
    // Exactly one removal may succeed: the other must find only the last key and be refused.
    EXPECT_EQ(removed, 1);
    ASSERT_EQ(parseJSON(call("GET", "/api/keys").body).size(), 1u);
    // Start the next round from no key at all.
    auto keys = base::ListDir(data_ + "/keys");
    ASSERT_TRUE(keys.has_value());
    // All files in keys are deleted so the next round starts with no key at all.
    for (const auto& f : *keys) ASSERT_TRUE(base::RemoveFile(data_ + "/keys/" + f).has_value());
  }
}

// Before the app exists the route answers 404, like other routes for an absent app.
TEST_F(HandlersTest, ProvisionService) {
  auto missing = call("POST", "/api/apps/web/services/redis");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"no such app \\\"web\\\"\"}\n");
  createApp("web");
  // servicekind::testing supplies a kind name that is unknown and the error it should give.
  const std::string no_kind = servicekind::testing::NoKind();
  const nlohmann::json unknown_kind = {{"error", servicekind::testing::UnknownKindError(no_kind)}};
  auto unknown = call("POST", "/api/apps/web/services/" + no_kind, "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(parseJSON(unknown.body), unknown_kind) << unknown.body;
  // No body at all asks for the app's own service.
  auto made = call("POST", "/api/apps/web/services/redis");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body, "{\"provisioned\":\"redis\",\"from\":\"\",\"set\":[\"REDIS_URL\"]}\n");
  auto env = secrets::Get(data_, "web");
  ASSERT_TRUE(env.has_value());
  // The URL written to web's variables uses the default user.
  EXPECT_TRUE(env->at("REDIS_URL").starts_with("redis://default:"));

  // Sharing copies the source's settings; removing the shared service only drops the sharing.
  createApp("api");
  // Sharing needs the source to have that service; web has no postgres.
  auto lacking = call("POST", "/api/apps/api/services/postgres", "{\"from\":\"web\"}");
  EXPECT_EQ(lacking.status, 400);
  EXPECT_EQ(lacking.body,
            "{\"error\":\"web has no postgres provisioned — run: stavelin services add web "
            "postgres\"}\n");
  // Sharing web's redis copies web's REDIS_URL into api.
  auto shared = call("POST", "/api/apps/api/services/redis", "{\"from\":\"web\"}");
  EXPECT_EQ(shared.status, 201) << shared.body;
  EXPECT_EQ(shared.body, "{\"provisioned\":\"redis\",\"from\":\"web\",\"set\":[\"REDIS_URL\"]}\n");
  auto api_env = secrets::Get(data_, "api");
  ASSERT_TRUE(api_env.has_value());
  EXPECT_EQ(api_env->at("REDIS_URL"), env->at("REDIS_URL"));
  // Dropping the shared service removes api's variable but leaves web's container.
  auto removed = call("DELETE", "/api/apps/api/services/redis");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "{\"status\":\"removed — redeploy to apply\"}\n");
  api_env = secrets::Get(data_, "api");
  ASSERT_TRUE(api_env.has_value());
  EXPECT_FALSE(api_env->contains("REDIS_URL"));
  EXPECT_FALSE(fakes_.DockerContainer("stavelin-redis-web").is_null());

  // The app's own service goes with its container.
  EXPECT_EQ(call("DELETE", "/api/apps/web/services/redis").status, 200);
  EXPECT_TRUE(fakes_.DockerContainer("stavelin-redis-web").is_null());
  // An unknown kind is refused on removal too, with the same error.
  auto bad = call("DELETE", "/api/apps/web/services/" + no_kind);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parseJSON(bad.body), unknown_kind) << bad.body;
}

// A fresh app is listed as not deployed, with its host under the apps domain.
TEST_F(HandlersTest, AppListingRestartRunAndDisk) {
  createApp("web");
  EXPECT_EQ(call("GET", "/api/apps").body,
            "[{\"name\":\"web\",\"status\":\"not deployed\",\"url\":\"web.apps.local\"}]\n");
  // With no container the restart fails with 400 and the hint about deployment.
  auto restart = call("POST", "/api/apps/web/restart");
  EXPECT_EQ(restart.status, 400);
  EXPECT_TRUE(parseJSON(restart.body)["error"].get<std::string>().starts_with(
      "restart failed (is the app deployed?): "));
  // A run without cmd gets the hint; with cmd but no container it answers ok false, not an HTTP
  // error.
  EXPECT_EQ(call("POST", "/api/apps/web/run", "{}").body,
            "{\"error\":\"expected {\\\"cmd\\\": \\\"...\\\"}\"}\n");
  EXPECT_EQ(call("POST", "/api/apps/web/run", "{\"cmd\":\"ls\"}").body,
            "{\"output\":\"\",\"ok\":false,\"error\":\"app \\\"web\\\" is not deployed\"}\n");

  // Starting a container named app-web through the fake docker makes web count as running.
  auto started = base::RunCombined({"docker", "run", "-d", "--name", "app-web", "web:latest"});
  ASSERT_TRUE(started.ok()) << started.out;
  EXPECT_EQ(parseJSON(call("GET", "/api/apps").body)[0]["status"], "running");
  EXPECT_EQ(call("POST", "/api/apps/web/restart").body, "{\"status\":\"restarted\"}\n");
  // A command that fails still answers 200, with its output.
  fakes_.Answer("docker", "^exec app-web timeout -k 5 30 sh -c false-ish$", 3, "partial output\n");
  fakes_.Answer("docker", "^exec app-web timeout -k 5 30 sh -c echo hi$", 0, "hi\n");
  auto failed = call("POST", "/api/apps/web/run", "{\"cmd\":\"false-ish\"}");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body,
            "{\"output\":\"partial output\\n\",\"ok\":false,\"error\":\"exit status 3\"}\n");
  EXPECT_EQ(call("POST", "/api/apps/web/run", "{\"cmd\":\"echo hi\"}").body,
            "{\"output\":\"hi\\n\",\"ok\":true,\"error\":\"\"}\n");

  EXPECT_EQ(call("POST", "/api/apps/web/rollback", "{}").body,
            "{\"error\":\"expected {\\\"sha\\\": \\\"\\u003cprefix\\u003e\\\"}\"}\n");
  auto no_image = call("POST", "/api/apps/web/rollback", "{\"sha\":\"abc\"}");
  EXPECT_EQ(no_image.status, 400);
  EXPECT_EQ(no_image.body, "{\"error\":\"no image for web matching \\\"abc\\\"\"}\n");

  // Three images: web at 1.5GB and localhost:5000/web at 10MB count for web, web-api does not;
  // 1,500,000,000 + 10,000,000 = 1,510,000,000 bytes over 2 images.
  fakes_.Answer("docker", "^images --format", 0,
                "web\t1.5GB\nlocalhost:5000/web\t10MB\nweb-api\t1GB\n");
  EXPECT_EQ(call("GET", "/api/apps/web/disk").body, "{\"images\":2,\"bytes\":1510000000}\n");
}

// Each query maps to exactly one docker logs call whose arguments are checked whole.
TEST_F(HandlersTest, RuntimeLogsAskForACappedTail) {
  createApp("web");
  fakes_.Answer("docker", "^logs ", 0, "one\ntwo\n");
  // Missing, non-numeric, zero and negative tails fall back to 200; 5000 is cut to 2000; only
  // timestamps=true adds -t.
  struct Case {
    std::string query, args;
  } cases[] = {
      {"", "logs --tail 200 app-web"},
      {"?tail=abc", "logs --tail 200 app-web"},
      {"?tail=0", "logs --tail 200 app-web"},
      {"?tail=-3", "logs --tail 200 app-web"},
      {"?tail=5000", "logs --tail 2000 app-web"},
      {"?tail=50&since=10m&timestamps=true", "logs --tail 50 --since 10m -t app-web"},
      {"?timestamps=1", "logs --tail 200 app-web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    fakes_.ClearCalls("docker");
    auto res = call("GET", "/api/apps/web/runtime-logs" + c.query);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, "one\ntwo\n");
    auto calls = fakes_.Calls("docker");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Line(), c.args);
  }
}

// The container's log reaches the client line by line while docker still writes it, and the
// failure that ends it follows the text.
TEST_F(HandlersTest, RuntimeLogsStreamAsTheyCome) {
  createApp("web");
  // A docker script in its own folder, put first on PATH, takes the place of the fake for this
  // test.
  std::string bin = dir_.Sub("slow-bin");
  std::string flag = dir_.Sub("go-on");
  // The script prints one line, waits for the flag file for at most 400 × 0.05s = 20s, then prints
  // a second line and exits 1.
  testkit::WriteFile(bin + "/docker",
                     "#!/bin/sh\n"
                     "echo first line\n"
                     "i=0\n"
                     "while [ ! -e '" +
                         flag +
                         "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                         "echo second line\n"
                         "exit 1\n",
                     0755);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  // A raw connection, so the text can be read while it still arrives.
  base::UniqueFd fd(connect());
  std::string req = "GET /api/apps/web/runtime-logs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                    std::string(testing::kToken) + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd.Get(), req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
  std::string text;
  // Both checks are kept as bools and asserted after PATH is restored, so a failed ASSERT cannot
  // leave the script on PATH.
  bool first = testing::readFor(fd.Get(), text, "first line\n") == testing::ReadEnd::kFound;
  // The second line must not have come yet: the first one was sent alone.
  bool early = text.find("second line") == std::string::npos;
  // The text is made by a background task of the server, which waits for it when it goes.
  bool counted = !server_->WaitTasks(std::chrono::milliseconds(0));
  // Creating the flag lets the script go on to its second line and its exit.
  testkit::WriteFile(flag, "");
  // "\r\n0\r\n\r\n" is the last chunk of a chunked reply, so the stream has ended.
  bool rest = testing::readFor(fd.Get(), text, "\r\n0\r\n\r\n") == testing::ReadEnd::kFound;
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(first) << text;
  EXPECT_TRUE(early) << text;
  EXPECT_TRUE(counted);
  ASSERT_TRUE(rest) << text;
  // Once the stream ends the background task must finish within 10 seconds.
  EXPECT_TRUE(server_->WaitTasks(std::chrono::seconds(10)));
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 ")) << text;
  EXPECT_NE(text.find("second line\n"), std::string::npos) << text;
  // The failure comes as a JSON error after the text, inside the same 200 reply.
  EXPECT_NE(
      text.find("{\"error\":\"reading runtime logs (is the app deployed?): exit status 1\"}\n"),
      std::string::npos)
      << text;
}

// A worker app and a system app get no wildcard row; a domain of "gone", which is not an app, is
// not listed.
TEST_F(HandlersTest, DomainList) {
  createApp("web");
  createApp("worker");
  createApp("sys");
  // The files are overwritten after creation to mark the kinds.
  testkit::WriteFile(data_ + "/apps/worker.json", "{\"kind\": \"worker\"}\n", 0600);
  testkit::WriteFile(data_ + "/apps/sys.json", "{\"system\": true}\n", 0600);
  ASSERT_TRUE(domains::Add(data_, "web", "shop.example.com", "app", true).has_value());
  ASSERT_TRUE(domains::Add(data_, "worker", "a.example.com", "download", false).has_value());
  ASSERT_TRUE(domains::Add(data_, "gone", "old.example.com", "app", false).has_value());
  // allDomains sorts by host, so a.example.com comes before shop.example.com and web.apps.local.
  EXPECT_EQ(
      call("GET", "/api/domains").body,
      "[{\"app\":\"worker\",\"host\":\"a.example.com\",\"kind\":\"download\",\"cert\":\"auto\"},"
      "{\"app\":\"web\",\"host\":\"shop.example.com\",\"kind\":\"app\",\"cert\":\"auto\",\"proxy\":"
      "true},"
      "{\"app\":\"web\",\"host\":\"web.apps.local\",\"kind\":\"wildcard\",\"cert\":\"auto\"}]\n");
  // The app's own certificate marks all its rows; a default certificate marks none.
  ASSERT_EQ(call("POST", "/api/apps/web/cert", certPair("shop.example.com").dump()).status, 201);
  // "default" is not an app, so its certificate marks no row.
  ASSERT_EQ(call("POST", "/api/apps/default/cert", certPair("any.example.com").dump()).status, 201);
  for (const auto& row : parseJSON(call("GET", "/api/domains").body)) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["cert"], row["app"] == "web" ? "custom" : "auto");
  }
}

// 40 custom hosts plus web's and blog's wildcard hosts give 42 probes.
TEST_F(HandlersTest, DomainProbeIsBoundedAndFollowsTheTLSRule) {
  createApp("web");
  createApp("blog");
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(domains::Add(data_, "web", "h" + std::to_string(i) + ".example.com", "app", false)
                    .has_value());
  }
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0, most = 0;
  bool released = false;
  std::vector<std::string> urls;
  // Each probe records its URL, raises the in-flight count and then blocks until released, so the
  // count climbs to the number of workers.
  server_->SetProbe([&](const std::string& url) {
    std::unique_lock lock(mu);
    urls.push_back(url);
    most = std::max(most, ++inflight);
    cv.notify_all();
    // wait_for drops the lock while waiting; the 10-second limit keeps a failed run from hanging.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    --inflight;
    return uptime::ProbeResult{.OK = true, .Status = 200, .Ms = 1};
  });
  base::HttpResponse res;
  // The request runs in its own thread, since its probes block until the main thread releases
  // them.
  std::thread client([&] { res = call("GET", "/api/domains/probe"); });
  {
    std::unique_lock lock(mu);
    // min(kMaxProbes, 42) is 16 workers, so 16 probes block at once and no more start.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inflight == 16; }));
    released = true;
    cv.notify_all();
  }
  client.join();
  EXPECT_EQ(res.status, 200);
  // No more than 16 probes were in flight at any moment.
  EXPECT_EQ(most, 16);
  auto results = parseJSON(res.body);
  // Results are keyed by host, so each of the 42 hosts appears once.
  EXPECT_EQ(results.size(), 42u);
  EXPECT_EQ(results["h7.example.com"], parseJSON("{\"ok\":true,\"status\":200,\"ms\":1}"));
  // Without ACME or an installed certificate the apps are served over plain HTTP.
  EXPECT_EQ(std::count_if(urls.begin(), urls.end(),
                          [](const auto& u) { return u.starts_with("http://"); }),
            42);

  // blog gets its own certificate, which the test expects to turn its probe to https.
  ASSERT_EQ(call("POST", "/api/apps/blog/cert", certPair("blog.example.com").dump()).status, 201);
  urls.clear();
  // The second probe answers at once with a failure, so no release is needed.
  server_->SetProbe([&](const std::string& url) {
    std::lock_guard lock(mu);
    urls.push_back(url);
    return uptime::ProbeResult{.OK = false, .Error = "refused"};
  });
  ASSERT_EQ(call("GET", "/api/domains/probe").status, 200);
  // Sorted so binary_search can find each URL.
  std::sort(urls.begin(), urls.end());
  EXPECT_TRUE(std::binary_search(urls.begin(), urls.end(), "https://blog.apps.local"));
  // web has no certificate and no ACME, so its host stays on plain http.
  EXPECT_TRUE(std::binary_search(urls.begin(), urls.end(), "http://web.apps.local"));
}

}  // namespace
}  // namespace stavelin::api
