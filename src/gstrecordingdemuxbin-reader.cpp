/* recordingdemuxbin: the block reader.  filesrc -> watchdog -> matroskademux
 * read one block file at a time; each load of a block makes a reader with
 * a generation of its own, and the probes on the demuxer's pads belong to
 * the reader that started the demuxer.  A file's end on the reader's
 * control pad starts a change thread for the next block, which loads it
 * only if that reader is still the current one and has ENDED: whatever a
 * superseded reader sends is void by construction. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingdemuxbin-file.h"
#include "gstrecordingdemuxbin-private.h"

#include <errno.h>

#define GST_CAT_DEFAULT gst_recording_demux_bin_debug

using recdemux::Phase;
using recdemux::Reader;
using recdemux::ReaderRef;

const char *
recdemux::phase_name (Phase phase)
{
  switch (phase) {
    case Phase::AWAITING_DATA:
      return "AWAITING_DATA";
    case Phase::PRIMED:
      return "PRIMED";
    case Phase::PLAYING:
      return "PLAYING";
    case Phase::SEEKING:
      return "SEEKING";
    case Phase::ENDED:
      return "ENDED";
    case Phase::FAILED:
      return "FAILED";
    case Phase::RETIRED:
      return "RETIRED";
  }
  return "UNKNOWN";
}

Reader *
recdemux::reader_ref (Reader *reader)
{
  reader->refs.fetch_add (1, std::memory_order_relaxed);
  return reader;
}

void
recdemux::reader_unref (Reader *reader)
{
  if (reader->refs.fetch_sub (1, std::memory_order_acq_rel) != 1)
    return;
  gst_clear_object (&reader->first_pad);
  g_free (reader->location);
  delete reader;
}

static void
reader_unref_notify (gpointer data)
{
  recdemux::reader_unref (static_cast<Reader *> (data));
}

static GQuark
reader_quark (void)
{
  static GQuark quark = g_quark_from_static_string ("recordingdemuxbin-reader");
  return quark;
}

/* The reader of a demuxer pad, borrowed from the pad; NULL for a pad the
 * bin did not set up. */
static Reader *
reader_of (GstPad *pad)
{
  return static_cast<Reader *> (g_object_get_qdata (G_OBJECT (pad), reader_quark ()));
}

Reader *
gst_recording_demux_bin_current_reader (GstRecordingDemuxBin *self)
{
  g_mutex_lock (&self->status_lock);
  Reader *reader = PRIV (self)->reader ? recdemux::reader_ref (PRIV (self)->reader) : nullptr;
  g_mutex_unlock (&self->status_lock);
  return reader;
}

/* Returns the reader's first pad, for the caller to unref once
 * status_lock is released: a first-data probe that never ran holds the
 * reader, which must not hold its pad in turn. */
static GstPad *
retire_unlocked (GstRecordingDemuxBin *self, Reader *reader)
{
  GstPad *pad = reader->first_pad;
  reader->first_pad = nullptr;
  if (reader->phase == Phase::RETIRED)
    return pad;
  GST_DEBUG_OBJECT (self, "reader %" G_GUINT64_FORMAT " retired in %s", reader->generation,
      recdemux::phase_name (reader->phase));
  reader->phase = Phase::RETIRED;
  reader->retired.store (true);
  self->first_data_probe_attached = FALSE;
  self->control_probe_attached = FALSE;
  g_cond_broadcast (&self->status_cond);
  return pad;
}

void
gst_recording_demux_bin_retire_reader (GstRecordingDemuxBin *self)
{
  GstPad *pad = NULL;
  g_mutex_lock (&self->status_lock);
  if (PRIV (self)->reader)
    pad = retire_unlocked (self, PRIV (self)->reader);
  g_mutex_unlock (&self->status_lock);
  gst_clear_object (&pad);
}

void
gst_recording_demux_bin_new_reader (GstRecordingDemuxBin *self, bool starts_run, bool hold_first,
    const gchar *location, Reader *resume_from)
{
  GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
  Reader *reader = new Reader ();
  reader->bin = self;
  reader->generation = ++PRIV (self)->generation;
  /* the iterator moves only under the state lock, which the caller holds */
  reader->w0 = adaptor->start_wallclock_time;
  reader->block_start = adaptor->current_block_start_stream_time;
  reader->block_stop = adaptor->current_block_stop_stream_time;
  reader->starts_run = starts_run;
  reader->hold_first = hold_first;
  reader->location = g_strdup (location);
  /* a block without a stop is still being written: its file may grow
   * while, and after, it is read */
  reader->open_at_load = !GST_CLOCK_TIME_IS_VALID (reader->block_stop);
  if (reader->open_at_load)
    reader->size_at_load = gst_recording_demux_file_size (location);
  if (resume_from) {
    std::lock_guard<std::mutex> guard (resume_from->tracks_lock);
    reader->floor = resume_from->floor;
    reader->skip_to = resume_from->last_pts;
    reader->last_pts = resume_from->last_pts;
  }

  g_mutex_lock (&self->status_lock);
  reader->clip.store (gst_recording_demux_clip_time (self->seek_stop, reader->w0,
      reader->block_start, reader->block_stop));
  Reader *old = PRIV (self)->reader;
  g_assert (!old || old->phase == Phase::RETIRED);
  PRIV (self)->reader = reader;
  self->first_data_probe_attached = FALSE;
  self->control_probe_attached = FALSE;
  g_cond_broadcast (&self->status_cond);
  g_mutex_unlock (&self->status_lock);
  if (old)
    recdemux::reader_unref (old);
  GST_DEBUG_OBJECT (self,
      "reader %" G_GUINT64_FORMAT " for the block at %" GST_TIME_FORMAT
      ", clip at %" GST_TIME_FORMAT "%s%s",
      reader->generation, GST_TIME_ARGS (reader->block_start), GST_TIME_ARGS (reader->clip.load ()),
      reader->open_at_load ? ", still being written" : "",
      resume_from ? ", read again after what was played" : "");
}

