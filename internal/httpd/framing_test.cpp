// How requests are framed and how a connection goes on after one: heads and bodies read as
// RFC 9112 says, refusals that end their connection before what follows is read, and kept
// connections after a request whose body was read whole, pipelined requests included.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/httpd/test_support.h"

namespace stavelin::httpd {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// One reply as read from a connection.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  [[nodiscard]] bool Closes() const {
    return base::ToLower(head).find("\r\nconnection: close\r\n") != std::string::npos;
  }
};

// replies splits what a connection sent into its replies, each with the body its length
// names; what cannot be read as a reply ends the list.
std::vector<Reply> replies(std::string_view text) {
  std::vector<Reply> out;
  while (text.starts_with("HTTP/1.1 ") && text.size() >= 12) {
    auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    Reply r{.head = std::string(text.substr(0, end + 2))};
    long long status = 0;
    (void)base::ParseInt(text.substr(9, 3), status);
    r.status = static_cast<int>(status);
    long long length = 0;
    std::string lower = base::ToLower(r.head);
    if (auto at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
      auto from = at + 18;
      (void)base::ParseInt(std::string_view(lower).substr(from, lower.find("\r\n", from) - from),
                           length);
    }
    text.remove_prefix(end + 4);
    r.body = std::string(text.substr(0, static_cast<size_t>(length)));
    text.remove_prefix(std::min(text.size(), static_cast<size_t>(length)));
    out.push_back(std::move(r));
  }
  return out;
}

// echo answers every request 200 with its method, its target and what it read of the body:
// all of it, the first N bytes for a path /first/N, none for /none, and none for /host, which
// has the Host field in its place. The word before the body says whether the body ended as the
// handler read it ("ended"), did not ("open"), or was not asked for ("unread"). It never
// answers anything but 200, so that any other status is the server's own.
void echo(Exchange& ex) {
  std::string body;
  size_t want = std::string::npos;
  if (ex.req.path == "/none") want = 0;
  if (ex.req.path == "/host") {
    want = 0;
    body = ex.req.get_header_value("Host");
  }
  if (ex.req.path.starts_with("/first/")) want = std::stoul(ex.req.path.substr(7));
  std::string word = "unread";
  if (want > 0) {
    bool ended = ex.ReadBody([&](std::string_view piece) {
      body.append(piece.substr(0, want - body.size()));
      return body.size() < want;
    });
    word = ended ? "ended" : "open";
  }
  ex.res.status = 200;
  ex.res.set_content(ex.req.method + " " + ex.req.target + " " + word + " " + body, "text/plain");
}

// The fields that the server under test puts on the replies it makes itself.
const HeaderList kOwnHeaders = {{"X-Frame-Options", "DENY"}, {"X-Served-By", "transport"}};

class FramingTest : public ::testing::Test {
 protected:
  PlainServer server_{ServeLimits{.header = 5s, .request = 5s, .idle = 5s}, echo, nullptr, "http",
                      kOwnHeaders};

  // send sends text on one connection, with a last request behind it that closes the
  // connection, and returns the replies.
  std::vector<Reply> send(const std::string& text) {
    return replies(exchange(server_.Port(), text + std::string(kLast)));
  }

  static constexpr std::string_view kLast =
      "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
};

// A malformed or over-long head ends its connection after the server's own bodiless refusal,
// so that what follows it is never taken for a request of its own.
TEST_F(FramingTest, AMalformedOrOverlongHeadEndsItsConnection) {
  std::string many_headers;
  while (many_headers.size() < 70000) many_headers += "X-Pad: " + std::string(90, 'p') + "\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"over-long header line",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n", 400},
      {"over-long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       414},
      {"head past its whole size", "GET / HTTP/1.1\r\n" + many_headers + "\r\n", 400},
      // The first empty line is passed over, the second is no request line.
      {"no request line", "\r\n\r\n", 400},
      {"length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"unknown transfer coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = send(c.request);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, c.status) << got[0].head;
    EXPECT_TRUE(got[0].Closes()) << got[0].head;
    EXPECT_EQ(got[0].body, "");
  }
}

