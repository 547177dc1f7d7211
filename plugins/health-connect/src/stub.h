// The desktop implementation: no Health Connect here, so fixed answers and no state.
#pragma once

#include <string>

#include "models.h"

namespace lunaro::health_connect::stub {

class HealthConnect {
 public:
  AvailabilityResponse availability() const;
  PermissionResponse request_health_permissions() const;
  // The bounds are neither parsed nor checked: there is nothing to read.
  SleepSessions read_sleep_sessions(const std::string& start, const std::string& end) const;
};

}  // namespace lunaro::health_connect::stub