void
gst_recording_demux_bin_reader_set_stop (GstRecordingDemuxBin *self, Reader *reader,
    GstClockTime stop_wallclock)
{
  (void) self;
  reader->clip.store (gst_recording_demux_clip_time (stop_wallclock, reader->w0,
      reader->block_start, reader->block_stop));
}

/* ---- the probes ---- */

/* The first buffer of the reader's file.  A seek's block holds it (the
 * probe stays and blocks the streaming thread) until the seek has placed
 * the demuxer: the flush of that seek drops it, so nothing of the file's
 * start and no end of it gets out first. */
static GstPadProbeReturn
first_data_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) info;
  Reader *reader = static_cast<Reader *> (data);
  GstRecordingDemuxBin *self = reader->bin;

  g_mutex_lock (&self->status_lock);
  const bool current = reader == PRIV (self)->reader;
  if (reader->phase == Phase::AWAITING_DATA && reader->hold_first && current) {
    GST_INFO_OBJECT (self, "got data on '%s:%s', held for the seek", GST_DEBUG_PAD_NAME (pad));
    reader->phase = Phase::PRIMED;
    gst_recording_demux_bin_set_status_unlocked (self, GST_RECORDING_DEMUX_BIN_STATUS_PREROLLED);
    g_cond_broadcast (&self->status_cond);
    g_mutex_unlock (&self->status_lock);
    return GST_PAD_PROBE_OK;
  }
  const bool signal =
      current && (reader->phase == Phase::AWAITING_DATA || reader->phase == Phase::PRIMED);
  if (signal) {
    GST_INFO_OBJECT (self, "got data on '%s:%s'", GST_DEBUG_PAD_NAME (pad));
    reader->phase = Phase::PLAYING;
    reader->hold_first = false;
    GST_DEBUG_OBJECT (self, "signaling preroll");
    if (!gst_recording_demux_bin_set_status_unlocked (self,
            GST_RECORDING_DEMUX_BIN_STATUS_PREROLLED))
      GST_WARNING_OBJECT (self, "failed to signal preroll");
    g_cond_broadcast (&self->status_cond);
  } else {
    /* a demuxer that a load is taking down may still deliver its first
     * data: that says nothing about the file that replaces it */
    GST_DEBUG_OBJECT (self, "first data of reader %" G_GUINT64_FORMAT " in %s: void",
        reader->generation, recdemux::phase_name (reader->phase));
  }
  /* A release that took the probe's id removes it itself: the flush of
   * its seek lets the streaming thread on before that, and the probe must
   * not go twice. */
  const bool owned = reader->first_probe != 0;
  reader->first_probe = 0;
  if (current)
    self->first_data_probe_attached = FALSE;
  g_mutex_unlock (&self->status_lock);
  return owned ? GST_PAD_PROBE_REMOVE : GST_PAD_PROBE_PASS;
}

/* What a buffer probe of a demuxer pad knows: its reader and the pad's
 * place among the reader's pads. */
struct PadTrack {
  Reader *reader; /* a reference */
  guint index;
};

static void
pad_track_free (gpointer data)
{
  PadTrack *track = static_cast<PadTrack *> (data);
  recdemux::reader_unref (track->reader);
  delete track;
}

/* Every buffer: none past the stop, none of a retired reader; for a block
 * read again, none that an earlier reading of it let through. */
