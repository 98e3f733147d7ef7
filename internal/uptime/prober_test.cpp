#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <optional>
#include <set>
#include <sstream>

#include "internal/apps/lifecycle.h"
#include "internal/audit/audit.h"
#include "internal/base/files.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/testkit/testkit.h"
#include "internal/uptime/test_support.h"
#include "internal/uptime/uptime_internal.h"

namespace stavelin::uptime {
namespace {

using namespace std::chrono_literals;
using Results = std::map<std::string, ProbeResult>;

base::Time timeAt(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time{});
}

const ProbeResult kUp{.OK = true, .Status = 200, .Ms = 40};
const ProbeResult kDown503{
    .OK = false, .Status = 503, .Ms = 12, .FailedHosts = {"web.apps.example"}};
const ProbeResult kDefaultCert{
    .OK = false,
    .Status = 0,
    .Ms = 30,
    .Error =
        "SSL certificate problem: self-signed certificate: certificate is valid for "
        "1f.2e.traefik.default, not web.apps.example",
    .FailedHosts = {"web.apps.example"}};

// Alerts collects what the webhook receives, as "title | body" lines.
class ProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_.Handle("POST", "/hook",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    ASSERT_TRUE(secrets::Set(data_.Path(), std::string(secrets::kReservedSet),
                             {{"NOTIFY_WEBHOOK", hook_.URL() + "/hook"}})
                    .has_value());
  }

  void pass(base::Time now, std::optional<Results> results) {
    LoopHooks hooks{.now = [now] { return now; },
                    .probe_all = [results] { return results; },
                    .alerts_out = &out_};
    passOnce(data_.Path(), st_, hooks);
  }

  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    for (const auto& call : hook_.Calls()) {
      std::string title = call.headers.count("title") ? call.headers.at("title") : "";
      std::string body = call.body.substr(std::min(call.body.size(), title.size() + 2));
      out.push_back(title + " | " + body);
    }
    return out;
  }
  std::vector<std::string> auditLines() const {
    std::vector<std::string> out;
    auto entries = audit::Read(data_.Path(), 100);
    EXPECT_TRUE(entries.has_value());
    for (const auto& e : entries.value_or(std::vector<audit::Entry>{})) {
      out.push_back(fmt::format("{} {} {}", e.Source, e.Action, e.Status));
    }
    return out;
  }

  testkit::TempDir data_;
  testkit::HttpStub hook_;
  std::ostringstream out_;
  loopState st_;
};

TEST_F(ProberTest, DownThenRecovered) {
  const base::Time t0 = timeAt("2026-06-01T10:00:00Z");
  pass(t0, Results{{"web", kUp},
                   {"api", ProbeResult{.OK = false,
                                       .Status = 0,
                                       .Ms = 5000,
                                       .Error = "timeout",
                                       .FailedHosts = {"api.apps.example"}}}});
  pass(t0 + 60s, Results{{"web", kUp}, {"api", kDown503}});
  EXPECT_TRUE(alerts().empty());  // api was down already during the first pass

  pass(t0 + 120s, Results{{"web", kDown503}, {"api", kUp}});
  pass(t0 + 180s, Results{{"web", kDown503}, {"api", kUp}});
  pass(t0 + 240s, Results{{"web", kUp}, {"api", kUp}});
  EXPECT_EQ(alerts(),
            (std::vector<std::string>{
                "app RECOVERED: api | api is answering again (http 200, 40ms)",
                "app DOWN: web | web is running but not answering: web.apps.example: http 503",
                "app RECOVERED: web | web is answering again (http 200, 40ms)",
            }));
  EXPECT_EQ(auditLines(), (std::vector<std::string>{
                              "uptime api recovered 0",
                              "uptime web down: web.apps.example: http 503 1",
                              "uptime web recovered 0",
                          }));
  EXPECT_EQ(out_.str(), "");
  // Every pass left one line per app in the history.
  auto day = summaryAt(data_.Path(), 1, t0 + 300s);
  ASSERT_TRUE(day && !day->empty());
  EXPECT_EQ(day->front().Probes, 5);
}

