#include "internal/base/run_log.h"

#include <fcntl.h>

namespace stavelin::base {

namespace {

Result<UniqueFd> openLog(const std::string& path, mode_t folder_mode, int flags, mode_t mode) {
  if (auto made = MkdirAll(DirName(path), folder_mode); !made) return std::unexpected(made.error());
  // As state files are written: through a link to where the log is kept, never through a link
  // to nowhere.
  return OpenWrite(path, flags, mode);
}

}  // namespace

RunLog::RunLog(std::string path, UniqueFd fd, Sink also)
    : path_(std::move(path)), fd_(std::move(fd)) {
  if (also) {
    w_ = std::make_unique<TeeWriter>(std::move(also), fd_.Get(), path_);
  } else {
    w_ = std::make_unique<FdWriter>(fd_.Get(), path_);
  }
}

Result<RunLog> RunLog::Start(const std::string& path, mode_t folder_mode, Sink also) {
  auto fd = openLog(path, folder_mode, O_TRUNC, 0666);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return RunLog(path, std::move(*fd), std::move(also));
}

Result<RunLog> RunLog::Continue(const std::string& path, mode_t folder_mode) {
  auto fd = openLog(path, folder_mode, O_APPEND, 0600);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return RunLog(path, std::move(*fd), {});
}

void RunLog::Close() {
  w_->flush();
  fd_.Reset();
}

}  // namespace stavelin::base
