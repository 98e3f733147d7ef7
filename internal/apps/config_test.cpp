/*
 * Tests the settings file calls against fresh temporary data directories, checking exact file text
 * and modes as well as results. SetConfigKey is driven by a table of keys and values, and each
 * refused case also proves the file untouched. Other tests cover keys of other packages surviving
 * a rewrite, text that is not one JSON object never being written over, and read errors staying
 * unwrapped. The rest check GetConfig's typed view, ConfigToJSON's order and Assign's node checks.
 */
#include "internal/apps/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/state/nodes.h"
#include "internal/testkit/testkit.h"

namespace stavelin::apps {
namespace {

// No apps/ folder and no file exist yet. The write creates both, with two-space indentation and a
// final line break, the file at 0600 and the folder at 0700.
TEST(SetConfigKeyTest, PortOnMissingFileCreatesIndentedFile) {
  testkit::TempDir data;
  ASSERT_TRUE(SetConfigKey(data.Path(), "web", "port", "8080"));
  EXPECT_EQ(testkit::ReadFile(data.Sub("apps/web.json")), "{\n  \"port\": 8080\n}\n");
  EXPECT_EQ(testkit::ModeOf(data.Sub("apps/web.json")), 0600);
  EXPECT_EQ(testkit::ModeOf(data.Sub("apps")), 0700);
}

// Cases cover bounds and malformed numbers, path characters, and removal by an empty value. They
// also cover keys that SetConfigKey does not own, such as node and a miscased Port.
TEST(SetConfigKeyTest, KeysAndValues) {
  struct Case {
    std::string key, value;
    std::string error;                // empty: accepted
    std::optional<std::string> want;  // the stored value as JSON; nullopt: the key is removed
  } cases[] = {
      {"port", "8080", "", "8080"},
      {"port", "+443", "", "443"},
      {"port", "65535", "", "65535"},
      {"port", "70000", "invalid port 70000", ""},
      {"port", "0", "port must be a positive integer, got \"0\"", ""},
      {"port", "-5", "port must be a positive integer, got \"-5\"", ""},
      {"port", "abc", "port must be a positive integer, got \"abc\"", ""},
      {"port", " 80", "port must be a positive integer, got \" 80\"", ""},
      {"port", "80x", "port must be a positive integer, got \"80x\"", ""},
      {"port", "8080.0", "port must be a positive integer, got \"8080.0\"", ""},
      {"port", "", "port must be a positive integer, got \"\"", ""},
      {"port", "99999999999999999999",
       "port must be a positive integer, got \"99999999999999999999\"", ""},
      {"memoryMB", "1024", "", "1024"},
      {"memoryMB", "9000000000", "", "9000000000"},
      {"memoryMB", "0", "memoryMB must be a positive integer, got \"0\"", ""},
      {"pidsLimit", "64", "", "64"},
      {"pidsLimit", "1e3", "pidsLimit must be a positive integer, got \"1e3\"", ""},
      {"healthPath", "/health?full=1", "", "\"/health?full=1\""},
      {"healthPath", "/a-b_c.d/~x%20+y&z=1", "", "\"/a-b_c.d/~x%20+y\\u0026z=1\""},
      {"healthPath", "health", "invalid healthPath \"health\" (path characters only)", ""},
      {"healthPath", "/with blank", "invalid healthPath \"/with blank\" (path characters only)",
       ""},
      {"healthPath", "", "invalid healthPath \"\" (path characters only)", ""},
      {"healthPath", "/a\nb", "invalid healthPath \"/a\\nb\" (path characters only)", ""},
      {"stack", "shop", "", "\"shop\""},
      {"stack", "", "", std::nullopt},
      {"stack", "Shop", "invalid stack name \"Shop\" (lowercase letters, digits, dashes)", ""},
      {"stack", "-a", "invalid stack name \"-a\" (lowercase letters, digits, dashes)", ""},
      {"dockerfile", "docker/Dockerfile.prod", "", "\"docker/Dockerfile.prod\""},
      {"dockerfile", "", "", std::nullopt},
      {"dockerfile", "/etc/Dockerfile", "dockerfile must be a repo-relative path without '..'", ""},
      {"dockerfile", "../Dockerfile", "dockerfile must be a repo-relative path without '..'", ""},
      {"dockerfile", "a/../../b", "dockerfile must be a repo-relative path without '..'", ""},
      {"kind", "worker", "", "\"worker\""},
      {"kind", "web", "", std::nullopt},
      {"kind", "", "", std::nullopt},
      {"kind", "Worker", "kind must be \"web\" or \"worker\", got \"Worker\"", ""},
      {"node", "n1",
       "unknown config key \"node\" (port|healthPath|memoryMB|pidsLimit|stack|dockerfile|kind)",
       ""},
      {"Port", "80",
       "unknown config key \"Port\" (port|healthPath|memoryMB|pidsLimit|stack|dockerfile|kind)",
       ""},
  };
  // Every key starts out set, so a removal and a refusal are both visible.
  const std::string before =
      "{\"dockerfile\":\"Dockerfile.old\",\"healthPath\":\"/"
      "old\",\"kind\":\"worker\",\"memoryMB\":1,"
      "\"node\":\"n0\",\"pidsLimit\":2,\"port\":1,\"stack\":\"old\"}";
  // Each case starts from a fresh directory holding the same eight keys, so no case sees another's
  // write.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    testkit::TempDir data;
    testkit::WriteFile(data.Sub("apps/web.json"), before);
    auto r = SetConfigKey(data.Path(), "web", c.key, c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      // A refusal must leave the file byte-identical to before, not merely equal as JSON.
      EXPECT_EQ(testkit::ReadFile(data.Sub("apps/web.json")), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    auto after = nlohmann::json::parse(testkit::ReadFile(data.Sub("apps/web.json")));
    if (c.want) {
      ASSERT_TRUE(after.contains(c.key));
      EXPECT_EQ(base::json::Write(after[c.key]), *c.want);
    } else {
      EXPECT_FALSE(after.contains(c.key));
    }
    // Every key was set before, so storing keeps the count at 8 and a removal leaves 7. Any other
    // count means a key was lost or added.
    EXPECT_EQ(after.size(), c.want ? 8u : 7u);
  }
}

// The file holds keys of other packages and unknown ones. After one key is set, the whole object
// must come back sorted by key, with uppercase Alpha first, and with the values unchanged.
TEST(SetConfigKeyTest, KeepsOtherPackagesKeysInSortedOrder) {
  testkit::TempDir data;
  testkit::WriteFile(
      data.Sub("apps/web.json"),
      R"({"system": true, "serviceFrom": {"postgres": "shop"}, "zeta": [1.5, 1e3, 9007199254740993],)"
      R"( "jobs": [{"name": "nightly", "schedule": "0 3 * * *", "cmd": "a<b && c>d"}], "Alpha": null})");
  ASSERT_TRUE(SetConfigKey(data.Path(), "web", "port", "3000"));
  EXPECT_EQ(testkit::ReadFile(data.Sub("apps/web.json")),
            "{\n"
            "  \"Alpha\": null,\n"
            "  \"jobs\": [\n"
            "    {\n"
            "      \"cmd\": \"a\\u003cb \\u0026\\u0026 c\\u003ed\",\n"
            "      \"name\": \"nightly\",\n"
            "      \"schedule\": \"0 3 * * *\"\n"
            "    }\n"
            "  ],\n"
            "  \"port\": 3000,\n"
            "  \"serviceFrom\": {\n"
            "    \"postgres\": \"shop\"\n"
            "  },\n"
            "  \"system\": true,\n"
            "  \"zeta\": [\n"
            "    1.5,\n"
            "    1000,\n"
            "    9007199254740993\n"
            "  ]\n"
            "}\n");
}

// Removing the only key leaves an empty object, and the rewrite sets mode 0600 even though the old
// file was 0644.
TEST(SetConfigKeyTest, LastRemovedKeyLeavesEmptyObject) {
  testkit::TempDir data;
  testkit::WriteFile(data.Sub("apps/web.json"), "{\"kind\": \"worker\"}\n", 0644);
  ASSERT_TRUE(SetConfigKey(data.Path(), "web", "kind", "web"));
  EXPECT_EQ(testkit::ReadFile(data.Sub("apps/web.json")), "{}\n");
  EXPECT_EQ(testkit::ModeOf(data.Sub("apps/web.json")), 0600);
}

TEST(SettingsFileTest, UnparsableFileIsNeverWrittenOver) {
  // Truncated text, an empty file, an array, null, a string and two objects in a row: none is one
  // JSON object.
  const std::string texts[] = {"{\"port\": 80", "", "[1, 2]", "null", "\"text\"", "{} {}"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    testkit::TempDir data;
    testkit::WriteFile(data.Sub("apps/web.json"), text);
    // The node exists, so Assign's failure can only come from the settings file.
    ASSERT_TRUE(state::AddNode(data.Path(), state::Node{.Name = "n1", .Address = "root@10.0.0.1"}));
    std::vector<base::Result<>> results;
    results.push_back(SetConfigKey(data.Path(), "web", "port", "80"));
    // An unknown key still gets the parse error, because the file is read before the key is
    // checked.
    results.push_back(SetConfigKey(data.Path(), "web", "nosuchkey", "x"));
    results.push_back(Assign(data.Path(), "web", "n1"));
    // "local" skips the node lookup but still needs the file parsed.
    results.push_back(Assign(data.Path(), "web", "local"));
    for (auto& r : results) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with("parsing apps/web.json: ")) << r.error().message;
      // The message is longer than the prefix alone, so a reason follows it.
      EXPECT_GT(r.error().message.size(), std::string("parsing apps/web.json: ").size());
    }
    EXPECT_EQ(testkit::ReadFile(data.Sub("apps/web.json")), text);
  }
}

TEST(SettingsFileTest, ReadErrorFailsWithoutWriting) {
  testkit::TempDir data;
  // A folder in place of the file cannot be read.
  ASSERT_EQ(::mkdir(data.Sub("apps").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(data.Sub("apps/web.json").c_str(), 0700), 0);
  auto r = SetConfigKey(data.Path(), "web", "port", "80");
  ASSERT_FALSE(r);
  // Reading a directory fails with an error other than not-found, so it is returned without the
  // parsing prefix. GetConfig shares the same read and reports the same message.
  EXPECT_EQ(r.error().message.find("parsing"), std::string::npos) << r.error().message;
  auto g = GetConfig(data.Path(), "web");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, r.error().message);
  EXPECT_TRUE(base::IsDir(data.Sub("apps/web.json")));
}

TEST(GetConfigTest, ReadsOwnKeysAndIgnoresOthers) {
  testkit::TempDir data;
  // A missing file is the empty Config, not an error.
  auto missing = GetConfig(data.Path(), "web");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Config{});

