/* recbin export: a recording, or a range of it, through recordingdemuxbin
 * into one file of the container that the target's extension names.
 *
 * Streams are copied as they are.  A range starts at the keyframe at or
 * before --from (a key-unit seek of the playback bin; audio from the same
 * time), so the file decodes from its first frame; with --exact it starts
 * at --from itself, and the range's video is decoded and encoded again.
 *
 * A muxer takes all its pads before it writes anything, so the export
 * knows its streams first: the tracks of the block file where the part
 * starts.  The playback bin first announces the pads of the recording's
 * first block, which for a range need not be the ones that carry data:
 * each of its pads is linked to the track of equal caps, or to nothing.
 * A block whose streams differ from those of the block before it (another
 * picture size) cannot go on in the same file: the export then writes one
 * file for each run of blocks alike, OUT, OUT-2, OUT-3, ... */
#include "recbin.h"

#include <glib-unix.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* How far the written range may lie from the one asked for, beyond the
 * keyframe before the start: a frame or an audio buffer at the edges. */
#define RANGE_SLACK (250 * GST_MSECOND)
/* How long reading a block file's tracks may take. */
#define PROBE_TIMEOUT (10 * GST_SECOND)
/* MP4 and QuickTime files are written with their index (moov) first, so
 * that a player starts at once ("faststart"): the muxer gathers the media
 * in a file of its own beside the target and copies it behind the index at
 * the end; no seeking back, so a device or pipe works too.  (Fragments
 * would need no second file, but the muxer gives them no edit list: video
 * with B-frames would start late against its audio.) */
#define FASTSTART_SUFFIX ".media"
/* Longer than any stream's reorder delay. */
#define ISO_OFFSET (10 * GST_SECOND)

/* ---- the blocks ---- */

static GstClockTime
recording_time (const StrandelRecordingInfo *info, const StrandelTimeVal *tv)
{
  return recbin_span (recbin_timeval_us (&info->start), recbin_timeval_us (tv));
}

/* The block that holds recording time @t, or the first after it when @t
 * lies in a hole or before the first block. */
static guint
block_at (const StrandelRecordingInfo *info, GstClockTime t)
{
  if (!GST_CLOCK_TIME_IS_VALID (t))
    return 0;
  for (guint i = 0; i < info->n_blocks; i++) {
    GstClockTime stop = recording_time (info, &info->blocks[i].stop);
    if (!GST_CLOCK_TIME_IS_VALID (stop) || stop > t)
      return i;
  }
  return info->n_blocks ? info->n_blocks - 1 : 0;
}

/* The recording's length as the index knows it. */
static GstClockTime
recording_length (const StrandelRecordingInfo *info)
{
  gint64 start = recbin_timeval_us (&info->start), end = recbin_timeval_us (&info->stop);
  for (guint i = info->n_blocks; end < 0 && i > 0; i--)
    end = recbin_timeval_us (&info->blocks[i - 1].stop);
  return recbin_span (start, end < 0 ? start : end);
}

typedef struct {
  GMutex lock;
  GCond cond;
  GPtrArray *caps;
  gboolean done;
} Probe;

static void
probe_pad_added (GstElement *demuxer, GstPad *pad, gpointer data)
{
  (void) demuxer;
  Probe *probe = data;
  GstCaps *caps = gst_pad_get_current_caps (pad);
  if (!caps)
    caps = gst_pad_query_caps (pad, NULL);
  g_mutex_lock (&probe->lock);
  g_ptr_array_add (probe->caps, caps);
  g_mutex_unlock (&probe->lock);
}

static void
probe_no_more_pads (GstElement *demuxer, gpointer data)
{
  (void) demuxer;
  Probe *probe = data;
  g_mutex_lock (&probe->lock);
  probe->done = TRUE;
  g_cond_broadcast (&probe->cond);
  g_mutex_unlock (&probe->lock);
}

/* The caps of the tracks of block @b, in the file's order, as the playback
 * bin's demuxer gives them; NULL, reported, when the file cannot be read. */
static GPtrArray *
probe_block (const StrandelRecordingInfo *info, guint b)
{
  g_autofree gchar *path = NULL;
  recbin_block_file (&info->blocks[b], &path);
  Probe probe = {0};
  g_mutex_init (&probe.lock);
  g_cond_init (&probe.cond);
  probe.caps = g_ptr_array_new_with_free_func ((GDestroyNotify) gst_caps_unref);
  g_autoptr (GstElement) pipeline = gst_pipeline_new ("recbin-probe");
  GstElement *src = gst_element_factory_make ("filesrc", NULL);
  GstElement *demuxer = gst_element_factory_make ("matroskademux", NULL);
  g_autofree gchar *why = NULL;
  if (!src || !demuxer) {
    why = g_strdup ("no element filesrc or matroskademux");
    gst_clear_object (&src);
    gst_clear_object (&demuxer);
  } else {
    g_object_set (src, "location", path, NULL);
    gst_bin_add_many (GST_BIN (pipeline), src, demuxer, NULL);
    gst_element_link (src, demuxer);
    g_signal_connect (demuxer, "pad-added", G_CALLBACK (probe_pad_added), &probe);
    g_signal_connect (demuxer, "no-more-pads", G_CALLBACK (probe_no_more_pads), &probe);
    gst_element_set_state (pipeline, GST_STATE_PAUSED);
    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
    gint64 give_up = g_get_monotonic_time () + PROBE_TIMEOUT / GST_USECOND;
    for (;;) {
      g_mutex_lock (&probe.lock);
      gboolean done = probe.done;
      if (!done)
        g_cond_wait_until (&probe.cond, &probe.lock, g_get_monotonic_time () + 20 * 1000);
      done = probe.done;
      g_mutex_unlock (&probe.lock);
      if (done)
        break;
      g_autoptr (GstMessage) msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
      if (msg) {
        g_autoptr (GError) error = NULL;
        gst_message_parse_error (msg, &error, NULL);
        why = g_strdup (error->message);
        break;
      }
      if (g_get_monotonic_time () > give_up) {
        why = g_strdup ("its tracks were not read within 10 s");
        break;
      }
    }
    gst_element_set_state (pipeline, GST_STATE_NULL);
  }
  gst_clear_object (&pipeline);
  g_mutex_clear (&probe.lock);
  g_cond_clear (&probe.cond);
  if (!why && probe.caps->len == 0)
    why = g_strdup ("it has no tracks");
  if (why) {
    g_autofree gchar *id = recbin_display (info->blocks[b].block_id);
    g_autofree gchar *shown = recbin_display (path);
    recbin_fail ("cannot read block %u (id %s), %s: %s", b + 1, id, shown, why);
    g_ptr_array_unref (probe.caps);
    return NULL;
  }
  return probe.caps;
}

static gboolean
same_tracks (GPtrArray *a, GPtrArray *b)
{
  if (a->len != b->len)
    return FALSE;
  for (guint i = 0; i < a->len; i++)
    if (!gst_caps_is_equal (g_ptr_array_index (a, i), g_ptr_array_index (b, i)))
      return FALSE;
  return TRUE;
}

/* ---- the output file ---- */

/* Whether @name is a partial file of an export into @base: "@base.XXXXXX",
 * as g_mkstemp () makes them. */
