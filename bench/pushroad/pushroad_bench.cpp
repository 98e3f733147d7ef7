// pushroad-bench: the control plane's own time on the push road (bench/pushroad/run.sh).
//
// It starts the built `stavelin daemon` on loopback with the fake docker and curl first on PATH
// (they answer at once, without any sleep), makes one first deploy, then times -pushes more real
// `git push`es over the daemon's SSH server. Each push is measured from the moment `git push`
// returns to the retirement of the previous container (the start of the `docker rm -f
// app-web-retiring` after its `docker stop`), from the wall-clock moments the fakes record for
// every call, and split into
//   poll wait     push end -> the worker's first docker call for the job
//   fixed pauses  the deliberate waits of the deploy: the pause before the old container is
//                 stopped, plus one probe pause per failed health probe or route check
//   work          the rest: our code and the fake calls it waits on
// Our own share of the work is shown two ways: the work less the same fake calls replayed alone
// (a wall-clock difference, noisy on a loaded machine), and the CPU time the daemon's threads
// used in the window, from the scheduler's per-thread account (children not included).
// The baselines, measured in the same run: the raw `git push` time of the same pushes, and the
// fake calls alone: every docker/curl call of each job's window replayed back to back against a
// copy of the fake engine's state as it was when that push ended, right after the job.
//
// Before each push the driver waits a random part of one poll interval (fixed seed), so the
// pushes meet the worker's idle poll at every phase, as independent pushes would.
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/strings.h"
#include "internal/deploy/spec.h"
#include "internal/gitserver/keys.h"
#include "internal/gitserver/repos.h"
#include "internal/pipeline/pipeline.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/fake_docker.h"
#include "internal/testkit/git.h"
#include "internal/testkit/testkit.h"

namespace {

using namespace stavelin;
using namespace std::chrono_literals;
using nlohmann::json;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t toNs(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// One fake call of either program, placed on the wall clock.
struct Call {
  std::string prog;  // "docker" or "curl"
  testkit::FakeCall c;
};

// The scheduler's account of one thread: time on a CPU and time waiting for one, in ns.
struct Sched {
  int64_t run = 0;
  int64_t wait = 0;
};

// readSched reads /proc/<pid>/task/*/schedstat: every live thread of the process.
std::map<std::string, Sched> readSched(int pid) {
  std::map<std::string, Sched> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string text = testkit::ReadFile(e.path().string() + "/schedstat");
    auto f = base::Fields(text);
    long long run = 0, wait = 0;
    if (f.size() < 2 || !base::ParseInt(f[0], run) || !base::ParseInt(f[1], wait)) continue;
    out[e.path().filename().string()] = Sched{run, wait};
  }
  return out;
}

// schedDelta is what the process's threads used between two readings: threads alive at both
// count their difference, threads started since count whole. A thread that ended in between
// loses its share after the first reading (the git connection's, which has finished its work).
Sched schedDelta(const std::map<std::string, Sched>& a, const std::map<std::string, Sched>& b) {
  Sched d;
  for (const auto& [tid, s] : b) {
    auto it = a.find(tid);
    d.run += s.run - (it == a.end() ? 0 : it->second.run);
    d.wait += s.wait - (it == a.end() ? 0 : it->second.wait);
  }
  return d;
}

// One measured push.
struct Sample {
  int64_t push = 0;          // git push, start to end
  int64_t poll = 0;          // push end -> the worker's first docker call of the job
  int64_t fixed = 0;         // deliberate pauses
  int64_t work = 0;          // the rest up to the retirement
  int64_t total = 0;         // push end -> retirement
  int64_t gap = 0;           // measured gap before `docker stop` of the old container
  int64_t fakes = 0;         // the window's fake calls replayed alone (median of the replays)
  Sched cpu;                 // the daemon's threads, push end -> the retirement seen
  int calls = 0;             // fake calls in the window
  std::vector<Call> window;  // from the worker's first call to the retirement's rm
  std::string snapshot;      // the fake engine's state when the push ended
};

class Bench {
 public:
  int Run(int pushes, unsigned seed, bool verbose);

