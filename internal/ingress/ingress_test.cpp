/*
 * Tests the ingress of a node from two sides. runArgs, proxyArgs and configSHA are checked as pure
 * functions against argument lists assembled from fixed pieces. Ensure, EnsureOn and
 * EnsureStavelin are driven against docker and ssh programs that fb_ puts on the PATH; the tests
 * read back the recorded calls and the container state those programs keep. Deploy-node cases
 * point every node folder into the test's temporary folder, so files the node commands write can
 * be checked directly. The shared pieces, tlsConfig and the EnsureTest helpers are built so that
 * one changed field shows up as one changed argument, hash or container creation.
 */
#include "internal/ingress/ingress.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"
#include "internal/ingress/run_args.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/testkit/local_ssh.h"
#include "internal/testkit/testkit.h"

namespace stavelin::ingress {
namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

// The fixed start of every Traefik run command; the ports, the configsha label and any mounts
// follow it.
const Args kHead = {"run",       "-d",
                    "--name",    "stavelin-traefik",
                    "--network", "stavelin-net",
                    "--restart", "unless-stopped",
                    "--label",   "stavelin.managed=true",
                    "--label",   "stavelin.service=traefik"};
// The log limits and the image stand between docker's options and Traefik's flags, so everything
// after the image is an argument to Traefik itself.
const Args kLogAndImage = {"--log-opt", "max-size=10m", "--log-opt", "max-file=3", "traefik:v3.7"};
// Flags every Traefik gets whatever the config. The web entrypoint listens on :80 inside the
// container whatever HTTPPort is, and the Docker provider reaches the engine only through the
// socket proxy's endpoint.
const Args kTraefikFlags = {"--api.insecure=true",
                            "--providers.docker=true",
                            "--providers.docker.exposedbydefault=false",
                            "--providers.docker.network=stavelin-net",
                            "--providers.docker.endpoint=tcp://stavelin-socket-proxy:2375",
                            "--entrypoints.web.address=:80"};
// Present whenever a certificates folder is mounted at /certs, with or without ACME.
const Args kFileFlags = {"--providers.file.directory=/certs", "--providers.file.watch=true"};
// Present only when TLSEnabled holds. The e-mail of tlsConfig is inlined here, so a new ACMEEmail
// changes the arguments and with them the hash.
const Args kACMEFlags = {
    "--entrypoints.websecure.address=:443",
    "--certificatesresolvers.le.acme.dnschallenge.provider=cloudflare",
    "--certificatesresolvers.le.acme.dnschallenge.resolvers=1.1.1.1:53,1.0.0.1:53",
    "--certificatesresolvers.le.acme.email=ops@example.com",
    "--certificatesresolvers.le.acme.storage=/acme/acme.json",
    "--entrypoints.web.http.redirections.entrypoint.to=websecure",
    "--entrypoints.web.http.redirections.entrypoint.scheme=https"};

// Concatenates the parts in order, so each expectation reads as the pieces runArgs is expected to
// put together.
Args cat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Has both token and e-mail, so TLSEnabled is true. Its host ports differ from the container's 80
// and 443, which makes the host side of each -p mapping visible.
Config tlsConfig() {
  return Config{.Dir = "/data/services/traefik",
                .AppsDomain = "apps.example.com",
                .ACMEEmail = "ops@example.com",
                .HTTPPort = 8080,
                .HTTPSPort = 8443,
                .CertsDir = "/data/certs",
                .CFToken = "cf-secret-token"};
}

// An app's images carry its name: none may be taken for the proxy's.
TEST(ReservedNamesTest, TheProxyImageIsNoAppsName) {
  // For an image such as traefik:v3.7 the part before the last colon, traefik, is checked. Without
  // a colon, rfind gives npos and the whole string is checked.
  const std::string image = kTraefikImage;
  EXPECT_TRUE(gitserver::ReservedAppName(image.substr(0, image.rfind(':'))).kinds &
              gitserver::kReservedImage);
}

TEST(RunArgs, Table) {
  // plain has neither token nor certificates folder; email_only and token_only each lack half of
  // what TLSEnabled needs, so both run without ACME.
  Config plain = tlsConfig();
  plain.CFToken.clear();
  plain.CertsDir.clear();
  Config email_only = tlsConfig();
  email_only.CFToken.clear();
  Config token_only = tlsConfig();
  token_only.ACMEEmail.clear();
  // The same TLS config with the deploy-node folders, as EnsureOn would pass it after mirroring.
  Config node = tlsConfig();
  node.Dir = "/var/lib/stavelin/traefik";
  node.CertsDir = "/var/lib/stavelin/certs";

  // HTTP maps 8080 to 80, plus one mapping bound to the loopback address only. The HTTPS mapping
  // is absent here and appears only with installed certificates or ACME.
  const Args ports = {"-p", "8080:80", "-p", "127.0.0.1:8085:8080"};
  const Args sha = {"--label", "stavelin.configsha=0123456789abcdef"};
  struct Case {
    std::string name;
    Config cfg;
    // Whether certificates are installed, as EnsureOn reads it from the control node's folder.
    bool installed;
    // Empty means the token goes by name through docker's environment (-e); a path means a deploy
    // node's --env-file.
    std::string env_file;
    Args want;
  };
  // The extras always come in this order after the label: certificates mount, HTTPS port, token,
  // ACME store mount. For example, the deploy-node case swaps "-e CF_DNS_API_TOKEN" for
  // "--env-file" and its path.
  const std::vector<Case> cases = {
      {"no acme, no certs folder", plain, false, "",
       cat({kHead, ports, sha, kLogAndImage, kTraefikFlags})},
      {"e-mail without token", email_only, false, "",
       cat({kHead,
            ports,
            sha,
            {"-v", "/data/certs:/certs:ro"},
            kLogAndImage,
            kTraefikFlags,
            kFileFlags})},
      {"token without e-mail", token_only, false, "",
       cat({kHead,
            ports,
            sha,
            {"-v", "/data/certs:/certs:ro"},
            kLogAndImage,
            kTraefikFlags,
            kFileFlags})},
      {"installed certificates without acme", email_only, true, "",
       cat({kHead,
            ports,
            sha,
            {"-v", "/data/certs:/certs:ro", "-p", "8443:443"},
            kLogAndImage,
            kTraefikFlags,
            kFileFlags,
            {"--entrypoints.websecure.address=:443"}})},
      {"acme on the control node", tlsConfig(), false, "",
       cat({kHead,
            ports,
            sha,
            {"-v", "/data/certs:/certs:ro", "-p", "8443:443", "-e", "CF_DNS_API_TOKEN", "-v",
             "/data/services/traefik:/acme"},
            kLogAndImage,
            kTraefikFlags,
            kFileFlags,
            kACMEFlags})},
      {"acme on a deploy node", node, true, "/tmp/stavelin-traefik-env-abc",
       cat({kHead,
            ports,
            sha,
            {"-v", "/var/lib/stavelin/certs:/certs:ro", "-p", "8443:443", "--env-file",
             "/tmp/stavelin-traefik-env-abc", "-v", "/var/lib/stavelin/traefik:/acme"},
            kLogAndImage,
            kTraefikFlags,
            kFileFlags,
            kACMEFlags})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same configsha is passed in every case, so only the config, installed and env_file
    // change the output.
    Args got = runArgs("0123456789abcdef", c.cfg, c.installed, c.env_file);
    EXPECT_EQ(got, c.want);
    // The token value must appear in no argument of any case, even where ACME is on.
    for (const auto& a : got) EXPECT_EQ(a.find("cf-secret-token"), std::string::npos) << a;
  }
  // Without a configsha there is no configsha label at all.
  EXPECT_EQ(runArgs("", plain, false), cat({kHead, ports, kLogAndImage, kTraefikFlags}));
}

// Unlike Traefik's, the proxy's log limits come right after -d. Its socket is mounted read-only,
// and only CONTAINERS, EVENTS and INFO are allowed, with POST off.
TEST(RunArgs, SocketProxy) {
  // The log limits stand right after "-d", before the name.
  EXPECT_EQ(proxyArgs(), (Args{"run",
                               "-d",
                               "--log-opt",
                               "max-size=10m",
                               "--log-opt",
                               "max-file=3",
                               "--name",
                               "stavelin-socket-proxy",
                               "--network",
                               "stavelin-net",
                               "--restart",
                               "unless-stopped",
                               "--label",
                               "stavelin.managed=true",
                               "--label",
                               "stavelin.service=socket-proxy",
                               "-v",
                               "/var/run/docker.sock:/var/run/docker.sock:ro",
                               "-e",
                               "CONTAINERS=1",
                               "-e",
                               "EVENTS=1",
                               "-e",
                               "INFO=1",
                               "-e",
                               "IMAGES=0",
                               "-e",
                               "NETWORKS=0",
                               "-e",
                               "VOLUMES=0",
                               "-e",
                               "EXEC=0",
                               "-e",
                               "POST=0",
                               "tecnativa/docker-socket-proxy:v0.5.0"}));
}

// The first 16 hex digits of SHA-256, the form configSHA is expected to return.
std::string sha16(const std::string& text) { return base::SHA256Hex(text).substr(0, 16); }

// The hash covers the arguments with the token inlined as "-e CF_DNS_API_TOKEN=value". A new token
// therefore changes the hash, even though the real command line carries only the variable's name.
TEST(ConfigSHA, HashesTheArgumentsWithTheTokenInline) {
  // The token stands in the hashed list as it would on a plain command line.
  Args hashed = cat(
      {kHead,
       {"-p", "8080:80", "-p", "127.0.0.1:8085:8080", "-v", "/data/certs:/certs:ro", "-p",
        "8443:443", "-e", "CF_DNS_API_TOKEN=cf-secret-token", "-v", "/data/services/traefik:/acme"},
       kLogAndImage,
       kTraefikFlags,
       kFileFlags,
       kACMEFlags});
  // The arguments are joined with one NUL byte. The string_view of length 1 is needed because a
  // plain "\0" literal would read as an empty string.
  EXPECT_EQ(configSHA(tlsConfig(), false), sha16(base::Join(hashed, std::string_view("\0", 1))));

  const std::string base_sha = configSHA(tlsConfig(), false);
  EXPECT_EQ(base_sha.size(), 16u);
  EXPECT_EQ(base_sha.find_first_not_of("0123456789abcdef"), std::string::npos);

  Config token = tlsConfig();
  token.CFToken = "another-token";
  Config email = tlsConfig();
  email.ACMEEmail = "other@example.com";
  Config domain = tlsConfig();
  domain.AppsDomain = "elsewhere.example.com";
  // Token and e-mail are both arguments under ACME, so each changes the hash; AppsDomain is in no
  // argument, so it changes nothing.
  EXPECT_NE(configSHA(token, false), base_sha);
  EXPECT_NE(configSHA(email, false), base_sha);
  EXPECT_EQ(configSHA(domain, false), base_sha);

  // With ACME off the e-mail is not an argument, so changing it changes nothing.
  Config off = tlsConfig();
  // Clearing only the token is enough to turn ACME off, leaving the e-mail set but unused.
  off.CFToken.clear();
  Config off_email = off;
  off_email.ACMEEmail = "other@example.com";
  EXPECT_EQ(configSHA(off, false), configSHA(off_email, false));
  // The first installed certificate opens the HTTPS entrypoint, which is a new container.
  EXPECT_NE(configSHA(off, true), configSHA(off, false));
}

// Each test gets a fresh temporary folder and a fresh set of programs on the PATH, so container
// state never carries over between tests.
class EnsureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fb_.Install("docker");
    // A stateful docker with no rules: commands change the containers and networks it keeps, and
    // every call succeeds unless a test adds an answer.
    fb_.SetTable("docker", json{{"stateful", true}, {"rules", json::array()}});
    testkit::InstallLocalSSH(fb_);
    // From here on, the docker and ssh that the code under test runs are fb_'s programs.
    fb_.UsePath();
  }

