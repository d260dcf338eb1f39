// A second process for the index tests: asks for stops, writes beside the
// test, or dies in the middle of a recording.
#include "strandel.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

static StrandelTimeVal
at (glong sec)
{
  return StrandelTimeVal{sec, 0};
}

// Blocks of one second from 1000 s on; false when the index refuses one.
static bool
add_blocks (StrandelEntry *entry, int n)
{
  for (int i = 0; i < n; i++) {
    StrandelTimeVal start = at (1000 + i), stop = at (1001 + i);
    gchar *block = strandel_get_new_recording_block (entry, &start);
    bool ok = block && strandel_set_recording_block_stop_time (entry, block, &stop);
    g_free (block);
    if (!ok)
      return false;
  }
  return true;
}

static int
write_blocks (const char *rec, const char *disk, int n)
{
  StrandelTimeVal t0 = at (1000);
  StrandelEntry *entry = strandel_new_recording (rec, disk, &t0);
  if (!entry || !add_blocks (entry, n))
    return 1;
  g_object_unref (entry);
  return 0;
}

static void
ignore_stop (StrandelEntry *, const gchar *, gpointer)
{}

// A recorder's whole life: a stop registration while it writes, then a
// clean finish and an immediate exit.
static int
record_and_exit (const char *rec, const char *disk, int n)
{
  StrandelTimeVal t0 = at (1000), stop = at (1000 + n);
  StrandelEntry *entry = strandel_new_recording (rec, disk, &t0);
  if (!entry)
    return 1;
  guint id =
      strandel_add_recording_entry_stop_recording_callback (entry, ignore_stop, nullptr, nullptr);
  if (!add_blocks (entry, n) || !strandel_set_recording_stop_time (entry, &stop))
    return 1;
  strandel_remove_recording_entry_stop_recording_callback (entry, id);
  g_object_unref (entry);
  return 0;
}

static int
write_and_hang (const char *rec, const char *disk)
{
  StrandelTimeVal t0 = at (2000), t1 = at (2010);
  StrandelEntry *entry = strandel_new_recording (rec, disk, &t0);
  if (!entry)
    return 1;
  gchar *b1 = strandel_get_new_recording_block (entry, &t0);
  if (!b1 || !strandel_set_recording_block_stop_time (entry, b1, &t1))
    return 1;
  gchar *b2 = strandel_get_new_recording_block (entry, &t1);
  if (!b2)
    return 1;
  printf ("ready\n");
  fflush (stdout);
  for (;;)
    pause ();
}

int
main (int argc, char **argv)
{
  // an empty disk argument stands for NULL: any disk
  if (argc > 3 && argv[3][0] == '\0')
    argv[3] = nullptr;
  if (argc == 5 && g_str_equal (argv[1], "request-stop"))
    return strandel_request_stop (argv[2], argv[3], argv[4]) ? 0 : 1;
  if (argc == 5 && g_str_equal (argv[1], "write-blocks"))
    return write_blocks (argv[2], argv[3], atoi (argv[4]));
  if (argc == 5 && g_str_equal (argv[1], "record-and-exit"))
    return record_and_exit (argv[2], argv[3], atoi (argv[4]));
  if (argc == 3 && g_str_equal (argv[1], "cleanup"))
    return strandel_cleanup (argv[2], FALSE, nullptr, nullptr) ? 0 : 1;
  if (argc == 4 && g_str_equal (argv[1], "write-and-hang"))
    return write_and_hang (argv[2], argv[3]);
  fprintf (stderr,
      "usage: %s request-stop REC DISK REASON | write-blocks REC DISK N"
      " | record-and-exit REC DISK N | write-and-hang REC DISK | cleanup DISK\n",
      argv[0]);
  return 2;
}
