#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/testkit/testkit.h"

// Loopback HTTPS targets for the prober's tests, with certificates made by the openssl tool.
namespace stavelin::uptime::testing {

// openssl runs the openssl tool and fails the test when it fails.
inline void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = base::RunCombined(argv);
  ASSERT_TRUE(out.ok()) << out.out;
}

// Certs makes key pairs in a folder: a self-signed certificate, or one signed by the folder's
// own authority (ca.pem), for the names given.
class Certs {
 public:
  Certs() {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "2", "-subj", "/CN=test authority", "-keyout", dir_.Sub("ca.key"), "-out",
             dir_.Sub("ca.pem")});
  }
  [[nodiscard]] std::string CA() const { return dir_.Sub("ca.pem"); }

  // SelfSigned makes <name>.pem and <name>.key covering the DNS names.
  void SelfSigned(const std::string& name, const std::string& cn,
                  const std::vector<std::string>& dns) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "2", "-subj", "/CN=" + cn, "-addext", "subjectAltName=" + sans(dns),
             "-keyout", dir_.Sub(name + ".key"), "-out", dir_.Sub(name + ".pem")});
  }
  // Signed makes <name>.pem and <name>.key signed by the folder's authority.
  void Signed(const std::string& name, const std::vector<std::string>& dns) {
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
             "/CN=" + dns.front(), "-keyout", dir_.Sub(name + ".key"), "-out",
             dir_.Sub(name + ".csr")});
    testkit::WriteFile(dir_.Sub(name + ".ext"), "subjectAltName=" + sans(dns) + "\n");
    openssl({"x509", "-req", "-in", dir_.Sub(name + ".csr"), "-CA", CA(), "-CAkey",
             dir_.Sub("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
             dir_.Sub(name + ".ext"), "-out", dir_.Sub(name + ".pem")});
  }
  [[nodiscard]] std::string Cert(const std::string& name) const { return dir_.Sub(name + ".pem"); }
  [[nodiscard]] std::string Key(const std::string& name) const { return dir_.Sub(name + ".key"); }

 private:
  static std::string sans(const std::vector<std::string>& dns) {
    std::string out;
    for (const auto& d : dns) out += (out.empty() ? "DNS:" : ",DNS:") + d;
    return out;
  }
  testkit::TempDir dir_;
};

// TLSServer answers every GET with the status given, over HTTPS on 127.0.0.1.
class TLSServer {
 public:
  TLSServer(const std::string& cert, const std::string& key, int status)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    server_->Get(".*", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("hello", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~TLSServer() {
    server_->stop();
    thread_.join();
  }
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;
  [[nodiscard]] int Port() const { return port_; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Silent is a listening socket that never accepts: connections complete in its backlog and
// requests get no answer.
class Silent {
 public:
  Silent() {
    fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_.Get(), 8), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  [[nodiscard]] int Port() const { return port_; }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

}  // namespace stavelin::uptime::testing
