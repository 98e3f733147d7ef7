#include "internal/domains/domains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/dns/test_support.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"
#include "internal/testkit/testkit.h"

namespace stavelin::domains {
namespace {

TEST(AddTest, RulesForNamesHostsAndKinds) {
  const std::string label63(63, 'a');
  struct Case {
    std::string app;
    std::string host;
    std::string kind;
    std::string want;  // empty: accepted
  } cases[] = {
      {"web", "shop.example.com", "app", ""},
      {"web", "a-1.b2-c.example.io", "download", ""},
      {"web", label63 + ".example.com", "app", ""},
      {"web", label63 + "a.example.com", "app",
       "invalid hostname \"" + label63 + "a.example.com\""},
      {"web", "Shop.example.com", "app", "invalid hostname \"Shop.example.com\""},
      {"web", "shop.example.com.", "app", "invalid hostname \"shop.example.com.\""},
      {"web", "localhost", "app", "invalid hostname \"localhost\""},
      {"web", "*.example.com", "app", "invalid hostname \"*.example.com\""},
      {"web", "example.c0m", "app", "invalid hostname \"example.c0m\""},
      {"web", "example.c", "app", "invalid hostname \"example.c\""},
      {"web", "-a.example.com", "app", "invalid hostname \"-a.example.com\""},
      {"web", "a..example.com", "app", "invalid hostname \"a..example.com\""},
      {"web", "", "app", "invalid hostname \"\""},
      {"web", "x.example.com", "web", "invalid kind \"web\" (app|download)"},
      {"web", "x.example.com", "", "invalid kind \"\" (app|download)"},
      {"../web", "x.example.com", "app", "invalid app name \"../web\""},
      {"_stavelin", "x.example.com", "app", "invalid app name \"_stavelin\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.app + " " + tc.host + " " + tc.kind);
    testkit::TempDir d;
    auto r = Add(d.Path(), tc.app, tc.host, tc.kind, false);
    if (tc.want.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, tc.want);
      EXPECT_FALSE(base::Exists(d.Sub("domains.json")));
    }
  }
}

TEST(AddTest, InputIsCheckedBeforeTheTableIsRead) {
  testkit::TempDir d;
  testkit::WriteFile(d.Sub("domains.json"), "{broken", 0600);
  auto kind = Add(d.Path(), "web", "x.example.com", "web", false);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message, "invalid kind \"web\" (app|download)");
  auto table = Add(d.Path(), "web", "x.example.com", "app", false);
  ASSERT_FALSE(table);
  EXPECT_NE(table.error().message.find("parse"), std::string::npos) << table.error().message;
}

// Two apps may list the same custom host; an app's own host under the apps domain and the apps
// domain itself are no app's to claim.
TEST(AddTest, HostsOfTheAppsDomainAreNoOtherAppsToClaim) {
  testkit::TempDir d;
  state::Config cfg;
  cfg.AppsDomain = "apps.example.com";
  ASSERT_TRUE(state::SaveConfig(d.Path(), cfg));
  ASSERT_TRUE(Add(d.Path(), "a", "shop.example.com", "app", false));
  struct Case {
    std::string app, host, kind;
    std::string want;  // empty: accepted
  } cases[] = {
      {"a", "shop.example.com", "app", "shop.example.com is already mapped to a"},
      {"a", "shop.example.com", "download", "shop.example.com is already mapped to a"},
      {"b", "shop.example.com", "app", ""},
      {"b", "shop.example.com", "download", "shop.example.com is already mapped to b"},
      {"b", "web.apps.example.com", "app",
       "web.apps.example.com is app \"web\"'s own host under the apps domain; no other app can "
       "claim it"},
      {"b", "web.apps.example.com", "download",
       "web.apps.example.com is app \"web\"'s own host under the apps domain; no other app can "
       "claim it"},
      {"b", "apps.example.com", "app",
       "apps.example.com is the apps domain, under which every app has its own host"},
      // The app's own host, hosts further down and hosts that only look alike are ordinary.
      {"web", "web.apps.example.com", "app", ""},
      {"b", "x.web.apps.example.com", "app", ""},
      {"b", "web.apps.example.com.evil.com", "app", ""},
      {"b", "webapps.example.com", "app", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.app + " " + tc.host + " " + tc.kind);
    auto r = Add(d.Path(), tc.app, tc.host, tc.kind, true);
    if (tc.want.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, tc.want);
    }
  }
  auto b = ForApp(d.Path(), "b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->has_value());
  std::vector<std::string> hosts;
  for (const auto& dom : **b) hosts.push_back(dom.Host);
  EXPECT_EQ(hosts,
            (std::vector<std::string>{"shop.example.com", "x.web.apps.example.com",
                                      "web.apps.example.com.evil.com", "webapps.example.com"}));
}

TEST(TableTest, FileLayoutAndOperations) {
  testkit::TempDir d;
  std::string data = d.Sub("data");
  ASSERT_TRUE(Add(data, "web", "shop.example.com", "app", false));
  ASSERT_TRUE(Add(data, "web", "files.example.com", "download", false));
  ASSERT_TRUE(Add(data, "web", "www.example.com", "app", true));
  ASSERT_TRUE(Add(data, "api", "api.example.com", "app", false));
  ASSERT_TRUE(Add(data, "api", "dl.example.org", "download", false));

  EXPECT_EQ(testkit::ReadFile(base::JoinPath(data, "domains.json")),
            "{\n"
            "  \"api\": [\n"
            "    {\n      \"host\": \"api.example.com\",\n      \"kind\": \"app\"\n    },\n"
            "    {\n      \"host\": \"dl.example.org\",\n      \"kind\": \"download\"\n    }\n"
            "  ],\n"
            "  \"web\": [\n"
            "    {\n      \"host\": \"shop.example.com\",\n      \"kind\": \"app\"\n    },\n"
            "    {\n      \"host\": \"files.example.com\",\n      \"kind\": \"download\"\n    },\n"
            "    {\n      \"host\": \"www.example.com\",\n      \"kind\": \"app\",\n      "
            "\"proxy\": true\n    }\n"
            "  ]\n"
            "}\n");
  auto dir = base::Stat(data);
  auto file = base::Stat(base::JoinPath(data, "domains.json"));
  ASSERT_TRUE(dir && file);
  EXPECT_EQ(dir->mode & 0777, 0700u);
  EXPECT_EQ(file->mode & 0777, 0600u);
  auto names = base::ListDir(data);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"domains.json"});  // no temporary file left behind

  auto hosts = AppHosts(data, "web");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts, (std::vector<std::string>{"shop.example.com", "www.example.com"}));
  auto downloads = AllDownload(data);
  ASSERT_TRUE(downloads);
  EXPECT_EQ(*downloads, (std::map<std::string, std::vector<std::string>>{
                            {"api", {"dl.example.org"}}, {"web", {"files.example.com"}}}));
  EXPECT_TRUE(ProxyOf(data, "web", "www.example.com"));
  EXPECT_FALSE(ProxyOf(data, "web", "shop.example.com"));
  EXPECT_FALSE(ProxyOf(data, "api", "www.example.com"));

  ASSERT_TRUE(SetProxy(data, "web", "shop.example.com", true));
  EXPECT_TRUE(ProxyOf(data, "web", "shop.example.com"));
  ASSERT_TRUE(SetProxy(data, "web", "www.example.com", false));
  EXPECT_FALSE(ProxyOf(data, "web", "www.example.com"));
  for (const auto& [app, host] : std::vector<std::pair<std::string, std::string>>{
           {"api", "shop.example.com"}, {"nope", "shop.example.com"}}) {
    SCOPED_TRACE(app);
    auto sp = SetProxy(data, app, host, true);
    ASSERT_FALSE(sp);
    EXPECT_EQ(sp.error().message, host + " is not mapped to " + app);
    auto rm = Remove(data, app, host);
    ASSERT_FALSE(rm);
    EXPECT_EQ(rm.error().message, host + " is not mapped to " + app);
  }

  ASSERT_TRUE(Remove(data, "web", "files.example.com"));
  auto web = ForApp(data, "web");
  ASSERT_TRUE(web && web->has_value());
  EXPECT_EQ(**web, (std::vector<Domain>{{.Host = "shop.example.com", .Kind = "app", .Proxy = true},
                                        {.Host = "www.example.com", .Kind = "app"}}));
  ASSERT_TRUE(Remove(data, "api", "api.example.com"));
  ASSERT_TRUE(Remove(data, "api", "dl.example.org"));
  auto all = All(data);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->count("api"), 0u);
  EXPECT_EQ(testkit::ReadFile(base::JoinPath(data, "domains.json")).find("\"api\""),
            std::string::npos);

  // Once removed, the host is free for another app.
  ASSERT_TRUE(Add(data, "api", "files.example.com", "download", false));
}

