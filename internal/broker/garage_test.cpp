// The object store and the S3 provider against a fake docker that answers the garage command
// line as the store does.
#include <re2/re2.h>
#include <unistd.h>

#include "internal/broker/test_support.h"
#include "internal/secrets/secrets.h"

namespace stavelin::broker {
namespace {

constexpr const char* kStatus =
    "==== HEALTHY NODES ====\n"
    "ID                Hostname      Address         Tags  Zone  Capacity  DataAvail  Version\n"
    "3d1a7d3bd5c7e5f2  8a8b9c3d2e1f  127.0.0.1:3901  NO ROLE ASSIGNED                 v2.3.0\n";

// `garage layout show` of a store that has never been laid out.
constexpr const char* kLayoutNone =
    "==== CURRENT CLUSTER LAYOUT ====\n"
    "No nodes currently have a role in the cluster.\n"
    "See `garage status` to view available nodes.\n"
    "\n"
    "Current cluster layout version: 0\n";

// The same store once its node has its role: version 1.
constexpr const char* kLayoutOne =
    "==== CURRENT CLUSTER LAYOUT ====\n"
    "ID                Tags  Zone  Capacity  Usable capacity\n"
    "3d1a7d3bd5c7e5f2        dc1   1000.0 MB  1000.0 MB (100.0%)\n"
    "\n"
    "Zone redundancy: maximum\n"
    "\n"
    "Current cluster layout version: 1\n";

// A store whose role change was staged but never applied: the role shows only among the
// staged changes and in the preview of the next layout.
constexpr const char* kLayoutStaged =
    "==== CURRENT CLUSTER LAYOUT ====\n"
    "No nodes currently have a role in the cluster.\n"
    "See `garage status` to view available nodes.\n"
    "\n"
    "Current cluster layout version: 0\n"
    "\n"
    "==== STAGED ROLE CHANGES ====\n"
    "ID                Tags  Zone  Capacity\n"
    "3d1a7d3bd5c7e5f2        dc1   1000.0 MB\n"
    "\n"
    "\n"
    "==== NEW CLUSTER LAYOUT AFTER APPLYING CHANGES ====\n"
    "ID                Tags  Zone  Capacity  Usable capacity\n"
    "3d1a7d3bd5c7e5f2        dc1   1000.0 MB  1000.0 MB (100.0%)\n"
    "\n"
    "Zone redundancy: maximum\n"
    "\n"
    "To enact the staged role changes, type:\n"
    "\n"
    "    garage layout apply --version 1\n";

std::string keyOutput(const std::string& id, const std::string& name, const std::string& secret) {
  return "==== ACCESS KEY INFORMATION ====\n"
         "Key ID:              " +
         id +
         "\n"
         "Key name:            " +
         name +
         "\n"
         "Secret key:          " +
         secret +
         "\n"
         "Created:             2026-12-16 15:00:00.000 +00:00\n"
         "Validity:            valid\n"
         "Expiration:          never\n"
         "\n"
         "Can create buckets:  false\n";
}

constexpr const char* kAppKeyID = "GK31c2f218a2e44f485b94239e";
constexpr const char* kAppSecret =
    "b892c0665f0ada8a4755dae98baa3b133590e11dae3bcc1f9d769d67f16c3835";
constexpr const char* kBackupID = "GK0000000000000000000000bb";
constexpr const char* kBackupSecret =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class GarageTest : public BrokerFixture {
 protected:
  // store answers every garage command as a healthy store does, one never laid out unless
  // layout names what `garage layout show` prints; earlier rules win, so a test puts its own
  // answers first. Garage stages a role change whatever the layout holds, and applies only the
  // version after the current one.
  void store(const std::string& layout = kLayoutNone) {
    rule("^exec stavelin-garage /garage status$", 0, kStatus);
    rule("^exec stavelin-garage /garage layout show$", 0, layout);
    rule("^exec stavelin-garage /garage layout assign ", 0,
         "Role changes are staged but not yet committed.\n"
         "Use `garage layout show` to view staged role changes,\n"
         "and `garage layout apply` to enact staged changes.\n");
    const std::string next =
        std::to_string(*parseGarageLayout(layout, "3d1a7d3bd5c7e5f2").version + 1);
    rule("^exec stavelin-garage /garage layout apply --version " + next + "$", 0,
         "New cluster layout with updated role assignment has been applied in cluster.\n"
         "Data will now be moved around between nodes accordingly.\n");
    rule("^exec stavelin-garage /garage layout apply ", 1, "",
         "Error: Internal error: Invalid new layout version\n");
    rule("^exec stavelin-garage /garage bucket create web$", 0, "Bucket web was created.\n");
    rule("^exec stavelin-garage /garage key create web$", 0,
         keyOutput(kAppKeyID, "web", kAppSecret));
    rule("^exec stavelin-garage /garage key create stavelin-backup$", 0,
         keyOutput(kBackupID, "stavelin-backup", kBackupSecret));
    rule("^exec stavelin-garage /garage key info ", 1, "", "Error: 0 matching keys\n");
    rule("^exec stavelin-garage /garage (bucket allow|bucket delete|key delete|key import) ", 0,
         "ok\n");
  }
  std::vector<std::string> garageCalls() {
    std::vector<std::string> out;
    for (const auto& l : dockerLines())
      if (l.starts_with("exec stavelin-garage /garage ")) out.push_back(l.substr(29));
    return out;
  }
  std::map<std::string, std::string> reserved() {
    auto set = secrets::Get(data_.Path(), "_stavelin");
    EXPECT_TRUE(set);
    return set ? *set : std::map<std::string, std::string>{};
  }
};

TEST_F(GarageTest, FirstProvisioningOnTheControlNode) {
  store();
  auto env = broker().Provision("web", "s3");
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(*env, (Env{{"S3_ENDPOINT", "http://stavelin-garage:3900"},
                       {"S3_BUCKET", "web"},
                       {"S3_ACCESS_KEY_ID", kAppKeyID},
                       {"S3_SECRET_ACCESS_KEY", kAppSecret},
                       {"S3_REGION", "garage"}}));

  const std::string folder = data_.Sub("services/garage");
  EXPECT_EQ(testkit::ModeOf(folder), 0700u);
  EXPECT_EQ(testkit::ModeOf(folder + "/garage.toml"), 0600u);
  const std::string config = testkit::ReadFile(folder + "/garage.toml");
  const auto secret_at = config.find("rpc_secret = \"") + 14;
  const std::string rpc_secret = config.substr(secret_at, 64);
  EXPECT_TRUE(isHex(rpc_secret) && rpc_secret.size() == 64) << config;
  EXPECT_EQ(config, garageConfig(rpc_secret));
  EXPECT_EQ(config,
            "metadata_dir = \"/data/meta\"\ndata_dir = \"/data/data\"\nreplication_factor = 1\n\n"
            "rpc_bind_addr = \"0.0.0.0:3901\"\nrpc_public_addr = \"stavelin-garage:3901\"\n"
            "rpc_secret = \"" +
                rpc_secret +
                "\"\n\n[s3_api]\ns3_region = \"garage\"\napi_bind_addr = \"0.0.0.0:3900\"\n"
                "root_domain = \".s3.garage\"\n");

  const auto runs = detachedRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (Args{"run", "-d", "--name", "stavelin-garage", "--network", "stavelin-net",
                           "--restart", "unless-stopped", "--label", "stavelin.managed=true",
                           "--label", "stavelin.service=garage", "-v", folder + ":/data", "-v",
                           folder + "/garage.toml:/etc/garage.toml", "dxflrs/garage:v2.3.0"}));
  EXPECT_EQ(garageCalls(),
            (std::vector<std::string>{
                "status", "layout show", "layout assign 3d1a7d3bd5c7e5f2 -z dc1 -c 1G",
                "layout apply --version 1", "bucket create web", "key create web",
                std::string("bucket allow --read --write --owner web --key ") + kAppKeyID,
                "key create stavelin-backup",
                std::string("bucket allow --read web --key ") + kBackupID}));
  const auto set = reserved();
  EXPECT_EQ(set.at("GARAGE_BACKUP_KEY_ID"), kBackupID);
  EXPECT_EQ(set.at("GARAGE_BACKUP_SECRET_KEY"), kBackupSecret);
  // The store is on the app's network, where the app reaches it by name.
  EXPECT_TRUE(container("stavelin-garage")["NetworkSettings"]["Networks"].contains("app-net-web"));
  expectNotOnCommandLines(rpc_secret);
  expectNotOnCommandLines(kBackupSecret);

