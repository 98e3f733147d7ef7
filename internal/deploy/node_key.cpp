#include "internal/deploy/node_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/ssh_key.h"

namespace stavelin::deploy {
namespace {

constexpr std::string_view kKeyComment = "stavelin node deploy key";

// writeTemp writes data to a new file of exactly mode beside path and returns its name.
base::Result<std::string> writeTemp(const std::string& dir, std::string_view data, mode_t mode) {
  std::string tmpl = base::JoinPath(dir, ".node_key-XXXXXX");
  base::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(base::Errno("open " + tmpl, errno));
  auto fail = [&](std::string_view what) {
    int err = errno;
    (void)::unlink(tmpl.c_str());
    return std::unexpected(base::Errno(std::string(what) + " " + tmpl, err));
  };
  if (::fchmod(fd.Get(), mode) != 0) return fail("chmod");
  if (auto r = base::WriteAll(fd.Get(), data, tmpl); !r) {
    (void)::unlink(tmpl.c_str());  // a partial key file is no use to anyone
    return std::unexpected(std::move(r.error()));
  }
  if (::fsync(fd.Get()) != 0) return fail("sync");
  return tmpl;
}

}  // namespace

base::Result<NodeKeyPaths> EnsureNodeKey(const std::string& data_dir) {
  NodeKeyPaths paths{.key = base::JoinPath(data_dir, "node_key")};
  paths.pub = paths.key + ".pub";
  struct stat st {};
  if (::lstat(paths.key.c_str(), &st) == 0) return paths;
  if (errno != ENOENT) return std::unexpected(base::Errno("stat " + paths.key, errno));

  auto kp = base::NewEd25519Key(kKeyComment);
  if (!kp) return std::unexpected(kp.error());
  auto key_tmp = writeTemp(data_dir, kp->PrivatePEM, 0600);
  if (!key_tmp) return std::unexpected(key_tmp.error());
  auto pub_tmp = writeTemp(data_dir, kp->PublicLine + "\n", 0644);
  if (!pub_tmp) {
    (void)::unlink(key_tmp->c_str());
    return std::unexpected(pub_tmp.error());
  }
  // Both halves are complete before either name appears. link() claims node_key only when it is
  // still free, so of two first creations at once exactly one pair is put in place, whole.
  int rc = ::link(key_tmp->c_str(), paths.key.c_str());
  int link_err = errno;
  (void)::unlink(key_tmp->c_str());
  if (rc != 0) {
    (void)::unlink(pub_tmp->c_str());
    if (link_err == EEXIST) return paths;
    return std::unexpected(base::Errno("link " + paths.key, link_err));
  }
  if (auto moved = base::Rename(*pub_tmp, paths.pub); !moved) {
    // Without its public half the key would be kept for ever; drop it so the next call starts over.
    (void)::unlink(pub_tmp->c_str());
    (void)::unlink(paths.key.c_str());
    return std::unexpected(moved.error());
  }
  return paths;
}

}  // namespace stavelin::deploy
