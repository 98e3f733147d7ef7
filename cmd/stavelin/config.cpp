// stavelin config: one setting at a time, either a field of config.json or a credential kept in
// the system's own encrypted secret set.
#include "internal/state/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>

#include "cmd/stavelin/commands.h"
#include "cmd/stavelin/terminal.h"
#include "internal/base/strings.h"
#include "internal/nodes/provision.h"
#include "internal/secrets/reserved.h"
#include "internal/secrets/secrets.h"
#include "internal/state/nodes.h"

namespace stavelin::cmd {

namespace {

// An integer setting within [min, max], or its error text with the value quoted.
base::Result<int> intIn(const std::string& value, long long min, long long max,
                        std::string_view error_format) {
  long long n = 0;
  if (!base::ParseInt(value, n) || n < min || n > max) {
    return base::Fail(fmt::format(fmt::runtime(error_format), base::Quote(value)));
  }
  return static_cast<int>(n);
}

// The words a boolean setting takes: 1, t, T, TRUE, true, True and their false forms.
std::optional<bool> parseBool(const std::string& value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) return false;
  }
  return std::nullopt;
}

// A configuration key: its test of the value and the field it sets.
using Setter = std::function<base::Result<>(const std::string& data, const std::string& value,
                                            state::Config& cfg)>;

Setter text(std::string state::Config::*field) {
  return [field](const std::string&, const std::string& value, state::Config& cfg) {
    cfg.*field = value;
    return base::Ok();
  };
}

Setter number(int state::Config::*field, long long min, long long max,
              std::string_view error_format) {
  return [=](const std::string&, const std::string& value, state::Config& cfg) -> base::Result<> {
    auto n = intIn(value, min, max, error_format);
    if (!n) return std::unexpected(std::move(n.error()));
    cfg.*field = *n;
    return base::Ok();
  };
}

Setter flag(bool state::Config::*field, std::string_view error_format) {
  return [=](const std::string&, const std::string& value, state::Config& cfg) -> base::Result<> {
    auto b = parseBool(value);
    if (!b) return base::Fail(fmt::format(fmt::runtime(error_format), base::Quote(value)));
    cfg.*field = *b;
    return base::Ok();
  };
}

base::Result<> setDefaultNode(const std::string& data, const std::string& value,
                              state::Config& cfg) {
  // Empty means the control node; no registry is consulted for it.
  if (!value.empty()) {
    auto node = state::FindNode(data, value);
    if (!node) return std::unexpected(std::move(node.error()));
    if (!node->has_value()) {
      return base::Failf(
          "defaultNode {} is not a registered node (stavelin nodes add, or empty for the control "
          "node)",
          base::Quote(value));
    }
  }
  cfg.DefaultNode = value;
  return base::Ok();
}

base::Result<> setRegistryAddr(const std::string&, const std::string& value, state::Config& cfg) {
  if (auto ok = state::CheckRegistryAddr(value); !ok) return ok;
  cfg.RegistryAddr = value;
  return base::Ok();
}

const std::map<std::string, Setter, std::less<>>& configKeys() {
  using state::Config;
  static const std::map<std::string, Setter, std::less<>> keys{
      // Both reach Traefik's rules and flags: the checks every writer of config.json applies.
      {"appsDomain",
       [](const std::string&, const std::string& value, Config& cfg) -> base::Result<> {
         if (auto ok = state::CheckAppsDomain(value); !ok) return ok;
         cfg.AppsDomain = state::AppsDomainOf(value);
         return base::Ok();
       }},
      {"acmeEmail",
       [](const std::string&, const std::string& value, Config& cfg) -> base::Result<> {
         if (auto ok = state::CheckACMEEmail(value); !ok) return ok;
         cfg.ACMEEmail = value;
         return base::Ok();
       }},
      {"httpPort", number(&Config::HTTPPort, 1, 65535, "invalid port {}")},
      {"httpsPort", number(&Config::HTTPSPort, 1, 65535, "invalid port {}")},
      {"apiPort", number(&Config::APIPort, 1, 65535, "invalid port {}")},
      {"backupHour",
       number(&Config::BackupHour, -1, 23, "invalid backup hour {} (0-23, or -1 to disable)")},
      {"registryAddr", &setRegistryAddr},
      {"cfZoneId", text(&Config::ZoneID)},
      {"publicIP", text(&Config::PublicIP)},
      {"dataNode", text(&Config::DataNode)},
      {"serviceHost", text(&Config::ServiceHost)},
      {"servicePortOffset",
       number(&Config::ServicePortOffset, 0, 60000, "invalid servicePortOffset {}")},
      {"scanEnforce", flag(&Config::ScanEnforce, "invalid scanEnforce {} (true|false)")},
      {"autoUpdate", flag(&Config::AutoUpdate, "invalid autoUpdate {} (true|false)")},
      {"defaultNode", &setDefaultNode},
  };
  return keys;
}

