// What the docker client prints and the system reads: `docker stats` lines, `docker inspect`
// of a container's state and of an image's exposed ports, `docker port` bindings and
// `docker ps` rows. Properties: what a reader takes in, written back as docker writes it,
// reads back the same; a later stats line of a container wins; the lowest exposed TCP port is
// chosen whatever else the image exposes; the two readers of `docker ps` rows agree.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/api/api_internal.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/broker/broker_internal.h"
#include "internal/deploy/deploy_internal.h"
#include "internal/metrics/metrics_internal.h"
#include "internal/pipeline/history.h"
#include "internal/pipeline/settings.h"

using namespace stavelin;
namespace json = base::json;

namespace {

std::string statsLine(const std::string& name, const metrics::StatKV& kv) {
  json::Value v = json::Value::object();
  v["Name"] = name;
  v["CPUPerc"] = kv.CPU;
  v["MemPerc"] = kv.Mem;
  v["MemUsage"] = kv.Usage;
  return json::Write(v) + "\n";
}

void stats(std::string_view out, unsigned char selector) {
  auto got = metrics::internal::parseStats(out).containers;
  std::string again;
  for (const auto& [name, kv] : got) again += statsLine(name, kv);
  auto reread = metrics::internal::parseStats(again);
  fuzz::Check(reread.containers == got && reread.unreadable == 0,
              "stats written back read the same");
  // Each sample is a fresh reading: the last line of a container is the one that counts.
  const std::string name = got.empty() || (selector & 1) ? "app-web" : got.begin()->first;
  const metrics::StatKV latest{"1.00%", "2.00%", "3MiB / 4GiB"};
  auto later = metrics::internal::parseStats(std::string(out) + "\n" + statsLine(name, latest));
  got[name] = latest;
  fuzz::Check(later.containers == got, "a later line of a container wins");
}

bool sameState(const deploy::ContainerState& a, const deploy::ContainerState& b) {
  return a.known == b.known && a.gone == b.gone && a.status == b.status &&
         a.restarting == b.restarting && a.exit_code == b.exit_code && a.restarts == b.restarts &&
         a.oom_killed == b.oom_killed && a.error == b.error;
}

void inspectState(std::string_view out) {
  auto st = deploy::parseContainerState(out);
  fuzz::Check(!st.gone, "an answer never says the container is gone");
  if (!st.known) return;
  json::Value state = json::Value::object();
  state["Status"] = st.status;
  state["Restarting"] = st.restarting;
  state["ExitCode"] = st.exit_code;
  state["OOMKilled"] = st.oom_killed;
  state["Error"] = st.error;
  auto again = deploy::parseContainerState(fmt::format("{} {}\n", st.restarts, json::Write(state)));
  fuzz::Check(sameState(again, st), "a state written back reads the same");
}

void exposedPorts(std::string_view out, unsigned char selector) {
  const int port = pipeline::lowestExposedPort(out);
  fuzz::Check(port >= 0 && port <= 65535, "a chosen port is a TCP port");
  auto v = json::Parse(base::TrimSpace(out));
  if (!v || !v->is_object()) {
    fuzz::Check(port == 0, "only an object names ports");
    return;
  }
  fuzz::Check(pipeline::lowestExposedPort(json::Write(*v)) == port,
              "the ports written back give the same choice");
  const int other = 1 + (selector * 257) % 65535;
  json::Value udp = *v;
  udp[fmt::format("{}/udp", other)] = json::Value::object();
  fuzz::Check(pipeline::lowestExposedPort(json::Write(udp)) == port, "UDP ports are passed over");
  json::Value tcp = *v;
  tcp[fmt::format("{}/tcp", other)] = json::Value::object();
  const int want = port == 0 ? other : std::min(port, other);
  fuzz::Check(pipeline::lowestExposedPort(json::Write(tcp)) == want, "the lowest TCP port wins");
}

void portBindings(std::string_view out) {
  auto ports = broker::redisPorts(out);
  fuzz::Check(ports.size() <= base::Split(out, "\n").size(), "at most one port a line");
  // docker port prints one binding a line, IPv4 and IPv6 alike.
  std::string again;
  for (int p : ports) again += fmt::format("0.0.0.0:{}\n[::]:{}\n", p, p);
  std::vector<int> twice;
  for (int p : ports) twice.insert(twice.end(), {p, p});
  fuzz::Check(broker::redisPorts(again) == twice, "bindings written back read the same");
}

void psRows(std::string_view out) {
  auto rows = broker::fleetRows(out);
  // The status page reads the same `docker ps` format line by line: both readers agree on every
  // line that has a tab.
  size_t k = 0;
  for (const auto& raw : base::Split(out, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.find('\t') == std::string_view::npos) continue;
    fuzz::Check(k < rows.size(), "every line with a tab is a row");
    auto o = api::containerRow(line, {});
    const auto& row = rows[k++];
    fuzz::Check(o["name"] == row.at("name") && o["status"] == row.at("status"),
                "both readers give the same name and status");
    fuzz::Check(row.contains("image") == o.contains("image") &&
                    (!row.contains("image") || o["image"] == row.at("image")),
                "both readers give the same image");
  }
  fuzz::Check(k == rows.size(), "no row comes from a line without a tab");
  std::string again;
  for (const auto& row : rows) {
    again += row.at("name") + "\t" + row.at("status");
    if (row.contains("image")) again += "\t" + row.at("image");
    again += "\n";
  }
  fuzz::Check(broker::fleetRows(again) == rows, "rows written back read the same");
}

void imageRef(std::string_view out) {
  const std::string sha = pipeline::parseImageSHA("web", std::string(out));
  fuzz::Check(sha.find(':') == std::string::npos, "the tag is what follows the last colon");
  fuzz::Check(pipeline::parseImageSHA("web", "registry.local:5000/web:" + sha + "\n") == sha,
              "a tag reads back from a full reference");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Split(data, size);
  switch (in.selector % 6) {
    case 0:
      stats(in.rest, in.selector >> 3);
      break;
    case 1:
      inspectState(in.rest);
      break;
    case 2:
      exposedPorts(in.rest, in.selector);
      break;
    case 3:
      portBindings(in.rest);
      break;
    case 4:
      psRows(in.rest);
      break;
    default:
      imageRef(in.rest);
      break;
  }
  return 0;
}
