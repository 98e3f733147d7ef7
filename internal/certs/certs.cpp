#include "internal/certs/certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"

namespace stavelin::certs {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PemBlock {
  std::string type;
  std::string headers;
  std::string der;
};

// pemBlocks decodes the PEM blocks of a text in order, skipping text between them.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  while (true) {
    char* type = nullptr;
    char* headers = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &type, &headers, &der, &len) != 1) break;
    out.push_back(PemBlock{type, headers,
                           std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))});
    OPENSSL_free(type);
    OPENSSL_free(headers);
    OPENSSL_free(der);
  }
  ERR_clear_error();
  return out;
}

X509Ptr parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return cert;
}

// Keys come without a passphrase: the daemon has no one to ask, so a prompt must never happen.
int refusePassphrase(char*, int, int, void*) { return -1; }

base::Result<PkeyPtr> parsePrivateKey(std::string_view key_pem) {
  auto blocks = pemBlocks(key_pem);
  if (blocks.empty()) return base::Fail("failed to find any PEM data in key input");
  auto it = std::find_if(blocks.begin(), blocks.end(), [](const PemBlock& b) {
    return b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY");
  });
  if (it == blocks.end())
    return base::Fail("failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
  if (it->type == "ENCRYPTED PRIVATE KEY" || it->headers.find("ENCRYPTED") != std::string::npos) {
    return base::Fail("private key is encrypted (give the key without a passphrase)");
  }
  // Decode exactly the block chosen above, whatever else the input holds.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), it->type.c_str(), it->headers.c_str(),
                            reinterpret_cast<const unsigned char*>(it->der.data()),
                            static_cast<long>(it->der.size())) <= 0) {
    ERR_clear_error();
    return base::Fail("cannot read private key");
  }
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
  ERR_clear_error();
  if (!key) return base::Fail("failed to parse private key");
  return key;
}

// parsePair checks that the certificate input holds a certificate whose public key belongs
// to the private key; the first certificate is the leaf, later ones are its chain.
base::Result<> parsePair(std::string_view cert_pem, std::string_view key_pem) {
  auto blocks = pemBlocks(cert_pem);
  if (blocks.empty()) return base::Fail("failed to find any PEM data in certificate input");
  auto it = std::find_if(blocks.begin(), blocks.end(),
                         [](const PemBlock& b) { return b.type == "CERTIFICATE"; });
  if (it == blocks.end())
    return base::Fail("failed to find \"CERTIFICATE\" PEM block in certificate input");
  auto leaf = parseCertificate(it->der);
  if (!leaf) return base::Fail("malformed certificate");
  auto key = parsePrivateKey(key_pem);
  if (!key) return std::unexpected(std::move(key.error()));
  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  ERR_clear_error();
  if (pub == nullptr) return base::Fail("unknown public key algorithm");
  if (EVP_PKEY_eq(pub, key->get()) != 1) {
    ERR_clear_error();
    return base::Fail("private key does not match public key");
  }
  return base::Ok();
}

// leafOf parses the first CERTIFICATE block of the input.
base::Result<X509Ptr> leafOf(std::string_view cert_pem) {
  for (const auto& b : pemBlocks(cert_pem)) {
    if (b.type != "CERTIFICATE") continue;
    if (auto cert = parseCertificate(b.der)) return cert;
    return base::Fail("malformed certificate");
  }
  return base::Fail("no certificate found");
}

std::optional<base::Time> notAfter(const X509* cert) {
  const ASN1_TIME* t = X509_get0_notAfter(cert);
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // A time keeps nanoseconds in 64 bits, up to the year 2262; a certificate without a set end
  // carries 9999-12-31, and converting that overflowed into a date long past. Anything past the
  // last time kept reads as that last time.
  const std::chrono::seconds secs(timegm(&tm));
  constexpr auto kLast =
      std::chrono::duration_cast<std::chrono::seconds>(base::Time::max().time_since_epoch());
  constexpr auto kFirst =
      std::chrono::duration_cast<std::chrono::seconds>(base::Time::min().time_since_epoch());
  if (secs >= kLast) return base::Time::max();
  if (secs <= kFirst) return base::Time::min();
  return base::Time(std::chrono::duration_cast<base::Time::duration>(secs));
}

