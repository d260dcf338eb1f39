/* recbin record: live test sources, or any URI, into a new recording.
 *
 * The bin's pads can be requested from READY on only, and the streams of
 * a URI appear while the pipeline runs; so each stream of a URI is held in
 * a queue after its parser until every source has announced all of its
 * streams and each stream's caps have come, then all pads are requested
 * and linked at once: the bin's start barrier needs every stream before
 * the first buffer goes through.  What is kept as it comes is decided by
 * those caps and matroskamux's pad templates, the muxer inside the bin.
 *
 * A source on the network can be lost: it fails, it ends (a live stream
 * has no end of its own), or it stops giving data.  Its recording is then
 * finished at its last data - the streams get their end of stream where
 * they enter the pipeline, so what they still hold reaches the bin - and
 * the tool connects again after a wait that doubles from 1 s to 30 s.
 * Each connection is a pipeline and a recording of its own: ID, ID-2,
 * ID-3, ... so the time without a source is the gap between two
 * recordings.  A file is read once. */
#include "recbin.h"

#include <glib-unix.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

/* How long the bin may take to finish after the end was asked for. */
#define FINISH_TIMEOUT_S 15
/* How long a URI may take to announce its streams. */
#define START_TIMEOUT_S 20
/* How long the other streams wait for the caps of one that has none yet,
 * once every parser has let data through. */
#define CAPS_GRACE_S 2
/* How long the recording of a lost source may take to finish its data;
 * after that the pipeline stops where it is, which finishes it too. */
#define DRAIN_TIMEOUT_S 5
/* A network source that gives no data for this long, while nothing waits
 * in front of the bin (a bin that is busy holds its source back), is
 * lost: a connection that breaks without a word (a cable pulled under
 * RTSP over TCP) ends no other way. */
#define STALL_S 10
/* The longest wait before a reconnection; it starts at 1 s again after a
 * connection that lasted at least as long. */
#define RECONNECT_MAX_WAIT_S 30
/* A source's warning is held this long after data came, since data it
 * still held (a jitter buffer's latency) may follow it: one that more data
 * follows is shown as it is, one that the loss of the source follows
 * names the loss. */
#define WARNING_HOLD_US (2 * G_USEC_PER_SEC)

typedef struct _Recorder Recorder;

/* A run of the command: one recording at a time, and for a network URI
 * the next one after its source was lost.  Main thread only. */
typedef struct {
  GMainLoop *loop;
  const char *id; /* --id: the first recording's, the stem of the others */
  const char *disk;
  guint split;
  const char *uri; /* NULL for the test sources */
  const char *source_name;
  gboolean utc;
  gboolean network; /* a source that can be lost */
  gboolean reconnect; /* ... and is connected again when it is */
  Recorder *current; /* NULL during a wait before a reconnection */
  gboolean stopping; /* asked to end: no recording after this one */
  guint wait; /* the wait before a reconnection */
  guint duration_timeout;
  GPtrArray *made; /* the ids of the recordings made, in order */
} Session;

/* A stream of a URI.  The fields up to probe are set when its parser's pad
 * appears; caps under the recorder's lock, from the streaming thread; the
 * rest in the main thread when the streams are linked. */
typedef struct {
  Recorder *recorder;
  GstElement *parser; /* the parsebin whose pad it is */
  GstElement *queue; /* holds the stream until it is linked */
  GstPad *held; /* the queue's src pad, blocked until linked */
  gulong probe;
  GstCaps *caps;
  gboolean video;
  GstElement *tail; /* links its "src" pad to the bin */
} Stream;

/* A source's warning that waits to be shown or to name the loss. */
typedef struct {
  gchar *message;
  gchar *element;
  gint64 at_us; /* monotonic */
} HeldWarning;

/* One connection and its recording. */
struct _Recorder {
  Session *session;
  GMainLoop *loop;
  GstElement *pipeline;
  GstElement *rec;
  const char *id;
  const char *disk;
  const char *uri; /* NULL for the test sources */
  gboolean utc;
  gboolean later; /* a reconnection, not the first connection */
  int status;
  gboolean ready; /* the bin took the id and the disk */
  gboolean done; /* the loop ends: set with its quit */
  gboolean ending; /* EOS sent or the end forced */
  gboolean aborted;
  gboolean refused; /* the bin could not make the recording */
  gchar *refusal; /* ... its error, when the run decides */
  gchar *lost; /* why the source was lost, once it was */
  gboolean finite; /* the source knows its duration: its end is the end */
  gint64 linked_us; /* monotonic time of the link */
  guint printed; /* blocks printed so far */
  guint finish_timeout;
  guint start_timeout; /* URI only */
  guint tick; /* network: held warnings, the stall watch */
  GstElement *source; /* the urisourcebin */
  GPtrArray *held_warnings; /* HeldWarning, main thread only */

  /* URI streams; lock guards what the streaming threads touch */
  GMutex lock;
  GPtrArray *streams;
  GPtrArray *inlets; /* the sink pads that the parsers' pads feed */
  gint64 last_data_us; /* monotonic time of the latest buffer of a stream */
  guint parsers; /* parsebins made */
  guint parsers_flowing; /* ... that have sent data on a pad */
  gboolean source_done; /* the source has all its pads */
  gboolean source_has_more; /* its pads come and go: it says when all are there */
  gboolean linked;
  gboolean link_scheduled;
  guint caps_grace; /* the timeout that waits for missing caps */
  gchar *setup_error; /* a stream that cannot be recorded */
};

static void
stream_free (gpointer data)
{
  Stream *s = data;
  if (s->held)
    gst_object_unref (s->held);
  gst_clear_caps (&s->caps);
  g_free (s);
}

static void
held_warning_free (gpointer data)
{
  HeldWarning *w = data;
  g_free (w->message);
  g_free (w->element);
  g_free (w);
}

/* The disk's policy limits the size or the age of its recordings: a
 * clean-up runs at the start and after each block. */
static gboolean clean_at_blocks;

static void
start_cleanups (const char *disk)
{
  StrandelRetentionPolicy policy;
  if (!strandel_get_retention_policy (disk, &policy))
    return;
  clean_at_blocks = policy.max_bytes || policy.max_age_seconds;
  if (clean_at_blocks || policy.min_free_bytes || policy.min_free_percent)
    strandel_cleanup_async (disk, NULL, NULL);
}

static gboolean
is_linked (Recorder *r)
{
  g_mutex_lock (&r->lock);
  gboolean linked = r->linked;
  g_mutex_unlock (&r->lock);
  return linked;
}

/* ---- the end ---- */

/* Ends the main loop's run for this recording. */
static void
period_done (Recorder *r)
{
  r->done = TRUE;
  g_main_loop_quit (r->loop);
}

