#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/base/files.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

class ConfigTest : public CommandTest {
 protected:
  std::string reserved(const std::string& key) {
    auto env = secrets::Get(data_, std::string(secrets::kReservedSet));
    if (!env || !env->contains(key)) return "<absent>";
    return env->at(key);
  }
  std::string configFile() {
    return base::Exists(data_ + "/config.json") ? testkit::ReadFile(data_ + "/config.json") : "";
  }
};

TEST_F(ConfigTest, Grammar) {
  CheckUsageCases({
      {{"config"}, 1, "error: usage: stavelin config <set|list> [-data dir] [key value]\n"},
      {{"config", "set", "httpPort"},
       1,
       "error: usage: stavelin config set [-data dir] <key> <value> (see config list for keys)\n"},
      {{"config", "get", "httpPort"}, 1, "error: unknown config subcommand \"get\"\n"},
  });
}

TEST_F(ConfigTest, SetChecksEachConfigurationValue) {
  struct Case {
    std::string key, value;
    std::string err;    // empty: accepted
    std::string field;  // the JSON text expected in config.json once accepted
  } cases[] = {
      {"httpPort", "0", "invalid port \"0\"", ""},
      {"httpPort", "65536", "invalid port \"65536\"", ""},
      {"httpPort", "80x", "invalid port \"80x\"", ""},
      {"httpPort", " 80", "invalid port \" 80\"", ""},
      {"httpsPort", "+443", "", "\"httpsPort\": 443"},
      {"apiPort", "0443", "", "\"apiPort\": 443"},
      {"backupHour", "24", "invalid backup hour \"24\" (0-23, or -1 to disable)", ""},
      {"backupHour", "-2", "invalid backup hour \"-2\" (0-23, or -1 to disable)", ""},
      {"backupHour", "-1", "", "\"backupHour\": -1"},
      {"backupHour", "23", "", "\"backupHour\": 23"},
      {"servicePortOffset", "60001", "invalid servicePortOffset \"60001\"", ""},
      {"servicePortOffset", "-1", "invalid servicePortOffset \"-1\"", ""},
      {"servicePortOffset", "60000", "", "\"servicePortOffset\": 60000"},
      {"scanEnforce", "yes", "invalid scanEnforce \"yes\" (true|false)", ""},
      {"scanEnforce", "T", "", "\"scanEnforce\": true"},
      {"autoUpdate", "nein", "invalid autoUpdate \"nein\" (true|false)", ""},
      {"autoUpdate", "True", "", "\"autoUpdate\": true"},
      // The apps domain and the ACME e-mail reach Traefik's rules and flags: the API's checks.
      {"appsDomain", "Apps.Example.COM ",
       "appsDomain \"Apps.Example.COM \" is not a host name (such as apps.example.com)", ""},
      {"appsDomain", "x.com`) || Host(`evil.com",
       "appsDomain \"x.com`) || Host(`evil.com\" is not a host name (such as apps.example.com)",
       ""},
      {"appsDomain", "apps.example.com", "", "\"appsDomain\": \"apps.example.com\""},
      {"acmeEmail", "not an email",
       "acmeEmail \"not an email\" is not a plain e-mail address (such as ops@example.com)", ""},
      {"acmeEmail", "ops@example.com", "", "\"acmeEmail\": \"ops@example.com\""},
      // The wildcard form is stored as the domain itself, which app hosts are made from.
      {"appsDomain", ".apps.example.com", "", "\"appsDomain\": \"apps.example.com\""},
      {"registryAddr", "100.64.0.1:5000\"]",
       "invalid registryAddr \"100.64.0.1:5000\\\"]\" (host:port, such as 100.64.0.1:5000)", ""},
      {"registryAddr", "reg lan:5000",
       "invalid registryAddr \"reg lan:5000\" (host:port, such as 100.64.0.1:5000)", ""},
      {"registryAddr", "100.64.0.1:5000", "", "\"registryAddr\": \"100.64.0.1:5000\""},
      {"defaultNode", "ghost",
       "defaultNode \"ghost\" is not a registered node (stavelin nodes add, or empty for the "
       "control node)",
       ""},
      {"nosuchkey", "x",
       "unknown config key \"nosuchkey\" "
       "(appsDomain|acmeEmail|httpPort|httpsPort|backupHour|cfToken|cfZoneId|resticRepository|"
       "resticPassword|s3mirrorEndpoint|s3mirrorAccessKey|s3mirrorSecretKey|registryAddr|apiPort|"
       "hcloudToken|tailscaleAuthKey)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    std::string before = configFile();
    Ran r = Run({"config", "set", c.key, c.value});
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r;
      EXPECT_EQ(r.out, "set " + c.key + " — restart the daemon to apply\n");
      EXPECT_NE(configFile().find(c.field), std::string::npos) << configFile();
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: " + c.err + "\n");
      EXPECT_EQ(configFile(), before);
    }
  }
}

