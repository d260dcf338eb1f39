/* recordingmuxbin: live streams on request pads go through
 * sieve -> matroskamux -> filesink into one Matroska file per block; a new
 * block starts at a keyframe of the first stream once "split-duration" has
 * passed, and the index adaptor lists recording, streams and blocks. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingmuxbin.h"
#include "gstrecordingmuxbin-private.h"
#include "gstrecordingutils.h"

#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

GST_DEBUG_CATEGORY_STATIC (gst_recording_mux_bin_debug);
#define GST_CAT_DEFAULT gst_recording_mux_bin_debug

#define DEFAULT_ACTION_NAME "DefaultAction"
#define DEFAULT_RULE_NAME "DefaultRule"
#define DEFAULT_CHANNEL_NAME "1"
#define DEFAULT_DISK_ID "DefaultDiskId"
#define DEFAULT_RECORDING_ID "DefaultRecordingId"
#define DEFAULT_SPLIT_DURATION 0
#define DEFAULT_PRODUCT_NAME "DefaultProductName"
#define DEFAULT_BUFFER_TO_EPOCH_OFFSET 0
#define DEFAULT_IGNORE_RECORDING_SIGNALS TRUE

enum
{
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

/* What the bin keeps beyond the fixed instance fields. */
/* Where a file change is.  Its moves, all under lock:
 *   IDLE -> HOLDING      a keyframe of the first stream closes the file:
 *                        the other streams are stopped at their blocks
 *   HOLDING -> ENDING    every stream's track is ended; the muxer finishes
 *   HOLDING, ENDING -> ENDED   the sink has seen the file's EOS (the
 *                        message handler; a wait that runs out too)
 *   ENDED -> CYCLING     the chain goes through NULL to the next file, with
 *                        lock let go and chain_lock held
 *   IDLE -> CYCLING      the first file opens
 *   any -> IDLE          the next file is open, or the change failed or
 *                        was given up (stopping, a failed sink)
 * Only the thread of the first stream, which runs the change, moves it out
 * of IDLE and back. */
typedef enum
{
  CHANGE_IDLE,
  CHANGE_HOLDING,
  CHANGE_ENDING,
  CHANGE_ENDED,
  CHANGE_CYCLING
} ChangePhase;

struct GstRecordingMuxBinPrivate
{
  /* the adaptor holds a recording entry that nobody has finished yet */
  bool entry_held = false;
  /* upstream pads that have stopped at their block during a file change;
   * guarded by lock */
  std::set<GstPad *> blocked_peers;
  /* when a held stream last let an older buffer pass into the closing
   * file; guarded by lock */
  gint64 last_pass_us = 0;
  /* the bin is in its adaptor's stop callbacks; guarded by lock */
  bool stop_registered = false;
  /* timestamp of the keyframe that opens the next file, while a change
   * holds the other streams; guarded by lock */
  GstClockTime change_time = GST_CLOCK_TIME_NONE;
  /* the final stop time, taken when the bin starts leaving PAUSED: once
   * its pads are deactivated the first stream's caps, which give a frame's
   * duration, are gone; guarded by lock */
  GstClockTime stopping_stop_time = GST_CLOCK_TIME_NONE;
  /* the latest end (running time + duration) seen on the first stream: with
   * B-frames the last buffer in decode order need not end last; guarded by
   * lock */
  GstClockTime latest_end = GST_CLOCK_TIME_NONE;
  /* the stop of the last block the index took; guarded by lock */
  GstClockTime last_block_stop = GST_CLOCK_TIME_NONE;
  /* the start barrier gave up on the pads without data, has let the first
   * buffers go, and when its first buffer came (0: none yet); guarded by
   * lock */
  bool barrier_warned = false;
  bool barrier_done = false;
  gint64 barrier_since_us = 0;
  /* where a file change is; guarded by lock, moves at the enum */
  ChangePhase phase = CHANGE_IDLE;
  /* Serialises the state changes of the chain's children: the file change
   * cycles them with lock let go, leaving PAUSED and READY drive them too.
   * Taken before lock, never while waiting for a streaming thread that
   * needs it. */
  GMutex chain_lock;
  /* the sink has failed to write (a full disk): the recording is over,
   * what comes later is dropped; guarded by lock */
  bool sink_failed = false;
  /* where the recording ends after the sink failed; guarded by lock */
  GstClockTime sink_failed_stop = GST_CLOCK_TIME_NONE;
  /* when the sink last handed its data to the kernel, and whether the
   * buffer now on its way makes it do so; only in the sink's streaming
   * thread, serialised by its pad's stream lock */
  gint64 last_flush_us = 0;
  bool flush_armed = false;
  /* test hook: an element put between muxer and sink, driven with them */
  GstElement *(*relay_factory) (void) = nullptr;
  GstElement *relay = nullptr;
  /* How long a stream may deliver nothing while another waits for it in
   * the muxer (at least; twice its frame duration where that is longer),
   * and how long the start barrier waits for the pads without data; test
   * hooks shorten them.  Read under lock. */
  gint64 silence_us = 2 * G_USEC_PER_SEC;
  gint64 barrier_us = 5 * G_USEC_PER_SEC;
  /* The silence watch: a thread from READY->PAUSED to PAUSED->READY that
   * ends the track of a stream which holds the others back.  It waits on
   * watch_cond with lock; watch_quit (guarded by lock) ends it. */
  GThread *watch = nullptr;
  GCond watch_cond;
  bool watch_quit = false;
  /* where the open block starts, in running time; guarded by lock */
  GstClockTime block_start = GST_CLOCK_TIME_NONE;
  /* a keyframe has been asked of the first stream's upstream for a
   * returning stream and not yet come; guarded by lock */
  bool keyframe_asked = false;
  GstRecordingMuxBinPrivate ()
  {
    g_cond_init (&watch_cond);
    g_mutex_init (&chain_lock);
  }
  ~GstRecordingMuxBinPrivate ()
  {
    g_cond_clear (&watch_cond);
    g_mutex_clear (&chain_lock);
  }
};


/* Whether a stream's data goes into the open file.  Its moves:
 *   PRESENT -> SILENT        it delivered nothing for its silence bound while
 *                            another stream waited in the muxer, or it had no
 *                            first buffer when the start barrier gave up: its
 *                            track is ended in the open file and in every
 *                            new one, so that the muxer goes on without it
 *   SILENT -> RETURNING      a buffer of it came again; it waits for the next
 *                            file, which the next keyframe of the first
 *                            stream opens
 *   RETURNING -> PRESENT     that file is open
 *   any -> PRESENT           a new recording (READY->PAUSED) */
typedef enum
{
  STREAM_PRESENT,
  STREAM_SILENT,
  STREAM_RETURNING
} StreamPresence;

/* A stream record with what only this file keeps of a stream.  The segment
 * and the frame duration come from the events that pass the stream's ghost
 * pad and are read by its buffers: both happen in the stream's streaming
 * thread, serialised by the pad's stream lock, so they need no lock of
 * ours. */
struct RecordingBinStreamState
{
  RecordingBinStream pub{};     /* first: handed out as a RecordingBinStream */
  GstRecordingMuxBin *bin = nullptr;
  GstSegment segment;
  /* of a frame from the caps' frame rate, GST_CLOCK_TIME_NONE without one;
   * atomic: the silence watch reads it too */
  std::atomic<GstClockTime> frame_duration{GST_CLOCK_TIME_NONE};
  gulong ghost_event_probe_id = 0;

  /* its first buffer has reached the start barrier; guarded by lock */
  gboolean at_barrier = FALSE;
  /* the ghost pad carries the "registered" mark; guarded by lock */
  gboolean registered = FALSE;
  /* guarded by lock */
  StreamPresence presence = STREAM_PRESENT;
  /* the running time at which it fell silent, and where its last buffer
   * ended; guarded by lock */
  GstClockTime silent_at = GST_CLOCK_TIME_NONE;
  GstClockTime last_end = GST_CLOCK_TIME_NONE;
  /* a returning stream gave up waiting for its file (no keyframe of the
   * first stream came within the bound): it drops until the file opens;
   * and how much it dropped; guarded by lock */
  gboolean return_gave_up = FALSE;
  guint dropped_returning = 0;
  /* a stream that came back takes its data from the start of the block it
   * joined: what its upstream still holds of before is dropped (its block
   * probe would let it pass as data of the closing file); guarded by lock */
  GstClockTime rejoin_from = GST_CLOCK_TIME_NONE;
  /* Monotonic times for the silence watch, written by the stream's own
   * thread without lock: when its last buffer came, and since when it has
   * been inside the chain (0: it is not).  Read by the watch. */
  std::atomic<gint64> last_data_us{0};
  std::atomic<gint64> in_chain_since_us{0};
  /* Audio whose caps give no bitrate is entered once it is measured over
   * its first file: the caps to enter it with (a reference), the bytes and
   * the time span seen so far; guarded by lock. */
  GstCaps *pending_caps = nullptr;
  guint64 measured_bytes = 0;
  GstClockTime measured_first = GST_CLOCK_TIME_NONE;
  GstClockTime measured_end = GST_CLOCK_TIME_NONE;
};


/* the record is handed out through its first member */
static_assert (std::is_standard_layout<RecordingBinStreamState>::value
    && offsetof (RecordingBinStreamState, pub) == 0, "stream record layout");

static RecordingBinStreamState *
stream_state (RecordingBinStream * stream)
{
  return reinterpret_cast<RecordingBinStreamState *> (stream);
}

/* Every decision of the bin is taken in running time: upstream elements
 * may put their buffers on any segment (an H.264 encoder starts its
 * segment at 1000 hours so that decode times never go negative), while
 * running time starts at 0 for every stream alike, as the muxer sees it.
 * A buffer without a timestamp, or outside its segment, has no running
 * time. */
static GstClockTime
stream_running_time (const RecordingBinStreamState * state, GstClockTime pts)
{
  if (!GST_CLOCK_TIME_IS_VALID (pts) || state->segment.format != GST_FORMAT_TIME)
    return GST_CLOCK_TIME_NONE;
  return gst_segment_to_running_time (&state->segment, GST_FORMAT_TIME, pts);
}

/* How long a file change waits for a stream's upstream to stop at its
 * block.  A stream with nothing in flight for that long is ended anyway. */
#define BLOCK_WAIT_US (G_USEC_PER_SEC)
/* The file sink gathers what the muxer writes up to this many bytes, but
 * hands it to the kernel at least every SINK_FLUSH_US: a recorder that is
 * killed then loses no more than that of its media, whatever the bitrate,
 * at the price of a write call now and then.  Writing every buffer through
 * costs a call per muxer buffer, half again the CPU of plain muxing. */
#define SINK_BUFFER_BYTES (64 * 1024)
#define SINK_FLUSH_US (200 * 1000)
/* How long a file change waits for the muxer to finish the closing file. */
#define FILE_END_WAIT_US (5 * G_USEC_PER_SEC)

#define PRIV(self) (static_cast<GstRecordingMuxBinPrivate *> ((self)->priv))

static GstStaticPadTemplate video_sink_template = GST_STATIC_PAD_TEMPLATE ("video_sink_%d",
    GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate audio_sink_template = GST_STATIC_PAD_TEMPLATE ("audio_sink_%d",
    GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);

static GQuark eos_quark;
static GQuark artificial_event_quark;
static GQuark registered_quark;

static GstBinClass *parent_class = NULL;

static void gst_recording_mux_bin_class_init (gpointer g_class, gpointer data);
static void gst_recording_mux_bin_init (GTypeInstance * instance, gpointer g_class);
static void gst_recording_mux_bin_stop_callback_init (gpointer g_iface, gpointer data);

GType
gst_recording_mux_bin_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    static const GTypeInfo info = {
      sizeof (GstRecordingMuxBinClass),
      NULL, NULL,
      gst_recording_mux_bin_class_init,
      NULL, NULL,
      sizeof (GstRecordingMuxBin),
      0,
      gst_recording_mux_bin_init,
      NULL
    };
    static const GInterfaceInfo stop_callback_info = {
      gst_recording_mux_bin_stop_callback_init, NULL, NULL
    };
    GType type = g_type_register_static (GST_TYPE_BIN, "GstRecordingMuxBin", &info,
        (GTypeFlags) 0);
    if (!gst_recording_mux_bin_debug)
      GST_DEBUG_CATEGORY_INIT (gst_recording_mux_bin_debug, "recordingmuxbin", 0,
          "GstRecordingMuxBin");
    g_type_add_interface_static (type, GST_TYPE_ISTOP_CALLBACK, &stop_callback_info);
    g_once_init_leave (&type_id, type);
  }
  return (GType) type_id;
}

