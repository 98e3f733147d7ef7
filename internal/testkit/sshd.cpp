#include "internal/testkit/sshd.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace stavelin::testkit {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

}  // namespace

bool LoopbackSSHD::Available() { return base::Exists(kSshd); }

std::string LoopbackSSHD::Start(const std::string& dir, const Options& opts) {
  using namespace std::chrono_literals;
  dir_ = dir;
  if (auto made = base::MkdirAll(dir, 0700); !made) return made.error().message;
  // sshd insists on its (empty) privilege separation folder; it exists already when this fails.
  (void)::mkdir("/run/sshd", 0755);
  std::string config;
  port_ = FreePort();
  config += "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\n";
  for (const auto& type : opts.host_key_types) {
    const std::string key = dir + "/host_" + type;
    auto made = base::RunCombined({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", key}, 30s);
    if (!made.ok()) return "ssh-keygen: " + made.out;
    config += "HostKey " + key + "\n";
  }
  WriteFile(dir + "/authorized_keys", opts.authorized_key, 0600);
  config += "AuthorizedKeysFile " + dir + "/authorized_keys\n";
  config +=
      "PidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nPrintMotd no\n";
  // SHLVL keeps a bash login shell from reading the user's ~/.bashrc, which only slows every
  // remote command down.
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  if (!opts.path_first.empty()) path = opts.path_first + ":" + path;
  config += "SetEnv PATH=" + path + " SHLVL=1";
  for (const auto& pair : opts.env) config += " " + pair;
  config += "\n";
  WriteFile(dir + "/sshd_config", config, 0600);
  server_ = std::make_unique<Process>(
      std::vector<std::string>{kSshd, "-D", "-e", "-f", dir + "/sshd_config"});
  if (!server_->WaitForOutput("Server listening on 127.0.0.1 port"))
    return "sshd did not start: " + server_->Output();
  return "";
}

std::string LoopbackSSHD::Login() const {
  const passwd* pw = ::getpwuid(::getuid());
  return std::string(pw != nullptr ? pw->pw_name : "root") + "@127.0.0.1";
}

std::string LoopbackSSHD::HostKeyPub(const std::string& type) const {
  return ReadFile(dir_ + "/host_" + type + ".pub");
}

std::string LoopbackSSHD::Fingerprint(const std::string& type) const {
  auto out = base::RunCombined({"ssh-keygen", "-lf", dir_ + "/host_" + type + ".pub"});
  auto words = base::Fields(out.out);
  return out.ok() && words.size() >= 2 ? words[1] : "";
}

}  // namespace stavelin::testkit
