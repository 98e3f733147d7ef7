/*
 * Tests the whole-machine node operations against the fixture's cloud API server and the ssh and
 * apt-get programs the fixture installs on PATH. OpsTest points the cloud client's default base
 * URL at that server, makes the data directory and shrinks every cloud poll and limit to
 * milliseconds; its destructor clears the URL again. Each test registers what it needs through the
 * helper methods (token, nodes, control's public IP) and scripts the programs' answers. It then
 * checks printed progress, the marker file, audit entries, the recorded command lines and stdin,
 * and the requests the cloud server saw. The driver test runs the generated script under sh with
 * curl against the same server.
 */
#include "internal/nodes/ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "internal/audit/audit.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/hcloud/test_support.h"
#include "internal/nodes/ops_internal.h"
#include "internal/secrets/reserved.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"
#include "internal/testkit/testkit.h"

namespace stavelin::nodes {
namespace {

using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

class OpsTest : public ::testing::Test {
 protected:
  OpsTest() {
    // Set before any operation so each cloud client an operation creates reaches this fixture's
    // server; the destructor resets it so a later test cannot reach a server that is gone.
    hcloud::SetDefaultBaseURL(cloud.URL());
    (void)base::MkdirAll(data(), 0700);  // every test reads what it needs from it
    fakes.Install("ssh");
    fakes.Install("apt-get");
    // Puts the installed ssh and apt-get first on PATH, so Update, Reboot, Scale and runWeekly run
    // them and each call is recorded for the checks.
    fakes.UsePath();
    opts.out = &out;
    // Every wait of the cloud client ends within two seconds here, and the shutdown limit is the
    // shortest of them.
    opts.cloud = hcloud::Timing{.status_poll = milliseconds(1),
                                .action_poll = milliseconds(1),
                                .shutdown_limit = milliseconds(200),
                                .off_limit = milliseconds(2000),
                                .change_type_limit = milliseconds(2000),
                                .recovery_power_on = milliseconds(2000)};
  }
  ~OpsTest() override { hcloud::SetDefaultBaseURL(""); }

  std::string data() const { return dir.Sub("data"); }
  // Stores HCLOUD_TOKEN in the reserved secrets set; Scale checks for it before anything else. A
  // failed ASSERT returns only from this helper.
  void token() {
    ASSERT_TRUE(
        secrets::Set(data(), std::string(secrets::kReservedSet), {{"HCLOUD_TOKEN", "hc-token"}}));
  }
  // Defaults the address to root@<name>, the text that the ssh answers and call checks match on.
  void node(state::Node n) {
    if (n.Address.empty()) n.Address = "root@" + n.Name;
    ASSERT_TRUE(state::AddNode(data(), n));
  }
  // Control has no node record; its public IP lives in the config, where resolveServer looks for
  // it.
  void publicIP(const std::string& ip) {
    state::Config cfg = state::LoadConfig(data()).value;
    cfg.PublicIP = ip;
    ASSERT_TRUE(state::SaveConfig(data(), cfg));
  }

