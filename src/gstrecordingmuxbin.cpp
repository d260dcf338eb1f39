/* recordingmuxbin: live streams on request pads go through
 * sieve -> matroskamux -> filesink into one Matroska file per block; a new
 * block starts at a keyframe of the first stream once "split-duration" has
 * passed, and the index adaptor lists recording, streams and blocks.
 *
 * This file holds the element: its type, properties, messages, the chain's
 * messages and the state changes.  The streams, their pads and the per-buffer
 * path are in gstrecordingmuxbin-streams.cpp, the file change and the index
 * entry in gstrecordingmuxbin-change.cpp. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingmuxbin.h"
#include "gstrecordingmuxbin-private.h"
#include "gstrecordingmuxbin-internal.h"
#include "gstrecordingutils.h"

#include <gst/pbutils/pbutils.h>

#include <string.h>

#include <string>
#include <utility>
#include <vector>

GST_DEBUG_CATEGORY (gst_recording_mux_bin_debug);
#define GST_CAT_DEFAULT gst_recording_mux_bin_debug

#define DEFAULT_CHANNEL_NAME "1"
#define DEFAULT_DISK_ID "DefaultDiskId"
#define DEFAULT_RECORDING_ID "DefaultRecordingId"
#define DEFAULT_SPLIT_DURATION 0
#define DEFAULT_PRODUCT_NAME "DefaultProductName"
#define DEFAULT_BUFFER_TO_EPOCH_OFFSET 0
#define DEFAULT_IGNORE_RECORDING_SIGNALS TRUE

enum {
  PROP_0,
  PROP_ACTION_NAME,
  PROP_RULE_NAME,
  PROP_CHANNEL_NAME,
  PROP_DISK_ID,
  PROP_RECORDING_ID,
  PROP_SPLIT_DURATION,
  PROP_PRODUCT_NAME,
  PROP_BUFFER_TO_EPOCH_OFFSET,
  PROP_IGNORE_RECORDING_SIGNALS
};

/* The file sink gathers what the muxer writes up to this many bytes, but
 * hands it to the kernel at least every SINK_FLUSH_US: a recorder that is
 * killed then loses no more than that of its media, whatever the bitrate,
 * at the price of a write call now and then.  Writing every buffer through
 * costs a call per muxer buffer, half again the CPU of plain muxing. */
#define SINK_BUFFER_BYTES (64 * 1024)
#define SINK_FLUSH_US (200 * 1000)

/* The caps of the muxer's request pad template @name ("video_%u"), so that
 * linking without pad names (gst-launch-1.0) puts video on a video pad and
 * audio on an audio pad; ANY where the muxer is not installed. */
static GstCaps *
gst_recording_mux_bin_muxer_template_caps (const gchar *name)
{
  GstCaps *caps = NULL;
  GstElementFactory *factory = gst_element_factory_find ("matroskamux");
  if (factory) {
    for (const GList *l = gst_element_factory_get_static_pad_templates (factory); l; l = l->next) {
      GstStaticPadTemplate *templ = static_cast<GstStaticPadTemplate *> (l->data);
      if (g_str_equal (templ->name_template, name))
        caps = gst_static_caps_get (&templ->static_caps);
    }
    gst_object_unref (factory);
  }
  return caps ? caps : gst_caps_new_any ();
}

GQuark gst_recording_mux_bin_eos_quark;
GQuark gst_recording_mux_bin_artificial_quark;
GQuark gst_recording_mux_bin_registered_quark;

static void gst_recording_mux_bin_stop_callback_init (GstIStopCallbackInterface *iface);

/* the category is looked up first: tests link this code besides loading
 * the plugin, and both register it */
#define gst_recording_mux_bin_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstRecordingMuxBin, gst_recording_mux_bin, GST_TYPE_BIN,
                         if (!gst_recording_mux_bin_debug)
                             GST_DEBUG_CATEGORY_INIT (gst_recording_mux_bin_debug,
                                 "recordingmuxbin", 0, "GstRecordingMuxBin");
                         G_IMPLEMENT_INTERFACE (GST_TYPE_ISTOP_CALLBACK,
                             gst_recording_mux_bin_stop_callback_init));

/* ---- application messages ---- */

GstMessage *
gst_recording_mux_bin_application_message_create (GstRecordingMuxBin *self, const gchar *name)
{
  g_return_val_if_fail (name != NULL, NULL);
  return gst_message_new_application (GST_OBJECT (self), gst_structure_new_empty (name));
}

