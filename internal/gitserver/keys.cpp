#include "internal/gitserver/keys.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/libssh.h"
#include "internal/gitserver/repos.h"

namespace stavelin::gitserver {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

struct KeyFree {
  const Libssh* lib;
  void operator()(ssh_key k) const { lib->ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// parsePlainKey reads "<type> <base64> [comment]".
std::optional<PublicKey> parsePlainKey(const Libssh& lib, std::string_view line) {
  line = base::TrimSpace(line);
  size_t i = 0;
  while (i < line.size() && !isBlank(line[i])) ++i;
  std::string type(line.substr(0, i));
  std::string_view rest = base::TrimSpace(line.substr(i));
  size_t j = 0;
  while (j < rest.size() && !isBlank(rest[j])) ++j;
  std::string b64(rest.substr(0, j));
  std::string comment(base::TrimSpace(rest.substr(j)));
  if (type.empty() || b64.empty()) return std::nullopt;

  auto blob = base::DecodeBase64(b64);
  if (!blob || blob->size() < 4) return std::nullopt;
  // The wire encoding opens with its own type name; it must be the type the line names.
  const auto* p = reinterpret_cast<const unsigned char*>(blob->data());
  size_t name_len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  if (name_len != type.size() || blob->size() < 4 + name_len ||
      blob->compare(4, name_len, type) != 0) {
    return std::nullopt;
  }
  enum ssh_keytypes_e kt = lib.ssh_key_type_from_name(type.c_str());
  if (kt == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
  ssh_key raw = nullptr;
  if (lib.ssh_pki_import_pubkey_base64(b64.c_str(), kt, &raw) != SSH_OK) return std::nullopt;
  KeyPtr key(raw, KeyFree{&lib});
  if (lib.ssh_key_type_to_char(lib.ssh_key_type(key.get())) != type) return std::nullopt;
  // Writing the key out again must give the same text: this refuses trailing bytes and
  // anything else that the key's parser would skip over.
  char* again = nullptr;
  if (lib.ssh_pki_export_pubkey_base64(key.get(), &again) != SSH_OK) return std::nullopt;
  bool same = b64 == again;
  lib.ssh_string_free_char(again);
  if (!same) return std::nullopt;
  return PublicKey{.type = type, .blob = std::move(*blob), .comment = comment};
}

// parseKeyLine reads one authorized-keys line: a plain key, or an options field and a key.
std::optional<PublicKey> parseKeyLine(const Libssh& lib, std::string_view line) {
  if (auto key = parsePlainKey(lib, line)) return key;
  // The options field runs to the first blank outside double quotes; a quote preceded by a
  // backslash does not count.
  bool in_quote = false;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (!in_quote && isBlank(c)) break;
    if (c == '"' && (i == 0 || line[i - 1] != '\\')) in_quote = !in_quote;
  }
  if (in_quote || i == 0 || i == line.size()) return std::nullopt;
  auto key = parsePlainKey(lib, line.substr(i));
  if (!key) return std::nullopt;
  key->options = std::string(line.substr(0, i));
  return key;
}

base::Result<> removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::Errno("remove " + path, errno));
  }
  return base::Ok();
}

}  // namespace

std::string Fingerprint(const PublicKey& key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size(), digest.data());
  return "SHA256:" +
         base::EncodeBase64(
             std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), false);
}

base::Result<PublicKey> ParseAuthorizedKey(std::string_view text) {
  auto lib = LoadLibssh();
  if (!lib) return std::unexpected(lib.error());
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (auto key = parseKeyLine(**lib, line)) return *key;
  }
  return base::Fail("no key found");
}

namespace {

// checkNewKey checks the name and the text of a key about to be stored.
base::Result<PublicKey> checkNewKey(const std::string& name, std::string_view public_key) {
  if (!ValidRepoName(name)) {
    return base::Failf("invalid key name {} (lowercase letters, digits, dashes)",
                       base::Quote(name));
  }
  auto key = ParseAuthorizedKey(public_key);
  if (!key) return base::WrapFail(key.error(), "not a valid SSH public key");
  // Options such as from= or command= would be stored but never enforced, so the key would
  // reach further than its owner meant: refuse it rather than drop the restriction silently.
  if (!key->options.empty()) {
    return base::Failf(
        "key options are not supported (the git server does not enforce them): remove {} before "
        "the key type",
        base::Quote(key->options));
  }
  return key;
}

base::Result<> writeKeyFile(const std::string& dir, const std::string& name,
                            std::string_view public_key) {
  std::string text = std::string(base::TrimSpace(public_key)) + "\n";
  return base::WriteFileAtomic(base::JoinPath(dir, name + ".pub"), text, 0600);
}

}  // namespace