static GstPadProbeReturn
clip_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) pad;
  PadTrack *track = static_cast<PadTrack *> (data);
  Reader *reader = track->reader;
  if (reader->retired.load (std::memory_order_relaxed))
    return GST_PAD_PROBE_DROP;
  const guint64 clip = reader->clip.load (std::memory_order_relaxed);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  GstClockTime ts =
      GST_BUFFER_PTS_IS_VALID (buffer) ? GST_BUFFER_PTS (buffer) : GST_BUFFER_DTS (buffer);
  if (G_UNLIKELY (clip != GST_CLOCK_TIME_NONE) && GST_CLOCK_TIME_IS_VALID (ts) && ts >= clip)
    return GST_PAD_PROBE_DROP;
  if (G_LIKELY (!reader->open_at_load))
    return GST_PAD_PROBE_OK;

  /* Timestamps of one track are distinct and the file only grows, so the
   * buffer let through last is found again in decoding order; what lies
   * before it was played already. */
  std::lock_guard<std::mutex> guard (reader->tracks_lock);
  const guint i = track->index;
  if (reader->last_pts.size () <= i)
    reader->last_pts.resize (i + 1, GST_CLOCK_TIME_NONE);
  if (i < reader->skip_to.size () && GST_CLOCK_TIME_IS_VALID (reader->skip_to[i])) {
    if (ts == reader->skip_to[i])
      reader->skip_to[i] = GST_CLOCK_TIME_NONE;
    return GST_PAD_PROBE_DROP;
  }
  if (!reader->skip_to.empty () && !GST_CLOCK_TIME_IS_VALID (reader->last_pts[i])
      && GST_CLOCK_TIME_IS_VALID (ts) && ts < reader->floor)
    return GST_PAD_PROBE_DROP;
  reader->last_pts[i] = ts;
  return GST_PAD_PROBE_OK;
}

void
gst_recording_demux_bin_reader_attach (GstRecordingDemuxBin *self, Reader *reader, GstPad *pad)
{
  g_object_set_qdata_full (G_OBJECT (pad), reader_quark (), recdemux::reader_ref (reader),
      reader_unref_notify);
  PadTrack *track = new PadTrack{recdemux::reader_ref (reader), reader->pads};
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, clip_probe, track, pad_track_free);
  /* the first pad of each file decides what that file's end means, and
   * shows its first data */
  const GstPadProbeType events =
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH);
  if (reader->pads++ > 0) {
    gst_pad_add_probe (pad, events, event_probe, self, NULL);
    return;
  }
  gst_pad_add_probe (pad, events, event_probe_control, self, NULL);
  GST_LOG_OBJECT (self, "attaching probe to '%s:%s'", GST_DEBUG_PAD_NAME (pad));
  g_mutex_lock (&self->status_lock);
  if (reader->phase == Phase::AWAITING_DATA) {
    reader->first_pad = GST_PAD (gst_object_ref (pad));
    reader->first_probe = gst_pad_add_probe (pad,
        (GstPadProbeType) (GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER), first_data_probe,
        recdemux::reader_ref (reader), reader_unref_notify);
    if (reader == PRIV (self)->reader) {
      self->first_data_probe_attached = TRUE;
      self->control_probe_attached = TRUE;
    }
  }
  g_mutex_unlock (&self->status_lock);
}

void
gst_recording_demux_bin_reader_release (GstRecordingDemuxBin *self, Reader *reader)
{
  GstPad *pad = NULL;
  gulong id = 0;

  g_mutex_lock (&self->status_lock);
  reader->hold_first = false;
  if (reader->phase == Phase::PRIMED) {
    /* the probe has returned and blocks the streaming thread; it is not
     * called again before it is gone */
    reader->phase = Phase::PLAYING;
    id = reader->first_probe;
    reader->first_probe = 0;
    if (id && reader->first_pad)
      pad = GST_PAD (gst_object_ref (reader->first_pad));
    if (reader == PRIV (self)->reader)
      self->first_data_probe_attached = FALSE;
    g_cond_broadcast (&self->status_cond);
  }
  g_mutex_unlock (&self->status_lock);
  if (pad) {
    GST_DEBUG_OBJECT (self, "letting the held first buffer of '%s:%s' go",
        GST_DEBUG_PAD_NAME (pad));
    gst_pad_remove_probe (pad, id);
    gst_object_unref (pad);
  }
}

void
gst_recording_demux_bin_wait_for_data_unlocked (GstRecordingDemuxBin *self, Reader *reader,
    bool or_status_set)
{
  const gint64 deadline =
      g_get_monotonic_time () + (gint64) (PRIV (self)->first_data_bound / GST_USECOND);
  while (reader->phase == Phase::AWAITING_DATA
      && self->status != GST_RECORDING_DEMUX_BIN_STATUS_STOPPED
      && self->status != GST_RECORDING_DEMUX_BIN_STATUS_ERROR
      && !(or_status_set && self->status != GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED)) {
    if (!g_cond_wait_until (&self->status_cond, &self->status_lock, deadline)) {
      GST_WARNING_OBJECT (self,
          "no data from the block at %" GST_TIME_FORMAT " within %" GST_TIME_FORMAT,
          GST_TIME_ARGS (reader->block_start), GST_TIME_ARGS (PRIV (self)->first_data_bound));
      break;
    }
  }
}

/* ---- segments and the end of a file ---- */

/* Rewrites a SEGMENT event of @reader's file into recording time; FALSE
 * leaves it as it is. */
