#include <gtest/gtest.h>

#include "cmd/stavelin/commands.h"
#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/dns/test_support.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

class DomainsTest : public CommandTest {
 protected:
  void SetUp() override {
    fakes_.Install("docker");
    fakes_.SetTable("docker", {{"stateful", true}, {"rules", nlohmann::json::array()}});
    fakes_.UsePath();
    for (const char* app : {"shop", "blog"}) ASSERT_EQ(Run({"apps", "create", app}).status, 0);
  }
  bool siteRuns() {
    auto ps =
        base::Run(base::Command{.argv = {"docker", "ps", "-q", "--filter", "name=stavelin-dl"}});
    return ps.ok() && !base::TrimSpace(ps.out).empty();
  }
  testkit::FakeBin fakes_;
  std::string table() {
    return base::Exists(data_ + "/domains.json") ? testkit::ReadFile(data_ + "/domains.json") : "";
  }
};

TEST_F(DomainsTest, Grammar) {
  CheckUsageCases({
      {{"domains"},
       1,
       "error: usage: stavelin domains <list|add|remove> [-data dir] [app] [host] [--kind "
       "app|download]\n"},
      {{"domains", "add", "shop"},
       1,
       "error: usage: stavelin domains add [-data dir] [--kind app|download] [--proxy "
       "on|off|auto] <app> <host>\n"},
      {{"domains", "proxy", "shop", "shop.example.com", "maybe"},
       1,
       "error: usage: stavelin domains proxy [-data dir] <app> <host> on|off\n"},
      {{"domains", "proxy", "shop", "shop.example.com"},
       1,
       "error: usage: stavelin domains proxy [-data dir] <app> <host> on|off\n"},
      {{"domains", "remove", "shop"},
       1,
       "error: usage: stavelin domains remove [-data dir] <app> <host>\n"},
      {{"domains", "move"}, 1, "error: unknown domains subcommand \"move\"\n"},
  });
}

TEST_F(DomainsTest, AddListProxyRemoveWithoutCloudflare) {
  Ran bad_proxy = Run({"domains", "add", "--proxy", "maybe", "shop", "shop.example.com"});
  EXPECT_EQ(bad_proxy.status, 1);
  EXPECT_EQ(bad_proxy.err, "error: invalid --proxy \"maybe\" (on|off|auto)\n");

  Ran download = Run({"domains", "add", "--kind", "download", "shop", "files.example.com"});
  EXPECT_EQ(download.status, 1);
  EXPECT_EQ(download.err, "error: download domains need s3 first: stavelin services add shop s3\n");
  EXPECT_EQ(table(), "");
  Ran added = Run({"domains", "add", "shop", "shop.example.com"});
  ASSERT_EQ(added.status, 0) << added;
  EXPECT_EQ(added.out,
            "no cloudflare token — hostname mapped locally only (dns record not created)\n"
            "mapped shop.example.com → shop (takes effect on next deploy)\n");
  ASSERT_EQ(Run({"domains", "add", "--proxy", "off", "shop", "www.example.com"}).status, 0);
  ASSERT_EQ(Run({"domains", "add", "blog", "blog.example.com"}).status, 0);

  EXPECT_EQ(Run({"domains", "list", "shop", "extra"}).out,
            "shop.example.com\tapp\tproxied=true\nwww.example.com\tapp\tproxied=false\n");
  EXPECT_EQ(Run({"domains", "list", "nobody"}).out, "");
  Ran all = Run({"domains", "list"});
  EXPECT_EQ(
      all.out,
      "blog\tblog.example.com\tapp\tproxied=true\n"
      "shop\tshop.example.com\tapp\tproxied=true\nshop\twww.example.com\tapp\tproxied=false\n");

  Ran proxy = Run({"domains", "proxy", "shop", "www.example.com", "on"});
  EXPECT_EQ(proxy.status, 0) << proxy;
  EXPECT_EQ(proxy.out,
            "no cloudflare token — hostname mapped locally only (dns record not created)\n");
  EXPECT_EQ(Run({"domains", "list", "shop"}).out,
            "shop.example.com\tapp\tproxied=true\nwww.example.com\tapp\tproxied=true\n");

  Ran removed = Run({"domains", "remove", "shop", "shop.example.com"});
  EXPECT_EQ(removed.status, 0) << removed;
  EXPECT_EQ(removed.out, "unmapped shop.example.com\n");
  EXPECT_EQ(Run({"domains", "list", "shop"}).out, "www.example.com\tapp\tproxied=true\n");

  // Two apps may list one host; another app's own host is no app's to claim.
  Ran shared = Run({"domains", "add", "shop", "blog.example.com"});
  EXPECT_EQ(shared.status, 0) << shared;
  Ran own = Run({"domains", "add", "shop", "blog.apps.local"});
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err,
            "error: blog.apps.local is app \"blog\"'s own host under the apps domain; no other "
            "app can claim it\n");
  Ran domain = Run({"domains", "add", "--kind", "app", "shop", "apps.local"});
  EXPECT_EQ(domain.status, 1);
  EXPECT_EQ(domain.err,
            "error: apps.local is the apps domain, under which every app has its own host\n");
  EXPECT_EQ(Run({"domains", "list", "shop"}).out,
            "www.example.com\tapp\tproxied=true\nblog.example.com\tapp\tproxied=true\n");
}

