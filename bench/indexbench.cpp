// What the index costs per block as a recording grows: builds a recording
// of N blocks (default 10,000) through the writing adaptor in a temporary
// root, then walks, seeks and looks up blocks through the library and
// through a reading adaptor, and prints the figures.
//
//   indexbench [BLOCKS]
#include "gstrecindexadaptor.h"

#include <glib/gstdio.h>
#include <gst/gst.h>
#include <strandel.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

const GstClockTime kT0 = 1700000000 * GST_SECOND;
const GstClockTime kBlock = 2 * GST_SECOND;
const int kRuns = 5;

double
now_s ()
{
  return (double) g_get_monotonic_time () / G_USEC_PER_SEC;
}

// Median over kRuns of @fn's wall time, in seconds.
double
median_time (const std::function<void ()> &fn)
{
  std::vector<double> times;
  for (int i = 0; i < kRuns; i++) {
    double t = now_s ();
    fn ();
    times.push_back (now_s () - t);
  }
  std::sort (times.begin (), times.end ());
  return times[kRuns / 2];
}

StrandelTimeVal
to_tv (GstClockTime t)
{
  StrandelTimeVal tv;
  GST_TIME_TO_TIMEVAL (t, tv);
  return tv;
}

void
remove_tree (const std::string &path)
{
  GDir *dir = g_dir_open (path.c_str (), 0, nullptr);
  if (dir) {
    const gchar *name;
    while ((name = g_dir_read_name (dir)))
      remove_tree (path + "/" + name);
    g_dir_close (dir);
    g_rmdir (path.c_str ());
  } else {
    g_unlink (path.c_str ());
  }
}

struct WriteTimes {
  double first_us, last_us; // mean per block, first and last tenth
  double median_us, p999_us, max_us; // over every block
  double finish_us; // finalize_entry and the last close
};

// Writes recording @id, one block change (finalize_block, get_next_block)
// at a time, as the recording bin does at a split, with @pause_us between
// changes (0: one after the other, far more often than any recorder).
bool
build (const char *id, int blocks, gint64 pause_us, WriteTimes *times)
{
  GstRecIndexAdaptor *w = gst_rec_index_adaptor_create ("bench", id, TRUE);
  if (!gst_rec_index_adaptor_create_recording (w, kT0))
    return false;
  std::vector<double> each;
  for (int i = 0; i < blocks; i++) {
    if (pause_us > 0)
      g_usleep (pause_us);
    double t = now_s ();
    if (i > 0 && !gst_rec_index_adaptor_finalize_block (w, kT0 + i * kBlock))
      return false;
    g_free (gst_rec_index_adaptor_get_next_block (w));
    each.push_back ((now_s () - t) * 1e6);
  }
  bool ok = gst_rec_index_adaptor_finalize_block (w, kT0 + blocks * kBlock);
  // the entry's release closes the disk: the one checkpoint left to a caller
  double t = now_s ();
  ok = gst_rec_index_adaptor_finalize_entry (w, kT0 + blocks * kBlock) && ok;
  times->finish_us = (now_s () - t) * 1e6;
  g_object_unref (w);

  size_t tenth = std::max<size_t> (1, each.size () / 10);
  double first = 0, last = 0;
  for (size_t i = 0; i < tenth; i++) {
    first += each[i];
    last += each[each.size () - 1 - i];
  }
  times->first_us = first / tenth;
  times->last_us = last / tenth;
  std::sort (each.begin (), each.end ());
  times->median_us = each[each.size () / 2];
  times->p999_us = each[std::min (each.size () - 1, each.size () * 999 / 1000)];
  times->max_us = each.back ();
  return ok;
}

// The library's own walk: what a reader of every block needs, its id,
// times and file name.
int
walk_library (StrandelEntry *entry)
{
  int n = 0;
  StrandelBlockIter *iter = strandel_recording_block_iter_new_by_relative_time (entry, 0, 0);
  for (gchar *id; (id = strandel_recording_block_iter_block_id (entry, iter, nullptr));
       strandel_recording_block_iter_next (entry, iter)) {
    StrandelTimeVal start, stop;
    strandel_get_recording_block_times (entry, id, &start, &stop);
    g_free (strandel_get_recording_block_filename (entry, id));
    g_free (id);
    n++;
  }
  strandel_recording_block_iter_free (entry, iter);
  return n;
}

// The playback bin's walk: open, then has_next_block and get_next_block.
int
walk_adaptor ()
{
  GstRecIndexAdaptor *r = gst_rec_index_adaptor_create ("bench", "rec", FALSE);
  int n = 0;
  if (gst_rec_index_adaptor_open_recording (r)) {
    g_free (gst_rec_index_adaptor_get_current_block (r));
    n = 1;
    while (gst_rec_index_adaptor_has_next_block (r)) {
      g_free (gst_rec_index_adaptor_get_next_block (r));
      n++;
    }
  }
  gst_rec_index_adaptor_close_recording (r);
  g_object_unref (r);
  return n;
}

