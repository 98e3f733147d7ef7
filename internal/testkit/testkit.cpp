#include "internal/testkit/testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/fake_docker.h"

namespace stavelin::testkit {

namespace {

// The executable ignores SIGPIPE from the start (its main), so a child that ends without
// reading all of its input costs a write an EPIPE, not the process. Test executables run the
// same code in their own process, and every one of them links this file.
const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/stavelin-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// ephemeralLow is the first port the kernel hands out for outgoing connections and binds to
// port 0 (ip_local_port_range), 32768 when it cannot be read.
int ephemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (f >> low >> high && low > 1024) return low;
  return 32768;
}

// bindable binds the port on 127.0.0.1 and lets it go again; 0 means any port, and the answer
// is the port bound (0 when the bind failed).
int bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    got = ntohs(addr.sin_port);
  }
  ::close(fd);
  return got;
}

}  // namespace

int FreePort() {
  // A port from the kernel's own range (a bind to port 0) can be taken again before the test's
  // daemon binds it: every outgoing connection of every test running beside takes its local
  // port from that range. Ports below it are taken only by listeners, so a random one that
  // binds now stays free until the test uses it, unless another test picks the same one.
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 pick(std::random_device{}());
  const int high = ephemeralLow() - 1;
  const int low = std::min(10000, high - 1000);
  std::lock_guard lock(mu);
  for (int tries = 0; tries < 500; ++tries) {
    const int port = std::uniform_int_distribution<int>(low, high)(pick);
    if (given.contains(port) || bindable(port) != port) continue;
    given.insert(port);
    return port;
  }
  const int port = bindable(0);
  if (port == 0) throw std::runtime_error("bind failed");
  return port;
}

// StavelinBin and FakeProgramBin are generated with the build folder's paths (CMakeLists.txt).

void WriteFile(const std::string& path, const std::string& data, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // A link (a fake that FakeBin installed) is replaced, not written through: its end is the fake
  // program that every test shares.
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) std::filesystem::remove(path, ec);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << data;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

namespace {

// loopback is the socket address of port on the loopback interface of one family.
sockaddr_storage loopback(int port, bool ipv6, socklen_t& len) {
  sockaddr_storage st{};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&st);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&st);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  return st;
}

}  // namespace

int DialLoopback(int port, bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t len = 0;
  sockaddr_storage a = loopback(port, ipv6, len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int HoldLoopbackPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t len = 0;
  sockaddr_storage a = loopback(port, false, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ShortLooks::ShortLooks(std::chrono::milliseconds limit) { base::SetDefaultDeadline(limit); }
ShortLooks::~ShortLooks() { base::SetDefaultDeadline(base::kQuickLook); }

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  struct rlimit old {};
  if (::getrlimit(RLIMIT_FSIZE, &old) != 0) throw std::runtime_error("getrlimit failed");
  old_soft_ = old.rlim_cur;
  old_hard_ = old.rlim_max;
  old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit capped {
    .rlim_cur = std::min<rlim_t>(bytes, old.rlim_max), .rlim_max = old.rlim_max
  };
  if (::setrlimit(RLIMIT_FSIZE, &capped) != 0) {
    ::signal(SIGXFSZ, old_handler_);
    throw std::runtime_error("setrlimit failed");
  }
}

FileSizeLimit::~FileSizeLimit() {
  const struct rlimit old { .rlim_cur = old_soft_, .rlim_max = old_hard_ };
  if (::setrlimit(RLIMIT_FSIZE, &old) != 0) ADD_FAILURE() << "the file size limit stays";
  ::signal(SIGXFSZ, old_handler_);
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool FlockWaiter(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto locks = base::ReadFile("/proc/locks");
  if (!locks) return false;
  // "2: -> FLOCK  ADVISORY  READ  4242 fe:00:10967991 0 EOF": the device, then the inode.
  const std::string inode = ":" + std::to_string(st.st_ino);
  for (const auto& line : base::Split(*locks, "\n")) {
    const auto fields = base::Fields(line);
    if (fields.size() < 7 || fields[1] != "->" || fields[2] != "FLOCK") continue;
    if (fields[6].ends_with(inode)) return true;
  }
  return false;
}

Process::Process(std::vector<std::string> argv, std::vector<std::string> extra_env,
                 std::string dir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  base::Child::Options opts{.argv = std::move(argv),
                            .extra_env = std::move(extra_env),
                            .dir = std::move(dir),
                            .stdout_fd = fds[1],
                            .stderr_to_stdout = true};
  auto child = base::Child::Start(opts);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    output_ = child.error().message;
    return;
  }
  // The handle would kill the child when it goes; this object owns the pid from here on.
  pid_ = child->Pid();
  child->Release();
  out_fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[8192];
    while (true) {
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      output_ended_ = true;
    }
    cv_.notify_all();
  });
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos; });
}

