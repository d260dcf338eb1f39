/* What the recording bin offers its tests beyond its public face. */
#ifndef __GST_RECORDING_MUX_BIN_PRIVATE_H__
#define __GST_RECORDING_MUX_BIN_PRIVATE_H__

#include "gstrecordingmuxbin.h"

G_BEGIN_DECLS

/* From the next NULL->READY on, the bin puts an element made by @factory
 * between its muxer and its sink and drives it with them; NULL for none. */
void
gst_recording_mux_bin_set_relay_factory (GstRecordingMuxBin *self, GstElement *(*factory) (void) );

/* How long a stream may deliver nothing while another waits for it before
 * its track is ended (at least; twice its frame duration where longer),
 * and how long the start barrier waits for pads without data; tests
 * shorten them. */
void gst_recording_mux_bin_set_bounds (GstRecordingMuxBin *self, GstClockTime silence,
    GstClockTime barrier);


G_END_DECLS

#endif /* __GST_RECORDING_MUX_BIN_PRIVATE_H__ */
