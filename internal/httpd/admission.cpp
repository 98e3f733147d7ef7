// Admission: which connections hold a place, and whose place a new one takes.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "internal/httpd/httpd_internal.h"

namespace stavelin::httpd {

Peer peerOf(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return {.key = host, .text = host, .port = ntohs(a.sin_port)};
  }
  if (ss.ss_family != AF_INET6) return {.key = "?", .text = "?"};
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], host, sizeof host);
    return {.key = host, .text = host, .port = ntohs(a.sin6_port)};
  }
  ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  // One IPv6 client is commonly given a whole /64 and may use any address in it.
  in6_addr net = a.sin6_addr;
  std::memset(&net.s6_addr[8], 0, 8);
  char prefix[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &net, prefix, sizeof prefix);
  return {.key = std::string(prefix) + "/64", .text = host, .port = ntohs(a.sin6_port)};
}

std::variant<Slot*, std::string> Admission::Admit(const std::string& key, int fd) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  ageStartups(now);
  auto& count = by_key_[key];
  auto refuse = [&](std::string why) -> std::variant<Slot*, std::string> {
    if (count.conns == 0) by_key_.erase(key);
    return why;
  };
  if (count.slow >= limits_.slow_per_address) {
    return refuse(fmt::format("{} connections from the address yet to send a request", count.slow));
  }
  // The random drop falls on addresses that hold slow connections themselves: a client that
  // sends its requests, as a signed-in one does, is never dropped for the others'.
  if (slow_ >= limits_.drop_start && count.slow > 0 &&
      std::uniform_real_distribution<double>()(random_) < dropChance()) {
    return refuse(fmt::format("{} connections yet to send a request", slow_));
  }
  bool in_room = false;
  if (count.conns >= limits_.conns_per_address) {
    // The address makes room among its own connections only.
    if (!takeBack(pick(&key, now))) {
      return refuse(fmt::format("{} connections open from the address", count.conns));
    }
  } else if (conns_ - signed_in_ - in_room_ >= limits_.conns - limits_.signed_in_room ||
             conns_ >= limits_.conns) {
    // Places are taken only from addresses that hold more than this one, so a flood that
    // opens again whatever it loses takes places from itself, and a client that holds the
    // fewest, as a signed-in one does, comes first.
    if (!takeBack(pick(nullptr, now, count.conns))) {
      // The kept room is for an address that holds nothing but signed-in connections.
      if (conns_ >= limits_.conns || count.conns > count.signed_in) {
        return refuse(fmt::format("{} connections open", conns_));
      }
      in_room = true;
    }
  }
  // Owned by the connection, which gives it back through Leave.
  auto* slot = new Slot{.key = key, .fd = fd, .in_room = in_room, .since = now};
  slot->wait = startups_.insert(startups_.end(), slot);
  if (first_fresh_ == startups_.end()) first_fresh_ = slot->wait;
  ++conns_;
  ++count.conns;
  if (in_room) ++in_room_;
  return slot;
}

bool Admission::Busy(Slot* slot) {
  std::lock_guard lock(mu_);
  if (slot->taken_back) return false;
  unlist(slot);
  slot->state = Slot::State::kBusy;
  return true;
}

bool Admission::Idle(Slot* slot) {
  std::lock_guard lock(mu_);
  if (slot->taken_back) return false;
  slot->state = Slot::State::kIdle;
  slot->since = Clock::now();
  auto& list = slot->signed_in ? idle_signed_in_ : idle_;
  slot->wait = list.insert(list.end(), slot);
  return true;
}

void Admission::SignedIn(Slot* slot) {
  std::lock_guard lock(mu_);
  if (slot->taken_back || slot->signed_in) return;
  slot->signed_in = true;
  ++signed_in_;
  ++by_key_[slot->key].signed_in;
  if (slot->in_room) {
    slot->in_room = false;
    --in_room_;
  }
}

void Admission::Leave(Slot* slot) {
  {
    std::lock_guard lock(mu_);
    if (!slot->taken_back) release(slot);
  }
  delete slot;
}

double Admission::dropChance() const {
  if (limits_.drop_full <= limits_.drop_start) return limits_.drop_most;
  double over = static_cast<double>(slow_ - limits_.drop_start) /
                static_cast<double>(limits_.drop_full - limits_.drop_start);
  return limits_.drop_rate + (limits_.drop_most - limits_.drop_rate) * std::min(over, 1.0);
}

// ageStartups marks the startups past their grace as slow. startups_ is in the order of
// admission, so they are the ones before first_fresh_.
void Admission::ageStartups(Clock::time_point now) {
  while (first_fresh_ != startups_.end() && now - (*first_fresh_)->since >= limits_.startup_grace) {
    Slot* s = *first_fresh_;
    s->slow = true;
    ++slow_;
    ++by_key_[s->key].slow;
    ++first_fresh_;
  }
}

// pick chooses the connection whose place a new one takes: the slow startup that has waited
// longest, else the connection idle longest that has not signed in, once it has been idle for
// the grace of a startup (a client that sends its next request at once is never idle that
// long). With key, of key's own connections only; else of addresses that hold more than
// holding connections. A signed-in connection's place is never taken: a stranger could
// otherwise take a signed-in client's, and then every place it might come back to.
Slot* Admission::pick(const std::string* key, Clock::time_point now, size_t holding) {
  auto mine = [&](const Slot* s) {
    if (key != nullptr) return s->key == *key;
    auto it = by_key_.find(s->key);
    return it != by_key_.end() && it->second.conns > holding;
  };
  for (Slot* s : startups_) {
    if (!s->slow) break;
    if (mine(s)) return s;
  }
  for (Slot* s : idle_) {
    if (now - s->since < limits_.startup_grace) break;
    if (mine(s)) return s;
  }
  return nullptr;
}

// takeBack ends the connection of slot, whose place is given to a new one at once.
bool Admission::takeBack(Slot* slot) {
  if (slot == nullptr) return false;
  release(slot);
  slot->taken_back = true;
  // Its thread wakes from its wait on the socket and finds its place gone.
  ::shutdown(slot->fd, SHUT_RDWR);
  ++taken_back_;
  return true;
}

void Admission::unlist(Slot* slot) {
  switch (slot->state) {
    case Slot::State::kStartup:
      if (slot->wait == first_fresh_) ++first_fresh_;
      if (slot->slow) {
        slot->slow = false;
        --slow_;
        --by_key_[slot->key].slow;
      }
      startups_.erase(slot->wait);
      break;
    case Slot::State::kIdle:
      (slot->signed_in ? idle_signed_in_ : idle_).erase(slot->wait);
      break;
    case Slot::State::kBusy:
      break;
  }
}

void Admission::release(Slot* slot) {
  unlist(slot);
  slot->state = Slot::State::kBusy;
  --conns_;
  if (slot->signed_in) --signed_in_;
  if (slot->in_room) --in_room_;
  auto it = by_key_.find(slot->key);
  if (it == by_key_.end()) return;
  if (slot->signed_in) --it->second.signed_in;
  if (--it->second.conns == 0) by_key_.erase(it);
}

}  // namespace stavelin::httpd
