#include "internal/gitserver/repos.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/gitserver/hooks.h"
#include "internal/servicekind/servicekind.h"

namespace stavelin::gitserver {

namespace {
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The names an app may not take, each from what the system itself makes or relies on under that
// name. An app's role and database, its object-store key and its images all carry the app's
// name, and the fronts read some words in an app's place as something else.
struct reservedEntry {
  std::string_view name;
  unsigned kinds;
  std::string_view what;
};
constexpr reservedEntry kReserved[] = {
    // The superuser that every provisioning, removal, backup and drill signs in as, and its
    // database; also the image the database image and the drills start from.
    {"postgres", kReservedDatabase | kReservedImage, "the database superuser and its database"},
    {"template0", kReservedDatabase, "a template database of the PostgreSQL server"},
    {"template1", kReservedDatabase, "a template database of the PostgreSQL server"},
    // The server refuses roles of these names; PUBLIC is whom every app's database is closed to.
    {"public", kReservedDatabase, "every role of the PostgreSQL server"},
    {"none", kReservedDatabase, "a role name that the PostgreSQL server keeps for itself"},
    // The key that reads every bucket for the download site and the mirror.
    {"stavelin-backup", kReservedStoreKey, "the object store's backup key"},
    {"default", kReservedWord, "the default certificate"},
    {"control", kReservedWord, "the control node"},
    {"local", kReservedWord, "the control node"},
    // Deleting an app, and pruning after its deploys, remove images by the app's name; the
    // backing services' images are those of their kinds (servicekind.h).
    {"traefik", kReservedImage, "an image that the system runs"},
    {"registry", kReservedImage, "an image that the system runs"},
    {"alpine", kReservedImage, "an image that the system runs"},
};

// swapWords are the swap words with what a deploy does with the container it names.
struct swapWord {
  std::string_view suffix;
  std::string_view container;  // "the container it starts"
  std::string_view verb;       // "starts its new container"
};
constexpr swapWord kSwapWords[] = {
    {kFreshSuffix, "the container it starts", "starts its new container"},
    {kRetiringSuffix, "the container it retires", "retires its live container"},
};

// checkStoredSwapNames refuses a new app whose swap names an existing app's name already holds.
base::Result<> checkStoredSwapNames(const std::string& data_dir, std::string_view app) {
  auto stored = ListRepos(data_dir);
  if (!stored) return std::unexpected(std::move(stored.error()));
  for (const auto& w : kSwapWords) {
    const std::string taken = std::string(app) + std::string(w.suffix);
    if (std::find(stored->begin(), stored->end(), taken) != stored->end()) {
      return base::Failf(
          "app name {} would share container names with the existing app {}: a deploy of {} {} "
          "under that app's name",
          base::Quote(app), base::Quote(taken), base::Quote(app), w.verb);
    }
  }
  return base::Ok();
}

}  // namespace

bool ValidRepoName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (!lowerAlnum(name.front()) || !lowerAlnum(name.back())) return false;
  for (char c : name) {
    if (!lowerAlnum(c) && c != '-') return false;
  }
  return true;
}

Reserved ReservedAppName(std::string_view name) {
  for (const auto& r : kReserved) {
    if (r.name == name) return Reserved{.kinds = r.kinds, .what = r.what};
  }
  for (const auto& kind : servicekind::kKinds) {
    for (const auto& image : kind.images) {
      if (servicekind::Repository(image.ref) == name)
        return Reserved{.kinds = kReservedImage, .what = image.what};
    }
  }
  return {};
}

base::Result<> CheckNewAppName(std::string_view name) {
  if (auto ok = CheckAppName(name); !ok) return ok;
  for (const auto& w : kSwapWords) {
    if (name.ends_with(w.suffix)) {
      const std::string_view base = name.substr(0, name.size() - w.suffix.size());
      return base::Failf(
          "app name {} ends in {}, which a deploy of app {} adds to that app's container name for "
          "{}; choose a name without it",
          base::Quote(name), base::Quote(w.suffix), base::Quote(base), w.container);
    }
  }
  return base::Ok();
}

base::Result<> CheckAppName(std::string_view name) {
  if (!ValidRepoName(name)) {
    return base::Failf(
        "invalid app name {} (lowercase letters, digits, dashes, must start with letter or digit)",
        base::Quote(name));
  }
  if (auto r = ReservedAppName(name); r.kinds != 0) {
    return base::Failf("app name {} is reserved: it names {}", base::Quote(name), r.what);
  }
  return base::Ok();
}

std::string RepoPath(const std::string& data_dir, const std::string& app) {
  return base::JoinPath(base::JoinPath(data_dir, "repos"), app + ".git");
}

