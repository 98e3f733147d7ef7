#include "internal/state/nodes.h"

#include <gtest/gtest.h>

#include "internal/testkit/testkit.h"

namespace stavelin::state {
namespace {

TEST(NodesTest, AddReplaceRemoveFind) {
  testkit::TempDir dir;
  auto none = FindNode(dir.Path(), "a");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(AddNode(dir.Path(), Node{.Name = "a", .Address = "root@10.0.0.1"}).has_value());
  ASSERT_TRUE(
      AddNode(dir.Path(), Node{.Name = "b", .Address = "root@10.0.0.2", .Port = 2200}).has_value());
  ASSERT_TRUE(AddNode(dir.Path(), Node{.Name = "a", .Address = "ops@10.0.0.9", .HTTPPort = 8080})
                  .has_value());
  auto nodes = LoadNodes(dir.Path());
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0],
            (Node{.Name = "a", .Address = "ops@10.0.0.9", .Port = 22, .HTTPPort = 8080}));
  EXPECT_EQ((*nodes)[1].Port, 2200);
  EXPECT_EQ(testkit::ReadFile(dir.Sub("nodes.json")),
            "[\n  {\n    \"name\": \"a\",\n    \"address\": \"ops@10.0.0.9\",\n    \"port\": 22,\n"
            "    \"httpPort\": 8080\n  },\n  {\n    \"name\": \"b\",\n    \"address\": "
            "\"root@10.0.0.2\",\n"
            "    \"port\": 2200\n  }\n]\n");

  auto b = FindNode(dir.Path(), "b");
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->Address, "root@10.0.0.2");

  std::string before = testkit::ReadFile(dir.Sub("nodes.json"));
  auto missing = RemoveNode(dir.Path(), "zz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no such node zz");
  EXPECT_EQ(testkit::ReadFile(dir.Sub("nodes.json")), before);

  ASSERT_TRUE(RemoveNode(dir.Path(), "a").has_value());
  ASSERT_TRUE(RemoveNode(dir.Path(), "b").has_value());
  EXPECT_EQ(testkit::ReadFile(dir.Sub("nodes.json")), "[]\n");
}

TEST(NodesTest, BrokenFileFailsEveryOperation) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("nodes.json"), "[{\"name\":");
  EXPECT_FALSE(LoadNodes(dir.Path()).has_value());
  EXPECT_FALSE(AddNode(dir.Path(), Node{.Name = "x"}).has_value());
  EXPECT_FALSE(FindNode(dir.Path(), "x").has_value());
  EXPECT_EQ(testkit::ReadFile(dir.Sub("nodes.json")), "[{\"name\":")
      << "nothing rewrites a broken file";
  testkit::WriteFile(dir.Sub("nodes.json"), R"([{"name":"x","hcloudID":"12"}])");
  EXPECT_FALSE(LoadNodes(dir.Path()).has_value());
}

// Every operation's error names the file, before the decoder's own words.
TEST(NodesTest, ErrorsNameTheFile) {
  struct Case {
    std::string name;
    std::string text;
    std::string want_inner;
  };
  std::vector<Case> cases = {
      {"not JSON", "[{\"name\":", "parse error at line 1, column 10: "},
      {"not a list", R"({"name":"x"})", "json: cannot unmarshal object into value of type []Node"},
      {"wrong type", R"([{"name":"x","port":"22"}])", "json: cannot unmarshal string into "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::WriteFile(dir.Sub("nodes.json"), c.text);
    const std::string want = dir.Sub("nodes.json") + ": " + c.want_inner;
    auto loaded = LoadNodes(dir.Path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message.starts_with(want)) << loaded.error().message;
    auto found = FindNode(dir.Path(), "x");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message, loaded.error().message);
    auto removed = RemoveNode(dir.Path(), "x");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().message, loaded.error().message);
  }
}

TEST(NodesTest, AllFieldsRoundTrip) {
  testkit::TempDir dir;
  Node n{.Name = "n",
         .Address = "root@h",
         .Port = 22,
         .HTTPPort = 81,
         .HTTPSPort = 444,
         .PublicIP = "5.6.7.8",
         .HcloudID = 123456789012,
         .Type = "cpx22",
         .Reserved = true};
  ASSERT_TRUE(SaveNodes(dir.Path(), {n}).has_value());
  auto back = LoadNodes(dir.Path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, std::vector<Node>{n});
}

}  // namespace
}  // namespace stavelin::state
