#include "internal/age/age.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/age/bech32.h"
#include "internal/age/chunks.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/testkit/testkit.h"

namespace stavelin::age {
namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kEncChunk = kChunkSize + 16;

// pattern gives n bytes that use every byte value and differ from chunk to chunk, so a chunk
// put in the wrong place cannot come out right.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

Identity newIdentity() {
  auto id = GenerateIdentity();
  EXPECT_TRUE(id.has_value());
  return id ? *id : Identity{};
}

// headerLen is the length of the text header, through the MAC line's line feed.
size_t headerLen(const std::string& file) {
  const size_t mac = file.find("\n--- ");
  if (mac == std::string::npos) return 0;
  return file.find('\n', mac + 1) + 1;
}

std::string mustEncrypt(std::string_view plaintext, const Identity& id) {
  const std::vector<Recipient> to = {id.ToRecipient()};
  auto f = Encrypt(plaintext, to);
  EXPECT_TRUE(f.has_value()) << f.error().message;
  return f ? *f : std::string();
}

// decryptError decrypts a file that must be refused and returns the message.
std::string decryptError(const std::string& file, const Identity& id) {
  const std::vector<Identity> ids = {id};
  auto p = Decrypt(file, ids);
  if (p.has_value()) return "<decrypted " + std::to_string(p->size()) + " bytes>";
  return p.error().message;
}

TEST(Keys, TextFormsRoundTrip) {
  const Identity id = newIdentity();
  const std::string secret = id.String();
  EXPECT_TRUE(secret.starts_with("AGE-SECRET-KEY-1"));
  EXPECT_EQ(secret.size(), 74u);
  EXPECT_TRUE(
      std::none_of(secret.begin(), secret.end(), [](char c) { return c >= 'a' && c <= 'z'; }));

  auto parsed = ParseIdentity(" \t\n" + secret + "\r\n ");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->secret_key, id.secret_key);

  const Recipient r = id.ToRecipient();
  const std::string text = r.String();
  EXPECT_TRUE(text.starts_with("age1"));
  EXPECT_EQ(text.size(), 62u);
  auto back = ParseRecipient(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->public_key, r.public_key);
  EXPECT_NE(r.public_key, (std::array<unsigned char, 32>{}));
}

