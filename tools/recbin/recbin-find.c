/* Recordings by wall-clock time: recbin find, and the look-ups of list,
 * play and export.
 *
 * A recording holds [start, end): a time at its stop belongs to the next
 * one.  An open recording ends now while a process writes it, else at its
 * last block, as list shows its duration.  The index gives the candidates
 * by their start and stop; an open one is judged here by its blocks and
 * its writer. */
#include "recbin.h"

#include <stdio.h>
#include <string.h>

/* Works out the exclusive end of a recording in microseconds. A negative value means no end is
   known yet, so each later step runs only while `end` is still negative: the recorded stop, then
   the clock for a running writer, then the blocks. */
gint64
recbin_recording_end_us (const StrandelRecordingInfo *info)
{
  gint64 start = recbin_timeval_us (&info->start);
  gint64 end = recbin_timeval_us (&info->stop);
  if (end < 0 && info->writer_running)
    end = g_get_real_time ();
  /* Walks back from the last block and takes its stop, or its start if it was never closed,
     stopping at the first usable time. With block 3 lacking both times and block 2 stopped at
     10:04, the end is 10:04. */
  for (guint i = info->n_blocks; end < 0 && i > 0; i--) {
    end = recbin_timeval_us (&info->blocks[i - 1].stop);
    if (end < 0)
      end = recbin_timeval_us (&info->blocks[i - 1].start);
  }
  /* A recording with no usable block time, or a clock that reads before the start, gives an empty
     span at the start instead of a negative length. */
  return MAX (end, start);
}

/* The fixed word for the JSON output; a negative `tv_sec` in stop marks a recording that was not
   closed. The text output spells the last state "left open", see recbin_format_stop. */
const char *
recbin_recording_state (const StrandelRecordingInfo *info)
{
  if (info->stop.tv_sec >= 0)
    return "finished";
  return info->writer_running ? "recording" : "left-open";
}

/* Returns a new string the caller frees: the stop time, or the state in words while there is no
   stop. */
gchar *
recbin_format_stop (const StrandelRecordingInfo *info, gboolean utc)
{
  if (info->stop.tv_sec >= 0)
    return recbin_format_time (recbin_timeval_us (&info->stop), utc);
  return g_strdup (info->writer_running ? "recording" : "left open");
}

/* Tells a malformed disk id from one that is merely absent, since the listing returns NULL for
   both. A NULL list with a reason set becomes a usage error, without one a plain failure. */
int
recbin_check_disk (const char *disk)
{
  /* Clears what an earlier call left behind, or an unknown disk could be reported as a bad id. */
  recbin_clear_reason ();
  g_auto (GStrv) found = strandel_list_recordings (disk);
  g_autofree gchar *shown = recbin_display (disk);
  if (!found && recbin_reason ())
    return recbin_usage ("bad disk id '%s'", shown);
  if (!found)
    return recbin_fail ("no disk '%s' in the index", shown);
  return RECBIN_OK;
}

/* Splits microseconds into seconds and the rest: 1500000 becomes 1 s and 500000 us. A negative
   input gives no usable time, so callers with an optional bound must pass NULL in its place. */
static StrandelTimeVal
timeval_of (gint64 us)
{
  StrandelTimeVal tv = {(glong) (us / G_USEC_PER_SEC), (glong) (us % G_USEC_PER_SEC)};
  return tv;
}

/* @disk, or every disk of the index. */
static GStrv
disks_of (const char *disk)
{
  if (!disk)
    return strandel_list_disks ();
  /* One name and the terminating NULL, so callers loop over and free this list exactly as they do
     the full one. */
  GStrv disks = g_new0 (gchar *, 2);
  disks[0] = g_strdup (disk);
  return disks;
}

/* Collects the recordings that overlap the range, disk by disk; a negative bound is open. The
   caller owns the array, which frees its infos. Passing the same time as both bounds asks which
   recordings hold that instant. */
