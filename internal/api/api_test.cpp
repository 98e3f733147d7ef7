// The layers every route shares: security headers, the bearer token, the audit of changes,
// routing on the escaped path, redirects, HEAD, request bodies and replies.

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api_internal.h"
#include "internal/api/test_support.h"
#include "internal/base/exec.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/secrets.h"

namespace stavelin::api {
namespace {

using testing::ApiFixture;
using testing::kToken;

class CoreTest : public ApiFixture {};

const std::map<std::string, std::string> kSecurity = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy", "default-src 'self'"},
};

// seenOnce tells whether a reply's head carries the field once, with the value given.
bool seenOnce(std::string_view head, const std::string& name, const std::string& value) {
  std::string field = "\r\n" + name + ": " + value + "\r\n";
  size_t at = head.find(field);
  return at != std::string_view::npos && head.find(field, at + 1) == std::string_view::npos;
}

TEST_F(CoreTest, EveryReplyCarriesTheSecurityHeadersOnce) {
  struct Case {
    std::string name, method, path;
    bool token;
    int status;
  } cases[] = {
      {"dashboard", "GET", "/", false, 200},
      {"refused", "GET", "/api/keys", false, 401},
      {"answered", "GET", "/api/keys", true, 200},
      {"redirect", "GET", "//api/keys", false, 301},
      {"no route", "PUT", "/api/apps", true, 404},
      {"handler error", "DELETE", "/api/apps/Web/env/X", true, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call(c.method, c.path, "", c.token);
    EXPECT_EQ(res.status, c.status);
    for (const auto& [name, value] : kSecurity) {
      int seen = 0;
      for (const auto& [k, v] : res.headers) {
        if (base::ToLower(k) == base::ToLower(name)) {
          ++seen;
          EXPECT_EQ(v, value);
        }
      }
      EXPECT_EQ(seen, 1) << name;
    }
  }
  // The replies that the HTTP server makes itself carry them too.
  struct Raw {
    std::string name, request;
    int status;
  } raws[] = {
      {"framing refused", "GET /api/keys HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       414},
      {"version not served", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"OPTIONS of the server", "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
  };
  for (const auto& c : raws) {
    SCOPED_TRACE(c.name);
    std::string reply = raw(c.request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply;
    std::string_view head = std::string_view(reply).substr(0, reply.find("\r\n\r\n") + 2);
    for (const auto& [name, value] : kSecurity) EXPECT_TRUE(seenOnce(head, name, value)) << reply;
  }
}

TEST_F(CoreTest, BearerTokenMustMatchExactly) {
  struct Case {
    std::string name, header;
    int status;
  } cases[] = {
      {"none", "", 401},
      {"small b", std::string("bearer ") + kToken, 401},
      {"two blanks", std::string("Bearer  ") + kToken, 401},
      {"other scheme", std::string("Basic ") + kToken, 401},
      {"token and more", std::string("Bearer ") + kToken + "x", 401},
      {"shorter token", std::string("Bearer ") + std::string(kToken).substr(1), 401},
      // The header is read as sent, never unescaped.
      {"escaped", std::string("%42earer%20") + kToken, 401},
      {"right", std::string("Bearer ") + kToken, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::HttpRequest req{.url = url("/api/keys")};
    if (!c.header.empty()) req.headers.emplace_back("Authorization", c.header);
    auto res = base::HttpDo(req);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res->body, "{\"error\":\"missing or invalid bearer token\"}\n");
      EXPECT_EQ(res->Header("Content-Type"), "application/json");
    }
  }
  // What the HTTP parser would trim away before the check can see it.
  EXPECT_FALSE(bearerOK(std::string("Bearer ") + kToken + " ", kToken));
  EXPECT_FALSE(bearerOK("Bearer ", ""));
  EXPECT_TRUE(bearerOK(std::string("Bearer ") + kToken, kToken));
}

TEST_F(CoreTest, TokenIsCheckedBeforeTheAppName) {
  EXPECT_EQ(call("DELETE", "/api/apps/Web/env/X", "", false).status, 401);
  auto bad = call("DELETE", "/api/apps/Web/env/X");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid app name\"}\n");
  EXPECT_EQ(call("GET", "/api/apps/" + std::string(64, 'a') + "/env").status, 400);
  // A name of the longest length passes the rule: it is then looked for, and there is none.
  EXPECT_EQ(call("GET", "/api/apps/" + std::string(63, 'a') + "/env").status, 404);
}

TEST_F(CoreTest, ChangesAreAuditedWithTheirFinalStatus) {
  EXPECT_EQ(call("POST", "/api/apps", "{}", false).status, 401);
  EXPECT_EQ(call("GET", "/api/keys", "", false).status, 401);
  EXPECT_EQ(call("HEAD", "/api/keys").status, 200);
  EXPECT_EQ(call("POST", "/not-api", "{}").status, 404);
  EXPECT_EQ(call("POST", "/api/apps", "{\"name\":\"web\"}").status, 201);
  EXPECT_EQ(call("DELETE", "/api/apps/web/env/A%2FB").status, 200);
  // A signed-in change of a path no route claims is what the client did, refused or not.
  EXPECT_EQ(call("POST", "/api/nothing", "{}").status, 404);
  auto entries = auditEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Source, "api");
  EXPECT_EQ(entries[0].Action, "POST /api/apps");
  EXPECT_EQ(entries[0].Status, 201);
  EXPECT_EQ(entries[0].Detail, "");
  // The action holds the decoded path.
  EXPECT_EQ(entries[1].Action, "DELETE /api/apps/web/env/A/B");
  EXPECT_EQ(entries[1].Status, 200);
  EXPECT_EQ(entries[2].Action, "POST /api/nothing");
  EXPECT_EQ(entries[2].Status, 404);
}

// Anyone who reaches the port may ask for changes without a token, as fast as the server
// answers: none of it may push a signed-in client's entry out of the audit log, which keeps
// only its newer half past 1 MiB. The refusals are counted in the daemon's log instead.
TEST_F(CoreTest, UnauthenticatedFloodKeepsTheSignedInEntries) {
  ASSERT_EQ(call("POST", "/api/apps", "{\"name\":\"web\"}").status, 201);
  const auto size_before = std::filesystem::file_size(data_ + "/audit.log");
  ::testing::internal::CaptureStderr();
  // Enough entries of about 90 bytes each to fill the log past 1 MiB twice over, pipelined on
  // a few connections: refused ones, a wrong token, and paths no route claims.
  const std::vector<std::string> kinds = {
      "POST /api/apps HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
      "DELETE /api/apps/web HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n\r\n",
      "POST /api/no/such/route HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
  };
  constexpr int kPerConnection = 8000;
  int sent = 0;
  for (const auto& kind : kinds) {
    std::string batch;
    for (int i = 0; i < kPerConnection - 1; ++i) batch += kind;
    std::string last = kind;
    batch += last.insert(last.find("\r\n") + 2, "Connection: close\r\n");
    base::UniqueFd fd(connect());
    std::thread writer([&] { testing::sendText(fd.Get(), batch); });
    std::string text;
    testing::readFor(fd.Get(), text, "", std::chrono::seconds(60));
    writer.join();
    size_t replies = 0;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1)) {
      ++replies;
    }
    EXPECT_EQ(replies, static_cast<size_t>(kPerConnection));
    sent += kPerConnection;
  }
  EXPECT_EQ(call("POST", "/api/apps", "{\"name\":\"shop\"}").status, 201);

