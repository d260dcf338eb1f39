/* Recording benchmark: one encoded clip, recorded as fast as the machine
 * allows into a plain Matroska file, through splitmuxsink, and through
 * recordingmuxbin.
 *
 *   recbench generate OUT SECONDS          write the fixture clip
 *   recbench count FILE                    frames, keyframes, audio buffers
 *   recbench record VARIANT FIXTURE OUTDIR one timed recording
 *
 * VARIANT is "plain", "splitmux" or "recbin"; "sieve" (plain with the
 * recording bin's sieve in front of the muxer) tells the sieve's share of
 * the bin's cost.  The recording bin writes its blocks under $STRANDEL_ROOT;
 * the others write into OUTDIR.  "record" prints one line of key=value pairs
 * for bench/run.sh to collect.
 *
 * For profiling: RECBENCH_VERIFY=0 skips counting the written files, and
 * RECBENCH_SPLIT=SECONDS replaces the split duration of 60 s. */
#include <gst/gst.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

/* a recording that has not finished by then is reported as a hang; a
 * 2-core machine records the clip in a few seconds */
#define RUN_TIMEOUT (120 * GST_SECOND)

static void
die (const char *what)
{
  g_printerr ("recbench: %s\n", what);
  exit (1);
}

/* Runs a pipeline to its EOS; FALSE on an error or a timeout, with the
 * reason printed. */
static gboolean
run_to_eos (GstElement *pipeline, GstClockTime timeout)
{
  GstBus *bus = gst_element_get_bus (pipeline);
  gboolean ok = FALSE;

  if (gst_element_set_state (pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    g_printerr ("recbench: pipeline does not start\n");
    gst_object_unref (bus);
    return FALSE;
  }
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, timeout,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!msg) {
    g_printerr ("recbench: no EOS within %" GST_TIME_FORMAT ": the pipeline hangs\n",
        GST_TIME_ARGS (timeout));
    GST_DEBUG_BIN_TO_DOT_FILE (GST_BIN (pipeline), GST_DEBUG_GRAPH_SHOW_ALL, "recbench-hang");
  } else if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    GError *error = NULL;
    gchar *debug = NULL;
    gst_message_parse_error (msg, &error, &debug);
    g_printerr ("recbench: error from %s: %s (%s)\n", GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)),
        error->message, GST_STR_NULL (debug));
    g_clear_error (&error);
    g_free (debug);
  } else {
    ok = TRUE;
  }
  if (msg)
    gst_message_unref (msg);
  gst_object_unref (bus);
  return ok;
}

/* ---- fixture ---- */

static int
generate (const char *out, guint seconds)
{
  /* smpte scrolling sideways gives the encoder steady work and a bit rate
   * near the target, with no scene cut that would add a keyframe */
  gchar *description =
      g_strdup_printf ("videotestsrc num-buffers=%u pattern=smpte horizontal-speed=3"
                       " ! video/x-raw,format=I420,width=1280,height=720,framerate=30/1"
                       " ! vp8enc deadline=1 cpu-used=16 threads=2 end-usage=cbr "
                       "target-bitrate=2000000"
                       "   keyframe-mode=auto keyframe-max-dist=60"
                       " ! queue ! mux.video_0"
                       " audiotestsrc num-buffers=%u samplesperbuffer=960 wave=sine freq=440"
                       " ! audio/x-raw,format=S16LE,rate=48000,channels=2"
                       " ! opusenc bitrate=64000 frame-size=20"
                       " ! queue ! mux.audio_0"
                       " matroskamux name=mux writing-app=recbench ! filesink location=\"%s\"",
          seconds * 30, seconds * 50, out);
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &error);
  g_free (description);
  if (!pipeline)
    die (error->message);

  /* a fixed date keeps the file the same from run to run */
  GstElement *mux = gst_bin_get_by_name (GST_BIN (pipeline), "mux");
  GDateTime *date = g_date_time_new_utc (2024, 1, 1, 0, 0, 0);
  g_object_set (mux, "creation-time", date, NULL);
  g_date_time_unref (date);
  gst_object_unref (mux);

  gboolean ok = run_to_eos (pipeline, GST_CLOCK_TIME_NONE);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return ok ? 0 : 1;
}

/* ---- counting what a file holds ---- */