  // The next app finds the store and the backup key in place.
  fakes_.ClearCalls("docker");
  fakes_.SetTable("docker", json{{"stateful", true}, {"rules", json::array()}});
  rule("^exec stavelin-garage /garage key info " + std::string(kBackupID) + "$", 0, "ok\n");
  rule("^exec stavelin-garage /garage bucket create api$", 0, "Bucket api was created.\n");
  rule("^exec stavelin-garage /garage key create api$", 0, keyOutput("GKapi", "api", "sapi"));
  store(kLayoutOne);
  auto api = broker().Provision("api", "s3");
  ASSERT_TRUE(api) << api.error().message;
  EXPECT_EQ(garageCalls(), (std::vector<std::string>{
                               "status", "layout show", "bucket create api", "key create api",
                               "bucket allow --read --write --owner api --key GKapi",
                               std::string("key info ") + kBackupID,
                               std::string("bucket allow --read api --key ") + kBackupID}));
  EXPECT_EQ(detachedRuns().size(), 0u);
}

TEST_F(GarageTest, RelativeDataDirectoryMountsTheStoreByItsAbsolutePath) {
  store();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(base::DirName(data_.Path()).c_str()), 0);
  auto b = NewBroker(base::BaseName(data_.Path()), fast());
  ASSERT_TRUE(b) << b.error().message;
  auto env = b->ProvisionS3("web");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(env) << env.error().message;
  const auto runs = detachedRuns();
  ASSERT_EQ(runs.size(), 1u);
  const std::string folder = data_.Sub("services/garage");
  for (const std::string& mount : {folder + ":/data", folder + "/garage.toml:/etc/garage.toml"})
    EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), mount), runs[0].end()) << mount;
}

