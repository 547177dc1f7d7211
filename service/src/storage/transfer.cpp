#include "storage/transfer.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace lunaro {
namespace {

// The migrations' own bookkeeping: each database has it already, filled by its migrations.
constexpr std::string_view kMigrationsTable = "schema_migrations";

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

struct Column {
  std::string name;
  std::string type;   // as PostgreSQL writes it: bigint, text, boolean, …
  bool keyed = false;  // filled from a sequence (identity or serial)
  bool self_reference = false;  // a foreign key to its own table
};

struct Table {
  std::string name;
  int64_t oid = 0;
  std::vector<Column> columns;
  std::optional<std::string> primary_key;  // its single column, when it has one
  std::set<std::string> references;        // other tables its foreign keys name
};

// The tables of the target's current schema, as its catalog has them.
std::vector<Table> target_tables(Transaction& tx) {
  std::vector<Table> tables;
  Statement t(tx,
              "SELECT c.oid, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
              " WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') ORDER BY c.relname");
  while (t.step())
    if (t.text(1) != kMigrationsTable) tables.push_back(Table{t.text(1), t.int64(0), {}, std::nullopt, {}});
  if (tables.empty()) throw StorageError("the target database has no tables of the service in its current schema");

  Statement cols(tx,
                 "SELECT a.attname, format_type(a.atttypid, a.atttypmod),"
                 " CASE WHEN pg_get_serial_sequence(quote_ident(current_schema()) || '.' || quote_ident(c.relname),"
                 " a.attname) IS NULL THEN 0 ELSE 1 END"
                 " FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid"
                 " WHERE a.attrelid = CAST(? AS oid) AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum");
  Statement keys(tx,
                 "SELECT k.contype, f.relname, a.attname, cardinality(k.conkey)"
                 " FROM pg_constraint k JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = ANY (k.conkey)"
                 " LEFT JOIN pg_class f ON f.oid = k.confrelid"
                 " WHERE k.conrelid = CAST(? AS oid) AND k.contype IN ('p', 'f')");
  for (Table& table : tables) {
    cols.bind(1, table.oid);
    while (cols.step()) table.columns.push_back(Column{cols.text(0), cols.text(1), cols.int64(2) == 1, false});
    cols.reset();
    keys.bind(1, table.oid);
    while (keys.step()) {
      std::string column = keys.text(2);
      if (keys.text(0) == "p") {
        if (keys.int64(3) == 1) table.primary_key = column;
      } else if (keys.text(1) == table.name) {
        for (Column& c : table.columns) c.self_reference = c.self_reference || c.name == column;
      } else {
        table.references.insert(keys.text(1));
      }
    }
    keys.reset();
  }
  return tables;
}

// Every table after the tables it refers to.
std::vector<Table> in_reference_order(std::vector<Table> tables) {
  std::vector<Table> ordered;
  std::set<std::string> placed;
  while (!tables.empty()) {
    auto ready = std::find_if(tables.begin(), tables.end(), [&](const Table& t) {
      return std::all_of(t.references.begin(), t.references.end(), [&](const std::string& r) { return placed.count(r) > 0; });
    });
    if (ready == tables.end())
      throw StorageError("the foreign keys of table " + tables.front().name + " go round in a circle; no order to copy in");
    placed.insert(ready->name);
    ordered.push_back(std::move(*ready));
    tables.erase(ready);
  }
  return ordered;
}

// A table of the source that the target lacks would be lost without a word.
void check_source_tables(Transaction& from, const std::vector<Table>& tables) {
  Statement q(from, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  while (q.step()) {
    std::string name = q.text(0);
    if (name == kMigrationsTable) continue;
    if (std::none_of(tables.begin(), tables.end(), [&](const Table& t) { return t.name == name; }))
      throw StorageError("table " + name + " of the source has no counterpart in the target");
  }
}

void check_versions(Transaction& from, Transaction& to) {
  auto versions = [](Transaction& tx) {
    std::map<std::string, int64_t> v;
    Statement q(tx, "SELECT list, MAX(version) FROM schema_migrations GROUP BY list");
    while (q.step()) v[q.text(0)] = q.int64(1);
    return v;
  };
  if (versions(from) != versions(to))
    throw StorageError("the source and the target are at different schema versions; open both with this build first");
}

int64_t copy_table(Transaction& from, WriteTransaction& to, const Table& table) {
  std::string names, values;
  for (const Column& c : table.columns) {
    names += (names.empty() ? "" : ", ") + quoted(c.name);
    // Every value travels as text, which SQLite gives for any column and PostgreSQL reads
    // as the column's own type (an integer flag as a boolean too).
    values += (values.empty() ? "CAST(? AS " : ", CAST(? AS ") + c.type + ")";
  }
  bool keyed = std::any_of(table.columns.begin(), table.columns.end(), [](const Column& c) { return c.keyed; });
  Statement read(from, "SELECT " + names + " FROM " + quoted(table.name));
  Statement insert(to, "INSERT INTO " + quoted(table.name) + " (" + names + ")" +
                           (keyed ? " OVERRIDING SYSTEM VALUE" : "") + " VALUES (" + values + ")");
  // A row may refer to a later row of its own table: such columns are filled in afterwards.
  struct Later {
    size_t column;
    std::string key, value;
  };
  std::vector<Later> later;
  std::optional<size_t> key_column;
  for (size_t i = 0; i < table.columns.size(); ++i)
    if (table.primary_key && table.columns[i].name == *table.primary_key) key_column = i;

  int64_t rows = 0;
  while (read.step()) {
    for (size_t i = 0; i < table.columns.size(); ++i) {
      int column = static_cast<int>(i);
      if (read.is_null(column)) {
        insert.bind_null(column + 1, Statement::NullOf::text);
      } else if (table.columns[i].self_reference) {
        if (!key_column) throw StorageError("table " + table.name + " refers to itself without a one-column key");
        later.push_back(Later{i, read.text(static_cast<int>(*key_column)), read.text(column)});
        insert.bind_null(column + 1, Statement::NullOf::text);
      } else {
        insert.bind(column + 1, read.text(column));
      }
    }
    insert.run();
    insert.reset();
    ++rows;
  }
  for (const Later& l : later) {
    const Column& c = table.columns[l.column];
    const Column& k = table.columns[*key_column];
    Statement fill(to, "UPDATE " + quoted(table.name) + " SET " + quoted(c.name) + " = CAST(? AS " + c.type +
                           ") WHERE " + quoted(k.name) + " = CAST(? AS " + k.type + ")");
    fill.bind(1, l.value).bind(2, l.key).run();
  }
  for (const Column& c : table.columns) {
    if (!c.keyed) continue;
    Statement past(to,
                   "SELECT setval(pg_get_serial_sequence(quote_ident(current_schema()) || '.' || quote_ident(?), ?),"
                   " COALESCE((SELECT MAX(" + quoted(c.name) + ") FROM " + quoted(table.name) + "), 0) + 1, false)");
    past.bind(1, table.name).bind(2, c.name);
    past.step();
  }
  return rows;
}

}  // namespace

TransferResult transfer(Database& from, Database& to) {
  if (from.dialect() != Dialect::sqlite || to.dialect() != Dialect::postgresql)
    throw StorageError("a move goes from SQLite to PostgreSQL");
  TransferResult result;
  // The target's writer is held throughout: a second move, or a service started on the
  // target meanwhile, waits and then finds the rows.
  WriteTransaction write(to);
  ReadTransaction read(from);
  check_versions(read, write);
  std::vector<Table> tables = in_reference_order(target_tables(write));
  check_source_tables(read, tables);
  for (const Table& table : tables) {
    Statement any(write, "SELECT 1 FROM " + quoted(table.name) + " LIMIT 1");
    if (any.step()) {
      result.occupied = table.name;
      return result;
    }
  }
  for (const Table& table : tables) {
    try {
      result.tables.emplace_back(table.name, copy_table(read, write, table));
    } catch (const StorageUnavailable&) {
      throw;
    } catch (const StorageError& e) {
      throw StorageError("table " + table.name + ": " + e.what());
    }
  }
  write.commit();
  result.copied = true;
  return result;
}

}  // namespace lunaro
