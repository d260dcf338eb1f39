/* recordingdemuxbin: seeks in recording time.  A seek with a start loads
 * the block that holds it under a new reader, whose first buffer is held
 * at the demuxer until a flushing seek in file time has placed the
 * demuxer; a stop is the readers' clip time, and in the loaded block also
 * the demuxer's.  Seeks run under the state lock, one at a time. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingdemuxbin-private.h"

#define GST_CAT_DEFAULT gst_recording_demux_bin_debug

using recdemux::Phase;
using recdemux::ReaderRef;

#define SEEK_TIME_ARGS(t) GST_TIME_ARGS ((GstClockTime) (t))

/* Loads the block that holds recording time @start, waits for its first
 * data and gives the position in its file; on TRUE the streams are
 * blocked and the new reader holds its first buffer.  The caller holds
 * the state lock. */
static gboolean
load_seek_target_unlocked (GstRecordingDemuxBin *self, GstClockTime start, gint64 *file_start,
    gboolean *load_failed)
{
  const GstClockTime target = start + self->recording_start_wallclock_time;

  /* the file under way first shows whether it plays at all */
  ReaderRef current (gst_recording_demux_bin_current_reader (self));
  g_mutex_lock (&self->status_lock);
  if (current.get ())
    gst_recording_demux_bin_wait_for_data_unlocked (self, current.get (), true);
  GstRecordingDemuxBinStatus before = self->status;
  /* UNPREROLLED here means a file that will never deliver data (a failed
   * load): a seek is the way out of it; after the end a seek plays again,
   * as every player expects */
  if (before != GST_RECORDING_DEMUX_BIN_STATUS_PREROLLED
      && before != GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED
      && before != GST_RECORDING_DEMUX_BIN_STATUS_EOS) {
    g_mutex_unlock (&self->status_lock);
    GST_DEBUG_OBJECT (self, "unable to preroll, status: %s", status_name (before));
    return FALSE;
  }
  gst_recording_demux_bin_set_status_unlocked (self, GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED);
  const bool rearm = before == GST_RECORDING_DEMUX_BIN_STATUS_EOS;
  if (rearm) {
    /* data flows again: a stall counts again */
    PRIV (self)->watchdog_disarmed = false;
    PRIV (self)->watchdog_generation++;
  }
  g_mutex_unlock (&self->status_lock);
  if (rearm)
    gst_recording_demux_bin_apply_watchdog_timeout (self);

  /* nothing of the new file reaches downstream before the demuxer is at
   * the target */
  gst_recording_demux_bin_block_pads (self, TRUE);
  self->seek_pending = TRUE;
  self->seek_start = target;
  gboolean success = gst_recording_demux_bin_load_block_unlocked (self, TRUE, target, load_failed);
  self->seek_pending = FALSE;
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

  ReaderRef reader (gst_recording_demux_bin_current_reader (self));
  g_mutex_lock (&self->status_lock);
  gst_recording_demux_bin_wait_for_data_unlocked (self, reader.get (), false);
  const Phase phase = reader->phase;
  const GstRecordingDemuxBinStatus after = self->status;
  g_mutex_unlock (&self->status_lock);
  if (phase != Phase::PRIMED) {
    GST_DEBUG_OBJECT (self, "unable to preroll, status: %s", status_name (after));
    gst_recording_demux_bin_reader_release (self, reader.get ());
    gst_recording_demux_bin_block_pads (self, FALSE);
    return FALSE;
  }

  if (target - reader->w0 < reader->block_start)
    GST_DEBUG_OBJECT (self,
        "found block starts afterrequested start time, probably due to "
        "cleanup.");
  *file_start = (gint64) gst_recording_demux_file_start (target, reader->w0, reader->block_start);
  g_assert (!GST_CLOCK_TIME_IS_VALID (reader->block_stop)
      || (GstClockTime) *file_start <= reader->block_stop);
  return TRUE;
}

/* A seek as the bin takes it. */
struct SeekRequest {
  gdouble rate;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  gboolean with_start;
};

/* FALSE, with its log line, for a seek the bin refuses before it touches
 * anything; the stop of the seek before is dropped once the order of
 * start and stop is known good. */