static gboolean
finish_timed_out (gpointer data)
{
  Recorder *r = data;
  r->finish_timeout = 0;
  r->status = recbin_fail ("the recording did not finish within %d s; it was stopped as it was",
      FINISH_TIMEOUT_S);
  period_done (r);
  return G_SOURCE_REMOVE;
}

/* Ends the recording as a Ctrl-C does: EOS, and the bin's EOS ends the
 * loop once the last block and the entry are finished. */
static void
end_recording (Recorder *r)
{
  if (r->ending)
    return;
  r->ending = TRUE;
  g_mutex_lock (&r->lock);
  gboolean waiting = r->streams && !r->linked;
  g_mutex_unlock (&r->lock);
  if (waiting) {
    /* nothing reached the bin yet: there is nothing to finish */
    period_done (r);
    return;
  }
  gst_element_send_event (r->pipeline, gst_event_new_eos ());
  r->finish_timeout = g_timeout_add_seconds (FINISH_TIMEOUT_S, finish_timed_out, r);
}

static void
push_eos (GstElement *pipeline, gpointer data)
{
  (void) pipeline;
  gst_pad_send_event (GST_PAD (data), gst_event_new_eos ());
}

static gboolean
drain_timed_out (gpointer data)
{
  Recorder *r = data;
  r->finish_timeout = 0;
  period_done (r);
  return G_SOURCE_REMOVE;
}

/* Shows the held warnings that more data followed (all of them with
 * @all): they were no loss of the source. */
static void
show_held_warnings (Recorder *r, gboolean all)
{
  g_mutex_lock (&r->lock);
  gint64 last = r->last_data_us;
  g_mutex_unlock (&r->lock);
  while (r->held_warnings->len) {
    HeldWarning *w = g_ptr_array_index (r->held_warnings, 0);
    if (!all && last <= w->at_us + WARNING_HOLD_US)
      break;
    fprintf (stderr, "recbin record: warning: %s (%s)\n", w->message, w->element);
    g_ptr_array_remove_index (r->held_warnings, 0);
  }
}

/* What names the loss of the source that @message reports.  A warning of
 * the source that no data followed is the start of the loss and says more
 * than the error after it: an RTSP source says "Could not read from
 * resource." when the server goes, then fails its own attempt to
 * reconnect with "Could not open resource for reading and writing.". */
static gchar *
loss_cause (Recorder *r, const char *message)
{
  show_held_warnings (r, FALSE);
  gchar *cause = g_strdup (r->held_warnings->len
          ? ((HeldWarning *) g_ptr_array_index (r->held_warnings, 0))->message
          : message);
  g_ptr_array_set_size (r->held_warnings, 0);
  return cause;
}

/* The source is lost, by @message: the recording ends at its last data. */
static void
source_lost (Recorder *r, const char *message)
{
  if (r->lost)
    return;
  r->lost = loss_cause (r, message);
  if (!is_linked (r)) {
    period_done (r);
    return;
  }
  /* the end of stream goes in where each stream enters the pipeline, so
   * that what its queue, parser or encoder still holds is recorded; a
   * thread of its own sends it, since the thread that feeds a queue may
   * hold its pad while the queue is full */
  r->ending = TRUE;
  g_mutex_lock (&r->lock);
  for (guint i = 0; i < r->inlets->len; i++)
    gst_element_call_async (r->pipeline, push_eos,
        gst_object_ref (g_ptr_array_index (r->inlets, i)), gst_object_unref);
  g_mutex_unlock (&r->lock);
  if (r->finish_timeout)
    g_source_remove (r->finish_timeout);
  r->finish_timeout = g_timeout_add_seconds (DRAIN_TIMEOUT_S, drain_timed_out, r);
}

/* Whether nothing waits in the queues in front of the bin. */
static gboolean
nothing_queued (Recorder *r)
{
  g_autoptr (GPtrArray) queues = g_ptr_array_new_with_free_func (gst_object_unref);
  g_mutex_lock (&r->lock);
  for (guint i = 0; i < r->streams->len; i++)
    g_ptr_array_add (queues,
        gst_object_ref (((Stream *) g_ptr_array_index (r->streams, i))->queue));
  g_mutex_unlock (&r->lock);
  for (guint i = 0; i < queues->len; i++) {
    guint level = 0;
    g_object_get (g_ptr_array_index (queues, i), "current-level-buffers", &level, NULL);
    if (level > 0)
      return FALSE;
  }
  return TRUE;
}

/* Every second for a network source. */
static gboolean
on_tick (gpointer data)
{
  Recorder *r = data;
  show_held_warnings (r, FALSE);
  g_mutex_lock (&r->lock);
  gint64 last = r->last_data_us;
  gboolean linked = r->linked;
  g_mutex_unlock (&r->lock);
  if (linked && !r->ending && g_get_monotonic_time () - last > STALL_S * G_USEC_PER_SEC
      && nothing_queued (r)) {
    g_autofree gchar *why = g_strdup_printf ("no data came for %d s", STALL_S);
    source_lost (r, why);
  }
  return G_SOURCE_CONTINUE;
}

/* ---- the run's end ---- */

static gboolean
on_signal (gpointer data)
{
  Session *s = data;
  Recorder *r = s->current;
  /* interrupted while a recording finishes after an end that was asked
   * for: at once */
  if (r && r->ending && (!r->lost || s->stopping)) {
    r->status = recbin_fail ("interrupted again: stopped without waiting for the end");
    period_done (r);
    return G_SOURCE_CONTINUE;
  }
  s->stopping = TRUE;
  if (r)
    end_recording (r);
  else
    g_main_loop_quit (s->loop);
  return G_SOURCE_CONTINUE;
}

static gboolean
on_duration (gpointer data)
{
  Session *s = data;
  s->duration_timeout = 0;
  s->stopping = TRUE;
  if (s->current)
    end_recording (s->current);
  else
    g_main_loop_quit (s->loop);
  return G_SOURCE_REMOVE;
}

/* ---- the blocks as they close ---- */

static void
print_closed_blocks (Recorder *r, gboolean all)
{
  g_autoptr (StrandelEntry) entry = strandel_get_recording (r->id, r->disk);
  g_autoptr (StrandelRecordingInfo) info = entry ? strandel_get_recording_info (entry) : NULL;
  for (; info && r->printed < info->n_blocks; r->printed++) {
    const StrandelBlock *b = &info->blocks[r->printed];
    if (!all && b->stop.tv_sec < 0)
      break;
    recbin_print_block (r->printed + 1, b, r->utc);
  }
  fflush (stdout);
}

/* The line that says what is recorded where. */
static void
print_start (Recorder *r)
{
  Session *s = r->session;
  g_autofree gchar *shown_id = recbin_display (r->id);
  g_autofree gchar *shown_disk = recbin_display (s->disk ? s->disk : "DefaultDiskId");
  g_autofree gchar *shown_source = recbin_display (s->source_name);
  printf ("recording '%s' on disk '%s' from %s, a block every %u s; Ctrl-C ends it\n", shown_id,
      shown_disk, shown_source, s->split);
  fflush (stdout);
}

