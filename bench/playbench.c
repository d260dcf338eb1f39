/* Playback benchmark: plays one media as fast as possible into fakesinks
 * through
 *   plain     filesrc ! matroskademux on the whole clip in one file
 *   plainmq   the same with a multiqueue (max-size-buffers 1) per stream,
 *             as recordingdemuxbin has
 *   splitmux  splitmuxsrc over the block files of a recording
 *   recbin    recordingdemuxbin on the recording
 * and prints one line: CPU (user+sys) and wall seconds from NULL to EOS,
 * the open latency (NULL until the first buffer reaches a sink in PAUSED)
 * and the buffer counts.
 *
 *   playbench play VARIANT ARG       ARG: file (plain*), glob (splitmux),
 *                                    recording id (recbin)
 *   playbench open recbin ID         the open latency alone
 *   playbench index ID N FILE SECS   a recording of N blocks of SECS
 *                                    seconds, each a hard link of FILE
 *   playbench late ID                plays at sync=true and prints how late
 *                                    buffers reach the sinks, overall and
 *                                    in the first 10 buffers of each block
 *   playbench seek VARIANT ARG N MAX [AT]
 *                                    in PAUSED, N accurate flushing seeks to
 *                                    random times below MAX seconds (seed
 *                                    50), or all to AT seconds; prints the
 *                                    latency from the seek call to the first
 *                                    video buffer after its flush at the
 *                                    sink's queue (median, 95th percentile)
 *                                    and where each landed: the stream time
 *                                    of its first video frame in the new
 *                                    segment, in ms; PLAYBENCH_SEEK_FROM
 *                                    (seconds) raises the random targets'
 *                                    floor, e.g. to seek within one block
 *
 * The plugins come from GST_PLUGIN_PATH; the index from STRANDEL_ROOT. */
#include <gst/gst.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <strandel.h>

typedef struct {
  GstElement *pipeline;
  gboolean sync;
  gboolean with_queue;
  GMutex lock;
  gint64 first_buffer_us; /* monotonic, 0 = none yet */
  guint64 video, audio;
  /* lateness, sync only */
  GArray *late_all; /* gint64 µs */
  GArray *late_change;
  /* seeks: the first pad's queue watches for the seek's data, under lock */
  gboolean seeking;
  GstPad *watched;
  GCond cond;
  gboolean armed, flushed;
  gint64 first_after_us;
  GstClockTime landed;
  GstSegment segment;
} Run;

static void
die (const char *what)
{
  fprintf (stderr, "playbench: %s\n", what);
  exit (1);
}

