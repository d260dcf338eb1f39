/* GstRecordingDemuxBin: plays one recording of the index, block after block,
 * as one continuous stream on "media_%02d" source pads. */
#ifndef __GST_RECORDING_DEMUX_BIN_H__
#define __GST_RECORDING_DEMUX_BIN_H__

#include <gst/gst.h>

#include "gstrecindexadaptor.h"
#include "gstrecordingmuxbin.h"     /* GstRecIndexAdaptorFactory */

G_BEGIN_DECLS

#define GST_TYPE_RECORDING_DEMUX_BIN (gst_recording_demux_bin_get_type ())
#define GST_RECORDING_DEMUX_BIN(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_RECORDING_DEMUX_BIN, GstRecordingDemuxBin))
#define GST_IS_RECORDING_DEMUX_BIN(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_RECORDING_DEMUX_BIN))

typedef struct _GstRecordingDemuxBin GstRecordingDemuxBin;
typedef struct _GstRecordingDemuxBinClass GstRecordingDemuxBinClass;

/* Ordered: the event probes compare against EOS. */
typedef enum
{
  GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED = 0,
  GST_RECORDING_DEMUX_BIN_STATUS_PREROLLED = 1,
  GST_RECORDING_DEMUX_BIN_STATUS_EOS = 2,
  GST_RECORDING_DEMUX_BIN_STATUS_STOPPED = 3,
  GST_RECORDING_DEMUX_BIN_STATUS_ERROR = 4
} GstRecordingDemuxBinStatus;

/* One output stream: demuxer pad -> multiqueue queue -> ghost pad.  Streams
 * outlive the demuxer's pads; a new file's pad is linked back into the
 * unlinked stream with equal caps. */
typedef struct
{
  GstPad *mq_sink_pad;          /* owned */
  GstPad *mq_src_pad;           /* owned */
  GstPad *ghost_pad;            /* owned, besides the bin's reference as its parent */
  GstCaps *demux_caps;          /* owned; caps of the pad that made the stream, or NULL */
  gulong block_probe_id;        /* on mq_src_pad, 0 = not blocked */
} MediaStream;

struct _GstRecordingDemuxBin
{
  GstBin parent;

  GstRecIndexAdaptor *rec_idx_adaptor;
  GstRecIndexAdaptorFactory adaptor_factory;

  /* the chain, children of the bin; valid while source_removed is FALSE */
  GstElement *filesrc;
  GstElement *demuxer;
  GstElement *multiqueue;
  GstElement *watchdog;

  /* Guards the chain's teardown, media_streams (appending and tearing
   * down; the state-change and seeking threads walk it without the lock,
   * since no stream is added or removed while they run) and
   * stop_seek_event (set by a file change, taken by the first data of the
   * new file).  Taken after the state lock; never held together with
   * status_lock, nor while adding pads, posting or sending a seek. */
  GMutex stream_lock;
  /* signalled with status_lock held on every accepted status change */
  GCond status_cond;
  gboolean first_data_probe_attached;
  GstEvent *stop_seek_event;
  GPtrArray *media_streams;     /* of MediaStream; index = stream number */
  gboolean control_probe_attached;
  gboolean source_removed;
  /* Guards status, the four property fields and the timeout.  Taken after
   * the state lock; never held together with stream_lock, nor while
   * setting a child's property, posting or emitting. */
  GMutex status_lock;
  GstRecordingDemuxBinStatus status;
  gboolean seek_pending;
  guint32 last_seek_seqnum;
  gboolean last_seek_result;
  /* wall-clock times; written under the state lock, or in the demuxer's
   * streaming thread (seek_start, segment_anchor_time), which a seek's
   * file change stops before it sets them for the new file; read without
   * a lock by queries */
  GstClockTime recording_start_wallclock_time;
  GstClockTime seek_start;
  GstClockTime seek_stop;
  GstClockTime segment_anchor_time;
  gulong no_more_pads_handler;

  /* properties, under status_lock */
  gchar *recording_id;
  gchar *disk_id;
  guint64 max_queue_time;
  gint64 timeout;

  /*< private >*/
  gpointer priv;
};

struct _GstRecordingDemuxBinClass
{
  GstBinClass parent_class;
};

GType gst_recording_demux_bin_get_type (void);

/* Reachable for tests of the status machine and the watchdog timeout. */
const gchar *status_name (GstRecordingDemuxBinStatus status);
gboolean gst_recording_demux_bin_set_status_unlocked (GstRecordingDemuxBin * self,
    GstRecordingDemuxBinStatus status);
gboolean gst_recording_demux_bin_set_status (GstRecordingDemuxBin * self,
    GstRecordingDemuxBinStatus status);
GstRecordingDemuxBinStatus gst_recording_demux_bin_get_status (GstRecordingDemuxBin * self);
void gst_recording_demux_bin_adjust_timeout_to_fps (GstRecordingDemuxBin * self,
    GstCaps * caps);
void gst_recording_demux_bin_block_pads (GstRecordingDemuxBin * self, gboolean block);

/* Rewrites a SEGMENT event into recording time; FALSE leaves it as it is. */
gboolean translate_newsegment_event (GstRecordingDemuxBin * self, GstEvent ** event);
/* downstream event probes on the demuxer's pads, data = the bin */
GstPadProbeReturn event_probe (GstPad * pad, GstPadProbeInfo * info, gpointer data);
GstPadProbeReturn event_probe_control (GstPad * pad, GstPadProbeInfo * info, gpointer data);

/* Loads the next block, or with seek_pending the block holding seek_start,
 * into the chain; the caller holds the bin's state lock.  With
 * load_failed the new file could not be loaded, which the caller reports
 * once the state lock is released. */
void gst_recording_demux_bin_change_file_unlocked (GstRecordingDemuxBin * self,
    gboolean * success, gboolean * load_failed);

/* Serves a seek in recording time (the event stays the caller's); the
 * element's send_event and the ghost pads' event function end here. */
gboolean gst_recording_demux_bin_perform_seek (GstRecordingDemuxBin * self, GstEvent * event);

G_END_DECLS

#endif /* __GST_RECORDING_DEMUX_BIN_H__ */
