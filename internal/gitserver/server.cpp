#include "internal/gitserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/tasks.h"
#include "internal/base/time.h"
#include "internal/gitserver/admission_internal.h"
#include "internal/gitserver/command_internal.h"
#include "internal/gitserver/hooks.h"
#include "internal/gitserver/hostkey.h"
#include "internal/gitserver/keys.h"
#include "internal/gitserver/libssh.h"
#include "internal/gitserver/repos.h"

namespace stavelin::gitserver {

struct Server::State {
  const Libssh* lib = nullptr;
  Config cfg;
  // Holds the host key and the identification; only the accepting thread uses it.
  ssh_bind bind = nullptr;

  // Guards logins, rng and commands. A login may leave the list after its socket was closed
  // (libssh closes it when the handshake fails), so the list shuts a socket down only while
  // its descriptor still holds it, never a newer connection given the same number.
  std::mutex mu;
  std::optional<WaitingLogins> logins;  // made by New
  std::mt19937_64 rng{std::random_device{}()};

  // forget takes a connection off the waiting list: it logged in or it ends.
  void forget(uint64_t id) {
    std::lock_guard lock(mu);
    logins->Forget(id);
  }
  // progress tells the waiting list that a login took a step.
  void progress(uint64_t id, WaitingLogins::Stage stage) {
    std::lock_guard lock(mu);
    logins->Progress(id, stage, std::chrono::steady_clock::now());
  }

  // The git commands running for each key, over all its connections.
  std::map<std::string, size_t> commands;  // guarded by mu
  bool takeCommand(const std::string& key) {
    std::lock_guard lock(mu);
    size_t& n = commands[key];
    if (n >= cfg.Limits.commands_per_key) return false;
    ++n;
    return true;
  }
  void giveCommand(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = commands.find(key);
    if (it != commands.end() && --it->second == 0) commands.erase(it);
  }

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (bind != nullptr) lib->ssh_bind_free(bind);
  }
};

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kChunk = 64 * 1024;
// Data held per direction before we stop taking more; the SSH window and the pipes hold the
// rest, so a slow side slows the other down instead of filling memory.
constexpr size_t kBufferLimit = 256 * 1024;
// Git writes a pack in pieces of a few KiB. Each piece sent as a packet of its own costs the
// client a wake-up, which is most of what a clone spends on the transport, so output waits
// until a packet's worth is there, the output ends, or kHold has passed.
constexpr size_t kPacket = 32 * 1024;
constexpr auto kHold = std::chrono::milliseconds(2);
// Output sent to the client and not yet taken by it (what its window has shrunk by) is kept
// below this. The OpenSSH client offers a window of 2 MiB and holds whatever arrives until git
// reads it; with the whole window in its buffers it spent more CPU moving them than git spent
// indexing the pack, and a clone took half again as long. It gives window back once it has
// handed on three packets (96 KiB), so this keeps it busy without a backlog.
constexpr uint32_t kInFlight = 256 * 1024;
// Other clients give window back only when they run low (libssh: below half of what it
// offered), which output held back at kInFlight would never bring about. Until a client has
// given window back while the output was held at kInFlight, a hold that lasts this long ends
// the limit for the session: it then gets what its window takes.
constexpr auto kInFlightWait = std::chrono::milliseconds(250);
// The pause after a failed accept doubles from the first to the last value while accepting
// keeps failing.
constexpr auto kAcceptPauseMin = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(1000);
// How long the last words to a connection that is being ended (the reason on each session's
// error stream, the exit statuses) may take to leave.
constexpr int kFarewellMs = 2000;
// A git command of one session: a push with its hook's build (30 minutes at most) or a fetch
// of a large repository over a slow link. A session that stalls beyond it ends.
constexpr std::chrono::hours kGitSessionLimit{2};

// snapshotRefs maps each branch to its commit; none when git could not tell, in which case
// every branch reads as absent.
using Refs = std::map<std::string, std::string>;

std::optional<Refs> snapshotRefs(const std::string& repo) {
  auto run = base::Run(base::Command{.argv = {"git", "--git-dir", repo, "for-each-ref",
                                              "--format=%(refname) %(objectname)", "refs/heads"},
                                     .timeout = 60s});
  if (!run.ok()) return std::nullopt;
  Refs refs;
  std::string_view out = base::TrimSpace(run.out);
  if (out.empty()) return refs;
  for (const auto& line : base::Split(out, "\n")) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    refs[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return refs;
}

std::string refValue(const std::optional<Refs>& refs, const std::string& name) {
  if (!refs) return "";
  auto it = refs->find(name);
  return it == refs->end() ? "" : it->second;
}

// formatAddress writes an address as IP:port, IPv6 in brackets; an IPv4 client on a dual-stack
// listener shows as plain IPv4.
std::string formatAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(a.sin6_port));
    }
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  return "unknown";
}

// listenTCP opens a listener on "host:port": an empty or wildcard
// host listens on every interface, IPv6 and IPv4 alike; a host name takes its first IPv4
// address.
base::Result<base::UniqueFd> listenTCP(const std::string& addr) {
  auto fail = [&](base::Error e) { return base::WrapFail(std::move(e), "listen tcp " + addr); };
  std::string host, port;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string::npos)
      return fail(base::Error{.message = fmt::format("address {}: missing ']' in address", addr)});
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return fail(base::Error{.message = fmt::format("address {}: missing port in address", addr)});
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos)
      return fail(base::Error{.message = fmt::format("address {}: missing port in address", addr)});
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return fail(
          base::Error{.message = fmt::format("address {}: too many colons in address", addr)});
    }
  }
  if (port.empty()) port = "0";
  bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";

  auto resolve = [&](int family, bool any) -> base::Result<sockaddr_storage> {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(any ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      return base::Failf("lookup {}: {}", any ? port : host, base::ToLower(::gai_strerror(rc)));
    }
    const addrinfo* pick = res;
    for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
    }
    sockaddr_storage ss{};
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    ::freeaddrinfo(res);
    return ss;
  };

  auto open = [&](const sockaddr_storage& ss, bool dual) -> base::Result<base::UniqueFd> {
    base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return std::unexpected(base::Errno("socket", errno));
    int on = 1, off = 0;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ss.ss_family == AF_INET6) {
      ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, dual ? &off : &on, sizeof on);
    }
    socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
      return std::unexpected(base::Errno("bind", errno));
    }
    if (::listen(fd.Get(), 4096) != 0) return std::unexpected(base::Errno("listen", errno));
    return fd;
  };

  if (wildcard) {
    auto ss = resolve(AF_INET6, true);
    if (!ss) return fail(ss.error());
    auto fd = open(*ss, true);
    // Without IPv6 on the machine, every interface means every IPv4 interface.
    if (!fd && fd.error().code == std::errc::address_family_not_supported && host != "::") {
      ss = resolve(AF_INET, true);
      if (!ss) return fail(ss.error());
      fd = open(*ss, false);
    }
    if (!fd) return fail(fd.error());
    return fd;
  }
  auto ss = resolve(AF_UNSPEC, false);
  if (!ss) return fail(ss.error());
  auto fd = open(*ss, false);
  if (!fd) return fail(fd.error());
  return fd;
}

