// secrets-bench: the driver of the secret-store benchmark (bench/secrets/run.sh).
//   secrets-bench setup <data> <set> <count>   write a set of count variables
//   secrets-bench get <data> <set>             Get the set and print it as KEY=value lines
//   secrets-bench loop <data> <set> <n>        n Gets in one process, mean time per Get
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "internal/base/strings.h"
#include "internal/secrets/secrets.h"

namespace {

using namespace stavelin;

int usage() {
  std::fputs(
      "usage: secrets-bench setup <data> <set> <count> | get <data> <set> | loop <data> <set> "
      "<n>\n",
      stderr);
  return 2;
}

// finish ends the process the way the executable does: streams flushed, then _exit, without
// the static destructors and the crypto library's clean-up at exit, which no command pays.
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

int fail(const base::Error& e) {
  std::fputs(fmt::format("secrets-bench: {}\n", e.message).c_str(), stderr);
  return 1;
}

// Values of the sizes apps keep: URLs with credentials, tokens, short flags.
std::string value(int i) {
  switch (i % 4) {
    case 0:
      return fmt::format("postgres://app{}:{:032x}@db.internal:5432/app{}", i, i * 2654435761u, i);
    case 1:
      return fmt::format("{:064x}", static_cast<unsigned long long>(i) * 11400714819323198485ull);
    case 2:
      return std::to_string(i);
    default:
      return fmt::format("https://svc{}.example.com/api/v1?region=eu-central&x={}", i, i);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string cmd = argv[1], data = argv[2], set = argv[3];
  if (cmd == "setup" && argc == 5) {
    long long count = 0;
    if (!base::ParseInt(argv[4], count) || count < 0) return usage();
    std::map<std::string, std::string> pairs;
    for (int i = 0; i < count; i++) pairs[fmt::format("VAR_{:04}", i)] = value(i);
    if (auto r = secrets::Set(data, set, pairs); !r) return fail(r.error());
    return 0;
  }
  if (cmd == "get" && argc == 4) {
    auto got = secrets::Get(data, set);
    if (!got) return fail(got.error());
    std::string out;
    for (const auto& [k, v] : *got) out += k + "=" + v + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    finish(0);
  }
  if (cmd == "loop" && argc == 5) {
    long long n = 0;
    if (!base::ParseInt(argv[4], n) || n <= 0) return usage();
    size_t keys = 0;
    auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < n; i++) {
      auto got = secrets::Get(data, set);
      if (!got) return fail(got.error());
      keys += got->size();
    }
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("%lld Gets of %zu variables in one process: %.1f us per Get\n", n,
                keys / static_cast<size_t>(n), took.count() / static_cast<double>(n));
    return 0;
  }
  return usage();
}
