// What the library's source files share: the disk object and the few
// helpers that the notification thread needs.  Not installed.
#pragma once

#include "strandel.h"
#include "strandel_db.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

struct _StrandelDisk {
  std::atomic<int> refcount{1};
  std::string disk_id;
  std::string folder;
  // Serialises this process's use of the connection, so that a check and the
  // write that depends on it stay together.  Lock order: the library's
  // disks_lock, then this lock.
  std::mutex lock;
  strandel::Database db;
  // the database's schema version when it was opened
  int schema = 0;
  // blocks carry their position (schema 2 on); guarded by lock
  bool has_seq = false;
  // the schema is ready and the reserve made, for writes; guarded by lock
  bool write_ready = false;
};

namespace strandel {

extern const char kDatabaseName[];

// Row id of the entry's recording in its disk's database.
gint64 entry_row (StrandelEntry *entry);

// Runs @fn with the disk's lock held if the disk of @folder is open in this
// process, and returns whether it was.  A disk that is being closed waits for
// @fn, so @fn may use its connection without holding a reference.
bool with_open_disk (const std::string &folder, const std::function<void (StrandelDisk *)> &fn);

// The writer's lock of recording @row (strandel_writer.cpp).  take: made and
// locked by the process that creates the recording; -1 on failure (logged).
// drop: closes @fd, and with @finished removes the file.  lock_dead_writer:
// the lock taken on behalf of a repair (an fd to drop, or -1 when there is
// no lock file); *alive when a running writer holds it or it cannot be
// checked.
std::string writer_lock_path (StrandelDisk *disk, gint64 row);
int take_writer_lock (StrandelDisk *disk, gint64 row);
void drop_writer_lock (StrandelDisk *disk, gint64 row, int fd, bool finished);
int lock_dead_writer (StrandelDisk *disk, gint64 row, bool *alive);
// The disk's repair lock (on its locks folder), waited for; -1 when the
// folder is missing, which leaves no writer's lock to race for either.
int take_repair_lock (StrandelDisk *disk);
void drop_repair_lock (int fd);

// Makes the disk's reserve (index.reserve in @folder) when it is missing
// and there is room for it: when the disk is readied for writing, and after
// each checkpoint, so it comes back once a full disk has room again.
void ensure_reserve (const std::string &folder);

// The write-ahead-log hook of a disk's connection (@data is the disk): asks
// the library's checkpoint thread to checkpoint the disk shortly.
int checkpoint_soon (void *data, sqlite3 *db, const char *name, int pages);
// Drops the disk's pending checkpoint and waits for one under way; called
// when the disk is closed.
void checkpoint_forget (StrandelDisk *disk);

} // namespace strandel
