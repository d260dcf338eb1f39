/* recordingdemuxbin: opens a recording of the index and reads its blocks
 * through filesrc -> watchdog -> matroskademux, each demuxer pad fed through
 * its own multiqueue queue to a "media_%02d" ghost pad. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingdemuxbin.h"
#include "gstrecholders.h"

#include <errno.h>
#include <string.h>

#include <initializer_list>
#include <mutex>

GST_DEBUG_CATEGORY_STATIC (gst_recording_demux_bin_debug);
#define GST_CAT_DEFAULT gst_recording_demux_bin_debug

#define DEFAULT_MAX_QUEUE_TIME (20 * GST_SECOND)
#define DEFAULT_TIMEOUT ((gint64) (60 * GST_SECOND))
/* G_MAXINT milliseconds: the most the watchdog's int property can take */
#define MAX_TIMEOUT ((gint64) G_MAXINT * GST_MSECOND)

enum
{
  PROP_0,
  PROP_RECORDING_ID,
  PROP_DISK_ID,
  PROP_MAX_QUEUE_TIME,
  PROP_TIMEOUT
};

/* What the bin keeps beyond the fixed instance fields; guarded by
 * status_lock unless said otherwise. */
struct GstRecordingDemuxBinPrivate
{
  /* bumped whenever the watchdog's wanted timeout changes, so that a thread
   * that applied an older value applies again */
  guint64 watchdog_generation = 0;
  /* the watchdog is off while playback has ended, whatever "timeout" says */
  bool watchdog_disarmed = false;
  /* wall-clock start of the recording's first block, to play again from
   * there; under the state lock */
  GstClockTime first_block_wallclock = GST_CLOCK_TIME_NONE;
  /* the chain has been to PAUSED since it was built; under the state lock */
  bool started = false;
  /* counts the bin's READY<->PAUSED transitions, so that a change thread
   * can tell that the run it was started for is over; atomic */
  gint run = 0;
  /* the loaded file will deliver no first data: it failed to load, or it
   * ended and a change thread is on its way; a wait for preroll must not
   * wait for it */
  bool no_data_coming = false;
  /* counts the demuxer's starts on a file; a first-data probe knows the
   * start it was attached for */
  guint demuxer_run = 0;
  /* wall-clock target of the seek under way, which the end of the file
   * being replaced cannot clear as it does seek_start; under the state
   * lock */
  GstClockTime seek_target = GST_CLOCK_TIME_NONE;
  /* Serialises the moves of the adaptor's block iterator: the demuxer's
   * streaming thread asks for a next block at a file's end while a seek
   * may be moving the iterator.  Held only around adaptor calls, never
   * across a child's state change (which waits for that streaming
   * thread); taken after the state lock. */
  std::mutex index_lock;
};

static GQuark demuxer_run_quark;

#define PRIV(self) (static_cast<GstRecordingDemuxBinPrivate *> ((self)->priv))

static GstStaticPadTemplate media_template = GST_STATIC_PAD_TEMPLATE ("media_%02d",
    GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

static GstBinClass *parent_class = NULL;

static void gst_recording_demux_bin_class_init (gpointer g_class, gpointer data);
static void gst_recording_demux_bin_init (GTypeInstance * instance, gpointer g_class);
static void gst_recording_demux_bin_istop_callback_init (gpointer g_iface, gpointer data);

GType
gst_recording_demux_bin_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    static const GTypeInfo info = {
      sizeof (GstRecordingDemuxBinClass),
      NULL, NULL,
      gst_recording_demux_bin_class_init,
      NULL, NULL,
      sizeof (GstRecordingDemuxBin),
      0,
      gst_recording_demux_bin_init,
      NULL
    };
    static const GInterfaceInfo istop_info = {
      gst_recording_demux_bin_istop_callback_init, NULL, NULL
    };
    GType type = g_type_register_static (GST_TYPE_BIN, "GstRecordingDemuxBin", &info,
        (GTypeFlags) 0);
    if (!gst_recording_demux_bin_debug)
      GST_DEBUG_CATEGORY_INIT (gst_recording_demux_bin_debug, "recordingdemuxbin", 0,
          "GstRecordingDemuxBin");
    g_type_add_interface_static (type, GST_TYPE_ISTOP_CALLBACK, &istop_info);
    g_once_init_leave (&type_id, type);
  }
  return (GType) type_id;
}

/* ---- status ---- */

const gchar *
status_name (GstRecordingDemuxBinStatus status)
{
  switch (status) {
    case GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED:
      return "UNPREROLLED";
    case GST_RECORDING_DEMUX_BIN_STATUS_PREROLLED:
      return "PREROLLED";
    case GST_RECORDING_DEMUX_BIN_STATUS_EOS:
      return "EOS";
    case GST_RECORDING_DEMUX_BIN_STATUS_STOPPED:
      return "STOPPED";
    case GST_RECORDING_DEMUX_BIN_STATUS_ERROR:
      return "ERROR";
  }
  GST_WARNING ("unknown status");
  return "UNKNOWN";
}

static void gst_recording_demux_bin_apply_watchdog_timeout (GstRecordingDemuxBin * self);

gboolean
gst_recording_demux_bin_set_status_unlocked (GstRecordingDemuxBin * self,
    GstRecordingDemuxBinStatus status)
{
  GstRecordingDemuxBinStatus current = self->status;

  if (status == current)
    return TRUE;
  /* STOPPED gives way only to ERROR, ERROR to nothing: both stay until the
   * pads are (de)activated */
  if ((current == GST_RECORDING_DEMUX_BIN_STATUS_STOPPED
          && status != GST_RECORDING_DEMUX_BIN_STATUS_ERROR)
      || current == GST_RECORDING_DEMUX_BIN_STATUS_ERROR) {
    GST_WARNING_OBJECT (self, "tried to change status from %s to%s", status_name (current),
        status_name (status));
    return FALSE;
  }
  GST_DEBUG_OBJECT (self, "changed status from %s to %s", status_name (current),
      status_name (status));
  self->status = status;
  if (status == GST_RECORDING_DEMUX_BIN_STATUS_EOS) {
    /* nothing is pulled any more once playback has ended: a watchdog left
     * armed would report a stall of a pipeline kept in PLAYING */
    PRIV (self)->watchdog_disarmed = true;
    PRIV (self)->watchdog_generation++;
  }
  g_cond_signal (&self->status_cond);
  return TRUE;
}

gboolean
gst_recording_demux_bin_set_status (GstRecordingDemuxBin * self,
    GstRecordingDemuxBinStatus status)
{
  g_return_val_if_fail (GST_IS_RECORDING_DEMUX_BIN (self), FALSE);
  g_mutex_lock (&self->status_lock);
  gboolean ok = gst_recording_demux_bin_set_status_unlocked (self, status);
  g_mutex_unlock (&self->status_lock);
  if (ok && status == GST_RECORDING_DEMUX_BIN_STATUS_EOS)
    gst_recording_demux_bin_apply_watchdog_timeout (self);
  return ok;
}

GstRecordingDemuxBinStatus
gst_recording_demux_bin_get_status (GstRecordingDemuxBin * self)
{
  g_return_val_if_fail (GST_IS_RECORDING_DEMUX_BIN (self), GST_RECORDING_DEMUX_BIN_STATUS_ERROR);
  g_mutex_lock (&self->status_lock);
  GstRecordingDemuxBinStatus status = self->status;
  g_mutex_unlock (&self->status_lock);
  return status;
}

/* ---- watchdog timeout ---- */

/* Stores the timeout; the watchdog element gets it from
 * gst_recording_demux_bin_apply_watchdog_timeout, called once status_lock
 * is released, since setting a child's property notifies the application. */
static void
gst_recording_demux_bin_set_timeout_unlocked (GstRecordingDemuxBin * self, gint64 timeout)
{
  self->timeout = timeout;
  PRIV (self)->watchdog_generation++;
}

static void
gst_recording_demux_bin_apply_watchdog_timeout (GstRecordingDemuxBin * self)
{
  GstElement *watchdog = NULL;

  g_mutex_lock (&self->stream_lock);
  if (!self->source_removed && self->watchdog)
    watchdog = GST_ELEMENT (gst_object_ref (self->watchdog));
  g_mutex_unlock (&self->stream_lock);
  if (!watchdog)
    return;

  /* Threads may race here; each applies again until the value it set is
   * the latest one, so the last change always wins. */
  for (;;) {
    g_mutex_lock (&self->status_lock);
    guint64 generation = PRIV (self)->watchdog_generation;
    guint64 ms = PRIV (self)->watchdog_disarmed ? 0 : (guint64) self->timeout / 1000000;
    g_mutex_unlock (&self->status_lock);

    g_object_set (watchdog, "timeout", (gint) MIN (ms, (guint64) G_MAXINT), NULL);

    g_mutex_lock (&self->status_lock);
    gboolean current = generation == PRIV (self)->watchdog_generation;
    g_mutex_unlock (&self->status_lock);
    if (current)
      break;
  }
  gst_object_unref (watchdog);
}

