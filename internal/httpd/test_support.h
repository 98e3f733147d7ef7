#pragma once

// The server under test on 127.0.0.1 with a handler of the test's own, and clients that send
// raw bytes from any loopback address.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/files.h"
#include "internal/httpd/server.h"

namespace stavelin::httpd::testing {

// What readFor saw: the text it waited for, the peer's close, or the end of the limit.
enum class ReadEnd { kFound, kClosed, kTimedOut };

// readFor appends what arrives on fd to text until text holds want (an empty want waits for
// the close), the peer closes, or the limit passes.
inline ReadEnd readFor(int fd, std::string& text, const std::string& want,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (want.empty() || text.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
      return ReadEnd::kTimedOut;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return ReadEnd::kClosed;
    text.append(buf, static_cast<size_t>(n));
  }
  return ReadEnd::kFound;
}

// sendAll sends all of s, or as much as the peer takes before it closes.
inline void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// dialFrom connects to the server on 127.0.0.1 from the loopback address from (any of
// 127.0.0.0/8), so that one test can be several clients; -1 when it cannot within 2 s.
inline int dialFrom(const char* from, int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) return -1;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
    if (errno != EINPROGRESS) return -1;
    pollfd p{.fd = fd.Get(), .events = POLLOUT, .revents = 0};
    int err = 0;
    socklen_t len = sizeof(err);
    if (::poll(&p, 1, 2000) != 1 || ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      return -1;
    }
  }
  (void)::fcntl(fd.Get(), F_SETFL, 0);
  return fd.Release();
}

// exchange sends text on a new connection from 127.0.0.2 and reads until the server closes
// it (or 10 s pass).
inline std::string exchange(int port, std::string_view text) {
  base::UniqueFd fd(dialFrom("127.0.0.2", port));
  EXPECT_GE(fd.Get(), 0);
  sendAll(fd.Get(), text);
  std::string out;
  EXPECT_EQ(readFor(fd.Get(), out, ""), ReadEnd::kClosed) << out;
  return out;
}

// closedAtOnce: the server ended the connection before sending a byte.
inline bool closedAtOnce(int fd) {
  std::string text;
  return readFor(fd, text, "", std::chrono::seconds(5)) == ReadEnd::kClosed && text.empty();
}

// answered sends one request on fd and tells whether a 200 "ok" came back.
inline bool answered(int fd, const std::string& path = "/") {
  sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string text;
  return readFor(fd, text, "\r\n\r\nok", std::chrono::seconds(5)) == ReadEnd::kFound &&
         text.starts_with("HTTP/1.1 200");
}

inline size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

inline size_t residentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// raiseOpenFileLimit lifts the soft limit on open files to the hard one, for tests that hold
// many connections.
inline void raiseOpenFileLimit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// A server with the limits the test gives whose every reply is 200 "ok", unless the test gives
// a handler of its own.
class PlainServer {
 public:
  explicit PlainServer(ServeLimits limits, Handler handler = nullptr,
                       Server::StartHook hook = nullptr, std::string name = "http",
                       HeaderList own_headers = {}) {
    if (!handler) {
      handler = [](Exchange& ex) {
        ex.res.status = 200;
        ex.res.set_content("ok", "text/plain");
      };
    }
    auto http = Server::Listen("127.0.0.1:0", std::move(handler), limits, std::move(name),
                               std::move(own_headers));
    EXPECT_TRUE(http.has_value());
    if (!http) return;
    http_ = std::move(*http);
    if (hook) http_->SetStartHook(std::move(hook));
    serving_ = std::thread([this] { (void)http_->Serve(); });
  }
  ~PlainServer() {
    if (http_) http_->Close();
    if (serving_.joinable()) serving_.join();
  }
  [[nodiscard]] int Port() const { return http_->Port(); }

 private:
  std::unique_ptr<Server> http_;
  std::thread serving_;
};

// A server whose replies are 200 "ok" and which signs a connection in when its request says
// "Authorization: yes"; requests for /hold wait until the test lets them go. Its own replies
// carry own_headers.
class HoldingServer {
 public:
  explicit HoldingServer(ServeLimits limits, HeaderList own_headers = {})
      : server_(
            limits,
            [this](Exchange& ex) {
              ex.signed_in = ex.req.get_header_value("Authorization") == "yes";
              if (ex.req.path == "/hold") {
                std::unique_lock lock(mu_);
                ++held_;
                cv_.notify_all();
                cv_.wait(lock, [&] { return released_; });
              }
              ex.res.status = 200;
              ex.res.set_content("ok", "text/plain");
            },
            nullptr, "http", std::move(own_headers)) {}
  ~HoldingServer() { Release(); }
  [[nodiscard]] int Port() const { return server_.Port(); }
  // WaitHeld waits until n requests are held.
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return held_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  PlainServer server_;
};

}  // namespace stavelin::httpd::testing
