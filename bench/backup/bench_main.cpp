// The driver of the backup benchmark: makes the data directory, puts the restic stand-in of the
// tests on PATH and runs one backup through Backuper::Run.
//
//   backup-bench gen <data> <megabytes>          many small files and a few large ones
//   backup-bench setup <data> <repo> <bin-dir>   reserved secrets, a docker on <bin-dir>
//   backup-bench run <data>                      one backup run (exit 1 when it fails)
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <random>

#include "internal/backup/backup.h"
#include "internal/base/files.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/restic_docker.h"

namespace {

using namespace stavelin;

bool writeRandom(const std::string& path, size_t size, std::mt19937_64& rng) {
  std::ofstream f(path, std::ios::binary);
  std::vector<uint64_t> buf(64 * 1024 / 8);
  while (size > 0 && f) {
    for (auto& w : buf) w = rng();
    const size_t n = std::min(size, buf.size() * 8);
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
  return static_cast<bool>(f);
}

int gen(const std::string& data, size_t megabytes) {
  std::mt19937_64 rng(42);
  // A fifth in 20,000-odd small files (1-19 KiB) over 200 folders, the rest in four large ones.
  const size_t total = megabytes << 20;
  size_t small = total / 5, n = 0;
  while (small > 0) {
    const std::string dir = data + "/apps/d" + std::to_string(n % 200);
    if (!base::MkdirAll(dir, 0700)) return 1;
    const size_t size = std::min(small, static_cast<size_t>(1024 + rng() % (18 * 1024)));
    if (!writeRandom(dir + "/f" + std::to_string(n) + ".bin", size, rng)) return 1;
    small -= size;
    ++n;
  }
  if (!base::MkdirAll(data + "/large", 0700)) return 1;
  for (int i = 0; i < 4; ++i) {
    if (!writeRandom(data + "/large/blob" + std::to_string(i), (total - total / 5) / 4, rng))
      return 1;
  }
  std::cout << "data: " << n << " small files and 4 large ones, " << megabytes << " MB\n";
  return 0;
}

int setup(const std::string& data, const std::string& repo, const std::string& bin) {
  if (!secrets::Set(data, std::string(secrets::kReservedSet),
                    {{"RESTIC_REPOSITORY", repo}, {"RESTIC_PASSWORD", "bench-password"}})) {
    return 1;
  }
  // Neither PostgreSQL nor the object store runs: only restic does work.
  std::ofstream(bin + "/docker.next")
      << "#!/bin/sh\necho \"Error: No such object: $2\" >&2\nexit 1\n";
  std::ofstream(bin + "/docker") << testkit::ResticDockerScript(bin, bin + "/docker.next");
  return ::chmod((bin + "/docker").c_str(), 0755) == 0 &&
                 ::chmod((bin + "/docker.next").c_str(), 0755) == 0
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "gen") return gen(a[1], std::stoul(a[2]));
  if (a.size() == 4 && a[0] == "setup") return setup(a[1], a[2], a[3]);
  if (a.size() == 2 && a[0] == "run") {
    backup::Backuper b(a[1]);
    std::ofstream log(a[1] + "/../bench-run.log", std::ios::app);
    auto r = b.Run(log);
    if (!r) std::cerr << "backup: " << r.error().message << "\n";
    return r ? 0 : 1;
  }
  std::cerr << "usage: backup-bench gen|setup|run ...\n";
  return 2;
}
