#include "internal/pipeline/build.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

#include "internal/apps/config.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/deployer.h"
#include "internal/deploy/names.h"
#include "internal/state/config.h"

namespace stavelin::pipeline {

bool ValidCommitID(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Exporting a commit's tree (git archive into tar), and the vulnerability scan, which may first
// pull the scanner's image and its database.
constexpr std::chrono::minutes kExtractLimit{10};
constexpr std::chrono::minutes kScanLimit{20};

// How a scan ended. kNotRun: the scanner could not look at the image at all, so nothing is
// known about its vulnerabilities.
enum class ScanResult { kClean, kCritical, kNotRun };

// tempRoot is the system temporary folder, as TMPDIR names it.
std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

// TempFolder removes a temporary folder with everything in it when it goes.
class TempFolder {
 public:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { (void)base::RemoveAll(path_); }
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

base::Result<base::FileLock> acquireBuildLock(const std::string& data_dir,
                                              std::chrono::milliseconds wait) {
  std::string dir = base::JoinPath(data_dir, "locks");
  if (auto r = base::MkdirAll(dir, 0700); !r) return std::unexpected(r.error());
  auto lock = base::FileLock::Lock(base::JoinPath(dir, "build.lock"), wait);
  if (!lock) return base::WrapFail(lock.error(), "acquiring build lock");
  return std::move(*lock);
}

// firstSymlink walks the tree in lexical order and returns the first symbolic link met.
// Entries that cannot be read are skipped.
std::optional<std::string> firstSymlink(const std::string& dir) {
  auto names = base::ListDir(dir);
  if (!names) return std::nullopt;
  for (const auto& name : *names) {
    std::string path = base::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) return path;
    if (S_ISDIR(st.st_mode)) {
      if (auto found = firstSymlink(path)) return found;
    }
  }
  return std::nullopt;
}

// extract exports the commit's tree into folder with `git archive | tar -x`. git keeps our
// environment: under the pre-receive hook it names the quarantine of the push being received,
// which is the only place the pushed commit's objects are before git accepts them.
base::Result<> extract(const std::string& repo, const std::string& sha, const std::string& folder) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Errno("pipe", errno));
  base::UniqueFd read_end(fds[0]), write_end(fds[1]);

  auto tar = base::Child::Start(base::Child::Options{.argv = {"tar", "-x", "-C", folder},
                                                     .stdin_fd = read_end.Get(),
                                                     .inherit_stderr = true,
                                                     .timeout = kExtractLimit});
  // Only tar may hold the reading end, and only git the writing end: tar sees the end of its
  // input exactly when git is done.
  read_end.Reset();
  if (!tar) return std::unexpected(tar.error());

  auto git =
      base::Child::Start(base::Child::Options{.argv = {"git", "--git-dir", repo, "archive", sha},
                                              .stdout_fd = write_end.Get(),
                                              .inherit_stderr = true,
                                              .timeout = kExtractLimit});
  write_end.Reset();
  std::optional<base::Error> first;
  if (!git) {
    first = git.error();
  } else {
    auto status = git->Wait();
    if (!status) {
      first = status.error();
    } else if (!status->Success()) {
      first = base::ExitError(*status);
    }
  }
  auto tar_status = tar->Wait();
  if (!first) {
    if (!tar_status) {
      first = tar_status.error();
    } else if (!tar_status->Success()) {
      first = base::ExitError(*tar_status);
    }
  }
  if (first) return std::unexpected(std::move(*first));

  if (auto link = firstSymlink(folder)) {
    return base::Failf("build context contains a symlink ({}) — rejected for safety", *link);
  }
  return base::Ok();
}