TEST_F(ConfigTest, FirstSetWritesTheWholeRecordWithDefaults) {
  ASSERT_EQ(Run({"config", "set", "httpPort", "8000"}).status, 0);
  EXPECT_EQ(
      configFile(),
      "{\n  \"appsDomain\": \"apps.local\",\n  \"httpPort\": 8000,\n  \"httpsPort\": 443,\n"
      "  \"backupHour\": 3,\n  \"apiPort\": 8080,\n  \"registryAddr\": \"localhost:5000\"\n}\n");
}

TEST_F(ConfigTest, DefaultNodeMustBeRegisteredUnlessEmpty) {
  ASSERT_EQ(Run({"config", "set", "defaultNode", ""}).status, 0);
  testkit::WriteFile(data_ + "/nodes.json",
                     R"([{"name":"web","address":"root@10.0.0.2","port":22}])", 0600);
  ASSERT_EQ(Run({"config", "set", "defaultNode", "web"}).status, 0);
  EXPECT_NE(configFile().find("\"defaultNode\": \"web\""), std::string::npos);
  ASSERT_EQ(Run({"config", "set", "defaultNode", ""}).status, 0);
  EXPECT_EQ(configFile().find("defaultNode"), std::string::npos);
}

TEST_F(ConfigTest, SecretsGoToTheReservedSetAndNeverIntoConfig) {
  struct Case {
    std::string word, key, line;
  } cases[] = {
      {"cfToken", "CF_API_TOKEN", "stored Cloudflare API token (encrypted)"},
      {"awsRegion", "AWS_REGION", "stored AWS region (encrypted)"},
      {"hcloudToken", "HCLOUD_TOKEN", "stored Hetzner Cloud token (encrypted)"},
      {"walgEndpoint", "AWS_ENDPOINT", "stored WAL-G endpoint (encrypted)"},
      {"walgS3Prefix", "WALG_S3_PREFIX", "stored WAL-G S3 prefix (encrypted)"},
      {"awsAccessKey", "AWS_ACCESS_KEY_ID", "stored S3 access key (encrypted)"},
      {"awsSecretKey", "AWS_SECRET_ACCESS_KEY", "stored S3 secret key (encrypted)"},
      {"notifyWebhook", "NOTIFY_WEBHOOK", "stored notify webhook (encrypted)"},
      {"tailscaleTags", "TAILSCALE_TAGS", "stored Tailscale tags (encrypted)"},
      {"resticPassword", "RESTIC_PASSWORD", "stored restic password (encrypted)"},
      {"tailscaleAuthKey", "TAILSCALE_AUTHKEY", "stored Tailscale auth key (encrypted)"},
      {"resticRepository", "RESTIC_REPOSITORY", "stored restic repository (encrypted)"},
      {"s3mirrorEndpoint", "S3_MIRROR_ENDPOINT", "stored S3 mirror endpoint (encrypted)"},
      {"s3mirrorAccessKey", "S3_MIRROR_ACCESS_KEY", "stored S3 mirror access key (encrypted)"},
      {"s3mirrorSecretKey", "S3_MIRROR_SECRET_KEY", "stored S3 mirror secret key (encrypted)"},
      {"tailscaleOAuthClientId", "TAILSCALE_OAUTH_CLIENT_ID",
       "stored Tailscale OAuth client ID (encrypted)"},
      {"tailscaleOAuthClientSecret", "TAILSCALE_OAUTH_CLIENT_SECRET",
       "stored Tailscale OAuth client secret (encrypted)"},
  };
  // A config.json that cannot be read does not matter on this path.
  ASSERT_TRUE(base::MkdirAll(data_ + "/config.json", 0700));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Ran r = Run({"config", "set", c.word, "v-" + c.word});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(reserved(c.key), "v-" + c.word);
  }
  // The configuration path reports the read error first, even for a key that names nothing.
  Ran other = Run({"config", "set", "nosuchkey", "x"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "error: read " + data_ + "/config.json: is a directory\n");

  Ran newline = Run({"config", "set", "cfToken", "a\nb"});
  EXPECT_EQ(newline.status, 1);
  EXPECT_EQ(newline.err, "error: env value for CF_API_TOKEN contains a newline (unsupported)\n");
  EXPECT_EQ(reserved("CF_API_TOKEN"), "v-cfToken");
}

