/* The commands that only talk to the index: list, show, stop, repair. */
#include "recbin.h"

#include "gstrecindexadaptor.h"

#include <stdio.h>
#include <string.h>

/* What list prints of a recording. */
typedef struct
{
  gint64 start_us, stop_us;
  GstClockTime duration;
  const char *state;            /* "finished", "recording", "left-open" */
  gint64 bytes;
} Summary;

static void
summarize (const StrandelRecordingInfo *info, Summary *sum)
{
  sum->start_us = recbin_timeval_us (&info->start);
  sum->stop_us = recbin_timeval_us (&info->stop);
  /* an open recording lasts as far as the index knows of it: up to now
   * while it is written, else up to its last block */
  gint64 end_us = sum->stop_us;
  if (end_us < 0 && info->writer_running)
    end_us = g_get_real_time ();
  for (guint i = info->n_blocks; end_us < 0 && i > 0; i--) {
    end_us = recbin_timeval_us (&info->blocks[i - 1].stop);
    if (end_us < 0)
      end_us = recbin_timeval_us (&info->blocks[i - 1].start);
  }
  if (end_us < sum->start_us)
    end_us = sum->start_us;
  sum->duration = (GstClockTime) (end_us - sum->start_us) * GST_USECOND;
  sum->state = sum->stop_us >= 0 ? "finished" : info->writer_running ? "recording" : "left-open";
  sum->bytes = 0;
  for (guint i = 0; i < info->n_blocks; i++) {
    gint64 size = recbin_block_file (&info->blocks[i], NULL);
    if (size > 0)
      sum->bytes += size;
  }
}

/* The stop column: a time, or what the recording is doing instead. */
static gchar *
stop_text (const Summary *sum, gboolean utc)
{
  if (sum->stop_us >= 0)
    return recbin_format_time (sum->stop_us, utc);
  return g_strdup (strcmp (sum->state, "recording") == 0 ? "recording" : "left open");
}

/* Checks an explicit disk: RECBIN_OK when it has an index. */
static int
check_disk (const char *disk, gchar ***ids)
{
  recbin_clear_reason ();
  gchar **found = strandel_list_recordings (disk);
  if (!found && recbin_reason ())
    return recbin_usage ("bad disk id '%s'", disk);
  if (!found)
    return recbin_fail ("no disk '%s' in the index", disk);
  if (ids)
    *ids = found;
  else
    g_strfreev (found);
  return RECBIN_OK;
}

typedef struct
{
  StrandelRecordingInfo *info;
  Summary sum;
} Row;

static void
row_free (gpointer data)
{
  Row *row = data;
  strandel_recording_info_free (row->info);
  g_free (row);
}

/* Every recording of @disks, in creation order on each disk.  A recording
 * removed between the listing and its reading is left out. */
static GPtrArray *
collect (gchar **disks, gchar **ids_of_first)
{
  GPtrArray *rows = g_ptr_array_new_with_free_func (row_free);
  for (guint d = 0; disks[d]; d++) {
    gchar **ids = d == 0 && ids_of_first ? g_strdupv (ids_of_first)
        : strandel_list_recordings (disks[d]);
    /* keeps the disk open from one recording to the next */
    StrandelEntry *previous = NULL;
    for (guint i = 0; ids && ids[i]; i++) {
      StrandelEntry *entry = strandel_get_recording (ids[i], disks[d]);
      if (previous)
        g_object_unref (previous);
      previous = entry;
      StrandelRecordingInfo *info = entry ? strandel_get_recording_info (entry) : NULL;
      if (!info)
        continue;
      Row *row = g_new0 (Row, 1);
      row->info = info;
      summarize (info, &row->sum);
      g_ptr_array_add (rows, row);
    }
    if (previous)
      g_object_unref (previous);
    g_strfreev (ids);
  }
  return rows;
}

static void
print_list_json (GPtrArray *rows, gboolean utc)
{
  GString *out = g_string_new ("{\"recordings\": [");
  for (guint i = 0; i < rows->len; i++) {
    Row *row = g_ptr_array_index (rows, i);
    g_string_append (out, i ? ",\n  {\"id\": " : "\n  {\"id\": ");
    recbin_json_string (out, row->info->recording_id);
    g_string_append (out, ", \"disk\": ");
    recbin_json_string (out, row->info->disk_id);
    g_string_append (out, ", ");
    recbin_json_time (out, "start", row->sum.start_us, utc);
    g_string_append (out, ", ");
    recbin_json_time (out, "stop", row->sum.stop_us, utc);
    g_string_append_printf (out, ", \"state\": \"%s\", \"duration_us\": %" G_GUINT64_FORMAT
        ", \"blocks\": %u, \"bytes\": %" G_GINT64_FORMAT "}", row->sum.state,
        row->sum.duration / GST_USECOND, row->info->n_blocks, row->sum.bytes);
  }
  g_string_append (out, rows->len ? "\n]}\n" : "]}\n");
  fputs (out->str, stdout);
  g_string_free (out, TRUE);
}

