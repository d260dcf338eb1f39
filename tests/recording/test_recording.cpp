// Whole recordings: real pipelines into the real index, checked through what
// users get - the block files, the index and the bus.
#include "gstrecordingmuxbin.h"
#include "gstrecordingmuxbin-private.h"
#include "gstrecholders.h"
#include "failingadaptor.h"
#include "mediautil.h"
#include "staticplugin.h"
#include "testutil.h"

#include <glib/gstdio.h>
#include <strandel.h>

#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>


#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using mediautil::BusLog;
using mediautil::Frame;
using mediautil::RecordingPipeline;
using mediautil::TestSource;
using testutil::GstLogCapture;
using testutil::set_state_within;
using testutil::TempRoot;
using testutil::wait_until;
using testutil::Weak;

// Feeds generated or encoded media through real GStreamer pipelines into a recordingmuxbin and
// compares what went in with what the index, the Matroska files and the bus show afterwards. A
// typical test sets the bin's properties, links its pads, plays to EOS or an error and then reads
// the recording back by its id. Frame logs on the feeding pads supply the expected times, a bus
// log the order of messages. Three time scales meet here: buffer or running time, file time that
// begins at 0 in each block, and wall-clock time, which is buffer time plus kEpoch. Tests that
// expect a possible hang change state under a time limit and let go of the pipeline when it does
// not stop.
TESTUTIL_STATIC_PLUGIN;

namespace {

// Every test here records VP8 or reads Matroska files back.
class MediaToolsEnvironment : public ::testing::Environment {
 public:
  // A skip raised in a global environment applies to the whole run, so a machine without these
  // elements reports skipped tests instead of failures. Encoders that only some cases need are
  // checked by those cases themselves.
  void SetUp () override
  {
    // Filled in by have_elements with the name for the skip message.
    std::string missing;
    if (!testutil::have_elements ({"vp8enc", "matroskamux", "matroskademux", "videotestsrc",
                                      "audiotestsrc"},
            &missing))
      GTEST_SKIP () << "element " << missing << " is not installed";
    if (!testutil::have_program ("gst-discoverer-1.0"))
      GTEST_SKIP () << "gst-discoverer-1.0 is not installed";
  }
};
::testing::Environment *const media_tools_env G_GNUC_UNUSED =
    ::testing::AddGlobalTestEnvironment (new MediaToolsEnvironment);

// buffer time 0 is this wall-clock time; whole microseconds, as the index keeps
constexpr GstClockTime kEpoch = 1700000000 * GST_SECOND + 123456 * GST_USECOND;
// The expected block changes below are worked out from keyframes at exact multiples of this
// distance, counted from the video's start. SplitTest::SetUp verifies it frame by frame, so a
// change of the source's default keyframe distance shows up there and not as puzzling split times.
constexpr GstClockTime kGop = 4 * GST_SECOND; // 40 frames at 10 fps
// Matroska files keep times in milliseconds by default, so a time read back may differ from the
// fed one by up to this much. A 30 fps frame at 33.333 ms, for example, comes back as 33 ms.
constexpr GstClockTime kMatroskaPrecision = GST_MSECOND;

// Frames are 100 ms apart unless a test sets another rate, so video (300) lasts 30 s and its last
// frame starts at 29.9 s. The start value moves all timestamps, not the moment at which the data
// is produced.
TestSource
video (int frames, GstClockTime start = 0)
{
  TestSource s;
  s.kind = TestSource::VIDEO;
  s.num_buffers = frames;
  s.start = start;
  return s;
}

// 20 ms buffers
TestSource
audio (GstClockTime length, GstClockTime start = 0)
{
  TestSource s;
  s.kind = TestSource::AUDIO;
  // Integer division: 5 s gives 250 buffers, and a length that is no multiple of 20 ms loses its
  // remainder, so 50 ms gives two buffers.
  s.num_buffers = (int) (length / (20 * GST_MSECOND));
  s.start = start;
  return s;
}

// An unset duration counts as zero. GST_CLOCK_TIME_NONE is the largest 64-bit value, so adding it
// would wrap around to one nanosecond before the timestamp.
GstClockTime
end_of (const Frame &f)
{
  return f.pts + (GST_CLOCK_TIME_IS_VALID (f.duration) ? f.duration : 0);
}

// Used in failure messages and in the printed summaries. An invalid time is printed as
// 99:99:99.999999999, and SilenceTest cuts fixed character positions out of this format.
std::string
time_text (GstClockTime t)
{
  gchar *s = g_strdup_printf ("%" GST_TIME_FORMAT, GST_TIME_ARGS (t));
  std::string r = s;
  g_free (s);
  return r;
}

// Gives the tests the bin's private fields. While the pipeline runs they are shared with streaming
// threads, which is what locked () is for.
GstRecordingMuxBin *
mux (GstElement *bin)
{
  return GST_RECORDING_MUX_BIN (bin);
}

// Reads the bin's fields as its own threads see them.
template <typename F>
auto
locked (GstElement *bin, F read)
{
  // The callback runs with the bin's own lock held, so it may only read fields. Calling anything
  // that takes the lock again would deadlock, because a GMutex is not recursive.
  g_mutex_lock (&mux (bin)->lock);
  // Plain auto makes a copy, so what is returned does not refer to a field after the lock is given
  // up.
  auto value = read (mux (bin));
  g_mutex_unlock (&mux (bin)->lock);
  return value;
}

// The buffers that the bin lets into its chain, per stream (behind its
// buffer probe, on the sieve's sink pads).
class Passed {
 public:
  // Attaches one log to each stream that exists now, so it has to be created after the pads were
  // requested and before the pipeline plays. Pads requested later are not counted, and the stream
  // list is read without the lock.
  explicit Passed (GstElement *bin)
  {
    GPtrArray *streams = mux (bin)->streams;
    for (guint i = 0; i < streams->len; i++) {
      logs_.push_back (std::make_unique<mediautil::FrameLog> ());
      logs_.back ()->attach (
          static_cast<RecordingBinStream *> (g_ptr_array_index (streams, i))->sieve_sink_pad);
    }
  }
  // The logs are read one after the other, so while data flows the numbers are no single snapshot.
  // Tests that compare two results first wait until nothing should move any more.
  std::vector<size_t> counts () const
  {
    std::vector<size_t> r;
    for (const auto &l : logs_)
      r.push_back (l->size ());
    return r;
  }
  size_t total () const
  {
    size_t n = 0;
    for (size_t c : counts ())
      n += c;
    return n;
  }

