#include "internal/hcloud/hcloud.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace stavelin::hcloud {

namespace {

using base::json::Value;

// Guards default_base_url.
std::mutex default_mu;
std::string default_base_url;

// A misbehaving API that keeps announcing further pages must not keep us reading for ever.
constexpr int kMaxPages = 1000;

std::string baseURL(const Client& c) { return c.BaseURL.empty() ? DefaultBaseURL() : c.BaseURL; }

// errorCode is the "error"."code" of an error answer, empty when the body has none.
std::string errorCode(const std::string& body) {
  auto parsed = base::json::Parse(body);
  if (!parsed || !parsed->is_object()) return "";
  auto err = parsed->find("error");
  if (err == parsed->end() || !err->is_object()) return "";
  auto code = err->find("code");
  return code != err->end() && code->is_string() ? code->get<std::string>() : "";
}

// doRequest sends one request and decodes a successful answer into *answer when it is given.
// An error answer whose code is done_code means the change is already in place: no error.
base::Result<> doRequest(const Client& c, const Context& ctx, const std::string& method,
                         const std::string& path, const Value* body, Value* answer,
                         std::string_view done_code = {}) {
  if (auto live = ctx.Check(); !live) return std::unexpected(std::move(live.error()));
  base::HttpRequest req{.method = method, .url = baseURL(c) + path, .follow_redirects = false};
  req.headers.emplace_back("Authorization", "Bearer " + c.Token);
  if (body != nullptr) {
    req.body = base::json::Write(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  const auto limit = c.Limits.request > std::chrono::milliseconds(0)
                         ? c.Limits.request
                         : std::chrono::milliseconds(20000);
  // The context's deadline cuts the request short; a stop request is seen between requests.
  const auto left = ctx.Remaining();
  req.timeout = std::max(std::chrono::milliseconds(1), std::min(limit, left));
  auto resp = c.HTTPClient ? c.HTTPClient(req) : base::HttpDo(req);
  if (!resp) {
    if (auto live = ctx.Check(); !live) return std::unexpected(std::move(live.error()));
    // Cut short by the context's deadline rather than by the request's own limit.
    if (left <= limit && resp.error().code == std::errc::timed_out)
      return std::unexpected(DeadlineExceeded());
    return std::unexpected(std::move(resp.error()));
  }
  if (resp->status >= 400) {
    if (!done_code.empty() && errorCode(resp->body) == done_code) return base::Ok();
    return base::Failf("hcloud {} {}: HTTP {}: {}", method, path, resp->status, resp->body);
  }
  if (answer == nullptr) return base::Ok();
  auto parsed = base::json::Parse(resp->body);
  if (!parsed)
    return base::WrapFail(std::move(parsed.error()),
                          fmt::format("hcloud {} {}: decoding answer", method, path));
  *answer = std::move(*parsed);
  return base::Ok();
}

base::Result<Value> get(const Client& c, const Context& ctx, const std::string& path) {
  Value answer;
  if (auto r = doRequest(c, ctx, "GET", path, nullptr, &answer); !r)
    return std::unexpected(std::move(r.error()));
  return answer;
}

base::Result<Value> post(const Client& c, const Context& ctx, const std::string& path,
                         const Value& body) {
  Value answer;
  if (auto r = doRequest(c, ctx, "POST", path, &body, &answer); !r)
    return std::unexpected(std::move(r.error()));
  return answer;
}

// shape reports an answer that lacks what the operation reads.
base::Error shape(const std::string& method, const std::string& path, std::string_view what) {
  return base::Error{.message =
                         fmt::format("hcloud {} {}: unexpected answer: {}", method, path, what)};
}

// Where an answer is read: the request it answers, for the errors of its reads.
struct Read {
  std::string method;
  std::string path;
};

// wrongType is the error of a value in an answer that the API never gives that type.
base::Error wrongType(const Read& at, std::initializer_list<std::string_view> keys, size_t depth,
                      const Value& got, std::string_view want) {
  std::vector<std::string> named(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(depth));
  return shape(
      at.method, at.path,
      fmt::format("{} is {}, not {}", base::Join(named, "."), base::json::TypeName(got), want));
}

// member walks nested object keys: nullptr when one is missing or null on the way, and an
// error when a value on the way is not an object.
base::Result<const Value*> member(const Value& v, std::initializer_list<std::string_view> keys,
                                  const Read& at) {
  const Value* here = &v;
  size_t depth = 0;
  for (auto k : keys) {
    if (!here->is_object()) {
      if (depth == 0) return std::unexpected(shape(at.method, at.path, "not an object"));
      return std::unexpected(wrongType(at, keys, depth, *here, "object"));
    }
    auto it = here->find(k);
    if (it == here->end() || it->is_null()) return nullptr;
    here = &*it;
    ++depth;
  }
  return here;
}

// textAt is the text at keys, "" when it is missing; a value of another type is an error.
base::Result<std::string> textAt(const Value& v, std::initializer_list<std::string_view> keys,
                                 const Read& at) {
  auto m = member(v, keys, at);
  if (!m) return std::unexpected(std::move(m.error()));
  if (*m == nullptr) return std::string();
  if (!(*m)->is_string()) return std::unexpected(wrongType(at, keys, keys.size(), **m, "string"));
  return (*m)->get<std::string>();
}

base::Result<int64_t> idAt(const Value& v, std::initializer_list<std::string_view> keys,
                           const std::string& method, const std::string& path) {
  auto m = member(v, keys, Read{method, path});
  if (!m) return std::unexpected(std::move(m.error()));
  if (*m == nullptr || !(*m)->is_number_integer())
    return std::unexpected(shape(method, path, "no id"));
  return (*m)->get<int64_t>();
}

// listAll reads every page of a list: the API announces a further page in
// "meta"."pagination"."next_page" and null after the last.
base::Result<std::vector<Value>> listAll(const Client& c, const Context& ctx,
                                         const std::string& path, std::string_view key) {
  std::vector<Value> items;
  int64_t page = 1;
  for (int read = 0;; read++) {
    if (read >= kMaxPages) return base::Failf("hcloud GET {}: more than {} pages", path, kMaxPages);
    const std::string page_path = page == 1 ? path : fmt::format("{}?page={}", path, page);
    auto answer = get(c, ctx, page_path);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const Read at{"GET", page_path};
    auto list = member(*answer, {key}, at);
    if (!list) return std::unexpected(std::move(list.error()));
    if (*list != nullptr) {
      if (!(*list)->is_array())
        return std::unexpected(shape("GET", page_path, fmt::format("{} is not a list", key)));
      for (const auto& item : **list) {
        if (!item.is_object()) return std::unexpected(wrongType(at, {key}, 1, item, "object"));
        items.push_back(item);
      }
    }
    auto next = member(*answer, {"meta", "pagination", "next_page"}, at);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == nullptr) break;
    if (!(*next)->is_number_integer()) {
      return std::unexpected(
          wrongType(at, {"meta", "pagination", "next_page"}, 3, **next, "an integer"));
    }
    if ((*next)->get<int64_t>() <= page) break;
    page = (*next)->get<int64_t>();
  }
  return items;
}

std::string serverPath(int64_t id) { return fmt::format("/servers/{}", id); }

// waitForStatus polls the server until its status is wanted: true when it got there, false
// when the limit passed first.
base::Result<bool> waitForStatus(const Client& c, const Context& ctx, int64_t id,
                                 const std::string& want, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = get(c, ctx, serverPath(id));
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto status = textAt(*answer, {"server", "status"}, Read{"GET", serverPath(id)});
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status == want) return true;
    if (auto slept = ctx.Sleep(c.Limits.status_poll); !slept)
      return std::unexpected(std::move(slept.error()));
  }
  return false;
}

