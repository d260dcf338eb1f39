/* recordingdemuxbin: the URI handler, so that anything that opens a URI
 * (playbin, uridecodebin, the discoverer) opens a recording:
 * recording:///ID or recording://DISK/ID, percent-encoded, with an optional
 * ?follow=true.  Setting a URI sets "recording-id", "disk-id" and, where
 * the URI says so, "follow". */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingdemuxbin-file.h"
#include "gstrecordingdemuxbin-private.h"

#define GST_CAT_DEFAULT gst_recording_demux_bin_debug

static GstURIType
uri_get_type (GType type)
{
  (void) type;
  return GST_URI_SRC;
}

static const gchar *const *
uri_get_protocols (GType type)
{
  (void) type;
  static const gchar *protocols[] = {"recording", NULL};
  return protocols;
}

static gchar *
uri_get_uri (GstURIHandler *handler)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (handler);
  g_mutex_lock (&self->status_lock);
  gchar *uri =
      self->recording_id ? gst_recording_demux_make_uri (self->disk_id, self->recording_id) : NULL;
  g_mutex_unlock (&self->status_lock);
  return uri;
}

static gboolean
uri_set_uri (GstURIHandler *handler, const gchar *uri, GError **error)
{
  GstRecordingDemuxBin *self = GST_RECORDING_DEMUX_BIN (handler);
  gchar *disk, *id;
  gboolean follow, follow_set;

  GST_OBJECT_LOCK (self);
  const GstState state = GST_STATE (self);
  GST_OBJECT_UNLOCK (self);
  /* the recording is opened at NULL->READY */
  if (state != GST_STATE_NULL) {
    g_set_error (error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE,
        "Changing the URI of recordingdemuxbin is only supported in NULL");
    return FALSE;
  }
  if (!gst_recording_demux_parse_uri (uri, &disk, &id, &follow, &follow_set, error)) {
    GST_WARNING_OBJECT (self, "%s", (error && *error) ? (*error)->message : "bad URI");
    return FALSE;
  }
  GST_DEBUG_OBJECT (self, "recording '%s' on %s%s", id, disk ? "disk " : "any disk",
      disk ? disk : "");
  g_object_set (self, "recording-id", id, "disk-id", disk, NULL);
  if (follow_set)
    g_object_set (self, "follow", follow, NULL);
  g_free (disk);
  g_free (id);
  return TRUE;
}

void
gst_recording_demux_bin_uri_handler_init (gpointer g_iface, gpointer iface_data)
{
  (void) iface_data;
  GstURIHandlerInterface *iface = static_cast<GstURIHandlerInterface *> (g_iface);
  iface->get_type = uri_get_type;
  iface->get_protocols = uri_get_protocols;
  iface->get_uri = uri_get_uri;
  iface->set_uri = uri_set_uri;
}
