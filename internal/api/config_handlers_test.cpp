// The configuration, status, monitoring and audit handlers through the real HTTP layer, on real
// files and the fake docker.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/test_support.h"
#include "internal/metrics/metrics.h"
#include "internal/secrets/secrets.h"
#include "internal/servicekind/test_support.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"
#include "internal/uptime/uptime.h"

namespace stavelin::api {
namespace {

using nlohmann::json;
using testing::ApiFixture;
using testing::parseJSON;

class ConfigHandlersTest : public ApiFixture {
 protected:
  std::string configFile() {
    return base::Exists(data_ + "/config.json") ? testkit::ReadFile(data_ + "/config.json") : "";
  }
};

TEST_F(ConfigHandlersTest, TheConfigurationShowsWhetherSecretsAreSetNeverTheirValues) {
  EXPECT_EQ(call("GET", "/api/config").body,
            "{\"appsDomain\":\"apps.local\",\"acmeEmail\":\"\",\"httpPort\":80,\"httpsPort\":443,"
            "\"backupHour\":3,\"dataNode\":\"\",\"defaultNode\":\"\",\"secrets\":{\"cfToken\":"
            "false,\"restic\":false,\"s3mirror\":false,\"garageBackupKey\":false}}\n");
  ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet),
                           {{"CF_API_TOKEN", "cf-secret-value"},
                            {"RESTIC_REPOSITORY", "/srv/restic"},
                            {"S3_MIRROR_ENDPOINT", "https://s3.example.com"},
                            {"GARAGE_BACKUP_KEY_ID", "GK123"}}));
  auto body = call("GET", "/api/config").body;
  EXPECT_NE(body.find("\"secrets\":{\"cfToken\":true,\"restic\":false,\"s3mirror\":true,"
                      "\"garageBackupKey\":true}"),
            std::string::npos)
      << body;
  // The repository needs its password too before it counts.
  ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet),
                           {{"RESTIC_PASSWORD", "restic-secret-value"}}));
  body = call("GET", "/api/config").body;
  EXPECT_NE(body.find("\"restic\":true"), std::string::npos) << body;
  for (const char* secret : {"cf-secret-value", "/srv/restic", "restic-secret-value", "GK123"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;

  testkit::WriteFile(data_ + "/config.json", "{\"httpPort\":\"eighty\"}", 0600);
  EXPECT_EQ(call("GET", "/api/config").status, 500);
}

TEST_F(ConfigHandlersTest, SettingChecksEveryKeyAndSavesNothingWhenOneFails) {
  ASSERT_TRUE(state::AddNode(data_, {.Name = "w1", .Address = "root@w1", .Port = 22}));
  const std::string saved = "{\"status\":\"saved — restart the daemon to apply\"}\n";
  struct Case {
    std::string name, body;
    int status;
    std::string reply;  // "" for the saved status
  } cases[] = {
      {"an empty object", "{}", 200, ""},
      {"hour -1", R"({"backupHour":-1})", 200, ""},
      {"hour 24", R"({"backupHour":24})", 400, "{\"error\":\"backupHour must be 0-23 or -1\"}\n"},
      {"hour -2", R"({"backupHour":-2})", 400, "{\"error\":\"backupHour must be 0-23 or -1\"}\n"},
      {"hour as text", R"({"backupHour":"3"})", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"not JSON", "{\"appsDomain\":", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"hour 0", R"({"backupHour":0})", 200, ""},
      {"a registered default node", R"({"defaultNode":"w1"})", 200, ""},
      {"an unknown default node", R"({"defaultNode":"w9"})", 400,
       "{\"error\":\"defaultNode is not a registered node\"}\n"},
      {"a good domain and a bad hour", R"({"appsDomain":"apps.example.com","backupHour":99})", 400,
       "{\"error\":\"backupHour must be 0-23 or -1\"}\n"},
      {"capitals in the domain", R"({"appsDomain":"Apps.Example.com"})", 400,
       "{\"error\":\"appsDomain \\\"Apps.Example.com\\\" is not a host name (such as "
       "apps.example.com)\"}\n"},
      // As on the command line, an empty domain stands for the default one.
      {"an empty domain", R"({"appsDomain":""})", 200, ""},
      {"a rule in the domain", R"({"appsDomain":"x.com`) || Host(`evil.com"})", 400, ""},
      {"a blank in the domain", R"({"appsDomain":"apps example.com"})", 400, ""},
      {"an empty label", R"({"appsDomain":"apps..example.com"})", 400, ""},
      {"a dash at a label's end", R"({"appsDomain":"apps-.example.com"})", 400, ""},
      {"a mail without a host", R"({"acmeEmail":"ops"})", 400,
       "{\"error\":\"acmeEmail \\\"ops\\\" is not a plain e-mail address (such as "
       "ops@example.com)\"}\n"},
      {"a mail with a line break", R"({"acmeEmail":"ops@example.com\n--x"})", 400, ""},
      {"a mail with a quote", R"({"acmeEmail":"o'ps@example.com"})", 400, ""},
      {"a mail to a single label", R"({"acmeEmail":"ops@localhost"})", 400, ""},
      {"a mail with two at signs", R"({"acmeEmail":"ops@x@example.com"})", 400, ""},
      {"the wildcard form and a mail",
       R"({"appsDomain":".apps.example.com","acmeEmail":"Ops.Team+acme@example.com"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = configFile();
    auto res = call("POST", "/api/config", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      EXPECT_EQ(res.body, saved);
    } else {
      if (!c.reply.empty()) {
        EXPECT_EQ(res.body, c.reply);
      }
      EXPECT_EQ(configFile(), before);
    }
  }
  auto cfg = state::LoadConfig(data_);
  ASSERT_FALSE(cfg.error);
  EXPECT_EQ(cfg.value.BackupHour, 0);
  EXPECT_EQ(cfg.value.DefaultNode, "w1");
  // The wildcard form stands for the domain itself: apps are served as <app>.apps.example.com.
  EXPECT_EQ(cfg.value.AppsDomain, "apps.example.com");
  EXPECT_EQ(testkit::ReadFile(data_ + "/config.json").find(".apps.example.com"), std::string::npos)
      << "stored without the dot";
  EXPECT_EQ(cfg.value.ACMEEmail, "Ops.Team+acme@example.com");

  // An empty value clears the default node and switches ACME off; other keys are ignored.
  ASSERT_EQ(call("POST", "/api/config", R"({"defaultNode":"","acmeEmail":"","httpPort":1})").body,
            saved);
  cfg = state::LoadConfig(data_);
  EXPECT_EQ(cfg.value.DefaultNode, "");
  EXPECT_EQ(cfg.value.ACMEEmail, "");
  EXPECT_EQ(cfg.value.HTTPPort, 80);
  // The wildcard form stands for the domain itself: apps are served as <app>.apps.example.com.
  EXPECT_EQ(cfg.value.AppsDomain, "apps.example.com");
  EXPECT_EQ(testkit::ReadFile(data_ + "/config.json").find(".apps.example.com"), std::string::npos)
      << "stored without the dot";
}

TEST_F(ConfigHandlersTest, StatusListsManagedContainersWithTheirUseAndNeverFails) {
  fakes_.Answer("docker", "^ps -a --filter label=stavelin.managed=true", 0,
                "stavelin-traefik\tUp 2 hours\ttraefik:v3.1\n  \nweb-1\tUp 5 minutes\n"
                "odd\tUp\timage\twith a tab\n");
  fakes_.Answer("docker", "^stats --no-stream", 0,
                R"({"Name":"web-1","CPUPerc":"1.50%","MemPerc":"2.00%","MemUsage":"20MiB / 1GiB"})"
                "\n");
  auto st = parseJSON(call("GET", "/api/status").body);
  EXPECT_EQ(st["docker"], true);
  EXPECT_EQ(st["appsDomain"], "apps.local");
  EXPECT_EQ(
      st["containers"],
      json::parse(R"([{"name":"stavelin-traefik","status":"Up 2 hours","image":"traefik:v3.1"},
              {"name":"web-1","status":"Up 5 minutes","cpu":"1.50%","mem":"20MiB / 1GiB"},
              {"name":"odd","status":"Up","image":"image\twith a tab"}])"));
  EXPECT_TRUE(st["dataServices"].is_array()) << st.dump();
  EXPECT_TRUE(st["fleet"].is_array()) << st.dump();

  // An engine that does not answer lists nothing, which is no list of stopped containers: one
  // row without a name says that the list is unknown, and why, as the data node's list does.
  fakes_.SetTable("docker", {{"rules", json::array()},
                             {"default",
                              {{"exit", 1},
                               {"stderr",
                                "Cannot connect to the Docker daemon at "
                                "unix:///var/run/docker.sock. Is the docker daemon running?\n"}}}});
  auto down = call("GET", "/api/status");
  EXPECT_EQ(down.status, 200);
  st = parseJSON(down.body);
  EXPECT_EQ(st["docker"], false);
  EXPECT_EQ(st["containers"],
            json::array({{{"name", ""},
                          {"status",
                           "unknown (Cannot connect to the Docker daemon at "
                           "unix:///var/run/docker.sock. Is the docker daemon running?)"}}}));
  // A docker that fails without a word still says that the list is unknown.
  fakes_.SetTable("docker", {{"rules", json::array()}, {"default", {{"exit", 1}}}});
  st = parseJSON(call("GET", "/api/status").body);
  EXPECT_EQ(st["containers"], json::array({{{"name", ""}, {"status", "unknown (exit status 1)"}}}));

  // A configuration the broker cannot read leaves the data services out, not the reply.
  testkit::WriteFile(data_ + "/config.json", "{\"dataNode\":\"w9\"}", 0600);
  st = parseJSON(call("GET", "/api/status").body);
  EXPECT_TRUE(st["dataServices"].is_null()) << st.dump();
  EXPECT_TRUE(st["fleet"].is_null());
}

// A data node that does not answer, or that ssh cannot reach, holds the status no longer than a
// look's deadline, and its services show as unknown with the reason, never as "not
// provisioned".
TEST_F(ConfigHandlersTest, StatusEndsInTimeWhenTheDataNodeDoesNotAnswer) {
  testkit::ShortLooks short_looks(std::chrono::milliseconds(300));
  ASSERT_TRUE(state::AddNode(data_, state::Node{.Name = "db1", .Address = "root@db1.example"}));
  testkit::WriteFile(data_ + "/config.json", R"({"dataNode":"db1"})", 0600);
  fakes_.Install("ssh");
  fakes_.SetTable("ssh",
                  {{"rules", json::array({{{"match", "stavelin-postgres"}, {"sleep_ms", 20000}},
                                          {{"match", ""},
                                           {"exit", 255},
                                           {"stderr",
                                            "ssh: connect to host db1.example "
                                            "port 22: Connection refused\n"}}})}});
  fakes_.SetTable("docker", {{"rules", json::array()},
                             {"default",
                              {{"exit", 1},
                               {"stderr",
                                "Cannot connect to the Docker "
                                "daemon\n"}}}});
  const auto start = std::chrono::steady_clock::now();
  auto res = call("GET", "/api/status");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(res.status, 200);
  auto st = parseJSON(res.body);
  EXPECT_EQ(st["docker"], false);
  // Each kind's server on the node: the one whose look hangs, the others refused.
  json want = json::array();
  for (const auto* k : servicekind::testing::Servers()) {
    want.push_back(
        {{"name", k->name},
         {"container", k->server},
         {"status", k->name == "postgres" ? "unknown (no answer within 300ms)"
                                          : "unknown (ssh: connect to host db1.example port 22: "
                                            "Connection refused)"},
         {"node", "db1"}});
  }
  EXPECT_EQ(st["dataServices"], want);
  // The data node's container list is as unknown as its services, and says why.
  EXPECT_EQ(st["fleet"], json::parse(R"j([{"name":"","status":"unknown (ssh: connect to host )j"
                                     R"j(db1.example port 22: Connection refused)"}])j"));
}

// With an engine that hangs, on the control node and on the data node, the status makes its
// looks side by side: it ends within about one look's limit, not the sum of five, and says what
// it could not learn.
TEST_F(ConfigHandlersTest, StatusMakesItsLooksSideBySideWhenTheEngineHangs) {
  constexpr auto kLimit = std::chrono::milliseconds(1500);
  testkit::ShortLooks short_looks(kLimit);
  ASSERT_TRUE(state::AddNode(data_, state::Node{.Name = "db1", .Address = "root@db1.example"}));
  testkit::WriteFile(data_ + "/config.json", R"({"dataNode":"db1"})", 0600);
  const json hang = {{"rules", json::array()}, {"default", {{"sleep_ms", 60000}}}};
  fakes_.Install("ssh");
  fakes_.SetTable("ssh", hang);
  fakes_.SetTable("docker", hang);
  const auto start = std::chrono::steady_clock::now();
  auto res = call("GET", "/api/status");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, kLimit * 5 / 2);
  EXPECT_EQ(res.status, 200);
  auto st = parseJSON(res.body);
  EXPECT_EQ(st["docker"], false);
  const json unknown = "unknown (no answer within 1.5s)";
  EXPECT_EQ(st["containers"], json::array({{{"name", ""}, {"status", unknown}}}));
  ASSERT_EQ(st["dataServices"].size(), servicekind::testing::Servers().size()) << st.dump();
  for (const auto& s : st["dataServices"]) EXPECT_EQ(s["status"], unknown) << s.dump();
  EXPECT_EQ(st["fleet"], json::array({{{"name", ""}, {"status", unknown}}}));
  // Every look was made, each on its own host: each server's and the listing on the node.
  EXPECT_EQ(fakes_.Calls("ssh").size(), servicekind::testing::Servers().size() + 1);
  EXPECT_EQ(fakes_.Calls("docker").size(), 2u);
}

TEST_F(ConfigHandlersTest, MetricsUptimeAndAuditComeFromTheirFilesCapped) {
  EXPECT_EQ(call("GET", "/api/metrics").body, "[]\n");
  std::string lines;
  for (int i = 0; i < 725; i++) {
    lines += base::json::Write(base::json::ToJSON(metrics::Sample{
                 .Time = base::Time(std::chrono::seconds(1700000000 + i * 60)),
                 .Node = i % 2 ? "w1" : "",
                 .Containers = {{"web-1", {.CPU = std::to_string(i) + "%", .Mem = "1%"}}}})) +
             "\n";
  }
  testkit::WriteFile(data_ + "/metrics.log", lines, 0600);
  auto samples = parseJSON(call("GET", "/api/metrics").body);
  ASSERT_EQ(samples.size(), 720u);
  EXPECT_EQ(samples[0]["containers"]["web-1"]["cpu"], "5%");
  EXPECT_EQ(samples[719]["containers"]["web-1"]["cpu"], "724%");
  EXPECT_EQ(samples[718]["node"], "w1");

  EXPECT_EQ(call("GET", "/api/uptime/summary").body, "[]\n");
  uptime::Record(data_, {{"web", {.OK = true, .Status = 200, .Ms = 12}},
                         {"api", {.OK = false, .Error = "connection refused"}}});
  auto summary = parseJSON(call("GET", "/api/uptime/summary").body);
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0]["app"], "api");
  EXPECT_EQ(summary[0]["up"], false);
  EXPECT_EQ(summary[1]["app"], "web");
  EXPECT_EQ(summary[1]["uptime"], 100);
  EXPECT_EQ(summary[1]["days"].size(), 30u);

  // A history that cannot be read is no empty history: the route names the file.
  const std::string history = data_ + "/uptime/history.jsonl";
  const std::string gone = dir_.Sub("unmounted/history.jsonl");
  struct Unreadable {
    std::string name;
    std::function<void()> damage;
    std::string error;
  } unreadable[] = {
      {"a folder in its place", [&] { ASSERT_TRUE(base::MkdirAll(history, 0700)); },
       "read " + history + ": is a directory"},
      {"a link to nowhere", [&] { ASSERT_EQ(::symlink(gone.c_str(), history.c_str()), 0); },
       "open " + history + ": symbolic link to " + gone + ", which is missing"},
  };
  const std::string kept = testkit::ReadFile(history);
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(history));
    c.damage();
    auto got = call("GET", "/api/uptime/summary");
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, "{\"error\":\"" + c.error + "\"}\n");
  }
  ASSERT_TRUE(base::RemoveAll(history));
  testkit::WriteFile(history, kept, 0600);

  // No apps, nothing to probe.
  EXPECT_EQ(call("GET", "/api/probe").body, "{}\n");

  for (int i = 0; i < 205; i++)
    ASSERT_TRUE(audit::Log(data_, "backup", "run " + std::to_string(i), "", 0));
  auto entries = parseJSON(call("GET", "/api/audit").body);
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries[0]["action"], "run 5");
  EXPECT_EQ(entries[199]["action"], "run 204");
  EXPECT_EQ(entries[199]["source"], "backup");
}