 private:
  bool setUp();
  base::Outcome git(std::vector<std::string> args, const std::string& cwd,
                    std::chrono::seconds limit = 60s);
  bool commit(const std::string& content, std::string& sha);
  // deploys are the deploys' entries of the audit log, oldest first. The uptime loop logs its
  // alerts there too: a minute after the start it finds the app down by its domain, which no
  // ingress serves here.
  std::vector<audit::Entry> deploys() {
    std::vector<audit::Entry> out;
    auto entries = audit::Read(data_, 1000);
    if (!entries) return out;
    for (auto& e : *entries) {
      if (e.Source == "pipeline") out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<Call> callsSince(int64_t t);
  struct Marks {
    std::vector<Call> calls;
    std::vector<Call>::const_iterator first, stop, rm;  // rm == calls.end() while not yet seen
  };
  Marks marks(int64_t push_start, const std::string& sha);
  bool measure(int64_t push_start, int64_t push_end, const std::string& sha, Sample& s);
  void replay(Sample& s);

  testkit::TempDir dir_;
  std::string data_;
  std::string work_;
  testkit::FakeBin fakes_;
  testkit::FakeBin replay_;
  testkit::HttpStub hook_;
  int port_ = 0;
};

bool Bench::setUp() {
  data_ = dir_.Sub("data");
  work_ = dir_.Sub("work");
  if (!base::MkdirAll(data_, 0700)) return false;
  // The daemon's API takes a port of its own: the default one may be a serving daemon's.
  testkit::WriteFile(data_ + "/config.json",
                     fmt::format("{{\"apiPort\": {}}}\n", testkit::FreePort()), 0600);
  auto keygen = base::Run(base::Command{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                                                 "-C", "bench", "-f", dir_.Sub("id_bench")}});
  if (!keygen.ok()) {
    std::fprintf(stderr, "pushroad-bench: ssh-keygen: %s\n", keygen.err.c_str());
    return false;
  }
  if (auto r = gitserver::AddKey(data_, "bench", testkit::ReadFile(dir_.Sub("id_bench.pub"))); !r) {
    std::fprintf(stderr, "pushroad-bench: adding key: %s\n", r.error().message.c_str());
    return false;
  }
  if (auto r = gitserver::CreateRepo(data_, "web"); !r) {
    std::fprintf(stderr, "pushroad-bench: creating repo: %s\n", r.error().message.c_str());
    return false;
  }
  hook_.Handle("POST", "/hook",
               [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  if (auto r = secrets::Set(data_, "_stavelin", {{"NOTIFY_WEBHOOK", hook_.URL() + "/hook"}}); !r) {
    std::fprintf(stderr, "pushroad-bench: setting webhook: %s\n", r.error().message.c_str());
    return false;
  }

  // The answers of the push road test: a healthy app on the first probe, Traefik's route at the
  // first check, and docker's build, export, scan and image checks from rules; the containers
  // and networks come from the fake engine.
  json curl{{"rules", json::array({
                          {{"match", "http_code.* http://127\\.0\\.0\\.1:[0-9]+/"},
                           {"exit", 0},
                           {"stdout", "200"}},
                          {{"match", "/api/http/routers/web@docker"},
                           {"exit", 0},
                           {"stdout", R"({"name":"web@docker","provider":"docker"})"}},
                      })},
            {"default", {{"exit", 7}, {"stdout", "000"}}}};
  // The daemon asks the engine for its version at start and logs when none answers. The build's
  // rules are the push road test's own, so the two follow the deploy's calls together.
  json rules = json::array({{{"match", "^version "}, {"exit", 0}, {"stdout", "24.0.7\n"}}});
  for (auto& r : testkit::PushBuildRules("web")) rules.push_back(std::move(r));
  json docker{{"rules", rules}, {"stateful", true}};
  for (auto* f : {&fakes_, &replay_}) {
    f->Install("docker");
    f->Install("curl");
    f->SetTable("curl", curl);
    f->SetTable("docker", docker);
  }
  fakes_.UsePath();
  port_ = testkit::FreePort();
  return true;
}

base::Outcome Bench::git(std::vector<std::string> args, const std::string& cwd,
                         std::chrono::seconds limit) {
  testkit::GitClient client{.key = dir_.Sub("id_bench"),
                            .known_hosts = dir_.Sub("known_hosts"),
                            .port = port_,
                            .timeout = limit};
  return client.Run(std::move(args), cwd);
}

bool Bench::commit(const std::string& content, std::string& sha) {
  if (!base::Exists(work_)) {
    if (!git({"init", "-q", "-b", "main", work_}, dir_.Path()).ok()) return false;
    if (!git({"remote", "add", "stavelin", testkit::GitClient{.port = port_}.Remote("web")}, work_)
             .ok())
      return false;
    testkit::WriteFile(work_ + "/Dockerfile", "FROM scratch\nEXPOSE 8080\n");
  }
  testkit::WriteFile(work_ + "/index.html", content);
  if (!git({"add", "-A"}, work_).ok() || !git({"commit", "-q", "-m", content}, work_).ok())
    return false;
  auto head = git({"rev-parse", "HEAD"}, work_);
  sha = std::string(base::TrimSpace(head.out));
  return head.ok() && sha.size() == 40;
}

std::vector<Call> Bench::callsSince(int64_t t) {
  std::vector<Call> out;
  for (const char* prog : {"docker", "curl"}) {
    for (auto& c : fakes_.Calls(prog)) {
      if (c.time_ns >= t) out.push_back(Call{prog, std::move(c)});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Call& a, const Call& b) { return a.c.time_ns < b.c.time_ns; });
  return out;
}

// marks finds the job's landmarks among the calls since the push began: the worker's first call
// (its check for the image the push hook built, a call the hook itself never makes), the stop of
// the old container and the removal after it.
Bench::Marks Bench::marks(int64_t push_start, const std::string& sha) {
  Marks m;
  m.calls = callsSince(push_start);
  auto is = [](const std::string& line) {
    return [line](const Call& c) { return c.prog == "docker" && c.c.Line() == line; };
  };
  const auto end = m.calls.cend();
  m.first = std::find_if(m.calls.cbegin(), end, is("image inspect web:" + sha));
  m.stop = std::find_if(m.first, end, is("stop -t 5 app-web-retiring"));
  m.rm = std::find_if(m.stop, end, is("rm -f app-web-retiring"));
  return m;
}

// measure splits one job's time into the parts of a Sample.
bool Bench::measure(int64_t push_start, int64_t push_end, const std::string& sha, Sample& s) {
  Marks m = marks(push_start, sha);
  if (m.first == m.calls.cend() || m.stop == m.calls.cend() || m.rm == m.calls.cend()) {
    std::fprintf(stderr, "pushroad-bench: the job of %s made no retirement of the old container\n",
                 sha.c_str());
    return false;
  }
  int probes = 0, routes = 0;
  for (auto it = m.first; it != m.rm; ++it) {
    if (it->prog != "curl") continue;
    if (it->c.Line().find("http_code") != std::string::npos) probes++;
    if (it->c.Line().find("/api/http/routers") != std::string::npos) routes++;
  }
  // Every failed probe or route check is followed by one pause; the last of each passed.
  const deploy::DeployOptions waits;
  int failed_tries = std::max(0, probes - 1) + std::max(0, routes - 1);
  s.fixed = toNs(waits.retire_pause) + failed_tries * toNs(waits.health_pause);
  s.poll = m.first->c.time_ns - push_end;
  s.total = m.rm->c.time_ns - push_end;
  s.work = s.total - s.poll - s.fixed;
  s.gap = m.stop->c.time_ns - std::prev(m.stop)->c.time_ns;
  s.window.assign(m.first, std::next(m.rm));
  s.calls = static_cast<int>(s.window.size()) - 1;
  return true;
}

// replay runs the window's calls back to back, the way the daemon runs them (one child each,
// through the same wrapper), against the state the fake engine had when the push ended,
// kReplays times, and keeps the median. The calls meet the same engine state as in the job, so
// the model gives the same answers and makes the same writes.
constexpr int kReplays = 3;

void Bench::replay(Sample& s) {
  std::vector<int64_t> took;
  for (int r = 0; r < kReplays; r++) {
    testkit::WriteFile(testkit::FakeDockerStateFile(replay_.StateDir()), s.snapshot, 0644);
    int64_t start = nowNs();
    // The retirement's rm ends the window: its own run is not part of the measured time.
    for (size_t i = 0; i + 1 < s.window.size(); i++) {
      const auto& call = s.window[i];
      std::vector<std::string> argv{replay_.BinDir() + "/" + call.prog};
      argv.insert(argv.end(), call.c.argv.begin(), call.c.argv.end());
      (void)base::Run(base::Command{.argv = argv, .timeout = 30s});
    }
    took.push_back(nowNs() - start);
  }
  std::sort(took.begin(), took.end());
  s.fakes = took[took.size() / 2];
}

struct Stat {
  double median = 0, min = 0, max = 0;
};

Stat stat(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return Stat{median, v.front(), v.back()};
}

int Bench::Run(int pushes, unsigned seed, bool verbose) {
  if (!setUp()) return 1;
  testkit::Process daemon({testkit::StavelinBin(), "daemon", "-addr",
                           fmt::format("127.0.0.1:{}", port_), "-data", data_});
  if (!daemon.WaitForOutput("git server listening on")) {
    std::fprintf(stderr, "pushroad-bench: the daemon did not start:\n%s\n",
                 daemon.Output().c_str());
    return 1;
  }
  // The daemon asks the engine before it serves git: the road must run against one that answers.
  if (daemon.Output().find("no Docker engine reachable") != std::string::npos) {
    std::fprintf(stderr, "pushroad-bench: the daemon found no engine:\n%s\n",
                 daemon.Output().c_str());
    return 1;
  }

  const auto poll = pipeline::PipelineOptions{}.idle_poll;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> phase(0, static_cast<int>(poll.count()) - 1);
  std::vector<Sample> samples;
  const std::string calls_file = fakes_.StateDir() + "/docker.calls";
  // Push 0 is the first deploy: there is no old container to retire, so it is not measured.
  for (int i = 0; i <= pushes; i++) {
    std::string sha;
    if (!commit(fmt::format("v{}", i), sha)) {
      std::fprintf(stderr, "pushroad-bench: committing v%d failed\n", i);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
    Sample s;
    // The push hook's docker calls (build, save, scan) are answered by rules and leave the
    // engine state alone, so the state now is the one the worker's first call meets.
    s.snapshot = testkit::ReadFile(testkit::FakeDockerStateFile(fakes_.StateDir()));
    int64_t push_start = nowNs();
    auto pushed = git({"push", "-q", "stavelin", "main"}, work_);
    int64_t push_end = nowNs();
    auto sched_start = readSched(daemon.Pid());
    if (!pushed.ok()) {
      std::fprintf(stderr, "pushroad-bench: push v%d was refused:\n%s\nthe daemon said:\n%s\n", i,
                   pushed.out.c_str(), daemon.Output().c_str());
      return 1;
    }
    s.push = push_end - push_start;

    // Until the job has ended: the daemon's threads are read again as soon as the retirement's
    // removal shows up among the calls (looked for every 5 ms, whenever the call file grew).
    bool retired = false;
    std::uintmax_t seen_size = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!retired || deploys().size() < static_cast<size_t>(i + 1)) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "pushroad-bench: deploy of v%d did not finish within 60s:\n%s\n", i,
                     daemon.Output().c_str());
        return 1;
      }
      std::error_code ec;
      auto size = std::filesystem::file_size(calls_file, ec);
      if (!retired && !ec && size != seen_size) {
        seen_size = size;
        Marks m = marks(push_start, sha);
        if (m.rm != m.calls.cend()) {
          s.cpu = schedDelta(sched_start, readSched(daemon.Pid()));
          retired = true;
        }
      }
      // The first deploy retires nothing; it is only waited for.
      if (i == 0 && !deploys().empty()) break;
      std::this_thread::sleep_for(5ms);
    }
    auto entries = deploys();
    if (entries.size() < static_cast<size_t>(i + 1) || entries.back().Status != 0) {
      std::fprintf(stderr, "pushroad-bench: deploy of v%d failed:\n%s\n", i,
                   daemon.Output().c_str());
      return 1;
    }
    if (i == 0) continue;
    if (!measure(push_start, push_end, sha, s)) return 1;
    // The fake calls alone, at once, so the baseline meets the same load as the job did; the
    // worker is idle meanwhile.
    replay(s);
    samples.push_back(std::move(s));
  }
  daemon.Signal(SIGTERM);
  (void)daemon.Wait();

