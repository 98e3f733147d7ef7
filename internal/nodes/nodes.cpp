#include "internal/nodes/nodes.h"

#include <sys/statvfs.h>

#include <thread>
#include <utility>

#include "internal/apps/config.h"
#include "internal/apps/placement.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/deploy/deployer.h"
#include "internal/deploy/node_key.h"
#include "internal/gitserver/repos.h"
#include "internal/nodes/nodes_internal.h"

namespace stavelin::nodes {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// ssh-keyscan waits 5 s per host by itself; this only catches a scan that hangs regardless.
constexpr milliseconds kScanLimit{30000};
// The login check of a new node: ssh's own 10 s to connect, then the login and `true`.
constexpr milliseconds kLoginLimit{30000};
// Clearing a node's unused images, containers and build cache.
constexpr std::chrono::minutes kPruneLimit{10};

std::string knownHostsPath(const std::string& data_dir) {
  return base::JoinPath(data_dir, "known_hosts");
}

// hostOf is the part of an ssh destination after its last "@".
std::string hostOf(const std::string& address) {
  const auto at = address.rfind('@');
  return at == std::string::npos ? address : address.substr(at + 1);
}

// keyLines are the host-key lines of ssh-keyscan's output, each with its line break.
std::vector<std::string> keyLines(const std::string& scanned) {
  std::vector<std::string> lines;
  for (auto& line : base::Split(scanned, "\n")) {
    const auto t = base::TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    lines.push_back(line + "\n");
  }
  return lines;
}

// runFor runs a prepared command within what is left of a deadline.
base::Outcome runFor(base::Result<base::Command> cmd, SteadyClock::time_point deadline) {
  if (!cmd) return base::Outcome{.error = cmd.error()};
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
  if (left <= milliseconds(0))
    return base::Outcome{.timed_out = true, .error = base::Error{.message = "time limit passed"}};
  cmd->timeout = left;
  cmd->new_process_group = true;
  return base::Run(*cmd);
}

Status checkNode(const std::string& data_dir, const state::Node& node,
                 const std::vector<std::string>& apps, milliseconds limit) {
  Status st{.Node = node, .Apps = apps};
  const auto deadline = SteadyClock::now() + limit;
  // The node key exists by now, so placing the node reads nothing and cannot fail.
  auto placed = apps::PlaceRegistered(data_dir, node);
  if (!placed) {
    st.Error = "node key unavailable";
    return st;
  }
  const deploy::Deployer& d = placed->Deployer;
  if (!runFor(d.SSHRun("true"), deadline).ok()) {
    st.Error = "ssh unreachable";
    return st;
  }
  st.Reachable = true;
  if (runFor(d.Docker({"info"}), deadline).ok()) {
    st.Docker = true;
  } else {
    st.Error = "docker unreachable";
  }
  auto df = runFor(d.SSHRun("df -h --output=pcent,avail / | tail -1"), deadline);
  int pct = 0;
  std::string avail;
  if (df.ok() && internal::parseDf(df.out, pct, avail)) {
    st.DiskPct = pct;
    st.DiskAvail = avail;
  }
  return st;
}

}  // namespace

namespace internal {

// Each key is fingerprinted alone, so a match says which key it was.
base::Result<std::vector<std::string>> pinnedLines(const std::string& scanned,
                                                   const std::string& want, std::string& got) {
  std::vector<std::string> kept;
  for (const auto& line : keyLines(scanned)) {
    auto fp = base::Run(base::Command{
        .argv = {"ssh-keygen", "-lf", "-"}, .stdin_text = line, .timeout = kScanLimit});
    if (!fp.ok()) {
      std::string detail(base::TrimSpace(fp.err.empty() ? fp.out : fp.err));
      base::Error e = *fp.error;
      if (!detail.empty()) e.message += ": " + detail;
      return base::WrapFail(std::move(e), "fingerprinting scanned host key");
    }
    got += fp.out;
    // "<bits> SHA256:<digest> <host> (<type>)": the second word is the fingerprint.
    const auto words = base::Fields(fp.out);
    if (words.size() >= 2 && words[1] == want) kept.push_back(line);
  }
  return kept;
}

std::string humanBytes(uint64_t n) {
  constexpr uint64_t kMiB = 1024 * 1024, kGiB = 1024 * kMiB;
  if (n < kGiB) return std::to_string(n / kMiB) + "M";
  return std::to_string(n / kGiB) + "G";
}

bool parseDf(const std::string& out, int& pct, std::string& avail) {
  const auto words = base::Fields(out);
  if (words.size() != 2 || !words[0].ends_with('%')) return false;
  long long n = 0;
  if (!base::ParseInt(std::string_view(words[0]).substr(0, words[0].size() - 1), n) || n < 0 ||
      n > 100) {
    return false;
  }
  pct = static_cast<int>(n);
  avail = words[1];
  return true;
}

std::map<std::string, std::vector<std::string>> assignedApps(const std::string& data_dir) {
  std::map<std::string, std::vector<std::string>> out;
  auto names = base::ListDir(base::JoinPath(data_dir, "apps"));
  if (!names) return out;
  for (const auto& file : *names) {
    if (!file.ends_with(".json")) continue;
    const std::string app = file.substr(0, file.size() - 5);
    auto settings = apps::ReadSettingsFile(data_dir, app);
    if (!settings) continue;
    auto node = settings->find("node");
    if (node == settings->end() || !node->is_string()) continue;
    const auto& name = node->get_ref<const std::string&>();
    if (!name.empty()) out[name].push_back(app);
  }
  return out;
}

base::Result<deploy::Deployer> deployerForName(const std::string& data_dir,
                                               const std::string& name) {
  // Node operations name the control node "control" only; the "" and "local" of app settings
  // name no node here.
  if (name != kControl && apps::IsControlNode(name)) {
    return base::Failf("no such node {} (stavelin nodes list)", base::Quote(name));
  }
  auto placed = apps::PlaceNode(data_dir, name);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return placed->Deployer;
}

}  // namespace internal

