/*
 * Tests the Hetzner Cloud client against a local fake API. Each test points a Client at the fake's
 * address with short timings, drives one operation, and checks both the result and the exact
 * requests the fake recorded. Cases cover server creation and its cleanup, paging through lists,
 * firewall reconciliation, power and rescale sequences, answers of the wrong shape, API errors,
 * and context deadlines and cancellation. The fixture's fake lives for one test, so later checks
 * on Requests() and Calls() index into everything sent so far in it. Table tests that need a fresh
 * history per case build their own FakeHetzner.
 */
#include "internal/hcloud/hcloud.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/hcloud/test_support.h"
#include "internal/testkit/testkit.h"

namespace stavelin::hcloud {
namespace {

using base::json::Value;
using std::chrono::milliseconds;
using testing::FakeHetzner;
using Strings = std::vector<std::string>;

// Limits short enough for a test, long enough that a loopback answer is never cut off.
Timing fast() {
  // The 1ms poll intervals make every wait loop spin quickly. running_limit and change_type_limit
  // appear verbatim in the failure messages below as "500ms" and "300ms", so changing either means
  // changing those expected texts.
  return Timing{.request = milliseconds(5000),
                .status_poll = milliseconds(1),
                .action_poll = milliseconds(1),
                .running_limit = milliseconds(500),
                .shutdown_limit = milliseconds(300),
                .off_limit = milliseconds(500),
                .change_type_limit = milliseconds(300),
                .recovery_power_on = milliseconds(5000)};
}

class HcloudTest : public ::testing::Test {
 protected:
  // Builds a new Client on each call, pointed at the fixture's fake; tests that need another field
  // copy this value and change the copy.
  Client client() const {
    return Client{.Token = "hc-token", .BaseURL = api.URL(), .Limits = fast()};
  }
  // One fake per test; its recorded requests accumulate across every client() call made in that
  // test.
  FakeHetzner api;
};

TEST_F(HcloudTest, CreateServerSendsDefaultsAndWaitsForRunning) {
  // With two non-running statuses queued, the third read finds the server running, which gives the
  // three GETs expected after the POST.
  api.SetCreateStatuses({"initializing", "starting"});
  auto s = client().CreateServer(Context{},
                                 CreateRequest{.Name = "web1", .UserData = "#cloud-config\n"});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->ID, 1);
  EXPECT_EQ(s->Name, "web1");
  EXPECT_EQ(s->IP, "203.0.113.1");
  // The first status read follows the creation at once.
  EXPECT_EQ(api.Requests(),
            (Strings{"POST /servers", "GET /servers/1", "GET /servers/1", "GET /servers/1"}));
  // Calls keep bodies and headers, while Requests keeps only method and path.
  const auto calls = api.Calls();
  // Compared as parsed JSON, so key order and whitespace do not matter. The fields not given show
  // the client's defaults: cpx22, ubuntu-24.04, fsn1, IPv4 only, started on creation.
  EXPECT_EQ(
      Value::parse(calls[0].body),
      Value::parse(R"({"name":"web1","server_type":"cpx22","image":"ubuntu-24.04","location":"fsn1",
                            "user_data":"#cloud-config\n","start_after_create":true,
                            "public_net":{"enable_ipv4":true,"enable_ipv6":false}})"));
  EXPECT_EQ(calls[0].headers.at("authorization"), "Bearer hc-token");
  EXPECT_EQ(calls[0].headers.at("content-type"), "application/json");
  // A request without a body declares no type.
  EXPECT_EQ(calls[1].headers.count("content-type"), 0u);

