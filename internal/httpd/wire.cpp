// The wire: buffered reads against a deadline, and writes that go on while the peer takes them.

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "internal/httpd/httpd_internal.h"

namespace stavelin::httpd {

namespace {

// A connection that the server ends after a reply is drained for at most this long and this
// much, so that its client reads the reply (Wire::Linger).
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = size_t{4} << 20;

// unacknowledged is the count of bytes sent on fd that the peer has not acknowledged yet; -1
// when the socket cannot tell.
int unacknowledged(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace

bool waitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return (p.revents & (events | POLLERR | POLLHUP)) != 0;
  }
}

void Wire::Consume(size_t n) {
  pos_ += n;
  if (pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  }
}

bool Wire::Fill(Clock::time_point deadline) {
  if (!waitFor(fd_, POLLIN, deadline)) return false;
  if (pos_ > 0) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  size_t had = in_.size();
  in_.resize(had + kReadPiece);
  ssize_t n;
  do {
    n = ::recv(fd_, in_.data() + had, kReadPiece, 0);
  } while (n < 0 && errno == EINTR);
  in_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  return n > 0;
}

void Wire::Linger() {
  if (failed_ || !linger_) return;
  ::shutdown(fd_, SHUT_WR);
  const auto until = Clock::now() + kLingerTime;
  std::array<char, kReadPiece> sink;
  for (size_t dropped = 0; dropped < kLingerBytes && waitFor(fd_, POLLIN, until);) {
    ssize_t n = ::recv(fd_, sink.data(), sink.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

void Wire::StartReply() {
  progress_ = Clock::now();
  queued_ = unacknowledged(fd_);
}

bool Wire::Write(std::string_view data) {
  while (!data.empty()) {
    if (!failed_ && !waitWritable()) failed_ = true;
    if (failed_) return false;
    // Never blocking in send: a send that waits for room does not see the peer stall.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      queued_ += static_cast<int>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      failed_ = true;
    }
  }
  return true;
}

// waitWritable waits until fd takes more bytes. It gives up once the peer has acknowledged
// nothing of the reply for the write-stall limit: a client that reads, however slowly, keeps
// its reply going, and one that has stopped reading lets its connection go. The clock runs
// over the whole reply, its head and its body alike.
bool Wire::waitWritable() {
  const auto stall = limits_.write_stall;
  const auto slice = std::clamp<std::chrono::milliseconds>(stall / 4, std::chrono::milliseconds(10),
                                                           std::chrono::milliseconds(1000));
  for (;;) {
    int left = unacknowledged(fd_);
    if (left < 0) return false;
    auto now = Clock::now();
    if (left < queued_) progress_ = now;
    queued_ = left;
    if (now - progress_ >= stall) {
      // What the client never took is dropped at the close rather than left for the kernel to
      // go on offering it.
      linger off{.l_onoff = 1, .l_linger = 0};
      (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
      return false;
    }
    auto until = std::min(now + slice, progress_ + stall);
    if (waitFor(fd_, POLLOUT, until)) return true;
  }
}

}  // namespace stavelin::httpd
