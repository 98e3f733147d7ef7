#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/gitserver/admission_internal.h"

namespace stavelin::gitserver {
namespace {

using namespace std::chrono_literals;
using Verdict = WaitingLogins::Verdict;
using Stage = WaitingLogins::Stage;
using Clock = WaitingLogins::Clock;

const Clock::time_point t0 = Clock::now();

// Fds with bytes waiting to be read, as the kernel would tell.
std::set<int> unread_fds;

WaitingLogins make(ServeLimits limits, double draw = 1) {
  return WaitingLogins(
      limits, [draw] { return draw; }, [](int fd) { return unread_fds.contains(fd); });
}

// Logins that log in as they should are never counted against their address, however many wait
// at once; only those that stall are, and each address keeps no more stalled ones than its
// share (those that never sent a version line past it are closed). A login whose bytes wait to
// be read is held up by the server, not stalled.
TEST(WaitingLoginsTest, OnlyStalledLoginsCountAgainstAnAddress) {
  unread_fds.clear();
  auto w = make({.startup_grace = 1s, .slow_per_address = 3, .drop_start = 256});
  std::vector<uint64_t> ids;
  for (int i = 0; i < 64; ++i) {
    auto a = w.Admit(i, "10.0.0.1", t0);
    ASSERT_EQ(a.verdict, Verdict::kAdmitted) << i;
    ids.push_back(a.id);
  }
  // Before the grace ends, some show progress; one has its next bytes unread.
  for (int i = 0; i < 5; ++i) w.Progress(ids[i], Stage::kVersion, t0 + 900ms);
  unread_fds.insert(63);
  auto aged = w.Age(t0 + 1s);
  // 58 stalled without a version line: 3 stay, 55 are closed.
  EXPECT_EQ(aged.size(), 55u);
  for (const auto& c : aged) {
    EXPECT_FALSE(c.to_make_room);
    EXPECT_GE(c.socket.fd, 5);
    EXPECT_NE(c.socket.fd, 63);
  }
  EXPECT_EQ(w.StalledOf("10.0.0.1"), 3u);
  EXPECT_EQ(w.Of("10.0.0.1"), 9u);
  EXPECT_EQ(w.Admit(100, "10.0.0.1", t0 + 1s).verdict, Verdict::kOverAddressLimit);
  EXPECT_EQ(w.Admit(101, "10.0.0.2", t0 + 1s).verdict, Verdict::kAdmitted);

  // Past their own grace the five stall too, but having sent a version line they stay.
  EXPECT_TRUE(w.Age(t0 + 1900ms).empty());
  EXPECT_EQ(w.StalledOf("10.0.0.1"), 8u);
  // Progress takes a login off the stalled ones; leaving takes it off the list.
  w.Progress(ids[0], Stage::kLoggingIn, t0 + 2s);
  w.Forget(ids[1]);
  EXPECT_EQ(w.StalledOf("10.0.0.1"), 6u);
  EXPECT_EQ(w.Of("10.0.0.1"), 8u);
}

// Past drop_start stalled logins in all, an address that holds a stalled one is refused by
// chance, rising from drop_rate to drop_most at drop_full; an address with none stalled is never
// refused by chance.
TEST(WaitingLoginsTest, AddressesHoldingStalledLoginsAreDroppedAtRandom) {
  struct Case {
    size_t stalled;  // stalled logins of one address
    double draw;     // the random number drawn
    Verdict busy;    // what a further connection of that address gets
  } cases[] = {
      {3, 0.0, Verdict::kAdmitted},        // below drop_start: no drop whatever the draw
      {4, 0.49, Verdict::kDroppedEarly},   // at drop_start the chance is drop_rate, 0.5
      {4, 0.51, Verdict::kAdmitted},       //
      {7, 0.64, Verdict::kDroppedEarly},   // halfway to drop_full: 0.65
      {7, 0.66, Verdict::kAdmitted},       //
      {10, 0.79, Verdict::kDroppedEarly},  // at drop_full: drop_most, 0.8
      {12, 0.81, Verdict::kAdmitted},      // and no more past it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stalled << " stalled, drawing " << c.draw);
    unread_fds.clear();
    double draw = 1;
    WaitingLogins w(
        {.startup_grace = 1s,
         .slow_per_address = 20,
         .drop_start = 4,
         .drop_full = 10,
         .drop_rate = 0.5,
         .drop_most = 0.8},
        [&] { return draw; }, [](int) { return false; });
    for (size_t i = 0; i < c.stalled; ++i)
      ASSERT_EQ(w.Admit(static_cast<int>(i), "10.0.0.1", t0).verdict, Verdict::kAdmitted);
    (void)w.Age(t0 + 1s);
    // Within the address's share of stalled logins, so none is closed.
    ASSERT_EQ(w.StalledOf("10.0.0.1"), c.stalled);
    draw = c.draw;
    EXPECT_EQ(w.Admit(100, "10.0.0.1", t0 + 1s).verdict, c.busy);
    draw = 0;  // the surest drop
    EXPECT_EQ(w.Admit(101, "10.0.0.9", t0 + 1s).verdict, Verdict::kAdmitted);
  }
}

// A full list makes room only at the cost of an address holding more than its share, and only
// of a login that never sent its version line (the oldest first) or one that stalls; a login
// under way, whoever holds it, is never closed for another. One whose bytes wait to be read
// has sent them, though its thread has not read them yet.
TEST(WaitingLoginsTest, AFullListMakesRoomOnlyFromAddressesPastTheirShare) {
  struct Login {
    std::string address;
    Stage stage = Stage::kConnected;
    bool unread = false;  // bytes from the client wait on its socket
  };
  struct Case {
    std::string name;
    std::vector<Login> waiting;  // in the order they came, fds 0, 1, ...
    std::string newcomer;
    Verdict verdict;
    int closed_fd = -1;
  } cases[] = {
      {"one address holds the list: another's newcomer takes its oldest",
       {{"a"}, {"a"}, {"a"}, {"a"}},
       "b",
       Verdict::kAdmitted,
       0},
      {"one address holds the list: its own newcomer is refused",
       {{"a"}, {"a"}, {"a"}, {"a"}},
       "a",
       Verdict::kFull},
      {"every address at one: a new address takes the oldest",
       {{"a"}, {"b"}, {"c"}, {"d"}},
       "e",
       Verdict::kAdmitted,
       0},
      {"every address at one: one of them has no more than its share",
       {{"a"}, {"b"}, {"c"}, {"d"}},
       "a",
       Verdict::kFull},
      {"a login without its version line goes first, though newer",
       {{"a", Stage::kVersion}, {"a", Stage::kLoggingIn}, {"a"}, {"b"}},
       "c",
       Verdict::kAdmitted,
       2},
      {"logins under way are never closed for another",
       {{"a", Stage::kVersion}, {"a", Stage::kVersion}, {"a", Stage::kLoggingIn}, {"b"}},
       "c",
       Verdict::kFull},
      {"nor is a login of an address within its share",
       {{"b"}, {"a", Stage::kVersion}, {"a", Stage::kVersion}, {"a", Stage::kVersion}},
       "c",
       Verdict::kFull},
      {"a login whose version line waits unread is not taken for a silent one",
       {{"a", Stage::kConnected, true}, {"a"}, {"a"}, {"b"}},
       "c",
       Verdict::kAdmitted,
       1},
      {"nor is any when each one without a version line has one waiting",
       {{"a", Stage::kConnected, true},
        {"a", Stage::kConnected, true},
        {"a", Stage::kVersion},
        {"b"}},
       "c",
       Verdict::kFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unread_fds.clear();
    for (size_t i = 0; i < c.waiting.size(); ++i) {
      if (c.waiting[i].unread) unread_fds.insert(static_cast<int>(i));
    }
    auto w = make({.startups = 4, .startup_grace = 1s, .slow_per_address = 4, .drop_start = 4});
    for (size_t i = 0; i < c.waiting.size(); ++i) {
      auto a = w.Admit(static_cast<int>(i), c.waiting[i].address, t0);
      ASSERT_EQ(a.verdict, Verdict::kAdmitted);
      if (c.waiting[i].stage != Stage::kConnected) w.Progress(a.id, c.waiting[i].stage, t0);
    }
    auto a = w.Admit(9, c.newcomer, t0 + 100ms);
    EXPECT_EQ(a.verdict, c.verdict);
    if (c.closed_fd < 0) {
      EXPECT_TRUE(a.closed.empty());
      EXPECT_EQ(w.Size(), 4u);
    } else {
      ASSERT_EQ(a.closed.size(), 1u);
      EXPECT_EQ(a.closed[0].socket.fd, c.closed_fd);
      EXPECT_TRUE(a.closed[0].to_make_room);
      EXPECT_EQ(w.Size(), 4u);
      EXPECT_EQ(w.Of(c.newcomer), 1u);
    }
  }

  // A login under way that stalls makes room like one without a version line.
  unread_fds.clear();
  auto w = make({.startups = 2, .startup_grace = 1s, .slow_per_address = 4, .drop_start = 4});
  auto first = w.Admit(0, "a", t0);
  w.Progress(first.id, Stage::kLoggingIn, t0);
  w.Progress(w.Admit(1, "a", t0).id, Stage::kVersion, t0 + 500ms);
  auto late = w.Admit(2, "b", t0 + 1200ms);
  EXPECT_EQ(late.verdict, Verdict::kAdmitted);
  ASSERT_EQ(late.closed.size(), 1u);
  EXPECT_EQ(late.closed[0].socket.fd, 0);
  // Closing a login that already left changes nothing.
  w.Forget(first.id);
  EXPECT_EQ(w.Size(), 2u);
}

// socketPair makes a connected pair of sockets: a connection's two ends.
std::array<base::UniqueFd, 2> socketPair() {
  int sv[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {base::UniqueFd(sv[0]), base::UniqueFd(sv[1])};
}

// passes tells whether a byte sent at one end arrives at the other.
bool passes(int from, int to) {
  const char sent = 'x';
  char got = 0;
  return ::send(from, &sent, 1, MSG_NOSIGNAL) == 1 && ::recv(to, &got, 1, MSG_DONTWAIT) == 1 &&
         got == sent;
}

// The socket of a login whose handshake failed is closed before its thread takes the login off
// the list, and a new connection may be given the same number meanwhile: making room shuts
// down the socket that the login had, which is gone, and leaves that new connection alone.
TEST(WaitingLoginsTest, MakingRoomNeverCutsTheConnectionThatTookAClosedLoginsNumber) {
  unread_fds.clear();
  auto w = make({.startups = 2, .startup_grace = 1s, .slow_per_address = 4, .drop_start = 4});
  auto failed = socketPair(), waiting = socketPair();
  ASSERT_EQ(w.Admit(failed[0].Get(), "a", t0).verdict, Verdict::kAdmitted);
  ASSERT_EQ(w.Admit(waiting[0].Get(), "a", t0).verdict, Verdict::kAdmitted);
  const int number = failed[0].Get();
  failed[0].Reset();
  // A new connection is given the number, as accept gives the lowest one free.
  auto clone = socketPair();
  base::UniqueFd took = clone[0].Get() == number
                            ? std::move(clone[0])
                            : base::UniqueFd(::dup3(clone[0].Get(), number, O_CLOEXEC));
  ASSERT_EQ(took.Get(), number);
  clone[0].Reset();

  // Both newcomers make room from "a", the oldest login first.
  auto first = w.Admit(50, "b", t0 + 100ms);
  ASSERT_EQ(first.verdict, Verdict::kAdmitted);
  ASSERT_EQ(first.closed.size(), 1u);
  EXPECT_EQ(first.closed[0].socket.fd, number);
  EXPECT_FALSE(first.closed[0].socket.ShutDown());
  EXPECT_TRUE(passes(took.Get(), clone[1].Get())) << "the new connection was shut down";
  EXPECT_TRUE(passes(clone[1].Get(), took.Get())) << "the new connection was shut down";

  // A login that still holds its socket is shut down: its thread sees the end of the stream.
  auto second = w.Admit(51, "c", t0 + 100ms);
  ASSERT_EQ(second.verdict, Verdict::kAdmitted);
  ASSERT_EQ(second.closed.size(), 1u);
  EXPECT_EQ(second.closed[0].socket.fd, waiting[0].Get());
  EXPECT_TRUE(second.closed[0].socket.ShutDown());
  char byte = 0;
  EXPECT_EQ(::recv(waiting[0].Get(), &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(w.Size(), 2u);
}

sockaddr_storage parse(const std::string& text) {
  sockaddr_storage ss{};
  if (text.find(':') == std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &a.sin_addr), 1) << text;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr), 1) << text;
  }
  return ss;
}

// An IPv6 client may use any address of its /64, so its logins count together.
TEST(AddressKeyTest, IPv6ClientsCountByTheirSlash64) {
  struct Case {
    std::string address, key;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(addressKey(parse(c.address)), c.key);
  }
}

}  // namespace
}  // namespace stavelin::gitserver
