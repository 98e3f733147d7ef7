// Secrets typed at a terminal: the echo switch that the commands share.
#pragma once

#include <termios.h>

namespace stavelin::cmd {

// EchoOff switches a terminal's echo off for as long as it lives. The switch is immediate, so
// a token pasted before the prompt showed is still read, not dropped. The echo comes back on
// every way out: when it goes, and also when a signal ends the process meanwhile (Ctrl-C at the
// prompt, a closed terminal), which would otherwise leave the shell typing blind. Only one lives
// at a time; a signal that the process ignored when it started stays ignored.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  // Active: fd is a terminal whose echo is off now.
  [[nodiscard]] bool Active() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  termios saved_{};
};

}  // namespace stavelin::cmd
