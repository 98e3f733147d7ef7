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
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>

#include "internal/api/rate_log.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace stavelin::api {

namespace {

using Clock = std::chrono::steady_clock;
namespace http = boost::beast::http;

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

// The pause after a failed accept doubles from the first to the last value while accepting
// keeps failing.
constexpr auto kAcceptPauseMin = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(1000);

// Bytes read from a connection at a time.
constexpr size_t kReadPiece = 16384;

// A connection that the server ends after a reply is drained for at most this long and this
// much, so that its client reads the reply (Wire::Linger).
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = size_t{4} << 20;
// At most this many connections linger at once; the others close at once.
constexpr size_t kLingering = 64;

// Peer is a client's address as the caps count it and as the log names it.
struct Peer {
  std::string key;   // IPv4 address (also one mapped into IPv6), or an IPv6 address's /64
  std::string text;  // the whole address
  int port = 0;
};

Peer peerOf(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return {.key = host, .text = host, .port = ntohs(a.sin_port)};
  }
  if (ss.ss_family != AF_INET6) return {.key = "?", .text = "?"};
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], host, sizeof host);
    return {.key = host, .text = host, .port = ntohs(a.sin6_port)};
  }
  ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  // One IPv6 client is commonly given a whole /64 and may use any address in it.
  in6_addr net = a.sin6_addr;
  std::memset(&net.s6_addr[8], 0, 8);
  char prefix[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &net, prefix, sizeof prefix);
  return {.key = std::string(prefix) + "/64", .text = host, .port = ntohs(a.sin6_port)};
}

// Slot is an admitted connection as admission counts it.
struct Slot {
  enum class State { kStartup, kBusy, kIdle };
  std::string key;
  int fd = -1;
  State state = State::kStartup;
  bool signed_in = false;  // a request of it carried the valid token
  bool in_room = false;    // holds a place kept for signed-in connections, not yet shown
  bool slow = false;       // a startup past its grace
  bool taken_back = false;
  Clock::time_point since;          // when it entered its state
  std::list<Slot*>::iterator wait;  // in startups_ or an idle list
};

// Admission gives connections their places: in all, by client address, and among those yet
// to send a first request head, and it takes places back from idle connections when a new one
// needs one. Connections that have shown the valid token have room of their own.
class Admission {
 public:
  explicit Admission(const ServeLimits& limits)
      : limits_(limits), random_(std::random_device{}()) {}

  // Admit gives a new connection from key a place and returns its slot, or names why it has
  // none. The connection whose place it took, if any, has been shut down.
  [[nodiscard]] std::variant<Slot*, std::string> Admit(const std::string& key, int fd) {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    ageStartups(now);
    auto& count = by_key_[key];
    auto refuse = [&](std::string why) -> std::variant<Slot*, std::string> {
      if (count.conns == 0) by_key_.erase(key);
      return why;
    };
    if (count.slow >= limits_.slow_per_address) {
      return refuse(
          fmt::format("{} connections from the address yet to send a request", count.slow));
    }
    // The random drop falls on addresses that hold slow connections themselves: a client
    // that sends its requests, as the administrator's does, is never dropped for the others'.
    if (slow_ >= limits_.drop_start && count.slow > 0 &&
        std::uniform_real_distribution<double>()(random_) < dropChance()) {
      return refuse(fmt::format("{} connections yet to send a request", slow_));
    }
    bool in_room = false;
    if (count.conns >= limits_.conns_per_address) {
      // The address makes room among its own connections only.
      if (!takeBack(pick(&key, now))) {
        return refuse(fmt::format("{} connections open from the address", count.conns));
      }
    } else if (conns_ - signed_in_ - in_room_ >= limits_.conns - limits_.signed_in_room ||
               conns_ >= limits_.conns) {
      // Places are taken only from addresses that hold more than this one, so a flood that
      // opens again whatever it loses takes places from itself, and a client that holds
      // the fewest, as the administrator's does, comes first.
      if (!takeBack(pick(nullptr, now, count.conns))) {
        // The kept room is for an address that holds nothing but signed-in connections.
        if (conns_ >= limits_.conns || count.conns > count.signed_in) {
          return refuse(fmt::format("{} connections open", conns_));
        }
        in_room = true;
      }
    }
    auto* slot = new Slot{.key = key, .fd = fd, .in_room = in_room, .since = now};
    slot->wait = startups_.insert(startups_.end(), slot);
    if (first_fresh_ == startups_.end()) first_fresh_ = slot->wait;
    ++conns_;
    ++count.conns;
    if (in_room) ++in_room_;
    return slot;
  }