  // Given values are sent as they stand.
  auto t = client().CreateServer(
      Context{},
      CreateRequest{.Name = "db", .ServerType = "cx32", .Image = "debian-12", .Location = "nbg1"});
  ASSERT_TRUE(t) << t.error().message;
  // Index 4: the first creation took one POST and three GETs (calls 0 to 3), so the second POST is
  // the fifth call.
  const Value sent = Value::parse(api.Calls()[4].body);
  EXPECT_EQ(sent["server_type"], "cx32");
  EXPECT_EQ(sent["image"], "debian-12");
  EXPECT_EQ(sent["location"], "nbg1");
}

// A server that does not come up is deleted again: the caller has no ID to delete it by, and a
// server that nothing names is paid for all the same.
TEST_F(HcloudTest, CreateServerGivesUpAfterItsLimitWithTheLastStatus) {
  // Far more "starting" statuses than 1ms polling can read in 500ms, so the server never reaches
  // running before the limit.
  api.SetCreateStatuses(std::deque<std::string>(100000, "starting"));
  auto s = client().CreateServer(Context{}, CreateRequest{.Name = "slow"});
  ASSERT_FALSE(s);
  // The message carries the limit and the last status read, with the cleanup delete noted after
  // it.
  EXPECT_EQ(s.error().message,
            "server 1 did not reach running within 500ms (status \"starting\") (server 1 deleted "
            "again)");
  // The cleanup delete really reached the fake: no server is left.
  EXPECT_TRUE(api.Servers().empty());
}

// An answer that holds a value of another type than the API gives, or lacks what the operation
// needs, fails with a message that names it, where it used to read as an empty text (a server
// without an address taken for a created one, a firewall or a server never found).
TEST_F(HcloudTest, AnswersOfTheWrongShapeFailWithWhatWasWrong) {
  // Makes the fake answer requests of method whose path matches pattern with body as JSON,
  // whatever the request holds.
  const auto answer = [&](const std::string& method, const std::string& pattern,
                          const std::string& body) {
    api.Stub().Handle(method, pattern, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  };
  struct Case {
    std::string name, method, pattern, body;
    std::function<base::Result<>()> op;
    std::string want;
  };
  // Each op reduces its typed result to base::Result<> so that all cases share one table.
  const auto create = [&]() -> base::Result<> {
    auto s = client().CreateServer(Context{}, CreateRequest{.Name = "web1"});
    if (!s) return std::unexpected(s.error());
    return base::Ok();
  };
  const auto find = [&]() -> base::Result<> {
    auto id = client().FindServerByIP(Context{}, "203.0.113.9");
    if (!id) return std::unexpected(id.error());
    return base::Ok();
  };
  const auto firewall = [&]() -> base::Result<> {
    auto id = client().EnsureFirewall(Context{}, kWebFirewall);
    if (!id) return std::unexpected(id.error());
    return base::Ok();
  };
  // The first two cases fail on the status read after a creation, so their messages also report
  // the cleanup delete. The find and firewall cases create nothing and carry no such suffix.
  const std::vector<Case> cases = {
      {"a status as a number", "GET", "/servers/[0-9]+",
       R"({"server":{"id":1,"name":"web1","status":7}})", create,
       "hcloud GET /servers/1: unexpected answer: server.status is number, not string (server 1 "
       "deleted again)"},
      {"no address", "GET", "/servers/[0-9]+",
       R"({"server":{"id":2,"name":"web1","status":"running","public_net":{"ipv4":null}}})", create,
       "hcloud GET /servers/2: unexpected answer: no public IPv4 address (server 2 deleted "
       "again)"},
      {"the network as a text", "GET", "/servers",
       R"({"servers":[{"id":3,"public_net":"203.0.113.9"}]})", find,
       "hcloud GET /servers: unexpected answer: public_net is string, not object"},
      {"rules as an object", "GET", "/firewalls",
       R"({"firewalls":[{"id":500,"name":"stavelin-443-only","rules":{}}]})", firewall,
       "hcloud GET /firewalls: unexpected answer: rules is object, not a list"},
      {"a port as a number", "GET", "/firewalls",
       R"({"firewalls":[{"id":500,"name":"stavelin-443-only","rules":[{"port":80}]}]})", firewall,
       "hcloud GET /firewalls: unexpected answer: port is number, not string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.method, c.pattern, c.body);
    base::Result<> got;
    // A wrong-shaped value must come back as an error result, not as an exception thrown from the
    // JSON accessors.
    EXPECT_NO_THROW(got = c.op());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
  // Both servers created above were deleted even though their status reads failed.
  EXPECT_TRUE(api.Servers().empty());
}

TEST_F(HcloudTest, APIErrorsCarryMethodPathStatusAndBody) {
  // The shutdown action succeeds, but every status read answers 404, so the wait for poweroff
  // fails.
  api.Stub().Handle("GET", "/servers/7", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not found", "text/plain");
  });
  api.Stub().Handle(
      "POST", "/servers/7/actions/.*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 201;
        res.set_content(R"({"action":{"id":1,"status":"running"}})", "application/json");
      });
  // The last argument becomes upgrade_disk in the change_type body, as the rescale test below
  // shows.
  auto r = client().Rescale(Context{}, 7, "cpx32", false);
  ASSERT_FALSE(r);
  // The step name is prefixed to the underlying error, which carries method, path, HTTP status and
  // the body text.
  EXPECT_EQ(r.error().message, "waiting for poweroff: hcloud GET /servers/7: HTTP 404: not found");
  // The server went down, so it is powered on again.
  EXPECT_EQ(api.Requests(), (Strings{"POST /servers/7/actions/shutdown", "GET /servers/7",
                                     "POST /servers/7/actions/poweron"}));

  // A wrong token, a delete of a missing server, and an answer that is not JSON.
  Client wrong = client();
  wrong.Token = "other";
  // The fake refuses the wrong token with 401 and a JSON error body, which reaches the message
  // verbatim.
  auto del = wrong.DeleteServer(Context{}, 1);
  ASSERT_FALSE(del);
  EXPECT_EQ(
      del.error().message,
      R"(hcloud DELETE /servers/1: HTTP 401: {"error":{"code":"unauthorized","message":"unable to authenticate"}})");
  api.Stub().Handle("GET", "/server_types", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>", "text/html");
  });
  auto types = client().ServerTypes(Context{});
  ASSERT_FALSE(types);
  // Only the prefix is checked: the rest is the JSON parser's own text.
  EXPECT_TRUE(types.error().message.starts_with("hcloud GET /server_types: decoding answer: "))
      << types.error().message;
}

TEST_F(HcloudTest, EnsureFirewallFindsFixesOrCreates) {
  const Value rule80 = {
      {"direction", "in"}, {"protocol", "tcp"}, {"port", "80"}, {"source_ips", {"10.0.0.0/8"}}};
  const Value rule443 = {
      {"direction", "in"}, {"protocol", "tcp"}, {"port", "443"}, {"source_ips", {"0.0.0.0/0"}}};
  const Value out80 = {{"direction", "out"}, {"protocol", "tcp"}, {"port", "80"}};
  // What the client writes when the firewall lacks an inbound TCP rule for port 80: 443 and 80
  // open to every IPv4 and IPv6 source.
  const Value standard = Value::parse(R"([
    {"direction":"in","protocol":"tcp","port":"443","source_ips":["0.0.0.0/0","::/0"]},
    {"direction":"in","protocol":"tcp","port":"80","source_ips":["0.0.0.0/0","::/0"]}])");

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Value>> existing;  // created in this order
    int64_t want_id;
    // Requests other than GETs, in order; empty when the firewall is left as found.
    Strings want_writes;
    Value want_rules;  // of the firewall returned
  };
  // The fake numbers firewalls from 500 in creation order. In the first case "other" takes 500, so
  // the created one is 501; in the paging case a, b and the match are 500, 501 and 502. An inbound
  // port-80 rule keeps a firewall as it is whatever its sources, while an outbound one does not
  // count.
  const std::vector<Case> cases = {
      {"none: created", {{"other", Value::array()}}, 501, {"POST /firewalls"}, standard},
      {"443 only: both standard rules",
       {{kWebFirewall, Value::array({rule443})}},
       500,
       {"POST /firewalls/500/actions/set_rules"},
       standard},
      {"outbound 80 is not inbound 80",
       {{kWebFirewall, Value::array({out80})}},
       500,
       {"POST /firewalls/500/actions/set_rules"},
       standard},
      {"inbound 80: untouched",
       {{kWebFirewall, Value::array({rule80, out80})}},
       500,
       {},
       Value::array({rule80, out80})},
      {"two of the name: the first",
       {{kWebFirewall, Value::array({rule80})}, {kWebFirewall, Value::array()}},
       500,
       {},
       Value::array({rule80})},
      // With one firewall per page the match stands on the third page.
      {"on a later page",
       {{"a", Value::array()}, {"b", Value::array()}, {kWebFirewall, Value::array({rule80})}},
       502,
       {},
       Value::array({rule80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case with one firewall per page, so every list read crosses pages.
    FakeHetzner fake("hc-token", 1);
    for (const auto& [name, rules] : c.existing) fake.AddFirewall(name, rules);
    Client cl{.Token = "hc-token", .BaseURL = fake.URL(), .Limits = fast()};
    auto id = cl.EnsureFirewall(Context{}, kWebFirewall);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, c.want_id);
    Strings writes;
    for (const auto& r : fake.Requests())
      if (!r.starts_with("GET")) writes.push_back(r);
    EXPECT_EQ(writes, c.want_writes);
    // Checks the rules of the firewall whose ID was returned, whether it was created, rewritten or
    // left alone.
    for (const auto& fw : fake.Firewalls()) {
      if (fw["id"] == *id) {
        EXPECT_EQ(fw["rules"], c.want_rules);
      }
    }
  }
}

TEST_F(HcloudTest, ListsAreReadToTheLastPage) {
  // Two items per page: five servers take three pages, which FindServerByIP reads in order until
  // it reaches the fifth server on the last one.
  FakeHetzner fake("hc-token", 2);
  for (int i = 1; i <= 5; i++)
    fake.AddServer({.name = "s" + std::to_string(i),
                    .ip = "198.51.100." + std::to_string(i),
                    .type = "cx" + std::to_string(i)});
  for (int i = 1; i <= 3; i++)
    fake.AddServerType({{"name", "t" + std::to_string(i)}, {"cores", i}});
  Client cl{.Token = "hc-token", .BaseURL = fake.URL(), .Limits = fast()};

  auto id = cl.FindServerByIP(Context{}, "198.51.100.5");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, 5);
  // The first page is asked for without a page parameter; later ones ask for page=2 and page=3.
  EXPECT_EQ(fake.Requests(),
            (Strings{"GET /servers", "GET /servers?page=2", "GET /servers?page=3"}));

  auto type = cl.FindServerTypeByIP(Context{}, "198.51.100.4");
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "cx4");
  // No match is no error.
  auto none = cl.FindServerByIP(Context{}, "198.51.100.9");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // A prefix of real addresses finds nothing, so matching is not by prefix; no match gives an
  // empty text.
  auto no_type = cl.FindServerTypeByIP(Context{}, "198.51.100.");
  ASSERT_TRUE(no_type);
  EXPECT_EQ(*no_type, "");

  auto types = cl.ServerTypes(Context{});
  ASSERT_TRUE(types) << types.error().message;
  ASSERT_EQ(types->size(), 3u);
  EXPECT_EQ((*types)[2].Name, "t3");
  EXPECT_EQ((*types)[2].Cores, 3);
}

