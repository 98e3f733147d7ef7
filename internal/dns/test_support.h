#pragma once

// Test support only: a loopback stand-in for the Cloudflare API v4 (zones and DNS records) on
// testkit::HttpStub, with pages of a chosen size. Included by the tests of dns and of the
// packages that drive it; never by the library itself.

#include <httplib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/dns/dns.h"
#include "internal/testkit/testkit.h"

namespace stavelin::dns::testing {

class FakeCloudflare {
 public:
  explicit FakeCloudflare(std::string token = "cf-token", int per_page = 100)
      : token_(std::move(token)), per_page_(per_page) {
    stub_.Handle("GET", "/zones", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      base::json::Value items = base::json::Value::array();
      for (const auto& [id, name] : zones_)
        items.push_back({{"id", id}, {"name", name}, {"status", "active"}});
      page(req, res, items);
    });
    stub_.Handle(
        "*", "/zones/[^/]+/dns_records(/[^/]+)?",
        [this](const httplib::Request& req, httplib::Response& res) { records(req, res); });
    // The stub's server thread may not be serving yet, and stopping it before it serves leaves
    // its destructor waiting for ever; one answered request proves it serves. That request is
    // left out of Calls.
    auto ready = base::HttpDo(
        base::HttpRequest{.url = stub_.URL() + "/ready", .timeout = std::chrono::seconds(10)});
    (void)ready;
    skip_ = stub_.Calls().size();
  }

  void AddZone(const std::string& id, const std::string& name) {
    std::lock_guard lock(mu_);
    zones_.emplace_back(id, name);
  }

  // AddRecord stores a record as if made outside the system and returns its id.
  std::string AddRecord(const std::string& zone, Record r) {
    std::lock_guard lock(mu_);
    r.ID = "rec" + std::to_string(++next_id_);
    records_[zone].push_back(r);
    return r.ID;
  }

  std::vector<Record> Records(const std::string& zone) const {
    std::lock_guard lock(mu_);
    auto it = records_.find(zone);
    return it == records_.end() ? std::vector<Record>{} : it->second;
  }

  // Writes lists the changing requests in order, as "METHOD path".
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.method != "GET") out.push_back(c.method + " " + c.path);
    }
    return out;
  }

  std::vector<testkit::HttpCall> Calls() const {
    auto calls = stub_.Calls();
    calls.erase(calls.begin(),
                calls.begin() + static_cast<std::ptrdiff_t>(std::min(skip_, calls.size())));
    return calls;
  }
  std::string URL() const { return stub_.URL(); }

 private:
  bool authorized(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer " + token_) return true;
    res.status = 403;
    res.set_content(
        R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"}]})",
        "application/json");
    return false;
  }

  void reply(httplib::Response& res, const base::json::Value& result,
             const base::json::Value* info = nullptr) {
    base::json::Value body = {
        {"success", true}, {"errors", base::json::Value::array()}, {"result", result}};
    if (info != nullptr) body["result_info"] = *info;
    res.set_content(base::json::Write(body), "application/json");
  }

  // Answers one page of a list, as the real API does: the page number from the query.
  void page(const httplib::Request& req, httplib::Response& res, const base::json::Value& items) {
    long long n = 1;
    if (req.has_param("page") && (!base::ParseInt(req.get_param_value("page"), n) || n < 1)) n = 1;
    int total = static_cast<int>(items.size());
    int pages = std::max(1, (total + per_page_ - 1) / per_page_);
    base::json::Value result = base::json::Value::array();
    for (int i = (static_cast<int>(n) - 1) * per_page_;
         i < total && i < static_cast<int>(n) * per_page_; i++) {
      result.push_back(items[i]);
    }
    base::json::Value info = {{"page", n},
                              {"per_page", per_page_},
                              {"count", result.size()},
                              {"total_count", total},
                              {"total_pages", pages}};
    reply(res, result, &info);
  }

  void records(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    auto parts = base::Split(req.path, "/");  // "", "zones", zone, "dns_records"[, id]
    std::string zone = parts[2];
    std::string id = parts.size() > 4 ? parts[4] : "";
    std::lock_guard lock(mu_);
    if (std::none_of(zones_.begin(), zones_.end(),
                     [&](const auto& z) { return z.first == zone; })) {
      res.status = 404;
      res.set_content(R"({"success":false,"errors":[{"code":7003,"message":"Could not route"}]})",
                      "application/json");
      return;
    }
    auto& list = records_[zone];
    if (req.method == "GET" && id.empty()) {
      base::json::Value items = base::json::Value::array();
      for (const auto& r : list) {
        if (req.has_param("type") && r.Type != req.get_param_value("type")) continue;
        if (req.has_param("name") && r.Name != req.get_param_value("name")) continue;
        items.push_back(base::json::Value::parse(base::json::Write(RecordToJSON(r))));
      }
      return page(req, res, items);
    }
    if (req.method == "POST" && id.empty()) {
      auto r = RecordFromJSON(base::json::Value::parse(req.body));
      r->ID = "rec" + std::to_string(++next_id_);
      list.push_back(*r);
      return reply(res, base::json::Value::parse(base::json::Write(RecordToJSON(*r))));
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.ID == id; });
    if (it == list.end()) {
      res.status = 404;
      res.set_content(
          R"({"success":false,"errors":[{"code":81044,"message":"Record does not exist."}]})",
          "application/json");
      return;
    }
    if (req.method == "PUT") {
      auto r = RecordFromJSON(base::json::Value::parse(req.body));
      r->ID = id;
      *it = *r;
      return reply(res, base::json::Value::parse(base::json::Write(RecordToJSON(*r))));
    }
    if (req.method == "DELETE") {
      list.erase(it);
      return reply(res, base::json::Value{{"id", id}});
    }
    res.status = 405;
  }

  std::string token_;
  int per_page_;
  // Guards zones_, records_ and next_id_.
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> zones_;
  std::map<std::string, std::vector<Record>> records_;
  int next_id_ = 0;
  size_t skip_ = 0;
  // Last, so it stops serving before the state its handlers use goes.
  testkit::HttpStub stub_;
};

}  // namespace stavelin::dns::testing
