#include "internal/dns/dns.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/dns/test_support.h"
#include "internal/testkit/testkit.h"

namespace stavelin::dns {
namespace {

using testing::FakeCloudflare;

Deadline soon() { return DeadlineAfter(std::chrono::seconds(10)); }

Record a(const std::string& name, const std::string& content, int ttl = 1, bool proxied = false) {
  return Record{.Type = "A", .Name = name, .Content = content, .TTL = ttl, .Proxied = proxied};
}

std::vector<std::string> contents(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Content);
  return out;
}

class DnsTest : public ::testing::Test {
 protected:
  DnsTest() { cf.AddZone("z1", "example.com"); }
  Client client() const { return Client{.Token = "cf-token", .ZoneID = "z1", .BaseURL = cf.URL()}; }
  FakeCloudflare cf;
};

TEST_F(DnsTest, UpsertSameContentAndFlagSendsOnlyTheList) {
  cf.AddRecord("z1", a("www.example.com", "192.0.2.1", 300));
  ASSERT_TRUE(client().Upsert(soon(), a("www.example.com", "192.0.2.1", 0)));
  auto calls = cf.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, "/zones/z1/dns_records");
  EXPECT_EQ(calls[0].query, "type=A&name=www.example.com");
  EXPECT_EQ(calls[0].headers["authorization"], "Bearer cf-token");
  EXPECT_EQ(cf.Records("z1")[0].TTL, 300);
}

TEST_F(DnsTest, UpsertReplacesTheFirstListedRecordAndKeepsTheOthers) {
  std::string first = cf.AddRecord("z1", a("www.example.com", "192.0.2.1"));
  cf.AddRecord("z1", a("www.example.com", "192.0.2.2"));
  ASSERT_TRUE(client().Upsert(soon(), a("www.example.com", "192.0.2.9", 0, true)));
  EXPECT_EQ(cf.Writes(), std::vector<std::string>{"PUT /zones/z1/dns_records/" + first});
  EXPECT_EQ(
      cf.Calls().back().body,
      R"({"type":"A","name":"www.example.com","content":"192.0.2.9","ttl":1,"proxied":true})");
  EXPECT_EQ(contents(cf.Records("z1")), (std::vector<std::string>{"192.0.2.9", "192.0.2.2"}));
}

TEST_F(DnsTest, UpsertCreatesWhenNothingIsListedAndEscapesTheName) {
  ASSERT_TRUE(client().Upsert(soon(), a("*.apps.example.com", "192.0.2.1", -5)));
  auto calls = cf.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].query, "type=A&name=%2A.apps.example.com");
  EXPECT_EQ(calls[1].method, "POST");
  EXPECT_EQ(calls[1].path, "/zones/z1/dns_records");
  EXPECT_EQ(calls[1].headers["content-type"], "application/json");
  EXPECT_EQ(
      calls[1].body,
      R"({"type":"A","name":"*.apps.example.com","content":"192.0.2.1","ttl":1,"proxied":false})");
}

// With more records than fit on one page the match may sit on a later page; reading only the
// first page would wrongly overwrite a record.
TEST(DnsPagingTest, UpsertSeesRecordsOnLaterPages) {
  FakeCloudflare cf("cf-token", 2);
  cf.AddZone("z1", "example.com");
  for (int i = 1; i <= 5; i++)
    cf.AddRecord("z1", a("www.example.com", "192.0.2." + std::to_string(i)));
  Client c{.Token = "cf-token", .ZoneID = "z1", .BaseURL = cf.URL()};
  ASSERT_TRUE(c.Upsert(soon(), a("www.example.com", "192.0.2.5")));
  EXPECT_TRUE(cf.Writes().empty());
  std::vector<std::string> queries;
  for (const auto& call : cf.Calls()) queries.push_back(call.query);
  EXPECT_EQ(queries, (std::vector<std::string>{"type=A&name=www.example.com",
                                               "type=A&name=www.example.com&page=2",
                                               "type=A&name=www.example.com&page=3"}));

  ASSERT_TRUE(c.Delete(soon(), "A", "www.example.com", ""));
  EXPECT_TRUE(cf.Records("z1").empty());
}

TEST(DnsPagingTest, ZoneForSeesZonesOnLaterPages) {
  FakeCloudflare cf("cf-token", 2);
  for (int i = 1; i <= 4; i++)
    cf.AddZone("z" + std::to_string(i), "other" + std::to_string(i) + ".net");
  cf.AddZone("z5", "example.com");
  auto zone = Client{.Token = "cf-token", .BaseURL = cf.URL()}.ZoneFor(soon(), "www.example.com");
  ASSERT_TRUE(zone) << zone.error().message;
  EXPECT_EQ(*zone, "z5");
  EXPECT_EQ(cf.Calls().back().query, "page=3");
}