static gboolean
translate_segment (GstRecordingDemuxBin *self, Reader *reader, GstEvent **event)
{
  GstSegment segment;

  gst_event_copy_segment (*event, &segment);
  if (segment.format != GST_FORMAT_TIME) {
    GST_WARNING_OBJECT (self, "can't translate newsegments with format != GST_FORMAT_TIME");
    return FALSE;
  }
  if (!reader)
    return FALSE;
  GST_DEBUG_OBJECT (self, "original segment %" GST_SEGMENT_FORMAT, &segment);
  g_mutex_lock (&self->status_lock);
  if (reader->phase == Phase::SEEKING && gst_event_get_seqnum (*event) == reader->seeking_seqnum) {
    /* what the file sends from here on follows the seek */
    reader->phase = Phase::PLAYING;
    g_cond_broadcast (&self->status_cond);
  }
  const bool starts_run = reader->starts_run;
  GstClockTime anchor = self->segment_anchor_time;
  gst_recording_demux_translate_segment (&segment, reader->w0, reader->block_start, starts_run,
      &anchor);
  /* a retired reader's segment anchors nothing */
  if (reader->phase != Phase::RETIRED) {
    self->segment_anchor_time = anchor;
    if (starts_run)
      PRIV (self)->anchor_seqnum = gst_event_get_seqnum (*event);
  }
  g_mutex_unlock (&self->status_lock);
  if (starts_run)
    GST_DEBUG_OBJECT (self, "this segment follows a seek");
  GST_DEBUG_OBJECT (self, "new segment %" GST_SEGMENT_FORMAT, &segment);

  GstEvent *translated = gst_event_new_segment (&segment);
  gst_event_set_seqnum (translated, gst_event_get_seqnum (*event));
  gst_event_unref (*event);
  *event = translated;
  return TRUE;
}

/* Whether @event of a demuxer pad is void: a retired reader's demuxer may
 * still run (playback was ended on request), and its stream-start would
 * take the streams out of EOS again.  A flush is never void. */
static bool
event_is_void (GstPad *pad, GstEvent *event)
{
  Reader *reader = reader_of (pad);
  if (!reader || GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_START
      || GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP)
    return false;
  return reader->retired.load () && GST_EVENT_IS_SERIALIZED (event);
}

GstPadProbeReturn
event_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);

  GST_DEBUG_OBJECT (self, "got event %s on '%s:%s'", GST_EVENT_TYPE_NAME (event),
      GST_DEBUG_PAD_NAME (pad));
  if (event_is_void (pad, event))
    return GST_PAD_PROBE_DROP;
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT:
      if (translate_segment (self, reader_of (pad), &event))
        GST_PAD_PROBE_INFO_DATA (info) = event;
      return GST_PAD_PROBE_OK;
    case GST_EVENT_EOS:
      /* only the control pad decides that playback ends */
      return gst_recording_demux_bin_playback_has_ended (gst_recording_demux_bin_get_status (self))
          ? GST_PAD_PROBE_OK
          : GST_PAD_PROBE_DROP;
    default:
      return GST_PAD_PROBE_OK;
  }
}

static void
end_playback (GstRecordingDemuxBin *self)
{
  if (!gst_recording_demux_bin_set_status (self, GST_RECORDING_DEMUX_BIN_STATUS_EOS))
    GST_INFO_OBJECT (self, "could not change to eos state");
  gst_recording_demux_bin_end_orphans (self);
}

/* What a change thread does for the reader whose file ended. */
enum class Next {
  CHANGE, /* the index's next block */
  RESUME, /* the same block again: it grew since it was loaded */
  WAIT, /* follow: the newest data was played; wait for more */
  START, /* the run's first block, once its file is readable */
};

struct ChangeRequest {
  Reader *reader; /* a reference */
  Next next;
};

static gpointer change_thread (gpointer data);

static gboolean
spawn_change (GstRecordingDemuxBin *self, Reader *reader, Next next)
{
  GError *error = NULL;
  ChangeRequest *request = new ChangeRequest{recdemux::reader_ref (reader), next};
  gst_object_ref (self);
  GThread *thread = g_thread_try_new ("recdemux-change", change_thread, request, &error);
  if (thread) {
    g_thread_unref (thread);
    return TRUE;
  }
  GST_ELEMENT_ERROR (self, CORE, THREAD, ("Failed to spawn change thread."),
      ("%s", error->message));
  recdemux::reader_unref (request->reader);
  delete request;
  gst_object_unref (self);
  g_error_free (error);
  gst_recording_demux_bin_set_status (self, GST_RECORDING_DEMUX_BIN_STATUS_ERROR);
  return FALSE;
}

/* Whether the file of @reader's block holds more than when it was loaded. */
static bool
reader_grew (Reader *reader)
{
  return reader->open_at_load
      && gst_recording_demux_file_size (reader->location) > reader->size_at_load;
}