  auto entries = auditEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "POST /api/apps");
  EXPECT_EQ(entries[0].Status, 201);
  EXPECT_EQ(entries[1].Action, "POST /api/apps");
  EXPECT_EQ(entries[1].Status, 201);
  EXPECT_LT(std::filesystem::file_size(data_ + "/audit.log"), size_before + 200);

  // The count goes to the daemon's log in a few lines; the last of them as the server goes.
  http_->Close();
  serving_.join();
  http_.reset();
  server_.reset();
  std::string log = ::testing::internal::GetCapturedStderr();
  size_t counted = 0;
  size_t lines = 0;
  for (const auto& line : base::Split(log, "\n")) {
    auto at = line.find("api: ");
    if (at == std::string::npos || line.find("without a valid token") == std::string::npos)
      continue;
    ++lines;
    counted += std::stoul(line.substr(at + 5));
  }
  EXPECT_EQ(counted, static_cast<size_t>(sent)) << log;
  EXPECT_LE(lines, 3u) << log;
  EXPECT_NE(log.find("(the latest \"POST /api/no/such/route\" answered 404, from 127.0.0.1)"),
            std::string::npos)
      << log;
}

TEST_F(CoreTest, RoutesMatchOnTheEscapedPath) {
  ASSERT_EQ(call("POST", "/api/apps", "{\"name\":\"web\"}").status, 201);
  struct Case {
    std::string name, method, path;
    int status;
    std::string body;
  } cases[] = {
      // An escaped slash stays inside its segment, so it reaches the app-name check.
      {"escaped slash in app", "DELETE", "/api/apps/a%2Fb/env/K", 400,
       "{\"error\":\"invalid app name\"}\n"},
      {"escaped letters", "GET", "/api/apps/w%65b/env", 200, "[]\n"},
      {"escaped literal", "GET", "/api/%6beys", 200, "[]\n"},
      {"trailing slash", "GET", "/api/keys/", 404, "404 page not found\n"},
      {"unknown api path", "GET", "/api/nothing", 404, "404 page not found\n"},
      {"method no route has", "PUT", "/api/apps", 404, "404 page not found\n"},
      {"empty segment value", "GET", "/api/apps//env", 301, ""},
      // An absolute URI is routed by its path as sent; a target that is no path has no route,
      // nor the dashboard.
      {"absolute URI", "GET", "http://y/api/%6beys", 200, "[]\n"},
      {"absolute URI with an escaped slash", "DELETE", "http://y/api/apps/a%2Fb/env/K", 400,
       "{\"error\":\"invalid app name\"}\n"},
      {"no path", "GET", "api/keys", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply =
        raw(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
            "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply;
    if (!c.body.empty()) {
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << reply;
    }
  }
}

TEST_F(CoreTest, UncleanPathsRedirectToTheirCleanForm) {
  struct Case {
    std::string method, path, location;
  } cases[] = {
      {"GET", "//api//keys?x=1&y", "/api/keys?x=1&y"},
      {"GET", "/api/./keys", "/api/keys"},
      {"GET", "/api/apps/../keys", "/api/keys"},
      {"GET", "/api/keys/./", "/api/keys/"},
      {"POST", "/api/../api/apps", "/api/apps"},
      {"GET", "http://y//api/keys?x", "/api/keys?x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The redirect comes before the route and its token check; the change carries the token
    // so that it is kept in the audit log.
    std::string token =
        c.method == "GET" ? "" : "Authorization: Bearer " + std::string(kToken) + "\r\n";
    std::string reply = raw(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n" + token +
                            "Connection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 301 ")) << reply;
    EXPECT_NE(reply.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << reply;
  }
  auto entries = auditEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "POST /api/../api/apps");
  EXPECT_EQ(entries[0].Status, 301);
}

TEST_F(CoreTest, RedirectsStayOnThisSite) {
  struct Case {
    std::string name, path, location;
  } cases[] = {
      {"backslash after the slash", "/\\evil.example/.", "/%5Cevil.example"},
      {"backslash after a dot segment", "/./\\evil.example", "/%5Cevil.example"},
      {"backslashes and slashes", "//\\\\evil.example//.", "/%5C%5Cevil.example"},
      {"escaped backslash", "/%5Cevil.example/.", "/%5Cevil.example"},
      {"empty segments", "///evil.example/.", "/evil.example"},
      {"query", "/api/./keys?next=\\\\evil", "/api/keys?next=%5C%5Cevil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = raw("GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 301 ")) << reply;
    auto at = reply.find("\r\nLocation: ");
    ASSERT_NE(at, std::string::npos) << reply;
    std::string location = reply.substr(at + 12, reply.find("\r\n", at + 12) - at - 12);
    EXPECT_EQ(location, c.location);
    // As a browser reads it: tabs and line breaks dropped, backslashes taken for slashes.
    std::string seen;
    for (char ch : location) {
      if (ch == '\t' || ch == '\r' || ch == '\n') continue;
      seen += ch == '\\' ? '/' : ch;
    }
    EXPECT_TRUE(seen.starts_with('/') && !seen.starts_with("//")) << seen;
  }
}

TEST_F(CoreTest, HeadAnswersLikeGetWithoutBody) {
  auto get = call("GET", "/api/certs");
  auto head = call("HEAD", "/api/certs");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(call("HEAD", "/api/certs", "", false).status, 401);
  EXPECT_TRUE(auditEntries().empty());
}

TEST_F(CoreTest, RequestBodies) {
  const std::string big(kMaxBody + 10, ' ');
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"name\":";
    s += "1";
    return s + std::string(static_cast<size_t>(depth), '}');
  };
  struct Case {
    std::string name, body;
    int status;
    std::string reply;
  } cases[] = {
      {"capital keys", "{\"NAME\":\"one\"}", 201, "{\"name\":\"one\"}\n"},
      {"unknown keys", "{\"name\":\"two\",\"color\":[1,{}]}", 201, "{\"name\":\"two\"}\n"},
      {"value then more than a mebibyte", "{\"name\":\"three\"}" + big + "junk", 201,
       "{\"name\":\"three\"}\n"},
      {"value past the limit", "{\"name\":\"four\",\"pad\":\"" + big + "\"}", 413,
       "{\"error\":\"request body over the limit of 1 MiB (1048576 bytes)\"}\n"},
      {"wrong type", "{\"name\":5}", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"malformed", "{\"name\":", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"not an object", "[\"five\"]", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"empty", "", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"blanks", "  \n", 400, "{\"error\":\"invalid JSON\"}\n"},
      // Well inside the size limit, and deep enough to run a thread out of stack in the
      // parser's copies.
      {"nested too deeply", nested(116000), 400, "{\"error\":\"invalid JSON\"}\n"},
      {"nested within bounds",
       "{\"name\":\"deep\",\"pad\":" + std::string(kMaxBodyDepth - 1, '[') +
           std::string(kMaxBodyDepth - 1, ']') + "}",
       201, "{\"name\":\"deep\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call("POST", "/api/apps", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
  }
}

// pathOf fills a route's pattern with path values that pass every check before the body.
std::string pathOf(const RouteInfo& route) {
  const std::map<std::string, std::string> values = {{"{app}", "web"},
                                                     {"{name}", "n1"},
                                                     {"{type}", "postgres"},
                                                     {"{host}", "web.example"},
                                                     {"{key}", "K"}};
  std::string path = route.pattern;
  for (const auto& [word, value] : values) {
    for (auto at = path.find(word); at != std::string::npos; at = path.find(word)) {
      path.replace(at, word.size(), value);
    }
  }
  return path;
}

// A body whose value runs past the limit is answered 413 with words that say the limit, on
// every route that reads a body, however the route answers a body it cannot read otherwise,
// and nothing of the request is done.
TEST_F(CoreTest, ABodyOverTheLimitIsAnswered413OnEveryRouteThatReadsOne) {
  ASSERT_TRUE(gitserver::CreateRepo(data_, "web").has_value());
  // The routes that change something without a body (DELETE /api/dns reads its query).
  const std::set<std::string> bodiless = {"POST /api/apps/{app}/restart",
                                          "POST /api/nodes/{name}/update",
                                          "POST /api/nodes/{name}/reboot",
                                          "POST /api/nodes/{name}/docker-prune",
                                          "POST /api/backup/now",
                                          "POST /api/backup/verify",
                                          "POST /api/backup/verify-pitr",
                                          "DELETE /api/apps/{app}",
                                          "DELETE /api/apps/{app}/jobs/{name}",
                                          "DELETE /api/apps/{app}/cert",
                                          "DELETE /api/apps/{app}/env/{key}",
                                          "DELETE /api/apps/{app}/services/{type}",
                                          "DELETE /api/apps/{app}/domains/{host}",
                                          "DELETE /api/keys/{name}",
                                          "DELETE /api/nodes/{name}",
                                          "DELETE /api/dns"};
  const std::string over = "{\"name\":\"" + std::string(kMaxBody, 'a') + "\"}";
  size_t tried = 0;
  for (const auto& route : server_->Routes()) {
    if (route.method == "GET" || bodiless.contains(route.method + " " + route.pattern)) continue;
    SCOPED_TRACE(route.method + " " + route.pattern);
    ++tried;
    auto res = call(route.method, pathOf(route), over);
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, "{\"error\":\"request body over the limit of 1 MiB (1048576 bytes)\"}\n");
  }
  EXPECT_EQ(tried, 20u);
  // No route went on to its work: none ran docker (a service of the app's own, for one).
  EXPECT_TRUE(fakes_.Calls("docker").empty());
  for (const auto& e : auditEntries()) EXPECT_EQ(e.Status, 413) << e.Action;
}

// The route table lists the 69 routes, in the order they are matched; each is served behind
// the token.
TEST_F(CoreTest, RoutesListTheTableThatIsServed) {
  auto routes = server_->Routes();
  ASSERT_EQ(routes.size(), 69u);
  EXPECT_EQ(routes.front().method + " " + routes.front().pattern, "GET /api/apps");
  EXPECT_EQ(routes.back().method + " " + routes.back().pattern, "GET /api/audit");
  std::set<std::string> seen;
  for (const auto& route : routes) {
    SCOPED_TRACE(route.method + " " + route.pattern);
    EXPECT_TRUE(seen.insert(route.method + " " + route.pattern).second);
    auto res = call(route.method, pathOf(route), "", false);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "{\"error\":\"missing or invalid bearer token\"}\n");
  }
}

TEST(ValueScannerTest, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::vector<std::string> pieces;
    std::optional<size_t> end;
  } cases[] = {
      {{"  {\"a\":\"}\\\"{\"}", "rest"}, 14},
      {{"{\"a\":[1,", "2]}", "x"}, 11},
      {{"\"str\\\\\"tail"}, 7},
      {{"123 "}, 3},
      {{"tr", "ue"}, std::nullopt},
      {{"{\"open\":"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces[0]);
    ValueScanner s;
    std::optional<size_t> end;
    for (const auto& p : c.pieces) {
      if ((end = s.Feed(p))) break;
    }
    EXPECT_EQ(end, c.end);
  }
  ValueScanner word;
  EXPECT_FALSE(word.Feed("true").has_value());
  EXPECT_EQ(word.Finish(), 4u);
}

// A change and the requests after it share one connection. The handler stops reading after
// the body's first value; the rest of the body is dropped, never read as a request.
TEST_F(CoreTest, AChangeKeepsItsConnectionForTheNextRequest) {
  const std::string auth = "Authorization: Bearer " + std::string(kToken) + "\r\n";
  std::string body = "{\"name\":\"kept\"}GET /api/keys HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string reply =
      raw("POST /api/apps HTTP/1.1\r\nHost: x\r\n" + auth +
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
          "GET /api/apps HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 201 ")) << reply;
  size_t second = reply.find("HTTP/1.1 ", 5);
  ASSERT_NE(second, std::string::npos) << reply;
  EXPECT_EQ(reply.substr(0, second).find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.substr(second).starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_NE(reply.find("\"name\":\"kept\"", second), std::string::npos) << reply;
  EXPECT_EQ(reply.find("HTTP/1.1 ", second + 5), std::string::npos) << reply;
}

TEST_F(CoreTest, KeptAliveConnectionServesSeveralRequests) {
  std::string one = "GET /api/certs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                    std::string(kToken) + "\r\n\r\n";
  std::string reply =
      raw(one + one + "GET /api/certs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = reply.find("HTTP/1.1 200 ");
  size_t second = reply.find("HTTP/1.1 200 ", first + 1);
  EXPECT_EQ(first, 0u);
  EXPECT_NE(second, std::string::npos);
  EXPECT_NE(reply.find("HTTP/1.1 401 ", second + 1), std::string::npos) << reply;
}

TEST_F(CoreTest, RepliesAreCompactJSONWithEscapesAndALineBreak) {
  auto res = call("POST", "/api/apps", "{\"name\":\"<b>&\"}");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_TRUE(res.body.ends_with("}\n"));
  EXPECT_NE(res.body.find("\\u003cb\\u003e\\u0026"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find('<'), std::string::npos);
}

TEST_F(CoreTest, DashboardHandlerServesWhatNoRouteClaims) {
  server_->SetDashboard([](httpd::Exchange& ex) {
    ex.res.status = 200;
    ex.res.set_content("dash " + ex.req.method + " " + ex.req.path, "text/plain");
  });
  EXPECT_EQ(call("GET", "/app.js", "", false).body, "dash GET /app.js");
  EXPECT_EQ(call("PUT", "/api/apps", "", false).body, "dash PUT /api/apps");
  EXPECT_EQ(call("GET", "/api/keys", "", false).status, 401);
}

// A large build log is sent as it is read from its file: the server's memory does not grow
// with it.
TEST_F(CoreTest, ALargeBuildLogIsStreamed) {
  ASSERT_TRUE(base::MkdirAll(gitserver::RepoPath(data_, "web"), 0700).has_value());
  ASSERT_TRUE(base::MkdirAll(data_ + "/builds", 0700).has_value());
  const std::string path = data_ + "/builds/web-0123456789ab.log";
  {
    std::ofstream out(path, std::ios::binary);
    std::string line = std::string(99, 'l') + "\n";
    for (size_t n = 0; n < (size_t{96} << 20); n += line.size()) out << line;
  }
  const size_t size = std::filesystem::file_size(path);
  const size_t before = httpd::testing::residentBytes();
  base::UniqueFd fd(connect());
  testing::sendText(fd.Get(),
                    "GET /api/apps/web/logs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        std::string(kToken) + "\r\nConnection: close\r\n\r\n");
  size_t got = 0;
  size_t most = before;
  std::string head;
  std::vector<char> buf(1 << 20);
  for (int i = 0;; ++i) {
    ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (head.size() < 4096) head.append(buf.data(), std::min<size_t>(static_cast<size_t>(n), 4096));
    got += static_cast<size_t>(n);
    if (i % 16 == 0) most = std::max(most, httpd::testing::residentBytes());
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head.substr(0, 200);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  EXPECT_GT(got, size);
  EXPECT_LT(most, before + (size_t{16} << 20)) << (most - before) / 1024 << " KiB more";
}

TEST(EnsureTokenTest, MakesTheTokenOnceAndKeepsAStoredOne) {
  testkit::TempDir dir;
  auto first = EnsureToken(dir.Path());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->size(), 48u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto second = EnsureToken(dir.Path());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);

  testkit::TempDir other;
  ASSERT_TRUE(
      secrets::Set(other.Path(), std::string(secrets::kReservedSet), {{"API_TOKEN", "chosen"}})
          .has_value());
  auto before = base::Stat(other.Sub("env/_stavelin.age"));
  ASSERT_TRUE(before.has_value());
  auto kept = EnsureToken(other.Path());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, "chosen");
  EXPECT_EQ(base::Stat(other.Sub("env/_stavelin.age"))->mtime, before->mtime);
}

TEST(EnsureTokenTest, FirstCallsAtOnceAgreeOnOneToken) {
  // The daemon and the api-token command may both be first; every caller must get the token
  // that ends up stored. Each round starts from a data directory with no token.
  constexpr int kRounds = 10, kCallers = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    testkit::TempDir dir;
    // The store's key exists, as on any running system, so the callers race for the token only.
    ASSERT_TRUE(secrets::Set(dir.Path(), std::string(secrets::kReservedSet), {}).has_value());
    std::vector<std::string> got(kCallers);
    std::latch go(kCallers);
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          go.arrive_and_wait();
          auto token = EnsureToken(dir.Path());
          got[i] = token ? *token : "error: " + token.error().message;
        });
      }
    }
    auto stored = secrets::Get(dir.Path(), std::string(secrets::kReservedSet));
    ASSERT_TRUE(stored.has_value());
    for (const auto& t : got) EXPECT_EQ(t, stored->at("API_TOKEN"));
  }
}

