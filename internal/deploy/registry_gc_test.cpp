#include "internal/deploy/registry_gc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::deploy {
namespace {

using nlohmann::json;

constexpr const char* kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
constexpr const char* kOCIIndex = "application/vnd.oci.image.index.v1+json";
constexpr const char* kDockerList = "application/vnd.docker.distribution.manifest.list.v2+json";

// One manifest that an index names: an image for a platform, or an attestation.
struct FakeChild {
  std::string digest;
  std::string blob_created;  // of the image's configuration blob
  bool attestation = false;  // platform unknown/unknown, as builds add them
};

// One tag of the fake registry: the manifest it names and where its creation time is kept.
struct FakeTag {
  std::string tag;
  std::string digest;
  std::string blob_created;     // "created" of the configuration blob; empty = none
  std::string history_created;  // "created" of the first history entry; empty = no history
  bool blob_missing = false;    // the blob answers 404
  // The manifest's media type: an OCI image manifest, or an OCI index or Docker manifest list
  // that names children.
  std::string media_type = kOCIManifest;
  std::vector<FakeChild> children;
};

// FakeRegistry serves the registry API on a loopback stub as distribution 2.8 does (checked
// against Debian's docker-registry on loopback): the catalog in pages of 100 (or ?n=) after
// ?last=, each but the last with a Link header to the next; tag lists; manifests by tag or
// digest only for an Accept header that lists their type, except that a manifest list asked
// for without its type answers with its linux/amd64 manifest and that manifest's digest;
// configuration blobs; DELETE by digest, which leaves the manifests an index names in place.
// Everything is behind basic authentication.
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
                   std::vector<std::string> sorted(order_.begin(), order_.end());
                   std::sort(sorted.begin(), sorted.end());
                   page(req, res, "/v2/_catalog", sorted, 100, [](json names) {
                     return json{{"repositories", std::move(names)}};
                   });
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
                   std::vector<std::string> tags;
                   for (const auto& t : repos_[repo]) tags.push_back(t.tag);
                   // Version 2.8 pages a tag list only when asked to with ?n=.
                   page(req, res, "/v2/" + repo + "/tags/list", tags, 0, [repo](json names) {
                     return json{{"name", repo}, {"tags", std::move(names)}};
                   });
                 });
    stub_.Handle("GET", "/v2/(.+)/manifests/(.+)",
                 [this, guard](const httplib::Request& req, httplib::Response& res) {
                   if (!guard(req, res)) return;
                   std::lock_guard lock(mu_);
                   auto [repo, ref] = split(req.path, "/manifests/");
                   const std::set<std::string> accepted =
                       acceptList(req.get_header_value("Accept"));
                   for (const auto& t : repos_[repo]) {
                     if (t.tag == ref || t.digest == ref) {
                       if (t.media_type == kDockerList && !accepted.contains(kDockerList)) {
                         const FakeChild* image = nullptr;
                         for (const auto& c : t.children)
                           if (!c.attestation) image = &c;
                         if (image != nullptr) return serveChild(res, *image, accepted);
                       }
                       return serve(res, t, accepted);
                     }
                   }
                   for (const auto& t : repos_[repo])
                     for (const auto& c : t.children)
                       if (c.digest == ref && present_.contains(c.digest))
                         return serveChild(res, c, accepted);
                   for (const auto& [digest, c] : orphans_[repo])
                     if (digest == ref) return serveChild(res, c, accepted);
                   unknown(res, "manifest unknown");
                 });
    stub_.Handle("GET", "/v2/(.+)/blobs/(.+)",
                 [this, guard](const httplib::Request& req, httplib::Response& res) {
                   if (!guard(req, res)) return;
                   std::lock_guard lock(mu_);
                   auto [repo, digest] = split(req.path, "/blobs/");
                   auto blob = [&](const std::string& created) {
                     json b = {{"architecture", "amd64"}, {"os", "linux"}};
                     if (!created.empty()) b["created"] = created;
                     res.set_content(b.dump(), "application/octet-stream");
                   };
                   for (const auto& t : repos_[repo]) {
                     for (const auto& c : t.children)
                       if ("sha256:cfg-" + c.digest == digest) return blob(c.blob_created);
                     if ("sha256:cfg-" + t.tag != digest) continue;
                     if (t.blob_missing) break;
                     return blob(t.blob_created);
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
                   bool found = present_.erase(digest) > 0;
                   found |= orphans_[repo].erase(digest) > 0;
                   for (const auto& t : tags) {
                     if (t.digest != digest) continue;
                     // The index goes; what it names stays, untagged.
                     for (const auto& c : t.children)
                       if (present_.contains(c.digest)) orphans_[repo][c.digest] = c;
                     found = true;
                   }
                   std::erase_if(tags, [&](const FakeTag& t) { return t.digest == digest; });
                   res.status = found ? 202 : 404;
                 });
  }

  void Add(const std::string& repo, std::vector<FakeTag> tags) {
    std::lock_guard lock(mu_);
    order_.insert(repo);
    for (const auto& t : tags) {
      present_.insert(t.digest);
      for (const auto& c : t.children) present_.insert(c.digest);
    }
    repos_[repo] = std::move(tags);
  }
  std::vector<std::string> Tags(const std::string& repo) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& t : repos_[repo]) out.push_back(t.tag);
    return out;
  }
  // Manifests lists every manifest the repository still holds, tagged or not, sorted.
  std::vector<std::string> Manifests(const std::string& repo) {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& t : repos_[repo]) {
      out.insert(t.digest);
      for (const auto& c : t.children)
        if (present_.contains(c.digest)) out.insert(c.digest);
    }
    for (const auto& [digest, c] : orphans_[repo]) out.insert(digest);
    return {out.begin(), out.end()};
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
  // acceptList is the media types an Accept header lists, without their parameters.
  static std::set<std::string> acceptList(const std::string& header) {
    std::set<std::string> out;
    for (const auto& part : base::Split(header, ",")) {
      std::string_view type = base::TrimSpace(part);
      type = base::TrimSpace(type.substr(0, type.find(';')));
      if (!type.empty()) out.emplace(type);
    }
    return out;
  }
  static void unknown(httplib::Response& res, const std::string& message) {
    res.status = 404;
    res.set_content(
        json{{"errors", json::array({{{"code", "MANIFEST_UNKNOWN"}, {"message", message}}})}}
            .dump(),
        "application/json; charset=utf-8");
  }
  // page answers the names after ?last= (up to ?n=, else up to limit, 0 meaning all), with a
  // Link header to the next page when names remain.
  static void page(const httplib::Request& req, httplib::Response& res, const std::string& path,
                   const std::vector<std::string>& all, size_t limit,
                   const std::function<json(json)>& body) {
    size_t n = limit;
    if (req.has_param("n")) n = std::stoul(req.get_param_value("n"));
    auto from = all.begin();
    if (req.has_param("last"))
      from = std::upper_bound(all.begin(), all.end(), req.get_param_value("last"));
    json names = json::array();
    auto at = from;
    for (; at != all.end() && (n == 0 || names.size() < n); ++at) names.push_back(*at);
    if (at != all.end() && n != 0) {
      res.set_header("Link", fmt::format("<{}?last={}&n={}>; rel=\"next\"", path,
                                         names.back().get<std::string>(), n));
    }
    res.set_content(body(std::move(names)).dump(), "application/json; charset=utf-8");
  }
  void serve(httplib::Response& res, const FakeTag& t, const std::set<std::string>& accepted) {
    if (!accepted.contains(t.media_type)) {
      return unknown(res, t.media_type == kOCIIndex
                              ? "OCI index found, but accept header does not support OCI indexes"
                              : "OCI manifest found, but accept header does not support OCI "
                                "manifests");
    }
    json m = {{"schemaVersion", 2}, {"mediaType", t.media_type}};
    if (t.children.empty()) {
      m["config"] = {{"digest", "sha256:cfg-" + t.tag}};
      if (!t.history_created.empty())
        m["history"] =
            json::array({{{"created", t.history_created}}, {{"created", "2020-01-01T00:00:00Z"}}});
    } else {
      m["manifests"] = json::array();
      for (const auto& c : t.children) {
        json entry = {{"mediaType", kOCIManifest}, {"digest", c.digest}, {"size", 500}};
        entry["platform"] = c.attestation ? json{{"architecture", "unknown"}, {"os", "unknown"}}
                                          : json{{"architecture", "amd64"}, {"os", "linux"}};
        if (c.attestation)
          entry["annotations"] = {{"vnd.docker.reference.type", "attestation-manifest"}};
        m["manifests"].push_back(entry);
      }
    }
    res.set_header("Docker-Content-Digest", t.digest);
    res.set_content(m.dump(), t.media_type);
  }
  static void serveChild(httplib::Response& res, const FakeChild& c,
                         const std::set<std::string>& accepted) {
    if (!accepted.contains(kOCIManifest))
      return unknown(res, "OCI manifest found, but accept header does not support OCI manifests");
    json m = {{"schemaVersion", 2},
              {"mediaType", kOCIManifest},
              {"config", {{"digest", "sha256:cfg-" + c.digest}}}};
    res.set_header("Docker-Content-Digest", c.digest);
    res.set_content(m.dump(), kOCIManifest);
  }

  testkit::HttpStub stub_;
  // Guards the repositories and the injected failures.
  std::mutex mu_;
  std::set<std::string> order_;
  std::map<std::string, std::vector<FakeTag>> repos_;
  std::set<std::string> present_;  // digests of the manifests not deleted
  std::map<std::string, std::map<std::string, FakeChild>> orphans_;  // untagged, by repository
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
    fb_.SetTable(
        "docker",
        json{{"rules", json::array({{{"match",
                                      "^exec stavelin-registry registry garbage-collect "
                                      "/etc/distribution/config.yml -q$"},
                                     {"exit", 0},
                                     {"stdout", "collector: 3 blobs eligible\n"}},
                                    {{"match", "^restart stavelin-registry$"}, {"exit", 0}}})},
             {"default", {{"exit", 1}, {"stderr", "unexpected docker call\n"}}}});
    fb_.UsePath();
    opts_.api_base = reg_.Stub().URL();
    opts_.lock_wait = std::chrono::milliseconds(0);
    opts_.ready_tries = 2;
    opts_.ready_pause = std::chrono::milliseconds(0);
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
  ASSERT_EQ(exec.size(), 2u);
  EXPECT_EQ(exec[0].Line(),
            "exec stavelin-registry registry garbage-collect /etc/distribution/config.yml -q");
  EXPECT_EQ(exec[1].Line(), "restart stavelin-registry");
}

