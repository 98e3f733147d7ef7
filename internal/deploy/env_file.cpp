#include "internal/deploy/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/files.h"

namespace stavelin::deploy {

std::string envFileText(const std::map<std::string, std::string>& vars) {
  std::string text;
  for (const auto& [k, v] : vars) text += k + "=" + v + "\n";
  return text;
}

base::Result<std::string> writeEnvFile(const std::map<std::string, std::string>& vars) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = base::JoinPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "stavelin-env-XXXXXXXXXX");
  // mkostemp picks an unpredictable name and creates the file exclusively.
  base::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(base::Errno("open " + path, errno));
  auto fail = [&](std::string_view what) {
    int err = errno;
    (void)::unlink(path.c_str());
    return std::unexpected(base::Errno(std::string(what) + " " + path, err));
  };
  if (::fchmod(fd.Get(), 0600) != 0) return fail("chmod");
  const std::string text = envFileText(vars);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd.Get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  if (::close(fd.Release()) != 0) return fail("close");
  return path;
}

}  // namespace stavelin::deploy