std::string utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return text;
}

// hostsOf gives the subject common name and then the DNS names, without empties or repeats.
std::vector<std::string> hostsOf(const X509* cert) {
  std::vector<std::string> hosts;
  auto add = [&](std::string h) {
    if (!h.empty() && std::find(hosts.begin(), hosts.end(), h) == hosts.end())
      hosts.push_back(std::move(h));
  };
  // When the subject repeats the attribute, the last one is its common name.
  const X509_NAME* subject = X509_get_subject_name(cert);
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    last = i;
  }
  if (last >= 0) add(utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last))));
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); i++) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
      if (gn->type == GEN_DNS) add(utf8(gn->d.dNSName));
    }
  }
  ERR_clear_error();
  return hosts;
}

struct Meta {
  std::optional<std::vector<std::string>>
      names;  // none while no app certificate was ever installed
  bool has_default = false;
};

std::string certsDir(const std::string& data_dir) { return base::JoinPath(data_dir, "certs"); }
std::string metaPath(const std::string& data_dir) {
  return base::JoinPath(certsDir(data_dir), "certs.json");
}
std::string tlsYMLPath(const std::string& data_dir) {
  return base::JoinPath(certsDir(data_dir), "tls.yml");
}

// loadMeta reads certs.json; a missing or unreadable file is no names and no default. A value
// of the wrong type is passed over and the rest still read, alike for the flag, the list and
// each entry of the list. Names that break the app-name rule are passed over too, since they
// become file paths.
Meta loadMeta(const std::string& data_dir) {
  Meta m;
  auto text = base::ReadFile(metaPath(data_dir));
  if (!text) return m;
  auto v = base::json::Parse(*text);
  if (!v || !v->is_object()) return m;
  if (auto it = v->find("names"); it != v->end() && it->is_array()) {
    std::vector<std::string> names;
    for (const auto& n : *it) {
      if (n.is_string() && gitserver::ValidRepoName(n.get<std::string>())) {
        names.push_back(n.get<std::string>());
      }
    }
    m.names = std::move(names);
  }
  if (auto it = v->find("default"); it != v->end() && it->is_boolean())
    m.has_default = it->get<bool>();
  return m;
}

base::Result<> saveMeta(const std::string& data_dir, const Meta& m) {
  base::json::Ordered o = base::json::Ordered::object();
  o["names"] = nullptr;
  if (m.names) {
    o["names"] = base::json::Ordered::array();
    for (const auto& n : *m.names) o["names"].push_back(n);
  }
  o["default"] = m.has_default;
  return base::WriteFileAtomic(metaPath(data_dir), base::json::Write(o, true) + "\n", 0600);
}

std::string tlsYML(const Meta& m) {
  std::string y = "tls:\n";
  if (m.has_default) {
    y += "  stores:\n";
    y += "    default:\n";
    y += "      defaultCertificate:\n";
    y += "        certFile: /certs/default.crt\n";
    y += "        keyFile: /certs/default.key\n";
  }
  y += "  certificates:\n";
  if (m.has_default) {
    y += "    - certFile: /certs/default.crt\n";
    y += "      keyFile: /certs/default.key\n";
  }
  bool any_name = false;
  if (m.names) {
    for (const auto& n : *m.names) {
      y += fmt::format("    - certFile: /certs/app-{}.crt\n", n);
      y += fmt::format("      keyFile: /certs/app-{}.key\n", n);
      any_name = true;
    }
  }
  if (!m.has_default && !any_name) y += "    []\n";
  return y;
}

// writeTLSYML writes tls.yml whole. Traefik watches the folder and loads the files whose names
// end in .yml, .yaml or .toml; the temporary name of a whole write ends in hex digits, so it
// never loads one half-written.
base::Result<> writeTLSYML(const std::string& data_dir, const Meta& m) {
  return base::WriteFileAtomic(tlsYMLPath(data_dir), tlsYML(m), 0600);
}

base::Result<std::string> fileBase(const std::string& name) { return FileBase(name); }

base::Result<> saveBoth(const std::string& data_dir, const Meta& m) {
  if (auto r = saveMeta(data_dir, m); !r) return r;
  return writeTLSYML(data_dir, m);
}

}  // namespace

