#include "internal/certs/certs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/gitserver/repos.h"
#include "internal/testkit/testkit.h"

namespace stavelin::certs {
namespace {

// Certificates are made here with libcrypto, so each test states the exact names and dates.
struct Pair {
  std::string cert;
  std::string key;
};

struct CertSpec {
  std::string cn;                 // empty: no common name
  std::vector<std::string> dns;   // subject alternative DNS names
  long valid_from_s = -3600;      // relative to now
  long valid_to_s = 30L * 86400;  // relative to now
  std::string not_after;          // as written in the certificate, in place of valid_to_s
};

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::shared_ptr<EVP_PKEY> newKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

std::string keyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  return bioText(b.get());
}

std::string certPEM(const CertSpec& spec, EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), spec.valid_from_s);
  if (spec.not_after.empty()) {
    X509_gmtime_adj(X509_getm_notAfter(x.get()), spec.valid_to_s);
  } else {
    EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(x.get()), spec.not_after.c_str()), 1);
  }
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  if (!spec.cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(x.get(), name);
  if (!spec.dns.empty()) {
    std::string san;
    for (const auto& d : spec.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    EXPECT_NE(ext, nullptr);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(x.get(), key, EVP_sha256()), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), x.get());
  return bioText(b.get());
}

Pair makePair(const CertSpec& spec) {
  auto key = newKey();
  return Pair{certPEM(spec, key.get()), keyPEM(key.get())};
}

Pair validPair() {
  return makePair({.cn = "www.example.com", .dns = {"www.example.com", "example.com"}});
}

std::string readFile(const testkit::TempDir& d, const std::string& rel) {
  auto t = base::ReadFile(d.Sub(rel));
  return t ? *t : "<missing>";
}

// folderOf is every file of the certificates' folder with its bytes and mode.
std::map<std::string, std::pair<std::string, unsigned>> folderOf(const testkit::TempDir& d) {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  for (const auto& name : base::ListDir(d.Sub("certs")).value_or(std::vector<std::string>{})) {
    files[name] = {readFile(d, "certs/" + name), testkit::ModeOf(d.Sub("certs/" + name))};
  }
  return files;
}

// install puts the default certificate and two apps' into the folder.
void install(const testkit::TempDir& d) {
  for (const char* name : {"default", "shop", "web"}) {
    auto p = validPair();
    ASSERT_TRUE(Add(d.Path(), name, p.cert, p.key));
  }
}

// expectNoChangeWhenCapped runs change while no file can grow past a few bytes (a full disk,
// in small): it must fail, and leave every file of the folder as it was.
void expectNoChangeWhenCapped(const std::function<base::Result<>(const std::string&)>& change) {
  testkit::TempDir d;
  install(d);
  const auto before = folderOf(d);
  base::Result<> changed;
  {
    testkit::FileSizeLimit limit(16);
    changed = change(d.Path());
  }
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, std::errc::file_too_large) << changed.error().message;
  const auto after = folderOf(d);
  for (const auto& [name, file] : after) {
    SCOPED_TRACE(name);
    auto was = before.find(name);
    ASSERT_NE(was, before.end()) << "a file was added";
    EXPECT_EQ(file, was->second);
  }
  EXPECT_EQ(after.size(), before.size()) << "a file was removed";
}

TEST(ReservedNamesTest, TheDefaultCertificatesNameIsNoApp) {
  // Its files would be an app's of that name.
  EXPECT_TRUE(gitserver::ReservedAppName("default").kinds & gitserver::kReservedWord);
}

