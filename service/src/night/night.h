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

#include "storage/records.h"

namespace lunaro::night {

using records::Millis;

inline constexpr Millis kMinute = 60'000;
inline constexpr Millis kHour = 60 * kMinute;
// How long a night without a wake time may run, unless the next night starts sooner.
inline constexpr Millis kOpenNightWindow = 16 * kHour;
// Two sessions whose overlap covers this share of the longer one (so of both) record the same sleep.
inline constexpr double kSameSleepShare = 0.8;

// The stored shapes the rules work on (storage/records.h).
using records::Night;
using records::Part;
using records::Session;
using records::SessionSpan;
using records::Stage;
using records::Link;

// [start, end) of each night's window, in the order of `nights`.
std::vector<std::pair<Millis, Millis>> night_windows(std::span<const Night> nights);

// Decides which sessions are copies of another, then cuts every session at the
// boundaries between the nights whose windows it overlaps. Answers one Link per
// session, in the order of `sessions`. Depends only on the sessions that overlap a
// session (transitively) and the nights whose windows reach them, so linking a slice
// of a history gives that slice's links of the whole.
std::vector<Link> link_sessions(std::span<const Night> nights, std::span<const SessionSpan> sessions);

// The stage names the summary keys by; any other name counts as "unknown".
std::string normalise_stage(std::string_view name);
bool is_sleeping_stage(std::string_view normalised);

// What a night's linked pieces (one session, fragments, or several writers) add up to.
// Every instant counts once: the strongest label any piece gives it wins (waking over
// sleeping stages over `unknown` over a stage-less session's plain sleep).
struct DeviceSummary {
  Millis start_at;
  Millis end_at;
  int64_t duration_minutes;  // in bed: the union of the pieces' spans
  int64_t asleep_minutes;    // time whose label is a sleeping stage or plain sleep
  std::map<std::string, int64_t> stage_minutes;  // per stage name present, the time it won
  std::optional<Millis> first_sleep_at;          // the first instant asleep
  int64_t awakenings;                            // waking runs after sleep onset, each followed by sleep
  int64_t wake_after_sleep_onset_minutes;        // waking time from sleep onset to the final awakening
  std::string device_model;
  std::string origin_package;
};

// REQUIRES: fragments is not empty. Each fragment's stages count only inside its span.
DeviceSummary summarise(std::span<const Session> fragments);

struct Figures {
  std::optional<int64_t> sleep_duration_minutes;
  std::optional<Millis> effective_sleep_at;
  std::optional<int64_t> effective_duration_minutes;
  std::optional<int64_t> effective_latency_minutes;
  std::string effective_source;  // "device" or "manual"
  // Whole percent: the diary's total sleep of its time in bed when both bed times are
  // recorded and the night is finished; else asleep of in bed on a watch night.
  std::optional<int64_t> sleep_efficiency;
  // Out of bed minus into bed when both are recorded, else the watch's time in bed.
  std::optional<int64_t> time_in_bed_minutes;
  // The diary's total sleep: from the effective sleep onset to the final wake, less the
  // minutes awake in the wake-ups as the person tells them (none told: none).
  std::optional<int64_t> total_sleep_minutes;
};

// A summary in which the watch saw no sleep leaves the recorded figures in charge. The
// diary, when given, adds its figures (service/README.md has their definitions).
Figures figures(const Night& night, const DeviceSummary* device, const records::Diary* diary = nullptr);

// Time comparisons at the precision a person can give: whole minutes.
Millis floor_minute(Millis t);
inline bool before_minute(Millis a, Millis b) { return floor_minute(a) < floor_minute(b); }

}  // namespace lunaro::night