  // The file holds only keys of other packages, so nothing of Config's is set.
  testkit::WriteFile(data.Sub("apps/web.json"), R"({"jobs": [{"name": "x"}], "serviceFrom": {}})");
  auto only_jobs = GetConfig(data.Path(), "web");
  ASSERT_TRUE(only_jobs);
  EXPECT_EQ(*only_jobs, Config{});

  // Every own key plus two foreign ones. memoryMB 6000000000 is above the 32-bit range, and the
  // int64_t field holds it.
  testkit::WriteFile(
      data.Sub("apps/web.json"),
      R"({"port": 3000, "healthPath": "/up", "memoryMB": 6000000000, "pidsLimit": 100,)"
      R"( "node": "n1", "stack": "shop", "dockerfile": "d/Dockerfile", "kind": "worker",)"
      R"( "system": true, "other": 1})");
  auto full = GetConfig(data.Path(), "web");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(*full, (Config{.Port = 3000,
                           .HealthPath = "/up",
                           .MemoryMB = 6000000000,
                           .PidsLimit = 100,
                           .Node = "n1",
                           .Stack = "shop",
                           .Dockerfile = "d/Dockerfile",
                           .Kind = "worker"}));
  // ConfigToJSON follows the field table's order, port before healthPath, unlike the sorted
  // settings file.
  EXPECT_EQ(base::json::Write(ConfigToJSON(*full)),
            R"({"port":3000,"healthPath":"/up","memoryMB":6000000000,"pidsLimit":100,"node":"n1",)"
            R"("stack":"shop","dockerfile":"d/Dockerfile","kind":"worker"})");
  // An all-empty Config writes no fields at all.
  EXPECT_EQ(base::json::Write(ConfigToJSON(Config{})), "{}");
}

