#include "internal/ui/ui.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/servicekind/servicekind.h"
#include "internal/testkit/testkit.h"
#include "internal/ui/embedded.h"

namespace stavelin::ui {
namespace {

std::string readSource(const std::string& name) {
  std::ifstream in(testkit::SourceDir() + "/internal/ui/static/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string embeddedFile(std::string_view name) {
  for (const auto& f : embedded::Files()) {
    if (f.name == name) return std::string(f.data);
  }
  ADD_FAILURE() << "no embedded " << name;
  return "";
}

TEST(Handler, ServesTheThreeFilesAndNothingElse) {
  auto handler = Handler();
  struct Case {
    std::string method, path;
    int status;
    std::string type, file;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "index.html"},
      {"HEAD", "/", 200, "text/html; charset=utf-8", "index.html"},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8", "app.js"},
      {"GET", "/style.css", 200, "text/css; charset=utf-8", "style.css"},
      {"GET", "/index.html", 301, "", ""},
      {"GET", "/app.css", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/api/apps", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/static/app.js", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/app.js/", 404, "text/plain; charset=utf-8", ""},
      {"PUT", "/api/apps", 404, "text/plain; charset=utf-8", ""},
      {"POST", "/app.js", 405, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    httplib::Response res;
    handler(req, res);
    EXPECT_EQ(res.status, c.status);
    if (!c.type.empty()) {
      EXPECT_EQ(res.get_header_value("Content-Type"), c.type);
    }
    if (!c.file.empty()) {
      EXPECT_EQ(res.body, embeddedFile(c.file));
    }
    if (c.status == 301) {
      EXPECT_EQ(res.get_header_value("Location"), "/");
    }
  }
}

// The page and its style sheet are their sources byte for byte; the script is its source after
// the kinds of backing service, which the build writes from their table, so that the page names
// the kinds that the table holds and no copy of them.
TEST(Embedded, HoldsTheSourceFilesAndTheScriptTheKindsOfService) {
  ASSERT_EQ(embedded::Files().size(), 3u);
  for (const auto& f : embedded::Files()) {
    SCOPED_TRACE(std::string(f.name));
    std::string source = readSource(std::string(f.name));
    ASSERT_FALSE(source.empty());
    if (f.name != "app.js") {
      EXPECT_EQ(f.data, source);
      continue;
    }
    ASSERT_TRUE(f.data.ends_with(source));
    const std::string_view before = f.data.substr(0, f.data.size() - source.size());
    // Strict mode holds only where its words open the script.
    EXPECT_TRUE(before.starts_with("\"use strict\";\n")) << before;
    constexpr std::string_view kDeclaration = "\nconst SERVICE_KINDS = ";
    const auto at = before.find(kDeclaration);
    ASSERT_NE(at, std::string_view::npos) << before;
    const auto from = at + kDeclaration.size();
    const auto end = before.find(";\n", from);
    ASSERT_NE(end, std::string_view::npos) << before;
    nlohmann::json want = nlohmann::json::array();
    for (const auto& name : servicekind::Names()) {
      const auto* kind = servicekind::Find(name);
      want.push_back({{"name", name},
                      {"keys", std::vector<std::string>(kind->keys.begin(), kind->keys.end())}});
    }
    EXPECT_EQ(nlohmann::json::parse(before.substr(from, end - from)), want);
  }
}

}  // namespace
}  // namespace stavelin::ui
