/* The sieve: request pad pairs that pass each stream through unchanged.
 *
 * Requesting "sink_%d" or "src_%d" creates the pair with the lowest free
 * number and returns the requested side; the other side of that pair is
 * returned by the next request from the other template, so requesting
 * "sink_%d" and then "src_%d" yields sink_N and its partner src_N.  An
 * explicit name ("sink_7") picks the number.  Releasing either pad of a pair
 * removes both.
 *
 * Everything that enters a sink pad leaves its partner src pad in the calling
 * thread; upstream events and queries travel the other way.  When the pads
 * are deactivated (any state change down to READY or NULL) the sticky events
 * of the src pad are kept.  The sink pad gets them back as its state when it
 * is activated again, and the src pad before the next serialized item, so a
 * downstream element that was restarted gets stream-start, caps and segment
 * again although nothing upstream re-sends them.  An EOS is not kept. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_SIEVE (gst_sieve_get_type ())
G_DECLARE_FINAL_TYPE (GstSieve, gst_sieve, GST, SIEVE, GstElement)

G_END_DECLS
