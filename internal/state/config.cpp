#include "internal/state/config.h"

#include "internal/base/files.h"
#include "internal/base/record.h"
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

}  // namespace

base::json::Ordered ConfigToJSON(const Config& c) { return configFields().Write(c); }

base::WithError<Config> ConfigFromJSON(std::string_view text) {
  Config c = kDefaultConfig;
  auto parsed = base::json::Parse(text);
  if (!parsed) return {c, parsed.error()};
  if (auto err = configFields().Read(*parsed, c)) return {c, err};
  // Empty values of these fields mean "not set"; a stored backupHour of 0 is midnight and kept.
  if (c.AppsDomain.empty()) c.AppsDomain = kDefaultConfig.AppsDomain;
  if (c.HTTPPort == 0) c.HTTPPort = kDefaultConfig.HTTPPort;
  if (c.HTTPSPort == 0) c.HTTPSPort = kDefaultConfig.HTTPSPort;
  if (c.APIPort == 0) c.APIPort = kDefaultConfig.APIPort;
  if (c.RegistryAddr.empty()) c.RegistryAddr = kDefaultConfig.RegistryAddr;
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

base::Result<> SaveConfig(const std::string& data_dir, const Config& cfg) {
  return WriteStateFile(data_dir, "config.json", base::json::Write(ConfigToJSON(cfg), true) + "\n");
}

}  // namespace stavelin::state
