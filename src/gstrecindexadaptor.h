/* GstRecIndexAdaptor: the plugin's only door into the recording index.
 *
 * A writing adaptor puts a recording, its metadata and its blocks into the
 * index; a reading adaptor walks the blocks of an existing recording.  The
 * adaptor converts between GStreamer clock times and the index's seconds and
 * microseconds, and relays the index's "stop recording" notifications to
 * every element registered through the GstIStopCallback interface.
 */
#ifndef __GST_REC_INDEX_ADAPTOR_H__
#define __GST_REC_INDEX_ADAPTOR_H__

#include <gst/gst.h>

G_BEGIN_DECLS

/* The module is built with hidden visibility; these leave it. */
#define GST_REC_INDEX_ADAPTOR_API __attribute__ ((visibility ("default")))

/* ---- GstIStopCallback ---- */

#define GST_TYPE_ISTOP_CALLBACK (gst_istop_callback_get_type ())
#define GST_ISTOP_CALLBACK(obj)                                                                    \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_ISTOP_CALLBACK, GstIStopCallback))
#define GST_IS_ISTOP_CALLBACK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_ISTOP_CALLBACK))
#define GST_ISTOP_CALLBACK_GET_IFACE(obj)                                                          \
  (G_TYPE_INSTANCE_GET_INTERFACE ((obj), GST_TYPE_ISTOP_CALLBACK, GstIStopCallbackInterface))

typedef struct _GstIStopCallback GstIStopCallback; /* dummy instance type */
typedef struct _GstIStopCallbackInterface GstIStopCallbackInterface;

/* Why the index asks a recording to stop. */
typedef enum {
  GST_ISTOP_REASON_NORMAL = 0,
  GST_ISTOP_REASON_IMMEDIATE = 1,
  GST_ISTOP_REASON_ERROR = 2,
  GST_ISTOP_REASON_OTHER = 3
} GstIStopReason;

struct _GstIStopCallbackInterface {
  GTypeInterface parent_iface;

  /* Runs on the thread that relays the stop (usually the index's
   * notification thread) with no adaptor lock held; every implementation
   * sets it and does its own locking. */
  void (*stop) (GstIStopCallback *self, GstIStopReason reason);
};

GType gst_istop_callback_get_type (void);
void gst_istop_callback_stop (GstIStopCallback *self, GstIStopReason reason);

/* ---- GstRecIndexAdaptor ---- */

#define GST_TYPE_REC_INDEX_ADAPTOR (gst_rec_index_adaptor_get_type ())
#define GST_REC_INDEX_ADAPTOR(obj)                                                                 \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_REC_INDEX_ADAPTOR, GstRecIndexAdaptor))
#define GST_REC_INDEX_ADAPTOR_CLASS(klass)                                                         \
  (G_TYPE_CHECK_CLASS_CAST ((klass), GST_TYPE_REC_INDEX_ADAPTOR, GstRecIndexAdaptorClass))
#define GST_IS_REC_INDEX_ADAPTOR(obj)                                                              \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_REC_INDEX_ADAPTOR))
#define GST_IS_REC_INDEX_ADAPTOR_CLASS(klass)                                                      \
  (G_TYPE_CHECK_CLASS_TYPE ((klass), GST_TYPE_REC_INDEX_ADAPTOR))
#define GST_REC_INDEX_ADAPTOR_GET_CLASS(obj)                                                       \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), GST_TYPE_REC_INDEX_ADAPTOR, GstRecIndexAdaptorClass))

typedef struct _GstRecIndexAdaptor GstRecIndexAdaptor;
typedef struct _GstRecIndexAdaptorClass GstRecIndexAdaptorClass;
typedef struct _GstRecIndexAdaptorPrivate GstRecIndexAdaptorPrivate;

struct _GstRecIndexAdaptor {
  GObject parent_instance;

  gchar *disk_id;
  gchar *recording_id;
  gboolean writing;

