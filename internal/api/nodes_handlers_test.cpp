// The node, DNS and provisioning handlers through the real HTTP layer, against loopback
// stand-ins for Hetzner Cloud and Cloudflare, fake ssh, tailscale and docker, and a real sshd
// on 127.0.0.1 as the node to register.

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/test_support.h"
#include "internal/deploy/node_key.h"
#include "internal/dns/test_support.h"
#include "internal/hcloud/test_support.h"
#include "internal/nodes/ops.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"
#include "internal/testkit/sshd.h"

namespace stavelin::api {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::parseJSON;
using Strings = std::vector<std::string>;

// Upper bound of 20 s on each wait for background runs to finish; the gated provisioning run also
// uses it as its SSH wait, so that wait outlasts the time the gate is held shut.
constexpr milliseconds kTaskLimit{20000};

// Gate is a program that stands in for another on PATH and holds every call until the test
// opens the gate: each call first reports on a FIFO that it has started (so the test waits on
// an event, never on a clock), then waits for the gate file, for at most 30 s of its own.
class Gate {
 public:
  // The read end of the FIFO is opened before the write end. A non-blocking open for writing with
  // no reader fails, so this order matters. Holding a write end of its own keeps the FIFO from
  // reporting hang-up after a program's echo closes, so poll waits for real data.
  Gate(testkit::TempDir& dir, const std::string& program, const std::string& out = "")
      : bin_(dir.Sub("gate-bin")), started_(dir.Sub("gate-started")), open_(dir.Sub("gate-open")) {
    // The gate's programs live in their own directory, which is put ahead of the rest of PATH
    // below.
    EXPECT_TRUE(base::MkdirAll(bin_, 0700));
    // The FIFO only carries "started" reports. Its contents are drained and never compared.
    EXPECT_EQ(::mkfifo(started_.c_str(), 0600), 0);
    // Opened before any call, so the program's open for writing never waits for a reader.
    fifo_ = base::UniqueFd(::open(started_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    keep_ = base::UniqueFd(::open(started_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    // The script reports, then checks for the gate file every 0.05 s for up to 600 rounds (30 s),
    // and then prints out. Because out sits inside single quotes in the script, it must not
    // contain a single quote.
    testkit::WriteFile(bin_ + "/" + program,
                       "#!/bin/sh\necho x > '" + started_ + "'\ni=0\nwhile [ ! -e '" + open_ +
                           "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\nprintf '%s' '" +
                           out + "'\n",
                       0755);
    // The old PATH is kept so the destructor can restore it. Prepending bin_ makes this program
    // win over any fake of the same name installed earlier.
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }
  // The gate is opened before PATH is restored, so a call still held finishes at once rather than
  // after its own 30 s.
  ~Gate() {
    Open();
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  // WaitStarted waits until a call has begun.
  bool WaitStarted() {
    // Waits at most 20 s for a report. A poll result other than 1, whether a timeout or an error,
    // counts as not started.
    pollfd p{.fd = fifo_.Get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    // One read takes up to 64 bytes, so reports from several calls already in the FIFO are
    // consumed together by a single WaitStarted.
    char buf[64];
    return ::read(fifo_.Get(), buf, sizeof(buf)) > 0;
  }
  // An empty file is enough, because the script only tests that the file exists. Waiting programs
  // see it within one 0.05 s round.
  void Open() { testkit::WriteFile(open_, "", 0600); }

 private:
  // bin_ is the gate's program directory, started_ the FIFO, open_ the gate file, and old_path_
  // the PATH to restore.
  std::string bin_, started_, open_, old_path_;
  // fifo_ is the read end polled by WaitStarted. keep_ is the write end held only so the FIFO
  // never reports hang-up.
  base::UniqueFd fifo_, keep_;
};

// Each test gets a server pointed at a fake cloud and a fake DNS provider, fake ssh, ssh-keyscan
// and tailscale programs, short cloud and provisioning waits, and a clock the test moves by hand.
class NodesHandlersTest : public testing::ApiFixture {
 protected:
  void SetUp() override {
    // The base fixture runs first; it provides server_, data_, dir_ and fakes_ used below.
    ApiFixture::SetUp();
    // The cloud and DNS clients default to the fake servers' URLs, so no request leaves loopback.
    hcloud::SetDefaultBaseURL(cloud_.URL());
    dns::SetDefaultBaseURL(cf_.URL());
    // Only these three programs are faked here. docker is answered per test through fakes_.Answer.
    for (const char* p : {"ssh", "ssh-keyscan", "tailscale"}) fakes_.Install(p);
    Server::Options opts;
    opts.ops.out = &progress_;
    // The cloud waits are cut to milliseconds, so scaling and power runs finish quickly against
    // the fake cloud.
    opts.ops.cloud = fastCloud();
    // A provisioning run that waits for the tailnet or for SSH gives up after 50 ms here. The
    // provisioning test swaps in longer limits when its run has to get through.
    opts.provision = nodes::ProvisionOptions{.cloud = fastCloud(),
                                             .tailnet_limit = milliseconds(50),
                                             .tailnet_poll = milliseconds(1),
                                             .ssh_limit = milliseconds(50),
                                             .ssh_poll = milliseconds(1)};
    // The server reads time from now_, so the cache tests move time forward with advance instead
    // of sleeping.
    opts.now = [this] { return now_.load(); };
    server_->SetOptions(opts);
  }
  // Waiting for tasks comes before the base teardown because a run still going would write into a
  // data directory being removed.
  void TearDown() override {
    // Background runs write into the data directory: they end before it goes.
    if (server_) {
      EXPECT_TRUE(server_->WaitTasks(kTaskLimit));
    }
    ApiFixture::TearDown();
    // The client defaults, including the Tailscale URL set by the provisioning test, go back to
    // empty so no later test talks to this test's fakes.
    hcloud::SetDefaultBaseURL("");
    dns::SetDefaultBaseURL("");
    nodes::SetTailscaleBaseURL("");
  }
  // Polls every 1 ms, with limits of at most 2 s for each cloud state change.
  static hcloud::Timing fastCloud() {
    return hcloud::Timing{.status_poll = milliseconds(1),
                          .action_poll = milliseconds(1),
                          .running_limit = milliseconds(2000),
                          .shutdown_limit = milliseconds(200),
                          .off_limit = milliseconds(2000),
                          .change_type_limit = milliseconds(2000),
                          .recovery_power_on = milliseconds(2000)};
  }
  void store(const std::map<std::string, std::string>& pairs) {
    // The secrets go into the reserved set, where the handlers look up the Hetzner, Cloudflare and
    // Tailscale credentials.
    ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet), pairs));
  }
  void publicIP(const std::string& ip) {
    // The control node's public IP lives in the config. The list handler uses it to find the
    // control server in the cloud.
    state::Config cfg = state::LoadConfig(data_).value;
    cfg.PublicIP = ip;
    ASSERT_TRUE(state::SaveConfig(data_, cfg));
  }
  // Moves the server's clock only; nothing sleeps.
  void advance(std::chrono::steady_clock::duration d) { now_ = now_.load() + d; }
  // Keeps only the audit entries written by node runs.
  std::vector<audit::Entry> nodeEntries() {
    std::vector<audit::Entry> out;
    for (auto& e : auditEntries())
      if (e.Source == "nodes") out.push_back(e);
    return out;
  }
  // Each GET /servers request to the fake cloud counts as one type lookup for one address.
  size_t serverListings() {
    size_t n = 0;
    for (const auto& r : cloud_.Requests())
      if (r.starts_with("GET /servers")) n++;
    return n;
  }

  hcloud::testing::FakeHetzner cloud_;
  dns::testing::FakeCloudflare cf_;
  std::ostringstream progress_;
  // The clock starts at the real time once and then moves only through advance.
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::now()};
};

TEST_F(NodesHandlersTest, TheListStartsWithTheControlNode) {
  // With no nodes.json and no token, the list still has the control node at "local" with port 0.
  EXPECT_EQ(call("GET", "/api/nodes").body,
            "[{\"name\":\"control\",\"address\":\"local\",\"port\":0}]\n");

  store({{"HCLOUD_TOKEN", "hc-token"}});
  publicIP("203.0.113.5");
  // The control server's IP matches the config's public IP, and w2's matches w2's registered
  // address. Only these two are lookups with a hit.
  cloud_.AddServer({.name = "ctl", .ip = "203.0.113.5", .type = "cpx42"});
  cloud_.AddServer({.name = "w2", .ip = "203.0.113.6", .type = "cpx11"});
  const std::vector<state::Node> registered = {
      {.Name = "w1",
       .Address = "root@10.0.0.1",
       .Port = 22,
       .PublicIP = "203.0.113.9",
       .Type = "cx22"},
      {.Name = "w2", .Address = "root@10.0.0.2", .Port = 22, .PublicIP = "203.0.113.6"},
      {.Name = "w3", .Address = "root@10.0.0.3", .Port = 22},
  };
  ASSERT_TRUE(state::SaveNodes(data_, registered));
  const std::string want =
      "[{\"name\":\"control\",\"address\":\"local\",\"port\":0,\"publicIP\":\"203.0.113.5\","
      "\"type\":\"cpx42\"},"
      "{\"name\":\"w1\",\"address\":\"root@10.0.0.1\",\"port\":22,\"publicIP\":\"203.0.113.9\","
      "\"type\":\"cx22\"},"
      "{\"name\":\"w2\",\"address\":\"root@10.0.0.2\",\"port\":22,\"publicIP\":\"203.0.113.6\","
      "\"type\":\"cpx11\"},"
      "{\"name\":\"w3\",\"address\":\"root@10.0.0.3\",\"port\":22}]\n";
  // w1 keeps its registered type without a lookup. w3 has no public IP, so it has no type and its
  // key is left out.
  EXPECT_EQ(call("GET", "/api/nodes").body, want);
  // The types are the reply's only: nodes.json stays as registered.
  EXPECT_EQ(*state::LoadNodes(data_), registered);

  // Found types are kept for an hour.
  const size_t asked = serverListings();
  // Two listings: the control node and w2 are the only entries with a public IP and no registered
  // type.
  EXPECT_EQ(asked, 2u);
  // At 59 minutes the cached types answer and no listing goes out.
  advance(std::chrono::minutes(59));
  EXPECT_EQ(call("GET", "/api/nodes").body, want);
  EXPECT_EQ(serverListings(), asked);
  // At 61 minutes both cached types are past the hour, so both addresses are looked up again:
  // asked + 2.
  advance(std::chrono::minutes(2));
  EXPECT_EQ(call("GET", "/api/nodes").body, want);
  EXPECT_EQ(serverListings(), asked + 2);
}

TEST_F(NodesHandlersTest, AFailingCloudCostsOneLookupPerListAndIsHeldBriefly) {
  store({{"HCLOUD_TOKEN", "hc-token"}});
  publicIP("203.0.113.5");
  cloud_.AddServer({.name = "ctl", .ip = "203.0.113.5", .type = "cpx42"});
  ASSERT_TRUE(state::SaveNodes(
      data_, {{.Name = "w1", .Address = "10.0.0.1", .Port = 22, .PublicIP = "203.0.113.8"},
              {.Name = "w2", .Address = "10.0.0.2", .Port = 22, .PublicIP = "203.0.113.9"}}));
  // The control node's type is read from the first element of the list reply. It is "" when the
  // key is missing.
  auto controlType = [&] { return parseJSON(call("GET", "/api/nodes").body)[0].value("type", ""); };
  EXPECT_EQ(controlType(), "cpx42");
  EXPECT_EQ(serverListings(), 3u);  // one per address; the two workers are in no server

  // From here on every listing fails with 503, and failing counts how many went out.
  std::atomic<int> failing{0};
  cloud_.Stub().Handle("GET", "/servers", [&](const httplib::Request&, httplib::Response& res) {
    failing++;
    res.status = 503;
    res.set_content("{\"error\":{\"code\":\"unavailable\"}}", "application/json");
  });
  // An hour on, every address is due again, but the first failure ends the list's lookups and
  // the earlier type still shows.
  advance(std::chrono::minutes(61));
  // The control type still shows from before the failure.
  EXPECT_EQ(controlType(), "cpx42");
  EXPECT_EQ(failing.load(), 1);
  // Within the hold no request goes out at all; after it, one again.
  advance(std::chrono::seconds(50));
  // 50 s after the failure nothing is asked, and at 65 s one listing goes out again. So the hold
  // after a failure ends somewhere between 50 and 65 s.
  EXPECT_EQ(controlType(), "cpx42");
  EXPECT_EQ(failing.load(), 1);
  advance(std::chrono::seconds(15));
  EXPECT_EQ(controlType(), "cpx42");
  EXPECT_EQ(failing.load(), 2);

  // Without a token nothing is asked and no type shows for a node never looked up.
  ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet), {{"HCLOUD_TOKEN", ""}}));
  publicIP("203.0.113.77");
  advance(std::chrono::hours(2));
  // The new public IP has never been looked up, so no cached type applies to it.
  EXPECT_EQ(controlType(), "");
  EXPECT_EQ(failing.load(), 2);
}

