#include "strandel_private.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using strandel::Database;
using strandel::Statement;
using strandel::Transaction;

namespace {

using strandel::kDefaultDiskId;
const gsize kMaxDiskIdLength = 64;
const gsize kMaxIdLength = STRANDEL_RECORDING_ID_MAX_LENGTH;
const gsize kMaxTextLength = 4096;
// Stop requests older than this are dropped when new ones are written.
const gint64 kStopRequestLifetimeUs = 10 * 60 * G_USEC_PER_SEC;
const gint64 kUnset = -1;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS recordings ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  recording_id TEXT NOT NULL UNIQUE,"
    "  start_us INTEGER NOT NULL,"
    "  stop_us INTEGER);"
    "CREATE TABLE IF NOT EXISTS sources ("
    "  id INTEGER PRIMARY KEY,"
    "  recording INTEGER NOT NULL REFERENCES recordings (id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS triggers ("
    "  id INTEGER PRIMARY KEY,"
    "  recording INTEGER NOT NULL REFERENCES recordings (id) ON DELETE CASCADE,"
    "  rule_name TEXT NOT NULL,"
    "  action_name TEXT NOT NULL,"
    "  trigger_type TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS streams ("
    "  id INTEGER PRIMARY KEY,"
    "  recording INTEGER NOT NULL REFERENCES recordings (id) ON DELETE CASCADE,"
    "  kind TEXT NOT NULL CHECK (kind IN ('video', 'audio')),"
    "  mime_type TEXT NOT NULL,"
    "  width INTEGER, height INTEGER, framerate_n INTEGER, framerate_d INTEGER,"
    "  bitrate INTEGER, samplerate INTEGER, channels INTEGER, codec TEXT);"
    "CREATE TABLE IF NOT EXISTS blocks ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  recording INTEGER NOT NULL REFERENCES recordings (id) ON DELETE CASCADE,"
    "  start_us INTEGER NOT NULL,"
    "  stop_us INTEGER);"
    "CREATE INDEX IF NOT EXISTS blocks_by_start ON blocks (recording, start_us, id);"
    "CREATE TABLE IF NOT EXISTS stop_requests ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  recording INTEGER NOT NULL REFERENCES recordings (id) ON DELETE CASCADE,"
    "  reason TEXT NOT NULL,"
    "  requested_us INTEGER NOT NULL,"
    "  block INTEGER);";

// Schema 4: the disk's settings (its retention policy), which every process
// must see alike; block files whose rows a deletion has committed but that
// may still be on the disk (a crash between the commit and the unlink); and
// blocks in wall-clock order across recordings, the order a clean-up takes.
const char kSchema4[] = "CREATE TABLE IF NOT EXISTS settings ("
                        "  name TEXT PRIMARY KEY,"
                        "  value INTEGER NOT NULL);"
                        "CREATE TABLE IF NOT EXISTS pending_unlinks ("
                        "  id INTEGER PRIMARY KEY,"
                        "  recording INTEGER NOT NULL,"
                        "  block INTEGER NOT NULL);"
                        "CREATE INDEX IF NOT EXISTS blocks_by_time ON blocks (start_us, id);";
// ... and stop requests meant for the readers of one block only.
const char kSchema4Alter[] = "ALTER TABLE stop_requests ADD COLUMN block INTEGER;";

// Schema 2: each block knows its position in its recording (0 for the
// first), so asking for it costs one row, not a count of the blocks before.
// Schema 3: audio streams keep their channels and a codec description,
// since one media type ("audio/mpeg") stands for several codecs.
// Schema 4: see kSchema4.
const int kSchemaVersion = 4;

/* ---- validation of outside input ---- */

bool
valid_disk_id (const gchar *disk_id)
{
  if (!disk_id || !*disk_id || strlen (disk_id) > kMaxDiskIdLength || g_str_equal (disk_id, ".")
      || g_str_equal (disk_id, ".."))
    return false;
  for (const gchar *p = disk_id; *p; p++) {
    if (!g_ascii_isalnum (*p) && *p != '.' && *p != '_' && *p != '-')
      return false;
  }
  return true;
}

bool
valid_text (const gchar *text, gsize max_length, bool allow_empty)
{
  if (!text)
    return false;
  gsize length = strnlen (text, max_length + 1);
  if (length > max_length || (!allow_empty && length == 0))
    return false;
  return g_utf8_validate (text, (gssize) length, nullptr);
}

#define CHECK_DISK_ID(disk_id, result)                                                             \
  G_STMT_START                                                                                     \
  {                                                                                                \
    if (!valid_disk_id (disk_id)) {                                                                \
      g_warning ("%s: refusing disk id: it must be 1 to %u letters, digits, "                      \
                 "'.', '_' or '-', and not \".\" or \"..\"",                                       \
          G_STRFUNC, (unsigned) kMaxDiskIdLength);                                                 \
      return result;                                                                               \
    }                                                                                              \
  }                                                                                                \
  G_STMT_END

#define CHECK_RECORDING_ID(recording_id, result)                                                   \
  G_STMT_START                                                                                     \
  {                                                                                                \
    if (!strandel_recording_id_is_valid (recording_id)) {                                          \
      g_warning ("%s: refusing recording id: it must be valid UTF-8 of 1 to "                      \
                 "%u bytes",                                                                       \
          G_STRFUNC, (unsigned) kMaxIdLength);                                                     \
      return result;                                                                               \
    }                                                                                              \
  }                                                                                                \
  G_STMT_END

#define CHECK_TEXT(name, text, result)                                                             \
  G_STMT_START                                                                                     \
  {                                                                                                \
    if (!valid_text (text, kMaxTextLength, true)) {                                                \
      g_warning ("%s: refusing %s: it must be valid UTF-8 of at most %u "                          \
                 "bytes",                                                                          \
          G_STRFUNC, name, (unsigned) kMaxTextLength);                                             \
      return result;                                                                               \
    }                                                                                              \
  }                                                                                                \
  G_STMT_END

} // namespace

/* ---- time ---- */

// Accepts only normalised, non-negative times that fit in microseconds.
bool
strandel::timeval_to_us (const StrandelTimeVal *tv, gint64 *us)
{
  if (!tv || tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= G_USEC_PER_SEC
      || (gint64) tv->tv_sec > G_MAXINT64 / G_USEC_PER_SEC - 1)
    return false;
  *us = (gint64) tv->tv_sec * G_USEC_PER_SEC + tv->tv_usec;
  return true;
}

void
strandel::us_to_timeval (gint64 us, StrandelTimeVal *tv)
{
  if (!tv)
    return;
  if (us < 0) {
    tv->tv_sec = -1;
    tv->tv_usec = 0;
    return;
  }
  tv->tv_sec = (glong) (us / G_USEC_PER_SEC);
  tv->tv_usec = (glong) (us % G_USEC_PER_SEC);
}

#define CHECK_TIME(name, tv, us, result)                                                           \
  G_STMT_START                                                                                     \
  {                                                                                                \
    if (!timeval_to_us (tv, &us)) {                                                                \
      g_warning ("%s: refusing %s time: it must be set, not negative, with "                       \
                 "microseconds below 1000000",                                                     \
          G_STRFUNC, name);                                                                        \
      return result;                                                                               \
    }                                                                                              \
  }                                                                                                \
  G_STMT_END

