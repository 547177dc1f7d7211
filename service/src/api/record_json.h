#pragma once

#include <string>
#include <vector>

#include "storage/records.h"

namespace lunaro {

// The SleepRecord the interface reads: stored times plus the linked watch session's
// summary and the effective figures. Written straight as JSON text, members in
// alphabetical order (the order the answers have always had).
std::string record_json(const records::Record& r);
// The list: an array of record_json, in the order given.
std::string records_json(const std::vector<records::Record>& rs);
std::string wake_event_json(const records::WakeEvent& w);

}  // namespace lunaro
