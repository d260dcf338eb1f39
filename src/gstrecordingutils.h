/* Small pure functions of the recording bin, kept apart so that tests
 * reach them without a pipeline. */
#ifndef __GST_RECORDING_UTILS_H__
#define __GST_RECORDING_UTILS_H__

#include <gst/gst.h>

G_BEGIN_DECLS

/* Where a file change of the recording bin is.  Its moves, all under the
 * bin's lock:
 *   IDLE -> HOLDING      a keyframe of the first stream closes the file:
 *                        the other streams are stopped at their blocks
 *   HOLDING -> ENDING    every stream's track is ended; the muxer finishes
 *   HOLDING, ENDING -> ENDED   the sink has seen the file's EOS (the
 *                        message handler; a wait that runs out too)
 *   ENDED -> CYCLING     the chain goes through NULL to the next file, with
 *                        the lock let go and the chain lock held
 *   IDLE -> CYCLING      the first file opens
 *   any -> IDLE          the next file is open, or the change failed or
 *                        was given up (stopping, a failed sink)
 * Only the thread of the first stream, which runs the change, moves it out
 * of IDLE and back. */
typedef enum {
  CHANGE_IDLE,
  CHANGE_HOLDING,
  CHANGE_ENDING,
  CHANGE_ENDED,
  CHANGE_CYCLING
} ChangePhase;

/* Whether a stream's data goes into the open file.  Its moves:
 *   PRESENT -> SILENT        it delivered nothing for its silence bound while
 *                            another stream waited in the muxer, or it had no
 *                            first buffer when the start barrier gave up: its
 *                            track is ended in the open file and in every
 *                            new one, so that the muxer goes on without it
 *   SILENT -> RETURNING      a buffer of it came again; it waits for the next
 *                            file, which the next keyframe of the first
 *                            stream opens
 *   RETURNING -> PRESENT     that file is open
 *   any -> PRESENT           a new recording (READY->PAUSED) */
typedef enum { STREAM_PRESENT, STREAM_SILENT, STREAM_RETURNING } StreamPresence;

/* Whether the moves are allowed: of the recording bin's index entry
 * (RecEntryWriteState, whose moves are listed at its enum), of a file
 * change and of a stream's presence.  A phase or a presence may stay as it
 * is; the entry moves in steps only. */
gboolean gst_recording_write_state_move_allowed (gint from, gint to);
gboolean gst_recording_change_phase_move_allowed (ChangePhase from, ChangePhase to);
gboolean gst_recording_presence_move_allowed (StreamPresence from, StreamPresence to);

/* Bits per second of raw audio from its format, channels and rate; -1 when
 * they do not tell. */
gint gst_recording_raw_audio_bitrate (const gchar *format, gint channels, gint rate);

/* A frame's duration from the frame rate of video or image caps;
 * GST_CLOCK_TIME_NONE for other caps or without a usable frame rate. */
GstClockTime gst_recording_caps_frame_duration (const GstCaps *caps);

/* The muxer's pad for a request pad of the bin ("video_sink_3" gives
 * "video_3", "audio_sink_0" "audio_0"); NULL for any other name.  Freed by
 * the caller. */
gchar *gst_recording_muxer_pad_name (const gchar *request_name);

/* How long a stream may deliver nothing before it counts as silent:
 * @floor_us, or twice the stream's frame duration where that is longer (a
 * slow camera's frames come further apart than the floor). */
gint64 gst_recording_silence_bound_us (gint64 floor_us, GstClockTime frame_duration);

/* Bits per second of @bytes over @span; 0 (unknown) for an empty span or
 * one too short to give a rate that fits. */
gint gst_recording_measured_bitrate (guint64 bytes, GstClockTime span);


G_END_DECLS

#endif /* __GST_RECORDING_UTILS_H__ */
