// stavelin keys: the SSH public keys that may push, and the apps each may reach.
#include "internal/gitserver/keys.h"

#include <fmt/format.h>

#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace stavelin::cmd {

namespace {

base::Result<> keysAdd(const std::string& data, const std::string& name, const std::string& file) {
  auto text = base::ReadFile(file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto fingerprint = gitserver::AddKey(data, name, *text);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  std::cout << fmt::format("authorized {} ({})\n", name, *fingerprint);
  return base::Ok();
}

base::Result<> keysList(const std::string& data) {
  auto keys = gitserver::LoadAuthorizedKeys(base::JoinPath(data, "keys"));
  if (!keys) return std::unexpected(std::move(keys.error()));
  // A file that holds no usable key shuts no one else out; the warning names it.
  for (const auto& u : keys->unusable) {
    WarnUnreadable(base::Error{.message = u.error}, "skipped: no one logs in with it");
  }
  for (const auto& [name, key] : keys->keys) {
    auto acl = gitserver::KeyACL(data, name);
    if (!acl) return std::unexpected(std::move(acl.error()));
    std::string reach = acl->has_value() ? base::Join(**acl, ", ") : "all apps";
    std::cout << fmt::format("{}\t{}\t{}\n", name, gitserver::Fingerprint(key), reach);
  }
  return base::Ok();
}

base::Result<> keysAllow(const std::string& data, const Args& pos) {
  const std::string& name = pos[0];
  // "--all" is only the word right after the key name; anywhere else it is an app name.
  if (pos[1] == "--all") {
    if (auto r = gitserver::SetKeyACL(data, name, {}); !r) return r;
    std::cout << fmt::format("key {} now has full access\n", base::Quote(name));
    return base::Ok();
  }
  Args apps(pos.begin() + 1, pos.end());
  if (auto r = gitserver::SetKeyACL(data, name, apps); !r) return r;
  std::cout << fmt::format("key {} restricted to: {}\n", base::Quote(name), base::Join(apps, ", "));
  return base::Ok();
}

}  // namespace

base::Result<> runKeys(const Args& args) {
  if (args.empty()) return base::Fail("usage: stavelin keys <add|list> [-data dir] [name file]");
  const std::string& sub = args[0];
  base::FlagSet fs("keys " + sub);
  std::string& data = DataFlag(fs);
  const Args& pos = ParseAfterSubcommand(fs, args);

  if (sub == "add") {
    if (pos.size() != 2)
      return base::Fail("usage: stavelin keys add [-data dir] <name> <pubkey-file>");
    return keysAdd(data, pos[0], pos[1]);
  }
  if (sub == "list") return keysList(data);
  if (sub == "allow") {
    if (pos.size() < 2) {
      return base::Fail("usage: stavelin keys allow [-data dir] <keyname> --all | <app> [app...]");
    }
    return keysAllow(data, pos);
  }
  return base::Failf("unknown keys subcommand {}", base::Quote(sub));
}

}  // namespace stavelin::cmd
