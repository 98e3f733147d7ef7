#include "internal/deploy/registry.h"

#include <crypt.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/registry_internal.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/fake_docker.h"
#include "internal/testkit/testkit.h"

namespace stavelin::deploy {
namespace {

using nlohmann::json;

const std::string kReserved(secrets::kReservedSet);

std::string reserved(const std::string& data, const std::string& key) {
  auto set = secrets::Get(data, kReserved);
  if (!set) return "<" + set.error().message + ">";
  auto it = set->find(key);
  return it == set->end() ? "" : it->second;
}

TEST(RegistryBind, AddressesAndTheGuard) {
  struct Case {
    std::string address;
    std::string bind;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"localhost:5000", "127.0.0.1", true},
      {":5000", "127.0.0.1", true},
      {"127.0.0.1:5000", "127.0.0.1", true},
      {"100.101.102.103:5000", "100.101.102.103", true},
      {"100.64.0.1:5000", "100.64.0.1", true},
      {"100.127.255.254:5000", "100.127.255.254", true},
      {"100.128.0.1:5000", "100.128.0.1", false},
      {"100.63.255.255:5000", "100.63.255.255", false},
      {"198.51.100.7:5000", "198.51.100.7", false},
      {"10.1.2.3:5000", "10.1.2.3", true},
      {"172.16.0.9:5000", "172.16.0.9", true},
      {"172.32.0.1:5000", "172.32.0.1", false},
      {"192.168.4.4:5000", "192.168.4.4", true},
      {"169.254.1.1:5000", "169.254.1.1", true},
      {"0.0.0.0:5000", "0.0.0.0", false},
      {"registry.tail:5000", "registry.tail", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(bindAddr(c.address), c.bind);
    auto r = guardRegistryBind(c.address);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error().message,
                fmt::format("refusing to bind the registry to public address {} (use a tailnet "
                            "or loopback address)",
                            c.bind));
    }
  }
}

std::string sha16(const std::string& text) { return base::SHA256Hex(text).substr(0, 16); }

TEST(RegistryContainer, RunArgumentsAndFingerprint) {
  EXPECT_EQ(registryRunArgs("0123456789abcdef", "100.64.1.2", "/data/services/registry"),
            (std::vector<std::string>{"run",
                                      "-d",
                                      "--name",
                                      "stavelin-registry",
                                      "--network",
                                      "stavelin-net",
                                      "--restart",
                                      "unless-stopped",
                                      "--label",
                                      "stavelin.managed=true",
                                      "--label",
                                      "stavelin.service=registry",
                                      "--label",
                                      "stavelin.configsha=0123456789abcdef",
                                      "-p",
                                      "100.64.1.2:5000:5000",
                                      "-v",
                                      "stavelin-registry-data:/var/lib/registry",
                                      "-v",
                                      "/data/services/registry:/auth:ro",
                                      "-e",
                                      "REGISTRY_AUTH=htpasswd",
                                      "-e",
                                      "REGISTRY_AUTH_HTPASSWD_REALM=stavelin",
                                      "-e",
                                      "REGISTRY_AUTH_HTPASSWD_PATH=/auth/htpasswd",
                                      "--log-opt",
                                      "max-size=10m",
                                      "--log-opt",
                                      "max-file=3",
                                      "-e",
                                      "REGISTRY_STORAGE_DELETE_ENABLED=true",
                                      "registry:3.1.1"}));

  const RegistryCredentials creds{.user = "ci", .password = "pw"};
  EXPECT_EQ(registryConfigSHA(creds, "localhost:5000"),
            sha16("cipwlocalhost:5000registry:3.1.1delete-enabled"));
  const std::string sha = registryConfigSHA(creds, "localhost:5000");
  EXPECT_NE(registryConfigSHA({.user = "stavelin", .password = "pw"}, "localhost:5000"), sha);
  EXPECT_NE(registryConfigSHA({.user = "ci", .password = "pw2"}, "localhost:5000"), sha);
  EXPECT_NE(registryConfigSHA(creds, "127.0.0.1:5000"), sha);
}

bool verifies(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* got = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  return got != nullptr && hash == got;
}

