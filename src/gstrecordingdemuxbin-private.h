/* recordingdemuxbin inside: what its source files share, and the hooks its
 * tests use.  C++ only.
 *
 * Threads and locks
 * - application threads: state changes, seeks, queries, properties;
 * - the demuxer's streaming thread: "pad-added", the reader's probes;
 * - a change thread per block change, started at a file's end;
 * - the index's stop thread: the stop callback.
 * GST_STATE_LOCK of the bin serialises state changes, seeks and block
 * loads: only its holder drives the children or replaces the reader.
 * Below it stream_lock or status_lock, never both; innermost index_lock
 * (the adaptor's block iterator), which status_lock holds around it where
 * the index moves together with a reader's phase.  None of these is held
 * while posting, adding pads, emitting or sending events downstream.
 */
#ifndef __GST_RECORDING_DEMUX_BIN_PRIVATE_H__
#define __GST_RECORDING_DEMUX_BIN_PRIVATE_H__

#include "gstrecordingdemuxbin.h"
#include "gstrecordingdemuxbin-time.h"

#include <atomic>
#include <mutex>
#include <vector>

GST_DEBUG_CATEGORY_EXTERN (gst_recording_demux_bin_debug);

namespace recdemux {

/* The phases of one loaded block.  Guarded by the bin's status_lock;
 * every move broadcasts status_cond.
 *
 *   AWAITING_DATA -> PRIMED     first buffer of a seek's block: held at
 *                               the demuxer until the seek has placed it
 *   AWAITING_DATA -> PLAYING    first buffer
 *   PRIMED        -> PLAYING    first buffer after the seek's flush, or
 *                               the seek let the held one go
 *   PRIMED,
 *   PLAYING       -> SEEKING    a seek to a time in this block moves the
 *                               running demuxer; what the file's end sends
 *                               meanwhile is void
 *   SEEKING       -> PLAYING    the demuxer's first segment of that seek,
 *                               or the seek returned
 *   AWAITING_DATA,
 *   PLAYING       -> ENDED      the control pad's EOS, a next block to load
 *   AWAITING_DATA -> FAILED     the file could not be started
 *   any           -> RETIRED    another reader took the chain, or the run
 *                               ended (PAUSED->READY)
 *
 * What a reader's pads deliver once it is RETIRED is void: its EOS starts
 * no change, its first buffer signals nothing, its buffers are dropped. */
enum class Phase { AWAITING_DATA, PRIMED, PLAYING, SEEKING, ENDED, FAILED, RETIRED };

const char *phase_name (Phase phase);

/* One block file in the chain: the bin's filesrc, watchdog and demuxer
 * serve one reader at a time, from the load that made it until the next
 * load retires it.  Shared by the bin (current reader) and the probes and
 * change threads it gave a reference to. */
struct Reader {
  std::atomic<int> refs{1};
  /* fixed at creation */
  GstRecordingDemuxBin *bin = nullptr; /* not owned: the bin outlives its children's pads */
  guint64 generation = 0;
  GstClockTime w0 = GST_CLOCK_TIME_NONE; /* recording's wall-clock start */
  GstClockTime block_start = 0; /* from w0 */
  GstClockTime block_stop = GST_CLOCK_TIME_NONE; /* from w0; NONE: open block */
  /* under status_lock */
  /* its segments set the run's anchor: fixed at creation, and set by a
   * seek within the block */
  bool starts_run = false;
  Phase phase = Phase::AWAITING_DATA;
  guint32 seeking_seqnum = GST_SEQNUM_INVALID; /* the seek of SEEKING */
  bool hold_first = false; /* a seek waits to place the demuxer first */
  GstPad *first_pad = nullptr; /* owned until retired; where the first-data probe sits */
  gulong first_probe = 0; /* 0: none (yet, or any more) */
  /* demuxer streaming thread only (pad-added) */
  guint pads = 0;
  /* file time from which buffers are dropped; written under the state
   * lock, read by the buffer probe */
  std::atomic<guint64> clip{GST_CLOCK_TIME_NONE};
  /* mirrors phase == RETIRED for the per-buffer probe */
  std::atomic<bool> retired{false};
  /* fixed at creation: the block's file, whether the block was still being
   * written (no stop in the index) and the file's size then */
  gchar *location = nullptr; /* owned */
  bool open_at_load = false;
  gint64 size_at_load = -1;
  /* a run's first block whose file had no header yet: its chain is
   * started by a change thread once the file is readable */
  bool deferred = false;
  /* Resuming a block that grew.  Per demuxer pad, in announce order: the
   * timestamp of the last buffer let through (or skipped), and for a
   * reader that reads a block again, the one to skip up to; a pad with
   * nothing to skip drops what lies before @floor, the file time its
   * first reader started at.  Under tracks_lock (the streaming thread
   * writes, the change thread reads once the file has ended). */
  GstClockTime floor = 0;
  std::mutex tracks_lock;
  std::vector<GstClockTime> last_pts;
  std::vector<GstClockTime> skip_to;
};

Reader *reader_ref (Reader *reader);
void reader_unref (Reader *reader);

struct ReaderRef {
  Reader *r = nullptr;
  ReaderRef () = default;
  explicit ReaderRef (Reader *reader) : r (reader) {}
  ReaderRef (const ReaderRef &) = delete;
  ReaderRef &operator= (const ReaderRef &) = delete;
  ~ReaderRef ()
  {
    if (r)
      reader_unref (r);
  }
  Reader *operator->() const { return r; }
  Reader *get () const { return r; }
  /* takes @reader's reference */
  void reset (Reader *reader)
  {
    if (r)
      reader_unref (r);
    r = reader;
  }
};

} // namespace recdemux

