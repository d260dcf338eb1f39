/* Checkpoints of the write-ahead log, off the callers' threads.
 *
 * A commit only appends to the log; copying the log back into the database
 * (a checkpoint) syncs both files and may take tens of milliseconds, which a
 * recorder's streaming thread must not wait for.  So the connections of the
 * library never checkpoint by themselves: after a commit the disk is put on
 * a short list, and the library's thread "strandel-ckpt" checkpoints it a
 * moment later through a connection of its own, kept until the disk closes
 * (opening one for each checkpoint cost more than the checkpoint).  A disk
 * being closed waits for a checkpoint of it that is under way, so its own
 * close stays the last one and finishes the log.  The thread also keeps the
 * disk's reserve in place, and stays a while after its last checkpoint, as
 * a recorder commits every few seconds. */
#include "strandel_private.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>

namespace {

// Commits that come close together share one checkpoint.
const auto kCheckpointDelay = std::chrono::milliseconds (100);

struct Checkpointer {
  // Guards everything below.  Taken by committing threads (with their
  // disk's lock held) and by disks being closed; never held while a
  // checkpoint runs (which may take a disk's lock).
  std::mutex lock;
  std::condition_variable wake;
  // disks waiting for a checkpoint, with the time it is due
  std::map<StrandelDisk *, std::chrono::steady_clock::time_point> pending;
  StrandelDisk *busy = nullptr; // the disk being checkpointed
  bool thread_running = false;
  // the checkpointing connection of each open disk that has had a
  // checkpoint; out of the map while its checkpoint runs
  std::map<StrandelDisk *, std::unique_ptr<strandel::Database> > connections;
};

Checkpointer &checkpointer = *new Checkpointer; // never destroyed, like the notifier

// How long the thread waits for more work before it ends.
const auto kThreadIdle = std::chrono::seconds (10);

// A log this long (in pages) means that commits come without pause: the
// checkpoint is due at once rather than after the delay.
const int kBacklogPages = 256;
// And this long, that they come faster than checkpoints finish: a passive
// checkpoint always finds new pages behind it, the log is never started
// over and would grow without end.
const int kRunawayPages = 16384;

// Opens @db for checkpoints of @path; false (logged) on failure.
bool
open_for_checkpoints (strandel::Database &db, const std::string &path)
{
  db.set_quiet (true);
  if (!db.open (path, false)) {
    g_debug ("cannot open %s for a checkpoint", path.c_str ());
    return false;
  }
  int persist = 1;
  sqlite3_file_control (db.handle (), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  return true;
}

void
checkpoint (StrandelDisk *disk, strandel::Database &db, const std::string &path)
{
  // a connection finds the log only once it has read the database; each
  // round reads it again for a log that another connection started over
  {
    strandel::Statement st (db, "PRAGMA user_version");
    if (st.step () != SQLITE_ROW) {
      g_debug ("cannot read %s for a checkpoint: %s", path.c_str (), db.error ());
      return;
    }
  }
  // never waits for readers or writers: what it cannot copy now waits for
  // the next round
  int log = 0, copied = 0;
  int rc =
      sqlite3_wal_checkpoint_v2 (db.handle (), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (rc == SQLITE_OK && copied < log && log > kRunawayPages) {
    // Catch up with this process's writers held off for the rest, which
    // the first pass has left short; the next commit then starts the log
    // over.  Callers wait for this only after a long run of commits without
    // pause.
    std::lock_guard<std::mutex> guard (disk->lock);
    rc = sqlite3_wal_checkpoint_v2 (db.handle (), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  }
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    g_debug ("checkpoint of %s failed: %s", path.c_str (), db.error ());
}

gpointer
checkpoint_thread (gpointer)
{
  std::unique_lock<std::mutex> lock (checkpointer.lock);
  for (;;) {
    if (checkpointer.pending.empty () && !checkpointer.wake.wait_for (lock, kThreadIdle, [] {
          return !checkpointer.pending.empty ();
        }))
      break;
    auto next = checkpointer.pending.begin ();
    for (auto it = checkpointer.pending.begin (); it != checkpointer.pending.end (); ++it)
      if (it->second < next->second)
        next = it;
    if (next->second > std::chrono::steady_clock::now ()) {
      // a copy: the entry may go while the thread waits
      auto due = next->second;
      checkpointer.wake.wait_until (lock, due);
      continue;
    }
    StrandelDisk *disk = next->first;
    checkpointer.pending.erase (next);
    checkpointer.busy = disk;
    std::string folder = disk->folder;
    std::unique_ptr<strandel::Database> db = std::move (checkpointer.connections[disk]);
    checkpointer.connections.erase (disk);
    lock.unlock ();

    std::string path = folder + G_DIR_SEPARATOR_S + strandel::kDatabaseName;
    if (!db) {
      db.reset (new strandel::Database);
      if (!open_for_checkpoints (*db, path))
        db.reset ();
    }
    if (db)
      checkpoint (disk, *db, path);
    strandel::ensure_reserve (folder);

    lock.lock ();
    if (db)
      checkpointer.connections[disk] = std::move (db);
    checkpointer.busy = nullptr;
    checkpointer.wake.notify_all ();
  }
  checkpointer.thread_running = false;
  return nullptr;
}

} // namespace

int
strandel::checkpoint_soon (void *data, sqlite3 *, const char *, int pages)
{
  if (pages <= 0)
    return SQLITE_OK;
  auto *disk = static_cast<StrandelDisk *> (data);
  // a long log is not left to grow while commits keep coming
  auto due = std::chrono::steady_clock::now ()
      + (pages >= kBacklogPages ? std::chrono::milliseconds (0) : kCheckpointDelay);
  std::lock_guard<std::mutex> guard (checkpointer.lock);
  auto it = checkpointer.pending.find (disk);
  if (it != checkpointer.pending.end ()) {
    if (due < it->second) {
      it->second = due;
      checkpointer.wake.notify_all ();
    }
    return SQLITE_OK;
  }
  checkpointer.pending[disk] = due;
  if (!checkpointer.thread_running) {
    checkpointer.thread_running = true;
    g_thread_unref (g_thread_new ("strandel-ckpt", checkpoint_thread, nullptr));
  } else {
    checkpointer.wake.notify_all ();
  }
  return SQLITE_OK;
}

void
strandel::checkpoint_forget (StrandelDisk *disk)
{
  std::unique_lock<std::mutex> lock (checkpointer.lock);
  checkpointer.pending.erase (disk);
  checkpointer.wake.wait (lock, [disk] { return checkpointer.busy != disk; });
  // closed before the disk's own connection, whose close ends the log
  checkpointer.connections.erase (disk);
}
