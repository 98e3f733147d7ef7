#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace stavelin::testkit {

// TempDir is a fresh folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// FreePort returns a TCP port on 127.0.0.1 that was free a moment ago, below the range the
// kernel takes local ports of connections from, and never the same twice in one process.
[[nodiscard]] int FreePort();

// DialLoopback connects to 127.0.0.1:port ([::1]:port with ipv6); -1 when nothing answers.
[[nodiscard]] int DialLoopback(int port, bool ipv6 = false);
// HoldLoopbackPort listens on 127.0.0.1:port, so that another listener's bind there fails; -1
// when it cannot. The caller closes it.
[[nodiscard]] int HoldLoopbackPort(int port);

// The path of the built stavelin executable and of the fake program.
[[nodiscard]] std::string StavelinBin();
[[nodiscard]] std::string FakeProgramBin();
// The repository's folder and the build folder, for tests that read a committed file or start a
// helper program of their package.
[[nodiscard]] std::string SourceDir();
[[nodiscard]] std::string BuildDir();

void WriteFile(const std::string& path, const std::string& data, int mode = 0644);
[[nodiscard]] std::string ReadFile(const std::string& path);
// ModeOf is a file's permission bits (07777 of its mode); 0 when it cannot be looked at.
[[nodiscard]] unsigned ModeOf(const std::string& path);

// ShortLooks shortens the default deadline of every child process (the quick looks) while it
// lives, so that a stand-in that never answers ends a case in time.
class ShortLooks {
 public:
  explicit ShortLooks(std::chrono::milliseconds limit);
  ~ShortLooks();
  ShortLooks(const ShortLooks&) = delete;
  ShortLooks& operator=(const ShortLooks&) = delete;
};

// FileSizeLimit caps the size of any file the process writes at bytes while it lives
// (RLIMIT_FSIZE), a full disk in small: a write past the cap fails with EFBIG, as SIGXFSZ is
// ignored meanwhile instead of ending the process. Only writes beyond the cap fail, so a test
// sets it below the size of the change it makes and above nothing it must still write (the
// cap holds for every thread, and for the children started under it). Both the limit and the
// signal's handling are as they were again when it goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t old_soft_ = 0;
  uint64_t old_hard_ = 0;
  void (*old_handler_)(int) = nullptr;
};

// WaitFor polls pred every few milliseconds until it holds or the limit passes.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

// FlockWaiter tells whether some process waits for an flock on the file at path (a "->" line of
// /proc/locks for its inode): the sign that the lock's holder keeps that process from going on.
[[nodiscard]] bool FlockWaiter(const std::string& path);

// Process runs a program in the background and collects what it writes, for tests that drive a
// long-lived process such as the daemon. It is killed when the object goes.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
          std::string dir = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] bool Started() const { return pid_ > 0; }
  [[nodiscard]] int Pid() const { return pid_; }
  // WaitForOutput waits until standard output or error holds text.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  [[nodiscard]] std::string Output() const;  // both streams, in arrival order
  void Signal(int sig);
  // Wait waits for the exit; the code is the exit status, or 128 + the signal, or -1 when the
  // process did not end within the limit (it is then killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void takeLastOutput(std::chrono::steady_clock::time_point deadline);

  int pid_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  // Guards output_ and output_ended_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool output_ended_ = false;  // the reader has seen the pipe's end
  bool reaped_ = false;
};

// StartDaemon starts `stavelin daemon` on data_dir with its git server on 127.0.0.1:git_port,
// and waits at most wait for the git server's listening line (a wait that fails fails the test).
// A data directory without config.json first gets one with an API port of its own, so that the
// daemons of tests that run at once stay apart.
[[nodiscard]] std::unique_ptr<Process> StartDaemon(
    const std::string& data_dir, int git_port, std::vector<std::string> extra_env = {},
    std::chrono::milliseconds wait = std::chrono::seconds(20));

