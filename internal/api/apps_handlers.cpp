// The handlers of the routes that act on apps: creation, rollback, certificates, environment
// and the app settings file.

#include <map>
#include <string>

#include "internal/api/api_internal.h"
#include "internal/api/server.h"
#include "internal/apps/config.h"
#include "internal/apps/lifecycle.h"
#include "internal/backup/backup.h"
#include "internal/broker/broker.h"
#include "internal/certs/certs.h"
#include "internal/cron/cron.h"
#include "internal/gitserver/repos.h"
#include "internal/ingress/ingress.h"
#include "internal/pipeline/rollback.h"
#include "internal/secrets/secrets.h"
#include "internal/servicekind/servicekind.h"

namespace stavelin::api {

namespace {

using base::json::Field;
using base::json::Fields;
using base::json::Ordered;

struct createBody {
  std::string Name;
  std::string Stack;
};
// The JSONFields overloads pair each JSON key with a member of its body struct. The pointer
// argument only picks the overload and is never read. Each table is a function-local static, so it
// is built on first use and shared by every later request.
const auto& JSONFields(const createBody*) {
  static const Fields t("api.createBody", Field{"name", &createBody::Name},
                        Field{"stack", &createBody::Stack});
  return t;
}

// Cmd is the command runCommand hands to apps::RunCapture. An empty one is refused with 400 before
// anything runs.
struct runBody {
  std::string Cmd;
};
const auto& JSONFields(const runBody*) {
  static const Fields t("api.runBody", Field{"cmd", &runBody::Cmd});
  return t;
}

// SHA holds the commit prefix passed to pipeline::Rollback. rollbackApp refuses an empty one with
// 400.
struct rollbackBody {
  std::string SHA;
};
const auto& JSONFields(const rollbackBody*) {
  static const Fields t("api.rollbackBody", Field{"sha", &rollbackBody::SHA});
  return t;
}

// Name is the only field addJob checks. Schedule and Cmd go into the cron::Job exactly as decoded.
struct jobBody {
  std::string Name;
  std::string Schedule;
  std::string Cmd;
};
const auto& JSONFields(const jobBody*) {
  static const Fields t("api.jobBody", Field{"name", &jobBody::Name},
                        Field{"schedule", &jobBody::Schedule}, Field{"cmd", &jobBody::Cmd});
  return t;
}

struct certBody {
  std::string CertPEM;
  std::string KeyPEM;
};
const auto& JSONFields(const certBody*) {
  static const Fields t("api.certBody", Field{"certPem", &certBody::CertPEM},
                        Field{"keyPem", &certBody::KeyPEM});
  return t;
}

// Vars maps each key to its value, and setEnv writes them all in one secrets::Set call. An empty
// map, as with {"vars": {}}, is refused with 400.
struct envBody {
  std::map<std::string, std::string> Vars;
};
const auto& JSONFields(const envBody*) {
  static const Fields t("api.envBody", Field{"vars", &envBody::Vars});
  return t;
}

// An empty From provisions a service of the app's own. A non-empty From shares the service of the
// app it names. For example, {"from": "shop"} posted to /api/apps/blog/services/postgres becomes
// Share("blog", "postgres", "shop").
struct serviceBody {
  std::string From;
};
const auto& JSONFields(const serviceBody*) {
  static const Fields t("api.serviceBody", Field{"from", &serviceBody::From});
  return t;
}

// A Key of "node" goes to apps::Assign and any other Key goes to apps::SetConfigKey. Value is
// passed as a string in both cases, even when it may be empty.
struct appConfigBody {
  std::string Key;
  std::string Value;
};
const auto& JSONFields(const appConfigBody*) {
  static const Fields t("api.configBody", Field{"key", &appConfigBody::Key},
                        Field{"value", &appConfigBody::Value});
  return t;
}

// listCerts and getCert both build their "certs" array here, so the two routes always list the
// same certificates. Each entry is certs::InfoToJSON of one item from certs::List, in the order
// List returns them.
Ordered certList(const std::string& data_dir) {
  Ordered list = Ordered::array();
  for (const auto& c : certs::List(data_dir)) list.push_back(certs::InfoToJSON(c));
  return list;
}

// AppHandlers answer the routes that act on apps: creation, rollback, jobs, certificates,
// environment, services and the app settings file.
class AppHandlers {
 public:
  // The data directory is copied once at construction into a const member. A later change to
  // shared.data_dir is not seen by these handlers.
  explicit AppHandlers(Shared& shared) : data_dir_(shared.data_dir) {}

