#include "internal/notify/notify.h"

#include <fmt/format.h>

#include <optional>
#include <ostream>

#include "internal/base/http.h"
#include "internal/base/strings.h"
#include "internal/secrets/reserved.h"

namespace stavelin::notify {

namespace {

std::string webhook(const std::string& data_dir) {
  auto reserved = secrets::ReadReserved(data_dir);
  // An unreadable set means no alerts, as a missing webhook does.
  if (!reserved) return "";
  return reserved->NotifyWebhook;
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The parts of a webhook address that may be shown: the scheme and the host (with its port).
// The user information, path and query stay out of every message.
struct Origin {
  std::string scheme;
  std::string host;
};

// origin splits an address; none when it cannot be made into a request at all.
std::optional<Origin> origin(std::string_view url) {
  for (char c : url) {
    if (isControl(c)) return std::nullopt;
  }
  Origin o;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return o;
  o.scheme = base::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  o.host = std::string(authority);
  return o;
}

// A Title header must stay one header line: control characters (CR and LF above all) would
// let a title add headers of its own.
std::string headerValue(std::string_view title) {
  std::string out(title);
  for (char& c : out) {
    if (isControl(c)) c = ' ';
  }
  return out;
}

}  // namespace

void Send(const std::string& data_dir, std::ostream& out, std::string_view title,
          std::string_view body, std::chrono::milliseconds limit) {
  std::string url = webhook(data_dir);
  if (url.empty()) return;
  auto where = origin(url);
  if (!where) return;
  if (where->scheme != "http" && where->scheme != "https") {
    out << fmt::format("notify: webhook delivery failed: unsupported protocol scheme {}\n",
                       base::Quote(where->scheme));
    return;
  }
  if (where->host.empty()) {
    out << "notify: webhook delivery failed: no host in request URL\n";
    return;
  }
  base::HttpRequest req{
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Title", headerValue(title)}},
      .body = std::string(title) + "\n\n" + std::string(body),
      .timeout = limit,
      // Only the status matters; a receiver that answers with a huge body costs no memory.
      .max_body = 4096};
  auto resp = base::HttpDo(req);
  if (!resp) {
    out << fmt::format("notify: webhook delivery failed: post {}://{}: {}\n", where->scheme,
                       where->host, resp.error().message);
    return;
  }
  if (resp->status < 200 || resp->status > 299) {
    out << fmt::format("notify: webhook answered {}\n", resp->status_text);
  }
}

bool Configured(const std::string& data_dir) { return !webhook(data_dir).empty(); }

}  // namespace stavelin::notify
