#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include "internal/base/curl.h"
#include "internal/base/strings.h"
#include "internal/uptime/uptime_internal.h"

namespace stavelin::uptime {

namespace {

using steady = std::chrono::steady_clock;

// exchange is what one probe learns while curl runs it.
struct exchange {
  steady::time_point start;
  steady::time_point headers_end;  // end of the last answer's headers
  steady::time_point end;          // when curl ended the transfer
  bool answered = false;           // the headers of an answer came
  bool stopped_at_body = false;    // we ended the transfer at the first byte of the body
  bool done = false;               // curl ended the transfer, with rc
  CURLcode rc = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The leaf certificate of the last TLS handshake (kept from the verify callback), so a
  // refused certificate can be described by the names it covers.
  X509* leaf = nullptr;
  ~exchange() { X509_free(leaf); }
};

size_t onHeader(char* ptr, size_t size, size_t n, void* user) {
  auto* ex = static_cast<exchange*>(user);
  std::string_view line(ptr, size * n);
  if (line == "\r\n" || line == "\n") {
    ex->headers_end = steady::now();
    ex->answered = true;
  }
  return size * n;
}

// onBody ends the transfer at the first byte of the body: a probe only wants the headers.
size_t onBody(char*, size_t, size_t, void* user) {
  static_cast<exchange*>(user)->stopped_at_body = true;
  return 0;
}

// The probe a TLS context belongs to. OpenSSL's verify callback carries no user pointer of
// ours, and many handshakes run at once in one thread, so each context that curl makes for a
// connection carries its probe.
int exchangeIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int onVerify(int preverify_ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* ex =
      ssl == nullptr
          ? nullptr
          : static_cast<exchange*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exchangeIndex()));
  if (ex != nullptr) {
    if (X509* cert = X509_STORE_CTX_get0_cert(store); cert != nullptr && cert != ex->leaf) {
      X509_free(ex->leaf);
      X509_up_ref(cert);
      ex->leaf = cert;
    }
  }
  return preverify_ok;  // the verdict stays OpenSSL's and curl's
}

CURLcode onSSLContext(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_ex_data(ctx, exchangeIndex(), user);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), onVerify);
  return CURLE_OK;
}

