// App names as they arrive from pushes, the API and the command line, and the repository paths
// made from them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/gitserver/repos.h"

using namespace stavelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  if (!gitserver::ValidRepoName(name)) return 0;
  fuzz::Check(name.size() <= 63, "a name fits a DNS label");
  for (const std::string dir : {"data", "/var/lib/stavelin", "./da ta/"}) {
    std::filesystem::path path(gitserver::RepoPath(dir, name));
    std::filesystem::path repos = (std::filesystem::path(dir) / "repos").lexically_normal();
    fuzz::Check(path.lexically_normal().parent_path() == repos, "the repository stays in repos/");
    fuzz::Check(path.filename() == name + ".git", "the repository is <app>.git");
  }
  return 0;
}