 private:
  std::vector<std::unique_ptr<mediautil::FrameLog> > logs_;
};

// Block files below a folder, at any depth.
int
count_files (const std::string &folder, const char *suffix)
{
  int n = 0;
  GDir *dir = g_dir_open (folder.c_str (), 0, nullptr);
  // A folder that cannot be opened counts as holding no files.
  if (!dir)
    return 0;
  while (const gchar *name = g_dir_read_name (dir)) {
    std::string child = folder + "/" + name;
    // Folders are descended into whatever their name is, so the suffix is tested on other entries
    // only.
    if (g_file_test (child.c_str (), G_FILE_TEST_IS_DIR))
      n += count_files (child, suffix);
    else if (g_str_has_suffix (name, suffix))
      n++;
  }
  g_dir_close (dir);
  return n;
}

/* ---- whole recordings ---- */

struct SplitCase {
  const char *name;
  // The number also fixes the track count expected in every block file; the audio streams are all
  // alike.
  int streams; // video, then audio ones
  // A lower limit and not a length: a block ends at a keyframe after this time, so it can be
  // longer by up to one keyframe distance.
  guint split; // s
  // When the audio begins earlier, the recording starts with the audio and this only moves the
  // keyframes, for example to 3, 7, 11 s.
  GstClockTime video_start;
  // Not used when the case has a single stream.
  GstClockTime audio_length;
  // buffer times of the keyframes that open the blocks after the first
  std::vector<double> changes_s;
};

// GoogleTest finds this function by argument lookup and prints the case's name in its output
// instead of the bytes of the structure.
void
PrintTo (const SplitCase &c, std::ostream *os)
{
  *os << c.name;
}

// SetUp makes the whole recording and reads it back; the tests of this class then look at one
// finished result from different sides: index rows, files, buffers and bus messages. A fatal
// failure in SetUp keeps the test body from running, so the bodies can rely on a complete
// recording.
class SplitTest : public ::testing::TestWithParam<SplitCase> {
 protected:
  void SetUp () override
  {
    const SplitCase &c = GetParam ();
    std::vector<TestSource> sources{video (300, c.video_start)};
    for (int i = 1; i < c.streams; i++)
      sources.push_back (audio (c.audio_length));
    p = std::make_unique<RecordingPipeline> (sources);
    ASSERT_TRUE (p->pipeline && p->bin);
    // The odd spelling of the action name is deliberate: the index has to keep the text as given
    // and still recognise it as a continuous recording, which the first test checks. The offset is
    // cast because a varargs call does no conversion to the property's signed 64-bit type.
    g_object_set (p->bin, "recording-id", c.name, "split-duration", c.split,
        "buffer-to-epoch-offset", (gint64) kEpoch, "channel-name", "cam-7", "rule-name", "Motion",
        "action-name", "ConTinuous", nullptr);
    ASSERT_TRUE (p->link ());
    // Created before the pipeline plays, so that the first file change cannot go by unseen.
    bus = std::make_unique<BusLog> (p->pipeline, c.name);
    ASSERT_NE (gst_element_set_state (p->pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    auto messages = testutil::run_until_eos (p->pipeline, GST_MESSAGE_ERROR, 30 * GST_SECOND);
    // The verdict is taken before the messages are freed, and the assertion comes after that,
    // because a failing ASSERT returns at once and would leave them allocated.
    bool ended = !messages.empty () && GST_MESSAGE_TYPE (messages.back ()) == GST_MESSAGE_EOS;
    testutil::free_messages (messages);
    ASSERT_TRUE (ended) << "the recording did not reach its end";
    rec = mediautil::read_recording (c.name);
    ASSERT_TRUE (rec.found);

    // the sources must give what the expectations assume
    auto frames = p->source_frames[0]->frames ();
    // The expected ends and buffer counts assume exactly this many frames, so a source that gives
    // fewer must fail here.
    ASSERT_EQ (frames.size (), 300u);
    // Counted from the stream's own start: with a start at 3 s the frame at 7 s must be a keyframe
    // and the one at 4 s must not.
    for (const Frame &f : frames)
      ASSERT_EQ (f.keyframe, (f.pts - c.video_start) % kGop == 0) << time_text (f.pts);
    start_time = frames[0].pts;
    // The earliest first buffer of any stream starts the recording. With video from 3 s and audio
    // from 0 s the result is 0.
    for (auto *log : p->source_frames)
      start_time = std::min (start_time, log->frames ()[0].pts);
  }

  // The buffer time at which a block's file time 0 lies.
  GstClockTime block_base (const mediautil::Block &b) const
  {
    // Both index times are wall-clock times, so the epoch offset cancels out and only the distance
    // into the recording remains. With video from 3 s and audio from 0 s, the second block starts
    // 11 s after the recording, and a frame at file time 0.1 s maps back to 11.1 s.
    return b.start - rec.start + start_time;
  }

  // Declared first and therefore destroyed last: the bus log and the pipeline are gone before the
  // folder that they record into.
  TempRoot root;
  std::unique_ptr<RecordingPipeline> p;
  std::unique_ptr<BusLog> bus;
  mediautil::Recording rec;
  GstClockTime start_time = GST_CLOCK_TIME_NONE;
};

// Checks three parts of the index: the block times, the source and trigger rows, and the stream
// rows.
TEST_P (SplitTest, IndexListsContiguousBlocksAtTheOpeningKeyframes)
{
  const SplitCase &c = GetParam ();
  EXPECT_EQ (rec.start, start_time + kEpoch) << "start: the earliest first buffer";
  ASSERT_EQ (rec.blocks.size (), c.changes_s.size () + 1);
  EXPECT_EQ (rec.blocks[0].start, rec.start);
  for (size_t i = 1; i < rec.blocks.size (); i++) {
    // The listed times are whole seconds, which a double holds exactly, so the conversion to
    // nanoseconds loses nothing.
    GstClockTime keyframe = (GstClockTime) (c.changes_s[i - 1] * GST_SECOND);
    // Exact equality is possible because the frame times and kEpoch are whole microseconds.
    EXPECT_EQ (rec.blocks[i].start, keyframe + kEpoch) << "block " << i;
    // No gap and no overlap: a block's stop is the same instant as the next block's start, the
    // time of the keyframe that opens it.
    EXPECT_EQ (rec.blocks[i - 1].stop, rec.blocks[i].start) << "block " << i - 1;
  }
  // The recording ends with the video. In the case with late video that is 3 s + 30 s = 33 s,
  // although the audio ended at 30 s.
  GstClockTime last_end = end_of (p->source_frames[0]->frames ().back ());
  EXPECT_EQ (rec.blocks.back ().stop, last_end + kEpoch);
  EXPECT_EQ (rec.stop, last_end + kEpoch);

  auto rows = mediautil::query_index (root.path (), "DefaultDiskId",
      "SELECT s.name, t.rule_name, t.action_name, t.trigger_type FROM recordings r"
      " JOIN sources s ON s.recording = r.id JOIN triggers t ON t.recording = r.id"
      " WHERE r.recording_id = '"
          + std::string (c.name) + "'");
  // The query joins sources and triggers to the recording, so a second row in either table would
  // double the result. One row proves that there is exactly one of each.
  ASSERT_EQ (rows.size (), 1u);
  EXPECT_EQ (rows[0], (std::vector<std::string>{"cam-7", "Motion", "ConTinuous", "continuous"}));

  // Descending order puts "video" before "audio". Two audio rows carry the same values, so their
  // order does not matter.
  auto streams = mediautil::query_index (root.path (), "DefaultDiskId",
      "SELECT kind, mime_type, width, height, framerate_n, framerate_d, bitrate, samplerate"
      " FROM streams JOIN recordings r ON streams.recording = r.id WHERE r.recording_id = '"
          + std::string (c.name) + "' ORDER BY kind DESC");
  std::vector<std::vector<std::string> > want{
      {"video", "video/x-vp8", "160", "120", "10", "1", "NULL", "NULL"}};
  // Raw audio has a bitrate that follows from its format: 1536000 bits a second at 48000 samples a
  // second is 32 bits for each sample across the channels. For the video the bitrate stays NULL.
  for (int i = 1; i < c.streams; i++)
    want.push_back ({"audio", "audio/x-raw", "NULL", "NULL", "NULL", "NULL", "1536000", "48000"});
  EXPECT_EQ (streams, want);
}

TEST_P (SplitTest, EveryBlockFileIsCompleteAndStartsAtZero)
{
  const SplitCase &c = GetParam ();
  std::vector<std::string> files;
  for (const auto &b : rec.blocks)
    files.push_back (b.file);
  // The reports come back in the order of the files, one for each, and are matched by index below.
  auto reports = mediautil::discover (files);
  // The longest a block can get. Its threshold lies one split duration after its start, and the
  // first keyframe behind the threshold is at most one keyframe distance away. The case with an 8
  // s split reaches the limit exactly: the keyframe at 8 s stays inside and the one at 12 s ends
  // the block, 8 + 4 = 12.
  GstClockTime longest = c.split * GST_SECOND + kGop;
  for (size_t i = 0; i < files.size (); i++) {
    SCOPED_TRACE ("block " + std::to_string (i) + " " + files[i]);
    std::vector<mediautil::Track> tracks;
    std::string error;
    ASSERT_TRUE (mediautil::read_matroska (files[i], &tracks, &error)) << error;
    ASSERT_EQ (tracks.size (), (size_t) c.streams);
    // GST_CLOCK_TIME_NONE is the largest value of its type, so the first real timestamp replaces
    // it in std::min.
    GstClockTime first = GST_CLOCK_TIME_NONE, end = 0;
    ASSERT_FALSE (tracks[0].frames.empty ());
    for (const auto &t : tracks) {
      for (const Frame &f : t.frames) {
        first = std::min (first, f.pts);
        end = std::max (end, end_of (f));
      }
    }
    // Taken over all tracks, because the buffer at file time 0 may be an audio buffer that got
    // into the file ahead of the keyframe.
    EXPECT_EQ (first, 0u);
    EXPECT_TRUE (tracks[0].frames[0].keyframe) << "a block opens with a keyframe";
    EXPECT_LE (end, longest) << time_text (end);
    EXPECT_TRUE (reports[i].ok) << reports[i].output;
    // A separate program reads the file here. A file that was never finalised typically shows up
    // as one without a usable duration.
    EXPECT_GT (reports[i].duration, 0u) << reports[i].output;
    EXPECT_LE (reports[i].duration, longest) << reports[i].output;
  }
}

// Compares stream by stream. The buffers of all block files are put in a row, moved to buffer time
// and held against the logged source at the same position. Equal counts and matching times at each
// index rule out losses, duplicates and changes of order together.
TEST_P (SplitTest, NothingLostNothingDoubled)
{
  const SplitCase &c = GetParam ();
  for (int s = 0; s < c.streams; s++) {
    const char *media_type = s == 0 ? "video/x-vp8" : "audio/x-raw";
    SCOPED_TRACE (std::string (media_type) + " of stream " + std::to_string (s));
    std::vector<GstClockTime> recorded;
    std::string firsts; // each file's first buffer of this stream, in file time
    for (const auto &b : rec.blocks) {
      std::vector<mediautil::Track> tracks;
      std::string error;
      ASSERT_TRUE (mediautil::read_matroska (b.file, &tracks, &error)) << error;
      // the muxer numbers its tracks in the order the bin's pads came
      ASSERT_EQ (tracks.size (), (size_t) c.streams);
      const auto &t = tracks[s];
      ASSERT_EQ (t.media_type, media_type);
      // A block may hold nothing of a stream, as after audio that ended at 5 s, so the first frame
      // is looked at only where there is one.
      if (!t.frames.empty ())
        firsts += " " + time_text (t.frames[0].pts);
      for (const Frame &f : t.frames)
        recorded.push_back (f.pts + block_base (b));
    }
    auto source = p->source_frames[s]->frames ();
    // Has to be fatal: the loop below indexes both lists with the same counter.
    ASSERT_EQ (recorded.size (), source.size ());
    // Keeps its sign, so that the printed value tells whether the recorded times run late or
    // early; only the comparison uses the size.
    GstClockTimeDiff largest = 0;
    for (size_t i = 0; i < source.size (); i++) {
      GstClockTimeDiff offset = GST_CLOCK_DIFF (source[i].pts, recorded[i]);
      if (std::abs (offset) > std::abs (largest))
        largest = offset;
    }
    std::printf ("[ offset   ] %s, %s: largest offset %.3f ms; first buffer of each file at%s\n",
        c.name, media_type, largest / 1e6, firsts.c_str ());
    // Puts the number into the test report as well, where it can be followed from run to run even
    // when the test passes.
    RecordProperty (std::string ("largest_offset_ns_") + std::to_string (s),
        std::to_string (largest));
    // The video gets the strict limit, only the rounding of the file format, because its keyframes
    // define the block starts.
    if (s == 0) {
      EXPECT_LE (std::abs (largest), (GstClockTimeDiff) kMatroskaPrecision)
          << "first buffers of the files at" << firsts;
    } else {
      // another stream's buffer that beat the keyframe into a new file moves
      // that file's time 0; at most by one buffer
      EXPECT_LE (std::abs (largest), (GstClockTimeDiff) (20 * GST_MSECOND + kMatroskaPrecision))
          << "first buffers of the files at" << firsts;
    }
  }
}

// For a case with two changes the expected list is start, done, start, done, EOS. A change that
// posts twice, overlaps another or comes after the end makes the lists differ.
TEST_P (SplitTest, BusShowsEachChangeOnceAndOneEosAfterTheEntry)
{
  const SplitCase &c = GetParam ();
  std::vector<std::string> want;
  for (size_t i = 0; i < c.changes_s.size (); i++) {
    want.push_back ("ChangeFileStart");
    want.push_back ("ChangeFileDone");
  }
  want.push_back ("EOS");
  EXPECT_EQ (bus->events (), want);
  // An application that looks the recording up when it gets the EOS depends on this order: the
  // entry must have its stop time by then.
  EXPECT_TRUE (bus->entry_finished_at_eos ());
}

// The upper end is excluded: from 4 to 30 gives 4, 8, 12, 16, 20, 24 and 28, which means seven
// changes and eight blocks.
std::vector<double>
every_4s (double from, double to)
{
  std::vector<double> r;
  for (double t = from; t < to; t += 4)
    r.push_back (t);
  return r;
}

// The change times are the split rule worked by hand. The first video frame at or past the
// threshold arms a change, and the next keyframe after it opens the block and sets the new
// threshold. Split 10 from 0: the frame at 10 s arms, 12 s opens, the threshold becomes 22 s, 24 s
// opens, and 34 s is never reached. With the late video the keyframes are 3, 7, 11, 15, 19 and 23
// s: 10 s leads to 11 s, and 21 s to 23 s.
INSTANTIATE_TEST_SUITE_P (Recording, SplitTest,
    ::testing::Values (
        // the keyframe at 12 s opens the second file, whose threshold is 22 s
        SplitCase{"video_split10", 1, 10, 0, 0, {12, 24}},
        SplitCase{"video_split1", 1, 1, 0, 0, every_4s (4, 30)},
        // a keyframe right at the threshold still goes into the current file
        SplitCase{"video_split8", 1, 8, 0, 0, {12, 24}},
        SplitCase{"av_split10", 2, 10, 0, 30 * GST_SECOND, {12, 24}},
        SplitCase{"av_split1", 2, 1, 0, 30 * GST_SECOND, every_4s (4, 30)},
        // a stream may wait inside the muxer for another's data when its
        // file is to end
        SplitCase{"three_streams_split1", 3, 1, 0, 30 * GST_SECOND, every_4s (4, 30)},
        // audio first at 0 sets the start and the first threshold (10 s)
        SplitCase{"av_split10_video_late", 2, 10, 3 * GST_SECOND, 30 * GST_SECOND, {11, 23}},
        // the ended audio must end every later file too, or none is finished
        SplitCase{"av_split10_audio_ends_first", 2, 10, 0, 5 * GST_SECOND, {12, 24}}),
    [] (const ::testing::TestParamInfo<SplitCase> &info) { return std::string (info.param.name); });

/* ---- what the index gets ---- */

class RecordingTest : public ::testing::Test {
 protected:
  // The failure plan is global to the process, so what one test arranged would otherwise still
  // apply in the next.
  void SetUp () override { failingadaptor::plan.reset (); }
  TempRoot root;
};

// Records @frames of video at 10 fps to the end and returns the index's view.
mediautil::Recording
record_briefly (const char *id, const std::function<void (GstElement *)> &configure, int frames = 5)
{
  RecordingPipeline p ({video (frames)});
  // The ASSERT macros return without a value and cannot be used in a function that returns a
  // recording, hence the EXPECT and the early return with an empty result, which the callers catch
  // by checking found.
  EXPECT_TRUE (p.pipeline && p.bin);
  if (!p.bin)
    return {};
  g_object_set (p.bin, "recording-id", id, nullptr);
  // Runs after the id was set and before the pads are linked, the last moment at which a test can
  // change properties here.
  configure (p.bin);
  EXPECT_TRUE (p.link ());
  gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
  auto messages = testutil::run_until_eos (p.pipeline, GST_MESSAGE_ERROR, 10 * GST_SECOND);
  if (!messages.empty ()) {
    EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  }
  testutil::free_messages (messages);
  // The result is read before the pipeline is torn down, since the local pipeline is destroyed
  // only after the return value exists. What the callers see is therefore the state at EOS, not
  // after shutdown.
  return mediautil::read_recording (id);
}

// The type is derived from the action name: "continuous" in any mix of upper and lower case gives
// a continuous trigger, anything else a triggered one, including a longer word that only begins
// with it. Missing names are replaced by defaults.
TEST_F (RecordingTest, TriggerDataFollowsRuleAndActionNames)
{
  struct {
    const char *rule, *action;
    std::vector<std::string> want; // rule, action, type
  } cases[] = {
      {"R1", "continuous", {"R1", "continuous", "continuous"}},
      {nullptr, "CONTINUOUS", {"DefaultRule", "CONTINUOUS", "continuous"}},
      {"R2", "continuously", {"R2", "continuously", "triggered"}},
      {"R3", nullptr, {"R3", "DefaultAction", "triggered"}},
  };
  int n = 0;
  for (auto &c : cases) {
    // All cases share one index root, so each needs an id of its own.
    std::string id = "trigger" + std::to_string (n++);
    SCOPED_TRACE (id);
    auto rec = record_briefly (id.c_str (), [&] (GstElement *bin) {
      // A null pointer is fine as a property's value; only a null in the place of a name ends the
      // argument list.
      g_object_set (bin, "rule-name", c.rule, "action-name", c.action, nullptr);
    });
    ASSERT_TRUE (rec.found);
    auto rows = mediautil::query_index (root.path (), "DefaultDiskId",
        "SELECT t.rule_name, t.action_name, t.trigger_type FROM triggers t JOIN recordings r"
        " ON t.recording = r.id WHERE r.recording_id = '"
            + id + "'");
    ASSERT_EQ (rows.size (), 1u);
    EXPECT_EQ (rows[0], c.want);
  }
}

struct StopCase {
  const char *name;
  // Decides which of two code paths finishes the recording: the EOS that travels through the bin,
  // or the shutdown of a bin whose block is still open.
  bool by_eos; // else the application stops the pipeline with the block open
  // The rate is a fraction so that slow video can be expressed: 1/3 is one frame every 3 s.
  int fps_n, fps_d, frames;
  // Makes the end depend on the frame rate, as the last buffer no longer says how long it lasts.
  bool without_durations;
  GstClockTime want; // buffer time of the recording's end
  // Has a default so that the cases without it can leave it out.
  bool untimed_last = false; // the last frame comes without a timestamp
};

void
PrintTo (const StopCase &c, std::ostream *os)
{
  *os << c.name;
}

class FinalStopTest : public ::testing::TestWithParam<StopCase> {
 protected:
  TempRoot root;
};

GstPadProbeReturn
strip_duration (GstPad *, GstPadProbeInfo *info, gpointer)
{
  // gst_buffer_make_writable takes over the probe's reference and may return a copy, so the old
  // pointer must not be used after this call and the result has to be stored back in the probe
  // info.
  GstBuffer *buffer = gst_buffer_make_writable (GST_PAD_PROBE_INFO_BUFFER (info));
  GST_BUFFER_DURATION (buffer) = GST_CLOCK_TIME_NONE;
  GST_PAD_PROBE_INFO_DATA (info) = buffer;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn
strip_pts_at (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  // Points at a variable of the caller, which must stay valid for as long as buffers pass.
  GstClockTime at = *static_cast<GstClockTime *> (data);
  // Compared before the buffer is made writable, so all other buffers go through untouched.
  if (GST_BUFFER_PTS (GST_PAD_PROBE_INFO_BUFFER (info)) != at)
    return GST_PAD_PROBE_OK;
  GstBuffer *buffer = gst_buffer_make_writable (GST_PAD_PROBE_INFO_BUFFER (info));
  // The decoding time is cleared too, otherwise it could stand in for the missing timestamp and
  // the buffer would not be untimed.
  GST_BUFFER_PTS (buffer) = GST_BUFFER_DTS (buffer) = GST_CLOCK_TIME_NONE;
  GST_PAD_PROBE_INFO_DATA (info) = buffer;
  return GST_PAD_PROBE_OK;
}

// Only the EOS is held back. Stream start, caps and segment pass, so the bin records normally but
// never learns that the stream is over.
GstPadProbeReturn
drop_eos (GstPad *, GstPadProbeInfo *info, gpointer)
{
  return GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP
                                                                           : GST_PAD_PROBE_OK;
}

TEST_P (FinalStopTest, BlockAndEntryEndWithTheLastBuffer)
{
  const StopCase &c = GetParam ();
  TestSource source = video (c.frames);
  source.fps_n = c.fps_n;
  source.fps_d = c.fps_d;
  RecordingPipeline p ({source});
  ASSERT_TRUE (p.pipeline && p.bin);
  // The longest case lasts 12 s, far below the 100 s split, so each recording consists of a single
  // block.
  g_object_set (p.bin, "recording-id", c.name, "buffer-to-epoch-offset", (gint64) kEpoch,
      "split-duration", 100, nullptr);
  ASSERT_TRUE (p.link ());
  if (c.without_durations)
    gst_pad_add_probe (p.feeds[0], GST_PAD_PROBE_TYPE_BUFFER, strip_duration, nullptr, nullptr);
  // The timestamp of the last frame: 9 x 1 s / 10 = 900 ms for ten frames at 10 fps, and 3 x 3 s =
  // 9 s for four frames at one every 3 s.
  GstClockTime last_pts = gst_util_uint64_scale (c.frames - 1, c.fps_d * GST_SECOND, c.fps_n);
  if (c.untimed_last)
    gst_pad_add_probe (p.feeds[0], GST_PAD_PROBE_TYPE_BUFFER, strip_pts_at, &last_pts, nullptr);
  if (!c.by_eos)
    gst_pad_add_probe (p.feeds[0], GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, drop_eos, nullptr, nullptr);
  GstLogCapture log ("recordingmuxbin", GST_LEVEL_WARNING);
  gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
  if (c.by_eos) {
    auto messages = testutil::run_until_eos (p.pipeline, GST_MESSAGE_ERROR, 10 * GST_SECOND);
    ASSERT_FALSE (messages.empty ());
    EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
    testutil::free_messages (messages);
  } else {
    GstClockTime last = gst_util_uint64_scale (c.frames - 1, c.fps_d * GST_SECOND, c.fps_n);
    // With the EOS held back nothing on the bus tells that the data is through. The bin's latest
    // buffer time shows that the last frame has arrived; stopping earlier would cut the recording
    // short and make the expected stop wrong.
    ASSERT_TRUE (wait_until ([&] {
      return locked (p.bin, [] (GstRecordingMuxBin *s) { return s->latest_buf_time; }) == last;
    })) << "the last buffer never reached the bin";
    // A stop that hangs is reported as a failure. The pipeline is abandoned first, because FAIL
    // leaves the function and the destructor would then have to deal with a pipeline that does not
    // stop.
    if (!set_state_within (p.pipeline, GST_STATE_NULL)) {
      p.abandon ();
      FAIL () << "stopping with a block open hangs";
    }
    // Shows that the recording was finished by the shutdown path and that the case tests what it
    // says.
    EXPECT_TRUE (log.contains ("finalized before entry block stop time has been written"));
  }
  auto rec = mediautil::read_recording (c.name);
  ASSERT_TRUE (rec.found);
  ASSERT_EQ (rec.blocks.size (), 1u);
  // With the last frame untimed, the end is that of the frame before it: 800 ms + 100 ms = 900 ms.
  // In the other cases at 10 fps it is 900 ms + 100 ms = 1 s.
  EXPECT_EQ (rec.blocks[0].stop, c.want + kEpoch) << time_text (rec.blocks[0].stop - kEpoch);
  EXPECT_EQ (rec.stop, c.want + kEpoch) << time_text (rec.stop - kEpoch);
}

// For the slow cases the frames lie at 0, 3, 6 and 9 s, and the derived 3 s for the last one gives
// 12 s. Each way of ending is tried with and without durations, and both must agree on the same
// time.
INSTANTIATE_TEST_SUITE_P (Recording, FinalStopTest,
    ::testing::Values (StopCase{"eos", true, 10, 1, 10, false, GST_SECOND},
        // without durations a video frame lasts 1/framerate
        StopCase{"eos_without_durations", true, 10, 1, 10, true, GST_SECOND},
        // 3 s per frame: more nanoseconds than 32 bits hold
        StopCase{"eos_slow_without_durations", true, 1, 3, 4, true, 12 * GST_SECOND},
        StopCase{"stopped", false, 10, 1, 10, false, GST_SECOND},
        StopCase{"stopped_without_durations", false, 10, 1, 10, true, GST_SECOND},
        StopCase{"stopped_slow_without_durations", false, 1, 3, 4, true, 12 * GST_SECOND},
        // a buffer without a timestamp tells nothing of the end: the last
        // timed one does
        StopCase{"eos_untimed_last", true, 10, 1, 10, false, 900 * GST_MSECOND, true}),
    [] (const ::testing::TestParamInfo<StopCase> &info) { return std::string (info.param.name); });

/* ---- failures ---- */

TEST_F (RecordingTest, RefusedBlockStopsTheRecordingAndShutsDownCleanly)
{
  // The first call opens the first block when the recording starts; the second one belongs to the
  // change at the 12 s keyframe and is refused.
  failingadaptor::plan.fail_next_block_call = 2;
  RecordingPipeline p ({video (300), audio (30 * GST_SECOND)});
  ASSERT_TRUE (p.pipeline && p.bin);
  // Must be replaced before the pads are linked, because the adaptor exists once link () is done,
  // as the weak reference below shows.
  mux (p.bin)->adaptor_factory = failingadaptor::create;
  g_object_set (p.bin, "recording-id", "refused", "split-duration", 10, "buffer-to-epoch-offset",
      (gint64) kEpoch, nullptr);
  ASSERT_TRUE (p.link ());
  // Watches the adaptor without keeping it alive, so that the check after the shutdown can tell
  // whether the bin dropped its last reference.
  Weak adaptor (mux (p.bin)->rec_idx_adaptor);
  Passed passed (p.bin);
  GstLogCapture log ("recordingmuxbin", GST_LEVEL_ERROR);
  BusLog bus (p.pipeline, "refused");
  std::atomic<bool> logged_first{false};
  std::vector<size_t> passed_at_error;
  // The callback runs in the thread that posts the message. What it reads is the state at the very
  // moment of the error, before any other code can react to it.
  bus.on_event = [&] (const std::string &event) {
    if (event.rfind ("ERROR", 0) == 0) {
      // Looking at the log only after the run would show that the line exists, but not that it
      // came before the error.
      logged_first = log.contains ("Could not create block in recording bin 0x");
      passed_at_error = passed.counts ();
    }
  };
  gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
  auto messages = testutil::run_until_eos (p.pipeline, GST_MESSAGE_ERROR, 20 * GST_SECOND);
  ASSERT_FALSE (messages.empty ());
  EXPECT_EQ (GST_MESSAGE_SRC (messages.back ()), GST_OBJECT (p.bin));
  testutil::free_messages (messages);
  // A failed change still posts its done message, so that every start has a counterpart, and the
  // error follows it.
  EXPECT_EQ (bus.events (),
      (std::vector<std::string>{"ChangeFileStart", "ChangeFileDone",
          "ERROR: Failed to change file"}));
  EXPECT_TRUE (logged_first) << "the index's refusal is logged before the error";

  // the video source runs to its end; nothing more gets into the chain
  EXPECT_TRUE (wait_until ([&] { return p.source_frames[0]->size () == 300; }));
  // Leaves some time for a buffer that slips through, so that the comparison below would notice
  // it.
  g_usleep (100 * 1000);
  EXPECT_EQ (passed.counts (), passed_at_error);
  if (!set_state_within (p.pipeline, GST_STATE_NULL)) {
    p.abandon ();
    FAIL () << "the pipeline does not stop after a failed file change";
  }
  // Meaningful only after the pipeline reached NULL, since the bin uses its adaptor until then.
  EXPECT_FALSE (adaptor.alive ()) << "the bin lets its adaptor go";
  EXPECT_TRUE (log.contains ("in error state, just dispose the entry"));

  auto rec = mediautil::read_recording ("refused");
  ASSERT_TRUE (rec.found);
  ASSERT_EQ (rec.blocks.size (), 1u);
  // The split of 10 s arms the change and the keyframe at 12 s closes the block, although the next
  // block was then refused.
  EXPECT_EQ (rec.blocks[0].stop, 12 * GST_SECOND + kEpoch) << "finished at the keyframe";
  EXPECT_EQ (rec.stop, 12 * GST_SECOND + kEpoch) << "the entry in error ends with its last block";
  // No file may be left behind for the refused block.
  EXPECT_EQ (count_files (root.path (), ".mkv"), 1);
  std::vector<mediautil::Track> tracks;
  std::string error;
  ASSERT_TRUE (mediautil::read_matroska (rec.blocks[0].file, &tracks, &error)) << error;
  ASSERT_EQ (tracks.size (), 2u);
  // 12 s at 10 fps, so the closed file lacks nothing and does not contain the keyframe that
  // triggered the change.
  EXPECT_EQ (tracks[0].frames.size (), 120u) << "the closed file holds the video before 12 s";
}

struct SetupFailure {
  // Also used as the recording id.
  const char *name;
  const char *logged;
  // Runs after the id is set and before the pads are linked, so it can change properties, the
  // index or the failure plan.
  std::function<void (GstElement *)> prepare;
};

// The four cases fail at different steps of the setup, but the application must see the same thing
// each time: one resource error from the bin, a log line with the real reason, a pipeline that
// still stops and no file.
TEST_F (RecordingTest, FailedSetupPostsAnErrorAndRecordsNothing)
{
  // Announces the index library's warning about the duplicate id, which the "id_taken" case
  // provokes on purpose.
  testutil::ExpectLog taken (G_LOG_LEVEL_WARNING, "already has a recording with that id");
  SetupFailure cases[] = {
      {"no_channel", "Could not store the channel information in the database.",
          [] (GstElement *bin) { g_object_set (bin, "channel-name", nullptr, nullptr); }},
      {"id_taken", "Failed to create recording",
          [] (GstElement *) {
            // An entry made directly through the library, in the same index root, before the bin
            // asks for the same id.
            StrandelTimeVal start{1000, 0};
            StrandelEntry *entry = strandel_new_recording ("id_taken", nullptr, &start);
            ASSERT_TRUE (entry);
            g_object_unref (entry);
          }},
      {"not_writable", "Recording indexer is not writable",
          [] (GstElement *) { failingadaptor::plan.not_writable = true; }},
      {"trigger_refused", "Failed to add trigger data",
          [] (GstElement *) { failingadaptor::plan.refuse_trigger_data = true; }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    // The last two cases change the global plan, so each round starts from a fresh one.
    failingadaptor::plan.reset ();
    RecordingPipeline p ({video (20)});
    ASSERT_TRUE (p.pipeline && p.bin);
    mux (p.bin)->adaptor_factory = failingadaptor::create;
    g_object_set (p.bin, "recording-id", c.name, nullptr);
    c.prepare (p.bin);
    ASSERT_TRUE (p.link ());
    Weak adaptor (mux (p.bin)->rec_idx_adaptor);
    Passed passed (p.bin);
    GstLogCapture log ("recordingmuxbin", GST_LEVEL_ERROR);
    gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
    GstMessage *msg = testutil::wait_for_message (p.pipeline, GST_MESSAGE_ERROR);
    ASSERT_TRUE (msg);
    GError *err = nullptr;
    gst_message_parse_error (msg, &err, nullptr);
    EXPECT_EQ (GST_MESSAGE_SRC (msg), GST_OBJECT (p.bin));
    EXPECT_STREQ (err->message, "Failed to start recording");
    EXPECT_TRUE (g_error_matches (err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED));
    g_clear_error (&err);
    gst_message_unref (msg);
    EXPECT_TRUE (log.contains (c.logged));

    // The upstream source must get rid of all its frames although nothing is recorded. A setup
    // failure that blocked the pad would stop the count below 20.
    EXPECT_TRUE (wait_until ([&] { return p.source_frames[0]->size () == 20; }));
    if (!set_state_within (p.pipeline, GST_STATE_NULL)) {
      p.abandon ();
      FAIL () << "the pipeline does not stop after a failed setup";
    }
    EXPECT_EQ (passed.total (), 0u) << "every buffer is dropped";
    EXPECT_FALSE (adaptor.alive ());
    // Tests for missing blocks and not for a missing recording, because in the "id_taken" case the
    // entry made beforehand is there.
    EXPECT_TRUE (mediautil::read_recording (c.name).blocks.empty ());
    EXPECT_EQ (count_files (root.path (), ".mkv"), 0);
  }
}

/* ---- no hang ---- */

TEST_F (RecordingTest, PadWithoutDataHoldsTheOthersUntilTheBinStops)
{
  RecordingPipeline p ({video (300)});
  ASSERT_TRUE (p.pipeline && p.bin);
  g_object_set (p.bin, "recording-id", "held", nullptr);
  ASSERT_TRUE (p.link ());
  // Requesting the pad is enough to make the recording wait for it. The pointer returned here is a
  // reference of the test's own and is given back at the end.
  GstPad *idle = gst_element_request_pad_simple (p.bin, "audio_sink_0"); // never linked
  ASSERT_TRUE (idle);
  Passed passed (p.bin);
  gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
  // One first buffer has reached the barrier, that of the video; from then on nothing may move
  // until the state changes.
  EXPECT_TRUE (wait_until ([&] {
    return locked (p.bin, [] (GstRecordingMuxBin *s) { return s->first_buffer_count; }) == 1;
  }));
  // Time in which further frames would show up if the barrier let the stream go on.
  g_usleep (200 * 1000);
  // The log sits on the feeding side. Since the streaming thread is held inside the push of the
  // first buffer, no second one can follow.
  EXPECT_EQ (p.source_frames[0]->size (), 1u) << "the first buffer waits at the barrier";
  EXPECT_EQ (passed.total (), 0u);
  EXPECT_FALSE (mediautil::read_recording ("held").found);

  GstLogCapture log ("recordingmuxbin", GST_LEVEL_WARNING);
  if (!set_state_within (p.pipeline, GST_STATE_NULL)) {
    p.abandon ();
    FAIL () << "leaving PAUSED does not release the barrier";
  }
  EXPECT_TRUE (log.contains ("closed before recording started"));
  EXPECT_EQ (passed.total (), 0u);
  EXPECT_FALSE (mediautil::read_recording ("held").found);
  gst_object_unref (idle);
}

// Holds a stream in its upstream thread, ahead of the bin's block probe,
// from the first file change until the bin is stopping: a stream that
// delivers nothing while the change waits for it.
struct Stall {
  // Needed to ask under the bin's lock whether it is stopping, which is what ends the hold.
  GstElement *bin;
  // Set from the bus callback and read in the audio's streaming thread, hence atomic.
  std::atomic<bool> on{false};
};

GstPadProbeReturn
hold_while_stalled (GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *stall = static_cast<Stall *> (data);
  // Nothing turns the stall off again, so once on it lasts until the bin is stopping. Without that
  // second condition the shutdown would wait for this thread forever.
  while (stall->on && !locked (stall->bin, [] (GstRecordingMuxBin *s) { return s->stopping; }))
    g_usleep (1000);
  // For a blocking probe PASS lets the buffer go on, while OK would leave the pad blocked.
  return GST_PAD_PROBE_PASS;
}

// Runs the same stalled change twice and ends its wait in two ways. In both, the start and done
// messages must come in a pair without an error, and the closed block must have a stop time.
TEST_F (RecordingTest, ChangeWaitingForAStalledStreamEnds)
{
  // the wait for the stalled audio ends either by the bin stopping, which
  // fails the change, or by the wait's own bound, which closes the file
  for (bool stop_while_waiting : {true, false}) {
    std::string id = stop_while_waiting ? "stopped_while_waiting" : "waited_out";
    SCOPED_TRACE (id);
    RecordingPipeline p ({video (300), audio (30 * GST_SECOND)});
    ASSERT_TRUE (p.pipeline && p.bin);
    g_object_set (p.bin, "recording-id", id.c_str (), "split-duration", 10,
        "buffer-to-epoch-offset", (gint64) kEpoch, nullptr);
    // owned by the probe: it may outlive the test in a hang
    auto *stall = new Stall{p.bin};
    // blocking probes run first, in the order they came: this one before the bin's
    gst_pad_add_probe (p.feeds[1],
        (GstPadProbeType) (GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
        hold_while_stalled, stall, [] (gpointer data) { delete static_cast<Stall *> (data); });
    ASSERT_TRUE (p.link ());
    BusLog bus (p.pipeline, id);
    // The audio is stalled from the first change on. Up to then it flows normally, so the start
    // barrier and the first 12 s are unaffected.
    bus.on_event = [&] (const std::string &event) {
      if (event == "ChangeFileStart")
        stall->on = true;
    };
    GstLogCapture log ("recordingmuxbin", GST_LEVEL_DEBUG);
    gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE (wait_until ([&] { return !bus.events ().empty (); }));
    // The done message could arrive just after the start message; only if it is still missing
    // after this pause does the change really wait.
    g_usleep (100 * 1000);
    ASSERT_EQ (bus.events (), std::vector<std::string>{"ChangeFileStart"})
        << "the change should wait for the audio stream";

    if (stop_while_waiting) {
      if (!set_state_within (p.pipeline, GST_STATE_NULL)) {
        p.abandon ();
        FAIL () << "stopping does not end the change's wait";
      }
      // given up for stopping, which is no failure to report
      EXPECT_EQ (bus.events (), (std::vector<std::string>{"ChangeFileStart", "ChangeFileDone"}));
      auto rec = mediautil::read_recording (id.c_str ());
      ASSERT_TRUE (rec.found);
      // Checked before the early exit below, since it has to hold whether the change was given up
      // or completed.
      EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (rec.stop));
      // on a loaded machine the stop may come after the change's bound
      if (!log.contains ("stopping while waiting for the other streams to block")) {
        std::printf ("[ note     ] the change ended before the stop came\n");
        continue;
      }
      // The other way of ending the wait must not have been taken as well.
      EXPECT_FALSE (log.contains ("did not reach its block"));
      ASSERT_EQ (rec.blocks.size (), 1u);
      EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (rec.blocks[0].stop));
      // The block that was open during the abandoned change is the last one, so it and the
      // recording end at the same time.
      EXPECT_EQ (rec.stop, rec.blocks[0].stop);
      continue;
    }

    // Nothing stops the bin in this round, so only the limit on the wait can bring the second
    // message.
    ASSERT_TRUE (wait_until ([&] { return bus.events ().size () == 2; }, 5 * GST_SECOND));
    EXPECT_EQ (bus.events (), (std::vector<std::string>{"ChangeFileStart", "ChangeFileDone"}));
    EXPECT_TRUE (log.contains ("did not reach its block, ending its file anyway"));
    auto rec = mediautil::read_recording (id.c_str ());
    ASSERT_EQ (rec.blocks.size (), 2u);
    EXPECT_EQ (rec.blocks[0].stop, 12 * GST_SECOND + kEpoch);
    std::vector<mediautil::Track> tracks;
    std::string error;
    // The file was ended without the audio stream taking part, yet it must be complete and
    // readable.
    EXPECT_TRUE (mediautil::read_matroska (rec.blocks[0].file, &tracks, &error)) << error;
    auto report = mediautil::discover ({rec.blocks[0].file});
    EXPECT_TRUE (report[0].ok) << report[0].output;
    if (!set_state_within (p.pipeline, GST_STATE_NULL)) {
      p.abandon ();
      FAIL () << "stopping with the audio stalled hangs";
    }
    // Read once more, because the first result dates from before the shutdown that writes the
    // recording's stop.
    rec = mediautil::read_recording (id.c_str ());
    EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (rec.stop));
  }
}

// The parameter is the number of streams: with one there is no other stream to wait for during a
// change, with two there is.
class NullDuringChangeTest : public ::testing::TestWithParam<int> {
 protected:
  TempRoot root;
};

TEST_P (NullDuringChangeTest, Completes)
{
  const int streams = GetParam ();
  // The first change replaces the file made at the start, the fourth one a file that an earlier
  // change made.
  for (int nth : {1, 4}) {
    SCOPED_TRACE ("at change " + std::to_string (nth));
    std::string id = "null" + std::to_string (nth);
    TestSource v = video (300);
    // A keyframe every 0.4 s, which together with a split duration of 0 gives many changes in a
    // short time.
    v.keyframe_distance = 4;
    std::vector<TestSource> sources{v};
    if (streams > 1)
      sources.push_back (audio (30 * GST_SECOND));
    RecordingPipeline p (sources);
    ASSERT_TRUE (p.pipeline && p.bin);
    // a new file at every keyframe
    g_object_set (p.bin, "recording-id", id.c_str (), "split-duration", 0, nullptr);
    ASSERT_TRUE (p.link ());
    // These are declared before the bus log whose callback uses them, so they are destroyed after
    // it.
    std::mutex mutex;
    std::condition_variable cond;
    int starts = 0;
    bool reached = false;
    BusLog bus (p.pipeline, id);
    // runs in the thread doing the change: wake the application, then hold
    // the change a moment so that the state change meets it
    bus.on_event = [&] (const std::string &event) {
      if (event != "ChangeFileStart")
        return;
      std::unique_lock<std::mutex> lock (mutex);
      // Only the chosen change is held up; earlier and later ones count and go on at once.
      if (++starts != nth)
        return;
      reached = true;
      cond.notify_all ();
      // The lock is given up before the pause, otherwise the main thread could not return from its
      // wait and the state change would come only after the change was over.
      lock.unlock ();
      g_usleep (20 * 1000);
    };
    gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
    {
      std::unique_lock<std::mutex> lock (mutex);
      // The predicate covers the case that the change came before this thread began to wait, when
      // the notification would be lost.
      ASSERT_TRUE (cond.wait_for (lock, std::chrono::seconds (10), [&] { return reached; }));
    }
    if (!set_state_within (p.pipeline, GST_STATE_NULL)) {
      p.abandon ();
      FAIL () << "NULL during a file change hangs";
    }
    auto rec = mediautil::read_recording (id.c_str ());
    ASSERT_TRUE (rec.found);
    EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (rec.stop));
    ASSERT_FALSE (rec.blocks.empty ());
    // How far the interrupted change got is left open, so the number of blocks is not checked.
    // Whatever is there must have its stop times and fit together without gaps.
    for (size_t i = 0; i < rec.blocks.size (); i++) {
      EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (rec.blocks[i].stop)) << "block " << i;
      if (i + 1 < rec.blocks.size ()) {
        EXPECT_EQ (rec.blocks[i].stop, rec.blocks[i + 1].start) << "block " << i;
      }
    }
    EXPECT_EQ (rec.blocks.back ().stop, rec.stop);
  }
}

INSTANTIATE_TEST_SUITE_P (Recording, NullDuringChangeTest, ::testing::Values (1, 2),
    [] (const ::testing::TestParamInfo<int> &info) {
      return std::to_string (info.param) + "_streams";
    });

// Buffers that come in lists (as some depayloaders push them) are recorded
// and split like single ones, also where a list straddles a block's start.
TEST_F (RecordingTest, BufferListsAreRecordedAndSplitLikeBuffers)
{
  // Built by hand instead of with RecordingPipeline, because the test itself has to push the lists
  // into the pad.
  GstElement *pipeline = gst_pipeline_new (nullptr);
  GstElement *bin = gst_element_factory_make ("recordingmuxbin", nullptr);
  ASSERT_TRUE (bin);
  g_object_set (bin, "recording-id", "lists", "buffer-to-epoch-offset", (gint64) kEpoch,
      "split-duration", 1, nullptr);
  gst_bin_add (GST_BIN (pipeline), bin);
  // The bin is in READY before its pad is requested, the same order as in the other hand-built
  // pipelines here.
  ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  testutil::Feed feed (bin, "video_sink_0", "video/x-vp8,width=160,height=120,framerate=10/1");
  ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // 3 s at 10 fps in lists of 4, a keyframe every 5 frames
  const int frames = 30;
  // The inner loop advances the counter, so the last list holds only the two frames that are left.
  for (int i = 0; i < frames;) {
    GstBufferList *list = gst_buffer_list_new ();
    // Lists of four against keyframes every five frames make the two drift apart. With a split of
    // 1 s, frame 10 at 1.0 s arms the change and keyframe 15 at 1.5 s opens the second block; it
    // is the last buffer in the list of frames 12 to 15, so the bin has to split that list.
    for (int n = 0; n < 4 && i < frames; n++, i++) {
      GstBuffer *buffer = gst_buffer_new_allocate (nullptr, 64, nullptr);
      // The content does not matter, as the muxer stores the frames without decoding them.
      gst_buffer_memset (buffer, 0, 0, 64);
      GST_BUFFER_PTS (buffer) = i * 100 * GST_MSECOND;
      GST_BUFFER_DURATION (buffer) = 100 * GST_MSECOND;
      // Everything but each fifth frame is marked as depending on an earlier one; a buffer without
      // this flag counts as a keyframe.
      if (i % 5)
        GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
      gst_buffer_list_add (list, buffer);
    }
    // The push takes over the list, so nothing is freed here even if it fails.
    ASSERT_EQ (gst_pad_push_list (feed.pad, list), GST_FLOW_OK);
  }
  gst_pad_push_event (feed.pad, gst_event_new_eos ());
  GstMessage *end = testutil::wait_for_message (pipeline,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 10 * GST_SECOND);
  EXPECT_TRUE (end && GST_MESSAGE_TYPE (end) == GST_MESSAGE_EOS);
  if (end)
    gst_message_unref (end);
  ASSERT_TRUE (set_state_within (pipeline, GST_STATE_NULL));
  gst_object_unref (pipeline);

  auto rec = mediautil::read_recording ("lists");
  ASSERT_TRUE (rec.found) << "the lists never started the recording";
  EXPECT_EQ (rec.start, kEpoch);
  EXPECT_EQ (rec.stop, 3 * GST_SECOND + kEpoch);
  ASSERT_GE (rec.blocks.size (), 2u) << "no split";
  size_t recorded = 0;
  for (const auto &b : rec.blocks) {
    std::vector<mediautil::Track> tracks;
    std::string why;
    ASSERT_TRUE (mediautil::read_matroska (b.file, &tracks, &why)) << why;
    ASSERT_EQ (tracks.size (), 1u);
    recorded += tracks[0].frames.size ();
    // A wrongly split list could leave a block without frames while the total still fits.
    EXPECT_FALSE (tracks[0].frames.empty ()) << b.file;
  }
  EXPECT_EQ (recorded, (size_t) frames);
}

/* ---- the start barrier ---- */

TEST_F (RecordingTest, FirstBufferWithdrawnByAFlushLeavesTheSetupToTheLastArrival)
{
  // The number of waiting first buffers goes 1 for the first video buffer, 0 after the flush, 1
  // for the first audio, 2 for the new video buffer and 3 for the second audio. The setup must
  // start at the real third arrival; a stale count would start it too early or never.
  GstElement *pipeline = gst_pipeline_new (nullptr);
  GstElement *bin = gst_element_factory_make ("recordingmuxbin", nullptr);
  ASSERT_TRUE (bin);
  g_object_set (bin, "recording-id", "withdrawn", "buffer-to-epoch-offset", (gint64) kEpoch,
      "split-duration", 100, nullptr);
  gst_bin_add (GST_BIN (pipeline), bin);
  ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const char *raw = "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved";
  auto a = std::make_unique<testutil::Feed> (bin, "video_sink_0",
      "video/x-vp8,width=160,height=120,framerate=10/1");
  auto b = std::make_unique<testutil::Feed> (bin, "audio_sink_0", raw);
  auto c = std::make_unique<testutil::Feed> (bin, "audio_sink_1", raw);
  auto count = [&] {
    return locked (bin, [] (GstRecordingMuxBin *s) { return s->first_buffer_count; });
  };

  // Each flag is set by its pushing thread, so the test can see whether a push has come back from
  // the barrier.
  std::atomic<bool> a1{false}, a2{false}, b1{false}, c1{false};
  std::vector<std::thread> threads;
  // Pushed from a thread of its own, since the call does not return while the barrier holds the
  // buffer.
  threads.push_back (a->push (1 * GST_SECOND, &a1, false));
  EXPECT_TRUE (wait_until ([&] { return count () == 1; }));
  // the flush wakes the barrier, which lets the flushing buffer go
  gst_pad_push_event (a->pad, gst_event_new_flush_start ());
  threads.push_back (b->push (2 * GST_SECOND, &b1, true));
  EXPECT_TRUE (wait_until ([&] { return a1.load (); })) << "the flushing buffer stays";
  // The same number as before, but now it stands for the audio buffer: one was added and the
  // flushed one taken away.
  EXPECT_TRUE (wait_until ([&] { return count () == 1; })) << "withdrawn from the barrier";
  gst_pad_push_event (a->pad, gst_event_new_flush_stop (TRUE));
  // A flush stop discards the pad's segment, and buffers must not be pushed before a new one is
  // set.
  a->push_segment ();
  threads.push_back (a->push (3 * GST_SECOND, &a2, true));
  EXPECT_TRUE (wait_until ([&] { return count () == 2; }));
  // The last of the three pads. With it the barrier is complete and this thread's arrival triggers
  // the setup.
  threads.push_back (c->push (2500 * GST_MSECOND, &c1, true));

  GstMessage *end =
      testutil::wait_for_message (pipeline, (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_TRUE (end && GST_MESSAGE_TYPE (end) == GST_MESSAGE_EOS) << "the recording did not end";
  if (end)
    gst_message_unref (end);
  auto rec = mediautil::read_recording ("withdrawn");
  ASSERT_TRUE (rec.found) << "the setup was left pending for the last arrival";
  // The earliest of 3 s, 2 s and 2.5 s. If the withdrawn buffer still counted, the recording would
  // start at 1 s.
  EXPECT_EQ (rec.start, 2 * GST_SECOND + kEpoch) << "the withdrawn buffer does not count";
  ASSERT_EQ (rec.blocks.size (), 1u);
  // The video buffer at 3 s plus 100 ms, one frame at 10 fps.
  EXPECT_EQ (rec.stop, 3100 * GST_MSECOND + kEpoch);
  std::vector<mediautil::Track> tracks;
  std::string error;
  ASSERT_TRUE (mediautil::read_matroska (rec.blocks[0].file, &tracks, &error)) << error;
  ASSERT_EQ (tracks.size (), 3u);
  for (const auto &t : tracks)
    EXPECT_EQ (t.frames.size (), 1u) << t.media_type << ": only the buffers after the flush";

  // stopping frees any thread still at the barrier
  bool stopped = set_state_within (pipeline, GST_STATE_NULL);
  EXPECT_TRUE (stopped);
  // Destroying a std::thread that was neither joined nor detached ends the program, so stuck
  // threads are detached. The feeds are given up without being destroyed, because those threads
  // may still use them.
  if (!stopped) {
    for (auto &t : threads)
      t.detach ();
    a.release ();
    b.release ();
    c.release ();
    return;
  }
  // The threads use the feeds, so they are joined before the feeds go, and the feeds go before the
  // pipeline that holds their pads.
  for (auto &t : threads)
    t.join ();
  a.reset ();
  b.reset ();
  c.reset ();
  gst_object_unref (pipeline);
}

/* ---- running time: real encoders and shifted segments ---- */

// Where the bin's split rule puts the block changes, replayed on the first
// stream's buffers as they came (decode order, running times).
std::vector<GstClockTime>
expected_changes (const std::vector<Frame> &first, GstClockTime start, GstClockTime split)
{
  // Models the bin's rule independently, so that tests with real encoders need no list of times
  // worked out by hand.
  std::vector<GstClockTime> changes;
  GstClockTime threshold = start + split;
  bool pending = false;
  for (const Frame &f : first) {
    // A buffer without a running time can neither reach the threshold nor open a block.
    if (!GST_CLOCK_TIME_IS_VALID (f.running_time))
      continue;
    // Tested before the threshold, so the buffer that reaches the threshold never opens a block
    // itself, even if it is a keyframe. With a split of 8 s and keyframes every 4 s, the one at 8
    // s only arms the change and the one at 12 s opens the block.
    if (pending && f.keyframe) {
      changes.push_back (f.running_time);
      // Counted from the keyframe and not from the old threshold, so lateness adds up: threshold
      // 10 s, block at 12 s, next threshold 22 s.
      threshold = f.running_time + split;
      pending = false;
    }
    // Also runs for the keyframe that has just opened a block. With a split of 0 it is at its own
    // threshold and arms the next change, which gives a block for every keyframe.
    if (f.running_time >= threshold)
      pending = true;
  }
  return changes;
}

// Plain subtraction of the unsigned times would wrap when the second is larger; the macro yields a
// signed difference.
GstClockTimeDiff
off_by (GstClockTime a, GstClockTime b)
{
  return std::abs (GST_CLOCK_DIFF (a, b));
}

// Checks a finished recording against the buffers that fed the bin, all in
// running time: blocks at the opening keyframes, the recording from the
// earliest first buffer to the latest end of the first stream, and every
// buffer in exactly one block file at its time.
void
expect_recorded_in_running_time (const mediautil::Recording &rec,
    const std::vector<std::vector<Frame> > &sources, const std::vector<std::string> &media_types,
    GstClockTime split, GstClockTimeDiff other_tolerance)
{
  // The fatal checks leave only this helper; a test that calls it goes on, with the failure
  // recorded.
  ASSERT_TRUE (rec.found);
  GstClockTime start = GST_CLOCK_TIME_NONE, end = 0;
  for (const auto &frames : sources) {
    ASSERT_FALSE (frames.empty ());
    ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (frames[0].running_time));
    start = std::min (start, frames[0].running_time);
  }
  // All frames are looked at because with B-frames the last one in decoding order need not be the
  // last one shown.
  for (const Frame &f : sources[0])
    end = std::max (end, f.running_time + f.duration);
  // The encoders' timestamps need not be whole microseconds or milliseconds, hence a tolerance
  // here instead of equality.
  EXPECT_LE (off_by (rec.start, start + kEpoch), kMatroskaPrecision)
      << "start " << time_text (rec.start - kEpoch) << " against " << time_text (start);
  EXPECT_LE (off_by (rec.stop, end + kEpoch), kMatroskaPrecision)
      << "stop " << time_text (rec.stop - kEpoch) << " against " << time_text (end);

  auto changes = expected_changes (sources[0], start, split);
  ASSERT_EQ (rec.blocks.size (), changes.size () + 1);
  // The first block starts with the recording, and every later one at the change before it, so
  // block i belongs to changes[i - 1].
  for (size_t i = 0; i < rec.blocks.size (); i++) {
    GstClockTime want = i == 0 ? start : changes[i - 1];
    EXPECT_LE (off_by (rec.blocks[i].start, want + kEpoch), kMatroskaPrecision)
        << "block " << i << " starts at " << time_text (rec.blocks[i].start - kEpoch)
        << " instead of " << time_text (want);
    if (i > 0) {
      // Exact even here, because both values come from the index and mean the same instant.
      EXPECT_EQ (rec.blocks[i - 1].stop, rec.blocks[i].start) << "block " << i - 1;
    }
  }
  EXPECT_EQ (rec.blocks.back ().stop, rec.stop);

  std::vector<std::vector<GstClockTime> > recorded (sources.size ());
  for (const auto &b : rec.blocks) {
    std::vector<mediautil::Track> tracks;
    std::string error;
    ASSERT_TRUE (mediautil::read_matroska (b.file, &tracks, &error)) << b.file << ": " << error;
    // Every file must have all the tracks, also when a stream has no data in it.
    ASSERT_EQ (tracks.size (), sources.size ()) << b.file;
    for (size_t s = 0; s < tracks.size (); s++) {
      EXPECT_EQ (tracks[s].media_type, media_types[s]);
      // File time plus the block's start is wall-clock time, and taking off the epoch leaves
      // running time.
      for (const Frame &f : tracks[s].frames)
        recorded[s].push_back (f.pts + b.start - kEpoch);
    }
  }
  for (size_t s = 0; s < sources.size (); s++) {
    SCOPED_TRACE (media_types[s]);
    ASSERT_EQ (recorded[s].size (), sources[s].size ()) << "every buffer once";
    // Other streams may be shifted by a buffer that opened a file ahead of the keyframe; the first
    // stream may not.
    GstClockTimeDiff tolerance = s == 0 ? kMatroskaPrecision : other_tolerance;
    // Both lists are in the order of arrival, so this also fails if frames were swapped, which a
    // comparison of sorted times would miss.
    for (size_t i = 0; i < recorded[s].size (); i++)
      ASSERT_LE (off_by (recorded[s][i], sources[s][i].running_time), tolerance)
          << "buffer " << i << " recorded at " << time_text (recorded[s][i]) << ", fed at "
          << time_text (sources[s][i].running_time);
  }
}

struct EncoderCase {
  const char *name;
  // Live sources produce in real time, so the case takes as long as its media; the others run as
  // fast as the encoder allows.
  bool live;
  const char *video; // encoder after raw 160x120 at 25 fps
  const char *video_type;
  const char *audio; // encoder after raw stereo 48 kHz, or nullptr for none
  const char *audio_type;
  // Elements that may be missing on a machine; without them only this case is skipped.
  std::vector<const char *> needs;
};

void
PrintTo (const EncoderCase &c, std::ostream *os)
{
  *os << c.name;
}

class EncoderTest : public ::testing::TestWithParam<EncoderCase> {
 protected:
  TempRoot root;
};

// 5 s of video, keyframes about every 0.5 s, split every second.
TEST_P (EncoderTest, RecordsEveryFrameOnceAtItsRunningTime)
{
  const EncoderCase &c = GetParam ();
  std::string missing;
  if (!testutil::have_elements (c.needs, &missing))
    GTEST_SKIP () << "element " << missing << " is not installed";
  const char *live = c.live ? "true" : "false";
  // Without audio the last five arguments are empty strings and the description ends at the first
  // queue. The lengths are matched: 125 frames at 25 fps are 5 s, and 235 buffers of 1024 samples
  // at 48 kHz are about 5.01 s.
  gchar *description = g_strdup_printf ("videotestsrc is-live=%s num-buffers=125"
                                        " ! video/x-raw,width=160,height=120,framerate=25/1 ! %s ! "
                                        "queue name=q0 %s%s%s%s%s",
      live, c.video, c.audio ? "audiotestsrc is-live=" : "", c.audio ? live : "",
      c.audio ? " num-buffers=235 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! "
              : "",
      c.audio ? c.audio : "", c.audio ? " ! queue name=q1" : "");
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch (description, &error);
  g_free (description);
  ASSERT_TRUE (pipeline) << (error ? error->message : "?");
  g_clear_error (&error);
  GstElement *bin = gst_element_factory_make ("recordingmuxbin", nullptr);
  gst_bin_add (GST_BIN (pipeline), bin);
  g_object_set (bin, "recording-id", c.name, "split-duration", 1, "buffer-to-epoch-offset",
      (gint64) kEpoch, nullptr);
  ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  std::vector<std::unique_ptr<mediautil::FrameLog> > logs;
  std::vector<std::string> types{c.video_type};
  if (c.audio)
    types.push_back (c.audio_type);
  // The queues' source pads are logged, which is what the bin is really fed, behind the encoders.
  for (size_t i = 0; i < types.size (); i++) {
    GstElement *queue =
        gst_bin_get_by_name (GST_BIN (pipeline), ("q" + std::to_string (i)).c_str ());
    GstPad *feed = gst_element_get_static_pad (queue, "src");
    GstPad *sink = gst_element_request_pad_simple (bin, i == 0 ? "video_sink_0" : "audio_sink_0");
    EXPECT_EQ (gst_pad_link (feed, sink), GST_PAD_LINK_OK);
    logs.push_back (std::make_unique<mediautil::FrameLog> ());
    logs.back ()->attach (feed);
    gst_object_unref (sink);
    gst_object_unref (feed);
    gst_object_unref (queue);
  }
  BusLog bus (pipeline, c.name);
  ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  auto messages = testutil::run_until_eos (pipeline,
      (GstMessageType) (GST_MESSAGE_ERROR | GST_MESSAGE_WARNING), 60 * GST_SECOND);
  // Warnings are collected too, so a single message that is an EOS means that nothing went wrong
  // on the way, not merely that the end was reached.
  bool ended = messages.size () == 1 && GST_MESSAGE_TYPE (messages.back ()) == GST_MESSAGE_EOS;
  testutil::free_messages (messages);
  EXPECT_TRUE (ended) << "an error or a warning on the way: "
                      << ::testing::PrintToString (bus.events ());
  // The logs and the index are read after this, when no streaming thread adds to them any more.
  gst_element_set_state (pipeline, GST_STATE_NULL);

  std::vector<std::vector<Frame> > sources;
  for (auto &l : logs)
    sources.push_back (l->frames ());
  ASSERT_EQ (sources[0].size (), 125u);
  // Makes sure that the x264 cases cover what they are for: frames out of display order, and
  // timestamps that differ from the running time.
  if (std::string (c.name).find ("x264") != std::string::npos) {
    bool reordered = false;
    for (size_t i = 1; i < sources[0].size (); i++)
      reordered = reordered || sources[0][i].pts < sources[0][i - 1].pts;
    EXPECT_TRUE (reordered) << "the encoder made no B-frames";
    // x264enc moves its timestamps and its segment far ahead so that decoding times cannot fall
    // below zero. A recorder that used the raw timestamps in place of running times would be off
    // by hours.
    EXPECT_GE (sources[0][0].pts, 3600 * GST_SECOND) << "the encoder's segment has moved";
  }
  // a buffer of another stream that beats the keyframe into a new file
  // moves that file's time 0, by at most one buffer
  GstClockTimeDiff audio_buffer = gst_util_uint64_scale_int (GST_SECOND, 1024, 48000);
  expect_recorded_in_running_time (mediautil::read_recording (c.name), sources, types, GST_SECOND,
      audio_buffer + kMatroskaPrecision);
  gst_object_unref (pipeline);
}

// Fixed B-frames without adaptive placement ensure that frames are reordered in every run. A
// keyframe at least every 12 frames is one every 0.48 s at 25 fps.
#define X264 "x264enc speed-preset=ultrafast bframes=2 b-adapt=false rc-lookahead=5 key-int-max=12"
// The same keyframe distance as for H.264, so both encoders lead to similar block lengths.
#define VP8 "vp8enc deadline=1 keyframe-max-dist=12"

INSTANTIATE_TEST_SUITE_P (Recording, EncoderTest,
    ::testing::Values (EncoderCase{"x264_aac_live", true, X264, "video/x-h264", "voaacenc",
                           "audio/mpeg", {"x264enc", "voaacenc"}},
        EncoderCase{"x264_aac", false, X264, "video/x-h264", "voaacenc", "audio/mpeg",
            {"x264enc", "voaacenc"}},
        EncoderCase{"x264_live", true, X264, "video/x-h264", nullptr, nullptr, {"x264enc"}},
        EncoderCase{"vp8_raw_live", true, VP8, "video/x-vp8",
            "audioconvert ! audio/x-raw,format=S16LE", "audio/x-raw", {"vp8enc"}}),
    [] (const ::testing::TestParamInfo<EncoderCase> &info) {
      return std::string (info.param.name);
    });

// Moves every segment of a stream on by a fixed time, buffers with it, so
// that the running times stay.
GstPadProbeReturn
shift_segment (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  GstClockTime shift = *static_cast<GstClockTime *> (data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  // Other events are left alone; in particular the segment is the only one that carries these
  // times.
  if (GST_EVENT_TYPE (event) != GST_EVENT_SEGMENT)
    return GST_PAD_PROBE_OK;
  const GstSegment *in;
  gst_event_parse_segment (event, &in);
  // Worked on as a copy, since the parsed segment belongs to the event.
  GstSegment segment = *in;
  // Running time is the timestamp minus the segment's start. A buffer at 10 s in a segment from 10
  // s has running time 0, the same as one at 0 s in a segment from 0.
  segment.start += shift;
  segment.time += shift;
  // An open end is stored as GST_CLOCK_TIME_NONE, and adding to it would turn it into a bogus
  // small value.
  if (GST_CLOCK_TIME_IS_VALID (segment.stop))
    segment.stop += shift;
  segment.position = segment.start;
  // The probe owns the old event, so it is released here and the new one takes its place in the
  // probe info.
  gst_event_unref (event);
  GST_PAD_PROBE_INFO_DATA (info) = gst_event_new_segment (&segment);
  return GST_PAD_PROBE_OK;
}

TEST_F (RecordingTest, SegmentThatStartsLaterRecordsTheSameTimes)
{
  // Static so that the pointer given to the probes stays valid whatever happens to the pipeline
  // after the test function.
  static GstClockTime shift = 10 * GST_SECOND;
  RecordingPipeline p ({video (300, shift), audio (30 * GST_SECOND, shift)});
  ASSERT_TRUE (p.pipeline && p.bin);
  for (int i = 0; i < 2; i++) {
    GstElement *queue =
        gst_bin_get_by_name (GST_BIN (p.pipeline), ("q" + std::to_string (i)).c_str ());
    GstPad *sink = gst_element_get_static_pad (queue, "sink");
    // On the queues' sink pads, ahead of the place where the bin is fed, so both the bin and the
    // frame logs see the shifted segment.
    gst_pad_add_probe (sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, shift_segment, &shift, nullptr);
    gst_object_unref (sink);
    gst_object_unref (queue);
  }
  g_object_set (p.bin, "recording-id", "shifted", "split-duration", 10, "buffer-to-epoch-offset",
      (gint64) kEpoch, nullptr);
  ASSERT_TRUE (p.link ());
  gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
  auto messages = testutil::run_until_eos (p.pipeline, GST_MESSAGE_ERROR, 30 * GST_SECOND);
  ASSERT_FALSE (messages.empty ());
  EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  testutil::free_messages (messages);

  auto rec = mediautil::read_recording ("shifted");
  ASSERT_TRUE (rec.found);
  // as the same media on a segment from 0 (the "av_split10" case)
  EXPECT_EQ (rec.start, kEpoch);
  EXPECT_EQ (rec.stop, 30 * GST_SECOND + kEpoch);
  std::vector<GstClockTime> starts;
  for (const auto &b : rec.blocks)
    starts.push_back (b.start - kEpoch);
  // The same changes at 12 s and 24 s as without the shift. Working with timestamps in place of
  // running times would move all of them by 10 s.
  EXPECT_EQ (starts, (std::vector<GstClockTime>{0, 12 * GST_SECOND, 24 * GST_SECOND}));
  auto frames = p.source_frames[0]->frames ();
  // Confirms the setup itself: the timestamps are shifted while the running times still begin at
  // 0.
  ASSERT_EQ (frames[0].pts, shift);
  ASSERT_EQ (frames[0].running_time, 0u);
  expect_recorded_in_running_time (rec,
      {p.source_frames[0]->frames (), p.source_frames[1]->frames ()},
      {"video/x-vp8", "audio/x-raw"}, 10 * GST_SECOND, 20 * GST_MSECOND + kMatroskaPrecision);
}

// One streaming thread that feeds two pads can never get a first buffer to
// the second pad while the first waits at the start barrier: the barrier
// gives up on it, says why, and the recording starts without it.
TEST_F (RecordingTest, OneThreadFeedingTwoPadsIsReportedAndStillStops)
{
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch ("videotestsrc is-live=true"
                                           " ! video/x-raw,width=160,height=120,framerate=10/1 ! "
                                           "vp8enc deadline=1 ! tee name=t"
                                           " recordingmuxbin name=bin recording-id=one-thread",
      &error);
  ASSERT_TRUE (pipeline) << (error ? error->message : "?");
  g_clear_error (&error);
  recbin::ElementPtr bin_holder (gst_bin_get_by_name (GST_BIN (pipeline), "bin"));
  recbin::ElementPtr tee (gst_bin_get_by_name (GST_BIN (pipeline), "t"));
  GstElement *bin = bin_holder.get ();
  // The second bound is the start barrier's, 1 s, and the time measured below refers to it. The
  // bounds are set before the bin goes to READY.
  gst_recording_mux_bin_set_bounds (mux (bin), 2 * GST_SECOND, GST_SECOND);
  ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  // The tee pushes to its branches one after the other in a single thread. With no queue in
  // between, the second branch is not served until the push into the first one returns.
  for (const char *name : {"video_sink_0", "video_sink_1"}) {
    recbin::PadPtr src (gst_element_request_pad_simple (tee.get (), "src_%u"));
    recbin::PadPtr sink (gst_element_request_pad_simple (bin, name));
    EXPECT_EQ (gst_pad_link (src.get (), sink.get ()), GST_PAD_LINK_OK);
  }
  GstLogCapture log ("recordingmuxbin", GST_LEVEL_WARNING);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  gint64 started = g_get_monotonic_time ();
  GstMessage *msg = testutil::wait_for_message (pipeline,
      (GstMessageType) (GST_MESSAGE_WARNING | GST_MESSAGE_ERROR), 15 * GST_SECOND);
  ASSERT_TRUE (msg) << "no warning while nothing is recorded";
  ASSERT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_WARNING);
  // A warning before the bound would mean that the barrier did not really wait for the second pad.
  EXPECT_GE (g_get_monotonic_time () - started, G_USEC_PER_SEC) << "the barrier's bound";
  GError *warning = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_warning (msg, &warning, &debug);
  EXPECT_EQ (GST_MESSAGE_SRC (msg), GST_OBJECT (bin));
  std::string text = debug ? debug : "";
  // The details have to help the user: which pad waited, which one got no data, and what to change
  // in the pipeline.
  EXPECT_NE (text.find ("video_sink_0 waited"), std::string::npos) << text;
  EXPECT_NE (text.find ("first buffer of video_sink_1"), std::string::npos) << text;
  EXPECT_NE (text.find ("a queue before each pad"), std::string::npos) << text;
  EXPECT_TRUE (log.contains ("recording starts without video_sink_1"));
  g_clear_error (&warning);
  g_free (debug);
  gst_message_unref (msg);
  // The index entry appears only after the barrier gave up, at a moment the bus does not announce,
  // so it is polled for.
  EXPECT_TRUE (wait_until ([] { return mediautil::read_recording ("one-thread").found; }))
      << "the recording starts with the pad that has data";

  bool stopped = set_state_within (pipeline, GST_STATE_NULL);
  EXPECT_TRUE (stopped) << "the waiting buffer holds the pipeline";
  // After a hang the element pointers are released without dropping their references, so that
  // leaving the test does not touch the stuck elements.
  if (!stopped) {
    tee.release ();
    bin_holder.release ();
  }
  if (stopped)
    gst_object_unref (pipeline);
  auto rec = mediautil::read_recording ("one-thread");
  EXPECT_TRUE (rec.found);
  EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (rec.stop)) << "finished when the bin stopped";
}

/* ---- a muxer that finishes its file in another thread ---- */

// Hands everything the muxer writes to another thread, late; the EOS
// reaches the sink last and later still.
GstPadProbeReturn
slow_relay (GstPad *, GstPadProbeInfo *info, gpointer)
{
  // The probe sees buffers as well as events, so the kind is checked before the info is read as an
  // event.
  bool eos = (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
      && GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) == GST_EVENT_EOS;
  // The long delay of the EOS keeps the file unfinished well after the muxer is done with it, so a
  // change that does not wait for the sink would open the next file too early.
  g_usleep (eos ? 300 * 1000 : 1000);
  return GST_PAD_PROBE_OK;
}

GstElement *
make_slow_relay ()
{
  // A queue pushes from a thread of its own, and a probe on its source pad sleeps in that thread,
  // so the muxer's side is not slowed down directly.
  GstElement *queue = gst_element_factory_make ("queue", nullptr);
  GstPad *src = gst_element_get_static_pad (queue, "src");
  gst_pad_add_probe (src,
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      slow_relay, nullptr, nullptr);
  // Only the pad's reference is given back; the probe stays on the pad.
  gst_object_unref (src);
  return queue;
}

TEST_F (RecordingTest, ChangeWaitsForTheFileToBeFinishedInAnotherThread)
{
  RecordingPipeline p ({video (120), audio (12 * GST_SECOND)});
  ASSERT_TRUE (p.pipeline && p.bin);
  // Puts the slow queue into the path of the written data and has to be in place before the bin is
  // set up.
  gst_recording_mux_bin_set_relay_factory (mux (p.bin), make_slow_relay);
  g_object_set (p.bin, "recording-id", "relayed", "split-duration", 1, "buffer-to-epoch-offset",
      (gint64) kEpoch, nullptr);
  ASSERT_TRUE (p.link ());
  BusLog bus (p.pipeline, "relayed");
  gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
  auto messages = testutil::run_until_eos (p.pipeline, GST_MESSAGE_ERROR, 60 * GST_SECOND);
  ASSERT_FALSE (messages.empty ());
  EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  testutil::free_messages (messages);
  // Two pairs and one EOS: the delayed end of each closed file must neither get to the application
  // as an end of the recording nor hold up the following change.
  EXPECT_EQ (bus.events (),
      (std::vector<std::string>{"ChangeFileStart", "ChangeFileDone", "ChangeFileStart",
          "ChangeFileDone", "EOS"}));
  gst_element_set_state (p.pipeline, GST_STATE_NULL);

  auto rec = mediautil::read_recording ("relayed");
  // With a split of 1 s the frames at 1 s and 5 s arm the changes, and the 12 s of video have only
  // these two later keyframes.
  ASSERT_EQ (rec.blocks.size (), 3u); // changes at the keyframes at 4 s and 8 s
  std::vector<std::string> files;
  for (const auto &b : rec.blocks)
    files.push_back (b.file);
  auto reports = mediautil::discover (files);
  // A block whose last data was still on its way when the file was closed would fail here or in
  // the comparison of every buffer below.
  for (size_t i = 0; i < files.size (); i++)
    EXPECT_TRUE (reports[i].ok) << reports[i].output;
  expect_recorded_in_running_time (rec,
      {p.source_frames[0]->frames (), p.source_frames[1]->frames ()},
      {"video/x-vp8", "audio/x-raw"}, GST_SECOND, 20 * GST_MSECOND + kMatroskaPrecision);
}

/* ---- a full disk ---- */

// The index root on a small tmpfs of @MB megabytes, where mounting is
// allowed.
template <int MB> class SmallDiskTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    // The disk is a member and has been set up by now, so this can still skip the test before its
    // body runs.
    if (!disk.mounted ())
      GTEST_SKIP () << "cannot mount a small tmpfs here: " << disk.error ();
  }
  testutil::SmallDisk disk{(std::to_string (MB) + "m").c_str ()};
};
using FullDiskTest = SmallDiskTest<3>;
using RetentionLiveTest = SmallDiskTest<6>;
using FullDiskRetryTest = SmallDiskTest<12>;

