// A small stand-in for the Docker engine and its client: a container and network table in one
// JSON file, changed and answered the way the real client answers (see fake_docker.h).
#include "internal/testkit/fake_docker.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>

namespace stavelin::testkit {
namespace {

using json = nlohmann::json;

struct Reply {
  int status = 0;
  std::string out, err;
};

Reply ok(std::string out = "") { return Reply{0, std::move(out), ""}; }
Reply fail(std::string err, int status = 1) { return Reply{status, "", std::move(err) + "\n"}; }
Reply daemonError(const std::string& text) { return fail("Error response from daemon: " + text); }
Reply noSuchContainer(const std::string& name) { return daemonError("No such container: " + name); }

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string randomHex(size_t n) {
  static std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[rd() % 16];
  return s;
}

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

// withTag adds ":latest" to an image reference without a tag (a colon after the last slash
// is a tag; one before it belongs to a registry address).
std::string withTag(const std::string& ref) {
  auto colon = ref.rfind(':'), slash = ref.rfind('/');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash))
    return ref + ":latest";
  return ref;
}

// goText prints a value the way a Go template prints it.
std::string goText(const json& v) {
  if (v.is_null()) return "<no value>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  if (v.is_object()) {
    std::vector<std::string> parts;
    for (auto it = v.begin(); it != v.end(); ++it)
      parts.push_back(it.key() + ":" + goText(it.value()));
    return "map[" + join(parts, " ") + "]";
  }
  std::vector<std::string> parts;
  for (const auto& e : v) parts.push_back(goText(e));
  return "[" + join(parts, " ") + "]";
}

// The template subset: {{.A.B}}, {{index .A "k"}}, {{(index .A "k").B}}, {{json .A}}, and for ps
// {{.Label "k"}}. Each action is evaluated against ctx.
struct TemplateError {
  std::string message;
};

std::optional<json> fieldPath(const json& ctx, const std::string& path, std::string& error) {
  // path is ".A.B.C" or "." for the whole value.
  if (path == ".") return ctx;
  if (path.empty() || path[0] != '.') {
    error = "unsupported template action: " + path;
    return std::nullopt;
  }
  const json* cur = &ctx;
  size_t i = 1;
  while (i <= path.size()) {
    size_t dot = path.find('.', i);
    std::string key = path.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (key.empty()) {
      error = "unsupported template action: " + path;
      return std::nullopt;
    }
    if (cur->is_null()) {
      error = "template: :1: executing \"\" at <." + key + ">: nil pointer evaluating ." + key;
      return std::nullopt;
    }
    if (!cur->is_object() || !cur->contains(key)) return json();  // Go prints <no value>
    cur = &(*cur)[key];
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return *cur;
}

// unquote reads a Go double-quoted string at s[pos], advancing pos.
std::optional<std::string> unquote(const std::string& s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < s.size(); ++pos) {
    if (s[pos] == '\\' && pos + 1 < s.size()) {
      out += s[++pos];
    } else if (s[pos] == '"') {
      ++pos;
      return out;
    } else {
      out += s[pos];
    }
  }
  return std::nullopt;
}

std::optional<json> evalAction(const json& ctx, std::string action, std::string& error) {
  auto trim = [](std::string s) {
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  action = trim(action);
  if (action.starts_with("json ")) {
    auto v = evalAction(ctx, action.substr(5), error);
    if (!v) return std::nullopt;
    return json(v->dump());
  }
  if (action.starts_with("(")) {
    size_t close = action.find(')');
    if (close == std::string::npos) {
      error = "unsupported template action: " + action;
      return std::nullopt;
    }
    auto inner = evalAction(ctx, action.substr(1, close - 1), error);
    if (!inner) return std::nullopt;
    std::string rest = trim(action.substr(close + 1));
    if (rest.empty()) return inner;
    return fieldPath(*inner, rest, error);
  }
  if (action.starts_with("index ")) {
    std::string rest = trim(action.substr(6));
    size_t sp = rest.find(' ');
    if (sp == std::string::npos) {
      error = "unsupported template action: " + action;
      return std::nullopt;
    }
    auto base = fieldPath(ctx, rest.substr(0, sp), error);
    if (!base) return std::nullopt;
    size_t pos = sp + 1;
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    auto key = unquote(rest, pos);
    if (!key || trim(rest.substr(pos)) != "") {
      error = "unsupported template action: " + action;
      return std::nullopt;
    }
    if (base->is_object() && base->contains(*key)) return (*base)[*key];
    // A missing map entry is the element's zero value: "" for labels, nil for networks.
    return base->is_object() && !base->empty() && base->begin()->is_object() ? json() : json("");
  }
  if (action.starts_with(".Label ")) {
    size_t pos = 7;
    auto key = unquote(action, pos);
    if (!key) {
      error = "unsupported template action: " + action;
      return std::nullopt;
    }
    const json& labels = ctx.contains("_labels") ? ctx["_labels"] : json::object();
    return labels.contains(*key) ? labels[*key] : json("");
  }
  if (action.find(' ') != std::string::npos || action.find('$') != std::string::npos) {
    error = "fake docker: template action not modelled: {{" + action + "}}";
    return std::nullopt;
  }
  return fieldPath(ctx, action, error);
}

std::optional<std::string> render(const std::string& tmpl, const json& ctx, std::string& error) {
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string::npos) {
      out += tmpl.substr(pos);
      break;
    }
    out += tmpl.substr(pos, open - pos);
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string::npos) {
      error = "template parsing error: template: :1: unclosed action";
      return std::nullopt;
    }
    auto v = evalAction(ctx, tmpl.substr(open + 2, close - open - 2), error);
    if (!v) return std::nullopt;
    out += v->is_string() ? v->get<std::string>() : goText(*v);
    pos = close + 2;
  }
  return out;
}