// cleanRelative cleans a repository-relative path lexically ("./a//b" is "a/b").
std::string cleanRelative(std::string_view p) {
  std::vector<std::string> parts;
  for (auto& part : base::Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return ".";
  return base::Join(parts, "/");
}

// dockerfileSetting reads the app's "dockerfile" setting; an unreadable settings file means none.
std::string dockerfileSetting(const std::string& data_dir, const std::string& app) {
  auto text = apps::ReadSettingsText(data_dir, app);
  return text ? dockerfileOf(app, *text) : "";
}

// runLogged runs a build tool with its output going to w as it arrives, ended at the build's
// deadline, which is `limit` after the build began; a tool that the deadline ends is named with
// that limit.
base::Result<> runLogged(std::vector<std::string> argv, const std::string& dir, std::ostream& w,
                         std::optional<Clock::time_point> deadline,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  std::chrono::milliseconds left{0};
  if (deadline) {
    left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    // Zero would mean the default limit of a quick look.
    if (left.count() <= 0) left = std::chrono::milliseconds(1);
  }
  const std::string name = base::CommandName({argv[0], argv.size() > 1 ? argv[1] : ""});
  auto out = base::Run(base::Command{.argv = std::move(argv),
                                     .dir = dir,
                                     .stdout_writer = &w,
                                     .combined = true,
                                     .timeout = left,
                                     // A time-out ends the tool's own children too.
                                     .new_process_group = deadline.has_value()});
  if (out.timed_out && limit.count() > 0) return std::unexpected(base::DeadlineError(name, limit));
  if (!out.ok()) return std::unexpected(*out.error);
  return base::Ok();
}

base::Result<std::string> build(const std::string& folder, const std::string& app,
                                const std::string& sha, const std::string& setting, std::ostream& w,
                                const BuildOptions& opts) {
  const auto deadline = Clock::now() + opts.build_timeout;
  const std::string image = fmt::format("{}:{}", deploy::ImageRepo(app), sha);
  const std::string latest = fmt::format("{}:latest", deploy::ImageRepo(app));
  const std::string rel = setting.empty() ? "Dockerfile" : cleanRelative(setting);
  const std::string dockerfile = rel == "." ? folder : base::JoinPath(folder, rel);

  if (base::Exists(dockerfile)) {
    w << fmt::format("building with {}\n", rel);
    w.flush();
    std::vector<std::string> argv{"docker", "build", "-t", image, "-t", latest};
    if (!setting.empty()) {
      argv.push_back("-f");
      argv.push_back(setting);
    }
    argv.push_back(".");
    if (auto r = runLogged(std::move(argv), folder, w, deadline, opts.build_timeout); !r)
      return std::unexpected(r.error());
    return image;
  }
  if (!setting.empty()) {
    return base::Failf("dockerfile {} not found in the repo at {}", base::Quote(setting), sha);
  }
  if (!base::LookPath("nixpacks"))
    return base::Fail("no Dockerfile in repo and nixpacks is not installed");
  if (auto r = runLogged({"nixpacks", "build", folder, "--name", image}, "", w, deadline,
                         opts.build_timeout);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = runLogged({"docker", "tag", image, latest}, "", w, std::nullopt); !r) {
    return std::unexpected(r.error());
  }
  return image;
}

// criticalFinding is "CRITICAL: [1-9]" anywhere in the scanner's output: a nonzero count of
// critical findings in its summary line.
bool criticalFinding(std::string_view out) {
  constexpr std::string_view kWord = "CRITICAL: ";
  for (size_t at = out.find(kWord); at != std::string_view::npos; at = out.find(kWord, at + 1)) {
    size_t digit = at + kWord.size();
    if (digit < out.size() && out[digit] >= '1' && out[digit] <= '9') return true;
  }
  return false;
}

// scanImage saves the image to a tar file and lets trivy look at it. Its troubles are printed,
// never returned: whether a scan that could not run stops the build is the caller's decision.
ScanResult scanImage(const std::string& image, std::ostream& w) {
  auto dir = base::MakeTempDir(tempRoot(), "stavelin-scan-");
  if (!dir) {
    w << fmt::format("scan: {} (non-fatal)\n", dir.error().message);
    return ScanResult::kNotRun;
  }
  TempFolder folder(*dir);
  auto save =
      base::RunCombined({"docker", "save", "-o", base::JoinPath(folder.Path(), "image.tar"), image},
                        deploy::kImageTransferLimit);
  if (!save.ok()) {
    w << fmt::format("scan: docker save failed (non-fatal): {}\n", save.out);
    return ScanResult::kNotRun;
  }
  auto trivy =
      base::RunCombined({"docker", "run", "--rm", "-v", "stavelin-trivy-cache:/root/.cache", "-v",
                         folder.Path() + ":/scan:ro", "aquasec/trivy:0.57.0", "image", "--input",
                         "/scan/image.tar", "--severity", "HIGH,CRITICAL", "--scanners", "vuln",
                         "--no-progress", "--exit-code", "0", "--quiet"},
                        kScanLimit);
  if (!trivy.ok()) {
    w << fmt::format("scan: trivy failed (non-fatal): {}\n", trivy.error->message);
    return ScanResult::kNotRun;
  }
  w << trivy.out;
  if (criticalFinding(trivy.out)) {
    w << fmt::format(
        "scan: WARNING: critical vulnerabilities in {} — rebuild on an updated base image\n",
        image);
    return ScanResult::kCritical;
  }
  w << "scan: no HIGH/CRITICAL vulnerabilities found\n";
  return ScanResult::kClean;
}

// Config gives the configuration when a build needs it: read then, or as the caller read it.
using Config = std::function<base::WithError<state::Config>()>;

// scanVerdict decides whether the scan stops the build. Only a scan that did not come out clean
// needs scanEnforce, so only then is the configuration asked for.
base::Result<> scanVerdict(const Config& config, const std::string& image, ScanResult scan,
                           std::ostream& w) {
  if (scan == ScanResult::kClean) return base::Ok();
  auto cfg = config();
  if (scan == ScanResult::kCritical) {
    if (cfg.error) return std::unexpected(*cfg.error);
    if (cfg.value.ScanEnforce) {
      return base::Failf(
          "scan: CRITICAL vulnerabilities in {} (scanEnforce on — rebuild on an updated base "
          "image)",
          image);
    }
    return base::Ok();
  }
  // The scanner could not run, which alone never fails a build. A configuration that cannot be
  // read asks for no enforcement either, so the pusher hears why and the build goes on.
  if (cfg.error) {
    w << fmt::format("scan: WARNING: {} (going on as with scanEnforce off)\n", cfg.error->message);
    return base::Ok();
  }
  // With enforcement on, an image nobody could scan is no more trusted than one with
  // findings: letting it through would report a failed check as passed.
  if (cfg.value.ScanEnforce) {
    return base::Failf(
        "scan: could not scan {} (scanEnforce on — an unscanned image is not deployed)", image);
  }
  return base::Ok();
}

// buildImage is Build with the dockerfile setting and the configuration given.
base::Result<std::string> buildImage(const std::string& data_dir, const std::string& app,
                                     const std::string& sha, const std::string& dockerfile,
                                     const Config& config, std::ostream& w,
                                     const BuildOptions& opts) {
  // Declared first so that it goes last: the folder is removed while the lock is still held.
  auto lock = acquireBuildLock(data_dir, opts.lock_wait);
  if (!lock) return std::unexpected(lock.error());
  // The build's children hold the lock too: a build whose process is killed keeps the next one
  // waiting until its docker build has ended.
  base::ChildrenInherit children_hold(lock->Fd());

  auto dir = base::MakeTempDir(tempRoot(), "stavelin-build-");
  if (!dir) return std::unexpected(dir.error());
  TempFolder folder(*dir);

  std::string repo = base::JoinPath(base::JoinPath(data_dir, "repos"), app + ".git");
  if (auto r = extract(repo, sha, folder.Path()); !r)
    return base::WrapFail(r.error(), "extracting source");

  auto image = build(folder.Path(), app, sha, dockerfile, w, opts);
  if (!image) return std::unexpected(image.error());

  ScanResult scan = scanImage(*image, w);
  auto verdict = scanVerdict(config, *image, scan, w);
  w.flush();
  if (!verdict) return std::unexpected(verdict.error());
  return *image;
}

}  // namespace