/* ---- application messages ---- */

GstMessage *
gst_recording_mux_bin_application_message_create (GstRecordingMuxBin * self,
    const gchar * name)
{
  g_return_val_if_fail (name != NULL, NULL);
  return gst_message_new_application (GST_OBJECT (self), gst_structure_new_empty (name));
}

/* Straight onto the pipeline's bus, past the bins' message handling. */
gboolean
gst_recording_mux_bin_application_message_post (GstRecordingMuxBin * self,
    GstMessage * message)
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
gst_recording_mux_bin_stop (GstIStopCallback * callback, GstIStopReason reason)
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
gst_recording_mux_bin_stop_callback_init (gpointer g_iface, gpointer data)
{
  (void) data;
  GstIStopCallbackInterface *iface = static_cast<GstIStopCallbackInterface *> (g_iface);
  iface->stop = gst_recording_mux_bin_stop;
}

/* ---- properties ---- */

static void
replace_string (gchar ** field, const GValue * value)
{
  g_free (*field);
  *field = g_value_dup_string (value);
}

static void
gst_recording_mux_bin_set_property (GObject * object, guint prop_id, const GValue * value,
    GParamSpec * pspec)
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
    case PROP_SPLIT_DURATION:{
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
gst_recording_mux_bin_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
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
gst_recording_mux_bin_finalize (GObject * object)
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

/* ---- streams and pads ---- */

static void
recording_bin_stream_destroy (gpointer data)
{
  RecordingBinStream *stream = static_cast<RecordingBinStream *> (data);

  GST_DEBUG ("destroying stream %p", (void *) stream);
  g_assert (stream != NULL);
  if (stream->sieve_sink_pad) {
    GstPad *pad = stream->sieve_sink_pad;
    GstElement *sieve = GST_ELEMENT (gst_pad_get_parent (pad));
    if (stream->event_probe_id)
      gst_pad_remove_probe (pad, stream->event_probe_id);
    if (sieve) {
      gst_element_release_request_pad (sieve, pad);
      gst_object_unref (sieve);
    }
    gst_object_unref (pad);
  }
  if (stream->rec_bin_ghost_pad) {
    if (stream->buffer_probe_id)
      gst_pad_remove_probe (stream->rec_bin_ghost_pad, stream->buffer_probe_id);
    if (stream_state (stream)->ghost_event_probe_id)
      gst_pad_remove_probe (stream->rec_bin_ghost_pad, stream_state (stream)->ghost_event_probe_id);
    gst_object_unref (stream->rec_bin_ghost_pad);
  }
  gst_clear_caps (&stream_state (stream)->pending_caps);
  delete stream_state (stream);
}

static RecordingBinStream *
stream_for_ghost_pad_unlocked (GstRecordingMuxBin * self, GstPad * pad)
{
  for (guint i = 0; self->streams && i < self->streams->len; i++) {
    RecordingBinStream *stream =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    if (stream->rec_bin_ghost_pad == pad)
      return stream;
  }
  return NULL;
}

/* The stream fed by upstream pad @peer. */
static RecordingBinStream *
stream_for_peer_unlocked (GstRecordingMuxBin * self, GstPad * peer)
{
  for (guint i = 0; self->streams && i < self->streams->len; i++) {
    RecordingBinStream *stream =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    if (GST_PAD_PEER (stream->rec_bin_ghost_pad) == peer)
      return stream;
  }
  return NULL;
}

static RecordingBinStream *
first_stream_unlocked (GstRecordingMuxBin * self)
{
  if (!self->streams || self->streams->len == 0)
    return NULL;
  return static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, 0));
}

static GstPadProbeReturn
handle_event (GstPad * pad, GstPadProbeInfo * info, gpointer user_data)
{
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (user_data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  gboolean artificial =
      gst_mini_object_get_qdata (GST_MINI_OBJECT (event), artificial_event_quark) != NULL;

  GST_DEBUG_OBJECT (self, "intercepting event '%s' on '%s:%s'", GST_EVENT_TYPE_NAME (event),
      GST_DEBUG_PAD_NAME (pad));
  /* a first buffer waiting at the start barrier withdraws when its pad
   * flushes; wake it to see that */
  if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_START) {
    g_mutex_lock (&self->lock);
    g_cond_broadcast (&self->cond);
    g_mutex_unlock (&self->lock);
  }
  /* a flush takes a stream's end back */
  if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP)
    g_object_set_qdata (G_OBJECT (pad), eos_quark, NULL);
  if (!artificial && GST_EVENT_TYPE (event) == GST_EVENT_EOS) {
    GST_DEBUG_OBJECT (self, "letting eos through and marking '%s:%s' as eos",
        GST_DEBUG_PAD_NAME (pad));
    g_object_set_qdata (G_OBJECT (pad), eos_quark, GINT_TO_POINTER (1));
    /* the start barrier does not wait for a stream that has ended */
    g_mutex_lock (&self->lock);
    g_cond_broadcast (&self->cond);
    g_mutex_unlock (&self->lock);
  }
  return GST_PAD_PROBE_OK;
}


/* Keeps the stream's segment and frame duration as its events pass the
 * ghost pad, before they reach the chain, which may be cycling. */
static GstPadProbeReturn
handle_ghost_event (GstPad * pad, GstPadProbeInfo * info, gpointer user_data)
{
  (void) pad;
  RecordingBinStreamState *state = static_cast<RecordingBinStreamState *> (user_data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT:{
      const GstSegment *segment;
      gst_event_parse_segment (event, &segment);
      gst_segment_copy_into (segment, &state->segment);
      GST_DEBUG_OBJECT (state->bin, "segment on '%s:%s': %" GST_SEGMENT_FORMAT,
          GST_DEBUG_PAD_NAME (pad), segment);
      break;
    }
    case GST_EVENT_CAPS:{
      GstCaps *caps;
      gst_event_parse_caps (event, &caps);
      state->frame_duration = gst_recording_caps_frame_duration (caps);
      break;
    }
    case GST_EVENT_FLUSH_STOP:{
      gboolean reset_time;
      gst_event_parse_flush_stop (event, &reset_time);
      if (reset_time)
        gst_segment_init (&state->segment, GST_FORMAT_TIME);
      break;
    }
    default:
      break;
  }
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn handle_buffer (GstPad * pad, GstPadProbeInfo * info,
    gpointer user_data);
static GstFlowReturn gst_recording_mux_bin_ghost_chain (GstPad * pad, GstObject * parent,
    GstBuffer * buffer);
static GstFlowReturn gst_recording_mux_bin_ghost_chain_list (GstPad * pad, GstObject * parent,
    GstBufferList * list);


/* Requests the muxer's pad for request pad @name and links the sieve's
 * src pad to it; NULL on failure, with nothing left requested. */
static GstPad *
gst_recording_mux_bin_link_muxer_pad (GstRecordingMuxBin * self, const gchar * name,
    GstPad * sieve_src)
{
  gchar *muxer_pad_name = gst_recording_muxer_pad_name (name);
  if (!muxer_pad_name) {
    GST_ERROR_OBJECT (self, "unknown pad name '%s'", name);
    return NULL;
  }
  GST_DEBUG_OBJECT (self, "getting sink pad from muxer (%s)", muxer_pad_name);
  GstPad *muxer_pad = gst_element_request_pad_simple (self->muxer, muxer_pad_name);
  g_free (muxer_pad_name);
  if (!muxer_pad) {
    GST_ERROR_OBJECT (self, "Failed to request pad from muxer");
    return NULL;
  }
  if (GST_PAD_LINK_FAILED (gst_pad_link (sieve_src, muxer_pad))) {
    GST_ERROR_OBJECT (self, "Failed to link sieve and muxer");
    gst_element_release_request_pad (self->muxer, muxer_pad);
    gst_object_unref (muxer_pad);
    return NULL;
  }
  return muxer_pad;
}

/* The stream record of @sieve_sink (taken) and @ghost (a reference taken)
 * with its probes; NULL on failure, with the record destroyed. */
static RecordingBinStream *
gst_recording_mux_bin_stream_new (GstRecordingMuxBin * self, GstPad * sieve_sink,
    GstPad * ghost)
{
  RecordingBinStreamState *state = new RecordingBinStreamState;
  state->bin = self;
  /* a stream that sends no segment plays on the default one */
  gst_segment_init (&state->segment, GST_FORMAT_TIME);
  state->last_data_us = g_get_monotonic_time ();
  RecordingBinStream *stream = &state->pub;

  stream->first_buffer_time = GST_CLOCK_TIME_NONE;
  /* the ghost pad's chain finds its stream without lock */
  gst_pad_set_element_private (ghost, state);
  stream->sieve_sink_pad = sieve_sink;
  stream->rec_bin_ghost_pad = GST_PAD (gst_object_ref (ghost));

  stream->event_probe_id = gst_pad_add_probe (sieve_sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      handle_event, self, NULL);
  if (!stream->event_probe_id) {
    GST_ERROR_OBJECT (self, "could not add event probe to %s:%s", GST_DEBUG_PAD_NAME (sieve_sink));
    recording_bin_stream_destroy (stream);
    return NULL;
  }
  state->ghost_event_probe_id = gst_pad_add_probe (ghost,
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      handle_ghost_event, state, NULL);
  stream->buffer_probe_id = gst_pad_add_probe (ghost, GST_PAD_PROBE_TYPE_BUFFER, handle_buffer,
      self, NULL);
  if (!stream->buffer_probe_id || !state->ghost_event_probe_id) {
    GST_ERROR_OBJECT (self, "could not add buffer probe to %s:%s", GST_DEBUG_PAD_NAME (ghost));
    recording_bin_stream_destroy (stream);
    return NULL;
  }
  return stream;
}

/* Builds a stream and its ghost pad, with lock held: a sieve pad pair, the
 * muxer's pad linked to it, the ghost pad and the record.  The caller adds
 * the pad to the bin once lock is let go. */
static GstPad *
gst_recording_mux_bin_create_new_pad_and_stream (GstRecordingMuxBin * self,
    GstPadTemplate * templ, const gchar * name)
{
  if (!self->muxer) {
    GST_ERROR_OBJECT (self, "No muxer to request pad from");
    return NULL;
  }
  GstPad *sieve_sink = gst_element_request_pad_simple (self->sieve, "sink_%d");
  if (!sieve_sink) {
    GST_ERROR_OBJECT (self, "Failed to request sink pad from sieve");
    return NULL;
  }
  GstPad *sieve_src = gst_element_request_pad_simple (self->sieve, "src_%d");
  if (!sieve_src)
    GST_ERROR_OBJECT (self, "Failed to request src pad from sieve");

  GstPad *muxer_pad = sieve_src ? gst_recording_mux_bin_link_muxer_pad (self, name, sieve_src)
      : NULL;
  GstPad *ghost = NULL;
  if (muxer_pad) {
    ghost = gst_ghost_pad_new_from_template (name, sieve_sink, templ);
    if (ghost) {
      gst_object_ref_sink (ghost);
      gst_pad_set_chain_function (ghost, gst_recording_mux_bin_ghost_chain);
      gst_pad_set_chain_list_function (ghost, gst_recording_mux_bin_ghost_chain_list);
    }
    if (!ghost || !gst_pad_set_active (ghost, TRUE)) {
      GST_ERROR_OBJECT (self, "Failed to create ghost pad");
      gst_clear_object (&ghost);
    }
  }
  RecordingBinStream *stream = ghost ? gst_recording_mux_bin_stream_new (self, sieve_sink, ghost)
      : NULL;
  if (stream) {
    g_ptr_array_add (self->streams, stream);
  } else {
    /* the sieve takes its pads back in pairs: the sink pad's partner goes
     * with it */
    if (muxer_pad) {
      gst_pad_unlink (sieve_src, muxer_pad);
      gst_element_release_request_pad (self->muxer, muxer_pad);
    }
    if (!ghost) {               /* else the destroyed record released it */
      gst_element_release_request_pad (self->sieve, sieve_sink);
      gst_object_unref (sieve_sink);
    }
    gst_clear_object (&ghost);
  }
  if (muxer_pad)
    gst_object_unref (muxer_pad);
  if (sieve_src)
    gst_object_unref (sieve_src);
  return ghost;
}

static GstPad *
gst_recording_mux_bin_request_new_pad (GstElement * element, GstPadTemplate * templ,
    const gchar * name, const GstCaps * caps)
{
  (void) caps;
  g_return_val_if_fail (GST_IS_RECORDING_MUX_BIN (element), NULL);
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (element);
  GstElementClass *klass = GST_ELEMENT_GET_CLASS (element);

  if (!templ) {
    GST_ERROR_OBJECT (self, "No template supplied");
    return NULL;
  }
  if (!name) {
    GST_ERROR_OBJECT (self, "No name supplied");
    return NULL;
  }

  g_mutex_lock (&self->lock);
  GST_DEBUG_OBJECT (self, "requesting pad with name %s", name);
  /* A file change under way has counted the streams it ends and holds:
   * a stream added meanwhile would be neither, its data would meet the
   * cycling chain and the muxer would wait for it for ever.  A
   * "ChangeFileStart" handler runs before that count. */
  while (PRIV (self)->phase != CHANGE_IDLE && !self->stopping)
    g_cond_wait (&self->cond, &self->lock);
  GstPad *pad = NULL;
  if (templ != gst_element_class_get_pad_template (klass, "video_sink_%d")
      && templ != gst_element_class_get_pad_template (klass, "audio_sink_%d")) {
    GST_ERROR_OBJECT (self, "Wrong recording template.");
  } else {
    pad = gst_recording_mux_bin_create_new_pad_and_stream (self, templ, name);
    if (!pad)
      GST_ERROR_OBJECT (self, "Failed to create new stream.");
  }
  g_mutex_unlock (&self->lock);
  if (!pad)
    return NULL;

  /* Outside lock: "pad-added" handlers run inside and may request the next
   * pad. */
  if (gst_element_add_pad (element, pad)) {
    gst_object_unref (pad);
    return pad;
  }
  GST_ERROR_OBJECT (self, "Failed to create ghost pad");
  g_mutex_lock (&self->lock);
  RecordingBinStream *stream = stream_for_ghost_pad_unlocked (self, pad);
  if (stream)
    g_ptr_array_remove (self->streams, stream);
  g_mutex_unlock (&self->lock);
  gst_object_unref (pad);
  return NULL;
}

static void
gst_recording_mux_bin_release_pad (GstElement * element, GstPad * pad)
{
  g_return_if_fail (GST_IS_GHOST_PAD (pad));
  g_return_if_fail (GST_IS_RECORDING_MUX_BIN (element));
  /* The pad and its stream stay until the bin leaves PAUSED and READY: a
   * stream keeps recording to the end of the recording. */
  GstPad *target = gst_ghost_pad_get_target (GST_GHOST_PAD (pad));
  if (target)
    gst_object_unref (target);
}

static GstPadProbeReturn
block_pad_cb (GstPad * pad, GstPadProbeInfo * info, gpointer user_data)
{
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (user_data);

  g_mutex_lock (&self->lock);
  GstClockTime change_time = PRIV (self)->change_time;
  /* a report that comes after its change has ended means nothing for the
   * next one */
  if (!GST_CLOCK_TIME_IS_VALID (change_time)) {
    g_mutex_unlock (&self->lock);
    return GST_PAD_PROBE_OK;
  }
  /* Data from before the keyframe that opens the next file still belongs
   * to the closing one: let it pass, and stop at the first buffer from the
   * keyframe on.  Otherwise a stream that lags behind the first would start
   * the next file early and move that file's time 0 away from its block's
   * start. */
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    /* the probe runs in the stream's own thread, as its segment's updates */
    RecordingBinStream *stream = stream_for_peer_unlocked (self, pad);
    GstClockTime pts = stream ? stream_running_time (stream_state (stream),
        GST_BUFFER_PTS (GST_PAD_PROBE_INFO_BUFFER (info))) : GST_CLOCK_TIME_NONE;
    if (GST_CLOCK_TIME_IS_VALID (pts) && pts < change_time) {
      PRIV (self)->last_pass_us = g_get_monotonic_time ();
      g_cond_broadcast (&self->cond);
      g_mutex_unlock (&self->lock);
      GST_LOG_OBJECT (self, "buffer at %" GST_TIME_FORMAT " on '%s:%s' still goes into the "
          "closing file", GST_TIME_ARGS (pts), GST_DEBUG_PAD_NAME (pad));
      return GST_PAD_PROBE_PASS;
    }
  } else if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    /* A parser's tags or a new segment may stand in front of a buffer that
     * still belongs to the closing file: they pass, so that the probe sees
     * that buffer.  The sieve gives the sticky ones to the next file too.
     * A format (caps) or a new stream belongs with the data after it, and
     * the closing muxer may refuse it: the stream stops there. */
    GstEventType type = GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info));
    if (type != GST_EVENT_CAPS && type != GST_EVENT_STREAM_START && type != GST_EVENT_EOS
        && GST_EVENT_IS_SERIALIZED (GST_PAD_PROBE_INFO_EVENT (info))) {
      PRIV (self)->last_pass_us = g_get_monotonic_time ();
      g_cond_broadcast (&self->cond);
      g_mutex_unlock (&self->lock);

      GST_LOG_OBJECT (self, "'%s' event on '%s:%s' still goes into the closing file",
          gst_event_type_get_name (type), GST_DEBUG_PAD_NAME (pad));
      return GST_PAD_PROBE_PASS;
    }
  }
  GST_DEBUG_OBJECT (self, "pad '%s:%s' is now blocked", GST_DEBUG_PAD_NAME (pad));
  PRIV (self)->blocked_peers.insert (pad);
  g_cond_broadcast (&self->cond);
  g_mutex_unlock (&self->lock);
  return GST_PAD_PROBE_OK;
}

