/* Listing the index: the recordings of a disk and what the index holds of
 * each, for tools.
 *
 * Everything here only reads, so it works on a full or read-only disk and
 * while a recorder writes.  Times follow strandel.h: unset ones come back
 * with tv_sec == -1. */
#ifndef __STRANDEL_LIST_H__
#define __STRANDEL_LIST_H__

#include "strandel.h"

G_BEGIN_DECLS

/* The disks under the storage root that hold an index, sorted by id; a
 * NULL-terminated array for g_strfreev, empty when there are none. */
STRANDEL_API gchar **strandel_list_disks (void);

/* The ids of the recordings on @disk_id (NULL: "DefaultDiskId"), in the
 * order they were made; a NULL-terminated array for g_strfreev, empty when
 * the disk has none.  NULL when the disk has no index, and for an invalid
 * disk id (with a warning). */
STRANDEL_API gchar **strandel_list_recordings (const gchar *disk_id);

/* The ids of the recordings on @disk_id that may hold a moment from @since
 * to @until, both included (NULL: no bound on that side): those started at
 * or before @until that stopped after @since or have not stopped.  How far
 * an open recording reaches is for the caller to judge: up to now while it
 * is written, else its last block (strandel_get_recording_info () tells).
 * Otherwise as strandel_list_recordings (). */
STRANDEL_API gchar **strandel_list_recordings_between (const gchar *disk_id,
    const StrandelTimeVal *since, const StrandelTimeVal *until);

/* The id of the recording on @disk_id (NULL: "DefaultDiskId") that starts
 * first after @tv, of several that start at one moment the first made, and
 * its start in @start where given; NULL when none does, when the disk has no
 * index, and for an invalid disk id (with a warning). */
STRANDEL_API gchar *strandel_find_next_recording (const gchar *disk_id, const StrandelTimeVal *tv,
    StrandelTimeVal *start);

typedef struct {
  gchar *rule_name;
  gchar *action_name;
  gchar *trigger_type;
} StrandelTrigger;

/* A recorded stream as the recorder registered it.  Video streams have
 * width, height and frame rate; audio streams bitrate (bits per second) and
 * sample rate; the other fields are 0. */
typedef struct {
  gboolean is_video;
  gchar *mime_type;
  gint width;
  gint height;
  gint framerate_n;
  gint framerate_d;
  gint bitrate;
  gint samplerate;
  /* audio: 0 and NULL where the recorder did not know them */
  gint channels;
  gchar *codec;
} StrandelStream;


typedef struct {
  gchar *block_id;
  StrandelTimeVal start;
  StrandelTimeVal stop;
  /* absolute, without extension, as strandel_get_recording_block_filename ()
   * names it; unlike that function this makes no folder, so the file may
   * be missing */
  gchar *filename;
} StrandelBlock;

/* What the index holds of one recording, read in one transaction, so the
 * parts agree with each other while a writer goes on. */
typedef struct {
  gchar *recording_id;
  gchar *disk_id;
  StrandelTimeVal start;
  StrandelTimeVal stop;
  /* open (no stop time) and a process that writes it is running; an open
   * recording without one was left by a writer that is gone */
  gboolean writer_running;
  gchar **sources; /* NULL-terminated */
  guint n_triggers;
  StrandelTrigger *triggers;
  guint n_streams;
  StrandelStream *streams;
  /* in start order */
  guint n_blocks;
  StrandelBlock *blocks;
} StrandelRecordingInfo;

/* NULL when the recording cannot be read (it was removed meanwhile, or the
 * database fails: logged). */
STRANDEL_API StrandelRecordingInfo *strandel_get_recording_info (StrandelEntry *entry);
STRANDEL_API void strandel_recording_info_free (StrandelRecordingInfo *info);

G_END_DECLS

#endif /* __STRANDEL_LIST_H__ */
