/* recbin serve: a recording, or a range of it, streamed to a browser.
 *
 *   recordingdemuxbin ─┬─ queue [! parser] ───────────────────────── mux ─ appsink
 *                      └─ queue ! decodebin ! convert ! encoder ─────┘
 *
 * WebM keeps VP8, VP9, AV1, Opus and Vorbis as they come; fragmented MP4
 * is chosen for H.264 and H.265 and keeps them, AAC and Opus.  Anything a
 * browser cannot play is encoded again: video to VP8 (WebM only), audio to
 * Opus.  One video and one audio stream are served, as a <video> element
 * plays them.
 *
 * The muxer must see every stream before its header, and only data of the
 * range: each branch is linked as its pad comes and holds its data behind
 * its first queue until the bin has announced every stream and, for a
 * range, has been sought (whose flush empties the queues).  The bin's own
 * pads are never held: one held across the bin's seek stalled it now and
 * then.  What the muxer gives goes to the
 * client from the main thread; the pipeline waits while too much is not
 * yet written, and the client's going away stops it at once. */
#include "recbin-serve.h"

#include <gst/app/gstappsink.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

/* Streams are played, not copied: at the pace of the clock, LEAD ahead of
 * it, so that a browser can buffer a little and a client that does not
 * watch costs no more than one that does. */
#define LEAD (2 * GST_SECOND)

/* what may wait for the client before the pipeline waits for it */
#define MAX_PENDING (2 * 1024 * 1024)

typedef struct {
  gint refs; /* atomic */
  RecbinServer *server;
  gchar *id;
  gboolean mp4;
  GstClockTime from, to; /* recording time; NONE where not given */

  /* main thread only */
  SoupServerMessage *msg; /* NULL once the exchange is over */
  gboolean answered; /* the status line is set */
  guint bus_watch;
  gint64 started_us;

  GstElement *pipeline, *demux, *mux, *sink;

  /* lock guards everything below; taken by the main thread, the bin's
   * streaming threads and the starter thread, never across a call into
   * the pipeline */
  GMutex lock;
  GCond cond;
  GQueue chunks; /* GBytes for the client */
  gsize pending; /* bytes handed to the server and not yet written */
  gboolean stopping;
  gboolean flush_scheduled;
  gboolean eos;
  gboolean started; /* pads that come now go nowhere */
  gboolean starting; /* the start thread runs */
  /* streams of the index: pads to wait for; without any listed, the pads
   * that come by PAD_WAIT_MS after the bin's no-more-pads */
  guint expected;
  guint n_pads; /* the bin's pads that came before the start */
  gboolean have_video, have_audio; /* a branch into the muxer */
  GPtrArray *held; /* the branches' queue outputs, each with its probe */
  GArray *probes;
} Stream;

static Stream *
stream_ref (Stream *s)
{
  g_atomic_int_inc (&s->refs);
  return s;
}

static void
stream_unref (Stream *s)
{
  if (!g_atomic_int_dec_and_test (&s->refs))
    return;
  g_queue_clear_full (&s->chunks, (GDestroyNotify) g_bytes_unref);
  g_ptr_array_unref (s->held);
  g_array_unref (s->probes);
  g_mutex_clear (&s->lock);
  g_cond_clear (&s->cond);
  g_free (s->id);
  g_free (s);
}

static void serve_log (const char *format, ...) G_GNUC_PRINTF (1, 2);

static void
serve_log (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  g_autoptr (GDateTime) now = g_date_time_new_now_local ();
  g_autofree gchar *stamp = g_date_time_format (now, "%H:%M:%S");
  fprintf (stderr, "recbin serve: %s %s\n", stamp, text);
}

guint
recbin_serve_stream_count (RecbinServer *server)
{
  return g_list_length (server->streams);
}

/* ---- to the client (main thread) ---- */