static void
print_list_text (GPtrArray *rows, gboolean utc)
{
  int id_width = 2;
  for (guint i = 0; i < rows->len; i++) {
    Row *row = g_ptr_array_index (rows, i);
    id_width = MAX (id_width, (int) g_utf8_strlen (row->info->recording_id, -1));
  }
  /* the widest local time: "2026-12-23T10:15:30.123+01:00" */
  const int time_width = 29;
  printf ("%-*s  %-*s  %-*s  %12s  %6s  %12s  %s\n", id_width, "ID", time_width, "START",
      time_width, "STOP", "DURATION", "BLOCKS", "BYTES", "DISK");
  for (guint i = 0; i < rows->len; i++) {
    Row *row = g_ptr_array_index (rows, i);
    gchar *start = recbin_format_time (row->sum.start_us, utc);
    gchar *stop = stop_text (&row->sum, utc);
    gchar *duration = recbin_format_duration (row->sum.duration);
    /* pads by characters, not bytes */
    int pad = id_width - (int) g_utf8_strlen (row->info->recording_id, -1);
    printf ("%s%*s  %-*s  %-*s  %12s  %6u  %12" G_GINT64_FORMAT "  %s\n",
        row->info->recording_id, pad, "", time_width, start, time_width, stop, duration,
        row->info->n_blocks, row->sum.bytes, row->info->disk_id);
    g_free (duration);
    g_free (stop);
    g_free (start);
  }
}

int
recbin_list (int argc, char **argv)
{
  gchar *disk = NULL;
  gboolean json = FALSE, utc = FALSE;
  GOptionEntry entries[] = {
    {"disk", 'd', 0, G_OPTION_ARG_STRING, &disk, "Only this disk (default: every disk)", "D"},
    RECBIN_OUTPUT_OPTIONS (&json, &utc),
    {NULL}
  };
  int status = recbin_parse (&argc, &argv, "",
      "One line per recording: id, start, stop (or \"recording\"), duration, blocks and "
      "bytes on disk.", entries, 0);
  gchar **disks = NULL, **ids = NULL;
  if (status == RECBIN_OK && disk) {
    status = check_disk (disk, &ids);
    disks = g_new0 (gchar *, 2);
    disks[0] = g_strdup (disk);
  } else if (status == RECBIN_OK) {
    disks = strandel_list_disks ();
  }
  if (status == RECBIN_OK) {
    GPtrArray *rows = collect (disks, ids);
    if (json)
      print_list_json (rows, utc);
    else
      print_list_text (rows, utc);
    g_ptr_array_unref (rows);
  }
  g_strfreev (ids);
  g_strfreev (disks);
  g_free (disk);
  return status;
}

/* ---- show ---- */

static gchar *
stream_text (const StrandelStream *s)
{
  if (s->is_video)
    return g_strdup_printf ("video %s %dx%d %d/%d fps", s->mime_type, s->width, s->height,
        s->framerate_n, s->framerate_d);
  return g_strdup_printf ("audio %s %d Hz %d bit/s", s->mime_type, s->samplerate, s->bitrate);
}


