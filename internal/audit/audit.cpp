#include "internal/audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/rate_log.h"

namespace stavelin::audit {

namespace {

std::string logPath(const std::string& data_dir) { return base::JoinPath(data_dir, "audit.log"); }

// Guards audit.log of every data directory within this process: appends and halvings take
// turns, so no record appended while the kept half is copied is lost with the old file.
// Only the daemon writes the log, so no lock between processes is needed.
std::mutex log_mu;

// rotate keeps the part of the log after the first line break past its middle. Every failure
// leaves the log as it was, and none is reported: the record is then appended to the old file.
void rotate(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return;
  size_t cut = text->find('\n', text->size() / 2);
  std::string_view kept;
  if (cut != std::string::npos) kept = std::string_view(*text).substr(cut + 1);
  (void)base::WriteFileAtomic(path, kept, 0600, path + ".tmp");
}

// endsMidLine tells whether the log's last line lacks its line break: a write cut short by a
// crash or a full disk. A missing or empty log ends no line.
bool endsMidLine(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd.Get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// Guards unwritten: one count of unwritten entries per data directory, kept for the process.
std::mutex unwritten_mu;
std::map<std::string, std::unique_ptr<base::RateLog>> unwritten;

// tellUnwritten says in the daemon's log that an entry was lost: callers go on with the change
// whose entry it was, so the log is the only place that tells of the gap. A full disk fails every
// entry, so the line comes at most once a minute and counts them.
void tellUnwritten(const std::string& data_dir, const Entry& e, const base::Error& why) {
  base::RateLog* log = nullptr;
  {
    std::lock_guard lock(unwritten_mu);
    auto& kept = unwritten[data_dir];
    if (!kept) kept = std::make_unique<base::RateLog>();
    log = kept.get();
  }
  log->Note([latest = e.Source + " " + e.Action, why = why.message](size_t n) {
    return fmt::format("audit: could not write {} entr{} to the audit log, the latest ({}): {}", n,
                       n == 1 ? "y" : "ies", latest, why);
  });
}

// LineReader reads a file's lines from the last to the first, one chunk at a time, so the
// newest records cost what they take and not what the whole log holds: a log inherited from a
// version that never halved it can be hundreds of megabytes. A line longer than kMaxLineSize is
// one damaged record: it is passed over whole, so that it never hides the older records before
// it, and no more of it is kept than the limit and one chunk.
class LineReader {
 public:
  LineReader(int fd, const std::string& path, int64_t size) : fd_(fd), path_(path), pos_(size) {}

  // Previous is the line before those given so far, without its line break, or nullopt once
  // the first line was given. The view lasts until the next call. The empty line after the
  // last line break is given too; it decodes as no record.
  base::Result<std::optional<std::string_view>> Previous() {
    while (!done_) {
      size_t brk = part_.rfind('\n');
      if (brk == std::string::npos && pos_ > 0) {
        if (auto r = readBack(); !r) return std::unexpected(r.error());
        continue;
      }
      // Without a line break before it, what is left is the file's first line.
      const size_t from = brk == std::string::npos ? 0 : brk + 1;
      done_ = brk == std::string::npos;
      line_.assign(part_, from);
      part_.resize(from == 0 ? 0 : brk);
      const bool skip = overlong_ || line_.size() > kMaxLineSize;
      overlong_ = false;
      if (!skip) return std::optional<std::string_view>(line_);
    }
    return std::nullopt;
  }

 private:
  static constexpr int64_t kChunk = 64 << 10;

  // readBack puts the chunk before pos_ in front of the line in the making, which holds no line
  // break yet.
  base::Result<> readBack() {
    const int64_t from = std::max<int64_t>(0, pos_ - kChunk);
    std::string chunk(static_cast<size_t>(pos_ - from), '\0');
    size_t got = 0;
    while (got < chunk.size()) {
      ssize_t r = ::pread(fd_, chunk.data() + got, chunk.size() - got, from + got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(base::Errno("read " + path_, errno));
      if (r == 0) return base::Failf("read {}: the file was cut short while read", path_);
      got += static_cast<size_t>(r);
    }
    pos_ = from;
    if (part_.size() > kMaxLineSize) {
      // The line is past the limit already: only where it starts is still to be found.
      overlong_ = true;
      part_.clear();
    }
    part_.insert(0, chunk);
    return base::Ok();
  }

  int fd_;
  const std::string& path_;
  int64_t pos_;       // where the bytes not yet read end
  std::string part_;  // read, not yet given: the line in the making, then whole lines
  std::string line_;
  bool overlong_ = false;  // the line in the making is past the limit
  bool done_ = false;
};

}  // namespace

base::json::Ordered EntryToJSON(const Entry& e) { return JSONFields(&e).Write(e); }

base::Result<Entry> EntryFromJSON(std::string_view text) {
  auto e = base::json::FromJSON<Entry>(text);
  if (e.error) return std::unexpected(*e.error);
  return std::move(e.value);
}

base::Result<> Log(const std::string& data_dir, std::string_view source, std::string_view action,
                   std::string_view detail, int status) {
  Entry e{.Time = base::Now(),
          .Source = std::string(source),
          .Action = std::string(action),
          .Detail = std::string(detail),
          .Status = status};
  std::string line = base::json::Write(EntryToJSON(e)) + "\n";
  std::string path = logPath(data_dir);
  std::lock_guard lock(log_mu);
  if (auto st = base::Stat(path); st && st->size > kMaxLogSize) rotate(path);
  // The torn line stays one broken line that readers pass over; this record starts a line of
  // its own rather than finishing that one, which would lose both.
  if (endsMidLine(path)) line.insert(line.begin(), '\n');
  auto appended = base::AppendFile(path, line, 0600);
  if (!appended) tellUnwritten(data_dir, e, appended.error());
  return appended;
}

base::Result<Newest> ReadNewest(const std::string& data_dir, int n,
                                const std::optional<Stamp>& seen, std::chrono::nanoseconds settle) {
  const std::string path = logPath(data_dir);
  // The clock is read before the stat: a write after it is stamped this time or later.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  auto opened = base::OpenRead(path);
  if (!opened) {
    if (base::IsNotExist(opened.error())) return Newest{};
    return std::unexpected(std::move(opened.error()));
  }
  const base::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(base::Errno("stat " + path, errno));
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  const Stamp stamp{.dev = st.st_dev,
                    .ino = st.st_ino,
                    .size = st.st_size,
                    .mtime_ns = ns(st.st_mtim),
                    .ctime_ns = ns(st.st_ctim)};
  if (seen && *seen == stamp) return Newest{.unchanged = true};
  Newest out;
  if (stamp.ctime_ns <= std::chrono::nanoseconds(now - settle).count()) out.stamp = stamp;
  if (n <= 0) return out;
  LineReader lines(fd.Get(), path, st.st_size);
  std::deque<Entry> last;
  while (last.size() < static_cast<size_t>(n)) {
    auto line = lines.Previous();
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    std::string_view text = **line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (auto e = EntryFromJSON(text)) last.push_front(std::move(*e));
  }
  out.entries.assign(std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
  return out;
}

base::Result<std::vector<Entry>> Read(const std::string& data_dir, int n) {
  auto newest = ReadNewest(data_dir, n, std::nullopt);
  if (!newest) return std::unexpected(newest.error());
  return std::move(newest->entries);
}

}  // namespace stavelin::audit
