#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/servicekind/servicekind.h"

// For tests: what a test says about the kinds of backing service as a whole (their words in a
// message, which of them have a server, a word that is none of them) comes from the kinds'
// table, so that a new kind is one more row there and no test holds a list of the old ones.
namespace stavelin::servicekind::testing {

// Words are the kinds' names as usage lines and the unknown-type error show them:
// "postgres|redis|s3".
inline std::string Words() { return base::Join(Names(), "|"); }

// UnknownKindError is the error for a word that names no kind: "unknown service type "<word>"
// (<Words>)".
inline std::string UnknownKindError(std::string_view word) {
  return "unknown service type \"" + std::string(word) + "\" (" + Words() + ")";
}

// NoKind is a word that names no kind, of the sort a user might try: the first of a few such
// words that the table does not hold.
inline std::string NoKind() {
  for (const char* word : {"mysql", "mongodb", "memcached", "cassandra"}) {
    if (Find(word) == nullptr) return word;
  }
  return "no-such-kind";
}

// Servers are the kinds with a server container of their own, by name: the rows of the
// data-services view.
inline std::vector<const Kind*> Servers() {
  std::vector<const Kind*> out;
  for (const auto& name : Names()) {
    if (const Kind* k = Find(name); !k->server.empty()) out.push_back(k);
  }
  return out;
}

}  // namespace stavelin::servicekind::testing
