#include <gtest/gtest.h>
#include <httplib.h>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

using nlohmann::json;

// A registry stand-in with one repository of three tags made on three days, behind basic
// authentication.
class RegistryTest : public CommandTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet),
                             {{"REGISTRY_USER", "ci"}, {"REGISTRY_PASSWORD", "pw"}}));
    auto authed = [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") == "Basic Y2k6cHc=") return true;  // ci:pw
      res.status = 401;
      return false;
    };
    reg_.Handle("GET", "/v2/_catalog", [=](const httplib::Request& req, httplib::Response& res) {
      if (authed(req, res)) res.set_content(R"({"repositories":["shop"]})", "application/json");
    });
    reg_.Handle("GET", "/v2/shop/tags/list",
                [=](const httplib::Request& req, httplib::Response& res) {
                  if (authed(req, res))
                    res.set_content(R"({"name":"shop","tags":["a","b","c"]})", "application/json");
                });
    reg_.Handle(
        "GET", "/v2/shop/manifests/[abc]",
        [=](const httplib::Request& req, httplib::Response& res) {
          if (!authed(req, res)) return;
          std::string tag = req.path.substr(req.path.size() - 1);
          res.set_header("Docker-Content-Digest", "sha256:m-" + tag);
          res.set_content(
              json{{"schemaVersion", 2}, {"config", {{"digest", "sha256:cfg-" + tag}}}}.dump(),
              "application/vnd.oci.image.manifest.v1+json");
        });
    reg_.Handle("GET", "/v2/shop/blobs/sha256:cfg-[abc]",
                [=](const httplib::Request& req, httplib::Response& res) {
                  if (!authed(req, res)) return;
                  int day = req.path.back() - 'a' + 1;
                  res.set_content(
                      json{{"created", "2024-05-0" + std::to_string(day) + "T10:00:00Z"}}.dump(),
                      "application/octet-stream");
                });
    reg_.Handle("DELETE", "/v2/shop/manifests/.*",
                [=](const httplib::Request& req, httplib::Response& res) {
                  if (authed(req, res)) res.status = 202;
                });
    fakes_.Install("docker");
    fakes_.SetTable(
        "docker",
        json{{"rules", json::array({{{"match", "^exec stavelin-registry registry garbage-collect"},
                                     {"exit", 0},
                                     {"stdout", "collector: 1 blob eligible\n"}},
                                    {{"match", "^restart stavelin-registry$"}, {"exit", 0}}})},
             {"default", {{"exit", 1}, {"stderr", "unexpected docker call\n"}}}});
    fakes_.UsePath();
  }
  std::vector<std::string> deletes() {
    std::vector<std::string> out;
    for (const auto& c : reg_.Calls()) {
      if (c.method == "DELETE") out.push_back(c.path);
    }
    return out;
  }

  testkit::HttpStub reg_;
  testkit::FakeBin fakes_;
};

TEST_F(RegistryTest, Grammar) {
  CheckUsageCases({
      {{"registry"}, 1, "error: usage: stavelin registry gc [-data dir] [--keep n]\n"},
      {{"registry", "prune"}, 1, "error: unknown registry subcommand \"prune\"\n"},
      {{"registry", "gc", "--keep", "many"},
       2,
       "invalid value \"many\" for flag -keep: parse error\nUsage of registry gc:\n"},
  });
}

TEST_F(RegistryTest, GCKeepsTheNewestTagsAtTheConfiguredAddress) {
  ASSERT_EQ(
      Run({"config", "set", "registryAddr", "127.0.0.1:" + std::to_string(reg_.Port())}).status, 0);
  Ran kept = Run({"registry", "gc", "extra"});
  EXPECT_EQ(kept.status, 0) << kept;
  EXPECT_EQ(kept.out, "collector: 1 blob eligible\nregistry gc: done\n");
  EXPECT_TRUE(deletes().empty());

  Ran two = Run({"registry", "gc", "--keep", "2"});
  EXPECT_EQ(two.status, 0) << two;
  EXPECT_EQ(
      two.out,
      "registry gc: deleted shop:a (2024-05-01)\ncollector: 1 blob eligible\nregistry gc: done\n");
  EXPECT_EQ(deletes(), (std::vector<std::string>{"/v2/shop/manifests/sha256:m-a"}));
}

TEST_F(RegistryTest, GCReportsABrokenConfig) {
  testkit::WriteFile(data_ + "/config.json", "[", 0600);
  Ran r = Run({"registry", "gc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + data_ +
                       "/config.json: parse error at line 1, column 2: syntax error while parsing "
                       "value - unexpected end of input; expected '[', '{', or a literal\n");
  EXPECT_TRUE(reg_.Calls().empty());
}

}  // namespace
}  // namespace stavelin::clitest
