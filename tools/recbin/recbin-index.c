/* The commands that only talk to the index: list, show, stop, repair. */
#include "recbin.h"

#include "gstrecindexadaptor.h"

#include <stdio.h>
#include <string.h>

/* What list prints of a recording. */
typedef struct {
  /* Both are wall-clock microseconds. stop_us is negative while the recording has no stop, so test
     it before using it as a time. */
  gint64 start_us, stop_us;
  /* In nanoseconds, unlike the two times above. For a recording without a stop it runs to the end
     that recbin_recording_end_us () gives. */
  GstClockTime duration;
  /* Borrowed from recbin_recording_state () and not freed with the summary. stop_text () compares
     it by content. */
  const char *state; /* "finished", "recording", "left-open" */
  /* The sum over the block files that were found; a missing file adds nothing. */
  gint64 bytes;
  /* where asked for: each block's size (-1: missing) and file, so that a
   * long recording's files are looked at once */
  gint64 *sizes;
  gchar **paths;
} Summary;

static void summarize_into (const StrandelRecordingInfo *info, Summary *sum);

/* The cheap form for list and for show's text: with both arrays NULL, summarize_into () keeps only
   the totals, and the Summary owns nothing that has to be freed. */
static void
summarize (const StrandelRecordingInfo *info, Summary *sum)
{
  sum->sizes = NULL;
  sum->paths = NULL;
  summarize_into (info, sum);
}

/* summarize () with every block's size and file */
static void
summarize_blocks (const StrandelRecordingInfo *info, Summary *sum)
{
  /* Zeroed, with one slot more than there are blocks. In paths that last slot is the NULL at which
     g_strfreev () stops, and a recording without blocks still gets real arrays. */
  sum->sizes = g_new0 (gint64, info->n_blocks + 1);
  sum->paths = g_new0 (gchar *, info->n_blocks + 1);
  summarize_into (info, sum);
}

/* Needed after summarize_blocks (). After summarize () it does nothing, since both pointers are
   NULL already, and calling it twice is harmless because g_clear_pointer () resets them. */
static void
summary_clear (Summary *sum)
{
  g_clear_pointer (&sum->sizes, g_free);
  g_clear_pointer (&sum->paths, g_strfreev);
}

/* Fills in everything but the two array pointers, which the caller must have set first, either to
   NULL or to room for n_blocks entries. They are read here to decide what to keep for each block. */
static void
summarize_into (const StrandelRecordingInfo *info, Summary *sum)
{
  sum->start_us = recbin_timeval_us (&info->start);
  sum->stop_us = recbin_timeval_us (&info->stop);
  /* The difference is in microseconds and GST_USECOND is 1000, so 2500000 us become 2500000000 ns.
     The cast comes before the multiplication, which is therefore done in GstClockTime's unsigned
     64 bits. */
  sum->duration = (GstClockTime) (recbin_recording_end_us (info) - sum->start_us) * GST_USECOND;
  sum->state = recbin_recording_state (info);
  sum->bytes = 0;
  for (guint i = 0; i < info->n_blocks; i++) {
    /* One call gives both size and path, so each file is looked at once per summary. The path is
       asked for only where there is a slot to own it. */
    gint64 size = recbin_block_file (&info->blocks[i], sum->paths ? &sum->paths[i] : NULL);
    if (sum->sizes)
      sum->sizes[i] = size;
    /* A missing file's -1 must stay out of the total: sizes of 1000, -1 and 500 give 1500 bytes,
       while sizes[] keeps the -1 for show's JSON. */
    if (size > 0)
      sum->bytes += size;
  }
}

/* The stop column: a time, or what the recording is doing instead. */
static gchar *
stop_text (const Summary *sum, gboolean utc)
{
  /* A known stop wins over the state, so the state is only asked about recordings that have none.
     Both ways return a new string that the caller frees. */
  if (sum->stop_us >= 0)
    return recbin_format_time (sum->stop_us, utc);
  return g_strdup (strcmp (sum->state, "recording") == 0 ? "recording" : "left open");
}

/* One line of list. It owns info, while sum is filled by summarize () and so holds no arrays of
   its own. */
typedef struct {
  StrandelRecordingInfo *info;
  Summary sum;
} Row;

/* The free function of the array that collect () returns. It does not call summary_clear (), so a
   Row filled with summarize_blocks () would leak its arrays. */
static void
row_free (gpointer data)
{
  Row *row = data;
  strandel_recording_info_free (row->info);
  g_free (row);
}

