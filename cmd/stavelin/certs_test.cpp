/*
 * Tests the certs command through the CLI test harness with a fake docker on PATH. Each test
 * starts with a self-signed EC certificate for two host names made by openssl and an app named
 * shop. The tests check usage errors, that add, list and remove change files under certs/ and make
 * docker calls that start traefik or reload it, that an unreadable key or swapped files stop
 * before anything is stored, and that a docker failure after storing leaves the certificate's file
 * as add or remove made it and wraps the error.
 */
#include <gtest/gtest.h>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

using nlohmann::json;

class CertsTest : public CommandTest {
 protected:
  void SetUp() override {
    fakes_.Install("docker");
    // An empty rule list, which a later test replaces to make one kind of docker call fail.
    fakes_.SetTable("docker", {{"stateful", true}, {"rules", json::array()}});
    fakes_.UsePath();
    auto made = base::Run(base::Command{
        .argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_.Sub("key.pem"), "-out",
                 dir_.Sub("cert.pem"), "-days", "30", "-subj", "/CN=shop.example.com", "-addext",
                 "subjectAltName=DNS:shop.example.com,DNS:www.example.com"},
        .combined = true});
    ASSERT_TRUE(made.ok()) << made.out;
    // The expiry is read in ISO 8601 form so its first ten characters after "notAfter=" are the
    // YYYY-MM-DD date that list prints.
    auto end = base::Run(base::Command{.argv = {"openssl", "x509", "-in", dir_.Sub("cert.pem"),
                                                "-noout", "-enddate", "-dateopt", "iso_8601"}});
    ASSERT_TRUE(end.ok()) << end.err;
    expires_ = end.out.substr(std::string("notAfter=").size(), 10);
    ASSERT_EQ(Run({"apps", "create", "shop"}).status, 0);
  }
  // Traefik counts as started once any docker call names the stavelin-traefik container.
  bool traefikStarted() {
    for (const auto& c : fakes_.Calls("docker")) {
      if (c.Line().find("--name stavelin-traefik") != std::string::npos) return true;
    }
    return false;
  }

  testkit::FakeBin fakes_;
  std::string expires_;
};

TEST_F(CertsTest, Grammar) {
  CheckUsageCases({
      {{"certs"}, 1, "error: usage: stavelin certs <add|list|remove> [-data dir] [args]\n"},
      {{"certs", "add", "default", "c.pem"},
       1,
       "error: usage: stavelin certs add [-data dir] <app|default> <cert.pem> <key.pem>\n"},
      {{"certs", "remove"}, 1, "error: usage: stavelin certs remove [-data dir] <app|default>\n"},
      {{"certs", "renew"}, 1, "error: unknown certs subcommand \"renew\"\n"},
  });
}

TEST_F(CertsTest, AddListRemoveReloadTheIngress) {
  EXPECT_EQ(Run({"certs", "list"}).out, "no custom certificates — apps use Let's Encrypt\n");

  Ran added = Run({"certs", "add", "default", dir_.Sub("cert.pem"), dir_.Sub("key.pem")});
  ASSERT_EQ(added.status, 0) << added;
  EXPECT_EQ(added.out,
            "installed certificate for \"default\" — restart traefik's config by deploying any "
            "app, or `apps restart` one\ncustom certs skip Let's Encrypt; remove with: stavelin "
            "certs remove default\n");
  // The default certificate is stored as certs/default.crt; an app's goes to certs/app-<name>.crt.
  EXPECT_TRUE(base::Exists(data_ + "/certs/default.crt"));
  EXPECT_TRUE(traefikStarted());

  ASSERT_EQ(Run({"certs", "add", "shop", dir_.Sub("cert.pem"), dir_.Sub("key.pem")}).status, 0);
  Ran listed = Run({"certs", "list"});
  // Both entries come from one certificate, so hosts and expiry match; default is listed before
  // shop.
  EXPECT_EQ(listed.out, "default\texpires " + expires_ + "\t[shop.example.com www.example.com]\n" +
                            "shop\texpires " + expires_ + "\t[shop.example.com www.example.com]\n");

  // Clearing the calls first lets the check below prove that remove itself calls docker.
  fakes_.ClearCalls("docker");
  Ran removed = Run({"certs", "remove", "default"});
  EXPECT_EQ(removed.status, 0) << removed;
  EXPECT_EQ(removed.out,
            "removed certificate for \"default\" — the app returns to Let's Encrypt on next "
            "deploy\n");
  EXPECT_FALSE(base::Exists(data_ + "/certs/default.crt"));
  EXPECT_FALSE(fakes_.Calls("docker").empty());
  EXPECT_EQ(Run({"certs", "list"}).out,
            "shop\texpires " + expires_ + "\t[shop.example.com www.example.com]\n");
}

TEST_F(CertsTest, UnreadableKeyStopsBeforeAnythingIsStored) {
  Ran r = Run({"certs", "add", "shop", dir_.Sub("cert.pem"), dir_.Sub("missing.pem")});
  EXPECT_EQ(r.status, 1);
  // A missing key fails on open, and no docker call shows the ingress was never touched.
  EXPECT_EQ(r.err, "error: open " + dir_.Sub("missing.pem") + ": no such file or directory\n");
  EXPECT_FALSE(base::Exists(data_ + "/certs/app-shop.crt"));
  EXPECT_TRUE(fakes_.Calls("docker").empty());

  // With the files swapped, the certificate input has no CERTIFICATE PEM block, so the pair is
  // refused and docker is never called.
  Ran swapped = Run({"certs", "add", "shop", dir_.Sub("key.pem"), dir_.Sub("cert.pem")});
  EXPECT_EQ(swapped.status, 1);
  EXPECT_EQ(swapped.err,
            "error: invalid cert/key pair: failed to find \"CERTIFICATE\" PEM block in "
            "certificate input\n");
  EXPECT_TRUE(fakes_.Calls("docker").empty());
}

TEST_F(CertsTest, IngressFailureKeepsTheCertificateInstalled) {
  // Docker calls starting with "network create" now fail, which the ingress step reaches after the
  // certificate is stored.
  fakes_.SetTable(
      "docker", {{"stateful", true},
                 {"rules", json::array({{{"match", "^network create"},
                                         {"exit", 1},
                                         {"stderr", "Cannot connect to the Docker daemon\n"}}})}});
  Ran r = Run({"certs", "add", "shop", dir_.Sub("cert.pem"), dir_.Sub("key.pem")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: certificate installed but traefik did not reload: "))
      << r.err;
  EXPECT_NE(r.err.find("Cannot connect to the Docker daemon"), std::string::npos) << r.err;
  EXPECT_TRUE(base::Exists(data_ + "/certs/app-shop.crt"));

  Ran removed = Run({"certs", "remove", "shop"});
  EXPECT_EQ(removed.status, 1);
  EXPECT_TRUE(removed.err.starts_with("error: certificate removed but traefik did not reload: "))
      << removed.err;
  // Remove deletes the file even though the reload that follows fails.
  EXPECT_FALSE(base::Exists(data_ + "/certs/app-shop.crt"));
}

}  // namespace
}  // namespace stavelin::clitest
