#include "internal/api/server.h"

#include <fcntl.h>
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
#include "internal/api/rate_log.h"
#include "internal/api/shared_runs.h"
#include "internal/audit/audit.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/reserved.h"
#include "internal/secrets/secrets.h"
#include "internal/ui/ui.h"

namespace stavelin::api {

namespace {

constexpr std::pair<const char*, const char*> kSecurityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy", "default-src 'self'"},
};

// One segment of a route's path: a literal, or a {name} that takes any one non-empty segment.
struct Segment {
  std::string text;
  bool param = false;
};

using Method = void (Server::*)(Request&);

struct Route {
  std::string method;
  std::vector<Segment> segments;
  Method handler;
  // Set on the routes that inspect with outside programs: their runs are bounded and shared.
  std::shared_ptr<SharedRuns> runs;
};

std::vector<std::string> splitPath(std::string_view p) {
  // p begins with "/": "/api/apps" gives "api", "apps"; a trailing slash an empty last segment.
  return base::Split(p.substr(1), "/");
}

Route makeRoute(std::string method, std::string_view pattern, Method handler) {
  Route r{.method = std::move(method), .handler = handler};
  for (auto& s : splitPath(pattern)) {
    bool param = s.size() > 2 && s.front() == '{' && s.back() == '}';
    r.segments.push_back({.text = param ? s.substr(1, s.size() - 2) : s, .param = param});
  }
  return r;
}

// matches tells whether the route takes the (unescaped) segments of a request.
bool matches(const Route& route, const std::string& method, const std::vector<std::string>& segs) {
  if (route.method != method && !(route.method == "GET" && method == "HEAD")) return false;
  if (route.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& s = route.segments[i];
    if (s.param ? segs[i].empty() : s.text != segs[i]) return false;
  }
  return true;
}

// moreSpecific: at the first segment where they differ in kind, a literal beats a path value.
bool moreSpecific(const Route& a, const Route& b) {
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  return false;
}

void notFound(Exchange& ex) {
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

void redirect(Exchange& ex, const std::string& location) {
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

struct Server::Router {
  std::vector<Route> routes;
};

// The route table, in the order the API documents it. The node, DNS, configuration, status,
// monitoring, backup and audit handlers join it as one line each.
HttpHandler Server::Handler() {
  auto router = std::make_shared<Router>();
  auto add = [&](const char* method, std::string_view pattern, Method h) {
    router->routes.push_back(makeRoute(method, pattern, h));
  };
  // An inspecting route starts outside programs (docker, ssh, restic) or probes for each
  // answer; a flood of it must not take the machine from the other routes.
  auto inspect = [&](const char* method, std::string_view pattern, Method h) {
    add(method, pattern, h);
    router->routes.back().runs = std::make_shared<SharedRuns>(kInspectionsPerRoute);
  };
  inspect("GET", "/api/apps", &Server::listApps);
  add("POST", "/api/apps", &Server::createApp);
  add("POST", "/api/apps/{app}/rollback", &Server::rollbackApp);
  add("DELETE", "/api/apps/{app}", &Server::deleteApp);
  add("POST", "/api/apps/{app}/restart", &Server::restartApp);
  add("POST", "/api/apps/{app}/run", &Server::runCommand);
  add("GET", "/api/apps/{app}/jobs", &Server::listJobs);
  add("POST", "/api/apps/{app}/jobs", &Server::addJob);
  add("DELETE", "/api/apps/{app}/jobs/{name}", &Server::removeJob);
  add("GET", "/api/apps/{app}/jobs/{name}/log", &Server::getJobLog);
  add("GET", "/api/apps/{app}/cert", &Server::getCert);
  add("POST", "/api/apps/{app}/cert", &Server::addCert);
  add("DELETE", "/api/apps/{app}/cert", &Server::removeCert);
  add("GET", "/api/certs", &Server::listCerts);
  add("GET", "/api/apps/{app}/env", &Server::getEnv);
  inspect("GET", "/api/apps/{app}/disk", &Server::appDisk);
  add("POST", "/api/apps/{app}/env", &Server::setEnv);
  add("DELETE", "/api/apps/{app}/env/{key}", &Server::unsetEnv);
  add("POST", "/api/apps/{app}/services/{type}", &Server::provisionService);
  add("DELETE", "/api/apps/{app}/services/{type}", &Server::removeService);
  add("GET", "/api/apps/{app}/config", &Server::getAppConfig);
  add("POST", "/api/apps/{app}/config", &Server::setAppConfig);
  inspect("GET", "/api/domains", &Server::listDomains);
  inspect("GET", "/api/domains/probe", &Server::probeDomains);
  add("GET", "/api/apps/{app}/domains", &Server::listAppDomains);
  add("POST", "/api/apps/{app}/domains", &Server::addAppDomain);
  add("POST", "/api/apps/{app}/domains/{host}/proxy", &Server::setDomainProxy);
  add("DELETE", "/api/apps/{app}/domains/{host}", &Server::removeAppDomain);
  add("GET", "/api/apps/{app}/logs", &Server::getLogs);
  inspect("GET", "/api/apps/{app}/deploys", &Server::getDeploys);
  // Its text streams while docker runs, so no answer is shared: the handler takes its own turn
  // among the same bound.
  add("GET", "/api/apps/{app}/runtime-logs", &Server::getRuntimeLogs);
  add("GET", "/api/keys", &Server::listKeys);
  add("POST", "/api/keys", &Server::addKey);
  add("DELETE", "/api/keys/{name}", &Server::removeKey);
  add("GET", "/api/nodes", &Server::listNodes);
  add("DELETE", "/api/dns", &Server::removeDNS);
  add("POST", "/api/dns", &Server::setDNS);
  add("POST", "/api/nodes", &Server::addNode);
  add("POST", "/api/nodes/provision", &Server::provisionNode);
  add("GET", "/api/nodes/provision/log", &Server::getProvisionLog);
  add("POST", "/api/nodes/{name}/scale", &Server::scaleNode);
  add("POST", "/api/nodes/{name}/update", &Server::updateNode);
  add("POST", "/api/nodes/{name}/reboot", &Server::rebootNode);
  add("POST", "/api/nodes/{name}/docker-prune", &Server::dockerPruneNode);
  add("POST", "/api/nodes/{name}/power", &Server::powerNode);
  add("GET", "/api/nodes/reboot-required", &Server::rebootRequired);
  inspect("GET", "/api/nodes/status", &Server::nodesStatus);
  add("GET", "/api/nodes/types", &Server::nodeTypes);
  add("DELETE", "/api/nodes/{name}", &Server::removeNode);
  add("GET", "/api/config", &Server::getConfig);
  add("POST", "/api/config", &Server::setConfig);
  inspect("GET", "/api/status", &Server::getStatus);
  inspect("GET", "/api/probe", &Server::probeApps);
  add("GET", "/api/uptime/summary", &Server::uptimeSummary);
  add("GET", "/api/metrics", &Server::getMetrics);
  inspect("GET", "/api/backup/snapshots", &Server::getSnapshots);
  add("POST", "/api/backup/now", &Server::backupNow);
  add("POST", "/api/backup/verify", &Server::backupVerifyNow);
  add("POST", "/api/backup/restore", &Server::backupRestore);
  add("POST", "/api/backup/swap", &Server::backupSwap);
  add("POST", "/api/backup/drop-db", &Server::backupDropDB);
  add("GET", "/api/backup/dumps", &Server::listDumps);
  add("GET", "/api/backup/coverage", &Server::backupCoverage);
  inspect("GET", "/api/backup/scratch-dbs", &Server::listScratchDBs);
  add("GET", "/api/backup/verify/log", &Server::getVerifyLog);
  add("POST", "/api/backup/verify-pitr", &Server::backupVerifyPitr);
  add("GET", "/api/backup/verify-pitr/log", &Server::getVerifyPitrLog);
  add("GET", "/api/backup/log", &Server::getBackupLog);
  add("GET", "/api/audit", &Server::getAudit);
  auto self = shared_from_this();
  return [self, router](Exchange& ex) { self->serve(ex, *router); };
}

void Server::SetDashboard(HttpHandler dashboard) { dashboard_ = std::move(dashboard); }

void Server::SetProbe(ProbeFunc probe) { probe_ = std::move(probe); }

void Server::serve(Exchange& ex, const Router& router) {
  auto& res = ex.res;
  for (const auto& [name, value] : kSecurityHeaders) res.set_header(name, value);

  // The target as sent: the path still escaped, so that an escaped slash stays inside its
  // segment. A target in absolute form ("http://host/path") is cut to its path.
  std::string_view target = ex.req.target;
  if (!target.starts_with('/')) {
    auto scheme = target.find("://");
    auto slash =
        scheme == std::string_view::npos ? std::string_view::npos : target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  std::string escaped(target.substr(0, q));
  std::string raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  std::string path = pathUnescape(escaped);
  const std::string& method = ex.req.method;
  // The header as sent; every route demands it, and only a request that carries it is kept
  // in the audit log.
  const bool signed_in = bearerOK(ex.req.get_header_value("Authorization"), token_);
  ex.signed_in = signed_in;

  auto route = [&] {
    if (std::string clean = cleanPath(escaped); clean != escaped) {
      redirect(ex, siteLocation(clean, raw_query));
      return;
    }
    std::vector<std::string> segs;
    for (auto& s : splitPath(escaped)) segs.push_back(pathUnescape(s));
    const Route* best = nullptr;
    for (const auto& r : router.routes) {
      if (matches(r, method, segs) && (best == nullptr || moreSpecific(r, *best))) best = &r;
    }
    if (best == nullptr) {
      if (dashboard_) {
        dashboard_(ex);
      } else {
        notFound(ex);
      }
      return;
    }
    Request r(ex, method, path);
    for (size_t i = 0; i < segs.size(); ++i) {
      if (best->segments[i].param) r.values[best->segments[i].text] = segs[i];
    }
    // The token comes before every other check of the request.
    if (!signed_in) {
      jsonError(res, 401, "missing or invalid bearer token");
      return;
    }
    if (!best->runs) {
      (this->*(best->handler))(r);
      return;
    }
    // The answer depends on the target alone, so requests for the same target share one.
    best->runs->Serve(method + " " + std::string(target), res, [&](httplib::Response& made) {
      Exchange shared{.req = ex.req, .res = made, .ReadBody = ex.ReadBody};
      Request sr(shared, method, path);
      sr.values = r.values;
      (this->*(best->handler))(sr);
    });
  };

  route();
  if (method == "GET" || method == "HEAD" || !path.starts_with("/api/")) return;
  const int status = res.status == -1 ? 200 : res.status;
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

bool Server::validApp(Request& r) const {
  if (gitserver::ValidRepoName(r.PathValue("app"))) return true;
  jsonError(r.res(), 400, "invalid app name");
  return false;
}

Server::Server(std::string data_dir, std::string token)
    : data_dir_(std::move(data_dir)),
      token_(std::move(token)),
      dashboard_([files = ui::Handler()](Exchange& ex) { files(ex.req, ex.res); }),
      node_state_(std::make_unique<NodeState>()),
      runtime_log_runs_(std::make_shared<SharedRuns>(kInspectionsPerRoute)),
      refused_changes_(std::make_unique<RateLog>()) {}

Server::~Server() = default;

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
  if (too_large || (end && *end > kMaxBody)) return base::Fail("http: request body too large");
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
