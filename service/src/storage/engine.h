#pragma once
// What a database engine provides to storage/database.cpp: connections handed out for a
// write or a read, and statements prepared on them. One implementation per engine
// (sqlite.cpp, postgresql.cpp); nothing outside storage/ sees these.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace lunaro::storage_detail {

// A prepared statement on one connection, parameters 1-based, columns 0-based.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual void bind_int64(int index, int64_t value) = 0;
  virtual void bind_text(int index, std::string_view value) = 0;
  // `type`: a Statement::NullOf, which only PostgreSQL needs.
  virtual void bind_null(int index, int type) = 0;
  virtual bool step() = 0;
  // Back to before the first step, every parameter unbound.
  virtual void reset() = 0;
  virtual bool is_null(int column) const = 0;
  virtual int64_t int64(int column) const = 0;
  virtual std::string text(int column) const = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::unique_ptr<Cursor> prepare(std::string_view sql) = 0;
  // SQL text without parameters, any number of statements.
  virtual void exec_script(std::string_view sql) = 0;
  // The key of the row the last INSERT on this connection made.
  virtual int64_t last_insert_id() = 0;
  // Rows the last INSERT, UPDATE or DELETE changed.
  virtual int64_t changes() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual Dialect dialect() const = 0;
  // A connection in a write transaction that holds this database's writer until
  // end_write, which commits or rolls back and gives the writer up, also when it throws.
  virtual Connection& begin_write() = 0;
  virtual void end_write(Connection& conn, bool commit) = 0;
  // A connection in a read-only transaction, until end_read. Never throws from end_read.
  virtual Connection& begin_read() = 0;
  virtual void end_read(Connection& conn) noexcept = 0;
};

std::unique_ptr<Engine> open_sqlite(const std::string& path, size_t max_readers);
std::unique_ptr<Engine> open_postgresql(const PostgreSQL& server, size_t max_readers);

}  // namespace lunaro::storage_detail
