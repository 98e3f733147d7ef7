#include "internal/dns/dns.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/strings.h"

namespace stavelin::dns {

namespace {

// Guards default_base_url.
std::mutex default_mu;
std::string default_base_url;

// A misbehaving API that keeps announcing further pages must not keep us reading for ever.
constexpr int kMaxPages = 1000;

constexpr size_t npos = std::string_view::npos;

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) i++;
  return i;
}

// skipString returns the index after the string that starts at t[i] (a double quote).
size_t skipString(std::string_view t, size_t i) {
  for (i++; i < t.size(); i++) {
    if (t[i] == '\\') {
      i++;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// skipValue returns the index after the JSON value that starts at t[i].
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return npos;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        if (i == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    return npos;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
         t[i] != '\n' && t[i] != '\r') {
    i++;
  }
  return i;
}

// rawMember returns the text of a member of a top-level JSON object exactly as it was sent
// (the last one when the key repeats). The text must already be known to be valid JSON.
std::optional<std::string_view> rawMember(std::string_view t, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return found;
  i++;
  while (true) {
    i = skipSpace(t, i);
    if (i >= t.size() || t[i] != '"') return found;
    size_t key_end = skipString(t, i);
    if (key_end == npos) return found;
    auto k = base::json::Parse(t.substr(i, key_end - i));
    i = skipSpace(t, key_end);
    if (i >= t.size() || t[i] != ':') return found;
    i = skipSpace(t, i + 1);
    size_t value_end = skipValue(t, i);
    if (value_end == npos) return found;
    if (k && k->is_string() && k->get<std::string>() == key) found = t.substr(i, value_end - i);
    i = skipSpace(t, value_end);
    if (i >= t.size() || t[i] != ',') return found;
    i++;
  }
}

// goOp is the request method as its errors name it: capitalised, the rest in lower case
// ("Get", "Post").
std::string goOp(std::string_view method) {
  std::string op(method.substr(0, 1));
  op += base::ToLower(method.substr(1));
  return op;
}

std::string baseURL(const Client& c) { return c.BaseURL.empty() ? DefaultBaseURL() : c.BaseURL; }

struct Answer {
  base::json::Value result;
  base::json::Value result_info;
};

// send does one request and checks its answer: HTTP status, envelope, "success".
base::Result<Answer> send(const Client& c, Deadline deadline, const std::string& method,
                          const std::string& path, const base::json::Ordered* body) {
  base::HttpRequest req{.method = method, .url = baseURL(c) + path, .follow_redirects = false};
  req.headers.emplace_back("Authorization", "Bearer " + c.Token);
  if (body != nullptr) {
    req.body = base::json::Write(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto deadline_error = [&] {
    return std::unexpected(base::Error{.message = fmt::format("{} {}: context deadline exceeded",
                                                              goOp(method), base::Quote(req.url)),
                                       .code = std::make_error_code(std::errc::timed_out)});
  };
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) return deadline_error();
  auto limit = c.RequestTimeout > std::chrono::milliseconds(0) ? c.RequestTimeout
                                                               : std::chrono::milliseconds(15000);
  req.timeout = std::min(limit, left);
  // When the deadline is the shorter limit, a time-out is the deadline passing.
  bool deadline_bound = left <= limit;

  auto resp = c.HTTPClient ? c.HTTPClient(req) : base::HttpDo(req);
  if (!resp) {
    if (std::chrono::steady_clock::now() >= deadline ||
        (deadline_bound && resp.error().code == std::make_error_code(std::errc::timed_out))) {
      return deadline_error();
    }
    return base::WrapFail(std::move(resp.error()),
                          fmt::format("{} {}", goOp(method), base::Quote(req.url)));
  }
  if (resp->status >= 400) {
    return base::Failf("cloudflare {} {}: HTTP {}: {}", method, path, resp->status, resp->body);
  }
  auto parsed = base::json::Parse(resp->body);
  if (!parsed) return base::WrapFail(std::move(parsed.error()), "parsing cloudflare response");
  base::json::ObjectReader env(*parsed, "envelope");
  bool success = false;
  env.Field("success", success);
  if (auto read = env.Status(); !read)
    return base::WrapFail(std::move(read.error()), "parsing cloudflare response");
  if (!success) {
    std::string errors(rawMember(resp->body, "errors").value_or(""));
    return base::Failf("cloudflare {} {} failed: {}", method, path, errors);
  }
  Answer a;
  if (const auto* r = env.Raw("result")) a.result = *r;
  if (const auto* ri = env.Raw("result_info")) a.result_info = *ri;
  return a;
}

// listAll reads a list and every further page that the answer's "result_info" announces.
base::Result<std::vector<base::json::Value>> listAll(const Client& c, Deadline deadline,
                                                     const std::string& path,
                                                     std::string_view what) {
  std::vector<base::json::Value> items;
  for (int page = 1;; page++) {
    std::string page_path = path;
    if (page > 1)
      page_path += fmt::format("{}page={}", path.find('?') == std::string::npos ? '?' : '&', page);
    auto a = send(c, deadline, "GET", page_path, nullptr);
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->result.is_null()) break;
    if (!a->result.is_array()) {
      return base::Failf("json: cannot unmarshal {} into value of type []{}",
                         base::json::TypeName(a->result), what);
    }
    for (auto& item : a->result) items.push_back(std::move(item));
    // A page count that does not read is an error: taken as one page, what the later pages hold
    // would be missed (a record made a second time, a zone not found).
    int64_t total_pages = 1;
    if (!a->result_info.is_null()) {
      if (!a->result_info.is_object()) {
        return base::Failf("cloudflare GET {}: json: cannot unmarshal {} into the result_info",
                           page_path, base::json::TypeName(a->result_info));
      }
      base::json::ObjectReader info(a->result_info, "result_info");
      info.Field("total_pages", total_pages);
      if (auto read = info.Status(); !read)
        return base::WrapFail(std::move(read.error()), fmt::format("cloudflare GET {}", page_path));
    }
    if (a->result.empty() || page >= total_pages) break;
    if (page >= kMaxPages)
      return base::Failf("cloudflare GET {}: more than {} pages of results", path, kMaxPages);
  }
  return items;
}

base::Result<std::vector<Record>> listRecords(const Client& c, Deadline deadline,
                                              const std::string& type, const std::string& name) {
  auto items = listAll(c, deadline,
                       fmt::format("/zones/{}/dns_records?type={}&name={}", c.ZoneID,
                                   base::QueryEscape(type), base::QueryEscape(name)),
                       "Record");
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<Record> out;
  for (const auto& item : *items) {
    auto r = RecordFromJSON(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

base::Result<> sendNoResult(const Client& c, Deadline deadline, const std::string& method,
                            const std::string& path, const base::json::Ordered* body) {
  auto a = send(c, deadline, method, path, body);
  if (!a) return std::unexpected(std::move(a.error()));
  return base::Ok();
}

base::Result<> createRecord(const Client& c, Deadline deadline, const Record& rec) {
  auto body = RecordToJSON(rec);
  return sendNoResult(c, deadline, "POST", fmt::format("/zones/{}/dns_records", c.ZoneID), &body);
}

base::Result<> deleteRecord(const Client& c, Deadline deadline, const std::string& id) {
  return sendNoResult(c, deadline, "DELETE", fmt::format("/zones/{}/dns_records/{}", c.ZoneID, id),
                      nullptr);
}

}  // namespace

std::string DefaultBaseURL() {
  std::lock_guard lock(default_mu);
  return default_base_url.empty() ? kCloudflareBaseURL : default_base_url;
}

void SetDefaultBaseURL(std::string url) {
  std::lock_guard lock(default_mu);
  default_base_url = std::move(url);
}

base::json::Ordered RecordToJSON(const Record& r) { return JSONFields(&r).Write(r); }

base::Result<Record> RecordFromJSON(const base::json::Value& v) {
  Record r;
  if (auto read = JSONFields(&r).Read(v, r); !read) return std::unexpected(std::move(read.error()));
  return r;
}

base::Result<> Client::Upsert(Deadline deadline, Record rec) const {
  if (rec.TTL <= 0) rec.TTL = 1;
  auto existing = listRecords(*this, deadline, rec.Type, rec.Name);
  if (!existing) return std::unexpected(std::move(existing.error()));
  for (const auto& e : *existing) {
    if (e.Content == rec.Content && e.Proxied == rec.Proxied) return base::Ok();
  }
  auto body = RecordToJSON(rec);
  if (!existing->empty()) {
    return sendNoResult(*this, deadline, "PUT",
                        fmt::format("/zones/{}/dns_records/{}", ZoneID, existing->front().ID),
                        &body);
  }
  return createRecord(*this, deadline, rec);
}

base::Result<> Client::Delete(Deadline deadline, const std::string& type, const std::string& name,
                              const std::string& content) const {
  auto existing = listRecords(*this, deadline, type, name);
  if (!existing) return std::unexpected(std::move(existing.error()));
  for (const auto& e : *existing) {
    if (!content.empty() && e.Content != content) continue;
    if (auto r = deleteRecord(*this, deadline, e.ID); !r) return r;
  }
  return base::Ok();
}

base::Result<> Client::Sync(Deadline deadline, const std::string& name,
                            const std::vector<std::string>& addresses, bool proxied,
                            int ttl) const {
  auto existing = listRecords(*this, deadline, "A", name);
  if (!existing) return std::unexpected(std::move(existing.error()));
  auto listed = [&](const std::string& addr) {
    return std::any_of(existing->begin(), existing->end(),
                       [&](const Record& e) { return e.Content == addr; });
  };
  for (const auto& addr : addresses) {
    if (listed(addr)) continue;
    Record rec{
        .Type = "A", .Name = name, .Content = addr, .TTL = ttl <= 0 ? 1 : ttl, .Proxied = proxied};
    if (auto r = createRecord(*this, deadline, rec); !r) return r;
  }
  for (const auto& e : *existing) {
    if (std::find(addresses.begin(), addresses.end(), e.Content) != addresses.end()) continue;
    if (auto r = deleteRecord(*this, deadline, e.ID); !r) return r;
  }
  return base::Ok();
}

base::Result<std::string> Client::ZoneFor(Deadline deadline, const std::string& host) const {
  auto items = listAll(*this, deadline, "/zones", "zone");
  if (!items) return std::unexpected(std::move(items.error()));
  std::string best_id;
  std::string best_name;
  bool found = false;
  for (const auto& item : *items) {
    std::string id;
    std::string name;
    base::json::ObjectReader rd(item, "zone");
    rd.Field("id", id);
    rd.Field("name", name);
    if (auto read = rd.Status(); !read) return std::unexpected(std::move(read.error()));
    bool covers = host == name || (host.size() > name.size() && host.ends_with(name) &&
                                   host[host.size() - name.size() - 1] == '.');
    if (covers && (!found || name.size() > best_name.size())) {
      found = true;
      best_id = id;
      best_name = name;
    }
  }
  if (!found)
    return base::Failf("no cloudflare zone covers {} (token must include it)", base::Quote(host));
  return best_id;
}

base::Result<int> RemoveRecords(Deadline deadline, const std::string& token,
                                const std::string& name, std::string type) {
  if (type.empty()) type = "AAAA";
  auto zone = Client{.Token = token}.ZoneFor(deadline, name);
  if (!zone) return std::unexpected(std::move(zone.error()));
  Client c{.Token = token, .ZoneID = *zone};
  auto existing = listRecords(c, deadline, type, name);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (existing->empty()) return base::Failf("no {} records for {}", type, base::Quote(name));
  if (auto r = c.Delete(deadline, type, name, ""); !r) return std::unexpected(std::move(r.error()));
  return static_cast<int>(existing->size());
}

base::Result<> SetRecord(Deadline deadline, const std::string& token, const Record& rec) {
  if (rec.Type.empty() || rec.Name.empty() || rec.Content.empty()) {
    return base::Fail("record needs type, name, and content");
  }
  auto zone = Client{.Token = token}.ZoneFor(deadline, rec.Name);
  if (!zone) return std::unexpected(std::move(zone.error()));
  return Client{.Token = token, .ZoneID = *zone}.Upsert(deadline, rec);
}

std::string WildcardName(const std::string& apps_domain) {
  std::string_view d = apps_domain;
  if (d.starts_with('.')) d.remove_prefix(1);
  return "*." + std::string(d);
}

}  // namespace stavelin::dns
