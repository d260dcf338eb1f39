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

static int
write_blocks (const char *rec, const char *disk, int n)
{
  StrandelTimeVal t0 = at (1000);
  StrandelEntry *entry = strandel_new_recording (rec, disk, &t0);
  if (!entry)
    return 1;
  for (int i = 0; i < n; i++) {
    StrandelTimeVal start = at (1000 + i), stop = at (1001 + i);
    gchar *block = strandel_get_new_recording_block (entry, &start);
    if (!block || !strandel_set_recording_block_stop_time (entry, block, &stop))
      return 1;
    g_free (block);
  }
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
  if (argc == 4 && g_str_equal (argv[1], "write-and-hang"))
    return write_and_hang (argv[2], argv[3]);
  fprintf (stderr, "usage: %s request-stop REC DISK REASON | write-blocks REC DISK N"
      " | write-and-hang REC DISK\n", argv[0]);
  return 2;
}
