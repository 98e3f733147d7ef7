// Floods from other loopback addresses while a signed-in client on 127.0.0.1 goes on being
// served, with the server's threads and memory within bounds, and heads without end cut by
// their bounds.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http.h"
#include "internal/httpd/test_support.h"

namespace stavelin::httpd {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;

// The size of a reply to /big, as large as a dashboard script, which a client that pipelines
// requests for it and reads nothing fills its connection with.
constexpr size_t kBig = 100 * 1024;

class FloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flood holds many descriptors at once.
    raiseOpenFileLimit();
    server_ = std::make_unique<PlainServer>(
        ServeLimits{.header = 20s,
                    .request = 20s,
                    .idle = 20s,
                    .write_stall = 300ms,
                    .conns = kConns,
                    .signed_in_room = 8,
                    .conns_per_address = 16,
                    .startup_grace = 200ms,
                    .slow_per_address = 8},
        [](Exchange& ex) {
          // The signed-in client says so.
          ex.signed_in = ex.req.get_header_value("Authorization") == "yes";
          ex.res.status = 200;
          ex.res.set_content(ex.req.path == "/big" ? std::string(kBig, 'b') : "ok", "text/plain");
        });
  }

  // signedIn sends one signed-in request on a new connection and tells whether it was
  // answered 200 in time.
  bool signedIn(Clock::duration& slowest) {
    base::HttpRequest req{.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/keys",
                          .headers = {{"Authorization", "yes"}},
                          .timeout = 5s};
    auto start = Clock::now();
    auto res = base::HttpDo(req);
    slowest = std::max(slowest, Clock::now() - start);
    if (!res || res->status != 200) {
      ADD_FAILURE() << (res ? "status " + std::to_string(res->status) : res.error().message);
    }
    return res && res->status == 200;
  }

  static constexpr size_t kConns = 48;
  std::unique_ptr<PlainServer> server_;
};

TEST_F(FloodTest, OneAddressFloodsWhileAnotherIsServed) {
  const size_t threads_before = threadCount();
  const size_t memory_before = residentBytes();
  const int port = server_->Port();

  // Heads without end from an address of their own: one endless request line, one endless
  // header line, and an endless run of short ones. Only the bounds on a head can end them
  // soon: they are the address's first connections, admitted before the flood begins, the
  // flood's address makes room only among its own, and the header limit is far away. The
  // bound that ends each says so in its refusal: 414 is the bound on a line for the request
  // line, which the bound on the whole head would answer 400. Each writer reads what the
  // server answers as it goes, and stops once the server has closed, once the server has
  // taken nothing for a while, or after kEndless bytes, which the server should never take.
  constexpr size_t kEndless = 64 << 20;
  struct Endless {
    std::string start, repeat;
    std::string refusal;  // the start of the reply that ends it
    size_t sent = 0;
    bool closed = false;
    std::string reply;
    Clock::duration took{};
  };
  std::vector<Endless> endless = {
      {.start = "GET /", .repeat = std::string(4096, 'a'), .refusal = "HTTP/1.1 414 "},
      {.start = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ",
       .repeat = std::string(4096, 'a'),
       .refusal = "HTTP/1.1 400 "},
      {.start = "GET / HTTP/1.1\r\nHost: x\r\n",
       .repeat = "X-A: b\r\n",
       .refusal = "HTTP/1.1 400 "},
  };
  std::vector<base::UniqueFd> endless_fds;
  for (size_t i = 0; i < endless.size(); ++i) {
    endless_fds.emplace_back(dialFrom("127.0.0.5", port));
    ASSERT_GE(endless_fds.back().Get(), 0);
  }
  std::vector<std::thread> writers;
  for (size_t i = 0; i < endless.size(); ++i) {
    writers.emplace_back([&e = endless[i], fd = endless_fds[i].Get()] {
      const auto start = Clock::now();
      std::string chunk;
      while (chunk.size() < 65536) chunk += e.repeat;
      std::string pending = e.start;
      auto progress = start;
      while (e.sent < kEndless && Clock::now() - progress < 5s) {
        pollfd p{.fd = fd, .events = POLLIN | POLLOUT, .revents = 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
          char buf[4096];
          ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            e.reply.append(buf, static_cast<size_t>(n));
            continue;
          }
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            e.closed = true;
            break;
          }
        }
        if ((p.revents & POLLOUT) == 0) continue;
        if (pending.empty()) pending = chunk;
        ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          pending.erase(0, static_cast<size_t>(n));
          e.sent += static_cast<size_t>(n);
          progress = Clock::now();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          e.closed = true;
          break;
        }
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
    for (int i = 0; i < 100; ++i) burst += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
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
    SCOPED_TRACE(e.start + e.repeat.substr(0, 8));
    EXPECT_TRUE(e.reply.starts_with(e.refusal)) << e.reply.substr(0, 100);
    // Closed by the server, soon, after it read not much more than the head's bounds: what
    // it read, its socket buffers and ours.
    EXPECT_TRUE(e.closed);
    EXPECT_LT(e.took, 5s);
    EXPECT_LT(e.sent, size_t{24} << 20);
  }
  // The server's threads stay within its cap of connections; the test's own are four more.
  EXPECT_LE(most_threads, threads_before + kConns + 4);
#if defined(__SANITIZE_ADDRESS__)
  const size_t memory_bound = size_t{512} << 20;  // freed memory waits in quarantine
#else
  const size_t memory_bound = size_t{96} << 20;
#endif
  EXPECT_LT(most_memory, memory_before + memory_bound)
      << (most_memory - memory_before) / 1024 << " KiB more";
  // It keeps serving.
  auto after = slowest;
  EXPECT_TRUE(signedIn(after));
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
  const int port = server_->Port();
  const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  constexpr size_t kPerAddress = 24;  // past the address's 16, and 96 in all past the 48
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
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

}  // namespace
}  // namespace stavelin::httpd
