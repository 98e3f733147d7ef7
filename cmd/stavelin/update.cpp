// stavelin update: replace the running executable with the newest release and restart the
// service when it runs. The digest comes from the same origin as the file, so the endpoint must
// be reached over an authenticated transport (https; plain http only on loopback).
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cmd/stavelin/commands.h"
#include "cmd/stavelin/update_internal.h"
#include "internal/base/digest.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/http.h"
#include "internal/base/strings.h"

namespace stavelin::cmd {

namespace {

constexpr const char* kDefaultReleaseBase = "https://releases.stavelin.dev";
constexpr size_t kTextLimit = 1 << 20;
// An executable is tens of MiB; a download past this is no release of ours and must not fill
// the disk.
constexpr int64_t kDownloadLimit = int64_t{512} << 20;
// Redirects may move a file to another host, never off TLS.
constexpr const char* kRedirectSchemes = "https";

using Version = std::array<long long, 3>;

// parseVersion reads "vMAJOR.MINOR.PATCH" with decimal parts and nothing around them.
std::optional<Version> parseVersion(std::string_view text) {
  if (!text.starts_with("v")) return std::nullopt;
  auto parts = base::Split(text.substr(1), ".");
  if (parts.size() != 3) return std::nullopt;
  Version v{};
  for (size_t i = 0; i < 3; ++i) {
    if (parts[i].empty() || parts[i].size() > 9 ||
        parts[i].find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    if (!base::ParseInt(parts[i], v[i])) return std::nullopt;
  }
  return v;
}

// The build's own version, which may carry a suffix after its numbers ("v0.3.0-4-gabc").
std::optional<Version> buildVersion(std::string_view text) {
  auto end = text.find_first_of("-+");
  return parseVersion(text.substr(0, end));
}

base::Result<std::string> fetchText(const std::string& url) {
  auto resp = base::HttpDo(base::HttpRequest{.url = url,
                                             .timeout = std::chrono::seconds(30),
                                             .redirect_protocols = kRedirectSchemes,
                                             .max_body = kTextLimit});
  if (!resp) return std::unexpected(std::move(resp.error()));
  if (resp->status != 200) return base::Failf("{}: {}", url, resp->status_text);
  return std::string(base::TrimSpace(resp->body));
}

// expectedDigest finds the asset's line in a sha256sum listing; the last such line wins.
std::optional<std::string> expectedDigest(const std::string& sums, const std::string& asset) {
  std::optional<std::string> digest;
  for (const auto& line : base::Split(sums, "\n")) {
    auto fields = base::Fields(line);
    if (fields.size() == 2 && fields[1] == asset) digest = fields[0];
  }
  return digest;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

namespace internal {

base::Result<std::string> download(const std::string& url, const std::string& asset,
                                   const std::string& tmp, int64_t limit) {
  base::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (!fd.Valid()) return std::unexpected(base::Errno("open " + tmp, errno));
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    fd.Reset();
    (void)::unlink(tmp.c_str());  // the failure is what the caller needs to see
    return std::unexpected(std::move(e));
  };
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return fail(base::Error{.message = "sha256: cannot start"});

  int64_t written = 0;
  std::optional<base::Error> own;
  auto resp = base::HttpDo(base::HttpRequest{
      .url = url,
      .timeout = std::chrono::seconds(300),
      .redirect_protocols = kRedirectSchemes,
      .body_writer = [&](int code, std::string_view piece) {
        // The body of a refusal is not the file; it is dropped.
        if (code != 200) return true;
        written += static_cast<int64_t>(piece.size());
        if (written > limit) {
          own =
              base::Error{.message = fmt::format("download of {} exceeds {} bytes", asset, limit)};
          return false;
        }
        if (auto w = base::WriteAll(fd.Get(), piece, tmp); !w) {
          own = std::move(w.error());
          return false;
        }
        EVP_DigestUpdate(md.get(), piece.data(), piece.size());
        return true;
      }});
  if (own) return fail(std::move(*own));
  if (!resp) return fail(std::move(resp.error()));
  if (resp->status != 200) {
    return fail(
        base::Error{.message = fmt::format("downloading {}: {}", asset, resp->status_text)});
  }
  // On disk before the rename: after a crash the executable's name must never point at a
  // half-written file.
  if (::fsync(fd.Get()) != 0) return fail(base::Errno("sync " + tmp, errno));
  if (::close(fd.Release()) != 0) return fail(base::Errno("close " + tmp, errno));
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), sum, &len) != 1)
    return fail(base::Error{.message = "sha256: cannot finish"});
  return base::Hex(std::string_view(reinterpret_cast<const char*>(sum), len));
}

}  // namespace internal

