#include "internal/state/config.h"

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/state/write.h"

namespace stavelin::state {

namespace {

namespace json = base::json;

const auto& configFields() {
  static const json::Fields t(
      "Config", json::Field{"appsDomain", &Config::AppsDomain},
      json::Field{"acmeEmail", &Config::ACMEEmail, json::kOmitEmpty},
      json::Field{"httpPort", &Config::HTTPPort}, json::Field{"httpsPort", &Config::HTTPSPort},
      json::Field{"backupHour", &Config::BackupHour}, json::Field{"apiPort", &Config::APIPort},
      json::Field{"registryAddr", &Config::RegistryAddr},
      json::Field{"cfZoneId", &Config::ZoneID, json::kOmitEmpty},
      json::Field{"publicIP", &Config::PublicIP, json::kOmitEmpty},
      json::Field{"dataNode", &Config::DataNode, json::kOmitEmpty},
      json::Field{"serviceHost", &Config::ServiceHost, json::kOmitEmpty},
      json::Field{"servicePortOffset", &Config::ServicePortOffset, json::kOmitEmpty},
      json::Field{"scanEnforce", &Config::ScanEnforce, json::kOmitEmpty},
      json::Field{"autoUpdate", &Config::AutoUpdate, json::kOmitEmpty},
      json::Field{"defaultNode", &Config::DefaultNode, json::kOmitEmpty});
  return t;
}

bool labelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool hostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (const auto& label : base::Split(h, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    if (!std::all_of(label.begin(), label.end(), labelChar)) return false;
  }
  return true;
}

}  // namespace

base::Result<> CheckAppsDomain(std::string_view typed) {
  if (typed.empty()) return base::Ok();
  std::string_view h = typed;
  if (h.starts_with('.')) h.remove_prefix(1);
  if (hostName(h)) return base::Ok();
  return base::Failf("appsDomain {} is not a host name (such as apps.example.com)",
                     base::Quote(typed));
}

base::Result<> CheckACMEEmail(std::string_view e) {
  if (e.empty()) return base::Ok();
  const auto at = e.find('@');
  bool plain = at != std::string_view::npos && at != 0 && e.size() <= 254;
  if (plain) {
    const auto local = e.substr(0, at);
    const auto host = e.substr(at + 1);
    plain = std::all_of(local.begin(), local.end(),
                        [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '%' ||
                                 c == '+' || c == '-';
                        }) &&
            host.find('.') != std::string_view::npos && hostName(host);
  }
  if (plain) return base::Ok();
  return base::Failf("acmeEmail {} is not a plain e-mail address (such as ops@example.com)",
                     base::Quote(e));
}

std::string AppsDomainOf(std::string_view typed) {
  // Only the one dot of the wildcard form: a value with more is no domain, and is kept as it
  // stands (for the checks to name), so that reading a stored value twice gives it once.
  if (typed.starts_with('.') && !typed.starts_with("..")) typed.remove_prefix(1);
  return std::string(typed);
}

base::json::Ordered ConfigToJSON(const Config& c) { return configFields().Write(c); }

base::WithError<Config> ConfigFromJSON(std::string_view text) {
  Config c = kDefaultConfig;
  auto parsed = base::json::Parse(text);
  if (!parsed) return {c, parsed.error()};
  // What was read before a refused field is kept, and given the same form as a whole read, so
  // the value a caller goes on with after the error writes back as it reads.
  auto read = configFields().Read(*parsed, c);
  c.AppsDomain = AppsDomainOf(c.AppsDomain);
  // Empty values of these fields mean "not set"; a stored backupHour of 0 is midnight and kept.
  if (c.AppsDomain.empty()) c.AppsDomain = kDefaultConfig.AppsDomain;
  if (c.HTTPPort == 0) c.HTTPPort = kDefaultConfig.HTTPPort;
  if (c.HTTPSPort == 0) c.HTTPSPort = kDefaultConfig.HTTPSPort;
  if (c.APIPort == 0) c.APIPort = kDefaultConfig.APIPort;
  if (c.RegistryAddr.empty()) c.RegistryAddr = kDefaultConfig.RegistryAddr;
  if (!read) return {c, std::move(read.error())};
  return {c, std::nullopt};
}

base::WithError<Config> LoadConfig(const std::string& data_dir) {
  const std::string path = base::JoinPath(data_dir, "config.json");
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return {kDefaultConfig, std::nullopt};
    return {kDefaultConfig, text.error()};
  }
  // A read error names the file already; a decoding error is named here, as its reader may be
  // far from the file (an apps listing, the daemon's start).
  auto decoded = ConfigFromJSON(*text);
  if (decoded.error) decoded.error = base::Wrap(std::move(*decoded.error), path);
  return decoded;
}

base::Result<> CheckRegistryAddr(std::string_view addr) {
  auto refused = [&] {
    return base::Failf("invalid registryAddr {} (host:port, such as 100.64.0.1:5000)",
                       base::Quote(addr));
  };
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return refused();
  const std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.front() == '0') return refused();
  int number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return refused();
    number = number * 10 + (c - '0');
  }
  if (number > 65535 || host.empty() || host.size() > 253) return refused();
  size_t start = 0;
  while (start <= host.size()) {
    const auto dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return refused();
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return refused();
    }
    start = dot + 1;
  }
  return base::Ok();
}

base::Result<> SaveConfig(const std::string& data_dir, const Config& cfg) {
  return WriteStateFile(data_dir, "config.json", base::json::Write(ConfigToJSON(cfg), true) + "\n");
}

}  // namespace stavelin::state
