/* recordingdemuxbin: seeks in recording time.  A seek whose start lies in
 * the loaded block seeks the running demuxer in file time.  Any other seek
 * with a start loads the block that holds it under a new reader, whose
 * first buffer is held until the new demuxer has taken the seek.  A block
 * whose file cannot be loaded is a hole: the seek goes on at the next
 * block.  A stop is the readers' clip time, and in the loaded block also
 * the demuxer's.  Seeks run under the state lock, one at a time. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingdemuxbin-private.h"

#include <errno.h>
#include <string>
#include <vector>

#define GST_CAT_DEFAULT gst_recording_demux_bin_debug

using recdemux::Phase;
using recdemux::ReaderRef;

#define SEEK_TIME_ARGS(t) GST_TIME_ARGS ((GstClockTime) (t))

/* A seek as the bin takes it. */
struct SeekRequest {
  gdouble rate;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  gboolean with_start;
  guint32 seqnum;
};

/* A block that a seek skipped because its file could not be loaded, to be
 * reported once the state lock is released. */
struct Hole {
  std::string location;
  GstClockTime w0, block_start, block_stop;
  int error;
};

/* What a seek reports once the state lock is released. */
struct SeekReport {
  std::vector<Hole> holes;
  gboolean load_failed = FALSE; /* no block from the target on could be loaded */
  int error = 0; /* errno of the last block tried */
  std::string location; /* its file */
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
  seek->seqnum = gst_event_get_seqnum (event);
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

/* Sends the demuxer its seek in file time. */
static gboolean
seek_demuxer (GstRecordingDemuxBin *self, const SeekRequest *seek, GstSeekFlags flags,
    gint64 file_start, GstSeekType stop_type, gint64 file_stop)
{
  const GstSeekType start_type = file_start >= 0 ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE;
  GST_DEBUG_OBJECT (self,
      "sending new seek to demuxer rate=%f, flags=0x%02x, start_type=%d, "
      "start=%" GST_TIME_FORMAT ", stop_type=%d, stop=%" GST_TIME_FORMAT,
      seek->rate, flags, start_type, SEEK_TIME_ARGS (file_start), stop_type,
      SEEK_TIME_ARGS (file_stop));
  GstEvent *event = gst_event_new_seek (seek->rate, GST_FORMAT_TIME, flags, start_type, file_start,
      stop_type, file_stop);
  gst_event_set_seqnum (event, seek->seqnum);
  if (flags & GST_SEEK_FLAG_FLUSH)
    gst_recording_demux_bin_streams_keep_stream_start (self);
  return gst_element_send_event (self->demuxer, event);
}

/* The demuxer's stop for a seek with a start: a stop of none clears the
 * one that a seek before may have given the same demuxer. */
static void
start_seek_stop (GstRecordingDemuxBin *self, recdemux::Reader *reader, const SeekRequest *seek,
    GstSeekType *stop_type, gint64 *stop)
{
  apply_stop_unlocked (self, reader, seek, stop_type, stop);
  if (*stop_type == GST_SEEK_TYPE_NONE) {
    *stop_type = GST_SEEK_TYPE_SET;
    *stop = -1;
  }
}

/* The run that seek @seqnum began: what the demuxer's next segment will
 * say (a query answered before it passes sees it already), unless that
 * segment has passed already: a seek that snaps to a keyframe starts its
 * run there, not at the target.  For a block read again as it grows, no
 * earlier start. */
static void
anchor_run (GstRecordingDemuxBin *self, recdemux::Reader *reader, gint64 file_start, guint32 seqnum)
{
  g_mutex_lock (&self->status_lock);
  if (PRIV (self)->anchor_seqnum != seqnum)
    self->segment_anchor_time = reader->w0 + reader->block_start + (GstClockTime) file_start;
  g_mutex_unlock (&self->status_lock);
  std::lock_guard<std::mutex> guard (reader->tracks_lock);
  reader->floor = (GstClockTime) file_start;
}

/* Whether wall-clock @target lies in @reader's block and its demuxer can
 * take the seek where it runs; if so the reader is SEEKING from here until
 * the demuxer's segment of seek @seqnum.  A block still being written is
 * loaded again: its reader keeps what it let through for when the file
 * grows.  So is a block whose streams have not all sent their first events
 * out of the bin (@heads_out): a new demuxer sends them anew.  Under
 * status_lock. */
static bool
take_in_block_unlocked (GstRecordingDemuxBin *self, recdemux::Reader *reader, GstClockTime target,
    guint32 seqnum, bool heads_out)
{
  if (!heads_out || !reader || self->status != GST_RECORDING_DEMUX_BIN_STATUS_PREROLLED
      || (reader->phase != Phase::PLAYING && reader->phase != Phase::PRIMED) || reader->open_at_load
      || !GST_CLOCK_TIME_IS_VALID (reader->block_stop)
      || target < reader->w0 + reader->block_start
      || target >= reader->w0 + reader->block_stop)
    return false;
  reader->phase = Phase::SEEKING;
  reader->seeking_seqnum = seqnum;
  /* running time counts from the target again, as in a block loaded for it */
  reader->starts_run = true;
  g_cond_broadcast (&self->status_cond);
  return true;
}

/* The seek's start in the loaded block: the running demuxer takes it, the
 * streams it does not feed are flushed as a load would. */
static gboolean
seek_in_block_unlocked (GstRecordingDemuxBin *self, recdemux::Reader *reader,
    const SeekRequest *seek, GstClockTime target)
{
  GST_DEBUG_OBJECT (self, "the target lies in the loaded block; seeking its demuxer");
  self->seek_start = target;
  const gint64 file_start = (gint64) (target - reader->w0 - reader->block_start);
  /* the clip of a stop before goes with it */
  gst_recording_demux_bin_reader_set_stop (self, reader, GST_CLOCK_TIME_NONE);
  GstSeekType stop_type;
  gint64 stop;
  start_seek_stop (self, reader, seek, &stop_type, &stop);
  gst_recording_demux_bin_streams_flush (self, TRUE, true);
  const gboolean ok = seek_demuxer (self, seek, (GstSeekFlags) (seek->flags | GST_SEEK_FLAG_FLUSH),
      file_start, stop_type, stop);
  gst_recording_demux_bin_streams_flush (self, FALSE, true);
  /* the demuxer's streaming thread has left the old position: an end of
   * the file that it sent before the seek's segment was void */
  g_mutex_lock (&self->status_lock);
  if (reader->phase == Phase::SEEKING)
    reader->phase = Phase::PLAYING;
  g_cond_broadcast (&self->status_cond);
  g_mutex_unlock (&self->status_lock);
  if (ok)
    anchor_run (self, reader, file_start, seek->seqnum);
  else
    GST_WARNING_OBJECT (self, "could not seek on the demuxer.");
  return ok;
}

static std::string
location_of (const recdemux::Reader *reader)
{
  return reader->location ? reader->location : "";
}

/* Loads the block that holds wall-clock @target, or where its file cannot
 * be loaded the next block that can (each one skipped a hole in @report);
 * FALSE with report->load_failed when none from there on can. */
static gboolean
load_target_unlocked (GstRecordingDemuxBin *self, GstClockTime target, SeekReport *report)
{
  for (;;) {
    gboolean load_failed = FALSE;
    if (gst_recording_demux_bin_load_block_unlocked (self, TRUE, target, &load_failed))
      return TRUE;
    if (!load_failed)
      return FALSE;
    const int error = errno;
    ReaderRef failed (gst_recording_demux_bin_current_reader (self));
    GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
    gboolean next = FALSE;
    {
      std::lock_guard<std::mutex> guard (PRIV (self)->index_lock);
      if (gst_rec_index_adaptor_has_next_block (adaptor)) {
        gchar *location = gst_rec_index_adaptor_get_next_block (adaptor);
        /* the index moves forward, or the walk ends */
        next = location && adaptor->current_block_start_stream_time > failed->block_start;
        g_free (location);
      }
      if (next)
        target = adaptor->start_wallclock_time + adaptor->current_block_start_stream_time;
    }
    if (!next) {
      report->load_failed = TRUE;
      report->error = error;
      report->location = location_of (failed.get ());
      return FALSE;
    }
    GST_INFO_OBJECT (self,
        "the file of the block at %" GST_TIME_FORMAT
        " cannot be loaded; the seek goes on at %" GST_TIME_FORMAT,
        GST_TIME_ARGS (failed->block_start), GST_TIME_ARGS (target - failed->w0));
    report->holes.push_back (Hole{location_of (failed.get ()), failed->w0, failed->block_start,
        failed->block_stop, error});
  }
}

/* The seek's start in another block: loads it and seeks its demuxer.  On
 * TRUE the new reader plays from the target. */
static gboolean
seek_other_block_unlocked (GstRecordingDemuxBin *self, GstRecordingDemuxBinStatus before,
    const SeekRequest *seek, GstClockTime target, SeekReport *report)
{
  g_mutex_lock (&self->status_lock);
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
  const gboolean loaded = load_target_unlocked (self, target, report);
  self->seek_pending = FALSE;
  if (!loaded) {
    GST_WARNING_OBJECT (self, "could not change file. requested start position outside recording.");
    gst_recording_demux_bin_block_pads (self, FALSE);
    if (!report->load_failed && report->holes.empty ()) {
      /* the chain is untouched and its file still loaded */
      g_mutex_lock (&self->status_lock);
      gst_recording_demux_bin_set_status_unlocked (self, before);
      g_mutex_unlock (&self->status_lock);
    }
    return FALSE;
  }

  ReaderRef reader (gst_recording_demux_bin_current_reader (self));
  if (target - reader->w0 < reader->block_start)
    GST_DEBUG_OBJECT (self,
        "found block starts afterrequested start time, probably due to "
        "cleanup.");
  const gint64 file_start =
      (gint64) gst_recording_demux_file_start (target, reader->w0, reader->block_start);
  g_assert (!GST_CLOCK_TIME_IS_VALID (reader->block_stop)
      || (GstClockTime) file_start <= reader->block_stop);
  GstSeekType stop_type;
  gint64 stop;
  start_seek_stop (self, reader.get (), seek, &stop_type, &stop);
  /* With a start the streams are blocked, and the new file's first buffer
   * will hold the demuxer's streaming thread: only a flushing seek gets it
   * back from there, and what it flushes must go anyway. */
  const GstSeekFlags flags = (GstSeekFlags) (seek->flags | GST_SEEK_FLAG_FLUSH);

  /* The demuxer takes the seek once its headers are read: at its first
   * data, which the seek's flush then drops.  (Sending the seek before that
   * data saved nothing measurable.) */
  g_mutex_lock (&self->status_lock);
  gst_recording_demux_bin_wait_for_data_unlocked (self, reader.get (), false);
  const Phase phase = reader->phase;
  const GstRecordingDemuxBinStatus after = self->status;
  g_mutex_unlock (&self->status_lock);
  gboolean ok = phase == Phase::PRIMED;
  if (!ok) {
    GST_DEBUG_OBJECT (self, "unable to preroll, status: %s", status_name (after));
  } else {
    GST_DEBUG_OBJECT (self, "seeking the demuxer at its first data");
    ok = seek_demuxer (self, seek, flags, file_start, stop_type, stop);
    if (!ok)
      GST_WARNING_OBJECT (self, "could not seek on the demuxer.");
  }
  if (ok)
    anchor_run (self, reader.get (), file_start, seek->seqnum);
  /* the held first buffer goes, or was flushed already */
  gst_recording_demux_bin_reader_release (self, reader.get ());
  gst_recording_demux_bin_block_pads (self, FALSE);
  return ok;
}

/* A seek with a start.  The caller holds the state lock. */
static gboolean
seek_start_unlocked (GstRecordingDemuxBin *self, const SeekRequest *seek, SeekReport *report)
{
  const GstClockTime target =
      (GstClockTime) MAX (seek->start, 0) + self->recording_start_wallclock_time;

  /* the file under way first shows whether it plays at all */
  ReaderRef current (gst_recording_demux_bin_current_reader (self));
  /* read before status_lock: the pads' locks never nest in it */
  const bool heads_out = gst_recording_demux_bin_streams_heads_out (self);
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
  const bool in_block =
      take_in_block_unlocked (self, current.get (), target, seek->seqnum, heads_out);
  g_mutex_unlock (&self->status_lock);
  if (in_block)
    return seek_in_block_unlocked (self, current.get (), seek, target);
  return seek_other_block_unlocked (self, before, seek, target, report);
}

/* The caller holds the state lock. */
static gboolean
perform_seek_unlocked (GstRecordingDemuxBin *self, GstEvent *event, SeekReport *report)
{
  SeekRequest seek;
  if (!accept_seek_unlocked (self, event, &seek))
    return FALSE;
  if (seek.with_start)
    return seek_start_unlocked (self, &seek, report);

  ReaderRef reader (gst_recording_demux_bin_current_reader (self));
  GstSeekType file_stop_type;
  gint64 file_stop;
  apply_stop_unlocked (self, reader.get (), &seek, &file_stop_type, &file_stop);
  if (!(seek.flags & GST_SEEK_FLAG_FLUSH)) {
    /* In PAUSED the demuxer's streaming thread stays held downstream until
     * data flows again, and a seek that does not flush would wait for it:
     * the reader's clip applies the stop as data flows. */
    GST_DEBUG_OBJECT (self, "the stop takes effect as data flows");
    return TRUE;
  }
  if (seek_demuxer (self, &seek, seek.flags, -1, file_stop_type, file_stop))
    return TRUE;
  GST_WARNING_OBJECT (self, "could not seek on the demuxer.");
  return FALSE;
}

gboolean
gst_recording_demux_bin_perform_seek (GstRecordingDemuxBin *self, GstEvent *event)
{
  g_return_val_if_fail (GST_IS_RECORDING_DEMUX_BIN (self), FALSE);
  g_return_val_if_fail (GST_IS_EVENT (event) && GST_EVENT_TYPE (event) == GST_EVENT_SEEK, FALSE);

  const guint32 seqnum = gst_event_get_seqnum (event);
  SeekReport report;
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
  result = perform_seek_unlocked (self, event, &report);
  self->last_seek_result = result;
  GST_STATE_UNLOCK (self);

  /* posted without the state lock: a bus handler may change the state */
  for (const Hole &hole : report.holes)
    gst_recording_demux_bin_post_hole (self, hole.location.c_str (), hole.w0, hole.block_start,
        hole.block_stop, hole.error);
  if (report.load_failed)
    GST_ELEMENT_ERROR (self, RESOURCE, OPEN_READ, ("Could not load file."),
        ("%s: %s", report.location.c_str (), g_strerror (report.error)));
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