base::Result<> CheckName(std::string_view name) {
  if (!gitserver::ValidRepoName(name)) {
    return base::Failf("invalid node name {} (lowercase letters, digits and dashes, at most 63)",
                       base::Quote(name));
  }
  // A node of such a name would receive apps, while every node operation that names it acts on
  // the control node itself.
  if (name == kControl || apps::IsControlNode(name)) {
    return base::Failf("node name {} names the control node", base::Quote(name));
  }
  return base::Ok();
}

base::Result<> Add(const std::string& data_dir, const state::Node& node,
                   const std::string& fingerprint) {
  if (auto ok = CheckName(node.Name); !ok) return ok;
  // The address reaches ssh-keyscan and ssh as a destination: it must never read as an option.
  if (auto ok = deploy::ValidNodeAddress(node.Address); !ok) return ok;
  auto key = deploy::EnsureNodeKey(data_dir);
  if (!key) return std::unexpected(std::move(key.error()));

  const std::string host = hostOf(node.Address);
  auto scan =
      base::Run(base::Command{.argv = {"ssh-keyscan", "-p", std::to_string(node.Port), "--", host},
                              .timeout = kScanLimit,
                              .new_process_group = true});
  if (!scan.ok() || keyLines(scan.out).empty()) {
    return base::Failf("cannot scan host key of {}:{}", host, node.Port);
  }

  std::string keep;
  if (fingerprint.empty()) {
    keep = scan.out;
    if (!keep.ends_with('\n')) keep += '\n';
  } else {
    std::string got;
    auto pinned = internal::pinnedLines(scan.out, fingerprint, got);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    // Only the full "SHA256:..." text of a scanned key is a match; a part of one never is.
    if (pinned->empty()) {
      return base::Failf("host key fingerprint mismatch for {}:{}: got {}, want {}", host,
                         node.Port, got, fingerprint);
    }
    for (const auto& line : *pinned) keep += line;
  }
  if (auto appended = base::AppendFile(knownHostsPath(data_dir), keep, 0600); !appended)
    return appended;

  auto placed = apps::PlaceRegistered(data_dir, node);
  if (!placed) return std::unexpected(std::move(placed.error()));
  auto login = placed->Deployer.SSHRun("true");
  if (login) login->timeout = kLoginLimit;
  auto probe = deploy::Combined(std::move(login));
  if (!probe.ok()) {
    return base::Failf("cannot reach {} over ssh: {}\n(install {} on the node's authorized_keys)",
                       node.Address, probe.out, key->pub);
  }
  return state::AddNode(data_dir, node);
}

base::Result<std::vector<Status>> Statuses(const std::string& data_dir, const StatusOptions& opts) {
  auto list = state::LoadNodes(data_dir);
  if (!list) return std::unexpected(std::move(list.error()));
  const auto assigned = internal::assignedApps(data_dir);
  auto appsOf = [&](const std::string& name) {
    auto it = assigned.find(name);
    return it == assigned.end() ? std::vector<std::string>{} : it->second;
  };

  std::vector<Status> out(list->size());
  // The key is made before any task starts, so no two tasks ever make it at once.
  auto key = deploy::EnsureNodeKey(data_dir);
  if (!key) {
    for (size_t i = 0; i < list->size(); i++) {
      out[i] = Status{
          .Node = (*list)[i], .Apps = appsOf((*list)[i].Name), .Error = "node key unavailable"};
    }
    return out;
  }
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(list->size());
    for (size_t i = 0; i < list->size(); i++) {
      // Each task writes only its own slot.
      tasks.emplace_back([&, i] {
        const state::Node& node = (*list)[i];
        try {
          out[i] = checkNode(data_dir, node, appsOf(node.Name), opts.node_limit);
        } catch (...) {
          base::Logf("nodes: WARNING: status check of {} failed unexpectedly", node.Name);
          out[i] = Status{.Node = node, .Apps = appsOf(node.Name), .Error = "ssh unreachable"};
        }
      });
    }
  }  // the tasks are joined here
  return out;
}

Disk LocalDisk(const std::string& data_dir) {
  auto abs = base::AbsPath(data_dir);
  if (!abs) return {};
  struct statvfs fs {};
  if (::statvfs(abs->c_str(), &fs) != 0 || fs.f_blocks == 0) return {};
  // Blocks kept for the superuser count as used, as df counts them.
  const uint64_t used = static_cast<uint64_t>(fs.f_blocks - fs.f_bavail);
  return Disk{.UsedPct = static_cast<int>(used * 100 / fs.f_blocks),
              .Avail = internal::humanBytes(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize)};
}

base::Result<std::string> DockerPrune(const std::string& data_dir, const std::string& node) {
  auto d = internal::deployerForName(data_dir, node);
  if (!d) return std::unexpected(std::move(d.error()));
  auto prune = d->Docker({"system", "prune", "-f"});
  if (prune) prune->timeout = kPruneLimit;
  auto out = deploy::Combined(std::move(prune));
  if (!out.ok()) return base::Failf("docker prune on {}: {}", node, out.out);
  return std::string(base::TrimSpace(out.out));
}

}  // namespace stavelin::nodes
