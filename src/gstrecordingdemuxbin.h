/* GstRecordingDemuxBin: plays one recording of the index, block after block,
 * as one continuous stream on "media_%02d" source pads. */
#ifndef __GST_RECORDING_DEMUX_BIN_H__
#define __GST_RECORDING_DEMUX_BIN_H__

#include <gst/gst.h>

#include "gstrecindexadaptor.h" /* GstRecIndexAdaptor, GstRecIndexAdaptorFactory */

G_BEGIN_DECLS

#define GST_TYPE_RECORDING_DEMUX_BIN (gst_recording_demux_bin_get_type ())
#define GST_RECORDING_DEMUX_BIN(obj)                                                               \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_RECORDING_DEMUX_BIN, GstRecordingDemuxBin))
#define GST_IS_RECORDING_DEMUX_BIN(obj)                                                            \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_RECORDING_DEMUX_BIN))

typedef struct _GstRecordingDemuxBin GstRecordingDemuxBin;
typedef struct _GstRecordingDemuxBinClass GstRecordingDemuxBinClass;

/* Ordered: the event probes compare against EOS. */
typedef enum {
  GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED = 0,
  GST_RECORDING_DEMUX_BIN_STATUS_PREROLLED = 1,
  GST_RECORDING_DEMUX_BIN_STATUS_EOS = 2,
  GST_RECORDING_DEMUX_BIN_STATUS_STOPPED = 3,
  GST_RECORDING_DEMUX_BIN_STATUS_ERROR = 4
} GstRecordingDemuxBinStatus;

/* One output stream: demuxer pad -> multiqueue queue -> ghost pad.  Streams
 * outlive the demuxer's pads; a new file's pad is linked back into the
 * unlinked stream with equal caps. */
typedef struct {
  GstPad *mq_sink_pad; /* owned */
  GstPad *mq_src_pad; /* owned */
  GstPad *ghost_pad; /* owned, besides the bin's reference as its parent */
  GstCaps *demux_caps; /* owned; caps of the pad that made the stream, or NULL */
  gulong block_probe_id; /* on mq_src_pad, 0 = not blocked */
} MediaStream;

struct _GstRecordingDemuxBin {
  GstBin parent;

  /* Lock contracts.  The state lock (GST_STATE_LOCK) serialises state
   * changes, seeks and block loads; below it stream_lock or status_lock,
   * never both, and neither while posting, adding pads or emitting.  The
   * per-block state (phase, generation, probes) is the block reader's, in
   * gstrecordingdemuxbin-private.h. */

  /* the open recording, from NULL->READY to the next NULL->READY or
   * finalize; replaced under the state lock */
  GstRecIndexAdaptor *rec_idx_adaptor;
  /* makes the adaptor; set by the application (tests) before NULL->READY */
  GstRecIndexAdaptorFactory adaptor_factory;

  /* the chain, children of the bin; set and cleared under the state lock
   * and stream_lock, valid while source_removed is FALSE */
  GstElement *filesrc;
  GstElement *demuxer;
  GstElement *multiqueue;
  GstElement *watchdog;

  /* Guards the chain pointers above at build and teardown, media_streams
   * (appended by the demuxer's streaming thread, walked by others through
   * a copy taken under it, torn down under the state lock) and
   * source_removed. */
  GMutex stream_lock;
  /* broadcast with status_lock held on every status change and every move
   * of the current reader's phase */
  GCond status_cond;
  /* TRUE while the current reader's first-data probe is on its pad;
   * written under status_lock by the reader code only */
  gboolean first_data_probe_attached;
  /* always NULL: a stop in a later block is the reader's clip time, set
   * when that block is loaded (kept for the instance layout) */
  GstEvent *stop_seek_event;
  GPtrArray *media_streams; /* of MediaStream; index = stream number */
  /* TRUE once the current reader has its control pad (the first pad its
   * demuxer announced); written under status_lock by the reader code only */
  gboolean control_probe_attached;
  gboolean source_removed;
  /* Guards status, the current reader's phase, seek_stop,
   * segment_anchor_time, the four property fields and the timeout. */
  GMutex status_lock;
  GstRecordingDemuxBinStatus status;
  /* TRUE while a seek loads its block; under the state lock */
  gboolean seek_pending;
  /* the last seek event served and its result; under the state lock */
  guint32 last_seek_seqnum;
  gboolean last_seek_result;
  /* wall-clock times.  recording_start_wallclock_time: written at
   * NULL->READY under the state lock.  seek_start: the last seek's target,
   * NONE without one; under the state lock.  seek_stop and
   * segment_anchor_time: under status_lock (the anchor is set by the first
   * segment of a run's block, in its streaming thread, and by a seek) */
  GstClockTime recording_start_wallclock_time;
  GstClockTime seek_start;
  GstClockTime seek_stop;
  GstClockTime segment_anchor_time;
  /* the demuxer's "no-more-pads" handler, for the chain's lifetime; under
   * the state lock */
  gulong no_more_pads_handler;

  /* properties, under status_lock */
  gchar *recording_id;
  gchar *disk_id;
  guint64 max_queue_time;
  gint64 timeout;

  /*< private >*/
  gpointer priv;
};

struct _GstRecordingDemuxBinClass {
  GstBinClass parent_class;
};

GType gst_recording_demux_bin_get_type (void);

/* Reachable for tests of the status machine and the watchdog timeout. */
const gchar *status_name (GstRecordingDemuxBinStatus status);
gboolean gst_recording_demux_bin_set_status_unlocked (GstRecordingDemuxBin *self,
    GstRecordingDemuxBinStatus status);
gboolean
gst_recording_demux_bin_set_status (GstRecordingDemuxBin *self, GstRecordingDemuxBinStatus status);
GstRecordingDemuxBinStatus gst_recording_demux_bin_get_status (GstRecordingDemuxBin *self);
void gst_recording_demux_bin_adjust_timeout_to_fps (GstRecordingDemuxBin *self, GstCaps *caps);
void gst_recording_demux_bin_block_pads (GstRecordingDemuxBin *self, gboolean block);

/* Downstream event probes on the demuxer's pads, data = the bin: the
 * control pad (the first of each file) decides what the file's end means;
 * on the others an EOS passes only once playback has ended. */
GstPadProbeReturn event_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data);
GstPadProbeReturn event_probe_control (GstPad *pad, GstPadProbeInfo *info, gpointer data);

/* Serves a seek in recording time (the event stays the caller's); the
 * element's send_event and the ghost pads' event function end here. */
gboolean gst_recording_demux_bin_perform_seek (GstRecordingDemuxBin *self, GstEvent *event);

G_END_DECLS

#endif /* __GST_RECORDING_DEMUX_BIN_H__ */