static gboolean
accept_seek_unlocked (GstRecordingDemuxBin *self, GstEvent *event, SeekRequest *seek)
{
  GST_OBJECT_LOCK (self);
  GstState state = GST_STATE (self);
  /* the preroll of READY->PAUSED: the chain runs already, and an
   * application may seek as soon as it has the pads */
  const bool prerolling = state == GST_STATE_READY && GST_STATE_NEXT (self) == GST_STATE_PAUSED;
  GST_OBJECT_UNLOCK (self);
  /* PLAYING is refused by design; in READY no data flows, so a seek with
   * a start could only wait for PAUSED, with the state lock held */
  if (state != GST_STATE_PAUSED && !prerolling) {
    GST_ERROR_OBJECT (self, "seeking in the wrong state (%s)", gst_element_state_get_name (state));
    return FALSE;
  }
  GstRecordingDemuxBinStatus status = gst_recording_demux_bin_get_status (self);
  if (status == GST_RECORDING_DEMUX_BIN_STATUS_STOPPED
      || status == GST_RECORDING_DEMUX_BIN_STATUS_ERROR) {
    GST_ERROR_OBJECT (self, "seeking in wrong status (%s)", status_name (status));
    return FALSE;
  }

  GstFormat format;
  gst_event_parse_seek (event, &seek->rate, &format, &seek->flags, &seek->start_type, &seek->start,
      &seek->stop_type, &seek->stop);
  if (format != GST_FORMAT_TIME) {
    GST_WARNING_OBJECT (self, "unsupported format given, seek aborted.");
    return FALSE;
  }
  GST_DEBUG_OBJECT (self,
      "got seek with rate=%f, flags=0x%02x, start_type=%d, start=%" GST_TIME_FORMAT
      ", stop_type=%d, stop=%" GST_TIME_FORMAT,
      seek->rate, seek->flags, seek->start_type, SEEK_TIME_ARGS (seek->start), seek->stop_type,
      SEEK_TIME_ARGS (seek->stop));
  /* the raw values, whatever their types: an END stop of 0 is refused too */
  if (seek->stop != -1 && !(seek->start < seek->stop)) {
    GST_ERROR_OBJECT (self, "seek start must be before seek stop");
    return FALSE;
  }
  g_mutex_lock (&self->status_lock);
  self->seek_stop = GST_CLOCK_TIME_NONE;
  g_mutex_unlock (&self->status_lock);
  if (seek->start_type == GST_SEEK_TYPE_END) {
    GST_WARNING_OBJECT (self, "GST_SEEK_TYPE_END is not supported for start.");
    return FALSE;
  }
  seek->with_start = seek->start_type != GST_SEEK_TYPE_NONE && seek->start != -1;
  return TRUE;
}

/* Makes the seek's stop the bin's and the loaded reader's; gives what the
 * demuxer of the loaded block gets of it. */
static void
apply_stop_unlocked (GstRecordingDemuxBin *self, recdemux::Reader *reader, const SeekRequest *seek,
    GstSeekType *stop_type, gint64 *stop)
{
  GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
  *stop_type = GST_SEEK_TYPE_NONE;
  *stop = -1;
  if (seek->stop_type == GST_SEEK_TYPE_END) {
    *stop_type = GST_SEEK_TYPE_END;
  } else if (seek->stop_type == GST_SEEK_TYPE_SET && seek->stop != -1 && reader) {
    /* a stop in a later block is applied by that block's reader */
    *stop_type = gst_recording_demux_stop_in_block ((GstClockTime) seek->stop, reader->block_start,
                     reader->block_stop, stop)
        ? GST_SEEK_TYPE_SET
        : GST_SEEK_TYPE_END;
    const GstClockTime stop_wallclock =
        gst_recording_demux_stop_wallclock ((GstClockTime) seek->stop,
            adaptor->start_wallclock_time, adaptor->stop_wallclock_time);
    g_mutex_lock (&self->status_lock);
    self->seek_stop = stop_wallclock;
    g_mutex_unlock (&self->status_lock);
    gst_recording_demux_bin_reader_set_stop (self, reader, stop_wallclock);
  }
}

