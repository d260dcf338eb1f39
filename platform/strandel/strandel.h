/* libstrandel: the recording index.
 *
 * Recordings (entries), their blocks (one media file each), stream and
 * trigger metadata, and "stop recording" notifications, kept in one SQLite
 * database per disk under a storage root.
 *
 * Storage root: $STRANDEL_ROOT, or <user data dir>/strandel when unset.
 * Each disk is a folder <root>/<disk-id>/ holding index.sqlite, the block
 * files under recordings/<recording row id>/<block row id>, the writers'
 * locks under locks/ and index.reserve, room the index keeps for itself to
 * finish recordings on a full disk.  Reading writes nothing, so it works on
 * a full or read-only disk.
 *
 * Times are wall-clock seconds and microseconds since the epoch.  A time that
 * is not set (a recording not yet stopped, a block still open) comes back with
 * tv_sec == -1 and tv_usec == 0.
 *
 * All functions are thread-safe.  Several processes may use one root at once.
 */
#ifndef STRANDEL_H
#define STRANDEL_H

#include <glib-object.h>

G_BEGIN_DECLS

#if defined(STRANDEL_COMPILATION)
#define STRANDEL_API __attribute__ ((visibility ("default")))
#else
#define STRANDEL_API
#endif

typedef struct {
  glong tv_sec;
  glong tv_usec;
} StrandelTimeVal;

/* A disk of the index; owned by the library, valid while an entry holds it. */
typedef struct _StrandelDisk StrandelDisk;

typedef struct _StrandelEntry StrandelEntry;
typedef struct _StrandelEntryClass StrandelEntryClass;

/* One recording of the index.  Released with g_object_unref. */
struct _StrandelEntry {
  GObject parent_instance;

  /* the disk that holds the recording, for strandel_is_writable () */
  StrandelDisk *disk;

  /*< private >*/
  gpointer priv;
};

struct _StrandelEntryClass {
  GObjectClass parent_class;
};

#define STRANDEL_TYPE_ENTRY (strandel_entry_get_type ())
#define STRANDEL_ENTRY(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), STRANDEL_TYPE_ENTRY, StrandelEntry))
#define STRANDEL_IS_ENTRY(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), STRANDEL_TYPE_ENTRY))

STRANDEL_API GType strandel_entry_get_type (void);

/* Position among the blocks of a recording, in start order. */
typedef struct _StrandelBlockIter StrandelBlockIter;

/* Called on a notification thread of the library.  @reason is the text given
 * to strandel_request_stop (): "normal", "immediate", "error" or any other. */
typedef void (
    *StrandelStopRecordingCallback) (StrandelEntry *entry, const gchar *reason, gpointer user_data);

/* The longest recording id, in bytes. */
#define STRANDEL_RECORDING_ID_MAX_LENGTH 1024

/* Whether the index takes @recording_id as a recording's id: 1 to
 * STRANDEL_RECORDING_ID_MAX_LENGTH bytes of valid UTF-8.  NULL is not one.
 * The functions below refuse any other, with a warning. */
STRANDEL_API gboolean strandel_recording_id_is_valid (const gchar *recording_id);

/* Recordings.  A NULL disk id means "DefaultDiskId" when creating and "any
 * disk" when looking up.  Creating fails for an id that the disk already has. */
STRANDEL_API StrandelEntry *strandel_new_recording (const gchar *recording_id, const gchar *disk_id,
    const StrandelTimeVal *start);
STRANDEL_API StrandelEntry *
strandel_get_recording (const gchar *recording_id, const gchar *disk_id);
STRANDEL_API gboolean strandel_get_start_stop_times (StrandelEntry *entry, StrandelTimeVal *start,
    StrandelTimeVal *stop);
STRANDEL_API gboolean strandel_set_recording_stop_time (StrandelEntry *entry,
    const StrandelTimeVal *stop);

/* Metadata of a recording. */
STRANDEL_API gboolean strandel_add_source (StrandelEntry *entry, const gchar *source_name);
STRANDEL_API gboolean strandel_add_video_stream_properties (StrandelEntry *entry,
    const gchar *mime_type, gint width, gint height, gint framerate_n, gint framerate_d);
STRANDEL_API gboolean strandel_add_audio_stream_properties (StrandelEntry *entry,
    const gchar *mime_type, gint bitrate, gint samplerate);
/* The same with what else a listing shows of it: @codec a description for
 * people ("MPEG-4 AAC") or NULL, @channels 0 when not known; a @bitrate or
 * @samplerate of 0 or less is stored as not known. */
