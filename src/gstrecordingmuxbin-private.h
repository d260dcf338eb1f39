/* What the recording bin offers its tests beyond its public face. */
#ifndef __GST_RECORDING_MUX_BIN_PRIVATE_H__
#define __GST_RECORDING_MUX_BIN_PRIVATE_H__

#include "gstrecordingmuxbin.h"

G_BEGIN_DECLS

/* From the next NULL->READY on, the bin puts an element made by @factory
 * between its muxer and its sink and drives it with them; NULL for none. */
void gst_recording_mux_bin_set_relay_factory (GstRecordingMuxBin * self,
    GstElement * (*factory) (void));

G_END_DECLS

#endif /* __GST_RECORDING_MUX_BIN_PRIVATE_H__ */
