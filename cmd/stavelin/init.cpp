// stavelin init: turn a fresh apt-and-systemd server into the control node in one run. Every
// step can run again on a server where it already ran.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "cmd/stavelin/commands.h"
#include "cmd/stavelin/init_internal.h"
#include "cmd/stavelin/terminal.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/dns/dns.h"
#include "internal/hcloud/context.h"
#include "internal/hcloud/hcloud.h"
#include "internal/nodes/provision.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"

namespace stavelin::cmd {

namespace {

constexpr const char* kExampleDomain = "apps.example.com";
constexpr const char* kInstalled = "/opt/stavelin/stavelin";
constexpr const char* kUnitPath = "/etc/systemd/system/stavelin.service";
constexpr const char* kDaemonJSON = "/etc/docker/daemon.json";
// Tailscale's signing key lives in a keyring of its own that only its repository line names, so
// it can vouch for no other repository's packages.
constexpr const char* kTailscaleKeyring = "/usr/share/keyrings/tailscale-archive-keyring.gpg";
constexpr const char* kTailscaleList = "/etc/apt/sources.list.d/tailscale.list";
// Package installs (apt-get update and install) and enabling a system service.
constexpr std::chrono::minutes kAptLimit{30};
constexpr std::chrono::minutes kServiceStartLimit{5};

using Failure = std::unexpected<internal::InitFailure>;

Failure fatalFailure(std::string message) {
  return std::unexpected(internal::InitFailure{.message = std::move(message), .fatal = true});
}

// A distribution or release name goes into a URL and an apt line.
bool plainName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'))
      return false;
  }
  return true;
}