void
gst_recording_demux_bin_adjust_timeout_to_fps (GstRecordingDemuxBin * self, GstCaps * caps)
{
  gboolean changed = FALSE;

  for (guint i = 0; caps && i < gst_caps_get_size (caps); i++) {
    GstStructure *s = gst_caps_get_structure (caps, i);
    gint n, d;

    if (!gst_structure_get_fraction (s, "framerate", &n, &d)) {
      GST_DEBUG_OBJECT (self, "no framerate found in caps");
      continue;
    }
    if (n <= 0 || d <= 0) {
      /* 0/1 is a variable frame rate: no frame duration to go by */
      GST_DEBUG_OBJECT (self, "framerate %d/%d gives no frame duration", n, d);
      continue;
    }
    guint64 candidate = 2 * gst_util_uint64_scale_int (GST_SECOND, d, n);
    if (candidate > (guint64) MAX_TIMEOUT)
      candidate = MAX_TIMEOUT;

    g_mutex_lock (&self->status_lock);
    /* 0 is a disabled watchdog, not a short timeout */
    if (self->timeout != 0 && (guint64) self->timeout < candidate) {
      gst_recording_demux_bin_set_timeout_unlocked (self, (gint64) candidate);
      changed = TRUE;
    }
    gint64 timeout = self->timeout;
    g_mutex_unlock (&self->status_lock);
    if (changed)
      GST_DEBUG_OBJECT (self, "adjusting watchdog timeout to %llins.", (long long) timeout);
  }
  if (changed)
    gst_recording_demux_bin_apply_watchdog_timeout (self);
}

static void
gst_recording_demux_bin_disconnect_handler (GstRecordingDemuxBin * self)
{
  if (self->no_more_pads_handler && self->demuxer)
    g_signal_handler_disconnect (self->demuxer, self->no_more_pads_handler);
  self->no_more_pads_handler = 0;
}

/* ---- child messages, stop callback ---- */

static void
gst_recording_demux_bin_handle_message (GstBin * bin, GstMessage * message)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (bin);

  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR) {
    GstElement *filesrc = NULL;

    g_mutex_lock (&self->stream_lock);
    if (self->filesrc)
      filesrc = GST_ELEMENT (gst_object_ref (self->filesrc));
    g_mutex_unlock (&self->stream_lock);

    if (filesrc && GST_MESSAGE_SRC (message) == GST_OBJECT (filesrc)) {
      GError *error = NULL;
      gst_message_parse_error (message, &error, NULL);
      /* the source follows an open failure with a generic state-change
       * error of its own; it is the same failure */
      gboolean dropped = (error->domain == GST_RESOURCE_ERROR
          && (error->code == GST_RESOURCE_ERROR_NOT_FOUND
              || error->code == GST_RESOURCE_ERROR_OPEN_READ))
          || g_error_matches (error, GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE);
      if (dropped)
        /* a file that cannot be opened is reported by the file change */
        GST_DEBUG_OBJECT (self, "dropping error message, msg: %s", error->message);
      g_error_free (error);
      if (dropped) {
        gst_object_unref (filesrc);
        gst_message_unref (message);
        return;
      }
    }
    gst_clear_object (&filesrc);
    gst_recording_demux_bin_set_status (self, GST_RECORDING_DEMUX_BIN_STATUS_ERROR);
  }
  GST_BIN_CLASS (parent_class)->handle_message (bin, message);
}

static void
gst_recording_demux_bin_stop (GstIStopCallback * callback, GstIStopReason reason)
{
  (void) reason;
  g_return_if_fail (GST_IS_RECORDING_DEMUX_BIN (callback));
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (callback);

  if (!gst_recording_demux_bin_set_status (self, GST_RECORDING_DEMUX_BIN_STATUS_STOPPED))
    GST_WARNING_OBJECT (self, "could not change status to %s",
        status_name (GST_RECORDING_DEMUX_BIN_STATUS_STOPPED));
  GST_ELEMENT_ERROR (self, RESOURCE, OPEN_READ, ("Playback can not proceed."),
      ("Got stop callback from libstrandel."));
}

static void
gst_recording_demux_bin_istop_callback_init (gpointer g_iface, gpointer data)
{
  (void) data;
  GstIStopCallbackInterface *iface = static_cast<GstIStopCallbackInterface *> (g_iface);
  iface->stop = gst_recording_demux_bin_stop;
}

/* ---- media streams ---- */

static GstPadProbeReturn block_pad_cb (GstPad * pad, GstPadProbeInfo * info, gpointer data);
static gboolean gst_recording_demux_bin_handle_event (GstPad * pad, GstObject * parent,
    GstEvent * event);
static gboolean gst_recording_demux_bin_src_query (GstPad * pad, GstObject * parent,
    GstQuery * query);
static gboolean gst_recording_demux_bin_seek_index (GstRecordingDemuxBin * self,
    GstClockTime target);

static void
media_stream_free (gpointer data)
{
  MediaStream *stream = static_cast<MediaStream *> (data);
  gst_clear_object (&stream->mq_sink_pad);
  gst_clear_object (&stream->mq_src_pad);
  gst_clear_caps (&stream->demux_caps);
  g_slice_free (MediaStream, stream);
}

static void
gst_recording_demux_bin_add_event_probe (GstRecordingDemuxBin * self, GstPad * pad)
{
  GST_DEBUG_OBJECT (self, "function called");
  /* the first pad of each file decides what that file's end means */
  if (!self->control_probe_attached) {
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, event_probe_control, self,
        NULL);
    self->control_probe_attached = TRUE;
  } else {
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, event_probe, self, NULL);
  }
}

static gboolean
caps_match (GstCaps * a, GstCaps * b)
{
  /* a pad without caps matches nothing, so it always gets a stream of its own */
  if (!a || !b)
    return FALSE;
  if (gst_caps_is_fixed (a) && gst_caps_is_fixed (b))
    return gst_caps_is_equal_fixed (a, b);
  return gst_caps_is_equal (a, b);
}

static gboolean
gst_recording_demux_bin_try_relink_to_existing_stream_unlocked (GstRecordingDemuxBin * self,
    GstPad * pad, GstCaps * caps)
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

/* Makes the stream's pads and record; the ghost pad is added to the bin
 * by the caller once stream_lock is released, since adding it emits
 * "pad-added" to the application.  Returns the new ghost pad (a reference
 * of its own) or NULL. */
static GstPad *
gst_recording_demux_bin_create_new_stream_and_ghost_pad_unlocked (GstRecordingDemuxBin * self,
    GstPad * pad, GstCaps * caps)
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
  gst_pad_set_event_function (ghost, gst_recording_demux_bin_handle_event);
  gst_pad_set_query_function (ghost, gst_recording_demux_bin_src_query);
  if (!gst_pad_set_active (ghost, TRUE)) {
    GST_ERROR_OBJECT (self, "Failed to activate ghost pad");
    gst_pad_unlink (pad, mq_sink);
    goto fail;
  }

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
gst_recording_demux_bin_drop_last_stream (GstRecordingDemuxBin * self, GstPad * ghost)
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

