// The values that go into a new server's cloud-init user data: the node name, the node key's
// line, the Tailscale auth key (stored, or minted by Tailscale's API) and the registry address,
// given as four texts separated by NUL bytes. For values that pass the checks made before a
// server is created, no value escapes its place: the document is one that cloud-init's YAML
// reader accepts, it has the lines of the template, and every line without a value is the
// template's own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"
#include "internal/nodes/provision.h"
#include "internal/nodes/provision_internal.h"

using namespace stavelin;

namespace {

// yamlLines splits a document at every line break of YAML 1.1, the version cloud-init reads
// (besides \n, \r and \r\n also U+0085, U+2028 and U+2029); false when the text holds a
// character that YAML does not accept at all.
bool yamlLines(std::string_view text, std::vector<std::string>& lines) {
  if (!base::ValidUTF8(text)) return false;
  std::string line;
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    const char32_t c = r.value;
    const bool printable = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0x7E) ||
                           c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
                           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!printable) return false;
    if (c == 0xD && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (c == 0xA || c == 0xD || c == 0x85 || c == 0x2028 || c == 0x2029) {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  lines.push_back(std::move(line));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = base::Split(std::string_view(reinterpret_cast<const char*>(data), size),
                                 std::string_view("\0", 1));
  if (parts.size() != 4) return 0;
  const std::string& name = parts[0];
  // The node key's line is read from its file with the white space around it removed.
  const std::string key(base::TrimSpace(parts[1]));
  const std::string& auth = parts[2];
  const std::string& registry = parts[3];
  if (!gitserver::ValidRepoName(name) || !nodes::internal::oneLine(key) ||
      !nodes::internal::oneWord(auth) || !nodes::internal::oneLine(registry)) {
    return 0;
  }
  const std::vector<std::string> values = {"node-a", "ssh-ed25519 AAAA k", "tskey-auth-x",
                                           "10.0.0.1:5000"};
  std::vector<std::string> want, got;
  fuzz::Check(yamlLines(nodes::CloudInit(values[0], values[1], values[2], values[3]), want),
              "the template reads");
  fuzz::Check(yamlLines(nodes::CloudInit(name, key, auth, registry), got),
              "the user data holds only characters YAML accepts");
  fuzz::Check(got.size() == want.size(), "the user data has the template's lines");
  for (size_t i = 0; i < want.size(); ++i) {
    bool holds_value = false;
    for (const auto& v : values) holds_value = holds_value || want[i].find(v) != std::string::npos;
    if (!holds_value) fuzz::Check(got[i] == want[i], "a line without a value is the template's");
  }
  return 0;
}
