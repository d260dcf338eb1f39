/* recordingdemuxbin: opens a recording of the index and plays its blocks
 * one after another as one continuous stream on "media_%02d" pads.  This
 * file is the element: its type, properties, status, watchdog timeout,
 * child messages, the index's stop callback, the chain's build and
 * teardown and the state changes.  The streams are in -streams.cpp, the
 * block reader and the file change in -reader.cpp, seeks in -seek.cpp,
 * queries in -query.cpp and their arithmetic in -time.cpp. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingdemuxbin-file.h"
#include "gstrecordingdemuxbin-private.h"

#include <errno.h>

#include <initializer_list>

// Not static: the bin's other sources log to it too by naming it as their GST_CAT_DEFAULT.
GST_DEBUG_CATEGORY (gst_recording_demux_bin_debug);
#define GST_CAT_DEFAULT gst_recording_demux_bin_debug

#define DEFAULT_MAX_QUEUE_TIME (20 * GST_SECOND)
#define DEFAULT_TIMEOUT ((gint64) (60 * GST_SECOND))
/* G_MAXINT milliseconds: the most the watchdog's int property can take */
#define MAX_TIMEOUT ((gint64) G_MAXINT * GST_MSECOND)

// PROP_0 only takes up the number 0, which GObject does not accept as a property id.
enum { PROP_0, PROP_RECORDING_ID, PROP_DISK_ID, PROP_MAX_QUEUE_TIME, PROP_TIMEOUT, PROP_FOLLOW };

static GstStaticPadTemplate media_template =
    GST_STATIC_PAD_TEMPLATE ("media_%02d", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

static void gst_recording_demux_bin_istop_callback_init (GstIStopCallbackInterface *iface);

G_DEFINE_TYPE_WITH_CODE (GstRecordingDemuxBin, gst_recording_demux_bin, GST_TYPE_BIN,
                         G_IMPLEMENT_INTERFACE (GST_TYPE_ISTOP_CALLBACK,
                             gst_recording_demux_bin_istop_callback_init);
                         G_IMPLEMENT_INTERFACE (GST_TYPE_URI_HANDLER,
                             gst_recording_demux_bin_uri_handler_init);
                         GST_DEBUG_CATEGORY_INIT (gst_recording_demux_bin_debug,
                             "recordingdemuxbin", 0, "GstRecordingDemuxBin"));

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


// The caller holds status_lock. TRUE means that the bin now has @status, whether or not it had it
// before; FALSE means that STOPPED or ERROR held on. Work that needs the lock released, such as
// applying the watchdog timeout, is left to the caller.
gboolean
gst_recording_demux_bin_set_status_unlocked (GstRecordingDemuxBin *self,
    GstRecordingDemuxBinStatus status)
{
  GstRecordingDemuxBinStatus current = self->status;

  // Setting the same status again wakes no waiter and leaves the watchdog generation alone.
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
    // A thread inside gst_recording_demux_bin_apply_watchdog_timeout may have read the old value
    // already; the new generation makes it go round again and set 0.
    PRIV (self)->watchdog_generation++;
  }
  g_cond_broadcast (&self->status_cond);
  return TRUE;
}

// Takes status_lock itself, so a caller must not hold it. The follow-up calls come after the
// unlock because they take the same lock, which is not recursive. An ended @status finishes the
// preroll even when the change was refused, since a refusal means that the bin is already in
// STOPPED or ERROR.
gboolean
gst_recording_demux_bin_set_status (GstRecordingDemuxBin *self, GstRecordingDemuxBinStatus status)
{
  g_return_val_if_fail (GST_IS_RECORDING_DEMUX_BIN (self), FALSE);
  g_mutex_lock (&self->status_lock);
  gboolean ok = gst_recording_demux_bin_set_status_unlocked (self, status);
  g_mutex_unlock (&self->status_lock);
  if (ok && status == GST_RECORDING_DEMUX_BIN_STATUS_EOS)
    gst_recording_demux_bin_apply_watchdog_timeout (self);
  /* an end, an error or a stop is all the preroll will get */
  if (gst_recording_demux_bin_playback_has_ended (status))
    gst_recording_demux_bin_preroll_done (self);
  return ok;
}

// Reports a skipped block as a warning, so that playback can go on past it. Block times are
// relative to @w0, and the debug text adds it to give wall-clock times; an open block's NONE is
// passed through as it is, because w0 + NONE would wrap to a meaningless time. @error is an errno
// value.
void
gst_recording_demux_bin_post_hole (GstRecordingDemuxBin *self, const gchar *location,
    GstClockTime w0, GstClockTime block_start, GstClockTime block_stop, int error)
{
  GST_ELEMENT_WARNING (self, RESOURCE, OPEN_READ,
      ("Could not load file %s: the block from %" GST_TIME_FORMAT " to %" GST_TIME_FORMAT
       " is skipped.",
          location, GST_TIME_ARGS (block_start), GST_TIME_ARGS (block_stop)),
      ("%s; the block's wall-clock times are %" G_GUINT64_FORMAT " to %" G_GUINT64_FORMAT " ns",
          g_strerror (error), (guint64) (w0 + block_start),
          (guint64) (GST_CLOCK_TIME_IS_VALID (block_stop) ? w0 + block_stop
                                                          : GST_CLOCK_TIME_NONE)));
}

/* ---- preroll ---- */

/* Posted through the bin's own message handling, as a child's would be:
 * the bin then waits for it like for an asynchronous child. */
static void
post_async_start (GstRecordingDemuxBin *self)
{
  GST_OBJECT_LOCK (self);
  PRIV (self)->async_pending = true;
  GST_OBJECT_UNLOCK (self);
  g_mutex_lock (&self->status_lock);
  // With preroll_known false, prerolled_unlocked answers false until
  // gst_recording_demux_bin_preroll_expect brings this run's list. Streams noted by an earlier run
  // are forgotten here, so they cannot complete the new preroll.
  PRIV (self)->preroll_known = false;
  PRIV (self)->preroll_expected.clear ();
  PRIV (self)->preroll_seen.clear ();
  PRIV (self)->preroll_watch = true;
  g_mutex_unlock (&self->status_lock);
  GST_BIN_CLASS (gst_recording_demux_bin_parent_class)
      ->handle_message (GST_BIN (self), gst_message_new_async_start (GST_OBJECT (self)));
}

