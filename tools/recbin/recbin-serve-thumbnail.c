/* recbin serve: a block's thumbnail, its first picture (the block starts
 * at a keyframe) decoded, scaled to THUMB_WIDTH and encoded as JPEG.
 *
 * It is made on the first request and kept as BLOCKFILE.thumb.jpg beside
 * the block's file (recordings/ROW/BLOCK.thumb.jpg in the disk's folder):
 * the index's clean-up removes a block's file with every file whose name
 * is the block's followed by a dot, so the thumbnail goes with it. */
#include "recbin-serve.h"

#include <gst/app/gstappsink.h>

#include <stdio.h>
#include <string.h>

/* Answers a request for a block's picture from the kept JPEG when one can be read, and otherwise
   makes it in a worker thread while the HTTP message is paused. A Job carries the request there
   and back: the main thread fills it and pushes it to the pool, the worker decodes and writes the
   cache, and an idle callback on the main loop answers and frees it. The message is touched on the
   main thread alone, so the worker leaves only its result in the Job. */
#define THUMB_WIDTH 240
#define THUMB_SUFFIX ".thumb.jpg"
/* a block whose first picture takes longer is not worth waiting for */
#define THUMB_TIMEOUT (10 * GST_SECOND)

/* Owns a reference on msg, both paths and the result. It must start zeroed, since the worker tests
   error before it has set it; when the worker is done, exactly one of jpeg and error is set. */
typedef struct {
  SoupServerMessage *msg;
  gboolean gone; /* main thread: the client went away */
  gchar *media; /* the block's file, from the index */
  gchar *cache;
  /* the result, from the worker */
  GBytes *jpeg;
  guint status;
  gchar *error;
} Job;

static void
job_free (Job *job)
{
  /* The handler has the job as its data, and the message may outlive the job: left connected,
     "finished" would later write into freed memory. */
  g_signal_handlers_disconnect_by_data (job->msg, job);
  g_object_unref (job->msg);
  g_free (job->media);
  g_free (job->cache);
  g_clear_pointer (&job->jpeg, g_bytes_unref);
  g_free (job->error);
  g_free (job);
}

/* The body is copied, so the caller may drop its bytes at once. The Cache-Control set here
   replaces the no-store that handle puts on each answer and lets the browser keep the picture for
   86400 s, one day. */
static void
answer_jpeg (SoupServerMessage *msg, GBytes *jpeg)
{
  soup_server_message_set_status (msg, SOUP_STATUS_OK, NULL);
  soup_server_message_set_response (msg, "image/jpeg", SOUP_MEMORY_COPY,
      g_bytes_get_data (jpeg, NULL), g_bytes_get_size (jpeg));
  /* a block's first picture never changes */
  soup_message_headers_replace (soup_server_message_get_response_headers (msg), "Cache-Control",
      "private, max-age=86400");
}

/* "finished" can only reach this before job_done has run, because job_free disconnects it; so it
   means that the exchange ended without our answer. */
static void
job_gone (SoupServerMessage *msg G_GNUC_UNUSED, gpointer data)
{
  Job *job = data;
  job->gone = TRUE;
}

/* Runs on the main loop after the worker has let go of the job, so no lock is needed. A message
   that is gone gets no answer and no unpause, but its job is still freed. */
static gboolean
job_done (gpointer data)
{
  Job *job = data;
  if (!job->gone) {
    if (job->jpeg)
      answer_jpeg (job->msg, job->jpeg);
    else
      recbin_serve_text (job->msg, job->status, "%s", job->error);
    /* The answer must be complete before this, as libsoup now goes on to send it. */
    soup_server_message_unpause (job->msg);
  }
  job_free (job);
  return G_SOURCE_REMOVE;
}

/* Called as the demuxer finds each stream. The first video pad gets the branch; a second video
   stream finds the branch's sink linked and is dropped like sound or subtitles. */