bool
strandel::parse_row_id (const gchar *text, gint64 *id)
{
  guint64 value;
  if (!text || !g_ascii_string_to_unsigned (text, 10, 1, G_MAXINT64, &value, nullptr))
    return false;
  *id = (gint64) value;
  return true;
}

std::string
strandel::storage_root ()
{
  const gchar *env = g_getenv ("STRANDEL_ROOT");
  gchar *root = (env && *env) ? g_canonicalize_filename (env, nullptr)
                              : g_build_filename (g_get_user_data_dir (), "strandel", nullptr);
  std::string result (root);
  g_free (root);
  return result;
}

bool
strandel::check_disk_id (const gchar *disk_id, const char *func)
{
  if (valid_disk_id (disk_id))
    return true;
  g_warning ("%s: refusing disk id: it must be 1 to %u letters, digits, "
             "'.', '_' or '-', and not \".\" or \"..\"",
      func, (unsigned) kMaxDiskIdLength);
  return false;
}

using strandel::parse_row_id;
using strandel::storage_root;
using strandel::timeval_to_us;
using strandel::us_to_timeval;

gboolean
strandel_recording_id_is_valid (const gchar *recording_id)
{
  return valid_text (recording_id, kMaxIdLength, false);
}

/* ---- disks ---- */

namespace strandel {
const char kDatabaseName[] = "index.sqlite";
const char kDefaultDiskId[] = "DefaultDiskId";
} // namespace strandel
using strandel::kDatabaseName;

