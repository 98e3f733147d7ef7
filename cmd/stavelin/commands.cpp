// What every command shares: the data directory flag and the subcommand grammar.
#include "cmd/stavelin/commands.h"

namespace stavelin::cmd {

std::string& DataFlag(base::FlagSet& fs) { return fs.String("data", "./data", "data directory"); }

const Args& ParseAfterSubcommand(base::FlagSet& fs, const Args& args) {
  // The subcommand word comes first, so flags stand between it and the positional words.
  fs.Parse(Args(args.begin() + 1, args.end()));
  return fs.Args();
}

}  // namespace stavelin::cmd