  // The inspect-like JSON of a container. Besides docker's own fields it holds the raw run
  // arguments and env files under "Fake".
  json container(const std::string& name) const { return fb_.DockerContainer(name); }
  // Counts docker run calls for the Traefik container, which is the number of times it was created
  // since the calls were last cleared.
  int traefikRuns() const {
    int n = 0;
    for (const auto& c : fb_.Calls("docker")) {
      if (!c.argv.empty() && c.argv[0] == "run" &&
          c.Line().find("--name stavelin-traefik") != std::string::npos)
        ++n;
    }
    return n;
  }
  // Matches a whole call line exactly, so a command with extra arguments does not count.
  bool called(const std::string& line) const {
    for (const auto& c : fb_.Calls("docker")) {
      if (c.Line() == line) return true;
    }
    return false;
  }
  // Runs docker directly to set up state before Ensure looks at it.
  void docker(const std::string& args_line) { fb_.RunDocker(args_line); }
  // ACME is off, because token and e-mail are empty. Both folders live under tmp_ and do not exist
  // until the code creates them.
  Config localConfig() const {
    return Config{.Dir = tmp_.Sub("acme"),
                  .AppsDomain = "apps.example.com",
                  .ACMEEmail = "",
                  .HTTPPort = 8080,
                  .HTTPSPort = 8443,
                  .CertsDir = tmp_.Sub("certs"),
                  .CFToken = ""};
  }

