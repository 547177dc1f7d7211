/*
 * Turns the bridge's structs into ordered JSON, whose keys keep the order in which they are
 * assigned here. The nested types build on each other: sessions convert each session, and a
 * session converts each stage.
 */
#include "models.h"

namespace lunaro::health_connect {

void to_json(ordered_json& j, const AvailabilityResponse& v) { j = ordered_json{{"status", v.status}}; }

void to_json(ordered_json& j, const PermissionResponse& v) { j = ordered_json{{"granted", v.granted}}; }

void to_json(ordered_json& j, const SleepStage& v) {
  j = ordered_json::object();
  j["stage"] = v.stage;
  j["start_at"] = v.start_at;
  j["end_at"] = v.end_at;
}

void to_json(ordered_json& j, const SleepSession& v) {
  j = ordered_json::object();
  j["external_id"] = v.external_id;
  j["origin_package"] = v.origin_package;
  j["device_model"] = v.device_model;
  j["start_at"] = v.start_at;
  j["end_at"] = v.end_at;
  // Set before the loop so that a session without stages writes [] and not a missing key.
  j["stages"] = ordered_json::array();
  for (const auto& s : v.stages) j["stages"].push_back(s);
}

void to_json(ordered_json& j, const SleepSessions& v) {
  j = ordered_json::object();
  j["sessions"] = ordered_json::array();
  for (const auto& s : v.sessions) j["sessions"].push_back(s);
}

}  // namespace lunaro::health_connect
