// Test programs link the plugin's code statically; they register it from
// that code instead of loading the module, which would bring a second copy
// of every type.
#pragma once

#include "gstrecrepair.h"
#include "strandel.h"
#include "testutil.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

extern "C" const GstPluginDesc gst_plugin_desc;

namespace testutil {

class StaticPluginEnvironment : public ::testing::Environment {
 public:
  void SetUp () override
  {
    const GstPluginDesc &d = gst_plugin_desc;
    ASSERT_TRUE (gst_plugin_register_static (d.major_version, d.minor_version, d.name,
        d.description, d.plugin_init, d.version, d.license, d.source, d.package, d.origin));
    // a recorder's start repairs its disk on a thread of its own: it ends
    // before the test's root goes, and reaches into no other root
    add_root_end_hook (gst_rec_repair_wait);
    // so does a clean-up that a recorder asked for
    add_root_end_hook (strandel_cleanup_async_wait);
  }
};

// Put `TESTUTIL_STATIC_PLUGIN;` at file scope of one source of the program.
#define TESTUTIL_STATIC_PLUGIN                                                                     \
  static ::testing::Environment *const testutil_static_plugin_env G_GNUC_UNUSED =                  \
      ::testing::AddGlobalTestEnvironment (new ::testutil::StaticPluginEnvironment)

} // namespace testutil