TEST_F(GarageTest, DataNode) {
  dataNode(std::string("root@") + kNodeIP, 100);
  store();
  rule("^run --rm -i -v /var/lib/stavelin/garage:/w alpine:3.20 sh -c ", 0);
  fakes_.SetTable("docker", [&] {
    json t = fakes_.Table("docker");
    t["record_stdin"] = true;
    return t;
  }());
  auto env = broker().Provision("web", "s3");
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->at("S3_ENDPOINT"), fmt::format("http://{}:4000", kNodeIP));

  std::string written;
  for (const auto& c : fakes_.Calls("docker")) {
    if (c.Line().starts_with("run --rm -i")) {
      EXPECT_EQ(c.argv.back(), "cat > /w/garage.toml && chmod 600 /w/garage.toml");
      written = c.stdin_text;
    }
  }
  EXPECT_TRUE(written.starts_with("metadata_dir = \"/data/meta\"\n")) << written;
  const auto runs = detachedRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (Args{"run",
                           "-d",
                           "--name",
                           "stavelin-garage",
                           "--network",
                           "stavelin-net",
                           "--restart",
                           "unless-stopped",
                           "--label",
                           "stavelin.managed=true",
                           "--label",
                           "stavelin.service=garage",
                           "-v",
                           "/var/lib/stavelin/garage:/data",
                           "-v",
                           "/var/lib/stavelin/garage/garage.toml:/etc/garage.toml",
                           "--log-opt",
                           "max-size=10m",
                           "--log-opt",
                           "max-file=3",
                           "-p",
                           fmt::format("{}:4000:3900", kNodeIP),
                           "dxflrs/garage:v2.3.0"}));
  // Every garage command ran on the node.
  for (const auto& c : fakes_.Calls("ssh")) EXPECT_NE(c.Line().find(kNodeIP), std::string::npos);
  EXPECT_FALSE(fakes_.Calls("ssh").empty());
  expectNotOnCommandLines(written.substr(written.find("rpc_secret = \"") + 14, 64));
}