// Flags of `docker run` that take a value; everything else starting with "-" must be a known
// boolean flag, as docker refuses unknown flags.
const std::set<std::string> kRunValueFlags = {"name",
                                              "label",
                                              "l",
                                              "publish",
                                              "p",
                                              "network",
                                              "net",
                                              "env-file",
                                              "env",
                                              "e",
                                              "restart",
                                              "memory",
                                              "m",
                                              "pids-limit",
                                              "log-opt",
                                              "log-driver",
                                              "volume",
                                              "v",
                                              "mount",
                                              "workdir",
                                              "w",
                                              "user",
                                              "u",
                                              "entrypoint",
                                              "hostname",
                                              "h",
                                              "cpus",
                                              "add-host",
                                              "network-alias",
                                              "cap-add",
                                              "cap-drop",
                                              "security-opt",
                                              "tmpfs",
                                              "ulimit",
                                              "shm-size",
                                              "device",
                                              "dns",
                                              "ip",
                                              "stop-timeout",
                                              "stop-signal",
                                              "health-cmd",
                                              "health-interval",
                                              "health-retries",
                                              "health-timeout",
                                              "health-start-period",
                                              "memory-swap",
                                              "memory-reservation",
                                              "cpu-shares",
                                              "platform",
                                              "pull",
                                              "label-file",
                                              "group-add",
                                              "expose",
                                              "link",
                                              "sysctl",
                                              "ipc",
                                              "pid",
                                              "userns",
                                              "cgroupns",
                                              "storage-opt",
                                              "gpus",
                                              "runtime",
                                              "isolation"};
const std::set<std::string> kRunBoolFlags = {
    "d",     "detach", "rm",         "i",          "interactive",    "t",
    "tty",   "init",   "read-only",  "privileged", "no-healthcheck", "q",
    "quiet", "P",      "publish-all"};

struct ParsedFlags {
  std::vector<std::pair<std::string, std::string>> ordered;  // flag values in the order given
  std::set<std::string> bools;
  std::vector<std::string> positional;
  std::string error;

  [[nodiscard]] std::vector<std::string> all(std::initializer_list<const char*> names) const {
    // Values in the order given, across a flag's long and short names.
    std::vector<std::string> out;
    for (const auto& kv : ordered)
      for (const char* n : names)
        if (kv.first == n) out.push_back(kv.second);
    return out;
  }
  [[nodiscard]] std::string last(std::initializer_list<const char*> names) const {
    auto v = all(names);
    return v.empty() ? "" : v.back();
  }
  [[nodiscard]] bool has(std::initializer_list<const char*> names) const {
    for (const char* n : names)
      if (bools.contains(n)) return true;
    return false;
  }
};

// parseFlags reads docker-style flags up to the first positional word when stop_at_positional
// (so a container's own command keeps its flags), or everywhere otherwise.
ParsedFlags parseFlags(const std::vector<std::string>& args, size_t from,
                       const std::set<std::string>& value_flags,
                       const std::set<std::string>& bool_flags, bool stop_at_positional) {
  ParsedFlags p;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      p.positional.insert(p.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      if (stop_at_positional) {
        p.positional.insert(p.positional.end(), args.begin() + static_cast<long>(i), args.end());
        break;
      }
      p.positional.push_back(a);
      continue;
    }
    bool is_long = a.starts_with("--");
    std::string name = a.substr(is_long ? 2 : 1);
    std::optional<std::string> inline_value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (!is_long && name.size() > 1 && !value_flags.contains(name)) {
      // -dit: a run of short booleans, the last one may take a value
      for (size_t k = 0; k < name.size(); ++k) {
        std::string one(1, name[k]);
        if (bool_flags.contains(one)) {
          p.bools.insert(one);
        } else if (value_flags.contains(one) && k + 1 == name.size()) {
          if (i + 1 >= args.size()) {
            p.error = "flag needs an argument: '" + one + "' in -" + one;
            return p;
          }
          p.ordered.emplace_back(one, args[++i]);
        } else {
          p.error = "unknown shorthand flag: '" + one + "' in " + a;
          return p;
        }
      }
      continue;
    }
    if (value_flags.contains(name)) {
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        p.error = is_long ? "flag needs an argument: --" + name
                          : "flag needs an argument: '" + name + "' in -" + name;
        return p;
      }
      p.ordered.emplace_back(name, value);
    } else if (bool_flags.contains(name)) {
      if (!inline_value || *inline_value == "true") p.bools.insert(name);
    } else {
      p.error = is_long ? "unknown flag: --" + name
                        : "unknown shorthand flag: '" + name.substr(0, 1) + "' in " + a;
      return p;
    }
  }
  return p;
}

class Engine {
 public:
  explicit Engine(std::string dir) : path_(FakeDockerStateFile(dir)) {
    state_ = json::parse(readAll(path_), nullptr, false);
    if (!state_.is_object()) state_ = json::object();
    if (!state_.contains("containers")) state_["containers"] = json::array();
    if (!state_.contains("images")) state_["images"] = json::array();
    if (!state_.contains("next_host_port")) state_["next_host_port"] = 32768;
    if (!state_.contains("volumes")) state_["volumes"] = json::array();
    if (!state_.contains("networks")) {
      state_["networks"] = json::array();
      for (const char* n : {"bridge", "host", "none"}) newNetwork(n, n);
    }
  }

  void save() {
    std::string tmp = path_ + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << state_.dump(2);
    std::rename(tmp.c_str(), path_.c_str());
  }

  Reply dispatch(const std::vector<std::string>& args) {
    if (args.empty()) return fail("Usage:  docker [OPTIONS] COMMAND");
    std::vector<std::string> rest(args.begin() + 1, args.end());
    std::string verb = args[0];
    if (verb == "container" && !rest.empty()) {
      verb = rest[0];
      if (verb == "ls" || verb == "list") verb = "ps";
      rest.erase(rest.begin());
      if (verb == "inspect") return inspect(rest, "container");
    } else if (verb == "image" && !rest.empty()) {
      verb = rest[0] == "ls" ? "images" : rest[0] == "rm" ? "rmi" : rest[0];
      rest.erase(rest.begin());
      if (verb == "inspect") return inspect(rest, "image");
    }
    if (verb == "run") return run(rest);
    if (verb == "rename") return rename(rest);
    if (verb == "rm") return rm(rest);
    if (verb == "stop" || verb == "kill") return setStatus(verb, rest, "exited");
    if (verb == "start" || verb == "restart") return setStatus(verb, rest, "running");
    if (verb == "inspect") return inspect(rest, "");
    if (verb == "port") return port(rest);
    if (verb == "ps") return ps(rest);
    if (verb == "network") return network(rest);
    if (verb == "volume") return volume(rest);
    if (verb == "images") return images(rest);
    if (verb == "rmi") return rmi(rest);
    if (verb == "tag") return tag(rest);
    return fail("fake docker: " + join(args, " ") + ": not modelled; add a rule for it");
  }

