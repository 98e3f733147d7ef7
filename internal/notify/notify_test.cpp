#include "internal/notify/notify.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>

#include "internal/base/files.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::notify {
namespace {

using namespace std::chrono_literals;

void storeWebhook(const std::string& data_dir, const std::string& url) {
  ASSERT_TRUE(secrets::Set(data_dir, std::string(secrets::kReservedSet), {{"NOTIFY_WEBHOOK", url}})
                  .has_value());
}

std::string send(const std::string& data_dir, std::string_view title, std::string_view body,
                 std::chrono::milliseconds limit = kSendLimit) {
  std::ostringstream out;
  Send(data_dir, out, title, body, limit);
  return out.str();
}

// Gate holds a stalled handler until the test ends, bounded so a forgotten gate cannot hang.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  // Guards open_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(SendTest, PostsPlainTextWithTitle) {
  testkit::TempDir dir;
  testkit::HttpStub hook;
  hook.Handle("POST", "/hooks/.*",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  storeWebhook(dir.Path(), hook.URL() + "/hooks/T0k3n?key=s3cret");

  EXPECT_EQ(send(dir.Path(), "deploy web ok", "commit 0123456789ab\nin 3s"), "");
  auto calls = hook.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/hooks/T0k3n");
  EXPECT_EQ(calls[0].query, "key=s3cret");
  EXPECT_EQ(calls[0].body, "deploy web ok\n\ncommit 0123456789ab\nin 3s");
  EXPECT_EQ(calls[0].headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(calls[0].headers["title"], "deploy web ok");
  EXPECT_EQ(calls[0].headers.count("authorization"), 0u);
}

TEST(SendTest, AnswersOtherThan2xxAreReported) {
  struct Case {
    int status;
    std::string want;
  };
  for (const Case& c :
       std::vector<Case>{{204, ""},
                         {200, ""},
                         {299, ""},
                         {404, "notify: webhook answered 404 Not Found\n"},
                         {500, "notify: webhook answered 500 Internal Server Error\n"},
                         {302, "notify: webhook answered 302 Found\n"}}) {
    SCOPED_TRACE(c.status);
    testkit::TempDir dir;
    testkit::HttpStub hook;
    hook.Handle("POST", "/h",
                [&](const httplib::Request&, httplib::Response& res) { res.status = c.status; });
    storeWebhook(dir.Path(), hook.URL() + "/h");
    EXPECT_EQ(send(dir.Path(), "t", "b"), c.want);
    EXPECT_EQ(hook.Calls().size(), 1u) << "sent once, never retried";
  }
}

TEST(SendTest, DeliveryFailuresNameNoSecretPartOfTheAddress) {
  testkit::TempDir dir;
  Gate gate;
  testkit::HttpStub hook;
  hook.Handle("POST", ".*", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.status = 204;
  });
  const std::string host = "127.0.0.1:" + std::to_string(hook.Port());

  // A webhook that does not answer within the limit.
  storeWebhook(dir.Path(), "http://user:pa55@" + host + "/hooks/T0k3n?key=s3cret");
  std::string stalled = send(dir.Path(), "t", "b", 300ms);
  EXPECT_TRUE(stalled.starts_with("notify: webhook delivery failed: post http://" + host + ": "))
      << stalled;
  EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;
  EXPECT_TRUE(stalled.ends_with("\n"));
  EXPECT_EQ(hook.Calls().size(), 1u);
  gate.Open();

  // Nothing listens.
  const std::string closed = "127.0.0.1:" + std::to_string(testkit::FreePort());
  storeWebhook(dir.Path(), "https://user:pa55@" + closed + "/hooks/T0k3n?key=s3cret#frag");
  std::string refused = send(dir.Path(), "t", "b", 2s);
  EXPECT_TRUE(refused.starts_with("notify: webhook delivery failed: post https://" + closed + ": "))
      << refused;

  for (const std::string& line : {stalled, refused}) {
    for (const char* secret : {"T0k3n", "s3cret", "pa55", "user", "hooks", "frag"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST(SendTest, ControlCharactersNeverReachTheTitleHeader) {
  testkit::TempDir dir;
  testkit::HttpStub hook;
  hook.Handle("POST", "/h",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  storeWebhook(dir.Path(), hook.URL() + "/h");

  const std::string title = "web down\r\nX-Injected: 1\n\tnow\x01\x7f";
  EXPECT_EQ(send(dir.Path(), title, "body"), "");
  auto calls = hook.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers["title"], "web down  X-Injected: 1  now");  // trailing blanks trimmed
  EXPECT_EQ(calls[0].headers.count("x-injected"), 0u);
  EXPECT_EQ(calls[0].body, title + "\n\nbody") << "the body keeps the title as it is";
}

TEST(SendTest, NothingHappensWithoutAUsableWebhook) {
  testkit::HttpStub hook;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> setup;
    std::string want;
    bool configured;
  };
  std::vector<Case> cases = {
      {"no reserved set", [](const std::string&) {}, "", false},
      {"no webhook key",
       [](const std::string& d) {
         ASSERT_TRUE(secrets::Set(d, "_stavelin", {{"CF_API_TOKEN", "x"}}).has_value());
       },
       "", false},
      {"empty webhook", [](const std::string& d) { storeWebhook(d, ""); }, "", false},
      {"unreadable reserved set",
       [&](const std::string& d) {
         storeWebhook(d, hook.URL() + "/h");
         ASSERT_TRUE(base::RemoveFile(d + "/secrets.key").has_value());
       },
       "", false},
      {"address that makes no request",
       [&](const std::string& d) { storeWebhook(d, hook.URL() + "/h\x01"); }, "", true},
      {"unsupported scheme",
       [](const std::string& d) { storeWebhook(d, "ftp://hooks.example/T0k3n"); },
       "notify: webhook delivery failed: unsupported protocol scheme \"ftp\"\n", true},
      {"no scheme", [](const std::string& d) { storeWebhook(d, "hooks.example/T0k3n"); },
       "notify: webhook delivery failed: unsupported protocol scheme \"\"\n", true},
      {"no host", [](const std::string& d) { storeWebhook(d, "http:///T0k3n"); },
       "notify: webhook delivery failed: no host in request URL\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    c.setup(dir.Path());
    EXPECT_EQ(send(dir.Path(), "t", "b"), c.want);
    EXPECT_EQ(Configured(dir.Path()), c.configured);
  }
  EXPECT_EQ(hook.Calls().size(), 0u);
}

TEST(ConfiguredTest, TrueWithAStoredWebhook) {
  testkit::TempDir dir;
  storeWebhook(dir.Path(), "https://hooks.example/T0k3n");
  EXPECT_TRUE(Configured(dir.Path()));
}

}  // namespace
}  // namespace stavelin::notify
