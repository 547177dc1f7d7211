// The health data bridge's JSON types. Every field is always written, in declaration order,
// and never null: a missing value is an empty text or an empty array.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lunaro::health_connect {

using ordered_json = nlohmann::ordered_json;

struct AvailabilityResponse {
  std::string status;  // available | update_required | unsupported | not_android
};

struct PermissionResponse {
  bool granted = false;
};

struct SleepStage {
  std::string stage;  // deep | rem | light | sleeping | awake | out_of_bed | unknown
  std::string start_at;
  std::string end_at;
};

struct SleepSession {
  std::string external_id;
  std::string origin_package;
  std::string device_model;
  std::string start_at;
  std::string end_at;
  std::vector<SleepStage> stages;
};

struct SleepSessions {
  std::vector<SleepSession> sessions;
};

void to_json(ordered_json& j, const AvailabilityResponse& v);
void to_json(ordered_json& j, const PermissionResponse& v);
void to_json(ordered_json& j, const SleepStage& v);
void to_json(ordered_json& j, const SleepSession& v);
void to_json(ordered_json& j, const SleepSessions& v);

}  // namespace lunaro::health_connect
