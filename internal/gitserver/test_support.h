#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::gitserver::testing {

// SSHKey is a key pair made with ssh-keygen: the private key file and the public-key text.
struct SSHKey {
  std::string path;
  std::string pub;
};

using testkit::ModeOf;

inline SSHKey MakeKey(const std::string& dir, const std::string& name,
                      const std::string& type = "ed25519") {
  std::string path = dir + "/" + name;
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t",           type, "-N",
                                   "",           "-C", name + "@test", "-f", path};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  auto r =
      base::Run(base::Command{.argv = argv, .combined = true, .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.ok()) << r.out;
  return SSHKey{.path = path, .pub = testkit::ReadFile(path + ".pub")};
}

// FakeBuildCalls reads what the fake build command recorded, one entry per call.
inline std::vector<std::string> FakeBuildCalls(const std::string& data_dir) {
  std::string text;
  if (base::Exists(data_dir + "/fake-build.log"))
    text = testkit::ReadFile(data_dir + "/fake-build.log");
  std::vector<std::string> calls;
  for (auto& line : base::Split(text, "\n")) {
    if (!line.empty()) calls.push_back(line);
  }
  return calls;
}

}  // namespace stavelin::gitserver::testing