/* One line for recording @id; a failure in @status for one left open. */
static void
print_summary (Session *s, const char *id, int *status)
{
  g_autoptr (StrandelEntry) entry = strandel_get_recording (id, s->disk);
  g_autoptr (StrandelRecordingInfo) info = entry ? strandel_get_recording_info (entry) : NULL;
  if (!info) {
    if (*status == RECBIN_OK)
      *status = recbin_fail ("nothing was recorded");
  } else {
    gint64 start = recbin_timeval_us (&info->start), stop = recbin_timeval_us (&info->stop);
    g_autofree gchar *length = recbin_format_duration (recbin_span (start, stop));
    g_autofree gchar *shown = recbin_display (info->recording_id);
    printf ("recording '%s' %s: %u block%s, %s\n", shown, stop >= 0 ? "finished" : "left open",
        info->n_blocks, info->n_blocks == 1 ? "" : "s", length);
    if (stop < 0 && *status == RECBIN_OK)
      *status = recbin_fail ("the recording was left open; 'recbin repair' closes it");
  }
}

/* ---- the bus ---- */

/* Whether @msg comes from the URI's source or an element inside it. */
static gboolean
from_source (Recorder *r, GstMessage *msg)
{
  GstObject *origin = GST_MESSAGE_SRC (msg);
  return r->source
      && (origin == GST_OBJECT (r->source)
          || gst_object_has_as_ancestor (origin, GST_OBJECT (r->source)));
}

static gboolean
on_message (GstBus *bus, GstMessage *msg, gpointer data)
{
  (void) bus;
  Recorder *r = data;
  Session *s = r->session;
  switch (GST_MESSAGE_TYPE (msg)) {
    case GST_MESSAGE_EOS:
      /* a live stream that ends by itself is lost like one that fails; a
       * file served over the network has come to its end */
      if (!r->ending && s->reconnect && !r->finite)
        r->lost = g_strdup ("the stream ended");
      period_done (r);
      break;
    case GST_MESSAGE_ERROR: {
      g_autoptr (GError) error = NULL;
      gst_message_parse_error (msg, &error, NULL);
      gboolean linked = is_linked (r);
      if (s->network && from_source (r, msg) && (linked || r->later)) {
        source_lost (r, error->message);
        break;
      }
      /* another process made a recording of this id first: nothing here
       * is ours to print */
      if (GST_MESSAGE_SRC (msg) == GST_OBJECT (r->rec)
          && g_error_matches (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED)
          && g_strcmp0 (error->message, "Failed to start recording") == 0) {
        r->refused = TRUE;
        /* of a reconnection, the run decides: it takes the next id when
         * another process took this one meanwhile */
        if (r->later && !r->refusal) {
          r->refusal =
              g_strdup_printf ("%s (%s)", error->message, GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)));
          period_done (r);
          break;
        }
      }
      if (r->status == RECBIN_OK && r->uri && !linked) {
        g_autofree gchar *cause = s->network && from_source (r, msg)
            ? loss_cause (r, error->message)
            : g_strdup (error->message);
        r->status = recbin_fail ("cannot record from %s: %s", r->uri, cause);
      } else if (r->status == RECBIN_OK) {
        r->status =
            recbin_fail ("%s (%s)", error->message, GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)));
      }
      period_done (r);
      break;
    }
    case GST_MESSAGE_WARNING: {
      g_autoptr (GError) error = NULL;
      gst_message_parse_warning (msg, &error, NULL);
      if (s->network && from_source (r, msg)) {
        HeldWarning *w = g_new0 (HeldWarning, 1);
        w->message = g_strdup (error->message);
        w->element = g_strdup (GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)));
        w->at_us = g_get_monotonic_time ();
        g_ptr_array_add (r->held_warnings, w);
        break;
      }
      fprintf (stderr, "recbin record: warning: %s (%s)\n", error->message,
          GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)));
      break;
    }
    case GST_MESSAGE_APPLICATION: {
      if (GST_MESSAGE_SRC (msg) != GST_OBJECT (r->rec))
        break;
      const char *name = gst_structure_get_name (gst_message_get_structure (msg));
      if (strcmp (name, "ChangeFileDone") == 0) {
        print_closed_blocks (r, FALSE);
        /* the recording bin asks only when the free space runs low */
        if (clean_at_blocks)
          strandel_cleanup_async (r->disk, NULL, NULL);
      } else if (strcmp (name, "StopRecording") == 0 || strcmp (name, "HaltRecording") == 0) {
        printf ("the index asked to stop the recording (%s)\n", name);
        s->stopping = TRUE;
        end_recording (r);
      } else if (strcmp (name, "AbortRecording") == 0) {
        printf ("the index asked to abort the recording\n");
        r->aborted = TRUE;
        s->stopping = TRUE;
        end_recording (r);
      }
      break;
    }
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

/* ---- test sources ---- */

static gboolean
link_test_sources (Recorder *r)
{
  g_autoptr (GError) error = NULL;
  GstElement *sources =
      gst_parse_bin_from_description ("videotestsrc is-live=true ! "
                                      "video/x-raw,width=640,height=360,framerate=25/1"
                                      " ! vp8enc deadline=1 keyframe-max-dist=50 ! queue name=vq"
                                      " audiotestsrc is-live=true ! "
                                      "audio/x-raw,format=S16LE,rate=48000,channels=2"
                                      " ! queue name=aq",
          FALSE, &error);
  if (!sources) {
    recbin_fail ("cannot make the test sources: %s", error->message);
    return FALSE;
  }
  gst_bin_add (GST_BIN (r->pipeline), sources);
  g_autoptr (GstElement) vq = gst_bin_get_by_name (GST_BIN (sources), "vq");
  g_autoptr (GstElement) aq = gst_bin_get_by_name (GST_BIN (sources), "aq");
  gboolean ok = gst_element_link_pads (vq, "src", r->rec, "video_sink_0")
      && gst_element_link_pads (aq, "src", r->rec, "audio_sink_0");
  if (!ok)
    recbin_fail ("cannot link the test sources to the recording bin");
  return ok;
}

/* ---- URI streams ---- */

/* Makes a bin of @description, a chain with a "sink" and at most one
 * "src" pad, in the pipeline. */
static GstElement *
add_chain (Recorder *r, const char *description)
{
  g_autoptr (GError) error = NULL;
  GstElement *bin = gst_parse_bin_from_description (description, TRUE, &error);
  if (!bin) {
    g_mutex_lock (&r->lock);
    if (!r->setup_error)
      r->setup_error = g_strdup_printf ("cannot make '%s': %s", description, error->message);
    g_mutex_unlock (&r->lock);
    return NULL;
  }
  gst_bin_add (GST_BIN (r->pipeline), bin);
  gst_element_sync_state_with_parent (bin);
  return bin;
}

