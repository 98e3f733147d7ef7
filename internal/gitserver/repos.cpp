#include "internal/gitserver/repos.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/hooks.h"

namespace stavelin::gitserver {

namespace {
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

bool ValidRepoName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (!lowerAlnum(name.front()) || !lowerAlnum(name.back())) return false;
  for (char c : name) {
    if (!lowerAlnum(c) && c != '-') return false;
  }
  return true;
}

std::string RepoPath(const std::string& data_dir, const std::string& app) {
  return base::JoinPath(base::JoinPath(data_dir, "repos"), app + ".git");
}

base::Result<> CreateRepo(const std::string& data_dir, const std::string& app) {
  if (!ValidRepoName(app)) {
    return base::Failf(
        "invalid app name {} (lowercase letters, digits, dashes, must start with letter or digit)",
        base::Quote(app));
  }
  std::string path = RepoPath(data_dir, app);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    return base::Failf("app {} already exists", base::Quote(app));
  if (auto r = base::MkdirAll(base::JoinPath(data_dir, "repos"), 0755); !r) return r;

  auto first = base::RunCombined({"git", "init", "--bare", "--initial-branch=main", path});
  if (!first.ok()) {
    // A git older than 2.28 knows no --initial-branch.
    auto second = base::RunCombined({"git", "init", "--bare", path});
    if (!second.ok()) {
      return base::Failf("git init: {}: {}{}", second.error->message, first.out, second.out);
    }
  }
  return ensureHooks(path, app);
}

base::Result<std::vector<std::string>> ListRepos(const std::string& data_dir) {
  std::string dir = base::JoinPath(data_dir, "repos");
  auto names = base::ListDir(dir);
  if (!names) {
    if (base::IsNotExist(names.error())) return std::vector<std::string>{};
    return std::unexpected(names.error());
  }
  std::vector<std::string> apps;
  for (const auto& name : *names) {
    if (!name.ends_with(".git") || name.size() == 4) continue;
    struct stat st {};
    if (::lstat(base::JoinPath(dir, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    apps.push_back(name.substr(0, name.size() - 4));
  }
  return apps;
}

}  // namespace stavelin::gitserver