  testkit::TempDir tmp_;
  testkit::FakeBin fb_;
};

TEST_F(EnsureTest, CreatesThenStaysCurrentAndFollowsChanges) {
  // Two app networks and one without the app-net- prefix, which must stay unconnected.
  docker("network create app-net-shop");
  docker("network create app-net-blog");
  docker("network create other");
  // Traefik already sits on one app network: docker's "already exists" answer is skipped.
  fb_.Answer("docker", "^network connect app-net-blog stavelin-traefik$", 1, "",
             "Error response from daemon: endpoint with name stavelin-traefik already exists in "
             "network app-net-blog\n");

  Config cfg = localConfig();
  // The error message is only built when the assertion fails, which is when a second Ensure call
  // is worth its cost.
  ASSERT_TRUE(Ensure(cfg)) << Ensure(cfg).error().message;

  json traefik = container("stavelin-traefik");
  ASSERT_TRUE(traefik.is_object());
  // installed is false here because the certificates folder does not exist.
  EXPECT_EQ(traefik["Config"]["Labels"]["stavelin.configsha"], configSHA(cfg, false));
  EXPECT_EQ(traefik["Config"]["Labels"]["stavelin.service"], "traefik");
  EXPECT_TRUE(traefik["NetworkSettings"]["Networks"].contains("app-net-shop"));
  EXPECT_FALSE(traefik["NetworkSettings"]["Networks"].contains("other"));
  EXPECT_TRUE(called("network connect app-net-blog stavelin-traefik"));
  EXPECT_EQ(container("stavelin-socket-proxy")["Config"]["Labels"]["stavelin.service"],
            "socket-proxy");
  // The ACME store is prepared only when TLSEnabled holds, so the folder never appears.
  EXPECT_FALSE(base::Exists(cfg.Dir)) << "no ACME store without ACME";
  EXPECT_EQ(traefikRuns(), 1);

  // Nothing changed: one inspect decides, nothing is removed or started.
  fb_.ClearCalls("docker");
  // Same config and a running container: the configsha label matches, so there is no rm and no
  // run.
  ASSERT_TRUE(Ensure(cfg));
  EXPECT_EQ(traefikRuns(), 0);
  EXPECT_FALSE(called("rm -f stavelin-traefik"));

  // With ACME off a new e-mail is no argument of the container.
  cfg.ACMEEmail = "ops@example.com";
  ASSERT_TRUE(Ensure(cfg));
  EXPECT_EQ(traefikRuns(), 0);

  // A token turns ACME on: the container is made anew, with its ACME store.
  cfg.CFToken = "cf-secret-token";
  ASSERT_TRUE(Ensure(cfg)) << Ensure(cfg).error().message;
  EXPECT_EQ(traefikRuns(), 1);
  EXPECT_TRUE(called("rm -f stavelin-traefik"));
  auto acme = base::Stat(cfg.Dir + "/acme.json");
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->mode & 0777, 0600u);
  EXPECT_EQ(container("stavelin-traefik")["Config"]["Labels"]["stavelin.configsha"],
            configSHA(cfg, false));

  // Under ACME a new e-mail recreates it.
  fb_.ClearCalls("docker");
  // Under ACME the e-mail is one of kACMEFlags, so a new address means a new hash and a new
  // container.
  cfg.ACMEEmail = "admin@example.com";
  ASSERT_TRUE(Ensure(cfg));
  EXPECT_EQ(traefikRuns(), 1);
}