GstPadProbeReturn
event_probe_control (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  Reader *reader = reader_of (pad);

  GST_DEBUG_OBJECT (self, "got event %s on '%s:%s'", GST_EVENT_TYPE_NAME (event),
      GST_DEBUG_PAD_NAME (pad));
  if (event_is_void (pad, event)) {
    GST_DEBUG_OBJECT (self, "%s of reader %" G_GUINT64_FORMAT ", which is retired",
        GST_EVENT_TYPE_NAME (event), reader->generation);
    return GST_PAD_PROBE_DROP;
  }
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT && translate_segment (self, reader, &event)) {
    GST_PAD_PROBE_INFO_DATA (info) = event;
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE (event) != GST_EVENT_EOS
      || gst_recording_demux_bin_playback_has_ended (gst_recording_demux_bin_get_status (self))
      || !reader)
    return GST_PAD_PROBE_OK;

  /* The end of the reader's file.  Decided under status_lock, which a seek
   * holds while it moves the index and retires this reader: the index's
   * iterator is still at this reader's block here. */
  enum { VOID, END, CONTINUE } what = VOID;
  Next next = Next::CHANGE;
  g_mutex_lock (&self->status_lock);
  if (reader != PRIV (self)->reader
      || (reader->phase != Phase::AWAITING_DATA && reader->phase != Phase::PLAYING)) {
    what = VOID;
  } else if (gst_recording_demux_block_reaches_stop (self->seek_stop, reader->w0,
                 reader->block_stop)) {
    what = END;
  } else {
    gboolean has_next;
    {
      std::lock_guard<std::mutex> guard (PRIV (self)->index_lock);
      has_next = gst_rec_index_adaptor_has_next_block (self->rec_idx_adaptor);
    }
    /* a block read while it was written is read on first: what it got
     * since comes before the next block */
    what = CONTINUE;
    if (reader_grew (reader))
      next = Next::RESUME;
    else if (has_next)
      next = Next::CHANGE;
    else if (PRIV (self)->follow)
      next = Next::WAIT;
    else
      what = END;
    if (what == CONTINUE) {
      reader->phase = Phase::ENDED;
      g_cond_broadcast (&self->status_cond);
    }
  }
  g_mutex_unlock (&self->status_lock);

  switch (what) {
    case VOID:
      GST_DEBUG_OBJECT (self, "end of reader %" G_GUINT64_FORMAT ", which is superseded",
          reader->generation);
      return GST_PAD_PROBE_DROP;
    case END:
      if (reader->open_at_load)
        GST_INFO_OBJECT (self, "end of the newest data of a recording still being written");
      end_playback (self);
      return GST_PAD_PROBE_OK;
    case CONTINUE:
      break;
  }
  if (spawn_change (self, reader, next)) {
    GST_DEBUG_OBJECT (self, "discard event");
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

/* ---- loading a block ---- */

GstStateChangeReturn
gst_recording_demux_bin_set_child_state (GstRecordingDemuxBin *self, GstElement *element,
    GstState state)
{
  GstStateChangeReturn ret = gst_element_set_state (element, state);
  if (ret == GST_STATE_CHANGE_ASYNC) {
    ret = gst_element_get_state (element, NULL, NULL, PRIV (self)->child_state_bound);
    if (ret == GST_STATE_CHANGE_ASYNC) {
      GST_ERROR_OBJECT (self, "%s did not reach %s within %" GST_TIME_FORMAT,
          GST_ELEMENT_NAME (element), gst_element_state_get_name (state),
          GST_TIME_ARGS (PRIV (self)->child_state_bound));
      ret = GST_STATE_CHANGE_FAILURE;
    }
  }
  return ret;
}

/* Makes the block that holds @target current, or where none does (a hole,
 * or before the first block) the first block that starts after it.  The
 * caller holds index_lock. */
gboolean
gst_recording_demux_bin_seek_index (GstRecordingDemuxBin *self, GstClockTime target)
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
  GST_DEBUG_OBJECT (self,
      "no block holds %" GST_TIME_FORMAT ", the next one starts at %" GST_TIME_FORMAT,
      GST_TIME_ARGS (target - w0), GST_TIME_ARGS (adaptor->current_block_start_stream_time));
  return TRUE;
}

/* The location of the block that holds @target, the index moved there;
 * NULL leaves the index where it was.  The move retires the current
 * reader in the same step, under status_lock: the reader's end never sees
 * the index at another block. */
static gchar *
move_index (GstRecordingDemuxBin *self, gboolean seeking, GstClockTime target)
{
  GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
  gchar *location = NULL;

  g_mutex_lock (&self->status_lock);
  {
    std::lock_guard<std::mutex> guard (PRIV (self)->index_lock);
    const GstClockTime loaded =
        adaptor->start_wallclock_time + adaptor->current_block_start_stream_time;
    if (seeking) {
      if (gst_recording_demux_bin_seek_index (self, target))
        location = gst_rec_index_adaptor_get_current_block (adaptor);
      if (!location) {
        /* the loaded file plays on: the index must go on from its block */
        gst_rec_index_adaptor_seek_block (adaptor, loaded);
      }
    } else {
      location = gst_rec_index_adaptor_get_current_block (adaptor);
    }
  }
  GstPad *pad = NULL;
  if (location && PRIV (self)->reader)
    pad = retire_unlocked (self, PRIV (self)->reader);
  g_mutex_unlock (&self->status_lock);
  gst_clear_object (&pad);
  return location;
}

