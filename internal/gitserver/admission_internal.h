#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/gitserver/server.h"

namespace stavelin::gitserver {

// addressKey is what the waiting logins of a client are counted by: an IPv4 address (also one
// mapped into IPv6), or an IPv6 address's /64, since one IPv6 client is commonly given a whole
// /64 and may use any address in it.
[[nodiscard]] std::string addressKey(const sockaddr_storage& ss);

// WaitingLogins is the list of connections waiting to log in, with the count of each address.
// A login that makes no progress (no version line, no step of the key exchange or the login)
// for the startup grace, while nothing it sent waits to be read (which would make the server
// the slow one), is stalled; only stalled logins count against an address, so that any number
// of clients behind one address that log in as they should are let in. An address holding
// slow_per_address stalled logins has its new connections refused at once, and its stalled
// logins that never sent a version line past that many are closed. Past drop_start stalled
// logins in all, new connections of addresses holding a stalled one are refused at random, as
// OpenSSH's MaxStartups does, so that no flood fills the list. When the list is full, a new
// connection takes the place of a login of an address holding more than its share of the list
// (what each address would hold were the list shared evenly, the newcomer's address counted):
// one that never sent its version line (bytes of it that wait to be read count as sent), else a
// stalled one, the oldest first; with none such, it is refused. A client that logs in as it
// should is never the one that makes room. Not thread-safe.
class WaitingLogins {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { kAdmitted, kOverAddressLimit, kDroppedEarly, kFull };
  // Stage is how far a login has come.
  enum class Stage { kConnected, kVersion, kLoggingIn };
  // Socket is a waiting login's descriptor with the identity (device and inode) of the socket
  // it held when the login joined the list. libssh closes the socket of a handshake that fails
  // before the login's thread takes it off the list, and a newer connection may be given the
  // number meanwhile: only the login's own socket may be shut down, never that connection.
  struct Socket {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;  // 0: fstat could not tell, and the descriptor is never shut down
    // ShutDown shuts the socket down, so that its thread sees the end of the stream, while the
    // descriptor still holds that socket; it tells whether it did.
    bool ShutDown() const;
  };
  // Closed is a waiting login that was taken off the list for another, or for stalling past
  // its address's share: its socket is to be shut down.
  struct Closed {
    Socket socket;
    std::string address;
    bool to_make_room = false;  // else it stalled past its address's share
  };
  struct Admission {
    Verdict verdict = Verdict::kAdmitted;
    uint64_t id = 0;  // the place of an admitted connection
    std::vector<Closed> closed;
  };

  // uniform gives numbers in [0, 1) for the random refusals; unread tells whether bytes from
  // the client wait on a socket.
  WaitingLogins(ServeLimits limits, std::function<double()> uniform,
                std::function<bool(int fd)> unread = socketHasUnread);

  // Admit decides on a new connection from address (its addressKey); fd is kept for an
  // admitted one, with the identity of its socket, so that it can be shut down later to make
  // room. The logins closed meanwhile are in the answer.
  Admission Admit(int fd, const std::string& address, Clock::time_point now);
  // Age marks the logins without progress for the grace as stalled, and closes those past
  // their address's share.
  std::vector<Closed> Age(Clock::time_point now);
  // Progress tells that a login has come as far as stage, or taken a step within it.
  void Progress(uint64_t id, Stage stage, Clock::time_point now);
  // Forget takes a connection off the list (it logged in or ended); one that was closed to make
  // room is no longer there.
  void Forget(uint64_t id);

  [[nodiscard]] size_t Size() const { return waiting_.size(); }
  [[nodiscard]] size_t Stalled() const { return stalled_; }
  // NextStall is when a login not yet stalled would stall, for a caller that ages the list.
  [[nodiscard]] std::optional<Clock::time_point> NextStall() const;
  // Sockets are those of the connections waiting, for a server that stops.
  [[nodiscard]] std::vector<Socket> Sockets() const;
  [[nodiscard]] size_t Of(const std::string& address) const;
  [[nodiscard]] size_t StalledOf(const std::string& address) const;

  // socketHasUnread asks the kernel whether bytes wait to be read on a socket.
  static bool socketHasUnread(int fd);

 private:
  struct Entry {
    Socket socket;
    std::string address;
    Stage stage = Stage::kConnected;
    Clock::time_point since;  // admitted, or the last progress
    bool stalled = false;
  };
  struct Count {
    size_t waiting = 0, stalled = 0;
  };
  using Iterator = std::map<uint64_t, Entry>::iterator;

  [[nodiscard]] double dropChance() const;
  // pick chooses the login whose place a newcomer from address takes.
  [[nodiscard]] std::optional<Iterator> pick(const std::string& address);
  void unstall(Entry& e);
  void erase(Iterator it);

  ServeLimits limits_;
  std::function<double()> uniform_;
  std::function<bool(int)> unread_;
  std::map<uint64_t, Entry> waiting_;  // by arrival, oldest first
  std::map<std::string, Count> by_address_;
  size_t stalled_ = 0;
  uint64_t next_id_ = 0;
};

}  // namespace stavelin::gitserver