TEST_F(EnsureTest, ControlNodeTokenTravelsInDockersEnvironment) {
  Config cfg = localConfig();
  cfg.ACMEEmail = "ops@example.com";
  cfg.CFToken = "cf-secret-token";
  // The existing ACME store keeps its content.
  ASSERT_TRUE(base::MkdirAll(cfg.Dir, 0700));
  testkit::WriteFile(cfg.Dir + "/acme.json", "{\"le\":{}}", 0644);
  ASSERT_TRUE(Ensure(cfg)) << Ensure(cfg).error().message;

  // On the control node the token is in no docker command line; it reaches the container only as
  // Env, through docker's own environment.
  for (const auto& c : fb_.Calls("docker"))
    EXPECT_EQ(c.Line().find("cf-secret-token"), std::string::npos) << c.Line();
  json traefik = container("stavelin-traefik");
  auto env = traefik["Config"]["Env"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(env.begin(), env.end(), "CF_DNS_API_TOKEN=cf-secret-token"), env.end());
  EXPECT_EQ(testkit::ReadFile(cfg.Dir + "/acme.json"), "{\"le\":{}}");
  auto acme = base::Stat(cfg.Dir + "/acme.json");
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->mode & 0777, 0600u);
}

TEST_F(EnsureTest, StoppedCurrentTraefikIsStarted) {
  Config cfg = localConfig();
  ASSERT_TRUE(Ensure(cfg));
  // Stopping the container leaves its configsha current, so Ensure must start it rather than
  // create it again.
  docker("stop stavelin-traefik");
  fb_.ClearCalls("docker");
  ASSERT_TRUE(Ensure(cfg));
  EXPECT_TRUE(called("start stavelin-traefik"));
  EXPECT_EQ(traefikRuns(), 0);
  EXPECT_EQ(container("stavelin-traefik")["State"]["Running"], true);
}

