#include <gtest/gtest.h>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

class KeysTest : public CommandTest {
 protected:
  void SetUp() override {
    auto keygen = base::Run(base::Command{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                                                   "-C", "dev", "-f", dir_.Sub("id")}});
    ASSERT_TRUE(keygen.ok()) << keygen.err;
    // ssh-keygen's own fingerprint: "256 SHA256:... dev (ED25519)".
    auto fp = base::Run(base::Command{.argv = {"ssh-keygen", "-l", "-f", dir_.Sub("id.pub")}});
    ASSERT_TRUE(fp.ok()) << fp.err;
    fingerprint_ = base::Fields(fp.out).at(1);
  }
  std::string fingerprint_;
};

TEST_F(KeysTest, Grammar) {
  CheckUsageCases({
      {{"keys"}, 1, "error: usage: stavelin keys <add|list> [-data dir] [name file]\n"},
      {{"keys", "add", "dev"},
       1,
       "error: usage: stavelin keys add [-data dir] <name> <pubkey-file>\n"},
      {{"keys", "allow", "dev"},
       1,
       "error: usage: stavelin keys allow [-data dir] <keyname> --all | <app> [app...]\n"},
      // Before the name, --all is a flag, and no keys flag set defines it.
      {{"keys", "allow", "--all", "dev"},
       2,
       "flag provided but not defined: -all\nUsage of keys allow:\n"},
      {{"keys", "remove", "dev"}, 1, "error: unknown keys subcommand \"remove\"\n"},
  });
}

TEST_F(KeysTest, AddListAndAllow) {
  Ran missing = Run({"keys", "add", "dev", dir_.Sub("nope.pub")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: open " + dir_.Sub("nope.pub") + ": no such file or directory\n");

  Ran added = Run({"keys", "add", "dev", dir_.Sub("id.pub")});
  ASSERT_EQ(added.status, 0) << added;
  EXPECT_EQ(added.out, "authorized dev (" + fingerprint_ + ")\n");
  EXPECT_TRUE(base::Exists(data_ + "/keys/dev.pub"));

  EXPECT_EQ(Run({"keys", "list", "extra", "words"}).out, "dev\t" + fingerprint_ + "\tall apps\n");

  Ran restricted = Run({"keys", "allow", "dev", "shop", "web"});
  EXPECT_EQ(restricted.status, 0) << restricted;
  EXPECT_EQ(restricted.out, "key \"dev\" restricted to: shop, web\n");
  EXPECT_EQ(Run({"keys", "list"}).out, "dev\t" + fingerprint_ + "\tshop, web\n");

  // "--all" anywhere but right after the name is an app name, and fails the name rule.
  Ran late_all = Run({"keys", "allow", "dev", "shop", "--all"});
  EXPECT_EQ(late_all.status, 1);
  EXPECT_EQ(late_all.err, "error: invalid app name \"--all\"\n");
  EXPECT_EQ(Run({"keys", "list"}).out, "dev\t" + fingerprint_ + "\tshop, web\n");

  Ran all = Run({"keys", "allow", "dev", "--all"});
  EXPECT_EQ(all.status, 0) << all;
  EXPECT_EQ(all.out, "key \"dev\" now has full access\n");
  EXPECT_EQ(Run({"keys", "list"}).out, "dev\t" + fingerprint_ + "\tall apps\n");

  Ran unknown = Run({"keys", "allow", "ghost", "shop"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: no such key \"ghost\"\n");
}

TEST_F(KeysTest, ListOfAnEmptyAppListShowsNoApps) {
  ASSERT_EQ(Run({"keys", "add", "dev", dir_.Sub("id.pub")}).status, 0);
  // An app list that names no app gives no app, which the listing shows as an empty column.
  testkit::WriteFile(data_ + "/keys/dev.acl", "", 0600);
  EXPECT_EQ(Run({"keys", "list"}).out, "dev\t" + fingerprint_ + "\t\n");
}

// A file in keys/ that holds no usable key keeps the others listed: a warning names it, and the
// listing goes on.
TEST_F(KeysTest, ListNamesAFileThatHoldsNoKeyAndListsTheRest) {
  ASSERT_EQ(Run({"keys", "add", "dev", dir_.Sub("id.pub")}).status, 0);
  testkit::WriteFile(data_ + "/keys/junk.pub", "garbage not a key\n", 0600);
  Ran listed = Run({"keys", "list"});
  EXPECT_EQ(listed.status, 0) << listed;
  EXPECT_EQ(listed.out, "dev\t" + fingerprint_ + "\tall apps\n");
  EXPECT_EQ(listed.err, "warning: " + data_ +
                            "/keys/junk.pub: no key found — skipped: no one logs in with it\n");
}

}  // namespace
}  // namespace stavelin::clitest