TEST(AddTest, RefusesBadInputBeforeWritingAnything) {
  auto good = validPair();
  auto other = validPair();
  auto expired =
      makePair({.cn = "old.example.com", .valid_from_s = -10 * 86400, .valid_to_s = -86400});
  auto key = newKey();
  std::string encrypted_pkcs8;
  std::string encrypted_traditional;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PKCS8PrivateKey(b.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("secret"));
    encrypted_pkcs8 = bioText(b.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> t(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey_traditional(t.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                         const_cast<char*>("secret"));
    encrypted_traditional = bioText(t.get());
  }
  std::string key_cert = certPEM({.cn = "enc.example.com"}, key.get());

  // The expiry date as the message prints it: yesterday, in UTC.
  std::string yesterday = base::FormatUTC(base::Now() - std::chrono::hours(24), "%Y-%m-%d");
  struct Case {
    std::string label;
    std::string name;
    std::string cert;
    std::string key;
    std::string want;
  } cases[] = {
      {"key of another certificate", "a", good.cert, other.key,
       "invalid cert/key pair: private key does not match public key"},
      {"no PEM in certificate", "a", "hello", good.key,
       "invalid cert/key pair: failed to find any PEM data in certificate input"},
      {"key given as certificate", "a", good.key, good.key,
       "invalid cert/key pair: failed to find \"CERTIFICATE\" PEM block in certificate input"},
      {"no key", "a", good.cert, "",
       "invalid cert/key pair: failed to find any PEM data in key input"},
      {"certificate given as key", "a", good.cert, good.cert,
       "invalid cert/key pair: failed to find PEM block with type ending in \"PRIVATE KEY\" in key "
       "input"},
      {"encrypted PKCS#8 key", "a", key_cert, encrypted_pkcs8,
       "invalid cert/key pair: private key is encrypted (give the key without a passphrase)"},
      {"encrypted traditional key", "a", key_cert, encrypted_traditional,
       "invalid cert/key pair: private key is encrypted (give the key without a passphrase)"},
      {"expired yesterday", "a", expired.cert, expired.key, "certificate expired " + yesterday},
      {"path in the name", "../x", good.cert, good.key, "invalid app name \"../x\""},
      {"upper case name", "Web", good.cert, good.key, "invalid app name \"Web\""},
  };
  testkit::TempDir d;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto r = Add(d.Path(), tc.name, tc.cert, tc.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tc.want);
    EXPECT_FALSE(base::Exists(d.Sub("certs")));
  }
}

TEST(AddTest, AcceptsWhatNothingElseExamines) {
  // Host names, a start of validity in the future, and a chain after the leaf are not checked.
  auto wrong_host = makePair({.cn = "elsewhere.example.org"});
  auto not_yet = makePair({.cn = "later.example.com", .valid_from_s = 86400});
  auto leaf = validPair();
  auto issuer = validPair();
  testkit::TempDir d;
  ASSERT_TRUE(Add(d.Path(), "web", wrong_host.cert, wrong_host.key));
  ASSERT_TRUE(Add(d.Path(), "later", not_yet.cert, not_yet.key));
  std::string chain = leaf.cert + issuer.cert;
  auto r = Add(d.Path(), "chained", chain, leaf.key);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(readFile(d, "certs/app-chained.crt"), chain);

  // A certificate without a set end carries the latest time the format has, 9999-12-31; it is
  // installed and listed as ending far ahead, past every date this system keeps.
  auto endless = makePair({.cn = "endless.example.com", .not_after = "99991231235959Z"});
  auto added = Add(d.Path(), "endless", endless.cert, endless.key);
  ASSERT_TRUE(added) << added.error().message;
  bool seen = false;
  for (const auto& c : List(d.Path())) {
    if (c.Name != "endless") continue;
    seen = true;
    EXPECT_GT(c.Expires, base::Now() + std::chrono::hours(24 * 365 * 200));
    // What the listing writes reads back the same.
    auto back = base::ParseRFC3339(base::FormatRFC3339(c.Expires));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.Expires);
  }
  EXPECT_TRUE(seen);

  // The key matches the first certificate only.
  auto wrong_order = Add(d.Path(), "wrong", issuer.cert + leaf.cert, leaf.key);
  ASSERT_FALSE(wrong_order);
  EXPECT_EQ(wrong_order.error().message,
            "invalid cert/key pair: private key does not match public key");
}

