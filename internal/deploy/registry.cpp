#include "internal/deploy/registry.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <thread>

#include "internal/base/exec.h"
#include "internal/base/http.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/deploy/registry_internal.h"
#include "internal/deploy/system_container.h"
#include "internal/secrets/reserved.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"

namespace stavelin::deploy {
namespace {

constexpr const char* kDefaultUser = "stavelin";

void pauseFor(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

// login signs the engine in to the registry, the password on standard input.
base::Outcome login(const Deployer& d, const std::string& address,
                    const RegistryCredentials& creds) {
  auto cmd = d.Docker({"login", address, "-u", creds.user, "--password-stdin"});
  if (cmd) cmd->stdin_text = creds.password;
  return Combined(std::move(cmd));
}

}  // namespace

std::string bindAddr(const std::string& address) {
  std::string host = address.substr(0, address.find(':'));
  if (host.empty() || host == "localhost") return "127.0.0.1";
  return host;
}

base::Result<> guardRegistryBind(const std::string& address) {
  const std::string host = bindAddr(address);
  in_addr ip{};
  if (::inet_pton(AF_INET, host.c_str(), &ip) != 1) return base::Ok();
  const uint32_t a = ntohl(ip.s_addr);
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x7f000000, 8) ||                                              // loopback
      in(0xa9fe0000, 16) ||                                             // link-local
      in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) ||  // private
      in(0x64400000, 10)) {  // shared space, the tailnet's
    return base::Ok();
  }
  return base::Failf(
      "refusing to bind the registry to public address {} (use a tailnet or loopback address)",
      host);
}

std::string registryConfigSHA(const RegistryCredentials& creds, const std::string& address) {
  return Fingerprint(creds.user + creds.password + address + kRegistryImage + "delete-enabled");
}

std::vector<std::string> registryRunArgs(const std::string& configsha, const std::string& bind,
                                         const std::string& auth_dir) {
  auto args = ManagedRunArgs(
      kRegistryContainer, kSharedNetwork, {"stavelin.service=registry", ConfigSHALabel(configsha)},
      {"-p", bind + ":5000:5000", "-v", "stavelin-registry-data:/var/lib/registry", "-v",
       auth_dir + ":/auth:ro", "-e", "REGISTRY_AUTH=htpasswd", "-e",
       "REGISTRY_AUTH_HTPASSWD_REALM=stavelin", "-e",
       "REGISTRY_AUTH_HTPASSWD_PATH=/auth/htpasswd"});
  args.insert(args.end(), {"-e", "REGISTRY_STORAGE_DELETE_ENABLED=true", kRegistryImage});
  return args;
}

base::Result<std::string> htpasswdLine(const RegistryCredentials& creds) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes of ours: libxcrypt draws the salt from the system's secure source.
  if (::crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt) == nullptr) {
    return std::unexpected(base::Errno("making bcrypt salt", errno));
  }
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_rn(creds.password.c_str(), salt, data.get(), sizeof(crypt_data));
  if (hash == nullptr) return std::unexpected(base::Errno("hashing registry password", errno));
  return fmt::format("{}:{}\n", creds.user, hash);
}

std::string registryAPIBase(const std::string& address, const std::string& swapped) {
  return swapped.empty() ? "http://" + address : swapped;
}

base::Result<> waitRegistry(const std::string& address, const RegistryOptions& opts) {
  const base::HttpRequest req{.url = registryAPIBase(address, opts.api_base) + "/v2/",
                              .timeout = opts.ready_timeout};
  for (int i = 0; i < opts.ready_tries; ++i) {
    // Any answer means the registry serves; 401 is what it says without credentials.
    if (base::HttpDo(req)) return base::Ok();
    pauseFor(opts.ready_pause);
  }
  auto window =
      std::chrono::duration_cast<std::chrono::seconds>(opts.ready_pause * opts.ready_tries);
  return base::Failf("registry at {} did not become ready within {}s", address, window.count());
}

base::Result<base::FileLock> lockRegistry(const std::string& data_dir,
                                          std::chrono::milliseconds wait) {
  auto lock = base::FileLock::Lock(base::JoinPath(data_dir, "locks/registry.lock"), wait);
  if (!lock) return base::WrapFail(lock.error(), "waiting for the registry lock");
  return lock;
}