  // Busy: the connection is reading a request, the first one's head complete or a later one
  // begun. False when its place was taken back meanwhile.
  [[nodiscard]] bool Busy(Slot* slot) {
    std::lock_guard lock(mu_);
    if (slot->taken_back) return false;
    unlist(slot);
    slot->state = Slot::State::kBusy;
    return true;
  }
  // Idle: the connection waits for its next request; its place may be taken back. False when
  // it already has been.
  [[nodiscard]] bool Idle(Slot* slot) {
    std::lock_guard lock(mu_);
    if (slot->taken_back) return false;
    slot->state = Slot::State::kIdle;
    slot->since = Clock::now();
    auto& list = slot->signed_in ? idle_signed_in_ : idle_;
    slot->wait = list.insert(list.end(), slot);
    return true;
  }
  // SignedIn: a request of the connection carried the valid token.
  void SignedIn(Slot* slot) {
    std::lock_guard lock(mu_);
    if (slot->taken_back || slot->signed_in) return;
    slot->signed_in = true;
    ++signed_in_;
    ++by_key_[slot->key].signed_in;
    if (slot->in_room) {
      slot->in_room = false;
      --in_room_;
    }
  }
  // Leave: the connection has closed; its slot is gone.
  void Leave(Slot* slot) {
    {
      std::lock_guard lock(mu_);
      if (!slot->taken_back) release(slot);
    }
    delete slot;
  }

 private:
  struct Count {
    size_t conns = 0;
    size_t slow = 0;
    size_t signed_in = 0;
  };

  [[nodiscard]] double dropChance() const {
    if (limits_.drop_full <= limits_.drop_start) return limits_.drop_most;
    double over = static_cast<double>(slow_ - limits_.drop_start) /
                  static_cast<double>(limits_.drop_full - limits_.drop_start);
    return limits_.drop_rate + (limits_.drop_most - limits_.drop_rate) * std::min(over, 1.0);
  }

  // ageStartups marks the startups past their grace as slow. startups_ is in the order of
  // admission, so they are the ones before first_fresh_.
  void ageStartups(Clock::time_point now) {
    while (first_fresh_ != startups_.end() &&
           now - (*first_fresh_)->since >= limits_.startup_grace) {
      Slot* s = *first_fresh_;
      s->slow = true;
      ++slow_;
      ++by_key_[s->key].slow;
      ++first_fresh_;
    }
  }

  // pick chooses the connection whose place a new one takes: the slow startup that has
  // waited longest, else the connection idle longest that has not shown the token, once it has
  // been idle for the grace of a startup (a client that sends its next request at once is
  // never idle that long). With key, of key's own connections only; else of addresses that
  // hold more than holding connections. A signed-in connection's place is never taken: a
  // stranger could otherwise take the administrator's, and then every place they might come
  // back to.
  [[nodiscard]] Slot* pick(const std::string* key, Clock::time_point now, size_t holding = 0) {
    auto mine = [&](const Slot* s) {
      if (key != nullptr) return s->key == *key;
      auto it = by_key_.find(s->key);
      return it != by_key_.end() && it->second.conns > holding;
    };
    for (Slot* s : startups_) {
      if (!s->slow) break;
      if (mine(s)) return s;
    }
    for (Slot* s : idle_) {
      if (now - s->since < limits_.startup_grace) break;
      if (mine(s)) return s;
    }
    return nullptr;
  }