/* Straight onto the pipeline's bus, past the bins' message handling. */
gboolean
gst_recording_mux_bin_application_message_post (GstRecordingMuxBin *self, GstMessage *message)
{
  GstObject *parent = gst_object_get_parent (GST_OBJECT (self));
  GstBus *bus = NULL;
  gboolean posted = FALSE;

  if (parent && GST_IS_ELEMENT (parent))
    bus = gst_element_get_bus (GST_ELEMENT (parent));
  if (bus) {
    posted = gst_bus_post (bus, message);
    message = NULL;
    gst_object_unref (bus);
  }
  if (message)
    gst_message_unref (message);
  if (parent)
    gst_object_unref (parent);
  return posted;
}

/* ---- stop callback ---- */

static void
gst_recording_mux_bin_stop (GstIStopCallback *callback, GstIStopReason reason)
{
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (callback);
  const gchar *name;

  /* Nothing of the bin's is touched here, so no lock: the application's bus
   * handler runs inside the post and may stop the pipeline at once. */
  switch (reason) {
    case GST_ISTOP_REASON_NORMAL:
      name = "StopRecording";
      break;
    case GST_ISTOP_REASON_IMMEDIATE:
      name = "HaltRecording";
      break;
    case GST_ISTOP_REASON_ERROR:
      name = "AbortRecording";
      break;
    default:
      /* a stop whose reason we do not know is still a request to stop:
       * answer it with the gentlest one */
      GST_INFO_OBJECT (self, "stop reason %u is not known, handling it as a normal stop",
          (guint) reason);
      name = "StopRecording";
      break;
  }
  GstMessage *message = gst_recording_mux_bin_application_message_create (self, name);
  GST_INFO_OBJECT (self, "got stop recording callback(%u), posting '%s' message on bus",
      (guint) reason, name);
  if (!gst_recording_mux_bin_application_message_post (self, message))
    GST_ERROR_OBJECT (self, "could not post '%s' message on the bus",
        gst_message_type_get_name (GST_MESSAGE_APPLICATION));
}

static void
gst_recording_mux_bin_stop_callback_init (GstIStopCallbackInterface *iface)
{
  iface->stop = gst_recording_mux_bin_stop;
}

/* ---- properties ---- */

static void
replace_string (gchar **field, const GValue *value)
{
  g_free (*field);
  *field = g_value_dup_string (value);
}

static void
gst_recording_mux_bin_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (object);

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_ACTION_NAME:
      replace_string (&self->action_name, value);
      GST_DEBUG_OBJECT (self, "action name set: '%s'", GST_STR_NULL (self->action_name));
      break;
    case PROP_RULE_NAME:
      replace_string (&self->rule_name, value);
      GST_DEBUG_OBJECT (self, "rule name set: '%s'", GST_STR_NULL (self->rule_name));
      break;
    case PROP_CHANNEL_NAME:
      replace_string (&self->channel_name, value);
      GST_DEBUG_OBJECT (self, "channel name set: '%s'", GST_STR_NULL (self->channel_name));
      break;
    case PROP_DISK_ID:
      replace_string (&self->disk_id, value);
      GST_DEBUG_OBJECT (self, "disk id set: '%s'", GST_STR_NULL (self->disk_id));
      break;
    case PROP_RECORDING_ID:
      replace_string (&self->recording_id, value);
      GST_DEBUG_OBJECT (self, "recording id set: '%s'", GST_STR_NULL (self->recording_id));
      break;
    case PROP_SPLIT_DURATION: {
      guint seconds = g_value_get_uint (value);
      self->split_duration = (guint64) seconds * GST_SECOND;
      GST_DEBUG_OBJECT (self, "split duration set: '%u'", seconds);
      break;
    }
    case PROP_PRODUCT_NAME:
      replace_string (&self->product_name, value);
      GST_DEBUG_OBJECT (self, "product name set: '%s'", GST_STR_NULL (self->product_name));
      break;
    case PROP_BUFFER_TO_EPOCH_OFFSET:
      self->buffer_to_epoch_offset = g_value_get_int64 (value);
      GST_DEBUG_OBJECT (self, "buffer time to epoch time offset set: '%" GST_TIME_FORMAT "'",
          GST_TIME_ARGS (self->buffer_to_epoch_offset));
      break;
    case PROP_IGNORE_RECORDING_SIGNALS:
      self->ignore_recording_signals = g_value_get_boolean (value);
      GST_DEBUG_OBJECT (self, "ignore recording signals set: '%s'",
          self->ignore_recording_signals ? "true" : "false");
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static void
gst_recording_mux_bin_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (object);

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_ACTION_NAME:
      g_value_set_string (value, self->action_name);
      break;
    case PROP_RULE_NAME:
      g_value_set_string (value, self->rule_name);
      break;
    case PROP_CHANNEL_NAME:
      g_value_set_string (value, self->channel_name);
      break;
    case PROP_DISK_ID:
      g_value_set_string (value, self->disk_id);
      break;
    case PROP_RECORDING_ID:
      g_value_set_string (value, self->recording_id);
      break;
    case PROP_SPLIT_DURATION:
      g_value_set_uint (value, (guint) (self->split_duration / GST_SECOND));
      break;
    case PROP_PRODUCT_NAME:
      g_value_set_string (value, self->product_name);
      break;
    case PROP_BUFFER_TO_EPOCH_OFFSET:
      g_value_set_int64 (value, self->buffer_to_epoch_offset);
      break;
    case PROP_IGNORE_RECORDING_SIGNALS:
      g_value_set_boolean (value, self->ignore_recording_signals);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static void
