// The HTTP layer against hostile clients: the connection caps, a failure to start a thread, a
// reply nobody reads, heads bounded as they are read, malformed requests that end their
// connection, and one address flooding while another is served.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/api/test_support.h"

namespace stavelin::api {
namespace {

using namespace std::chrono_literals;
using testing::kToken;
using testing::ReadEnd;
using testing::readFor;
using Clock = std::chrono::steady_clock;

// dialFrom connects to the server on 127.0.0.1 from the loopback address from (any of
// 127.0.0.0/8), so that one test can be several clients; -1 when it cannot within 2 s.
int dialFrom(const char* from, int port) {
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

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// closedAtOnce: the server ended the connection before sending a byte.
bool closedAtOnce(int fd) {
  std::string text;
  return readFor(fd, text, "", 5s) == ReadEnd::kClosed && text.empty();
}

// answered sends one request on fd and tells whether a 200 came back.
bool answered(int fd, const std::string& path = "/") {
  sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string text;
  return readFor(fd, text, "\r\n\r\nok", 5s) == ReadEnd::kFound && text.starts_with("HTTP/1.1 200");
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

size_t residentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A server whose every reply is 200 "ok", with the limits the test gives.
class PlainServer {
 public:
  explicit PlainServer(ServeLimits limits, HttpHandler handler = nullptr,
                       HttpServer::StartThread start = nullptr) {
    if (!handler) {
      handler = [](Exchange& ex) {
        ex.res.status = 200;
        ex.res.set_content("ok", "text/plain");
      };
    }
    auto http = HttpServer::Listen("127.0.0.1:0", std::move(handler), limits);
    EXPECT_TRUE(http.has_value());
    if (!http) return;
    http_ = std::move(*http);
    if (start) http_->SetStartThread(std::move(start));
    serving_ = std::thread([this] { (void)http_->Serve(); });
  }
  ~PlainServer() {
    if (http_) http_->Close();
    if (serving_.joinable()) serving_.join();
  }
  [[nodiscard]] int Port() const { return http_->Port(); }

 private:
  std::unique_ptr<HttpServer> http_;
  std::thread serving_;
};

TEST(HttpServerTest, NewConnectionsPastACapAreClosedAtOnce) {
  PlainServer server(ServeLimits{.header = 20s,
                                 .idle = 20s,
                                 .conns = 5,
                                 .conns_per_address = 3,
                                 .first_heads = 3,
                                 .first_heads_per_address = 2});
  ::testing::internal::CaptureStderr();
  auto dial = [&](const char* from) { return base::UniqueFd(dialFrom(from, server.Port())); };
  base::UniqueFd a1 = dial("127.0.0.2");
  base::UniqueFd a2 = dial("127.0.0.2");
  // A third connection from that address that has yet to send a request is one too many.
  base::UniqueFd a3 = dial("127.0.0.2");
  EXPECT_TRUE(closedAtOnce(a3.Get()));
  // Another address still comes in, up to the cap on all such connections.
  base::UniqueFd b1 = dial("127.0.0.3");
  base::UniqueFd c1 = dial("127.0.0.4");
  EXPECT_TRUE(closedAtOnce(c1.Get()));

  // A connection that has sent its request no longer counts as waiting for one.
  EXPECT_TRUE(answered(a1.Get()));
  base::UniqueFd a4 = dial("127.0.0.2");
  EXPECT_TRUE(answered(a2.Get()));
  // The address now holds three connections, its cap, though only one waits for a request.
  base::UniqueFd a5 = dial("127.0.0.2");
  EXPECT_TRUE(closedAtOnce(a5.Get()));
  // Five in all: a1, a2, a4, b1 and this one; a sixth is closed whatever its address.
  base::UniqueFd b2 = dial("127.0.0.3");
  EXPECT_TRUE(answered(b2.Get()));
  base::UniqueFd d1 = dial("127.0.0.5");
  EXPECT_TRUE(closedAtOnce(d1.Get()));

  // Every connection let in is served.
  for (int fd : {a1.Get(), a2.Get(), a4.Get(), b1.Get(), b2.Get()}) EXPECT_TRUE(answered(fd));
  std::string log = ::testing::internal::GetCapturedStderr();
  // Four refusals, one line: the first is logged, the rest wait for the next minute.
  size_t first = log.find(
      "api: closed 1 new connection at once (2 connections from the address "
      "yet to send a request; the latest from 127.0.0.2)");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("api: closed", first + 1), std::string::npos) << log;
}

TEST(HttpServerTest, ConnectionWithoutAThreadIsClosedAndTheServerGoesOn) {
  std::atomic<int> starts{0};
  PlainServer server(ServeLimits{.first_heads_per_address = 2}, nullptr,
                     [&](std::function<void()> work) {
                       int n = starts++;
                       if (n == 1) throw std::system_error(EAGAIN, std::generic_category());
                       if (n < 3) return false;
                       std::thread(std::move(work)).detach();
                       return true;
                     });
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    base::UniqueFd fd(dialFrom("127.0.0.2", server.Port()));
    EXPECT_TRUE(closedAtOnce(fd.Get()));
  }
  // The failed ones hold no place: more than the address's cap are served afterwards.
  base::UniqueFd one(dialFrom("127.0.0.2", server.Port()));
  base::UniqueFd two(dialFrom("127.0.0.2", server.Port()));
  EXPECT_TRUE(answered(one.Get()));
  EXPECT_TRUE(answered(two.Get()));
  std::string log = ::testing::internal::GetCapturedStderr();
  size_t first = log.find(
      "api: could not start a thread for 1 connection; closed it (the latest from 127.0.0.2)");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("api: could not start", first + 1), std::string::npos) << log;
}

TEST(HttpServerTest, ReplyNobodyReadsEndsItsConnectionAndOneReadSlowlyGoesOn) {
  const std::string big(4 << 20, 'x');
  const auto stall = 200ms;
  PlainServer server(ServeLimits{.write_stall = stall}, [&](Exchange& ex) {
    ex.res.status = 200;
    ex.res.set_content(big, "text/plain");
  });
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

  // Never read: the server lets the connection go, and the client learns of it.
  int small = 64 * 1024;
  base::UniqueFd idle(dialFrom("127.0.0.2", server.Port()));
  ASSERT_EQ(::setsockopt(idle.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  sendAll(idle.Get(), req);
  pollfd p{.fd = idle.Get(), .events = POLLRDHUP, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the connection was kept";
  EXPECT_NE(p.revents & (POLLRDHUP | POLLHUP | POLLERR), 0);

  // Read in pieces with pauses shorter than the limit: the reply goes on for much longer than
  // the limit and arrives whole.
  base::UniqueFd slow(dialFrom("127.0.0.3", server.Port()));
  ASSERT_EQ(::setsockopt(slow.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  sendAll(slow.Get(), req);
  auto start = Clock::now();
  std::string head;
  size_t got = 0;
  size_t whole = std::string::npos;  // the head and the body, once the head is in
  std::vector<char> buf(256 * 1024);
  while (got < whole && Clock::now() - start < 20s) {
    ::poll(nullptr, 0, 25);  // the client's pause
    ssize_t n = ::recv(slow.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    if (n <= 0) continue;
    if (whole == std::string::npos) {
      head.append(buf.data(), std::min<size_t>(static_cast<size_t>(n), 4096));
      if (auto end = head.find("\r\n\r\n"); end != std::string::npos) whole = end + 4 + big.size();
    }
    got += static_cast<size_t>(n);
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head.substr(0, 100);
  EXPECT_EQ(got, whole);
  EXPECT_GT(Clock::now() - start, 2 * stall);
}

// The API behind the HTTP layer: a malformed or over-long request ends its connection, so that
// what follows it is never taken for a request of its own.
class MalformedTest : public testing::ApiFixture {};

TEST_F(MalformedTest, ConnectionEndsAfterAMalformedRequest) {
  const std::string next = "GET /api/apps HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                           std::string(kToken) + "\r\n\r\n";
  std::string many_headers;
  while (many_headers.size() < 70000) many_headers += "X-Pad: " + std::string(90, 'p') + "\r\n";
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"over-long header line",
       "GET /api/apps HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
       "400"},
      {"over-long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "414"},
      {"head past its whole size", "GET /api/apps HTTP/1.1\r\n" + many_headers + "\r\n", "400"},
      {"no request line", "\r\n\r\n", "400"},
      {"length not a number", "POST /api/apps HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n",
       "400"},
      {"two lengths",
       "POST /api/apps HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "400"},
      {"unknown transfer coding",
       "POST /api/apps HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "400"},
      // Read as chunked, as the library reads it, and the connection ends all the same.
      {"chunked and a length",
       "POST /api/apps HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
           "\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
           "f\r\n{\"name\":\"web\"}\r\n0\r\n\r\n",
       "201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = raw(c.request + next);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply.substr(0, 400);
    // One reply only: the authenticated request behind it got none.
    EXPECT_EQ(reply.find("HTTP/1.1 ", 1), std::string::npos) << reply;
  }
}

// One address floods the API (thousands of connections that send requests and never read
// the replies, and heads that never end) while a signed-in client on another address goes on
// being served, and the server's threads and memory stay within bounds.
class FloodTest : public testing::ApiFixture {
 protected:
  void SetUp() override {
    // The flood holds many descriptors at once.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    limits_ = ServeLimits{.header = 3s,
                          .request = 5s,
                          .idle = 2s,
                          .write_stall = 300ms,
                          .conns = 48,
                          .conns_per_address = 16,
                          .first_heads = 16,
                          .first_heads_per_address = 8};
    ApiFixture::SetUp();
  }
};

TEST_F(FloodTest, OneAddressFloodsWhileAnotherIsServed) {
  const size_t threads_before = threadCount();
  const size_t memory_before = residentBytes();
  const int port = http_->Port();

  // Heads without end: one endless header line, and an endless run of short ones. Each stops
  // once the server has closed, or after kEndless bytes, which the server should never take.
  constexpr size_t kEndless = 64 << 20;
  struct Endless {
    std::string start, repeat;
    size_t sent = 0;
    bool closed = false;
  };
  std::vector<Endless> endless = {
      {.start = "GET /api/apps HTTP/1.1\r\nX-Long: ", .repeat = std::string(4096, 'a')},
      {.start = "GET /api/apps HTTP/1.1\r\n", .repeat = "X-A: b\r\n"},
  };
  std::vector<std::thread> writers;
  for (auto& e : endless) {
    writers.emplace_back([&e, port] {
      base::UniqueFd fd(dialFrom("127.0.0.2", port));
      if (fd.Get() < 0) return;
      sendAll(fd.Get(), e.start);
      std::string chunk;
      while (chunk.size() < 65536) chunk += e.repeat;
      while (e.sent < kEndless) {
        ssize_t n = ::send(fd.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          e.closed = true;
          return;
        }
        e.sent += static_cast<size_t>(n);
      }
    });
  }

  // Thousands of connections that each pipeline requests for the dashboard's script and never
  // read; those the server has closed are let go, the others held open.
  constexpr int kConnections = 3000;
  std::atomic<bool> flood_done{false};
  const auto until = Clock::now() + 30s;
  std::thread flooder([&] {
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<base::UniqueFd> held;
    for (int i = 0; i < kConnections && Clock::now() < until; ++i) {
      base::UniqueFd fd(dialFrom("127.0.0.2", port));
      if (fd.Get() >= 0) {
        (void)::send(fd.Get(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        held.push_back(std::move(fd));
      }
      if (i % 50 == 49) {
        std::erase_if(held, [](const base::UniqueFd& f) {
          pollfd p{.fd = f.Get(), .events = POLLRDHUP, .revents = 0};
          return ::poll(&p, 1, 0) == 1;
        });
      }
    }
    flood_done = Clock::now() < until;
  });

  // The signed-in client on 127.0.0.1, all through the flood.
  size_t most_threads = 0;
  size_t most_memory = 0;
  int served = 0;
  auto slowest = Clock::duration::zero();
  while ((!flood_done || served < 10) && Clock::now() < until + 5s) {
    base::HttpRequest req{.url = url("/api/keys"),
                          .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                          .timeout = 5s};
    auto start = Clock::now();
    auto res = base::HttpDo(req);
    slowest = std::max(slowest, Clock::now() - start);
    EXPECT_TRUE(res.has_value() && res->status == 200) << (res ? "" : res.error().message);
    if (res && res->status == 200) ++served;
    most_threads = std::max(most_threads, threadCount());
    most_memory = std::max(most_memory, residentBytes());
  }
  flooder.join();
  for (auto& w : writers) w.join();

  EXPECT_TRUE(flood_done.load());
  EXPECT_GE(served, 10);
  EXPECT_LT(slowest, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                         << " ms";
  for (const auto& e : endless) {
    SCOPED_TRACE(e.repeat.substr(0, 8));
    EXPECT_TRUE(e.closed);
    // What the server read of the head, its socket buffers and ours.
    EXPECT_LT(e.sent, size_t{24} << 20);
  }
  // The server's threads stay within its cap of connections; the test's own are four more.
  EXPECT_LE(most_threads, threads_before + limits_.conns + 4);
#if defined(__SANITIZE_ADDRESS__)
  const size_t memory_bound = size_t{512} << 20;  // freed memory waits in quarantine
#else
  const size_t memory_bound = size_t{96} << 20;
#endif
  EXPECT_LT(most_memory, memory_before + memory_bound)
      << (most_memory - memory_before) / 1024 << " KiB more";
  // It keeps running and serving.
  EXPECT_FALSE(serve_ended_.load());
  EXPECT_EQ(call("GET", "/api/keys").status, 200);
}

}  // namespace
}  // namespace stavelin::api