// A container made anew over the kept metadata (by hand, or after a state restore) finds the
// layout made before, at version 1 with its node's role: nothing is staged or applied.
TEST_F(GarageTest, LayoutMadeBeforeCountsAsReady) {
  store(kLayoutOne);
  auto env = broker().Provision("web", "s3");
  ASSERT_TRUE(env) << env.error().message;
  for (const auto& c : garageCalls()) EXPECT_FALSE(c.starts_with("layout a")) << c;
}

// A store whose layout step failed is laid out at the next provisioning, although its
// container is there by then; the version applied is the one after the layout in force.
TEST_F(GarageTest, AFailedLayoutIsMadeAtTheNextProvisioning) {
  fakes_.Answer("docker", "^exec stavelin-garage /garage layout apply ", 1, "Error: timeout", "",
                1);
  store();
  auto first = broker().Provision("web", "s3");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "applying garage layout: Error: timeout");

  fakes_.ClearCalls("docker");
  fakes_.SetTable("docker", json{{"stateful", true}, {"rules", json::array()}});
  store(kLayoutStaged);
  auto again = broker().Provision("web", "s3");
  ASSERT_TRUE(again) << again.error().message;
  const auto calls = garageCalls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"status", "layout show",
                                      "layout assign 3d1a7d3bd5c7e5f2 -z dc1 -c 1G",
                                      "layout apply --version 1"}));
  EXPECT_EQ(detachedRuns().size(), 0u) << "the container made the first time stays";
}

TEST_F(GarageTest, StoreFailures) {
  struct Case {
    std::string name, match;
    int exit;
    std::string out, want;
  } cases[] = {
      {"start", "^run -d --name stavelin-garage", 125, "docker: no space left",
       "starting garage: docker: no space left"},
      {"never ready", "^exec stavelin-garage /garage status$", 1, "Error: connection refused",
       "garage did not become ready within 0s"},
      {"no node id", "^exec stavelin-garage /garage status$", 0, "==== HEALTHY NODES ====\nID\n",
       "no garage node id in status:\n==== HEALTHY NODES ====\nID\n"},
      {"assign", "^exec stavelin-garage /garage layout assign", 1, "Error: bad zone",
       "assigning garage layout: Error: bad zone"},
      {"apply", "^exec stavelin-garage /garage layout apply", 1, "Error: version mismatch",
       "applying garage layout: Error: version mismatch"},
      {"layout unreadable", "^exec stavelin-garage /garage layout show$", 1,
       "Error: connection refused", "reading garage layout: Error: connection refused"},
      {"no layout version", "^exec stavelin-garage /garage layout show$", 0,
       "==== CURRENT CLUSTER LAYOUT ====\n",
       "no garage layout version in:\n==== CURRENT CLUSTER LAYOUT ====\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.SetTable("docker", json{{"stateful", true}, {"rules", json::array()}});
    rule(c.match, c.exit, c.out, "");
    store();
    auto env = broker().Provision("web", "s3");
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message, c.want);
    (void)base::Run(base::Command{.argv = {"docker", "rm", "-f", "stavelin-garage"}});
  }
}

