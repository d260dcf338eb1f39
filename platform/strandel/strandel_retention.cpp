/* Retention: a disk's policy, the clean-up that applies it, deleting
 * recordings by hand, and the repair of what a crash or a hand leaves.
 *
 * Order of a deletion: the readers' locks of the blocks are taken exclusive
 * (readers that hold one are told and get about a second to let go), then
 * one transaction drops the rows and notes the files in pending_unlinks, the
 * log is made durable, and only then do the files go.  A crash after the
 * commit leaves files that pending_unlinks still names; the next clean-up,
 * deletion or repair removes them.  No row ever names a file that is gone
 * because of a deletion.
 *
 * One clean-up, deletion or repair runs at a time on a disk across
 * processes: they hold locks/cleanup.lock.  The disk's lock (the
 * connection's) is held only for single statements and transactions, never
 * while waiting for readers, so this process's notification thread can
 * still poll the requests that tell them. */
#include "strandel_private.h"
#include "strandel_list.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <set>
#include <string>
#include <vector>

using strandel::Access;
using strandel::Statement;
using strandel::Transaction;

namespace {

const char *const kSettingNames[] = {
    "min_free_bytes",
    "min_free_percent",
    "max_bytes",
    "max_age_seconds",
};

// What the readers of a block that is about to go are told.
const char kReaderStopReason[] = "immediate";
// How long a deletion waits for the readers it told.
const gint64 kReaderWaitUs = G_USEC_PER_SEC;
const gulong kReaderPollUs = 20000;
// How long a clean-up waits for another one on the same disk.
const gint64 kCleanupLockWaitUs = 30 * G_USEC_PER_SEC;
const gulong kCleanupLockPollUs = 50000;
// Blocks per transaction when a whole recording goes.
const size_t kDeleteBatch = 256;
const gint64 kUnset = -1;

/* ---- the policy ---- */

// The policy's limits in the order of kSettingNames.
guint64
policy_value (const StrandelRetentionPolicy &policy, int i)
{
  switch (i) {
    case 0:
      return policy.min_free_bytes;
    case 1:
      return policy.min_free_percent;
    case 2:
      return policy.max_bytes;
    default:
      return policy.max_age_seconds;
  }
}

bool
policy_is_empty (const StrandelRetentionPolicy &p)
{
  return !p.min_free_bytes && !p.min_free_percent && !p.max_bytes && !p.max_age_seconds;
}

// Reads the disk's policy; nothing set where the database has no settings.
bool
read_policy_unlocked (StrandelDisk *disk, StrandelRetentionPolicy *policy)
{
  *policy = StrandelRetentionPolicy ();
  if (!strandel::has_settings_unlocked (disk))
    return true;
  Statement st (disk->db, "SELECT name, value FROM settings");
  int rc;
  while ((rc = st.step ()) == SQLITE_ROW) {
    std::string name = st.column_text (0);
    gint64 value = st.column_int64 (1);
    if (value < 0)
      continue;
    if (name == kSettingNames[0])
      policy->min_free_bytes = (guint64) value;
    else if (name == kSettingNames[1])
      policy->min_free_percent = (guint) MIN (value, 100);
    else if (name == kSettingNames[2])
      policy->max_bytes = (guint64) value;
    else if (name == kSettingNames[3])
      policy->max_age_seconds = (guint64) value;
  }
  return rc == SQLITE_DONE;
}

/* ---- space ---- */

struct Space {
  guint64 total = 0;
  guint64 available = 0;
};

bool
disk_space (const std::string &folder, Space *space)
{
  struct statvfs st;
  if (statvfs (folder.c_str (), &st) != 0) {
    g_warning ("cannot read the free space of %s: %s", folder.c_str (), g_strerror (errno));
    return false;
  }
  space->total = (guint64) st.f_blocks * st.f_frsize;
  space->available = (guint64) st.f_bavail * st.f_frsize;
  return true;
}

// The free space that the policy keeps on a file system of @total bytes.
guint64
floor_bytes (const StrandelRetentionPolicy &policy, guint64 total)
{
  guint64 share =
      total / 100 * policy.min_free_percent + total % 100 * policy.min_free_percent / 100;
  return MAX (policy.min_free_bytes, share);
}

struct FileSizes {
  guint64 bytes = 0; // what listings show
  guint64 allocated = 0; // what the file system gets back
};

void
add_file (const gchar *path, FileSizes *sizes)
{
  GStatBuf st;
  if (g_lstat (path, &st) == 0 && S_ISREG (st.st_mode)) {
    sizes->bytes += (guint64) st.st_size;
    sizes->allocated += (guint64) st.st_blocks * 512;
  }
}

// The block id that a file name of the library stands for: "<m>" or
// "<m>.<extension>"; 0 for any other name.
gint64
block_of_file_name (const gchar *name)
{
  const gchar *dot = strchr (name, '.');
  std::string digits = dot ? std::string (name, (size_t) (dot - name)) : std::string (name);
  gint64 id;
  if (digits.empty () || !strandel::parse_row_id (digits.c_str (), &id))
    return 0;
  // parse_row_id takes "+1" and " 1"; the library never writes those
  for (char c : digits) {
    if (!g_ascii_isdigit (c))
      return 0;
  }
  return id;
}

// The files of block @block in @folder, by path.
std::vector<std::string>
block_files (const std::string &folder, gint64 block)
{
  std::vector<std::string> files;
  GDir *dir = g_dir_open (folder.c_str (), 0, nullptr);
  const gchar *name;
  while (dir && (name = g_dir_read_name (dir))) {
    if (block_of_file_name (name) == block) {
      gchar *path = g_build_filename (folder.c_str (), name, nullptr);
      files.emplace_back (path);
      g_free (path);
    }
  }
  if (dir)
    g_dir_close (dir);
  return files;
}

// What the block files of the disk take, in all.
guint64
recordings_bytes (StrandelDisk *disk)
{
  FileSizes sizes;
  gchar *top = g_build_filename (disk->folder.c_str (), "recordings", nullptr);
  GDir *dir = g_dir_open (top, 0, nullptr);
  const gchar *name;
  while (dir && (name = g_dir_read_name (dir))) {
    gchar *folder = g_build_filename (top, name, nullptr);
    GDir *inner = g_dir_open (folder, 0, nullptr);
    const gchar *file;
    while (inner && (file = g_dir_read_name (inner))) {
      gchar *path = g_build_filename (folder, file, nullptr);
      add_file (path, &sizes);
      g_free (path);
    }
    if (inner)
      g_dir_close (inner);
    g_free (folder);
  }
  if (dir)
    g_dir_close (dir);
  g_free (top);
  return sizes.bytes;
}

/* ---- the clean-up lock ---- */

int
take_cleanup_lock (StrandelDisk *disk)
{
  gchar *folder = g_build_filename (disk->folder.c_str (), "locks", nullptr);
  gchar *path = g_build_filename (folder, "cleanup.lock", nullptr);
  int fd = -1;
  if (g_mkdir_with_parents (folder, 0755) == 0)
    fd = g_open (path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    g_warning ("cannot make the clean-up lock %s: %s", path, g_strerror (errno));
  } else {
    gint64 deadline = g_get_monotonic_time () + kCleanupLockWaitUs;
    while (flock (fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || g_get_monotonic_time () > deadline) {
        g_warning ("another clean-up of %s has run for over %d s; not waiting longer",
            disk->folder.c_str (), (int) (kCleanupLockWaitUs / G_USEC_PER_SEC));
        close (fd);
        fd = -1;
        break;
      }
      g_usleep (kCleanupLockPollUs);
    }
  }
  g_free (path);
  g_free (folder);
  return fd;
}

/* ---- deleting blocks ---- */

struct Doomed {
  gint64 block = 0;
  gint64 recording = 0;
  gint64 start_us = 0;
  gint64 stop_us = kUnset;
  std::string recording_id;
  std::vector<std::string> files;
  FileSizes sizes;
  int lock_fd = -1;
  bool deleted = false; // by this deletion (not by another one first)
  bool recording_deleted = false;
};

struct Reporter {
  StrandelDeletionCallback report = nullptr;
  gpointer user_data = nullptr;
  // what a clean-up on the library's thread says of each deletion
  bool log = false;
  const char *disk_id = "";
};

void
report_deletion (const Reporter &r, const Doomed &d)
{
  gchar *block_id = d.block ? g_strdup_printf ("%" G_GINT64_FORMAT, d.block) : nullptr;
  if (r.log) {
    g_message ("clean-up of disk \"%s\": deleted %s%s of recording \"%s\" (%" G_GUINT64_FORMAT
               " bytes)%s",
        r.disk_id, block_id ? "block " : "the empty entry", block_id ? block_id : "",
        d.recording_id.c_str (), d.sizes.bytes,
        d.recording_deleted && block_id ? "; it was the last, the recording went with it" : "");
  }
  if (r.report) {
    StrandelDeletion deletion;
    deletion.recording_id = d.recording_id.c_str ();
    deletion.block_id = block_id;
    strandel::us_to_timeval (d.start_us, &deletion.start);
    strandel::us_to_timeval (d.stop_us, &deletion.stop);
    deletion.bytes = d.sizes.bytes;
    deletion.recording_deleted = d.recording_deleted;
    r.report (&deletion, r.user_data);
  }
  g_free (block_id);
}

// Takes the readers' locks of @batch; readers that hold a block are told to
// stop and waited for about a second.
void
lock_out_readers (StrandelDisk *disk, std::vector<Doomed> &batch)
{
  std::vector<Doomed *> held;
  for (Doomed &d : batch) {
    if (!d.block)
      continue;
    bool is_held;
    d.lock_fd = strandel::try_lock_block_exclusive (disk, d.block, &is_held);
    if (is_held)
      held.push_back (&d);
  }
  if (held.empty ())
    return;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    for (Doomed *d : held) {
      if (!strandel::request_stop_unlocked (disk, d->recording, kReaderStopReason, d->block))
        g_warning ("cannot tell the readers of block %" G_GINT64_FORMAT " in %s to stop", d->block,
            disk->folder.c_str ());
    }
  }
  gint64 deadline = g_get_monotonic_time () + kReaderWaitUs;
  while (!held.empty () && g_get_monotonic_time () < deadline) {
    g_usleep (kReaderPollUs);
    for (auto it = held.begin (); it != held.end ();) {
      bool is_held;
      (*it)->lock_fd = strandel::try_lock_block_exclusive (disk, (*it)->block, &is_held);
      it = is_held ? it + 1 : held.erase (it);
    }
  }
  for (Doomed *d : held)
    g_message ("a reader of block %" G_GINT64_FORMAT " of recording \"%s\" in %s did not let go "
               "within a second; deleting the block all the same (its open file stays readable)",
        d->block, d->recording_id.c_str (), disk->folder.c_str ());
}