gboolean
gst_recording_mux_bin_block_peer_pads_unlocked (GstRecordingMuxBin * self, gboolean block)
{
  for (guint i = 1; i < self->streams->len; i++) {
    RecordingBinStream *stream =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    g_assert (stream);
    g_assert (stream->rec_bin_ghost_pad);
    GstPad *peer = gst_pad_get_peer (stream->rec_bin_ghost_pad);
    if (!peer)
      continue;
    if (block) {
      if (stream->block_probe_id == 0) {
        stream->block_probe_id = gst_pad_add_probe (peer, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
            block_pad_cb, self, NULL);
        if (stream->block_probe_id == 0) {
          GST_ERROR_OBJECT (self, "failed to add block probe to pad");
          gst_object_unref (peer);
          return FALSE;
        }
        GST_DEBUG_OBJECT (self, "attached block probe to pad '%s:%s'", GST_DEBUG_PAD_NAME (peer));
      }
    } else if (stream->block_probe_id != 0) {
      gst_pad_remove_probe (peer, stream->block_probe_id);
      stream->block_probe_id = 0;
      GST_DEBUG_OBJECT (self, "removed block probe from pad '%s:%s'", GST_DEBUG_PAD_NAME (peer));
    }
    gst_object_unref (peer);
  }
  if (!block)
    PRIV (self)->blocked_peers.clear ();
  return TRUE;
}

/* ---- the index entry ---- */

/* Every change of write_state goes through here, so that the entry's
 * course is checked in one place (allowed moves at the enum). */
static void
gst_recording_mux_bin_set_write_state_unlocked (GstRecordingMuxBin * self,
    RecEntryWriteState state)
{
  static const guint allowed[] = {
    /* to:          NONE CREATED BLOCK_CREATED BLOCK_FINISHED FINISHED ERROR */
    /* NONE */      0x23,
    /* CREATED */   0x35,
    /* B_CREATED */ 0x29,
    /* B_FINISHED */ 0x35,
    /* FINISHED */  0x01,
    /* ERROR */     0x21,
  };
  RecEntryWriteState from = self->write_state;
  if (!(allowed[from] & (1u << state)))
    g_error ("%s: write state cannot go from %d to %d", G_STRFUNC, (int) from, (int) state);
  self->write_state = state;
}

static void gst_recording_mux_bin_register_measured_unlocked (GstRecordingMuxBin * self);

static gboolean
gst_recording_mux_bin_recording_block_finish_unlocked (GstRecordingMuxBin * self,
    GstClockTime stop_time)
{
  g_return_val_if_fail (self->rec_idx_adaptor
      && self->write_state == REC_ENTRY_BLOCK_CREATED, FALSE);
  if (gst_rec_index_adaptor_finalize_block (self->rec_idx_adaptor,
          stop_time + self->buffer_to_epoch_offset)) {
    PRIV (self)->last_block_stop = stop_time;
    gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_BLOCK_FINISHED);
    return TRUE;
  }
  gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_ERROR);
  return FALSE;
}

static gboolean
gst_recording_mux_bin_recording_entry_finish_unlocked (GstRecordingMuxBin * self,
    GstClockTime stop_time)
{
  if (self->write_state == REC_ENTRY_ERROR) {
    GST_ERROR_OBJECT (self, "in error state, just dispose the entry");
    /* At the end of the last block the index took, or at the start: a stop
     * of 0 lies before the start, the index refuses it and the recording
     * would stay open as if its writer had crashed. */
    GstClockTime stop = GST_CLOCK_TIME_IS_VALID (PRIV (self)->last_block_stop)
        ? PRIV (self)->last_block_stop : self->start_time;
    if (PRIV (self)->entry_held && GST_CLOCK_TIME_IS_VALID (stop))
      gst_rec_index_adaptor_finalize_entry (self->rec_idx_adaptor,
          stop + self->buffer_to_epoch_offset);
    PRIV (self)->entry_held = false;
    return FALSE;
  }
  g_return_val_if_fail (self->rec_idx_adaptor && (self->write_state == REC_ENTRY_CREATED
          || self->write_state == REC_ENTRY_BLOCK_FINISHED), FALSE);
  gst_recording_mux_bin_register_measured_unlocked (self);
  gboolean ok = gst_rec_index_adaptor_finalize_entry (self->rec_idx_adaptor,
      stop_time + self->buffer_to_epoch_offset);
  PRIV (self)->entry_held = false;
  gst_recording_mux_bin_set_write_state_unlocked (self, ok ? REC_ENTRY_FINISHED : REC_ENTRY_ERROR);
  return ok;
}

/* Opens the next block in the index; @location gets its file. */
static gboolean
gst_recording_mux_bin_recording_block_setup_unlocked (GstRecordingMuxBin * self,
    gchar ** location)
{
  g_return_val_if_fail (self->rec_idx_adaptor && (self->write_state == REC_ENTRY_CREATED
          || self->write_state == REC_ENTRY_BLOCK_FINISHED), FALSE);

  gchar *next = gst_rec_index_adaptor_get_next_block (self->rec_idx_adaptor);
  if (!next) {
    GST_ERROR_OBJECT (self, "Could not create block in recording bin %p.", (void *) self);
    gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_ERROR);
    return FALSE;
  }
  GST_DEBUG_OBJECT (self, "Next block file is at %s", next);
  g_free (next);
  gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_BLOCK_CREATED);
  *location = gst_rec_index_adaptor_get_current_block (self->rec_idx_adaptor);
  return TRUE;
}

GstClockTime
gst_recording_mux_bin_get_final_stop_time (GstRecordingMuxBin * self)
{
  if (!GST_CLOCK_TIME_IS_VALID (self->latest_buf_time))
    return GST_CLOCK_TIME_NONE;
  if (GST_CLOCK_TIME_IS_VALID (self->latest_buf_duration)) {
    GST_DEBUG_OBJECT (self, "adding duration (%" GST_TIME_FORMAT ") to self->latest_buf_time %"
        GST_TIME_FORMAT, GST_TIME_ARGS (self->latest_buf_duration),
        GST_TIME_ARGS (self->latest_buf_time));
    return self->latest_buf_time + self->latest_buf_duration;
  }

  RecordingBinStream *stream = first_stream_unlocked (self);
  g_assert (stream != NULL);
  g_assert (stream->sieve_sink_pad);
  GstCaps *caps = gst_pad_get_current_caps (stream->sieve_sink_pad);
  if (!caps)
    return self->latest_buf_time;

  GstClockTime stop = self->latest_buf_time;
  g_assert (gst_caps_get_structure (caps, 0));
  g_assert (gst_structure_get_name (gst_caps_get_structure (caps, 0)) != NULL);
  GstClockTime frame = gst_recording_caps_frame_duration (caps);
  if (GST_CLOCK_TIME_IS_VALID (frame)) {
    GST_DEBUG_OBJECT (self, "added frame duration (%f ms) to self->latest_video_buf_time %"
        GST_TIME_FORMAT, (double) frame / GST_MSECOND, GST_TIME_ARGS (self->latest_buf_time));
    stop += frame;
  }
  gst_caps_unref (caps);
  return stop;
}