  // takeBack ends the connection of slot, whose place is given to a new one at once.
  bool takeBack(Slot* slot) {
    if (slot == nullptr) return false;
    release(slot);
    slot->taken_back = true;
    // Its thread wakes from its wait on the socket and finds its place gone.
    ::shutdown(slot->fd, SHUT_RDWR);
    ++taken_back_;
    return true;
  }

  void unlist(Slot* slot) {
    switch (slot->state) {
      case Slot::State::kStartup:
        if (slot->wait == first_fresh_) ++first_fresh_;
        if (slot->slow) {
          slot->slow = false;
          --slow_;
          --by_key_[slot->key].slow;
        }
        startups_.erase(slot->wait);
        break;
      case Slot::State::kIdle:
        (slot->signed_in ? idle_signed_in_ : idle_).erase(slot->wait);
        break;
      case Slot::State::kBusy:
        break;
    }
  }

  void release(Slot* slot) {
    unlist(slot);
    slot->state = Slot::State::kBusy;
    --conns_;
    if (slot->signed_in) --signed_in_;
    if (slot->in_room) --in_room_;
    auto it = by_key_.find(slot->key);
    if (it == by_key_.end()) return;
    if (slot->signed_in) --it->second.signed_in;
    if (--it->second.conns == 0) by_key_.erase(it);
  }

  const ServeLimits& limits_;
  // Guards everything below.
  std::mutex mu_;
  std::minstd_rand random_;
  size_t conns_ = 0;
  size_t signed_in_ = 0;
  size_t in_room_ = 0;
  size_t slow_ = 0;
  size_t taken_back_ = 0;
  std::list<Slot*> startups_;  // in the order they came
  std::list<Slot*>::iterator first_fresh_ = startups_.end();
  std::list<Slot*> idle_;            // those that have not shown the token, idle longest first
  std::list<Slot*> idle_signed_in_;  // the others
  std::unordered_map<std::string, Count> by_key_;
};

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

// Wire is one accepted connection as requests are read from it and replies written to it:
// reads are buffered and bounded by a deadline, and writes go on as long as the peer takes
// bytes, with one limit on the lack of progress of a whole reply.
class Wire {
 public:
  Wire(int fd, const ServeLimits& limits) : fd_(fd), limits_(limits) { in_.reserve(kReadPiece); }

  [[nodiscard]] int Fd() const { return fd_; }
  // Unread is what has been read from the connection and not yet consumed.
  [[nodiscard]] std::string_view Unread() const { return std::string_view(in_).substr(pos_); }
  void Consume(size_t n) {
    pos_ += n;
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
  }
  [[nodiscard]] bool Buffered() const { return pos_ < in_.size(); }

  // Fill reads more bytes by the deadline; false at the peer's close, an error or the
  // deadline. The unread bytes before them stay in one piece.
  [[nodiscard]] bool Fill(Clock::time_point deadline) {
    if (!waitFor(fd_, POLLIN, deadline)) return false;
    if (pos_ > 0) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    size_t had = in_.size();
    in_.resize(had + kReadPiece);
    ssize_t n;
    do {
      n = ::recv(fd_, in_.data() + had, kReadPiece, 0);
    } while (n < 0 && errno == EINTR);
    in_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return n > 0;
  }