/* The recordings of @disk (NULL: every disk) that hold a moment from
 * @since_us to @until_us (-1: no bound), in creation order on each disk. */
static GPtrArray *
collect (const char *disk, gint64 since_us, gint64 until_us)
{
  /* The caller owns the result, and freeing it frees every row together with its recording info. */
  GPtrArray *rows = g_ptr_array_new_with_free_func (row_free);
  g_autoptr (GPtrArray) infos = recbin_recordings_between (disk, since_us, until_us);
  /* the rows take them over */
  g_ptr_array_set_free_func (infos, NULL);
  for (guint i = 0; i < infos->len; i++) {
    /* Text and JSON both print from these rows, so the block files are looked at here, once, and
       not again while printing. */
    Row *row = g_new0 (Row, 1);
    row->info = g_ptr_array_index (infos, i);
    summarize (row->info, &row->sum);
    g_ptr_array_add (rows, row);
  }
  return rows;
}

/* Returns a node that the caller must free. The builder is released on return, but
   json_builder_get_root () hands out a reference that outlives it. */
static JsonNode *
list_json (GPtrArray *rows, gboolean utc)
{
  g_autoptr (JsonBuilder) b = json_builder_new ();
  json_builder_begin_object (b);
  json_builder_set_member_name (b, "recordings");
  json_builder_begin_array (b);
  for (guint i = 0; i < rows->len; i++) {
    Row *row = g_ptr_array_index (rows, i);
    json_builder_begin_object (b);
    recbin_json_string (b, "id", row->info->recording_id);
    recbin_json_string (b, "disk", row->info->disk_id);
    recbin_json_time (b, "start", row->sum.start_us, utc);
    recbin_json_time (b, "stop", row->sum.stop_us, utc);
    recbin_json_string (b, "state", row->sum.state);
    json_builder_set_member_name (b, "duration_us");
    /* Exact, because the duration was made from whole microseconds: 2500000000 ns give 2500000
       again. */
    json_builder_add_int_value (b, (gint64) (row->sum.duration / GST_USECOND));
    json_builder_set_member_name (b, "blocks");
    json_builder_add_int_value (b, row->info->n_blocks);
    json_builder_set_member_name (b, "bytes");
    json_builder_add_int_value (b, row->sum.bytes);
    json_builder_end_object (b);
  }
  json_builder_end_array (b);
  json_builder_end_object (b);
  return json_builder_get_root (b);
}

/* The whole list without time bounds, for callers other than the list command. A NULL disk means
   every disk, and the caller frees the node. */
JsonNode *
recbin_list_json (const char *disk, gboolean utc)
{
  g_autoptr (GPtrArray) rows = collect (disk, -1, -1);
  return list_json (rows, utc);
}

static void
print_list_text (GPtrArray *rows, gboolean utc)
{
  /* ids and disks as a terminal may show them: one line each */
  g_autoptr (GPtrArray) ids = g_ptr_array_new_with_free_func (g_free);
  /* Starts at the width of the heading "ID", so that the heading fits even when there are no rows
     or the ids are shorter. */
  int id_width = 2;
  /* A first pass over all rows, since the column's width must be known before the heading is
     printed. It keeps the display forms, in row order, for the second pass to use by the same
     index. */
  for (guint i = 0; i < rows->len; i++) {
    Row *row = g_ptr_array_index (rows, i);
    gchar *id = recbin_display (row->info->recording_id);
    id_width = MAX (id_width, (int) g_utf8_strlen (id, -1));
    g_ptr_array_add (ids, id);
  }
  /* the widest local time: "2026-12-23T10:15:30.123+01:00" */
  const int time_width = 29;
  printf ("%-*s  %-*s  %-*s  %12s  %6s  %12s  %s\n", id_width, "ID", time_width, "START",
      time_width, "STOP", "DURATION", "BLOCKS", "BYTES", "DISK");
  for (guint i = 0; i < rows->len; i++) {
    Row *row = g_ptr_array_index (rows, i);
    const char *id = g_ptr_array_index (ids, i);
    g_autofree gchar *disk = recbin_display (row->info->disk_id);
    g_autofree gchar *start = recbin_format_time (row->sum.start_us, utc);
    g_autofree gchar *stop = stop_text (&row->sum, utc);
    g_autofree gchar *duration = recbin_format_duration (row->sum.duration);
    /* pads by characters, not bytes */
    int pad = id_width - (int) g_utf8_strlen (id, -1);
    /* printf counts a field's width in bytes, so the id is printed bare and followed by pad
       spaces. With id_width 8, "Tür-1" has 5 characters in 6 bytes: pad is 3, where %-8s would add
       only 2. pad cannot be negative, as id_width is the largest length. The times are ASCII and
       can use the plain width. */
    printf ("%s%*s  %-*s  %-*s  %12s  %6u  %12" G_GINT64_FORMAT "  %s\n", id, pad, "", time_width,
        start, time_width, stop, duration, row->info->n_blocks, row->sum.bytes, disk);
  }
}

