#pragma once

#include <functional>
#include <ostream>
#include <streambuf>
#include <string_view>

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

// Sink takes text as it is written.
using Sink = std::function<void(std::string_view)>;

// FdSink writes to a descriptor it does not own; a reader that went away is not an error.
[[nodiscard]] Sink FdSink(int fd);

// TeeStreamBuf hands every write to a sink first and then to a file descriptor it does not own,
// unbuffered, so both keep the order in which a run and its children print. A failed write to
// one does not keep the text from the other.
class TeeStreamBuf : public std::streambuf {
 public:
  TeeStreamBuf(Sink first, int fd) : first_(std::move(first)), fd_(fd) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  Sink first_;
  int fd_;
};

// TeeWriter is an ostream over TeeStreamBuf.
class TeeWriter : public std::ostream {
 public:
  TeeWriter(Sink first, int fd) : std::ostream(nullptr), buf_(std::move(first), fd) {
    rdbuf(&buf_);
  }

 private:
  TeeStreamBuf buf_;
};

}  // namespace stavelin::base