static void
demuxer_signal_new_pad (GstElement * demuxer, GstPad * pad, gpointer data)
{
  (void) demuxer;
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (data);
  GstPad *ghost = NULL;
  gboolean failed = FALSE;

  GST_DEBUG_OBJECT (self, "function called");

  if (!self->first_data_probe_attached) {
    GST_LOG_OBJECT (self, "attaching probe to '%s:%s'", GST_DEBUG_PAD_NAME (pad));
    g_mutex_lock (&self->status_lock);
    g_object_set_qdata (G_OBJECT (pad), demuxer_run_quark,
        GUINT_TO_POINTER (PRIV (self)->demuxer_run + 1));
    g_mutex_unlock (&self->status_lock);
    gst_pad_add_probe (pad, (GstPadProbeType) (GST_PAD_PROBE_TYPE_BLOCK |
            GST_PAD_PROBE_TYPE_BUFFER), block_pad_cb, self, NULL);
    self->first_data_probe_attached = TRUE;
  }
  gst_recording_demux_bin_add_event_probe (self, pad);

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

static void
demuxer_signal_for_no_more (GstElement * demuxer, gpointer data)
{
  (void) demuxer;
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (data);

  GST_INFO_OBJECT (self, "function called");
  if (self->media_streams->len == 1) {
    /* a single stream is pulled without pause, so a stall is already seen
     * downstream; the watchdog would only report slow consumers */
    GST_DEBUG_OBJECT (self, "Only one stream. Disabling watchdog.");
    g_mutex_lock (&self->status_lock);
    gst_recording_demux_bin_set_timeout_unlocked (self, 0);
    g_mutex_unlock (&self->status_lock);
    gst_recording_demux_bin_apply_watchdog_timeout (self);
  }
  gst_element_no_more_pads (GST_ELEMENT (self));
  if (self->no_more_pads_handler)
    gst_recording_demux_bin_disconnect_handler (self);
}

static void
gst_recording_demux_bin_pads_activate (GstRecordingDemuxBin * self, gboolean active)
{
  GST_DEBUG_OBJECT (self, "%s pads", active ? "activating" : "deactivating");
  g_mutex_lock (&self->status_lock);
  self->status = GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED;
  PRIV (self)->no_data_coming = false;
  PRIV (self)->demuxer_run++;
  if (active) {
    PRIV (self)->watchdog_disarmed = false;
    PRIV (self)->watchdog_generation++;
  }
  g_mutex_unlock (&self->status_lock);
  if (active)
    gst_recording_demux_bin_apply_watchdog_timeout (self);

  for (guint i = 0; i < self->media_streams->len; i++) {
    MediaStream *stream = static_cast<MediaStream *> (g_ptr_array_index (self->media_streams, i));
    gst_pad_set_active (stream->ghost_pad, active);
  }
}

static GstPadProbeReturn
block_pad (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  (void) info;
  (void) data;
  GST_DEBUG_OBJECT (pad, "blocking '%s:%s'", GST_DEBUG_PAD_NAME (pad));
  return GST_PAD_PROBE_OK;
}

void
gst_recording_demux_bin_block_pads (GstRecordingDemuxBin * self, gboolean block)
{
  for (guint i = 0; i < self->media_streams->len; i++) {
    MediaStream *stream = static_cast<MediaStream *> (g_ptr_array_index (self->media_streams, i));
    if (block && stream->block_probe_id == 0) {
      stream->block_probe_id = gst_pad_add_probe (stream->mq_src_pad,
          (GstPadProbeType) (GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER), block_pad,
          NULL, NULL);
    } else if (!block && stream->block_probe_id != 0) {
      gst_pad_remove_probe (stream->mq_src_pad, stream->block_probe_id);
      stream->block_probe_id = 0;
    }
  }
}

/* ---- first data ---- */

/* A seek for the demuxer that is sent from a thread of its own: the
 * demuxer takes its streaming lock for a seek that does not flush, and its
 * streaming thread may be held downstream until data flows again. */
struct SeekRequest
{
  GstRecordingDemuxBin *self;   /* owned */
  GstEvent *seek;               /* owned */
};

static gpointer
seek_thread (gpointer data)
{
  SeekRequest *request = static_cast<SeekRequest *> (data);
  GstRecordingDemuxBin *self = request->self;
  GstElement *demuxer = NULL;

  GST_DEBUG_OBJECT (self, "seeking to update stop");
  g_mutex_lock (&self->stream_lock);
  if (self->demuxer)
    demuxer = GST_ELEMENT (gst_object_ref (self->demuxer));
  g_mutex_unlock (&self->stream_lock);

  /* sent without stream_lock: the demuxer's streaming thread, which the
   * seek waits for, may itself be waiting for it in a pad handler */
  if (demuxer) {
    if (!gst_element_send_event (demuxer, request->seek))
      GST_ERROR_OBJECT (self, "seeking on the demuxer failed");
    gst_object_unref (demuxer);
  } else {
    gst_event_unref (request->seek);
  }
  gst_object_unref (self);
  g_free (request);
  return NULL;
}

/* Starts seek_thread with @seek (taken); FALSE with @error when no thread
 * could be made, @seek then given back. */
static gboolean
gst_recording_demux_bin_send_seek_async (GstRecordingDemuxBin * self, GstEvent * seek,
    GError ** error)
{
  SeekRequest *request = g_new (SeekRequest, 1);
  request->self = GST_RECORDING_DEMUX_BIN (gst_object_ref (self));
  request->seek = seek;
  GThread *thread = g_thread_try_new (NULL, seek_thread, request, error);
  if (!thread) {
    gst_object_unref (self);
    g_free (request);
    return FALSE;
  }
  g_thread_unref (thread);
  return TRUE;
}

static GstPadProbeReturn
block_pad_cb (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  (void) info;
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (data);

  GST_INFO_OBJECT (self, "got data on '%s:%s'", GST_DEBUG_PAD_NAME (pad));
  /* a demuxer that a file change is taking down may still deliver its
   * first data: that says nothing about the file that replaces it */
  g_mutex_lock (&self->status_lock);
  gboolean stale = GPOINTER_TO_UINT (g_object_get_qdata (G_OBJECT (pad), demuxer_run_quark))
      != PRIV (self)->demuxer_run + 1;
  g_mutex_unlock (&self->status_lock);
  if (stale) {
    GST_DEBUG_OBJECT (self, "first data of a demuxer start that is over");
    return GST_PAD_PROBE_REMOVE;
  }
  self->first_data_probe_attached = FALSE;

  g_mutex_lock (&self->stream_lock);
  GstEvent *stop_seek = self->stop_seek_event;
  self->stop_seek_event = NULL;
  g_mutex_unlock (&self->stream_lock);

  if (stop_seek) {
    GError *error = NULL;
    GST_DEBUG_OBJECT (self, "starting seek thread");
    if (!gst_recording_demux_bin_send_seek_async (self, stop_seek, &error)) {
      GST_ERROR_OBJECT (self, "failed to spawn seek thread");
      GST_ELEMENT_ERROR (self, CORE, THREAD, ("Failed to spawn seek thread."), ("%s",
              error->message));
      g_error_free (error);
      /* the next buffer tries again */
      g_mutex_lock (&self->stream_lock);
      if (!self->stop_seek_event)
        self->stop_seek_event = stop_seek;
      else
        gst_event_unref (stop_seek);
      g_mutex_unlock (&self->stream_lock);
      self->first_data_probe_attached = TRUE;
      return GST_PAD_PROBE_DROP;
    }
  }
  /* also with a stop-seek under way: the file has delivered data, and a
   * seek may be waiting for exactly that */
  GST_DEBUG_OBJECT (self, "signaling preroll");
  if (!gst_recording_demux_bin_set_status (self, GST_RECORDING_DEMUX_BIN_STATUS_PREROLLED))
    GST_WARNING_OBJECT (self, "failed to signal preroll");
  GST_DEBUG_OBJECT (self, "un-blocking '%s:%s'", GST_DEBUG_PAD_NAME (pad));
  return GST_PAD_PROBE_REMOVE;
}

/* ---- segments and the end of a file ---- */

gboolean
translate_newsegment_event (GstRecordingDemuxBin * self, GstEvent ** event)
{
  GstSegment segment;

  g_assert (GST_EVENT_TYPE (*event) == GST_EVENT_SEGMENT);
  gst_event_copy_segment (*event, &segment);
  if (segment.format != GST_FORMAT_TIME) {
    GST_WARNING_OBJECT (self, "can't translate newsegments with format != GST_FORMAT_TIME");
    return FALSE;
  }
  GST_DEBUG_OBJECT (self, "original segment %" GST_SEGMENT_FORMAT, &segment);

  const GstClockTime w0 = self->rec_idx_adaptor->start_wallclock_time;
  const GstClockTime bs = self->rec_idx_adaptor->current_block_start_stream_time;
  if (GST_CLOCK_TIME_IS_VALID (self->seek_start)) {
    /* a run begins here: its running time counts from this position */
    GST_DEBUG_OBJECT (self, "this segment follows a seek");
    self->segment_anchor_time = w0 + segment.start + bs;
  } else {
    /* a later block of the run: running time goes on by the wall-clock
     * distance from the run's origin, holes included */
    segment.base += bs;
    if (GST_CLOCK_TIME_IS_VALID (self->segment_anchor_time))
      segment.base = segment.base - self->segment_anchor_time + w0;
  }
  segment.time += bs;
  GST_DEBUG_OBJECT (self, "new segment %" GST_SEGMENT_FORMAT, &segment);

  GstEvent *translated = gst_event_new_segment (&segment);
  gst_event_set_seqnum (translated, gst_event_get_seqnum (*event));
  gst_event_unref (*event);
  *event = translated;
  return TRUE;
}

static gboolean
playback_has_ended (GstRecordingDemuxBinStatus status)
{
  return status >= GST_RECORDING_DEMUX_BIN_STATUS_EOS;
}

GstPadProbeReturn
event_probe (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);

  GST_DEBUG_OBJECT (self, "got event %s on '%s:%s'", GST_EVENT_TYPE_NAME (event),
      GST_DEBUG_PAD_NAME (pad));
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT:
      if (translate_newsegment_event (self, &event))
        GST_PAD_PROBE_INFO_DATA (info) = event;
      return GST_PAD_PROBE_OK;
    case GST_EVENT_EOS:
      /* only the control pad decides that playback ends */
      return playback_has_ended (gst_recording_demux_bin_get_status (self)) ?
          GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    default:
      return GST_PAD_PROBE_OK;
  }
}

struct ChangeRequest
{
  GstRecordingDemuxBin *self;   /* owned */
  gint run;
};

static gpointer gst_recording_demux_bin_change_file (gpointer data);

static void
gst_recording_demux_bin_end_playback (GstRecordingDemuxBin * self)
{
  if (!gst_recording_demux_bin_set_status (self, GST_RECORDING_DEMUX_BIN_STATUS_EOS))
    GST_INFO_OBJECT (self, "could not change to eos state");

  /* A stream that no pad of the last file fed (its caps changed at a
   * block) gets no EOS from the demuxer; it must end too, or the
   * pipeline never does. */
  GPtrArray *orphans = g_ptr_array_new_with_free_func (gst_object_unref);
  g_mutex_lock (&self->stream_lock);
  for (guint i = 0; i < self->media_streams->len; i++) {
    MediaStream *stream = static_cast<MediaStream *> (g_ptr_array_index (self->media_streams, i));
    if (!gst_pad_is_linked (stream->mq_sink_pad))
      g_ptr_array_add (orphans, gst_object_ref (stream->mq_sink_pad));
  }
  g_mutex_unlock (&self->stream_lock);
  for (guint i = 0; i < orphans->len; i++) {
    GstPad *pad = GST_PAD (g_ptr_array_index (orphans, i));
    GST_DEBUG_OBJECT (self, "ending stream of '%s:%s'", GST_DEBUG_PAD_NAME (pad));
    gst_pad_send_event (pad, gst_event_new_eos ());
  }
  g_ptr_array_unref (orphans);
}

