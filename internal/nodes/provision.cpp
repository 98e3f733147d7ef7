#include "internal/nodes/provision.h"

#include <mutex>
#include <utility>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/node_key.h"
#include "internal/gitserver/repos.h"
#include "internal/nodes/nodes.h"
#include "internal/nodes/nodes_internal.h"
#include "internal/nodes/provision_internal.h"
#include "internal/secrets/reserved.h"
#include "internal/state/config.h"

namespace stavelin::nodes {

namespace {

using base::json::Value;
using std::chrono::milliseconds;

// Guards default_tailscale_url.
std::mutex default_mu;
std::string default_tailscale_url;

constexpr size_t kMaxAnswer = 1 << 20;
constexpr milliseconds kTailscaleRequest{20000};
// Clocks of the control node and of Tailscale's coordination server may differ by this much.
constexpr auto kClockSkew = std::chrono::minutes(1);
// Where cloud-init puts the auth key for `tailscale up`, on the tmpfs that goes at shutdown.
constexpr const char* kAuthKeyFile = "/run/stavelin-tailscale-authkey";

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return out;
}

// urlPath is the path of an absolute URL, for messages that must not show the host.
std::string urlPath(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return "/";
  return url.substr(slash, url.find('?', slash) - slash);
}

// isSuffixed reports "<name>-<digits>", the name Tailscale gives a device whose name is taken.
bool isSuffixed(std::string_view candidate, std::string_view name) {
  if (!candidate.starts_with(name) || candidate.size() < name.size() + 2 ||
      candidate[name.size()] != '-') {
    return false;
  }
  for (char c : candidate.substr(name.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// tailscalePeer is a peer as `tailscale status --json` lists it, with the keys read here.
struct tailscalePeer {
  std::string Name;
  std::string HostName;
  std::string DNSName;
  std::vector<std::string> TailscaleIPs;
  bool Online = false;
  std::string Created;
};
const auto& JSONFields(const tailscalePeer*) {
  static const base::json::Fields t("nodes.tailscalePeer",
                                    base::json::Field{"Name", &tailscalePeer::Name},
                                    base::json::Field{"HostName", &tailscalePeer::HostName},
                                    base::json::Field{"DNSName", &tailscalePeer::DNSName},
                                    base::json::Field{"TailscaleIPs", &tailscalePeer::TailscaleIPs},
                                    base::json::Field{"Online", &tailscalePeer::Online},
                                    base::json::Field{"Created", &tailscalePeer::Created});
  return t;
}

// tailscaleStatus is the answer of `tailscale status --json`: its peers by node key.
struct tailscaleStatus {
  std::map<std::string, tailscalePeer> Peer;
};
const auto& JSONFields(const tailscaleStatus*) {
  static const base::json::Fields t("nodes.tailscaleStatus",
                                    base::json::Field{"Peer", &tailscaleStatus::Peer});
  return t;
}

bool namesNode(const tailscalePeer& peer, const std::string& name) {
  // The DNS name's first label carries the suffix when the name was taken.
  const std::string own = peer.Name.empty() ? peer.HostName : peer.Name;
  for (const auto& c : {own, peer.DNSName.substr(0, peer.DNSName.find('.'))}) {
    if (!c.empty() && (c == name || isSuffixed(c, name))) return true;
  }
  return false;
}

// peersNow runs `tailscale status --json` and reads its peers; an answer that does not run,
// is no JSON or holds a value of another type than tailscale gives is an error naming it.
base::Result<std::map<std::string, tailscalePeer>> peersNow() {
  auto out = base::Run(
      base::Command{.argv = {"tailscale", "status", "--json"}, .timeout = milliseconds(30000)});
  if (!out.ok()) {
    std::string said(base::TrimSpace(out.err));
    return base::WrapFail(*out.error,
                          "tailscale status --json" + (said.empty() ? "" : ": " + said));
  }
  auto status = base::json::FromJSON<tailscaleStatus>(out.out);
  if (status.error) return base::WrapFail(std::move(*status.error), "tailscale status --json");
  return std::move(status.value.Peer);
}

std::string firstIPv4(const tailscalePeer& peer) {
  for (const auto& ip : peer.TailscaleIPs) {
    if (ip.find(':') == std::string::npos) return ip;
  }
  return "";
}

hcloud::Client cloudClient(const std::string& token, const ProvisionOptions& opts) {
  return hcloud::Client{.Token = token, .Limits = opts.cloud};
}

// The user data of a new node; each @NAME@ is filled in by CloudInit. A value that stands as a
// YAML scalar stands in double quotes: YAML reads a node name such as 01, 0x1f, yes, off or null
// as a number, a boolean or null, which cloud-init's schema refuses. The texts of the files are
// literal blocks, which YAML always reads as text.
constexpr const char* kCloudConfig = R"(#cloud-config
hostname: @HOSTNAME@
package_update: true
packages:
  - docker.io
  - curl
  - ufw
write_files:
  - path: /root/.ssh/authorized_keys
    permissions: "0600"
    content: |
      @AUTHORIZED_KEY@
  - path: /etc/docker/daemon.json
    content: |
      {"insecure-registries": [@REGISTRY@], "log-opts": {"max-size": "10m", "max-file": "3"}}
  - path: @AUTH_KEY_PATH@
    permissions: "0600"
    content: |
      @AUTH_KEY@
  - path: @SYSCTL_PATH@
    content: |
@SYSCTL@runcmd:
  # Hetzner's Ubuntu images ship root's password expired, which blocks even key-based SSH
  # through PAM account expiry: the expiry is cleared and the password locked (keys only).
  - passwd -l root
  - chage -d -1 root
  - systemctl enable --now docker
  # Tailscale from its signed package repository: its key goes into a keyring that only this
  # repository's source line names, so apt checks every package of it against that key.
  - . /etc/os-release && curl -fsSL --proto =https -o /usr/share/keyrings/tailscale-archive-keyring.gpg "https://pkgs.tailscale.com/stable/ubuntu/${VERSION_CODENAME}.noarmor.gpg"
  - . /etc/os-release && echo "deb [signed-by=/usr/share/keyrings/tailscale-archive-keyring.gpg] https://pkgs.tailscale.com/stable/ubuntu ${VERSION_CODENAME} main" > /etc/apt/sources.list.d/tailscale.list
  - apt-get update
  - DEBIAN_FRONTEND=noninteractive apt-get install -y tailscale
  - @TAILSCALE_UP@
  - @REMOVE_AUTH_KEY@
  - ufw default deny incoming
  - ufw default allow outgoing
  - ufw allow 443/tcp
  - ufw allow 80/tcp
  - ufw allow in on tailscale0
  - ufw --force enable
  - systemctl enable unattended-upgrades
)";

// indented puts n blanks before every line of text, as a literal block of the user data holds it.
std::string indented(std::string_view text, size_t n) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string out;
  for (const auto& line : base::Split(text, "\n")) out += std::string(n, ' ') + line + "\n";
  return out;
}

// render fills each @NAME@ of the template in one pass, so no value is ever searched for
// markers itself.
std::string render(std::string_view tmpl,
                   const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    bool filled = false;
    if (tmpl[i] == '@') {
      for (const auto& [marker, value] : values) {
        if (tmpl.substr(i).starts_with(marker)) {
          out += value;
          i += marker.size();
          filled = true;
          break;
        }
      }
    }
    if (!filled) out += tmpl[i++];
  }
  return out;
}

}  // namespace

