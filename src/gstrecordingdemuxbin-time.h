/* The playback bin's time arithmetic, apart from any pipeline so that
 * table tests reach it: block files start at 0, the bin answers in
 * recording time (0 = the recording's first instant), and the index keeps
 * wall-clock times.  W0 is the recording's wall-clock start; a block's
 * start Bs and stop Be count from W0. */
#ifndef __GST_RECORDING_DEMUX_BIN_TIME_H__
#define __GST_RECORDING_DEMUX_BIN_TIME_H__

#include <gst/gst.h>

G_BEGIN_DECLS

/* Rewrites @segment, a TIME segment of a block's file, into recording time.
 * A block that begins a run (the first of a playback, or a seek's) sets
 * *@anchor, the wall-clock time whose running time is the run's origin;
 * any later block of the run keeps running time going by its wall-clock
 * distance from *@anchor, holes included. */
void gst_recording_demux_translate_segment (GstSegment *segment, GstClockTime w0,
    GstClockTime block_start, gboolean starts_run, GstClockTime *anchor);

/* A position the demuxer gives in its file, in recording time. */
gint64 gst_recording_demux_position (gint64 file_position, GstClockTime block_start);

/* The recording's duration; NONE while it is still recorded or when its
 * stop is not after its start. */
GstClockTime
gst_recording_demux_duration (GstClockTime start_wallclock, GstClockTime stop_wallclock);

/* The segment query's start and stop in recording time: from the run's
 * anchor (0 before any run) to the seek's stop, else the recording's end. */
void gst_recording_demux_segment_range (GstClockTime w0, GstClockTime stop_wallclock,
    GstClockTime anchor, GstClockTime seek_stop, GstClockTime *start, GstClockTime *stop);

/* Where a seek to wall-clock @target starts in the file of the block at
 * @block_start: 0 when the block starts after it (a hole, or the target
 * lies before the first block). */
GstClockTime
gst_recording_demux_file_start (GstClockTime target, GstClockTime w0, GstClockTime block_start);

/* The wall-clock time at which a seek's @stop (recording time, or NONE)
 * ends playback: never after the recording's own stop. */
GstClockTime gst_recording_demux_stop_wallclock (GstClockTime stop, GstClockTime w0,
    GstClockTime stop_wallclock);

/* How a seek's @stop (recording time, SET) reaches the demuxer of the block
 * [@block_start, @block_stop): a stop in that block as file time (TRUE),
 * or none for a later block (FALSE), whose reader applies it. */
gboolean gst_recording_demux_stop_in_block (GstClockTime stop, GstClockTime block_start,
    GstClockTime block_stop, gint64 *file_stop);

/* The file time from which a block's buffers lie past @stop_wallclock
 * (NONE: no stop, or not inside this block): those are dropped. */
GstClockTime gst_recording_demux_clip_time (GstClockTime stop_wallclock, GstClockTime w0,
    GstClockTime block_start, GstClockTime block_stop);

/* Whether the end of the block ending at @block_stop is the end of playback
 * for @stop_wallclock. */
gboolean gst_recording_demux_block_reaches_stop (GstClockTime stop_wallclock, GstClockTime w0,
    GstClockTime block_stop);

G_END_DECLS

#endif /* __GST_RECORDING_DEMUX_BIN_TIME_H__ */
