#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "cmd/stavelin/commands.h"
#include "internal/base/exec.h"
#include "internal/base/log.h"

namespace stavelin::cmd {

namespace {

using Handler = base::Result<> (*)(const Args&);

struct UsageLine {
  std::string_view synopsis;
  std::string_view description;
};

// Command is one row of the command table: its word, its handler and the lines it has in the
// usage text (none for the hidden ones).
struct Command {
  std::string_view word;
  Handler handler;
  std::vector<UsageLine> usage;
};

// The command table, in the order of the usage text. The first word is matched whole and
// case-sensitively.
const std::vector<Command>& commandTable() {
  static const std::vector<Command> table{
      {"daemon", &runDaemon, {{"daemon", "run the control-plane daemon (git server)"}}},
      {"_build", &runBuildHook, {}},
      {"init",
       &runInit,
       {{"init", "bootstrap a fresh node into a control plane (run as root on the node)"}}},
      {"update",
       &runUpdate,
       {{"update", "self-update the stavelin binary from the release endpoint"}}},
      {"run",
       &runRun,
       {{"run <app> <cmd...>",
         "run a one-off command in the app container (migrations, console)"}}},
      {"jobs",
       &runJobs,
       {{"jobs <list|add|remove|log>", "manage scheduled jobs (cron) for an app"}}},
      {"certs",
       &runCerts,
       {{"certs <add|list|remove>", "manage custom TLS certificates (per-app or default)"}}},
      {"apps",
       &runApps,
       {
           {"apps create <name>", "create an app (bare git repo)"},
           {"apps list", "list apps"},
           {"apps logs [--runtime] [-f] <name>", "show build log, or runtime logs with --runtime"},
           {"apps assign <app> <node|local>", "set the deploy target node"},
           {"apps delete [--keep-data] <app>", "delete an app and its services"},
           {"apps rollback <app> <sha>", "redeploy a previous image (sha prefix ok)"},
           {"apps restart <app>", "restart an app's container"},
       }},
      {"nodes",
       &runNodes,
       {
           {"nodes add <name> <user@host> [--port n]", "register a deploy node"},
           {"nodes create <name> [--type cpx22] [--location fsn1]",
            "provision a Hetzner server as a node"},
           {"nodes delete <name>", "remove a node (and its server, if stavelin-created)"},
           {"nodes list", "list deploy nodes"},
           {"nodes remove <name>", "remove a deploy node (registry only)"},
       }},
      {"dns",
       &runDNS,
       {{"dns sync [--name <record>] <ip>...",
         "point a DNS record at IPs (default: apps wildcard)"}}},
      {"domains",
       &runDomains,
       {
           {"domains add <app> <host> [--kind app|download]", "map a custom domain to an app"},
           {"domains remove <app> <host>", "unmap a custom domain"},
           {"domains list [app]", "list custom domain mappings"},
       }},
      {"doctor",
       &runDoctor,
       {{"doctor", "preflight checks (docker, config, secrets, TLS/backup readiness)"}}},
      {"services",
       &runServices,
       {
           {"services add <app> <postgres|redis|s3>", "provision a service for an app"},
           {"services migrate <app> <postgres|s3> [--from local|node]",
            "move the data to the data node, keeping it"},
           {"services list <app>", "show provisioned env keys for an app"},
       }},
      {"env",
       &runEnv,
       {
           {"env set <app> K=V...", "set env vars for an app"},
           {"env list <app>", "show env keys for an app"},
       }},
      {"config",
       &runConfig,
       {
           {"config set <key> <val>",
            "set stavelin config "
            "(appsDomain|acmeEmail|httpPort|httpsPort|backupHour|cfToken|resticRepository|"
            "resticPassword|s3mirror*)"},
           {"config list", "show stavelin config"},
       }},
      {"backup",
       &runBackup,
       {
           {"backup now", "run a backup immediately"},
           {"backup snapshots", "list restic snapshots"},
           {"backup verify",
            "restore drill: integrity check + restore latest + database restore test"},
           {"backup verify-pitr", "point-in-time recovery drill (writes a probe database)"},
       }},
      {"registry",
       &runRegistry,
       {{"registry gc [--keep n]", "delete old image tags and blobs from the internal registry"}}},
      {"notify-test",
       &runNotifyTest,
       {{"notify-test", "send a test alert to the configured notifyWebhook"}}},
      {"api-token", &runAPIToken, {{"api-token", "print the control-plane API token"}}},
      {"keys",
       &runKeys,
       {
           {"keys add <name> <file>", "authorize an SSH public key for git access"},
           {"keys allow <name> --all | <app>...", "restrict a key to specific apps"},
           {"keys list", "list authorized keys"},
       }},
  };
  return table;
}

// finish flushes our streams and ends the process without running static destructors: the
// daemon's server threads may still be running, and tearing globals down under them is unsafe.
[[noreturn]] void finish(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

int dispatch(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << UsageText() << "\n";
    return 2;
  }
  // Progress of long operations and the output of their child processes share standard output;
  // each write goes out at once, so the two stay in order and a followed log is seen live.
  std::cout << std::unitbuf;
  std::string word = argv[1];
  Args rest(argv + 2, argv + argc);
  if (word == "version") {
    std::cout << "stavelin " << version << "\n";
    return 0;
  }
  const auto& table = commandTable();
  auto it = std::ranges::find(table, std::string_view(word), &Command::word);
  if (it == table.end()) {
    std::cerr << UsageText() << "\n";
    return 2;
  }
  auto r = it->handler(rest);
  if (!r) {
    // One write: the daemon's threads may still be logging on the same stream.
    std::cerr << ("error: " + r.error().message + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

std::string UsageText() {
  std::string out = "usage: stavelin <command> [args]\n\ncommands:\n";
  bool first = true;
  for (const auto& command : commandTable()) {
    for (const auto& line : command.usage) {
      if (!first) out += "\n";
      first = false;
      std::string synopsis(line.synopsis);
      std::string pad;
      if (synopsis == "run <app> <cmd...>") {
        pad = "   ";
      } else if (synopsis == "domains list [app]") {
        pad = std::string(11, ' ');
      } else if (synopsis.size() < 23) {
        pad = std::string(23 - synopsis.size(), ' ');
      } else {
        pad = "  ";
      }
      out += "  " + synopsis + pad + std::string(line.description);
    }
  }
  return out;
}

}  // namespace stavelin::cmd

int main(int argc, char** argv) {
  // A write to a closed socket or pipe must come back as an error, not end the process;
  // children get the default action back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  // Children run in process groups of their own (so that a deadline ends all they started);
  // a command stopped at the terminal passes the signal on to them before it ends.
  stavelin::base::ForwardStopSignals();
  int status = 1;
  try {
    status = stavelin::cmd::dispatch(argc, argv);
  } catch (const std::exception& e) {
    stavelin::base::LogLine(fmt::format("fatal: {}", e.what()));
  } catch (...) {
    stavelin::base::LogLine("fatal: unknown exception");
  }
  stavelin::cmd::finish(status);
}
