/* Records live test video and audio with recordingmuxbin.
 *
 *   record [RECORDING_ID [SECONDS [SPLIT_SECONDS]]]
 *
 * Pads of the bin can only be requested from READY on, so the bin goes to
 * READY before it is linked.  Each sink pad needs its own streaming thread:
 * a queue feeds each one. */
#include <gst/gst.h>
#include <stdlib.h>

static gboolean
send_eos (gpointer pipeline)
{
  gst_element_send_event (GST_ELEMENT (pipeline), gst_event_new_eos ());
  return G_SOURCE_REMOVE;
}

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  const char *id = argc > 1 ? argv[1] : "sample";
  guint seconds = argc > 2 ? (guint) atoi (argv[2]) : 30;
  guint split = argc > 3 ? (guint) atoi (argv[3]) : 10;

  GError *error = NULL;
  GstElement *pipeline =
      gst_parse_launch ("videotestsrc is-live=true ! "
                        "video/x-raw,width=640,height=360,framerate=25/1"
                        " ! vp8enc deadline=1 keyframe-max-dist=50 ! queue name=vq"
                        " audiotestsrc is-live=true ! "
                        "audio/x-raw,format=S16LE,rate=48000,channels=2"
                        " ! queue name=aq",
          &error);
  if (!pipeline) {
    g_printerr ("%s\n", error->message);
    return 1;
  }

  /* Buffer times count from the pipeline's base time; with a wall clock and
   * a base time of our own, that base time is the offset to the epoch. */
  GstClock *clock =
      g_object_new (GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_REALTIME, NULL);
  GstClockTime base = gst_clock_get_time (clock);
  gst_pipeline_use_clock (GST_PIPELINE (pipeline), clock);
  gst_element_set_start_time (pipeline, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time (pipeline, base);

  GstElement *rec = gst_element_factory_make ("recordingmuxbin", NULL);
  if (!rec) {
    g_printerr ("recordingmuxbin not found: is GST_PLUGIN_PATH set?\n");
    return 1;
  }
  g_object_set (rec, "recording-id", id, "split-duration", split, "buffer-to-epoch-offset",
      (gint64) base, "action-name", "continuous", NULL);
  gst_bin_add (GST_BIN (pipeline), rec);
  if (gst_element_set_state (rec, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    g_printerr ("recordingmuxbin cannot start\n");
    return 1;
  }
  GstElement *vq = gst_bin_get_by_name (GST_BIN (pipeline), "vq");
  GstElement *aq = gst_bin_get_by_name (GST_BIN (pipeline), "aq");
  if (!gst_element_link_pads (vq, "src", rec, "video_sink_0")
      || !gst_element_link_pads (aq, "src", rec, "audio_sink_0")) {
    g_printerr ("cannot link the recording bin\n");
    return 1;
  }

  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  g_timeout_add_seconds (seconds, send_eos, pipeline);
  g_print ("recording '%s' for %u s, a block every %u s\n", id, seconds, split);

  GstBus *bus = gst_element_get_bus (pipeline);
  int status = 0;
  for (gboolean done = FALSE; !done;) {
    /* iterate the default context so that the EOS timeout fires */
    g_main_context_iteration (NULL, FALSE);
    GstMessage *msg = gst_bus_timed_pop (bus, 100 * GST_MSECOND);
    if (!msg)
      continue;
    switch (GST_MESSAGE_TYPE (msg)) {
      case GST_MESSAGE_EOS:
        done = TRUE;
        break;
      case GST_MESSAGE_ERROR:
        gst_message_parse_error (msg, &error, NULL);
        g_printerr ("error from %s: %s\n", GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)), error->message);
        g_clear_error (&error);
        status = 1;
        done = TRUE;
        break;
      case GST_MESSAGE_APPLICATION:
        g_print ("%s\n", gst_structure_get_name (gst_message_get_structure (msg)));
        break;
      default:
        break;
    }
    gst_message_unref (msg);
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (bus);
  gst_object_unref (vq);
  gst_object_unref (aq);
  gst_object_unref (clock);
  gst_object_unref (pipeline);
  return status;
}
