// A live recorder killed at random moments, a block every second: the index
// stays whole, every closed block is whole, and the open block holds the
// media up to half a second before the kill; the repair then closes the
// recording there.
#include "gstrecindexadaptor.h"
#include "mediautil.h"
#include "testutil.h"

#include <glib/gstdio.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using mediautil::Frame;
using testutil::TempRoot;

namespace {

// Bounds two measurements: the media handed to the recording bin but absent from the files, and
// the distance of the repaired stop from the last frame fed.
constexpr GstClockTime kLossBound = 500 * GST_MSECOND;

// One run of the recorder, with what it printed.
class Recorder {
 public:
  // Starts the program with only its standard output piped, and leaves a thread parsing that pipe.
  // On a failed start no thread exists and started_ stays false, so the destructor has nothing to
  // kill or join.
  explicit Recorder (const std::string &id)
  {
    const char *program = g_getenv ("CRASH_RECORDER");
    gchar **env = g_get_environ ();
    env = g_environ_setenv (env, "GST_PLUGIN_PATH", g_getenv ("CRASH_RECORDER_PLUGIN_PATH"), TRUE);
    // The recorder scans a plugin path of its own, so it gets a registry file of its own beside
    // the test's.
    env = g_environ_setenv (env, "GST_REGISTRY",
        (std::string (g_getenv ("GST_REGISTRY")) + ".recorder").c_str (), TRUE);
    const gchar *argv[] = {program, id.c_str (), nullptr};
    gint out = -1;
    GError *error = nullptr;
    // DO_NOT_REAP_CHILD leaves the exit status for the waitpid in kill_now.
    started_ = g_spawn_async_with_pipes (nullptr, (gchar **) argv, env, G_SPAWN_DO_NOT_REAP_CHILD,
        nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error);
    g_strfreev (env);
    if (!started_) {
      ADD_FAILURE () << "cannot start the recorder: " << error->message;
      g_clear_error (&error);
      return;
    }
    reader_ = std::thread ([this, out] { read_lines (out); });
  }
  ~Recorder ()
  {
    // Kill before joining: the reader returns only at end of file, which comes when the process
    // dies and its end of the pipe closes.
    if (started_ && !reaped_)
      kill_now ();
    if (reader_.joinable ())
      reader_.join ();
  }
  // SIGKILL cannot be caught, so the recorder closes nothing. Once waitpid returns, the process is
  // gone and writes no more; reaped_ keeps the destructor from signalling a pid that may by then
  // belong to another process.
  void kill_now ()
  {
    kill (pid_, SIGKILL);
    int status;
    waitpid (pid_, &status, 0);
    g_spawn_close_pid (pid_);
    reaped_ = true;
  }
  GstClockTime offset () const { return offset_; }
  GstClockTime last_fed () const { return last_fed_; }

