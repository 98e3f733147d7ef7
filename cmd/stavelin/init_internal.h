// Package-private parts of the init command: what a test swaps to run the bootstrap without
// changing the machine it runs on.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/stavelin/commands.h"

namespace stavelin::cmd::internal {

// InitEnv is what init runs against: the machine and its services by default; tests give a
// folder tree, their own streams and stand-ins.
struct InitEnv {
  // Put before every system path that init reads or writes (/etc, /opt, /usr/share, /run); the
  // unit file still names the real paths.
  std::string root;
  // The executable copied into place; empty: the running one.
  std::string self_exe;
  std::istream* in = &std::cin;
  std::ostream* out = &std::cout;
  // Secret prompts switch echo off on this descriptor when it is a terminal; -1: never.
  int tty_fd = STDIN_FILENO;
  std::function<uid_t()> euid = [] { return ::geteuid(); };
  // Services that answer with the caller's address as plain text, asked in order.
  std::vector<std::string> ip_echo = {"https://api.ipify.org", "https://ipv4.icanhazip.com",
                                      "https://checkip.amazonaws.com"};
  // Tailscale's package repository, per distribution and release below it.
  std::string tailscale_pkgs = "https://pkgs.tailscale.com/stable";
  std::chrono::milliseconds tailscale_poll{2000};
  std::chrono::milliseconds tailscale_limit{120000};
  // How long `tailscale up` may take to log in with the auth key.
  std::chrono::milliseconds tailscale_up_limit{120000};
};

// InitFailure is why init stopped, and whether it ends the run on its own.
struct InitFailure {
  std::string message;
  // A fatal failure ends the run with "init: <message>" of its own; the others go back to the
  // dispatcher.
  bool fatal = false;
};

// runInitWith is the whole bootstrap: flags, the root test, prompts, the steps, the closing
// text.
[[nodiscard]] std::expected<void, InitFailure> runInitWith(const Args& args, const InitEnv& env);

// systemdQuote makes one ExecStart argument of any path: double quotes, with backslash, quote,
// "%" and "$" escaped so systemd takes the text as it is.
[[nodiscard]] base::Result<std::string> systemdQuote(const std::string& s);

}  // namespace stavelin::cmd::internal
