/* recordingdemuxbin: the output streams.  Each demuxer pad feeds its own
 * multiqueue queue and a "media_%02d" ghost pad; the streams outlive the
 * demuxer's pads, and a later file's pad with equal caps is linked back
 * into its stream. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingdemuxbin-private.h"

#include <vector>

#define GST_CAT_DEFAULT gst_recording_demux_bin_debug

/* The streams' pads, each with a reference, copied under stream_lock: the
 * caller sends events through them with no lock held. */
static std::vector<GstPad *>
stream_pads (GstRecordingDemuxBin *self, bool sink, bool unlinked_only = false)
{
  std::vector<GstPad *> pads;
  g_mutex_lock (&self->stream_lock);
  for (guint i = 0; i < self->media_streams->len; i++) {
    MediaStream *stream = static_cast<MediaStream *> (g_ptr_array_index (self->media_streams, i));
    if (unlinked_only && gst_pad_is_linked (stream->mq_sink_pad))
      continue;
    pads.push_back (GST_PAD (gst_object_ref (sink ? stream->mq_sink_pad : stream->ghost_pad)));
  }
  g_mutex_unlock (&self->stream_lock);
  return pads;
}

static void
media_stream_free (MediaStream *stream)
{
  gst_clear_object (&stream->mq_sink_pad);
  gst_clear_object (&stream->mq_src_pad);
  gst_clear_caps (&stream->demux_caps);
  g_slice_free (MediaStream, stream);
}

void
gst_recording_demux_bin_free_streams (GstRecordingDemuxBin *self, GPtrArray *streams)
{
  for (guint i = 0; i < streams->len; i++) {
    MediaStream *stream = static_cast<MediaStream *> (g_ptr_array_index (streams, i));
    gst_element_remove_pad (GST_ELEMENT (self), stream->ghost_pad);
    gst_object_unref (stream->ghost_pad);
    media_stream_free (stream);
  }
  g_ptr_array_unref (streams);
}

static gboolean
caps_match (GstCaps *a, GstCaps *b)
{
  /* a pad without caps matches nothing, so it always gets a stream of its own */
  if (!a || !b)
    return FALSE;
  if (gst_caps_is_fixed (a) && gst_caps_is_fixed (b))
    return gst_caps_is_equal_fixed (a, b);
  return gst_caps_is_equal (a, b);
}

static gboolean
gst_recording_demux_bin_try_relink_to_existing_stream_unlocked (GstRecordingDemuxBin *self,
    GstPad *pad, GstCaps *caps)
{
  GST_DEBUG_OBJECT (self, "function called");
  for (guint i = 0; i < self->media_streams->len; i++) {
    MediaStream *stream = static_cast<MediaStream *> (g_ptr_array_index (self->media_streams, i));
    if (gst_pad_is_linked (stream->mq_sink_pad))
      continue;
    if (!caps_match (stream->demux_caps, caps))
      continue;
    if (gst_pad_link (pad, stream->mq_sink_pad) == GST_PAD_LINK_OK) {
      GST_DEBUG_OBJECT (self, "relinked %" GST_PTR_FORMAT " into stream %u", pad, i);
      return TRUE;
    }
    GST_ERROR_OBJECT (self, "Could not link matroska src pad and queue sink pad.");
    return FALSE;
  }
  return FALSE;
}

/* The first data or end of each stream of a run, for the preroll. */
struct PrerollWatch {
  GstRecordingDemuxBin *bin; /* not owned: the bin outlives its children's pads */
  guint stream;
};

static GstPadProbeReturn
preroll_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) pad;
  PrerollWatch *watch = static_cast<PrerollWatch *> (data);
  if (G_LIKELY (!PRIV (watch->bin)->preroll_watch.load (std::memory_order_relaxed)))
    return GST_PAD_PROBE_OK;
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEventType type = GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info));
    if (type != GST_EVENT_EOS && type != GST_EVENT_GAP)
      return GST_PAD_PROBE_OK;
  }
  gst_recording_demux_bin_preroll_stream (watch->bin, watch->stream);
  return GST_PAD_PROBE_OK;
}

static void
preroll_watch_free (gpointer data)
{
  delete static_cast<PrerollWatch *> (data);
}

/* Makes the stream's pads and record; the ghost pad is added to the bin
 * by the caller once stream_lock is released, since adding it emits
 * "pad-added" to the application.  Returns the new ghost pad (a reference
 * of its own) or NULL. */
