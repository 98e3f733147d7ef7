#include "internal/secrets/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <span>

#include "internal/age/age.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::secrets {
namespace {

using Map = std::map<std::string, std::string>;

// plaintext opens a set file with the store's own key, bypassing Get's parsing.
std::string plaintext(const std::string& data_dir, const std::string& name) {
  auto key = age::ParseIdentityFile(testkit::ReadFile(data_dir + "/secrets.key"));
  EXPECT_TRUE(key.has_value()) << key.error().message;
  if (!key) return "";
  auto plain = age::Decrypt(testkit::ReadFile(data_dir + "/env/" + name + ".age"),
                            std::span<const age::Identity>(&*key, 1));
  EXPECT_TRUE(plain.has_value()) << plain.error().message;
  return plain ? *plain : "";
}

Map mustGet(const std::string& data_dir, const std::string& name) {
  auto got = Get(data_dir, name);
  EXPECT_TRUE(got.has_value()) << got.error().message;
  return got ? *got : Map{};
}

TEST(SecretsTest, SetAndGetKeepTheFileLayout) {
  testkit::TempDir tmp;
  const std::string data = tmp.Sub("data");  // made by the first write

  ASSERT_TRUE(Set(data, "web", {{"B", "2"}}).has_value());
  ASSERT_TRUE(Set(data, "web", {{"A", "1"}}).has_value());
  EXPECT_EQ(plaintext(data, "web"), "A=1\nB=2\n");
  EXPECT_EQ(mustGet(data, "web"), (Map{{"A", "1"}, {"B", "2"}}));

  const std::string key = testkit::ReadFile(data + "/secrets.key");
  EXPECT_TRUE(key.starts_with("AGE-SECRET-KEY-1")) << key;
  EXPECT_EQ(key.find('\n'), key.size() - 1) << "one key and one line break";
  EXPECT_EQ(testkit::ModeOf(data), 0700u);
  EXPECT_EQ(testkit::ModeOf(data + "/secrets.key"), 0600u);
  EXPECT_EQ(testkit::ModeOf(data + "/env"), 0700u);
  EXPECT_EQ(testkit::ModeOf(data + "/env/web.age"), 0600u);
  EXPECT_FALSE(base::Exists(data + "/env/web.age.tmp"));
  EXPECT_TRUE(testkit::ReadFile(data + "/env/web.age").starts_with("age-encryption.org/v1\n"))
      << "unarmoured age file";

  // Values keep "=" characters; an empty value is stored as "KEY=" and read back empty.
  ASSERT_TRUE(Set(data, "web", {{"URL", "postgres://u:p@h/db?a=b=c"}, {"EMPTY", ""}, {"B", "3"}})
                  .has_value());
  EXPECT_EQ(plaintext(data, "web"), "A=1\nB=3\nEMPTY=\nURL=postgres://u:p@h/db?a=b=c\n");
  EXPECT_EQ(mustGet(data, "web"),
            (Map{{"A", "1"}, {"B", "3"}, {"EMPTY", ""}, {"URL", "postgres://u:p@h/db?a=b=c"}}));

  // Sets are independent, and the reserved set is an ordinary name to the store.
  ASSERT_TRUE(Set(data, std::string(kReservedSet), {{"NOTIFY_WEBHOOK", "http://x"}}).has_value());
  EXPECT_EQ(mustGet(data, "_stavelin"), (Map{{"NOTIFY_WEBHOOK", "http://x"}}));
  EXPECT_EQ(mustGet(data, "web").size(), 4u);
}

TEST(SecretsTest, GetOfANewSetCreatesNothing) {
  testkit::TempDir tmp;
  EXPECT_EQ(mustGet(tmp.Path(), "web"), Map{});
  EXPECT_EQ(base::ListDir(tmp.Path()).value_or(std::vector<std::string>{"error"}),
            std::vector<std::string>{});
  // A data directory that does not exist reads the same.
  EXPECT_EQ(mustGet(tmp.Sub("none"), "web"), Map{});
  EXPECT_FALSE(base::Exists(tmp.Sub("none")));
}

TEST(SecretsTest, EmptySetIsWrittenAndRead) {
  testkit::TempDir tmp;
  ASSERT_TRUE(Set(tmp.Path(), "web", {}).has_value());
  EXPECT_TRUE(base::Exists(tmp.Sub("env/web.age")));
  EXPECT_EQ(plaintext(tmp.Path(), "web"), "");
  EXPECT_EQ(mustGet(tmp.Path(), "web"), Map{});
}

TEST(SecretsTest, BadPairsAreRefusedAndWriteNothing) {
  struct Case {
    Map pairs;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{"1ABC", "x"}}, R"(invalid env key "1ABC")"},
      {{{"A-B", "x"}}, R"(invalid env key "A-B")"},
      {{{"", "x"}}, R"(invalid env key "")"},
      {{{"A B", "x"}}, R"(invalid env key "A B")"},
      {{{"K\n", "x"}}, R"(invalid env key "K\n")"},
      {{{"K", "a\nb"}}, "env value for K contains a newline (unsupported)"},
      {{{"K", "a\r"}}, "env value for K contains a newline (unsupported)"},
      // A bad pair among good ones: none of them is written.
      {{{"GOOD", "1"}, {"ZZ", "x\ny"}}, "env value for ZZ contains a newline (unsupported)"},
      // docker reads an environment file in lines of at most 65535 bytes and refuses the whole
      // file for a longer one, which no deploy of the app would then get past.
      {{{"BIG", std::string(65532, 'x')}},
       "env value for BIG is too long (BIG=<value> may have at most 65535 bytes)"},
  };
  testkit::TempDir tmp;
  ASSERT_TRUE(Set(tmp.Path(), "web", {{"OLD", "1"}}).has_value());
  const std::string before = testkit::ReadFile(tmp.Sub("env/web.age"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = Set(tmp.Path(), "web", c.pairs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(testkit::ReadFile(tmp.Sub("env/web.age")), before);

    testkit::TempDir fresh;
    EXPECT_FALSE(Set(fresh.Path(), "web", c.pairs).has_value());
    EXPECT_EQ(base::ListDir(fresh.Path()).value_or(std::vector<std::string>{"error"}),
              std::vector<std::string>{});
  }
  // Keys may start with an underscore and hold digits after the first character.
  EXPECT_TRUE(Set(tmp.Path(), "web", {{"_A1", "x"}, {"z_9", "y"}}).has_value());
  EXPECT_TRUE(Set(tmp.Path(), "web", {{"BIG", std::string(65531, 'x')}}).has_value());
}

TEST(SecretsTest, SetNamesThatLeaveTheFolderAreRefused) {
  testkit::TempDir tmp;
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "../web", "a/b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto s = Set(tmp.Path(), name, {{"A", "1"}});
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message.starts_with("invalid secret set name ")) << s.error().message;
    EXPECT_FALSE(Get(tmp.Path(), name).has_value());
    EXPECT_FALSE(Delete(tmp.Path(), name, {"A"}).has_value());
  }
  EXPECT_EQ(base::ListDir(tmp.Path()).value_or(std::vector<std::string>{"error"}),
            std::vector<std::string>{});
}

