// The bound on inspecting routes: one route's runs are few at a time, requests for the same
// answer share a run that began after they came, and a flood of one route holds no other back.

#include "internal/api/shared_runs.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "internal/api/test_support.h"

namespace stavelin::api {
namespace {

using namespace std::chrono_literals;
using testing::parseJSON;

// A run that waits until the test lets it end, and counts how many runs are under way.
struct HeldRuns {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int running = 0;
  int most = 0;
  int started = 0;

  void Run(httplib::Response& res, const std::string& answer) {
    std::unique_lock lock(mu);
    ++started;
    most = std::max(most, ++running);
    int mine = started;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return released; });
    --running;
    res.status = 200;
    res.set_content(answer + " " + std::to_string(mine), "text/plain");
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(SharedRunsTest, RequestsForOneAnswerShareTheNextRun) {
  SharedRuns runs(2);
  HeldRuns held;
  auto serve = [&](const std::string& key) {
    return std::async(std::launch::async, [&, key] {
      httplib::Response res;
      runs.Serve(key, res, [&](httplib::Response& r) { held.Run(r, key); });
      return std::to_string(res.status) + " " + res.body + " " +
             res.get_header_value("Content-Type");
    });
  };
  // The first request runs; those that come while it runs wait for the next run and share it.
  auto first = serve("status");
  ASSERT_TRUE(held.WaitStarted(1));
  std::vector<std::future<std::string>> later;
  for (int i = 0; i < 20; ++i) later.push_back(serve("status"));
  // A request for another answer runs beside it, up to the route's two at once; a third waits.
  auto other = serve("status?x");
  ASSERT_TRUE(held.WaitStarted(2));
  auto third = serve("status?y");
  ASSERT_TRUE(testkit::WaitFor([&] { return runs.Requests("status") == 21; }));
  ASSERT_TRUE(testkit::WaitFor([&] { return runs.Requests("status?y") == 1; }));
  {
    std::lock_guard lock(held.mu);
    EXPECT_EQ(held.started, 2);
  }
  held.Release();
  EXPECT_EQ(first.get(), "200 status 1 text/plain");
  std::set<std::string> shared;
  for (auto& f : later) shared.insert(f.get());
  // One answer for all twenty, made after the first run, while every one of them waited.
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_TRUE(shared.begin()->starts_with("200 status ")) << *shared.begin();
  EXPECT_NE(*shared.begin(), "200 status 1 text/plain");
  EXPECT_EQ(other.get(), "200 status?x 2 text/plain");
  EXPECT_TRUE(third.get().starts_with("200 status?y "));
  EXPECT_EQ(held.most, 2);
  EXPECT_EQ(held.started, 4);
  EXPECT_EQ(runs.Requests("status"), 0u);
}

TEST(SharedRunsTest, AFailedRunAnswersEverySharerAndTheNextRunsAgain) {
  SharedRuns runs(1);
  httplib::Response res;
  runs.Serve("k", res, [](httplib::Response&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"internal error\"}\n");
  httplib::Response again;
  runs.Serve("k", again, [](httplib::Response& r) {
    r.status = 200;
    r.set_content("fine", "text/plain");
  });
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "fine");
}

// Through the API: a flood of /api/status, whose docker ps hangs until the test lets it end,
// starts few of them and holds back neither the app list nor the flood's own answers.
class InspectionTest : public testing::ApiFixture {};

TEST_F(InspectionTest, StatusFloodStartsFewProgramsAndHoldsNoOtherRouteBack) {
  const std::string gate = dir_.Sub("gate");
  ASSERT_TRUE(base::MkdirAll(gate, 0700).has_value());
  // Each `docker ps` notes its start and end; it ends once the release file exists.
  testkit::WriteFile(fakes_.BinDir() + "/docker",
                     "#!/bin/sh\n"
                     "case \"$1\" in\n"
                     "  ps)\n"
                     "    echo s >>'" +
                         gate +
                         "/log'\n"
                         "    i=0\n"
                         "    while [ ! -e '" +
                         gate +
                         "/release' ] && [ $i -lt 1000 ]; do\n"
                         "      sleep 0.01; i=$((i+1))\n"
                         "    done\n"
                         "    echo e >>'" +
                         gate +
                         "/log'\n"
                         "    printf 'web-1\\tUp 5 minutes\\timg\\n' ;;\n"
                         "  *) exit 1 ;;\n"
                         "esac\n",
                     0755);
  ASSERT_EQ(call("POST", "/api/apps", "{\"name\":\"web\"}").status, 201);
  auto log = [&] {
    auto text = base::ReadFile(gate + "/log");
    return text ? *text : std::string();
  };

  std::vector<std::future<base::HttpResponse>> flood;
  auto ask = [&](std::string path) {
    return std::async(std::launch::async, [this, path] { return call("GET", path); });
  };
  flood.push_back(ask("/api/status"));
  ASSERT_TRUE(testkit::WaitFor([&] { return log().find('s') != std::string::npos; }));
  for (int i = 0; i < 15; ++i) flood.push_back(ask("/api/status"));
  for (const char* q : {"?a", "?b", "?c"}) flood.push_back(ask(std::string("/api/status") + q));

  // Another route that starts docker is answered meanwhile.
  auto start = std::chrono::steady_clock::now();
  auto apps = call("GET", "/api/apps");
  EXPECT_EQ(apps.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(parseJSON(apps.body)[0]["name"], "web");

  testkit::WriteFile(gate + "/release", "", 0600);
  for (auto& f : flood) {
    auto res = f.get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(parseJSON(res.body)["containers"][0]["name"], "web-1");
  }
  // Never more than two at once, and far fewer runs than requests: the sixteen same requests
  // share a few, however late each one came.
  int running = 0, most = 0, runs = 0;
  for (char c : log()) {
    if (c == 's') {
      ++runs;
      most = std::max(most, ++running);
    } else if (c == 'e') {
      --running;
    }
  }
  EXPECT_LE(most, 2);
  EXPECT_LE(runs, 10);
}

// An app's build history and its container's log start docker too: a flood of either, against
// an engine that hangs until the test lets it go, never has more than two of its programs
// running, and every request is answered once the engine answers.
TEST_F(InspectionTest, BuildHistoryAndRuntimeLogsStartFewProgramsAtOnce) {
  const std::string gate = dir_.Sub("gate");
  ASSERT_TRUE(base::MkdirAll(gate, 0700).has_value());
  // Each inspect or logs notes its start and end in a log of its own; it ends once the release
  // file exists.
  testkit::WriteFile(fakes_.BinDir() + "/docker",
                     "#!/bin/sh\n"
                     "verb=$1; [ \"$1\" = container ] && verb=$2\n"
                     "case \"$verb\" in\n"
                     "  inspect|logs)\n"
                     "    echo s >>'" +
                         gate +
                         "/'$verb\n"
                         "    i=0\n"
                         "    while [ ! -e '" +
                         gate +
                         "/release' ] && [ $i -lt 1000 ]; do\n"
                         "      sleep 0.01; i=$((i+1))\n"
                         "    done\n"
                         "    echo e >>'" +
                         gate +
                         "/'$verb\n"
                         "    echo web:0123456789ab0000000000000000000000000000 ;;\n"
                         "  *) exit 1 ;;\n"
                         "esac\n",
                     0755);
  ASSERT_EQ(call("POST", "/api/apps", "{\"name\":\"web\"}").status, 201);
  testkit::WriteFile(data_ + "/builds/web-0123456789ab.log", "built\n");
  auto log = [&](const std::string& program) {
    auto text = base::ReadFile(gate + "/" + program);
    return text ? *text : std::string();
  };
  auto ask = [&](std::string path) {
    return std::async(std::launch::async, [this, path] { return call("GET", path); });
  };
  struct Case {
    std::string route, program;
  } cases[] = {{"/api/apps/web/deploys", "inspect"}, {"/api/apps/web/runtime-logs", "logs"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    ::unlink((gate + "/release").c_str());
    std::vector<std::future<base::HttpResponse>> flood;
    for (int i = 0; i < 12; ++i) flood.push_back(ask(c.route));
    for (const char* q : {"?tail=1", "?tail=2", "?tail=3", "?tail=4"})
      flood.push_back(ask(c.route + q));
    ASSERT_TRUE(testkit::WaitFor([&] { return log(c.program).find('s') != std::string::npos; }));
    // Held: a third program would have started by now if the route were not bound.
    EXPECT_FALSE(testkit::WaitFor(
        [&] {
          const std::string seen = log(c.program);
          return std::count(seen.begin(), seen.end(), 's') > 2;
        },
        1000ms));
    testkit::WriteFile(gate + "/release", "", 0600);
    for (auto& f : flood) {
      auto res = f.get();
      EXPECT_EQ(res.status, 200) << res.body;
    }
    int running = 0, most = 0;
    for (char ch : log(c.program)) {
      if (ch == 's') most = std::max(most, ++running);
      if (ch == 'e') --running;
    }
    EXPECT_LE(most, 2);
  }
  // The history still tells the live build from the others.
  EXPECT_EQ(parseJSON(call("GET", "/api/apps/web/deploys").body)[0]["live"], true);
}

}  // namespace
}  // namespace stavelin::api
