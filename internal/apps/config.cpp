/*
 * Reads, checks and writes an app's settings file, apps/<app>.json under the data directory.
 * ReadSettingsText turns a missing file into an empty optional. DecodeConfig then gives the typed
 * keys and DecodeSettings the whole object, and both prefix parse failures with the file name.
 * SetConfigKey and Assign read the whole object, change one key and write the object back whole,
 * so keys they do not know survive. Any failure returns before the write.
 */
#include "internal/apps/config.h"

#include "internal/apps/placement.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"
#include "internal/state/nodes.h"

namespace stavelin::apps {

namespace {

// Only parse and shape failures pass through here. A failed read keeps its own message, so the
// "parsing apps/<app>.json" prefix tells the two apart.
base::Error parsingFailed(const std::string& app, base::Error inner) {
  return base::Wrap(std::move(inner), fmt::format("parsing apps/{}.json", app));
}

bool healthPathChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/':
    case '_':
    case '.':
    case '?':
    case '&':
    case '=':
    case '~':
    case '%':
    case '+':
    case '-':
      return true;
    default:
      return false;
  }
}

// validHealthPath is "^/[A-Za-z0-9/_.?&=~%+-]*$".
bool validHealthPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (char c : p) {
    if (!healthPathChar(c)) return false;
  }
  return true;
}

// positiveInt reads a value as the settings' integers are read: decimal, optional sign, no
// blanks or trailing text, in range, above 0.
base::Result<long long> positiveInt(const std::string& key, const std::string& value) {
  long long n = 0;
  // Zero and "-5" parse but fail n <= 0. The message quotes the raw text, so an empty value shows
  // as "".
  if (!base::ParseInt(value, n) || n <= 0) {
    return base::Failf("{} must be a positive integer, got {}", key, base::Quote(value));
  }
  return n;
}

// setKey applies one of SetConfigKey's keys to the object, or refuses the value.
base::Result<> setKey(base::json::Value& obj, const std::string& key, const std::string& value) {
  // Keys match exactly and case-sensitively: "Port" falls through to the unknown-key error at the
  // end.
  if (key == "port") {
    auto n = positiveInt(key, value);
    if (!n) return std::unexpected(n.error());
    // The range check comes after positiveInt, so "70000" reads as a number and then fails with
    // "invalid port 70000".
    if (*n > 65535) return base::Failf("invalid port {}", *n);
    obj[key] = static_cast<int64_t>(*n);
    return base::Ok();
  }
  if (key == "healthPath") {
    if (!validHealthPath(value)) {
      return base::Failf("invalid healthPath {} (path characters only)", base::Quote(value));
    }
    obj[key] = value;
    return base::Ok();
  }
  if (key == "memoryMB" || key == "pidsLimit") {
    auto n = positiveInt(key, value);
    if (!n) return std::unexpected(n.error());
    obj[key] = static_cast<int64_t>(*n);
    return base::Ok();
  }
  if (key == "stack") {
    // An empty value clears the key instead of storing an empty string.
    if (value.empty()) {
      obj.erase(key);
      return base::Ok();
    }
    if (!gitserver::ValidRepoName(value)) {
      return base::Failf("invalid stack name {} (lowercase letters, digits, dashes)",
                         base::Quote(value));
    }
    obj[key] = value;
    return base::Ok();
  }
  if (key == "dockerfile") {
    if (value.empty()) {
      obj.erase(key);
      return base::Ok();
    }
    // find("..") matches anywhere, so "a/../../b" is refused, and so is any name that merely
    // contains two dots in a row.
    if (value.starts_with("/") || value.find("..") != std::string::npos) {
      return base::Fail("dockerfile must be a repo-relative path without '..'");
    }
    obj[key] = value;
    return base::Ok();
  }
  if (key == "kind") {
    // Both "" and "web" remove the key, so an app set to web and one never set give the same file.
    if (value.empty() || value == "web") {
      obj.erase(key);
      return base::Ok();
    }
    if (value != "worker") {
      return base::Failf("kind must be \"web\" or \"worker\", got {}", base::Quote(value));
    }
    obj[key] = value;
    return base::Ok();
  }
  return base::Failf(
      "unknown config key {} (port|healthPath|memoryMB|pidsLimit|stack|dockerfile|kind)",
      base::Quote(key));
}

}  // namespace

std::string SettingsPath(const std::string& data_dir, const std::string& app) {
  return base::JoinPath(base::JoinPath(data_dir, "apps"), app + ".json");
}

