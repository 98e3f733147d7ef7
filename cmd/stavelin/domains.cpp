// stavelin domains: custom host names of apps, their DNS records and the download site.
#include "internal/domains/domains.h"

#include <fmt/format.h>

#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/apps/hold.h"
#include "internal/apps/placement.h"
#include "internal/base/strings.h"
#include "internal/dl/dl.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"

namespace stavelin::cmd {

namespace {

struct DomainsFlags {
  explicit DomainsFlags(base::FlagSet& fs)
      : data(DataFlag(fs)),
        kind(fs.String("kind", "app", "add: domain kind (app|download)")),
        proxy(
            fs.String("proxy", "auto",
                      "add: cloudflare proxy on|off|auto (auto = on for app, off for download)")) {}
  std::string& data;
  std::string& kind;
  std::string& proxy;
};

const char* boolWord(bool b) { return b ? "true" : "false"; }

base::Result<bool> proxyFlag(const std::string& proxy, const std::string& kind) {
  if (proxy == "on") return true;
  if (proxy == "off") return false;
  if (proxy == "auto") return kind == "app";
  return base::Failf("invalid --proxy {} (on|off|auto)", base::Quote(proxy));
}

// ensureDownloadSite makes the download site serve exactly the download hosts now mapped.
base::Result<> ensureDownloadSite(const std::string& data) {
  auto tls = tlsEnabled(data);
  if (!tls) return std::unexpected(std::move(tls.error()));
  return dl::Ensure(data, *tls);
}

base::Result<> domainsAdd(const std::string& data, const std::string& app, const std::string& host,
                          const std::string& kind, bool proxy) {
  // A host mapped for an app that is not there (or no longer is) would route a later app of the
  // name; the deletion leaves the hosts it finds, and waits for this one.
  auto held = apps::HoldApp(data, app);
  if (!held) return std::unexpected(std::move(held.error()));
  if (kind == "download") {
    auto env = secrets::Get(data, app);
    if (!env) return std::unexpected(std::move(env.error()));
    auto bucket = env->find("S3_BUCKET");
    if (bucket == env->end() || bucket->second.empty()) {
      return base::Failf("download domains need s3 first: stavelin services add {} s3", app);
    }
  }
  if (auto r = domains::Add(data, app, host, kind, proxy); !r) return r;
  auto message = domains::RegisterDNS(apps::DNSPointing(data, app), host, proxy);
  if (!message) return std::unexpected(std::move(message.error()));
  std::cout << *message << "\n";
  if (kind == "download") {
    if (auto r = ensureDownloadSite(data); !r) return r;
    std::cout << fmt::format("mapped {} → {} bucket downloads\n", host, app);
  } else {
    std::cout << fmt::format("mapped {} → {} (takes effect on next deploy)\n", host, app);
  }
  return base::Ok();
}

base::Result<> domainsList(const std::string& data, const Args& pos) {
  auto table = domains::All(data);
  if (!table) return std::unexpected(std::move(table.error()));
  if (!pos.empty()) {
    auto it = table->find(pos[0]);
    if (it == table->end()) return base::Ok();
    for (const auto& d : it->second) {
      std::cout << fmt::format("{}\t{}\tproxied={}\n", d.Host, d.Kind, boolWord(d.Proxy));
    }
    return base::Ok();
  }
  for (const auto& [app, hosts] : *table) {
    for (const auto& d : hosts) {
      std::cout << fmt::format("{}\t{}\t{}\tproxied={}\n", app, d.Host, d.Kind, boolWord(d.Proxy));
    }
  }
  return base::Ok();
}

base::Result<> domainsProxy(const std::string& data, const Args& pos) {
  bool proxy = pos[2] == "on";
  auto held = apps::HoldApp(data, pos[0]);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto r = domains::SetProxy(data, pos[0], pos[1], proxy); !r) return r;
  auto message = domains::RegisterDNS(apps::DNSPointing(data, pos[0]), pos[1], proxy);
  if (!message) return std::unexpected(std::move(message.error()));
  std::cout << *message << "\n";
  return base::Ok();
}

base::Result<> domainsRemove(const std::string& data, const std::string& app,
                             const std::string& host) {
  if (auto r = domains::Remove(data, app, host); !r) return r;
  const std::string kept = domains::UnregisterDNS(data, host);
  // Whatever kind the host had, the site follows the hosts that are left.
  if (auto r = ensureDownloadSite(data); !r) return r;
  std::cout << fmt::format("unmapped {}\n", host);
  if (!kept.empty()) std::cout << kept << "\n";
  return base::Ok();
}

}  // namespace

base::Result<bool> tlsEnabled(const std::string& data_dir) {
  auto loaded = state::LoadConfig(data_dir);
  if (loaded.error) return std::unexpected(std::move(*loaded.error));
  auto reserved = secrets::Get(data_dir, std::string(secrets::kReservedSet));
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  auto token = reserved->find("CF_API_TOKEN");
  return !loaded.value.ACMEEmail.empty() && token != reserved->end() && !token->second.empty();
}

base::Result<> runDomains(const Args& args) {
  if (args.empty()) {
    return base::Fail(
        "usage: stavelin domains <list|add|remove> [-data dir] [app] [host] [--kind app|download]");
  }
  const std::string& sub = args[0];
  base::FlagSet fs("domains " + sub);
  DomainsFlags f(fs);
  const Args& pos = ParseAfterSubcommand(fs, args);
  if (sub == "add") {
    if (pos.size() != 2) {
      return base::Fail(
          "usage: stavelin domains add [-data dir] [--kind app|download] [--proxy on|off|auto] "
          "<app> <host>");
    }
    auto proxy = proxyFlag(f.proxy, f.kind);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    return domainsAdd(f.data, pos[0], pos[1], f.kind, *proxy);
  }
  if (sub == "list") return domainsList(f.data, pos);
  if (sub == "proxy") {
    if (pos.size() != 3 || (pos[2] != "on" && pos[2] != "off")) {
      return base::Fail("usage: stavelin domains proxy [-data dir] <app> <host> on|off");
    }
    return domainsProxy(f.data, pos);
  }
  if (sub == "remove") {
    if (pos.size() != 2)
      return base::Fail("usage: stavelin domains remove [-data dir] <app> <host>");
    return domainsRemove(f.data, pos[0], pos[1]);
  }
  return base::Failf("unknown domains subcommand {}", base::Quote(sub));
}

}  // namespace stavelin::cmd
