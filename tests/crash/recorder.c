/* A recorder for the crash tests, run as a process of its own and killed:
 * live test video (H.264 where x264enc exists, else VP8) and audio (AAC
 * where voaacenc exists, else raw) at low bitrates, a device's usual case,
 * into recordingmuxbin, a block every second.  It prints "offset N" (the
 * epoch offset), then "fed T" with the running time of every video buffer
 * as it enters the bin.
 *
 *   recorder RECORDING_ID */
#include <gst/gst.h>
#include <stdio.h>

static GstPadProbeReturn
log_fed (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  (void) data;
  GstEvent *event = gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0);
  if (event) {
    const GstSegment *segment;
    gst_event_parse_segment (event, &segment);
    GstClockTime t = gst_segment_to_running_time (segment, GST_FORMAT_TIME,
        GST_BUFFER_PTS (GST_PAD_PROBE_INFO_BUFFER (info)));
    if (GST_CLOCK_TIME_IS_VALID (t)) {
      printf ("fed %" G_GUINT64_FORMAT "\n", t);
      fflush (stdout);
    }
    gst_event_unref (event);
  }
  return GST_PAD_PROBE_OK;
}

static gboolean
have (const char *factory)
{
  GstElementFactory *f = gst_element_factory_find (factory);
  if (f)
    gst_object_unref (f);
  return f != NULL;
}

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  if (argc < 2) {
    fprintf (stderr, "usage: recorder RECORDING_ID\n");
    return 2;
  }
  gchar *description =
      g_strdup_printf ("videotestsrc is-live=true ! "
                       "video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! %s"
                       " ! queue name=vq audiotestsrc is-live=true samplesperbuffer=1024"
                       " ! audio/x-raw,format=S16LE,rate=48000,channels=2 %s ! queue name=aq",
          have ("x264enc")
              ? "x264enc speed-preset=ultrafast bframes=2 key-int-max=12 rc-lookahead=5 bitrate=100"
              : "vp8enc deadline=1 keyframe-max-dist=12 target-bitrate=100000",
          have ("voaacenc") ? "! voaacenc bitrate=32000" : "");
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &error);
  g_free (description);
  if (!pipeline) {
    fprintf (stderr, "%s\n", error->message);
    return 1;
  }
  GstClock *clock =
      GST_CLOCK (g_object_new (GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_REALTIME, NULL));
  GstClockTime base = gst_clock_get_time (clock);
  gst_pipeline_use_clock (GST_PIPELINE (pipeline), clock);
  gst_element_set_start_time (pipeline, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time (pipeline, base);

  GstElement *rec = gst_element_factory_make ("recordingmuxbin", NULL);
  if (!rec) {
    fprintf (stderr, "recordingmuxbin not found\n");
    return 1;
  }
  g_object_set (rec, "recording-id", argv[1], "split-duration", 1, "buffer-to-epoch-offset",
      (gint64) base, NULL);
  gst_bin_add (GST_BIN (pipeline), rec);
  if (gst_element_set_state (rec, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    fprintf (stderr, "recordingmuxbin cannot start\n");
    return 1;
  }
  GstElement *vq = gst_bin_get_by_name (GST_BIN (pipeline), "vq");
  GstElement *aq = gst_bin_get_by_name (GST_BIN (pipeline), "aq");
  GstPad *fed = gst_element_get_static_pad (vq, "src");
  gst_pad_add_probe (fed, GST_PAD_PROBE_TYPE_BUFFER, log_fed, NULL, NULL);
  if (!gst_element_link_pads (vq, "src", rec, "video_sink_0")
      || !gst_element_link_pads (aq, "src", rec, "audio_sink_0")) {
    fprintf (stderr, "cannot link the recording bin\n");
    return 1;
  }
  printf ("offset %" G_GUINT64_FORMAT "\n", base);
  fflush (stdout);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);

  /* until killed; an error ends it */
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, GST_CLOCK_TIME_NONE,
      (GstMessageType) (GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  if (msg && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    gst_message_parse_error (msg, &error, NULL);
    fprintf (stderr, "error: %s\n", error->message);
  }
  return 1;
}
