#include "internal/base/curl.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <type_traits>

namespace stavelin::base {

namespace {

// The run-time name of the library the headers describe (Debian's libcurl4, OpenSSL flavour,
// whose TLS objects the uptime probe reads).
constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlLoad {
  Curl api{};
  std::string error;  // empty when api is complete
};

CurlLoad loadCurl() {
  CurlLoad out;
  // Never closed: curl's threads and handles may outlive any caller.
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    out.error = fmt::format("http client: cannot load {}: {}", kCurlLibrary, why ? why : "unknown");
    return out;
  }
  bool complete = true;
  auto sym = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (fn == nullptr && complete) {
      complete = false;
      out.error = fmt::format("http client: {} has no {}", kCurlLibrary, name);
    }
  };
  Curl& c = out.api;
  sym(c.easy_init, "curl_easy_init");
  sym(c.easy_setopt, "curl_easy_setopt");
  sym(c.easy_perform, "curl_easy_perform");
  sym(c.easy_getinfo, "curl_easy_getinfo");
  sym(c.easy_cleanup, "curl_easy_cleanup");
  sym(c.easy_strerror, "curl_easy_strerror");
  sym(c.slist_append, "curl_slist_append");
  sym(c.slist_free_all, "curl_slist_free_all");
  sym(c.url, "curl_url");
  sym(c.url_set, "curl_url_set");
  sym(c.url_get, "curl_url_get");
  sym(c.url_cleanup, "curl_url_cleanup");
  sym(c.free, "curl_free");
  decltype(&::curl_global_init) global_init = nullptr;
  sym(global_init, "curl_global_init");
  if (!complete) return out;
  // Once, before any thread makes a handle: curl_global_init is not thread-safe.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.error = fmt::format("http client: cannot start libcurl (code {})", static_cast<int>(rc));
  }
  return out;
}

}  // namespace

Result<const Curl*> LoadCurl() {
  static std::once_flag once;
  static CurlLoad loaded;
  std::call_once(once, [] { loaded = loadCurl(); });
  if (!loaded.error.empty()) return Fail(loaded.error);
  return &loaded.api;
}

}  // namespace stavelin::base
