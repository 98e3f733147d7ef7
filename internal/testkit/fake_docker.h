#pragma once

#include <string>
#include <vector>

namespace stavelin::testkit {

// RunFakeDocker answers a docker call from the container table kept in state_dir, for tables
// marked "stateful". It returns the exit status and fills out and err.
int RunFakeDocker(const std::string& state_dir, const std::vector<std::string>& args,
                  const std::string& stdin_text, std::string& out, std::string& err);

}  // namespace stavelin::testkit