TEST_F(DomainsTest, DownloadHostsAreServedByTheDownloadSite) {
  ASSERT_TRUE(secrets::Set(data_, "shop", {{"S3_BUCKET", "shop"}}));
  // The site needs the object store's backup key; the host stays mapped when it fails.
  Ran no_key = Run({"domains", "add", "--kind", "download", "shop", "files.example.com"});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_EQ(no_key.err, "error: no garage backup key — provision an s3 bucket first\n");
  EXPECT_EQ(Run({"domains", "list", "shop"}).out, "files.example.com\tdownload\tproxied=false\n");
  ASSERT_EQ(Run({"domains", "remove", "shop", "files.example.com"}).status, 0);

  ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet),
                           {{"GARAGE_BACKUP_KEY_ID", "GK1"},
                            {"GARAGE_BACKUP_SECRET_KEY", "s3cr3t"},
                            {"GARAGE_ENDPOINT_OVERRIDE", "http://stavelin-garage:3900"}}));
  Ran added = Run({"domains", "add", "--kind", "download", "shop", "files.example.com"});
  ASSERT_EQ(added.status, 0) << added;
  EXPECT_EQ(added.out,
            "no cloudflare token — hostname mapped locally only (dns record not created)\n"
            "mapped files.example.com → shop bucket downloads\n");
  EXPECT_TRUE(siteRuns());

  // Removing the last download host, of whatever kind the removed one was, takes the site away.
  ASSERT_EQ(Run({"domains", "add", "shop", "shop.example.com"}).status, 0);
  ASSERT_EQ(Run({"domains", "remove", "shop", "shop.example.com"}).status, 0);
  EXPECT_TRUE(siteRuns());
  Ran removed = Run({"domains", "remove", "shop", "files.example.com"});
  EXPECT_EQ(removed.status, 0) << removed;
  EXPECT_EQ(removed.out, "unmapped files.example.com\n");
  EXPECT_FALSE(siteRuns());
}

// With a token the records are made at Cloudflare; the stand-in runs in this process, so the
// handler does too.
TEST_F(DomainsTest, AddRegistersTheRecordAndRemoveDeletesIt) {
  dns::testing::FakeCloudflare cf;
  cf.AddZone("z1", "example.com");
  dns::SetDefaultBaseURL(cf.URL());
  ASSERT_TRUE(
      secrets::Set(data_, std::string(secrets::kReservedSet), {{"CF_API_TOKEN", "cf-token"}}));
  testkit::WriteFile(data_ + "/config.json", R"({"publicIP":"203.0.113.7"})", 0600);

  ::testing::internal::CaptureStdout();
  auto added = cmd::runDomains({"add", "-data", data_, "shop", "shop.example.com"});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(out,
            "dns: shop.example.com → 203.0.113.7 (proxied)\n"
            "mapped shop.example.com → shop (takes effect on next deploy)\n");
  auto records = cf.Records("z1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Content, "203.0.113.7");
  EXPECT_TRUE(records[0].Proxied);

  ::testing::internal::CaptureStdout();
  auto removed = cmd::runDomains({"remove", "-data", data_, "shop", "shop.example.com"});
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(out, "unmapped shop.example.com\n");
  EXPECT_TRUE(cf.Records("z1").empty());
  dns::SetDefaultBaseURL("");
}

}  // namespace
}  // namespace stavelin::clitest