namespace {

// Never destroyed: a notification thread may outlive static destructors.
std::mutex &disks_lock = *new std::mutex;
std::map<std::string, StrandelDisk *> &disks =
    *new std::map<std::string, StrandelDisk *>; // by folder

// Per-connection settings; they write nothing.  WAL lets a player read
// while a recorder writes; NORMAL keeps the database consistent when a
// process dies.  The log and its index stay when the last connection closes
// (the log emptied, the index kept at its size), so that the index can be
// read on a full disk: a reader then needs no new file and no new block.
void
configure_connection (Database &db)
{
  int persist = 1;
  sqlite3_file_control (db.handle (), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  db.exec ("PRAGMA synchronous = NORMAL;");
  db.exec ("PRAGMA foreign_keys = ON;");
  // A log started over keeps its size (cutting it back would cost the
  // committing caller); it is cut to nothing when the disk is closed.
  db.exec ("PRAGMA journal_size_limit = -1;");
}

int
schema_version (Database &db)
{
  Statement st (db, "PRAGMA user_version");
  return st.step () == SQLITE_ROW ? (int) st.column_int64 (0) : -1;
}

// Positions for the blocks of a schema 1 database, in one pass over the
// start-order index.
bool
number_blocks (Database &db)
{
  if (!db.exec ("ALTER TABLE blocks ADD COLUMN seq INTEGER"))
    return false;
  std::vector<std::pair<gint64, gint64> > rows; // (recording, id) in start order
  {
    Statement st (db, "SELECT recording, id FROM blocks ORDER BY recording, start_us, id");
    int rc;
    while ((rc = st.step ()) == SQLITE_ROW)
      rows.emplace_back (st.column_int64 (0), st.column_int64 (1));
    if (rc != SQLITE_DONE)
      return false;
  }
  gint64 recording = 0, seq = 0;
  for (auto &row : rows) {
    seq = row.first == recording ? seq + 1 : 0;
    recording = row.first;
    Statement st (db, "UPDATE blocks SET seq = ? WHERE id = ?");
    st.bind (1, seq).bind (2, row.second);
    if (!st.run ())
      return false;
  }
  return true;
}

// Brings the schema up to kSchemaVersion; writes nothing when it is there.
bool
create_schema (Database &db)
{
  if (schema_version (db) == kSchemaVersion)
    return true;
  Transaction txn (db);
  if (!txn.ok ())
    return false;
  int version = schema_version (db); // again, now that no one else writes
  if (version < 1 && !db.exec (kSchema))
    return false;
  if (version < 2) {
    if ((version == 1 && !number_blocks (db))
        || (version < 1 && !db.exec ("ALTER TABLE blocks ADD COLUMN seq INTEGER"))
        || !db.exec ("CREATE UNIQUE INDEX blocks_by_seq ON blocks (recording, seq)"))
      return false;
  }
  if (version >= 1 && version < 3
      && (!db.exec ("ALTER TABLE streams ADD COLUMN channels INTEGER")
          || !db.exec ("ALTER TABLE streams ADD COLUMN codec TEXT")))
    return false;
  if (version >= 1 && version < 4 && !db.exec (kSchema4Alter))
    return false;
  if (version < 4 && !db.exec (kSchema4))
    return false;
  if (version > kSchemaVersion) {
    g_warning ("index database has schema %d, newer than this library's %d", version,
        kSchemaVersion);
    return false;
  }
  static_assert (kSchemaVersion == 4, "the version written below");
  return db.exec ("PRAGMA user_version = 4") && txn.commit ();
}

const char kReserveName[] = "index.reserve";
// Room that the index keeps for itself on the disk: enough for the few
// pages that finish a recording (and for a checkpoint of them) when the
// media has filled the disk.
const gsize kReserveBytes = 256 * 1024;

std::string
reserve_path (StrandelDisk *disk)
{
  return disk->folder + G_DIR_SEPARATOR_S + kReserveName;
}

} // namespace

// Written out, not just sized, so the blocks are really taken.  A caller
// waits for that only when a disk is first readied for writing; later it
// runs on the checkpoint thread.
void
strandel::ensure_reserve (const std::string &folder)
{
  std::string path = folder + G_DIR_SEPARATOR_S + kReserveName;
  GStatBuf st;
  if (g_stat (path.c_str (), &st) == 0 && (gsize) st.st_size >= kReserveBytes)
    return;
  int fd = g_open (path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    g_debug ("cannot make the index reserve %s: %s", path.c_str (), g_strerror (errno));
    return;
  }
  std::vector<char> zeros (64 * 1024, 0);
  gsize written = 0;
  while (written < kReserveBytes) {
    ssize_t n = write (fd, zeros.data (), zeros.size ());
    if (n <= 0)
      break;
    written += (gsize) n;
  }
  bool ok = written >= kReserveBytes && fsync (fd) == 0;
  close (fd);
  if (!ok) {
    g_debug ("no room for the index reserve %s", path.c_str ());
    g_unlink (path.c_str ());
  }
}

guint64
strandel::reserve_deficit (const std::string &folder)
{
  std::string path = folder + G_DIR_SEPARATOR_S + kReserveName;
  GStatBuf st;
  gsize have = g_stat (path.c_str (), &st) == 0 ? (gsize) st.st_size : 0;
  return have >= kReserveBytes ? 0 : kReserveBytes - have;
}

namespace {

// Gives the reserve back to the disk; false when there was none.
bool
release_reserve (StrandelDisk *disk)
{
  return g_unlink (reserve_path (disk).c_str ()) == 0;
}

} // namespace

using strandel::Access;

namespace {

// How long a connection that only read stays open after its last user.
const gint64 kIdleLingerUs = 2 * G_USEC_PER_SEC;

// Closes @disk, out of the map and without users.
void
close_disk (StrandelDisk *disk)
{
  // a poll of the notification thread may still use the connection, and a
  // checkpoint the database
  {
    std::lock_guard<std::mutex> wait (disk->lock);
  }
  strandel::checkpoint_forget (disk);
  // the last close checkpoints and then empties the log
  disk->db.exec ("PRAGMA journal_size_limit = 0;");
  delete disk;
}

// Whether the idle @disk still has the disk's database file open, and
// with the schema it had.  Under disks_lock.
bool
idle_disk_still_valid (StrandelDisk *disk)
{
  std::string path = disk->folder + G_DIR_SEPARATOR_S + kDatabaseName;
  GStatBuf st;
  if (g_stat (path.c_str (), &st) != 0 || (guint64) st.st_dev != disk->file_dev
      || (guint64) st.st_ino != disk->file_ino)
    return false;
  std::lock_guard<std::mutex> guard (disk->lock);
  disk->db.set_quiet (true);
  int version = schema_version (disk->db);
  disk->db.set_quiet (false);
  if (version < 0)
    return false;
  // another process may have set the schema up or moved it on
  disk->schema = version;
  disk->has_seq = version >= 2;
  return true;
}

bool linger_running = false; // under disks_lock
std::condition_variable &linger_wake = *new std::condition_variable;

// Closes the idle disks whose time is up; ends when none is left.
gpointer
linger_thread (gpointer)
{
  std::unique_lock<std::mutex> guard (disks_lock);
  for (;;) {
    gint64 now = g_get_monotonic_time (), next = 0;
    std::vector<StrandelDisk *> expired;
    for (auto it = disks.begin (); it != disks.end ();) {
      StrandelDisk *disk = it->second;
      if (disk->refcount == 0 && disk->idle_until_us <= now) {
        expired.push_back (disk);
        it = disks.erase (it);
        continue;
      }
      if (disk->refcount == 0 && (next == 0 || disk->idle_until_us < next))
        next = disk->idle_until_us;
      ++it;
    }
    if (!expired.empty ()) {
      guard.unlock ();
      for (StrandelDisk *disk : expired)
        close_disk (disk);
      guard.lock ();
      continue;
    }
    if (next == 0)
      break;
    linger_wake.wait_for (guard, std::chrono::microseconds (next - now));
  }
  linger_running = false;
  return nullptr;
}

// Makes sure that idle disks get closed.  Under disks_lock.
void
linger_unlocked ()
{
  if (linger_running)
    return;
  linger_running = true;
  g_thread_unref (g_thread_new ("strandel-idle", linger_thread, nullptr));
}

} // namespace

// Readies the disk's connection for writing: the journal mode, the schema
// and the reserve, once per connection.  Called with the disk's lock held.
bool
strandel::prepare_write_unlocked (StrandelDisk *disk)
{
  if (disk->write_ready)
    return true;
  if (sqlite3_db_readonly (disk->db.handle (), "main") == 1) {
    g_warning ("index database in %s is read-only", disk->folder.c_str ());
    return false;
  }
  if (!disk->db.exec ("PRAGMA journal_mode = WAL;") || !create_schema (disk->db))
    return false;
  disk->has_seq = true;
  disk->write_ready = true;
  // at once, not only from the checkpoint thread: media may fill the disk
  // before the first checkpoint
  strandel::ensure_reserve (disk->folder);
  return true;
}

bool
strandel::has_settings_unlocked (StrandelDisk *disk)
{
  if (disk->write_ready || disk->schema >= 4)
    return true;
  disk->db.set_quiet (true);
  int version = schema_version (disk->db);
  disk->db.set_quiet (false);
  return version >= 4;
}

// Returns a new reference to the disk @disk_id under @root, or NULL.
// Reading writes nothing, so it works on a full disk; writing readies the
// schema first; creating also makes the folder and the database when they
// are missing.
StrandelDisk *
strandel::disk_acquire (const std::string &root, const gchar *disk_id, Access access)
{
  std::string folder = root + G_DIR_SEPARATOR_S + disk_id;
  StrandelDisk *disk = nullptr;
  {
    std::lock_guard<std::mutex> guard (disks_lock);
    auto it = disks.find (folder);
    if (it != disks.end () && it->second->refcount == 0 && !idle_disk_still_valid (it->second)) {
      // kept open after its last user, but the file is not the one it read
      StrandelDisk *stale = it->second;
      disks.erase (it);
      close_disk (stale);
      it = disks.end ();
    }
    if (it != disks.end ()) {
      disk = it->second;
      disk->refcount++;
      disk->idle_until_us = 0;
    } else {
      bool create = access == Access::kCreate;
      std::string db_path = folder + G_DIR_SEPARATOR_S + kDatabaseName;
      if (!create && !g_file_test (db_path.c_str (), G_FILE_TEST_IS_REGULAR))
        return nullptr;
      if (create && g_mkdir_with_parents (folder.c_str (), 0755) != 0) {
        g_warning ("cannot create disk folder %s: %s", folder.c_str (), g_strerror (errno));
        return nullptr;
      }
      disk = new StrandelDisk;
      disk->disk_id = disk_id;
      disk->folder = folder;
      if (!disk->db.open (db_path, create, access == Access::kRead)) {
        delete disk;
        return nullptr;
      }
      configure_connection (disk->db);
      // commits never checkpoint in the caller's thread
      sqlite3_wal_hook (disk->db.handle (), strandel::checkpoint_soon, disk);
      disk->db.set_quiet (true);
      disk->schema = schema_version (disk->db);
      disk->db.set_quiet (false);
      if (disk->schema < 0) {
        g_warning ("cannot read index database %s: %s", db_path.c_str (), disk->db.error ());
        delete disk;
        return nullptr;
      }
      disk->has_seq = disk->schema >= 2;
      GStatBuf st;
      if (g_stat (db_path.c_str (), &st) == 0) {
        disk->file_dev = (guint64) st.st_dev;
        disk->file_ino = (guint64) st.st_ino;
      }
      disks[folder] = disk;
    }
  }
  if (access != Access::kRead) {
    bool ok;
    {
      std::lock_guard<std::mutex> guard (disk->lock);
      ok = prepare_write_unlocked (disk);
    }
    if (!ok) {
      disk_release (disk);
      return nullptr;
    }
  }
  return disk;
}

namespace {

using strandel::prepare_write_unlocked;

StrandelDisk *
disk_acquire (const gchar *disk_id, Access access)
{
  return strandel::disk_acquire (storage_root (), disk_id, access);
}

} // namespace

// Runs @write, one statement or transaction that finishes a recording or
// frees space.  On a full disk the index gives its reserve back and tries
// once more, so that the stop times of a recording still get in.  Called
// with the disk's lock held; @write logs nothing itself.
bool
strandel::finishing_write_unlocked (StrandelDisk *disk, const std::function<bool ()> &write,
    const char *purpose)
{
  disk->db.clear_error ();
  disk->db.set_quiet (true);
  bool ok = write ();
  disk->db.set_quiet (false);
  if (ok)
    return true;
  if (disk->db.last_error () == SQLITE_FULL && release_reserve (disk)) {
    g_message ("the disk of %s is full: the index uses its reserve %s", disk->folder.c_str (),
        purpose);
    disk->db.clear_error ();
    if (write ())
      return true;
  }
  g_warning ("index database in %s: %s", disk->folder.c_str (),
      disk->db.last_error () == SQLITE_FULL ? "the disk is full" : disk->db.error ());
  return false;
}

void
strandel::disk_release (StrandelDisk *disk)
{
  {
    std::lock_guard<std::mutex> guard (disks_lock);
    if (--disk->refcount > 0)
      return;
    bool wrote;
    {
      std::lock_guard<std::mutex> disk_guard (disk->lock);
      wrote = disk->write_ready;
    }
    if (!wrote) {
      // A player that opens the recording again soon (the next play, a
      // thumbnail, a seek that opens anew) finds the connection and its
      // statements ready; a writer's last release still ends the log at
      // once.
      disk->idle_until_us = g_get_monotonic_time () + kIdleLingerUs;
      linger_unlocked ();
      return;
    }
    disks.erase (disk->folder);
  }
  close_disk (disk);
}

namespace {

// The valid disk ids that have a database under the current root, sorted.
std::vector<std::string>
list_disks ()
{
  std::vector<std::string> ids;
  std::string root = storage_root ();
  GDir *dir = g_dir_open (root.c_str (), 0, nullptr);
  if (!dir)
    return ids;
  const gchar *name;
  while ((name = g_dir_read_name (dir))) {
    if (!valid_disk_id (name))
      continue;
    gchar *db_path = g_build_filename (root.c_str (), name, kDatabaseName, nullptr);
    if (g_file_test (db_path, G_FILE_TEST_IS_REGULAR))
      ids.emplace_back (name);
    g_free (db_path);
  }
  g_dir_close (dir);
  std::sort (ids.begin (), ids.end ());
  return ids;
}

} // namespace

gint64
strandel::find_recording_unlocked (StrandelDisk *disk, const gchar *recording_id)
{
  Statement st (disk->db, "SELECT id FROM recordings WHERE recording_id = ?");
  st.bind (1, recording_id);
  return st.step () == SQLITE_ROW ? st.column_int64 (0) : 0;
}

using strandel::disk_release;
using strandel::find_recording_unlocked;
using strandel::finishing_write_unlocked;

bool
strandel::with_open_disk (const std::string &folder, const std::function<void (StrandelDisk *)> &fn)
{
  std::unique_lock<std::mutex> guard (disks_lock);
  auto it = disks.find (folder);
  if (it == disks.end ())
    return false;
  StrandelDisk *disk = it->second;
  std::lock_guard<std::mutex> disk_guard (disk->lock);
  guard.unlock ();
  fn (disk);
  return true;
}

/* ---- entries ---- */

static StrandelEntryPrivate *
entry_priv (StrandelEntry *entry)
{
  return static_cast<StrandelEntryPrivate *> (entry->priv);
}

G_DEFINE_TYPE_WITH_PRIVATE (StrandelEntry, strandel_entry, G_TYPE_OBJECT)

static void
strandel_entry_finalize (GObject *object)
{
  StrandelEntry *entry = STRANDEL_ENTRY (object);
  if (entry->disk) {
    strandel::entry_release_hold (entry);
    // a recording left open now has no writer: a repair may close it
    if (entry_priv (entry)->writer_fd >= 0) {
      std::lock_guard<std::mutex> guard (entry->disk->lock);
      strandel::drop_writer_lock (entry->disk, entry_priv (entry)->row,
          entry_priv (entry)->writer_fd, false);
    }
    disk_release (entry->disk);
  }
  entry->disk = nullptr;
  G_OBJECT_CLASS (strandel_entry_parent_class)->finalize (object);
}

static void
strandel_entry_class_init (StrandelEntryClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = strandel_entry_finalize;
}

static void
strandel_entry_init (StrandelEntry *entry)
{
  entry->priv = strandel_entry_get_instance_private (entry);
  entry_priv (entry)->writer_fd = -1;
  entry_priv (entry)->hold_fd = -1;
}

gint64
strandel::entry_row (StrandelEntry *entry)
{
  return static_cast<StrandelEntryPrivate *> (entry->priv)->row;
}
using strandel::entry_row;

namespace {

// Takes over the caller's reference on @disk.
StrandelEntry *
entry_new (StrandelDisk *disk, gint64 row)
{
  auto *entry = STRANDEL_ENTRY (g_object_new (STRANDEL_TYPE_ENTRY, nullptr));
  entry->disk = disk;
  static_cast<StrandelEntryPrivate *> (entry->priv)->row = row;
  return entry;
}

// Start and stop (kUnset when open) of block @block of the entry's
// recording; false when the recording has no such block.
bool
block_times_unlocked (StrandelEntry *entry, gint64 block, gint64 *start, gint64 *stop)
{
  Statement st (entry->disk->db,
      "SELECT start_us, stop_us FROM blocks WHERE id = ? AND recording = ?");
  st.bind (1, block).bind (2, entry_row (entry));
  if (st.step () != SQLITE_ROW)
    return false;
  *start = st.column_int64 (0);
  *stop = st.column_is_null (1) ? kUnset : st.column_int64 (1);
  return true;
}

} // namespace

StrandelEntry *
strandel_new_recording (const gchar *recording_id, const gchar *disk_id,
    const StrandelTimeVal *start)
{
  if (!disk_id)
    disk_id = kDefaultDiskId;
  CHECK_RECORDING_ID (recording_id, nullptr);
  CHECK_DISK_ID (disk_id, nullptr);
  gint64 start_us;
  CHECK_TIME ("start", start, start_us, nullptr);

  StrandelDisk *disk = disk_acquire (disk_id, Access::kCreate);
  if (!disk)
    return nullptr;

  gint64 row = 0;
  int writer_fd = -1;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    Transaction txn (disk->db);
    if (txn.ok ()) {
      if (find_recording_unlocked (disk, recording_id) != 0) {
        g_warning ("%s: disk \"%s\" already has a recording with that id", G_STRFUNC, disk_id);
      } else {
        Statement st (disk->db, "INSERT INTO recordings (recording_id, start_us) VALUES (?, ?)");
        st.bind (1, recording_id).bind (2, start_us);
        // the lock is held before anyone can see the open recording
        if (st.run ()) {
          gint64 inserted = disk->db.last_insert_id ();
          writer_fd = strandel::take_writer_lock (disk, inserted);
          if (writer_fd >= 0 && txn.commit ())
            row = inserted;
          else if (writer_fd >= 0)
            strandel::drop_writer_lock (disk, inserted, writer_fd, true);
        }
      }
    }
  }
  if (row == 0) {
    disk_release (disk);
    return nullptr;
  }
  StrandelEntry *entry = entry_new (disk, row);
  entry_priv (entry)->writer_fd = writer_fd;
  return entry;
}

