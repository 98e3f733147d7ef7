// Sharing another app's service, taking one service away, and tearing down all of an app's
// services when the app goes.
#include "internal/apps/config.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/broker/broker_internal.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/secrets.h"

namespace stavelin::broker {
namespace {

constexpr const char* kServiceFromKey = "serviceFrom";

base::Result<const std::vector<std::string>*> keysOf(const std::string& type) {
  const auto& table = serviceEnvKeys();
  auto it = table.find(type);
  if (it == table.end()) return unknownKind(type);
  return &it->second;
}

std::string redisName(const std::string& app) { return RedisContainer(app); }

std::string keepDataSQL(const std::string& app) {
  return fmt::format("ALTER ROLE {} NOLOGIN;\n", quoteIdent(DatabaseRole(app)));
}

// Ending the database's open connections first: a connected app would otherwise keep the drop
// from happening. Every other database the role owns goes before the role too: the scratch
// copy of a restore and the earlier data kept by a swap belong to it, and a role that owns a
// database cannot be dropped. The server quotes each name it lists (%I).
std::string dropAllSQL(const std::string& app) {
  return fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE);\n", quoteIdent(DatabaseName(app))) +
         fmt::format(
             "SELECT format('DROP DATABASE IF EXISTS %I WITH (FORCE)', datname) FROM pg_database "
             "WHERE datdba = (SELECT oid FROM pg_roles WHERE rolname = {}) \\gexec\n",
             quoteLiteral(DatabaseRole(app))) +
         dropRoleSQL(app);
}

// deleteKey deletes the app's key, addressed by its name, when the store has it. A name that
// is one of the system's own keys is never addressed: that key is not the app's.
base::Result<> deleteKey(const Broker& b, const std::string& app) {
  if (gitserver::ReservedAppName(app).kinds & gitserver::kReservedStoreKey) return base::Ok();
  auto has = deploy::Check(garageExec(b, {"key", "info", app}));
  if (!has) return std::unexpected(has.error());
  if (!*has) return base::Ok();
  auto deleted = deploy::Combined(garageExec(b, {"key", "delete", "--yes", app}));
  if (!deleted.ok()) return base::Failf("deleting garage key {}: {}", app, deleted.out);
  return base::Ok();
}

// lookFailed is the error of a removal that could not tell whether there is anything to remove:
// it stops the removal, so that the caller keeps the app's settings and can run it again.
base::Result<> lookFailed(base::Error e, std::string_view type, const std::string& app) {
  return base::WrapFail(
      std::move(e),
      fmt::format("removing {} for {}: could not look at the services host", type, app));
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

base::Result<> deprovisionRedis(const Broker& b, const std::string& app, bool /*keep_data*/) {
  const std::string name = redisName(app);
  auto there = deploy::Exists(b.Docker({"container", "inspect", name}));
  if (!there) return lookFailed(std::move(there.error()), "redis", app);
  if (!*there) return base::Ok();
  auto removed = deploy::Combined(b.Docker({"rm", "-f", name}));
  if (!removed.ok()) return base::Failf("removing redis for {}: {}", app, removed.out);
  return base::Ok();
}

base::Result<> deprovisionPostgres(const Broker& b, const std::string& app, bool keep_data) {
  // An app that took a reserved name before it was reserved never had a role or database of
  // its own under it: the ones of that name are the server's.
  if (gitserver::ReservedAppName(app).kinds & gitserver::kReservedDatabase) return base::Ok();
  auto there = deploy::Exists(b.Docker({"container", "inspect", kPostgresContainer}));
  if (!there) return lookFailed(std::move(there.error()), "postgres", app);
  if (!*there) return base::Ok();
  auto exists = pgRoleExists(b, app);
  if (!exists) return std::unexpected(exists.error());
  // A database of the app's name without its role was not made by us: it stays.
  if (!*exists) return base::Ok();
  return psql(b, keep_data ? keepDataSQL(app) : dropAllSQL(app));
}

base::Result<> deleteBucketAndKey(const Broker& b, const std::string& app, const Env* s3) {
  auto has = deploy::Check(garageExec(b, {"bucket", "info", app}));
  if (!has) return lookFailed(std::move(has.error()), "s3", app);
  if (*has) {
    if (s3 != nullptr) {
      emptyBucketWith(*s3, app);
    } else {
      emptyBucket(b, app);
    }
    auto deleted = deploy::Combined(garageExec(b, {"bucket", "delete", "--yes", app}));
    if (!deleted.ok()) return base::Failf("deleting bucket {}: {}", app, deleted.out);
  }
  return deleteKey(b, app);
}

base::Result<> deprovisionS3(const Broker& b, const std::string& app, bool keep_data) {
  auto there = deploy::Exists(b.Docker({"container", "inspect", kGarageContainer}));
  if (!there) return lookFailed(std::move(there.error()), "s3", app);
  if (!*there) return base::Ok();
  if (!keep_data) return deleteBucketAndKey(b, app, nullptr);
  // The bucket stays, still readable by the backup key; only the app's own key goes.
  return deleteKey(b, app);
}

}  // namespace stavelin::broker
