/*
 * Tests the key store against ssh-keygen and the files it leaves on disk. Covered are adding keys
 * and their fingerprints, refusing bad names, malformed keys and key options, removing a key with
 * its app list, loading a keys folder with its unusable files, the kept parses counted by
 * keyFileParses, and app lists. Each test works in its own temporary folder, and testing::MakeKey
 * makes the key pairs.
 */
#include "internal/gitserver/keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/base64.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/keys_internal.h"
#include "internal/gitserver/test_support.h"
#include "internal/testkit/testkit.h"

namespace stavelin::gitserver {
namespace {

using namespace std::chrono_literals;

// ssh-keygen -l prints "<bits> <fingerprint> <comment> (<type>)".
std::string keygenFingerprint(const std::string& pub_path) {
  // The output is combined, and the run is limited to 30 seconds; a failed run is recorded by the
  // EXPECT, and the test goes on with whatever was printed.
  auto r = base::RunCombined({"ssh-keygen", "-l", "-E", "sha256", "-f", pub_path}, 30s);
  EXPECT_TRUE(r.ok()) << r.out;
  auto fields = base::Fields(r.out);
  // With fewer than two fields the result is "", so the fingerprint comparison fails instead of
  // indexing past the end.
  return fields.size() > 1 ? fields[1] : "";
}

TEST(AddKeyTest, StoresKeyAndReturnsFingerprint) {
  testkit::TempDir dir;
  // All three types share one data folder under different names, so each pass also shows that
  // adding a key leaves the folder's mode at 0700.
  for (std::string type : {"ed25519", "rsa", "ecdsa"}) {
    SCOPED_TRACE(type);
    auto key = testing::MakeKey(dir.Path(), "id-" + type, type);
    // The newline and spaces around the key show that AddKey trims the text: the stored file holds
    // the trimmed line and one newline.
    auto fp = AddKey(dir.Sub("data"), type, "\n  " + key.pub + "  \n");
    ASSERT_TRUE(fp.has_value()) << fp.error().message;
    EXPECT_EQ(*fp, keygenFingerprint(key.path + ".pub"));
    std::string stored = dir.Sub("data/keys/" + type + ".pub");
    EXPECT_EQ(testkit::ReadFile(stored), std::string(base::TrimSpace(key.pub)) + "\n");
    EXPECT_EQ(testing::ModeOf(stored), 0600u);
  }
  EXPECT_EQ(testing::ModeOf(dir.Sub("data/keys")), 0700u);
}

TEST(AddKeyTest, CommentLineThenKeyLine) {
  testkit::TempDir dir;
  auto key = testing::MakeKey(dir.Path(), "id");
  // The stored text keeps the comment line and the blank line as given, with a newline appended,
  // while the loaded key comes from the key line alone.
  std::string text = "# laptop of alice\n\n" + std::string(base::TrimSpace(key.pub));
  ASSERT_TRUE(AddKey(dir.Path(), "alice", text).has_value());
  EXPECT_EQ(testkit::ReadFile(dir.Sub("keys/alice.pub")), text + "\n");
  auto keys = LoadAuthorizedKeys(dir.Sub("keys"));
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->keys.count("alice"), 1u);
  EXPECT_EQ(keys->keys.at("alice").type, "ssh-ed25519");
  EXPECT_EQ(keys->keys.at("alice").comment, "id@test");
}

TEST(AddKeyTest, ReplacesKeyOfSameNameAndKeepsItsAppList) {
  testkit::TempDir dir;
  auto first = testing::MakeKey(dir.Path(), "one");
  auto second = testing::MakeKey(dir.Path(), "two");
  ASSERT_TRUE(AddKey(dir.Path(), "alice", first.pub).has_value());
  // The app list is set between the two adds, so the last check shows that a replace by AddKey
  // leaves keys/alice.acl as it was.
  ASSERT_TRUE(SetKeyACL(dir.Path(), "alice", {"web"}).has_value());
  ASSERT_TRUE(AddKey(dir.Path(), "alice", second.pub).has_value());
  EXPECT_EQ(testkit::ReadFile(dir.Sub("keys/alice.pub")),
            std::string(base::TrimSpace(second.pub)) + "\n");
  EXPECT_EQ(testkit::ReadFile(dir.Sub("keys/alice.acl")), "web\n");
}

TEST(AddKeyTest, RefusesBadNamesMalformedKeysAndOptions) {
  testkit::TempDir dir;
  auto key = testing::MakeKey(dir.Path(), "id");
  auto fields = base::Fields(key.pub);
  ASSERT_GE(fields.size(), 2u);
  // b64 is the key's data field, and blob its decoded wire encoding; the malformed cases below are
  // built from both.
  std::string b64 = fields[1];
  auto blob = base::DecodeBase64(b64);
  ASSERT_TRUE(blob.has_value());
  const std::string invalid = "not a valid SSH public key: no key found";
  const std::string options_refused =
      "key options are not supported (the git server does not enforce them): remove ";
  struct Case {
    std::string name, text, error_prefix;
  } cases[] = {
      {"Bad_Name", key.pub, "invalid key name \"Bad_Name\" (lowercase letters, digits, dashes)"},
      {"k", "", invalid},
      {"k", "hello world", invalid},
      {"k", "ssh-ed25519", invalid},
      {"k", "ssh-ed25519 " + b64.substr(0, b64.size() - 4), invalid},
      {"k", "ssh-rsa " + b64, invalid},  // the line's type must be the key's own
      {"k", "ssh-ed25519 " + base::EncodeBase64(*blob + "junk"), invalid},
      {"k", "ssh-ed25519 " + b64 + "====", invalid},
      {"k", "command=\"ls\" " + key.pub, options_refused + "\"command=\\\"ls\\\"\""},
      {"k", "restrict " + key.pub, options_refused + "\"restrict\""},
      {"k", "from=\"10.0.0.1,10.0.0.2\",no-pty " + key.pub, options_refused},
  };
  // Every case uses the name "k" except the bad-name one, so the final check shows that no refused
  // text left a k.pub behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = AddKey(dir.Sub("data"), c.name, c.text);
    ASSERT_FALSE(r.has_value());
    // Only a prefix is compared: the multi-option case checks just the refusal wording, while the
    // others also check the quoted options field.
    EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << r.error().message;
  }
  EXPECT_FALSE(base::Exists(dir.Sub("data/keys/k.pub")));
}