static void
note_setup_error (Recorder *r, gchar *text)
{
  g_mutex_lock (&r->lock);
  if (!r->setup_error)
    r->setup_error = text;
  else
    g_free (text);
  g_mutex_unlock (&r->lock);
}

static void
decoded_pad_added (GstElement *decodebin, GstPad *pad, gpointer data)
{
  GstElement *encoder = data;
  g_autoptr (GstPad) sink = gst_element_get_static_pad (encoder, "sink");
  if (!gst_pad_is_linked (sink) && gst_pad_link (pad, sink) != GST_PAD_LINK_OK)
    GST_ELEMENT_WARNING (decodebin, STREAM, FAILED, ("A decoded stream cannot be re-encoded"),
        (NULL));
}

static gboolean link_streams (gpointer data);

static gboolean
caps_grace_over (gpointer data)
{
  Recorder *r = data;
  g_mutex_lock (&r->lock);
  r->caps_grace = 0;
  gboolean schedule = !r->linked && !r->link_scheduled;
  r->link_scheduled = TRUE;
  g_mutex_unlock (&r->lock);
  if (schedule)
    link_streams (r);
  return G_SOURCE_REMOVE;
}

/* Every stream is known once the source has all its pads and data comes
 * out of each parser: a parser adds the pads of all its streams before
 * data flows on any of them.  Each stream's caps come before its data;
 * the queues let one demuxer thread that feeds several streams go on to
 * the caps of the others.  A stream that still has none a little later
 * is not recorded. */
static void
link_when_complete_unlocked (Recorder *r)
{
  if (!r->source_done || r->parsers == 0 || r->parsers_flowing < r->parsers || r->linked
      || r->link_scheduled)
    return;
  gboolean all_caps = TRUE;
  for (guint i = 0; i < r->streams->len; i++)
    all_caps = all_caps && ((Stream *) g_ptr_array_index (r->streams, i))->caps;
  if (all_caps) {
    r->link_scheduled = TRUE;
    if (r->caps_grace)
      g_source_remove (r->caps_grace);
    r->caps_grace = 0;
    g_idle_add (link_streams, r);
  } else if (!r->caps_grace) {
    r->caps_grace = g_timeout_add_seconds (CAPS_GRACE_S, caps_grace_over, r);
  }
}

static void
mark_flowing (Recorder *r, GstElement *parser)
{
  g_mutex_lock (&r->lock);
  if (parser && !g_object_get_data (G_OBJECT (parser), "recbin-flowing")) {
    g_object_set_data (G_OBJECT (parser), "recbin-flowing", GINT_TO_POINTER (1));
    r->parsers_flowing++;
  }
  link_when_complete_unlocked (r);
  g_mutex_unlock (&r->lock);
}

static GstPadProbeReturn
hold_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) pad;
  (void) info;
  Stream *s = data;
  mark_flowing (s->recorder, s->parser);
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn
caps_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) pad;
  Stream *s = data;
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  if (GST_EVENT_TYPE (event) != GST_EVENT_CAPS)
    return GST_PAD_PROBE_OK;
  GstCaps *caps;
  gst_event_parse_caps (event, &caps);
  Recorder *r = s->recorder;
  g_mutex_lock (&r->lock);
  gst_caps_replace (&s->caps, caps);
  link_when_complete_unlocked (r);
  g_mutex_unlock (&r->lock);
  return GST_PAD_PROBE_OK;
}

/* The time of a stream's latest data, for the stall watch. */
static GstPadProbeReturn
data_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) pad;
  (void) info;
  Recorder *r = data;
  gint64 now = g_get_monotonic_time ();
  g_mutex_lock (&r->lock);
  r->last_data_us = now;
  g_mutex_unlock (&r->lock);
  return GST_PAD_PROBE_OK;
}

/* on a stream that is not recorded: only tells that its parser is done */
static GstPadProbeReturn
flow_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) info;
  Recorder *r = data;
  g_autoptr (GstElement) parser = gst_pad_get_parent_element (pad);
  mark_flowing (r, parser);
  return GST_PAD_PROBE_REMOVE;
}

/* A stream whose caps carry its headers (FLAC, Vorbis) also sends them as
 * buffers without a timestamp: the muxer takes them from the caps, and the
 * recording bin starts a recording at a timestamp, so they are dropped. */
static GstPadProbeReturn
header_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) pad;
  (void) data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  if (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_HEADER) && !GST_BUFFER_PTS_IS_VALID (buffer))
    return GST_PAD_PROBE_DROP;
  return GST_PAD_PROBE_OK;
}

/* Whether a pad's caps, fixed or not yet, may be audio or video. */
static gboolean
may_be_media (const GstCaps *caps)
{
  if (gst_caps_is_any (caps))
    return TRUE;
  for (guint i = 0; i < gst_caps_get_size (caps); i++) {
    const char *name = gst_structure_get_name (gst_caps_get_structure (caps, i));
    if (g_str_has_prefix (name, "video/") || g_str_has_prefix (name, "image/")
        || g_str_has_prefix (name, "audio/"))
      return TRUE;
  }
  return FALSE;
}

static void
parser_pad_added (GstElement *parsebin, GstPad *pad, gpointer data)
{
  Recorder *r = data;
  g_mutex_lock (&r->lock);
  gboolean late = r->linked;
  g_mutex_unlock (&r->lock);
  /* a pad may have no caps yet (a transport stream's): its caps query then
   * answers what it may give, enough to tell subtitles and data apart */
  g_autoptr (GstCaps) caps = gst_pad_get_current_caps (pad);
  if (!caps)
    caps = gst_pad_query_caps (pad, NULL);
  if (late || !caps || !may_be_media (caps)) {
    g_autofree gchar *media = recbin_caps_brief (caps);
    printf ("stream %s: %s\n", media,
        late ? "appeared after the recording started; not recorded"
             : "not audio or video; not recorded");
    fflush (stdout);
    GstElement *sink = add_chain (r, "fakesink sync=false async=false");
    if (!sink)
      return;
    if (!late)
      gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, flow_probe, r, NULL);
    g_autoptr (GstPad) sinkpad = gst_element_get_static_pad (sink, "sink");
    gst_pad_link (pad, sinkpad);
    g_mutex_lock (&r->lock);
    g_ptr_array_add (r->inlets, gst_object_ref (sinkpad));
    g_mutex_unlock (&r->lock);
    return;
  }

  /* without limits until it is linked: the other streams' caps may come
   * after a good deal of this one's data */
  GstElement *queue = gst_element_factory_make ("queue", NULL);
  if (!queue) {
    note_setup_error (r, g_strdup ("no element queue"));
    return;
  }
  g_object_set (queue, "max-size-buffers", 0, "max-size-bytes", 0, "max-size-time", (guint64) 0,
      NULL);
  gst_bin_add (GST_BIN (r->pipeline), queue);
  gst_element_sync_state_with_parent (queue);
  Stream *stream = g_new0 (Stream, 1);
  stream->recorder = r;
  stream->parser = parsebin;
  stream->queue = queue;
  stream->held = gst_element_get_static_pad (queue, "src");
  g_mutex_lock (&r->lock);
  g_ptr_array_add (r->streams, stream);
  g_mutex_unlock (&r->lock);
  gst_pad_add_probe (stream->held, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, caps_probe, stream, NULL);
  /* data waits here until every stream has its pad on the bin */
  stream->probe = gst_pad_add_probe (stream->held,
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER
          | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      hold_probe, stream, NULL);
  g_autoptr (GstPad) sink = gst_element_get_static_pad (queue, "sink");
  gst_pad_add_probe (sink,
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), data_probe, r,
      NULL);
  g_mutex_lock (&r->lock);
  g_ptr_array_add (r->inlets, gst_object_ref (sink));
  g_mutex_unlock (&r->lock);
  if (gst_pad_link (pad, sink) != GST_PAD_LINK_OK)
    note_setup_error (r, g_strdup ("cannot link a stream of the source"));
}