// The transaction of a deletion; the disk's lock held.  With
// @delete_open_recording a recording that loses its last block goes even
// while it has no stop time (its writer is known to be gone).
bool
delete_rows_unlocked (StrandelDisk *disk, std::vector<Doomed> &batch, bool allow_open,
    bool delete_open_recording)
{
  return strandel::finishing_write_unlocked (
      disk,
      [&] {
        Transaction txn (disk->db);
        if (!txn.ok ())
          return false;
        std::map<gint64, gint64> first_deleted; // recording -> earliest start deleted
        std::set<gint64> recordings;
        for (Doomed &d : batch) {
          d.deleted = false;
          d.recording_deleted = false;
          recordings.insert (d.recording);
          if (!d.block)
            continue;
          Statement check (disk->db, "SELECT stop_us FROM blocks WHERE id = ? AND recording = ?");
          check.bind (1, d.block).bind (2, d.recording);
          int rc = check.step ();
          if (rc == SQLITE_DONE)
            continue; // another deletion was first
          if (rc != SQLITE_ROW)
            return false;
          if (check.column_is_null (0) && !allow_open)
            continue; // opened again meanwhile: never the block being written
          Statement del (disk->db, "DELETE FROM blocks WHERE id = ?");
          del.bind (1, d.block);
          Statement note (disk->db, "INSERT INTO pending_unlinks (recording, block) VALUES (?, ?)");
          note.bind (1, d.recording).bind (2, d.block);
          if (!del.run () || !note.run ())
            return false;
          d.deleted = true;
          auto it = first_deleted.find (d.recording);
          if (it == first_deleted.end () || it->second > d.start_us)
            first_deleted[d.recording] = d.start_us;
        }
        for (gint64 rec : recordings) {
          Statement left (disk->db,
              "SELECT MIN (b.start_us), COUNT (b.id), r.start_us, r.stop_us FROM recordings r"
              " LEFT JOIN blocks b ON b.recording = r.id WHERE r.id = ?");
          left.bind (1, rec);
          if (left.step () != SQLITE_ROW)
            return false;
          if (left.column_is_null (2))
            continue; // the recording is gone already
          gint64 count = left.column_int64 (1);
          bool open = left.column_is_null (3);
          bool wanted_whole = false;
          for (Doomed &d : batch)
            wanted_whole = wanted_whole || (d.recording == rec && !d.block);
          if (count == 0 && (!open || delete_open_recording)
              && (wanted_whole || first_deleted.count (rec))) {
            Statement del (disk->db, "DELETE FROM recordings WHERE id = ?");
            del.bind (1, rec);
            // 0: the recording's folder
            Statement note (disk->db,
                "INSERT INTO pending_unlinks (recording, block) VALUES (?, 0)");
            note.bind (1, rec);
            if (!del.run () || !note.run ())
              return false;
            for (Doomed &d : batch) {
              if (d.recording == rec) {
                d.recording_deleted = true;
                d.deleted = d.deleted || !d.block;
              }
            }
          } else if (count > 0 && first_deleted.count (rec)) {
            gint64 new_first = left.column_int64 (0);
            // the first blocks went: the recording starts where it has media
            if (first_deleted[rec] < new_first && left.column_int64 (2) < new_first) {
              Statement move (disk->db, "UPDATE recordings SET start_us = ? WHERE id = ?");
              move.bind (1, new_first).bind (2, rec);
              if (!move.run ())
                return false;
            }
          }
        }
        return txn.commit ();
      },
      "to free space");
}