std::string DefaultTailscaleBaseURL() {
  std::lock_guard lock(default_mu);
  return default_tailscale_url.empty() ? kTailscaleBaseURL : default_tailscale_url;
}

void SetTailscaleBaseURL(std::string url) {
  std::lock_guard lock(default_mu);
  default_tailscale_url = std::move(url);
}

std::string TailscaleOAuthProblem(const secrets::Reserved& reserved) {
  const bool client =
      !reserved.TailscaleOAuthClientID.empty() || !reserved.TailscaleOAuthClientSecret.empty();
  if (!client || !internal::splitTags(reserved.TailscaleTags).empty()) return "";
  return "a Tailscale OAuth client mints auth keys only with tags: stavelin config set "
         "tailscaleTags tag:<name> (the client's tags, comma-separated)";
}

namespace internal {

bool oneLine(std::string_view s) {
  // cloud-init reads the user data as YAML 1.1, which breaks lines at U+0085, U+2028 and U+2029
  // as well, and refuses to read control characters, noncharacters and broken UTF-8.
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    const char32_t c = r.value;
    if ((c == 0xFFFD && r.size == 1) || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 ||
        c == 0x2029 || c == 0xFFFE || c == 0xFFFF) {
      return false;
    }
    i += r.size;
  }
  return true;
}

