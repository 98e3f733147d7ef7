#include "internal/gitserver/keys.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/gitserver/keys_internal.h"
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

namespace {

// Stamp tells the versions of a file apart without reading it.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// A file's times move in ticks of the kernel's clock, not at each write: a file changed again
// within this long of its last change may keep its stamp, so until it is older than this, it is
// read again at each look (and parsed again only when its text changed).
constexpr int64_t kSettleNs = 1'000'000'000;

// ParsedFiles keeps what small files held, parsed, by path, for as long as their stamps stay.
template <class T>
class ParsedFiles {
 public:
  using Parse = T (*)(std::string_view text);
  explicit ParsedFiles(Parse parse) : parse_(parse) {}

  // Get gives what the file holds now, none when it is missing. A file that is not a regular
  // one is not read: a pipe would hold the reader up.
  base::Result<std::shared_ptr<const T>> Get(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      int err = errno;
      forget(path);
      if (err == ENOENT) return std::shared_ptr<const T>{};
      return std::unexpected(base::Errno("read " + path, err));
    }
    if (!S_ISREG(st.st_mode)) {
      forget(path);
      if (S_ISDIR(st.st_mode)) return std::unexpected(base::Errno("read " + path, EISDIR));
      return base::Failf("read {}: not a regular file", path);
    }
    const Stamp stamp{.dev = st.st_dev,
                      .ino = st.st_ino,
                      .size = st.st_size,
                      .mtime_ns = nanos(st.st_mtim),
                      .ctime_ns = nanos(st.st_ctim)};
    std::shared_ptr<const T> known;
    std::string known_text;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(path);
      if (it != entries_.end()) {
        if (it->second.stamp == stamp && it->second.settled) return it->second.value;
        known = it->second.value;
        known_text = it->second.text;
      }
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto text = base::ReadFile(path);
    if (!text) {
      forget(path);
      if (base::IsNotExist(text.error())) return std::shared_ptr<const T>{};
      return std::unexpected(std::move(text.error()));
    }
    if (!known || known_text != *text) known = std::make_shared<const T>(parse_(*text));
    // The text read may be newer than the stamp; a newer stamp next time reads it again.
    std::lock_guard lock(mu_);
    entries_[path] = Entry{.stamp = stamp,
                           .settled = nanos(now) - stamp.ctime_ns > kSettleNs,
                           .text = std::move(*text),
                           .value = known};
    return known;
  }

  // Keep forgets the files of dir that are not among names, so that what is kept follows what
  // the folder holds.
  void Keep(const std::string& dir, const std::set<std::string>& names) {
    std::lock_guard lock(mu_);
    const std::string prefix = dir + "/";
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.starts_with(prefix);) {
      std::string_view name = std::string_view(it->first).substr(prefix.size());
      if (name.find('/') == std::string_view::npos && !names.contains(std::string(name))) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Entry {
    Stamp stamp;
    bool settled = false;  // the stamp is old enough to tell every later change
    std::string text;
    std::shared_ptr<const T> value;
  };

  void forget(const std::string& path) {
    std::lock_guard lock(mu_);
    entries_.erase(path);
  }

  Parse parse_;
  // Guards entries_.
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// KeyText is what a .pub file holds: its key, or why it holds none.
struct KeyText {
  std::optional<PublicKey> key;
  std::string error;
};

std::atomic<size_t> parses{0};

KeyText parseKeyFile(std::string_view text) {
  ++parses;
  auto key = ParseAuthorizedKey(text);
  if (!key) return KeyText{.error = key.error().message};
  return KeyText{.key = std::move(*key)};
}

std::vector<std::string> parseAppList(std::string_view text) {
  std::vector<std::string> apps;
  std::string_view all = base::TrimSpace(text);
  if (!all.empty()) {
    for (const auto& line : base::Split(all, "\n")) {
      std::string_view app = base::TrimSpace(line);
      if (!app.empty()) apps.emplace_back(app);
    }
  }
  return apps;
}

ParsedFiles<KeyText>& keyFiles() {
  static ParsedFiles<KeyText> files(&parseKeyFile);
  return files;
}

ParsedFiles<std::vector<std::string>>& appLists() {
  static ParsedFiles<std::vector<std::string>> files(&parseAppList);
  return files;
}

}  // namespace

size_t keyFileParses() { return parses.load(); }

base::Result<AuthorizedKeys> LoadAuthorizedKeys(const std::string& keys_dir) {
  // Without the library no file can be told apart from a broken one.
  if (auto lib = LoadLibssh(); !lib) return std::unexpected(lib.error());
  AuthorizedKeys out;
  auto names = base::ListDir(keys_dir);
  if (!names) {
    if (base::IsNotExist(names.error())) return out;
    return std::unexpected(names.error());
  }
  for (const auto& file : *names) {
    if (!file.ends_with(".pub")) continue;
    std::string path = base::JoinPath(keys_dir, file);
    auto text = keyFiles().Get(path);
    if (!text) {
      out.unusable.push_back({.path = path, .error = text.error().message});
    } else if (!*text) {
      continue;  // gone since the listing
    } else if (!(*text)->key) {
      out.unusable.push_back({.path = path, .error = path + ": " + (*text)->error});
    } else {
      out.keys.emplace(file.substr(0, file.size() - 4), *(*text)->key);
    }
  }
  keyFiles().Keep(keys_dir, std::set<std::string>(names->begin(), names->end()));
  return out;
}

void LogUnusableKeys(const std::string& keys_dir, const AuthorizedKeys& keys) {
  static std::mutex mu;                              // guards logged
  static std::map<std::string, std::string> logged;  // by path, the reason last logged
  std::lock_guard lock(mu);
  const std::string prefix = keys_dir + "/";
  std::set<std::string> now;
  for (const auto& u : keys.unusable) {
    now.insert(u.path);
    auto& last = logged[u.path];
    if (last == u.error) continue;
    last = u.error;
    base::Logf("gitserver: {} — no one logs in with this key file until it is fixed", u.error);
  }
  // A file of the folder that is no longer unusable was fixed or removed: should it break
  // again, it is named again.
  for (auto it = logged.lower_bound(prefix); it != logged.end() && it->first.starts_with(prefix);) {
    it = now.contains(it->first) ? std::next(it) : logged.erase(it);
  }
}

base::Result<std::optional<PublicKey>> ReadKey(const std::string& data_dir,
                                               const std::string& name) {
  if (auto lib = LoadLibssh(); !lib) return std::unexpected(lib.error());
  auto text = keyFiles().Get(base::JoinPath(base::JoinPath(data_dir, "keys"), name + ".pub"));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text || !(*text)->key) return std::optional<PublicKey>{};
  return std::optional<PublicKey>(*(*text)->key);
}

base::Result<std::optional<std::vector<std::string>>> KeyACL(const std::string& data_dir,
                                                             const std::string& key) {
  auto list = appLists().Get(base::JoinPath(base::JoinPath(data_dir, "keys"), key + ".acl"));
  if (!list) return std::unexpected(std::move(list.error()));
  if (!*list) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>(**list);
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