typedef struct {
  guint64 video;
  guint64 keyframes;
  guint64 audio;
  GstClockTime first; /* earliest timestamp of any stream */
  GstClockTime video_first;
  GstClockTime video_end;
} FileCount;

static GstPadProbeReturn
count_buffer (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  FileCount *count = user_data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  GstClockTime pts = GST_BUFFER_PTS (buffer);

  if (GST_CLOCK_TIME_IS_VALID (pts)
      && (!GST_CLOCK_TIME_IS_VALID (count->first) || pts < count->first))
    count->first = pts;
  if (g_str_has_prefix (GST_PAD_NAME (pad), "video")) {
    count->video++;
    if (!GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT))
      count->keyframes++;
    if (!GST_CLOCK_TIME_IS_VALID (count->video_first))
      count->video_first = pts;
    if (GST_CLOCK_TIME_IS_VALID (pts))
      count->video_end =
          pts + (GST_BUFFER_DURATION_IS_VALID (buffer) ? GST_BUFFER_DURATION (buffer) : 0);
  } else {
    count->audio++;
  }
  return GST_PAD_PROBE_OK;
}

static void
count_pad_added (GstElement *demux, GstPad *pad, gpointer user_data)
{
  GstElement *pipeline = GST_ELEMENT (gst_element_get_parent (demux));
  GstElement *sink = gst_element_factory_make ("fakesink", NULL);
  /* one demuxer thread feeds both sinks: a sink that waits for preroll
   * would starve the other */
  g_object_set (sink, "sync", FALSE, "async", FALSE, NULL);
  gst_bin_add (GST_BIN (pipeline), sink);
  gst_element_sync_state_with_parent (sink);
  GstPad *sinkpad = gst_element_get_static_pad (sink, "sink");
  gst_pad_link (pad, sinkpad);
  gst_object_unref (sinkpad);
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, user_data, NULL);
  gst_object_unref (pipeline);
}

static gboolean
count_file (const char *path, FileCount *count)
{
  memset (count, 0, sizeof *count);
  count->first = count->video_first = count->video_end = GST_CLOCK_TIME_NONE;

  GstElement *pipeline = gst_pipeline_new (NULL);
  GstElement *src = gst_element_factory_make ("filesrc", NULL);
  GstElement *demux = gst_element_factory_make ("matroskademux", NULL);
  g_object_set (src, "location", path, NULL);
  gst_bin_add_many (GST_BIN (pipeline), src, demux, NULL);
  gst_element_link (src, demux);
  g_signal_connect (demux, "pad-added", G_CALLBACK (count_pad_added), count);
  gboolean ok = run_to_eos (pipeline, 60 * GST_SECOND);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return ok;
}

static int
count (const char *path)
{
  FileCount c;
  if (!count_file (path, &c))
    return 1;
  printf ("video=%" G_GUINT64_FORMAT " keyframes=%" G_GUINT64_FORMAT " audio=%" G_GUINT64_FORMAT
          " video_seconds=%.3f\n",
      c.video, c.keyframes, c.audio, (double) (c.video_end - c.video_first) / GST_SECOND);
  return 0;
}

/* Every *.mkv below dir, in natural order (block names are row numbers). */
static void
collect_files (const char *dir, GPtrArray *files)
{
  GDir *d = g_dir_open (dir, 0, NULL);
  if (!d)
    return;
  for (const char *name; (name = g_dir_read_name (d));) {
    gchar *path = g_build_filename (dir, name, NULL);
    if (g_file_test (path, G_FILE_TEST_IS_DIR)) {
      collect_files (path, files);
      g_free (path);
    } else if (g_str_has_suffix (name, ".mkv")) {
      g_ptr_array_add (files, path);
    } else {
      g_free (path);
    }
  }
  g_dir_close (d);
}

static gint
natural_order (gconstpointer a, gconstpointer b)
{
  const char *x = *(const char *const *) a, *y = *(const char *const *) b;
  size_t lx = strlen (x), ly = strlen (y);
  return lx != ly ? (lx < ly ? -1 : 1) : strcmp (x, y);
}

/* ---- timed recording ---- */