TEST(RegistryHtpasswd, BcryptLineVerifies) {
  const RegistryCredentials creds{.user = "stavelin",
                                  .password = "0123456789abcdef0123456789abcdef0123456789abcdef"};
  auto line = htpasswdLine(creds);
  ASSERT_TRUE(line) << line.error().message;
  ASSERT_TRUE(line->starts_with("stavelin:$2b$10$")) << *line;
  ASSERT_TRUE(line->ends_with("\n"));
  const std::string hash = line->substr(9, line->size() - 10);
  EXPECT_TRUE(verifies(creds.password, hash));
  EXPECT_FALSE(verifies(creds.password + "x", hash));
  // A fresh salt every time.
  auto again = htpasswdLine(creds);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *line);
}

TEST(RegistryCreds, MadeOnFirstNeedThenKept) {
  testkit::TempDir dir;
  auto first = RegistryCreds(dir.Path());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->user, "stavelin");
  EXPECT_EQ(first->password.size(), 48u);
  EXPECT_EQ(first->password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(reserved(dir.Path(), "REGISTRY_PASSWORD"), first->password);
  EXPECT_EQ(reserved(dir.Path(), "REGISTRY_USER"), "stavelin");
  auto second = RegistryCreds(dir.Path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->password, first->password);

  // A stored user with a password is used as it stands.
  ASSERT_TRUE(secrets::Set(dir.Path(), kReserved, {{"REGISTRY_USER", "ci"}}));
  EXPECT_EQ(RegistryCreds(dir.Path())->user, "ci");
  // An empty user with a password is "stavelin".
  ASSERT_TRUE(secrets::Set(dir.Path(), kReserved, {{"REGISTRY_USER", ""}}));
  EXPECT_EQ(RegistryCreds(dir.Path())->user, "stavelin");

  // Without a password both keys are made anew.
  ASSERT_TRUE(secrets::Set(dir.Path(), kReserved, {{"REGISTRY_USER", "ci"}}));
  ASSERT_TRUE(secrets::Delete(dir.Path(), kReserved, {"REGISTRY_PASSWORD"}));
  auto fresh = RegistryCreds(dir.Path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->user, "stavelin");
  EXPECT_NE(fresh->password, first->password);
  EXPECT_EQ(reserved(dir.Path(), "REGISTRY_USER"), "stavelin");
  EXPECT_EQ(reserved(dir.Path(), "REGISTRY_PASSWORD"), fresh->password);
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fb_.Install("docker");
    fb_.SetTable(
        "docker",
        json{
            {"stateful", true},
            {"record_stdin", true},
            {"rules",
             json::array({{{"match", "^login "}, {"exit", 0}, {"stdout", "Login Succeeded\n"}}})}});
    fb_.UsePath();
    // The registry answers without credentials as a real one does.
    stub_.Handle("GET", "/v2/", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content("{\"errors\":[{\"code\":\"UNAUTHORIZED\"}]}", "application/json");
    });
    address_ = "127.0.0.1:" + std::to_string(stub_.Port());
    opts_ = RegistryOptions{.ready_tries = 3,
                            .ready_pause = std::chrono::milliseconds(0),
                            .ready_timeout = std::chrono::milliseconds(2000),
                            .login_tries = 3,
                            .login_pause = std::chrono::milliseconds(0),
                            .lock_wait = std::chrono::milliseconds(0)};
  }

  std::vector<testkit::FakeCall> calls(const std::string& verb) const {
    std::vector<testkit::FakeCall> out;
    for (auto& c : fb_.Calls("docker")) {
      if (!c.argv.empty() && c.argv[0] == verb) out.push_back(c);
    }
    return out;
  }
  json registry() const {
    const json st = json::parse(testkit::ReadFile(testkit::FakeDockerStateFile(fb_.StateDir())));
    for (const auto& c : st["containers"]) {
      if (c["Name"] == "/stavelin-registry") return c;
    }
    return json();
  }

  testkit::TempDir dir_;
  testkit::FakeBin fb_;
  testkit::HttpStub stub_;
  std::string address_;
  RegistryOptions opts_;
};

