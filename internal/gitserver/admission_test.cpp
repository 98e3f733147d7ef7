#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/gitserver/admission_internal.h"

namespace stavelin::gitserver {
namespace {

using Verdict = WaitingLogins::Verdict;

// An address past its own share is refused however empty the list is, and gets its share back
// as its logins leave; other addresses are not counted against it.
TEST(WaitingLoginsTest, OneAddressHoldsItsShareAndNoMore) {
  WaitingLogins w({.startups = 64, .startups_per_address = 3, .drop_start = 64, .drop_rate = 0.3},
                  [] { return 0.0; });
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto a = w.Admit(i, "10.0.0.1");
    ASSERT_EQ(a.verdict, Verdict::kAdmitted);
    ids.push_back(a.id);
  }
  EXPECT_EQ(w.Admit(9, "10.0.0.1").verdict, Verdict::kOverAddressLimit);
  EXPECT_EQ(w.Admit(10, "10.0.0.2").verdict, Verdict::kAdmitted);
  w.Forget(ids[1]);
  EXPECT_EQ(w.Of("10.0.0.1"), 2u);
  EXPECT_EQ(w.Admit(11, "10.0.0.1").verdict, Verdict::kAdmitted);
  EXPECT_EQ(w.Size(), 4u);
}

// Past start, an address that already waits is refused with a chance that rises from the rate
// to certainty at full; an address with nothing waiting is never refused by chance.
TEST(WaitingLoginsTest, BusyAddressesAreDroppedAtRandomPastStart) {
  struct Case {
    size_t waiting;  // logins of one address already on the list
    double draw;     // the random number drawn
    Verdict busy;    // what a further connection of that address gets
  } cases[] = {
      {3, 0.0, Verdict::kAdmitted},        // below start: no drop whatever the draw
      {4, 0.49, Verdict::kDroppedEarly},   // at start the chance is the rate, 0.5
      {4, 0.51, Verdict::kAdmitted},       //
      {7, 0.74, Verdict::kDroppedEarly},   // halfway from start to full: 0.75
      {7, 0.76, Verdict::kAdmitted},       //
      {10, 0.99, Verdict::kDroppedEarly},  // at full: every one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waiting);
    SCOPED_TRACE(c.draw);
    double draw = 1;  // below full, never a drop
    WaitingLogins w({.startups = 10, .startups_per_address = 20, .drop_start = 4, .drop_rate = 0.5},
                    [&] { return draw; });
    for (size_t i = 0; i < c.waiting; ++i)
      ASSERT_EQ(w.Admit(static_cast<int>(i), "10.0.0.1").verdict, Verdict::kAdmitted);
    draw = c.draw;
    EXPECT_EQ(w.Admit(100, "10.0.0.1").verdict, c.busy);
    draw = 0;  // the surest drop
    EXPECT_EQ(w.Admit(101, "10.0.0.9").verdict, Verdict::kAdmitted);
  }
}

// A full list makes room for an address with nothing waiting by closing the oldest login of the
// address with the most; with every address at one, that is the oldest login of all.
TEST(WaitingLoginsTest, AFullListMakesRoomForANewAddressAtTheBusiestOnesCost) {
  WaitingLogins w({.startups = 4, .startups_per_address = 4, .drop_start = 4, .drop_rate = 0.3},
                  [] { return 0.5; });
  ASSERT_EQ(w.Admit(1, "b").verdict, Verdict::kAdmitted);
  ASSERT_EQ(w.Admit(2, "a").verdict, Verdict::kAdmitted);
  ASSERT_EQ(w.Admit(3, "a").verdict, Verdict::kAdmitted);
  ASSERT_EQ(w.Admit(4, "c").verdict, Verdict::kAdmitted);

  EXPECT_EQ(w.Admit(5, "a").verdict, Verdict::kDroppedEarly);  // a busy address: no room
  auto d = w.Admit(6, "d");
  EXPECT_EQ(d.verdict, Verdict::kAdmitted);
  EXPECT_EQ(d.evicted_fd, 2);  // a's oldest, although b has waited longer
  EXPECT_EQ(d.evicted_address, "a");
  auto e = w.Admit(7, "e");
  EXPECT_EQ(e.evicted_fd, 1);  // all at one now: the oldest of all
  EXPECT_EQ(w.Size(), 4u);
  EXPECT_EQ(w.Of("a"), 1u);
  EXPECT_EQ(w.Of("b"), 0u);
  // The closed login's own leaving changes nothing.
  w.Forget(0);
  EXPECT_EQ(w.Size(), 4u);
}

}  // namespace
}  // namespace stavelin::gitserver