GstPadProbeReturn
event_probe_control (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);

  GST_DEBUG_OBJECT (self, "got event %s on '%s:%s'", GST_EVENT_TYPE_NAME (event),
      GST_DEBUG_PAD_NAME (pad));
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT && translate_newsegment_event (self, &event)) {
    GST_PAD_PROBE_INFO_DATA (info) = event;
    GST_DEBUG_OBJECT (self, "keep event");
    return GST_PAD_PROBE_OK;
  }
  if (playback_has_ended (gst_recording_demux_bin_get_status (self))
      || GST_EVENT_TYPE (event) != GST_EVENT_EOS) {
    GST_DEBUG_OBJECT (self, "keep event");
    return GST_PAD_PROBE_OK;
  }

  /* the end of the current file */
  GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
  GstClockTime be = adaptor->current_block_stop_stream_time;
  if (GST_CLOCK_TIME_IS_VALID (self->seek_stop) && GST_CLOCK_TIME_IS_VALID (be)
      && adaptor->start_wallclock_time + be >= self->seek_stop) {
    gst_recording_demux_bin_end_playback (self);
    GST_DEBUG_OBJECT (self, "keep event");
    return GST_PAD_PROBE_OK;
  }
  gboolean has_next;
  {
    std::lock_guard<std::mutex> guard (PRIV (self)->index_lock);
    has_next = gst_rec_index_adaptor_has_next_block (adaptor);
  }
  if (!has_next) {
    gst_recording_demux_bin_end_playback (self);
    GST_DEBUG_OBJECT (self, "keep event");
    return GST_PAD_PROBE_OK;
  }

  /* the following segments continue this run */
  self->seek_start = GST_CLOCK_TIME_NONE;
  g_mutex_lock (&self->status_lock);
  PRIV (self)->no_data_coming = true;
  g_cond_broadcast (&self->status_cond);
  g_mutex_unlock (&self->status_lock);
  ChangeRequest *request = g_new (ChangeRequest, 1);
  request->self = GST_RECORDING_DEMUX_BIN (gst_object_ref (self));
  request->run = g_atomic_int_get (&PRIV (self)->run);
  GError *error = NULL;
  GThread *thread = g_thread_try_new (NULL, gst_recording_demux_bin_change_file, request,
      &error);
  if (thread) {
    g_thread_unref (thread);
    GST_DEBUG_OBJECT (self, "discard event");
    return GST_PAD_PROBE_DROP;
  }
  GST_ELEMENT_ERROR (self, CORE, THREAD, ("Failed to spawn change thread."), ("%s",
          error->message));
  gst_object_unref (request->self);
  g_free (request);
  g_error_free (error);
  gst_recording_demux_bin_set_status (self, GST_RECORDING_DEMUX_BIN_STATUS_ERROR);
  GST_DEBUG_OBJECT (self, "keep event");
  return GST_PAD_PROBE_OK;
}

/* ---- file change ---- */

static void
do_flush (GstRecordingDemuxBin * self, gboolean start)
{
  GST_DEBUG_OBJECT (self, "%s", start ? "flush start" : "flush stop");
  for (guint i = 0; i < self->media_streams->len; i++) {
    MediaStream *stream = static_cast<MediaStream *> (g_ptr_array_index (self->media_streams, i));
    gst_pad_send_event (stream->mq_sink_pad,
        start ? gst_event_new_flush_start () : gst_event_new_flush_stop (TRUE));
  }
}

/* Waits for an element's state change to end; a file change has no
 * better place to go than the end of it. */
static GstStateChangeReturn
set_child_state (GstElement * element, GstState state)
{
  GstStateChangeReturn ret = gst_element_set_state (element, state);
  if (ret == GST_STATE_CHANGE_ASYNC)
    ret = gst_element_get_state (element, NULL, NULL, GST_CLOCK_TIME_NONE);
  return ret;
}

/* Makes the block that holds @target current, or where none does (a hole,
 * or before the first block) the first block that starts after it. */
static gboolean
gst_recording_demux_bin_seek_index (GstRecordingDemuxBin * self, GstClockTime target)
{
  GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
  const GstClockTime w0 = adaptor->start_wallclock_time;
  const GstClockTime loaded = w0 + adaptor->current_block_start_stream_time;

  if (gst_rec_index_adaptor_seek_block (adaptor, target))
    return TRUE;
  if (GST_CLOCK_TIME_IS_VALID (adaptor->stop_wallclock_time)
      && target >= adaptor->stop_wallclock_time)
    return FALSE;
  /* the index finds only a block that holds a time: walk from the nearest
   * block known to start before the target */
  GstClockTime from = loaded <= target ? loaded : PRIV (self)->first_block_wallclock;
  if (!gst_rec_index_adaptor_seek_block (adaptor, from))
    return FALSE;
  while (w0 + adaptor->current_block_start_stream_time < target) {
    if (!gst_rec_index_adaptor_has_next_block (adaptor))
      return FALSE;
    gchar *location = gst_rec_index_adaptor_get_next_block (adaptor);
    if (!location)
      return FALSE;
    g_free (location);
  }
  GST_DEBUG_OBJECT (self, "no block holds %" GST_TIME_FORMAT ", the next one starts at %"
      GST_TIME_FORMAT, GST_TIME_ARGS (target - w0),
      GST_TIME_ARGS (adaptor->current_block_start_stream_time));
  return TRUE;
}

void
gst_recording_demux_bin_change_file_unlocked (GstRecordingDemuxBin * self,
    gboolean * success, gboolean * load_failed)
{
  gchar *location = NULL;

  *success = FALSE;
  *load_failed = FALSE;

  GST_OBJECT_LOCK (self);
  GstState state = GST_STATE (self);
  GST_OBJECT_UNLOCK (self);
  GST_DEBUG_OBJECT (self, "in state %s", gst_element_state_get_name (state));
  if (state != GST_STATE_PAUSED && state != GST_STATE_PLAYING)
    return;

  gboolean flush = state == GST_STATE_PAUSED && self->seek_pending;
  GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
  const GstClockTime loaded = adaptor->start_wallclock_time
      + adaptor->current_block_start_stream_time;
  const gboolean seeking = self->seek_pending;
  std::unique_lock<std::mutex> index_guard (PRIV (self)->index_lock);
  if (self->seek_pending) {
    self->seek_pending = FALSE;
    if (gst_recording_demux_bin_seek_index (self, PRIV (self)->seek_target))
      location = gst_rec_index_adaptor_get_current_block (adaptor);
    if (!location) {
      /* the loaded file plays on: the index must go on from its block */
      gst_rec_index_adaptor_seek_block (adaptor, loaded);
    }
  } else if (gst_rec_index_adaptor_has_next_block (adaptor)) {
    location = gst_rec_index_adaptor_get_next_block (adaptor);
  }
  index_guard.unlock ();
  if (!location) {
    GST_DEBUG_OBJECT (self, "Could not get next file");
    return;
  }

  if (flush)
    do_flush (self, TRUE);
  set_child_state (self->filesrc, GST_STATE_READY);
  /* the demuxer's streaming thread ends here and its pads go, which
   * leaves every stream's queue unlinked for the new file's pads */
  set_child_state (self->demuxer, GST_STATE_READY);
  /* The new demuxer announces its pads anew.  Cleared only now that the
   * old one's thread has ended: it may still have been announcing its own
   * pads, and a first-data probe or a stop-seek meant for it, before its
   * first data, goes with it. */
  self->control_probe_attached = FALSE;
  self->first_data_probe_attached = FALSE;
  if (seeking) {
    /* the old file may have ended meanwhile: its change thread is stale,
     * and the new file's segments still follow the seek */
    g_atomic_int_inc (&PRIV (self)->run);
    self->seek_start = PRIV (self)->seek_target;
  }
  g_mutex_lock (&self->stream_lock);
  if (self->stop_seek_event)
    gst_event_unref (self->stop_seek_event);
  self->stop_seek_event = NULL;
  g_mutex_unlock (&self->stream_lock);
  if (flush)
    do_flush (self, FALSE);

  GST_DEBUG_OBJECT (self, "next file %s", location);
  g_object_set (self->filesrc, "location", location, NULL);
  g_free (location);

  const GstClockTime w0 = adaptor->start_wallclock_time;
  const GstClockTime bs = adaptor->current_block_start_stream_time;
  const GstClockTime be = adaptor->current_block_stop_stream_time;
  if (GST_CLOCK_TIME_IS_VALID (self->seek_stop) && GST_CLOCK_TIME_IS_VALID (be)
      && self->seek_stop < w0 + be) {
    GST_LOG_OBJECT (self, "set up seek");
    GstEvent *seek = gst_event_new_seek (1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_ACCURATE,
        GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE, GST_SEEK_TYPE_SET, self->seek_stop - bs - w0);
    g_mutex_lock (&self->stream_lock);
    if (self->stop_seek_event)
      gst_event_unref (self->stop_seek_event);
    self->stop_seek_event = seek;
    g_mutex_unlock (&self->stream_lock);
  }

  g_mutex_lock (&self->status_lock);
  PRIV (self)->no_data_coming = false;
  PRIV (self)->demuxer_run++;
  /* a seek waits for the new file's own first data */
  if (seeking)
    gst_recording_demux_bin_set_status_unlocked (self, GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED);
  g_mutex_unlock (&self->status_lock);

  /* up in pull order: the demuxer's activation opens the file through
   * the watchdog, so a file that cannot be read fails here */
  gboolean ok = set_child_state (self->demuxer, state) == GST_STATE_CHANGE_SUCCESS;
  int saved_errno = errno;
  if (ok)
    ok = set_child_state (self->filesrc, state) == GST_STATE_CHANGE_SUCCESS;
  if (ok) {
    *success = TRUE;
    return;
  }
  errno = saved_errno;
  GST_WARNING_OBJECT (self, "state change back to %s failed", gst_element_state_get_name (state));
  g_object_set (self->filesrc, "location", "/dev/null", NULL);
  *load_failed = TRUE;
  g_mutex_lock (&self->status_lock);
  PRIV (self)->no_data_coming = true;
  g_cond_broadcast (&self->status_cond);
  g_mutex_unlock (&self->status_lock);
}

