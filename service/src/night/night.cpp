#include "night/night.h"

#include <algorithm>
#include <numeric>

namespace lunaro::night {
namespace {

using Interval = std::pair<Millis, Millis>;

Millis overlap(Millis a0, Millis a1, Millis b0, Millis b1) {
  return std::max<Millis>(0, std::min(a1, b1) - std::max(a0, b0));
}

// Total length covered by the intervals, each counted once where they overlap.
Millis union_length(std::vector<Interval> v) {
  std::sort(v.begin(), v.end());
  Millis total = 0;
  Millis cur0 = 0, cur1 = 0;
  bool open = false;
  for (auto [a, b] : v) {
    if (b <= a) continue;
    if (open && a <= cur1) {
      cur1 = std::max(cur1, b);
    } else {
      if (open) total += cur1 - cur0;
      cur0 = a;
      cur1 = b;
      open = true;
    }
  }
  if (open) total += cur1 - cur0;
  return total;
}

int64_t whole_minutes(Millis ms) { return ms <= 0 ? 0 : ms / kMinute; }

// Indexes of `nights` ordered by medication time, then id.
std::vector<size_t> by_medication(std::span<const Night> nights) {
  std::vector<size_t> order(nights.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (nights[a].medication_at != nights[b].medication_at)
      return nights[a].medication_at < nights[b].medication_at;
    return nights[a].id < nights[b].id;
  });
  return order;
}

}  // namespace

std::vector<Interval> night_windows(std::span<const Night> nights) {
  std::vector<Interval> windows(nights.size());
  auto order = by_medication(nights);
  for (size_t k = 0; k < order.size(); ++k) {
    const Night& n = nights[order[k]];
    Millis end;
    if (n.wake_at) {
      end = std::max(*n.wake_at, n.medication_at);
    } else {
      end = n.medication_at + kOpenNightWindow;
      // An open night ends where the next one starts.
      for (size_t j = k + 1; j < order.size(); ++j) {
        Millis next = nights[order[j]].medication_at;
        if (next > n.medication_at) {
          end = std::min(end, next);
          break;
        }
      }
    }
    windows[order[k]] = {n.medication_at, end};
  }
  return windows;
}

std::vector<Link> link_sessions(std::span<const Night> nights, std::span<const SessionSpan> sessions) {
  std::vector<Link> links(sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i) links[i].session_id = sessions[i].id;

  // Duplicates: the preferred copy of a sleep is the one with stages, then the longer,
  // then the one stored first; every later copy points at it.
  std::vector<size_t> pref(sessions.size());
  std::iota(pref.begin(), pref.end(), 0);
  std::sort(pref.begin(), pref.end(), [&](size_t a, size_t b) {
    const auto &x = sessions[a], &y = sessions[b];
    if (x.has_stages != y.has_stages) return x.has_stages;
    Millis lx = x.end_at - x.start_at, ly = y.end_at - y.start_at;
    if (lx != ly) return lx > ly;
    return x.id < y.id;
  });
  std::multimap<Millis, size_t> accepted;  // by start
  Millis longest = 0;
  std::vector<size_t> kept;
  for (size_t i : pref) {
    const auto& s = sessions[i];
    Millis len = s.end_at - s.start_at;
    std::optional<int64_t> twin;
    for (auto it = accepted.lower_bound(s.start_at - longest); it != accepted.end() && it->first < s.end_at;
         ++it) {
      const auto& a = sessions[it->second];
      Millis shared = overlap(s.start_at, s.end_at, a.start_at, a.end_at);
      Millis shorter = std::min(len, a.end_at - a.start_at);
      if (shared > 0 && static_cast<double>(shared) >= kSameSleepShare * static_cast<double>(shorter)) {
        twin = a.id;
        break;
      }
    }
    if (twin) {
      links[i].duplicate_of = twin;
      continue;
    }
    accepted.emplace(s.start_at, i);
    longest = std::max(longest, len);
    kept.push_back(i);
  }

  // Each kept session goes to the night whose window it overlaps most; on a tie, the later night.
  auto windows = night_windows(nights);
  auto order = by_medication(nights);
  Millis widest = 0;
  for (auto [a, b] : windows) widest = std::max(widest, b - a);
  for (size_t i : kept) {
    const auto& s = sessions[i];
    auto first = std::lower_bound(order.begin(), order.end(), s.start_at - widest,
                                  [&](size_t n, Millis t) { return nights[n].medication_at < t; });
    Millis best = 0;
    std::optional<int64_t> best_night;
    for (auto it = first; it != order.end() && nights[*it].medication_at < s.end_at; ++it) {
      auto [w0, w1] = windows[*it];
      Millis shared = overlap(s.start_at, s.end_at, w0, w1);
      if (shared > 0 && shared >= best) {
        best = shared;
        best_night = nights[*it].id;
      }
    }
    links[i].record_id = best_night;
  }
  return links;
}

