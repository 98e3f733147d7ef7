#include "internal/testkit/testkit.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/testkit/private_network.h"

namespace stavelin::testkit {
namespace {

TEST(FakeBinTest, RecordsCallsAndAnswersFromTable) {
  FakeBin fakes;
  fakes.Install("docker");
  fakes.Answer("docker", "^inspect ", 1, "", "Error: No such object\n", 1);
  fakes.Answer("docker", "^inspect ", 0, "running\n");
  nlohmann::json table = fakes.Table("docker");
  table["record_stdin"] = true;
  table["record_env"] = {"SECRET_TOKEN"};
  fakes.SetTable("docker", table);
  fakes.UsePath();

  auto run = [&](std::vector<std::string> argv, std::string in) {
    return base::Run(base::Command{
        .argv = std::move(argv), .extra_env = {"SECRET_TOKEN=t0"}, .stdin_text = std::move(in)});
  };
  auto first = run({"docker", "inspect", "app-web"}, "");
  EXPECT_EQ(first.exit.code, 1);
  EXPECT_EQ(first.err, "Error: No such object\n");
  auto second = run({"docker", "inspect", "app-web"}, "");
  EXPECT_EQ(second.exit.code, 0);
  EXPECT_EQ(second.out, "running\n");
  auto other = run({"docker", "login", "--password-stdin", "a b"}, "pw");
  EXPECT_EQ(other.exit.code, 0);

  auto calls = fakes.Calls("docker");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"login", "--password-stdin", "a b"}));
  EXPECT_EQ(calls[2].stdin_text, "pw");
  EXPECT_EQ(calls[2].env["SECRET_TOKEN"], "t0");
}

TEST(HttpStubTest, LaterRoutesWinAndUnmatchedIs404) {
  HttpStub stub;
  stub.Handle("*", "/a.*",
              [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  stub.Handle("GET", "/a/b",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto ab = base::Run(base::Command{
      .argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", stub.URL() + "/a/b"}});
  auto ac = base::Run(base::Command{
      .argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", stub.URL() + "/a/c"}});
  auto z = base::Run(base::Command{
      .argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", stub.URL() + "/z"}});
  if (!ab.ok() && ab.error->message.find("not found") != std::string::npos)
    GTEST_SKIP() << "no curl";
  EXPECT_EQ(ab.out, "204");
  EXPECT_EQ(ac.out, "500");
  EXPECT_EQ(z.out, "404");
  EXPECT_EQ(stub.Calls().size(), 3u);
}

}  // namespace
}  // namespace stavelin::testkit

namespace stavelin::testkit {
namespace {

// readSome reads what a socket holds within a few seconds, up to n bytes ("" at its end).
std::string readSome(int fd, size_t n) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return "(nothing within 5 s)";
  std::string buf(n, '\0');
  ssize_t got = ::read(fd, buf.data(), n);
  return got <= 0 ? "" : buf.substr(0, static_cast<size_t>(got));
}

// The ports FreePort gives lie below the kernel's range for the local ports of connections, so
// the connections of tests running beside cannot take one before its test binds it; each is
// free, and none comes twice.
TEST(FreePortTest, GivesDistinctFreePortsOutsideTheConnectionsRange) {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  ASSERT_TRUE(range >> low >> high);
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    const int port = FreePort();
    SCOPED_TRACE(port);
    EXPECT_LT(port, low);
    EXPECT_GT(port, 1024);
    EXPECT_TRUE(seen.insert(port).second);
  }
  const int port = FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
  ::close(fd);
}

// Under the guard a write past the cap fails as on a full disk, leaving what fitted, and the
// process lives on; the cap and the signal's handling go with the guard.
TEST(FileSizeLimitTest, AWritePastTheCapFailsAndTheCapGoesWithTheGuard) {
  TempDir dir;
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction before_sig {};
  ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &before_sig), 0);

  base::Result<> written;
  {
    FileSizeLimit limit(4);
    written = base::WriteFile(dir.Sub("f"), "0123456789", 0600);
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "write " + dir.Sub("f") + ": file too large");
  EXPECT_EQ(written.error().code, std::errc::file_too_large);
  EXPECT_EQ(ReadFile(dir.Sub("f")), "0123");

  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  struct sigaction after_sig {};
  ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &after_sig), 0);
  EXPECT_EQ(after_sig.sa_handler, before_sig.sa_handler);
  EXPECT_TRUE(base::WriteFile(dir.Sub("f"), "0123456789", 0600));
}

// Once Wait has the exit status, Output holds everything the process wrote, its last lines
// included, even when many processes end at once and the readers are slow to run.
TEST(ProcessTest, OutputIsWholeOnceWaitReturns) {
  constexpr int kProcesses = 48;
  constexpr int kRounds = 4;
  std::atomic<int> cut{0};
  std::string example;
  std::mutex mu;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcesses; ++i) {
      threads.emplace_back([&] {
        Process p({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x; echo; echo the-end"});
        if (p.Wait(std::chrono::seconds(60)) != 0) {
          ++cut;
          return;
        }
        std::string out = p.Output();
        if (!out.ends_with("the-end\n")) {
          ++cut;
          std::lock_guard lock(mu);
          example = std::to_string(out.size()) + " bytes, ending " +
                    out.substr(out.size() > 20 ? out.size() - 20 : 0);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(cut.load(), 0) << "of " << kProcesses * kRounds << "; " << example;
}

// Inside a private network a port that the machine's loopback holds is free, a program started
// there sees another namespace than the test's, and a forward joins a connection made inside
// to a listener of the machine in both directions, ends of file included.
TEST(PrivateNetworkTest, PortsAreFreeInsideAndAForwardReachesTheMachine) {
  PrivateNetwork net;
  ASSERT_TRUE(net.Made()) << net.Error();
  const int port = FreePort();
  base::UniqueFd held(HoldLoopbackPort(port));
  ASSERT_GE(held.Get(), 0);
  EXPECT_EQ(net.DialLoopback(port), -1) << "the machine's listener is seen inside";

  auto own = base::Run(base::Command{.argv = {"readlink", "/proc/self/ns/net"}});
  auto in = base::Run(base::Command{.argv = net.Wrap({"readlink", "/proc/self/ns/net"})});
  ASSERT_TRUE(own.ok() && in.ok()) << own.err << in.err;
  EXPECT_TRUE(in.out.starts_with("net:[")) << in.out;
  EXPECT_NE(in.out, own.out);

  // The same port inside is free to listen on, and leads to the machine's listener.
  ASSERT_TRUE(net.Forward(port, port));
  base::UniqueFd client(net.DialLoopback(port));
  ASSERT_GE(client.Get(), 0);
  base::UniqueFd served(::accept4(held.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(served.Get(), 0);
  ASSERT_EQ(::write(client.Get(), "ping", 4), 4);
  EXPECT_EQ(readSome(served.Get(), 16), "ping");
  ASSERT_EQ(::write(served.Get(), "pong", 4), 4);
  ::shutdown(served.Get(), SHUT_WR);
  EXPECT_EQ(readSome(client.Get(), 16), "pong");
  EXPECT_EQ(readSome(client.Get(), 16), "") << "the end of file did not pass";
  // The other direction is still open after one side's end of file.
  ASSERT_EQ(::write(client.Get(), "more", 4), 4);
  EXPECT_EQ(readSome(served.Get(), 16), "more");
}

}  // namespace
}  // namespace stavelin::testkit