// certNames lists the DNS names and IP addresses that a certificate's subject alternative names
// cover, in the certificate's order.
std::vector<std::string> certNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* s = n->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       ASN1_STRING_length(s));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {0};
      int family = ASN1_STRING_length(s) == 4 ? AF_INET : AF_INET6;
      if (ASN1_STRING_length(s) == 4 || ASN1_STRING_length(s) == 16) {
        if (inet_ntop(family, ASN1_STRING_get0_data(s), buf, sizeof buf) != nullptr)
          out.emplace_back(buf);
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// urlHost is the host part of a URL (without brackets for IPv6), "" when it has none.
std::string urlHost(const base::Curl& api, const char* url) {
  std::string host;
  CURLU* u = api.url();
  if (u == nullptr) return host;
  char* h = nullptr;
  if (api.url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      api.url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    host = h;
    api.free(h);
  }
  api.url_cleanup(u);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

// coveredBy tells whether the certificate is valid for the host.
bool coveredBy(X509* cert, const std::string& host) {
  in6_addr ip{};
  if (inet_pton(AF_INET, host.c_str(), &ip) == 1 || inet_pton(AF_INET6, host.c_str(), &ip) == 1) {
    return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
  }
  return X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
}

// certificateMismatch words a certificate that does not cover the host by the names it does
// cover: OpenSSL's and curl's own messages leave them out.
std::string certificateMismatch(X509* cert, const std::string& host) {
  std::vector<std::string> names = certNames(cert);
  if (names.empty())
    return fmt::format("certificate is not valid for any names, but wanted to match {}", host);
  return fmt::format("certificate is valid for {}, not {}", base::Join(names, ", "), host);
}

int64_t millisSince(steady::time_point start, steady::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

// setUp gives a handle the probe's options: the whole request within the limit, redirects
// followed, only the headers read.
void setUp(const base::Curl& api, CURL* c, const std::string& url, exchange& ex,
           const ProbeOptions& opts) {
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, ex.errbuf);
  api.easy_setopt(c, CURLOPT_PRIVATE, &ex);
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  api.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  api.easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ex);
  if (!opts.ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
}

// resultOf reads what a finished transfer learnt.
ProbeResult resultOf(const base::Curl& api, CURL* c, const std::string& url, const exchange& ex) {
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Headers of a final answer are the answer, whatever happens to the body after them.
  const bool final_answer = ex.answered && status >= 200 && (status < 300 || status >= 400);
  if (ex.rc == CURLE_OK || ex.stopped_at_body || final_answer) {
    ProbeResult r{.OK = status > 0 && status < 500, .Status = static_cast<int>(status)};
    r.Ms = millisSince(ex.start, ex.answered ? ex.headers_end : ex.end);
    return r;
  }
  std::string reason = ex.errbuf[0] != 0 ? ex.errbuf : api.easy_strerror(ex.rc);
  // Messages begin in lower case, except a leading acronym ("SSL: ...").
  if (reason.size() > 1 && !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason = base::ToLower(reason.substr(0, 1)) + reason.substr(1);
  }
  if (ex.leaf != nullptr &&
      (ex.rc == CURLE_PEER_FAILED_VERIFICATION || ex.rc == CURLE_SSL_CONNECT_ERROR)) {
    char* effective = nullptr;
    api.easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    std::string host = urlHost(api, effective != nullptr ? effective : url.c_str());
    if (!host.empty() && !coveredBy(ex.leaf, host))
      reason += ": " + certificateMismatch(ex.leaf, host);
  }
  return ProbeResult{
      .OK = false, .Status = 0, .Ms = millisSince(ex.start, ex.end), .Error = reason};
}

}  // namespace

ProbeResult Probe(const std::string& url) { return probeWith(url, ProbeOptions{}); }

ProbeResult probeWith(const std::string& url, const ProbeOptions& opts) {
  return probeEach({url}, opts).front();
}

std::vector<ProbeResult> probeEach(const std::vector<std::string>& urls, const ProbeOptions& opts) {
  // Loaded before the clock starts: the first probe of a daemon must not count the load.
  auto loaded = base::LoadCurl();
  if (!loaded) return std::vector<ProbeResult>(urls.size(), {.Error = loaded.error().message});
  const base::Curl& api = **loaded;
  std::vector<ProbeResult> results(urls.size(), {.Error = "http client: cannot start"});
  if (urls.empty()) return results;
  struct MultiDeleter {
    const base::Curl* api;
    void operator()(CURLM* m) const { api->multi_cleanup(m); }
  };
  std::unique_ptr<CURLM, MultiDeleter> multi(api.multi_init(), MultiDeleter{&api});
  if (!multi) return results;

  // Every transfer is driven from this thread, all at once: a pass over a fleet starts no
  // thread per host, whose making and unmaking cost more than the probes themselves.
  std::vector<exchange> exs(urls.size());
  struct Easy {
    CURL* handle = nullptr;
    bool added = false;
  };
  std::vector<Easy> easy(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    easy[i].handle = api.easy_init();
    if (easy[i].handle == nullptr) continue;
    setUp(api, easy[i].handle, urls[i], exs[i], opts);
    exs[i].start = steady::now();
    easy[i].added = api.multi_add_handle(multi.get(), easy[i].handle) == CURLM_OK;
  }
  std::string failed;  // why the multi interface gave up, if it did
  int running = 0;
  while (true) {
    CURLMcode mc = api.multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* msg = api.multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      exchange* ex = nullptr;
      api.easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &ex);
      if (ex == nullptr) continue;
      ex->end = steady::now();
      ex->rc = msg->data.result;
      ex->done = true;
    }
    if (mc == CURLM_OK && running > 0) mc = api.multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      failed = fmt::format("http client: {}", api.multi_strerror(mc));
      break;
    }
    if (running == 0) break;
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    if (easy[i].handle == nullptr) continue;
    if (exs[i].done) {
      results[i] = resultOf(api, easy[i].handle, urls[i], exs[i]);
    } else if (!failed.empty()) {
      results[i].Error = failed;
    }
    if (easy[i].added) api.multi_remove_handle(multi.get(), easy[i].handle);
    api.easy_cleanup(easy[i].handle);
  }
  return results;
}

}  // namespace stavelin::uptime