TEST(TableTest, UnreadableTable) {
  testkit::TempDir d;
  auto empty = All(d.Path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (const char* text : {"[1]", "{\"web\": [{\"host\": 5}]}", "{\"web\": {}}", "nope"}) {
    SCOPED_TRACE(text);
    testkit::WriteFile(d.Sub("domains.json"), text, 0600);
    auto all = All(d.Path());
    ASSERT_FALSE(all);
    // The error names the file, before the decoder's own words.
    EXPECT_TRUE(all.error().message.starts_with(d.Sub("domains.json") + ": "))
        << all.error().message;
    auto same = [&](const auto& r) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, all.error().message);
    };
    same(ForApp(d.Path(), "web"));
    same(AppHosts(d.Path(), "web"));
    same(AllDownload(d.Path()));
    EXPECT_FALSE(ProxyOf(d.Path(), "web", "x.example.com"));
    same(SetProxy(d.Path(), "web", "x.example.com", true));
    same(Remove(d.Path(), "web", "x.example.com"));
    same(Add(d.Path(), "web", "x.example.com", "app", false));
  }
}

class DNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cf.AddZone("zone-com", "example.com");
    dns::SetDefaultBaseURL(cf.URL());
    data = dir.Path();
  }
  void TearDown() override { dns::SetDefaultBaseURL(""); }

  void setToken() { ASSERT_TRUE(secrets::Set(data, "_stavelin", {{"CF_API_TOKEN", "cf-token"}})); }
  std::vector<std::string> aRecords(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& r : cf.Records("zone-com")) {
      if (r.Type == "A" && r.Name == name) out.push_back(r.Content + (r.Proxied ? " proxied" : ""));
    }
    return out;
  }

  dns::testing::FakeCloudflare cf;
  testkit::TempDir dir;
  std::string data;
};

