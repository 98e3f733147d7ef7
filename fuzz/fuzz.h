#pragma once

// Shared by the fuzz targets: a property that fails aborts, so libFuzzer (or the replay run
// under ctest) reports the input.

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

namespace stavelin::fuzz {

inline void Check(bool ok, const char* what,
                  std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property failed: %s\n", at.file_name(), at.line(), what);
  std::abort();
}

// Input splits the fuzzer's bytes into a selector and the rest, so one target can reach
// several entry points.
struct Input {
  unsigned char selector = 0;
  std::string_view rest;
};

inline Input Split(const unsigned char* data, size_t size) {
  if (size == 0) return {};
  return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

}  // namespace stavelin::fuzz
