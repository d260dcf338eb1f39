/* What the files of recordingmuxbin share and nothing else sees: the
 * private part of the instance, the streams' records beyond their public
 * fields, and the functions one file calls in another.  C++ only. */
#ifndef __GST_RECORDING_MUX_BIN_INTERNAL_H__
#define __GST_RECORDING_MUX_BIN_INTERNAL_H__

#include "gstrecordingmuxbin.h"
#include "gstrecordingutils.h"

#include <atomic>
#include <cstddef>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

GST_DEBUG_CATEGORY_EXTERN (gst_recording_mux_bin_debug);

#define DEFAULT_ACTION_NAME "DefaultAction"
#define DEFAULT_RULE_NAME "DefaultRule"


/* Where the bin is with a block that met a full disk. */
enum DiskRetry {
  DISK_RETRY_NONE,
  /* a clean-up is making room */
  DISK_RETRY_CLEANING,
  /* the chain is down; the first stream's next keyframe opens the block
   * again */
  DISK_RETRY_READY
};

/* What the bin keeps beyond the fixed instance fields. */
struct GstRecordingMuxBinPrivate {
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
  /* A full disk on a disk whose policy limits space gets one clean-up and
   * one more try of the block before the recording ends: the sink's error
   * waits in held_error and is posted only if the try cannot be made; the
   * generation tells the clean-up's answer for this failure from a stale
   * one; the open block is such a try (a second failure ends the
   * recording); failed_at is where the data let in ended.  Guarded by
   * lock. */
  DiskRetry retry = DISK_RETRY_NONE;
  guint retry_generation = 0;
  bool retried_block = false;
  GstMessage *held_error = nullptr;
  GstClockTime failed_at = GST_CLOCK_TIME_NONE;
  /* when the retry became ready (monotonic µs) */
  gint64 retry_ready_us = 0;
  /* the failed block's file and its size when the write failed: what the
   * sink writes out after that, as it closes, would follow a gap */
  std::string failed_file;
  gint64 failed_size = -1;
  /* The write-through: the streams' chains compare their buffer's time
   * with when the sink last handed its data to the kernel and, once
   * SINK_FLUSH_US has passed, put a probe on the sink's pad (flush_armed)
   * that makes the sink write out after the next buffer and is gone after
   * the one behind it (flush_writing, only in the probe, which the pad's
   * stream lock serialises).  No probe sits on the sink's pad otherwise. */
  std::atomic<gint64> last_flush_us{0};
  std::atomic<bool> flush_armed{false};
  bool flush_writing = false;
  /* the sink's pad, from NULL->READY to READY->NULL */
  GstPad *sink_pad = nullptr;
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
  /* pads requested in NULL, whose streams NULL->READY makes; one
   * reference each, guarded by lock */
  std::vector<GstPad *> waiting_ghosts;
  /* the bin is in NULL, not on its way there: a pad request waits for its
   * chain (while READY->NULL tears the chain down, requests fail); guarded
   * by lock */
  bool in_null = true;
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
    for (GstPad *pad : waiting_ghosts)
      gst_object_unref (pad);
    if (held_error)
      gst_message_unref (held_error);
    g_cond_clear (&watch_cond);
    g_mutex_clear (&chain_lock);
  }
};


/* A stream record with what only this file keeps of a stream.  The segment
 * and the frame duration come from the events that pass the stream's ghost
 * pad and are read by its buffers: both happen in the stream's streaming
 * thread, serialised by the pad's stream lock, so they need no lock of
 * ours. */