std::optional<std::string> parseIPv4(std::string_view text) {
  std::string s(base::TrimSpace(text));
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

class initSteps {
 public:
  initSteps(const internal::InitEnv& env) : env_(env), out_(*env.out) {}

  std::string data;
  std::string domain;
  std::string email;
  std::string cf_token;
  std::string cf_zone;
  std::string tailscale_key;
  std::string hcloud_token;
  std::string public_ip;
  std::string tailnet_ip;

  std::expected<void, internal::InitFailure> run() {
    struct Prompt {
      std::string* value;
      std::string prompt;
      bool required;
      bool secret;
    } prompts[] = {
        {&domain, fmt::format("apps domain (e.g. {})", kExampleDomain), true, false},
        {&email, "Let's Encrypt email", true, false},
        {&tailscale_key, "Tailscale auth key (tskey-auth-...)", true, true},
        {&cf_token, "Cloudflare API token (DNS edit)", true, true},
        {&cf_zone, "Cloudflare zone ID", true, false},
        {&hcloud_token, "Hetzner token (optional, for firewall + nodes create)", false, true},
    };
    for (auto& p : prompts) {
      if (auto r = ask(*p.value, p.prompt, p.required, p.secret); !r) return r;
    }
    // Both reach Traefik's rules and flags; they are checked before anything is installed.
    for (const auto& ok : {state::CheckAppsDomain(domain), state::CheckACMEEmail(email)}) {
      if (!ok) return fatalFailure(ok.error().message);
    }
    // The wildcard form stands for the domain itself, in the configuration and the closing text.
    domain = state::AppsDomainOf(domain);

    struct Step {
      const char* title;
      base::Result<> (initSteps::*action)();
    } steps[] = {
        {"installing packages (docker, ufw)", &initSteps::installPackages},
        {"starting docker + tailscaled", &initSteps::startServices},
        {"joining tailscale", &initSteps::joinTailscale},
        {"configuring ufw (443 only + tailnet)", &initSteps::configureUFW},
        {"configuring docker (insecure registry on tailnet)", &initSteps::configureDocker},
        {"applying cloud firewall (443-only)", &initSteps::applyCloudFirewall},
        {"installing the stavelin daemon", &initSteps::installDaemon},
        {"writing stavelin config", &initSteps::writeConfig},
        {"syncing wildcard DNS", &initSteps::syncDNS},
        {"starting the daemon", &initSteps::startDaemon},
    };
    for (const auto& s : steps) {
      if (s.action == &initSteps::applyCloudFirewall && hcloud_token.empty()) continue;
      if (auto r = step(s.title, s.action); !r) return r;
    }

    out_ << fmt::format(
        "\ninit complete.\n\n"
        "  dashboard:  http://{0}:8080  (tailnet only; token: stavelin api-token -data {1})\n"
        "  git remote: ssh://git@{0}:2222/<app>.git\n"
        "  next:       authorize your laptop — stavelin keys add <name> <pubkey-file> -data {1}\n"
        "              then: apps create <app>, git push, and it's live on https://<app>.{2}\n\n",
        tailnet_ip, data, domain);
    return {};
  }

 private:
  std::string sys(const std::string& path) const { return env_.root + path; }

  // ask fills an empty value from one line of standard input. A secret's answer is not echoed
  // on a terminal, and "-" as a secret's flag value reads it from standard input unprompted (and
  // unechoed as well), so it never has to be on the command line.
  std::expected<void, internal::InitFailure> ask(std::string& value, const std::string& prompt,
                                                 bool required, bool secret) {
    const bool from_stdin = secret && value == "-";
    if (!value.empty() && !from_stdin) return {};
    if (!from_stdin) out_ << prompt << ": " << std::flush;
    std::string line;
    {
      std::optional<EchoOff> quiet;
      if (secret) quiet.emplace(env_.tty_fd);
      std::getline(*env_.in, line);
      // The typed line break was not echoed either.
      if (quiet && quiet->Active()) out_ << "\n";
    }
    value = std::string(base::TrimSpace(line));
    if (value.empty() && required) return fatalFailure(prompt + " is required");
    return {};
  }

  std::expected<void, internal::InitFailure> step(const char* title,
                                                  base::Result<> (initSteps::*action)()) {
    out_ << "==> " << title << "... " << std::flush;
    auto r = (this->*action)();
    if (!r) {
      out_ << "FAILED\n";
      return fatalFailure(fmt::format("{}: {}", title, r.error().message));
    }
    out_ << "ok\n";
    return {};
  }

  // runProgram starts a program with our output streams and no input, and waits for it at most
  // limit (without one, the default of a quick step); a program that its limit ends is named by
  // its first two words ("tailscale up").
  base::Result<> runProgram(std::vector<std::string> argv,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const {
    out_.flush();
    std::string name = base::CommandName({argv[0], argv.size() > 1 ? argv[1] : ""});
    auto o = base::Run(base::Command{.argv = std::move(argv),
                                     .inherit_output = true,
                                     .timeout = limit,
                                     .name = std::move(name)});
    if (!o.ok()) return std::unexpected(std::move(*o.error));
    return base::Ok();
  }

  base::Result<> installPackages() {
    if (!base::LookPath("docker") || !base::LookPath("ufw") || !base::LookPath("curl")) {
      if (auto r = runProgram({"apt-get", "update", "-qq"}, kAptLimit); !r) return r;
      if (auto r = runProgram({"apt-get", "install", "-y", "-qq", "docker.io", "ufw", "curl"},
                              kAptLimit);
          !r)
        return r;
    }
    if (!base::LookPath("tailscale")) return installTailscale();
    return base::Ok();
  }

  // installTailscale installs the package from Tailscale's signed apt repository for this
  // distribution and release, never by running a fetched script.
  base::Result<> installTailscale() {
    auto release = base::ReadFile(sys("/etc/os-release"));
    if (!release) return std::unexpected(std::move(release.error()));
    std::map<std::string, std::string> os;
    for (const auto& line : base::Split(*release, "\n")) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string v(base::TrimSpace(line.substr(eq + 1)));
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      os[line.substr(0, eq)] = v;
    }
    const std::string distro = os["ID"], codename = os["VERSION_CODENAME"];
    if (!plainName(distro) || !plainName(codename)) {
      return base::Fail(
          "cannot tell the distribution and its release from /etc/os-release (ID, "
          "VERSION_CODENAME)");
    }
    const std::string repo = env_.tailscale_pkgs + "/" + distro;
    if (auto r = RequireHTTPS(repo, "package repository"); !r) return r;
    const std::string key_url = repo + "/" + codename + ".noarmor.gpg";
    auto key = base::HttpDo(base::HttpRequest{.url = key_url,
                                              .timeout = std::chrono::seconds(60),
                                              .redirect_protocols = "https",
                                              .max_body = 1 << 20});
    if (!key) return base::WrapFail(std::move(key.error()), "fetching " + key_url);
    if (key->status != 200) return base::Failf("fetching {}: {}", key_url, key->status_text);
    // A binary OpenPGP key starts with a packet tag, whose top bit is set; an error page or an
    // armored text does not.
    if (key->body.empty() || (static_cast<unsigned char>(key->body[0]) & 0x80) == 0)
      return base::Failf("{} is no OpenPGP key", key_url);
    if (auto r = base::MkdirAll(base::DirName(sys(kTailscaleKeyring)), 0755); !r) return r;
    if (auto r = base::WriteFileAtomic(sys(kTailscaleKeyring), key->body, 0644); !r) return r;
    if (auto r = base::MkdirAll(base::DirName(sys(kTailscaleList)), 0755); !r) return r;
    const std::string list =
        fmt::format("deb [signed-by={}] {} {} main\n", kTailscaleKeyring, repo, codename);
    if (auto r = base::WriteFileAtomic(sys(kTailscaleList), list, 0644); !r) return r;
    if (auto r = runProgram({"apt-get", "update", "-qq"}, kAptLimit); !r) return r;
    return runProgram({"apt-get", "install", "-y", "-qq", "tailscale"}, kAptLimit);
  }

  base::Result<> startServices() {
    if (auto r = runProgram({"systemctl", "enable", "--now", "docker"}, kServiceStartLimit); !r)
      return r;
    return runProgram({"systemctl", "enable", "--now", "tailscaled"}, kServiceStartLimit);
  }

  std::string tailscaleIP() const {
    auto o = base::Run(
        base::Command{.argv = {"tailscale", "ip", "-4"}, .timeout = std::chrono::seconds(30)});
    if (!o.ok()) return "";
    // One address per line; the first is this machine's.
    auto lines = base::Fields(o.out);
    return lines.empty() ? "" : lines[0];
  }

  base::Result<> joinTailscale() {
    tailnet_ip = tailscaleIP();
    if (!tailnet_ip.empty()) return base::Ok();

    // The key reaches tailscale through a file only root can read, never its command line.
    if (auto r = base::MkdirAll(sys("/run"), 0755); !r) return r;
    auto dir = base::MakeTempDir(sys("/run"), "stavelin-init-");
    if (!dir) return std::unexpected(std::move(dir.error()));
    const std::string key_file = *dir + "/authkey";
    auto up = [&]() -> base::Result<> {
      if (auto r = base::WriteFileAtomic(key_file, tailscale_key, 0600); !r) return r;
      return runProgram({"tailscale", "up", "--auth-key=file:" + key_file, "--ssh=false"},
                        env_.tailscale_up_limit);
    }();
    (void)base::RemoveAll(*dir);  // the key must not stay; a failure here has nothing to add
    if (!up) return up;

    const auto deadline = std::chrono::steady_clock::now() + env_.tailscale_limit;
    for (;;) {
      tailnet_ip = tailscaleIP();
      if (!tailnet_ip.empty()) return base::Ok();
      if (std::chrono::steady_clock::now() >= deadline)
        return base::Fail("no tailscale IP within 2 minutes of tailscale up");
      std::this_thread::sleep_for(env_.tailscale_poll);
    }
  }

  base::Result<> configureUFW() {
    const std::vector<std::vector<std::string>> rules = {
        {"default", "deny", "incoming"},
        {"default", "allow", "outgoing"},
        {"allow", "in", "on", "tailscale0"},
        {"allow", "443/tcp"},
        {"allow", "80/tcp"},
        {"--force", "enable"},
    };
    for (const auto& words : rules) {
      std::vector<std::string> argv{"ufw"};
      argv.insert(argv.end(), words.begin(), words.end());
      if (auto r = runProgram(argv); !r) return r;
    }
    return base::Ok();
  }

  // allowLateBinds writes the kernel settings that let the registry's port be bound on the
  // tailnet address before that address comes; they are read at boot, before docker starts.
  base::Result<> allowLateBinds() {
    const std::string path = sys(std::string(nodes::kNonlocalBindPath));
    if (auto r = base::MkdirAll(base::DirName(path), 0755); !r) return r;
    return base::WriteFileAtomic(path, std::string(nodes::kNonlocalBindConf), 0644);
  }

  // configureDocker makes Docker trust the internal registry and cap container logs. An existing
  // daemon.json is merged into, never replaced: the administrator's settings and log limits
  // stay. Log options take effect only when Docker restarts, so a change to them restarts it;
  // the registry list is taken on a reload.
  base::Result<> configureDocker() {
    if (auto r = allowLateBinds(); !r) return r;
    const std::string path = sys(kDaemonJSON);
    if (auto r = base::MkdirAll(base::DirName(path), 0755); !r) return r;
    const std::string registry = tailnet_ip + ":5000";
    // Docker does not start over a daemon.json whose registry is not a host and a port.
    if (auto ok = state::CheckRegistryAddr(registry); !ok) return ok;
    std::string text;
    bool log_changed = true;
    auto existing = base::ReadFile(path);
    if (!existing && !base::IsNotExist(existing.error()))
      return std::unexpected(std::move(existing.error()));
    if (!existing || base::TrimSpace(*existing).empty()) {
      text = fmt::format(
          "{{\n  \"insecure-registries\": [\"{}\", \"localhost:5000\"],\n"
          "  \"log-opts\": {{\"max-size\": \"10m\", \"max-file\": \"3\"}}\n}}\n",
          registry);
    } else {
      auto parsed = base::json::ParseOrdered(*existing);
      if (!parsed || !parsed->is_object())
        return base::Failf("{} is not a JSON object: fix or remove it", path);
      base::json::Ordered merged = *parsed;
      auto& regs = merged["insecure-registries"];
      if (regs.is_null()) regs = base::json::Ordered::array();
      if (!regs.is_array()) return base::Failf("{}: insecure-registries is not a list", path);
      for (const std::string& want : {registry, std::string("localhost:5000")}) {
        if (std::find(regs.begin(), regs.end(), want) == regs.end()) regs.push_back(want);
      }
      // max-size and max-file are options of the json-file and local drivers only: the others
      // (journald, syslog, ...) refuse them, and Docker would not start. A machine that sends
      // its logs elsewhere keeps its own driver and gets no limit.
      std::string driver = "json-file";
      if (auto it = merged.find("log-driver"); it != merged.end()) {
        if (!it->is_string()) return base::Failf("{}: log-driver is not a text", path);
        driver = it->get<std::string>();
      }
      log_changed = false;
      if (driver == "json-file" || driver == "local") {
        const base::json::Ordered old_logs =
            parsed->contains("log-opts") ? (*parsed)["log-opts"] : base::json::Ordered();
        auto& logs = merged["log-opts"];
        if (logs.is_null()) logs = base::json::Ordered::object();
        if (!logs.is_object()) return base::Failf("{}: log-opts is not an object", path);
        if (!logs.contains("max-size")) logs["max-size"] = "10m";
        if (!logs.contains("max-file")) logs["max-file"] = "3";
        log_changed = logs != old_logs;
      } else {
        out_ << "(docker logs go to " << driver << ": its own limits apply) " << std::flush;
      }
      text = base::json::Write(merged, true) + "\n";
    }
    if (auto r = base::WriteFileAtomic(path, text, 0644); !r) return r;
    if (!log_changed) return runProgram({"systemctl", "reload", "docker"}, kServiceStartLimit);
    out_ << "(log options changed: restarting docker) " << std::flush;
    return runProgram({"systemctl", "restart", "docker"}, kServiceStartLimit);
  }

  base::Result<std::string> detectPublicIPv4() const {
    if (!public_ip.empty()) return public_ip;
    for (const auto& url : env_.ip_echo) {
      auto resp = base::HttpDo(
          base::HttpRequest{.url = url, .timeout = std::chrono::seconds(10), .max_body = 64});
      if (!resp) continue;
      if (auto ip = parseIPv4(resp->body)) return *ip;
    }
    return base::Fail("could not detect public IP (use --public-ip)");
  }

  base::Result<> applyCloudFirewall() {
    const auto ctx = hcloud::Context::WithTimeout(std::chrono::seconds(60));
    hcloud::Client cloud{.Token = hcloud_token};
    auto firewall = cloud.EnsureFirewall(ctx, "stavelin-443-only");
    if (!firewall) return std::unexpected(std::move(firewall.error()));
    auto ip = detectPublicIPv4();
    if (!ip) return std::unexpected(std::move(ip.error()));
    auto server = cloud.FindServerByIP(ctx, *ip);
    if (!server) return std::unexpected(std::move(server.error()));
    if (*server == 0)
      return base::Failf("no server with public IP {} in this Hetzner project", *ip);
    return cloud.ApplyFirewall(ctx, *firewall, *server);
  }

  base::Result<> installDaemon() {
    auto self = env_.self_exe.empty() ? ExecutablePath() : base::Result<std::string>(env_.self_exe);
    if (!self) return std::unexpected(std::move(self.error()));
    const std::string target = sys(kInstalled);
    if (auto r = base::MkdirAll(base::DirName(target), 0755); !r) return r;
    if (*self != target) {
      auto bytes = base::ReadFile(*self);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // A new file renamed over the old one: the running daemon keeps its own copy, and a
      // failed write leaves the installed executable whole.
      if (auto r = base::WriteFileAtomic(target, *bytes, 0755); !r) return r;
    }
    auto quoted = internal::systemdQuote(data);
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    const std::string unit = fmt::format(
        "[Unit]\nDescription=server-stavelin control plane\n"
        "After=network-online.target docker.service tailscaled.service\n"
        "Wants=network-online.target\nRequires=docker.service\n\n"
        "[Service]\nExecStart={} daemon -addr :2222 -data {}\nRestart=on-failure\nRestartSec=3\n\n"
        "[Install]\nWantedBy=multi-user.target\n",
        kInstalled, *quoted);
    if (auto r = base::MkdirAll(base::DirName(sys(kUnitPath)), 0755); !r) return r;
    if (auto r = base::WriteFileAtomic(sys(kUnitPath), unit, 0644); !r) return r;
    return runProgram({"systemctl", "daemon-reload"});
  }

  base::Result<> writeConfig() {
    auto ip = detectPublicIPv4();
    if (!ip) return std::unexpected(std::move(ip.error()));
    public_ip = *ip;
    if (auto r = base::MkdirAll(data, 0700); !r) return r;
    auto loaded = state::LoadConfig(data);
    // Saving over a configuration that could not be read would lose it.
    if (loaded.error) return base::WrapFail(std::move(*loaded.error), "reading config.json");
    state::Config cfg = loaded.value;
    cfg.AppsDomain = domain;
    cfg.ACMEEmail = email;
    cfg.ZoneID = cf_zone;
    cfg.PublicIP = public_ip;
    cfg.RegistryAddr = tailnet_ip + ":5000";
    if (auto r = state::SaveConfig(data, cfg); !r) return r;
    std::map<std::string, std::string> pairs{{"CF_API_TOKEN", cf_token}};
    if (!hcloud_token.empty()) pairs["HCLOUD_TOKEN"] = hcloud_token;
    if (!tailscale_key.empty()) pairs["TAILSCALE_AUTHKEY"] = tailscale_key;
    return secrets::Set(data, std::string(secrets::kReservedSet), pairs);
  }

  base::Result<> syncDNS() {
    dns::Client client{.Token = cf_token, .ZoneID = cf_zone};
    return client.Sync(dns::DeadlineAfter(std::chrono::seconds(60)), dns::WildcardName(domain),
                       {public_ip}, false, 0);
  }

  base::Result<> startDaemon() {
    return runProgram({"systemctl", "enable", "--now", "stavelin"}, kServiceStartLimit);
  }

  const internal::InitEnv& env_;
  std::ostream& out_;
};

}  // namespace

