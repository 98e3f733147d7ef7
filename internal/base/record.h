#pragma once

// Field tables: a record's JSON keys are declared once, and the one table drives both the
// writer and the reader, so the two directions cannot drift apart.
//
//   const auto& JSONFields(const Node*) {
//     static const base::json::Fields t("state.Node",
//         base::json::Field{"name", &Node::Name},
//         base::json::Field{"port", &Node::Port, base::json::kOmitEmpty});
//     return t;
//   }
//
// A record that nests another (a member of type S, std::vector<S> or std::map<std::string, S>)
// finds S's table through JSONFields(const S*), looked up in S's namespace.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace stavelin::base::json {

// FieldOpts are how one field is written and read beyond its key.
struct FieldOpts {
  // Leave the key out when the value is empty: "", 0, false, an empty container, the zero Time.
  bool omit_empty = false;
  // Write a Time in the local time zone with its offset instead of in UTC (reading accepts both).
  bool local_time = false;
};
inline constexpr FieldOpts kOmitEmpty{.omit_empty = true};

// Field ties a record's member to its JSON key; a record's JSONFields lists them in the order
// they are written.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  FieldOpts opts = {};
};

// Spelled out for compilers without deduction for aggregates (clang before 17, used for fuzzing).
template <class R, class M>
Field(std::string_view, M R::*) -> Field<R, M>;
template <class R, class M>
Field(std::string_view, M R::*, FieldOpts) -> Field<R, M>;

template <class S>
concept HasFields = requires(const S* p) {
  JSONFields(p);
};

namespace record_internal {

// Which kind of member a field holds: an optional, a list or a map by name.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class M>
bool isEmpty(const M& v) {
  if constexpr (std::is_same_v<M, Time>) {
    return v == Time{};
  } else if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<M, Value>) {
    return v.is_null();
  } else if constexpr (IsVector<M>::value || IsMap<M>::value || std::is_same_v<M, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == M{};
  } else {
    return false;  // a nested record is never empty, as an encoder of structs treats it
  }
}

template <class M>
Ordered encode(const M& v);

inline const Time& valueOf(const Time& t) { return t; }
inline const Time& valueOf(const std::optional<Time>& t) { return *t; }

template <class S>
requires HasFields<S> Ordered encodeRecord(const S& s) {
  return JSONFields(static_cast<const S*>(nullptr)).Write(s);
}

template <class M>
Ordered encode(const M& v) {
  if constexpr (std::is_same_v<M, Time>) {
    return FormatRFC3339(v);
  } else if constexpr (std::is_same_v<M, Value>) {
    return Ordered(v);
  } else if constexpr (IsOptional<M>::value) {
    return v ? encode(*v) : Ordered();
  } else if constexpr (IsVector<M>::value) {
    Ordered a = Ordered::array();
    for (const auto& e : v) a.push_back(encode(e));
    return a;
  } else if constexpr (IsMap<M>::value) {
    Ordered o = Ordered::object();
    for (const auto& [k, e] : v) o[k] = encode(e);
    return o;
  } else if constexpr (HasFields<M>) {
    return encodeRecord(v);
  } else {
    return Ordered(v);
  }
}

// The word for a member type in a wrong-type error.
template <class M>
std::string typeWord() {
  if constexpr (std::is_same_v<M, std::string>)
    return "string";
  else if constexpr (std::is_same_v<M, bool>)
    return "bool";
  else if constexpr (std::is_same_v<M, int>)
    return "int";
  else if constexpr (std::is_same_v<M, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<M, double>)
    return "float64";
  else if constexpr (std::is_same_v<M, Time>)
    return "time.Time";
  else if constexpr (IsVector<M>::value)
    return "[]" + typeWord<typename M::value_type>();
  else if constexpr (IsMap<M>::value)
    return "map[string]" + typeWord<typename M::mapped_type>();
  else if constexpr (HasFields<M>)
    return std::string(JSONFields(static_cast<const M*>(nullptr)).type_name());
  else
    return "value";
}

// decode reads one present, non-null value into out and says whether it could; a wrong type is
// reported on rd under key (only the first error of a record is kept) and leaves out alone.
template <class M>
bool decode(ObjectReader& rd, std::string_view key, const Value& v, M& out);

template <class M>
void decodeField(ObjectReader& rd, std::string_view key, M& out) {
  const Value* v = rd.Raw(key);
  if (v == nullptr) return;
  (void)decode(rd, key, *v, out);  // the error, if any, is kept on rd
}