/* File changes as the bin reports them on the bus. */
typedef struct {
  gint started; /* atomic: a change began since the last exit */
  gint starts; /* atomic */
  gint dones; /* atomic */
  GArray *stall_us; /* keyframes that closed a file */
  GArray *stall_pts; /* their timestamps, s */
} Changes;

/* One stream's way through the element under test: entered at its queue's
 * source pad, left at the muxer's pad.  Both probes run in that queue's
 * streaming thread, so the fields need no lock. */
typedef struct {
  Changes *changes; /* set on the stream that splits files */
  GstClockTime enter_pts;
  gint64 enter_us;
  gboolean first_done;
  gint64 open_us; /* the first buffer: barrier and first file */
  GArray *pass_us; /* every other buffer, but stalls */
  gint64 first_exit_us; /* monotonic times of the first and last exit */
  gint64 last_exit_us;
} Path;

/* Longer than any ordinary pass: the thread was preempted on the way.  (A
 * buffer held at the bin's block during a file change does not show: the
 * pad runs its probes again when the block is lifted.) */
#define SLOW_US 500

static GstPadProbeReturn
enter_probe (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  (void) pad;
  Path *path = user_data;
  path->enter_us = g_get_monotonic_time ();
  path->enter_pts = GST_BUFFER_PTS (GST_PAD_PROBE_INFO_BUFFER (info));
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn
exit_probe (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  (void) pad;
  Path *path = user_data;
  gint64 now = g_get_monotonic_time ();
  GstClockTime pts = GST_BUFFER_PTS (GST_PAD_PROBE_INFO_BUFFER (info));

  if (pts != path->enter_pts)
    return GST_PAD_PROBE_OK;
  gint64 spent = now - path->enter_us;
  Changes *changes = path->changes;
  path->last_exit_us = now;
  if (!path->first_done) {
    path->first_done = TRUE;
    path->first_exit_us = now;
    path->open_us = spent;
    if (changes)
      g_atomic_int_set (&changes->started, 0);
  } else if (changes && g_atomic_int_compare_and_exchange (&changes->started, 1, 0)) {
    double seconds = (double) pts / GST_SECOND;
    g_array_append_val (changes->stall_us, spent);
    g_array_append_val (changes->stall_pts, seconds);
  } else {
    g_array_append_val (path->pass_us, spent);
  }
  return GST_PAD_PROBE_OK;
}

/* The bin posts its file change messages from the streaming thread that
 * changes the file, between the two probes of the keyframe. */
static GstBusSyncReply
bus_sync (GstBus *bus, GstMessage *msg, gpointer user_data)
{
  (void) bus;
  Changes *changes = user_data;
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_APPLICATION) {
    const char *name = gst_structure_get_name (gst_message_get_structure (msg));
    if (strcmp (name, "ChangeFileStart") == 0) {
      g_atomic_int_inc (&changes->starts);
      g_atomic_int_set (&changes->started, 1);
    } else if (strcmp (name, "ChangeFileDone") == 0) {
      g_atomic_int_inc (&changes->dones);
    }
  }
  return GST_BUS_PASS;
}

static void
path_watch (Path *path, GstElement *queue, GstPad *mux_pad, Changes *changes)
{
  path->changes = changes;
  path->enter_pts = GST_CLOCK_TIME_NONE;
  path->pass_us = g_array_new (FALSE, FALSE, sizeof (gint64));
  GstPad *src = gst_element_get_static_pad (queue, "src");
  gst_pad_add_probe (src, GST_PAD_PROBE_TYPE_BUFFER, enter_probe, path, NULL);
  gst_pad_add_probe (mux_pad, GST_PAD_PROBE_TYPE_BUFFER, exit_probe, path, NULL);
  gst_object_unref (src);
}

/* Mean of the ordinary passes; slow ones are counted instead. */
static double
path_mean (Path *path, guint *slow)
{
  gint64 sum = 0;
  guint n = 0;
  for (guint i = 0; i < path->pass_us->len; i++) {
    gint64 us = g_array_index (path->pass_us, gint64, i);
    if (us >= SLOW_US) {
      (*slow)++;
    } else {
      sum += us;
      n++;
    }
  }
  return n ? (double) sum / n : 0;
}

