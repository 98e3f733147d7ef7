#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/uptime/uptime_internal.h"

namespace stavelin::uptime {

namespace {

constexpr auto kDay = std::chrono::hours(24);

std::string uptimeDir(const std::string& data_dir) { return base::JoinPath(data_dir, "uptime"); }

std::string line(const record& r) { return base::json::Write(base::json::ToJSON(r)) + "\n"; }

std::string dayOf(base::Time t) { return base::FormatUTC(t, "%Y-%m-%d"); }

// percent is (up ÷ probes) × 100, the quotient first, as the summaries define it.
double percent(int up, int probes) {
  return static_cast<double>(up) / static_cast<double>(probes) * 100;
}

// acc is the running totals of one app while summarising.
struct acc {
  int probes = 0;
  int up = 0;
  // Wider than the times themselves: the sum of any history's times fits, so the mean does.
  __int128 msSum = 0;
  bool lastOK = false;
  base::Time since{};
};

struct dayCount {
  int probes = 0;
  int up = 0;
};

}  // namespace

std::string historyPath(const std::string& data_dir) {
  return base::JoinPath(uptimeDir(data_dir), "history.jsonl");
}

void Record(const std::string& data_dir, const std::map<std::string, ProbeResult>& results) {
  recordAt(data_dir, results, base::Now());
}

namespace {

// lastRecord is the history's last line as a record: read from the end, as the history is
// megabytes long and this is asked every pass. None when there is no whole last line to read.
std::optional<record> lastRecord(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || st.st_size < 2) return std::nullopt;
  const size_t want = static_cast<size_t>(std::min<off_t>(st.st_size, kMaxLineSize + 2));
  std::string tail(want, '\0');
  const ssize_t got = ::pread(fd.Get(), tail.data(), want, st.st_size - static_cast<off_t>(want));
  if (got != static_cast<ssize_t>(want) || tail.back() != '\n') return std::nullopt;
  tail.pop_back();
  const size_t nl = tail.rfind('\n');
  auto r = base::json::FromJSON<record>(nl == std::string::npos ? tail : tail.substr(nl + 1));
  if (r.error) return std::nullopt;
  return r.value;
}

// settleFuture dates now every record of the history that lies after now. Records written while
// the clock ran ahead would otherwise stay in the 24-hour figures until the clock caught up with
// them (a year, after a start with the wrong year); dated now, they leave them a day later. Only
// the pass after such a jump finds its last record in the future, so the rewrite (whole, under a
// temporary name) and its line in the log come once.
void settleFuture(const std::string& path, base::Time now,
                  const std::function<void(std::string_view)>& log) {
  auto last = lastRecord(path);
  if (!last || last->Ts <= now) return;
  auto text = base::ReadFile(path);
  if (!text) return;
  std::string out;
  out.reserve(text->size());
  int moved = 0;
  base::Time latest = now;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto keep = [&] {
      out.append(l);
      out += '\n';
    };
    // Lines that are no records (or too long to be read) stay as they are, for the readers.
    if (l.size() > kMaxLineSize) {
      keep();
      continue;
    }
    auto r = base::json::FromJSON<record>(l);
    if (r.error || r.value.Ts <= now) {
      keep();
      continue;
    }
    latest = std::max(latest, r.value.Ts);
    r.value.Ts = now;
    out += line(r.value);
    ++moved;
  }
  if (!base::WriteFileAtomic(path, out, 0600)) return;  // the next pass tries again
  log(
      fmt::format("uptime: {} records of the history were dated after now (the latest {}); they "
                  "count as taken now",
                  moved, base::FormatRFC3339(latest)));
}

}  // namespace

void recordAt(const std::string& data_dir, const std::map<std::string, ProbeResult>& results,
              base::Time now, const std::function<void(std::string_view)>& log) {
  if (results.empty()) return;
  if (!base::MkdirAll(uptimeDir(data_dir), 0700)) return;  // this pass's history is lost
  settleFuture(historyPath(data_dir), now, log ? log : base::LogLine);
  std::string lines;
  for (const auto& [app, r] : results) {
    lines += line(record{.Ts = now, .App = app, .OK = r.OK, .Ms = r.Ms});
  }
  // One append of the whole pass; a failure loses only this pass.
  if (!base::AppendFile(historyPath(data_dir), lines, 0600)) return;
  // A compaction that fails leaves the history as it was; the next pass tries again.
  (void)compactIfNeeded(historyPath(data_dir), now);
}