static double
cpu_seconds (void)
{
  struct rusage u;
  getrusage (RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static GstPadProbeReturn
count_buffer (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  Run *run = user_data;
  GstCaps *caps = gst_pad_get_current_caps (pad);
  gboolean video = caps
      && g_str_has_prefix (gst_structure_get_name (gst_caps_get_structure (caps, 0)), "video/");
  (void) info;
  gst_clear_caps (&caps);
  g_mutex_lock (&run->lock);
  if (!run->first_buffer_us)
    run->first_buffer_us = g_get_monotonic_time ();
  if (video)
    run->video++;
  else
    run->audio++;
  g_mutex_unlock (&run->lock);
  return GST_PAD_PROBE_OK;
}

/* After the sink's clock wait: how late the buffer is against its
 * running time. */
static void
handoff (GstElement *sink, GstBuffer *buffer, GstPad *pad, gpointer user_data)
{
  Run *run = user_data;
  GstSegment *segment = g_object_get_data (G_OBJECT (pad), "segment");
  GstClock *clock = gst_element_get_clock (sink);
  guint changes = GPOINTER_TO_UINT (g_object_get_data (G_OBJECT (pad), "segments"));
  guint since = GPOINTER_TO_UINT (g_object_get_data (G_OBJECT (pad), "since"));
  if (!clock || !segment) {
    gst_clear_object (&clock);
    return;
  }
  GstClockTime now = gst_clock_get_time (clock);
  gst_object_unref (clock);
  GstClockTime running =
      gst_segment_to_running_time (segment, GST_FORMAT_TIME, GST_BUFFER_PTS (buffer));
  gint64 late = ((gint64) now - (gint64) (gst_element_get_base_time (sink) + running)) / 1000;
  g_mutex_lock (&run->lock);
  g_array_append_val (run->late_all, late);
  if (changes > 1 && since < 10)
    g_array_append_val (run->late_change, late);
  g_mutex_unlock (&run->lock);
  g_object_set_data (G_OBJECT (pad), "since", GUINT_TO_POINTER (since + 1));
}

static GstPadProbeReturn
count_segment (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  (void) user_data;
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT) {
    GstSegment *segment = gst_segment_new ();
    gst_event_copy_segment (event, segment);
    g_object_set_data_full (G_OBJECT (pad), "segment", segment, (GDestroyNotify) gst_segment_free);
    guint n = GPOINTER_TO_UINT (g_object_get_data (G_OBJECT (pad), "segments"));
    g_object_set_data (G_OBJECT (pad), "segments", GUINT_TO_POINTER (n + 1));
    g_object_set_data (G_OBJECT (pad), "since", GUINT_TO_POINTER (0));
  }
  return GST_PAD_PROBE_OK;
}

/* After a seek is armed: the time of the first buffer behind its flush,
 * and the stream time of the first one inside the new segment. */
static GstPadProbeReturn
watch_seek (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  Run *run = user_data;
  (void) pad;
  g_mutex_lock (&run->lock);
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
    if (run->armed && run->flushed) {
      if (!run->first_after_us)
        run->first_after_us = g_get_monotonic_time ();
      guint64 stream;
      if (run->segment.format == GST_FORMAT_TIME && GST_BUFFER_PTS (buffer) >= run->segment.start
          && gst_segment_to_stream_time_full (&run->segment, GST_FORMAT_TIME,
                 GST_BUFFER_PTS (buffer), &stream)
              == 1) {
        run->landed = stream;
        run->armed = FALSE;
        g_cond_broadcast (&run->cond);
      }
    }
  } else {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
    if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP && run->armed)
      run->flushed = TRUE;
    else if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT)
      gst_event_copy_segment (event, &run->segment);
  }
  g_mutex_unlock (&run->lock);
  return GST_PAD_PROBE_OK;
}