gst_recording_mux_bin_finalize (GObject *object)
{
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (object);

  GST_DEBUG_OBJECT (self, "called, for recording bin %p", (void *) self);
  g_assert (GST_STATE (self) == GST_STATE_NULL);
  g_mutex_clear (&self->lock);
  g_cond_clear (&self->cond);
  g_free (self->action_name);
  g_free (self->rule_name);
  g_free (self->channel_name);
  g_free (self->disk_id);
  g_free (self->recording_id);
  g_free (self->product_name);
  g_assert (!self->rec_idx_adaptor);
  delete PRIV (self);
  self->priv = NULL;
  G_OBJECT_CLASS (parent_class)->finalize (object);
}


/* ---- messages of the chain ---- */

static void
gst_recording_mux_bin_message_handler (GstBin *bin, GstMessage *message)
{
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (bin);

  /* No thread holds lock while it drives the chain, so the children's
   * messages, in whatever thread they come, may take it. */
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS) {
    g_mutex_lock (&self->lock);
    ChangePhase phase = PRIV (self)->phase;
    if (phase == CHANGE_HOLDING || phase == CHANGE_ENDING) {
      /* the bin's own end of a file */
      GST_LOG_OBJECT (self,
          "Discarding EOS event because changing files triggers a false "
          "positive");
      gst_recording_mux_bin_set_phase_unlocked (self, CHANGE_ENDED);
      g_cond_broadcast (&self->cond);
      g_mutex_unlock (&self->lock);
      gst_message_unref (message);
      return;
    }
    /* every stream has ended: so does the recording */
    if (self->write_state == REC_ENTRY_BLOCK_CREATED)
      gst_recording_mux_bin_recording_block_finish_unlocked (self,
          gst_recording_mux_bin_get_final_stop_time (self));
    if (self->write_state == REC_ENTRY_CREATED || self->write_state == REC_ENTRY_BLOCK_FINISHED)
      gst_recording_mux_bin_recording_entry_finish_unlocked (self,
          gst_recording_mux_bin_get_final_stop_time (self));
    g_mutex_unlock (&self->lock);
  } else if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR && GST_MESSAGE_SRC (message)
      && GST_MESSAGE_SRC (message) == GST_OBJECT_CAST (g_atomic_pointer_get (&self->sink))) {
    /* Posted in the thread that wrote, before the failure goes upstream.
     * The next buffer, the end of the change or leaving PAUSED finishes the
     * entry.  Its later errors (flushing or closing the file on the same
     * full disk) add nothing. */
    g_mutex_lock (&self->lock);
    gboolean again = PRIV (self)->sink_failed;
    PRIV (self)->sink_failed = true;
    g_cond_broadcast (&self->cond);
    GstRecIndexAdaptor *adaptor =
        self->rec_idx_adaptor ? GST_REC_INDEX_ADAPTOR (g_object_ref (self->rec_idx_adaptor)) : NULL;
    /* a full disk that a clean-up can make room on: held back for one more
     * try of the block */
    if (!again)
      gst_recording_mux_bin_note_failed_file_unlocked (self, adaptor);
    gboolean held = !again && gst_recording_mux_bin_hold_error_unlocked (self, message, adaptor);
    g_mutex_unlock (&self->lock);
    if (again) {
      g_clear_object (&adaptor);
      GST_WARNING_OBJECT (self, "dropping a further error of the failed file sink");
      gst_message_unref (message);
      return;
    }
    if (held) {
      gst_recording_mux_bin_request_retry_cleanup (self, adaptor);
      g_clear_object (&adaptor);
      gst_message_unref (message);
      return;
    }
    GST_WARNING_OBJECT (self, "the file sink failed: the recording ends with the data let in");
    /* the next recording on this disk finds room again where a policy
     * allows deleting old blocks */
    if (adaptor)
      gst_rec_index_adaptor_request_cleanup (adaptor, NULL, NULL);
    g_clear_object (&adaptor);
  }
  GST_BIN_CLASS (parent_class)->handle_message (bin, message);
}

/* The file sink writes out what it has gathered once it holds more than
 * "buffer-size": a size of 0 for one buffer makes it write out after that
 * buffer, and the next one restores the size and takes the probe off. */