TEST_F(RegistryTest, EnsureStartsOnceWaitsAndLogsIn) {
  const std::string data = dir_.Path();
  ASSERT_TRUE(EnsureRegistry(data, address_, opts_))
      << EnsureRegistry(data, address_, opts_).error().message;
  auto creds = RegistryCreds(data);
  ASSERT_TRUE(creds);

  json c = registry();
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["Config"]["Labels"]["stavelin.configsha"], registryConfigSHA(*creds, address_));
  auto args = c["Fake"]["Args"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(args.begin(), args.end(), "127.0.0.1:5000:5000"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), data + "/services/registry:/auth:ro"), args.end());

  auto dir_info = base::Stat(data + "/services/registry");
  ASSERT_TRUE(dir_info);
  EXPECT_EQ(dir_info->mode & 0777, 0700u);
  auto file_info = base::Stat(data + "/services/registry/htpasswd");
  ASSERT_TRUE(file_info);
  EXPECT_EQ(file_info->mode & 0777, 0600u);
  const std::string htpasswd = testkit::ReadFile(data + "/services/registry/htpasswd");
  ASSERT_TRUE(htpasswd.starts_with("stavelin:"));
  EXPECT_TRUE(verifies(creds->password, htpasswd.substr(9, htpasswd.size() - 10)));

  auto logins = calls("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].argv,
            (std::vector<std::string>{"login", address_, "-u", "stavelin", "--password-stdin"}));
  EXPECT_EQ(logins[0].stdin_text, creds->password);
  for (const auto& call : fb_.Calls("docker"))
    EXPECT_EQ(call.Line().find(creds->password), std::string::npos);
  ASSERT_FALSE(stub_.Calls().empty());
  EXPECT_EQ(stub_.Calls()[0].path, "/v2/");

  // Nothing changed: the container stays, the rest happens again.
  fb_.ClearCalls("docker");
  ASSERT_TRUE(EnsureRegistry(data, address_, opts_));
  EXPECT_TRUE(calls("run").empty());
  EXPECT_TRUE(calls("rm").empty());
  EXPECT_EQ(calls("login").size(), 1u);
  EXPECT_NE(testkit::ReadFile(data + "/services/registry/htpasswd"), htpasswd);

  // A new password makes a new container.
  ASSERT_TRUE(secrets::Set(data, kReserved, {{"REGISTRY_PASSWORD", "another-password"}}));
  fb_.ClearCalls("docker");
  ASSERT_TRUE(EnsureRegistry(data, address_, opts_));
  EXPECT_EQ(calls("rm").size(), 1u);
  EXPECT_EQ(calls("run").size(), 1u);
  EXPECT_EQ(registry()["Config"]["Labels"]["stavelin.configsha"],
            registryConfigSHA({.user = "stavelin", .password = "another-password"}, address_));
}

TEST_F(RegistryTest, EnsureFailures) {
  const std::string data = dir_.Path();
  // A public address stops it before docker is asked anything or a password is made.
  auto refused = EnsureRegistry(data, "198.51.100.7:5000", opts_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "refusing to bind the registry to public address 198.51.100.7"));
  EXPECT_TRUE(fb_.Calls("docker").empty());
  EXPECT_EQ(reserved(data, "REGISTRY_PASSWORD"), "");
  // So does an address that is no host and port.
  auto odd = EnsureRegistry(data, "127.0.0.1:5000 -p 0.0.0.0:5000", opts_);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message,
            "invalid registryAddr \"127.0.0.1:5000 -p 0.0.0.0:5000\" (host:port, such as "
            "100.64.0.1:5000)");
  EXPECT_TRUE(fb_.Calls("docker").empty());

  // A registry that never answers.
  const std::string silent = "127.0.0.1:" + std::to_string(testkit::FreePort());
  RegistryOptions slow = opts_;
  slow.ready_pause = std::chrono::milliseconds(1);
  auto never = EnsureRegistry(data, silent, slow);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message,
            fmt::format("registry at {} did not become ready within 0s", silent));

  // A login that keeps failing is tried login_tries times.
  fb_.SetTable(
      "docker",
      json{{"stateful", true},
           {"rules",
            json::array({{{"match", "^login "}, {"exit", 1}, {"stderr", "denied: nope\n"}}})}});
  fb_.ClearCalls("docker");
  auto login = EnsureRegistry(data, address_, opts_);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message, "docker login to registry: denied: nope");
  EXPECT_EQ(calls("login").size(), 3u);

  // A failed start leaves no container behind.
  fb_.SetTable("docker",
               json{{"stateful", true},
                    {"rules", json::array({{{"match", "^run .*stavelin-registry"},
                                            {"exit", 125},
                                            {"stderr", "port is already allocated\n"}}})}});
  ASSERT_TRUE(secrets::Set(data, kReserved, {{"REGISTRY_PASSWORD", "changed"}}));
  auto start = EnsureRegistry(data, address_, opts_);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "starting registry: port is already allocated");
  EXPECT_FALSE(registry().is_object());
}

