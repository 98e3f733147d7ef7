#include "internal/audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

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

base::Result<std::vector<Entry>> Read(const std::string& data_dir, int n) {
  auto text = base::ReadFile(logPath(data_dir));
  if (!text) {
    if (base::IsNotExist(text.error())) return std::vector<Entry>{};
    return std::unexpected(text.error());
  }
  if (n <= 0) return std::vector<Entry>{};
  std::deque<Entry> last;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // An overlong line is one damaged record: it is passed over, so that it never hides the
    // newer records after it.
    if (line.size() > kMaxLineSize) continue;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto e = EntryFromJSON(line);
    if (!e) continue;
    last.push_back(std::move(*e));
    if (last.size() > static_cast<size_t>(n)) last.pop_front();
  }
  return std::vector<Entry>(std::make_move_iterator(last.begin()),
                            std::make_move_iterator(last.end()));
}

}  // namespace stavelin::audit
