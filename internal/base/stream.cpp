#include "internal/base/stream.h"

#include "internal/base/files.h"

namespace stavelin::base {

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
  // A short count tells the stream the write failed.
  return WriteAll(fd_, std::string_view(s, static_cast<size_t>(n)), "") ? n : 0;
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

Sink FdSink(int fd) {
  return [fd](std::string_view text) {
    (void)WriteAll(fd, text, "");  // a reader that went away does not stop the other copy
  };
}

std::streamsize TeeStreamBuf::xsputn(const char* s, std::streamsize n) {
  const std::string_view text(s, static_cast<size_t>(n));
  first_(text);
  (void)WriteAll(fd_, text, "");  // the sink has the text already
  return n;
}

TeeStreamBuf::int_type TeeStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

}  // namespace stavelin::base
