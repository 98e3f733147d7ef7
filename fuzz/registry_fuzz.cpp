// The internal registry's answers that the garbage collection reads: the catalogue's list of
// repositories, a repository's list of tags, the creation time of a manifest or image, and the
// order in which tags are kept. Properties: a list written back reads the same; a creation
// time is the moment its text names, dated as the text dates it; the newest tags come first,
// tags without a time last, the registry's order kept among equals.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/deploy/registry_internal.h"

using namespace stavelin;
namespace json = base::json;

namespace {

void list(const json::Value& v, const char* key) {
  auto names = deploy::stringList(v, key);
  if (!names) {
    fuzz::Check(names.error().message.starts_with("json: cannot unmarshal "),
                "a refusal says what did not decode");
    return;
  }
  json::Value again = json::Value::object();
  again[key] = *names;
  auto back = deploy::stringList(json::Parse(json::Write(again)).value(), key);
  fuzz::Check(back && *back == *names, "a list written back reads the same");
}

void created(const json::Value& v) {
  const json::Value* c = v.is_object() && v.contains("created") ? &v["created"] : nullptr;
  auto got = deploy::parseCreated(c);
  if (!got || !*got) return;
  const std::string text = c->get<std::string>();
  auto at = base::ParseRFC3339(text);
  fuzz::Check(at && *at == (*got)->at, "the time is the moment the text names");
  fuzz::Check((*got)->date == text.substr(0, 10), "the date is the text's own");
  const json::Value written(base::FormatRFC3339((*got)->at));
  auto again = deploy::parseCreated(&written);
  fuzz::Check(again && *again && (*again)->at == (*got)->at, "a time written back reads the same");
}

// order reads an array of "created" values, one tag each, and sorts the tags that read.
void order(const json::Value& v) {
  if (!v.is_array()) return;
  std::vector<deploy::tagInfo> tags;
  for (size_t i = 0; i < v.size(); ++i) {
    auto c = deploy::parseCreated(&v[i]);
    if (!c) continue;
    tags.push_back(deploy::tagInfo{.tag = std::to_string(i), .digest = "", .created = *c});
  }
  std::vector<deploy::tagInfo> sorted = tags;
  deploy::newestFirst(sorted);
  fuzz::Check(sorted.size() == tags.size(), "every tag is kept in the order");
  for (size_t i = 1; i < sorted.size(); ++i) {
    const auto& a = sorted[i - 1];
    const auto& b = sorted[i];
    fuzz::Check(a.created || !b.created, "tags without a time come last");
    if (a.created && b.created) fuzz::Check(a.created->at >= b.created->at, "newest first");
    const bool equal = a.created.has_value() == b.created.has_value() &&
                       (!a.created || a.created->at == b.created->at);
    if (equal) fuzz::Check(std::stoul(a.tag) < std::stoul(b.tag), "equals keep their order");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Split(data, size);
  auto v = json::Parse(in.rest);
  if (!v) return 0;
  switch (in.selector % 4) {
    case 0:
      list(*v, "repositories");
      break;
    case 1:
      list(*v, "tags");
      break;
    case 2:
      created(*v);
      break;
    default:
      order(*v);
      break;
  }
  return 0;
}