static void
pad_added (GstElement *element, GstPad *pad, gpointer user_data)
{
  Run *run = user_data;
  GstElement *sink = gst_element_factory_make ("fakesink", NULL);
  GstElement *first = sink;
  (void) element;
  if (GST_PAD_DIRECTION (pad) != GST_PAD_SRC)
    return;
  g_object_set (sink, "sync", run->sync, "async", TRUE, NULL);
  gst_bin_add (GST_BIN (run->pipeline), sink);
  if (run->with_queue) {
    first = gst_element_factory_make ("queue", NULL);
    gst_bin_add (GST_BIN (run->pipeline), first);
    gst_element_link (first, sink);
  }
  GstPad *sinkpad = gst_element_get_static_pad (sink, "sink");
  gst_pad_add_probe (sinkpad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, run, NULL);
  if (run->sync) {
    g_object_set (sink, "signal-handoffs", TRUE, NULL);
    g_signal_connect (sink, "handoff", G_CALLBACK (handoff), run);
    gst_pad_add_probe (sinkpad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, count_segment, NULL, NULL);
  }
  gst_object_unref (sinkpad);
  GstPad *in = gst_element_get_static_pad (first, "sink");
  g_mutex_lock (&run->lock);
  if (run->seeking && !run->watched) {
    /* the first pad is the video in every variant */
    run->watched = in;
    gst_pad_add_probe (in,
        (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
            | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        watch_seek, run, NULL);
  }
  g_mutex_unlock (&run->lock);
  if (gst_pad_link (pad, in) != GST_PAD_LINK_OK)
    die ("cannot link a pad");
  gst_object_unref (in);
  /* PAUSED at most: the bin holds the preroll until its pads have data,
   * and a sink put in PLAYING before the pipeline gets there has no base
   * time yet and renders at once; the pipeline takes it on to PLAYING */
  GstState current = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
  gst_element_get_state (run->pipeline, &current, &pending, 0);
  GstState target = pending != GST_STATE_VOID_PENDING ? pending : current;
  if (target == GST_STATE_PLAYING && current != GST_STATE_PLAYING)
    target = GST_STATE_PAUSED;
  gst_element_set_state (sink, target);
  if (first != sink)
    gst_element_set_state (first, target);
}

/* plainmq: each demuxer pad through its own multiqueue queue */
static void
mq_pad_added (GstElement *demux, GstPad *pad, gpointer user_data)
{
  GstElement *mq = user_data;
  (void) demux;
  GstPad *mq_sink = gst_element_request_pad_simple (mq, "sink_%u");
  gst_pad_link (pad, mq_sink);
  gst_object_unref (mq_sink);
}

static GstElement *
build (const char *variant, const char *arg, Run *run)
{
  GstElement *pipeline = gst_pipeline_new (NULL);
  run->pipeline = pipeline;
  if (g_str_has_prefix (variant, "plain")) {
    GstElement *src = gst_element_factory_make ("filesrc", NULL);
    GstElement *demux = gst_element_factory_make ("matroskademux", NULL);
    g_object_set (src, "location", arg, NULL);
    gst_bin_add_many (GST_BIN (pipeline), src, demux, NULL);
    if (g_getenv ("PLAYBENCH_WATCHDOG")) {
      /* what the bin's watchdog costs: the demuxer pulls through it */
      GstElement *watchdog = gst_element_factory_make ("watchdog", NULL);
      g_object_set (watchdog, "timeout", 60000, NULL);
      gst_bin_add (GST_BIN (pipeline), watchdog);
      gst_element_link_many (src, watchdog, demux, NULL);
    } else {
      gst_element_link (src, demux);
    }
    if (strcmp (variant, "plainmq") == 0) {
      GstElement *mq = gst_element_factory_make ("multiqueue", NULL);
      const char *buffers = g_getenv ("PLAYBENCH_MQ_BUFFERS");
      g_object_set (mq, "max-size-buffers", buffers ? atoi (buffers) : 1, "max-size-time",
          (guint64) 20 * GST_SECOND, NULL);
      gst_bin_add (GST_BIN (pipeline), mq);
      g_signal_connect (demux, "pad-added", G_CALLBACK (mq_pad_added), mq);
      g_signal_connect (mq, "pad-added", G_CALLBACK (pad_added), run);
    } else {
      /* the demuxer pushes into each sink from its own thread, as the bin's
       * multiqueue threads do; without queues one sink's preroll would
       * hold the others */
      run->with_queue = TRUE;
      g_signal_connect (demux, "pad-added", G_CALLBACK (pad_added), run);
    }
  } else if (strcmp (variant, "splitmux") == 0) {
    GstElement *src = gst_element_factory_make ("splitmuxsrc", NULL);
    if (!src)
      die ("no splitmuxsrc");
    g_object_set (src, "location", arg, NULL);
    gst_bin_add (GST_BIN (pipeline), src);
    g_signal_connect (src, "pad-added", G_CALLBACK (pad_added), run);
  } else if (strcmp (variant, "recbin") == 0) {
    GstElement *bin = gst_element_factory_make ("recordingdemuxbin", NULL);
    if (!bin)
      die ("no recordingdemuxbin: set GST_PLUGIN_PATH to the build folder");
    g_object_set (bin, "recording-id", arg, NULL);
    gst_bin_add (GST_BIN (pipeline), bin);
    g_signal_connect (bin, "pad-added", G_CALLBACK (pad_added), run);
  } else {
    die ("unknown variant");
  }
  return pipeline;
}

static gboolean
wait_for (GstElement *pipeline, GstMessageType type, GstClockTime timeout)
{
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *m = gst_bus_timed_pop_filtered (bus, timeout, type | GST_MESSAGE_ERROR);
  gboolean ok = m && GST_MESSAGE_TYPE (m) == type;
  if (m && GST_MESSAGE_TYPE (m) == GST_MESSAGE_ERROR) {
    GError *e;
    gst_message_parse_error (m, &e, NULL);
    fprintf (stderr, "playbench: error: %s\n", e->message);
    g_error_free (e);
  }
  if (m)
    gst_message_unref (m);
  gst_object_unref (bus);
  return ok;
}

/* NULL to PAUSED with a buffer at a sink, in ms; @ready_ms: the part up
 * to READY, where the bin opens the recording */
static double
open_latency (Run *run, double *ready_ms)
{
  gint64 t0 = g_get_monotonic_time ();
  if (gst_element_set_state (run->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    die ("cannot open");
  *ready_ms = (g_get_monotonic_time () - t0) / 1000.0;
  if (gst_element_set_state (run->pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
    die ("cannot pause");
  if (!wait_for (run->pipeline, GST_MESSAGE_ASYNC_DONE, 60 * GST_SECOND))
    die ("no preroll");
  g_mutex_lock (&run->lock);
  gint64 first = run->first_buffer_us;
  g_mutex_unlock (&run->lock);
  return first ? (first - t0) / 1000.0 : -1;
}

static void
run_init (Run *run)
{
  memset (run, 0, sizeof (*run));
  g_mutex_init (&run->lock);
  g_cond_init (&run->cond);
  gst_segment_init (&run->segment, GST_FORMAT_UNDEFINED);
  run->late_all = g_array_new (FALSE, FALSE, sizeof (gint64));
  run->late_change = g_array_new (FALSE, FALSE, sizeof (gint64));
}

static int
play (const char *variant, const char *arg)
{
  Run run;
  run_init (&run);
  double cpu0 = cpu_seconds ();
  gint64 t0 = g_get_monotonic_time ();
  build (variant, arg, &run);
  double ready_ms;
  double open_ms = open_latency (&run, &ready_ms);
  gst_element_set_state (run.pipeline, GST_STATE_PLAYING);
  if (!wait_for (run.pipeline, GST_MESSAGE_EOS, 600 * GST_SECOND))
    die ("no EOS");
  double wall = (g_get_monotonic_time () - t0) / 1e6;
  double cpu = cpu_seconds () - cpu0;
  gst_element_set_state (run.pipeline, GST_STATE_NULL);
  gst_object_unref (run.pipeline);
  printf ("%s cpu=%.3f wall=%.3f open_ms=%.2f ready_ms=%.2f video=%" G_GUINT64_FORMAT
          " audio=%" G_GUINT64_FORMAT "\n",
      variant, cpu, wall, open_ms, ready_ms, run.video, run.audio);
  return 0;
}

/* One open of a new pipeline, which then goes: its latency in ms. */
static double
open_once (const char *variant, const char *arg, double *ready_ms)
{
  Run run;
  run_init (&run);
  build (variant, arg, &run);
  double open_ms = open_latency (&run, ready_ms);
  gst_element_set_state (run.pipeline, GST_STATE_NULL);
  gst_object_unref (run.pipeline);
  return open_ms;
}

static int
open_only (const char *variant, const char *arg)
{
  double ready_ms;
  double open_ms = open_once (variant, arg, &ready_ms);
  printf ("%s open_ms=%.2f ready_ms=%.2f\n", variant, open_ms, ready_ms);
  return 0;
}

static int compare_double (gconstpointer a, gconstpointer b);

/* The first open of the process, then @n more, each with a new pipeline:
 * what a player pays once the process has opened a recording before. */
static int
warm_opens (const char *variant, const char *arg, int n)
{
  GArray *opens = g_array_new (FALSE, FALSE, sizeof (double));
  GArray *readies = g_array_new (FALSE, FALSE, sizeof (double));
  double cold_ms = 0;
  for (int i = 0; i <= n; i++) {
    double ready_ms;
    double open_ms = open_once (variant, arg, &ready_ms);
    if (i == 0) {
      cold_ms = open_ms;
      continue;
    }
    g_array_append_val (opens, open_ms);
    g_array_append_val (readies, ready_ms);
  }
  g_array_sort (opens, compare_double);
  g_array_sort (readies, compare_double);
  printf ("%s cold_ms=%.2f warm_ms=%.2f warm_ready_ms=%.2f\n", variant, cold_ms,
      g_array_index (opens, double, opens->len / 2),
      g_array_index (readies, double, readies->len / 2));
  g_array_unref (opens);
  g_array_unref (readies);
  return 0;
}

static StrandelTimeVal
timeval_of (GstClockTime t)
{
  StrandelTimeVal tv = {(glong) (t / GST_SECOND), (glong) ((t % GST_SECOND) / GST_USECOND)};
  return tv;
}

static int
make_index (const char *id, int blocks, const char *file, int seconds)
{
  GstClockTime w0 = 1700000000 * GST_SECOND;
  StrandelTimeVal tv = timeval_of (w0);
  StrandelEntry *entry = strandel_new_recording (id, NULL, &tv);
  if (!entry)
    die ("the index refused the recording");
  for (int i = 0; i < blocks; i++) {
    tv = timeval_of (w0 + (GstClockTime) i * seconds * GST_SECOND);
    gchar *block = strandel_get_new_recording_block (entry, &tv);
    gchar *name = block ? strandel_get_recording_block_filename (entry, block) : NULL;
    if (!name)
      die ("the index refused a block");
    gchar *path = g_strdup_printf ("%s.mkv", name);
    if (link (file, path) != 0)
      die ("cannot link a block file");
    tv = timeval_of (w0 + (GstClockTime) (i + 1) * seconds * GST_SECOND);
    strandel_set_recording_block_stop_time (entry, block, &tv);
    g_free (path);
    g_free (name);
    g_free (block);
  }
  strandel_set_recording_stop_time (entry, &tv);
  g_object_unref (entry);
  return 0;
}

static int
compare_int64 (gconstpointer a, gconstpointer b)
{
  gint64 x = *(const gint64 *) a, y = *(const gint64 *) b;
  return x < y ? -1 : x > y;
}

static void
print_lateness (const char *what, GArray *values)
{
  if (values->len == 0) {
    printf (" %s=none", what);
    return;
  }
  g_array_sort (values, compare_int64);
  printf (" %s_median_ms=%.3f %s_max_ms=%.3f %s_n=%u", what,
      g_array_index (values, gint64, values->len / 2) / 1000.0, what,
      g_array_index (values, gint64, values->len - 1) / 1000.0, what, values->len);
}

static int
late (const char *id)
{
  Run run;
  run_init (&run);
  run.sync = TRUE;
  build ("recbin", id, &run);
  gst_element_set_state (run.pipeline, GST_STATE_PLAYING);
  if (!wait_for (run.pipeline, GST_MESSAGE_EOS, 600 * GST_SECOND))
    die ("no EOS");
  gst_element_set_state (run.pipeline, GST_STATE_NULL);
  gst_object_unref (run.pipeline);
  printf ("lateness");
  print_lateness ("all", run.late_all);
  print_lateness ("change", run.late_change);
  printf ("\n");
  return 0;
}

static int
compare_double (gconstpointer a, gconstpointer b)
{
  double x = *(const double *) a, y = *(const double *) b;
  return x < y ? -1 : x > y;
}

static int
seeks (const char *variant, const char *arg, int n, double max_s, double at_s)
{
  Run run;
  run_init (&run);
  run.seeking = TRUE;
  /* a queue before each sink on every variant: in PAUSED a sink holds only
   * the first buffer, which may lie before the new segment */
  run.with_queue = TRUE;
  build (variant, arg, &run);
  double ready_ms;
  open_latency (&run, &ready_ms);
  GRand *rand = g_rand_new_with_seed (50);
  const char *from_env = g_getenv ("PLAYBENCH_SEEK_FROM");
  const double from_s = from_env ? atof (from_env) : 0;
  GArray *latencies = g_array_new (FALSE, FALSE, sizeof (double));
  GString *landed = g_string_new (NULL);
  for (int i = 0; i < n; i++) {
    GstClockTime target = at_s >= 0
        ? (GstClockTime) (at_s * GST_SECOND)
        : (GstClockTime) g_rand_int_range (rand, (gint32) (from_s * 1000), (gint32) (max_s * 1000))
            * GST_MSECOND;
    g_mutex_lock (&run.lock);
    run.armed = TRUE;
    run.flushed = FALSE;
    run.first_after_us = 0;
    run.landed = GST_CLOCK_TIME_NONE;
    g_mutex_unlock (&run.lock);
    gint64 t0 = g_get_monotonic_time ();
    if (!gst_element_seek (run.pipeline, 1.0, GST_FORMAT_TIME,
            (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET,
            (gint64) target, GST_SEEK_TYPE_NONE, -1))
      die ("a seek was refused");
    gint64 deadline = g_get_monotonic_time () + 30 * G_TIME_SPAN_SECOND;
    g_mutex_lock (&run.lock);
    while (run.armed)
      if (!g_cond_wait_until (&run.cond, &run.lock, deadline))
        die ("no data after a seek");
    double ms = (run.first_after_us - t0) / 1000.0;
    GstClockTime where = run.landed;
    g_mutex_unlock (&run.lock);
    g_array_append_val (latencies, ms);
    g_string_append_printf (landed, "%s%" G_GUINT64_FORMAT, i ? "," : "",
        GST_TIME_AS_MSECONDS (where));
  }
  g_array_sort (latencies, compare_double);
  printf ("%s seeks=%d median_ms=%.2f p95_ms=%.2f landed=%s\n", variant, n,
      g_array_index (latencies, double, latencies->len / 2),
      g_array_index (latencies, double,
          (latencies->len * 95) / 100 < latencies->len ? (latencies->len * 95) / 100
                                                       : latencies->len - 1),
      landed->str);
  g_string_free (landed, TRUE);
  g_array_unref (latencies);
  g_rand_free (rand);
  gst_element_set_state (run.pipeline, GST_STATE_NULL);
  gst_object_unref (run.pipeline);
  return 0;
}

/* Loads the plugins of every element any variant makes and sets up each
 * element's class, so that no open latency includes loading a module or a
 * class's first instance: the plain pipelines make their elements before
 * the clock starts, the bin makes its own inside NULL->READY. */
static void
preload (void)
{
  const char *names[] = {"filesrc", "matroskademux", "multiqueue", "queue", "fakesink", "watchdog",
      "splitmuxsrc", "recordingdemuxbin"};
  for (guint i = 0; i < G_N_ELEMENTS (names); i++) {
    GstElementFactory *f = gst_element_factory_find (names[i]);
    if (!f)
      continue;
    GstPluginFeature *loaded = gst_plugin_feature_load (GST_PLUGIN_FEATURE (f));
    gst_clear_object (&loaded);
    GstElement *e = gst_element_factory_create (f, NULL);
    if (e)
      gst_object_unref (gst_object_ref_sink (e));
    gst_object_unref (f);
  }
}

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  preload ();
  if (argc == 4 && strcmp (argv[1], "play") == 0)
    return play (argv[2], argv[3]);
  if (argc == 4 && strcmp (argv[1], "open") == 0)
    return open_only (argv[2], argv[3]);
  if (argc == 5 && strcmp (argv[1], "warm") == 0)
    return warm_opens (argv[2], argv[3], atoi (argv[4]));
  if (argc == 6 && strcmp (argv[1], "index") == 0)
    return make_index (argv[2], atoi (argv[3]), argv[4], atoi (argv[5]));
  if (argc == 3 && strcmp (argv[1], "late") == 0)
    return late (argv[2]);
  if ((argc == 6 || argc == 7) && strcmp (argv[1], "seek") == 0)
    return seeks (argv[2], argv[3], atoi (argv[4]), atof (argv[5]),
        argc == 7 ? atof (argv[6]) : -1);
  fprintf (stderr,
      "usage: %s play plain|plainmq|splitmux|recbin ARG | open recbin ID | warm VARIANT ARG N"
      " | index ID N FILE SECONDS | late ID | seek VARIANT ARG N MAX [AT]\n",
      argv[0]);
  return 2;
}
