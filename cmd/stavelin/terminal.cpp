#include "cmd/stavelin/terminal.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <csignal>

namespace stavelin::cmd {

namespace {

// The signals whose default action ends the process while a prompt waits.
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler puts back; written before the handlers are installed and read only by them.
volatile sig_atomic_t echo_fd = -1;
termios echo_saved{};
std::array<struct sigaction, kEndingSignals.size()> previous{};
std::array<bool, kEndingSignals.size()> installed{};

// restoreAndEnd puts the terminal back and lets the signal end the process as it would have:
// with the default action again, the signal raised here stays pending while the handler runs
// and ends the process as the handler returns.
void restoreAndEnd(int sig) {
  if (echo_fd >= 0) (void)::tcsetattr(echo_fd, TCSANOW, &echo_saved);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(sig, &dfl, nullptr);
  (void)::raise(sig);
}

// uninstall gives the signals their earlier actions back.
void uninstall() {
  echo_fd = -1;
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (installed[i]) (void)::sigaction(kEndingSignals[i], &previous[i], nullptr);
    installed[i] = false;
  }
}

}  // namespace

EchoOff::EchoOff(int fd) {
  if (fd < 0 || ::isatty(fd) != 1 || ::tcgetattr(fd, &saved_) != 0) return;
  echo_saved = saved_;
  echo_fd = fd;
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    struct sigaction old {};
    if (::sigaction(kEndingSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = restoreAndEnd;
    sigemptyset(&act.sa_mask);
    installed[i] = ::sigaction(kEndingSignals[i], &act, &previous[i]) == 0;
  }
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(fd, TCSANOW, &quiet) == 0) {
    fd_ = fd;
    return;
  }
  uninstall();
}

EchoOff::~EchoOff() {
  if (fd_ < 0) return;
  (void)::tcsetattr(fd_, TCSANOW, &saved_);  // best effort on the way out
  uninstall();
}

}  // namespace stavelin::cmd