std::string normalise_stage(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const char* const known[] = {"deep", "rem", "light", "sleeping", "awake", "out_of_bed", "unknown"};
  for (const char* k : known)
    if (s == k) return s;
  return "unknown";
}

bool is_sleeping_stage(std::string_view s) {
  return s == "deep" || s == "rem" || s == "light" || s == "sleeping";
}

DeviceSummary summarise(std::span<const Session> fragments) {
  DeviceSummary d{};
  d.start_at = fragments.front().start_at;
  d.end_at = fragments.front().end_at;
  std::vector<Interval> in_bed, asleep;
  std::map<std::string, std::vector<Interval>> per_stage;
  const Session* longest = &fragments.front();
  for (const Session& f : fragments) {
    d.start_at = std::min(d.start_at, f.start_at);
    d.end_at = std::max(d.end_at, f.end_at);
    in_bed.emplace_back(f.start_at, f.end_at);
    if (f.end_at - f.start_at > longest->end_at - longest->start_at) longest = &f;
    if (f.stages.empty()) {
      // A session without stages says only that the person slept for all of it.
      asleep.emplace_back(f.start_at, f.end_at);
      continue;
    }
    for (const Stage& st : f.stages) {
      // Stages are counted inside their session only.
      Interval iv{std::max(st.start_at, f.start_at), std::min(st.end_at, f.end_at)};
      if (iv.second < iv.first) iv.second = iv.first;
      std::string key = normalise_stage(st.stage);
      if (is_sleeping_stage(key)) asleep.push_back(iv);
      per_stage[key].push_back(iv);
    }
  }
  d.duration_minutes = whole_minutes(union_length(in_bed));
  d.asleep_minutes = whole_minutes(union_length(asleep));
  for (auto& [key, ivs] : per_stage) d.stage_minutes[key] = whole_minutes(union_length(ivs));
  for (auto [a, b] : asleep)
    if (b > a && (!d.first_sleep_at || a < *d.first_sleep_at)) d.first_sleep_at = a;
  d.device_model = longest->device_model;
  d.origin_package = longest->origin_package;
  return d;
}

Figures figures(const Night& n, const DeviceSummary* device) {
  Figures f;
  if (n.sleep_at && n.wake_at) f.sleep_duration_minutes = whole_minutes(*n.wake_at - *n.sleep_at);
  if (device) {
    f.effective_source = "device";
    f.effective_sleep_at = device->first_sleep_at;
    f.effective_duration_minutes = device->asleep_minutes;
  } else {
    f.effective_source = "manual";
    f.effective_sleep_at = n.sleep_at;
    f.effective_duration_minutes = f.sleep_duration_minutes;
  }
  if (f.effective_sleep_at) f.effective_latency_minutes = whole_minutes(*f.effective_sleep_at - n.medication_at);
  return f;
}

}  // namespace lunaro::night