StrandelEntry *
strandel_get_recording (const gchar *recording_id, const gchar *disk_id)
{
  CHECK_RECORDING_ID (recording_id, nullptr);
  std::vector<std::string> candidates;
  if (disk_id) {
    CHECK_DISK_ID (disk_id, nullptr);
    candidates.emplace_back (disk_id);
  } else {
    candidates = list_disks ();
  }

  for (const std::string &id : candidates) {
    StrandelDisk *disk = disk_acquire (id.c_str (), Access::kRead);
    if (!disk)
      continue;
    gint64 row = 0;
    {
      std::lock_guard<std::mutex> guard (disk->lock);
      // a database that no writer has set up yet holds no recording
      if (disk->schema >= 1 || disk->write_ready)
        row = find_recording_unlocked (disk, recording_id);
    }
    if (row != 0)
      return entry_new (disk, row);
    disk_release (disk);
  }
  return nullptr;
}

gboolean
strandel_get_start_stop_times (StrandelEntry *entry, StrandelTimeVal *start, StrandelTimeVal *stop)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), FALSE);
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  Statement st (entry->disk->db, "SELECT start_us, stop_us FROM recordings WHERE id = ?");
  st.bind (1, entry_row (entry));
  if (st.step () != SQLITE_ROW)
    return FALSE;
  us_to_timeval (st.column_int64 (0), start);
  us_to_timeval (st.column_is_null (1) ? kUnset : st.column_int64 (1), stop);
  return TRUE;
}