std::string Process::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void Process::takeLastOutput(std::chrono::steady_clock::time_point deadline) {
  // The exit can come before the reader has taken the last output from the pipe (a loaded
  // machine), so the pipe's end is waited for. A child that the process left running may hold
  // the pipe open for long: then what is still unread in the pipe is waited for instead.
  std::unique_lock lock(mu_);
  auto soon = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (cv_.wait_until(lock, soon, [&] { return output_ended_; })) return;
  while (std::chrono::steady_clock::now() < deadline) {
    int unread = 0;
    if (::ioctl(out_fd_, FIONREAD, &unread) != 0 || unread == 0) break;
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  // The reader may hold what it read last without having added it yet.
  cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return output_ended_; });
}

int Process::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      takeLastOutput(deadline);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return WEXITSTATUS(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::unique_ptr<Process> StartDaemon(const std::string& data_dir, int git_port,
                                     std::vector<std::string> extra_env,
                                     std::chrono::milliseconds wait) {
  const std::string config = data_dir + "/config.json";
  if (!base::Exists(config)) {
    WriteFile(config, "{\"apiPort\": " + std::to_string(FreePort()) + "}\n", 0600);
  }
  auto p = std::make_unique<Process>(
      std::vector<std::string>{StavelinBin(), "daemon", "-addr",
                               "127.0.0.1:" + std::to_string(git_port), "-data", data_dir},
      std::move(extra_env));
  EXPECT_TRUE(p->WaitForOutput("git server listening on", wait)) << p->Output();
  return p;
}

std::string FakeCall::Line() const { return base::Join(argv, " "); }

FakeBin::FakeBin() : bin_(dir_.Sub("bin")), state_(dir_.Sub("state")) {
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(state_);
}

FakeBin::~FakeBin() {
  if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
}

void FakeBin::Install(const std::string& name) {
  // bin/<name> links to state/fake/<name>, which links to the fake program. The fake reads the
  // first link's target through the path it was started by and takes its state folder and its
  // name from it, so it also works when reached through ssh with a PATH of its own, and no
  // shell starts in front of it (a call costs the fake's 2 ms, where a wrapper made it 5). A
  // test that wraps a fake moves bin/<name> aside; the moved link keeps its target, and so the
  // calls keep the name.
  const std::string link = state_ + "/fake/" + name;
  const std::string entry = bin_ + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(state_ + "/fake", ec);
  for (const auto& [at, target] : {std::pair{link, FakeProgramBin()}, std::pair{entry, link}}) {
    std::filesystem::remove(at, ec);
    std::filesystem::create_symlink(target, at, ec);
    if (ec) throw std::runtime_error("cannot link " + at + ": " + ec.message());
  }
  if (!std::filesystem::exists(state_ + "/" + name + ".table.json")) {
    SetTable(name, nlohmann::json{{"rules", nlohmann::json::array()}});
  }
}

void FakeBin::SetTable(const std::string& name, const nlohmann::json& table) {
  std::string path = state_ + "/" + name + ".table.json";
  WriteFile(path + ".tmp", table.dump(2), 0644);
  std::filesystem::rename(path + ".tmp", path);
}

nlohmann::json FakeBin::Table(const std::string& name) const {
  std::string text = ReadFile(state_ + "/" + name + ".table.json");
  if (text.empty()) return nlohmann::json{{"rules", nlohmann::json::array()}};
  return nlohmann::json::parse(text);
}

void FakeBin::Answer(const std::string& name, const std::string& match, int exit_status,
                     const std::string& out, const std::string& err, int times) {
  nlohmann::json table = Table(name);
  nlohmann::json rule{{"match", match}, {"exit", exit_status}, {"stdout", out}, {"stderr", err}};
  if (times > 0) rule["times"] = times;
  table["rules"].push_back(rule);
  SetTable(name, table);
}

void AnswerDeployChecks(FakeBin& fakes, const std::string& app) {
  fakes.SetTable(
      "curl", {{"rules", nlohmann::json::array()}, {"default", {{"exit", 7}, {"stdout", "000"}}}});
  fakes.Answer("curl", "http_code.* http://127\\.0\\.0\\.1:[0-9]+/", 0, "200");
  fakes.Answer("curl", "/api/http/routers/" + app + "@docker", 0,
               R"({"name":")" + app + R"(@docker","provider":"docker"})");
}

nlohmann::json PushBuildRules(const std::string& app) {
  nlohmann::json rules = nlohmann::json::array();
  rules.push_back(
      {{"match", "^build "}, {"exit", 0}, {"stdout", "Successfully built 0123456789ab\n"}});
  rules.push_back({{"match", "^save "}, {"exit", 0}});
  rules.push_back(
      {{"match", "^run --rm -v stavelin-trivy-cache"}, {"exit", 0}, {"stdout", "Total: 0\n"}});
  rules.push_back({{"match", "^image inspect " + app + ":"}, {"exit", 0}, {"stdout", "[{}]\n"}});
  rules.push_back(
      {{"match", "^image inspect -f \\{\\{json \\.Config\\.ExposedPorts\\}\\} " + app + ":"},
       {"exit", 0},
       {"stdout", "{\"8080/tcp\":{}}\n"}});
  rules.push_back({{"match", "^images "}, {"exit", 0}, {"stdout", ""}});
  return rules;
}

std::vector<FakeCall> FakeBin::Calls(const std::string& name) const {
  std::vector<FakeCall> calls;
  std::ifstream f(state_ + "/" + name + ".calls");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    FakeCall c;
    c.argv = j.value("argv", std::vector<std::string>{});
    c.stdin_text = j.value("stdin", std::string());
    c.cwd = j.value("cwd", std::string());
    c.env = j.value("env", std::map<std::string, std::string>{});
    c.time_ns = j.value("time_ns", int64_t{0});
    calls.push_back(std::move(c));
  }
  return calls;
}