// Tailscale refuses every auth key that an OAuth client mints without tags; the combination is
// refused when it would be stored, not when a node is provisioned.
TEST_F(ConfigTest, ATailscaleOAuthClientNeedsTags) {
  const std::string refusal =
      "error: a Tailscale OAuth client mints auth keys only with tags: stavelin config set "
      "tailscaleTags tag:<name> (the client's tags, comma-separated)\n";
  struct Step {
    std::string word, value;
    bool stored;
  } steps[] = {
      {"tailscaleOAuthClientId", "cid", false},
      {"tailscaleOAuthClientSecret", "tskey-client-x", false},
      {"tailscaleTags", "tag:node", true},
      {"tailscaleOAuthClientId", "cid", true},
      {"tailscaleOAuthClientSecret", "tskey-client-x", true},
      {"tailscaleTags", "", false},
      {"tailscaleTags", " , ", false},
      {"tailscaleTags", "tag:node,tag:web", true},
      // Without a client, tags may go.
      {"tailscaleOAuthClientId", "", true},
      {"tailscaleOAuthClientSecret", "", true},
      {"tailscaleTags", "", true},
  };
  const std::map<std::string, std::string> keys = {
      {"tailscaleOAuthClientId", "TAILSCALE_OAUTH_CLIENT_ID"},
      {"tailscaleOAuthClientSecret", "TAILSCALE_OAUTH_CLIENT_SECRET"},
      {"tailscaleTags", "TAILSCALE_TAGS"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.word + "=" + step.value);
    const std::string before = reserved(keys.at(step.word));
    Ran r = Run({"config", "set", step.word, step.value});
    if (step.stored) {
      EXPECT_EQ(r.status, 0) << r;
      EXPECT_EQ(reserved(keys.at(step.word)), step.value);
    } else {
      EXPECT_EQ(r.status, 1) << r;
      EXPECT_EQ(r.err, refusal);
      EXPECT_EQ(reserved(keys.at(step.word)), before);
    }
  }
}

