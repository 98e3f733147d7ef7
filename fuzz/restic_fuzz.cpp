// What the backup tools print: restic's reason for a failure, its telling of a repository that
// is not there yet from every other failure, and the segment table of `wal-g wal-show`.
// Properties: the reason is one trimmed line of the output, the first "Fatal:" line when there
// is one; more output never turns another failure into a missing repository; rows written as
// wal-g writes them add their counts.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/backup/backup_internal.h"
#include "internal/base/strings.h"

using namespace stavelin;

namespace {

void reason(std::string_view out) {
  const std::string line = backup::fatalLine(out);
  std::string first, fatal;
  for (const auto& l : base::Split(out, "\n")) {
    std::string_view t = base::TrimSpace(l);
    if (t.empty()) continue;
    if (first.empty()) first = std::string(t);
    if (fatal.empty() && t.starts_with("Fatal:")) fatal = std::string(t);
  }
  fuzz::Check(line == (fatal.empty() ? first : fatal), "the first Fatal: line, else the first");
  const std::string later = backup::fatalLine(std::string(out) + "\nFatal: wrong password\n");
  fuzz::Check(later == (fatal.empty() ? "Fatal: wrong password" : fatal),
              "a later Fatal: line does not replace an earlier one");
}

void missing(std::string_view out, unsigned char selector) {
  const base::ExitInfo exit{.code = selector % 12, .signal = (selector & 0x80) ? 9 : 0};
  const bool said = backup::repositoryMissing(exit, out);
  if (exit.signal != 0 || exit.code == 0) fuzz::Check(!said, "only a failure means missing");
  if (exit.signal == 0 && exit.code == 10) fuzz::Check(said, "exit status 10 means missing");
  // A missing bucket is a fault to fix, whatever else the output says.
  if (exit.code != 10) {
    fuzz::Check(!backup::repositoryMissing(exit, std::string(out) + "\nbucket does not exist\n"),
                "a missing bucket is no missing repository");
  }
}

std::string walRow(long long count) {
  return fmt::format(
      "|   1 |          0 |             0/0 | 000000010000000000000001 | "
      "000000010000000000000005 |             5 | {:>14} | OK     |             1 |\n",
      count);
}

void walShow(std::string_view out, unsigned char selector) {
  const long long total = backup::walShowSegments(out);
  fuzz::Check(total >= 0, "a count of segments is never negative");
  const long long add = (selector & 1) ? 5 : std::numeric_limits<long long>::max() - selector;
  const long long more = backup::walShowSegments(std::string(out) + "\n" + walRow(add));
  if (total <= std::numeric_limits<long long>::max() - add) {
    fuzz::Check(more == total + add, "a row adds its count");
  } else {
    fuzz::Check(more >= total, "a row never lowers the count");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Split(data, size);
  switch (in.selector % 3) {
    case 0:
      reason(in.rest);
      break;
    case 1:
      missing(in.rest, in.selector);
      break;
    default:
      walShow(in.rest, in.selector);
      break;
  }
  return 0;
}
