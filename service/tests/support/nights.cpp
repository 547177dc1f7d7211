/*
 * Builds the JSON for sleep stages and watch sessions, creates nights through the API and compares
 * them with expected fields. The ids make_nights() returns keep the order of its specs, and
 * expect_nights() pairs ids with expectations by that position.
 */
#include "support/nights.h"

#include <gtest/gtest.h>

namespace lunaro::testing {

using nlohmann::json;

json stage(const char* name, const char* start, const char* end) {
  return {{"stage", name}, {"start_at", start}, {"end_at", end}};
}

json session(const std::string& id, const std::string& start, const std::string& end, json stages,
             const char* origin) {
  return {{"external_id", id}, {"origin_package", origin}, {"device_model", "SM-R960"},
          {"start_at", start}, {"end_at", end}, {"stages", std::move(stages)}};
}

json make_night(ApiServer& api, const NightSpec& n) {
  json body{{"medication_at", n.medication_at}};
  // A null time leaves its key out of the body altogether, instead of sending a JSON null.
  if (n.sleep_at) body["sleep_at"] = n.sleep_at;
  if (n.wake_at) body["wake_at"] = n.wake_at;
  auto r = api.call("POST", "/api/sleep", body);
  EXPECT_EQ(r.status, 201) << r.body;
  return r.json["id"];
}

std::vector<json> make_nights(ApiServer& api, const std::vector<NightSpec>& nights) {
  std::vector<json> ids;
  for (const auto& n : nights) ids.push_back(make_night(api, n));
  return ids;
}

void expect_nights(ApiServer& api, const std::vector<json>& ids, const std::vector<json>& expected) {
  // A failed ASSERT leaves this helper but not the calling test; the check also keeps expected[i]
  // within bounds below.
  ASSERT_EQ(ids.size(), expected.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // dump() writes a numeric id as plain digits, so id 7 is read from /api/sleep/7.
    auto record = api.call("GET", "/api/sleep/" + ids[i].dump()).json;
    for (const auto& [key, want] : expected[i].items()) {
      if (key == "device_session" && want.is_object()) {
        ASSERT_TRUE(record[key].is_object()) << "night " << i << ": " << record.dump();
        for (const auto& [k, v] : want.items()) EXPECT_EQ(record[key][k], v) << "night " << i << " device_session." << k;
      } else {
        EXPECT_EQ(record[key], want) << "night " << i << " " << key;
      }
    }
  }
}

}  // namespace lunaro::testing
