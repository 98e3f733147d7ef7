/*
 * Tests of the broker: the names it keeps from apps, where a broker built from config.json places
 * its services and how apps reach them, NewBroker's errors, the status and fleet views on the
 * control node and on a data node, wal-g's environment, refused provisioning, pipeCommands and
 * serviceEnvKeys. The broker tests run on BrokerFixture's data folder, with docker and ssh
 * answered from the rule tables of fakes_ and their calls recorded there, so a test can check
 * which commands ran and over which path. RecipeTest runs the PostgreSQL recipe's install step
 * under sh in a temporary folder, with the image's paths moved into it, to check which wal-g
 * archives it installs and which it refuses.
 */
#include <openssl/sha.h>
#include <sys/wait.h>

#include <set>

#include "internal/base/record.h"
#include "internal/broker/test_support.h"
#include "internal/deploy/registry.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/secrets.h"
#include "internal/servicekind/test_support.h"

namespace stavelin::broker {
namespace {

// BrokerTest adds nothing to BrokerFixture; it only groups this file's tests.
class BrokerTest : public BrokerFixture {};

namespace kinds = servicekind::testing;

// statusOf is the row of the kind in a data-services view.
const ServiceStatus& statusOf(const std::vector<ServiceStatus>& rows, std::string_view kind) {
  // A missing row still yields a reference, to this static empty row. ADD_FAILURE marks the test
  // failed but lets it go on, so the checks that follow compare against empty fields.
  static const ServiceStatus none{};
  for (const auto& r : rows) {
    if (r.Name == kind) return r;
  }
  ADD_FAILURE() << "no row for " << kind;
  return none;
}

// No app can take a name under which the broker keeps something of the system's own: its
// object-store key, the server's roles and databases, the images it runs.
TEST(ReservedNamesTest, CoverWhatTheBrokerKeepsUnderAName) {
  // The backup key is named kBackupKeyName and an app's own key takes the app's name, so an app of
  // that name would collide with the system's key.
  EXPECT_TRUE(gitserver::ReservedAppName(kBackupKeyName).kinds & gitserver::kReservedStoreKey);
  // An app's database and role take the app's name, so these three names must carry the
  // reserved-database bit.
  for (const char* db : {"postgres", "template0", "template1"}) {
    SCOPED_TRACE(db);
    EXPECT_TRUE(gitserver::ReservedAppName(db).kinds & gitserver::kReservedDatabase);
  }
  // The images' repositories that an app's own images could be taken for.
  for (std::string image :
       {std::string(kPostgresImage), std::string(kRedisImage), std::string(kGarageImage),
        std::string(kMcImage), std::string(deploy::kRegistryImage), std::string("alpine:3.20"),
        std::string("postgres:17-bookworm")}) {
    SCOPED_TRACE(image);
    // The repository is everything before the last ':', so "postgres:17-bookworm" gives
    // "postgres". An image with no ':' makes rfind return npos, and substr(0, npos) keeps the
    // whole string.
    const std::string repo = image.substr(0, image.rfind(':'));
    if (!gitserver::ValidRepoName(repo)) continue;  // "minio/mc" can never be an app's
    EXPECT_TRUE(gitserver::ReservedAppName(repo).kinds & gitserver::kReservedImage);
  }
}

TEST_F(BrokerTest, WhereServicesRunAndHowAppsReachThem) {
  struct Case {
    std::string name;
    std::string node_address;  // "" = no data node
    int offset;
    std::string service_host;  // config.json's serviceHost
    bool remote;
    std::string host_for;  // HostFor("stavelin-postgres")
    std::string publish;   // publishFlag(5432)
    std::string garage;
    int url_port;  // urlPort(5432)
  };
  // Worked numbers: with offset 100 on a data node, 5432 is published as 5532 and the store's 3900
  // becomes 4000. With offset 7 it is 5439 and 3907, and a host name gives a "-p" value with no
  // bind address. On the control node the offset is ignored and no "-p" is made. HostFor gives an
  // IPv6 address bare, while publishFlag and GarageEndpoint put it in brackets.
  const std::vector<Case> cases = {
      {"control node ignores the offset", "", 100, "", false, "stavelin-postgres", "",
       "http://stavelin-garage:3900", 5432},
      {"tailnet address binds the published port to it", "root@100.64.0.9", 100, "", true,
       "100.64.0.9", "100.64.0.9:5532:5432", "http://100.64.0.9:4000", 5532},
      {"address without a user is the host", "100.64.0.9", 0, "", true, "100.64.0.9",
       "100.64.0.9:5432:5432", "http://100.64.0.9:3900", 5432},
      {"a host name publishes on every interface", "admin@db.tail.example", 7, "", true,
       "db.tail.example", "5439:5432", "http://db.tail.example:3907", 5439},
      {"configured service host wins", "root@db1", 0, "100.100.1.2", true, "100.100.1.2",
       "100.100.1.2:5432:5432", "http://100.100.1.2:3900", 5432},
      {"IPv6 service host is bracketed", "root@db1", 0, "fd7a:115c:a1e0::9", true,
       "fd7a:115c:a1e0::9", "[fd7a:115c:a1e0::9]:5432:5432", "http://[fd7a:115c:a1e0::9]:3900",
       5432},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    // With a data node, "db1" is registered in the node registry and config.json names it;
    // NewBroker refuses a name the registry lacks, as NewBrokerErrors shows.
    if (c.node_address.empty()) {
      ASSERT_TRUE(state::SaveConfig(dir.Path(), state::Config{.ServicePortOffset = c.offset}));
    } else {
      ASSERT_TRUE(state::AddNode(
          dir.Path(), state::Node{.Name = "db1", .Address = c.node_address, .Port = 2222}));
      ASSERT_TRUE(state::SaveConfig(dir.Path(), state::Config{.DataNode = "db1",
                                                              .ServiceHost = c.service_host,
                                                              .ServicePortOffset = c.offset}));
    }
    auto b = NewBroker(dir.Path());
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->Remote(), c.remote);
    EXPECT_EQ(b->HostFor("stavelin-postgres"), c.host_for);
    EXPECT_EQ(publishFlag(*b, 5432), c.publish);
    EXPECT_EQ(b->GarageEndpoint(), c.garage);
    EXPECT_EQ(urlPort(*b, 5432), c.url_port);
    EXPECT_EQ(b->DataDir(), dir.Path());
    // A remote broker's deployer takes the node's address and port, with the key and known_hosts
    // files under the data folder. A control-node broker must not create the key file.
    if (c.remote) {
      EXPECT_EQ(b->DataNode(), "db1");
      EXPECT_EQ(b->Deployer().Host, c.node_address);
      EXPECT_EQ(b->Deployer().Port, 2222);
      EXPECT_EQ(b->Deployer().KeyPath, dir.Path() + "/node_key");
      EXPECT_EQ(b->Deployer().KnownHosts, dir.Path() + "/known_hosts");
      EXPECT_TRUE(base::Exists(dir.Path() + "/node_key")) << "the node key is made on first use";
    } else {
      EXPECT_TRUE(b->Deployer().IsLocal());
      EXPECT_FALSE(base::Exists(dir.Path() + "/node_key"));
    }
  }
}

TEST_F(BrokerTest, NewBrokerErrors) {
  // "ghost" is not in the node registry; the whole error message is checked.
  configure(state::Config{.DataNode = "ghost"});
  auto missing = NewBroker(data_.Path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "dataNode \"ghost\" is not a registered node");

  // "local" names the control node, as it does for apps.
  configure(state::Config{.DataNode = "local"});
  auto local = NewBroker(data_.Path());
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_FALSE(local->Remote());
  // Index 0 needs at least one kind with a server. Its Node field shows that "local" counts as the
  // control node.
  EXPECT_EQ(local->ServiceStatuses()[0].Node, "control node");

  testkit::WriteFile(data_.Sub("config.json"), "{not json");
  auto broken = NewBroker(data_.Path());
  ASSERT_FALSE(broken);
  // NewBroker must pass config.json's error on unchanged, so its message equals the one from
  // LoadConfig.
  EXPECT_EQ(broken.error().message, state::LoadConfig(data_.Path()).error->message);
}

TEST_F(BrokerTest, ServiceStatusesOnTheControlNode) {
  // Only the PostgreSQL server exists, so its row alone is "running".
  docker({"network", "create", "stavelin-net"});
  docker({"run", "-d", "--name", "stavelin-postgres", "--network", "stavelin-net",
          "stavelin-postgres:walg"});
  // One row per kind with a server, by name; only the server that exists runs.
  std::vector<ServiceStatus> want;
  // The expected rows follow kinds::Servers() in order, and the vector comparison also checks that
  // order. The defaulted operator== compares all four fields.
  for (const auto* k : kinds::Servers()) {
    want.push_back({.Name = std::string(k->name),
                    .Container = std::string(k->server),
                    .Status = k->name == "postgres" ? "running" : "not provisioned",
                    .Node = "control node"});
  }
  auto rows = broker().ServiceStatuses();
  EXPECT_EQ(rows, want);
  // On the control node no look goes over ssh.
  EXPECT_TRUE(fakes_.Calls("ssh").empty());

  docker({"stop", "stavelin-postgres"});
  // After a stop, docker's own state word comes through unchanged.
  EXPECT_EQ(statusOf(broker().ServiceStatuses(), "postgres").Status, "exited");

  // JSONFields is picked by a null pointer of the type; the written text keeps the field order
  // name, container, status, node.
  const auto text = base::json::Write(
      JSONFields(static_cast<const ServiceStatus*>(nullptr)).Write(statusOf(rows, "s3")));
  EXPECT_EQ(
      text,
      R"({"name":"s3","container":"stavelin-garage","status":"not provisioned","node":"control node"})");
}

TEST_F(BrokerTest, ServiceStatusesAndFleetOnADataNode) {
  dataNode("root@100.64.0.9");
  docker({"run", "-d", "--name", "stavelin-garage", "garage:v1"});
  // The setup call is dropped from docker's record so that it does not count among the later
  // calls.
  fakes_.ClearCalls("docker");
  // The listing covers fleetRows' cases: a line of spaces and a line with no tab give no row, a
  // line with one tab gives no image, and with a third tab everything after the second tab is the
  // image.
  rule("^ps -a --filter label=stavelin.managed=true", 0,
       "stavelin-postgres\tUp 3 hours\tstavelin-postgres:walg\n"
       "   \n"
       "no-tab-line\n"
       "stavelin-redis-web\tExited (0) 2 days ago\n"
       "odd\tUp\timage\twith tab\n");
  const Broker b = broker();
  auto rows = b.ServiceStatuses();
  ASSERT_EQ(rows.size(), kinds::Servers().size());
  // The status rows come from a look at each container, not from this listing. That is why the
  // listing's stavelin-postgres line does not make postgres "running".
  EXPECT_EQ(statusOf(rows, "postgres").Status, "not provisioned");
  EXPECT_EQ(statusOf(rows, "s3").Status, "running");
  // Node holds the data node's name, not its address.
  for (const auto& row : rows) EXPECT_EQ(row.Node, "db1") << row.Name;

  using Row = std::map<std::string, std::string>;
  EXPECT_EQ(b.FleetContainers().value_or(std::vector<Row>{}),
            (std::vector<Row>{
                {{"name", "stavelin-postgres"},
                 {"status", "Up 3 hours"},
                 {"image", "stavelin-postgres:walg"}},
                {{"name", "stavelin-redis-web"}, {"status", "Exited (0) 2 days ago"}},
                {{"name", "odd"}, {"status", "Up"}, {"image", "image\twith tab"}},
            }));
  // Everything went through ssh to the node (a look per server, then the listing), with the
  // format's two tabs intact.
  auto ssh = fakes_.Calls("ssh");
  // There is one ssh call for each server's look, plus one for the listing. The looks run at the
  // same time, so only their count is checked. The listing runs last, and its remote line has each
  // word single-quoted, which keeps the tabs inside the format.
  ASSERT_EQ(ssh.size(), kinds::Servers().size() + 1);
  EXPECT_EQ(ssh.back().argv.back(),
            "docker 'ps' '-a' '--filter' 'label=stavelin.managed=true' '--format' "
            "'{{.Names}}\t{{.Status}}\t{{.Image}}'");

  // A listing that failed is no empty one: it says that the node's containers are unknown.
  fakes_.SetTable("docker", json{{"rules", json::array({{{"match", "^ps"},
                                                         {"exit", 1},
                                                         {"stderr",
                                                          "Cannot connect to the Docker "
                                                          "daemon\n"}}})}});
  auto failed = b.FleetContainers();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "unknown (Cannot connect to the Docker daemon)");
}

