#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cmd/stavelin/doctor_internal.h"
#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

// The control node's own commands parse every word first: a bad flag ends the run with status 2
// before anything is read, fetched or changed.
TEST(BootCommandsGrammarTest, FlagErrorsComeFirst) {
  CheckUsageCases({
      {{"doctor", "--nope"}, 2, "flag provided but not defined: -nope\nUsage of doctor:\n"},
      {{"update", "-base"}, 2, "flag needs an argument: -base\nUsage of update:\n"},
      {{"update", "-data", "x"}, 2, "flag provided but not defined: -data\nUsage of update:\n"},
      {{"init", "--nope"}, 2, "flag provided but not defined: -nope\nUsage of init:\n"},
  });
  Ran help = Stavelin({"init", "-h"});
  EXPECT_EQ(help.status, 0);
  for (const char* want : {"-cf-token", "Cloudflare API token (Zone:DNS:Edit)", "-tailscale-key",
                           "/opt/stavelin/data", "-public-ip"}) {
    EXPECT_NE(help.err.find(want), std::string::npos) << want << "\n" << help.err;
  }
}

TEST(DoctorListenersTest, OnlyLoopbackAndTheTailnetRangeArePrivate) {
  struct Case {
    std::string local;
    bool is_public;
  } cases[] = {
      {"127.0.0.1:5432", false},
      {"[::1]:5432", false},
      {"100.64.0.7:5000", false},
      {"100.127.255.254:2222", false},
      {"127.0.0.1%lo:8080", false},
      // The shared range ends at 100.127.255.255: the rest of 100.x is the public internet.
      {"100.128.0.1:2222", true},
      {"100.63.255.255:2222", true},
      {"100.1.2.3:8080", true},
      {"0.0.0.0:8080", true},
      {"*:2222", true},
      {"[::]:2222", true},
      {"0.0.0.0%eth0:80", true},
      {"0.0.0.0:443", false},  // the one public port
      {"0.0.0.0:22", false},
      {"[::]:", false},
      {"noport", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    auto found = cmd::internal::firstPublicListener("LISTEN 0 4096 " + c.local + " 0.0.0.0:*\n");
    EXPECT_EQ(found.has_value(), c.is_public);
    if (found) {
      EXPECT_EQ(found->address, c.local);
    }
  }
  // Only the first public line in ss's order counts; short lines are passed over.
  auto first = cmd::internal::firstPublicListener(
      "LISTEN 0\n"
      "LISTEN 0 4096 127.0.0.1:5432 0.0.0.0:*\n"
      "LISTEN 0 4096 0.0.0.0:80 0.0.0.0:*\n"
      "LISTEN 0 4096 [::]:8080 [::]:*\n");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->address, "0.0.0.0:80");
  EXPECT_EQ(first->description, "traefik http (closed by design — only 443 is public)");
}

// doctor through the executable, with fake docker, git and ss as the only programs on PATH.
class DoctorTest : public CommandTest {
 protected:
  void SetUp() override {
    for (const char* p : {"docker", "git", "ss"}) fakes_.Install(p);
  }

  Ran doctor(bool with_ss = true) {
    if (!with_ss) (void)base::RemoveFile(fakes_.BinDir() + "/ss");  // gone for this run
    auto o = base::Run(base::Command{
        .argv = {testkit::StavelinBin(), "doctor", "-data", data_, "positional", "ignored"},
        .extra_env = {"PATH=" + fakes_.BinDir()},
        .timeout = std::chrono::seconds(60)});
    return Ran{.status = o.exit.code, .out = o.out, .err = o.err};
  }

  // A control node with everything in place.
  void readyNode() {
    ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet),
                             {{"CF_API_TOKEN", "cf"}, {"RESTIC_REPOSITORY", "/srv/restic"}}));
    ASSERT_EQ(::chmod((data_ + "/secrets.key").c_str(), 0600), 0);
    state::Config cfg;
    cfg.AppsDomain = "apps.example.com";
    cfg.ACMEEmail = "ops@example.com";
    cfg.ZoneID = "z1";
    ASSERT_TRUE(state::SaveConfig(data_, cfg));
    testkit::WriteFile(data_ + "/node_key", "key", 0600);
    testkit::WriteFile(data_ + "/nodes.json",
                       R"([{"name":"web1","address":"root@10.0.0.2","port":22}])", 0600);
    testkit::WriteFile(data_ + "/known_hosts", "", 0600);
    fakes_.Answer("ss", "", 0,
                  "LISTEN 0 4096 127.0.0.1:5432 0.0.0.0:*\n"
                  "LISTEN 0 4096 100.64.0.7:5000 0.0.0.0:*\n"
                  "LISTEN 0 4096 0.0.0.0:443 0.0.0.0:*\n");
  }

  testkit::FakeBin fakes_;
};

