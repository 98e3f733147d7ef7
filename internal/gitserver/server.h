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
  // Connections waiting to log in, in all and from one address. A new connection from an
  // address with none waiting, when the list is full, closes the login that has waited longest
  // of the address with the most waiting; one from an address with startups_per_address
  // waiting is closed at once. Past drop_start waiting logins, a new connection from an address
  // that already has one waiting is closed at once by chance: drop_rate at the start, rising
  // linearly to every one at startups.
  size_t startups = 64;
  size_t startups_per_address = 10;
  size_t drop_start = 16;
  double drop_rate = 0.3;
  // Public-key attempts that fail on one connection before it is closed (each costs a look at
  // every key); OpenSSH's MaxAuthTries is the same.
  size_t auth_tries = 6;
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
  // after a push moved refs/heads/main. Without it pushes take no ref snapshots and leave the
  // hooks as they are.
  std::function<void(const std::string& app, const std::string& commit, const std::string& key)>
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
