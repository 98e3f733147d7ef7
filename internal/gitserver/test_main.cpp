// The hooks run the executable that wrote them. In these tests that is this test program, so
// it also plays the hidden build command: `_build -data <dir> <app> <commit>` appends one line
// to <dir>/fake-build.log (its words, then the names of its environment variables, tab
// separated) and exits with the number in <dir>/fake-build-exit-<app> (0 when absent).
// `_serve <dir> <addr> <open-file limit> [<setting>=<n>...]` runs a git server in a process of
// its own, for tests that starve it of descriptors or measure it; the settings name fields of
// ServeLimits (times in milliseconds, the drop chances in percent). It prints
// "server ended: <error>" and exits 3 if serving ever ends.
// `_gate <bytes> <held> <gate>` copies its input to its output as a slow link would: past the
// first <bytes> it creates the file <held> and holds the rest back until the file <gate> exists
// (a minute at most), ending at once should its reader go.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitserver/server.h"

extern char** environ;

namespace {

int fakeBuild(int argc, char** argv) {
  if (argc != 6 || std::string_view(argv[2]) != "-data") return 2;
  std::string data = argv[3];
  std::string line;
  for (int i = 2; i < argc; ++i) line += std::string(argv[i]) + "\t";
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    names.emplace_back(kv.substr(0, kv.find('=')));
  }
  std::sort(names.begin(), names.end());
  line += "env:";
  for (const auto& n : names) line += n + ",";
  std::ofstream(data + "/fake-build.log", std::ios::app) << line << "\n";
  int status = 0;
  std::ifstream(data + "/fake-build-exit-" + argv[4]) >> status;
  return status;
}

int serve(int argc, char** argv) {
  if (argc < 5) return 2;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  limit.rlim_cur = std::stoul(argv[4]);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  stavelin::gitserver::Config cfg{.Addr = argv[3], .DataDir = argv[2]};
  for (int i = 5; i < argc; ++i) {
    std::string_view arg(argv[i]);
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return 2;
    std::string name(arg.substr(0, eq));
    unsigned long n = std::stoul(std::string(arg.substr(eq + 1)));
    auto& l = cfg.Limits;
    if (name == "startups") {
      l.startups = n;
    } else if (name == "startup_grace_ms") {
      l.startup_grace = std::chrono::milliseconds(n);
    } else if (name == "slow_per_address") {
      l.slow_per_address = n;
    } else if (name == "drop_start") {
      l.drop_start = n;
    } else if (name == "drop_full") {
      l.drop_full = n;
    } else if (name == "drop_percent") {
      l.drop_rate = static_cast<double>(n) / 100;
    } else if (name == "drop_most_percent") {
      l.drop_most = static_cast<double>(n) / 100;
    } else if (name == "handshake_ms") {
      l.handshake = std::chrono::milliseconds(n);
    } else if (name == "key_check_ms") {
      l.key_check = std::chrono::milliseconds(n);
    } else {
      return 2;
    }
  }
  auto server = stavelin::gitserver::New(std::move(cfg));
  if (!server) {
    std::fprintf(stderr, "server ended: %s\n", server.error().message.c_str());
    return 3;
  }
  auto err = server->ListenAndServe();
  std::fprintf(stderr, "server ended: %s\n", err.message.c_str());
  return 3;
}

int gate(int argc, char** argv) {
  if (argc != 5) return 2;
  const size_t first = std::stoul(argv[2]);
  char buf[65536];
  size_t passed = 0;
  auto copy = [&](size_t most) -> bool {
    ssize_t n = ::read(0, buf, std::min(most, sizeof buf));
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(1, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) return false;
      done += w;
    }
    passed += static_cast<size_t>(n);
    return true;
  };
  while (passed < first) {
    if (!copy(first - passed)) return 0;
  }
  std::ofstream(argv[3]) << "held\n";
  for (int i = 0; i < 6000 && ::access(argv[4], F_OK) != 0; ++i) {
    pollfd out{1, 0, 0};  // a pipe whose reader went reports an error
    if (::poll(&out, 1, 10) > 0) return 0;
  }
  while (copy(sizeof buf)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "_build") return fakeBuild(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "_serve") return serve(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "_gate") return gate(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
