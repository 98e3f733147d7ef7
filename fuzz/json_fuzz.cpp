// The JSON reader and every stored record read through it. Properties: whatever the reader
// accepts, the writer writes and the reader accepts again unchanged; a record decoded from any
// text writes out and decodes back to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/apps/config.h"
#include "internal/apps/lifecycle.h"
#include "internal/audit/audit.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/cron/cron.h"
#include "internal/dns/dns.h"
#include "internal/domains/domains.h"
#include "internal/hcloud/hcloud.h"
#include "internal/pipeline/history.h"
#include "internal/pipeline/pipeline.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"
#include "internal/uptime/uptime.h"

using namespace stavelin;
namespace json = base::json;

namespace {

// roundTrip decodes v into R and checks that R's own output decodes to the same output.
template <class R>
void roundTrip(const json::Value& v) {
  R r{};
  if (JSONFields(&r).Read(v, r)) return;  // refused: only safety is under test
  std::string once = json::Write(json::ToJSON(r));
  auto back = json::FromJSON<R>(once);
  fuzz::Check(!back.error, "a record's own output decodes");
  fuzz::Check(json::Write(json::ToJSON(back.value)) == once, "a record's output is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Split(data, size);
  auto v = json::Parse(in.rest);
  if (!v) return 0;
  std::string compact = json::Write(*v);
  auto again = json::Parse(compact);
  fuzz::Check(again.has_value(), "the writer's output parses");
  fuzz::Check(json::Write(*again) == compact, "write(parse(write(v))) is write(v)");
  auto indented = json::Parse(json::Write(*v, true));
  fuzz::Check(indented && json::Write(*indented) == compact, "indented output is the same value");

  switch (in.selector % 12) {
    case 0: {
      auto cfg = state::ConfigFromJSON(in.rest);
      auto back = state::ConfigFromJSON(json::Write(state::ConfigToJSON(cfg.value)));
      fuzz::Check(!back.error && back.value == cfg.value, "config.json round trip");
      break;
    }
    case 1:
      roundTrip<state::Node>(*v);
      break;
    case 2:
      roundTrip<audit::Entry>(*v);
      break;
    case 3:
      roundTrip<apps::Config>(*v);
      break;
    case 4:
      roundTrip<domains::Domain>(*v);
      break;
    case 5:
      roundTrip<pipeline::Job>(*v);
      break;
    case 6:
      roundTrip<pipeline::BuildMeta>(*v);
      break;
    case 7:
      roundTrip<dns::Record>(*v);
      break;
    case 8:
      roundTrip<cron::Job>(*v);
      break;
    case 9:
      roundTrip<apps::Info>(*v);
      break;
    case 10:
      roundTrip<hcloud::Server>(*v);
      break;
    default:
      roundTrip<uptime::ProbeResult>(*v);
      break;
  }
  return 0;
}