static GstPadProbeReturn
gst_recording_mux_bin_write_through_probe (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  (void) info;
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (user_data);
  GstRecordingMuxBinPrivate *priv = PRIV (self);
  GstElement *sink = GST_ELEMENT (GST_PAD_PARENT (pad));

  if (!priv->flush_writing) {
    g_object_set (sink, "buffer-size", 0u, NULL);
    priv->flush_writing = true;
    return GST_PAD_PROBE_OK;
  }
  g_object_set (sink, "buffer-size", SINK_BUFFER_BYTES, NULL);
  priv->flush_writing = false;
  priv->last_flush_us.store (g_get_monotonic_time (), std::memory_order_relaxed);
  priv->flush_armed.store (false);
  return GST_PAD_PROBE_REMOVE;
}

void
gst_recording_mux_bin_arm_write_through (GstRecordingMuxBin *self, gint64 now)
{
  GstRecordingMuxBinPrivate *priv = PRIV (self);
  if (G_LIKELY (now - priv->last_flush_us.load (std::memory_order_relaxed) < SINK_FLUSH_US)
      || priv->flush_armed.exchange (true))
    return;
  /* the sink's pad lives from NULL->READY to READY->NULL, when no buffer
   * is on its way */
  if (!priv->sink_pad
      || !gst_pad_add_probe (priv->sink_pad,
          (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          gst_recording_mux_bin_write_through_probe, self, NULL)) {
    priv->last_flush_us.store (now, std::memory_order_relaxed);
    priv->flush_armed.store (false);
  }
}

/* ---- state changes ---- */

static GstElement *
make_child (GstRecordingMuxBin *self, const gchar *factory, const gchar *create_error,
    const gchar *add_error, gboolean *added)
{
  GstElement *element = gst_element_factory_make (factory, NULL);
  *added = FALSE;
  if (!element) {
    GST_ERROR_OBJECT (self, "%s", create_error);
    return NULL;
  }
  gst_object_ref_sink (element);
  /* the bin takes a reference of its own */
  if (!(*added = gst_bin_add (GST_BIN (self), element)))
    GST_ERROR_OBJECT (self, "%s", add_error);
  /* The bin drives the chain's states itself: the chain stays PLAYING
   * while the bin is PAUSED, so that a file change under way never waits
   * for a paused sink while holding lock, and it leaves PAUSED before the
   * bin's pads, so that no streaming thread waits inside it then. */
  gst_element_set_locked_state (element, TRUE);
  return element;
}

static void
drop_child (GstRecordingMuxBin *self, GstElement **element, gboolean added)
{
  if (!*element)
    return;
  if (added) {
    gst_element_set_state (*element, GST_STATE_NULL);
    gst_bin_remove (GST_BIN (self), *element);
  }
  gst_clear_object (element);
}

/* Builds the chain and opens the adaptor.  Runs without lock: adding
 * children emits "element-added", where the application may call back. */
static gboolean
gst_recording_mux_bin_null_to_ready (GstRecordingMuxBin *self)
{
  GstElement *sieve = NULL, *muxer = NULL, *relay = NULL, *sink = NULL;
  gboolean sieve_added = FALSE, muxer_added = FALSE, relay_added = FALSE, sink_added = FALSE;
  gboolean registered = FALSE, wired = FALSE;
  GstRecIndexAdaptor *adaptor = NULL;

  g_mutex_lock (&self->lock);
  gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_NONE);
  g_assert (!self->rec_idx_adaptor);
  g_assert (self->adaptor_factory);
  GstRecIndexAdaptorFactory factory = self->adaptor_factory;
  g_mutex_unlock (&self->lock);

  GST_OBJECT_LOCK (self);
  gchar *disk_id = g_strdup (self->disk_id);
  gchar *recording_id = g_strdup (self->recording_id);
  gchar *product_name = g_strdup (self->product_name);
  gboolean wants_stops = !self->ignore_recording_signals;
  GST_OBJECT_UNLOCK (self);

  GST_INFO_OBJECT (self, "Creating rec index adaptor");
  adaptor = factory (disk_id, recording_id, TRUE);
  if (!adaptor) {
    GST_ERROR_OBJECT (self, "Could not create rec index adaptor");
    goto fail;
  }
  if (wants_stops) {
    gst_rec_index_adaptor_add_stop_callback (adaptor, GST_ISTOP_CALLBACK (self));
    registered = TRUE;
  }

  sieve = make_child (self, "sieve", "Could not create sieve", "Could not add sieve to bin",
      &sieve_added);
  if (!sieve_added)
    goto fail;
  muxer = make_child (self, "matroskamux", "Could not create matroska muxer",
      "Could not add matroska muxer to bin", &muxer_added);
  if (!muxer_added)
    goto fail;
  /* every block file starts at time 0, where the playback bin expects it */
  g_object_set (muxer, "writing-app", product_name, "min-index-interval", (gint64) GST_SECOND,
      "offset-to-zero", TRUE, NULL);
  sink = make_child (self, "filesink", "Could not create file sink",
      "Could not add file sink to bin", &sink_added);
  if (!sink_added)
    goto fail;
  /* no one reads the sink's last sample: keeping it costs a reference per
   * buffer */
  g_object_set (sink, "async", FALSE, "location", "/dev/null", "buffer-size", SINK_BUFFER_BYTES,
      "enable-last-sample", FALSE, NULL);
  /* the mode whose threshold is read at every buffer, as the
   * write-through needs */
  gst_util_set_object_arg (G_OBJECT (sink), "buffer-mode", "default");
  if (PRIV (self)->relay_factory) {
    relay = PRIV (self)->relay_factory ();
    gst_object_ref_sink (relay);
    relay_added = gst_bin_add (GST_BIN (self), relay);
    gst_element_set_locked_state (relay, TRUE);
    if (!relay_added || !gst_element_link_many (muxer, relay, sink, NULL)) {
      GST_ERROR_OBJECT (self, "Failed to link matroska muxer and file sink");
      goto fail;
    }
  } else if (!gst_element_link_pads (muxer, "src", sink, "sink")) {
    GST_ERROR_OBJECT (self, "Failed to link matroska muxer and file sink");
    goto fail;
  }
  for (GstElement *element : {sink, relay, muxer, sieve}) {
    if (element && gst_element_set_state (element, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
      GST_ERROR_OBJECT (self, "Could not bring the chain to READY");
      goto fail;
    }
  }

  g_mutex_lock (&self->lock);
  g_assert (sieve && !self->sieve);
  g_assert (muxer && !self->muxer);
  g_assert (sink && !self->sink);
  self->sieve = sieve;
  self->muxer = muxer;
  self->sink = sink;
  PRIV (self)->sink_pad = gst_element_get_static_pad (sink, "sink");
  /* a probe left armed went with the last sink */
  PRIV (self)->flush_armed.store (false);
  PRIV (self)->flush_writing = false;
  PRIV (self)->last_flush_us.store (0, std::memory_order_relaxed);
  PRIV (self)->relay = relay;
  self->rec_idx_adaptor = adaptor;
  PRIV (self)->stop_registered = registered;
  self->streams = g_ptr_array_new_with_free_func (recording_bin_stream_destroy);
  wired = gst_recording_mux_bin_wire_waiting_pads_unlocked (self);
  g_mutex_unlock (&self->lock);
  if (!wired)
    GST_WARNING_OBJECT (self, "a pad requested in NULL has no stream");
  g_free (disk_id);
  g_free (recording_id);
  g_free (product_name);
  return TRUE;

fail:
  drop_child (self, &sink, sink_added);
  drop_child (self, &relay, relay_added);
  drop_child (self, &muxer, muxer_added);
  drop_child (self, &sieve, sieve_added);
  if (registered)
    gst_rec_index_adaptor_remove_stop_callback (adaptor, GST_ISTOP_CALLBACK (self));
  gst_clear_object (&adaptor);
  g_mutex_lock (&self->lock);
  gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_ERROR);
  g_mutex_unlock (&self->lock);
  g_free (disk_id);
  g_free (recording_id);
  g_free (product_name);
  return FALSE;
}

