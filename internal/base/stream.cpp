#include "internal/base/stream.h"

#include <unistd.h>

#include <cerrno>

namespace stavelin::base {

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
  std::streamsize left = n;
  while (left > 0) {
    ssize_t put = ::write(fd_, s, static_cast<size_t>(left));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return n - left;
    s += put;
    left -= put;
  }
  return n;
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

}  // namespace stavelin::base