void
remove_recording_folder (StrandelDisk *disk, gint64 recording)
{
  std::string folder = strandel::recording_folder (disk, recording);
  // files of the library only; anything else someone put there stays
  GDir *dir = g_dir_open (folder.c_str (), 0, nullptr);
  const gchar *name;
  while (dir && (name = g_dir_read_name (dir))) {
    if (block_of_file_name (name) == 0)
      continue;
    gchar *path = g_build_filename (folder.c_str (), name, nullptr);
    if (g_unlink (path) != 0 && errno != ENOENT)
      g_warning ("cannot remove block file %s: %s", path, g_strerror (errno));
    g_free (path);
  }
  if (dir)
    g_dir_close (dir);
  g_rmdir (folder.c_str ());
  // a finished or deleted recording's writer lock means nothing any more
  strandel::drop_writer_lock (disk, recording, -1, true);
}

void
unlink_files (const std::vector<std::string> &files)
{
  for (const std::string &path : files) {
    // another deletion may have been first
    if (g_unlink (path.c_str ()) != 0 && errno != ENOENT)
      g_warning ("cannot remove block file %s: %s", path.c_str (), g_strerror (errno));
  }
}

// Removes the files that committed deletions left (a crash came between),
// then forgets them.  The clean-up lock held.
void
finish_pending_unlinks (StrandelDisk *disk)
{
  std::vector<std::pair<gint64, gint64> > pending;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    if (!strandel::has_settings_unlocked (disk))
      return;
    Statement st (disk->db, "SELECT recording, block FROM pending_unlinks ORDER BY id");
    while (st.step () == SQLITE_ROW)
      pending.emplace_back (st.column_int64 (0), st.column_int64 (1));
  }
  if (pending.empty ())
    return;
  for (auto &p : pending) {
    if (p.second == 0)
      remove_recording_folder (disk, p.first);
    else
      unlink_files (block_files (strandel::recording_folder (disk, p.first), p.second));
  }
  std::lock_guard<std::mutex> guard (disk->lock);
  Statement st (disk->db, "DELETE FROM pending_unlinks");
  if (!st.run ())
    g_debug ("cannot clear the pending unlinks of %s; the next clean-up does",
        disk->folder.c_str ());
}

