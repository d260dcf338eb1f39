// The playback bin's time arithmetic, without a pipeline: segments of a
// block's file in recording time, the query answers and the seek targets.
#include "gstrecordingdemuxbin-time.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

constexpr GstClockTime kS = GST_SECOND, kMs = GST_MSECOND, kNone = GST_CLOCK_TIME_NONE;
// a recording's wall-clock start, as the index keeps it
constexpr GstClockTime kW0 = 1700000000 * kS;

struct SegmentCase {
  const char *name;
  GstClockTime start, base, time; // the file's segment
  GstClockTime block_start;
  bool starts_run;
  GstClockTime anchor; // before, wall clock
  GstClockTime want_base, want_time, want_anchor;
};

void
PrintTo (const SegmentCase &c, std::ostream *os)
{
  *os << c.name;
}

class TranslateSegment : public ::testing::TestWithParam<SegmentCase> {};

TEST_P (TranslateSegment, GivesRecordingTimeAndKeepsTheRunsRunningTime)
{
  const SegmentCase &c = GetParam ();
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  segment.start = c.start;
  segment.base = c.base;
  segment.time = c.time;
  GstClockTime anchor = c.anchor;
  gst_recording_demux_translate_segment (&segment, kW0, c.block_start, c.starts_run, &anchor);
  EXPECT_EQ (segment.base, c.want_base);
  EXPECT_EQ (segment.time, c.want_time);
  EXPECT_EQ (segment.start, c.start) << "the file's own times stay";
  EXPECT_EQ (anchor, c.want_anchor);
}

INSTANTIATE_TEST_SUITE_P (Demux, TranslateSegment,
    ::testing::Values (
        // the first block of a playback anchors the run at its start
        SegmentCase{"first_block", 0, 0, 0, 0, true, kNone, 0, 0, kW0},
        // a seek 2.5 s into the block at 60 s: running time counts from there
        SegmentCase{"seek_into_block", 2500 * kMs, 0, 2500 * kMs, 60 * kS, true, kW0, 0,
            62500 * kMs, kW0 + 62500 * kMs},
        // the next block of that run: running time goes on from the seek's position
        SegmentCase{"block_after_seek", 0, 0, 0, 65 * kS, false, kW0 + 62500 * kMs, 2500 * kMs,
            65 * kS, kW0 + 62500 * kMs},
        // a hole of 5 s keeps its length in running time
        SegmentCase{"after_hole", 0, 0, 0, 13 * kS, false, kW0, 13 * kS, 13 * kS, kW0},
        // no anchor yet: the block's start alone
        SegmentCase{"no_anchor", 0, 0, 0, 4 * kS, false, kNone, 4 * kS, 4 * kS, kNone},
        // a segment that already has a base (a non-flushing update) keeps it
        SegmentCase{"with_base", 0, kS, 0, 4 * kS, false, kW0, 5 * kS, 4 * kS, kW0}));

TEST (RecordingTime, PositionAndDuration)
{
  EXPECT_EQ (gst_recording_demux_position (0, 0), 0);
  EXPECT_EQ (gst_recording_demux_position (5 * (gint64) kS, 120 * kS), (gint64) (125 * kS));
  // a position in bytes is moved all the same, as the bin has always answered
  EXPECT_EQ (gst_recording_demux_position (1000, 2 * kS), (gint64) (2 * kS) + 1000);

  struct {
    GstClockTime start, stop, want;
  } durations[] = {
      {kW0, kW0 + 130 * kS, 130 * kS},
      {kW0, kNone, kNone}, // still being recorded
      {kW0, kW0, kNone}, // a stop at the start
      {kW0 + kS, kW0, kNone}, // a stop before it
      {kNone, kW0, kNone},
  };
  for (auto &d : durations)
    EXPECT_EQ (gst_recording_demux_duration (d.start, d.stop), d.want) << d.start << " " << d.stop;
}