static void
source_pad_added (GstElement *source, GstPad *pad, gpointer data)
{
  (void) source;
  Recorder *r = data;
  GstElement *parsebin = gst_element_factory_make ("parsebin", NULL);
  if (!parsebin) {
    note_setup_error (r, g_strdup ("no element parsebin"));
    return;
  }
  g_mutex_lock (&r->lock);
  r->parsers++;
  /* a source of one pad has it now; one of several says when it has all */
  if (!r->source_has_more)
    r->source_done = TRUE;
  g_mutex_unlock (&r->lock);
  g_signal_connect (parsebin, "pad-added", G_CALLBACK (parser_pad_added), r);
  gst_bin_add (GST_BIN (r->pipeline), parsebin);
  gst_element_sync_state_with_parent (parsebin);
  g_autoptr (GstPad) sink = gst_element_get_static_pad (parsebin, "sink");
  if (gst_pad_link (pad, sink) != GST_PAD_LINK_OK)
    note_setup_error (r, g_strdup ("cannot link the source to a parser"));
}

static void
source_done (GstElement *source, gpointer data)
{
  (void) source;
  Recorder *r = data;
  g_mutex_lock (&r->lock);
  r->source_done = TRUE;
  link_when_complete_unlocked (r);
  g_mutex_unlock (&r->lock);
}

/* The element that reads the URI: one with pads that come as it finds
 * streams (an RTSP source) tells when it has all of them. */
static void
source_setup (GstElement *urisourcebin, GstElement *source, gpointer data)
{
  (void) urisourcebin;
  Recorder *r = data;
  gboolean dynamic = FALSE;
  for (const GList *l = gst_element_class_get_pad_template_list (GST_ELEMENT_GET_CLASS (source)); l;
       l = l->next) {
    GstPadTemplate *templ = l->data;
    if (GST_PAD_TEMPLATE_DIRECTION (templ) == GST_PAD_SRC
        && GST_PAD_TEMPLATE_PRESENCE (templ) == GST_PAD_SOMETIMES)
      dynamic = TRUE;
  }
  if (!dynamic)
    return;
  g_mutex_lock (&r->lock);
  r->source_has_more = TRUE;
  g_mutex_unlock (&r->lock);
  g_signal_connect (source, "no-more-pads", G_CALLBACK (source_done), r);
}

static gint
video_first (gconstpointer a, gconstpointer b)
{
  const Stream *x = *(Stream *const *) a, *y = *(Stream *const *) b;
  return (int) y->video - (int) x->video;
}

/* Links @from's src pad to a new chain of @description; the chain. */
static GstElement *
chain_after (Recorder *r, GstElement *from, const char *description)
{
  GstElement *chain = add_chain (r, description);
  if (chain && !gst_element_link (from, chain))
    note_setup_error (r, g_strdup_printf ("cannot link a stream to '%s'", description));
  return chain;
}

/* Builds what follows the stream's queue, as its caps decide: matroskamux
 * keeps it as it comes (through a parser where the muxer needs another
 * form), or it is decoded and re-encoded to VP8 or Opus, or dropped.
 * Prints the decision. */
static void
plan_stream (Recorder *r, Stream *s, GstElementFactory *matroska)
{
  g_mutex_lock (&r->lock);
  g_autoptr (GstCaps) caps = s->caps ? gst_caps_ref (s->caps) : NULL;
  g_mutex_unlock (&r->lock);
  g_autofree gchar *media = recbin_caps_brief (caps);
  if (caps && gst_caps_get_size (caps) > 0)
    media[strcspn (media, " ")] = '\0';
  RecbinMuxRoute route;
  const char *said;
  if (!caps) {
    said = "no data came; not recorded";
    chain_after (r, s->queue, "fakesink sync=false async=false");
  } else if (matroska && recbin_mux_route (matroska, caps, "video_ audio_", FALSE, &route)) {
    said = "recorded as it comes";
    s->video = g_str_has_prefix (route.templ, "video_");
    s->tail = route.parser ? chain_after (r, s->queue, route.parser) : s->queue;
    recbin_mux_route_clear (&route);
    if (gst_structure_has_field (gst_caps_get_structure (caps, 0), "streamheader"))
      gst_pad_add_probe (s->held, GST_PAD_PROBE_TYPE_BUFFER, header_probe, NULL, NULL);
  } else if (g_str_has_prefix (media, "video/") || g_str_has_prefix (media, "image/")
      || g_str_has_prefix (media, "audio/")) {
    s->video = !g_str_has_prefix (media, "audio/");
    said = s->video ? "Matroska does not keep it as it comes; re-encoded to VP8"
                    : "Matroska does not keep it as it comes; re-encoded to Opus";
    /* the decoder's pad comes once it knows its output */
    s->tail = add_chain (r,
        s->video ? "videoconvert ! vp8enc deadline=1 keyframe-max-dist=60"
                 : "audioconvert ! audioresample ! opusenc");
    GstElement *dec = gst_element_factory_make ("decodebin", NULL);
    if (dec && s->tail) {
      g_signal_connect_object (dec, "pad-added", G_CALLBACK (decoded_pad_added), s->tail, 0);
      gst_bin_add (GST_BIN (r->pipeline), dec);
      gst_element_sync_state_with_parent (dec);
    }
    if (!dec || !s->tail || !gst_element_link (s->queue, dec))
      note_setup_error (r, g_strdup_printf ("cannot decode the %s stream", media));
  } else {
    said = "not audio or video; not recorded";
    chain_after (r, s->queue, "fakesink sync=false async=false");
  }
  printf ("stream %s: %s\n", media, said);
}

