#include "internal/base/ssh_key.h"

#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::base {
namespace {

// OpenSSH itself reads the private half and derives the public half with its comment.
TEST(SSHKeyTest, OpenSSHReadsTheNewKey) {
  auto kp = NewEd25519Key("a test key");
  ASSERT_TRUE(kp.has_value()) << kp.error().message;
  EXPECT_TRUE(kp->PublicLine.starts_with("ssh-ed25519 "));
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("id"), kp->PrivatePEM, 0600);
  auto derived = RunCombined({"ssh-keygen", "-y", "-f", dir.Sub("id")});
  ASSERT_TRUE(derived.ok()) << derived.out;
  EXPECT_EQ(TrimSpace(derived.out), kp->PublicLine + " a test key");
  auto other = NewEd25519Key("a test key");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->PublicLine, kp->PublicLine);
}

}  // namespace
}  // namespace stavelin::base
