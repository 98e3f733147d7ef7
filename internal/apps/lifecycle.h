#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

// What concerns a whole app once it exists: its listing with its state, deletion with
// everything it owns, restarts, its container's log, its images' size and commands run inside
// its container. Each operation works on the node the app is assigned to, through that node's
// Docker.
namespace stavelin::apps {

// The status words of a listing besides Docker's own container states.
inline constexpr std::string_view kNotDeployed = "not deployed";
inline constexpr std::string_view kDeploying = "deploying";
// An app whose node or engine could not say: "unknown (<why>)", never "not deployed".
inline constexpr std::string_view kUnknown = "unknown";
// UnknownStatus is that status with its reason; StatusUnknown tells either form.
[[nodiscard]] std::string UnknownStatus(std::string_view why);
[[nodiscard]] bool StatusUnknown(std::string_view status);

// Info is one app as listed (and served as JSON, keys in this order).
struct Info {
  std::string Name;
  // kNotDeployed, Docker's state of app-<app> ("running", ...), kDeploying, or "unknown (<why>)"
  // when the app's node or engine could not say
  std::string Status;
  std::string URL;   // <app>.<appsDomain>, without a scheme
  std::string Node;  // the app's node setting, else defaultNode; empty = the control node
  std::vector<std::string> Services;  // the kinds of service it has (servicekind.h), sorted
  std::vector<std::string> Domains;   // custom hosts of both kinds, in domains.json order
  bool System = false;
  std::string Stack;
  std::string Kind;
  std::optional<base::Time> LastDeploy;  // newest build log's modification time

  bool operator==(const Info&) const = default;
};

// Info's JSON keys, in order (base::json::ToJSON / FromJSON): the empty optional ones are left
// out, and lastDeploy is RFC 3339 text in the local time zone.
inline const auto& JSONFields(const Info*) {
  namespace json = base::json;
  static const json::Fields t(
      "apps.Info", json::Field{"name", &Info::Name}, json::Field{"status", &Info::Status},
      json::Field{"url", &Info::URL}, json::Field{"node", &Info::Node, json::kOmitEmpty},
      json::Field{"services", &Info::Services, json::kOmitEmpty},
      json::Field{"domains", &Info::Domains, json::kOmitEmpty},
      json::Field{"system", &Info::System, json::kOmitEmpty},
      json::Field{"stack", &Info::Stack, json::kOmitEmpty},
      json::Field{"kind", &Info::Kind, json::kOmitEmpty},
      json::Field{"lastDeploy", &Info::LastDeploy, {.omit_empty = true, .local_time = true}});
  return t;
}

// Unreadable hears of an app whose settings file could not be read or parsed, with the error
// that names the file.
using Unreadable = std::function<void(const std::string& app, const base::Error& err)>;

// List describes every app that has a repository, in name order. Only an unreadable repository
// folder fails it: every other missing source leaves its fields empty. Each engine is asked once
// for the containers of all the apps it runs (the control node also for the apps whose node
// cannot be resolved), all engines at once, each within the default deadline of a look; an app
// whose node does not answer is listed with an unknown status and the reason. An app whose
// settings file cannot be read or parsed (a link to nowhere, a file cut short) may run on any
// node: it is listed without a node and with an unknown status that carries the error, no
// engine is asked about it, and unreadable, when given, hears of it.
[[nodiscard]] base::Result<std::vector<Info>> List(const std::string& data_dir,
                                                   const Unreadable& unreadable = {});

// The step of Delete that removes the app's backing services (or, with keep_data, keeps their
// data and only takes the app's access away). It lives above this package, so the fronts pass
// it in: backup::TearDownServices for the data directory, the service broker's Deprovision
// followed by the scratch record's forgetting of the databases that went with the app:
//   [&](const std::string& app, bool keep) { return backup::TearDownServices(dir, app, keep); }
// Its error stops the deletion after the app's containers went, before any image or file of the
// app is removed; a deletion run again finishes what is left.
using Deprovisioner = std::function<base::Result<>(const std::string& app, bool keep_data)>;

// Delete removes the app: its containers, its backing services (through deprovision), its images
// and network on its node, its repository, settings file, secret set and build logs, then writes
// "deleted app <name>" to w. Docker's own failures only show in w. A deprovision step that is
// not set is refused before anything is touched.
[[nodiscard]] base::Result<> Delete(const std::string& data_dir, const std::string& app,
                                    bool keep_data, std::ostream& w,
                                    const Deprovisioner& deprovision);

// Restart restarts the app's container and writes "restarted <name>" to w.
[[nodiscard]] base::Result<> Restart(const std::string& data_dir, const std::string& app,
                                     std::ostream& w);

// LogOptions choose what RuntimeLogs shows, as `docker logs` takes them.
struct LogOptions {
  bool follow = false;
  int tail = 0;       // lines from the end; 0 or less means 200
  std::string since;  // handed to docker as it stands; empty = no limit
  bool timestamps = false;
};

// RuntimeLogs streams the container's log to w as it arrives. When w stops taking text (its
// stream goes bad: the reader went away, as when a followed log is closed) the command is ended
// and that is success.
[[nodiscard]] base::Result<> RuntimeLogs(const std::string& data_dir, const std::string& app,
                                         LogOptions opts, std::ostream& w);

// DiskUsage is how many images an app has on its node and their size in bytes.
struct DiskUsage {
  int64_t Images = 0;
  int64_t Bytes = 0;
};

// ImageDisk counts the app's images on its node (repository <app> or .../<app>) and their sizes.
[[nodiscard]] base::Result<DiskUsage> ImageDisk(const std::string& data_dir,
                                                const std::string& app);

// Run runs words in the app's container. When this process's standard input is a terminal the
// command is interactive (docker exec -it, with a terminal on a deploy node too) and uses this
// process's own standard streams; otherwise it gets no input and its output goes to out and err.
// A non-zero exit inside the container is an error.
[[nodiscard]] base::Result<> Run(const std::string& data_dir, const std::string& app,
                                 const std::vector<std::string>& words, std::ostream& out,
                                 std::ostream& err);

// RunCapture runs a shell command line in the app's container under its own sh, ended by the
// container's timeout after 30 s, and returns both output streams in arrival order; the text
// comes back also when the command failed.
[[nodiscard]] base::WithError<std::string> RunCapture(const std::string& data_dir,
                                                      const std::string& app,
                                                      const std::string& command);

}  // namespace stavelin::apps
