#include "internal/deploy/registry_gc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::deploy {
namespace {

using nlohmann::json;

constexpr const char* kAccept =
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json";

// One tag of the fake registry: the manifest it names and where its creation time is kept.
struct FakeTag {
  std::string tag;
  std::string digest;
  std::string blob_created;     // "created" of the configuration blob; empty = none
  std::string history_created;  // "created" of the first history entry; empty = no history
  bool blob_missing = false;    // the blob answers 404
};

// FakeRegistry serves the registry API on a loopback stub: catalog, tag lists, manifests (only
// for the exact Accept header, with Docker-Content-Digest), configuration blobs and DELETE by
// digest, everything behind basic authentication.
class FakeRegistry {
 public:
  FakeRegistry() {
    auto guard = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Basic Y2k6cHc=") {  // ci:pw
        res.status = 401;
        return false;
      }
      return true;
    };
    stub_.Handle("GET", "/v2/_catalog",
                 [this, guard](const httplib::Request& req, httplib::Response& res) {
                   if (!guard(req, res)) return;
                   std::lock_guard lock(mu_);
                   json names = json::array();
                   for (const auto& r : order_) names.push_back(r);
                   res.set_content(json{{"repositories", names}}.dump(), "application/json");
                 });
    stub_.Handle("GET", "/v2/(.+)/tags/list",
                 [this, guard](const httplib::Request& req, httplib::Response& res) {
                   if (!guard(req, res)) return;
                   std::lock_guard lock(mu_);
                   const std::string repo = pathPart(req.path, "/tags/list");
                   if (broken_lists_.contains(repo)) {
                     res.status = 500;
                     return;
                   }
                   json tags = json::array();
                   for (const auto& t : repos_[repo]) tags.push_back(t.tag);
                   res.set_content(json{{"name", repo}, {"tags", tags}}.dump(), "application/json");
                 });
    stub_.Handle(
        "GET", "/v2/(.+)/manifests/(.+)",
        [this, guard](const httplib::Request& req, httplib::Response& res) {
          if (!guard(req, res)) return;
          if (req.get_header_value("Accept") != kAccept) {
            res.status = 400;
            return;
          }
          std::lock_guard lock(mu_);
          auto [repo, tag] = split(req.path, "/manifests/");
          for (const auto& t : repos_[repo]) {
            if (t.tag != tag) continue;
            json m = {{"schemaVersion", 2}, {"config", {{"digest", "sha256:cfg-" + t.tag}}}};
            if (!t.history_created.empty())
              m["history"] = json::array(
                  {{{"created", t.history_created}}, {{"created", "2020-01-01T00:00:00Z"}}});
            res.set_header("Docker-Content-Digest", t.digest);
            res.set_content(m.dump(), "application/vnd.oci.image.manifest.v1+json");
            return;
          }
          res.status = 404;
        });
    stub_.Handle("GET", "/v2/(.+)/blobs/(.+)",
                 [this, guard](const httplib::Request& req, httplib::Response& res) {
                   if (!guard(req, res)) return;
                   std::lock_guard lock(mu_);
                   auto [repo, digest] = split(req.path, "/blobs/");
                   for (const auto& t : repos_[repo]) {
                     if ("sha256:cfg-" + t.tag != digest) continue;
                     if (t.blob_missing) break;
                     json blob = {{"architecture", "amd64"}};
                     if (!t.blob_created.empty()) blob["created"] = t.blob_created;
                     res.set_content(blob.dump(), "application/octet-stream");
                     return;
                   }
                   res.status = 404;
                 });
    stub_.Handle("DELETE", "/v2/(.+)/manifests/(.+)",
                 [this, guard](const httplib::Request& req, httplib::Response& res) {
                   if (!guard(req, res)) return;
                   std::lock_guard lock(mu_);
                   auto [repo, digest] = split(req.path, "/manifests/");
                   if (refuse_delete_ == digest) {
                     res.status = 405;
                     return;
                   }
                   auto& tags = repos_[repo];
                   size_t before = tags.size();
                   std::erase_if(tags, [&](const FakeTag& t) { return t.digest == digest; });
                   res.status = tags.size() < before ? 202 : 404;
                 });
  }

  void Add(const std::string& repo, std::vector<FakeTag> tags) {
    std::lock_guard lock(mu_);
    order_.push_back(repo);
    repos_[repo] = std::move(tags);
  }
  std::vector<std::string> Tags(const std::string& repo) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& t : repos_[repo]) out.push_back(t.tag);
    return out;
  }
  void BreakTagList(const std::string& repo) {
    std::lock_guard lock(mu_);
    broken_lists_[repo] = true;
  }
  void RefuseDelete(const std::string& digest) {
    std::lock_guard lock(mu_);
    refuse_delete_ = digest;
  }
  std::vector<std::string> Deletes() const {
    std::vector<std::string> out;
    for (const auto& c : stub_.Calls()) {
      if (c.method == "DELETE") out.push_back(c.path);
    }
    return out;
  }
  testkit::HttpStub& Stub() { return stub_; }

 private:
  static std::pair<std::string, std::string> split(const std::string& path,
                                                   const std::string& mid) {
    std::string rest = path.substr(4);  // after "/v2/"
    auto at = rest.rfind(mid);
    return {rest.substr(0, at), rest.substr(at + mid.size())};
  }
  static std::string pathPart(const std::string& path, const std::string& suffix) {
    return path.substr(4, path.size() - 4 - suffix.size());
  }

  testkit::HttpStub stub_;
  // Guards the repositories and the injected failures.
  std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<FakeTag>> repos_;
  std::map<std::string, bool> broken_lists_;
  std::string refuse_delete_;
};