gboolean
strandel_set_recording_stop_time (StrandelEntry *entry, const StrandelTimeVal *stop)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), FALSE);
  gint64 stop_us;
  CHECK_TIME ("stop", stop, stop_us, FALSE);
  StrandelDisk *disk = entry->disk;
  std::lock_guard<std::mutex> guard (disk->lock);
  if (!prepare_write_unlocked (disk))
    return FALSE;
  int changes = 0;
  bool ok = finishing_write_unlocked (disk, [&] {
    Statement st (disk->db, "UPDATE recordings SET stop_us = ?1 WHERE id = ?2 AND start_us <= ?1");
    st.bind (1, stop_us).bind (2, entry_row (entry));
    if (!st.run ())
      return false;
    changes = sqlite3_changes (disk->db.handle ());
    return true;
  });
  if (!ok)
    return FALSE;
  if (changes == 0) {
    g_warning ("%s: refusing a stop time before the recording's start", G_STRFUNC);
    return FALSE;
  }
  if (entry_priv (entry)->writer_fd >= 0) {
    strandel::drop_writer_lock (disk, entry_row (entry), entry_priv (entry)->writer_fd, true);
    entry_priv (entry)->writer_fd = -1;
  }
  return TRUE;
}

/* ---- metadata ---- */

gboolean
strandel_add_source (StrandelEntry *entry, const gchar *source_name)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), FALSE);
  CHECK_TEXT ("source name", source_name, FALSE);
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  if (!prepare_write_unlocked (entry->disk))
    return FALSE;
  Statement st (entry->disk->db, "INSERT INTO sources (recording, name) VALUES (?, ?)");
  st.bind (1, entry_row (entry)).bind (2, source_name);
  return st.run ();
}

gboolean
strandel_add_video_stream_properties (StrandelEntry *entry, const gchar *mime_type, gint width,
    gint height, gint framerate_n, gint framerate_d)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), FALSE);
  CHECK_TEXT ("mime type", mime_type, FALSE);
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  if (!prepare_write_unlocked (entry->disk))
    return FALSE;
  Statement st (entry->disk->db,
      "INSERT INTO streams (recording, kind, mime_type, width, height, framerate_n, framerate_d)"
      " VALUES (?, 'video', ?, ?, ?, ?, ?)");
  st.bind (1, entry_row (entry))
      .bind (2, mime_type)
      .bind (3, width)
      .bind (4, height)
      .bind (5, framerate_n)
      .bind (6, framerate_d);
  return st.run ();
}

gboolean
strandel_add_audio_stream_properties (StrandelEntry *entry, const gchar *mime_type, gint bitrate,
    gint samplerate)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), FALSE);
  CHECK_TEXT ("mime type", mime_type, FALSE);
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  if (!prepare_write_unlocked (entry->disk))
    return FALSE;
  Statement st (entry->disk->db,
      "INSERT INTO streams (recording, kind, mime_type, bitrate, samplerate)"
      " VALUES (?, 'audio', ?, ?, ?)");
  st.bind (1, entry_row (entry)).bind (2, mime_type).bind (3, bitrate).bind (4, samplerate);
  return st.run ();
}

gboolean
strandel_add_audio_stream_details (StrandelEntry *entry, const gchar *mime_type, const gchar *codec,
    gint bitrate, gint samplerate, gint channels)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), FALSE);
  CHECK_TEXT ("mime type", mime_type, FALSE);
  if (codec)
    CHECK_TEXT ("codec", codec, FALSE);
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  if (!prepare_write_unlocked (entry->disk))
    return FALSE;
  Statement st (entry->disk->db,
      "INSERT INTO streams (recording, kind, mime_type, bitrate, samplerate, channels, codec)"
      " VALUES (?, 'audio', ?, ?, ?, ?, ?)");
  st.bind (1, entry_row (entry)).bind (2, mime_type);
  /* what is not known stays NULL */
  gint64 numbers[] = {bitrate, samplerate, channels};
  for (int i = 0; i < 3; i++) {
    if (numbers[i] > 0)
      st.bind (3 + i, numbers[i]);
    else
      st.bind_null (3 + i);
  }
  if (codec)
    st.bind (6, codec);
  else
    st.bind_null (6);
  return st.run ();
}


gboolean
strandel_add_trigger_data (StrandelEntry *entry, const gchar *rule_name, const gchar *action_name,
    const gchar *trigger_type)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), FALSE);
  CHECK_TEXT ("rule name", rule_name, FALSE);
  CHECK_TEXT ("action name", action_name, FALSE);
  CHECK_TEXT ("trigger type", trigger_type, FALSE);
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  if (!prepare_write_unlocked (entry->disk))
    return FALSE;
  Statement st (entry->disk->db,
      "INSERT INTO triggers (recording, rule_name, action_name, trigger_type)"
      " VALUES (?, ?, ?, ?)");
  st.bind (1, entry_row (entry)).bind (2, rule_name).bind (3, action_name).bind (4, trigger_type);
  return st.run ();
}

gboolean
strandel_is_writable (StrandelDisk *disk)
{
  g_return_val_if_fail (disk != nullptr, FALSE);
  std::lock_guard<std::mutex> guard (disk->lock);
  return g_access (disk->folder.c_str (), W_OK) == 0
      && sqlite3_db_readonly (disk->db.handle (), "main") == 0;
}

/* ---- blocks ---- */

gchar *
strandel_get_new_recording_block (StrandelEntry *entry, const StrandelTimeVal *start)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), nullptr);
  gint64 start_us;
  CHECK_TIME ("block start", start, start_us, nullptr);
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  if (!prepare_write_unlocked (entry->disk))
    return nullptr;
  Transaction txn (entry->disk->db);
  if (!txn.ok ())
    return nullptr;
  // blocks come in start order, so the last one has the highest position
  gint64 seq = 0;
  {
    Statement last (entry->disk->db,
        "SELECT start_us, seq FROM blocks WHERE recording = ? ORDER BY seq DESC LIMIT 1");
    last.bind (1, entry_row (entry));
    int rc = last.step ();
    if (rc == SQLITE_ROW) {
      if (start_us < last.column_int64 (0)) {
        g_warning ("%s: refusing a block that starts before the previous block", G_STRFUNC);
        return nullptr;
      }
      seq = last.column_int64 (1) + 1;
    } else if (rc != SQLITE_DONE) {
      return nullptr;
    }
  }
  Statement st (entry->disk->db, "INSERT INTO blocks (recording, start_us, seq) VALUES (?, ?, ?)");
  st.bind (1, entry_row (entry)).bind (2, start_us).bind (3, seq);
  if (!st.run ())
    return nullptr;
  gint64 block = entry->disk->db.last_insert_id ();
  if (!txn.commit ())
    return nullptr;
  return g_strdup_printf ("%" G_GINT64_FORMAT, block);
}

