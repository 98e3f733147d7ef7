#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace stavelin::apps {

// Config is the typed view of the app's own keys in apps/<app>.json. A zero or empty field
// means the key is absent, and readers then use their defaults.
struct Config {
  int Port = 0;
  std::string HealthPath;
  int64_t MemoryMB = 0;
  int64_t PidsLimit = 0;
  std::string Node;
  std::string Stack;
  std::string Dockerfile;
  std::string Kind;

  bool operator==(const Config&) const = default;
};

// The app's own keys of its settings file, in their documented order; all left out when empty.
inline const auto& JSONFields(const Config*) {
  namespace json = base::json;
  static const json::Fields t("Config", json::Field{"port", &Config::Port, json::kOmitEmpty},
                              json::Field{"healthPath", &Config::HealthPath, json::kOmitEmpty},
                              json::Field{"memoryMB", &Config::MemoryMB, json::kOmitEmpty},
                              json::Field{"pidsLimit", &Config::PidsLimit, json::kOmitEmpty},
                              json::Field{"node", &Config::Node, json::kOmitEmpty},
                              json::Field{"stack", &Config::Stack, json::kOmitEmpty},
                              json::Field{"dockerfile", &Config::Dockerfile, json::kOmitEmpty},
                              json::Field{"kind", &Config::Kind, json::kOmitEmpty});
  return t;
}

// ConfigToJSON writes the fields in their documented order, leaving out the empty ones.
[[nodiscard]] base::json::Ordered ConfigToJSON(const Config& c);

// GetConfig reads the app's settings; a missing file is the empty Config. No defaults are
// filled in.
[[nodiscard]] base::Result<Config> GetConfig(const std::string& data_dir, const std::string& app);

// SetConfigKey checks and stores one of the app's own keys; other keys of the file are kept.
[[nodiscard]] base::Result<> SetConfigKey(const std::string& data_dir, const std::string& app,
                                          const std::string& key, const std::string& value);

// Assign sets the node the app deploys to; "" and "local" remove the setting.
[[nodiscard]] base::Result<> Assign(const std::string& data_dir, const std::string& app,
                                    const std::string& node);

// The settings file is shared: besides this package, the job store keeps "jobs" and the service
// broker "serviceFrom" in it. Every writer goes through these two calls and changes only its own
// keys in between, so the keys of the others survive.
//
// ReadSettingsFile returns the whole object; a missing file is the empty object. Text that is
// not one JSON object fails with "parsing apps/<app>.json: ..." and must not be written over.
[[nodiscard]] base::Result<base::json::Value> ReadSettingsFile(const std::string& data_dir,
                                                               const std::string& app);
// WriteSettingsFile writes the whole object, keys sorted, indented by two spaces, with a final
// line break (apps/ 0700, the file 0600).
[[nodiscard]] base::Result<> WriteSettingsFile(const std::string& data_dir, const std::string& app,
                                               const base::json::Value& settings);

// A caller that needs several views of the file (the typed keys, the whole object) reads it once
// with ReadSettingsText, none when it is missing, and decodes each view from that text as
// GetConfig and ReadSettingsFile do, with their errors.
[[nodiscard]] base::Result<std::optional<std::string>> ReadSettingsText(const std::string& data_dir,
                                                                        const std::string& app);
[[nodiscard]] base::Result<Config> DecodeConfig(const std::string& app,
                                                const std::optional<std::string>& text);
[[nodiscard]] base::Result<base::json::Value> DecodeSettings(
    const std::string& app, const std::optional<std::string>& text);

// SettingsPath is apps/<app>.json under the data directory.
[[nodiscard]] std::string SettingsPath(const std::string& data_dir, const std::string& app);

}  // namespace stavelin::apps
