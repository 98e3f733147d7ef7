#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/base/error.h"

namespace stavelin::gitserver {

// ServeLimits are the time limits of a connection and the bounds that keep a flood of clients
// from taking the daemon's threads and descriptors, or keeping others from logging in.
struct ServeLimits {
  // From connecting until logged in.
  std::chrono::milliseconds handshake{60000};
  // Connections waiting to log in at most. Each costs a thread and a descriptor until it has
  // logged in or its deadline passed; a full list makes room only at the cost of an address that
  // holds more than its share, and only of a login that never sent its version line or stalls.
  size_t startups = 256;
  // A login without progress for startup_grace (no version line, no step of the key exchange
  // or the login) while nothing it sent waits to be read is slow (stalled). Only slow logins
  // count against an address: one holding slow_per_address of them has its new connections
  // closed at once, and those of its slow logins that never sent a version line past that many
  // are closed. Past drop_start slow logins in all, a new connection from an address that
  // holds a slow one is closed at once at random, with the chance drop_rate rising to drop_most
  // at drop_full, as OpenSSH's MaxStartups does, so that no flood of them fills the list.
  std::chrono::milliseconds startup_grace{1000};
  size_t slow_per_address = 10;
  size_t drop_start = 16;
  size_t drop_full = 256;
  double drop_rate = 0.3;
  double drop_most = 1.0;
  // Public-key attempts that fail on one connection before it is closed (each costs a look at
  // every key); OpenSSH's MaxAuthTries is the same.
  size_t auth_tries = 6;
  // Sessions one logged-in connection holds open at once, as OpenSSH's MaxSessions, and git
  // commands one key runs at once over all its connections: each command is a process or two,
  // held for up to two hours by a client that sends nothing. A session past either is refused
  // with the reason.
  size_t sessions_per_conn = 10;
  size_t commands_per_key = 64;
  // How often a logged-in connection looks again at its access key. A connection whose key was
  // removed or replaced (by the API or by another process on the data directory) ends, and its
  // running commands with it.
  std::chrono::milliseconds key_check{1000};
  // Connections turned away are logged at most once in this interval, with their count.
  std::chrono::milliseconds log_interval{60000};
};

// Config is how the git server listens and where it keeps its keys and repositories.
struct Config {
  // TCP listen address: ":2222" (every interface), "127.0.0.1:2222", "[::1]:2222"; empty means
  // ":2222".
  std::string Addr;
  // Holds host_key, keys/ and repos/; used as given (it may be relative).
  std::string DataDir;
  // Called with the app, the new full commit id and the name of the access key that pushed,
  // after a push moved refs/heads/main, to queue its deploy. The pusher is told that the deploy
  // follows, or that it was not queued and the error's message, which names no path; either way
  // the push is kept. Without it pushes take no ref snapshots and leave the hooks as they are.
  std::function<base::Result<>(const std::string& app, const std::string& commit,
                               const std::string& key)>
      OnPush;
  ServeLimits Limits;
};

// Server is the SSH git server: public-key logins against keys/*.pub, one git-receive-pack or
// git-upload-pack command per session.
class Server {
 public:
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // ListenAndServe opens the listener and serves connections, each on a thread of its own that
  // the server owns, until the stop is requested. A failed accept that can pass (out of
  // descriptors or memory, a connection aborted) is logged and retried after a pause; it returns
  // when the listener cannot be opened or is unusable, with that error, and when the stop is
  // requested, with the error "git server stopped". Either way it returns once every connection
  // has ended: a stop closes the logins in progress and ends the logged-in connections with
  // their running commands, as the end of the daemon would.
  [[nodiscard]] base::Error ListenAndServe(std::stop_token stop = {});

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  friend base::Result<Server> New(Config cfg);
  std::shared_ptr<State> state_;
};

// New loads the host key (host_key in the data directory), making an Ed25519 key on first
// start. It opens no socket.
[[nodiscard]] base::Result<Server> New(Config cfg);

}  // namespace stavelin::gitserver
