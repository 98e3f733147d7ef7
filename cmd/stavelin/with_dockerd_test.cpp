// scripts/with-dockerd.sh beside other runs of itself, as two clones' engine tiers run on one
// machine (and beside the tier that runs these cases): every engine gets address ranges that
// no engine of another run has, so no two bridges' routes collide and no run's firewall rules,
// which name its ranges, let the traffic of another run's containers pass. A run that was
// killed leaves nothing that keeps its ranges from the next.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin {
namespace {

using namespace std::chrono_literals;

// A run's command: for each of its engines the subnet of its bridge and of a network made from
// its pool, into $1 when all are there; then it holds its engines until $2 exists (at most two
// minutes), so that the runs of a case hold their ranges at the same time.
constexpr const char* kReport = R"(set -eu
echo $$ >"$1.pid"
echo "$STAVELIN_TEST_DOCKER_HOSTS" >"$1.hosts"
for h in $STAVELIN_TEST_DOCKER_HOSTS; do
  DOCKER_HOST=$h docker network inspect -f '{{(index .IPAM.Config 0).Subnet}}' bridge
  DOCKER_HOST=$h docker network create beside >/dev/null
  DOCKER_HOST=$h docker network inspect -f '{{(index .IPAM.Config 0).Subnet}}' beside
done >"$1.new"
mv "$1.new" "$1"
n=0
while [ ! -e "$2" ] && [ "$n" -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done
)";

// ended: the process has exited (it waits to be reaped) or is gone.
bool ended(int pid) {
  // "<pid> (<name>) <state> ...": the name may hold blanks, the state follows its last ")".
  // A process that is gone has no file: an empty text.
  const std::string stat = testkit::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

class WithDockerdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "engines need root";
    // As every engine case, under the tier's own engines: the runs here are beside them.
    ASSERT_FALSE(enginetestHosts().empty())
        << "the engine tests need their own engine: run them under scripts/with-dockerd.sh";
  }

  static std::string enginetestHosts() {
    const char* v = std::getenv("STAVELIN_TEST_DOCKER_HOSTS");
    return v == nullptr ? "" : v;
  }

  // start starts a run of n engines whose command reports into the folder under name.
  std::unique_ptr<testkit::Process> start(const std::string& name, int n,
                                          const std::vector<std::string>& env = {}) {
    std::vector<std::string> extra = {"STAVELIN_TEST_ENGINES=" + std::to_string(n),
                                      "STAVELIN_TEST_KEEP_ENGINES=0",
                                      "STAVELIN_TEST_FORWARD_DROP=0"};
    extra.insert(extra.end(), env.begin(), env.end());
    return std::make_unique<testkit::Process>(
        std::vector<std::string>{testkit::SourceDir() + "/scripts/with-dockerd.sh", "sh", "-c",
                                 kReport, "sh", dir_.Sub(name), dir_.Sub("release")},
        extra);
  }

  // reported waits for a run's report, or for the run's end: the /16s of its engines
  // ("10.N"), in order.
  std::vector<std::string> reported(const std::string& name, testkit::Process& run) {
    const std::string path = dir_.Sub(name);
    EXPECT_TRUE(testkit::WaitFor([&] { return base::Exists(path) || ended(run.Pid()); }, 120s))
        << run.Output();
    std::vector<std::string> out;
    if (!base::Exists(path)) return out;
    for (const auto& subnet : base::Fields(testkit::ReadFile(path))) {
      auto parts = base::Split(subnet, ".");
      out.push_back(parts.size() == 4 ? parts[0] + "." + parts[1] : subnet);
    }
    return out;
  }

  // release lets every run of the case end, and waits for each.
  void release(std::initializer_list<testkit::Process*> runs) {
    testkit::WriteFile(dir_.Sub("release"), "");
    for (auto* run : runs) EXPECT_EQ(run->Wait(60s), 0) << run->Output();
  }

  testkit::TempDir dir_;
};