static void
gst_recording_mux_bin_ready_to_paused (GstRecordingMuxBin *self)
{
  g_mutex_lock (&self->lock);
  g_assert (self->sink);
  g_assert (self->muxer);
  g_assert (self->rec_idx_adaptor);
  self->change_file_pending = FALSE;
  self->changing_file = FALSE;
  self->waiting_for_block = FALSE;
  self->stopping = FALSE;
  self->setup_pending = TRUE;
  gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_NONE);
  self->first_buffer_count = 0;
  self->start_time = GST_CLOCK_TIME_NONE;
  self->next_file_change_time = GST_CLOCK_TIME_NONE;
  self->latest_buf_time = GST_CLOCK_TIME_NONE;
  self->latest_buf_duration = GST_CLOCK_TIME_NONE;
  PRIV (self)->stopping_stop_time = GST_CLOCK_TIME_NONE;
  PRIV (self)->latest_end = GST_CLOCK_TIME_NONE;
  PRIV (self)->last_block_stop = GST_CLOCK_TIME_NONE;
  PRIV (self)->barrier_warned = false;
  PRIV (self)->barrier_done = false;
  PRIV (self)->barrier_since_us = 0;
  PRIV (self)->sink_failed = false;
  PRIV (self)->sink_failed_stop = GST_CLOCK_TIME_NONE;
  PRIV (self)->retry = DISK_RETRY_NONE;
  PRIV (self)->retried_block = false;
  g_clear_pointer (&PRIV (self)->held_error, gst_message_unref);
  PRIV (self)->block_start = GST_CLOCK_TIME_NONE;
  PRIV (self)->keyframe_asked = false;
  gint64 now = g_get_monotonic_time ();
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStreamState *state =
        stream_state (static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i)));
    state->at_barrier = FALSE;
    gst_recording_mux_bin_set_presence_unlocked (state, STREAM_PRESENT);
    state->silent_at = state->last_end = GST_CLOCK_TIME_NONE;
    state->return_gave_up = FALSE;
    state->dropped_returning = 0;
    state->rejoin_from = GST_CLOCK_TIME_NONE;
    state->last_data_us = now;
    gst_clear_caps (&state->pending_caps);
  }
  g_mutex_unlock (&self->lock);
  /* without lock: the children's state messages reach the application */
  g_mutex_lock (&PRIV (self)->chain_lock);
  if (!gst_recording_mux_bin_set_chain_state (self, GST_STATE_PLAYING))
    GST_ERROR_OBJECT (self, "Could not bring the chain to PLAYING");
  g_mutex_unlock (&PRIV (self)->chain_lock);
  gst_recording_mux_bin_start_watch (self);
}