// A page count of another type is an answer that did not read: taken as one page, a record on a
// later page would be missed and made a second time.
TEST(DnsPagingTest, APageCountOfAnotherTypeIsAnError) {
  struct Case {
    std::string result_info;
    std::string want;
  };
  for (const Case& c : {
           Case{R"({"page":1,"total_pages":"2"})",
                "cloudflare GET /zones: json: cannot unmarshal string into field "
                "result_info.total_pages of type int64"},
           Case{R"([1])",
                "cloudflare GET /zones: json: cannot unmarshal array into the result_info"},
       }) {
    SCOPED_TRACE(c.result_info);
    testkit::HttpStub stub;
    stub.Handle("GET", "/zones", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true,"errors":[],"result":[{"id":"z1","name":"example.com"}],)"
                      R"("result_info":)" +
                          c.result_info + "}",
                      "application/json");
    });
    auto zone = Client{.Token = "t", .BaseURL = stub.URL()}.ZoneFor(soon(), "www.example.com");
    ASSERT_FALSE(zone) << *zone;
    EXPECT_EQ(zone.error().message, c.want);
  }
}

TEST_F(DnsTest, SyncCreatesMissingThenDeletesOthers) {
  cf.AddRecord("z1", a("app.example.com", "192.0.2.1", 120, true));
  std::string y = cf.AddRecord("z1", a("app.example.com", "192.0.2.2"));
  cf.AddRecord(
      "z1", Record{.Type = "AAAA", .Name = "app.example.com", .Content = "2001:db8::1", .TTL = 1});
  ASSERT_TRUE(client().Sync(soon(), "app.example.com", {"192.0.2.1", "192.0.2.3"}, false, 0));
  EXPECT_EQ(cf.Writes(), (std::vector<std::string>{"POST /zones/z1/dns_records",
                                                   "DELETE /zones/z1/dns_records/" + y}));
  auto recs = cf.Records("z1");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], (Record{.ID = recs[0].ID,
                             .Type = "A",
                             .Name = "app.example.com",
                             .Content = "192.0.2.1",
                             .TTL = 120,
                             .Proxied = true}));
  EXPECT_EQ(recs[1].Type, "AAAA");
  EXPECT_EQ(recs[2].Content, "192.0.2.3");
  EXPECT_EQ(recs[2].TTL, 1);

  ASSERT_TRUE(client().Sync(soon(), "app.example.com", {}, false, 0));
  ASSERT_EQ(cf.Records("z1").size(), 1u);
  EXPECT_EQ(cf.Records("z1")[0].Type, "AAAA");
}

TEST_F(DnsTest, DeleteMatchesContentOrTakesAll) {
  cf.AddRecord("z1", a("x.example.com", "192.0.2.1"));
  cf.AddRecord("z1", a("x.example.com", "192.0.2.2"));
  cf.AddRecord("z1", a("y.example.com", "192.0.2.1"));
  ASSERT_TRUE(client().Delete(soon(), "A", "x.example.com", "192.0.2.2"));
  EXPECT_EQ(contents(cf.Records("z1")), (std::vector<std::string>{"192.0.2.1", "192.0.2.1"}));
  ASSERT_TRUE(client().Delete(soon(), "A", "x.example.com", ""));
  ASSERT_EQ(cf.Records("z1").size(), 1u);
  EXPECT_EQ(cf.Records("z1")[0].Name, "y.example.com");
}

TEST(ZoneForTest, LongestCoveringZoneWins) {
  FakeCloudflare cf;
  cf.AddZone("z-top", "example.com");
  cf.AddZone("z-eu", "eu.example.com");
  cf.AddZone("z-dup", "eu.example.com");
  Client c{.Token = "cf-token", .BaseURL = cf.URL()};
  struct Case {
    std::string host;
    std::string zone;  // empty: no zone covers it
  } cases[] = {
      {"x.eu.example.com", "z-eu"}, {"eu.example.com", "z-eu"}, {"example.com", "z-top"},
      {"www.example.com", "z-top"}, {"badexample.com", ""},     {"WWW.EXAMPLE.COM", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    auto zone = c.ZoneFor(soon(), tc.host);
    if (tc.zone.empty()) {
      ASSERT_FALSE(zone);
      EXPECT_EQ(zone.error().message,
                "no cloudflare zone covers \"" + tc.host + "\" (token must include it)");
    } else {
      ASSERT_TRUE(zone) << zone.error().message;
      EXPECT_EQ(*zone, tc.zone);
    }
  }
}

TEST(RemoveRecordsTest, RemovesAAAAByDefaultAndRefusesWhenNone) {
  FakeCloudflare cf;
  cf.AddZone("z1", "example.com");
  cf.AddRecord("z1",
               Record{.Type = "AAAA", .Name = "h.example.com", .Content = "2001:db8::1", .TTL = 1});
  cf.AddRecord("z1",
               Record{.Type = "AAAA", .Name = "h.example.com", .Content = "2001:db8::2", .TTL = 1});
  cf.AddRecord("z1", a("h.example.com", "192.0.2.1"));
  SetDefaultBaseURL(cf.URL());
  auto n = RemoveRecords(soon(), "cf-token", "h.example.com", "");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(contents(cf.Records("z1")), std::vector<std::string>{"192.0.2.1"});

  size_t writes = cf.Writes().size();
  auto none = RemoveRecords(soon(), "cf-token", "h.example.com", "AAAA");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no AAAA records for \"h.example.com\"");
  EXPECT_EQ(cf.Writes().size(), writes);
  SetDefaultBaseURL("");
  EXPECT_EQ(DefaultBaseURL(), "https://api.cloudflare.com/client/v4");
}