// Raw test video (160x120 I420, 25 fps) and audio, each behind a queue,
// into a recordingmuxbin "@id" with a block every second; what each pad is
// fed is logged.  @video and @audio are the sources' options, @audio_caps
// the audio's format.
struct RawRecording {
  // Plain pointers without ownership: the test that receives them sets the pipeline to NULL and
  // unrefs it. The bin belongs to the pipeline.
  GstElement *pipeline = nullptr, *bin = nullptr;
  // One log for each pad, video first, in the order in which the pads were requested.
  std::vector<std::unique_ptr<mediautil::FrameLog> > fed;
};

::testing::AssertionResult
make_raw_recording (RawRecording *r, const char *id, const std::string &video,
    const std::string &audio, const std::string &audio_caps)
{
  GError *error = nullptr;
  // A video frame has 160 x 120 x 1.5 = 28800 bytes, which makes 720000 bytes a second at 25 fps.
  // Stereo audio at 48 kHz adds 192000. The disk sizes and the policies of the tests are chosen to
  // fit this rate.
  std::string launch = "videotestsrc " + video
      + " ! video/x-raw,format=I420,width=160,height=120,framerate=25/1 ! queue name=q0"
        " audiotestsrc "
      + audio + " ! audio/x-raw,format=S16LE," + audio_caps + " ! queue name=q1";
  r->pipeline = gst_parse_launch (launch.c_str (), &error);
  // Failures are returned as an assertion result, so a test can assert on the call and still get
  // the reason.
  if (!r->pipeline) {
    std::string why = error ? error->message : "?";
    g_clear_error (&error);
    return ::testing::AssertionFailure () << why;
  }
  // The parser can report an error and return a pipeline all the same, so the error is freed on
  // this path as well.
  g_clear_error (&error);
  r->bin = gst_element_factory_make ("recordingmuxbin", nullptr);
  gst_bin_add (GST_BIN (r->pipeline), r->bin);
  g_object_set (r->bin, "recording-id", id, "split-duration", 1, "buffer-to-epoch-offset",
      (gint64) kEpoch, nullptr);
  if (gst_element_set_state (r->bin, GST_STATE_READY) != GST_STATE_CHANGE_SUCCESS)
    return ::testing::AssertionFailure () << "the bin did not go to READY";
  for (int i = 0; i < 2; i++) {
    recbin::ElementPtr queue (
        gst_bin_get_by_name (GST_BIN (r->pipeline), ("q" + std::to_string (i)).c_str ()));
    recbin::PadPtr src (gst_element_get_static_pad (queue.get (), "src"));
    recbin::PadPtr sink (
        gst_element_request_pad_simple (r->bin, i == 0 ? "video_sink_0" : "audio_sink_0"));
    if (gst_pad_link (src.get (), sink.get ()) != GST_PAD_LINK_OK)
      return ::testing::AssertionFailure () << "pad " << i << " did not link";
    r->fed.push_back (std::make_unique<mediautil::FrameLog> ());
    r->fed.back ()->attach (src.get ());
  }
  return ::testing::AssertionSuccess ();
}

