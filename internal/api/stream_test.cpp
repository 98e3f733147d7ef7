// Streamed replies: text reaches the client while it is written, a late failure follows the
// text, an early one is a 400, a client that goes away stops the writer, a held stream holds
// no other request back, and the writer's owner stops it and waits for it when it goes.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/api/api_internal.h"
#include "internal/api/test_support.h"

namespace stavelin::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiFixture;

class StreamTest : public ApiFixture {
 protected:
  void serveStream(std::function<base::Result<>(std::ostream&)> produce) {
    server_->SetDashboard([this, produce](httpd::Exchange& ex) {
      Request r(ex, ex.req.method, ex.req.path);
      streamText(r, tasks_, produce);
    });
  }
  // dechunk joins the chunks of a chunked body.
  static std::string dechunk(std::string_view body) {
    std::string out;
    while (!body.empty()) {
      auto eol = body.find("\r\n");
      size_t n = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
      if (n == 0) break;
      out += body.substr(eol + 2, n);
      body.remove_prefix(eol + 2 + n + 2);
    }
    return out;
  }

  // Where the writers run, as the server's background tasks are in the API.
  base::OwnedTasks tasks_;
};

TEST_F(StreamTest, TextArrivesAsWrittenAndALateErrorFollowsIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  serveStream([released](std::ostream& out) -> base::Result<> {
    out << "line 1\n" << std::flush;
    if (released.wait_for(20s) != std::future_status::ready) return base::Fail("never released");
    out << "line 2\n";
    return base::Fail("reading runtime logs (is the app deployed?): exit status 1");
  });
  base::UniqueFd fd(connect());
  std::string req = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd.Get(), req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
  std::string text;
  ASSERT_EQ(testing::readFor(fd.Get(), text, "line 1\n"), testing::ReadEnd::kFound) << text;
  EXPECT_EQ(text.find("line 2"), std::string::npos);
  // The stream holds its connection's task only: other requests are answered meanwhile.
  EXPECT_EQ(call("GET", "/api/keys").status, 200);

  release.set_value();
  ASSERT_EQ(testing::readFor(fd.Get(), text, "\r\n0\r\n\r\n"), testing::ReadEnd::kFound) << text;
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 ")) << text;
  EXPECT_NE(text.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos);
  EXPECT_EQ(dechunk(text.substr(text.find("\r\n\r\n") + 4)),
            "line 1\nline 2\n{\"error\":\"reading runtime logs (is the app deployed?): exit status "
            "1\"}\n");
}

TEST_F(StreamTest, FailureBeforeAnyTextIsABadRequest) {
  serveStream([](std::ostream&) -> base::Result<> {
    return base::Fail("app assigned to unknown node \"far\"");
  });
  auto res = call("GET", "/stream", "", false);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"error\":\"app assigned to unknown node \\\"far\\\"\"}\n");

  serveStream([](std::ostream&) -> base::Result<> { return base::Ok(); });
  auto empty = call("GET", "/stream", "", false);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

TEST_F(StreamTest, ClientThatGoesAwayStopsTheWriter) {
  auto stopped = std::make_shared<std::promise<bool>>();
  auto result = stopped->get_future();
  serveStream([stopped](std::ostream& out) -> base::Result<> {
    const std::string line(1000, 'x');
    for (int i = 0; i < 1000000; ++i) {
      if (!(out << line << '\n')) {
        stopped->set_value(true);
        return base::Ok();
      }
    }
    stopped->set_value(false);
    return base::Ok();
  });
  {
    base::UniqueFd fd(connect());
    std::string req = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd.Get(), req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    std::string text;
    ASSERT_EQ(testing::readFor(fd.Get(), text, "xxxxxxxx"), testing::ReadEnd::kFound);
  }
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// A stream's writer belongs to its tasks: when they stop with the stream under way (the server
// goes while a client still reads), the writer's stream goes bad and the stop returns only once
// the writer has ended, so nothing of it is left running behind its owner. The client reads
// nothing, so the reply stalls: the stop must end the writer itself, well within the write-stall
// limit that would end the stalled reply, and the writer with it, anyway.
TEST_F(StreamTest, TheTasksThatGoStopTheWriterAndWaitForIt) {
  struct Seen {
    std::atomic<bool> stopped{false};
    std::atomic<bool> ended{false};
  };
  auto seen = std::make_shared<Seen>();
  serveStream([seen](std::ostream& out) -> base::Result<> {
    // Far more than a client that reads nothing leaves room for, so the writer waits for room
    // until something stops it.
    const std::string line(1000, 'x');
    for (int i = 0; i < 1000000; ++i) {
      if (!(out << line << '\n' << std::flush)) {
        seen->stopped = true;
        break;
      }
    }
    seen->ended = true;
    return base::Ok();
  });
  base::UniqueFd fd(connect());
  testing::sendText(fd.Get(), "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string text;
  ASSERT_EQ(testing::readFor(fd.Get(), text, "xxxxxxxx"), testing::ReadEnd::kFound);
  EXPECT_FALSE(seen->ended);

  // The stop runs beside the test, so that a stop that waits for the stall limit is seen as
  // such within a quarter of it; the client then goes, which ends the writer as well.
  const auto bound = limits_.write_stall / 4;
  std::promise<void> stop_done;
  auto stop_returned = stop_done.get_future();
  std::thread stopper([&] {
    tasks_.Stop();
    stop_done.set_value();
  });
  const bool in_time = stop_returned.wait_for(bound) == std::future_status::ready;
  if (!in_time) fd.Reset();
  stopper.join();
  EXPECT_TRUE(in_time) << "the stop waited for the write-stall limit rather than ending the writer";
  EXPECT_TRUE(seen->ended);
  EXPECT_TRUE(seen->stopped);
}

}  // namespace
}  // namespace stavelin::api
