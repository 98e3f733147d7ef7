#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace stavelin::dns {

// Deadline bounds a whole operation: every request it makes must be answered before it. Callers
// give 30 s (pipeline, custom domains, API, dns command) or 60 s (bootstrap).
using Deadline = std::chrono::steady_clock::time_point;
// DeadlineAfter is the deadline d from now.
[[nodiscard]] inline Deadline DeadlineAfter(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

// The public Cloudflare API v4 endpoint.
inline constexpr const char* kCloudflareBaseURL = "https://api.cloudflare.com/client/v4";

// DefaultBaseURL is the address that a client with an empty BaseURL talks to: the Cloudflare
// endpoint unless SetDefaultBaseURL changed it. The operations that build their own clients
// from a token alone (RemoveRecords, SetRecord, and custom domains' RegisterDNS/UnregisterDNS)
// use it too, so a test points the whole process at a loopback stand-in with one call;
// SetDefaultBaseURL("") restores the Cloudflare endpoint. Safe to call from any thread.
[[nodiscard]] std::string DefaultBaseURL();
void SetDefaultBaseURL(std::string url);

// Record is one DNS record as the API sends and takes it.
struct Record {
  std::string ID;  // left out of JSON when empty
  std::string Type;
  std::string Name;
  std::string Content;
  int TTL = 0;  // 1 means automatic
  bool Proxied = false;

  bool operator==(const Record&) const = default;
};

// The JSON keys of a Record, in the order they are written.
inline const auto& JSONFields(const Record*) {
  namespace json = base::json;
  static const json::Fields t(
      "Record", json::Field{"id", &Record::ID, json::kOmitEmpty},
      json::Field{"type", &Record::Type}, json::Field{"name", &Record::Name},
      json::Field{"content", &Record::Content}, json::Field{"ttl", &Record::TTL},
      json::Field{"proxied", &Record::Proxied});
  return t;
}

// RecordToJSON and RecordFromJSON are a Record in the API's JSON; reading reports a wrong type.
[[nodiscard]] base::json::Ordered RecordToJSON(const Record& r);
[[nodiscard]] base::Result<Record> RecordFromJSON(const base::json::Value& v);

// HTTPFunc sends one request; the seam for an HTTP client of the caller's choosing.
using HTTPFunc = std::function<base::Result<base::HttpResponse>(const base::HttpRequest&)>;

// Client speaks the Cloudflare API v4 with a bearer token. It holds no state between calls, so
// any number may be used at once. Lists are read page by page to the end, so accounts with
// more zones or records than one page get right answers.
struct Client {
  std::string Token;
  std::string ZoneID;   // the zone of the record operations; ZoneFor needs none
  std::string BaseURL;  // empty: DefaultBaseURL()
  HTTPFunc HTTPClient;  // empty: base::HttpDo
  // Limit for each whole request (it is cut shorter by the operation's deadline).
  std::chrono::milliseconds RequestTimeout{15000};

  // Upsert makes the record exist with its content and proxied flag: nothing is sent when a
  // record of the type and name already has both (its TTL is not compared); otherwise the
  // first listed record is replaced, or a new one made. A TTL of 0 or less is sent as 1.
  [[nodiscard]] base::Result<> Upsert(Deadline deadline, Record rec) const;
  // Delete removes the records of the type and name whose content equals content, or all of
  // them when content is empty. The first error stops.
  [[nodiscard]] base::Result<> Delete(Deadline deadline, const std::string& type,
                                      const std::string& name, const std::string& content) const;
  // Sync makes the A records of name exactly the addresses: missing ones are created (in the
  // given order), then the others deleted. Records that hold a given address stay untouched.
  [[nodiscard]] base::Result<> Sync(Deadline deadline, const std::string& name,
                                    const std::vector<std::string>& addresses, bool proxied,
                                    int ttl) const;
  // ZoneFor returns the ID of the zone with the longest name that covers host (equal to it, or
  // host ends with "." + name; case matters).
  [[nodiscard]] base::Result<std::string> ZoneFor(Deadline deadline, const std::string& host) const;
};

// RemoveRecords deletes every record of the type (empty: "AAAA") and name, in the zone that
// covers the name, and returns how many there were; none is an error.
[[nodiscard]] base::Result<int> RemoveRecords(Deadline deadline, const std::string& token,
                                              const std::string& name, std::string type);
// SetRecord upserts a record in the zone that covers its name.
[[nodiscard]] base::Result<> SetRecord(Deadline deadline, const std::string& token,
                                       const Record& rec);

// WildcardName is the wildcard record name of the apps domain: "*." + the domain without one
// leading dot.
[[nodiscard]] std::string WildcardName(const std::string& apps_domain);

}  // namespace stavelin::dns
