#include <algorithm>

#include "internal/base/strings.h"
#include "internal/gitserver/command_internal.h"
#include "internal/gitserver/repos.h"

namespace stavelin::gitserver {

base::Result<GitCommand> parseGitCommand(std::string_view text) {
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return base::Fail("malformed command");
  std::string_view word = text.substr(0, blank);
  GitCommand cmd;
  if (word == "git-upload-pack") {
    cmd.service = "upload-pack";
  } else if (word == "git-receive-pack") {
    cmd.service = "receive-pack";
  } else {
    return base::Fail("only git push/fetch/clone are allowed");
  }
  constexpr std::string_view kQuotes = "'\"";
  std::string_view path = base::TrimSpace(text.substr(blank + 1));
  size_t first = path.find_first_not_of(kQuotes);
  if (first == std::string_view::npos) return base::Fail("invalid repository name");
  size_t last = path.find_last_not_of(kQuotes);
  // Git quotes the path once for the remote shell. A quote that opens without closing (or the
  // other way round) means the command was cut or built by hand; taking the rest as a name
  // would guess at what was meant.
  std::string_view opening = path.substr(0, first);
  std::string_view closing = path.substr(last + 1);
  if (opening.size() != closing.size() ||
      !std::equal(opening.begin(), opening.end(), closing.rbegin())) {
    return base::Fail("malformed command");
  }
  path = path.substr(first, last - first + 1);
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  if (!ValidRepoName(path)) return base::Fail("invalid repository name");
  // A push builds and deploys the app under its name; fetching an app that got a reserved name
  // before the name was reserved still works, so its code can be taken to a new name.
  if (cmd.service == "receive-pack") {
    if (auto ok = CheckAppName(path); !ok) return std::unexpected(std::move(ok.error()));
  }
  cmd.app = std::string(path);
  return cmd;
}

}  // namespace stavelin::gitserver