  testkit::TempDir dir;
  testkit::FakeBin fakes;
  hcloud::testing::FakeHetzner cloud;
  std::ostringstream out;
  OpsOptions opts;
};

// RebootRequired reads a missing file, an empty array and broken JSON alike as empty. Marking an
// already marked name keeps one entry in first-mark order, clearing an unmarked name succeeds, and
// clearing the last name leaves "[]" rather than removing the file.
TEST_F(OpsTest, RebootMarkerListsEachNameOnceAndClearsAlwaysWrite) {
  EXPECT_TRUE(RebootRequired(data()).empty());
  testkit::WriteFile(rebootMarkerPath(data()), "[]", 0600);
  EXPECT_TRUE(RebootRequired(data()).empty());
  testkit::WriteFile(rebootMarkerPath(data()), "{not json", 0600);
  EXPECT_TRUE(RebootRequired(data()).empty());

  ASSERT_TRUE(internal::markRebootRequired(data(), "control"));
  ASSERT_TRUE(internal::markRebootRequired(data(), "web1"));
  ASSERT_TRUE(internal::markRebootRequired(data(), "control"));
  EXPECT_EQ(testkit::ReadFile(rebootMarkerPath(data())), "[\"control\",\"web1\"]");
  EXPECT_EQ(testkit::ModeOf(rebootMarkerPath(data())), 0600u);

  ASSERT_TRUE(internal::clearRebootRequired(data(), "other"));
  EXPECT_EQ(RebootRequired(data()), (Strings{"control", "web1"}));
  ASSERT_TRUE(internal::clearRebootRequired(data(), "control"));
  ASSERT_TRUE(internal::clearRebootRequired(data(), "web1"));
  EXPECT_EQ(testkit::ReadFile(rebootMarkerPath(data())), "[]");

  // A missing data directory is made.
  ASSERT_TRUE(internal::writeRebootMarker(dir.Sub("fresh"), {"a"}));
  EXPECT_EQ(RebootRequired(dir.Sub("fresh")), Strings{"a"});
}

// A marker cut off reads as no reboot due: a change that cannot be written whole reports it and
// leaves the marks as they were.
TEST_F(OpsTest, AMarkerThatCannotBeWrittenWholeLeavesTheMarksAsTheyWere) {
  // Both changes start from the same two-name marker each round.
  struct Case {
    std::string label;
    std::function<base::Result<>()> change;
  } cases[] = {
      {"mark", [&] { return internal::markRebootRequired(data(), "web2"); }},
      {"clear", [&] { return internal::clearRebootRequired(data(), "web1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(internal::writeRebootMarker(data(), {"control", "web1"}));
    const std::string before = testkit::ReadFile(rebootMarkerPath(data()));
    base::Result<> changed;
    {
      // Writes over 8 bytes fail with EFBIG while this lives; even the shortest result,
      // ["control"] after the clear, is 11 bytes. The limit ends with the scope, before the reads
      // below.
      testkit::FileSizeLimit limit(8);
      changed = c.change();
    }
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, std::errc::file_too_large) << changed.error().message;
    // The old content surviving byte for byte shows the failed write left the marker untouched.
    EXPECT_EQ(testkit::ReadFile(rebootMarkerPath(data())), before);
    EXPECT_EQ(RebootRequired(data()), (Strings{"control", "web1"}));
  }
}

// The cases run in order on one node, so the third case's mark is still there in the fourth; the
// fourth shows a repeated REBOOT-REQUIRED line adds no second entry.
TEST_F(OpsTest, UpdateRunsAptWithoutPromptsAndMarksReboots) {
  node({.Name = "web1"});
  struct Case {
    std::string ssh_out;
    int exit;
    std::string printed;  // the last line printed
    std::string error;
    Strings marked;
  };
  // Exit 100 turns into "apt upgrade failed: " followed by the output without its newline; an
  // empty printed field skips the output check.
  std::vector<Case> cases = {
      {"Reading...\nup-to-date\n", 0, "web1: up-to-date\n", "", {}},
      {"E: dpkg was interrupted\n", 100, "", "apt upgrade failed: E: dpkg was interrupted", {}},
      {"done\nREBOOT-REQUIRED\n", 0,
       "web1: upgraded, REBOOT REQUIRED — reboot it when convenient (stavelin nodes reboot web1)\n",
       "", Strings{"web1"}},
      {"REBOOT-REQUIRED\n", 0, "", "", Strings{"web1"}},  // marked once however often it runs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssh_out);
    // One answer for every ssh call of the case.
    fakes.SetTable("ssh", {{"default", {{"exit", c.exit}, {"stdout", c.ssh_out}}}});
    out.str("");
    auto r = Update(data(), "web1", opts);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      if (!c.printed.empty()) {
        EXPECT_TRUE(out.str().ends_with(c.printed)) << out.str();
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(RebootRequired(data()), c.marked);
  }
  // Only the last call is checked: it carries the upgrade, with the noninteractive environment and
  // both dpkg options that keep local configuration files.
  const std::string line = fakes.Calls("ssh").back().Line();
  for (const char* want : {"DEBIAN_FRONTEND=noninteractive", "-o Dpkg::Options::=--force-confdef",
                           "-o Dpkg::Options::=--force-confold", "upgrade </dev/null"}) {
    EXPECT_NE(line.find(want), std::string::npos) << want;
  }
  auto missing = Update(data(), "nope", opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such node \"nope\" (stavelin nodes list)");
}

// ssh exits 255 as if the host refused, yet Reboot succeeds and clears web1 alone; the reboot runs
// under nohup after a one-second sleep, so the remote command can return before the machine goes
// down.
TEST_F(OpsTest, RebootClearsTheMarkEvenWhenTheNodeIsOutOfReach) {
  node({.Name = "web1"});
  ASSERT_TRUE(internal::writeRebootMarker(data(), {"web1", "web2"}));
  fakes.Answer("ssh", "", 255, "", "ssh: connect to host web1 port 22: Connection refused");
  ASSERT_TRUE(Reboot(data(), "web1"));
  EXPECT_EQ(RebootRequired(data()), Strings{"web2"});
  EXPECT_NE(fakes.Calls("ssh").back().Line().find("nohup sh -c 'sleep 1; reboot'"),
            std::string::npos);
}

// web2 fails with exit 1 while every other machine is up to date.
TEST_F(OpsTest, WeeklyRunUpdatesControlFirstAndAuditsEach) {
  node({.Name = "web1"});
  node({.Name = "web2"});
  // The answer for root@web2 is given before the catch-all answer for every other call.
  fakes.Answer("ssh", "root@web2", 1, "E: broken");
  fakes.Answer("ssh", "", 0, "up-to-date");
  internal::runWeekly(data(), opts);
  auto apt = fakes.Calls("apt-get");
  auto ssh = fakes.Calls("ssh");
  // Control is upgraded on this machine through apt-get (update, then upgrade), not over ssh; the
  // time check shows that finishes before the first ssh call starts.
  ASSERT_EQ(apt.size(), 2u);  // update and upgrade on the control node itself
  ASSERT_EQ(ssh.size(), 2u);
  EXPECT_LE(apt.back().time_ns, ssh.front().time_ns);
  EXPECT_NE(ssh[0].Line().find("root@web1"), std::string::npos);
  EXPECT_NE(ssh[1].Line().find("root@web2"), std::string::npos);
  auto entries = audit::Read(data(), 10);
  ASSERT_TRUE(entries);
  // One audit entry per machine, in run order; a failure gives status 1 and the error message as
  // detail.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Action, "autoupdate control");
  EXPECT_EQ((*entries)[0].Status, 0);
  EXPECT_EQ((*entries)[1].Action, "autoupdate web1");
  EXPECT_EQ((*entries)[2].Action, "autoupdate web2");
  EXPECT_EQ((*entries)[2].Status, 1);
  EXPECT_EQ((*entries)[2].Detail, "apt upgrade failed: E: broken");
}

// A machine that hangs in its upgrade holds back none of the later ones: its upgrade ends at
// its deadline, is logged and audited as failed, and the next machine is upgraded.
TEST_F(OpsTest, WeeklyRunGoesOnPastAMachineThatHangs) {
  node({.Name = "web1"});
  node({.Name = "web2"});
  // web1's call sleeps 20 s, far past the 300 ms upgrade_limit set below; every other call answers
  // at once.
  fakes.SetTable("ssh",
                 {{"rules", nlohmann::json::array({{{"match", "root@web1"}, {"sleep_ms", 20000}},
                                                   {{"match", ""}, {"stdout", "up-to-date"}}})}});
  opts.upgrade_limit = milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  internal::runWeekly(data(), opts);
  // Ten seconds is well under the 20 s sleep, so the run cannot have waited for web1's call to
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  auto entries = audit::Read(data(), 10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[1].Action, "autoupdate web1");
  EXPECT_EQ((*entries)[1].Status, 1);
  EXPECT_TRUE((*entries)[1].Detail.starts_with("apt upgrade failed: "));
  EXPECT_TRUE((*entries)[1].Detail.ends_with(" on root@web1: no answer within 300ms"))
      << (*entries)[1].Detail;
  EXPECT_EQ((*entries)[2].Action, "autoupdate web2");
  EXPECT_EQ((*entries)[2].Status, 0);
}

// One rescale or package update of a machine at a time, whoever starts it: the claim is a file
// lock under locks/, which the command line and the daemon take alike.
TEST_F(OpsTest, AMachineIsClaimedForOneRescaleOrUpdateAtATime) {
  // The first claim is kept in held so that the lock stays taken for the second attempt.
  auto held = LockMachine(data(), "web1");
  ASSERT_TRUE(held) << held.error().message;
  auto again = LockMachine(data(), "web1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a rescale or update of \"web1\" is already running");
  EXPECT_TRUE(LockMachine(data(), "web2"));
  EXPECT_TRUE(LockMachine(data(), "control"));
  // A name outside the node-name rule (a record older than the rule) stays a file of locks/.
  EXPECT_TRUE(LockMachine(data(), "../Web1"));
  // Names that fit the node-name rule become node-<name>.lock; the name outside the rule gets a
  // different file name that stays inside locks/.
  auto files = base::ListDir(data() + "/locks");
  ASSERT_TRUE(files);
  EXPECT_EQ(std::set<std::string>(files->begin(), files->end()),
            (std::set<std::string>{"node-control.lock", "node-web1.lock", "node-web2.lock",
                                   "node_2e2e2f57656231.lock"}));
  // Releasing the claim lets the same machine be claimed again at once.
  held->Unlock();
  EXPECT_TRUE(LockMachine(data(), "web1"));

  // The weekly update passes over a machine that another run holds, and says so.
  node({.Name = "web1"});
  node({.Name = "web2"});
  fakes.Answer("ssh", "", 0, "up-to-date");
  auto busy = LockMachine(data(), "web1");
  ASSERT_TRUE(busy);
  // With web1 held, the run upgrades control and web2 only: one ssh call, and web1's audit entry
  // carries the lock error with status 1.
  internal::runWeekly(data(), opts);
  auto ssh = fakes.Calls("ssh");
  ASSERT_EQ(ssh.size(), 1u);
  EXPECT_NE(ssh[0].Line().find("root@web2"), std::string::npos);
  auto entries = audit::Read(data(), 10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[1].Action, "autoupdate web1");
  EXPECT_EQ((*entries)[1].Status, 1);
  EXPECT_EQ((*entries)[1].Detail, "a rescale or update of \"web1\" is already running");
  EXPECT_EQ((*entries)[2].Status, 0);
}

// The first run waits a full period, so a loop stopped at once upgrades nothing.
TEST_F(OpsTest, AutoUpdateWaitsAPeriodBeforeItsFirstRun) {
  {
    // The jthread destructor at the end of the block asks the loop to stop and joins it.
    std::jthread loop(
        [&](std::stop_token stop) { AutoUpdateLoop(stop, data(), std::chrono::hours(1), opts); });
  }  // stopped at once: the loop returns without a run
  EXPECT_TRUE(fakes.Calls("apt-get").empty());
  {
    std::jthread loop(
        [&](std::stop_token stop) { AutoUpdateLoop(stop, data(), milliseconds(30), opts); });
    // Four apt-get calls are two runs of the control upgrade (update and upgrade each), so the 30
    // ms loop ran at least twice.
    EXPECT_TRUE(testkit::WaitFor([&] { return fakes.Calls("apt-get").size() >= 4; }));
  }
}

// Server 4242 exists nowhere in the cloud server: withid succeeding with it shows a recorded ID is
// used as it stands, without a request.
TEST_F(OpsTest, ResolveServerAndPower) {
  token();
  const int64_t found = cloud.AddServer({.name = "w", .ip = "198.51.100.7"});
  node({.Name = "withid", .PublicIP = "198.51.100.99", .HcloudID = 4242});
  node({.Name = "byip", .PublicIP = "198.51.100.7"});
  node({.Name = "lost", .PublicIP = "198.51.100.8"});
  node({.Name = "noip"});
  struct Case {
    std::string name;
    int64_t id;
    std::string error;
  };
  // byip is found by its public IP; lost has an IP no server holds; noip and control have no IP at
  // all; ghost is not registered.
  std::vector<Case> cases = {
      {"withid", 4242, ""},
      {"byip", found, ""},
      {"lost", 0, "no Hetzner server with public IP 198.51.100.8 in this project"},
      {"noip", 0, "no public IP known for \"noip\" — resolve manually"},
      {"control", 0, "no public IP known for \"control\" — resolve manually"},
      {"ghost", 0, "no such node \"ghost\" (stavelin nodes list)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = cloud.Requests().size();
    auto r = internal::resolveServer(data(), c.name, opts);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->ID, c.id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    if (c.name == "withid") {
      EXPECT_EQ(cloud.Requests().size(), before);
    }
  }

  // Powering off returns once the request is accepted; the line names the machine and the IP it
  // was resolved to.
  ASSERT_TRUE(Power(data(), "byip", false, opts));
  EXPECT_EQ(cloud.Servers().at(found).status, "off");
  EXPECT_EQ(out.str(), "powered off byip (198.51.100.7)\n");
}

// Neither failure reaches the cloud: the token is checked before the type, and a type carrying
// shell characters is refused before any request.
TEST_F(OpsTest, ScaleChecksTokenAndTypeFirst) {
  auto none = Scale(data(), "web1", "cpx32", false, opts);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no Hetzner token: stavelin config set hcloudToken <token>");
  token();
  auto bad = Scale(data(), "web1", "cpx32; rm -rf /", false, opts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid server type \"cpx32; rm -rf /\"");
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(OpsTest, ScaleWorkerRecordsTheTypeAtTheEnd) {
  token();
  // Each round starts from an empty node list and a new server, so the rounds share nothing but
  // the token.
  for (bool disk : {false, true}) {
    SCOPED_TRACE(disk);
    const int64_t id = cloud.AddServer({.name = "w", .ip = "198.51.100.7"});
    ASSERT_TRUE(state::SaveNodes(data(), {}));
    node({.Name = "web1", .PublicIP = "198.51.100.7", .Type = "cpx22"});
    node({.Name = "web2"});
    out.str("");
    ASSERT_TRUE(Scale(data(), "web1", "cpx32", disk, opts));
    EXPECT_EQ(cloud.Servers().at(id).type, "cpx32");
    const std::string head = "rescaling web1 (198.51.100.7) to cpx32";
    // The disk flag shows in the first progress line only.
    EXPECT_TRUE(out.str().starts_with(head + (disk ? " (disk grows permanently) —" : " —")))
        << out.str();
    EXPECT_TRUE(out.str().ends_with("rescaled web1 to cpx32\n"));
    auto nodes = state::LoadNodes(data());
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 2u);
    // web1 was registered first, so finding it last shows the rescale moved its record to the end.
    EXPECT_EQ(nodes->back().Name, "web1");
    EXPECT_EQ(nodes->back().Type, "cpx32");
    cloud.EditServer(id, [](auto& s) { s.ip = "192.0.2.1"; });  // the next round finds the new one
  }
}

TEST_F(OpsTest, ScaleControlNeedsADriverAndKeepsTheTokenOffCommandLines) {
  token();
  // Control's address comes from the config, which has none yet.
  auto noip = Scale(data(), "control", "cpx32", false, opts);
  ASSERT_FALSE(noip);
  EXPECT_EQ(noip.error().message, "no public IP known for \"control\" — resolve manually");
  publicIP("198.51.100.1");
  const int64_t id = cloud.AddServer({.name = "ctl", .ip = "198.51.100.1"});
  auto alone = Scale(data(), "control", "cpx32", false, opts);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message,
            "scaling the control node needs a registered node to drive it — or rescale from the "
            "Hetzner console and update the type tag manually");

  // drv, registered first, drives the rescale although it is marked Reserved.
  node({.Name = "drv", .Reserved = true});
  node({.Name = "web2"});
  // Keeps each call's stdin so the token and the script can be checked where they travel.
  fakes.SetTable("ssh",
                 {{"record_stdin", true}, {"default", {{"exit", 0}, {"stdout", "started"}}}});
  ASSERT_TRUE(Scale(data(), "control", "cpx32", true, opts));
  auto calls = fakes.Calls("ssh");
  // Three calls to drv: the authorization header sent on stdin under umask 077, the script sent on
  // stdin, and its start under nohup. The token shows on no command line and in no script.
  ASSERT_EQ(calls.size(), 3u);
  std::string all_stdin;
  for (const auto& c : calls) {
    EXPECT_NE(c.Line().find("root@drv"), std::string::npos);
    EXPECT_EQ(c.Line().find("hc-token"), std::string::npos);
    all_stdin += c.stdin_text;
  }
  EXPECT_EQ(calls[0].stdin_text, "Authorization: Bearer hc-token\n");
  EXPECT_NE(calls[0].Line().find("umask 077"), std::string::npos);
  EXPECT_TRUE(calls[1].stdin_text.starts_with("#!/bin/sh\n"));
  EXPECT_EQ(calls[1].stdin_text.find("hc-token"), std::string::npos);
  // The server ID is written into the script single-quoted.
  EXPECT_NE(calls[1].stdin_text.find("ID='" + std::to_string(id) + "'"), std::string::npos);
  EXPECT_NE(calls[2].Line().find("nohup"), std::string::npos);
  EXPECT_TRUE(out.str().starts_with("rescaling control (198.51.100.1) to cpx32 — driven by drv"));

  // Only the nohup start fails; the error names the driver and carries its output.
  fakes.SetTable("ssh", {{"rules", {{{"match", "nohup"}, {"exit", 1}, {"stdout", "no space"}}}}});
  auto failed = Scale(data(), "control", "cpx32", true, opts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "starting rescale driver on drv: no space");
}

// The driver itself, under sh with the real curl against the Hetzner stand-in, which refuses a
// power-on while the type change holds the server.
TEST_F(OpsTest, DriverScriptShutsDownCleanlyAndPowersOnOnEveryWayOut) {
  struct Case {
    std::string name;
    bool ignores_shutdown;
    // Each read of the change gets the next status; the last one holds for every later read.
    std::deque<std::string> change;  // the type change's statuses, the last for good
    int exit;
    std::string final_status;
    std::vector<std::string> log_has;
    std::string log_lacks;
    Strings actions;  // the actions asked of the server, in order
  };
  // running(4, "success") is five statuses: more than ChangePolls = 2 reads, so the late branch
  // logs, but within 2 + 3 = 5 reads, so the change completes.
  const auto running = [](int n, std::string last) {
    std::deque<std::string> d(n, "running");
    d.push_back(std::move(last));
    return d;
  };
  const std::vector<Case> cases = {
      {"clean shutdown",
       false,
       {"running", "success"},
       0,
       "running",
       {"shutdown control", "server off after", "rescale complete"},
       "poweroff",
       {"shutdown", "change_type", "poweron"}},
      {"deaf to the shutdown: the power is cut",
       true,
       {"success"},
       0,
       "running",
       {"no clean shutdown after 0s — poweroff", "rescale complete"},
       "REJECTED",
       {"shutdown", "poweroff", "change_type", "poweron"}},
      {"change fails",
       false,
       {"running", "error"},
       1,
       "running",
       {"change_type action failed"},
       "rescale complete",
       {"shutdown", "change_type", "poweron"}},
      {"change outlasts its usual time",
       false,
       running(4, "success"),
       0,
       "running",
       {"change_type still running after 0s — waiting up to 0s more before powering on",
        "rescale complete"},
       "did not complete",
       {"shutdown", "change_type", "poweron"}},
      {"change never ends",
       false,
       {"running"},
       1,
       "off",
       {"did not complete", "poweron REFUSED: ", "power the server on from the Hetzner console"},
       "rescale complete",
       {"shutdown", "change_type", "poweron", "poweron"}},
  };
  // The server refuses a power-on while a type change holds it, which is how the "change never
  // ends" case sees two refused power-on requests and ends off with exit 1.
  cloud.SetLocking(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case keeps each case's actions apart when the requests are filtered by its
    // ID below.
    const int64_t id = cloud.AddServer(
        {.name = "ctl", .ip = "198.51.100.1", .ignores_shutdown = c.ignores_shutdown});
    cloud.SetChangeStatuses(c.change);
    const std::string auth = dir.Sub("auth-" + std::to_string(id));
    const std::string script = dir.Sub("driver-" + std::to_string(id) + ".sh");
    testkit::WriteFile(auth, "Authorization: Bearer hc-token\n", 0600);
    testkit::WriteFile(script,
                       internal::driverScript({.ControlIP = "198.51.100.1",
                                               .ServerType = "cpx32",
                                               .Driver = "drv",
                                               .ID = id,
                                               .UpgradeDisk = true,
                                               .BaseURL = cloud.URL(),
                                               .AuthFile = auth,
                                               .PollSeconds = 0,
                                               .ShutdownPolls = 2,
                                               .OffPolls = 2,
                                               .ChangePolls = 2,
                                               .LatePolls = 3,
                                               .PowerOnTries = 2}),
                       0700);
    // Output and errors are combined so the log checks see both; the 60 s timeout ends a script
    // that hangs.
    auto run = base::Run(base::Command{
        .argv = {"sh", script}, .combined = true, .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(run.exit.code, c.exit) << run.out;
    for (const auto& line : c.log_has) EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(c.log_lacks), std::string::npos) << run.out;
    EXPECT_EQ(cloud.Servers().at(id).type, "cpx32");
    EXPECT_EQ(cloud.Servers().at(id).status, c.final_status);
    const std::string prefix = "POST /servers/" + std::to_string(id) + "/actions/";
    Strings actions;
    for (const auto& r : cloud.Requests()) {
      if (r.starts_with(prefix)) actions.push_back(r.substr(prefix.size()));
    }
    EXPECT_EQ(actions, c.actions);
    // Both files are gone after every case, failures included: the script removes them on each way
    // out.
    EXPECT_FALSE(base::Exists(auth));
    EXPECT_FALSE(base::Exists(script));
  }
  bool disk = false;
  // Every request across the cases carried the header read from the file, and a change_type body
  // asked for the disk upgrade.
  for (const auto& call : cloud.Calls()) {
    if (call.path.ends_with("/change_type") &&
        call.body == "{\"server_type\":\"cpx32\",\"upgrade_disk\":true}") {
      disk = true;
    }
    EXPECT_EQ(call.headers.at("authorization"), "Bearer hc-token");
  }
  EXPECT_TRUE(disk);
}

}  // namespace
}  // namespace stavelin::nodes