  void listApps(Request& r);
  void createApp(Request& r);
  void deleteApp(Request& r);
  void rollbackApp(Request& r);
  void restartApp(Request& r);
  void runCommand(Request& r);
  void appDisk(Request& r);
  void listJobs(Request& r);
  void addJob(Request& r);
  void removeJob(Request& r);
  void getJobLog(Request& r);
  void listCerts(Request& r);
  void getCert(Request& r);
  void addCert(Request& r);
  void removeCert(Request& r);
  void getEnv(Request& r);
  void setEnv(Request& r);
  void unsetEnv(Request& r);
  void provisionService(Request& r);
  void removeService(Request& r);
  void getAppConfig(Request& r);
  void setAppConfig(Request& r);

 private:
  // Every handler that returns on false writes no reply of its own, so the client's answer is the
  // one api::knownApp gives.
  [[nodiscard]] bool knownApp(Request& r) const { return api::knownApp(data_dir_, r); }

  const std::string data_dir_;
};

}  // namespace

// A failure writes the reply here: 404 when the app does not exist, 500 for any other error.
// Callers then just return. Callers keep the hold in a local for the rest of the handler, so it
// spans the change that follows.
std::optional<apps::AppHold> holdApp(Request& r, const std::string& data_dir,
                                     const std::string& app) {
  auto held = apps::HoldApp(data_dir, app);
  if (held) return std::move(*held);
  jsonError(r.res(), base::IsNotExist(held.error()) ? 404 : 500, held.error().message);
  return std::nullopt;
}

void AppHandlers::listApps(Request& r) {
  // A listing failure is the server's (500). Otherwise each app becomes one JSON object through
  // base::json::ToJSON.
  auto list = apps::List(data_dir_);
  if (!list) return jsonError(r.res(), 500, list.error().message);
  Ordered out = Ordered::array();
  for (const auto& info : *list) out.push_back(base::json::ToJSON(info));
  writeJSON(r.res(), 200, out);
}

void AppHandlers::createApp(Request& r) {
  createBody b;
  if (!decodeJSON(r, b)) return jsonError(r.res(), 400, "invalid JSON");
  // The name rule, reserved names included, is CreateRepo's, as for every front. A git that
  // failed to make the repository (a full disk) is the server's failure: the name passed.
  if (auto made = gitserver::CreateRepo(data_dir_, b.Name); !made) {
    // A failed write, or an error that carries an exit status of zero or more, counts as the
    // server's failure (500). Any other error is taken as the name being refused (400).
    const bool ours = writeFailed(made.error()) || made.error().exit_status >= 0;
    return jsonError(r.res(), ours ? 500 : 400, made.error().message);
  }
  // The stack is written only after the repository exists, and under the app's hold. For example,
  // {"name": "shop"} with no stack leaves the settings file untouched and still answers 201
  // {"name": "shop"}.
  if (!b.Stack.empty()) {
    auto held = holdApp(r, data_dir_, b.Name);
    if (!held) return;
    if (auto set = apps::SetConfigKey(data_dir_, b.Name, "stack", b.Stack); !set) {
      return operationError(r.res(), set.error());
    }
  }
  Ordered o = Ordered::object();
  o["name"] = b.Name;
  writeJSON(r.res(), 201, o);
}

void AppHandlers::deleteApp(Request& r) {
  if (!knownApp(r)) return;
  const std::string app = r.PathValue("app");
  // Only the exact string "true" keeps the data. Values such as "1", "yes" or "TRUE" delete it.
  bool keep_data = r.Query("keepData") == "true";
  // The operation's progress output is thrown away. The client learns only success or the error.
  Discard out;
  // apps::Delete calls this lambda with the app name and keep flag it is given. The services are
  // then torn down through backup::TearDownServices.
  auto deprovision = [&](const std::string& name, bool keep) {
    return backup::TearDownServices(data_dir_, name, keep);
  };
  if (auto done = apps::Delete(data_dir_, app, keep_data, out, deprovision); !done) {
    return operationError(r.res(), done.error());
  }
  writeStatus(r.res(), 200, "deleted");
}

void AppHandlers::rollbackApp(Request& r) {
  if (!knownApp(r)) return;
  rollbackBody b;
  // A body that does not decode, or one with no sha, is refused before any hold is taken.
  if (!decodeJSON(r, b) || b.SHA.empty())
    return jsonError(r.res(), 400, "expected {\"sha\": \"<prefix>\"}");
  auto held = holdApp(r, data_dir_, r.PathValue("app"));
  if (!held) return;
  Discard out;
  // The reply waits for the whole redeploy.
  if (auto done = pipeline::Rollback(data_dir_, r.PathValue("app"), b.SHA, out); !done) {
    return operationError(r.res(), done.error());
  }
  writeStatus(r.res(), 200, "rolled back");
}

void AppHandlers::restartApp(Request& r) {
  if (!knownApp(r)) return;
  Discard out;
  if (auto done = apps::Restart(data_dir_, r.PathValue("app"), out); !done) {
    return operationError(r.res(), done.error());
  }
  writeStatus(r.res(), 200, "restarted");
}

void AppHandlers::runCommand(Request& r) {
  if (!knownApp(r)) return;
  runBody b;
  if (!decodeJSON(r, b) || b.Cmd.empty())
    return jsonError(r.res(), 400, "expected {\"cmd\": \"...\"}");
  // A command that fails is still an answer: its output and its error go back together.
  auto ran = apps::RunCapture(data_dir_, r.PathValue("app"), b.Cmd);
  Ordered o = Ordered::object();
  o["output"] = ran.value;
  o["ok"] = !ran.error.has_value();
  o["error"] = errString(ran.error);
  writeJSON(r.res(), 200, o);
}

void AppHandlers::appDisk(Request& r) {
  if (!knownApp(r)) return;
  auto disk = apps::ImageDisk(data_dir_, r.PathValue("app"));
  // A failure to measure the images is reported as the server's (500), never as the request's.
  if (!disk) return jsonError(r.res(), 500, disk.error().message);
  Ordered o = Ordered::object();
  o["images"] = disk->Images;
  o["bytes"] = disk->Bytes;
  writeJSON(r.res(), 200, o);
}

void AppHandlers::listJobs(Request& r) {
  if (!knownApp(r)) return;
  auto jobs = cron::List(data_dir_, r.PathValue("app"));
  if (!jobs) return jsonError(r.res(), 500, jobs.error().message);
  Ordered list = Ordered::array();
  for (const auto& j : *jobs) list.push_back(base::json::ToJSON(j));
  writeJSON(r.res(), 200, list);
}

void AppHandlers::addJob(Request& r) {
  if (!knownApp(r)) return;
  jobBody b;
  if (!decodeJSON(r, b) || b.Name.empty()) {
    return jsonError(r.res(), 400,
                     "expected {\"name\": ..., \"schedule\": \"*/15 * * * *\", \"cmd\": \"...\"}");
  }
  // The job is built before the hold is taken. Only the call to cron::Add runs under the hold.
  cron::Job job{.Name = b.Name, .Schedule = b.Schedule, .Cmd = b.Cmd};
  auto held = holdApp(r, data_dir_, r.PathValue("app"));
  if (!held) return;
  if (auto added = cron::Add(data_dir_, r.PathValue("app"), job); !added) {
    return operationError(r.res(), added.error());
  }
  writeStatus(r.res(), 201, "added");
}

void AppHandlers::removeJob(Request& r) {
  if (!knownApp(r)) return;
  auto held = holdApp(r, data_dir_, r.PathValue("app"));
  if (!held) return;
  // The job name comes straight from the path. cron::Remove's error decides the status through
  // operationError.
  if (auto removed = cron::Remove(data_dir_, r.PathValue("app"), r.PathValue("name")); !removed) {
    return operationError(r.res(), removed.error());
  }
  writeStatus(r.res(), 200, "removed");
}

void AppHandlers::getJobLog(Request& r) {
  if (!knownApp(r)) return;
  // The job name becomes part of a path: a name outside the rule names no log, and no file
  // is looked at for it.
  const std::string name = r.PathValue("name");
  // An invalid name gets the same 404 and text as a job that has not logged yet, so the two cannot
  // be told apart from the reply.
  if (!gitserver::ValidRepoName(name)) return jsonError(r.res(), 404, "no log for this job yet");
  auto sent = writeTextFile(r.res(), cron::LogPath(data_dir_, r.PathValue("app"), name));
  if (!sent) {
    // Only a missing file means no log. Any other read error is a 500 that carries its message.
    if (base::IsNotExist(sent.error())) return jsonError(r.res(), 404, "no log for this job yet");
    return jsonError(r.res(), 500, sent.error().message);
  }
}

// This route has no {app} in its path, so no app check is made. "default" is true when a default
// certificate exists.
void AppHandlers::listCerts(Request& r) {
  Ordered o = Ordered::object();
  o["certs"] = certList(data_dir_);
  o["default"] = certs::HasDefault(data_dir_);
  writeJSON(r.res(), 200, o);
}

void AppHandlers::getCert(Request& r) {
  // "default" names the default certificate, which belongs to no app.
  if (r.PathValue("app") == "default" ? !validApp(r) : !knownApp(r)) return;
  Ordered o = Ordered::object();
  o["certs"] = certList(data_dir_);
  // "custom" is certs::Custom's answer for the app named in the path; for "default" that is the
  // name "default" itself.
  o["custom"] = certs::Custom(data_dir_, r.PathValue("app"));
  o["default"] = certs::HasDefault(data_dir_);
  writeJSON(r.res(), 200, o);
}

void AppHandlers::addCert(Request& r) {
  // "default" names the default certificate, which belongs to no app.
  if (r.PathValue("app") == "default" ? !validApp(r) : !knownApp(r)) return;
  certBody b;
  // Both PEM strings must be non-empty. Their content is not checked here but left to certs::Add.
  if (!decodeJSON(r, b) || b.CertPEM.empty() || b.KeyPEM.empty()) {
    return jsonError(r.res(), 400,
                     "expected {\"certPem\": \"-----BEGIN CERTIFICATE-----...\", \"keyPem\": "
                     "\"-----BEGIN PRIVATE "
                     "KEY-----...\"}");
  }
  // The default certificate belongs to no app, so no hold is taken for it and held stays empty.
  std::optional<apps::AppHold> held;
  if (r.PathValue("app") != "default") {
    held = holdApp(r, data_dir_, r.PathValue("app"));
    if (!held) return;
  }
  if (auto added = certs::Add(data_dir_, r.PathValue("app"), b.CertPEM, b.KeyPEM); !added) {
    return operationError(r.res(), added.error());
  }
  // The control node's Traefik reads the certificate files only when it starts.
  if (auto up = ingress::EnsureStavelin(data_dir_); !up) {
    return jsonError(r.res(), 500,
                     "certificate installed but traefik did not reload: " + up.error().message);
  }
  writeStatus(
      r.res(), 201,
      "installed — this app now serves your certificate, redeploy to drop the ACME resolver");
}

// The removals of a certificate and of a service take what an app's deletion leaves behind (a
// custom certificate, the services whose data was kept), so they ask for the name alone.
void AppHandlers::removeCert(Request& r) {
  if (!validApp(r)) return;
  if (auto removed = certs::Remove(data_dir_, r.PathValue("app")); !removed) {
    return operationError(r.res(), removed.error());
  }
  // The same reload as in addCert is needed, because the running ingress keeps reading the removed
  // files until it restarts.
  if (auto up = ingress::EnsureStavelin(data_dir_); !up) {
    return jsonError(r.res(), 500,
                     "certificate removed but traefik did not reload: " + up.error().message);
  }
  writeStatus(r.res(), 200, "removed — back to Let's Encrypt on next deploy");
}

void AppHandlers::getEnv(Request& r) {
  if (!knownApp(r)) return;
  auto set = secrets::Get(data_dir_, r.PathValue("app"));
  if (!set) return jsonError(r.res(), 500, set.error().message);
  Ordered keys = Ordered::array();
  // Only the keys are sent. The values read from secrets::Get never leave this handler.
  for (const auto& [key, value] : *set) keys.push_back(key);
  writeJSON(r.res(), 200, keys);
}

void AppHandlers::setEnv(Request& r) {
  if (!knownApp(r)) return;
  envBody b;
  if (!decodeJSON(r, b) || b.Vars.empty())
    return jsonError(r.res(), 400, "expected {\"vars\": {\"KEY\": \"value\"}}");
  auto held = holdApp(r, data_dir_, r.PathValue("app"));
  if (!held) return;
  if (auto set = secrets::Set(data_dir_, r.PathValue("app"), b.Vars); !set) {
    return operationError(r.res(), set.error());
  }
  writeStatus(r.res(), 200, "set — redeploy to apply");
}

void AppHandlers::unsetEnv(Request& r) {
  if (!knownApp(r)) return;
  std::string key = r.PathValue("key");
  // A backing service's keys leave with their service, never one by one.
  if (servicekind::OwnerOf(key) != nullptr) {
    return jsonError(r.res(), 400, key + " is managed by a service — remove the service instead");
  }
  auto held = holdApp(r, data_dir_, r.PathValue("app"));
  if (!held) return;
  // The key goes into a one-element list, and any failure here is answered as the server's (500).
  if (auto removed = secrets::Delete(data_dir_, r.PathValue("app"), {key}); !removed) {
    return jsonError(r.res(), 500, removed.error().message);
  }
  writeStatus(r.res(), 200, "unset — redeploy to apply");
}

void AppHandlers::provisionService(Request& r) {
  if (!knownApp(r)) return;
  serviceBody b;
  // No body, or one that does not decode, asks for a service of the app's own; one over the
  // limit asks for nothing.
  if (!decodeJSON(r, b)) {
    // An oversized body ends the handler without a reply of its own.
    if (r.BodyTooLarge()) return;
    // b is reset so that nothing a failed decode left in From can turn the request into a share.
    b = serviceBody{};
  }
  const std::string app = r.PathValue("app");
  const std::string type = r.PathValue("type");
  auto held = holdApp(r, data_dir_, r.PathValue("app"));
  if (!held) return;
  // A broker is made for each request. Failing to make it is the server's error (500).
  auto brk = broker::NewBroker(data_dir_);
  if (!brk) return jsonError(r.res(), 500, brk.error().message);
  auto env = b.From.empty() ? brk->Provision(app, type) : brk->Share(app, type, b.From);
  if (!env) return operationError(r.res(), env.error());
  // The keys the broker returned are written into the app's secrets. The reply then lists those
  // keys but never their values.
  if (auto set = secrets::Set(data_dir_, app, *env); !set)
    return jsonError(r.res(), 500, set.error().message);
  Ordered keys = Ordered::array();
  for (const auto& [key, value] : *env) keys.push_back(key);
  Ordered o = Ordered::object();
  o["provisioned"] = type;
  o["from"] = b.From;
  o["set"] = keys;
  // 201 reports the type, the From as given (empty for an app's own service) and the keys set.
  writeJSON(r.res(), 201, o);
}

void AppHandlers::removeService(Request& r) {
  if (!validApp(r)) return;
  const std::string app = r.PathValue("app");
  // An app that is there keeps its hold through the removal; one that is not can still lose what
  // its deletion left.
  std::optional<apps::AppHold> held;
  // Only a missing app goes on without a hold. Any other hold error stops the removal with 500
  // before the broker is touched.
  if (auto h = apps::HoldApp(data_dir_, app); h) {
    held = std::move(*h);
  } else if (!base::IsNotExist(h.error())) {
    return jsonError(r.res(), 500, h.error().message);
  }
  auto brk = broker::NewBroker(data_dir_);
  if (!brk) return jsonError(r.res(), 500, brk.error().message);
  // backup::RemoveService returns the keys of the removed service, and exactly those keys are then
  // deleted from the app's secrets.
  auto keys = backup::RemoveService(*brk, app, r.PathValue("type"));
  if (!keys) return operationError(r.res(), keys.error());
  if (auto removed = secrets::Delete(data_dir_, app, *keys); !removed)
    return jsonError(r.res(), 500, removed.error().message);
  writeStatus(r.res(), 200, "removed — redeploy to apply");
}

void AppHandlers::getAppConfig(Request& r) {
  if (!knownApp(r)) return;
  auto cfg = apps::GetConfig(data_dir_, r.PathValue("app"));
  // A settings file that cannot be read or parsed is answered with 400 here, not 500 as in the
  // other read routes.
  if (!cfg) return jsonError(r.res(), 400, cfg.error().message);
  writeJSON(r.res(), 200, apps::ConfigToJSON(*cfg));
}

void AppHandlers::setAppConfig(Request& r) {
  if (!knownApp(r)) return;
  appConfigBody b;
  // Only an empty key is refused at this point. Keys outside the list in the hint reach
  // apps::SetConfigKey, whose error is then reported.
  if (!decodeJSON(r, b) || b.Key.empty()) {
    return jsonError(
        r.res(), 400,
        "expected {\"key\": \"port|healthPath|memoryMB|pidsLimit|node|stack\", \"value\": ...}");
  }
  const std::string app = r.PathValue("app");
  auto held = holdApp(r, data_dir_, r.PathValue("app"));
  if (!held) return;
  // "node" never reaches SetConfigKey. It is handled by apps::Assign and answered on its own.
  if (b.Key == "node") {
    if (auto set = apps::Assign(data_dir_, app, b.Value); !set)
      return operationError(r.res(), set.error());
    return writeStatus(r.res(), 200, "assigned — takes effect on next deploy");
  }
  if (auto set = apps::SetConfigKey(data_dir_, app, b.Key, b.Value); !set) {
    return operationError(r.res(), set.error());
  }
  writeStatus(r.res(), 200, "set — takes effect on next deploy");
}

void addAppRoutes(RouteTable& routes, Shared& shared) {
  // All routes share one AppHandlers, so they all see the same data directory.
  auto h = std::make_shared<AppHandlers>(shared);
  routes.Inspect("GET", "/api/apps", h, &AppHandlers::listApps);
  routes.Add("POST", "/api/apps", h, &AppHandlers::createApp);
  routes.Add("POST", "/api/apps/{app}/rollback", h, &AppHandlers::rollbackApp);
  routes.Add("DELETE", "/api/apps/{app}", h, &AppHandlers::deleteApp);
  routes.Add("POST", "/api/apps/{app}/restart", h, &AppHandlers::restartApp);
  routes.Add("POST", "/api/apps/{app}/run", h, &AppHandlers::runCommand);
  routes.Add("GET", "/api/apps/{app}/jobs", h, &AppHandlers::listJobs);
  routes.Add("POST", "/api/apps/{app}/jobs", h, &AppHandlers::addJob);
  routes.Add("DELETE", "/api/apps/{app}/jobs/{name}", h, &AppHandlers::removeJob);
  routes.Add("GET", "/api/apps/{app}/jobs/{name}/log", h, &AppHandlers::getJobLog);
  routes.Add("GET", "/api/apps/{app}/cert", h, &AppHandlers::getCert);
  routes.Add("POST", "/api/apps/{app}/cert", h, &AppHandlers::addCert);
  routes.Add("DELETE", "/api/apps/{app}/cert", h, &AppHandlers::removeCert);
  routes.Add("GET", "/api/certs", h, &AppHandlers::listCerts);
  routes.Add("GET", "/api/apps/{app}/env", h, &AppHandlers::getEnv);
  routes.Inspect("GET", "/api/apps/{app}/disk", h, &AppHandlers::appDisk);
  routes.Add("POST", "/api/apps/{app}/env", h, &AppHandlers::setEnv);
  routes.Add("DELETE", "/api/apps/{app}/env/{key}", h, &AppHandlers::unsetEnv);
  routes.Add("POST", "/api/apps/{app}/services/{type}", h, &AppHandlers::provisionService);
  routes.Add("DELETE", "/api/apps/{app}/services/{type}", h, &AppHandlers::removeService);
  routes.Add("GET", "/api/apps/{app}/config", h, &AppHandlers::getAppConfig);
  routes.Add("POST", "/api/apps/{app}/config", h, &AppHandlers::setAppConfig);
}

}  // namespace stavelin::api
