#pragma once

#include <nlohmann/json.hpp>

#include "storage/records.h"

namespace lunaro {

// The SleepRecord the interface reads: stored times plus the linked watch session's
// summary and the effective figures.
nlohmann::json record_json(const records::Record& r);
nlohmann::json wake_event_json(const records::WakeEvent& w);

}  // namespace lunaro