// Follows a write error to its end: the sink's own message is the only error, the index entry is
// finished without waiting for the shutdown, and reading works while the disk is still full.
TEST_F (FullDiskTest, SinkErrorOnceAndTheRecordingEndsAtTheLastGoodData)
{
  // raw video fills 3 MB in about 4 s of media; a block every second
  RawRecording r;
  // Both sources last 20 s, 500 frames at 25 fps and 1000 buffers of 20 ms, several times what the
  // disk holds, so the error must come before the end.
  ASSERT_TRUE (make_raw_recording (&r, "full", "num-buffers=500",
      "num-buffers=1000 samplesperbuffer=960", "rate=48000,channels=2"));
  GstElement *pipeline = r.pipeline;
  auto &fed = r.fed;
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  GstMessage *msg = testutil::wait_for_message (pipeline,
      (GstMessageType) (GST_MESSAGE_ERROR | GST_MESSAGE_EOS), 30 * GST_SECOND);
  ASSERT_TRUE (msg) << "neither an error nor the end";
  ASSERT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_ERROR) << "the disk did not fill";
  GError *err = nullptr;
  gst_message_parse_error (msg, &err, nullptr);
  // The precise error code matters, as an application can tell a full disk from other failures by
  // it.
  EXPECT_TRUE (g_error_matches (err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT))
      << err->message;
  EXPECT_TRUE (GST_IS_ELEMENT (GST_MESSAGE_SRC (msg))
      && g_str_has_prefix (GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)), "filesink"))
      << "the sink's own error, as it posted it: " << GST_OBJECT_NAME (GST_MESSAGE_SRC (msg));
  g_clear_error (&err);
  gst_message_unref (msg);
  // nothing else fails because of it
  GstMessage *more = testutil::wait_for_message (pipeline, GST_MESSAGE_ERROR, GST_SECOND);
  // A write error can set off further errors in the muxer and the sources when the flow breaks
  // off; none of them may reach the application.
  EXPECT_EQ (more, nullptr) << "a second error";
  if (more)
    gst_message_unref (more);

  // the recording is finished while the disk is still full, and readable
  auto rec = mediautil::read_recording ("full");
  ASSERT_TRUE (rec.found) << "a lookup on the full disk";
  EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (rec.stop)) << "finished before the pipeline stops";
  ASSERT_TRUE (set_state_within (pipeline, GST_STATE_NULL));
  recbin::ElementPtr player (gst_pipeline_new (nullptr));
  GstElement *demux = gst_element_factory_make ("recordingdemuxbin", nullptr);
  ASSERT_TRUE (demux);
  gst_bin_add (GST_BIN (player.get ()), demux);
  g_object_set (demux, "recording-id", "full", nullptr);
  // Going to READY is where the playback side looks the recording up, so this fails if the index
  // cannot be read without free space.
  EXPECT_EQ (gst_element_set_state (player.get (), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS)
      << "a playback opens the recording on the full disk";
  gst_element_set_state (player.get (), GST_STATE_NULL);
  // Read again because the shutdown may still have touched the entry.
  rec = mediautil::read_recording ("full");
  ASSERT_TRUE (rec.found);
  ASSERT_FALSE (rec.blocks.empty ());
  EXPECT_EQ (rec.blocks.back ().stop, rec.stop);
  for (size_t i = 1; i < rec.blocks.size (); i++)
    EXPECT_EQ (rec.blocks[i - 1].stop, rec.blocks[i].start);

  // every block but the one that met the full disk is whole; the stop lies
  // where its data ends, give or take the buffers the sink could not write
  GstClockTime recorded_end = 0;
  for (size_t i = 0; i < rec.blocks.size (); i++) {
    std::vector<mediautil::Track> tracks;
    std::string why;
    bool whole = mediautil::read_matroska (rec.blocks[i].file, &tracks, &why);
    // The last block met the full disk and may be cut off, so a failure to read it is accepted and
    // whatever frames it yielded are used below.
    if (i + 1 < rec.blocks.size ()) {
      EXPECT_TRUE (whole) << "block " << i << ": " << why;
    }
    // Frames are turned into time since the epoch offset, and the latest end over all files is
    // where the stored data really stops.
    for (const auto &t : tracks)
      for (const Frame &f : t.frames)
        recorded_end = std::max (recorded_end, f.pts + f.duration + rec.blocks[i].start - kEpoch);
  }
  GstClockTime stop = rec.stop - kEpoch;
  GstClockTime fed_end = end_of (fed[0]->frames ().back ());
  std::printf ("[ full     ] %zu blocks, stop %s, data in the files to %s, fed to %s\n",
      rec.blocks.size (), time_text (stop).c_str (), time_text (recorded_end).c_str (),
      time_text (fed_end).c_str ());
  // The sources would have run to 20 s, so an earlier stop shows that recording ceased with the
  // error.
  EXPECT_LT (stop, 20 * GST_SECOND) << "the recording went on after the disk was full";
  // Frames may have been counted as recorded while the sink still held them unwritten, so the two
  // ends agree only roughly.
  EXPECT_LE (off_by (stop, recorded_end), (GstClockTimeDiff) (500 * GST_MSECOND));
  gst_object_unref (pipeline);
}

