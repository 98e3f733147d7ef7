#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace stavelin::base {

// LogLine writes "YYYY/MM/DD HH:MM:SS <message>" in local time to standard error, whole lines
// at a time from any thread. A final line break is added when the message lacks one.
void LogLine(std::string_view message);

// Logf is LogLine with its message formatted by fmt.
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// WriteStderr writes text to standard error as one write, without a time stamp (progress lines
// written straight to the log stream).
void WriteStderr(std::string_view text);

}  // namespace stavelin::base