namespace {

base::Result<> syncDir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(base::Errno("open " + dir, errno));
  if (::fsync(fd.Get()) != 0) return std::unexpected(base::Errno("sync " + dir, errno));
  return base::Ok();
}

// A restart of the daemon waits for its stop, which systemd allows 90 s by default.
constexpr std::chrono::minutes kSystemctlLimit{3};

// systemctl runs one systemctl command; it fails with "exit status N" when the command does
// (which for is-active means "not active").
[[nodiscard]] base::Result<> systemctl(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto o = base::Run(base::Command{.argv = argv, .timeout = kSystemctlLimit});
  if (!o.ok()) return std::unexpected(std::move(*o.error));
  return base::Ok();
}

}  // namespace

base::Result<> runUpdate(const Args& args) {
  base::FlagSet fs("update");
  std::string& base_url = fs.String("base", kDefaultReleaseBase, "release endpoint base URL");
  fs.Parse(args);
  while (base_url.ends_with("/")) base_url.pop_back();
  if (auto r = RequireHTTPS(base_url, "release endpoint"); !r) return r;

  auto latest = fetchText(base_url + "/LATEST");
  if (!latest) return base::WrapFail(std::move(latest.error()), "fetching LATEST");
  if (*latest == version) {
    std::cout << fmt::format("already up to date ({})\n", version);
    return base::Ok();
  }
  auto wanted = parseVersion(*latest);
  if (!wanted) {
    return base::Failf("LATEST names no version: {} (want vMAJOR.MINOR.PATCH)",
                       base::Quote(*latest));
  }
  // A build whose version text has no numbers (a developer's build) may take any release.
  if (auto have = buildVersion(version); have && *wanted < *have) {
    return base::Failf("refusing to downgrade from {} to {}", version, *latest);
  }

  const std::string asset = fmt::format("stavelin-{}-{}-{}", *latest, "linux", "amd64");
  auto sums = fetchText(base_url + "/" + *latest + "/SHA256SUMS");
  if (!sums) return base::WrapFail(std::move(sums.error()), "fetching SHA256SUMS");
  auto want = expectedDigest(*sums, asset);
  if (!want) return base::Failf("no checksum for {} in SHA256SUMS", asset);

  std::cout << fmt::format("updating {} → {}\n", version, *latest);
  auto exe = ExecutablePath();
  if (!exe) return std::unexpected(std::move(exe.error()));
  const std::string tmp = *exe + ".new";
  auto got = internal::download(base_url + "/" + *latest + "/" + asset, asset, tmp, kDownloadLimit);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got != *want) {
    (void)::unlink(tmp.c_str());  // the mismatch is the error to report
    return base::Failf("checksum mismatch: got {}, want {}", *got, *want);
  }
  if (::rename(tmp.c_str(), exe->c_str()) != 0) {
    int err = errno;
    (void)::unlink(tmp.c_str());  // the rename's failure is the error to report
    return std::unexpected(base::Errno("rename " + tmp + " " + *exe, err));
  }
  // The rename itself must survive a crash, or the old executable comes back.
  if (auto r = syncDir(base::DirName(*exe)); !r) return r;
  std::cout << fmt::format("updated to {}\n", *latest);

  if (!systemctl({"is-active", "--quiet", "stavelin"})) return base::Ok();
  if (auto restarted = systemctl({"restart", "stavelin"}); !restarted) {
    return base::WrapFail(std::move(restarted.error()), "binary swapped but restart failed");
  }
  std::cout << "stavelin.service restarted\n";
  return base::Ok();
}

}  // namespace stavelin::cmd