GPtrArray *
recbin_recordings_between (const char *disk, gint64 since_us, gint64 until_us)
{
  GPtrArray *found = g_ptr_array_new_with_free_func ((GDestroyNotify) strandel_recording_info_free);
  StrandelTimeVal since = timeval_of (since_us), until = timeval_of (until_us);
  g_auto (GStrv) disks = disks_of (disk);
  for (guint d = 0; disks[d]; d++) {
    g_auto (GStrv) ids = strandel_list_recordings_between (disks[d], since_us >= 0 ? &since : NULL,
        until_us >= 0 ? &until : NULL);
    /* keeps the disk open from one recording to the next */
    g_autoptr (StrandelEntry) previous = NULL;
    for (guint i = 0; ids && ids[i]; i++) {
      /* The new entry is opened before the previous one is released, so at least one reference
         spans the step. Swapping the two would let the disk close between recordings. */
      StrandelEntry *entry = strandel_get_recording (ids[i], disks[d]);
      g_clear_object (&previous);
      previous = entry;
      /* A recording that cannot be opened or read is skipped without failing the whole look-up. */
      StrandelRecordingInfo *info = entry ? strandel_get_recording_info (entry) : NULL;
      if (!info)
        continue;
      /* The index's candidates are checked again with the computed end. A start equal to
         `until_us` counts, an end equal to `since_us` does not: for 10:05 as both bounds, a
         recording of 10:00 to 10:05 drops out and one starting at 10:05 stays. */
      gint64 start = recbin_timeval_us (&info->start), end = recbin_recording_end_us (info);
      if ((until_us < 0 || start <= until_us) && (since_us < 0 || end > since_us))
        g_ptr_array_add (found, info);
      else
        strandel_recording_info_free (info);
    }
  }
  return found;
}

/* The recording that starts first after a time. */
typedef struct {
  gchar *id;
  gchar *disk;
  gint64 start_us;
} Next;

/* The one after @us on @disk (NULL: every disk); FALSE when none starts
 * after it. */
static gboolean
find_next (const char *disk, gint64 us, Next *next)
{
  /* A NULL id means nothing found so far, and also makes next_clear harmless when no disk has a
     later recording. */
  memset (next, 0, sizeof *next);
  StrandelTimeVal at = timeval_of (us);
  g_auto (GStrv) disks = disks_of (disk);
  for (guint d = 0; disks[d]; d++) {
    StrandelTimeVal start;
    g_autofree gchar *id = strandel_find_next_recording (disks[d], &at, &start);
    gint64 start_us = id ? recbin_timeval_us (&start) : -1;
    /* Keeps the earliest start over the disks; on a tie the disk listed first wins. The old
       strings are freed before being replaced. */
    if (id && (!next->id || start_us < next->start_us)) {
      g_free (next->id);
      g_free (next->disk);
      next->id = g_steal_pointer (&id);
      /* Copied because `disks` is freed on return, while the result outlives it. */
      next->disk = g_strdup (disks[d]);
      next->start_us = start_us;
    }
  }
  return next->id != NULL;
}

/* Frees the strings find_next handed over; it leaves NULLs, so an empty or already cleared Next is
   fine. */
static void
next_clear (Next *next)
{
  g_clear_pointer (&next->id, g_free);
  g_clear_pointer (&next->disk, g_free);
}

/* "no recording at T; the next one, 'x' on disk D, starts at S, 0:02:12.000
 * later" */
static gchar *
nothing_at (gint64 us, const Next *next, gboolean utc)
{
  g_autofree gchar *at = recbin_format_time (us, utc);
  g_autofree gchar *start = recbin_format_time (next->start_us, utc);
  g_autofree gchar *later = recbin_format_duration (recbin_span (us, next->start_us));
  g_autofree gchar *id = recbin_display (next->id);
  g_autofree gchar *disk = recbin_display (next->disk);
  return g_strdup_printf ("no recording at %s; the next one, '%s' on disk %s, starts at %s, %s "
                          "later",
      at, id, disk, start, later);
}