  /* Read directly by the playback bin, under its own locks; written only by
   * the adaptor.  Stream times count from start_wallclock_time. */
  GstClockTime start_wallclock_time;
  GstClockTime stop_wallclock_time;
  GstClockTime current_block_start_stream_time;
  GstClockTime current_block_stop_stream_time;

  /* Guards stop_callbacks and nothing else.  Taken by add, remove and the
   * relay's copy only, never while an element's stop runs, so an element may
   * hold its own lock while taking it (never the reverse). */
  GMutex stop_callbacks_lock;
  /* GstIStopCallback objects in registration order, one reference each */
  GList *stop_callbacks;

  /*< private >*/
  GstRecIndexAdaptorPrivate *priv;
};

struct _GstRecIndexAdaptorClass {
  GObjectClass parent_class;

  gchar *(*get_next_block) (GstRecIndexAdaptor *self);
  gchar *(*get_current_block) (GstRecIndexAdaptor *self);
  gboolean (*has_next_block) (GstRecIndexAdaptor *self);
  gboolean (*seek_block) (GstRecIndexAdaptor *self, GstClockTime global_time);
  gboolean (*is_writable) (GstRecIndexAdaptor *self);
  gboolean (*set_source_name) (GstRecIndexAdaptor *self, const gchar *source_name);
  gboolean (*add_video_stream) (GstRecIndexAdaptor *self, const gchar *mime_type, gint width,
      gint height, gint framerate_n, gint framerate_d);
  gboolean (*add_audio_stream) (GstRecIndexAdaptor *self, const gchar *mime_type, gint bitrate,
      gint samplerate);
  gboolean (*add_trigger_data) (GstRecIndexAdaptor *self, const gchar *rule_name,
      const gchar *action_name, const gchar *trigger_type);
  gboolean (*finalize_block) (GstRecIndexAdaptor *self, GstClockTime stop_time);
  gboolean (*finalize_entry) (GstRecIndexAdaptor *self, GstClockTime stop_time);
  gboolean (*create_recording) (GstRecIndexAdaptor *self, GstClockTime start_time);
  gboolean (*open_recording) (GstRecIndexAdaptor *self);
  gboolean (*close_recording) (GstRecIndexAdaptor *self);
  gboolean (*add_audio_stream_details) (GstRecIndexAdaptor *self, const gchar *mime_type,
      const gchar *codec, gint bitrate, gint samplerate, gint channels);
};

GST_REC_INDEX_ADAPTOR_API
GType gst_rec_index_adaptor_get_type (void);

/* A new adaptor; the caller owns its one reference. */
GST_REC_INDEX_ADAPTOR_API
GstRecIndexAdaptor *
gst_rec_index_adaptor_create (const gchar *disk_id, const gchar *recording_id, gboolean writing);

/* Block locations are newly allocated, freed with g_free. */
GST_REC_INDEX_ADAPTOR_API
gchar *gst_rec_index_adaptor_get_next_block (GstRecIndexAdaptor *self);
GST_REC_INDEX_ADAPTOR_API
gchar *gst_rec_index_adaptor_get_current_block (GstRecIndexAdaptor *self);
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_has_next_block (GstRecIndexAdaptor *self);
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_seek_block (GstRecIndexAdaptor *self, GstClockTime global_time);
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_is_writable (GstRecIndexAdaptor *self);
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_set_source_name (GstRecIndexAdaptor *self, const gchar *source_name);
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_add_video_stream (GstRecIndexAdaptor *self, const gchar *mime_type,
    gint width, gint height, gint framerate_n, gint framerate_d);
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_add_audio_stream (GstRecIndexAdaptor *self, const gchar *mime_type,
    gint bitrate, gint samplerate);
