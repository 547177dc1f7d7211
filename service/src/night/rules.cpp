/*
 * Checks the times and numbers of nights, diaries and watch sessions against fixed limits. Each
 * function reads only its arguments and answers the first broken rule as text, or nullopt when
 * none is broken, so the order of the checks decides which message a client sees. Optional times
 * that are absent skip the checks that need them.
 */
#include "night/rules.h"

namespace lunaro::night {

std::optional<std::string> order_fault(Millis medication_at, std::optional<Millis> sleep_at,
                                       std::optional<Millis> wake_at, std::span<const Millis> wake_ups) {
  // Both sides are cut to whole minutes: a sleep_at of 22:30:10 passes against a medication_at of
  // 22:30:50, while 22:29:59 is refused.
  if (sleep_at && before_minute(*sleep_at, medication_at)) return "sleep_at is before medication_at";
  if (wake_at && before_minute(*wake_at, medication_at)) return "wake_at is before medication_at";
  if (wake_at && sleep_at && before_minute(*wake_at, *sleep_at)) return "wake_at is before sleep_at";
  for (Millis w : wake_ups) {
    // While wake_at is absent, a wake-up has only the medication as a lower bound and no upper
    // one.
    if (before_minute(w, medication_at) || (wake_at && before_minute(*wake_at, w)))
      return "a wake event lies outside the night";
  }
  return std::nullopt;
}

std::optional<std::string> diary_value_fault(const records::DiaryField& field, int64_t v) {
  using records::DiaryKind;
  std::string name = field.name;
  switch (field.kind) {
    case DiaryKind::medication:
    case DiaryKind::time:
      return std::nullopt;
    case DiaryKind::dose:
      // v is in thousandths while the message speaks in whole units: a dose of 2.5 arrives as
      // 2500, and the largest stored value, 1'000'000'000, is the 1000000 named here.
      if (v < 0 || v > kMaxDose) return name + " must be a number from 0 to 1000000";
      return std::nullopt;
    case DiaryKind::rating:
      if (v < 1 || v > 5) return name + " must be a whole number from 1 to 5";
      return std::nullopt;
    case DiaryKind::count:
      if (v < 0 || v > kMaxCount) return name + " must be a whole number from 0 to " + std::to_string(kMaxCount);
      return std::nullopt;
    case DiaryKind::minutes:
      if (v < 0 || v > kMaxMinutes) return name + " must be a whole number from 0 to " + std::to_string(kMaxMinutes);
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> diary_fault(Millis medication_at, std::optional<Millis> sleep_at,
                                       std::optional<Millis> wake_at, const records::Diary& d) {
  const auto& in = d.in_bed_at;
  const auto& out = d.out_of_bed_at;
  if (in && sleep_at && before_minute(*sleep_at, *in)) return "in_bed_at is after sleep_at";
  if (out && wake_at && before_minute(*out, *wake_at)) return "out_of_bed_at is before wake_at";
  if (in && out && before_minute(*out, *in)) return "out_of_bed_at is before in_bed_at";
  // Measured in milliseconds, not whole minutes: exactly 24 hours passes and one millisecond more
  // does not.
  if (in && out && *out - *in > kMaxTimeInBed) return "the time in bed is more than 24 hours";
  // Both differences are tested because bedtime may fall before or after the medication.
  if (in && (*in - medication_at > kMaxTimeInBed || medication_at - *in > kMaxTimeInBed))
    return "in_bed_at lies more than 24 hours from medication_at";
  return std::nullopt;
}

std::optional<std::string> ahead_fault(Millis t, Millis now, std::string_view name) {
  if (t > now + kMaxAhead) return std::string(name) + " lies too far in the future";
  return std::nullopt;
}

std::optional<std::string> session_fault(Millis start_at, Millis end_at, Millis now) {
  if (end_at <= start_at) return "a session ends before it starts";
  if (end_at - start_at > kMaxSession) return "a session lasts more than 24 hours";
  // The start needs no check of its own against the clock, as it is already known to lie before
  // the end.
  return ahead_fault(end_at, now, "end_at");
}

std::optional<std::string> stage_fault(std::string_view name, Millis start_at, Millis end_at) {
  if (name.size() > kMaxStageName) return "stage is too long";
  // Equal times pass, so a stage may have zero length although a session may not.
  if (end_at < start_at) return "a stage ends before it starts";
  return std::nullopt;
}

}  // namespace lunaro::night