TEST_F(GarageTest, ProvisionFailuresRollBackInOrder) {
  const std::string del_key = std::string("key delete --yes ") + kAppKeyID;
  struct Case {
    std::string name, match;
    std::string out, want;
    std::vector<std::string> rollback;  // the calls after the failed one
  } cases[] = {
      {"bucket exists",
       "bucket create web$",
       "Error: Bucket web already exists",
       "s3 already provisioned for \"web\"",
       {}},
      {"bucket", "bucket create web$", "Error: bad name", "creating bucket: Error: bad name", {}},
      {"key",
       "key create web$",
       "Error: quota",
       "creating key: Error: quota",
       {"bucket delete --yes web"}},
      {"grant",
       "bucket allow --read --write",
       "Error: no such key",
       "granting bucket access: Error: no such key",
       {del_key, "bucket delete --yes web"}},
      {"backup key",
       "key create stavelin-backup$",
       "Error: quota",
       "creating backup key: Error: quota",
       {del_key, "bucket delete --yes web"}},
      {"backup grant",
       "bucket allow --read web --key GK0",
       "Error: denied",
       "granting backup key access: Error: denied",
       {del_key, "bucket delete --yes web"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.SetTable("docker", json{{"stateful", true}, {"rules", json::array()}});
    fakes_.ClearCalls("docker");
    rule("^exec stavelin-garage /garage " + c.match, 1, "", c.out + "\n");
    store();
    auto env = broker().Provision("web", "s3");
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message, c.want);
    auto calls = garageCalls();
    auto failed = std::find_if(calls.begin(), calls.end(), [&](const std::string& l) {
      return RE2::PartialMatch(l, "^" + c.match);
    });
    ASSERT_NE(failed, calls.end());
    EXPECT_EQ(std::vector<std::string>(failed + 1, calls.end()), c.rollback);
  }
}

TEST_F(GarageTest, KeyOutputThatCannotBeReadLeavesNothing) {
  rule("^exec stavelin-garage /garage key create web$", 0, "Key created.\n");
  store();
  auto env = broker().Provision("web", "s3");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message, "could not parse garage key output (unexpected format)");
  auto calls = garageCalls();
  ASSERT_GE(calls.size(), 2u);
  // A key whose ID was not read is addressed by its name, the app.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"bucket delete --yes web", "key delete --yes web"}));
}

TEST_F(GarageTest, StoredBackupKeyIsImportedIntoANewStore) {
  ASSERT_TRUE(secrets::Set(
      data_.Path(), "_stavelin",
      {{"GARAGE_BACKUP_KEY_ID", kBackupID}, {"GARAGE_BACKUP_SECRET_KEY", kBackupSecret}}));
  store();
  ASSERT_TRUE(broker().Provision("web", "s3"));
  const auto calls = garageCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      std::string("key import --yes -n stavelin-backup ") + kBackupID + " " +
                          kBackupSecret),
            calls.end());
  for (const auto& c : calls) EXPECT_NE(c, "key create stavelin-backup");

  // Without the secret the key cannot come back: the app's bucket and key are taken back.
  ASSERT_TRUE(secrets::Delete(data_.Path(), "_stavelin", {"GARAGE_BACKUP_SECRET_KEY"}));
  fakes_.ClearCalls("docker");
  rule("^exec stavelin-garage /garage bucket create api$", 0, "Bucket api was created.\n");
  rule("^exec stavelin-garage /garage key create api$", 0, keyOutput("GKapi", "api", "sapi"));
  auto env = broker().Provision("api", "s3");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message, std::string("backup key ") + kBackupID +
                                     " missing from garage and no stored secret to re-import");
  const auto after = garageCalls();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
            (std::vector<std::string>{"key delete --yes GKapi", "bucket delete --yes api"}));
}

TEST_F(GarageTest, MigrateS3CopiesTheCurrentBucketIntoTheNewStore) {
  dataNode(std::string("root@") + kNodeIP);
  ASSERT_TRUE(secrets::Set(data_.Path(), "web",
                           {{"S3_ENDPOINT", "http://stavelin-garage:3900"},
                            {"S3_BUCKET", "web"},
                            {"S3_ACCESS_KEY_ID", "GKold"},
                            {"S3_SECRET_ACCESS_KEY", "old/secret"},
                            {"S3_REGION", "garage"}}));
  fakes_.SetTable("docker", json{{"stateful", true},
                                 {"rules", json::array()},
                                 {"record_env", json::array({"MC_HOST_src", "MC_HOST_dst"})}});
  rule("^run --rm --network stavelin-net -e MC_HOST_dst -e MC_HOST_src ", 0, "`src/web/a.txt`\n");
  store();
  auto env = broker().MigrateS3("web", "local");
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->at("S3_ENDPOINT"), fmt::format("http://{}:3900", kNodeIP));
  EXPECT_EQ(env->at("S3_SECRET_ACCESS_KEY"), kAppSecret);

  std::vector<testkit::FakeCall> mc;
  for (const auto& c : fakes_.Calls("docker"))
    if (c.Line().find(kMcImage) != std::string::npos) mc.push_back(c);
  ASSERT_EQ(mc.size(), 1u);
  EXPECT_EQ(mc[0].argv,
            (Args{"run", "--rm", "--network", "stavelin-net", "-e", "MC_HOST_dst", "-e",
                  "MC_HOST_src", kMcImage, "mirror", "--overwrite", "src/web", "dst/web"}));
  EXPECT_EQ(mc[0].env.at("MC_HOST_src"), "http://GKold:old%2Fsecret@stavelin-garage:3900");
  EXPECT_EQ(mc[0].env.at("MC_HOST_dst"),
            fmt::format("http://{}:{}@{}:3900", kAppKeyID, kAppSecret, kNodeIP));
  expectNotOnCommandLines("old/secret");
  expectNotOnCommandLines(kAppSecret);
}

