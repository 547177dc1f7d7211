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

  // Copies: the preferred copy of a sleep is the one with stages, then the longer, then
  // the one stored first; every later copy points at it. A copy still counts where it
  // adds time (the summary lays writers over each other), so preferring one never drops any.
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
  for (size_t i : pref) {
    const auto& s = sessions[i];
    Millis len = s.end_at - s.start_at;
    for (auto it = accepted.lower_bound(s.start_at - longest); it != accepted.end() && it->first < s.end_at;
         ++it) {
      const auto& a = sessions[it->second];
      Millis shared = overlap(s.start_at, s.end_at, a.start_at, a.end_at);
      Millis longer = std::max(len, a.end_at - a.start_at);
      if (shared > 0 && static_cast<double>(shared) >= kSameSleepShare * static_cast<double>(longer)) {
        links[i].duplicate_of = a.id;
        break;
      }
    }
    if (links[i].duplicate_of) continue;
    accepted.emplace(s.start_at, i);
    longest = std::max(longest, len);
  }

  auto windows = night_windows(nights);
  auto order = by_medication(nights);
  Millis widest = 0;
  for (auto [a, b] : windows) widest = std::max(widest, b - a);
  // Before the k-th night (by medication) nothing of it may start earlier than the latest
  // wake-up recorded on an earlier night.
  std::vector<std::optional<Millis>> woken_before(order.size());
  for (size_t k = 1; k < order.size(); ++k) {
    woken_before[k] = woken_before[k - 1];
    if (auto w = nights[order[k - 1]].wake_at; w && (!woken_before[k] || *w > *woken_before[k])) woken_before[k] = w;
  }

  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto& s = sessions[i];
    auto first = std::lower_bound(order.begin(), order.end(), s.start_at - widest,
                                  [&](size_t n, Millis t) { return nights[n].medication_at < t; });
    std::vector<size_t> reached;  // positions in `order`
    for (auto it = first; it != order.end() && nights[*it].medication_at < s.end_at; ++it) {
      auto [w0, w1] = windows[*it];
      if (overlap(s.start_at, s.end_at, w0, w1) > 0) reached.push_back(static_cast<size_t>(it - order.begin()));
    }
    // Cut where one night hands over to the next: the earlier night's recorded wake-up,
    // or the later night's medication when the earlier one has none.
    Millis from = s.start_at;
    Millis best = 0;
    for (size_t j = 0; j < reached.size(); ++j) {
      const Night& n = nights[order[reached[j]]];
      if (auto w = woken_before[reached[j]]) from = std::max(from, std::min(*w, n.medication_at));
      Millis to = s.end_at;
      if (j + 1 < reached.size()) {
        const Night& next = nights[order[reached[j + 1]]];
        Millis cut = n.wake_at ? std::clamp(*n.wake_at, n.medication_at, next.medication_at) : next.medication_at;
        to = std::clamp(cut, s.start_at, s.end_at);
      }
      if (to > from) {
        links[i].parts.push_back({n.id, from, to});
        if (to - from >= best) {  // on a tie, the later night
          best = to - from;
          links[i].record_id = n.id;
        }
      }
      from = std::max(from, to);
    }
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

namespace {

// The labels an instant can carry, weakest first; the strongest present wins.
enum Label : int { plain_sleep, unknown, sleeping, light, rem, deep, awake, out_of_bed, kLabels };
constexpr const char* kLabelNames[kLabels] = {"", "unknown", "sleeping", "light", "rem", "deep", "awake", "out_of_bed"};

Label label_of(std::string_view normalised) {
  for (int l = unknown; l < kLabels; ++l)
    if (normalised == kLabelNames[l]) return static_cast<Label>(l);
  return unknown;
}

bool asleep(Label l) { return l == plain_sleep || l == sleeping || l == light || l == rem || l == deep; }
bool waking(Label l) { return l == awake || l == out_of_bed; }

}  // namespace

