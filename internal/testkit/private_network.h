#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stavelin::testkit {

// PrivateNetwork is a network namespace of the test's own holding only a loopback interface,
// up: a program started in it (Wrap) finds every port free whatever listens on the machine, so
// a test can start the daemon on its default ports beside a daemon that `make run` serves. The
// namespace lives as long as the object and the programs started in it. Making one needs root
// (CAP_SYS_ADMIN); Error says why none could be made.
class PrivateNetwork {
 public:
  PrivateNetwork();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  [[nodiscard]] bool Made() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& Error() const { return error_; }

  // Wrap is argv run inside the namespace (through nsenter, which then runs argv itself, so the
  // process started is argv's own).
  [[nodiscard]] std::vector<std::string> Wrap(std::vector<std::string> argv) const;
  // DialLoopback connects to 127.0.0.1:port inside the namespace; -1 when nothing answers.
  [[nodiscard]] int DialLoopback(int port) const;
  // Forward listens on 127.0.0.1:inside_port in the namespace and joins every connection made
  // there to 127.0.0.1:outside_port of the machine, until the object goes; false when it cannot
  // listen.
  [[nodiscard]] bool Forward(int inside_port, int outside_port);

 private:
  // inside runs f on a thread of its own that has joined the namespace (a socket made there
  // stays in the namespace); false when the thread could not join it.
  bool inside(const std::function<void()>& f) const;
  void relay(int client, int outside_port);

  int fd_ = -1;  // the namespace, held open
  std::string error_;
  std::atomic<bool> stopping_{false};
  // Guards listeners_, conns_ and threads_.
  std::mutex mu_;
  std::vector<int> listeners_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace stavelin::testkit