// May be called from several threads and more than once for a run: by the last stream to report,
// by an ended status and by state changes. Reading and clearing async_pending under one hold of
// the object lock lets a single caller through for each async-start, so the two messages stay
// paired. The caller must hold neither status_lock nor the object lock.
void
gst_recording_demux_bin_preroll_done (GstRecordingDemuxBin *self)
{
  g_mutex_lock (&self->status_lock);
  PRIV (self)->preroll_watch = false;
  g_mutex_unlock (&self->status_lock);
  GST_OBJECT_LOCK (self);
  const bool pending = PRIV (self)->async_pending;
  PRIV (self)->async_pending = false;
  GST_OBJECT_UNLOCK (self);
  if (!pending)
    return;
  GST_DEBUG_OBJECT (self, "prerolled");
  // Handled with no lock held, since the parent's message handler takes the object lock itself.
  GST_BIN_CLASS (gst_recording_demux_bin_parent_class)
      ->handle_message (GST_BIN (self),
          gst_message_new_async_done (GST_OBJECT (self), GST_CLOCK_TIME_NONE));
}

/* Under status_lock: whether every stream of the first file has sent its
 * first data or its end. */
static bool
prerolled_unlocked (GstRecordingDemuxBin *self)
{
  GstRecordingDemuxBinPrivate *priv = PRIV (self);
  if (!priv->preroll_watch || !priv->preroll_known)
    return false;
  // A stream number past the end of preroll_seen counts as not seen: with {0, 2} expected and two
  // entries seen, stream 2 still holds the preroll back. An empty list of expected streams is
  // complete at once.
  for (guint stream : priv->preroll_expected)
    if (stream >= priv->preroll_seen.size () || !priv->preroll_seen[stream])
      return false;
  return true;
}

// Notes that @stream has sent its first data or its end. This may happen before the list of
// expected streams is known; the note is then kept, and gst_recording_demux_bin_preroll_expect
// judges it. Whichever of the two calls completes the condition ends the preroll, and repeated
// notes for one stream change nothing.
void
gst_recording_demux_bin_preroll_stream (GstRecordingDemuxBin *self, guint stream)
{
  g_mutex_lock (&self->status_lock);
  // Streams may report in any order, so the gap is filled with false: stream 2 reporting first
  // gives false, false, true.
  if (PRIV (self)->preroll_seen.size () <= stream)
    PRIV (self)->preroll_seen.resize (stream + 1, false);
  PRIV (self)->preroll_seen[stream] = true;
  const bool done = prerolled_unlocked (self);
  g_mutex_unlock (&self->status_lock);
  if (done)
    gst_recording_demux_bin_preroll_done (self);
}

// Names the streams that the first file must deliver before the bin counts as prerolled. All of
// them may have reported by now, so the condition is checked here as well; without that the bin
// would wait for a report that has already come.
void
gst_recording_demux_bin_preroll_expect (GstRecordingDemuxBin *self, std::vector<guint> streams)
{
  g_mutex_lock (&self->status_lock);
  PRIV (self)->preroll_known = true;
  PRIV (self)->preroll_expected = std::move (streams);
  const bool done = prerolled_unlocked (self);
  g_mutex_unlock (&self->status_lock);
  if (done)
    gst_recording_demux_bin_preroll_done (self);
}

/* ---- EOS from the application ---- */

static gpointer
eos_thread (gpointer data)
{
  // This thread owns the reference that gst_recording_demux_bin_request_eos took for it, which
  // keeps the bin alive until the unref below.
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (data);
  /* each stream's EOS queues behind its data; a push of the demuxer that
   * waits for room is let go by the flush of a state change */
  gst_recording_demux_bin_end_orphans (self, true);
  gst_object_unref (self);
  return NULL;
}

// Ends playback early on the application's behalf and returns without waiting for the streams to
// finish: the status becomes EOS, the current reader is retired, and a thread of its own sends the
// streams their EOS, as that may block behind queued data. The caller must not hold status_lock.
void
gst_recording_demux_bin_request_eos (GstRecordingDemuxBin *self)
{
  g_mutex_lock (&self->status_lock);
  const GstRecordingDemuxBinStatus status = self->status;
  g_mutex_unlock (&self->status_lock);
  if (gst_recording_demux_bin_playback_has_ended (status)) {
    GST_DEBUG_OBJECT (self, "EOS with playback %s: nothing to end", status_name (status));
    return;
  }
  GST_INFO_OBJECT (self, "ending playback on request");
  /* EOS first: a change thread that has not loaded its block yet finds
   * playback ended and loads none */
  gst_recording_demux_bin_set_status (self, GST_RECORDING_DEMUX_BIN_STATUS_EOS);
  /* what the demuxer still reads is void; under the state lock, so that
   * a load under way has made its reader current before it is retired */
  GST_STATE_LOCK (self);
  gst_recording_demux_bin_retire_reader (self);
  GST_STATE_UNLOCK (self);
  GError *error = NULL;
  // The reference goes to the new thread. If no thread could be started, nobody else will drop it,
  // so the failure path below does.
  GThread *thread = g_thread_try_new ("recdemux-eos", eos_thread, gst_object_ref (self), &error);
  if (thread) {
    // Gives up the handle only; the thread runs on detached and nobody joins it.
    g_thread_unref (thread);
    return;
  }
  GST_ELEMENT_ERROR (self, CORE, THREAD, ("Failed to spawn change thread."),
      ("%s", error->message));
  g_error_free (error);
  gst_object_unref (self);
}