FakeTag tagAt(const std::string& tag, int day) {
  return FakeTag{.tag = tag,
                 .digest = "sha256:m-" + tag,
                 .blob_created = "2024-05-" + fmt::format("{:02d}", day) + "T10:00:00Z"};
}

class GCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(secrets::Set(dir_.Path(), std::string(secrets::kReservedSet),
                             {{"REGISTRY_USER", "ci"}, {"REGISTRY_PASSWORD", "pw"}}));
    fb_.Install("docker");
    fb_.SetTable("docker",
                 json{{"rules", json::array({{{"match",
                                               "^exec stavelin-registry registry garbage-collect "
                                               "/etc/distribution/config.yml -q$"},
                                              {"exit", 0},
                                              {"stdout", "collector: 3 blobs eligible\n"}}})},
                      {"default", {{"exit", 1}, {"stderr", "unexpected docker call\n"}}}});
    fb_.UsePath();
    opts_.api_base = reg_.Stub().URL();
    opts_.lock_wait = std::chrono::milliseconds(0);
  }

  base::Result<> gc(int keep) {
    return GCRegistry(dir_.Path(), "registry.tail:5000", keep, w_, opts_);
  }

  testkit::TempDir dir_;
  testkit::FakeBin fb_;
  FakeRegistry reg_;
  GCOptions opts_;
  std::ostringstream w_;
};

TEST_F(GCTest, KeepsTheNewestTagsOfEveryRepository) {
  // Listed out of time order: the creation time decides, not the tag list.
  reg_.Add("shop", {tagAt("c3", 3), tagAt("c1", 1), tagAt("c6", 6), tagAt("c2", 2), tagAt("c5", 5),
                    tagAt("c4", 4)});
  reg_.Add("blog",
           {tagAt("b1", 1), tagAt("b2", 2), tagAt("b3", 3), tagAt("b4", 4), tagAt("b5", 5)});
  ASSERT_TRUE(gc(5)) << gc(5).error().message;

  EXPECT_EQ(reg_.Tags("shop"), (std::vector<std::string>{"c3", "c6", "c2", "c5", "c4"}));
  EXPECT_EQ(reg_.Tags("blog").size(), 5u);
  EXPECT_EQ(reg_.Deletes(), (std::vector<std::string>{"/v2/shop/manifests/sha256:m-c1"}));
  // A repository with exactly keep tags is not even read further.
  for (const auto& c : reg_.Stub().Calls())
    EXPECT_EQ(c.path.find("/v2/blog/manifests/"), std::string::npos) << c.path;
  EXPECT_EQ(w_.str(), "registry gc: deleted shop:c1 (2024-05-01)\ncollector: 3 blobs eligible\n");
  auto exec = fb_.Calls("docker");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(exec[0].Line(),
            "exec stavelin-registry registry garbage-collect /etc/distribution/config.yml -q");
}