base::Result<std::string> AddKey(const std::string& data_dir, const std::string& name,
                                 std::string_view public_key) {
  auto key = checkNewKey(name, public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  std::string dir = base::JoinPath(data_dir, "keys");
  if (auto r = base::MkdirAll(dir, 0700); !r) return std::unexpected(r.error());
  if (auto r = writeKeyFile(dir, name, public_key); !r) return std::unexpected(r.error());
  return Fingerprint(*key);
}

base::Result<std::string> AddKeyWithApps(const std::string& data_dir, const std::string& name,
                                         std::string_view public_key,
                                         const std::vector<std::string>& apps) {
  auto key = checkNewKey(name, public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto ok = CheckKeyACL(apps); !ok) return std::unexpected(std::move(ok.error()));
  std::string dir = base::JoinPath(data_dir, "keys");
  if (auto r = base::MkdirAll(dir, 0700); !r) return std::unexpected(r.error());
  // The key stored under the name now would hold the new list between the two writes below.
  auto stored = ReadKey(data_dir, name);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored && (*stored)->blob != key->blob) {
    if (auto r = removeIfExists(base::JoinPath(dir, name + ".pub")); !r)
      return std::unexpected(r.error());
  }
  std::string acl = base::JoinPath(dir, name + ".acl");
  if (apps.empty()) {
    if (auto r = removeIfExists(acl); !r) return std::unexpected(r.error());
  } else {
    std::string text;
    for (const auto& app : apps) text += app + "\n";
    if (auto r = base::WriteFileAtomic(acl, text, 0600); !r) return std::unexpected(r.error());
  }
  if (auto r = writeKeyFile(dir, name, public_key); !r) return std::unexpected(r.error());
  return Fingerprint(*key);
}

base::Result<> RemoveKey(const std::string& data_dir, const std::string& name) {
  if (!ValidRepoName(name)) return base::Failf("invalid key name {}", base::Quote(name));
  std::string dir = base::JoinPath(data_dir, "keys");
  std::string pub = base::JoinPath(dir, name + ".pub");
  if (::unlink(pub.c_str()) != 0) {
    return base::WrapFail(base::Errno("remove " + pub, errno), "removing key");
  }
  return removeIfExists(base::JoinPath(dir, name + ".acl"));
}

base::Result<std::map<std::string, PublicKey>> LoadAuthorizedKeys(const std::string& keys_dir) {
  std::map<std::string, PublicKey> keys;
  auto names = base::ListDir(keys_dir);
  if (!names) {
    if (base::IsNotExist(names.error())) return keys;
    return std::unexpected(names.error());
  }
  for (const auto& file : *names) {
    if (!file.ends_with(".pub")) continue;
    std::string path = base::JoinPath(keys_dir, file);
    if (base::IsDir(path)) continue;
    auto text = base::ReadFile(path);
    if (!text) return std::unexpected(text.error());
    auto key = ParseAuthorizedKey(*text);
    if (!key) return base::WrapFail(key.error(), "parsing " + file);
    keys.emplace(file.substr(0, file.size() - 4), std::move(*key));
  }
  return keys;
}

base::Result<std::optional<PublicKey>> ReadKey(const std::string& data_dir,
                                               const std::string& name) {
  auto text = base::ReadFile(base::JoinPath(base::JoinPath(data_dir, "keys"), name + ".pub"));
  if (!text) {
    if (base::IsNotExist(text.error())) return std::optional<PublicKey>{};
    return std::unexpected(text.error());
  }
  auto key = ParseAuthorizedKey(*text);
  if (!key) return std::optional<PublicKey>{};
  return std::optional<PublicKey>(std::move(*key));
}

base::Result<std::optional<std::vector<std::string>>> KeyACL(const std::string& data_dir,
                                                             const std::string& key) {
  auto text = base::ReadFile(base::JoinPath(base::JoinPath(data_dir, "keys"), key + ".acl"));
  if (!text) {
    if (base::IsNotExist(text.error())) return std::optional<std::vector<std::string>>{};
    return std::unexpected(text.error());
  }
  std::vector<std::string> apps;
  std::string_view all = base::TrimSpace(*text);
  if (!all.empty()) {
    for (const auto& line : base::Split(all, "\n")) {
      std::string_view app = base::TrimSpace(line);
      if (!app.empty()) apps.emplace_back(app);
    }
  }
  return std::optional<std::vector<std::string>>(std::move(apps));
}

base::Result<> CheckKeyACL(const std::vector<std::string>& apps) {
  for (const auto& app : apps) {
    if (!ValidRepoName(app)) return base::Failf("invalid app name {}", base::Quote(app));
  }
  return base::Ok();
}

base::Result<> SetKeyACL(const std::string& data_dir, const std::string& key,
                         const std::vector<std::string>& apps) {
  std::string dir = base::JoinPath(data_dir, "keys");
  if (!base::Exists(base::JoinPath(dir, key + ".pub")))
    return base::Failf("no such key {}", base::Quote(key));
  if (auto ok = CheckKeyACL(apps); !ok) return ok;
  std::string acl = base::JoinPath(dir, key + ".acl");
  if (apps.empty()) return removeIfExists(acl);
  std::string text;
  for (const auto& app : apps) text += app + "\n";
  // Written whole: the git server reads the list at every command and must never see a part.
  return base::WriteFileAtomic(acl, text, 0600);
}

}  // namespace stavelin::gitserver
