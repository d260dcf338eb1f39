/*
 * Registers the sieve element with GStreamer when its plugin is loaded.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstsieve.h"

static gboolean
plugin_init (GstPlugin *plugin)
{
  // Rank NONE keeps autopluggers such as decodebin from choosing it.
  return gst_element_register (plugin, "sieve", GST_RANK_NONE, GST_TYPE_SIEVE);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, sieve,
    "Pass-through pad pairs that survive restarts of the elements around them", plugin_init,
    VERSION, "LGPL", GST_PACKAGE_NAME, GST_PACKAGE_ORIGIN)
