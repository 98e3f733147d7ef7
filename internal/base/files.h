#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace stavelin::base {

// UniqueFd owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ReadFile reads a whole file; errors read "open <path>: ..." or "read <path>: ..." and keep
// the errno (IsNotExist tells a missing file). Only a plain missing file is missing: where path,
// or the nearest folder above it that exists, is a symbolic link to nowhere, the error says so
// ("open <path>: symbolic link to <target>, which is missing") under ENOLINK.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// LinkToNowhere is, for a path that is a symbolic link whose target is missing, the error that
// says so ("<path>: symbolic link to <target>, which is missing", under ENOLINK), for callers
// that must neither make something in the link's place nor where it points; none otherwise.
[[nodiscard]] std::optional<Error> LinkToNowhere(const std::string& path);

// OpenRead opens a file for reading, for readers that take it in pieces; the errors are
// ReadFile's.
[[nodiscard]] Result<UniqueFd> OpenRead(const std::string& path);

// OpenWrite opens a file for writing as every writer here does, with flags besides O_WRONLY
// (O_TRUNC, O_APPEND) and mode for a file it creates: through a symbolic link that leads to a
// file, and never through one to nowhere, which is refused as WriteFile refuses it (opening it
// would make a file where the link points, perhaps outside the data directory).
[[nodiscard]] Result<UniqueFd> OpenWrite(const std::string& path, int flags, mode_t mode);

// WriteAll writes every byte of data to fd, going on after interrupted and partial writes; the
// error reads "write <path>: ...".
[[nodiscard]] Result<> WriteAll(int fd, std::string_view data, const std::string& path);

// WriteFile creates or truncates the file and writes data in place; a new file gets mode less
// the umask, an existing file keeps its mode. The writers here refuse a path that is a symbolic
// link to nowhere ("write <path>: symbolic link to <target>, which is missing"), so what the
// link's target held is never replaced by a file in its place.
[[nodiscard]] Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode);

// WriteFileAtomic writes data under a temporary name in the same folder, flushes it and moves
// it over path with one rename, so a reader sees the whole old or the whole new file. The file
// gets exactly mode. tmp_path, when given, names the temporary file. A path that is a symbolic
// link is written through it, as WriteFile writes: the file the link leads to is replaced whole
// (the temporary file beside it, under tmp_path's name when one is given) and the link stays;
// a link to nowhere is refused as WriteFile refuses it.
[[nodiscard]] Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                                       const std::string& tmp_path = "");

// RemoveAbandonedTemps removes from folder the temporary files of whole writes that were cut
// off (a process killed mid-write), and returns their paths. Only regular files under the
// names WriteFileAtomic gives are touched, and only those no live writer holds (it locks its
// file while it writes) and none written within settle, which a writer may not have locked yet.
[[nodiscard]] std::vector<std::string> RemoveAbandonedTemps(
    const std::string& folder, std::chrono::seconds settle = std::chrono::minutes(1));

// AppendFile appends data with one write to a file opened O_APPEND (created with mode).
[[nodiscard]] Result<> AppendFile(const std::string& path, std::string_view data, mode_t mode);

// MkdirAll makes the folder and its missing parents with mode (less umask, as mkdir does); a
// link to nowhere in the folder's place is an error, as for ReadFile.
[[nodiscard]] Result<> MkdirAll(const std::string& path, mode_t mode);

// Exists says whether anything stands at path, a dangling link included; IsDir whether path
// is a folder or a link to one. Neither fails: a path that cannot be looked at is "no".
[[nodiscard]] bool Exists(const std::string& path);
[[nodiscard]] bool IsDir(const std::string& path);

// RemoveFile removes a file; a missing file is not an error.
[[nodiscard]] Result<> RemoveFile(const std::string& path);
// RemoveAll removes a tree; a missing tree is not an error.
[[nodiscard]] Result<> RemoveAll(const std::string& path);
// Rename is rename(2): it replaces to at once; the error reads "rename <from> <to>: ...".
[[nodiscard]] Result<> Rename(const std::string& from, const std::string& to);

// ListDir lists the names in a folder (no "." or ".."), sorted in byte order; a missing folder
// is told as ReadFile tells a missing file.
[[nodiscard]] Result<std::vector<std::string>> ListDir(const std::string& path);

// AbsPath makes a path absolute against the working directory, cleaned of "." and "..".
[[nodiscard]] Result<std::string> AbsPath(const std::string& path);
// JoinPath puts a and b together with one "/" between them (either may be empty); BaseName
// and DirName are the last element of a path and what stands before it ("." for none), trailing
// slashes ignored. None of them looks at the file system.
[[nodiscard]] std::string JoinPath(std::string_view a, std::string_view b);
[[nodiscard]] std::string BaseName(std::string_view path);
[[nodiscard]] std::string DirName(std::string_view path);

// FileInfo is what Stat reports of a file: its size, mode and modification time.
struct FileInfo {
  int64_t size = 0;
  mode_t mode = 0;
  std::chrono::system_clock::time_point mtime;
  bool is_dir = false;
};
// Stat looks at path, following links; the error reads "stat <path>: ..." and keeps the errno.
// Lstat looks at path itself: a link, not what it leads to.
[[nodiscard]] Result<FileInfo> Stat(const std::string& path);
[[nodiscard]] Result<FileInfo> Lstat(const std::string& path);

// MakeTempDir makes a new folder with a unique name under parent (mode 0700).
[[nodiscard]] Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix);

// FileLock holds an exclusive flock on a file for as long as it lives.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Lock opens (creating with mode 0600, and its folder with 0700) and locks path. It waits at
  // most `wait` for another holder; a zero wait tries once. A wait of max() waits for ever.
  [[nodiscard]] static Result<FileLock> Lock(
      const std::string& path, std::chrono::milliseconds wait = std::chrono::milliseconds::max());
  [[nodiscard]] bool Held() const { return fd_.Valid(); }
  // Fd is the descriptor that holds the lock, for children that must hold it too
  // (ChildrenInherit).
  [[nodiscard]] int Fd() const { return fd_.Get(); }
  void Unlock() { fd_.Reset(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace stavelin::base
