#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/gitserver/server.h"

namespace stavelin::gitserver {

// WaitingLogins is the list of connections waiting to log in, oldest first, with the count of
// each address. It decides who may join: one address can hold no more than its share, so that a
// flood from it leaves room for everyone else, and a busy list turns away the busy addresses
// first and at random, before it is full. A new address is never refused: when the list is full
// it takes the place of the oldest login of the address with the most waiting. Not thread-safe.
class WaitingLogins {
 public:
  enum class Verdict { kAdmitted, kOverAddressLimit, kDroppedEarly };
  struct Admission {
    Verdict verdict = Verdict::kAdmitted;
    uint64_t id = 0;                // the place of an admitted connection
    std::optional<int> evicted_fd;  // a waiting login closed to make room
    std::string evicted_address;
  };

  // uniform gives numbers in [0, 1) for the random refusals.
  WaitingLogins(ServeLimits limits, std::function<double()> uniform);

  // Admit decides on a new connection; fd is kept for an admitted one so that it can be shut
  // down later to make room.
  Admission Admit(int fd, const std::string& address);
  // Forget takes a connection off the list (it logged in or ended); one that was closed to make
  // room is no longer there.
  void Forget(uint64_t id);

  [[nodiscard]] size_t Size() const { return waiting_.size(); }
  // Fds are the descriptors of the connections waiting, for a server that stops.
  [[nodiscard]] std::vector<int> Fds() const;
  [[nodiscard]] size_t Of(const std::string& address) const;

 private:
  struct Entry {
    int fd;
    std::string address;
  };
  void erase(std::map<uint64_t, Entry>::iterator it);

  ServeLimits limits_;
  std::function<double()> uniform_;
  std::map<uint64_t, Entry> waiting_;  // by arrival, oldest first
  std::map<std::string, size_t> by_address_;
  uint64_t next_id_ = 0;
};

}  // namespace stavelin::gitserver