/* The change thread: one block change at the end of a file. */
static gpointer
gst_recording_demux_bin_change_file (gpointer data)
{
  ChangeRequest *request = static_cast<ChangeRequest *> (data);
  GstRecordingDemuxBin *self = request->self;
  gboolean success = FALSE, load_failed = FALSE, abandoned = FALSE;

  GST_DEBUG_OBJECT (self, "function called");
  GST_STATE_LOCK (self);
  /* a run that has ended since the file's end was seen (the bin went to
   * READY, maybe back again) owns the chain now */
  if (request->run != g_atomic_int_get (&PRIV (self)->run))
    abandoned = TRUE;
  else
    gst_recording_demux_bin_change_file_unlocked (self, &success, &load_failed);
  GST_STATE_UNLOCK (self);

  /* errors are posted without the state lock: a bus handler may well
   * change the state straight away */
  int saved_errno = errno;
  if (load_failed) {
    errno = saved_errno;
    GST_ELEMENT_ERROR (self, RESOURCE, OPEN_READ, ("Could not load file."), GST_ERROR_SYSTEM);
  }
  if (abandoned) {
    GST_INFO_OBJECT (self, "playback was stopped, the file change is abandoned");
  } else if (!success) {
    errno = saved_errno;
    GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND, ("Could not change file."), GST_ERROR_SYSTEM);
  }
  gst_object_unref (self);
  g_free (request);
  return NULL;
}

/* ---- seeking ---- */

static GstRecordingDemuxBinStatus
gst_recording_demux_bin_wait_for_preroll_unlocked (GstRecordingDemuxBin * self)
{
  /* the status moves on from UNPREROLLED at the first data of the file,
   * at its end, or at a stop or an error */
  while (self->status == GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED
      && !PRIV (self)->no_data_coming)
    g_cond_wait (&self->status_cond, &self->status_lock);
  return self->status;
}

/* Loads the block that holds recording time @start, waits for its first
 * data and gives the position in its file; on TRUE the streams are
 * blocked.  The caller holds the state lock. */
static gboolean
gst_recording_demux_bin_load_seek_target_unlocked (GstRecordingDemuxBin * self,
    GstClockTime start, gint64 * file_start, gboolean * load_failed)
{
  const GstClockTime target = start + self->recording_start_wallclock_time;
  gboolean success = FALSE;

  g_mutex_lock (&self->status_lock);
  GstRecordingDemuxBinStatus before = gst_recording_demux_bin_wait_for_preroll_unlocked (self);
  /* UNPREROLLED here means a file that will never deliver data (a failed
   * load): a seek is the way out of it */
  if (before != GST_RECORDING_DEMUX_BIN_STATUS_PREROLLED
      && before != GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED) {
    g_mutex_unlock (&self->status_lock);
    GST_DEBUG_OBJECT (self, "unable to preroll, status: %s", status_name (before));
    return FALSE;
  }
  gst_recording_demux_bin_set_status_unlocked (self, GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED);
  g_mutex_unlock (&self->status_lock);

  /* nothing of the new file reaches downstream before the demuxer is at
   * the target */
  gst_recording_demux_bin_block_pads (self, TRUE);
  /* a change thread still waiting for the state lock belongs to the file
   * that the seek replaces */
  g_atomic_int_inc (&PRIV (self)->run);
  self->seek_pending = TRUE;
  self->seek_start = target;
  PRIV (self)->seek_target = target;
  gst_recording_demux_bin_change_file_unlocked (self, &success, load_failed);
  if (!success) {
    GST_WARNING_OBJECT (self, "could not change file. requested start position outside recording.");
    gst_recording_demux_bin_block_pads (self, FALSE);
    if (!*load_failed) {
      /* the chain is untouched and its file still loaded */
      g_mutex_lock (&self->status_lock);
      gst_recording_demux_bin_set_status_unlocked (self, before);
      g_mutex_unlock (&self->status_lock);
    }
    return FALSE;
  }

  g_mutex_lock (&self->status_lock);
  GstRecordingDemuxBinStatus after = gst_recording_demux_bin_wait_for_preroll_unlocked (self);
  g_mutex_unlock (&self->status_lock);
  if (after != GST_RECORDING_DEMUX_BIN_STATUS_PREROLLED) {
    GST_DEBUG_OBJECT (self, "unable to preroll, status: %s", status_name (after));
    gst_recording_demux_bin_block_pads (self, FALSE);
    return FALSE;
  }

  GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
  const GstClockTime x = target - adaptor->start_wallclock_time;
  const GstClockTime bs = adaptor->current_block_start_stream_time;
  const GstClockTime be = adaptor->current_block_stop_stream_time;
  GstClockTime new_start;
  if (x < bs) {
    GST_DEBUG_OBJECT (self, "found block starts afterrequested start time, probably due to "
        "cleanup.");
    new_start = 0;
  } else {
    new_start = x - bs;
  }
  g_assert (be == GST_CLOCK_TIME_NONE || new_start <= be);
  *file_start = (gint64) new_start;
  return TRUE;
}

#define SEEK_TIME_ARGS(t) GST_TIME_ARGS ((GstClockTime) (t))

