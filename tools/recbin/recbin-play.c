/* recbin play and recbin export: a recording through recordingdemuxbin, to
 * sinks or into one Matroska file.
 *
 * A range is played as an application does it: PAUSED, a flushing accurate
 * seek in recording time once prerolled, then PLAYING.  What reached the
 * outputs is watched in recording time, so the end reports the range that
 * really played, and a range that the playback bin did not honour is a
 * failure, not a silently different result. */
#include "recbin.h"

#include <glib-unix.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* How far the first and last data may lie from a requested range: a frame
 * or an audio buffer at the edges. */
#define RANGE_SLACK (250 * GST_MSECOND)

typedef struct
{
  GMainLoop *loop;
  GstElement *pipeline;
  GstElement *demux;
  GstElement *mux;              /* export only */
  gboolean exporting;
  gboolean fake;
  gboolean fast;
  GstClockTime from, to;        /* the range asked for, NONE where not */
  GstClockTime duration;        /* the recording's, from the index */
  int status;
  gboolean seek_sent;
  gboolean playing;
  gint64 playing_since_us;
  gboolean tty;
  guint progress;

  /* what left the playback bin, in recording time; lock guards these and
   * the pads held before the muxer starts */
  GMutex lock;
  GstClockTime first;
  GstClockTime last;
  GPtrArray *held;              /* export: (pad, probe id) until "no-more-pads" */
  gchar *link_error;
} Player;

static void
fail_once (Player *p, int status)
{
  if (p->status == RECBIN_OK)
    p->status = status;
  g_main_loop_quit (p->loop);
}

/* ---- what leaves the playback bin ---- */

static GstPadProbeReturn
watch_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  Player *p = data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  GstEvent *event = gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0);
  if (!event)
    return GST_PAD_PROBE_OK;
  const GstSegment *segment;
  gst_event_parse_segment (event, &segment);
  GstClockTime pts = GST_BUFFER_PTS (buffer);
  GstClockTime start = gst_segment_to_stream_time (segment, GST_FORMAT_TIME, pts);
  GstClockTime end = GST_CLOCK_TIME_IS_VALID (start) && GST_BUFFER_DURATION_IS_VALID (buffer)
      ? start + GST_BUFFER_DURATION (buffer) : start;
  /* data outside the segment (before an accurate seek's start) is clipped
   * downstream and has no stream time */
  if (GST_CLOCK_TIME_IS_VALID (start)) {
    g_mutex_lock (&p->lock);
    if (!GST_CLOCK_TIME_IS_VALID (p->first) || start < p->first)
      p->first = start;
    if (!GST_CLOCK_TIME_IS_VALID (p->last) || end > p->last)
      p->last = end;
    g_mutex_unlock (&p->lock);
  }
  gst_event_unref (event);
  return GST_PAD_PROBE_OK;
}

static void
note_link_error (Player *p, gchar *text)
{
  g_mutex_lock (&p->lock);
  if (!p->link_error)
    p->link_error = text;
  else
    g_free (text);
  g_mutex_unlock (&p->lock);
}

/* A bin of @description in the pipeline, linked from @pad; its src pad in
 * @src when it has one. */
static GstElement *
add_after (Player *p, GstPad *pad, const char *description)
{
  GError *error = NULL;
  GstElement *bin = gst_parse_bin_from_description (description, TRUE, &error);
  if (!bin) {
    note_link_error (p, g_strdup_printf ("cannot make '%s': %s", description, error->message));
    g_clear_error (&error);
    return NULL;
  }
  gst_bin_add (GST_BIN (p->pipeline), bin);
  gst_element_sync_state_with_parent (bin);
  GstPad *sink = gst_element_get_static_pad (bin, "sink");
  if (gst_pad_link (pad, sink) != GST_PAD_LINK_OK)
    note_link_error (p, g_strdup_printf ("cannot link a stream to '%s'", description));
  gst_object_unref (sink);
  return bin;
}

static gboolean
is_video (GstPad *pad)
{
  GstCaps *caps = gst_pad_get_current_caps (pad);
  if (!caps)
    caps = gst_pad_query_caps (pad, NULL);
  gboolean video = caps && gst_caps_get_size (caps) > 0
      && !g_str_has_prefix (gst_structure_get_name (gst_caps_get_structure (caps, 0)), "audio/");
  gst_clear_caps (&caps);
  return video;
}

