#include "internal/base/digest.h"

#include <gtest/gtest.h>

namespace stavelin::base {
namespace {

TEST(DigestTest, HexAndSHA256AsSha256sumPrintsThem) {
  EXPECT_EQ(Hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(Hex(""), "");
  // The published test vectors of SHA-256.
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace stavelin::base
