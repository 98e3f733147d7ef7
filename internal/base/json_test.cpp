#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace stavelin::base::json {
namespace {

TEST(JSONWriteTest, GoOutputRules) {
  Ordered v = Ordered::object();
  v["z"] = "<a & b>";
  v["a"] = 80;
  v["big"] = int64_t{9007199254740993};
  v["f"] = 1.5;
  v["list"] = Ordered::array();
  v["obj"] = Ordered::object();
  v["ctl"] = std::string("x\x01\n\t\"\\\xe2\x80\xa8", 9);
  v["bad"] = "\xff";
  EXPECT_EQ(
      Write(v),
      "{\"z\":\"\\u003ca \\u0026 b\\u003e\",\"a\":80,\"big\":9007199254740993,\"f\":1.5,"
      "\"list\":[],\"obj\":{},\"ctl\":\"x\\u0001\\n\\t\\\"\\\\\\u2028\",\"bad\":\"\\ufffd\"}");
}

// Floats as Go writes them: the shortest text that reads back the same, in plain notation from
// 1e-6 up to 1e21 and in exponent notation outside, with a one-digit negative exponent kept
// short. The text read again writes the same, so a stored file rewritten twice stays as it is.
TEST(JSONWriteTest, FloatsAsGoWritesThem) {
  struct Case {
    double value;
    std::string want;
  } cases[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.00001, "0.00001"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {1e-10, "1e-10"},
      {123456789.125, "123456789.125"},
      // Read again the text "-0" is the integer 0: the sign could never come back.
      {-0.0, "0"},
      {0.0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Write(Value(c.value)), c.want);
    auto again = Parse(c.want);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(Write(*again), c.want);
  }
}

TEST(JSONWriteTest, IndentedAndSortedMaps) {
  Value m = Value::object();
  m["b"] = 1;
  m["a"] = Value::array({1, "x"});
  EXPECT_EQ(Write(m, true), "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"b\": 1\n}");
}

TEST(ObjectReaderTest, KeepsDefaultsAndReportsWrongType) {
  auto v = Parse(R"({"name":"web","port":"80","on":true,"extra":1,"tags":null})");
  ASSERT_TRUE(v.has_value());
  std::string name = "def";
  int port = 22;
  bool on = false;
  std::vector<std::string> tags{"keep"};
  ObjectReader r(*v, "Thing");
  r.Field("name", name);
  r.Field("port", port);
  r.Field("on", on);
  r.Field("tags", tags);
  EXPECT_EQ(name, "web");
  EXPECT_EQ(port, 22);
  EXPECT_TRUE(on);
  EXPECT_EQ(tags, std::vector<std::string>{"keep"});
  auto status = r.Status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "json: cannot unmarshal string into field Thing.port of type int");
}

TEST(ParseTest, ReportsSyntaxAndAcceptsEscapes) {
  auto bad = Parse("{oops");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.find("[json"), std::string::npos);
  EXPECT_NE(bad.error().message.find("parse error"), std::string::npos);
  auto ok = Parse(R"({"a":"\u003cb\u003e"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"], "<b>");
}

TEST(ParseTest, ReplacesInvalidUTF8InsteadOfRefusingTheText) {
  // A Latin-1 "é" and a cut-off three-byte sequence inside strings.
  auto v = Parse("{\"appsDomain\":\"caf\xe9.example\",\"x\":\"a\xe2\x82\"}");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ((*v)["appsDomain"], "caf\xEF\xBF\xBD.example");
  EXPECT_EQ((*v)["x"], "a\xEF\xBF\xBD\xEF\xBF\xBD");
  auto o = ParseOrdered("[\"\xff\"]");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(Write(*o), "[\"\xEF\xBF\xBD\"]");
  EXPECT_FALSE(Parse("{\"a\":1,\xff}").has_value());  // outside a string it is still a syntax error
}

}  // namespace
}  // namespace stavelin::base::json
