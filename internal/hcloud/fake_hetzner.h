#pragma once

// Test support only: a loopback stand-in for the Hetzner Cloud API v1 (servers, their actions,
// firewalls, server types, pricing) on testkit::HttpStub, with pages of a chosen size. Included
// by the tests of hcloud and of the packages that drive it; never by the library itself.

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/testkit/testkit.h"

namespace stavelin::hcloud::testing {

class FakeHetzner {
 public:
  using Value = base::json::Value;

  struct FakeServer {
    int64_t id = 0;
    std::string name;
    std::string ip;
    std::string type = "cpx22";
    std::string status = "running";
    // Statuses that the next reads report, one per read, before status holds again.
    std::deque<std::string> upcoming;
    bool ignores_shutdown = false;  // an operating system that does not answer ACPI
    Value created;                  // the creation request's body
  };

  explicit FakeHetzner(std::string token = "hc-token", int per_page = 25)
      : token_(std::move(token)), per_page_(per_page) {
    stub_.Handle("GET", "/servers", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      Value items = Value::array();
      for (const auto& [id, s] : servers_) items.push_back(serverJSON(s));
      page(req, res, "servers", items);
    });
    stub_.Handle("POST", "/servers", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      FakeServer s{.id = next_id_++, .status = "initializing", .created = Value::parse(req.body)};
      s.name = s.created.value("name", "");
      s.type = s.created.value("server_type", "");
      s.ip = "203.0.113." + std::to_string(s.id % 250);
      s.upcoming = create_statuses_;
      s.status = "running";
      servers_[s.id] = s;
      reply(res, 201, {{"server", {{"id", s.id}, {"name", s.name}, {"status", "initializing"}}}});
    });
    stub_.Handle(
        "*", "/servers/[0-9]+", [this](const httplib::Request& req, httplib::Response& res) {
          if (!authorized(req, res)) return;
          std::lock_guard lock(mu_);
          const int64_t id = std::stoll(req.path.substr(9));
          auto it = servers_.find(id);
          if (it == servers_.end())
            return reply(res, 404,
                         {{"error", {{"code", "not_found"}, {"message", "server not found"}}}});
          if (req.method == "DELETE") {
            servers_.erase(it);
            return reply(res, 200, {{"action", {{"id", next_action_++}, {"status", "running"}}}});
          }
          FakeServer& s = it->second;
          Value v = serverJSON(s);
          if (!s.upcoming.empty()) {
            v["status"] = s.upcoming.front();
            s.upcoming.pop_front();
          }
          reply(res, 200, {{"server", v}});
        });
    stub_.Handle("POST", "/servers/[0-9]+/actions/[a-z_]+",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   if (!authorized(req, res)) return;
                   std::lock_guard lock(mu_);
                   const auto slash = req.path.find('/', 9);
                   const int64_t id = std::stoll(req.path.substr(9, slash - 9));
                   const std::string name = req.path.substr(req.path.rfind('/') + 1);
                   auto it = servers_.find(id);
                   if (it == servers_.end())
                     return reply(res, 404, {{"error", {{"code", "not_found"}}}});
                   FakeServer& s = it->second;
                   if (locking_ && changing(id)) return locked(res);
                   const int64_t action_id = next_action_++;
                   if (name == "shutdown" && !s.ignores_shutdown) s.status = "off";
                   if (name == "poweroff") s.status = "off";
                   if (name == "poweron") s.status = "running";
                   if (name == "change_type") {
                     auto body = Value::parse(req.body);
                     s.type = body.value("server_type", "");
                     actions_[action_id] = change_statuses_;
                     changes_[id] = action_id;
                   }
                   reply(
                       res, 201,
                       {{"action", {{"id", action_id}, {"command", name}, {"status", "running"}}}});
                 });
    stub_.Handle("GET", "/actions/[0-9]+",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   if (!authorized(req, res)) return;
                   std::lock_guard lock(mu_);
                   const int64_t id = std::stoll(req.path.substr(9));
                   auto& statuses = actions_[id];
                   std::string status = "success";
                   if (!statuses.empty()) {
                     status = statuses.front();
                     if (statuses.size() > 1) statuses.pop_front();
                   }
                   reply(res, 200, {{"action", {{"id", id}, {"status", status}}}});
                 });
    stub_.Handle("GET", "/firewalls", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      page(req, res, "firewalls", firewalls_);
    });
    stub_.Handle("POST", "/firewalls", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      Value body = Value::parse(req.body);
      Value fw = {{"id", next_firewall_++},
                  {"name", body["name"]},
                  {"rules", body["rules"]},
                  {"applied_to", Value::array()}};
      firewalls_.push_back(fw);
      reply(res, 201, {{"firewall", fw}, {"actions", Value::array()}});
    });
    stub_.Handle(
        "POST", "/firewalls/[0-9]+/actions/[a-z_]+",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!authorized(req, res)) return;
          std::lock_guard lock(mu_);
          const auto slash = req.path.find('/', 11);
          const int64_t id = std::stoll(req.path.substr(11, slash - 11));
          Value body = Value::parse(req.body);
          for (auto& fw : firewalls_) {
            if (fw["id"] != id) continue;
            if (req.path.ends_with("/set_rules")) fw["rules"] = body["rules"];
            if (req.path.ends_with("/apply_to_resources")) {
              for (const auto& r : body["apply_to"]) {
                const int64_t server = r["server"]["id"].get<int64_t>();
                // The API refuses a second application to the same server.
                if (std::find(applied_.begin(), applied_.end(), std::pair{id, server}) !=
                    applied_.end()) {
                  return reply(res, 422,
                               {{"error",
                                 {{"code", "firewall_already_applied"},
                                  {"message", "firewall is already applied"},
                                  {"details", Value::object()}}}});
                }
              }
              for (const auto& r : body["apply_to"]) {
                const int64_t server = r["server"]["id"].get<int64_t>();
                applied_.emplace_back(id, server);
                fw["applied_to"].push_back({{"type", "server"}, {"server", {{"id", server}}}});
              }
            }
            return reply(res, 201, {{"actions", Value::array()}});
          }
          reply(res, 404, {{"error", {{"code", "not_found"}}}});
        });
    stub_.Handle("GET", "/server_types",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   if (!authorized(req, res)) return;
                   std::lock_guard lock(mu_);
                   page(req, res, "server_types", server_types_);
                 });
    stub_.Handle("GET", "/pricing", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      if (pricing_.is_null()) return reply(res, 500, {{"error", {{"code", "unavailable"}}}});
      reply(res, 200, pricing_);
    });
    // One answered request proves the stub serves; it is left out of Calls.
    auto ready = base::HttpDo(
        base::HttpRequest{.url = stub_.URL() + "/ready", .timeout = std::chrono::seconds(10)});
    (void)ready;  // only the wait matters
    skip_ = stub_.Calls().size();
  }

  [[nodiscard]] std::string URL() const { return stub_.URL(); }
  testkit::HttpStub& Stub() { return stub_; }

  // AddServer stores a server as if made outside the system and returns its id.
  int64_t AddServer(FakeServer s) {
    std::lock_guard lock(mu_);
    s.id = next_id_++;
    servers_[s.id] = s;
    return s.id;
  }
  void EditServer(int64_t id, const std::function<void(FakeServer&)>& edit) {
    std::lock_guard lock(mu_);
    edit(servers_.at(id));
  }
  [[nodiscard]] std::map<int64_t, FakeServer> Servers() const {
    std::lock_guard lock(mu_);
    return servers_;
  }
  // Statuses that a new server reports on its first reads before "running".
  void SetCreateStatuses(std::deque<std::string> s) {
    std::lock_guard lock(mu_);
    create_statuses_ = std::move(s);
  }
  // Statuses that a type change's action reports, the last one for good.
  void SetChangeStatuses(std::deque<std::string> s) {
    std::lock_guard lock(mu_);
    change_statuses_ = std::move(s);
  }
  // Locking makes every action on a server fail with 423 "locked" while a type change of it
  // still reads as running, as the cloud refuses actions on a server that one action holds.
  void SetLocking(bool on) {
    std::lock_guard lock(mu_);
    locking_ = on;
  }
  int64_t AddFirewall(const std::string& name, Value rules) {
    std::lock_guard lock(mu_);
    const int64_t id = next_firewall_++;
    firewalls_.push_back(
        {{"id", id}, {"name", name}, {"rules", std::move(rules)}, {"applied_to", Value::array()}});
    return id;
  }
  [[nodiscard]] Value Firewalls() const {
    std::lock_guard lock(mu_);
    return firewalls_;
  }
  // Applied lists (firewall, server) pairs in the order they were applied.
  [[nodiscard]] std::vector<std::pair<int64_t, int64_t>> Applied() const {
    std::lock_guard lock(mu_);
    return applied_;
  }
  void AddServerType(Value t) {
    std::lock_guard lock(mu_);
    server_types_.push_back(std::move(t));
  }
  void SetPricing(Value p) {
    std::lock_guard lock(mu_);
    pricing_ = std::move(p);
  }

  [[nodiscard]] std::vector<testkit::HttpCall> Calls() const {
    auto calls = stub_.Calls();
    calls.erase(calls.begin(),
                calls.begin() + static_cast<std::ptrdiff_t>(std::min(skip_, calls.size())));
    return calls;
  }
  // Requests lists every request as "METHOD path[?query]".
  [[nodiscard]] std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& c : Calls())
      out.push_back(c.method + " " + c.path + (c.query.empty() ? "" : "?" + c.query));
    return out;
  }

 private:
  static Value serverJSON(const FakeServer& s) {
    return {{"id", s.id},
            {"name", s.name},
            {"status", s.status},
            {"server_type", {{"name", s.type}}},
            {"public_net", {{"ipv4", {{"ip", s.ip}}}, {"ipv6", nullptr}}}};
  }

  // changing tells whether the server's last type change still runs (its next read says so).
  bool changing(int64_t server) {
    auto c = changes_.find(server);
    if (c == changes_.end()) return false;
    const auto& statuses = actions_[c->second];
    return !statuses.empty() && statuses.front() == "running";
  }
  static void locked(httplib::Response& res) {
    reply(res, 423,
          {{"error", {{"code", "locked"}, {"message", "server is locked by a running action"}}}});
  }

  bool authorized(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer " + token_) return true;
    reply(res, 401, {{"error", {{"code", "unauthorized"}, {"message", "unable to authenticate"}}}});
    return false;
  }

  static void reply(httplib::Response& res, int status, const Value& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // page answers one page of a list as the API does, with its pagination block.
  void page(const httplib::Request& req, httplib::Response& res, const std::string& key,
            const Value& all) {
    int64_t p = req.has_param("page") ? std::stoll(req.get_param_value("page")) : 1;
    const int64_t per = per_page_;
    const int64_t total = static_cast<int64_t>(all.size());
    const int64_t last = total == 0 ? 1 : (total + per - 1) / per;
    Value items = Value::array();
    for (int64_t i = (p - 1) * per; i < std::min(total, p * per); i++)
      items.push_back(all[static_cast<size_t>(i)]);
    Value pagination = {{"page", p},
                        {"per_page", per},
                        {"previous_page", p > 1 ? Value(p - 1) : Value()},
                        {"next_page", p < last ? Value(p + 1) : Value()},
                        {"last_page", last},
                        {"total_entries", total}};
    reply(res, 200, {{key, items}, {"meta", {{"pagination", pagination}}}});
  }

  testkit::HttpStub stub_;
  std::string token_;
  int per_page_;
  size_t skip_ = 0;
  // Guards everything below.
  mutable std::mutex mu_;
  std::map<int64_t, FakeServer> servers_;
  std::map<int64_t, std::deque<std::string>> actions_;
  std::map<int64_t, int64_t> changes_;  // server id to its last type change's action id
  bool locking_ = false;
  std::deque<std::string> create_statuses_;
  std::deque<std::string> change_statuses_;
  Value firewalls_ = Value::array();
  Value server_types_ = Value::array();
  Value pricing_;
  std::vector<std::pair<int64_t, int64_t>> applied_;
  int64_t next_id_ = 1;
  int64_t next_action_ = 100;
  int64_t next_firewall_ = 500;
};

}  // namespace stavelin::hcloud::testing