static void
demux_pad (GstElement *demux G_GNUC_UNUSED, GstPad *pad, gpointer data)
{
  GstElement *branch = data;
  g_autoptr (GstCaps) caps = gst_pad_query_caps (pad, NULL);
  GstPad *sink = gst_element_get_static_pad (branch, "sink");
  gboolean video =
      g_str_has_prefix (gst_structure_get_name (gst_caps_get_structure (caps, 0)), "video/");
  if (video && !gst_pad_is_linked (sink)) {
    gst_pad_link (pad, sink);
  } else {
    /* the other streams go nowhere, so that they do not stop the demuxer */
    GstElement *bin = GST_ELEMENT (gst_element_get_parent (branch));
    GstElement *drop = gst_element_factory_make ("fakesink", NULL);
    /* async=FALSE keeps the pipeline's state change from waiting for a first buffer here, and
       sync=FALSE drops data without waiting for the clock. */
    g_object_set (drop, "sync", FALSE, "async", FALSE, NULL);
    gst_bin_add (GST_BIN (bin), drop);
    GstPad *drop_pad = gst_element_get_static_pad (drop, "sink");
    gst_pad_link (pad, drop_pad);
    gst_object_unref (drop_pad);
    /* An element added to a running pipeline stays in its own state until told, and would not
       accept data. */
    gst_element_sync_state_with_parent (drop);
    gst_object_unref (bin);
  }
  gst_object_unref (sink);
}

