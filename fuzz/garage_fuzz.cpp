// What Garage's command line prints: `garage status`, whose node ID lays out the store, and
// `garage key create`, whose key ID and secret become an app's credentials. Properties: a node
// ID is a hex field that begins a line, from the first line that has one; a key's values are
// whole trimmed lines' values, the last of a label wins, and lines written as Garage writes them
// read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/strings.h"
#include "internal/broker/broker_internal.h"

using namespace stavelin;

namespace {

// idOf is the node ID that a line of the status table offers, or "".
std::string idOf(std::string_view line) {
  auto fields = base::Fields(line);
  if (!fields.empty() && fields[0].size() >= 16 && broker::isHex(fields[0])) return fields[0];
  return "";
}

void status(std::string_view out) {
  const std::string id = broker::parseGarageNodeID(out);
  const auto lines = base::Split(out, "\n");
  // The first line that offers an ID gives it; no line before it offers one.
  std::string first;
  for (const auto& line : lines) {
    first = idOf(line);
    if (!first.empty()) break;
  }
  fuzz::Check(id == first, "the node ID comes from the first line that has one");
  // A table printed after the output's own lines does not change an ID already found.
  const std::string table =
      "==== HEALTHY NODES ====\n"
      "ID                Hostname  Address         Tags  Zone  Capacity  DataAvail  Version\n"
      "563e1ac825ee3323  garage    127.0.0.1:3901  []    dc1   1.0 GB    10 GB      v2.3.0\n";
  const std::string after = broker::parseGarageNodeID(std::string(out) + "\n" + table);
  fuzz::Check(after == (id.empty() ? "563e1ac825ee3323" : id), "an earlier ID is kept");
}

void key(std::string_view out) {
  const broker::GarageKey k = broker::parseGarageKey(out);
  for (const std::string* v : {&k.id, &k.secret}) {
    fuzz::Check(v->find('\n') == std::string::npos, "a value stays on its line");
    fuzz::Check(base::TrimSpace(*v) == *v, "a value is trimmed");
  }
  const std::string again = "==== ACCESS KEY INFORMATION ====\nKey ID:              " + k.id +
                            "\nKey name:            web\nSecret key:          " + k.secret +
                            "\nCreated:             " + "2026-06-01 10:00:00.000 +00:00\n";
  fuzz::Check(broker::parseGarageKey(again) == k, "a key written as Garage writes it reads back");
  const broker::GarageKey later = broker::parseGarageKey(
      std::string(out) + "\nAccess key ID: GK31c2f218a2e44f485b94239e\nSecret key: b892c0665f\n");
  fuzz::Check(later == broker::GarageKey{"GK31c2f218a2e44f485b94239e", "b892c0665f"},
              "the last line of a label wins");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Split(data, size);
  if (in.selector & 1) {
    key(in.rest);
  } else {
    status(in.rest);
  }
  return 0;
}