// Deletes @batch (blocks of one or several recordings; a Doomed without a
// block stands for its recording as a whole): readers first, then the
// rows, then the files.  Reports what went.  False when the transaction
// failed (logged).
bool
delete_batch (StrandelDisk *disk, std::vector<Doomed> &batch, const Reporter &reporter,
    bool allow_open, bool delete_open_recording)
{
  for (Doomed &d : batch) {
    if (d.block && d.files.empty ()) {
      d.files = block_files (strandel::recording_folder (disk, d.recording), d.block);
      for (const std::string &path : d.files)
        add_file (path.c_str (), &d.sizes);
    }
  }
  lock_out_readers (disk, batch);
  bool ok;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    ok = delete_rows_unlocked (disk, batch, allow_open, delete_open_recording);
  }
  if (ok) {
    // the rows' removal must outlive a crash before any file goes
    strandel::sync_log (disk);
    std::set<gint64> gone;
    for (Doomed &d : batch) {
      if (d.deleted && d.block)
        unlink_files (d.files);
      if (d.recording_deleted)
        gone.insert (d.recording);
    }
    for (gint64 rec : gone)
      remove_recording_folder (disk, rec);
    std::lock_guard<std::mutex> guard (disk->lock);
    Statement st (disk->db, "DELETE FROM pending_unlinks");
    st.run ();
  }
  for (Doomed &d : batch) {
    if (d.block)
      strandel::drop_block_lock (disk, d.block, d.lock_fd);
    d.lock_fd = -1;
  }
  if (!ok) {
    g_warning ("cannot delete blocks in %s: %s", disk->folder.c_str (), disk->db.error ());
    return false;
  }
  // a recording that went is told with its last block, or alone when it
  // had none
  std::map<gint64, Doomed *> last_of;
  for (Doomed &d : batch) {
    if (d.deleted && (d.block || !last_of.count (d.recording)))
      last_of[d.recording] = &d;
  }
  for (Doomed &d : batch) {
    if (!d.deleted || (!d.block && last_of[d.recording] != &d))
      continue;
    Doomed shown = d;
    shown.recording_deleted = d.recording_deleted && last_of[d.recording] == &d;
    shown.files.clear ();
    report_deletion (reporter, shown);
  }
  return true;
}

/* ---- the clean-up ---- */

const char kCandidates[] =
    "SELECT b.id, b.recording, b.start_us, b.stop_us, r.recording_id, r.stop_us IS NULL"
    " FROM blocks b JOIN recordings r ON r.id = b.recording"
    " WHERE b.stop_us IS NOT NULL AND (b.start_us, b.id) > (?, ?)"
    " ORDER BY b.start_us, b.id LIMIT 64";

struct Candidate {
  Doomed doomed;
  bool recording_open = false;
};

bool
next_candidates (StrandelDisk *disk, gint64 after_start, gint64 after_id,
    std::vector<Candidate> *page)
{
  page->clear ();
  std::lock_guard<std::mutex> guard (disk->lock);
  Statement st (disk->db, kCandidates);
  st.bind (1, after_start).bind (2, after_id);
  int rc;
  while ((rc = st.step ()) == SQLITE_ROW) {
    Candidate c;
    c.doomed.block = st.column_int64 (0);
    c.doomed.recording = st.column_int64 (1);
    c.doomed.start_us = st.column_int64 (2);
    c.doomed.stop_us = st.column_int64 (3);
    c.doomed.recording_id = st.column_text (4);
    c.recording_open = st.column_int64 (5) != 0;
    page->push_back (std::move (c));
  }
  return rc == SQLITE_DONE;
}

// The oldest open recording whose writer runs, or 0; its id in @id.
gint64
oldest_written_recording (StrandelDisk *disk, std::string *id)
{
  std::vector<std::pair<gint64, std::string> > open;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    Statement st (disk->db,
        "SELECT id, recording_id FROM recordings WHERE stop_us IS NULL ORDER BY start_us, id");
    while (st.step () == SQLITE_ROW)
      open.emplace_back (st.column_int64 (0), st.column_text (1));
  }
  int repair_fd = open.empty () ? -1 : strandel::take_repair_lock (disk);
  gint64 found = 0;
  for (auto &rec : open) {
    bool alive;
    int fd = strandel::lock_dead_writer (disk, rec.first, &alive);
    strandel::drop_writer_lock (disk, rec.first, fd, false);
    if (alive) {
      found = rec.first;
      *id = rec.second;
      break;
    }
  }
  strandel::drop_repair_lock (repair_fd);
  return found;
}

