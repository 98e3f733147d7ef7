// doc/API.md documents every route of the table under a heading of its own, and nothing else:
// a route cannot be added, removed or renamed without the reference following.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/server.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::api {
namespace {

// What the reference's route headings say: each "### `METHOD /path`" line as "METHOD /path",
// and the lines that begin like a route heading but are not in that form.
struct DocHeadings {
  std::multiset<std::string> routes;
  std::vector<std::string> malformed;
};

DocHeadings readDocHeadings(std::string_view text) {
  DocHeadings out;
  for (const auto& line : base::Split(text, "\n")) {
    if (!line.starts_with("### `")) continue;
    // The method in capitals, one blank, a path from the root, nothing after the closing quote.
    std::string_view inner(line);
    inner.remove_prefix(5);
    auto blank = inner.find(' ');
    bool ok = inner.size() > 1 && inner.back() == '`' && blank != std::string_view::npos &&
              blank > 0 && blank + 1 < inner.size() && inner[blank + 1] == '/';
    if (ok) {
      inner.remove_suffix(1);
      for (size_t i = 0; i < blank; ++i) ok = ok && inner[i] >= 'A' && inner[i] <= 'Z';
      ok = ok && inner.substr(blank + 1).find_first_of(" `") == std::string_view::npos;
    }
    if (ok) {
      out.routes.insert(std::string(inner));
    } else {
      out.malformed.push_back(line);
    }
  }
  return out;
}

// docDiff names every route the table has and the headings lack ("missing"), every heading no
// route answers ("extra"), each heading given twice and each malformed one; empty when the two
// agree.
std::vector<std::string> docDiff(const std::vector<RouteInfo>& table, const DocHeadings& doc) {
  std::set<std::string> want;
  for (const auto& r : table) want.insert(r.method + " " + r.pattern);
  std::vector<std::string> out;
  for (const auto& w : want) {
    if (!doc.routes.contains(w)) out.push_back("missing: " + w);
  }
  for (auto it = doc.routes.begin(); it != doc.routes.end(); it = doc.routes.upper_bound(*it)) {
    if (!want.contains(*it)) out.push_back("extra: " + *it);
    if (doc.routes.count(*it) > 1) out.push_back("twice: " + *it);
  }
  for (const auto& m : doc.malformed) out.push_back("malformed: " + m);
  return out;
}

TEST(ApiDocTest, EveryRouteHasItsHeadingAndEveryHeadingItsRoute) {
  testkit::TempDir dir;
  auto server = New(dir.Path(), "token");
  const auto table = server->Routes();
  ASSERT_FALSE(table.empty());
  const std::string doc = testkit::ReadFile(testkit::SourceDir() + "/doc/API.md");
  ASSERT_FALSE(doc.empty()) << "doc/API.md is missing or empty";
  EXPECT_EQ(docDiff(table, readDocHeadings(doc)), std::vector<std::string>{})
      << "doc/API.md and the route table (each area's routes in internal/api/*_handlers.cpp) "
         "differ";
}

// The comparison itself, on a small table: it must see each kind of difference, so that the
// test above cannot pass on a reference that has drifted.
TEST(ApiDocTest, TheComparisonNamesEachDifference) {
  const std::vector<RouteInfo> table = {{"GET", "/api/apps"}, {"DELETE", "/api/apps/{app}"}};
  struct Case {
    std::string name;
    std::string doc;
    std::vector<std::string> want;
  } cases[] = {
      {"agree", "# API\n### `GET /api/apps`\ntext\n### `DELETE /api/apps/{app}`\n", {}},
      {"missing", "### `GET /api/apps`\n", {"missing: DELETE /api/apps/{app}"}},
      {"renamed",
       "### `GET /api/apps`\n### `DELETE /api/app/{app}`\n",
       {"missing: DELETE /api/apps/{app}", "extra: DELETE /api/app/{app}"}},
      {"twice",
       "### `GET /api/apps`\n### `GET /api/apps`\n### `DELETE /api/apps/{app}`\n",
       {"twice: GET /api/apps"}},
      {"malformed",
       "### `GET /api/apps` (list)\n### `get /api/apps`\n### `GET  /api/apps`\n"
       "### `DELETE /api/apps/{app}`\n",
       {"missing: GET /api/apps", "malformed: ### `GET /api/apps` (list)",
        "malformed: ### `get /api/apps`", "malformed: ### `GET  /api/apps`"}},
      // Other headings and a route named in running text are no route headings.
      {"other text",
       "## Apps\n### Errors\nSee `GET /api/apps`.\n### `GET /api/apps`\n"
       "### `DELETE /api/apps/{app}`\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docDiff(table, readDocHeadings(c.doc)), c.want);
  }
}

}  // namespace
}  // namespace stavelin::api
