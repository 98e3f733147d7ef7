#pragma once

// Shared by the fuzz targets: a property that fails aborts, so libFuzzer (or the replay run
// under ctest) reports the input.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <source_location>
#include <string>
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

// ScratchDir is a folder of the process's own under $TMPDIR (else /tmp), made at the first call
// and removed when the process exits, for targets that go through files.
inline const std::string& ScratchDir() {
  // Never destroyed, so it is still there when the exit handler removes the folder.
  static const std::string& dir = *[] {
    const char* tmp = std::getenv("TMPDIR");
    auto* t = new std::string(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/stavelin-fuzz-XXXXXX");
    if (::mkdtemp(t->data()) == nullptr) std::abort();
    return t;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

}  // namespace stavelin::fuzz