static void
decoded_pad_added (GstElement *decodebin, GstPad *pad, gpointer data)
{
  (void) decodebin;
  Player *p = data;
  /* without a display the automatic choice may end in a sink that fails
   * badly (the framebuffer's), so video has nowhere to go */
  gboolean shown = g_getenv ("DISPLAY") || g_getenv ("WAYLAND_DISPLAY");
  gboolean video = is_video (pad);
  if (video && !shown)
    printf ("no display: the video is decoded but not shown\n");
  gchar *sink = g_strdup_printf ("%s sync=%s",
      !video ? "audioconvert ! audioresample ! autoaudiosink"
      : shown ? "videoconvert ! videoscale ! autovideosink" : "fakesink",
      p->fast ? "false" : "true");
  add_after (p, pad, sink);
  g_free (sink);
}

static GstPadProbeReturn
hold_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) pad;
  (void) info;
  (void) data;
  return GST_PAD_PROBE_OK;
}

/* An export of a range drops what comes before the seek's flush: the
 * seek waits for the bin's first data, so nothing may hold it back, and
 * the muxer must not see it. */
static GstPadProbeReturn
before_seek_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) pad;
  (void) data;
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER)
    return GST_PAD_PROBE_DROP;
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP)
    return GST_PAD_PROBE_REMOVE;
  return GST_EVENT_TYPE (event) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

static void
demux_pad_added (GstElement *demux, GstPad *pad, gpointer data)
{
  (void) demux;
  Player *p = data;
  /* The muxer takes every pad before it starts, and what it writes stays:
   * it sees data once the bin has announced all pads, and for a range
   * only from the seek on (which comes after all pads). */
  if (p->exporting && (GST_CLOCK_TIME_IS_VALID (p->from) || GST_CLOCK_TIME_IS_VALID (p->to))) {
    gst_pad_add_probe (pad, (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER
            | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        before_seek_probe, NULL, NULL);
  } else if (p->exporting) {
    g_mutex_lock (&p->lock);
    g_ptr_array_add (p->held, gst_object_ref (pad));
    g_ptr_array_add (p->held, GUINT_TO_POINTER (gst_pad_add_probe (pad,
                GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, hold_probe, NULL, NULL)));
    g_mutex_unlock (&p->lock);
  }
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, watch_probe, p, NULL);
  if (p->exporting) {
    GstCaps *caps = gst_pad_get_current_caps (pad);
    if (!caps)
      caps = gst_pad_query_caps (pad, NULL);
    const char *parser = NULL;
    gboolean kept = caps && gst_caps_get_size (caps) > 0
        && recbin_matroska_keeps (gst_caps_get_structure (caps, 0), &parser);
    gboolean video = is_video (pad);
    gchar *text = caps ? gst_caps_to_string (caps) : g_strdup ("unknown");
    gst_clear_caps (&caps);
    if (!kept) {
      note_link_error (p, g_strdup_printf ("Matroska cannot hold a stream of %s", text));
      g_free (text);
      return;
    }
    g_free (text);
    GstPad *from = pad;
    GstElement *bin = parser ? add_after (p, pad, parser) : NULL;
    GstPad *bin_src = bin ? gst_element_get_static_pad (bin, "src") : NULL;
    if (bin_src)
      from = bin_src;
    GstPad *mux_pad = gst_element_request_pad_simple (p->mux, video ? "video_%u" : "audio_%u");
    if (!mux_pad || gst_pad_link (from, mux_pad) != GST_PAD_LINK_OK)
      note_link_error (p, g_strdup ("the Matroska muxer refused a stream"));
    if (mux_pad)
      gst_object_unref (mux_pad);
    if (bin_src)
      gst_object_unref (bin_src);
  } else if (p->fake) {
    add_after (p, pad, p->fast ? "fakesink sync=false" : "fakesink sync=true");
  } else {
    /* an element of its own, not in a parsed bin: its pads come later */
    GstElement *decoder = gst_element_factory_make ("decodebin3", NULL);
    GstPad *sink = decoder ? gst_element_get_static_pad (decoder, "sink") : NULL;
    if (decoder) {
      g_signal_connect (decoder, "pad-added", G_CALLBACK (decoded_pad_added), p);
      gst_bin_add (GST_BIN (p->pipeline), decoder);
      gst_element_sync_state_with_parent (decoder);
    }
    if (!sink || gst_pad_link (pad, sink) != GST_PAD_LINK_OK)
      note_link_error (p, g_strdup ("cannot decode a stream (no decodebin3?)"));
    if (sink)
      gst_object_unref (sink);
  }
}

