/* GstRecordingMuxBin: records live streams into a sequence of Matroska files
 * (blocks) and lists them in the recording index. */
#ifndef __GST_RECORDING_MUX_BIN_H__
#define __GST_RECORDING_MUX_BIN_H__

#include <gst/gst.h>

#include "gstrecindexadaptor.h"

G_BEGIN_DECLS

#define GST_TYPE_RECORDING_MUX_BIN (gst_recording_mux_bin_get_type ())
#define GST_RECORDING_MUX_BIN(obj)                                                                 \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_RECORDING_MUX_BIN, GstRecordingMuxBin))
#define GST_IS_RECORDING_MUX_BIN(obj)                                                              \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_RECORDING_MUX_BIN))

typedef struct _GstRecordingMuxBin GstRecordingMuxBin;
typedef struct _GstRecordingMuxBinClass GstRecordingMuxBinClass;

/* How far the recording's index entry has got.  Its moves:
 *   NONE -> CREATED            the recording is created in the index
 *   CREATED, BLOCK_FINISHED -> BLOCK_CREATED   a block is opened
 *   BLOCK_CREATED -> BLOCK_FINISHED            the block is finished
 *   CREATED, BLOCK_FINISHED -> FINISHED        the entry is finished
 *   any but FINISHED -> ERROR  an index operation or the setup failed
 *   any -> NONE                a new recording (NULL->READY, READY->PAUSED)
 * Nothing leaves FINISHED or ERROR but the next recording. */
typedef enum {
  REC_ENTRY_NONE = 0,
  REC_ENTRY_CREATED = 1,
  REC_ENTRY_BLOCK_CREATED = 2,
  REC_ENTRY_BLOCK_FINISHED = 3,
  REC_ENTRY_FINISHED = 4,
  REC_ENTRY_ERROR = 5
} RecEntryWriteState;

/* One requested sink pad and its path into the chain. */
typedef struct {
  GstPad *sieve_sink_pad; /* target of the ghost pad */
  GstPad *rec_bin_ghost_pad; /* its chain and event functions are the bin's */
  gulong block_probe_id; /* on the ghost pad's upstream peer, 0 = none */
  GstClockTime first_buffer_time;
} RecordingBinStream;

struct _GstRecordingMuxBin {
  GstBin parent;

  /* the chain sieve -> matroskamux -> filesink, from NULL->READY on */
  GstElement *sieve;
  GstElement *muxer;
  GstElement *sink;

  /* properties: written under the object lock, read under lock */
  guint64 split_duration; /* ns */
  gchar *recording_id;
  gchar *channel_name;
  gchar *product_name;
  gchar *disk_id;
  gchar *action_name;
  gchar *rule_name;
  gint64 buffer_to_epoch_offset;
  gboolean ignore_recording_signals;

  GstRecIndexAdaptorFactory adaptor_factory;

  /* everything below is guarded by lock */
  GPtrArray *streams; /* of RecordingBinStream, first = splits files */
  RecEntryWriteState write_state;
  gboolean change_file_pending;
  /* a file change is under way: set and cleared by the first stream's
   * thread, which runs it; the next EOS message of the chain then closes a
   * file and is dropped */
  gboolean changing_file;
  GstRecIndexAdaptor *rec_idx_adaptor;
  GstClockTime start_time;
  GstClockTime next_file_change_time;
  GstClockTime latest_buf_time;
  GstClockTime latest_buf_duration;
  guint first_buffer_count;
  gboolean setup_pending;
  gboolean stopping;
  /* a file change waits for the other streams to stop at their blocks */
  gboolean waiting_for_block;
  /* Broadcast on every change that a waiting thread looks at: a first
   * buffer or a stream's end at the start barrier, a block report, the end
   * of a closing file, a failed sink, stopping, a flush, and the end of a
   * file change (pad requests and returning streams wait for it). */
  GCond cond;
  /* The bin's own lock, not recursive.  Taken by the probes in the streaming
   * threads, change_state (never across the parent's change_state),
   * request_new_pad, the block report of upstream threads, the chain's
   * messages and the silence watch; never held while the chain is driven
   * (a state change of a child, an event sent into it) or while posting.
   * The stop callback does not take it.  The adaptor's
   * stop_callbacks_lock may be taken inside it, never the reverse. */
  GMutex lock;

  /*< private >*/
  gpointer priv;
};

struct _GstRecordingMuxBinClass {
  GstBinClass parent_class;
};

GType gst_recording_mux_bin_get_type (void);

GstMessage *
gst_recording_mux_bin_application_message_create (GstRecordingMuxBin *self, const gchar *name);
gboolean
gst_recording_mux_bin_application_message_post (GstRecordingMuxBin *self, GstMessage *message);
GstClockTime gst_recording_mux_bin_get_final_stop_time (GstRecordingMuxBin *self);
gboolean gst_recording_mux_bin_block_peer_pads_unlocked (GstRecordingMuxBin *self, gboolean block);

G_END_DECLS

#endif /* __GST_RECORDING_MUX_BIN_H__ */
