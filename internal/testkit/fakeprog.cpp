// stavelin-fake: the program behind every fake on a test's PATH. FakeBin installs it as
//   <dir>/bin/<name> -> <state>/fake/<name> -> stavelin-fake
// and a test's own wrapper may call it as
//   stavelin-fake <state dir> <program name> <args...>
// It records the call in <state>/<name>.calls (one JSON line) and answers from
// <state>/<name>.table.json (see FakeBin in testkit.h).
#include <fcntl.h>
#include <limits.h>
#include <re2/re2.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testkit/fake_docker.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// fromLink takes the state folder and the name from the link that the fake was started through,
// <state>/fake/<name> as FakeBin makes it; false when it was started otherwise.
bool fromLink(std::string& state, std::string& name) {
  const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started == nullptr) return false;
  char target[PATH_MAX];
  const ssize_t n = ::readlink(started, target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
  const std::string link(target, static_cast<size_t>(n));
  const auto slash = link.rfind('/');
  if (slash == std::string::npos || slash == link.size() - 1) return false;
  const std::string dir = link.substr(0, slash);
  if (!dir.ends_with("/fake")) return false;
  state = dir.substr(0, dir.size() - 5);
  name = link.substr(slash + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The moment of the call, taken first, so a benchmark can place the call on the wall clock.
  const auto called = std::chrono::system_clock::now();
  std::string state, name;
  int first = 1;
  if (!fromLink(state, name)) {
    if (argc < 3) {
      std::cerr << "usage: stavelin-fake <state dir> <name> [args...]\n";
      return 99;
    }
    state = argv[1];
    name = argv[2];
    first = 3;
  }
  std::vector<std::string> args(argv + first, argv + argc);
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }

  nlohmann::json table =
      nlohmann::json::parse(readAll(state + "/" + name + ".table.json"), nullptr, false);
  if (table.is_discarded() || !table.is_object()) table = nlohmann::json::object();

  std::string stdin_text;
  if (table.value("record_stdin", false)) {
    stdin_text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  // One lock per program serialises recording, rule counters and any state model.
  int lock_fd = ::open((state + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX);

  // The rule's use is counted before the call is recorded: a test that has seen the call may
  // end the program at once (a stop in the middle of a deploy), and a rule of a limited number of
  // times must then be spent, not answer again the next time.
  const nlohmann::json* chosen = nullptr;
  std::string counts_path = state + "/" + name + ".counts.json";
  nlohmann::json counts = nlohmann::json::parse(readAll(counts_path), nullptr, false);
  if (!counts.is_object()) counts = nlohmann::json::object();
  if (table.contains("rules")) {
    const auto& rules = table["rules"];
    for (size_t i = 0; i < rules.size(); ++i) {
      const auto& rule = rules[i];
      std::string pattern = rule.value("match", "");
      if (!RE2::PartialMatch(line, pattern)) continue;
      if (rule.contains("times")) {
        std::string key = std::to_string(i);
        int used = counts.value(key, 0);
        if (used >= rule["times"].get<int>()) continue;
        counts[key] = used + 1;
        std::ofstream(counts_path, std::ios::trunc) << counts.dump();
      }
      chosen = &rule;
      break;
    }
  }

  nlohmann::json call{{"argv", args}};
  call["time_ns"] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(called.time_since_epoch()).count();
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) call["cwd"] = cwd;
  if (table.value("record_stdin", false)) call["stdin"] = stdin_text;
  if (table.contains("record_env")) {
    nlohmann::json env = nlohmann::json::object();
    for (const auto& n : table["record_env"]) {
      const char* v = std::getenv(n.get<std::string>().c_str());
      if (v != nullptr) env[n.get<std::string>()] = v;
    }
    call["env"] = env;
  }
  {
    std::ofstream calls(state + "/" + name + ".calls", std::ios::app);
    calls << call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }

  std::string out, err;
  int status = 0;
  if (chosen == nullptr && table.value("stateful", false) && name == "docker") {
    status = stavelin::testkit::RunFakeDocker(state, args, stdin_text, out, err, lock_fd);
  } else {
    const nlohmann::json* rule = chosen;
    if (rule == nullptr && table.contains("default")) rule = &table["default"];
    if (rule != nullptr) {
      out = rule->value("stdout", "");
      err = rule->value("stderr", "");
      status = rule->value("exit", 0);
      int sleep_ms = rule->value("sleep_ms", 0);
      if (sleep_ms > 0) {
        if (lock_fd >= 0) ::flock(lock_fd, LOCK_UN);
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
      }
    }
  }
  if (lock_fd >= 0) ::close(lock_fd);
  writeAll(1, out);
  writeAll(2, err);
  return status;
}
