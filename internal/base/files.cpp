#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <random>
#include <thread>

#include "internal/base/strings.h"

namespace stavelin::base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would never end the loop; no file descriptor we write does it.
    if (n <= 0) return std::unexpected(Errno("write " + path, n < 0 ? errno : EIO));
    off += static_cast<size_t>(n);
  }
  return Ok();
}

namespace {

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// The temporary file of a whole write of <name> is ".<name>.tmp-" and randomSuffix's 16 hex
// digits; tempName tells such a name.
constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempSuffixSize = 16;

bool tempName(std::string_view name) {
  if (!name.starts_with('.')) return false;
  if (name.size() < 1 + 1 + kTempMark.size() + kTempSuffixSize) return false;
  const std::string_view suffix = name.substr(name.size() - kTempSuffixSize);
  if (suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  return name.substr(name.size() - kTempSuffixSize - kTempMark.size(), kTempMark.size()) ==
         kTempMark;
}

// danglingLink tells why path cannot be reached although something stands on its way: path
// itself, or the nearest folder above it that exists, is a symbolic link whose target is
// missing (a data directory partly on a mount that is not up, a link made by hand). It is
// empty when path is simply absent.
std::string danglingLink(const std::string& path) {
  std::string at = path;
  while (true) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      struct stat target {};
      if (!S_ISLNK(st.st_mode) || ::stat(at.c_str(), &target) == 0) return "";
      char buf[PATH_MAX];
      const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
      const std::string to = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
      if (at == path) return fmt::format("symbolic link to {}, which is missing", to);
      return fmt::format("{} is a symbolic link to {}, which is missing", at, to);
    }
    if (errno != ENOENT) return "";
    std::string parent = DirName(at);
    if (parent == at) return "";
    at = std::move(parent);
  }
}

// pathError is Errno for a failed call on path, except that a link to nowhere on the way is
// said as such, under a code that is not ENOENT: only a plain missing file is absent.
Error pathError(const std::string& what, const std::string& path, int err) {
  if (err == ENOENT) {
    if (std::string why = danglingLink(path); !why.empty()) {
      return Error{.message = what + ": " + why, .code = std::make_error_code(std::errc::no_link)};
    }
  }
  return Errno(what, err);
}

// refuseDanglingLink keeps a writer from putting a file in the place of a link to nowhere (a
// rename would replace the link; an open would make its target where the link points).
Result<> refuseDanglingLink(const std::string& path) {
  if (auto why = LinkToNowhere(path)) {
    why->message = "write " + why->message;
    return std::unexpected(std::move(*why));
  }
  return Ok();
}

// wholeWriteTarget is the file that a whole write of path replaces: path itself, or, where
// path is a symbolic link, the file that the link leads to in the end. Replacing the link
// instead would leave the linked copy behind, stale, beside a plain file of the same name.
Result<std::string> wholeWriteTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return std::unexpected(pathError("write " + path, path, errno));
  }
  return std::string(buf);
}

}  // namespace

std::optional<Error> LinkToNowhere(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string why = danglingLink(path);
  if (why.empty()) return std::nullopt;
  return Error{.message = path + ": " + why, .code = std::make_error_code(std::errc::no_link)};
}

Result<UniqueFd> OpenRead(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(pathError("open " + path, path, errno));
  return fd;
}

Result<UniqueFd> OpenWrite(const std::string& path, int flags, mode_t mode) {
  if (auto r = refuseDanglingLink(path); !r) return std::unexpected(std::move(r.error()));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode));
  if (!fd.Valid()) return std::unexpected(pathError("open " + path, path, errno));
  return fd;
}