TEST_F(NodesHandlersTest, RegistrationRefusesBadNamesAndAddressesBeforeAnyScan) {
  // Malformed, incomplete or wrongly typed bodies all get this usage hint instead of a parse
  // message.
  const std::string hint =
      "{\"error\":\"expected {\\\"name\\\": ..., \\\"address\\\": \\\"user@host\\\", "
      "\\\"port\\\": 22}\"}\n";
  struct Case {
    std::string name, body, reply;
  } cases[] = {
      {"not JSON", "{", hint},
      {"no address", R"({"name":"w1"})", hint},
      {"port of the wrong type", R"({"name":"w1","address":"h","port":"22"})", hint},
      {"capitals", R"({"name":"Web1","address":"root@h"})",
       "{\"error\":\"invalid node name \\\"Web1\\\" (lowercase letters, digits and dashes, at "
       "most 63)\"}\n"},
      {"a path", R"({"name":"../w1","address":"root@h"})", ""},
      {"the control node's word", R"({"name":"control","address":"root@h"})",
       "{\"error\":\"node name \\\"control\\\" names the control node\"}\n"},
      {"the apps' word for it", R"({"name":"local","address":"root@h"})",
       "{\"error\":\"node name \\\"local\\\" names the control node\"}\n"},
      {"an option for an address", R"({"name":"w1","address":"-oProxyCommand=sh"})", ""},
  };
  // Every case is refused with 400. The reply text is checked only where the case gives one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call("POST", "/api/nodes", c.body);
    EXPECT_EQ(res.status, 400) << res.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
  }
  // No refused request reached the scanner or ssh.
  EXPECT_TRUE(fakes_.Calls("ssh-keyscan").empty());
  EXPECT_TRUE(fakes_.Calls("ssh").empty());

  // Without a port the node's SSH port 22 is scanned, not port 0.
  fakes_.Answer("ssh-keyscan", "", 1);
  auto res = call("POST", "/api/nodes", R"({"name":"w1","address":"root@10.0.0.1"})");
  // The user part of the address is dropped from the scanned host, and the port defaults to 22.
  EXPECT_EQ(res.body, "{\"error\":\"cannot scan host key of 10.0.0.1:22\"}\n");
  ASSERT_EQ(fakes_.Calls("ssh-keyscan").size(), 1u);
  // "--" ends the scanner's options, so a host can never be read as one.
  EXPECT_EQ(fakes_.Calls("ssh-keyscan")[0].argv, (Strings{"-p", "22", "--", "10.0.0.1"}));

  // Removing an unknown node is a 400 with the bare name. The reboot and prune refusals below
  // quote it instead.
  auto gone = call("DELETE", "/api/nodes/w9");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, "{\"error\":\"no such node w9\"}\n");
}

