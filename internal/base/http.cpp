#include "internal/base/http.h"

#include <algorithm>

#include "internal/base/curl.h"
#include "internal/base/strings.h"

namespace stavelin::base {

namespace {

struct BodySink {
  std::string* body;
  size_t max;  // 0: no limit
  const std::function<bool(int, std::string_view)>* writer;
  const Curl* api;
  CURL* curl;
};

// Past the limit the rest of the body is read and dropped, so the exchange still ends normally
// with its status while memory stays bounded.
size_t onBody(char* ptr, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * n;
  if (*sink->writer) {
    long status = 0;
    sink->api->easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    // Anything short of the whole piece makes curl end the exchange with a write error.
    return (*sink->writer)(static_cast<int>(status), std::string_view(ptr, len)) ? len : 0;
  }
  size_t take = len;
  if (sink->max != 0) take = std::min(len, sink->max - std::min(sink->max, sink->body->size()));
  sink->body->append(ptr, take);
  return len;
}

size_t onHeader(char* ptr, size_t size, size_t n, void* user) {
  auto* h = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(ptr, size * n);
  // A new status line starts the headers of the next response (after a redirect or a 100).
  if (line.starts_with("HTTP/")) {
    h->clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    h->emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                    std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

struct EasyDeleter {
  const Curl* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
  const Curl* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  std::string want = ToLower(name);
  for (const auto& [k, v] : headers) {
    if (ToLower(k) == want) return v;
  }
  return "";
}

Result<HttpResponse> HttpDo(const HttpRequest& req) {
  auto loaded = LoadCurl();
  if (!loaded) return std::unexpected(loaded.error());
  const Curl* api = *loaded;
  std::unique_ptr<CURL, EasyDeleter> curl(api->easy_init(), EasyDeleter{api});
  if (!curl) return Fail("http client: cannot start");
  CURL* c = curl.get();
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  api->easy_setopt(c, CURLOPT_URL, req.url.c_str());
  api->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  BodySink sink{
      .body = &resp.body, .max = req.max_body, .writer = &req.body_writer, .api = api, .curl = c};
  api->easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  api->easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api->easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  api->easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.redirect_protocols.c_str());
  if (req.method == "HEAD") {
    api->easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    api->easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    api->easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (!req.user.empty()) {
    api->easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    api->easy_setopt(c, CURLOPT_USERNAME, req.user.c_str());
    api->easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{api});
  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    if (ToLower(k) == "content-type") has_content_type = true;
    list = api->slist_append(list, (k + ": " + v).c_str());
  }
  // curl would label a body as a form; a body without a declared type is just bytes.
  if (!req.body.empty() && !has_content_type) list = api->slist_append(list, "Content-Type:");
  // Without this curl waits a second for "100 Continue" before sending a larger body.
  list = api->slist_append(list, "Expect:");
  headers.reset(list);
  api->easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = api->easy_perform(c);
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] ? errbuf : api->easy_strerror(rc);
    std::error_code code;
    if (rc == CURLE_OPERATION_TIMEDOUT) code = std::make_error_code(std::errc::timed_out);
    if (rc == CURLE_COULDNT_CONNECT) code = std::make_error_code(std::errc::connection_refused);
    // libcurl's own wording is kept as it is: lowering its first letter would turn
    // "URL using bad/illegal format" into "uRL ...".
    return std::unexpected(Error{.message = std::move(reason), .code = code});
  }
  long status = 0;
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  std::string text = StatusText(resp.status);
  resp.status_text =
      text.empty() ? std::to_string(resp.status) : std::to_string(resp.status) + " " + text;
  return resp;
}

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

namespace {
std::string escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (!query && !keep) {
      keep = c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
             c == '@';
    }
    if (keep) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, false); }

}  // namespace stavelin::base