  // Linger lets a client that is still sending read the reply that ends its connection: the
  // server stops writing and drops what arrives until the client closes, for a moment at
  // most. Without it the kernel answers those bytes with a reset, and the client's stack may
  // throw the reply away with the connection.
  void LingerAtClose() { linger_ = true; }
  void Linger() {
    if (failed_ || !linger_) return;
    ::shutdown(fd_, SHUT_WR);
    const auto until = Clock::now() + kLingerTime;
    std::array<char, kReadPiece> sink;
    for (size_t dropped = 0; dropped < kLingerBytes && waitFor(fd_, POLLIN, until);) {
      ssize_t n = ::recv(fd_, sink.data(), sink.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  // StartReply starts the clock of a reply's progress.
  void StartReply() {
    progress_ = Clock::now();
    queued_ = unacknowledged(fd_);
  }

  // Write sends all of data; false once the connection failed or the reply has made no
  // progress for the write-stall limit.
  [[nodiscard]] bool Write(std::string_view data) {
    while (!data.empty()) {
      if (!failed_ && !waitWritable()) failed_ = true;
      if (failed_) return false;
      // Never blocking in send: a send that waits for room does not see the peer stall.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        queued_ += static_cast<int>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        failed_ = true;
      }
    }
    return true;
  }

 private:
  // waitWritable waits until fd takes more bytes. It gives up once the peer has acknowledged
  // nothing of the reply for the write-stall limit: a client that reads, however slowly, keeps
  // its reply going, and one that has stopped reading lets its connection go. The clock runs
  // over the whole reply, its head and its body alike.
  bool waitWritable() {
    const auto stall = limits_.write_stall;
    const auto slice = std::clamp<std::chrono::milliseconds>(
        stall / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    for (;;) {
      int left = unacknowledged(fd_);
      if (left < 0) return false;
      auto now = Clock::now();
      if (left < queued_) progress_ = now;
      queued_ = left;
      if (now - progress_ >= stall) {
        // What the client never took is dropped at the close rather than left for the kernel
        // to go on offering it.
        linger off{.l_onoff = 1, .l_linger = 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
        return false;
      }
      auto until = std::min(now + slice, progress_ + stall);
      if (waitFor(fd_, POLLOUT, until)) return true;
    }
  }

  int fd_;
  const ServeLimits& limits_;
  std::string in_;
  size_t pos_ = 0;
  Clock::time_point progress_;
  int queued_ = 0;
  bool failed_ = false;
  bool linger_ = false;
};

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

// RequestParser reads one request with the strict parser of Boost.Beast into the HTTP
// library's request record, which the handlers know: the method, the target and the fields
// exactly as sent, and the body handed on in pieces as it is decoded.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(httplib::Request& req) : req_(req) {}

  [[nodiscard]] int Version() const { return version_; }
  // Take is where the body's pieces go; it returns false to stop.
  void SetTake(const std::function<bool(std::string_view)>* take) { take_ = take; }
  [[nodiscard]] bool Stopped() const { return stopped_; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    version_ = version;
    ec = {};
  }
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::beast::error_code& ec) override {
    ec = {};
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override {
    // The fields of a chunked body's trailer are not the request's: they are dropped.
    if (!header_done_) {
      req_.headers.emplace(std::string(name.data(), name.size()),
                           std::string(value.data(), value.size()));
    }
    ec = {};
  }
  void on_header_impl(boost::beast::error_code& ec) override {
    header_done_ = true;
    ec = {};
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code& ec) override {
    ec = {};
  }
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    ec = {};
    return hand(body);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code& ec) override {
    ec = {};
  }
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override {
    ec = {};
    return hand(body);
  }
  void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

  size_t hand(boost::beast::string_view body) {
    if (!stopped_ && take_ != nullptr && !(*take_)(std::string_view(body.data(), body.size()))) {
      stopped_ = true;
    }
    return body.size();
  }

  httplib::Request& req_;
  const std::function<bool(std::string_view)>* take_ = nullptr;
  bool header_done_ = false;
  bool stopped_ = false;
  int version_ = 11;
};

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

// framingFault names what in a parsed request head leaves unclear where the request ends or
// what it is for, as HTTP/1.1 demands that a server refuse it; nullopt when nothing does.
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
  return std::nullopt;
}

// pathOf is the path of a request target: an absolute-form target is cut to its path.
std::string_view pathOf(std::string_view target) {
  if (!target.starts_with('/')) {
    auto scheme = target.find("://");
    auto slash =
        scheme == std::string_view::npos ? std::string_view::npos : target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

// fillRequest sets what the handlers read of a request beside its head: the decoded path, the
// query's parameters and the peer.
void fillRequest(httplib::Request& req, const Peer& peer) {
  req.path = httplib::detail::decode_url(std::string(pathOf(req.target)), false);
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
}

std::string reasonOf(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string("Unknown") : std::string(r.data(), r.size());
}

// The fields that the layer writes itself; a handler's own are left out.
bool framingField(const std::string& name) {
  std::string n = base::ToLower(name);
  return n == "content-length" || n == "transfer-encoding" || n == "connection" ||
         n == "keep-alive";
}

// refusal is the layer's own answer to a request it does not serve: no body, and the
// connection closed after it.
std::string refusal(int status) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                     reasonOf(status));
}

// writeReply sends the handler's reply; false when the connection failed during it. close:
// the connection ends after it (the head says so). A reply to HEAD has the head alone.
bool writeReply(Wire& wire, int version, bool head_only, httplib::Response& res, bool& close) {
  int status = res.status == -1 ? 200 : res.status;
  const bool no_body = status < 200 || status == 204 || status == 304;
  const bool provided = static_cast<bool>(res.content_provider_);
  // HTTP/1.0 knows no chunks: a reply of unknown length ends with the connection.
  const bool chunked = provided && res.is_chunked_content_provider_ && !no_body && version == 11;
  const bool until_close = provided && res.content_length_ == 0 && !chunked && !no_body;
  if (until_close) close = true;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonOf(status));
  for (const auto& [name, value] : res.headers) {
    if (framingField(name)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!no_body && !until_close) {
    head += fmt::format("Content-Length: {}\r\n", provided ? res.content_length_ : res.body.size());
  }
  if (close) {
    head += "Connection: close\r\n";
  } else if (version == 10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  wire.StartReply();
  if (head_only || no_body) return wire.Write(head);
  if (!provided) {
    // A small body goes in one write with its head; a large one is not copied for it.
    if (res.body.size() > kReadPiece) return wire.Write(head) && wire.Write(res.body);
    head += res.body;
    return wire.Write(head);
  }
  if (!wire.Write(head)) return false;

  bool ok = true;
  bool done = false;
  size_t offset = 0;
  httplib::DataSink sink;
  sink.write = [&](const char* data, size_t n) {
    if (!ok || n == 0) return ok;
    if (chunked) {
      ok = wire.Write(fmt::format("{:x}\r\n", n)) && wire.Write(std::string_view(data, n)) &&
           wire.Write("\r\n");
    } else {
      ok = wire.Write(std::string_view(data, n));
    }
    offset += n;
    return ok;
  };
  sink.done = [&] {
    if (done) return;
    done = true;
    if (chunked && ok) ok = wire.Write("0\r\n\r\n");
  };
  sink.is_writable = [&] { return ok; };
  if (res.content_length_ > 0) {
    while (ok && offset < res.content_length_) {
      size_t before = offset;
      if (!res.content_provider_(offset, res.content_length_ - offset, sink)) ok = false;
      if (offset == before && ok) ok = false;  // a provider that gives nothing would spin
    }
  } else {
    while (ok && !done) {
      if (!res.content_provider_(offset, 0, sink)) ok = false;
    }
  }
  res.content_provider_success_ = ok;
  return ok;
}

}  // namespace

struct HttpServer::Impl {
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
  // Connections draining after their last reply.
  std::atomic<size_t> lingering{0};
  // Guards conns and running.
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> conns;
  int running = 0;

