/* Small pure functions of the recording bin, kept apart so that tests
 * reach them without a pipeline. */
#ifndef __GST_RECORDING_UTILS_H__
#define __GST_RECORDING_UTILS_H__

#include <gst/gst.h>

G_BEGIN_DECLS

/* Bits per second of raw audio from its format, channels and rate; -1 when
 * they do not tell. */
gint gst_recording_raw_audio_bitrate (const gchar * format, gint channels, gint rate);

/* A frame's duration from the frame rate of video or image caps;
 * GST_CLOCK_TIME_NONE for other caps or without a usable frame rate. */
GstClockTime gst_recording_caps_frame_duration (const GstCaps * caps);

/* The muxer's pad for a request pad of the bin ("video_sink_3" gives
 * "video_3", "audio_sink_0" "audio_0"); NULL for any other name.  Freed by
 * the caller. */
gchar *gst_recording_muxer_pad_name (const gchar * request_name);

/* How long a stream may deliver nothing before it counts as silent:
 * @floor_us, or twice the stream's frame duration where that is longer (a
 * slow camera's frames come further apart than the floor). */
gint64 gst_recording_silence_bound_us (gint64 floor_us, GstClockTime frame_duration);

/* Bits per second of @bytes over @span; 0 (unknown) for an empty span or
 * one too short to give a rate that fits. */
gint gst_recording_measured_bitrate (guint64 bytes, GstClockTime span);


G_END_DECLS

#endif /* __GST_RECORDING_UTILS_H__ */
