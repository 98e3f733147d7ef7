#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <string_view>

#include "internal/base/digest.h"

namespace stavelin::base {
namespace {

// fill reads n bytes from the kernel's random source into out.
Result<> fill(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("reading random bytes", errno));
    }
    got += static_cast<size_t>(r);
  }
  return Ok();
}

}  // namespace

Result<std::string> RandomHex(size_t n) {
  std::string bytes(n, '\0');
  if (auto ok = fill(reinterpret_cast<unsigned char*>(bytes.data()), n); !ok)
    return std::unexpected(std::move(ok.error()));
  return Hex(bytes);
}

Result<std::string> RandomName(size_t n) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char buf[32];
    if (auto ok = fill(buf, sizeof buf); !ok) return std::unexpected(std::move(ok.error()));
    // Bytes from 248 up are skipped, so that every character is equally likely.
    for (unsigned char b : buf) {
      if (out.size() == n) break;
      if (b < 4 * kChars.size()) out += kChars[b % kChars.size()];
    }
  }
  return out;
}

}  // namespace stavelin::base
