// stavelin run: a one-off command inside an app's container (migrations, a console).
#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/apps/lifecycle.h"

namespace stavelin::cmd {

base::Result<> runRun(const Args& args) {
  base::FlagSet fs("run");
  std::string& data = DataFlag(fs);
  // Parsing stops at the app's name, so the command's own words may begin with dashes.
  fs.Parse(args);
  const Args& pos = fs.Args();
  if (pos.size() < 2) return base::Fail("usage: stavelin run [-data dir] <app> <cmd...>");
  // The command's own exit status is not passed on: a failure ends this process with 1.
  return apps::Run(data, pos[0], Args(pos.begin() + 1, pos.end()), std::cout, std::cerr);
}

}  // namespace stavelin::cmd
