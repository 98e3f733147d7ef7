#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace stavelin::state {

// WriteStateFile replaces one settings file of the data directory whole (mode 0600), making
// the directory (0700) first: other processes read these files at any moment, and a reader
// must never meet half a file.
[[nodiscard]] inline base::Result<> WriteStateFile(const std::string& data_dir,
                                                   const std::string& name,
                                                   const std::string& text) {
  if (auto r = base::MkdirAll(data_dir, 0700); !r) return r;
  return base::WriteFileAtomic(base::JoinPath(data_dir, name), text, 0600);
}

}  // namespace stavelin::state
