/*
 * Tests the dns command at two levels. The first runs the whole CLI and checks exit status and
 * standard error, to pin the order in which the word, flags, token, argument counts and zone are
 * checked. The second calls runDNS directly against a fake Cloudflare in this process, with the
 * package's default base URL pointed at it and a token stored. It checks which records set, remove
 * and sync leave behind.
 */
#include <gtest/gtest.h>

#include "cmd/stavelin/commands.h"
#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/dns/test_support.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

// What the CLI prints for the usage failure: the handler's message with "error: " in front and a
// newline after.
constexpr const char* kDNSUsage =
    "error: usage: stavelin dns <sync|remove|set> [-data dir] [--name <record>] [--type AAAA] "
    "[--ttl n] [args]\n";

class DNSTest : public CommandTest {};

TEST_F(DNSTest, WordIsCheckedBeforeFlagsAndTheTokenBeforeTheWords) {
  // Usage errors exit 1. A flag error exits 2 with the flag package's usage header, and only once
  // the word is valid.
  CheckUsageCases({
      {{"dns"}, 1, kDNSUsage},
      // No flag is parsed for an unknown word, so a bad flag is no flag error here.
      {{"dns", "frob", "--nope"}, 1, kDNSUsage},
      {{"dns", "remove", "--nope"},
       2,
       "flag provided but not defined: -nope\nUsage of dns remove:\n"},
  });
  // With no token stored, even calls missing their arguments fail on the token.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"dns", "remove"}, {"dns", "set", "a"}, {"dns", "sync"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    Ran r = Run(words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: no Cloudflare token: stavelin config set cfToken <token>\n");
  }
  // Once a token exists, argument counts are checked next. A sync with an IP then fails on the
  // zone, since no config.json names one.
  ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet), {{"CF_API_TOKEN", "t"}}));
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"dns", "remove"}, "error: usage: stavelin dns remove [-data dir] [--type AAAA] <name>\n"},
      {{"dns", "set", "a", "A"},
       "error: usage: stavelin dns set [-data dir] [--ttl n] <name> <type> <content>\n"},
      {{"dns", "sync"},
       "error: usage: stavelin dns sync [-data dir] [--name <record>] <ip> [ip...]\n"},
      {{"dns", "sync", "1.2.3.4"},
       "error: no Cloudflare zone configured: stavelin config set cfZoneId <zone-id>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Ran r = Run(c.words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// The Cloudflare stand-in runs in this process, so the handler does too.
class DNSCloudflareTest : public CommandTest {
 protected:
  void SetUp() override {
    cf_.AddZone("z1", "example.com");
    dns::SetDefaultBaseURL(cf_.URL());
    ASSERT_TRUE(
        secrets::Set(data_, std::string(secrets::kReservedSet), {{"CF_API_TOKEN", "cf-token"}}));
  }
  // Resets the base URL so later tests do not reach this fixture's fake, which is gone by then.
  void TearDown() override { dns::SetDefaultBaseURL(""); }

  // dns runs the handler and returns its standard output, or "error: " and the message.
  std::string dns(std::vector<std::string> words) {
    // Inserted after the word, because flags are parsed only after it; callers pass words without
    // the leading "dns".
    words.insert(words.begin() + 1, {"-data", data_});
    ::testing::internal::CaptureStdout();
    auto r = cmd::runDNS(words);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Output printed before a failure is kept ahead of the error.
    return r ? out : out + "error: " + r.error().message;
  }

  dns::testing::FakeCloudflare cf_;
};

TEST_F(DNSCloudflareTest, SetIsNeverProxiedAndRemoveCountsRecords) {
  // --proxied is accepted but ignored by set.
  EXPECT_EQ(dns({"set", "--proxied", "--ttl", "0", "www.example.com", "A", "198.51.100.4"}),
            "dns: A www.example.com → 198.51.100.4\n");
  auto records = cf_.Records("z1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].Proxied);
  EXPECT_EQ(records[0].TTL, 1);  // automatic

  cf_.AddRecord("z1", {.Type = "AAAA", .Name = "www.example.com", .Content = "2001:db8::1"});
  cf_.AddRecord("z1", {.Type = "AAAA", .Name = "www.example.com", .Content = "2001:db8::2"});
  // The default type AAAA removes both AAAA records and leaves the A record set above.
  EXPECT_EQ(dns({"remove", "www.example.com"}),
            "dns: deleted 2 AAAA record(s) for www.example.com\n");
  EXPECT_EQ(dns({"remove", "--type", "A", "www.example.com"}),
            "dns: deleted 1 A record(s) for www.example.com\n");
  EXPECT_TRUE(cf_.Records("z1").empty());
}

TEST_F(DNSCloudflareTest, SyncPointsTheAppsWildcardOrANamedRecord) {
  testkit::WriteFile(data_ + "/config.json",
                     R"({"appsDomain":".apps.example.com","cfZoneId":"z1"})", 0600);
  EXPECT_EQ(dns({"sync", "203.0.113.1", "203.0.113.2"}),
            "dns: *.apps.example.com A records now point at [203.0.113.1 203.0.113.2] "
            "(proxied=false)\n");
  // One A record per IP given.
  EXPECT_EQ(cf_.Records("z1").size(), 2u);
  EXPECT_EQ(dns({"sync", "--name", "edge.example.com", "--proxied", "203.0.113.9"}),
            "dns: edge.example.com A records now point at [203.0.113.9] (proxied=true)\n");
  // The named sync leaves the wildcard records unproxied; only edge.example.com carries the proxy.
  for (const auto& r : cf_.Records("z1")) {
    EXPECT_EQ(r.Type, "A");
    EXPECT_EQ(r.Proxied, r.Name == "edge.example.com") << r.Name;
  }
}

}  // namespace
}  // namespace stavelin::clitest