static void
link_or_die (GstElement *from, GstPad *sinkpad)
{
  GstPad *srcpad = gst_element_get_static_pad (from, "src");
  if (!sinkpad || GST_PAD_LINK_FAILED (gst_pad_link (srcpad, sinkpad)))
    die ("cannot link a queue to the element under test");
  gst_object_unref (srcpad);
  gst_object_unref (sinkpad);
}

static GstElement *
child_by_factory (GstBin *bin, const char *factory)
{
  GstElement *found = NULL;
  GstIterator *it = gst_bin_iterate_elements (bin);
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    GstElement *e = g_value_get_object (&item);
    GstElementFactory *f = gst_element_get_factory (e);
    if (f && strcmp (GST_OBJECT_NAME (f), factory) == 0)
      found = gst_object_ref (e);
    g_value_reset (&item);
  }
  g_value_unset (&item);
  gst_iterator_free (it);
  return found;
}

/* user and system time of the whole process, every thread, and its
 * voluntary context switches: a thread that waits for another sleeps */
static void
cpu_seconds (double *user, double *sys, long *switches)
{
  struct rusage ru;
  getrusage (RUSAGE_SELF, &ru);
  *user = (double) ru.ru_utime.tv_sec + (double) ru.ru_utime.tv_usec / 1e6;
  *sys = (double) ru.ru_stime.tv_sec + (double) ru.ru_stime.tv_usec / 1e6;
  *switches = ru.ru_nvcsw;
}

static void
print_int64_list (const char *key, GArray *values)
{
  printf (" %s=", key);
  for (guint i = 0; i < values->len; i++)
    printf ("%s%" G_GINT64_FORMAT, i ? "," : "", g_array_index (values, gint64, i));
  if (values->len == 0)
    printf ("-");
}

typedef enum { VARIANT_PLAIN, VARIANT_SPLITMUX, VARIANT_RECBIN, VARIANT_SIEVE } Variant;

/* Links the two queues to the element under test.  Gives the matroskamux
 * that writes the files and its video and audio pads, or none where that
 * muxer lives behind other threads (splitmuxsink). */
