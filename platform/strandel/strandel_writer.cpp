/* Who writes a recording.
 *
 * The process that creates a recording holds an exclusive lock on a file of
 * its own, <disk>/locks/<recording row>.lock, until it sets the
 * recording's stop time or lets go of the entry.  The kernel drops the lock
 * when the process dies, however it dies, so an open recording whose lock
 * can be taken has no writer any more and may be repaired; one whose lock
 * is held is never touched.  The file also names the writer (pid and boot
 * id) for people looking at the disk. */
#include "strandel_private.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::string
writer_identity ()
{
  gchar *boot = nullptr;
  g_file_get_contents ("/proc/sys/kernel/random/boot_id", &boot, nullptr, nullptr);
  gchar *text =
      g_strdup_printf ("pid %d boot %s\n", (int) getpid (), boot ? g_strstrip (boot) : "unknown");
  std::string result (text);
  g_free (text);
  g_free (boot);
  return result;
}

} // namespace

std::string
strandel::writer_lock_path (StrandelDisk *disk, gint64 row)
{
  gchar *name = g_strdup_printf ("%" G_GINT64_FORMAT ".lock", row);
  gchar *path = g_build_filename (disk->folder.c_str (), "locks", name, nullptr);
  std::string result (path);
  g_free (name);
  g_free (path);
  return result;
}

int
strandel::take_writer_lock (StrandelDisk *disk, gint64 row)
{
  std::string path = writer_lock_path (disk, row);
  gchar *folder = g_path_get_dirname (path.c_str ());
  int rc = g_mkdir_with_parents (folder, 0755);
  g_free (folder);
  int fd = rc == 0 ? g_open (path.c_str (), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644) : -1;
  if (fd < 0) {
    g_warning ("cannot make the writer's lock %s: %s", path.c_str (), g_strerror (errno));
    return -1;
  }
  if (flock (fd, LOCK_EX | LOCK_NB) != 0) {
    g_warning ("cannot lock the writer's lock %s: %s", path.c_str (), g_strerror (errno));
    close (fd);
    return -1;
  }
  // only for people; a full disk may leave it empty
  std::string who = writer_identity ();
  if (ftruncate (fd, 0) != 0 || write (fd, who.data (), who.size ()) != (ssize_t) who.size ())
    g_debug ("cannot name the writer in %s", path.c_str ());
  return fd;
}

void
strandel::drop_writer_lock (StrandelDisk *disk, gint64 row, int fd, bool finished)
{
  if (finished)
    g_unlink (writer_lock_path (disk, row).c_str ());
  if (fd >= 0)
    close (fd);
}

int
strandel::lock_dead_writer (StrandelDisk *disk, gint64 row, bool *alive)
{
  std::string path = writer_lock_path (disk, row);
  *alive = false;
  int fd = g_open (path.c_str (), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) {
    // no lock at all: nobody has written the recording since it was made
    // by hand or by an older library; anything else is a doubt
    if (errno != ENOENT) {
      g_warning ("cannot check the writer's lock %s: %s", path.c_str (), g_strerror (errno));
      *alive = true;
    }
    return -1;
  }
  if (flock (fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      g_warning ("cannot check the writer's lock %s: %s", path.c_str (), g_strerror (errno));
    *alive = true;
    close (fd);
    return -1;
  }
  return fd;
}

int
strandel::take_repair_lock (StrandelDisk *disk)
{
  gchar *folder = g_build_filename (disk->folder.c_str (), "locks", nullptr);
  int fd = g_open (folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  g_free (folder);
  // repairs hold it for a few statements only
  while (fd >= 0 && flock (fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return fd;
}

void
strandel::drop_repair_lock (int fd)
{
  if (fd >= 0)
    close (fd);
}
