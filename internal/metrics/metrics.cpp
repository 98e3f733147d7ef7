#include "internal/metrics/metrics.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <utility>

#include "internal/apps/placement.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/ticker.h"
#include "internal/deploy/deployer.h"
#include "internal/metrics/metrics_internal.h"
#include "internal/state/nodes.h"

namespace stavelin::metrics {

namespace {

const std::vector<std::string> kStatsArgs = {"stats", "--no-stream", "--format", "{{json .}}"};

// What the cache compares: the file's modification time, and its size, since two appends
// within one tick of the file system's clock leave the time unchanged.
struct FileStamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stampOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<int64_t>(st.st_size)};
}

struct cacheEntry {
  std::string path;
  FileStamp mod;
  int limit = 0;
  std::vector<Sample> samples;
};

// Guards cache.
std::mutex cache_mu;
std::optional<cacheEntry> cache;

std::vector<Sample> lastN(const std::vector<Sample>& all, int limit) {
  if (static_cast<size_t>(limit) >= all.size()) return all;
  return {all.end() - limit, all.end()};
}

// statLine is one line of `docker stats --format {{json .}}`, the fields kept of it.
struct statLine {
  std::string Name;
  std::string CPUPerc;
  std::string MemPerc;
  std::string MemUsage;
};
const auto& JSONFields(const statLine*) {
  namespace json = base::json;
  static const json::Fields t("metrics.statLine", json::Field{"Name", &statLine::Name},
                              json::Field{"CPUPerc", &statLine::CPUPerc},
                              json::Field{"MemPerc", &statLine::MemPerc},
                              json::Field{"MemUsage", &statLine::MemUsage});
  return t;
}

// readLine is one reading, or why the line is none.
base::Result<statLine> readLine(std::string_view line) {
  auto v = base::json::Parse(line);
  if (!v) return std::unexpected(std::move(v.error()));
  statLine got;
  if (auto read = JSONFields(&got).Read(*v, got); !read) return std::unexpected(read.error());
  if (got.Name.empty()) return base::Failf("a line without a Name: {}", line);
  return got;
}

}  // namespace

namespace internal {

std::string path(const std::string& data_dir) { return base::JoinPath(data_dir, "metrics.log"); }

ParsedStats parseStats(std::string_view out) {
  ParsedStats got;
  for (const auto& raw : base::Split(out, "\n")) {
    auto line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto read = readLine(line);
    if (!read) {
      if (got.unreadable++ == 0) got.first_error = read.error().message;
      continue;
    }
    got.containers[read->Name] = StatKV{read->CPUPerc, read->MemPerc, read->MemUsage};
  }
  return got;
}

std::map<std::string, StatKV> statsOn(base::Result<base::Command> cmd,
                                      std::chrono::milliseconds limit, std::string_view where) {
  if (!cmd) return {};
  cmd->timeout = limit;
  cmd->new_process_group = true;  // the time-out also ends what ssh or docker started
  auto out = base::Run(*cmd);
  // A machine that does not answer in time is left out of this minute, and said so: the others
  // are read all the same.
  if (out.timed_out) base::Logf("metrics: {}", out.error->message);
  if (!out.ok()) return {};
  auto got = parseStats(out.out);
  // Lines that are no reading are said once for the machine, so that a docker whose answer
  // changed shape shows as that, not as containers that quietly stopped being measured.
  if (got.unreadable > 0) {
    base::Logf("metrics: {}: {} line{} of docker stats did not read and {} left out, the first: {}",
               where, got.unreadable, got.unreadable == 1 ? "" : "s",
               got.unreadable == 1 ? "was" : "were", got.first_error);
  }
  return std::move(got.containers);
}

std::vector<Sample> remoteStats(const std::string& data_dir, const SampleOptions& opts) {
  auto nodes = state::LoadNodes(data_dir);
  if (!nodes) return {};
  std::vector<Sample> samples;
  const base::Time now = opts.now();
  for (const auto& node : *nodes) {
    // Only the node key can fail here, and it is the same for every node.
    auto placed = apps::PlaceRegistered(data_dir, node);
    if (!placed) return {};
    auto got = statsOn(placed->Deployer.Docker(kStatsArgs), opts.stats_limit, "node " + node.Name);
    if (got.empty()) continue;
    samples.push_back(Sample{now, node.Name, std::move(got)});
  }
  return samples;
}

void rotate(const std::string& file) {
  auto data = base::ReadFile(file);
  if (!data) return;
  size_t cut = data->find('\n', data->size() / 2);
  std::string_view rest;
  if (cut != std::string::npos) rest = std::string_view(*data).substr(cut + 1);
  // Whole, as every state file is written (through a link to where the log is kept); a write
  // that fails leaves the old file in place.
  (void)base::WriteFileAtomic(file, rest, 0600, file + ".tmp");
}

base::Result<std::vector<Sample>> readAll(const std::string& data_dir) {
  const std::string file = path(data_dir);
  if (!base::Exists(file)) return std::vector<Sample>{};
  auto data = base::ReadFile(file);
  if (!data) return std::unexpected(std::move(data.error()));
  std::vector<Sample> samples;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.size() > kMaxLine) return base::Failf("reading {}: token too long", file);
    if (base::TrimSpace(line).empty()) continue;
    auto s = base::json::FromJSON<Sample>(line);
    if (s.error) continue;
    samples.push_back(std::move(s.value));
  }
  return samples;
}

}  // namespace internal

std::map<std::string, StatKV> Stats(std::chrono::milliseconds limit) {
  return internal::statsOn(deploy::Deployer{}.Docker(kStatsArgs), limit, "the control node");
}

base::Result<> SampleOnce(const std::string& data_dir, const SampleOptions& opts) {
  std::vector<Sample> samples;
  samples.push_back(Sample{opts.now(), "", Stats(opts.stats_limit)});
  for (auto& s : internal::remoteStats(data_dir, opts)) samples.push_back(std::move(s));

  const std::string file = internal::path(data_dir);
  if (auto st = stampOf(file); st && st->size > kRotateSize) internal::rotate(file);

  std::string lines;
  for (const auto& s : samples) {
    lines += base::json::Write(base::json::ToJSON(s));
    lines += '\n';
  }
  // One write: a reader sees whole minutes, and a failed write leaves no half line behind.
  return base::AppendFile(file, lines, 0600);
}

void Loop(std::stop_token stop, const std::string& data_dir, std::chrono::milliseconds interval,
          const SampleOptions& opts) {
  base::RunEvery(stop, interval, [&] {
    (void)SampleOnce(data_dir, opts);  // a failed minute is dropped; the next one tries again
  });
}

base::Result<std::vector<Sample>> Read(const std::string& data_dir, int limit) {
  if (limit < 0) limit = 0;
  const std::string file = internal::path(data_dir);
  if (auto st = stampOf(file)) {
    std::lock_guard lock(cache_mu);
    if (cache && cache->path == file && cache->mod == *st && cache->limit >= limit) {
      return lastN(cache->samples, limit);
    }
  }
  auto all = internal::readAll(data_dir);
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<Sample> kept = lastN(*all, limit);
  if (auto st = stampOf(file)) {
    std::lock_guard lock(cache_mu);
    cache = cacheEntry{file, *st, limit, kept};
  }
  return kept;
}

}  // namespace stavelin::metrics