static void
print_show_text (const StrandelRecordingInfo *info, const Summary *sum, gboolean utc)
{
  gchar *start = recbin_format_time (sum->start_us, utc);
  gchar *stop = stop_text (sum, utc);
  gchar *duration = recbin_format_duration (sum->duration);
  printf ("recording %s\n  disk      %s\n", info->recording_id, info->disk_id);
  for (guint i = 0; info->sources[i]; i++)
    printf ("  source    %s\n", info->sources[i]);
  for (guint i = 0; i < info->n_triggers; i++)
    printf ("  trigger   rule %s, action %s, type %s\n", info->triggers[i].rule_name,
        info->triggers[i].action_name, info->triggers[i].trigger_type);
  printf ("  start     %s\n  stop      %s\n  duration  %s\n", start, stop, duration);
  for (guint i = 0; i < info->n_streams; i++) {
    gchar *text = stream_text (&info->streams[i]);
    printf ("  stream %u  %s\n", i + 1, text);
    g_free (text);
  }
  printf ("  blocks    %u, %" G_GINT64_FORMAT " bytes\n", info->n_blocks, sum->bytes);
  g_free (duration);
  g_free (stop);
  g_free (start);

  gint64 previous_stop = -1;
  for (guint i = 0; i < info->n_blocks; i++) {
    const StrandelBlock *b = &info->blocks[i];
    gint64 bs = recbin_timeval_us (&b->start), be = recbin_timeval_us (&b->stop);
    if (previous_stop >= 0 && bs > previous_stop) {
      gchar *gap = recbin_format_duration (recbin_span (previous_stop, bs));
      printf ("  hole      %s\n", gap);
      g_free (gap);
    }
    previous_stop = be;
    recbin_print_block (i + 1, b, utc);
  }
}

static void
print_show_json (const StrandelRecordingInfo *info, const Summary *sum, gboolean utc)
{
  GString *out = g_string_new ("{\"id\": ");
  recbin_json_string (out, info->recording_id);
  g_string_append (out, ", \"disk\": ");
  recbin_json_string (out, info->disk_id);
  g_string_append (out, ",\n \"sources\": [");
  for (guint i = 0; info->sources[i]; i++) {
    if (i)
      g_string_append (out, ", ");
    recbin_json_string (out, info->sources[i]);
  }
  g_string_append (out, "],\n \"triggers\": [");
  for (guint i = 0; i < info->n_triggers; i++) {
    g_string_append (out, i ? ", {\"rule\": " : "{\"rule\": ");
    recbin_json_string (out, info->triggers[i].rule_name);
    g_string_append (out, ", \"action\": ");
    recbin_json_string (out, info->triggers[i].action_name);
    g_string_append (out, ", \"type\": ");
    recbin_json_string (out, info->triggers[i].trigger_type);
    g_string_append (out, "}");
  }
  g_string_append (out, "],\n ");
  recbin_json_time (out, "start", sum->start_us, utc);
  g_string_append (out, ", ");
  recbin_json_time (out, "stop", sum->stop_us, utc);
  g_string_append_printf (out, ", \"state\": \"%s\", \"duration_us\": %" G_GUINT64_FORMAT
      ", \"bytes\": %" G_GINT64_FORMAT ",\n \"streams\": [", sum->state,
      sum->duration / GST_USECOND, sum->bytes);
  for (guint i = 0; i < info->n_streams; i++) {
    const StrandelStream *s = &info->streams[i];
    g_string_append_printf (out, "%s\n  {\"kind\": \"%s\", \"mime_type\": ", i ? "," : "",
        s->is_video ? "video" : "audio");
    recbin_json_string (out, s->mime_type);
    if (s->is_video)
      g_string_append_printf (out, ", \"width\": %d, \"height\": %d, \"framerate_n\": %d, "
          "\"framerate_d\": %d}", s->width, s->height, s->framerate_n, s->framerate_d);
    else
      g_string_append_printf (out, ", \"bitrate\": %d, \"samplerate\": %d}", s->bitrate,
          s->samplerate);
  }
  g_string_append (out, "],\n \"blocks\": [");
  gint64 previous_stop = -1;
  for (guint i = 0; i < info->n_blocks; i++) {
    const StrandelBlock *b = &info->blocks[i];
    gint64 bs = recbin_timeval_us (&b->start), be = recbin_timeval_us (&b->stop);
    gchar *path;
    gint64 size = recbin_block_file (b, &path);
    g_string_append_printf (out, "%s\n  {\"id\": \"%s\", ", i ? "," : "", b->block_id);
    recbin_json_time (out, "start", bs, utc);
    g_string_append (out, ", ");
    recbin_json_time (out, "stop", be, utc);
    GstClockTime length = recbin_span (bs, be);
    if (GST_CLOCK_TIME_IS_VALID (length))
      g_string_append_printf (out, ", \"duration_us\": %" G_GUINT64_FORMAT,
          length / GST_USECOND);
    else
      g_string_append (out, ", \"duration_us\": null");
    /* the hole before this block, 0 when it follows the previous at once */
    GstClockTime hole = previous_stop >= 0 ? recbin_span (previous_stop, bs) : 0;
    g_string_append_printf (out, ", \"hole_before_us\": %" G_GUINT64_FORMAT ", \"file\": ",
        GST_CLOCK_TIME_IS_VALID (hole) ? hole / GST_USECOND : 0);
    recbin_json_string (out, path);
    if (size >= 0)
      g_string_append_printf (out, ", \"bytes\": %" G_GINT64_FORMAT "}", size);
    else
      g_string_append (out, ", \"bytes\": null}");
    previous_stop = be;
    g_free (path);
  }
  g_string_append (out, info->n_blocks ? "\n]}\n" : "]}\n");
  fputs (out->str, stdout);
  g_string_free (out, TRUE);
}