/* What the bin keeps beyond the fixed instance fields. */
struct GstRecordingDemuxBinPrivate {
  /* The current reader, one reference, NULL without a run.  Replaced only
   * by the state-lock holder, with status_lock held: readable under
   * either. */
  recdemux::Reader *reader = nullptr;
  /* generation of the last reader made; under the state lock */
  guint64 generation = 0;
  /* bumped whenever the watchdog's wanted timeout changes, so that a thread
   * that applied an older value applies again; under status_lock */
  guint64 watchdog_generation = 0;
  /* seqnum of the segment that set segment_anchor_time last (a seek's
   * own, once its segment has passed); under status_lock */
  guint32 anchor_seqnum = GST_SEQNUM_INVALID;
  /* the watchdog is off while playback has ended, whatever "timeout" says;
   * under status_lock */
  bool watchdog_disarmed = false;
  /* wall-clock start of the recording's first block, to play again from
   * there; under the state lock */
  GstClockTime first_block_wallclock = GST_CLOCK_TIME_NONE;
  /* the chain has been to PAUSED since it was built; under the state lock */
  bool started = false;
  /* the bin announces "no-more-pads" once per run: set at READY->PAUSED,
   * taken by the first "no-more-pads" of the demuxer */
  std::atomic<bool> announce_pads{false};
  /* Serialises the moves of the adaptor's block iterator and the readers
   * of its current block; innermost, never held across a child's state
   * change. */
  std::mutex index_lock;
  /* test hooks: how long a seek waits for its block's first data, and how
   * long a child may take for an asynchronous state change */
  GstClockTime first_data_bound = 10 * GST_SECOND;
  GstClockTime child_state_bound = 10 * GST_SECOND;
  /* how long a block that the index lists, still being written, may show
   * no readable file before it counts as the end of what exists; and how
   * often a wait at the live edge looks at the index and the file (test
   * hooks) */
  GstClockTime live_edge_bound = 5 * GST_SECOND;
  GstClockTime edge_poll = 50 * GST_MSECOND;
  /* "follow"; under status_lock */
  bool follow = false;
  /* READY->PAUSED is asynchronous until the first file's streams have
   * their pads and first data: async_pending under the object lock, the
   * rest under status_lock.  preroll_watch mirrors "a preroll is being
   * watched" for the per-buffer probe. */
  bool async_pending = false;
  std::atomic<bool> preroll_watch{false};
  bool preroll_known = false; /* the first file's pads are all there */
  std::vector<guint> preroll_expected; /* streams the first file feeds */
  std::vector<bool> preroll_seen; /* per stream: data or an end went out */
};