TEST_F(GCTest, KeepZeroKeepsOne) {
  reg_.Add("shop", {tagAt("a", 1), tagAt("b", 2), tagAt("c", 3)});
  ASSERT_TRUE(gc(0));
  EXPECT_EQ(reg_.Tags("shop"), (std::vector<std::string>{"c"}));
  // Newest first among the deleted too.
  EXPECT_EQ(w_.str(),
            "registry gc: deleted shop:b (2024-05-02)\nregistry gc: deleted shop:a (2024-05-01)\n"
            "collector: 3 blobs eligible\n");
}

TEST_F(GCTest, TagsSharingAManifest) {
  // latest names the newest commit's manifest: the shared digest is kept, so neither of the
  // two goes; the older commit does.
  FakeTag latest = tagAt("latest", 9);
  latest.digest = "sha256:m-c9";
  reg_.Add("kept", {tagAt("c8", 8), latest, tagAt("c9", 9)});
  // Here latest and c2 are both old: their manifest goes once, with one line.
  FakeTag old_latest = tagAt("latest", 2);
  old_latest.digest = "sha256:m-c2";
  reg_.Add("old", {tagAt("c2", 2), old_latest, tagAt("c7", 7), tagAt("c8", 8)});
  ASSERT_TRUE(gc(2)) << gc(2).error().message;

  EXPECT_EQ(reg_.Tags("kept"), (std::vector<std::string>{"latest", "c9"}));
  EXPECT_EQ(reg_.Tags("old"), (std::vector<std::string>{"c7", "c8"}));
  EXPECT_EQ(reg_.Deletes(), (std::vector<std::string>{"/v2/kept/manifests/sha256:m-c8",
                                                      "/v2/old/manifests/sha256:m-c2"}));
  const std::string out = w_.str();
  const std::string head = "registry gc: deleted kept:c8 (2024-05-08)\n";
  const std::string tail = " (2024-05-02)\ncollector: 3 blobs eligible\n";
  EXPECT_TRUE(out == head + "registry gc: deleted old:c2" + tail ||
              out == head + "registry gc: deleted old:latest" + tail)
      << out;
}

TEST_F(GCTest, CreationTimeFallsBackToHistoryThenSortsLast) {
  FakeTag from_history{
      .tag = "h", .digest = "sha256:m-h", .history_created = "2024-05-07T23:30:00-02:00"};
  FakeTag blob_gone{.tag = "g",
                    .digest = "sha256:m-g",
                    .history_created = "2024-05-06T08:00:00Z",
                    .blob_missing = true};
  FakeTag none{.tag = "n", .digest = "sha256:m-n"};
  reg_.Add("shop", {none, tagAt("c5", 5), from_history, blob_gone, tagAt("c4", 4)});
  ASSERT_TRUE(gc(2));
  // Newest: h (May 8, 01:30 UTC), g (May 6); then c5, c4 and n without a time last.
  EXPECT_EQ(reg_.Tags("shop"), (std::vector<std::string>{"h", "g"}));
  EXPECT_EQ(w_.str(),
            "registry gc: deleted shop:c5 (2024-05-05)\n"
            "registry gc: deleted shop:c4 (2024-05-04)\n"
            "registry gc: deleted shop:n (0001-01-01)\n"
            "collector: 3 blobs eligible\n");
  // The date is the one of the time's own zone.
  reg_.Add("zone", {from_history, tagAt("c9", 9)});
  w_.str("");
  ASSERT_TRUE(gc(1));
  EXPECT_EQ(w_.str(),
            "registry gc: deleted shop:g (2024-05-06)\n"
            "registry gc: deleted zone:h (2024-05-07)\n"
            "collector: 3 blobs eligible\n");
}

