/* recbin play: a recording through recordingdemuxbin to sinks.
 *
 * A range is played as an application does it: PAUSED, a flushing accurate
 * seek in recording time once prerolled, then PLAYING.  What reached the
 * outputs is watched in recording time, so the end reports the range that
 * really played, and a range that the playback bin did not honour is a
 * failure, not a silently different result. */
#include "recbin.h"

#include <glib-unix.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* How far the first and last data may lie from a requested range: a frame
 * or an audio buffer at the edges. */
#define RANGE_SLACK (250 * GST_MSECOND)
/* How far before the newest data --live starts. */
#define LIVE_LEAD (3 * GST_SECOND)

typedef struct {
  GMainLoop *loop;
  GstElement *pipeline;
  GstElement *demux;
  gboolean fake;
  gboolean fast;
  gboolean follow; /* wait at the newest data of a recording being written */
  gboolean live; /* start LIVE_LEAD before the newest data; implies follow */
  GstClockTime from, to; /* the range asked for, NONE where not */
  GstClockTime duration; /* the recording's, from the index */
  int status;
  gboolean seek_sent;
  gboolean playing;
  gboolean tty;
  guint progress;

  /* what left the playback bin, in recording time; lock guards these */
  GMutex lock;
  GstClockTime first;
  GstClockTime last;
  gchar *link_error;
  /* the playback bin's streams, and how many of them reached a sink
   * through their decoder; all_pads once the bin said "no-more-pads" */
  guint streams, outputs;
  gboolean all_pads;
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
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
    if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) == GST_EVENT_FLUSH_STOP)
      g_object_set_data (G_OBJECT (pad), "recbin-flushed", GINT_TO_POINTER (1));
    return GST_PAD_PROBE_OK;
  }
  /* once the range is sought, what a pad still had on its way before the
   * seek's flush reached it is not of the range (a decoder's queues hold
   * some) */
  g_mutex_lock (&p->lock);
  gboolean stale = p->seek_sent && !g_object_get_data (G_OBJECT (pad), "recbin-flushed");
  g_mutex_unlock (&p->lock);
  if (stale)
    return GST_PAD_PROBE_OK;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  GstEvent *event = gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0);
  if (!event)
    return GST_PAD_PROBE_OK;
  const GstSegment *segment;
  gst_event_parse_segment (event, &segment);
  GstClockTime pts = GST_BUFFER_PTS (buffer);
  GstClockTime start = gst_segment_to_stream_time (segment, GST_FORMAT_TIME, pts);
  GstClockTime end = GST_CLOCK_TIME_IS_VALID (start) && GST_BUFFER_DURATION_IS_VALID (buffer)
      ? start + GST_BUFFER_DURATION (buffer)
      : start;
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
  g_autoptr (GError) error = NULL;
  GstElement *bin = gst_parse_bin_from_description (description, TRUE, &error);
  if (!bin) {
    note_link_error (p, g_strdup_printf ("cannot make '%s': %s", description, error->message));
    return NULL;
  }
  gst_bin_add (GST_BIN (p->pipeline), bin);
  gst_element_sync_state_with_parent (bin);
  g_autoptr (GstPad) sink = gst_element_get_static_pad (bin, "sink");
  if (gst_pad_link (pad, sink) != GST_PAD_LINK_OK)
    note_link_error (p, g_strdup_printf ("cannot link a stream to '%s'", description));
  return bin;
}

static gboolean
is_video (GstPad *pad)
{
  g_autoptr (GstCaps) caps = gst_pad_get_current_caps (pad);
  if (!caps)
    caps = gst_pad_query_caps (pad, NULL);
  return caps && gst_caps_get_size (caps) > 0
      && !g_str_has_prefix (gst_structure_get_name (gst_caps_get_structure (caps, 0)), "audio/");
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
  g_autofree gchar *sink = g_strdup_printf ("%s sync=%s",
      !video      ? "audioconvert ! audioresample ! autoaudiosink"
          : shown ? "videoconvert ! videoscale ! autovideosink"
                  : "fakesink",
      p->fast ? "false" : "true");
  add_after (p, pad, sink);
  g_mutex_lock (&p->lock);
  p->outputs++;
  g_mutex_unlock (&p->lock);
}

