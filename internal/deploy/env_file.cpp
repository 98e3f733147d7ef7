#include "internal/deploy/env_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace stavelin::deploy {
namespace {

// randomName is n characters drawn from the secure random source, of the alphabet mkostemp uses.
base::Result<std::string> randomName(size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(base::Errno("getrandom", errno));
    got += static_cast<size_t>(r);
  }
  // 256 is not a multiple of 62, so the first characters are a little likelier; the name needs
  // to be unguessable, not uniform.
  for (auto& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
  return bytes;
}

}  // namespace

std::string envFileText(const std::map<std::string, std::string>& vars) {
  std::string text;
  for (const auto& [k, v] : vars) text += k + "=" + v + "\n";
  return text;
}

base::Result<std::string> writeEnvFile(const std::map<std::string, std::string>& vars) {
  const char* tmp = std::getenv("TMPDIR");
  // mkostemp draws only the last six characters and makes the file exclusively; the four before
  // them are drawn here, so the name holds ten random characters.
  auto lead = randomName(4);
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

namespace {

// randomSuffix is n characters of [A-Za-z0-9] from the kernel's random source, the alphabet
// mktemp uses.
base::Result<std::string> randomSuffix(size_t n) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < n) {
    unsigned char buf[32];
    ssize_t got = ::getrandom(buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Errno("reading random bytes", errno));
    }
    // Bytes from 248 up are skipped, so that every character is equally likely.
    for (ssize_t i = 0; i < got && out.size() < n; ++i) {
      if (buf[i] < 4 * kChars.size()) out += kChars[buf[i] % kChars.size()];
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> sendEnvFile(const Deployer& d, const std::string& prefix,
                                      const std::map<std::string, std::string>& vars) {
  // The name is picked here rather than by mktemp on the node, so nothing has to be read back
  // from output that the node's shell start-up files may add to, and the file can be removed
  // on every way out, also when the transfer fails halfway.
  auto suffix = randomSuffix(10);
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
