// stavelin dns: Cloudflare records by hand, for the apps wildcard and any other name.
#include "internal/dns/dns.h"

#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/base/strings.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"

namespace stavelin::cmd {

namespace {

// Returned as the whole failure message when the first argument is missing or is not sync, remove
// or set; the tests expect it on standard error after "error: ".
constexpr const char* kDNSUsage =
    "usage: stavelin dns <sync|remove|set> [-data dir] [--name <record>] [--type AAAA] [--ttl n] "
    "[args]";

// Each field is a reference into storage owned by the FlagSet, so the FlagSet must outlive the
// struct, and the values mean something only after parsing. Only sync reads proxied, only remove
// reads type and only set reads ttl; data and name are shared.
struct DNSFlags {
  explicit DNSFlags(base::FlagSet& fs)
      : data(DataFlag(fs)),
        name(fs.String("name", "", "record name (default: wildcard for appsDomain)")),
        proxied(fs.Bool("proxied", false, "enable Cloudflare proxy (orange cloud)")),
        type(fs.String("type", "AAAA", "remove: record type to delete")),
        ttl(fs.Int("ttl", 0, "set: TTL in seconds (0 = automatic)")) {}
  std::string& data;
  std::string& name;
  bool& proxied;
  std::string& type;
  int& ttl;
};

// The zone comes from the config rather than a flag, so sync fails before any Cloudflare call when
// the config cannot be loaded or names no zone. With no --name, the record is the apps wildcard:
// an appsDomain of ".apps.example.com" gives "*.apps.example.com".
base::Result<> dnsSync(const DNSFlags& f, const std::string& token, dns::Deadline deadline,
                       const Args& ips) {
  auto loaded = state::LoadConfig(f.data);
  if (loaded.error) return std::unexpected(std::move(*loaded.error));
  const state::Config& cfg = loaded.value;
  if (cfg.ZoneID.empty()) {
    return base::Fail("no Cloudflare zone configured: stavelin config set cfZoneId <zone-id>");
  }
  std::string name = f.name.empty() ? dns::WildcardName(cfg.AppsDomain) : f.name;
  dns::Client client{.Token = token, .ZoneID = cfg.ZoneID};
  if (auto r = client.Sync(deadline, name, ips, f.proxied, 0); !r) return r;
  std::cout << fmt::format("dns: {} A records now point at [{}] (proxied={})\n", name,
                           base::Join(ips, " "), f.proxied ? "true" : "false");
  return base::Ok();
}

}  // namespace

// Errors come in a fixed order: the word, then flags, then the Cloudflare token, then each word's
// argument count. A missing token therefore hides a wrong argument count.
base::Result<> runDNS(const Args& args) {
  // The word is checked before any flag is parsed.
  if (args.empty() || (args[0] != "sync" && args[0] != "remove" && args[0] != "set")) {
    return base::Fail(kDNSUsage);
  }
  const std::string& sub = args[0];
  base::FlagSet fs("dns " + sub);
  DNSFlags f(fs);
  const Args& pos = ParseAfterSubcommand(fs, args);

  auto reserved = secrets::Get(f.data, std::string(secrets::kReservedSet));
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  // An absent key and an empty value are treated alike, as no token.
  std::string token = reserved->contains("CF_API_TOKEN") ? reserved->at("CF_API_TOKEN") : "";
  if (token.empty()) return base::Fail("no Cloudflare token: stavelin config set cfToken <token>");
  // One deadline for every Cloudflare call of the command.
  auto deadline = dns::DeadlineAfter(std::chrono::seconds(30));

  if (sub == "remove") {
    if (pos.size() != 1) {
      return base::Fail("usage: stavelin dns remove [-data dir] [--type AAAA] <name>");
    }
    // Only records of the --type given (AAAA by default) are deleted; n is how many went.
    auto n = dns::RemoveRecords(deadline, token, pos[0], f.type);
    if (!n) return std::unexpected(std::move(n.error()));
    std::cout << fmt::format("dns: deleted {} {} record(s) for {}\n", *n, f.type, pos[0]);
    return base::Ok();
  }
  if (sub == "set") {
    if (pos.size() != 3) {
      return base::Fail("usage: stavelin dns set [-data dir] [--ttl n] <name> <type> <content>");
    }
    // Records set by hand are never proxied, whatever -proxied says.
    dns::Record rec{.Type = pos[1], .Name = pos[0], .Content = pos[2], .TTL = f.ttl};
    // A ttl of 0 asks for automatic TTL; the fake Cloudflare in the tests stores it as 1.
    if (auto r = dns::SetRecord(deadline, token, rec); !r) return r;
    std::cout << fmt::format("dns: {} {} → {}\n", pos[1], pos[0], pos[2]);
    return base::Ok();
  }
  // Reached only for sync, since remove and set returned above; at least one IP is needed.
  if (pos.empty()) {
    return base::Fail("usage: stavelin dns sync [-data dir] [--name <record>] <ip> [ip...]");
  }
  return dnsSync(f, token, deadline, pos);
}

}  // namespace stavelin::cmd