// The registry remembers in memory which layers it holds: once the collector has freed some, it
// must be restarted, or the next push of an image with those layers skips them and leaves a
// manifest that cannot be pulled. Nothing deleted, nothing freed: no restart.
TEST_F(GCTest, RegistryRestartsAfterACollectionThatDeleted) {
  struct Case {
    std::string name;
    int tags;
    int restart_exit;
    std::vector<std::string> calls;
    std::string error;  // empty: success
  };
  const std::string collect =
      "exec stavelin-registry registry garbage-collect /etc/distribution/config.yml -q";
  for (const auto& c :
       std::vector<Case>{{"nothing deleted", 2, 0, {collect}, ""},
                         {"deleted", 3, 0, {collect, "restart stavelin-registry"}, ""},
                         {"restart fails",
                          3,
                          1,
                          {collect, "restart stavelin-registry"},
                          "restarting registry after garbage-collect: engine gone"}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    ASSERT_TRUE(secrets::Set(dir.Path(), std::string(secrets::kReservedSet),
                             {{"REGISTRY_USER", "ci"}, {"REGISTRY_PASSWORD", "pw"}}));
    FakeRegistry reg;
    std::vector<FakeTag> tags;
    for (int i = 1; i <= c.tags; ++i) tags.push_back(tagAt(fmt::format("c{}", i), i));
    reg.Add("shop", tags);
    fb_.SetTable(
        "docker",
        json{{"rules", json::array({{{"match", "^exec "}, {"exit", 0}},
                                    {{"match", "^restart stavelin-registry$"},
                                     {"exit", c.restart_exit},
                                     {"stderr", c.restart_exit ? "engine gone\n" : ""}}})}});
    fb_.ClearCalls("docker");
    GCOptions opts = opts_;
    opts.api_base = reg.Stub().URL();
    auto r = GCRegistry(dir.Path(), "registry.tail:5000", 2, w_, opts);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    std::vector<std::string> lines;
    for (const auto& call : fb_.Calls("docker")) lines.push_back(call.Line());
    EXPECT_EQ(lines, c.calls);
  }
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

// indexAt is a tag as Docker's containerd image store pushes it: an OCI index that names the
// image's manifest and an attestation.
FakeTag indexAt(const std::string& tag, int day, std::string media_type = kOCIIndex) {
  const std::string date = "2024-05-" + fmt::format("{:02d}", day) + "T10:00:00Z";
  return FakeTag{.tag = tag,
                 .digest = "sha256:i-" + tag,
                 .media_type = std::move(media_type),
                 .children = {{.digest = "sha256:a-" + tag, .attestation = true},
                              {.digest = "sha256:m-" + tag, .blob_created = date}}};
}

TEST_F(GCTest, IndexTagsGoWithTheManifestsTheyName) {
  // Listed out of time order; the image's time decides, read through the index.
  reg_.Add("shop", {indexAt("c2", 2), indexAt("c4", 4), indexAt("c1", 1), indexAt("c3", 3)});
  // A manifest list as older Docker pushes it, beside a plain manifest.
  reg_.Add("blog", {indexAt("b1", 1, kDockerList), tagAt("b2", 2)});
  auto r = gc(2);
  ASSERT_TRUE(r) << r.error().message;

  EXPECT_EQ(reg_.Tags("shop"), (std::vector<std::string>{"c4", "c3"}));
  EXPECT_EQ(reg_.Manifests("shop"),
            (std::vector<std::string>{"sha256:a-c3", "sha256:a-c4", "sha256:i-c3", "sha256:i-c4",
                                      "sha256:m-c3", "sha256:m-c4"}));
  EXPECT_EQ(reg_.Deletes(),
            (std::vector<std::string>{
                "/v2/shop/manifests/sha256:i-c2", "/v2/shop/manifests/sha256:a-c2",
                "/v2/shop/manifests/sha256:m-c2", "/v2/shop/manifests/sha256:i-c1",
                "/v2/shop/manifests/sha256:a-c1", "/v2/shop/manifests/sha256:m-c1"}));
  EXPECT_EQ(w_.str(),
            "registry gc: deleted shop:c2 (2024-05-02)\n"
            "registry gc: deleted shop:c1 (2024-05-01)\n"
            "collector: 3 blobs eligible\n");
  EXPECT_EQ(reg_.Tags("blog"), (std::vector<std::string>{"b1", "b2"}));

  // With one to keep, the list goes as the tag names it, not only its image.
  w_.str("");
  ASSERT_TRUE(gc(1));
  EXPECT_EQ(reg_.Tags("blog"), (std::vector<std::string>{"b2"}));
  EXPECT_EQ(reg_.Manifests("blog"), (std::vector<std::string>{"sha256:m-b2"}));
  EXPECT_EQ(w_.str(),
            "registry gc: deleted blog:b1 (2024-05-01)\n"
            "registry gc: deleted shop:c3 (2024-05-03)\n"
            "collector: 3 blobs eligible\n");
}

// A manifest that a kept index names stays, also when another tag names it on its own (the
// same image, so the same time).
TEST_F(GCTest, ManifestsThatAKeptIndexNamesStay) {
  FakeTag base = tagAt("base", 3);
  base.digest = "sha256:m-c3";
  reg_.Add("shop", {indexAt("c1", 1), indexAt("c3", 3), base});
  ASSERT_TRUE(gc(1));
  EXPECT_EQ(reg_.Tags("shop"), (std::vector<std::string>{"c3", "base"}));
  EXPECT_EQ(reg_.Manifests("shop"),
            (std::vector<std::string>{"sha256:a-c3", "sha256:i-c3", "sha256:m-c3"}));
  EXPECT_EQ(w_.str(), "registry gc: deleted shop:c1 (2024-05-01)\ncollector: 3 blobs eligible\n");
}

// The catalog comes in pages of 100: a repository on a later page is collected too.
TEST_F(GCTest, EveryPageOfTheCatalogIsRead) {
  for (int i = 0; i < 120; ++i)
    reg_.Add(fmt::format("app{:03}", i), {tagAt(fmt::format("a{}", i), 1), tagAt("b", 2)});
  ASSERT_TRUE(gc(1));
  EXPECT_EQ(reg_.Tags("app000"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(reg_.Tags("app119"), (std::vector<std::string>{"b"}));
  int catalogs = 0;
  for (const auto& c : reg_.Stub().Calls()) catalogs += c.path == "/v2/_catalog";
  EXPECT_EQ(catalogs, 2);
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

// The address becomes the URL that the password goes to: one that is no host and port is
// refused before any request.
TEST_F(GCTest, AnAddressThatIsNoHostAndPortIsRefused) {
  auto r = GCRegistry(dir_.Path(), "registry.tail:5000@198.51.100.7", 1, w_, opts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "invalid registryAddr \"registry.tail:5000@198.51.100.7\" (host:port, such as "
            "100.64.0.1:5000)");
  EXPECT_TRUE(reg_.Stub().Calls().empty());
  EXPECT_TRUE(fb_.Calls("docker").empty());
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
