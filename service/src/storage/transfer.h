#pragma once
// Moving a service's whole database from SQLite to PostgreSQL (`lunaro-service migrate`).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storage/database.h"

namespace lunaro {

struct TransferResult {
  // False: the target already held rows (in `occupied`), and nothing was copied.
  bool copied = false;
  std::string occupied;
  // Rows copied per table, in the order they were copied.
  std::vector<std::pair<std::string, int64_t>> tables;
};

// Copies every row of every table of `from` (SQLite) into `to` (PostgreSQL), both
// migrated to the same schema version, in one transaction on `to`: all or nothing. The
// tables, their columns and the order that foreign keys need come from the target's
// catalog, so a table a later migration adds is copied without a change here. Keys are
// kept as they are, and each key's sequence is set past the largest copied.
// Refuses (copied = false) when any table of the target holds a row. Throws StorageError
// when the schemas differ or a row does not fit.
// NOTE: `from` is read in one snapshot; writes to it after that are not copied, so the
// service on it should be stopped first.
TransferResult transfer(Database& from, Database& to);

}  // namespace lunaro