// kTie runs a git command so that it ends with the daemon, with its hooks and all they started
// (the push hook's build): a push whose daemon is gone must fail with its ref unmoved, since no
// one is left to queue its deploy. The kernel sends the wrapper SIGTERM when the daemon's thread
// that started it ends (setpriv --pdeathsig); the wrapper then kills its process group, which
// the daemon made for it alone. A daemon that died before the tie was made is no longer the
// wrapper's parent. Git's stdin is handed on explicitly, as a background command would get
// /dev/null; a git that a signal ended is passed on as that signal.
constexpr const char* kTie = R"sh(daemon=$1; shift
trap 'trap "" TERM; kill -KILL 0' TERM
[ "$PPID" = "$daemon" ] || exit 1
exec 3<&0
"$@" <&3 3<&- &
wait "$!"
status=$?
if [ "$status" -gt 128 ]; then trap - TERM; kill -s "$(kill -l "$status")" "$$"; fi
exit "$status")sh";

// tiedToDaemon wraps argv in kTie when setpriv is there (util-linux); without it the command
// runs as it stands, outliving a daemon that dies.
std::vector<std::string> tiedToDaemon(std::vector<std::string> argv) {
  static const bool have_setpriv = [] {
    bool found = base::LookPath("setpriv").has_value();
    if (!found) {
      base::Logf(
          "gitserver: WARNING: setpriv not found; a push cut off by a stop of the daemon "
          "may move main without a deploy until the next start");
    }
    return found;
  }();
  if (!have_setpriv) return argv;
  std::vector<std::string> tied{"setpriv", "--pdeathsig",  "TERM",
                                "--",      "/bin/sh",      "-c",
                                kTie,      "stavelin-git", std::to_string(::getpid())};
  tied.insert(tied.end(), std::make_move_iterator(argv.begin()),
              std::make_move_iterator(argv.end()));
  return tied;
}