static void
gst_recording_mux_bin_paused_to_ready (GstRecordingMuxBin *self)
{
  g_mutex_lock (&self->lock);
  /* no buffer has moved latest_buf_time since stopping was set */
  GstClockTime stop = PRIV (self)->stopping_stop_time;
  /* a retry that the stop came before: the failure is what the recording
   * ended with */
  GstMessage *held =
      PRIV (self)->sink_failed ? gst_recording_mux_bin_give_up_retry_unlocked (self) : NULL;
  if (held) {
    GST_WARNING_OBJECT (self, "stopped before the block could be tried again after a full disk");
    gst_message_unref (held);
  }
  if (PRIV (self)->sink_failed) {
    if (!GST_CLOCK_TIME_IS_VALID (PRIV (self)->sink_failed_stop))
      PRIV (self)->sink_failed_stop = stop;
    gst_recording_mux_bin_finish_after_sink_failure_unlocked (self);
  }

  switch (self->write_state) {
    case REC_ENTRY_NONE:
      GST_WARNING_OBJECT (self, "recording bin %p closed before recording started", (void *) self);
      break;
    case REC_ENTRY_CREATED:
      GST_WARNING_OBJECT (self, "recording bin %p finalized before any blocks have been created",
          (void *) self);
      gst_recording_mux_bin_recording_entry_finish_unlocked (self, stop);
      break;
    case REC_ENTRY_BLOCK_CREATED:
      GST_WARNING_OBJECT (self,
          "recording bin %p finalized before entry block stop time has "
          "been written",
          (void *) self);
      gst_recording_mux_bin_recording_block_finish_unlocked (self, stop);
      gst_recording_mux_bin_recording_entry_finish_unlocked (self, stop);
      break;
    case REC_ENTRY_BLOCK_FINISHED:
      /* left by a file change that failed after finishing its block: the
       * entry is finished as the end of stream would */
      GST_WARNING_OBJECT (self, "recording bin %p finalized after a failed file change",
          (void *) self);
      gst_recording_mux_bin_recording_entry_finish_unlocked (self, stop);
      break;
    case REC_ENTRY_FINISHED:
      GST_DEBUG_OBJECT (self, "recording has completed normally for recording bin %p",
          (void *) self);
      break;
    case REC_ENTRY_ERROR:
      GST_DEBUG_OBJECT (self, "failure in the recording indexer for recording bin %p",
          (void *) self);
      /* an entry left behind by the failure would keep the adaptor alive */
      if (PRIV (self)->entry_held)
        gst_recording_mux_bin_recording_entry_finish_unlocked (self, 0);
      break;
  }

  g_assert (self->sink);
  g_assert (self->muxer);
  g_assert (self->streams);
  /* a failed file change leaves upstream pads blocked; free them before
   * their streams go */
  gst_recording_mux_bin_block_peer_pads_unlocked (self, FALSE);
  GPtrArray *streams = self->streams;
  self->streams = g_ptr_array_new_with_free_func (recording_bin_stream_destroy);
  g_mutex_unlock (&self->lock);

  /* Without lock: releasing the sieve's pads and the sink's state change
   * emit signals and messages. */
  g_ptr_array_unref (streams);
  g_mutex_lock (&PRIV (self)->chain_lock);
  gst_element_set_state (self->sink, GST_STATE_NULL);
  gst_recording_mux_bin_cut_failed_file (self);
  g_object_set (self->sink, "location", "/dev/null", NULL);
  gst_element_set_state (self->sink, GST_STATE_READY);
  g_mutex_unlock (&PRIV (self)->chain_lock);
}

