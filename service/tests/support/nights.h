#pragma once
// Nights and watch sessions as the interface sends them, for the tests that link the two.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_server.h"

namespace lunaro::testing {

nlohmann::json stage(const char* name, const char* start, const char* end);

nlohmann::json session(const std::string& id, const std::string& start, const std::string& end,
                       nlohmann::json stages = nlohmann::json::array(),
                       const char* origin = "com.sec.android.app.shealth");

struct NightSpec {
  const char* medication_at;
  const char* sleep_at = nullptr;
  const char* wake_at = nullptr;
};

inline const NightSpec kMarch8{"2025-03-08T22:30:00Z", "2025-03-08T23:00:00Z", "2025-03-09T07:00:00Z"};

// Creates the night through the API; answers its id.
nlohmann::json make_night(ApiServer& api, const NightSpec& n);
// Creates the nights in order; answers their ids.
std::vector<nlohmann::json> make_nights(ApiServer& api, const std::vector<NightSpec>& nights);

// Reads each night back and checks the fields its `expected` entry names; of an object
// device_session only the fields it names.
void expect_nights(ApiServer& api, const std::vector<nlohmann::json>& ids,
                   const std::vector<nlohmann::json>& expected);

}  // namespace lunaro::testing