bool
cleanup_disk (StrandelDisk *disk, bool dry_run, const Reporter &reporter)
{
  StrandelRetentionPolicy policy;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    if (!read_policy_unlocked (disk, &policy))
      return false;
  }
  if (!dry_run)
    finish_pending_unlinks (disk);
  if (policy_is_empty (policy))
    return true;

  Space space;
  if ((policy.min_free_bytes || policy.min_free_percent) && !disk_space (disk->folder, &space))
    return false;
  guint64 floor = floor_bytes (policy, space.total);
  guint64 free_deficit = floor > space.available ? floor - space.available : 0;
  // a reserve that a full disk used up is made again at the end: its room
  // comes out of the blocks as well
  if (!dry_run && (policy.min_free_bytes || policy.min_free_percent))
    free_deficit += strandel::reserve_deficit (disk->folder);
  guint64 excess = 0;
  if (policy.max_bytes) {
    guint64 total = recordings_bytes (disk);
    excess = total > policy.max_bytes ? total - policy.max_bytes : 0;
  }
  gint64 cutoff = kUnset;
  if (policy.max_age_seconds) {
    gint64 now = g_get_real_time ();
    gint64 age = policy.max_age_seconds > (guint64) (now / G_USEC_PER_SEC)
        ? now
        : (gint64) policy.max_age_seconds * G_USEC_PER_SEC;
    cutoff = now - age;
  }
  g_debug ("clean-up of %s: %" G_GUINT64_FORMAT " bytes under the floor, %" G_GUINT64_FORMAT
           " over the size limit",
      disk->folder.c_str (), free_deficit, excess);

  // a dry run counts what each recording would keep
  std::map<gint64, gint64> blocks_left;
  bool ok = true;
  gint64 after_start = G_MININT64, after_id = 0;
  std::vector<Candidate> page;
  bool done = false;
  while (!done) {
    if (!next_candidates (disk, after_start, after_id, &page)) {
      ok = false;
      break;
    }
    if (page.empty ())
      break;
    for (Candidate &c : page) {
      after_start = c.doomed.start_us;
      after_id = c.doomed.block;
      bool aged = cutoff != kUnset && c.doomed.stop_us < cutoff;
      if (!aged && free_deficit == 0 && excess == 0) {
        // only the age is left to apply; a later start is younger still
        if (cutoff == kUnset || c.doomed.start_us >= cutoff) {
          done = true;
          break;
        }
        continue;
      }
      std::vector<Doomed> batch;
      batch.push_back (c.doomed);
      Doomed &d = batch.front ();
      d.files = block_files (strandel::recording_folder (disk, d.recording), d.block);
      for (const std::string &path : d.files)
        add_file (path.c_str (), &d.sizes);
      if (dry_run) {
        auto it = blocks_left.find (d.recording);
        if (it == blocks_left.end ()) {
          std::lock_guard<std::mutex> guard (disk->lock);
          Statement st (disk->db, "SELECT COUNT (*) FROM blocks WHERE recording = ?");
          st.bind (1, d.recording);
          gint64 n = st.step () == SQLITE_ROW ? st.column_int64 (0) : 0;
          it = blocks_left.emplace (d.recording, n).first;
        }
        it->second--;
        d.recording_deleted = it->second == 0 && !c.recording_open;
        report_deletion (reporter, d);
      } else if (!delete_batch (disk, batch, reporter, false, false)) {
        ok = false;
        done = true;
        break;
      } else if (!d.deleted) {
        continue; // taken by someone else, or opened again
      }
      free_deficit -= MIN (free_deficit, d.sizes.allocated);
      excess -= MIN (excess, d.sizes.bytes);
    }
  }
  if (!ok)
    return false;
  if (free_deficit == 0 && excess == 0)
    return true;

  std::string id;
  gint64 writer = oldest_written_recording (disk, &id);
  if (writer && !dry_run) {
    g_warning ("clean-up of %s: every closed block is gone and the disk is still %" G_GUINT64_FORMAT
               " bytes short of its policy; asking recording \"%s\", which is being written, to "
               "stop (reason \"error\")",
        disk->folder.c_str (), MAX (free_deficit, excess), id.c_str ());
    std::lock_guard<std::mutex> guard (disk->lock);
    strandel::request_stop_unlocked (disk, writer, "error", 0);
  } else {
    g_warning ("clean-up of %s: the disk %s %" G_GUINT64_FORMAT
               " bytes short of its policy with every closed block gone%s",
        disk->folder.c_str (), dry_run ? "would stay" : "stays", MAX (free_deficit, excess),
        writer ? "; the recording being written would be asked to stop" : "");
  }
  return false;
}

StrandelDisk *
acquire_checked (const std::string &root, const gchar **disk_id, Access access, const char *func)
{
  if (!*disk_id)
    *disk_id = strandel::kDefaultDiskId;
  if (!strandel::check_disk_id (*disk_id, func))
    return nullptr;
  return strandel::disk_acquire (root, *disk_id, access);
}

bool
cleanup_in (const std::string &root, const gchar *disk_id, bool dry_run, const Reporter &reporter)
{
  if (!disk_id)
    disk_id = strandel::kDefaultDiskId;
  if (!strandel::check_disk_id (disk_id, "strandel_cleanup"))
    return false;
  StrandelDisk *disk = strandel::disk_acquire (root, disk_id, Access::kRead);
  if (!disk)
    return true; // no index: nothing to do
  if (!dry_run) {
    strandel::disk_release (disk);
    disk = strandel::disk_acquire (root, disk_id, Access::kWrite);
    if (!disk)
      return false;
  }
  bool ok = false;
  int lock_fd = dry_run ? -1 : take_cleanup_lock (disk);
  if (dry_run || lock_fd >= 0)
    ok = cleanup_disk (disk, dry_run, reporter);
  // the next full disk finds the index's room in place
  if (lock_fd >= 0)
    strandel::ensure_reserve (disk->folder);
  if (lock_fd >= 0)
    close (lock_fd);
  strandel::disk_release (disk);
  return ok;
}

/* ---- the clean-up thread ---- */

struct AsyncJob {
  std::string root;
  std::string disk_id;
  bool running = false;
  std::vector<std::pair<StrandelCleanupDone, gpointer> > queued;
  // a request with nothing to call still asks for a run
  bool requested = false;
};

struct AsyncState {
  std::mutex lock;
  std::condition_variable idle;
  std::map<std::string, AsyncJob> jobs; // by root and disk
  int running = 0;
};

AsyncState &async_state = *new AsyncState; // the threads may outlive static destructors

gpointer
cleanup_thread (gpointer data)
{
  std::string key = *static_cast<std::string *> (data);
  delete static_cast<std::string *> (data);
  std::unique_lock<std::mutex> lock (async_state.lock);
  for (;;) {
    AsyncJob &job = async_state.jobs[key];
    if (!job.requested) {
      async_state.jobs.erase (key);
      async_state.running--;
      async_state.idle.notify_all ();
      break;
    }
    job.requested = false;
    auto callers = std::move (job.queued);
    job.queued.clear ();
    std::string root = job.root, disk_id = job.disk_id;
    lock.unlock ();
    Reporter reporter;
    reporter.log = true;
    reporter.disk_id = disk_id.c_str ();
    bool ok = cleanup_in (root, disk_id.c_str (), false, reporter);
    for (auto &caller : callers) {
      if (caller.first)
        caller.first (ok, caller.second);
    }
    lock.lock ();
  }
  return nullptr;
}

} // namespace