TEST_F(NodesHandlersTest, BackgroundRunsAreAuditedAndOneAtATimePerNode) {
  ASSERT_TRUE(state::SaveNodes(data_, {{.Name = "w1", .Address = "root@w1", .Port = 22},
                                       {.Name = "w2", .Address = "root@w2", .Port = 22}}));
  // "disk" alone is not enough; a scale body needs a type.
  auto bad = call("POST", "/api/nodes/w1/scale", R"({"disk":true})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "{\"error\":\"expected {\\\"type\\\": \\\"cpx32\\\", \\\"disk\\\": false}\"}\n");

  // A name that is no node is accepted; the failure shows in the daemon log and the audit log.
  ::testing::internal::CaptureStderr();
  // The run starts with no check that the node exists, so the request is accepted with 202.
  auto ghost = call("POST", "/api/nodes/ghost/scale", R"({"type":"cpx32"})");
  ASSERT_TRUE(server_->WaitTasks(kTaskLimit));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ghost.status, 202);
  EXPECT_EQ(ghost.body,
            "{\"status\":\"rescaling — the node reboots; apps on it are down for a few "
            "minutes\"}\n");
  auto entries = nodeEntries();
  // Exactly one entry: the failed run, with status 1 and a detail. That same detail appears in the
  // daemon log after "scale ghost: ".
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "scale ghost to cpx32 (disk=false)");
  EXPECT_EQ(entries[0].Status, 1);
  EXPECT_FALSE(entries[0].Detail.empty());
  EXPECT_NE(logged.find("scale ghost: " + entries[0].Detail), std::string::npos) << logged;

  // The control node's rescale is driven by another node and says so.
  auto control = call("POST", "/api/nodes/control/scale", R"({"type":"cpx42","disk":true})");
  ASSERT_TRUE(server_->WaitTasks(kTaskLimit));
  EXPECT_EQ(parseJSON(control.body)["status"],
            "rescaling control, driven by another node — the stavelin itself is down for a few "
            "minutes and comes back on its own");
  // The action records the type and the disk flag as given, disk=true here.
  EXPECT_EQ(nodeEntries().back().Action, "scale control to cpx42 (disk=true)");

  // Neither an update nor a rescale of w1 starts while another run holds it.
  const auto expectW1Busy = [&] {
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/nodes/w1/update", ""}, {"/api/nodes/w1/scale", R"({"type":"cpx32"})"}}) {
      SCOPED_TRACE(path);
      auto busy = call("POST", path, body);
      EXPECT_EQ(busy.status, 409);
      EXPECT_EQ(busy.body,
                "{\"error\":\"a rescale or update of \\\"w1\\\" is already running\"}\n");
    }
  };
  {
    // While w1's update runs, neither another update nor a rescale of it starts; w2's does.
    Gate gate(dir_, "ssh", "up-to-date\n");
    EXPECT_EQ(call("POST", "/api/nodes/w1/update").body,
              "{\"status\":\"updating packages in the background\"}\n");
    // Once ssh has started, w1's update is inside its run and holds w1's claim.
    ASSERT_TRUE(gate.WaitStarted());
    expectW1Busy();
    // A claim on w1 does not block w2.
    EXPECT_EQ(call("POST", "/api/nodes/w2/update").status, 202);
    // Opening the gate lets both held updates end, and the wait returns only after both have.
    gate.Open();
    ASSERT_TRUE(server_->WaitTasks(kTaskLimit));
  }
  {
    // The command line's rescale or update holds the same lock.
    auto held = nodes::LockMachine(data_, "w1");
    ASSERT_TRUE(held) << held.error().message;
    expectW1Busy();
  }
  entries = nodeEntries();
  // Four entries: the ghost scale, the control scale and the two updates. The updates are compared
  // as a set because they ran at the same time.
  ASSERT_EQ(entries.size(), 4u);
  std::set<std::string> updates;
  for (size_t i = 2; i < 4; i++) {
    updates.insert(entries[i].Action);
    EXPECT_EQ(entries[i].Status, 0) << entries[i].Detail;
  }
  EXPECT_EQ(updates, (std::set<std::string>{"update w1", "update w2"}));

  // A rescale that works: the cloud server changes type, the record follows, and the progress
  // goes to the daemon's output.
  store({{"HCLOUD_TOKEN", "hc-token"}});
  // This server's IP matches w2's registered public IP, which is how the rescale finds it.
  const int64_t id = cloud_.AddServer({.name = "w2", .ip = "198.51.100.7"});
  ASSERT_TRUE(state::SaveNodes(data_, {{.Name = "w1", .Address = "root@w1", .Port = 22},
                                       {.Name = "w2",
                                        .Address = "root@w2",
                                        .Port = 22,
                                        .PublicIP = "198.51.100.7",
                                        .Type = "cpx22"}}));
  // The rescale from cpx22 to cpx42 runs against the fake cloud with fastCloud's short waits.
  EXPECT_EQ(call("POST", "/api/nodes/w2/scale", R"({"type":"cpx42"})").status, 202);
  ASSERT_TRUE(server_->WaitTasks(kTaskLimit));
  EXPECT_EQ(nodeEntries().back().Action, "scale w2 to cpx42 (disk=false)");
  EXPECT_EQ(nodeEntries().back().Status, 0) << nodeEntries().back().Detail;
  EXPECT_EQ(cloud_.Servers().at(id).type, "cpx42");
  // The new type is also written back to w2's record in nodes.json.
  EXPECT_EQ(state::LoadNodes(data_)->back().Type, "cpx42");
  // progress_ is the ops output set in SetUp, so the run's progress lines land there.
  EXPECT_TRUE(progress_.str().ends_with("rescaled w2 to cpx42\n")) << progress_.str();

  // Once it is over the node takes the next run; a failed one is audited with its message.
  fakes_.Answer("ssh", "", 100, "E: dpkg was interrupted\n");
  EXPECT_EQ(call("POST", "/api/nodes/w1/update").status, 202);
  ASSERT_TRUE(server_->WaitTasks(kTaskLimit));
  EXPECT_EQ(nodeEntries().back().Action, "update w1");
  EXPECT_EQ(nodeEntries().back().Status, 1);
  // The audit detail puts the tool's output after "apt upgrade failed: ".
  EXPECT_EQ(nodeEntries().back().Detail, "apt upgrade failed: E: dpkg was interrupted");
}

