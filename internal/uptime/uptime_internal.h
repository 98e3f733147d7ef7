#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/uptime/uptime.h"

namespace stavelin::apps {
struct Info;
}

// Package-internal: the history file's pieces and the prober's, with the clock, the probe's
// limits and the loop's outside calls as parameters for the tests.
namespace stavelin::uptime {

// Past this size the history is cut to its last kKeepDays days.
inline constexpr int64_t kMaxHistorySize = 4 * 1024 * 1024;
inline constexpr int kKeepDays = 31;
// Readers stop at a line longer than this (line break not counted).
inline constexpr size_t kMaxLineSize = 64 * 1024 - 1;

// record is one probe of one app, one JSON line of uptime/history.jsonl.
struct record {
  base::Time Ts{};
  std::string App;
  bool OK = false;
  int64_t Ms = 0;

  bool operator==(const record&) const = default;
};

// The JSON keys of a record, in the order they are written.
inline const auto& JSONFields(const record*) {
  namespace json = base::json;
  static const json::Fields t("uptime.record", json::Field{"ts", &record::Ts},
                              json::Field{"app", &record::App}, json::Field{"ok", &record::OK},
                              json::Field{"ms", &record::Ms});
  return t;
}

// How a probe is sent; tests shorten the limit and may trust a certificate of their own.
struct ProbeOptions {
  std::chrono::milliseconds timeout{5000};
  std::string ca_file;  // trusted in place of the system's roots when set
};
[[nodiscard]] ProbeResult probeWith(const std::string& url, const ProbeOptions& opts);
// probeEach probes every URL at once, from the calling thread, and gives their results in the
// same order.
[[nodiscard]] std::vector<ProbeResult> probeEach(const std::vector<std::string>& urls,
                                                 const ProbeOptions& opts);

// probeApp probes the app's address and its custom hosts of kind "app" at once: ok only when
// every host is, with the slowest time; the first failed host gives status and error.
[[nodiscard]] ProbeResult probeApp(const std::string& data_dir, const std::string& scheme,
                                   const apps::Info& app, const ProbeOptions& opts = {});
[[nodiscard]] std::optional<std::map<std::string, ProbeResult>> probeAllWith(
    const std::string& data_dir, const ProbeOptions& opts);

// The prober loop's memory.
struct loopState {
  std::map<std::string, bool> last;         // each app's last recorded "ok"
  std::map<std::string, base::Time> grace;  // first failure showing Traefik's default certificate
  bool started = false;                     // a pass with an app list has been made
  std::string digest_day;                   // the UTC date of this loop's last digest
};

// What a pass reaches outside; tests replace the clock, the probes and the log stream.
struct LoopHooks {
  std::function<base::Time()> now = base::Now;
  std::function<std::optional<std::map<std::string, ProbeResult>>()>
      probe_all;                       // ProbeAll when empty
  std::ostream* alerts_out = nullptr;  // alert delivery problems; standard error when null
};

// passOnce is one pass of the loop.
void passOnce(const std::string& data_dir, loopState& st, const LoopHooks& hooks);
void loop(std::stop_token stop, const std::string& data_dir, std::chrono::milliseconds period,
          const LoopHooks& hooks);

[[nodiscard]] std::string historyPath(const std::string& data_dir);

// recordAt is Record with the pass time given. Before it appends, records of the history
// dated after now (the clock ran ahead) are dated now, which log (the daemon's log when empty)
// says once.
void recordAt(const std::string& data_dir, const std::map<std::string, ProbeResult>& results,
              base::Time now, const std::function<void(std::string_view)>& log = {});

// History is what readHistory read of the history file.
struct History {
  std::vector<record> records;
  bool cut_short = false;  // a line over the limit ended the reading
};

// readHistory gives the records after now − days × 24 h in file order, skipping lines that do
// not decode; a missing file has none, and one that cannot be read (a folder in its place, a
// link to nowhere) is an error naming it. A record dated after now reads as taken now.
[[nodiscard]] base::Result<History> readHistory(const std::string& path, int days, base::Time now);

// compactIfNeeded rewrites a history of kMaxHistorySize bytes or more with its last kKeepDays
// days, whole: a rewrite that fails is an error and leaves the history as it was. A history
// that was cut short by an overlong line is left as it is.
[[nodiscard]] base::Result<> compactIfNeeded(const std::string& path, base::Time now);

// summaryAt is Summary at the moment now.
[[nodiscard]] base::Result<std::vector<AppSummary>> summaryAt(const std::string& data_dir, int days,
                                                              base::Time now);

// digestDate is the stored date of the last daily digest, or "".
[[nodiscard]] std::string digestDate(const std::string& data_dir);
// writeDigestDate stores it whole; one that fails is an error and leaves the last date.
[[nodiscard]] base::Result<> writeDigestDate(const std::string& data_dir, const std::string& date);

}  // namespace stavelin::uptime
