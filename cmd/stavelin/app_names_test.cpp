#include "cmd/stavelin/app_names.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/gitserver/repos.h"
#include "internal/testkit/testkit.h"

namespace stavelin::cmd {
namespace {

// Names built from the words that the system's own names are made of, so that an app's name
// and another's with one of those words added meet wherever a name is made by adding a word;
// random names; and long names whose first 63 bytes are nearly the same, for the names that
// PostgreSQL cuts.
std::vector<std::string> candidateNames() {
  const std::vector<std::string> words = {
      "a",   "web", "new",     "retiring", "net", "app", "sec", "stavelin", "redis", "restored",
      "old", "dl",  "example", "com",      "1",   "0",   "x",   "lock",     "age",   "git"};
  std::set<std::string> names;
  for (const auto& a : words) {
    names.insert(a);
    for (const auto& b : words) {
      names.insert(a + "-" + b);
      names.insert(a + b);
      for (const auto& c : words) names.insert(a + "-" + b + "-" + c);
    }
  }
  std::mt19937 rng(50);  // the same names on every run
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-";
  for (int i = 0; i < 3000; ++i) {
    const size_t len = 1 + rng() % 63;
    std::string n;
    for (size_t j = 0; j < len; ++j) n += alphabet[rng() % (j == 0 ? 36 : alphabet.size())];
    names.insert(n);
  }
  for (size_t keep = 50; keep <= 63; ++keep) {
    for (const std::string tail : {"", "1", "-1", "a", "-x", "12345678901234"}) {
      std::string n = std::string(keep, 'q') + tail;
      if (n.size() <= 63) names.insert(n);
    }
  }
  return {names.begin(), names.end()};
}

state::Config sampleConfig() {
  state::Config cfg;
  cfg.AppsDomain = "apps.example.com";
  cfg.RegistryAddr = "100.64.0.1:5000";
  return cfg;
}

// For every pair of different names that the name rule admits for a new app, no name the system
// makes from one app's name is a name it makes from the other's.
TEST(AppNamesTest, NoTwoValidAppNamesShareADerivedName) {
  const std::string data = "/srv/stavelin data";
  const state::Config cfg = sampleConfig();
  std::map<DerivedName, std::string> owner;
  size_t apps = 0;
  std::vector<std::string> clashes;
  for (const auto& app : candidateNames()) {
    if (!gitserver::CheckNewAppName(app)) continue;
    ++apps;
    for (const auto& name : DerivedNames(data, cfg, app)) {
      auto [it, fresh] = owner.emplace(name, app);
      if (!fresh && it->second != app && clashes.size() < 10) {
        clashes.push_back(it->second + " and " + app + " share the " + name.kind + " " + name.name);
      }
    }
  }
  EXPECT_GT(apps, 5000u) << "the candidates should be mostly valid names";
  EXPECT_TRUE(clashes.empty()) << ::testing::PrintToString(clashes);
}

// The names the rule refuses are the ones that would meet: this is what the rule keeps apart.
TEST(AppNamesTest, TheRefusedSwapNamesWouldMeet) {
  const state::Config cfg = sampleConfig();
  for (const std::string other : {"web-new", "web-retiring"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(gitserver::CheckNewAppName(other));
    std::set<DerivedName> web;
    for (const auto& n : DerivedNames("/data", cfg, "web")) web.insert(n);
    bool met = false;
    for (const auto& n : DerivedNames("/data", cfg, other)) met = met || web.contains(n);
    EXPECT_TRUE(met);
  }
}

// doctor's look at stored apps: names stored before the rule, and custom hosts that are
// another app's own host or the apps domain; two apps that list one host are no clash.
TEST(AppNamesTest, ClashesOfStoredApps) {
  testkit::TempDir d;
  state::Config cfg = sampleConfig();
  cfg.AppsDomain = "apps.local";
  ASSERT_TRUE(state::SaveConfig(d.Path(), cfg));
  // Stored before the rules.
  testkit::WriteFile(d.Sub("domains.json"),
                     R"({"blog": [{"host": "shop.apps.local", "kind": "app"},)"
                     R"({"host": "shared.example.com", "kind": "app"}],)"
                     R"("shop": [{"host": "apps.local", "kind": "download"},)"
                     R"({"host": "shared.example.com", "kind": "app"}]})");
  const auto clashes = NameClashes(d.Path(), cfg, {"blog", "shop", "shop-new", "web"});
  std::vector<std::string> got;
  for (const auto& c : clashes) {
    got.push_back(c.first + "|" + c.second + "|" + c.shared.kind + "|" + c.shared.name);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"shop|shop-new|container|app-shop-new",
                                           "shop|blog|dns name|shop.apps.local",
                                           "shop||dns name|apps.local"}));
}

}  // namespace
}  // namespace stavelin::cmd