/* The failure for a time that no recording on @disk (NULL: any) holds. */
static int
fail_nothing_at (const char *disk, gint64 us, gboolean utc)
{
  Next next;
  if (find_next (disk, us, &next)) {
    /* The text must be built before next_clear, as it reads the id and disk from `next`. */
    g_autofree gchar *text = nothing_at (us, &next, utc);
    next_clear (&next);
    return recbin_fail ("%s", text);
  }
  g_autofree gchar *at = recbin_format_time (us, utc);
  if (!disk)
    return recbin_fail ("no recording at or after %s", at);
  g_autofree gchar *shown = recbin_display (disk);
  return recbin_fail ("no recording at or after %s on disk '%s'", at, shown);
}

/* ---- find ---- */

/* The block that holds @us (-1: none) and, when none does, the first that
 * starts after it (-1: none). */
static void
block_holding (const StrandelRecordingInfo *info, gint64 us, int *at, int *next)
{
  *at = *next = -1;
  /* Relies on blocks being in start order for "first after". With blocks 10:00 to 10:01 and 10:02
     to 10:03, 10:01 gives no holder and next 1, while 10:03 gives -1 for both. */
  for (guint i = 0; i < info->n_blocks; i++) {
    gint64 start = recbin_timeval_us (&info->blocks[i].start);
    gint64 stop = recbin_timeval_us (&info->blocks[i].stop);
    /* A block without a stop holds everything from its start on. */
    if (start <= us && (stop < 0 || us < stop)) {
      *at = (int) i;
      return;
    }
    if (start > us && *next < 0)
      *next = (int) i;
  }
}

/* Writes the member even when there is no block, as null, so readers find the same keys in each
   recording. The index counts from 0, the printed number from 1. */
static void
json_block (JsonBuilder *b, const char *member, const StrandelRecordingInfo *info, int i,
    gboolean utc)
{
  json_builder_set_member_name (b, member);
  if (i < 0) {
    json_builder_add_null_value (b);
    return;
  }
  const StrandelBlock *bl = &info->blocks[i];
  g_autofree gchar *path = NULL;
  gint64 size = recbin_block_file (bl, &path);
  json_builder_begin_object (b);
  json_builder_set_member_name (b, "number");
  json_builder_add_int_value (b, i + 1);
  recbin_json_string (b, "id", bl->block_id);
  recbin_json_time (b, "start", recbin_timeval_us (&bl->start), utc);
  recbin_json_time (b, "stop", recbin_timeval_us (&bl->stop), utc);
  recbin_json_block_file (b, path, size);
  json_builder_end_object (b);
}

/* Prints one object for both outcomes: recordings that hold the time with a null "next", or an
   empty array with "next" filled. */
static void
print_found_json (GPtrArray *found, gint64 us, const Next *next, gboolean utc)
{
  g_autoptr (JsonBuilder) b = json_builder_new ();
  json_builder_begin_object (b);
  recbin_json_time (b, "time", us, utc);
  json_builder_set_member_name (b, "recordings");
  json_builder_begin_array (b);
  for (guint r = 0; r < found->len; r++) {
    const StrandelRecordingInfo *info = g_ptr_array_index (found, r);
    gint64 start = recbin_timeval_us (&info->start);
    int at, after;
    block_holding (info, us, &at, &after);
    json_builder_begin_object (b);
    recbin_json_string (b, "id", info->recording_id);
    recbin_json_string (b, "disk", info->disk_id);
    recbin_json_time (b, "start", start, utc);
    recbin_json_time (b, "stop", recbin_timeval_us (&info->stop), utc);
    recbin_json_string (b, "state", recbin_recording_state (info));
    json_builder_set_member_name (b, "offset_us");
    /* Not negative, because the look-up kept only recordings that start at or before `us`. */
    json_builder_add_int_value (b, us - start);
    json_block (b, "block", info, at, utc);
    json_block (b, "next_block", info, after, utc);
    json_builder_end_object (b);
  }
  json_builder_end_array (b);
  json_builder_set_member_name (b, "next");
  if (next->id) {
    json_builder_begin_object (b);
    recbin_json_string (b, "id", next->id);
    recbin_json_string (b, "disk", next->disk);
    recbin_json_time (b, "start", next->start_us, utc);
    json_builder_set_member_name (b, "in_us");
    json_builder_add_int_value (b, next->start_us - us);
    json_builder_end_object (b);
  } else {
    json_builder_add_null_value (b);
  }
  json_builder_end_object (b);
  recbin_json_print (b);
}