/* ---- the file change ---- */

/* The bin's own EOS, which ends a track of a file, not the stream. */
static GstEvent *
own_eos (void)
{
  GstEvent *eos = gst_event_new_eos ();
  gst_mini_object_set_qdata (GST_MINI_OBJECT (eos), artificial_event_quark,
      GINT_TO_POINTER (1), NULL);
  return eos;
}

/* Sends the bin's own EOS into @stream's track with lock let go: the muxer
 * may finish the file in this thread, and the sink's messages that come of
 * it reach the bin's handler, which takes lock. */
static gboolean
gst_recording_mux_bin_end_track_unlocked (GstRecordingMuxBin * self, RecordingBinStream * stream)
{
  GstPad *pad = GST_PAD (gst_object_ref (stream->sieve_sink_pad));
  g_mutex_unlock (&self->lock);
  GST_DEBUG_OBJECT (self, "sending eos to '%s:%s'", GST_DEBUG_PAD_NAME (pad));
  gboolean ok = gst_pad_send_event (pad, own_eos ());
  if (!ok)
    GST_ERROR_OBJECT (self, "could not push new eos to '%s:%s' to finish current recording.",
        GST_DEBUG_PAD_NAME (pad));
  gst_object_unref (pad);
  g_mutex_lock (&self->lock);
  return ok;
}

/* Waits until the sink has seen the EOS that closes the file.  A muxer may
 * finish its file in a thread of its own, after the EOS events have been
 * sent; setting the chain to NULL before that would cut the file short. */
static gboolean
gst_recording_mux_bin_wait_for_file_end_unlocked (GstRecordingMuxBin * self)
{
  gint64 deadline = g_get_monotonic_time () + FILE_END_WAIT_US;
  while (PRIV (self)->phase != CHANGE_ENDED) {
    if (self->stopping) {
      GST_WARNING_OBJECT (self, "stopping while waiting for the file to be finished");
      return FALSE;
    }
    if (PRIV (self)->sink_failed)
      return FALSE;
    if (!g_cond_wait_until (&self->cond, &self->lock, deadline)
        && g_get_monotonic_time () >= deadline) {
      GST_WARNING_OBJECT (self, "the muxer has not finished the file within %u s, closing it "
          "anyway", (guint) (FILE_END_WAIT_US / G_USEC_PER_SEC));
      break;
    }
  }
  PRIV (self)->phase = CHANGE_ENDED;
  return TRUE;
}

/* Ends every stream's file.  The first stream's EOS goes at once: its own
 * thread is the one changing the file.  Every other stream's EOS goes only
 * once its upstream has stopped at its block, so that no buffer of it is on
 * its way to the sieve then (it would meet an ended or flushing pad and stop
 * its stream for good), and in the order the blocks come: a stream whose
 * thread waits inside the muxer for another stream's data reaches its block
 * only after that stream has ended.  A stream that lets nothing pass for
 * BLOCK_WAIT_US has nothing in flight and is ended anyway.  A bin that is
 * stopping gives the change up. */
static gboolean
gst_recording_mux_bin_push_eos_unlocked (GstRecordingMuxBin * self)
{
  GST_DEBUG_OBJECT (self, "sending eos to all %u streams", self->streams->len);

  std::vector<std::pair<RecordingBinStream *, GstPad *>> held;  /* with their peers */
  RecordingBinStream *first = NULL;
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStream *stream =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    g_assert (stream->sieve_sink_pad);
    /* ended, or silent: its track is ended in this file already */
    if (g_object_get_qdata (G_OBJECT (stream->sieve_sink_pad), eos_quark)
        || stream_state (stream)->presence != STREAM_PRESENT) {
      GST_DEBUG_OBJECT (self, "skip to send eos to '%s:%s'",
          GST_DEBUG_PAD_NAME (stream->sieve_sink_pad));
      continue;
    }
    if (i == 0)
      first = stream;
    else
      held.emplace_back (stream, gst_pad_get_peer (stream->rec_bin_ghost_pad));
  }
  self->waiting_for_block = !held.empty ();

  gboolean ok = !first || gst_recording_mux_bin_end_track_unlocked (self, first);
  gint64 wait_start = g_get_monotonic_time ();
  /* a lagging stream may hold the change while it keeps passing older
   * data, but not for ever */
  gint64 give_up = wait_start + FILE_END_WAIT_US;
  while (ok && !held.empty ()) {
    /* end every stream that has stopped at its block */
    auto blocked = std::find_if (held.begin (), held.end (), [&] (const auto &h) {
      return !h.second || PRIV (self)->blocked_peers.count (h.second);
    });
    if (blocked != held.end ()) {
      auto h = *blocked;
      held.erase (blocked);
      ok = gst_recording_mux_bin_end_track_unlocked (self, h.first);
      if (h.second)
        gst_object_unref (h.second);
      wait_start = g_get_monotonic_time ();
      continue;
    }
    if (self->stopping || PRIV (self)->sink_failed) {
      GST_WARNING_OBJECT (self, "%s while waiting for the other streams to block",
          self->stopping ? "stopping" : "the sink failed");
      ok = FALSE;
      break;
    }
    gint64 deadline = MIN (MAX (wait_start, PRIV (self)->last_pass_us) + BLOCK_WAIT_US, give_up);
    if (g_get_monotonic_time () >= deadline) {
      /* idle streams: nothing of theirs is in flight */
      std::vector<RecordingBinStream *> idle;
      for (auto &h : held) {
        GST_WARNING_OBJECT (self, "'%s:%s' did not reach its block, ending its file anyway",
            GST_DEBUG_PAD_NAME (h.second));
        idle.push_back (h.first);
      }
      for (RecordingBinStream *stream : idle) {
        /* a stream whose own end got in first has nothing left to end */
        if (!g_object_get_qdata (G_OBJECT (stream->sieve_sink_pad), eos_quark))
          ok = gst_recording_mux_bin_end_track_unlocked (self, stream) && ok;
      }
      break;
    }
    g_cond_wait_until (&self->cond, &self->lock, deadline);
  }
  for (auto &h : held)
    if (h.second)
      gst_object_unref (h.second);
  self->waiting_for_block = FALSE;
  /* a stop or a failed sink that came with the last block report */
  if (!ok || self->stopping || PRIV (self)->sink_failed)
    return FALSE;
  if (PRIV (self)->phase == CHANGE_HOLDING)
    PRIV (self)->phase = CHANGE_ENDING;
  return gst_recording_mux_bin_wait_for_file_end_unlocked (self);
}

/* The new file's tracks: streams that have ended, or are still silent, end
 * theirs at once, so that the muxer does not wait for them; streams that
 * came back are in again, and the silence watch counts from now. */
static void
gst_recording_mux_bin_pad_handle_eos_unlocked (GstRecordingMuxBin * self)
{
  gint64 now = g_get_monotonic_time ();
  std::vector<GstPad *> ended;
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStream *stream =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    RecordingBinStreamState *state = stream_state (stream);
    if (state->presence == STREAM_RETURNING) {
      GST_INFO_OBJECT (self, "%s is recorded again from this file",
          GST_PAD_NAME (stream->rec_bin_ghost_pad));
      state->presence = STREAM_PRESENT;
      state->return_gave_up = FALSE;
      /* the first stream came back with the keyframe that opened it */
      state->rejoin_from = i == 0 ? GST_CLOCK_TIME_NONE : PRIV (self)->block_start;
    }
    if (state->presence == STREAM_PRESENT)
      state->last_data_us = now;
    if (g_object_get_qdata (G_OBJECT (stream->sieve_sink_pad), eos_quark)) {
      GST_DEBUG_OBJECT (self, "pad was marked as eos, send eos");
      ended.push_back (GST_PAD (gst_object_ref (stream->sieve_sink_pad)));
    } else if (state->presence == STREAM_SILENT) {
      GST_DEBUG_OBJECT (self, "%s is still silent: its track ends at once",
          GST_PAD_NAME (stream->rec_bin_ghost_pad));
      ended.push_back (GST_PAD (gst_object_ref (stream->sieve_sink_pad)));
    }
  }
  if (ended.empty ())
    return;
  g_mutex_unlock (&self->lock);
  for (GstPad *pad : ended) {
    /* the bin's own: the stream's end is marked already; refused where the
     * silence watch ended the track meanwhile */
    if (!gst_pad_send_event (pad, own_eos ()))
      GST_DEBUG_OBJECT (self, "'%s:%s' refused the eos: its track is ended already",
          GST_DEBUG_PAD_NAME (pad));
    gst_object_unref (pad);
  }
  g_mutex_lock (&self->lock);
}

/* Brings every child of the chain to @state, sink first as bins do: a
 * thread waiting in the muxer for other streams' data is let go before the
 * sieve waits for it to leave.  Caller holds chain_lock. */
static gboolean
set_chain_state (GstRecordingMuxBin * self, GstState state)
{
  gboolean ok = TRUE;
  for (GstElement * element : { self->sink, PRIV (self)->relay, self->muxer, self->sieve })
    if (element)
      ok = gst_element_set_state (element, state) != GST_STATE_CHANGE_FAILURE && ok;
  return ok;
}

/* Takes the chain through NULL to the next block's file, with lock let go
 * (the children's state messages reach the bin's handler, and the
 * application's behind it) and chain_lock held, so that leaving PAUSED
 * waits for it to end and then finds the chain as it left it. */
static gboolean
gst_recording_mux_bin_cycle_chain_unlocked (GstRecordingMuxBin * self)
{
  GstElement *children[] = { self->sieve, self->muxer, PRIV (self)->relay, self->sink };
  const gchar *names[] = { "sieve", "matroska muxer", "relay", "file sink" };
  gboolean ok = TRUE;

  PRIV (self)->phase = CHANGE_CYCLING;
  g_mutex_unlock (&self->lock);
  g_mutex_lock (&PRIV (self)->chain_lock);
  for (guint i = 0; ok && i < G_N_ELEMENTS (children); i++) {
    if (children[i] && gst_element_set_state (children[i], GST_STATE_NULL)
        == GST_STATE_CHANGE_FAILURE) {
      GST_ERROR_OBJECT (self, "Could not change %s state to null.", names[i]);
      ok = FALSE;
    }
  }
  /* the sink opens its file on its way up: should no next block come, a
   * later state change must not truncate the block just closed */
  g_object_set (self->sink, "location", "/dev/null", NULL);

  gchar *location = NULL;
  g_mutex_lock (&self->lock);
  /* a bin that is leaving PAUSED keeps its chain down */
  ok = ok && !self->stopping
      && gst_recording_mux_bin_recording_block_setup_unlocked (self, &location);
  g_mutex_unlock (&self->lock);
  if (location) {
    /* without lock: the property's notification reaches the application */
    g_object_set (self->sink, "location", location, NULL);
    g_free (location);
  }

  for (gint i = G_N_ELEMENTS (children) - 1; ok && i >= 0; i--) {
    if (children[i] && gst_element_set_state (children[i], GST_STATE_PLAYING)
        == GST_STATE_CHANGE_FAILURE) {
      GST_ERROR_OBJECT (self, "Could not change %s state to playing.", names[i]);
      ok = FALSE;
    }
  }
  g_mutex_unlock (&PRIV (self)->chain_lock);
  g_mutex_lock (&self->lock);
  return ok;
}

/* Closes the open block at the keyframe at @timestamp, if one is open, and
 * opens the next; runs in the first stream's thread, with lock held but
 * while it waits or drives the chain. */