TEST(AddTest, AppCertificatesKeepTheirFirstPlace) {
  testkit::TempDir d;
  auto a1 = validPair();
  auto b = validPair();
  auto a2 = validPair();
  ASSERT_TRUE(Add(d.Path(), "a", a1.cert, a1.key));
  ASSERT_TRUE(Add(d.Path(), "b", b.cert, b.key));
  ASSERT_TRUE(Add(d.Path(), "a", a2.cert, a2.key));

  EXPECT_EQ(readFile(d, "certs/certs.json"),
            "{\n  \"names\": [\n    \"a\",\n    \"b\"\n  ],\n  \"default\": false\n}\n");
  EXPECT_EQ(readFile(d, "certs/tls.yml"),
            "tls:\n"
            "  certificates:\n"
            "    - certFile: /certs/app-a.crt\n"
            "      keyFile: /certs/app-a.key\n"
            "    - certFile: /certs/app-b.crt\n"
            "      keyFile: /certs/app-b.key\n");
  EXPECT_EQ(readFile(d, "certs/app-a.crt"), a2.cert);
  EXPECT_EQ(readFile(d, "certs/app-a.key"), a2.key);
  auto dir = base::Stat(d.Sub("certs"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->mode & 0777, 0700u);
  for (const char* f :
       {"certs/app-a.crt", "certs/app-a.key", "certs/certs.json", "certs/tls.yml"}) {
    SCOPED_TRACE(f);
    auto st = base::Stat(d.Sub(f));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->mode & 0777, 0600u);
  }
  EXPECT_TRUE(Custom(d.Path(), "a"));
  EXPECT_TRUE(Custom(d.Path(), "b"));
  EXPECT_FALSE(Custom(d.Path(), "c"));
  EXPECT_FALSE(HasDefault(d.Path()));
}

// A pair that cannot be written whole leaves the installed one, which Traefik goes on serving.
TEST(AddTest, AChangeThatCannotBeWrittenWholeLeavesTheFilesAsTheyWere) {
  const auto p = validPair();
  for (const char* name : {"web", "default", "blog"}) {
    SCOPED_TRACE(name);
    expectNoChangeWhenCapped(
        [&](const std::string& data) { return Add(data, name, p.cert, p.key); });
  }
}

TEST(AddTest, DefaultCertificateIsStoreDefaultAndListed) {
  testkit::TempDir d;
  auto p = validPair();
  ASSERT_TRUE(Add(d.Path(), "default", p.cert, p.key));
  EXPECT_EQ(readFile(d, "certs/certs.json"), "{\n  \"names\": null,\n  \"default\": true\n}\n");
  EXPECT_EQ(readFile(d, "certs/tls.yml"),
            "tls:\n"
            "  stores:\n"
            "    default:\n"
            "      defaultCertificate:\n"
            "        certFile: /certs/default.crt\n"
            "        keyFile: /certs/default.key\n"
            "  certificates:\n"
            "    - certFile: /certs/default.crt\n"
            "      keyFile: /certs/default.key\n");
  EXPECT_EQ(readFile(d, "certs/default.crt"), p.cert);
  EXPECT_TRUE(HasDefault(d.Path()));
  EXPECT_FALSE(Custom(d.Path(), "default"));

  // The empty name is the default certificate too; an app comes after it.
  auto q = validPair();
  ASSERT_TRUE(Add(d.Path(), "", q.cert, q.key));
  ASSERT_TRUE(Add(d.Path(), "shop", p.cert, p.key));
  EXPECT_EQ(readFile(d, "certs/default.crt"), q.cert);
  EXPECT_EQ(readFile(d, "certs/tls.yml"),
            "tls:\n"
            "  stores:\n"
            "    default:\n"
            "      defaultCertificate:\n"
            "        certFile: /certs/default.crt\n"
            "        keyFile: /certs/default.key\n"
            "  certificates:\n"
            "    - certFile: /certs/default.crt\n"
            "      keyFile: /certs/default.key\n"
            "    - certFile: /certs/app-shop.crt\n"
            "      keyFile: /certs/app-shop.key\n");
}