static GstPad *
gst_recording_demux_bin_create_new_stream_and_ghost_pad_unlocked (GstRecordingDemuxBin *self,
    GstPad *pad, GstCaps *caps)
{
  guint n = self->media_streams->len;
  gchar *sink_name = g_strdup_printf ("sink_%u", n);
  gchar *src_name = g_strdup_printf ("src_%u", n);
  gchar *ghost_name = g_strdup_printf ("media_%02u", n);
  GstPad *mq_sink = NULL, *mq_src = NULL, *ghost = NULL;
  GstPadTemplate *templ;

  GST_DEBUG_OBJECT (self, "Creating stream with stream number %u", n);
  g_assert (self->multiqueue);

  templ = gst_element_get_pad_template (self->multiqueue, "sink_%u");
  mq_sink = templ ? gst_element_request_pad (self->multiqueue, templ, sink_name, caps) : NULL;
  if (!mq_sink) {
    GST_ERROR_OBJECT (self, "Failed to get new sink pad from multiqueue");
    goto fail;
  }
  mq_src = gst_element_get_static_pad (self->multiqueue, src_name);
  if (!mq_src) {
    GST_ERROR_OBJECT (self, "Failed to get new src pad from multiqueue");
    goto fail;
  }
  if (gst_pad_link (pad, mq_sink) != GST_PAD_LINK_OK) {
    GST_ERROR_OBJECT (self, "Failed to link new matroska demux pad to multiqueue");
    goto fail;
  }
  templ = gst_element_get_pad_template (GST_ELEMENT (self), "media_%02d");
  ghost = gst_ghost_pad_new_from_template (ghost_name, mq_src, templ);
  if (!ghost) {
    GST_ERROR_OBJECT (self, "Failed to create ghost pad");
    gst_pad_unlink (pad, mq_sink);
    goto fail;
  }
  gst_object_ref_sink (ghost);
  /* seeks and queries are answered in recording time, never passed on in
   * the file's own */
  gst_pad_set_event_function (ghost, gst_recording_demux_bin_pad_event);
  gst_pad_set_query_function (ghost, gst_recording_demux_bin_pad_query);
  if (!gst_pad_set_active (ghost, TRUE)) {
    GST_ERROR_OBJECT (self, "Failed to activate ghost pad");
    gst_pad_unlink (pad, mq_sink);
    goto fail;
  }

  gst_pad_add_probe (mq_src,
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
          | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      preroll_probe, new PrerollWatch{self, n}, preroll_watch_free);
  {
    MediaStream *stream = g_slice_new0 (MediaStream);
    stream->mq_sink_pad = mq_sink;
    stream->mq_src_pad = mq_src;
    stream->ghost_pad = ghost;
    stream->demux_caps = caps ? gst_caps_ref (caps) : NULL;
    stream->block_probe_id = 0;
    g_ptr_array_add (self->media_streams, stream);
  }
  g_free (sink_name);
  g_free (src_name);
  g_free (ghost_name);
  return GST_PAD (gst_object_ref (ghost));

fail:
  gst_clear_object (&ghost);
  gst_clear_object (&mq_src);
  if (mq_sink) {
    /* a queue that no stream uses would only hold the multiqueue back */
    gst_element_release_request_pad (self->multiqueue, mq_sink);
    gst_object_unref (mq_sink);
  }
  g_free (sink_name);
  g_free (src_name);
  g_free (ghost_name);
  return NULL;
}

/* Takes back the last stream, whose ghost pad the bin refused. */
static void
gst_recording_demux_bin_drop_last_stream (GstRecordingDemuxBin *self, GstPad *ghost)
{
  g_mutex_lock (&self->stream_lock);
  guint last = self->media_streams->len - 1;
  MediaStream *stream = static_cast<MediaStream *> (g_ptr_array_index (self->media_streams, last));
  g_assert (stream->ghost_pad == ghost);
  gst_pad_set_active (ghost, FALSE);
  gst_object_unref (stream->ghost_pad);
  GstPad *peer = gst_pad_get_peer (stream->mq_sink_pad);
  if (peer) {
    gst_pad_unlink (peer, stream->mq_sink_pad);
    gst_object_unref (peer);
  }
  gst_element_release_request_pad (self->multiqueue, stream->mq_sink_pad);
  g_ptr_array_remove_index (self->media_streams, last);
  media_stream_free (stream);
  g_mutex_unlock (&self->stream_lock);
}

/* Gives @to the sticky event of @type that @from has; whether it had one. */
static bool
copy_sticky_event (GstPad *from, GstPad *to, GstEventType type)
{
  GstEvent *event = gst_pad_get_sticky_event (from, type, 0);
  if (!event)
    return false;
  gst_pad_store_sticky_event (to, event);
  gst_event_unref (event);
  return true;
}

