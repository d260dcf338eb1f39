/* Pure time arithmetic of the playback bin; see the header. */
#include "gstrecordingdemuxbin-time.h"

void
gst_recording_demux_translate_segment (GstSegment *segment, GstClockTime w0,
    GstClockTime block_start, gboolean starts_run, GstClockTime *anchor)
{
  if (starts_run) {
    /* a run begins here: its running time counts from this position */
    *anchor = w0 + segment->start + block_start;
  } else {
    // A later block of the run continues its running time. With w0 1000, block_start 60, an anchor
    // of 1010 and base 0, base becomes 60 - 1010 + 1000 = 50, which is 1060 - 1010. The difference
    // may dip below zero on the way; unsigned arithmetic wraps and adding w0 brings it back.
    segment->base += block_start;
    if (GST_CLOCK_TIME_IS_VALID (*anchor))
      segment->base = segment->base - *anchor + w0;
  }
  segment->time += block_start;
}

gint64
gst_recording_demux_position (gint64 file_position, GstClockTime block_start)
{
  return file_position + (gint64) block_start;
}

GstClockTime
gst_recording_demux_duration (GstClockTime start_wallclock, GstClockTime stop_wallclock)
{
  if (GST_CLOCK_TIME_IS_VALID (start_wallclock) && GST_CLOCK_TIME_IS_VALID (stop_wallclock)
      && start_wallclock < stop_wallclock)
    return stop_wallclock - start_wallclock;
  return GST_CLOCK_TIME_NONE;
}

void
gst_recording_demux_segment_range (GstClockTime w0, GstClockTime stop_wallclock,
    GstClockTime anchor, GstClockTime seek_stop, GstClockTime *start, GstClockTime *stop)
{
  *start = GST_CLOCK_TIME_IS_VALID (anchor) ? anchor - w0 : 0;
  *stop = GST_CLOCK_TIME_NONE;
  if (GST_CLOCK_TIME_IS_VALID (seek_stop))
    *stop = seek_stop - w0;
  else if (GST_CLOCK_TIME_IS_VALID (stop_wallclock) && GST_CLOCK_TIME_IS_VALID (w0))
    *stop = stop_wallclock - w0;
}

GstClockTime
gst_recording_demux_file_start (GstClockTime target, GstClockTime w0, GstClockTime block_start)
{
  // With w0 1000 and target 1070, x is 70: a block starting at 60 is entered at 10, one starting
  // at 90 at 0.
  const GstClockTime x = target - w0;
  return x < block_start ? 0 : x - block_start;
}

GstClockTime
gst_recording_demux_stop_wallclock (GstClockTime stop, GstClockTime w0, GstClockTime stop_wallclock)
{
  // NONE is tested before the addition, since NONE + w0 would wrap to a small time and win the
  // MIN.
  if (!GST_CLOCK_TIME_IS_VALID (stop))
    return GST_CLOCK_TIME_NONE;
  /* NONE as the recording's stop is the largest value: no bound */
  return MIN (stop + w0, stop_wallclock);
}

gboolean
gst_recording_demux_stop_in_block (GstClockTime stop, GstClockTime block_start,
    GstClockTime block_stop, gint64 *file_stop)
{
  /* an open block (stop NONE) holds every later time */
  if (stop > block_stop)
    return FALSE;
  *file_stop = (gint64) stop - (gint64) block_start;
  return TRUE;
}

GstClockTime
gst_recording_demux_clip_time (GstClockTime stop_wallclock, GstClockTime w0,
    GstClockTime block_start, GstClockTime block_stop)
{
  if (!GST_CLOCK_TIME_IS_VALID (stop_wallclock))
    return GST_CLOCK_TIME_NONE;
  // For a block from 60 to 120 and w0 1000, a stop at 1120 clips nothing, one at 1090 clips from
  // 30, and one at 1050 clips from 0, which drops the whole block.
  if (GST_CLOCK_TIME_IS_VALID (block_stop) && stop_wallclock >= w0 + block_stop)
    return GST_CLOCK_TIME_NONE;
  if (stop_wallclock <= w0 + block_start)
    return 0;
  return stop_wallclock - w0 - block_start;
}

gboolean
gst_recording_demux_block_reaches_stop (GstClockTime stop_wallclock, GstClockTime w0,
    GstClockTime block_stop)
{
  // Both times must be set before the comparison: an open block has no end yet, and adding w0 to
  // NONE would wrap.
  return GST_CLOCK_TIME_IS_VALID (stop_wallclock) && GST_CLOCK_TIME_IS_VALID (block_stop)
      && w0 + block_stop >= stop_wallclock;
}
