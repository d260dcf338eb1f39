// A thin RAII layer over SQLite's C API: a connection, prepared statements
// with bound parameters, and write transactions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace strandel {

class Statement;

class Database {
 public:
  Database () = default;
  ~Database () { close (); }
  Database (const Database &) = delete;
  Database &operator= (const Database &) = delete;

  // Opens @path; @create allows a new file.  A connection that only reads
  // falls back to read-only access where the file may not be written.  Logs
  // and returns false on error.
  bool open (const std::string &path, bool create, bool for_reading = false);
  void close ();
  bool is_open () const { return db_ != nullptr; }
  sqlite3 *handle () const { return db_; }

  // Runs SQL text that takes no parameters (schema, pragmas).
  bool exec (const char *sql);
  // Runs one statement that takes no parameters through the statement
  // cache (BEGIN, COMMIT and the like, which run at every change).
  bool run (const char *sql);
  const char *error () const { return db_ ? sqlite3_errmsg (db_) : "no database"; }
  // A quiet connection reports errors by its results only, for callers that
  // retry on their own.
  void set_quiet (bool quiet) { quiet_ = quiet; }
  bool quiet () const { return quiet_; }
  int64_t last_insert_id () const { return sqlite3_last_insert_rowid (db_); }
  // The primary result code of the latest failure of exec () or a statement
  // step, SQLITE_OK after clear_error ().
  int last_error () const { return last_error_; }
  void clear_error () { last_error_ = SQLITE_OK; }
  void note_error (int rc) { last_error_ = rc & 0xff; }

 private:
  friend class Statement;
  // Prepared statements, kept by their SQL text while no Statement uses
  // them: the same few statements run at every block change, and parsing
  // them again each time cost more than running them.  Statements of one
  // connection may be used from several threads, hence the mutex.
  sqlite3_stmt *take_statement (const char *sql);
  void give_back (sqlite3_stmt *stmt);

  sqlite3 *db_ = nullptr;
  bool quiet_ = false;
  int last_error_ = SQLITE_OK;
  std::mutex cache_mutex_;
  std::unordered_map<std::string, sqlite3_stmt *> cache_;
};

// A prepared statement.  Values always go in through bind (), never into the
// SQL text.
class Statement {
 public:
  // A quiet statement reports errors by its results only, like a quiet
  // connection.
  Statement (Database &db, const char *sql, bool quiet = false);
  ~Statement ();
  Statement (const Statement &) = delete;
  Statement &operator= (const Statement &) = delete;

  bool ok () const { return stmt_ != nullptr; }
  Statement &bind (int index, int64_t value);
  Statement &bind (int index, const char *text);
  Statement &bind_null (int index);

  // SQLITE_ROW, SQLITE_DONE, or an error code (logged).
  int step ();
  // Steps a statement that returns no row; true on success.
  bool run () { return step () == SQLITE_DONE; }

  int64_t column_int64 (int column) const { return sqlite3_column_int64 (stmt_, column); }
  bool column_is_null (int column) const
  {
    return sqlite3_column_type (stmt_, column) == SQLITE_NULL;
  }
  std::string column_text (int column) const;

 private:
  bool quiet () const { return quiet_ || db_.quiet (); }

  Database &db_;
  sqlite3_stmt *stmt_ = nullptr;
  bool quiet_ = false;
  bool bind_failed_ = false;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless commit () succeeds.
class Transaction {
 public:
  explicit Transaction (Database &db);
  ~Transaction ();
  Transaction (const Transaction &) = delete;
  Transaction &operator= (const Transaction &) = delete;
  bool ok () const { return active_; }
  bool commit ();

 private:
  Database &db_;
  bool active_ = false;
};

} // namespace strandel