/* The caller holds the state lock. */
static gboolean
gst_recording_demux_bin_perform_seek_unlocked (GstRecordingDemuxBin * self, GstEvent * event,
    gboolean * load_failed)
{
  GST_OBJECT_LOCK (self);
  GstState state = GST_STATE (self);
  GST_OBJECT_UNLOCK (self);
  /* PLAYING is refused by design; in READY no data flows, so a seek with
   * a start could only wait for PAUSED, with the state lock held */
  if (state != GST_STATE_PAUSED) {
    GST_ERROR_OBJECT (self, "seeking in the wrong state (%s)", gst_element_state_get_name (state));
    return FALSE;
  }
  GstRecordingDemuxBinStatus status = gst_recording_demux_bin_get_status (self);
  if (status == GST_RECORDING_DEMUX_BIN_STATUS_STOPPED
      || status == GST_RECORDING_DEMUX_BIN_STATUS_ERROR) {
    GST_ERROR_OBJECT (self, "seeking in wrong status (%s)", status_name (status));
    return FALSE;
  }

  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  gst_event_parse_seek (event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  if (format != GST_FORMAT_TIME) {
    GST_WARNING_OBJECT (self, "unsupported format given, seek aborted.");
    return FALSE;
  }
  GST_DEBUG_OBJECT (self, "got seek with rate=%f, flags=0x%02x, start_type=%d, start=%"
      GST_TIME_FORMAT ", stop_type=%d, stop=%" GST_TIME_FORMAT, rate, flags, start_type,
      SEEK_TIME_ARGS (start), stop_type, SEEK_TIME_ARGS (stop));
  /* the raw values, whatever their types: an END stop of 0 is refused too */
  if (stop != -1 && !(start < stop)) {
    GST_ERROR_OBJECT (self, "seek start must be before seek stop");
    return FALSE;
  }
  self->seek_stop = GST_CLOCK_TIME_NONE;
  if (start_type == GST_SEEK_TYPE_END) {
    GST_WARNING_OBJECT (self, "GST_SEEK_TYPE_END is not supported for start.");
    return FALSE;
  }

  GstSeekType new_start_type = GST_SEEK_TYPE_NONE;
  gint64 new_start = -1;
  const gboolean with_start = start_type != GST_SEEK_TYPE_NONE && start != -1;
  if (with_start) {
    if (!gst_recording_demux_bin_load_seek_target_unlocked (self, (GstClockTime) MAX (start, 0),
            &new_start, load_failed))
      return FALSE;
    new_start_type = GST_SEEK_TYPE_SET;
  }

  GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
  GstSeekType new_stop_type = GST_SEEK_TYPE_NONE;
  gint64 new_stop = -1;
  if (stop_type == GST_SEEK_TYPE_END) {
    new_stop_type = GST_SEEK_TYPE_END;
  } else if (stop_type == GST_SEEK_TYPE_SET && stop != -1) {
    if ((GstClockTime) stop > adaptor->current_block_stop_stream_time) {
      /* a later block: its file change prepares the stop */
      new_stop_type = GST_SEEK_TYPE_END;
    } else {
      new_stop_type = GST_SEEK_TYPE_SET;
      new_stop = stop - (gint64) adaptor->current_block_start_stream_time;
    }
    self->seek_stop = MIN ((GstClockTime) stop + adaptor->start_wallclock_time,
        adaptor->stop_wallclock_time);
  }

  /* With a start the streams are blocked, so the new file's first data
   * fills the queues and holds the demuxer's streaming thread: only a
   * flushing seek gets it back from there.  What it flushes is that data,
   * which must go anyway. */
  GstSeekFlags demux_flags = with_start ? (GstSeekFlags) (flags | GST_SEEK_FLAG_FLUSH) : flags;
  GST_DEBUG_OBJECT (self, "sending new seek to demuxer rate=%f, flags=0x%02x, start_type=%d, "
      "start=%" GST_TIME_FORMAT ", stop_type=%d, stop=%" GST_TIME_FORMAT, rate, demux_flags,
      new_start_type, SEEK_TIME_ARGS (new_start), new_stop_type, SEEK_TIME_ARGS (new_stop));
  GstEvent *seek = gst_event_new_seek (rate, GST_FORMAT_TIME, demux_flags, new_start_type,
      new_start, new_stop_type, new_stop);
  gst_event_set_seqnum (seek, gst_event_get_seqnum (event));

  gboolean ok;
  if (!with_start && !(flags & GST_SEEK_FLAG_FLUSH)) {
    /* A seek that does not flush waits in the demuxer for its streaming
     * thread, which in PAUSED stays held downstream until PLAYING: it is
     * sent from a thread of its own and takes effect when data flows. */
    GError *error = NULL;
    ok = gst_recording_demux_bin_send_seek_async (self, seek, &error);
    if (!ok) {
      GST_WARNING_OBJECT (self, "no thread for the seek: %s", error->message);
      g_error_free (error);
      gst_event_unref (seek);
    }
  } else {
    ok = gst_element_send_event (self->demuxer, seek);
  }
  if (ok && with_start) {
    /* what the demuxer's next segment will say; a query answered before
     * that segment passes already sees the run that the seek began */
    self->segment_anchor_time = adaptor->start_wallclock_time
        + adaptor->current_block_start_stream_time + (GstClockTime) new_start;
  }
  if (with_start)
    gst_recording_demux_bin_block_pads (self, FALSE);
  if (!ok)
    GST_WARNING_OBJECT (self, "could not seek on the demuxer.");
  return ok;
}

gboolean
gst_recording_demux_bin_perform_seek (GstRecordingDemuxBin * self, GstEvent * event)
{
  g_return_val_if_fail (GST_IS_RECORDING_DEMUX_BIN (self), FALSE);
  g_return_val_if_fail (GST_IS_EVENT (event) && GST_EVENT_TYPE (event) == GST_EVENT_SEEK, FALSE);

  const guint32 seqnum = gst_event_get_seqnum (event);
  gboolean load_failed = FALSE;
  gboolean result;

  GST_DEBUG_OBJECT (self, "doing seek for event %u", seqnum);
  GST_STATE_LOCK (self);
  /* one seek reaches the bin once through every ghost pad */
  if (self->last_seek_seqnum != 0 && self->last_seek_seqnum == seqnum) {
    GST_DEBUG_OBJECT (self, "skipping seek, already served %u", seqnum);
    result = self->last_seek_result;
    GST_STATE_UNLOCK (self);
    return result;
  }
  self->last_seek_seqnum = seqnum;
  self->last_seek_result = FALSE;
  result = gst_recording_demux_bin_perform_seek_unlocked (self, event, &load_failed);
  self->last_seek_result = result;
  GST_STATE_UNLOCK (self);

  /* posted without the state lock: a bus handler may change the state */
  if (load_failed)
    GST_ELEMENT_ERROR (self, RESOURCE, OPEN_READ, ("Could not load file."), GST_ERROR_SYSTEM);
  return result;
}

static gboolean
gst_recording_demux_bin_event (GstElement * element, GstEvent * event)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (element);
  gboolean result = TRUE;

  GST_DEBUG_OBJECT (self, "received event %s", GST_EVENT_TYPE_NAME (event));
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK)
    result = gst_recording_demux_bin_perform_seek (self, event);
  gst_event_unref (event);
  return result;
}

/* The ghost pads' event function: no event goes on in file time. */
static gboolean
gst_recording_demux_bin_handle_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (parent);
  gboolean result = TRUE;

  GST_DEBUG_OBJECT (self, "pad '%s:%s' received event %s", GST_DEBUG_PAD_NAME (pad),
      GST_EVENT_TYPE_NAME (event));
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK)
    result = gst_recording_demux_bin_perform_seek (self, event);
  gst_event_unref (event);
  return result;
}

/* ---- queries ---- */

static gboolean
gst_recording_demux_bin_query_position (GstRecordingDemuxBin * self, GstQuery * query)
{
  recbin::ElementPtr demuxer;
  g_mutex_lock (&self->stream_lock);
  if (self->demuxer)
    demuxer.reset (GST_ELEMENT (gst_object_ref (self->demuxer)));
  g_mutex_unlock (&self->stream_lock);

  if (!demuxer || !gst_element_query (demuxer.get (), query)) {
    GST_DEBUG_OBJECT (self, "unable to query the demuxer");
    return FALSE;
  }
  gint64 position;
  gst_query_parse_position (query, NULL, &position);
  GST_DEBUG_OBJECT (self, "got position %lli from demuxer", (long long) position);
  gst_query_set_position (query, GST_FORMAT_TIME,
      position + (gint64) self->rec_idx_adaptor->current_block_start_stream_time);
  return TRUE;
}

static gboolean
gst_recording_demux_bin_query_duration (GstRecordingDemuxBin * self, GstQuery * query)
{
  GstFormat format;
  gst_query_parse_duration (query, &format, NULL);
  if (format != GST_FORMAT_TIME) {
    GST_DEBUG_OBJECT (self, "only duration query in TIME format is supported");
    return FALSE;
  }
  const GstClockTime start = self->rec_idx_adaptor->start_wallclock_time;
  const GstClockTime stop = self->rec_idx_adaptor->stop_wallclock_time;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  if (GST_CLOCK_TIME_IS_VALID (start) && GST_CLOCK_TIME_IS_VALID (stop) && start < stop)
    duration = stop - start;
  gst_query_set_duration (query, GST_FORMAT_TIME, (gint64) duration);
  return TRUE;
}

static gboolean
gst_recording_demux_bin_query_segment (GstRecordingDemuxBin * self, GstQuery * query)
{
  gdouble rate;
  GstFormat format;
  gst_query_parse_segment (query, &rate, &format, NULL, NULL);
  if (format != GST_FORMAT_TIME) {
    GST_DEBUG_OBJECT (self, "only segment query in TIME format is supported");
    return FALSE;
  }
  const GstClockTime w0 = self->rec_idx_adaptor->start_wallclock_time;
  const GstClockTime recording_stop = self->rec_idx_adaptor->stop_wallclock_time;
  const GstClockTime anchor = self->segment_anchor_time;
  const GstClockTime seek_stop = self->seek_stop;
  GstClockTime start = GST_CLOCK_TIME_IS_VALID (anchor) ? anchor - w0 : 0;
  GstClockTime stop = GST_CLOCK_TIME_NONE;
  if (GST_CLOCK_TIME_IS_VALID (seek_stop))
    stop = seek_stop - w0;
  else if (GST_CLOCK_TIME_IS_VALID (recording_stop) && GST_CLOCK_TIME_IS_VALID (w0))
    stop = recording_stop - w0;
  gst_query_set_segment (query, rate, GST_FORMAT_TIME, (gint64) start, (gint64) stop);
  return TRUE;
}

/* Position, duration and segment in recording time; @pad is NULL for a
 * query of the element. */
static gboolean
gst_recording_demux_bin_query (GstRecordingDemuxBin * self, GstPad * pad, GstQuery * query)
{
  GST_DEBUG_OBJECT (self, "query: %s", GST_QUERY_TYPE_NAME (query));
  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_POSITION:
    case GST_QUERY_DURATION:
    case GST_QUERY_SEGMENT:
      /* the adaptor is kept from the first NULL->READY to finalize */
      if (!self->rec_idx_adaptor)
        return FALSE;
      if (GST_QUERY_TYPE (query) == GST_QUERY_POSITION)
        return gst_recording_demux_bin_query_position (self, query);
      if (GST_QUERY_TYPE (query) == GST_QUERY_DURATION)
        return gst_recording_demux_bin_query_duration (self, query);
      return gst_recording_demux_bin_query_segment (self, query);
    default:
      break;
  }
  if (pad)
    return gst_pad_query_default (pad, GST_OBJECT (self), query);
  return GST_ELEMENT_CLASS (parent_class)->query (GST_ELEMENT (self), query);
}

static gboolean
gst_recording_demux_bin_element_query (GstElement * element, GstQuery * query)
{
  GST_DEBUG_OBJECT (element, "function called");
  return gst_recording_demux_bin_query (GST_RECORDING_DEMUX_BIN (element), NULL, query);
}

