#include "api/session_import.h"

#include <map>
#include <set>
#include <string>

#include "night/relink.h"

namespace lunaro::session_import {

Counts store(WriteTransaction& tx, int64_t user, std::vector<records::StoredSession>& sessions) {
  Counts c;
  c.received = static_cast<int64_t>(sessions.size());
  // The same external_id twice: the last one counts, as in an upload.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < sessions.size(); ++i) last[sessions[i].external_id] = i;

  std::set<int64_t> inserted;
  std::vector<int64_t> written;
  night::Reach reach;
  for (size_t i = 0; i < sessions.size(); ++i) {
    auto& s = sessions[i];
    if (last[s.external_id] != i) {
      ++c.already;
      continue;
    }
    auto what = records::upsert_session(tx, user, s);
    if (what == records::Upsert::unchanged) {
      ++c.already;
      continue;
    }
    if (what == records::Upsert::inserted) inserted.insert(s.id);
    written.push_back(s.id);
    reach.add(s.start_at, s.end_at);
    if (s.replaced) reach.add(s.replaced->first, s.replaced->second);
  }
  night::relink(tx, user, reach);
  for (int64_t id : written) {
    auto link = records::session_link(tx, id);
    // A copy of a session of this same file (a phone's and a watch's record of one night)
    // is new; a copy of one stored before is the sleep that is already here.
    if (link.duplicate_of && !inserted.count(*link.duplicate_of))
      ++c.already;
    else if (link.record_id)
      ++c.linked;
    else
      ++c.outside;
  }
  return c;
}

}  // namespace lunaro::session_import
