// S3 for apps: a bucket and a key of the app's own in the services host's object store, and the
// object-store client that empties and copies buckets.
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/broker/broker_internal.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/reserved.h"
#include "internal/secrets/secrets.h"

namespace stavelin::broker {
namespace {

// userinfoEscape percent-encodes every byte but the unreserved ones, so no credential can end
// the user part of the URL (":", "@", "/") or change what the client reads.
std::string userinfoEscape(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

// Each rollback step is best effort: the error of the failed step is the one reported.
void deleteBucket(const Broker& b, const std::string& app) {
  (void)deploy::Succeeds(garageExec(b, {"bucket", "delete", "--yes", BucketName(app)}));
}
void deleteKeyID(const Broker& b, const std::string& id) {
  (void)deploy::Succeeds(garageExec(b, {"key", "delete", "--yes", id}));
}

}  // namespace

base::Result<std::string> mcHost(const std::string& endpoint, const std::string& access_key,
                                 const std::string& secret_key) {
  const auto scheme = endpoint.find("://");
  if (scheme == std::string::npos || scheme == 0)
    return base::Failf("S3 endpoint {} is not a URL", base::Quote(endpoint));
  return endpoint.substr(0, scheme + 3) + userinfoEscape(access_key) + ":" +
         userinfoEscape(secret_key) + "@" + endpoint.substr(scheme + 3);
}

base::Outcome mcRun(const std::map<std::string, std::string>& hosts,
                    std::vector<std::string> args) {
  // The client reaches a store on the control node by its container name on the shared network.
  if (auto net = deploy::EnsureNetwork(); !net) return base::Outcome{.error = net.error()};
  std::vector<std::string> argv{"run", "--rm", "--network", deploy::kSharedNetwork};
  std::vector<std::string> env;
  for (const auto& [alias, url] : hosts) {
    argv.insert(argv.end(), {"-e", "MC_HOST_" + alias});
    env.push_back("MC_HOST_" + alias + "=" + url);
  }
  argv.push_back(kMcImage);
  argv.insert(argv.end(), args.begin(), args.end());
  const deploy::Deployer control;
  auto cmd = control.Docker(std::move(argv));
  if (cmd) {
    cmd->extra_env = std::move(env);
    cmd->timeout = kBucketCopyLimit;
  }
  return deploy::Combined(std::move(cmd));
}

void emptyBucketWith(const Env& s3, const std::string& bucket) {
  auto value = [&](const char* key) {
    auto it = s3.find(key);
    return it == s3.end() ? std::string() : it->second;
  };
  if (value("S3_ENDPOINT").empty()) return;
  auto host =
      mcHost(value("S3_ENDPOINT"), value("S3_ACCESS_KEY_ID"), value("S3_SECRET_ACCESS_KEY"));
  if (!host) return;
  // Whatever stays behind makes the bucket's deletion fail, which reports it.
  (void)mcRun({{"t", *host}}, {"rm", "--recursive", "--force", "t/" + bucket});
}

void emptyBucket(const Broker& b, const std::string& app) {
  auto set = secrets::Get(b.DataDir(), app);
  if (!set) return;  // nothing to empty with: the bucket's deletion reports what is left
  emptyBucketWith(*set, app);
}

garageProvider storageProvider(const Broker& b) { return garageProvider(b); }

base::Result<Env> Broker::ProvisionS3(const std::string& app) const {
  if (auto ok = validNewService(app); !ok) return std::unexpected(ok.error());
  return storageProvider(*this).Provision(app);
}

base::Result<Env> garageProvider::Provision(const std::string& app) const {
  const Broker& b = b_;
  if (auto ready = ensureGarage(b); !ready) return std::unexpected(ready.error());
  if (!b.Remote()) {
    if (auto net = b.Deployer().EnsureAppNetwork(app); !net) return std::unexpected(net.error());
    if (auto conn = b.Deployer().ConnectService(app, kGarageContainer); !conn)
      return std::unexpected(conn.error());
  }
  auto bucket = deploy::Combined(garageExec(b, {"bucket", "create", BucketName(app)}));
  if (!bucket.ok()) {
    if (bucket.out.find("already exists") != std::string::npos)
      return base::Failf("s3 already provisioned for {}", base::Quote(app));
    return base::Failf("creating bucket: {}", bucket.out);
  }
  auto created = deploy::Capture(garageExec(b, {"key", "create", StoreKeyName(app)}));
  if (!created.ok()) {
    deleteBucket(b, app);
    return base::Failf("creating key: {}", base::TrimSpace(created.out + created.err));
  }
  const GarageKey key = parseGarageKey(created.out);
  if (key.id.empty() || key.secret.empty()) {
    deleteBucket(b, app);
    // The key is addressed by the app's name when no ID could be read.
    deleteKeyID(b, key.id.empty() ? StoreKeyName(app) : key.id);
    return base::Fail("could not parse garage key output (unexpected format)");
  }
  auto granted = deploy::Combined(garageExec(
      b, {"bucket", "allow", "--read", "--write", "--owner", BucketName(app), "--key", key.id}));
  if (!granted.ok()) {
    deleteKeyID(b, key.id);
    deleteBucket(b, app);
    return base::Failf("granting bucket access: {}", granted.out);
  }
  auto backup = ensureBackupKey();
  if (!backup) {
    deleteKeyID(b, key.id);
    deleteBucket(b, app);
    return std::unexpected(backup.error());
  }
  auto read = deploy::Combined(
      garageExec(b, {"bucket", "allow", "--read", BucketName(app), "--key", *backup}));
  if (!read.ok()) {
    deleteKeyID(b, key.id);
    deleteBucket(b, app);
    return base::Failf("granting backup key access: {}", read.out);
  }
  return Env{{"S3_ENDPOINT", b.GarageEndpoint()},
             {"S3_BUCKET", BucketName(app)},
             {"S3_ACCESS_KEY_ID", key.id},
             {"S3_SECRET_ACCESS_KEY", key.secret},
             {"S3_REGION", "garage"}};
}

base::Result<std::string> garageProvider::ensureBackupKey() const {
  const Broker& b = b_;
  auto reserved = secrets::ReadReserved(b.DataDir());
  if (!reserved) return std::unexpected(reserved.error());
  const std::string& id = reserved->GarageBackupKeyID;
  if (!id.empty()) {
    if (deploy::Succeeds(garageExec(b, {"key", "info", id}))) return id;
    // A new store (a new data node, a store made anew) gets the same key again, so every reader
    // of the stored key keeps working. The command line takes the secret only as an argument.
    const std::string& secret = reserved->GarageBackupSecretKey;
    if (secret.empty()) {
      return base::Failf("backup key {} missing from garage and no stored secret to re-import", id);
    }
    auto imported = deploy::Combined(
        garageExec(b, {"key", "import", "--yes", "-n", kBackupKeyName, id, secret}));
    if (!imported.ok()) return base::Failf("re-importing backup key: {}", imported.out);
    return id;
  }
  auto created = deploy::Capture(garageExec(b, {"key", "create", kBackupKeyName}));
  if (!created.ok())
    return base::Failf("creating backup key: {}", base::TrimSpace(created.out + created.err));
  const GarageKey key = parseGarageKey(created.out);
  if (key.id.empty() || key.secret.empty())
    return base::Fail("could not parse backup key output (unexpected format)");
  if (auto set = secrets::Set(
          b.DataDir(), std::string(secrets::kReservedSet),
          {{"GARAGE_BACKUP_KEY_ID", key.id}, {"GARAGE_BACKUP_SECRET_KEY", key.secret}});
      !set) {
    return std::unexpected(set.error());
  }
  return key.id;
}

namespace {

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

}  // namespace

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