static gboolean
gst_recording_demux_bin_src_query (GstPad * pad, GstObject * parent, GstQuery * query)
{
  GST_DEBUG_OBJECT (parent, "function called");
  return gst_recording_demux_bin_query (GST_RECORDING_DEMUX_BIN (parent), pad, query);
}

/* ---- source chain ---- */

static void
gst_recording_demux_bin_connect_handler (GstRecordingDemuxBin * self)
{
  g_assert (self->no_more_pads_handler == 0);
  self->no_more_pads_handler = g_signal_connect (self->demuxer, "no-more-pads",
      G_CALLBACK (demuxer_signal_for_no_more), self);
}

static GstElement *
make_element (GstRecordingDemuxBin * self, const gchar * factory, const gchar * error)
{
  GstElement *element = gst_element_factory_make (factory, NULL);
  if (!element)
    GST_ERROR_OBJECT (self, "%s", error);
  else
    gst_object_ref_sink (element);
  return element;
}

static gboolean
gst_recording_demux_bin_setup_source (GstRecordingDemuxBin * self)
{
  GstElement *multiqueue = NULL, *filesrc = NULL, *demuxer = NULL, *watchdog = NULL;
  GstRecIndexAdaptor *adaptor = NULL;
  gboolean added = FALSE, registered = FALSE;
  gchar *location;
  guint64 max_queue_time;
  gint64 timeout;
  gchar *recording_id, *disk_id;

  GST_DEBUG_OBJECT (self, "function called");
  if (!self->source_removed)
    return TRUE;

  g_mutex_lock (&self->status_lock);
  recording_id = g_strdup (self->recording_id);
  disk_id = g_strdup (self->disk_id);
  max_queue_time = self->max_queue_time;
  timeout = self->timeout;
  g_mutex_unlock (&self->status_lock);

  if (!recording_id) {
    GST_ERROR_OBJECT (self, "recording_id is not set.");
    goto fail;
  }

  multiqueue = make_element (self, "multiqueue", "Could not create \"multiqueue\" element.");
  if (!multiqueue)
    goto fail;
  GST_DEBUG_OBJECT (self, "configuring multiqueue, max-size-buffers=1, max-size-time=%llu",
      (unsigned long long) max_queue_time);
  g_object_set (multiqueue, "max-size-buffers", 1, "max-size-time", max_queue_time, NULL);
  filesrc = make_element (self, "filesrc", "Could not create \"filesrc\" element.");
  if (!filesrc)
    goto fail;
  demuxer = make_element (self, "matroskademux", "Could not create \"matroskademuxer\" element.");
  if (!demuxer)
    goto fail;
  watchdog = make_element (self, "watchdog", "Could not create \"watchdog\" element.");
  if (!watchdog)
    goto fail;
  g_object_set (watchdog, "timeout", (gint) MIN ((guint64) timeout / 1000000,
          (guint64) G_MAXINT), NULL);

  g_assert (self->adaptor_factory);
  if (self->rec_idx_adaptor) {
    gst_rec_index_adaptor_close_recording (self->rec_idx_adaptor);
    gst_clear_object (&self->rec_idx_adaptor);
  }
  adaptor = self->adaptor_factory (disk_id, recording_id, FALSE);
  if (!adaptor) {
    GST_ERROR_OBJECT (self, "Failed create rec index adaptor");
    goto fail;
  }
  if (!gst_rec_index_adaptor_open_recording (adaptor)) {
    GST_ERROR_OBJECT (self, "Failed to open recording");
    /* the application learns why its state change failed */
    GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND, ("Recording '%s' not found", recording_id),
        ("no recording '%s' on %s%s%s in the index", recording_id, disk_id ? "disk '" : "any disk",
            disk_id ? disk_id : "", disk_id ? "'" : ""));
    goto fail;
  }

  self->seek_start = adaptor->start_wallclock_time;
  self->seek_stop = adaptor->stop_wallclock_time;
  self->recording_start_wallclock_time = adaptor->start_wallclock_time;
  self->seek_pending = FALSE;
  self->segment_anchor_time = GST_CLOCK_TIME_NONE;
  PRIV (self)->first_block_wallclock =
      adaptor->start_wallclock_time + adaptor->current_block_start_stream_time;
  PRIV (self)->started = false;

  location = gst_rec_index_adaptor_get_current_block (adaptor);
  if (!location) {
    GST_ERROR_OBJECT (self, "No location for first file");
    goto fail;
  }
  GST_DEBUG_OBJECT (self, "next file %s", location);
  g_object_set (filesrc, "location", location, NULL);
  g_free (location);

  g_object_set (demuxer, "max-gap-time", (guint64) 0, NULL);

  added = TRUE;
  for (GstElement * element : { multiqueue, filesrc, demuxer, watchdog })
    gst_bin_add (GST_BIN (self), element);
  if (!gst_element_link (filesrc, watchdog)) {
    GST_ERROR_OBJECT (self, "could not link %s and %s", GST_ELEMENT_NAME (filesrc),
        GST_ELEMENT_NAME (watchdog));
    goto fail;
  }
  if (!gst_element_link (watchdog, demuxer)) {
    GST_ERROR_OBJECT (self, "could not link %s and %s", GST_ELEMENT_NAME (watchdog),
        GST_ELEMENT_NAME (demuxer));
    goto fail;
  }
  g_signal_connect (demuxer, "pad-added", G_CALLBACK (demuxer_signal_new_pad), self);

  gst_rec_index_adaptor_add_stop_callback (adaptor, GST_ISTOP_CALLBACK (self));
  registered = TRUE;

  g_mutex_lock (&self->stream_lock);
  self->rec_idx_adaptor = adaptor;
  self->multiqueue = multiqueue;
  self->filesrc = filesrc;
  self->demuxer = demuxer;
  self->watchdog = watchdog;
  /* a new demuxer announces its pads anew */
  self->first_data_probe_attached = FALSE;
  self->control_probe_attached = FALSE;
  self->source_removed = FALSE;
  g_mutex_unlock (&self->stream_lock);

  {
    GstStructure *s = gst_structure_new ("RecordingOpened",
        "start-wallclock-time", G_TYPE_UINT64, (guint64) adaptor->start_wallclock_time,
        "stop-wallclock-time", G_TYPE_UINT64, (guint64) adaptor->stop_wallclock_time, NULL);
    GST_DEBUG_OBJECT (self, "%" GST_PTR_FORMAT, s);
    GstMessage *message = gst_message_new_application (GST_OBJECT (self), s);
    if (!gst_element_post_message (GST_ELEMENT (self), message)) {
      GST_ERROR_OBJECT (self, "Could not post '%s' message on the bus.",
          gst_message_type_get_name (GST_MESSAGE_APPLICATION));
      g_mutex_lock (&self->stream_lock);
      self->rec_idx_adaptor = NULL;
      self->multiqueue = self->filesrc = self->demuxer = self->watchdog = NULL;
      self->source_removed = TRUE;
      g_mutex_unlock (&self->stream_lock);
      goto fail;
    }
  }

  /* the bin holds the children now; the fields borrow them */
  for (GstElement * element : { multiqueue, filesrc, demuxer, watchdog })
    gst_object_unref (element);
  g_free (recording_id);
  g_free (disk_id);
  return TRUE;

fail:
  if (registered)
    gst_rec_index_adaptor_remove_stop_callback (adaptor, GST_ISTOP_CALLBACK (self));
  for (GstElement * element : { multiqueue, filesrc, demuxer, watchdog }) {
    if (!element)
      continue;
    if (added) {
      gst_element_set_state (element, GST_STATE_NULL);
      gst_bin_remove (GST_BIN (self), element);
    }
    gst_object_unref (element);
  }
  if (adaptor) {
    gst_rec_index_adaptor_close_recording (adaptor);
    gst_object_unref (adaptor);
  }
  g_free (recording_id);
  g_free (disk_id);
  return FALSE;
}

static void
gst_recording_demux_bin_remove_source (GstRecordingDemuxBin * self)
{
  GST_DEBUG_OBJECT (self, "function called");

  g_mutex_lock (&self->stream_lock);
  if (self->source_removed) {
    g_mutex_unlock (&self->stream_lock);
    return;
  }
  GstElement *multiqueue = self->multiqueue;
  GstElement *chain[] = { self->filesrc, self->watchdog, self->demuxer };
  self->multiqueue = self->filesrc = self->demuxer = self->watchdog = NULL;
  GPtrArray *streams = self->media_streams;
  self->media_streams = g_ptr_array_new ();
  GstEvent *stop_seek = self->stop_seek_event;
  self->stop_seek_event = NULL;
  self->source_removed = TRUE;
  g_mutex_unlock (&self->stream_lock);

  /* Removing children and pads notifies the application, so it runs
   * outside stream_lock; the state lock keeps every other writer out. */
  gst_element_set_state (multiqueue, GST_STATE_NULL);
  gst_bin_remove (GST_BIN (self), multiqueue);
  for (GstElement * element : chain) {
    gst_element_set_state (element, GST_STATE_NULL);
    gst_bin_remove (GST_BIN (self), element);
  }
  if (self->rec_idx_adaptor)
    gst_rec_index_adaptor_remove_stop_callback (self->rec_idx_adaptor,
        GST_ISTOP_CALLBACK (self));
  for (guint i = 0; i < streams->len; i++) {
    MediaStream *stream = static_cast<MediaStream *> (g_ptr_array_index (streams, i));
    gst_element_remove_pad (GST_ELEMENT (self), stream->ghost_pad);
    gst_object_unref (stream->ghost_pad);
    media_stream_free (stream);
  }
  g_ptr_array_unref (streams);
  if (stop_seek)
    gst_event_unref (stop_seek);
}