static void
demux_no_more_pads (GstElement *demux, gpointer data)
{
  (void) demux;
  Player *p = data;
  g_mutex_lock (&p->lock);
  p->all_pads = TRUE;
  g_mutex_unlock (&p->lock);
}

static void
demux_pad_added (GstElement *demux, GstPad *pad, gpointer data)
{
  (void) demux;
  Player *p = data;
  gst_pad_add_probe (pad,
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH), watch_probe,
      p, NULL);
  if (p->fake) {
    add_after (p, pad, p->fast ? "fakesink sync=false" : "fakesink sync=true");
  } else {
    g_mutex_lock (&p->lock);
    p->streams++;
    g_mutex_unlock (&p->lock);
    /* an element of its own, not in a parsed bin: its pads come later */
    GstElement *decoder = gst_element_factory_make ("decodebin3", NULL);
    g_autoptr (GstPad) sink = decoder ? gst_element_get_static_pad (decoder, "sink") : NULL;
    if (decoder) {
      g_signal_connect (decoder, "pad-added", G_CALLBACK (decoded_pad_added), p);
      gst_bin_add (GST_BIN (p->pipeline), decoder);
      gst_element_sync_state_with_parent (decoder);
    }
    if (!sink || gst_pad_link (pad, sink) != GST_PAD_LINK_OK)
      note_link_error (p, g_strdup ("cannot decode a stream (no decodebin3?)"));
  }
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
  GstClockTime end = GST_CLOCK_TIME_IS_VALID (p->to) ? MIN (p->to, p->duration) : p->duration;
  /* the longest stream may end a little after the index's stop */
  end = MAX (end, last);
  g_autofree gchar *position = recbin_format_duration (last);
  g_autofree gchar *total = recbin_format_duration (end);
  printf ("\r%s / %s ", position, total);
  fflush (stdout);
  return G_SOURCE_CONTINUE;
}

/* ---- the bus ---- */

static gboolean seek_range (Player *p);