bool oneWord(std::string_view s) {
  return !s.empty() && oneLine(s) && s.find(' ') == std::string_view::npos;
}

std::vector<std::string> splitTags(std::string_view tags) {
  std::vector<std::string> out;
  for (const auto& piece : base::Split(tags, ",")) {
    auto t = base::TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

base::Result<> doJSON(const base::HttpRequest& req, Value& target) {
  base::HttpRequest r = req;
  r.timeout = std::min(r.timeout, kTailscaleRequest);
  auto resp = base::HttpDo(r);
  if (!resp) return std::unexpected(std::move(resp.error()));
  // A larger answer is cut here and then fails to decode.
  if (resp->body.size() > kMaxAnswer) resp->body.resize(kMaxAnswer);
  if (resp->status < 200 || resp->status > 299) {
    return base::Failf("{} {}: {}: {}", r.method, urlPath(r.url), resp->status_text, resp->body);
  }
  auto parsed = base::json::Parse(resp->body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  target = std::move(*parsed);
  return base::Ok();
}

base::Result<std::string> mintAuthKey(const hcloud::Context& ctx, const std::string& client_id,
                                      const std::string& client_secret, const std::string& tags) {
  const std::string base_url = DefaultTailscaleBaseURL();
  auto within = [&](base::HttpRequest r) -> base::Result<base::HttpRequest> {
    if (auto live = ctx.Check(); !live) return std::unexpected(std::move(live.error()));
    r.timeout = std::max(milliseconds(1), std::min(kTailscaleRequest, ctx.Remaining()));
    r.follow_redirects = false;
    return r;
  };

  auto token_req =
      within(base::HttpRequest{.method = "POST",
                               .url = base_url + "/api/v2/oauth/token",
                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                               .body = formEncode({{"client_id", client_id},
                                                   {"client_secret", client_secret},
                                                   {"grant_type", "client_credentials"}})});
  if (!token_req) return std::unexpected(std::move(token_req.error()));
  Value token_answer;
  if (auto r = doJSON(*token_req, token_answer); !r)
    return base::WrapFail(std::move(r.error()), "oauth token exchange");
  std::string access_token;
  if (token_answer.is_object() && token_answer.contains("access_token") &&
      token_answer["access_token"].is_string()) {
    access_token = token_answer["access_token"].get<std::string>();
  }

  const Value body = {{"capabilities",
                       {{"devices",
                         {{"create",
                           {{"reusable", false},
                            {"ephemeral", false},
                            {"preauthorized", true},
                            {"tags", Value(splitTags(tags))}}}}}}},
                      {"expirySeconds", 300}};
  auto key_req = within(base::HttpRequest{.method = "POST",
                                          .url = base_url + "/api/v2/tailnet/-/keys",
                                          .headers = {{"Content-Type", "application/json"},
                                                      {"Authorization", "Bearer " + access_token}},
                                          .body = base::json::Write(body)});
  if (!key_req) return std::unexpected(std::move(key_req.error()));
  Value key_answer;
  if (auto r = doJSON(*key_req, key_answer); !r)
    return base::WrapFail(std::move(r.error()), "creating auth key");
  std::string key;
  if (key_answer.is_object() && key_answer.contains("key") && key_answer["key"].is_string()) {
    key = key_answer["key"].get<std::string>();
  }
  if (key.empty()) return base::Fail("tailscale returned an empty auth key");
  return key;
}

base::Result<std::string> resolveAuthKey(const hcloud::Context& ctx,
                                         const secrets::Reserved& reserved) {
  if (!reserved.TailscaleAuthKey.empty()) return reserved.TailscaleAuthKey;
  if (!reserved.TailscaleOAuthClientID.empty() && !reserved.TailscaleOAuthClientSecret.empty()) {
    if (auto problem = TailscaleOAuthProblem(reserved); !problem.empty())
      return base::Fail(problem);
    return mintAuthKey(ctx, reserved.TailscaleOAuthClientID, reserved.TailscaleOAuthClientSecret,
                       reserved.TailscaleTags);
  }
  return base::Fail(
      "no Tailscale auth key: stavelin config set tailscaleAuthKey <tskey-auth-...> (expires in 90 "
      "days) — or "
      "tailscaleOAuthClientId / tailscaleOAuthClientSecret for unattended provisioning");
}

Tailnet snapshotTailnet() {
  Tailnet t{.since = base::Now()};
  // Without an answer no peer is known; the creation time still tells older ones.
  if (auto peers = peersNow()) {
    for (const auto& [key, peer] : *peers) t.known.insert(key);
  }
  return t;
}

base::Result<std::string> tailscaleIP(const std::string& name, const Tailnet& tailnet) {
  auto peers = peersNow();
  if (!peers) return std::unexpected(std::move(peers.error()));
  for (const auto& [key, peer] : *peers) {
    if (tailnet.known.contains(key)) continue;
    // An offline peer of that name is an older device, never the server being made.
    if (!peer.Online || !namesNode(peer, name)) continue;
    if (tailnet.since != base::Time{}) {
      auto created = base::ParseRFC3339(peer.Created);
      if (created && *created != base::Time{} && *created + kClockSkew < tailnet.since) continue;
    }
    if (auto ip = firstIPv4(peer); !ip.empty()) return ip;
  }
  return std::string();
}

base::Result<std::string> waitTailscaleIP(const hcloud::Context& ctx, const std::string& name,
                                          const Tailnet& tailnet, milliseconds limit,
                                          milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<base::Error> unread;  // why the last look had no answer
  while (true) {
    auto ip = tailscaleIP(name, tailnet);
    if (ip && !ip->empty()) return ip;
    unread = ip ? std::nullopt : std::optional<base::Error>(std::move(ip.error()));
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (auto slept = ctx.Sleep(poll); !slept) return std::unexpected(std::move(slept.error()));
  }
  base::Error e{.message = fmt::format("node did not join the tailnet within {}",
                                       base::FormatDuration(limit))};
  if (unread) {
    e.message += " (" + unread->message + ")";
    e.cause = std::make_shared<const base::Error>(std::move(*unread));
  }
  return std::unexpected(std::move(e));
}

base::Result<> waitSSH(const hcloud::Context& ctx, const std::string& data_dir, milliseconds limit,
                       milliseconds poll, const state::Node& node) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto added = Add(data_dir, node, "");
    if (added) return base::Ok();
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          base::Error{.message = "timed out waiting for ssh",
                      .cause = std::make_shared<const base::Error>(std::move(added.error()))});
    }
    if (auto slept = ctx.Sleep(poll); !slept) return std::unexpected(std::move(slept.error()));
  }
}

}  // namespace internal