/* Called only when something was found; the caller prints the other case as a single sentence. */
static void
print_found_text (GPtrArray *found, gint64 us, gboolean utc)
{
  g_autofree gchar *at = recbin_format_time (us, utc);
  for (guint r = 0; r < found->len; r++) {
    const StrandelRecordingInfo *info = g_ptr_array_index (found, r);
    gint64 start_us = recbin_timeval_us (&info->start);
    g_autofree gchar *id = recbin_display (info->recording_id);
    g_autofree gchar *disk = recbin_display (info->disk_id);
    g_autofree gchar *start = recbin_format_time (start_us, utc);
    g_autofree gchar *stop = recbin_format_stop (info, utc);
    g_autofree gchar *offset = recbin_format_duration (recbin_span (start_us, us));
    printf ("recording %s\n  disk      %s\n  start     %s\n  stop      %s\n"
            "  time      %s, %s into the recording\n",
        id, disk, start, stop, at, offset);
    int block, after;
    block_holding (info, us, &block, &after);
    if (block >= 0) {
      recbin_print_block ((guint) block + 1, &info->blocks[block], utc);
    } else if (after >= 0) {
      const StrandelBlock *bl = &info->blocks[after];
      gint64 next_us = recbin_timeval_us (&bl->start);
      g_autofree gchar *block_id = recbin_display (bl->block_id);
      g_autofree gchar *next = recbin_format_time (next_us, utc);
      g_autofree gchar *wait = recbin_format_duration (recbin_span (us, next_us));
      printf ("  block     none: a hole between blocks; block %d (id %s) starts at %s, %s "
              "later\n",
          after + 1, block_id, next, wait);
    } else {
      /* No block holds the time and none starts later, for instance when the last block has closed
         but the recording still runs. */
      printf ("  block     none\n");
    }
  }
}

/* Looks for holders of the time first, then for the next start. If both come up empty the command
   fails, with --json too, so no JSON is printed then. */
int
recbin_find (int argc, char **argv)
{
  g_autofree gchar *disk = NULL;
  gboolean json = FALSE, utc = FALSE;
  GOptionEntry entries[] = {{"disk", 'd', 0, G_OPTION_ARG_STRING, &disk,
                                "Only this disk (default: every disk)", "D"},
      RECBIN_OUTPUT_OPTIONS (&json, &utc), {NULL}};
  int status = recbin_parse (&argc, &argv, "TIME",
      "The recordings that hold the wall-clock time TIME, each with its block and the offset "
      "of TIME in it; or, when none does, the next recording to start after it.  " RECBIN_WALL_RULE,
      entries, 1, NULL, NULL);
  gint64 us = -1;
  if (status == RECBIN_OK)
    status = recbin_parse_wall (argv[1], "TIME", &us);
  /* Checked before the look-up, so a mistyped disk is reported as such and not as a time without
     recordings. */
  if (status == RECBIN_OK && disk)
    status = recbin_check_disk (disk);
  if (status != RECBIN_OK)
    return status;

  g_autoptr (GPtrArray) found = recbin_recordings_between (disk, us, us);
  /* Stays empty when a recording is found, which the JSON output and next_clear both depend on. */
  Next next = {0};
  /* the next one only when none holds the time */
  if (found->len == 0 && !find_next (disk, us, &next))
    return fail_nothing_at (disk, us, utc);
  if (json) {
    print_found_json (found, us, &next, utc);
  } else if (found->len) {
    print_found_text (found, us, utc);
  } else {
    g_autofree gchar *text = nothing_at (us, &next, utc);
    printf ("%s\n", text);
  }
  next_clear (&next);
  return RECBIN_OK;
}

