#include "internal/base/record.h"

#include <gtest/gtest.h>

namespace stavelin::base::json {
namespace {

struct Port {
  std::string Name;
  int Number = 0;
};

const auto& JSONFields(const Port*) {
  static const Fields t("test.Port", Field{"name", &Port::Name}, Field{"number", &Port::Number});
  return t;
}

struct Box {
  std::string Name = "box";
  int Size = 7;
  int64_t Big = 0;
  bool On = false;
  double Ratio = 0;
  Time When{};
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Env;
  std::optional<int> Limit;
  std::vector<Port> Ports;
  std::map<std::string, Port> Named;
  Value Extra;
};

const auto& JSONFields(const Box*) {
  static const Fields t(
      "test.Box", Field{"name", &Box::Name}, Field{"size", &Box::Size},
      Field{"big", &Box::Big, kOmitEmpty}, Field{"on", &Box::On, kOmitEmpty},
      Field{"ratio", &Box::Ratio, kOmitEmpty}, Field{"when", &Box::When, kOmitEmpty},
      Field{"tags", &Box::Tags, kOmitEmpty}, Field{"env", &Box::Env, kOmitEmpty},
      Field{"limit", &Box::Limit}, Field{"ports", &Box::Ports, kOmitEmpty},
      Field{"named", &Box::Named, kOmitEmpty}, Field{"extra", &Box::Extra, kOmitEmpty});
  return t;
}

TEST(RecordTest, WritesInTableOrderAndOmitsEmpty) {
  EXPECT_EQ(Write(ToJSON(Box{})), R"({"name":"box","size":7})");

  auto when = ParseRFC3339("2026-08-02T08:00:00.5Z");
  ASSERT_TRUE(when);
  Box b{.Name = "a<b",
        .Size = 0,
        .Big = 1LL << 40,
        .On = true,
        .Ratio = 0.25,
        .When = *when,
        .Tags = {"x"},
        .Env = {{"B", "2"}, {"A", "1"}},
        .Limit = 3,
        .Ports = {{.Name = "web", .Number = 80}},
        .Named = {{"db", {.Name = "pg", .Number = 5432}}},
        .Extra = Value::parse(R"({"k":[1]})")};
  EXPECT_EQ(Write(ToJSON(b)),
            R"({"name":"a\u003cb","size":0,"big":1099511627776,"on":true,"ratio":0.25,)"
            R"("when":"2026-08-02T08:00:00.5Z","tags":["x"],"env":{"A":"1","B":"2"},"limit":3,)"
            R"("ports":[{"name":"web","number":80}],"named":{"db":{"name":"pg","number":5432}},)"
            R"("extra":{"k":[1]}})");
}

TEST(RecordTest, RoundTripsEveryMemberType) {
  auto when = ParseRFC3339("2026-01-02T03:04:05Z");
  ASSERT_TRUE(when);
  Box b{.Name = "n",
        .Size = -4,
        .Big = -(1LL << 50),
        .On = true,
        .Ratio = 1.5,
        .When = *when,
        .Tags = {"a", "b"},
        .Env = {{"K", "V"}},
        .Limit = 0,
        .Ports = {{.Name = "p", .Number = 1}, {.Name = "q", .Number = 2}},
        .Named = {{"x", {.Name = "y", .Number = 9}}},
        .Extra = Value::parse("[true]")};
  auto back = FromJSON<Box>(Write(ToJSON(b)));
  ASSERT_FALSE(back.error) << back.error->message;
  EXPECT_EQ(Write(ToJSON(back.value)), Write(ToJSON(b)));
  EXPECT_EQ(back.value.Limit, std::optional<int>(0));
}

TEST(RecordTest, ReadKeepsDefaultsAndReportsFirstWrongType) {
  struct Case {
    std::string text;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {R"({"unknown":1,"size":null})", ""},
      {R"({"size":"big","name":"kept"})",
       "json: cannot unmarshal string into field test.Box.size of type int"},
      {R"({"size":4294967296})",
       "json: cannot unmarshal number 4294967296 into field test.Box.size of type int"},
      {R"({"ports":[{"number":"x"}]})",
       "json: cannot unmarshal string into field test.Port.number of type int"},
      {R"({"ports":{}})",
       "json: cannot unmarshal object into field test.Box.ports of type []test.Port"},
      {R"({"tags":["a",2]})",
       "json: cannot unmarshal number 2 into field test.Box.tags of type string"},
      {R"({"when":"2026-13-01T00:00:00Z"})", "test.Box.when: "},
      {R"([1])", "json: cannot unmarshal array into value of type test.Box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = FromJSON<Box>(c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(got.error);
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->message.substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(got.value.Size, 7);  // a wrong or absent value keeps the default
  }
  auto mixed = FromJSON<Box>(R"({"size":"x","name":"later","tags":["t"]})");
  ASSERT_TRUE(mixed.error);
  EXPECT_EQ(mixed.value.Name, "later");  // the other fields are still read
  EXPECT_EQ(mixed.value.Tags, std::vector<std::string>{"t"});
}

TEST(RecordTest, ReadFoldedMatchesKeysWithoutCasePreferringExact) {
  auto v = Parse(R"({"NAME":"folded","Size":3,"size":5})");
  ASSERT_TRUE(v);
  Box b;
  EXPECT_TRUE(JSONFields(&b).ReadFolded(*v, b));
  EXPECT_EQ(b.Name, "folded");
  EXPECT_EQ(b.Size, 5);
  Box plain;
  EXPECT_TRUE(JSONFields(&plain).Read(*v, plain));
  EXPECT_EQ(plain.Name, "box");
}

// Counts, sizes and times kept as int64 hold the whole 64-bit range, alone and inside
// containers, and write back as the same digits; one past either end is a wrong value.
struct Wide {
  int64_t One = 0;
  std::optional<int64_t> Maybe;
  std::vector<int64_t> List;
  std::map<std::string, int64_t> ByName;
};

const auto& JSONFields(const Wide*) {
  static const Fields t("test.Wide", Field{"one", &Wide::One}, Field{"maybe", &Wide::Maybe},
                        Field{"list", &Wide::List, kOmitEmpty},
                        Field{"byName", &Wide::ByName, kOmitEmpty});
  return t;
}

TEST(RecordTest, Int64FieldsHoldTheirWholeRange) {
  const std::string limits =
      R"({"one":9223372036854775807,"maybe":-9223372036854775808,)"
      R"("list":[-9223372036854775808,0,9223372036854775807],"byName":{"x":9223372036854775807}})";
  auto got = FromJSON<Wide>(limits);
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.value.One, INT64_MAX);
  EXPECT_EQ(got.value.Maybe, INT64_MIN);
  EXPECT_EQ(got.value.List, (std::vector<int64_t>{INT64_MIN, 0, INT64_MAX}));
  EXPECT_EQ(got.value.ByName.at("x"), INT64_MAX);
  EXPECT_EQ(Write(ToJSON(got.value)), limits);

  for (std::string text :
       {R"({"one":9223372036854775808})", R"({"one":-9223372036854775809})",
        R"({"list":[1,18446744073709551615]})", R"({"maybe":2.5})", R"({"byName":{"x":1e3}})"}) {
    SCOPED_TRACE(text);
    auto bad = FromJSON<Wide>(text);
    ASSERT_TRUE(bad.error);
    EXPECT_TRUE(bad.error->message.starts_with("json: cannot unmarshal number "))
        << bad.error->message;
    EXPECT_NE(bad.error->message.find(" of type int64"), std::string::npos) << bad.error->message;
    EXPECT_EQ(bad.value.One, 0);
  }
}

}  // namespace
}  // namespace stavelin::base::json
