// stavelin notify-test: one alert through the configured webhook, to see that alerting works.
#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/backup/backup.h"
#include "internal/base/files.h"

namespace stavelin::cmd {

base::Result<> runNotifyTest(const Args& args) {
  base::FlagSet fs("notify-test");
  std::string& data = DataFlag(fs);
  fs.Parse(args);
  if (!fs.Args().empty()) return base::Fail("usage: stavelin notify-test [-data dir]");
  // Whether or not a webhook is set or the delivery worked, the command succeeds: what happened
  // is on standard output.
  backup::Backuper(data).NotifyTest(std::cout);
  return base::Ok();
}

}  // namespace stavelin::cmd