// An app that used another app's bucket gets a bucket of its own by the migration: the record
// of the sharing goes, so removing the app's storage later removes that bucket.
TEST_F(GarageTest, MigratingASharedBucketEndsTheSharing) {
  dataNode(std::string("root@") + kNodeIP);
  ASSERT_TRUE(secrets::Set(data_.Path(), "web",
                           {{"S3_ENDPOINT", "http://stavelin-garage:3900"},
                            {"S3_BUCKET", "shop"},
                            {"S3_ACCESS_KEY_ID", "GKshop"},
                            {"S3_SECRET_ACCESS_KEY", "shop-secret"},
                            {"S3_REGION", "garage"}}));
  testkit::WriteFile(data_.Sub("apps/web.json"),
                     "{\n  \"port\": 3000,\n  \"serviceFrom\": {\n    \"postgres\": \"shop\",\n"
                     "    \"s3\": \"shop\"\n  }\n}\n",
                     0600);
  rule("^run --rm --network stavelin-net -e MC_HOST_dst -e MC_HOST_src ", 0, "");
  store();
  auto env = broker().MigrateS3("web", "local");
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->at("S3_BUCKET"), "web");
  EXPECT_TRUE(SharedFrom(data_.Path(), "web", "s3").empty());
  EXPECT_EQ(SharedFrom(data_.Path(), "web", "postgres"), "shop");
  EXPECT_EQ(testkit::ReadFile(data_.Sub("apps/web.json")),
            "{\n  \"port\": 3000,\n  \"serviceFrom\": {\n    \"postgres\": \"shop\"\n  }\n}\n");
  bool mirrored = false;
  for (const auto& c : fakes_.Calls("docker"))
    mirrored |= c.Line().ends_with("mirror --overwrite src/shop dst/web");
  EXPECT_TRUE(mirrored);
}

TEST_F(GarageTest, AFailedBucketCopyTakesTheNewBucketBack) {
  dataNode(std::string("root@") + kNodeIP);
  ASSERT_TRUE(secrets::Set(data_.Path(), "web",
                           {{"S3_ENDPOINT", "http://stavelin-garage:3900"},
                            {"S3_BUCKET", "web"},
                            {"S3_ACCESS_KEY_ID", "GKold"},
                            {"S3_SECRET_ACCESS_KEY", "old"}}));
  rule("^run --rm --network stavelin-net -e MC_HOST_dst -e MC_HOST_src ", 1, "",
       "mc: <ERROR> Unable to list src/web: Access Denied.\n");
  rule("^run --rm --network stavelin-net -e MC_HOST_t ", 0);
  rule("^exec stavelin-garage /garage (bucket|key) info web$", 0, "ok\n");
  store();
  auto env = broker().MigrateS3("web", "local");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message,
            "copying bucket web: mc: <ERROR> Unable to list src/web: Access Denied.");
  // The new bucket is emptied with the new key (never with the app's current one) and goes
  // with that key, so a retry does not meet "already provisioned".
  const auto calls = garageCalls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"bucket info web", "bucket delete --yes web", "key info web",
                                      "key delete --yes web"}));
  bool emptied = false;
  for (const auto& c : fakes_.Calls("docker")) {
    if (c.Line().starts_with("run --rm --network stavelin-net -e MC_HOST_t ")) {
      emptied = true;
      EXPECT_EQ(c.argv.back(), "t/web");
    }
  }
  EXPECT_TRUE(emptied);
}