/* ---- retention while recording ---- */

// A player of @recording_id that prerolls into fakesinks; its bus tells.
GstElement *
paused_player (const char *recording_id)
{
  // The reference goes to the caller, who has to set the player to NULL and unref it.
  GstElement *player = gst_pipeline_new (nullptr);
  GstElement *demux = gst_element_factory_make ("recordingdemuxbin", nullptr);
  g_object_set (demux, "recording-id", recording_id, nullptr);
  gst_bin_add (GST_BIN (player), demux);
  // The demuxer's pads appear only once it has read the file, so each sink is made in the
  // callback. The plus sign turns the lambda into an ordinary function pointer, which G_CALLBACK
  // can cast.
  g_signal_connect (demux, "pad-added", G_CALLBACK (+[] (GstElement *e, GstPad *pad, gpointer) {
    GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
    g_object_set (sink, "sync", FALSE, nullptr);
    GstObject *parent = gst_object_get_parent (GST_OBJECT (e));
    gst_bin_add (GST_BIN (parent), sink);
    gst_object_unref (parent);
    // A newly added element is still in NULL and would refuse data, so it follows its parent's
    // state before the pad is linked.
    gst_element_sync_state_with_parent (sink);
    recbin::PadPtr sinkpad (gst_element_get_static_pad (sink, "sink"));
    gst_pad_link (pad, sinkpad.get ());
  }),
      nullptr);
  // In PAUSED the player takes in the first data and then holds its position, which keeps it on
  // the oldest block.
  gst_element_set_state (player, GST_STATE_PAUSED);
  return player;
}

// Block files and index rows of recording row @row as "block" names.
void
rows_and_files (const std::string &folder, const mediautil::Recording &rec,
    std::set<std::string> *rows, std::set<std::string> *files)
{
  // Only the base names are kept, so that the rows can be compared with what a directory listing
  // returns.
  for (const auto &b : rec.blocks) {
    gchar *base = g_path_get_basename (b.file.c_str ());
    rows->insert (base);
    g_free (base);
  }
  GDir *dir = g_dir_open (folder.c_str (), 0, nullptr);
  // Takes in whatever lies in the folder, not only block files, so a leftover of any kind makes
  // the two sets differ.
  for (const gchar *name; dir && (name = g_dir_read_name (dir));)
    files->insert (name);
  if (dir)
    g_dir_close (dir);
}