TEST_F(DNSTest, WithoutATokenTheHostIsMappedLocallyOnly) {
  // An address that could not be read does not matter without a token.
  const Pointing at{.token = "", .ip = std::unexpected(base::Error{"no such node"})};
  auto msg = RegisterDNS(at, "shop.example.com", false);
  ASSERT_TRUE(msg) << msg.error().message;
  EXPECT_EQ(*msg, "no cloudflare token — hostname mapped locally only (dns record not created)");
  EXPECT_EQ(UnregisterDNS(data, "shop.example.com"), "");
  EXPECT_TRUE(cf.Calls().empty());
}

TEST_F(DNSTest, RecordsPointAtTheAddressGiven) {
  auto msg =
      RegisterDNS(Pointing{.token = "cf-token", .ip = "203.0.113.7"}, "h.example.com", false);
  ASSERT_TRUE(msg) << msg.error().message;
  EXPECT_EQ(*msg, "dns: h.example.com → 203.0.113.7 (direct)");
  EXPECT_EQ(aRecords("h.example.com"), std::vector<std::string>{"203.0.113.7"});

  // A new address replaces the record; a proxied one says so.
  auto moved =
      RegisterDNS(Pointing{.token = "cf-token", .ip = "198.51.100.1"}, "h.example.com", true);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, "dns: h.example.com → 198.51.100.1 (proxied)");
  EXPECT_EQ(aRecords("h.example.com"), std::vector<std::string>{"198.51.100.1 proxied"});
}

TEST(TargetIPTest, TheNodesAddressElseTheControlNodes) {
  state::Config cfg;
  cfg.PublicIP = "198.51.100.1";
  const state::Node alpha{.Name = "alpha", .PublicIP = "203.0.113.7"};
  const state::Node dark{.Name = "dark"};
  EXPECT_EQ(TargetIP(cfg, alpha).value(), "203.0.113.7");
  EXPECT_EQ(TargetIP(cfg, dark).value(), "198.51.100.1");
  EXPECT_EQ(TargetIP(cfg, std::nullopt).value(), "198.51.100.1");
  cfg.PublicIP.clear();
  auto nowhere = TargetIP(cfg, dark);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message,
            "no public IP for dns records: stavelin config set publicIP <ip>");
}

TEST_F(DNSTest, PointingAndCloudflareErrorsAreReturned) {
  auto bad_token = RegisterDNS(Pointing{.token = std::unexpected(base::Error{"config.json: bad"})},
                               "shop.example.com", false);
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().message, "config.json: bad");
  auto no_address =
      RegisterDNS(Pointing{.token = "cf-token", .ip = std::unexpected(base::Error{"no public IP"})},
                  "shop.example.com", false);
  ASSERT_FALSE(no_address);
  EXPECT_EQ(no_address.error().message, "no public IP");
  EXPECT_TRUE(cf.Calls().empty());

  const Pointing at{.token = "cf-token", .ip = "198.51.100.1"};
  auto msg = RegisterDNS(at, "shop.example.net", false);
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().message,
            "no cloudflare zone covers \"shop.example.net\" (token must include it)");
  auto refused =
      RegisterDNS(Pointing{.token = "revoked", .ip = "198.51.100.1"}, "shop.example.com", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("cloudflare GET /zones: HTTP 403: "))
      << refused.error().message;
}

