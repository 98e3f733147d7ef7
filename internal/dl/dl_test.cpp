#include "internal/dl/dl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/base/files.h"
#include "internal/domains/domains.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::dl {
namespace {

using testkit::FakeBin;
using testkit::TempDir;

std::vector<std::string> labels(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--label") out.push_back(args[i + 1]);
  }
  return out;
}

TEST(RouterNameTest, EachAppAndHostHasANameOfItsOwn) {
  EXPECT_EQ(routerName("shop", "files.shop.example"), "shop_files_shop_example");
  // Pairs that hyphens alone would make one name.
  struct Pair {
    std::string app, host;
  } pairs[] = {{"shop", "dl.example.com"}, {"shop-dl", "example.com"},
               {"shop", "dl-example.com"}, {"shop-dl-example-com", "x.io"},
               {"a", "b-c.d.io"},          {"a", "b.c-d.io"}};
  std::set<std::string> names;
  for (const auto& p : pairs) {
    const std::string r = routerName(p.app, p.host);
    EXPECT_EQ(r.find('.'), std::string::npos) << r;
    EXPECT_TRUE(names.insert(r).second) << r;
    EXPECT_NE(r, p.app) << "an app's own router is named after the app";
  }
  // On the container, each of the two hosts has a rule of its own.
  const auto l = labels(runArgs({{"shop", {"dl.example.com"}}, {"shop-dl", {"example.com"}}},
                                "GKID", "secret", "http://stavelin-garage:3900", false)
                            .RunArgs);
  std::set<std::string> rules;
  for (const auto& label : l)
    if (label.ends_with(".rule=Host(`dl.example.com`)") ||
        label.ends_with(".rule=Host(`example.com`)"))
      rules.insert(label.substr(0, label.find(".rule=")));
  EXPECT_EQ(rules.size(), 2u);
}

TEST(RunArgsTest, EachAppIsServedFromItsOwnBucketOnItsOwnPort) {
  const std::map<std::string, std::vector<std::string>> hosts = {
      {"shop", {"files.shop.io", "get_it.shop.io"}}, {"blog", {"dl.blog.io"}}};
  const Site site = runArgs(hosts, "GKID", "s3cr3t/@:", "http://stavelin-garage:3900", false);

  const std::vector<std::string> head(site.RunArgs.begin(), site.RunArgs.begin() + 14);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "run", "-d", "--name", "stavelin-dl", "--network", "stavelin-net",
                      "--restart", "unless-stopped", "--label", "stavelin.managed=true", "--label",
                      "stavelin.service=dl", "--label", "stavelin.configsha=" + site.ConfigSHA}));
  EXPECT_EQ(site.ConfigSHA.size(), 16u);
  for (const auto& a : site.RunArgs) {
    EXPECT_EQ(a.find("s3cr3t"), std::string::npos) << a;
    EXPECT_EQ(a.find("GKID"), std::string::npos) << a;
  }
  EXPECT_EQ(site.Secrets, (std::map<std::string, std::string>{
                              {"RCLONE_CONFIG_GARAGE_ACCESS_KEY_ID", "GKID"},
                              {"RCLONE_CONFIG_GARAGE_SECRET_ACCESS_KEY", "s3cr3t/@:"}}));
  auto has = [&](const std::string& a) {
    return std::find(site.RunArgs.begin(), site.RunArgs.end(), a) != site.RunArgs.end();
  };
  EXPECT_TRUE(has("RCLONE_CONFIG_GARAGE_SECRET_ACCESS_KEY"));
  EXPECT_TRUE(has("RCLONE_CONFIG_GARAGE_ENDPOINT=http://stavelin-garage:3900"));
  EXPECT_TRUE(has("RCLONE_CONFIG_GARAGE_NO_CHECK_BUCKET=true"));

  // Routers in app order, hosts in stored order; blog's server is the first port.
  const auto l = labels(site.RunArgs);
  const std::vector<std::string> want_shop2 = {
      "traefik.enable=true", "traefik.http.routers.shop_get_it_shop_io.rule=Host(`get_it.shop.io`)",
      "traefik.http.routers.shop_get_it_shop_io.entrypoints=web",
      "traefik.http.services.shop_get_it_shop_io.loadbalancer.server.port=8081",
      "traefik.http.routers.shop_get_it_shop_io.service=shop_get_it_shop_io"};
  ASSERT_EQ(l.size(), 3u + 3 * 5);
  EXPECT_EQ(std::vector<std::string>(l.end() - 5, l.end()), want_shop2);
  EXPECT_EQ(l[4], "traefik.http.routers.blog_dl_blog_io.rule=Host(`dl.blog.io`)");
  EXPECT_EQ(l[6], "traefik.http.services.blog_dl_blog_io.loadbalancer.server.port=8080");
  const std::string& script = site.RunArgs.back();
  EXPECT_NE(script.find("rclone serve http 'garage:blog' --addr :8080 --read-only"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("rclone serve http 'garage:shop' --addr :8081 --read-only"),
            std::string::npos)
      << script;
  EXPECT_EQ(script.find("garage: "), std::string::npos) << "no server may be rooted above a bucket";

  struct Change {
    std::string name;
    Site site;
    bool same;
  };
  for (const auto& c : std::vector<Change>{
           {"same inputs",
            runArgs(hosts, "GKID", "s3cr3t/@:", "http://stavelin-garage:3900", false), true},
           {"tls", runArgs(hosts, "GKID", "s3cr3t/@:", "http://stavelin-garage:3900", true), false},
           {"secret", runArgs(hosts, "GKID", "other", "http://stavelin-garage:3900", false), false},
           {"endpoint", runArgs(hosts, "GKID", "s3cr3t/@:", "http://10.0.0.2:3900", false), false},
           {"hosts",
            runArgs({{"shop", {"files.shop.io"}}}, "GKID",
                    "s3cr3t/@:", "http://stavelin-garage:3900", false),
            false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.site.ConfigSHA == site.ConfigSHA, c.same);
    EXPECT_EQ(c.site.RunArgs == site.RunArgs, c.same);
  }

  const auto tls = labels(runArgs(hosts, "GKID", "s3cr3t/@:", "e", true).RunArgs);
  EXPECT_NE(std::find(tls.begin(), tls.end(),
                      "traefik.http.routers.shop_files_shop_io.entrypoints=websecure"),
            tls.end());
  EXPECT_NE(std::find(tls.begin(), tls.end(),
                      "traefik.http.routers.shop_files_shop_io.tls.certresolver=le"),
            tls.end());
}

class EnsureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.Install("docker");
    fakes_.SetTable(
        "docker", {{"stateful", true}, {"record_env", {"RCLONE_CONFIG_GARAGE_SECRET_ACCESS_KEY"}}});
    fakes_.UsePath();
  }
  void addHost(const std::string& app, const std::string& host) {
    ASSERT_TRUE(domains::Add(data_.Path(), app, host, "download", false).has_value());
  }
  void setKeys() {
    ASSERT_TRUE(secrets::Set(data_.Path(), std::string(secrets::kReservedSet),
                             {{"GARAGE_BACKUP_KEY_ID", "GK"},
                              {"GARAGE_BACKUP_SECRET_KEY", "sec"},
                              {"GARAGE_ENDPOINT_OVERRIDE", "http://s3.internal:3900"}})
                    .has_value());
  }
  std::vector<testkit::FakeCall> runs() {
    std::vector<testkit::FakeCall> out;
    for (const auto& c : fakes_.Calls("docker")) {
      if (!c.argv.empty() && c.argv[0] == "run") out.push_back(c);
    }
    return out;
  }

  TempDir data_;
  FakeBin fakes_;
};

