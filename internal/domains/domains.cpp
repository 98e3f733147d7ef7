#include "internal/domains/domains.h"

#include <algorithm>
#include <chrono>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/dns/dns.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/reserved.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"
#include "internal/state/write.h"

namespace stavelin::domains {

namespace {

constexpr const char* kFile = "domains.json";
constexpr auto kDNSDeadline = std::chrono::seconds(30);

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One DNS label: 1 to 63 lower-case letters, digits and inner hyphens.
bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || !lowerOrDigit(l.front()) || !lowerOrDigit(l.back()))
    return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return lowerOrDigit(c) || c == '-'; });
}

// validHost: one or more labels each followed by a dot, then a final label of at least two
// lower-case letters. Upper case, a trailing dot, a wildcard and a single label are refused.
bool validHost(std::string_view h) {
  auto labels = base::Split(h, ".");
  if (labels.size() < 2) return false;
  const std::string& last = labels.back();
  if (last.size() < 2 ||
      !std::all_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return false;
  }
  return std::all_of(labels.begin(), labels.end() - 1,
                     [](const std::string& l) { return validLabel(l); });
}

base::Result<Domain> domainFromJSON(const base::json::Value& v) {
  Domain d;
  if (auto read = JSONFields(&d).Read(v, d); !read) return std::unexpected(std::move(read.error()));
  return d;
}

base::Result<> save(const std::string& data_dir, const Table& table) {
  base::json::Ordered o = base::json::Ordered::object();
  for (const auto& [app, list] : table) {
    base::json::Ordered arr = base::json::Ordered::array();
    for (const auto& d : list) arr.push_back(DomainToJSON(d));
    o[app] = std::move(arr);
  }
  // Through a temporary file and a rename: a deploy reading the table must never see half of it.
  return state::WriteStateFile(data_dir, kFile, base::json::Write(o, true) + "\n");
}

// pointHost makes or updates the host's A record at ip and says so in one line.
base::Result<std::string> pointHost(const std::string& token, const std::string& ip,
                                    const std::string& host, bool proxy) {
  auto deadline = dns::DeadlineAfter(kDNSDeadline);
  auto zone = dns::Client{.Token = token}.ZoneFor(deadline, host);
  if (!zone) return std::unexpected(std::move(zone.error()));
  auto r = dns::Client{.Token = token, .ZoneID = *zone}.Upsert(
      deadline, dns::Record{.Type = "A", .Name = host, .Content = ip, .TTL = 0, .Proxied = proxy});
  if (!r) return std::unexpected(std::move(r.error()));
  return fmt::format("dns: {} → {} ({})", host, ip, proxy ? "proxied" : "direct");
}

constexpr const char* kNoToken =
    "no cloudflare token — hostname mapped locally only (dns record not created)";

base::Result<std::string> cloudflareToken(const std::string& data_dir) {
  auto reserved = secrets::ReadReserved(data_dir);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  return reserved->CFAPIToken;
}

// ownHostOf is the app whose own host the host would be under the apps domain, or "" when it is
// none ("web" for web.apps.example.com).
std::string ownHostOf(std::string_view host, std::string_view apps_domain) {
  const std::string under = "." + base::ToLower(apps_domain);
  if (apps_domain.empty() || !host.ends_with(under)) return "";
  std::string_view label = host.substr(0, host.size() - under.size());
  if (!gitserver::ValidRepoName(label)) return "";
  return std::string(label);
}

// claimRefused refuses a host that is the apps domain or another app's own host under it.
base::Result<> claimRefused(const std::string& data_dir, const std::string& app,
                            const std::string& host) {
  auto cfg = state::LoadConfig(data_dir);
  if (cfg.error) return std::unexpected(*cfg.error);
  const std::string& domain = cfg.value.AppsDomain;
  if (host == base::ToLower(domain))
    return base::Failf("{} is the apps domain, under which every app has its own host", host);
  if (std::string owner = ownHostOf(host, domain); !owner.empty() && owner != app) {
    return base::Failf("{} is app {}'s own host under the apps domain; no other app can claim it",
                       host, base::Quote(owner));
  }
  return base::Ok();
}