namespace internal {

base::Result<std::string> systemdQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::Failf("data directory {} holds a control character", base::Quote(s));
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

std::expected<void, InitFailure> runInitWith(const Args& args, const InitEnv& env) {
  base::FlagSet fs("init");
  // Not DataFlag: init's default is the place it installs the system to.
  std::string& data = fs.String("data", "/opt/stavelin/data", "data directory");
  std::string& domain =
      fs.String("domain", "", fmt::format("apps domain (e.g. {})", kExampleDomain));
  std::string& email = fs.String("email", "", "Let's Encrypt contact email");
  std::string& cf_token = fs.String("cf-token", "", "Cloudflare API token (Zone:DNS:Edit)");
  std::string& cf_zone = fs.String("cf-zone", "", "Cloudflare zone ID for the apps domain");
  std::string& ts_key = fs.String("tailscale-key", "", "Tailscale auth key (tskey-auth-...)");
  std::string& hc_token =
      fs.String("hcloud-token", "", "Hetzner token (cloud firewall + nodes create; optional)");
  std::string& public_ip =
      fs.String("public-ip", "", "this node's public IPv4 (auto-detected when empty)");
  fs.Parse(args);

  if (env.euid() != 0) return std::unexpected(InitFailure{.message = "init must run as root"});

  initSteps s(env);
  // The service runs in / , so the directory it is given must not depend on where init ran.
  auto abs = base::AbsPath(data);
  if (!abs) return std::unexpected(InitFailure{.message = abs.error().message});
  s.data = *abs;
  s.domain = domain;
  s.email = email;
  s.cf_token = cf_token;
  s.cf_zone = cf_zone;
  s.tailscale_key = ts_key;
  s.hcloud_token = hc_token;
  s.public_ip = public_ip;
  return s.run();
}

}  // namespace internal

base::Result<> runInit(const Args& args) {
  auto r = internal::runInitWith(args, internal::InitEnv{});
  if (r) return base::Ok();
  if (!r.error().fatal) return base::Fail(r.error().message);
  std::cout.flush();
  std::cerr << ("init: " + r.error().message + "\n");
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace stavelin::cmd