std::string CloudInit(const std::string& hostname, const std::string& authorized_key,
                      const std::string& auth_key, const std::string& registry) {
  // A JSON string is a YAML double-quoted scalar of the same text.
  auto quoted = [](const std::string& text) { return base::json::Write(Value(text)); };
  const std::string key_file = kAuthKeyFile;
  return render(
      kCloudConfig,
      {{"@HOSTNAME@", quoted(hostname)},
       {"@AUTHORIZED_KEY@", authorized_key},
       {"@REGISTRY@", quoted(registry)},
       {"@AUTH_KEY_PATH@", quoted(key_file)},
       {"@AUTH_KEY@", auth_key},
       {"@SYSCTL_PATH@", quoted(std::string(kNonlocalBindPath))},
       {"@SYSCTL@", indented(kNonlocalBindConf, 6)},
       {"@TAILSCALE_UP@",
        quoted(fmt::format("tailscale up --auth-key=file:{} --hostname={}", key_file, hostname))},
       {"@REMOVE_AUTH_KEY@", quoted("rm -f " + key_file)}});
}

base::Result<state::Node> Provision(const hcloud::Context& ctx, const std::string& data_dir,
                                    const std::string& name, const std::string& server_type,
                                    const std::string& location, const ProvisionOptions& opts) {
  // The name becomes the host name, a word of the user data and of a shell line there.
  if (auto ok = CheckName(name); !ok) return std::unexpected(std::move(ok.error()));
  auto reserved = secrets::ReadReserved(data_dir);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  if (reserved->HcloudToken.empty()) return base::Fail(internal::kNoToken);
  auto auth_key = internal::resolveAuthKey(ctx, *reserved);
  if (!auth_key) return std::unexpected(std::move(auth_key.error()));
  if (!internal::oneWord(*auth_key))
    return base::Fail("invalid Tailscale auth key: blanks or line breaks in it");

  auto cfg = state::LoadConfig(data_dir);
  if (cfg.error) return std::unexpected(std::move(*cfg.error));
  auto key = deploy::EnsureNodeKey(data_dir);
  if (!key) return std::unexpected(std::move(key.error()));
  auto pub = base::ReadFile(key->pub);
  if (!pub) return std::unexpected(std::move(pub.error()));
  const std::string key_line(base::TrimSpace(*pub));
  if (!internal::oneLine(key_line)) return base::Failf("invalid node key in {}", key->pub);
  // It lands in the new server's daemon.json, whose dockerd refuses to start over anything
  // but a host and a port.
  if (auto ok = state::CheckRegistryAddr(cfg.value.RegistryAddr); !ok)
    return std::unexpected(std::move(ok.error()));
  const std::string user_data = CloudInit(name, key_line, *auth_key, cfg.value.RegistryAddr);

  // Peers already in the tailnet are never taken for the new server.
  const internal::Tailnet tailnet = internal::snapshotTailnet();
  const hcloud::Client cloud = cloudClient(reserved->HcloudToken, opts);
  auto server = cloud.CreateServer(
      ctx,
      hcloud::CreateRequest{
          .Name = name, .ServerType = server_type, .Location = location, .UserData = user_data});
  if (!server) return base::WrapFail(std::move(server.error()), "creating server");
  // A provisioning that fails once the server exists deletes it again: a server that no node
  // record names is paid for and looked after by no one.
  const auto undo = [&](base::Error e) -> base::Result<state::Node> {
    // A fresh context: the caller's may be what ended the provisioning.
    if (auto deleted = cloud.DeleteServer(hcloud::Context{}, server->ID); !deleted) {
      e.message += fmt::format(" (server {} ({}) is left running: deleting it failed: {})", name,
                               server->IP, deleted.error().message);
    } else {
      e.message += fmt::format(" (server {} ({}) deleted again)", name, server->IP);
    }
    return std::unexpected(std::move(e));
  };
  auto fw = cloud.EnsureFirewall(ctx, hcloud::kWebFirewall);
  if (!fw) return undo(base::Wrap(std::move(fw.error()), "ensuring firewall"));
  if (auto applied = cloud.ApplyFirewall(ctx, *fw, server->ID); !applied) {
    return undo(base::Wrap(std::move(applied.error()), "applying firewall"));
  }

  state::Node node{.Name = name,
                   .Address = "root@" + server->IP,
                   .Port = 22,
                   .PublicIP = server->IP,
                   .HcloudID = server->ID,
                   .Type = server_type};
  // Without a tailnet address the public address stays. Where tailscale's answers could not be
  // read, the wait's error says why, for the failure below.
  std::string unread;
  if (auto ip =
          internal::waitTailscaleIP(ctx, name, tailnet, opts.tailnet_limit, opts.tailnet_poll)) {
    node.Address = "root@" + *ip;
  } else if (ip.error().cause) {
    unread = "; " + ip.error().message;
  }
  auto reached = internal::waitSSH(ctx, data_dir, opts.ssh_limit, opts.ssh_poll, node);
  if (!reached) {
    // A fresh context: the caller's may be what ended the wait.
    (void)cloud.DeleteServer(hcloud::Context{},
                             server->ID);  // best effort; the wait's error is the one to report
    auto e = base::Wrap(
        std::move(reached.error()),
        fmt::format("server {} ({}) created but unreachable (deleted again)", name, server->IP));
    e.message += unread;
    return std::unexpected(std::move(e));
  }
  if (auto added = state::AddNode(data_dir, node); !added) {
    // The last try of the wait registered the node already: that record goes with the server.
    (void)state::RemoveNode(data_dir, name);  // what is left names a server that is gone
    return undo(std::move(added.error()));
  }
  return node;
}

base::Result<> Delete(const hcloud::Context& ctx, const std::string& data_dir,
                      const std::string& name) {
  auto found = state::FindNode(data_dir, name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return base::Failf("no such node {}", base::Quote(name));
  if ((*found)->HcloudID != 0) {
    auto reserved = secrets::ReadReserved(data_dir);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    if (!reserved->HcloudToken.empty()) {
      const hcloud::Client cloud{.Token = reserved->HcloudToken};
      if (auto deleted = cloud.DeleteServer(ctx, (*found)->HcloudID); !deleted) {
        return base::WrapFail(std::move(deleted.error()),
                              fmt::format("deleting server {}", (*found)->HcloudID));
      }
    }
  }
  return state::RemoveNode(data_dir, name);
}

}  // namespace stavelin::nodes
