#include "internal/base/json.h"

#include <charconv>
#include <cmath>

#include "internal/base/strings.h"

namespace stavelin::base::json {

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void writeString(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.value == 0xFFFD && r.size == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, r.size);
    }
    i += r.size;
  }
  out += '"';
}

void writeFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // A zero goes out without its sign: the reader takes "-0" for the integer 0, so the sign could
  // not come back, and a value written, read and written again must read the same.
  if (d == 0) {
    out += '0';
    return;
  }
  // As Go writes a float: the shortest text that reads back the same value, in plain notation
  // from 1e-6 up to 1e21 and in exponent notation outside that range, where a one-digit negative
  // exponent loses its leading zero ("1e-7", not "1e-07").
  const double abs = std::fabs(d);
  const bool exponent = abs < 1e-6 || abs >= 1e21;
  char buf[64];  // plain text is at most 21 digits before the point, or 6 zeros and 17 digits after
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d,
                               exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(p - buf);
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class J>
void writeValue(std::string& out, const J& v, bool indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      writeFloat(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      writeString(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        writeValue(out, e, indent, depth + 1);
      }
      if (indent) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        writeString(out, it.key());
        out += indent ? ": " : ":";
        writeValue(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out += '}';
      return;
    }
  }
}

// repairUTF8 replaces every byte that does not begin a valid UTF-8 sequence with U+FFFD, as the
// writer does, so that one stray Latin-1 byte in a stored file costs that character, not the
// whole file. Text that is already valid (nearly always) is not copied.
std::optional<std::string> repairUTF8(std::string_view text) {
  if (ValidUTF8(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    if (r.value == 0xFFFD && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, i, r.size);
    }
    i += r.size;
  }
  return out;
}

std::string parseMessage(const std::exception& e) {
  std::string m = e.what();
  // nlohmann prefixes its messages with an exception tag that means nothing to a reader.
  if (!m.empty() && m[0] == '[') {
    if (auto at = m.find("] "); at != std::string::npos) m = m.substr(at + 2);
  }
  return m;
}

}  // namespace

std::string Write(const Ordered& v, bool indent) {
  std::string out;
  writeValue(out, v, indent, 0);
  return out;
}

std::string Write(const Value& v, bool indent) {
  std::string out;
  writeValue(out, v, indent, 0);
  return out;
}

Result<Value> Parse(std::string_view text) {
  auto repaired = repairUTF8(text);
  if (repaired) text = *repaired;
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(parseMessage(e));
  }
}

Result<Ordered> ParseOrdered(std::string_view text) {
  auto repaired = repairUTF8(text);
  if (repaired) text = *repaired;
  try {
    return Ordered::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(parseMessage(e));
  }
}

std::string TypeName(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

ObjectReader::ObjectReader(const Value& v, std::string type_name, bool fold_case)
    : type_(std::move(type_name)), fold_case_(fold_case) {
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null()) {
    error_ = Error{.message = fmt::format("json: cannot unmarshal {} into value of type {}",
                                          TypeName(v), type_)};
  }
}

const Value* ObjectReader::Raw(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() && fold_case_) {
    for (auto f = obj_->begin(); f != obj_->end(); ++f) {
      if (equalFoldASCII(f.key(), key)) {
        it = f;
        break;
      }
    }
  }
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

void ObjectReader::SetError(Error e) {
  if (!error_) error_ = std::move(e);
}

void ObjectReader::TypeError(std::string_view key, const Value& got, std::string_view want) {
  if (error_) return;
  std::string what = TypeName(got);
  if (got.is_number()) what = "number " + got.dump();
  error_ = Error{.message = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                        what, type_, key, want)};
}

void ObjectReader::Field(std::string_view key, std::string& out) {
  const Value* v = Raw(key);
  if (v == nullptr) return;
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
}

void ObjectReader::Field(std::string_view key, int64_t& out) {
  const Value* v = Raw(key);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return TypeError(key, *v, "int64");
    out = static_cast<int64_t>(v->get<uint64_t>());
    return;
  }
  if (!v->is_number_integer()) return TypeError(key, *v, "int64");
  out = v->get<int64_t>();
}

void ObjectReader::Field(std::string_view key, int& out) {
  const Value* v = Raw(key);
  if (v == nullptr) return;
  if (!v->is_number_integer() && !v->is_number_unsigned()) return TypeError(key, *v, "int");
  if (v->is_number_unsigned() ? v->get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)
                              : (v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX)) {
    return TypeError(key, *v, "int");
  }
  out = static_cast<int>(v->get<int64_t>());
}

void ObjectReader::Field(std::string_view key, bool& out) {
  const Value* v = Raw(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
}

void ObjectReader::Field(std::string_view key, double& out) {
  const Value* v = Raw(key);
  if (v == nullptr) return;
  if (!v->is_number()) return TypeError(key, *v, "float64");
  out = v->get<double>();
}

void ObjectReader::Field(std::string_view key, std::vector<std::string>& out) {
  const Value* v = Raw(key);
  if (v == nullptr) return;
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (!e.is_string()) return TypeError(key, e, "string");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
}

void ObjectReader::Field(std::string_view key, std::map<std::string, std::string>& out) {
  const Value* v = Raw(key);
  if (v == nullptr) return;
  if (!v->is_object()) return TypeError(key, *v, "map[string]string");
  std::map<std::string, std::string> items;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) continue;
    if (!it->is_string()) return TypeError(key, *it, "string");
    items[it.key()] = it->get<std::string>();
  }
  out = std::move(items);
}

}  // namespace stavelin::base::json
