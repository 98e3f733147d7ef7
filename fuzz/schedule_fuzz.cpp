// Job schedules as stored in app settings: every text either is refused or yields a next run
// that lies after the reference time: an interval at least a second later, a cron time at a
// whole minute within 367 days. Each text is read against several references, among them a
// last start with a fraction of a second and one close to the last moment a time can hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz/fuzz.h"
#include "internal/cron/cron_internal.h"

using namespace stavelin;

namespace {

constexpr int64_t kSecond = 1'000'000'000;

const cron::ZonedTime kReferences[] = {
    {.At = base::Time(std::chrono::seconds(1786000000)), .Local = false, .OffsetSeconds = 3600},
    {.At = base::Time(std::chrono::nanoseconds(1786000000 * kSecond + 999'999'999)),
     .Local = false,
     .OffsetSeconds = -34200},
    // Ten days before the last moment a time can hold (2262-04-11).
    {.At = base::Time(std::chrono::nanoseconds(std::numeric_limits<int64_t>::max() -
                                               int64_t{10} * 86400 * kSecond)),
     .Local = false,
     .OffsetSeconds = 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 200) return 0;
  for (const cron::ZonedTime& t : kReferences) {
    auto next = cron::nextAfter(text, t);
    if (!next) continue;
    fuzz::Check(next->At > t.At, "the next run lies after the reference time");
    fuzz::Check(next->Local == t.Local && next->OffsetSeconds == t.OffsetSeconds,
                "the next run keeps the reference's zone");
    const int64_t ns = next->At.time_since_epoch().count();
    if (text.starts_with("@every ")) {
      fuzz::Check(ns % kSecond == 0, "an interval's next run is at a whole second");
      fuzz::Check(ns / kSecond > t.At.time_since_epoch().count() / kSecond,
                  "an interval's next run is in a later second");
    } else {
      fuzz::Check(ns % (60 * kSecond) == 0, "a cron time is a whole minute");
      fuzz::Check(next->At - t.At < std::chrono::hours(367 * 24), "a cron time is within 367 days");
    }
  }
  return 0;
}