/* The first picture of @path as JPEG, or NULL with @error. */
static GBytes *
make_thumbnail (const char *path, guint *status, gchar **error)
{
  /* Only the width is fixed: with square pixels asked for, videoscale picks the height that keeps
     the shape, so 1920x1080 becomes 240x135. The names "in" and "out" are the ones
     recbin_serve_branch looks for; the appsink has no source pad, so the branch gets only a sink
     pad. */
  g_autofree gchar *description =
      g_strdup_printf ("queue name=in ! decodebin ! videoconvert ! videoscale ! "
                       "video/x-raw,width=%d,pixel-aspect-ratio=1/1 ! "
                       "jpegenc quality=80 ! appsink name=out sync=false",
          THUMB_WIDTH);
  g_autoptr (GError) parse_error = NULL;
  GstElement *branch = recbin_serve_branch (description, &parse_error);
  GstElement *src = gst_element_factory_make ("filesrc", NULL);
  GstElement *demux = gst_element_factory_make ("matroskademux", NULL);
  /* One missing element is enough to give up. None is in a pipeline yet, so each that was made is
     released here. */
  if (!branch || !src || !demux) {
    gst_clear_object (&branch);
    gst_clear_object (&src);
    gst_clear_object (&demux);
    *status = SOUP_STATUS_INTERNAL_SERVER_ERROR;
    *error = g_strdup ("the elements for thumbnails are not installed");
    return NULL;
  }
  GstElement *pipeline = gst_pipeline_new (NULL);
  /* The pipeline takes over the three elements; its last unref frees them too. */
  gst_bin_add_many (GST_BIN (pipeline), src, demux, branch, NULL);
  /* The demuxer has no output pads until it has read the file's headers, so the branch is linked
     later, in demux_pad. */
  gst_element_link (src, demux);
  g_object_set (src, "location", path, NULL);
  g_signal_connect (demux, "pad-added", G_CALLBACK (demux_pad), branch);
  GstElement *sink = gst_bin_get_by_name (GST_BIN (branch), "out");
  GstBus *bus = gst_pipeline_get_bus (GST_PIPELINE (pipeline));
  GBytes *jpeg = NULL;
  *status = SOUP_STATUS_INTERNAL_SERVER_ERROR;
  /* A failed start sets the error, which keeps the loop below from running at all. */
  if (gst_element_set_state (pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    *error = g_strdup ("cannot read the block's file");
  /* Waits in slices of 100 ms, at most 100 of them for the 10 s limit, so that an error on the bus
     is noticed soon after it is posted. */
  for (GstClockTime waited = 0; !jpeg && !*error && waited < THUMB_TIMEOUT;
       waited += 100 * GST_MSECOND) {
    g_autoptr (GstSample) sample =
        gst_app_sink_try_pull_sample (GST_APP_SINK (sink), 100 * GST_MSECOND);
    if (sample) {
      GstBuffer *buffer = gst_sample_get_buffer (sample);
      gsize size = gst_buffer_get_size (buffer);
      /* The bytes are copied out so that the result does not depend on the pipeline's buffers. */
      gpointer data = g_malloc (size);
      gst_buffer_extract (buffer, 0, data, size);
      jpeg = g_bytes_new_take (data, size);
      break;
    }
    /* Does not wait: it takes an error or end of stream if one is there and discards other
       messages on the way. */
    g_autoptr (GstMessage) message =
        gst_bus_pop_filtered (bus, (GstMessageType) (GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    /* An error keeps the status 500 set before the loop; a stream that ends without a picture
       becomes a 404. */
    if (message && GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR) {
      g_autoptr (GError) e = NULL;
      gst_message_parse_error (message, &e, NULL);
      *error = g_strdup_printf ("cannot decode the block: %s", e->message);
    } else if (message || gst_app_sink_is_eos (GST_APP_SINK (sink))) {
      *status = SOUP_STATUS_NOT_FOUND;
      *error = g_strdup ("the block has no picture");
    }
  }
  if (!jpeg && !*error)
    *error = g_strdup ("the block's first picture took too long");
  /* Elements must be back in the NULL state before their last reference goes; this also stops the
     decoding of further pictures. */
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (bus);
  gst_object_unref (sink);
  gst_object_unref (pipeline);
  return jpeg;
}

/* The pool's worker function. The count covers the pipeline's whole life, for the status answer
   and for the wait at the server's end; it is atomic because several threads change it. */
void
recbin_serve_thumbnail_job (gpointer data, gpointer user_data)
{
  Job *job = data;
  RecbinServer *server = user_data;
  g_atomic_int_inc (&server->pipelines);
  job->jpeg = make_thumbnail (job->media, &job->status, &job->error);
  g_atomic_int_add (&server->pipelines, -1);
  if (job->jpeg) {
    /* written beside and renamed: a reader never sees half a picture */
    g_autoptr (GError) error = NULL;
    /* A failed write costs only the cache: the picture in memory is still sent, and the next
       request makes it again. */
    if (!g_file_set_contents (job->cache, g_bytes_get_data (job->jpeg, NULL),
            (gssize) g_bytes_get_size (job->jpeg), &error))
      fprintf (stderr, "recbin serve: cannot keep the thumbnail: %s\n", error->message);
  } else {
    g_autofree gchar *shown = recbin_display (job->media);
    fprintf (stderr, "recbin serve: no thumbnail of %s: %s\n", shown, job->error);
  }
  /* From here the job is the main thread's, which may free it at any moment; nothing after this
     may use it. */
  recbin_serve_on_main (job_done, job, NULL);
}

/* Runs on the main thread. Each early return has set an answer first, be it here or in
   recbin_serve_lookup. */
void
recbin_serve_thumbnail (RecbinServer *server, SoupServerMessage *msg, const char *id,
    const char *block, GHashTable *query)
{
  const char *disk = query ? g_hash_table_lookup (query, "disk") : NULL;
  g_autoptr (StrandelRecordingInfo) info = recbin_serve_lookup (msg, id, disk);
  if (!info)
    return;
  const StrandelBlock *found = NULL;
  /* The block's id from the URL is only compared with the index's ids; the paths below come from
     the entry that matches. */
  for (guint i = 0; i < info->n_blocks && !found; i++)
    if (g_strcmp0 (info->blocks[i].block_id, block) == 0)
      found = &info->blocks[i];
  if (!found) {
    recbin_serve_text (msg, SOUP_STATUS_NOT_FOUND, "no such block");
    return;
  }
  g_autofree gchar *media = NULL;
  if (recbin_block_file (found, &media) < 0) {
    recbin_serve_text (msg, SOUP_STATUS_NOT_FOUND, "the block's file is missing");
    return;
  }
  g_autofree gchar *cache = g_strconcat (found->filename, THUMB_SUFFIX, NULL);
  gchar *kept = NULL;
  gsize length = 0;
  /* An empty file counts as no thumbnail and is made anew. */
  if (g_file_get_contents (cache, &kept, &length, NULL) && length > 0) {
    g_autoptr (GBytes) jpeg = g_bytes_new_take (kept, length);
    answer_jpeg (msg, jpeg);
    return;
  }
  /* Holds NULL after a failed read, or the buffer of an empty file; g_free takes both. */
  g_free (kept);
  Job *job = g_new0 (Job, 1);
  job->msg = g_object_ref (msg);
  /* The job outlives this function, so it takes the strings over from the automatic clean-up. */
  job->media = g_steal_pointer (&media);
  job->cache = g_steal_pointer (&cache);
  g_signal_connect (msg, "finished", G_CALLBACK (job_gone), job);
  /* Without the pause libsoup would send the message, still without an answer, as soon as the
     handler returned. */
  soup_server_message_pause (msg);
  g_thread_pool_push (server->thumbnailers, job, NULL);
}
