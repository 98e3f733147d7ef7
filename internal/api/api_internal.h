#pragma once

// Package-internal: what every handler of the API shares.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/api/server.h"
#include "internal/apps/hold.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/tasks.h"
#include "internal/httpd/server.h"
#include "internal/metrics/metrics.h"

namespace httplib {
struct Response;
}

namespace stavelin::api {

class SharedRuns;

// Request bodies are read through this limit (1 MiB).
inline constexpr size_t kMaxBody = 1 << 20;
// The answer to a body whose value runs past kMaxBody, with status 413.
inline constexpr std::string_view kBodyTooLarge =
    "request body over the limit of 1 MiB (1048576 bytes)";
// A body's value nested deeper than this is refused before it is parsed: the JSON library
// copies values recursively, and a mebibyte of nesting would run a thread out of stack. The
// bodies the API reads are records a few levels deep.
inline constexpr int kMaxBodyDepth = 512;

// Request is one request as a route handler sees it.
class Request {
 public:
  Request(httpd::Exchange& ex, std::string method, std::string path)
      : ex_(ex), method_(std::move(method)), path_(std::move(path)) {}

  [[nodiscard]] httplib::Response& res() { return ex_.res; }
  [[nodiscard]] const std::string& Method() const { return method_; }
  // Path is the decoded path, without the query.
  [[nodiscard]] const std::string& Path() const { return path_; }
  // PathValue is the unescaped path segment that the route's {name} matched.
  [[nodiscard]] std::string PathValue(std::string_view name) const;
  // Query is the first value of a query parameter, "" when absent.
  [[nodiscard]] std::string Query(std::string_view name) const;
  [[nodiscard]] std::string Header(std::string_view name) const;
  // ReadBody reads the body through the limit; see decodeJSON.
  [[nodiscard]] bool ReadBody(const std::function<bool(std::string_view)>& take) {
    return ex_.ReadBody(take);
  }
  // BodyTooLarge tells whether the body's value ran past kMaxBody as it was read; the route's
  // answer is then 413 kBodyTooLarge, whatever the handler answered.
  [[nodiscard]] bool BodyTooLarge() const { return body_too_large_; }
  void SetBodyTooLarge() { body_too_large_ = true; }

  std::map<std::string, std::string, std::less<>> values;

 private:
  httpd::Exchange& ex_;
  std::string method_;
  std::string path_;
  bool body_too_large_ = false;
};

// writeJSON sends status and the value as compact JSON and a line break (Content-Type
// application/json). Keys of an ordered value keep their order; a plain value's come sorted.
void writeJSON(httplib::Response& w, int status, const base::json::Ordered& v);
void writeJSON(httplib::Response& w, int status, const base::json::Value& v);
// jsonError sends the error object {"error": message}.
void jsonError(httplib::Response& w, int status, std::string_view message);
// writeFailed tells an operation's failure to write the server's own state (a full or a
// read-only disk, a folder of the data directory that is not one, a link to nowhere: the error
// carries the system's code) from its refusal of the request, which carries no code.
[[nodiscard]] inline bool writeFailed(const base::Error& e) {
  if (e.code.category() != std::generic_category()) return false;
  switch (e.code.value()) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EIO:
    case EACCES:
    case EPERM:
    case EFBIG:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENOLINK:
    case EMFILE:
    case ENFILE:
      return true;
    default:
      return false;
  }
}
// operationError answers an operation's failure: 500 when it could not write the server's own
// state, 400 when it refused the request.
inline void operationError(httplib::Response& w, const base::Error& e) {
  jsonError(w, writeFailed(e) ? 500 : 400, e.message);
}
// writeStatus sends {"status": message}.
void writeStatus(httplib::Response& w, int status, std::string_view message);
// writeText sends a 200 plain-text reply (logs).
void writeText(httplib::Response& w, std::string text);
// writeTextFile sends a file as a 200 plain-text reply, read in pieces as the client takes
// them, so that a large log is never held in memory whole; the length is the file's when it
// is opened. The error is ReadFile's for a file that cannot be opened.
[[nodiscard]] base::Result<> writeTextFile(httplib::Response& w, const std::string& path);

// readFirstValue reads the body through the 1 MiB limit up to the end of its first JSON value
// and parses that value. Errors: "EOF" for an empty body, "http: request body too large" for a
// value that runs past the limit (which also marks the request BodyTooLarge), "json: value
// nested too deeply" past kMaxBodyDepth, the parser's message for malformed JSON.
[[nodiscard]] base::Result<base::json::Value> readFirstValue(Request& r);

