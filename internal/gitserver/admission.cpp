#include <algorithm>

#include "internal/gitserver/admission_internal.h"

namespace stavelin::gitserver {

WaitingLogins::WaitingLogins(ServeLimits limits, std::function<double()> uniform)
    : limits_(limits), uniform_(std::move(uniform)) {
  limits_.startups = std::max<size_t>(limits_.startups, 1);
  limits_.drop_start = std::min(limits_.drop_start, limits_.startups);
}

size_t WaitingLogins::Of(const std::string& address) const {
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

WaitingLogins::Admission WaitingLogins::Admit(int fd, const std::string& address) {
  const size_t mine = Of(address);
  const size_t n = waiting_.size();
  if (mine >= limits_.startups_per_address) return {.verdict = Verdict::kOverAddressLimit};
  if (mine > 0 && n >= limits_.drop_start) {
    double chance = 1;
    if (n < limits_.startups) {
      chance = limits_.drop_rate + (1 - limits_.drop_rate) *
                                       static_cast<double>(n - limits_.drop_start) /
                                       static_cast<double>(limits_.startups - limits_.drop_start);
    }
    if (uniform_() < chance) return {.verdict = Verdict::kDroppedEarly};
  }
  Admission a;
  if (n >= limits_.startups) {
    // Only an address with nothing waiting gets here. It takes the place of the oldest login of
    // the address holding the most, which is the flood's rather than anyone else's.
    size_t most = 0;
    for (const auto& [addr, count] : by_address_) most = std::max(most, count);
    auto victim = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const auto& e) { return Of(e.second.address) == most; });
    a.evicted_fd = victim->second.fd;
    a.evicted_address = victim->second.address;
    erase(victim);
  }
  a.id = next_id_++;
  waiting_.emplace(a.id, Entry{.fd = fd, .address = address});
  ++by_address_[address];
  return a;
}

std::vector<int> WaitingLogins::Fds() const {
  std::vector<int> out;
  for (const auto& [id, e] : waiting_) out.push_back(e.fd);
  return out;
}

void WaitingLogins::Forget(uint64_t id) {
  auto it = waiting_.find(id);
  if (it != waiting_.end()) erase(it);
}

void WaitingLogins::erase(std::map<uint64_t, Entry>::iterator it) {
  auto count = by_address_.find(it->second.address);
  if (--count->second == 0) by_address_.erase(count);
  waiting_.erase(it);
}

}  // namespace stavelin::gitserver
