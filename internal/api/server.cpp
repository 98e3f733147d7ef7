#include "internal/api/server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "internal/api/api_internal.h"
#include "internal/api/shared_runs.h"
#include "internal/audit/audit.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/rate_log.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/reserved.h"
#include "internal/secrets/secrets.h"
#include "internal/ui/ui.h"

namespace stavelin::api {

namespace {

std::vector<std::string> splitPath(std::string_view p) {
  // p begins with "/": "/api/apps" gives "api", "apps"; a trailing slash an empty last segment.
  return base::Split(p.substr(1), "/");
}

// matches tells whether the route takes the (unescaped) segments of a request.
bool matches(const RouteTable::Route& route, const std::string& method,
             const std::vector<std::string>& segs) {
  if (route.info.method != method && !(route.info.method == "GET" && method == "HEAD")) {
    return false;
  }
  if (route.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& s = route.segments[i];
    if (s.param ? segs[i].empty() : s.text != segs[i]) return false;
  }
  return true;
}

// moreSpecific: at the first segment where they differ in kind, a literal beats a path value.
bool moreSpecific(const RouteTable::Route& a, const RouteTable::Route& b) {
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  return false;
}

void notFound(httpd::Exchange& ex) {
  ex.res.status = 404;
  ex.res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void redirect(httpd::Exchange& ex, const std::string& location) {
  ex.res.status = 301;
  ex.res.set_header("Location", location);
  if (ex.req.method == "GET" || ex.req.method == "HEAD") {
    ex.res.set_content("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n",
                       "text/html; charset=utf-8");
  }
}

// urlByte tells whether c may stand unescaped in a URL's path (extra "?" in its query).
bool urlByte(char c, bool query) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/%").find(c) != std::string_view::npos ||
         (query && c == '?');
}

// siteLocation is the redirect target of a cleaned path and the query as sent. A browser reads
// a backslash as a slash and drops tabs and line breaks, so "/\evil.example" would take it to
// another site; every byte that may not stand in a URL is escaped instead, which names the
// same path here and keeps the target on this site.
std::string siteLocation(std::string_view clean, std::string_view query) {
  std::string out;
  auto put = [&](std::string_view part, bool in_query) {
    for (char c : part) {
      if (urlByte(c, in_query)) {
        out += c;
      } else {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
  };
  put(clean, false);
  if (!query.empty()) {
    out += '?';
    put(query, true);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

// RequestTarget is a request's target as the router reads it.
struct RequestTarget {
  // As sent (a path and query, in which form the HTTP server hands on an absolute URI too): the
  // path still escaped, so that an escaped slash stays inside its segment.
  std::string_view as_sent;
  std::string escaped;    // the path of as_sent, without the query
  std::string raw_query;  // the query as sent
  std::string path;       // escaped, unescaped
};

namespace {

RequestTarget targetOf(std::string_view target) {
  auto q = target.find('?');
  RequestTarget t{
      .as_sent = target,
      .escaped = std::string(target.substr(0, q)),
      .raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1))};
  t.path = pathUnescape(t.escaped);
  return t;
}

}  // namespace

void RouteTable::add(const char* method, std::string_view pattern, Handle handle, bool inspecting) {
  Route r{.info = {.method = method, .pattern = std::string(pattern)}, .handle = std::move(handle)};
  for (auto& s : splitPath(pattern)) {
    bool param = s.size() > 2 && s.front() == '{' && s.back() == '}';
    r.segments.push_back({.text = param ? s.substr(1, s.size() - 2) : s, .param = param});
  }
  if (inspecting) r.runs = std::make_shared<SharedRuns>(kInspectionsPerRoute);
  routes_.push_back(std::move(r));
}

const RouteTable::Route* RouteTable::Match(const std::string& method,
                                           const std::vector<std::string>& segs) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (matches(r, method, segs) && (best == nullptr || moreSpecific(r, *best))) best = &r;
  }
  return best;
}

std::vector<RouteInfo> RouteTable::Infos() const {
  std::vector<RouteInfo> out;
  for (const auto& r : routes_) out.push_back(r.info);
  return out;
}

const httpd::HeaderList& SecurityHeaders() {
  static const httpd::HeaderList headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy", "default-src 'self'"},
  };
  return headers;
}

void Shared::StartTask(std::function<void()> work) {
  // The server owns the task and waits for it when it goes, so the state the task reports to
  // outlives it; what the task holds (a run lock, a node's claim) goes before it counts as ended.
  tasks.Start([work = std::move(work)](std::stop_token) {
    try {
      work();
    } catch (...) {
      base::LogLine("api: background task failed unexpectedly");
    }
  });
}

Server::Server(std::string data_dir, std::string token)
    : data_dir_(std::move(data_dir)),
      token_(std::move(token)),
      dashboard_([files = ui::Handler()](httpd::Exchange& ex) { files(ex.req, ex.res); }),
      refused_changes_(std::make_unique<base::RateLog>()),
      routes_(std::make_unique<RouteTable>()),
      shared_(std::make_unique<Shared>(data_dir_)) {
  // The areas in the order the API documents its routes.
  for (auto add : {addAppRoutes, addDomainRoutes, addLogAndKeyRoutes, addNodeRoutes,
                   addConfigRoutes, addBackupRoutes, addAuditRoutes}) {
    add(*routes_, *shared_);
  }
}

Server::~Server() {
  // The background tasks run in the handlers of the route table: they end first.
  shared_->tasks.Stop();
}

httpd::Handler Server::Handler() {
  return [self = shared_from_this()](httpd::Exchange& ex) { self->serve(ex); };
}

std::vector<RouteInfo> Server::Routes() const { return routes_->Infos(); }

void Server::SetOptions(Options opts) { shared_->opts = std::move(opts); }

bool Server::WaitTasks(std::chrono::milliseconds limit) { return shared_->tasks.WaitIdle(limit); }

void Server::SetDashboard(httpd::Handler dashboard) { dashboard_ = std::move(dashboard); }

void Server::SetProbe(ProbeFunc probe) { shared_->probe = std::move(probe); }

void Server::serve(httpd::Exchange& ex) {
  for (const auto& [name, value] : SecurityHeaders()) ex.res.set_header(name, value);
  const RequestTarget target = targetOf(ex.req.target);
  // The header as sent; every route demands it, and only a request that carries it is kept
  // in the audit log.
  const bool signed_in = bearerOK(ex.req.get_header_value("Authorization"), token_);
  ex.signed_in = signed_in;
  route(ex, target, signed_in);
  recordChange(ex, target.path, signed_in);
}

void Server::route(httpd::Exchange& ex, const RequestTarget& target, bool signed_in) {
  auto& res = ex.res;
  const std::string& method = ex.req.method;
  if (std::string clean = cleanPath(target.escaped); clean != target.escaped) {
    return redirect(ex, siteLocation(clean, target.raw_query));
  }
  std::vector<std::string> segs;
  for (auto& s : splitPath(target.escaped)) segs.push_back(pathUnescape(s));
  const RouteTable::Route* best = routes_->Match(method, segs);
  if (best == nullptr) {
    if (!dashboard_) return notFound(ex);
    return dashboard_(ex);
  }
  Request r(ex, method, target.path);
  for (size_t i = 0; i < segs.size(); ++i) {
    if (best->segments[i].param) r.values[best->segments[i].text] = segs[i];
  }
  // The token comes before every other check of the request.
  if (!signed_in) return jsonError(res, 401, "missing or invalid bearer token");
  if (!best->runs) {
    best->handle(r);
    // However the handler answered a body over the limit, the answer says so.
    if (r.BodyTooLarge()) jsonError(res, 413, kBodyTooLarge);
    return;
  }
  // The answer depends on the target alone, so requests for the same target share one.
  best->runs->Serve(method + " " + std::string(target.as_sent), res, [&](httplib::Response& made) {
    httpd::Exchange shared{.req = ex.req, .res = made, .ReadBody = ex.ReadBody};
    Request sr(shared, method, target.path);
    sr.values = r.values;
    best->handle(sr);
  });
}

void Server::recordChange(const httpd::Exchange& ex, const std::string& path, bool signed_in) {
  const std::string& method = ex.req.method;
  if (method == "GET" || method == "HEAD" || !path.starts_with("/api/")) return;
  const int status = ex.res.status == -1 ? 200 : ex.res.status;
  if (!signed_in) {
    // Anyone who reaches the port can send these, as fast as they like: entries of theirs
    // would push what signed-in clients did out of the log, which keeps only its newer half.
    // They are counted in the daemon's log instead, a line a minute at most.
    refused_changes_->Note([action = base::Quote(method + " " + path.substr(0, 200)), status,
                            from = ex.req.remote_addr](size_t n) {
      return fmt::format(
          "api: {} change request{} without a valid token answered, not kept in the audit log "
          "(the latest {} answered {}, from {})",
          n, n == 1 ? "" : "s", action, status, from.empty() ? "?" : from);
    });
    return;
  }
  // Written once the handler is done, so it holds the final status; the reply does not
  // depend on it, so its failure is ignored.
  (void)audit::Log(data_dir_, "api", method + " " + path, "", status);
}

bool validApp(Request& r) {
  if (gitserver::ValidRepoName(r.PathValue("app"))) return true;
  jsonError(r.res(), 400, "invalid app name");
  return false;
}

bool knownApp(const std::string& data_dir, Request& r) {
  if (!validApp(r)) return false;
  const std::string app = r.PathValue("app");
  if (base::IsDir(gitserver::RepoPath(data_dir, app))) return true;
  // Nothing is set, run or read for an app that is not there (or no longer is): a later app of
  // the name would find it as its own.
  jsonError(r.res(), 404, "no such app " + base::Quote(app));
  return false;
}

std::shared_ptr<Server> New(const std::string& data_dir, const std::string& token) {
  return std::make_shared<Server>(data_dir, token);
}

base::Result<std::string> EnsureToken(const std::string& data_dir) {
  auto stored = secrets::ReadReserved(data_dir);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->APIToken.empty()) return stored->APIToken;
  auto made = base::RandomHex(24);
  if (!made) return std::unexpected(std::move(made.error()));
  // The daemon and the api-token command may both get here first: the token is stored only
  // when none is there yet, and each returns the one that stands, so the token that the
  // command prints is the one the daemon holds.
  return secrets::SetOnce(data_dir, std::string(secrets::kReservedSet), "API_TOKEN", *made);
}

