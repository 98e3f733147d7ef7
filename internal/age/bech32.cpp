#include "internal/age/bech32.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

namespace stavelin::age {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::array<uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                0x2a1462b3};
constexpr size_t kChecksumLen = 6;

// The 5-bit words of a key are as secret as the key, so they are wiped when they go.
struct Words {
  std::vector<unsigned char> v;
  ~Words() { OPENSSL_cleanse(v.data(), v.size()); }
};

uint32_t polymodStep(uint32_t chk, unsigned char value) {
  const uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (size_t i = 0; i < kGenerator.size(); ++i) {
    if ((top >> i) & 1) chk ^= kGenerator[i];
  }
  return chk;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The checksum runs over the lower-case human-readable part, expanded into its high bits, a
// zero and its low bits.
uint32_t hrpPolymod(std::string_view hrp) {
  uint32_t chk = 1;
  for (char c : hrp) chk = polymodStep(chk, static_cast<unsigned char>(lower(c)) >> 5);
  chk = polymodStep(chk, 0);
  for (char c : hrp) chk = polymodStep(chk, static_cast<unsigned char>(lower(c)) & 31);
  return chk;
}

int charsetIndex(char c) {
  const size_t i = kCharset.find(lower(c));
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

}  // namespace

std::string Bech32Encode(std::string_view hrp, std::span<const unsigned char> data) {
  bool upper_case = false;
  for (char c : hrp) upper_case = upper_case || (c >= 'A' && c <= 'Z');

  Words words;
  words.v.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : data) {
    acc = ((acc << 8) | b) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      words.v.push_back(static_cast<unsigned char>((acc >> bits) & 31));
    }
  }
  if (bits > 0) words.v.push_back(static_cast<unsigned char>((acc << (5 - bits)) & 31));
  acc = 0;

  uint32_t chk = hrpPolymod(hrp);
  for (unsigned char w : words.v) chk = polymodStep(chk, w);
  for (size_t i = 0; i < kChecksumLen; ++i) chk = polymodStep(chk, 0);
  chk ^= 1;

  std::string out;
  out.reserve(hrp.size() + 1 + words.v.size() + kChecksumLen);
  out.append(hrp);
  out.push_back('1');
  auto put = [&](unsigned char w) {
    const char c = kCharset[w];
    out.push_back(upper_case ? upper(c) : c);
  };
  for (unsigned char w : words.v) put(w);
  for (size_t i = 0; i < kChecksumLen; ++i) {
    put(static_cast<unsigned char>((chk >> (5 * (kChecksumLen - 1 - i))) & 31));
  }
  return out;
}

base::Result<Bech32Data> Bech32Decode(std::string_view text) {
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return base::Fail("invalid character in bech32 text");
    has_lower = has_lower || (c >= 'a' && c <= 'z');
    has_upper = has_upper || (c >= 'A' && c <= 'Z');
  }
  if (has_lower && has_upper) return base::Fail("bech32 text mixes upper and lower case");

  const size_t sep = text.rfind('1');
  if (sep == std::string_view::npos) return base::Fail("bech32 separator \"1\" missing");
  if (sep == 0) return base::Fail("bech32 human-readable part is empty");
  if (text.size() - sep - 1 < kChecksumLen) return base::Fail("bech32 checksum too short");

  const std::string_view hrp = text.substr(0, sep);
  const std::string_view part = text.substr(sep + 1);
  Words words;
  words.v.reserve(part.size());
  uint32_t chk = hrpPolymod(hrp);
  for (char c : part) {
    const int w = charsetIndex(c);
    if (w < 0) return base::Fail("invalid character in bech32 data");
    words.v.push_back(static_cast<unsigned char>(w));
    chk = polymodStep(chk, static_cast<unsigned char>(w));
  }
  if (chk != 1) return base::Fail("invalid bech32 checksum");

  Bech32Data out{.hrp = std::string(hrp)};
  const size_t n = words.v.size() - kChecksumLen;
  out.data.reserve(n * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = ((acc << 5) | words.v[i]) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
    }
  }
  // Only fewer than five zero bits may fill the last word, so every text has one reading.
  const bool bad_padding = bits >= 5 || ((acc << (8 - bits)) & 0xff) != 0;
  acc = 0;
  if (bad_padding) {
    OPENSSL_cleanse(out.data.data(), out.data.size());
    return base::Fail("invalid bech32 padding");
  }
  return out;
}

}  // namespace stavelin::age
