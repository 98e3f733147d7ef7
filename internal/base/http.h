#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace stavelin::base {

// HttpRequest is one request for HttpDo: method, URL, headers, body and limits.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limit for the whole exchange, connection included.
  std::chrono::milliseconds timeout{30000};
  // Basic authentication, sent when user is not empty.
  std::string user;
  std::string password;
  bool follow_redirects = true;
  // The schemes a redirect may lead to, comma-separated ("https" keeps a download on TLS).
  std::string redirect_protocols = "http,https";
  // At most this many bytes of the response body are kept (0: all); the rest is read and dropped.
  size_t max_body = 0;
  // When set, the body goes to this function piece by piece instead of into the response, for
  // downloads too large to hold; status is the answer's code. Returning false ends the exchange
  // with an error.
  std::function<bool(int status, std::string_view piece)> body_writer;
};

// HttpResponse is an answer as the server gave it, whatever its status.
struct HttpResponse {
  int status = 0;
  std::string status_text;  // code and reason: "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Header returns the first value of a header, its name compared without letter case.
  [[nodiscard]] std::string Header(std::string_view name) const;
};

// HttpDo sends one request. Any answer, whatever its status, is a response; only a failure to
// get one is an error. The error names the reason only, never the address, since addresses
// may carry secrets; callers add their own context.
[[nodiscard]] Result<HttpResponse> HttpDo(const HttpRequest& req);

// StatusText is the standard reason phrase of a status code ("Not Found"), empty if unknown.
[[nodiscard]] std::string StatusText(int code);

// QueryEscape escapes a text for a URL query: letters, digits and "-_.~" stay, a blank becomes
// "+", everything else is percent-encoded.
[[nodiscard]] std::string QueryEscape(std::string_view s);
// PathEscape escapes a text for one URL path segment: letters, digits, "-_.~" and "$&+,:;=@"
// stay, everything else (a "/" and a blank included) is percent-encoded.
[[nodiscard]] std::string PathEscape(std::string_view s);

}  // namespace stavelin::base