// stillRouted says what keeps a host in use once one app no longer lists it: another app that
// lists it, an existing app whose own host it is, or the apps domain; "" when nothing does.
// A table or a configuration that cannot be read keeps it as well.
std::string stillRouted(const std::string& data_dir, const std::string& host) {
  auto table = All(data_dir);
  if (!table) return "the domain table cannot be read";
  for (const auto& [app, list] : *table) {
    for (const auto& d : list) {
      if (d.Host == host) return fmt::format("app {} still uses it", base::Quote(app));
    }
  }
  auto cfg = state::LoadConfig(data_dir);
  if (cfg.error) return "the configuration cannot be read";
  if (host == base::ToLower(cfg.value.AppsDomain)) return "it is the apps domain";
  if (std::string owner = ownHostOf(host, cfg.value.AppsDomain);
      !owner.empty() && base::IsDir(gitserver::RepoPath(data_dir, owner))) {
    return fmt::format("it is app {}'s own host", base::Quote(owner));
  }
  return "";
}

std::string notMapped(const std::string& host, const std::string& app) {
  return fmt::format("{} is not mapped to {}", host, app);
}

base::Result<Table> tableFromJSON(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  Table table;
  if (v->is_null()) return table;
  if (!v->is_object()) {
    return base::Failf("json: cannot unmarshal {} into value of type map[string][]Domain",
                       base::json::TypeName(*v));
  }
  for (const auto& [app, list] : v->items()) {
    auto& out = table[app];
    if (list.is_null()) continue;
    if (!list.is_array()) {
      return base::Failf("json: cannot unmarshal {} into value of type []Domain",
                         base::json::TypeName(list));
    }
    for (const auto& item : list) {
      auto d = domainFromJSON(item);
      if (!d) return std::unexpected(std::move(d.error()));
      out.push_back(std::move(*d));
    }
  }
  return table;
}

}  // namespace

base::json::Ordered DomainToJSON(const Domain& d) { return JSONFields(&d).Write(d); }

base::Result<Table> All(const std::string& data_dir) {
  const std::string path = base::JoinPath(data_dir, kFile);
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return Table{};
    return std::unexpected(std::move(text.error()));
  }
  // A read error names the file already; a decoding error is named here.
  auto table = tableFromJSON(*text);
  if (!table) return base::WrapFail(std::move(table.error()), path);
  return table;
}

base::Result<std::optional<std::vector<Domain>>> ForApp(const std::string& data_dir,
                                                        const std::string& app) {
  auto table = All(data_dir);
  if (!table) return std::unexpected(std::move(table.error()));
  auto it = table->find(app);
  if (it == table->end()) return std::optional<std::vector<Domain>>();
  return std::optional<std::vector<Domain>>(std::move(it->second));
}

base::Result<std::vector<std::string>> AppHosts(const std::string& data_dir,
                                                const std::string& app) {
  auto table = All(data_dir);
  if (!table) return std::unexpected(std::move(table.error()));
  std::vector<std::string> hosts;
  if (auto it = table->find(app); it != table->end()) {
    for (const auto& d : it->second) {
      if (d.Kind == "app") hosts.push_back(d.Host);
    }
  }
  return hosts;
}

base::Result<std::map<std::string, std::vector<std::string>>> AllDownload(
    const std::string& data_dir) {
  auto table = All(data_dir);
  if (!table) return std::unexpected(std::move(table.error()));
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [app, list] : *table) {
    for (const auto& d : list) {
      if (d.Kind == "download") out[app].push_back(d.Host);
    }
  }
  return out;
}

