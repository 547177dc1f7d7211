#include "api/record_json.h"

#include "util/iso_time.h"

namespace lunaro {
namespace {

using nlohmann::json;

json time_or_null(const std::optional<night::Millis>& t) {
  if (!t) return nullptr;
  return format_iso_time(TimePoint(std::chrono::milliseconds(*t)));
}

template <typename T>
json value_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

json wake_event_json(const records::WakeEvent& w) {
  json j{{"id", w.id}, {"woke_at", time_or_null(w.woke_at)}};
  if (w.notes) j["notes"] = *w.notes;
  return j;
}

json record_json(const records::Record& r) {
  std::optional<night::DeviceSummary> device;
  if (!r.sessions.empty()) device = night::summarise(r.sessions);
  auto fig = night::figures({r.id, r.medication_at, r.sleep_at, r.wake_at}, device ? &*device : nullptr);

  json wakes = json::array();
  for (const auto& w : r.wake_events) wakes.push_back(wake_event_json(w));

  json session = nullptr;
  if (device) {
    json stages = json::object();
    for (const auto& [k, v] : device->stage_minutes) stages[k] = v;
    session = {{"start_at", time_or_null(device->start_at)},
               {"end_at", time_or_null(device->end_at)},
               {"duration_minutes", device->duration_minutes},
               {"asleep_minutes", device->asleep_minutes},
               {"stage_minutes", std::move(stages)},
               {"device_model", device->device_model},
               {"origin_package", device->origin_package},
               {"source", "health_connect"}};
  }
  return {{"id", r.id},
          {"medication_at", time_or_null(r.medication_at)},
          {"sleep_at", time_or_null(r.sleep_at)},
          {"wake_at", time_or_null(r.wake_at)},
          {"notes", value_or_null(r.notes)},
          {"wake_events", std::move(wakes)},
          {"device_session", std::move(session)},
          {"sleep_duration_minutes", value_or_null(fig.sleep_duration_minutes)},
          {"effective_sleep_at", time_or_null(fig.effective_sleep_at)},
          {"effective_duration_minutes", value_or_null(fig.effective_duration_minutes)},
          {"effective_latency_minutes", value_or_null(fig.effective_latency_minutes)},
          {"effective_source", fig.effective_source}};
}

}  // namespace lunaro
