// The handlers of an app's build log and build history, and of the git server's access keys.

#include <algorithm>
#include <string>
#include <vector>

#include "internal/api/api_internal.h"
#include "internal/api/server.h"
#include "internal/api/shared_runs.h"
#include "internal/apps/lifecycle.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/keys.h"
#include "internal/pipeline/build_log.h"
#include "internal/pipeline/history.h"

namespace stavelin::api {

namespace {

using base::json::Field;
using base::json::Fields;
using base::json::Ordered;

struct keyBody {
  std::string Name;
  std::string Key;
  std::vector<std::string> Apps;
};
const auto& JSONFields(const keyBody*) {
  static const Fields t("api.keyBody", Field{"name", &keyBody::Name}, Field{"key", &keyBody::Key},
                        Field{"apps", &keyBody::Apps});
  return t;
}

// LogKeyHandlers answer the routes of an app's logs and build history and of the access keys.
class LogKeyHandlers {
 public:
  explicit LogKeyHandlers(Shared& shared) : data_dir_(shared.data_dir), tasks_(shared.tasks) {}

  void getLogs(Request& r);
  void getDeploys(Request& r);
  void getRuntimeLogs(Request& r);
  void listKeys(Request& r);
  void addKey(Request& r);
  void removeKey(Request& r);

 private:
  [[nodiscard]] bool knownApp(Request& r) const { return api::knownApp(data_dir_, r); }

