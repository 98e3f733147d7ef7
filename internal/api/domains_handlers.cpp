// The handlers of the domain view and of an app's custom domains.

#include <httplib.h>

#include <optional>
#include <string>

#include "internal/api/api_internal.h"
#include "internal/api/server.h"
#include "internal/domains/domains.h"
#include "internal/secrets/reserved.h"
#include "internal/state/config.h"

namespace stavelin::api {

namespace {

using base::json::Field;
using base::json::Fields;
using base::json::Ordered;

struct proxyBody {
  bool Proxied = false;
};
const auto& JSONFields(const proxyBody*) {
  static const Fields t("api.proxyBody", Field{"proxied", &proxyBody::Proxied});
  return t;
}

}  // namespace

base::Result<bool> Server::tlsEnabled() const {
  auto cfg = state::LoadConfig(dataDir_);
  if (cfg.error) return std::unexpected(*cfg.error);
  auto reserved = secrets::ReadReserved(dataDir_);
  if (!reserved) return std::unexpected(reserved.error());
  return !cfg.value.ACMEEmail.empty() && !reserved->CFAPIToken.empty();
}

void Server::listAppDomains(Request& r) {
  if (!validApp(r)) return;
  auto list = domains::ForApp(dataDir_, r.PathValue("app"));
  if (!list) return jsonError(r.res(), 500, list.error().message);
  Ordered out;  // null for an app without custom domains
  if (*list) {
    out = Ordered::array();
    for (const auto& d : **list) out.push_back(domains::DomainToJSON(d));
  }
  writeJSON(r.res(), 200, out);
}

void Server::setDomainProxy(Request& r) {
  if (!validApp(r)) return;
  proxyBody b;
  if (decodeJSON(r, b)) return jsonError(r.res(), 400, "expected {\"proxied\": true|false}");
  const std::string app = r.PathValue("app");
  const std::string host = r.PathValue("host");
  if (auto set = domains::SetProxy(dataDir_, app, host, b.Proxied); !set) {
    return jsonError(r.res(), 400, set.error().message);
  }
  auto dns = domains::RegisterDNS(dataDir_, app, host, b.Proxied);
  if (!dns) return jsonError(r.res(), 400, dns.error().message);
  writeStatus(r.res(), 200, *dns);
}

}  // namespace stavelin::api