/* Gives a queue back its default limits. */
static void
reset_limits (GstElement *queue)
{
  const char *names[] = {"max-size-buffers", "max-size-bytes", "max-size-time"};
  for (guint i = 0; i < G_N_ELEMENTS (names); i++) {
    GParamSpec *property = g_object_class_find_property (G_OBJECT_GET_CLASS (queue), names[i]);
    if (property)
      g_object_set_property (G_OBJECT (queue), names[i], g_param_spec_get_default_value (property));
  }
}

/* Whether the source tells a duration: a file, also one served over the
 * network, whose end is the end of the recording.  A live stream has
 * none. */
static gboolean
knows_duration (Recorder *r)
{
  for (guint i = 0; i < r->streams->len; i++) {
    Stream *s = g_ptr_array_index (r->streams, i);
    g_autoptr (GstPad) sink = gst_element_get_static_pad (s->queue, "sink");
    gint64 duration = -1;
    if (gst_pad_peer_query_duration (sink, GST_FORMAT_TIME, &duration) && duration > 0)
      return TRUE;
  }
  return FALSE;
}

/* In the main thread, once every stream is known: the first pad decides
 * the splits, so video goes first. */
static gboolean
link_streams (gpointer data)
{
  Recorder *r = data;
  g_mutex_lock (&r->lock);
  r->linked = TRUE;
  if (r->caps_grace)
    g_source_remove (r->caps_grace);
  r->caps_grace = 0;
  g_mutex_unlock (&r->lock);

  /* a reconnection says what it records once it has its streams */
  if (r->later)
    print_start (r);
  g_autoptr (GstElementFactory) matroska = gst_element_factory_find ("matroskamux");
  for (guint i = 0; i < r->streams->len; i++)
    plan_stream (r, g_ptr_array_index (r->streams, i), matroska);
  fflush (stdout);
  g_ptr_array_sort (r->streams, video_first);

  g_mutex_lock (&r->lock);
  g_autofree gchar *error = g_strdup (r->setup_error);
  g_mutex_unlock (&r->lock);
  guint n_video = 0, n_audio = 0;
  for (guint i = 0; !error && i < r->streams->len; i++) {
    Stream *s = g_ptr_array_index (r->streams, i);
    if (!s->tail)
      continue;
    g_autofree gchar *name = s->video ? g_strdup_printf ("video_sink_%u", n_video++)
                                      : g_strdup_printf ("audio_sink_%u", n_audio++);
    if (!gst_element_link_pads (s->tail, "src", r->rec, name))
      error = g_strdup_printf ("cannot link a stream to the recording bin's pad %s", name);
  }
  if (!error && n_video + n_audio == 0)
    error = g_strdup ("the URI has no audio or video stream to record");
  if (error) {
    r->status = recbin_fail ("%s", error);
    period_done (r);
    return G_SOURCE_REMOVE;
  }
  r->linked_us = g_get_monotonic_time ();
  r->finite = knows_duration (r);
  if (r->later) {
    g_autofree gchar *shown = recbin_display (r->id);
    fprintf (stderr, "recbin record: reconnected, recording '%s'\n", shown);
  }
  for (guint i = 0; i < r->streams->len; i++) {
    Stream *s = g_ptr_array_index (r->streams, i);
    reset_limits (s->queue);
    gst_pad_remove_probe (s->held, s->probe);
  }
  return G_SOURCE_REMOVE;
}

static gboolean
start_timed_out (gpointer data)
{
  Recorder *r = data;
  r->start_timeout = 0;
  g_mutex_lock (&r->lock);
  gboolean linked = r->linked;
  g_mutex_unlock (&r->lock);
  if (linked || r->ending)
    return G_SOURCE_REMOVE;
  if (r->later) {
    g_autofree gchar *why = g_strdup_printf ("no streams within %d s", START_TIMEOUT_S);
    source_lost (r, why);
  } else {
    r->status = recbin_fail ("the URI announced no streams within %d s", START_TIMEOUT_S);
    period_done (r);
  }
  return G_SOURCE_REMOVE;
}

/* The URI without user and password, as the recording's source name. */
static gchar *
public_uri (const char *text)
{
  g_autoptr (GstUri) uri = gst_uri_from_string (text);
  if (!uri || !gst_uri_get_userinfo (uri))
    return g_strdup (text);
  gst_uri_set_userinfo (uri, NULL);
  return gst_uri_to_string (uri);
}

static gboolean
add_uri_source (Recorder *r, const char *uri)
{
  GstElement *source = gst_element_factory_make ("urisourcebin", NULL);
  if (!source) {
    recbin_fail ("no element urisourcebin (gstreamer1.0-plugins-base)");
    return FALSE;
  }
  g_object_set (source, "uri", uri, NULL);
  r->streams = g_ptr_array_new_with_free_func (stream_free);
  g_signal_connect (source, "pad-added", G_CALLBACK (source_pad_added), r);
  g_signal_connect (source, "source-setup", G_CALLBACK (source_setup), r);
  gst_bin_add (GST_BIN (r->pipeline), source);
  r->source = source;
  r->start_timeout = g_timeout_add_seconds (START_TIMEOUT_S, start_timed_out, r);
  return TRUE;
}

/* ---- one connection ---- */

static void
recorder_free (Recorder *r)
{
  gst_clear_object (&r->pipeline);
  g_clear_pointer (&r->streams, g_ptr_array_unref);
  g_ptr_array_unref (r->inlets);
  g_ptr_array_unref (r->held_warnings);
  g_mutex_clear (&r->lock);
  g_free (r->setup_error);
  g_free (r->refusal);
  g_free (r->lost);
  g_free (r);
}

/* Records one connection, or the test sources, into recording @id until
 * it ends; the recorder, for the run to read how. */