TEST_F(EnsureTest, NoDownloadHostsRemovesTheContainerWithoutAKey) {
  ASSERT_TRUE(Ensure(data_.Path(), false).has_value());
  auto calls = fakes_.Calls("docker");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Line(), "rm -f stavelin-dl");
}

TEST_F(EnsureTest, MissingBackupKeyIsRefused) {
  addHost("shop", "files.shop.io");
  auto r = Ensure(data_.Path(), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no garage backup key — provision an s3 bucket first");
  EXPECT_TRUE(runs().empty());
}

TEST_F(EnsureTest, MadeOnceAndAgainOnlyWhenItsConfigurationChanges) {
  addHost("shop", "files.shop.io");
  setKeys();
  ASSERT_TRUE(Ensure(data_.Path(), false).has_value());
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].env.at("RCLONE_CONFIG_GARAGE_SECRET_ACCESS_KEY"), "sec");
  const auto first = runs()[0];
  const auto& args = first.argv;
  EXPECT_NE(
      std::find(args.begin(), args.end(), "RCLONE_CONFIG_GARAGE_ENDPOINT=http://s3.internal:3900"),
      args.end())
      << testkit::FakeCall{.argv = args}.Line();

  ASSERT_TRUE(Ensure(data_.Path(), false).has_value());
  EXPECT_EQ(runs().size(), 1u) << "an unchanged site is left running";

  ASSERT_TRUE(Ensure(data_.Path(), true).has_value());
  ASSERT_EQ(runs().size(), 2u);
  const auto l = labels(runs()[1].argv);
  EXPECT_NE(std::find(l.begin(), l.end(),
                      "traefik.http.routers.shop_files_shop_io.entrypoints=websecure"),
            l.end());

  addHost("blog", "dl.blog.io");
  ASSERT_TRUE(Ensure(data_.Path(), true).has_value());
  EXPECT_EQ(runs().size(), 3u);
}

}  // namespace
}  // namespace stavelin::dl
