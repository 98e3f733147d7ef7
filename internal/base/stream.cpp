#include "internal/base/stream.h"

#include <memory>
#include <string>

#include "internal/base/files.h"

namespace stavelin::base {

FileStreamBuf::FileStreamBuf(int fd, std::string name)
    : fd_(fd), name_(name.empty() ? fmt::format("descriptor {}", fd) : std::move(name)) {}

bool FileStreamBuf::put(std::string_view text) {
  auto written = WriteAll(fd_, text, name_);
  if (written) return true;
  if (!failure_) failure_ = std::move(written.error());
  return false;
}

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
  // A short count tells the stream the write failed.
  return put(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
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

namespace {

// lineState is the open line of LastStateLines.
class lineState {
 public:
  explicit lineState(Sink next) : next_(std::move(next)) {}
  lineState(const lineState&) = delete;
  lineState& operator=(const lineState&) = delete;
  ~lineState() {
    if (!line_.empty()) next_(line_);
  }

  void put(std::string_view text) {
    std::string whole;
    for (char c : text) {
      if (c == '\n') {
        whole += line_;
        whole += '\n';
        line_.clear();
        returned_ = false;
      } else if (c == '\r') {
        // What follows overwrites the line; a line break right after keeps it as it stands.
        returned_ = true;
      } else {
        if (returned_) line_.clear();
        returned_ = false;
        line_ += c;
      }
    }
    if (!whole.empty()) next_(whole);
  }

 private:
  Sink next_;
  std::string line_;
  bool returned_ = false;
};

}  // namespace

Sink LastStateLines(Sink next) {
  auto state = std::make_shared<lineState>(std::move(next));
  return [state](std::string_view text) { state->put(text); };
}

std::streamsize TeeStreamBuf::xsputn(const char* s, std::streamsize n) {
  const std::string_view text(s, static_cast<size_t>(n));
  first_(text);
  // The sink has the text already, so the stream goes on; the file's failure is kept.
  if (fd() >= 0) (void)put(text);
  return n;
}

TeeStreamBuf::int_type TeeStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::optional<Error> WriteFailure(const std::ostream& w) {
  if (const auto* buf = dynamic_cast<const FileStreamBuf*>(w.rdbuf())) return buf->Failure();
  return std::nullopt;
}

}  // namespace stavelin::base