 private:
  void read_lines (int fd)
  {
    FILE *in = fdopen (fd, "r");
    char line[128];
    guint64 value;
    while (fgets (line, sizeof line, in)) {
      // Buffers arrive in decode order, so with B-frames the times can step back: after 0, 120, 40
      // ms the value stays 120. GST_CLOCK_TIME_NONE is the largest guint64 and would win every
      // max, hence it counts as 0.
      if (sscanf (line, "offset %" G_GUINT64_FORMAT, &value) == 1)
        offset_ = value;
      else if (sscanf (line, "fed %" G_GUINT64_FORMAT, &value) == 1)
        last_fed_ =
            std::max<GstClockTime> (last_fed_ == GST_CLOCK_TIME_NONE ? 0 : last_fed_.load (),
                value);
    }
    fclose (in);
  }
  GPid pid_ = 0;
  bool started_ = false, reaped_ = false;
  std::thread reader_;
  // Written by the reader thread while the test's thread may read them; NONE means that no such
  // line has been parsed.
  std::atomic<GstClockTime> offset_{GST_CLOCK_TIME_NONE}, last_fed_{GST_CLOCK_TIME_NONE};
};

GstClockTimeDiff
off_by (GstClockTime a, GstClockTime b)
{
  return std::abs (GST_CLOCK_DIFF (a, b));
}

std::string
ms (GstClockTimeDiff t)
{
  return std::to_string (t / (double) GST_MSECOND) + " ms";
}

// Each run kills one recorder, examines the index and files as the kill left them, measures the
// loss, then repairs and examines them again. The checks before the repair must stay ahead of it,
// since it changes what they look at.
TEST (Crash, KilledRecorderLosesAtMostHalfASecondAndIsRepairedThere)
{
  if (!testutil::have_elements ({"videotestsrc", "audiotestsrc", "matroskademux"})
      || !(testutil::have_elements ({"x264enc"}) || testutil::have_elements ({"vp8enc"})))
    GTEST_SKIP () << "the test sources, an encoder or the Matroska demuxer are missing";
  TempRoot root;
  // The fixed seed repeats the same delays; where in the recording each one falls still depends on
  // how fast the recorder starts.
  std::mt19937 random (20261223);
  std::uniform_int_distribution<int> moment_ms (800, 4000);
  int recorded = 0;
  GstClockTimeDiff worst = 0;
  for (int run = 0; run < 20; run++) {
    std::string id = "kill-" + std::to_string (run);
    SCOPED_TRACE (id);
    GstClockTime fed, offset;
    {
      Recorder recorder (id);
      // an instrumented recorder takes longer to start
      int extra_ms = g_getenv ("TESTUTIL_SANITIZED") ? 1500 : 0;
      // The delay counts from the spawn, so startup time uses up part of it.
      g_usleep ((gulong) (moment_ms (random) + extra_ms) * 1000);
      recorder.kill_now ();
      fed = recorder.last_fed ();
      offset = recorder.offset ();
    }
    std::string index = root.path () + "/DefaultDiskId/index.sqlite";
    if (!g_file_test (index.c_str (), G_FILE_TEST_EXISTS))
      continue; // killed before the index was opened
    auto check = mediautil::query_index (root.path (), "DefaultDiskId", "PRAGMA integrity_check");
    ASSERT_EQ (check, (std::vector<std::vector<std::string> >{{"ok"}}));
    mediautil::Recording rec = mediautil::read_recording (id.c_str ());
    if (!rec.found || !GST_CLOCK_TIME_IS_VALID (fed))
      continue; // killed before the recording started
    recorded++;
    ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (offset));
    ASSERT_FALSE (rec.blocks.empty ());

    // Running time at which the last video frame in the files ends. Frame times count from their
    // block's start, which is epoch time: a frame at 360 ms lasting 40 ms, in a block starting at
    // offset + 2 s, ends at 2.4 s.
    GstClockTime recorded_end = 0;
    for (size_t i = 0; i < rec.blocks.size (); i++) {
      const auto &b = rec.blocks[i];
      std::vector<mediautil::Track> tracks;
      std::string why;
      bool whole = mediautil::read_matroska (b.file, &tracks, &why);
      // Only a closed block must read without error; the open one may break off anywhere, and the
      // frames read from it still count below.
      if (GST_CLOCK_TIME_IS_VALID (b.stop)) {
        EXPECT_TRUE (whole) << "closed block " << i << ": " << why;
      } else {
        EXPECT_EQ (i + 1, rec.blocks.size ()) << "only the last block is open";
      }
      for (const auto &t : tracks)
        if (t.media_type.rfind ("video/", 0) == 0)
          for (const Frame &f : t.frames)
            recorded_end = std::max (recorded_end, f.pts + f.duration + b.start - offset);
    }
    // GST_CLOCK_DIFF is second minus first: fed to 3.00 s with files to 2.72 s loses 280 ms. It is
    // negative when the last frame fed was written, as recorded_end includes that frame's
    // duration.
    GstClockTimeDiff lost = GST_CLOCK_DIFF (recorded_end, fed);
    worst = std::max (worst, lost);
    std::printf ("[ kill     ] %s: fed to %.3f s, in the files to %.3f s, %zu blocks\n",
        id.c_str (), fed / 1e9, recorded_end / 1e9, rec.blocks.size ());
    EXPECT_LE (lost, (GstClockTimeDiff) kLossBound) << "lost " << ms (lost);

    // the repair closes it at its last whole frame; every block left plays
    EXPECT_EQ (gst_rec_index_adaptor_repair_dead_recordings (nullptr), 1u);
    // Read again, because rec still holds the state before the repair.
    rec = mediautil::read_recording (id.c_str ());
    ASSERT_TRUE (rec.found);
    ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (rec.stop)) << "still open after the repair";
    if (recorded_end == 0) {
      // killed before a whole frame reached the file: nothing to list
      EXPECT_TRUE (rec.blocks.empty ());
      continue;
    }
    ASSERT_FALSE (rec.blocks.empty ()) << "the repair dropped the frames in the files";
    // Checked in both directions: a stop too far past the last frame fed fails as well as one too
    // early.
    EXPECT_LE (off_by (rec.stop - offset, fed), (GstClockTimeDiff) kLossBound)
        << "closed at " << rec.stop - offset << " for a kill after " << fed;
    for (size_t i = 0; i < rec.blocks.size (); i++) {
      const auto &b = rec.blocks[i];
      EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (b.stop)) << "block " << i;
      GStatBuf st;
      ASSERT_EQ (g_stat (b.file.c_str (), &st), 0) << b.file;
      EXPECT_GT (st.st_size, 0) << "an empty block is listed: " << b.file;
      std::vector<mediautil::Track> tracks;
      std::string why;
      EXPECT_TRUE (mediautil::read_matroska (b.file, &tracks, &why)) << b.file << ": " << why;
    }
    EXPECT_EQ (rec.blocks.back ().stop, rec.stop);
  }
  std::printf ("[ kill     ] %d of 20 runs had started recording; worst loss %s\n", recorded,
      ms (worst).c_str ());
  // Runs killed too early skip the checks above, so without this floor the test could pass having
  // examined nothing.
  EXPECT_GE (recorded, 15) << "the recorder hardly ever got going";
}

} // namespace
