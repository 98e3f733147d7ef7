/*
 * Looks kinds up in the kKinds table by name or by one of their keys with a linear scan, lists the
 * kinds' names or those an environment holds, each sorted, and cuts an image reference down to its
 * repository.
 */
#include "internal/servicekind/servicekind.h"

#include <algorithm>

namespace stavelin::servicekind {

const Kind* Find(std::string_view name) {
  for (const auto& k : kKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

const Kind* OwnerOf(std::string_view key) {
  for (const auto& k : kKinds) {
    if (std::ranges::find(k.keys, key) != k.keys.end()) return &k;
  }
  return nullptr;
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const auto& k : kKinds) out.emplace_back(k.name);
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> KindsIn(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& k : kKinds) {
    // Only the first key counts, so an env holding just S3_BUCKET gives no "s3".
    auto it = env.find(std::string(k.keys.front()));
    if (it != env.end() && !it->second.empty()) out.emplace_back(k.name);
  }
  std::ranges::sort(out);
  return out;
}

std::string_view Repository(std::string_view ref) {
  // A registry's port stands before the last slash; the tag after it.
  const auto slash = ref.rfind('/');
  const auto colon = ref.find(':', slash == std::string_view::npos ? 0 : slash);
  // The '@' of a digest cuts too. For "alpine@sha256:0123" the colon is at 13 and '@' at 6, so min
  // keeps "alpine". With neither, substr takes npos and returns the whole ref.
  return ref.substr(0, std::min(colon, ref.find('@')));
}

}  // namespace stavelin::servicekind
