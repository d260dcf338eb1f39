/* libstrandel: the recording index.
 *
 * Recordings (entries), their blocks (one media file each), stream and
 * trigger metadata, and "stop recording" notifications, kept in one SQLite
 * database per disk under a storage root.
 *
 * Storage root: $STRANDEL_ROOT, or <user data dir>/strandel when unset.
 * Each disk is a folder <root>/<disk-id>/ holding index.sqlite, the block
 * files under recordings/<recording row id>/<block row id>, the writers' and
 * readers' locks under locks/ and index.reserve, room the index keeps for itself to
 * finish recordings on a full disk.  Reading writes nothing to the index (a
 * reader of a block takes a lock file under locks/), so it works on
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
/* A block change in one transaction: sets the stop of @block_id and opens
 * the recording's next block at that time; the new block's id, or NULL
 * (nothing changed) when either is refused or fails. */
STRANDEL_API gchar *strandel_change_recording_block (StrandelEntry *entry, const gchar *block_id,
    const StrandelTimeVal *stop);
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

/* Readers.  An entry that reads a block holds it, so that a clean-up in any
 * process sees the reader: before a held block is deleted, the entries that
 * hold it get the stop notification "immediate" (their registrations only,
 * not the recording's writer) and the clean-up waits up to about a second
 * for them to let go; then it deletes the block anyway.  A file that a
 * reader still has open stays readable to its end, but the reader should
 * stop: the block is no longer in the index.
 *
 * An entry holds at most one block: holding another, or releasing the
 * entry, lets go of the last one.  FALSE when the block is not (or no
 * longer) in the recording, quietly, since a clean-up may have taken it;
 * FALSE with a message when its lock cannot be taken (a full disk, a locks
 * folder of another user: reading goes on, unseen by clean-ups); on a
 * read-only disk, where nothing can be deleted, TRUE without a lock. */
STRANDEL_API gboolean strandel_hold_block (StrandelEntry *entry, const gchar *block_id);
STRANDEL_API void strandel_release_block (StrandelEntry *entry);

/* Retention.  Each disk keeps a policy in its database, the same for every
 * process; 0 leaves a limit unset, and any combination may be set:
 * @min_free_bytes and @min_free_percent keep that much of the disk's file
 * system free (the disk's "floor"; the index's reserve counts as used),
 * @max_bytes keeps the disk's block files at most that large in all, and
 * @max_age_seconds deletes blocks that ended longer ago than that. */
typedef struct {
  guint64 min_free_bytes;
  guint min_free_percent; /* 1 to 100 */
  guint64 max_bytes;
  guint64 max_age_seconds;
} StrandelRetentionPolicy;

/* A disk without an index gets one (to set its policy before it records);
 * reading the policy of a disk without an index gives one with nothing set.
 * Values above G_MAXINT64 (or a share above 100) are refused with a warning.
 * NULL: "DefaultDiskId". */
STRANDEL_API gboolean strandel_set_retention_policy (const gchar *disk_id,
    const StrandelRetentionPolicy *policy);
STRANDEL_API gboolean strandel_get_retention_policy (const gchar *disk_id,
    StrandelRetentionPolicy *policy);

/* Whether the disk's file system has less free space than its policy keeps
 * (statvfs of its folder, one small read of the index): for a recorder to
 * ask when it opens a block, and then to call strandel_cleanup_async ().
 * FALSE for a disk without an index or without a free-space limit. */
STRANDEL_API gboolean strandel_disk_is_under_floor (const gchar *disk_id);

/* What a clean-up or a deletion deleted (or in a dry run, would delete): one
 * block of a recording, its times, the size of its files, and whether the
 * recording went with it (it was its last block).  A recording deleted
 * without blocks is reported once with a NULL @block_id and its own times. */
typedef struct {
  const gchar *recording_id;
  const gchar *block_id;
  StrandelTimeVal start;
  StrandelTimeVal stop; /* tv_sec -1 for a block left open */
  guint64 bytes;
  gboolean recording_deleted;
} StrandelDeletion;

/* Called in the caller's thread with no lock of the library held. */
typedef void (*StrandelDeletionCallback) (const StrandelDeletion *deletion, gpointer user_data);

