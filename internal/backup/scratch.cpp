// The record of scratch databases, what tells them from apps' databases, and their pruning.
#include <algorithm>
#include <ostream>
#include <set>

#include "internal/backup/backup.h"
#include "internal/backup/backup_internal.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/secrets.h"
#include "internal/servicekind/servicekind.h"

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

bool legacyScratchName(std::string_view name) {
  return stampChars(name) &&
         (name.ends_with(kLegacySuffix) || name.find(kLegacyInfix) != std::string_view::npos);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Time nanos(base::Time t) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(t); }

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

bool scratchForm(std::string_view name, const scratchState& st) {
  const auto cut = name.find('_');
  if (cut != std::string_view::npos) {
    if (!gitserver::ValidRepoName(name.substr(0, cut))) return false;
    std::string_view rest = name.substr(cut);
    if (rest == kScratchSuffix) return true;
    return rest.starts_with(kRetiredInfix) && stampChars(rest.substr(kRetiredInfix.size()));
  }
  return legacyScratchName(name) && st.DBs.contains(std::string(name));
}

bool retiredForm(std::string_view name) {
  const auto cut = name.find('_');
  if (cut != std::string_view::npos) return name.substr(cut).starts_with(kRetiredInfix);
  return name.find(kLegacyInfix) != std::string_view::npos;
}