// Queue holds the bytes on their way between the channel and one of the child's pipes. Taking
// bytes only moves the start; what remains moves to the front when the space at the end runs
// out, so a byte is copied into the queue once and moved at most once more, however the reads
// and writes on either side are cut.
class Queue {
 public:
  [[nodiscard]] bool empty() const { return start_ == end_; }
  [[nodiscard]] size_t size() const { return end_ - start_; }
  [[nodiscard]] const char* data() const { return buf_.data() + start_; }
  // space returns room for n more bytes at the end; added counts those of them written.
  char* space(size_t n) {
    if (buf_.size() - end_ < n && start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < n) buf_.resize(end_ + n);
    return buf_.data() + end_;
  }
  void added(size_t n) { end_ += n; }
  void append(std::string_view text) {
    std::memcpy(space(text.size()), text.data(), text.size());
    added(text.size());
  }
  void take(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  void clear() { start_ = end_ = 0; }

 private:
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

// CommandSlot is a running git command's place among its key's: it is given back when it goes.
class CommandSlot {
 public:
  CommandSlot(std::shared_ptr<Server::State> state, std::string key)
      : state_(std::move(state)), key_(std::move(key)) {}
  CommandSlot(const CommandSlot&) = delete;
  CommandSlot& operator=(const CommandSlot&) = delete;
  ~CommandSlot() { state_->giveCommand(key_); }

 private:
  std::shared_ptr<Server::State> state_;
  std::string key_;
};

// Session is one session channel: it waits for its exec request, runs the git command with the
// channel as its input and output, and ends with the exit status.
struct Session {
  enum class Phase { kWaiting, kRunning, kFinishing, kDone };

  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  Phase phase = Phase::kWaiting;
  bool exec_seen = false;
  bool remote_closed = false;
  std::optional<std::string> command;       // an exec request not yet acted on
  std::optional<std::string> git_protocol;  // GIT_PROTOCOL from an env request

  GitCommand git;
  std::string repo;
  bool snapshots = false;
  std::optional<Refs> before;
  base::Child child;
  std::optional<CommandSlot> slot;  // while the command runs
  bool withdrawn = false;           // killed as its app left the key's list
  // Our ends of the child's pipes, non-blocking, with the poll events registered for each, and
  // whether the child's output may hold more to read (until a read finds it empty, the poll
  // finds it readable again): the loop reads only those.
  base::UniqueFd in, out, err;
  short in_events = 0, out_events = 0, err_events = 0;
  bool out_ready = false, err_ready = false;
  Queue to_child, to_out, to_err;
  std::optional<Clock::time_point> hold_until;  // when held output goes out at the latest
  // The window the client offered: the largest seen, the last seen, whether it has given window
  // back while the output was held at kInFlight (then the limit holds for the session) or the
  // limit was lifted, and since when the output has been held at the limit.
  uint32_t client_window = 0;
  std::optional<uint32_t> last_window;
  bool window_returned = false, in_flight_unlimited = false;
  std::optional<Clock::time_point> held_since;
  int exit_status = 0;
};

class Conn {
 public:
  Conn(std::shared_ptr<Server::State> state, ssh_session session, std::string peer, uint64_t id,
       std::stop_token stop)
      : state_(std::move(state)),
        lib_(state_->lib),
        session_(session),
        peer_(std::move(peer)),
        id_(id),
        stop_(std::move(stop)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ~Conn() {
    state_->forget(id_);
    for (auto& s : sessions_) {
      unregister(*s, s->in, s->in_events);
      unregister(*s, s->out, s->out_events);
      unregister(*s, s->err, s->err_events);
    }
    if (event_ != nullptr) {
      lib_->ssh_event_remove_session(event_, session_);
      lib_->ssh_event_free(event_);
    }
    lib_->ssh_disconnect(session_);
    lib_->ssh_free(session_);  // closes the socket and frees the channels
  }

  void Run() {
    auto limit = state_->cfg.Limits.handshake;
    auto deadline = Clock::now() + limit;
    // The key exchange runs blocking, bounded by the session time-out; the login that follows
    // runs in the event loop against the rest of the same deadline.
    long sec = static_cast<long>(limit.count() / 1000);
    long usec = static_cast<long>(limit.count() % 1000) * 1000;
    lib_->ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &sec);
    lib_->ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &usec);

    // Each step of the key exchange tells the waiting list that the login moves on.
    ssh_callbacks_init(&session_callbacks_);
    session_callbacks_.userdata = this;
    session_callbacks_.connect_status_function = &Conn::onStatus;
    lib_->ssh_set_callbacks(session_, &session_callbacks_);
    ssh_callbacks_init(&server_callbacks_);
    server_callbacks_.userdata = this;
    server_callbacks_.auth_pubkey_function = &Conn::onAuthPubkey;
    server_callbacks_.channel_open_request_session_function = &Conn::onOpenSession;
    lib_->ssh_set_server_callbacks(session_, &server_callbacks_);
    lib_->ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);

    if (lib_->ssh_handle_key_exchange(session_) != SSH_OK) return;
    state_->progress(id_, WaitingLogins::Stage::kLoggingIn);
    lib_->ssh_set_blocking(session_, 0);
    event_ = lib_->ssh_event_new();
    if (event_ == nullptr || lib_->ssh_event_add_session(event_, session_) != SSH_OK) return;
    while (!authenticated_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms || stop_.stop_requested()) return;
      if (lib_->ssh_event_dopoll(event_, static_cast<int>(left.count()) + 1) == SSH_ERROR ||
          closed())
        return;
      if (failed_attempts_ >= state_->cfg.Limits.auth_tries) return endTooManyFailures();
    }
    state_->forget(id_);
    base::Logf("git connection from {} (key {})", peer_, base::Quote(key_name_));
    next_key_check_ = Clock::now() + state_->cfg.Limits.key_check;
    serve();
    if (revoked_) return endRevoked();
    if (stop_.stop_requested()) return endStopped();
    finishAbandoned();
  }

 private:
  // endTooManyFailures takes the connection off the waiting list at once, so that its farewell,
  // which may take a while, holds no place there to count against its address and the list,
  // and tells the client why its connection ends. libssh writes only once its poll has found
  // the socket writable, and ssh_disconnect closes the socket right after it queued the
  // farewell: the farewell leaves only when nothing else waits to be written and the socket is
  // known to be writable, which the poll is run until (for a moment at most). The client's next
  // attempt may be on its way already: closing with it unread would reset the connection, which
  // can overtake the farewell, so a second descriptor keeps the socket open until the client
  // closes its side.
  void endTooManyFailures() {
    state_->forget(id_);
    base::UniqueFd socket(::fcntl(lib_->ssh_get_fd(session_), F_DUPFD_CLOEXEC, 0));
    lib_->ssh_session_set_disconnect_message(session_, "Too many authentication failures");
    const auto until = Clock::now() + std::chrono::milliseconds(kFarewellMs);
    while (Clock::now() < until) {
      bool queued = (lib_->ssh_get_status(session_) & SSH_WRITE_PENDING) != 0;
      bool waiting = (lib_->ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
      if (!queued && !waiting) break;
      if (lib_->ssh_event_dopoll(event_, 50) == SSH_ERROR) break;
    }
    lib_->ssh_disconnect(session_);
    if (!socket.Valid()) return;
    ::shutdown(socket.Get(), SHUT_WR);
    char buf[4096];
    for (auto left = until - Clock::now(); left > 0ms; left = until - Clock::now()) {
      pollfd p{socket.Get(), POLLIN, 0};
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      if (::poll(&p, 1, ms) <= 0) break;
      if (::read(socket.Get(), buf, sizeof buf) <= 0) break;
    }
  }

  bool closed() const {
    int status = lib_->ssh_get_status(session_);
    return (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || lib_->ssh_is_connected(session_) == 0;
  }

  // matchKey names the access key whose wire encoding equals the offered key's. The keys folder
  // is looked at again for every attempt, so added and removed keys count at once.
  struct Match {
    std::string name, blob;
  };
  std::optional<Match> matchKey(ssh_key offered) {
    const std::string dir = base::JoinPath(state_->cfg.DataDir, "keys");
    auto keys = LoadAuthorizedKeys(dir);
    if (!keys) return std::nullopt;
    LogUnusableKeys(dir, *keys);
    char* b64 = nullptr;
    if (lib_->ssh_pki_export_pubkey_base64(offered, &b64) != SSH_OK) return std::nullopt;
    auto blob = base::DecodeBase64(b64);
    lib_->ssh_string_free_char(b64);
    if (!blob) return std::nullopt;
    for (const auto& [name, key] : keys->keys) {
      if (key.blob == *blob) return Match{.name = name, .blob = std::move(*blob)};
    }
    return std::nullopt;
  }

  // KeyNow is what the key the connection logged in with is worth now.
  enum class KeyNow { kValid, kGone, kUnknown };
  struct KeyLook {
    KeyNow now;
    std::string error;  // why it is unknown
  };
  // lookAtKey reads the connection's key file again: removed, or holding another key (replaced
  // under the same name), it no longer lets this connection in. A failed read tells nothing.
  KeyLook lookAtKey() const {
    auto key = ReadKey(state_->cfg.DataDir, key_name_);
    if (!key) return {KeyNow::kUnknown, key.error().message};
    if (!*key || (*key)->blob != key_blob_) return {KeyNow::kGone, ""};
    return {KeyNow::kValid, ""};
  }

  void revoke() {
    if (revoked_) return;
    revoked_ = true;
    base::Logf("gitserver: key {} is no longer authorized; ending its connection from {}",
               base::Quote(key_name_), peer_);
  }

  // checkKeyWhenDue looks at the key and its app list once its interval has passed. The list
  // is read first, as at a command's start, so that a key found still there is judged by its
  // own list. A list that cannot be read tells nothing: what runs goes on.
  void checkKeyWhenDue() {
    auto now = Clock::now();
    if (now < next_key_check_) return;
    next_key_check_ = now + state_->cfg.Limits.key_check;
    auto acl = KeyACL(state_->cfg.DataDir, key_name_);
    if (lookAtKey().now == KeyNow::kGone) return revoke();
    if (acl && *acl) withdraw(**acl);
  }

  // withdraw kills the running commands of the apps no longer on the key's list: a push then
  // moves no ref and calls no callback, and its session is told why. The connection goes on.
  void withdraw(const std::vector<std::string>& allowed) {
    for (auto& sp : sessions_) {
      Session& s = *sp;
      if (s.phase != Session::Phase::kRunning || s.withdrawn ||
          std::find(allowed.begin(), allowed.end(), s.git.app) != allowed.end())
        continue;
      base::Logf(
          "gitserver: key {} is no longer authorized for app {}; stopping its git {} from {}",
          base::Quote(key_name_), base::Quote(s.git.app), s.git.service, peer_);
      s.withdrawn = true;
      s.child.Kill(SIGKILL);  // its output ends, and the loop reaps it
    }
  }

  std::string noLongerAuthorized() const {
    return fmt::format("key {} is no longer authorized", base::Quote(key_name_));
  }

  // endRevoked ends a connection whose key is gone: its running commands are killed (a push
  // then moves no ref and calls no callback), every session is told why and gets its exit
  // status, and the connection closes.
  void endRevoked() {
    for (auto& sp : sessions_) {
      Session& s = *sp;
      if (s.phase == Session::Phase::kRunning) {
        killCommand(s);
        if (s.exit_status != 0) refuse(s, noLongerAuthorized());
      } else if (s.phase == Session::Phase::kWaiting) {
        refuse(s, noLongerAuthorized());
      }
      if (s.phase == Session::Phase::kFinishing) {
        flush(s);
        lib_->ssh_channel_request_send_exit_status(s.channel, s.exit_status);
        lib_->ssh_channel_close(s.channel);
        s.phase = Session::Phase::kDone;
      }
    }
    lib_->ssh_blocking_flush(session_, kFarewellMs);
  }

  // endStopped ends a connection because the server stops: its running commands are killed (a
  // push cut off before git took its pack moves no ref) and the connection closes without more
  // words, as it would with the daemon gone.
  void endStopped() {
    for (auto& sp : sessions_) {
      if (sp->phase == Session::Phase::kRunning) killCommand(*sp);
    }
  }

  // killCommand kills a session's running command and reaps it.
  void killCommand(Session& s) {
    s.child.Kill(SIGKILL);
    unregister(s, s.out, s.out_events);
    unregister(s, s.err, s.err_events);
    s.out.Reset();
    s.err.Reset();
    reap(s);
  }

  // libssh tells the steps of the key exchange as a share of the whole: the client's version
  // line has come at 0.4, the keys are agreed at 1.
  static void onStatus(void* userdata, float status) {
    auto* self = static_cast<Conn*>(userdata);
    self->state_->progress(self->id_, status >= 1      ? WaitingLogins::Stage::kLoggingIn
                                      : status >= 0.4f ? WaitingLogins::Stage::kVersion
                                                       : WaitingLogins::Stage::kConnected);
  }

  static int onAuthPubkey(ssh_session, const char*, ssh_key key, char signature_state,
                          void* userdata) {
    auto* self = static_cast<Conn*>(userdata);
    self->state_->progress(self->id_, WaitingLogins::Stage::kLoggingIn);
    // A request without a signature only asks whether the key would do: a match is answered
    // "key acceptable" and logs nobody in. Only a request whose signature libssh has verified
    // logs in; a signature that failed to verify is refused like an unknown key.
    // Once the failed attempts reach the limit, the login loop ends the connection; until then
    // no more keys are looked at.
    if (self->failed_attempts_ >= self->state_->cfg.Limits.auth_tries) return SSH_AUTH_DENIED;
    if (signature_state != SSH_PUBLICKEY_STATE_NONE &&
        signature_state != SSH_PUBLICKEY_STATE_VALID) {
      ++self->failed_attempts_;
      return SSH_AUTH_DENIED;
    }
    auto match = self->matchKey(key);
    if (!match) {
      ++self->failed_attempts_;
      return SSH_AUTH_DENIED;
    }
    if (signature_state == SSH_PUBLICKEY_STATE_VALID) {
      self->key_name_ = std::move(match->name);
      self->key_blob_ = std::move(match->blob);
      self->authenticated_ = true;
    }
    return SSH_AUTH_SUCCESS;
  }

  static ssh_channel onOpenSession(ssh_session session, void* userdata) {
    auto* self = static_cast<Conn*>(userdata);
    if (!self->authenticated_ || self->revoked_) return nullptr;
    // A session past the connection's limit is opened only to be told why it ends. Those the
    // client has not closed yet on its side stay until it does, as many again at most; past
    // them a new one is refused without words.
    const size_t limit = self->state_->cfg.Limits.sessions_per_conn;
    if (self->sessions_.size() >= 2 * limit) return nullptr;
    const auto open = static_cast<size_t>(
        std::count_if(self->sessions_.begin(), self->sessions_.end(),
                      [](const auto& s) { return s->phase != Session::Phase::kDone; }));
    ssh_channel channel = self->lib_->ssh_channel_new(session);
    if (channel == nullptr) return nullptr;
    auto s = std::make_unique<Session>();
    s->channel = channel;
    ssh_callbacks_init(&s->callbacks);
    s->callbacks.userdata = s.get();
    s->callbacks.channel_exec_request_function = &Conn::onExec;
    s->callbacks.channel_env_request_function = &Conn::onEnv;
    s->callbacks.channel_close_function = &Conn::onClose;
    self->lib_->ssh_set_channel_callbacks(channel, &s->callbacks);
    if (open >= limit)
      self->refuse(*s, fmt::format("too many sessions on one connection (at most {})", limit));
    self->sessions_.push_back(std::move(s));
    return channel;
  }

  // The callbacks only record what arrived; the loop acts on it between polls.
  static int onExec(ssh_session, ssh_channel, const char* command, void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    if (s->exec_seen) return 1;  // one command per session
    s->exec_seen = true;
    s->command = command != nullptr ? command : "";
    return 0;
  }

  // Git asks for a newer wire protocol through GIT_PROTOCOL; it is the one variable taken, and
  // only before the command starts.
  static int onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    if (s->exec_seen || name == nullptr || std::string_view(name) != "GIT_PROTOCOL") return 1;
    s->git_protocol = value != nullptr ? value : "";
    return 0;
  }

  static void onClose(ssh_session, ssh_channel, void* userdata) {
    static_cast<Session*>(userdata)->remote_closed = true;
  }

  // The poll found one of the child's pipes ready: the loop does the I/O after the poll.
  static int onFdEvent(socket_t fd, int, void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    if (fd == s->out.Get()) s->out_ready = true;
    if (fd == s->err.Get()) s->err_ready = true;
    return 0;
  }

  void setEvents(Session& s, base::UniqueFd& fd, short& registered, short wanted) {
    if (!fd.Valid() || registered == wanted) return;
    if (registered != 0) lib_->ssh_event_remove_fd(event_, fd.Get());
    registered = 0;
    if (wanted != 0 &&
        lib_->ssh_event_add_fd(event_, fd.Get(), wanted, &Conn::onFdEvent, &s) == SSH_OK) {
      registered = wanted;
    }
  }

  void unregister(Session& s, base::UniqueFd& fd, short& registered) {
    setEvents(s, fd, registered, 0);
  }

  void closeFd(Session& s, base::UniqueFd& fd, short& registered) {
    unregister(s, fd, registered);
    fd.Reset();
  }

  void serve() {
    while (!closed() && !stop_.stop_requested()) {
      checkKeyWhenDue();
      // Sessions are only added (by the open callback) while this runs, never removed, so the
      // iteration stays valid.
      for (auto& s : sessions_) step(*s);
      if (revoked_ || closed()) break;
      dropEnded();
      for (auto& s : sessions_) {
        setEvents(*s, s->in, s->in_events, !s->to_child.empty() ? POLLOUT : 0);
        setEvents(*s, s->out, s->out_events, s->to_out.size() < kBufferLimit ? POLLIN : 0);
        setEvents(*s, s->err, s->err_events, s->to_err.size() < kBufferLimit ? POLLIN : 0);
      }
      if (lib_->ssh_event_dopoll(event_, pollTimeout()) == SSH_ERROR) break;
    }
  }

  // dropEnded lets go of the sessions closed on both sides: a connection that runs one command
  // after another, or is refused one session after another, holds only those still open.
  void dropEnded() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& s = **it;
      if (s.phase != Session::Phase::kDone || !s.remote_closed) {
        ++it;
        continue;
      }
      lib_->ssh_remove_channel_callbacks(s.channel, &s.callbacks);
      lib_->ssh_channel_free(s.channel);
      it = sessions_.erase(it);
    }
  }

  int pollTimeout() const {
    auto wait = std::chrono::milliseconds(1000);
    auto now = Clock::now();
    auto until = [&](Clock::time_point t) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now);
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    };
    until(next_key_check_);
    for (const auto& s : sessions_) {
      if (s->hold_until) until(*s->hold_until);
      if (s->held_since) until(*s->held_since + kInFlightWait);
    }
    return static_cast<int>(wait.count());
  }

  void step(Session& s) {
    if (s.command) {
      std::string text = std::move(*s.command);
      s.command.reset();
      if (s.phase == Session::Phase::kWaiting) start(s, text);  // not when refused already
    }
    if (s.phase == Session::Phase::kWaiting && s.remote_closed) {
      // The client gave up on the session without a command.
      lib_->ssh_channel_close(s.channel);
      s.phase = Session::Phase::kDone;
    }
    if (s.phase == Session::Phase::kRunning) {
      pump(s);
      if (!s.out.Valid() && !s.err.Valid()) reap(s);
    }
    if (s.phase == Session::Phase::kFinishing) {
      flush(s);
      if (s.to_out.empty() && s.to_err.empty()) {
        lib_->ssh_channel_request_send_exit_status(s.channel, s.exit_status);
        lib_->ssh_channel_close(s.channel);
        s.phase = Session::Phase::kDone;
      }
    }
  }

  void refuse(Session& s, const std::string& message) {
    s.to_err.clear();
    s.to_err.append("stavelin: " + message + "\n");
    s.exit_status = 1;
    s.phase = Session::Phase::kFinishing;
  }

  void start(Session& s, const std::string& text) {
    const Config& cfg = state_->cfg;
    auto cmd = parseGitCommand(text);
    if (!cmd) return refuse(s, cmd.error().message);
    // The list is read before the key is looked at: a removal takes the key first and then its
    // list, so a key found still there was read with its own list, never with the absence of
    // one (which would allow every app).
    // A failed read is told in the log; the client learns what failed, not where the data
    // directory is.
    auto acl = KeyACL(cfg.DataDir, key_name_);
    if (!acl) {
      base::Logf("gitserver: key {}: {}", base::Quote(key_name_), acl.error().message);
      return refuse(s,
                    fmt::format("the app list of key {} cannot be read (the daemon's log says why)",
                                base::Quote(key_name_)));
    }
    auto key = lookAtKey();
    if (key.now == KeyNow::kUnknown) {
      base::Logf("gitserver: key {}: {}", base::Quote(key_name_), key.error);
      return refuse(s, fmt::format("key {} cannot be read (the daemon's log says why)",
                                   base::Quote(key_name_)));
    }
    if (key.now == KeyNow::kGone) {
      revoke();
      return refuse(s, noLongerAuthorized());
    }
    const std::optional<std::vector<std::string>>& allowed = *acl;
    if (allowed && std::find(allowed->begin(), allowed->end(), cmd->app) == allowed->end()) {
      return refuse(s, fmt::format("key {} is not authorized for app {}", base::Quote(key_name_),
                                   base::Quote(cmd->app)));
    }
    std::string repo = RepoPath(cfg.DataDir, cmd->app);
    if (!base::IsDir(repo)) {
      return refuse(s, fmt::format("no such app {} (create it with: stavelin apps create {})",
                                   base::Quote(cmd->app), cmd->app));
    }
    if (!state_->takeCommand(key_name_)) {
      return refuse(s, fmt::format("too many git commands running for key {} (at most {} at once)",
                                   base::Quote(key_name_), cfg.Limits.commands_per_key));
    }
    s.slot.emplace(state_, key_name_);
    s.git = *cmd;
    s.repo = repo;
    s.snapshots = cmd->service == "receive-pack" && cfg.OnPush != nullptr;
    if (s.snapshots) {
      s.before = snapshotRefs(repo);
      if (auto r = ensureHooks(repo, cmd->app); !r) {
        base::Logf("gitserver: installing hooks for {}: {}", cmd->app, r.error().message);
      }
    }
    base::Logf("git {} {}", cmd->service, cmd->app);

    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    std::vector<std::string> env = {std::string("PATH=") + (path ? path : ""),
                                    std::string("HOME=") + (home ? home : "")};
    // The push hook builds the image: it must reach the engine the daemon was pointed at (a
    // private engine names itself only through these), not the machine's default socket.
    for (const char* name : {"DOCKER_HOST", "DOCKER_CONTEXT"}) {
      if (const char* v = std::getenv(name); v != nullptr)
        env.push_back(fmt::format("{}={}", name, v));
    }
    if (s.git_protocol) env.push_back("GIT_PROTOCOL=" + *s.git_protocol);
    auto child =
        base::Child::Start(base::Child::Options{.argv = tiedToDaemon({"git", cmd->service, repo}),
                                                .env = env,
                                                .pipe_stdin = true,
                                                .pipe_stdout = true,
                                                .pipe_stderr = true,
                                                .new_process_group = true,
                                                .timeout = kGitSessionLimit});
    if (!child) {
      s.slot.reset();
      return refuse(s, fmt::format("git {} failed: {}", cmd->service, child.error().message));
    }
    s.child = std::move(*child);
    s.in = base::UniqueFd(::fcntl(s.child.StdinFd(), F_DUPFD_CLOEXEC, 0));
    s.child.CloseStdin();
    s.out = s.child.TakeStdout();
    s.err = s.child.TakeStderr();
    for (int fd : {s.in.Get(), s.out.Get(), s.err.Get()}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    s.out_ready = s.err_ready = true;
    s.phase = Session::Phase::kRunning;
  }

  // pump moves what is ready between the channel and the child, without ever blocking.
  void pump(Session& s) {
    // Client to child, read straight into the queue. Once the child has closed its input, the
    // client's data is dropped.
    while (s.to_child.size() < kBufferLimit) {
      char* to = s.to_child.space(kChunk);
      int n = lib_->ssh_channel_read_nonblocking(s.channel, to, kChunk, 0);
      if (n <= 0) break;
      if (s.in.Valid()) s.to_child.added(static_cast<size_t>(n));
    }
    while (s.in.Valid() && !s.to_child.empty()) {
      ssize_t w = ::write(s.in.Get(), s.to_child.data(), s.to_child.size());
      if (w > 0) {
        s.to_child.take(static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) {
        closeFd(s, s.in, s.in_events);  // the child stopped reading (EPIPE)
        s.to_child.clear();
      }
      break;
    }
    if (s.in.Valid() && s.to_child.empty() && lib_->ssh_channel_is_eof(s.channel))
      closeFd(s, s.in, s.in_events);

    // Child to client: read what the queues take from the pipes the poll found ready, then
    // send what the window takes.
    auto drain = [&](base::UniqueFd& fd, short& registered, bool& ready, Queue& sink) {
      while (fd.Valid() && ready && sink.size() < kBufferLimit) {
        ssize_t n = ::read(fd.Get(), sink.space(kChunk), kChunk);
        if (n > 0) {
          sink.added(static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          ready = false;
          break;
        }
        closeFd(s, fd, registered);  // end of file
      }
    };
    drain(s.out, s.out_events, s.out_ready, s.to_out);
    drain(s.err, s.err_events, s.err_ready, s.to_err);
    auto now = Clock::now();
    if (s.to_out.size() < kPacket && s.out.Valid() && !s.to_out.empty()) {
      if (!s.hold_until) s.hold_until = now + kHold;
      if (now < *s.hold_until) {
        send(s, s.to_err, true);  // messages go out at once
        return;
      }
    }
    flush(s);
  }

  void flush(Session& s) {
    s.hold_until.reset();
    send(s, s.to_out, false);
    send(s, s.to_err, true);
  }

  // send writes what the client's window takes, keeping what the client has not yet taken
  // below kInFlight while that limit holds.
  void send(Session& s, Queue& data, bool is_stderr) {
    while (!data.empty()) {
      uint32_t window = lib_->ssh_channel_window_size(s.channel);
      // Window that comes back while the output is held at the limit shows that this client
      // gives window back before the limit is reached.
      if (s.held_since && s.last_window && window > *s.last_window) s.window_returned = true;
      s.last_window = window;
      s.client_window = std::max(s.client_window, window);
      auto size = static_cast<uint32_t>(std::min(data.size(), kChunk));
      if (!s.in_flight_unlimited) {
        uint32_t in_flight = s.client_window - window;
        if (in_flight >= kInFlight && !holdAtLimit(s)) return;
        if (in_flight < kInFlight) {
          s.held_since.reset();
          size = std::min(size, kInFlight - in_flight);
        }
      }
      int n = is_stderr ? lib_->ssh_channel_write_stderr(s.channel, data.data(), size)
                        : lib_->ssh_channel_write(s.channel, data.data(), size);
      if (n == SSH_ERROR) {
        data.clear();  // the channel is gone; the command still runs to its end
        return;
      }
      if (n <= 0) return;  // the window is full; the client's adjust wakes the loop
      data.take(static_cast<size_t>(n));
      s.last_window = lib_->ssh_channel_window_size(s.channel);
    }
  }

  // holdAtLimit is called with the output at kInFlight: it tells whether to go on sending,
  // which is when the hold has outlasted kInFlightWait for a client that has never given
  // window back while held (the limit is then lifted for good).
  bool holdAtLimit(Session& s) {
    if (s.window_returned) return false;  // the client's adjust wakes the loop
    auto now = Clock::now();
    if (!s.held_since) s.held_since = now;
    if (now - *s.held_since < kInFlightWait) return false;  // the poll's time-out wakes the loop
    s.in_flight_unlimited = true;
    s.held_since.reset();
    return true;
  }

  // reap ends a command whose output has ended: its exit status, and the callback when the
  // push moved main.
  void reap(Session& s) {
    closeFd(s, s.in, s.in_events);
    auto waited = s.child.Wait();
    s.slot.reset();
    s.phase = Session::Phase::kFinishing;
    if (!waited) {
      s.to_err.append(
          fmt::format("stavelin: git {} failed: {}\n", s.git.service, waited.error().message));
      s.exit_status = 1;
      return;
    }
    if (waited->signal != 0 && s.withdrawn) {
      s.to_err.append(fmt::format("stavelin: key {} is no longer authorized for app {}\n",
                                  base::Quote(key_name_), base::Quote(s.git.app)));
      s.exit_status = 1;
      return;
    }
    if (waited->signal != 0) {
      s.exit_status = -1;  // sent as 4294967295
      return;
    }
    s.exit_status = waited->code;
    // Git can end well although nothing moved (a client that left mid-push, a refused update),
    // so the decision rests on the branch heads before and after.
    if (waited->code == 0 && s.snapshots) {
      std::string before = refValue(s.before, "refs/heads/main");
      std::string after = refValue(snapshotRefs(s.repo), "refs/heads/main");
      if (!after.empty() && after != before) announceDeploy(s, after);
    }
  }

  // announceDeploy hands a push that moved main to the callback and tells the pusher what came
  // of it: only the callback knows whether the deploy follows. The push is kept either way.
  void announceDeploy(Session& s, const std::string& commit) {
    auto queued = state_->cfg.OnPush(s.git.app, commit, key_name_);
    std::string short_id = commit.substr(0, 12);
    s.to_err.append(queued ? fmt::format("stavelin: deploying {} ({})\n", s.git.app, short_id)
                           : fmt::format("stavelin: {} ({}) was not queued for deploy: {}\n",
                                         s.git.app, short_id, queued.error().message));
  }

  // finishAbandoned lets the commands of a connection that went away run to their end, so a
  // push that git accepted is still deployed.
  void finishAbandoned() {
    for (auto& sp : sessions_) {
      Session& s = *sp;
      if (s.phase != Session::Phase::kRunning) continue;
      closeFd(s, s.in, s.in_events);
      unregister(s, s.out, s.out_events);
      unregister(s, s.err, s.err_events);
      char buf[kChunk];
      bool killed = false;
      while (s.out.Valid() || s.err.Valid()) {
        pollfd fds[2];
        nfds_t n = 0;
        for (base::UniqueFd* fd : {&s.out, &s.err}) {
          if (fd->Valid()) fds[n++] = pollfd{fd->Get(), POLLIN, 0};
        }
        // A key removed meanwhile, or the server's stop, ends what the connection left running.
        if (!revoked_) checkKeyWhenDue();
        if ((revoked_ || stop_.stop_requested()) && !killed) {
          s.child.Kill(SIGKILL);
          killed = true;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_key_check_ - Clock::now());
        int timeout = revoked_ ? -1 : static_cast<int>(std::max(wait, 0ms).count());
        if (::poll(fds, n, timeout) < 0 && errno != EINTR) break;
        for (base::UniqueFd* fd : {&s.out, &s.err}) {
          if (!fd->Valid()) continue;
          ssize_t got = ::read(fd->Get(), buf, sizeof buf);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) fd->Reset();
        }
      }
      s.out.Reset();
      s.err.Reset();
      reap(s);
    }
  }

  std::shared_ptr<Server::State> state_;
  const Libssh* lib_;
  ssh_session session_;
  std::string peer_;
  uint64_t id_;           // the connection's place on the waiting list
  std::stop_token stop_;  // the server's stop
  ssh_event event_ = nullptr;
  ssh_callbacks_struct session_callbacks_{};
  ssh_server_callbacks_struct server_callbacks_{};
  bool authenticated_ = false;
  size_t failed_attempts_ = 0;  // public-key attempts refused
  std::string key_name_;
  std::string key_blob_;  // the wire encoding of the key it logged in with
  // Set once the key is found gone: the connection takes no more commands and ends.
  bool revoked_ = false;
  Clock::time_point next_key_check_{};
  std::list<std::unique_ptr<Session>> sessions_;
};

// Accept errors that no pause mends: the listener itself is unusable.
bool permanentAcceptError(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT;
}

// TurnedAway counts the connections refused or closed to make room, so that a flood of them is
// logged as a line a minute rather than a line each.
struct TurnedAway {
  std::chrono::milliseconds interval;
  size_t slow = 0, dropped = 0, full = 0;  // refused
  size_t evicted = 0, stalled = 0;         // closed while waiting
  std::string latest;                      // the address of the latest one
  std::optional<Clock::time_point> logged;

  [[nodiscard]] bool any() const { return slow + dropped + full + evicted + stalled > 0; }
  [[nodiscard]] bool due(Clock::time_point now) const {
    return any() && (!logged || now - *logged >= interval);
  }
  // until is how long the poll of the listener may wait before the counts are due.
  [[nodiscard]] int until(Clock::time_point now) const {
    if (!any()) return -1;
    if (!logged) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*logged + interval - now);
    return static_cast<int>(std::max(left, 0ms).count());
  }
  void count(const WaitingLogins::Closed& c) {
    ++(c.to_make_room ? evicted : stalled);
    latest = c.address;
  }
  void log(Clock::time_point now, const WaitingLogins& logins, const ServeLimits& limits) {
    base::Logf(
        "gitserver: refused {} new connection(s) ({} from addresses with {} stalled logins, {} "
        "dropped early, {} with no room) and closed {} waiting login(s) ({} to make room, {} "
        "stalled past their address's share); {} waiting to log in, {} of them stalled; the "
        "latest turned away from {}",
        slow + dropped + full, slow, limits.slow_per_address, dropped, full, evicted + stalled,
        evicted, stalled, logins.Size(), logins.Stalled(), latest);
    slow = dropped = full = evicted = stalled = 0;
    logged = now;
  }
};

