/* Move-only holders that release GStreamer and GLib objects with the right
 * unref when they go out of scope: for temporaries in functions with
 * several exits, in the plugin and in its tests.  C++ only. */
#pragma once

#include <gst/gst.h>

#include <memory>

namespace recbin {

struct ObjectUnref {
  void operator() (gpointer object) const { gst_object_unref (object); }
};
struct MiniObjectUnref {
  void operator() (gpointer object) const { gst_mini_object_unref (GST_MINI_OBJECT_CAST (object)); }
};
struct GFree {
  void operator() (gpointer memory) const { g_free (memory); }
};

template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
template <typename T> using MiniObjectPtr = std::unique_ptr<T, MiniObjectUnref>;

using ElementPtr = ObjectPtr<GstElement>;
using PadPtr = ObjectPtr<GstPad>;
using BusPtr = ObjectPtr<GstBus>;
using CapsPtr = MiniObjectPtr<GstCaps>;
using EventPtr = MiniObjectPtr<GstEvent>;
using MessagePtr = MiniObjectPtr<GstMessage>;
using BufferPtr = MiniObjectPtr<GstBuffer>;
using CharPtr = std::unique_ptr<gchar, GFree>;

} // namespace recbin