static gboolean
is_partial_of (const char *name, const char *base)
{
  size_t n = strlen (base);
  if (strncmp (name, base, n) != 0 || name[n] != '.' || strlen (name + n + 1) != 6)
    return FALSE;
  for (const char *c = name + n + 1; *c; c++)
    if (!g_ascii_isalnum (*c))
      return FALSE;
  return TRUE;
}

static gboolean
same_file (const struct stat *a, const struct stat *b)
{
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/* Removes the partial files of @out that exports which were killed left.
 * A running export holds an exclusive lock on its partial file as long as
 * it runs, so one that can be locked has no writer any more; one of a
 * concurrent export is left alone. */
static void
remove_stale_partials (const char *out)
{
  g_autofree gchar *dir = g_path_get_dirname (out);
  g_autofree gchar *base = g_path_get_basename (out);
  g_autoptr (GDir) listing = g_dir_open (dir, 0, NULL);
  for (const char *name; listing && (name = g_dir_read_name (listing));) {
    if (!is_partial_of (name, base))
      continue;
    g_autofree gchar *path = g_build_filename (dir, name, NULL);
    int fd = open (path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    struct stat held, named;
    /* the name must still be the file locked: another clean-up may have
     * removed it, and a new export made one of the same name */
    if (fstat (fd, &held) == 0 && S_ISREG (held.st_mode) && flock (fd, LOCK_EX | LOCK_NB) == 0
        && lstat (path, &named) == 0 && same_file (&held, &named) && g_unlink (path) == 0) {
      g_autofree gchar *shown = recbin_display (path);
      printf ("removed '%s', left by an export that did not finish\n", shown);
      /* and what its MP4 muxer gathered */
      g_autofree gchar *media = g_strconcat (path, FASTSTART_SUFFIX, NULL);
      g_unlink (media);
    }
    close (fd);
  }
}

/* A new partial file beside @out, locked through @lock_fd for as long as
 * the export runs.  Made with mode 0666, so the umask decides, as for any
 * new file. */
static gchar *
create_partial (const char *out, int *lock_fd)
{
  g_autofree gchar *shown = recbin_display (out);
  for (int attempt = 0; attempt < 10; attempt++) {
    g_autofree gchar *partial = g_strdup_printf ("%s.XXXXXX", out);
    int fd = g_mkstemp_full (partial, O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
      int saved = errno;
      recbin_fail ("cannot write '%s': %s", shown, g_strerror (saved));
      return NULL;
    }
    struct stat held, named;
    /* a clean-up by another export may take it before it is locked */
    if (flock (fd, LOCK_EX | LOCK_NB) == 0 && fstat (fd, &held) == 0 && lstat (partial, &named) == 0
        && same_file (&held, &named)) {
      *lock_fd = fd;
      return g_steal_pointer (&partial);
    }
    close (fd);
  }
  recbin_fail ("cannot write '%s': its partial file keeps disappearing", shown);
  return NULL;
}

/* Refuses an @out that may not be written: RECBIN_OK, or the status with
 * the error reported; @direct for a device or pipe given with --force. */
static int
check_target (const char *out, gboolean force, gboolean *direct)
{
  GStatBuf st;
  *direct = FALSE;
  if (g_stat (out, &st) != 0)
    return RECBIN_OK;
  g_autofree gchar *shown = recbin_display (out);
  if (!force)
    return recbin_fail ("'%s' exists; --force replaces it", shown);
  if (S_ISDIR (st.st_mode))
    return recbin_fail ("'%s' is a folder", shown);
  *direct = !S_ISREG (st.st_mode);
  return RECBIN_OK;
}

/* @out with "-@n" before its extension: "x.mkv" -> "x-2.mkv". */
static gchar *
numbered_name (const char *out, guint n)
{
  g_autofree gchar *dir = g_path_get_dirname (out);
  g_autofree gchar *base = g_path_get_basename (out);
  const char *dot = strrchr (base, '.');
  size_t stem = dot && dot != base ? (size_t) (dot - base) : strlen (base);
  g_autofree gchar *name = g_strdup_printf ("%.*s-%u%s", (int) stem, base, n, base + stem);
  return strchr (out, G_DIR_SEPARATOR) ? g_build_filename (dir, name, NULL) : g_strdup (name);
}

/* ---- one output file ---- */

/* Which of the playback bin's pads are announced.  INITIAL: the pads of
 * the recording's first block, up to "no-more-pads".  WAITING: a range's
 * seek is still to flush (until then the bin may go on to later blocks,
 * whose data is dropped).  LOADING: the seek loads the block where the
 * part starts.  SEALED: every track has its pad; a pad that comes now is a
 * change of the streams.  INITIAL -> SEALED without a seek, INITIAL ->
 * WAITING -> LOADING -> SEALED with one. */
typedef enum {
  PADS_INITIAL,
  PADS_WAITING,
  PADS_LOADING,
  PADS_SEALED,
} PadPhase;

typedef struct _Part Part;

/* A stream of the file: one muxer pad, requested before the data flows. */
typedef struct {
  Part *part;
  GstCaps *caps; /* as the blocks hold it */
  gboolean video;
  gboolean reencode; /* --exact: decoded and encoded again */
  GstPad *mux_pad;
  GstElement *head; /* what the bin's pad links to; NULL: mux_pad */
  /* part->lock */
  GstPad *feed; /* the playback bin's pad that feeds it */
  gboolean flushed; /* the seek's flush has passed its feed */
  gboolean keyframe_seen; /* copied video: data from a keyframe on */
  gboolean deferred; /* linked with its first buffer after the seek */
  /* the feed's streaming thread only */
  GstSegment segment; /* the feed's, as the playback bin gave it */
  GQueue held; /* copied video past --to, until it is needed */
  gboolean tail_done; /* a keyframe past --to came: nothing more */
  gboolean pushing; /* held frames are on their way */
} Track;

struct _Part {
  const char *id;
  const char *disk;
  const StrandelRecordingInfo *info;
  const RecbinContainer *container;
  GstElementFactory *muxer;
  GstClockTime from, to; /* NONE where open */
  gboolean exact;
  gboolean seek;
  const char *out;

  GMainLoop *loop;
  GstElement *pipeline;
  GstElement *demux;
  GstElement *mux;
  GPtrArray *tracks;
  int status;
  gboolean changed; /* the streams changed: the part was given up */
  gboolean playing;
  gint64 playing_since_us;
  gboolean tty;
  guint progress;

  /* guards the phase, the tracks' feed fields, what reached the muxer and
   * the notes of the streaming threads */
  GMutex lock;
  PadPhase phase;
  GstClockTime first, last; /* recording time */
  GstClockTime last_in_range; /* of what starts at --to at the latest */
  gchar *problem;
  GstCaps *new_caps;
};

static void clear_held (Track *t);

static void
track_free (gpointer data)
{
  Track *t = data;
  clear_held (t);
  gst_clear_caps (&t->caps);
  gst_clear_object (&t->mux_pad);
  gst_clear_object (&t->feed);
  g_free (t);
}

static void
fail_once (Part *part, int status)
{
  if (part->status == RECBIN_OK)
    part->status = status;
  g_main_loop_quit (part->loop);
}

static gboolean
quit_on_problem (gpointer data)
{
  Part *part = data;
  g_mutex_lock (&part->lock);
  g_autofree gchar *problem = g_strdup (part->problem);
  g_mutex_unlock (&part->lock);
  if (problem)
    fail_once (part, recbin_fail ("%s", problem));
  return G_SOURCE_REMOVE;
}

/* From a streaming thread: the export cannot go on. */
static void
note_problem (Part *part, gchar *text)
{
  g_mutex_lock (&part->lock);
  gboolean first = !part->problem;
  if (first)
    part->problem = text;
  else
    g_free (text);
  g_mutex_unlock (&part->lock);
  if (first)
    g_idle_add (quit_on_problem, part);
}

static gboolean
give_up_part (gpointer data)
{
  Part *part = data;
  part->changed = TRUE;
  g_main_loop_quit (part->loop);
  return G_SOURCE_REMOVE;
}

static void link_feed (Track *t, GstPad *pad);

static gboolean
replay_event (GstPad *pad, GstEvent **event, gpointer data)
{
  (void) pad;
  if (GST_EVENT_TYPE (*event) != GST_EVENT_EOS)
    gst_pad_send_event (GST_PAD (data), gst_event_ref (*event));
  return TRUE;
}

/* A track that ends before any buffer of the range is linked all the
 * same, its stream's events sent first, so that the muxer sees its end. */
static void
link_at_end (Track *t, GstPad *pad)
{
  g_mutex_lock (&t->part->lock);
  gboolean link = t->deferred;
  t->deferred = FALSE;
  g_mutex_unlock (&t->part->lock);
  if (!link)
    return;
  link_feed (t, pad);
  g_autoptr (GstPad) peer = gst_pad_get_peer (pad);
  if (peer)
    gst_pad_sticky_events_foreach (pad, replay_event, peer);
}

/* A buffer of @t goes on.  A parser or decoder in front of the muxer is
 * linked with the first one: it sees the stream only from the seek on,
 * with that block's caps and segment and no flush (a timestamper
 * mistimes the first frame after a flush or a change of caps); the pad
 * sends it its events before the buffer. */
static GstPadProbeReturn
pass_on (Track *t, GstPad *pad)
{
  g_mutex_lock (&t->part->lock);
  gboolean link = t->deferred;
  t->deferred = FALSE;
  g_mutex_unlock (&t->part->lock);
  if (link)
    link_feed (t, pad);
  return GST_PAD_PROBE_OK;
}

static void
clear_held (Track *t)
{
  g_queue_clear_full (&t->held, (GDestroyNotify) gst_buffer_unref);
}

/* At every pad of the playback bin: what comes before the seek's flush is
 * dropped (the seek waits for the bin's first data, so nothing may hold it
 * back, and the muxer must not see it).  For a copied stream, so is
 * what lies before the segment's start, and video before its first
 * keyframe.  The end of copied video is cut by its frames' references:
 * a frame past --to is kept when a frame of the range follows it in
 * decode order (a B-frame's forward reference), so the muxer gets no stop
 * of the segment for it; the first keyframe past --to ends it. */
static GstPadProbeReturn
feed_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  Part *part = g_object_get_data (G_OBJECT (pad), "recbin-part");
  Track *t = data;
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_BOTH) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
    GstEventType type = GST_EVENT_TYPE (event);
    g_mutex_lock (&part->lock);
    gboolean before = part->seek && t && !t->flushed;
    if (type == GST_EVENT_FLUSH_STOP && part->phase == PADS_WAITING)
      part->phase = PADS_LOADING;
    if (t && type == GST_EVENT_FLUSH_STOP) {
      t->flushed = TRUE;
      t->keyframe_seen = FALSE;
      t->tail_done = FALSE;
    }
    g_mutex_unlock (&part->lock);
    if (!t)
      return GST_PAD_PROBE_OK;
    if (type == GST_EVENT_FLUSH_STOP || type == GST_EVENT_EOS)
      clear_held (t);
    /* the segment of where the bin was before the seek would be the
     * first that a timestamper sees, and it keeps to that one (the
     * flush clears it from the pad: the seek's own comes after) */
    if (before && (type == GST_EVENT_EOS || type == GST_EVENT_SEGMENT))
      return GST_PAD_PROBE_DROP;
    if (type == GST_EVENT_EOS)
      link_at_end (t, pad);
    if (type == GST_EVENT_SEGMENT) {
      gst_event_copy_segment (event, &t->segment);
      if (t->video && !t->reencode && GST_CLOCK_TIME_IS_VALID (t->segment.stop)) {
        GstSegment open = t->segment;
        open.stop = GST_CLOCK_TIME_NONE;
        GstEvent *replaced = gst_event_new_segment (&open);
        gst_event_set_seqnum (replaced, gst_event_get_seqnum (event));
        gst_event_unref (event);
        GST_PAD_PROBE_INFO_DATA (info) = replaced;
      }
    }
    return GST_PAD_PROBE_OK;
  }
  if (!t || t->pushing)
    return GST_PAD_PROBE_OK;
  g_mutex_lock (&part->lock);
  gboolean before = part->seek && !t->flushed;
  g_mutex_unlock (&part->lock);
  if (before)
    return GST_PAD_PROBE_DROP;
  if (t->reencode)
    return pass_on (t, pad);

  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  GstClockTime pts = GST_BUFFER_PTS (buffer);
  GstSegment open = t->segment;
  if (t->video)
    open.stop = GST_CLOCK_TIME_NONE;
  if (GST_CLOCK_TIME_IS_VALID (pts) && open.format == GST_FORMAT_TIME
      && !GST_CLOCK_TIME_IS_VALID (gst_segment_to_running_time (&open, GST_FORMAT_TIME, pts)))
    return GST_PAD_PROBE_DROP;
  if (!t->video)
    return pass_on (t, pad);
  gboolean key = !GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  g_mutex_lock (&part->lock);
  gboolean drop = !t->keyframe_seen && !key;
  if (!drop)
    t->keyframe_seen = TRUE;
  g_mutex_unlock (&part->lock);
  if (drop || t->tail_done)
    return GST_PAD_PROBE_DROP;

  GstClockTime at = open.format == GST_FORMAT_TIME
      ? gst_segment_to_stream_time (&open, GST_FORMAT_TIME, pts)
      : GST_CLOCK_TIME_NONE;
  if (GST_CLOCK_TIME_IS_VALID (part->to) && GST_CLOCK_TIME_IS_VALID (at) && at > part->to) {
    if (key) {
      t->tail_done = TRUE;
      clear_held (t);
    } else {
      g_queue_push_tail (&t->held, gst_buffer_ref (buffer));
    }
    return GST_PAD_PROBE_DROP;
  }
  /* a frame of the range after frames past its end: they are its
   * references, and go first, as they came */
  t->pushing = TRUE;
  for (GstBuffer *held; (held = g_queue_pop_head (&t->held));)
    gst_pad_push (pad, held);
  t->pushing = FALSE;
  return pass_on (t, pad);
}