static gboolean seek_range (Player *p);

/* Export, in the main thread once every pad is known: the range is
 * sought, or the data let through. */
static gboolean
release_held (gpointer data)
{
  Player *p = data;
  if (GST_CLOCK_TIME_IS_VALID (p->from) || GST_CLOCK_TIME_IS_VALID (p->to)) {
    if (!seek_range (p))
      return G_SOURCE_REMOVE;
  }
  g_mutex_lock (&p->lock);
  for (guint i = 0; i + 1 < p->held->len; i += 2)
    gst_pad_remove_probe (g_ptr_array_index (p->held, i),
        GPOINTER_TO_UINT (g_ptr_array_index (p->held, i + 1)));
  g_mutex_unlock (&p->lock);
  return G_SOURCE_REMOVE;
}

static void
demux_no_more_pads (GstElement *demux, gpointer data)
{
  (void) demux;
  Player *p = data;
  if (p->exporting)
    g_idle_add (release_held, p);
}

/* ---- progress on a terminal ---- */

static gboolean
show_progress (gpointer data)
{
  Player *p = data;
  g_mutex_lock (&p->lock);
  GstClockTime last = p->last;
  g_mutex_unlock (&p->lock);
  if (!GST_CLOCK_TIME_IS_VALID (last) || !p->playing)
    return G_SOURCE_CONTINUE;
  GstClockTime start = GST_CLOCK_TIME_IS_VALID (p->from) ? p->from : 0;
  GstClockTime end = GST_CLOCK_TIME_IS_VALID (p->to) ? MIN (p->to, p->duration) : p->duration;
  /* the longest stream may end a little after the index's stop */
  end = MAX (end, last);
  gchar *position = recbin_format_duration (last);
  gchar *total = recbin_format_duration (end);
  if (p->exporting) {
    double done = end > start && last > start ? (double) (last - start) / (double) (end - start)
        : 0.0;
    done = CLAMP (done, 0.0, 1.0);
    double elapsed = (double) (g_get_monotonic_time () - p->playing_since_us) / 1e6;
    double speed = elapsed > 0 && last > start ? (double) (last - start) / 1e9 / elapsed : 0.0;
    char bar[31];
    int filled = (int) (done * 30);
    memset (bar, '#', (size_t) filled);
    memset (bar + filled, '.', (size_t) (30 - filled));
    bar[30] = '\0';
    printf ("\r[%s] %3d%%  %s / %s  %.1fx ", bar, (int) (done * 100), position, total, speed);
  } else {
    printf ("\r%s / %s ", position, total);
  }
  fflush (stdout);
  g_free (total);
  g_free (position);
  return G_SOURCE_CONTINUE;
}

/* ---- the bus ---- */

