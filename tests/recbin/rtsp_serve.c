/* A small RTSP server on the loopback for the recbin tests.
 *
 *   rtsp-serve [--port PORT] LAUNCH
 *
 * Serves the launch line at rtsp://127.0.0.1:PORT/test and prints
 * "port PORT" once it listens: on a free port, or on PORT, so that a test
 * can stop the server and start it again where its client reconnects.  It
 * ends by itself after a minute, so a test that dies leaves nothing
 * running. */
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <stdio.h>
#include <string.h>

static gboolean
quit (gpointer loop)
{
  g_main_loop_quit (loop);
  return G_SOURCE_REMOVE;
}

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  const char *port = "0";
  if (argc == 4 && strcmp (argv[1], "--port") == 0) {
    port = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 2) {
    fprintf (stderr, "usage: %s [--port PORT] LAUNCH\n", argv[0]);
    return 2;
  }
  GMainLoop *loop = g_main_loop_new (NULL, FALSE);
  GstRTSPServer *server = gst_rtsp_server_new ();
  gst_rtsp_server_set_address (server, "127.0.0.1");
  gst_rtsp_server_set_service (server, port);
  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points (server);
  GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new ();
  gst_rtsp_media_factory_set_launch (factory, argv[1]);
  gst_rtsp_media_factory_set_shared (factory, TRUE);
  gst_rtsp_mount_points_add_factory (mounts, "/test", factory);
  g_object_unref (mounts);
  if (gst_rtsp_server_attach (server, NULL) == 0) {
    fprintf (stderr, "cannot listen on 127.0.0.1:%s\n", port);
    return 1;
  }
  printf ("port %d\n", gst_rtsp_server_get_bound_port (server));
  fflush (stdout);
  g_timeout_add_seconds (60, quit, loop);
  g_main_loop_run (loop);
  g_object_unref (server);
  g_main_loop_unref (loop);
  return 0;
}
