// Reading a request: the parser's callbacks, and the checks of a head beyond the parser's own.

#include <httplib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/httpd/httpd_internal.h"

namespace stavelin::httpd {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Host value: a host name, an IPv4 address or a bracketed IPv6 one, and an optional port.
bool validHost(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
  });
}

// AbsoluteTarget is an absolute-form target (RFC 9112 section 3.2.2) as its parts.
struct AbsoluteTarget {
  std::string_view authority;
  std::string_view path;   // empty, or from its first slash
  std::string_view query;  // from its "?", or empty
};

// absoluteTarget reads an http or https URI; nullopt for a target that is none. Another scheme
// names nothing that this server serves. An http URI has a host, and user information in it is
// refused (RFC 9110 section 4.2.4): it only hides the host from a reader.
std::optional<AbsoluteTarget> absoluteTarget(std::string_view target) {
  auto colon = target.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = base::ToLower(target.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = target.substr(colon + 3);
  auto end = rest.find_first_of("/?");
  AbsoluteTarget t{.authority = rest.substr(0, end)};
  if (t.authority.empty() || t.authority.find('@') != std::string_view::npos ||
      !validHost(t.authority)) {
    return std::nullopt;
  }
  if (end != std::string_view::npos) {
    rest.remove_prefix(end);
    auto q = rest.find('?');
    t.path = rest.substr(0, q);
    if (q != std::string_view::npos) t.query = rest.substr(q);
  }
  return t;
}

// authorityTarget tells whether a target is a host and a port (authority-form, RFC 9112
// section 3.2.3), as CONNECT names the other end of a tunnel.
bool authorityTarget(std::string_view target) {
  auto colon = target.rfind(':');
  return colon != std::string_view::npos && colon > 0 && allDigits(target.substr(colon + 1)) &&
         target.find_first_of("/?@") == std::string_view::npos && validHost(target);
}

// targetFault names what is wrong with a request's target for its method (RFC 9112 section
// 3.2): a path or an absolute http URI for every method but CONNECT, a host and port for
// CONNECT alone, the asterisk for OPTIONS alone. Anything else would be read as some path that
// the client never named.
std::optional<std::string_view> targetFault(const httplib::Request& req) {
  const std::string& target = req.target;
  if (req.method == "CONNECT") {
    if (authorityTarget(target)) return std::nullopt;
    return "a CONNECT target that is no host and port";
  }
  if (target == "*") {
    if (req.method == "OPTIONS") return std::nullopt;
    return "an asterisk target of another method";
  }
  if (target.starts_with('/') || absoluteTarget(target)) return std::nullopt;
  return "a target that is neither a path nor an http URI";
}

}  // namespace

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code& ec) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  version_ = version;
  ec = {};
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code& ec) {
  // The fields of a chunked body's trailer are not the request's: they are dropped.
  if (!header_done_) {
    req_.headers.emplace(std::string(name.data(), name.size()),
                         std::string(value.data(), value.size()));
  }
  ec = {};
}

size_t RequestParser::hand(string_view body) {
  if (!stopped_ && take_ != nullptr && !(*take_)(std::string_view(body.data(), body.size()))) {
    stopped_ = true;
  }
  return body.size();
}

VersionCheck checkVersion(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // HTTP-version = "HTTP/" DIGIT "." DIGIT, after the blank that ends the target.
  constexpr size_t kSize = 8;
  if (line.size() <= kSize) return VersionCheck::kServe;
  std::string_view v = line.substr(line.size() - kSize);
  if (line[line.size() - kSize - 1] != ' ' || !v.starts_with("HTTP/") || !isDigit(v[5]) ||
      v[6] != '.' || !isDigit(v[7])) {
    return VersionCheck::kServe;
  }
  if (v[5] != '1') return VersionCheck::kUnsupported;
  return v[7] > '1' ? VersionCheck::kAsHTTP11 : VersionCheck::kServe;
}

std::optional<std::string_view> framingFault(const httplib::Request& req, int version) {
  auto hosts = req.headers.equal_range("Host");
  size_t host_count = static_cast<size_t>(std::distance(hosts.first, hosts.second));
  if (host_count > 1) return "two Host fields";
  if (host_count == 0 && version == 11) return "no Host field";
  if (host_count == 1 && !validHost(hosts.first->second)) return "a Host field that names no host";
  auto te = req.headers.equal_range("Transfer-Encoding");
  if (te.first != te.second) {
    // Chunked alone is the one coding this server reads; HTTP/1.0 has none.
    if (version == 10) return "a transfer coding in HTTP/1.0";
    if (std::next(te.first) != te.second ||
        base::ToLower(base::TrimSpace(te.first->second)) != "chunked") {
      return "a transfer coding other than chunked";
    }
  }
  auto cl = req.headers.equal_range("Content-Length");
  for (auto it = cl.first; it != cl.second; ++it) {
    // A length past what a signed 64-bit count holds is read differently by different
    // readers (some as no body at all).
    const std::string& v = it->second;
    if (!allDigits(v) || v != cl.first->second) return "a length that is not one number";
    if (v.size() > 19 || (v.size() == 19 && v > "9223372036854775807")) return "a length too large";
  }
  return targetFault(req);
}

void fillRequest(httplib::Request& req, const Peer& peer) {
  if (auto uri = absoluteTarget(req.target)) {
    // The handler reads one form: the URI's path and query, and its host in place of the Host
    // field, which a server is to ignore then (RFC 9112 section 3.2.2). OPTIONS of a URI
    // without either asks about the server as a whole, as the asterisk does (section 3.2.4).
    std::string host(uri->authority);
    if (req.method == "OPTIONS" && uri->path.empty() && uri->query.empty()) {
      req.target = "*";
    } else {
      req.target = (uri->path.empty() ? "/" : std::string(uri->path)) + std::string(uri->query);
    }
    req.headers.erase("Host");
    req.headers.emplace("Host", std::move(host));
  }
  req.path = httplib::detail::decode_url(req.target.substr(0, req.target.find('?')), false);
  auto q = req.target.find('?');
  if (q != std::string::npos) {
    for (const auto& pair : base::Split(std::string_view(req.target).substr(q + 1), "&")) {
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      std::string name = httplib::detail::decode_url(pair.substr(0, eq), true);
      std::string value =
          eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
      req.params.emplace(std::move(name), std::move(value));
    }
  }
  req.remote_addr = peer.text;
  req.remote_port = peer.port;
  // Byte ranges are for files; replies are always sent whole.
  req.ranges.clear();
}

}  // namespace stavelin::httpd