// The server owns its background runs: when it goes it waits for them first, so that none
// writes into the data directory or holds a node's claim after it.
TEST_F(NodesHandlersTest, TheServerWaitsForItsBackgroundRunsWhenItGoes) {
  // Only one node is registered, so the single update is the only background run.
  ASSERT_TRUE(state::SaveNodes(data_, {{.Name = "w1", .Address = "root@w1", .Port = 22}}));
  {
    // The gate holds the run in ssh until it has started, so the run is surely alive when the
    // server goes.
    Gate gate(dir_, "ssh", "up-to-date\n");
    EXPECT_EQ(call("POST", "/api/nodes/w1/update").status, 202);
    ASSERT_TRUE(gate.WaitStarted());
    // The gate is opened before the server goes, so the run can finish while the destructor waits.
    gate.Open();
    // The HTTP layer's handler holds the server too; Close waits for its connections.
    http_->Close();
    serving_.join();
    http_.reset();
    std::weak_ptr<Server> watch = server_;
    // Dropping the last shared_ptr runs the destructor, which waits for the update. watch shows
    // nothing else kept the server alive.
    server_.reset();
    ASSERT_TRUE(watch.expired());
  }
  // The audit entry exists, so the run finished and audited before the server was gone.
  auto entries = nodeEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "update w1");
  EXPECT_EQ(entries[0].Status, 0) << entries[0].Detail;
  // The node's claim was released, so a fresh lock on w1 succeeds.
  EXPECT_TRUE(nodes::LockMachine(data_, "w1").has_value());
}

