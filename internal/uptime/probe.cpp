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
  bool answered = false;           // the headers of an answer came
  bool stopped_at_body = false;    // we ended the transfer at the first byte of the body
  // The leaf certificate of the last TLS handshake (kept from the verify callback), so a
  // refused certificate can be described by the names it covers.
  X509* leaf = nullptr;
  ~exchange() { X509_free(leaf); }
};

// The callbacks of OpenSSL carry no user pointer of ours; curl runs the handshake in the
// calling thread, so the probe in progress is this thread's.
thread_local exchange* current = nullptr;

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

int onVerify(int preverify_ok, X509_STORE_CTX* store) {
  if (current != nullptr) {
    if (X509* cert = X509_STORE_CTX_get0_cert(store); cert != nullptr && cert != current->leaf) {
      X509_free(current->leaf);
      X509_up_ref(cert);
      current->leaf = cert;
    }
  }
  return preverify_ok;  // the verdict stays OpenSSL's and curl's
}

CURLcode onSSLContext(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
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

struct EasyDeleter {
  const base::Curl* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};

}  // namespace

ProbeResult Probe(const std::string& url) { return probeWith(url, ProbeOptions{}); }

ProbeResult probeWith(const std::string& url, const ProbeOptions& opts) {
  // Loaded before the clock starts: the first probe of a daemon must not count the load.
  auto loaded = base::LoadCurl();
  if (!loaded) return ProbeResult{.Error = loaded.error().message};
  const base::Curl* api = *loaded;
  exchange ex;
  ex.start = steady::now();
  std::unique_ptr<CURL, EasyDeleter> curl(api->easy_init(), EasyDeleter{api});
  if (!curl) return ProbeResult{.Error = "http client: cannot start"};
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  api->easy_setopt(c, CURLOPT_URL, url.c_str());
  api->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api->easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api->easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  api->easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  if (!opts.ca_file.empty()) api->easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());

  current = &ex;
  CURLcode rc = api->easy_perform(c);
  current = nullptr;
  const auto end = steady::now();

  long status = 0;
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Headers of a final answer are the answer, whatever happens to the body after them.
  const bool final_answer = ex.answered && status >= 200 && (status < 300 || status >= 400);
  if (rc == CURLE_OK || ex.stopped_at_body || final_answer) {
    ProbeResult r{.OK = status > 0 && status < 500, .Status = static_cast<int>(status)};
    r.Ms = millisSince(ex.start, ex.answered ? ex.headers_end : end);
    return r;
  }
  std::string reason = errbuf[0] != 0 ? errbuf : api->easy_strerror(rc);
  // Messages begin in lower case, except a leading acronym ("SSL: ...").
  if (reason.size() > 1 && !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason = base::ToLower(reason.substr(0, 1)) + reason.substr(1);
  }
  if (ex.leaf != nullptr &&
      (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR)) {
    char* effective = nullptr;
    api->easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    std::string host = urlHost(*api, effective != nullptr ? effective : url.c_str());
    if (!host.empty() && !coveredBy(ex.leaf, host))
      reason += ": " + certificateMismatch(ex.leaf, host);
  }
  return ProbeResult{.OK = false, .Status = 0, .Ms = millisSince(ex.start, end), .Error = reason};
}

}  // namespace stavelin::uptime
