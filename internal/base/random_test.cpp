#include "internal/base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace stavelin::base {
namespace {

TEST(RandomTest, HexAndNamesHaveTheirLengthAlphabetAndDiffer) {
  struct Case {
    std::string name;
    Result<std::string> (*make)(size_t);
    size_t n, length;
    std::string alphabet;
  } cases[] = {
      {"hex", &RandomHex, 24, 48, "0123456789abcdef"},
      {"name", &RandomName, 10, 10,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
      {"long name", &RandomName, 100, 100,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      auto v = c.make(c.n);
      ASSERT_TRUE(v) << v.error().message;
      EXPECT_EQ(v->size(), c.length);
      EXPECT_EQ(v->find_first_not_of(c.alphabet), std::string::npos) << *v;
      seen.insert(*v);
    }
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(c.make(0).value_or("x"), "");
  }
}

}  // namespace
}  // namespace stavelin::base