/* At the muxer's pads: the range written, in recording time. */
static GstPadProbeReturn
written_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  Part *part = data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  GstEvent *event = gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0);
  if (!event)
    return GST_PAD_PROBE_OK;
  const GstSegment *segment;
  gst_event_parse_segment (event, &segment);
  GstClockTime start =
      gst_segment_to_stream_time (segment, GST_FORMAT_TIME, GST_BUFFER_PTS (buffer));
  GstClockTime end = GST_CLOCK_TIME_IS_VALID (start) && GST_BUFFER_DURATION_IS_VALID (buffer)
      ? start + GST_BUFFER_DURATION (buffer)
      : start;
  if (GST_CLOCK_TIME_IS_VALID (start)) {
    g_mutex_lock (&part->lock);
    if (!GST_CLOCK_TIME_IS_VALID (part->first) || start < part->first)
      part->first = start;
    if (!GST_CLOCK_TIME_IS_VALID (part->last) || end > part->last)
      part->last = end;
    if ((!GST_CLOCK_TIME_IS_VALID (part->to) || start <= part->to)
        && (!GST_CLOCK_TIME_IS_VALID (part->last_in_range) || end > part->last_in_range))
      part->last_in_range = end;
    g_mutex_unlock (&part->lock);
  }
  gst_event_unref (event);
  return GST_PAD_PROBE_OK;
}