  std::unique_ptr<RateLog> refused_log;
  std::unique_ptr<RateLog> thread_log;
  std::unique_ptr<RateLog> accept_log;

  void admit(int fd, const sockaddr_storage& from);
  // serveConnection serves the connection's requests; it gives slot up (and sets it null) before
  // the connection lingers.
  void serveConnection(int fd, const Peer& peer, Slot*& slot);
  // serveOne reads one request from wire and answers it; it tells whether the connection may
  // carry another.
  bool serveOne(Wire& wire, const Peer& peer, Slot* slot, bool first);
  // acceptFailed deals with a failed accept that a later one may mend; it tells how long to
  // pause before the next.
  std::chrono::milliseconds acceptFailed(int err, std::chrono::milliseconds pause);
};

bool HttpServer::Impl::serveOne(Wire& wire, const Peer& peer, Slot* slot, bool first) {
  const auto start = Clock::now();
  const auto header_deadline = start + limits.header;
  const auto request_deadline = start + limits.request;
  httplib::Request req;
  httplib::Response res;
  RequestParser parser(req);
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.head_bytes, UINT32_MAX)));
  // The handlers read what they need and no more. (No limit at all would be boost::none, which
  // the parser of Boost 1.74 takes as a limit below every length.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto refuse = [&](int status) {
    wire.StartReply();
    if (wire.Write(refusal(status))) wire.LingerAtClose();
    return false;
  };

  // The head: read until it is whole, each line and the whole within their bounds. The parser
  // takes what it has parsed even when it needs more, so the lines are checked as they come.
  size_t scanned = 0;  // of the unread bytes, those whose lines were checked
  size_t line = 0;     // the length of the line being read, its CR not counted
  bool request_line = true;
  bool blank_line = false;  // the empty line that ends the head has been seen
  size_t head_size = 0;
  for (;;) {
    std::string_view unread = wire.Unread();
    for (; scanned < unread.size() && !blank_line; ++scanned) {
      char c = unread[scanned];
      if (c == '\n') {
        blank_line = line == 0 && !request_line;
        line = 0;
        request_line = false;
      } else if (line == 0 && !request_line && (c == ' ' || c == '\t')) {
        // A field folded onto the next line: readers that unfold it and readers that do not
        // disagree on the fields, the framing ones among them.
        return refuse(400);
      } else if (c != '\r' && ++line > limits.head_line) {
        return refuse(request_line ? 414 : 400);
      }
    }
    if (!unread.empty()) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::const_buffer(unread.data(), unread.size()), ec);
      wire.Consume(used);
      scanned -= used;
      head_size += used;
      if (!ec && parser.is_header_done()) break;
      if (ec != http::error::need_more) return refuse(400);
      if (head_size + wire.Unread().size() >= limits.head_bytes) return refuse(400);
    }
    if (!wire.Fill(header_deadline)) return false;
  }
  if (first && !admission.Busy(slot)) return false;
  const int version = parser.Version();
  if (version != 10 && version != 11) return refuse(505);
  if (framingFault(req, version)) return refuse(400);
  fillRequest(req, peer);
  // Byte ranges are for files; the handlers' replies are always sent whole.
  req.ranges.clear();

  bool framing_broken = false;
  bool continued = false;
  Exchange ex{
      .req = req, .res = res, .ReadBody = [&](const std::function<bool(std::string_view)>& take) {
        if (parser.is_done()) return true;
        if (!continued && version == 11 &&
            base::ToLower(req.get_header_value("Expect")) == "100-continue") {
          continued = true;
          if (!wire.Buffered()) {
            wire.StartReply();
            if (!wire.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
          }
        }
        parser.SetTake(&take);
        for (;;) {
          if (parser.is_done()) break;
          std::string_view unread = wire.Unread();
          if (!unread.empty()) {
            boost::beast::error_code ec;
            size_t used = parser.put(boost::asio::const_buffer(unread.data(), unread.size()), ec);
            wire.Consume(used);
            if (ec && ec != http::error::need_more) {
              framing_broken = true;
              break;
            }
            if (parser.Stopped()) break;
            if (used > 0 || parser.is_done()) continue;
          }
          if (!wire.Fill(request_deadline)) break;
        }
        parser.SetTake(nullptr);
        return parser.is_done() && !parser.Stopped();
      }};
  handler(ex);
  if (ex.signed_in) admission.SignedIn(slot);
  if (framing_broken) return refuse(400);

  // A body the handler did not take whole closes the connection, whatever of it was read.
  bool close = closed || !parser.keep_alive() || !parser.is_done() || parser.Stopped();
  // A connection let into the room kept for signed-in ones without having shown the token
  // gives its place back at once, with an answer too short to be held up by reading slowly.
  if (slot->in_room && !slot->signed_in) {
    res = httplib::Response();
    res.status = 503;
    close = true;
  }
  if (!writeReply(wire, version, req.method == "HEAD", res, close)) return false;
  if (close) wire.LingerAtClose();
  return !close;
}

