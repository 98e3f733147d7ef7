#pragma once

#include <unistd.h>

#include <map>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/base/stream.h"
#include "internal/state/config.h"

namespace stavelin::cmd {

// The build's version text, fixed when the executable is built.
inline constexpr std::string_view version = STAVELIN_VERSION;

// Args are the words of a command line after the word that chose the command.
using Args = std::vector<std::string>;

// Command handlers: each gets the words after its command word and prints its own output.
[[nodiscard]] base::Result<> runDaemon(const Args& args);
// runBuildHook is the hidden `_build` command that a repository's pre-receive hook runs.
[[nodiscard]] base::Result<> runBuildHook(const Args& args);
[[nodiscard]] base::Result<> runApps(const Args& args);
[[nodiscard]] base::Result<> runKeys(const Args& args);
[[nodiscard]] base::Result<> runEnv(const Args& args);
[[nodiscard]] base::Result<> runConfig(const Args& args);
[[nodiscard]] base::Result<> runCerts(const Args& args);
[[nodiscard]] base::Result<> runDomains(const Args& args);
[[nodiscard]] base::Result<> runDNS(const Args& args);
[[nodiscard]] base::Result<> runRegistry(const Args& args);
[[nodiscard]] base::Result<> runNotifyTest(const Args& args);
[[nodiscard]] base::Result<> runJobs(const Args& args);
[[nodiscard]] base::Result<> runAPIToken(const Args& args);
[[nodiscard]] base::Result<> runNodes(const Args& args);
[[nodiscard]] base::Result<> runRun(const Args& args);
[[nodiscard]] base::Result<> runServices(const Args& args);
[[nodiscard]] base::Result<> runBackup(const Args& args);
[[nodiscard]] base::Result<> runInit(const Args& args);
[[nodiscard]] base::Result<> runUpdate(const Args& args);
[[nodiscard]] base::Result<> runDoctor(const Args& args);

// UsageText is the text printed when the command word is missing or unknown.
[[nodiscard]] std::string UsageText();

// The data directory flag that every command defines.
std::string& DataFlag(base::FlagSet& fs);

// ParseAfterSubcommand parses the words after the subcommand word (args[0], which the caller
// has checked is there) with the command's flag set, ending the process on a flag error
// (status 2) or -h (status 0), and returns the positional words the parser left.
const Args& ParseAfterSubcommand(base::FlagSet& fs, const Args& args);

// WarnUnreadable tells on standard error that a state file could not be read and what the
// command does instead ("warning: <error> — <instead>"), for commands that go on without it.
void WarnUnreadable(const base::Error& err, std::string_view instead);

// LoadConfigOrWarn is the configuration for a command that goes on with the defaults when
// config.json cannot be read, and says so: output that quietly showed the defaults (the
// default apps domain in a listing) would hide the damage.
[[nodiscard]] state::Config LoadConfigOrWarn(const std::string& data_dir);

// listEnvKeys prints the key names of a secret set in byte order, one per line, never a value;
// a set that was never written prints nothing. env list and services list share it.
[[nodiscard]] base::Result<> listEnvKeys(const std::string& data_dir, const std::string& set);

// RequireHTTPS accepts an https address, or plain http to a loopback host; what names the
// address in the refusal. Used where what is fetched is trusted (code, keys, digests).
[[nodiscard]] base::Result<> RequireHTTPS(const std::string& url, std::string_view what);

// ExecutablePath is the path of the running executable.
[[nodiscard]] base::Result<std::string> ExecutablePath();

// tlsEnabled reports whether ACME certificates are on: an ACME e-mail is configured and a
// Cloudflare token is stored.
[[nodiscard]] base::Result<bool> tlsEnabled(const std::string& data_dir);

}  // namespace stavelin::cmd