TEST(SecretsTest, Delete) {
  testkit::TempDir tmp;
  const std::string data = tmp.Path();

  // A missing set: nothing written, not even the key or a lock file.
  ASSERT_TRUE(Delete(data, "web", {"A"}).has_value());
  EXPECT_EQ(base::ListDir(data).value_or(std::vector<std::string>{"error"}),
            std::vector<std::string>{});

  ASSERT_TRUE(Set(data, "web", {{"A", "1"}, {"B", "2"}, {"C", "3"}}).has_value());
  std::string before = testkit::ReadFile(data + "/env/web.age");
  // An absent key: the set is rewritten (a new encryption) with the same content.
  ASSERT_TRUE(Delete(data, "web", {"NOPE"}).has_value());
  EXPECT_NE(testkit::ReadFile(data + "/env/web.age"), before);
  EXPECT_EQ(plaintext(data, "web"), "A=1\nB=2\nC=3\n");

  ASSERT_TRUE(Delete(data, "web", {"A", "C", "NOPE"}).has_value());
  EXPECT_EQ(plaintext(data, "web"), "B=2\n");

  // Emptied, the set stays as an empty file; a further delete leaves it untouched.
  ASSERT_TRUE(Delete(data, "web", {"B"}).has_value());
  EXPECT_EQ(plaintext(data, "web"), "");
  before = testkit::ReadFile(data + "/env/web.age");
  ASSERT_TRUE(Delete(data, "web", {"B"}).has_value());
  EXPECT_EQ(testkit::ReadFile(data + "/env/web.age"), before);
}