// The public key of RFC 7748's first Diffie-Hellman example checks that the scalar is used as
// X25519 defines it (byte order and clamping).
TEST(Keys, PublicKeyMatchesRfc7748) {
  const std::array<unsigned char, 32> secret = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d,
                                                0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
                                                0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a,
                                                0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  const std::array<unsigned char, 32> want = {0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54,
                                              0x74, 0x8b, 0x7d, 0xdc, 0xb4, 0x3e, 0xf7, 0x5a,
                                              0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38, 0x1a, 0xf4,
                                              0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
  EXPECT_EQ(Identity{.secret_key = secret}.ToRecipient().public_key, want);
}

TEST(Keys, ParseIdentityRefusesBadText) {
  const Identity id = newIdentity();
  const std::string good = id.String();
  std::string flipped = good;
  flipped[20] = flipped[20] == 'Q' ? 'P' : 'Q';
  std::string lower = good;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
  std::string mixed = good;
  const size_t letter = mixed.find_first_of("ACDEFGHJKLMNPQRSTUVWXYZ", 16);
  mixed[letter] = static_cast<char>(std::tolower(mixed[letter]));
  const std::vector<unsigned char> short_key(31, 7);

  struct Case {
    std::string name, text, error;
  };
  const std::vector<Case> cases = {
      {"empty", "  \n", "malformed secret key: empty text"},
      {"checksum", flipped, "malformed secret key: invalid bech32 checksum"},
      {"lower case", lower, "malformed secret key: not upper case"},
      {"a recipient", id.ToRecipient().String(),
       "malformed secret key: not an age X25519 secret key (AGE-SECRET-KEY-1...)"},
      {"31 bytes", Bech32Encode("AGE-SECRET-KEY-", short_key),
       "malformed secret key: 31 bytes, want 32"},
      {"mixed case", mixed, "malformed secret key: bech32 text mixes upper and lower case"},
      {"two keys", good + " " + good, "malformed secret key: invalid character in bech32 text"},
      {"plugin", Bech32Encode("AGE-PLUGIN-X-", id.secret_key),
       "malformed secret key: not an age X25519 secret key (AGE-SECRET-KEY-1...)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseIdentity(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    // A near-miss of a key is still most of a secret: it never goes into a message.
    EXPECT_EQ(r.error().message.find(good.substr(16, 20)), std::string::npos);
  }
}

TEST(Keys, ParseRecipientRefusesBadText) {
  const Identity id = newIdentity();
  const std::string good = id.ToRecipient().String();
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  std::string flipped = good;
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  const std::vector<unsigned char> long_key(33, 1);

  struct Case {
    std::string name, text, error;
  };
  const std::vector<Case> cases = {
      {"secret key", id.String(), "malformed recipient: this is a secret key, not a recipient"},
      {"upper case", upper, "malformed recipient: not lower case"},
      {"checksum", flipped, "malformed recipient: invalid bech32 checksum"},
      {"other type", Bech32Encode("age1pq", id.secret_key),
       "malformed recipient: not an age X25519 recipient (age1...)"},
      {"33 bytes", Bech32Encode("age", long_key), "malformed recipient: 33 bytes, want 32"},
      {"ssh key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI",
       "malformed recipient: invalid character in bech32 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRecipient(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().message.find(id.String().substr(16)), std::string::npos);
  }
}

TEST(Keys, IdentityFile) {
  const Identity a = newIdentity(), b = newIdentity();
  const std::string text =
      "# created: 2024-05-01T10:00:00Z\r\n# public key: " + a.ToRecipient().String() +
      "\r\n\r\n  " + a.String() + "  \r\n" + b.String() + "\n";
  auto id = ParseIdentityFile(text);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(id->secret_key, a.secret_key);

  for (const std::string empty : {"", "\n\n", "# only a comment\n#\n"}) {
    SCOPED_TRACE(empty);
    auto r = ParseIdentityFile(empty);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "no secret key in the identity file");
  }

  auto bad =
      ParseIdentityFile("# comment\n\n" + a.ToRecipient().String() + "\n" + a.String() + "\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "identity file line 3: malformed secret key: not an age X25519 secret key "
            "(AGE-SECRET-KEY-1...)");
}

TEST(Files, RoundTripAtChunkBoundaries) {
  const Identity a = newIdentity(), b = newIdentity();
  const std::vector<Recipient> to = {a.ToRecipient(), b.ToRecipient()};
  for (size_t n : {size_t{0}, size_t{1}, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize,
                   200 * kKiB}) {
    SCOPED_TRACE(n);
    const std::string plain = pattern(n);
    auto file = Encrypt(plain, to);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    ASSERT_TRUE(file->starts_with("age-encryption.org/v1\n-> X25519 "));
    // Full chunks only, the last one possibly short, never a trailing empty chunk.
    const size_t chunks = n == 0 ? 1 : (n + kChunkSize - 1) / kChunkSize;
    EXPECT_EQ(file->size(), headerLen(*file) + 16 + n + 16 * chunks);
    for (const Identity* id : {&a, &b}) {
      const std::vector<Identity> ids = {*id};
      auto back = Decrypt(*file, ids);
      ASSERT_TRUE(back.has_value()) << back.error().message;
      EXPECT_TRUE(*back == plain);
    }
  }
}

TEST(Files, IdentitiesAndRecipients) {
  const Identity a = newIdentity(), b = newIdentity(), c = newIdentity();
  const std::string file = mustEncrypt("FOO=bar\n", b);

  const std::vector<Identity> wrong_first = {a, c, b};
  auto p = Decrypt(file, wrong_first);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(*p, "FOO=bar\n");

  const std::vector<Identity> wrong = {a, c};
  auto w = Decrypt(file, wrong);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "no identity matched any of the recipients");

  auto none = Decrypt(file, std::span<const Identity>());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no identities to decrypt with");

  auto e = Encrypt("x", std::span<const Recipient>());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "no recipients to encrypt to");

  // Two files of the same text share nothing: fresh file key, share and nonce each time.
  const std::string again = mustEncrypt("FOO=bar\n", b);
  EXPECT_NE(file.substr(22, 60), again.substr(22, 60));
  EXPECT_NE(file.substr(file.size() - 40), again.substr(again.size() - 40));
}

