/*
 * Fixed answers that ignore their arguments; the empty SleepSessions is later written as an empty
 * sessions array.
 */
#include "stub.h"

namespace lunaro::health_connect::stub {

AvailabilityResponse HealthConnect::availability() const { return {"not_android"}; }

PermissionResponse HealthConnect::request_health_permissions() const { return {false}; }

SleepSessions HealthConnect::read_sleep_sessions(const std::string&, const std::string&) const { return {}; }

}  // namespace lunaro::health_connect::stub