void HttpServer::Impl::serveConnection(int fd, const Peer& peer, Slot*& slot) {
  int one = 1;
  // Replies are written in a few pieces; without this each would wait for the peer's ACK.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  Wire wire(fd, limits);
  for (bool first = true; !closed; first = false) {
    if (!first) {
      if (!admission.Idle(slot)) break;
      if (!wire.Buffered() && !waitFor(fd, POLLIN, Clock::now() + limits.idle)) break;
      if (!admission.Busy(slot)) break;
    }
    if (!serveOne(wire, peer, slot, first)) break;
  }
  // The connection has no place any more while it lingers; the lingering ones are bounded
  // apart, or a client that never closes could hold a thread for each place it gave back.
  admission.Leave(slot);
  slot = nullptr;
  if (lingering.fetch_add(1) < kLingering) wire.Linger();
  lingering.fetch_sub(1);
}

void HttpServer::Impl::admit(int fd, const sockaddr_storage& from) {
  Peer peer = peerOf(from);
  auto admitted = admission.Admit(peer.key, fd);
  if (auto* why = std::get_if<std::string>(&admitted)) {
    ::close(fd);
    refused_log->Note([why = *why, from = peer.text](size_t n) {
      return fmt::format("api: closed {} new connection{} at once ({}; the latest from {})", n,
                         n == 1 ? "" : "s", why, from);
    });
    return;
  }
  Slot* slot = std::get<Slot*>(admitted);
  {
    std::lock_guard lock(mu);
    conns.insert(fd);
    ++running;
  }
  bool started = false;
  try {
    started = start_thread([this, fd, peer, slot]() mutable {
      try {
        serveConnection(fd, peer, slot);
      } catch (...) {
        base::LogLine("api: connection ended by an unexpected exception");
      }
      if (slot != nullptr) admission.Leave(slot);
      {
        std::lock_guard lock(mu);
        conns.erase(fd);
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    });
  } catch (...) {
    started = false;
  }
  if (started) return;
  admission.Leave(slot);
  {
    std::lock_guard lock(mu);
    conns.erase(fd);
    --running;
    cv.notify_all();
  }
  ::close(fd);
  thread_log->Note([from = peer.text](size_t n) {
    return fmt::format(
        "api: could not start a thread for {} connection{}; closed {} (the latest from {})", n,
        n == 1 ? "" : "s", n == 1 ? "it" : "them", from);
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
  accept_log->Note([text = base::ErrnoText(err), closed_one](size_t n) {
    return fmt::format("api: accepting a connection: {} ({} failure{}{})", text, n,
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
  impl->refused_log = std::make_unique<RateLog>(limits.log_interval);
  impl->thread_log = std::make_unique<RateLog>(limits.log_interval);
  impl->accept_log = std::make_unique<RateLog>(limits.log_interval);
  impl->fd = *fd;
  impl->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    impl->port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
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
