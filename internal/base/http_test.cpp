#include "internal/base/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "internal/testkit/testkit.h"

namespace stavelin::base {
namespace {

using namespace std::chrono_literals;

TEST(HttpDoTest, SendsRequestAndReadsAnswer) {
  testkit::HttpStub stub;
  stub.Handle("POST", "/hook", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Seen", req.get_header_value("Title"));
    res.set_content("nope", "text/plain");
  });
  auto r = HttpDo(HttpRequest{.method = "POST",
                              .url = stub.URL() + "/hook?x=1",
                              .headers = {{"Title", "hello"}},
                              .body = "body text",
                              .user = "u",
                              .password = "p"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->status_text, "404 Not Found");
  EXPECT_EQ(r->body, "nope");
  EXPECT_EQ(r->Header("x-seen"), "hello");
  auto calls = stub.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "body text");
  EXPECT_EQ(calls[0].query, "x=1");
  EXPECT_EQ(calls[0].headers["authorization"], "Basic dTpw");
  EXPECT_EQ(calls[0].headers.count("content-type"), 0u) << "a bare body is not labelled a form";
}

TEST(HttpDoTest, TimeLimitAndRefusedConnection) {
  testkit::HttpStub stub;
  stub.Handle("GET", "/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  auto start = std::chrono::steady_clock::now();
  auto r = HttpDo(HttpRequest{.url = stub.URL() + "/slow", .timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, std::errc::timed_out);

  auto refused = HttpDo(
      HttpRequest{.url = "http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/secret-path",
                  .timeout = 2s});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.find("secret-path"), std::string::npos);
}

TEST(HttpDoTest, BodyLimitKeepsTheStatusAndErrorsKeepCurlsWording) {
  testkit::HttpStub stub;
  stub.Handle("POST", "/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    res.set_content(std::string(1 << 20, 'x'), "text/plain");
  });
  auto r = HttpDo(HttpRequest{.method = "POST", .url = stub.URL() + "/big", .max_body = 10});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, std::string(10, 'x'));

  auto bad = HttpDo(HttpRequest{.url = "http://exa mple.invalid:99999999/", .timeout = 2s});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("URL") || bad.error().message.starts_with("Port"))
      << bad.error().message;
}

TEST(HttpDoTest, BodyWriterStreamsAndRedirectsKeepToTheirSchemes) {
  testkit::HttpStub stub;
  const std::string big(3 << 20, 'y');
  stub.Handle("GET", "/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  stub.Handle("GET", "/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", stub.URL() + "/file");
  });
  size_t got = 0;
  int seen_status = 0;
  auto r = HttpDo(HttpRequest{.url = stub.URL() + "/moved",
                              .body_writer = [&](int status, std::string_view piece) {
                                seen_status = status;
                                got += piece.size();
                                return true;
                              }});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(got, big.size());
  EXPECT_TRUE(r->body.empty()) << "the writer took the body";

  // The writer stops the exchange; a redirect to a scheme outside the list is not followed.
  auto stopped = HttpDo(HttpRequest{.url = stub.URL() + "/file",
                                    .body_writer = [](int, std::string_view) { return false; }});
  EXPECT_FALSE(stopped.has_value());
  auto refused = HttpDo(HttpRequest{.url = stub.URL() + "/moved", .redirect_protocols = "https"});
  EXPECT_FALSE(refused.has_value());
}

TEST(EscapeTest, QueryAndPath) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c:d"), "a%20b%2Fc:d");
}

}  // namespace
}  // namespace stavelin::base
