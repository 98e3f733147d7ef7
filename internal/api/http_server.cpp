#include "internal/api/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace stavelin::api {

namespace {

using Clock = std::chrono::steady_clock;

// Connection threads need far less stack than the 8 MiB that threads get by default; a smaller
// reservation keeps a full set of connections from taking the address space that the rest of
// the daemon needs. AddressSanitizer grows every frame, so its builds keep the default.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kThreadStack = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kThreadStack = 0;
#else
constexpr size_t kThreadStack = size_t{1} << 20;
#endif
#else
constexpr size_t kThreadStack = size_t{1} << 20;
#endif

// A flood of one kind of trouble is logged as one line a minute, not a line each.
constexpr auto kLogInterval = std::chrono::minutes(1);

// The pause after a failed accept doubles from the first to the last value while accepting
// keeps failing.
constexpr auto kAcceptPauseMin = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(1000);

// RateLog logs the first of a kind of event and then at most one line a minute, which counts
// the events since the last line.
class RateLog {
 public:
  void Note(const std::function<std::string(size_t count)>& text) {
    std::lock_guard lock(mu_);
    ++unlogged_;
    auto now = Clock::now();
    if (logged_ && now - *logged_ < kLogInterval) return;
    base::LogLine(text(unlogged_));
    logged_ = now;
    unlogged_ = 0;
  }

 private:
  // Guards logged_ and unlogged_.
  std::mutex mu_;
  std::optional<Clock::time_point> logged_;
  size_t unlogged_ = 0;
};

// Peer is a client's address as the caps count it and as the log names it.
struct Peer {
  std::string key;   // IPv4 address (also one mapped into IPv6), or an IPv6 address's /64
  std::string text;  // the whole address
};

Peer peerOf(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return {.key = host, .text = host};
  }
  if (ss.ss_family != AF_INET6) return {.key = "?", .text = "?"};
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], host, sizeof host);
    return {.key = host, .text = host};
  }
  ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  // One IPv6 client is commonly given a whole /64 and may use any address in it.
  in6_addr net = a.sin6_addr;
  std::memset(&net.s6_addr[8], 0, 8);
  char prefix[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &net, prefix, sizeof prefix);
  return {.key = std::string(prefix) + "/64", .text = host};
}

// Admission counts the open connections, in all and by client address, and those still
// reading their first request head, against the caps of the limits.
class Admission {
 public:
  explicit Admission(const ServeLimits& limits) : limits_(limits) {}

  // Admit counts a new connection from key; when a cap is reached it counts nothing and
  // names the cap.
  [[nodiscard]] std::optional<std::string> Admit(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& c = by_key_[key];
    std::optional<std::string> full;
    if (conns_ >= limits_.conns) {
      full = fmt::format("{} connections open", conns_);
    } else if (c.conns >= limits_.conns_per_address) {
      full = fmt::format("{} connections open from the address", c.conns);
    } else if (heads_ >= limits_.first_heads) {
      full = fmt::format("{} connections yet to send a request", heads_);
    } else if (c.heads >= limits_.first_heads_per_address) {
      full = fmt::format("{} connections from the address yet to send a request", c.heads);
    }
    if (full) {
      if (c.conns == 0) by_key_.erase(key);
      return full;
    }
    ++conns_;
    ++heads_;
    ++c.conns;
    ++c.heads;
    return std::nullopt;
  }
  // HeadDone: the connection's first request head has been read.
  void HeadDone(const std::string& key) {
    std::lock_guard lock(mu_);
    --heads_;
    --by_key_[key].heads;
  }
  // Leave: the connection has closed, in_head when it never sent a whole request head.
  void Leave(const std::string& key, bool in_head) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return;
    --conns_;
    --it->second.conns;
    if (in_head) {
      --heads_;
      --it->second.heads;
    }
    if (it->second.conns == 0) by_key_.erase(it);
  }

 private:
  struct Count {
    size_t conns = 0;
    size_t heads = 0;
  };
  const ServeLimits& limits_;
  // Guards the counts below.
  std::mutex mu_;
  size_t conns_ = 0;
  size_t heads_ = 0;
  std::unordered_map<std::string, Count> by_key_;
};