/* Applies the disk's policy (NULL: "DefaultDiskId").  Deletes whole blocks,
 * oldest first by wall-clock start across all recordings of the disk, until
 * the policy holds; a block that ended longer ago than the policy's age goes
 * whatever the space.  A recording that loses its first blocks starts at its
 * new first block (block positions count from it); one that loses all its
 * blocks is deleted with its entry, unless it is being written.  An open
 * block (the one being written, or one that a writer which is gone left
 * open until a repair closes it) is never deleted.  When the space limits
 * still do not hold after every other block has gone, the oldest recording
 * that is being written gets the stop request "error" (its recorder ends
 * it), with a warning.  Readers first: see strandel_hold_block ().
 *
 * Each deletion is one transaction, made durable, and then the removal of
 * the block's files (its name with any extension): a crash leaves at most
 * files that no row names, which the next clean-up removes (so does
 * strandel_repair_leftovers ()).  One clean-up at a time per disk, across
 * processes: a second one waits for the first (up to 30 s).
 *
 * With @dry_run nothing changes and nobody is told: @report gets what a
 * clean-up would delete now.  TRUE when the policy holds at the end (or
 * would); FALSE, with a warning, when it cannot be met or a deletion
 * failed. */
STRANDEL_API gboolean strandel_cleanup (const gchar *disk_id, gboolean dry_run,
    StrandelDeletionCallback report, gpointer user_data);

/* Called on the library's clean-up thread when a clean-up that started
 * after the request has ended; @ok as strandel_cleanup () returns it. */
typedef void (*StrandelCleanupDone) (gboolean ok, gpointer user_data);

/* Runs strandel_cleanup () of the disk (NULL: "DefaultDiskId") on a thread
 * of the library's own and returns at once; @done, if not NULL, is called
 * there when it has run.  One thread per disk in a process: requests that
 * come while it runs are served together by one more run when it is done.
 * Deletions are logged (g_message). */
STRANDEL_API void
strandel_cleanup_async (const gchar *disk_id, StrandelCleanupDone done, gpointer user_data);
/* Waits until the clean-ups that strandel_cleanup_async () started in this
 * process are done (for a tool about to exit). */
STRANDEL_API void strandel_cleanup_async_wait (void);

/* Deletes a recording, its entry and all its blocks' files (NULL disk: the
 * one disk that has it): refused (FALSE, a warning) while its writer runs.
 * Its readers first get the stop notification "immediate" and up to about a
 * second to let go.  @report, if not NULL, gets each block deleted. */
STRANDEL_API gboolean strandel_delete_recording (const gchar *recording_id, const gchar *disk_id,
    StrandelDeletionCallback report, gpointer user_data);
/* The same for every recording of the disk (NULL: "DefaultDiskId") that
 * ended (has a stop time) before @before; recordings being written or left
 * open are not touched.  The number deleted, or -1 on a failure (with a
 * warning). */
STRANDEL_API gint strandel_delete_recordings_before (const gchar *disk_id,
    const StrandelTimeVal *before, StrandelDeletionCallback report, gpointer user_data);

/* What a crash or a hand may leave, and strandel_repair_leftovers () clears. */
typedef enum {
  /* a block row whose files are gone: dropped from the index */
  STRANDEL_LEFTOVER_ROW,
  /* a file under recordings/ that no block row names: removed */
  STRANDEL_LEFTOVER_FILE,
  /* a recording that lost its last block to the repair: deleted */
  STRANDEL_LEFTOVER_RECORDING,
} StrandelLeftover;

/* @recording_id is NULL for a file whose recording is gone, @block_id NULL
 * for a recording; @path names the file (NULL for rows). */
typedef void (*StrandelLeftoverCallback) (StrandelLeftover kind, const gchar *recording_id,
    const gchar *block_id, const gchar *path, gpointer user_data);

/* Drops the closed block rows of the disk (NULL: "DefaultDiskId") whose
 * files are gone, as a clean-up deletes blocks, and removes the files under
 * recordings/ that no row names; reports each to @report (may be NULL).
 * Files whose names the library never makes are left alone, and so are open
 * blocks (a repair of dead recordings closes those).  The number of
 * leftovers cleared, or -1 on a failure (with a warning). */
STRANDEL_API gint strandel_repair_leftovers (const gchar *disk_id, StrandelLeftoverCallback report,
    gpointer user_data);

G_END_DECLS

#endif /* STRANDEL_H */
