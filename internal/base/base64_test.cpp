#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace stavelin::base {
namespace {

TEST(Base64Test, EncodesAndReadsOnlyTheCanonicalForm) {
  struct Case {
    std::string data, padded, unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xff\xfe\x00", 3), "//4A", "//4A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(EncodeBase64(c.data), c.padded);
    EXPECT_EQ(EncodeBase64(c.data, false), c.unpadded);
    EXPECT_EQ(DecodeBase64(c.padded), c.data);
    EXPECT_EQ(DecodeBase64(c.unpadded, false), c.data);
  }
  for (const std::string bad : {"Zg", "Zh==", "Z===", "Zg=a", "Zm 9v", "Zm9v\n", "Zm-v"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DecodeBase64(bad), std::nullopt);
  }
  // Unpadded, padding is refused too, and so are a lone last character and unused bits set.
  for (const std::string bad : {"Zg==", "Zm8=", "Z", "Zm9vZ", "Zh", "Zm9", "Zm 9v", "Zm-v"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DecodeBase64(bad, false), std::nullopt);
  }
}

}  // namespace
}  // namespace stavelin::base
