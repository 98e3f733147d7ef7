#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/time.h"

namespace stavelin::base {

namespace {
// Guards standard error so lines from different threads never interleave.
std::mutex stderr_mu;

// writeAll writes to standard error; a log line that cannot be written has nowhere else to go.
void writeAll(std::string_view text) { (void)WriteAll(2, text, "standard error"); }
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
