#pragma once

#include <curl/curl.h>

#include "internal/base/error.h"

namespace stavelin::base {

// Curl holds the libcurl functions that the HTTP client and the uptime probe call. The library
// and the twenty it brings (TLS, HTTP/2, IDN, LDAP, Kerberos ...) are opened on first use, not
// when the executable starts: most commands, the push hook and the jobs make no HTTP request,
// and loading them all took more of every start than the command itself.
struct Curl {
  decltype(&::curl_easy_init) easy_init;
  // Called through this pointer, an option's value is not type-checked: a number goes as a long
  // (1L), a size as a curl_off_t, as libcurl reads them.
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
  // The multi interface: many transfers driven together from one thread.
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

// LoadCurl opens libcurl and starts it (curl_global_init) the first time it is called; every
// later call returns the same table, or the same error.
[[nodiscard]] Result<const Curl*> LoadCurl();

}  // namespace stavelin::base
