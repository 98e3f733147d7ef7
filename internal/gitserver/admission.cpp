/*
 * Keys client addresses and decides which SSH logins may wait in the list of unfinished
 * handshakes. Admit first ages the list, marking logins idle past the grace as stalled, then
 * applies the per-address stalled limit, the random early drop and, when the list is full, a
 * victim chosen by pick. Progress clears a login's stall, and Forget or erase removes it. The
 * waiting_ map, the by_address_ counts and stalled_ are kept in step only through unstall and
 * erase. Closed logins are handed back to the caller, who shuts their sockets down through
 * Socket::ShutDown.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "internal/gitserver/admission_internal.h"

namespace stavelin::gitserver {

std::string addressKey(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return host;
  }
  if (ss.ss_family != AF_INET6) return "unknown";
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], host, sizeof host);
    return host;
  }
  in6_addr net = a.sin6_addr;
  // Clearing the low 64 bits makes every address of one /64 produce the same key.
  std::memset(&net.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &net, host, sizeof host);
  return std::string(host) + "/64";
}

namespace {

// socketOf takes the identity of the socket that fd holds now.
WaitingLogins::Socket socketOf(int fd) {
  struct stat st {};
  // When fstat fails, ino stays 0, so ShutDown will never act on this descriptor.
  if (::fstat(fd, &st) != 0) return {.fd = fd};
  return {.fd = fd, .dev = st.st_dev, .ino = st.st_ino};
}

}  // namespace

bool WaitingLogins::Socket::ShutDown() const {
  // The git server's connections are taken by the thread that shuts logins down, so none of
  // them can take the number between the look and the shutdown.
  const Socket now = socketOf(fd);
  // A different device or inode means the number now belongs to another socket.
  if (ino == 0 || now.dev != dev || now.ino != ino) return false;
  return ::shutdown(fd, SHUT_RDWR) == 0;
}

bool WaitingLogins::socketHasUnread(int fd) {
  int n = 0;
  // A failed ioctl counts as nothing unread.
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

WaitingLogins::WaitingLogins(ServeLimits limits, std::function<double()> uniform,
                             std::function<bool(int fd)> unread)
    : limits_(limits), uniform_(std::move(uniform)), unread_(std::move(unread)) {
  // With startups at 0, every Admit would find the list full, and pick's share would be 0.
  limits_.startups = std::max<size_t>(limits_.startups, 1);
}

size_t WaitingLogins::Of(const std::string& address) const {
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second.waiting;
}

size_t WaitingLogins::StalledOf(const std::string& address) const {
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second.stalled;
}

double WaitingLogins::dropChance() const {
  // Without a ramp, the chance is drop_most at once, and this also avoids dividing by zero.
  if (limits_.drop_full <= limits_.drop_start) return limits_.drop_most;
  // Admit calls this only when stalled_ >= drop_start, so the subtraction cannot wrap. With start
  // 4, full 10, rate 0.5, most 0.8 and 7 stalled, over is 0.5 and the chance is 0.65.
  double over = static_cast<double>(stalled_ - limits_.drop_start) /
                static_cast<double>(limits_.drop_full - limits_.drop_start);
  return limits_.drop_rate + (limits_.drop_most - limits_.drop_rate) * std::min(over, 1.0);
}

std::vector<WaitingLogins::Closed> WaitingLogins::Age(Clock::time_point now) {
  std::vector<Closed> closed;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Entry& e = it->second;
    if (e.stalled || now - e.since < limits_.startup_grace) {
      ++it;
      continue;
    }
    // Bytes it sent that wait to be read: the server is the one held up.
    if (unread_(e.socket.fd)) {
      e.since = now;
      ++it;
      continue;
    }
    Count& count = by_address_[e.address];
    // The count is checked before it is raised, so an address keeps exactly slow_per_address
    // stalled logins without a version line. Logins past kConnected are only marked stalled, even
    // beyond that number.
    if (e.stage == Stage::kConnected && count.stalled >= limits_.slow_per_address) {
      closed.push_back({.socket = e.socket, .address = e.address});
      // The iterator is advanced before erase invalidates the erased element.
      auto gone = it++;
      erase(gone);
      continue;
    }
    e.stalled = true;
    ++count.stalled;
    ++stalled_;
    ++it;
  }
  return closed;
}

std::optional<WaitingLogins::Iterator> WaitingLogins::pick(const std::string& address) {
  // The newcomer's address is counted even if it holds nothing yet. Four logins of "a" and a
  // newcomer "b" give a share of 2, and "a" holds 4 > 2.
  const size_t addresses = by_address_.size() + (by_address_.contains(address) ? 0 : 1);
  const double share = static_cast<double>(limits_.startups) / static_cast<double>(addresses);
  auto over = [&](const std::string& a) {
    return a != address && static_cast<double>(Of(a)) > share;
  };
  // An address already past its share may not take another's place.
  if (static_cast<double>(Of(address)) > share) return std::nullopt;
  std::optional<Iterator> stalled;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    const Entry& e = it->second;
    if (!over(e.address)) continue;
    // The oldest that never sent a version line. On a busy machine the version line of a new
    // login may wait unread until its thread runs: what waits was sent.
    if (e.stage == Stage::kConnected && !unread_(e.socket.fd)) return it;
    // Only the oldest stalled login is kept, and it is used only when no silent one is found.
    if (e.stalled && !stalled) stalled = it;
  }
  return stalled;
}

WaitingLogins::Admission WaitingLogins::Admit(int fd, const std::string& address,
                                              Clock::time_point now) {
  Admission a;
  // Aging runs first so that the stalled counts below are current. Logins it closes are reported
  // with the verdict.
  a.closed = Age(now);
  auto refuse = [&](Verdict v) {
    a.verdict = v;
    return std::move(a);
  };
  const size_t stalled = StalledOf(address);
  if (stalled >= limits_.slow_per_address) return refuse(Verdict::kOverAddressLimit);
  // Only addresses already holding a stalled login face the random drop.
  if (stalled > 0 && stalled_ >= limits_.drop_start && uniform_() < dropChance()) {
    return refuse(Verdict::kDroppedEarly);
  }
  if (waiting_.size() >= limits_.startups) {
    auto victim = pick(address);
    if (!victim) return refuse(Verdict::kFull);
    a.closed.push_back({.socket = (*victim)->second.socket,
                        .address = (*victim)->second.address,
                        .to_make_room = true});
    erase(*victim);
  }
  // Ids only grow, which keeps waiting_ in arrival order.
  a.id = next_id_++;
  waiting_.emplace(a.id, Entry{.socket = socketOf(fd), .address = address, .since = now});
  ++by_address_[address].waiting;
  return a;
}

void WaitingLogins::Progress(uint64_t id, Stage stage, Clock::time_point now) {
  auto it = waiting_.find(id);
  // An id that was closed to make room or already forgotten is ignored.
  if (it == waiting_.end()) return;
  Entry& e = it->second;
  // The stage never moves backward, and any call restarts the grace.
  e.stage = std::max(e.stage, stage);
  e.since = now;
  unstall(e);
}

std::optional<WaitingLogins::Clock::time_point> WaitingLogins::NextStall() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, e] : waiting_) {
    // Stalled logins are skipped, and an empty result means nothing is left to age.
    if (e.stalled) continue;
    auto at = e.since + limits_.startup_grace;
    if (!next || at < *next) next = at;
  }
  return next;
}

std::vector<WaitingLogins::Socket> WaitingLogins::Sockets() const {
  std::vector<Socket> out;
  for (const auto& [id, e] : waiting_) out.push_back(e.socket);
  return out;
}

void WaitingLogins::Forget(uint64_t id) {
  auto it = waiting_.find(id);
  if (it != waiting_.end()) erase(it);
}

void WaitingLogins::unstall(Entry& e) {
  if (!e.stalled) return;
  e.stalled = false;
  --stalled_;
  --by_address_[e.address].stalled;
}

void WaitingLogins::erase(Iterator it) {
  unstall(it->second);
  auto count = by_address_.find(it->second.address);
  // Removing the address once it has no waiting logins keeps by_address_.size() equal to the
  // number of addresses that pick shares the list among.
  if (--count->second.waiting == 0) by_address_.erase(count);
  waiting_.erase(it);
}

}  // namespace stavelin::gitserver
