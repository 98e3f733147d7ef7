// The API's HTTP layer as a client on the network drives it: the input is sent as it stands on
// one connection to the real server and handler on loopback (the byte after the selector), or
// goes to the path functions alone. Properties: every connection ends, every reply begins with a
// status line, a request the server refused to frame is answered last on its connection and no
// request after it is read, a reply that says it closes is the last, a redirect never leaves
// the site, and a cleaned path is clean.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz.h"
#include "internal/api/api_internal.h"
#include "internal/api/server.h"
#include "internal/base/strings.h"
#include "internal/httpd/server.h"
#include "internal/ui/ui.h"

using namespace stavelin;

namespace {

using Clock = std::chrono::steady_clock;

// The server, made once: a data directory of its own for the audit log, a token no input
// knows, and a dashboard in whose place requests with a body get their first JSON value back.
struct Served {
  std::string data;
  std::shared_ptr<api::Server> api;
  std::unique_ptr<httpd::Server> http;
};

Served& served() {
  static Served* s = [] {
    auto* s = new Served;
    std::string templ = (std::filesystem::temp_directory_path() / "http-fuzz-XXXXXX").string();
    fuzz::Check(::mkdtemp(templ.data()) != nullptr, "a data directory");
    s->data = templ;
    std::atexit([] { std::filesystem::remove_all(served().data); });
    s->api = api::New(s->data, "fuzz-token-nobody-sends-0123456789abcdef0123456789");
    s->api->SetDashboard([files = ui::Handler()](httpd::Exchange& ex) {
      if (ex.req.method != "POST" && ex.req.method != "PUT") return files(ex.req, ex.res);
      api::Request r(ex, ex.req.method, ex.req.path);
      auto v = api::readFirstValue(r);
      if (!v) return api::jsonError(ex.res, 400, v.error().message);
      api::writeJSON(ex.res, 200, *v);
    });
    auto http =
        httpd::Server::Listen("127.0.0.1:0", s->api->Handler(),
                              httpd::ServeLimits{.header = std::chrono::milliseconds(2000),
                                                 .request = std::chrono::milliseconds(2000),
                                                 .idle = std::chrono::milliseconds(2000),
                                                 .write_stall = std::chrono::milliseconds(2000)},
                              "api", api::SecurityHeaders());
    fuzz::Check(http.has_value(), "the server listens");
    s->http = std::move(*http);
    std::thread([http = s->http.get()] { (void)http->Serve(); }).detach();
    return s;
  }();
  return *s;
}

// exchange sends text on a new connection, ends its sending side and reads until the server
// closes; false when the connection outlives the limit.
bool exchange(std::string_view text, std::string& reply) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(served().http->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer interrupts a connect now and then, and a machine busy with other
  // connections may have no local port free for a moment: both are tried again on a new
  // socket, a while.
  int fd = -1, rc = -1, why = 0;
  for (int tries = 0; tries < 200 && rc != 0; ++tries) {
    if (fd >= 0) ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fuzz::Check(fd >= 0, "a socket");
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    why = errno;
    if (rc != 0 && why != EINTR && why != EADDRNOTAVAIL && why != EAGAIN) break;
    if (rc != 0 && why != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc != 0) std::fprintf(stderr, "connect: %s\n", std::strerror(why));
  fuzz::Check(rc == 0, "connects");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  bool sent_all = false;
  char buf[65536];
  for (;;) {
    if (!sent_all && text.empty()) {
      ::shutdown(fd, SHUT_WR);
      sent_all = true;
    }
    pollfd p{
        .fd = fd, .events = static_cast<short>(POLLIN | (sent_all ? 0 : POLLOUT)), .revents = 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // libFuzzer's timer interrupts waits now and then.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        text.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN) {
        text = {};  // the server has closed; what it sent is still read
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        ::close(fd);
        return true;
      }
      if (n > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return false;
}

// checkReplies walks the replies on one connection.
void checkReplies(std::string_view reply) {
  while (!reply.empty()) {
    fuzz::Check(reply.starts_with("HTTP/1.1 ") && reply.size() >= 12, "a reply has a status line");
    auto head_end = reply.find("\r\n\r\n");
    fuzz::Check(head_end != std::string_view::npos, "a reply head ends");
    std::string_view head = reply.substr(0, head_end + 2);
    std::string_view status = reply.substr(9, 3);
    size_t length = 0;
    bool chunked = false, typed = false, closing = false;
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      size_t eol = head.find("\r\n", at);
      std::string_view line = head.substr(at, eol - at);
      at = eol + 2;
      auto colon = line.find(": ");
      if (colon == std::string_view::npos) continue;
      std::string name = base::ToLower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 2);
      if (name == "content-length") {
        long long n = 0;
        fuzz::Check(base::ParseInt(value, n) && n >= 0, "a length is a number");
        length = static_cast<size_t>(n);
      } else if (name == "transfer-encoding") {
        chunked = true;
      } else if (name == "content-type") {
        typed = true;
      } else if (name == "connection") {
        closing = base::ToLower(value) == "close";
      } else if (name == "location") {
        std::string seen;
        for (char c : value) {
          if (c == '\t' || c == '\r' || c == '\n') continue;
          seen += c == '\\' ? '/' : c;
        }
        fuzz::Check(seen.starts_with('/') && !seen.starts_with("//"), "a redirect stays here");
      }
    }
    reply.remove_prefix(head_end + 4);
    // Streamed replies are behind the token, which no input has.
    fuzz::Check(!chunked, "replies have a length");
    // A reply to HEAD names the length of a body it does not carry. No body here begins like
    // a reply, so a reply right after the head is the next one.
    if (!reply.starts_with("HTTP/1.1 ")) reply.remove_prefix(std::min(length, reply.size()));
    // The server's own refusal of a request it could not frame has no body type: it ends the
    // connection, and no second request is ever read from what followed the refused one.
    if ((status == "400" || status == "414" || status == "505") && !typed) {
      fuzz::Check(closing, "a refusal closes its connection");
      fuzz::Check(reply.empty(), "no request is read after a refused one");
    }
    fuzz::Check(!closing || reply.empty(), "nothing follows a reply that closes");
  }
}

void checkPath(std::string_view p) {
  std::string clean = api::cleanPath(p);
  fuzz::Check(clean.starts_with('/'), "a clean path is rooted");
  fuzz::Check(api::cleanPath(clean) == clean, "cleaning twice changes nothing");
  fuzz::Check(clean.find("//") == std::string::npos, "a clean path has no empty segment");
  for (const auto& seg : base::Split(std::string_view(clean).substr(1), "/")) {
    fuzz::Check(seg != "." && seg != "..", "a clean path has no dot segments");
  }
  fuzz::Check(api::pathUnescape(p).size() <= p.size(), "unescaping never lengthens");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Split(data, size);
  if (in.selector % 4 == 0) {
    checkPath(in.rest);
    return 0;
  }
  std::string reply;
  fuzz::Check(exchange(in.rest, reply), "the server ends the connection");
  checkReplies(reply);
  return 0;
}
