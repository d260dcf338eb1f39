// Recordings written straight into the index: blocks at chosen recording
// times with chosen streams, holes allowed, each block a Matroska file that
// starts at time 0 as the recording bin writes them.
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace recfixture {

// One track of a block file: raw I420 video or raw mono S16LE audio.
struct Stream {
  enum Kind { VIDEO, AUDIO } kind = VIDEO;
  int width = 16, height = 16;
  int fps_n = 10, fps_d = 1; // video: frames per second
  int samples_per_buffer = 4800; // audio at 48 kHz: 100 ms
};

// What the file of a block is: media, none, a text file, or a folder.
enum class File { MEDIA, MISSING, GARBAGE, DIRECTORY };

struct BlockSpec {
  GstClockTime start = 0; // recording time of the block's start
  GstClockTime stop = GST_CLOCK_TIME_NONE; // NONE: a block still open
  std::vector<Stream> streams;
  File file = File::MEDIA;
};

struct RecordingSpec {
  std::string id;
  const char *disk = nullptr; // NULL: the default disk
  GstClockTime start = 0; // wall-clock start; 0 picks kEpoch
  GstClockTime stop = GST_CLOCK_TIME_NONE; // recording time; NONE: still recording
  std::vector<BlockSpec> blocks;
};

// wall-clock time of recording time 0 unless a plan says otherwise; whole
// microseconds, as the index keeps them
constexpr GstClockTime kEpoch = 1700000000 * GST_SECOND + 250000 * GST_USECOND;

struct Written {
  GstClockTime start = 0; // wall-clock
  std::vector<std::string> files; // per block, with ".mkv"
};

// Writes the recording into the index under the current STRANDEL_ROOT and
// each block's file; false with @error when anything fails.
bool write_recording (const RecordingSpec &plan, Written *written, std::string *error);

// One Matroska file of @duration with every stream of @streams, starting
// at 0.
bool write_block_file (const std::string &path, const std::vector<Stream> &streams,
    GstClockTime duration, std::string *error);

// Video stream of @fps_n/@fps_d; audio stream.
Stream video (int fps_n = 10, int fps_d = 1, int width = 16, int height = 16);
Stream audio ();

} // namespace recfixture