/* Links the playback bin's @pad into the way of @t to the muxer. */
static void
link_feed (Track *t, GstPad *pad)
{
  g_autoptr (GstPad) sink =
      t->head ? gst_element_get_static_pad (t->head, "sink") : gst_object_ref (t->mux_pad);
  if (gst_pad_link (pad, sink) != GST_PAD_LINK_OK) {
    g_autofree gchar *brief = recbin_caps_brief (t->caps);
    note_problem (t->part,
        g_strdup_printf ("cannot link the %s stream to the %s muxer", brief,
            t->part->container->label));
  }
}

/* A pad that carries none of the file's tracks goes nowhere. */
static void
discard (Part *part, GstPad *pad)
{
  GstElement *sink = gst_element_factory_make ("fakesink", NULL);
  g_object_set (sink, "sync", FALSE, "async", FALSE, NULL);
  gst_bin_add (GST_BIN (part->pipeline), sink);
  gst_element_sync_state_with_parent (sink);
  g_autoptr (GstPad) sinkpad = gst_element_get_static_pad (sink, "sink");
  gst_pad_link (pad, sinkpad);
}

static void
demux_pad_added (GstElement *demux, GstPad *pad, gpointer data)
{
  (void) demux;
  Part *part = data;
  g_autoptr (GstCaps) caps = gst_pad_get_current_caps (pad);
  if (!caps)
    caps = gst_pad_query_caps (pad, NULL);

  /* the first track of equal caps without a pad, as the playback bin
   * links a block's streams to its pads */
  Track *track = NULL;
  g_mutex_lock (&part->lock);
  PadPhase phase = part->phase;
  for (guint i = 0; !track && i < part->tracks->len; i++) {
    Track *t = g_ptr_array_index (part->tracks, i);
    if (!t->feed && gst_caps_is_equal (t->caps, caps))
      track = t;
  }
  if (track) {
    track->feed = gst_object_ref (pad);
    /* a pad made by the seek's own load has no data from before it */
    track->flushed = phase >= PADS_LOADING;
    /* linked with its first buffer from the seek on */
    track->deferred = track->head && !track->flushed;
  }
  g_mutex_unlock (&part->lock);

  g_object_set_data (G_OBJECT (pad), "recbin-part", part);
  gst_pad_add_probe (pad,
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
          | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      feed_probe, track, NULL);
  if (track) {
    if (!track->deferred)
      link_feed (track, pad);
    return;
  }
  discard (part, pad);
  if (phase >= PADS_LOADING) {
    /* a block with other streams: this file ends before it */
    g_mutex_lock (&part->lock);
    gboolean first = !part->new_caps;
    if (first)
      part->new_caps = gst_caps_ref (caps);
    g_mutex_unlock (&part->lock);
    if (first)
      g_idle_add (give_up_part, part);
  } else if (!part->seek) {
    g_autofree gchar *brief = recbin_caps_brief (caps);
    note_problem (part,
        g_strdup_printf ("the playback bin gave a %s stream that the first "
                         "block does not have",
            brief));
  }
}

/* Every track has a pad; a problem, reported from the main thread, when
 * one has none. */
static void
seal_unlocked (Part *part)
{
  part->phase = PADS_SEALED;
  for (guint i = 0; i < part->tracks->len; i++) {
    Track *t = g_ptr_array_index (part->tracks, i);
    if (!t->feed && !part->problem) {
      g_autofree gchar *brief = recbin_caps_brief (t->caps);
      part->problem = g_strdup_printf ("the playback bin gave no %s stream", brief);
      g_idle_add (quit_on_problem, part);
    }
  }
}

/* In the main thread once the first block's pads are known: the part's
 * start, flushing, in recording time.  A muxer passes no seek upstream, so
 * the playback bin itself is sought. */
static gboolean
seek_part (gpointer data)
{
  Part *part = data;
  /* every audio frame decodes on its own: without video the part starts
   * at --from itself */
  gboolean video = FALSE;
  for (guint i = 0; i < part->tracks->len; i++)
    video = video || ((Track *) g_ptr_array_index (part->tracks, i))->video;
  GstSeekFlags flags = (GstSeekFlags) (GST_SEEK_FLAG_FLUSH
      | (part->exact || !video ? GST_SEEK_FLAG_ACCURATE
                               : GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE));
  gboolean sought = gst_element_seek (part->demux, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
      GST_CLOCK_TIME_IS_VALID (part->from) ? part->from : 0,
      GST_CLOCK_TIME_IS_VALID (part->to) ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
      GST_CLOCK_TIME_IS_VALID (part->to) ? part->to : GST_CLOCK_TIME_NONE);
  if (!sought) {
    fail_once (part, recbin_fail ("the playback bin cannot seek to the range"));
    return G_SOURCE_REMOVE;
  }
  /* the seek has loaded its block and announced its pads */
  g_mutex_lock (&part->lock);
  seal_unlocked (part);
  g_mutex_unlock (&part->lock);
  return G_SOURCE_REMOVE;
}

static void
demux_no_more_pads (GstElement *demux, gpointer data)
{
  (void) demux;
  Part *part = data;
  g_mutex_lock (&part->lock);
  if (part->seek)
    part->phase = PADS_WAITING;
  else
    seal_unlocked (part);
  g_mutex_unlock (&part->lock);
  if (part->seek)
    g_idle_add (seek_part, part);
}

/* The frames reach an encoder (--exact) or the MP4 muxer in one segment
 * for the whole part, with running times (plus an offset) as timestamps.
 * The playback bin starts a segment of its own at every block, and an
 * element that holds frames back would mix the old segment's frames with
 * the new one's. */
typedef struct {
  GstSegment in; /* the current segment of the frames */
  GstClockTime offset; /* added to every running time */
  gboolean keep_dts;
  gboolean flowing; /* a frame went on: the segment sent stays */
  GstClockTime time; /* the stream time of running time 0 */
} Retime;