// One admitted connection, as its thread holds it.
struct Conn {
  int fd = -1;
  Peer peer;
  Admission* admission = nullptr;
  bool in_head = true;  // its first request head is still being read
};

// The limits of the request being read on one connection.
struct ConnState {
  Clock::time_point header_deadline;
  Clock::time_point request_deadline;
  bool headers_read = false;
  httplib::Request* req = nullptr;  // the request being served, as the library holds it
  bool close_after = false;         // the connection cannot go on after this reply
  bool bad_framing = false;         // the head leaves unclear where the body ends
  size_t head_bytes = 0;            // of the head read so far
  size_t line_bytes = 0;            // of its current line
  bool head_cut = false;            // the head ran past its bounds
  Conn* conn = nullptr;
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

// unacknowledged is the count of bytes sent on fd that the peer has not acknowledged yet; -1
// when the socket cannot tell.
int unacknowledged(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// ConnStream is one accepted connection as the library reads and writes it: reads are
// buffered (the library reads header lines byte by byte) and bounded by the request's limits,
// the head's also in size; writes wait as long as the peer goes on taking bytes.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, ConnState& state, const ServeLimits& limits)
      : fd_(fd), state_(state), limits_(limits) {}

  bool is_readable() const override { return pos_ < len_ || waitFor(fd_, POLLIN, deadline()); }
  bool is_writable() const override { return waitWritable(); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (state_.head_cut) return 0;
      if (!waitFor(fd_, POLLIN, deadline())) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    if (!state_.headers_read) return readHead(ptr, size);
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!waitWritable()) return -1;
      // Never blocking in send: a send that waits for room does not see the peer stall.
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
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

  // readHead hands over buffered bytes of the request head while it stays within its bounds.
  // Past them the head reads as ended: the library then finds it incomplete or too long and
  // answers 400 or 414, and nothing more of it is taken in. A line is let run one byte past
  // its bound so that the library's own length check is the one that refuses it.
  ssize_t readHead(char* ptr, size_t size) {
    size_t n = 0;
    while (n < size && pos_ < len_) {
      if (state_.line_bytes > limits_.head_line || state_.head_bytes >= limits_.head_bytes) {
        state_.head_cut = true;
        break;
      }
      char c = buf_[pos_++];
      ptr[n++] = c;
      ++state_.head_bytes;
      state_.line_bytes = c == '\n' ? 0 : state_.line_bytes + 1;
    }
    return static_cast<ssize_t>(n);
  }

  // waitWritable waits until fd takes more bytes. It gives up once the peer has acknowledged
  // nothing for the write-stall limit: a client that reads, however slowly, keeps its reply
  // going, and one that has stopped reading lets its connection go.
  bool waitWritable() const {
    const auto stall = limits_.write_stall;
    const auto slice = std::clamp<std::chrono::milliseconds>(
        stall / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    auto progress = Clock::now();
    int queued = unacknowledged(fd_);
    for (;;) {
      if (waitFor(fd_, POLLOUT, Clock::now() + slice)) return true;
      auto now = Clock::now();
      int left = unacknowledged(fd_);
      if (left < 0) return false;
      if (left < queued) progress = now;
      queued = left;
      if (now - progress >= stall) {
        // What the client never took is dropped at the close rather than left for the kernel
        // to go on offering it.
        linger off{.l_onoff = 1, .l_linger = 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
        return false;
      }
    }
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
  const ServeLimits& limits_;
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

// closeAfter ends the connection after this reply and says so in it.
void closeAfter(httplib::Request& req) {
  if (current_conn != nullptr) current_conn->close_after = true;
  req.headers.erase("Connection");
  req.set_header("Connection", "close");
}

// An unread body stays on the connection, where its bytes would be taken for the next request;
// the reply then closes the connection instead.
void closeUnlessRead(bool read) {
  if (read || current_conn == nullptr || current_conn->req == nullptr) return;
  closeAfter(*current_conn->req);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// checkFraming judges how the head says where the body ends. A Transfer-Encoding other than
// chunked alone, or a Content-Length that is not one plain number, leaves that unclear: the
// request is refused, as the library and a client could disagree on where the next one starts.
// A head with both is read as chunked, and its connection closed after the reply.
void checkFraming(ConnState& state, httplib::Request& req) {
  auto te = req.headers.equal_range("Transfer-Encoding");
  auto cl = req.headers.equal_range("Content-Length");
  size_t te_count = static_cast<size_t>(std::distance(te.first, te.second));
  bool bad = te_count > 1 ||
             (te_count == 1 && base::ToLower(base::TrimSpace(te.first->second)) != "chunked");
  for (auto it = cl.first; it != cl.second; ++it) {
    if (!allDigits(it->second) || it->second != cl.first->second) bad = true;
  }
  state.bad_framing = bad;
  if (te_count > 0 && cl.first != cl.second) closeAfter(req);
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
      checkFraming(*current_conn, req);
      if (Conn* c = current_conn->conn; c != nullptr && c->in_head) {
        c->in_head = false;
        c->admission->HeadDone(c->peer.key);
      }
    });
  }
  void SetListening(int fd) { svr_sock_ = fd; }
};

// startThread runs work in a detached thread with a connection's stack.
bool startThread(std::function<void()> work) {
  auto job = std::make_unique<std::function<void()>>(std::move(work));
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (kThreadStack > 0) (void)::pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_t thread;
  int rc = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(arg));
        (*owned)();
        return nullptr;
      },
      job.get());
  (void)::pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  (void)job.release();  // the thread owns it now
  return true;
}

