#include "night/rules.h"

namespace lunaro::night {

std::optional<std::string> order_fault(Millis medication_at, std::optional<Millis> sleep_at,
                                       std::optional<Millis> wake_at, std::span<const Millis> wake_ups) {
  if (sleep_at && before_minute(*sleep_at, medication_at)) return "sleep_at is before medication_at";
  if (wake_at && before_minute(*wake_at, medication_at)) return "wake_at is before medication_at";
  if (wake_at && sleep_at && before_minute(*wake_at, *sleep_at)) return "wake_at is before sleep_at";
  for (Millis w : wake_ups) {
    if (before_minute(w, medication_at) || (wake_at && before_minute(*wake_at, w)))
      return "a wake event lies outside the night";
  }
  return std::nullopt;
}

std::optional<std::string> ahead_fault(Millis t, Millis now, std::string_view name) {
  if (t > now + kMaxAhead) return std::string(name) + " lies too far in the future";
  return std::nullopt;
}

std::optional<std::string> session_fault(Millis start_at, Millis end_at, Millis now) {
  if (end_at <= start_at) return "a session ends before it starts";
  if (end_at - start_at > kMaxSession) return "a session lasts more than 24 hours";
  return ahead_fault(end_at, now, "end_at");
}

std::optional<std::string> stage_fault(std::string_view name, Millis start_at, Millis end_at) {
  if (name.size() > kMaxStageName) return "stage is too long";
  if (end_at < start_at) return "a stage ends before it starts";
  return std::nullopt;
}

}  // namespace lunaro::night
