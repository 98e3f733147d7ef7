// The handlers of apps, jobs, certificates, environment, settings, domains, logs and keys,
// through the real HTTP layer, on real files, git and ssh-keygen.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/test_support.h"
#include "internal/cron/cron.h"
#include "internal/domains/domains.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/secrets.h"

namespace stavelin::api {
namespace {

using testing::ApiFixture;
using testing::parseJSON;

class HandlersTest : public ApiFixture {
 protected:
  void createApp(const std::string& name) {
    ASSERT_EQ(call("POST", "/api/apps", "{\"name\":\"" + name + "\"}").status, 201);
  }
  std::string makeKey(const std::string& name) {
    std::string path = dir_.Sub(name);
    auto r =
        base::RunCombined({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path});
    EXPECT_TRUE(r.ok()) << r.out;
    return testkit::ReadFile(path + ".pub");
  }
  std::string keyBody(const std::string& name, const std::string& extra = "") {
    nlohmann::json b = {{"name", name}, {"key", makeKey(name)}};
    if (!extra.empty()) b["apps"] = nlohmann::json::parse(extra);
    return b.dump();
  }
};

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
      {"bad stack", "{\"name\":\"api\",\"stack\":\"Bad Stack\"}", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call("POST", "/api/apps", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
  }
  EXPECT_TRUE(base::IsDir(gitserver::RepoPath(data_, "web")));
  EXPECT_FALSE(base::Exists(gitserver::RepoPath(data_, "default")));
  // A stack that is refused leaves the repository made.
  EXPECT_TRUE(base::IsDir(gitserver::RepoPath(data_, "api")));
  EXPECT_EQ(call("GET", "/api/apps/web/config").body, "{\"stack\":\"shop\"}\n");
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call("POST", "/api/apps/web/config", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
  }
  EXPECT_EQ(call("GET", "/api/apps/web/config").body, "{\"port\":8080}\n");
}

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
  for (std::string name : {"a%2Fb", "%2E%2E", "Nightly", "ni.ghtly", "gone"}) {
    SCOPED_TRACE(name);
    auto res = call("GET", "/api/apps/web/jobs/" + name + "/log");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "{\"error\":\"no log for this job yet\"}\n");
  }
  auto log = call("GET", "/api/apps/web/jobs/nightly/log");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(log.body, "# nightly\nhi\n");

  EXPECT_EQ(call("DELETE", "/api/apps/web/jobs/nightly").body, "{\"status\":\"removed\"}\n");
  auto missing = call("DELETE", "/api/apps/web/jobs/nightly");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"error\":\"no job named \\\"nightly\\\"\"}\n");
}

TEST_F(HandlersTest, Certificates) {
  createApp("web");
  EXPECT_EQ(call("GET", "/api/certs").body, "{\"certs\":[],\"default\":false}\n");
  EXPECT_EQ(call("GET", "/api/apps/web/cert").body,
            "{\"certs\":[],\"custom\":false,\"default\":false}\n");
  auto missing = call("POST", "/api/apps/web/cert", "{\"certPem\":\"x\"}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.body.starts_with("{\"error\":\"expected {\\\"certPem\\\": ")) << missing.body;
  auto bad = call("POST", "/api/apps/web/cert", "{\"certPem\":\"x\",\"keyPem\":\"y\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.body.starts_with("{\"error\":\"expected")) << bad.body;

  // A real pair, installed; Traefik is made anew through the fake docker.
  std::string crt = dir_.Sub("web.crt"), key = dir_.Sub("web.key");
  auto made = base::RunCombined({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt,
                                 "-days", "30", "-subj", "/CN=web.example.com"});
  ASSERT_TRUE(made.ok()) << made.out;
  nlohmann::json body = {{"certPem", testkit::ReadFile(crt)}, {"keyPem", testkit::ReadFile(key)}};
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

  auto removed = call("DELETE", "/api/apps/web/cert");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "{\"status\":\"removed — back to Let's Encrypt on next deploy\"}\n");
  EXPECT_EQ(call("GET", "/api/certs").body, "{\"certs\":[],\"default\":false}\n");
}