static GstPadProbeReturn
retime_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) pad;
  Retime *r = data;
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_BOTH) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
    if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP)
      r->flowing = FALSE;
    if (GST_EVENT_TYPE (event) != GST_EVENT_SEGMENT)
      return GST_PAD_PROBE_OK;
    gst_event_copy_segment (event, &r->in);
    if (r->flowing || r->in.format != GST_FORMAT_TIME)
      return GST_PAD_PROBE_DROP;
    /* start and base at the offset: running time is offset + the frames'
     * running time, stream time stays theirs */
    GstSegment one;
    gst_segment_init (&one, GST_FORMAT_TIME);
    one.start = one.base = r->offset;
    r->time = gst_segment_to_stream_time (&r->in, GST_FORMAT_TIME, r->in.start);
    GstClockTime before = gst_segment_to_running_time (&r->in, GST_FORMAT_TIME, r->in.start);
    if (GST_CLOCK_TIME_IS_VALID (r->time) && GST_CLOCK_TIME_IS_VALID (before))
      one.time = r->time >= before ? r->time - before : 0;
    GstEvent *replaced = gst_event_new_segment (&one);
    gst_event_set_seqnum (replaced, gst_event_get_seqnum (event));
    gst_event_unref (event);
    GST_PAD_PROBE_INFO_DATA (info) = replaced;
    return GST_PAD_PROBE_OK;
  }
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  GstClockTime running =
      gst_segment_to_running_time (&r->in, GST_FORMAT_TIME, GST_BUFFER_PTS (buffer));
  if (!GST_CLOCK_TIME_IS_VALID (running))
    return GST_PAD_PROBE_DROP;
  GstClockTime dts = GST_CLOCK_TIME_NONE;
  if (r->keep_dts && GST_BUFFER_DTS_IS_VALID (buffer)) {
    guint64 d;
    int sign =
        gst_segment_to_running_time_full (&r->in, GST_FORMAT_TIME, GST_BUFFER_DTS (buffer), &d);
    if (sign > 0)
      dts = r->offset + d;
    else if (sign < 0)
      dts = r->offset > d ? r->offset - d : 0;
  }
  r->flowing = TRUE;
  buffer = gst_buffer_make_writable (buffer);
  GST_BUFFER_PTS (buffer) = r->offset + running;
  GST_BUFFER_DTS (buffer) = dts;
  GST_PAD_PROBE_INFO_DATA (info) = buffer;
  return GST_PAD_PROBE_OK;
}

static void
add_retime (GstPad *pad, GstClockTime offset, gboolean keep_dts)
{
  Retime *retime = g_new0 (Retime, 1);
  gst_segment_init (&retime->in, GST_FORMAT_TIME);
  retime->offset = offset;
  retime->keep_dts = keep_dts;
  gst_pad_add_probe (pad,
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
          | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      retime_probe, retime, g_free);
}

/* --exact: a decoded stream goes on into its encoder. */
static void
decoded_pad_added (GstElement *decodebin, GstPad *pad, gpointer data)
{
  GstElement *encoder = data;
  g_autoptr (GstPad) sink = gst_element_get_static_pad (encoder, "sink");
  if (!gst_pad_is_linked (sink) && gst_pad_link (pad, sink) != GST_PAD_LINK_OK)
    GST_ELEMENT_ERROR (decodebin, STREAM, FAILED, ("A decoded stream cannot be encoded again"),
        (NULL));
}

/* ---- progress on a terminal ---- */

static gboolean
show_progress (gpointer data)
{
  Part *part = data;
  g_mutex_lock (&part->lock);
  GstClockTime last = part->last;
  g_mutex_unlock (&part->lock);
  if (!GST_CLOCK_TIME_IS_VALID (last) || !part->playing)
    return G_SOURCE_CONTINUE;
  GstClockTime length = recording_length (part->info);
  GstClockTime start = GST_CLOCK_TIME_IS_VALID (part->from) ? part->from : 0;
  GstClockTime end = GST_CLOCK_TIME_IS_VALID (part->to) ? MIN (part->to, length) : length;
  /* the longest stream may end a little after the index's stop */
  end = MAX (end, last);
  g_autofree gchar *position = recbin_format_duration (last);
  g_autofree gchar *total = recbin_format_duration (end);
  double done =
      end > start && last > start ? (double) (last - start) / (double) (end - start) : 0.0;
  done = CLAMP (done, 0.0, 1.0);
  double elapsed = (double) (g_get_monotonic_time () - part->playing_since_us) / 1e6;
  double speed = elapsed > 0 && last > start ? (double) (last - start) / 1e9 / elapsed : 0.0;
  char bar[31];
  int filled = (int) (done * 30);
  memset (bar, '#', (size_t) filled);
  memset (bar + filled, '.', (size_t) (30 - filled));
  bar[30] = '\0';
  printf ("\r[%s] %3d%%  %s / %s  %.1fx ", bar, (int) (done * 100), position, total, speed);
  fflush (stdout);
  return G_SOURCE_CONTINUE;
}

/* ---- the bus ---- */

