// The plain text of a secret set as it comes out of its age file. Properties: the pairs read
// from any text write out and read back the same, a later line of a key wins, and the pairs
// that a set can be given reach a container unchanged: the environment file handed to
// `docker run --env-file`, read by docker's rules, gives back exactly those pairs.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/strings.h"
#include "internal/deploy/env_file.h"
#include "internal/secrets/secrets_internal.h"

using namespace stavelin;
using Map = std::map<std::string, std::string>;

namespace {

// dockerEnvFile reads an environment file as the docker client does: lines of at most 65535
// bytes, blanks before a line dropped, empty lines and lines starting with "#" passed over, the
// name ending at the first "=" and holding no blank; a line without "=" takes its value from
// docker's own environment, which no file of ours may rely on. False when docker would refuse
// the file.
bool dockerEnvFile(std::string_view text, Map& out) {
  for (const auto& raw : base::Split(text, "\n")) {
    if (raw.size() > 65535) return false;
    std::string_view line = raw;
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    const std::string_view name = line.substr(0, eq);
    if (name.find_first_of(" \t\r\n\v\f") != std::string_view::npos) return false;
    out.insert_or_assign(std::string(name), std::string(line.substr(eq + 1)));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Map set = secrets::parsePlaintext(text);
  fuzz::Check(secrets::parsePlaintext(secrets::formatPlaintext(set)) == set,
              "a set written out reads back the same");
  const std::string key = set.empty() ? "LATE" : set.rbegin()->first;
  Map later = secrets::parsePlaintext(std::string(text) + "\n" + key + "=late value");
  set[key] = "late value";
  fuzz::Check(later == set, "a later line of a key wins");

  Map valid;
  for (const auto& [k, v] : set) {
    if (secrets::validateKV(k, v)) valid.emplace(k, v);
  }
  fuzz::Check(secrets::parsePlaintext(secrets::formatPlaintext(valid)) == valid,
              "pairs a set takes read back the same");
  Map docker;
  fuzz::Check(dockerEnvFile(deploy::envFileText(valid), docker) && docker == valid,
              "pairs a set takes reach the container unchanged");
  return 0;
}