TEST_F(HandlersTest, BuildLogAndHistory) {
  createApp("web");
  auto none = call("GET", "/api/apps/web/logs");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\":\"no builds yet for \\\"web\\\"\"}\n");
  EXPECT_EQ(call("GET", "/api/apps/web/deploys").body, "[]\n");
  testkit::WriteFile(data_ + "/builds/web-0123456789ab.log", "step 1\nstep 2\n");
  auto log = call("GET", "/api/apps/web/logs");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(log.body, "step 1\nstep 2\n");
  auto history = parseJSON(call("GET", "/api/apps/web/deploys").body);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["sha"], "0123456789ab");
  EXPECT_EQ(history[0]["live"], false);
}

TEST_F(HandlersTest, AppDomainsAndTheirProxyFlag) {
  createApp("web");
  EXPECT_EQ(call("GET", "/api/apps/web/domains").body, "null\n");
  ASSERT_TRUE(domains::Add(data_, "web", "shop.example.com", "app", true).has_value());
  EXPECT_EQ(call("GET", "/api/apps/web/domains").body,
            "[{\"host\":\"shop.example.com\",\"kind\":\"app\",\"proxy\":true}]\n");

  auto empty = call("POST", "/api/apps/web/domains/shop.example.com/proxy");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"expected {\\\"proxied\\\": true|false}\"}\n");
  auto off = call("POST", "/api/apps/web/domains/shop.example.com/proxy", "{}");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body,
            "{\"status\":\"no cloudflare token — hostname mapped locally only (dns record not "
            "created)\"}\n");
  EXPECT_EQ(call("GET", "/api/apps/web/domains").body,
            "[{\"host\":\"shop.example.com\",\"kind\":\"app\"}]\n");
  auto other = call("POST", "/api/apps/web/domains/other.example.com/proxy", "{\"proxied\":true}");
  EXPECT_EQ(other.status, 400);
}

TEST_F(HandlersTest, AccessKeys) {
  EXPECT_EQ(call("GET", "/api/keys").body, "[]\n");
  const std::string hint =
      "{\"error\":\"expected {\\\"name\\\": ..., \\\"key\\\": \\\"ssh-ed25519 ...\\\", "
      "\\\"apps\\\": [...]}\"}\n";
  EXPECT_EQ(call("POST", "/api/keys", "{\"name\":\"x\"}").body, hint);
  auto bad = call("POST", "/api/keys", "{\"name\":\"x\",\"key\":\"ssh-ed25519 AAAA\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("{\"error\":\"not a valid SSH public key")) << bad.body;

  auto alice = call("POST", "/api/keys", keyBody("alice", "[]"));
  EXPECT_EQ(alice.status, 201) << alice.body;
  auto fp = parseJSON(alice.body);
  EXPECT_EQ(fp["name"], "alice");
  EXPECT_TRUE(fp["fingerprint"].get<std::string>().starts_with("SHA256:"));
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

  EXPECT_EQ(call("DELETE", "/api/keys/bob").body, "{\"status\":\"removed\"}\n");
  for (std::string name : {"alice", "nobody"}) {
    SCOPED_TRACE(name);
    auto last = call("DELETE", "/api/keys/" + name);
    EXPECT_EQ(last.status, 400);
    EXPECT_EQ(last.body,
              "{\"error\":\"cannot remove the last key — you would lock yourself out\"}\n");
  }
}

TEST_F(HandlersTest, ConcurrentKeyRemovalsLeaveOneKey) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(call("POST", "/api/keys", keyBody("a" + std::to_string(round))).status, 201);
    ASSERT_EQ(call("POST", "/api/keys", keyBody("b" + std::to_string(round))).status, 201);
    std::atomic<int> removed{0};
    std::vector<std::thread> threads;
    for (std::string name : {"a", "b"}) {
      threads.emplace_back([&, name] {
        if (call("DELETE", "/api/keys/" + name + std::to_string(round)).status == 200) ++removed;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(removed, 1);
    ASSERT_EQ(parseJSON(call("GET", "/api/keys").body).size(), 1u);
    // Start the next round from no key at all.
    auto keys = base::ListDir(data_ + "/keys");
    ASSERT_TRUE(keys.has_value());
    for (const auto& f : *keys) ASSERT_TRUE(base::RemoveFile(data_ + "/keys/" + f).has_value());
  }
}

}  // namespace
}  // namespace stavelin::api
