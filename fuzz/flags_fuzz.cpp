// The flag parser over any argument list (words separated by NUL bytes).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/flags.h"

using namespace stavelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      args.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  base::FlagSet fs("fuzz");
  std::string& data_dir = fs.String("data", "/var/lib/stavelin", "data directory");
  int& port = fs.Int("port", 8080, "port");
  bool& force = fs.Bool("force", false, "force");
  std::ostringstream out;
  auto status = fs.TryParse(args, out);
  if (status == base::FlagSet::Status::kOk) {
    fuzz::Check(fs.Args().size() <= args.size(), "no more words left than given");
    (void)data_dir;
    (void)port;
    (void)force;
  } else {
    fuzz::Check(!out.str().empty(), "a refusal says why");
  }
  return 0;
}