/* Takes the chain and the adaptor out under lock and lets them go
 * without: removing children and pads emits "element-removed" and
 * "pad-removed". */
static void
gst_recording_mux_bin_ready_to_null (GstRecordingMuxBin *self)
{
  g_mutex_lock (&self->lock);
  PRIV (self)->in_null = false;
  g_assert (self->sink);
  g_assert (self->muxer);
  GPtrArray *streams = self->streams;
  self->streams = NULL;
  GstElement *sieve = self->sieve, *muxer = self->muxer, *sink = self->sink;
  GstElement *relay = PRIV (self)->relay;
  self->sieve = self->muxer = self->sink = NULL;
  GstPad *sink_pad = PRIV (self)->sink_pad;
  PRIV (self)->sink_pad = NULL;
  PRIV (self)->relay = NULL;
  GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
  self->rec_idx_adaptor = NULL;
  /* by what was done, not by the property: it may have changed since */
  gboolean registered = PRIV (self)->stop_registered;
  PRIV (self)->stop_registered = false;
  g_mutex_unlock (&self->lock);

  g_clear_pointer (&streams, g_ptr_array_unref);
  gst_clear_object (&sink_pad);
  for (GstElement *element : {sieve, sink, relay, muxer})
    if (element)
      gst_element_set_state (element, GST_STATE_NULL);
  for (GstElement *element : {sink, relay, muxer, sieve}) {
    if (!element)
      continue;
    gst_bin_remove (GST_BIN (self), element);
    gst_object_unref (element);
  }

  if (adaptor) {
    if (registered)
      gst_rec_index_adaptor_remove_stop_callback (adaptor, GST_ISTOP_CALLBACK (self));
    gst_object_unref (adaptor);
  }

  GstIterator *it = gst_element_iterate_sink_pads (GST_ELEMENT (self));
  GValue item = G_VALUE_INIT;
  gboolean done = FALSE;
  while (!done) {
    switch (gst_iterator_next (it, &item)) {
      case GST_ITERATOR_OK:
        gst_element_remove_pad (GST_ELEMENT (self), GST_PAD (g_value_get_object (&item)));
        g_value_reset (&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync (it);
        break;
      default:
        done = TRUE;
        break;
    }
  }
  g_value_unset (&item);
  gst_iterator_free (it);
  g_mutex_lock (&self->lock);
  PRIV (self)->in_null = true;
  g_mutex_unlock (&self->lock);
}

static GstStateChangeReturn
gst_recording_mux_bin_change_state (GstElement *element, GstStateChange transition)
{
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (element);

  GST_DEBUG_OBJECT (self, "function called");
  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      if (!gst_recording_mux_bin_null_to_ready (self)) {
        GST_ERROR_OBJECT (self, "Failed to change state: transition: %u", (guint) transition);
        return GST_STATE_CHANGE_FAILURE;
      }
      break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      gst_recording_mux_bin_ready_to_paused (self);
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      /* lets first buffers waiting at the barrier, and a file change
       * waiting for blocks or for its file, leave so the pads can
       * deactivate */
      g_mutex_lock (&self->lock);
      self->stopping = TRUE;
      g_cond_broadcast (&self->cond);
      if (self->streams && self->streams->len > 0)
        PRIV (self)->stopping_stop_time = gst_recording_mux_bin_get_final_stop_time (self);
      g_mutex_unlock (&self->lock);
      gst_recording_mux_bin_stop_watch (self);
      /* Outside lock: deactivating the chain's pads waits for the
       * streaming threads in it, which may take lock.  After a file change
       * that is cycling the chain, which sees stopping next. */
      g_mutex_lock (&PRIV (self)->chain_lock);
      gst_recording_mux_bin_set_chain_state (self, GST_STATE_READY);
      g_mutex_unlock (&PRIV (self)->chain_lock);
      break;
    default:
      break;
  }

  GstStateChangeReturn ret = GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);

  switch (transition) {
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      gst_recording_mux_bin_paused_to_ready (self);
      break;
    case GST_STATE_CHANGE_READY_TO_NULL:
      gst_recording_mux_bin_ready_to_null (self);
      break;
    default:
      break;
  }
  return ret;
}

void
gst_recording_mux_bin_set_relay_factory (GstRecordingMuxBin *self, GstElement *(*factory) (void) )
{
  g_return_if_fail (GST_IS_RECORDING_MUX_BIN (self));
  PRIV (self)->relay_factory = factory;
}

