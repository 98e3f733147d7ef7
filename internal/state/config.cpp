#include "internal/state/config.h"

#include "internal/base/files.h"
#include "internal/state/write.h"

namespace stavelin::state {

base::json::Ordered ConfigToJSON(const Config& c) {
  base::json::Ordered j = base::json::Ordered::object();
  j["appsDomain"] = c.AppsDomain;
  if (!c.ACMEEmail.empty()) j["acmeEmail"] = c.ACMEEmail;
  j["httpPort"] = c.HTTPPort;
  j["httpsPort"] = c.HTTPSPort;
  j["backupHour"] = c.BackupHour;
  j["apiPort"] = c.APIPort;
  j["registryAddr"] = c.RegistryAddr;
  if (!c.ZoneID.empty()) j["cfZoneId"] = c.ZoneID;
  if (!c.PublicIP.empty()) j["publicIP"] = c.PublicIP;
  if (!c.DataNode.empty()) j["dataNode"] = c.DataNode;
  if (!c.ServiceHost.empty()) j["serviceHost"] = c.ServiceHost;
  if (c.ServicePortOffset != 0) j["servicePortOffset"] = c.ServicePortOffset;
  if (c.ScanEnforce) j["scanEnforce"] = true;
  if (c.AutoUpdate) j["autoUpdate"] = true;
  if (!c.DefaultNode.empty()) j["defaultNode"] = c.DefaultNode;
  return j;
}

base::WithError<Config> ConfigFromJSON(std::string_view text) {
  Config c = kDefaultConfig;
  auto parsed = base::json::Parse(text);
  if (!parsed) return {c, parsed.error()};
  base::json::ObjectReader r(*parsed, "Config");
  r.Field("appsDomain", c.AppsDomain);
  r.Field("acmeEmail", c.ACMEEmail);
  r.Field("httpPort", c.HTTPPort);
  r.Field("httpsPort", c.HTTPSPort);
  r.Field("backupHour", c.BackupHour);
  r.Field("apiPort", c.APIPort);
  r.Field("registryAddr", c.RegistryAddr);
  r.Field("cfZoneId", c.ZoneID);
  r.Field("publicIP", c.PublicIP);
  r.Field("dataNode", c.DataNode);
  r.Field("serviceHost", c.ServiceHost);
  r.Field("servicePortOffset", c.ServicePortOffset);
  r.Field("scanEnforce", c.ScanEnforce);
  r.Field("autoUpdate", c.AutoUpdate);
  r.Field("defaultNode", c.DefaultNode);
  if (r.error()) return {c, r.error()};
  // Empty values of these fields mean "not set"; a stored backupHour of 0 is midnight and kept.
  if (c.AppsDomain.empty()) c.AppsDomain = kDefaultConfig.AppsDomain;
  if (c.HTTPPort == 0) c.HTTPPort = kDefaultConfig.HTTPPort;
  if (c.HTTPSPort == 0) c.HTTPSPort = kDefaultConfig.HTTPSPort;
  if (c.APIPort == 0) c.APIPort = kDefaultConfig.APIPort;
  if (c.RegistryAddr.empty()) c.RegistryAddr = kDefaultConfig.RegistryAddr;
  return {c, std::nullopt};
}

base::WithError<Config> LoadConfig(const std::string& data_dir) {
  auto text = base::ReadFile(base::JoinPath(data_dir, "config.json"));
  if (!text) {
    if (base::IsNotExist(text.error())) return {kDefaultConfig, std::nullopt};
    return {kDefaultConfig, text.error()};
  }
  return ConfigFromJSON(*text);
}

base::Result<> SaveConfig(const std::string& data_dir, const Config& cfg) {
  return WriteStateFile(data_dir, "config.json", base::json::Write(ConfigToJSON(cfg), true) + "\n");
}

}  // namespace stavelin::state