static gboolean
flush_chunks (gpointer data)
{
  Stream *s = data;
  g_mutex_lock (&s->lock);
  s->flush_scheduled = FALSE;
  GQueue chunks = s->chunks;
  g_queue_init (&s->chunks);
  gboolean eos = s->eos;
  g_mutex_unlock (&s->lock);
  if (s->msg && !s->answered && chunks.length > 0) {
    s->answered = TRUE;
    soup_server_message_set_status (s->msg, SOUP_STATUS_OK, NULL);
    SoupMessageHeaders *headers = soup_server_message_get_response_headers (s->msg);
    soup_message_headers_set_encoding (headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type (headers, s->mp4 ? "video/mp4" : "video/webm", NULL);
  }
  SoupMessageBody *body = s->msg ? soup_server_message_get_response_body (s->msg) : NULL;
  for (GBytes *bytes; (bytes = g_queue_pop_head (&chunks));) {
    if (body)
      soup_message_body_append_bytes (body, bytes);
    g_bytes_unref (bytes);
  }
  if (body && eos && s->answered)
    soup_message_body_complete (body);
  if (s->msg)
    soup_server_message_unpause (s->msg);
  return G_SOURCE_REMOVE;
}

static void
schedule_flush_unlocked (Stream *s)
{
  if (s->flush_scheduled)
    return;
  s->flush_scheduled = TRUE;
  recbin_serve_on_main (flush_chunks, stream_ref (s), (GDestroyNotify) stream_unref);
}

static void
wrote_body_data (SoupServerMessage *msg G_GNUC_UNUSED, guint size, gpointer data)
{
  Stream *s = data;
  g_mutex_lock (&s->lock);
  s->pending = s->pending > size ? s->pending - size : 0;
  g_cond_broadcast (&s->cond);
  g_mutex_unlock (&s->lock);
}

static GstFlowReturn
new_sample (GstAppSink *sink, gpointer data)
{
  Stream *s = data;
  g_autoptr (GstSample) sample = gst_app_sink_pull_sample (sink);
  if (!sample)
    return GST_FLOW_FLUSHING;
  GstBuffer *buffer = gst_sample_get_buffer (sample);
  gsize size = gst_buffer_get_size (buffer);
  g_mutex_lock (&s->lock);
  /* a client that reads slowly slows the pipeline, not the memory */
  while (!s->stopping && s->pending > MAX_PENDING)
    g_cond_wait (&s->cond, &s->lock);
  if (s->stopping) {
    g_mutex_unlock (&s->lock);
    return GST_FLOW_FLUSHING;
  }
  gpointer copy = g_malloc (size);
  gst_buffer_extract (buffer, 0, copy, size);
  g_queue_push_tail (&s->chunks, g_bytes_new_take (copy, size));
  s->pending += size;
  schedule_flush_unlocked (s);
  g_mutex_unlock (&s->lock);
  return GST_FLOW_OK;
}

static void
sink_eos (GstAppSink *sink G_GNUC_UNUSED, gpointer data)
{
  Stream *s = data;
  g_mutex_lock (&s->lock);
  s->eos = TRUE;
  schedule_flush_unlocked (s);
  g_mutex_unlock (&s->lock);
}

/* ---- the end ---- */

static gpointer
stop_thread (gpointer data)
{
  Stream *s = data;
  gst_element_set_state (s->pipeline, GST_STATE_NULL);
  gst_clear_object (&s->pipeline);
  g_atomic_int_add (&s->server->pipelines, -1);
  stream_unref (s);
  return NULL;
}

/* Ends the stream: the pipeline stops on a thread of its own, so that the
 * server goes on answering meanwhile.  Main thread. */
static void
stream_end (Stream *s, const char *why)
{
  if (!s->pipeline || g_list_find (s->server->streams, s) == NULL)
    return;
  s->server->streams = g_list_remove (s->server->streams, s);
  if (s->bus_watch)
    g_source_remove (s->bus_watch);
  s->bus_watch = 0;
  g_mutex_lock (&s->lock);
  s->stopping = TRUE;
  g_cond_broadcast (&s->cond);
  /* what a branch still holds goes into the stop, not the muxer */
  for (guint i = 0; i < s->held->len; i++)
    gst_pad_remove_probe (g_ptr_array_index (s->held, i), g_array_index (s->probes, gulong, i));
  g_ptr_array_set_size (s->held, 0);
  g_array_set_size (s->probes, 0);
  g_mutex_unlock (&s->lock);
  double seconds = (double) (g_get_monotonic_time () - s->started_us) / G_USEC_PER_SEC;
  g_autofree gchar *shown = recbin_display (s->id);
  serve_log ("stream of '%s' ended after %.1f s: %s", shown, seconds, why);
  if (s->msg) {
    g_signal_handlers_disconnect_by_data (s->msg, s);
    g_clear_object (&s->msg);
  }
  GThread *thread = g_thread_new ("recbin-stop", stop_thread, s);
  g_thread_unref (thread);
}

static void
finished (SoupServerMessage *msg G_GNUC_UNUSED, gpointer data)
{
  Stream *s = data;
  g_mutex_lock (&s->lock);
  gboolean complete = s->eos && s->chunks.length == 0;
  g_mutex_unlock (&s->lock);
  stream_end (s, complete ? "sent whole" : "the client went away");
}

void
recbin_serve_stop_streams (RecbinServer *server)
{
  while (server->streams)
    stream_end (server->streams->data, "the server stops");
}

/* An error before any data is the answer; later the body ends short. */
static void
fail (Stream *s, guint status, const char *text)
{
  g_autofree gchar *shown = recbin_display (s->id);
  serve_log ("stream of '%s' failed: %s", shown, text);
  if (s->msg && !s->answered) {
    s->answered = TRUE;
    recbin_serve_text (s->msg, status, "%s", text);
    soup_server_message_unpause (s->msg);
  } else if (s->msg) {
    soup_message_body_complete (soup_server_message_get_response_body (s->msg));
    soup_server_message_unpause (s->msg);
  }
}

static gboolean
bus_message (GstBus *bus G_GNUC_UNUSED, GstMessage *message, gpointer data)
{
  Stream *s = data;
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR) {
    g_autoptr (GError) error = NULL;
    gst_message_parse_error (message, &error, NULL);
    g_autofree gchar *text = g_strdup_printf ("cannot play the recording: %s", error->message);
    s->bus_watch = 0;
    fail (s, SOUP_STATUS_INTERNAL_SERVER_ERROR, text);
    /* with the answer given the exchange ends, and so does the stream */
    if (!s->msg)
      stream_end (s, "failed");
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

/* ---- the pipeline ---- */

/* Whether a browser plays @caps in this container as they are. */
static gboolean
browser_plays (const GstCaps *caps, gboolean mp4)
{
  const GstStructure *st = gst_caps_get_structure (caps, 0);
  const char *name = gst_structure_get_name (st);
  if (mp4) {
    gint version = 0;
    if (strcmp (name, "audio/mpeg") == 0)
      return gst_structure_get_int (st, "mpegversion", &version) && (version == 4 || version == 2);
    return strcmp (name, "video/x-h264") == 0 || strcmp (name, "video/x-h265") == 0
        || strcmp (name, "audio/x-opus") == 0;
  }
  return strcmp (name, "video/x-vp8") == 0 || strcmp (name, "video/x-vp9") == 0
      || strcmp (name, "video/x-av1") == 0 || strcmp (name, "audio/x-opus") == 0
      || strcmp (name, "audio/x-vorbis") == 0;
}

static GstPadProbeReturn
hold (GstPad *pad G_GNUC_UNUSED, GstPadProbeInfo *info G_GNUC_UNUSED, gpointer data G_GNUC_UNUSED)
{
  return GST_PAD_PROBE_OK;
}

/* Links @pad into the muxer, held (or, with @to_mux FALSE or for a second
 * stream of a kind, into a fakesink); FALSE when it cannot.  From the
 * bin's pad-added. */
static gboolean
link_branch (Stream *s, GstPad *pad, gboolean to_mux)
{
  g_autoptr (GstCaps) caps = gst_pad_get_current_caps (pad);
  if (!caps)
    caps = gst_pad_query_caps (pad, NULL);
  const char *name = gst_structure_get_name (gst_caps_get_structure (caps, 0));
  gboolean video = g_str_has_prefix (name, "video/");
  gboolean audio = g_str_has_prefix (name, "audio/");
  g_autofree gchar *brief = recbin_caps_brief (caps);
  g_autofree gchar *description = NULL;
  const char *templ = video ? "video_%u" : "audio_%u";
  RecbinMuxRoute route = {0};
  GstElementFactory *factory = gst_element_get_factory (s->mux);
  g_mutex_lock (&s->lock);
  gboolean wanted = to_mux && ((video && !s->have_video) || (audio && !s->have_audio));
  /* taken at once: a second stream of the kind goes elsewhere */
  if (wanted && video)
    s->have_video = TRUE;
  if (wanted && audio)
    s->have_audio = TRUE;
  g_mutex_unlock (&s->lock);
  if (wanted && browser_plays (caps, s->mp4)
      && recbin_mux_route (factory, caps, video ? "video_" : "audio_", TRUE, &route)) {
    /* MP4 needs decode times that Matroska does not keep */
    g_autofree gchar *timestamper = video && s->mp4 ? recbin_timestamper_for (caps) : NULL;
    description = g_strdup_printf ("queue name=in%s%s%s%s ! identity name=out",
        route.parser ? " ! " : "", route.parser ? route.parser : "", timestamper ? " ! " : "",
        timestamper ? timestamper : "");
    templ = route.templ;
  } else if (wanted && audio) {
    description =
        g_strdup ("queue name=in ! decodebin ! audioconvert ! audioresample ! opusenc name=out");
    serve_log ("stream %s: a browser does not play it as it is; encoded to Opus", brief);
  } else if (wanted && video && !s->mp4) {
    description =
        g_strdup ("queue name=in ! decodebin ! videoconvert ! vp8enc deadline=1 cpu-used=8 "
                  "keyframe-max-dist=50 threads=2 name=out");
    serve_log ("stream %s: a browser does not play it as it is; encoded to VP8", brief);
  } else {
    description = g_strdup ("queue name=in ! fakesink sync=false async=false");
    wanted = FALSE;
  }
  g_autoptr (GError) error = NULL;
  GstElement *branch = recbin_serve_branch (description, &error);
  gboolean ok = branch != NULL;
  if (ok) {
    gst_bin_add (GST_BIN (s->pipeline), branch);
    GstPad *sink = gst_element_get_static_pad (branch, "sink");
    ok = gst_pad_link (pad, sink) == GST_PAD_LINK_OK;
    gst_object_unref (sink);
    if (ok && wanted) {
      GstPad *src = gst_element_get_static_pad (branch, "src");
      GstPad *mux_pad = gst_element_request_pad_simple (s->mux, templ);
      ok = mux_pad && gst_pad_link (src, mux_pad) == GST_PAD_LINK_OK;
      gst_clear_object (&mux_pad);
      gst_object_unref (src);
      /* held behind the queue until the start */
      GstElement *in = gst_bin_get_by_name (GST_BIN (branch), "in");
      GstPad *out = gst_element_get_static_pad (in, "src");
      gulong probe = gst_pad_add_probe (out,
          (GstPadProbeType) (GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER
              | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          hold, NULL, NULL);
      g_mutex_lock (&s->lock);
      g_ptr_array_add (s->held, out);
      g_array_append_val (s->probes, probe);
      g_mutex_unlock (&s->lock);
      gst_object_unref (in);
    }
    gst_element_sync_state_with_parent (branch);
  }
  if (!ok)
    serve_log ("stream %s: cannot link it: %s", brief, error ? error->message : "no pad");
  recbin_mux_route_clear (&route);
  return ok;
}

typedef struct {
  Stream *stream;
  guint status; /* 0: started */
  gchar *text;
} Started;

static gboolean
started (gpointer data)
{
  Started *st = data;
  if (st->status)
    fail (st->stream, st->status, st->text);
  return G_SOURCE_REMOVE;
}

static void
started_free (gpointer data)
{
  Started *st = data;
  stream_unref (st->stream);
  g_free (st->text);
  g_free (st);
}

/* With every branch linked and held: the range's seek, then the data.
 * On a thread of its own: the seek waits for the bin. */
static gpointer
start_thread (gpointer data)
{
  Stream *s = data;
  Started *st = g_new0 (Started, 1);
  st->stream = s;
  g_mutex_lock (&s->lock);
  gboolean stopping = s->stopping;
  gboolean linked = s->have_video || s->have_audio;
  g_mutex_unlock (&s->lock);
  if (!stopping && !linked) {
    st->status = SOUP_STATUS_INTERNAL_SERVER_ERROR;
    st->text = g_strdup ("no stream of the recording can be served");
  }
  if (!stopping && !st->status
      && (GST_CLOCK_TIME_IS_VALID (s->from) || GST_CLOCK_TIME_IS_VALID (s->to))) {
    /* at the keyframe before the start: kept video starts decodable */
    GstSeekFlags flags =
        (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE);
    GstClockTime from = GST_CLOCK_TIME_IS_VALID (s->from) ? s->from : 0;
    if (!gst_element_seek (s->demux, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, (gint64) from,
            GST_CLOCK_TIME_IS_VALID (s->to) ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
            GST_CLOCK_TIME_IS_VALID (s->to) ? (gint64) s->to : -1)) {
      st->status = SOUP_STATUS_INTERNAL_SERVER_ERROR;
      st->text = g_strdup ("the playback bin cannot seek to the range");
    }
  }
  g_mutex_lock (&s->lock);
  for (guint i = 0; i < s->held->len; i++)
    gst_pad_remove_probe (g_ptr_array_index (s->held, i), g_array_index (s->probes, gulong, i));
  g_ptr_array_set_size (s->held, 0);
  g_array_set_size (s->probes, 0);
  g_mutex_unlock (&s->lock);
  recbin_serve_on_main (started, st, started_free);
  return NULL;
}

static void
spawn_start_unlocked (Stream *s)
{
  if (s->stopping || s->starting)
    return;
  s->starting = TRUE;
  /* pads that come from now on are too late for the muxer's header */
  s->started = TRUE;
  GThread *thread = g_thread_new ("recbin-start", start_thread, stream_ref (s));
  g_thread_unref (thread);
}

/* The bin adds a pad as its data comes, each on its own: the stream
 * starts when every stream of the index has one. */
static void
pad_added (GstElement *demux G_GNUC_UNUSED, GstPad *pad, gpointer data)
{
  Stream *s = data;
  g_mutex_lock (&s->lock);
  gboolean stopping = s->stopping, late = s->started;
  g_mutex_unlock (&s->lock);
  if (stopping)
    return;
  if (late) {
    g_autofree gchar *name = gst_pad_get_name (pad);
    serve_log ("pad %s came after the start: not served", name);
  }
  link_branch (s, pad, !late);
  g_mutex_lock (&s->lock);
  if (!late && ++s->n_pads >= s->expected)
    spawn_start_unlocked (s);
  g_mutex_unlock (&s->lock);
}

/* A stream the index lists that never gets a pad (its block lacks it)
 * does not hold the others back for longer than this. */
#define PAD_WAIT_MS 500

static gboolean
pad_wait_over (gpointer data)
{
  Stream *s = data;
  g_mutex_lock (&s->lock);
  if (s->n_pads > 0)
    spawn_start_unlocked (s);
  g_mutex_unlock (&s->lock);
  return G_SOURCE_REMOVE;
}

static void
no_more_pads (GstElement *demux G_GNUC_UNUSED, gpointer data)
{
  Stream *s = data;
  g_timeout_add_full (G_PRIORITY_DEFAULT, PAD_WAIT_MS, pad_wait_over, stream_ref (s),
      (GDestroyNotify) stream_unref);
}

/* @text as seconds into the recording; FALSE for anything else. */
static gboolean
parse_seconds (const char *text, GstClockTime *ns)
{
  if (!text || !*text)
    return FALSE;
  gchar *end = NULL;
  double value = g_ascii_strtod (text, &end);
  /* a week of seconds bounds what any recording here holds */
  if (*end || !isfinite (value) || value < 0 || value > 1e9)
    return FALSE;
  *ns = (GstClockTime) (value * GST_SECOND);
  return TRUE;
}

/* The container for the recording's streams as the index lists them:
 * MP4 for H.264 and H.265 video (and for AAC without video). */
static gboolean
wants_mp4 (const StrandelRecordingInfo *info)
{
  for (guint i = 0; i < info->n_streams; i++) {
    const char *type = info->streams[i].mime_type;
    if (info->streams[i].is_video && type)
      return strcmp (type, "video/x-h264") == 0 || strcmp (type, "video/x-h265") == 0;
  }
  for (guint i = 0; i < info->n_streams; i++) {
    const char *codec = info->streams[i].codec;
    if (codec && strstr (codec, "AAC"))
      return TRUE;
  }
  return FALSE;
}

void
recbin_serve_stream (RecbinServer *server, SoupServerMessage *msg, const char *id,
    GHashTable *query)
{
  const char *disk = query ? g_hash_table_lookup (query, "disk") : NULL;
  const char *from_text = query ? g_hash_table_lookup (query, "from") : NULL;
  const char *to_text = query ? g_hash_table_lookup (query, "to") : NULL;
  GstClockTime from = GST_CLOCK_TIME_NONE, to = GST_CLOCK_TIME_NONE;
  if ((from_text && !parse_seconds (from_text, &from))
      || (to_text && !parse_seconds (to_text, &to))) {
    recbin_serve_text (msg, SOUP_STATUS_BAD_REQUEST, "bad range: from and to are seconds");
    return;
  }
  if (GST_CLOCK_TIME_IS_VALID (from) && GST_CLOCK_TIME_IS_VALID (to) && to <= from) {
    recbin_serve_text (msg, SOUP_STATUS_BAD_REQUEST, "bad range: to is not after from");
    return;
  }
  g_autoptr (StrandelRecordingInfo) info = recbin_serve_lookup (msg, id, disk);
  if (!info)
    return;
  gint64 start_us = recbin_timeval_us (&info->start);
  GstClockTime length = recbin_span (start_us, recbin_recording_end_us (info));
  gboolean live = strcmp (recbin_recording_state (info), "recording") == 0;
  if (GST_CLOCK_TIME_IS_VALID (from) && GST_CLOCK_TIME_IS_VALID (length) && from >= length) {
    g_autofree gchar *shown = recbin_format_duration (length);
    recbin_serve_text (msg, SOUP_STATUS_BAD_REQUEST, "bad range: the recording lasts %s", shown);
    return;
  }
  if (info->n_blocks == 0) {
    recbin_serve_text (msg, SOUP_STATUS_NOT_FOUND, "the recording has no block");
    return;
  }
  if (recbin_serve_stream_count (server) >= server->max_streams) {
    SoupMessageHeaders *headers = soup_server_message_get_response_headers (msg);
    soup_message_headers_replace (headers, "Retry-After", "5");
    recbin_serve_text (msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "too many streams at once (%u)",
        server->max_streams);
    return;
  }

  Stream *s = g_new0 (Stream, 1);
  s->refs = 1;
  s->server = server;
  s->id = g_strdup (id);
  s->mp4 = wants_mp4 (info);
  s->expected = info->n_streams > 0 ? info->n_streams : G_MAXUINT;
  s->from = from;
  s->to = to;
  s->started_us = g_get_monotonic_time ();
  g_mutex_init (&s->lock);
  g_cond_init (&s->cond);
  s->held = g_ptr_array_new_with_free_func (gst_object_unref);
  s->probes = g_array_new (FALSE, FALSE, sizeof (gulong));

  s->pipeline = gst_pipeline_new (NULL);
  s->demux = gst_element_factory_make ("recordingdemuxbin", NULL);
  s->mux = gst_element_factory_make (s->mp4 ? "mp4mux" : "webmmux", NULL);
  s->sink = gst_element_factory_make ("appsink", NULL);
  if (!s->demux || !s->mux || !s->sink) {
    recbin_serve_text (msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "no %s element installed",
        !s->mux ? (s->mp4 ? "mp4mux" : "webmmux") : "appsink");
    gst_clear_object (&s->demux);
    gst_clear_object (&s->mux);
    gst_clear_object (&s->sink);
    gst_object_unref (s->pipeline);
    stream_unref (s);
    return;
  }
  g_object_set (s->demux, "recording-id", info->recording_id, "disk-id", info->disk_id, NULL);
  if (live && server->can_follow)
    g_object_set (s->demux, "follow", TRUE, NULL);
  if (s->mp4)
    g_object_set (s->mux, "fragment-duration", 500, "streamable", TRUE, NULL);
  else
    g_object_set (s->mux, "streamable", TRUE, NULL);
  /* the pace is kept where the muxer's output meets the clock: a sink
   * prerolls, so the pipeline starts whenever the streams come */
  g_object_set (s->sink, "sync", TRUE, "ts-offset", -(gint64) LEAD, "max-buffers", 16, NULL);
  GstAppSinkCallbacks callbacks = {.eos = sink_eos, .new_sample = new_sample};
  gst_app_sink_set_callbacks (GST_APP_SINK (s->sink), &callbacks, stream_ref (s),
      (GDestroyNotify) stream_unref);
  gst_bin_add_many (GST_BIN (s->pipeline), s->demux, s->mux, s->sink, NULL);
  gst_element_link (s->mux, s->sink);
  g_signal_connect_data (s->demux, "pad-added", G_CALLBACK (pad_added), stream_ref (s),
      (GClosureNotify) (void (*) (void)) stream_unref, 0);
  g_signal_connect_data (s->demux, "no-more-pads", G_CALLBACK (no_more_pads), stream_ref (s),
      (GClosureNotify) (void (*) (void)) stream_unref, 0);
  GstBus *bus = gst_pipeline_get_bus (GST_PIPELINE (s->pipeline));
  s->bus_watch = gst_bus_add_watch (bus, bus_message, s);
  gst_object_unref (bus);

  s->msg = g_object_ref (msg);
  SoupMessageBody *body = soup_server_message_get_response_body (msg);
  soup_message_body_set_accumulate (body, FALSE);
  g_signal_connect (msg, "wrote-body-data", G_CALLBACK (wrote_body_data), s);
  g_signal_connect (msg, "finished", G_CALLBACK (finished), s);
  soup_server_message_pause (msg);
  server->streams = g_list_prepend (server->streams, s);
  g_atomic_int_inc (&server->pipelines);

  g_autofree gchar *shown = recbin_display (id);
  g_autofree gchar *at = recbin_format_duration (GST_CLOCK_TIME_IS_VALID (from) ? from : 0);
  serve_log ("stream of '%s' from %s as %s to %s%s", shown, at, s->mp4 ? "MP4" : "WebM",
      soup_server_message_get_remote_host (msg), live && server->can_follow ? ", following" : "");
  if (gst_element_set_state (s->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    /* the bin's own error says why, where it posted one */
    GstBus *failed_bus = gst_pipeline_get_bus (GST_PIPELINE (s->pipeline));
    g_autoptr (GstMessage) message = gst_bus_pop_filtered (failed_bus, GST_MESSAGE_ERROR);
    gst_object_unref (failed_bus);
    g_autoptr (GError) error = NULL;
    if (message)
      gst_message_parse_error (message, &error, NULL);
    g_autofree gchar *text = g_strdup_printf ("cannot play the recording: %s",
        error ? error->message : "the playback bin does not start");
    fail (s, SOUP_STATUS_INTERNAL_SERVER_ERROR, text);
    stream_end (s, "failed");
  }
}
