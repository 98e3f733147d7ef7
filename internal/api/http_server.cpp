#include "internal/api/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace stavelin::api {

namespace {

using Clock = std::chrono::steady_clock;

// The limits of the request being read on one connection.
struct ConnState {
  Clock::time_point header_deadline;
  Clock::time_point request_deadline;
  bool headers_read = false;
  httplib::Request* req = nullptr;  // the request being served, as the library holds it
  bool close_after = false;         // its body was left unread: the connection cannot go on
};

// The connection served by this thread; the library's callbacks find their limits through it.
thread_local ConnState* current_conn = nullptr;

// waitFor polls fd for events until the deadline (none: for ever) and tells whether it may
// proceed; an error or hang-up also lets the caller proceed, so its call reports it.
bool waitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return (p.revents & (events | POLLERR | POLLHUP)) != 0;
  }
}

// ConnStream is one accepted connection as the library reads and writes it: reads are
// buffered (the library reads header lines byte by byte) and bounded by the request's limits;
// writes wait as long as the peer needs, since a streamed reply has no write limit.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, ConnState& state) : fd_(fd), state_(state) {}

  bool is_readable() const override { return pos_ < len_ || waitFor(fd_, POLLIN, deadline()); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, std::nullopt); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!waitFor(fd_, POLLIN, deadline())) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!waitFor(fd_, POLLOUT, std::nullopt)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) addrText(a, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) addrText(a, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Buffered tells whether the next request has already arrived in part.
  [[nodiscard]] bool Buffered() const { return pos_ < len_; }

 private:
  [[nodiscard]] Clock::time_point deadline() const {
    return state_.headers_read ? state_.request_deadline : state_.header_deadline;
  }
  static void addrText(const sockaddr_storage& a, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  int fd_;
  ConnState& state_;
  std::array<char, 16384> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

bool hasBody(const httplib::Request& req) {
  if (base::ToLower(req.get_header_value("Transfer-Encoding")).find("chunked") !=
      std::string::npos) {
    return true;
  }
  long long n = 0;
  return base::ParseInt(req.get_header_value("Content-Length"), n) && n > 0;
}

// An unread body stays on the connection, where its bytes would be taken for the next request;
// the reply then closes the connection instead.
void closeUnlessRead(bool read) {
  if (read || current_conn == nullptr || current_conn->req == nullptr) return;
  current_conn->close_after = true;
  current_conn->req->set_header("Connection", "close");
}

struct SplitAddr {
  std::string host;
  int port = 0;
};

base::Result<SplitAddr> splitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return base::Failf("listen tcp {}: missing port in address", addr);
  SplitAddr out{.host = addr.substr(0, colon)};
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
  auto fail = [&](std::string_view step, int err) {
    return base::Failf("listen tcp {}: {}: {}", addr, step, base::ErrnoText(err));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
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
    return base::Failf("listen tcp {}: lookup {}: no such host", addr, a.host);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  base::UniqueFd owned(fd);
  int one = 1;
  int zero = 0;
  // Failures of these options only cost a slower restart or IPv4 beside IPv6.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", errno);
  return owned.Release();
}

// Library is the HTTP library's server used for what it does well: parsing requests and
// writing replies. Connections, their threads and their limits are ours.
class Library final : public httplib::Server {
 public:
  bool Process(httplib::Stream& strm, bool& close) {
    return process_request(strm, false, close, [](httplib::Request& req) {
      if (current_conn == nullptr) return;
      current_conn->headers_read = true;
      current_conn->req = &req;
      // Byte ranges are for files; the handlers' replies are always sent whole.
      req.ranges.clear();
    });
  }
  void SetListening(int fd) { svr_sock_ = fd; }
};

}  // namespace

struct HttpServer::Impl {
  Library http;
  HttpHandler handler;
  ServeLimits limits;
  int fd = -1;
  int port = 0;
  std::atomic<bool> closed{false};
  // Guards conns and running.
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> conns;
  int running = 0;

  void setUp();
  void serveConnection(int conn);
};

void HttpServer::Impl::setUp() {
  http.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count());
  // A connection serves as many requests as its client sends; the library only names a count in
  // its Keep-Alive header.
  http.set_keep_alive_max_count(1000000);
  // Requests without a body are answered before the library reads anything more; requests that
  // may carry one reach the handler with a reader, so the handler decides how much it reads.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
        req.method == "DELETE") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Exchange ex{.req = req,
                .res = res,
                .ReadBody = [](const std::function<bool(std::string_view)>&) { return true; }};
    handler(ex);
    closeUnlessRead(!hasBody(req));
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    bool body_done = !hasBody(req);
    Exchange ex{
        .req = req, .res = res, .ReadBody = [&](const std::function<bool(std::string_view)>& take) {
          if (body_done) return true;
          bool stopped = false;
          bool ok = reader([&](const char* data, size_t n) {
            if (take(std::string_view(data, n))) return true;
            stopped = true;
            return false;
          });
          body_done = ok && !stopped;
          return body_done;
        }};
    handler(ex);
    closeUnlessRead(body_done);
  };
  const std::string any = "[\\s\\S]*";
  http.Post(any, with_body);
  http.Put(any, with_body);
  http.Patch(any, with_body);
  http.Delete(any, with_body);
}

