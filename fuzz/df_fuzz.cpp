// What df prints on a node: the status's disk use and free space, and the data node's fill
// level that warns before a backup. Properties: a percentage is from 0 to 100, the two readers
// agree on it, and a line written as df writes it reads back the same.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/backup/backup_internal.h"
#include "internal/base/strings.h"
#include "internal/nodes/nodes_internal.h"

using namespace stavelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out(reinterpret_cast<const char*>(data), size);
  int pct = -1;
  std::string avail;
  if (nodes::internal::parseDf(out, pct, avail)) {
    fuzz::Check(pct >= 0 && pct <= 100, "a disk use is a percentage");
    fuzz::Check(!avail.empty() && base::Fields(avail).size() == 1, "the free space is one word");
    int again_pct = -1;
    std::string again_avail;
    fuzz::Check(nodes::internal::parseDf(fmt::format("{:>4}% {:>5}\n", pct, avail), again_pct,
                                         again_avail) &&
                    again_pct == pct && again_avail == avail,
                "a line written as df writes it reads back");
    fuzz::Check(backup::dfPercent(base::Fields(out)[0]) == pct, "both readers agree");
  }
  const int used = backup::dfPercent(out);
  fuzz::Check(used == -1 || (used >= 0 && used <= 100), "a fill level is a percentage or none");
  if (used >= 0) {
    fuzz::Check(backup::dfPercent(fmt::format("{:>4}%\n", used)) == used,
                "a fill level written as df writes it reads back");
  }
  return 0;
}
