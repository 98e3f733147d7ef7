// A Redis server of its own for each app that asks for one.
#include <charconv>
#include <set>

#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/broker/broker_internal.h"
#include "internal/deploy/system_container.h"

namespace stavelin::broker {
namespace {

constexpr const char* kPasswordVar = "REDIS_PASSWORD";

// The server reads its password from a private file that the container writes at start from its
// environment, so the password never stands in the server's argument list (which anyone on the
// node can read). The container runs as the image's redis user throughout.
constexpr const char* kRedisStart =
    "umask 077 && printf 'requirepass %s\\n' \"$REDIS_PASSWORD\" > /tmp/stavelin-redis.conf"
    " && unset REDIS_PASSWORD && exec redis-server /tmp/stavelin-redis.conf";

}  // namespace

std::string RedisContainer(std::string_view app) { return "stavelin-redis-" + std::string(app); }

std::vector<int> redisPorts(std::string_view output) {
  std::vector<int> ports;
  for (const auto& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    const auto colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view rest = base::TrimSpace(line.substr(colon + 1));
    int port = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (ec != std::errc() || end == rest.data()) continue;
    ports.push_back(port);
  }
  return ports;
}

base::Result<int> freeRedisPort(const Broker& b) {
  auto listed = deploy::Capture(
      b.Docker({"ps", "-a", "--filter", "label=stavelin.service=redis", "--format", "{{.Names}}"}));
  if (!listed.ok()) return base::WrapFail(*listed.error, "listing redis fleet");
  std::set<int> used;
  for (const auto& raw : base::Split(listed.out, "\n")) {
    std::string name(base::TrimSpace(raw));
    if (name.empty()) continue;
    auto port = deploy::Capture(b.Docker({"port", name, "6379/tcp"}));
    if (!port.ok()) continue;  // a container without a published port holds none
    for (int p : redisPorts(port.out)) used.insert(p);
  }
  const int first = kRedisPort + b.PortOffset(), last = kRedisPortLast + b.PortOffset();
  for (int p = first; p <= last; ++p) {
    if (!used.contains(p)) return p;
  }
  return base::Failf("no free redis port in range {}-{}", first, last);
}

base::Result<Env> Broker::ProvisionRedis(const std::string& app) const {
  if (auto ok = validNewService(app); !ok) return std::unexpected(ok.error());
  const std::string name = RedisContainer(app);
  if (deploy::Succeeds(Docker({"container", "inspect", name}))) {
    auto running =
        deploy::Capture(Docker({"container", "inspect", "-f", "{{.State.Running}}", name}));
    if (base::TrimSpace(running.out) == "true") {
      return base::Failf("redis already provisioned for {}", base::Quote(app));
    }
    // A stopped server is replaced below: a new password makes a new container.
  }
  if (Remote()) {
    if (auto net = ensureNetworkOn(*this); !net) return std::unexpected(net.error());
  } else if (auto net = d_.EnsureAppNetwork(app); !net) {
    return std::unexpected(net.error());
  }
  auto password = base::RandomHex(24);
  if (!password) return std::unexpected(password.error());

  int port = kRedisPort;
  std::string network = deploy::AppNetworkName(app);
  if (Remote()) {
    auto free = freeRedisPort(*this);
    if (!free) return std::unexpected(free.error());
    port = *free;
    network = deploy::kSharedNetwork;
  }
  auto flags =
      deploy::ManagedRunArgs(name, network, {"stavelin.service=redis", "stavelin.app=" + app});
  if (Remote()) flags.insert(flags.end(), {"-p", publishAt(*this, port, kRedisPort)});
  flags.insert(flags.end(), {"--user", "redis"});
  auto ensured = deploy::EnsureSystemContainer(
      d_, systemContainer(name, "redis", std::move(flags), {{kPasswordVar, *password}},
                          {kRedisImage, "sh", "-c", kRedisStart}));
  if (!ensured) {
    (void)deploy::Succeeds(
        Docker({"rm", "-f", name}));  // a half-made container would hold the name
    return std::unexpected(ensured.error());
  }
  return Env{{"REDIS_URL",
              fmt::format("redis://default:{}@{}:{}/0", *password, urlHost(*this, name), port)}};
}

base::Result<> deprovisionRedis(const Broker& b, const std::string& app, bool /*keep_data*/) {
  const std::string name = RedisContainer(app);
  auto there = deploy::Exists(b.Docker({"container", "inspect", name}));
  if (!there) return lookFailed(std::move(there.error()), "redis", app);
  if (!*there) return base::Ok();
  auto removed = deploy::Combined(b.Docker({"rm", "-f", name}));
  if (!removed.ok()) return base::Failf("removing redis for {}: {}", app, removed.out);
  return base::Ok();
}

}  // namespace stavelin::broker