namespace {

// Sets the stop of @block_id, and runs @more (with the stop in µs) in the
// same transaction when given; false, with a warning naming @func, when
// the stop is refused.
bool
write_block_stop (StrandelEntry *entry, const gchar *block_id, const StrandelTimeVal *stop,
    const char *func, const std::function<bool (gint64)> &more, const char *purpose)
{
  gint64 block, stop_us;
  if (!parse_row_id (block_id, &block)) {
    g_warning ("%s: refusing block id: not a block id of the index", func);
    return false;
  }
  if (!timeval_to_us (stop, &stop_us)) {
    g_warning ("%s: refusing block stop time: it must be set, not negative, with microseconds "
               "below 1000000",
        func);
    return false;
  }
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  if (!prepare_write_unlocked (entry->disk))
    return false;
  gint64 start_us, old_stop;
  if (!block_times_unlocked (entry, block, &start_us, &old_stop)) {
    g_warning ("%s: the recording has no block %s", func, block_id);
    return false;
  }
  if (stop_us < start_us) {
    g_warning ("%s: refusing a stop time before the block's start", func);
    return false;
  }
  return finishing_write_unlocked (
      entry->disk,
      [&] {
        Transaction txn (entry->disk->db);
        if (!txn.ok ())
          return false;
        Statement close (entry->disk->db, "UPDATE blocks SET stop_us = ? WHERE id = ?");
        close.bind (1, stop_us).bind (2, block);
        return close.run () && (!more || more (stop_us)) && txn.commit ();
      },
      purpose);
}

} // namespace

gchar *
strandel_change_recording_block (StrandelEntry *entry, const gchar *block_id,
    const StrandelTimeVal *stop)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), nullptr);
  gint64 next = 0;
  // one commit for both rows; on a full disk the reserve lets the closed
  // block's stop in with its successor
  auto open_next = [&] (gint64 stop_us) {
    Statement last (entry->disk->db,
        "SELECT seq FROM blocks WHERE recording = ? ORDER BY seq DESC LIMIT 1");
    last.bind (1, entry_row (entry));
    if (last.step () != SQLITE_ROW)
      return false;
    Statement open (entry->disk->db,
        "INSERT INTO blocks (recording, start_us, seq) VALUES (?, ?, ?)");
    open.bind (1, entry_row (entry)).bind (2, stop_us).bind (3, last.column_int64 (0) + 1);
    if (!open.run ())
      return false;
    next = entry->disk->db.last_insert_id ();
    return true;
  };
  if (!write_block_stop (entry, block_id, stop, G_STRFUNC, open_next, "to close a block"))
    return nullptr;
  return g_strdup_printf ("%" G_GINT64_FORMAT, next);
}

gboolean
strandel_set_recording_block_stop_time (StrandelEntry *entry, const gchar *block_id,
    const StrandelTimeVal *stop)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), FALSE);
  return write_block_stop (entry, block_id, stop, G_STRFUNC, nullptr, "to finish a recording");
}

gchar *
strandel_get_recording_block_filename (StrandelEntry *entry, const gchar *block_id)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), nullptr);
  gint64 block;
  if (!parse_row_id (block_id, &block)) {
    g_warning ("%s: refusing block id: not a block id of the index", G_STRFUNC);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard (entry->disk->lock);
    gint64 start_us, stop_us;
    if (!block_times_unlocked (entry, block, &start_us, &stop_us)) {
      g_warning ("%s: the recording has no block %s", G_STRFUNC, block_id);
      return nullptr;
    }
  }
  // Only row ids make up the path: nothing from outside reaches it.
  gchar *recording = g_strdup_printf ("%" G_GINT64_FORMAT, entry_row (entry));
  gchar *folder = g_build_filename (entry->disk->folder.c_str (), "recordings", recording, nullptr);
  g_free (recording);
  // one stat a block once the folder exists; making it walks every parent
  if (!g_file_test (folder, G_FILE_TEST_IS_DIR) && g_mkdir_with_parents (folder, 0755) != 0) {
    g_warning ("cannot create block folder %s: %s", folder, g_strerror (errno));
    g_free (folder);
    return nullptr;
  }
  gchar *name = g_strdup_printf ("%" G_GINT64_FORMAT, block);
  gchar *path = g_build_filename (folder, name, nullptr);
  g_free (name);
  g_free (folder);
  return path;
}

gboolean
strandel_get_recording_block_times (StrandelEntry *entry, const gchar *block_id,
    StrandelTimeVal *start, StrandelTimeVal *stop)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), FALSE);
  gint64 block;
  if (!parse_row_id (block_id, &block)) {
    g_warning ("%s: refusing block id: not a block id of the index", G_STRFUNC);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  gint64 start_us, stop_us;
  if (!block_times_unlocked (entry, block, &start_us, &stop_us))
    return FALSE;
  us_to_timeval (start_us, start);
  us_to_timeval (stop_us, stop);
  return TRUE;
}

/* ---- block iterators ---- */

// Blocks are ordered by (start, id); an iterator remembers its block's key,
// so blocks added behind it by a writer show up as it moves on.  Every step
// is one lookup in the start-order index, whatever the recording's length.
// Blocks of a recording do not overlap (each starts where the one before
// stopped, or later), so the block that holds a time is the last one that
// starts at or before it.
struct _StrandelBlockIter {
  gint64 recording;
  gint64 block; // 0 once moved past the last block
  gint64 start_us;
  gint64 seq; // position, -1 when the database keeps none
};

namespace {

const char kBlockColumns[] = "id, start_us, stop_us, seq";

struct BlockRow {
  gint64 id = 0, start_us = 0, stop_us = kUnset, seq = -1;
};

// Steps @st, a SELECT of kBlockColumns; false when it gives no row.
bool
read_block_row (Statement &st, BlockRow *row)
{
  if (st.step () != SQLITE_ROW)
    return false;
  row->id = st.column_int64 (0);
  row->start_us = st.column_int64 (1);
  row->stop_us = st.column_is_null (2) ? kUnset : st.column_int64 (2);
  row->seq = st.column_is_null (3) ? -1 : st.column_int64 (3);
  return true;
}

// The block query of @sql (with "%s" for the columns), NULL-safe on schema 1
// databases that have no positions.
std::string
block_query (StrandelDisk *disk, const char *sql)
{
  gchar *text =
      g_strdup_printf (sql, disk->has_seq ? kBlockColumns : "id, start_us, stop_us, NULL");
  std::string result (text);
  g_free (text);
  return result;
}

StrandelBlockIter *
iter_new (StrandelEntry *entry, const BlockRow &row)
{
  auto *iter = g_new0 (StrandelBlockIter, 1);
  iter->recording = entry_row (entry);
  iter->block = row.id;
  iter->start_us = row.start_us;
  iter->seq = row.seq;
  return iter;
}

bool
iter_belongs (StrandelEntry *entry, StrandelBlockIter *iter)
{
  return iter->recording == entry_row (entry);
}

// The first block of the recording.
bool
first_block_unlocked (StrandelEntry *entry, BlockRow *row)
{
  Statement st (entry->disk->db,
      block_query (entry->disk,
          "SELECT %s FROM blocks WHERE recording = ? ORDER BY start_us, id LIMIT 1")
          .c_str ());
  st.bind (1, entry_row (entry));
  return read_block_row (st, row);
}

// The last block that starts at or before @t.
bool
block_at_or_before_unlocked (StrandelEntry *entry, gint64 t, BlockRow *row)
{
  Statement st (entry->disk->db,
      block_query (entry->disk,
          "SELECT %s FROM blocks WHERE recording = ? AND start_us <= ?"
          " ORDER BY start_us DESC, id DESC LIMIT 1")
          .c_str ());
  st.bind (1, entry_row (entry)).bind (2, t);
  return read_block_row (st, row);
}

// The block after (@start_us, @block) in start order.
bool
block_after_unlocked (StrandelDisk *disk, gint64 recording, gint64 start_us, gint64 block,
    BlockRow *row)
{
  Statement st (disk->db,
      block_query (disk,
          "SELECT %s FROM blocks WHERE recording = ? AND (start_us, id) > (?, ?)"
          " ORDER BY start_us, id LIMIT 1")
          .c_str ());
  st.bind (1, recording).bind (2, start_us).bind (3, block);
  return read_block_row (st, row);
}

bool
holds (const BlockRow &row, gint64 t)
{
  return row.start_us <= t && (row.stop_us == kUnset || row.stop_us > t);
}

} // namespace