TEST(SetRecordTest, ChecksTheRecordThenUpsertsInTheCoveringZone) {
  FakeCloudflare cf;
  cf.AddZone("z1", "example.com");
  SetDefaultBaseURL(cf.URL());
  for (const auto& bad : {Record{.Name = "x.example.com", .Content = "192.0.2.1"},
                          Record{.Type = "A", .Content = "192.0.2.1"},
                          Record{.Type = "A", .Name = "x.example.com"}}) {
    auto r = SetRecord(soon(), "cf-token", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "record needs type, name, and content");
  }
  EXPECT_TRUE(cf.Calls().empty());
  ASSERT_TRUE(SetRecord(soon(), "cf-token", a("x.example.com", "192.0.2.1", 60)));
  ASSERT_EQ(cf.Records("z1").size(), 1u);
  EXPECT_EQ(cf.Records("z1")[0].TTL, 60);
  SetDefaultBaseURL("");
}

TEST(DoTest, FailedAnswersCarryMethodPathAndBody) {
  testkit::HttpStub stub;
  stub.Handle("GET", "/zones/z1/dns_records", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("{\"success\":false,\"errors\":[{\"code\":9109}]}", "application/json");
  });
  stub.Handle("POST", "/zones/z1/dns_records", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "{\"success\": false, \"errors\": [ {\"code\": 81057, \"message\": \"exists\"} ], "
        "\"result\": null}",
        "application/json");
  });
  stub.Handle("GET", "/zones", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>bad gateway</html>", "text/html");
  });
  Client c{.Token = "t", .ZoneID = "z1", .BaseURL = stub.URL()};

  auto listed = c.Upsert(soon(), a("*.x.example.com", "192.0.2.1"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message,
            "cloudflare GET /zones/z1/dns_records?type=A&name=%2A.x.example.com: HTTP 403: "
            "{\"success\":false,\"errors\":[{\"code\":9109}]}");

  stub.Handle("GET", "/zones/z1/dns_records", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true,"errors":[],"result":[]})", "application/json");
  });
  auto posted = c.Upsert(soon(), a("x.example.com", "192.0.2.1"));
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().message,
            "cloudflare POST /zones/z1/dns_records failed: [ {\"code\": 81057, \"message\": "
            "\"exists\"} ]");

  auto zones = c.ZoneFor(soon(), "x.example.com");
  ASSERT_FALSE(zones);
  EXPECT_TRUE(zones.error().message.starts_with("parsing cloudflare response: "))
      << zones.error().message;
}

TEST(DoTest, AStalledAnswerEndsAtTheDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  testkit::HttpStub stub;
  stub.Handle("GET", "/zones", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    res.set_content(R"({"success":true,"result":[]})", "application/json");
  });
  Client c{.Token = "t", .BaseURL = stub.URL()};
  auto zone = c.ZoneFor(DeadlineAfter(std::chrono::milliseconds(200)), "x.example.com");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().message, "Get \"" + stub.URL() + "/zones\": context deadline exceeded");
  EXPECT_EQ(zone.error().code, std::make_error_code(std::errc::timed_out));

  auto late = c.ZoneFor(DeadlineAfter(std::chrono::milliseconds(-1)), "x.example.com");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, std::make_error_code(std::errc::timed_out));
}

TEST(DoTest, TransportErrorsNameTheRequest) {
  int port = testkit::FreePort();
  Client c{.Token = "t", .BaseURL = "http://127.0.0.1:" + std::to_string(port)};
  auto zone = c.ZoneFor(soon(), "x.example.com");
  ASSERT_FALSE(zone);
  EXPECT_TRUE(zone.error().message.starts_with("Get \"http://127.0.0.1:" + std::to_string(port) +
                                               "/zones\": "))
      << zone.error().message;
  EXPECT_EQ(zone.error().code, std::make_error_code(std::errc::connection_refused));
}

TEST(WildcardNameTest, DropsOneLeadingDot) {
  EXPECT_EQ(WildcardName("apps.local"), "*.apps.local");
  EXPECT_EQ(WildcardName(".apps.local"), "*.apps.local");
  EXPECT_EQ(WildcardName("..apps.local"), "*..apps.local");
}

}  // namespace
}  // namespace stavelin::dns
