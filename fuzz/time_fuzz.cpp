// RFC 3339 times as stored in audit lines, build metadata and registry answers, and durations.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/time.h"

using namespace stavelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = base::ParseRFC3339(text)) {
    std::string utc = base::FormatRFC3339(*t);
    auto back = base::ParseRFC3339(utc);
    fuzz::Check(back && *back == *t, "a parsed time formats and parses back to itself");
    auto local = base::ParseRFC3339(base::FormatRFC3339Local(*t));
    fuzz::Check(local && *local == *t, "the local form is the same moment");
  }
  if (size >= 8) {
    int64_t ns;
    std::memcpy(&ns, data, sizeof ns);
    fuzz::Check(!base::FormatDuration(std::chrono::nanoseconds(ns)).empty(),
                "every duration has a text");
  }
  return 0;
}
