#pragma once

// Package-internal: base's RateLog under the name that the API's sources use.

#include "internal/base/rate_log.h"

namespace stavelin::api {

// RateLog is base::RateLog. It is a class of its own, not an alias, because server.h declares
// it ahead of its definition.
class RateLog : public base::RateLog {
 public:
  using base::RateLog::RateLog;
};

}  // namespace stavelin::api