// On the control node the fleet is empty without any docker call.
TEST_F(BrokerTest, FleetIsEmptyOnTheControlNode) {
  auto fleet = broker().FleetContainers();
  ASSERT_TRUE(fleet.has_value());
  EXPECT_TRUE(fleet->empty());
  EXPECT_TRUE(fakes_.Calls("docker").empty());
}

TEST_F(BrokerTest, ResolveWalgEnv) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> reserved;
    Env want;
  };
  // The keys are read from the reserved set "_stavelin". Empty values count as unset, and keys
  // that wal-g does not use, such as RESTIC_PASSWORD, are dropped. AWS_S3_FORCE_PATH_STYLE is
  // added only when an endpoint is set. "/walbackups" is filled in only when neither prefix has a
  // value.
  const std::vector<Case> cases = {
      {"nothing set: the mounted folder", {}, {{"WALG_FILE_PREFIX", "/walbackups"}}},
      {"empty values are left out",
       {{"WALG_S3_PREFIX", ""}, {"AWS_REGION", ""}, {"WALG_FILE_PREFIX", ""}},
       {{"WALG_FILE_PREFIX", "/walbackups"}}},
      {"S3 with an endpoint forces path style",
       {{"WALG_S3_PREFIX", "s3://wal/pg"},
        {"AWS_ENDPOINT", "https://s3.example"},
        {"AWS_ACCESS_KEY_ID", "AK"},
        {"AWS_SECRET_ACCESS_KEY", "SK"},
        {"AWS_REGION", "eu-1"},
        {"RESTIC_PASSWORD", "not wal-g's"}},
       {{"WALG_S3_PREFIX", "s3://wal/pg"},
        {"AWS_ENDPOINT", "https://s3.example"},
        {"AWS_ACCESS_KEY_ID", "AK"},
        {"AWS_SECRET_ACCESS_KEY", "SK"},
        {"AWS_REGION", "eu-1"},
        {"AWS_S3_FORCE_PATH_STYLE", "true"}}},
      {"S3 without an endpoint",
       {{"WALG_S3_PREFIX", "s3://wal"}},
       {{"WALG_S3_PREFIX", "s3://wal"}}},
      {"both prefixes are kept",
       {{"WALG_S3_PREFIX", "s3://wal"}, {"WALG_FILE_PREFIX", "/elsewhere"}},
       {{"WALG_S3_PREFIX", "s3://wal"}, {"WALG_FILE_PREFIX", "/elsewhere"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    // With no values the reserved set is never written, so ResolveWalgEnv must also work when the
    // set is absent.
    if (!c.reserved.empty()) {
      ASSERT_TRUE(secrets::Set(dir.Path(), "_stavelin", c.reserved));
    }
    auto env = ResolveWalgEnv(dir.Path());
    ASSERT_TRUE(env) << env.error().message;
    EXPECT_EQ(*env, c.want);
  }
}

TEST_F(BrokerTest, ProvisionDispatch) {
  const Broker b = broker();
  struct Case {
    std::string app, type, want;
  };
  // Kind names are matched exactly, so "Postgres" and "" are refused. Names that break the
  // app-name rule, including one with quotes and SQL in it, are refused before any SQL text is
  // built. The message quotes the name with its quote escaped.
  for (const auto& c : std::vector<Case>{
           {"web", kinds::NoKind(), kinds::UnknownKindError(kinds::NoKind())},
           {"web", "Postgres", kinds::UnknownKindError("Postgres")},
           {"web", "", kinds::UnknownKindError("")},
           {"Bad_App", "postgres", "invalid app name \"Bad_App\""},
           {"x\"; DROP ROLE postgres; --", "postgres",
            "invalid app name \"x\\\"; DROP ROLE postgres; --\""},
           {"../web", "redis", "invalid app name \"../web\""},
       }) {
    SCOPED_TRACE(c.app + " " + c.type);
    auto got = b.Provision(c.app, c.type);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
  // A refused request must not reach docker at all.
  EXPECT_TRUE(fakes_.Calls("docker").empty()) << "nothing runs for a refused request";
}

TEST_F(BrokerTest, PipeCommands) {
  using base::Command;
  struct Case {
    std::string name;
    Command producer, consumer;
    std::string producer_error, consumer_error, consumer_out;
  };
  // 3,000,000 bytes is more than a pipe holds, so both commands must run at the same time. A
  // consumer that cannot start still ends the endless producer with a broken pipe, which happens
  // only if the pipe's read end is closed. A start failure has the form "fork/exec <path>:
  // <reason>".
  const std::vector<Case> cases = {
      {"all of it arrives", Command{.argv = {"head", "-c", "3000000", "/dev/zero"}},
       Command{.argv = {"wc", "-c"}}, "", "", "3000000"},
      // An endless producer ends only when it sees the consumer gone: nobody else holds the pipe.
      {"a consumer that stops reading", Command{.argv = {"yes"}},
       Command{.argv = {"sh", "-c", "head -c 10 >/dev/null; echo full >&2; exit 3"}},
       "signal: broken pipe", "exit status 3", "full"},
      {"a failing producer", Command{.argv = {"sh", "-c", "echo gone >&2; exit 1"}},
       Command{.argv = {"cat"}}, "exit status 1", "", ""},
      {"a producer that cannot start", Command{.argv = {"/nonexistent/save"}},
       Command{.argv = {"cat"}}, "fork/exec /nonexistent/save: no such file or directory", "", ""},
      {"a consumer that cannot start", Command{.argv = {"yes"}},
       Command{.argv = {"/nonexistent/load"}}, "signal: broken pipe",
       "fork/exec /nonexistent/load: no such file or directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pipeCommands(c.producer, c.consumer);
    EXPECT_EQ(r.producer.error ? r.producer.error->message : "", c.producer_error);
    EXPECT_EQ(r.consumer.error ? r.consumer.error->message : "", c.consumer_error);
    EXPECT_EQ(base::TrimSpace(r.consumer.out), c.consumer_out);
    // With WNOHANG, waitpid returns -1 only when no child is left. A child still running would
    // give 0, and an unreaped one its pid.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "both are reaped";
  }
}

TEST_F(BrokerTest, ServiceEnvKeys) {
  // The order of the S3 keys within their vector is part of what is checked.
  EXPECT_EQ(
      serviceEnvKeys(),
      (std::map<std::string, std::vector<std::string>>{
          {"postgres", {"DATABASE_URL"}},
          {"redis", {"REDIS_URL"}},
          {"s3",
           {"S3_ENDPOINT", "S3_BUCKET", "S3_ACCESS_KEY_ID", "S3_SECRET_ACCESS_KEY", "S3_REGION"}},
      }));
}

// The recipe's install step, run here in a folder of its own: the image's paths are moved under
// the folder, and dpkg, apt-get and curl are stand-ins (curl serves a release folder and insists
// on HTTPS). It proves the step refuses an archive that does not match, whichever check applies.
class RecipeTest : public ::testing::Test {
 protected:
  // These folders stand in for the recipe's /usr/local/bin, /tmp and apt lists once install()
  // rewrites the paths. The curl script logs its arguments and refuses any call without " --proto
  // =https ". It takes its last argument as the URL and copies the release file of that basename
  // into the current folder, or exits 22 with a 404 message.
  void SetUp() override {
    for (const char* d : {"/bin", "/work", "/lists", "/release"})
      ASSERT_TRUE(base::MkdirAll(dir_.Path() + d, 0755));
    fakes_.Install("apt-get");
    fakes_.Install("dpkg");
    testkit::WriteFile(fakes_.BinDir() + "/curl",
                       "#!/bin/sh\n"
                       "echo \"$*\" >>" +
                           base::ShellQuote(dir_.Path() + "/curl.log") +
                           "\n"
                           "case \" $* \" in *\" --proto =https \"*) ;; *) echo 'not https only' "
                           ">&2; exit 2 ;; esac\n"
                           "for a in \"$@\"; do url=$a; done\n"
                           "f=" +
                           base::ShellQuote(dir_.Path() + "/release") +
                           "/${url##*/}\n"
                           "[ -f \"$f\" ] || { echo \"curl: (22) 404 $url\" >&2; exit 22; }\n"
                           "cp \"$f\" .\n",
                       0755);
  }

  // release puts wal-g's archive for an asset architecture into the release folder and returns
  // its SHA-256; the checksum file is checksum_line, or the archive's digest and name.
  std::string release(const std::string& asset, const std::string& checksum_line = "") {
    // The archive holds a script that prints the version, so a run of the installed wal-g shows in
    // the output. The default checksum line is "<digest>  <name>", as sha256sum writes it.
    const std::string name = "wal-g-pg-20.04-" + asset;
    const std::string stage = dir_.Path() + "/stage";
    EXPECT_TRUE(base::MkdirAll(stage, 0755));
    testkit::WriteFile(stage + "/" + name, "#!/bin/sh\necho 'wal-g version v3.0.8'\n", 0755);
    const std::string archive = dir_.Path() + "/release/" + name + ".tar.gz";
    auto tar = base::RunCombined({"tar", "-czf", archive, "-C", stage, name});
    EXPECT_TRUE(tar.ok()) << tar.out;
    const std::string digest = sha256(testkit::ReadFile(archive));
    testkit::WriteFile(archive + ".sha256",
                       checksum_line.empty() ? digest + "  " + name + ".tar.gz\n" : checksum_line);
    return digest;
  }

  static std::string sha256(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    // OpenSSL's one-shot SHA-256; each of the 32 bytes becomes two lowercase hex digits, 64 in
    // all.
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    std::string hex;
    for (unsigned char c : md) hex += fmt::format("{:02x}", c);
    return hex;
  }

  // install runs the recipe's RUN step as docker build would, with the build arguments set.
  base::Outcome install(const std::string& arch, const std::string& pin_amd64,
                        const std::string& pin_aarch64) {
    fakes_.SetTable("dpkg", json{{"rules", json::array({{{"match", "--print-architecture"},
                                                         {"stdout", arch + "\n"}}})}});
    std::string recipe = postgresRecipe();
    // The script is everything after "\nRUN " (5 characters, hence run + 5). Each trailing
    // backslash is cut, so every continued line becomes a line of its own.
    auto run = recipe.find("\nRUN ");
    EXPECT_NE(run, std::string::npos);
    // The only place under /tmp is the working folder, which is moved.
    const auto cd = recipe.find("cd /tmp;");
    // "/tmp" must occur only in "cd /tmp;", 3 characters in, so rewriting "cd /tmp" moves the
    // whole working folder.
    EXPECT_EQ(recipe.find("/tmp"), cd + 3);
    EXPECT_EQ(recipe.find("/tmp", cd + 4), std::string::npos);
    std::string script;
    for (const auto& line : base::Split(recipe.substr(run + 5), "\n")) {
      std::string_view l = line;
      if (l.ends_with("\\")) l.remove_suffix(1);
      script += std::string(l) + "\n";
    }
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"/usr/local/bin", dir_.Path() + "/bin"},
             {"/var/lib/apt/lists", dir_.Path() + "/lists"},
             {"cd /tmp", "cd " + dir_.Path() + "/work"}}) {
      // The search resumes after the inserted text, so a replacement that contains its own pattern
      // is not replaced again.
      for (auto pos = script.find(from); pos != std::string::npos;
           pos = script.find(from, pos + to.size())) {
        script.replace(pos, from.size(), to);
      }
    }
    // The build arguments reach the script as environment variables. fakes_'s bin comes first in
    // PATH so that its curl, dpkg and apt-get are the ones found.
    return base::Run(base::Command{
        .argv = {"sh", "-c", script},
        .env =
            std::vector<std::string>{
                "PATH=" + fakes_.BinDir() + ":" + dir_.Path() + "/bin:/usr/bin:/bin",
                "WALG_VERSION=v3.0.8", "WALG_RELEASE_URL=https://releases.example/wal-g",
                "WALG_SHA256_AMD64=" + pin_amd64, "WALG_SHA256_AARCH64=" + pin_aarch64},
        .combined = true});
  }

  std::string curlLog() {
    return base::Exists(dir_.Path() + "/curl.log") ? testkit::ReadFile(dir_.Path() + "/curl.log")
                                                   : "";
  }

  testkit::TempDir dir_;
  testkit::FakeBin fakes_;
};

TEST_F(RecipeTest, ChecksumFileOverHTTPS) {
  release("amd64");
  auto out = install("amd64", "", "");
  ASSERT_TRUE(out.ok()) << out.out;
  EXPECT_NE(out.out.find("wal-g version v3.0.8"), std::string::npos);
  EXPECT_TRUE(base::Exists(dir_.Path() + "/bin/wal-g"));
  // Without a pin, the archive and then its .sha256 file are fetched, both over HTTPS only.
  EXPECT_EQ(
      curlLog(),
      "-fsSL --proto =https -O https://releases.example/wal-g/v3.0.8/wal-g-pg-20.04-amd64.tar.gz\n"
      "-fsSL --proto =https -O "
      "https://releases.example/wal-g/v3.0.8/wal-g-pg-20.04-amd64.tar.gz.sha256\n");
  EXPECT_FALSE(base::Exists(dir_.Path() + "/work/wal-g-pg-20.04-amd64.tar.gz"))
      << "the download is cleaned up";
}

TEST_F(RecipeTest, RefusesWhatDoesNotMatch) {
  struct Case {
    std::string name, arch, pin_amd64, pin_aarch64;
    std::string checksum_line;  // "" = the archive's own; DIGEST stands for the archive's digest
    bool ok;
  };
  // zeros serves as the digest in the cases that must be refused.
  const std::string zeros(64, '0');
  const std::string decoy = "/etc/os-release";  // a file that is there, with its right digest
  // DIGEST is replaced by the archive's digest, and DECOY by the digest of an existing file named
  // in the same line. That checks that a checksum file naming another file does not pass. "PIN"
  // becomes the archive's digest through pin().
  for (const auto& c : std::vector<Case>{
           {"checksum file disagrees", "amd64", "", "", zeros + "  wal-g-pg-20.04-amd64.tar.gz\n",
            false},
           {"checksum file that names another file", "amd64", "", "", "DECOY  " + decoy + "\n",
            false},
           {"checksum file of the digest alone", "amd64", "", "", "DIGEST\n", true},
           {"empty checksum file", "amd64", "", "", "\n", false},
           {"pinned digest holds over the checksum file", "amd64", "PIN", "", zeros + "  x\n",
            true},
           {"wrong pinned digest", "amd64", zeros, "", "", false},
           {"arm64 takes the aarch64 asset and its own pin", "arm64", zeros, "PIN", "", true},
           {"arm64 with a wrong pin", "arm64", "PIN", zeros, "", false},
       }) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(dir_.Path() + "/bin/wal-g");  // a fresh image each time
    // dpkg's arm64 maps to the aarch64 asset, which is checked against the aarch64 pin.
    const std::string asset = c.arch == "arm64" ? "aarch64" : "amd64";
    std::string line = c.checksum_line;
    const std::string digest = release(asset);
    if (auto d = line.find("DIGEST"); d != std::string::npos) line.replace(d, 6, digest);
    if (auto d = line.find("DECOY"); d != std::string::npos) {
      line.replace(d, 5, sha256(testkit::ReadFile(decoy)));
    }
    // An empty line keeps the checksum file that release() wrote; "empty checksum file" uses "\n",
    // so it still overwrites.
    if (!line.empty())
      testkit::WriteFile(dir_.Path() + "/release/wal-g-pg-20.04-" + asset + ".tar.gz.sha256", line);
    auto pin = [&](const std::string& p) { return p == "PIN" ? digest : p; };
    auto out = install(c.arch, pin(c.pin_amd64), pin(c.pin_aarch64));
    EXPECT_EQ(out.ok(), c.ok) << out.out;
    if (!c.ok) {
      // A refusal must come from the digest check, not from some earlier failure.
      EXPECT_NE(out.out.find("sha256sum"), std::string::npos)
          << "refused by the check: " << out.out;
    }
    EXPECT_EQ(base::Exists(dir_.Path() + "/bin/wal-g"), c.ok) << "nothing unchecked is installed";
    // With amd64 pinned on amd64, no checksum file may be fetched.
    if (!c.pin_amd64.empty() && c.arch == "amd64") {
      EXPECT_EQ(curlLog().find(".sha256"), std::string::npos)
          << "a pinned digest needs no checksum file";
    }
    (void)base::RemoveFile(dir_.Path() + "/curl.log");
    (void)base::RemoveAll(dir_.Path() + "/work");
    // A fresh work folder each time, since the next case checks the download is cleaned up there.
    ASSERT_TRUE(base::MkdirAll(dir_.Path() + "/work", 0755));
  }
}

TEST_F(RecipeTest, UnsupportedArchitecture) {
  auto out = install("ppc64el", "", "");
  EXPECT_FALSE(out.ok());
  EXPECT_NE(out.out.find("unsupported arch: ppc64el"), std::string::npos) << out.out;
  // An unknown architecture stops the step before any download.
  EXPECT_EQ(curlLog(), "");
}

}  // namespace
}  // namespace stavelin::broker