// The answer is a snapshot: another thread may change the status as soon as the lock is released.
// Code that must act on a status that still holds has to read the field and act under one hold of
// status_lock.
GstRecordingDemuxBinStatus
gst_recording_demux_bin_get_status (GstRecordingDemuxBin *self)
{
  g_return_val_if_fail (GST_IS_RECORDING_DEMUX_BIN (self), GST_RECORDING_DEMUX_BIN_STATUS_ERROR);
  g_mutex_lock (&self->status_lock);
  GstRecordingDemuxBinStatus status = self->status;
  g_mutex_unlock (&self->status_lock);
  return status;
}

// Rests on the order of the enum: a status numbered from EOS upwards counts as ended. A new status
// has to be placed on the right side of EOS.
gboolean
gst_recording_demux_bin_playback_has_ended (GstRecordingDemuxBinStatus status)
{
  return status >= GST_RECORDING_DEMUX_BIN_STATUS_EOS;
}

/* ---- watchdog timeout ---- */

/* Stores the timeout; the watchdog element gets it from
 * gst_recording_demux_bin_apply_watchdog_timeout, called once status_lock
 * is released, since setting a child's property notifies the application. */
void
gst_recording_demux_bin_set_timeout_unlocked (GstRecordingDemuxBin *self, gint64 timeout)
{
  // The caller holds status_lock, so the value and its generation change together and
  // gst_recording_demux_bin_apply_watchdog_timeout cannot read one without the other.
  self->timeout = timeout;
  PRIV (self)->watchdog_generation++;
}

// Brings the watchdog element in line with the stored timeout, or with 0 once playback has
// disarmed it. Without a chain there is nothing to set, and make_chain gives a new watchdog its
// first value. The caller must hold neither stream_lock nor status_lock.
void
gst_recording_demux_bin_apply_watchdog_timeout (GstRecordingDemuxBin *self)
{
  GstElement *watchdog = NULL;

  g_mutex_lock (&self->stream_lock);
  // The field only borrows the element from the bin. A reference taken under stream_lock keeps it
  // alive if the chain is torn down while the property is being set.
  if (!self->source_removed && self->watchdog)
    watchdog = GST_ELEMENT (gst_object_ref (self->watchdog));
  g_mutex_unlock (&self->stream_lock);
  if (!watchdog)
    return;

  /* Threads may race here; each applies again until the value it set is
   * the latest one, so the last change always wins. */
  for (;;) {
    // Suppose this thread reads generation 4 and another then stores a new timeout as generation
    // 5. Whichever order the two property writes land in, this thread sees 5 instead of 4
    // afterwards and sets the newer value again.
    g_mutex_lock (&self->status_lock);
    guint64 generation = PRIV (self)->watchdog_generation;
    // The stored timeout is in nanoseconds, the element's in milliseconds: 60 s is 60000000000
    // here and 60000 there.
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

// Raises the timeout to two frame durations where the stream is so slow that its normal pace would
// look like a stall. At 25/1 the candidate is 80 ms, which leaves the default of 60 s alone; at
// 1/60 it is 120 s and replaces it. The timeout is not lowered here, so with several structures
// the longest duration wins. NULL caps change nothing.
void
gst_recording_demux_bin_adjust_timeout_to_fps (GstRecordingDemuxBin *self, GstCaps *caps)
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
    // The largest fraction, G_MAXINT seconds per frame, gives about 4.3e18 ns, which still fits 64
    // bits; the clamp below then brings it within the property's range.
    guint64 candidate = 2 * gst_util_uint64_scale_int (GST_SECOND, d, n);
    if (candidate > (guint64) MAX_TIMEOUT)
      candidate = MAX_TIMEOUT;

    // Comparing and storing happen under one hold of the lock, so a timeout that the application
    // sets meanwhile is either compared here or stored after this one.
    g_mutex_lock (&self->status_lock);
    /* 0 is a disabled watchdog, not a short timeout */
    if (self->timeout != 0 && (guint64) self->timeout < candidate) {
      gst_recording_demux_bin_set_timeout_unlocked (self, (gint64) candidate);
      changed = TRUE;
    }
    // Copied while locked, for the log line that follows the unlock.
    gint64 timeout = self->timeout;
    g_mutex_unlock (&self->status_lock);
    if (changed)
      GST_DEBUG_OBJECT (self, "adjusting watchdog timeout to %llins.", (long long) timeout);
  }
  if (changed)
    gst_recording_demux_bin_apply_watchdog_timeout (self);
}

/* ---- child messages, stop callback ---- */

static void
gst_recording_demux_bin_handle_message (GstBin *bin, GstMessage *message)
{
  // Runs for messages of the children. An error of the file source that only says that the file
  // could not be opened is swallowed; any other error puts the bin into ERROR before it is passed
  // on, so an application that reacts to the message finds the status already changed. Messages of
  // other types go to the parent class untouched.
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (bin);

  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR) {
    GstElement *filesrc = NULL;

    // The chain may be taken down by another thread, so the source is referenced under stream_lock
    // before its address is compared with the sender's.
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
        // The handler owns the message, so one that is not passed to the parent has to be released
        // here.
        gst_message_unref (message);
        return;
      }
    }
    gst_clear_object (&filesrc);
    gst_recording_demux_bin_set_status (self, GST_RECORDING_DEMUX_BIN_STATUS_ERROR);
  }
  GST_BIN_CLASS (gst_recording_demux_bin_parent_class)->handle_message (bin, message);
}

static void
gst_recording_demux_bin_stop (GstIStopCallback *callback, GstIStopReason reason)
{
  (void) reason;
  g_return_if_fail (GST_IS_RECORDING_DEMUX_BIN (callback));
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (callback);

  // A refusal means that the status is already ERROR. The element error below is posted in either
  // case.
  if (!gst_recording_demux_bin_set_status (self, GST_RECORDING_DEMUX_BIN_STATUS_STOPPED))
    GST_WARNING_OBJECT (self, "could not change status to %s",
        status_name (GST_RECORDING_DEMUX_BIN_STATUS_STOPPED));
  GST_ELEMENT_ERROR (self, RESOURCE, OPEN_READ, ("Playback can not proceed."),
      ("Got stop callback from libstrandel."));
}

