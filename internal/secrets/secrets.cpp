#include "internal/secrets/secrets.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "internal/age/age.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/secrets/secrets_internal.h"

namespace stavelin::secrets {

namespace {

using Map = std::map<std::string, std::string>;

std::string keyPath(const std::string& data_dir) { return base::JoinPath(data_dir, "secrets.key"); }
std::string envDir(const std::string& data_dir) { return base::JoinPath(data_dir, "env"); }
std::string setPath(const std::string& data_dir, const std::string& name) {
  return SetPath(data_dir, name);
}

// Callers check app names, but a name is also a file name here, so nothing that could leave
// env/ is taken even if a caller forgets.
base::Result<> checkName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return base::Failf("invalid secret set name {}", base::Quote(name));
  }
  return base::Ok();
}

}  // namespace

base::Result<> validateKV(const std::string& key, const std::string& value) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool ok = !key.empty() && letter(key[0]);
  for (size_t i = 1; ok && i < key.size(); i++) ok = letter(key[i]) || digit(key[i]);
  if (!ok) return base::Failf("invalid env key {}", base::Quote(key));
  if (value.find_first_of("\r\n") != std::string::npos) {
    return base::Failf("env value for {} contains a newline (unsupported)", key);
  }
  // An app's variables reach its container through a file for `docker run --env-file`, which
  // docker reads in lines of at most 65535 bytes; it refuses the whole file for a longer one.
  if (key.size() + 1 + value.size() > kMaxEnvLine) {
    return base::Failf("env value for {} is too long ({}=<value> may have at most {} bytes)", key,
                       key, kMaxEnvLine);
  }
  return base::Ok();
}