base::Result<> waitStatus(const Client& c, const Context& ctx, int64_t id, const std::string& want,
                          std::chrono::milliseconds limit) {
  auto reached = waitForStatus(c, ctx, id, want, limit);
  if (!reached) return std::unexpected(std::move(reached.error()));
  if (!*reached) {
    return base::Failf("server did not reach status {} within {}", base::Quote(want),
                       base::FormatDuration(limit));
  }
  return base::Ok();
}

// limitText words a limit for a message: "3 minutes" for whole minutes, else its short form.
std::string limitText(std::chrono::milliseconds d) {
  if (d.count() > 0 && d % std::chrono::minutes(1) == std::chrono::milliseconds(0)) {
    const auto m = std::chrono::duration_cast<std::chrono::minutes>(d).count();
    return m == 1 ? "1 minute" : fmt::format("{} minutes", m);
  }
  return base::FormatDuration(d);
}

// gracefulLimit is how long a shutdown may take before the power is cut: the shutdown limit,
// cut short so that a deadline of the caller's still leaves time to cut the power.
std::chrono::milliseconds gracefulLimit(const Client& c, const Context& ctx) {
  constexpr std::chrono::milliseconds kCutReserve{10000};
  const auto left = ctx.Remaining();
  if (left == std::chrono::milliseconds::max()) return c.Limits.shutdown_limit;
  return std::clamp(left - kCutReserve, std::chrono::milliseconds(0), c.Limits.shutdown_limit);
}

