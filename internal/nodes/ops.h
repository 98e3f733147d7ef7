#pragma once

#include <chrono>
#include <iostream>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/hcloud/hcloud.h"

// Whole-machine operations on a registered node or on "control": cloud rescale and power,
// package upgrades, reboots and the weekly upgrade of every machine. Progress goes to
// OpsOptions::out.
namespace stavelin::nodes {

// OpsOptions are where the node operations write progress, and their polls and limits.
struct OpsOptions {
  std::ostream* out = &std::cout;
  hcloud::Timing cloud;  // the cloud client's polls and limits
  // The control-node rescale driver: its folder on the driving node, its log there, and the
  // seconds it sleeps between polls.
  std::string driver_dir = "/root";
  std::string driver_log = "/var/log/stavelin-rescale.log";
  int driver_poll_seconds = 5;
  // The package upgrade of one machine (apt-get update and upgrade), so that a machine that
  // hangs holds back no other.
  std::chrono::milliseconds upgrade_limit{std::chrono::minutes(30)};
};

// Scale changes a machine's cloud server type (the disk grows only with upgrade_disk). A worker
// is rescaled here and its record carries the new type at the end of nodes.json; "control" is
// handed to a driver script that the first registered node runs while the control node is down,
// and success means only that the driver started.
[[nodiscard]] base::Result<> Scale(const std::string& data_dir, const std::string& name,
                                   const std::string& server_type, bool upgrade_disk,
                                   const OpsOptions& opts = {});

// LockMachine claims the machine for one rescale or package update, across processes: the
// command line and the daemon take the same file lock under locks/, so two runs on one machine
// never overlap. It fails at once while another run holds it ("a rescale or update of <name> is
// already running"); the claim ends when the lock goes.
[[nodiscard]] base::Result<base::FileLock> LockMachine(const std::string& data_dir,
                                                       const std::string& name);

// Power switches the machine's cloud server on or off without waiting for the new state.
[[nodiscard]] base::Result<> Power(const std::string& data_dir, const std::string& name, bool on,
                                   const OpsOptions& opts = {});

// Update upgrades the machine's packages without a prompt, keeping local configuration files,
// and marks it in reboot-required.json when the system asks for a reboot.
[[nodiscard]] base::Result<> Update(const std::string& data_dir, const std::string& name,
                                    const OpsOptions& opts = {});

// Reboot starts a reboot (its outcome unchecked: the machine goes away) and clears the mark.
[[nodiscard]] base::Result<> Reboot(const std::string& data_dir, const std::string& name);

inline std::string rebootMarkerPath(const std::string& data_dir) {
  return data_dir + "/reboot-required.json";
}

// RebootRequired lists the marked machines; empty when the file is missing or unreadable.
[[nodiscard]] std::vector<std::string> RebootRequired(const std::string& data_dir);

// AutoUpdateLoop updates every machine one period after the start and then every period, until
// stop is requested.
void AutoUpdateLoop(std::stop_token stop, const std::string& data_dir,
                    std::chrono::milliseconds period = std::chrono::hours(24 * 7),
                    const OpsOptions& opts = {});

}  // namespace stavelin::nodes