TEST_F(GarageTest, MigrationRefusals) {
  state::Node db2{.Name = "db2", .Address = "10.0.0.2", .Port = 22};
  struct Case {
    std::string name;
    bool data_node;
    std::string type, place, want;
  } cases[] = {
      {"postgres here", false, "postgres", "local",
       "postgres for \"web\" is already local — nothing to migrate"},
      {"s3 here", false, "s3", "local", "s3 for \"web\" is already local — nothing to migrate"},
      {"postgres on the node", true, "postgres", "db1",
       "postgres for \"web\" is already on db1 — nothing to migrate"},
      {"s3 on the node", true, "s3", "db1",
       "s3 for \"web\" is already on db1 — nothing to migrate"},
      {"unknown node", true, "postgres", "db9", "no such node \"db9\" (stavelin nodes list)"},
      {"no source server", true, "postgres", "local", "no postgres container on local"},
      {"no source server on a node", false, "postgres", "db2", "no postgres container on db2"},
      {"no s3 settings", true, "s3", "local", "no s3 provisioned for \"web\""},
  };
  ASSERT_TRUE(state::AddNode(data_.Path(), db2));
  dataNode(std::string("root@") + kNodeIP);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(state::Config{.DataNode = c.data_node ? "db1" : ""});
    fakes_.ClearCalls("docker");
    auto b = broker();
    auto env =
        c.type == "postgres" ? b.MigratePostgres("web", c.place) : b.MigrateS3("web", c.place);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message, c.want);
    // Nothing was made on the target.
    for (const auto& l : dockerLines()) EXPECT_TRUE(l.starts_with("container inspect ")) << l;
  }
}

TEST(GarageParse, NodeID) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"status table", kStatus, "3d1a7d3bd5c7e5f2"},
      {"short hex first field", "abc123 host\n0123456789abcdef0 x\n", "0123456789abcdef0"},
      {"upper case is not the id", "3D1A7D3BD5C7E5F2 host\n", ""},
      {"leading blanks", "   3d1a7d3bd5c7e5f2\thost\n", "3d1a7d3bd5c7e5f2"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseGarageNodeID(c.text), c.want);
  }
}

TEST(GarageParse, Layout) {
  struct Case {
    std::string name, show, node;
    std::optional<int64_t> version;
    bool has_role;
  } cases[] = {
      {"never laid out", kLayoutNone, "3d1a7d3bd5c7e5f2", 0, false},
      {"laid out", kLayoutOne, "3d1a7d3bd5c7e5f2", 1, true},
      {"by the node's full id", kLayoutOne,
       "3d1a7d3bd5c7e5f2a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3", 1, true},
      {"another node's role", kLayoutOne, "0123456789abcdef", 1, false},
      {"staged only", kLayoutStaged, "3d1a7d3bd5c7e5f2", 0, false},
      {"no version", "==== CURRENT CLUSTER LAYOUT ====\n", "3d1a7d3bd5c7e5f2", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GarageLayout got = parseGarageLayout(c.show, c.node);
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.has_role, c.has_role);
  }
}

TEST(GarageParse, Key) {
  struct Case {
    std::string name, text;
    GarageKey want;
  } cases[] = {
      {"create output", keyOutput("GKa", "web", "sec"), {"GKa", "sec"}},
      {"access key label", "Access key ID: GKb\nSecret key: s\n", {"GKb", "s"}},
      {"inner blanks stay", "Key ID:  GK c  \nSecret key:\tx y\t\n", {"GK c", "x y"}},
      {"later line wins", "Key ID: one\nKey ID: two\n", {"two", ""}},
      {"value with colons", "Secret key: a:b:c\n", {"", "a:b:c"}},
      {"no colon, other labels", "Key ID GKx\nKey name: web\n", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseGarageKey(c.text), c.want);
  }
}

TEST(GarageParse, McHost) {
  auto host = mcHost("https://s3.example:3900", "GK1", "a+b/c@d:e%f");
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, "https://GK1:a%2Bb%2Fc%40d%3Ae%25f@s3.example:3900");
  auto bad = mcHost("s3.example:3900", "GK1", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "S3 endpoint \"s3.example:3900\" is not a URL");
}

}  // namespace
}  // namespace stavelin::broker
