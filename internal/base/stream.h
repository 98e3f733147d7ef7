#pragma once

#include <ostream>
#include <streambuf>

namespace stavelin::base {

// FdStreamBuf writes straight to a file descriptor it does not own, without buffering, so
// whatever a long run prints reaches its log at once and in order with its children's output.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  int fd_;
};

// FdWriter is an ostream over FdStreamBuf.
class FdWriter : public std::ostream {
 public:
  explicit FdWriter(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }

 private:
  FdStreamBuf buf_;
};

}  // namespace stavelin::base
