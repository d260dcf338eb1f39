/* What the parts of recbin serve share: the server's state, the answers
 * every part gives, and the stream and thumbnail handlers. */
#ifndef RECBIN_SERVE_H
#define RECBIN_SERVE_H

#include "recbin.h"

#include <libsoup/soup.h>

G_BEGIN_DECLS

typedef struct {
  SoupServer *server;
  GMainLoop *loop;
  /* NULL on a loopback address: no login */
  gchar *token;
  guint max_streams;
  /* whether recordingdemuxbin follows a recording that is written */
  gboolean can_follow;
  /* main thread only: the streams being answered */
  GList *streams;
  /* pipelines alive, streams and thumbnails (atomic: they end on threads
   * of their own) */
  gint pipelines;
  GThreadPool *thumbnailers;
} RecbinServer;

/* A short plain-text answer: "404 no recording 'x'". */
/* Runs @func on the main thread, never in the caller's: a streaming thread
 * must not take the main context even when the loop has stopped (it would
 * run libsoup calls there, with the caller's locks held). */
void recbin_serve_on_main (GSourceFunc func, gpointer data, GDestroyNotify notify);
void recbin_serve_text (SoupServerMessage *msg, guint status, const char *format, ...)
    G_GNUC_PRINTF (3, 4);

/* The recording @id on @disk (NULL: any) as the index holds it, or NULL
 * with the 400/404 answer given. */
StrandelRecordingInfo *
recbin_serve_lookup (SoupServerMessage *msg, const char *id, const char *disk);

/* GET /stream/ID: the recording, or a range of it, as WebM or fragmented
 * MP4. */
void recbin_serve_stream (RecbinServer *server, SoupServerMessage *msg, const char *id,
    GHashTable *query);
/* Stops every stream at once (the server ends). */
void recbin_serve_stop_streams (RecbinServer *server);
/* How many streams are answered now. */
guint recbin_serve_stream_count (RecbinServer *server);

/* GET /thumbnail/ID/BLOCK: the block's first picture as JPEG, made on the
 * first request and kept beside the block's file. */
void recbin_serve_thumbnail (RecbinServer *server, SoupServerMessage *msg, const char *id,
    const char *block, GHashTable *query);
/* A bin of @description whose first element is named "in" and last
 * "out": the sink pad of "in" and the source pad of "out" (where it has
 * one) become the bin's "sink" and "src".  (Ghosting unlinked pads would
 * also take a pad behind a decodebin.) */
GstElement *recbin_serve_branch (const char *description, GError **error);

void recbin_serve_thumbnail_job (gpointer job, gpointer server);

G_END_DECLS

#endif /* RECBIN_SERVE_H */