void FakeBin::ClearCalls(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove(state_ + "/" + name + ".calls", ec);
}

std::string FakeBin::Path() const {
  const char* p = std::getenv("PATH");
  return bin_ + ":" + (p ? p : "/usr/bin:/bin");
}

nlohmann::json FakeBin::DockerContainer(const std::string& name) const {
  const std::string file = FakeDockerStateFile(state_);
  if (!base::Exists(file)) return nullptr;
  const auto st = nlohmann::json::parse(ReadFile(file));
  for (const auto& c : st["containers"]) {
    if (c["Name"] == "/" + name) return c;
  }
  return nullptr;
}

void FakeBin::RunDocker(const std::string& line) const {
  std::vector<std::string> argv{"docker"};
  for (auto& a : base::Fields(line)) argv.push_back(std::move(a));
  auto ran = base::RunCombined(argv);
  if (!ran.ok()) ADD_FAILURE() << line << ": " << ran.out;
}

void FakeBin::UsePath() {
  if (!old_path_) {
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "";
  }
  std::string path = bin_ + ":" + *old_path_;
  ::setenv("PATH", path.c_str(), 1);
}

HttpStub::HttpStub() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("http stub cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the accept loop runs; a stub that is destroyed before that would
  // wait for ever, so the constructor returns only when it is serving.
  WaitFor([this] { return server_->is_running(); }, std::chrono::seconds(10));
}

HttpStub::~HttpStub() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpStub::Handle(const std::string& method, const std::string& path_pattern, Handler h) {
  std::lock_guard lock(mu_);
  routes_.push_back(Route{method, path_pattern, std::move(h)});
}

std::string HttpStub::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpCall> HttpStub::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool HttpStub::WaitForCalls(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
}

void HttpStub::dispatch(const httplib::Request& req, httplib::Response& res) {
  HttpCall call{.method = req.method, .path = req.path, .body = req.body};
  if (auto q = req.target.find('?'); q != std::string::npos) call.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) call.headers[base::ToLower(k)] = v;
  Handler handler;
  {
    std::lock_guard lock(mu_);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if ((it->method == "*" || it->method == req.method) &&
          RE2::FullMatch(req.path, it->pattern)) {
        handler = it->handler;
        break;
      }
    }
  }
  // Record before answering, so a test that sees the response also sees the call.
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  cv_.notify_all();
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("not found", "text/plain");
  }
}

}  // namespace stavelin::testkit
