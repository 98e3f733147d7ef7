#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace stavelin::base {

// FileStreamBuf is a stream buffer over a file descriptor it does not own that keeps the first
// failure of writing to it ("write <name>: no space left on device"): a long run whose log can
// no longer be written must be able to tell, rather than go on with a log that says nothing.
class FileStreamBuf : public std::streambuf {
 public:
  [[nodiscard]] const std::optional<Error>& Failure() const { return failure_; }

 protected:
  FileStreamBuf(int fd, std::string name);
  // put writes every byte of text to the descriptor; it tells whether that worked, and keeps
  // the first failure.
  bool put(std::string_view text);
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
  std::optional<Error> failure_;
};

// FdStreamBuf writes straight to a file descriptor it does not own, without buffering, so
// whatever a long run prints reaches its log at once and in order with its children's output.
// name is how a failure names the file.
class FdStreamBuf : public FileStreamBuf {
 public:
  explicit FdStreamBuf(int fd, std::string name = "") : FileStreamBuf(fd, std::move(name)) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;
};

// FdWriter is an ostream over FdStreamBuf.
class FdWriter : public std::ostream {
 public:
  explicit FdWriter(int fd, std::string name = "")
      : std::ostream(nullptr), buf_(fd, std::move(name)) {
    rdbuf(&buf_);
  }

 private:
  FdStreamBuf buf_;
};

// Sink takes text as it is written.
using Sink = std::function<void(std::string_view)>;

// FdSink writes to a descriptor it does not own; a reader that went away is not an error.
[[nodiscard]] Sink FdSink(int fd);

// LastStateLines passes text on to next a whole line at a time, each line as a terminal leaves
// it: text after a carriage return replaces what the line held before it, so a progress line
// that a program rewrites in place (docker's "Sending build context") is passed on once, in its
// last state, and no carriage return is passed on at all. A line still open when the last copy
// of the sink goes is passed on then.
[[nodiscard]] Sink LastStateLines(Sink next);

// TeeStreamBuf hands every write to a sink first and then to a file descriptor it does not own
// (none when it is negative), unbuffered, so both keep the order in which a run and its children
// print. A failed write to the file does not keep the text from the sink; it is kept as the
// buffer's failure.
class TeeStreamBuf : public FileStreamBuf {
 public:
  TeeStreamBuf(Sink first, int fd, std::string name = "")
      : FileStreamBuf(fd, std::move(name)), first_(std::move(first)) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  Sink first_;
};

// TeeWriter is an ostream over TeeStreamBuf.
class TeeWriter : public std::ostream {
 public:
  TeeWriter(Sink first, int fd, std::string name = "")
      : std::ostream(nullptr), buf_(std::move(first), fd, std::move(name)) {
    rdbuf(&buf_);
  }

 private:
  TeeStreamBuf buf_;
};

// WriteFailure is the first failure of writing to the file behind w, when w writes through a
// FileStreamBuf (an FdWriter, a TeeWriter); none otherwise.
[[nodiscard]] std::optional<Error> WriteFailure(const std::ostream& w);

}  // namespace stavelin::base
