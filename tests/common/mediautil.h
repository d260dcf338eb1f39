// Media fixtures: test pipelines that feed a recording bin, the buffers of a
// recorded Matroska file, and a recording as the index lists it.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mediautil {

// One buffer as a pad or a demuxer saw it.
struct Frame {
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  // in the pad's segment at the time (FrameLog only)
  GstClockTime running_time = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  bool keyframe = false;
};

// Every buffer that passes a pad, in order; its probes go with it.
class FrameLog {
 public:
  FrameLog () = default;
  ~FrameLog ();
  FrameLog (const FrameLog &) = delete;
  FrameLog &operator= (const FrameLog &) = delete;
  void attach (GstPad *pad);
  std::vector<Frame> frames () const;
  size_t size () const;

 private:
  static GstPadProbeReturn probe (GstPad *, GstPadProbeInfo *info, gpointer data);
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  std::vector<std::pair<GstPad *, gulong> > probes_;
};

// A test source feeding one request pad of the bin.
struct TestSource {
  enum Kind { VIDEO, AUDIO } kind = VIDEO;
  int num_buffers = 100;
  GstClockTime start = 0; // timestamp of the first buffer
  bool live = false; // paced by the clock, as a camera or a microphone
  // video: VP8 at 160x120
  int fps_n = 10, fps_d = 1;
  int keyframe_distance = 40; // frames
  // audio: raw S16LE stereo at 48 kHz
  int samples_per_buffer = 960;
};

// One chain test source (VP8 video or raw audio) -> queue -> recordingmuxbin
// per TestSource, the bin's pads requested in the same order ("video_sink_N" or
// "audio_sink_N").  The bin stays in NULL until link (), so its fields can be
// prepared first.
class RecordingPipeline {
 public:
  explicit RecordingPipeline (const std::vector<TestSource> &sources);
  ~RecordingPipeline ();
  RecordingPipeline (const RecordingPipeline &) = delete;
  RecordingPipeline &operator= (const RecordingPipeline &) = delete;

  // Takes the bin to READY, requests its pads and links the chains.
  bool link ();
  // After a hang: leaves pipeline and bin to the thread stuck in them.
  void abandon () { pipeline = bin = nullptr; }

  GstElement *pipeline = nullptr;
  GstElement *bin = nullptr;
  // the pad that feeds request pad i, where source buffers are logged
  std::vector<GstPad *> feeds;
  std::vector<FrameLog *> source_frames;
  std::vector<std::string> pad_names;
};

// The application's view of the bus, in posting order: application
// messages by name, "EOS", "ERROR: <text>"; at the EOS, whether the index
// had already closed the recording.
class BusLog {
 public:
  BusLog (GstElement *pipeline, std::string recording_id);
  ~BusLog ();
  BusLog (const BusLog &) = delete;
  BusLog &operator= (const BusLog &) = delete;
  std::vector<std::string> events () const;
  bool entry_finished_at_eos () const;
  // The texts of the warnings posted, apart from the events.
  std::vector<std::string> warnings () const;
  // Called with each event in the posting thread; set before data flows.
  std::function<void (const std::string &)> on_event;

 private:
  static GstBusSyncReply handler (GstBus *, GstMessage *msg, gpointer data);
  GstBus *bus_;
  std::string recording_id_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> warnings_;
  bool finished_at_eos_ = false;
};

// Plays @pipeline (taken) to its EOS and sets it to NULL; false with
// @error on an error message, on a failed start or after @timeout.
bool run_to_end (GstElement *pipeline, GstClockTime timeout, std::string *error);

// Every buffer of every track of a Matroska file, through filesrc and
// matroskademux alone.  Tracks are keyed by their caps' media type in the
// order the demuxer announced them.
struct Track {
  std::string media_type;
  std::vector<Frame> frames;
};
bool read_matroska (const std::string &path, std::vector<Track> *tracks, std::string *error);

// What gst-discoverer-1.0, run as a process of its own, reports of a file.
struct Discovered {
  bool ok = false;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  std::string output;
};
// One run of the tool for all @paths, one report per path in the same order.
std::vector<Discovered> discover (const std::vector<std::string> &paths);

// A recording as the index lists it, times in nanoseconds since the epoch
// (GST_CLOCK_TIME_NONE where the index has none).
struct Block {
  std::string id;
  std::string file; // the block's media file, with ".mkv"
  GstClockTime start = GST_CLOCK_TIME_NONE, stop = GST_CLOCK_TIME_NONE;
};
struct Recording {
  bool found = false;
  GstClockTime start = GST_CLOCK_TIME_NONE, stop = GST_CLOCK_TIME_NONE;
  std::vector<Block> blocks;
};
Recording read_recording (const char *recording_id, const char *disk_id = nullptr);

// Rows of a query on <root>/<disk>/index.sqlite, opened read-only; NULL
// columns come back as "NULL".
std::vector<std::vector<std::string> >
query_index (const std::string &root, const std::string &disk, const std::string &sql);

} // namespace mediautil

// ---- recbin: media files made and taken apart for exports and imports ----

#include <map>

namespace mediautil {

// Runs the gst-launch description @launch (a file writer) to its end;
// false with @error when it cannot be built or fails.
bool make_media (const std::string &launch, std::string *error);

// The caps of every track of a Matroska file, as text, in the demuxer's
// order; empty when the file cannot be read.
std::vector<std::string> matroska_caps (const std::string &path);

// The buffers that parsebin gives of @uri per media type: what a recorder
// that keeps the streams as they come takes of the file.  Headers that
// carry no timestamp (a FLAC stream's) are not counted: they travel in the
// caps.
std::map<std::string, size_t> count_parsed (const std::string &uri, std::string *error);

// What ffprobe, run as a process of its own, reads of the stream
// @select ("v:0", "a:0") of a file: decoded frames and packets, and the
// file's duration.  ok is false when ffprobe cannot read it.
struct Probed {
  bool ok = false;
  long frames = -1, packets = -1;
  double duration = -1;
  std::string output;
};
Probed ffprobe (const std::string &path, const char *select);

} // namespace mediautil
