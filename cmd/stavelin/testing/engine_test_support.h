#pragma once

// Test support only: helpers of the engine-tier tests, which run against the engine
// scripts/with-dockerd.sh starts and names in DOCKER_HOST.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/keys.h"
#include "internal/gitserver/repos.h"
#include "internal/state/config.h"
#include "internal/testkit/testkit.h"

namespace stavelin::enginetest {

// EnvVar is a variable of the test's environment, "" when unset.
inline std::string EnvVar(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// TakeEngine gives a case the engine that ctest handed it as a slot of a resource of the
// engine tier ("services", "control", "node"; slot n is the n-th engine of
// STAVELIN_TEST_DOCKER_HOSTS), or fallback when ctest handed out nothing, as in a run by hand.
// The engine is then locked under the name holder (the resource's when empty): cases that hold
// it under one name are kept apart also when ctest does not do it. Call it under
// ASSERT_NO_FATAL_FAILURE.
inline void TakeEngine(const std::string& resource, const std::string& fallback, std::string& host,
                       base::FileLock& held, const std::string& holder = "") {
  host = fallback;
  const std::vector<std::string> hosts = base::Fields(EnvVar("STAVELIN_TEST_DOCKER_HOSTS"));
  std::string upper = resource;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // ctest names what it gave as "id:<n>,slots:1".
  const std::string given = EnvVar(("CTEST_RESOURCE_GROUP_0_" + upper).c_str());
  if (given.starts_with("id:")) {
    size_t n = 0;
    const std::string id = given.substr(3, given.find(',') - 3);
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    ASSERT_TRUE(ec == std::errc() && end == id.data() + id.size() && n < hosts.size())
        << "ctest gave engine " << given << " of " << hosts.size();
    host = hosts[n];
  }
  ASSERT_TRUE(host.starts_with("unix://")) << "no engine for " << resource << ": " << host;
  auto lock =
      base::FileLock::Lock(host.substr(7) + "." + (holder.empty() ? resource : holder) + ".lock",
                           std::chrono::minutes(15));
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  held = std::move(*lock);
}

// Docker runs the real client against the test engine.
inline base::Outcome Docker(std::vector<std::string> args,
                            std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  args.insert(args.begin(), "docker");
  return base::Run(base::Command{.argv = std::move(args), .timeout = limit});
}

// HomeEnv is the environment of a home of the test's own: its docker client configuration
// (contexts, registry logins) lies there, never in the machine's.
inline std::vector<std::string> HomeEnv(const std::string& home) {
  return {"HOME=" + home, "DOCKER_CONFIG=" + home + "/.docker"};
}

// UseEngineFromHome makes a home whose docker client reaches the engine at host through its
// current context: the daemon's hooks run with only PATH and HOME from the daemon.
inline void UseEngineFromHome(const std::string& home, const std::string& host) {
  ASSERT_TRUE(base::MkdirAll(home, 0700));
  for (std::vector<std::string> args :
       {std::vector<std::string>{"context", "create", "stavelin-test", "--docker", "host=" + host},
        std::vector<std::string>{"context", "use", "stavelin-test"}}) {
    args.insert(args.begin(), "docker");
    auto made =
        base::Run(base::Command{.argv = args, .extra_env = HomeEnv(home), .combined = true});
    ASSERT_TRUE(made.ok()) << made.out;
  }
}

// MakeDataDir makes a data directory whose configuration has ports of its own (in case an
// ingress starts) and no daily backup, so that no backup container starts beside the case.
inline void MakeDataDir(const std::string& data) {
  ASSERT_TRUE(base::MkdirAll(data, 0700));
  state::Config cfg;
  cfg.HTTPPort = testkit::FreePort();
  cfg.HTTPSPort = testkit::FreePort();
  cfg.APIPort = testkit::FreePort();
  cfg.BackupHour = -1;
  ASSERT_TRUE(state::SaveConfig(data, cfg));
}

// AllowPushes makes the developer key `key` (and key.pub), lets it push, and makes the app's
// repository in data.
inline void AllowPushes(const std::string& key, const std::string& data, const std::string& app) {
  auto keygen = base::Run(base::Command{
      .argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "dev", "-f", key}});
  ASSERT_TRUE(keygen.ok()) << keygen.err;
  ASSERT_TRUE(gitserver::AddKey(data, "dev", testkit::ReadFile(key + ".pub")));
  ASSERT_TRUE(gitserver::CreateRepo(data, app));
}

// EngineGet asks a test engine's API on its socket (host, else DOCKER_HOST) for a path: the body of
// a 200 answer, "" for anything else. It serves loops that look many times a second, where starting
// the client for each look cost some 50 ms of the processor (and the engine as much again).
inline std::string EngineGet(const std::string& path, std::string host = "") {
  constexpr std::string_view kUnix = "unix://";
  if (host.empty()) host = EnvVar("DOCKER_HOST");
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

using nlohmann::json;
using namespace std::chrono_literals;

// The request loop: at most this many requests, one after the other with this pause, and never
// longer than the limit. The swap it has to cover takes some 20 s (health probe, ten route
// checks against the absent ingress, the 3 s retirement pause and the stop), after the build.
inline constexpr int kLoopMaxRequests = 1200;
inline constexpr auto kLoopPause = 100ms;
inline constexpr auto kLoopLimit = 150s;

// Reply is one HTTP answer; status 0 means none came.
struct Reply {
  int status = 0;
  std::string body;
};

// get asks an address on 127.0.0.1; any other address is no answer, so a test never sends a
// request off the machine.
inline Reply get(const std::string& addr, const std::string& path) {
  if (!std::regex_match(addr, std::regex(R"(127\.0\.0\.1:[0-9]+)"))) return {};
  httplib::Client client("http://" + addr);
  client.set_connection_timeout(2s);
  client.set_read_timeout(2s);
  auto res = client.Get(path);
  if (!res) return {};
  return {res->status, res->body};
}

// liveAddr is the published address of the container that holds the app's live name, as
// `docker port <name> 8080/tcp` gives it; in the moment between the swap's two renames that is
// the retiring one, which still serves. It asks the socket of the engine that runs the app
// (host, DOCKER_HOST's when empty): the request loop looks some ten times a second.
inline std::string liveAddr(const std::string& app = "web", const std::string& host = "") {
  for (const std::string& name : {"app-" + app, "app-" + app + "-retiring"}) {
    const json c = json::parse(EngineGet("/containers/" + name + "/json", host), nullptr, false);
    const json::json_pointer binding("/NetworkSettings/Ports/8080~1tcp/0");
    if (!c.is_object() || !c.contains(binding) || !c[binding].is_object()) continue;
    const std::string ip = c[binding].value("HostIp", ""), port = c[binding].value("HostPort", "");
    if (!port.empty()) return (ip.empty() ? "0.0.0.0" : ip) + ":" + port;
  }
  return "";
}

// RequestLoop sends requests to the app the way a user of its direct address would follow it:
// each one goes to the container that holds the live name at that moment. It also asks the
// address the app had before the swap, to show how long the old container keeps serving.
class RequestLoop {
 public:
  struct Sample {
    std::string addr;  // the live container's address, empty when no container held the name
    Reply live;
    Reply before;  // the address before the swap, asked once the live one differs from it
  };

  // The app's containers run on the engine of host (DOCKER_HOST's when empty).
  explicit RequestLoop(std::string before, std::string app = "web", std::string host = "")
      : before_(std::move(before)), app_(std::move(app)), host_(std::move(host)) {
    thread_ = std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + kLoopLimit;
      while (!stop_ && samples_.size() < kLoopMaxRequests &&
             std::chrono::steady_clock::now() < deadline) {
        Sample s;
        s.addr = liveAddr(app_, host_);
        if (!s.addr.empty()) s.live = get(s.addr, "/");
        if (!s.addr.empty() && s.addr != before_) s.before = get(before_, "/");
        samples_.push_back(std::move(s));
        std::this_thread::sleep_for(kLoopPause);
      }
      stopped_by_request_ = stop_.load();
    });
  }
  ~RequestLoop() { Stop(); }

