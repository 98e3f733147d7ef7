#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/uptime/test_support.h"
#include "internal/uptime/uptime_internal.h"

namespace stavelin::uptime {
namespace {

using namespace std::chrono_literals;

TEST(ProbeTest, AnswersBelow500AreUp) {
  testkit::HttpStub stub;
  const std::string big(4 << 20, 'x');  // a body the probe must not wait for
  stub.Handle("GET", "/status/([0-9]+)", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.path.substr(req.path.rfind('/') + 1));
    res.set_content(big, "text/plain");
  });
  stub.Handle("GET", "/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/status/204");
  });
  stub.Handle("GET", "/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  struct Case {
    std::string path;
    bool ok;
    int status;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"/status/200", true, 200, ""},  {"/status/404", true, 404, ""},
      {"/status/401", true, 401, ""},  {"/status/499", true, 499, ""},
      {"/status/500", false, 500, ""}, {"/status/503", false, 503, ""},
      {"/moved", true, 204, ""},       {"/loop", false, 0, "redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ProbeResult r = Probe(stub.URL() + c.path);
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_GE(r.Ms, 0);
    if (c.error_part.empty()) {
      EXPECT_EQ(r.Error, "");
    } else {
      EXPECT_NE(r.Error.find(c.error_part), std::string::npos) << r.Error;
    }
  }
}

TEST(ProbeTest, NoAnswer) {
  testing::Silent silent;
  ProbeResult stalled = probeWith("http://127.0.0.1:" + std::to_string(silent.Port()) + "/",
                                  ProbeOptions{.timeout = 300ms});
  EXPECT_FALSE(stalled.OK);
  EXPECT_EQ(stalled.Status, 0);
  // At the limit, less the millisecond by which curl's clock and ours may round apart.
  EXPECT_GE(stalled.Ms, 299);
  EXPECT_NE(stalled.Error.find("timed out"), std::string::npos) << stalled.Error;

  ProbeResult refused = Probe("http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/");
  EXPECT_FALSE(refused.OK);
  EXPECT_EQ(refused.Status, 0);
  EXPECT_FALSE(refused.Error.empty());
  EXPECT_EQ(base::json::Write(base::json::ToJSON(ProbeResult{.OK = true, .Status = 200, .Ms = 40})),
            R"({"ok":true,"status":200,"ms":40})");
}

TEST(ProbeTest, ARefusedCertificateIsDescribedByTheNamesItCovers) {
  testing::Certs certs;
  // Traefik serves a self-signed certificate for a name under traefik.default until an app's
  // own certificate is issued.
  certs.SelfSigned("default", "TRAEFIK DEFAULT CERT",
                   {"1f2e3d4c5b6a.0a1b2c3d4e5f.traefik.default"});
  certs.Signed("other", {"a.example", "b.example"});
  certs.Signed("web", {"web.localhost"});
  testing::TLSServer default_cert(certs.Cert("default"), certs.Key("default"), 200);
  testing::TLSServer other_cert(certs.Cert("other"), certs.Key("other"), 200);
  testing::TLSServer web_cert(certs.Cert("web"), certs.Key("web"), 200);
  const auto url = [](const testing::TLSServer& s) {
    return "https://web.localhost:" + std::to_string(s.Port()) + "/";
  };

  ProbeResult r = Probe(url(default_cert));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(
      r.Error.find(
          "certificate is valid for 1f2e3d4c5b6a.0a1b2c3d4e5f.traefik.default, not web.localhost"),
      std::string::npos)
      << r.Error;

  // Trusted, but for other names.
  r = probeWith(url(other_cert), ProbeOptions{.ca_file = certs.CA()});
  EXPECT_FALSE(r.OK);
  EXPECT_NE(r.Error.find("certificate is valid for a.example, b.example, not web.localhost"),
            std::string::npos)
      << r.Error;

  // Not trusted, though it covers the host: no names to add.
  r = Probe(url(web_cert));
  EXPECT_FALSE(r.OK);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(r.Error.find("certificate is valid for"), std::string::npos) << r.Error;

  r = probeWith(url(web_cert), ProbeOptions{.ca_file = certs.CA()});
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Status, 200);
}

// A pass probes every host at once from one thread: the handshakes interleave, and each
// refusal still names the certificate of its own host; the hosts that never answer all end
// within one limit, not one after the other.
TEST(ProbeTest, ManyAtOnceEachWithItsOwnAnswer) {
  testing::Certs certs;
  certs.Signed("a", {"a.example"});
  certs.Signed("b", {"b.example"});
  testing::TLSServer a(certs.Cert("a"), certs.Key("a"), 200);
  testing::TLSServer b(certs.Cert("b"), certs.Key("b"), 200);
  testing::Silent silent;
  testkit::HttpStub site;
  site.Handle("GET", "/.*",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  const auto tls = [](const testing::TLSServer& s) {
    return "https://web.localhost:" + std::to_string(s.Port()) + "/";
  };
  const std::string stalled = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    urls.push_back(tls(a));
    urls.push_back(tls(b));
    urls.push_back(stalled);
    urls.push_back(site.URL() + "/");
  }
  const auto start = std::chrono::steady_clock::now();
  // The limit leaves the handshakes room on a busy machine under the sanitizers; one after the
  // other the four stalled hosts alone would take 8 s.
  auto got = probeEach(urls, ProbeOptions{.timeout = 2s, .ca_file = certs.CA()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << "four stalled hosts, 2 s each";
  ASSERT_EQ(got.size(), urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    const ProbeResult& r = got[i];
    switch (i % 4) {
      case 0:
      case 1: {
        const std::string name = i % 4 == 0 ? "a.example" : "b.example";
        EXPECT_FALSE(r.OK);
        EXPECT_NE(r.Error.find("certificate is valid for " + name + ", not web.localhost"),
                  std::string::npos)
            << r.Error;
        break;
      }
      case 2:
        EXPECT_FALSE(r.OK);
        EXPECT_NE(r.Error.find("timed out"), std::string::npos) << r.Error;
        break;
      default:
        EXPECT_TRUE(r.OK) << r.Error;
        EXPECT_EQ(r.Status, 204);
    }
  }
  EXPECT_TRUE(probeEach({}, ProbeOptions{}).empty());
}

}  // namespace
}  // namespace stavelin::uptime