/* "pad-added" of the demuxer, in its streaming thread: the pad joins the
 * current reader (its probes) and a stream. */
void
gst_recording_demux_bin_demuxer_pad_added (GstElement *demuxer, GstPad *pad, gpointer data)
{
  (void) demuxer;
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (data);
  GstPad *ghost = NULL;
  gboolean failed = FALSE;

  GST_DEBUG_OBJECT (self, "function called");
  /* the demuxer's streaming thread serves the reader that started it */
  recdemux::ReaderRef reader (gst_recording_demux_bin_current_reader (self));
  if (reader.get ())
    gst_recording_demux_bin_reader_attach (self, reader.get (), pad);

  GstCaps *caps = gst_pad_get_current_caps (pad);
  if (!caps)
    GST_WARNING_OBJECT (self, "'%s:%s' has no caps; it gets a stream of its own",
        GST_DEBUG_PAD_NAME (pad));

  gst_recording_demux_bin_adjust_timeout_to_fps (self, caps);

  g_mutex_lock (&self->stream_lock);
  if (!gst_recording_demux_bin_try_relink_to_existing_stream_unlocked (self, pad, caps)) {
    ghost = gst_recording_demux_bin_create_new_stream_and_ghost_pad_unlocked (self, pad, caps);
    failed = !ghost;
  }
  g_mutex_unlock (&self->stream_lock);

  /* A demuxer's pad has its stream's caps when it is announced, and a
   * "pad-added" handler may read them there; the multiqueue passes the
   * demuxer's events on only with its first data. */
  if (ghost)
    for (GstEventType type : {GST_EVENT_STREAM_START, GST_EVENT_CAPS})
      copy_sticky_event (pad, ghost, type);
  if (ghost && !gst_element_add_pad (GST_ELEMENT (self), ghost)) {
    GST_ERROR_OBJECT (self, "Failed to add ghost pad to element");
    gst_recording_demux_bin_drop_last_stream (self, ghost);
    failed = TRUE;
  }
  gst_clear_object (&ghost);
  if (failed)
    GST_ELEMENT_ERROR (self, RESOURCE, FAILED, ("Failed to create new stream"),
        ("Failed to create new stream"));
  gst_clear_caps (&caps);
}

/* "no-more-pads" of the demuxer: announced once per run, after the first
 * file's pads. */
void
gst_recording_demux_bin_demuxer_no_more_pads (GstElement *demuxer, gpointer data)
{
  (void) demuxer;
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (data);

  GST_INFO_OBJECT (self, "function called");
  if (!PRIV (self)->announce_pads.exchange (false))
    return;
  g_mutex_lock (&self->stream_lock);
  guint streams = self->media_streams->len;
  g_mutex_unlock (&self->stream_lock);

  if (streams == 1) {
    /* a single stream is pulled without pause, so a stall is already seen
     * downstream; the watchdog would only report slow consumers */
    GST_DEBUG_OBJECT (self, "Only one stream. Disabling watchdog.");
    g_mutex_lock (&self->status_lock);
    gst_recording_demux_bin_set_timeout_unlocked (self, 0);
    g_mutex_unlock (&self->status_lock);
    gst_recording_demux_bin_apply_watchdog_timeout (self);
  }
  gst_element_no_more_pads (GST_ELEMENT (self));
  /* the first file's streams are all there: the preroll waits for their
   * first data */
  gst_recording_demux_bin_preroll_expect (self, gst_recording_demux_bin_linked_streams (self));
}

void
gst_recording_demux_bin_streams_set_active (GstRecordingDemuxBin *self, gboolean active)
{
  for (GstPad *ghost : stream_pads (self, false)) {
    gst_pad_set_active (ghost, active);
    gst_object_unref (ghost);
  }
}

static GstPadProbeReturn
block_pad (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) info;
  (void) data;
  GST_DEBUG_OBJECT (pad, "blocking '%s:%s'", GST_DEBUG_PAD_NAME (pad));
  return GST_PAD_PROBE_OK;
}

/* Called by seeks, under the state lock, which is what guards the streams'
 * block_probe_id. */
