#include "internal/age/bech32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stavelin::age {
namespace {

// Valid strings from BIP 173 whose data is a whole number of bytes: each decodes and encodes
// back to the same text, in its own case.
TEST(Bech32, ValidStringsRoundTrip) {
  const std::vector<std::string> valid = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11" + std::string(82, 'q') + "c8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  for (const std::string& s : valid) {
    SCOPED_TRACE(s);
    auto d = Bech32Decode(s);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(Bech32Encode(d->hrp, d->data), s);
  }
  auto d = Bech32Decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->hrp, "abcdef");
  // The data part is the charset in order: 5-bit words 0..31, packed into 20 bytes.
  const std::vector<unsigned char> want = {0x00, 0x44, 0x32, 0x14, 0xc7, 0x42, 0x54,
                                           0xb6, 0x35, 0xcf, 0x84, 0x65, 0x3a, 0x56,
                                           0xd7, 0xc6, 0x75, 0xbe, 0x77, 0xdf};
  EXPECT_EQ(d->data, want);
}

TEST(Bech32, InvalidStrings) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::string("\x20") + "1nwldj5", "invalid character in bech32 text"},
      {std::string("\x7f") + "1axkwrx", "invalid character in bech32 text"},
      {"pzry9x0s0muk", "bech32 separator \"1\" missing"},
      {"1pzry9x0s0muk", "bech32 human-readable part is empty"},
      {"10a06t8", "bech32 human-readable part is empty"},
      {"x1b4n0q5v", "invalid character in bech32 data"},
      {"li1dgmt3", "bech32 checksum too short"},
      {"de1lg7wt\xff", "invalid character in bech32 text"},
      // The checksum is computed over the lower-case form, so upper-case input that was
      // summed as written fails.
      {"A1G7SGD8", "invalid bech32 checksum"},
      {"a12uel5m", "invalid bech32 checksum"},
      {"A12uEL5L", "bech32 text mixes upper and lower case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Bech32Decode(c.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, c.error);
  }
}

// withChecksum writes hrp, "1", the given 5-bit words and their checksum, worked out here
// from the BIP 173 definition so that the test can make texts no encoder would write.
std::string withChecksum(const std::string& hrp, const std::vector<unsigned>& words) {
  static const char* charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  const unsigned gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::vector<unsigned> values;
  for (char c : hrp) values.push_back(static_cast<unsigned char>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<unsigned char>(c) & 31);
  values.insert(values.end(), words.begin(), words.end());
  values.insert(values.end(), 6, 0);
  unsigned chk = 1;
  for (unsigned v : values) {
    const unsigned top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= gen[i];
    }
  }
  chk ^= 1;
  std::string out = hrp + "1";
  for (unsigned w : words) out.push_back(charset[w]);
  for (int i = 0; i < 6; ++i) out.push_back(charset[(chk >> (5 * (5 - i))) & 31]);
  return out;
}

// Bits left over after the last whole byte must be fewer than five and all zero; otherwise
// one key would have several texts.
TEST(Bech32, PaddingMustBeZero) {
  auto ok = Bech32Decode(withChecksum("age", {31, 28}));  // 0xff and two zero bits
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->data, std::vector<unsigned char>{0xff});

  for (const std::vector<unsigned>& words : std::vector<std::vector<unsigned>>{
           {31, 29},     // a padding bit set
           {31, 28, 0},  // a whole zero word of padding beyond the byte
       }) {
    SCOPED_TRACE(words.size());
    auto d = Bech32Decode(withChecksum("age", words));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "invalid bech32 padding");
  }
}

}  // namespace
}  // namespace stavelin::age
