#include "internal/base/tasks.h"

#include <utility>

namespace stavelin::base {

void OwnedTasks::Start(std::function<void(std::stop_token)> fn) {
  // Declared first, so that the ended threads are joined after the lock is released.
  std::vector<std::jthread> ended = takeEnded();
  std::lock_guard lock(mu_);
  const uint64_t id = next_;
  // The thread takes the lock only once this emplace has released it, so its id is in
  // threads_ by the time it counts as ended.
  threads_.emplace(id, std::jthread([this, id, fn = std::move(fn)](std::stop_token stop) mutable {
                     fn(std::move(stop));
                     fn = nullptr;
                     std::lock_guard done(mu_);
                     ended_.push_back(id);
                     --running_;
                     idle_.notify_all();
                   }));
  ++next_;
  ++running_;
}

void OwnedTasks::Stop() {
  std::map<uint64_t, std::jthread> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  for (auto& [id, t] : all) t.request_stop();
  all.clear();  // joins them; their ids left in ended_ are passed over by takeEnded
}

bool OwnedTasks::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

std::vector<std::jthread> OwnedTasks::takeEnded() {
  std::vector<std::jthread> out;
  std::lock_guard lock(mu_);
  for (uint64_t id : ended_) {
    if (auto it = threads_.find(id); it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  ended_.clear();
  return out;
}

}  // namespace stavelin::base