base::Result<> action(const Client& c, const Context& ctx, int64_t id, const std::string& name) {
  return doRequest(c, ctx, "POST", fmt::format("/servers/{}/actions/{}", id, name), nullptr,
                   nullptr);
}

// powerOff asks for a graceful shutdown and cuts the power when the server is not off within
// the shutdown limit. A server still on after its shutdown was asked for is never left so
// because a status read failed: the power is cut then too.
base::Result<> powerOff(const Client& c, const Context& ctx, int64_t id) {
  if (auto r = action(c, ctx, id, "shutdown"); !r) return r;
  auto off = waitForStatus(c, ctx, id, "off", gracefulLimit(c, ctx));
  if (off && *off) return base::Ok();
  if (!off && !ctx.Check()) return std::unexpected(std::move(off.error()));
  return action(c, ctx, id, "poweroff");
}

Value standardRules() {
  Value rules = Value::array();
  for (const char* port : {"443", "80"}) {
    rules.push_back({{"direction", "in"},
                     {"protocol", "tcp"},
                     {"port", port},
                     {"source_ips", Value::array({"0.0.0.0/0", "::/0"})}});
  }
  return rules;
}

}  // namespace

std::string DefaultBaseURL() {
  std::lock_guard lock(default_mu);
  return default_base_url.empty() ? kHetznerBaseURL : default_base_url;
}

void SetDefaultBaseURL(std::string url) {
  std::lock_guard lock(default_mu);
  default_base_url = std::move(url);
}

double Price::NetF() const {
  double v = 0;
  const char* end = Net.data() + Net.size();
  auto [ptr, ec] = std::from_chars(Net.data(), end, v);
  if (ec != std::errc() || ptr != end) return 0;
  return v;
}

