#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace stavelin::apps {

// AppHold keeps an app and the changes written to it apart: a change holds it shared from the
// check that the app is there until its write is done, and a deletion holds it alone from its
// own check until the app's files are gone. So no change lands after a deletion took the app's
// files, where a later app of the name would find it as its own. It is an flock on
// locks/app-<app>.lock, held while the object lives. The lock file stays when the app goes: a
// file removed while another process waits on it would let that one and the next holder in
// together.
class AppHold {
 public:
  AppHold(AppHold&&) noexcept = default;
  AppHold& operator=(AppHold&&) noexcept = default;

 private:
  friend base::Result<AppHold> HoldApp(const std::string& data_dir, const std::string& app);
  friend base::Result<AppHold> HoldAppAlone(const std::string& data_dir, const std::string& app);
  explicit AppHold(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// HoldApp takes the app's hold for a change and then checks that the app is there: "invalid app
// name %q" for a name outside the rule, "no such app %q" (an error that base::IsNotExist tells)
// when it has no repository. It waits while the app is being deleted; every holder's work ends
// within the deadlines of its own steps.
[[nodiscard]] base::Result<AppHold> HoldApp(const std::string& data_dir, const std::string& app);
// HoldAppAlone is the deletion's hold: it waits until no change holds the app, keeps every
// change out, and checks as HoldApp does.
[[nodiscard]] base::Result<AppHold> HoldAppAlone(const std::string& data_dir,
                                                 const std::string& app);

}  // namespace stavelin::apps
