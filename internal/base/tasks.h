#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace stavelin::base {

// OwnedTasks runs background tasks, each on a std::jthread that it owns, so that no task
// outlives what it works on: Stop (and the destructor) asks every task to stop and waits until
// all have ended. The thread of a task that has ended is joined at the next Start. Declare it
// after everything its tasks use, so that it is destroyed first.
class OwnedTasks {
 public:
  OwnedTasks() = default;
  OwnedTasks(const OwnedTasks&) = delete;
  OwnedTasks& operator=(const OwnedTasks&) = delete;
  ~OwnedTasks() { Stop(); }

  // Start runs fn(stop) on a thread of its own; fn must not throw. What fn holds is released
  // before the task counts as ended. It throws as std::jthread does when no thread can be had.
  void Start(std::function<void(std::stop_token)> fn);

  // Stop asks every task to end and waits until all have. A task never calls it.
  void Stop();

  // WaitIdle waits at most limit until no task runs; false when one still runs.
  [[nodiscard]] bool WaitIdle(std::chrono::milliseconds limit);

 private:
  // takeEnded removes the threads of the tasks that have ended, for the caller to join.
  std::vector<std::jthread> takeEnded();

  // Guards threads_, ended_, next_ and running_, and the wake-ups of idle_.
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<uint64_t, std::jthread> threads_;
  std::vector<uint64_t> ended_;  // the tasks whose work is done
  uint64_t next_ = 0;
  size_t running_ = 0;
};

}  // namespace stavelin::base