TEST(GetConfigTest, WrongTypesAndBrokenJSON) {
  // A fractional and a quoted port, a numeric stack, truncated text and an array: each must fail
  // with the file-name prefix.
  const std::string texts[] = {R"({"port": 80.5})", R"({"port": "80"})", R"({"stack": 1})", "{",
                               "[1]"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    testkit::TempDir data;
    testkit::WriteFile(data.Sub("apps/web.json"), text);
    auto r = GetConfig(data.Path(), "web");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("parsing apps/web.json: ")) << r.error().message;
  }
}

TEST(AssignTest, NodesLocalAndRefusals) {
  testkit::TempDir data;
  ASSERT_TRUE(state::AddNode(data.Path(), state::Node{.Name = "n1", .Address = "root@10.0.0.1"}));
  ASSERT_TRUE(
      state::AddNode(data.Path(), state::Node{.Name = "control", .Address = "root@10.0.0.2"}));
  ASSERT_TRUE(state::AddNode(
      data.Path(), state::Node{.Name = "db", .Address = "root@10.0.0.3", .Reserved = true}));

  // Assigning local to an app with no file still writes one, holding the empty object.
  ASSERT_TRUE(Assign(data.Path(), "web", "local"));
  EXPECT_EQ(testkit::ReadFile(data.Sub("apps/web.json")), "{}\n");

  auto reserved = Assign(data.Path(), "api", "db");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().message,
            "node \"db\" is reserved (no app deploys — it runs stavelin duties)");
  // A refused assignment writes nothing, not even an empty file.
  EXPECT_FALSE(base::Exists(data.Sub("apps/api.json")));

  auto unknown = Assign(data.Path(), "api", "n9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no such node \"n9\" (stavelin nodes add)");
  EXPECT_FALSE(base::Exists(data.Sub("apps/api.json")));

  // Other keys such as port and jobs stay, and node lands among them in sorted order.
  testkit::WriteFile(data.Sub("apps/web.json"), R"({"port": 8080, "jobs": []})");
  ASSERT_TRUE(Assign(data.Path(), "web", "n1"));
  EXPECT_EQ(testkit::ReadFile(data.Sub("apps/web.json")),
            "{\n  \"jobs\": [],\n  \"node\": \"n1\",\n  \"port\": 8080\n}\n");
  auto cfg = GetConfig(data.Path(), "web");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Node, "n1");

  // "control" is an ordinary node name here.
  ASSERT_TRUE(Assign(data.Path(), "web", "control"));
  EXPECT_EQ(GetConfig(data.Path(), "web")->Node, "control");

  // An empty name removes node again and leaves the other keys.
  ASSERT_TRUE(Assign(data.Path(), "web", ""));
  EXPECT_EQ(testkit::ReadFile(data.Sub("apps/web.json")),
            "{\n  \"jobs\": [],\n  \"port\": 8080\n}\n");
}

TEST(AssignTest, BrokenNodeRegistryIsReturned) {
  testkit::TempDir data;
  // A broken node registry makes the lookup fail before any write.
  testkit::WriteFile(data.Sub("nodes.json"), "{broken");
  auto r = Assign(data.Path(), "web", "n1");
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Exists(data.Sub("apps/web.json")));
}

}  // namespace
}  // namespace stavelin::apps
