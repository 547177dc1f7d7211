#pragma once

// The night arithmetic: which watch session belongs to which night, what a night's
// sessions add up to, and the figures the screens show. Pure functions over plain
// values; times are milliseconds since the Unix epoch (UTC), so zones and daylight-
// saving changes never enter. service/README.md gives the rules and their reasons.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lunaro::night {

using Millis = int64_t;

inline constexpr Millis kMinute = 60'000;
inline constexpr Millis kHour = 60 * kMinute;
// How long a night without a wake time may run, unless the next night starts sooner.
inline constexpr Millis kOpenNightWindow = 16 * kHour;
// Two sessions whose overlap covers this share of the shorter one record the same sleep.
inline constexpr double kSameSleepShare = 0.8;

struct Night {
  int64_t id;
  Millis medication_at;
  std::optional<Millis> sleep_at;
  std::optional<Millis> wake_at;
};

struct Stage {
  std::string stage;
  Millis start_at;
  Millis end_at;
};

struct Session {
  int64_t id;
  std::string origin_package;
  std::string device_model;
  Millis start_at;
  Millis end_at;
  std::vector<Stage> stages;
};

// Where one stored session goes: a night (or none) and, when it repeats another
// session's sleep, the session it repeats (then it is linked nowhere).
struct Link {
  int64_t session_id;
  std::optional<int64_t> record_id;
  std::optional<int64_t> duplicate_of;
  bool operator==(const Link&) const = default;
};

// For linking only the spans and whether stages exist matter.
struct SessionSpan {
  int64_t id;
  Millis start_at;
  Millis end_at;
  bool has_stages;
};

// [start, end) of each night's window, in the order of `nights`.
std::vector<std::pair<Millis, Millis>> night_windows(std::span<const Night> nights);

// Decides duplicates, then gives each remaining session to the night whose window it
// overlaps most. Answers one Link per session, in the order of `sessions`.
std::vector<Link> link_sessions(std::span<const Night> nights, std::span<const SessionSpan> sessions);

// The stage names the summary keys by; any other name counts as "unknown".
std::string normalise_stage(std::string_view name);
bool is_sleeping_stage(std::string_view normalised);

// What a night's linked sessions (one, or the fragments of a split night) add up to.
struct DeviceSummary {
  Millis start_at;
  Millis end_at;
  int64_t duration_minutes;  // in bed: the union of the sessions' spans
  int64_t asleep_minutes;    // the union of sleeping stages; a session without stages counts whole
  std::map<std::string, int64_t> stage_minutes;  // only stages present
  std::optional<Millis> first_sleep_at;          // earliest sleeping stage, or a stage-less session's start
  std::string device_model;
  std::string origin_package;
};

// REQUIRES: fragments is not empty.
DeviceSummary summarise(std::span<const Session> fragments);

struct Figures {
  std::optional<int64_t> sleep_duration_minutes;
  std::optional<Millis> effective_sleep_at;
  std::optional<int64_t> effective_duration_minutes;
  std::optional<int64_t> effective_latency_minutes;
  std::string effective_source;  // "device" or "manual"
};

Figures figures(const Night& night, const DeviceSummary* device);

}  // namespace lunaro::night