static void
gst_recording_demux_bin_istop_callback_init (GstIStopCallbackInterface *iface)
{
  iface->stop = gst_recording_demux_bin_stop;
}

/* ---- source chain ---- */

static GstElement *
make_element (GstRecordingDemuxBin *self, const gchar *factory, const gchar *error)
{
  // A new element comes with a floating reference. Sinking it gives the caller a full one, which
  // stays its own when gst_bin_add later takes another; that is what lets the failure path of
  // gst_recording_demux_bin_setup_source treat added and unadded elements alike.
  GstElement *element = gst_element_factory_make (factory, NULL);
  if (!element)
    GST_ERROR_OBJECT (self, "%s", error);
  else
    gst_object_ref_sink (element);
  return element;
}

/* The chain's elements, configured, each with a reference of its own;
 * FALSE leaves none (the caller's fail path releases what was made). */
static gboolean
make_chain (GstRecordingDemuxBin *self, guint64 max_queue_time, gint64 timeout,
    GstElement **multiqueue, GstElement **filesrc, GstElement **demuxer, GstElement **watchdog)
{
  *multiqueue = make_element (self, "multiqueue", "Could not create \"multiqueue\" element.");
  // Elements after the one that failed are not touched, so the caller has to pass in pointers that
  // are NULL beforehand.
  if (!*multiqueue)
    return FALSE;
  GST_DEBUG_OBJECT (self, "configuring multiqueue, max-size-buffers=1, max-size-time=%llu",
      (unsigned long long) max_queue_time);
  g_object_set (*multiqueue, "max-size-buffers", 1, "max-size-time", max_queue_time, NULL);
  *filesrc = make_element (self, "filesrc", "Could not create \"filesrc\" element.");
  if (!*filesrc)
    return FALSE;
  *demuxer = make_element (self, "matroskademux", "Could not create \"matroskademuxer\" element.");
  if (!*demuxer)
    return FALSE;
  // The cast is needed: g_object_set reads its variadic arguments at the property's width, and a
  // plain 0 would be passed as an int. Zero turns off the demuxer's own skipping of gaps.
  g_object_set (*demuxer, "max-gap-time", (guint64) 0, NULL);
  *watchdog = make_element (self, "watchdog", "Could not create \"watchdog\" element.");
  if (!*watchdog)
    return FALSE;
  // The same conversion to milliseconds as in gst_recording_demux_bin_apply_watchdog_timeout. A
  // timeout changed after @timeout was read is picked up at READY->PAUSED, where
  // gst_recording_demux_bin_reset_status applies the stored value again.
  g_object_set (*watchdog, "timeout", (gint) MIN ((guint64) timeout / 1000000, (guint64) G_MAXINT),
      NULL);
  return TRUE;
}

/* Closes the recording of the last NULL->READY and opens @recording_id;
 * NULL when the index does not have it, with the element error that tells
 * the application why its state change fails. */
static GstRecIndexAdaptor *
open_recording (GstRecordingDemuxBin *self, const gchar *recording_id, const gchar *disk_id)
{
  g_assert (self->adaptor_factory);
  // gst_recording_demux_bin_remove_source leaves the adaptor open on the way to NULL, so the
  // previous one may still be here.
  if (self->rec_idx_adaptor) {
    gst_rec_index_adaptor_close_recording (self->rec_idx_adaptor);
    gst_clear_object (&self->rec_idx_adaptor);
  }
  GstRecIndexAdaptor *adaptor = self->adaptor_factory (disk_id, recording_id, FALSE);
  if (!adaptor) {
    GST_ERROR_OBJECT (self, "Failed create rec index adaptor");
    return NULL;
  }
  /* A recording that has just been created has its row a moment before
   * its first block's: an open that read the recording's times and failed
   * only for want of a block is tried again, for a bounded time. */
  const gint64 deadline =
      g_get_monotonic_time () + (gint64) (PRIV (self)->live_edge_bound / GST_USECOND);
  gboolean opened;
  // Each round works on a new adaptor; the failed one is closed and released before the wait. The
  // loop sleeps inside the state change, which therefore can take about as long as
  // live_edge_bound.
  for (;;) {
    opened = gst_rec_index_adaptor_open_recording (adaptor);
    // Trying again makes sense only while a first block can still come: a start of 0 means that
    // the recording's times were not read, and a valid stop means that the recording is finished.
    // The deadline is tested after the open, so at least one attempt is made even with a bound of
    // 0.
    if (opened || adaptor->start_wallclock_time == 0
        || GST_CLOCK_TIME_IS_VALID (adaptor->stop_wallclock_time)
        || g_get_monotonic_time () >= deadline)
      break;
    GST_DEBUG_OBJECT (self, "recording '%s' has no block yet", recording_id);
    gst_rec_index_adaptor_close_recording (adaptor);
    gst_object_unref (adaptor);
    g_usleep ((gulong) (PRIV (self)->edge_poll / GST_USECOND));
    adaptor = self->adaptor_factory (disk_id, recording_id, FALSE);
    if (!adaptor) {
      GST_ERROR_OBJECT (self, "Failed create rec index adaptor");
      return NULL;
    }
  }
  if (!opened) {
    GST_ERROR_OBJECT (self, "Failed to open recording");
    /* the application learns why its state change failed */
    GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND, ("Recording '%s' not found", recording_id),
        ("no recording '%s' on %s%s%s in the index", recording_id, disk_id ? "disk '" : "any disk",
            disk_id ? disk_id : "", disk_id ? "'" : ""));
    // Closed even though the open failed, as in the retry loop above.
    gst_rec_index_adaptor_close_recording (adaptor);
    gst_object_unref (adaptor);
    return NULL;
  }
  // The caller owns the returned adaptor and has to close it before dropping it.
  return adaptor;
}