std::string urlDatabase(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view path = rest.substr(slash + 1);
  path = path.substr(0, path.find_first_of("?#"));
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hexDigit(path[i + 1]), lo = hexDigit(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

base::Result<std::map<std::string, std::string>> usedDatabases(const std::string& data_dir) {
  auto apps = gitserver::ListRepos(data_dir);
  if (!apps) return std::unexpected(apps.error());
  std::map<std::string, std::string> used;
  // An app's own database first: where another app points at it too, the owner is named.
  for (const auto& app : *apps) used.emplace(broker::DatabaseName(app), app);
  const std::string kind(servicekind::kPostgres.name);
  const std::string url_key(servicekind::kPostgresKeys[0]);
  for (const auto& app : *apps) {
    if (std::string source = broker::SharedFrom(data_dir, app, kind); !source.empty()) {
      used.emplace(broker::DatabaseName(source), app);
    }
    // The set is what the app connects with: it must be read, or its database cannot be told.
    auto env = secrets::Get(data_dir, app);
    if (!env) return std::unexpected(env.error());
    if (auto url = env->find(url_key); url != env->end()) {
      if (std::string db = urlDatabase(url->second); !db.empty()) used.emplace(db, app);
    }
  }
  return used;
}

base::Result<scratchState> loadScratch(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return scratchState{};
    return std::unexpected(text.error());
  }
  auto parsed = base::json::FromJSON<scratchState>(*text);
  if (parsed.error) return base::Failf("{}: {}", path, parsed.error->message);
  return std::move(parsed.value);
}

base::Result<> saveScratch(const std::string& path, const scratchState& st) {
  return base::WriteFileAtomic(path, base::json::Write(base::json::ToJSON(st)), 0600);
}

std::chrono::nanoseconds scratchAge(scratchState& st, const std::string& name, base::Time now) {
  auto [it, first] = st.DBs.try_emplace(name, now);
  if (it->second > now) it->second = now;
  return now - it->second;
}

std::string Backuper::scratchPath() const {
  return base::JoinPath(DataDir, "backups/scratch.json");
}

void Backuper::RecordScratch(const std::string& name) { recordScratch(name, {}, {}); }

void Backuper::recordScratch(const std::string& name, std::optional<base::Time> not_before,
                             const std::string& forget) {
  auto st = loadScratch(scratchPath());
  // A record that does not read is left as it is: writing over it would lose what it holds.
  if (!st) return;
  bool changed = st->DBs.erase(forget) > 0;
  if (!name.empty() && !st->DBs.contains(name)) {
    base::Time t = nanos(Now());
    if (not_before && *not_before > t) t = *not_before;
    st->DBs[name] = t;
    changed = true;
  }
  // Without the note the database ages from the next prune that sees it: a later drop, no loss.
  if (changed) (void)saveScratch(scratchPath(), *st);
}

void Backuper::ForgetScratch(const std::string& name) { recordScratch("", {}, name); }

base::Result<> Backuper::ForgetGoneScratch() {
  auto st = loadScratch(scratchPath());
  if (!st) return std::unexpected(st.error());
  if (st->DBs.empty()) return base::Ok();
  auto all = clusterDatabases();
  if (!all) return std::unexpected(all.error());
  // Without the database server nothing says which databases went.
  if (!*all) return base::Ok();
  const std::set<std::string> there((*all)->begin(), (*all)->end());
  const size_t before = st->DBs.size();
  std::erase_if(st->DBs, [&](const auto& entry) { return !there.contains(entry.first); });
  if (st->DBs.size() == before) return base::Ok();
  return saveScratch(scratchPath(), *st);
}

namespace {

base::Result<> forgetGone(const std::string& data_dir) {
  if (auto r = Backuper(data_dir).ForgetGoneScratch(); !r) {
    return base::WrapFail(std::move(r.error()),
                          "services removed, but the scratch record still names their databases");
  }
  return base::Ok();
}

}  // namespace

base::Result<> TearDownServices(const std::string& data_dir, const std::string& app,
                                bool keep_data) {
  auto b = broker::NewBroker(data_dir);
  if (!b) return std::unexpected(std::move(b.error()));
  if (auto r = b->Deprovision(app, keep_data); !r) return r;
  return forgetGone(data_dir);
}

base::Result<std::vector<std::string>> RemoveService(const broker::Broker& b,
                                                     const std::string& app,
                                                     const std::string& type) {
  auto keys = b.Remove(app, type);
  if (!keys) return keys;
  if (auto r = forgetGone(b.DataDir()); !r) return std::unexpected(std::move(r.error()));
  return keys;
}

void Backuper::PruneScratch(std::ostream& w, std::chrono::seconds max_age) {
  auto lock = LockRuns(DataDir, "scratch prune");
  if (!lock) {
    w << fmt::format("backup: {}\n", lock.error().message) << std::flush;
    return;
  }
  PruneScratch(w, max_age, *lock);
}

void Backuper::PruneScratch(std::ostream& w, std::chrono::seconds max_age,
                            const RunLock& /*held*/) {
  auto failed = [&](const base::Error& e) {
    w << fmt::format("backup: scratch databases not pruned: {}\n", e.message) << std::flush;
  };
  auto loaded = loadScratch(scratchPath());
  if (!loaded) return failed(loaded.error());
  scratchState& st = *loaded;
  // Without the database server, or when it cannot be listed, nothing says which databases went:
  // the record stays. The run's own steps report a server that does not answer.
  auto all = clusterDatabases();
  if (!all || !*all) return;
  std::vector<std::string> candidates;
  for (const auto& name : **all) {
    if (scratchForm(name, st)) candidates.push_back(name);
  }
  std::map<std::string, std::string> used;
  if (!candidates.empty()) {
    auto found = usedDatabases(DataDir);
    if (!found) return failed(found.error());
    used = std::move(*found);
  }

  const base::Time now = nanos(Now());
  bool changed = false;
  std::set<std::string> standing;
  for (const auto& name : candidates) {
    if (auto app = used.find(name); app != used.end()) {
      // Whatever the record says: the record of it goes below.
      w << fmt::format("backup: not pruning {} — app {} uses it\n", base::Quote(name),
                       base::Quote(app->second))
        << std::flush;
      continue;
    }
    if (auto it = st.DBs.find(name); it != st.DBs.end() && it->second > now) {
      w << fmt::format("backup: the record of {} ({}) lies after now ({}); counting from now\n",
                       base::Quote(name), base::FormatRFC3339(it->second), base::FormatRFC3339(now))
        << std::flush;
      changed = true;
    }
    const bool first = !st.DBs.contains(name);
    const auto age = scratchAge(st, name, now);
    changed = changed || first;
    if (age < max_age) {
      standing.insert(name);
      continue;
    }
    if (auto r = dropDatabase(w, name); !r) {
      w << fmt::format("backup: prune {} failed: {}\n", base::Quote(name), r.error().message)
        << std::flush;
      standing.insert(name);
      continue;
    }
    w << fmt::format(
             "backup: pruned scratch database {} (age {}d, {})\n", base::Quote(name),
             std::chrono::duration_cast<std::chrono::hours>(age).count() / 24,
             retiredForm(name) ? "kept by a swap, never dropped" : "never swapped or dropped")
      << std::flush;
  }
  // What the record names beside the databases still standing as scratch went by another road
  // (a deletion, a drop by hand) or is an app's: its note must not outlive it.
  const size_t before = st.DBs.size();
  std::erase_if(st.DBs, [&](const auto& entry) { return !standing.contains(entry.first); });
  changed = changed || st.DBs.size() != before;
  if (changed) {
    // Ages restart from the next prune when the record is lost; nothing else depends on it.
    (void)saveScratch(scratchPath(), st);
  }
}

}  // namespace stavelin::backup