gboolean
strandel_set_retention_policy (const gchar *disk_id, const StrandelRetentionPolicy *policy)
{
  g_return_val_if_fail (policy != nullptr, FALSE);
  if (policy->min_free_bytes > (guint64) G_MAXINT64 || policy->max_bytes > (guint64) G_MAXINT64
      || policy->max_age_seconds > (guint64) G_MAXINT64 || policy->min_free_percent > 100) {
    g_warning ("%s: refusing a limit above %" G_GINT64_FORMAT " (or a share above 100 %%)",
        G_STRFUNC, G_MAXINT64);
    return FALSE;
  }
  StrandelDisk *disk =
      acquire_checked (strandel::storage_root (), &disk_id, Access::kCreate, G_STRFUNC);
  if (!disk)
    return FALSE;
  bool ok;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    Transaction txn (disk->db);
    ok = txn.ok ();
    for (int i = 0; ok && i < (int) G_N_ELEMENTS (kSettingNames); i++) {
      guint64 value = policy_value (*policy, i);
      Statement st (disk->db,
          value ? "INSERT OR REPLACE INTO settings (name, value) VALUES (?, ?)"
                : "DELETE FROM settings WHERE name = ?");
      st.bind (1, kSettingNames[i]);
      if (value)
        st.bind (2, (gint64) value);
      ok = st.run ();
    }
    ok = ok && txn.commit ();
  }
  strandel::disk_release (disk);
  return ok;
}

gboolean
strandel_get_retention_policy (const gchar *disk_id, StrandelRetentionPolicy *policy)
{
  g_return_val_if_fail (policy != nullptr, FALSE);
  *policy = StrandelRetentionPolicy ();
  if (!disk_id)
    disk_id = strandel::kDefaultDiskId;
  if (!strandel::check_disk_id (disk_id, G_STRFUNC))
    return FALSE;
  StrandelDisk *disk = strandel::disk_acquire (strandel::storage_root (), disk_id, Access::kRead);
  if (!disk)
    return TRUE; // no index: nothing set
  bool ok;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    ok = read_policy_unlocked (disk, policy);
  }
  strandel::disk_release (disk);
  return ok;
}

gboolean
strandel_disk_is_under_floor (const gchar *disk_id)
{
  StrandelDisk *disk =
      acquire_checked (strandel::storage_root (), &disk_id, Access::kRead, G_STRFUNC);
  if (!disk)
    return FALSE;
  StrandelRetentionPolicy policy;
  bool ok;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    ok = read_policy_unlocked (disk, &policy);
  }
  Space space;
  bool under = ok && (policy.min_free_bytes || policy.min_free_percent)
      && disk_space (disk->folder, &space) && space.available < floor_bytes (policy, space.total);
  strandel::disk_release (disk);
  return under;
}

gboolean
strandel_cleanup (const gchar *disk_id, gboolean dry_run, StrandelDeletionCallback report,
    gpointer user_data)
{
  Reporter reporter;
  reporter.report = report;
  reporter.user_data = user_data;
  return cleanup_in (strandel::storage_root (), disk_id, dry_run, reporter);
}

void
strandel_cleanup_async (const gchar *disk_id, StrandelCleanupDone done, gpointer user_data)
{
  if (!disk_id)
    disk_id = strandel::kDefaultDiskId;
  if (!strandel::check_disk_id (disk_id, G_STRFUNC)) {
    if (done)
      done (FALSE, user_data);
    return;
  }
  // the root of this moment: a later change of STRANDEL_ROOT is another index
  std::string root = strandel::storage_root ();
  std::string key = root + '\n' + disk_id;
  std::unique_lock<std::mutex> guard (async_state.lock);
  AsyncJob &job = async_state.jobs[key];
  job.root = root;
  job.disk_id = disk_id;
  job.requested = true;
  job.queued.emplace_back (done, user_data);
  if (job.running)
    return;
  GError *error = nullptr;
  GThread *thread =
      g_thread_try_new ("strandel-clean", cleanup_thread, new std::string (key), &error);
  if (thread) {
    job.running = true;
    async_state.running++;
    g_thread_unref (thread);
    return;
  }
  g_warning ("%s: cannot start the clean-up thread: %s", G_STRFUNC, error->message);
  g_error_free (error);
  auto callers = std::move (job.queued);
  async_state.jobs.erase (key);
  guard.unlock ();
  // told outside the lock: a caller may ask again from @done
  for (auto &caller : callers) {
    if (caller.first)
      caller.first (FALSE, caller.second);
  }
}

void
strandel_cleanup_async_wait (void)
{
  std::unique_lock<std::mutex> lock (async_state.lock);
  async_state.idle.wait (lock, [] { return async_state.running == 0; });
}

/* ---- deleting recordings ---- */

