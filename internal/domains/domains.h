#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"

// Custom host names of apps, kept in domains.json of the data directory (an object of app name
// to the app's hosts in the order they were added), and their A records at Cloudflare. Table
// changes and DNS changes are separate calls: Add, SetProxy and Remove touch only the table;
// callers follow them with RegisterDNS or UnregisterDNS.
namespace stavelin::domains {

// Domain is one custom host of an app. Kind is "app" (routed to the app's container) or
// "download" (served from the app's bucket by the download site).
struct Domain {
  std::string Host;
  std::string Kind;
  bool Proxy =
      false;  // the DNS record goes through Cloudflare's proxy; left out of JSON when false

  bool operator==(const Domain&) const = default;
};

// The JSON keys of a Domain, in the order they are written.
inline const auto& JSONFields(const Domain*) {
  namespace json = base::json;
  static const json::Fields t("Domain", json::Field{"host", &Domain::Host},
                              json::Field{"kind", &Domain::Kind},
                              json::Field{"proxy", &Domain::Proxy, json::kOmitEmpty});
  return t;
}

// Table is every app's domains, by app name.
using Table = std::map<std::string, std::vector<Domain>>;

// DomainToJSON is a Domain as the table file and the API write it.
[[nodiscard]] base::json::Ordered DomainToJSON(const Domain& d);

// All reads the table; a missing file is an empty table, any other read or decoding error is
// returned.
[[nodiscard]] base::Result<Table> All(const std::string& data_dir);
// ForApp gives the app's list, or none when the app has no entry.
[[nodiscard]] base::Result<std::optional<std::vector<Domain>>> ForApp(const std::string& data_dir,
                                                                      const std::string& app);
// AppHosts gives the hosts of kind "app" of the app, in table order.
[[nodiscard]] base::Result<std::vector<std::string>> AppHosts(const std::string& data_dir,
                                                              const std::string& app);
// AllDownload maps every app that has hosts of kind "download" to those hosts, in table order.
[[nodiscard]] base::Result<std::map<std::string, std::vector<std::string>>> AllDownload(
    const std::string& data_dir);

// Add maps a host to an app. Two apps may list the same host, but no app may claim the apps
// domain itself or another app's own host under it ("<app>.<appsDomain>"): Traefik would give
// the longer rule that app's traffic. A configuration that cannot be read is an error, as it
// names the apps domain.
[[nodiscard]] base::Result<> Add(const std::string& data_dir, const std::string& app,
                                 const std::string& host, const std::string& kind, bool proxy);
// SetProxy sets the proxy flag of a host of the app; a host it does not have is the error
// "<host> is not mapped to <app>".
[[nodiscard]] base::Result<> SetProxy(const std::string& data_dir, const std::string& app,
                                      const std::string& host, bool proxy);
// ProxyOf is the host's proxy flag; false when it is not in the app's list or the table cannot
// be read.
[[nodiscard]] bool ProxyOf(const std::string& data_dir, const std::string& app,
                           const std::string& host);
// Remove drops the host from the app's list, and the app's entry with its last host.
[[nodiscard]] base::Result<> Remove(const std::string& data_dir, const std::string& app,
                                    const std::string& host);

// TargetIP is the address an app's records point at: the public address of the node that runs
// the app (none: the control node), else the control node's publicIP.
[[nodiscard]] base::Result<std::string> TargetIP(const state::Config& cfg,
                                                 const std::optional<state::Node>& node);

// Pointing is what registering an app's hosts reads, once for all of them: the Cloudflare token
// (empty: the hosts are mapped locally only) and the address the records point at (TargetIP),
// each with the error of reading it; the address is looked at only with a token. Which node
// runs the app is for the caller to say (apps::DNSPointing, or a deploy's own target), as this
// package stands below the one that keeps the apps' settings.
struct Pointing {
  base::Result<std::string> token;
  base::Result<std::string> ip;
};

// RegisterDNS points the host's A record at the pointing's address and returns one message
// line. Without a Cloudflare token it only says that the host is mapped locally; that is no
// error. An error of reading the token or the address is returned.
[[nodiscard]] base::Result<std::string> RegisterDNS(const Pointing& at, const std::string& host,
                                                    bool proxy);

// RepointApp registers every host of kind "app" among the app's domains again (after a deploy
// moved it), each with its own proxy flag, and returns one line per host, a failed one as a
// warning line.
[[nodiscard]] std::vector<std::string> RepointApp(const std::vector<Domain>& own,
                                                  const Pointing& at);
// UnregisterDNS deletes every A record of the host, whoever made it, once no route uses the host
// any more. A host that another app still lists, that is an app's own host, or that is the apps
// domain keeps its record, and the returned line says why; otherwise it returns "". Without a
// token, or on any failure, it simply does nothing more.
[[nodiscard]] std::string UnregisterDNS(const std::string& data_dir, const std::string& host);

}  // namespace stavelin::domains
