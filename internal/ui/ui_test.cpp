#include "internal/ui/ui.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <string>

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
      EXPECT_EQ(res.body, readSource(c.file));
    }
    if (c.status == 301) {
      EXPECT_EQ(res.get_header_value("Location"), "/");
    }
  }
}

TEST(Embedded, HoldsTheSourceFilesByteForByte) {
  ASSERT_EQ(embedded::Files().size(), 3u);
  for (const auto& f : embedded::Files()) {
    SCOPED_TRACE(std::string(f.name));
    std::string source = readSource(std::string(f.name));
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(f.data, source);
  }
}

}  // namespace
}  // namespace stavelin::ui
