/* Prints a recording of the index with its blocks, times and files, or
 * closes the recordings that writers which are gone left open.
 *
 *   strandel-show RECORDING_ID [DISK_ID]
 *   strandel-show --repair [DISK_ID]
 *
 * Showing only reads the index, so it works on a full disk.  Repairing
 * reads the last block's Matroska file through GStreamer, as a recorder
 * does when it comes to a disk.
 */
#include "gstrecindexadaptor.h"
#include "strandel.h"

#include <stdio.h>
#include <time.h>

static void
print_time (const char *label, const StrandelTimeVal *tv)
{
  if (tv->tv_sec < 0) {
    printf ("%s -", label);
    return;
  }
  time_t sec = (time_t) tv->tv_sec;
  struct tm tm;
  char text[32];
  gmtime_r (&sec, &tm);
  strftime (text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  printf ("%s %s.%06ldZ", label, text, (long) tv->tv_usec);
}

static double
seconds_between (const StrandelTimeVal *a, const StrandelTimeVal *b)
{
  return (double) (b->tv_sec - a->tv_sec) + (double) (b->tv_usec - a->tv_usec) / 1e6;
}

int
main (int argc, char **argv)
{
  if (argc < 2 || argc > 3) {
    fprintf (stderr, "usage: %s RECORDING_ID [DISK_ID] | --repair [DISK_ID]\n", argv[0]);
    return 2;
  }
  if (g_str_equal (argv[1], "--repair")) {
    gst_init (NULL, NULL);
    guint closed = gst_rec_index_adaptor_repair_dead_recordings (argc > 2 ? argv[2] : NULL);
    printf ("closed %u recording%s left open by a writer that is gone\n", closed,
        closed == 1 ? "" : "s");
    return 0;
  }
  StrandelEntry *entry = strandel_get_recording (argv[1], argc > 2 ? argv[2] : NULL);
  if (!entry) {
    fprintf (stderr, "no recording '%s'\n", argv[1]);
    return 1;
  }
  StrandelTimeVal start, stop;
  if (!strandel_get_start_stop_times (entry, &start, &stop)) {
    fprintf (stderr, "cannot read the recording's times\n");
    return 1;
  }
  printf ("recording %s\n", argv[1]);
  print_time ("  start", &start);
  print_time ("  stop", &stop);
  printf ("\n");

  StrandelBlockIter *iter = strandel_recording_block_iter_new_by_relative_time (entry, 0, 0);
  int n = 0;
  for (gchar *id; iter && (id = strandel_recording_block_iter_block_id (entry, iter, NULL));
       strandel_recording_block_iter_next (entry, iter)) {
    StrandelTimeVal bs, be;
    gchar *file = strandel_get_recording_block_filename (entry, id);
    if (strandel_get_recording_block_times (entry, id, &bs, &be)) {
      printf ("block %d (id %s)\n", ++n, id);
      print_time ("  start", &bs);
      print_time ("  stop", &be);
      if (be.tv_sec >= 0)
        printf ("  (%.3f s)", seconds_between (&bs, &be));
      printf ("\n  file %s.mkv\n", file ? file : "?");
    }
    g_free (file);
    g_free (id);
  }
  if (iter)
    strandel_recording_block_iter_free (entry, iter);
  if (n == 0)
    printf ("no blocks\n");
  g_object_unref (entry);
  return 0;
}