#define PRIV(self) (static_cast<GstRecordingDemuxBinPrivate *> ((self)->priv))

/* Test hooks: shorter bounds for the waits above. */
void gst_recording_demux_bin_set_bounds (GstRecordingDemuxBin *self, GstClockTime first_data,
    GstClockTime child_state);
void gst_recording_demux_bin_set_live_edge_bound (GstRecordingDemuxBin *self, GstClockTime bound,
    GstClockTime poll);

/* ---- element (gstrecordingdemuxbin.cpp) ---- */
void gst_recording_demux_bin_apply_watchdog_timeout (GstRecordingDemuxBin *self);
void gst_recording_demux_bin_set_timeout_unlocked (GstRecordingDemuxBin *self, gint64 timeout);
gboolean gst_recording_demux_bin_playback_has_ended (GstRecordingDemuxBinStatus status);
/* The preroll: a stream has sent its first data or its end; the first
 * file's pads are all there (the streams it feeds); the preroll ends
 * whatever else happened (an end, an error, a stop). */
void gst_recording_demux_bin_preroll_stream (GstRecordingDemuxBin *self, guint stream);
void
gst_recording_demux_bin_preroll_expect (GstRecordingDemuxBin *self, std::vector<guint> streams);
void gst_recording_demux_bin_preroll_done (GstRecordingDemuxBin *self);
/* Ends playback at once: EOS after what the streams hold, no further
 * block (an EOS event of the application). */
void gst_recording_demux_bin_request_eos (GstRecordingDemuxBin *self);
/* A block whose file cannot be read: the element warning that names it
 * and its times (recording time, wall clock in the debug text). */
void gst_recording_demux_bin_post_hole (GstRecordingDemuxBin *self, const gchar *location,
    GstClockTime w0, GstClockTime block_start, GstClockTime block_stop, int error);
/* URI handler (gstrecordingdemuxbin-uri.cpp) */
void gst_recording_demux_bin_uri_handler_init (gpointer g_iface, gpointer iface_data);

/* ---- streams (gstrecordingdemuxbin-streams.cpp) ---- */
/* Flushes every stream, or with @unlinked_only those that no pad of the
 * demuxer feeds (whose flush does not come from the demuxer). */
void gst_recording_demux_bin_streams_flush (GstRecordingDemuxBin *self, gboolean start,
    bool unlinked_only = false);
/* Before a flush of the streams: see the definition. */
void gst_recording_demux_bin_streams_keep_stream_start (GstRecordingDemuxBin *self);
/* Whether every stream that the demuxer feeds has its stream-start and
 * caps out of the multiqueue: a flush can then no longer lose them (a
 * multiqueue drops a sticky event that its thread is pushing as the flush
 * comes, and the demuxer does not send it again). */
bool gst_recording_demux_bin_streams_heads_out (GstRecordingDemuxBin *self);
void gst_recording_demux_bin_streams_set_active (GstRecordingDemuxBin *self, gboolean active);
/* Ends the streams that no pad of the last file fed; with @all every
 * stream (an end that the bin decides, not the demuxer). */
void gst_recording_demux_bin_end_orphans (GstRecordingDemuxBin *self, bool all = false);
/* The streams the demuxer feeds now, by number. */
std::vector<guint> gst_recording_demux_bin_linked_streams (GstRecordingDemuxBin *self);
void gst_recording_demux_bin_free_streams (GstRecordingDemuxBin *self, GPtrArray *streams);
void gst_recording_demux_bin_demuxer_pad_added (GstElement *demuxer, GstPad *pad, gpointer data);
void gst_recording_demux_bin_demuxer_no_more_pads (GstElement *demuxer, gpointer data);

