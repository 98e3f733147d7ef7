#include "internal/deploy/registry_gc.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/deploy/deployer.h"
#include "internal/deploy/registry.h"
#include "internal/deploy/registry_internal.h"
#include "internal/state/config.h"

namespace stavelin::deploy {
namespace {

using base::json::Value;

// Every manifest kind a push may leave: an image manifest, or an index (a manifest list) that
// names one manifest per platform, as Docker's containerd image store pushes and as any image
// with attestations is. Asked without the index types, the registry refuses an OCI index
// ("OCI index found, but accept header does not support OCI indexes") and answers a manifest
// list with the manifest of one platform, whose digest is not the tag's.
constexpr const char* kManifestAccept =
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json";

// The catalog and tag lists come in pages (the catalog 100 names a page), each announcing the
// next in a Link header; a registry that never stops announcing one is not followed for ever.
constexpr int kMaxPages = 1000;

// nextPage is the path and query of the page that a Link header names with rel="next"
// ("</v2/_catalog?last=web&n=100>; rel=\"next\""), empty when it names none.
std::string nextPage(std::string_view link) {
  if (link.find("rel=\"next\"") == std::string_view::npos) return "";
  const auto open = link.find('<');
  const auto close = link.find('>', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return "";
  std::string_view target = link.substr(open + 1, close - open - 1);
  // An absolute address is followed on the registry we talk to, by its path alone.
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
    const auto path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  return target.starts_with("/v2/") ? std::string(target) : "";
}

const Value* member(const Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

struct manifestDetails {
  std::string digest;
  std::optional<Created> created;
  std::vector<std::string> children;
};

// imageChild is the manifest of an index whose time counts: the first one for a real
// platform, skipping the attestations (platform unknown/unknown) that builds add.
std::string imageChild(const Value& manifests) {
  for (const auto& m : manifests) {
    const Value* digest = member(m, "digest");
    if (digest == nullptr || !digest->is_string()) continue;
    if (const Value* platform = member(m, "platform")) {
      const Value* os = member(*platform, "os");
      if (os != nullptr && os->is_string() && os->get<std::string>() == "unknown") continue;
    }
    return digest->get<std::string>();
  }
  return "";
}

class registryClient {
 public:
  registryClient(std::string base, RegistryCredentials creds, std::chrono::milliseconds timeout)
      : base_(std::move(base)), creds_(std::move(creds)), timeout_(timeout) {}

  // get fetches a JSON document and hands back the Docker-Content-Digest header with it, and
  // the path of the next page when next is given.
  [[nodiscard]] base::Result<std::string> get(const std::string& path, Value& target,
                                              std::string* next = nullptr) const {
    auto req = request("GET", path);
    req.headers.emplace_back("Accept", kManifestAccept);
    auto resp = base::HttpDo(req);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status < 200 || resp->status > 299)
      return base::Failf("GET {}: {}", path, resp->status_text);
    std::string digest = resp->Header("Docker-Content-Digest");
    if (next != nullptr) *next = nextPage(resp->Header("Link"));
    auto parsed = base::json::Parse(resp->body);
    if (!parsed) return std::unexpected(parsed.error());
    target = std::move(*parsed);
    return digest;
  }

  // names reads every page of a list of names (the catalog, a tag list).
  [[nodiscard]] base::Result<std::vector<std::string>> names(const std::string& path,
                                                             const char* key) const {
    std::vector<std::string> all;
    std::string at = path;
    for (int page = 0; !at.empty(); ++page) {
      if (page == kMaxPages) return base::Failf("GET {}: more than {} pages", path, kMaxPages);
      Value listing;
      std::string next;
      if (auto got = get(at, listing, &next); !got) return std::unexpected(got.error());
      auto list = stringList(listing, key);
      if (!list) return std::unexpected(list.error());
      all.insert(all.end(), list->begin(), list->end());
      at = next;
    }
    return all;
  }

  // manifestInfo is the tag's manifest digest and the image's creation time: from the
  // configuration blob, else from the manifest's first history entry, else none. For an index
  // the time is its image's, and its manifests are handed back with it.
  [[nodiscard]] base::Result<manifestDetails> manifestInfo(const std::string& repo,
                                                           const std::string& tag) const {
    Value manifest;
    auto digest = get("/v2/" + repo + "/manifests/" + tag, manifest);
    if (!digest) return std::unexpected(digest.error());
    const Value* manifests = member(manifest, "manifests");
    if (manifests == nullptr) {
      auto created = imageCreated(repo, manifest);
      if (!created) return std::unexpected(created.error());
      return manifestDetails{.digest = *digest, .created = *created};
    }
    if (!manifests->is_array()) {
      return base::Failf("json: cannot unmarshal {} into field manifests",
                         base::json::TypeName(*manifests));
    }
    manifestDetails details{.digest = *digest};
    for (const auto& m : *manifests) {
      const Value* d = member(m, "digest");
      if (d == nullptr || !d->is_string())
        return base::Failf("json: cannot unmarshal {} into field manifests.digest",
                           base::json::TypeName(d == nullptr ? Value() : *d));
      details.children.push_back(d->get<std::string>());
    }
    if (const std::string child = imageChild(*manifests); !child.empty()) {
      Value image;
      if (auto got = get("/v2/" + repo + "/manifests/" + child, image); !got)
        return std::unexpected(got.error());
      auto created = imageCreated(repo, image);
      if (!created) return std::unexpected(created.error());
      details.created = *created;
    }
    return details;
  }

  // imageCreated is an image manifest's creation time: from its configuration blob, else from
  // its first history entry, else none.
  [[nodiscard]] base::Result<std::optional<Created>> imageCreated(const std::string& repo,
                                                                  const Value& manifest) const {
    if (!manifest.is_object()) {
      return base::Failf("json: cannot unmarshal {} into a manifest",
                         base::json::TypeName(manifest));
    }
    std::string config_digest;
    if (const Value* config = member(manifest, "config")) {
      if (!config->is_object())
        return base::Failf("json: cannot unmarshal {} into field config",
                           base::json::TypeName(*config));
      if (const Value* d = member(*config, "digest")) {
        if (!d->is_string())
          return base::Failf("json: cannot unmarshal {} into field config.digest",
                             base::json::TypeName(*d));
        config_digest = d->get<std::string>();
      }
    }
    std::optional<Created> from_history;
    if (const Value* history = member(manifest, "history")) {
      if (!history->is_array())
        return base::Failf("json: cannot unmarshal {} into field history",
                           base::json::TypeName(*history));
      for (size_t i = 0; i < history->size(); ++i) {
        auto created = parseCreated(member((*history)[i], "created"));
        if (!created) return std::unexpected(created.error());
        if (i == 0) from_history = *created;
      }
    }
    if (!config_digest.empty()) {
      auto resp = base::HttpDo(request("GET", "/v2/" + repo + "/blobs/" + config_digest));
      if (resp && resp->status >= 200 && resp->status <= 299) {
        auto blob = base::json::Parse(resp->body);
        if (blob && blob->is_object()) {
          auto created = parseCreated(member(*blob, "created"));
          if (created && *created) return *created;
        }
      }
    }
    return from_history;
  }

  [[nodiscard]] base::Result<> deleteManifest(const std::string& repo,
                                              const std::string& digest) const {
    auto resp = base::HttpDo(request("DELETE", "/v2/" + repo + "/manifests/" + digest));
    if (!resp) return std::unexpected(resp.error());
    if (resp->status < 200 || resp->status > 299)
      return base::Failf("DELETE {}: {}", digest, resp->status_text);
    return base::Ok();
  }

 private:
  [[nodiscard]] base::HttpRequest request(const char* method, const std::string& path) const {
    return base::HttpRequest{.method = method,
                             .url = base_ + path,
                             .timeout = timeout_,
                             .user = creds_.user,
                             .password = creds_.password};
  }

  std::string base_;
  RegistryCredentials creds_;
  std::chrono::milliseconds timeout_;
};

// gcTags deletes the manifests of the older tags and returns how many it deleted.
base::Result<int> gcTags(const registryClient& client, int keep, std::ostream& w) {
  auto repos = client.names("/v2/_catalog", "repositories");
  if (!repos) return base::WrapFail(repos.error(), "registry catalog");
  int deletions = 0;

  for (const auto& repo : *repos) {
    auto tags = client.names("/v2/" + repo + "/tags/list", "tags");
    if (!tags) {
      w << fmt::format("registry gc: skipping {}: {}\n", repo, tags.error().message);
      continue;
    }
    if (static_cast<int>(tags->size()) <= keep) continue;

    std::vector<tagInfo> infos;
    for (const auto& tag : *tags) {
      auto info = client.manifestInfo(repo, tag);
      if (!info) {
        // Neither kept nor deleted: a tag we cannot read is left as it is.
        w << fmt::format("registry gc: skipping {}:{}: {}\n", repo, tag, info.error().message);
        continue;
      }
      infos.push_back(tagInfo{.tag = tag,
                              .digest = info->digest,
                              .created = info->created,
                              .children = std::move(info->children)});
    }
    if (static_cast<int>(infos.size()) <= keep) continue;

    newestFirst(infos);
    // Several tags can name one manifest, and deleting it removes them all: a digest that a
    // kept tag names is never deleted, nor a manifest that a kept index names.
    std::set<std::string> kept, deleted;
    for (int i = 0; i < keep; ++i) {
      const tagInfo& t = infos[static_cast<size_t>(i)];
      kept.insert(t.digest);
      kept.insert(t.children.begin(), t.children.end());
    }
    for (size_t i = static_cast<size_t>(keep); i < infos.size(); ++i) {
      const tagInfo& t = infos[i];
      if (kept.contains(t.digest) || deleted.contains(t.digest)) continue;
      if (auto r = client.deleteManifest(repo, t.digest); !r) {
        w << fmt::format("registry gc: could not delete {}:{}: {}\n", repo, t.tag,
                         r.error().message);
        continue;
      }
      deleted.insert(t.digest);
      ++deletions;
      w << fmt::format("registry gc: deleted {}:{} ({})\n", repo, t.tag,
                       t.created ? t.created->date : "0001-01-01");
      // An index's manifests stay in the repository after the index goes, and with them every
      // layer they name: they go too, after the index that names them.
      for (const auto& child : t.children) {
        if (kept.contains(child) || deleted.contains(child)) continue;
        if (auto r = client.deleteManifest(repo, child); !r) {
          w << fmt::format("registry gc: could not delete {}@{}: {}\n", repo, child,
                           r.error().message);
          continue;
        }
        deleted.insert(child);
      }
    }
  }
  return deletions;
}

// stopCollector ends a collector that ran out of time. Killing `docker exec` ends only the
// client: the collector would go on inside the container, freeing layers after the lock is
// released and pushes have begun again. Restarting the container ends every process in it.
// restartRegistry restarts the registry container; its error is docker's output.
base::Result<> restartRegistry(const GCOptions& opts) {
  auto cmd = Deployer{}.Docker({"restart", kRegistryContainer});
  if (!cmd) return std::unexpected(cmd.error());
  cmd->combined = true;
  cmd->timeout = opts.restart_timeout;
  auto restarted = base::Run(*cmd);
  if (!restarted.ok()) {
    std::string out(base::TrimSpace(restarted.out));
    if (out.empty()) out = restarted.error->message;
    return base::Fail(out);
  }
  return base::Ok();
}

base::Result<> stopCollector(const GCOptions& opts) {
  const std::string why = fmt::format("registry garbage-collect: still running after {}",
                                      base::FormatDuration(opts.collect_timeout));
  if (auto r = restartRegistry(opts); !r)
    return base::Failf("{}; restarting the registry to end it: {}", why, r.error().message);
  return base::Failf("{}; the registry was restarted to end it", why);
}

}  // namespace

base::Result<std::optional<Created>> parseCreated(const Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    return base::Failf("json: cannot unmarshal {} into a time", base::json::TypeName(*v));
  }
  const std::string text = v->get<std::string>();
  if (text.starts_with("0001-01-01T00:00:00Z")) return std::nullopt;
  auto at = base::ParseRFC3339(text);
  if (!at) return std::unexpected(at.error());
  return Created{.at = *at, .date = text.substr(0, 10)};
}

base::Result<std::vector<std::string>> stringList(const Value& obj, const char* key) {
  if (!obj.is_object())
    return base::Failf("json: cannot unmarshal {} into an object", base::json::TypeName(obj));
  std::vector<std::string> out;
  const Value* list = member(obj, key);
  if (list == nullptr) return out;
  if (!list->is_array())
    return base::Failf("json: cannot unmarshal {} into field {}", base::json::TypeName(*list), key);
  for (const auto& item : *list) {
    if (!item.is_string())
      return base::Failf("json: cannot unmarshal {} into field {}", base::json::TypeName(item),
                         key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

void newestFirst(std::vector<tagInfo>& infos) {
  std::stable_sort(infos.begin(), infos.end(), [](const tagInfo& a, const tagInfo& b) {
    if (!a.created || !b.created) return a.created.has_value() && !b.created.has_value();
    return a.created->at > b.created->at;
  });
}

base::Result<> GCRegistry(const std::string& data_dir, const std::string& address, int keep,
                          std::ostream& w) {
  return GCRegistry(data_dir, address, keep, w, GCOptions{});
}

base::Result<> GCRegistry(const std::string& data_dir, const std::string& address, int keep,
                          std::ostream& w, const GCOptions& opts) {
  // The address becomes the URL that the registry's password is sent to.
  if (auto ok = state::CheckRegistryAddr(address); !ok) return ok;
  auto creds = RegistryCreds(data_dir);
  if (!creds) return std::unexpected(creds.error());
  const registryClient client(registryAPIBase(address, opts.api_base), *creds,
                              opts.request_timeout);
  if (keep <= 0) keep = 1;

  // The collector frees every layer that no manifest names yet, which includes the layers of a
  // push still in progress; pushes take the same lock.
  auto lock = lockRegistry(data_dir, opts.lock_wait);
  if (!lock) return std::unexpected(lock.error());
  auto deletions = gcTags(client, keep, w);
  if (!deletions) return std::unexpected(deletions.error());

  auto cmd = Deployer{}.Docker({"exec", kRegistryContainer, "registry", "garbage-collect",
                                "/etc/distribution/config.yml", "-q"});
  if (!cmd) return std::unexpected(cmd.error());
  cmd->stdout_writer = &w;
  cmd->combined = true;
  cmd->timeout = opts.collect_timeout;
  auto ran = base::Run(*cmd);
  if (ran.timed_out) return stopCollector(opts);
  if (!ran.ok()) return base::WrapFail(*ran.error, "registry garbage-collect");
  // The registry keeps what it knows of its layers in memory. After the collector has removed
  // the layers of deleted manifests it would still answer that they exist, so the next push of
  // an image that has them skips them ("Layer already exists") and leaves a manifest that no
  // node can pull. A restart, still under the lock, makes it forget; whoever comes next finds
  // it serving again.
  if (*deletions > 0) {
    if (auto r = restartRegistry(opts); !r)
      return base::Failf("restarting registry after garbage-collect: {}", r.error().message);
    const RegistryOptions ready{.ready_tries = opts.ready_tries,
                                .ready_pause = opts.ready_pause,
                                .api_base = opts.api_base};
    if (auto r = waitRegistry(address, ready); !r)
      return base::WrapFail(r.error(), "after garbage-collect");
  }
  return base::Ok();
}

}  // namespace stavelin::deploy
