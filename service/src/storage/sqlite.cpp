// The SQLite engine: one file in the data folder, the default.

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "storage/engine.h"

namespace lunaro::storage_detail {
namespace {

// sqlite3_errmsg describes the latest call on the connection, so another call made in between
// changes the text. A null db means SQLite could not even allocate the handle.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw StorageError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void exec_plain(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

// One prepared statement on a connection it does not own; the connection must outlive it. Errors
// become StorageError.
class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(sqlite3* db, std::string_view sql) : db_(db) {
    // A failed prepare leaves stmt_ null, so nothing leaks although the destructor does not run
    // after a throwing constructor.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
      fail(db_, "prepare");
  }
  ~SqliteCursor() override { sqlite3_finalize(stmt_); }

  void bind_int64(int index, int64_t value) override {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
  }
  void bind_text(int index, std::string_view value) override {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end before step()
    // runs.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
      fail(db_, "bind");
  }
  // The second argument goes unused: a NULL in SQLite carries no type.
  void bind_null(int index, int) override {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "bind");
  }
  bool step() override {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }
  void reset() override {
    // sqlite3_reset alone keeps the old values. Clearing them makes a parameter that is not bound
    // again NULL instead of a leftover from the previous run.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // Ask this before text(): SQLite leaves the column type undefined once a value has been
  // converted.
  bool is_null(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  int64_t int64(int column) const override { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) const override {
    // The text is fetched before its length because fetching may convert the value and change the
    // byte count. Using the length keeps embedded zero bytes. NULL comes back as an empty string,
    // so only is_null() tells the two apart.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  // sqlite3_close refuses while statements are open, so every cursor must be gone first.
  ~SqliteConnection() override { sqlite3_close(db_); }

  std::unique_ptr<Cursor> prepare(std::string_view sql) override { return std::make_unique<SqliteCursor>(db_, sql); }
  // Prepares and runs one statement at a time, because a later one may need what an earlier one
  // made: an index cannot be prepared before its table exists. Rows are discarded. A failure
  // leaves the earlier statements to the caller's transaction to undo.
  void exec_script(std::string_view sql) override {
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail) != SQLITE_OK)
        fail(db_, "prepare schema");
      if (!stmt) break;  // only whitespace or comments left
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) fail(db_, "schema");
      p = tail;
    }
  }
  int64_t last_insert_id() override { return sqlite3_last_insert_rowid(db_); }
  // Counts only rows changed directly by the last INSERT, UPDATE or DELETE, not those removed
  // through ON DELETE CASCADE.
  int64_t changes() override { return sqlite3_changes(db_); }

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_;
};