StrandelBlockIter *
strandel_recording_block_iter_new_by_relative_time (StrandelEntry *entry, gint64 time, gint flags)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), nullptr);
  (void) flags;
  if (time < 0) {
    g_warning ("%s: refusing a negative relative time", G_STRFUNC);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  BlockRow row;
  // time 0 is the first block, whatever its times
  if (time == 0)
    return first_block_unlocked (entry, &row) ? iter_new (entry, row) : nullptr;

  gint64 recording_start;
  {
    Statement st (entry->disk->db, "SELECT start_us FROM recordings WHERE id = ?");
    st.bind (1, entry_row (entry));
    if (st.step () != SQLITE_ROW)
      return nullptr;
    recording_start = st.column_int64 (0);
  }
  if (time > G_MAXINT64 - recording_start)
    time = G_MAXINT64 - recording_start;
  gint64 t = recording_start + time;
  // the block holding t, or else the first one after it
  if (block_at_or_before_unlocked (entry, t, &row)) {
    if (holds (row, t))
      return iter_new (entry, row);
    if (!block_after_unlocked (entry->disk, entry_row (entry), row.start_us, row.id, &row))
      return nullptr;
    return iter_new (entry, row);
  }
  return first_block_unlocked (entry, &row) ? iter_new (entry, row) : nullptr;
}

StrandelBlockIter *
strandel_recording_block_iter_new_by_absolute_time (StrandelEntry *entry, const StrandelTimeVal *tv)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), nullptr);
  gint64 t;
  CHECK_TIME ("seek", tv, t, nullptr);
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  BlockRow row;
  if (!block_at_or_before_unlocked (entry, t, &row) || !holds (row, t))
    return nullptr;
  return iter_new (entry, row);
}

void
strandel_recording_block_iter_next (StrandelEntry *entry, StrandelBlockIter *iter)
{
  g_return_if_fail (STRANDEL_IS_ENTRY (entry));
  g_return_if_fail (iter != nullptr && iter_belongs (entry, iter));
  if (iter->block == 0)
    return;
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  BlockRow row;
  if (!block_after_unlocked (entry->disk, iter->recording, iter->start_us, iter->block, &row))
    row = BlockRow ();
  iter->block = row.id;
  iter->start_us = row.start_us;
  iter->seq = row.seq;
}

gboolean
strandel_recording_block_iter_is_last (StrandelEntry *entry, StrandelBlockIter *iter)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), TRUE);
  g_return_val_if_fail (iter != nullptr && iter_belongs (entry, iter), TRUE);
  if (iter->block == 0)
    return TRUE;
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  BlockRow row;
  return !block_after_unlocked (entry->disk, iter->recording, iter->start_us, iter->block, &row);
}

gchar *
strandel_recording_block_iter_block_id (StrandelEntry *entry, StrandelBlockIter *iter, gint *value)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), nullptr);
  g_return_val_if_fail (iter != nullptr && iter_belongs (entry, iter), nullptr);
  if (iter->block == 0)
    return nullptr;
  if (value && iter->seq >= 0) {
    // counted from the first block there is now: a clean-up deletes the
    // first blocks and leaves the others' numbers alone (renumbering a long
    // recording at every deletion would cost a write per block)
    std::lock_guard<std::mutex> guard (entry->disk->lock);
    Statement st (entry->disk->db, "SELECT MIN (seq) FROM blocks WHERE recording = ?");
    st.bind (1, iter->recording);
    gint64 first = st.step () == SQLITE_ROW && !st.column_is_null (0) ? st.column_int64 (0) : 0;
    *value = (gint) (iter->seq - MIN (first, iter->seq));
  } else if (value) {
    // a schema 1 database that no writer has brought up to date yet
    std::lock_guard<std::mutex> guard (entry->disk->lock);
    Statement st (entry->disk->db,
        "SELECT COUNT (*) FROM blocks WHERE recording = ?1"
        " AND (start_us, id) < (?2, ?3)");
    st.bind (1, iter->recording).bind (2, iter->start_us).bind (3, iter->block);
    *value = st.step () == SQLITE_ROW ? (gint) st.column_int64 (0) : -1;
  }
  return g_strdup_printf ("%" G_GINT64_FORMAT, iter->block);
}

void
strandel_recording_block_iter_free (StrandelEntry *entry, StrandelBlockIter *iter)
{
  (void) entry;
  g_free (iter);
}

namespace {

// The request row, and the old ones pruned; inside a write transaction.
bool
insert_stop_request_unlocked (StrandelDisk *disk, gint64 recording, const char *reason,
    gint64 block, gint64 now)
{
  Statement prune (disk->db, "DELETE FROM stop_requests WHERE requested_us < ?");
  prune.bind (1, now - kStopRequestLifetimeUs);
  Statement st (disk->db,
      "INSERT INTO stop_requests (recording, reason, requested_us, block) VALUES (?, ?, ?, ?)");
  st.bind (1, recording).bind (2, reason).bind (3, now);
  if (block > 0)
    st.bind (4, block);
  else
    st.bind_null (4);
  return prune.run () && st.run ();
}

} // namespace

bool
strandel::request_stop_unlocked (StrandelDisk *disk, gint64 recording, const char *reason,
    gint64 block)
{
  if (!prepare_write_unlocked (disk))
    return false;
  gint64 now = g_get_real_time ();
  return finishing_write_unlocked (disk, [&] {
    Transaction txn (disk->db);
    return txn.ok () && insert_stop_request_unlocked (disk, recording, reason, block, now)
        && txn.commit ();
  });
}

gboolean
strandel_request_stop (const gchar *recording_id, const gchar *disk_id, const gchar *reason)
{
  CHECK_RECORDING_ID (recording_id, FALSE);
  CHECK_TEXT ("reason", reason, FALSE);
  std::vector<std::string> candidates;
  if (disk_id) {
    CHECK_DISK_ID (disk_id, FALSE);
    candidates.emplace_back (disk_id);
  } else {
    candidates = list_disks ();
  }

  bool requested = false;
  gint64 now = g_get_real_time ();
  for (const std::string &id : candidates) {
    StrandelDisk *disk = disk_acquire (id.c_str (), Access::kWrite);
    if (!disk)
      continue;
    {
      // a stop is how a clean-up gets a full disk's recordings finished
      std::lock_guard<std::mutex> guard (disk->lock);
      finishing_write_unlocked (disk, [&] {
        Transaction txn (disk->db);
        if (!txn.ok ())
          return false;
        gint64 row = find_recording_unlocked (disk, recording_id);
        if (row == 0)
          return true;
        if (!insert_stop_request_unlocked (disk, row, reason, 0, now) || !txn.commit ())
          return false;
        requested = true;
        return true;
      });
    }
    disk_release (disk);
  }
  if (!requested)
    g_warning ("%s: no recording with that id to stop", G_STRFUNC);
  return requested;
}

