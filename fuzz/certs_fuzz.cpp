// An uploaded certificate and its key, as the API and the certs command take them: installed
// into a scratch data directory and listed back. Properties: a pair is either refused with
// nothing written, or installed and then listed under its name with hosts free of empties and
// repeats and an end of validity still ahead; the listing's record writes out and reads back
// the same. Without a NUL byte the input is the certificate and the key is the fixed one below;
// with one, the key follows it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/certs/certs.h"

using namespace stavelin;

namespace {

// A throwaway P-256 key of the seeds' certificates, made for these tests only.
constexpr const char* kKey = R"(
-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgK4mL1qL6y3XZwZU/
1mrVuW/9CPBQAIViT3kdGuMYQ7uhRANCAAQ61jh7W38iXH5bObRJecGvoYrHb16e
2jV5Mr/0J4bsngvRXx/l77VLEPgr/5zu9my9GY1waFUnwvSDFUNr+liQ
-----END PRIVATE KEY-----
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Split(data, size);
  const std::string& dir = fuzz::ScratchDir();
  std::error_code ec;
  std::filesystem::remove_all(dir + "/certs", ec);
  const std::string name = (in.selector & 1) ? "web" : "default";
  std::string_view cert = in.rest, key = kKey;
  if (auto nul = in.rest.find('\0'); nul != std::string_view::npos) {
    cert = in.rest.substr(0, nul);
    key = in.rest.substr(nul + 1);
  }
  auto added = certs::Add(dir, name, cert, key);
  const std::string file = dir + "/certs/" + (name == "default" ? "default" : "app-" + name);
  if (!added) {
    fuzz::Check(!std::filesystem::exists(file + ".crt") && !std::filesystem::exists(file + ".key"),
                "a refused pair writes nothing");
    return 0;
  }
  auto listed = certs::List(dir);
  fuzz::Check(listed.size() == 1 && listed[0].Name == name, "an installed certificate is listed");
  const certs::Info& info = listed[0];
  fuzz::Check(info.Expires > base::Now(), "a listed certificate has not expired");
  for (size_t i = 0; i < info.Hosts.size(); ++i) {
    fuzz::Check(!info.Hosts[i].empty(), "no empty host");
    for (size_t j = 0; j < i; ++j) fuzz::Check(info.Hosts[i] != info.Hosts[j], "no repeated host");
  }
  fuzz::Check(name == "default" ? certs::HasDefault(dir) : certs::Custom(dir, name),
              "the certificate counts as installed");
  auto back = base::json::FromJSON<certs::Info>(base::json::Write(certs::InfoToJSON(info)));
  fuzz::Check(!back.error && back.value.Name == info.Name && back.value.Hosts == info.Hosts &&
                  back.value.Expires == info.Expires,
              "a listing's record reads back the same");
  return 0;
}