int
recbin_list (int argc, char **argv)
{
  g_autofree gchar *disk = NULL;
  g_autofree gchar *since = NULL;
  g_autofree gchar *until = NULL;
  gboolean json = FALSE, utc = FALSE;
  GOptionEntry entries[] = {{"disk", 'd', 0, G_OPTION_ARG_STRING, &disk,
                                "Only this disk (default: every disk)", "D"},
      {"since", 0, 0, G_OPTION_ARG_STRING, &since,
          "Only recordings that go on at or after this wall-clock time", "TIME"},
      {"until", 0, 0, G_OPTION_ARG_STRING, &until,
          "Only recordings that have begun at or before this wall-clock time", "TIME"},
      RECBIN_OUTPUT_OPTIONS (&json, &utc), {NULL}};
  int status = recbin_parse (&argc, &argv, "",
      "One line per recording: id, start, stop (or \"recording\"), duration, blocks and "
      "bytes on disk.  With --since and --until only the recordings that hold a moment "
      "between the two; an open recording lasts up to now while it is written, else to the "
      "end of its last block.  " RECBIN_WALL_RULE,
      entries, 0, NULL, NULL);
  /* -1 is what collect () takes as no bound, so an option that was not given needs no case of its
     own below. */
  gint64 since_us = -1, until_us = -1;
  if (status == RECBIN_OK && since)
    status = recbin_parse_wall (since, "--since", &since_us);
  if (status == RECBIN_OK && until)
    status = recbin_parse_wall (until, "--until", &until_us);
  /* Compared only when both were given, as a missing bound is -1 and would look earlier than any
     since. Equal times pass and ask for the recordings that hold that one moment. */
  if (status == RECBIN_OK && since && until && until_us < since_us) {
    g_autofree gchar *a = recbin_display (until), *b = recbin_display (since);
    status = recbin_usage ("--until %s is before --since %s", a, b);
  }
  if (status == RECBIN_OK && disk)
    status = recbin_check_disk (disk);
  /* Each step above runs only while status is still RECBIN_OK, so the first failure is the one
     returned and nothing is listed after it. */
  if (status == RECBIN_OK) {
    g_autoptr (GPtrArray) rows = collect (disk, since_us, until_us);
    if (json) {
      g_autoptr (JsonNode) root = list_json (rows, utc);
      recbin_json_print_root (root);
    } else
      print_list_text (rows, utc);
  }
  return status;
}

/* ---- show ---- */

/* "video video/x-vp8 160x120 10/1 fps", "audio audio/mpeg (MPEG-4 AAC) 48000 Hz
 * 2 channels 128000 bit/s"; what the recorder did not know is left out or
 * said to be unknown. */
static gchar *
stream_text (const StrandelStream *s)
{
  /* Only audio goes on below. There a sample rate or channel count that is not positive is left
     out, while a bitrate that is not positive is named as unknown. */
  if (s->is_video)
    return g_strdup_printf ("video %s %dx%d %d/%d fps", s->mime_type, s->width, s->height,
        s->framerate_n, s->framerate_d);
  GString *text = g_string_new ("audio ");
  g_string_append (text, s->mime_type);
  if (s->codec)
    g_string_append_printf (text, " (%s)", s->codec);
  if (s->samplerate > 0)
    g_string_append_printf (text, " %d Hz", s->samplerate);
  if (s->channels > 0)
    g_string_append_printf (text, " %d channel%s", s->channels, s->channels == 1 ? "" : "s");
  if (s->bitrate > 0)
    g_string_append_printf (text, " %d bit/s", s->bitrate);
  else
    g_string_append (text, " bitrate unknown");
  /* Frees the GString but hands its buffer to the caller, who frees it with g_free (). */
  return g_string_free (text, FALSE);
}


/* Uses only the totals of sum, so one from summarize () is enough. Names read from the index go
   through recbin_display () before they are printed. */