// Fields are written in the order of the JSONFields table, not sorted, with zero and empty ones
// left out.
base::json::Ordered ConfigToJSON(const Config& c) { return JSONFields(&c).Write(c); }

base::Result<std::optional<std::string>> ReadSettingsText(const std::string& data_dir,
                                                          const std::string& app) {
  auto text = base::ReadFile(SettingsPath(data_dir, app));
  if (!text) {
    // Only a missing file counts as no settings. Any other read failure, such as a directory at
    // the path, is returned as it came.
    if (base::IsNotExist(text.error())) return std::optional<std::string>();
    return std::unexpected(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

base::Result<Config> DecodeConfig(const std::string& app, const std::optional<std::string>& text) {
  if (!text) return Config{};
  auto parsed = base::json::Parse(*text);
  if (!parsed) return std::unexpected(parsingFailed(app, parsed.error()));
  Config c;
  // Reads only the keys in the table; a key of the wrong type, such as "port": "80", fails the
  // whole decode.
  if (auto read = JSONFields(&c).Read(*parsed, c); !read)
    return std::unexpected(parsingFailed(app, read.error()));
  return c;
}

base::Result<base::json::Value> DecodeSettings(const std::string& app,
                                               const std::optional<std::string>& text) {
  // A missing file gives an empty object, so the first write creates a file holding only the new
  // key.
  if (!text) return base::json::Value::object();
  auto parsed = base::json::Parse(*text);
  if (!parsed) return std::unexpected(parsingFailed(app, parsed.error()));
  // Text that parses to an array, null or a string is refused here, so a writer never replaces a
  // value it cannot edit key by key.
  if (!parsed->is_object()) {
    return std::unexpected(parsingFailed(
        app, base::Error{.message = fmt::format("json: cannot unmarshal {} into an object",
                                                base::json::TypeName(*parsed))}));
  }
  return std::move(*parsed);
}

base::Result<Config> GetConfig(const std::string& data_dir, const std::string& app) {
  auto text = ReadSettingsText(data_dir, app);
  if (!text) return std::unexpected(std::move(text.error()));
  return DecodeConfig(app, *text);
}

base::Result<base::json::Value> ReadSettingsFile(const std::string& data_dir,
                                                 const std::string& app) {
  auto text = ReadSettingsText(data_dir, app);
  if (!text) return std::unexpected(std::move(text.error()));
  return DecodeSettings(app, *text);
}

base::Result<> WriteSettingsFile(const std::string& data_dir, const std::string& app,
                                 const base::json::Value& settings) {
  if (auto r = base::MkdirAll(base::JoinPath(data_dir, "apps"), 0700); !r) return r;
  // The whole object goes under a temporary name and is renamed over the old file: the file also
  // holds other packages' keys, and a rewrite cut short (a full disk, a crash) or a reader
  // arriving mid-write must never meet a truncated object.
  return base::WriteFileAtomic(SettingsPath(data_dir, app),
                               base::json::Write(settings, true) + "\n", 0600);
}

base::Result<> SetConfigKey(const std::string& data_dir, const std::string& app,
                            const std::string& key, const std::string& value) {
  auto obj = ReadSettingsFile(data_dir, app);
  if (!obj) return std::unexpected(obj.error());
  // A refused key or value returns here, before WriteSettingsFile, so the file stays byte for byte
  // as it was.
  if (auto r = setKey(*obj, key, value); !r) return r;
  return WriteSettingsFile(data_dir, app, *obj);
}

base::Result<> Assign(const std::string& data_dir, const std::string& app,
                      const std::string& node) {
  auto obj = ReadSettingsFile(data_dir, app);
  if (!obj) return std::unexpected(obj.error());
  // IsControlNode decides which names mean the control node; those erase the key instead of
  // storing a name.
  if (IsControlNode(node)) {
    obj->erase("node");
  } else {
    auto found = state::FindNode(data_dir, node);
    // A failure to read the node registry is returned as is, before any write.
    if (!found) return std::unexpected(found.error());
    if (!*found) return base::Failf("no such node {} (stavelin nodes add)", base::Quote(node));
    if ((*found)->Reserved) {
      return base::Failf("node {} is reserved (no app deploys — it runs stavelin duties)",
                         base::Quote(node));
    }
    (*obj)["node"] = node;
  }
  return WriteSettingsFile(data_dir, app, *obj);
}

}  // namespace stavelin::apps