TEST_F(ProberTest, TheDefaultCertificateHasTenMinutesOfGrace) {
  struct Case {
    std::string name;
    std::chrono::seconds failing_for;  // passes every 60 s with the default certificate
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nine minutes", 540s, {}},
      {"eleven minutes",
       660s,
       {"app DOWN: web | web is running but not answering: web.apps.example: " + kDefaultCert.Error,
        "app RECOVERED: web | web is answering again (http 200, 40ms)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HttpStub hook;
    hook.Handle("POST", "/hook",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    testkit::TempDir data;
    ASSERT_TRUE(secrets::Set(data.Path(), std::string(secrets::kReservedSet),
                             {{"NOTIFY_WEBHOOK", hook.URL() + "/hook"}})
                    .has_value());
    loopState st;
    std::vector<std::string> titles;
    auto run = [&](base::Time now, const ProbeResult& r) {
      LoopHooks hooks{.now = [now] { return now; },
                      .probe_all =
                          [r] {
                            return Results{{"web", r}};
                          },
                      .alerts_out = &out_};
      passOnce(data.Path(), st, hooks);
    };
    const base::Time t0 = timeAt("2026-06-01T10:00:00Z");
    run(t0, kUp);
    base::Time t = t0;
    for (auto s = 60s; s <= 60s + c.failing_for; s += 60s) {
      t = t0 + s;
      run(t, kDefaultCert);
      // At 600 s the failure counts and the grace is forgotten; the next such failure starts a
      // grace of its own.
      if (t - (t0 + 60s) == 600s) {
        EXPECT_FALSE(st.grace.contains("web"));
      } else {
        EXPECT_TRUE(st.grace.contains("web"));
      }
    }
    run(t + 60s, kUp);
    std::vector<std::string> got;
    for (const auto& call : hook.Calls()) {
      got.push_back(call.headers.at("title") + " | " +
                    call.body.substr(call.headers.at("title").size() + 2));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ProberTest, FirstSightingsAndPassesWithoutAnAppList) {
  const base::Time t0 = timeAt("2026-06-01T10:00:00Z");
  pass(t0, std::nullopt);  // no app list: nothing recorded, and not yet the first pass
  EXPECT_FALSE(base::Exists(historyPath(data_.Path())));
  pass(t0 + 60s, Results{{"web", kDown503}});
  EXPECT_TRUE(alerts().empty());
  pass(t0 + 120s, Results{{"web", kDown503}, {"new", kUp}, {"broken", kDown503}});
  pass(t0 + 180s, std::nullopt);
  pass(t0 + 240s, Results{{"web", kDown503}, {"new", kUp}, {"broken", kDown503}});
  EXPECT_EQ(
      alerts(),
      (std::vector<std::string>{
          "app DOWN: broken | broken is running but not answering: web.apps.example: http 503",
      }));
}

TEST_F(ProberTest, DailyDigestOfFlakyApps) {
  // The day before: 60 probes with 59 ok is flaky, 59 probes are too few, 99 of 100 is enough.
  std::string history;
  const base::Time day = timeAt("2026-06-01T23:00:00Z");
  auto add = [&](const std::string& app, int probes, int ok) {
    for (int i = 0; i < probes; ++i) {
      history +=
          base::json::Write(base::json::ToJSON(record{
              .Ts = day - std::chrono::minutes(i), .App = app, .OK = i < ok, .Ms = 10 + i % 2})) +
          "\n";
    }
  };
  add("flaky", 60, 59);
  add("few", 59, 10);
  add("steady", 100, 99);
  ASSERT_TRUE(base::MkdirAll(data_.Sub("uptime"), 0700).has_value());
  testkit::WriteFile(historyPath(data_.Path()), history, 0600);

  const base::Time first = timeAt("2026-06-02T00:00:30Z");
  pass(first, Results{});
  EXPECT_EQ(alerts(),
            (std::vector<std::string>{
                "app FLAKY: flaky | flaky answered 98.3% of 60 probes in the last 24h (avg 10ms)",
            }));
  EXPECT_EQ(auditLines(),
            (std::vector<std::string>{
                "uptime flaky: flaky answered 98.3% of 60 probes in the last 24h (avg 10ms) 1",
            }));
  EXPECT_EQ(digestDate(data_.Path()), "2026-06-02");

  // Later passes of the day, and a restarted loop on the same date, send nothing more.
  pass(first + 60s, Results{});
  loopState restarted;
  passOnce(data_.Path(), restarted,
           LoopHooks{.now = [&] { return first + 120s; },
                     .probe_all = [] { return Results{}; },
                     .alerts_out = &out_});
  EXPECT_EQ(alerts().size(), 1u);

  // Within one process the loop's memory keeps it to once a day even without the stored date.
  ASSERT_TRUE(base::RemoveFile(data_.Sub("uptime/digest.date")).has_value());
  pass(first + 180s, Results{});
  EXPECT_EQ(alerts().size(), 1u);

  // A history that cannot be read the next day tells no app flaky, and the log says why: quiet,
  // it would read as a day without flaky apps.
  const std::string path = historyPath(data_.Path());
  ASSERT_TRUE(base::RemoveFile(path));
  ASSERT_TRUE(base::MkdirAll(path, 0700));
  pass(first + 24h, Results{});
  EXPECT_EQ(alerts().size(), 1u);
  EXPECT_EQ(out_.str(), "uptime: no daily digest: read " + path + ": is a directory\n");
}

TEST_F(ProberTest, LoopPassesAtOnceThenOnEveryTick) {
  std::atomic<int> passes{0};
  std::stop_source stop;
  const base::Time t0 = timeAt("2026-06-01T10:00:00Z");
  LoopHooks hooks{.now = [&] { return t0 + std::chrono::minutes(passes.load()); },
                  .probe_all =
                      [&] {
                        if (passes.fetch_add(1) + 1 >= 3) stop.request_stop();
                        return Results{{"web", passes.load() == 2 ? kDown503 : kUp}};
                      },
                  .alerts_out = &out_};
  std::thread t([&] { loop(stop.get_token(), data_.Path(), 5ms, hooks); });
  ASSERT_TRUE(testkit::WaitFor([&] { return stop.stop_requested(); }));
  t.join();
  EXPECT_EQ(passes.load(), 3);
  EXPECT_EQ(alerts().size(), 2u);  // DOWN at the second pass, RECOVERED at the third
}

}  // namespace
}  // namespace stavelin::uptime

namespace stavelin::uptime {
namespace {

// ProbeAllTest lists real apps (repositories, settings files, a fake docker that says which
// containers run) and probes them at loopback addresses: the apps domain and the custom hosts
// are names under "localhost", which resolve to this machine.
class ProbeAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.Install("docker");
    fakes_.SetTable("docker", {{"rules", nlohmann::json::array()}, {"stateful", true}});
    fakes_.UsePath();
    site_.Handle("GET", "/.*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string host = req.get_header_value("Host");
      host = host.substr(0, host.find(':'));
      if (host == "down.localhost" || (host == "flip.localhost" && flip_down_)) {
        res.status = 503;
      } else {
        res.status = 200;
        res.set_content("hello", "text/plain");
      }
    });
    state::Config cfg;
    cfg.AppsDomain = "localhost:" + std::to_string(site_.Port());
    ASSERT_TRUE(state::SaveConfig(data_.Path(), cfg).has_value());
  }

  void app(const std::string& name, const std::string& docker_status,
           const std::string& settings = "{}") {
    ASSERT_TRUE(base::MkdirAll(data_.Sub("repos/" + name + ".git"), 0755).has_value());
    testkit::WriteFile(data_.Sub("apps/" + name + ".json"), settings, 0600);
    // The engine's table holds the app's container in that state; "" holds none.
    if (docker_status.empty()) return;
    fakes_.RunDocker("run -d --name app-" + name + " " + name + ":1");
    if (docker_status == "exited") fakes_.RunDocker("stop app-" + name);
  }

  // webhook starts the receiver that the alerts go to.
  testkit::HttpStub& webhook() {
    hook_.emplace();
    hook_->Handle("POST", "/hook",
                  [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    EXPECT_TRUE(secrets::Set(data_.Path(), std::string(secrets::kReservedSet),
                             {{"NOTIFY_WEBHOOK", hook_->URL() + "/hook"}})
                    .has_value());
    return *hook_;
  }

  std::atomic<bool> flip_down_{false};
  std::optional<testkit::HttpStub> hook_;
  testkit::TempDir data_;
  testkit::FakeBin fakes_;
  testkit::HttpStub site_;
};

TEST_F(ProbeAllTest, ProbesRunningWebAppsAtEveryHost) {
  app("web", "running");
  app("down", "running");
  app("shop", "running");
  app("stopped", "exited");
  app("worker", "running", R"({"kind": "worker"})");
  app("sys", "running", R"({"system": true})");
  app("fresh", "");  // no container: docker says it has none
  const std::string dead = "dead.localhost:" + std::to_string(testkit::FreePort());
  testkit::WriteFile(
      data_.Sub("domains.json"),
      R"({"shop": [{"host": "www.localhost:)" + std::to_string(site_.Port()) +
          R"(", "kind": "app"}, {"host": "files.localhost:1", "kind": "download"}, {"host": ")" +
          dead + R"(", "kind": "app"}]})",
      0600);

  auto table = ProbeAll(data_.Path());
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->size(), 3u);
  const ProbeResult& web = table->at("web");
  EXPECT_TRUE(web.OK);
  EXPECT_EQ(web.Status, 200);
  EXPECT_TRUE(web.FailedHosts.empty());

  const ProbeResult& down = table->at("down");
  EXPECT_FALSE(down.OK);
  EXPECT_EQ(down.Status, 503);
  EXPECT_EQ(down.Error, "");
  EXPECT_EQ(down.FailedHosts, std::vector<std::string>{"down." + std::string("localhost:") +
                                                       std::to_string(site_.Port())});

  // The custom host that refuses makes the app fail with its own error; the download host is
  // not the app's to answer for.
  const ProbeResult& shop = table->at("shop");
  EXPECT_FALSE(shop.OK);
  EXPECT_EQ(shop.Status, 0);
  EXPECT_FALSE(shop.Error.empty());
  EXPECT_EQ(shop.FailedHosts, std::vector<std::string>{dead});

  std::set<std::string> hosts;
  for (const auto& call : site_.Calls())
    hosts.insert(call.headers.at("host").substr(0, call.headers.at("host").find(':')));
  EXPECT_EQ(hosts, (std::set<std::string>{"web.localhost", "down.localhost", "shop.localhost",
                                          "www.localhost"}));

  // Over https when ACME is on: the loopback site speaks plain HTTP, so every probe fails.
  state::Config cfg;
  cfg.AppsDomain = "localhost:" + std::to_string(site_.Port());
  cfg.ACMEEmail = "ops@example.com";
  ASSERT_TRUE(state::SaveConfig(data_.Path(), cfg).has_value());
  table = ProbeAll(data_.Path());
  ASSERT_TRUE(table.has_value());
  EXPECT_FALSE(table->at("web").OK);
}

