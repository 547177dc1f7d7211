#pragma once

// The rules a night and a watch session keep whichever way they come in (the records
// API's writes, a watch upload, an import), so that whatever one way takes, the others
// take too: the service's own export always imports again. A broken rule is answered as
// a short English text, the error the client sees.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "night/night.h"

namespace lunaro::night {

inline constexpr Millis kMaxAhead = 24 * kHour;  // how far ahead of the service's clock a time may lie
inline constexpr size_t kMaxNotes = 10'000;      // bytes, of a night's or a wake-up's notes
inline constexpr size_t kMaxShortText = 512;     // external ids, package and model names
inline constexpr size_t kMaxStageName = 64;
inline constexpr size_t kMaxStages = 5'000;      // per session
inline constexpr Millis kMaxSession = 24 * kHour;  // longer is no one night's sleep
// The diary's numbers: counts of a day, minutes of at most a day, doses in thousandths.
inline constexpr int64_t kMaxCount = 100;
inline constexpr int64_t kMaxMinutes = 24 * 60;
inline constexpr int64_t kMaxDose = 1'000'000'000;  // a million of the unit
inline constexpr size_t kMaxMedicationName = 80;     // characters, after trimming
inline constexpr size_t kMaxUnit = 16;               // characters
inline constexpr Millis kMaxTimeInBed = 24 * kHour;

// The order of a night's moments: medication, sleep, wake-ups, final wake. Compared in
// whole minutes, the precision the screens give times in: a wake time saved as 07:12 is
// not before a wake-up stamped at 07:12:30.
std::optional<std::string> order_fault(Millis medication_at, std::optional<Millis> sleep_at,
                                       std::optional<Millis> wake_at, std::span<const Millis> wake_ups);

// A diary value (in its stored form: a dose in thousandths) outside its kind's range:
// "quality must be a whole number from 1 to 5".
std::optional<std::string> diary_value_fault(const records::DiaryField& field, int64_t value);

// The diary's bed times against each other and the night's moments, in whole minutes:
// into bed no later than asleep, out of bed no earlier than the final wake, at most
// kMaxTimeInBed in bed, and into bed within a day of the medication.
std::optional<std::string> diary_fault(Millis medication_at, std::optional<Millis> sleep_at,
                                       std::optional<Millis> wake_at, const records::Diary& diary);

// "NAME lies too far in the future" when t is more than kMaxAhead past now.
std::optional<std::string> ahead_fault(Millis t, Millis now, std::string_view name);

// A watch session's span: it ends after it starts, lasts at most kMaxSession and ends no
// more than kMaxAhead past now. Its stages are checked one by one with stage_fault().
std::optional<std::string> session_fault(Millis start_at, Millis end_at, Millis now);
std::optional<std::string> stage_fault(std::string_view name, Millis start_at, Millis end_at);

}  // namespace lunaro::night