TEST_F(ConfigTest, SecretValueFromStandardInput) {
  // "-" reads the value from standard input, so it never shows in the process list.
  Ran piped = Run({"config", "set", "resticPassword", "-"}, "pa ss\n");
  EXPECT_EQ(piped.status, 0) << piped;
  EXPECT_EQ(piped.out, "stored restic password (encrypted)\n");
  EXPECT_EQ(reserved("RESTIC_PASSWORD"), "pa ss");

  Ran crlf = Run({"config", "set", "cfToken", "-"}, "tok\r\n");
  EXPECT_EQ(crlf.status, 0) << crlf;
  EXPECT_EQ(reserved("CF_API_TOKEN"), "tok");

  // Only one final line break is taken off; another one inside is refused.
  Ran two = Run({"config", "set", "cfToken", "-"}, "a\nb\n");
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, "error: env value for CF_API_TOKEN contains a newline (unsupported)\n");
  EXPECT_EQ(reserved("CF_API_TOKEN"), "tok");

  // Configuration keys take "-" as the value itself (and check it as any other value).
  Ran plain = Run({"config", "set", "cfZoneId", "-"}, "ignored\n");
  EXPECT_EQ(plain.status, 0) << plain;
  EXPECT_NE(configFile().find("\"cfZoneId\": \"-\""), std::string::npos);
  Ran mail = Run({"config", "set", "acmeEmail", "-"}, "ops@example.com\n");
  EXPECT_EQ(mail.status, 1);
  EXPECT_EQ(mail.err,
            "error: acmeEmail \"-\" is not a plain e-mail address (such as ops@example.com)\n");
}

// On a terminal the value is asked for and read without echo.
TEST_F(ConfigTest, SecretValueTypedAtATerminalIsNotEchoed) {
  if (!TmuxPane::Available()) GTEST_SKIP() << "no tmux";
  TmuxPane pane(dir_, testkit::StavelinBin() + " config set -data " + data_ +
                          " hcloudToken -; echo status=$? > " + dir_.Sub("status.tmp") + "; mv " +
                          dir_.Sub("status.tmp") + " " + dir_.Sub("status"));
  // The status file is renamed into place whole, so its content is there once it exists.
  // The screen capture drops trailing blanks.
  ASSERT_TRUE(pane.WaitForScreen("hcloudToken:")) << pane.Screen();
  pane.Type("typed-s3cret");
  ASSERT_TRUE(testkit::WaitFor([&] { return base::Exists(dir_.Sub("status")); })) << pane.Screen();
  EXPECT_EQ(testkit::ReadFile(dir_.Sub("status")), "status=0\n");
  EXPECT_EQ(reserved("HCLOUD_TOKEN"), "typed-s3cret");
  EXPECT_TRUE(pane.WaitForScreen("stored Hetzner Cloud token (encrypted)")) << pane.Screen();
  EXPECT_EQ(pane.Screen().find("typed-s3cret"), std::string::npos) << pane.Screen();
}

