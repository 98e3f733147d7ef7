#pragma once

// Package-internal: the bound on the outside programs that one route's requests start.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
struct Response;
}

namespace stavelin::api {

// At most this many answers of one inspecting route are made at once.
inline constexpr size_t kInspectionsPerRoute = 2;

// SharedRuns bounds the work of one inspecting route (docker ps, container inspections, SSH
// checks of the nodes): at most limit answers are made at once, the waiting ones in the order
// they came, and requests for the same answer (the same key) share one. A request never gets
// an answer whose making began before it came: it waits for the run under way to end and
// shares the next one with every other request that came meanwhile. So a flood of one route
// starts at most limit programs at a time and costs its other requests no more than two runs.
class SharedRuns : public std::enable_shared_from_this<SharedRuns> {
 public:
  explicit SharedRuns(size_t limit) : limit_(limit > 0 ? limit : 1) {}
  SharedRuns(const SharedRuns&) = delete;
  SharedRuns& operator=(const SharedRuns&) = delete;

  // Serve answers into res: the status, body and headers that produce wrote for this request or
  // for another of the same key. A produce that throws gives every sharer a 500.
  void Serve(const std::string& key, httplib::Response& res,
             const std::function<void(httplib::Response&)>& produce);

  // Requests is how many requests for key are in Serve now, waiting or running.
  [[nodiscard]] size_t Requests(const std::string& key);

  // Turn is one run's place among the limit, taken by Take and given back when it goes.
  class Turn {
   public:
    explicit Turn(std::shared_ptr<SharedRuns> runs) : runs_(std::move(runs)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    std::shared_ptr<SharedRuns> runs_;
  };
  // Take waits, in the order requests came, for a place among the limit for a run whose answer
  // cannot be shared (a text streamed while its program runs), and holds it until the last
  // copy of the turn goes: keep it with the program. Only for runs owned by a shared_ptr.
  [[nodiscard]] std::shared_ptr<Turn> Take();

 private:
  struct Batch;
  struct Key {
    bool running = false;         // a run of this key is under way
    std::shared_ptr<Batch> open;  // the batch that requests coming now join
    size_t users = 0;             // requests in Serve for this key
  };

  const size_t limit_;
  // Guards keys_, issued_ and ended_, and every batch's fields.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Key> keys_;
  // Runs take turns by ticket: ticket t may start once t < ended_ + limit_.
  uint64_t issued_ = 0;
  uint64_t ended_ = 0;
};

}  // namespace stavelin::api