TEST_F(HcloudTest, ServerTypesDecodeTheCatalogue) {
  // id, description and deprecated are in the answer but not in ServerType, as the expected value
  // and its JSON show.
  api.AddServerType(
      Value::parse(R"({"id":22,"name":"cpx22","description":"CPX 22","architecture":"x86","cores":2,
      "memory":4.0,"disk":80,"deprecated":false,"prices":[{"location":"fsn1",
      "price_hourly":{"net":"0.0100000000","gross":"0.0119000000"},
      "price_monthly":{"net":"6.4900000000","gross":"7.7231000000"}}]})"));
  auto types = client().ServerTypes(Context{});
  ASSERT_TRUE(types) << types.error().message;
  ASSERT_EQ(types->size(), 1u);
  const ServerType want{
      .Name = "cpx22",
      .Architecture = "x86",
      .Cores = 2,
      .Memory = 4.0,
      .Disk = 80,
      .Prices = {{.Location = "fsn1",
                  .PriceHourly = {.Net = "0.0100000000", .Gross = "0.0119000000"},
                  .PriceMonthly = {.Net = "6.4900000000", .Gross = "7.7231000000"}}}};
  EXPECT_EQ((*types)[0], want);
  EXPECT_DOUBLE_EQ(want.Prices[0].PriceMonthly.NetF(), 6.49);
  // Memory 4.0 is written as 4, and only the fields ServerType keeps appear.
  EXPECT_EQ(
      base::json::Write(base::json::ToJSON(want)),
      R"({"name":"cpx22","architecture":"x86","cores":2,"memory":4,"disk":80,"prices":[{"location":"fsn1","price_hourly":{"net":"0.0100000000","gross":"0.0119000000"},"price_monthly":{"net":"6.4900000000","gross":"7.7231000000"}}]})");
  // A Server's JSON leaves out its IP.
  EXPECT_EQ(
      base::json::Write(base::json::ToJSON(Server{.ID = 7, .Name = "web1", .IP = "192.0.2.1"})),
      R"({"id":7,"name":"web1"})");
  // NetF yields 0 for text that is not wholly a number, trailing characters included.
  EXPECT_EQ((Price{.Net = "abc"}).NetF(), 0);
  EXPECT_EQ((Price{.Net = "1.5x"}).NetF(), 0);
}