/* ---- a recording and a range for play and export ---- */

void
recbin_target_clear (RecbinTarget *target)
{
  g_clear_pointer (&target->id, g_free);
  g_clear_pointer (&target->disk, g_free);
}

/* The recording that holds @us; reported when none or several do. */
static StrandelRecordingInfo *
recording_at (const char *disk, gint64 us, gboolean utc, int *status)
{
  g_autoptr (GPtrArray) found = recbin_recordings_between (disk, us, us);
  /* Stealing takes the info out without running the array's free function, so it survives the
     array and belongs to the caller. */
  if (found->len == 1)
    return g_ptr_array_steal_index (found, 0);
  if (found->len == 0) {
    *status = fail_nothing_at (disk, us, utc);
    return NULL;
  }
  /* Several disks can hold recordings of the same moment; play and export need one, so all
     candidates are named in the message. */
  g_autoptr (GString) which = g_string_new (NULL);
  for (guint i = 0; i < found->len; i++) {
    const StrandelRecordingInfo *info = g_ptr_array_index (found, i);
    g_autofree gchar *id = recbin_display (info->recording_id);
    g_autofree gchar *on = recbin_display (info->disk_id);
    g_string_append_printf (which, "%s'%s' on disk %s", i ? ", " : "", id, on);
  }
  g_autofree gchar *at = recbin_format_time (us, utc);
  *status = recbin_fail ("%u recordings hold %s (%s): name one by its id, with --from for the "
                         "time, or give --disk",
      found->len, at, which->str);
  return NULL;
}

/* A wall-clock time into recording time; outside [start, end) (with
 * @upto: (start, end]) a failure that names the recording's span. */
static int
to_offset (const StrandelRecordingInfo *info, const char *option, gint64 us, gboolean upto,
    gboolean utc, GstClockTime *offset)
{
  /* For a recording still being written the end is the present moment, so it moves between calls. */
  gint64 start = recbin_timeval_us (&info->start), end = recbin_recording_end_us (info);
  /* A range may end exactly at the recording's end but not begin there. For 14:00 to 14:10, --to
     14:10 gives 600 s and --from 14:10 fails; --to 14:00 fails as well, since nothing would lie
     before it. */
  if (upto ? us > start && us <= end : us >= start && us < end) {
    *offset = (GstClockTime) (us - start) * GST_USECOND;
    return RECBIN_OK;
  }
  g_autofree gchar *at = recbin_format_time (us, utc);
  g_autofree gchar *id = recbin_display (info->recording_id);
  g_autofree gchar *a = recbin_format_time (start, utc);
  g_autofree gchar *b = recbin_format_time (end, utc);
  return recbin_fail ("%s %s is outside recording '%s' (%s to %s%s)", option, at, id, a, b,
      info->writer_running && info->stop.tv_sec < 0 ? ", still recording" : "");
}

/* "0:05:00.000 (2026-12-24T14:05:00.000+01:00)", or @open */
static gchar *
bound_text (const StrandelRecordingInfo *info, GstClockTime offset, const char *open, gboolean utc)
{
  /* An unset bound has no time to show, so the caller's wording stands in. */
  if (!GST_CLOCK_TIME_IS_VALID (offset))
    return g_strdup (open);
  g_autofree gchar *in = recbin_format_duration (offset);
  g_autofree gchar *at =
      recbin_format_time (recbin_timeval_us (&info->start) + (gint64) (offset / GST_USECOND), utc);
  return g_strdup_printf ("%s (%s)", in, at);
}

