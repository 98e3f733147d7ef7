#pragma once

// Helpers of the engine-tier tests, which run against the engine scripts/with-dockerd.sh starts
// and names in DOCKER_HOST.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/exec.h"

namespace stavelin::enginetest {

// EnvVar is a variable of the test's environment, "" when unset.
inline std::string EnvVar(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Docker runs the real client against the test engine.
inline base::Outcome Docker(std::vector<std::string> args,
                            std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  args.insert(args.begin(), "docker");
  return base::Run(base::Command{.argv = std::move(args), .timeout = limit});
}

}  // namespace stavelin::enginetest
