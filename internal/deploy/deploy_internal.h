#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Package-internal: what the container swap reads from the engine, exposed to the fuzz tests.
namespace stavelin::deploy {

// ContainerState is what the engine says of a container's process.
struct ContainerState {
  bool known = false;  // the engine answered
  bool gone = false;   // the engine has no such container
  std::string status;  // "running", "restarting", "exited", ...
  bool restarting = false;
  int64_t exit_code = 0;
  int64_t restarts = 0;
  bool oom_killed = false;
  std::string error;  // why the engine could not start it, if it says

  // Its restart policy will not bring it back: nothing can answer any more.
  [[nodiscard]] bool EndedForGood() const {
    return gone || (known && !restarting && (status == "exited" || status == "dead"));
  }
};

// parseContainerState reads `docker container inspect -f '{{.RestartCount}} {{json .State}}'`
// output; anything else is a state that is not known.
[[nodiscard]] ContainerState parseContainerState(std::string_view out);

}  // namespace stavelin::deploy
