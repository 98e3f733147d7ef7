#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace stavelin::gitserver {

// ValidRepoName is the rule for app and key names: one DNS label of lower-case letters, digits
// and dashes, 1 to 63 characters, starting and ending with a letter or digit. Each name becomes
// part of a file path, so the rule also keeps names from leaving their folder.
[[nodiscard]] bool ValidRepoName(std::string_view name);

// What a reserved name already stands for, as flags: the packages that act on an app's objects
// by its name ask which of their own kinds of object the name reaches.
enum ReservedKind : unsigned {
  kReservedDatabase = 1,  // a PostgreSQL role or database name the server or the system keeps
  kReservedStoreKey = 2,  // an object-store key name of the system
  kReservedImage = 4,     // the repository of an image the system runs or builds from
  kReservedWord = 8,      // a word the fronts read as something else in an app's place
};

// ReservedAppName tells whether name, although it passes the app-name rule, names one of the
// system's own objects: an app of that name would act on it wherever the system takes an app's
// name as the name of the app's role, database, key or images. It gives the kinds (0 when the
// name is free) and what the name stands for.
struct Reserved {
  unsigned kinds = 0;
  std::string_view what;
};
[[nodiscard]] Reserved ReservedAppName(std::string_view name);

// CheckAppName is the rule for a new app's name, which every front applies where an app is
// named into being (creating it, pushing it): the app-name rule, and none of the reserved names.
[[nodiscard]] base::Result<> CheckAppName(std::string_view name);

// The words that a deploy adds to an app's container name for the container it starts and for
// the live one it retires while it swaps them ("app-web-new", "app-web-retiring"). A new app's
// name may not end in one: the live container of an app "web-new" would carry the name under
// which app "web" starts its new one.
inline constexpr std::string_view kFreshSuffix = "-new";
inline constexpr std::string_view kRetiringSuffix = "-retiring";

// CheckNewAppName is the rule for the name of an app being created: CheckAppName, and no swap
// word at its end. Apps stored under such a name before the rule keep it: pushes and services
// apply CheckAppName only.
[[nodiscard]] base::Result<> CheckNewAppName(std::string_view name);

// CreateRepo makes the bare repository repos/<app>.git with branch main and its hooks. The name
// must pass CheckNewAppName and must not be the app whose swap names an existing app's
// containers carry (a new "web" beside an "web-new" stored before the rule). It is built aside
// and moved into place whole, so a create that fails or is killed part-way leaves no app behind,
// and the next create of the app clears what it left aside. A link to nowhere in the
// repository's place is refused naming it.
[[nodiscard]] base::Result<> CreateRepo(const std::string& data_dir, const std::string& app);

// ClearAbandonedCreates removes the repositories that creates cut off part-way (a kill -9) left
// aside in repos/, and returns their paths. While a create is under way (it holds the creates'
// lock) it removes nothing: that create clears its own app's leftovers.
[[nodiscard]] base::Result<std::vector<std::string>> ClearAbandonedCreates(
    const std::string& data_dir);

// ListRepos names the apps that have a repository, in ascending order: a folder repos/<app>.git,
// or a link to one (a repository kept elsewhere).
[[nodiscard]] base::Result<std::vector<std::string>> ListRepos(const std::string& data_dir);

// RepoPath is repos/<app>.git under the data directory (relative when it is).
[[nodiscard]] std::string RepoPath(const std::string& data_dir, const std::string& app);

}  // namespace stavelin::gitserver