TEST_F(ProbeAllTest, AnAppIsUpOnlyWhenEveryHostIs) {
  const std::string own = "web.localhost:" + std::to_string(site_.Port());
  const std::string www = "www.localhost:" + std::to_string(site_.Port());
  testing::Silent silent;
  const std::string stalled = "slow.localhost:" + std::to_string(silent.Port());
  const apps::Info info{.Name = "web", .Status = "running", .URL = own};
  const auto domains = [](const std::vector<std::string>& hosts) {
    std::string list;
    for (const auto& h : hosts)
      list += (list.empty() ? "" : ",") + std::string(R"({"host":")") + h + R"(","kind":"app"})";
    return R"({"web":[)" + list + "]}";
  };
  struct Case {
    std::string name;
    std::string domains;  // domains.json; empty: none
    bool ok;
    int status;
    std::vector<std::string> failed;
  };
  const std::vector<Case> cases = {
      {"own address only", "", true, 200, {}},
      {"a table that cannot be read: own address only", "{", true, 200, {}},
      {"custom host answers too", domains({www}), true, 200, {}},
      {"custom host times out", domains({www, stalled}), false, 0, {stalled}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveFile(data_.Sub("domains.json")).has_value());
    if (!c.domains.empty()) testkit::WriteFile(data_.Sub("domains.json"), c.domains, 0600);
    ProbeResult r = probeApp(data_.Path(), "http", info, ProbeOptions{.timeout = 300ms});
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.FailedHosts, c.failed);
    if (!c.ok) {
      // Status and error are the failed host's, the time the slowest host's.
      EXPECT_NE(r.Error.find("timed out"), std::string::npos) << r.Error;
      // At the limit, less the millisecond by which curl's clock and ours may round apart.
      EXPECT_GE(r.Ms, 299);
    }
  }

  // Without a readable app list there is no table at all.
  testkit::WriteFile(data_.Sub("repos"), "not a folder", 0600);
  EXPECT_FALSE(ProbeAll(data_.Path()).has_value());
}

