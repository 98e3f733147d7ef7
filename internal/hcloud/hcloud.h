#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/hcloud/context.h"

// A small client of the Hetzner Cloud API v1: servers, their actions, one web-only firewall,
// the server-type catalogue and the disk price. It keeps no state and touches no file.
namespace stavelin::hcloud {

// The public Hetzner Cloud API v1 endpoint.
inline constexpr const char* kHetznerBaseURL = "https://api.hetzner.cloud/v1";

// DefaultBaseURL is the address that a client with an empty BaseURL talks to: the Hetzner
// endpoint unless SetDefaultBaseURL changed it. Every caller leaves BaseURL empty, so a test
// points the whole process at a loopback stand-in with one call; SetDefaultBaseURL("")
// restores the Hetzner endpoint. Safe to call from any thread.
[[nodiscard]] std::string DefaultBaseURL();
void SetDefaultBaseURL(std::string url);

// The firewall that admits only inbound web traffic (TCP 443 and 80).
inline constexpr const char* kWebFirewall = "stavelin-443-only";

// Server is a created server: its ID, name and public IPv4 address.
struct Server {
  int64_t ID = 0;
  std::string Name;
  std::string IP;  // never written or read as JSON
};

// The JSON keys of a Server, in the order they are written.
inline const auto& JSONFields(const Server*) {
  namespace json = base::json;
  static const json::Fields t("hcloud.Server", json::Field{"id", &Server::ID},
                              json::Field{"name", &Server::Name});
  return t;
}

// Price is a price as the API gives it: decimal numbers written as text.
struct Price {
  std::string Net;
  std::string Gross;
  // NetF is Net as a number, 0 when it does not read as one.
  [[nodiscard]] double NetF() const;
  bool operator==(const Price&) const = default;
};

// LocationPrice is a server type's price in one location.
struct LocationPrice {
  std::string Location;
  Price PriceHourly;
  Price PriceMonthly;
  bool operator==(const LocationPrice&) const = default;
};

// ServerType is one entry of the type catalogue; memory and disk in gigabytes.
struct ServerType {
  std::string Name;
  std::string Architecture;
  int Cores = 0;
  double Memory = 0;
  int Disk = 0;
  std::vector<LocationPrice> Prices;
  bool operator==(const ServerType&) const = default;
};

// The JSON keys of a Price, in the order they are written.
inline const auto& JSONFields(const Price*) {
  namespace json = base::json;
  static const json::Fields t("hcloud.Price", json::Field{"net", &Price::Net},
                              json::Field{"gross", &Price::Gross});
  return t;
}

// The JSON keys of a LocationPrice, in the order they are written.
inline const auto& JSONFields(const LocationPrice*) {
  namespace json = base::json;
  static const json::Fields t("hcloud.LocationPrice",
                              json::Field{"location", &LocationPrice::Location},
                              json::Field{"price_hourly", &LocationPrice::PriceHourly},
                              json::Field{"price_monthly", &LocationPrice::PriceMonthly});
  return t;
}

// The API's own keys, in the order the fronts serve them.
inline const auto& JSONFields(const ServerType*) {
  namespace json = base::json;
  static const json::Fields t(
      "hcloud.ServerType", json::Field{"name", &ServerType::Name},
      json::Field{"architecture", &ServerType::Architecture},
      json::Field{"cores", &ServerType::Cores}, json::Field{"memory", &ServerType::Memory},
      json::Field{"disk", &ServerType::Disk}, json::Field{"prices", &ServerType::Prices});
  return t;
}

// CreateRequest names a new server; empty type, image and location take the defaults
// "cpx22", "ubuntu-24.04" and "fsn1". UserData is sent unchanged.
struct CreateRequest {
  std::string Name;
  std::string ServerType;
  std::string Image;
  std::string Location;
  std::string UserData;
};

// Timing holds the client's poll periods and limits; tests shorten them.
struct Timing {
  std::chrono::milliseconds request{20000};  // each request with the default HTTP client
  std::chrono::milliseconds status_poll{3000};
  std::chrono::milliseconds action_poll{5000};
  std::chrono::milliseconds running_limit{std::chrono::minutes(3)};
  // A power-off first asks the operating system to shut down and cuts the power only when the
  // server is not off after this long, or 10 s before the caller's deadline when that is sooner.
  std::chrono::milliseconds shutdown_limit{std::chrono::minutes(1)};
  std::chrono::milliseconds off_limit{std::chrono::minutes(3)};
  std::chrono::milliseconds change_type_limit{std::chrono::minutes(10)};
  std::chrono::milliseconds recovery_power_on{30000};  // the power-on after a failed rescale
};

// HTTPFunc sends one request; the seam for an HTTP client of the caller's choosing.
using HTTPFunc = std::function<base::Result<base::HttpResponse>(const base::HttpRequest&)>;

// Client speaks the API with a bearer token. It holds no state between calls, so any number of
// calls may run at once. API failures read "hcloud <method> <path>: HTTP <code>: <body>";
// transport and context errors pass up unchanged. Lists are read page by page to the end.
struct Client {
  std::string Token;
  std::string BaseURL;  // without a trailing slash; empty: DefaultBaseURL()
  HTTPFunc HTTPClient;  // empty: base::HttpDo with Limits.request as the limit
  Timing Limits;