struct RecordingBinStreamState {
  RecordingBinStream pub{}; /* first: handed out as a RecordingBinStream */
  GstRecordingMuxBin *bin = nullptr;
  GstSegment segment;
  /* of a frame from the caps' frame rate, GST_CLOCK_TIME_NONE without one;
   * atomic: the silence watch reads it too */
  std::atomic<GstClockTime> frame_duration{GST_CLOCK_TIME_NONE};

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
  /* The sieve's src pad of the stream (one reference), and whether it is
   * linked to a muxer pad.  A stream that has delivered nothing yet (a pad
   * requested while a file was open, one the start barrier gave up on) is
   * not: its track would be in no header, and the muxer refuses caps that
   * come after it.  The chain's cycle links it once it delivers.  Guarded
   * by lock. */
  GstPad *sieve_src = nullptr;
  bool muxer_linked = false;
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
static_assert (std::is_standard_layout<RecordingBinStreamState>::value, "stream record layout");
static_assert (offsetof (RecordingBinStreamState, pub) == 0, "stream record layout");

static inline RecordingBinStreamState *
stream_state (RecordingBinStream *stream)
{
  return reinterpret_cast<RecordingBinStreamState *> (stream);
}

/* Every decision of the bin is taken in running time: upstream elements
 * may put their buffers on any segment (an H.264 encoder starts its
 * segment at 1000 hours so that decode times never go negative), while
 * running time starts at 0 for every stream alike, as the muxer sees it.
 * A buffer without a timestamp, or outside its segment, has no running
 * time. */
static inline GstClockTime
gst_recording_mux_bin_stream_running_time (const RecordingBinStreamState *state, GstClockTime pts)
{
  if (!GST_CLOCK_TIME_IS_VALID (pts) || state->segment.format != GST_FORMAT_TIME)
    return GST_CLOCK_TIME_NONE;
  return gst_segment_to_running_time (&state->segment, GST_FORMAT_TIME, pts);
}

#define PRIV(self) (static_cast<GstRecordingMuxBinPrivate *> ((self)->priv))

/* Every move of a file change's phase and of a stream's presence goes
 * through these, so that the courses are checked in one place. */
static inline void
gst_recording_mux_bin_set_phase_unlocked (GstRecordingMuxBin *self, ChangePhase phase)
{
  if (!gst_recording_change_phase_move_allowed (PRIV (self)->phase, phase))
    g_error ("file change phase cannot go from %d to %d", (int) PRIV (self)->phase, (int) phase);
  PRIV (self)->phase = phase;
}

static inline void
gst_recording_mux_bin_set_presence_unlocked (RecordingBinStreamState *state,
    StreamPresence presence)
{
  if (!gst_recording_presence_move_allowed (state->presence, presence))
    g_error ("stream presence cannot go from %d to %d", (int) state->presence, (int) presence);
  state->presence = presence;
}

/* marks on the sieve's sink pads (a stream's real end), on the bin's own
 * EOS events, and on ghost pads whose stream is in the index */
extern GQuark gst_recording_mux_bin_eos_quark;
extern GQuark gst_recording_mux_bin_artificial_quark;
extern GQuark gst_recording_mux_bin_registered_quark;

/* gstrecordingmuxbin-streams.cpp */
void recording_bin_stream_destroy (gpointer data);
RecordingBinStream *gst_recording_mux_bin_first_stream_unlocked (GstRecordingMuxBin *self);
/* the stream fed by upstream pad @peer */
RecordingBinStream *
gst_recording_mux_bin_stream_for_peer_unlocked (GstRecordingMuxBin *self, GstPad *peer);
GstPad *gst_recording_mux_bin_request_new_pad (GstElement *element, GstPadTemplate *templ,
    const gchar *name, const GstCaps *caps);
void gst_recording_mux_bin_release_pad (GstElement *element, GstPad *pad);
/* enters the audio streams whose bitrate has been measured so far */
void gst_recording_mux_bin_register_measured_unlocked (GstRecordingMuxBin *self);
/* makes the streams of the pads requested in NULL, once the chain exists */
gboolean gst_recording_mux_bin_wire_waiting_pads_unlocked (GstRecordingMuxBin *self);
/* links into the muxer, which is in NULL, the streams that deliver and are
 * not linked yet, and unlinks those that have never delivered; called
 * without lock */
void gst_recording_mux_bin_relink_streams (GstRecordingMuxBin *self);
/* the silence watch's thread, from READY->PAUSED to PAUSED->READY */
void gst_recording_mux_bin_start_watch (GstRecordingMuxBin *self);
void gst_recording_mux_bin_stop_watch (GstRecordingMuxBin *self);

/* gstrecordingmuxbin-change.cpp */
void
gst_recording_mux_bin_set_write_state_unlocked (GstRecordingMuxBin *self, RecEntryWriteState state);
gboolean gst_recording_mux_bin_recording_block_finish_unlocked (GstRecordingMuxBin *self,
    GstClockTime stop_time);
gboolean gst_recording_mux_bin_recording_entry_finish_unlocked (GstRecordingMuxBin *self,
    GstClockTime stop_time);
/* the first stream's thread past the barrier creates the recording */
gboolean gst_recording_mux_bin_start_recording_unlocked (GstRecordingMuxBin *self);
gboolean gst_recording_mux_bin_split_unlocked (GstRecordingMuxBin *self, RecordingBinStream *stream,
    GstClockTime running_time, GstClockTime duration, GstClockTime frame_duration, gboolean delta,
    const gchar **error);
void gst_recording_mux_bin_finish_after_sink_failure_unlocked (GstRecordingMuxBin *self);
/* The full-disk retry.  hold_error: from the bus handler, with lock, for
 * the sink's first error; TRUE when the error is held and a clean-up is to
 * be asked for with request_retry_cleanup (without lock).  retry_block: in
 * the first stream's thread at a keyframe once the retry is ready; TRUE
 * when the new block is open.  give_up: the error to post (NULL if none is
 * held) when the retry cannot be made. */
/* The failed block's file as its sink's failed write left it, noted by the
 * bus handler; cut back to that once the sink is down (without lock). */
void gst_recording_mux_bin_note_failed_file_unlocked (GstRecordingMuxBin *self,
    GstRecIndexAdaptor *adaptor);
void gst_recording_mux_bin_cut_failed_file (GstRecordingMuxBin *self);
gboolean gst_recording_mux_bin_hold_error_unlocked (GstRecordingMuxBin *self, GstMessage *error,
    GstRecIndexAdaptor *adaptor);
void
gst_recording_mux_bin_request_retry_cleanup (GstRecordingMuxBin *self, GstRecIndexAdaptor *adaptor);
gboolean
gst_recording_mux_bin_retry_block_unlocked (GstRecordingMuxBin *self, GstClockTime timestamp);
GstMessage *gst_recording_mux_bin_give_up_retry_unlocked (GstRecordingMuxBin *self);
/* the bin's own EOS, which ends a track of a file, not the stream */
/* Every SINK_FLUSH_US, from a stream's chain at @now (monotonic µs): makes
 * the sink hand what it holds to the kernel after its next buffer. */
void gst_recording_mux_bin_arm_write_through (GstRecordingMuxBin *self, gint64 now);
GstEvent *gst_recording_mux_bin_own_eos (void);
/* caller holds chain_lock, not lock */
gboolean gst_recording_mux_bin_set_chain_state (GstRecordingMuxBin *self, GstState state);

#endif /* __GST_RECORDING_MUX_BIN_INTERNAL_H__ */
