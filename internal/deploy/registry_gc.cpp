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

namespace stavelin::deploy {
namespace {

using base::json::Value;

// Both manifest kinds that our builds push; a registry asked for neither would answer with an
// older schema whose digest is not the one to delete.
constexpr const char* kManifestAccept =
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json";

const Value* member(const Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

struct manifestDetails {
  std::string digest;
  std::optional<Created> created;
};

class registryClient {
 public:
  registryClient(std::string base, RegistryCredentials creds, std::chrono::milliseconds timeout)
      : base_(std::move(base)), creds_(std::move(creds)), timeout_(timeout) {}

  // get fetches a JSON document and hands back the Docker-Content-Digest header with it.
  [[nodiscard]] base::Result<std::string> get(const std::string& path, Value& target) const {
    auto req = request("GET", path);
    req.headers.emplace_back("Accept", kManifestAccept);
    auto resp = base::HttpDo(req);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status < 200 || resp->status > 299)
      return base::Failf("GET {}: {}", path, resp->status_text);
    std::string digest = resp->Header("Docker-Content-Digest");
    auto parsed = base::json::Parse(resp->body);
    if (!parsed) return std::unexpected(parsed.error());
    target = std::move(*parsed);
    return digest;
  }

  // manifestInfo is the tag's manifest digest and the image's creation time: from the
  // configuration blob, else from the manifest's first history entry, else none.
  [[nodiscard]] base::Result<manifestDetails> manifestInfo(const std::string& repo,
                                                           const std::string& tag) const {
    Value manifest;
    auto digest = get("/v2/" + repo + "/manifests/" + tag, manifest);
    if (!digest) return std::unexpected(digest.error());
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
          if (created && *created) return manifestDetails{.digest = *digest, .created = *created};
        }
      }
    }
    return manifestDetails{.digest = *digest, .created = from_history};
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

base::Result<> gcTags(const registryClient& client, int keep, std::ostream& w) {
  Value catalog;
  if (auto r = client.get("/v2/_catalog", catalog); !r)
    return base::WrapFail(r.error(), "registry catalog");
  auto repos = stringList(catalog, "repositories");
  if (!repos) return base::WrapFail(repos.error(), "registry catalog");

  for (const auto& repo : *repos) {
    Value listing;
    base::Result<std::vector<std::string>> tags;
    if (auto got = client.get("/v2/" + repo + "/tags/list", listing); got) {
      tags = stringList(listing, "tags");
    } else {
      tags = std::unexpected(got.error());
    }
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
      infos.push_back(tagInfo{.tag = tag, .digest = info->digest, .created = info->created});
    }
    if (static_cast<int>(infos.size()) <= keep) continue;

    newestFirst(infos);
    // Several tags can name one manifest, and deleting it removes them all: a digest that a
    // kept tag names is never deleted.
    std::set<std::string> kept, deleted;
    for (int i = 0; i < keep; ++i) kept.insert(infos[static_cast<size_t>(i)].digest);
    for (size_t i = static_cast<size_t>(keep); i < infos.size(); ++i) {
      const tagInfo& t = infos[i];
      if (kept.contains(t.digest) || deleted.contains(t.digest)) continue;
      if (auto r = client.deleteManifest(repo, t.digest); !r) {
        w << fmt::format("registry gc: could not delete {}:{}: {}\n", repo, t.tag,
                         r.error().message);
        continue;
      }
      deleted.insert(t.digest);
      w << fmt::format("registry gc: deleted {}:{} ({})\n", repo, t.tag,
                       t.created ? t.created->date : "0001-01-01");
    }
  }
  return base::Ok();
}

// stopCollector ends a collector that ran out of time. Killing `docker exec` ends only the
// client: the collector would go on inside the container, freeing layers after the lock is
// released and pushes have begun again. Restarting the container ends every process in it.
base::Result<> stopCollector(const GCOptions& opts) {
  const std::string why = fmt::format("registry garbage-collect: still running after {}",
                                      base::FormatDuration(opts.collect_timeout));
  auto cmd = Deployer{}.Docker({"restart", kRegistryContainer});
  if (!cmd)
    return base::Failf("{}; restarting the registry to end it: {}", why, cmd.error().message);
  cmd->combined = true;
  cmd->timeout = opts.restart_timeout;
  auto restarted = base::Run(*cmd);
  if (!restarted.ok()) {
    std::string out(base::TrimSpace(restarted.out));
    if (out.empty()) out = restarted.error->message;
    return base::Failf("{}; restarting the registry to end it: {}", why, out);
  }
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
  auto creds = RegistryCreds(data_dir);
  if (!creds) return std::unexpected(creds.error());
  const registryClient client(registryAPIBase(address, opts.api_base), *creds,
                              opts.request_timeout);
  if (keep <= 0) keep = 1;

  // The collector frees every layer that no manifest names yet, which includes the layers of a
  // push still in progress; pushes take the same lock.
  auto lock = lockRegistry(data_dir, opts.lock_wait);
  if (!lock) return std::unexpected(lock.error());
  if (auto r = gcTags(client, keep, w); !r) return r;

  auto cmd = Deployer{}.Docker({"exec", kRegistryContainer, "registry", "garbage-collect",
                                "/etc/distribution/config.yml", "-q"});
  if (!cmd) return std::unexpected(cmd.error());
  cmd->stdout_writer = &w;
  cmd->combined = true;
  cmd->timeout = opts.collect_timeout;
  auto ran = base::Run(*cmd);
  if (ran.timed_out) return stopCollector(opts);
  if (!ran.ok()) return base::WrapFail(*ran.error, "registry garbage-collect");
  return base::Ok();
}

}  // namespace stavelin::deploy
