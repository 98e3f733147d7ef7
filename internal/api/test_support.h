#pragma once

// The API under test: the real handler behind the real HTTP layer on 127.0.0.1, a data
// directory of its own and a fake docker first on PATH.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/api/server.h"
#include "internal/audit/audit.h"
#include "internal/base/files.h"
#include "internal/base/http.h"
#include "internal/httpd/server.h"
#include "internal/httpd/test_support.h"
#include "internal/testkit/testkit.h"

namespace stavelin::api::testing {

inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.Sub("data");
    ASSERT_TRUE(base::MkdirAll(data_, 0700).has_value());
    fakes_.Install("docker");
    fakes_.SetTable("docker", {{"rules", nlohmann::json::array()}, {"stateful", true}});
    fakes_.UsePath();
    server_ = New(data_, kToken);
    auto http =
        httpd::Server::Listen("127.0.0.1:0", server_->Handler(), limits_, "api", SecurityHeaders());
    ASSERT_TRUE(http.has_value()) << http.error().message;
    http_ = std::move(*http);
    serving_ = std::thread([this] {
      (void)http_->Serve();  // ends with "server closed"
      serve_ended_ = true;
    });
  }
  void TearDown() override {
    if (http_) http_->Close();
    if (serving_.joinable()) serving_.join();
  }

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_->Port()) + path;
  }

  // call sends one request through a real HTTP client, with the token unless told otherwise.
  base::HttpResponse call(const std::string& method, const std::string& path,
                          const std::string& body = "", bool token = true) {
    base::HttpRequest req{
        .method = method, .url = url(path), .body = body, .follow_redirects = false};
    if (token) req.headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto res = base::HttpDo(req);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message);
    return res ? *res : base::HttpResponse{};
  }

  // connect opens a plain connection to the server.
  [[nodiscard]] int connect() const {
    int fd = testkit::DialLoopback(http_->Port());
    EXPECT_GE(fd, 0);
    return fd;
  }

  // raw sends the request text as it stands (no client rewrites the target) and reads the
  // reply until the server closes the connection.
  std::string raw(const std::string& request) {
    base::UniqueFd fd(connect());
    EXPECT_EQ(::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd.Get(), buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  std::vector<audit::Entry> auditEntries() {
    auto entries = audit::Read(data_, 1000);
    EXPECT_TRUE(entries.has_value());
    return entries ? *entries : std::vector<audit::Entry>{};
  }

  testkit::TempDir dir_;
  testkit::FakeBin fakes_;
  std::string data_;
  httpd::ServeLimits limits_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<httpd::Server> http_;
  std::thread serving_;
  std::atomic<bool> serve_ended_{false};
};

using httpd::testing::ReadEnd;
using httpd::testing::readFor;

inline void sendText(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

inline nlohmann::json parseJSON(const std::string& text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << text;
  return v;
}

}  // namespace stavelin::api::testing
