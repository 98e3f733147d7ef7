#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/broker/broker.h"
#include "internal/servicekind/servicekind.h"

// Package-internal pieces that the tests check on their own.
namespace stavelin::backup {

// The services host's PostgreSQL container, which every dump, restore and recovery runs in.
inline constexpr const char* kPostgres = servicekind::kPostgres.server.data();

// userInfoEscape percent-encodes everything but the unreserved characters of a URL, so a key
// holding "@", ":" or "/" stays one field of the user information.
[[nodiscard]] std::string userInfoEscape(std::string_view s);

// mirrorDestination is the mc alias URL of the mirror endpoint: http for an "http://" endpoint,
// https otherwise, the scheme's prefix removed and the escaped credentials put in front.
[[nodiscard]] std::string mirrorDestination(std::string_view endpoint, std::string_view key,
                                            std::string_view secret);

// fatalLine is restic's own reason: its "Fatal:" line, else the first line it printed (a lock
// conflict is reported without the word).
[[nodiscard]] std::string fatalLine(std::string_view output);

// dfPercent reads `df --output=pcent <folder> | tail -1` ("  37%"); -1 when it is no percentage.
[[nodiscard]] int dfPercent(std::string_view out);

// repositoryMissing tells a restic `snapshots` failure that means "no repository here yet"
// from every other one (wrong password, a lock, an unreachable store): exit status 10 of restic
// 0.17 and later, or the not-found message of older releases.
[[nodiscard]] bool repositoryMissing(const base::ExitInfo& exit, std::string_view output);

// runningRunContainers are the containers that runs recorded and that still run, by the first
// 12 characters of their ids (their host names); those docker cannot tell about are left out.
[[nodiscard]] std::vector<std::string> runningRunContainers(const std::string& data_dir);

// The script that mirrors every bucket of the store into the destination.
[[nodiscard]] std::string mirrorScript();

// onExit runs its action when it goes, on every way out of a scope; Release cancels it.
class onExit {
 public:
  explicit onExit(std::function<void()> f) : f_(std::move(f)) {}
  ~onExit() {
    if (f_) f_();
  }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  std::function<void()> f_;
};

// pause sleeps between the looks of a bounded wait (nothing for a zero duration).
void pause(std::chrono::milliseconds d);

// psql runs one statement as the superuser in database db of the shared PostgreSQL, tuples
// only and unaligned, and returns standard output trimmed: "psql <sql quoted>: <exit error>".
[[nodiscard]] base::Result<std::string> psql(const broker::Broker& b, const std::string& db,
                                             const std::string& sql);
// psqlScript feeds SQL text to psql on standard input, stopping at the first failing statement;
// a failure carries psql's output after prefix.
[[nodiscard]] base::Result<> psqlScript(const broker::Broker& b, const std::string& sql,
                                        std::string_view prefix);
// hasWalg tells whether the PostgreSQL image carries wal-g: docker's refusal to start it means
// no, but a services host that does not answer (ssh's 255, no answer in time) is an error.
[[nodiscard]] base::Result<bool> hasWalg(const broker::Broker& b);
// walShowCount sums the segment counts of `wal-g wal-show` over every timeline;
// walShowSegments reads that table (a negative count is none; the sum stops at the largest
// number).
[[nodiscard]] base::Result<long long> walShowCount(const broker::Broker& b);
[[nodiscard]] long long walShowSegments(std::string_view table);

// scratchState is backups/scratch.json: when this system first recorded each scratch database.
struct scratchState {
  std::map<std::string, base::Time> DBs;
};
// The JSON keys of a scratchState, in the order they are written.
inline const auto& JSONFields(const scratchState*) {
  static const base::json::Fields t("backup.scratchState",
                                    base::json::Field{"dbs", &scratchState::DBs});
  return t;
}
// loadScratch reads the record; a missing file is the empty record. A file that cannot be read or
// does not decode is an error naming it: read as empty, it would drop the names of the earlier
// form that only it tells apart from apps' databases, and the next save would lose them for good.
[[nodiscard]] base::Result<scratchState> loadScratch(const std::string& path);
// saveScratch writes it whole, compactly without a final newline (mode 0600), under a temporary
// name renamed into place: a write cut short must not leave a record that no longer reads.
[[nodiscard]] base::Result<> saveScratch(const std::string& path, const scratchState& st);
// scratchAge is how long a scratch database has stood since this system first recorded it. A
// name seen for the first time is recorded now (in st) with age 0; a time recorded in the future
// (a clock that ran ahead) counts as now and is recorded as now. A retired copy's stamp is never
// its age: it was read from the clock of the swap, which may have run behind.
[[nodiscard]] std::chrono::nanoseconds scratchAge(scratchState& st, const std::string& name,
                                                  base::Time now);
// scratchForm: a name of the current form (an app name, then "_restored" or "_old_" and a
// stamp's characters), or one of the earlier form that the record holds. A database of that form
// may still be an app's (usedDatabases); only one that none uses is scratch.
[[nodiscard]] bool scratchForm(std::string_view name, const scratchState& st);
// retiredForm tells a retired copy (<app>_old_..., or <app>-old-... of the earlier form) from a
// restored one.
[[nodiscard]] bool retiredForm(std::string_view name);
// usedDatabases maps every database that a stored app uses to that app: its own (named after
// it), the one whose service it shares (serviceFrom in its settings), and the one its
// DATABASE_URL names. A secret set that cannot be read is an error: a database it may name must
// not be taken for scratch.
[[nodiscard]] base::Result<std::map<std::string, std::string>> usedDatabases(
    const std::string& data_dir);
// urlDatabase is the database a postgres:// URL names (its path, unescaped); "" for none.
[[nodiscard]] std::string urlDatabase(std::string_view url);
// retiredName is <app>_old_<YYYYMMDD-HHMMSS> for a swap at t (UTC).
[[nodiscard]] std::string retiredName(std::string_view app, base::Time t);

}  // namespace stavelin::backup
