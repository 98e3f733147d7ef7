#include <ostream>

#include "internal/audit/audit.h"
#include "internal/base/stream.h"
#include "internal/base/strings.h"
#include "internal/base/ticker.h"
#include "internal/notify/notify.h"
#include "internal/uptime/uptime_internal.h"

namespace stavelin::uptime {

namespace {

// How long failures that show Traefik's default certificate pass without a change of state:
// the time an app's own certificate takes to be issued after a deploy or a new domain.
constexpr std::chrono::seconds kGrace{600};
constexpr std::string_view kDefaultCertName = "traefik.default";
// The daily digest names apps with at least this many probes and less than this uptime.
constexpr int kFlakyMinProbes = 60;
constexpr double kFlakyBelow = 99;

void auditLog(const std::string& data_dir, const std::string& action, int status) {
  // An alert has gone out already; a lost audit line is not worth failing the pass for.
  (void)audit::Log(data_dir, "uptime", action, "", status);
}

// downReason is the failure as the DOWN alert words it: the failed hosts, then the error or
// the status.
std::string downReason(const ProbeResult& r) {
  std::string reason = r.Error.empty() ? fmt::format("http {}", r.Status) : r.Error;
  if (!r.FailedHosts.empty()) reason = base::Join(r.FailedHosts, ", ") + ": " + reason;
  return reason;
}

void alertChange(const std::string& data_dir, std::ostream& out, const std::string& app,
                 const ProbeResult& r) {
  if (r.OK) {
    notify::Send(data_dir, out, "app RECOVERED: " + app,
                 fmt::format("{} is answering again (http {}, {}ms)", app, r.Status, r.Ms));
    auditLog(data_dir, app + " recovered", 0);
    return;
  }
  std::string reason = downReason(r);
  notify::Send(data_dir, out, "app DOWN: " + app,
               fmt::format("{} is running but not answering: {}", app, reason));
  auditLog(data_dir, app + " down: " + reason, 1);
}

void digest(const std::string& data_dir, loopState& st, std::ostream& out, base::Time now) {
  std::string today = base::FormatUTC(now, "%Y-%m-%d");
  if (today == st.digest_day || today == digestDate(data_dir)) return;
  st.digest_day = today;
  (void)writeDigestDate(data_dir, today);  // unwritten, the digest may run again after a restart
  auto day = summaryAt(data_dir, 1, now);
  if (!day) {
    // Without the history no app can be told flaky; saying nothing would read as none was.
    out << "uptime: no daily digest: " << day.error().message << "\n" << std::flush;
    return;
  }
  for (const AppSummary& s : *day) {
    if (s.Probes < kFlakyMinProbes || s.Uptime >= kFlakyBelow) continue;
    std::string body = fmt::format("{} answered {:.1f}% of {} probes in the last 24h (avg {}ms)",
                                   s.App, s.Uptime, s.Probes, s.AvgMs);
    notify::Send(data_dir, out, "app FLAKY: " + s.App, body);
    auditLog(data_dir, "flaky: " + body, 1);
  }
}

}  // namespace

void passOnce(const std::string& data_dir, loopState& st, const LoopHooks& hooks) {
  base::FdWriter stderr_writer(2);
  std::ostream& out = hooks.alerts_out != nullptr ? *hooks.alerts_out : stderr_writer;
  auto results = hooks.probe_all ? hooks.probe_all() : ProbeAll(data_dir);
  const base::Time now = hooks.now();
  if (results) {
    recordAt(data_dir, *results, now);
    for (const auto& [app, r] : *results) {
      if (!r.OK && r.Error.find(kDefaultCertName) != std::string::npos) {
        auto start = st.grace.try_emplace(app, now).first;
        if (now - start->second < kGrace) continue;
      }
      st.grace.erase(app);
      auto last = st.last.find(app);
      const bool had_state = last != st.last.end();
      const bool was_ok = had_state && last->second;
      st.last[app] = r.OK;
      if (!st.started) continue;
      if (had_state && was_ok == r.OK) continue;
      // A first sighting after the first pass (an app that began to run, or whose failures were
      // all held back by the grace) raises an alert only when it fails: an app that answers
      // from the start has not recovered from anything.
      if (!had_state && r.OK) continue;
      alertChange(data_dir, out, app, r);
    }
    // A pass without an app list records nothing, so it does not count as the first.
    st.started = true;
  }
  digest(data_dir, st, out, now);
}

void loop(std::stop_token stop, const std::string& data_dir, std::chrono::milliseconds period,
          const LoopHooks& hooks) {
  loopState st;
  base::RunEvery(stop, period, [&] { passOnce(data_dir, st, hooks); });
}

void Loop(std::stop_token stop, const std::string& data_dir, std::chrono::milliseconds period) {
  loop(stop, data_dir, period, LoopHooks{});
}

}  // namespace stavelin::uptime