namespace {

// hasSets tells whether env/ holds any set file (leftover temporary and lock files are no sets).
base::Result<bool> hasSets(const std::string& data_dir) {
  auto names = base::ListDir(envDir(data_dir));
  if (!names) {
    if (base::IsNotExist(names.error())) return false;
    return std::unexpected(names.error());
  }
  for (const auto& n : *names) {
    if (n.size() > 4 && n.ends_with(".age")) return true;
  }
  return false;
}

base::Result<age::Identity> parseKeyFile(const std::string& path, std::string_view text) {
  auto id = age::ParseIdentityFile(text);
  if (!id) return base::WrapFail(std::move(id.error()), path);
  return id;
}

// createKeyFile puts a new key in place only if no other process made one meanwhile: the key
// is written whole under a unique name and then linked to secrets.key, which fails when the
// name exists. Two processes starting on an empty data directory thus agree on one key,
// where a plain write would let the second overwrite the key the first already used.
// It returns false when another key won; the caller then reads that one.
base::Result<bool> createKeyFile(const std::string& path, std::string_view text) {
  std::string tmpl = path + ".new-XXXXXX";
  base::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(base::Errno("create " + path, errno));
  auto fail = [&](base::Error e) -> base::Result<bool> {
    fd.Reset();
    ::unlink(tmpl.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto r = base::WriteAll(fd.Get(), text, tmpl); !r) return fail(std::move(r.error()));
  if (::fchmod(fd.Get(), 0600) != 0) return fail(base::Errno("chmod " + tmpl, errno));
  if (::fsync(fd.Get()) != 0) return fail(base::Errno("sync " + tmpl, errno));
  if (::close(fd.Release()) != 0) return fail(base::Errno("close " + tmpl, errno));
  int rc = ::link(tmpl.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmpl.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  return std::unexpected(base::Errno("link " + path, err));
}

// identity reads the store's key, making it on first need. A missing key while sets exist is
// refused: those sets can only be opened with the lost key, and a new key would let fresh
// sets be written that a later restore of the old key could not open.
base::Result<age::Identity> identity(const std::string& data_dir) {
  std::string path = keyPath(data_dir);
  auto text = base::ReadFile(path);
  if (text) return parseKeyFile(path, *text);
  if (!base::IsNotExist(text.error())) return std::unexpected(text.error());

  auto sets = hasSets(data_dir);
  if (!sets) return std::unexpected(sets.error());
  if (*sets) {
    // Another process may have made the key and written its first set since the read above:
    // it links the key before it writes any set, so a key that is there now is the one.
    auto now = base::ReadFile(path);
    if (now) return parseKeyFile(path, *now);
    if (!base::IsNotExist(now.error())) return std::unexpected(now.error());
    return base::Failf(
        "{} is missing while {} holds secret sets: restore secrets.key from a backup (a new key "
        "could not open them)",
        path, envDir(data_dir));
  }
  auto id = age::GenerateIdentity();
  if (!id) return id;
  if (auto r = base::MkdirAll(data_dir, 0700); !r) return std::unexpected(r.error());
  auto made = createKeyFile(path, id->String() + "\n");
  if (!made) return std::unexpected(made.error());
  if (*made) return id;
  auto other = base::ReadFile(path);
  if (!other) return std::unexpected(other.error());
  return parseKeyFile(path, *other);
}

}  // namespace

Map parsePlaintext(std::string_view text) {
  Map out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

std::string formatPlaintext(const Map& set) {
  std::string plain;
  for (const auto& [k, v] : set) {
    plain += k;
    plain += '=';
    plain += v;
    plain += '\n';
  }
  return plain;
}

namespace {

base::Result<> write(const std::string& data_dir, const std::string& name, const Map& set) {
  auto id = identity(data_dir);
  if (!id) return std::unexpected(id.error());
  const std::string plain = formatPlaintext(set);
  age::Recipient to = id->ToRecipient();
  auto file = age::Encrypt(plain, std::span<const age::Recipient>(&to, 1));
  if (!file) return std::unexpected(file.error());
  if (auto r = base::MkdirAll(envDir(data_dir), 0700); !r) return r;
  std::string path = setPath(data_dir, name);
  return base::WriteFileAtomic(path, *file, 0600, path + ".tmp");
}

// lockSet holds the writers' lock of one set. flock is per open file, so it also keeps apart
// two writers in one process, and it goes with the process that held it.
base::Result<base::FileLock> lockSet(const std::string& data_dir, const std::string& name) {
  return base::FileLock::Lock(setPath(data_dir, name) + ".lock");
}

}  // namespace

base::Result<Map> Get(const std::string& data_dir, const std::string& name) {
  if (auto r = checkName(name); !r) return std::unexpected(r.error());
  const std::string path = setPath(data_dir, name);
  auto file = base::ReadFile(path);
  if (!file) {
    if (base::IsNotExist(file.error())) return Map{};
    return std::unexpected(file.error());
  }
  auto id = identity(data_dir);
  if (!id) return std::unexpected(id.error());
  // The age reader's messages ("truncated header") do not say which file they mean.
  auto plain = age::Decrypt(*file, std::span<const age::Identity>(&*id, 1));
  if (!plain) return base::WrapFail(std::move(plain.error()), path);
  return parsePlaintext(*plain);
}

base::Result<> Set(const std::string& data_dir, const std::string& name, const Map& pairs) {
  if (auto r = checkName(name); !r) return r;
  for (const auto& [k, v] : pairs) {
    if (auto r = validateKV(k, v); !r) return r;
  }
  auto lock = lockSet(data_dir, name);
  if (!lock) return std::unexpected(lock.error());
  auto set = Get(data_dir, name);
  if (!set) return std::unexpected(set.error());
  for (const auto& [k, v] : pairs) (*set)[k] = v;
  return write(data_dir, name, *set);
}

base::Result<std::string> SetOnce(const std::string& data_dir, const std::string& name,
                                  const std::string& key, const std::string& value) {
  if (auto r = checkName(name); !r) return std::unexpected(r.error());
  if (auto r = validateKV(key, value); !r) return std::unexpected(r.error());
  auto lock = lockSet(data_dir, name);
  if (!lock) return std::unexpected(lock.error());
  auto set = Get(data_dir, name);
  if (!set) return std::unexpected(set.error());
  if (auto it = set->find(key); it != set->end() && !it->second.empty()) return it->second;
  (*set)[key] = value;
  if (auto r = write(data_dir, name, *set); !r) return std::unexpected(r.error());
  return value;
}

base::Result<> Delete(const std::string& data_dir, const std::string& name,
                      const std::vector<std::string>& keys) {
  // A first look without the lock, so that deleting from a set that does not exist leaves no
  // lock file behind.
  auto peek = Get(data_dir, name);
  if (!peek) return std::unexpected(peek.error());
  if (peek->empty()) return base::Ok();

  auto lock = lockSet(data_dir, name);
  if (!lock) return std::unexpected(lock.error());
  auto set = Get(data_dir, name);
  if (!set) return std::unexpected(set.error());
  if (set->empty()) return base::Ok();
  for (const auto& k : keys) set->erase(k);
  return write(data_dir, name, *set);
}

std::string SetPath(const std::string& data_dir, const std::string& name) {
  return base::JoinPath(envDir(data_dir), name + ".age");
}

}  // namespace stavelin::secrets
