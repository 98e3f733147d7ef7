// Job schedules as stored in app settings: every text either is refused or yields a next run
// that lies after the reference time.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz.h"
#include "internal/cron/cron_internal.h"

using namespace stavelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 200) return 0;
  cron::ZonedTime t{
      .At = base::Time(std::chrono::seconds(1786000000)), .Local = false, .OffsetSeconds = 3600};
  if (auto next = cron::nextAfter(text, t)) {
    fuzz::Check(next->At > t.At, "the next run lies after the reference time");
  }
  return 0;
}
