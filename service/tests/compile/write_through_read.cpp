// Compiled twice (service/CMakeLists.txt): as it is, which must build, so the snippet
// itself is sound; and with LUNARO_WRITE_THROUGH_READ, which hands a read transaction to
// a function that writes and must be refused by the compiler.
#include "storage/records.h"

namespace lunaro {

int64_t write_a_night(Database& db) {
#ifdef LUNARO_WRITE_THROUGH_READ
  ReadTransaction tx(db);
#else
  WriteTransaction tx(db);
#endif
  return records::insert(tx, 1, {.medication_at = 1});
}

}  // namespace lunaro