// A live recording with a block every second onto a small file system that
// keeps 1 MiB free, for over three times what the file system holds: the
// clean-ups that the bin asks for as blocks open keep it going, within a
// block of the floor, with the index and the files in step; a player of
// the oldest block is told before its block goes; the newest blocks play.
TEST_F (RetentionLiveTest, KeepFreeRecordsThreeTimesTheDisk_live)
{
  // Less than two blocks of about 740 KB, on a disk of 6 MB.
  const guint64 floor = 1024 * 1024;
  StrandelRetentionPolicy policy{floor, 0, 0, 0};
  ASSERT_TRUE (strandel_set_retention_policy (nullptr, &policy));
  struct statvfs fs;
  std::string disk_folder = disk.path () + "/DefaultDiskId";
  ASSERT_EQ (statvfs (disk_folder.c_str (), &fs), 0);
  // The size of the file system as a whole, used to decide when three times its capacity has been
  // written.
  const guint64 capacity = (guint64) fs.f_blocks * fs.f_frsize;

  // raw video and audio, about 740 KB a second: a block is a sixth of the disk
  GError *error = nullptr;
  GstElement *pipeline =
      gst_parse_launch ("videotestsrc is-live=true"
                        " ! video/x-raw,format=I420,width=160,height=120,framerate=25/1 ! queue "
                        "name=q0"
                        " audiotestsrc is-live=true samplesperbuffer=800"
                        " ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! queue name=q1",
          &error);
  ASSERT_TRUE (pipeline) << (error ? error->message : "?");
  g_clear_error (&error);
  GstElement *bin = gst_element_factory_make ("recordingmuxbin", nullptr);
  gst_bin_add (GST_BIN (pipeline), bin);
  g_object_set (bin, "recording-id", "live", "split-duration", 1, "buffer-to-epoch-offset",
      (gint64) kEpoch, "ignore-recording-signals", FALSE, nullptr);
  ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  for (int i = 0; i < 2; i++) {
    recbin::ElementPtr queue (
        gst_bin_get_by_name (GST_BIN (pipeline), ("q" + std::to_string (i)).c_str ()));
    recbin::PadPtr src (gst_element_get_static_pad (queue.get (), "src"));
    recbin::PadPtr sink (
        gst_element_request_pad_simple (bin, i == 0 ? "video_sink_0" : "audio_sink_0"));
    ASSERT_EQ (gst_pad_link (src.get (), sink.get ()), GST_PAD_LINK_OK);
  }
  gst_element_set_state (pipeline, GST_STATE_PLAYING);

  // Blocks are deleted while the test runs, so their sizes are remembered. A file that has been
  // removed still counts towards the written total.
  std::map<std::string, guint64> sizes; // every block file seen, at its largest
  guint64 least_free = G_MAXUINT64, largest = 0;
  GstClockTime first_start = GST_CLOCK_TIME_NONE;
  GstElement *player = nullptr;
  std::string player_error;
  std::string recording_folder;
  // Three times 6 MB at about 740 KB a second takes roughly 26 s of live recording, so the limit
  // leaves ample time.
  gint64 deadline = g_get_monotonic_time () + 60 * G_USEC_PER_SEC;
  guint64 written = 0;
  while (written < 3 * capacity && g_get_monotonic_time () < deadline) {
    // The short wait also sets the pace of the loop: with no message the disk is looked at about
    // every 20 ms.
    GstMessage *msg = testutil::wait_for_message (pipeline,
        (GstMessageType) (GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_APPLICATION),
        20 * GST_MSECOND);
    if (msg) {
      const GstStructure *st = gst_message_get_structure (msg);
      // The structure is read only for application messages; an EOS has none, which is also why
      // the message below tests for null.
      bool change = GST_MESSAGE_TYPE (msg) == GST_MESSAGE_APPLICATION
          && g_str_has_prefix (gst_structure_get_name (st), "ChangeFile");
      // Anything but a file change, be it an error or an early end, means that the clean-up did
      // not keep the recording going.
      EXPECT_TRUE (change) << "the recording stopped: " << GST_MESSAGE_TYPE_NAME (msg) << " "
                           << (st ? gst_structure_get_name (st) : "");
      gst_message_unref (msg);
      if (!change)
        break;
    }
    ASSERT_EQ (statvfs (disk_folder.c_str (), &fs), 0);
    // The space available to ordinary users, at its lowest over all samples.
    least_free = std::min (least_free, (guint64) fs.f_bavail * fs.f_frsize);
    // The folder becomes known with the first block. The start time is noted now, because the
    // clean-up later moves it when the first block goes.
    if (recording_folder.empty ()) {
      auto rec = mediautil::read_recording ("live");
      if (rec.found && !rec.blocks.empty ()) {
        gchar *dir = g_path_get_dirname (rec.blocks[0].file.c_str ());
        recording_folder = dir;
        g_free (dir);
        first_start = rec.start;
      }
      continue;
    }
    GDir *dir = g_dir_open (recording_folder.c_str (), 0, nullptr);
    for (const gchar *name; dir && (name = g_dir_read_name (dir));) {
      GStatBuf st;
      std::string path = recording_folder + "/" + name;
      // A file may be deleted between the listing and this call, which is then skipped and keeps
      // its last known size.
      if (g_stat (path.c_str (), &st) == 0)
        sizes[name] = std::max (sizes[name], (guint64) st.st_size);
    }
    if (dir)
      g_dir_close (dir);
    // Summed up anew in each round, as the size of the open block keeps growing.
    written = 0;
    for (auto &size : sizes) {
      written += size.second;
      largest = std::max (largest, size.second);
    }
    // a player on the oldest block once the recording has a few
    if (!player && sizes.size () >= 3)
      player = paused_player ("live");
    // Looks without waiting, and only until the first error, which is the one that has to announce
    // the deletion.
    if (player && player_error.empty ()) {
      GstMessage *err = testutil::wait_for_message (player, GST_MESSAGE_ERROR, 0);
      if (err) {
        GError *e = nullptr;
        gst_message_parse_error (err, &e, nullptr);
        player_error = e->message;
        g_clear_error (&e);
        gst_message_unref (err);
        // as an application does: the player closes its file, and the
        // disk gets the block's room back
        EXPECT_TRUE (set_state_within (player, GST_STATE_NULL));
      }
    }
  }
  std::printf ("[ retention] %zu blocks, %" G_GUINT64_FORMAT
               " bytes written to a disk of %" G_GUINT64_FORMAT "; least free %" G_GUINT64_FORMAT
               ", largest block %" G_GUINT64_FORMAT "\n",
      sizes.size (), written, capacity, least_free, largest);
  EXPECT_GE (written, 3 * capacity) << "the recording did not get there in time";
  // the floor's clean-up runs as a block opens: the open block may take
  // the disk under it, and the index's own pages a little more
  EXPECT_GE (least_free + largest + 128 * 1024, floor);
  EXPECT_EQ (player_error, "Playback can not proceed.")
      << "the player of the oldest block is told before it goes";
  if (player) {
    EXPECT_TRUE (set_state_within (player, GST_STATE_NULL));
    gst_object_unref (player);
  }

  // Ended by an EOS and not by a state change, so the last file and the entry are closed in the
  // regular way.
  gst_element_send_event (pipeline, gst_event_new_eos ());
  GstMessage *end = testutil::wait_for_message (pipeline,
      (GstMessageType) (GST_MESSAGE_ERROR | GST_MESSAGE_EOS), 10 * GST_SECOND);
  ASSERT_TRUE (end);
  EXPECT_EQ (GST_MESSAGE_TYPE (end), GST_MESSAGE_EOS);
  gst_message_unref (end);
  ASSERT_TRUE (set_state_within (pipeline, GST_STATE_NULL));
  gst_object_unref (pipeline);
  // Clean-ups run in the background. One that is still working could remove a block between
  // reading the index and listing the folder.
  strandel_cleanup_async_wait ();

  auto rec = mediautil::read_recording ("live");
  ASSERT_TRUE (rec.found);
  EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (rec.stop)) << "finished, not stopped";
  // The oldest blocks are gone, and the entry must not claim time for which there is no data left.
  EXPECT_GT (rec.start, first_start) << "the recording's start moves with its first block";
  ASSERT_FALSE (rec.blocks.empty ());
  EXPECT_EQ (rec.start, rec.blocks.front ().start);
  std::set<std::string> rows, files;
  rows_and_files (recording_folder, rec, &rows, &files);
  // Equality works in both directions: a row without a file breaks playback, and a file without a
  // row would never be cleaned up.
  EXPECT_EQ (rows, files) << "every row has its file and every file its row";

  // what is left plays to its end
  GstElement *play = gst_parse_launch ("recordingdemuxbin recording-id=live name=d"
                                       " d. ! queue ! fakesink sync=false"
                                       " d. ! queue ! fakesink sync=false",
      &error);
  ASSERT_TRUE (play) << (error ? error->message : "?");
  std::string why;
  // Plays across the block boundaries that remain after the deletions; both streams need a queue
  // so that neither holds up the other.
  EXPECT_TRUE (mediautil::run_to_end (play, 30 * GST_SECOND, &why)) << why;
}

// With a policy that limits space, a live recording whose disk something
// else fills loses the data from the failed write until a clean-up has made
// room and the next keyframe, and goes on there in a new block: no error,
// an element warning instead, the index and the files in step, and what is
// left plays to its end.

TEST_F (FullDiskRetryTest, SpaceLimitCleansUpAndTriesTheBlockAgain_live)
{
  // a block is about 0.9 MB: the floor holds two
  StrandelRetentionPolicy policy{2 * 1024 * 1024, 0, 0, 0};
  // The policy is what separates this from FullDiskTest: with it a full disk leads to a clean-up
  // and a new attempt, without it to an error.
  ASSERT_TRUE (strandel_set_retention_policy (nullptr, &policy));
  RawRecording r;
  // Both sources last 10 s in real time: 250 frames at 25 fps and 500 buffers of 20 ms.
  ASSERT_TRUE (make_raw_recording (&r, "again", "is-live=true num-buffers=250",
      "is-live=true num-buffers=500 samplesperbuffer=960", "rate=48000,channels=2"));
  GstElement *pipeline = r.pipeline, *bin = r.bin;
  // Refers into r, which has to stay in place for the rest of the test.
  mediautil::FrameLog &fed = *r.fed[0];
  GError *error = nullptr;
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  int retries = 0, changes = 0;
  GstMessage *end = nullptr;
  gint64 deadline = g_get_monotonic_time () + 60 * G_USEC_PER_SEC;
  // Ends at the EOS, at an error or at the deadline; file changes and warnings are handled inside
  // and the loop goes on.
  while (!end && g_get_monotonic_time () < deadline) {
    GstMessage *msg = testutil::wait_for_message (pipeline,
        (GstMessageType) (GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_WARNING
            | GST_MESSAGE_APPLICATION),
        GST_SECOND);
    if (!msg)
      continue;
    // Counting happens only for done messages, and the disk is filled exactly once, at the fifth.
    // By then there are closed blocks for the clean-up to delete.
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_APPLICATION) {
      // a few blocks in, another writer takes every free byte
      if (gst_message_has_name (msg, "ChangeFileDone") && ++changes == 5)
        disk.fill ();
      gst_message_unref (msg);
      continue;
    }
    if (GST_MESSAGE_TYPE (msg) != GST_MESSAGE_WARNING) {
      // The reference is kept, as the message is examined and released after the loop.
      end = msg;
      break;
    }
    GError *w = nullptr;
    gst_message_parse_warning (msg, &w, nullptr);
    // Only warnings about missing space that the bin itself posts count as a new attempt; warnings
    // from other elements are passed over.
    if (g_error_matches (w, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT)
        && GST_MESSAGE_SRC (msg) == GST_OBJECT (bin))
      retries++;
    g_clear_error (&w);
    gst_message_unref (msg);
  }
  ASSERT_TRUE (end) << "neither an error nor the end";
  if (GST_MESSAGE_TYPE (end) == GST_MESSAGE_ERROR) {
    GError *e = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error (end, &e, &debug);
    // Not fatal, so the message is still released and the pipeline shut down before the remaining
    // checks.
    ADD_FAILURE () << "the recording ended: " << e->message << " (" << GST_STR_NULL (debug) << ")";
    g_clear_error (&e);
    g_free (debug);
  }
  gst_message_unref (end);
  ASSERT_TRUE (set_state_within (pipeline, GST_STATE_NULL));
  gst_object_unref (pipeline);
  // No clean-up may be running while the index and the folder are compared.
  strandel_cleanup_async_wait ();
  EXPECT_GE (retries, 1) << "the disk never filled";

  auto rec = mediautil::read_recording ("again");
  ASSERT_TRUE (rec.found);
  ASSERT_FALSE (rec.blocks.empty ());
  // Proves that the clean-up made the room: had the disk only been emptied by someone else, the
  // recording would still begin at the epoch offset.
  EXPECT_GT (rec.start, kEpoch) << "the oldest blocks made the room";
  EXPECT_EQ (rec.start, rec.blocks.front ().start);
  // Data was lost in between, yet the index must show consecutive blocks: the one before the loss
  // is listed as ending where the next begins.
  for (size_t i = 1; i < rec.blocks.size (); i++)
    EXPECT_EQ (rec.blocks[i - 1].stop, rec.blocks[i].start) << "block " << i;
  GstClockTime fed_end = end_of (fed.frames ().back ());
  // 100 ms are two and a half frames at 25 fps, so the recording must really have resumed and gone
  // on to the last data.
  EXPECT_LE (off_by (rec.stop - kEpoch, fed_end), (GstClockTimeDiff) (100 * GST_MSECOND))
      << "the recording goes on to the end of its data";
  gchar *folder = g_path_get_dirname (rec.blocks[0].file.c_str ());
  std::set<std::string> rows, files;
  rows_and_files (folder, rec, &rows, &files);
  g_free (folder);
  EXPECT_EQ (rows, files) << "every row has its file and every file its row";
  std::printf ("[ retry    ] %d retries, %zu blocks left, start %s, stop %s\n", retries,
      rec.blocks.size (), time_text (rec.start - kEpoch).c_str (),
      time_text (rec.stop - kEpoch).c_str ());

  GstElement *play = gst_parse_launch ("recordingdemuxbin recording-id=again name=d"
                                       " d. ! queue ! fakesink sync=false"
                                       " d. ! queue ! fakesink sync=false",
      &error);
  ASSERT_TRUE (play) << (error ? error->message : "?");
  std::string why;
  EXPECT_TRUE (mediautil::run_to_end (play, 30 * GST_SECOND, &why)) << why;
}

/* ---- a pad requested while a change waits ---- */

TEST_F (RecordingTest, PadRequestedDuringAChangeJoinsTheNextFile)
{
  // live video and audio in 1 s buffers: a change waits long for the audio
  GError *error = nullptr;
  // An audio buffer covers a whole second. The change, which has to catch the audio between two
  // buffers, can therefore take up to about that long, and the new pad is requested in this time.
  GstElement *pipeline =
      gst_parse_launch ("videotestsrc is-live=true"
                        " ! video/x-raw,width=160,height=120,framerate=10/1 ! vp8enc deadline=1 "
                        "keyframe-max-dist=5"
                        " ! queue name=q0 audiotestsrc is-live=true samplesperbuffer=48000"
                        " ! audio/x-raw,format=S16LE,rate=48000,channels=2 ! queue name=q1",
          &error);
  ASSERT_TRUE (pipeline) << (error ? error->message : "?");
  g_clear_error (&error);
  GstElement *bin = gst_element_factory_make ("recordingmuxbin", nullptr);
  gst_bin_add (GST_BIN (pipeline), bin);
  g_object_set (bin, "recording-id", "joined", "split-duration", 1, nullptr);
  ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  for (int i = 0; i < 2; i++) {
    recbin::ElementPtr queue (
        gst_bin_get_by_name (GST_BIN (pipeline), ("q" + std::to_string (i)).c_str ()));
    recbin::PadPtr src (gst_element_get_static_pad (queue.get (), "src"));
    recbin::PadPtr sink (
        gst_element_request_pad_simple (bin, i == 0 ? "video_sink_0" : "audio_sink_0"));
    ASSERT_EQ (gst_pad_link (src.get (), sink.get ()), GST_PAD_LINK_OK);
  }
  GstLogCapture log ("recordingmuxbin", GST_LEVEL_WARNING);
  BusLog bus (pipeline, "joined");
  // Counts the start messages. It is written in the thread doing the change and read by the test
  // and by the probe, so it is atomic.
  std::atomic<int> changes{0};
  std::thread joiner;
  std::atomic<bool> joined{false};
  // The value -1 stands for no data yet on the new pad; afterwards it holds the number of changes
  // begun when the first buffer came.
  std::atomic<int> changes_at_join{-1};
  std::pair<std::atomic<int> *, std::atomic<int> *> join_counts{&changes_at_join, &changes};
  bus.on_event = [&] (const std::string &event) {
    // The counter goes up only for start messages, because the second half of the condition is not
    // evaluated otherwise, and only the first change gets past this line.
    if (event != "ChangeFileStart" || changes++ != 0)
      return;
    // from another thread, while the change waits for the audio's block
    joiner = std::thread ([&] {
      g_usleep (20 * 1000);
      GstElement *more =
          gst_parse_bin_from_description ("audiotestsrc is-live=true"
                                          " samplesperbuffer=960 ! "
                                          "audio/x-raw,format=S16LE,rate=48000,channels=2 ! queue",
              TRUE, nullptr);
      gst_bin_add (GST_BIN (pipeline), more);
      recbin::PadPtr src (gst_element_get_static_pad (more, "src"));
      // The moment under test: the bin gets another pad while it is in the middle of a file
      // change.
      recbin::PadPtr sink (gst_element_request_pad_simple (bin, "audio_sink_1"));
      // counted from its first data, which a loaded machine may delay past a change
      if (sink)
        gst_pad_add_probe (
            sink.get (), GST_PAD_PROBE_TYPE_BUFFER,
            [] (GstPad *, GstPadProbeInfo *, gpointer data) -> GstPadProbeReturn {
              auto *at = static_cast<std::pair<std::atomic<int> *, std::atomic<int> *> *> (data);
              // The exchange succeeds only while the value is still -1, so it records the first
              // buffer alone, and the probe then removes itself.
              int unset = -1;
              at->first->compare_exchange_strong (unset, at->second->load ());
              return GST_PAD_PROBE_REMOVE;
            },
            &join_counts, nullptr);
      joined = sink && gst_pad_link (src.get (), sink.get ()) == GST_PAD_LINK_OK;
      // Started after linking, so that the first buffer finds the pad connected.
      gst_element_sync_state_with_parent (more);
    });
  };
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  // the new stream joins at the change after its first data: two more
  // changes, however slow the machine
  EXPECT_TRUE (wait_until (
      [&] {
        // Counted from the first data of the new stream and not from the pad request, as the
        // stream cannot join any block before it has something to deliver.
        return changes_at_join.load () >= 0 && changes.load () >= changes_at_join.load () + 2;
      },
      15 * GST_SECOND))
      << "the changes stopped after the pad came";
  // If no change ever came, the thread was not started and there is nothing to join.
  if (joiner.joinable ())
    joiner.join ();
  EXPECT_TRUE (joined);
  // Sending the EOS goes through the bin and may block if the new pad upset it, so it runs with a
  // time limit.
  if (!testutil::run_within ([pipeline] { gst_element_send_event (pipeline, gst_event_new_eos ()); },
          5 * GST_SECOND))
    FAIL () << "ending the recording hangs"; // the pipeline is left to the stuck thread
  GstMessage *end = testutil::wait_for_message (pipeline,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 10 * GST_SECOND);
  std::string why = "nothing";
  if (end && GST_MESSAGE_TYPE (end) == GST_MESSAGE_ERROR) {
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error (end, &err, &debug);
    why = std::string (GST_OBJECT_NAME (GST_MESSAGE_SRC (end))) + ": " + err->message + " ("
        + (debug ? debug : "") + ")";
    g_clear_error (&err);
    g_free (debug);
  }
  EXPECT_TRUE (end && GST_MESSAGE_TYPE (end) == GST_MESSAGE_EOS)
      << "no EOS after the pad came, but " << why;
  if (end)
    gst_message_unref (end);
  // A change that ran into its limit would still complete, so the log is the only place where it
  // shows.
  EXPECT_FALSE (log.contains ("has not finished the file")) << "a change timed out";
  ASSERT_TRUE (set_state_within (pipeline, GST_STATE_NULL));
  gst_object_unref (pipeline);

  auto rec = mediautil::read_recording ("joined");
  ASSERT_TRUE (rec.found);
  ASSERT_GE (rec.blocks.size (), 3u);
  EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (rec.stop));
  size_t with_third = 0;
  for (const auto &b : rec.blocks) {
    std::vector<mediautil::Track> tracks;
    std::string why;
    EXPECT_TRUE (mediautil::read_matroska (b.file, &tracks, &why)) << b.file << ": " << why;
    // Adds one for each file with three tracks of which the last, the new stream's, has data. A
    // header with an empty track does not count.
    with_third += tracks.size () == 3 && !tracks[2].frames.empty ();
  }
  EXPECT_GE (with_third, 1u) << "the new stream reached no block";
}

/* ---- streams that stop ---- */

// Drops the buffers of a source whose times lie in [from, to): a camera or
// microphone that stops delivering for a while without an end.
struct Window {
  // The start belongs to the window and the end does not, so the buffer at the end time is the
  // first to get through again.
  GstClockTime from, to;
};

