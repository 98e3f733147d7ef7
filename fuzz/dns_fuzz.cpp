// Cloudflare API answers: the same body answers every request of an operation, so zone look-ups,
// paged record lists and change answers all read it. The operation must end (a body announcing
// endless pages cannot keep it going) and never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/dns/dns.h"

using namespace stavelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Split(data, size);
  int requests = 0;
  dns::Client c{.Token = "t",
                .ZoneID = "z",
                .BaseURL = "http://127.0.0.1:1",
                .HTTPClient = [&](const base::HttpRequest&) -> base::Result<base::HttpResponse> {
                  ++requests;
                  fuzz::Check(requests < 10000, "an operation ends");
                  return base::HttpResponse{.status = 200 + (in.selector & 1) * 200,
                                            .body = std::string(in.rest)};
                }};
  auto deadline = dns::DeadlineAfter(std::chrono::seconds(5));
  switch (in.selector % 4) {
    case 0:
      (void)c.ZoneFor(deadline, "app.example.com");
      break;  // only safety is under test
    case 1:
      (void)c.Upsert(deadline,
                     dns::Record{.Type = "A", .Name = "a.example.com", .Content = "192.0.2.1"});
      break;
    case 2:
      (void)c.Delete(deadline, "A", "a.example.com", "");
      break;
    default:
      (void)c.Sync(deadline, "a.example.com", {"192.0.2.1", "192.0.2.2"}, false, 1);
      break;
  }
  return 0;
}