base::Result<std::string> Build(const std::string& data_dir, const std::string& app,
                                const std::string& sha, std::ostream& w, const BuildOptions& opts) {
  return buildImage(
      data_dir, app, sha, dockerfileSetting(data_dir, app),
      [&] { return state::LoadConfig(data_dir); }, w, opts);
}

base::Result<std::string> ensureImage(const std::string& data_dir, const std::string& app,
                                      const std::string& sha, const BuildInputs& in,
                                      std::ostream& w, const BuildOptions& opts) {
  std::string image = fmt::format("{}:{}", deploy::ImageRepo(app), sha);
  // Always the control node's engine: images are built here, whatever node the app runs on.
  auto inspect = base::Run(base::Command{.argv = {"docker", "image", "inspect", image}});
  if (inspect.ok()) {
    w << fmt::format("image {} already built by the push hook\n", image);
    w.flush();
    return image;
  }
  return buildImage(
      data_dir, app, sha, in.dockerfile, [&] { return in.cfg; }, w, opts);
}

std::string dockerfileOf(const std::string& app, const std::optional<std::string>& settings) {
  auto obj = apps::DecodeSettings(app, settings);
  if (!obj) return "";
  auto it = obj->find("dockerfile");
  if (it == obj->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace stavelin::pipeline