static Recorder *
run_period (Session *s, const char *id, gboolean later)
{
  Recorder *r = g_new0 (Recorder, 1);
  g_mutex_init (&r->lock);
  r->session = s;
  r->loop = s->loop;
  r->id = id;
  r->disk = s->disk;
  r->uri = s->uri;
  r->utc = s->utc;
  r->later = later;
  r->inlets = g_ptr_array_new_with_free_func (gst_object_unref);
  r->held_warnings = g_ptr_array_new_with_free_func (held_warning_free);
  r->last_data_us = g_get_monotonic_time ();
  r->pipeline = gst_pipeline_new ("recbin-record");
  /* Buffer times count from the pipeline's base time; with a wall clock
   * and a base time of our own, that base time is the offset to the
   * epoch, so the index holds true wall-clock times. */
  g_autoptr (GstClock) clock =
      g_object_new (GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_REALTIME, NULL);
  GstClockTime base = gst_clock_get_time (clock);
  gst_pipeline_use_clock (GST_PIPELINE (r->pipeline), clock);
  gst_element_set_start_time (r->pipeline, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time (r->pipeline, base);

  r->rec = gst_element_factory_make ("recordingmuxbin", NULL);
  g_object_set (r->rec, "recording-id", id, "split-duration", s->split, "buffer-to-epoch-offset",
      (gint64) base, "ignore-recording-signals", FALSE, "action-name", "continuous", "rule-name",
      "recbin", "channel-name", s->source_name, "product-name", "recbin", NULL);
  if (s->disk)
    g_object_set (r->rec, "disk-id", s->disk, NULL);
  gst_bin_add (GST_BIN (r->pipeline), r->rec);

  g_autoptr (GstBus) bus = gst_element_get_bus (r->pipeline);
  gst_bus_add_watch (bus, on_message, r);
  recbin_clear_reason ();
  r->ready = gst_element_set_state (r->rec, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  if (!r->ready)
    r->status = recbin_fail ("the recording bin cannot start on disk '%s'",
        s->disk ? s->disk : "DefaultDiskId");
  else if (!(s->uri ? add_uri_source (r, s->uri) : link_test_sources (r)))
    r->status = RECBIN_FAILED;

  if (r->status == RECBIN_OK) {
    if (!later)
      print_start (r);
    if (s->network)
      r->tick = g_timeout_add_seconds (1, on_tick, r);
    s->current = r;
    if (gst_element_set_state (r->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      /* the error on the bus says why */
      g_autoptr (GstMessage) msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
      if (msg)
        on_message (bus, msg, r);
      else
        r->status = recbin_fail ("the pipeline cannot start");
    } else if (!r->done) {
      g_main_loop_run (r->loop);
    }
    s->current = NULL;
  }
  /* leaving PAUSED finishes whatever is still open */
  gst_element_set_state (r->pipeline, GST_STATE_NULL);
  gst_bus_remove_watch (bus);
  /* what the streaming threads asked of the main loop and it did not get
   * to, and the timeouts: the next connection's loop must not run them */
  g_mutex_lock (&r->lock);
  r->caps_grace = 0;
  g_mutex_unlock (&r->lock);
  while (g_source_remove_by_user_data (r))
    ;
  show_held_warnings (r, TRUE);
  if (r->ready && !r->refused)
    print_closed_blocks (r, TRUE);
  return r;
}

/* ---- the run ---- */

/* Whether @uri names a source on the network, which can be lost and
 * reached again. */
static gboolean
is_network_uri (const char *uri)
{
  static const char *protocols[] = {"rtsp", "rtspu", "rtspt", "rtsph", "rtsps", "rtspsu", "rtspst",
      "rtspsh", "http", "https", "udp", "rtp", "srt", "rist", "rtmp", "rtmps"};
  g_autofree gchar *protocol = gst_uri_get_protocol (uri);
  for (guint i = 0; protocol && i < G_N_ELEMENTS (protocols); i++)
    if (g_ascii_strcasecmp (protocol, protocols[i]) == 0)
      return TRUE;
  return FALSE;
}

/* The id of the @n-th recording of a run: --id itself, then ID-2, ID-3 */
static gchar *
numbered_id (const char *id, guint n)
{
  return n == 1 ? g_strdup (id) : g_strdup_printf ("%s-%u", id, n);
}

static gboolean
id_taken (const char *id, const char *disk)
{
  g_autoptr (StrandelEntry) entry = strandel_get_recording (id, disk);
  return entry != NULL;
}

static gboolean
wait_over (gpointer data)
{
  Session *s = data;
  s->wait = 0;
  g_main_loop_quit (s->loop);
  return G_SOURCE_REMOVE;
}

/* Waits @seconds before a reconnection; FALSE when the run is to end
 * instead (Ctrl-C, --duration). */
static gboolean
wait_to_reconnect (Session *s, guint seconds)
{
  s->wait = g_timeout_add (seconds * 1000, wait_over, s);
  g_main_loop_run (s->loop);
  if (s->wait)
    g_source_remove (s->wait);
  s->wait = 0;
  return !s->stopping;
}

/* Records until the end: a recording for every connection; the exit
 * status. */
static int
run_session (Session *s)
{
  int status = RECBIN_OK;
  guint n = 1; /* the number of the next recording's id */
  guint wait_s = 1;
  gboolean later = FALSE;
  for (;;) {
    g_autofree gchar *id = numbered_id (s->id, n);
    /* a later recording takes the next id that is free on every disk */
    while (later && id_taken (id, NULL)) {
      g_free (id);
      id = numbered_id (s->id, ++n);
    }
    if (!strandel_recording_id_is_valid (id)) {
      g_autofree gchar *shown = recbin_display (s->id);
      status = recbin_fail ("cannot name the next recording: '%s-%u' is longer than %d bytes",
          shown, n, STRANDEL_RECORDING_ID_MAX_LENGTH);
      break;
    }
    Recorder *r = run_period (s, id, later);
    gboolean recorded = r->ready && !r->refused && id_taken (id, s->disk);
    if (recorded) {
      g_ptr_array_add (s->made, g_strdup (id));
      n++;
    }
    status = r->status;
    if (status == RECBIN_OK && r->aborted) {
      g_autofree gchar *shown = recbin_display (id);
      status = recbin_fail ("the index aborted recording '%s'", shown);
    }
    gboolean linked = r->linked;
    gint64 lasted_us = r->linked_us ? g_get_monotonic_time () - r->linked_us : 0;
    g_autofree gchar *lost = g_steal_pointer (&r->lost);
    g_autofree gchar *refusal = g_steal_pointer (&r->refusal);
    recorder_free (r);
    if (status != RECBIN_OK || s->stopping)
      break;
    if (refusal) {
      /* another process made this id meanwhile: the next one, at once */
      if (id_taken (id, NULL)) {
        n++;
        continue;
      }
      status = recbin_fail ("%s", refusal);
      break;
    }
    /* the source ended */
    if (!lost)
      break;
    if (!s->reconnect) {
      status = recbin_fail ("source lost (%s)", lost);
      break;
    }
    g_autofree gchar *next = numbered_id (s->id, n);
    if (!strandel_recording_id_is_valid (next)) {
      g_autofree gchar *shown = recbin_display (s->id);
      status = recbin_fail ("source lost (%s), and the next recording cannot be named: "
                            "'%s-%u' is longer than %d bytes",
          lost, shown, n, STRANDEL_RECORDING_ID_MAX_LENGTH);
      break;
    }
    if (linked) {
      if (lasted_us >= RECONNECT_MAX_WAIT_S * G_USEC_PER_SEC)
        wait_s = 1;
      fprintf (stderr, "recbin record: source lost (%s); reconnecting in %u s\n", lost, wait_s);
    } else {
      fprintf (stderr, "recbin record: cannot reconnect (%s); trying again in %u s\n", lost,
          wait_s);
    }
    if (!wait_to_reconnect (s, wait_s))
      break;
    wait_s = MIN (wait_s * 2, RECONNECT_MAX_WAIT_S);
    later = TRUE;
  }
  for (guint i = 0; i < s->made->len; i++)
    print_summary (s, g_ptr_array_index (s->made, i), &status);
  /* nothing at all: the first connection never recorded */
  if (s->made->len == 0 && status == RECBIN_OK)
    status = recbin_fail ("nothing was recorded");
  return status;
}

/* ---- the command ---- */

/* @text as a URI: a URI as it is, an existing file's path as a file URI. */
static gchar *
to_uri (const char *text)
{
  if (gst_uri_is_valid (text))
    return g_strdup (text);
  if (g_file_test (text, G_FILE_TEST_EXISTS))
    return gst_filename_to_uri (text, NULL);
  return NULL;
}

static gchar *
default_id (void)
{
  g_autoptr (GDateTime) now = g_date_time_new_now_local ();
  return g_date_time_format (now, "rec-%Y%m%d-%H%M%S");
}

int
recbin_record (int argc, char **argv)
{
  g_autofree gchar *id = NULL;
  g_autofree gchar *disk = NULL;
  g_autofree gchar *duration_text = NULL;
  g_autofree gchar *uri_text = NULL;
  g_autofree gchar *channel = NULL;
  g_autofree gchar *keep_free = NULL, *max_age = NULL, *max_size = NULL;
  gint split = 10;
  gboolean utc = FALSE, no_reconnect = FALSE;
  GOptionEntry entries[] = {{"id", 'i', 0, G_OPTION_ARG_STRING, &id,
                                "The new recording's id (default rec-DATE-TIME); after a "
                                "reconnection ID-2, ID-3, ...",
                                "ID"},
      {"disk", 'd', 0, G_OPTION_ARG_STRING, &disk, "The index disk (default DefaultDiskId)", "D"},
      {"split", 's', 0, G_OPTION_ARG_INT, &split,
          "A new block at the first keyframe after S seconds (default 10; 0: at every keyframe)",
          "S"},
      {"duration", 't', 0, G_OPTION_ARG_STRING, &duration_text,
          "Stop after this long (seconds or H:MM:SS; default: at Ctrl-C)", "T"},
      {"uri", 'u', 0, G_OPTION_ARG_STRING, &uri_text,
          "Record this URI (file://, rtsp://, http://...) instead of test sources", "URI"},
      {"channel", 'c', 0, G_OPTION_ARG_STRING, &channel,
          "The source name kept in the index (default: the URI, or \"test\")", "NAME"},
      {"no-reconnect", 0, 0, G_OPTION_ARG_NONE, &no_reconnect,
          "End (exit 1) when a network source is lost, instead of recording again once it is back",
          NULL},
      RECBIN_POLICY_OPTIONS (&keep_free, &max_age, &max_size),
      {"utc", 0, 0, G_OPTION_ARG_NONE, &utc, "Times in UTC, not local time", NULL}, {NULL}};
  int status = recbin_parse (&argc, &argv, "",
      "Records until --duration passes, the source ends, or Ctrl-C / SIGTERM (then the last "
      "block and the recording are finished); a stop from the index (recbin stop) ends it too. "
      "A network source (rtsp://, http://, udp://, srt://...) that fails, ends or sends nothing "
      "for 10 s is connected again after 1, 2, 4 ... up to 30 s, each connection a recording "
      "of its own: ID, ID-2, ID-3, ...  Each block is printed as it closes.",
      entries, 0, NULL, NULL);
  GstClockTime duration = 0;
  g_autofree gchar *uri = NULL;
  RecbinPolicyChange policy;
  if (status == RECBIN_OK)
    status = recbin_policy_parse (keep_free, max_age, max_size, &policy);
  if (status == RECBIN_OK && !id)
    id = default_id ();
  if (status == RECBIN_OK && !strandel_recording_id_is_valid (id))
    status = recbin_bad_id ();
  if (status == RECBIN_OK && split < 0)
    status = recbin_usage ("bad --split %d: give whole seconds, 0 or more", split);
  if (status == RECBIN_OK && duration_text
      && (!recbin_parse_time (duration_text, &duration) || duration == 0))
    status = recbin_usage ("bad --duration '%s': give seconds or H:MM:SS", duration_text);
  if (status == RECBIN_OK && uri_text && !(uri = to_uri (uri_text))) {
    g_autofree gchar *shown = recbin_display (uri_text);
    status = recbin_fail ("cannot open '%s': not a URI, and no such file", shown);
  }
  if (status == RECBIN_OK && disk) {
    recbin_clear_reason ();
    g_auto (GStrv) ids = strandel_list_recordings (disk);
    g_autofree gchar *shown = recbin_display (disk);
    if (!ids && recbin_reason ())
      status = recbin_usage ("bad disk id '%s'", shown);
  }
  if (status == RECBIN_OK && !recbin_init_gstreamer (TRUE))
    status = RECBIN_FAILED;
  if (status == RECBIN_OK && id_taken (id, disk)) {
    g_autofree gchar *shown_id = recbin_display (id);
    g_autofree gchar *shown_disk = recbin_display (disk ? disk : "DefaultDiskId");
    status = recbin_fail ("disk '%s' has a recording '%s' already", shown_disk, shown_id);
  }
  if (status == RECBIN_OK && recbin_policy_given (&policy))
    status = recbin_policy_apply (disk, &policy);
  if (status != RECBIN_OK)
    return status;
  start_cleanups (disk);

  g_autofree gchar *source_name = channel ? g_strdup (channel)
      : uri                               ? public_uri (uri)
                                          : g_strdup ("test");
  Session s = {0};
  s.loop = g_main_loop_new (NULL, FALSE);
  s.id = id;
  s.disk = disk;
  s.split = (guint) split;
  s.uri = uri;
  s.source_name = source_name;
  s.utc = utc;
  s.network = uri && is_network_uri (uri);
  s.reconnect = s.network && !no_reconnect;
  s.made = g_ptr_array_new_with_free_func (g_free);
  guint sigint = g_unix_signal_add (SIGINT, on_signal, &s);
  guint sigterm = g_unix_signal_add (SIGTERM, on_signal, &s);
  if (duration > 0)
    s.duration_timeout =
        g_timeout_add ((guint) MIN (duration / GST_MSECOND, G_MAXUINT), on_duration, &s);
  status = run_session (&s);
  g_source_remove (sigint);
  g_source_remove (sigterm);
  if (s.duration_timeout)
    g_source_remove (s.duration_timeout);
  g_ptr_array_unref (s.made);
  g_main_loop_unref (s.loop);
  strandel_cleanup_async_wait ();
  return status;
}
