#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/testkit/testkit.h"

namespace stavelin::testkit {

// LoopbackSSHD is a real OpenSSH server on 127.0.0.1 standing in for a deploy node: host keys of
// the types asked for, one key allowed to log in as this user, and a folder first on the PATH of
// remote commands (a FakeBin's, so `docker` there is the fake). It stops with the object or Stop.
class LoopbackSSHD {
 public:
  struct Options {
    std::string authorized_key;  // public key text
    std::string path_first;      // folder put first on the remote PATH; none when empty
    std::vector<std::string> host_key_types{"ed25519"};
    // NAME=value pairs set in every session besides PATH (values without blanks or quotes), e.g.
    // DOCKER_HOST, so that a session's docker reaches an engine of the node's own.
    std::vector<std::string> env;
  };

  // Available says whether this machine has sshd; tests skip without it.
  [[nodiscard]] static bool Available();
  // Start makes host keys host_<type> and the configuration in dir and waits until the server
  // listens; it returns "" or what went wrong.
  [[nodiscard]] std::string Start(const std::string& dir, const Options& opts);
  void Stop() { server_.reset(); }
  // Authorize replaces the keys allowed to log in (read by the server at each login).
  void Authorize(const std::string& keys) const {
    WriteFile(dir_ + "/authorized_keys", keys, 0600);
  }

  [[nodiscard]] int Port() const { return port_; }
  // Login is <this user>@127.0.0.1.
  [[nodiscard]] std::string Login() const;
  // HostKeyPub is the public host key line of a type; Fingerprint its "SHA256:..." form.
  [[nodiscard]] std::string HostKeyPub(const std::string& type = "ed25519") const;
  [[nodiscard]] std::string Fingerprint(const std::string& type = "ed25519") const;
  [[nodiscard]] std::string Output() const { return server_ ? server_->Output() : ""; }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace stavelin::testkit
