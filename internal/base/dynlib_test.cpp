#include "internal/base/dynlib.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace stavelin::base {
namespace {

TEST(LibraryLoaderTest, FillsTheTableOrNamesWhatIsMissing) {
  LibraryLoader libc("libc.so.6");
  decltype(&::getpid) pid = nullptr;
  libc(pid, "getpid");
  ASSERT_TRUE(libc.Done().has_value()) << libc.Done().error().message;
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(pid(), ::getpid());

  // The first missing function is the one reported; the ones after it are still looked up.
  decltype(&::getppid) ppid = nullptr;
  libc(pid, "stavelin_no_such_function");
  libc(ppid, "getppid");
  ASSERT_FALSE(libc.Done().has_value());
  EXPECT_EQ(libc.Done().error().message, "libc.so.6 has no stavelin_no_such_function");
  EXPECT_EQ(pid, nullptr);
  EXPECT_NE(ppid, nullptr);

  LibraryLoader none("libstavelin-missing.so.0");
  none(pid, "getpid");
  ASSERT_FALSE(none.Done().has_value());
  EXPECT_TRUE(none.Done().error().message.starts_with("cannot load libstavelin-missing.so.0: "))
      << none.Done().error().message;
  EXPECT_EQ(pid, nullptr);
}

}  // namespace
}  // namespace stavelin::base