  std::vector<double> push, pollw, fixed, work, fakes, net, cpu, cpu_wait, total, gap, share,
      share_wo_fixed, calls;
  int64_t sum_poll = 0, sum_total = 0;
  for (size_t i = 0; i < samples.size(); i++) {
    const auto& s = samples[i];
    push.push_back(ms(s.push));
    pollw.push_back(ms(s.poll));
    fixed.push_back(ms(s.fixed));
    work.push_back(ms(s.work));
    fakes.push_back(ms(s.fakes));
    net.push_back(ms(s.work - s.fakes));
    cpu.push_back(ms(s.cpu.run));
    cpu_wait.push_back(ms(s.cpu.wait));
    total.push_back(ms(s.total));
    gap.push_back(ms(s.gap));
    calls.push_back(s.calls);
    share.push_back(100.0 * static_cast<double>(s.poll) / static_cast<double>(s.total));
    share_wo_fixed.push_back(100.0 * static_cast<double>(s.poll) /
                             static_cast<double>(s.total - s.fixed));
    sum_poll += s.poll;
    sum_total += s.total;
    if (verbose) {
      std::printf(
          "push %2zu: push %6.1f  poll %7.1f  fixed %6.1f  work %6.1f  fakes %6.1f  cpu %5.1f  "
          "total %7.1f\n",
          i + 1, push.back(), pollw.back(), fixed.back(), work.back(), fakes.back(), cpu.back(),
          total.back());
    }
  }