/* The state the chain runs in: the bin's, or PAUSED while READY->PAUSED
 * waits for the preroll. */
static GstState
run_state (GstRecordingDemuxBin *self)
{
  GST_OBJECT_LOCK (self);
  GstState state = GST_STATE (self);
  if (state == GST_STATE_READY && GST_STATE_NEXT (self) == GST_STATE_PAUSED)
    state = GST_STATE_PAUSED;
  GST_OBJECT_UNLOCK (self);
  return state;
}

/* The watchdog sleeps while the bin waits at the live edge: no data is due
 * then. */
static void
set_edge_wait (GstRecordingDemuxBin *self, bool waiting)
{
  g_mutex_lock (&self->status_lock);
  bool changed = false;
  if (waiting != PRIV (self)->watchdog_disarmed
      && !gst_recording_demux_bin_playback_has_ended (self->status)) {
    PRIV (self)->watchdog_disarmed = waiting;
    PRIV (self)->watchdog_generation++;
    changed = true;
  }
  g_mutex_unlock (&self->status_lock);
  if (changed)
    gst_recording_demux_bin_apply_watchdog_timeout (self);
}

gboolean
gst_recording_demux_bin_load_block_unlocked (GstRecordingDemuxBin *self, gboolean seeking,
    GstClockTime target, gboolean *load_failed, Reader *resume_from, bool starts_run)
{
  *load_failed = FALSE;

  GstState state = run_state (self);
  GST_DEBUG_OBJECT (self, "in state %s", gst_element_state_get_name (state));
  if (state != GST_STATE_PAUSED && state != GST_STATE_PLAYING)
    return FALSE;

  gchar *location = move_index (self, seeking, target);
  if (!location) {
    GST_DEBUG_OBJECT (self, "Could not get next file");
    return FALSE;
  }

  /* a seek drops what the streams hold of the old position */
  if (seeking)
    gst_recording_demux_bin_streams_flush (self, TRUE);
  gst_recording_demux_bin_set_child_state (self, self->filesrc, GST_STATE_READY);
  /* the demuxer's streaming thread ends here and its pads go, which
   * leaves every stream's queue unlinked for the new file's pads */
  gst_recording_demux_bin_set_child_state (self, self->demuxer, GST_STATE_READY);
  gst_recording_demux_bin_new_reader (self, seeking || starts_run, seeking, location, resume_from);
  if (seeking) {
    /* a seek waits for the new file's own first data */
    g_mutex_lock (&self->status_lock);
    gst_recording_demux_bin_set_status_unlocked (self, GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED);
    g_mutex_unlock (&self->status_lock);
    gst_recording_demux_bin_streams_flush (self, FALSE);
  }

  GST_DEBUG_OBJECT (self, "next file %s", location);
  g_object_set (self->filesrc, "location", location, NULL);
  g_free (location);

  /* up in pull order: the demuxer's activation opens the file through
   * the watchdog, so a file that cannot be read fails here */
  gboolean ok = gst_recording_demux_bin_set_child_state (self, self->demuxer, state)
      == GST_STATE_CHANGE_SUCCESS;
  int saved_errno = errno;
  if (ok)
    ok = gst_recording_demux_bin_set_child_state (self, self->filesrc, state)
        == GST_STATE_CHANGE_SUCCESS;
  /* a deferred start leaves the children to the bin from here on */
  gst_element_set_locked_state (self->demuxer, FALSE);
  gst_element_set_locked_state (self->filesrc, FALSE);
  if (ok) {
    set_edge_wait (self, false);
    return TRUE;
  }
  errno = saved_errno;
  GST_WARNING_OBJECT (self, "state change back to %s failed", gst_element_state_get_name (state));
  g_object_set (self->filesrc, "location", "/dev/null", NULL);
  *load_failed = TRUE;
  g_mutex_lock (&self->status_lock);
  if (PRIV (self)->reader->phase == Phase::AWAITING_DATA)
    PRIV (self)->reader->phase = Phase::FAILED;
  g_cond_broadcast (&self->status_cond);
  g_mutex_unlock (&self->status_lock);
  return FALSE;
}

void
gst_recording_demux_bin_defer_start (GstRecordingDemuxBin *self)
{
  /* the bin's state change leaves them alone until the file is there */
  gst_element_set_locked_state (self->demuxer, TRUE);
  gst_element_set_locked_state (self->filesrc, TRUE);
  recdemux::ReaderRef reader (gst_recording_demux_bin_current_reader (self));
  g_mutex_lock (&self->status_lock);
  reader->deferred = true;
  g_mutex_unlock (&self->status_lock);
  GST_INFO_OBJECT (self, "the first block's file %s has no data yet; waiting for it",
      reader->location);
  if (!spawn_change (self, reader.get (), Next::START)) {
    gst_element_set_locked_state (self->demuxer, FALSE);
    gst_element_set_locked_state (self->filesrc, FALSE);
  }
}