TEST_F(ConfigTest, NothingOnStandardInputKeepsTheStoredSecret) {
  ASSERT_EQ(Run({"config", "set", "cfToken", "kept-token"}).status, 0);
  for (const char* input : {"", "\n", "\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(input));
    Ran r = Run({"config", "set", "cfToken", "-"}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: no value for cfToken on standard input; the stored one is unchanged (to "
              "clear it: stavelin config set cfToken \"\")\n");
    EXPECT_EQ(reserved("CF_API_TOKEN"), "kept-token");
  }
}

// At the hidden prompt, an empty line, the end of input and Ctrl-C all leave the stored secret
// as it was, and the terminal echoing again.
TEST_F(ConfigTest, NothingTypedAtTheHiddenPromptKeepsTheSecretAndTheEcho) {
  if (!TmuxPane::Available()) GTEST_SKIP() << "no tmux";
  struct Case {
    std::string name, keys;  // tmux key names sent at the prompt
    std::string status;
  } cases[] = {
      {"an empty line", "Enter", "status=1\n"},
      {"input closed", "C-d", "status=1\n"},
      {"Ctrl-C", "C-c", "status=130\n"},  // ended by SIGINT, as without a prompt
  };
  ASSERT_EQ(Run({"config", "set", "hcloudToken", "kept-token"}).status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir run;
    TmuxPane pane(run, TmuxPane::KeepingTheShell(
                           testkit::StavelinBin() + " config set -data " + data_ + " hcloudToken -",
                           run.Sub("stty"), run.Sub("status")));
    ASSERT_TRUE(pane.WaitForScreen("hcloudToken:")) << pane.Screen();
    ASSERT_TRUE(testkit::WaitFor([&] { return pane.Echo() == false; })) << "echo never went off";
    pane.Keys(c.keys);
    ASSERT_TRUE(testkit::WaitFor([&] { return base::Exists(run.Sub("status")); })) << pane.Screen();
    EXPECT_EQ(testkit::ReadFile(run.Sub("status")), c.status) << pane.Screen();
    EXPECT_EQ(TmuxPane::EchoIn(testkit::ReadFile(run.Sub("stty"))), true);
    EXPECT_EQ(reserved("HCLOUD_TOKEN"), "kept-token");
  }
}

TEST_F(ConfigTest, ListShowsDefaultsAndWhetherSecretsAreSet) {
  std::string defaults =
      "appsDomain: apps.local\nacmeEmail:  \nhttpPort:   80\nhttpsPort:  443\ncfToken:    not set\n"
      "backupHour: 3\nresticRepo: not set\n";
  Ran fresh = Run({"config", "list", "extra"});
  EXPECT_EQ(fresh.status, 0) << fresh;
  EXPECT_EQ(fresh.out, defaults);

  ASSERT_EQ(Run({"config", "set", "cfToken", ""}).status, 0);
  EXPECT_EQ(reserved("CF_API_TOKEN"), "");
  EXPECT_EQ(Run({"config", "list"}).out, defaults);

  ASSERT_EQ(Run({"config", "set", "cfToken", "cf-secret"}).status, 0);
  ASSERT_EQ(Run({"config", "set", "resticRepository", "s3:https://secret-bucket"}).status, 0);
  ASSERT_EQ(Run({"config", "set", "acmeEmail", "ops@example.com"}).status, 0);
  ASSERT_EQ(Run({"config", "set", "backupHour", "0"}).status, 0);
  Ran r = Run({"config", "list"});
  EXPECT_EQ(r.out,
            "appsDomain: apps.local\nacmeEmail:  ops@example.com\nhttpPort:   80\nhttpsPort:  443\n"
            "cfToken:    set (encrypted)\nbackupHour: 0\nresticRepo: set (encrypted)\n");
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
}

TEST_F(ConfigTest, ListReportsABrokenConfig) {
  testkit::WriteFile(data_ + "/config.json", "{not json", 0600);
  Ran r = Run({"config", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + data_ +
                       "/config.json: parse error at line 1, column 3: syntax error while parsing "
                       "object key - invalid literal; last read: '{no'; expected string literal\n");
  EXPECT_EQ(r.out, "");
}

// A state file that is a link to nowhere (a data directory partly on a mount that is not up)
// is no missing file: each listing fails and names it, where it showed the defaults or nothing
// with exit 0, and no writer puts a fresh file in the link's place, which would drop every other
// setting or secret from use.
TEST_F(ConfigTest, StateFilesThatAreLinksToNowhereAreErrors) {
  ASSERT_EQ(Run({"apps", "create", "web"}).status, 0);
  ASSERT_EQ(Run({"env", "set", "web", "A=1"}).status, 0);  // makes the key
  const std::string mount = dir_.Sub("mnt");               // not mounted: its files are missing
  struct Case {
    std::string file;
    std::vector<std::string> words;
    size_t at = 2;
  };
  const std::vector<Case> cases = {
      {"config.json", {"config", "list"}},
      {"config.json", {"config", "set", "appsDomain", "apps.example.com"}},
      {"env/web.age", {"env", "list", "web"}},
      {"env/web.age", {"env", "set", "web", "B=2"}},
      {"nodes.json", {"nodes", "list"}},
      {"domains.json", {"domains", "list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const std::string path = data_ + "/" + c.file;
    const std::string target = mount + "/" + c.file;
    (void)base::RemoveFile(path);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    Ran r = Run(c.words, std::nullopt, c.at);
    EXPECT_EQ(r.status, 1) << r;
    const std::string why = ": symbolic link to " + target + ", which is missing\n";
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(path + why)) << r.err;
    EXPECT_EQ(r.out, "");
    char to[4096];
    const ssize_t n = ::readlink(path.c_str(), to, sizeof to);
    ASSERT_GT(n, 0) << "the link was replaced";
    EXPECT_EQ(std::string(to, static_cast<size_t>(n)), target);
    EXPECT_FALSE(base::Exists(mount));
    ASSERT_TRUE(base::RemoveFile(path));
  }
}

// A state file that the administrator keeps elsewhere and links into the data directory stays
// linked through every write: the change lands in the linked copy, where a rewrite under a
// temporary name used to put a plain file in the link's place and leave that copy stale.
TEST_F(ConfigTest, StateFilesThatAreWorkingLinksAreWrittenThroughThem) {
  ASSERT_EQ(Run({"apps", "create", "web"}).status, 0);
  ASSERT_EQ(Run({"env", "set", "web", "A=1"}).status, 0);
  ASSERT_EQ(Run({"config", "set", "appsDomain", "apps.example.com"}).status, 0);
  ASSERT_EQ(Run({"domains", "add", "web", "shop.example.com"}).status, 0);
  ASSERT_EQ(Run({"apps", "assign", "web", "local"}).status, 0);
  testkit::WriteFile(data_ + "/nodes.json",
                     R"([{"name":"n1","address":"root@10.0.0.1","port":22}])");
  for (const char* id : {"id", "other"}) {
    auto keygen = base::Run(base::Command{
        .argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ops", "-f", dir_.Sub(id)}});
    ASSERT_TRUE(keygen.ok()) << keygen.err;
  }
  ASSERT_EQ(Run({"keys", "add", "ops", dir_.Sub("id.pub")}).status, 0);

  const std::string kept = dir_.Sub("etc");  // where the administrator keeps the files
  struct Case {
    std::string file;
    std::vector<std::string> words;
    std::string want;  // in the linked copy afterwards; empty: read it as a secret set
  } cases[] = {
      {"config.json", {"config", "set", "appsDomain", "apps.example.org"}, "apps.example.org"},
      {"domains.json", {"domains", "add", "web", "blog.example.com"}, "blog.example.com"},
      {"nodes.json", {"nodes", "remove", "n1"}, "[]"},
      {"env/web.age", {"env", "set", "web", "B=2"}, ""},
      {"apps/web.json", {"apps", "config", "web", "port", "8080"}, "8080"},
      {"keys/ops.pub", {"keys", "add", "ops", dir_.Sub("other.pub")}, "ssh-ed25519 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const std::string path = data_ + "/" + c.file;
    const std::string target = kept + "/" + c.file;
    ASSERT_TRUE(base::MkdirAll(base::DirName(target), 0700));
    ASSERT_TRUE(base::Rename(path, target));
    const std::string before = testkit::ReadFile(target);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    Ran r = Run(c.words);
    ASSERT_EQ(r.status, 0) << r;
    char to[4096];
    const ssize_t n = ::readlink(path.c_str(), to, sizeof to);
    ASSERT_GT(n, 0) << "the link was replaced";
    EXPECT_EQ(std::string(to, static_cast<size_t>(n)), target);
    const std::string after = testkit::ReadFile(target);
    EXPECT_NE(after, before) << "the linked copy was left as it was";
    if (c.want.empty()) {
      auto env = secrets::Get(data_, "web");
      ASSERT_TRUE(env) << env.error().message;
      EXPECT_EQ(*env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
    } else {
      EXPECT_NE(after.find(c.want), std::string::npos) << after;
    }
    auto beside = base::ListDir(base::DirName(target));
    ASSERT_TRUE(beside) << beside.error().message;
    for (const auto& name : *beside) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << "a temporary file was left: " << name;
    }
  }
}

}  // namespace
}  // namespace stavelin::clitest