TEST_F(NodesHandlersTest, RebootPowerPruneAndTheRebootList) {
  ASSERT_TRUE(state::SaveNodes(data_, {{.Name = "w1", .Address = "root@w1", .Port = 22}}));
  // With no reboot-required file the reply is JSON null, not an empty array.
  EXPECT_EQ(call("GET", "/api/nodes/reboot-required").body, "null\n");
  testkit::WriteFile(data_ + "/reboot-required.json", "[\"control\",\"w1\"]", 0600);
  EXPECT_EQ(call("GET", "/api/nodes/reboot-required").body, "[\"control\",\"w1\"]\n");

  auto reboot = call("POST", "/api/nodes/w1/reboot");
  EXPECT_EQ(reboot.status, 202);
  EXPECT_EQ(reboot.body, "{\"status\":\"rebooting — back in about a minute\"}\n");
  // A reboot removes the node from the reboot-required list; control stays on it.
  EXPECT_EQ(call("GET", "/api/nodes/reboot-required").body, "[\"control\"]\n");
  ASSERT_FALSE(fakes_.Calls("ssh").empty());
  // The reboot went out over ssh to w1's registered address.
  EXPECT_NE(fakes_.Calls("ssh").back().Line().find("root@w1"), std::string::npos);

  struct Case {
    std::string name, method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"reboot of no node", "POST", "/api/nodes/ghost/reboot", "", 400,
       "{\"error\":\"no such node \\\"ghost\\\" (stavelin nodes list)\"}\n"},
      {"power in capitals", "POST", "/api/nodes/w1/power", R"({"action":"On"})", 400,
       "{\"error\":\"expected {\\\"action\\\": \\\"on\\\"|\\\"off\\\"}\"}\n"},
      {"power without a body", "POST", "/api/nodes/w1/power", "", 400,
       "{\"error\":\"expected {\\\"action\\\": \\\"on\\\"|\\\"off\\\"}\"}\n"},
      {"power without a token", "POST", "/api/nodes/w1/power", R"({"action":"on"})", 400,
       "{\"error\":\"no Hetzner token: stavelin config set hcloudToken \\u003ctoken\\u003e\"}\n"},
      {"prune of no node", "POST", "/api/nodes/ghost/docker-prune", "", 400,
       "{\"error\":\"no such node \\\"ghost\\\" (stavelin nodes list)\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.body, c.reply);
  }

  // Switching the control node off is logged before it is tried.
  ::testing::internal::CaptureStderr();
  // There is still no token, so switching the control node off is refused with 400, yet the
  // warning line is already in the log.
  auto off = call("POST", "/api/nodes/control/power", R"({"action":"off"})");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(off.status, 400);
  EXPECT_NE(logged.find("power: control powered OFF via API — stavelin goes down until powered "
                        "on externally"),
            std::string::npos)
      << logged;

  store({{"HCLOUD_TOKEN", "hc-token"}});
  publicIP("203.0.113.5");
  // The server's IP matches the control node's public IP, which is how the power call finds the
  // control server.
  const int64_t id = cloud_.AddServer({.name = "ctl", .ip = "203.0.113.5"});
  auto on = call("POST", "/api/nodes/control/power", R"({"action":"off"})");
  EXPECT_EQ(on.status, 202) << on.body;
  EXPECT_EQ(on.body, "{\"status\":\"power off issued\"}\n");
  // The fake cloud's server is now off.
  EXPECT_EQ(cloud_.Servers().at(id).status, "off");

  // Pruning the control node runs docker on this machine. The fake answers only "system prune -f",
  // and the reply carries its output without the trailing newline.
  fakes_.Answer("docker", "^system prune -f$", 0, "Total reclaimed space: 0B\n");
  EXPECT_EQ(call("POST", "/api/nodes/control/docker-prune").body,
            "{\"output\":\"Total reclaimed space: 0B\"}\n");
}

TEST_F(NodesHandlersTest, StatusWithoutNodesStillReportsTheControlDisk) {
  // With no nodes the reply is an empty nodes array plus the control node's own disk.
  auto st = parseJSON(call("GET", "/api/nodes/status").body);
  EXPECT_EQ(st["nodes"], json::array());
  EXPECT_GE(st["controlDisk"]["pct"].get<int>(), 0);
  EXPECT_FALSE(st["controlDisk"]["avail"].get<std::string>().empty());
  // Only these two keys are present.
  EXPECT_EQ(st.size(), 2u);
}