base::Result<RegistryCredentials> RegistryCreds(const std::string& data_dir) {
  auto reserved = secrets::ReadReserved(data_dir);
  if (!reserved) return std::unexpected(reserved.error());
  if (!reserved->RegistryPassword.empty()) {
    const std::string& user = reserved->RegistryUser;
    return RegistryCredentials{.user = user.empty() ? kDefaultUser : user,
                               .password = reserved->RegistryPassword};
  }
  auto password = base::RandomHex(24);
  if (!password) return std::unexpected(password.error());
  if (auto r = secrets::Set(data_dir, std::string(secrets::kReservedSet),
                            {{"REGISTRY_USER", kDefaultUser}, {"REGISTRY_PASSWORD", *password}});
      !r) {
    return std::unexpected(r.error());
  }
  return RegistryCredentials{.user = kDefaultUser, .password = *password};
}

base::Result<> EnsureRegistry(const std::string& data_dir, const std::string& address) {
  return EnsureRegistry(data_dir, address, RegistryOptions{});
}

base::Result<> EnsureRegistry(const std::string& data_dir, const std::string& address,
                              const RegistryOptions& opts) {
  if (auto r = state::CheckRegistryAddr(address); !r) return r;
  if (auto r = guardRegistryBind(address); !r) return r;
  if (auto r = EnsureNetwork(); !r) return r;
  auto creds = RegistryCreds(data_dir);
  if (!creds) return std::unexpected(creds.error());

  // Docker takes a relative bind-mount source for a volume name.
  auto abs = base::AbsPath(data_dir);
  if (!abs) return std::unexpected(abs.error());
  const std::string auth_dir = base::JoinPath(*abs, "services/registry");
  if (auto r = base::MkdirAll(auth_dir, 0700); !r) return r;
  auto line = htpasswdLine(*creds);
  if (!line) return std::unexpected(line.error());
  if (auto r = base::WriteFileAtomic(base::JoinPath(auth_dir, "htpasswd"), *line, 0600); !r)
    return r;

  const std::string sha = registryConfigSHA(*creds, address);
  auto ensured = EnsureSystemContainer(
      Deployer{}, SystemContainer{.Name = kRegistryContainer,
                                  .Role = "registry",
                                  .ConfigSHA = sha,
                                  .RunArgs = registryRunArgs(sha, bindAddr(address), auth_dir)});
  if (!ensured) return std::unexpected(std::move(ensured.error()));

  if (auto r = waitRegistry(address, opts); !r) return r;

  std::string last;
  for (int i = 0; i < opts.login_tries; ++i) {
    auto got = login(Deployer{}, address, *creds);
    if (got.ok()) return base::Ok();
    last = got.out;
    pauseFor(opts.login_pause);
  }
  return base::Failf("docker login to registry: {}", last);
}

base::Result<std::string> PushImage(const std::string& data_dir, const std::string& address,
                                    const std::string& image, std::ostream& w) {
  return PushImage(data_dir, address, image, w, RegistryOptions{});
}

base::Result<std::string> PushImage(const std::string& data_dir, const std::string& address,
                                    const std::string& image, std::ostream& w,
                                    const RegistryOptions& opts) {
  auto lock = lockRegistry(data_dir, opts.lock_wait);
  if (!lock) return std::unexpected(lock.error());
  const std::string target = address + "/" + image;
  const Deployer local;
  auto tagged = Combined(local.Docker({"tag", image, target}));
  if (!tagged.ok()) return base::Failf("docker tag: {}", tagged.out);
  auto push = local.Docker({"push", target});
  if (!push) return std::unexpected(push.error());
  push->stdout_writer = &w;
  push->combined = true;
  push->timeout = kImageTransferLimit;
  auto pushed = base::Run(*push);
  if (!pushed.ok()) return base::WrapFail(*pushed.error, "docker push");
  return target;
}

base::Result<> LoginNode(const Deployer& d, const std::string& data_dir,
                         const std::string& address) {
  auto creds = RegistryCreds(data_dir);
  if (!creds) return std::unexpected(creds.error());
  auto got = login(d, address, *creds);
  if (!got.ok()) return base::Failf("docker login on node: {}", got.out);
  return base::Ok();
}

}  // namespace stavelin::deploy