// Hetzner's price list has per-GB prices for volumes and images only: a server's own disk is
// priced in its type, so growing it with a type change adds nothing, whatever volumes cost.
TEST_F(HcloudTest, PrimaryDiskAddsNothingToTheServerTypesPrice) {
  api.SetPricing(Value::parse(R"({"pricing":{
      "currency":"EUR","vat_rate":"19.00",
      "image":{"price_per_gb_month":{"net":"0.0100000000","gross":"0.0119000000"}},
      "volume":{"price_per_gb_month":{"net":"0.0440000000","gross":"0.0523600000"}},
      "server_backup":{"percentage":"20.00"},
      "floating_ips":[],"primary_ips":[],"load_balancer_types":[],
      "server_types":[{"id":1,"name":"cpx22","prices":[{"location":"fsn1",
        "price_hourly":{"net":"0.0104","gross":"0.0124"},
        "price_monthly":{"net":"6.4900","gross":"7.7231"}}]}]}})"));
  // The volume price of 0.044 per GB is in the list, yet the result stays 0.
  EXPECT_EQ(client().PrimaryDiskGBMonthly(Context{}), 0);
}

TEST_F(HcloudTest, PowerOffShutsDownFirstAndCutsThePowerOnlyAfterItsLimit) {
  const int64_t polite = api.AddServer({.name = "polite"});
  // ignores_shutdown makes the fake leave the server running after a shutdown action, so only the
  // later poweroff stops it.
  const int64_t deaf = api.AddServer({.name = "deaf", .ignores_shutdown = true});
  ASSERT_TRUE(client().Power(Context{}, polite, false));
  // The polite server is off at the first status read: one GET and no poweroff.
  EXPECT_EQ(api.Requests(), (Strings{"POST /servers/1/actions/shutdown", "GET /servers/1"}));
  EXPECT_EQ(api.Servers()[polite].status, "off");

  ASSERT_TRUE(client().Power(Context{}, deaf, false));
  auto reqs = api.Requests();
  // A shutdown, at least one status read and the poweroff after the 300ms shutdown_limit; entries
  // 0 and 1 are the polite server's.
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[2], "POST /servers/2/actions/shutdown");
  EXPECT_EQ(reqs.back(), "POST /servers/2/actions/poweroff");
  EXPECT_EQ(api.Servers()[deaf].status, "off");

  // On does not wait.
  ASSERT_TRUE(client().Power(Context{}, deaf, true));
  EXPECT_EQ(api.Requests().back(), "POST /servers/2/actions/poweron");
  // Exactly one more request: no status read follows a poweron.
  EXPECT_EQ(api.Requests().size(), reqs.size() + 1);

  // A caller's deadline too close for a graceful wait still leaves the power cut.
  Client patient = client();
  // With an hour's shutdown limit, the 5s context deadline ends the graceful wait first, and the
  // client still sends the poweroff.
  patient.Limits.shutdown_limit = std::chrono::hours(1);
  ASSERT_TRUE(patient.Power(Context::WithTimeout(std::chrono::seconds(5)), deaf, false));
  EXPECT_EQ(api.Requests().back(), "POST /servers/2/actions/poweroff");
  EXPECT_EQ(api.Servers()[deaf].status, "off");
}