// One call recorded by a fake program.
struct FakeCall {
  std::vector<std::string> argv;  // without the program name
  std::string stdin_text;         // when the program records its input
  std::string cwd;
  std::map<std::string, std::string> env;  // the variables the table asked to record
  int64_t time_ns = 0;                     // wall-clock moment of the call, Unix nanoseconds
  [[nodiscard]] std::string Line() const;  // argv joined by blanks
};

// FakeBin is a folder of fake programs to put first on PATH. Each fake records its calls and
// answers from a table the test writes: the first rule whose RE2 pattern matches the call's
// arguments (joined by blanks) decides the exit status, standard output and standard error.
//
// Rule fields: "match" (pattern, searched anywhere), "exit", "stdout", "stderr", "times"
// (the rule serves only its first N matching calls), "sleep_ms". Table fields: "rules",
// "default" (a rule without "match"), "record_stdin", "record_env" (names), "stateful" (for
// programs with a state model of their own, such as docker).
class FakeBin {
 public:
  FakeBin();
  ~FakeBin();
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  // Install puts a fake named name into the folder, answering from an empty table (exit 0).
  void Install(const std::string& name);
  void SetTable(const std::string& name, const nlohmann::json& table);
  [[nodiscard]] nlohmann::json Table(const std::string& name) const;
  // Answer adds one rule at the end of a program's table.
  void Answer(const std::string& name, const std::string& match, int exit_status,
              const std::string& out = "", const std::string& err = "", int times = 0);
  [[nodiscard]] std::vector<FakeCall> Calls(const std::string& name) const;
  void ClearCalls(const std::string& name);

  [[nodiscard]] const std::string& BinDir() const { return bin_; }
  [[nodiscard]] const std::string& StateDir() const { return state_; }
  // DockerContainer is the inspect object of the stateful fake docker's container of that name,
  // null when there is none.
  [[nodiscard]] nlohmann::json DockerContainer(const std::string& name) const;
  // RunDocker runs `docker` with the blank-separated words of line, to set a scene; a failure
  // fails the test.
  void RunDocker(const std::string& line) const;

  // PATH with the fakes first.
  [[nodiscard]] std::string Path() const;
  // UsePath puts the fakes first on this process's PATH until the object goes.
  void UsePath();

 private:
  TempDir dir_;
  std::string bin_;
  std::string state_;
  std::optional<std::string> old_path_;
};

// kGitOnAFullDisk is a git that behaves as `git init` does on a full disk: it makes the
// repository's folder (its last argument) and the first file, then fails as git does.
inline constexpr const char* kGitOnAFullDisk = R"(#!/bin/sh
for a; do p=$a; done
mkdir -p "$p" && echo 'Unnamed repository' > "$p/description"
echo "fatal: could not write config file $p/config: No space left on device" >&2
exit 128
)";

// AnswerDeployChecks sets the table of the installed fake curl to answer a deploy's checks on
// the control node as they pass for app: every container address on loopback is healthy
// (status 200) and Traefik's API knows the router "<app>@docker"; any other call fails as an
// address that does not answer does (exit 7, "000").
void AnswerDeployChecks(FakeBin& fakes, const std::string& app);

// PushBuildRules are the fake docker's rules for the build of a push of app: the image build,
// its export for the scan and a scan with no findings, and the looks at the built image (it
// exposes 8080), with no images listed.
[[nodiscard]] nlohmann::json PushBuildRules(const std::string& app);

// A recorded HTTP request.
struct HttpCall {
  std::string method;
  std::string path;
  std::string query;                           // raw query text without "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// HttpStub is a loopback HTTP server whose answers the test sets; it records every request.
class HttpStub {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  HttpStub();
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  // Handle answers requests whose method matches (or "*") and whose path matches the RE2
  // pattern in full; later registrations win. Unmatched requests get 404.
  void Handle(const std::string& method, const std::string& path_pattern, Handler h);
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string URL() const;  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::vector<HttpCall> Calls() const;
  bool WaitForCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  // Guards routes_ and calls_.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  std::vector<HttpCall> calls_;
};

}  // namespace stavelin::testkit