// The tier's own engines' bridges: their ranges are taken while this case runs.
std::set<std::string> tierBridges(const std::string& hosts) {
  std::set<std::string> out;
  for (const auto& host : base::Fields(hosts)) {
    auto got = base::Run(base::Command{.argv = {"docker", "-H", host, "network", "inspect", "-f",
                                                "{{(index .IPAM.Config 0).Subnet}}", "bridge"}});
    auto parts = base::Split(base::TrimSpace(got.out), ".");
    if (parts.size() == 4) out.insert(parts[0] + "." + parts[1]);
  }
  return out;
}

TEST_F(WithDockerdTest, RunsAtOnceTakeRangesOfTheirOwn) {
  // Started at the same moment, as two clones' tiers may be.
  auto a = start("a", 4);
  auto b = start("b", 4);
  const auto ra = reported("a", *a);
  const auto rb = reported("b", *b);
  release({a.get(), b.get()});
  ASSERT_EQ(ra.size(), 8u) << a->Output();
  ASSERT_EQ(rb.size(), 8u) << b->Output();
  std::set<std::string> all(ra.begin(), ra.end());
  all.insert(rb.begin(), rb.end());
  EXPECT_EQ(all.size(), 16u) << "a: " << base::Join(ra, " ") << "\nb: " << base::Join(rb, " ");
  for (const auto& r : tierBridges(enginetestHosts()))
    EXPECT_FALSE(all.contains(r)) << r << " is the tier's";
}

// A run killed outright (no trap runs) leaves its engines running and its ranges recorded. The
// next run that needs them stops those engines and takes the ranges back.
TEST_F(WithDockerdTest, AKilledRunsRangesAreTakenBack) {
  auto a = start("a", 4);
  const auto ra = reported("a", *a);
  ASSERT_EQ(ra.size(), 8u) << a->Output();
  ::kill(a->Pid(), SIGKILL);
  EXPECT_NE(a->Wait(20s), 0);
  // Its command goes with the case, as the test runner would end it.
  const std::string pid_file = testkit::ReadFile(dir_.Sub("a.pid"));
  const std::string pid(base::TrimSpace(pid_file));
  ASSERT_FALSE(pid.empty());
  ::kill(-std::stoi(pid), SIGKILL);

  // The next run may use only the killed run's ranges.
  std::vector<std::string> pool;
  for (const auto& r : ra) pool.push_back(r.substr(3));
  auto b = start("b", 4, {"STAVELIN_TEST_RANGES=" + base::Join(pool, " ")});
  const auto rb = reported("b", *b);
  release({b.get()});
  EXPECT_EQ(std::set<std::string>(rb.begin(), rb.end()),
            std::set<std::string>(ra.begin(), ra.end()))
      << b->Output();
  // The killed run's engines are stopped.
  for (const auto& host : base::Fields(testkit::ReadFile(dir_.Sub("a.hosts")))) {
    auto look = base::Run(base::Command{.argv = {"docker", "-H", host, "version"}});
    EXPECT_FALSE(look.ok()) << host << " still answers";
  }
}

// Two runs beside each other may not take more than the pool: the one that finds too few
// ranges says so and starts nothing, and the ranges of a run that ended are free again.
TEST_F(WithDockerdTest, APoolTooSmallIsRefusedAndEndedRunsGiveTheirsBack) {
  auto a = start("a", 2);
  const auto ra = reported("a", *a);
  ASSERT_EQ(ra.size(), 4u) << a->Output();
  std::vector<std::string> pool;
  for (const auto& r : ra) pool.push_back(r.substr(3));
  const std::string ranges = "STAVELIN_TEST_RANGES=" + base::Join(pool, " ");
  auto refused = start("refused", 1, {ranges});
  EXPECT_NE(refused->Wait(60s), 0);
  EXPECT_NE(refused->Output().find("free address ranges"), std::string::npos) << refused->Output();
  release({a.get()});
  auto b = start("b", 2, {ranges});
  const auto rb = reported("b", *b);
  release({b.get()});
  EXPECT_EQ(std::set<std::string>(rb.begin(), rb.end()),
            std::set<std::string>(ra.begin(), ra.end()))
      << b->Output();
}

}  // namespace
}  // namespace stavelin