// One writer connection serves all writes, guarded by mutex_ from begin to end. A file database
// gets its reads from a pool of read-only connections, which WAL lets run beside the writer; a
// private database reads on the writer itself. Each begin needs its matching end, on the same
// thread where mutex_ is held.
class SqliteEngine final : public Engine {
 public:
  SqliteEngine(const std::string& path, size_t max_readers)
      : path_(path), pooled_(!path.empty() && path != ":memory:"), max_readers_(max_readers) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
      // A failed open can still return a handle that needs closing, and the message is copied
      // first because it belongs to that handle.
      sqlite3_close(db);
      throw StorageError("cannot open database " + path + ": " + msg);
    }
    writer_ = std::make_unique<SqliteConnection>(db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
    exec_plain(db, "PRAGMA journal_mode=WAL");
    exec_plain(db, "PRAGMA synchronous=FULL");
    // SQLite leaves foreign keys off on each new connection; without this the schema's ON DELETE
    // rules would do nothing.
    exec_plain(db, "PRAGMA foreign_keys=ON");
  }

  Dialect dialect() const override { return Dialect::sqlite; }

  Connection& begin_write() override {
    std::unique_lock lock(mutex_);
    // Takes SQLite's write lock at once, so waiting for another process happens here and not
    // halfway through, when a read turns into a write. If it throws, the lock object frees mutex_.
    exec_plain(writer_->handle(), "BEGIN IMMEDIATE");
    lock.release();  // held until end_write
    return *writer_;
  }

  void end_write(Connection& conn, bool commit) override {
    // Adopts the lock left by begin_write(), so mutex_ is freed on every way out, the throw
    // included.
    std::unique_lock lock(mutex_, std::adopt_lock);
    sqlite3* db = static_cast<SqliteConnection&>(conn).handle();
    if (!commit) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return;
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string msg = sqlite3_errmsg(db);
      // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw StorageError("COMMIT: " + msg);
    }
  }

  Connection& begin_read() override {
    if (!pooled_) {
      // Nothing else sees a private database: read on the writer, and refuse writes as
      // a pooled reader would.
      std::unique_lock lock(mutex_);
      sqlite3* db = writer_->handle();
      exec_plain(db, "PRAGMA query_only=1");
      if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // No end_read() follows a failed begin, so the writer is made writable again here.
        sqlite3_exec(db, "PRAGMA query_only=0", nullptr, nullptr, nullptr);
        fail(db, "BEGIN");
      }
      lock.release();  // held until end_read
      return *writer_;
    }
    SqliteConnection& reader = acquire_reader();
    if (sqlite3_exec(reader.handle(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string msg = sqlite3_errmsg(reader.handle());
      release_reader(reader);
      throw StorageError("BEGIN: " + msg);
    }
    return reader;
  }

  void end_read(Connection& conn) noexcept override {
    // A read commits nothing: ending it lets go of its snapshot.
    sqlite3* db = static_cast<SqliteConnection&>(conn).handle();
    // Comes before the release, so that the next borrower can BEGIN on this connection.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (pooled_) {
      release_reader(static_cast<SqliteConnection&>(conn));
    } else {
      // Lifted while mutex_ is still held; otherwise the next write could find the connection
      // refusing it.
      sqlite3_exec(db, "PRAGMA query_only=0", nullptr, nullptr, nullptr);
      mutex_.unlock();
    }
  }

 private:
  SqliteConnection& acquire_reader() {
    std::unique_lock lock(pool_mutex_);
    // With max_readers_ at 2, a third read at the same time waits until one ends. A limit of 0
    // would wait forever.
    reader_free_.wait(lock, [this] { return !idle_readers_.empty() || readers_.size() < max_readers_; });
    if (!idle_readers_.empty()) {
      SqliteConnection* reader = idle_readers_.back();
      idle_readers_.pop_back();
      return *reader;
    }
    // Read-only at the file level, and one thread at a time, so no mutex of its own.
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      throw StorageError("cannot open a reader of " + path_ + ": " + msg);
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
    // Not put on the idle list, as it goes straight to the caller. Opening under pool_mutex_ keeps
    // the count within the limit.
    readers_.push_back(std::make_unique<SqliteConnection>(db));
    return *readers_.back();
  }

  void release_reader(SqliteConnection& reader) noexcept {
    {
      std::lock_guard lock(pool_mutex_);
      idle_readers_.push_back(&reader);
    }
    reader_free_.notify_one();
  }

  std::string path_;
  bool pooled_;  // false: reads use the writer
  size_t max_readers_;
  // Recursive, so a thread that begins a write inside its own write gets SQLite's error for the
  // nested BEGIN instead of blocking on itself.
  std::recursive_mutex mutex_;
  // Declared before readers_ and so destroyed after them: the writer is the last to close and can
  // still fold the WAL into the file.
  std::unique_ptr<SqliteConnection> writer_;
  std::mutex pool_mutex_;
  std::condition_variable reader_free_;
  std::vector<std::unique_ptr<SqliteConnection>> readers_;  // every one opened
  // Points into readers_; the connections sit behind unique_ptr, so the addresses hold when that
  // vector grows.
  std::vector<SqliteConnection*> idle_readers_;
};

}  // namespace

std::unique_ptr<Engine> open_sqlite(const std::string& path, size_t max_readers) {
  return std::make_unique<SqliteEngine>(path, max_readers);
}

}  // namespace lunaro::storage_detail
