#include "internal/apps/hold.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"

namespace stavelin::apps {
namespace {

base::Result<base::UniqueFd> hold(const std::string& data_dir, const std::string& app, int how) {
  if (!gitserver::ValidRepoName(app)) return base::Failf("invalid app name {}", base::Quote(app));
  auto missing = [&] {
    return std::unexpected(
        base::Error{.message = "no such app " + base::Quote(app),
                    .code = std::make_error_code(std::errc::no_such_file_or_directory)});
  };
  const std::string repo = gitserver::RepoPath(data_dir, app);
  // A name that names no app leaves no lock file behind.
  if (!base::IsDir(repo)) return missing();
  const std::string locks = base::JoinPath(data_dir, "locks");
  if (auto r = base::MkdirAll(locks, 0700); !r) return std::unexpected(r.error());
  const std::string path = base::JoinPath(locks, "app-" + app + ".lock");
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid() && errno == EROFS) {
    // A read-only data directory takes no write, so there is nothing to keep apart from a
    // deletion: the lock is taken where its file is there (flock needs no write access), and
    // the change goes on without one where it is not, to be refused by its own write, or as
    // bad input before that.
    fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid() && errno == ENOENT) return base::UniqueFd();
  }
  if (!fd.Valid()) return std::unexpected(base::Errno("open " + path, errno));
  while (::flock(fd.Get(), how) != 0) {
    if (errno != EINTR) return std::unexpected(base::Errno("lock " + path, errno));
  }
  // Checked again under the hold: the app seen a moment ago may have gone since.
  if (!base::IsDir(repo)) return missing();
  return fd;
}

}  // namespace

base::Result<AppHold> HoldApp(const std::string& data_dir, const std::string& app) {
  auto fd = hold(data_dir, app, LOCK_SH);
  if (!fd) return std::unexpected(fd.error());
  return AppHold(std::move(*fd));
}

base::Result<AppHold> HoldAppAlone(const std::string& data_dir, const std::string& app) {
  auto fd = hold(data_dir, app, LOCK_EX);
  if (!fd) return std::unexpected(fd.error());
  return AppHold(std::move(*fd));
}

}  // namespace stavelin::apps