void
gst_recording_mux_bin_set_bounds (GstRecordingMuxBin *self, GstClockTime silence,
    GstClockTime barrier)
{
  g_return_if_fail (GST_IS_RECORDING_MUX_BIN (self));
  g_mutex_lock (&self->lock);
  PRIV (self)->silence_us = (gint64) (silence / GST_USECOND);
  PRIV (self)->barrier_us = (gint64) (barrier / GST_USECOND);
  g_mutex_unlock (&self->lock);
}


/* ---- type ---- */

static void
gst_recording_mux_bin_class_init (GstRecordingMuxBinClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBinClass *bin_class = GST_BIN_CLASS (klass);
  GParamFlags flags =
      (GParamFlags) (G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);

  gst_pb_utils_init ();
  gst_recording_mux_bin_eos_quark = g_quark_from_static_string ("eos");
  gst_recording_mux_bin_artificial_quark = g_quark_from_static_string ("artificial_event");
  gst_recording_mux_bin_registered_quark = g_quark_from_static_string ("registered");

  gobject_class->set_property = gst_recording_mux_bin_set_property;
  gobject_class->get_property = gst_recording_mux_bin_get_property;
  gobject_class->finalize = gst_recording_mux_bin_finalize;

  g_object_class_install_property (gobject_class, PROP_ACTION_NAME,
      g_param_spec_string ("action-name", "Action name", "Name of the recording action",
          DEFAULT_ACTION_NAME, flags));
  g_object_class_install_property (gobject_class, PROP_RULE_NAME,
      g_param_spec_string ("rule-name", "Rule name", "Name of the rule causing the recording",
          DEFAULT_RULE_NAME, flags));
  g_object_class_install_property (gobject_class, PROP_CHANNEL_NAME,
      g_param_spec_string ("channel-name", "Channel name", "Name of the channel that is recorded",
          DEFAULT_CHANNEL_NAME, flags));
  g_object_class_install_property (gobject_class, PROP_DISK_ID,
      g_param_spec_string ("disk-id", "Disk ID", "ID of the disk", DEFAULT_DISK_ID, flags));
  g_object_class_install_property (gobject_class, PROP_RECORDING_ID,
      g_param_spec_string ("recording-id", "Recording ID", "ID of the recording",
          DEFAULT_RECORDING_ID, flags));
  g_object_class_install_property (gobject_class, PROP_SPLIT_DURATION,
      g_param_spec_uint ("split-duration", "Split duration",
          "The desired duration of each induvidual file in seconds. Note that actual file "
          "length might differ from this.",
          0, G_MAXUINT, DEFAULT_SPLIT_DURATION, flags));
  g_object_class_install_property (gobject_class, PROP_PRODUCT_NAME,
      g_param_spec_string ("product-name", "Product name", "Product name used in matroska muxer",
          DEFAULT_PRODUCT_NAME, flags));
  g_object_class_install_property (gobject_class, PROP_BUFFER_TO_EPOCH_OFFSET,
      g_param_spec_int64 ("buffer-to-epoch-offset", "Buffer epoch offset",
          "Running time to Epoch time offset expressed in nano seconds (GST Time standard): "
          "a buffer's running time plus this offset is its wall-clock time in the index; set "
          "only before first buffer!",
          0, G_MAXINT64, DEFAULT_BUFFER_TO_EPOCH_OFFSET, flags));
  g_object_class_install_property (gobject_class, PROP_IGNORE_RECORDING_SIGNALS,
      g_param_spec_boolean ("ignore-recording-signals", "Ignore recording signals",
          "Any recording signals are ignored instead of sent to the message bus",
          DEFAULT_IGNORE_RECORDING_SIGNALS, flags));

  for (const auto &[name, muxer_name] :
      {std::pair<const gchar *, const gchar *>{"video_sink_%d", "video_%u"},
          {"audio_sink_%d", "audio_%u"}}) {
    GstCaps *caps = gst_recording_mux_bin_muxer_template_caps (muxer_name);
    gst_element_class_add_pad_template (element_class,
        gst_pad_template_new (name, GST_PAD_SINK, GST_PAD_REQUEST, caps));
    gst_caps_unref (caps);
  }
  gst_element_class_set_static_metadata (element_class, "Recording Bin", "Filter/Network/...",
      "Implement an recording bin", "recordingbin developers <recordingbin@example.invalid>");

  element_class->request_new_pad = gst_recording_mux_bin_request_new_pad;
  element_class->release_pad = gst_recording_mux_bin_release_pad;
  element_class->change_state = gst_recording_mux_bin_change_state;
  bin_class->handle_message = gst_recording_mux_bin_message_handler;
}

static void
gst_recording_mux_bin_init (GstRecordingMuxBin *self)
{
  g_mutex_init (&self->lock);
  g_cond_init (&self->cond);
  self->adaptor_factory = gst_rec_index_adaptor_create;
  self->priv = new GstRecordingMuxBinPrivate;
}
