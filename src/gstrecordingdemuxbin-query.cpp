/* recordingdemuxbin: position, duration and segment queries in recording
 * time; the arithmetic is in gstrecordingdemuxbin-time.cpp. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingdemuxbin-private.h"
#include "gstrecholders.h"

// Answers position, duration and segment queries in recording time, for the element and its pads
// alike, and passes other queries to the default handlers. gst_recording_demux_bin_query makes
// sure that the index adaptor exists before it picks a helper, and the helpers use the adaptor
// without checking again. Only the position comes from the demuxer; duration and segment are
// worked out from the index's wall-clock times.
#define GST_CAT_DEFAULT gst_recording_demux_bin_debug

static gboolean
query_position (GstRecordingDemuxBin *self, GstQuery *query)
{
  // The reference taken under stream_lock keeps the demuxer alive after the unlock, so the query
  // into it runs without the lock held.
  recbin::ElementPtr demuxer;
  g_mutex_lock (&self->stream_lock);
  if (self->demuxer)
    demuxer.reset (GST_ELEMENT (gst_object_ref (self->demuxer)));
  g_mutex_unlock (&self->stream_lock);

  // The demuxer answers into the caller's own query; that answer is read back and then overwritten
  // with the recording's position.
  if (!demuxer || !gst_element_query (demuxer.get (), query)) {
    GST_DEBUG_OBJECT (self, "unable to query the demuxer");
    return FALSE;
  }
  gint64 position;
  GstFormat format;
  gst_query_parse_position (query, &format, &position);
  GST_DEBUG_OBJECT (self, "got position %lli from demuxer", (long long) position);
  /* the block of the reader that serves the demuxer now */
  recdemux::ReaderRef reader (gst_recording_demux_bin_current_reader (self));
  // Without a run there is no reader, and the index's current block stands in. The reference held
  // by ReaderRef keeps block_start readable even if the reader is retired meanwhile.
  GstClockTime block_start =
      reader.get () ? reader->block_start : self->rec_idx_adaptor->current_block_start_stream_time;
  gst_query_set_position (query, GST_FORMAT_TIME,
      gst_recording_demux_position (position, block_start));
  return TRUE;
}

static gboolean
query_duration (GstRecordingDemuxBin *self, GstQuery *query)
{
  GstFormat format;
  gst_query_parse_duration (query, &format, NULL);
  if (format != GST_FORMAT_TIME) {
    GST_DEBUG_OBJECT (self, "only duration query in TIME format is supported");
    return FALSE;
  }
  gst_query_set_duration (query, GST_FORMAT_TIME,
      (gint64) gst_recording_demux_duration (self->rec_idx_adaptor->start_wallclock_time,
          self->rec_idx_adaptor->stop_wallclock_time));
  return TRUE;
}

static gboolean
query_segment (GstRecordingDemuxBin *self, GstQuery *query)
{
  // The rate is only read so that it can be written back unchanged with the new range.
  gdouble rate;
  GstFormat format;
  gst_query_parse_segment (query, &rate, &format, NULL, NULL);
  if (format != GST_FORMAT_TIME) {
    GST_DEBUG_OBJECT (self, "only segment query in TIME format is supported");
    return FALSE;
  }
  // Both values are copied under one hold of the lock, so that they belong to the same moment.
  g_mutex_lock (&self->status_lock);
  const GstClockTime anchor = self->segment_anchor_time;
  const GstClockTime seek_stop = self->seek_stop;
  g_mutex_unlock (&self->status_lock);
  GstClockTime start, stop;
  gst_recording_demux_segment_range (self->rec_idx_adaptor->start_wallclock_time,
      self->rec_idx_adaptor->stop_wallclock_time, anchor, seek_stop, &start, &stop);
  gst_query_set_segment (query, rate, GST_FORMAT_TIME, (gint64) start, (gint64) stop);
  return TRUE;
}

gboolean
gst_recording_demux_bin_query (GstRecordingDemuxBin *self, GstPad *pad, GstQuery *query)
{
  GST_DEBUG_OBJECT (self, "query: %s", GST_QUERY_TYPE_NAME (query));
  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_POSITION:
    case GST_QUERY_DURATION:
    case GST_QUERY_SEGMENT:
      /* the adaptor is kept from the first NULL->READY to finalize */
      if (!self->rec_idx_adaptor)
        return FALSE;
      if (GST_QUERY_TYPE (query) == GST_QUERY_POSITION)
        return query_position (self, query);
      if (GST_QUERY_TYPE (query) == GST_QUERY_DURATION)
        return query_duration (self, query);
      return query_segment (self, query);
    default:
      break;
  }
  // A pad's query goes to the pad default, one of the element itself to the bin's parent class.
  if (pad)
    return gst_pad_query_default (pad, GST_OBJECT (self), query);
  return gst_recording_demux_bin_parent_query (self, query);
}

// The pads' query function: @parent must be the bin, as the cast relies on it.
gboolean
gst_recording_demux_bin_pad_query (GstPad *pad, GstObject *parent, GstQuery *query)
{
  GST_DEBUG_OBJECT (parent, "function called");
  return gst_recording_demux_bin_query (GST_RECORDING_DEMUX_BIN (parent), pad, query);
}
