// stavelin registry gc: old image tags and their layers out of the internal registry.
#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/base/strings.h"
#include "internal/deploy/registry_gc.h"
#include "internal/state/config.h"

namespace stavelin::cmd {

base::Result<> runRegistry(const Args& args) {
  if (args.empty()) return base::Fail("usage: stavelin registry gc [-data dir] [--keep n]");
  const std::string& sub = args[0];
  base::FlagSet fs("registry " + sub);
  std::string& data = DataFlag(fs);
  int& keep = fs.Int("keep", 5, "tags to keep per repository");
  ParseAfterSubcommand(fs, args);  // gc takes no positional words; extra ones are ignored
  if (sub != "gc") return base::Failf("unknown registry subcommand {}", base::Quote(sub));
  auto loaded = state::LoadConfig(data);
  if (loaded.error) return std::unexpected(std::move(*loaded.error));
  if (auto r = deploy::GCRegistry(data, loaded.value.RegistryAddr, keep, std::cout); !r) return r;
  std::cout << "registry gc: done\n";
  return base::Ok();
}

}  // namespace stavelin::cmd