TEST_F(DNSTest, RepointRegistersOnlyAppHostsWithTheirOwnFlags) {
  ASSERT_TRUE(Add(data, "web", "shop.example.com", "app", false));
  ASSERT_TRUE(Add(data, "web", "files.example.com", "download", false));
  ASSERT_TRUE(Add(data, "web", "shop.example.net", "app", false));
  ASSERT_TRUE(Add(data, "web", "www.example.com", "app", true));
  auto own = ForApp(data, "web");
  ASSERT_TRUE(own && *own);
  auto lines = RepointApp(**own, Pointing{.token = "cf-token", .ip = "198.51.100.1"});
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "dns: shop.example.com → 198.51.100.1 (direct)",
                "dns: WARNING: could not repoint shop.example.net: no cloudflare zone covers "
                "\"shop.example.net\" (token must include it)",
                "dns: www.example.com → 198.51.100.1 (proxied)",
            }));
  EXPECT_TRUE(aRecords("files.example.com").empty());
  EXPECT_TRUE(RepointApp({}, Pointing{.token = "cf-token", .ip = "198.51.100.1"}).empty());

  // After a move to another node the records follow; unchanged ones cause no write.
  const Pointing alpha{.token = "cf-token", .ip = "203.0.113.7"};
  size_t writes = cf.Writes().size();
  EXPECT_EQ(RepointApp(**own, alpha).size(), 3u);
  EXPECT_EQ(cf.Writes().size(), writes + 2);
  EXPECT_EQ(aRecords("shop.example.com"), std::vector<std::string>{"203.0.113.7"});
  EXPECT_EQ(aRecords("www.example.com"), std::vector<std::string>{"203.0.113.7 proxied"});
  writes = cf.Writes().size();
  EXPECT_EQ(RepointApp(**own, alpha).size(), 3u);
  EXPECT_EQ(cf.Writes().size(), writes);

  // Without a token every host is mapped locally; a token that cannot be read warns for each.
  EXPECT_EQ(RepointApp(**own, Pointing{.token = ""}).size(), 3u);
  auto unread = RepointApp(**own, Pointing{.token = std::unexpected(base::Error{"unreadable"})});
  ASSERT_EQ(unread.size(), 3u);
  EXPECT_EQ(unread[0], "dns: WARNING: could not repoint shop.example.com: unreadable");
  EXPECT_EQ(cf.Writes().size(), writes);
}

TEST_F(DNSTest, UnregisterDeletesEveryARecordOfTheHost) {
  setToken();
  cf.AddRecord(
      "zone-com",
      dns::Record{.Type = "A", .Name = "shop.example.com", .Content = "192.0.2.1", .TTL = 1});
  cf.AddRecord(
      "zone-com",
      dns::Record{.Type = "A", .Name = "shop.example.com", .Content = "192.0.2.2", .TTL = 300});
  cf.AddRecord(
      "zone-com",
      dns::Record{.Type = "AAAA", .Name = "shop.example.com", .Content = "2001:db8::1", .TTL = 1});
  cf.AddRecord(
      "zone-com",
      dns::Record{.Type = "A", .Name = "www.example.com", .Content = "192.0.2.1", .TTL = 1});
  EXPECT_EQ(UnregisterDNS(data, "shop.example.com"), "");
  EXPECT_TRUE(aRecords("shop.example.com").empty());
  EXPECT_EQ(aRecords("www.example.com"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(cf.Records("zone-com").size(), 2u);
  // Failures are dropped.
  EXPECT_EQ(UnregisterDNS(data, "shop.example.net"), "");
}

// Removing a host from one app deletes its record only when no route uses it any more: another
// app that lists it, an app whose own host it is, or the apps domain keeps it.
TEST_F(DNSTest, UnregisterKeepsARecordThatARouteStillUses) {
  setToken();
  state::Config cfg;
  cfg.AppsDomain = "apps.example.com";
  ASSERT_TRUE(state::SaveConfig(data, cfg));
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(data, "repos/web.git"), 0755));
  ASSERT_TRUE(Add(data, "b", "shared.example.com", "download", false));
  for (const char* host : {"shared.example.com", "web.apps.example.com", "apps.example.com",
                           "gone.example.com", "ghost.apps.example.com"}) {
    cf.AddRecord("zone-com",
                 dns::Record{.Type = "A", .Name = host, .Content = "192.0.2.1", .TTL = 1});
  }
  struct Case {
    std::string host, note;
    bool kept;
  } cases[] = {
      {"shared.example.com", "dns: kept the record of shared.example.com: app \"b\" still uses it",
       true},
      {"web.apps.example.com",
       "dns: kept the record of web.apps.example.com: it is app \"web\"'s own host", true},
      {"apps.example.com", "dns: kept the record of apps.example.com: it is the apps domain", true},
      {"gone.example.com", "", false},
      // No app of that name: nothing routes the host.
      {"ghost.apps.example.com", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(UnregisterDNS(data, c.host), c.note);
    EXPECT_EQ(aRecords(c.host).size(), c.kept ? 1u : 0u);
  }
}

}  // namespace
}  // namespace stavelin::domains