static gboolean
gst_recording_mux_bin_change_file_unlocked (GstRecordingMuxBin * self, GstClockTime timestamp)
{
  gboolean closing = self->write_state == REC_ENTRY_BLOCK_CREATED;
  gboolean ok = TRUE;

  g_assert (PRIV (self)->phase == CHANGE_IDLE);
  if (closing) {
    /* posted with lock let go, as the application may call back */
    g_mutex_unlock (&self->lock);
    if (!gst_recording_mux_bin_application_message_post (self,
            gst_recording_mux_bin_application_message_create (self, "ChangeFileStart")))
      GST_ERROR_OBJECT (self, "Could not post 'ChangeFileStart' message on the bus.");
    g_mutex_lock (&self->lock);
    /* from here on a pad request waits for the change to end */
    PRIV (self)->phase = CHANGE_HOLDING;
    self->changing_file = TRUE;
    PRIV (self)->change_time = timestamp;
    ok = !self->stopping && gst_recording_mux_bin_block_peer_pads_unlocked (self, TRUE)
        && gst_recording_mux_bin_push_eos_unlocked (self);
    /* audio measured over the first file goes in with the file's end */
    if (ok)
      gst_recording_mux_bin_register_measured_unlocked (self);
    ok = ok && gst_recording_mux_bin_recording_block_finish_unlocked (self, timestamp);
  } else {
    self->changing_file = TRUE;
  }

  if (ok)
    ok = gst_recording_mux_bin_cycle_chain_unlocked (self);
  if (ok) {
    GST_DEBUG_OBJECT (self, "muxer and sink changed state back to PLAYING");
    PRIV (self)->block_start = closing ? timestamp : self->start_time;
    PRIV (self)->keyframe_asked = false;
    gst_recording_mux_bin_pad_handle_eos_unlocked (self);
    if (closing)
      ok = gst_recording_mux_bin_block_peer_pads_unlocked (self, FALSE);
  }

  /* a sink that failed during the change has the closing keyframe for its
   * last data */
  if (PRIV (self)->sink_failed && !GST_CLOCK_TIME_IS_VALID (PRIV (self)->sink_failed_stop))
    PRIV (self)->sink_failed_stop = closing ? timestamp
        : gst_recording_mux_bin_get_final_stop_time (self);
  PRIV (self)->change_time = GST_CLOCK_TIME_NONE;
  /* the chain has been through NULL: no EOS of the closed file can come
   * any more, and the next one is a real end */
  PRIV (self)->phase = CHANGE_IDLE;
  self->changing_file = FALSE;
  g_cond_broadcast (&self->cond);
  if (closing) {
    g_mutex_unlock (&self->lock);
    if (!gst_recording_mux_bin_application_message_post (self,
            gst_recording_mux_bin_application_message_create (self, "ChangeFileDone")))
      GST_ERROR_OBJECT (self, "Could not post 'ChangeFileDone' message on the bus.");
    g_mutex_lock (&self->lock);
  }
  return ok;
}

/* ---- recording start, registration and the split rule ---- */

static gboolean
gst_recording_mux_bin_setup_recording_unlocked (GstRecordingMuxBin * self)
{
  g_assert (self->rec_idx_adaptor);
  g_assert (self->start_time != GST_CLOCK_TIME_NONE);
  GST_DEBUG_OBJECT (self, "called for recording bin %p (disk id '%s')", (void *) self,
      GST_STR_NULL (self->disk_id));

  if (!gst_rec_index_adaptor_create_recording (self->rec_idx_adaptor,
          self->start_time + self->buffer_to_epoch_offset)) {
    GST_ERROR_OBJECT (self, "Failed to create recording");
    return FALSE;
  }
  PRIV (self)->entry_held = true;
  if (!gst_rec_index_adaptor_is_writable (self->rec_idx_adaptor)) {
    GST_ERROR_OBJECT (self, "Recording indexer is not writable");
    return FALSE;
  }
  gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_CREATED);

  if (!self->channel_name) {
    GST_ERROR_OBJECT (self, "Could not store the channel information in the database.");
    return FALSE;
  }
  gst_rec_index_adaptor_set_source_name (self->rec_idx_adaptor, self->channel_name);

  const gchar *rule = self->rule_name ? self->rule_name : DEFAULT_RULE_NAME;
  const gchar *action = self->action_name ? self->action_name : DEFAULT_ACTION_NAME;
  const gchar *type = g_ascii_strcasecmp (action, "continuous") == 0 ? "continuous" : "triggered";
  if (!gst_rec_index_adaptor_add_trigger_data (self->rec_idx_adaptor, rule, action, type)) {
    GST_ERROR_OBJECT (self, "Failed to add trigger data");
    return FALSE;
  }
  return TRUE;
}

/* Enters an audio stream with what its caps give, the bitrate of raw audio
 * computed from them; FALSE when they give no bitrate, which is then
 * measured from the data. */
static gboolean
gst_recording_mux_bin_add_audio_stream_unlocked (GstRecordingMuxBin * self,
    const GstCaps * caps, gint measured_bitrate)
{
  const GstStructure *s = gst_caps_get_structure (caps, 0);
  const gchar *mime_type = gst_structure_get_name (s);
  gint bitrate = -1, rate = -1, channels = -1;
  if (!gst_structure_get_int (s, "bitrate", &bitrate))
    bitrate = -1;
  if (!gst_structure_get_int (s, "rate", &rate))
    rate = -1;
  if (!gst_structure_get_int (s, "channels", &channels))
    channels = -1;

  const gchar *format = gst_structure_get_string (s, "format");
  if (bitrate <= 0 && strcmp (mime_type, "audio/x-raw") == 0 && format && channels >= 0
      && gst_structure_has_field_typed (s, "rate", G_TYPE_INT)) {
    gint computed = gst_recording_raw_audio_bitrate (format, channels, rate);
    if (computed != -1) {
      bitrate = computed;
      GST_DEBUG_OBJECT (self, "setting bitrate from channels, bits_per_sample and sample rate."
          " result: %u", (guint) bitrate);
    }
  }
  if (bitrate <= 0 && measured_bitrate < 0)
    return FALSE;
  if (bitrate <= 0) {
    bitrate = measured_bitrate;
    GST_DEBUG_OBJECT (self, "bitrate of %s measured from the data: %d", mime_type, bitrate);
  }
  if (rate <= 0)
    GST_INFO_OBJECT (self, "no sample rate in the caps of %s: entered as unknown", mime_type);
  gchar *codec = gst_pb_utils_get_codec_description (caps);
  gst_rec_index_adaptor_add_audio_stream_details (self->rec_idx_adaptor, mime_type, codec,
      MAX (bitrate, 0), MAX (rate, 0), MAX (channels, 0));
  g_free (codec);
  return TRUE;
}

static void
gst_recording_mux_register_audio_stream_unlocked (GstRecordingMuxBin * self,
    RecordingBinStream * stream, GstCaps * caps)
{
  if (gst_recording_mux_bin_add_audio_stream_unlocked (self, caps, -1))
    return;
  /* compressed audio seldom states its bitrate: measured over the stream's
   * first file, it is entered at the first change or at the end */
  GST_INFO_OBJECT (self, "Could not retrieve bitrate from the caps of '%s': measuring it",
      GST_PAD_NAME (stream->rec_bin_ghost_pad));
  gst_caps_replace (&stream_state (stream)->pending_caps, caps);
  stream_state (stream)->measured_bytes = 0;
  stream_state (stream)->measured_first = GST_CLOCK_TIME_NONE;
  stream_state (stream)->measured_end = GST_CLOCK_TIME_NONE;
}

/* Enters the audio streams whose bitrate has been measured so far. */
static void
gst_recording_mux_bin_register_measured_unlocked (GstRecordingMuxBin * self)
{
  for (guint i = 0; self->streams && i < self->streams->len; i++) {
    RecordingBinStreamState *state = stream_state (static_cast<RecordingBinStream *>
        (g_ptr_array_index (self->streams, i)));
    if (!state->pending_caps)
      continue;
    GstClockTime span = GST_CLOCK_TIME_IS_VALID (state->measured_first)
        ? state->measured_end - state->measured_first : GST_CLOCK_TIME_NONE;
    gint bitrate = gst_recording_measured_bitrate (state->measured_bytes, span);
    if (bitrate == 0)
      GST_INFO_OBJECT (self, "too little data of '%s' to measure its bitrate: entered as unknown",
          GST_PAD_NAME (state->pub.rec_bin_ghost_pad));
    if (self->rec_idx_adaptor)
      gst_recording_mux_bin_add_audio_stream_unlocked (self, state->pending_caps, bitrate);
    gst_clear_caps (&state->pending_caps);
  }
}

static void
gst_recording_mux_create_register_stream_unlocked (GstRecordingMuxBin * self,
    const GstStructure * s, const gchar * mime_type)
{
  gint width = -1, height = -1, num = -1, den = -1;
  if (!gst_structure_get_int (s, "width", &width))
    width = -1;
  if (!gst_structure_get_int (s, "height", &height))
    height = -1;
  if (width <= 0 || height <= 0) {
    GST_ERROR_OBJECT (self, "Could not retrieve resolution from caps.");
    width = height = 1;
  }
  if (!gst_structure_get_fraction (s, "framerate", &num, &den))
    num = den = -1;
  if (num <= 0 || den <= 0) {
    GST_ERROR_OBJECT (self, "Could not retrieve framerate from caps.");
    num = den = 1;
  }
  gst_rec_index_adaptor_add_video_stream (self->rec_idx_adaptor, mime_type, width, height,
      num, den);
}

static void
gst_recording_mux_register_stream_unlocked (GstRecordingMuxBin * self, RecordingBinStream * stream)
{
  GstPad *pad = stream->rec_bin_ghost_pad;
  GST_DEBUG_OBJECT (self, "first buffer on pad '%s:%s' recieved", GST_DEBUG_PAD_NAME (pad));
  GstPad *peer_pad = gst_pad_get_peer (pad);
  g_return_if_fail (peer_pad != NULL);
  GstCaps *caps = gst_pad_get_current_caps (peer_pad);
  if (!caps) {
    GST_ERROR_OBJECT (self, "no caps on '%s:%s', stream not registered",
        GST_DEBUG_PAD_NAME (peer_pad));
    gst_object_unref (peer_pad);
    return;
  }
  if (gst_caps_get_size (caps) != 1) {
    g_critical ("%s: assertion '%s' failed", G_STRFUNC, "gst_caps_get_size (caps) == 1");
  } else {
    const GstStructure *s = gst_caps_get_structure (caps, 0);
    const gchar *mime_type = s ? gst_structure_get_name (s) : NULL;
    if (!s)
      GST_ERROR_OBJECT (self, "Could not retrieve structure from caps.");
    else if (!mime_type)
      GST_ERROR_OBJECT (self, "Could not retrieve mime_type from caps structure.");
    else if (g_str_has_prefix (mime_type, "audio/"))
      gst_recording_mux_register_audio_stream_unlocked (self, stream, caps);
    else if (g_str_has_prefix (mime_type, "video/") || g_str_has_prefix (mime_type, "image/"))
      gst_recording_mux_create_register_stream_unlocked (self, s, mime_type);
    else
      GST_ERROR_OBJECT (self, "Unsupported mime type '%s'.", mime_type);
  }
  gst_caps_unref (caps);
  gst_object_unref (peer_pad);
}

/* Keeps the end of the first stream's data: the buffer that ends latest,
 * which with B-frames need not be the last to arrive. */
static void
gst_recording_mux_bin_note_end_unlocked (GstRecordingMuxBin * self, GstClockTime running_time,
    GstClockTime duration, GstClockTime frame_duration)
{
  GstClockTime end = running_time;
  if (GST_CLOCK_TIME_IS_VALID (duration))
    end += duration;
  else if (GST_CLOCK_TIME_IS_VALID (frame_duration))
    end += frame_duration;
  if (GST_CLOCK_TIME_IS_VALID (PRIV (self)->latest_end) && end < PRIV (self)->latest_end)
    return;
  PRIV (self)->latest_end = end;
  self->latest_buf_time = running_time;
  self->latest_buf_duration = duration;
}

/* The start barrier has waited its bound for pads without data.  Most
 * often one streaming thread feeds several sink pads (a demuxer or a tee
 * linked straight to the bin), or a source announced a track that never
 * comes: the recording starts with the streams that have data, and the
 * others join the next block once they deliver.  Tells the application so;
 * posts with lock let go, as a bus handler may call back. */
