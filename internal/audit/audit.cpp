#include "internal/audit/audit.h"

#include <deque>
#include <mutex>

#include "internal/base/files.h"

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

}  // namespace

base::json::Ordered EntryToJSON(const Entry& e) {
  base::json::Ordered j = base::json::Ordered::object();
  j["time"] = base::FormatRFC3339(e.Time);
  j["source"] = e.Source;
  j["action"] = e.Action;
  if (!e.Detail.empty()) j["detail"] = e.Detail;
  j["status"] = e.Status;
  return j;
}

base::Result<Entry> EntryFromJSON(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  Entry e;
  base::json::ObjectReader r(*parsed, "audit.Entry");
  r.Field("source", e.Source);
  r.Field("action", e.Action);
  r.Field("detail", e.Detail);
  r.Field("status", e.Status);
  if (r.error()) return std::unexpected(*r.error());
  if (const base::json::Value* t = r.Raw("time")) {
    if (!t->is_string())
      return base::Failf("audit entry: time is a {}, not a text", base::json::TypeName(*t));
    auto when = base::ParseRFC3339(t->get<std::string>());
    if (!when) return base::WrapFail(std::move(when.error()), "audit entry: time");
    e.Time = *when;
  }
  return e;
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
  return base::AppendFile(path, line, 0600);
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
