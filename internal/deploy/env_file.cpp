#include "internal/deploy/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"

namespace stavelin::deploy {
std::string envFileText(const std::map<std::string, std::string>& vars) {
  std::string text;
  for (const auto& [k, v] : vars) text += k + "=" + v + "\n";
  return text;
}

base::Result<std::string> writeEnvFile(const std::map<std::string, std::string>& vars) {
  const char* tmp = std::getenv("TMPDIR");
  // mkostemp draws only the last six characters and makes the file exclusively; the four before
  // them are drawn here, so the name holds ten random characters.
  auto lead = base::RandomName(4);
  if (!lead) return std::unexpected(std::move(lead.error()));
  std::string path = base::JoinPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp",
                                    "stavelin-env-" + *lead + "XXXXXX");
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
  // The name is picked here rather than by mktemp on the node, so nothing has to be read back
  // from output that the node's shell start-up files may add to, and the file can be removed
  // on every way out, also when the transfer fails halfway.
  auto suffix = base::RandomName(10);
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  const std::string path = prefix + *suffix;
  // noclobber makes the shell create the file exclusively (O_EXCL), so a file or link planted
  // under the name is refused rather than written through.
  auto cmd = d.SSHRun("umask 077 && set -C && cat > " + base::ShellQuote(path));
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  cmd->stdin_text = envFileText(vars);
  auto sent = base::Run(*cmd);
  if (!sent.ok()) {
    removeEnvFile(d, path);
    return base::Fail(sent.out + sent.err);
  }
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