TEST_F(ProbeAllTest, AlertsFromRealProbes) {
  testkit::HttpStub& hook = webhook();
  app("flip", "running");
  std::ostringstream out;
  loopState st;
  const base::Time t0 = timeAt("2026-06-01T10:00:00Z");
  const auto pass = [&](base::Time now) {
    passOnce(data_.Path(), st, LoopHooks{.now = [now] { return now; }, .alerts_out = &out});
  };
  const auto titles = [&] {
    std::vector<std::string> got;
    for (const auto& call : hook.Calls()) got.push_back(call.headers.at("title"));
    return got;
  };
  pass(t0);
  flip_down_ = true;
  pass(t0 + 60s);
  flip_down_ = false;
  pass(t0 + 120s);
  EXPECT_EQ(titles(), (std::vector<std::string>{"app DOWN: flip", "app RECOVERED: flip"}));
  const std::string site = "flip.localhost:" + std::to_string(site_.Port());
  EXPECT_EQ(hook.Calls()[0].body,
            "app DOWN: flip\n\nflip is running but not answering: " + site + ": http 503");

  // Now served over https with Traefik's default certificate, as while a certificate is being
  // issued: ten minutes of grace, then DOWN with the names the certificate covers.
  testing::Certs certs;
  certs.SelfSigned("default", "TRAEFIK DEFAULT CERT", {"0a1b2c.3d4e5f.traefik.default"});
  testing::TLSServer tls(certs.Cert("default"), certs.Key("default"), 200);
  state::Config cfg;
  cfg.AppsDomain = "localhost:" + std::to_string(tls.Port());
  cfg.ACMEEmail = "ops@example.com";
  ASSERT_TRUE(state::SaveConfig(data_.Path(), cfg).has_value());
  pass(t0 + 180s);
  pass(t0 + 720s);
  EXPECT_EQ(titles().size(), 2u);
  pass(t0 + 780s);
  ASSERT_EQ(titles().size(), 3u);
  EXPECT_EQ(titles()[2], "app DOWN: flip");
  EXPECT_NE(hook.Calls()[2].body.find(
                "certificate is valid for 0a1b2c.3d4e5f.traefik.default, not flip.localhost"),
            std::string::npos)
      << hook.Calls()[2].body;
  EXPECT_EQ(out.str(), "");
}

