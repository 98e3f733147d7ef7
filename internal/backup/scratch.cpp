// The record of scratch databases and their pruning.
#include <time.h>

#include <ostream>
#include <set>

#include "internal/backup/backup.h"
#include "internal/backup/backup_internal.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"

namespace stavelin::backup {
namespace {

// Names of the earlier form, read only where the record holds them.
constexpr std::string_view kLegacySuffix = "-restored";
constexpr std::string_view kLegacyInfix = "-old-";

bool stampChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// parseStamp reads exactly YYYYMMDD-HHMMSS as a UTC time.
std::optional<base::Time> parseStamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '-') return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  struct tm check = tm;
  const time_t t = timegm(&tm);
  // timegm normalises 20261332 into another day; only a real date and time is a stamp.
  if (tm.tm_year != check.tm_year || tm.tm_mon != check.tm_mon || tm.tm_mday != check.tm_mday ||
      tm.tm_hour != check.tm_hour || tm.tm_min != check.tm_min || tm.tm_sec != check.tm_sec) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::from_time_t(t));
}

bool legacyScratchName(std::string_view name) {
  return stampChars(name) &&
         (name.ends_with(kLegacySuffix) || name.find(kLegacyInfix) != std::string_view::npos);
}

}  // namespace

std::string ScratchName(std::string_view app) {
  return std::string(app) + std::string(kScratchSuffix);
}

std::string DumpPath(const std::string& data_dir, std::string_view database) {
  return base::JoinPath(data_dir, "backups/postgres/" + std::string(database) + ".dump");
}

std::string retiredName(std::string_view app, base::Time t) {
  return std::string(app) + std::string(kRetiredInfix) + base::FormatUTC(t, "%Y%m%d-%H%M%S");
}

bool isScratchName(std::string_view name, const scratchState& st) {
  const auto cut = name.find('_');
  if (cut != std::string_view::npos) {
    if (!gitserver::ValidRepoName(name.substr(0, cut))) return false;
    std::string_view rest = name.substr(cut);
    if (rest == kScratchSuffix) return true;
    return rest.starts_with(kRetiredInfix) && stampChars(rest.substr(kRetiredInfix.size()));
  }
  return legacyScratchName(name) && st.DBs.contains(std::string(name));
}

scratchState loadScratch(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto parsed = base::json::FromJSON<scratchState>(*text);
  if (parsed.error) return {};
  return std::move(parsed.value);
}

base::Result<> saveScratch(const std::string& path, const scratchState& st) {
  return base::WriteFile(path, base::json::Write(base::json::ToJSON(st)), 0600);
}

std::chrono::nanoseconds scratchAge(scratchState& st, const std::string& name, base::Time now) {
  for (std::string_view infix : {kRetiredInfix, kLegacyInfix}) {
    const auto at = name.rfind(infix);
    if (at == std::string::npos) continue;
    if (auto stamp = parseStamp(std::string_view(name).substr(at + infix.size()))) {
      return now - *stamp;
    }
  }
  if (auto it = st.DBs.find(name); it != st.DBs.end()) return now - it->second;
  st.DBs[name] = now;
  return std::chrono::nanoseconds(0);
}

std::string Backuper::scratchPath() const {
  return base::JoinPath(DataDir, "backups/scratch.json");
}

void Backuper::RecordScratch(const std::string& name) {
  scratchState st = loadScratch(scratchPath());
  if (st.DBs.contains(name)) return;
  st.DBs[name] = std::chrono::time_point_cast<std::chrono::nanoseconds>(Now());
  // Without the note the database ages from the next prune that sees it: a later drop, no loss.
  (void)saveScratch(scratchPath(), st);
}

void Backuper::ForgetScratch(const std::string& name) {
  scratchState st = loadScratch(scratchPath());
  if (st.DBs.erase(name) == 0) return;
  // A stale note names a database that no longer exists; the next prune removes it.
  (void)saveScratch(scratchPath(), st);
}

void Backuper::PruneScratch(std::ostream& w, std::chrono::seconds max_age) {
  auto lock = LockRuns(DataDir, "scratch prune");
  if (!lock) {
    w << fmt::format("backup: {}\n", lock.error().message) << std::flush;
    return;
  }
  PruneScratch(w, max_age, *lock);
}

void Backuper::PruneScratch(std::ostream& w, std::chrono::seconds max_age, const RunLock& held) {
  auto dbs = ScratchDBs();
  if (!dbs || dbs->empty()) return;
  scratchState st = loadScratch(scratchPath());
  const base::Time now = Now();
  bool removed = false;
  std::set<std::string> standing;
  for (const auto& name : *dbs) {
    const auto age = scratchAge(st, name, now);
    if (age < max_age) {
      standing.insert(name);
      continue;
    }
    if (auto r = DropDB(w, name, held); !r) {
      w << fmt::format("backup: prune {} failed: {}\n", base::Quote(name), r.error().message)
        << std::flush;
      standing.insert(name);
      continue;
    }
    w << fmt::format("backup: pruned scratch database {} (age {}d, never swapped or dropped)\n",
                     base::Quote(name),
                     std::chrono::duration_cast<std::chrono::hours>(age).count() / 24)
      << std::flush;
    // DropDB forgot it in the file; the copy here must agree before it is written back.
    removed = st.DBs.erase(name) > 0 || removed;
  }
  for (auto it = st.DBs.begin(); it != st.DBs.end();) {
    if (standing.contains(it->first)) {
      ++it;
    } else {
      it = st.DBs.erase(it);
      removed = true;
    }
  }
  if (removed || !st.DBs.empty()) {
    // Ages restart from the next prune when the record is lost; nothing else depends on it.
    (void)saveScratch(scratchPath(), st);
  }
}

}  // namespace stavelin::backup