// decodeJSON fills a record with a table from the first JSON value of the body: keys matched
// without regard to letter case, unknown keys ignored, a value of the wrong type an error. A
// body over the limit is answered 413 by the route table whatever the handler answers, so a
// handler answers every error alike; one that goes on after a body that did not decode checks
// r.BodyTooLarge() first.
template <class R>
[[nodiscard]] base::Result<> decodeJSON(Request& r, R& target) {
  auto v = readFirstValue(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return JSONFields(static_cast<const R*>(nullptr)).ReadFolded(*v, target);
}

// Discard is a writer that drops what the operations print, for replies that carry only the
// outcome.
class Discard : public std::ostream {
 public:
  Discard() : std::ostream(&buf_) {}

 private:
  struct Buf : std::streambuf {
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  Buf buf_;
};

// streamText answers with the text that produce writes, sent as it comes (chunked, text/plain).
// produce runs in a task of tasks, which outlasts the handler while the text is sent; when it
// fails before writing anything the reply is 400 with its message, and when it fails later the
// error object follows the text. When the client goes away or tasks stop, produce's writer goes
// bad, so it can stop.
void streamText(Request& r, base::OwnedTasks& tasks,
                std::function<base::Result<>(std::ostream&)> produce);

// holdApp takes the hold of the app for the change the request writes (apps::HoldApp), from the
// check that the app is there until the write is done: an app deleted while the request was read
// answers 404 "no such app %q", and a hold that cannot be taken 500; no hold then, the reply sent.
// Take it after the body is read, so a slow client never keeps a deletion waiting.
[[nodiscard]] std::optional<apps::AppHold> holdApp(Request& r, const std::string& data_dir,
                                                   const std::string& app);

// errString is the error's message, "" for none.
[[nodiscard]] inline std::string errString(const std::optional<base::Error>& e) {
  return e ? e->message : "";
}

// validApp answers 400 "invalid app name" and returns false unless the request's app path value
// passes the app-name rule.
[[nodiscard]] bool validApp(Request& r);
// knownApp is validApp, and then answers 404 "no such app %q" and returns false unless the
// app's repository is there.
[[nodiscard]] bool knownApp(const std::string& data_dir, Request& r);

// bearerOK compares the Authorization header with "Bearer <token>" in constant time.
[[nodiscard]] bool bearerOK(std::string_view header, std::string_view token);

// cleanPath is the canonical form of a URL path: one leading slash, no empty, "." or ".."
// segments, a trailing slash kept.
[[nodiscard]] std::string cleanPath(std::string_view p);

// pathUnescape decodes %XX escapes; a text with a bad escape is returned as it stands.
[[nodiscard]] std::string pathUnescape(std::string_view s);

// ValueScanner finds where the first JSON value of a text ends, fed piece by piece. It only
// follows nesting, strings and escapes; the parser judges the text up to that end.
class ValueScanner {
 public:
  // Feed scans the next piece; the offset one past the value's last byte once it is complete.
  [[nodiscard]] std::optional<size_t> Feed(std::string_view piece);
  // Finish is called at the end of the text: a number or word ends there.
  [[nodiscard]] std::optional<size_t> Finish() const;
  // Deepest is the deepest nesting of arrays and objects seen so far.
  [[nodiscard]] int Deepest() const { return deepest_; }

 private:
  size_t offset_ = 0;
  bool started_ = false;
  bool scalar_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  int depth_ = 0;
  int deepest_ = 0;
};

// One row of the domain list.
struct domainEntry {
  std::string App;
  std::string Host;
  std::string Kind;  // "wildcard", "app" or "download"
  std::string Cert;  // "custom" or "auto"
  bool Proxy = false;
};
// The JSON keys of a domainEntry, in the order they are written.
inline const auto& JSONFields(const domainEntry*) {
  static const base::json::Fields t(
      "api.domainEntry", base::json::Field{"app", &domainEntry::App},
      base::json::Field{"host", &domainEntry::Host}, base::json::Field{"kind", &domainEntry::Kind},
      base::json::Field{"cert", &domainEntry::Cert},
      base::json::Field{"proxy", &domainEntry::Proxy, base::json::kOmitEmpty});
  return t;
}

// One cloud server type as the node-type catalogue offers it; memory and disk in GB, Monthly
// from location to the net monthly price.
struct serverTypeInfo {
  std::string Name;
  int Cores = 0;
  double Memory = 0;
  int Disk = 0;
  std::map<std::string, double> Monthly;
};
// The JSON keys of a serverTypeInfo, in the order they are written.
inline const auto& JSONFields(const serverTypeInfo*) {
  static const base::json::Fields t("api.serverTypeInfo",
                                    base::json::Field{"name", &serverTypeInfo::Name},
                                    base::json::Field{"cores", &serverTypeInfo::Cores},
                                    base::json::Field{"memory", &serverTypeInfo::Memory},
                                    base::json::Field{"disk", &serverTypeInfo::Disk},
                                    base::json::Field{"monthly", &serverTypeInfo::Monthly});
  return t;
}

// NodeState is what the node handlers keep between requests.
struct NodeState {
  using Clock = std::chrono::steady_clock;

  // The cloud server type of a public address: the last one found and when, and when a lookup
  // last failed or found nothing.
  struct typeEntry {
    std::string type;
    std::optional<Clock::time_point> found;
    std::optional<Clock::time_point> failed;
  };
  // Guards types. Never held across a cloud call.
  std::mutex types_mu;
  std::map<std::string, typeEntry> types;

  // Guards the catalogue. Held across its fetch, so concurrent requests wait for one fetch.
  std::mutex catalogue_mu;
  std::optional<Clock::time_point> catalogue_fetched;
  std::vector<serverTypeInfo> catalogue;
  double disk_gb_monthly = 0;
};

// Shared is what the handlers of every area share.
struct Shared {
  explicit Shared(std::string dir) : data_dir(std::move(dir)) {}

  // StartTask runs work in a task that outlives the request; WaitTasks counts it, and the
  // server waits for it when it goes.
  void StartTask(std::function<void()> work);

  const std::string data_dir;
  // Set before serving, as the tests need them (Server::SetOptions, Server::SetProbe).
  Server::Options opts;
  Server::ProbeFunc probe = uptime::Probe;
  // The background tasks (StartTask). Last, so that they end before anything they use goes.
  base::OwnedTasks tasks;
};

// RouteTable is the API's routes in the order they are matched, each with its handler: a
// method of the handlers of its area, which that area's add...Routes adds.
class RouteTable {
 public:
  using Handle = std::function<void(Request&)>;

  // One segment of a route's path: a literal, or a {name} that takes any one non-empty segment.
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Route {
    RouteInfo info;
    std::vector<Segment> segments;
    Handle handle;
    // Set on the routes that inspect with outside programs: their runs are bounded and shared.
    std::shared_ptr<SharedRuns> runs;
  };

  // Add adds the route method pattern, answered by the area's handler.
  template <class Area>
  void Add(const char* method, std::string_view pattern, const std::shared_ptr<Area>& area,
           void (Area::*handler)(Request&)) {
    add(
        method, pattern, [area, handler](Request& r) { ((*area).*handler)(r); }, false);
  }
  // Inspect adds a route that starts outside programs (docker, ssh, restic) or probes for each
  // answer: a flood of it must not take the machine from the other routes, so its runs are
  // bounded, and requests for the same target share one.
  template <class Area>
  void Inspect(const char* method, std::string_view pattern, const std::shared_ptr<Area>& area,
               void (Area::*handler)(Request&)) {
    add(
        method, pattern, [area, handler](Request& r) { ((*area).*handler)(r); }, true);
  }

  // Match is the route that answers method on a path of the (unescaped) segments: of those
  // that match, the most specific; nullptr when none does.
  [[nodiscard]] const Route* Match(const std::string& method,
                                   const std::vector<std::string>& segs) const;
  [[nodiscard]] std::vector<RouteInfo> Infos() const;

 private:
  void add(const char* method, std::string_view pattern, Handle handle, bool inspecting);

  std::vector<Route> routes_;
};

// Each area of the API adds its routes, whose handlers share what shared holds. The table
// holds them in the order of the areas (server.cpp) and, within one, in the order added.
void addAppRoutes(RouteTable& routes, Shared& shared);
void addDomainRoutes(RouteTable& routes, Shared& shared);
void addLogAndKeyRoutes(RouteTable& routes, Shared& shared);
void addNodeRoutes(RouteTable& routes, Shared& shared);
void addConfigRoutes(RouteTable& routes, Shared& shared);
void addBackupRoutes(RouteTable& routes, Shared& shared);
void addAuditRoutes(RouteTable& routes, Shared& shared);

// containerRow turns one line of `docker ps` (name, status, image at tabs) into its object,
// with the container's CPU and memory use from stats when it has a sample.
[[nodiscard]] base::json::Ordered containerRow(std::string_view line,
                                               const std::map<std::string, metrics::StatKV>& stats);

}  // namespace stavelin::api
