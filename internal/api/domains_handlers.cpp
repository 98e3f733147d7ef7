// The handlers of the domain view and of an app's custom domains.

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api_internal.h"
#include "internal/api/server.h"
#include "internal/apps/lifecycle.h"
#include "internal/apps/placement.h"
#include "internal/certs/certs.h"
#include "internal/dl/dl.h"
#include "internal/domains/domains.h"
#include "internal/pipeline/settings.h"
#include "internal/secrets/reserved.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/uptime/uptime.h"

namespace stavelin::api {

namespace {

using base::json::Field;
using base::json::Fields;
using base::json::Ordered;

struct domainBody {
  std::string Host;
  std::string Kind;
  std::optional<bool> Proxy;  // none: not given
};
const auto& JSONFields(const domainBody*) {
  static const Fields t("api.domainBody", Field{"host", &domainBody::Host},
                        Field{"kind", &domainBody::Kind}, Field{"proxy", &domainBody::Proxy});
  return t;
}

struct proxyBody {
  bool Proxied = false;
};
const auto& JSONFields(const proxyBody*) {
  static const Fields t("api.proxyBody", Field{"proxied", &proxyBody::Proxied});
  return t;
}

// At most this many probes run at once; a long domain list is probed in waves.
constexpr size_t kMaxProbes = 16;

// DomainHandlers answer the routes of the domain list, its probe and the domains of an app.
class DomainHandlers {
 public:
  explicit DomainHandlers(Shared& shared) : data_dir_(shared.data_dir), probe_(shared.probe) {}

  void listDomains(Request& r);
  void probeDomains(Request& r);
  void listAppDomains(Request& r);
  void addAppDomain(Request& r);
  void removeAppDomain(Request& r);
  void setDomainProxy(Request& r);

 private:
  [[nodiscard]] bool knownApp(Request& r) const { return api::knownApp(data_dir_, r); }
  // allDomains is every host the ingress routes, with its app, kind and certificate word.
  [[nodiscard]] base::Result<std::vector<domainEntry>> allDomains() const;
  // tlsEnabled: apps are served with ACME certificates (acmeEmail and a Cloudflare token).
  [[nodiscard]] base::Result<bool> tlsEnabled() const;

  const std::string data_dir_;
  const Server::ProbeFunc& probe_;
};

}  // namespace

base::Result<std::vector<domainEntry>> DomainHandlers::allDomains() const {
  auto list = apps::List(data_dir_);
  if (!list) return std::unexpected(list.error());
  // Without a readable configuration the defaults name the apps domain.
  auto cfg = state::LoadConfig(data_dir_);
  auto table = domains::All(data_dir_);
  if (!table) return std::unexpected(table.error());
  std::vector<domainEntry> out;
  for (const auto& app : *list) {
    std::string cert = certs::Custom(data_dir_, app.Name) ? "custom" : "auto";
    if (!app.System && app.Kind != "worker" && !cfg.value.AppsDomain.empty()) {
      out.push_back({.App = app.Name,
                     .Host = app.Name + "." + cfg.value.AppsDomain,
                     .Kind = "wildcard",
                     .Cert = cert});
    }
    if (auto it = table->find(app.Name); it != table->end()) {
      for (const auto& d : it->second) {
        out.push_back(
            {.App = app.Name, .Host = d.Host, .Kind = d.Kind, .Cert = cert, .Proxy = d.Proxy});
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Host < b.Host; });
  return out;
}

void DomainHandlers::listDomains(Request& r) {
  auto entries = allDomains();
  if (!entries) return jsonError(r.res(), 500, entries.error().message);
  Ordered list = Ordered::array();
  for (const auto& e : *entries) list.push_back(base::json::ToJSON(e));
  writeJSON(r.res(), 200, list);
}

void DomainHandlers::probeDomains(Request& r) {
  auto entries = allDomains();
  if (!entries) return jsonError(r.res(), 500, entries.error().message);
  // A host is probed the way it is served: https where the ingress has a certificate for it
  // (ACME, the app's own or a default one; the download site only with ACME), else http.
  auto cfg = state::LoadConfig(data_dir_);
  auto reserved = secrets::ReadReserved(data_dir_);
  std::string cf_token = reserved ? reserved->CFAPIToken : "";
  bool acme = !cfg.value.ACMEEmail.empty() && !cf_token.empty();
  std::vector<std::string> urls;
  for (const auto& e : *entries) {
    bool tls = e.Kind == "download"
                   ? acme
                   : pipeline::decideTLS(data_dir_, e.App, cfg.value.ACMEEmail, cf_token).TLS;
    urls.push_back((tls ? "https://" : "http://") + e.Host);
  }
  std::mutex mu;  // guards results
  std::map<std::string, uptime::ProbeResult> results;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t w = 0; w < std::min(kMaxProbes, entries->size()); ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < entries->size(); i = next++) {
        auto res = probe_(urls[i]);
        std::lock_guard lock(mu);
        results[(*entries)[i].Host] = std::move(res);
      }
    });
  }
  for (auto& t : workers) t.join();
  Ordered out = Ordered::object();
  for (const auto& [host, res] : results) out[host] = base::json::ToJSON(res);
  writeJSON(r.res(), 200, out);
}

