#include "internal/deploy/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace stavelin::deploy {

std::string envFileText(const std::map<std::string, std::string>& vars) {
  std::string text;
  for (const auto& [k, v] : vars) text += k + "=" + v + "\n";
  return text;
}

base::Result<std::string> writeEnvFile(const std::map<std::string, std::string>& vars) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      base::JoinPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "stavelin-env-XXXXXXXXXX");
  // mkostemp picks an unpredictable name and creates the file exclusively.
  base::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(base::Errno("open " + path, errno));
  auto fail = [&](std::string_view what) {
    int err = errno;
    (void)::unlink(path.c_str());
    return std::unexpected(base::Errno(std::string(what) + " " + path, err));
  };
  if (::fchmod(fd.Get(), 0600) != 0) return fail("chmod");
  if (auto r = base::WriteAll(fd.Get(), envFileText(vars), path); !r) {
    (void)::unlink(path.c_str());  // a partial file of secrets is removed, not left for docker
    return std::unexpected(std::move(r.error()));
  }
  if (::close(fd.Release()) != 0) return fail("close");
  return path;
}

base::Result<std::string> sendEnvFile(const Deployer& d, const std::string& prefix,
                                      const std::map<std::string, std::string>& vars) {
  auto cmd =
      d.SSHRun("umask 077 && f=$(mktemp " + base::ShellQuote(prefix + "XXXXXXXXXX") +
               ") && { cat > \"$f\" || { rm -f \"$f\"; exit 1; }; } && printf '%s\\n' \"$f\"");
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  cmd->stdin_text = envFileText(vars);
  auto sent = base::Run(*cmd);
  if (!sent.ok()) return base::Fail(sent.out + sent.err);
  // The path is the last line, after anything the node's shell may print first.
  std::string_view text = base::TrimSpace(sent.out);
  const auto nl = text.rfind('\n');
  std::string path(nl == std::string_view::npos ? text : text.substr(nl + 1));
  if (!path.starts_with(prefix))
    return base::Failf("unexpected file name {}", base::Quote(sent.out));
  return path;
}

void removeEnvFile(const Deployer& d, const std::string& path) {
  if (d.IsLocal()) {
    // A file that cannot be removed stays in the temporary folder, readable by its owner only.
    (void)base::RemoveFile(path);
    return;
  }
  // Likewise on the node: the file is private to the ssh user, and /tmp is cleared at boot.
  (void)Capture(d.SSHRun("rm -f " + base::ShellQuote(path)));
}

}  // namespace stavelin::deploy