TEST_F(HcloudTest, RescaleChangesTheTypeBetweenOffAndOn) {
  const int64_t id = api.AddServer({.name = "web1"});
  // The change_type action reads running twice, then success: three action reads before the
  // poweron.
  api.SetChangeStatuses({"running", "running", "success"});
  ASSERT_TRUE(client().Rescale(Context{}, id, "cpx32", true));
  EXPECT_EQ(api.Requests(),
            (Strings{"POST /servers/1/actions/shutdown", "GET /servers/1",
                     "POST /servers/1/actions/change_type", "GET /actions/101", "GET /actions/101",
                     "GET /actions/101", "POST /servers/1/actions/poweron"}));
  EXPECT_EQ(Value::parse(api.Calls()[2].body),
            Value::parse(R"({"server_type":"cpx32","upgrade_disk":true})"));
  EXPECT_EQ(api.Servers()[id].type, "cpx32");
  EXPECT_EQ(api.Servers()[id].status, "running");
}

TEST_F(HcloudTest, RescaleFailuresPowerTheServerOnAgain) {
  struct Case {
    std::string name;
    bool ignores_shutdown = false;
    std::deque<std::string> change;
    std::string want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"action error", false, {"running", "error"}, "change_type action failed"},
      {"action never ends", false, {"running"}, "change_type did not complete within 300ms"},
      {"deaf to shutdown: power cut, then the change", true, {"success"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHetzner fake;
    const int64_t id = fake.AddServer({.name = "web1", .ignores_shutdown = c.ignores_shutdown});
    fake.SetChangeStatuses(c.change);
    Client cl{.Token = "hc-token", .BaseURL = fake.URL(), .Limits = fast()};
    auto r = cl.Rescale(Context{}, id, "cpx32", false);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
    }
    const auto reqs = fake.Requests();
    // Whatever the outcome, the last request powers the server on again.
    EXPECT_EQ(reqs.back(), "POST /servers/1/actions/poweron");
    // The hard poweroff is sent only to the server that ignored the shutdown.
    EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "POST /servers/1/actions/poweroff"),
              c.ignores_shutdown ? 1 : 0);
    EXPECT_EQ(fake.Servers()[id].status, "running");
  }

  // A refused shutdown does nothing else.
  api.Stub().Handle("POST", "/servers/9/actions/shutdown",
                    [](const httplib::Request&, httplib::Response& res) {
                      res.status = 423;
                      res.set_content("locked", "text/plain");
                    });
  auto r = client().Rescale(Context{}, 9, "cpx32", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "powering off: hcloud POST /servers/9/actions/shutdown: HTTP 423: locked");
  // The refused shutdown is the only request recorded.
  EXPECT_EQ(api.Requests().size(), 1u);
}

