#include <gtest/gtest.h>
#include <httplib.h>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

class NotifyTestCommand : public CommandTest {};

TEST_F(NotifyTestCommand, SendsOneAlertOrNamesTheSetting) {
  Ran extra = Run({"notify-test", "now"}, std::nullopt, 1);
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err, "error: usage: stavelin notify-test [-data dir]\n");

  Ran none = Run({"notify-test"}, std::nullopt, 1);
  EXPECT_EQ(none.status, 0) << none;
  EXPECT_EQ(none.out, "no webhook configured: stavelin config set notifyWebhook <url>\n");

  testkit::HttpStub hook;
  hook.Handle("POST", "/hook",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet),
                           {{"NOTIFY_WEBHOOK", hook.URL() + "/hook"}}));
  Ran sent = Run({"notify-test"}, std::nullopt, 1);
  EXPECT_EQ(sent.status, 0) << sent;
  EXPECT_EQ(sent.out,
            "notify: test alert sent (check your channel; delivery errors are logged above)\n");
  ASSERT_EQ(hook.Calls().size(), 1u);
  EXPECT_EQ(hook.Calls()[0].headers["title"], "stavelin notify test");
  EXPECT_TRUE(hook.Calls()[0].body.ends_with("alerting is wired up correctly"))
      << hook.Calls()[0].body;
}

TEST_F(NotifyTestCommand, FailedDeliveryStillEndsWithZero) {
  testkit::HttpStub hook;
  hook.Handle("POST", "/hook",
              [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet),
                           {{"NOTIFY_WEBHOOK", hook.URL() + "/hook?secret=abc"}}));
  // A relative data directory is made absolute first.
  Ran r = Stavelin({"notify-test", "-data", "data"}, std::nullopt, dir_.Path());
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(r.out.ends_with(
      "notify: test alert sent (check your channel; delivery errors are logged above)\n"))
      << r.out;
  EXPECT_NE(r.out,
            "notify: test alert sent (check your channel; delivery errors are logged above)\n");
  EXPECT_EQ(r.out.find("secret=abc"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace stavelin::clitest
