/*
 * Bounds one route's inspecting runs. Serve groups requests by key: requests that arrive while a
 * key's run is under way join one open batch and share its answer. Serve and Take draw tickets
 * from the same counters, so at most limit_ runs go at once, in arrival order. Each Turn gives its
 * place back when destroyed.
 */
#include "internal/api/shared_runs.h"

#include <httplib.h>

#include "internal/api/api_internal.h"

namespace stavelin::api {

struct SharedRuns::Batch {
  bool done = false;
  httplib::Response answer;
};

void SharedRuns::Serve(const std::string& key, httplib::Response& res,
                       const std::function<void(httplib::Response&)>& produce) {
  std::unique_lock lock(mu_);
  Key& k = keys_[key];
  ++k.users;
  std::shared_ptr<Batch> batch = k.open;
  if (!batch) {
    // This request leads a new batch: it waits for the run under way to end and for its turn
    // among the route's runs, while later requests of the key join it.
    batch = std::make_shared<Batch>();
    k.open = batch;
    // Only one run per key at a time, so a batch's answer is always begun after its members came.
    cv_.wait(lock, [&] { return !k.running; });
    k.running = true;
    const uint64_t ticket = issued_++;
    // With limit 2 and ended_ 0, tickets 0 and 1 start; ticket 2 waits until one run ends.
    cv_.wait(lock, [&] { return ticket < ended_ + limit_; });
    // Requests arriving from now on open a new batch rather than join this one.
    k.open = nullptr;
    // Unlocked during produce, so other keys and joiners can proceed.
    lock.unlock();
    httplib::Response made;
    try {
      produce(made);
    } catch (...) {
      made = httplib::Response();
      jsonError(made, 500, "internal error");
    }
    lock.lock();
    batch->answer = std::move(made);
    batch->done = true;
    k.running = false;
    ++ended_;
    cv_.notify_all();
  } else {
    cv_.wait(lock, [&] { return batch->done; });
  }
  res.status = batch->answer.status;
  res.body = batch->answer.body;
  for (const auto& [name, value] : batch->answer.headers) res.set_header(name, value);
  // The last request of the key removes its entry; k stays valid until then, since map entries are
  // never moved.
  if (--k.users == 0) keys_.erase(key);
}

std::shared_ptr<SharedRuns::Turn> SharedRuns::Take() {
  auto self = shared_from_this();
  std::unique_lock lock(mu_);
  const uint64_t ticket = issued_++;
  cv_.wait(lock, [&] { return ticket < ended_ + limit_; });
  return std::make_shared<Turn>(std::move(self));
}

SharedRuns::Turn::~Turn() {
  std::lock_guard lock(runs_->mu_);
  ++runs_->ended_;
  runs_->cv_.notify_all();
}

size_t SharedRuns::Requests(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.users;
}

}  // namespace stavelin::api
