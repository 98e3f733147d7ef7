#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "cmd/stavelin/update_internal.h"
#include "internal/base/digest.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

const std::string kAsset = "stavelin-v0.4.0-linux-amd64";
const std::string kNewBinary = "#!/bin/sh\necho the new release\n";

std::string sha256(const std::string& data) { return base::SHA256Hex(data); }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A copy of the executable in a temporary folder updates itself from a loopback release server;
// systemctl is a fake first on PATH. The build's version is v0.3.0.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    freshCopy();
    fakes_.Install("systemctl");
    fakes_.Answer("systemctl", "^is-active", 3);  // not running under systemd
    serve("/LATEST", "v0.4.0\n");
    serve("/v0.4.0/SHA256SUMS", sha256(kNewBinary) + "  " + kAsset + "\n");
    serve("/v0.4.0/" + kAsset, kNewBinary);
  }

  void freshCopy() {
    std::error_code ec;
    std::filesystem::copy_file(testkit::StavelinBin(), exe_,
                               std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    inode_ = inode();
  }

  void serve(const std::string& path, const std::string& body, int status = 200) {
    stub_.Handle("GET", path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/plain");
    });
  }

  Ran update(const std::string& base) {
    auto o = base::Run(base::Command{
        .argv = {exe_, "update", "-base", base},
        .extra_env = {"PATH=" + fakes_.BinDir() + ":" + std::string(::getenv("PATH"))},
        .timeout = std::chrono::seconds(60)});
    return Ran{.status = o.exit.code, .out = o.out, .err = o.err};
  }

  ino_t inode() const {
    struct stat st {};
    return ::stat(exe_.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // The old executable is still the one in place, and nothing was left beside it.
  void expectUnchanged() const {
    EXPECT_EQ(inode(), inode_);
    EXPECT_FALSE(base::Exists(exe_ + ".new"));
  }
  size_t requests(const std::string& path) const {
    size_t n = 0;
    for (const auto& c : stub_.Calls()) n += c.path == path;
    return n;
  }

  testkit::TempDir dir_;
  std::string exe_ = dir_.Sub("stavelin");
  ino_t inode_ = 0;
  testkit::FakeBin fakes_;
  testkit::HttpStub stub_;
};

TEST_F(UpdateTest, GoodReleaseReplacesTheExecutable) {
  // The last matching line wins; a line with a marker before the name is no match.
  serve("/v0.4.0/SHA256SUMS", std::string(64, '0') + "  " + kAsset + "\n" + sha256(kNewBinary) +
                                  "  " + kAsset + "\n" + std::string(64, 'f') + " *" + kAsset);
  Ran r = update(stub_.URL() + "//");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "updating v0.3.0 → v0.4.0\nupdated to v0.4.0\n");
  EXPECT_TRUE(testkit::ReadFile(exe_) == kNewBinary) << "the new release is in place";
  EXPECT_EQ(base::Stat(exe_)->mode & 0777, 0755u);
  EXPECT_FALSE(base::Exists(exe_ + ".new"));
  auto calls = fakes_.Calls("systemctl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Line(), "is-active --quiet stavelin");
}

TEST_F(UpdateTest, ActiveServiceIsRestartedAndItsFailureReported) {
  fakes_.SetTable("systemctl", {{"rules", {{{"match", "^restart"}, {"exit", 1}, {"times", 1}}}}});
  Ran failed = update(stub_.URL());
  EXPECT_EQ(failed.status, 1) << failed;
  EXPECT_EQ(failed.out, "updating v0.3.0 → v0.4.0\nupdated to v0.4.0\n");
  EXPECT_EQ(failed.err, "error: binary swapped but restart failed: exit status 1\n");
  EXPECT_TRUE(testkit::ReadFile(exe_) == kNewBinary) << "the new release is in place";

  // The new file is no stavelin, so the second run goes through a fresh copy.
  freshCopy();
  Ran r = update(stub_.URL());
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "updating v0.3.0 → v0.4.0\nupdated to v0.4.0\nstavelin.service restarted\n");
  EXPECT_EQ(fakes_.Calls("systemctl").back().Line(), "restart stavelin");
}