// Builds the chain for NULL->READY: copies the properties, makes the elements, opens the
// recording, finds the first readable block, adds and links the elements, and then publishes them
// in the fields. Until that last step everything is held in locals, and a failure leaves through
// the fail label, where the added and registered flags tell how much has to be undone.
static gboolean
gst_recording_demux_bin_setup_source (GstRecordingDemuxBin *self)
{
  // Declared ahead of the first goto: C++ does not allow a jump forward past a declaration with an
  // initializer in the same scope.
  GstElement *multiqueue = NULL, *filesrc = NULL, *demuxer = NULL, *watchdog = NULL;
  GstRecIndexAdaptor *adaptor = NULL;
  gboolean added = FALSE, registered = FALSE;
  gchar *location;
  guint64 max_queue_time;
  gint64 timeout;
  gchar *recording_id, *disk_id;

  GST_DEBUG_OBJECT (self, "function called");
  // The chain is still in place, so a repeated call keeps it.
  if (!self->source_removed)
    return TRUE;

  // The application can set properties from any thread at any time. One consistent copy is taken
  // here, and later changes of the ids or the queue time wait for the next NULL->READY.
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

  if (!make_chain (self, max_queue_time, timeout, &multiqueue, &filesrc, &demuxer, &watchdog))
    goto fail;
  adaptor = open_recording (self, recording_id, disk_id);
  if (!adaptor)
    goto fail;

  self->seek_start = GST_CLOCK_TIME_NONE;
  self->recording_start_wallclock_time = adaptor->start_wallclock_time;
  self->seek_pending = FALSE;
  // The seek's stop and the run's anchor are shared under status_lock. The stop begins as the
  // recording's own, which is NONE while it is still being written; an anchor of NONE makes the
  // segment query start at 0.
  g_mutex_lock (&self->status_lock);
  self->seek_stop = adaptor->stop_wallclock_time;
  self->segment_anchor_time = GST_CLOCK_TIME_NONE;
  g_mutex_unlock (&self->status_lock);
  // The first READY->PAUSED can use the location set below as it is;
  // gst_recording_demux_bin_rewind is for later runs.
  PRIV (self)->started = false;

  location = gst_rec_index_adaptor_get_current_block (adaptor);
  /* a finished block whose file is gone is a hole: playback starts at the
   * first block that can be read (a block being written is waited for) */
  while (location && GST_CLOCK_TIME_IS_VALID (adaptor->current_block_stop_stream_time)
      && !gst_recording_demux_file_openable (location)) {
    // errno is read directly after the open test, before any other call can overwrite it.
    gst_recording_demux_bin_post_hole (self, location, adaptor->start_wallclock_time,
        adaptor->current_block_start_stream_time, adaptor->current_block_stop_stream_time, errno);
    g_free (location);
    // The loop's test reads the block's stop from the adaptor again, so the adaptor has to move on
    // together with the location.
    location = gst_rec_index_adaptor_has_next_block (adaptor)
        ? gst_rec_index_adaptor_get_next_block (adaptor)
        : NULL;
    if (!location) {
      GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND, ("Could not load file."),
          ("no block file of recording '%s' can be read", recording_id));
      goto fail;
    }
  }
  // Reached without a location only when the adaptor had no current block to begin with; running
  // out of blocks in the loop has already failed above.
  if (!location) {
    GST_ERROR_OBJECT (self, "No location for first file");
    goto fail;
  }
  // Kept for gst_recording_demux_bin_rewind, so that later runs begin at the same readable block
  // without reporting the skipped ones again. A recording started at 1000 whose first readable
  // block is at 60 gives 1060.
  PRIV (self)->first_block_wallclock =
      adaptor->start_wallclock_time + adaptor->current_block_start_stream_time;
  GST_DEBUG_OBJECT (self, "next file %s", location);
  g_object_set (filesrc, "location", location, NULL);
  g_free (location);

  // Set before the loop, because from here on the failure path has to take the elements out of the
  // bin and not just release them.
  added = TRUE;
  for (GstElement *element : {multiqueue, filesrc, demuxer, watchdog})
    gst_bin_add (GST_BIN (self), element);
  // File data runs from the source through the watchdog into the demuxer, so the watchdog measures
  // the flow of the file. The multiqueue is in the bin but not linked yet.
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
  g_signal_connect (demuxer, "pad-added", G_CALLBACK (gst_recording_demux_bin_demuxer_pad_added),
      self);

  gst_rec_index_adaptor_add_stop_callback (adaptor, GST_ISTOP_CALLBACK (self));
  registered = TRUE;

  // The whole chain is published under one hold of stream_lock together with source_removed, so a
  // thread that sees source_removed FALSE finds all the fields set.
  g_mutex_lock (&self->stream_lock);
  self->rec_idx_adaptor = adaptor;
  self->multiqueue = multiqueue;
  self->filesrc = filesrc;
  self->demuxer = demuxer;
  self->watchdog = watchdog;
  self->source_removed = FALSE;
  g_mutex_unlock (&self->stream_lock);
  self->no_more_pads_handler = g_signal_connect (demuxer, "no-more-pads",
      G_CALLBACK (gst_recording_demux_bin_demuxer_no_more_pads), self);

  {
    // The message takes over the structure, so it is not freed here. For a recording still being
    // written the stop field carries GST_CLOCK_TIME_NONE, the largest 64-bit value.
    GstStructure *s = gst_structure_new ("RecordingOpened", "start-wallclock-time", G_TYPE_UINT64,
        (guint64) adaptor->start_wallclock_time, "stop-wallclock-time", G_TYPE_UINT64,
        (guint64) adaptor->stop_wallclock_time, NULL);
    GST_DEBUG_OBJECT (self, "%" GST_PTR_FORMAT, s);
    GstMessage *message = gst_message_new_application (GST_OBJECT (self), s);
    if (!gst_element_post_message (GST_ELEMENT (self), message)) {
      GST_ERROR_OBJECT (self, "Could not post '%s' message on the bus.",
          gst_message_type_get_name (GST_MESSAGE_APPLICATION));
      // The post fails when the bin has no bus, for instance. The fields are already public by
      // now, and the fail label works on the locals alone, so the publication has to be taken back
      // first; otherwise other threads could still pick up elements that are about to be released.
      g_signal_handler_disconnect (demuxer, self->no_more_pads_handler);
      self->no_more_pads_handler = 0;
      g_mutex_lock (&self->stream_lock);
      self->rec_idx_adaptor = NULL;
      self->multiqueue = self->filesrc = self->demuxer = self->watchdog = NULL;
      self->source_removed = TRUE;
      g_mutex_unlock (&self->stream_lock);
      goto fail;
    }
  }

  /* the bin holds the children now; the fields borrow them */
  for (GstElement *element : {multiqueue, filesrc, demuxer, watchdog})
    gst_object_unref (element);
  g_free (recording_id);
  g_free (disk_id);
  return TRUE;