TEST_F(EnsureTest, ExistingProxyIsLeftAlone) {
  docker("network create stavelin-net");
  // An older proxy image with POST=1. ensureProxyOn only checks that the container exists, so it
  // keeps this one as it is.
  docker(
      "run -d --name stavelin-socket-proxy --network stavelin-net -e POST=1 "
      "tecnativa/docker-socket-proxy:old");
  ASSERT_TRUE(Ensure(localConfig()));
  json proxy = container("stavelin-socket-proxy");
  EXPECT_EQ(proxy["Config"]["Image"], "tecnativa/docker-socket-proxy:old");
  for (const auto& c : fb_.Calls("docker")) EXPECT_NE(c.Line(), "rm -f stavelin-socket-proxy");
}

// The proxy shows Traefik the engine that runs the apps: a private engine named by DOCKER_HOST on
// the control node; a deploy node's own default engine, whatever the control node uses.
TEST_F(EnsureTest, SocketProxyMountsTheSocketOfTheEngineInUse) {
  // Each case names a DOCKER_HOST value, or null for unset, whether the node is local, and the
  // socket mount the proxy must get.
  struct Case {
    std::string name;
    const char* docker_host;  // null: unset
    bool local;
    std::string mount;
  } cases[] = {
      {"default engine", nullptr, true, "/var/run/docker.sock:/var/run/docker.sock:ro"},
      {"private engine", "unix:///srv/stavelin-docker/docker.sock", true,
       "/srv/stavelin-docker/docker.sock:/var/run/docker.sock:ro"},
      {"engine over tcp", "tcp://127.0.0.1:2375", true,
       "/var/run/docker.sock:/var/run/docker.sock:ro"},
      {"deploy node", "unix:///srv/stavelin-docker/docker.sock", false,
       "/var/run/docker.sock:/var/run/docker.sock:ro"},
  };
  // DOCKER_HOST is saved here and put back after the loop, so later tests see the process
  // environment as it was.
  const char* saved = std::getenv("DOCKER_HOST");
  std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.docker_host != nullptr) {
      ::setenv("DOCKER_HOST", c.docker_host, 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
    // Removing the proxy each time makes ensureProxyOn start it again, so each case's mount is
    // recorded.
    docker("rm -f stavelin-socket-proxy");
    deploy::Deployer d;
    // A deploy node always gets the default socket, even when the control node's DOCKER_HOST names
    // a private unix socket.
    if (!c.local) d = deploy::Deployer{.Host = "root@node1", .Port = 2200};
    // The node certificates folder is moved under tmp_, so the mirroring done for the deploy-node
    // case stays inside the test.
    auto r = EnsureOn(d, localConfig(), EnsureOptions{.node_certs_dir = tmp_.Sub("node/certs")});
    ASSERT_TRUE(r) << r.error().message;
    auto args = container("stavelin-socket-proxy")["Fake"]["Args"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(args.begin(), args.end(), c.mount), args.end()) << base::Join(args, " ");
  }
  if (before) {
    ::setenv("DOCKER_HOST", before->c_str(), 1);
  } else {
    ::unsetenv("DOCKER_HOST");
  }
}

