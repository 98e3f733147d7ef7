// stavelin certs: certificates the administrator installs in place of Let's Encrypt.
#include "internal/certs/certs.h"

#include <fmt/format.h>

#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/apps/hold.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/ingress/ingress.h"

namespace stavelin::cmd {

namespace {

// pos holds exactly three words, checked by runCerts: a name, the certificate path and the key
// path.
base::Result<> certsAdd(const std::string& data, const Args& pos) {
  const std::string& name = pos[0];
  // "default" names the default certificate, which belongs to no app.
  std::optional<apps::AppHold> held;
  if (name != "default") {
    // An app name must be held first, so a name that cannot be held fails before any file is read;
    // the hold lasts until return.
    auto h = apps::HoldApp(data, name);
    if (!h) return std::unexpected(std::move(h.error()));
    held = std::move(*h);
  }
  // Both files are read before anything is stored, the certificate first.
  auto cert = base::ReadFile(pos[1]);
  if (!cert) return std::unexpected(std::move(cert.error()));
  auto key = base::ReadFile(pos[2]);
  if (!key) return std::unexpected(std::move(key.error()));
  // The certificate is stored before traefik reloads, so a reload failure leaves it installed and
  // is reported as a wrapped error.
  if (auto r = certs::Add(data, name, *cert, *key); !r) return r;
  if (auto r = ingress::EnsureStavelin(data); !r) {
    return base::WrapFail(std::move(r.error()), "certificate installed but traefik did not reload");
  }
  std::cout << fmt::format(
      "installed certificate for {} — restart traefik's config by deploying any app, or `apps "
      "restart` one\ncustom certs skip Let's Encrypt; remove with: stavelin certs remove {}\n",
      base::Quote(name), name);
  return base::Ok();
}

void certsList(const std::string& data) {
  auto installed = certs::List(data);
  if (installed.empty()) {
    std::cout << "no custom certificates — apps use Let's Encrypt\n";
    return;
  }
  for (const auto& c : installed) {
    // Each line is name, UTC expiry as YYYY-MM-DD and space-joined hosts in brackets, separated by
    // tabs.
    std::cout << fmt::format("{}\texpires {}\t[{}]\n", c.Name,
                             base::FormatUTC(c.Expires, "%Y-%m-%d"), base::Join(c.Hosts, " "));
  }
}

base::Result<> certsRemove(const std::string& data, const std::string& name) {
  // Removal happens before the reload, so a reload failure still leaves the certificate gone.
  if (auto r = certs::Remove(data, name); !r) return r;
  if (auto r = ingress::EnsureStavelin(data); !r) {
    return base::WrapFail(std::move(r.error()), "certificate removed but traefik did not reload");
  }
  std::cout << fmt::format(
      "removed certificate for {} — the app returns to Let's Encrypt on next deploy\n",
      base::Quote(name));
  return base::Ok();
}

}  // namespace

base::Result<> runCerts(const Args& args) {
  if (args.empty()) return base::Fail("usage: stavelin certs <add|list|remove> [-data dir] [args]");
  const std::string& sub = args[0];
  // Flags are parsed even for an unknown subcommand before it is refused; pos holds the words left
  // after parsing.
  base::FlagSet fs("certs " + sub);
  std::string& data = DataFlag(fs);
  const Args& pos = ParseAfterSubcommand(fs, args);
  if (sub == "add") {
    if (pos.size() != 3) {
      return base::Fail("usage: stavelin certs add [-data dir] <app|default> <cert.pem> <key.pem>");
    }
    return certsAdd(data, pos);
  }
  if (sub == "list") {
    certsList(data);
    return base::Ok();
  }
  if (sub == "remove") {
    if (pos.size() != 1)
      return base::Fail("usage: stavelin certs remove [-data dir] <app|default>");
    return certsRemove(data, pos[0]);
  }
  return base::Failf("unknown certs subcommand {}", base::Quote(sub));
}

}  // namespace stavelin::cmd
