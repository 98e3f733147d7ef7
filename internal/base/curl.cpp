#include "internal/base/curl.h"

#include <mutex>
#include <string>

#include "internal/base/dynlib.h"

namespace stavelin::base {

namespace {

struct CurlLoad {
  Curl api{};
  std::string error;  // empty when api is complete and libcurl started
};

CurlLoad loadCurl() {
  CurlLoad out;
  // The run-time name of the library the headers describe: Debian's libcurl4, the OpenSSL
  // flavour, whose TLS objects the uptime probe reads.
  LibraryLoader load("libcurl.so.4");
  Curl& c = out.api;
  load(c.easy_init, "curl_easy_init");
  load(c.easy_setopt, "curl_easy_setopt");
  load(c.easy_perform, "curl_easy_perform");
  load(c.easy_getinfo, "curl_easy_getinfo");
  load(c.easy_cleanup, "curl_easy_cleanup");
  load(c.easy_strerror, "curl_easy_strerror");
  load(c.slist_append, "curl_slist_append");
  load(c.slist_free_all, "curl_slist_free_all");
  load(c.url, "curl_url");
  load(c.url_set, "curl_url_set");
  load(c.url_get, "curl_url_get");
  load(c.url_cleanup, "curl_url_cleanup");
  load(c.free, "curl_free");
  load(c.multi_init, "curl_multi_init");
  load(c.multi_add_handle, "curl_multi_add_handle");
  load(c.multi_remove_handle, "curl_multi_remove_handle");
  load(c.multi_perform, "curl_multi_perform");
  load(c.multi_poll, "curl_multi_poll");
  load(c.multi_info_read, "curl_multi_info_read");
  load(c.multi_strerror, "curl_multi_strerror");
  load(c.multi_cleanup, "curl_multi_cleanup");
  decltype(&::curl_global_init) global_init = nullptr;
  load(global_init, "curl_global_init");
  if (auto r = load.Done(); !r) {
    out.error = "http client: " + r.error().message;
    return out;
  }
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
