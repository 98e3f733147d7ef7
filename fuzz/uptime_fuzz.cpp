// The uptime history as the summaries read it: any text in uptime/history.jsonl of a scratch
// data directory. Properties: each record read writes out and reads back the same; the
// summary lists the apps in name order, each with one day per day asked for, oldest first and
// today last; an uptime is a percentage and a mean latency lies among the probes'; no day
// holds more probes than the window.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "fuzz/fuzz.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/uptime/uptime_internal.h"

using namespace stavelin;

namespace {

bool percentage(double p) { return p >= 0 && p <= 100; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Split(data, size);
  const std::string& dir = fuzz::ScratchDir();
  if (!base::MkdirAll(dir + "/uptime", 0700)) std::abort();
  const std::string path = uptime::historyPath(dir);
  if (!base::WriteFile(path, in.rest, 0600)) std::abort();
  // 2026-06-01T10:00:00Z, the time the seeds were written around.
  const base::Time now{std::chrono::seconds(1780308000)};
  const int days = 1 + in.selector % 31;

  auto history = uptime::readHistory(path, days, now);
  fuzz::Check(history.has_value(), "a history just written can be read");
  if (!history) return 0;
  std::map<std::string, std::pair<int64_t, int64_t>> latency;  // each app's lowest and highest
  for (const auto& r : history->records) {
    auto back = base::json::FromJSON<uptime::record>(base::json::Write(base::json::ToJSON(r)));
    fuzz::Check(!back.error && back.value == r, "a record writes out and reads back the same");
    auto [it, first] = latency.try_emplace(r.App, r.Ms, r.Ms);
    it->second = {std::min(it->second.first, r.Ms), std::max(it->second.second, r.Ms)};
  }
  const auto summarised = uptime::summaryAt(dir, days, now);
  fuzz::Check(summarised.has_value(), "a history just written can be summarised");
  if (!summarised) return 0;
  const auto& summaries = *summarised;
  for (size_t i = 0; i < summaries.size(); ++i) {
    const uptime::AppSummary& s = summaries[i];
    if (i > 0) fuzz::Check(summaries[i - 1].App < s.App, "apps in name order, each once");
    fuzz::Check(s.Probes > 0 && percentage(s.Uptime), "an app's uptime is a percentage");
    const auto [lowest, highest] = latency.at(s.App);
    fuzz::Check(s.AvgMs >= lowest && s.AvgMs <= highest, "a mean latency lies among the probes'");
    fuzz::Check(s.Days.size() == static_cast<size_t>(days), "one day per day asked for");
    fuzz::Check(s.Days.back().Day == base::FormatUTC(now, "%Y-%m-%d"), "today is the last day");
    int probes = 0;
    for (size_t d = 0; d < s.Days.size(); ++d) {
      if (d > 0) fuzz::Check(s.Days[d - 1].Day < s.Days[d].Day, "days oldest first");
      fuzz::Check(percentage(s.Days[d].Uptime), "a day's uptime is a percentage");
      fuzz::Check(s.Days[d].Probes >= 0, "a day's probes are a count");
      probes += s.Days[d].Probes;
    }
    fuzz::Check(probes <= s.Probes, "the days hold no more probes than the window");
  }
  return 0;
}
