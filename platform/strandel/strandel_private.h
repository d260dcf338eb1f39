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
  // the database file the connection opened (device and inode), so that a
  // connection kept open after its last user is not reused for a file
  // that has since been replaced
  guint64 file_dev = 0, file_ino = 0;
  // a connection that only read stays open this long after its last user
  // went (under disks_lock; 0 while it has users)
  gint64 idle_until_us = 0;
};

// What an entry keeps beside its row.  Zero-filled by GObject and set up in
// the entry's init.
struct StrandelEntryPrivate {
  gint64 row;
  // the writer's lock, held by the entry that created the recording until
  // its stop time is set; -1 otherwise.  Guarded by the disk's lock.
  int writer_fd;
  // the block that the entry reads (0: none) and its reader's lock (-1
  // where the disk takes no lock file: read-only); guarded by the disk's lock
  gint64 held_block;
  int hold_fd;
};

namespace strandel {

extern const char kDatabaseName[];
extern const char kDefaultDiskId[];

// The storage root of this moment ($STRANDEL_ROOT or the user data folder).
std::string storage_root ();
// Whether @disk_id names a disk folder inside the root (1 to 64 letters,
// digits, '.', '_' or '-', not "." or ".."); false with a warning naming
// @func otherwise.
bool check_disk_id (const gchar *disk_id, const char *func);

// Microseconds of a valid time (normalised, not negative); false otherwise.
bool timeval_to_us (const StrandelTimeVal *tv, gint64 *us);
// A negative @us is the unset time.
void us_to_timeval (gint64 us, StrandelTimeVal *tv);
// A block or recording id as the library hands it out.
bool parse_row_id (const gchar *text, gint64 *id);

enum class Access { kRead, kWrite, kCreate };
// A new reference to disk @disk_id under @root, or NULL (see strandel.cpp).
StrandelDisk *disk_acquire (const std::string &root, const gchar *disk_id, Access access);
void disk_release (StrandelDisk *disk);
// Readies the connection for writing (schema, reserve); disk's lock held.
bool prepare_write_unlocked (StrandelDisk *disk);
// Runs @write, which logs nothing itself; on a full disk the index gives
// its reserve back (saying so, with @purpose) and tries once more.  The
// disk's lock held.
bool finishing_write_unlocked (StrandelDisk *disk, const std::function<bool ()> &write,
    const char *purpose = "to finish a recording");
// Bytes that the disk's reserve lacks of its size (0 when it is in place).
guint64 reserve_deficit (const std::string &folder);
// Whether the database has the settings of schema 4 (another process may
// have brought it there since it was opened); the disk's lock held.
bool has_settings_unlocked (StrandelDisk *disk);

// Row id of @recording_id on @disk, 0 when it has none; the disk's lock held.
gint64 find_recording_unlocked (StrandelDisk *disk, const gchar *recording_id);
// Writes a stop request for recording @recording: for every registration
// on it, or with @block only for entries that hold that block then.  In
// one transaction of its own; the disk's lock held.
bool request_stop_unlocked (StrandelDisk *disk, gint64 recording, const char *reason, gint64 block);

// <disk>/recordings/<row>, the folder of a recording's block files.
std::string recording_folder (StrandelDisk *disk, gint64 row);
// Removes a block's files: its name, and its name with any extension.
void remove_block_files (StrandelDisk *disk, gint64 recording, gint64 block);
// Makes what the recording's log holds durable (a commit of the library is
// only written, not synced): before a file goes whose row a commit removed.
void sync_log (StrandelDisk *disk);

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

// The readers' locks of blocks (strandel_readers.cpp): locks/block-<m>.lock,
// held shared by each entry that reads block m, taken exclusive by whoever
// deletes it.  Whoever holds it exclusive may remove the file, so a lock
// counts only while its file is still the one at the path.
//
// lock_block_shared: the fd of a shared lock, or -1: *busy when a deletion
// holds the block (it is going), else errno tells (EROFS: the disk takes
// no lock files, so nothing deletes there either).
int lock_block_shared (StrandelDisk *disk, gint64 block, bool *busy);
// Lets go of a shared lock; removes the file when no one else holds it.
void unlock_block (StrandelDisk *disk, gint64 block, int fd);
// The exclusive lock, not waited for: an fd, or -1 with *held when readers
// hold the block, or -1 without when no lock file can be made (then no
// reader can hold one either).
int try_lock_block_exclusive (StrandelDisk *disk, gint64 block, bool *held);
// After the block's row has gone: removes the lock file and closes @fd
// (which may be -1).
void drop_block_lock (StrandelDisk *disk, gint64 block, int fd);
// Whether @entry holds @block now (for the stop notifications).
bool entry_holds_block (StrandelEntry *entry, gint64 block);
// Lets go of the block that @entry holds, if any (when it is freed).
void entry_release_hold (StrandelEntry *entry);
std::string block_lock_name (gint64 block);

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
