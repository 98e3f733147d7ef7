/*
 * Tests config.json loading and saving and the checks of its values. LoadConfig runs over table
 * cases, each in a fresh temporary directory, and its errors must name the file. SaveConfig must
 * keep its key order, escaping and file modes. CheckRegistryAddr, CheckAppsDomain and
 * CheckACMEEmail run over accept and refuse lists, where every refusal must carry its exact
 * message.
 */
#include "internal/state/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::state {
namespace {

TEST(LoadConfigTest, Decoding) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no config.json
    bool want_error;
    Config want;
  };
  // zeroes keeps BackupHour at 0 while the other zeroed fields go back to their defaults, since 0
  // is midnight rather than "not set".
  Config zeroes = kDefaultConfig;
  zeroes.BackupHour = 0;
  Config off = kDefaultConfig;
  off.BackupHour = -1;
  Config wildcard = kDefaultConfig;
  wildcard.AppsDomain = "apps.example.com";
  Config typed = kDefaultConfig;
  typed.AppsDomain = "example.com";
  typed.HTTPSPort = 8443;
  // Every field is set off its default, so fields written only when not empty still show up and
  // must read back the same.
  Config full{.AppsDomain = "x.io",
              .ACMEEmail = "a@x.io",
              .HTTPPort = 8000,
              .HTTPSPort = 8443,
              .BackupHour = 4,
              .APIPort = 9090,
              .RegistryAddr = "10.0.0.1:5000",
              .ZoneID = "z",
              .PublicIP = "1.2.3.4",
              .DataNode = "db",
              .ServiceHost = "10.0.0.2",
              .ServicePortOffset = 100,
              .ScanEnforce = true,
              .AutoUpdate = true,
              .DefaultNode = "n1"};
  // In "wrong type", httpPort comes first and is refused, yet the case expects appsDomain and
  // httpsPort decoded after it. In "a dot alone", AppsDomainOf strips the one dot, and the empty
  // rest takes the default.
  std::vector<Case> cases = {
      {"missing file", std::nullopt, false, kDefaultConfig},
      {"empty object", "{}", false, kDefaultConfig},
      {"empty values take defaults, backupHour 0 kept",
       R"({"appsDomain":"","apiPort":0,"httpPort":0,"httpsPort":0,"registryAddr":"","backupHour":0})",
       false, zeroes},
      {"backups off", R"({"backupHour":-1})", false, off},
      // Apps are served as <app>.apps.example.com, never <app>..apps.example.com.
      {"the wildcard form of the apps domain", R"({"appsDomain":".apps.example.com"})", false,
       wildcard},
      {"a dot alone", R"({"appsDomain":"."})", false, kDefaultConfig},
      {"wrong type keeps that default, decodes the rest",
       R"({"httpPort":"80","appsDomain":"example.com","httpsPort":8443})", true, typed},
      {"invalid JSON gives the defaults", R"({"appsDomain":"x.io",)", true, kDefaultConfig},
      {"unknown keys and nulls ignored", R"({"what":1,"appsDomain":null})", false, kDefaultConfig},
      {"every key", base::json::Write(ConfigToJSON(full)), false, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    // With no file written, the read fails as not-exist, which LoadConfig answers with the
    // defaults and no error.
    if (c.file) testkit::WriteFile(dir.Sub("config.json"), *c.file);
    auto got = LoadConfig(dir.Path());
    EXPECT_EQ(got.error.has_value(), c.want_error) << (got.error ? got.error->message : "");
    EXPECT_EQ(got.value, c.want);
  }
}

