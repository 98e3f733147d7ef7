#pragma once

// Test support only: helpers of the engine-tier tests, which run against the engine
// scripts/with-dockerd.sh starts and names in DOCKER_HOST.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/files.h"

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

// EngineGet asks the test engine's API on its socket (DOCKER_HOST) for a path: the body of a 200
// answer, "" for anything else. It serves loops that look many times a second, where starting
// the client for each look cost some 50 ms of the processor (and the engine as much again).
inline std::string EngineGet(const std::string& path) {
  constexpr std::string_view kUnix = "unix://";
  const std::string host = EnvVar("DOCKER_HOST");
  if (!host.starts_with(kUnix)) return "";
  const std::string socket_path = host.substr(kUnix.size());
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof addr.sun_path) return "";
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return "";
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return "";
  // HTTP/1.0: the engine answers without chunks and closes the connection after the body.
  if (!base::WriteAll(fd.Get(), "GET " + path + " HTTP/1.0\r\nHost: docker\r\n\r\n", socket_path)) {
    return "";
  }
  std::string answer;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd.Get(), buf, sizeof buf)) > 0;) answer.append(buf, n);
  const auto body = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.") || answer.find(" 200 ") != 8 || body == std::string::npos) {
    return "";
  }
  return answer.substr(body + 4);
}

}  // namespace stavelin::enginetest