TEST(SecretsTest, SetOnceKeepsAValueThatIsThere) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: the key is absent
    std::string want;
  } cases[] = {
      {"absent", std::nullopt, "new"},
      {"empty counts as not set", "", "new"},
      {"set", "old", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    Map before = {{"OTHER", "o"}};
    if (c.stored) before["TOKEN"] = *c.stored;
    ASSERT_TRUE(Set(dir.Path(), "_stavelin", before).has_value());
    auto got = SetOnce(dir.Path(), "_stavelin", "TOKEN", "new");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(plaintext(dir.Path(), "_stavelin"), "OTHER=o\nTOKEN=" + c.want + "\n");
  }
  testkit::TempDir dir;
  auto bad = SetOnce(dir.Path(), "_stavelin", "1TOKEN", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid env key \"1TOKEN\"");
}

TEST(SecretsTest, GetReadsAnyPlaintextLeniently) {
  testkit::TempDir tmp;
  ASSERT_TRUE(Set(tmp.Path(), "seed", {}).has_value());  // makes the key
  auto key = age::ParseIdentityFile(testkit::ReadFile(tmp.Sub("secrets.key")));
  ASSERT_TRUE(key.has_value());
  const age::Recipient to = key->ToRecipient();
  // Lines without "=" or with nothing before it are skipped, a later key wins, a value is
  // everything after the first "=", and a last line needs no line break.
  auto file = age::Encrypt("no equals\n=orphan\nA=1\n\nB=x=y\nA=2\nC=", std::span(&to, 1));
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(base::WriteFile(tmp.Sub("env/web.age"), *file, 0600).has_value());
  EXPECT_EQ(mustGet(tmp.Path(), "web"), (Map{{"A", "2"}, {"B", "x=y"}, {"C", ""}}));
}

TEST(SecretsTest, MissingKeyWithSetsIsRefused) {
  testkit::TempDir tmp;
  const std::string data = tmp.Path();
  ASSERT_TRUE(Set(data, "web", {{"A", "1"}}).has_value());
  const std::string set_before = testkit::ReadFile(data + "/env/web.age");
  const std::string key = testkit::ReadFile(data + "/secrets.key");
  ASSERT_TRUE(base::RemoveFile(data + "/secrets.key").has_value());

  auto check = [&](const base::Result<>& r, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(data + "/secrets.key is missing"), std::string::npos)
        << r.error().message;
    EXPECT_NE(r.error().message.find("restore secrets.key from a backup"), std::string::npos)
        << r.error().message;
    EXPECT_FALSE(base::Exists(data + "/secrets.key")) << "no new key may be made";
    EXPECT_EQ(testkit::ReadFile(data + "/env/web.age"), set_before);
  };
  auto get = Get(data, "web");
  check(get.has_value() ? base::Ok() : std::unexpected(get.error()), "get");
  check(Set(data, "web", {{"B", "2"}}), "set of the same set");
  check(Set(data, "other", {{"B", "2"}}), "set of a new set");
  EXPECT_FALSE(base::Exists(data + "/env/other.age"));
  check(Delete(data, "web", {"A"}), "delete");
  // A set that was never written still reads as empty: there is nothing to open.
  EXPECT_EQ(mustGet(data, "never"), Map{});

  // The restored key opens the set again.
  testkit::WriteFile(data + "/secrets.key", key, 0600);
  EXPECT_EQ(mustGet(data, "web"), (Map{{"A", "1"}}));
}