base::Result<History> readHistory(const std::string& path, int days, base::Time now) {
  History h;
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return h;  // no probe recorded yet
    return std::unexpected(std::move(text.error()));
  }
  const base::Time cutoff = now - days * kDay;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (l.size() > kMaxLineSize) {
      h.cut_short = true;
      break;
    }
    auto r = base::json::FromJSON<record>(l);
    if (r.error) continue;
    // A record dated after now was taken while the clock ran ahead: it counts as taken now.
    r.value.Ts = std::min(r.value.Ts, now);
    if (r.value.Ts <= cutoff) continue;
    h.records.push_back(std::move(r.value));
  }
  return h;
}

base::Result<> compactIfNeeded(const std::string& path, base::Time now) {
  auto info = base::Stat(path);
  if (!info || info->size < kMaxHistorySize) return base::Ok();
  auto h = readHistory(path, kKeepDays, now);
  if (!h) return std::unexpected(std::move(h.error()));
  // Past an overlong line the rest of the file is unknown; rewriting would lose it.
  if (h->cut_short) return base::Ok();
  std::string text;
  for (const record& r : h->records) text += line(r);
  // Whole, under a temporary name: a rewrite that cannot finish (a full disk) must leave the
  // history as it was, not cut off. No append can fall between the read and the rename, as the
  // prober's loop is the history's only writer.
  return base::WriteFileAtomic(path, text, 0600);
}

base::Result<std::vector<AppSummary>> Summary(const std::string& data_dir, int days) {
  return summaryAt(data_dir, days, base::Now());
}

base::Result<std::vector<AppSummary>> summaryAt(const std::string& data_dir, int days,
                                                base::Time now) {
  auto h = readHistory(historyPath(data_dir), days, now);
  if (!h) return std::unexpected(std::move(h.error()));
  std::map<std::string, acc> apps;
  std::map<std::string, std::map<std::string, dayCount>> per_day;
  for (const record& r : h->records) {
    auto [it, first] = apps.try_emplace(r.App);
    acc& a = it->second;
    if (first) a.since = r.Ts;
    ++a.probes;
    if (r.OK) ++a.up;
    a.msSum += r.Ms;
    a.lastOK = r.OK;
    dayCount& d = per_day[r.App][dayOf(r.Ts)];
    ++d.probes;
    if (r.OK) ++d.up;
  }
  std::vector<AppSummary> out;
  for (const auto& [app, a] : apps) {
    AppSummary s{.App = app, .Probes = a.probes, .Up = a.lastOK, .Since = dayOf(a.since)};
    if (a.probes > 0) {
      s.Uptime = percent(a.up, a.probes);
      s.AvgMs = static_cast<int64_t>(a.msSum / a.probes);
    }
    const auto& counts = per_day[app];
    for (int n = days - 1; n >= 0; --n) {
      DayBucket b{.Day = dayOf(now - n * kDay)};
      if (auto it = counts.find(b.Day); it != counts.end()) {
        b.Probes = it->second.probes;
        b.Uptime = percent(it->second.up, it->second.probes);
      }
      s.Days.push_back(std::move(b));
    }
    out.push_back(std::move(s));
  }
  // The map already orders the apps by name in byte order.
  return out;
}

std::string digestDate(const std::string& data_dir) {
  auto text = base::ReadFile(base::JoinPath(uptimeDir(data_dir), "digest.date"));
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

base::Result<> writeDigestDate(const std::string& data_dir, const std::string& date) {
  if (auto r = base::MkdirAll(uptimeDir(data_dir), 0700); !r) return r;
  // Whole: a date cut off would read as no digest sent today, and the digest would go again.
  return base::WriteFileAtomic(base::JoinPath(uptimeDir(data_dir), "digest.date"), date + "\n",
                               0600);
}

}  // namespace stavelin::uptime
