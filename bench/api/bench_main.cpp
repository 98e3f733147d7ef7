// api-bench: the API benchmark's driver.
//
//   api-bench setup <data> <key.pub>   50 keys, a 100-variable set for app "bench", 200 audit
//                                      entries
//   api-bench serve <data>             serves the API on a free loopback port; prints
//                                      "<port> <token>" on one line, then serves until killed
//   api-bench free-port                prints a free loopback port
//   api-bench hold <port> <count> <mode> [token]
//                                      opens count connections from 127.0.0.2 (another
//                                      address than the signed-in client's) and keeps them
//                                      open: mode
//                                      "silent" sends nothing, "kept" sends one request each
//                                      and reads its reply; prints "open <n> refused <m>" once
//                                      all were tried, then holds them until stdin ends
//   api-bench flood <port> <addresses> <per-address>
//                                      from each of 127.0.0.2 on, <addresses> of them, keeps
//                                      <per-address> kept-alive connections that each sent one
//                                      request for the dashboard's page, opening again each one
//                                      the server closes; prints "open <n>" once all were
//                                      opened, then floods until stdin ends and prints
//                                      "reopened <m>"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/audit/audit.h"
#include "internal/base/files.h"
#include "internal/gitserver/keys.h"
#include "internal/gitserver/repos.h"
#include "internal/httpd/server.h"
#include "internal/secrets/secrets.h"

namespace {

using namespace stavelin;

int fail(const std::string& what, const base::Error& e) {
  std::cerr << "api-bench: " << what << ": " << e.message << "\n";
  return 1;
}

// raiseOpenFileLimit lifts the soft limit on open files to the hard one, as the daemon does.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

int setup(const std::string& data, const std::string& pub_path) {
  auto pub = base::ReadFile(pub_path);
  if (!pub) return fail("reading the key", pub.error());
  for (int i = 0; i < 50; ++i) {
    if (auto r = gitserver::AddKey(data, "key" + std::to_string(i), *pub); !r)
      return fail("adding a key", r.error());
  }
  if (auto r = gitserver::CreateRepo(data, "bench"); !r) return fail("creating the app", r.error());
  std::map<std::string, std::string> vars;
  for (int i = 0; i < 100; ++i)
    vars["VAR_" + std::to_string(i)] = "value-" + std::to_string(i) + "-0123456789abcdef";
  if (auto r = secrets::Set(data, "bench", vars); !r)
    return fail("setting the variables", r.error());
  for (int i = 0; i < 200; ++i) {
    if (auto r = audit::Log(data, "api", "POST /api/apps/bench/restart", "", 200); !r) {
      return fail("writing the audit log", r.error());
    }
  }
  return 0;
}

int serve(const std::string& data) {
  raiseOpenFileLimit();
  auto token = api::EnsureToken(data);
  if (!token) return fail("token", token.error());
  auto server = api::New(data, *token);
  auto http = httpd::Server::Listen("127.0.0.1:0", server->Handler(), {}, "api");
  if (!http) return fail("listening", http.error());
  std::printf("%d %s\n", (*http)->Port(), token->c_str());
  std::fflush(stdout);
  auto err = (*http)->Serve();
  return fail("serving", err);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof(a);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::cerr << "api-bench: no free port\n";
    return 1;
  }
  std::printf("%d\n", ntohs(a.sin_port));
  ::close(fd);
  return 0;
}

// open tells whether the server keeps fd open: nothing arrived within the wait, or a reply
// that did not end the connection.
bool stillOpen(int fd, std::chrono::milliseconds wait) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) return true;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  return n > 0;
}

int hold(int port, int count, const std::string& mode, const std::string& token) {
  raiseOpenFileLimit();
  const std::string request =
      "GET /api/keys HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  std::vector<int> fds;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = loopback(0);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    sockaddr_in a = loopback(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      if (fd >= 0) ::close(fd);
      ++refused;
      continue;
    }
    if (mode == "kept") {
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      // The reply, when one comes; a connection closed at once shows as refused below.
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 2000) == 1) {
        char buf[65536];
        (void)::recv(fd, buf, sizeof(buf), 0);
      }
    }
    fds.push_back(fd);
  }
  int open = 0;
  for (int fd : fds) {
    if (stillOpen(fd, std::chrono::milliseconds(0))) {
      ++open;
    } else {
      ++refused;
    }
  }
  std::printf("open %d refused %d\n", open, refused);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

// dialFrom connects from a loopback address to the port without waiting: -1 when it cannot.
int dialFrom(uint32_t from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in src = loopback(0);
  src.sin_addr.s_addr = htonl(from);
  sockaddr_in dst = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int flood(int port, int addresses, int per_address) {
  raiseOpenFileLimit();
  const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  struct Held {
    uint32_t from;
    int fd = -1;
    bool sent = false;
  };
  std::vector<Held> held;
  for (int a = 0; a < addresses; ++a) {
    for (int i = 0; i < per_address; ++i)
      held.push_back({.from = INADDR_LOOPBACK + 1 + static_cast<uint32_t>(a)});
  }
  auto open = [&](Held& h) {
    if (h.fd >= 0) ::close(h.fd);
    h.fd = dialFrom(h.from, port);
    h.sent = false;
  };
  for (auto& h : held) open(h);
  std::printf("open %zu\n", held.size());
  std::fflush(stdout);
  long reopened = 0;
  char buf[65536];
  for (;;) {
    std::vector<pollfd> ps;
    ps.push_back({.fd = 0, .events = POLLIN, .revents = 0});
    for (auto& h : held) {
      ps.push_back(
          {.fd = h.fd, .events = static_cast<short>(h.sent ? POLLIN : POLLOUT), .revents = 0});
    }
    if (::poll(ps.data(), ps.size(), 100) < 0 && errno != EINTR) break;
    if (ps[0].revents != 0) break;
    for (size_t i = 0; i < held.size(); ++i) {
      auto& h = held[i];
      short ev = ps[i + 1].revents;
      if (h.fd < 0) {
        open(h);
        ++reopened;
        continue;
      }
      if (ev == 0) continue;
      if (!h.sent && (ev & POLLOUT) != 0 && (ev & (POLLERR | POLLHUP)) == 0) {
        h.sent = ::send(h.fd, request.data(), request.size(), MSG_NOSIGNAL) > 0;
        if (!h.sent) {
          open(h);
          ++reopened;
        }
        continue;
      }
      ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        open(h);
        ++reopened;
      }
    }
  }
  for (auto& h : held) {
    if (h.fd >= 0) ::close(h.fd);
  }
  std::printf("reopened %ld\n", reopened);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "setup" && argc == 4) return setup(argv[2], argv[3]);
  if (cmd == "serve" && argc == 3) return serve(argv[2]);
  if (cmd == "free-port" && argc == 2) return freePort();
  if (cmd == "hold" && (argc == 5 || argc == 6)) {
    return hold(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argc == 6 ? argv[5] : "");
  }
  if (cmd == "flood" && argc == 5)
    return flood(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  std::cerr << "usage: api-bench setup <data> <key.pub> | serve <data> | free-port | hold <port> "
               "<count> silent|kept [token] | flood <port> <addresses> <per-address>\n";
  return 2;
}