namespace {

// Deletes recording @row (@id) of @disk in batches; the clean-up lock held.
bool
delete_recording_unlocked (StrandelDisk *disk, gint64 row, const std::string &id,
    const Reporter &reporter)
{
  bool open;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    Statement st (disk->db, "SELECT stop_us IS NULL FROM recordings WHERE id = ?");
    st.bind (1, row);
    if (st.step () != SQLITE_ROW)
      return true; // gone meanwhile
    open = st.column_int64 (0) != 0;
  }
  if (open) {
    int repair_fd = strandel::take_repair_lock (disk);
    bool alive;
    int fd = strandel::lock_dead_writer (disk, row, &alive);
    strandel::drop_writer_lock (disk, row, fd, false);
    strandel::drop_repair_lock (repair_fd);
    if (alive) {
      g_warning ("strandel_delete_recording: recording \"%s\" is being written; stop it first",
          id.c_str ());
      return false;
    }
  }
  for (;;) {
    std::vector<Doomed> batch;
    gint64 start_us = kUnset;
    {
      std::lock_guard<std::mutex> guard (disk->lock);
      Statement st (disk->db,
          "SELECT id, start_us, stop_us FROM blocks WHERE recording = ?"
          " ORDER BY start_us, id LIMIT ?");
      st.bind (1, row).bind (2, (gint64) kDeleteBatch + 1);
      while (st.step () == SQLITE_ROW) {
        Doomed d;
        d.block = st.column_int64 (0);
        d.recording = row;
        d.start_us = st.column_int64 (1);
        d.stop_us = st.column_is_null (2) ? kUnset : st.column_int64 (2);
        d.recording_id = id;
        batch.push_back (std::move (d));
      }
      Statement rec (disk->db, "SELECT start_us, stop_us FROM recordings WHERE id = ?");
      rec.bind (1, row);
      if (rec.step () == SQLITE_ROW)
        start_us = rec.column_int64 (0);
    }
    bool last = batch.size () <= kDeleteBatch;
    if (!last)
      batch.pop_back ();
    if (last) {
      // the entry itself, in the same transaction as the last blocks
      Doomed whole;
      whole.recording = row;
      whole.recording_id = id;
      whole.start_us = start_us;
      batch.push_back (std::move (whole));
    }
    if (!delete_batch (disk, batch, reporter, true, true))
      return false;
    if (last)
      return true;
  }
}

} // namespace

gboolean
strandel_delete_recording (const gchar *recording_id, const gchar *disk_id,
    StrandelDeletionCallback report, gpointer user_data)
{
  if (!strandel_recording_id_is_valid (recording_id)) {
    g_warning ("%s: refusing recording id: it must be valid UTF-8 of 1 to %u bytes", G_STRFUNC,
        (unsigned) STRANDEL_RECORDING_ID_MAX_LENGTH);
    return FALSE;
  }
  if (disk_id && !strandel::check_disk_id (disk_id, G_STRFUNC))
    return FALSE;
  std::vector<std::string> candidates;
  if (disk_id) {
    candidates.emplace_back (disk_id);
  } else {
    gchar **disks = strandel_list_disks ();
    for (gchar **d = disks; d && *d; d++)
      candidates.emplace_back (*d);
    g_strfreev (disks);
  }
  Reporter reporter;
  reporter.report = report;
  reporter.user_data = user_data;
  std::string root = strandel::storage_root ();
  for (const std::string &candidate : candidates) {
    StrandelDisk *disk = strandel::disk_acquire (root, candidate.c_str (), Access::kRead);
    if (!disk)
      continue;
    gint64 row = 0;
    {
      std::lock_guard<std::mutex> guard (disk->lock);
      if (disk->schema >= 1 || disk->write_ready)
        row = strandel::find_recording_unlocked (disk, recording_id);
    }
    strandel::disk_release (disk);
    if (row == 0)
      continue;
    disk = strandel::disk_acquire (root, candidate.c_str (), Access::kWrite);
    if (!disk)
      return FALSE;
    bool ok = false;
    int lock_fd = take_cleanup_lock (disk);
    if (lock_fd >= 0) {
      finish_pending_unlinks (disk);
      std::lock_guard<std::mutex> guard (disk->lock);
      row = strandel::find_recording_unlocked (disk, recording_id);
    }
    if (lock_fd >= 0)
      ok = row == 0 || delete_recording_unlocked (disk, row, recording_id, reporter);
    if (lock_fd >= 0)
      close (lock_fd);
    strandel::disk_release (disk);
    return ok;
  }
  g_warning ("%s: no recording with that id", G_STRFUNC);
  return FALSE;
}

gint
strandel_delete_recordings_before (const gchar *disk_id, const StrandelTimeVal *before,
    StrandelDeletionCallback report, gpointer user_data)
{
  gint64 before_us;
  if (!strandel::timeval_to_us (before, &before_us)) {
    g_warning ("%s: refusing the time: it must be normalised and not before the epoch", G_STRFUNC);
    return -1;
  }
  StrandelDisk *disk =
      acquire_checked (strandel::storage_root (), &disk_id, Access::kRead, G_STRFUNC);
  if (!disk)
    return 0; // no index: nothing to delete
  std::vector<std::pair<gint64, std::string> > doomed;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    if (disk->schema >= 1 || disk->write_ready) {
      Statement st (disk->db,
          "SELECT id, recording_id FROM recordings WHERE stop_us IS NOT NULL AND stop_us < ?"
          " ORDER BY start_us, id");
      st.bind (1, before_us);
      while (st.step () == SQLITE_ROW)
        doomed.emplace_back (st.column_int64 (0), st.column_text (1));
    }
  }
  strandel::disk_release (disk);
  if (doomed.empty ())
    return 0;
  disk = strandel::disk_acquire (strandel::storage_root (), disk_id, Access::kWrite);
  if (!disk)
    return -1;
  Reporter reporter;
  reporter.report = report;
  reporter.user_data = user_data;
  gint deleted = -1;
  int lock_fd = take_cleanup_lock (disk);
  if (lock_fd >= 0) {
    finish_pending_unlinks (disk);
    deleted = 0;
    for (auto &rec : doomed) {
      if (!delete_recording_unlocked (disk, rec.first, rec.second, reporter)) {
        deleted = -1;
        break;
      }
      deleted++;
    }
    close (lock_fd);
  }
  strandel::disk_release (disk);
  return deleted;
}

/* ---- leftovers ---- */

