#pragma once

#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/stream.h"

namespace stavelin::base {

// RunLog is the log file of one run that others read while it goes on (a backup run or drill, a
// node's provisioning, a push's build and the deploy that follows), with the run's writer over
// it: unbuffered, so the log keeps the order in which the run and its children print, and after
// `also` when one is given.
class RunLog {
 public:
  // Start begins the log of a run that starts now: it makes the folder (with folder_mode) when
  // missing and empties the file. Where runs are kept apart, the caller takes the run's place
  // first (a lock, a flag), so that a start that is refused leaves the log of the run in
  // progress whole.
  [[nodiscard]] static Result<RunLog> Start(const std::string& path, mode_t folder_mode,
                                            Sink also = {});
  // Continue opens the log of a run that goes on where another one began it, for appending; a
  // log that is not there yet is made with mode 0600.
  [[nodiscard]] static Result<RunLog> Continue(const std::string& path, mode_t folder_mode);

  RunLog(RunLog&&) noexcept = default;
  RunLog& operator=(RunLog&&) noexcept = default;

  [[nodiscard]] std::ostream& W() { return *w_; }
  [[nodiscard]] const std::string& Path() const { return path_; }
  // Close ends the log before its owner goes, for a run whose end others wait on.
  void Close();

 private:
  RunLog(std::string path, UniqueFd fd, Sink also);
  std::string path_;
  UniqueFd fd_;
  std::unique_ptr<std::ostream> w_;
};

}  // namespace stavelin::base