static void
start_playing (Player *p)
{
  p->playing = TRUE;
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
    case GST_MESSAGE_ERROR: {
      g_autoptr (GError) error = NULL;
      gst_message_parse_error (msg, &error, NULL);
      if (p->tty && p->playing)
        printf ("\n");
      fail_once (p,
          recbin_fail ("%s (%s)", error->message, GST_OBJECT_NAME (GST_MESSAGE_SRC (msg))));
      break;
    }
    case GST_MESSAGE_ASYNC_DONE: {
      if (p->playing)
        break;
      g_mutex_lock (&p->lock);
      g_autofree gchar *link_error = g_strdup (p->link_error);
      /* The bin has prerolled, but a decoder may not have its output yet:
       * its sink, added then, prerolls and completes PAUSED again.  A seek
       * before would catch the decoder half set up. */
      const gboolean decoding = !p->fake && (!p->all_pads || p->outputs < p->streams);
      g_mutex_unlock (&p->lock);
      if (link_error) {
        fail_once (p, recbin_fail ("%s", link_error));
        break;
      }
      if (decoding)
        break;
      /* playing: prerolled, the range is sought first */
      if (p->seek_sent || (!GST_CLOCK_TIME_IS_VALID (p->from) && !GST_CLOCK_TIME_IS_VALID (p->to)))
        start_playing (p);
      else
        seek_range (p);
      break;
    }
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

/* A flushing accurate seek to the range, in recording time: decoders get
 * the keyframe before the start and show from the start on.  It goes to
 * the playback bin, which serves it for every stream; sent to the
 * pipeline, it would go up every sink's branch, and one that cannot pass
 * it (an audio sink without a device behind it) fails the whole seek. */
static gboolean
seek_range (Player *p)
{
  g_mutex_lock (&p->lock);
  p->seek_sent = TRUE;
  p->first = p->last = GST_CLOCK_TIME_NONE;
  g_mutex_unlock (&p->lock);
  if (gst_element_seek (p->demux, 1.0, GST_FORMAT_TIME,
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

/* The recording's length as the index knows it; with @newest, for a
 * recording being written, how far it has come by now (its newest data). */
static GstClockTime
recording_duration (StrandelEntry *entry, GstClockTime *newest)
{
  g_autoptr (StrandelRecordingInfo) info = strandel_get_recording_info (entry);
  if (!info)
    return GST_CLOCK_TIME_NONE;
  gint64 start = recbin_timeval_us (&info->start), end = recbin_timeval_us (&info->stop);
  const gboolean open = end < 0;
  for (guint i = info->n_blocks; end < 0 && i > 0; i--)
    end = recbin_timeval_us (&info->blocks[i - 1].stop);
  GstClockTime duration = recbin_span (start, end < 0 ? start : end);
  if (newest)
    *newest = open ? recbin_span (start, MAX (start, g_get_real_time ())) : duration;
  return duration;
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
  /* --live starts at a time of the clock, not at a frame */
  from_off = from_off && !(p->live && first > p->from);
  gboolean to_off = GST_CLOCK_TIME_IS_VALID (p->to) && p->to < p->duration
      && (last > p->to + RANGE_SLACK || last + RANGE_SLACK < p->to);
  if (from_off || to_off) {
    g_autofree gchar *a = recbin_format_duration (first);
    g_autofree gchar *b = recbin_format_duration (last);
    return recbin_fail ("the playback bin did not seek to the range: it played %s to %s", a, b);
  }
  return RECBIN_OK;
}

/* Plays or exports @id; the exit status. */
static int
run (Player *p, const char *id, const char *disk)
{
  int status = RECBIN_OK;
  g_autoptr (StrandelEntry) entry = recbin_open_recording (id, disk, &status);
  if (!entry)
    return status;
  GstClockTime newest = 0;
  p->duration = recording_duration (entry, &newest);
  g_clear_object (&entry);
  if (p->live)
    p->from = newest > LIVE_LEAD ? newest - LIVE_LEAD : 0;
  /* a recording being followed ends later than the index says now */
  if (GST_CLOCK_TIME_IS_VALID (p->from) && p->from >= p->duration && !p->follow) {
    g_autofree gchar *from = recbin_format_duration (p->from);
    g_autofree gchar *length = recbin_format_duration (p->duration);
    return recbin_fail ("--from %s is not before the recording's end (%s)", from, length);
  }

  p->demux = gst_element_factory_make ("recordingdemuxbin", NULL);
  g_object_set (p->demux, "recording-id", id, "follow", p->follow, NULL);
  if (disk)
    g_object_set (p->demux, "disk-id", disk, NULL);
  gst_bin_add (GST_BIN (p->pipeline), p->demux);
  g_signal_connect (p->demux, "pad-added", G_CALLBACK (demux_pad_added), p);
  g_signal_connect (p->demux, "no-more-pads", G_CALLBACK (demux_no_more_pads), p);

  p->loop = g_main_loop_new (NULL, FALSE);
  g_autoptr (GstBus) bus = gst_element_get_bus (p->pipeline);
  gst_bus_add_watch (bus, on_message, p);
  guint sigint = g_unix_signal_add (SIGINT, on_signal, p);
  guint sigterm = g_unix_signal_add (SIGTERM, on_signal, p);
  p->tty = isatty (STDOUT_FILENO);
  if (p->tty)
    p->progress = g_timeout_add (250, show_progress, p);

  recbin_clear_reason ();
  if (gst_element_set_state (p->pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    /* an error on the bus may say more */
    g_autoptr (GstMessage) msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    if (msg) {
      on_message (bus, msg, p);
    } else {
      g_autofree gchar *shown = recbin_display (id);
      p->status = recbin_fail ("recording '%s' cannot be opened for playback", shown);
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
  g_main_loop_unref (p->loop);
  if (p->status == RECBIN_OK)
    p->status = check_range (p);
  return p->status;
}

static void
player_init (Player *p)
{
  memset (p, 0, sizeof *p);
  g_mutex_init (&p->lock);
  p->first = p->last = GST_CLOCK_TIME_NONE;
  p->pipeline = gst_pipeline_new ("recbin-play");
}

static void
player_clear (Player *p)
{
  gst_object_unref (p->pipeline);
  g_free (p->link_error);
  g_mutex_clear (&p->lock);
}

/* ---- the commands ---- */

int
recbin_play (int argc, char **argv)
{
  g_autofree gchar *id = NULL;
  g_autofree gchar *disk = NULL;
  g_autofree gchar *from = NULL;
  g_autofree gchar *to = NULL;
  g_autofree gchar *sink = NULL;
  gboolean fast = FALSE, utc = FALSE, by_option = FALSE, follow = FALSE, live = FALSE;
  GOptionEntry entries[] = {{"disk", 'd', 0, G_OPTION_ARG_STRING, &disk,
                                "The recording's disk (default: any)", "D"},
      {"from", 0, 0, G_OPTION_ARG_STRING, &from,
          "Start here: an offset into the recording or a wall-clock time", "T"},
      {"to", 0, 0, G_OPTION_ARG_STRING, &to,
          "End here: an offset into the recording or a wall-clock time", "T"},
      {"fast", 0, 0, G_OPTION_ARG_NONE, &fast, "As fast as possible, without the clock", NULL},
      {"follow", 0, 0, G_OPTION_ARG_NONE, &follow,
          "A recording still being written: wait at its newest data for more instead of "
          "ending, until it is finished",
          NULL},
      {"live", 0, 0, G_OPTION_ARG_NONE, &live,
          "Follow, starting 3 s before the newest data (not with --from)", NULL},
      {"sink", 0, 0, G_OPTION_ARG_STRING, &sink, "auto (decode, show and play; default) or fake",
          "auto|fake"},
      {"utc", 0, 0, G_OPTION_ARG_NONE, &utc, "Times in UTC, not local time", NULL}, {NULL}};
  int status = recbin_parse (&argc, &argv, "ID|TIME",
      "Plays the recording as one continuous stream, or the range --from/--to of it; prints "
      "the range that played, in recording time.  A wall-clock time in place of ID (not with "
      "--id) plays the recording that holds it, from that time unless --from says otherwise. "
      " " RECBIN_WHEN_RULE,
      entries, 1, &id, &by_option);
  RecbinRequest request = {0};
  if (status == RECBIN_OK)
    status = recbin_request_parse (id, by_option, from, to, &request);
  if (status == RECBIN_OK && sink && strcmp (sink, "auto") != 0 && strcmp (sink, "fake") != 0) {
    g_autofree gchar *shown = recbin_display (sink);
    status = recbin_usage ("bad --sink '%s': give auto or fake", shown);
  }
  if (status == RECBIN_OK && live && from)
    status = recbin_usage ("--live starts at the newest data: give no --from with it");
  if (status == RECBIN_OK && !recbin_init_gstreamer (TRUE))
    status = RECBIN_FAILED;
  RecbinTarget target = {0};
  if (status == RECBIN_OK)
    status = recbin_request_resolve (&request, disk, utc, &target);
  if (status == RECBIN_OK) {
    Player p;
    player_init (&p);
    p.fake = sink && strcmp (sink, "fake") == 0;
    p.fast = fast;
    p.follow = follow || live;
    p.live = live;
    p.from = target.from;
    p.to = target.to;
    status = run (&p, target.id, target.disk);
    if (status == RECBIN_OK) {
      g_autofree gchar *a = recbin_format_duration (p.first);
      g_autofree gchar *b = recbin_format_duration (p.last);
      printf ("played %s to %s\n", a, b);
    }
    player_clear (&p);
  }
  recbin_target_clear (&target);
  return status;
}