fail:
  // Undoes the steps in the light of the two flags. An element that was added goes to NULL before
  // its removal, because GStreamer requires an element to be in NULL when it is disposed of; one
  // that was only made needs just the unref.
  if (registered)
    gst_rec_index_adaptor_remove_stop_callback (adaptor, GST_ISTOP_CALLBACK (self));
  for (GstElement *element : {multiqueue, filesrc, demuxer, watchdog}) {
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


// Takes the chain down after READY->NULL. The fields are emptied under stream_lock first, so that
// other threads find no chain, and the slow work follows on local copies. A second call finds
// source_removed set and returns. The index adaptor stays open until the next open_recording or
// finalize.
static void
gst_recording_demux_bin_remove_source (GstRecordingDemuxBin *self)
{
  GST_DEBUG_OBJECT (self, "function called");

  g_mutex_lock (&self->stream_lock);
  if (self->source_removed) {
    g_mutex_unlock (&self->stream_lock);
    return;
  }
  GstElement *multiqueue = self->multiqueue;
  GstElement *demuxer = self->demuxer;
  GstElement *chain[] = {self->filesrc, self->watchdog, self->demuxer};
  self->multiqueue = self->filesrc = self->demuxer = self->watchdog = NULL;
  GPtrArray *streams = self->media_streams;
  // Other code expects an array to be there, so an empty one replaces the old one, which
  // gst_recording_demux_bin_free_streams gets below.
  self->media_streams = g_ptr_array_new ();
  self->source_removed = TRUE;
  g_mutex_unlock (&self->stream_lock);

  // Must come before the removal loop: the locals hold no references of their own, and taking the
  // demuxer out of the bin may free it.
  if (self->no_more_pads_handler)
    g_signal_handler_disconnect (demuxer, self->no_more_pads_handler);
  self->no_more_pads_handler = 0;
  /* Removing children and pads notifies the application, so it runs
   * outside stream_lock; the state lock keeps every other writer out. */
  gst_element_set_state (multiqueue, GST_STATE_NULL);
  gst_bin_remove (GST_BIN (self), multiqueue);
  for (GstElement *element : chain) {
    gst_element_set_state (element, GST_STATE_NULL);
    gst_bin_remove (GST_BIN (self), element);
  }
  if (self->rec_idx_adaptor)
    gst_rec_index_adaptor_remove_stop_callback (self->rec_idx_adaptor, GST_ISTOP_CALLBACK (self));
  gst_recording_demux_bin_free_streams (self, streams);

  /* the chain's last reader goes with it */
  gst_recording_demux_bin_retire_reader (self);
  g_mutex_lock (&self->status_lock);
  // The pointer is taken out under the lock and released outside it, so nobody can find a reader
  // in the field that is already gone.
  recdemux::Reader *reader = PRIV (self)->reader;
  PRIV (self)->reader = nullptr;
  g_mutex_unlock (&self->status_lock);
  if (reader)
    recdemux::reader_unref (reader);
}

/* Back to the first block, for a run after the bin was in READY. */
static void
gst_recording_demux_bin_rewind (GstRecordingDemuxBin *self)
{
  GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
  gchar *location = NULL;
  {
    // Seeking and reading the current block form one step under index_lock; another holder of the
    // lock cannot move the adaptor between the two.
    std::lock_guard<std::mutex> guard (PRIV (self)->index_lock);
    if (gst_rec_index_adaptor_seek_block (adaptor, PRIV (self)->first_block_wallclock))
      location = gst_rec_index_adaptor_get_current_block (adaptor);
    else
      GST_WARNING_OBJECT (self, "could not find the first block again");
  }
  if (location) {
    GST_DEBUG_OBJECT (self, "next file %s", location);
    g_object_set (self->filesrc, "location", location, NULL);
    g_free (location);
  } else {
    // The source keeps the location it had, and the state change goes on with that.
    GST_WARNING_OBJECT (self, "No location for first file");
  }
  self->seek_start = GST_CLOCK_TIME_NONE;
  // A seek of the previous run may have moved the stop and the anchor. The adaptor's stop is read
  // again here, so it replaces the value taken when the chain was built.
  g_mutex_lock (&self->status_lock);
  self->seek_stop = adaptor->stop_wallclock_time;
  self->segment_anchor_time = GST_CLOCK_TIME_NONE;
  g_mutex_unlock (&self->status_lock);
}

/* The status starts afresh with every READY<->PAUSED transition. */
static void
gst_recording_demux_bin_reset_status (GstRecordingDemuxBin *self, gboolean active)
{
  g_mutex_lock (&self->status_lock);
  // Written directly, since gst_recording_demux_bin_set_status_unlocked would refuse to leave
  // STOPPED or ERROR.
  self->status = GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED;
  // Only a new run arms the watchdog again after an EOS; on the way down it stays as it is.
  if (active) {
    PRIV (self)->watchdog_disarmed = false;
    PRIV (self)->watchdog_generation++;
  }
  g_cond_broadcast (&self->status_cond);
  g_mutex_unlock (&self->status_lock);
  if (active)
    gst_recording_demux_bin_apply_watchdog_timeout (self);
}

// What the children need before they start is done ahead of the parent's state change, and what
// has to wait until they have come down is done after it. The order of the steps within each case
// matters as well.
static GstStateChangeReturn
gst_recording_demux_bin_change_state (GstElement *element, GstStateChange transition)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (element);
  GstStateChangeReturn ret;

  GST_DEBUG_OBJECT (self, "%s -> %s",
      gst_element_state_get_name (GST_STATE_TRANSITION_CURRENT (transition)),
      gst_element_state_get_name (GST_STATE_TRANSITION_NEXT (transition)));

  // Work ahead of the children: build the chain, prepare a run, or lift what would keep a child
  // from following the bin down.
  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      if (!gst_recording_demux_bin_setup_source (self)) {
        GST_ERROR_OBJECT (self, "Failed to setup the source.");
        return GST_STATE_CHANGE_FAILURE;
      }
      break;
    case GST_STATE_CHANGE_READY_TO_PAUSED: {
      /* Before the demuxer, whose streaming thread pushes at once: in READY
       * the queues are linked to no child, so the bin's order may start the
       * demuxer first, and its first data, refused by inactive pads, would
       * end its run before any file data arrived. */
      if (gst_element_set_state (self->multiqueue, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        GST_ERROR_OBJECT (self, "could not start the multiqueue");
        return GST_STATE_CHANGE_FAILURE;
      }
      /* each run plays the recording from its start with a new reader */
      if (PRIV (self)->started)
        gst_recording_demux_bin_rewind (self);
      // Set once the first run is prepared and kept until the next chain is built, so each later
      // READY->PAUSED rewinds first.
      PRIV (self)->started = true;
      // The old reader is retired before its successor is made, so that nothing still running on
      // its behalf counts for the new run.
      gst_recording_demux_bin_retire_reader (self);
      gchar *location = NULL;
      // The source's location is the block chosen by gst_recording_demux_bin_setup_source or by
      // the rewind. g_object_get returns a copy, freed at the end of this case.
      g_object_get (self->filesrc, "location", &location, NULL);
      gst_recording_demux_bin_new_reader (self, true, false, location);
      PRIV (self)->announce_pads = true;
      // The status is cleared before the pads are activated, so that a STOPPED or ERROR left by
      // the last run is gone when streams begin to move.
      gst_recording_demux_bin_reset_status (self, TRUE);
      gst_recording_demux_bin_streams_set_active (self, TRUE);
      /* held like a demuxer's until the first file's streams have their
       * pads and first data */
      post_async_start (self);
      // A finished block starts at once. A block without a stop is still being written, and if its
      // file is incomplete the start is deferred. The size is only an output the call asks for;
      // nothing here uses it.
      gint64 size;
      if (!GST_CLOCK_TIME_IS_VALID (self->rec_idx_adaptor->current_block_stop_stream_time)
          && gst_recording_demux_file_state (location, &size)
              == GST_RECORDING_DEMUX_FILE_INCOMPLETE)
        gst_recording_demux_bin_defer_start (self);
      g_free (location);
      break;
    }
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      /* the preroll is over, and a deferred start no longer happens */
      gst_recording_demux_bin_preroll_done (self);
      // A child with a locked state does not follow its bin. Both are unlocked before the parent's
      // state change below, so that they go down with the other children.
      gst_element_set_locked_state (self->demuxer, FALSE);
      gst_element_set_locked_state (self->filesrc, FALSE);
      break;
    default:
      break;
  }

  ret =
      GST_ELEMENT_CLASS (gst_recording_demux_bin_parent_class)->change_state (element, transition);
  // The async-start posted above is still to be answered, so a change that went well is reported
  // as ASYNC and completes through gst_recording_demux_bin_preroll_done. After a failure or
  // NO_PREROLL nothing will wait for the preroll, so it is closed here and the parent's result
  // stands.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    if (ret == GST_STATE_CHANGE_FAILURE)
      gst_recording_demux_bin_preroll_done (self);
    else if (ret == GST_STATE_CHANGE_NO_PREROLL)
      gst_recording_demux_bin_preroll_done (self);
    else
      ret = GST_STATE_CHANGE_ASYNC;
  }

  // Runs whatever the parent returned, so that a failed step down still retires the reader or
  // removes the chain.
  switch (transition) {
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      /* whatever the run's reader or a change thread for it still does is
       * void from here on */
      gst_recording_demux_bin_retire_reader (self);
      PRIV (self)->announce_pads = false;
      gst_recording_demux_bin_reset_status (self, FALSE);
      gst_recording_demux_bin_streams_set_active (self, FALSE);
      break;
    case GST_STATE_CHANGE_READY_TO_NULL:
      gst_recording_demux_bin_remove_source (self);
      break;
    default:
      break;
  }
  return ret;
}