TEST(CleanPathTest, CanonicalForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a%2F..", "/a%2F.."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace stavelin::api

namespace stavelin::api {
namespace {

using testing::ReadEnd;
using testing::readFor;
using testing::sendText;

// The read limits, made short: a stalled header, a body that trickles past the request's
// limit, and an idle kept-alive connection are each cut.
class LimitsTest : public testing::ApiFixture {
 protected:
  void SetUp() override {
    limits_ = httpd::ServeLimits{.header = std::chrono::milliseconds(300),
                                 .request = std::chrono::milliseconds(600),
                                 .idle = std::chrono::milliseconds(400)};
    ApiFixture::SetUp();
  }
};

TEST_F(LimitsTest, StalledHeaderIsCut) {
  base::UniqueFd fd(connect());
  sendText(fd.Get(), "GET /api/keys HTTP/1.1\r\nHost: x\r\n");
  std::string text;
  EXPECT_EQ(readFor(fd.Get(), text, ""), ReadEnd::kClosed);
  // The HTTP library says why before it closes; no handler ran.
  EXPECT_TRUE(text.empty() || text.starts_with("HTTP/1.1 400 Bad Request\r\n")) << text;
}

TEST_F(LimitsTest, BodyPastTheRequestLimitIsRefused) {
  base::UniqueFd fd(connect());
  sendText(fd.Get(), "POST /api/apps HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                         std::string(kToken) + "\r\nContent-Length: 100\r\n\r\n{\"name\":");
  std::string text;
  EXPECT_EQ(readFor(fd.Get(), text, ""), ReadEnd::kClosed);
  EXPECT_TRUE(text.starts_with("HTTP/1.1 400 ")) << text;
  EXPECT_TRUE(text.ends_with("{\"error\":\"invalid JSON\"}\n")) << text;
}

TEST_F(LimitsTest, IdleConnectionIsClosedAndAnActiveOneIsNot) {
  base::UniqueFd fd(connect());
  const std::string req = "GET /api/certs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          std::string(kToken) + "\r\n\r\n";
  std::string text;
  for (int i = 0; i < 3; ++i) {
    sendText(fd.Get(), req);
    // Each answer comes back on the same connection, which stays open meanwhile.
    EXPECT_EQ(readFor(fd.Get(), text, "", std::chrono::milliseconds(150)), ReadEnd::kTimedOut);
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), 3) << text;
  EXPECT_EQ(readFor(fd.Get(), text, ""), ReadEnd::kClosed);
}

}  // namespace
}  // namespace stavelin::api

namespace stavelin::api {
namespace {

// The daemon's tests start it on a data directory whose config serves the API on a free port,
// with a free address for git and a docker stand-in that keeps what it is told.
class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() {
    fakes.Install("docker");
    fakes.SetTable("docker", {{"rules", nlohmann::json::array()}, {"stateful", true}});
    testkit::WriteFile(data + "/config.json",
                       "{\"apiPort\": " + std::to_string(api_port) + ", \"backupHour\": -1}\n",
                       0600);
  }
  testkit::TempDir dir;
  testkit::FakeBin fakes;
  const std::string data = dir.Sub("data");
  const int api_port = testkit::FreePort();
  const std::string git_addr = "127.0.0.1:" + std::to_string(testkit::FreePort());
};

// The daemon serves the API on apiPort with the token that EnsureToken gives the command line,
// and ends with the listener's error when the port is taken.
TEST_F(DaemonTest, ServesTheAPIOnItsPort) {
  testkit::Process daemon({testkit::StavelinBin(), "daemon", "-addr", git_addr, "-data", data},
                          {"PATH=" + fakes.Path()});
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(daemon.WaitForOutput("api listening on :" + std::to_string(api_port) +
                                   " (token: stavelin api-token)"))
      << daemon.Output();
  auto token = EnsureToken(data);
  ASSERT_TRUE(token.has_value());
  base::HttpRequest req{.url = "http://127.0.0.1:" + std::to_string(api_port) + "/api/keys",
                        .headers = {{"Authorization", "Bearer " + *token}}};
  base::Result<base::HttpResponse> res;
  EXPECT_TRUE(testkit::WaitFor([&] {
    res = base::HttpDo(req);
    return res.has_value();
  }));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "[]\n");
  // The HTTP server's own replies carry the API's security headers too. The client closes
  // first, so that the port is left in no wait that would keep the bind below from it.
  {
    base::UniqueFd fd(testkit::DialLoopback(api_port));
    testing::sendText(fd.Get(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply;
    EXPECT_EQ(testing::readFor(fd.Get(), reply, "\r\n\r\n"), testing::ReadEnd::kFound);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    for (const auto& [name, value] : kSecurity) EXPECT_TRUE(seenOnce(reply, name, value)) << reply;
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();

  // With the port taken the daemon ends with the listener's error.
  base::UniqueFd holder(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(api_port));
  ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(holder.Get(), 1), 0);
  testkit::Process taken({testkit::StavelinBin(), "daemon", "-addr", git_addr, "-data", data},
                         {"PATH=" + fakes.Path()});
  EXPECT_EQ(taken.Wait(), 1) << taken.Output();
  EXPECT_TRUE(taken.Output().ends_with("error: listen tcp :" + std::to_string(api_port) +
                                       ": bind: address already in use\n"))
      << taken.Output();
}

// A route that cannot write the server's own state (a full or a read-only disk) answers 500,
// the server's failure, where it used to answer 400 as if the request were at fault; a request
// that a check refuses stays a 400 there. The daemon runs in a mount namespace of its own, in
// which the test puts a full tmpfs over env/ and then makes the whole data directory read-only.
TEST_F(DaemonTest, AStateItCannotWriteIsTheServersFailureOnEveryRoute) {
  testkit::Process daemon({"unshare", "-m", "--propagation", "private", testkit::StavelinBin(),
                           "daemon", "-addr", git_addr, "-data", data},
                          {"PATH=" + fakes.Path()});
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(daemon.WaitForOutput("api listening on :" + std::to_string(api_port)))
      << daemon.Output();
  auto token = EnsureToken(data);
  ASSERT_TRUE(token.has_value());
  const auto call = [&](const std::string& method, const std::string& path,
                        const std::string& body) {
    base::Result<base::HttpResponse> res;
    EXPECT_TRUE(testkit::WaitFor([&] {
      res = base::HttpDo(base::HttpRequest{
          .method = method,
          .url = "http://127.0.0.1:" + std::to_string(api_port) + path,
          .headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}},
          .body = body});
      return res.has_value();
    }));
    return res.value_or(base::HttpResponse{});
  };
  // inDaemon runs a shell line in the daemon's mount namespace.
  const auto inDaemon = [&](const std::string& line) {
    auto ran = base::RunCombined(
        {"nsenter", "-t", std::to_string(daemon.Pid()), "-m", "--", "sh", "-c", line});
    ASSERT_TRUE(ran.ok()) << line << ": " << ran.out;
  };
  ASSERT_EQ(call("POST", "/api/apps", R"({"name":"web"})").status, 201);

  const std::string env = base::ShellQuote(data + "/env");
  inDaemon("mount -t tmpfs -o size=64k tmpfs " + env + " && { head -c 65536 /dev/zero > " + env +
           "/fill 2>/dev/null; true; }");
  auto full = call("POST", "/api/apps/web/env", R"({"vars":{"A":"1"}})");
  EXPECT_EQ(full.status, 500) << full.body;
  EXPECT_NE(full.body.find("no space left on device"), std::string::npos) << full.body;

  const std::string root = base::ShellQuote(data);
  inDaemon("mount --bind " + root + " " + root + " && mount -o remount,bind,ro " + root);
  struct Case {
    std::string method, path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/apps", R"({"name":"blog"})", 500},
      {"POST", "/api/apps", R"({"name":"Blog"})", 400},
      {"POST", "/api/apps/web/jobs", R"({"name":"nightly","schedule":"@every 1h","cmd":"true"})",
       500},
      {"POST", "/api/apps/web/jobs", R"({"name":"nightly","schedule":"sometimes","cmd":"true"})",
       400},
      {"POST", "/api/apps/web/config", R"({"key":"port","value":"8080"})", 500},
      {"POST", "/api/apps/web/config", R"({"key":"port","value":"eighty"})", 400},
      {"POST", "/api/apps/web/domains", R"({"host":"www.example.com"})", 500},
      {"DELETE", "/api/apps/web", "", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 500) {
      EXPECT_NE(res.body.find("read-only file system"), std::string::npos) << res.body;
    }
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
}

}  // namespace
}  // namespace stavelin::api