TEST_F(DoctorTest, MissingDataDirFailsEveryCheckOnItAndEndsInError) {
  Ran r = doctor();
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "error: preflight failed\n");
  EXPECT_EQ(r.out,
            "ok    docker daemon reachable\n"
            "ok    git present\n"
            "FAIL  data dir writable — check permissions on " +
                data_ +
                "\n"
                "FAIL  secrets.key present with 0600 — start the daemon once\n"
                "warn  node deploy key generated — generated on first nodes add / remote deploy\n"
                "warn  appsDomain configured (apps.local) — stavelin config set appsDomain "
                "<domain>\n"
                "warn  cloudflare token set — stavelin config set cfToken <token> (needed for "
                "TLS)\n"
                "warn  acme email set — stavelin config set acmeEmail <email> (needed for TLS)\n"
                "warn  cloudflare zone id set — stavelin config set cfZoneId <zone>\n"
                "warn  restic repository configured — stavelin config set "
                "resticRepository/resticPassword (needed for backups)\n"
                "ok    traefik running\n"
                "ok    no sensitive ports on public interfaces\n");
  EXPECT_FALSE(base::Exists(data_)) << "doctor changes nothing";
}

// Damaged state changes no line of the checks (they see the defaults or nothing), and a
// warning on standard error names each file.
TEST_F(DoctorTest, DamagedStateIsNamedInWarnings) {
  readyNode();
  testkit::WriteFile(data_ + "/config.json", "{garbage", 0600);
  testkit::WriteFile(data_ + "/nodes.json", "[{", 0600);
  testkit::WriteFile(data_ + "/env/_stavelin.age", "junk\n", 0600);
  Ran r = doctor();
  EXPECT_EQ(r.status, 0) << r;
  auto lines = base::Split(r.err, "\n");
  ASSERT_EQ(lines.size(), 4u) << r;
  EXPECT_TRUE(lines[0].starts_with("warning: " + data_ + "/config.json: parse error at line 1") &&
              lines[0].ends_with(" — using the default settings"))
      << r;
  EXPECT_TRUE(lines[1].starts_with("warning: " + data_ + "/nodes.json: parse error at line 1") &&
              lines[1].ends_with(" — checking as if no node were registered"))
      << r;
  EXPECT_TRUE(lines[2].starts_with("warning: " + data_ + "/env/_stavelin.age: not an age file") &&
              lines[2].ends_with(" — checking as if no secret were set"))
      << r;
  EXPECT_EQ(lines[3], "");
  // The lines are those of a node with the defaults, no nodes and no secrets.
  EXPECT_NE(r.out.find("warn  appsDomain configured (apps.local) — "), std::string::npos) << r;
  EXPECT_NE(r.out.find("warn  cloudflare token set — "), std::string::npos) << r;
  EXPECT_EQ(r.out.find("registry running"), std::string::npos) << r;
}

TEST_F(DoctorTest, ReadyNodePassesAndLeavesNoProbeFile) {
  readyNode();
  Ran r = doctor();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "ok    docker daemon reachable\n"
            "ok    git present\n"
            "ok    data dir writable\n"
            "ok    secrets.key present with 0600\n"
            "ok    node deploy key generated\n"
            "ok    appsDomain configured (apps.example.com)\n"
            "ok    cloudflare token set\n"
            "ok    acme email set\n"
            "ok    cloudflare zone id set\n"
            "ok    restic repository configured\n"
            "ok    traefik running\n"
            "ok    no sensitive ports on public interfaces\n"
            "ok    registry running (nodes registered)\n"
            "ok    known_hosts present\n"
            "doctor: all critical checks passed\n");
  auto names = base::ListDir(data_);
  ASSERT_TRUE(names);
  for (const auto& n : *names) EXPECT_FALSE(n.starts_with(".doctor-")) << n;
  std::vector<std::string> docker_calls;
  for (const auto& c : fakes_.Calls("docker")) docker_calls.push_back(c.Line());
  EXPECT_EQ(docker_calls, (std::vector<std::string>{"info", "container inspect stavelin-traefik",
                                                    "container inspect stavelin-registry"}));
  EXPECT_EQ(fakes_.Calls("ss").at(0).Line(), "-tlnH");
}

