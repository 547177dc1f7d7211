#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/try_again.h"

namespace lunaro {

// Any failure of the database. Storage code throws it; the HTTP layer turns it into a 500.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database cannot be reached now: the connection was lost, no primary answers, or
// a wait ran past its deadline. Trying again shortly may succeed, so the HTTP layer
// answers 503 with Retry-After rather than 500.
class StorageUnavailable : public StorageError, public TryAgainLater {
 public:
  using StorageError::StorageError;
};

enum class Dialect { sqlite, postgresql };

// A PostgreSQL server, named by any libpq connection string or URI (several hosts with
// target_session_attrs=read-write find the primary). `password`, when given, is used
// unless the connection string names one itself.
struct PostgreSQL {
  std::string conninfo;
  std::string password;
};

namespace storage_detail {
class Engine;
class Connection;
class Cursor;
}  // namespace storage_detail

class Transaction;
class WriteTransaction;
class ReadTransaction;

// The service's database: one SQLite file (the default), or a PostgreSQL server.
//
// SQLite: WAL, foreign keys on, synchronous=FULL so that a commit that has returned
// survives the process being killed (and the machine losing power). One writer
// connection, shared by the server's threads: a WriteTransaction holds the database's
// write lock for its lifetime. Reads run in a ReadTransaction on a pool of read-only
// connections, which WAL lets read while the writer writes.
//
// PostgreSQL: the same split over libpq connections: one writer connection per
// instance, and across instances a transaction-scoped advisory lock taken first in every
// write, so that writes run one at a time as SQLite's do and every check-then-write
// inside one holds. Reads are REPEATABLE READ READ ONLY snapshots on a pool. A lost
// connection is opened again on the next use.
//
// The schema is brought up to date when the database is opened (storage/schema.h).
class Database {
 public:
  // Readers opened at most, on demand; a read waits when all are busy.
  static constexpr size_t kMaxReaders = 8;

  // Opens or creates the file. ":memory:" gives a private in-memory database, whose
  // reads share the writer connection (no other connection can see it).
  explicit Database(const std::string& path, size_t max_readers = kMaxReaders);
  // Connects to the server; throws StorageUnavailable when it cannot be reached.
  explicit Database(const PostgreSQL& server, size_t max_readers = kMaxReaders);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Dialect dialect() const { return dialect_; }

 private:
  friend class WriteTransaction;
  friend class ReadTransaction;
  std::unique_ptr<storage_detail::Engine> engine_;
  Dialect dialect_;
};

// Statement text that differs between the two engines.
struct DialectSql {
  std::string_view sqlite;
  std::string_view postgresql;
};

// A prepared statement with parameters bound by position (1-based); `?` and `?NNN` name
// them on either engine. Every value that comes from outside reaches SQL only through
// bind().
class Statement {
 public:
  Statement(const Transaction& tx, std::string_view sql);
  Statement(const Transaction& tx, DialectSql sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  enum class NullOf { unknown, integer, text };
  Statement& bind_null(int index, NullOf type = NullOf::unknown);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    // A typed null, for PostgreSQL, where `? IS NULL` alone does not say the type.
    return bind_null(index, std::is_integral_v<T> ? NullOf::integer : NullOf::text);
  }

  // Advances to the next row; false when done.
  bool step();
  // Runs a statement that answers no rows.
  void run();
  void reset();

  bool is_null(int column) const;
  int64_t int64(int column) const;
  std::string text(int column) const;
  std::optional<int64_t> opt_int64(int column) const;
  std::optional<std::string> opt_text(int column) const;

 private:
  std::unique_ptr<storage_detail::Cursor> cursor_;
};

// What reads need, and all they get: statements run through it. A function that only
// reads takes a Transaction&, which either kind below provides; a function that writes
// takes a WriteTransaction&, so handing it a read does not compile.
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Dialect dialect() const { return db_.dialect(); }

 protected:
  Transaction(Database& db, storage_detail::Connection& conn) : db_(db), conn_(conn) {}
  ~Transaction() = default;

  Database& db_;
  storage_detail::Connection& conn_;

 private:
  friend class Statement;
};

// A write: holds the database's writer from construction; rolls back in the destructor
// unless commit() ran, so an exception or an early return leaves nothing half-written.
class WriteTransaction final : public Transaction {
 public:
  explicit WriteTransaction(Database& db);
  ~WriteTransaction();

  void commit();
  // Runs SQL text without parameters (schema changes). Never for outside input.
  void exec_script(std::string_view sql);
  int64_t last_insert_id() const;
  int changes() const;

 private:
  bool done_ = false;
};

// A read: a snapshot on a read-only connection of the pool, so it neither waits for
// the writer nor holds it up, and sees everything committed before its first
// statement. A statement that writes fails in it with a StorageError; a storage
// function that writes does not take it at all.
class ReadTransaction final : public Transaction {
 public:
  explicit ReadTransaction(Database& db);
  ~ReadTransaction();
};

}  // namespace lunaro