/* ---- block reader (gstrecordingdemuxbin-reader.cpp) ---- */
/* Makes a reader for the index's current block the current one (the one
 * before must be retired); the caller holds the state lock. */
void gst_recording_demux_bin_new_reader (GstRecordingDemuxBin *self, bool starts_run,
    bool hold_first, const gchar *location, recdemux::Reader *resume_from = nullptr);
/* Retires the current reader, if any; the caller holds the state lock. */
void gst_recording_demux_bin_retire_reader (GstRecordingDemuxBin *self);
/* The current reader with a reference of its own, or NULL. */
recdemux::Reader *gst_recording_demux_bin_current_reader (GstRecordingDemuxBin *self);
/* Puts the reader's probes on a pad of its demuxer. */
void gst_recording_demux_bin_reader_attach (GstRecordingDemuxBin *self, recdemux::Reader *reader,
    GstPad *pad);
/* Points the chain, under a new reader, at the block that holds wall-clock
 * @target (@seeking), or at the index's current block: read again after
 * @resume_from (a block that grew), or a run's first block (@starts_run);
 * the caller holds the state lock.  With @load_failed the file could not
 * be started, which the caller reports once the state lock is released. */
gboolean gst_recording_demux_bin_load_block_unlocked (GstRecordingDemuxBin *self, gboolean seeking,
    GstClockTime target, gboolean *load_failed, recdemux::Reader *resume_from = nullptr,
    bool starts_run = false);
/* The run's first block, whose file is not readable yet: the chain waits
 * for it (READY->PAUSED, the state lock held). */
void gst_recording_demux_bin_defer_start (GstRecordingDemuxBin *self);
/* Lets a held first buffer go (a seek that gave up or failed). */
void gst_recording_demux_bin_reader_release (GstRecordingDemuxBin *self, recdemux::Reader *reader);
/* Waits, with status_lock held, until @reader has left AWAITING_DATA (with
 * @or_status_set: or the status is no longer UNPREROLLED), playback was
 * stopped or failed, or the bound for first data passed. */
void gst_recording_demux_bin_wait_for_data_unlocked (GstRecordingDemuxBin *self,
    recdemux::Reader *reader, bool or_status_set);
/* Makes the block that holds wall-clock @target the index's current one. */
gboolean gst_recording_demux_bin_seek_index (GstRecordingDemuxBin *self, GstClockTime target);
/* Sets the stop (wall clock, NONE for none) on the current reader. */
void gst_recording_demux_bin_reader_set_stop (GstRecordingDemuxBin *self, recdemux::Reader *reader,
    GstClockTime stop_wallclock);
GstStateChangeReturn gst_recording_demux_bin_set_child_state (GstRecordingDemuxBin *self,
    GstElement *element, GstState state);

/* ---- seeking (gstrecordingdemuxbin-seek.cpp) ---- */
gboolean gst_recording_demux_bin_send_event (GstElement *element, GstEvent *event);
gboolean gst_recording_demux_bin_pad_event (GstPad *pad, GstObject *parent, GstEvent *event);

/* ---- queries (gstrecordingdemuxbin-query.cpp) ---- */
/* Position, duration and segment in recording time; @pad is NULL for a
 * query of the element. */
gboolean gst_recording_demux_bin_query (GstRecordingDemuxBin *self, GstPad *pad, GstQuery *query);
gboolean gst_recording_demux_bin_pad_query (GstPad *pad, GstObject *parent, GstQuery *query);
/* the bin's own default for the queries it does not answer */
gboolean gst_recording_demux_bin_parent_query (GstRecordingDemuxBin *self, GstQuery *query);

#endif /* __GST_RECORDING_DEMUX_BIN_PRIVATE_H__ */
