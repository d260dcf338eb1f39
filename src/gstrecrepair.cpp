/* The repair of recordings that a writer which is gone left open. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecindexadaptor.h"
#include "gstrecrepair.h"

#include <glib/gstdio.h>
#include <strandel.h>

#include <set>
#include <string>

GST_DEBUG_CATEGORY_STATIC (gst_rec_repair_debug);
#define GST_CAT_DEFAULT gst_rec_repair_debug

static void
gst_rec_repair_init_debug (void)
{
  static gsize done = 0;
  if (g_once_init_enter (&done)) {
    GST_DEBUG_CATEGORY_INIT (gst_rec_repair_debug, "recrepair", 0,
        "Repair of recordings left open");
    g_once_init_leave (&done, 1);
  }
}

/* The index knows no media, so the adaptor reads the block's file: the
 * demuxer hands out complete frames only, and the latest end among them is
 * the last moment the file really holds. */
typedef struct {
  GMutex lock;
  GstClockTime end; /* latest pts + duration, file time; guarded by lock */
  GstElement *pipeline;
} LastFrame;

static GstPadProbeReturn
last_frame_probe (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  LastFrame *last = (LastFrame *) user_data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);

  (void) pad;
  if (GST_BUFFER_PTS_IS_VALID (buffer)) {
    GstClockTime end = GST_BUFFER_PTS (buffer);
    if (GST_BUFFER_DURATION_IS_VALID (buffer))
      end += GST_BUFFER_DURATION (buffer);
    g_mutex_lock (&last->lock);
    if (!GST_CLOCK_TIME_IS_VALID (last->end) || end > last->end)
      last->end = end;
    g_mutex_unlock (&last->lock);
  }
  return GST_PAD_PROBE_OK;
}

static void
last_frame_pad_added (GstElement *demux, GstPad *pad, gpointer user_data)
{
  LastFrame *last = (LastFrame *) user_data;
  GstElement *sink = gst_element_factory_make ("fakesink", NULL);

  (void) demux;
  if (!sink)
    return;
  g_object_set (sink, "sync", FALSE, "async", FALSE, NULL);
  gst_bin_add (GST_BIN (last->pipeline), sink);
  GstPad *sinkpad = gst_element_get_static_pad (sink, "sink");
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, last_frame_probe, last, NULL);
  gst_pad_link (pad, sinkpad);
  gst_object_unref (sinkpad);
  gst_element_sync_state_with_parent (sink);
}

typedef enum {
  LAST_FRAME_FOUND,
  LAST_FRAME_NONE, /* empty, missing or unreadable: no frame at all */
  LAST_FRAME_UNKNOWN, /* the file could not be read here; leave it be */
} LastFrameResult;

/* How long reading one file may take before the repair gives up on it. */
#define LAST_FRAME_TIMEOUT (60 * GST_SECOND)

