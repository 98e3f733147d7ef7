#pragma once

// Helpers of the whole-machine operations, shared with their tests; not for other packages.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/nodes/ops.h"

namespace stavelin::nodes::internal {

// ServerRef is a machine's cloud server: its ID and its address.
struct ServerRef {
  int64_t ID = 0;
  std::string IP;
};

// resolveServer finds a machine's cloud server: a record's own ID, else a lookup by address.
[[nodiscard]] base::Result<ServerRef> resolveServer(const std::string& data_dir,
                                                    const std::string& name,
                                                    const OpsOptions& opts);

[[nodiscard]] base::Result<> scaleControlVia(const std::string& data_dir,
                                             const std::string& server_type, bool upgrade_disk,
                                             const OpsOptions& opts);

// DriverParams are what the rescale driver script is written with.
struct DriverParams {
  std::string ControlIP;
  std::string ServerType;
  std::string Driver;  // the driving node's name
  int64_t ID = 0;
  bool UpgradeDisk = false;
  std::string BaseURL;   // the cloud API, without a trailing slash
  std::string AuthFile;  // holds the "Authorization: Bearer ..." header line
  int PollSeconds = 5;
  int ShutdownPolls = 12;  // reads of the power state after the clean shutdown was asked for
  int OffPolls = 60;       // reads after the power was cut, before the type change goes ahead
  int ChangePolls = 120;   // reads of the type change in its usual time
  int LatePolls = 600;     // further reads of a change that runs long, before powering on anyway
  int PowerOnTries = 12;   // power-on requests while the cloud refuses them
};

// driverScript is the POSIX shell script that rescales the control node from another node: a
// clean shutdown, the power cut only when that does not end in time, the type change, and the
// power back on on every way out once the server is off. It holds no secret: curl reads the
// authorization header from AuthFile, which the script removes (with itself) on every way out.
[[nodiscard]] std::string driverScript(const DriverParams& p);

// markRebootRequired and clearRebootRequired add a machine to reboot-required.json and take one
// from it; writeRebootMarker writes the list whole, so a write that fails leaves the marks.
[[nodiscard]] base::Result<> markRebootRequired(const std::string& data_dir,
                                                const std::string& name);
[[nodiscard]] base::Result<> clearRebootRequired(const std::string& data_dir,
                                                 const std::string& name);
[[nodiscard]] base::Result<> writeRebootMarker(const std::string& data_dir,
                                               const std::vector<std::string>& names);

// runWeekly updates "control" and then every registered node, one at a time, auditing each.
void runWeekly(const std::string& data_dir, const OpsOptions& opts);

}  // namespace stavelin::nodes::internal