TEST(RemoveTest, LastAppLeavesAnEmptyListAndTheDefaultStays) {
  testkit::TempDir d;
  auto p = validPair();
  ASSERT_TRUE(Add(d.Path(), "a", p.cert, p.key));
  ASSERT_TRUE(Remove(d.Path(), "a"));
  EXPECT_FALSE(base::Exists(d.Sub("certs/app-a.crt")));
  EXPECT_FALSE(base::Exists(d.Sub("certs/app-a.key")));
  EXPECT_EQ(readFile(d, "certs/certs.json"), "{\n  \"names\": [],\n  \"default\": false\n}\n");
  EXPECT_EQ(readFile(d, "certs/tls.yml"), "tls:\n  certificates:\n    []\n");
  EXPECT_FALSE(Custom(d.Path(), "a"));

  // Removing again, or removing what was never there, succeeds and changes nothing.
  ASSERT_TRUE(Remove(d.Path(), "a"));
  ASSERT_TRUE(Remove(d.Path(), "default"));
  EXPECT_EQ(readFile(d, "certs/certs.json"), "{\n  \"names\": [],\n  \"default\": false\n}\n");
  EXPECT_EQ(readFile(d, "certs/tls.yml"), "tls:\n  certificates:\n    []\n");

  ASSERT_TRUE(Add(d.Path(), "default", p.cert, p.key));
  ASSERT_TRUE(Add(d.Path(), "b", p.cert, p.key));
  ASSERT_TRUE(Remove(d.Path(), ""));
  EXPECT_FALSE(HasDefault(d.Path()));
  EXPECT_FALSE(base::Exists(d.Sub("certs/default.key")));
  EXPECT_EQ(
      readFile(d, "certs/tls.yml"),
      "tls:\n  certificates:\n    - certFile: /certs/app-b.crt\n      keyFile: /certs/app-b.key\n");

  auto bad = Remove(d.Path(), "../b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid app name \"../b\"");
}

// A removal that cannot write certs.json and tls.yml whole keeps the certificate's files too:
// Traefik's configuration would name files that are gone, and a certs.json cut off reads as no
// certificates at all.
TEST(RemoveTest, AChangeThatCannotBeWrittenWholeLeavesTheFilesAsTheyWere) {
  for (const char* name : {"shop", "default"}) {
    SCOPED_TRACE(name);
    expectNoChangeWhenCapped([&](const std::string& data) { return Remove(data, name); });
  }
}

// Traefik watches the folder and loads every file whose name ends in .yml, .yaml or .toml when
// anything in it changes, so such a file must only ever arrive whole, by a rename: no name it
// loads is created, written or closed after writing in the folder, temporary names included.
TEST(RemoveTest, TheFilesTraefikLoadsOnlyEverArriveWhole) {
  testkit::TempDir d;
  ASSERT_TRUE(base::MkdirAll(d.Sub("certs"), 0700));
  base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.Valid());
  ASSERT_GE(::inotify_add_watch(watch.Get(), d.Sub("certs").c_str(),
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO),
            0);
  auto p = validPair();
  ASSERT_TRUE(Add(d.Path(), "default", p.cert, p.key));
  ASSERT_TRUE(Add(d.Path(), "shop", p.cert, p.key));
  ASSERT_TRUE(Add(d.Path(), "shop", p.cert, p.key));
  ASSERT_TRUE(Remove(d.Path(), "shop"));

  int moved_in = 0;
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = ::read(watch.Get(), buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      ASSERT_EQ(ev->mask & IN_Q_OVERFLOW, 0u) << "events were lost";
      const std::string name = ev->len > 0 ? std::string(ev->name) : "";
      if (!name.ends_with(".yml") && !name.ends_with(".yaml") && !name.ends_with(".toml")) continue;
      SCOPED_TRACE(name);
      EXPECT_EQ(ev->mask, static_cast<uint32_t>(IN_MOVED_TO));
      ++moved_in;
    }
  }
  EXPECT_EQ(moved_in, 4);  // tls.yml, once for each change
}

TEST(RemoveTest, OnAFreshDataDirectorySucceeds) {
  testkit::TempDir d;
  ASSERT_TRUE(Remove(d.Path(), "a"));
  EXPECT_EQ(readFile(d, "certs/certs.json"), "{\n  \"names\": null,\n  \"default\": false\n}\n");
  EXPECT_EQ(readFile(d, "certs/tls.yml"), "tls:\n  certificates:\n    []\n");
}