void HttpServer::Impl::serveConnection(int conn) {
  int one = 1;
  // Replies are written in a few pieces; without this each would wait for the peer's ACK.
  (void)::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ConnState state;
  ConnStream strm(conn, state);
  auto start = Clock::now();
  for (size_t served = 0; !closed; ++served) {
    if (served > 0) {
      if (!strm.Buffered() && !waitFor(conn, POLLIN, Clock::now() + limits.idle)) break;
      start = Clock::now();
    }
    state = ConnState{.header_deadline = start + limits.header,
                      .request_deadline = start + limits.request};
    bool close = false;
    current_conn = &state;
    bool ok = http.Process(strm, close);
    current_conn = nullptr;
    if (!ok || close || state.close_after) break;
  }
  {
    std::lock_guard lock(mu);
    conns.erase(conn);
  }
  ::shutdown(conn, SHUT_RDWR);
  ::close(conn);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Close(); }

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& addr,
                                                             HttpHandler handler,
                                                             ServeLimits limits) {
  auto split = splitAddr(addr);
  if (!split) return std::unexpected(split.error());
  auto fd = listenSocket(addr, *split);
  if (!fd) return std::unexpected(fd.error());
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
  impl->fd = *fd;
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    impl->port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  // The library stops streaming replies when it thinks it has no listener; it has ours.
  impl->http.SetListening(*fd);
  impl->setUp();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::Port() const { return impl_->port; }

base::Error HttpServer::Serve() {
  for (;;) {
    int conn = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (impl_->closed) {
      if (conn >= 0) ::close(conn);
      return base::Error{.message = "http: server closed"};
    }
    if (conn < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors for now: wait a little for connections to end, as servers do.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return base::Errno("accept", err);
    }
    {
      std::lock_guard lock(impl_->mu);
      impl_->conns.insert(conn);
      ++impl_->running;
    }
    std::thread([impl = impl_.get(), conn] {
      try {
        impl->serveConnection(conn);
      } catch (...) {
        base::LogLine("api: connection ended by an unexpected exception");
      }
      std::lock_guard lock(impl->mu);
      --impl->running;
      impl->cv.notify_all();
    }).detach();
  }
}

void HttpServer::Close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  impl_->http.SetListening(INVALID_SOCKET);
  ::shutdown(impl_->fd, SHUT_RDWR);
  std::unique_lock lock(impl_->mu);
  for (int c : impl_->conns) ::shutdown(c, SHUT_RDWR);
  impl_->cv.wait(lock, [&] { return impl_->running == 0; });
  lock.unlock();
  ::close(impl_->fd);
}

base::Error ListenAndServe(const std::string& addr, HttpHandler handler, ServeLimits limits) {
  auto server = HttpServer::Listen(addr, std::move(handler), limits);
  if (!server) return server.error();
  return (*server)->Serve();
}

}  // namespace stavelin::api