/* The caller holds the state lock. */
static gboolean
perform_seek_unlocked (GstRecordingDemuxBin *self, GstEvent *event, gboolean *load_failed)
{
  SeekRequest seek;
  if (!accept_seek_unlocked (self, event, &seek))
    return FALSE;

  gint64 file_start = -1;
  if (seek.with_start
      && !load_seek_target_unlocked (self, (GstClockTime) MAX (seek.start, 0), &file_start,
          load_failed))
    return FALSE;

  ReaderRef reader (gst_recording_demux_bin_current_reader (self));
  GstSeekType file_stop_type;
  gint64 file_stop;
  apply_stop_unlocked (self, reader.get (), &seek, &file_stop_type, &file_stop);

  gboolean ok;
  if (!seek.with_start && !(seek.flags & GST_SEEK_FLAG_FLUSH)) {
    /* In PAUSED the demuxer's streaming thread stays held downstream until
     * data flows again, and a seek that does not flush would wait for it:
     * the reader's clip applies the stop as data flows. */
    GST_DEBUG_OBJECT (self, "the stop takes effect as data flows");
    ok = TRUE;
  } else {
    /* With a start the streams are blocked and the new file's first buffer
     * holds the demuxer's streaming thread: only a flushing seek gets it
     * back from there, and what it flushes must go anyway. */
    GstSeekFlags flags =
        seek.with_start ? (GstSeekFlags) (seek.flags | GST_SEEK_FLAG_FLUSH) : seek.flags;
    GstSeekType start_type = seek.with_start ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE;
    GST_DEBUG_OBJECT (self,
        "sending new seek to demuxer rate=%f, flags=0x%02x, start_type=%d, "
        "start=%" GST_TIME_FORMAT ", stop_type=%d, stop=%" GST_TIME_FORMAT,
        seek.rate, flags, start_type, SEEK_TIME_ARGS (file_start), file_stop_type,
        SEEK_TIME_ARGS (file_stop));
    GstEvent *demuxer_seek = gst_event_new_seek (seek.rate, GST_FORMAT_TIME, flags, start_type,
        file_start, file_stop_type, file_stop);
    gst_event_set_seqnum (demuxer_seek, gst_event_get_seqnum (event));
    if (flags & GST_SEEK_FLAG_FLUSH)
      gst_recording_demux_bin_streams_keep_stream_start (self);
    ok = gst_element_send_event (self->demuxer, demuxer_seek);
  }
  if (seek.with_start) {
    if (ok) {
      /* what the demuxer's next segment will say; a query answered before
       * that segment passes already sees the run that the seek began */
      g_mutex_lock (&self->status_lock);
      self->segment_anchor_time = reader->w0 + reader->block_start + (GstClockTime) file_start;
      g_mutex_unlock (&self->status_lock);
      /* a block read again as it grows starts no earlier than the seek */
      std::lock_guard<std::mutex> guard (reader->tracks_lock);
      reader->floor = (GstClockTime) file_start;
    } else {
      gst_recording_demux_bin_reader_release (self, reader.get ());
    }
    gst_recording_demux_bin_block_pads (self, FALSE);
  }
  if (!ok)
    GST_WARNING_OBJECT (self, "could not seek on the demuxer.");
  return ok;
}

gboolean
gst_recording_demux_bin_perform_seek (GstRecordingDemuxBin *self, GstEvent *event)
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
  result = perform_seek_unlocked (self, event, &load_failed);
  self->last_seek_result = result;
  GST_STATE_UNLOCK (self);

  /* posted without the state lock: a bus handler may change the state */
  if (load_failed)
    GST_ELEMENT_ERROR (self, RESOURCE, OPEN_READ, ("Could not load file."), GST_ERROR_SYSTEM);
  return result;
}

gboolean
gst_recording_demux_bin_send_event (GstElement *element, GstEvent *event)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (element);
  gboolean result = TRUE;

  GST_DEBUG_OBJECT (self, "received event %s", GST_EVENT_TYPE_NAME (event));
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK)
    result = gst_recording_demux_bin_perform_seek (self, event);
  else if (GST_EVENT_TYPE (event) == GST_EVENT_EOS)
    gst_recording_demux_bin_request_eos (self);
  gst_event_unref (event);
  return result;
}

/* The ghost pads' event function: no event goes on in file time. */
gboolean
gst_recording_demux_bin_pad_event (GstPad *pad, GstObject *parent, GstEvent *event)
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
