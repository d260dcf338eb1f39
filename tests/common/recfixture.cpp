/*
 * Fills the index with a ready-made recording and writes a real Matroska file for each block that
 * asks for one, with no recorder involved. write_recording registers the recording, then takes the
 * blocks in plan order: it obtains an id and a file name from the index, puts the planned thing at
 * that path and sets the block's stop. Media comes from write_block_file, which runs a short
 * pipeline of test sources to EOS. The first failure ends the work, and whatever was written
 * before it stays.
 */
#include "recfixture.h"

#include <strandel.h>

#include <glib/gstdio.h>

namespace recfixture {

Stream
video (int fps_n, int fps_d, int width, int height)
{
  Stream s;
  s.kind = Stream::VIDEO;
  s.fps_n = fps_n;
  s.fps_d = fps_d;
  s.width = width;
  s.height = height;
  return s;
}

Stream
audio ()
{
  Stream s;
  s.kind = Stream::AUDIO;
  return s;
}

// The rate is per_n/per_d buffers a second: 250 ms at 10/1 is 2.5, rounded up to 3, and 1 s of
// audio at 48000/4800 is 10. A zero duration still gives one buffer.
static guint64
buffers_for (GstClockTime duration, guint64 per_n, guint64 per_d)
{
  // enough buffers to cover @duration, at least one
  guint64 n = gst_util_uint64_scale_ceil (duration, per_n, per_d * GST_SECOND);
  return MAX (n, (guint64) 1);
}

bool
write_block_file (const std::string &path, const std::vector<Stream> &streams,
    GstClockTime duration, std::string *error)
{
  std::string desc =
      "matroskamux name=mux offset-to-zero=true ! filesink location=\"" + path + "\"";
  // Each branch ends in "mux.", which links it to a new request pad of the named muxer, so the
  // track count follows the stream list. num-buffers makes every source end by itself; without it
  // no EOS would come.
  for (const Stream &s : streams) {
    gchar *part;
    if (s.kind == Stream::VIDEO)
      part =
          g_strdup_printf (" videotestsrc num-buffers=%" G_GUINT64_FORMAT
                           " ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/%d ! mux.",
              buffers_for (duration, s.fps_n, s.fps_d), s.width, s.height, s.fps_n, s.fps_d);
    else
      part = g_strdup_printf (" audiotestsrc num-buffers=%" G_GUINT64_FORMAT
                              " samplesperbuffer=%d ! "
                              "audio/x-raw,format=S16LE,rate=48000,channels=1 ! mux.",
          buffers_for (duration, 48000, s.samples_per_buffer), s.samples_per_buffer);
    desc += part;
    g_free (part);
  }

  GError *parse_error = nullptr;
  GstElement *pipeline = gst_parse_launch (desc.c_str (), &parse_error);
  if (!pipeline) {
    *error = std::string ("cannot build \"") + desc + "\": " + parse_error->message;
    g_error_free (parse_error);
    return false;
  }
  // gst_parse_launch can return a pipeline and still set an error it recovered from, so the error
  // is freed here too.
  g_clear_error (&parse_error);

  bool ok = false;
  if (gst_element_set_state (pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    *error = "cannot start \"" + desc + "\"";
  } else {
    GstBus *bus = gst_element_get_bus (pipeline);
    GstMessage *m = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!m)
      *error = "writing " + path + " timed out";
    else if (GST_MESSAGE_TYPE (m) == GST_MESSAGE_ERROR)
      *error = "writing " + path + " failed";
    else
      ok = true;
    if (m)
      gst_message_unref (m);
    gst_object_unref (bus);
  }
  // An element must be back in NULL before its last reference goes, so a failed start passes
  // through here as well.
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return ok;
}

// Cuts to whole microseconds: 1500000999 ns becomes 1 s and 500000 us.
static StrandelTimeVal
timeval (GstClockTime t)
{
  StrandelTimeVal tv;
  tv.tv_sec = (glong) (t / GST_SECOND);
  tv.tv_usec = (glong) ((t % GST_SECOND) / GST_USECOND);
  return tv;
}

bool
write_recording (const RecordingSpec &plan, Written *written, std::string *error)
{
  const GstClockTime w0 = plan.start ? plan.start : kEpoch;
  StrandelTimeVal tv = timeval (w0);
  StrandelEntry *entry = strandel_new_recording (plan.id.c_str (), plan.disk, &tv);
  if (!entry) {
    *error = "the index refused recording " + plan.id;
    return false;
  }
  written->start = w0;
  written->files.clear ();

  bool ok = true;
  for (const BlockSpec &b : plan.blocks) {
    // Plan times are offsets from w0. With the default start, a block at 2 s is entered at
    // 1700000002 s and 250000 us.
    tv = timeval (w0 + b.start);
    gchar *id = strandel_get_new_recording_block (entry, &tv);
    gchar *name = id ? strandel_get_recording_block_filename (entry, id) : nullptr;
    if (!name) {
      *error = "the index refused a block";
      ok = false;
      g_free (id);
      break;
    }
    std::string file = std::string (name) + ".mkv";
    g_free (name);
    // Listed before the file is made, so files keeps one entry per block, in plan order, even for
    // a MISSING one.
    written->files.push_back (file);

    if (b.file == File::MEDIA) {
      // A block from 2 s to 5 s gets 3 s of media, counted from 0 inside the file; an open block
      // has no length and gets 1 s.
      GstClockTime length = GST_CLOCK_TIME_IS_VALID (b.stop) ? b.stop - b.start : GST_SECOND;
      ok = write_block_file (file, b.streams, length, error);
    } else if (b.file == File::GARBAGE) {
      ok = g_file_set_contents (file.c_str (), "not a matroska file", -1, nullptr);
    } else if (b.file == File::DIRECTORY) {
      ok = g_mkdir (file.c_str (), 0755) == 0;
    }
    // MISSING matches no branch above and leaves ok true, so its stop is still set. An open block
    // skips this step and stays without a stop in the index.
    if (ok && GST_CLOCK_TIME_IS_VALID (b.stop)) {
      tv = timeval (w0 + b.stop);
      ok = strandel_set_recording_block_stop_time (entry, id, &tv);
      if (!ok)
        *error = "the index refused a block's stop";
    }
    g_free (id);
    if (!ok)
      break;
  }
  if (ok && GST_CLOCK_TIME_IS_VALID (plan.stop)) {
    tv = timeval (w0 + plan.stop);
    ok = strandel_set_recording_stop_time (entry, &tv);
    if (!ok)
      *error = "the index refused the recording's stop";
  }
  g_object_unref (entry);
  return ok;
}

} // namespace recfixture