static LastFrameResult
gst_rec_index_adaptor_last_frame_end (const gchar *location, GstClockTime *end)
{
  GStatBuf st;
  if (g_stat (location, &st) != 0 || st.st_size == 0)
    return LAST_FRAME_NONE;

  GstElement *src = gst_element_factory_make ("filesrc", NULL);
  GstElement *demux = gst_element_factory_make ("matroskademux", NULL);
  if (!src || !demux) {
    GST_WARNING ("cannot read %s: filesrc or matroskademux is missing", location);
    gst_clear_object (&src);
    gst_clear_object (&demux);
    return LAST_FRAME_UNKNOWN;
  }

  LastFrame last;
  g_mutex_init (&last.lock);
  last.end = GST_CLOCK_TIME_NONE;
  last.pipeline = gst_pipeline_new (NULL);
  g_object_set (src, "location", location, NULL);
  gst_bin_add_many (GST_BIN (last.pipeline), src, demux, NULL);
  gst_element_link (src, demux);
  g_signal_connect (demux, "pad-added", G_CALLBACK (last_frame_pad_added), &last);

  LastFrameResult result = LAST_FRAME_UNKNOWN;
  if (gst_element_set_state (last.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    GstBus *bus = gst_element_get_bus (last.pipeline);
    /* a cut-off file ends in an error after its last whole frame */
    GstMessage *msg = gst_bus_timed_pop_filtered (bus, LAST_FRAME_TIMEOUT,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (msg)
      result = LAST_FRAME_NONE;
    else
      GST_WARNING ("reading %s took too long; leaving its recording open", location);
    gst_clear_message (&msg);
    gst_object_unref (bus);
  }
  gst_element_set_state (last.pipeline, GST_STATE_NULL);
  g_signal_handlers_disconnect_by_data (demux, &last);
  gst_object_unref (last.pipeline);

  if (result == LAST_FRAME_NONE && GST_CLOCK_TIME_IS_VALID (last.end)) {
    *end = last.end;
    result = LAST_FRAME_FOUND;
  }
  g_mutex_clear (&last.lock);
  return result;
}

/* The last block of the entry's recording: id, start and whether it is
 * open; FALSE when it has none. */
static gboolean
gst_rec_index_adaptor_last_block (StrandelEntry *entry, gchar **id, StrandelTimeVal *start,
    gboolean *open)
{
  StrandelBlockIter *iter = strandel_recording_block_iter_new_by_relative_time (entry, 0, 0);
  if (!iter)
    return FALSE;
  while (!strandel_recording_block_iter_is_last (entry, iter))
    strandel_recording_block_iter_next (entry, iter);
  *id = strandel_recording_block_iter_block_id (entry, iter, NULL);
  strandel_recording_block_iter_free (entry, iter);

  StrandelTimeVal stop;
  if (!*id || !strandel_get_recording_block_times (entry, *id, start, &stop)) {
    g_clear_pointer (id, g_free);
    return FALSE;
  }
  *open = stop.tv_sec == -1;
  return TRUE;
}

static gboolean
gst_rec_index_adaptor_repair_one (const gchar *disk_id, const gchar *recording_id)
{
  StrandelEntry *entry = strandel_get_recording (recording_id, disk_id);
  if (!entry)
    return FALSE;

  gchar *block = NULL;
  StrandelTimeVal block_start;
  gboolean open = FALSE, drop = FALSE, ok = FALSE, known = TRUE;
  StrandelTimeVal stop, *stop_arg = NULL;

  if (gst_rec_index_adaptor_last_block (entry, &block, &block_start, &open) && open) {
    gchar *name = strandel_get_recording_block_filename (entry, block);
    gchar *location = name ? g_strdup_printf ("%s.mkv", name) : NULL;
    GstClockTime end = 0;
    switch (location ? gst_rec_index_adaptor_last_frame_end (location, &end) : LAST_FRAME_NONE) {
      case LAST_FRAME_FOUND:
        GST_TIME_TO_TIMEVAL (GST_TIMEVAL_TO_TIME (block_start) + end, stop);
        stop_arg = &stop;
        break;
      case LAST_FRAME_NONE:
        drop = TRUE;
        break;
      case LAST_FRAME_UNKNOWN:
        known = FALSE;
        break;
    }
    g_free (location);
    g_free (name);
  }
  /* a closed last block, or none: the index has the stop already */
  if (known) {
    ok = strandel_close_dead_recording (entry, stop_arg, drop);
    if (ok)
      GST_INFO ("closed recording \"%s\" left open by a writer that is gone%s", recording_id,
          drop ? ", without its empty last block" : "");
  }
  g_free (block);
  g_object_unref (entry);
  return ok;
}

guint
gst_rec_index_adaptor_repair_dead_recordings (const gchar *disk_id)
{
  gst_rec_repair_init_debug ();
  gchar **dead = strandel_list_dead_recordings (disk_id);
  guint closed = 0;

  for (gchar **id = dead; id && *id; id++)
    closed += gst_rec_index_adaptor_repair_one (disk_id, *id) ? 1 : 0;
  g_strfreev (dead);
  return closed;
}


/* ---- on a thread of its own ---- */

/* The disks that a repair thread works on; guarded by repair_lock, and
 * repair_cond broadcast when one is done. */
static GMutex repair_lock;
static GCond repair_cond;
static std::set<std::string> *repairing;

static gpointer
gst_rec_repair_thread (gpointer data)
{
  gchar *disk_id = static_cast<gchar *> (data);
  guint closed = gst_rec_index_adaptor_repair_dead_recordings (disk_id);
  if (closed > 0)
    GST_INFO ("closed %u recording(s) left open on disk %s", closed, GST_STR_NULL (disk_id));
  g_mutex_lock (&repair_lock);
  repairing->erase (disk_id ? disk_id : "DefaultDiskId");
  g_cond_broadcast (&repair_cond);
  g_mutex_unlock (&repair_lock);
  g_free (disk_id);
  return NULL;
}

void
gst_rec_repair_start (const gchar *disk_id)
{
  gst_rec_repair_init_debug ();
  g_mutex_lock (&repair_lock);
  if (!repairing)
    repairing = new std::set<std::string>;
  /* NULL and "DefaultDiskId" are one disk */
  const gchar *key = disk_id ? disk_id : "DefaultDiskId";
  bool started = repairing->insert (key).second;
  g_mutex_unlock (&repair_lock);
  if (!started)
    return;
  GError *error = NULL;
  GThread *thread =
      g_thread_try_new ("recbin-repair", gst_rec_repair_thread, g_strdup (disk_id), &error);
  if (thread) {
    g_thread_unref (thread);
    return;
  }
  GST_WARNING ("cannot start the repair of disk %s: %s", GST_STR_NULL (disk_id), error->message);
  g_clear_error (&error);
  g_mutex_lock (&repair_lock);
  repairing->erase (key);
  g_mutex_unlock (&repair_lock);
}

void
gst_rec_repair_wait (void)
{
  g_mutex_lock (&repair_lock);
  while (repairing && !repairing->empty ())
    g_cond_wait (&repair_cond, &repair_lock);
  g_mutex_unlock (&repair_lock);
}