static void
gst_recording_mux_bin_give_up_barrier_unlocked (GstRecordingMuxBin * self)
{
  std::string waiting, silent;
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStream *s = static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    RecordingBinStreamState *state = stream_state (s);
    if (g_object_get_qdata (G_OBJECT (s->sieve_sink_pad), eos_quark))
      continue;
    if (!state->at_barrier)
      state->presence = STREAM_SILENT;
    std::string &names = state->at_barrier ? waiting : silent;
    names += (names.empty () ? "" : ", ") + std::string (GST_PAD_NAME (s->rec_bin_ghost_pad));
  }
  PRIV (self)->barrier_warned = true;
  gchar *debug = g_strdup_printf ("%s waited %g s for the first buffer of %s, recording "
      "without them until they deliver; each sink pad needs its own streaming thread (a queue "
      "before each pad)", waiting.c_str (), PRIV (self)->barrier_us / (double) G_USEC_PER_SEC,
      silent.c_str ());
  GST_WARNING_OBJECT (self, "recording starts without %s: %s", silent.c_str (), debug);
  g_mutex_unlock (&self->lock);
  GST_ELEMENT_WARNING (self, STREAM, FAILED, ("Recording starts without data on every sink pad"),
      ("%s", debug));
  g_mutex_lock (&self->lock);
  g_free (debug);
}

/* Whether the first buffers may go: every stream has delivered one, ended
 * before any data, or was given up on. */
static gboolean
gst_recording_mux_bin_barrier_complete_unlocked (GstRecordingMuxBin * self)
{
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStream *s = static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    if (!stream_state (s)->at_barrier && stream_state (s)->presence == STREAM_PRESENT
        && !g_object_get_qdata (G_OBJECT (s->sieve_sink_pad), eos_quark))
      return FALSE;
  }
  return TRUE;
}

static void gst_recording_mux_bin_message_handler (GstBin * bin, GstMessage * message);
static GstPadProbeReturn gst_recording_mux_bin_write_through_probe (GstPad * pad,
    GstPadProbeInfo * info, gpointer user_data);
static void gst_recording_mux_bin_finish_after_sink_failure_unlocked (GstRecordingMuxBin * self);

/* What a first buffer met at the start barrier. */
typedef enum
{
  BARRIER_PASSED,
  BARRIER_STOPPING,             /* the bin leaves PAUSED */
  BARRIER_WITHDRAWN             /* its pad flushes: it will come again */
} BarrierResult;

/* Start barrier: every stream's first buffer waits for the others, so that
 * the recording starts at the earliest of them, but not for longer than
 * the barrier's bound after the first one came. */
static BarrierResult
gst_recording_mux_bin_wait_at_barrier_unlocked (GstRecordingMuxBin * self,
    RecordingBinStream * stream, GstPad * pad, GstClockTime running_time)
{
  RecordingBinStreamState *state = stream_state (stream);
  if (state->at_barrier)
    return BARRIER_PASSED;
  /* an untimed first buffer (a codec's headers) belongs to the start of
   * its segment */
  if (!GST_CLOCK_TIME_IS_VALID (running_time))
    running_time = stream_running_time (state, state->segment.start);
  if (!GST_CLOCK_TIME_IS_VALID (self->start_time) || running_time < self->start_time)
    stream->first_buffer_time = running_time;
  self->first_buffer_count++;
  state->at_barrier = TRUE;
  /* a stream requested or given up on after the start joins without waiting */
  if (PRIV (self)->barrier_done)
    return BARRIER_PASSED;
  g_cond_broadcast (&self->cond);
  if (PRIV (self)->barrier_since_us == 0)
    PRIV (self)->barrier_since_us = g_get_monotonic_time ();
  while (!gst_recording_mux_bin_barrier_complete_unlocked (self)) {
    if (self->stopping)
      return BARRIER_STOPPING;
    if (GST_PAD_IS_FLUSHING (pad)) {
      stream->first_buffer_time = GST_CLOCK_TIME_NONE;
      state->at_barrier = FALSE;
      self->first_buffer_count--;
      return BARRIER_WITHDRAWN;
    }
    gint64 give_up_at = PRIV (self)->barrier_since_us + PRIV (self)->barrier_us;
    if (g_get_monotonic_time () >= give_up_at) {
      gst_recording_mux_bin_give_up_barrier_unlocked (self);
      continue;                 /* the lock was let go: look again */
    }
    g_cond_wait_until (&self->cond, &self->lock, give_up_at);
  }
  PRIV (self)->barrier_done = true;
  return BARRIER_PASSED;
}

/* The first thread past the barrier creates the recording at the earliest
 * first buffer. */
static gboolean
gst_recording_mux_bin_start_recording_unlocked (GstRecordingMuxBin * self)
{
  GstClockTime start = GST_CLOCK_TIME_NONE;
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStream *s = static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    if (GST_CLOCK_TIME_IS_VALID (s->first_buffer_time)
        && (!GST_CLOCK_TIME_IS_VALID (start) || s->first_buffer_time < start))
      start = s->first_buffer_time;
  }
  self->start_time = start;
  self->next_file_change_time = start + self->split_duration;
  GST_DEBUG_OBJECT (self, "creating recording, start_time=%" GST_TIME_FORMAT,
      GST_TIME_ARGS (self->start_time));
  if (!GST_CLOCK_TIME_IS_VALID (start)) {
    GST_ERROR_OBJECT (self, "no first buffer carries a timestamp");
    return FALSE;
  }
  return gst_recording_mux_bin_setup_recording_unlocked (self);
}

/* The split rule: the buffer that opens the first file (of any stream) and
 * the first stream's keyframes once the threshold has passed change the
 * file; only the first stream's timed buffers count toward the threshold (a
 * buffer without a time, or of another stream, would make the next keyframe
 * close a block that holds almost nothing).  FALSE when a change failed,
 * with the error to post in @error (none if the bin is stopping). */
static gboolean
gst_recording_mux_bin_split_unlocked (GstRecordingMuxBin * self, RecordingBinStream * stream,
    GstClockTime running_time, GstClockTime duration, GstClockTime frame_duration,
    gboolean delta, const gchar ** error)
{
  RecordingBinStream *first_stream = first_stream_unlocked (self);
  gboolean first = stream == first_stream;
  /* a buffer without a time tells nothing about where the data ends, and
   * cannot open a block at a time */
  gboolean timed = GST_CLOCK_TIME_IS_VALID (running_time);
  /* while the first stream is silent the others tell where the data ends */
  gboolean tells_end = first || stream_state (first_stream)->presence != STREAM_PRESENT;

  if (timed && (tells_end || self->setup_pending))
    gst_recording_mux_bin_note_end_unlocked (self, running_time, duration, frame_duration);
  if (!first && !self->setup_pending)
    return TRUE;

  if (self->setup_pending || (first && self->change_file_pending && !delta && timed)) {
    GST_DEBUG_OBJECT (self, "Trying to change file now!");
    if (!gst_recording_mux_bin_change_file_unlocked (self, running_time)) {
      /* a change given up because the bin is stopping is no failure */
      if (self->stopping)
        GST_INFO_OBJECT (self, "file change given up: the bin is stopping");
      else if (PRIV (self)->sink_failed)
        GST_INFO_OBJECT (self, "file change given up: the sink has failed");
      else
        *error = "Failed to change file";
      return FALSE;
    }
    if (self->change_file_pending && timed) {
      self->change_file_pending = FALSE;
      self->next_file_change_time = running_time + self->split_duration;
    }
  }
  if (first && timed && running_time >= self->next_file_change_time) {
    GST_DEBUG_OBJECT (self, "Time to change file detected");
    self->change_file_pending = TRUE;
  }
  return TRUE;
}

/* A warning for the application, posted once lock is let go. */
struct BinNotice
{
  std::string text, debug;
};

static std::string
time_text (GstClockTime t)
{
  gchar *s = g_strdup_printf ("%" GST_TIME_FORMAT, GST_TIME_ARGS (t));
  std::string text = s;
  g_free (s);
  return text;
}

/* A buffer of a stream whose track is ended in the open file: whether it
 * goes into the file that is open once this returns.  The first stream
 * comes back at a keyframe, which opens the next file; any other waits in
 * its own thread for that file (upstream of the bin the data stays queued),
 * and drops what is older than the file's start.  A keyframe is asked of
 * the first stream's upstream at once, so that the wait is short where the
 * encoder can give one.  Lets lock go to post and to ask. */
static gboolean
gst_recording_mux_bin_rejoin_unlocked (GstRecordingMuxBin * self, RecordingBinStream * stream,
    GstPad * pad, GstClockTime running_time, gboolean delta)
{
  RecordingBinStreamState *state = stream_state (stream);
  RecordingBinStream *first_stream = first_stream_unlocked (self);
  gboolean first = stream == first_stream;
  gboolean timed = GST_CLOCK_TIME_IS_VALID (running_time);
  std::vector<BinNotice> notices;
  GstPad *ask_keyframe = NULL;

  if (state->presence == STREAM_SILENT) {
    state->presence = STREAM_RETURNING;
    state->return_gave_up = FALSE;
    state->dropped_returning = 0;
    std::string name = GST_PAD_NAME (pad);
    std::string since = GST_CLOCK_TIME_IS_VALID (state->silent_at)
        ? "silent since running time " + time_text (state->silent_at) : "no data since the start";
    notices.push_back ({"Stream " + name + " delivers data again", "at running time "
          + time_text (running_time) + " (" + since + "); it is written again from the next "
          "block, which opens at the next keyframe of " + GST_PAD_NAME (first_stream->rec_bin_ghost_pad)});
    GST_WARNING_OBJECT (self, "stream %s delivers data again at %" GST_TIME_FORMAT,
        name.c_str (), GST_TIME_ARGS (running_time));
    if (!first)
      self->change_file_pending = TRUE;
  }
  if ((!first || delta || !timed) && !PRIV (self)->keyframe_asked
      && stream_state (first_stream)->presence != STREAM_SILENT) {
    PRIV (self)->keyframe_asked = true;
    ask_keyframe = GST_PAD (gst_object_ref (first_stream->rec_bin_ghost_pad));
  }
  if (!notices.empty () || ask_keyframe) {
    g_mutex_unlock (&self->lock);
    for (const BinNotice & notice : notices)
      GST_ELEMENT_WARNING (self, STREAM, FAILED, ("%s", notice.text.c_str ()), ("%s",
              notice.debug.c_str ()));
    if (ask_keyframe) {
      GST_DEBUG_OBJECT (self, "asking upstream of %s for a keyframe", GST_PAD_NAME (ask_keyframe));
      gst_pad_push_event (ask_keyframe, gst_video_event_new_upstream_force_key_unit
          (GST_CLOCK_TIME_NONE, TRUE, 0));
      gst_object_unref (ask_keyframe);
    }
    g_mutex_lock (&self->lock);
    if (self->stopping || self->write_state == REC_ENTRY_ERROR)
      return FALSE;
  }

  if (first) {
    if (delta || !timed) {
      /* its references are in the file that has ended its track */
      state->dropped_returning++;
      GST_LOG_OBJECT (self, "dropping a delta unit of returning %s", GST_PAD_NAME (pad));
      return FALSE;
    }
    /* this keyframe opens the next file */
    self->change_file_pending = TRUE;
    return TRUE;
  }

  gint64 deadline = g_get_monotonic_time ()
      + gst_recording_silence_bound_us (PRIV (self)->silence_us, state->frame_duration);
  while (state->presence == STREAM_RETURNING && !state->return_gave_up) {
    if (self->stopping || self->write_state == REC_ENTRY_ERROR || GST_PAD_IS_FLUSHING (pad))
      return FALSE;
    RecordingBinStreamState *first_state = stream_state (first_stream);
    gboolean first_ended = first_state->presence != STREAM_PRESENT
        || g_object_get_qdata (G_OBJECT (first_stream->sieve_sink_pad), eos_quark);
    if (first_ended || g_get_monotonic_time () >= deadline) {
      /* no keyframe can come soon: what comes meanwhile is dropped rather
       * than held, so that a thread that also feeds the first stream goes
       * on */
      GST_WARNING_OBJECT (self, "%s waits for its block in vain (%s), dropping its data until "
          "then", GST_PAD_NAME (pad), first_ended ? "the first stream has ended or is silent"
          : "no keyframe within the bound");
      state->return_gave_up = TRUE;
      break;
    }
    g_cond_wait_until (&self->cond, &self->lock, deadline);
  }
  if (state->presence != STREAM_PRESENT) {
    state->dropped_returning++;
    return FALSE;
  }
  return TRUE;
}