TEST_F(UpdateTest, RefusalsLeaveTheOldExecutable) {
  struct Case {
    std::string name;
    std::string latest;
    std::string sums;   // empty: the right one
    std::string asset;  // empty: the new binary
    int asset_status = 200;
    std::string out;
    std::string err;
    bool stops_at_latest = false;  // nothing is fetched after LATEST
  } cases[] = {
      {"up to date", " v0.3.0\n", "", "", 200, "already up to date (v0.3.0)\n", "", true},
      {"downgrade", "v0.2.9", "", "", 200, "",
       "error: refusing to downgrade from v0.3.0 to v0.2.9\n", true},
      {"older minor", "v0.2.99", "", "", 200, "",
       "error: refusing to downgrade from v0.3.0 to v0.2.99\n", true},
      {"no v", "0.4.0", "", "", 200, "",
       "error: LATEST names no version: \"0.4.0\" (want vMAJOR.MINOR.PATCH)\n", true},
      {"two parts", "v0.4", "", "", 200, "",
       "error: LATEST names no version: \"v0.4\" (want vMAJOR.MINOR.PATCH)\n", true},
      {"path in it", "v0.4.0/../../x", "", "", 200, "",
       "error: LATEST names no version: \"v0.4.0/../../x\" (want vMAJOR.MINOR.PATCH)\n", true},
      {"a page", "<html>oops</html>", "", "", 200, "",
       "error: LATEST names no version: \"<html>oops</html>\" (want vMAJOR.MINOR.PATCH)\n", true},
      {"no line", "v0.4.0", "abc  stavelin-v0.4.0-linux-arm64\n", "", 200, "",
       "error: no checksum for stavelin-v0.4.0-linux-amd64 in SHA256SUMS\n"},
      {"bad digest", "v0.4.0", "", "#!/bin/sh\necho tampered\n", 200, "updating v0.3.0 → v0.4.0\n",
       "error: checksum mismatch: got " + sha256("#!/bin/sh\necho tampered\n") + ", want " +
           sha256(kNewBinary) + "\n"},
      {"uppercase digest", "v0.4.0", upper(sha256(kNewBinary)) + "  " + kAsset + "\n", "", 200,
       "updating v0.3.0 → v0.4.0\n",
       "error: checksum mismatch: got " + sha256(kNewBinary) + ", want " +
           upper(sha256(kNewBinary)) + "\n"},
      {"asset missing", "v0.4.0", "", "", 404, "updating v0.3.0 → v0.4.0\n",
       "error: downloading stavelin-v0.4.0-linux-amd64: 404 Not Found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("/LATEST", c.latest);
    serve("/v0.4.0/SHA256SUMS",
          c.sums.empty() ? sha256(kNewBinary) + "  " + kAsset + "\n" : c.sums);
    serve("/v0.4.0/" + kAsset, c.asset.empty() ? kNewBinary : c.asset, c.asset_status);
    const size_t sums_before = requests("/v0.4.0/SHA256SUMS");
    Ran r = update(stub_.URL());
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    expectUnchanged();
    if (c.stops_at_latest) {
      EXPECT_EQ(requests("/v0.4.0/SHA256SUMS"), sums_before) << "nothing else fetched";
    }
  }
  EXPECT_TRUE(fakes_.Calls("systemctl").empty());
}

TEST_F(UpdateTest, TransportAndEndpointFailures) {
  // The server promises more than it sends: the download fails and leaves nothing behind.
  stub_.Handle("GET", "/v0.4.0/" + kAsset, [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               sink.write("#!/bin/sh\n", 10);
                               return false;
                             });
  });
  Ran cut = update(stub_.URL());
  EXPECT_EQ(cut.status, 1) << cut;
  EXPECT_EQ(cut.out, "updating v0.3.0 → v0.4.0\n");
  EXPECT_EQ(cut.err, "error: transfer closed with 1048566 bytes remaining to read\n");
  expectUnchanged();

  serve("/LATEST", "gone", 404);
  Ran missing = update(stub_.URL() + "/");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: fetching LATEST: " + stub_.URL() + "/LATEST: 404 Not Found\n");

  serve("/LATEST", "v0.4.0");
  serve("/v0.4.0/SHA256SUMS", "", 500);
  Ran no_sums = update(stub_.URL());
  EXPECT_EQ(no_sums.err, "error: fetching SHA256SUMS: " + stub_.URL() +
                             "/v0.4.0/SHA256SUMS: 500 Internal Server Error\n");
  expectUnchanged();

  // Plain http is refused before anything is asked, unless the endpoint is on loopback.
  const size_t before = stub_.Calls().size();
  for (const std::string base :
       {"http://releases.example.com", "http://127.0.0.1.example.com", "ftp://127.0.0.1/x",
        "http://user@10.0.0.1:80/", "releases.example.com"}) {
    SCOPED_TRACE(base);
    Ran r = update(base);
    EXPECT_EQ(r.status, 1);
    std::string trimmed = base;
    while (trimmed.ends_with("/")) trimmed.pop_back();
    EXPECT_EQ(r.err, "error: release endpoint \"" + trimmed +
                         "\" must be https (plain http only on loopback)\n");
  }
  EXPECT_EQ(stub_.Calls().size(), before);
  serve("/LATEST", "v0.3.0");
  EXPECT_EQ(update("http://localhost:" + std::to_string(stub_.Port())).status, 0);
  expectUnchanged();
}

// The download is bounded, so an endpoint that sends without end cannot fill the disk.
TEST(UpdateDownloadTest, StopsPastItsLimitAndLeavesNothing) {
  testkit::TempDir dir;
  testkit::HttpStub stub;
  stub.Handle("GET", "/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(64 << 10, 'x'), "application/octet-stream");
  });
  const std::string tmp = dir.Sub("stavelin.new");
  auto over = cmd::internal::download(stub.URL() + "/big", "big", tmp, 16 << 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "download of big exceeds 16384 bytes");
  EXPECT_FALSE(base::Exists(tmp));

  auto fits = cmd::internal::download(stub.URL() + "/big", "big", tmp, 64 << 10);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(*fits, sha256(std::string(64 << 10, 'x')));
  EXPECT_EQ(base::Stat(tmp)->size, 64 << 10);
}

}  // namespace
}  // namespace stavelin::clitest
