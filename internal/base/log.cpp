#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/base/time.h"

namespace stavelin::base {

namespace {
// Guards standard error so lines from different threads never interleave.
std::mutex stderr_mu;

void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void LogLine(std::string_view message) {
  std::string line = FormatLocal(Now(), "%Y/%m/%d %H:%M:%S ");
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(stderr_mu);
  writeAll(line);
}

void WriteStderr(std::string_view text) {
  std::lock_guard lock(stderr_mu);
  writeAll(text);
}

}  // namespace stavelin::base
