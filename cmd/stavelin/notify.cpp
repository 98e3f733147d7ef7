// stavelin notify-test: one alert through the configured webhook, to see that alerting works.
#include "internal/notify/notify.h"

#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/base/files.h"

namespace stavelin::cmd {

base::Result<> runNotifyTest(const Args& args) {
  base::FlagSet fs("notify-test");
  std::string& data = DataFlag(fs);
  fs.Parse(args);
  if (!fs.Args().empty()) return base::Fail("usage: stavelin notify-test [-data dir]");
  auto abs = base::AbsPath(data);
  if (!abs) return std::unexpected(std::move(abs.error()));
  // Whether or not a webhook is set or the delivery worked, the command succeeds: what happened
  // is on standard output.
  if (!notify::Configured(*abs)) {
    std::cout << "no webhook configured: stavelin config set notifyWebhook <url>\n";
    return base::Ok();
  }
  notify::Send(*abs, std::cout, "stavelin notify test", "alerting is wired up correctly");
  std::cout << "notify: test alert sent (check your channel; delivery errors are logged above)\n";
  return base::Ok();
}

}  // namespace stavelin::cmd