// Every byte of a file is covered: a change anywhere (version line, stanza, MAC, nonce, any
// payload byte), or a cut anywhere, refuses the file and gives no plaintext.
TEST(Files, EveryChangeAndCutIsRefused) {
  const Identity id = newIdentity();
  const std::string file = mustEncrypt("API_TOKEN=0123456789abcdef\n", id);
  const std::vector<Identity> ids = {id};
  for (size_t i = 0; i < file.size(); ++i) {
    for (unsigned char bit : {0x01, 0x20, 0x80}) {
      std::string bad = file;
      bad[i] = static_cast<char>(bad[i] ^ bit);
      auto p = Decrypt(bad, ids);
      ASSERT_FALSE(p.has_value()) << "byte " << i << " bit " << int{bit};
      const std::string& m = p.error().message;
      ASSERT_FALSE(m.empty());
      EXPECT_FALSE(m[0] >= 'A' && m[0] <= 'Z') << m;
    }
  }
  for (size_t n = 0; n < file.size(); ++n) {
    auto p = Decrypt(std::string_view(file).substr(0, n), ids);
    ASSERT_FALSE(p.has_value()) << "cut at " << n;
  }
}

TEST(Files, PayloadStructure) {
  const Identity id = newIdentity();
  const std::vector<Recipient> to = {id.ToRecipient()};
  const std::string small = mustEncrypt("abc", id);
  const std::string full = mustEncrypt(pattern(kChunkSize), id);
  const std::string big = mustEncrypt(pattern(3 * kChunkSize + 8 * kKiB), id);
  const size_t big_payload = headerLen(big) + 16;
  auto chunked = [&](std::vector<std::string_view> pieces) {
    auto f = EncryptChunks(pieces, to);
    EXPECT_TRUE(f.has_value()) << f.error().message;
    return f ? *f : std::string();
  };
  const std::string full_chunk = pattern(kChunkSize);
  std::string swapped = big;
  std::swap_ranges(swapped.begin() + big_payload, swapped.begin() + big_payload + kEncChunk,
                   swapped.begin() + big_payload + kEncChunk);
  std::string dropped = big;
  dropped.erase(big_payload + kEncChunk, kEncChunk);

  struct Case {
    std::string name, file, error;
  };
  const std::vector<Case> cases = {
      {"nonce cut", small.substr(0, headerLen(small) + 5),
       "truncated file: incomplete payload nonce"},
      {"no chunk", small.substr(0, headerLen(small) + 16), "truncated file: no payload chunk"},
      {"short chunk cut", small.substr(0, small.size() - 1),
       "payload chunk 0 failed authentication (file damaged or truncated)"},
      {"cut at a chunk boundary", big.substr(0, big_payload + 2 * kEncChunk),
       "truncated file: the final payload chunk is missing"},
      {"cut inside a tag", big.substr(0, big_payload + 3 * kEncChunk + 7),
       "truncated file: incomplete final payload chunk"},
      {"chunks swapped", swapped,
       "payload chunk 0 failed authentication (file damaged or truncated)"},
      {"chunk dropped", dropped,
       "payload chunk 1 failed authentication (file damaged or truncated)"},
      {"byte after a short final chunk", small + "x",
       "payload chunk 0 failed authentication (file damaged or truncated)"},
      {"byte after a full final chunk", full + "x",
       "trailing data after the end of the encrypted file"},
      {"chunk after a full final chunk", full + full.substr(headerLen(full) + 16),
       "trailing data after the end of the encrypted file"},
      {"empty final chunk after a full one", chunked({full_chunk, ""}),
       "last payload chunk is empty"},
      {"short chunk before the last", chunked({"abc", "def"}),
       "payload chunk 0 failed authentication (file damaged or truncated)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decryptError(c.file, id), c.error);
  }

  // The sound forms: one empty chunk for an empty file, a short final chunk after a full one.
  const std::vector<Identity> ids = {id};
  auto empty = Decrypt(chunked({""}), ids);
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_EQ(*empty, "");
  auto two = Decrypt(chunked({full_chunk, "z"}), ids);
  ASSERT_TRUE(two.has_value()) << two.error().message;
  EXPECT_TRUE(*two == full_chunk + "z");

  const std::string too_big(kChunkSize + 1, 'a');
  const std::vector<std::string_view> one = {too_big};
  auto r = EncryptChunks(one, to);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "payload chunk larger than 64 KiB");
}

