#include <gtest/gtest.h>

#include <string>

#include "internal/gitserver/command_internal.h"

namespace stavelin::gitserver {
namespace {

TEST(ParseGitCommandTest, ServicesPathsAndRefusals) {
  struct Case {
    std::string text;
    std::string service, app;  // when it parses
    std::string error;         // otherwise
  } cases[] = {
      {"git-receive-pack '/web.git'", "receive-pack", "web", ""},
      {"git-upload-pack 'web.git'", "upload-pack", "web", ""},
      {"git-upload-pack \"/web\"", "upload-pack", "web", ""},
      {"git-upload-pack web", "upload-pack", "web", ""},
      {"git-upload-pack   /web.git  ", "upload-pack", "web", ""},
      {"git-upload-pack '\"web\"'", "upload-pack", "web", ""},
      {"git-upload-pack ''web''", "upload-pack", "web", ""},
      // Quotes that do not pair up.
      {"git-upload-pack 'web", "", "", "malformed command"},
      {"git-upload-pack web'", "", "", "malformed command"},
      {"git-upload-pack 'web\"", "", "", "malformed command"},
      {"git-upload-pack ''web'", "", "", "malformed command"},
      {"git-upload-pack '\"web'\"", "", "", "malformed command"},
      {"git-receive-pack \"/web.git", "", "", "malformed command"},
      // Everything else that is refused.
      {"git-upload-pack", "", "", "malformed command"},
      {"", "", "", "malformed command"},
      {"ls -l", "", "", "only git push/fetch/clone are allowed"},
      {"git-upload-archive 'web'", "", "", "only git push/fetch/clone are allowed"},
      {"git-upload-pack ''", "", "", "invalid repository name"},
      {"git-upload-pack '\"'", "", "", "invalid repository name"},
      {"git-upload-pack '/'", "", "", "invalid repository name"},
      {"git-upload-pack '../web.git'", "", "", "invalid repository name"},
      {"git-upload-pack 'apps/web.git'", "", "", "invalid repository name"},
      {"git-upload-pack 'Web'", "", "", "invalid repository name"},
      {"git-upload-pack '//web.git'", "", "", "invalid repository name"},
      {"git-upload-pack 'web.git.git'", "", "", "invalid repository name"},
      {"git-upload-pack 'we b'", "", "", "invalid repository name"},
      // A push names an app into being under its name; a fetch of one made before the names
      // were reserved stays possible.
      {"git-receive-pack '/postgres.git'", "", "",
       "app name \"postgres\" is reserved: it names the database superuser and its database"},
      {"git-receive-pack 'stavelin-backup'", "", "",
       "app name \"stavelin-backup\" is reserved: it names the object store's backup key"},
      {"git-upload-pack '/postgres.git'", "upload-pack", "postgres", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cmd = parseGitCommand(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(cmd.has_value()) << cmd.error().message;
      EXPECT_EQ(cmd->service, c.service);
      EXPECT_EQ(cmd->app, c.app);
    } else {
      ASSERT_FALSE(cmd.has_value()) << cmd->app;
      EXPECT_EQ(cmd.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace stavelin::gitserver
