// apps_run_helper <data dir> <app> <result file> <words...>: calls apps::Run with this
// process's streams and writes "ok" or "error: <message>" to the result file, for tests that
// run it in a terminal.
#include <iostream>
#include <string>
#include <vector>

#include "internal/apps/lifecycle.h"
#include "internal/base/files.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: apps_run_helper <data dir> <app> <result file> <words...>\n";
    return 2;
  }
  std::vector<std::string> words(argv + 4, argv + argc);
  auto r = stavelin::apps::Run(argv[1], argv[2], words, std::cout, std::cerr);
  std::string result = r ? "ok" : "error: " + r.error().message;
  // Whole or not at all: the test polls for the file.
  auto written = stavelin::base::WriteFileAtomic(argv[3], result, 0644);
  return written && r ? 0 : 1;
}