void
gst_recording_demux_bin_block_pads (GstRecordingDemuxBin *self, gboolean block)
{
  g_mutex_lock (&self->stream_lock);
  std::vector<MediaStream *> streams;
  for (guint i = 0; i < self->media_streams->len; i++)
    streams.push_back (static_cast<MediaStream *> (g_ptr_array_index (self->media_streams, i)));
  g_mutex_unlock (&self->stream_lock);
  /* the records stay until the chain's teardown, which needs the state lock */
  for (MediaStream *stream : streams) {
    if (block && stream->block_probe_id == 0) {
      stream->block_probe_id = gst_pad_add_probe (stream->mq_src_pad,
          (GstPadProbeType) (GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER), block_pad, NULL,
          NULL);
    } else if (!block && stream->block_probe_id != 0) {
      gst_pad_remove_probe (stream->mq_src_pad, stream->block_probe_id);
      stream->block_probe_id = 0;
    }
  }
}

/* A multiqueue flushed while it still holds a stream's first sticky events
 * keeps the caps on its source pad and may lose the stream-start that its
 * thread was pushing (GStreamer then warns of sticky event misordering):
 * the source pad gets the stream's stream-start before any flush. */
void
gst_recording_demux_bin_streams_keep_stream_start (GstRecordingDemuxBin *self)
{
  std::vector<std::pair<GstPad *, GstPad *> > pairs;
  g_mutex_lock (&self->stream_lock);
  for (guint i = 0; i < self->media_streams->len; i++) {
    MediaStream *stream = static_cast<MediaStream *> (g_ptr_array_index (self->media_streams, i));
    pairs.emplace_back (GST_PAD (gst_object_ref (stream->mq_sink_pad)),
        GST_PAD (gst_object_ref (stream->mq_src_pad)));
  }
  g_mutex_unlock (&self->stream_lock);
  for (auto &pair : pairs) {
    GstEvent *have = gst_pad_get_sticky_event (pair.second, GST_EVENT_STREAM_START, 0);
    if (!have && copy_sticky_event (pair.first, pair.second, GST_EVENT_STREAM_START))
      GST_DEBUG_OBJECT (self, "stream-start kept on '%s:%s'", GST_DEBUG_PAD_NAME (pair.second));
    if (have)
      gst_event_unref (have);
    gst_object_unref (pair.first);
    gst_object_unref (pair.second);
  }
}

bool
gst_recording_demux_bin_streams_heads_out (GstRecordingDemuxBin *self)
{
  std::vector<GstPad *> pads;
  g_mutex_lock (&self->stream_lock);
  for (guint i = 0; i < self->media_streams->len; i++) {
    MediaStream *stream = static_cast<MediaStream *> (g_ptr_array_index (self->media_streams, i));
    if (gst_pad_is_linked (stream->mq_sink_pad))
      pads.push_back (GST_PAD (gst_object_ref (stream->mq_src_pad)));
  }
  g_mutex_unlock (&self->stream_lock);
  bool out = true;
  for (GstPad *pad : pads) {
    GstEvent *start = gst_pad_get_sticky_event (pad, GST_EVENT_STREAM_START, 0);
    out = out && start && gst_pad_has_current_caps (pad);
    gst_clear_event (&start);
    gst_object_unref (pad);
  }
  return out;
}

void
gst_recording_demux_bin_streams_flush (GstRecordingDemuxBin *self, gboolean start,
    bool unlinked_only)
{
  GST_DEBUG_OBJECT (self, "%s%s", start ? "flush start" : "flush stop",
      unlinked_only ? " of the streams the demuxer does not feed" : "");
  if (start)
    gst_recording_demux_bin_streams_keep_stream_start (self);
  for (GstPad *pad : stream_pads (self, true, unlinked_only)) {
    gst_pad_send_event (pad,
        start ? gst_event_new_flush_start () : gst_event_new_flush_stop (TRUE));
    gst_object_unref (pad);
  }
}

std::vector<guint>
gst_recording_demux_bin_linked_streams (GstRecordingDemuxBin *self)
{
  std::vector<guint> linked;
  g_mutex_lock (&self->stream_lock);
  for (guint i = 0; i < self->media_streams->len; i++) {
    MediaStream *stream = static_cast<MediaStream *> (g_ptr_array_index (self->media_streams, i));
    if (gst_pad_is_linked (stream->mq_sink_pad))
      linked.push_back (i);
  }
  g_mutex_unlock (&self->stream_lock);
  return linked;
}

void
gst_recording_demux_bin_end_orphans (GstRecordingDemuxBin *self, bool all)
{
  /* A stream that no pad of the last file fed (its caps changed at a
   * block) gets no EOS from the demuxer; it must end too, or the
   * pipeline never does. */
  for (GstPad *pad : stream_pads (self, true, !all)) {
    GST_DEBUG_OBJECT (self, "ending stream of '%s:%s'", GST_DEBUG_PAD_NAME (pad));
    gst_pad_send_event (pad, gst_event_new_eos ());
    gst_object_unref (pad);
  }
}
