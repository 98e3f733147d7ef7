#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

// The audit log: one JSON line per noteworthy event in audit.log of the data directory,
// appended by the daemon's tasks and read back, newest records last, for the API.
namespace stavelin::audit {

// Entry is one line of the audit log: when, which part of the system did what, and how it ended.
struct Entry {
  base::Time Time{};
  std::string Source;  // "api", "pipeline", "uptime", "backup" or "nodes"
  std::string Action;
  std::string Detail;  // left out of the line when empty
  int Status = 0;      // the HTTP status for "api"; otherwise 0 success, 1 failure

  bool operator==(const Entry&) const = default;
};

// The JSON keys of an Entry, in the order they are written.
inline const auto& JSONFields(const Entry*) {
  namespace json = base::json;
  static const json::Fields t("audit.Entry", json::Field{"time", &Entry::Time},
                              json::Field{"source", &Entry::Source},
                              json::Field{"action", &Entry::Action},
                              json::Field{"detail", &Entry::Detail, json::kOmitEmpty},
                              json::Field{"status", &Entry::Status});
  return t;
}

// Past this size the log is cut to its newer half before the next record is appended.
inline constexpr int64_t kMaxLogSize = 1 << 20;
// Lines longer than this (line break not counted) are passed over by Read.
inline constexpr size_t kMaxLineSize = 65535;

// EntryToJSON and EntryFromJSON are an Entry's JSON line; reading reports a wrong type or
// text that is not JSON.
[[nodiscard]] base::json::Ordered EntryToJSON(const Entry& e);
[[nodiscard]] base::Result<Entry> EntryFromJSON(std::string_view text);

// Log appends one record stamped with the time now. The data directory is not made. Records
// from several tasks of one process never interleave, and none is lost to a halving.
[[nodiscard]] base::Result<> Log(const std::string& data_dir, std::string_view source,
                                 std::string_view action, std::string_view detail, int status);

// Stamp is what stat tells of one state of the log. Two looks at the log with equal stamps
// saw the same bytes, where the first look found the stamp settled: every append changes the
// size, a halving puts a new file in place, and any other write sets the change time, which
// only the kernel sets, to the time of that write.
struct Stamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  bool operator==(const Stamp&) const = default;
};

// A write within one tick of the file system's clock after the last may leave the change time
// as it was; a stamp is settled once its change time is this much behind the clock, the
// coarsest file-system clock (two seconds) and to spare.
inline constexpr std::chrono::nanoseconds kSettle = std::chrono::seconds(3);

// Newest is what ReadNewest found: the last records, or that the log is as the caller saw it.
struct Newest {
  bool unchanged = false;      // the log is still as the stamp given says; no records read
  std::vector<Entry> entries;  // the last records, oldest first, when changed
  std::optional<Stamp> stamp;  // the state they were read from, if settled
};

// ReadNewest is Read for a caller that keeps what it made of the last records: where seen is
// the log's stamp now, it says unchanged at the cost of one stat; otherwise it reads the
// records and gives the stamp to keep with them, none when the log changed too lately to tell
// a next change by its stamp (or is missing). settle is kSettle but in tests.
[[nodiscard]] base::Result<Newest> ReadNewest(const std::string& data_dir, int n,
                                              const std::optional<Stamp>& seen,
                                              std::chrono::nanoseconds settle = kSettle);

// Read returns the last n records, oldest first; a missing log has none. Lines that do not
// decode, or are too long, are skipped. The log is read from its end, as far back as the n
// records go, so a log of any size costs what those records take.
[[nodiscard]] base::Result<std::vector<Entry>> Read(const std::string& data_dir, int n);

}  // namespace stavelin::audit
