// Sharing another app's service, taking one service away, and tearing down all of an app's
// services when the app goes; the teardown of each kind is in the kind's own file.
#include "internal/apps/config.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/broker/broker_internal.h"
#include "internal/secrets/secrets.h"
#include "internal/servicekind/servicekind.h"

namespace stavelin::broker {
namespace {

constexpr const char* kServiceFromKey = "serviceFrom";

base::Result<const std::vector<std::string>*> keysOf(const std::string& type) {
  const auto& table = serviceEnvKeys();
  auto it = table.find(type);
  if (it == table.end()) return unknownKind(type);
  return &it->second;
}

}  // namespace

std::string SharedFrom(const std::string& data_dir, const std::string& app,
                       const std::string& type) {
  auto obj = apps::ReadSettingsFile(data_dir, app);
  if (!obj) return "";
  auto from = obj->find(kServiceFromKey);
  if (from == obj->end() || !from->is_object()) return "";
  auto source = from->find(type);
  if (source == from->end() || !source->is_string()) return "";
  return source->get<std::string>();
}

base::Result<> setServiceFrom(const std::string& data_dir, const std::string& app,
                              const std::string& type, const std::string& source) {
  auto obj = apps::ReadSettingsFile(data_dir, app);
  if (!obj) return std::unexpected(obj.error());
  auto& from = (*obj)[kServiceFromKey];
  if (!from.is_object()) from = base::json::Value::object();
  from[type] = source;
  return apps::WriteSettingsFile(data_dir, app, *obj);
}

base::Result<> lookFailed(base::Error e, std::string_view type, const std::string& app) {
  return base::WrapFail(
      std::move(e),
      fmt::format("removing {} for {}: could not look at the services host", type, app));
}

base::Result<> clearServiceFrom(const std::string& data_dir, const std::string& app,
                                const std::string& type) {
  auto obj = apps::ReadSettingsFile(data_dir, app);
  if (!obj) return std::unexpected(obj.error());
  auto from = obj->find(kServiceFromKey);
  if (from == obj->end() || !from->is_object()) return base::Ok();
  from->erase(type);
  if (from->empty()) obj->erase(kServiceFromKey);
  return apps::WriteSettingsFile(data_dir, app, *obj);
}

base::Result<Env> Broker::Share(const std::string& app, const std::string& type,
                                const std::string& source) const {
  auto keys = keysOf(type);
  if (!keys) return std::unexpected(keys.error());
  if (auto ok = validApp(app); !ok) return std::unexpected(ok.error());
  if (source == app) return base::Fail("an app cannot share its own service");
  if (auto ok = validApp(source); !ok) return std::unexpected(ok.error());
  auto set = secrets::Get(data_dir_, source);
  if (!set) return std::unexpected(set.error());
  Env out;
  for (const auto& key : **keys) {
    auto it = set->find(key);
    if (it == set->end() || it->second.empty()) {
      return base::Failf("{} has no {} provisioned — run: stavelin services add {} {}", source,
                         type, source, type);
    }
    out[key] = it->second;
  }
  if (auto r = setServiceFrom(data_dir_, app, type, source); !r) return std::unexpected(r.error());
  return out;
}

base::Result<std::vector<std::string>> Broker::Remove(const std::string& app,
                                                      const std::string& type) const {
  auto keys = keysOf(type);
  if (!keys) return std::unexpected(keys.error());
  if (auto ok = validApp(app); !ok) return std::unexpected(ok.error());
  if (!SharedFrom(data_dir_, app, type).empty()) {
    // The source's service is the source's: only this app's record of using it goes.
    if (auto r = clearServiceFrom(data_dir_, app, type); !r) return std::unexpected(r.error());
    return **keys;
  }
  if (auto done = operationsOf(type)->deprovision(*this, app, false); !done)
    return std::unexpected(done.error());
  return **keys;
}

base::Result<> Broker::Deprovision(const std::string& app, bool keepData) const {
  if (auto ok = validApp(app); !ok) return ok;
  for (const auto& kind : servicekind::kKinds) {
    const std::string type(kind.name);
    if (!SharedFrom(data_dir_, app, type).empty()) continue;
    if (auto done = operationsOf(type)->deprovision(*this, app, keepData); !done) return done;
  }
  return base::Ok();
}

}  // namespace stavelin::broker
