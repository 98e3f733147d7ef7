// stavelin env: an app's environment variables, kept in its encrypted secret set.
#include <fmt/format.h>

#include <iostream>
#include <map>

#include "cmd/stavelin/commands.h"
#include "internal/apps/hold.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/secrets.h"
#include "internal/servicekind/servicekind.h"

namespace stavelin::cmd {

namespace {

base::Result<> envSet(const std::string& data, const Args& pos) {
  const std::string& app = pos[0];
  if (!gitserver::ValidRepoName(app)) return base::Failf("invalid app name {}", base::Quote(app));
  auto held = apps::HoldApp(data, app);
  if (!held) return std::unexpected(std::move(held.error()));
  std::map<std::string, std::string> pairs;
  for (auto it = pos.begin() + 1; it != pos.end(); ++it) {
    auto eq = it->find('=');
    if (eq == std::string::npos) return base::Failf("expected KEY=VALUE, got {}", base::Quote(*it));
    pairs[it->substr(0, eq)] = it->substr(eq + 1);
  }
  if (auto r = secrets::Set(data, app, pairs); !r) return r;
  std::cout << fmt::format("set {} var(s) for {} — redeploy to apply: git push stavelin main\n",
                           pairs.size(), base::Quote(app));
  return base::Ok();
}

base::Result<> envUnset(const std::string& data, const Args& pos) {
  const std::string& app = pos[0];
  if (!gitserver::ValidRepoName(app)) return base::Failf("invalid app name {}", base::Quote(app));
  Args keys(pos.begin() + 1, pos.end());
  for (const auto& key : keys) {
    // The keys that backing services write into an app's set leave with their service.
    if (servicekind::OwnerOf(key) != nullptr) {
      return base::Failf("{} is managed by a service — use: stavelin services remove {} <type>",
                         key, app);
    }
  }
  auto held = apps::HoldApp(data, app);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto r = secrets::Delete(data, app, keys); !r) return r;
  std::cout << fmt::format("unset {} var(s) for {} — redeploy to apply: git push stavelin main\n",
                           keys.size(), base::Quote(app));
  return base::Ok();
}

}  // namespace

base::Result<> listEnvKeys(const std::string& data_dir, const std::string& set) {
  auto env = secrets::Get(data_dir, set);
  if (!env) return std::unexpected(std::move(env.error()));
  // One write for the whole list: standard output takes each insertion as a write of its own
  // (see dispatch), which for a set of 1,000 variables was 2,000 system calls and cost more
  // than reading the set.
  std::string out;
  for (const auto& [key, value] : *env) {
    out += key;
    out += '\n';
  }
  std::cout << out;
  return base::Ok();
}

base::Result<> runEnv(const Args& args) {
  if (args.empty()) {
    return base::Fail("usage: stavelin env <set|list> [-data dir] <app> [KEY=VALUE...]");
  }
  const std::string& sub = args[0];
  base::FlagSet fs("env " + sub);
  std::string& data = DataFlag(fs);
  const Args& pos = ParseAfterSubcommand(fs, args);

  if (sub == "set") {
    if (pos.size() < 2) {
      return base::Fail("usage: stavelin env set [-data dir] <app> KEY=VALUE [KEY=VALUE...]");
    }
    return envSet(data, pos);
  }
  if (sub == "list") {
    if (pos.size() != 1) return base::Fail("usage: stavelin env list [-data dir] <app>");
    return listEnvKeys(data, pos[0]);
  }
  if (sub == "unset") {
    if (pos.size() < 2)
      return base::Fail("usage: stavelin env unset [-data dir] <app> KEY [KEY...]");
    return envUnset(data, pos);
  }
  return base::Failf("unknown env subcommand {}", base::Quote(sub));
}

}  // namespace stavelin::cmd