  bool changed() const { return changed_; }

 private:
  json* findContainer(const std::string& ref) {
    std::string name = ref.starts_with("/") ? ref.substr(1) : ref;
    for (auto& c : state_["containers"])
      if (c["Name"] == "/" + name || c["Id"] == ref) return &c;
    if (ref.size() >= 3) {
      for (auto& c : state_["containers"])
        if (c["Id"].get<std::string>().starts_with(ref)) return &c;
    }
    return nullptr;
  }
  json* findNetwork(const std::string& ref) {
    for (auto& n : state_["networks"])
      if (n["Name"] == ref || n["Id"] == ref) return &n;
    if (ref.size() >= 3) {
      for (auto& n : state_["networks"])
        if (n["Id"].get<std::string>().starts_with(ref)) return &n;
    }
    return nullptr;
  }
  json* findVolume(const std::string& name) {
    for (auto& v : state_["volumes"])
      if (v["Name"] == name) return &v;
    return nullptr;
  }
  json& newVolume(const std::string& name) {
    state_["volumes"].push_back({{"CreatedAt", nowRFC3339()},
                                 {"Driver", "local"},
                                 {"Labels", json::object()},
                                 {"Mountpoint", "/var/lib/docker/volumes/" + name + "/_data"},
                                 {"Name", name},
                                 {"Options", json::object()},
                                 {"Scope", "local"}});
    changed_ = true;
    return state_["volumes"].back();
  }
  json* findImage(const std::string& ref) {
    const std::string full = withTag(ref);
    for (auto& im : state_["images"]) {
      for (const auto& t : im["RepoTags"])
        if (t == full) return &im;
      std::string id = im["Id"].get<std::string>();
      if (id == ref || (ref.size() >= 3 && id.substr(7).starts_with(ref))) return &im;
    }
    return nullptr;
  }

  json& newNetwork(const std::string& name, const std::string& driver) {
    // Like the engine: bridge takes 172.17.0.0/16, each new network the next /16.
    int subnet = 0;
    if (name != "host" && name != "none") {
      subnet = state_.value("next_subnet", 17);
      state_["next_subnet"] = subnet + 1;
    }
    json n = {{"Name", name},
              {"Id", randomHex(64)},
              {"Created", nowRFC3339()},
              {"Scope", "local"},
              {"Driver", driver == "bridge" && name != "bridge" ? "bridge" : driver},
              {"Internal", false},
              {"Labels", json::object()},
              {"IPAM", {{"Driver", "default"}, {"Config", json::array()}}},
              {"Fake", {{"NextIP", 2}, {"Subnet", subnet}}}};
    if (subnet > 0) {
      std::string prefix = "172." + std::to_string(subnet) + ".0.";
      n["IPAM"]["Config"].push_back({{"Subnet", prefix + "0/16"}, {"Gateway", prefix + "1"}});
    }
    state_["networks"].push_back(n);
    return state_["networks"].back();
  }

  // attach puts a container on a network and gives it the network's next address.
  void attach(json& c, json& net, const std::vector<std::string>& aliases = {}) {
    std::string ip;
    if (!net["IPAM"]["Config"].empty()) {
      int next = net["Fake"]["NextIP"].get<int>();
      net["Fake"]["NextIP"] = next + 1;
      ip = "172." + std::to_string(net["Fake"]["Subnet"].get<int>()) + ".0." + std::to_string(next);
    }
    c["NetworkSettings"]["Networks"][net["Name"].get<std::string>()] = {
        {"NetworkID", net["Id"]}, {"IPAddress", ip}, {"Aliases", aliases}};
  }