TEST(Files, HeaderErrors) {
  const Identity id = newIdentity();
  const std::string file = mustEncrypt("x", id);
  const size_t first_nl = file.find('\n');
  const std::string rest = file.substr(first_nl);
  const size_t mac_at = file.find("\n--- ") + 1;
  const std::string before_mac = file.substr(0, mac_at);
  const std::string after_mac = file.substr(file.find('\n', mac_at));
  const std::string a43(43, 'A');

  struct Case {
    std::string name, file, error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "empty file: not an age file"},
      {"cut version line", "age-encryption.or", "truncated header"},
      {"version line without its line feed", "age-encryption.org/v1", "truncated header"},
      {"other version", "age-encryption.org/v2" + rest,
       "unsupported age format version line \"age-encryption.org/v2\""},
      {"version with a blank", "age-encryption.org/v1 " + rest,
       "unsupported age format version line \"age-encryption.org/v1 \""},
      {"version with CR", "age-encryption.org/v1\r" + rest,
       "unsupported age format version line \"age-encryption.org/v1\\r\""},
      {"not age", "hello world\n",
       "not an age file: the first line is not \"age-encryption.org/v1\""},
      {"armored", "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n",
       "armored age files are not supported"},
      {"no stanza", "age-encryption.org/v1\n" + file.substr(mac_at),
       "invalid header: line 2: no recipient stanzas before the MAC"},
      {"MAC without blank", before_mac + "---" + a43 + after_mac,
       "invalid header: line 4: malformed MAC line"},
      {"short MAC", before_mac + "--- " + a43.substr(1) + after_mac,
       "invalid header: line 4: malformed MAC line"},
      {"MAC with trailing blank", before_mac + "--- " + a43 + " " + after_mac,
       "invalid header: line 4: malformed MAC line"},
      {"header never ends", before_mac, "truncated header"},
      {"X25519 with two arguments",
       "age-encryption.org/v1\n-> X25519 " + a43 + " x\n" + a43 + "\n--- " + a43 + "\n",
       "invalid header: malformed X25519 stanza"},
      {"X25519 share of 31 bytes",
       "age-encryption.org/v1\n-> X25519 " + a43.substr(1) + "\n" + a43 + "\n--- " + a43 + "\n",
       "invalid header: malformed X25519 stanza"},
      {"X25519 body of 31 bytes",
       "age-encryption.org/v1\n-> X25519 " + a43 + "\n" + a43.substr(1) + "\n--- " + a43 + "\n",
       "invalid header: malformed X25519 stanza"},
      {"only an unknown stanza", "age-encryption.org/v1\n-> other\n\n--- " + a43 + "\n",
       "no identity matched any of the recipients"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decryptError(c.file, id), c.error);
  }
}