TEST_F(NodesHandlersTest, TheCatalogueKeepsX86TypesAndIsCachedTenMinutes) {
  // Without a token the catalogue is refused before any request goes out.
  auto none = call("GET", "/api/nodes/types");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "{\"error\":\"no hcloud token configured\"}\n");

  store({{"HCLOUD_TOKEN", "hc-token"}});
  // Four types go into the fake cloud. Only cpx22 and cx32 come back: the arm type cax11 is
  // dropped, and so is tiny.
  for (
      const char* t : {
          R"({"name":"cpx22","architecture":"x86","cores":2,"memory":4.0,"disk":80,"prices":[
              {"location":"fsn1","price_monthly":{"net":"6.4900000000","gross":"7.72"}},
              {"location":"nbg1","price_monthly":{"net":"n/a","gross":"1"}}]})",
          R"({"name":"cax11","architecture":"arm","cores":2,"memory":4.0,"disk":40,"prices":[]})",
          R"({"name":"tiny","architecture":"x86","cores":1,"memory":0.5,"disk":10,"prices":[]})",
          R"({"name":"cx32","architecture":"x86","cores":4,"memory":8.0,"disk":80,"prices":[]})"}) {
    cloud_.AddServerType(json::parse(t));
  }
  // Volumes have a price per GB; a server's own disk is priced in its type.
  cloud_.SetPricing(
      json::parse(R"({"pricing":{"volume":{"price_per_gb_month":{"net":"0.0440000000"}}}})"));
  // Prices use the net monthly figure: "6.4900000000" becomes 6.49, and the unparseable "n/a" in
  // nbg1 becomes 0. Memory 4.0 is written as 4.
  const std::string types =
      "\"types\":[{\"name\":\"cpx22\",\"cores\":2,\"memory\":4,\"disk\":80,\"monthly\":{"
      "\"fsn1\":6.49,\"nbg1\":0}},{\"name\":\"cx32\",\"cores\":4,\"memory\":8,\"disk\":80,"
      "\"monthly\":{}}],\"diskGBMonthly\":0";
  // A freshly fetched reply carries "arch":"x86". The cached reply nine minutes on does not.
  EXPECT_EQ(call("GET", "/api/nodes/types").body, "{" + types + ",\"arch\":\"x86\"}\n");
  advance(std::chrono::minutes(9));
  EXPECT_EQ(call("GET", "/api/nodes/types").body, "{" + types + "}\n");
  advance(std::chrono::minutes(2));
  // Eleven minutes after the first fetch the cache has expired and the types are fetched again,
  // arch included.
  EXPECT_EQ(call("GET", "/api/nodes/types").body, "{" + types + ",\"arch\":\"x86\"}\n");
  size_t fetches = 0;
  for (const auto& r : cloud_.Requests()) fetches += r.starts_with("GET /server_types");
  // Two fetches in all: the first call and the one after expiry.
  EXPECT_EQ(fetches, 2u);

  // A failing cloud is a bad gateway and leaves the cache as it was.
  cloud_.Stub().Handle("GET", "/server_types", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("down", "text/plain");
  });
  // Another 11 minutes puts the cache past expiry, so the call reaches the failing cloud.
  advance(std::chrono::minutes(11));
  auto failed = call("GET", "/api/nodes/types");
  // The cloud's status and body show inside the 502 error.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "{\"error\":\"hcloud: hcloud GET /server_types: HTTP 500: down\"}\n");
}

