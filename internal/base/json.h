#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace stavelin::base::json {

// Records are written from an ordered value, so keys come out in the record's documented
// order; a plain (sorted) value writes its keys in byte order, as maps are written.
using Ordered = nlohmann::ordered_json;
using Value = nlohmann::json;

// Write renders a value safe to embed in HTML: "<", ">", "&", U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD, integers never as floats; compact, or indented by two
// spaces per level. No final line break.
[[nodiscard]] std::string Write(const Ordered& v, bool indent = false);
[[nodiscard]] std::string Write(const Value& v, bool indent = false);

// Parse reads one JSON text; the error is the parser's message.
[[nodiscard]] Result<Value> Parse(std::string_view text);
// ParseOrdered is Parse that keeps the keys of objects in the order of the text.
[[nodiscard]] Result<Ordered> ParseOrdered(std::string_view text);

// ObjectReader decodes the fields of a record from a parsed object: an absent key or
// null keeps the field's current value (its default), unknown keys are ignored, and a value of
// the wrong type leaves that field alone and is reported as the first error while the other
// fields are still decoded.
class ObjectReader {
 public:
  // With fold_case, a key also matches case-insensitively (ASCII) when no key matches exactly,
  // as request bodies from hand-written clients need.
  ObjectReader(const Value& v, std::string type_name, bool fold_case = false);

  void Field(std::string_view key, std::string& out);
  void Field(std::string_view key, int& out);
  void Field(std::string_view key, int64_t& out);
  void Field(std::string_view key, bool& out);
  void Field(std::string_view key, double& out);
  void Field(std::string_view key, std::vector<std::string>& out);
  void Field(std::string_view key, std::map<std::string, std::string>& out);

  // The raw value of a key, or nullptr when absent or null.
  [[nodiscard]] const Value* Raw(std::string_view key) const;
  // Records the first decoding error (for fields decoded by hand).
  void TypeError(std::string_view key, const Value& got, std::string_view want);
  // Records an error found while decoding a field by hand; only the first one is kept.
  void SetError(Error e);

  [[nodiscard]] const std::string& type_name() const { return type_; }
  [[nodiscard]] bool fold_case() const { return fold_case_; }

  // Status is the first error recorded, or success when every field decoded.
  [[nodiscard]] Result<> Status() const {
    if (error_) return std::unexpected(*error_);
    return Ok();
  }

 private:
  const Value* obj_ = nullptr;
  std::string type_;
  bool fold_case_ = false;
  std::optional<Error> error_;
};

// TypeName is the JSON word for a value's type, as error messages use it ("string", "number").
[[nodiscard]] std::string TypeName(const Value& v);

}  // namespace stavelin::base::json