TEST_F(RegistryTest, PushTagsAndPushesUnderTheLock) {
  fb_.Answer("docker", "^tag shop:abc ", 0);
  fb_.Answer("docker", "^push ", 0, "pushed layers\n", "push note\n");
  std::ostringstream w;
  auto ref = PushImage(dir_.Path(), "10.0.0.5:5000", "shop:abc", w, opts_);
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_EQ(*ref, "10.0.0.5:5000/shop:abc");
  ASSERT_EQ(calls("tag").size(), 1u);
  EXPECT_EQ(calls("tag")[0].argv,
            (std::vector<std::string>{"tag", "shop:abc", "10.0.0.5:5000/shop:abc"}));
  ASSERT_EQ(calls("push").size(), 1u);
  EXPECT_EQ(calls("push")[0].argv, (std::vector<std::string>{"push", "10.0.0.5:5000/shop:abc"}));
  EXPECT_NE(w.str().find("pushed layers\n"), std::string::npos);
  EXPECT_NE(w.str().find("push note\n"), std::string::npos);

  fb_.SetTable("docker", json{{"stateful", true},
                              {"rules", json::array({{{"match", "^tag shop:abc "}, {"exit", 0}},
                                                     {{"match", "^push "}, {"exit", 1}}})}});
  auto failed = PushImage(dir_.Path(), "10.0.0.5:5000", "shop:abc", w, opts_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "docker push: exit status 1");

  auto untagged = PushImage(dir_.Path(), "10.0.0.5:5000", "missing:1", w, opts_);
  ASSERT_FALSE(untagged);
  EXPECT_TRUE(untagged.error().message.starts_with("docker tag: ")) << untagged.error().message;

  // While a garbage collection holds the registry lock, no push starts.
  auto held = base::FileLock::Lock(dir_.Sub("locks/registry.lock"), std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  fb_.ClearCalls("docker");
  auto blocked = PushImage(dir_.Path(), "10.0.0.5:5000", "shop:abc", w, opts_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("waiting for the registry lock: "))
      << blocked.error().message;
  EXPECT_TRUE(fb_.Calls("docker").empty());
}

TEST_F(RegistryTest, LoginNodeSendsThePasswordOnTheConnection) {
  fb_.Install("ssh");
  fb_.SetTable("ssh", json{{"record_stdin", true}, {"rules", json::array()}});
  ASSERT_TRUE(secrets::Set(dir_.Path(), kReserved,
                           {{"REGISTRY_USER", "ci"}, {"REGISTRY_PASSWORD", "s3cret'pw"}}));
  const Deployer node{.Host = "root@node1", .Port = 22, .KeyPath = "/k", .KnownHosts = "/kh"};
  ASSERT_TRUE(LoginNode(node, dir_.Path(), "100.64.0.1:5000"));
  auto ssh = fb_.Calls("ssh");
  ASSERT_EQ(ssh.size(), 1u);
  EXPECT_EQ(ssh[0].argv.back(), "docker 'login' '100.64.0.1:5000' '-u' 'ci' '--password-stdin'");
  EXPECT_EQ(ssh[0].stdin_text, "s3cret'pw");
  for (const auto& a : ssh[0].argv) EXPECT_EQ(a.find("s3cret"), std::string::npos);

  fb_.SetTable(
      "ssh",
      json{{"rules",
            json::array({{{"match", "login"}, {"exit", 1}, {"stderr", "unauthorized\n"}}})}});
  auto failed = LoginNode(node, dir_.Path(), "100.64.0.1:5000");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "docker login on node: unauthorized");
}

}  // namespace
}  // namespace stavelin::deploy