// readSecretValue takes the value of a secret from standard input, so that it never shows in
// the process list or the shell history. On a terminal it reads one line without echo; from a
// pipe or file it reads everything, less one final line break. Nothing read (an empty line,
// input at its end, Ctrl-D) is refused rather than stored: it would erase the stored secret
// while reporting it stored. An empty value is still set by giving it on the command line.
base::Result<std::string> readSecretValue(std::string_view word) {
  std::string value;
  bool got = true;
  if (::isatty(STDIN_FILENO) == 1) {
    {
      EchoOff quiet(STDIN_FILENO);
      // Asked only once the echo is off, so nothing typed after the prompt shows.
      std::cerr << word << ": " << std::flush;
      got = static_cast<bool>(std::getline(std::cin, value));
    }
    std::cerr << "\n";
  } else {
    value.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (value.ends_with('\n')) value.pop_back();
    if (value.ends_with('\r')) value.pop_back();
  }
  if (std::cin.bad()) return base::Fail("reading the value from standard input failed");
  if (!got || value.empty()) {
    return base::Failf(
        "no value for {} on standard input; the stored one is unchanged (to clear it: stavelin "
        "config set {} \"\")",
        word, word);
  }
  return value;
}

// checkTailscale refuses a change that leaves a Tailscale OAuth client without tags: Tailscale
// refuses every key such a client mints, which would otherwise show only when a node is being
// provisioned.
base::Result<> checkTailscale(const std::string& data, std::string_view key,
                              const std::string& value) {
  if (key != "TAILSCALE_TAGS" && !key.starts_with("TAILSCALE_OAUTH_")) return base::Ok();
  auto reserved = secrets::ReadReserved(data);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  for (const auto& k : secrets::kReservedKeys) {
    if (k.name == key) (*reserved).*(k.field) = value;
  }
  if (auto problem = nodes::TailscaleOAuthProblem(*reserved); !problem.empty())
    return base::Fail(problem);
  return base::Ok();
}

base::Result<> configSet(const std::string& data, const std::string& key, std::string value) {
  for (const auto& s : secrets::kReservedKeys) {
    if (s.word.empty() || s.word != key) continue;
    // "-" reads the secret from standard input; the value on the command line stays possible.
    if (value == "-") {
      auto read = readSecretValue(s.word);
      if (!read) return std::unexpected(std::move(read.error()));
      value = std::move(*read);
    }
    if (auto r = checkTailscale(data, s.name, value); !r) return r;
    if (auto r =
            secrets::Set(data, std::string(secrets::kReservedSet), {{std::string(s.name), value}});
        !r) {
      return r;
    }
    std::cout << fmt::format("stored {} (encrypted)\n", s.label);
    return base::Ok();
  }
  auto loaded = state::LoadConfig(data);
  if (loaded.error) return std::unexpected(std::move(*loaded.error));
  auto it = configKeys().find(key);
  if (it == configKeys().end()) {
    return base::Failf(
        "unknown config key {} "
        "(appsDomain|acmeEmail|httpPort|httpsPort|backupHour|cfToken|cfZoneId|resticRepository|"
        "resticPassword|s3mirrorEndpoint|s3mirrorAccessKey|s3mirrorSecretKey|registryAddr|apiPort|"
        "hcloudToken|tailscaleAuthKey)",
        base::Quote(key));
  }
  state::Config cfg = loaded.value;
  if (auto r = it->second(data, value, cfg); !r) return r;
  if (auto r = state::SaveConfig(data, cfg); !r) return r;
  std::cout << fmt::format("set {} — restart the daemon to apply\n", key);
  return base::Ok();
}

base::Result<> configList(const std::string& data) {
  auto loaded = state::LoadConfig(data);
  if (loaded.error) return std::unexpected(std::move(*loaded.error));
  auto reserved = secrets::Get(data, std::string(secrets::kReservedSet));
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  auto shown = [&](const char* key) {
    auto it = reserved->find(key);
    return it != reserved->end() && !it->second.empty() ? "set (encrypted)" : "not set";
  };
  const state::Config& c = loaded.value;
  std::cout << fmt::format(
      "appsDomain: {}\nacmeEmail:  {}\nhttpPort:   {}\nhttpsPort:  {}\ncfToken:    {}\nbackupHour: "
      "{}\nresticRepo: {}\n",
      c.AppsDomain, c.ACMEEmail, c.HTTPPort, c.HTTPSPort, shown("CF_API_TOKEN"), c.BackupHour,
      shown("RESTIC_REPOSITORY"));
  return base::Ok();
}

}  // namespace

base::Result<> runConfig(const Args& args) {
  if (args.empty()) return base::Fail("usage: stavelin config <set|list> [-data dir] [key value]");
  const std::string& sub = args[0];
  base::FlagSet fs("config " + sub);
  std::string& data = DataFlag(fs);
  const Args& pos = ParseAfterSubcommand(fs, args);
  if (sub == "set") {
    if (pos.size() != 2) {
      return base::Fail(
          "usage: stavelin config set [-data dir] <key> <value> (see config list for keys)");
    }
    return configSet(data, pos[0], pos[1]);
  }
  if (sub == "list") return configList(data);
  return base::Failf("unknown config subcommand {}", base::Quote(sub));
}

}  // namespace stavelin::cmd
