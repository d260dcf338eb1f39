#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <gst/gst.h>

#include "gstrecordingdemuxbin.h"
#include "gstrecordingmuxbin.h"

static gboolean
plugin_init (GstPlugin *plugin)
{
  /* a plugin that cannot play recordings does not load at all */
  if (!gst_element_register (plugin, "recordingdemuxbin", GST_RANK_NONE,
          GST_TYPE_RECORDING_DEMUX_BIN))
    return FALSE;
  return gst_element_register (plugin, "recordingmuxbin", GST_RANK_NONE,
      GST_TYPE_RECORDING_MUX_BIN);
}

/* Defined by hand rather than with GST_PLUGIN_DEFINE: since 1.20 the macro
 * makes the descriptor static and exports per-plugin accessors instead, while
 * the module is to export the descriptor under its classic name. */
extern "C" {
__attribute__ ((visibility ("default"))) extern const GstPluginDesc gst_plugin_desc;

const GstPluginDesc gst_plugin_desc = {GST_VERSION_MAJOR, GST_VERSION_MINOR, "recordingbin",
    "Video stream to/from multi MKV file mux/demux plugin, used for recordings", plugin_init,
    VERSION, "LGPL", PACKAGE, GST_PACKAGE_NAME, GST_PACKAGE_ORIGIN, NULL, GST_PADDING_INIT};
}