static void
print_show_text (const StrandelRecordingInfo *info, const Summary *sum, gboolean utc)
{
  g_autofree gchar *start = recbin_format_time (sum->start_us, utc);
  g_autofree gchar *stop = stop_text (sum, utc);
  g_autofree gchar *duration = recbin_format_duration (sum->duration);
  g_autofree gchar *id = recbin_display (info->recording_id);
  g_autofree gchar *disk = recbin_display (info->disk_id);
  printf ("recording %s\n  disk      %s\n", id, disk);
  /* sources ends with a NULL entry, unlike triggers, streams and blocks, which come with a count. */
  for (guint i = 0; info->sources[i]; i++) {
    g_autofree gchar *source = recbin_display (info->sources[i]);
    printf ("  source    %s\n", source);
  }
  for (guint i = 0; i < info->n_triggers; i++) {
    g_autofree gchar *rule = recbin_display (info->triggers[i].rule_name);
    g_autofree gchar *action = recbin_display (info->triggers[i].action_name);
    g_autofree gchar *type = recbin_display (info->triggers[i].trigger_type);
    printf ("  trigger   rule %s, action %s, type %s\n", rule, action, type);
  }
  printf ("  start     %s\n  stop      %s\n  duration  %s\n", start, stop, duration);
  for (guint i = 0; i < info->n_streams; i++) {
    g_autofree gchar *raw = stream_text (&info->streams[i]);
    /* The MIME type and codec are text from the recording, so the finished line is passed through
       recbin_display () as a whole. */
    g_autofree gchar *text = recbin_display (raw);
    printf ("  stream %u  %s\n", i + 1, text);
  }
  printf ("  blocks    %u, %" G_GINT64_FORMAT " bytes\n", info->n_blocks, sum->bytes);

  /* -1 means that there is no earlier stop to measure from, which holds before the first block. */
  gint64 previous_stop = -1;
  for (guint i = 0; i < info->n_blocks; i++) {
    const StrandelBlock *b = &info->blocks[i];
    gint64 bs = recbin_timeval_us (&b->start), be = recbin_timeval_us (&b->stop);
    /* A hole needs a known previous stop and a later start. A block that stops at 10000000 us
       followed by one starting at 12500000 us prints a hole of 2.5 s; blocks that touch or overlap
       print none, nor does the block after one without a stop. */
    if (previous_stop >= 0 && bs > previous_stop) {
      g_autofree gchar *gap = recbin_format_duration (recbin_span (previous_stop, bs));
      printf ("  hole      %s\n", gap);
    }
    previous_stop = be;
    recbin_print_block (i + 1, b, utc);
  }
}

/* sum must come from summarize_blocks (), because the loop over the blocks reads its paths and
   sizes without testing them for NULL. The caller owns the returned node. */