DeviceSummary summarise(std::span<const Session> fragments) {
  DeviceSummary d{};
  d.start_at = fragments.front().start_at;
  d.end_at = fragments.front().end_at;
  std::vector<Interval> in_bed;
  struct Edge {
    Millis at;
    Label label;
    int delta;
  };
  std::vector<Edge> edges;
  bool present[kLabels] = {};
  auto add = [&](Millis a, Millis b, Label l) {
    present[l] = true;
    if (b <= a) return;
    edges.push_back({a, l, +1});
    edges.push_back({b, l, -1});
  };
  const Session* preferred = &fragments.front();
  for (const Session& f : fragments) {
    d.start_at = std::min(d.start_at, f.start_at);
    d.end_at = std::max(d.end_at, f.end_at);
    in_bed.emplace_back(f.start_at, f.end_at);
    auto rank = [](const Session& s) { return std::pair(!s.stages.empty(), s.end_at - s.start_at); };
    if (rank(f) > rank(*preferred)) preferred = &f;
    // A session without stages says only that the person slept for all of it.
    if (f.stages.empty()) add(f.start_at, f.end_at, plain_sleep);
    for (const Stage& st : f.stages)  // counted inside their session only
      add(std::max(st.start_at, f.start_at), std::min(st.end_at, f.end_at), label_of(normalise_stage(st.stage)));
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });

  // Sweep: between two edges the strongest label with any cover holds.
  Millis won[kLabels] = {};
  int cover[kLabels] = {};
  struct Run {
    Label label;
    Millis start_at, end_at;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < edges.size();) {
    Millis t = edges[i].at;
    for (; i < edges.size() && edges[i].at == t; ++i) cover[edges[i].label] += edges[i].delta;
    if (i == edges.size()) break;
    int top = kLabels - 1;
    while (top >= 0 && cover[top] == 0) --top;
    if (top < 0) continue;
    Millis next = edges[i].at;
    won[top] += next - t;
    if (!runs.empty() && runs.back().label == top && runs.back().end_at == t)
      runs.back().end_at = next;
    else
      runs.push_back({static_cast<Label>(top), t, next});
  }

  d.duration_minutes = whole_minutes(union_length(in_bed));
  Millis slept = 0;
  for (int l = 0; l < kLabels; ++l) {
    if (asleep(static_cast<Label>(l))) slept += won[l];
    if (l != plain_sleep && present[l]) d.stage_minutes[kLabelNames[l]] = whole_minutes(won[l]);
  }
  d.asleep_minutes = whole_minutes(slept);

  // Wake after sleep onset: from the first sleep to the end of the last, the waking time
  // and the waking runs that sleep separates (time with no label separates nothing).
  auto first = std::find_if(runs.begin(), runs.end(), [](const Run& r) { return asleep(r.label); });
  auto last = std::find_if(runs.rbegin(), runs.rend(), [](const Run& r) { return asleep(r.label); });
  Millis woke = 0;
  if (first != runs.end()) {
    d.first_sleep_at = first->start_at;
    bool in_wake = false;
    for (auto it = first; it != last.base(); ++it) {
      if (asleep(it->label)) {
        in_wake = false;
      } else if (waking(it->label)) {
        woke += it->end_at - it->start_at;
        if (!in_wake) ++d.awakenings;
        in_wake = true;
      }
    }
  }
  d.wake_after_sleep_onset_minutes = whole_minutes(woke);
  d.device_model = preferred->device_model;
  d.origin_package = preferred->origin_package;
  return d;
}

Figures figures(const Night& n, const DeviceSummary* device, const records::Diary* diary) {
  Figures f;
  if (n.sleep_at && n.wake_at) f.sleep_duration_minutes = whole_minutes(*n.wake_at - *n.sleep_at);
  if (device && device->first_sleep_at) {
    f.effective_source = "device";
    f.effective_sleep_at = device->first_sleep_at;
    f.effective_duration_minutes = device->asleep_minutes;
    if (device->duration_minutes > 0)  // rounded to the nearest whole percent
      f.sleep_efficiency = (200 * device->asleep_minutes + device->duration_minutes) / (2 * device->duration_minutes);
  } else {
    f.effective_source = "manual";
    f.effective_sleep_at = n.sleep_at;
    f.effective_duration_minutes = f.sleep_duration_minutes;
  }
  if (f.effective_sleep_at) f.effective_latency_minutes = whole_minutes(*f.effective_sleep_at - n.medication_at);
  if (device) f.time_in_bed_minutes = device->duration_minutes;
  if (!diary) return f;
  if (f.effective_sleep_at && n.wake_at)
    f.total_sleep_minutes =
        std::max<int64_t>(0, whole_minutes(*n.wake_at - *f.effective_sleep_at) - diary->wake_up_minutes.value_or(0));
  if (diary->in_bed_at && diary->out_of_bed_at) {
    int64_t in_bed = whole_minutes(*diary->out_of_bed_at - *diary->in_bed_at);
    f.time_in_bed_minutes = in_bed;
    if (f.total_sleep_minutes && in_bed > 0) {  // rounded to the nearest whole percent
      int64_t asleep = std::min(*f.total_sleep_minutes, in_bed);
      f.sleep_efficiency = (200 * asleep + in_bed) / (2 * in_bed);
    }
  }
  return f;
}

Millis floor_minute(Millis t) {
  Millis r = t % kMinute;
  return r < 0 ? t - r - kMinute : t - r;
}

}  // namespace lunaro::night