TEST_F(HcloudTest, ASlowAnswerEndsWithTheContextsDeadline) {
  // The handler shares the gate: it may still be leaving its wait when this test ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;  // guarded by mu
  };
  auto gate = std::make_shared<Gate>();
  api.Stub().Handle("GET", "/servers", [gate](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(gate->mu);
    // Holds the answer for up to 10s, far past the client's 100ms deadline, unless released
    // earlier.
    gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->release; });
    res.set_content(R"({"servers":[]})", "application/json");
  });
  // The 100ms context deadline must end the call while the handler is still waiting.
  auto id = client().FindServerByIP(Context::WithTimeout(milliseconds(100)), "192.0.2.1");
  {
    // Released only after the client has returned, so the handler thread does not sit out its full
    // 10s.
    std::lock_guard lock(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "context deadline exceeded");

  // A stopped context sends nothing.
  std::stop_source source;
  // Stopped before the call, so the client must check the token before it sends anything.
  source.request_stop();
  const size_t before = api.Calls().size();
  auto del = client().DeleteServer(Context{.stop = source.get_token()}, 1);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message, "context canceled");
  // No request reached the fake.
  EXPECT_EQ(api.Calls().size(), before);
}

TEST_F(HcloudTest, AnEmptyBaseAddressUsesTheProcessDefault) {
  // The default is checked before and after, so the process-wide setting is left as it was found
  // for other tests.
  EXPECT_EQ(DefaultBaseURL(), "https://api.hetzner.cloud/v1");
  SetDefaultBaseURL(api.URL());
  const int64_t id = api.AddServer({.name = "x", .ip = "192.0.2.7"});
  // No BaseURL is given, so the client falls back to the process default just set.
  auto found = Client{.Token = "hc-token", .Limits = fast()}.FindServerByIP(Context{}, "192.0.2.7");
  // An empty text restores the built-in default, as the final check shows.
  SetDefaultBaseURL("");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, id);
  EXPECT_EQ(DefaultBaseURL(), "https://api.hetzner.cloud/v1");
}

TEST_F(HcloudTest, FirewallApplyAndDeleteReachTheServer) {
  const int64_t server = api.AddServer({.name = "web1"});
  const int64_t fw = api.AddFirewall(kWebFirewall, Value::array());
  ASSERT_TRUE(client().ApplyFirewall(Context{}, fw, server));
  EXPECT_EQ(api.Applied(), (std::vector<std::pair<int64_t, int64_t>>{{fw, server}}));
  // The apply body names the server by its ID inside an apply_to list.
  EXPECT_EQ(Value::parse(api.Calls().back().body),
            Value::parse(R"({"apply_to":[{"type":"server","server":{"id":1}}]})"));
  // A firewall that the server already has is what was asked for (a second init, say).
  auto again = client().ApplyFirewall(Context{}, fw, server);
  ASSERT_TRUE(again) << again.error().message;
  // The second apply succeeds, and the fake still records a single application.
  EXPECT_EQ(api.Applied().size(), 1u);
  // Deleting the server also leaves the fake with no servers.
  ASSERT_TRUE(client().DeleteServer(Context{}, server));
  EXPECT_TRUE(api.Servers().empty());
}

}  // namespace
}  // namespace stavelin::hcloud