namespace {

// kBuildingMark stands between the app's name and a random suffix in the name of the folder in
// which a create builds an app's repository before moving it into place:
// ".<app>.git.new-<random>". The name starts with a dot and does not end in ".git", so no
// listing takes it for an app.
constexpr std::string_view kBuildingMark = ".git.new-";

// buildingPrefix begins the names of the folders that a create of app builds aside.
std::string buildingPrefix(const std::string& app) {
  return "." + app + std::string(kBuildingMark);
}

// taken refuses a create where something stands at the repository's path already: an app, or
// a link to nowhere, which is no app (pushes and deletes find none) and must not have a
// repository made where it points.
base::Result<> taken(const std::string& path, const std::string& app) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Ok();
  if (auto dangling = base::LinkToNowhere(path)) {
    return base::WrapFail(std::move(*dangling),
                          fmt::format("app {} cannot be created", base::Quote(app)));
  }
  return base::Failf("app {} already exists", base::Quote(app));
}

// builtAside tells a repository that a create built aside: a dot, an app's name, the mark and
// a suffix.
bool builtAside(std::string_view name) {
  const auto mark = name.find(kBuildingMark);
  if (!name.starts_with('.') || mark == std::string_view::npos) return false;
  return ValidRepoName(name.substr(1, mark - 1)) && name.size() > mark + kBuildingMark.size();
}

// initRepo makes a bare repository with branch main and its hooks at path.
base::Result<> initRepo(const std::string& path, const std::string& app) {
  auto first = base::RunCombined({"git", "init", "--bare", "--initial-branch=main", path});
  if (!first.ok()) {
    // A git older than 2.28 knows no --initial-branch. The first try may have left part of a
    // repository behind (a disk that filled up), which the second must not build upon.
    if (auto r = base::RemoveAll(path); !r) return r;
    auto second = base::RunCombined({"git", "init", "--bare", path});
    if (!second.ok()) {
      // git's exit status stays on the error: a git that failed is no fault of the name.
      base::Error e = *second.error;
      e.message = fmt::format("git init: {}: {}{}", second.error->message, first.out, second.out);
      return std::unexpected(std::move(e));
    }
  }
  return ensureHooks(path, app);
}

}  // namespace

base::Result<> CreateRepo(const std::string& data_dir, const std::string& app) {
  if (auto ok = CheckNewAppName(app); !ok) return ok;
  std::string path = RepoPath(data_dir, app);
  if (auto free = taken(path, app); !free) return free;
  const std::string repos = base::JoinPath(data_dir, "repos");
  if (auto r = base::MkdirAll(repos, 0755); !r) return r;

  // An app exists exactly when its repository does, so the repository is built aside and moved
  // into place whole: a create that fails or is killed part-way (a full disk during git init)
  // leaves no app that can neither be used nor created again. The lock keeps creates one at a
  // time, so what an earlier create of this app left aside is known to be a dead one's.
  auto lock =
      base::FileLock::Lock(base::JoinPath(data_dir, "locks/repos.lock"), std::chrono::seconds(60));
  if (!lock) return std::unexpected(lock.error());
  if (auto free = taken(path, app); !free) return free;
  // Under the lock, so that "web" and "web-new" created at once cannot both pass.
  if (auto ok = checkStoredSwapNames(data_dir, app); !ok) return ok;
  auto names = base::ListDir(repos);
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    if (!n.starts_with(buildingPrefix(app))) continue;
    if (auto r = base::RemoveAll(base::JoinPath(repos, n)); !r) return r;
  }
  auto suffix = base::RandomName(12);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string aside = base::JoinPath(repos, buildingPrefix(app) + *suffix);
  auto made = initRepo(aside, app);
  if (made) {
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return base::Ok();
    }
    made = errno == EEXIST ? base::Failf("app {} already exists", base::Quote(app))
                           : std::unexpected(base::Errno("rename " + aside + " " + path, errno));
  }
  (void)base::RemoveAll(aside);  // a later create of the app removes what is left
  return made;
}

base::Result<std::vector<std::string>> ClearAbandonedCreates(const std::string& data_dir) {
  std::vector<std::string> removed;
  const std::string repos = base::JoinPath(data_dir, "repos");
  auto names = base::ListDir(repos);
  if (!names) return removed;  // no repositories, or ListRepos says why
  if (std::ranges::none_of(*names, builtAside)) return removed;
  // A create holds the lock while it builds aside: what it builds now is no dead one's.
  auto lock = base::FileLock::Lock(base::JoinPath(data_dir, "locks/repos.lock"),
                                   std::chrono::milliseconds(0));
  if (!lock) {
    if (lock.error().code == std::errc::resource_unavailable_try_again) return removed;
    return std::unexpected(std::move(lock.error()));
  }
  for (const auto& n : *names) {
    if (!builtAside(n)) continue;
    const std::string path = base::JoinPath(repos, n);
    if (auto r = base::RemoveAll(path); !r) return std::unexpected(std::move(r.error()));
    removed.push_back(path);
  }
  return removed;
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
    // A repository kept elsewhere and linked in is an app, as pushes and every front take it.
    if (!base::IsDir(base::JoinPath(dir, name))) continue;
    apps.push_back(name.substr(0, name.size() - 4));
  }
  return apps;
}

}  // namespace stavelin::gitserver