// Apps stored before the name rules may share names: doctor names each pair and what they share,
// and says nothing of app names when there is no app.
TEST_F(DoctorTest, StoredAppsThatShareNamesAreNamed) {
  readyNode();
  for (const char* app : {"web", "web-new", "blog"}) {
    ASSERT_TRUE(base::MkdirAll(data_ + "/repos/" + app + ".git", 0755));
  }
  testkit::WriteFile(data_ + "/domains.json",
                     R"({"blog": [{"host": "web.apps.example.com", "kind": "app"}]})", 0600);
  Ran r = doctor();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("ok    no sensitive ports on public interfaces\n"
                       "warn  apps \"web-new\" and \"web\" share the container app-web-new — "
                       "give one of them another name (create the new app, push its code, delete "
                       "the old one)\n"
                       "warn  app \"blog\" lists app \"web\"'s own host web.apps.example.com — "
                       "stavelin domains remove blog web.apps.example.com\n"
                       "ok    registry running (nodes registered)\n"),
            std::string::npos)
      << r.out;

  ASSERT_TRUE(base::RemoveAll(data_ + "/repos/web-new.git"));
  (void)base::RemoveFile(data_ + "/domains.json");
  EXPECT_NE(doctor().out.find("ok    app names keep their objects apart\n"), std::string::npos);
}

// A stored Tailscale OAuth client without tags can mint no key; doctor says so, and says
// nothing of Tailscale when no client is stored.
TEST_F(DoctorTest, ATailscaleOAuthClientWithoutTagsIsReported) {
  readyNode();
  EXPECT_EQ(doctor().out.find("tailscale"), std::string::npos);
  ASSERT_TRUE(secrets::Set(
      data_, std::string(secrets::kReservedSet),
      {{"TAILSCALE_OAUTH_CLIENT_ID", "cid"}, {"TAILSCALE_OAUTH_CLIENT_SECRET", "tskey-client-x"}}));
  Ran r = doctor();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("warn  tailscale oauth client has tags — a Tailscale OAuth client mints "
                       "auth keys only with tags: stavelin config set tailscaleTags tag:<name> "
                       "(the client's tags, comma-separated)\nok    traefik running\n"),
            std::string::npos)
      << r.out;
  ASSERT_TRUE(
      secrets::Set(data_, std::string(secrets::kReservedSet), {{"TAILSCALE_TAGS", "tag:node"}}));
  EXPECT_NE(doctor().out.find("ok    tailscale oauth client has tags\n"), std::string::npos);
}

TEST_F(DoctorTest, KeyModeEngineAndListenersDecideTheirLines) {
  readyNode();
  struct Case {
    std::string name;
    mode_t key_mode;
    int docker_info_exit;
    int inspect_exit;
    std::string ss_out;
    bool with_ss;
    int status;
    std::vector<std::string> lines;  // each must be in the output
  } cases[] = {
      {"group-readable key",
       0640,
       0,
       0,
       "",
       true,
       1,
       {"FAIL  secrets.key present with 0600 — start the daemon once\n"}},
      {"read-only key",
       0400,
       0,
       0,
       "",
       true,
       1,
       {"FAIL  secrets.key present with 0600 — start the daemon once\n"}},
      {"engine down",
       0600,
       1,
       0,
       "",
       true,
       1,
       {"FAIL  docker daemon reachable — install/start docker\n"}},
      // Warnings alone never fail the run.
      {"no traefik, no registry",
       0600,
       0,
       1,
       "",
       true,
       0,
       {"warn  traefik running — start the daemon\n",
        "warn  registry running (nodes registered) — start the daemon / a remote deploy\n",
        "doctor: all critical checks passed\n"}},
      {"api on every address",
       0600,
       0,
       0,
       "LISTEN 0 4096 127.0.0.1:5432 0.0.0.0:*\nLISTEN 0 4096 *:8080 *:*\n"
       "LISTEN 0 4096 [::]:2222 [::]:*\n",
       true,
       0,
       {"warn  no sensitive ports on public interfaces — listening publicly: *:8080 (api/ui "
        "(must be tailnet-only)) — check the firewall\n"}},
      {"no ss", 0600, 0, 0, "", false, 0, {"ok    public listeners (skipped: ss unavailable)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod((data_ + "/secrets.key").c_str(), c.key_mode), 0);
    fakes_.SetTable("docker", {{"rules",
                                {{{"match", "^info"}, {"exit", c.docker_info_exit}},
                                 {{"match", "^container inspect"}, {"exit", c.inspect_exit}}}}});
    if (!c.ss_out.empty()) fakes_.SetTable("ss", {{"default", {{"stdout", c.ss_out}}}});
    Ran r = doctor(c.with_ss);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.err, c.status == 0 ? "" : "error: preflight failed\n");
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace stavelin::clitest