TEST(SecretsTest, KeyIsMadeWhenEnvHoldsNoSet) {
  testkit::TempDir tmp;
  // Leftovers of a lock or an interrupted write are not sets.
  testkit::WriteFile(tmp.Sub("env/web.age.lock"), "", 0600);
  testkit::WriteFile(tmp.Sub("env/web.age.tmp"), "junk", 0600);
  ASSERT_TRUE(Set(tmp.Path(), "web", {{"A", "1"}}).has_value());
  EXPECT_EQ(mustGet(tmp.Path(), "web"), (Map{{"A", "1"}}));
  EXPECT_FALSE(base::Exists(tmp.Sub("env/web.age.tmp")));
}

TEST(SecretsTest, KeyFileErrors) {
  struct Case {
    std::string name;
    std::string key;
    std::string want_prefix;
  };
  testkit::TempDir seed;
  ASSERT_TRUE(Set(seed.Path(), "web", {{"A", "1"}}).has_value());
  auto other = age::GenerateIdentity();
  ASSERT_TRUE(other.has_value());
  std::vector<Case> cases = {
      {"malformed key", "AGE-SECRET-KEY-1NOTAKEY\n", "/secrets.key: "},
      {"empty key file", "", "/secrets.key: "},
      {"another key", other->String() + "\n", "/env/web.age: no identity matched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    testkit::WriteFile(tmp.Sub("env/web.age"), testkit::ReadFile(seed.Sub("env/web.age")), 0600);
    testkit::WriteFile(tmp.Sub("secrets.key"), c.key, 0600);
    auto got = Get(tmp.Path(), "web");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with(tmp.Path() + c.want_prefix)) << got.error().message;
    EXPECT_EQ(testkit::ReadFile(tmp.Sub("secrets.key")), c.key) << "the key file is never replaced";
  }
}

// A damaged set is named in the error, before the age reader's own words, and no writer
// replaces it.
TEST(SecretsTest, DamagedSetErrorsNameTheFile) {
  struct Case {
    std::string name;
    std::string file;
    std::string want_inner;
  };
  std::vector<Case> cases = {
      {"not an age file", "junk\n", "not an age file"},
      {"header cut short", "age-encryption.org/v1\n-> X25519 abc\n", "truncated header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    ASSERT_TRUE(Set(tmp.Path(), "web", {{"A", "1"}}).has_value());
    testkit::WriteFile(tmp.Sub("env/web.age"), c.file, 0600);
    const std::string want = tmp.Sub("env/web.age") + ": " + c.want_inner;
    auto got = Get(tmp.Path(), "web");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with(want)) << got.error().message;
    auto set = Set(tmp.Path(), "web", {{"B", "2"}});
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message, got.error().message);
    auto deleted = Delete(tmp.Path(), "web", {"A"});
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message, got.error().message);
    EXPECT_EQ(testkit::ReadFile(tmp.Sub("env/web.age")), c.file);
  }
}

// inTwoProcesses runs child in a forked process and parent here, released together so that
// they overlap. It returns whether the child's part succeeded.
bool inTwoProcesses(const std::function<bool()>& child, const std::function<void()>& parent) {
  int go[2];
  if (::pipe(go) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(go[1]);
    char c;
    (void)!::read(go[0], &c, 1);  // returns 0 when the parent closes its end
    ::_exit(child() ? 0 : 1);
  }
  ::close(go[0]);
  ::close(go[1]);
  parent();
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SecretsTest, WritersInTwoProcessesLoseNoUpdate) {
  constexpr int kRounds = 40;
  testkit::TempDir tmp;
  const std::string data = tmp.Path();
  Map seed;
  for (int i = 0; i < kRounds; i++) seed["DEL_" + std::to_string(i)] = "x";
  ASSERT_TRUE(Set(data, "web", seed).has_value());

  // One process sets keys while the other sets its own and deletes the seeded ones: without
  // the lock, a write based on a stale read drops the other's change or brings a deleted
  // key back.
  bool child_ok = inTwoProcesses(
      [&] {
        for (int i = 0; i < kRounds; i++) {
          if (!Set(data, "web", {{"CHILD_" + std::to_string(i), "c"}})) return false;
        }
        return true;
      },
      [&] {
        for (int i = 0; i < kRounds; i++) {
          ASSERT_TRUE(Set(data, "web", {{"PARENT_" + std::to_string(i), "p"}}).has_value());
          ASSERT_TRUE(Delete(data, "web", {"DEL_" + std::to_string(i)}).has_value());
        }
      });
  ASSERT_TRUE(child_ok);
  Map got = mustGet(data, "web");
  Map want;
  for (int i = 0; i < kRounds; i++) {
    want["CHILD_" + std::to_string(i)] = "c";
    want["PARENT_" + std::to_string(i)] = "p";
  }
  EXPECT_EQ(got, want);
}