static JsonNode *
show_json (const StrandelRecordingInfo *info, const Summary *sum, gboolean utc)
{
  g_autoptr (JsonBuilder) b = json_builder_new ();
  json_builder_begin_object (b);
  recbin_json_string (b, "id", info->recording_id);
  recbin_json_string (b, "disk", info->disk_id);
  json_builder_set_member_name (b, "sources");
  json_builder_begin_array (b);
  for (guint i = 0; info->sources[i]; i++)
    recbin_json_string (b, NULL, info->sources[i]);
  json_builder_end_array (b);
  json_builder_set_member_name (b, "triggers");
  json_builder_begin_array (b);
  for (guint i = 0; i < info->n_triggers; i++) {
    json_builder_begin_object (b);
    recbin_json_string (b, "rule", info->triggers[i].rule_name);
    recbin_json_string (b, "action", info->triggers[i].action_name);
    recbin_json_string (b, "type", info->triggers[i].trigger_type);
    json_builder_end_object (b);
  }
  json_builder_end_array (b);
  recbin_json_time (b, "start", sum->start_us, utc);
  recbin_json_time (b, "stop", sum->stop_us, utc);
  recbin_json_string (b, "state", sum->state);
  json_builder_set_member_name (b, "duration_us");
  json_builder_add_int_value (b, (gint64) (sum->duration / GST_USECOND));
  json_builder_set_member_name (b, "bytes");
  json_builder_add_int_value (b, sum->bytes);

  json_builder_set_member_name (b, "streams");
  json_builder_begin_array (b);
  for (guint i = 0; i < info->n_streams; i++) {
    const StrandelStream *s = &info->streams[i];
    json_builder_begin_object (b);
    recbin_json_string (b, "kind", s->is_video ? "video" : "audio");
    recbin_json_string (b, "mime_type", s->mime_type);
    const char *names[] = {"width", "height", "framerate_n", "framerate_d"};
    const gint video[] = {s->width, s->height, s->framerate_n, s->framerate_d};
    const char *audio_names[] = {"bitrate", "samplerate", "channels"};
    const gint audio[] = {s->bitrate, s->samplerate, s->channels};
    /* names pairs with video, and audio_names with audio, by index, so a new field must go into
       both arrays of its pair at the same place. The values are written as they stand, without the
       text form's "unknown". */
    for (guint f = 0; f < (s->is_video ? G_N_ELEMENTS (names) : G_N_ELEMENTS (audio_names)); f++) {
      json_builder_set_member_name (b, s->is_video ? names[f] : audio_names[f]);
      json_builder_add_int_value (b, s->is_video ? video[f] : audio[f]);
    }
    if (!s->is_video) {
      /* null where the recorder did not know it */
      if (s->codec)
        recbin_json_string (b, "codec", s->codec);
      else {
        json_builder_set_member_name (b, "codec");
        json_builder_add_null_value (b);
      }
    }
    json_builder_end_object (b);
  }
  json_builder_end_array (b);

  json_builder_set_member_name (b, "blocks");
  json_builder_begin_array (b);
  gint64 previous_stop = -1;
  for (guint i = 0; i < info->n_blocks; i++) {
    const StrandelBlock *bl = &info->blocks[i];
    gint64 bs = recbin_timeval_us (&bl->start), be = recbin_timeval_us (&bl->stop);
    const char *path = sum->paths[i];
    gint64 size = sum->sizes[i];
    json_builder_begin_object (b);
    recbin_json_string (b, "id", bl->block_id);
    recbin_json_time (b, "start", bs, utc);
    recbin_json_time (b, "stop", be, utc);
    GstClockTime length = recbin_span (bs, be);
    json_builder_set_member_name (b, "duration_us");
    /* A block whose start and stop give no valid span, such as one that has not stopped, gets null
       rather than a misleading number. */
    if (GST_CLOCK_TIME_IS_VALID (length))
      json_builder_add_int_value (b, (gint64) (length / GST_USECOND));
    else
      json_builder_add_null_value (b);
    /* the hole before this block, 0 when it follows the previous at once */
    GstClockTime hole = previous_stop >= 0 ? recbin_span (previous_stop, bs) : 0;
    json_builder_set_member_name (b, "hole_before_us");
    /* Here an invalid span becomes 0 and not null, so the field is a number for every block. A
       previous stop of 10000000 and a start of 12500000 give 2500000. */
    json_builder_add_int_value (b,
        GST_CLOCK_TIME_IS_VALID (hole) ? (gint64) (hole / GST_USECOND) : 0);
    recbin_json_block_file (b, path, size);
    json_builder_end_object (b);
    previous_stop = be;
  }
  json_builder_end_array (b);
  json_builder_end_object (b);
  return json_builder_get_root (b);
}

JsonNode *
recbin_show_json (const StrandelRecordingInfo *info, gboolean utc)
{
  Summary sum;
  summarize_blocks (info, &sum);
  JsonNode *root = show_json (info, &sum, utc);
  /* Only once the tree is built, since show_json () reads the sizes and paths while it runs. */
  summary_clear (&sum);
  return root;
}

int
recbin_show (int argc, char **argv)
{
  g_autofree gchar *id = NULL;
  g_autofree gchar *disk = NULL;
  gboolean json = FALSE, utc = FALSE;
  GOptionEntry entries[] = {{"disk", 'd', 0, G_OPTION_ARG_STRING, &disk,
                                "The recording's disk (default: any)", "D"},
      RECBIN_OUTPUT_OPTIONS (&json, &utc), {NULL}};
  int status = recbin_parse (&argc, &argv, "ID",
      "The recording's source, trigger data, streams, and every block with its start, "
      "stop, duration, file and size, and the holes between blocks.",
      entries, 1, &id, NULL);
  if (status == RECBIN_OK && disk)
    status = recbin_check_disk (disk);
  /* Declared outside the checks so that it lives until the function returns; it stays NULL when an
     earlier step has failed. */
  g_autoptr (StrandelEntry) entry = NULL;
  /* On failure the status is set through the last argument, which is why it is tested again before
     entry is used. */
  if (status == RECBIN_OK)
    entry = recbin_open_recording (id, disk, &status);
  if (status == RECBIN_OK) {
    g_autoptr (StrandelRecordingInfo) info = strandel_get_recording_info (entry);
    /* The recording was found, but its info may still fail to load, which is reported as a failure
       of its own. */
    if (!info) {
      g_autofree gchar *shown = recbin_display (id);
      status = recbin_fail ("cannot read recording '%s'", shown);
    } else {
      if (json) {
        g_autoptr (JsonNode) root = recbin_show_json (info, utc);
        recbin_json_print_root (root);
      } else {
        /* The text form needs no arrays, since recbin_print_block () is given each block itself.
           Hence there is nothing to clear afterwards. */
        Summary sum;
        summarize (info, &sum);
        print_show_text (info, &sum, utc);
      }
    }
  }
  return status;
}

