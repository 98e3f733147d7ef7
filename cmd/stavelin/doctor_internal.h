// Package-private parts of the doctor command, for its tests.
#pragma once

#include <optional>
#include <string>

namespace stavelin::cmd::internal {

// PublicListener is a port that listens on every interface, as doctor reports it.
struct PublicListener {
  std::string address;      // the local address as ss printed it
  std::string description;  // what listens on that port
};

// firstPublicListener reads `ss -tlnH` output and returns the first listener on a sensitive port
// whose host is neither loopback nor a tailnet address.
[[nodiscard]] std::optional<PublicListener> firstPublicListener(const std::string& ss_output);

// dirWritable reports whether a file can be made (and is then removed) in dir.
[[nodiscard]] bool dirWritable(const std::string& dir);

}  // namespace stavelin::cmd::internal