base::Result<std::string> FileBase(const std::string& name) {
  if (name.empty() || name == "default") return std::string("default");
  if (!gitserver::ValidRepoName(name)) return base::Failf("invalid app name {}", base::Quote(name));
  return "app-" + name;
}

base::json::Ordered InfoToJSON(const Info& info) { return JSONFields(&info).Write(info); }

base::Result<> Add(const std::string& data_dir, const std::string& name, std::string_view cert_pem,
                   std::string_view key_pem) {
  if (auto r = parsePair(cert_pem, key_pem); !r)
    return base::WrapFail(std::move(r.error()), "invalid cert/key pair");
  auto leaf = leafOf(cert_pem);
  if (!leaf) return base::WrapFail(std::move(leaf.error()), "parsing certificate");
  auto expires = notAfter(leaf->get());
  if (!expires) return base::Fail("parsing certificate: unreadable end of validity");
  if (base::Now() > *expires)
    return base::Failf("certificate expired {}", base::FormatUTC(*expires, "%Y-%m-%d"));
  auto base_name = fileBase(name);
  if (!base_name) return std::unexpected(std::move(base_name.error()));

  const std::string dir = certsDir(data_dir);
  if (auto r = base::MkdirAll(dir, 0700); !r) return r;
  // Each whole: a write that cannot finish leaves the file as it was, never one cut off for
  // Traefik to read; the key's temporary file is 0600 from its first byte.
  if (auto r = base::WriteFileAtomic(base::JoinPath(dir, *base_name + ".crt"), cert_pem, 0600); !r)
    return r;
  if (auto r = base::WriteFileAtomic(base::JoinPath(dir, *base_name + ".key"), key_pem, 0600); !r)
    return r;

  Meta m = loadMeta(data_dir);
  if (*base_name == "default") {
    m.has_default = true;
  } else {
    if (!m.names) m.names.emplace();
    if (std::find(m.names->begin(), m.names->end(), name) == m.names->end())
      m.names->push_back(name);
  }
  return saveBoth(data_dir, m);
}

base::Result<> Remove(const std::string& data_dir, const std::string& name) {
  auto base_name = fileBase(name);
  if (!base_name) return std::unexpected(std::move(base_name.error()));
  Meta m = loadMeta(data_dir);
  if (*base_name == "default") {
    m.has_default = false;
  } else if (m.names) {
    std::erase(*m.names, name);
  }
  const std::string dir = certsDir(data_dir);
  // On a system where nothing was ever installed the folder does not exist yet; removing
  // still succeeds and leaves the two files in place.
  if (auto r = base::MkdirAll(dir, 0700); !r) return r;
  // The files go once nothing names them: a change that cannot be written leaves the
  // certificate installed and served, and tls.yml never names files that are gone.
  if (auto r = saveBoth(data_dir, m); !r) return r;
  if (auto r = base::RemoveFile(base::JoinPath(dir, *base_name + ".crt")); !r) return r;
  return base::RemoveFile(base::JoinPath(dir, *base_name + ".key"));
}

std::vector<Info> List(const std::string& data_dir) {
  Meta m = loadMeta(data_dir);
  std::vector<std::pair<std::string, std::string>> wanted;  // name, file
  if (m.has_default) wanted.emplace_back("default", "default.crt");
  if (m.names) {
    for (const auto& n : *m.names) {
      if (auto base = FileBase(n); base) wanted.emplace_back(n, *base + ".crt");
    }
  }
  std::vector<Info> out;
  for (const auto& [name, file] : wanted) {
    auto text = base::ReadFile(base::JoinPath(certsDir(data_dir), file));
    if (!text) continue;
    // The leaf as Add found it: the first certificate, whatever blocks come before it.
    auto cert = leafOf(*text);
    if (!cert) continue;
    auto expires = notAfter(cert->get());
    if (!expires) continue;
    out.push_back(Info{.Name = name, .Hosts = hostsOf(cert->get()), .Expires = *expires});
  }
  return out;
}

bool Custom(const std::string& data_dir, const std::string& app) {
  Meta m = loadMeta(data_dir);
  return m.names && std::find(m.names->begin(), m.names->end(), app) != m.names->end();
}

bool HasDefault(const std::string& data_dir) { return loadMeta(data_dir).has_default; }

}  // namespace stavelin::certs
