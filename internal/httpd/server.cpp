// The listener: binding, accepting, and giving each admitted connection a thread of its own.

#include "internal/httpd/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/httpd/httpd_internal.h"

namespace stavelin::httpd {

namespace {

// The pause after a failed accept doubles from the first to the last value while accepting
// keeps failing.
constexpr auto kAcceptPauseMin = std::chrono::milliseconds(5);
// The pause doubles after each sleep and is capped here: 5, 10, 20, …, 640, then min(1280, 1000) =
// 1000 ms. A successful accept resets it to the minimum.
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(1000);

// Holds the host with any brackets removed, and a port from 0 to 65535.
struct SplitAddr {
  std::string host;
  int port = 0;
};

base::Result<SplitAddr> splitAddr(const std::string& addr) {
  // The last colon is the one that counts, so the colons of an IPv6 host stay in it. For example
  // "[::1]:8080" gives host "::1" and port 8080, and ":8080" gives an empty host.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return base::Failf("listen tcp {}: missing port in address", addr);
  SplitAddr out{.host = addr.substr(0, colon)};
  // Brackets are stripped only as a pair; a lone bracket stays in the host and fails to parse
  // later.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  long long port = 0;
  if (!base::ParseInt(addr.substr(colon + 1), port) || port < 0 || port > 65535) {
    return base::Failf("listen tcp {}: unknown port", addr);
  }
  out.port = static_cast<int>(port);
  return out;
}

// listenSocket binds one TCP socket: on every interface (IPv6 with IPv4 beside it, or IPv4
// alone where the host has no IPv6) when host is empty, else on that address.
base::Result<int> listenSocket(const std::string& addr, const SplitAddr& a) {
  // Every failure after parsing reads "listen tcp <addr>: <step>: <errno text>".
  auto fail = [&](std::string_view step, int err) {
    return base::Failf("listen tcp {}: {}: {}", addr, step, base::ErrnoText(err));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  // Both pointers alias the same storage. Only the branch that is taken writes its family's
  // fields, and len records which one it was.
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (a.host.empty()) {
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(static_cast<uint16_t>(a.port));
    len = sizeof(*v6);
  } else if (::inet_pton(AF_INET, a.host == "localhost" ? "127.0.0.1" : a.host.c_str(),
                         &v4->sin_addr) == 1) {
    family = AF_INET;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(a.port));
    len = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, a.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(a.port));
    len = sizeof(*v6);
  } else {
    // Only numeric literals and "localhost" are accepted; no name lookup is done.
    return base::Failf("listen tcp {}: lookup {}: no such host", addr, a.host);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The IPv4 fallback applies only to the wildcard address on a kernel without IPv6. ss is cleared
  // so that no IPv6 bytes remain under the IPv4 fields.
  if (fd < 0 && family == AF_INET6 && a.host.empty() && errno == EAFNOSUPPORT) {
    family = AF_INET;
    ss = {};
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(static_cast<uint16_t>(a.port));
    len = sizeof(*v4);
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket", errno);
  // The descriptor is closed on every failed return below; Release hands it to the caller only
  // once listen succeeds.
  base::UniqueFd owned(fd);
  int one = 1;
  int zero = 0;
  // Failures of these options only cost a slower restart or IPv4 beside IPv6.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Turning IPv6-only off lets a wildcard IPv6 socket also take IPv4 clients, as mapped addresses.
  if (family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", errno);
  return owned.Release();
}

// Accept errors that no pause mends: the listener itself is unusable.
bool permanentAcceptError(int err) {
  // Serve returns on these errors; any other accept error is retried.
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT || err == EOPNOTSUPP;
}

}  // namespace

// The admission decision comes first. A refused connection is closed before anything is read, and
// the rate-limited log reports how many were closed since its last line, n.
void Server::Impl::admit(int conn, const sockaddr_storage& from) {
  Peer peer = peerOf(from);
  auto admitted = admission.Admit(peer.key, conn);
  if (auto* why = std::get_if<std::string>(&admitted)) {
    ::close(conn);
    refused_log->Note([name = name, why = *why, from = peer.text](size_t n) {
      return fmt::format("{}: closed {} new connection{} at once ({}; the latest from {})", name, n,
                         n == 1 ? "" : "s", why, from);
    });
    return;
  }
  Slot* slot = std::get<Slot*>(admitted);
  {
    // Close sets closed before it takes mu. Checking closed and inserting under the same lock
    // means every connection is either seen by Close's shutdown loop or sees closed here.
    std::lock_guard lock(mu);
    // Close shuts down every connection it finds here: one that comes after it is not served.
    if (closed) {
      admission.Leave(slot);
      ::close(conn);
      return;
    }
    conns.insert(conn);
  }
  try {
    if (start_hook) start_hook();
    // The thread owns conn. It gives back its admission place and removes conn from conns before
    // closing it. This way Close never shuts down a descriptor number that has already been
    // reused.
    tasks.Start([this, conn, peer, slot](std::stop_token) mutable {
      try {
        serveConnection(conn, peer, slot);
      } catch (...) {
        base::LogLine(name + ": connection ended by an unexpected exception");
      }
      if (slot != nullptr) admission.Leave(slot);
      {
        std::lock_guard lock(mu);
        conns.erase(conn);
      }
      ::shutdown(conn, SHUT_RDWR);
      ::close(conn);
    });
    return;
  } catch (...) {
    // No thread could be had: the connection goes, and the server goes on.
  }
  // This undoes the admission and the insertion when no thread could be started, so the failed
  // connection holds no place.
  admission.Leave(slot);
  {
    std::lock_guard lock(mu);
    conns.erase(conn);
  }
  ::close(conn);
  thread_log->Note([name = name, from = peer.text](size_t n) {
    return fmt::format(
        "{}: could not start a thread for {} connection{}; closed {} (the latest from {})", name, n,
        n == 1 ? "" : "s", n == 1 ? "it" : "them", from);
  });
}

// When descriptors run out, the spare descriptor is closed to make room to accept and close one
// waiting connection, so the backlog shrinks instead of failing the same way again. The spare is
// then reopened.
std::chrono::milliseconds Server::Impl::acceptFailed(int err, std::chrono::milliseconds pause) {
  bool closed_one = false;
  if ((err == EMFILE || err == ENFILE) && spare_fd >= 0) {
    ::close(spare_fd);
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      ::close(conn);
      closed_one = true;
    }
    // If this open fails, spare_fd stays negative and later EMFILE/ENFILE failures just pause.
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  accept_log->Note([name = name, text = base::ErrnoText(err), closed_one](size_t n) {
    return fmt::format("{}: accepting a connection: {} ({} failure{}{})", name, text, n,
                       n == 1 ? "" : "s", closed_one ? "; the waiting connection closed" : "");
  });
  // A zero wait makes Serve retry at once and leaves its pause undoubled.
  return closed_one ? std::chrono::milliseconds(0) : pause;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destruction closes the server, which waits for the connection threads.
Server::~Server() { Close(); }

base::Result<std::unique_ptr<Server>> Server::Listen(const std::string& addr, Handler handler,
                                                     ServeLimits limits, std::string name,
                                                     HeaderList own_headers) {
  auto split = splitAddr(addr);
  if (!split) return std::unexpected(split.error());
  auto fd = listenSocket(addr, *split);
  if (!fd) return std::unexpected(fd.error());
  auto impl = std::make_unique<Impl>();
  impl->name = std::move(name);
  impl->handler = std::move(handler);
  impl->limits = limits;
  impl->own_headers = std::move(own_headers);
  // There are separate rate logs so that each kind of trouble keeps its own count and interval.
  impl->refused_log = std::make_unique<base::RateLog>(limits.log_interval);
  impl->thread_log = std::make_unique<base::RateLog>(limits.log_interval);
  impl->accept_log = std::make_unique<base::RateLog>(limits.log_interval);
  impl->fd = *fd;
  // The spare descriptor is taken at startup so that acceptFailed has one to give up.
  impl->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  // The bound port is read back, which is needed for port 0. If this call fails, port keeps its
  // default.
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    impl->port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }

void Server::SetStartHook(StartHook hook) { impl_->start_hook = std::move(hook); }

base::Error Server::Serve() {
  auto pause = kAcceptPauseMin;
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    int conn = ::accept4(impl_->fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    // Close's shutdown wakes a blocked accept, so closed is checked after accept returns. A
    // connection accepted during the close is dropped.
    if (impl_->closed) {
      if (conn >= 0) ::close(conn);
      return base::Error{.message = "http: server closed"};
    }
    if (conn < 0) {
      int err = errno;
      // These errors are transient and are retried at once, with no pause.
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
      if (permanentAcceptError(err)) return base::Errno("accept", err);
      // Out of descriptors, memory or buffers passes once connections end; until then
      // accepting again at once would only spin.
      auto wait = impl_->acceptFailed(err, pause);
      if (wait.count() > 0) {
        std::this_thread::sleep_for(wait);
        pause = std::min(pause * 2, kAcceptPauseMax);
      }
      continue;
    }
    pause = kAcceptPauseMin;
    impl_->admit(conn, from);
  }
}

void Server::Close() {
  // The exchange lets only the first call proceed, so an explicit Close followed by the destructor
  // is harmless.
  if (!impl_ || impl_->closed.exchange(true)) return;
  ::shutdown(impl_->fd, SHUT_RDWR);
  {
    std::lock_guard lock(impl_->mu);
    // Connections are only shut down here; each thread still closes its own descriptor.
    for (int c : impl_->conns) ::shutdown(c, SHUT_RDWR);
  }
  // The listening descriptor and the spare are closed only after the connection threads have
  // ended.
  impl_->tasks.Stop();
  ::close(impl_->fd);
  if (impl_->spare_fd >= 0) ::close(impl_->spare_fd);
}

// The server is destroyed when this returns, which runs Close.
base::Error ListenAndServe(const std::string& addr, Handler handler, ServeLimits limits,
                           std::string name, HeaderList own_headers) {
  auto server =
      Server::Listen(addr, std::move(handler), limits, std::move(name), std::move(own_headers));
  if (!server) return server.error();
  return (*server)->Serve();
}

}  // namespace stavelin::httpd