// Request framings taken from the text of HTTP/1.1's message syntax (RFC 9112 sections 2 to
// 7), each with a request behind it on the same connection. A framing the RFC has a server
// refuse is answered with the server's own bodiless refusal, and the connection ends before
// the request behind it is read; the handler, which answers only 200, never saw it. A sound
// one reaches the handler with the body as framed, and the request behind it is served too.
TEST_F(FramingTest, FramingsAreReadAsTheRFCSays) {
  auto post = [](const std::string& fields, const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
  };
  const std::string app = "{\"name\":\"web\"}";  // 14 bytes
  const std::string served = "POST / ended " + app;
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // of a request the handler answered
  } cases[] = {
      // 2.2: a bare CR, and whitespace between the start-line and the first field.
      {"bare CR in a field", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400},
      {"whitespace before the first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
      // 3: the request-line.
      {"two spaces in the request-line", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"version in small letters", "GET / http/1.1\r\nHost: x\r\n\r\n", 400},
      {"a tab in the target", "GET /\t/evil.example/. HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      // 3.2: Host.
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"a Host that is no host", "GET / HTTP/1.1\r\nHost: x y\r\n\r\n", 400},
      {"HTTP/1.0 needs no Host", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
       "GET /a ended "},
      // 3.2: the target's forms. A path, or an absolute http URI, which the handler gets as its
      // path and query, its authority as the Host (3.2.2); a host and port for CONNECT alone,
      // which this server does not tunnel; the asterisk is below.
      {"a target that is no path", "GET foo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a host and port for a GET", "GET x:443 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"an absolute URI", "GET http://y/a%2Fb?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "GET /a%2Fb?q=1 ended "},
      {"an absolute URI without a path", "GET http://y HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "GET / ended "},
      {"an absolute URI with a query and no path",
       "GET HTTPS://y?next=/a HTTP/1.1\r\nHost: x\r\n\r\n", 200, "GET /?next=/a ended "},
      {"an absolute URI's host", "GET http://y:8080/host HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "GET /host unread y:8080"},
      {"an absolute URI of another scheme", "GET ftp://y/a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"an absolute URI without a host", "GET http:///a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"an absolute URI with user information", "GET http://u@y/a HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"an absolute URI without its slashes", "GET http:y/a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"CONNECT to a host and port", "CONNECT y:443 HTTP/1.1\r\nHost: y:443\r\n\r\n", 501},
      {"CONNECT to a path", "CONNECT /a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"CONNECT to a URI", "CONNECT http://y/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      // 5.1: no whitespace between a field name and its colon.
      {"Transfer-Encoding and a blank before its colon",
       post("Transfer-Encoding : chunked\r\n", "e\r\n" + app + "\r\n0\r\n\r\n"), 400},
      {"Content-Length and a blank before its colon", post("Content-Length : 14\r\n", app), 400},
      // 5.2: obsolete line folding, of either framing field or any other.
      {"Transfer-Encoding folded",
       post("Transfer-Encoding:\r\n chunked\r\n", "e\r\n" + app + "\r\n0\r\n\r\n"), 400},
      {"Content-Length folded", post("Content-Length:\r\n 14\r\n", app), 400},
      {"another field folded", post("X-A: b\r\n\tc\r\nContent-Length: 14\r\n", app), 400},
      // 6.1 and 6.3: Transfer-Encoding.
      {"chunked not the last coding",
       post("Transfer-Encoding: chunked, gzip\r\n", "e\r\n" + app + "\r\n0\r\n\r\n"), 400},
      {"a coding the server does not know", post("Transfer-Encoding: gzip\r\n", app), 400},
      {"Transfer-Encoding in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\ne\r\n" + app + "\r\n0\r\n\r\n", 400},
      // Two framings at once: refused, as a reader in between may take the other one.
      {"chunked and a length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 14\r\n",
            "e\r\n" + app + "\r\n0\r\n\r\n"),
       400},
      // 6.2 and 6.3: Content-Length.
      {"a length of 2^63", post("Content-Length: 9223372036854775808\r\n", app), 400},
      {"a length of 2^64", post("Content-Length: 18446744073709551616\r\n", app), 400},
      {"a negative length", post("Content-Length: -14\r\n", app), 400},
      {"a list of lengths", post("Content-Length: 14, 14\r\n", app), 400},
      {"two lengths that differ", post("Content-Length: 14\r\nContent-Length: 15\r\n", app), 400},
      {"two equal lengths", post("Content-Length: 14\r\nContent-Length: 14\r\n", app), 200, served},
      // 7.1: chunks.
      {"a chunk longer than its size",
       post("Transfer-Encoding: chunked\r\n", "5\r\n" + app + "\r\n0\r\n\r\n"), 400},
      {"a chunk size that is no number",
       post("Transfer-Encoding: chunked\r\n", "zz\r\n" + app + "\r\n0\r\n\r\n"), 400},
      {"a chunk size past 64 bits",
       post("Transfer-Encoding: chunked\r\n", "10000000000000000e\r\n" + app + "\r\n0\r\n\r\n"),
       400},
      {"chunked body without its last chunk",
       post("Transfer-Encoding: chunked\r\n", "e\r\n" + app + "\r\nGET"), 400},
      {"chunked body with an extension and a trailer",
       post("Transfer-Encoding: chunked\r\n",
            "7;x=1\r\n{\"name\"\r\n7\r\n:\"web\"}\r\n0\r\nX-Trailer: t\r\n\r\n"),
       200, served},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = send(c.request);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].status, c.status) << got[0].head;
    EXPECT_EQ(got[0].body, c.body);
    if (c.status == 200) {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_FALSE(got[0].Closes()) << got[0].head;
      EXPECT_EQ(got[1].body, "GET /last ended ");
    } else {
      EXPECT_TRUE(got[0].Closes()) << got[0].head;
      // One reply only: the request behind it got none.
      EXPECT_EQ(got.size(), 1u);
    }
  }
}

// A connection goes on after a request whose body was read whole (RFC 9112 section 9.3): what
// the handler left of a body is read and dropped, so that a request pipelined behind it is
// served. It ends where the request or the RFC says so: the client asks for it, HTTP/1.0 without
// keep-alive, more left over than the server reads for nothing, or a client that waits for a
// 100 Continue it was never sent.
TEST_F(FramingTest, AConnectionGoesOnAfterABodyReadWhole) {
  auto post = [](const std::string& path, const std::string& fields, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
  };
  auto sized = [&](const std::string& path, const std::string& body) {
    return post(path, "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
  };
  const std::string app = "{\"name\":\"web\"}";
  const std::string left_over(100 * 1024, 'x');
  struct Case {
    std::string name, request;
    std::vector<std::string> bodies;  // of the replies before the last request's
    bool goes_on;                     // the last request is served too
  } cases[] = {
      {"a body read whole", sized("/", app), {"POST / ended " + app}, true},
      {"two changes pipelined",
       sized("/", app) + sized("/", "{}"),
       {"POST / ended " + app, "POST / ended {}"},
       true},
      {"a chunked body read whole",
       post("/", "Transfer-Encoding: chunked\r\n", "e\r\n" + app + "\r\n0\r\n\r\n"),
       {"POST / ended " + app},
       true},
      // The rest is the body's, not a request, however it reads.
      {"a body read in part",
       sized("/first/5", app + "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"),
       {"POST /first/5 open {\"nam"},
       true},
      {"a body never read", sized("/none", app), {"POST /none unread "}, true},
      {"a chunked body never read",
       post("/none", "Transfer-Encoding: chunked\r\n", "e\r\n" + app + "\r\n0\r\n\r\n"),
       {"POST /none unread "},
       true},
      {"HTTP/1.0 kept alive",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 14\r\n\r\n" + app,
       {"POST / ended " + app},
       true},
      {"the client closes",
       post("/", "Content-Length: 14\r\nConnection: close\r\n", app),
       {"POST / ended " + app},
       false},
      {"HTTP/1.0",
       "POST / HTTP/1.0\r\nContent-Length: 14\r\n\r\n" + app,
       {"POST / ended " + app},
       false},
      {"more left over than is read for nothing",
       sized("/none", left_over),
       {"POST /none unread "},
       false},
      {"a client that waits for 100 Continue",
       post("/none", "Content-Length: 14\r\nExpect: 100-continue\r\n", ""),
       {"POST /none unread "},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = send(c.request);
    ASSERT_EQ(got.size(), c.bodies.size() + (c.goes_on ? 1 : 0));
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      EXPECT_EQ(got[i].status, 200);
      EXPECT_EQ(got[i].body, c.bodies[i]);
      bool last = i + 1 == c.bodies.size();
      EXPECT_EQ(got[i].Closes(), last && !c.goes_on) << got[i].head;
    }
    if (c.goes_on) {
      EXPECT_EQ(got.back().body, "GET /last ended ");
    }
  }
}

// The request line as RFC 9110 and 9112 have a server read it: a later HTTP/1 minor version as
// 1.1, another major version refused with 505, the asterisk target for OPTIONS of the server
// as a whole only, and one empty line before a request line passed over.
TEST_F(FramingTest, VersionsTheAsteriskAndAnEmptyLineBeforeARequest) {
  const std::string app = "{\"name\":\"web\"}";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
    bool goes_on;
  } cases[] = {
      {"HTTP/1.2", "GET /v HTTP/1.2\r\nHost: x\r\n\r\n", 200, "GET /v ended ", true},
      {"HTTP/1.9", "GET /v HTTP/1.9\r\nHost: x\r\n\r\n", 200, "GET /v ended ", true},
      // As HTTP/1.1 it needs a Host.
      {"HTTP/1.2 without a Host", "GET /v HTTP/1.2\r\n\r\n", 400, "", false},
      {"HTTP/2.0", "GET /v HTTP/2.0\r\nHost: x\r\n\r\n", 505, "", false},
      {"HTTP/3.1", "GET /v HTTP/3.1\r\nHost: x\r\n\r\n", 505, "", false},
      {"HTTP/0.9", "GET /v HTTP/0.9\r\nHost: x\r\n\r\n", 505, "", false},
      {"GET of the asterisk", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", false},
      {"POST of the asterisk", "POST * HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n\r\n" + app,
       400, "", false},
      // The server answers it: the handler never sees it. An absolute URI without a path or
      // query asks the same of OPTIONS (RFC 9112 section 3.2.4).
      {"OPTIONS of the asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", true},
      {"OPTIONS of a URI without a path", "OPTIONS http://y HTTP/1.1\r\nHost: x\r\n\r\n", 200, "",
       true},
      {"OPTIONS of a URI's root", "OPTIONS http://y/ HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "OPTIONS / ended ", true},
      {"an empty line before the first request", "\r\nGET /e HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "GET /e ended ", true},
      {"an empty line after a body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n\r\n" + app + "\r\n", 200,
       "POST / ended " + app, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = send(c.request);
    const size_t want = c.goes_on ? 2 : 1;
    EXPECT_EQ(got.size(), want);
    if (got.size() != want) continue;
    EXPECT_EQ(got[0].status, c.status) << got[0].head;
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].Closes(), !c.goes_on) << got[0].head;
    if (c.goes_on) {
      EXPECT_NE(got[0].head.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"),
                std::string::npos)
          << got[0].head;
      EXPECT_EQ(got[1].body, "GET /last ended ");
    }
  }
}

// The replies the server makes itself, refusals and the answer to OPTIONS *, carry the fields it
// was given for them, once each, as the handler's replies carry the handler's own; the handler's
// replies get none added.
TEST_F(FramingTest, TheServersOwnRepliesCarryItsHeaders) {
  struct Case {
    std::string name, request;
    int status;
    bool own;  // the server's own reply
  } cases[] = {
      {"a malformed head", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"two lengths that differ",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n{}", 400, true},
      {"an over-long request line",
       "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, true},
      {"another major version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, true},
      {"OPTIONS of the asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
      {"the handler's reply", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = send(c.request);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].status, c.status) << got[0].head;
    for (const auto& [name, value] : kOwnHeaders) {
      const std::string field = "\r\n" + name + ": " + value + "\r\n";
      size_t first = got[0].head.find(field);
      if (!c.own) {
        EXPECT_EQ(first, std::string::npos) << got[0].head;
        continue;
      }
      ASSERT_NE(first, std::string::npos) << got[0].head;
      EXPECT_EQ(got[0].head.find(field, first + 1), std::string::npos) << got[0].head;
    }
  }
}

}  // namespace
}  // namespace stavelin::httpd