Result<std::string> ReadFile(const std::string& path) {
  auto opened = OpenRead(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  std::string out;
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto opened = OpenWrite(path, O_TRUNC, mode);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  if (auto r = WriteAll(fd.Get(), data, path); !r) return r;
  if (::close(fd.Release()) != 0) return std::unexpected(Errno("close " + path, errno));
  return Ok();
}

Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                         const std::string& tmp_path) {
  if (auto r = refuseDanglingLink(path); !r) return r;
  auto target = wholeWriteTarget(path);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string& dest = *target;
  // The temporary file stands beside the file it replaces, so that the rename stays on one file
  // system: for a link, beside the link's target, under the name it would have had there.
  std::string tmp;
  if (tmp_path.empty()) {
    tmp = JoinPath(DirName(dest), "." + BaseName(dest) + std::string(kTempMark) + randomSuffix());
  } else {
    tmp = dest == path ? tmp_path : JoinPath(DirName(dest), BaseName(tmp_path));
  }
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid()) return std::unexpected(pathError("open " + tmp, tmp, errno));
  // Held while the file is written, so that RemoveAbandonedTemps knows a writer that lives.
  (void)::flock(fd.Get(), LOCK_EX);
  auto fail = [&](Error e) -> Result<> {
    fd.Reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto r = WriteAll(fd.Get(), data, tmp); !r) return fail(r.error());
  if (::fchmod(fd.Get(), mode) != 0) return fail(Errno("chmod " + tmp, errno));
  // Flush before the rename: after a crash the new name must never point at an empty file.
  if (::fsync(fd.Get()) != 0) return fail(Errno("sync " + tmp, errno));
  if (::close(fd.Release()) != 0) return fail(Errno("close " + tmp, errno));
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Errno("rename " + tmp + " " + dest, err));
  }
  return Ok();
}

std::vector<std::string> RemoveAbandonedTemps(const std::string& folder,
                                              std::chrono::seconds settle) {
  std::vector<std::string> removed;
  auto names = ListDir(folder);
  if (!names) return removed;
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : *names) {
    if (!tempName(name)) continue;
    const std::string path = JoinPath(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) < settle) continue;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

Result<> AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  auto opened = OpenWrite(path, O_APPEND, mode);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto r = WriteAll(opened->Get(), data, path); !r) return r;
  return Ok();
}

Result<> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(Errno("mkdir " + path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (err != EEXIST) return std::unexpected(Errno("mkdir " + path, err));
    // Made meanwhile by another process, or a link that leads nowhere (which stat took for
    // absent above): only a folder will do.
    if (!IsDir(path)) {
      std::string why = danglingLink(path);
      if (why.empty()) return std::unexpected(Errno("mkdir " + path, ENOTDIR));
      return std::unexpected(Error{.message = "mkdir " + path + ": " + why,
                                   .code = std::make_error_code(std::errc::no_link)});
    }
  }
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Errno("remove " + path, errno));
  }
  return Ok();
}

Result<> RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(Errno("remove " + path, ec.value()));
  return Ok();
}

Result<> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(Errno("rename " + from + " " + to, errno));
  }
  return Ok();
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::unexpected(pathError("open " + path, path, errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> AbsPath(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return std::unexpected(Errno("getwd", errno));
    full = JoinPath(buf, path);
  }
  std::vector<std::string> parts;
  for (auto& p : Split(full, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  return "/" + Join(parts, "/");
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += (b.front() == '/') ? b.substr(1) : b;
  return out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t at = path.rfind('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t at = path.rfind('/');
  if (at == std::string_view::npos) return ".";
  if (at == 0) return "/";
  return std::string(path.substr(0, at));
}

namespace {

FileInfo infoOf(const struct stat& st) {
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return FileInfo{.size = st.st_size,
                  .mode = static_cast<mode_t>(st.st_mode & 07777),
                  .mtime = mtime,
                  .is_dir = S_ISDIR(st.st_mode)};
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Errno("stat " + path, errno));
  return infoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Errno("stat " + path, errno));
  return infoOf(st);
}

Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix) {
  std::string tmpl = JoinPath(parent.empty() ? "/tmp" : parent, std::string(prefix) + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return std::unexpected(Errno("mkdtemp " + tmpl, errno));
  return std::string(buf.data());
}

Result<FileLock> FileLock::Lock(const std::string& path, std::chrono::milliseconds wait) {
  if (auto r = MkdirAll(DirName(path), 0700); !r) return std::unexpected(r.error());
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) return std::unexpected(Errno("open " + path, errno));
  if (wait == std::chrono::milliseconds::max()) {
    while (::flock(fd.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(Errno("lock " + path, errno));
    }
    return FileLock(std::move(fd));
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(5);
  while (true) {
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(Errno("lock " + path, errno));
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(
          Error{.message = fmt::format("lock {}: held by another process", path),
                .code = std::make_error_code(std::errc::resource_unavailable_try_again)});
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace stavelin::base