TEST(ListTest, DescribesDefaultFirstAndSkipsUnreadableFiles) {
  testkit::TempDir d;
  auto both = makePair(
      {.cn = "www.example.com", .dns = {"example.com", "www.example.com", "api.example.com"}});
  auto san_only = makePair({.dns = {"a.example.com", "b.example.com"}, .valid_to_s = 10L * 86400});
  auto broken = validPair();
  ASSERT_TRUE(Add(d.Path(), "web", san_only.cert, san_only.key));
  ASSERT_TRUE(Add(d.Path(), "broken", broken.cert, broken.key));
  ASSERT_TRUE(Add(d.Path(), "default", both.cert, both.key));
  testkit::WriteFile(d.Sub("certs/app-broken.crt"), "no pem here", 0600);

  auto list = List(d.Path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "default");
  EXPECT_EQ(list[0].Hosts,
            (std::vector<std::string>{"www.example.com", "example.com", "api.example.com"}));
  EXPECT_EQ(list[1].Name, "web");
  EXPECT_EQ(list[1].Hosts, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  auto left = list[1].Expires - base::Now();
  EXPECT_GT(left, std::chrono::hours(24 * 9));
  EXPECT_LT(left, std::chrono::hours(24 * 11));

  Info fixed{.Name = "web",
             .Hosts = {"a.example.com"},
             .Expires = *base::ParseRFC3339("2030-01-02T03:04:05Z")};
  EXPECT_EQ(base::json::Write(InfoToJSON(fixed)),
            R"({"name":"web","hosts":["a.example.com"],"expires":"2030-01-02T03:04:05Z"})");
}

TEST(ListTest, ListsTheLeafWhateverComesBeforeIt) {
  // A combined file with the key first, or notes and other blocks ahead of the leaf, is
  // installed as the leaf; the listing, and the expiry check that reads it, must see that leaf.
  auto leaf = makePair({.cn = "shop.example.com", .dns = {"www.shop.example.com"}});
  struct Case {
    std::string label, cert;
  } cases[] = {
      {"key first", leaf.key + leaf.cert},
      {"notes and a parameter block first",
       "issued for the shop\n-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC "
       "PARAMETERS-----\n" +
           leaf.cert},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    testkit::TempDir d;
    auto r = Add(d.Path(), "shop", tc.cert, leaf.key);
    ASSERT_TRUE(r) << r.error().message;
    auto list = List(d.Path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Name, "shop");
    EXPECT_EQ(list[0].Hosts,
              (std::vector<std::string>{"shop.example.com", "www.shop.example.com"}));
  }
}

TEST(MetaTest, MissingOrBrokenFileReadsAsNothingInstalled) {
  testkit::TempDir d;
  EXPECT_FALSE(HasDefault(d.Path()));
  EXPECT_FALSE(Custom(d.Path(), "a"));
  EXPECT_TRUE(List(d.Path()).empty());
  ASSERT_TRUE(base::MkdirAll(d.Sub("certs"), 0700));
  testkit::WriteFile(d.Sub("certs/certs.json"), "{\"names\": [\"a\"], \"default\": tru", 0600);
  EXPECT_FALSE(HasDefault(d.Path()));
  EXPECT_FALSE(Custom(d.Path(), "a"));
  testkit::WriteFile(d.Sub("certs/certs.json"), "{\"names\": 5, \"default\": true}", 0600);
  EXPECT_TRUE(HasDefault(d.Path()));
  // A wrong entry is passed over like a wrong flag, and a name that could leave the folder
  // never becomes a path.
  testkit::WriteFile(d.Sub("certs/certs.json"),
                     "{\"names\": [\"x\", 7, \"../../etc\", \"b\"], \"default\": 1}", 0600);
  EXPECT_TRUE(Custom(d.Path(), "x"));
  EXPECT_TRUE(Custom(d.Path(), "b"));
  EXPECT_FALSE(Custom(d.Path(), "../../etc"));
  EXPECT_FALSE(HasDefault(d.Path()));
  testkit::WriteFile(d.Sub("certs/certs.json"), "{\"names\": 5, \"default\": true}", 0600);

  // The next change rewrites both files from what could be read.
  auto p = validPair();
  ASSERT_TRUE(Add(d.Path(), "a", p.cert, p.key));
  EXPECT_EQ(readFile(d, "certs/certs.json"),
            "{\n  \"names\": [\n    \"a\"\n  ],\n  \"default\": true\n}\n");
}

}  // namespace
}  // namespace stavelin::certs
