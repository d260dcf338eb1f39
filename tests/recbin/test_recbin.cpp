// The recbin tool as users drive it: each test runs the built program as a
// process against its own index root and checks its output, its exit
// status, the index and the media files.
#include "mediautil.h"
#include "testutil.h"

#include <glib/gstdio.h>

#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using mediautil::Frame;
using mediautil::Track;
using testutil::TempRoot;

namespace {

/* ---- a minimal JSON reader: enough to check the tool's output ---- */

struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  const Json &operator[] (const std::string &key) const
  {
    static const Json none;
    auto it = members.find (key);
    return it == members.end () ? none : it->second;
  }
  const Json &operator[] (size_t i) const
  {
    static const Json none;
    return i < items.size () ? items[i] : none;
  }
  gint64 integer () const { return (gint64) std::llround (number); }
};

class JsonParser {
 public:
  explicit JsonParser (const std::string &text) : s_ (text) {}
  bool parse (Json *out)
  {
    return value (out) && (skip (), pos_ == s_.size ());
  }

 private:
  void skip ()
  {
    while (pos_ < s_.size () && g_ascii_isspace (s_[pos_]))
      pos_++;
  }
  bool literal (const char *word)
  {
    size_t n = strlen (word);
    if (s_.compare (pos_, n, word) != 0)
      return false;
    pos_ += n;
    return true;
  }
  bool string (std::string *out)
  {
    if (s_[pos_] != '"')
      return false;
    for (pos_++; pos_ < s_.size (); pos_++) {
      char c = s_[pos_];
      if (c == '"') {
        pos_++;
        return true;
      }
      if ((unsigned char) c < 0x20)
        return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (++pos_ >= s_.size ())
        return false;
      switch (s_[pos_]) {
        case '"': case '\\': case '/': *out += s_[pos_]; break;
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'u': {
          if (pos_ + 4 >= s_.size ())
            return false;
          gunichar u = (gunichar) strtoul (s_.substr (pos_ + 1, 4).c_str (), nullptr, 16);
          char utf8[8];
          out->append (utf8, g_unichar_to_utf8 (u, utf8));
          pos_ += 4;
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool value (Json *out)
  {
    skip ();
    if (pos_ >= s_.size ())
      return false;
    char c = s_[pos_];
    if (c == '{') {
      out->kind = Json::kObject;
      pos_++;
      skip ();
      if (s_[pos_] == '}')
        return ++pos_, true;
      for (;;) {
        skip ();
        std::string key;
        if (!string (&key))
          return false;
        skip ();
        if (s_[pos_++] != ':' || !value (&out->members[key]))
          return false;
        skip ();
        if (s_[pos_] == '}')
          return ++pos_, true;
        if (s_[pos_++] != ',')
          return false;
      }
    }
    if (c == '[') {
      out->kind = Json::kArray;
      pos_++;
      skip ();
      if (s_[pos_] == ']')
        return ++pos_, true;
      for (;;) {
        out->items.emplace_back ();
        if (!value (&out->items.back ()))
          return false;
        skip ();
        if (s_[pos_] == ']')
          return ++pos_, true;
        if (s_[pos_++] != ',')
          return false;
      }
    }
    if (c == '"')
      return out->kind = Json::kString, string (&out->text);
    if (literal ("null"))
      return true;
    if (literal ("true") || literal ("false"))
      return out->kind = Json::kBool, out->boolean = s_[pos_ - 1] == 'e' && s_[pos_ - 2] == 'u',
             true;
    char *end = nullptr;
    out->number = g_ascii_strtod (s_.c_str () + pos_, &end);
    if (end == s_.c_str () + pos_)
      return false;
    out->kind = Json::kNumber;
    pos_ = (size_t) (end - s_.c_str ());
    return true;
  }
  const std::string &s_;
  size_t pos_ = 0;
};

/* ---- the tool as a process ---- */

struct Result {
  int status = -1;  // exit status, 128 + signal when killed
  std::string out, err;
  std::vector<std::string> err_lines () const
  {
    std::vector<std::string> lines;
    gchar **split = g_strsplit (err.c_str (), "\n", -1);
    for (gchar **l = split; *l; l++)
      if (**l)
        lines.emplace_back (*l);
    g_strfreev (split);
    return lines;
  }
};

// A run of recbin or of a helper: started at once, read as it writes,
// never left running (a timeout kills it and fails the test).
class Process {
 public:
  explicit Process (std::vector<std::string> args, bool is_recbin = true)
  {
    if (is_recbin)
      args.insert (args.begin (), g_getenv ("RECBIN"));
    gchar **env = g_get_environ ();
    env = g_environ_setenv (env, "GST_PLUGIN_PATH", g_getenv ("RECBIN_PLUGIN_PATH"), TRUE);
    env = g_environ_setenv (env, "GST_REGISTRY", g_getenv ("RECBIN_REGISTRY"), TRUE);
    std::vector<gchar *> argv;
    for (auto &a : args)
      argv.push_back ((gchar *) a.c_str ());
    argv.push_back (nullptr);
    gint out = -1, err = -1;
    GError *error = nullptr;
    started_ = g_spawn_async_with_pipes (nullptr, argv.data (), env, G_SPAWN_DO_NOT_REAP_CHILD,
        nullptr, nullptr, &pid_, nullptr, &out, &err, &error);
    g_strfreev (env);
    if (!started_) {
      ADD_FAILURE () << "cannot start " << args[0] << ": " << error->message;
      g_clear_error (&error);
      return;
    }
    readers_.emplace_back ([this, out] { drain (out, &result_.out); });
    readers_.emplace_back ([this, err] { drain (err, &result_.err); });
  }
  ~Process ()
  {
    if (started_ && !reaped_)
      wait (0);
  }
  void signal (int sig)
  {
    if (started_ && !reaped_)
      kill (pid_, sig);
  }
  std::string out () const
  {
    std::lock_guard<std::mutex> guard (mutex_);
    return result_.out;
  }
  // Waits for the end at most @timeout, then kills it.
  Result wait (GstClockTime timeout)
  {
    if (!started_ || reaped_)
      return result_;
    int status = 0;
    bool ended = testutil::wait_until ([&] { return waitpid (pid_, &status, WNOHANG) == pid_; },
        timeout);
    if (!ended) {
      if (timeout > 0)
        ADD_FAILURE () << "still running after " << GST_TIME_AS_SECONDS (timeout) << " s";
      kill (pid_, SIGKILL);
      waitpid (pid_, &status, 0);
    }
    g_spawn_close_pid (pid_);
    reaped_ = true;
    for (auto &t : readers_)
      t.join ();
    std::lock_guard<std::mutex> guard (mutex_);
    result_.status = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    return result_;
  }

 private:
  void drain (int fd, std::string *into)
  {
    char buffer[4096];
    ssize_t n;
    while ((n = read (fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard<std::mutex> guard (mutex_);
      into->append (buffer, (size_t) n);
    }
    close (fd);
  }
  GPid pid_ = 0;
  bool started_ = false, reaped_ = false;
  mutable std::mutex mutex_;
  Result result_;
  std::vector<std::thread> readers_;
};

Result
recbin (std::vector<std::string> args, GstClockTime timeout = 60 * GST_SECOND)
{
  Process p (std::move (args));
  return p.wait (timeout);
}

std::string
describe (const Result &r)
{
  return "exit " + std::to_string (r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

Json
parse_output (const Result &r)
{
  Json json;
  EXPECT_TRUE (JsonParser (r.out).parse (&json)) << "not JSON:\n" << r.out;
  return json;
}

// The first of @names that is not installed, or "".
std::string
missing (const std::vector<const char *> &names)
{
  std::string name;
  return testutil::have_elements (names, &name) ? "" : name;
}

const std::vector<const char *> kRecordingElements = {"videotestsrc", "audiotestsrc",
    "vp8enc", "matroskamux", "matroskademux", "fakesink"};

// The frames of a recording in recording time, by media type: every
// block's file read on its own, shifted by the block's start.
std::map<std::string, std::vector<GstClockTime>>
recorded_frames (const Json &show)
{
  std::map<std::string, std::vector<GstClockTime>> frames;
  gint64 start = show["start_us"].integer ();
  for (const Json &b : show["blocks"].items) {
    std::vector<Track> tracks;
    std::string why;
    EXPECT_TRUE (mediautil::read_matroska (b["file"].text, &tracks, &why)) << why;
    GstClockTime offset = (GstClockTime) (b["start_us"].integer () - start) * GST_USECOND;
    for (const Track &t : tracks)
      for (const Frame &f : t.frames)
        frames[t.media_type].push_back (f.pts + offset);
  }
  return frames;
}

std::map<std::string, std::vector<GstClockTime>>
file_frames (const std::string &path)
{
  std::map<std::string, std::vector<GstClockTime>> frames;
  std::vector<Track> tracks;
  std::string why;
  EXPECT_TRUE (mediautil::read_matroska (path, &tracks, &why)) << path << ": " << why;
  for (const Track &t : tracks)
    for (const Frame &f : t.frames)
      frames[t.media_type].push_back (f.pts);
  return frames;
}

// Matroska keeps milliseconds; block starts add microseconds.
constexpr GstClockTime kTimeSlack = 2 * GST_MSECOND;

void
expect_same_frames (const std::map<std::string, std::vector<GstClockTime>> &want,
    const std::map<std::string, std::vector<GstClockTime>> &got)
{
  ASSERT_EQ (want.size (), got.size ());
  for (const auto &track : want) {
    SCOPED_TRACE (track.first);
    auto it = got.find (track.first);
    ASSERT_NE (it, got.end ());
    ASSERT_EQ (track.second.size (), it->second.size ());
    for (size_t i = 0; i < track.second.size (); i++)
      ASSERT_LE (std::abs (GST_CLOCK_DIFF (track.second[i], it->second[i])),
          (GstClockTimeDiff) kTimeSlack) << "frame " << i;
  }
}

// Records the test sources for @seconds with a block every second.
Json
record_test_sources (const std::string &id, const char *seconds)
{
  Result r = recbin ({"record", "--id", id, "--duration", seconds, "--split", "1"});
  EXPECT_EQ (r.status, 0) << describe (r);
  Result show = recbin ({"show", id, "--json"});
  EXPECT_EQ (show.status, 0) << describe (show);
  return parse_output (show);
}

// Plays and exports need the seeking of the playback bin for ranges; a
// bin without it is refused by the tool with a line that says so.
bool
seek_unsupported (const Result &r)
{
  return r.status == 1 && r.err.find ("seek") != std::string::npos;
}

std::string
temp_file (const TempRoot &root, const char *name)
{
  return root.path () + G_DIR_SEPARATOR_S + name;
}

/* ---- tests ---- */

// The main road: record, find it in the list and in show (text and JSON),
// export it, and find every recorded frame in the exported file at its
// time, with the recording's duration; play it to the end.
TEST (Recbin, RecordListShowExportPlay)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  Result rec = recbin ({"record", "--id", "road", "--duration", "4", "--split", "1"});
  ASSERT_EQ (rec.status, 0) << describe (rec);
  EXPECT_NE (rec.out.find ("  block 1 (id"), std::string::npos) << "blocks print as they close";

  Result list = recbin ({"list", "--json"});
  ASSERT_EQ (list.status, 0) << describe (list);
  Json listed = parse_output (list);
  ASSERT_EQ (listed["recordings"].items.size (), 1u) << list.out;
  const Json &row = listed["recordings"][0];
  EXPECT_EQ (row["id"].text, "road");
  EXPECT_EQ (row["state"].text, "finished");
  EXPECT_GE (row["blocks"].integer (), 2);
  EXPECT_GT (row["bytes"].integer (), 0);
  EXPECT_NEAR ((double) row["duration_us"].integer (), 4e6, 0.6e6);
  // the text names the same recording, with the stop as a time
  Result text = recbin ({"list", "--utc"});
  ASSERT_EQ (text.status, 0);
  EXPECT_NE (text.out.find ("road"), std::string::npos);
  EXPECT_NE (text.out.find (row["stop"].text.substr (0, 19)), std::string::npos) << text.out;

  Result show = recbin ({"show", "road", "--json", "--utc"});
  ASSERT_EQ (show.status, 0) << describe (show);
  Json rec_json = parse_output (show);
  EXPECT_EQ (rec_json["sources"][0].text, "test");
  EXPECT_EQ (rec_json["triggers"][0]["type"].text, "continuous");
  ASSERT_EQ (rec_json["streams"].items.size (), 2u);
  EXPECT_EQ (rec_json["streams"][0]["mime_type"].text, "video/x-vp8");
  EXPECT_EQ (rec_json["streams"][0]["width"].integer (), 640);
  EXPECT_EQ (rec_json["streams"][1]["samplerate"].integer (), 48000);
  const Json &blocks = rec_json["blocks"];
  ASSERT_EQ ((gint64) blocks.items.size (), row["blocks"].integer ());
  EXPECT_EQ (blocks[0]["start_us"].integer (), rec_json["start_us"].integer ());
  EXPECT_EQ (blocks.items.back ()["stop_us"].integer (), rec_json["stop_us"].integer ());
  EXPECT_EQ (g_str_has_suffix (rec_json["start"].text.c_str (), "Z"), TRUE)
      << "--utc: " << rec_json["start"].text;
  Result show_text = recbin ({"show", "road"});
  ASSERT_EQ (show_text.status, 0);
  EXPECT_NE (show_text.out.find (blocks[0]["file"].text), std::string::npos) << show_text.out;

  std::string out = temp_file (root, "road.mkv");
  Result exported = recbin ({"export", "road", out});
  ASSERT_EQ (exported.status, 0) << describe (exported);
  expect_same_frames (recorded_frames (rec_json), file_frames (out));
  if (testutil::have_program ("gst-discoverer-1.0")) {
    auto found = mediautil::discover ({out});
    ASSERT_TRUE (found[0].ok) << found[0].output;
    EXPECT_NEAR ((double) found[0].duration, (double) rec_json["duration_us"].integer () * 1e3,
        100e6);
  }

  Result played = recbin ({"play", "road", "--sink", "fake", "--fast"});
  ASSERT_EQ (played.status, 0) << describe (played);
  EXPECT_NE (played.out.find ("played 0:00:00.000 to 0:00:0"), std::string::npos) << played.out;
}

// A file URI: H.264 is recorded as it comes (no re-encoding), so the
// blocks hold the clip's frames, and the export gives them back; MP3, which
// the recording does not keep as it is, is re-encoded to Opus.
TEST (Recbin, RecordsAFileUriWithoutReencoding)
{
  std::string absent = missing ({"videotestsrc", "x264enc", "h264parse", "mp4mux", "qtdemux",
      "matroskamux", "matroskademux", "urisourcebin", "parsebin"});
  if (!absent.empty ())
    GTEST_SKIP () << "no element " << absent;
  TempRoot root;
  std::string clip = temp_file (root, "clip.mp4");
  GError *error = nullptr;
  bool mp3 = missing ({"audiotestsrc", "lamemp3enc", "mpg123audiodec", "opusenc"}).empty ();
  std::string launch = "videotestsrc num-buffers=75 ! video/x-raw,width=320,height=240,"
      "framerate=25/1 ! x264enc key-int-max=25 tune=zerolatency ! h264parse ! mp4mux name=m"
      " ! filesink location=" + clip;
  if (mp3)
    launch += " audiotestsrc num-buffers=140 ! audio/x-raw,rate=48000,channels=2 ! lamemp3enc"
        " ! m.";
  GstElement *maker = gst_parse_launch (launch.c_str (), &error);
  ASSERT_NE (maker, nullptr) << error->message;
  gst_element_set_state (maker, GST_STATE_PLAYING);
  auto done = testutil::run_until_eos (maker, GST_MESSAGE_ERROR);
  bool made = !done.empty () && GST_MESSAGE_TYPE (done.back ()) == GST_MESSAGE_EOS;
  testutil::free_messages (done);
  ASSERT_TRUE (testutil::set_state_within (maker, GST_STATE_NULL));
  gst_object_unref (maker);
  ASSERT_TRUE (made) << "cannot make the clip";

  gchar *uri = gst_filename_to_uri (clip.c_str (), nullptr);
  Result rec = recbin ({"record", "--id", "clip", "--uri", uri, "--split", "1"});
  g_free (uri);
  ASSERT_EQ (rec.status, 0) << describe (rec);
  EXPECT_NE (rec.out.find ("video/x-h264: recorded as it comes"), std::string::npos) << rec.out;
  Json show = parse_output (recbin ({"show", "clip", "--json"}));
  ASSERT_GE (show["streams"].items.size (), 1u);
  EXPECT_EQ (show["streams"][0]["mime_type"].text, "video/x-h264");
  EXPECT_GE (show["blocks"].items.size (), 2u) << "a keyframe every second splits the clip";
  auto recorded = recorded_frames (show);
  const auto &video = recorded["video/x-h264"];
  ASSERT_EQ (video.size (), 75u) << "every frame of the clip";
  for (size_t i = 0; i < 75; i++)
    ASSERT_LE (std::abs (GST_CLOCK_DIFF (video[i], i * 40 * GST_MSECOND)),
        (GstClockTimeDiff) kTimeSlack) << "frame " << i;
  if (mp3) {
    EXPECT_NE (rec.out.find ("audio/mpeg: Matroska does not keep it as it comes; re-encoded to "
        "Opus"), std::string::npos) << rec.out;
    EXPECT_GT (recorded["audio/x-opus"].size (), 100u) << "about 3 s of Opus in 20 ms frames";
  }

  std::string out = temp_file (root, "clip.mkv");
  Result exported = recbin ({"export", "clip", out});
  ASSERT_EQ (exported.status, 0) << describe (exported);
  expect_same_frames (recorded, file_frames (out));
}

// A live RTSP source on the loopback: the served H.264 lands in the blocks
// as it is.
TEST (Recbin, RecordsAnRtspStreamWithoutReencoding)
{
  const char *serve = g_getenv ("RECBIN_RTSP_SERVE");
  if (!serve || !*serve)
    GTEST_SKIP () << "built without the RTSP server library (libgstrtspserver-1.0-dev)";
  std::string absent = missing ({"videotestsrc", "x264enc", "rtph264pay", "rtspsrc",
      "rtph264depay", "h264parse", "matroskamux", "matroskademux"});
  if (!absent.empty ())
    GTEST_SKIP () << "no element " << absent;
  TempRoot root;
  Process server ({serve, "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,"
      "framerate=25/1 ! x264enc tune=zerolatency key-int-max=25 ! rtph264pay name=pay0 pt=96 )"},
      false);
  int port = 0;
  ASSERT_TRUE (testutil::wait_until ([&] {
    return sscanf (server.out ().c_str (), "port %d", &port) == 1;
  })) << "the server does not listen";
  std::string uri = "rtsp://127.0.0.1:" + std::to_string (port) + "/test";
  Result rec = recbin ({"record", "--id", "rtsp", "--uri", uri, "--duration", "4", "--split",
      "1"});
  ASSERT_EQ (rec.status, 0) << describe (rec);
  EXPECT_NE (rec.out.find ("video/x-h264: recorded as it comes"), std::string::npos) << rec.out;
  Json show = parse_output (recbin ({"show", "rtsp", "--json"}));
  EXPECT_EQ (show["sources"][0].text, uri);
  ASSERT_EQ (show["streams"].items.size (), 1u);
  EXPECT_EQ (show["streams"][0]["mime_type"].text, "video/x-h264");
  auto recorded = recorded_frames (show);
  ASSERT_EQ (recorded.count ("video/x-h264"), 1u);
  // 25 frames a second, less the source's setup and its jitter buffer's
  // latency out of the 4 s
  EXPECT_GE (recorded["video/x-h264"].size (), 25u);
  server.signal (SIGTERM);
}

// The ways a recording ends from outside: a stop request from another
// process (its reason decides the exit status) and the signals.  Each
// leaves a finished entry whose blocks all play.
struct EndCase {
  const char *name;
  const char *reason;  // a stop request, or nullptr for the signal
  int sig;
  int status;
};

class RecordEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P (RecordEnds, FinishesTheEntryQuickly)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  const EndCase &c = GetParam ();
  TempRoot root;
  Process rec ({"record", "--id", "ends", "--split", "1"});
  ASSERT_TRUE (testutil::wait_until ([] {
    return mediautil::read_recording ("ends").blocks.size () >= 1;
  })) << "the recording does not start";
  g_usleep (1500 * 1000);
  gint64 asked = g_get_monotonic_time ();
  if (c.reason) {
    Result stop = recbin ({"stop", "ends", "--reason", c.reason});
    ASSERT_EQ (stop.status, 0) << describe (stop);
  } else {
    rec.signal (c.sig);
  }
  Result r = rec.wait (10 * GST_SECOND);
  double took = (double) (g_get_monotonic_time () - asked) / 1e6;
  EXPECT_EQ (r.status, c.status) << describe (r);
  EXPECT_LT (took, 3.0) << "the recording ended " << took << " s after it was asked";
  if (c.status != 0) {
    EXPECT_EQ (r.err_lines ().size (), 1u) << r.err;
  }

  Json show = parse_output (recbin ({"show", "ends", "--json"}));
  EXPECT_EQ (show["state"].text, "finished");
  for (const Json &b : show["blocks"].items) {
    EXPECT_TRUE (b["stop_us"].kind == Json::kNumber) << "block " << b["id"].text << " is open";
    std::vector<Track> tracks;
    std::string why;
    EXPECT_TRUE (mediautil::read_matroska (b["file"].text, &tracks, &why)) << why;
  }
  Result played = recbin ({"play", "ends", "--sink", "fake", "--fast"});
  EXPECT_EQ (played.status, 0) << describe (played);
}

INSTANTIATE_TEST_SUITE_P (Recbin, RecordEnds, ::testing::Values (
    EndCase{"StopNormal", "normal", 0, 0},
    EndCase{"StopImmediate", "immediate", 0, 0},
    EndCase{"StopError", "error", 0, 1},
    EndCase{"Sigint", nullptr, SIGINT, 0},
    EndCase{"Sigterm", nullptr, SIGTERM, 0}),
    [] (const ::testing::TestParamInfo<EndCase> &info) { return std::string (info.param.name); });

// A recorder that is killed leaves its recording open: list tells it from
// one being written, and repair closes it at its last whole frame.
TEST (Recbin, KilledRecorderIsLeftOpenUntilRepair)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  Process rec ({"record", "--id", "killed", "--split", "1"});
  ASSERT_TRUE (testutil::wait_until ([] {
    return mediautil::read_recording ("killed").blocks.size () >= 2;
  })) << "the recording does not get to its second block";
  Json running = parse_output (recbin ({"list", "--json"}));
  EXPECT_EQ (running["recordings"][0]["state"].text, "recording");
  rec.signal (SIGKILL);
  rec.wait (10 * GST_SECOND);

  Json left = parse_output (recbin ({"list", "--json"}));
  EXPECT_EQ (left["recordings"][0]["state"].text, "left-open");
  EXPECT_EQ (left["recordings"][0]["stop_us"].kind, Json::kNull);
  EXPECT_NE (recbin ({"list"}).out.find ("left open"), std::string::npos);
  Result repair = recbin ({"repair"});
  ASSERT_EQ (repair.status, 0) << describe (repair);
  EXPECT_NE (repair.out.find ("closed 1 recording left open"), std::string::npos) << repair.out;
  Json show = parse_output (recbin ({"show", "killed", "--json"}));
  EXPECT_EQ (show["state"].text, "finished");
  EXPECT_EQ (show["blocks"].items.back ()["stop_us"].integer (), show["stop_us"].integer ());
  Result played = recbin ({"play", "killed", "--sink", "fake", "--fast"});
  EXPECT_EQ (played.status, 0) << describe (played);
}

// A range plays and exports exactly: its first and last frames at --from
// and --to, the export holding the recorded frames of the range only.
TEST (Recbin, RangeOfPlayAndExport)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  Json show = record_test_sources ("range", "5");
  Result played = recbin ({"play", "range", "--sink", "fake", "--fast", "--from", "1.5",
      "--to", "0:00:03.500"});
  if (seek_unsupported (played))
    GTEST_SKIP () << "the playback bin does not seek yet: " << played.err;
  ASSERT_EQ (played.status, 0) << describe (played);
  EXPECT_NE (played.out.find ("played 0:00:01.5"), std::string::npos) << played.out;
  EXPECT_NE (played.out.find ("to 0:00:03.5"), std::string::npos) << played.out;

  std::string out = temp_file (root, "range.mkv");
  Result exported = recbin ({"export", "range", out, "--from", "1.5", "--to", "3.5"});
  ASSERT_EQ (exported.status, 0) << describe (exported);
  auto want = recorded_frames (show);
  for (auto &track : want) {
    std::vector<GstClockTime> in_range;
    for (GstClockTime t : track.second)
      if (t >= 1500 * GST_MSECOND && t < 3500 * GST_MSECOND)
        in_range.push_back (t - 1500 * GST_MSECOND);
    track.second = in_range;
  }
  expect_same_frames (want, file_frames (out));
}

// Bad input: one clear line on stderr and the exit status, for each.
TEST (Recbin, BadInputGetsOneLineAndItsStatus)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  Result made = recbin ({"record", "--id", "there", "--duration", "1"});
  ASSERT_EQ (made.status, 0) << describe (made);
  std::string existing = temp_file (root, "existing.mkv");
  ASSERT_TRUE (g_file_set_contents (existing.c_str (), "keep", -1, nullptr));
  std::string missing_uri = "file://" + temp_file (root, "missing.mkv");

  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
    {{"frobnicate"}, 2, "unknown command"},
    {{"show"}, 2, "ID is missing"},
    {{"show", "nobody"}, 1, "no recording 'nobody'"},
    {{"show", "\xff"}, 2, "bad recording id"},
    {{"show", "there", "--disk", "nodisk"}, 1, "no disk 'nodisk'"},
    {{"list", "--disk", "../outside"}, 2, "bad disk id"},
    {{"play", "there", "--from", "abc"}, 2, "bad time 'abc'"},
    {{"play", "there", "--from", "1:75"}, 2, "bad time"},
    {{"export", "there", "x.mkv", "--from", "3", "--to", "1"}, 2, "is not after"},
    {{"play", "there", "--from", "600", "--sink", "fake"}, 1, "not before the recording's end"},
    {{"play", "nobody", "--sink", "fake"}, 1, "no recording 'nobody'"},
    {{"export", "there", existing}, 1, "exists; --force"},
    {{"export", "there", "/dev/full", "--force"}, 1, "No space left"},
    {{"record", "--id", "there", "--duration", "1"}, 1, "has a recording 'there' already"},
    {{"record", "--id", "", "--duration", "1"}, 2, "bad recording id"},
    {{"record", "--uri", missing_uri, "--duration", "1"}, 1, "cannot record from"},
    {{"record", "--uri", "no such thing", "--duration", "1"}, 1, "not a URI"},
    {{"record", "--duration", "-3"}, 2, "bad --duration"},
    {{"stop", "there", "--reason", "whim"}, 2, "bad reason"},
    {{"stop", "nobody"}, 1, "no recording 'nobody'"},
  };
  for (const Case &c : cases) {
    std::string line;
    for (auto &a : c.args)
      line += a + " ";
    SCOPED_TRACE (line);
    Result r = recbin (c.args, 30 * GST_SECOND);
    EXPECT_EQ (r.status, c.status) << describe (r);
    auto lines = r.err_lines ();
    ASSERT_EQ (lines.size (), 1u) << r.err;
    EXPECT_NE (lines[0].find (c.says), std::string::npos) << lines[0];
    EXPECT_EQ (lines[0].find ("CRITICAL"), std::string::npos) << lines[0];
  }
  gchar *kept = nullptr;
  ASSERT_TRUE (g_file_get_contents (existing.c_str (), &kept, nullptr, nullptr));
  EXPECT_STREQ (kept, "keep") << "a refused export leaves the file alone";
  g_free (kept);
  // no half-written export is left behind, and the recording still plays
  GDir *dir = g_dir_open (root.path ().c_str (), 0, nullptr);
  for (const gchar *name; (name = g_dir_read_name (dir));)
    EXPECT_FALSE (g_str_has_prefix (name, "existing.mkv.")) << name;
  g_dir_close (dir);
  Result played = recbin ({"play", "there", "--sink", "fake", "--fast"});
  EXPECT_EQ (played.status, 0) << describe (played);
}

}  // namespace