TEST(SecretsTest, TwoProcessesStartingTogetherShareOneKey) {
  // Both processes find no key and make one; only one may end up in place, or the sets the
  // other wrote could never be opened again.
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    testkit::TempDir tmp;
    const std::string data = tmp.Sub("data");
    bool child_ok = inTwoProcesses(
        [&] {
          return Set(data, "child", {{"A", "1"}}).has_value();
        },
        [&] {
          EXPECT_TRUE(Set(data, "parent", {{"B", "2"}}).has_value());
        });
    ASSERT_TRUE(child_ok);
    EXPECT_EQ(mustGet(data, "child"), (Map{{"A", "1"}}));
    EXPECT_EQ(mustGet(data, "parent"), (Map{{"B", "2"}}));
    auto names = base::ListDir(data);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"env", "secrets.key"})) << "no key left behind";
  }
}

class AgeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("age") || !base::LookPath("age-keygen")) {
      GTEST_SKIP() << "the age and age-keygen tools are not installed (Debian package age)";
    }
  }

  base::Outcome run(std::vector<std::string> argv) {
    base::Outcome out =
        base::Run(base::Command{.argv = std::move(argv), .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out.ok()) << (out.error ? out.error->message : "") << ": " << out.err;
    return out;
  }
};

TEST_F(AgeToolTest, AgeDecryptsOurSets) {
  testkit::TempDir tmp;
  const std::string data = tmp.Path();
  ASSERT_TRUE(Set(data, "x", {{"B", "2"}, {"A", "1=one"}, {"EMPTY", ""}}).has_value());
  base::Outcome out = run({"age", "-d", "-i", data + "/secrets.key", data + "/env/x.age"});
  EXPECT_EQ(out.out, "A=1=one\nB=2\nEMPTY=\n");
}

TEST_F(AgeToolTest, KeyFromAgeKeygenAndSetFromAge) {
  testkit::TempDir tmp;
  const std::string data = tmp.Path();
  // age-keygen writes comment lines above the key; the store reads such a file as it is.
  run({"age-keygen", "-o", data + "/secrets.key"});
  ASSERT_TRUE(testkit::ReadFile(data + "/secrets.key").starts_with("#"));
  base::Outcome pub = run({"age-keygen", "-y", data + "/secrets.key"});
  const std::string recipient(base::TrimSpace(pub.out));

  ASSERT_TRUE(base::MkdirAll(data + "/env", 0700).has_value());
  testkit::WriteFile(data + "/plain", "TOKEN=abc=\nURL=http://h\n", 0600);
  run({"age", "-r", recipient, "-o", data + "/env/web.age", data + "/plain"});
  EXPECT_EQ(mustGet(data, "web"), (Map{{"TOKEN", "abc="}, {"URL", "http://h"}}));

  ASSERT_TRUE(Set(data, "web", {{"NEW", "1"}}).has_value());
  base::Outcome out = run({"age", "-d", "-i", data + "/secrets.key", data + "/env/web.age"});
  EXPECT_EQ(out.out, "NEW=1\nTOKEN=abc=\nURL=http://h\n");
}

}  // namespace
}  // namespace stavelin::secrets