// Mean time of @fn over @n calls, in microseconds.
double
per_call_us (int n, const std::function<void (int)> &fn)
{
  double best = 1e9;
  for (int run = 0; run < kRuns; run++) {
    double t = now_s ();
    for (int i = 0; i < n; i++)
      fn (i);
    best = std::min (best, (now_s () - t) * 1e6 / n);
  }
  return best;
}

} // namespace

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  int blocks = argc > 1 ? atoi (argv[1]) : 10000;
  if (blocks < 10) {
    fprintf (stderr, "usage: %s [BLOCKS, at least 10]\n", argv[0]);
    return 2;
  }
  gchar *root = g_dir_make_tmp ("indexbench-XXXXXX", nullptr);
  if (!root)
    return 1;
  g_setenv ("STRANDEL_ROOT", root, TRUE);

  // paced: a change every 20 ms, still 50 times a recorder's fastest split
  WriteTimes write, paced;
  if (!build ("rec", blocks, 0, &write) || !build ("paced", 1000, 20000, &paced)) {
    fprintf (stderr, "indexbench: writing the recording failed\n");
    return 1;
  }

  StrandelEntry *entry = strandel_get_recording ("rec", "bench");
  int seen_lib = 0, seen_adaptor = 0;
  double lib_s = median_time ([&] { seen_lib = walk_library (entry); });
  double adaptor_s = median_time ([&] { seen_adaptor = walk_adaptor (); });
  if (seen_lib != blocks || seen_adaptor != blocks) {
    fprintf (stderr, "indexbench: walked %d and %d of %d blocks\n", seen_lib, seen_adaptor, blocks);
    return 1;
  }

  // seeks spread over the recording, the same sequence for every run
  std::vector<GstClockTime> targets;
  GRand *rand = g_rand_new_with_seed (1);
  for (int i = 0; i < 1000; i++)
    targets.push_back (kT0 + (GstClockTime) g_rand_double_range (rand, 0, blocks) * kBlock);
  g_rand_free (rand);
  GstRecIndexAdaptor *r = gst_rec_index_adaptor_create ("bench", "rec", FALSE);
  gst_rec_index_adaptor_open_recording (r);
  double seek_us = per_call_us ((int) targets.size (),
      [&] (int i) { gst_rec_index_adaptor_seek_block (r, targets[i]); });
  gst_rec_index_adaptor_close_recording (r);
  g_object_unref (r);

  // lookups of the first and the last block, and the last block's position
  auto absolute = [&] (GstClockTime t) {
    StrandelTimeVal tv = to_tv (t);
    return per_call_us (1000, [&] (int) {
      strandel_recording_block_iter_free (entry,
          strandel_recording_block_iter_new_by_absolute_time (entry, &tv));
    });
  };
  auto relative = [&] (gint64 us) {
    return per_call_us (1000, [&] (int) {
      strandel_recording_block_iter_free (entry,
          strandel_recording_block_iter_new_by_relative_time (entry, us, 0));
    });
  };
  GstClockTime last_start = kT0 + (blocks - 1) * kBlock;
  double abs_first = absolute (kT0 + GST_SECOND), abs_last = absolute (last_start + GST_SECOND);
  double rel_first = relative (1), rel_last = relative ((gint64) ((blocks - 0.5) * kBlock / 1000));
  StrandelTimeVal last_tv = to_tv (last_start);
  StrandelBlockIter *at_last = strandel_recording_block_iter_new_by_absolute_time (entry, &last_tv);
  gint position = -1;
  double position_us = per_call_us (1000,
      [&] (int) { g_free (strandel_recording_block_iter_block_id (entry, at_last, &position)); });
  strandel_recording_block_iter_free (entry, at_last);
  g_object_unref (entry);

  printf ("index benchmark: a recording of %d blocks\n\n", blocks);
  printf ("| operation | time |\n|---|---|\n");
  printf ("| block change (finalize_block + get_next_block), first / last tenth | %.1f / %.1f us "
          "|\n",
      write.first_us, write.last_us);
  printf ("| block change, median / p99.9 / max | %.1f / %.1f / %.1f us |\n", write.median_us,
      write.p999_us, write.max_us);
  printf ("| finish the recording (finalize_entry, closing the disk) | %.1f us |\n",
      write.finish_us);
  printf ("| 1000 block changes 20 ms apart, median / p99.9 / max | %.1f / %.1f / %.1f us |\n",
      paced.median_us, paced.p999_us, paced.max_us);
  printf ("| finish that recording | %.1f us |\n", paced.finish_us);
  printf ("| walk all blocks, library (id, times, file name) | %.3f s (%.1f us/block) |\n", lib_s,
      lib_s * 1e6 / blocks);
  printf ("| walk all blocks, reading adaptor (open, has_next, get_next) | %.3f s (%.1f us/block) "
          "|\n",
      adaptor_s, adaptor_s * 1e6 / blocks);
  printf ("| adaptor / library walk (target <= 2) | %.2f |\n", adaptor_s / lib_s);
  printf ("| adaptor seek_block, random time | %.1f us |\n", seek_us);
  printf ("| library lookup by absolute time, first / last block | %.1f / %.1f us |\n", abs_first,
      abs_last);
  printf ("| library lookup by relative time, first / last block | %.1f / %.1f us |\n", rel_first,
      rel_last);
  printf ("| block id with its position, last block (position %d) | %.1f us |\n", position,
      position_us);

  remove_tree (root);
  g_free (root);
  return position == blocks - 1 ? 0 : 1;
}
