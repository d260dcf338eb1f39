/* Listing the index for tools.
 *
 * A recording's details are read through its entry, on the disk's own
 * connection.  The ids of a disk come before there is any entry, so they are
 * read on a connection of their own that cannot write at all: not even the
 * checkpoint that SQLite runs when the last connection closes. */
#include "strandel_list.h"
#include "strandel_private.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using strandel::Database;
using strandel::Statement;

namespace {

const char kDefaultDisk[] = "DefaultDiskId";
const char kDiskIdChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
const size_t kMaxDiskId = 64;

// The rule of every other entry point: an id never names a path outside
// the root.
bool
disk_id_ok (const gchar *id)
{
  size_t n = id ? strlen (id) : 0;
  return n >= 1 && n <= kMaxDiskId && strspn (id, kDiskIdChars) == n && strcmp (id, ".") != 0
      && strcmp (id, "..") != 0;
}

std::string
root_folder ()
{
  const gchar *env = g_getenv ("STRANDEL_ROOT");
  gchar *root = (env && *env) ? g_canonicalize_filename (env, nullptr)
                              : g_build_filename (g_get_user_data_dir (), "strandel", nullptr);
  std::string folder (root);
  g_free (root);
  return folder;
}

std::string
index_file (const std::string &root, const gchar *disk_id)
{
  gchar *path = g_build_filename (root.c_str (), disk_id, strandel::kDatabaseName, nullptr);
  std::string result (path);
  g_free (path);
  return result;
}

// Opens @path for reading only; false when there is no index there.
bool
open_reader (Database &db, const std::string &path)
{
  if (!g_file_test (path.c_str (), G_FILE_TEST_IS_REGULAR))
    return false;
  if (!db.open (path, false, true))
    return false;
  // the log stays for the next reader, and this connection never
  // checkpoints: closing it writes nothing
  int on = 1;
  sqlite3_file_control (db.handle (), "main", SQLITE_FCNTL_PERSIST_WAL, &on);
#ifdef SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE
  sqlite3_db_config (db.handle (), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
#endif
  return db.exec ("PRAGMA query_only = 1;");
}

gchar **
to_strv (const std::vector<std::string> &items)
{
  auto **strv = g_new0 (gchar *, items.size () + 1);
  for (size_t i = 0; i < items.size (); i++)
    strv[i] = g_strdup (items[i].c_str ());
  return strv;
}

void
set_time (StrandelTimeVal *tv, const Statement &st, int column)
{
  if (st.column_is_null (column)) {
    tv->tv_sec = -1;
    tv->tv_usec = 0;
    return;
  }
  gint64 us = st.column_int64 (column);
  tv->tv_sec = (glong) (us / G_USEC_PER_SEC);
  tv->tv_usec = (glong) (us % G_USEC_PER_SEC);
}

gchar *
dup_column (const Statement &st, int column)
{
  return g_strdup (st.column_text (column).c_str ());
}

// A read transaction: the statements in it see one state of the database.
class ReadTransaction {
 public:
  explicit ReadTransaction (Database &db) : db_ (db), ok_ (db.exec ("BEGIN")) {}
  ~ReadTransaction ()
  {
    if (ok_)
      db_.exec ("COMMIT");
  }
  ReadTransaction (const ReadTransaction &) = delete;
  ReadTransaction &operator= (const ReadTransaction &) = delete;
  bool ok () const { return ok_; }

 private:
  Database &db_;
  bool ok_;
};

// Reads everything but the writer's state into @info; false on a failure
// of the database or when the recording is gone.
bool
read_info_unlocked (StrandelDisk *disk, gint64 row, StrandelRecordingInfo *info)
{
  Database &db = disk->db;
  ReadTransaction txn (db);
  if (!txn.ok ())
    return false;
  {
    Statement st (db, "SELECT recording_id, start_us, stop_us FROM recordings WHERE id = ?");
    st.bind (1, row);
    if (st.step () != SQLITE_ROW)
      return false;
    info->recording_id = dup_column (st, 0);
    set_time (&info->start, st, 1);
    set_time (&info->stop, st, 2);
  }

  std::vector<std::string> sources;
  Statement src (db, "SELECT name FROM sources WHERE recording = ? ORDER BY id");
  src.bind (1, row);
  int rc;
  while ((rc = src.step ()) == SQLITE_ROW)
    sources.push_back (src.column_text (0));
  info->sources = to_strv (sources);
  if (rc != SQLITE_DONE)
    return false;

  std::vector<StrandelTrigger> triggers;
  Statement trg (db,
      "SELECT rule_name, action_name, trigger_type FROM triggers"
      " WHERE recording = ? ORDER BY id");
  trg.bind (1, row);
  while ((rc = trg.step ()) == SQLITE_ROW)
    triggers.push_back ({dup_column (trg, 0), dup_column (trg, 1), dup_column (trg, 2)});
  info->n_triggers = (guint) triggers.size ();
  info->triggers = g_new0 (StrandelTrigger, triggers.size () + 1);
  std::copy (triggers.begin (), triggers.end (), info->triggers);
  if (rc != SQLITE_DONE)
    return false;

  std::vector<StrandelStream> streams;
  Statement str (db,
      "SELECT kind, mime_type, IFNULL (width, 0), IFNULL (height, 0),"
      " IFNULL (framerate_n, 0), IFNULL (framerate_d, 0), IFNULL (bitrate, 0),"
      " IFNULL (samplerate, 0), IFNULL (channels, 0), codec FROM streams"
      " WHERE recording = ? ORDER BY id");
  str.bind (1, row);
  while ((rc = str.step ()) == SQLITE_ROW) {
    StrandelStream s = {};
    s.is_video = str.column_text (0) == "video";
    s.mime_type = dup_column (str, 1);
    s.width = (gint) str.column_int64 (2);
    s.height = (gint) str.column_int64 (3);
    s.framerate_n = (gint) str.column_int64 (4);
    s.framerate_d = (gint) str.column_int64 (5);
    s.bitrate = (gint) str.column_int64 (6);
    s.samplerate = (gint) str.column_int64 (7);
    s.channels = (gint) str.column_int64 (8);
    s.codec = str.column_is_null (9) ? nullptr : dup_column (str, 9);
    streams.push_back (s);
  }
  info->n_streams = (guint) streams.size ();
  info->streams = g_new0 (StrandelStream, streams.size () + 1);
  std::copy (streams.begin (), streams.end (), info->streams);
  if (rc != SQLITE_DONE)
    return false;

  // block files are named by row ids only, as the library hands them out
  gchar *row_text = g_strdup_printf ("%" G_GINT64_FORMAT, row);
  gchar *folder = g_build_filename (disk->folder.c_str (), "recordings", row_text, nullptr);
  g_free (row_text);
  std::vector<StrandelBlock> blocks;
  Statement blk (db,
      "SELECT id, start_us, stop_us FROM blocks WHERE recording = ?"
      " ORDER BY start_us, id");
  blk.bind (1, row);
  while ((rc = blk.step ()) == SQLITE_ROW) {
    StrandelBlock b = {};
    b.block_id = g_strdup_printf ("%" G_GINT64_FORMAT, blk.column_int64 (0));
    set_time (&b.start, blk, 1);
    set_time (&b.stop, blk, 2);
    b.filename = g_build_filename (folder, b.block_id, nullptr);
    blocks.push_back (b);
  }
  g_free (folder);
  info->n_blocks = (guint) blocks.size ();
  info->blocks = g_new0 (StrandelBlock, blocks.size () + 1);
  std::copy (blocks.begin (), blocks.end (), info->blocks);
  return rc == SQLITE_DONE;
}

} // namespace

gchar **
strandel_list_disks (void)
{
  std::vector<std::string> ids;
  std::string root = root_folder ();
  GDir *dir = g_dir_open (root.c_str (), 0, nullptr);
  const gchar *name;
  while (dir && (name = g_dir_read_name (dir))) {
    if (disk_id_ok (name) && g_file_test (index_file (root, name).c_str (), G_FILE_TEST_IS_REGULAR))
      ids.emplace_back (name);
  }
  if (dir)
    g_dir_close (dir);
  std::sort (ids.begin (), ids.end ());
  return to_strv (ids);
}

namespace {

// Opens the index of @disk_id (NULL: the default disk) for reading; false
// when there is none, and for an invalid id (with a warning from @caller).
bool
open_disk (Database &db, const gchar *disk_id, const char *caller)
{
  if (!disk_id)
    disk_id = kDefaultDisk;
  if (!disk_id_ok (disk_id)) {
    g_warning ("%s: refusing disk id: it must be 1 to %u letters, digits, '.', '_' or '-', "
               "and not \".\" or \"..\"",
        caller, (unsigned) kMaxDiskId);
    return false;
  }
  return open_reader (db, index_file (root_folder (), disk_id));
}

// Whether a writer has set the database up: one that has not holds no
// recording yet.
bool
has_schema (Database &db)
{
  Statement version (db, "PRAGMA user_version");
  return version.step () == SQLITE_ROW && version.column_int64 (0) >= 1;
}

// The ids that @st gives in its first column; NULL on a failure.
gchar **
step_ids (Statement &st)
{
  std::vector<std::string> ids;
  int rc;
  while ((rc = st.step ()) == SQLITE_ROW)
    ids.push_back (st.column_text (0));
  return rc == SQLITE_DONE ? to_strv (ids) : nullptr;
}

gint64
to_us (const StrandelTimeVal *tv)
{
  return (gint64) tv->tv_sec * G_USEC_PER_SEC + tv->tv_usec;
}

} // namespace

gchar **
strandel_list_recordings (const gchar *disk_id)
{
  Database db;
  if (!open_disk (db, disk_id, G_STRFUNC))
    return nullptr;
  if (!has_schema (db))
    return to_strv ({});
  Statement st (db, "SELECT recording_id FROM recordings ORDER BY id");
  return step_ids (st);
}

gchar **
strandel_list_recordings_between (const gchar *disk_id, const StrandelTimeVal *since,
    const StrandelTimeVal *until)
{
  Database db;
  if (!open_disk (db, disk_id, G_STRFUNC))
    return nullptr;
  if (!has_schema (db))
    return to_strv ({});
  Statement st (db,
      "SELECT recording_id FROM recordings"
      " WHERE (?1 IS NULL OR start_us <= ?1) AND (?2 IS NULL OR stop_us IS NULL OR stop_us > ?2)"
      " ORDER BY id");
  if (until)
    st.bind (1, to_us (until));
  else
    st.bind_null (1);
  if (since)
    st.bind (2, to_us (since));
  else
    st.bind_null (2);
  return step_ids (st);
}

gchar *
strandel_find_next_recording (const gchar *disk_id, const StrandelTimeVal *tv,
    StrandelTimeVal *start)
{
  g_return_val_if_fail (tv != nullptr, nullptr);
  Database db;
  if (!open_disk (db, disk_id, G_STRFUNC) || !has_schema (db))
    return nullptr;
  Statement st (db,
      "SELECT recording_id, start_us FROM recordings WHERE start_us > ?"
      " ORDER BY start_us, id LIMIT 1");
  st.bind (1, to_us (tv));
  if (st.step () != SQLITE_ROW)
    return nullptr;
  if (start)
    set_time (start, st, 1);
  return dup_column (st, 0);
}

StrandelRecordingInfo *
strandel_get_recording_info (StrandelEntry *entry)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), nullptr);
  StrandelDisk *disk = entry->disk;
  gint64 row = strandel::entry_row (entry);
  auto *info = g_new0 (StrandelRecordingInfo, 1);
  info->disk_id = g_strdup (disk->disk_id.c_str ());
  bool ok;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    ok = read_info_unlocked (disk, row, info);
  }
  if (!ok) {
    strandel_recording_info_free (info);
    return nullptr;
  }
  if (info->stop.tv_sec < 0) {
    bool alive;
    int fd = strandel::lock_dead_writer (disk, row, &alive);
    strandel::drop_writer_lock (disk, row, fd, false);
    info->writer_running = alive;
  }
  return info;
}

void
strandel_recording_info_free (StrandelRecordingInfo *info)
{
  if (!info)
    return;
  g_free (info->recording_id);
  g_free (info->disk_id);
  g_strfreev (info->sources);
  for (guint i = 0; info->triggers && i < info->n_triggers; i++) {
    g_free (info->triggers[i].rule_name);
    g_free (info->triggers[i].action_name);
    g_free (info->triggers[i].trigger_type);
  }
  g_free (info->triggers);
  for (guint i = 0; info->streams && i < info->n_streams; i++) {
    g_free (info->streams[i].mime_type);
    g_free (info->streams[i].codec);
  }

  g_free (info->streams);
  for (guint i = 0; info->blocks && i < info->n_blocks; i++) {
    g_free (info->blocks[i].block_id);
    g_free (info->blocks[i].filename);
  }
  g_free (info->blocks);
  g_free (info);
}