static void
build_sink (Variant variant, GstElement *pipeline, GstElement *vq, GstElement *aq,
    const char *outdir, guint split, GstElement **mux, GstPad **mux_video, GstPad **mux_audio)
{
  *mux = NULL;
  *mux_video = *mux_audio = NULL;

  if (variant == VARIANT_PLAIN || variant == VARIANT_SIEVE) {
    *mux = gst_element_factory_make ("matroskamux", NULL);
    GstElement *sink = gst_element_factory_make ("filesink", NULL);
    gchar *location = g_build_filename (outdir, "plain.mkv", NULL);
    g_object_set (sink, "location", location, "sync", FALSE, NULL);
    g_free (location);
    gst_bin_add_many (GST_BIN (pipeline), gst_object_ref (*mux), sink, NULL);
    gst_element_link (*mux, sink);
    *mux_video = gst_element_request_pad_simple (*mux, "video_%u");
    *mux_audio = gst_element_request_pad_simple (*mux, "audio_%u");
    if (variant == VARIANT_PLAIN) {
      link_or_die (vq, gst_object_ref (*mux_video));
      link_or_die (aq, gst_object_ref (*mux_audio));
      return;
    }
    GstElement *sieve = gst_element_factory_make ("sieve", NULL);
    if (!sieve)
      die ("sieve not found: is GST_PLUGIN_PATH set to the build folder?");
    gst_bin_add (GST_BIN (pipeline), sieve);
    for (int i = 0; i < 2; i++) {
      GstPad *in = gst_element_request_pad_simple (sieve, "sink_%d");
      GstPad *out = gst_element_request_pad_simple (sieve, "src_%d");
      link_or_die (i == 0 ? vq : aq, in);
      if (GST_PAD_LINK_FAILED (gst_pad_link (out, i == 0 ? *mux_video : *mux_audio)))
        die ("cannot link the sieve to the muxer");
      gst_object_unref (out);
    }
    return;
  }

  if (variant == VARIANT_SPLITMUX) {
    GstElement *smux = gst_element_factory_make ("splitmuxsink", NULL);
    GstElement *sink = gst_element_factory_make ("filesink", NULL);
    gchar *location = g_build_filename (outdir, "split%05d.mkv", NULL);
    g_object_set (sink, "sync", FALSE, NULL);
    g_object_set (smux, "muxer", gst_element_factory_make ("matroskamux", NULL), "sink", sink,
        "location", location, "max-size-time",
        /* 0 would never split: 1 ns splits at every keyframe, as split 0 does in (c) */
        split ? (guint64) split * GST_SECOND : (guint64) 1, NULL);
    g_free (location);
    gst_bin_add (GST_BIN (pipeline), smux);
    link_or_die (vq, gst_element_request_pad_simple (smux, "video"));
    link_or_die (aq, gst_element_request_pad_simple (smux, "audio_%u"));
    return;
  }

  GstElement *rec = gst_element_factory_make ("recordingmuxbin", NULL);
  if (!rec)
    die ("recordingmuxbin not found: is GST_PLUGIN_PATH set to the build folder?");
  g_object_set (rec, "recording-id", "bench", "split-duration", split, "action-name", "continuous",
      NULL);
  gst_bin_add (GST_BIN (pipeline), rec);
  /* pads come from READY on; the first requested stream splits files */
  if (gst_element_set_state (rec, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    die ("recordingmuxbin does not reach READY");
  link_or_die (vq, gst_element_request_pad_simple (rec, "video_sink_0"));
  link_or_die (aq, gst_element_request_pad_simple (rec, "audio_sink_0"));
  *mux = child_by_factory (GST_BIN (rec), "matroskamux");
  if (!*mux)
    die ("no matroskamux inside the recording bin");
  *mux_video = gst_element_get_static_pad (*mux, "video_0");
  *mux_audio = gst_element_get_static_pad (*mux, "audio_0");
  if (!*mux_video || !*mux_audio)
    die ("no video_0 or audio_0 pad on the bin's muxer");
}

static int
record (const char *name, const char *fixture, const char *outdir)
{
  static const char *const names[] = {"plain", "splitmux", "recbin", "sieve"};
  Variant variant = VARIANT_PLAIN;
  while (strcmp (name, names[variant]) != 0)
    if (++variant == G_N_ELEMENTS (names))
      die ("the variant is one of plain, splitmux, recbin, sieve");
  const char *split_text = g_getenv ("RECBENCH_SPLIT");
  guint split = split_text ? (guint) atoi (split_text) : 60;

  /* no parser for VP8 here, and the demuxer hands out whole frames; the
   * same source part feeds every variant */
  gchar *description = g_strdup_printf ("filesrc location=\"%s\" ! matroskademux name=d"
                                        " d.video_0 ! queue name=vq  d.audio_0 ! queue name=aq",
      fixture);
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &error);
  g_free (description);
  if (!pipeline)
    die (error->message);
  GstElement *vq = gst_bin_get_by_name (GST_BIN (pipeline), "vq");
  GstElement *aq = gst_bin_get_by_name (GST_BIN (pipeline), "aq");
  GstElement *mux;
  GstPad *mux_video, *mux_audio;
  build_sink (variant, pipeline, vq, aq, outdir, split, &mux, &mux_video, &mux_audio);

  Changes changes = {0};
  changes.stall_us = g_array_new (FALSE, FALSE, sizeof (gint64));
  changes.stall_pts = g_array_new (FALSE, FALSE, sizeof (double));
  GstBus *bus = gst_element_get_bus (pipeline);
  gst_bus_set_sync_handler (bus, bus_sync, &changes, NULL);
  gst_object_unref (bus);
  /* splitmuxsink's muxer runs behind a multiqueue, in other threads: no
   * pass times there */
  Path video = {0}, audio = {0};
  if (mux_video) {
    path_watch (&video, vq, mux_video, &changes);
    path_watch (&audio, aq, mux_audio, NULL);
  }

  /* opening the index and the elements is set-up, not recording */
  if (gst_element_set_state (pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    die ("pipeline does not reach READY");
  double user0, sys0, user1, sys1;
  long switches0, switches1;
  cpu_seconds (&user0, &sys0, &switches0);
  gint64 wall0 = g_get_monotonic_time ();
  gboolean ok = run_to_eos (pipeline, RUN_TIMEOUT);
  cpu_seconds (&user1, &sys1, &switches1);
  double user = user1 - user0, sys = sys1 - sys0;
  gint64 wall1 = g_get_monotonic_time ();
  double wall = (double) (wall1 - wall0) / 1e6;
  if (gst_element_set_state (pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    g_printerr ("recbench: pipeline does not stop\n");
  if (!ok)
    return 1;

  /* what was written, outside the timed part; RECBENCH_VERIFY=0 skips it
   * so that a profile of the process shows the recording alone */
  GPtrArray *files = g_ptr_array_new_with_free_func (g_free);
  const char *root = g_getenv ("STRANDEL_ROOT");
  if (g_strcmp0 (g_getenv ("RECBENCH_VERIFY"), "0") != 0)
    collect_files (variant == VARIANT_RECBIN ? root : outdir, files);
  g_ptr_array_sort (files, natural_order);
  FileCount total = {0};
  GstClockTime first_max = 0;
  GString *lengths = g_string_new (NULL);
  for (guint i = 0; i < files->len; i++) {
    FileCount c;
    if (!count_file (g_ptr_array_index (files, i), &c))
      return 1;
    total.video += c.video;
    total.keyframes += c.keyframes;
    total.audio += c.audio;
    if (GST_CLOCK_TIME_IS_VALID (c.first) && c.first > first_max)
      first_max = c.first;
    g_string_append_printf (lengths, "%s%.3f", i ? "," : "",
        (double) (c.video_end - c.video_first) / GST_SECOND);
  }

  printf ("variant=%s cpu=%.4f wall=%.4f user=%.4f sys=%.4f switches=%ld", name, user + sys, wall,
      user, sys, switches1 - switches0);
  printf (" files=%u video=%" G_GUINT64_FORMAT " audio=%" G_GUINT64_FORMAT
          " first_ts_max_ms=%.3f lengths=%s changes=%d/%d",
      files->len, total.video, total.audio, (double) first_max / GST_MSECOND,
      lengths->len ? lengths->str : "-", g_atomic_int_get (&changes.starts),
      g_atomic_int_get (&changes.dones));
  if (mux_video) {
    guint slow = 0;
    double v_mean = path_mean (&video, &slow);
    double a_mean = path_mean (&audio, &slow);
    /* all buffers at the mean: the time the element's own path costs the
     * two streaming threads */
    double path_ms = (v_mean * video.pass_us->len + a_mean * audio.pass_us->len) / 1000;
    /* start: PLAYING until the first frame reaches the muxer; end: the last
     * buffer at the muxer until the EOS reaches the application */
    double start_ms = (double) (video.first_exit_us - wall0) / 1000;
    double end_ms = (double) (wall1 - MAX (video.last_exit_us, audio.last_exit_us)) / 1000;
    printf (" open_us=%" G_GINT64_FORMAT " pass_video_us=%.2f pass_audio_us=%.2f path_ms=%.1f"
            " slow_passes=%u start_ms=%.1f end_ms=%.1f",
        video.open_us, v_mean, a_mean, path_ms, slow, start_ms, end_ms);
    print_int64_list ("stalls_us", changes.stall_us);
    printf (" stall_at_s=");
    for (guint i = 0; i < changes.stall_pts->len; i++)
      printf ("%s%.3f", i ? "," : "", g_array_index (changes.stall_pts, double, i));
    if (changes.stall_pts->len == 0)
      printf ("-");
    g_array_unref (video.pass_us);
    g_array_unref (audio.pass_us);
  }
  printf ("\n");

  g_string_free (lengths, TRUE);
  g_ptr_array_unref (files);
  g_array_unref (changes.stall_us);
  g_array_unref (changes.stall_pts);
  gst_clear_object (&mux_video);
  gst_clear_object (&mux_audio);
  gst_clear_object (&mux);
  gst_object_unref (vq);
  gst_object_unref (aq);
  gst_object_unref (pipeline);
  return 0;
}

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  if (argc == 4 && strcmp (argv[1], "generate") == 0)
    return generate (argv[2], (guint) atoi (argv[3]));
  if (argc == 3 && strcmp (argv[1], "count") == 0)
    return count (argv[2]);
  if (argc == 5 && strcmp (argv[1], "record") == 0)
    return record (argv[2], argv[3], argv[4]);
  g_printerr ("usage: %s generate OUT SECONDS | count FILE"
              " | record plain|splitmux|recbin|sieve FIXTURE OUTDIR\n",
      argv[0]);
  return 2;
}
