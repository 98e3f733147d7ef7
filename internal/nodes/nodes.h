#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/state/nodes.h"

// Registering deploy nodes and reporting on them. The word "control" names the control node in
// every node operation; it has no record.
namespace stavelin::nodes {

inline constexpr const char* kControl = "control";

// Status is the health of one registered node.
struct Status {
  state::Node Node;
  bool Reachable = false;         // an SSH login with the node key works
  bool Docker = false;            // `docker info` works on the node
  std::vector<std::string> Apps;  // the apps whose settings name this node
  int DiskPct = 0;                // use of the node's root file system
  std::string DiskAvail;          // its free space as `df -h` prints it ("12G")
  // The first failed check: "node key unavailable", "ssh unreachable" or "docker unreachable".
  std::string Error;

  bool operator==(const Status&) const = default;
};

// The JSON keys of a Status, in the order they are written.
inline const auto& JSONFields(const Status*) {
  namespace json = base::json;
  static const json::Fields t("nodes.Status", json::Field{"node", &Status::Node},
                              json::Field{"reachable", &Status::Reachable},
                              json::Field{"docker", &Status::Docker},
                              json::Field{"apps", &Status::Apps, json::kOmitEmpty},
                              json::Field{"diskPct", &Status::DiskPct, json::kOmitEmpty},
                              json::Field{"diskAvail", &Status::DiskAvail, json::kOmitEmpty},
                              json::Field{"error", &Status::Error, json::kOmitEmpty});
  return t;
}

// CheckName is the rule for the name of a node to be registered or created, for every front:
// the app-name rule (the name reaches file paths, app settings, container labels and a host
// name), and neither "control" nor "local", which name the control node wherever a node is
// named.
[[nodiscard]] base::Result<> CheckName(std::string_view name);

// Add registers a node once it is proven reachable: it scans the node's host keys, checks them
// against fingerprint when one is given ("SHA256:..." as `ssh-keygen -l` prints it; only the
// keys whose fingerprint equals it are kept), appends them to <data>/known_hosts, logs in with
// the node key, and only then records the node. The address must be [user@]host.
[[nodiscard]] base::Result<> Add(const std::string& data_dir, const state::Node& node,
                                 const std::string& fingerprint);

// StatusOptions are the limits of Statuses; tests shorten them.
struct StatusOptions {
  // Each node's checks end by this limit, so one node that hangs cannot hold up the list.
  std::chrono::milliseconds node_limit{std::chrono::seconds(60)};
};

// Statuses checks every registered node at once (SSH login, Docker, root file-system use) and
// returns them in registry order; only a registry that cannot be read is an error.
[[nodiscard]] base::Result<std::vector<Status>> Statuses(const std::string& data_dir,
                                                         const StatusOptions& opts = {});

// Disk is a file system's use in percent and its free space for a person to read ("12G").
struct Disk {
  int UsedPct = 0;
  std::string Avail;
};
// LocalDisk is the use and free space of the control node's file system that holds the data
// directory; 0 and "" on any failure.
[[nodiscard]] Disk LocalDisk(const std::string& data_dir);

// DockerPrune runs `docker system prune -f` on a registered node or on "control" and returns
// its trimmed output.
[[nodiscard]] base::Result<std::string> DockerPrune(const std::string& data_dir,
                                                    const std::string& node);

}  // namespace stavelin::nodes
