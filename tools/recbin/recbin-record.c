/* recbin record: live test sources, or any URI, into a new recording.
 *
 * The bin's pads can be requested from READY on only, and the streams of
 * a URI appear while the pipeline runs; so each stream of a URI is held in
 * a queue after its parser until every source has announced all of its
 * streams and each stream's caps have come, then all pads are requested
 * and linked at once: the bin's start barrier needs every stream before
 * the first buffer goes through.  What is kept as it comes is decided by
 * those caps and matroskamux's pad templates, the muxer inside the bin. */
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

typedef struct _Recorder Recorder;

/* A stream of a URI.  The fields up to probe are set when its parser's pad
 * appears; caps under the recorder's lock, from the streaming thread; the
 * rest in the main thread when the streams are linked. */
typedef struct
{
  Recorder *recorder;
  GstElement *parser;           /* the parsebin whose pad it is */
  GstElement *queue;            /* holds the stream until it is linked */
  GstPad *held;                 /* the queue's src pad, blocked until linked */
  gulong probe;
  GstCaps *caps;
  gboolean video;
  GstElement *tail;             /* links its "src" pad to the bin */
} Stream;

struct _Recorder
{
  GMainLoop *loop;
  GstElement *pipeline;
  GstElement *rec;
  const char *id;
  const char *disk;
  const char *uri;              /* NULL for the test sources */
  gboolean utc;
  int status;
  gboolean ending;              /* EOS sent or the end forced */
  gboolean aborted;
  gboolean refused;             /* the bin could not make the recording */
  guint printed;                /* blocks printed so far */
  guint finish_timeout;
  guint start_timeout;          /* URI only */
  guint duration_timeout;

  /* URI streams; lock guards what the streaming threads touch */
  GMutex lock;
  GPtrArray *streams;
  guint parsers;                /* parsebins made */
  guint parsers_flowing;        /* ... that have sent data on a pad */
  gboolean source_done;         /* the source has all its pads */
  gboolean source_has_more;     /* its pads come and go: it says when all are there */
  gboolean linked;
  gboolean link_scheduled;
  guint caps_grace;             /* the timeout that waits for missing caps */
  gchar *setup_error;           /* a stream that cannot be recorded */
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

/* ---- the end ---- */

static gboolean
finish_timed_out (gpointer data)
{
  Recorder *r = data;
  r->finish_timeout = 0;
  r->status = recbin_fail ("the recording did not finish within %d s; it was stopped as it was",
      FINISH_TIMEOUT_S);
  g_main_loop_quit (r->loop);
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
    g_main_loop_quit (r->loop);
    return;
  }
  gst_element_send_event (r->pipeline, gst_event_new_eos ());
  r->finish_timeout = g_timeout_add_seconds (FINISH_TIMEOUT_S, finish_timed_out, r);
}

static gboolean
on_signal (gpointer data)
{
  Recorder *r = data;
  if (r->ending) {
    r->status = recbin_fail ("interrupted again: stopped without waiting for the end");
    g_main_loop_quit (r->loop);
  } else {
    end_recording (r);
  }
  return G_SOURCE_CONTINUE;
}