// Request and the reply helpers.

std::string Request::PathValue(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? "" : it->second;
}

std::string Request::Query(std::string_view name) const {
  return ex_.req.get_param_value(std::string(name));
}

std::string Request::Header(std::string_view name) const {
  return ex_.req.get_header_value(std::string(name));
}

void writeJSON(httplib::Response& w, int status, const base::json::Ordered& v) {
  w.status = status;
  w.set_content(base::json::Write(v) + "\n", "application/json");
}

void writeJSON(httplib::Response& w, int status, const base::json::Value& v) {
  w.status = status;
  w.set_content(base::json::Write(v) + "\n", "application/json");
}

void jsonError(httplib::Response& w, int status, std::string_view message) {
  base::json::Ordered o = base::json::Ordered::object();
  o["error"] = std::string(message);
  writeJSON(w, status, o);
}

void writeStatus(httplib::Response& w, int status, std::string_view message) {
  base::json::Ordered o = base::json::Ordered::object();
  o["status"] = std::string(message);
  writeJSON(w, status, o);
}

void writeText(httplib::Response& w, std::string text) {
  w.status = 200;
  w.set_content(std::move(text), "text/plain; charset=utf-8");
}

base::Result<> writeTextFile(httplib::Response& w, const std::string& path) {
  auto opened = base::OpenRead(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto fd = std::make_shared<base::UniqueFd>(std::move(*opened));
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return std::unexpected(base::Errno("read " + path, errno));
  w.status = 200;
  if (st.st_size == 0) {
    w.set_content("", "text/plain; charset=utf-8");
    return base::Ok();
  }
  w.set_content_provider(static_cast<size_t>(st.st_size), "text/plain; charset=utf-8",
                         [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                           char buf[65536];
                           ssize_t n;
                           do {
                             n = ::pread(fd->Get(), buf, std::min(length, sizeof buf),
                                         static_cast<off_t>(offset));
                           } while (n < 0 && errno == EINTR);
                           // A log cut shorter while it is sent ends the reply short, and with it
                           // the connection.
                           if (n <= 0) return false;
                           return sink.write(buf, static_cast<size_t>(n));
                         });
  return base::Ok();
}

std::optional<size_t> ValueScanner::Feed(std::string_view piece) {
  for (size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    size_t pos = offset_ + i;
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      started_ = true;
      if (c == '{' || c == '[') {
        depth_ = 1;
        deepest_ = 1;
      } else if (c == '"') {
        in_string_ = true;
      } else {
        scalar_ = true;
      }
    } else if (scalar_) {
      if (!isScalarByte(c)) return pos;
    } else if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (depth_ == 0) return pos + 1;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      deepest_ = std::max(deepest_, ++depth_);
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      return pos + 1;
    }
  }
  offset_ += piece.size();
  return std::nullopt;
}