// Each case makes one docker command fail with exit 1 and its own stderr. The error must carry the
// prefix of the step that failed, with docker's output after it.
TEST_F(EnsureTest, Failures) {
  struct Case {
    std::string name;
    std::string match;
    std::string err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"network", "^network create stavelin-net$", "boom-net",
       "creating docker network \"stavelin-net\": boom-net"},
      {"proxy", "--name stavelin-socket-proxy", "boom-proxy", "starting socket proxy: boom-proxy"},
      {"traefik", "--name stavelin-traefik", "boom-traefik", "starting traefik: boom-traefik"},
      {"app network", "^network connect app-net-shop", "boom-connect",
       "connecting traefik to app-net-shop: boom-connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A local FakeBin with only the failing rule replaces the fixture's programs on the PATH for
    // this case.
    testkit::FakeBin fb;
    fb.Install("docker");
    fb.SetTable(
        "docker",
        json{{"stateful", true},
             {"rules", json::array({{{"match", c.match}, {"exit", 1}, {"stderr", c.err}}})}});
    fb.UsePath();
    // Creates an app network first, so the run gets as far as connecting Traefik to it.
    ASSERT_TRUE(base::RunCombined({"docker", "network", "create", "app-net-shop"}).ok());
    auto r = Ensure(localConfig());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  // Puts the fixture's programs back on the PATH after the local ones took it over.
  fb_.UsePath();
}

TEST_F(EnsureTest, DeployNodeMirrorsCertificatesAndKeepsTheTokenOffCommandLines) {
  const std::string local = tmp_.Sub("certs");
  const std::string node = tmp_.Sub("node/certs");
  // A certificate, its key at mode 0600 and a file-provider config; all three must reach the node.
  testkit::WriteFile(local + "/app-shop.crt", "shop cert");
  testkit::WriteFile(local + "/app-shop.key", "shop key", 0600);
  testkit::WriteFile(local + "/tls.yml", "tls: one\n");

  deploy::Deployer d{.Host = "root@node1", .Port = 2200};
  Config cfg = localConfig();
  cfg.Dir = tmp_.Sub("node/traefik");
  cfg.ACMEEmail = "ops@example.com";
  cfg.CFToken = "cf-secret-token";
  const EnsureOptions opts{.node_certs_dir = node};
  ASSERT_TRUE(EnsureOn(d, cfg, opts)) << EnsureOn(d, cfg, opts).error().message;

  EXPECT_EQ(testkit::ReadFile(node + "/app-shop.key"), "shop key");
  EXPECT_EQ(testkit::ReadFile(node + "/tls.yml"), "tls: one\n");
  json traefik = container("stavelin-traefik");
  auto args = traefik["Fake"]["Args"].get<std::vector<std::string>>();
  // Traefik mounts the node's copy, not the control node's folder named in cfg.
  EXPECT_NE(std::find(args.begin(), args.end(), node + ":/certs:ro"), args.end());
  auto env = traefik["Config"]["Env"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(env.begin(), env.end(), "CF_DNS_API_TOKEN=cf-secret-token"), env.end());
  // The token file was private while docker read it and is gone afterwards.
  ASSERT_EQ(traefik["Fake"]["EnvFiles"].size(), 1u);
  EXPECT_EQ(traefik["Fake"]["EnvFiles"][0]["Mode"], "0600");
  EXPECT_FALSE(base::Exists(traefik["Fake"]["EnvFiles"][0]["Path"].get<std::string>()));
  // acme.json is created through the node's commands under cfg.Dir.
  EXPECT_TRUE(base::Exists(cfg.Dir + "/acme.json"));
  for (const auto& c : fb_.Calls("docker"))
    EXPECT_EQ(c.Line().find("cf-secret-token"), std::string::npos) << c.Line();
  auto calls = fb_.Calls("ssh");
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) {
    // Arguments are joined with the unit separator (\037), so the boundaries between arguments
    // stay visible. Each call must start with BatchMode and carry the port and host after "--".
    const std::string l = base::Join(c.argv, "\037");
    EXPECT_EQ(l.find("cf-secret-token"), std::string::npos) << l;
    EXPECT_TRUE(l.starts_with("-o\037BatchMode=yes")) << l;
    EXPECT_NE(l.find("\037-p\0372200\037--\037root@node1\037"), std::string::npos) << l;
  }

  // A certificate removed on the control node goes from the node too; the folder itself stays,
  // since Traefik's mount holds on to it.
  struct stat before {};
  // The folder's inode is kept, so the second sync can be checked to have kept the same folder.
  ASSERT_EQ(::stat(node.c_str(), &before), 0);
  ASSERT_TRUE(base::RemoveFile(local + "/app-shop.crt"));
  ASSERT_TRUE(base::RemoveFile(local + "/app-shop.key"));
  testkit::WriteFile(local + "/tls.yml", "tls: none\n");
  // A hidden stale file checks that the prune loop also reaches dot-files, not only names matched
  // by *.
  testkit::WriteFile(node + "/.hidden-stale", "x");
  fb_.ClearCalls("docker");
  ASSERT_TRUE(EnsureOn(d, cfg, opts));
  // Only tls.yml, the one name left locally, survives the prune.
  EXPECT_EQ(*base::ListDir(node), (std::vector<std::string>{"tls.yml"}));
  EXPECT_EQ(testkit::ReadFile(node + "/tls.yml"), "tls: none\n");
  struct stat after {};
  ASSERT_EQ(::stat(node.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The last certificate went, so the HTTPS entrypoint of installed certificates changes
  // nothing under ACME: the container stays.
  EXPECT_EQ(traefikRuns(), 0);
}

// A node whose shell start-up and logout files print lines around every command's output, and
// whose connection drops (status 255) after the token file arrived when fail_transfer exists.
TEST_F(EnsureTest, TokenFileOnATalkativeNodeIsFoundAndAlwaysRemoved) {
  const std::string fail_transfer = tmp_.Sub("fail-transfer");
  // The ssh script records the call and skips options up to "--"; shift 2 then drops "--" and the
  // host. It prints banner lines on stdout and stderr around the command, which it runs with sh
  // -c. When fail_transfer exists, a command containing "cat >" ends with status 255 after
  // running.
  testkit::WriteFile(
      fb_.BinDir() + "/ssh",
      "#!/bin/sh\n" + base::ShellQuote(testkit::FakeProgramBin()) + " " +
          base::ShellQuote(fb_.StateDir()) +
          " ssh \"$@\" </dev/null >/dev/null 2>&1\n"
          "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\n"
          "shift 2\n"
          "echo 'Welcome to node1 (Ubuntu)'; echo '/tmp/not-the-file'; echo 'motd' >&2\n"
          "sh -c \"$1\"; rc=$?\n"
          "echo 'logged out'\n"
          "case \"$1\" in *'cat >'*) [ -e " +
          base::ShellQuote(fail_transfer) +
          " ] && exit 255 ;; esac\n"
          "exit $rc\n",
      0755);
  // The token file's path, as the command that wrote it named it.
  auto tokenFiles = [&] {
    std::vector<std::string> paths;
    for (const auto& c : fb_.Calls("ssh")) {
      const std::string& line = c.argv.back();
      size_t at = line.find("cat > '");
      if (at == std::string::npos) continue;
      // Seven is the length of "cat > '", so at now points at the first character of the path.
      at += 7;
      paths.push_back(line.substr(at, line.find('\'', at) - at));
    }
    return paths;
  };

  deploy::Deployer d{.Host = "root@node1", .Port = 2200};
  Config cfg = localConfig();
  cfg.Dir = tmp_.Sub("node/traefik");
  cfg.ACMEEmail = "ops@example.com";
  cfg.CFToken = "cf-secret-token";
  const EnsureOptions opts{.node_certs_dir = tmp_.Sub("node/certs")};
  auto r = EnsureOn(d, cfg, opts);
  ASSERT_TRUE(r) << r.error().message;
  json traefik = container("stavelin-traefik");
  ASSERT_EQ(traefik["Fake"]["EnvFiles"].size(), 1u);
  const std::string used = traefik["Fake"]["EnvFiles"][0]["Path"];
  // The env file docker used is the one written, despite the banner's '/tmp/not-the-file' line,
  // and it no longer exists.
  EXPECT_TRUE(used.starts_with("/tmp/stavelin-traefik-env-")) << used;
  EXPECT_EQ(traefik["Fake"]["EnvFiles"][0]["Text"], "CF_DNS_API_TOKEN=cf-secret-token\n");
  EXPECT_EQ(tokenFiles(), std::vector<std::string>{used});
  EXPECT_FALSE(base::Exists(used));

  // The connection drops after the file was written: the start fails and the file still goes.
  testkit::WriteFile(fail_transfer, "");
  // A new token changes the hash, so a new Traefik with a new env file is needed and the transfer
  // is attempted again.
  cfg.CFToken = "another-token";  // a new token makes a new Traefik
  fb_.ClearCalls("ssh");
  r = EnsureOn(d, cfg, opts);
  ASSERT_FALSE(r);
  // The dropped connection fails the start, yet the file that arrived must still be removed.
  EXPECT_TRUE(r.error().message.starts_with("starting traefik: sending env file to node: "))
      << r.error().message;
  auto sent = tokenFiles();
  ASSERT_EQ(sent.size(), 1u);
  // Each attempt writes the token to a new path, never to the one used before.
  EXPECT_NE(sent[0], used);
  EXPECT_FALSE(base::Exists(sent[0])) << sent[0];
}

TEST_F(EnsureTest, DeployNodeWithoutLocalCertificatesGetsAnEmptyFolder) {
  const std::string node = tmp_.Sub("node/certs");
  // A leftover key on the node, with no local folder at all: syncCerts must empty the node folder
  // and keep it.
  testkit::WriteFile(node + "/app-old.key", "left over", 0600);
  deploy::Deployer d{.Host = "root@node1"};
  Config cfg = localConfig();
  cfg.CertsDir = tmp_.Sub("missing");
  ASSERT_TRUE(EnsureOn(d, cfg, EnsureOptions{.node_certs_dir = node}));
  ASSERT_TRUE(base::IsDir(node));
  EXPECT_TRUE(base::ListDir(node)->empty());
  auto args = container("stavelin-traefik")["Fake"]["Args"].get<std::vector<std::string>>();
  // The empty node folder is still mounted, so certificates mirrored later are seen without a new
  // container.
  EXPECT_NE(std::find(args.begin(), args.end(), node + ":/certs:ro"), args.end());
}

TEST_F(EnsureTest, InstalledCertificateOpensTheHTTPSEntrypoint) {
  Config cfg = localConfig();
  ASSERT_TRUE(Ensure(cfg));
  fb_.ClearCalls("docker");
  // Adding a certificate flips installed to true, which changes the hash and recreates Traefik.
  testkit::WriteFile(cfg.CertsDir + "/default.crt", "cert");
  testkit::WriteFile(cfg.CertsDir + "/default.key", "key", 0600);
  ASSERT_TRUE(Ensure(cfg));
  EXPECT_EQ(traefikRuns(), 1);
  auto args = container("stavelin-traefik")["Fake"]["Args"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(args.begin(), args.end(), "8443:443"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--entrypoints.websecure.address=:443"),
            args.end());
  // With ACME off the HTTPS entrypoint opens without the HTTP-to-HTTPS redirect, which belongs to
  // kACMEFlags.
  EXPECT_EQ(std::find(args.begin(), args.end(),
                      "--entrypoints.web.http.redirections.entrypoint.to=websecure"),
            args.end());
}

TEST_F(EnsureTest, StavelinReadsConfigAndTokenWithAbsolutePaths) {
  const std::string data = tmp_.Sub("data");
  ASSERT_TRUE(base::MkdirAll(data, 0700));
  testkit::WriteFile(
      data + "/config.json",
      R"({"appsDomain": "apps.example.com", "acmeEmail": "ops@example.com", "httpPort": 8081, "httpsPort": 8444})");
  // CF_API_TOKEN goes into the reserved secrets; together with acmeEmail in config.json it turns
  // ACME on.
  ASSERT_TRUE(secrets::Set(data, std::string(secrets::kReservedSet),
                           {{"CF_API_TOKEN", "cf-secret-token"}}));
  std::error_code ec;
  // The data folder is reached through a relative path, so the mounts can only be right if
  // EnsureStavelin makes them absolute.
  std::string rel = std::filesystem::relative(data, std::filesystem::current_path(), ec).string();
  ASSERT_FALSE(ec);
  ASSERT_FALSE(rel.starts_with("/"));

  ASSERT_TRUE(EnsureStavelin(rel)) << EnsureStavelin(rel).error().message;
  auto args = container("stavelin-traefik")["Fake"]["Args"].get<std::vector<std::string>>();
  std::string abs = *base::AbsPath(data);
  EXPECT_NE(std::find(args.begin(), args.end(), abs + "/certs:/certs:ro"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), abs + "/services/traefik:/acme"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "8081:80"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "8444:443"), args.end());
  // The token and the e-mail from config.json enable ACME, so the store is prepared under the
  // absolute services/traefik folder.
  EXPECT_TRUE(base::Exists(abs + "/services/traefik/acme.json"));

  // A configuration that cannot be read stops it before docker is asked anything.
  testkit::WriteFile(data + "/config.json", "{not json");
  fb_.ClearCalls("docker");
  // A config.json that cannot be parsed returns LoadConfig's own error before any docker call is
  // made.
  auto r = EnsureStavelin(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, state::LoadConfig(data).error->message);
  EXPECT_TRUE(fb_.Calls("docker").empty());
}

}  // namespace
}  // namespace stavelin::ingress