static void
start_playing (Player *p)
{
  p->playing = TRUE;
  p->playing_since_us = g_get_monotonic_time ();
  if (gst_element_set_state (p->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    fail_once (p, recbin_fail ("the recording cannot be played"));
}

static gboolean
on_message (GstBus *bus, GstMessage *msg, gpointer data)
{
  (void) bus;
  Player *p = data;
  switch (GST_MESSAGE_TYPE (msg)) {
    case GST_MESSAGE_EOS:
      g_main_loop_quit (p->loop);
      break;
    case GST_MESSAGE_ERROR:{
      GError *error = NULL;
      gst_message_parse_error (msg, &error, NULL);
      if (p->tty && p->playing)
        printf ("\n");
      /* a sink that cannot write is about the output file */
      if (p->exporting && g_error_matches (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT))
        fail_once (p, recbin_fail ("cannot write the output: %s", error->message));
      else
        fail_once (p, recbin_fail ("%s (%s)", error->message,
                GST_OBJECT_NAME (GST_MESSAGE_SRC (msg))));
      g_clear_error (&error);
      break;
    }
    case GST_MESSAGE_ASYNC_DONE:
      if (p->playing)
        break;
      g_mutex_lock (&p->lock);
      gchar *link_error = g_strdup (p->link_error);
      g_mutex_unlock (&p->lock);
      if (link_error) {
        fail_once (p, recbin_fail ("%s", link_error));
        g_free (link_error);
        break;
      }
      /* playing: prerolled, the range is sought first */
      if (p->exporting || p->seek_sent
          || (!GST_CLOCK_TIME_IS_VALID (p->from) && !GST_CLOCK_TIME_IS_VALID (p->to)))
        start_playing (p);
      else
        seek_range (p);
      break;
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

/* A flushing accurate seek to the range, in recording time.  A muxer
 * passes no seek upstream, so an export seeks the playback bin itself. */
static gboolean
seek_range (Player *p)
{
  p->seek_sent = TRUE;
  g_mutex_lock (&p->lock);
  p->first = p->last = GST_CLOCK_TIME_NONE;
  g_mutex_unlock (&p->lock);
  if (gst_element_seek (p->exporting ? p->demux : p->pipeline, 1.0, GST_FORMAT_TIME,
          GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE, GST_SEEK_TYPE_SET,
          GST_CLOCK_TIME_IS_VALID (p->from) ? p->from : 0,
          GST_CLOCK_TIME_IS_VALID (p->to) ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
          GST_CLOCK_TIME_IS_VALID (p->to) ? p->to : GST_CLOCK_TIME_NONE))
    return TRUE;
  fail_once (p, recbin_fail ("the playback bin cannot seek to the range"));
  return FALSE;
}

static gboolean
on_signal (gpointer data)
{
  Player *p = data;
  if (p->tty && p->playing)
    printf ("\n");
  fail_once (p, recbin_fail ("interrupted"));
  return G_SOURCE_CONTINUE;
}

/* The recording's length as the index knows it. */
static GstClockTime
recording_duration (StrandelEntry *entry)
{
  StrandelRecordingInfo *info = strandel_get_recording_info (entry);
  if (!info)
    return GST_CLOCK_TIME_NONE;
  gint64 start = recbin_timeval_us (&info->start), end = recbin_timeval_us (&info->stop);
  for (guint i = info->n_blocks; end < 0 && i > 0; i--)
    end = recbin_timeval_us (&info->blocks[i - 1].stop);
  strandel_recording_info_free (info);
  return recbin_span (start, end < 0 ? start : end);
}

/* Checks that what played is the range asked for. */
static int
check_range (Player *p)
{
  g_mutex_lock (&p->lock);
  GstClockTime first = p->first, last = p->last;
  g_mutex_unlock (&p->lock);
  if (!GST_CLOCK_TIME_IS_VALID (first))
    return recbin_fail ("nothing was played");
  gboolean from_off = GST_CLOCK_TIME_IS_VALID (p->from)
      && (first + RANGE_SLACK < p->from || first > p->from + RANGE_SLACK);
  gboolean to_off = GST_CLOCK_TIME_IS_VALID (p->to) && p->to < p->duration
      && (last > p->to + RANGE_SLACK || last + RANGE_SLACK < p->to);
  if (from_off || to_off) {
    gchar *a = recbin_format_duration (first), *b = recbin_format_duration (last);
    int status = recbin_fail ("the playback bin did not seek to the range: it played %s to %s",
        a, b);
    g_free (b);
    g_free (a);
    return status;
  }
  return RECBIN_OK;
}

/* Plays or exports @id; the exit status. */
static int
run (Player *p, const char *id, const char *disk)
{
  int status = RECBIN_OK;
  StrandelEntry *entry = recbin_open_recording (id, disk, &status);
  if (!entry)
    return status;
  p->duration = recording_duration (entry);
  g_object_unref (entry);
  if (GST_CLOCK_TIME_IS_VALID (p->from) && p->from >= p->duration) {
    gchar *from = recbin_format_duration (p->from), *length = recbin_format_duration (p->duration);
    int status = recbin_fail ("--from %s is not before the recording's end (%s)", from, length);
    g_free (length);
    g_free (from);
    return status;
  }

  p->demux = gst_element_factory_make ("recordingdemuxbin", NULL);
  g_object_set (p->demux, "recording-id", id, NULL);
  if (disk)
    g_object_set (p->demux, "disk-id", disk, NULL);
  gst_bin_add (GST_BIN (p->pipeline), p->demux);
  g_signal_connect (p->demux, "pad-added", G_CALLBACK (demux_pad_added), p);
  g_signal_connect (p->demux, "no-more-pads", G_CALLBACK (demux_no_more_pads), p);

  p->loop = g_main_loop_new (NULL, FALSE);
  GstBus *bus = gst_element_get_bus (p->pipeline);
  gst_bus_add_watch (bus, on_message, p);
  guint sigint = g_unix_signal_add (SIGINT, on_signal, p);
  guint sigterm = g_unix_signal_add (SIGTERM, on_signal, p);
  p->tty = isatty (STDOUT_FILENO);
  if (p->tty)
    p->progress = g_timeout_add (250, show_progress, p);

  recbin_clear_reason ();
  if (gst_element_set_state (p->pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    /* an error on the bus may say more */
    GstMessage *msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    if (msg) {
      on_message (bus, msg, p);
      gst_message_unref (msg);
    } else {
      p->status = recbin_fail ("recording '%s' cannot be opened for playback", id);
    }
  } else {
    g_main_loop_run (p->loop);
  }
  if (p->tty && p->playing && p->status == RECBIN_OK) {
    show_progress (p);
    printf ("\n");
  }
  gst_element_set_state (p->pipeline, GST_STATE_NULL);
  if (p->progress)
    g_source_remove (p->progress);
  g_source_remove (sigint);
  g_source_remove (sigterm);
  gst_bus_remove_watch (bus);
  gst_object_unref (bus);
  g_main_loop_unref (p->loop);
  if (p->status == RECBIN_OK)
    p->status = check_range (p);
  return p->status;
}

static void
player_init (Player *p, gboolean exporting)
{
  memset (p, 0, sizeof *p);
  g_mutex_init (&p->lock);
  p->exporting = exporting;
  p->first = p->last = GST_CLOCK_TIME_NONE;
  p->pipeline = gst_pipeline_new (exporting ? "recbin-export" : "recbin-play");
}

static void
player_clear (Player *p)
{
  gst_object_unref (p->pipeline);
  if (p->held) {
    for (guint i = 0; i < p->held->len; i += 2)
      gst_object_unref (g_ptr_array_index (p->held, i));
    g_ptr_array_unref (p->held);
  }
  g_free (p->link_error);
  g_mutex_clear (&p->lock);
}

/* ---- the commands ---- */

#define RANGE_OPTIONS(disk, from, to) \
  {"disk", 'd', 0, G_OPTION_ARG_STRING, (disk), "The recording's disk (default: any)", "D"}, \
  {"from", 0, 0, G_OPTION_ARG_STRING, (from), \
    "Start at this recording time (seconds or H:MM:SS.mmm)", "T"}, \
  {"to", 0, 0, G_OPTION_ARG_STRING, (to), "End at this recording time", "T"}

int
recbin_play (int argc, char **argv)
{
  gchar *disk = NULL, *from = NULL, *to = NULL, *sink = NULL;
  gboolean fast = FALSE;
  GOptionEntry entries[] = {
    RANGE_OPTIONS (&disk, &from, &to),
    {"fast", 0, 0, G_OPTION_ARG_NONE, &fast, "As fast as possible, without the clock", NULL},
    {"sink", 0, 0, G_OPTION_ARG_STRING, &sink, "auto (decode, show and play; default) or fake",
      "auto|fake"},
    {NULL}
  };
  int status = recbin_parse (&argc, &argv, "ID",
      "Plays the recording as one continuous stream, or the range --from/--to of it in "
      "recording time; prints the range that played.", entries, 1);
  GstClockTime start = GST_CLOCK_TIME_NONE, stop = GST_CLOCK_TIME_NONE;
  if (status == RECBIN_OK)
    status = recbin_parse_range (from, to, &start, &stop);
  if (status == RECBIN_OK && sink && strcmp (sink, "auto") != 0 && strcmp (sink, "fake") != 0)
    status = recbin_usage ("bad --sink '%s': give auto or fake", sink);
  if (status == RECBIN_OK && !recbin_init_gstreamer (TRUE))
    status = RECBIN_FAILED;
  if (status == RECBIN_OK) {
    Player p;
    player_init (&p, FALSE);
    p.fake = sink && strcmp (sink, "fake") == 0;
    p.fast = fast;
    p.from = start;
    p.to = stop;
    status = run (&p, argv[1], disk);
    if (status == RECBIN_OK) {
      gchar *a = recbin_format_duration (p.first), *b = recbin_format_duration (p.last);
      printf ("played %s to %s\n", a, b);
      g_free (b);
      g_free (a);
    }
    player_clear (&p);
  }
  g_free (sink);
  g_free (to);
  g_free (from);
  g_free (disk);
  return status;
}

/* Where the export writes until it is complete: a file of its own beside
 * @out, so a failed export leaves neither half a file nor a damaged older
 * one; a device or pipe given with --force is written directly.  NULL
 * (reported) when @out may not be written. */
static gchar *
output_target (const char *out, gboolean force, gboolean *direct)
{
  GStatBuf st;
  *direct = FALSE;
  if (g_stat (out, &st) == 0) {
    if (!force) {
      recbin_fail ("'%s' exists; --force replaces it", out);
      return NULL;
    }
    if (S_ISDIR (st.st_mode)) {
      recbin_fail ("'%s' is a folder", out);
      return NULL;
    }
    if (!S_ISREG (st.st_mode)) {
      *direct = TRUE;
      return g_strdup (out);
    }
  }
  gchar *partial = g_strdup_printf ("%s.XXXXXX", out);
  int fd = g_mkstemp (partial);
  if (fd < 0) {
    recbin_fail ("cannot write '%s': %s", out, g_strerror (errno));
    g_free (partial);
    return NULL;
  }
  close (fd);
  return partial;
}

int
recbin_export (int argc, char **argv)
{
  gchar *disk = NULL, *from = NULL, *to = NULL;
  gboolean force = FALSE;
  GOptionEntry entries[] = {
    RANGE_OPTIONS (&disk, &from, &to),
    {"force", 'f', 0, G_OPTION_ARG_NONE, &force, "Replace OUT.mkv if it exists", NULL},
    {NULL}
  };
  int status = recbin_parse (&argc, &argv, "ID OUT.mkv",
      "Writes the recording, or the range --from/--to of it, into one continuous Matroska "
      "file without re-encoding.", entries, 2);
  GstClockTime start = GST_CLOCK_TIME_NONE, stop = GST_CLOCK_TIME_NONE;
  if (status == RECBIN_OK)
    status = recbin_parse_range (from, to, &start, &stop);
  if (status == RECBIN_OK && !recbin_init_gstreamer (TRUE))
    status = RECBIN_FAILED;
  const char *out = status == RECBIN_OK ? argv[2] : NULL;
  gboolean direct = FALSE;
  gchar *target = out ? output_target (out, force, &direct) : NULL;
  if (out && !target)
    status = RECBIN_FAILED;
  if (status == RECBIN_OK) {
    Player p;
    player_init (&p, TRUE);
    p.fast = TRUE;
    p.from = start;
    p.to = stop;
    p.held = g_ptr_array_new ();
    p.mux = gst_element_factory_make ("matroskamux", NULL);
    GstElement *sink = gst_element_factory_make ("filesink", NULL);
    if (!p.mux || !sink) {
      status = recbin_fail ("no element %s", p.mux ? "filesink" : "matroskamux");
      gst_clear_object (&p.mux);
      gst_clear_object (&sink);
    } else {
      g_object_set (p.mux, "writing-app", "recbin", NULL);
      g_object_set (sink, "location", target, "sync", FALSE, NULL);
      gst_bin_add_many (GST_BIN (p.pipeline), p.mux, sink, NULL);
      gst_element_link (p.mux, sink);
      status = run (&p, argv[1], disk);
    }
    if (status == RECBIN_OK && !direct && g_rename (target, out) != 0)
      status = recbin_fail ("cannot write '%s': %s", out, g_strerror (errno));
    if (status == RECBIN_OK) {
      gchar *a = recbin_format_duration (p.first), *b = recbin_format_duration (p.last);
      printf ("exported %s to %s of '%s' into %s\n", a, b, argv[1], out);
      g_free (b);
      g_free (a);
    }
    player_clear (&p);
  }
  if (target && !direct && status != RECBIN_OK)
    g_unlink (target);
  g_free (target);
  g_free (to);
  g_free (from);
  g_free (disk);
  return status;
}