// Accept errors that no pause mends: the listener itself is unusable.
bool permanentAcceptError(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT || err == EOPNOTSUPP;
}

}  // namespace

struct HttpServer::Impl {
  Library http;
  HttpHandler handler;
  ServeLimits limits;
  Admission admission{limits};
  HttpServer::StartThread start_thread = startThread;
  int fd = -1;
  int port = 0;
  // Held open so that, with every descriptor taken, a waiting connection can still be taken
  // from the backlog and closed rather than left there.
  int spare_fd = -1;
  std::atomic<bool> closed{false};
  // Guards conns and running.
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> conns;
  int running = 0;

  RateLog refused_log;
  RateLog thread_log;
  RateLog accept_log;

  void setUp();
  void admit(int fd, const sockaddr_storage& from);
  void serveConnection(Conn& conn);
  // acceptFailed deals with a failed accept that a later one may mend; it tells how long to
  // pause before the next.
  std::chrono::milliseconds acceptFailed(int err, std::chrono::milliseconds pause);
};

void HttpServer::Impl::setUp() {
  http.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count());
  // A connection serves as many requests as its client sends; the library only names a count in
  // its Keep-Alive header.
  http.set_keep_alive_max_count(1000000);
  // The library answers a head it cannot read (400, 414) itself; whatever follows that head on
  // the connection is no request, so the reply closes it. The request is the library's own
  // object, which it hands over read-only.
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response&) {
        if (current_conn != nullptr && !current_conn->headers_read) {
          closeAfter(const_cast<httplib::Request&>(req));
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  // Requests without a body are answered before the library reads anything more; requests that
  // may carry one reach the handler with a reader, so the handler decides how much it reads.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (current_conn != nullptr && current_conn->bad_framing && current_conn->req != nullptr) {
      res.status = 400;
      closeAfter(*current_conn->req);
      return httplib::Server::HandlerResponse::Handled;
    }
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

void HttpServer::Impl::serveConnection(Conn& conn) {
  int one = 1;
  // Replies are written in a few pieces; without this each would wait for the peer's ACK.
  (void)::setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ConnState state;
  ConnStream strm(conn.fd, state, limits);
  auto start = Clock::now();
  for (size_t served = 0; !closed; ++served) {
    if (served > 0) {
      if (!strm.Buffered() && !waitFor(conn.fd, POLLIN, Clock::now() + limits.idle)) break;
      start = Clock::now();
    }
    state = ConnState{.header_deadline = start + limits.header,
                      .request_deadline = start + limits.request,
                      .conn = &conn};
    bool close = false;
    current_conn = &state;
    bool ok = http.Process(strm, close);
    current_conn = nullptr;
    // A head the library could not read leaves the rest of the stream without a frame: what
    // follows it must not be taken for the next request.
    if (!ok || close || state.close_after || !state.headers_read) break;
  }
}

void HttpServer::Impl::admit(int fd, const sockaddr_storage& from) {
  Peer peer = peerOf(from);
  if (auto full = admission.Admit(peer.key)) {
    ::close(fd);
    refused_log.Note([&](size_t n) {
      return fmt::format("api: closed {} new connection{} at once ({}; the latest from {})", n,
                         n == 1 ? "" : "s", *full, peer.text);
    });
    return;
  }
  {
    std::lock_guard lock(mu);
    conns.insert(fd);
    ++running;
  }
  bool started = false;
  try {
    auto conn = std::make_shared<Conn>(Conn{.fd = fd, .peer = peer, .admission = &admission});
    started = start_thread([this, conn] {
      try {
        serveConnection(*conn);
      } catch (...) {
        base::LogLine("api: connection ended by an unexpected exception");
      }
      admission.Leave(conn->peer.key, conn->in_head);
      {
        std::lock_guard lock(mu);
        conns.erase(conn->fd);
      }
      ::shutdown(conn->fd, SHUT_RDWR);
      ::close(conn->fd);
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    });
  } catch (...) {
    started = false;
  }
  if (started) return;
  admission.Leave(peer.key, true);
  {
    std::lock_guard lock(mu);
    conns.erase(fd);
    --running;
    cv.notify_all();
  }
  ::close(fd);
  thread_log.Note([&](size_t n) {
    return fmt::format(
        "api: could not start a thread for {} connection{}; closed {} (the latest from {})", n,
        n == 1 ? "" : "s", n == 1 ? "it" : "them", peer.text);
  });
}

std::chrono::milliseconds HttpServer::Impl::acceptFailed(int err, std::chrono::milliseconds pause) {
  bool closed_one = false;
  if ((err == EMFILE || err == ENFILE) && spare_fd >= 0) {
    ::close(spare_fd);
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      ::close(conn);
      closed_one = true;
    }
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  accept_log.Note([&](size_t n) {
    return fmt::format("api: accepting a connection: {} ({} failure{}{})", base::ErrnoText(err), n,
                       n == 1 ? "" : "s", closed_one ? "; the waiting connection closed" : "");
  });
  return closed_one ? std::chrono::milliseconds(0) : pause;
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
  impl->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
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

void HttpServer::SetStartThread(StartThread start) { impl_->start_thread = std::move(start); }

base::Error HttpServer::Serve() {
  auto pause = kAcceptPauseMin;
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    int conn = ::accept4(impl_->fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (impl_->closed) {
      if (conn >= 0) ::close(conn);
      return base::Error{.message = "http: server closed"};
    }
    if (conn < 0) {
      int err = errno;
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

void HttpServer::Close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  impl_->http.SetListening(INVALID_SOCKET);
  ::shutdown(impl_->fd, SHUT_RDWR);
  std::unique_lock lock(impl_->mu);
  for (int c : impl_->conns) ::shutdown(c, SHUT_RDWR);
  impl_->cv.wait(lock, [&] { return impl_->running == 0; });
  lock.unlock();
  ::close(impl_->fd);
  if (impl_->spare_fd >= 0) ::close(impl_->spare_fd);
}

base::Error ListenAndServe(const std::string& addr, HttpHandler handler, ServeLimits limits) {
  auto server = HttpServer::Listen(addr, std::move(handler), limits);
  if (!server) return server.error();
  return (*server)->Serve();
}

}  // namespace stavelin::api