  Reply run(const std::vector<std::string>& args) {
    ParsedFlags f = parseFlags(args, 0, kRunValueFlags, kRunBoolFlags, true);
    // The client's words: flag errors with the usage line, the engine's refusals after "docker: ".
    constexpr const char* kUsage = "\n\nUsage:  docker run [OPTIONS] IMAGE [COMMAND] [ARG...]\n\n";
    auto usage = [&](const std::string& e) {
      return fail(e + kUsage + "Run 'docker run --help' for more information", 125);
    };
    auto refused = [](const std::string& e) {
      return fail("docker: " + e + "\n\nRun 'docker run --help' for more information", 125);
    };
    if (!f.error.empty()) return usage(f.error);
    if (f.positional.empty()) {
      return fail(std::string("docker: 'docker run' requires at least 1 argument") + kUsage +
                  "See 'docker run --help' for more information");
    }
    const std::string image = f.positional[0];
    const std::string name = f.last({"name"}).empty() ? "fake_" + randomHex(8) : f.last({"name"});
    const bool detach = f.has({"d", "detach"});
    const bool remove = f.has({"rm"});

    if (json* other = findContainer(name); other != nullptr && (*other)["Name"] == "/" + name) {
      return refused(
          "Error response from daemon: Conflict. The container name \"/" + name +
          "\" is already in use by container \"" + (*other)["Id"].get<std::string>() +
          "\". You have to remove (or rename) that container to be able to reuse that name.");
    }
    std::vector<std::string> nets = f.all({"network", "net"});
    if (nets.empty()) nets.push_back("bridge");
    // The engine creates the container before it joins its networks: a missing network leaves
    // it behind in the "created" state, holding its name.
    std::string missing_net;
    for (const auto& n : nets) {
      if (findNetwork(n) == nullptr && missing_net.empty()) missing_net = n;
    }

    json labels = json::object();
    for (const auto& l : f.all({"label", "l"})) {
      auto eq = l.find('=');
      labels[l.substr(0, eq)] = eq == std::string::npos ? "" : l.substr(eq + 1);
    }
    json env = json::array();
    json fake = {{"Args", args}};
    for (const auto& path : f.all({"env-file"})) {
      struct stat st {};
      std::ifstream in(path);
      if (!in || ::stat(path.c_str(), &st) != 0) {
        return refused("open " + path + ": no such file or directory");
      }
      std::string text = readAll(path);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      fake["EnvFiles"].push_back({{"Path", path}, {"Text", text}, {"Mode", mode}});
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.find('=') == std::string::npos) {
          const char* v = std::getenv(line.c_str());
          if (v == nullptr) continue;
          line += std::string("=") + v;
        }
        env.push_back(line);
      }
    }
    for (auto e : f.all({"env", "e"})) {
      if (e.find('=') == std::string::npos) {
        const char* v = std::getenv(e.c_str());
        if (v == nullptr) continue;
        e += std::string("=") + v;
      }
      env.push_back(e);
    }

    json ports = json::object(), bindings = json::object();
    for (const auto& spec : f.all({"publish", "p"})) {
      // [ip:][hostPort:]containerPort[/proto]
      std::vector<std::string> parts;
      std::string cur;
      for (char ch : spec) {
        if (ch == ':') {
          parts.push_back(cur);
          cur.clear();
        } else {
          cur += ch;
        }
      }
      parts.push_back(cur);
      std::string ip, host_port, container_port = parts.back();
      if (parts.size() == 2) host_port = parts[0];
      if (parts.size() == 3) {
        ip = parts[0];
        host_port = parts[1];
      }
      if (parts.size() > 3 || container_port.empty())
        return refused("Invalid containerPort: " + spec);
      if (container_port.find('/') == std::string::npos) container_port += "/tcp";
      if (host_port.empty()) {
        int next = state_["next_host_port"].get<int>();
        state_["next_host_port"] = next + 1;
        host_port = std::to_string(next);
      }
      json binds = json::array();
      if (ip.empty()) {
        binds.push_back({{"HostIp", "0.0.0.0"}, {"HostPort", host_port}});
        binds.push_back({{"HostIp", "::"}, {"HostPort", host_port}});
      } else {
        binds.push_back({{"HostIp", ip}, {"HostPort", host_port}});
      }
      for (const auto& b : binds) ports[container_port].push_back(b);
      bindings[container_port].push_back({{"HostIp", ip}, {"HostPort", host_port}});
    }

    if (findImage(image) == nullptr) {
      state_["images"].push_back({{"Id", "sha256:" + randomHex(64)},
                                  {"RepoTags", {withTag(image)}},
                                  {"Created", nowRFC3339()}});
    }
    json* im = findImage(image);
    long long memory = 0;
    if (std::string m = f.last({"memory", "m"}); !m.empty()) {
      char unit = m.back();
      long long n = std::atoll(m.c_str());
      memory = unit == 'g' ? n << 30 : unit == 'm' ? n << 20 : unit == 'k' ? n << 10 : n;
    }
    std::string restart = f.last({"restart"});
    json c = {
        {"Id", randomHex(64)},
        {"Created", nowRFC3339()},
        {"Name", "/" + name},
        {"Image", (*im)["Id"]},
        {"RestartCount", 0},
        {"State",
         {{"Status", "running"}, {"Running", true}, {"ExitCode", 0}, {"StartedAt", nowRFC3339()}}},
        {"Config",
         {{"Image", image},
          {"Labels", labels},
          {"Env", env},
          {"Cmd", json(std::vector<std::string>(f.positional.begin() + 1, f.positional.end()))}}},
        {"HostConfig",
         {{"RestartPolicy", {{"Name", restart.empty() ? "no" : restart}}},
          {"Memory", memory},
          {"PidsLimit", f.last({"pids-limit"}).empty()
                            ? json()
                            : json(std::atoll(f.last({"pids-limit"}).c_str()))},
          {"PortBindings", bindings},
          {"Binds", f.all({"volume", "v"})},
          {"NetworkMode", nets[0]},
          {"LogConfig", {{"Type", "json-file"}, {"Config", json::object()}}}}},
        {"NetworkSettings", {{"Networks", json::object()}, {"Ports", ports}}},
        {"Fake", fake}};
    for (const auto& o : f.all({"log-opt"})) {
      auto eq = o.find('=');
      c["HostConfig"]["LogConfig"]["Config"][o.substr(0, eq)] =
          eq == std::string::npos ? "" : o.substr(eq + 1);
    }
    changed_ = true;
    if (!missing_net.empty()) {
      const std::string why = "network " + missing_net + " not found";
      c["State"] = {{"Status", "created"},
                    {"Running", false},
                    {"ExitCode", 128},
                    {"Error", why},
                    {"StartedAt", "0001-01-01T00:00:00Z"}};
      c["NetworkSettings"]["Ports"] = json::object();
      state_["containers"].push_back(c);
      Reply r = refused("Error response from daemon: " + why);
      if (detach) r.out = c["Id"].get<std::string>() + "\n";
      return r;
    }
    for (const auto& n : nets) attach(c, *findNetwork(n), {name});
    // A named volume (a source that is no path) is made when the engine has none of that name.
    for (const auto& v : f.all({"volume", "v"})) {
      const std::string source = v.substr(0, v.find(':'));
      if (v.find(':') == std::string::npos || source.empty() || source.starts_with('/') ||
          source.starts_with('.')) {
        continue;
      }
      if (findVolume(source) == nullptr) newVolume(source);
      c["Fake"]["Volumes"].push_back(source);
    }
    if (!detach) {
      // A foreground container has run its command to the end by the time the client returns.
      if (remove) return ok();
      c["State"]["Status"] = "exited";
      c["State"]["Running"] = false;
      state_["containers"].push_back(c);
      return ok();
    }
    state_["containers"].push_back(c);
    return ok(c["Id"].get<std::string>() + "\n");
  }

  Reply rename(const std::vector<std::string>& args) {
    if (args.size() != 2)
      return fail(
          "docker: 'docker rename' requires exactly 2 arguments.\nSee 'docker rename --help'.");
    // The client follows the engine's refusal with a line of its own.
    auto refused = [&](const std::string& text) {
      return fail("Error response from daemon: " + text +
                  "\nError: failed to rename container named " + args[0]);
    };
    json* c = findContainer(args[0]);
    if (c == nullptr) return refused("No such container: " + args[0]);
    if (json* other = findContainer(args[1]);
        other != nullptr && (*other)["Name"] == "/" + args[1]) {
      if (other == c) return refused("Renaming a container with the same name as its current name");
      return refused(
          "Error when allocating new name: Conflict. The container name \"/" + args[1] +
          "\" is already in use by container \"" + (*other)["Id"].get<std::string>() +
          "\". You have to remove (or rename) that container to be able to reuse that name.");
    }
    (*c)["Name"] = "/" + args[1];
    changed_ = true;
    return ok();
  }

  Reply rm(const std::vector<std::string>& args) {
    ParsedFlags f = parseFlags(args, 0, {}, {"f", "force", "v", "volumes", "l", "link"}, false);
    if (!f.error.empty()) return fail(f.error + "\nSee 'docker rm --help'.", 125);
    const bool force = f.has({"f", "force"});
    Reply r;
    for (const auto& name : f.positional) {
      json* c = findContainer(name);
      if (c == nullptr) {
        // With --force the client still prints the engine's answer, but as a warning: the
        // exit status stays 0.
        r.err += "Error response from daemon: No such container: " + name + "\n";
        if (!force) r.status = 1;
        continue;
      }
      if ((*c)["State"]["Running"].get<bool>() && !force) {
        r.err += "Error response from daemon: You cannot remove a running container " +
                 (*c)["Id"].get<std::string>() +
                 ". Stop the container before attempting removal or force remove\n";
        r.status = 1;
        continue;
      }
      auto& list = state_["containers"];
      std::string id = (*c)["Id"];
      list.erase(
          std::remove_if(list.begin(), list.end(), [&](const json& x) { return x["Id"] == id; }),
          list.end());
      r.out += name + "\n";
      changed_ = true;
    }
    return r;
  }

  Reply setStatus(const std::string& verb, const std::vector<std::string>& args,
                  const std::string& status) {
    ParsedFlags f = parseFlags(args, 0, {"t", "time", "s", "signal"},
                               {"a", "attach", "i", "interactive"}, false);
    if (!f.error.empty()) return fail(f.error + "\nSee 'docker " + verb + " --help'.", 125);
    Reply r;
    for (const auto& name : f.positional) {
      json* c = findContainer(name);
      if (c == nullptr) {
        r.err += "Error response from daemon: No such container: " + name + "\n";
        r.status = 1;
        continue;
      }
      if (verb == "kill" && !(*c)["State"]["Running"].get<bool>()) {
        r.err += "Error response from daemon: cannot kill container: " + name + ": container " +
                 (*c)["Id"].get<std::string>() + " is not running\n";
        r.status = 1;
        continue;
      }
      (*c)["State"]["Status"] = status;
      (*c)["State"]["Running"] = status == "running";
      (*c)["State"]["ExitCode"] = verb == "kill" ? 137 : 0;
      if (verb == "restart") (*c)["RestartCount"] = (*c)["RestartCount"].get<int>() + 1;
      r.out += name + "\n";
      changed_ = true;
    }
    return r;
  }

  json inspectView(const json& record) {
    json v = record;
    v.erase("Fake");
    return v;
  }

  json networkView(const json& net) {
    json v = net;
    v.erase("Fake");
    v["Containers"] = json::object();
    for (const auto& c : state_["containers"]) {
      const auto& nets = c["NetworkSettings"]["Networks"];
      if (!nets.contains(net["Name"].get<std::string>())) continue;
      const auto& ep = nets[net["Name"].get<std::string>()];
      std::string ip = ep["IPAddress"];
      v["Containers"][c["Id"].get<std::string>()] = {
          {"Name", c["Name"].get<std::string>().substr(1)},
          {"IPv4Address", ip.empty() ? "" : ip + "/16"}};
    }
    return v;
  }

  // inspect answers `docker inspect` (kind "": any type, or the one --type names) and the
  // typed forms `docker container|image|network|volume inspect`, which know no --type. An
  // untyped look takes the first kind that has the name, in the engine's order: containers,
  // images, networks, volumes.
  Reply inspect(const std::vector<std::string>& args, std::string kind) {
    const bool untyped = kind.empty();
    ParsedFlags f = untyped ? parseFlags(args, 0, {"f", "format", "type"}, {"s", "size"}, false)
                            : parseFlags(args, 0, {"f", "format"}, {"s", "size"}, false);
    if (!f.error.empty()) {
      const std::string command = "docker " + (untyped ? "" : kind + " ") + "inspect";
      static const std::map<std::string, std::string> kOperand = {{"", "NAME|ID"},
                                                                  {"container", "CONTAINER"},
                                                                  {"image", "IMAGE"},
                                                                  {"network", "NETWORK"},
                                                                  {"volume", "VOLUME"}};
      const std::string operand = kOperand.at(kind);
      return fail(f.error + "\n\nUsage:  " + command + " [OPTIONS] " + operand + " [" + operand +
                      "...]\n\nRun '" + command + " --help' for more information",
                  125);
    }
    if (untyped) {
      kind = f.last({"type"});
      static const std::set<std::string> kTypes = {"config", "container", "image",  "network",
                                                   "node",   "plugin",    "secret", "service",
                                                   "task",   "volume"};
      if (!kind.empty() && !kTypes.contains(kind)) {
        return fail("unknown type: \"" + kind +
                    "\": must be one of \"config\", \"container\", \"image\", \"network\", "
                    "\"node\", \"plugin\", \"secret\", \"service\", \"task\", \"volume\"");
      }
    }
    const std::string tmpl = f.last({"f", "format"});
    json found = json::array();
    Reply r;
    for (const auto& name : f.positional) {
      json* obj = nullptr;
      json view;
      if ((kind.empty() || kind == "container") && (obj = findContainer(name)) != nullptr) {
        view = inspectView(*obj);
      } else if ((kind.empty() || kind == "image") && (obj = findImage(name)) != nullptr) {
        view = *obj;
      } else if ((kind.empty() || kind == "network") && (obj = findNetwork(name)) != nullptr) {
        view = networkView(*obj);
      } else if ((kind.empty() || kind == "volume") && (obj = findVolume(name)) != nullptr) {
        view = *obj;
      } else {
        r.status = 1;
        if (kind == "network") {
          r.err += "Error response from daemon: network " + name + " not found\n";
        } else if (kind == "image") {
          r.err += "Error response from daemon: no such image: " + name +
                   ": No such image: " + withTag(name) + "\n";
        } else if (kind == "container") {
          // Asked for a container, the engine answers the absence itself; only the untyped
          // look, which tries every kind, is answered by the client.
          r.err += "Error response from daemon: No such container: " + name + "\n";
        } else if (kind == "volume") {
          r.err += "Error response from daemon: get " + name + ": no such volume\n";
        } else {
          r.err += "Error: No such object: " + name + "\n";
        }
        continue;
      }
      if (!tmpl.empty()) {
        std::string error;
        auto text = render(tmpl, view, error);
        if (!text) return fail(error);
        r.out += *text + "\n";
      } else {
        found.push_back(view);
      }
    }
    if (tmpl.empty()) {
      r.out = found.empty() ? "[]\n" : found.dump(4) + "\n";
    } else if (r.out.empty()) {
      // With a template and nothing found the client still ends its (empty) output with a line.
      r.out = "\n";
    }
    return r;
  }

  Reply port(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) {
      return fail("docker: 'docker port' requires at least 1 argument.\nSee 'docker port --help'.");
    }
    json* c = findContainer(args[0]);
    if (c == nullptr) return noSuchContainer(args[0]);
    const json ports =
        (*c)["State"]["Running"].get<bool>() ? (*c)["NetworkSettings"]["Ports"] : json::object();
    auto addr = [](const json& b) {
      std::string ip = b["HostIp"];
      return (ip == "::" ? "[::]" : ip) + ":" + b["HostPort"].get<std::string>();
    };
    Reply r;
    if (args.size() == 2) {
      std::string want = args[1].find('/') == std::string::npos ? args[1] + "/tcp" : args[1];
      if (!ports.contains(want) || ports[want].empty()) {
        // The message names the port as it was asked for.
        return fail("Error: No public port '" + args[1] + "' published for " + args[0]);
      }
      for (const auto& b : ports[want]) r.out += addr(b) + "\n";
      return r;
    }
    for (auto it = ports.begin(); it != ports.end(); ++it)
      for (const auto& b : it.value()) r.out += it.key() + " -> " + addr(b) + "\n";
    return r;
  }

  json psView(const json& c, bool no_trunc) {
    std::vector<std::string> labels, port_texts, nets;
    for (auto it = c["Config"]["Labels"].begin(); it != c["Config"]["Labels"].end(); ++it)
      labels.push_back(it.key() + "=" + it.value().get<std::string>());
    if (c["State"]["Running"].get<bool>()) {
      const auto& ports = c["NetworkSettings"]["Ports"];
      for (auto it = ports.begin(); it != ports.end(); ++it)
        for (const auto& b : it.value()) {
          std::string ip = b["HostIp"];
          port_texts.push_back((ip == "::" ? "[::]" : ip) + ":" + b["HostPort"].get<std::string>() +
                               "->" + it.key());
        }
    }
    for (auto it = c["NetworkSettings"]["Networks"].begin();
         it != c["NetworkSettings"]["Networks"].end(); ++it)
      nets.push_back(it.key());
    std::string id = c["Id"];
    bool running = c["State"]["Running"].get<bool>();
    return {{"ID", no_trunc ? id : id.substr(0, 12)},
            {"Names", c["Name"].get<std::string>().substr(1)},
            {"Image", c["Config"]["Image"]},
            {"State", c["State"]["Status"]},
            {"Status", running ? "Up Less than a second"
                       : c["State"]["Status"] == "created"
                           ? "Created"
                           : "Exited (" + std::to_string(c["State"]["ExitCode"].get<int>()) +
                                 ") Less than a second ago"},
            {"Labels", join(labels, ",")},
            {"Ports", join(port_texts, ", ")},
            {"Networks", join(nets, ",")},
            {"_labels", c["Config"]["Labels"]}};
  }

  Reply ps(const std::vector<std::string>& args) {
    ParsedFlags f =
        parseFlags(args, 0, {"filter", "f", "format", "n", "last"},
                   {"a", "all", "q", "quiet", "no-trunc", "s", "size", "l", "latest"}, false);
    if (!f.error.empty()) return fail(f.error + "\nSee 'docker ps --help'.", 125);
    const bool all = f.has({"a", "all"});
    std::vector<json> rows;
    const auto& list = state_["containers"];
    for (auto it = list.rbegin(); it != list.rend(); ++it) {  // newest first
      const json& c = *it;
      if (!all && !c["State"]["Running"].get<bool>()) continue;
      bool keep = true;
      for (const auto& flt : f.all({"filter", "f"})) {
        auto eq = flt.find('=');
        std::string key = flt.substr(0, eq),
                    val = eq == std::string::npos ? "" : flt.substr(eq + 1);
        const json& labels = c["Config"]["Labels"];
        if (key == "label") {
          auto eq2 = val.find('=');
          std::string lk = val.substr(0, eq2);
          keep = labels.contains(lk) &&
                 (eq2 == std::string::npos || labels[lk] == val.substr(eq2 + 1));
        } else if (key == "name") {
          keep = RE2::PartialMatch(c["Name"].get<std::string>().substr(1), val);
        } else if (key == "id") {
          keep = c["Id"].get<std::string>().starts_with(val);
        } else if (key == "status") {
          keep = c["State"]["Status"] == val;
        } else if (key == "network") {
          keep = c["NetworkSettings"]["Networks"].contains(val);
        } else if (key == "ancestor") {
          keep = c["Config"]["Image"] == val;
        } else {
          return fail("Error response from daemon: invalid filter '" + key + "'");
        }
        if (!keep) break;
      }
      if (keep) rows.push_back(psView(c, f.has({"no-trunc"})));
    }
    Reply r;
    std::string tmpl = f.last({"format"});
    if (f.has({"q", "quiet"})) tmpl = "{{.ID}}";
    if (tmpl.empty() || tmpl == "table") {
      r.out = "CONTAINER ID\tIMAGE\tSTATUS\tPORTS\tNAMES\n";
      tmpl = "{{.ID}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}\t{{.Names}}";
    }
    for (const auto& row : rows) {
      std::string error;
      auto text = render(tmpl, row, error);
      if (!text) return fail(error);
      r.out += *text + "\n";
    }
    return r;
  }

  Reply network(const std::vector<std::string>& args) {
    if (args.empty()) return fail("Usage:  docker network COMMAND");
    const std::string verb = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (verb == "inspect") return inspect(rest, "network");
    if (verb == "create") {
      ParsedFlags f = parseFlags(
          rest, 0, {"driver", "d", "subnet", "gateway", "label", "opt", "o", "ip-range", "scope"},
          {"internal", "attachable", "ipv6", "ingress"}, false);
      if (!f.error.empty()) return fail(f.error, 125);
      if (f.positional.size() != 1)
        return fail("\"docker network create\" requires exactly 1 argument.");
      const std::string& name = f.positional[0];
      if (findNetwork(name) != nullptr && (*findNetwork(name))["Name"] == name) {
        return daemonError("network with name " + name + " already exists");
      }
      std::string driver = f.last({"driver", "d"});
      json& n = newNetwork(name, driver.empty() ? "bridge" : driver);
      n["Internal"] = f.has({"internal"});
      for (const auto& l : f.all({"label"})) {
        auto eq = l.find('=');
        n["Labels"][l.substr(0, eq)] = eq == std::string::npos ? "" : l.substr(eq + 1);
      }
      changed_ = true;
      return ok(n["Id"].get<std::string>() + "\n");
    }
    if (verb == "connect" || verb == "disconnect") {
      ParsedFlags f =
          parseFlags(rest, 0, {"alias", "ip", "ip6", "link", "link-local-ip", "driver-opt"},
                     {"f", "force"}, false);
      if (!f.error.empty()) return fail(f.error, 125);
      if (f.positional.size() != 2)
        return fail("\"docker network " + verb + "\" requires exactly 2 arguments.");
      const std::string &net_ref = f.positional[0], &cont_ref = f.positional[1];
      json* net = findNetwork(net_ref);
      if (net == nullptr) return daemonError("network " + net_ref + " not found");
      json* c = findContainer(cont_ref);
      if (c == nullptr) return noSuchContainer(cont_ref);
      json& nets = (*c)["NetworkSettings"]["Networks"];
      const std::string net_name = (*net)["Name"];
      if (verb == "connect") {
        if (nets.contains(net_name)) {
          return daemonError("endpoint with name " + (*c)["Name"].get<std::string>().substr(1) +
                             " already exists in network " + net_name);
        }
        attach(*c, *net, f.all({"alias"}));
      } else {
        if (!nets.contains(net_name)) {
          return daemonError("container " + (*c)["Id"].get<std::string>() +
                             " is not connected to network " + net_name);
        }
        nets.erase(net_name);
      }
      changed_ = true;
      return ok();
    }
    if (verb == "rm" || verb == "remove") {
      Reply r;
      for (const auto& name : rest) {
        json* net = findNetwork(name);
        if (net == nullptr) {
          r.err += "Error response from daemon: network " + name + " not found\n";
          r.status = 1;
          continue;
        }
        const std::string net_name = (*net)["Name"];
        bool busy = false;
        for (const auto& c : state_["containers"])
          busy = busy || c["NetworkSettings"]["Networks"].contains(net_name);
        if (busy || net_name == "bridge" || net_name == "host" || net_name == "none") {
          r.err += "Error response from daemon: error while removing network: network " + net_name +
                   " id " + (*net)["Id"].get<std::string>() + " has active endpoints\n";
          r.status = 1;
          continue;
        }
        auto& list = state_["networks"];
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const json& x) { return x["Name"] == net_name; }),
                   list.end());
        r.out += name + "\n";
        changed_ = true;
      }
      // The client closes a failed removal with a line of its own.
      if (r.status != 0) r.err += "exit status 1\n";
      return r;
    }
    if (verb == "ls" || verb == "list") {
      ParsedFlags f =
          parseFlags(rest, 0, {"filter", "f", "format"}, {"q", "quiet", "no-trunc"}, false);
      if (!f.error.empty()) return fail(f.error, 125);
      std::string tmpl = f.has({"q", "quiet"}) ? "{{.ID}}" : f.last({"format"});
      Reply r;
      if (tmpl.empty()) {
        r.out = "NETWORK ID\tNAME\tDRIVER\tSCOPE\n";
        tmpl = "{{.ID}}\t{{.Name}}\t{{.Driver}}\t{{.Scope}}";
      }
      // The engine lists networks in name order.
      std::vector<json> nets(state_["networks"].begin(), state_["networks"].end());
      std::sort(nets.begin(), nets.end(), [](const json& a, const json& b) {
        return a["Name"].get<std::string>() < b["Name"].get<std::string>();
      });
      for (const auto& n : nets) {
        bool keep = true;
        for (const auto& flt : f.all({"filter", "f"})) {
          if (flt.starts_with("name="))
            keep = keep && RE2::PartialMatch(n["Name"].get<std::string>(), flt.substr(5));
        }
        if (!keep) continue;
        json row = n;
        row["ID"] = n["Id"].get<std::string>().substr(0, 12);
        std::string error;
        auto text = render(tmpl, row, error);
        if (!text) return fail(error);
        r.out += *text + "\n";
      }
      return r;
    }
    return fail("fake docker: network " + verb + ": not modelled; add a rule for it");
  }

  Reply volume(const std::vector<std::string>& args) {
    if (args.empty()) return fail("Usage:  docker volume COMMAND");
    const std::string verb = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (verb == "inspect") return inspect(rest, "volume");
    if (verb == "create") {
      ParsedFlags f = parseFlags(rest, 0, {"driver", "d", "label", "opt", "o", "name"}, {}, false);
      if (!f.error.empty()) return fail(f.error, 125);
      std::string name = f.last({"name"});
      if (name.empty() && !f.positional.empty()) name = f.positional[0];
      if (name.empty()) name = randomHex(64);
      // Creating a volume that exists is no error: the engine hands back the one it has.
      if (findVolume(name) == nullptr) newVolume(name);
      return ok(name + "\n");
    }
    if (verb == "rm" || verb == "remove") {
      ParsedFlags f = parseFlags(rest, 0, {}, {"f", "force"}, false);
      if (!f.error.empty()) return fail(f.error, 125);
      Reply r;
      for (const auto& name : f.positional) {
        if (findVolume(name) == nullptr) {
          // A forced removal of a volume that is not there is no error: the name comes back.
          if (f.has({"f", "force"})) {
            r.out += name + "\n";
            continue;
          }
          r.err += "Error response from daemon: get " + name + ": no such volume\n";
          r.status = 1;
          continue;
        }
        std::vector<std::string> users;
        for (const auto& c : state_["containers"]) {
          if (!c["Fake"].contains("Volumes")) continue;
          for (const auto& v : c["Fake"]["Volumes"])
            if (v == name) users.push_back(c["Id"].get<std::string>());
        }
        if (!users.empty()) {
          r.err += "Error response from daemon: remove " + name + ": volume is in use - [" +
                   join(users, ", ") + "]\n";
          r.status = 1;
          continue;
        }
        auto& list = state_["volumes"];
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const json& x) { return x["Name"] == name; }),
                   list.end());
        r.out += name + "\n";
        changed_ = true;
      }
      return r;
    }
    if (verb == "ls" || verb == "list") {
      ParsedFlags f = parseFlags(rest, 0, {"filter", "f", "format"}, {"q", "quiet"}, false);
      if (!f.error.empty()) return fail(f.error, 125);
      std::string tmpl = f.has({"q", "quiet"}) ? "{{.Name}}" : f.last({"format"});
      Reply r;
      if (tmpl.empty()) {
        r.out = "DRIVER\tVOLUME NAME\n";
        tmpl = "{{.Driver}}\t{{.Name}}";
      }
      std::vector<json> vols(state_["volumes"].begin(), state_["volumes"].end());
      std::sort(vols.begin(), vols.end(), [](const json& a, const json& b) {
        return a["Name"].get<std::string>() < b["Name"].get<std::string>();
      });
      for (const auto& v : vols) {
        std::string error;
        auto text = render(tmpl, v, error);
        if (!text) return fail(error);
        r.out += *text + "\n";
      }
      return r;
    }
    return fail("fake docker: volume " + verb + ": not modelled; add a rule for it");
  }

  Reply images(const std::vector<std::string>& args) {
    ParsedFlags f = parseFlags(args, 0, {"filter", "f", "format"},
                               {"q", "quiet", "a", "all", "no-trunc"}, false);
    if (!f.error.empty()) return fail(f.error, 125);
    std::string tmpl = f.has({"q", "quiet"}) ? "{{.ID}}" : f.last({"format"});
    Reply r;
    if (tmpl.empty()) {
      r.out = "REPOSITORY\tTAG\tIMAGE ID\n";
      tmpl = "{{.Repository}}\t{{.Tag}}\t{{.ID}}";
    }
    std::string repo_filter = f.positional.empty() ? "" : f.positional[0];
    // Newest image first, as the engine lists them; the table holds them in the order made.
    const auto& list = state_["images"];
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      const json& im = *it;
      for (const auto& t : im["RepoTags"]) {
        std::string tag = t;
        auto colon = tag.rfind(':');
        json row = {{"Repository", tag.substr(0, colon)},
                    {"Tag", tag.substr(colon + 1)},
                    {"ID", im["Id"].get<std::string>().substr(7, 12)},
                    {"CreatedAt", im["Created"]}};
        if (!repo_filter.empty() && row["Repository"] != repo_filter && tag != repo_filter)
          continue;
        std::string error;
        auto text = render(tmpl, row, error);
        if (!text) return fail(error);
        r.out += *text + "\n";
      }
    }
    return r;
  }

  Reply rmi(const std::vector<std::string>& args) {
    ParsedFlags f = parseFlags(args, 0, {}, {"f", "force", "no-prune"}, false);
    if (!f.error.empty()) return fail(f.error, 125);
    Reply r;
    for (const auto& ref : f.positional) {
      json* im = findImage(ref);
      if (im == nullptr) {
        // With --force a missing image is a warning only, as with rm.
        r.err += "Error response from daemon: No such image: " + ref + "\n";
        if (!f.has({"f", "force"})) r.status = 1;
        continue;
      }
      const std::string id = (*im)["Id"];
      if (!f.has({"f", "force"})) {
        bool used = false;
        std::string user;
        for (const auto& c : state_["containers"])
          if (c["Image"] == id && (*im)["RepoTags"].size() <= 1) {
            used = true;
            user = c["Id"].get<std::string>().substr(0, 12);
          }
        if (used) {
          r.err +=
              "Error response from daemon: conflict: unable to remove repository reference \"" +
              ref + "\" (must force) - container " + user + " is using its referenced image " +
              id.substr(7, 12) + "\n";
          r.status = 1;
          continue;
        }
      }
      const std::string full = withTag(ref);
      auto& tags = (*im)["RepoTags"];
      bool by_tag = false;
      for (auto it = tags.begin(); it != tags.end(); ++it)
        if (*it == full) {
          tags.erase(it);
          by_tag = true;
          break;
        }
      if (by_tag) r.out += "Untagged: " + full + "\n";
      if (!by_tag || tags.empty()) {
        auto& list = state_["images"];
        list.erase(
            std::remove_if(list.begin(), list.end(), [&](const json& x) { return x["Id"] == id; }),
            list.end());
        r.out += "Deleted: " + id + "\n";
      }
      changed_ = true;
    }
    return r;
  }

  Reply tag(const std::vector<std::string>& args) {
    if (args.size() != 2) return fail("docker: 'docker tag' requires 2 arguments.");
    json* im = findImage(args[0]);
    if (im == nullptr) return daemonError("No such image: " + args[0]);
    const std::string full = withTag(args[1]);
    for (auto& other : state_["images"]) {
      auto& tags = other["RepoTags"];
      tags.erase(std::remove(tags.begin(), tags.end(), json(full)), tags.end());
    }
    (*im)["RepoTags"].push_back(full);
    changed_ = true;
    return ok();
  }

  std::string path_;
  json state_;
  bool changed_ = false;
};

}  // namespace

int RunFakeDocker(const std::string& state_dir, const std::vector<std::string>& args,
                  const std::string&, std::string& out, std::string& err) {
  Engine engine(state_dir);
  Reply r = engine.dispatch(args);
  if (engine.changed()) engine.save();
  out = r.out;
  err = r.err;
  return r.status;
}

}  // namespace stavelin::testkit