base::Result<> Add(const std::string& data_dir, const std::string& app, const std::string& host,
                   const std::string& kind, bool proxy) {
  if (!gitserver::ValidRepoName(app)) return base::Failf("invalid app name {}", base::Quote(app));
  if (!validHost(host)) return base::Failf("invalid hostname {}", base::Quote(host));
  if (kind != "app" && kind != "download")
    return base::Failf("invalid kind {} (app|download)", base::Quote(kind));
  if (auto refused = claimRefused(data_dir, app, host); !refused) return refused;
  auto table = All(data_dir);
  if (!table) return std::unexpected(std::move(table.error()));
  // Only the app's own list is searched: another app may list the same host.
  if (auto it = table->find(app); it != table->end()) {
    const auto& list = it->second;
    if (std::any_of(list.begin(), list.end(), [&](const Domain& d) { return d.Host == host; }))
      return base::Failf("{} is already mapped to {}", host, app);
  }
  (*table)[app].push_back(Domain{.Host = host, .Kind = kind, .Proxy = proxy});
  return save(data_dir, *table);
}

base::Result<> SetProxy(const std::string& data_dir, const std::string& app,
                        const std::string& host, bool proxy) {
  auto table = All(data_dir);
  if (!table) return std::unexpected(std::move(table.error()));
  auto it = table->find(app);
  if (it == table->end()) return base::Fail(notMapped(host, app));
  auto d = std::find_if(it->second.begin(), it->second.end(),
                        [&](const Domain& x) { return x.Host == host; });
  if (d == it->second.end()) return base::Fail(notMapped(host, app));
  d->Proxy = proxy;
  return save(data_dir, *table);
}

bool ProxyOf(const std::string& data_dir, const std::string& app, const std::string& host) {
  auto table = All(data_dir);
  if (!table) return false;
  auto it = table->find(app);
  if (it == table->end()) return false;
  for (const auto& d : it->second) {
    if (d.Host == host) return d.Proxy;
  }
  return false;
}

base::Result<> Remove(const std::string& data_dir, const std::string& app,
                      const std::string& host) {
  auto table = All(data_dir);
  if (!table) return std::unexpected(std::move(table.error()));
  auto it = table->find(app);
  if (it == table->end()) return base::Fail(notMapped(host, app));
  size_t removed = std::erase_if(it->second, [&](const Domain& d) { return d.Host == host; });
  if (removed == 0) return base::Fail(notMapped(host, app));
  if (it->second.empty()) table->erase(it);
  return save(data_dir, *table);
}

base::Result<std::string> TargetIP(const state::Config& cfg,
                                   const std::optional<state::Node>& node) {
  if (node && !node->PublicIP.empty()) return node->PublicIP;
  if (!cfg.PublicIP.empty()) return cfg.PublicIP;
  return base::Fail("no public IP for dns records: stavelin config set publicIP <ip>");
}

base::Result<std::string> RegisterDNS(const Pointing& at, const std::string& host, bool proxy) {
  if (!at.token) return std::unexpected(at.token.error());
  if (at.token->empty()) return std::string(kNoToken);
  if (!at.ip) return std::unexpected(at.ip.error());
  return pointHost(*at.token, *at.ip, host, proxy);
}

std::vector<std::string> RepointApp(const std::vector<Domain>& own, const Pointing& at) {
  std::vector<std::string> lines;
  for (const auto& d : own) {
    if (d.Kind != "app") continue;
    auto msg = RegisterDNS(at, d.Host, d.Proxy);
    lines.push_back(
        msg ? *msg
            : fmt::format("dns: WARNING: could not repoint {}: {}", d.Host, msg.error().message));
  }
  return lines;
}

std::string UnregisterDNS(const std::string& data_dir, const std::string& host) {
  auto token = cloudflareToken(data_dir);
  if (!token || token->empty()) return "";
  // The record serves every route of the host, not one app's.
  if (std::string user = stillRouted(data_dir, host); !user.empty())
    return fmt::format("dns: kept the record of {}: {}", host, user);
  auto deadline = dns::DeadlineAfter(kDNSDeadline);
  auto zone = dns::Client{.Token = *token}.ZoneFor(deadline, host);
  if (!zone) return "";
  (void)dns::Client{.Token = *token, .ZoneID = *zone}.Delete(deadline, "A", host, "");
  return "";
}

}  // namespace stavelin::domains