/* ---- recordings whose writer is gone ---- */

gchar **
strandel_list_dead_recordings (const gchar *disk_id)
{
  if (!disk_id)
    disk_id = kDefaultDiskId;
  CHECK_DISK_ID (disk_id, nullptr);
  GPtrArray *dead = g_ptr_array_new ();
  StrandelDisk *disk = disk_acquire (disk_id, Access::kRead);
  if (disk) {
    std::vector<std::pair<gint64, std::string> > open;
    {
      std::lock_guard<std::mutex> guard (disk->lock);
      if (disk->schema >= 1 || disk->write_ready) {
        Statement st (disk->db,
            "SELECT id, recording_id FROM recordings WHERE stop_us IS NULL ORDER BY id");
        while (st.step () == SQLITE_ROW)
          open.emplace_back (st.column_int64 (0), st.column_text (1));
      }
    }
    // as a repair does: a writer's lock that this check holds for a moment
    // must not look like a running writer to a repair beside it
    int repair_fd = open.empty () ? -1 : strandel::take_repair_lock (disk);
    for (auto &rec : open) {
      bool alive;
      int fd = strandel::lock_dead_writer (disk, rec.first, &alive);
      if (!alive)
        g_ptr_array_add (dead, g_strdup (rec.second.c_str ()));
      strandel::drop_writer_lock (disk, rec.first, fd, false);
    }
    strandel::drop_repair_lock (repair_fd);
    disk_release (disk);
  }
  g_ptr_array_add (dead, nullptr);
  return (gchar **) g_ptr_array_free (dead, FALSE);
}

namespace {} // namespace

std::string
strandel::recording_folder (StrandelDisk *disk, gint64 row)
{
  gchar *recording = g_strdup_printf ("%" G_GINT64_FORMAT, row);
  gchar *folder = g_build_filename (disk->folder.c_str (), "recordings", recording, nullptr);
  std::string result (folder);
  g_free (folder);
  g_free (recording);
  return result;
}

void
strandel::remove_block_files (StrandelDisk *disk, gint64 recording, gint64 block)
{
  std::string folder = recording_folder (disk, recording);
  gchar *name = g_strdup_printf ("%" G_GINT64_FORMAT, block);
  gchar *prefix = g_strconcat (name, ".", nullptr);
  GDir *dir = g_dir_open (folder.c_str (), 0, nullptr);
  const gchar *file;
  while (dir && (file = g_dir_read_name (dir))) {
    if (g_str_equal (file, name) || g_str_has_prefix (file, prefix)) {
      gchar *path = g_build_filename (folder.c_str (), file, nullptr);
      // another clean-up may have been first
      if (g_unlink (path) != 0 && errno != ENOENT)
        g_warning ("cannot remove block file %s: %s", path, g_strerror (errno));
      g_free (path);
    }
  }
  if (dir)
    g_dir_close (dir);
  g_free (prefix);
  g_free (name);
}

void
strandel::sync_log (StrandelDisk *disk)
{
  // fsync covers the file, whichever descriptor wrote it; a checkpoint
  // that came between has synced the database instead
  std::string path = disk->folder + G_DIR_SEPARATOR_S + kDatabaseName + "-wal";
  int fd = g_open (path.c_str (), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0 || fdatasync (fd) != 0)
    g_debug ("cannot sync the index log %s: %s", path.c_str (), g_strerror (errno));
  if (fd >= 0)
    close (fd);
}

gboolean
strandel_close_dead_recording (StrandelEntry *entry, const StrandelTimeVal *stop,
    gboolean drop_last_block)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), FALSE);
  gint64 given = kUnset;
  if (stop)
    CHECK_TIME ("stop", stop, given, FALSE);
  StrandelDisk *disk = entry->disk;
  gint64 row = entry_row (entry);
  std::lock_guard<std::mutex> guard (disk->lock);
  if (!prepare_write_unlocked (disk))
    return FALSE;

  // one repair at a time on a disk, across processes: a held writer's lock
  // then always means a running writer, never another repair
  int repair_fd = strandel::take_repair_lock (disk);
  // held through the repair, so the writer cannot come back meanwhile
  bool alive;
  int fd = strandel::lock_dead_writer (disk, row, &alive);
  if (alive) {
    g_warning ("%s: the recording's writer is still running; not touching it", G_STRFUNC);
    strandel::drop_repair_lock (repair_fd);
    return FALSE;
  }

  gint64 dropped = 0, stop_us = kUnset;
  const char *refused = nullptr;
  bool closed_already = false;
  bool ok = finishing_write_unlocked (disk, [&] {
    Transaction txn (disk->db);
    if (!txn.ok ())
      return false;
    gint64 start_us;
    {
      Statement st (disk->db, "SELECT start_us, stop_us FROM recordings WHERE id = ?");
      st.bind (1, row);
      if (st.step () != SQLITE_ROW)
        return false;
      if (!st.column_is_null (1)) {
        closed_already = true;
        return true;
      }
      start_us = st.column_int64 (0);
    }
    auto last_block = [&] (BlockRow *last) {
      Statement st (disk->db,
          "SELECT id, start_us, stop_us, seq FROM blocks"
          " WHERE recording = ? ORDER BY seq DESC LIMIT 1");
      st.bind (1, row);
      return read_block_row (st, last);
    };
    BlockRow last;
    bool has_last = last_block (&last);
    if (has_last && drop_last_block) {
      Statement st (disk->db, "DELETE FROM blocks WHERE id = ?");
      st.bind (1, last.id);
      if (!st.run ())
        return false;
      dropped = last.id;
      has_last = last_block (&last);
    }
    // without a given stop: where the last block (or the recording) begins
    // or ends, which is all the index knows
    stop_us = given != kUnset    ? given
        : !has_last              ? start_us
        : last.stop_us != kUnset ? last.stop_us
                                 : last.start_us;
    if (stop_us < start_us || (has_last && stop_us < last.start_us)) {
      refused = "refusing a stop time before the last block's start";
      return true;
    }
    if (has_last && last.stop_us == kUnset) {
      Statement st (disk->db, "UPDATE blocks SET stop_us = ? WHERE id = ?");
      st.bind (1, stop_us).bind (2, last.id);
      if (!st.run ())
        return false;
    }
    Statement st (disk->db, "UPDATE recordings SET stop_us = ? WHERE id = ?");
    st.bind (1, stop_us).bind (2, row);
    return st.run () && txn.commit ();
  });
  if (refused) {
    g_warning ("%s: %s", G_STRFUNC, refused);
    ok = false;
  }
  if (closed_already) {
    // by its writer at the last moment, or by another repair: as wanted
    g_debug ("%s: the recording is closed already", G_STRFUNC);
    ok = false;
  }
  if (ok && dropped) {
    strandel::sync_log (disk);
    strandel::remove_block_files (disk, row, dropped);
  }
  strandel::drop_writer_lock (disk, row, fd, ok);
  strandel::drop_repair_lock (repair_fd);
  return ok;
}
