// Moving an app's database or bucket to where the broker now places services: a second copy is
// made on the target, and the source stays as it was.
#include "internal/apps/placement.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/broker/broker_internal.h"
#include "internal/secrets/secrets.h"
#include "internal/state/nodes.h"

namespace stavelin::broker {
namespace {

std::string placeName(const std::string& place) { return place.empty() ? "local" : place; }

// urlPassword is the password of a postgres://user:password@host:port/db URL.
base::Result<std::string> urlPassword(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return base::Fail("missing scheme");
  const std::string rest = url.substr(scheme + 3);
  const std::string authority = rest.substr(0, rest.find('/'));
  const auto at = authority.rfind('@');
  if (at == std::string::npos) return base::Fail("missing user information");
  const std::string userinfo = authority.substr(0, at);
  const auto colon = userinfo.find(':');
  if (colon == std::string::npos || colon + 1 == userinfo.size())
    return base::Fail("missing password");
  return userinfo.substr(colon + 1);
}

// The restore reads the password as the first line of its input and hands it on to psql by
// environment, so it stands on no command line of either node.
std::string restoreLine(const std::string& app) {
  return fmt::format(
      "IFS= read -r PGPASSWORD && export PGPASSWORD && exec docker exec -i -e PGPASSWORD {} "
      "psql -U {} -d {} -q -v ON_ERROR_STOP=1",
      kPostgresContainer, base::ShellQuote(app), base::ShellQuote(app));
}

std::string childText(const base::Outcome& o) {
  std::string text(base::TrimSpace(o.out + o.err));
  if (text.empty() && o.error) text = o.error->message;
  return text;
}

base::Result<> refuseSamePlace(const Broker& b, const std::string& kind, const std::string& app,
                               const std::string& place) {
  if (place == "local" && !b.Remote())
    return base::Failf("{} for {} is already local — nothing to migrate", kind, base::Quote(app));
  if (!place.empty() && place == b.DataNode()) {
    return base::Failf("{} for {} is already on {} — nothing to migrate", kind, base::Quote(app),
                       place);
  }
  return base::Ok();
}

}  // namespace

base::Result<Broker> brokerOn(const std::string& data_dir, const std::string& place, Options opts) {
  Broker b;
  b.data_dir_ = data_dir;
  b.opts_ = std::move(opts);
  if (place.empty() || place == "local") return b;
  auto found = state::FindNode(data_dir, place);
  if (!found) return std::unexpected(found.error());
  if (!found->has_value())
    return base::Failf("no such node {} (stavelin nodes list)", base::Quote(place));
  auto placed = apps::PlaceRegistered(data_dir, **found);
  if (!placed) return std::unexpected(placed.error());
  b.d_ = placed->Deployer;
  b.data_node_ = place;
  const auto at = b.d_.Host.rfind('@');
  b.service_host_ = at == std::string::npos ? b.d_.Host : b.d_.Host.substr(at + 1);
  return b;
}

base::Result<Env> Broker::MigratePostgres(const std::string& app, const std::string& place) const {
  if (auto ok = validApp(app); !ok) return std::unexpected(ok.error());
  if (auto r = refuseSamePlace(*this, "postgres", app, place); !r)
    return std::unexpected(r.error());
  auto src = brokerOn(data_dir_, place, opts_);
  if (!src) return std::unexpected(src.error());
  auto there = deploy::Exists(src->Docker({"container", "inspect", kPostgresContainer}));
  if (!there) return std::unexpected(there.error());
  if (!*there) return base::Failf("no postgres container on {}", placeName(place));

  auto env = ProvisionPostgres(app);
  if (!env) return std::unexpected(env.error());
  // From here on a failure takes the new database and role away again: left behind, they would
  // make the retry fail as already provisioned.
  auto undo = [&](base::Error e) -> base::Result<Env> {
    if (auto removed = deprovisionPostgres(*this, app, false); !removed) {
      e.message += fmt::format(
          "\nthe new database and role {} remain on the target ({}); drop both there before a "
          "retry",
          app, removed.error().message);
    }
    return std::unexpected(std::move(e));
  };
  auto password = urlPassword(env->at("DATABASE_URL"));
  if (!password) return undo(base::Wrap(password.error(), "parsing new DATABASE_URL"));

  auto dump = src->Docker({"exec", kPostgresContainer, "pg_dump", "-U", "postgres", "--no-owner",
                           "--no-privileges", app});
  if (!dump) return undo(base::Wrap(dump.error(), "dumping from " + placeName(place)));
  auto restore = SSHRun(restoreLine(app));
  if (!restore) return undo(base::Wrap(restore.error(), "restoring dump"));
  dump->timeout = kMigrateLimit;
  restore->timeout = kMigrateLimit;
  auto piped = pipeCommands(*dump, *restore, *password + "\n");
  // A restore that stops early stops reading, so the dump then fails too, of a broken pipe:
  // the restore's error is the cause.
  if (!piped.consumer.ok()) {
    base::Error e = piped.consumer.error.value_or(base::Error{.message = "failed"});
    if (const std::string text = childText(piped.consumer); text != e.message)
      e.message += ": " + text;
    return undo(base::Wrap(std::move(e),
                           "restoring dump (the partial database was removed again; the source is "
                           "untouched)"));
  }
  if (!piped.producer.ok()) {
    return undo(base::Error{.message = fmt::format("dumping from {}: {}", placeName(place),
                                                   childText(piped.producer))});
  }
  return env;
}

base::Result<Env> Broker::MigrateS3(const std::string& app, const std::string& place) const {
  if (auto ok = validApp(app); !ok) return std::unexpected(ok.error());
  if (auto r = refuseSamePlace(*this, "s3", app, place); !r) return std::unexpected(r.error());
  auto set = secrets::Get(data_dir_, app);
  if (!set) return std::unexpected(set.error());
  auto value = [&](const char* key) {
    auto it = set->find(key);
    return it == set->end() ? std::string() : it->second;
  };
  if (value("S3_ENDPOINT").empty())
    return base::Failf("no s3 provisioned for {}", base::Quote(app));
  auto src = mcHost(value("S3_ENDPOINT"), value("S3_ACCESS_KEY_ID"), value("S3_SECRET_ACCESS_KEY"));
  if (!src) return std::unexpected(src.error());
  const std::string src_bucket = value("S3_BUCKET").empty() ? app : value("S3_BUCKET");

  auto env = ProvisionS3(app);
  if (!env) return std::unexpected(env.error());
  auto undo = [&](std::string message) -> base::Result<Env> {
    if (auto removed = deleteBucketAndKey(*this, app, &*env); !removed) {
      message += fmt::format(
          "\nthe new bucket and key {} remain in the target's store ({}); delete both there "
          "before a retry",
          app, removed.error().message);
    }
    return base::Fail(message);
  };
  auto dst =
      mcHost(env->at("S3_ENDPOINT"), env->at("S3_ACCESS_KEY_ID"), env->at("S3_SECRET_ACCESS_KEY"));
  if (!dst) return undo(dst.error().message);
  auto copied = mcRun({{"src", *src}, {"dst", *dst}},
                      {"mirror", "--overwrite", "src/" + src_bucket, "dst/" + app});
  if (!copied.ok()) return undo(fmt::format("copying bucket {}: {}", app, childText(copied)));
  // An app that used another app's bucket has one of its own now: left behind, the sharing
  // record would make removal skip the new bucket.
  if (!SharedFrom(data_dir_, app, "s3").empty()) {
    if (auto cleared = clearServiceFrom(data_dir_, app, "s3"); !cleared)
      return undo(fmt::format("ending the s3 sharing of {}: {}", app, cleared.error().message));
  }
  return env;
}

}  // namespace stavelin::broker