base::Result<Server> Client::CreateServer(const Context& ctx, const CreateRequest& req) const {
  const Value body = {
      {"name", req.Name},
      {"server_type", req.ServerType.empty() ? "cpx22" : req.ServerType},
      {"image", req.Image.empty() ? "ubuntu-24.04" : req.Image},
      {"location", req.Location.empty() ? "fsn1" : req.Location},
      {"user_data", req.UserData},
      {"start_after_create", true},
      {"public_net", {{"enable_ipv4", true}, {"enable_ipv6", false}}},
  };
  auto created = post(*this, ctx, "/servers", body);
  if (!created) return std::unexpected(std::move(created.error()));
  auto id = idAt(*created, {"server", "id"}, "POST", "/servers");
  if (!id) return std::unexpected(std::move(id.error()));
  // From here the server exists: a creation that fails deletes it again, under a context of its
  // own, since the caller's may be what ended; nothing else would ever name it.
  const auto undo = [&](base::Error e) -> base::Result<Server> {
    if (auto deleted = DeleteServer(Context{}, *id); !deleted) {
      e.message +=
          fmt::format(" (server {} is left: deleting it failed: {})", *id, deleted.error().message);
    } else {
      e.message += fmt::format(" (server {} deleted again)", *id);
    }
    return std::unexpected(std::move(e));
  };

  const auto deadline = std::chrono::steady_clock::now() + Limits.running_limit;
  const Read at{"GET", serverPath(*id)};
  std::string status;
  while (true) {
    auto answer = get(*this, ctx, serverPath(*id));
    if (!answer) return undo(std::move(answer.error()));
    auto now = textAt(*answer, {"server", "status"}, at);
    if (!now) return undo(std::move(now.error()));
    status = *now;
    if (status == "running") {
      auto name = textAt(*answer, {"server", "name"}, at);
      if (!name) return undo(std::move(name.error()));
      auto ip = textAt(*answer, {"server", "public_net", "ipv4", "ip"}, at);
      if (!ip) return undo(std::move(ip.error()));
      // It was asked for, and every way to the server goes through it.
      if (ip->empty()) return undo(shape("GET", serverPath(*id), "no public IPv4 address"));
      return Server{.ID = *id, .Name = *name, .IP = *ip};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (auto slept = ctx.Sleep(Limits.status_poll); !slept) return undo(std::move(slept.error()));
  }
  return undo(base::Error{
      .message = fmt::format("server {} did not reach running within {} (status {})", *id,
                             limitText(Limits.running_limit), base::Quote(status))});
}

base::Result<> Client::DeleteServer(const Context& ctx, int64_t id) const {
  return doRequest(*this, ctx, "DELETE", serverPath(id), nullptr, nullptr);
}

base::Result<int64_t> Client::EnsureFirewall(const Context& ctx, const std::string& name) const {
  auto firewalls = listAll(*this, ctx, "/firewalls", "firewalls");
  if (!firewalls) return std::unexpected(std::move(firewalls.error()));
  const Read at{"GET", "/firewalls"};
  for (const auto& fw : *firewalls) {
    auto fw_name = textAt(fw, {"name"}, at);
    if (!fw_name) return std::unexpected(std::move(fw_name.error()));
    if (*fw_name != name) continue;
    auto id = idAt(fw, {"id"}, "GET", "/firewalls");
    if (!id) return std::unexpected(std::move(id.error()));
    bool has_http = false;
    auto rules = member(fw, {"rules"}, at);
    if (!rules) return std::unexpected(std::move(rules.error()));
    if (*rules != nullptr && !(*rules)->is_array())
      return std::unexpected(wrongType(at, {"rules"}, 1, **rules, "a list"));
    if (*rules != nullptr) {
      for (const auto& rule : **rules) {
        std::string words;
        for (const auto key : {"direction", "protocol", "port"}) {
          auto word = textAt(rule, {key}, at);
          if (!word) return std::unexpected(std::move(word.error()));
          words += *word + " ";
        }
        if (words == "in tcp 80 ") has_http = true;
      }
    }
    if (!has_http) {
      if (auto set = SetFirewallRules(ctx, *id, standardRules()); !set)
        return std::unexpected(std::move(set.error()));
    }
    return *id;
  }
  auto created = post(*this, ctx, "/firewalls", Value{{"name", name}, {"rules", standardRules()}});
  if (!created) return std::unexpected(std::move(created.error()));
  return idAt(*created, {"firewall", "id"}, "POST", "/firewalls");
}

base::Result<> Client::SetFirewallRules(const Context& ctx, int64_t firewall_id,
                                        const Value& rules) const {
  const Value body = {{"rules", rules}};
  return doRequest(*this, ctx, "POST", fmt::format("/firewalls/{}/actions/set_rules", firewall_id),
                   &body, nullptr);
}

base::Result<> Client::ApplyFirewall(const Context& ctx, int64_t firewall_id,
                                     int64_t server_id) const {
  const Value body = {
      {"apply_to", Value::array({{{"type", "server"}, {"server", {{"id", server_id}}}}})}};
  // Applying it again to a server that has it answers 422 "firewall_already_applied": the
  // server is protected as asked, so a second run of init or of a provisioning goes on.
  return doRequest(*this, ctx, "POST",
                   fmt::format("/firewalls/{}/actions/apply_to_resources", firewall_id), &body,
                   nullptr, "firewall_already_applied");
}

base::Result<int64_t> Client::FindServerByIP(const Context& ctx, const std::string& ip) const {
  auto servers = listAll(*this, ctx, "/servers", "servers");
  if (!servers) return std::unexpected(std::move(servers.error()));
  for (const auto& s : *servers) {
    auto its = textAt(s, {"public_net", "ipv4", "ip"}, Read{"GET", "/servers"});
    if (!its) return std::unexpected(std::move(its.error()));
    if (*its == ip) return idAt(s, {"id"}, "GET", "/servers");
  }
  return 0;
}

base::Result<std::string> Client::FindServerTypeByIP(const Context& ctx,
                                                     const std::string& ip) const {
  auto servers = listAll(*this, ctx, "/servers", "servers");
  if (!servers) return std::unexpected(std::move(servers.error()));
  const Read at{"GET", "/servers"};
  for (const auto& s : *servers) {
    auto its = textAt(s, {"public_net", "ipv4", "ip"}, at);
    if (!its) return std::unexpected(std::move(its.error()));
    if (*its == ip) return textAt(s, {"server_type", "name"}, at);
  }
  return std::string();
}

base::Result<> Client::Power(const Context& ctx, int64_t id, bool on) const {
  if (on) return action(*this, ctx, id, "poweron");
  return powerOff(*this, ctx, id);
}

base::Result<> Client::Rescale(const Context& ctx, int64_t id, const std::string& server_type,
                               bool upgrade_disk) const {
  if (auto r = action(*this, ctx, id, "shutdown"); !r)
    return base::WrapFail(std::move(r.error()), "powering off");

  // From here on the server may be down: every failure powers it on again, under a context of
  // its own, since the caller's may be what ended.
  auto fail = [&](base::Error e) -> base::Result<> {
    const Context recovery = Context::WithTimeout(Limits.recovery_power_on);
    (void)action(*this, recovery, id,
                 "poweron");  // best effort; the first failure is the one to report
    return std::unexpected(std::move(e));
  };

  auto off = waitForStatus(*this, ctx, id, "off", gracefulLimit(*this, ctx));
  if (!off) return fail(base::Wrap(std::move(off.error()), "waiting for poweroff"));
  if (!*off) {
    if (auto cut = action(*this, ctx, id, "poweroff"); !cut)
      return fail(base::Wrap(std::move(cut.error()), "powering off"));
    if (auto waited = waitStatus(*this, ctx, id, "off", Limits.off_limit); !waited) {
      return fail(base::Wrap(std::move(waited.error()), "waiting for poweroff"));
    }
  }

  const Value body = {{"server_type", server_type}, {"upgrade_disk", upgrade_disk}};
  const std::string change_path = fmt::format("/servers/{}/actions/change_type", id);
  auto changed = post(*this, ctx, change_path, body);
  if (!changed) return fail(base::Wrap(std::move(changed.error()), "change_type"));
  auto action_id = idAt(*changed, {"action", "id"}, "POST", change_path);
  if (!action_id) return fail(base::Wrap(std::move(action_id.error()), "change_type"));

  const auto deadline = std::chrono::steady_clock::now() + Limits.change_type_limit;
  while (true) {
    const std::string action_path = fmt::format("/actions/{}", *action_id);
    auto a = get(*this, ctx, action_path);
    if (!a) return fail(std::move(a.error()));
    auto read = textAt(*a, {"action", "status"}, Read{"GET", action_path});
    if (!read) return fail(std::move(read.error()));
    const std::string& status = *read;
    if (status == "success") break;
    if (status == "error") return fail(base::Error{.message = "change_type action failed"});
    if (auto slept = ctx.Sleep(Limits.action_poll); !slept) return fail(std::move(slept.error()));
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(base::Error{.message = fmt::format("change_type did not complete within {}",
                                                     limitText(Limits.change_type_limit))});
    }
  }
  return action(*this, ctx, id, "poweron");
}

base::Result<std::vector<ServerType>> Client::ServerTypes(const Context& ctx) const {
  auto items = listAll(*this, ctx, "/server_types", "server_types");
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<ServerType> out;
  for (const auto& item : *items) {
    ServerType t;
    if (auto read = JSONFields(&t).Read(item, t); !read)
      return std::unexpected(std::move(read.error()));
    out.push_back(std::move(t));
  }
  return out;
}

double Client::PrimaryDiskGBMonthly(const Context& /*ctx*/) const {
  // Hetzner prices a server's own disk in its type's monthly price: /pricing has no price per
  // GB of it (its per-GB prices are those of volumes and images, which a server's disk is
  // not), and a type change that grows the disk costs the new type's price, as one that keeps
  // it does. Growing the disk therefore adds nothing to the monthly price.
  return 0;
}

}  // namespace stavelin::hcloud