  // CreateServer creates and starts a server with a public IPv4 (no IPv6) and waits until it
  // runs; a server that does not run within the limit, or whose answers cannot be read, is
  // deleted again, since the caller has no ID to delete it by.
  [[nodiscard]] base::Result<Server> CreateServer(const Context& ctx,
                                                  const CreateRequest& req) const;
  [[nodiscard]] base::Result<> DeleteServer(const Context& ctx, int64_t id) const;
  // EnsureFirewall returns the ID of the first firewall of that name, giving it the standard
  // web rules when it has no inbound TCP port 80 rule, or creates it with them.
  [[nodiscard]] base::Result<int64_t> EnsureFirewall(const Context& ctx,
                                                     const std::string& name) const;
  // SetFirewallRules replaces a firewall's rules by the given list of rule objects.
  [[nodiscard]] base::Result<> SetFirewallRules(const Context& ctx, int64_t firewall_id,
                                                const base::json::Value& rules) const;
  [[nodiscard]] base::Result<> ApplyFirewall(const Context& ctx, int64_t firewall_id,
                                             int64_t server_id) const;
  // FindServerByIP returns the first server whose public IPv4 is ip, or 0 when none has it.
  [[nodiscard]] base::Result<int64_t> FindServerByIP(const Context& ctx,
                                                     const std::string& ip) const;
  // FindServerTypeByIP returns that server's type name, or "" when none has the address.
  [[nodiscard]] base::Result<std::string> FindServerTypeByIP(const Context& ctx,
                                                             const std::string& ip) const;
  // Power switches a server on (without waiting), or off: a graceful shutdown first, and the
  // power cut only when the server is not off within Limits.shutdown_limit.
  [[nodiscard]] base::Result<> Power(const Context& ctx, int64_t id, bool on) const;
  // Rescale powers the server off, changes its type (the disk grows only with upgrade_disk)
  // and powers it on. A failure after the server went down powers it on again, best effort.
  [[nodiscard]] base::Result<> Rescale(const Context& ctx, int64_t id,
                                       const std::string& server_type, bool upgrade_disk) const;
  [[nodiscard]] base::Result<std::vector<ServerType>> ServerTypes(const Context& ctx) const;
  // PrimaryDiskGBMonthly is what a GB more of a server's own disk adds to its net monthly
  // price: nothing, since Hetzner prices that disk in the server type's price.
  [[nodiscard]] double PrimaryDiskGBMonthly(const Context& ctx) const;
};

}  // namespace stavelin::hcloud