// refuseNow closes a connection turned away before any work is spent on it; the reset leaves
// no connection of a flood in TIME_WAIT.
void refuseNow(int fd) {
  linger now{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

// closeWaiting shuts down the logins taken off the waiting list whose sockets are still open:
// their threads see the end of the stream and close them.
void closeWaiting(const std::vector<WaitingLogins::Closed>& closed, TurnedAway& away) {
  for (const auto& c : closed) {
    c.socket.ShutDown();
    away.count(c);
  }
}

// admit decides on a new connection: its place on the waiting list, or none when it was turned
// away (and closed).
std::optional<uint64_t> admit(Server::State& state, int fd, const std::string& key,
                              const std::string& peer, TurnedAway& away) {
  std::lock_guard lock(state.mu);
  auto now = Clock::now();
  auto a = state.logins->Admit(fd, key, now);
  closeWaiting(a.closed, away);
  switch (a.verdict) {
    case WaitingLogins::Verdict::kAdmitted:
      break;
    case WaitingLogins::Verdict::kOverAddressLimit:
      ++away.slow;
      break;
    case WaitingLogins::Verdict::kDroppedEarly:
      ++away.dropped;
      break;
    case WaitingLogins::Verdict::kFull:
      ++away.full;
      break;
  }
  if (a.verdict != WaitingLogins::Verdict::kAdmitted) {
    refuseNow(fd);
    away.latest = peer;
  }
  if (away.due(now)) away.log(now, *state.logins, state.cfg.Limits);
  if (a.verdict != WaitingLogins::Verdict::kAdmitted) return std::nullopt;
  return a.id;
}

void handleConn(std::shared_ptr<Server::State> state, ssh_session session, std::string peer,
                uint64_t id, std::stop_token stop) {
  try {
    Conn conn(std::move(state), session, peer, id, std::move(stop));
    conn.Run();
  } catch (...) {
    base::Logf("gitserver: connection from {} failed unexpectedly", peer);
  }
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

base::Result<Server> New(Config cfg) {
  if (cfg.Addr.empty()) cfg.Addr = ":2222";
  auto loaded = LoadLibssh();
  if (!loaded) return std::unexpected(loaded.error());
  const Libssh* lib = *loaded;
  auto key = loadOrGenerateHostKey(cfg.DataDir);
  if (!key) return base::WrapFail(key.error(), "host key");
  auto state = std::make_shared<Server::State>();
  state->lib = lib;
  state->logins.emplace(cfg.Limits, [s = state.get()] {
    return std::uniform_real_distribution<double>(0, 1)(s->rng);
  });
  state->cfg = std::move(cfg);
  state->bind = lib->ssh_bind_new();
  if (state->bind == nullptr) {
    lib->ssh_key_free(*key);
    return base::Fail("ssh: out of memory");
  }
  bool no = false;
  lib->ssh_bind_options_set(state->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  // libssh sends "SSH-2.0-" and this text as the identification.
  lib->ssh_bind_options_set(state->bind, SSH_BIND_OPTIONS_BANNER, "stavelin-git");
  // The bind takes the key over.
  if (lib->ssh_bind_options_set(state->bind, SSH_BIND_OPTIONS_IMPORT_KEY, *key) != SSH_OK) {
    lib->ssh_key_free(*key);
    return base::Failf("host key: {}", lib->ssh_get_error(state->bind));
  }
  return Server(std::move(state));
}

namespace {

// acceptLoop takes the connections until the stop or an unusable listener, each to a thread of
// its own in conns.
base::Error acceptLoop(const std::shared_ptr<Server::State>& state, const std::stop_token& stop,
                       int listen_fd, int wake_fd, base::OwnedTasks& conns) {
  // A child that stops reading must not end the daemon: writes to its pipe then fail with
  // EPIPE instead. Connection threads inherit the mask; children start with an empty one.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  // Non-blocking, so that a connection that is gone by the time it is taken never holds up the
  // loop; the poll waits for connections and for the turned-away counts to be due in the log.
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  auto pause = kAcceptPauseMin;
  TurnedAway away{.interval = state->cfg.Limits.log_interval};
  for (;;) {
    // The poll wakes for the counts of the log and for logins about to stall, which are
    // closed once past their address's share although no one else comes.
    int timeout = away.until(Clock::now());
    {
      std::lock_guard lock(state->mu);
      if (auto stall = state->logins->NextStall()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*stall - Clock::now());
        int ms = static_cast<int>(std::max(left, 0ms).count());
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    pollfd ready[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int polled = ::poll(ready, 2, timeout);
    if (stop.stop_requested()) return base::Error{.message = "git server stopped"};
    if (polled == 0) {
      std::lock_guard lock(state->mu);
      auto now = Clock::now();
      closeWaiting(state->logins->Age(now), away);
      if (away.due(now)) away.log(now, *state->logins, state->cfg.Limits);
      continue;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      auto failed = base::Wrap(base::Errno("accept4", err), "accept tcp " + state->cfg.Addr);
      if (permanentAcceptError(err)) return failed;
      // Out of descriptors or memory passes once connections end; until then accepting again
      // at once would only spin. The connection waits in the backlog meanwhile.
      base::Logf("gitserver: {} (retrying in {})", failed.message, base::FormatDuration(pause));
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kAcceptPauseMax);
      continue;
    }
    pause = kAcceptPauseMin;
    // Whether the connection may wait to log in is decided first: one turned away costs no
    // more than its accept.
    std::string address = formatAddress(peer);
    auto id = admit(*state, fd, addressKey(peer), address, away);
    if (!id) continue;
    int on = 1, idle = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Keep-alive probes find clients that vanished without closing.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);

    ssh_session session = state->lib->ssh_new();
    if (session == nullptr) {
      state->forget(*id);
      ::close(fd);
      continue;
    }
    if (state->lib->ssh_bind_accept_fd(state->bind, session, fd) != SSH_OK) {
      state->forget(*id);
      if (state->lib->ssh_get_fd(session) != fd) ::close(fd);
      state->lib->ssh_free(session);
      continue;
    }
    try {
      conns.Start([state, session, address = std::move(address), id = *id](std::stop_token st) {
        handleConn(state, session, address, id, std::move(st));
      });
    } catch (...) {
      state->forget(*id);
      state->lib->ssh_free(session);  // no thread to serve it: drop the connection
    }
  }
}

}  // namespace

base::Error Server::ListenAndServe(std::stop_token stop) {
  auto listener = listenTCP(state_->cfg.Addr);
  if (!listener) return listener.error();
  // A stop wakes the loop through this pipe.
  int wake_fds[2];
  if (::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::Errno("pipe", errno);
  base::UniqueFd wake(wake_fds[0]), waker(wake_fds[1]);
  std::stop_callback on_stop(stop, [&] {
    const char byte = 0;
    (void)!::write(waker.Get(), &byte, 1);
  });
  // The connections' threads, each stopped and joined when the server stops.
  base::OwnedTasks conns;
  base::Error ended = acceptLoop(state_, stop, listener->Get(), wake.Get(), conns);
  listener->Reset();
  // Logins in progress are shut down at once (their threads see the end of the stream); the
  // logged-in connections see the stop.
  {
    std::lock_guard lock(state_->mu);
    for (const auto& socket : state_->logins->Sockets()) socket.ShutDown();
  }
  conns.Stop();
  return ended;
}

}  // namespace stavelin::gitserver