// A damaged file is named in the error, before the decoder's own words; a file that cannot be
// read is named by the read error.
TEST(LoadConfigTest, ErrorsNameTheFile) {
  struct Case {
    std::string name;
    std::string text;
    std::string want_inner;
  };
  std::vector<Case> cases = {
      {"wrong type", R"({"httpPort":"80"})",
       "json: cannot unmarshal string into field Config.httpPort of type int"},
      {"not JSON", "{garbage", "parse error at line 1, column 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::WriteFile(dir.Sub("config.json"), c.text);
    auto got = LoadConfig(dir.Path());
    ASSERT_TRUE(got.error.has_value());
    // starts_with, because the decoder's message may go on past the part given, as the parse error
    // does after "column 2: ".
    EXPECT_TRUE(got.error->message.starts_with(dir.Sub("config.json") + ": " + c.want_inner))
        << got.error->message;
  }
  testkit::TempDir dir;
  // A directory at the file's path makes the read fail with an error other than not-exist.
  // LoadConfig returns it as the read gave it, with no second path before it, and still hands back
  // the defaults.
  ASSERT_EQ(::mkdir(dir.Sub("config.json").c_str(), 0700), 0);
  auto unreadable = LoadConfig(dir.Path());
  ASSERT_TRUE(unreadable.error.has_value());
  EXPECT_EQ(unreadable.error->message, "read " + dir.Sub("config.json") + ": is a directory");
  EXPECT_EQ(unreadable.value, kDefaultConfig);
}

TEST(SaveConfigTest, WritesDefaultsInOrderWithMode) {
  testkit::TempDir dir;
  std::string data = dir.Sub("data");
  // The data directory does not exist yet, so this also checks that saving creates it, with mode
  // 0700.
  ASSERT_TRUE(SaveConfig(data, kDefaultConfig).has_value());
  // Only fields without omit-empty, or those set, are written, in the table's order. The default
  // acmeEmail is empty and so left out.
  EXPECT_EQ(testkit::ReadFile(data + "/config.json"),
            "{\n"
            "  \"appsDomain\": \"apps.local\",\n"
            "  \"httpPort\": 80,\n"
            "  \"httpsPort\": 443,\n"
            "  \"backupHour\": 3,\n"
            "  \"apiPort\": 8080,\n"
            "  \"registryAddr\": \"localhost:5000\"\n"
            "}\n");
  EXPECT_EQ(testkit::ModeOf((data + "/config.json")), 0600u);
  EXPECT_EQ(testkit::ModeOf(data), 0700u);

  Config c = kDefaultConfig;
  c.ACMEEmail = "ops@<x>&y";
  ASSERT_TRUE(SaveConfig(data, c).has_value());
  EXPECT_NE(
      testkit::ReadFile(data + "/config.json").find(R"("acmeEmail": "ops@\u003cx\u003e\u0026y")"),
      std::string::npos);
  EXPECT_EQ(LoadConfig(data).value, c);
}

TEST(RegistryAddrTest, AHostAndAPort) {
  // Upper-case letters pass here, unlike in appsDomain. Ports 1 and 65535 are the bounds.
  for (const char* good : {"localhost:5000", "100.64.0.1:5000", "registry.tail-net.ts.net:5000",
                           "Reg1:1", "a:65535"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(CheckRegistryAddr(good));
  }
  // Each of these, written into daemon.json, keeps dockerd from starting.
  for (const char* bad : {"",
                          "localhost",
                          ":5000",
                          "100.64.0.1:",
                          "100.64.0.1:0",
                          "100.64.0.1:65536",
                          "100.64.0.1:05000",
                          "100.64.0.1:+5000",
                          "100.64.0.1 :5000",
                          "100.64.0.1:5000\"]",
                          "100.64.0.1:5000'",
                          "reg..lan:5000",
                          "reg.lan.:5000",
                          "-reg:5000",
                          "reg-:5000",
                          "[fd7a::1]:5000",
                          "user@reg:5000",
                          "reg/x:5000",
                          "reg:5000/x",
                          "reg\n:5000"}) {
    SCOPED_TRACE(bad);
    auto r = CheckRegistryAddr(bad);
    ASSERT_FALSE(r);
    // Every refusal, whatever its cause, gives the one message with the input quoted.
    EXPECT_EQ(r.error().message,
              "invalid registryAddr " + base::Quote(bad) + " (host:port, such as 100.64.0.1:5000)");
  }
}

// The apps domain ends up in every app's Traefik rule, in container labels and in DNS names;
// the ACME e-mail in Traefik's flags. Every writer of config.json takes these two checks.
TEST(ConfigValuesTest, AppsDomainIsAHostName) {
  // A 63-character label passes and one of 64 is refused. 250 letters plus ".com" is 254
  // characters, one past the limit.
  const std::string label63(63, 'a');
  for (const std::string& good :
       std::vector<std::string>{"apps.example.com", ".apps.example.com", "apps.local", "a-1.b2",
                                "example", "", label63 + ".example.com"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(CheckAppsDomain(good));
  }
  // "..apps.example.com" loses only one dot and is left with an empty first label. "." is left
  // empty, and unlike the empty text, that is refused.
  for (const std::string& bad : std::vector<std::string>{
           "x.com`) || Host(`evil.com", "Apps.Example.com", "apps.example.com ", "apps example.com",
           "apps..example.com", "apps-.example.com", "-apps.example.com", "apps.example.com.",
           "..apps.example.com", ".", "apps_x.example.com", "apps.example.com\n", "*.example.com",
           label63 + "a.example.com", std::string(250, 'a') + ".com"}) {
    SCOPED_TRACE(bad);
    auto r = CheckAppsDomain(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "appsDomain " + base::Quote(bad) + " is not a host name (such as apps.example.com)");
  }
}

TEST(ConfigValuesTest, ACMEEmailIsAPlainAddress) {
  for (const std::string good :
       {"ops@example.com", "Ops.Team+acme@example.com", "a_b%c@x.io", ""}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(CheckACMEEmail(good));
  }
  for (const std::string bad :
       {"not an email", "ops", "ops@localhost", "@example.com", "ops@x@example.com",
        "o'ps@example.com", "ops@example.com\n--x", "ops@.example.com", "ops@example..com",
        "ops@Example.com`", "ops@example.com "}) {
    SCOPED_TRACE(bad);
    auto r = CheckACMEEmail(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "acmeEmail " + base::Quote(bad) +
                                     " is not a plain e-mail address (such as ops@example.com)");
  }
}

}  // namespace
}  // namespace stavelin::state