TEST_F(NodesHandlersTest, ProvisioningLogsItsStartAndOutcome) {
  // Before any run there is no log, and the reply is 404 rather than an empty log.
  auto before = call("GET", "/api/nodes/provision/log");
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(before.body, "{\"error\":\"no provision run yet\"}\n");
  // A body without a name is refused. The hint shows the defaults, cpx22 and fsn1.
  auto bad = call("POST", "/api/nodes/provision", R"({"type":"cpx32"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "{\"error\":\"expected {\\\"name\\\": ..., \\\"type\\\": \\\"cpx22\\\", "
            "\\\"location\\\": \\\"fsn1\\\"}\"}\n");

  // Without a token the run fails, and the log says so after its header.
  auto started = call("POST", "/api/nodes/provision", R"({"name":"web1"})");
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, "{\"status\":\"provisioning started\"}\n");
  ASSERT_TRUE(server_->WaitTasks(kTaskLimit));
  EXPECT_EQ(call("GET", "/api/nodes/provision/log").body,
            "provisioning web1 (cpx22, fsn1)…\nFAILED: no Hetzner token: stavelin config set "
            "hcloudToken <token>\n");

  // A run that works: the server joins the tailnet and answers SSH there. While it waits for
  // the login a second request is refused and the running log stays as it is.
  // The auth key for the new server is minted through the Tailscale API's stand-in.
  testkit::HttpStub tailscale;
  // The token endpoint hands out tok-1, and the key endpoint answers only to that bearer token.
  tailscale.Handle(
      "POST", "/api/v2/oauth/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"access_token":"tok-1","token_type":"Bearer","expires_in":3600})",
                        "application/json");
      });
  tailscale.Handle("POST", "/api/v2/tailnet/-/keys",
                   [](const httplib::Request& req, httplib::Response& res) {
                     if (req.get_header_value("Authorization") != "Bearer tok-1") {
                       res.status = 403;
                       return;
                     }
                     res.set_content(R"({"key":"tskey-auth-minted"})", "application/json");
                   });
  nodes::SetTailscaleBaseURL(tailscale.URL());
  // The run needs the cloud token, the Tailscale OAuth client and the tags for the new key.
  store({{"HCLOUD_TOKEN", "hc-token"},
         {"TAILSCALE_OAUTH_CLIENT_ID", "cid"},
         {"TAILSCALE_OAUTH_CLIENT_SECRET", "ts-secret"},
         {"TAILSCALE_TAGS", "tag:node"}});
  // The scanner returns a host key for the tailnet address the node will get.
  fakes_.Answer("ssh-keyscan", "", 0, "100.64.0.7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostKey\n");
  fakes_.Answer("tailscale", "^status --json$", 0, R"({"Peer":{}})", "", 1);
  fakes_.Answer(
      "tailscale", "^status --json$", 0,
      R"({"Peer":{"nodekey:new":{"HostName":"web1","DNSName":"web1.tail1.ts.net.","TailscaleIPs":["100.64.0.7"],"Online":true}}})");
  // The login waits for the gate, so the wait for it must outlast the gate.
  Server::Options opts;
  // The tailnet wait gets 5 s and the SSH wait gets kTaskLimit. These replace SetUp's 50 ms
  // limits, which would fail this run.
  opts.provision = nodes::ProvisionOptions{.cloud = fastCloud(),
                                           .tailnet_limit = milliseconds(5000),
                                           .tailnet_poll = milliseconds(1),
                                           .ssh_limit = kTaskLimit,
                                           .ssh_poll = milliseconds(1)};
  opts.now = [this] { return now_.load(); };
  server_->SetOptions(opts);
  {
    // A gated ssh with no output holds the run at its SSH check.
    Gate gate(dir_, "ssh");
    EXPECT_EQ(
        call("POST", "/api/nodes/provision", R"({"name":"web1","type":"cpx32","location":"nbg1"})")
            .status,
        202);
    // The run has reached ssh, so it holds the provisioning guard and has written its header.
    ASSERT_TRUE(gate.WaitStarted());
    const std::string running = testkit::ReadFile(data_ + "/nodes-provision.log");
    EXPECT_EQ(running, "provisioning web1 (cpx32, nbg1)…\n");
    // A second run is refused while the first holds the guard, and the refusal leaves the running
    // log untouched.
    auto again = call("POST", "/api/nodes/provision", R"({"name":"web2"})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "{\"error\":\"a node is already being provisioned\"}\n");
    EXPECT_EQ(testkit::ReadFile(data_ + "/nodes-provision.log"), running);
    gate.Open();
    ASSERT_TRUE(server_->WaitTasks(kTaskLimit));
  }
  // The log keeps the header and ends with the run's outcome.
  EXPECT_EQ(call("GET", "/api/nodes/provision/log").body,
            "provisioning web1 (cpx32, nbg1)…\ndone: \"web1\" at root@100.64.0.7 — registered "
            "and reachable over ssh\n");
  auto nodes = state::LoadNodes(data_);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  // The node is registered with the requested type.
  EXPECT_EQ((*nodes)[0].Type, "cpx32");
  // Two calls to Tailscale: one to get the access token and one to create the auth key.
  EXPECT_EQ(tailscale.Calls().size(), 2u);
  ASSERT_EQ(cloud_.Servers().size(), 1u);
  // The minted key travels in the server's user_data.
  EXPECT_NE(cloud_.Servers().begin()->second.created["user_data"].get<std::string>().find(
                "tskey-auth-minted"),
            std::string::npos);
  // No secret reached a command line.
  for (const char* prog : {"tailscale", "ssh-keyscan"}) {
    for (const auto& c : fakes_.Calls(prog)) {
      EXPECT_EQ(c.Line().find("tskey"), std::string::npos) << c.Line();
      EXPECT_EQ(c.Line().find("ts-secret"), std::string::npos) << c.Line();
    }
  }
  // The guard is free again.
  EXPECT_EQ(call("POST", "/api/nodes/provision", R"({"name":"Bad"})").status, 202);
  ASSERT_TRUE(server_->WaitTasks(kTaskLimit));
  EXPECT_TRUE(testkit::ReadFile(data_ + "/nodes-provision.log")
                  .ends_with("\nFAILED: invalid node name \"Bad\" (lowercase letters, digits and "
                             "dashes, at most 63)\n"));
}

