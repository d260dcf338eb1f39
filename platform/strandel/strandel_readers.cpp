/* Who reads a block.
 *
 * An entry that reads a block holds a shared lock on <disk>/locks/
 * block-<m>.lock, so that a clean-up in any process sees it: the clean-up
 * takes the lock exclusive before the block goes, and when readers hold it
 * it tells them first and waits for them a moment.  The kernel drops the
 * lock with the process, however it dies.
 *
 * Lock files come and go: whoever holds one exclusive may remove it (the
 * last reader as it lets go, a clean-up once the block's row is gone).  A
 * lock therefore counts only while its file is still the one at the path,
 * which everyone checks after locking; a reader also checks afterwards that
 * the block is still in the index, so a lock taken on the file of a block
 * that went meanwhile is never mistaken for a hold. */
#include "strandel_private.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using strandel::Statement;

namespace {

// How long a reader retries a lock that someone holds exclusive: a reader
// letting go holds it for a moment; a clean-up, for its deletion only.
const int kSharedRetries = 20;
const gulong kSharedRetryUs = 5000;
const int kMaxReopen = 8;

std::string
block_lock_path (StrandelDisk *disk, gint64 block)
{
  std::string name = strandel::block_lock_name (block);
  gchar *path = g_build_filename (disk->folder.c_str (), "locks", name.c_str (), nullptr);
  std::string result (path);
  g_free (path);
  return result;
}

// Whether @fd is the file at @path now.
bool
is_current (int fd, const std::string &path)
{
  struct stat by_fd, by_path;
  return fstat (fd, &by_fd) == 0 && g_lstat (path.c_str (), (GStatBuf *) &by_path) == 0
      && by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

int
open_lock_file (const std::string &path)
{
  int fd = g_open (path.c_str (), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == ENOENT) {
    // the locks folder is made with the first recording; a copied disk
    // may lack it
    gchar *folder = g_path_get_dirname (path.c_str ());
    if (g_mkdir_with_parents (folder, 0755) == 0)
      fd = g_open (path.c_str (), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    g_free (folder);
  }
  return fd;
}

// Locks the current file at @path with @op (LOCK_SH or LOCK_EX, never
// waited for); -1 with errno EWOULDBLOCK when someone holds it the other way.
int
lock_current (const std::string &path, int op)
{
  for (int attempt = 0; attempt < kMaxReopen; attempt++) {
    int fd = open_lock_file (path);
    if (fd < 0)
      return -1;
    if (flock (fd, op | LOCK_NB) != 0) {
      int saved = errno;
      close (fd);
      errno = saved;
      return -1;
    }
    if (is_current (fd, path))
      return fd;
    // removed or replaced while we locked it: its lock means nothing
    close (fd);
  }
  errno = EAGAIN;
  return -1;
}

} // namespace

std::string
strandel::block_lock_name (gint64 block)
{
  gchar *name = g_strdup_printf ("block-%" G_GINT64_FORMAT ".lock", block);
  std::string result (name);
  g_free (name);
  return result;
}

int
strandel::lock_block_shared (StrandelDisk *disk, gint64 block, bool *busy)
{
  std::string path = block_lock_path (disk, block);
  *busy = false;
  for (int i = 0; i < kSharedRetries; i++) {
    int fd = lock_current (path, LOCK_SH);
    if (fd >= 0)
      return fd;
    if (errno != EWOULDBLOCK && errno != EAGAIN)
      return -1;
    g_usleep (kSharedRetryUs);
  }
  *busy = true;
  return -1;
}

void
strandel::unlock_block (StrandelDisk *disk, gint64 block, int fd)
{
  if (fd < 0)
    return;
  // the last reader removes the file; one that comes meanwhile finds it
  // gone and makes it again
  std::string path = block_lock_path (disk, block);
  if (flock (fd, LOCK_EX | LOCK_NB) == 0 && is_current (fd, path))
    g_unlink (path.c_str ());
  close (fd);
}

int
strandel::try_lock_block_exclusive (StrandelDisk *disk, gint64 block, bool *held)
{
  std::string path = block_lock_path (disk, block);
  int fd = lock_current (path, LOCK_EX);
  *held = fd < 0 && errno == EWOULDBLOCK;
  if (fd < 0 && !*held)
    g_debug ("cannot take the readers' lock %s (%s): no reader can hold it either", path.c_str (),
        g_strerror (errno));
  return fd;
}

void
strandel::drop_block_lock (StrandelDisk *disk, gint64 block, int fd)
{
  // the row is gone: a reader that locks this file or the next one made at
  // the path finds no block behind it
  std::string path = block_lock_path (disk, block);
  if (fd < 0 || is_current (fd, path))
    g_unlink (path.c_str ());
  if (fd >= 0)
    close (fd);
}

/* ---- holding a block ---- */

bool
strandel::entry_holds_block (StrandelEntry *entry, gint64 block)
{
  auto *priv = static_cast<StrandelEntryPrivate *> (entry->priv);
  std::lock_guard<std::mutex> guard (entry->disk->lock);
  return priv->held_block == block;
}

void
strandel::entry_release_hold (StrandelEntry *entry)
{
  auto *priv = static_cast<StrandelEntryPrivate *> (entry->priv);
  gint64 block;
  int fd;
  {
    std::lock_guard<std::mutex> guard (entry->disk->lock);
    block = priv->held_block;
    fd = priv->hold_fd;
    priv->held_block = 0;
    priv->hold_fd = -1;
  }
  if (block != 0)
    unlock_block (entry->disk, block, fd);
}

gboolean
strandel_hold_block (StrandelEntry *entry, const gchar *block_id)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), FALSE);
  gint64 block;
  if (!strandel::parse_row_id (block_id, &block)) {
    g_warning ("%s: refusing block id: not a block id of the index", G_STRFUNC);
    return FALSE;
  }
  StrandelDisk *disk = entry->disk;
  auto *priv = static_cast<StrandelEntryPrivate *> (entry->priv);
  {
    std::lock_guard<std::mutex> guard (disk->lock);
    if (priv->held_block == block)
      return TRUE;
  }
  // the entry moves on: the block it read is no longer its
  strandel::entry_release_hold (entry);

  // locked first, then looked up: a deletion takes the lock before the row
  // goes, so a row found now stays until the lock is let go
  bool busy;
  int fd = strandel::lock_block_shared (disk, block, &busy);
  bool read_only = fd < 0 && !busy && errno == EROFS;
  if (fd < 0 && !busy && !read_only) {
    // reading goes on (a full disk, a folder of another user); only a
    // clean-up will not wait for this reader
    g_message ("%s: cannot take the readers' lock of block %s in %s: %s; a clean-up will not "
               "see this reader",
        G_STRFUNC, block_id, disk->folder.c_str (), g_strerror (errno));
    return FALSE;
  }
  bool found = false;
  if (!busy) {
    std::lock_guard<std::mutex> guard (disk->lock);
    Statement st (disk->db, "SELECT 1 FROM blocks WHERE id = ? AND recording = ?");
    st.bind (1, block).bind (2, priv->row);
    found = st.step () == SQLITE_ROW;
    if (found) {
      // another thread may have held one meanwhile; this hold is the latest
      std::swap (priv->held_block, block);
      std::swap (priv->hold_fd, fd);
    }
  }
  if (busy || !found) {
    // the caller's next lookup tells it; a clean-up taking it is no fault
    g_debug ("%s: the recording has no block %s%s", G_STRFUNC, block_id,
        busy ? " any more: a clean-up is deleting it" : "");
    strandel::unlock_block (disk, block, fd);
    return FALSE;
  }
  // what the swap left: a hold that was replaced, if any
  if (block != 0)
    strandel::unlock_block (disk, block, fd);
  if (read_only)
    g_debug ("%s: %s is read-only: no lock needed, nothing deletes there", G_STRFUNC,
        disk->folder.c_str ());
  return TRUE;
}

void
strandel_release_block (StrandelEntry *entry)
{
  g_return_if_fail (STRANDEL_IS_ENTRY (entry));
  strandel::entry_release_hold (entry);
}
