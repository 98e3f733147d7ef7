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
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/api/test_support.h"
#include "internal/gitserver/repos.h"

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

// admittedSoon dials from an address until the server keeps the connection: a place that a
// connection gives back as it goes idle is free only once its reply has been written, a moment
// after the client has it. -1 when the server closed each of a few tries at once.
int admittedSoon(const char* from, int port) {
  for (int i = 0; i < 50; ++i) {
    base::UniqueFd fd(dialFrom(from, port));
    pollfd p{.fd = fd.Get(), .events = POLLRDHUP, .revents = 0};
    if (fd.Get() >= 0 && ::poll(&p, 1, 20) == 0) return fd.Release();
  }
  return -1;
}

// closedOne waits until the server has closed one of fds and tells which; -1 when none closed
// within 5 s.
int closedOne(const std::vector<int>& fds) {
  std::vector<pollfd> ps;
  for (int fd : fds) ps.push_back({.fd = fd, .events = POLLRDHUP, .revents = 0});
  if (::poll(ps.data(), ps.size(), 5000) <= 0) return -1;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (ps[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

// A server whose replies are 200 "ok" and which signs a connection in when its request says
// "Authorization: yes"; requests for /hold wait until the test lets them go.
class HoldingServer {
 public:
  explicit HoldingServer(ServeLimits limits)
      : server_(limits, [this](Exchange& ex) {
          ex.signed_in = ex.req.get_header_value("Authorization") == "yes";
          if (ex.req.path == "/hold") {
            std::unique_lock lock(mu_);
            ++held_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
          }
          ex.res.status = 200;
          ex.res.set_content("ok", "text/plain");
        }) {}
  ~HoldingServer() { Release(); }
  [[nodiscard]] int Port() const { return server_.Port(); }
  // WaitHeld waits until n requests are held.
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return held_ >= n; });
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

TEST(HttpServerTest, AnAddressPastItsCapTakesBackItsOwnIdleConnection) {
  // Every connection idle or waiting for its first head may give its place up at once.
  PlainServer server(
      ServeLimits{.header = 20s, .idle = 20s, .conns_per_address = 3, .startup_grace = 0ms});
  auto dial = [&](const char* from) { return base::UniqueFd(dialFrom(from, server.Port())); };
  base::UniqueFd a1 = dial("127.0.0.2");
  base::UniqueFd a2 = dial("127.0.0.2");
  base::UniqueFd a3 = dial("127.0.0.2");
  base::UniqueFd b1 = dial("127.0.0.3");
  for (int fd : {a1.Get(), a2.Get(), a3.Get(), b1.Get()}) ASSERT_TRUE(answered(fd));
  // A fourth from the address takes the place of one of its idle connections.
  base::UniqueFd a4(admittedSoon("127.0.0.2", server.Port()));
  std::vector<int> mine = {a1.Get(), a2.Get(), a3.Get()};
  int gone = closedOne(mine);
  ASSERT_GE(gone, 0);
  EXPECT_TRUE(answered(a4.Get()));
  mine.erase(mine.begin() + gone);
  for (int fd : mine) EXPECT_TRUE(answered(fd));
  EXPECT_TRUE(answered(b1.Get()));

  // Of three that have yet to send a request, the one waiting longest gives its place up
  // before any idle one; another address is not touched.
  base::UniqueFd c1 = dial("127.0.0.4");
  base::UniqueFd c2 = dial("127.0.0.4");
  base::UniqueFd c3 = dial("127.0.0.4");
  base::UniqueFd d1 = dial("127.0.0.5");
  ASSERT_TRUE(answered(d1.Get()));
  base::UniqueFd c4 = dial("127.0.0.4");
  EXPECT_TRUE(closedAtOnce(c1.Get()));
  for (int fd : {c2.Get(), c3.Get(), c4.Get(), d1.Get()}) EXPECT_TRUE(answered(fd));
}

TEST(HttpServerTest, PlacesRunOutTheLongestIdleIsTakenBackAndSignedInOnesHaveRoom) {
  // Four places, one of them kept for signed-in connections.
  HoldingServer server(ServeLimits{
      .header = 20s, .idle = 20s, .conns = 4, .signed_in_room = 1, .startup_grace = 0ms});
  auto dial = [&](const char* from) { return base::UniqueFd(dialFrom(from, server.Port())); };
  base::UniqueFd x1 = dial("127.0.0.2");
  base::UniqueFd x2 = dial("127.0.0.3");
  base::UniqueFd x3 = dial("127.0.0.4");
  for (int fd : {x1.Get(), x2.Get(), x3.Get()}) ASSERT_TRUE(answered(fd));
  // The three places for others are taken and idle: a new connection takes the place of one.
  base::UniqueFd y(admittedSoon("127.0.0.5", server.Port()));
  std::vector<int> idle = {x1.Get(), x2.Get(), x3.Get()};
  int gone = closedOne(idle);
  ASSERT_GE(gone, 0);
  idle.erase(idle.begin() + gone);
  // y and one of the others now wait in the handler, the third is idle: the next takes its
  // place.
  sendAll(y.Get(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  sendAll(idle[0], "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(server.WaitHeld(2));
  base::UniqueFd z(admittedSoon("127.0.0.6", server.Port()));
  EXPECT_EQ(closedOne({idle[1]}), 0);
  sendAll(z.Get(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(server.WaitHeld(3));

  // Nothing is idle: a new connection gets the kept place, which it keeps only by showing the
  // token in its first request.
  base::UniqueFd stranger = dial("127.0.0.7");
  sendAll(stranger.Get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string text;
  EXPECT_EQ(readFor(stranger.Get(), text, "", 5s), ReadEnd::kClosed);
  EXPECT_TRUE(text.starts_with("HTTP/1.1 503 ")) << text;
  base::UniqueFd admin(admittedSoon("127.0.0.8", server.Port()));
  sendAll(admin.Get(), "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\n\r\n");
  text.clear();
  EXPECT_EQ(readFor(admin.Get(), text, "\r\n\r\nok", 5s), ReadEnd::kFound);
  // Every place is taken, and a signed-in connection's is no stranger's to take.
  base::UniqueFd late = dial("127.0.0.9");
  EXPECT_TRUE(closedAtOnce(late.Get()));
  EXPECT_TRUE(answered(admin.Get()));
  server.Release();
}

TEST(HttpServerTest, SlowStartupsAreBoundedByAddressAndDroppedAtRandomInAll) {
  ::testing::internal::CaptureStderr();
  {
    // Every connection that has sent nothing is slow at once. An address holding two of them
    // has its new ones closed; others still come in.
    PlainServer server(
        ServeLimits{.header = 20s, .startup_grace = 0ms, .slow_per_address = 2, .drop_start = 100});
    auto dial = [&](const char* from) { return base::UniqueFd(dialFrom(from, server.Port())); };
    base::UniqueFd s1 = dial("127.0.0.2");
    base::UniqueFd s2 = dial("127.0.0.2");
    base::UniqueFd s3 = dial("127.0.0.2");
    EXPECT_TRUE(closedAtOnce(s3.Get()));
    base::UniqueFd t1 = dial("127.0.0.3");
    EXPECT_TRUE(answered(t1.Get()));
    EXPECT_TRUE(answered(s1.Get()));
  }
  struct Case {
    double chance;
    bool dropped;
  } cases[] = {{1.0, true}, {0.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chance);
    // Past two slow connections in all, a new one from an address that holds one is dropped
    // with the chance given; one from an address that holds none never is.
    PlainServer server(ServeLimits{.header = 20s,
                                   .startup_grace = 0ms,
                                   .drop_start = 2,
                                   .drop_full = 4,
                                   .drop_rate = c.chance,
                                   .drop_most = c.chance,
                                   .log_interval = 1h});
    base::UniqueFd s1(dialFrom("127.0.0.2", server.Port()));
    base::UniqueFd s2(dialFrom("127.0.0.4", server.Port()));
    for (int i = 0; i < 20; ++i) {
      base::UniqueFd n(dialFrom("127.0.0.4", server.Port()));
      if (c.dropped) {
        EXPECT_TRUE(closedAtOnce(n.Get()));
      } else {
        EXPECT_TRUE(answered(n.Get()));
      }
    }
    base::UniqueFd other(dialFrom("127.0.0.5", server.Port()));
    EXPECT_TRUE(answered(other.Get()));
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  // Each refusal is counted in some line, the last ones as the server goes.
  size_t counted = 0;
  for (const auto& line : base::Split(log, "\n")) {
    auto at = line.find("api: closed ");
    if (at != std::string::npos) counted += std::stoul(line.substr(at + 12));
  }
  EXPECT_EQ(counted, 21u) << log;
  EXPECT_NE(log.find("api: closed 1 new connection at once (2 connections from the address yet "
                     "to send a request; the latest from 127.0.0.2)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("api: closed 19 new connections at once (2 connections yet to send a "
                     "request; the latest from 127.0.0.4)"),
            std::string::npos)
      << log;
}

TEST(HttpServerTest, ConnectionWithoutAThreadIsClosedAndTheServerGoesOn) {
  std::atomic<int> starts{0};
  PlainServer server(ServeLimits{.conns_per_address = 2}, nullptr, [&](std::function<void()> work) {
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
      // Two framings at once: refused, as a reader in between may take the other one.
      {"chunked and a length",
       "POST /api/apps HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
           "\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
           "f\r\n{\"name\":\"web\"}\r\n0\r\n\r\n",
       "400"},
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

// Request framings taken from the text of HTTP/1.1's message syntax (RFC 9112 sections 2 to
// 7). Each is sent with a signed-in request behind it on the same connection: a framing the
// RFC has a server refuse is answered 400 (505 for another version) and ends the connection
// before that request is read; a sound one is served and the request behind it too.
TEST_F(MalformedTest, FramingsAreReadAsTheRFCSays) {
  const std::string auth = "Authorization: Bearer " + std::string(kToken) + "\r\n";
  const std::string next = "GET /api/keys HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  // A change whose body the handler reads, so that a broken body is seen.
  auto post = [&](const std::string& fields, const std::string& body) {
    return "POST /api/apps HTTP/1.1\r\nHost: x\r\n" + auth + fields + "\r\n" + body;
  };
  const std::string app = "{\"name\":\"web\"}";  // 14 bytes
  struct Case {
    std::string name, request, status;
    bool served_after;  // the request behind it is answered too
  } cases[] = {
      // 2.2: a bare CR, and whitespace between the start-line and the first field.
      {"bare CR in a field", "GET /api/keys HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", "400",
       false},
      {"whitespace before the first field", "GET /api/keys HTTP/1.1\r\n Host: x\r\n\r\n", "400",
       false},
      // 3: the request-line.
      {"two spaces in the request-line", "GET  /api/keys HTTP/1.1\r\nHost: x\r\n\r\n", "400",
       false},
      {"version in small letters", "GET /api/keys http/1.1\r\nHost: x\r\n\r\n", "400", false},
      {"a tab in the target", "GET /\t/evil.example/. HTTP/1.1\r\nHost: x\r\n\r\n", "400", false},
      {"another major version", "GET /api/keys HTTP/2.0\r\nHost: x\r\n\r\n", "400", false},
      // 3.2: Host.
      {"no Host", "GET /api/keys HTTP/1.1\r\n" + auth + "\r\n", "400", false},
      {"two Hosts", "GET /api/keys HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400", false},
      {"a Host that is no host", "GET /api/keys HTTP/1.1\r\nHost: x y\r\n\r\n", "400", false},
      {"HTTP/1.0 needs no Host",
       "GET /api/keys HTTP/1.0\r\nConnection: keep-alive\r\n" + auth + "\r\n", "200", true},
      // 5.1: no whitespace between a field name and its colon.
      {"Transfer-Encoding and a blank before its colon",
       post("Transfer-Encoding : chunked\r\n", "e\r\n" + app + "\r\n0\r\n\r\n"), "400", false},
      {"Content-Length and a blank before its colon", post("Content-Length : 14\r\n", app), "400",
       false},
      // 5.2: obsolete line folding, of either framing field or any other.
      {"Transfer-Encoding folded",
       post("Transfer-Encoding:\r\n chunked\r\n", "e\r\n" + app + "\r\n0\r\n\r\n"), "400", false},
      {"Content-Length folded", post("Content-Length:\r\n 14\r\n", app), "400", false},
      {"another field folded", post("X-A: b\r\n\tc\r\nContent-Length: 14\r\n", app), "400", false},
      // 6.1 and 6.3: Transfer-Encoding.
      {"chunked not the last coding",
       post("Transfer-Encoding: chunked, gzip\r\n", "e\r\n" + app + "\r\n0\r\n\r\n"), "400", false},
      {"a coding the server does not know", post("Transfer-Encoding: gzip\r\n", app), "400", false},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /api/apps HTTP/1.0\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\ne\r\n" + app +
           "\r\n0\r\n\r\n",
       "400", false},
      {"chunked and a length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 14\r\n",
            "e\r\n" + app + "\r\n0\r\n\r\n"),
       "400", false},
      // 6.2 and 6.3: Content-Length.
      {"a length of 2^63", post("Content-Length: 9223372036854775808\r\n", app), "400", false},
      {"a length of 2^64", post("Content-Length: 18446744073709551616\r\n", app), "400", false},
      {"a negative length", post("Content-Length: -14\r\n", app), "400", false},
      {"a list of lengths", post("Content-Length: 14, 14\r\n", app), "400", false},
      {"two lengths that differ", post("Content-Length: 14\r\nContent-Length: 15\r\n", app), "400",
       false},
      // Served; the handler stops reading at the end of the value, which ends the connection.
      {"two equal lengths", post("Content-Length: 14\r\nContent-Length: 14\r\n", app), "201",
       false},
      // 7.1: chunks.
      {"a chunk longer than its size",
       post("Transfer-Encoding: chunked\r\n", "5\r\n" + app + "\r\n0\r\n\r\n"), "400", false},
      {"a chunk size that is no number",
       post("Transfer-Encoding: chunked\r\n", "zz\r\n" + app + "\r\n0\r\n\r\n"), "400", false},
      {"a chunk size past 64 bits",
       post("Transfer-Encoding: chunked\r\n", "10000000000000000e\r\n" + app + "\r\n0\r\n\r\n"),
       "400", false},
      {"chunked body without its last chunk",
       post("Transfer-Encoding: chunked\r\n", "e\r\n" + app + "\r\nGET"), "400", false},
      {"chunked body with an extension and a trailer",
       post("Transfer-Encoding: chunked\r\n",
            "e;x=1\r\n{\"name\":\"abc\"}\r\n0\r\nX-Trailer: t\r\n\r\n"),
       "201", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = raw(c.request + next + "GET /api/keys HTTP/1.1\r\nHost: x\r\n" + auth +
                            "Connection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << reply.substr(0, 300);
    size_t second = reply.find("HTTP/1.1 ", 1);
    if (c.served_after) {
      ASSERT_NE(second, std::string::npos) << reply;
      EXPECT_TRUE(reply.substr(second).starts_with("HTTP/1.1 200 ")) << reply.substr(second, 100);
    } else {
      EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
      // One reply only: the signed-in requests behind it got none.
      EXPECT_EQ(second, std::string::npos) << reply;
    }
  }
}

// Floods of the API from other loopback addresses while a signed-in client on 127.0.0.1 goes
// on being served, with the server's threads and memory within bounds.
class FloodTest : public testing::ApiFixture {
 protected:
  void SetUp() override {
    // The flood holds many descriptors at once.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    limits_ = ServeLimits{.header = 20s,
                          .request = 20s,
                          .idle = 20s,
                          .write_stall = 300ms,
                          .conns = 48,
                          .signed_in_room = 8,
                          .conns_per_address = 16,
                          .startup_grace = 200ms,
                          .slow_per_address = 8};
    ApiFixture::SetUp();
  }

  // signedIn sends one signed-in request on a new connection and tells whether it was
  // answered 200 in time.
  bool signedIn(Clock::duration& slowest) {
    base::HttpRequest req{.url = url("/api/keys"),
                          .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                          .timeout = 5s};
    auto start = Clock::now();
    auto res = base::HttpDo(req);
    slowest = std::max(slowest, Clock::now() - start);
    if (!res || res->status != 200) {
      ADD_FAILURE() << (res ? "status " + std::to_string(res->status) : res.error().message);
    }
    return res && res->status == 200;
  }
};

TEST_F(FloodTest, OneAddressFloodsWhileAnotherIsServed) {
  const size_t threads_before = threadCount();
  const size_t memory_before = residentBytes();
  const int port = http_->Port();

  // Heads without end from an address of their own: one endless header line, and an endless
  // run of short ones. Only the bounds on a head can end them soon: they are the address's
  // first connections, admitted before the flood begins, the flood's address makes room only
  // among its own, and the header limit is far away. Each stops once the server has closed,
  // once the server has taken nothing for a while, or after kEndless bytes, which the server
  // should never take.
  constexpr size_t kEndless = 64 << 20;
  struct Endless {
    std::string start, repeat;
    size_t sent = 0;
    bool closed = false;
    Clock::duration took{};
  };
  std::vector<Endless> endless = {
      {.start = "GET /api/apps HTTP/1.1\r\nHost: x\r\nX-Long: ", .repeat = std::string(4096, 'a')},
      {.start = "GET /api/apps HTTP/1.1\r\nHost: x\r\n", .repeat = "X-A: b\r\n"},
  };
  std::vector<base::UniqueFd> endless_fds;
  for (size_t i = 0; i < endless.size(); ++i) {
    endless_fds.emplace_back(dialFrom("127.0.0.5", port));
    ASSERT_GE(endless_fds.back().Get(), 0);
    timeval wait{.tv_sec = 5, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(endless_fds.back().Get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait),
              0);
  }
  std::vector<std::thread> writers;
  for (size_t i = 0; i < endless.size(); ++i) {
    writers.emplace_back([&e = endless[i], fd = endless_fds[i].Get()] {
      auto start = Clock::now();
      sendAll(fd, e.start);
      std::string chunk;
      while (chunk.size() < 65536) chunk += e.repeat;
      while (e.sent < kEndless) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          e.closed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
          break;
        }
        e.sent += static_cast<size_t>(n);
      }
      e.took = Clock::now() - start;
    });
  }

  // Thousands of connections from 127.0.0.2 that each pipeline requests for the dashboard's
  // script and never read; those the server has closed are let go, the others held open.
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

  // The signed-in client on 127.0.0.1, all through the flood and until the endless heads end.
  size_t most_threads = 0;
  size_t most_memory = 0;
  int served = 0;
  int tried = 0;
  auto slowest = Clock::duration::zero();
  auto writing = [&] {
    for (const auto& e : endless) {
      if (e.took == Clock::duration::zero()) return true;
    }
    return false;
  };
  while ((!flood_done || writing() || served < 10) && Clock::now() < until + 5s) {
    ++tried;
    if (signedIn(slowest)) ++served;
    most_threads = std::max(most_threads, threadCount());
    most_memory = std::max(most_memory, residentBytes());
  }
  flooder.join();
  for (auto& w : writers) w.join();
  most_memory = std::max(most_memory, residentBytes());

  EXPECT_TRUE(flood_done.load());
  EXPECT_GE(served, 10);
  EXPECT_EQ(served, tried);
  EXPECT_LT(slowest, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                         << " ms";
  for (const auto& e : endless) {
    SCOPED_TRACE(e.repeat.substr(0, 8));
    // Closed by the server, soon, after it read not much more than the head's bounds: what
    // it read, its socket buffers and ours.
    EXPECT_TRUE(e.closed);
    EXPECT_LT(e.took, 5s);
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

// Floods of kept-alive connections from four addresses, each past its share of the places:
// held after one request, or sending one request every interval (a parameter; the daemon's
// idle limit is far longer). Each flood connection the server closes is opened again at once.
// The signed-in client, on a new connection for each request, is answered every time.
TEST_F(FloodTest, KeptAliveFloodsFromSeveralAddressesNeverShutTheAdministratorOut) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> every;
  } cases[] = {{"held after one request", std::nullopt}, {"a request every 400 ms", 400ms}};
  const int port = http_->Port();
  const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  constexpr size_t kPerAddress = 24;  // past the address's 16, and 96 in all past the 48
  const std::string request = "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::vector<std::thread> flooders;
    for (const char* from : addresses) {
      flooders.emplace_back([&, from] {
        struct Held {
          base::UniqueFd fd;
          Clock::time_point sent;
        };
        std::vector<Held> held(kPerAddress);
        auto open = [&](Held& h) {
          h.fd = base::UniqueFd(dialFrom(from, port));
          if (h.fd.Get() >= 0) sendAll(h.fd.Get(), request);
          h.sent = Clock::now();
        };
        for (auto& h : held) open(h);
        const auto end = Clock::now() + 20s;
        while (!stop && Clock::now() < end) {
          std::vector<pollfd> ps;
          for (auto& h : held) ps.push_back({.fd = h.fd.Get(), .events = POLLIN, .revents = 0});
          ::poll(ps.data(), ps.size(), 20);
          for (size_t i = 0; i < held.size(); ++i) {
            char buf[65536];
            if (ps[i].fd < 0 || (ps[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
              ssize_t n = ps[i].fd < 0 ? 0 : ::recv(ps[i].fd, buf, sizeof buf, MSG_DONTWAIT);
              if (n <= 0) {
                ++reopened;
                open(held[i]);
              }
            }
            if (c.every && Clock::now() - held[i].sent >= *c.every && held[i].fd.Get() >= 0) {
              sendAll(held[i].fd.Get(), request);
              held[i].sent = Clock::now();
            }
          }
        }
      });
    }
    // The flood has filled the places once it reopens what it lost.
    const auto filled_by = Clock::now() + 10s;
    while (reopened.load() == 0 && Clock::now() < filled_by) {
      std::this_thread::yield();
    }
    int served = 0;
    auto slowest = Clock::duration::zero();
    constexpr int kTries = 30;
    for (int i = 0; i < kTries; ++i) {
      if (signedIn(slowest)) ++served;
    }
    stop = true;
    for (auto& f : flooders) f.join();
    EXPECT_GT(reopened.load(), 0) << "the flood never filled the places";
    EXPECT_EQ(served, kTries);
    EXPECT_LT(slowest, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                           << " ms";
  }
}

// A client of ordinary concurrency from one address, as a reverse proxy or wrk is: 256
// kept-alive connections opened at once, each sending its next request as soon as its reply
// is in. None of its requests fails, while the slow connections that the same address opens
// beside them are bounded.
TEST(HttpServerTest, TwoHundredFiftySixConnectionsFromOneAddressAllServed) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  PlainServer server(ServeLimits{});
  constexpr int kConns = 256;
  constexpr int kRounds = 20;
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<base::UniqueFd> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.emplace_back(dialFrom("127.0.0.2", server.Port()));
    ASSERT_GE(conns.back().Get(), 0);
  }
  struct State {
    int done = 0;
    std::string text;
  };
  std::vector<State> states(kConns);
  for (auto& c : conns) sendAll(c.Get(), request);
  int failed = 0;
  int answered_all = 0;
  // Slow ones from the same address: they send nothing, and past the address's bound on them
  // new ones are closed at once.
  std::vector<base::UniqueFd> slow;
  const auto deadline = Clock::now() + 60s;
  while (answered_all < kConns && failed == 0 && Clock::now() < deadline) {
    std::vector<pollfd> ps;
    for (auto& c : conns) ps.push_back({.fd = c.Get(), .events = POLLIN, .revents = 0});
    ASSERT_GT(::poll(ps.data(), ps.size(), 5000), 0) << "no reply for 5 s";
    for (int i = 0; i < kConns; ++i) {
      if (ps[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        ++failed;
        continue;
      }
      auto& st = states[i];
      st.text.append(buf, static_cast<size_t>(n));
      while (st.text.find("\r\n\r\nok") != std::string::npos) {
        st.text.erase(0, st.text.find("\r\n\r\nok") + 6);
        if (++st.done < kRounds) {
          sendAll(ps[i].fd, request);
        } else {
          ++answered_all;
        }
      }
    }
    if (slow.size() < 40 && states[0].done > kRounds / 2) {
      slow.emplace_back(dialFrom("127.0.0.2", server.Port()));
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(answered_all, kConns);
  for (const auto& st : states) EXPECT_EQ(st.done, kRounds);
}

// A reply whose client stops reading is cut once the whole reply has made no progress for the
// write-stall limit, counted from the client's last byte, whatever the pieces it is written in.
TEST(HttpServerTest, AStalledReplyIsCutAfterOneWriteLimit) {
  const auto stall = 1000ms;
  const std::string piece(64 * 1024, 'x');
  PlainServer server(ServeLimits{.write_stall = stall}, [&](Exchange& ex) {
    ex.res.status = 200;
    // A head, then a body in many writes.
    ex.res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 256; ++i) {
        if (!sink.write(piece.data(), piece.size())) return false;
      }
      sink.done();
      return true;
    });
  });
  int small = 4096;
  base::UniqueFd fd(dialFrom("127.0.0.2", server.Port()));
  ASSERT_EQ(::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  sendAll(fd.Get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Read a little, then nothing more.
  std::string text;
  ASSERT_EQ(readFor(fd.Get(), text, "\r\n\r\n"), ReadEnd::kFound);
  auto stopped = Clock::now();
  pollfd p{.fd = fd.Get(), .events = POLLRDHUP, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the connection was kept";
  auto took = Clock::now() - stopped;
  EXPECT_GE(took, stall * 9 / 10);
  EXPECT_LT(took, stall * 3 / 2)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A large build log is sent as it is read from its file: the server's memory does not grow
// with it.
TEST_F(MalformedTest, ALargeBuildLogIsStreamed) {
  ASSERT_TRUE(base::MkdirAll(gitserver::RepoPath(data_, "web"), 0700).has_value());
  ASSERT_TRUE(base::MkdirAll(data_ + "/builds", 0700).has_value());
  const std::string path = data_ + "/builds/web-0123456789ab.log";
  {
    std::ofstream out(path, std::ios::binary);
    std::string line = std::string(99, 'l') + "\n";
    for (size_t n = 0; n < (size_t{96} << 20); n += line.size()) out << line;
  }
  const size_t size = std::filesystem::file_size(path);
  const size_t before = residentBytes();
  base::UniqueFd fd(connect());
  testing::sendText(fd.Get(),
                    "GET /api/apps/web/logs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        std::string(kToken) + "\r\nConnection: close\r\n\r\n");
  size_t got = 0;
  size_t most = before;
  std::string head;
  std::vector<char> buf(1 << 20);
  for (int i = 0;; ++i) {
    ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (head.size() < 4096) head.append(buf.data(), std::min<size_t>(static_cast<size_t>(n), 4096));
    got += static_cast<size_t>(n);
    if (i % 16 == 0) most = std::max(most, residentBytes());
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head.substr(0, 200);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  EXPECT_GT(got, size);
  EXPECT_LT(most, before + (size_t{16} << 20)) << (most - before) / 1024 << " KiB more";
}

}  // namespace
}  // namespace stavelin::api