// The parent class pointer is static to this source, so the query code elsewhere reaches GstBin's
// own query through this function.
gboolean
gst_recording_demux_bin_parent_query (GstRecordingDemuxBin *self, GstQuery *query)
{
  return GST_ELEMENT_CLASS (gst_recording_demux_bin_parent_class)->query (GST_ELEMENT (self), query);
}

static gboolean
gst_recording_demux_bin_element_query (GstElement *element, GstQuery *query)
{
  GST_DEBUG_OBJECT (element, "function called");
  // No pad is given: the query was put to the element itself.
  return gst_recording_demux_bin_query (GST_RECORDING_DEMUX_BIN (element), NULL, query);
}

// The state lock keeps the bounds from changing in the middle of a state change; a call made
// during one waits for it to finish.
void
gst_recording_demux_bin_set_bounds (GstRecordingDemuxBin *self, GstClockTime first_data,
    GstClockTime child_state)
{
  g_return_if_fail (GST_IS_RECORDING_DEMUX_BIN (self));
  GST_STATE_LOCK (self);
  PRIV (self)->first_data_bound = first_data;
  PRIV (self)->child_state_bound = child_state;
  GST_STATE_UNLOCK (self);
}

// In open_recording @bound limits how long a recording without a block is tried again and @poll is
// the pause between two attempts, both in nanoseconds. As that runs at NULL->READY under the state
// lock, new values count from the next state change.
void
gst_recording_demux_bin_set_live_edge_bound (GstRecordingDemuxBin *self, GstClockTime bound,
    GstClockTime poll)
{
  g_return_if_fail (GST_IS_RECORDING_DEMUX_BIN (self));
  GST_STATE_LOCK (self);
  PRIV (self)->live_edge_bound = bound;
  PRIV (self)->edge_poll = poll;
  GST_STATE_UNLOCK (self);
}

