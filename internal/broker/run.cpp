#include "internal/base/strings.h"
#include "internal/broker/broker_internal.h"

namespace stavelin::broker {
namespace {

// sendEnvFile puts the variables into a new private file on the data node and returns its path;
// mktemp makes it exclusively, mode 0600, under a name no other user there can guess.
base::Result<std::string> sendEnvFile(const Broker& b, const Env& env) {
  auto cmd = b.SSHRun(
      "umask 077 && f=$(mktemp /tmp/stavelin-env-XXXXXXXXXX) && { cat > \"$f\" || { rm -f \"$f\"; "
      "exit 1; }; }"
      " && printf '%s\\n' \"$f\"");
  if (!cmd) return std::unexpected(cmd.error());
  std::string text;
  for (const auto& [k, v] : env) text += k + "=" + v + "\n";
  cmd->stdin_text = text;
  auto sent = base::Run(*cmd);
  if (!sent.ok()) return base::Failf("sending env file to node: {}{}", sent.out, sent.err);
  std::string_view out = base::TrimSpace(sent.out);
  const auto nl = out.rfind('\n');
  std::string path(nl == std::string_view::npos ? out : out.substr(nl + 1));
  if (!path.starts_with("/tmp/stavelin-env-") || path.find('\'') != std::string::npos) {
    return base::Failf("sending env file to node: unexpected file name {}", base::Quote(sent.out));
  }
  return path;
}

}  // namespace

base::Outcome runContainer(const Broker& b, const ContainerRun& run) {
  std::vector<std::string> args{"run"};
  args.insert(args.end(), run.flags.begin(), run.flags.end());
  std::vector<std::string> client_env;
  std::string env_file;
  if (!run.env.empty() && b.Remote()) {
    auto sent = sendEnvFile(b, run.env);
    if (!sent) return base::Outcome{.out = sent.error().message, .error = sent.error()};
    env_file = *sent;
    args.insert(args.end(), {"--env-file", env_file});
  } else {
    // The values travel in docker's own environment; only the names stand on its command line.
    for (const auto& [k, v] : run.env) {
      args.insert(args.end(), {"-e", k});
      client_env.push_back(k + "=" + v);
    }
  }
  args.insert(args.end(), run.image_and_cmd.begin(), run.image_and_cmd.end());
  auto cmd = b.Docker(std::move(args));
  if (cmd) cmd->extra_env = std::move(client_env);
  auto out = deploy::Combined(std::move(cmd));
  // docker has read the file once the container is made, or failed; either way it goes.
  if (!env_file.empty()) (void)deploy::Succeeds(b.SSHRun("rm -f " + base::ShellQuote(env_file)));
  return out;
}

}  // namespace stavelin::broker
