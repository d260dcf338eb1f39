/*
 * Runs SQL on one SQLite connection and keeps compiled statements for reuse, keyed by their SQL
 * text. A Statement takes its entry out of the cache, or compiles one, and its destructor hands it
 * back, so a cached statement has one user at a time. Transaction sends BEGIN and COMMIT down the
 * same path and rolls back if it ends uncommitted. The cache mutex guards the map, not the running
 * of statements.
 */
#include "strandel_db.h"

#include <glib.h>

namespace strandel {

// Long enough to ride out another process's write transaction.
static const int kBusyTimeoutMs = 10000;

bool
Database::open (const std::string &path, bool create, bool for_reading)
{
  close ();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (create)
    flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2 (path.c_str (), &db_, flags, nullptr);
  // A reader can do without write access, so it gets a second, read-only try; the failed handle is
  // closed first because the next open overwrites db_.
  if (rc != SQLITE_OK && for_reading) {
    close ();
    flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    rc = sqlite3_open_v2 (path.c_str (), &db_, flags, nullptr);
  }
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which holds the message, so it is closed only
    // after the warning.
    if (!quiet_)
      g_warning ("cannot open index database %s: %s", path.c_str (),
          db_ ? sqlite3_errmsg (db_) : sqlite3_errstr (rc));
    close ();
    return false;
  }
  sqlite3_extended_result_codes (db_, 1);
  sqlite3_busy_timeout (db_, kBusyTimeoutMs);
  return true;
}

// Bounds the cache should a caller build SQL text of its own.
static const size_t kMaxCachedStatements = 128;

sqlite3_stmt *
Database::take_statement (const char *sql)
{
  {
    std::lock_guard<std::mutex> hold (cache_mutex_);
    auto it = cache_.find (sql);
    if (it != cache_.end ()) {
      sqlite3_stmt *stmt = it->second;
      cache_.erase (it);
      return stmt;
    }
  }
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v3 (db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize (stmt);
    return nullptr;
  }
  return stmt;
}

void
Database::give_back (sqlite3_stmt *stmt)
{
  // reset first: a statement left mid-way would hold its read snapshot
  sqlite3_reset (stmt);
  sqlite3_clear_bindings (stmt);
  std::lock_guard<std::mutex> hold (cache_mutex_);
  // When two threads run the same SQL at once, the second finds no entry and compiles its own;
  // whichever comes back last fails to emplace and is finalized.
  if (!db_ || cache_.size () >= kMaxCachedStatements
      || !cache_.emplace (sqlite3_sql (stmt), stmt).second)
    sqlite3_finalize (stmt);
}

bool
Database::run (const char *sql)
{
  Statement st (*this, sql, quiet_);
  return st.run ();
}

void
Database::close ()
{
  {
    std::lock_guard<std::mutex> hold (cache_mutex_);
    for (auto &entry : cache_)
      sqlite3_finalize (entry.second);
    cache_.clear ();
  }
  if (db_) {
    // With statements still out, close_v2 defers freeing the connection until the last of them is
    // finalized.
    sqlite3_close_v2 (db_);
    db_ = nullptr;
  }
}

bool
Database::exec (const char *sql)
{
  char *msg = nullptr;
  int rc = sqlite3_exec (db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    note_error (rc);
    if (!quiet_)
      g_warning ("index database: %s", msg ? msg : error ());
    sqlite3_free (msg);
    return false;
  }
  return true;
}

Statement::Statement (Database &db, const char *sql, bool quiet) : db_ (db), quiet_ (quiet)
{
  stmt_ = db.db_ ? db.take_statement (sql) : nullptr;
  if (!stmt_ && !this->quiet ())
    g_warning ("index database: cannot prepare statement: %s", db.error ());
}

Statement::~Statement ()
{
  if (stmt_)
    db_.give_back (stmt_);
}

Statement &
Statement::bind (int index, int64_t value)
{
  // A failure is only remembered here, so that calls can be chained; step () then refuses to run.
  if (stmt_ && sqlite3_bind_int64 (stmt_, index, value) != SQLITE_OK)
    bind_failed_ = true;
  return *this;
}

Statement &
Statement::bind (int index, const char *text)
{
  if (stmt_ && sqlite3_bind_text (stmt_, index, text, -1, SQLITE_TRANSIENT) != SQLITE_OK)
    bind_failed_ = true;
  return *this;
}

Statement &
Statement::bind_null (int index)
{
  if (stmt_ && sqlite3_bind_null (stmt_, index) != SQLITE_OK)
    bind_failed_ = true;
  return *this;
}

int
Statement::step ()
{
  if (!stmt_)
    return SQLITE_MISUSE;
  if (bind_failed_) {
    if (!quiet ())
      g_warning ("index database: cannot bind a parameter: %s", db_.error ());
    return SQLITE_MISUSE;
  }
  int rc = sqlite3_step (stmt_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    db_.note_error (rc);
    if (!quiet ())
      g_warning ("index database: %s", db_.error ());
  }
  return rc;
}

std::string
Statement::column_text (int column) const
{
  const unsigned char *text = sqlite3_column_text (stmt_, column);
  // The text is fetched before its length, since the fetch may convert the value. NULL comes back
  // as an empty string.
  return text ? std::string ((const char *) text, sqlite3_column_bytes (stmt_, column))
              : std::string ();
}

Transaction::Transaction (Database &db) : db_ (db)
{
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not midway
  // through the changes.
  active_ = db_.run ("BEGIN IMMEDIATE");
}

Transaction::~Transaction ()
{
  if (active_)
    sqlite3_exec (db_.handle (), "ROLLBACK", nullptr, nullptr, nullptr);
}

bool
Transaction::commit ()
{
  if (!active_)
    return false;
  // Cleared first so the destructor does not roll back again; a failed COMMIT can leave the
  // transaction open, hence the ROLLBACK below.
  active_ = false;
  if (!db_.run ("COMMIT")) {
    sqlite3_exec (db_.handle (), "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

} // namespace strandel