/* ---- stop, repair ---- */

int
recbin_stop (int argc, char **argv)
{
  g_autofree gchar *id = NULL;
  g_autofree gchar *disk = NULL;
  g_autofree gchar *reason = NULL;
  GOptionEntry entries[] = {{"disk", 'd', 0, G_OPTION_ARG_STRING, &disk,
                                "The recording's disk (default: any)", "D"},
      {"reason", 'r', 0, G_OPTION_ARG_STRING, &reason, "normal (default), immediate or error",
          "REASON"},
      {NULL}};
  int status = recbin_parse (&argc, &argv, "ID",
      "Asks the index to stop the recording: a recording or a playback of it in any process "
      "ends within a second (\"error\" makes a recorder exit with 1).",
      entries, 1, &id, NULL);
  /* Points either into reason or at a literal, so it is not freed itself and is valid as long as
     reason is. */
  const char *why = reason ? reason : "normal";
  /* The reason is checked before the disk and the recording are looked up, so a misspelt one is a
     usage error whatever the ID is. */
  if (status == RECBIN_OK && strcmp (why, "normal") != 0 && strcmp (why, "immediate") != 0
      && strcmp (why, "error") != 0) {
    g_autofree gchar *shown = recbin_display (why);
    status = recbin_usage ("bad reason '%s': give normal, immediate or error", shown);
  }
  if (status == RECBIN_OK && disk)
    status = recbin_check_disk (disk);
  g_autoptr (StrandelEntry) entry = NULL;
  /* entry is not used further down. Opening it makes a wrong ID or disk end with
     recbin_open_recording ()'s status before any stop is asked for. */
  if (status == RECBIN_OK)
    entry = recbin_open_recording (id, disk, &status);
  if (status == RECBIN_OK) {
    recbin_clear_reason ();
    g_autofree gchar *shown = recbin_display (id);
    /* This is only a request: the message says that it was made, and nothing here waits for the
       recording to end. */
    if (strandel_request_stop (id, disk, why))
      printf ("asked recording '%s' to stop (%s)\n", shown, why);
    else
      status = recbin_fail ("cannot ask recording '%s' to stop", shown);
  }
  return status;
}

int
recbin_repair (int argc, char **argv)
{
  g_autofree gchar *disk = NULL;
  GOptionEntry entries[] = {{"disk", 'd', 0, G_OPTION_ARG_STRING, &disk,
                                "The disk (default: DefaultDiskId)", "D"},
      {NULL}};
  int status = recbin_parse (&argc, &argv, "",
      "Closes the recordings that a writer which is gone left open: each at the end of the "
      "last whole frame of its last block.  Then drops the index's blocks whose files are "
      "gone and removes the files under the disk's recordings that no block names.",
      entries, 0, NULL, NULL);
  /* The default's name is spelled out only for this check; without --disk the two repair calls
     below are given NULL. */
  if (status == RECBIN_OK)
    status = recbin_check_disk (disk ? disk : "DefaultDiskId");
  if (status == RECBIN_OK && !recbin_init_gstreamer (FALSE))
    status = RECBIN_FAILED;
  if (status == RECBIN_OK) {
    /* Recordings are closed before the leftovers are dealt with, and the count is printed at once,
       so it is shown even if the second step fails. The exit status then comes from that second
       step alone. */
    guint closed = gst_rec_index_adaptor_repair_dead_recordings (disk);
    printf ("closed %u recording%s left open by a writer that is gone\n", closed,
        closed == 1 ? "" : "s");
    status = recbin_repair_leftovers (disk);
  }
  return status;
}
