#include "internal/deploy/node_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::deploy {
namespace {

// OpenSSH itself must read the private key and derive exactly the public line we wrote.
void expectMatchingPair(const NodeKeyPaths& paths) {
  auto derived = base::RunCombined({"ssh-keygen", "-y", "-f", paths.key});
  ASSERT_TRUE(derived.ok()) << derived.out;
  auto pub = testkit::ReadFile(paths.pub);
  auto fields = base::Fields(derived.out);
  ASSERT_GE(fields.size(), 2u) << derived.out;
  EXPECT_EQ(fields[0] + " " + fields[1] + "\n", pub);
}

TEST(EnsureNodeKeyTest, MakesAnOpenSSHKeyPairOnceAndKeepsIt) {
  testkit::TempDir dir;
  auto paths = EnsureNodeKey(dir.Path());
  ASSERT_TRUE(paths) << paths.error().message;
  EXPECT_EQ(paths->key, dir.Sub("node_key"));
  EXPECT_EQ(paths->pub, dir.Sub("node_key.pub"));
  EXPECT_EQ(testkit::ModeOf(paths->key), 0600u);
  EXPECT_EQ(testkit::ModeOf(paths->pub), 0644u);

  std::string key = testkit::ReadFile(paths->key);
  std::string pub = testkit::ReadFile(paths->pub);
  EXPECT_TRUE(key.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << key;
  EXPECT_TRUE(key.ends_with("-----END OPENSSH PRIVATE KEY-----\n")) << key;
  // Type, one blank, the key, a newline: no comment on the public line.
  auto fields = base::Fields(pub);
  ASSERT_EQ(fields.size(), 2u) << pub;
  EXPECT_EQ(fields[0], "ssh-ed25519");
  EXPECT_EQ(pub, fields[0] + " " + fields[1] + "\n");
  expectMatchingPair(*paths);

  // The comment lives in the private key, which ssh-keygen prints after the key it derives.
  auto derived = base::RunCombined({"ssh-keygen", "-y", "-f", paths->key});
  EXPECT_EQ(derived.out, pub.substr(0, pub.size() - 1) + " stavelin node deploy key\n");

  auto again = EnsureNodeKey(dir.Path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, paths->key);
  EXPECT_EQ(testkit::ReadFile(paths->key), key);
  EXPECT_EQ(testkit::ReadFile(paths->pub), pub);
}

TEST(EnsureNodeKeyTest, AnExistingKeyIsNotLookedIntoAndNoPublicHalfIsMade) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("node_key"), "not a key", 0600);
  auto paths = EnsureNodeKey(dir.Path());
  ASSERT_TRUE(paths) << paths.error().message;
  EXPECT_EQ(testkit::ReadFile(paths->key), "not a key");
  EXPECT_FALSE(base::Exists(paths->pub));
}

TEST(EnsureNodeKeyTest, MissingDataDirectoryIsAnErrorAndLeavesNothing) {
  testkit::TempDir dir;
  auto paths = EnsureNodeKey(dir.Sub("absent"));
  ASSERT_FALSE(paths);
  EXPECT_NE(paths.error().message.find("no such file or directory"), std::string::npos)
      << paths.error().message;
  EXPECT_TRUE(base::IsNotExist(paths.error()));
}

TEST(EnsureNodeKeyTest, FirstCreationsAtOnceEndAsOneMatchingPair) {
  testkit::TempDir dir;
  std::vector<std::thread> threads;
  std::vector<bool> ok(8);
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&, i] { ok[i] = EnsureNodeKey(dir.Path()).has_value(); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << i;
  expectMatchingPair(NodeKeyPaths{.key = dir.Sub("node_key"), .pub = dir.Sub("node_key.pub")});
  auto names = base::ListDir(dir.Path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"node_key", "node_key.pub"}));
}

}  // namespace
}  // namespace stavelin::deploy