TEST(RemoveKeyTest, RemovesKeyAndAppList) {
  testkit::TempDir dir;
  auto key = testing::MakeKey(dir.Path(), "id");
  ASSERT_TRUE(AddKey(dir.Path(), "alice", key.pub).has_value());
  ASSERT_TRUE(SetKeyACL(dir.Path(), "alice", {"web"}).has_value());
  ASSERT_TRUE(RemoveKey(dir.Path(), "alice").has_value());
  EXPECT_FALSE(base::Exists(dir.Sub("keys/alice.pub")));
  EXPECT_FALSE(base::Exists(dir.Sub("keys/alice.acl")));

  // Removing a key that is gone fails with the error of the file removal, which names the path.
  auto missing = RemoveKey(dir.Path(), "alice");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "removing key: remove " + dir.Sub("keys/alice.pub") + ": no such file or directory");
  // The name is refused before any file is touched, and this message carries no hint of the name
  // rule, unlike AddKey's.
  auto bad = RemoveKey(dir.Path(), "../x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid key name \"../x\"");
}

TEST(LoadAuthorizedKeysTest, ReadsEveryPubFileAndPassesOverTheOnesThatHoldNoKey) {
  testkit::TempDir dir;
  // A keys folder that does not exist is no error: it yields no keys and no unusable files.
  auto none = LoadAuthorizedKeys(dir.Sub("keys"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->keys.empty());
  EXPECT_TRUE(none->unusable.empty());

  auto a = testing::MakeKey(dir.Path(), "a");
  auto b = testing::MakeKey(dir.Path(), "b");
  ASSERT_TRUE(AddKey(dir.Path(), "alice", a.pub).has_value());
  // Written by hand: options are read (and reported), not refused.
  testkit::WriteFile(dir.Sub("keys/bob.pub"), "no-pty " + b.pub, 0600);
  // A file that does not end in .pub appears neither among the keys nor among the unusable files.
  testkit::WriteFile(dir.Sub("keys/notes.txt"), "not a key");
  // Files named like keys that let no one in: each is named with the reason, and keeps out no
  // one else.
  ASSERT_TRUE(base::MkdirAll(dir.Sub("keys/dir.pub"), 0700).has_value());
  // The key type is followed by too little data, so the file holds no valid key.
  testkit::WriteFile(dir.Sub("keys/broken.pub"), "ssh-ed25519 AAAA\n", 0600);
  testkit::WriteFile(dir.Sub("keys/junk.pub"), "garbage not a key\n", 0600);
  auto keys = LoadAuthorizedKeys(dir.Sub("keys"));
  ASSERT_TRUE(keys.has_value()) << keys.error().message;
  ASSERT_EQ(keys->keys.size(), 2u);
  EXPECT_EQ(keys->keys.at("bob").options, "no-pty");
  EXPECT_NE(keys->keys.at("alice").blob, keys->keys.at("bob").blob);
  std::vector<std::string> unusable;
  for (const auto& u : keys->unusable) unusable.push_back(u.error);
  // The unusable files come in name order (broken, dir, junk); the folder fails at the read, while
  // the other two read fine and hold no key.
  EXPECT_EQ(unusable, (std::vector<std::string>{
                          dir.Sub("keys/broken.pub") + ": no key found",
                          "read " + dir.Sub("keys/dir.pub") + ": is a directory",
                          dir.Sub("keys/junk.pub") + ": no key found",
                      }));
}

// What a key file held is kept while the file stays as it was, so listings and logins parse
// nothing again; yet every change is seen at the next look, also one made by hand in place that
// keeps the file's size and inode and sets its time back, as timestamps that did not move
// within one tick of the clock would.
TEST(LoadAuthorizedKeysTest, ParsesAFileOnceAndSeesEveryChange) {
  testkit::TempDir dir;
  // Keys of one type with comments of one length: their files have the same size.
  auto k1 = testing::MakeKey(dir.Path(), "k1");
  auto k2 = testing::MakeKey(dir.Path(), "k2");
  auto k3 = testing::MakeKey(dir.Path(), "k3");
  // With equal sizes, rewriting dave's file with k2 in place keeps its size, so only its content
  // tells the change apart.
  ASSERT_EQ(k1.pub.size(), k2.pub.size());
  // alice, bob and carol are extra files in the folder; the parse count after the change shows
  // that none of them was parsed again.
  for (const char* name : {"alice", "bob", "carol"}) {
    ASSERT_TRUE(AddKey(dir.Path(), name, k3.pub).has_value());
  }
  ASSERT_TRUE(AddKey(dir.Path(), "dave", k1.pub).has_value());
  const std::string dave = dir.Sub("keys/dave.pub");
  auto blobOf = [&](const std::string& name) -> std::string {
    auto keys = LoadAuthorizedKeys(dir.Sub("keys"));
    if (!keys) return "error: " + keys.error().message;
    auto it = keys->keys.find(name);
    return it == keys->keys.end() ? "" : it->second.blob;
  };
  const std::string blob1 = blobOf("dave");
  ASSERT_FALSE(blob1.empty());
  // This is the baseline after the first load: three more loads of the unchanged folder must add
  // no parse.
  size_t parsed = keyFileParses();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(blobOf("dave"), blob1);
  EXPECT_EQ(keyFileParses(), parsed) << "unchanged files were parsed again";

  struct stat before {};
  ASSERT_EQ(::stat(dave.c_str(), &before), 0);
  testkit::WriteFile(dave, std::string(base::TrimSpace(k2.pub)) + "\n", 0600);  // in place
  // The access and modification times are set back to those of the earlier stat, so inode, size
  // and modification time all match the old file.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, dave.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(dave.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  const std::string blob2 = blobOf("dave");
  EXPECT_NE(blob2, blob1) << "a key changed in place was not seen";
  EXPECT_FALSE(blob2.empty());
  // Exactly one more parse: only dave's file was read as changed.
  EXPECT_EQ(keyFileParses(), parsed + 1) << "more than the changed file was parsed";

  ASSERT_TRUE(AddKey(dir.Path(), "dave", k1.pub).has_value());  // replaced by a rename
  // The file written by the rename holds k1 again, so its key matches the first blob.
  EXPECT_EQ(blobOf("dave"), blob1);
  testkit::WriteFile(dave, "garbage not a key\n", 0600);
  // A file that holds no key drops dave from the keys, so blobOf finds nothing and returns "".
  EXPECT_EQ(blobOf("dave"), "");
  ASSERT_TRUE(AddKey(dir.Path(), "dave", k2.pub).has_value());
  EXPECT_EQ(blobOf("dave"), blob2);
  ASSERT_TRUE(RemoveKey(dir.Path(), "dave").has_value());
  EXPECT_EQ(blobOf("dave"), "");

  // A key read alone, and an app list, are kept and seen changing as well.
  ASSERT_TRUE(AddKey(dir.Path(), "dave", k1.pub).has_value());
  // ReadKey reads the file that AddKey just wrote and returns its key, the same as the folder load
  // gives.
  auto alone = ReadKey(dir.Path(), "dave");
  ASSERT_TRUE(alone.has_value() && alone->has_value());
  EXPECT_EQ((*alone)->blob, blob1);
  ASSERT_TRUE(SetKeyACL(dir.Path(), "dave", {"web"}).has_value());
  auto acl = KeyACL(dir.Path(), "dave");
  ASSERT_TRUE(acl.has_value() && acl->has_value());
  EXPECT_EQ(**acl, std::vector<std::string>{"web"});
  // "web\n" and "api\n" are both four bytes, so this in-place rewrite keeps the size of the .acl
  // file, yet the next KeyACL still sees it.
  testkit::WriteFile(dir.Sub("keys/dave.acl"), "api\n", 0600);  // in place, the same size
  acl = KeyACL(dir.Path(), "dave");
  ASSERT_TRUE(acl.has_value() && acl->has_value());
  EXPECT_EQ(**acl, std::vector<std::string>{"api"});
}

TEST(KeyACLTest, ListsAndWritesAppLists) {
  testkit::TempDir dir;
  auto key = testing::MakeKey(dir.Path(), "id");
  ASSERT_TRUE(AddKey(dir.Path(), "alice", key.pub).has_value());

  auto all = KeyACL(dir.Path(), "alice");
  ASSERT_TRUE(all.has_value());
  // The key has no .acl file, so the result holds no list: the key may use every app.
  EXPECT_FALSE(all->has_value());  // no list: every app

  // Apps need not exist; the order is kept.
  ASSERT_TRUE(SetKeyACL(dir.Path(), "alice", {"web", "api"}).has_value());
  EXPECT_EQ(testkit::ReadFile(dir.Sub("keys/alice.acl")), "web\napi\n");
  EXPECT_EQ(testing::ModeOf(dir.Sub("keys/alice.acl")), 0600u);
  auto list = KeyACL(dir.Path(), "alice");
  ASSERT_TRUE(list.has_value() && list->has_value());
  EXPECT_EQ(**list, (std::vector<std::string>{"web", "api"}));

  // Names are trimmed of spaces and tabs, and blank lines are dropped.
  testkit::WriteFile(dir.Sub("keys/alice.acl"), "  web  \n\n\t api\n", 0600);
  list = KeyACL(dir.Path(), "alice");
  ASSERT_TRUE(list.has_value() && list->has_value());
  EXPECT_EQ(**list, (std::vector<std::string>{"web", "api"}));

  // A file that holds only blank lines gives an empty list, which means no app; this differs from
  // having no file at all.
  testkit::WriteFile(dir.Sub("keys/alice.acl"), "\n  \n\n", 0600);
  list = KeyACL(dir.Path(), "alice");
  ASSERT_TRUE(list.has_value() && list->has_value());
  EXPECT_TRUE((*list)->empty());  // a list without names: no app

  // Writing an empty list removes the file, and a second empty write succeeds with nothing left to
  // remove.
  ASSERT_TRUE(SetKeyACL(dir.Path(), "alice", {}).has_value());
  EXPECT_FALSE(base::Exists(dir.Sub("keys/alice.acl")));
  ASSERT_TRUE(SetKeyACL(dir.Path(), "alice", {}).has_value());  // nothing to remove is fine

  // An app list cannot be set for a key that has no .pub file.
  auto unknown = SetKeyACL(dir.Path(), "zed", {"web"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "no such key \"zed\"");
  // The first name that breaks the rule is reported ("Bad", not "x_y"), and nothing is written:
  // the .acl file removed earlier is still absent.
  auto bad = SetKeyACL(dir.Path(), "alice", {"web", "Bad", "x_y"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid app name \"Bad\"");
  EXPECT_FALSE(base::Exists(dir.Sub("keys/alice.acl")));
}

}  // namespace
}  // namespace stavelin::gitserver