/* Whether a change thread for @reader still has work: the reader is the
 * current one and waits for it, and playback goes on.  Under status_lock. */
static bool
request_valid_unlocked (GstRecordingDemuxBin *self, Reader *reader, Next next)
{
  if (reader != PRIV (self)->reader || gst_recording_demux_bin_playback_has_ended (self->status))
    return false;
  if (next == Next::START)
    return reader->phase == Phase::AWAITING_DATA && reader->deferred;
  /* a block whose file could not be loaded gives way to the next one */
  return reader->phase == Phase::ENDED || (next == Next::CHANGE && reader->phase == Phase::FAILED);
}

/* Sleeps one poll of the live edge, or less when the reader's fate changes
 * (a seek, the end of the run, a stop).  FALSE once the request is void. */
static bool
edge_sleep (GstRecordingDemuxBin *self, Reader *reader, Next next)
{
  const gint64 until = g_get_monotonic_time () + (gint64) (PRIV (self)->edge_poll / GST_USECOND);
  g_mutex_lock (&self->status_lock);
  bool valid = request_valid_unlocked (self, reader, next);
  while (valid && g_cond_wait_until (&self->status_cond, &self->status_lock, until))
    valid = request_valid_unlocked (self, reader, next);
  g_mutex_unlock (&self->status_lock);
  return valid;
}

/* Whether the index says that the recording is finished: a look of its
 * own, since the open recording's stop is read once. */
static bool
recording_finished (GstRecordingDemuxBin *self)
{
  g_mutex_lock (&self->status_lock);
  gchar *id = g_strdup (self->recording_id);
  gchar *disk = g_strdup (self->disk_id);
  g_mutex_unlock (&self->status_lock);
  bool finished = false;
  GstRecIndexAdaptor *adaptor = id ? self->adaptor_factory (disk, id, FALSE) : NULL;
  if (adaptor) {
    if (gst_rec_index_adaptor_open_recording (adaptor))
      finished = GST_CLOCK_TIME_IS_VALID (adaptor->stop_wallclock_time);
    gst_rec_index_adaptor_close_recording (adaptor);
    gst_object_unref (adaptor);
  }
  g_free (id);
  g_free (disk);
  return finished;
}

/* What the follower does at the newest data, looked at without the state
 * lock; TRUE with @next set once there is more, FALSE with @end set when
 * the recording is finished. */
static bool
edge_has_more (GstRecordingDemuxBin *self, Reader *reader, Next *next, bool *end)
{
  *end = false;
  if (reader_grew (reader)) {
    *next = Next::RESUME;
    return true;
  }
  gboolean has_next;
  {
    std::lock_guard<std::mutex> guard (PRIV (self)->index_lock);
    has_next = gst_rec_index_adaptor_has_next_block (self->rec_idx_adaptor);
  }
  if (has_next) {
    *next = Next::CHANGE;
    return true;
  }
  *end = recording_finished (self);
  /* the last block may have got its last data before the recording's stop */
  if (*end && reader_grew (reader)) {
    *end = false;
    *next = Next::RESUME;
    return true;
  }
  return false;
}

/* Ends playback where a change thread finds the end: the demuxer's own
 * EOS was kept from the streams, so every stream gets one. */
static void
end_from_thread (GstRecordingDemuxBin *self)
{
  if (!gst_recording_demux_bin_set_status (self, GST_RECORDING_DEMUX_BIN_STATUS_EOS))
    GST_INFO_OBJECT (self, "could not change to eos state");
  gst_recording_demux_bin_end_orphans (self, true);
}

/* The change thread: what follows the end of a reader's file (or the
 * start of a run whose first file was not there yet).  It waits at the
 * live edge with no lock held, then loads under the state lock. */