int
recbin_show (int argc, char **argv)
{
  gchar *disk = NULL;
  gboolean json = FALSE, utc = FALSE;
  GOptionEntry entries[] = {
    {"disk", 'd', 0, G_OPTION_ARG_STRING, &disk, "The recording's disk (default: any)", "D"},
    RECBIN_OUTPUT_OPTIONS (&json, &utc),
    {NULL}
  };
  int status = recbin_parse (&argc, &argv, "ID",
      "The recording's source, trigger data, streams, and every block with its start, "
      "stop, duration, file and size, and the holes between blocks.", entries, 1);
  if (status == RECBIN_OK && disk)
    status = check_disk (disk, NULL);
  StrandelEntry *entry = NULL;
  if (status == RECBIN_OK)
    entry = recbin_open_recording (argv[1], disk, &status);
  if (status == RECBIN_OK) {
    StrandelRecordingInfo *info = strandel_get_recording_info (entry);
    if (!info) {
      status = recbin_fail ("cannot read recording '%s'", argv[1]);
    } else {
      Summary sum;
      summarize (info, &sum);
      if (json)
        print_show_json (info, &sum, utc);
      else
        print_show_text (info, &sum, utc);
      strandel_recording_info_free (info);
    }
  }
  if (entry)
    g_object_unref (entry);
  g_free (disk);
  return status;
}

/* ---- stop, repair ---- */

int
recbin_stop (int argc, char **argv)
{
  gchar *disk = NULL, *reason = NULL;
  GOptionEntry entries[] = {
    {"disk", 'd', 0, G_OPTION_ARG_STRING, &disk, "The recording's disk (default: any)", "D"},
    {"reason", 'r', 0, G_OPTION_ARG_STRING, &reason,
      "normal (default), immediate or error", "REASON"},
    {NULL}
  };
  int status = recbin_parse (&argc, &argv, "ID",
      "Asks the index to stop the recording: a recording or a playback of it in any process "
      "ends within a second (\"error\" makes a recorder exit with 1).", entries, 1);
  const char *why = reason ? reason : "normal";
  if (status == RECBIN_OK && strcmp (why, "normal") != 0 && strcmp (why, "immediate") != 0
      && strcmp (why, "error") != 0)
    status = recbin_usage ("bad reason '%s': give normal, immediate or error", why);
  if (status == RECBIN_OK && disk)
    status = check_disk (disk, NULL);
  StrandelEntry *entry = NULL;
  if (status == RECBIN_OK)
    entry = recbin_open_recording (argv[1], disk, &status);
  if (status == RECBIN_OK) {
    recbin_clear_reason ();
    if (strandel_request_stop (argv[1], disk, why))
      printf ("asked recording '%s' to stop (%s)\n", argv[1], why);
    else
      status = recbin_fail ("cannot ask recording '%s' to stop", argv[1]);
  }
  if (entry)
    g_object_unref (entry);
  g_free (reason);
  g_free (disk);
  return status;
}

int
recbin_repair (int argc, char **argv)
{
  gchar *disk = NULL;
  GOptionEntry entries[] = {
    {"disk", 'd', 0, G_OPTION_ARG_STRING, &disk, "The disk (default: DefaultDiskId)", "D"},
    {NULL}
  };
  int status = recbin_parse (&argc, &argv, "",
      "Closes the recordings that a writer which is gone left open: each at the end of the "
      "last whole frame of its last block.", entries, 0);
  if (status == RECBIN_OK)
    status = check_disk (disk ? disk : "DefaultDiskId", NULL);
  if (status == RECBIN_OK && !recbin_init_gstreamer (FALSE))
    status = RECBIN_FAILED;
  if (status == RECBIN_OK) {
    guint closed = gst_rec_index_adaptor_repair_dead_recordings (disk);
    printf ("closed %u recording%s left open by a writer that is gone\n", closed,
        closed == 1 ? "" : "s");
  }
  g_free (disk);
  return status;
}
