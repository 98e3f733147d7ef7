#include "internal/testkit/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/testkit/testkit.h"

namespace stavelin::testkit {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// sendWhole writes all of data to a socket; false when the peer is gone.
bool sendWhole(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

PrivateNetwork::PrivateNetwork() {
  // A thread of its own leaves the machine's namespace; the others, and the children they start,
  // stay where they are. The namespace outlives the thread through the file held open here.
  std::thread([this] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error_ = errnoText("a network namespace of the test's own needs root: unshare");
      return;
    }
    int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = errnoText("opening the new network namespace");
      return;
    }
    // A new namespace's loopback interface is down.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!up) error_ = errnoText("bringing up the loopback interface of the new namespace");
    if (s >= 0) ::close(s);
    if (!up) {
      ::close(fd);
      return;
    }
    fd_ = fd;
  }).join();
}

PrivateNetwork::~PrivateNetwork() {
  stopping_ = true;
  {
    std::lock_guard lock(mu_);
    // Wakes the accepting thread and every relay; the files are closed once they have ended.
    for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
      // A relay started after the shutdown above is woken here.
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  for (int fd : listeners_) ::close(fd);
  for (int fd : conns_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> PrivateNetwork::Wrap(std::vector<std::string> argv) const {
  // The namespace is named by the file this process holds open.
  std::vector<std::string> out = {
      "nsenter", "--net=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_), "--"};
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

bool PrivateNetwork::inside(const std::function<void()>& f) const {
  if (fd_ < 0) return false;
  bool joined = false;
  std::thread([&] {
    joined = ::setns(fd_, CLONE_NEWNET) == 0;
    if (joined) f();
  }).join();
  return joined;
}

int PrivateNetwork::DialLoopback(int port) const {
  int fd = -1;
  (void)inside([&] { fd = ::stavelin::testkit::DialLoopback(port); });
  return fd;
}

bool PrivateNetwork::Forward(int inside_port, int outside_port) {
  int listener = -1;
  (void)inside([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // the bind decides
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(inside_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return;
    }
    listener = fd;
  });
  if (listener < 0) return false;
  std::lock_guard lock(mu_);
  listeners_.push_back(listener);
  // Started from this thread, so the accepting thread and the relays it starts dial the
  // machine's loopback.
  threads_.emplace_back([this, listener, outside_port] {
    while (!stopping_) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      std::lock_guard lock(mu_);
      conns_.push_back(client);
      if (stopping_) {
        ::shutdown(client, SHUT_RDWR);
        return;
      }
      threads_.emplace_back([this, client, outside_port] { relay(client, outside_port); });
    }
  });
  return true;
}

void PrivateNetwork::relay(int client, int outside_port) {
  int server = ::stavelin::testkit::DialLoopback(outside_port);
  if (server < 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard lock(mu_);
    conns_.push_back(server);
    if (stopping_) ::shutdown(server, SHUT_RDWR);
  }
  // Each direction ends at its end of file, passed on as a shutdown of the other side's writing,
  // as a direct connection would; the relay ends when both have ended.
  const int fds[2] = {client, server};
  bool open[2] = {true, true};
  char buf[64 * 1024];
  while (open[0] || open[1]) {
    pollfd p[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && sendWhole(fds[1 - i], buf, static_cast<size_t>(n))) continue;
      open[i] = false;
      ::shutdown(fds[1 - i], SHUT_WR);
      if (n > 0) open[1 - i] = false;  // the other side no longer takes what this one sends
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace stavelin::testkit
