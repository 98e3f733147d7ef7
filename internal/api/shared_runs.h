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

// SharedRuns bounds the work of one inspecting route (docker ps, container inspections, SSH
// checks of the nodes): at most limit answers are made at once, the waiting ones in the order
// they came, and requests for the same answer (the same key) share one. A request never gets
// an answer whose making began before it came: it waits for the run under way to end and
// shares the next one with every other request that came meanwhile. So a flood of one route
// starts at most limit programs at a time and costs its other requests no more than two runs.
class SharedRuns {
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
