#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/record.h"

// Uptime: every running web app is probed over HTTP at its address and its custom hosts; the
// results go to uptime/history.jsonl, which is condensed into per-app summaries, and a change
// of an app's state raises a webhook alert with an audit entry.
namespace stavelin::uptime {

// ProbeResult is the outcome of one probe, or of all of an app's hosts together.
struct ProbeResult {
  bool OK = false;    // an HTTP answer below 500 came (for an app: from every host)
  int Status = 0;     // the HTTP status; 0 when no answer came
  int64_t Ms = 0;     // milliseconds to the answer's headers, or to the failure
  std::string Error;  // why no answer came
  std::vector<std::string> FailedHosts;  // for an app: the hosts that did not answer ok

  bool operator==(const ProbeResult&) const = default;
};

// The JSON keys of a ProbeResult, in the order they are written.
inline const auto& JSONFields(const ProbeResult*) {
  namespace json = base::json;
  static const json::Fields t(
      "uptime.ProbeResult", json::Field{"ok", &ProbeResult::OK},
      json::Field{"status", &ProbeResult::Status}, json::Field{"ms", &ProbeResult::Ms},
      json::Field{"error", &ProbeResult::Error, json::kOmitEmpty},
      json::Field{"failedHosts", &ProbeResult::FailedHosts, json::kOmitEmpty});
  return t;
}

// DayBucket is one UTC calendar day of one app.
struct DayBucket {
  std::string Day;    // year-month-day
  double Uptime = 0;  // percent of the day's probes that were ok; 0 without probes
  int Probes = 0;

  bool operator==(const DayBucket&) const = default;
};

// The JSON keys of a DayBucket, in the order they are written.
inline const auto& JSONFields(const DayBucket*) {
  namespace json = base::json;
  static const json::Fields t("uptime.DayBucket", json::Field{"day", &DayBucket::Day},
                              json::Field{"uptime", &DayBucket::Uptime},
                              json::Field{"probes", &DayBucket::Probes});
  return t;
}

// AppSummary is one app over a window of days.
struct AppSummary {
  std::string App;
  int Probes = 0;
  double Uptime = 0;            // percent of the window's probes that were ok
  int64_t AvgMs = 0;            // mean latency, failed probes included, fraction dropped
  bool Up = false;              // the latest probe was ok
  std::string Since;            // year-month-day of the oldest probe in the window
  std::vector<DayBucket> Days;  // one per day asked for, oldest first, the last for today

  bool operator==(const AppSummary&) const = default;
};

// The JSON keys of an AppSummary, in the order they are written.
inline const auto& JSONFields(const AppSummary*) {
  namespace json = base::json;
  static const json::Fields t(
      "uptime.AppSummary", json::Field{"app", &AppSummary::App},
      json::Field{"probes", &AppSummary::Probes}, json::Field{"uptime", &AppSummary::Uptime},
      json::Field{"avgMs", &AppSummary::AvgMs}, json::Field{"up", &AppSummary::Up},
      json::Field{"since", &AppSummary::Since}, json::Field{"days", &AppSummary::Days});
  return t;
}

// Probe sends one GET (5 s for everything, at most 10 redirects, certificates checked against
// the system's roots) and reports the answer's status, or why none came. A certificate that
// does not cover the host is reported with the names it does cover.
[[nodiscard]] ProbeResult Probe(const std::string& url);

// ProbeAll probes every app that runs, is no system app and no worker, each in a task of its
// own, over https when acmeEmail is set; none when the app list cannot be read.
[[nodiscard]] std::optional<std::map<std::string, ProbeResult>> ProbeAll(
    const std::string& data_dir);

// Loop probes all apps at once and then every period until stop is requested: it records the
// results, alerts when an app goes down or recovers (not on its first pass) and sends the daily
// digest of flaky apps once per UTC date.
void Loop(std::stop_token stop, const std::string& data_dir, std::chrono::milliseconds period);

// Record appends one history line per app, all stamped with the time now, and cuts the history
// to its last 31 days once it reaches 4 MiB. Failures only lose history.
void Record(const std::string& data_dir, const std::map<std::string, ProbeResult>& results);

// Summary condenses the last days × 24 hours of history per app, sorted by app name; each app
// gets exactly `days` day buckets (UTC). days is 1 or more. No history yet is no summary; a
// history that cannot be read is an error naming the file, never an empty summary.
[[nodiscard]] base::Result<std::vector<AppSummary>> Summary(const std::string& data_dir, int days);

}  // namespace stavelin::uptime