// The audit answer is made once for each state of the log and kept while the log stays so,
// byte for byte what it was; every change shows at once, one made by hand among them.
TEST_F(ConfigHandlersTest, TheAuditAnswerShowsEveryChangeOfTheLogAtOnce) {
  constexpr auto kSettle = std::chrono::milliseconds(30);
  Server::Options opts;
  opts.audit_settle = kSettle;
  server_->SetOptions(opts);
  ASSERT_TRUE(audit::Log(data_, "backup", "first", "", 0));
  ASSERT_TRUE(audit::Log(data_, "backup", "second", "", 0));
  auto actions = [&] {
    std::vector<std::string> out;
    for (const auto& e : parseJSON(call("GET", "/api/audit").body)) out.push_back(e["action"]);
    return out;
  };
  std::this_thread::sleep_for(2 * kSettle);
  const auto made = call("GET", "/api/audit");
  const auto kept = call("GET", "/api/audit");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, made.body);
  EXPECT_EQ(kept.Header("Content-Type"), made.Header("Content-Type"));

  // The record is changed in place to the same size, and the file's modification time set back
  // as cp -p or touch -r would: only its change time tells the write.
  const std::string path = data_ + "/audit.log";
  std::string text = testkit::ReadFile(path);
  text.replace(text.find("first"), 5, "fir5t");
  struct stat was {};
  ASSERT_EQ(::stat(path.c_str(), &was), 0);
  {
    std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out << text;
  }
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat now {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  ASSERT_EQ(now.st_size, was.st_size);
  ASSERT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
  ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  EXPECT_EQ(actions(), (std::vector<std::string>{"fir5t", "second"}));
  std::this_thread::sleep_for(2 * kSettle);
  EXPECT_EQ(actions(), (std::vector<std::string>{"fir5t", "second"}));
  ASSERT_TRUE(audit::Log(data_, "backup", "third", "", 0));
  EXPECT_EQ(actions(), (std::vector<std::string>{"fir5t", "second", "third"}));
}

}  // namespace
}  // namespace stavelin::api
