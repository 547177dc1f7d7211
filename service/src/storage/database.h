#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace lunaro {

// Any failure of SQLite. Storage code throws it; the HTTP layer turns it into a 500.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Transaction;
class WriteTransaction;
class ReadTransaction;

// One SQLite file: WAL, foreign keys on, synchronous=FULL so that a commit that has
// returned survives the process being killed (and the machine losing power).
// The schema is brought up to date when the file is opened (storage/schema.h).
//
// One writer connection, shared by the server's threads: a WriteTransaction holds the
// database's write lock for its lifetime. Reads run in a ReadTransaction on a pool of
// read-only connections, which WAL lets read while the writer writes.
class Database {
 public:
  // Readers opened at most, on demand; a read waits when all are busy.
  static constexpr size_t kMaxReaders = 8;

  // Opens or creates the file. ":memory:" gives a private in-memory database, whose
  // reads share the writer connection (no other connection can see it).
  explicit Database(const std::string& path, size_t max_readers = kMaxReaders);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;


 private:
  friend class WriteTransaction;
  friend class ReadTransaction;
class WriteTransaction;
class ReadTransaction;
  sqlite3* acquire_reader();
  void release_reader(sqlite3* reader);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::recursive_mutex mutex_;

  bool pooled_;  // false: reads use the writer
  size_t max_readers_;
  std::mutex pool_mutex_;
  std::condition_variable reader_free_;
  std::vector<sqlite3*> idle_readers_;
  size_t open_readers_ = 0;
};

// A prepared statement with parameters bound by position (1-based). Every value that
// comes from outside reaches SQL only through bind().
class Statement {
 public:
  Statement(const Transaction& tx, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind_null(int index);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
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
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// What reads need, and all they get: statements run through it. A function that only
// reads takes a Transaction&, which either kind below provides; a function that writes
// takes a WriteTransaction&, so handing it a read does not compile.
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 protected:
  Transaction(Database& db, sqlite3* conn) : db_(db), conn_(conn) {}
  ~Transaction() = default;

  Database& db_;
  sqlite3* conn_;

 private:
  friend class Statement;
};

// A write: BEGIN IMMEDIATE on the writer connection on construction; rolls back in the
// destructor unless commit() ran, so an exception or an early return leaves nothing
// half-written.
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
  std::unique_lock<std::recursive_mutex> lock_;
  bool done_ = false;
};

// A read: a deferred BEGIN on a read-only connection of the pool, so it neither waits
// for the writer nor holds it up, and sees everything committed before its first
// statement. A statement that writes fails in it with a StorageError; a storage
// function that writes does not take it at all.
class ReadTransaction final : public Transaction {
 public:
  explicit ReadTransaction(Database& db);
  ~ReadTransaction();

 private:
  bool reader_ = false;  // conn_ is borrowed from the read pool
  std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace lunaro
