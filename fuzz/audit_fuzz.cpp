// The audit log as the API reads it back: any text in audit.log of a scratch data directory.
// Properties: at most the records asked for come back, each writes out and reads back the
// same, and a record appended after any text, however damaged, is read back as the newest.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/audit/audit.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

using namespace stavelin;

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Split(data, size);
  const std::string& dir = fuzz::ScratchDir();
  const std::string path = dir + "/audit.log";
  if (!base::WriteFile(path, in.rest, 0600)) std::abort();
  const int n = 1 + in.selector % 8;
  auto got = audit::Read(dir, n);
  fuzz::Check(got.has_value(), "a log that can be read reads");
  fuzz::Check(got->size() <= static_cast<size_t>(n), "at most the records asked for");
  for (const audit::Entry& e : *got) {
    auto back = audit::EntryFromJSON(base::json::Write(audit::EntryToJSON(e)));
    fuzz::Check(back && *back == e, "a record writes out and reads back the same");
  }
  if (!audit::Log(dir, "api", "POST /api/apps/web/restart", "after the damage", 200)) std::abort();
  auto last = audit::Read(dir, 1);
  fuzz::Check(last && last->size() == 1 && last->back().Action == "POST /api/apps/web/restart" &&
                  last->back().Detail == "after the damage" && last->back().Status == 200,
              "a record appended after any text is the newest one read");
  return 0;
}