// A stanza of another type is put in front of a good X25519 stanza. When the header grammar
// accepts it, the file key still unwraps and only the MAC (which covers the whole header)
// fails; when it does not, the parse error names the line.
TEST(Files, HeaderGrammar) {
  const Identity id = newIdentity();
  const std::string file = mustEncrypt("x", id);
  const size_t at = file.find('\n') + 1;
  const std::string a64(64, 'A');
  const std::string mac_fail = "invalid header MAC: the header was changed";

  struct Case {
    std::string name, stanza, error;
  };
  const std::vector<Case> cases = {
      {"empty body", "-> other\n\n", mac_fail},
      {"several arguments", "-> other a b +/=!~\nAAAA\n", mac_fail},
      {"full line then empty final line", "-> other\n" + a64 + "\n\n", mac_fail},
      {"full line then short line", "-> other\n" + a64 + "\n" + "AAAAAA\n", mac_fail},
      {"body line missing", "-> other\n", "invalid header: line 3: invalid base64 in stanza body"},
      {"final short line missing", "-> other\n" + a64 + "\n",
       "invalid header: line 4: invalid base64 in stanza body"},
      {"body line too long", "-> other\n" + a64 + "A\n\n",
       "invalid header: line 3: stanza body line too long"},
      {"no blank after arrow", "->other\n\n",
       "invalid header: line 2: expected a stanza (\"-> \") or the MAC line (\"--- \")"},
      {"arrow alone", "-> \n\n", "invalid header: line 2: empty stanza argument"},
      {"two blanks", "-> other  x\n\n", "invalid header: line 2: empty stanza argument"},
      {"trailing blank", "-> other \n\n", "invalid header: line 2: empty stanza argument"},
      {"control character", "-> oth\ter\n\n",
       "invalid header: line 2: invalid character in stanza argument"},
      {"CR line end", "-> other\r\n\n",
       "invalid header: line 2: invalid character in stanza argument"},
      {"non-ASCII argument", "-> \xc3\xa9t\xc3\xa9\n\n",
       "invalid header: line 2: invalid character in stanza argument"},
      {"padding", "-> other\nAAA=\n", "invalid header: line 3: invalid base64 in stanza body"},
      {"unused bits set", "-> other\nAB\n",
       "invalid header: line 3: invalid base64 in stanza body"},
      {"one character", "-> other\nA\n", "invalid header: line 3: invalid base64 in stanza body"},
      {"URL alphabet", "-> other\nA-_A\n", "invalid header: line 3: invalid base64 in stanza body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = file.substr(0, at) + c.stanza + file.substr(at);
    EXPECT_EQ(decryptError(bad, id), c.error);
  }
}

// A low-order ephemeral share (here the point 0) makes the shared secret zero for every
// identity, and so a wrap key anyone can compute: the file is refused.
TEST(Files, LowOrderShareIsRefused) {
  const Identity id = newIdentity();
  const std::string a43(43, 'A');
  const std::string file = "age-encryption.org/v1\n-> X25519 " + a43 + "\n" + a43 + "\n--- " + a43 +
                           "\n" + std::string(32, '\0');
  EXPECT_EQ(decryptError(file, id), "invalid X25519 stanza: the shared secret is all zero");

  const std::vector<Recipient> low = {Recipient{}};
  auto e = Encrypt("x", low);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message,
            "invalid recipient: the shared secret is all zero (low-order point)");
}

class AgeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("age") || !base::LookPath("age-keygen")) {
      GTEST_SKIP() << "the age and age-keygen tools are not installed (Debian package age)";
    }
  }

  // run runs a tool to its end and returns its standard output; a failure fails the test.
  std::string run(std::vector<std::string> argv, std::optional<std::string> input = {}) {
    base::Command cmd{.argv = std::move(argv),
                      .stdin_text = std::move(input),
                      .timeout = std::chrono::seconds(60)};
    base::Outcome out = base::Run(cmd);
    EXPECT_TRUE(out.ok()) << cmd.argv[0] << ": " << (out.error ? out.error->message : "") << ": "
                          << out.err;
    return out.out;
  }

  std::string writeKey(const Identity& id) {
    const std::string path = dir_.Sub("key-" + std::to_string(keys_++) + ".txt");
    EXPECT_TRUE(base::WriteFile(path, id.String() + "\n", 0600).has_value());
    return path;
  }

  testkit::TempDir dir_;
  int keys_ = 0;
};

const std::vector<size_t> kPeerSizes = {0, 1, kChunkSize, kChunkSize + 1, 200 * kKiB};