  // Where the time goes, call by call: the median gap from the previous call's start (from the
  // push's end for the first), which holds the previous call's own run and our code after it.
  bool same_shape = std::all_of(samples.begin(), samples.end(), [&](const Sample& s) {
    if (s.window.size() != samples[0].window.size()) return false;
    for (size_t j = 0; j < s.window.size(); j++)
      if (s.window[j].c.argv.empty() || s.window[j].c.argv[0] != samples[0].window[j].c.argv[0])
        return false;
    return true;
  });
  if (verbose && same_shape) {
    std::printf(
        "median ms from the previous call (the push end for the first) to each call of the job:\n");
    for (size_t j = 0; j < samples[0].window.size(); j++) {
      std::vector<double> gaps;
      for (const auto& s : samples) {
        int64_t before = j == 0 ? s.window[0].c.time_ns - s.poll : s.window[j - 1].c.time_ns;
        gaps.push_back(ms(s.window[j].c.time_ns - before));
      }
      std::string line = samples[0].window[j].prog + " " + samples[0].window[j].c.Line();
      if (line.size() > 80) line = line.substr(0, 77) + "...";
      std::printf("  %8.1f  %s\n", stat(gaps).median, line.c_str());
    }
  }

  auto row = [](const char* name, const std::vector<double>& v) {
    Stat st = stat(v);
    std::printf("%-56s %9.1f %9.1f %9.1f\n", name, st.median, st.min, st.max);
  };
  std::printf("push road, %d pushes after a first deploy; times in ms (medians do not add up)\n",
              pushes);
  std::printf("%-56s %9s %9s %9s\n", "", "median", "min", "max");
  row("total: push end -> old container retired", total);
  row("  poll wait: push end -> the worker's first docker call", pollw);
  row("  fixed pauses: retire pause (+1 s per failed probe)", fixed);
  row("  work: the rest", work);
  row("    baseline: the same fake calls replayed alone", fakes);
  row("    work less the replayed fake calls", net);
  row("  daemon threads on a CPU in the window", cpu);
  row("  daemon threads waiting for a CPU in the window", cpu_wait);
  row("baseline: the git push itself (hook build included)", push);
  row("check: gap before docker stop (retire pause 3000)", gap);
  row("fake docker/curl calls per job in the window", calls);
  Stat sh = stat(share), shw = stat(share_wo_fixed);
  std::printf(
      "poll wait share: median %.1f%% of the total (all pushes together %.1f%%), %.1f%% of the "
      "total less the "
      "fixed pauses\n",
      sh.median, 100.0 * static_cast<double>(sum_poll) / static_cast<double>(sum_total),
      shw.median);
  Stat w = stat(work), n = stat(net), c = stat(cpu), f = stat(fakes), k = stat(calls);
  // The target: under 100 ms of work beyond the poll wait, the fixed pauses apart. Each line in
  // the form that bench/run.sh gathers (bench_target in bench/lib.sh).
  auto target = [](const char* what, double ms) {
    std::printf("  %s: %.1f (target under 100: %s)\n", what, ms, ms < 100 ? "met" : "missed");
  };
  std::printf(
      "the %.0f fake calls of a job alone take %.1f ms (%.1f ms each); daemon CPU max %.1f ms\n",
      k.median, f.median, f.median / k.median, c.max);
  target("work beyond the poll wait, fake calls included (median ms)", w.median);
  target("our own code, the larger of work less the fakes and daemon CPU (median ms)",
         std::max(n.median, c.median));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("pushroad-bench");
  int& pushes = flags.Int("pushes", 20, "measured pushes (after one first deploy)");
  int& seed = flags.Int("seed", 1, "seed of the random phase of each push against the idle poll");
  bool& verbose = flags.Bool("v", false, "print every push and the calls of the first");
  flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (pushes < 1) {
    std::fputs("pushroad-bench: -pushes must be at least 1\n", stderr);
    return 2;
  }
  Bench bench;
  return bench.Run(pushes, static_cast<unsigned>(seed), verbose);
}