void DomainHandlers::listAppDomains(Request& r) {
  if (!knownApp(r)) return;
  auto list = domains::ForApp(data_dir_, r.PathValue("app"));
  if (!list) return jsonError(r.res(), 500, list.error().message);
  Ordered out;  // null for an app without custom domains
  if (*list) {
    out = Ordered::array();
    for (const auto& d : **list) out.push_back(domains::DomainToJSON(d));
  }
  writeJSON(r.res(), 200, out);
}

base::Result<bool> DomainHandlers::tlsEnabled() const {
  auto cfg = state::LoadConfig(data_dir_);
  if (cfg.error) return std::unexpected(*cfg.error);
  auto reserved = secrets::ReadReserved(data_dir_);
  if (!reserved) return std::unexpected(reserved.error());
  return !cfg.value.ACMEEmail.empty() && !reserved->CFAPIToken.empty();
}

void DomainHandlers::addAppDomain(Request& r) {
  if (!knownApp(r)) return;
  domainBody b;
  if (!decodeJSON(r, b) || b.Host.empty()) {
    return jsonError(r.res(), 400,
                     "expected {\"host\": \"shop.example.com\", \"kind\": \"app|download\"}");
  }
  if (b.Kind.empty()) b.Kind = "app";
  bool proxy = b.Proxy.value_or(b.Kind == "app");
  const std::string app = r.PathValue("app");
  auto held = holdApp(r, data_dir_, r.PathValue("app"));
  if (!held) return;
  if (b.Kind == "download") {
    auto env = secrets::Get(data_dir_, app);
    if (!env) return jsonError(r.res(), 500, env.error().message);
    auto bucket = env->find("S3_BUCKET");
    if (bucket == env->end() || bucket->second.empty()) {
      return jsonError(r.res(), 400, "download domains need s3 first");
    }
  }
  if (auto added = domains::Add(data_dir_, app, b.Host, b.Kind, proxy); !added) {
    return operationError(r.res(), added.error());
  }
  auto dns = domains::RegisterDNS(apps::DNSPointing(data_dir_, app), b.Host, proxy);
  if (!dns) return jsonError(r.res(), 400, dns.error().message);
  if (b.Kind == "download") {
    auto tls = tlsEnabled();
    if (!tls) return jsonError(r.res(), 500, tls.error().message);
    if (auto site = dl::Ensure(data_dir_, *tls); !site)
      return jsonError(r.res(), 500, site.error().message);
  }
  Ordered o = Ordered::object();
  o["host"] = b.Host;
  o["kind"] = b.Kind;
  o["dns"] = *dns;
  o["proxy"] = proxy ? "true" : "false";
  writeJSON(r.res(), 201, o);
}

void DomainHandlers::removeAppDomain(Request& r) {
  // A deleted app leaves its domains behind: they can still be removed.
  if (!validApp(r)) return;
  const std::string host = r.PathValue("host");
  if (auto removed = domains::Remove(data_dir_, r.PathValue("app"), host); !removed) {
    return operationError(r.res(), removed.error());
  }
  // Nothing to report: without a token, on any failure, or while another route still uses the
  // host, the record simply stays.
  (void)domains::UnregisterDNS(data_dir_, host);
  // Whatever the kind, so that the download site follows the download hosts that are left.
  auto tls = tlsEnabled();
  if (!tls) return jsonError(r.res(), 500, tls.error().message);
  if (auto site = dl::Ensure(data_dir_, *tls); !site)
    return jsonError(r.res(), 500, site.error().message);
  writeStatus(r.res(), 200, "removed");
}

void DomainHandlers::setDomainProxy(Request& r) {
  if (!knownApp(r)) return;
  proxyBody b;
  if (!decodeJSON(r, b)) return jsonError(r.res(), 400, "expected {\"proxied\": true|false}");
  auto held = holdApp(r, data_dir_, r.PathValue("app"));
  if (!held) return;
  const std::string app = r.PathValue("app");
  const std::string host = r.PathValue("host");
  if (auto set = domains::SetProxy(data_dir_, app, host, b.Proxied); !set) {
    return operationError(r.res(), set.error());
  }
  auto dns = domains::RegisterDNS(apps::DNSPointing(data_dir_, app), host, b.Proxied);
  if (!dns) return jsonError(r.res(), 400, dns.error().message);
  writeStatus(r.res(), 200, *dns);
}

void addDomainRoutes(RouteTable& routes, Shared& shared) {
  auto h = std::make_shared<DomainHandlers>(shared);
  routes.Inspect("GET", "/api/domains", h, &DomainHandlers::listDomains);
  routes.Inspect("GET", "/api/domains/probe", h, &DomainHandlers::probeDomains);
  routes.Add("GET", "/api/apps/{app}/domains", h, &DomainHandlers::listAppDomains);
  routes.Add("POST", "/api/apps/{app}/domains", h, &DomainHandlers::addAppDomain);
  routes.Add("POST", "/api/apps/{app}/domains/{host}/proxy", h, &DomainHandlers::setDomainProxy);
  routes.Add("DELETE", "/api/apps/{app}/domains/{host}", h, &DomainHandlers::removeAppDomain);
}

}  // namespace stavelin::api