static gpointer
change_thread (gpointer data)
{
  ChangeRequest *request = static_cast<ChangeRequest *> (data);
  ReaderRef reader (request->reader);
  Next next = request->next;
  delete request;
  GstRecordingDemuxBin *self = reader->bin;
  gboolean success = FALSE, load_failed = FALSE, moved = FALSE, after_hole = FALSE;
  enum { LOADED, VOID, END, NO_DATA } outcome = VOID;
  const gint64 edge_deadline =
      g_get_monotonic_time () + (gint64) (PRIV (self)->live_edge_bound / GST_USECOND);

  GST_DEBUG_OBJECT (self, "function called");
  for (;;) {
    if (next == Next::WAIT) {
      set_edge_wait (self, true);
      bool end = false;
      while (!edge_has_more (self, reader.get (), &next, &end) && !end)
        if (!edge_sleep (self, reader.get (), Next::WAIT))
          break;
      if (end) {
        GST_INFO_OBJECT (self, "the recording is finished");
        outcome = END;
        break;
      }
      if (next == Next::WAIT) {
        outcome = VOID;
        break;
      }
    }

    GST_STATE_LOCK (self);
    /* void unless the reader is still the current one and waits for this:
     * a seek or the end of the run (the bin went to READY, maybe back
     * again) has made another reader current since */
    g_mutex_lock (&self->status_lock);
    const bool valid = request_valid_unlocked (self, reader.get (), next);
    g_mutex_unlock (&self->status_lock);
    if (!valid) {
      GST_STATE_UNLOCK (self);
      outcome = VOID;
      break;
    }
    if (next == Next::CHANGE && !moved) {
      std::lock_guard<std::mutex> guard (PRIV (self)->index_lock);
      gchar *location = gst_rec_index_adaptor_get_next_block (self->rec_idx_adaptor);
      moved = location != NULL;
      g_free (location);
      if (!moved) {
        GST_STATE_UNLOCK (self);
        /* the last block was a hole: what could be read has been played */
        outcome = after_hole ? END : LOADED;
        break;
      }
    }

    /* a block that the index lists while it is written may have no file,
     * or only part of its header, for a moment */
    bool incomplete = false;
    gchar *location = NULL;
    if (!GST_CLOCK_TIME_IS_VALID (self->rec_idx_adaptor->current_block_stop_stream_time)) {
      std::lock_guard<std::mutex> guard (PRIV (self)->index_lock);
      location = gst_rec_index_adaptor_get_current_block (self->rec_idx_adaptor);
    }
    if (location) {
      gint64 size;
      incomplete =
          gst_recording_demux_file_state (location, &size) == GST_RECORDING_DEMUX_FILE_INCOMPLETE;
      g_free (location);
    }
    if (incomplete) {
      GST_STATE_UNLOCK (self);
      g_mutex_lock (&self->status_lock);
      const bool follow = PRIV (self)->follow;
      g_mutex_unlock (&self->status_lock);
      if (!follow && g_get_monotonic_time () >= edge_deadline) {
        GST_INFO_OBJECT (self,
            "the block being written has no readable file within %" GST_TIME_FORMAT
            ": the end of what exists",
            GST_TIME_ARGS (PRIV (self)->live_edge_bound));
        outcome = next == Next::START ? NO_DATA : END;
        break;
      }
      set_edge_wait (self, true);
      if (!edge_sleep (self, reader.get (), next)) {
        outcome = VOID;
        break;
      }
      /* the index may have gone on meanwhile: the block is looked at anew */
      if (next == Next::CHANGE || next == Next::RESUME) {
        std::lock_guard<std::mutex> guard (PRIV (self)->index_lock);
        gst_rec_index_adaptor_seek_block (self->rec_idx_adaptor,
            self->rec_idx_adaptor->start_wallclock_time
                + self->rec_idx_adaptor->current_block_start_stream_time);
      }
      continue;
    }
    success = gst_recording_demux_bin_load_block_unlocked (self, FALSE, GST_CLOCK_TIME_NONE,
        &load_failed, next == Next::RESUME ? reader.get () : nullptr, next == Next::START);
    if (load_failed && next != Next::START) {
      /* A hole: the block's file is gone or unreadable.  Its reader (FAILED,
       * current) is where the next block is loaded from; the warning goes
       * out without the state lock. */
      const int error = errno;
      reader.reset (gst_recording_demux_bin_current_reader (self));
      GST_STATE_UNLOCK (self);
      gst_recording_demux_bin_post_hole (self, reader->location, reader->w0, reader->block_start,
          reader->block_stop, error);
      next = Next::CHANGE;
      moved = FALSE;
      after_hole = TRUE;
      load_failed = FALSE;
      continue;
    }
    GST_STATE_UNLOCK (self);
    outcome = LOADED;
    break;
  }

  /* errors are posted without the state lock: a bus handler may well
   * change the state straight away */
  int saved_errno = errno;
  switch (outcome) {
    case VOID:
      GST_INFO_OBJECT (self,
          "the end of reader %" G_GUINT64_FORMAT " is superseded; no file change",
          reader->generation);
      break;
    case END:
      end_from_thread (self);
      break;
    case NO_DATA:
      GST_ELEMENT_ERROR (self, RESOURCE, READ, ("The recording has no data yet."),
          ("the first block's file %s has no readable header within %" GST_TIME_FORMAT,
              reader->location, GST_TIME_ARGS (PRIV (self)->live_edge_bound)));
      break;
    case LOADED:
      if (load_failed) {
        errno = saved_errno;
        GST_ELEMENT_ERROR (self, RESOURCE, OPEN_READ, ("Could not load file."), GST_ERROR_SYSTEM);
      }
      if (!success) {
        errno = saved_errno;
        GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND, ("Could not change file."), GST_ERROR_SYSTEM);
      }
      break;
  }
  gst_object_unref (self);
  return NULL;
}
