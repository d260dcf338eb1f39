/* What a block file holds while its recording is still being written, and
 * the playback bin's URI syntax: pure functions, apart from any pipeline, so
 * that table tests reach them. */
#ifndef __GST_RECORDING_DEMUX_BIN_FILE_H__
#define __GST_RECORDING_DEMUX_BIN_FILE_H__

#include <gst/gst.h>

G_BEGIN_DECLS

/* A block's file as the demuxer would find it.  A file that its writer has
 * only begun is INCOMPLETE (missing, empty, or its header cut short): the
 * demuxer would fail on it.  Anything else is READABLE, also a file that is
 * no Matroska at all, whose error is the demuxer's to report. */
typedef enum {
  GST_RECORDING_DEMUX_FILE_INCOMPLETE,
  GST_RECORDING_DEMUX_FILE_READABLE
} GstRecordingDemuxFileState;

/* The state of a Matroska file that begins with @size bytes of @data:
 * READABLE once its header and its tracks are whole and a cluster has
 * begun. */
GstRecordingDemuxFileState gst_recording_demux_matroska_state (const guint8 *data, gsize size);

/* The state of the file at @path, by its first bytes; *@size gets its size
 * (-1 for a file that is not there). */
GstRecordingDemuxFileState gst_recording_demux_file_state (const gchar *path, gint64 *size);

/* Whether the file at @path can be opened for reading as a regular file
 * (what filesrc needs); a block whose file cannot is a hole. */
gboolean gst_recording_demux_file_openable (const gchar *path);

/* The size of the file at @path, -1 when it is not there. */
gint64 gst_recording_demux_file_size (const gchar *path);

/* Parses a recording URI: recording:///ID or recording://DISK/ID, the id
 * and the disk percent-encoded, with an optional query "follow=true" or
 * "follow=false".  FALSE with @error (GST_URI_ERROR_BAD_URI) for anything
 * else; *@disk is NULL for the first form. */
gboolean gst_recording_demux_parse_uri (const gchar *uri, gchar **disk, gchar **id,
    gboolean *follow, gboolean *follow_set, GError **error);

/* The URI of recording @id on @disk (NULL: any disk), percent-encoded. */
gchar *gst_recording_demux_make_uri (const gchar *disk, const gchar *id);

G_END_DECLS

#endif /* __GST_RECORDING_DEMUX_BIN_FILE_H__ */