  const std::string data_dir_;
  // The server's background tasks, where the runtime logs' text is made while it streams.
  base::OwnedTasks& tasks_;
  // The bound on the runtime logs' docker runs, which stream and so take turns one by one.
  std::shared_ptr<SharedRuns> runtime_log_runs_ =
      std::make_shared<SharedRuns>(kInspectionsPerRoute);
};

}  // namespace

void LogKeyHandlers::getLogs(Request& r) {
  if (!knownApp(r)) return;
  auto log = pipeline::LatestBuildLogPath(data_dir_, r.PathValue("app"));
  if (!log) return jsonError(r.res(), 404, log.error().message);
  if (auto sent = writeTextFile(r.res(), *log); !sent) {
    return jsonError(r.res(), 404, sent.error().message);
  }
}

void LogKeyHandlers::getDeploys(Request& r) {
  if (!knownApp(r)) return;
  auto history = pipeline::BuildHistory(data_dir_, r.PathValue("app"));
  if (!history) return jsonError(r.res(), 500, history.error().message);
  Ordered list = Ordered::array();
  for (const auto& d : *history) list.push_back(pipeline::DeployToJSON(d));
  writeJSON(r.res(), 200, list);
}

void LogKeyHandlers::getRuntimeLogs(Request& r) {
  if (!knownApp(r)) return;
  // The API never follows a log; its tail is capped, and 0 lets the logs operation use its
  // default.
  apps::LogOptions opts{
      .follow = false, .since = r.Query("since"), .timestamps = r.Query("timestamps") == "true"};
  long long tail = 0;
  if (base::ParseInt(r.Query("tail"), tail) && tail > 0)
    opts.tail = static_cast<int>(std::min(tail, 2000LL));
  // The turn goes with docker's run, which outlasts this handler while the text streams: a
  // flood of log requests starts no more programs than the other engine routes do.
  auto turn = runtime_log_runs_->Take();
  streamText(r, tasks_,
             [data = data_dir_, app = r.PathValue("app"), opts, turn](std::ostream& out) {
               return apps::RuntimeLogs(data, app, opts, out);
             });
}

void LogKeyHandlers::listKeys(Request& r) {
  const std::string dir = base::JoinPath(data_dir_, "keys");
  auto keys = gitserver::LoadAuthorizedKeys(dir);
  if (!keys) return jsonError(r.res(), 500, keys.error().message);
  // A file that holds no usable key has no row (a row has no place for its reason); the daemon's
  // log names it.
  gitserver::LogUnusableKeys(dir, *keys);
  Ordered rows = Ordered::array();
  for (const auto& [name, key] : keys->keys) {
    auto acl = gitserver::KeyACL(data_dir_, name);
    if (!acl) return jsonError(r.res(), 500, acl.error().message);
    Ordered row = Ordered::object();
    row["name"] = name;
    row["fingerprint"] = gitserver::Fingerprint(key);
    // No list means every app; an empty list means none.
    row["apps"] = *acl ? Ordered(**acl) : Ordered();
    rows.push_back(std::move(row));
  }
  writeJSON(r.res(), 200, rows);
}

void LogKeyHandlers::addKey(Request& r) {
  keyBody b;
  if (!decodeJSON(r, b) || b.Name.empty() || b.Key.empty()) {
    return jsonError(r.res(), 400,
                     "expected {\"name\": ..., \"key\": \"ssh-ed25519 ...\", \"apps\": [...]}");
  }
  // The list is checked before the key, as a bad list is the likelier mistake to report.
  if (auto ok = gitserver::CheckKeyACL(b.Apps); !ok)
    return jsonError(r.res(), 400, ok.error().message);
  auto fingerprint = gitserver::AddKeyWithApps(data_dir_, b.Name, b.Key, b.Apps);
  if (!fingerprint) {
    // A refused name or key carries no system error; a file that could not be written does.
    if (fingerprint.error().code)
      return jsonError(r.res(), 500, fingerprint.error().message + "; the key was not added");
    return jsonError(r.res(), 400, fingerprint.error().message);
  }
  Ordered o = Ordered::object();
  o["name"] = b.Name;
  o["fingerprint"] = *fingerprint;
  writeJSON(r.res(), 201, o);
}

void LogKeyHandlers::removeKey(Request& r) {
  // Two removals at once could each see two keys and together remove both; the count and the
  // removal happen under one lock, shared with every other process on this data directory.
  auto lock = base::FileLock::Lock(base::JoinPath(data_dir_, "locks/keys.lock"));
  if (!lock) return jsonError(r.res(), 500, lock.error().message);
  const std::string dir = base::JoinPath(data_dir_, "keys");
  auto keys = gitserver::LoadAuthorizedKeys(dir);
  if (!keys) return jsonError(r.res(), 500, keys.error().message);
  // Only keys that let someone in count; a file that holds none may always go.
  const std::string name = r.PathValue("name");
  const bool unusable =
      std::any_of(keys->unusable.begin(), keys->unusable.end(),
                  [&](const auto& u) { return u.path == base::JoinPath(dir, name + ".pub"); });
  if (keys->keys.size() <= 1 && !unusable)
    return jsonError(r.res(), 400, "cannot remove the last key — you would lock yourself out");
  if (auto removed = gitserver::RemoveKey(data_dir_, name); !removed) {
    return operationError(r.res(), removed.error());
  }
  writeStatus(r.res(), 200, "removed");
}

void addLogAndKeyRoutes(RouteTable& routes, Shared& shared) {
  auto h = std::make_shared<LogKeyHandlers>(shared);
  routes.Add("GET", "/api/apps/{app}/logs", h, &LogKeyHandlers::getLogs);
  routes.Inspect("GET", "/api/apps/{app}/deploys", h, &LogKeyHandlers::getDeploys);
  // Its text streams while docker runs, so no answer is shared: the handler takes its own turn
  // among the same bound.
  routes.Add("GET", "/api/apps/{app}/runtime-logs", h, &LogKeyHandlers::getRuntimeLogs);
  routes.Add("GET", "/api/keys", h, &LogKeyHandlers::listKeys);
  routes.Add("POST", "/api/keys", h, &LogKeyHandlers::addKey);
  routes.Add("DELETE", "/api/keys/{name}", h, &LogKeyHandlers::removeKey);
}

}  // namespace stavelin::api