std::optional<size_t> ValueScanner::Finish() const {
  if (scalar_) return offset_;
  return std::nullopt;
}

base::Result<base::json::Value> readFirstValue(Request& r) {
  std::string buf;
  ValueScanner scan;
  std::optional<size_t> end;
  bool too_large = false;
  bool stopped = false;
  bool ended = r.ReadBody([&](std::string_view piece) {
    // One byte past the limit is kept, to tell a value that ends at the limit from one that
    // runs past it.
    auto take = piece.substr(0, kMaxBody + 1 - buf.size());
    buf.append(take);
    end = scan.Feed(take);
    if (!end && buf.size() > kMaxBody) too_large = true;
    stopped = end || too_large;
    return !stopped;
  });
  if (!ended && !stopped) return base::Fail("reading request body failed");
  if (!end && !too_large) end = scan.Finish();
  if (too_large || (end && *end > kMaxBody)) {
    r.SetBodyTooLarge();
    return base::Fail("http: request body too large");
  }
  if (scan.Deepest() > kMaxBodyDepth) return base::Fail("json: value nested too deeply");
  std::string_view text = end ? std::string_view(buf).substr(0, *end) : std::string_view(buf);
  if (base::TrimSpace(text).empty()) return base::Fail("EOF");
  return base::json::Parse(text);
}

bool bearerOK(std::string_view header, std::string_view token) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (token.empty() || header.size() != kPrefix.size() + token.size()) return false;
  std::string want = std::string(kPrefix) + std::string(token);
  return CRYPTO_memcmp(header.data(), want.data(), want.size()) == 0;
}

std::string cleanPath(std::string_view p) {
  std::string rooted = p.starts_with('/') ? std::string(p) : "/" + std::string(p);
  std::vector<std::string> kept;
  for (auto& s : base::Split(std::string_view(rooted).substr(1), "/")) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(s);
  }
  std::string out = "/" + base::Join(kept, "/");
  if (rooted.size() > 1 && rooted.back() == '/' && out != "/") out += "/";
  return out;
}

std::string pathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::string(s);
    int a = hexDigit(s[i + 1]);
    int b = hexDigit(s[i + 2]);
    if (a < 0 || b < 0) return std::string(s);
    out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  return out;
}

}  // namespace stavelin::api