/* Back to the first block, for a run after the bin was in READY. */
static void
gst_recording_demux_bin_rewind (GstRecordingDemuxBin * self)
{
  GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;

  if (!gst_rec_index_adaptor_seek_block (adaptor, PRIV (self)->first_block_wallclock)) {
    GST_WARNING_OBJECT (self, "could not find the first block again");
    return;
  }
  gchar *location = gst_rec_index_adaptor_get_current_block (adaptor);
  if (!location) {
    GST_WARNING_OBJECT (self, "No location for first file");
    return;
  }
  GST_DEBUG_OBJECT (self, "next file %s", location);
  g_object_set (self->filesrc, "location", location, NULL);
  g_free (location);
  self->seek_start = adaptor->start_wallclock_time;
  self->seek_stop = adaptor->stop_wallclock_time;
  self->seek_pending = FALSE;
  self->segment_anchor_time = GST_CLOCK_TIME_NONE;
}

static GstStateChangeReturn
gst_recording_demux_bin_change_state (GstElement * element, GstStateChange transition)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (element);
  GstStateChangeReturn ret;

  GST_DEBUG_OBJECT (self, "%s -> %s",
      gst_element_state_get_name (GST_STATE_TRANSITION_CURRENT (transition)),
      gst_element_state_get_name (GST_STATE_TRANSITION_NEXT (transition)));

  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      if (!gst_recording_demux_bin_setup_source (self)) {
        GST_ERROR_OBJECT (self, "Failed to setup the source.");
        return GST_STATE_CHANGE_FAILURE;
      }
      break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      /* Before the demuxer, whose streaming thread pushes at once: in READY
       * the queues are linked to no child, so the bin's order may start the
       * demuxer first, and its first data, refused by inactive pads, would
       * end its run before any file data arrived. */
      if (gst_element_set_state (self->multiqueue, GST_STATE_PAUSED)
          == GST_STATE_CHANGE_FAILURE) {
        GST_ERROR_OBJECT (self, "could not start the multiqueue");
        return GST_STATE_CHANGE_FAILURE;
      }
      g_atomic_int_inc (&PRIV (self)->run);
      /* each run plays the recording from its start with a new demuxer */
      if (PRIV (self)->started)
        gst_recording_demux_bin_rewind (self);
      PRIV (self)->started = true;
      self->first_data_probe_attached = FALSE;
      self->control_probe_attached = FALSE;
      gst_recording_demux_bin_pads_activate (self, TRUE);
      gst_recording_demux_bin_connect_handler (self);
      break;
    default:
      break;
  }

  ret = GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);

  switch (transition) {
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      g_atomic_int_inc (&PRIV (self)->run);
      gst_recording_demux_bin_pads_activate (self, FALSE);
      if (self->no_more_pads_handler)
        gst_recording_demux_bin_disconnect_handler (self);
      break;
    case GST_STATE_CHANGE_READY_TO_NULL:
      gst_recording_demux_bin_remove_source (self);
      break;
    default:
      break;
  }
  return ret;
}

/* ---- properties, life ---- */

static void
gst_recording_demux_bin_set_property (GObject * object, guint prop_id, const GValue * value,
    GParamSpec * pspec)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (object);
  gboolean timeout_changed = FALSE;

  g_mutex_lock (&self->status_lock);
  switch (prop_id) {
    case PROP_RECORDING_ID:
      g_free (self->recording_id);
      self->recording_id = g_value_dup_string (value);
      break;
    case PROP_DISK_ID:
      g_free (self->disk_id);
      self->disk_id = g_value_dup_string (value);
      break;
    case PROP_MAX_QUEUE_TIME:
      self->max_queue_time = g_value_get_uint64 (value);
      break;
    case PROP_TIMEOUT:
      gst_recording_demux_bin_set_timeout_unlocked (self, g_value_get_int64 (value));
      timeout_changed = TRUE;
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  g_mutex_unlock (&self->status_lock);
  if (timeout_changed)
    gst_recording_demux_bin_apply_watchdog_timeout (self);
}

static void
gst_recording_demux_bin_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (object);

  g_mutex_lock (&self->status_lock);
  switch (prop_id) {
    case PROP_RECORDING_ID:
      g_value_set_string (value, self->recording_id);
      break;
    case PROP_DISK_ID:
      g_value_set_string (value, self->disk_id);
      break;
    case PROP_MAX_QUEUE_TIME:
      g_value_set_uint64 (value, self->max_queue_time);
      break;
    case PROP_TIMEOUT:
      g_value_set_int64 (value, self->timeout);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  g_mutex_unlock (&self->status_lock);
}

static void
gst_recording_demux_bin_finalize (GObject * object)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (object);

  GST_DEBUG_OBJECT (self, "function called");
  g_free (self->recording_id);
  g_free (self->disk_id);
  if (self->rec_idx_adaptor) {
    gst_rec_index_adaptor_close_recording (self->rec_idx_adaptor);
    gst_clear_object (&self->rec_idx_adaptor);
  }
  g_ptr_array_unref (self->media_streams);
  g_mutex_clear (&self->stream_lock);
  g_mutex_clear (&self->status_lock);
  g_cond_clear (&self->status_cond);
  delete PRIV (self);
  self->priv = NULL;
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

static void
gst_recording_demux_bin_class_init (gpointer klass, gpointer data)
{
  (void) data;
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBinClass *bin_class = GST_BIN_CLASS (klass);

  parent_class = GST_BIN_CLASS (g_type_class_peek_parent (klass));
  demuxer_run_quark = g_quark_from_static_string ("recordingdemuxbin-demuxer-run");

  gobject_class->set_property = GST_DEBUG_FUNCPTR (gst_recording_demux_bin_set_property);
  gobject_class->get_property = GST_DEBUG_FUNCPTR (gst_recording_demux_bin_get_property);
  gobject_class->finalize = GST_DEBUG_FUNCPTR (gst_recording_demux_bin_finalize);
  element_class->change_state = GST_DEBUG_FUNCPTR (gst_recording_demux_bin_change_state);
  element_class->send_event = GST_DEBUG_FUNCPTR (gst_recording_demux_bin_event);
  element_class->query = GST_DEBUG_FUNCPTR (gst_recording_demux_bin_element_query);
  bin_class->handle_message = GST_DEBUG_FUNCPTR (gst_recording_demux_bin_handle_message);

  g_object_class_install_property (gobject_class, PROP_RECORDING_ID,
      g_param_spec_string ("recording-id", "RecordingID", "Recording to be demuxed", NULL,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_DISK_ID,
      g_param_spec_string ("disk-id", "DiskID", "The disk (optional)", NULL,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_MAX_QUEUE_TIME,
      g_param_spec_uint64 ("max-queue-time", "Maximum demux queue time",
          "Maximum number of nanoseconds to demux one media before finding data of the next, "
          "if recording contains multiple medias", 0, G_MAXUINT64, DEFAULT_MAX_QUEUE_TIME,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_TIMEOUT,
      g_param_spec_int64 ("timeout", "Timeout",
          "Timeout (in ns) after which an element error is sent to the bus if the data flow "
          "has stopped and the pipeline is not in paused state. 0 means disabled.",
          0, MAX_TIMEOUT, DEFAULT_TIMEOUT,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));

  gst_element_class_add_static_pad_template (element_class, &media_template);
  gst_element_class_set_static_metadata (element_class, "Recording Demuxer", "Src",
      "Src that takes recordings in the strandel format and creates one virtual media stream",
      "recordingbin developers");
}

static void
gst_recording_demux_bin_init (GTypeInstance * instance, gpointer g_class)
{
  (void) g_class;
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (instance);

  GST_DEBUG_OBJECT (self, "function called");
  self->priv = new GstRecordingDemuxBinPrivate ();
  self->rec_idx_adaptor = NULL;
  self->adaptor_factory = gst_rec_index_adaptor_create;
  self->media_streams = g_ptr_array_new ();
  g_mutex_init (&self->stream_lock);
  g_mutex_init (&self->status_lock);
  g_cond_init (&self->status_cond);
  self->first_data_probe_attached = FALSE;
  self->stop_seek_event = NULL;
  self->control_probe_attached = FALSE;
  self->source_removed = TRUE;
  self->status = GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED;
  self->seek_pending = FALSE;
  self->last_seek_seqnum = 0;
  self->last_seek_result = TRUE;
  self->recording_start_wallclock_time = 0;
  self->seek_start = GST_CLOCK_TIME_NONE;
  self->seek_stop = GST_CLOCK_TIME_NONE;
  self->segment_anchor_time = GST_CLOCK_TIME_NONE;
  self->no_more_pads_handler = 0;
  self->max_queue_time = DEFAULT_MAX_QUEUE_TIME;
  self->timeout = DEFAULT_TIMEOUT;
}