TEST_F(AgeTool, AgeDecryptsOurFiles) {
  const Identity id = newIdentity();
  const std::string key = writeKey(id);
  for (size_t n : kPeerSizes) {
    SCOPED_TRACE(n);
    const std::string plain = pattern(n);
    const std::string path = dir_.Sub("ours.age");
    ASSERT_TRUE(base::WriteFile(path, mustEncrypt(plain, id), 0600).has_value());
    EXPECT_TRUE(run({"age", "-d", "-i", key, path}) == plain);
  }
}

TEST_F(AgeTool, WeDecryptAgeFiles) {
  const Identity id = newIdentity();
  const std::vector<Identity> ids = {id};
  for (size_t n : kPeerSizes) {
    SCOPED_TRACE(n);
    const std::string plain = pattern(n);
    const std::string file = run({"age", "-r", id.ToRecipient().String()}, plain);
    auto back = Decrypt(file, ids);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_TRUE(*back == plain);
  }
}

TEST_F(AgeTool, KeygenFiles) {
  const std::string path = dir_.Sub("keygen.txt");
  run({"age-keygen", "-o", path});
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  auto id = ParseIdentityFile(*text);
  ASSERT_TRUE(id.has_value()) << id.error().message;

  const std::string mark = "# public key: ";
  const size_t at = text->find(mark);
  ASSERT_NE(at, std::string::npos) << *text;
  const std::string listed =
      text->substr(at + mark.size(), text->find('\n', at) - at - mark.size());
  EXPECT_EQ(id->ToRecipient().String(), listed);
  EXPECT_EQ(run({"age-keygen", "-y", path}), listed + "\n");
  // Our text form of the key is the one in the file.
  EXPECT_NE(text->find(id->String() + "\n"), std::string::npos);

  const std::string enc = dir_.Sub("to-keygen.age");
  ASSERT_TRUE(base::WriteFile(enc, mustEncrypt("DB_URL=postgres://x\n", *id), 0600).has_value());
  EXPECT_EQ(run({"age", "-d", "-i", path, enc}), "DB_URL=postgres://x\n");
}

// age writes one stanza per recipient; those of other types (SSH keys, whose RSA stanza body
// spans several lines) are passed over and ours opens the file.
TEST_F(AgeTool, OtherStanzasArePassedOver) {
  if (!base::LookPath("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", dir_.Sub("ed")});
  run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "", "-f", dir_.Sub("rsa")});
  const Identity other = newIdentity(), id = newIdentity();
  const std::string file = run({"age", "-R", dir_.Sub("ed.pub"), "-R", dir_.Sub("rsa.pub"), "-r",
                                other.ToRecipient().String(), "-r", id.ToRecipient().String()},
                               "S3_KEY=abc\n");
  EXPECT_NE(file.find("\n-> ssh-ed25519 "), std::string::npos);
  EXPECT_NE(file.find("\n-> ssh-rsa "), std::string::npos);
  const std::vector<Identity> ids = {id};
  auto back = Decrypt(file, ids);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, "S3_KEY=abc\n");
}

// The payload rules we hold to are the ones age holds to: it refuses the same odd files.
TEST_F(AgeTool, AgeRefusesWhatWeRefuse) {
  const Identity id = newIdentity();
  const std::string key = writeKey(id);
  const std::vector<Recipient> to = {id.ToRecipient()};
  const std::string full = pattern(kChunkSize);
  for (const std::vector<std::string_view>& pieces :
       std::vector<std::vector<std::string_view>>{{full, ""}, {"abc", "def"}}) {
    SCOPED_TRACE(pieces.size() == 2 && pieces[1].empty() ? "empty final chunk" : "short chunk");
    auto file = EncryptChunks(pieces, to);
    ASSERT_TRUE(file.has_value());
    const std::string path = dir_.Sub("odd.age");
    ASSERT_TRUE(base::WriteFile(path, *file, 0600).has_value());
    base::Outcome out = base::Run(base::Command{.argv = {"age", "-d", "-i", key, path}});
    EXPECT_FALSE(out.ok());
  }
}

}  // namespace
}  // namespace stavelin::age