GstPadProbeReturn
drop_in_window (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *w = static_cast<Window *> (data);
  GstClockTime pts = GST_BUFFER_PTS (GST_PAD_PROBE_INFO_BUFFER (info));
  // A dropped buffer leaves no trace downstream: no gap event and no EOS, so the bin has to notice
  // the silence by itself.
  return pts >= w->from && pts < w->to ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void
silence_source (GstElement *pipeline, size_t index, GstClockTime from, GstClockTime to)
{
  // The probe sits at the source element itself, so for video the raw frames are missing before
  // they get to the encoder.
  std::string name = "src" + std::to_string (index);
  recbin::ElementPtr src (gst_bin_get_by_name (GST_BIN (pipeline), name.c_str ()));
  recbin::PadPtr pad (gst_element_get_static_pad (src.get (), "src"));
  // The window is allocated for the probe and deleted with it, since the probe outlives this call.
  gst_pad_add_probe (pad.get (), GST_PAD_PROBE_TYPE_BUFFER, drop_in_window, new Window{from, to},
      [] (gpointer data) { delete static_cast<Window *> (data); });
}

// Each recorded buffer of stream @s, in buffer time, in block order; every
// file has @n_streams tracks, where given.
std::vector<GstClockTime>
recorded_times (const mediautil::Recording &rec, GstClockTime start_time, size_t s,
    size_t n_streams)
{
  std::vector<GstClockTime> times;
  for (const auto &b : rec.blocks) {
    std::vector<mediautil::Track> tracks;
    std::string error;
    EXPECT_TRUE (mediautil::read_matroska (b.file, &tracks, &error)) << error;
    // Zero switches the check of the track count off.
    if (n_streams && tracks.size () != n_streams)
      ADD_FAILURE () << b.file << " has " << tracks.size () << " tracks";
    // A file may lack the stream altogether, and then it adds no times.
    if (s >= tracks.size ())
      continue;
    // File time, plus the block's distance from the start of the recording, plus the buffer time
    // of that start; the epoch offset cancels out.
    for (const Frame &f : tracks[s].frames)
      times.push_back (f.pts + b.start - rec.start + start_time);
  }
  return times;
}

// Counts whole texts that are equal, not texts that contain the given one.
size_t
count_of (const std::vector<std::string> &texts, const std::string &text)
{
  return (size_t) std::count (texts.begin (), texts.end (), text);
}

struct SilenceCase {
  const char *name;
  // Matters beyond the kind of media, because the split rule follows the first stream and only the
  // first.
  size_t silent; // the source that stops: 0 video (the first stream), 1 audio
};

void
PrintTo (const SilenceCase &c, std::ostream *os)
{
  *os << c.name;
}

class SilenceTest : public ::testing::TestWithParam<SilenceCase> {
 protected:
  TempRoot root;
};

// Live video (1 s GOPs) and audio, split every second; one source delivers
// nothing from 1.5 s to 3.5 s.
TEST_P (SilenceTest, RecordingGoesOnAndTheStreamComesBack)
{
  const SilenceCase &c = GetParam ();
  // The silence of 2 s is five times the 400 ms bound set below, so the stream must be noticed as
  // stopped.
  constexpr GstClockTime kFrom = 1500 * GST_MSECOND, kTo = 3500 * GST_MSECOND;
  TestSource v = video (50);
  v.keyframe_distance = 10;
  TestSource a = audio (5 * GST_SECOND);
  // The silence has to pass in real time to be noticed, which only live sources guarantee.
  v.live = a.live = true;
  RecordingPipeline p ({v, a});
  ASSERT_TRUE (p.pipeline && p.bin);
  g_object_set (p.bin, "recording-id", c.name, "split-duration", 1, "buffer-to-epoch-offset",
      (gint64) kEpoch, nullptr);
  gst_recording_mux_bin_set_bounds (mux (p.bin), 400 * GST_MSECOND, 5 * GST_SECOND);
  silence_source (p.pipeline, c.silent, kFrom, kTo);
  ASSERT_TRUE (p.link ());
  BusLog bus (p.pipeline, c.name);
  gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
  auto messages = testutil::run_until_eos (p.pipeline, GST_MESSAGE_ERROR, 20 * GST_SECOND);
  bool ended = !messages.empty () && GST_MESSAGE_TYPE (messages.back ()) == GST_MESSAGE_EOS;
  testutil::free_messages (messages);
  ASSERT_TRUE (ended) << "the recording did not reach its end";

  std::string name = p.pad_names[c.silent];
  auto warnings = bus.warnings ();
  EXPECT_EQ (count_of (warnings, "Stream " + name + " stopped delivering data"), 1u);
  EXPECT_EQ (count_of (warnings, "Stream " + name + " delivers data again"), 1u);
  // Exactly one warning for the stop and one for the return, and none for the stream that kept
  // going.
  EXPECT_EQ (warnings.size (), 2u);

  auto rec = mediautil::read_recording (c.name);
  ASSERT_TRUE (rec.found);
  GstClockTime start_time =
      std::min (p.source_frames[0]->frames ()[0].pts, p.source_frames[1]->frames ()[0].pts);
  size_t changes_in_silence = 0;
  for (const auto &b : rec.blocks) {
    GstClockTime at = b.start - rec.start + start_time;
    // Whether a block started strictly inside the silence. With the audio silent, the video frame
    // at 1 s arms a change and the keyframe at 2 s opens a block, which falls between 1.5 s and
    // 3.5 s.
    changes_in_silence += at > kFrom && at < kTo;
  }
  if (c.silent == 0)
    EXPECT_EQ (changes_in_silence, 0u) << "the split rule follows the first stream";
  else
    EXPECT_GE (changes_in_silence, 1u) << "blocks go on splitting";

  for (size_t s = 0; s < 2; s++) {
    SCOPED_TRACE (p.pad_names[s]);
    auto source = p.source_frames[s]->frames ();
    auto recorded = recorded_times (rec, start_time, s, 2);
    // every recorded buffer at the time of one from the source, in order
    std::string sequence;
    // Cuts "0:00:01.500000000" down to "01.50000", seconds and five decimals, to keep the failure
    // message readable.
    for (GstClockTime t : recorded)
      sequence += " " + time_text (t).substr (5, 8);
    // Walks both lists once. Source buffers older than the recorded one are passed over as
    // missing, and a recorded buffer has to meet the next source buffer within the precision.
    size_t next = 0;
    for (GstClockTime t : recorded) {
      while (next < source.size () && source[next].pts + kMatroskaPrecision < t)
        next++;
      ASSERT_LT (next, source.size ())
          << "recorded at " << time_text (t) << ", not sent:" << sequence;
      ASSERT_LE (t, source[next].pts + kMatroskaPrecision)
          << time_text (t) << " was never sent:" << sequence;
      // Moves on past the buffer just matched, so that one source buffer cannot account for two
      // recorded ones.
      next++;
    }
    // and none missing but, of the stream that came back, what came before
    // its next block (the keyframe it asks for)
    GstClockTime resumed = GST_CLOCK_TIME_NONE;
    // Finds the first buffer of the source after the silence.
    for (const Frame &f : source)
      if (f.pts >= kTo && !GST_CLOCK_TIME_IS_VALID (resumed))
        resumed = f.pts;
    size_t missing = 0;
    for (const Frame &f : source) {
      bool found = std::any_of (recorded.begin (), recorded.end (), [&] (GstClockTime t) {
        return std::abs (GST_CLOCK_DIFF (f.pts, t)) <= (GstClockTimeDiff) kMatroskaPrecision;
      });
      if (found)
        continue;
      missing++;
      // The only loss allowed: the stream that was silent, and no more than 300 ms after its
      // return. The other stream must be complete.
      EXPECT_TRUE (s == c.silent && f.pts >= resumed && f.pts < resumed + 300 * GST_MSECOND)
          << "lost " << time_text (f.pts);
    }
    std::printf ("[ silence  ] %s, %s: %zu of %zu buffers recorded\n", c.name,
        p.pad_names[s].c_str (), source.size () - missing, source.size ());
  }
}

// With the audio silent the blocks go on splitting; with the video silent there are no buffers to
// apply the split rule to, and so no changes.
INSTANTIATE_TEST_SUITE_P (Recording, SilenceTest,
    ::testing::Values (SilenceCase{"audio_silent", 1}, SilenceCase{"video_silent", 0}));

// A requested pad that never gets data, or only an end: the recording
// starts without it after the barrier's bound and is complete.
TEST_F (RecordingTest, PadWithoutDataIsLeftOutAfterTheBound)
{
  // The two cases differ in what the bin can know: a pad without any event might still get data
  // and has to be waited for, while one with an EOS never will.
  for (bool eos_only : {false, true}) {
    std::string id = eos_only ? "eos_only" : "never_data";
    SCOPED_TRACE (id);
    RecordingPipeline p ({video (30)});
    ASSERT_TRUE (p.pipeline && p.bin);
    g_object_set (p.bin, "recording-id", id.c_str (), "split-duration", 1, "buffer-to-epoch-offset",
        (gint64) kEpoch, nullptr);
    // The second value limits the wait at the start, and both measurements below refer to its 300
    // ms.
    gst_recording_mux_bin_set_bounds (mux (p.bin), 400 * GST_MSECOND, 300 * GST_MSECOND);
    ASSERT_TRUE (p.link ());
    testutil::Feed idle (p.bin, "audio_sink_0",
        eos_only ? "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved" : nullptr);
    BusLog bus (p.pipeline, id);
    gint64 started = g_get_monotonic_time ();
    gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
    if (eos_only)
      gst_pad_push_event (idle.pad, gst_event_new_eos ());
    GstMessage *end = testutil::wait_for_message (p.pipeline,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 10 * GST_SECOND);
    ASSERT_TRUE (end && GST_MESSAGE_TYPE (end) == GST_MESSAGE_EOS) << "no end";
    gst_message_unref (end);
    gint64 waited = g_get_monotonic_time () - started;
    auto warnings = bus.warnings ();
    if (eos_only) {
      // On failure this names the first warning; the text is only evaluated when there is one.
      EXPECT_TRUE (warnings.empty ()) << warnings[0];
      // The frames are not live, so the whole recording can be over before the 300 ms that a wait
      // would have cost.
      EXPECT_LT (waited, 300 * 1000) << "a pad that has ended is not waited for";
    } else {
      EXPECT_EQ (warnings,
          std::vector<std::string>{"Recording starts without data on every sink pad"});
      // The recording itself takes little time, so the run must show the full wait.
      EXPECT_GE (waited, 300 * 1000);
    }
    ASSERT_TRUE (set_state_within (p.pipeline, GST_STATE_NULL));
    auto rec = mediautil::read_recording (id.c_str ());
    ASSERT_TRUE (rec.found);
    EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (rec.stop));
    GstClockTime start_time = p.source_frames[0]->frames ()[0].pts;
    // The track count is not checked, as the point is that no video frame was lost while the bin
    // waited for the other pad.
    EXPECT_EQ (recorded_times (rec, start_time, 0, 0).size (), 30u) << "every frame";
  }
}

// A pad whose stream starts (stream-start, caps, data) after the start
// barrier gave up on it joins at the next block, with its track in that
// file's header; the muxer refuses caps that come after its header.
TEST_F (RecordingTest, LatePadJoinsAtTheNextBlock)
{
  TestSource v = video (40);
  v.keyframe_distance = 5;
  // The 40 frames take 4 s in real time, which leaves room for a pad that comes in at 1.5 s.
  v.live = true;
  RecordingPipeline p ({v});
  ASSERT_TRUE (p.pipeline && p.bin);
  g_object_set (p.bin, "recording-id", "late", "split-duration", 1, "buffer-to-epoch-offset",
      (gint64) kEpoch, nullptr);
  gst_recording_mux_bin_set_bounds (mux (p.bin), 400 * GST_MSECOND, 300 * GST_MSECOND);
  ASSERT_TRUE (p.link ());
  testutil::Feed late (p.bin, "audio_sink_0");
  BusLog bus (p.pipeline, "late");
  gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
  std::atomic<bool> stop{false};
  // Stands for a device that is switched on late: silent for 1.5 s, long after the barrier's 300
  // ms, then a complete start of a stream.
  std::thread feeder ([&] {
    g_usleep (1500 * 1000);
    // Stream start, caps and segment have to go ahead of the first buffer, in this order.
    gst_pad_push_event (late.pad, gst_event_new_stream_start ("late"));
    GstCaps *caps =
        gst_caps_from_string ("audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved");
    gst_pad_push_event (late.pad, gst_event_new_caps (caps));
    gst_caps_unref (caps);
    late.push_segment ();
    GstClock *clock = gst_element_get_clock (p.pipeline);
    GstClockTime base = gst_element_get_base_time (p.pipeline);
    // 20 ms buffers at their running time, as a microphone gives them
    while (!stop && clock) {
      // Clock time minus base time is the pipeline's running time, so the late buffers line up
      // with the video recorded at that moment.
      GstClockTime now = gst_clock_get_time (clock) - base;
      // 20 ms of 16-bit mono audio at 48 kHz: 960 samples of 2 bytes.
      GstBuffer *buffer = gst_buffer_new_allocate (nullptr, 1920, nullptr);
      gst_buffer_memset (buffer, 0, 0, 1920);
      GST_BUFFER_PTS (buffer) = now;
      GST_BUFFER_DURATION (buffer) = 20 * GST_MSECOND;
      // The push takes over the buffer whatever it returns. The feeder stops at 3.5 s, before the
      // video ends, or as soon as the pad refuses data.
      if (gst_pad_push (late.pad, buffer) != GST_FLOW_OK || now > 3500 * GST_MSECOND)
        break;
      g_usleep (20 * 1000);
    }
    // Sent on every way out of the loop; without it the bin would be left with a pad that started
    // and never ended.
    gst_pad_push_event (late.pad, gst_event_new_eos ());
    if (clock)
      gst_object_unref (clock);
  });
  auto messages = testutil::run_until_eos (p.pipeline, GST_MESSAGE_ERROR, 20 * GST_SECOND);
  // If the pipeline ended early, the feeder is still running and has to be told before it is
  // joined.
  stop = true;
  feeder.join ();
  bool ended = !messages.empty () && GST_MESSAGE_TYPE (messages.back ()) == GST_MESSAGE_EOS;
  std::string why;
  if (!messages.empty () && GST_MESSAGE_TYPE (messages.back ()) == GST_MESSAGE_ERROR) {
    GError *err = nullptr;
    gst_message_parse_error (messages.back (), &err, nullptr);
    why = err->message;
    g_clear_error (&err);
  }
  testutil::free_messages (messages);
  ASSERT_TRUE (ended) << "no end: " << why;
  EXPECT_EQ (bus.warnings (),
      std::vector<std::string>{"Recording starts without data on every sink pad"});

  auto rec = mediautil::read_recording ("late");
  ASSERT_GE (rec.blocks.size (), 3u);
  size_t with_audio = 0;
  for (const auto &b : rec.blocks) {
    std::vector<mediautil::Track> tracks;
    std::string error;
    ASSERT_TRUE (mediautil::read_matroska (b.file, &tracks, &error)) << b.file << ": " << error;
    // Counts only files that have the second track with data in it.
    with_audio += tracks.size () == 2 && !tracks[1].frames.empty ();
  }
  EXPECT_GE (with_audio, 1u) << "the late stream reached no block";
  // The first block was closed over before the audio arrived, so at least one file must be without
  // it.
  EXPECT_LT (with_audio, rec.blocks.size ()) << "the first block has no audio to hold";
}

/* ---- block boundaries of a file import ---- */