/* Whether a buffer of a stream that takes part in the open file goes into
 * it: all do but, of a stream that came back, what is older than the block
 * it joined. */
static gboolean
gst_recording_mux_bin_admits_unlocked (GstRecordingMuxBin * self, RecordingBinStream * stream,
    GstClockTime running_time)
{
  RecordingBinStreamState *state = stream_state (stream);
  if (G_LIKELY (!GST_CLOCK_TIME_IS_VALID (state->rejoin_from)))
    return TRUE;
  if (GST_CLOCK_TIME_IS_VALID (running_time) && running_time < state->rejoin_from) {
    state->dropped_returning++;
    return FALSE;
  }
  GST_INFO_OBJECT (self, "%s rejoins at %" GST_TIME_FORMAT ", %u of its buffers from before "
      "the block were dropped", GST_PAD_NAME (stream->rec_bin_ghost_pad),
      GST_TIME_ARGS (running_time), state->dropped_returning);
  state->dropped_returning = 0;
  state->rejoin_from = GST_CLOCK_TIME_NONE;
  return TRUE;
}

/* Audio whose bitrate is measured: what this buffer adds. */
static void
gst_recording_mux_bin_measure_unlocked (RecordingBinStreamState * state, GstBuffer * buffer,
    GstClockTime running_time, GstClockTime duration)
{
  if (!GST_CLOCK_TIME_IS_VALID (running_time))
    return;
  state->measured_bytes += gst_buffer_get_size (buffer);
  if (!GST_CLOCK_TIME_IS_VALID (state->measured_first) || running_time < state->measured_first)
    state->measured_first = running_time;
  GstClockTime end = running_time + (GST_CLOCK_TIME_IS_VALID (duration) ? duration : 0);
  if (!GST_CLOCK_TIME_IS_VALID (state->measured_end) || end > state->measured_end)
    state->measured_end = end;
}

static GstPadProbeReturn
handle_buffer (GstPad * pad, GstPadProbeInfo * info, gpointer user_data)
{
  /* unchecked: the probe is ours, and this runs for every buffer */
  GstRecordingMuxBin *self = static_cast<GstRecordingMuxBin *> (user_data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  GstClockTime timestamp = GST_BUFFER_PTS (buffer);
  GstClockTime duration = GST_BUFFER_DURATION (buffer);
  gboolean delta = GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  gboolean passes = FALSE;
  gboolean keep_setup_pending = FALSE;
  const gchar *error = NULL;    /* posted once lock is let go */

  GST_LOG_OBJECT (self, "Intercepting buffer on ghost pad %s timestamp %" GST_TIME_FORMAT
      ", duration %" GST_TIME_FORMAT, GST_PAD_NAME (pad), GST_TIME_ARGS (timestamp),
      GST_TIME_ARGS (duration));

  g_mutex_lock (&self->lock);
  /* no stream: they are gone, the bin is stopping */
  RecordingBinStream *stream = stream_for_ghost_pad_unlocked (self, pad);
  if (stream) {
    RecordingBinStreamState *state = stream_state (stream);
    GstClockTime running_time = stream_running_time (state, timestamp);
    GST_LOG_OBJECT (self, "running time on ghost pad %s %" GST_TIME_FORMAT, GST_PAD_NAME (pad),
        GST_TIME_ARGS (running_time));
    BarrierResult barrier = gst_recording_mux_bin_wait_at_barrier_unlocked (self, stream, pad,
        running_time);
    /* the chain may be cycling, with lock let go (the first file opens);
     * older data that a closing file waits for goes on */
    while (barrier == BARRIER_PASSED && PRIV (self)->phase == CHANGE_CYCLING && !self->stopping
        && !GST_PAD_IS_FLUSHING (pad))
      g_cond_wait (&self->cond, &self->lock);
    /* withdrawn: the setup stays pending for whoever completes the barrier */
    keep_setup_pending = barrier == BARRIER_WITHDRAWN;

    if (PRIV (self)->sink_failed) {
      gst_recording_mux_bin_finish_after_sink_failure_unlocked (self);
    } else if (barrier != BARRIER_PASSED || self->write_state == REC_ENTRY_ERROR
        || self->stopping) {
      /* dropped */
    } else if (self->setup_pending && !gst_recording_mux_bin_start_recording_unlocked (self)) {
      gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_ERROR);
      error = "Failed to start recording";
    } else if ((state->presence == STREAM_PRESENT
            || gst_recording_mux_bin_rejoin_unlocked (self, stream, pad, running_time, delta))
        && gst_recording_mux_bin_admits_unlocked (self, stream, running_time)) {
      /* the pad's "registered" mark, read through the stream's copy of it:
       * a qdata lookup for every buffer costs more than the rest of the
       * probe's bookkeeping */
      if (!state->registered && !g_object_get_qdata (G_OBJECT (pad), registered_quark)) {
        gst_recording_mux_register_stream_unlocked (self, stream);
        g_object_set_qdata (G_OBJECT (pad), registered_quark, GINT_TO_POINTER (1));
      }
      state->registered = TRUE;
      passes = gst_recording_mux_bin_split_unlocked (self, stream, running_time, duration,
          state->frame_duration, delta, &error);
      if (passes && GST_CLOCK_TIME_IS_VALID (running_time))
        state->last_end = running_time + (GST_CLOCK_TIME_IS_VALID (duration) ? duration : 0);
      if (passes && state->pending_caps)
        gst_recording_mux_bin_measure_unlocked (state, buffer, running_time, duration);
      /* the sink failed inside a file change: finish what the change left */
      if (PRIV (self)->sink_failed) {
        gst_recording_mux_bin_finish_after_sink_failure_unlocked (self);
        passes = FALSE;
        error = NULL;
      }
    }
  }
  if (!keep_setup_pending)
    self->setup_pending = FALSE;
  g_mutex_unlock (&self->lock);

  if (error)
    GST_ELEMENT_ERROR (self, RESOURCE, FAILED, ("%s", error), (NULL));
  return passes ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

/* After the sink failed to write: the open block and the entry end at the
 * last data the bin let in, while the index can still take it. */
static void
gst_recording_mux_bin_finish_after_sink_failure_unlocked (GstRecordingMuxBin * self)
{
  if (!GST_CLOCK_TIME_IS_VALID (PRIV (self)->sink_failed_stop))
    PRIV (self)->sink_failed_stop = gst_recording_mux_bin_get_final_stop_time (self);
  GstClockTime stop = PRIV (self)->sink_failed_stop;
  if (!GST_CLOCK_TIME_IS_VALID (stop))
    return;
  if (self->write_state == REC_ENTRY_BLOCK_CREATED)
    gst_recording_mux_bin_recording_block_finish_unlocked (self, stop);
  if (self->write_state == REC_ENTRY_CREATED || self->write_state == REC_ENTRY_BLOCK_FINISHED)
    gst_recording_mux_bin_recording_entry_finish_unlocked (self, stop);
}

/* Once the sink has failed, its error is the one the application gets: the
 * failure is not passed on upstream, where every source would post an
 * error of its own, and what comes later is dropped. */
static GstFlowReturn
gst_recording_mux_bin_ghost_result (GstObject * parent, GstFlowReturn ret)
{
  if (ret != GST_FLOW_ERROR || !parent)
    return ret;
  /* the parent of the bin's own ghost pads: no type check */
  GstRecordingMuxBin *self = reinterpret_cast<GstRecordingMuxBin *> (parent);
  g_mutex_lock (&self->lock);
  gboolean failed = PRIV (self)->sink_failed;
  g_mutex_unlock (&self->lock);
  return failed ? GST_FLOW_OK : ret;
}

/* The silence watch's view of a stream: when data last came, and whether
 * it is inside the chain now (held there by the muxer while it waits for
 * another stream). */
class InChain
{
public:
  explicit InChain (GstPad * pad)
      : state_ (static_cast<RecordingBinStreamState *> (GST_PAD_ELEMENT_PRIVATE (pad)))
  {
    gint64 now = g_get_monotonic_time ();
    state_->last_data_us.store (now, std::memory_order_relaxed);
    state_->in_chain_since_us.store (now, std::memory_order_relaxed);
  }
  ~InChain ()
  {
    state_->in_chain_since_us.store (0, std::memory_order_relaxed);
  }
private:
  RecordingBinStreamState *state_;
};

static GstFlowReturn
gst_recording_mux_bin_ghost_chain (GstPad * pad, GstObject * parent, GstBuffer * buffer)
{
  InChain in_chain (pad);
  return gst_recording_mux_bin_ghost_result (parent,
      gst_proxy_pad_chain_default (pad, parent, buffer));
}

static GstFlowReturn
gst_recording_mux_bin_ghost_chain_list (GstPad * pad, GstObject * parent, GstBufferList * list)
{
  InChain in_chain (pad);
  return gst_recording_mux_bin_ghost_result (parent,
      gst_proxy_pad_chain_list_default (pad, parent, list));
}

/* ---- the silence watch ---- */

/* A stream held in the chain for this long waits for another stream's data
 * in the muxer, not for a slow write. */
#define HELD_IN_CHAIN_US (250 * 1000)

/* Whether a stream other than @silent is held inside the chain. */
static gboolean
gst_recording_mux_bin_other_held_unlocked (GstRecordingMuxBin * self,
    RecordingBinStreamState * silent, gint64 now)
{
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStreamState *other = stream_state (static_cast<RecordingBinStream *>
        (g_ptr_array_index (self->streams, i)));
    gint64 since = other->in_chain_since_us.load (std::memory_order_relaxed);
    if (other != silent && other->presence == STREAM_PRESENT && since != 0
        && now - since >= HELD_IN_CHAIN_US)
      return TRUE;
  }
  return FALSE;
}

/* Ends the track of every stream that has delivered nothing for its bound
 * while another is held in the muxer waiting for it, so that the others are
 * written on; the stream comes back at the next block once it delivers.
 * Its thread runs from READY->PAUSED to PAUSED->READY and sleeps until the
 * next stream could fall silent. */
static gpointer
gst_recording_mux_bin_watch (gpointer data)
{
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (data);
  GstRecordingMuxBinPrivate *priv = PRIV (self);

  g_mutex_lock (&self->lock);
  while (!priv->watch_quit) {
    gint64 now = g_get_monotonic_time ();
    gint64 next = now + priv->silence_us;
    std::vector<RecordingBinStream *> fell;
    /* a file change holds every stream by design, and nothing is written
     * before the first file or after a failure */
    if (self->write_state == REC_ENTRY_BLOCK_CREATED && !self->stopping
        && priv->phase == CHANGE_IDLE && !priv->sink_failed) {
      for (guint i = 0; i < self->streams->len; i++) {
        RecordingBinStream *stream =
            static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
        RecordingBinStreamState *state = stream_state (stream);
        if (state->presence != STREAM_PRESENT
            || g_object_get_qdata (G_OBJECT (stream->sieve_sink_pad), eos_quark)
            || state->in_chain_since_us.load (std::memory_order_relaxed) != 0)
          continue;
        gint64 due = state->last_data_us.load (std::memory_order_relaxed)
            + gst_recording_silence_bound_us (priv->silence_us, state->frame_duration);
        if (now < due)
          next = MIN (next, due);
        else if (gst_recording_mux_bin_other_held_unlocked (self, state, now))
          fell.push_back (stream);
        else
          next = MIN (next, now + HELD_IN_CHAIN_US);
      }
    }
    if (fell.empty ()) {
      g_cond_wait_until (&priv->watch_cond, &self->lock, next);
      continue;
    }

    std::vector<std::pair<GstPad *, BinNotice>> ended;
    for (RecordingBinStream *stream : fell) {
      RecordingBinStreamState *state = stream_state (stream);
      state->presence = STREAM_SILENT;
      state->silent_at = state->last_end;
      gint64 quiet_us = now - state->last_data_us.load (std::memory_order_relaxed);
      std::string name = GST_PAD_NAME (stream->rec_bin_ghost_pad);
      gchar *debug = g_strdup_printf ("no data for %.1f s since running time %s while the "
          "other streams wait for it; the recording goes on without it and takes it in again "
          "from the next block once it delivers", quiet_us / (double) G_USEC_PER_SEC,
          time_text (state->last_end).c_str ());
      GST_WARNING_OBJECT (self, "stream %s is silent: %s", name.c_str (), debug);
      ended.emplace_back (GST_PAD (gst_object_ref (stream->sieve_sink_pad)),
          BinNotice{"Stream " + name + " stopped delivering data", debug});
      g_free (debug);
    }
    /* The events and the posts without lock: the muxer may hold a stream
     * that takes lock next, and a bus handler may call back.  The streams
     * stay: they go only after this thread has ended. */
    g_mutex_unlock (&self->lock);
    for (auto &[pad, notice] : ended) {
      gst_pad_send_event (pad, own_eos ());
      gst_object_unref (pad);
      GST_ELEMENT_WARNING (self, STREAM, FAILED, ("%s", notice.text.c_str ()), ("%s",
              notice.debug.c_str ()));
    }
    g_mutex_lock (&self->lock);
  }
  g_mutex_unlock (&self->lock);
  return NULL;
}

