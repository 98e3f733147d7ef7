#include "internal/testkit/fake_docker.h"

namespace stavelin::testkit {

int RunFakeDocker(const std::string&, const std::vector<std::string>& args, const std::string&,
                  std::string&, std::string& err) {
  err = "fake docker: no state model for: " + (args.empty() ? std::string() : args[0]) + "\n";
  return 1;
}

}  // namespace stavelin::testkit