/* An audio stream with what a listing shows of it beside the bitrate and
 * rate: @codec, a description for people or NULL, and @channels, 0 when
 * unknown; a bitrate or rate of 0 is entered as unknown. */
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_add_audio_stream_details (GstRecIndexAdaptor *self,
    const gchar *mime_type, const gchar *codec, gint bitrate, gint samplerate, gint channels);
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_add_trigger_data (GstRecIndexAdaptor *self,

    const gchar *rule_name, const gchar *action_name, const gchar *trigger_type);
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_finalize_block (GstRecIndexAdaptor *self, GstClockTime stop_time);
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_finalize_entry (GstRecIndexAdaptor *self, GstClockTime stop_time);
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_create_recording (GstRecIndexAdaptor *self, GstClockTime start_time);
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_open_recording (GstRecIndexAdaptor *self);
GST_REC_INDEX_ADAPTOR_API
gboolean gst_rec_index_adaptor_close_recording (GstRecIndexAdaptor *self);

/* The stop-callback list; these do not test the type of self. */
GST_REC_INDEX_ADAPTOR_API
void gst_rec_index_adaptor_add_stop_callback (GstRecIndexAdaptor *self, GstIStopCallback *callback);
GST_REC_INDEX_ADAPTOR_API
void
gst_rec_index_adaptor_remove_stop_callback (GstRecIndexAdaptor *self, GstIStopCallback *callback);
/* Calls stop of every registered element with the reason mapped from
 * @reason ("normal", "immediate", "error"; anything else is OTHER). */
GST_REC_INDEX_ADAPTOR_API
void gst_rec_index_adaptor_inject_stop (GstRecIndexAdaptor *self, const gchar *reason);

/* The index's id of the current block, newly allocated; NULL when there is
 * none.  Not exported from the plugin module. */
gchar *gst_rec_index_adaptor_get_current_block_id (GstRecIndexAdaptor *self);

/* Whether the adaptor's disk has less free space than its retention policy
 * keeps (a statvfs and a small read of the index; cheap enough for a
 * block's opening).  Not exported from the plugin module. */
gboolean gst_rec_index_adaptor_disk_is_under_floor (GstRecIndexAdaptor *self);

/* Whether the retention policy of the adaptor's disk limits space (free
 * bytes, free share or total bytes), so that a clean-up can make room on
 * a full disk.  Not exported from the plugin module. */
gboolean gst_rec_index_adaptor_disk_has_space_limit (GstRecIndexAdaptor *self);

/* Called on the index library's clean-up thread once a clean-up that
 * started after the request is over; @ok is FALSE when the policy still
 * does not hold (or the clean-up failed). */
typedef void (*GstRecIndexCleanupDone) (gboolean ok, gpointer user_data);

/* Asks the index to apply the retention policy of the adaptor's disk on a
 * thread of its own and returns at once, so a streaming thread may call it;
 * requests that come while one runs are served by one more run.  @done may
 * be NULL.  Not exported from the plugin module. */
void gst_rec_index_adaptor_request_cleanup (GstRecIndexAdaptor *self, GstRecIndexCleanupDone done,
    gpointer user_data);

/* Closes the recordings of @disk_id (NULL: "DefaultDiskId") that were left
 * open by a writer that is gone: each gets the end of the last complete
 * frame in its last block's file as stop time; a last block whose file is
 * empty, missing or holds no readable frame leaves the index with its file.
 * A recording whose writer still runs is never touched.  Returns how many
 * were closed.  A writing adaptor does this for its disk when it is
 * created.  Not exported from the plugin module. */
guint gst_rec_index_adaptor_repair_dead_recordings (const gchar *disk_id);

/* Makes a bin's index adaptor; the bins keep one in a field so that another
 * adaptor can be put in. */
typedef GstRecIndexAdaptor *(
    *GstRecIndexAdaptorFactory) (const gchar *disk_id, const gchar *recording_id, gboolean writing);

G_END_DECLS

#endif /* __GST_REC_INDEX_ADAPTOR_H__ */