/* Turns a request into an id, a disk and two offsets in recording time, where GST_CLOCK_TIME_NONE
   leaves a side open. The id and disk are filled in only on success; the caller releases them with
   recbin_target_clear. */
int
recbin_request_resolve (const RecbinRequest *request, const char *disk, gboolean utc,
    RecbinTarget *target)
{
  memset (target, 0, sizeof *target);
  /* For a wall-clock bound this is provisional: to_offset overwrites it below, once the
     recording's start is known. */
  target->from = request->from_text ? request->from.offset : GST_CLOCK_TIME_NONE;
  target->to = request->to_text ? request->to.offset : GST_CLOCK_TIME_NONE;
  gboolean wall_from = request->from_text && request->from.wall;
  gboolean wall_to = request->to_text && request->to.wall;
  if (!request->at_time && !wall_from && !wall_to) {
    /* offsets alone: the commands check them against the recording */
    target->id = g_strdup (request->id);
    target->disk = g_strdup (disk);
    return RECBIN_OK;
  }

  int status = RECBIN_OK;
  g_autoptr (StrandelRecordingInfo) info = NULL;
  /* A time picks the recording by itself; otherwise the id is opened. Either way `info` stays NULL
     on failure and `status` carries the outcome. */
  if (request->at_time) {
    status = disk ? recbin_check_disk (disk) : RECBIN_OK;
    if (status == RECBIN_OK)
      info = recording_at (disk, request->at_us, utc, &status);
  } else {
    g_autoptr (StrandelEntry) entry = recbin_open_recording (request->id, disk, &status);
    info = entry ? strandel_get_recording_info (entry) : NULL;
    if (entry && !info) {
      g_autofree gchar *shown = recbin_display (request->id);
      status = recbin_fail ("cannot read recording '%s'", shown);
    }
  }
  if (!info)
    return status;
  /* An explicit --from wins over the time that chose the recording. With a time of 14:05 in a
     recording from 14:00 and no --from, the range begins at 0:05:00; a --from given as an offset
     is left as it is. */
  if (wall_from)
    status = to_offset (info, "--from", request->from.us, FALSE, utc, &target->from);
  else if (!request->from_text && request->at_time)
    status = to_offset (info, "the time", request->at_us, FALSE, utc, &target->from);
  if (status == RECBIN_OK && wall_to)
    status = to_offset (info, "--to", request->to.us, TRUE, utc, &target->to);
  /* Compared in recording time, so an offset and a wall-clock bound can be mixed: from 14:00,
     --from 0:05:00 with --to 14:04 is refused as 0:04:00. Both must be valid first, since
     GST_CLOCK_TIME_NONE is the largest value and an open start would reject any --to. */
  if (status == RECBIN_OK && GST_CLOCK_TIME_IS_VALID (target->from)
      && GST_CLOCK_TIME_IS_VALID (target->to) && target->to <= target->from) {
    g_autofree gchar *a = bound_text (info, target->to, "", utc);
    g_autofree gchar *b = bound_text (info, target->from, "", utc);
    status = recbin_usage ("--to %s is not after %s %s", a,
        request->from_text ? "--from" : "the time, where the range starts,", b);
  }
  if (status != RECBIN_OK)
    return status;

  g_autofree gchar *id = recbin_display (info->recording_id);
  if (request->at_time) {
    g_autofree gchar *at = recbin_format_time (request->at_us, utc);
    g_autofree gchar *on = recbin_display (info->disk_id);
    printf ("recording '%s' on disk %s holds %s\n", id, on, at);
  }
  g_autofree gchar *from = bound_text (info, target->from, "its start", utc);
  g_autofree gchar *to = bound_text (info, target->to, "its end", utc);
  printf ("range of '%s': %s to %s\n", id, from, to);
  /* Taken from the recording found, not from the request, which may have had only a time and no
     disk. */
  target->id = g_strdup (info->recording_id);
  target->disk = g_strdup (info->disk_id);
  return RECBIN_OK;
}
