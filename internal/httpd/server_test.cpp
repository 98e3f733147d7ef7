// The server against hostile clients: the connection caps, a failure to start a thread, a reply
// nobody reads, and a reply that stalls.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "internal/base/strings.h"
#include "internal/httpd/test_support.h"

namespace stavelin::httpd {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;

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

TEST(ServerTest, AnAddressPastItsCapTakesBackItsOwnIdleConnection) {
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

TEST(ServerTest, PlacesRunOutTheLongestIdleIsTakenBackAndSignedInOnesHaveRoom) {
  // Four places, one of them kept for signed-in connections.
  HoldingServer server(
      ServeLimits{
          .header = 20s, .idle = 20s, .conns = 4, .signed_in_room = 1, .startup_grace = 0ms},
      {{"X-Frame-Options", "DENY"}});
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
  // The server's own reply, which carries the fields given for those.
  EXPECT_NE(text.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << text;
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

TEST(ServerTest, SlowStartupsAreBoundedByAddressAndDroppedAtRandomInAll) {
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
    auto at = line.find("http: closed ");
    if (at != std::string::npos) counted += std::stoul(line.substr(at + 13));
  }
  EXPECT_EQ(counted, 21u) << log;
  EXPECT_NE(log.find("http: closed 1 new connection at once (2 connections from the address yet "
                     "to send a request; the latest from 127.0.0.2)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("http: closed 19 new connections at once (2 connections yet to send a "
                     "request; the latest from 127.0.0.4)"),
            std::string::npos)
      << log;
}

TEST(ServerTest, ConnectionWithoutAThreadIsClosedAndTheServerGoesOn) {
  std::atomic<int> starts{0};
  // The first three connections get no thread, as when the system has none to give.
  PlainServer server(ServeLimits{.conns_per_address = 2}, nullptr, [&] {
    if (starts++ < 3) throw std::system_error(EAGAIN, std::generic_category());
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
      "http: could not start a thread for 1 connection; closed it (the latest from 127.0.0.2)");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("http: could not start", first + 1), std::string::npos) << log;
}

TEST(ServerTest, ReplyNobodyReadsEndsItsConnectionAndOneReadSlowlyGoesOn) {
  const std::string big(4 << 20, 'x');
  // The limit and the reader's pauses are far apart, so that a loaded machine, which may stall
  // the reader for a while, does not make a pause look like no progress.
  const auto stall = 1s;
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
    ::poll(nullptr, 0, 100);  // the client's pause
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

// A client of ordinary concurrency from one address, as a reverse proxy or wrk is: 256
// kept-alive connections opened at once, each sending its next request as soon as its reply
// is in. None of its requests fails, while the slow connections that the same address opens
// beside them are bounded.
TEST(ServerTest, TwoHundredFiftySixConnectionsFromOneAddressAllServed) {
  raiseOpenFileLimit();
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
TEST(ServerTest, AStalledReplyIsCutAfterOneWriteLimit) {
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

}  // namespace
}  // namespace stavelin::httpd