gint
strandel_repair_leftovers (const gchar *disk_id, StrandelLeftoverCallback report,
    gpointer user_data)
{
  StrandelDisk *disk =
      acquire_checked (strandel::storage_root (), &disk_id, Access::kRead, G_STRFUNC);
  if (!disk)
    return 0; // no index, nothing left over
  strandel::disk_release (disk);
  disk = strandel::disk_acquire (strandel::storage_root (), disk_id, Access::kWrite);
  if (!disk)
    return -1;
  int lock_fd = take_cleanup_lock (disk);
  if (lock_fd < 0) {
    strandel::disk_release (disk);
    return -1;
  }
  finish_pending_unlinks (disk);
  gint cleared = 0;
  bool ok = true;

  // which blocks have files in each recording folder, and which of them
  // their media file: BLOCK or BLOCK.EXT; BLOCK.NAME.EXT is a file made for
  // the block (a thumbnail), which goes with it but does not stand for it
  std::map<gint64, std::set<gint64> > on_disk, media;
  gchar *top = g_build_filename (disk->folder.c_str (), "recordings", nullptr);
  {
    GDir *dir = g_dir_open (top, 0, nullptr);
    const gchar *name;
    while (dir && (name = g_dir_read_name (dir))) {
      gint64 rec;
      if (!strandel::parse_row_id (name, &rec) || block_of_file_name (name) != rec)
        continue;
      std::set<gint64> &files = on_disk[rec];
      std::set<gint64> &media_files = media[rec];
      gchar *folder = g_build_filename (top, name, nullptr);
      GDir *inner = g_dir_open (folder, 0, nullptr);
      const gchar *file;
      while (inner && (file = g_dir_read_name (inner))) {
        gint64 block = block_of_file_name (file);
        if (!block)
          continue;
        files.insert (block);
        const gchar *dot = strchr (file, '.');
        if (!dot || !strchr (dot + 1, '.'))
          media_files.insert (block);
      }
      if (inner)
        g_dir_close (inner);
      g_free (folder);
    }
    if (dir)
      g_dir_close (dir);
  }

  // rows whose files are gone
  std::vector<Doomed> missing;
  std::map<gint64, std::set<gint64> > rows; // recording -> its blocks
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    Statement st (disk->db,
        "SELECT b.id, b.recording, b.start_us, b.stop_us, r.recording_id FROM blocks b"
        " JOIN recordings r ON r.id = b.recording ORDER BY b.start_us, b.id");
    int rc;
    while ((rc = st.step ()) == SQLITE_ROW) {
      gint64 block = st.column_int64 (0), rec = st.column_int64 (1);
      rows[rec].insert (block);
      auto it = media.find (rec);
      if (st.column_is_null (3) || (it != media.end () && it->second.count (block)))
        continue; // an open block is a repair of dead recordings' to close
      Doomed d;
      d.block = block;
      d.recording = rec;
      d.start_us = st.column_int64 (2);
      d.stop_us = st.column_int64 (3);
      d.recording_id = st.column_text (4);
      missing.push_back (std::move (d));
    }
    ok = rc == SQLITE_DONE;
  }
  for (Doomed &d : missing) {
    std::vector<Doomed> batch;
    batch.push_back (d);
    Reporter quiet;
    if (!delete_batch (disk, batch, quiet, false, false)) {
      ok = false;
      break;
    }
    const Doomed &done = batch.front ();
    if (!done.deleted)
      continue;
    gchar *block_id = g_strdup_printf ("%" G_GINT64_FORMAT, done.block);
    if (report)
      report (STRANDEL_LEFTOVER_ROW, done.recording_id.c_str (), block_id, nullptr, user_data);
    cleared++;
    if (done.recording_deleted) {
      if (report)
        report (STRANDEL_LEFTOVER_RECORDING, done.recording_id.c_str (), nullptr, nullptr,
            user_data);
      cleared++;
      rows.erase (done.recording);
    } else {
      rows[done.recording].erase (done.block);
    }
    g_free (block_id);
  }

  // files that no row names; what a writer makes has its row first
  std::map<gint64, std::string> ids;
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    Statement st (disk->db, "SELECT id, recording_id FROM recordings");
    while (st.step () == SQLITE_ROW)
      ids[st.column_int64 (0)] = st.column_text (1);
  }
  for (auto &folder : on_disk) {
    if (!ok)
      break;
    auto known = ids.find (folder.first);
    std::string path_of_folder = strandel::recording_folder (disk, folder.first);
    for (gint64 block : folder.second) {
      if (known != ids.end () && rows[folder.first].count (block))
        continue;
      if (known != ids.end ()) {
        // a block opened since the listing above has its row now
        std::lock_guard<std::mutex> guard (disk->lock);
        Statement st (disk->db, "SELECT 1 FROM blocks WHERE id = ? AND recording = ?");
        st.bind (1, block).bind (2, folder.first);
        if (st.step () == SQLITE_ROW)
          continue;
      }
      for (const std::string &path : block_files (path_of_folder, block)) {
        if (g_unlink (path.c_str ()) != 0) {
          if (errno != ENOENT)
            g_warning ("cannot remove leftover file %s: %s", path.c_str (), g_strerror (errno));
          continue;
        }
        gchar *block_id = g_strdup_printf ("%" G_GINT64_FORMAT, block);
        if (report)
          report (STRANDEL_LEFTOVER_FILE, known != ids.end () ? known->second.c_str () : nullptr,
              block_id, path.c_str (), user_data);
        g_free (block_id);
        cleared++;
      }
    }
    if (known == ids.end ())
      g_rmdir (path_of_folder.c_str ()); // left if someone put other files there
  }
  g_free (top);
  close (lock_fd);
  strandel::disk_release (disk);
  return ok ? cleared : -1;
}