static void
gst_recording_mux_bin_start_watch (GstRecordingMuxBin * self)
{
  g_mutex_lock (&self->lock);
  PRIV (self)->watch_quit = false;
  g_mutex_unlock (&self->lock);
  PRIV (self)->watch = g_thread_new ("recbin-watch", gst_recording_mux_bin_watch, self);
}

static void
gst_recording_mux_bin_stop_watch (GstRecordingMuxBin * self)
{
  if (!PRIV (self)->watch)
    return;
  g_mutex_lock (&self->lock);
  PRIV (self)->watch_quit = true;
  g_cond_signal (&PRIV (self)->watch_cond);
  g_mutex_unlock (&self->lock);
  g_thread_join (PRIV (self)->watch);
  PRIV (self)->watch = NULL;
}


/* ---- messages of the chain ---- */

static void
gst_recording_mux_bin_message_handler (GstBin * bin, GstMessage * message)
{
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (bin);

  /* No thread holds lock while it drives the chain, so the children's
   * messages, in whatever thread they come, may take it. */
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS) {
    g_mutex_lock (&self->lock);
    ChangePhase phase = PRIV (self)->phase;
    if (phase == CHANGE_HOLDING || phase == CHANGE_ENDING) {
      /* the bin's own end of a file */
      GST_LOG_OBJECT (self, "Discarding EOS event because changing files triggers a false "
          "positive");
      PRIV (self)->phase = CHANGE_ENDED;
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
    g_mutex_unlock (&self->lock);
    if (again) {
      GST_WARNING_OBJECT (self, "dropping a further error of the failed file sink");
      gst_message_unref (message);
      return;
    }
    GST_WARNING_OBJECT (self, "the file sink failed: the recording ends with the data let in");
  }
  GST_BIN_CLASS (parent_class)->handle_message (bin, message);
}

/* The file sink writes out what it has gathered once it holds more than
 * "buffer-size": a size of 0 for one buffer makes it write out after that
 * buffer, and the next one restores the size. */
static GstPadProbeReturn
gst_recording_mux_bin_write_through_probe (GstPad * pad, GstPadProbeInfo * info,
    gpointer user_data)
{
  (void) info;
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (user_data);
  GstRecordingMuxBinPrivate *priv = PRIV (self);
  GstElement *sink = GST_ELEMENT (GST_PAD_PARENT (pad));
  gint64 now = g_get_monotonic_time ();

  if (priv->flush_armed) {
    g_object_set (sink, "buffer-size", SINK_BUFFER_BYTES, NULL);
    priv->flush_armed = false;
  } else if (now - priv->last_flush_us >= SINK_FLUSH_US) {
    g_object_set (sink, "buffer-size", 0u, NULL);
    priv->flush_armed = true;
    priv->last_flush_us = now;
  }
  return GST_PAD_PROBE_OK;
}

/* ---- state changes ---- */

static GstElement *
make_child (GstRecordingMuxBin * self, const gchar * factory, const gchar * create_error,
    const gchar * add_error, gboolean * added)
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
drop_child (GstRecordingMuxBin * self, GstElement ** element, gboolean added)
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
gst_recording_mux_bin_null_to_ready (GstRecordingMuxBin * self)
{
  GstElement *sieve = NULL, *muxer = NULL, *relay = NULL, *sink = NULL;
  gboolean sieve_added = FALSE, muxer_added = FALSE, relay_added = FALSE, sink_added = FALSE;
  gboolean registered = FALSE;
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
  g_object_set (muxer, "writing-app", product_name, "min-index-interval",
      (gint64) GST_SECOND, "offset-to-zero", TRUE, NULL);
  sink = make_child (self, "filesink", "Could not create file sink",
      "Could not add file sink to bin", &sink_added);
  if (!sink_added)
    goto fail;
  g_object_set (sink, "async", FALSE, "location", "/dev/null", "buffer-size",
      SINK_BUFFER_BYTES, NULL);
  /* the mode whose threshold is read at every buffer, as the probe below
   * needs */
  gst_util_set_object_arg (G_OBJECT (sink), "buffer-mode", "default");
  {
    GstPad *sink_pad = gst_element_get_static_pad (sink, "sink");
    gst_pad_add_probe (sink_pad, (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER
            | GST_PAD_PROBE_TYPE_BUFFER_LIST), gst_recording_mux_bin_write_through_probe, self,
        NULL);
    gst_object_unref (sink_pad);
  }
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
  for (GstElement * element : { sink, relay, muxer, sieve }) {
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
  PRIV (self)->relay = relay;
  self->rec_idx_adaptor = adaptor;
  PRIV (self)->stop_registered = registered;
  self->streams = g_ptr_array_new_with_free_func (recording_bin_stream_destroy);
  g_mutex_unlock (&self->lock);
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
gst_recording_mux_bin_ready_to_paused (GstRecordingMuxBin * self)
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
  PRIV (self)->block_start = GST_CLOCK_TIME_NONE;
  PRIV (self)->keyframe_asked = false;
  gint64 now = g_get_monotonic_time ();
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStreamState *state = stream_state (static_cast<RecordingBinStream *>
        (g_ptr_array_index (self->streams, i)));
    state->at_barrier = FALSE;
    state->presence = STREAM_PRESENT;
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
  if (!set_chain_state (self, GST_STATE_PLAYING))
    GST_ERROR_OBJECT (self, "Could not bring the chain to PLAYING");
  g_mutex_unlock (&PRIV (self)->chain_lock);
  gst_recording_mux_bin_start_watch (self);
}

static void
gst_recording_mux_bin_paused_to_ready (GstRecordingMuxBin * self)
{
  g_mutex_lock (&self->lock);
  /* no buffer has moved latest_buf_time since stopping was set */
  GstClockTime stop = PRIV (self)->stopping_stop_time;
  if (PRIV (self)->sink_failed) {
    if (!GST_CLOCK_TIME_IS_VALID (PRIV (self)->sink_failed_stop))
      PRIV (self)->sink_failed_stop = stop;
    gst_recording_mux_bin_finish_after_sink_failure_unlocked (self);
  }

  switch (self->write_state) {
    case REC_ENTRY_NONE:
      GST_WARNING_OBJECT (self, "recording bin %p closed before recording started",
          (void *) self);
      break;
    case REC_ENTRY_CREATED:
      GST_WARNING_OBJECT (self, "recording bin %p finalized before any blocks have been created",
          (void *) self);
      gst_recording_mux_bin_recording_entry_finish_unlocked (self, stop);
      break;
    case REC_ENTRY_BLOCK_CREATED:
      GST_WARNING_OBJECT (self, "recording bin %p finalized before entry block stop time has "
          "been written", (void *) self);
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
  g_object_set (self->sink, "location", "/dev/null", NULL);
  gst_element_set_state (self->sink, GST_STATE_READY);
  g_mutex_unlock (&PRIV (self)->chain_lock);
}

/* Takes the chain and the adaptor out under lock and lets them go
 * without: removing children and pads emits "element-removed" and
 * "pad-removed". */
static void
gst_recording_mux_bin_ready_to_null (GstRecordingMuxBin * self)
{
  g_mutex_lock (&self->lock);
  g_assert (self->sink);
  g_assert (self->muxer);
  GPtrArray *streams = self->streams;
  self->streams = NULL;
  GstElement *sieve = self->sieve, *muxer = self->muxer, *sink = self->sink;
  GstElement *relay = PRIV (self)->relay;
  self->sieve = self->muxer = self->sink = NULL;
  PRIV (self)->relay = NULL;
  GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
  self->rec_idx_adaptor = NULL;
  /* by what was done, not by the property: it may have changed since */
  gboolean registered = PRIV (self)->stop_registered;
  PRIV (self)->stop_registered = false;
  g_mutex_unlock (&self->lock);

  g_clear_pointer (&streams, g_ptr_array_unref);
  for (GstElement * element : { sieve, sink, relay, muxer })
    if (element)
      gst_element_set_state (element, GST_STATE_NULL);
  for (GstElement * element : { sink, relay, muxer, sieve }) {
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
}

static GstStateChangeReturn
gst_recording_mux_bin_change_state (GstElement * element, GstStateChange transition)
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
      set_chain_state (self, GST_STATE_READY);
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
gst_recording_mux_bin_set_relay_factory (GstRecordingMuxBin * self,
    GstElement * (*factory) (void))
{
  g_return_if_fail (GST_IS_RECORDING_MUX_BIN (self));
  PRIV (self)->relay_factory = factory;
}

void
gst_recording_mux_bin_set_bounds (GstRecordingMuxBin * self, GstClockTime silence,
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
gst_recording_mux_bin_class_init (gpointer klass, gpointer data)
{
  (void) data;
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBinClass *bin_class = GST_BIN_CLASS (klass);
  GParamFlags flags = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
      G_PARAM_STATIC_STRINGS);

  parent_class = GST_BIN_CLASS (g_type_class_peek_parent (klass));
  gst_pb_utils_init ();
  eos_quark = g_quark_from_static_string ("eos");
  artificial_event_quark = g_quark_from_static_string ("artificial_event");
  registered_quark = g_quark_from_static_string ("registered");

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
          "length might differ from this.", 0, G_MAXUINT, DEFAULT_SPLIT_DURATION, flags));
  g_object_class_install_property (gobject_class, PROP_PRODUCT_NAME,
      g_param_spec_string ("product-name", "Product name", "Product name used in matroska muxer",
          DEFAULT_PRODUCT_NAME, flags));
  g_object_class_install_property (gobject_class, PROP_BUFFER_TO_EPOCH_OFFSET,
      g_param_spec_int64 ("buffer-to-epoch-offset", "Buffer epoch offset",
          "Running time to Epoch time offset expressed in nano seconds (GST Time standard): "
          "a buffer's running time plus this offset is its wall-clock time in the index; set "
          "only before first buffer!", 0, G_MAXINT64, DEFAULT_BUFFER_TO_EPOCH_OFFSET, flags));
  g_object_class_install_property (gobject_class, PROP_IGNORE_RECORDING_SIGNALS,
      g_param_spec_boolean ("ignore-recording-signals", "Ignore recording signals",
          "Any recording signals are ignored instead of sent to the message bus",
          DEFAULT_IGNORE_RECORDING_SIGNALS, flags));

  gst_element_class_add_static_pad_template (element_class, &video_sink_template);
  gst_element_class_add_static_pad_template (element_class, &audio_sink_template);
  gst_element_class_set_static_metadata (element_class, "Recording Bin", "Filter/Network/...",
      "Implement an recording bin", "recordingbin developers <recordingbin@example.invalid>");

  element_class->request_new_pad = gst_recording_mux_bin_request_new_pad;
  element_class->release_pad = gst_recording_mux_bin_release_pad;
  element_class->change_state = gst_recording_mux_bin_change_state;
  bin_class->handle_message = gst_recording_mux_bin_message_handler;
}

static void
gst_recording_mux_bin_init (GTypeInstance * instance, gpointer g_class)
{
  (void) g_class;
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (instance);
  g_mutex_init (&self->lock);
  g_cond_init (&self->cond);
  self->adaptor_factory = gst_rec_index_adaptor_create;
  self->priv = new GstRecordingMuxBinPrivate;
}