static gboolean
on_duration (gpointer data)
{
  Recorder *r = data;
  r->duration_timeout = 0;
  end_recording (r);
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

static void
print_summary (Recorder *r)
{
  g_autoptr (StrandelEntry) entry = strandel_get_recording (r->id, r->disk);
  g_autoptr (StrandelRecordingInfo) info = entry ? strandel_get_recording_info (entry) : NULL;
  if (!info) {
    if (r->status == RECBIN_OK)
      r->status = recbin_fail ("nothing was recorded");
  } else {
    gint64 start = recbin_timeval_us (&info->start), stop = recbin_timeval_us (&info->stop);
    g_autofree gchar *length = recbin_format_duration (recbin_span (start, stop));
    g_autofree gchar *id = recbin_display (info->recording_id);
    printf ("recording '%s' %s: %u block%s, %s\n", id,
        stop >= 0 ? "finished" : "left open", info->n_blocks, info->n_blocks == 1 ? "" : "s",
        length);
    if (stop < 0 && r->status == RECBIN_OK)
      r->status = recbin_fail ("the recording was left open; 'recbin repair' closes it");
  }
}

/* ---- the bus ---- */

static gboolean
on_message (GstBus *bus, GstMessage *msg, gpointer data)
{
  (void) bus;
  Recorder *r = data;
  switch (GST_MESSAGE_TYPE (msg)) {
    case GST_MESSAGE_EOS:
      g_main_loop_quit (r->loop);
      break;
    case GST_MESSAGE_ERROR:{
      g_autoptr (GError) error = NULL;
      gst_message_parse_error (msg, &error, NULL);
      g_mutex_lock (&r->lock);
      gboolean opening = r->uri && !r->linked;
      g_mutex_unlock (&r->lock);
      /* another process made a recording of this id first: nothing here
       * is ours to print */
      if (GST_MESSAGE_SRC (msg) == GST_OBJECT (r->rec)
          && g_error_matches (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED)
          && g_strcmp0 (error->message, "Failed to start recording") == 0)
        r->refused = TRUE;
      if (r->status == RECBIN_OK && opening)
        r->status = recbin_fail ("cannot record from %s: %s", r->uri, error->message);
      else if (r->status == RECBIN_OK)
        r->status = recbin_fail ("%s (%s)", error->message, GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)));
      g_main_loop_quit (r->loop);
      break;
    }
    case GST_MESSAGE_WARNING:{
      g_autoptr (GError) error = NULL;
      gst_message_parse_warning (msg, &error, NULL);
      fprintf (stderr, "recbin record: warning: %s (%s)\n", error->message,
          GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)));
      break;
    }
    case GST_MESSAGE_APPLICATION:{
      if (GST_MESSAGE_SRC (msg) != GST_OBJECT (r->rec))
        break;
      const char *name = gst_structure_get_name (gst_message_get_structure (msg));
      if (strcmp (name, "ChangeFileDone") == 0) {
        print_closed_blocks (r, FALSE);
      } else if (strcmp (name, "StopRecording") == 0 || strcmp (name, "HaltRecording") == 0) {
        printf ("the index asked to stop the recording (%s)\n", name);
        end_recording (r);
      } else if (strcmp (name, "AbortRecording") == 0) {
        printf ("the index asked to abort the recording\n");
        r->aborted = TRUE;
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
  GstElement *sources = gst_parse_bin_from_description (
      "videotestsrc is-live=true ! video/x-raw,width=640,height=360,framerate=25/1"
      " ! vp8enc deadline=1 keyframe-max-dist=50 ! queue name=vq"
      " audiotestsrc is-live=true ! audio/x-raw,format=S16LE,rate=48000,channels=2"
      " ! queue name=aq", FALSE, &error);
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
    printf ("stream %s: %s\n", media, late ? "appeared after the recording started; not recorded"
        : "not audio or video; not recorded");
    fflush (stdout);
    GstElement *sink = add_chain (r, "fakesink sync=false async=false");
    if (!sink)
      return;
    if (!late)
      gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, flow_probe, r, NULL);
    g_autoptr (GstPad) sinkpad = gst_element_get_static_pad (sink, "sink");
    gst_pad_link (pad, sinkpad);
    return;
  }

  /* without limits until it is linked: the other streams' caps may come
   * after a good deal of this one's data */
  GstElement *queue = gst_element_factory_make ("queue", NULL);
  if (!queue) {
    note_setup_error (r, g_strdup ("no element queue"));
    return;
  }
  g_object_set (queue, "max-size-buffers", 0, "max-size-bytes", 0, "max-size-time",
      (guint64) 0, NULL);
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
  gst_pad_add_probe (stream->held, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, caps_probe, stream,
      NULL);
  /* data waits here until every stream has its pad on the bin */
  stream->probe = gst_pad_add_probe (stream->held, (GstPadProbeType) (GST_PAD_PROBE_TYPE_BLOCK
          | GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), hold_probe, stream,
      NULL);
  g_autoptr (GstPad) sink = gst_element_get_static_pad (queue, "sink");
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
  for (const GList *l = gst_element_class_get_pad_template_list (GST_ELEMENT_GET_CLASS (source));
      l; l = l->next) {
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
  const Stream *x = *(Stream * const *) a, *y = *(Stream * const *) b;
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
    s->tail = add_chain (r, s->video ? "videoconvert ! vp8enc deadline=1 keyframe-max-dist=60"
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
    g_main_loop_quit (r->loop);
    return G_SOURCE_REMOVE;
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
  if (!linked && !r->ending) {
    r->status = recbin_fail ("the URI announced no streams within %d s", START_TIMEOUT_S);
    g_main_loop_quit (r->loop);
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
  r->start_timeout = g_timeout_add_seconds (START_TIMEOUT_S, start_timed_out, r);
  return TRUE;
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

/* Records with the validated options until the end; the exit status. */
static int
run_recording (const char *id, const char *disk, guint split, GstClockTime duration,
    const char *uri, const char *channel, gboolean utc)
{
  int status = RECBIN_OK;
  Recorder r = {0};
  g_mutex_init (&r.lock);
  r.id = id;
  r.disk = disk;
  r.uri = uri;
  r.utc = utc;
  r.loop = g_main_loop_new (NULL, FALSE);
  r.pipeline = gst_pipeline_new ("recbin-record");
  /* Buffer times count from the pipeline's base time; with a wall clock
   * and a base time of our own, that base time is the offset to the
   * epoch, so the index holds true wall-clock times. */
  GstClock *clock = g_object_new (GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_REALTIME,
      NULL);
  GstClockTime base = gst_clock_get_time (clock);
  gst_pipeline_use_clock (GST_PIPELINE (r.pipeline), clock);
  gst_element_set_start_time (r.pipeline, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time (r.pipeline, base);

  g_autofree gchar *source_name = channel ? g_strdup (channel) : uri ? public_uri (uri)
      : g_strdup ("test");
  r.rec = gst_element_factory_make ("recordingmuxbin", NULL);
  g_object_set (r.rec, "recording-id", id, "split-duration", (guint) split,
      "buffer-to-epoch-offset", (gint64) base, "ignore-recording-signals", FALSE,
      "action-name", "continuous", "rule-name", "recbin", "channel-name", source_name,
      "product-name", "recbin", NULL);
  if (disk)
    g_object_set (r.rec, "disk-id", disk, NULL);
  gst_bin_add (GST_BIN (r.pipeline), r.rec);

  g_autoptr (GstBus) bus = gst_element_get_bus (r.pipeline);
  gst_bus_add_watch (bus, on_message, &r);
  recbin_clear_reason ();
  gboolean ready = gst_element_set_state (r.rec, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  if (!ready)
    status = recbin_fail ("the recording bin cannot start on disk '%s'",
        disk ? disk : "DefaultDiskId");
  else if (!(uri ? add_uri_source (&r, uri) : link_test_sources (&r)))
    status = RECBIN_FAILED;

  if (status == RECBIN_OK) {
    guint sigint = g_unix_signal_add (SIGINT, on_signal, &r);
    guint sigterm = g_unix_signal_add (SIGTERM, on_signal, &r);
    g_autofree gchar *shown_id = recbin_display (id);
    g_autofree gchar *shown_disk = recbin_display (disk ? disk : "DefaultDiskId");
    g_autofree gchar *shown_source = recbin_display (source_name);
    printf ("recording '%s' on disk '%s' from %s, a block every %u s; Ctrl-C ends it\n",
        shown_id, shown_disk, shown_source, split);
    fflush (stdout);
    if (gst_element_set_state (r.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      /* the error on the bus says why */
      g_autoptr (GstMessage) msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
      if (msg) {
        on_message (bus, msg, &r);
      } else {
        r.status = recbin_fail ("the pipeline cannot start");
      }
    } else {
      if (duration > 0)
        r.duration_timeout = g_timeout_add ((guint) MIN (duration / GST_MSECOND, G_MAXUINT),
            on_duration, &r);
      g_main_loop_run (r.loop);
    }
    g_source_remove (sigint);
    g_source_remove (sigterm);
    status = r.status;
  }
  /* leaving PAUSED finishes whatever is still open */
  gst_element_set_state (r.pipeline, GST_STATE_NULL);
  g_mutex_lock (&r.lock);
  guint timeouts[] = {r.finish_timeout, r.start_timeout, r.duration_timeout, r.caps_grace};
  r.caps_grace = 0;
  g_mutex_unlock (&r.lock);
  for (guint i = 0; i < G_N_ELEMENTS (timeouts); i++)
    if (timeouts[i])
      g_source_remove (timeouts[i]);
  gst_bus_remove_watch (bus);

  if (ready && !r.refused) {
    print_closed_blocks (&r, TRUE);
    r.status = status;
    print_summary (&r);
    status = r.status;
  }
  if (status == RECBIN_OK && r.aborted) {
    g_autofree gchar *shown = recbin_display (id);
    status = recbin_fail ("the index aborted recording '%s'", shown);
  }

  gst_object_unref (r.pipeline);
  gst_object_unref (clock);
  if (r.streams)
    g_ptr_array_unref (r.streams);
  g_main_loop_unref (r.loop);
  g_mutex_clear (&r.lock);
  g_free (r.setup_error);
  return status;
}

int
recbin_record (int argc, char **argv)
{
  g_autofree gchar *id = NULL;
  g_autofree gchar *disk = NULL;
  g_autofree gchar *duration_text = NULL;
  g_autofree gchar *uri_text = NULL;
  g_autofree gchar *channel = NULL;
  gint split = 10;
  gboolean utc = FALSE;
  GOptionEntry entries[] = {
    {"id", 'i', 0, G_OPTION_ARG_STRING, &id, "The new recording's id (default rec-DATE-TIME)",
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
    {"utc", 0, 0, G_OPTION_ARG_NONE, &utc, "Times in UTC, not local time", NULL},
    {NULL}
  };
  int status = recbin_parse (&argc, &argv, "",
      "Records until --duration passes, the source ends, or Ctrl-C / SIGTERM (then the last "
      "block and the recording are finished); a stop from the index (recbin stop) ends it too. "
      "Each block is printed as it closes.", entries, 0, NULL);
  GstClockTime duration = 0;
  g_autofree gchar *uri = NULL;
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
  g_autoptr (StrandelEntry) existing = status == RECBIN_OK ? strandel_get_recording (id, disk)
      : NULL;
  if (existing) {
    g_autofree gchar *shown_id = recbin_display (id);
    g_autofree gchar *shown_disk = recbin_display (disk ? disk : "DefaultDiskId");
    status = recbin_fail ("disk '%s' has a recording '%s' already", shown_disk, shown_id);
  }
  if (status == RECBIN_OK)
    status = run_recording (id, disk, (guint) split, duration, uri, channel, utc);
  return status;
}