TEST (RecordingTime, SegmentQueryRange)
{
  struct {
    const char *name;
    GstClockTime stop_wallclock, anchor, seek_stop, want_start, want_stop;
  } cases[] = {
      {"before_any_run", kW0 + 11 * kS, kNone, kNone, 0, 11 * kS},
      {"after_a_seek", kW0 + 11 * kS, kW0 + 3 * kS, kNone, 3 * kS, 11 * kS},
      {"with_a_stop", kW0 + 11 * kS, kW0 + kS, kW0 + 5500 * kMs, kS, 5500 * kMs},
      {"open_recording", kNone, kNone, kNone, 0, kNone},
  };
  for (auto &c : cases) {
    GstClockTime start = 1, stop = 1;
    gst_recording_demux_segment_range (kW0, c.stop_wallclock, c.anchor, c.seek_stop, &start, &stop);
    EXPECT_EQ (start, c.want_start) << c.name;
    EXPECT_EQ (stop, c.want_stop) << c.name;
  }
}

TEST (RecordingTime, SeekTargets)
{
  // where a start lands in the block's file
  EXPECT_EQ (gst_recording_demux_file_start (kW0 + 5 * kS, kW0, 4 * kS), kS);
  EXPECT_EQ (gst_recording_demux_file_start (kW0 + 4 * kS, kW0, 4 * kS), 0u);
  // a start in a hole plays from the next block's start
  EXPECT_EQ (gst_recording_demux_file_start (kW0 + 7 * kS, kW0, 9 * kS), 0u);

  // a stop never lies after the recording's end
  EXPECT_EQ (gst_recording_demux_stop_wallclock (5 * kS, kW0, kW0 + 11 * kS), kW0 + 5 * kS);
  EXPECT_EQ (gst_recording_demux_stop_wallclock (20 * kS, kW0, kW0 + 11 * kS), kW0 + 11 * kS);
  EXPECT_EQ (gst_recording_demux_stop_wallclock (20 * kS, kW0, kNone), kW0 + 20 * kS);
  EXPECT_EQ (gst_recording_demux_stop_wallclock (kNone, kW0, kW0 + 11 * kS), kNone);

  // the demuxer gets a stop in its own block only
  struct {
    GstClockTime stop, block_start, block_stop;
    bool in_block;
    gint64 file_stop;
  } stops[] = {
      {3500 * kMs, 2 * kS, 4 * kS, true, 1500 * (gint64) kMs},
      {4 * kS, 2 * kS, 4 * kS, true, 2 * (gint64) kS}, // at the block's end
      {5500 * kMs, 2 * kS, 4 * kS, false, 0}, // a later block
      {500 * kS, 2 * kS, kNone, true, 498 * (gint64) kS}, // an open block holds it
  };
  for (auto &s : stops) {
    gint64 file_stop = -1;
    EXPECT_EQ (gst_recording_demux_stop_in_block (s.stop, s.block_start, s.block_stop, &file_stop),
        (gboolean) s.in_block)
        << s.stop;
    if (s.in_block) {
      EXPECT_EQ (file_stop, s.file_stop);
    }
  }
}

struct ClipCase {
  const char *name;
  GstClockTime stop_wallclock, block_start, block_stop;
  GstClockTime clip;
  bool reaches; // the block's end is the end of playback
};

void
PrintTo (const ClipCase &c, std::ostream *os)
{
  *os << c.name;
}

class Clip : public ::testing::TestWithParam<ClipCase> {};

TEST_P (Clip, DropsWhatLiesPastTheStopAndEndsThereAfter)
{
  const ClipCase &c = GetParam ();
  EXPECT_EQ (gst_recording_demux_clip_time (c.stop_wallclock, kW0, c.block_start, c.block_stop),
      c.clip);
  EXPECT_EQ (gst_recording_demux_block_reaches_stop (c.stop_wallclock, kW0, c.block_stop),
      (gboolean) c.reaches);
}

INSTANTIATE_TEST_SUITE_P (Demux, Clip,
    ::testing::Values (ClipCase{"no_stop", kNone, 2 * kS, 4 * kS, kNone, false},
        ClipCase{"inside", kW0 + 5500 * kMs, 4 * kS, 6 * kS, 1500 * kMs, true},
        ClipCase{"at_the_end", kW0 + 4 * kS, 2 * kS, 4 * kS, kNone, true},
        ClipCase{"later_block", kW0 + 5500 * kMs, 2 * kS, 4 * kS, kNone, false},
        // a stop before the block (its start lay in a hole): nothing of it plays
        ClipCase{"before", kW0 + 7 * kS, 9 * kS, 11 * kS, 0, true},
        ClipCase{"open_block", kW0 + 7 * kS, 5 * kS, kNone, 2 * kS, false}));

} // namespace