  // Stop ends the loop and returns what it saw.
  const std::vector<Sample>& Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return samples_;
  }
  // Covered says the loop ran until it was told to stop, not into one of its bounds.
  [[nodiscard]] bool Covered() const { return stopped_by_request_; }

 private:
  std::string before_, app_, host_;
  std::atomic<bool> stop_{false};
  bool stopped_by_request_ = false;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// SwapSeen sums up a loop over one swap from the version at before to the next one.
struct SwapSeen {
  int failed = 0;               // requests to the live container without a 200
  int old_body_after_new = 0;   // answers of the old version after the new one had answered
  int before_served_after = 0;  // answers of the old address after the name had moved
  bool saw_old = false, saw_new = false;
  std::string failures;
};

inline SwapSeen summarize(const std::vector<RequestLoop::Sample>& samples,
                          const std::string& old_body, const std::string& new_body) {
  SwapSeen seen;
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    if (s.live.status != 200) {
      ++seen.failed;
      seen.failures += fmt::format("#{} {} -> {}\n", i,
                                   s.addr.empty() ? "(no live container)" : s.addr, s.live.status);
      continue;
    }
    if (s.live.body == new_body) seen.saw_new = true;
    if (s.live.body == old_body) {
      seen.saw_old = true;
      if (seen.saw_new) ++seen.old_body_after_new;
    }
    if (s.before.status == 200) ++seen.before_served_after;
  }
  return seen;
}

}  // namespace stavelin::enginetest