TEST_F(GCTest, SingleFailuresAreWrittenAndSkipped) {
  reg_.Add("broken", {tagAt("x1", 1), tagAt("x2", 2)});
  reg_.BreakTagList("broken");
  reg_.Add("shop", {tagAt("a", 1), tagAt("b", 2), tagAt("c", 3), tagAt("d", 4)});
  // A tag listed whose manifest is gone: neither kept nor deleted.
  reg_.Stub().Handle(
      "GET", "/v2/shop/tags/list", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"name":"shop","tags":["a","ghost","b","c","d"]})", "application/json");
      });
  reg_.RefuseDelete("sha256:m-b");
  ASSERT_TRUE(gc(2)) << gc(2).error().message;
  EXPECT_EQ(w_.str(),
            "registry gc: skipping broken: GET /v2/broken/tags/list: 500 Internal Server Error\n"
            "registry gc: skipping shop:ghost: GET /v2/shop/manifests/ghost: 404 Not Found\n"
            "registry gc: could not delete shop:b: DELETE sha256:m-b: 405 Method Not Allowed\n"
            "registry gc: deleted shop:a (2024-05-01)\n"
            "collector: 3 blobs eligible\n");
  EXPECT_EQ(reg_.Tags("shop"), (std::vector<std::string>{"b", "c", "d"}));
}

TEST_F(GCTest, RefusedCatalogEndsTheRunWithoutCollecting) {
  ASSERT_TRUE(secrets::Set(dir_.Path(), std::string(secrets::kReservedSet),
                           {{"REGISTRY_PASSWORD", "wrong"}}));
  reg_.Add("shop", {tagAt("a", 1), tagAt("b", 2)});
  auto r = gc(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "registry catalog: GET /v2/_catalog: 401 Unauthorized");
  EXPECT_TRUE(fb_.Calls("docker").empty());
  EXPECT_EQ(reg_.Tags("shop").size(), 2u);
}

TEST_F(GCTest, FailingCollectorAfterTheDeletions) {
  fb_.SetTable(
      "docker",
      json{{"rules",
            json::array({{{"match", "^exec "}, {"exit", 1}, {"stderr", "no such container\n"}}})}});
  reg_.Add("shop", {tagAt("a", 1), tagAt("b", 2)});
  auto r = gc(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "registry garbage-collect: exit status 1");
  EXPECT_EQ(reg_.Tags("shop"), (std::vector<std::string>{"b"}));
  EXPECT_NE(w_.str().find("no such container\n"), std::string::npos);
}

// A collector that does not end is stopped by restarting the registry, since killing the exec
// client would leave it running inside the container after the lock is released.
TEST_F(GCTest, StuckCollectorIsEndedByARegistryRestart) {
  struct Case {
    std::string name;
    int restart_exit;
    std::string error;
  } cases[] = {
      {"restart works", 0,
       "registry garbage-collect: still running after 2s; the registry was restarted to end it"},
      {"restart fails", 1,
       "registry garbage-collect: still running after 2s; restarting the registry to end it: "
       "engine gone"},
  };
  // Long enough that a loaded machine has started the fake exec (and recorded it) before the
  // time runs out.
  opts_.collect_timeout = std::chrono::seconds(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb_.SetTable(
        "docker",
        json{{"rules", json::array({{{"match", "^exec "}, {"sleep_ms", 60000}},
                                    {{"match", "^restart stavelin-registry$"},
                                     {"exit", c.restart_exit},
                                     {"stderr", c.restart_exit ? "engine gone\n" : ""}}})}});
    fb_.ClearCalls("docker");
    reg_.Add("shop", {tagAt("a", 1), tagAt("b", 2)});
    auto started = std::chrono::steady_clock::now();
    auto r = gc(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    auto calls = fb_.Calls("docker");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].Line(), "restart stavelin-registry");
    // The lock is free again for the next push.
    EXPECT_TRUE(
        base::FileLock::Lock(dir_.Sub("locks/registry.lock"), std::chrono::milliseconds(0)));
  }
}

TEST_F(GCTest, WaitsForThePushLock) {
  reg_.Add("shop", {tagAt("a", 1), tagAt("b", 2)});
  auto held = base::FileLock::Lock(dir_.Sub("locks/registry.lock"), std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  auto r = gc(1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("waiting for the registry lock: "))
      << r.error().message;
  EXPECT_TRUE(reg_.Stub().Calls().empty());
  EXPECT_TRUE(fb_.Calls("docker").empty());
  held->Unlock();
  ASSERT_TRUE(gc(1));
  EXPECT_EQ(reg_.Tags("shop"), (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace stavelin::deploy