static gboolean
on_message (GstBus *bus, GstMessage *msg, gpointer data)
{
  (void) bus;
  Part *part = data;
  switch (GST_MESSAGE_TYPE (msg)) {
    case GST_MESSAGE_EOS:
      g_main_loop_quit (part->loop);
      break;
    case GST_MESSAGE_ERROR: {
      GError *error = NULL;
      gst_message_parse_error (msg, &error, NULL);
      if (part->tty && part->playing)
        printf ("\n");
      /* a sink that cannot write is about the output file */
      if (g_error_matches (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT))
        fail_once (part, recbin_fail ("cannot write the output: %s", error->message));
      else
        fail_once (part,
            recbin_fail ("%s (%s)", error->message, GST_OBJECT_NAME (GST_MESSAGE_SRC (msg))));
      g_clear_error (&error);
      break;
    }
    case GST_MESSAGE_ASYNC_DONE:
      if (!part->playing) {
        part->playing = TRUE;
        part->playing_since_us = g_get_monotonic_time ();
        if (gst_element_set_state (part->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
          fail_once (part, recbin_fail ("the recording cannot be played"));
      }
      break;
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

static gboolean
on_signal (gpointer data)
{
  Part *part = data;
  if (part->tty && part->playing)
    printf ("\n");
  fail_once (part, recbin_fail ("interrupted"));
  return G_SOURCE_CONTINUE;
}

/* ---- the tracks ---- */

/* The encoder of highest rank that gives @recorded's codec in a form the
 * muxer takes, and its way into the muxer; NULL when none is installed. */
static gchar *
choose_encoder (const Part *part, const GstCaps *recorded, RecbinMuxRoute *route)
{
  const char *name = gst_structure_get_name (gst_caps_get_structure (recorded, 0));
  g_autoptr (GstCaps) codec = gst_caps_new_empty_simple (name);
  g_autolist (GstElementFactory) encoders =
      gst_element_factory_list_get_elements (GST_ELEMENT_FACTORY_TYPE_VIDEO_ENCODER,
          GST_RANK_MARGINAL);
  g_autolist (GstElementFactory) fitting =
      gst_element_factory_list_filter (encoders, codec, GST_PAD_SRC, FALSE);
  fitting = g_list_sort (fitting, gst_plugin_feature_rank_compare_func);
  gchar *chosen = NULL;
  for (const GList *l = fitting; l && !chosen; l = l->next) {
    GstElementFactory *factory = l->data;
    g_autoptr (GstCaps) out = gst_caps_new_empty ();
    for (const GList *t = gst_element_factory_get_static_pad_templates (factory); t; t = t->next) {
      GstStaticPadTemplate *templ = t->data;
      if (templ->direction == GST_PAD_SRC)
        out = gst_caps_merge (out, gst_static_caps_get (&templ->static_caps));
    }
    g_autoptr (GstCaps) given = gst_caps_intersect (out, codec);
    /* an element that cannot be made (hardware that is not there) does not count */
    g_autoptr (GstElement) probe = gst_element_factory_create (factory, NULL);
    if (probe && recbin_mux_route (part->muxer, given, part->container->kinds, FALSE, route)) {
      chosen = g_strdup (GST_OBJECT_NAME (factory));
      /* an encoder's caps may lack what the muxer wants said (the VP9
       * chroma format): its parser fills it in */
      if (!route->parser)
        route->parser = recbin_mux_parser_for (part->muxer, given, part->container->kinds);
    }
  }
  return chosen;
}

/* Makes the tracks of @tracks and their way into the muxer; RECBIN_OK, or
 * the failure reported. */
static int
make_tracks (Part *part, GPtrArray *tracks)
{
  for (guint i = 0; i < tracks->len; i++) {
    GstCaps *caps = g_ptr_array_index (tracks, i);
    const char *name = gst_structure_get_name (gst_caps_get_structure (caps, 0));
    Track *t = g_new0 (Track, 1);
    t->part = part;
    t->caps = gst_caps_ref (caps);
    t->video = g_str_has_prefix (name, "video/") || g_str_has_prefix (name, "image/");
    t->reencode = part->exact && t->video;
    gst_segment_init (&t->segment, GST_FORMAT_UNDEFINED);
    g_queue_init (&t->held);
    g_ptr_array_add (part->tracks, t);
    g_autofree gchar *brief = recbin_caps_brief (caps);

    RecbinMuxRoute route;
    g_autofree gchar *encoder = NULL;
    if (t->reencode) {
      encoder = choose_encoder (part, caps, &route);
      if (!encoder)
        return recbin_fail ("--exact encodes the %s stream again, and no encoder of %s for %s "
                            "is installed; export without --exact",
            brief, name, part->container->label);
    } else if (!recbin_mux_route (part->muxer, caps, part->container->kinds, TRUE, &route)) {
      if (part->container->kinds && t->video)
        return recbin_fail ("a .mka file holds audio only, and the recording has a %s stream; "
                            "give a .mkv file",
            brief);
      return recbin_fail ("%s cannot hold the %s stream as it is; give a .mkv file",
          part->container->label, brief);
    }
    t->mux_pad = gst_element_request_pad_simple (part->mux, route.templ);
    if (!t->mux_pad) {
      recbin_mux_route_clear (&route);
      return recbin_fail ("the %s muxer refused the %s stream", part->container->label, brief);
    }
    /* the MP4 muxer loses the start of a track whose first decode time
     * lies before the file's start (B-frames): all of its tracks run from
     * a time late enough, which the muxer makes the file's 0 */
    if (part->container->iso)
      add_retime (t->mux_pad, ISO_OFFSET, TRUE);
    gst_pad_add_probe (t->mux_pad, GST_PAD_PROBE_TYPE_BUFFER, written_probe, part, NULL);

    g_autofree gchar *chain = NULL;
    /* a copy into MP4 needs decode times, which a Matroska file has not
     * kept: the timestamper works them out of the stream's own headers */
    g_autofree gchar *timestamper =
        !t->reencode && t->video && part->container->iso ? recbin_timestamper_for (caps) : NULL;
    if (t->reencode)
      chain = g_strdup_printf ("videoconvert ! %s%s%s", encoder, route.parser ? " ! " : "",
          route.parser ? route.parser : "");
    else if (route.parser || timestamper)
      chain = g_strdup_printf ("%s%s%s", route.parser ? route.parser : "",
          route.parser && timestamper ? " ! " : "", timestamper ? timestamper : "");
    recbin_mux_route_clear (&route);
    if (!chain)
      continue;
    g_autoptr (GError) error = NULL;
    GstElement *bin = gst_parse_bin_from_description (chain, TRUE, &error);
    if (!bin)
      return recbin_fail ("cannot make '%s': %s", chain, error->message);
    gst_bin_add (GST_BIN (part->pipeline), bin);
    g_autoptr (GstPad) src = gst_element_get_static_pad (bin, "src");
    GstPadLinkReturn linked = gst_pad_link (src, t->mux_pad);
    if (linked != GST_PAD_LINK_OK)
      return recbin_fail ("the %s muxer refused the %s stream of '%s'", part->container->label,
          brief, chain);
    t->head = bin;
    if (t->reencode) {
      /* the decoder's pad comes once it knows its output */
      t->head = gst_element_factory_make ("decodebin", NULL);
      if (!t->head)
        return recbin_fail ("no element decodebin");
      g_signal_connect_object (t->head, "pad-added", G_CALLBACK (decoded_pad_added), bin, 0);
      gst_bin_add (GST_BIN (part->pipeline), t->head);
    }
    /* an encoder gets one segment for the whole part */
    if (t->reencode) {
      g_autoptr (GstPad) chain_sink = gst_element_get_static_pad (bin, "sink");
      add_retime (chain_sink, 0, FALSE);
    }
  }
  return RECBIN_OK;
}

/* Checks that what was written is the range asked for. */
static int
check_range (Part *part)
{
  g_mutex_lock (&part->lock);
  GstClockTime first = part->first, last = part->last_in_range;
  g_mutex_unlock (&part->lock);
  if (!GST_CLOCK_TIME_IS_VALID (first))
    return recbin_fail ("nothing was written");
  const StrandelRecordingInfo *info = part->info;
  GstClockTime length = recording_length (info);
  gboolean off = FALSE;
  if (GST_CLOCK_TIME_IS_VALID (part->from)) {
    /* a start in a hole is the next block's; a copy starts at the keyframe
     * before it, no earlier than the start of its block */
    guint b = block_at (info, part->from);
    GstClockTime begins = recording_time (info, &info->blocks[b].start);
    GstClockTime start = MAX (part->from, begins);
    off = first > start + RANGE_SLACK || first + RANGE_SLACK < (part->exact ? start : begins);
  }
  if (GST_CLOCK_TIME_IS_VALID (part->to) && part->to < length) {
    /* a stop in a hole is the end of the block before it */
    GstClockTime stop = part->to;
    for (guint i = 0; i < info->n_blocks; i++) {
      GstClockTime s = recording_time (info, &info->blocks[i].start);
      GstClockTime e = recording_time (info, &info->blocks[i].stop);
      if (i > 0 && s > part->to && GST_CLOCK_TIME_IS_VALID (e))
        break;
      if (GST_CLOCK_TIME_IS_VALID (e) && e < part->to)
        stop = MAX (e, GST_CLOCK_TIME_IS_VALID (stop) && stop < e ? stop : e);
      if (s <= part->to && (!GST_CLOCK_TIME_IS_VALID (e) || e >= part->to))
        stop = part->to;
    }
    off = off || last > part->to + RANGE_SLACK || last + RANGE_SLACK < stop;
  }
  if (off) {
    g_autofree gchar *a = recbin_format_duration (first), *b = recbin_format_duration (last);
    return recbin_fail ("the playback bin did not seek to the range: it gave %s to %s", a, b);
  }
  return RECBIN_OK;
}

/* Writes one file: @tracks (the block file's caps where the part starts)
 * from the range of @part into @part->out.  RECBIN_OK with part->changed
 * when a block with other streams came before the part's end: nothing is
 * kept then. */
static int
run_part (Part *part, GPtrArray *tracks, gboolean force)
{
  gboolean direct = FALSE;
  int status = check_target (part->out, force, &direct);
  if (status != RECBIN_OK)
    return status;
  int lock_fd = -1;
  g_autofree gchar *target = NULL;
  if (direct) {
    target = g_strdup (part->out);
  } else {
    remove_stale_partials (part->out);
    target = create_partial (part->out, &lock_fd);
    if (!target)
      return RECBIN_FAILED;
  }

  g_mutex_init (&part->lock);
  part->first = part->last = part->last_in_range = GST_CLOCK_TIME_NONE;
  part->pipeline = gst_pipeline_new ("recbin-export");
  part->tracks = g_ptr_array_new_with_free_func (track_free);
  part->loop = g_main_loop_new (NULL, FALSE);
  part->demux = gst_element_factory_make ("recordingdemuxbin", NULL);
  part->mux = gst_element_factory_create (part->muxer, NULL);
  GstElement *sink = gst_element_factory_make ("filesink", NULL);
  if (!part->demux || !part->mux || !sink) {
    status = recbin_fail ("no element %s",
        !part->demux     ? "recordingdemuxbin"
            : !part->mux ? part->container->factory
                         : "filesink");
    gst_clear_object (&part->demux);
    gst_clear_object (&part->mux);
    gst_clear_object (&sink);
  } else {
    g_object_set (part->demux, "recording-id", part->id, NULL);
    if (part->disk)
      g_object_set (part->demux, "disk-id", part->disk, NULL);
    if (part->container->iso) {
      g_autofree gchar *media = g_strconcat (target, FASTSTART_SUFFIX, NULL);
      g_object_set (part->mux, "faststart", TRUE, "faststart-file", media, NULL);
    } else
      g_object_set (part->mux, "writing-app", "recbin", NULL);
    g_object_set (sink, "location", target, "sync", FALSE, NULL);
    gst_bin_add_many (GST_BIN (part->pipeline), part->demux, part->mux, sink, NULL);
    gst_element_link (part->mux, sink);
    status = make_tracks (part, tracks);
  }

  if (status == RECBIN_OK) {
    g_signal_connect (part->demux, "pad-added", G_CALLBACK (demux_pad_added), part);
    g_signal_connect (part->demux, "no-more-pads", G_CALLBACK (demux_no_more_pads), part);
    g_autoptr (GstBus) bus = gst_element_get_bus (part->pipeline);
    gst_bus_add_watch (bus, on_message, part);
    guint sigint = g_unix_signal_add (SIGINT, on_signal, part);
    guint sigterm = g_unix_signal_add (SIGTERM, on_signal, part);
    part->tty = isatty (STDOUT_FILENO);
    if (part->tty)
      part->progress = g_timeout_add (250, show_progress, part);
    recbin_clear_reason ();
    if (gst_element_set_state (part->pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
      /* an error on the bus may say more */
      g_autoptr (GstMessage) msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
      if (msg) {
        on_message (bus, msg, part);
      } else {
        g_autofree gchar *shown = recbin_display (part->id);
        part->status = recbin_fail ("recording '%s' cannot be opened for playback", shown);
      }
    } else {
      g_main_loop_run (part->loop);
    }
    if (part->tty && part->playing && part->status == RECBIN_OK && !part->changed) {
      show_progress (part);
      printf ("\n");
    }
    gst_element_set_state (part->pipeline, GST_STATE_NULL);
    if (part->progress)
      g_source_remove (part->progress);
    g_source_remove (sigint);
    g_source_remove (sigterm);
    gst_bus_remove_watch (bus);
    /* what the streaming threads asked of the main loop and it did not
     * get to: the next part's loop must not run it */
    while (g_source_remove_by_user_data (part))
      ;
    status = part->status;
    if (status == RECBIN_OK && !part->changed)
      status = check_range (part);
  }

  if (status == RECBIN_OK && !part->changed && !direct && g_rename (target, part->out) != 0) {
    int saved = errno;
    g_autofree gchar *shown = recbin_display (part->out);
    status = recbin_fail ("cannot write '%s': %s", shown, g_strerror (saved));
  }
  if (!direct && (status != RECBIN_OK || part->changed))
    g_unlink (target);
  if (part->container->iso) {
    /* the muxer's own file, where a failure left it */
    g_autofree gchar *media = g_strconcat (target, FASTSTART_SUFFIX, NULL);
    g_unlink (media);
  }
  if (lock_fd >= 0)
    close (lock_fd);
  gst_object_unref (part->pipeline);
  g_ptr_array_unref (part->tracks);
  g_main_loop_unref (part->loop);
  g_free (part->problem);
  gst_clear_caps (&part->new_caps);
  g_mutex_clear (&part->lock);
  return status;
}

/* Prints the range that @part wrote. */
static void
print_written (const Part *part)
{
  g_autofree gchar *a = recbin_format_duration (part->first);
  g_autofree gchar *b = recbin_format_duration (part->last);
  g_autofree gchar *id = recbin_display (part->id);
  g_autofree gchar *out = recbin_display (part->out);
  printf ("exported %s to %s of '%s' into %s\n", a, b, id, out);
}

/* A run of blocks alike: its first block and their tracks. */
typedef struct {
  guint block;
  GPtrArray *tracks;
} Run;

/* The runs of blocks alike from block @first to the one that holds @to;
 * NULL, reported, when a block cannot be read. */
static void
clear_run (gpointer data)
{
  g_ptr_array_unref (((Run *) data)->tracks);
}

static GArray *
find_runs (const StrandelRecordingInfo *info, guint first, GstClockTime to)
{
  g_autoptr (GArray) runs = g_array_new (FALSE, FALSE, sizeof (Run));
  g_array_set_clear_func (runs, clear_run);
  for (guint b = first; b < info->n_blocks; b++) {
    GstClockTime start = recording_time (info, &info->blocks[b].start);
    if (b > first && GST_CLOCK_TIME_IS_VALID (to) && start >= to)
      break;
    g_autoptr (GPtrArray) tracks = probe_block (info, b);
    if (!tracks)
      return NULL;
    if (runs->len && same_tracks (g_array_index (runs, Run, runs->len - 1).tracks, tracks))
      continue;
    Run run = {b, g_steal_pointer (&tracks)};
    g_array_append_val (runs, run);
  }
  return g_steal_pointer (&runs);
}

/* The export of a recording whose streams change: one file for each run
 * of blocks alike. */
static int
export_runs (Part *base, gboolean force, guint first)
{
  g_autoptr (GArray) runs = find_runs (base->info, first, base->to);
  if (!runs)
    return RECBIN_FAILED;
  int status = RECBIN_OK;
  gboolean direct = FALSE;
  g_autoptr (GPtrArray) names = g_ptr_array_new_with_free_func (g_free);
  for (guint k = 0; k < runs->len; k++)
    g_ptr_array_add (names, k == 0 ? g_strdup (base->out) : numbered_name (base->out, k + 1));
  /* refused before anything is written */
  for (guint k = 0; status == RECBIN_OK && k < runs->len; k++) {
    status = check_target (g_ptr_array_index (names, k), force, &direct);
    if (status == RECBIN_OK && direct && runs->len > 1) {
      g_autofree gchar *shown = recbin_display (base->out);
      status = recbin_fail ("the recording's streams change, so it goes into %u files, and '%s' "
                            "is no file to number",
          runs->len, shown);
    }
  }
  if (status == RECBIN_OK && runs->len < 2)
    status = recbin_fail ("the playback bin gave other streams than the block files hold");

  for (guint k = 0; status == RECBIN_OK && k < runs->len; k++) {
    const Run *run = &g_array_index (runs, Run, k);
    Part part = *base;
    part.out = g_ptr_array_index (names, k);
    part.exact = base->exact && k == 0;
    part.from =
        k == 0 ? base->from : recording_time (base->info, &base->info->blocks[run->block].start);
    if (k + 1 < runs->len) {
      const Run *next = &g_array_index (runs, Run, k + 1);
      part.to = recording_time (base->info, &base->info->blocks[next->block].start);
    }
    part.seek = GST_CLOCK_TIME_IS_VALID (part.from) || GST_CLOCK_TIME_IS_VALID (part.to);
    if (k > 0) {
      const StrandelBlock *b = &base->info->blocks[run->block];
      g_autofree gchar *id = recbin_display (b->block_id);
      g_autofree gchar *at = recbin_format_duration (part.from);
      g_autofree gchar *out = recbin_display (part.out);
      g_autoptr (GString) streams = g_string_new (NULL);
      for (guint i = 0; i < run->tracks->len; i++) {
        g_autofree gchar *brief = recbin_caps_brief (g_ptr_array_index (run->tracks, i));
        g_string_append_printf (streams, "%s%s", i ? ", " : "", brief);
      }
      printf ("block %u (id %s) has other streams than the block before it (%s): from %s on "
              "in %s\n",
          run->block + 1, id, streams->str, at, out);
    }
    status = run_part (&part, run->tracks, force);
    if (status == RECBIN_OK && part.changed)
      status = recbin_fail ("the streams of the recording changed again during the export");
    if (status == RECBIN_OK)
      print_written (&part);
  }
  return status;
}

/* ---- the command ---- */

int
recbin_export (int argc, char **argv)
{
  g_autofree gchar *id = NULL;
  g_autofree gchar *disk = NULL;
  g_autofree gchar *from = NULL;
  g_autofree gchar *to = NULL;
  gboolean force = FALSE, exact = FALSE, utc = FALSE, by_option = FALSE;
  GOptionEntry entries[] = {{"disk", 'd', 0, G_OPTION_ARG_STRING, &disk,
                                "The recording's disk (default: any)", "D"},
      {"from", 0, 0, G_OPTION_ARG_STRING, &from,
          "Start here (at the keyframe at or before it): an offset into the recording or a "
          "wall-clock time",
          "T"},
      {"to", 0, 0, G_OPTION_ARG_STRING, &to,
          "End here: an offset into the recording or a wall-clock time", "T"},
      {"exact", 0, 0, G_OPTION_ARG_NONE, &exact,
          "Start at --from itself, encoding the range's video again", NULL},
      {"force", 'f', 0, G_OPTION_ARG_NONE, &force, "Replace OUT if it exists", NULL},
      {"utc", 0, 0, G_OPTION_ARG_NONE, &utc, "Times in UTC, not local time", NULL}, {NULL}};
  int status = recbin_parse (&argc, &argv, "ID|TIME OUT",
      "Writes the recording, or the range --from/--to of it, into one file without "
      "re-encoding; the extension of OUT names the container: .mkv or .mka (Matroska), .webm, "
      ".mp4 or .mov (index first); a device or pipe given with --force gets Matroska.  A range "
      "starts at the keyframe at or before --from.  Where a block's streams differ from those "
      "of the block before it (another picture size), a new file begins: OUT-2, OUT-3, ...  "
      "A wall-clock time in place of ID (not with --id) exports the recording that holds it, "
      "from that time unless --from says otherwise.  " RECBIN_WHEN_RULE,
      entries, 2, &id, &by_option);
  RecbinRequest request = {0};
  if (status == RECBIN_OK)
    status = recbin_request_parse (id, by_option, from, to, &request);
  const char *out = status == RECBIN_OK ? argv[1] : NULL;
  const RecbinContainer *container = out ? recbin_container_for (out) : NULL;
  GStatBuf st;
  /* a device or pipe has no extension to tell: it gets Matroska */
  if (out && !container && force && g_stat (out, &st) == 0 && !S_ISREG (st.st_mode)
      && !S_ISDIR (st.st_mode))
    container = recbin_container_for ("device.mkv");
  if (out && !container) {
    g_autofree gchar *shown = recbin_display (out);
    status = recbin_usage ("cannot tell the container of '%s' by its extension: give %s", shown,
        recbin_container_extensions ());
  }
  if (status == RECBIN_OK && exact && !from && !request.at_time)
    status = recbin_usage ("--exact cuts at --from: give --from");
  if (status == RECBIN_OK && !recbin_init_gstreamer (TRUE))
    status = RECBIN_FAILED;
  g_autoptr (GstElementFactory) muxer =
      status == RECBIN_OK ? gst_element_factory_find (container->factory) : NULL;
  if (status == RECBIN_OK && !muxer)
    status = recbin_fail ("no element %s for %s files", container->factory, container->label);

  RecbinTarget target = {0};
  if (status == RECBIN_OK)
    status = recbin_request_resolve (&request, disk, utc, &target);
  GstClockTime start = target.from, stop = target.to;
  g_autoptr (StrandelEntry) entry =
      status == RECBIN_OK ? recbin_open_recording (target.id, target.disk, &status) : NULL;
  g_autoptr (StrandelRecordingInfo) info = entry ? strandel_get_recording_info (entry) : NULL;
  g_autofree gchar *shown_id = recbin_display (target.id);
  if (entry && !info)
    status = recbin_fail ("cannot read recording '%s'", shown_id);
  if (info && info->n_blocks == 0)
    status = recbin_fail ("recording '%s' has no blocks", shown_id);
  GstClockTime length = info ? recording_length (info) : 0;
  if (status == RECBIN_OK && GST_CLOCK_TIME_IS_VALID (start) && start >= length) {
    g_autofree gchar *a = recbin_format_duration (start), *b = recbin_format_duration (length);
    status = recbin_fail ("--from %s is not before the recording's end (%s)", a, b);
  }

  if (status == RECBIN_OK) {
    Part part = {0};
    part.id = target.id;
    part.disk = target.disk;
    part.info = info;
    part.container = container;
    part.muxer = muxer;
    part.from = start;
    part.to = stop;
    part.exact = exact;
    part.seek = GST_CLOCK_TIME_IS_VALID (start) || GST_CLOCK_TIME_IS_VALID (stop);
    part.out = out;
    guint first = block_at (info, start);
    g_autoptr (GPtrArray) tracks = probe_block (info, first);
    if (!tracks)
      status = RECBIN_FAILED;
    Part base = part;
    if (tracks)
      status = run_part (&part, tracks, force);
    g_clear_pointer (&tracks, g_ptr_array_unref);
    if (status == RECBIN_OK && part.changed)
      status = export_runs (&base, force, first);
    else if (status == RECBIN_OK)
      print_written (&part);
  }
  recbin_target_clear (&target);
  return status;
}
