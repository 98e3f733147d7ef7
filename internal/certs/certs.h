#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

namespace stavelin::certs {

// Installed certificates live in <data>/certs (0700): default.crt/.key, app-<app>.crt/.key,
// certs.json (which exist) and tls.yml, Traefik's file-provider configuration. The ingress
// mounts the folder at /certs, so tls.yml names the files by their paths in there. The name
// of a certificate is "default" (or empty) for the default one, else an app name.

// Info is one installed certificate as listed.
struct Info {
  std::string Name;                // "default" or the app name
  std::vector<std::string> Hosts;  // subject common name, then the DNS names; no empties or repeats
  base::Time Expires;              // end of validity
};

// The JSON keys of an Info, in the order they are written.
inline const auto& JSONFields(const Info*) {
  namespace json = base::json;
  static const json::Fields t("certs.Info", json::Field{"name", &Info::Name},
                              json::Field{"hosts", &Info::Hosts},
                              json::Field{"expires", &Info::Expires});
  return t;
}

// InfoToJSON writes the keys "name", "hosts", "expires" (RFC 3339) in that order.
[[nodiscard]] base::json::Ordered InfoToJSON(const Info& info);

// Add installs a certificate (PEM, the leaf first, the chain after it may follow) and its
// unencrypted private key (PEM) under a name. The pair must match, the leaf must not have
// expired, and an app name must pass the app-name rule; nothing is written before all of that
// holds. The files are written as given, then certs.json and tls.yml, each whole (a write that
// fails leaves that file as it was). The caller makes the ingress pick the change up.
[[nodiscard]] base::Result<> Add(const std::string& data_dir, const std::string& name,
                                 std::string_view cert_pem, std::string_view key_pem);

// Remove rewrites certs.json and tls.yml whole without the certificate, then deletes its
// files, so a rewrite that fails leaves everything as it was; removing one that is not
// installed succeeds.
[[nodiscard]] base::Result<> Remove(const std::string& data_dir, const std::string& name);

// List describes the installed certificates, the default first, then the apps in the order of
// their first installation. A certificate file that cannot be read or parsed is left out, so
// List never fails.
[[nodiscard]] std::vector<Info> List(const std::string& data_dir);

// FileBase is a certificate's file name in the folder without its ending: "default" for the
// default one (or an empty name), "app-<app>" for an app's; a name that fails the app-name
// rule is an error "invalid app name <name>".
[[nodiscard]] base::Result<std::string> FileBase(const std::string& name);

// Custom reports whether the app has a certificate of its own; HasDefault whether a default
// certificate is installed. Both read certs.json at every call and answer false when it is
// missing or unreadable.
[[nodiscard]] bool Custom(const std::string& data_dir, const std::string& app);
[[nodiscard]] bool HasDefault(const std::string& data_dir);

}  // namespace stavelin::certs