/* ---- properties, life ---- */

static void
gst_recording_demux_bin_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (object);
  gboolean timeout_changed = FALSE;

  g_mutex_lock (&self->status_lock);
  switch (prop_id) {
    case PROP_RECORDING_ID:
      // A NULL value clears the id; the next NULL->READY then fails for want of a recording.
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
    case PROP_FOLLOW:
      PRIV (self)->follow = g_value_get_boolean (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  g_mutex_unlock (&self->status_lock);
  // Waits for the unlock because the call takes status_lock itself and sets a property of the
  // child. During construction there is no chain yet, and the call returns without effect.
  if (timeout_changed)
    gst_recording_demux_bin_apply_watchdog_timeout (self);
}

static void
gst_recording_demux_bin_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (object);

  // Strings are copied into the value while the lock is held, so a later change of the property
  // cannot free what the caller reads.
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
    case PROP_FOLLOW:
      g_value_set_boolean (value, PRIV (self)->follow);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  g_mutex_unlock (&self->status_lock);
}

// Runs when the last reference is gone, so no lock is taken. The locks are cleared after the
// members they guard, and the parent's finalize comes last because it frees the instance itself.
static void
gst_recording_demux_bin_finalize (GObject *object)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (object);

  GST_DEBUG_OBJECT (self, "function called");
  g_free (self->recording_id);
  g_free (self->disk_id);
  if (self->rec_idx_adaptor) {
    gst_rec_index_adaptor_close_recording (self->rec_idx_adaptor);
    gst_clear_object (&self->rec_idx_adaptor);
  }
  // The array was made without a free function, so this releases the array alone; its streams were
  // handed to gst_recording_demux_bin_free_streams when the chain was removed.
  g_ptr_array_unref (self->media_streams);
  if (PRIV (self)->reader)
    recdemux::reader_unref (PRIV (self)->reader);
  g_mutex_clear (&self->stream_lock);
  g_mutex_clear (&self->status_lock);
  g_cond_clear (&self->status_cond);
  delete PRIV (self);
  self->priv = NULL;
  G_OBJECT_CLASS (gst_recording_demux_bin_parent_class)->finalize (object);
}

// Hooks the bin into its parent classes and installs the properties. Those marked
// G_PARAM_CONSTRUCT are set on each new object after gst_recording_demux_bin_init, which is why
// that function has to have the locks ready.
static void
gst_recording_demux_bin_class_init (GstRecordingDemuxBinClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBinClass *bin_class = GST_BIN_CLASS (klass);

  gobject_class->set_property = GST_DEBUG_FUNCPTR (gst_recording_demux_bin_set_property);
  gobject_class->get_property = GST_DEBUG_FUNCPTR (gst_recording_demux_bin_get_property);
  gobject_class->finalize = GST_DEBUG_FUNCPTR (gst_recording_demux_bin_finalize);
  element_class->change_state = GST_DEBUG_FUNCPTR (gst_recording_demux_bin_change_state);
  element_class->send_event = GST_DEBUG_FUNCPTR (gst_recording_demux_bin_send_event);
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
          "if recording contains multiple medias",
          0, G_MAXUINT64, DEFAULT_MAX_QUEUE_TIME,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
  // The upper limit is G_MAXINT milliseconds, so that the value still fits the watchdog's int
  // property after the conversion.
  g_object_class_install_property (gobject_class, PROP_TIMEOUT,
      g_param_spec_int64 ("timeout", "Timeout",
          "Timeout (in ns) after which an element error is sent to the bus if the data flow "
          "has stopped and the pipeline is not in paused state. 0 means disabled.",
          0, MAX_TIMEOUT, DEFAULT_TIMEOUT,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));

  g_object_class_install_property (gobject_class, PROP_FOLLOW,
      g_param_spec_boolean ("follow", "Follow",
          "For a recording still being written: wait at its newest data for more (new blocks, "
          "the open block as it grows) instead of ending, until the recording is finished",
          FALSE, (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  gst_element_class_add_static_pad_template (element_class, &media_template);
  gst_element_class_set_static_metadata (element_class, "Recording Demuxer", "Src",
      "Src that takes recordings in the strandel format and creates one virtual media stream",
      "recordingbin developers");
}

static void
gst_recording_demux_bin_init (GstRecordingDemuxBin *self)
{
  GST_DEBUG_OBJECT (self, "function called");
  self->priv = new GstRecordingDemuxBinPrivate ();
  self->rec_idx_adaptor = NULL;
  // The default way to an index adaptor; open_recording goes through this field and asserts that
  // it is set.
  self->adaptor_factory = gst_rec_index_adaptor_create;
  self->media_streams = g_ptr_array_new ();
  g_mutex_init (&self->stream_lock);
  g_mutex_init (&self->status_lock);
  g_cond_init (&self->status_cond);
  self->first_data_probe_attached = FALSE;
  self->stop_seek_event = NULL;
  self->control_probe_attached = FALSE;
  // TRUE stands for a bin without a chain: gst_recording_demux_bin_setup_source then builds one,
  // and gst_recording_demux_bin_remove_source has nothing to do.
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