// An app whose engine does not answer is probed all the same, its pass ends within a look's
// deadline, and when it stops answering its DOWN alert says that its container state is
// unknown and why; the apps beside it go on as before.
TEST_F(ProbeAllTest, AnAppWhoseEngineDoesNotAnswerStaysInAlerting) {
  testkit::ShortLooks short_looks(300ms);
  testkit::HttpStub& hook = webhook();
  app("flip", "running");
  app("web", "running");
  std::ostringstream out;
  loopState st;
  const base::Time t0 = timeAt("2026-06-01T10:00:00Z");
  const auto pass = [&](base::Time now) {
    passOnce(data_.Path(), st, LoopHooks{.now = [now] { return now; }, .alerts_out = &out});
  };
  pass(t0);

  // The engine now hangs on flip's container, and flip stops answering.
  nlohmann::json table = fakes_.Table("docker");
  table["rules"].insert(table["rules"].begin(),
                        nlohmann::json::object({{"match", "app-flip"}, {"sleep_ms", 20000}}));
  fakes_.SetTable("docker", table);
  flip_down_ = true;
  const auto start = std::chrono::steady_clock::now();
  auto results = ProbeAll(data_.Path());
  ASSERT_TRUE(results.has_value());
  ASSERT_TRUE(results->contains("flip"));
  EXPECT_FALSE(results->at("flip").OK);
  EXPECT_TRUE(results->at("web").OK);
  pass(t0 + 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  const std::string site = "flip.localhost:" + std::to_string(site_.Port());
  ASSERT_EQ(hook.Calls().size(), 1u);
  EXPECT_EQ(hook.Calls()[0].body,
            "app DOWN: flip\n\nflip is running but not answering: " + site +
                ": http 503 (container state unknown (no answer within 300ms))");
}

}  // namespace
}  // namespace stavelin::uptime