TEST_F(NodesHandlersTest, DNSRecordsAreSetAndRemovedInTheirZone) {
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string reply;
  } refusals[] = {
      {"no name", "DELETE", "/api/dns?type=TXT", "", 400,
       "{\"error\":\"expected ?name=\\u003chost\\u003e[\\u0026type=AAAA]\"}\n"},
      {"no content", "POST", "/api/dns", R"({"name":"x.example.com","type":"TXT"})", 400,
       "{\"error\":\"expected {\\\"name\\\": ..., \\\"type\\\": \\\"TXT\\\", \\\"content\\\": "
       "...}\"}\n"},
      {"no token", "POST", "/api/dns", R"({"name":"x.example.com","type":"TXT","content":"v"})",
       400, "{\"error\":\"no Cloudflare token configured\"}\n"},
      {"no token to remove", "DELETE", "/api/dns?name=x.example.com", "", 400,
       "{\"error\":\"no Cloudflare token configured\"}\n"},
  };
  // Each request is refused before any call to Cloudflare.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
  }
  // No refusal reached the DNS provider.
  EXPECT_TRUE(cf_.Calls().empty());

  store({{"CF_API_TOKEN", "cf-token"}});
  // Zone z1 covers example.com, so names under it resolve to this zone.
  cf_.AddZone("z1", "example.com");
  // The reply echoes type, name and content. The record is stored with the given TTL and not
  // proxied.
  EXPECT_EQ(call("POST", "/api/dns",
                 R"({"name":"_acme.example.com","type":"TXT","content":"v1","ttl":120})")
                .body,
            "{\"type\":\"TXT\",\"name\":\"_acme.example.com\",\"content\":\"v1\"}\n");
  ASSERT_EQ(cf_.Records("z1").size(), 1u);
  EXPECT_EQ(cf_.Records("z1")[0].TTL, 120);
  EXPECT_FALSE(cf_.Records("z1")[0].Proxied);

  // Without a type the AAAA records of the name go, and only they.
  cf_.AddRecord("z1", {.Type = "AAAA", .Name = "web.example.com", .Content = "2001:db8::1"});
  cf_.AddRecord("z1", {.Type = "AAAA", .Name = "web.example.com", .Content = "2001:db8::2"});
  cf_.AddRecord("z1", {.Type = "A", .Name = "web.example.com", .Content = "192.0.2.1"});
  // Without a type only AAAA records go: both of them. The A record and the earlier TXT record are
  // left, so two remain.
  EXPECT_EQ(call("DELETE", "/api/dns?name=web.example.com").body,
            "{\"deleted\":2,\"type\":\"AAAA\",\"name\":\"web.example.com\"}\n");
  EXPECT_EQ(cf_.Records("z1").size(), 2u);
  // With no AAAA records left for the name, a second removal is refused.
  auto none = call("DELETE", "/api/dns?name=web.example.com");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "{\"error\":\"no AAAA records for \\\"web.example.com\\\"\"}\n");
  // No zone under the token covers other.org, so the record is refused.
  auto outside =
      call("POST", "/api/dns", R"({"name":"x.other.org","type":"A","content":"192.0.2.9"})");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body,
            "{\"error\":\"no cloudflare zone covers \\\"x.other.org\\\" (token must include "
            "it)\"}\n");
}

// A real OpenSSH server on 127.0.0.1 as the node to register.
class RegisterNodeTest : public NodesHandlersTest {
 protected:
  // Tests are skipped on machines without sshd. The fakes for ssh and ssh-keyscan are removed so
  // the real OpenSSH client and scanner are found instead.
  void SetUp() override {
    NodesHandlersTest::SetUp();
    if (!testkit::LoopbackSSHD::Available()) GTEST_SKIP() << "no sshd";
    // The real OpenSSH client and scanner this time.
    ::unlink((fakes_.BinDir() + "/ssh").c_str());
    ::unlink((fakes_.BinDir() + "/ssh-keyscan").c_str());
    // The node key's public half becomes sshd's authorized key, so the server's own logins get in.
    auto keys = deploy::EnsureNodeKey(data_);
    ASSERT_TRUE(keys) << keys.error().message;
    // sshd gets the fakes' directory to put first on its PATH. An empty return means it started.
    const std::string failed = sshd_.Start(
        dir_.Sub("sshd"),
        {.authorized_key = testkit::ReadFile(keys->pub), .path_first = fakes_.BinDir()});
    ASSERT_EQ(failed, "");
  }
  // A registration body for n1 at sshd's login and port, with an HTTP port, the reserved flag and
  // the given host key.
  std::string body(const std::string& host_key) {
    json b = {{"name", "n1"},     {"address", sshd_.Login()}, {"port", sshd_.Port()},
              {"httpPort", 8081}, {"reserved", true},         {"hostKey", host_key}};
    return b.dump();
  }

  testkit::LoopbackSSHD sshd_;
};

TEST_F(RegisterNodeTest, TheHostKeyMustMatchTheFingerprintExactly) {
  const std::string fp = sshd_.Fingerprint();
  ASSERT_TRUE(fp.starts_with("SHA256:")) << fp;
  // The fingerprint without its "SHA256:" prefix (the first 7 characters) does not count as a
  // match. Nothing is stored.
  auto partial = call("POST", "/api/nodes", body(fp.substr(7)));
  EXPECT_EQ(partial.status, 400);
  EXPECT_TRUE(parseJSON(partial.body)["error"].get<std::string>().starts_with(
      "host key fingerprint mismatch for 127.0.0.1:" + std::to_string(sshd_.Port())))
      << partial.body;
  EXPECT_TRUE(state::LoadNodes(data_)->empty());

  // Only the full fingerprint is accepted, and the reply is 201 with the node's name.
  auto added = call("POST", "/api/nodes", body(fp));
  EXPECT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.body, "{\"name\":\"n1\"}\n");
  const state::Node want{.Name = "n1",
                         .Address = sshd_.Login(),
                         .Port = sshd_.Port(),
                         .HTTPPort = 8081,
                         .Reserved = true};
  // The stored record holds exactly the name, login, port, HTTP port and reserved flag from the
  // request.
  EXPECT_EQ(*state::LoadNodes(data_), std::vector<state::Node>{want});

  // The registered node answers the status check over the real login.
  auto st = parseJSON(call("GET", "/api/nodes/status").body);
  ASSERT_EQ(st["nodes"].size(), 1u);
  // The status check logged in to the node over real SSH and found it reachable.
  EXPECT_EQ(st["nodes"][0]["reachable"], true);

  // Removing the node empties nodes.json again.
  EXPECT_EQ(call("DELETE", "/api/nodes/n1").body, "{\"status\":\"removed\"}\n");
  EXPECT_TRUE(state::LoadNodes(data_)->empty());
}

}  // namespace
}  // namespace stavelin::api