template <class M>
bool decode(ObjectReader& rd, std::string_view key, const Value& v, M& out) {
  auto wrong = [&](std::string_view want) {
    rd.TypeError(key, v, want);
    return false;
  };
  if constexpr (std::is_same_v<M, Value>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<M, Time>) {
    if (!v.is_string()) return wrong("time.Time");
    auto t = ParseRFC3339(v.get_ref<const std::string&>());
    if (!t) {
      rd.SetError(Wrap(std::move(t.error()), fmt::format("{}.{}", rd.type_name(), key)));
      return false;
    }
    out = *t;
    return true;
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type inner{};
    if (!decode(rd, key, v, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (HasFields<M>) {
    if (!v.is_object()) return wrong(typeWord<M>());
    const auto& table = JSONFields(static_cast<const M*>(nullptr));
    M item = out;
    if (auto read = table.ReadInto(v, item, rd.fold_case()); !read) {
      rd.SetError(std::move(read.error()));
      return false;
    }
    out = std::move(item);
    return true;
  } else if constexpr (IsVector<M>::value) {
    if (!v.is_array()) return wrong(typeWord<M>());
    M items;
    for (const auto& e : v) {
      typename M::value_type item{};
      if (!e.is_null() && !decode(rd, key, e, item)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  } else if constexpr (IsMap<M>::value) {
    if (!v.is_object()) return wrong(typeWord<M>());
    M items;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->is_null()) continue;
      typename M::mapped_type item{};
      if (!decode(rd, key, *it, item)) return false;
      items[it.key()] = std::move(item);
    }
    out = std::move(items);
    return true;
  } else {
    // Scalars go through a one-key object so that the reader's own range checks and wording
    // apply alike to fields and to the elements of containers.
    Value holder = Value::object();
    holder[std::string(key)] = v;
    ObjectReader inner(holder, rd.type_name());
    M got = out;
    inner.Field(key, got);
    if (auto read = inner.Status(); !read) {
      rd.SetError(std::move(read.error()));
      return false;
    }
    out = std::move(got);
    return true;
  }
}

}  // namespace record_internal

// Fields is the table of one record type R. The order of the fields is the order of the keys
// written; reading starts from the values the record already holds (its defaults), keeps them
// for absent and null keys, ignores unknown keys, and reports the first value of a wrong type
// while still reading the other fields.
template <class R, class... Ms>
class Fields {
 public:
  explicit Fields(std::string_view type_name, Field<R, Ms>... fields)
      : type_(type_name), fields_(fields...) {}

  [[nodiscard]] std::string_view type_name() const { return type_; }

  [[nodiscard]] Ordered Write(const R& r) const {
    Ordered j = Ordered::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& v = r.*(f.member);
                if (f.opts.omit_empty && record_internal::isEmpty(v)) return;
                using V = std::decay_t<decltype(v)>;
                if constexpr (record_internal::IsOptional<V>::value) {
                  if (!v) return;  // an absent optional is never written as null
                }
                if constexpr (std::is_same_v<V, Time> || std::is_same_v<V, std::optional<Time>>) {
                  if (f.opts.local_time) {
                    j[std::string(f.key)] = FormatRFC3339Local(record_internal::valueOf(v));
                    return;
                  }
                }
                j[std::string(f.key)] = record_internal::encode(v);
              }(),
              ...);
        },
        fields_);
    return j;
  }

  // Read decodes v over r's current values; the first error, if any.
  [[nodiscard]] Result<> Read(const Value& v, R& r) const { return ReadInto(v, r, false); }
  // ReadFolded is Read with keys matched case-insensitively when no key matches exactly.
  [[nodiscard]] Result<> ReadFolded(const Value& v, R& r) const { return ReadInto(v, r, true); }

  // Parse reads a JSON text into a default-constructed record; the record comes back with
  // whatever could be decoded also when an error comes with it.
  [[nodiscard]] WithError<R> Parse(std::string_view text) const {
    R r{};
    auto parsed = json::Parse(text);
    if (!parsed) return {std::move(r), parsed.error()};
    auto read = Read(*parsed, r);
    if (!read) return {std::move(r), std::move(read.error())};
    return {std::move(r), std::nullopt};
  }

  [[nodiscard]] Result<> ReadInto(const Value& v, R& r, bool fold_case) const {
    ObjectReader rd(v, std::string(type_), fold_case);
    std::apply(
        [&](const auto&... f) { (record_internal::decodeField(rd, f.key, r.*(f.member)), ...); },
        fields_);
    return rd.Status();
  }

 private:
  std::string_view type_;
  std::tuple<Field<R, Ms>...> fields_;
};

// Write and Read for any record with a table.
template <class R>
requires HasFields<R>
[[nodiscard]] Ordered ToJSON(const R& r) {
  return JSONFields(static_cast<const R*>(nullptr)).Write(r);
}

template <class R>
requires HasFields<R>
[[nodiscard]] WithError<R> FromJSON(std::string_view text) {
  return JSONFields(static_cast<const R*>(nullptr)).Parse(text);
}

}  // namespace stavelin::base::json
