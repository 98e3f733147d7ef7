#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace stavelin::gitserver {

// PublicKey is one key of an authorized-keys entry.
struct PublicKey {
  std::string type;     // the key type word, such as "ssh-ed25519"
  std::string blob;     // the key's wire encoding
  std::string comment;  // the text after the key, if any
  std::string options;  // the options field before the key type, if any
};

// Fingerprint is "SHA256:" and the unpadded base64 of the SHA-256 digest of the key's wire
// encoding, as ssh-keygen -l shows it.
[[nodiscard]] std::string Fingerprint(const PublicKey& key);

// ParseAuthorizedKey reads the first valid key line of an authorized-keys text: blank lines,
// comment lines and lines that hold no well-formed key are passed over. A key is well-formed
// when its data is canonical base64 of a wire encoding whose own type is the line's key type.
[[nodiscard]] base::Result<PublicKey> ParseAuthorizedKey(std::string_view text);

// AddKey stores keys/<name>.pub, replacing a key of that name, and returns its fingerprint.
// Keys with options are refused: the git server does not enforce them.
[[nodiscard]] base::Result<std::string> AddKey(const std::string& data_dir, const std::string& name,
                                               std::string_view public_key);

// AddKeyWithApps stores a key with its app list (empty: every app) and returns its
// fingerprint. The list is written before the key, and a key that replaces another under the
// same name takes the old one away first, so that no moment, and no crash between the writes,
// leaves a key with more than the list it was given. The list is checked as SetKeyACL checks it.
[[nodiscard]] base::Result<std::string> AddKeyWithApps(const std::string& data_dir,
                                                       const std::string& name,
                                                       std::string_view public_key,
                                                       const std::vector<std::string>& apps);

// RemoveKey removes keys/<name>.pub and then the key's app list.
[[nodiscard]] base::Result<> RemoveKey(const std::string& data_dir, const std::string& name);

// UnusableKeyFile is a file of keys/ named like a key (<name>.pub) that lets no one in: it
// cannot be read, or holds no valid key.
struct UnusableKeyFile {
  std::string path;
  std::string error;  // why, naming the path
};

// AuthorizedKeys is what a keys folder holds: the keys by name, and the files that hold none
// (in name order).
struct AuthorizedKeys {
  std::map<std::string, PublicKey> keys;
  std::vector<UnusableKeyFile> unusable;
};

// LoadAuthorizedKeys reads every <name>.pub of a keys folder. A file that cannot be read or
// holds no valid key is passed over and named among the unusable ones: it lets no one in and
// keeps out no one else. A missing folder holds no keys. What a file held is kept while the
// file stays as it was (its device and inode, size and times), so that a listing or a login
// costs a look at the folder and at each file. A file is read again when it changed, and at
// every look while its last change is less than a second old, since the kernel's times move in
// ticks and a change within one may leave them as they were; it is parsed again only when its
// text changed. Any change, one made by hand in place included, counts at the next look.
[[nodiscard]] base::Result<AuthorizedKeys> LoadAuthorizedKeys(const std::string& keys_dir);

// LogUnusableKeys names each unusable file of a keys folder, as LoadAuthorizedKeys found them, in
// the log once: again only when its reason changes, or after it was fixed and broke again.
void LogUnusableKeys(const std::string& keys_dir, const AuthorizedKeys& keys);

// ReadKey reads keys/<name>.pub alone; none when no key of that name can be used (the file is
// missing or holds no valid key). Only a failed read is an error. It keeps what it read as
// LoadAuthorizedKeys does.
[[nodiscard]] base::Result<std::optional<PublicKey>> ReadKey(const std::string& data_dir,
                                                             const std::string& name);

// KeyACL is the key's app list; none (no .acl file) means every app, an empty list no app. It
// keeps what it read as LoadAuthorizedKeys does.
[[nodiscard]] base::Result<std::optional<std::vector<std::string>>> KeyACL(
    const std::string& data_dir, const std::string& key);

// CheckKeyACL checks a key's app list as SetKeyACL does before it writes anything: every name
// must pass the app-name rule.
[[nodiscard]] base::Result<> CheckKeyACL(const std::vector<std::string>& apps);

// SetKeyACL writes the key's app list; an empty list removes it, giving the key every app.
[[nodiscard]] base::Result<> SetKeyACL(const std::string& data_dir, const std::string& key,
                                       const std::vector<std::string>& apps);

}  // namespace stavelin::gitserver
