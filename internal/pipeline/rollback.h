#pragma once

#include <iosfwd>
#include <string>

#include "internal/base/error.h"
#include "internal/deploy/spec.h"

namespace stavelin::pipeline {

// resolveTag finds the one image tag of the app that begins with the commit-id prefix.
[[nodiscard]] base::Result<std::string> resolveTag(const std::string& app,
                                                   const std::string& prefix);

// Rollback redeploys an earlier image of the app at once, outside the queue.
[[nodiscard]] base::Result<> Rollback(const std::string& data_dir, const std::string& app,
                                      const std::string& prefix, std::ostream& w);
[[nodiscard]] base::Result<> Rollback(const std::string& data_dir, const std::string& app,
                                      const std::string& prefix, std::ostream& w,
                                      const deploy::DeployOptions& opts);

}  // namespace stavelin::pipeline