// A recording bin fed by @description, which ends in queues named q0, q1,
// ... for the bin's request pads @pads, in that order.
struct ImportPipeline {
  // A constructor cannot use the fatal checks. When parsing fails, bin stays null, which the tests
  // test for before going on.
  ImportPipeline (const std::string &description, const std::vector<std::string> &pads)
  {
    GError *error = nullptr;
    pipeline = gst_parse_launch (description.c_str (), &error);
    EXPECT_TRUE (pipeline) << (error ? error->message : "?");
    g_clear_error (&error);
    if (!pipeline)
      return;
    bin = gst_element_factory_make ("recordingmuxbin", nullptr);
    gst_bin_add (GST_BIN (pipeline), bin);
    pads_ = pads;
  }
  // Takes the bin to READY (set its properties first) and links it.
  bool link ()
  {
    // The pads are requested from a bin in READY, and the properties must be in place by then.
    if (gst_element_set_state (bin, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
      return false;
    const auto &pads = pads_;
    for (size_t i = 0; i < pads.size (); i++) {
      recbin::ElementPtr queue (
          gst_bin_get_by_name (GST_BIN (pipeline), ("q" + std::to_string (i)).c_str ()));
      recbin::PadPtr src (gst_element_get_static_pad (queue.get (), "src"));
      recbin::PadPtr sink (gst_element_request_pad_simple (bin, pads[i].c_str ()));
      EXPECT_EQ (gst_pad_link (src.get (), sink.get ()), GST_PAD_LINK_OK);
      logs.push_back (std::make_unique<mediautil::FrameLog> ());
      // Logs what leaves the queue, after the parsers, which is exactly what the bin receives.
      logs.back ()->attach (src.get ());
    }
    // Asks for a failure anywhere in the test so far, which includes the link checks above.
    return !::testing::Test::HasFailure ();
  }
  ~ImportPipeline ()
  {
    if (pipeline) {
      // An element must be in NULL before its last reference goes, also when a test leaves early.
      gst_element_set_state (pipeline, GST_STATE_NULL);
      gst_object_unref (pipeline);
    }
  }
  bool run ()
  {
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
    auto messages = testutil::run_until_eos (pipeline, GST_MESSAGE_ERROR, 30 * GST_SECOND);
    bool ok = !messages.empty () && GST_MESSAGE_TYPE (messages.back ()) == GST_MESSAGE_EOS;
    testutil::free_messages (messages);
    return ok;
  }
  GstElement *pipeline = nullptr;
  // Belongs to the pipeline, which is why the destructor does not unref it.
  GstElement *bin = nullptr;
  std::vector<std::unique_ptr<mediautil::FrameLog> > logs;

 private:
  std::vector<std::string> pads_;
};

class ImportTest : public ::testing::TestWithParam<guint> {
 protected:
  void SetUp () override
  {
    std::string missing;
    if (!testutil::have_elements ({"x264enc", "voaacenc", "mp4mux", "qtdemux", "h264parse",
                                      "aacparse"},
            &missing))
      GTEST_SKIP () << "element " << missing << " is not installed";
  }
  TempRoot root;
};

// H.264 (a keyframe every third frame) and AAC in MP4, through the parsers
// as an import does it: their tags stand in front of buffers at every block.
TEST_P (ImportTest, EveryBufferOnceInItsBlockAndNoEmptyBlock)
{
  guint split = GetParam ();
  // Inside the temporary root, so the clip goes away with it.
  std::string clip = root.path () + "/clip.mp4";
  std::string error;
  // 150 frames at 30 fps are 5 s, and 215 buffers of 1024 samples at 44.1 kHz are about 4.99 s, so
  // both streams end together.
  ASSERT_TRUE (
      mediautil::make_media ("videotestsrc num-buffers=150 ! video/x-raw,width=160,height=120,"
                             "framerate=30/1 ! x264enc key-int-max=3 bframes=0 "
                             "speed-preset=ultrafast ! h264parse"
                             " ! queue ! mp4mux name=m ! filesink location="
              + clip
              + " audiotestsrc num-buffers=215"
                " samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=1 ! voaacenc ! aacparse"
                " ! queue ! m.",
          &error))
      << error;
  std::string id = "import_split" + std::to_string (split);
  ImportPipeline p ("filesrc location=" + clip
          + " ! qtdemux name=d d.video_0 ! h264parse"
            " ! queue name=q0 d.audio_0 ! aacparse ! queue name=q1",
      {"video_sink_0", "audio_sink_0"});
  ASSERT_TRUE (p.bin);
  g_object_set (p.bin, "recording-id", id.c_str (), "split-duration", split,
      "buffer-to-epoch-offset", (gint64) kEpoch, nullptr);
  ASSERT_TRUE (p.link ());
  // a parser's bitrate tags come now and then: here before every buffer
  recbin::ElementPtr queue (gst_bin_get_by_name (GST_BIN (p.pipeline), "q1"));
  // Sits on the sink side of the audio queue, so that the tags travel through the queue in order
  // with the buffers.
  recbin::PadPtr queue_sink (gst_element_get_static_pad (queue.get (), "sink"));
  gst_pad_add_probe (
      queue_sink.get (), GST_PAD_PROBE_TYPE_BUFFER,
      [] (GstPad *pad, GstPadProbeInfo *, gpointer) {
        // The peer is the parser's source pad. An event pushed there arrives at the queue just
        // ahead of the buffer that is passing, and the probe does not see it, as it asks for
        // buffers only.
        GstPad *peer = gst_pad_get_peer (pad);
        gst_pad_push_event (peer,
            gst_event_new_tag (gst_tag_list_new (GST_TAG_BITRATE, (guint) 64000, nullptr)));
        gst_object_unref (peer);
        return GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  // the audio's first buffer comes last to the start barrier, so that it
  // opens the first file
  recbin::PadPtr queue_src (gst_element_get_static_pad (queue.get (), "src"));
  // Delays only the first audio buffer by 100 ms, then removes itself. By that time the video
  // waits at the barrier, so the audio completes it.
  gst_pad_add_probe (
      queue_src.get (), GST_PAD_PROBE_TYPE_BUFFER,
      [] (GstPad *, GstPadProbeInfo *, gpointer) {
        g_usleep (100 * 1000);
        return GST_PAD_PROBE_REMOVE;
      },
      nullptr, nullptr);
  ASSERT_TRUE (p.run ()) << "the import did not end";

  auto rec = mediautil::read_recording (id.c_str ());
  ASSERT_TRUE (rec.found);
  ASSERT_GE (rec.blocks.size (), 2u);
  std::vector<std::vector<Frame> > sources{p.logs[0]->frames (), p.logs[1]->frames ()};
  GstClockTime start_time = std::min (sources[0][0].running_time, sources[1][0].running_time);
  // The last block is left out, as it may be as short as the media's end makes it. A block opened
  // without data by a tag event would be shorter than the 33.3 ms of a frame.
  for (size_t i = 0; i + 1 < rec.blocks.size (); i++)
    EXPECT_GE (rec.blocks[i].stop - rec.blocks[i].start, GST_SECOND / 30)
        << "block " << i << " is shorter than a frame";

  for (size_t s = 0; s < 2; s++) {
    SCOPED_TRACE (s == 0 ? "video" : "audio");
    std::vector<GstClockTime> recorded;
    size_t early = 0; // buffers the closing muxer held already when the keyframe came
    for (size_t i = 0; i < rec.blocks.size (); i++) {
      const auto &b = rec.blocks[i];
      std::vector<mediautil::Track> tracks;
      std::string error;
      ASSERT_TRUE (mediautil::read_matroska (b.file, &tracks, &error)) << error;
      ASSERT_EQ (tracks.size (), 2u);
      GstClockTime block_start = b.start - rec.start + start_time;
      GstClockTime block_stop = b.stop - rec.start + start_time;
      const auto &frames = tracks[s].frames;
      if (frames.empty ())
        continue;
      // For the video its own first frame must be at 0. For the audio it is enough that the
      // earlier of the two first frames is, since audio may begin later than the keyframe.
      EXPECT_EQ (s == 0 ? frames[0].pts : std::min (frames[0].pts, tracks[0].frames[0].pts), 0u)
          << "block " << i << ": the opening keyframe is the file's time 0";
      for (const Frame &f : frames) {
        GstClockTime t = f.pts + block_start;
        recorded.push_back (t);
        // An audio buffer whose time lies in the next block but which is stored in this one; for
        // the last block there is no next.
        if (i + 1 < rec.blocks.size () && t >= block_stop)
          early++;
      }
    }
    // every buffer once, in order, at its time
    ASSERT_EQ (recorded.size (), sources[s].size ());
    // The position in the list counts too, so a buffer that moved to another block must still come
    // in its order.
    for (size_t i = 0; i < recorded.size (); i++)
      ASSERT_LE (std::abs (GST_CLOCK_DIFF (sources[s][i].running_time, recorded[i])),
          (GstClockTimeDiff) kMatroskaPrecision)
          << "buffer " << i;
    if (s == 0)
      EXPECT_EQ (early, 0u);
    else
      EXPECT_LE (early, rec.blocks.size ()) << "at most one per change";
  }
}

// With 0 a block starts at every keyframe, every 0.1 s here, which gives the largest number of
// boundaries; with 2 there are few and longer blocks.
INSTANTIATE_TEST_SUITE_P (Recording, ImportTest, ::testing::Values (0u, 2u));

/* ---- every stream in the index ---- */

struct AudioCase {
  const char *name;
  // May be several elements joined by exclamation marks; the test takes the words apart to see
  // whether they are installed.
  const char *encoder; // after raw audio at 48 kHz, stereo
  const char *media_type;
  bool with_video;
};

void
PrintTo (const AudioCase &c, std::ostream *os)
{
  *os << c.name;
}

class AudioIndexTest : public ::testing::TestWithParam<AudioCase> {
 protected:
  TempRoot root;
};

// Compressed audio states no bitrate: it is measured over the first block.
TEST_P (AudioIndexTest, AudioWithoutBitrateIsMeasuredAndEntered)
{
  const AudioCase &c = GetParam ();
  // Splitting at blanks and exclamation marks leaves empty strings between neighbouring
  // separators, which the loop passes over, along with words that contain an equals sign and so
  // are properties.
  gchar **names = g_strsplit_set (c.encoder, " !", -1);
  for (gchar **n = names; *n; n++) {
    if (**n && !strchr (*n, '=') && !testutil::have_elements ({*n})) {
      // Copied before the list is freed, because the skip returns from the function and the
      // message needs the name.
      std::string missing = *n;
      g_strfreev (names);
      GTEST_SKIP () << "element " << missing << " is not installed";
    }
  }
  g_strfreev (names);
  std::string description = std::string ("audiotestsrc num-buffers=150 samplesperbuffer=960"
                                         " ! audio/x-raw,rate=48000,channels=2 ! ")
      + c.encoder + " ! queue name=q" + (c.with_video ? "1" : "0");
  std::vector<std::string> pads{"audio_sink_0"};
  if (c.with_video) {
    description = "videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=10/1"
                  " ! vp8enc deadline=1 keyframe-max-dist=10 ! queue name=q0 "
        + description;
    // Video goes in front, so that it becomes the first stream, in agreement with its queue being
    // q0.
    pads.insert (pads.begin (), "video_sink_0");
  }
  ImportPipeline p (description, pads);
  ASSERT_TRUE (p.bin);
  g_object_set (p.bin, "recording-id", c.name, "split-duration", 1, nullptr);
  ASSERT_TRUE (p.link ());
  ASSERT_TRUE (p.run ());
  // No recording id in the query: the index root is new for each test and holds only this
  // recording.
  auto rows = mediautil::query_index (root.path (), "DefaultDiskId",
      "SELECT mime_type, bitrate, samplerate, channels, codec IS NOT NULL FROM streams"
      " WHERE kind = 'audio'");
  ASSERT_EQ (rows.size (), 1u) << "the audio stream is in the index";
  EXPECT_EQ (rows[0][0], c.media_type);
  gint64 bitrate = g_ascii_strtoll (rows[0][1].c_str (), nullptr, 10);
  // Wide limits on purpose. The measured value depends on the encoder, and the check is only that
  // it is a plausible bitrate and neither zero nor a byte count over the wrong time.
  EXPECT_GT (bitrate, 8000) << rows[0][1];
  EXPECT_LT (bitrate, 2000000) << rows[0][1];
  EXPECT_EQ (rows[0][2], "48000");
  EXPECT_EQ (rows[0][3], "2");
  EXPECT_EQ (rows[0][4], "1") << "with a codec description";
}

INSTANTIATE_TEST_SUITE_P (Recording, AudioIndexTest,
    ::testing::Values (AudioCase{"aac", "voaacenc ! aacparse", "audio/mpeg", false},
        AudioCase{"aac_with_video", "voaacenc ! aacparse", "audio/mpeg", true},
        AudioCase{"opus", "opusenc", "audio/x-opus", false},
        AudioCase{"mp3", "lamemp3enc ! mpegaudioparse", "audio/mpeg", false},
        AudioCase{"flac", "flacenc ! flacparse", "audio/x-flac", false}),
    [] (const ::testing::TestParamInfo<AudioCase> &info) { return std::string (info.param.name); });

/* ---- what the file-change messages tell ---- */

struct ChangeMessage {
  std::string name;
  std::map<std::string, std::string> fields; // as text, times as decimal ns
};

// Runs in the thread that posts, at the moment of posting. It passes every message on, so the bus
// still delivers the EOS to the loop in the test.
GstBusSyncReply
keep_change_messages (GstBus *, GstMessage *msg, gpointer data)
{
  if (GST_MESSAGE_TYPE (msg) != GST_MESSAGE_APPLICATION)
    return GST_BUS_PASS;
  auto *kept = static_cast<std::pair<std::mutex, std::vector<ChangeMessage> > *> (data);
  const GstStructure *s = gst_message_get_structure (msg);
  ChangeMessage m;
  m.name = gst_structure_get_name (s);
  // Fields that are no strings are read as unsigned 64-bit numbers; a new field of another type in
  // these messages would need a case of its own here.
  gst_structure_foreach (
      s,
      [] (GQuark field, const GValue *value, gpointer user) -> gboolean {
        auto *fields = static_cast<std::map<std::string, std::string> *> (user);
        (*fields)[g_quark_to_string (field)] = G_VALUE_HOLDS_STRING (value)
            ? g_value_get_string (value)
            : std::to_string (g_value_get_uint64 (value));
        return TRUE;
      },
      &m.fields);
  // Messages can come from different streaming threads, and the test reads the list from its own.
  std::lock_guard<std::mutex> guard (kept->first);
  kept->second.push_back (m);
  return GST_BUS_PASS;
}

TEST_F (RecordingTest, ChangeMessagesNameTheBlocksAsTheIndexLists)
{
  // 11 s with a keyframe every second. With a split of 1 s the blocks open at 2, 4, 6, 8 and 10 s,
  // as a keyframe right at the threshold only arms the change. That makes six blocks.
  TestSource v = video (110);
  v.keyframe_distance = 10;
  RecordingPipeline p ({v, audio (11 * GST_SECOND)});
  ASSERT_TRUE (p.pipeline && p.bin);
  g_object_set (p.bin, "recording-id", "told", "split-duration", 1, "buffer-to-epoch-offset",
      (gint64) kEpoch, nullptr);
  ASSERT_TRUE (p.link ());
  std::pair<std::mutex, std::vector<ChangeMessage> > kept;
  recbin::BusPtr bus (gst_element_get_bus (p.pipeline));
  gst_bus_set_sync_handler (bus.get (), keep_change_messages, &kept, nullptr);
  gst_element_set_state (p.pipeline, GST_STATE_PLAYING);
  auto messages = testutil::run_until_eos (p.pipeline, GST_MESSAGE_ERROR, 30 * GST_SECOND);
  bool ended = !messages.empty () && GST_MESSAGE_TYPE (messages.back ()) == GST_MESSAGE_EOS;
  testutil::free_messages (messages);
  // The handler is removed before the list is used, and because the list is destroyed before the
  // pipeline, no later message may reach it.
  gst_bus_set_sync_handler (bus.get (), nullptr, nullptr, nullptr);
  ASSERT_TRUE (ended);

  auto rec = mediautil::read_recording ("told");
  ASSERT_GE (rec.blocks.size (), 5u);
  std::lock_guard<std::mutex> guard (kept.first);
  // Two messages for each change, and one change fewer than there are blocks.
  ASSERT_EQ (kept.second.size (), 2 * (rec.blocks.size () - 1));
  for (size_t i = 0; i + 1 < rec.blocks.size (); i++) {
    SCOPED_TRACE ("change " + std::to_string (i));
    // Change i takes the places 2i and 2i + 1, so the messages of one change must not be mixed
    // with those of another.
    const auto &start = kept.second[2 * i], &done = kept.second[2 * i + 1];
    const auto &closed = rec.blocks[i], &next = rec.blocks[i + 1];
    ASSERT_EQ (start.name, "ChangeFileStart");
    EXPECT_EQ (start.fields.at ("block-id"), closed.id);
    EXPECT_EQ (start.fields.at ("location"), closed.file);
    ASSERT_EQ (done.name, "ChangeFileDone");
    EXPECT_EQ (done.fields.at ("closed-block-id"), closed.id);
    EXPECT_EQ (done.fields.at ("closed-location"), closed.file);
    // Compared as decimal text in nanoseconds, the form in which the handler stored it.
    EXPECT_EQ (done.fields.at ("closed-stop-wallclock-time"), std::to_string (closed.stop));
    EXPECT_EQ (done.fields.at ("block-id"), next.id);
    EXPECT_EQ (done.fields.at ("location"), next.file);
    EXPECT_EQ (done.fields.at ("start-wallclock-time"), std::to_string (next.start));
  }
}

/* ---- from the command line ---- */

// gst-launch-1.0 -e with live sources, ended by SIGINT as a user does with
// Ctrl-C: the recording is finished and every block plays.
TEST (GstLaunch, LinksPadsInNullAndFinishesTheRecordingOnSigint)
{
  // Needs the path of the plugin as a file, because the other program has to load it by itself.
  if (!testutil::have_program ("gst-launch-1.0") || !g_getenv ("RECORDING_PLUGIN_PATH"))
    GTEST_SKIP () << "gst-launch-1.0 or the plugin's path is missing";
#ifdef __SANITIZE_ADDRESS__
  // Code built with the address sanitizer expects its runtime to be loaded first, which an
  // ordinary program does not do.
  GTEST_SKIP () << "an uninstrumented gst-launch-1.0 cannot load the instrumented plugin";
#endif
  struct {
    const char *id;
    const char *launch;
    int streams;
  } cases[] = {
      {"cli-video",
          "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=10/1"
          " ! vp8enc deadline=1 keyframe-max-dist=5 ! queue"
          " ! recordingmuxbin recording-id=cli-video split-duration=1",
          1},
      // linked without pad names: each stream lands on a pad of its kind
      {"cli-av",
          "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=10/1"
          " ! vp8enc deadline=1 keyframe-max-dist=5 ! queue ! recordingmuxbin name=r"
          " recording-id=cli-av split-duration=1 audiotestsrc is-live=true samplesperbuffer=960"
          " ! audio/x-raw,rate=48000 ! queue ! r.",
          2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.id);
    // A fresh index root for each case, set up before the environment for the child is copied.
    TempRoot root;
    gchar **env = g_get_environ ();
    // Changes only the copy that is handed to the child, not the environment of the test process.
    env = g_environ_setenv (env, "GST_PLUGIN_PATH", g_getenv ("RECORDING_PLUGIN_PATH"), TRUE);
    // The child gets a plugin registry file of its own, so that it does not rewrite the one this
    // process uses.
    env = g_environ_setenv (env, "GST_REGISTRY",
        (std::string (g_getenv ("GST_REGISTRY")) + ".launch").c_str (), TRUE);
    // No shell is involved: every word between blanks becomes one argument, so the launch lines
    // need no quoting.
    gchar **words = g_strsplit (c.launch, " ", -1);
    std::vector<gchar *> argv{(gchar *) "gst-launch-1.0", (gchar *) "-e"};
    for (gchar **w = words; *w; w++)
      argv.push_back (*w);
    // The argument list has to end with a null pointer.
    argv.push_back (nullptr);
    GPid pid;
    GError *error = nullptr;
    // The child must not be reaped by GLib, since its exit status is collected with waitpid below.
    ASSERT_TRUE (g_spawn_async (nullptr, argv.data (), env,
        (GSpawnFlags) (G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
        nullptr, nullptr, &pid, &error))
        << error->message;
    g_strfreev (words);
    g_strfreev (env);
    // running, and past its first block change
    EXPECT_TRUE (wait_until (
        [&] {
          auto r = mediautil::read_recording (c.id);
          return r.blocks.size () >= 2;
        },
        15 * GST_SECOND))
        << "no recording with a second block";
    // With -e gst-launch answers the interrupt by sending an EOS and waiting for it, and only that
    // finishes the recording in the regular way.
    kill (pid, SIGINT);
    int status = -1;
    // Polls without blocking, so that a child that does not end is noticed after 15 s instead of
    // stopping the test run.
    bool exited =
        wait_until ([&] { return waitpid (pid, &status, WNOHANG) == pid; }, 15 * GST_SECOND);
    // A child that did not react is killed and then waited for, so that neither the process nor
    // its entry in the process table is left behind.
    if (!exited) {
      kill (pid, SIGKILL);
      waitpid (pid, &status, 0);
    }
    g_spawn_close_pid (pid);
    ASSERT_TRUE (exited) << "gst-launch-1.0 -e does not end on SIGINT";
    // An exit by a signal would count as a failure, even if the recording looks complete.
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);

    auto rec = mediautil::read_recording (c.id);
    ASSERT_TRUE (rec.found);
    EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (rec.stop)) << "the EOS finished the recording";
    for (const auto &b : rec.blocks) {
      EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (b.stop));
      std::vector<mediautil::Track> tracks;
      std::string why;
      ASSERT_TRUE (mediautil::read_matroska (b.file, &tracks, &why)) << b.file << ": " << why;
      ASSERT_EQ (tracks.size (), (size_t) c.streams) << b.file;
      EXPECT_EQ (tracks[0].media_type, "video/x-vp8");
      // Checks that streams linked without pad names went to pads of the right kind, in the order
      // video, audio.
      if (c.streams == 2) {
        EXPECT_EQ (tracks[1].media_type, "audio/x-raw");
      }
      for (const auto &t : tracks)
        EXPECT_FALSE (t.frames.empty ()) << b.file << " " << t.media_type;
    }
  }
}

} // namespace
