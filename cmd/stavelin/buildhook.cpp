// The hidden `_build` command: the repository's pre-receive hook runs it for a pushed commit of
// main, so the pusher watches the build live and a failed build rejects the push.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <streambuf>

#include <fmt/format.h>

#include "cmd/stavelin/commands.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"
#include "internal/pipeline/build.h"

namespace stavelin::cmd {

namespace {

void writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    data += put;
    n -= static_cast<size_t>(put);
  }
}

// TeeBuf copies everything to standard output first, which git relays to the pusher, and then
// to the build log. It keeps no buffer, so the pusher sees each line as the tools print it. A
// pusher who went away does not stop the log.
class TeeBuf : public std::streambuf {
 public:
  explicit TeeBuf(int log_fd) : log_fd_(log_fd) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writeAll(STDOUT_FILENO, s, static_cast<size_t>(n));
    writeAll(log_fd_, s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  int log_fd_;
};

}  // namespace

base::Result<> runBuildHook(const Args& args) {
  base::FlagSet fs("_build");
  std::string& data = fs.String("data", "./data", "data directory");
  fs.Parse(args);
  if (fs.Args().size() != 2) return base::Fail("usage: stavelin _build [-data dir] <app> <sha>");
  const std::string& app = fs.Args()[0];
  const std::string& sha = fs.Args()[1];
  if (!gitserver::ValidRepoName(app)) return base::Failf("invalid app name {}", base::Quote(app));
  if (!pipeline::ValidCommitID(sha)) return base::Failf("invalid sha {}", base::Quote(sha));

  std::string dir = base::JoinPath(data, "builds");
  if (auto r = base::MkdirAll(dir, 0755); !r) return r;
  std::string log_path = base::JoinPath(dir, fmt::format("{}-{}.log", app, sha.substr(0, 12)));
  base::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!log.Valid()) return std::unexpected(base::Errno("open " + log_path, errno));

  TeeBuf tee(log.Get());
  std::ostream w(&tee);
  auto image = pipeline::Build(data, app, sha, w);
  if (!image) return std::unexpected(image.error());
  return base::Ok();
}

}  // namespace stavelin::cmd
