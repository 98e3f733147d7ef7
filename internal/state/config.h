#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace stavelin::state {

// Config is the system configuration kept in config.json.
struct Config {
  std::string AppsDomain = "apps.local";
  std::string ACMEEmail;
  int HTTPPort = 80;
  int HTTPSPort = 443;
  int BackupHour = 3;  // -1 switches the daily backup off
  int APIPort = 8080;
  std::string RegistryAddr = "localhost:5000";
  std::string ZoneID;
  std::string PublicIP;
  std::string DataNode;
  std::string ServiceHost;
  int ServicePortOffset = 0;
  bool ScanEnforce = false;
  bool AutoUpdate = false;
  std::string DefaultNode;

  bool operator==(const Config&) const = default;
};

// The defaults, which a missing config.json reads as.
inline const Config kDefaultConfig{};

// AppsDomainOf is an apps domain as the system uses it. Written in the wildcard form, with one
// leading dot (".apps.example.com"), it stands for the domain without the dot: every app's host
// is its name, a dot and the domain, and the wildcard record puts "*." before the domain itself.
// Every writer stores it this way and LoadConfig reads an older file's value this way.
[[nodiscard]] std::string AppsDomainOf(std::string_view typed);

// ConfigToJSON is c as config.json holds it, keys in their documented order.
[[nodiscard]] base::json::Ordered ConfigToJSON(const Config& c);
// ConfigFromJSON decodes over the defaults; see LoadConfig for how errors and fix-ups behave.
[[nodiscard]] base::WithError<Config> ConfigFromJSON(std::string_view text);

// LoadConfig reads config.json. The record is usable also when an error comes with it: it then
// holds the defaults, with whatever could be decoded.
[[nodiscard]] base::WithError<Config> LoadConfig(const std::string& data_dir);
// SaveConfig replaces config.json whole (0600) with cfg.
[[nodiscard]] base::Result<> SaveConfig(const std::string& data_dir, const Config& cfg);

// The checks of the settings that reach Traefik's rules and flags, which every writer of
// config.json applies to a value before it stores it (the command line, the API, the
// bootstrap). CheckAppsDomain accepts a host name: dot-separated labels of 1 to 63 lower-case
// letters, digits and inner dashes, 253 characters at most, with one leading dot allowed (the
// wildcard form); the empty text stands for the default. CheckACMEEmail accepts a plain address,
// local@host, whose local part holds only letters, digits and ". _ % + -" and whose host is a
// host name with a dot in it; the empty text switches ACME off.
[[nodiscard]] base::Result<> CheckAppsDomain(std::string_view typed);
[[nodiscard]] base::Result<> CheckACMEEmail(std::string_view email);

// CheckRegistryAddr accepts a registryAddr that names the registry as a host and a port: a host
// name or IPv4 address (letters, digits, hyphens and dots), a colon and a port from 1 to 65535.
// Docker reads the value as an image reference and in daemon.json, where anything else keeps
// the engine from starting.
[[nodiscard]] base::Result<> CheckRegistryAddr(std::string_view addr);

}  // namespace stavelin::state