STRANDEL_API gboolean strandel_add_audio_stream_details (StrandelEntry *entry,
    const gchar *mime_type, const gchar *codec, gint bitrate, gint samplerate, gint channels);

STRANDEL_API gboolean strandel_add_trigger_data (StrandelEntry *entry, const gchar *rule_name,
    const gchar *action_name, const gchar *trigger_type);

/* TRUE when the disk's folder and database accept writes. */
STRANDEL_API gboolean strandel_is_writable (StrandelDisk *disk);

/* Blocks.  Block ids are decimal strings, freed with g_free.  A file name is
 * an absolute path without extension whose folder exists. */
STRANDEL_API gchar *
strandel_get_new_recording_block (StrandelEntry *entry, const StrandelTimeVal *start);
STRANDEL_API gboolean strandel_set_recording_block_stop_time (StrandelEntry *entry,
    const gchar *block_id, const StrandelTimeVal *stop);
STRANDEL_API gchar *
strandel_get_recording_block_filename (StrandelEntry *entry, const gchar *block_id);
STRANDEL_API gboolean strandel_get_recording_block_times (StrandelEntry *entry,
    const gchar *block_id, StrandelTimeVal *start, StrandelTimeVal *stop);

/* Block iterators.  By relative time (microseconds from the recording's
 * start; @flags is reserved, pass 0): the first block that holds or follows
 * that time, so 0 gives the first block.  By absolute time: the block whose
 * [start, stop) holds @tv, an open block holding everything from its start
 * on.  NULL when there is no such block. */
STRANDEL_API StrandelBlockIter *
strandel_recording_block_iter_new_by_relative_time (StrandelEntry *entry, gint64 time, gint flags);
STRANDEL_API StrandelBlockIter *
strandel_recording_block_iter_new_by_absolute_time (StrandelEntry *entry,
    const StrandelTimeVal *tv);
STRANDEL_API void
strandel_recording_block_iter_next (StrandelEntry *entry, StrandelBlockIter *iter);
STRANDEL_API gboolean strandel_recording_block_iter_is_last (StrandelEntry *entry,
    StrandelBlockIter *iter);
/* The id of the block at the iterator, or NULL past the last block.  @value,
 * if not NULL, receives the block's position (0 for the first block). */
STRANDEL_API gchar *
strandel_recording_block_iter_block_id (StrandelEntry *entry, StrandelBlockIter *iter, gint *value);
STRANDEL_API void
strandel_recording_block_iter_free (StrandelEntry *entry, StrandelBlockIter *iter);

/* Stop notifications.  A registration holds @user_data until it is removed;
 * removing it calls @release exactly once (after a callback that is running
 * at that moment has returned).  Ids are never 0. */
STRANDEL_API guint strandel_add_recording_entry_stop_recording_callback (StrandelEntry *entry,
    StrandelStopRecordingCallback callback, gpointer user_data, GDestroyNotify release);
STRANDEL_API void
strandel_remove_recording_entry_stop_recording_callback (StrandelEntry *entry, guint id);

/* Recordings whose writer is gone.  The entry that creates a recording
 * keeps it alive (for this and other processes) until its stop time is set
 * or the entry is released; a process that dies releases it.  An open
 * recording without a living writer is dead and may be closed.
 *
 * The ids of the dead recordings on a disk (NULL: "DefaultDiskId"), in the
 * order they were made; a NULL-terminated array for g_strfreev, empty when
 * there are none.  Reading only. */
STRANDEL_API gchar **strandel_list_dead_recordings (const gchar *disk_id);
/* Closes a dead recording: with @drop_last_block its last block leaves the
 * index and its files (the block's name, with any extension) leave the disk;
 * then the last block, if still open, and the recording get @stop.  A NULL
 * @stop takes the last block's stop, or its start while it is open, or the
 * recording's start when it has no block.  FALSE, changing nothing, for a
 * recording whose writer still runs or a stop before the last block's start
 * (both with a warning), and for one already closed (quietly: repairs in
 * two processes may race for it; they take turns). */
STRANDEL_API gboolean strandel_close_dead_recording (StrandelEntry *entry,
    const StrandelTimeVal *stop, gboolean drop_last_block);

/* Asks every process that holds stop registrations on the recording to call
 * them with @reason, within a second.  A NULL disk id searches every disk. */
STRANDEL_API gboolean strandel_request_stop (const gchar *recording_id, const gchar *disk_id,
    const gchar *reason);

G_END_DECLS

#endif /* STRANDEL_H */
