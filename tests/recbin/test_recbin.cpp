// The recbin tool as users drive it: each test runs the built program as a
// process against its own index root and checks its output, its exit
// status, the index and the media files.
#include "mediautil.h"
#include "recfixture.h"
#include "testutil.h"

#include <strandel.h>

#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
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
  bool parse (Json *out) { return value (out) && (skip (), pos_ == s_.size ()); }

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
        case '"':
        case '\\':
        case '/':
          *out += s_[pos_];
          break;
        case 'n':
          *out += '\n';
          break;
        case 't':
          *out += '\t';
          break;
        case 'r':
          *out += '\r';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'u': {
          if (pos_ + 4 >= s_.size ())
            return false;
          gunichar u = (gunichar) strtoul (s_.substr (pos_ + 1, 4).c_str (), nullptr, 16);
          char utf8[8];
          out->append (utf8, g_unichar_to_utf8 (u, utf8));
          pos_ += 4;
          break;
        }
        default:
          return false;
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
  int status = -1; // exit status, 128 + signal when killed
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
using Env = std::vector<std::pair<std::string, std::string> >;

class Process {
 public:
  // @extra: variables set for this run only
  explicit Process (std::vector<std::string> args, bool is_recbin = true, const Env &extra = {})
  {
    if (is_recbin)
      args.insert (args.begin (), g_getenv ("RECBIN"));
    gchar **env = g_get_environ ();
    env = g_environ_setenv (env, "GST_PLUGIN_PATH", g_getenv ("RECBIN_PLUGIN_PATH"), TRUE);
    env = g_environ_setenv (env, "GST_REGISTRY", g_getenv ("RECBIN_REGISTRY"), TRUE);
    for (const auto &[name, value] : extra)
      env = g_environ_setenv (env, name.c_str (), value.c_str (), TRUE);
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
  std::string err () const
  {
    std::lock_guard<std::mutex> guard (mutex_);
    return result_.err;
  }
  // Waits for the end at most @timeout, then kills it.
  Result wait (GstClockTime timeout)
  {
    if (!started_ || reaped_)
      return result_;
    int status = 0;
    bool ended =
        testutil::wait_until ([&] { return waitpid (pid_, &status, WNOHANG) == pid_; }, timeout);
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
recbin (std::vector<std::string> args, GstClockTime timeout = 60 * GST_SECOND,
    const Env &extra = {})
{
  Process p (std::move (args), true, extra);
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

const std::vector<const char *> kRecordingElements = {"videotestsrc", "audiotestsrc", "vp8enc",
    "matroskamux", "matroskademux", "fakesink"};

// The frames of a recording in recording time, by media type: every
// block's file read on its own, shifted by the block's start.
std::map<std::string, std::vector<GstClockTime> >
recorded_frames (const Json &show)
{
  std::map<std::string, std::vector<GstClockTime> > frames;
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

std::map<std::string, std::vector<GstClockTime> >
file_frames (const std::string &path)
{
  std::map<std::string, std::vector<GstClockTime> > frames;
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
expect_same_frames (const std::map<std::string, std::vector<GstClockTime> > &want,
    const std::map<std::string, std::vector<GstClockTime> > &got)
{
  ASSERT_EQ (want.size (), got.size ());
  for (const auto &track : want) {
    SCOPED_TRACE (track.first);
    auto it = got.find (track.first);
    ASSERT_NE (it, got.end ());
    ASSERT_EQ (track.second.size (), it->second.size ());
    for (size_t i = 0; i < track.second.size (); i++)
      ASSERT_LE (std::abs (GST_CLOCK_DIFF (track.second[i], it->second[i])),
          (GstClockTimeDiff) kTimeSlack)
          << "frame " << i;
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

// A time as recbin prints it, H:MM:SS.mmm, at the start of @text.
GstClockTime
printed_time (const char *text)
{
  unsigned h, m, s, ms;
  if (!text || sscanf (text, "%u:%u:%u.%u", &h, &m, &s, &ms) != 4)
    return GST_CLOCK_TIME_NONE;
  return ((GstClockTime) h * 3600 + m * 60 + s) * GST_SECOND + ms * GST_MSECOND;
}

// The range an export says it wrote: "exported A to B of ...".
GstClockTime
written_start (const Result &r)
{
  size_t at = r.out.find ("exported ");
  return at == std::string::npos ? GST_CLOCK_TIME_NONE : printed_time (r.out.c_str () + at + 9);
}

GstClockTime
written_stop (const Result &r)
{
  size_t at = r.out.find ("exported ");
  size_t to = at == std::string::npos ? at : r.out.find (" to ", at);
  return to == std::string::npos ? GST_CLOCK_TIME_NONE : printed_time (r.out.c_str () + to + 4);
}

// Why the RTSP tests cannot run here, or "".
std::string
rtsp_unavailable ()
{
  const char *serve = g_getenv ("RECBIN_RTSP_SERVE");
  if (!serve || !*serve)
    return "built without the RTSP server library (libgstrtspserver-1.0-dev)";
  std::string absent = missing ({"videotestsrc", "x264enc", "rtph264pay", "rtspsrc", "rtph264depay",
      "h264parse", "matroskamux", "matroskademux"});
  return absent.empty () ? "" : "no element " + absent;
}

// The helper RTSP server on the loopback: live 320x240 H.264 at 25 fps
// with a keyframe every second, at rtsp://127.0.0.1:PORT/test.
class RtspServer {
 public:
  // On a free port; or on @port, where a client that lost the server
  // finds it again.
  bool start (int port = 0)
  {
    std::vector<std::string> args{g_getenv ("RECBIN_RTSP_SERVE")};
    if (port)
      args.insert (args.end (), {"--port", std::to_string (port)});
    args.push_back (
        "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,"
        "framerate=25/1 ! x264enc tune=zerolatency key-int-max=25 ! rtph264pay name=pay0 pt=96 )");
    process_.reset (new Process (args, false));
    return testutil::wait_until (
        [&] { return sscanf (process_->out ().c_str (), "port %d", &port_) == 1; });
  }
  // Still there, connections open, but sending nothing, as behind a
  // pulled cable.
  void freeze ()
  {
    if (process_)
      process_->signal (SIGSTOP);
  }
  // Gone as a server that dies is: its connections close.
  void stop ()
  {
    if (!process_)
      return;
    process_->signal (SIGCONT);
    process_->signal (SIGTERM);
    process_->wait (10 * GST_SECOND);
    process_.reset ();
  }
  ~RtspServer () { stop (); }
  int port () const { return port_; }
  std::string uri () const { return "rtsp://127.0.0.1:" + std::to_string (port_) + "/test"; }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// Waits until @id has at least @blocks blocks in the index.
bool
wait_for_blocks (const char *id, size_t blocks, GstClockTime timeout = 20 * GST_SECOND)
{
  return testutil::
      wait_until ([&] { return mediautil::read_recording (id).blocks.size () >= blocks; }, timeout);
}

// A recording that a lost source ended: finished at its last frame (its
// stop neither before the last frame's start nor a frame past its end),
// and played and exported whole.  Its show.
Json
expect_finished_at_last_frame (const TempRoot &root, const std::string &id)
{
  SCOPED_TRACE (id);
  Json show = parse_output (recbin ({"show", id, "--json"}));
  EXPECT_EQ (show["state"].text, "finished");
  EXPECT_EQ (show["blocks"].items.back ()["stop_us"].integer (), show["stop_us"].integer ());
  auto recorded = recorded_frames (show);
  const auto &video = recorded["video/x-h264"];
  EXPECT_GE (video.size (), 25u) << "a second of video at least";
  if (video.empty ())
    return show;
  GstClockTime stop =
      (GstClockTime) (show["stop_us"].integer () - show["start_us"].integer ()) * GST_USECOND;
  GstClockTime last = *std::max_element (video.begin (), video.end ());
  EXPECT_LE (last, stop + kTimeSlack);
  EXPECT_LE (stop, last + 40 * GST_MSECOND + kTimeSlack);
  Result played = recbin ({"play", id, "--sink", "fake", "--fast"});
  EXPECT_EQ (played.status, 0) << describe (played);
  std::string out = temp_file (root, (id + ".mkv").c_str ());
  Result exported = recbin ({"export", id, out});
  EXPECT_EQ (exported.status, 0) << describe (exported);
  if (exported.status == 0)
    expect_same_frames (recorded, file_frames (out));
  return show;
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

// A file URI: H.264 and MP3 are recorded as they come (no re-encoding), so
// the blocks hold the clip's frames, and the export gives them back.
TEST (Recbin, RecordsAFileUriWithoutReencoding)
{
  std::string absent = missing ({"videotestsrc", "x264enc", "h264parse", "mp4mux", "qtdemux",
      "matroskamux", "matroskademux", "urisourcebin", "parsebin"});
  if (!absent.empty ())
    GTEST_SKIP () << "no element " << absent;
  TempRoot root;
  std::string clip = temp_file (root, "clip.mp4");
  GError *error = nullptr;
  bool mp3 = missing ({"audiotestsrc", "lamemp3enc", "mpegaudioparse"}).empty ();
  std::string launch =
      "videotestsrc num-buffers=75 ! video/x-raw,width=320,height=240,"
      "framerate=25/1 ! x264enc key-int-max=25 tune=zerolatency ! h264parse ! mp4mux name=m"
      " ! filesink location="
      + clip;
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
        (GstClockTimeDiff) kTimeSlack)
        << "frame " << i;
  if (mp3) {
    EXPECT_NE (rec.out.find ("audio/mpeg: recorded as it comes"), std::string::npos) << rec.out;
    EXPECT_EQ (rec.out.find ("re-encoded"), std::string::npos) << rec.out;
    // 140 buffers of 1024 samples at 48 kHz, in frames of 1152
    EXPECT_GT (recorded["audio/mpeg"].size (), 120u) << "about 3 s of MP3";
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
  std::string unavailable = rtsp_unavailable ();
  if (!unavailable.empty ())
    GTEST_SKIP () << unavailable;
  TempRoot root;
  RtspServer server;
  ASSERT_TRUE (server.start ()) << "the server does not listen";
  std::string uri = server.uri ();
  Result rec = recbin ({"record", "--id", "rtsp", "--uri", uri, "--duration", "4", "--split", "1"});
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
}

// The camera goes for 5 s and comes back where it was: one recording up
// to the drop, finished at its last frame, and one from a little after
// the return, each whole; the time between is the gap between them.  The
// second takes the next id that no disk has.  One line tells of the drop,
// by its cause, one of the reconnection; a Ctrl-C ends it all with 0.
TEST (Recbin, RtspSourceThatComesBackIsARecordingOfItsOwn)
{
  std::string unavailable = rtsp_unavailable ();
  if (!unavailable.empty ())
    GTEST_SKIP () << unavailable;
  TempRoot root;
  recfixture::RecordingSpec taken;
  taken.id = "cam-2";
  taken.disk = "Elsewhere";
  taken.stop = GST_SECOND;
  recfixture::Written written;
  std::string error;
  ASSERT_TRUE (recfixture::write_recording (taken, &written, &error)) << error;
  RtspServer server;
  ASSERT_TRUE (server.start ()) << "the server does not listen";
  Process rec ({"record", "--id", "cam", "--uri", server.uri (), "--split", "1"});
  ASSERT_TRUE (wait_for_blocks ("cam", 3)) << "the recording does not get to its third block";
  int port = server.port ();
  server.stop ();
  gint64 dropped_us = g_get_real_time ();
  g_usleep (5 * G_USEC_PER_SEC);
  ASSERT_TRUE (server.start (port)) << "the server does not listen again on port " << port;
  gint64 back_us = g_get_real_time ();
  ASSERT_TRUE (wait_for_blocks ("cam-3", 3)) << "no second recording:\n" << rec.err ();
  rec.signal (SIGINT);
  Result r = rec.wait (10 * GST_SECOND);
  ASSERT_EQ (r.status, 0) << describe (r);

  // failed attempts while the server is away may say so; nothing else
  int losses = 0, reconnections = 0;
  for (const std::string &line : r.err_lines ()) {
    if (g_str_has_prefix (line.c_str (), "recbin record: source lost (")) {
      losses++;
      EXPECT_TRUE (g_str_has_suffix (line.c_str (), "; reconnecting in 1 s")) << line;
      // the server's going, not rtspsrc's own failed attempt to reconnect
      EXPECT_EQ (line.find ("Could not open resource"), std::string::npos) << line;
    } else if (line == "recbin record: reconnected, recording 'cam-3'") {
      reconnections++;
    } else {
      EXPECT_TRUE (g_str_has_prefix (line.c_str (), "recbin record: cannot reconnect (")) << line;
    }
  }
  EXPECT_EQ (losses, 1) << r.err;
  EXPECT_EQ (reconnections, 1) << r.err;
  EXPECT_NE (r.out.find ("recording 'cam' finished"), std::string::npos) << r.out;
  EXPECT_NE (r.out.find ("recording 'cam-3' finished"), std::string::npos) << r.out;

  Json list = parse_output (recbin ({"list", "--disk", "DefaultDiskId", "--json"}));
  ASSERT_EQ (list["recordings"].items.size (), 2u) << describe (recbin ({"list"}));
  EXPECT_EQ (list["recordings"][0]["id"].text, "cam");
  EXPECT_EQ (list["recordings"][1]["id"].text, "cam-3");
  Json first = expect_finished_at_last_frame (root, "cam");
  Json second = expect_finished_at_last_frame (root, "cam-3");
  // the first holds what came up to the drop: its stop is the end of the
  // last frame sent (25 fps), which may lie a little after the drop
  const gint64 frame_us = G_USEC_PER_SEC / 25;
  EXPECT_LT (dropped_us - first["stop_us"].integer (), G_USEC_PER_SEC);
  EXPECT_LE (first["stop_us"].integer (), dropped_us + frame_us);
  // the second starts within the back-off after the return: its waits
  // are 1, 2, 4 s
  EXPECT_GE (second["start_us"].integer (), back_us);
  EXPECT_LT (second["start_us"].integer () - back_us, 5 * G_USEC_PER_SEC);
}

// A source that does not come back: with --no-reconnect the loss is a
// failure with one line, as a drop always was, also for a server that
// goes silent without closing its connection; without it, Ctrl-C during
// the wait for the next attempt ends the run at once with 0.  Either way
// the recording up to the drop is finished at its last frame.
struct StaysAwayCase {
  const char *name;
  bool reconnect;
  bool freeze; // the server stops sending instead of going
};

class RtspSourceStaysAway : public ::testing::TestWithParam<StaysAwayCase> {};

TEST_P (RtspSourceStaysAway, EndsWithTheRecordingUpToTheDrop)
{
  std::string unavailable = rtsp_unavailable ();
  if (!unavailable.empty ())
    GTEST_SKIP () << unavailable;
  const StaysAwayCase &c = GetParam ();
  TempRoot root;
  RtspServer server;
  ASSERT_TRUE (server.start ()) << "the server does not listen";
  std::vector<std::string> args{"record", "--id", "gone", "--uri", server.uri (), "--split", "1"};
  if (!c.reconnect)
    args.push_back ("--no-reconnect");
  Process rec (args);
  ASSERT_TRUE (wait_for_blocks ("gone", 3)) << "the recording does not get to its third block";
  if (c.freeze)
    server.freeze ();
  else
    server.stop ();
  gint64 dropped_us = g_get_real_time ();
  Result r;
  if (c.reconnect) {
    // the first attempt fails at once, the second waits 2 s
    ASSERT_TRUE (testutil::wait_until ([&] {
      return rec.err ().find ("trying again in 2 s") != std::string::npos;
    })) << rec.err ();
    gint64 asked = g_get_monotonic_time ();
    rec.signal (SIGINT);
    r = rec.wait (10 * GST_SECOND);
    EXPECT_LT (g_get_monotonic_time () - asked, G_USEC_PER_SEC / 2) << "Ctrl-C waited";
    EXPECT_EQ (r.status, 0) << describe (r);
  } else {
    r = rec.wait (20 * GST_SECOND);
    EXPECT_EQ (r.status, 1) << describe (r);
    ASSERT_EQ (r.err_lines ().size (), 1u) << r.err;
    if (c.freeze) {
      EXPECT_EQ (r.err, "recbin record: source lost (no data came for 10 s)\n");
    }
    EXPECT_TRUE (g_str_has_prefix (r.err.c_str (), "recbin record: source lost (")) << r.err;
    EXPECT_EQ (r.err.find ("Could not open resource"), std::string::npos) << r.err;
  }
  server.stop ();
  Json list = parse_output (recbin ({"list", "--json"}));
  ASSERT_EQ (list["recordings"].items.size (), 1u) << describe (recbin ({"list"}));
  Json show = expect_finished_at_last_frame (root, "gone");
  EXPECT_LT (dropped_us - show["stop_us"].integer (), G_USEC_PER_SEC);
}

INSTANTIATE_TEST_SUITE_P (Recbin, RtspSourceStaysAway,
    ::testing::Values (StaysAwayCase{"NoReconnect", false, false},
        StaysAwayCase{"SilentWithoutReconnect", false, true},
        StaysAwayCase{"InterruptedWhileWaiting", true, false}),
    [] (const ::testing::TestParamInfo<StaysAwayCase> &info) {
      return std::string (info.param.name);
    });

// The ways a recording ends from outside: a stop request from another
// process (its reason decides the exit status) and the signals.  Each
// leaves a finished entry whose blocks all play.
struct EndCase {
  const char *name;
  const char *reason; // a stop request, or nullptr for the signal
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

INSTANTIATE_TEST_SUITE_P (Recbin, RecordEnds,
    ::testing::Values (EndCase{"StopNormal", "normal", 0, 0},
        EndCase{"StopImmediate", "immediate", 0, 0}, EndCase{"StopError", "error", 0, 1},
        EndCase{"Sigint", nullptr, SIGINT, 0}, EndCase{"Sigterm", nullptr, SIGTERM, 0}),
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

// A range plays exactly, its first and last frames at --from and --to; its
// export starts at the keyframe at or before --from and holds the recorded
// frames from there to --to, from 0 on.
TEST (Recbin, RangeOfPlayAndExport)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  Json show = record_test_sources ("range", "5");
  Result played = recbin (
      {"play", "range", "--sink", "fake", "--fast", "--from", "1.5", "--to", "0:00:03.500"});
  if (seek_unsupported (played))
    GTEST_SKIP () << "the playback bin does not seek yet: " << played.err;
  ASSERT_EQ (played.status, 0) << describe (played);
  EXPECT_NE (played.out.find ("played 0:00:01.5"), std::string::npos) << played.out;
  EXPECT_NE (played.out.find ("to 0:00:03.5"), std::string::npos) << played.out;

  std::string out = temp_file (root, "range.mkv");
  Result exported = recbin ({"export", "range", out, "--from", "1.5", "--to", "3.5"});
  ASSERT_EQ (exported.status, 0) << describe (exported);
  GstClockTime start = written_start (exported);
  // the test source has a keyframe every 2 s
  ASSERT_LE (start, 1500 * GST_MSECOND) << exported.out;
  ASSERT_GE (start + 2 * GST_SECOND, 1500 * GST_MSECOND) << exported.out;
  auto want = recorded_frames (show);
  for (auto &track : want) {
    std::vector<GstClockTime> in_range;
    // the export drops copied audio before its first keyframe, also by a
    // millisecond; both lie in the first block, with its offset, and the
    // printed start is that keyframe's time cut to the millisecond
    for (GstClockTime t : track.second)
      if (t >= start && t <= 3500 * GST_MSECOND)
        in_range.push_back (t - std::min (t, start));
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

  std::string a_file = temp_file (root, "a-file");
  ASSERT_TRUE (g_file_set_contents (a_file.c_str (), "", -1, nullptr));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
    Env env = {};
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
      {{"find"}, 2, "TIME is missing"},
      {{"find", "9:30"}, 2, "write 09:30 for that time today"},
      {{"find", "24:00"}, 2, "bad time '24:00' for TIME"},
      {{"find", "12:00", "--disk", "nodisk"}, 1, "no disk 'nodisk'"},
      {{"list", "--since", "845"}, 2, "is an offset into a recording"},
      {{"list", "--since", "14:00", "--until", "13:00"}, 2,
          "--until 13:00 is before --since 14:00"},
      {{"play", "there", "--from", "2021-06-15T25:00"}, 2, "two digits before the first colon"},
      {{"play", "there", "--from", "2021-06-15T12:00", "--sink", "fake"}, 1,
          "is outside recording 'there'"},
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
      {{"cleanup", "--keep-free", "101%"}, 2, "bad --keep-free '101%'"},
      {{"cleanup", "--max-size", "12Q"}, 2, "bad --max-size '12Q'"},
      {{"record", "--max-age", "3x", "--duration", "1"}, 2, "bad --max-age '3x'"},
      {{"delete"}, 2, "ID is missing"},
      {{"delete", "nobody"}, 1, "no recording 'nobody'"},
      {{"delete", "--before", "845"}, 2, "is an offset into a recording"},
      // the container comes from the extension, and must hold the streams
      // (VP8 and raw audio) as they are
      {{"export", "there", "x.avi"}, 2, "cannot tell the container of 'x.avi'"},
      {{"export", "there", "noextension"}, 2, "give .mkv, .mka, .webm, .mp4 or .mov"},
      {{"export", "there", temp_file (root, "x.webm")}, 1, "WebM cannot hold the audio/x-raw"},
      {{"export", "there", temp_file (root, "x.mp4")}, 1, "MP4 cannot hold the video/x-vp8"},
      {{"export", "there", temp_file (root, "x.mka")}, 1, "a .mka file holds audio only"},
      {{"export", "there", "x.mkv", "--exact"}, 2, "--exact cuts at --from"},
      // the index's root must be a folder, and an empty one is no default
      {{"list"}, 1, "is not a folder", {{"STRANDEL_ROOT", a_file}}},
      {{"show", "there"}, 1, "is not a folder", {{"STRANDEL_ROOT", a_file}}},
      {{"list"}, 1, "STRANDEL_ROOT is set but empty", {{"STRANDEL_ROOT", ""}}},
      // the library's warnings shown as they come change no status
      {{"list", "--disk", "../outside"}, 2, "bad disk id", {{"RECBIN_VERBOSE", "1"}}},
  };
  for (const Case &c : cases) {
    std::string line;
    for (auto &a : c.args)
      line += a + " ";
    SCOPED_TRACE (line);
    Result r = recbin (c.args, 30 * GST_SECOND, c.env);
    EXPECT_EQ (r.status, c.status) << describe (r);
    auto lines = r.err_lines ();
    if (c.env.empty () || c.env[0].first != "RECBIN_VERBOSE") {
      ASSERT_EQ (lines.size (), 1u) << r.err;
    }
    ASSERT_FALSE (lines.empty ());
    EXPECT_NE (lines.back ().find (c.says), std::string::npos) << lines.back ();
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

/* ---- exports that decode, imports kept as they come ---- */

// The frames of a recording's blocks in recording time, by media type,
// with their keyframe flags.
std::map<std::string, std::vector<Frame> >
recorded_tracks (const Json &show)
{
  std::map<std::string, std::vector<Frame> > frames;
  gint64 start = show["start_us"].integer ();
  for (const Json &b : show["blocks"].items) {
    std::vector<Track> tracks;
    std::string why;
    EXPECT_TRUE (mediautil::read_matroska (b["file"].text, &tracks, &why)) << why;
    GstClockTime offset = (GstClockTime) (b["start_us"].integer () - start) * GST_USECOND;
    for (const Track &t : tracks)
      for (Frame f : t.frames) {
        f.pts += offset;
        frames[t.media_type].push_back (f);
      }
  }
  return frames;
}

// @launch with OUT replaced by @path, run to its end.
void
make_clip (const std::string &launch, const std::string &path)
{
  std::string description = launch;
  description.replace (description.find ("OUT"), 3, "\"" + path + "\"");
  std::string error;
  ASSERT_TRUE (mediautil::make_media (description, &error)) << error;
}

std::string
seconds (GstClockTime t)
{
  char text[32];
  g_snprintf (text, sizeof text, "%.3f", (double) t / GST_SECOND);
  return text;
}

const char *const kVideo10fps = "videotestsrc num-buffers=80 ! video/x-raw,width=160,height=120,"
                                "framerate=10/1 ! ";

struct RangeCase {
  const char *name;
  std::vector<const char *> elements;
  std::string clip; // 8 s at 10 fps with a keyframe every second, and audio
  const char *ext;
};

void
PrintTo (const RangeCase &c, std::ostream *os)
{
  *os << c.name;
}

class RangeExport : public ::testing::TestWithParam<RangeCase> {};

// Random ranges of a recording of 1 s GOPs (H.264 with B-frames, VP8,
// VP9): the export starts at the keyframe at or before --from, at most a
// GOP before it, says so, holds every recorded frame from there to --to,
// and every packet decodes; --exact starts at --from itself; playing from
// --from shows the first frame at --from.
TEST_P (RangeExport, StartsAtAKeyframeAndDecodesFromItsFirstFrame)
{
  const RangeCase &c = GetParam ();
  std::string absent = missing (c.elements);
  if (!absent.empty ())
    GTEST_SKIP () << "no element " << absent;
  if (!testutil::have_program ("ffprobe"))
    GTEST_SKIP () << "no ffprobe (ffmpeg) to decode the exports";
  TempRoot root;
  std::string clip = temp_file (root, (std::string ("clip.") + c.ext).c_str ());
  make_clip (c.clip, clip);
  Result rec = recbin ({"record", "--id", "clip", "--uri", clip, "--split", "3"});
  ASSERT_EQ (rec.status, 0) << describe (rec);
  Json show = parse_output (recbin ({"show", "clip", "--json"}));
  auto recorded = recorded_tracks (show);
  const std::vector<Frame> *video = nullptr;
  for (const auto &t : recorded)
    if (g_str_has_prefix (t.first.c_str (), "video/"))
      video = &t.second;
  ASSERT_NE (video, nullptr);
  ASSERT_EQ (video->size (), 80u) << "every frame of the clip";
  GstClockTime length = (GstClockTime) show["duration_us"].integer () * GST_USECOND;
  const GstClockTime frame = 100 * GST_MSECOND;

  // times between frames, so that no frame lies on an edge
  std::mt19937 random (20261224u + (unsigned) c.name[1]);
  auto pick = [&] (int lo, int hi) {
    return std::uniform_int_distribution<int> (lo, hi) (random) * frame;
  };
  std::string out = temp_file (root, "range.mkv");
  for (int i = 0; i < 9; i++) {
    bool exact = i >= 7;
    GstClockTime from = pick (0, 69) + frame / 2;
    GstClockTime to = from + pick (3, 30);
    SCOPED_TRACE ((exact ? "--exact " : "") + seconds (from) + " to " + seconds (to));
    std::vector<std::string> args{"export", "clip", out, "--force", "--from", seconds (from),
        "--to", seconds (to)};
    if (exact)
      args.push_back ("--exact");
    Result r = recbin (args);
    ASSERT_EQ (r.status, 0) << describe (r);
    GstClockTime start = written_start (r), stop = written_stop (r);
    ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (start) && GST_CLOCK_TIME_IS_VALID (stop)) << r.out;
    EXPECT_GE (stop + frame + kTimeSlack, std::min (to, length)) << r.out;
    GstClockTime first_frame = start;
    if (exact) {
      EXPECT_LE (start, from + frame) << r.out;
      EXPECT_GE (start + frame, from) << r.out;
    } else {
      // the written start is a recorded keyframe, at or before --from
      EXPECT_LE (start, from) << r.out;
      EXPECT_LT (from, start + 10 * frame + kTimeSlack) << "more than a GOP before: " << r.out;
      auto key = std::find_if (video->begin (), video->end (), [&] (const Frame &f) {
        return f.keyframe
            && std::abs (GST_CLOCK_DIFF (f.pts, start)) <= (GstClockTimeDiff) kTimeSlack;
      });
      EXPECT_NE (key, video->end ()) << "no recorded keyframe at " << seconds (start);
    }

    std::vector<Track> tracks;
    std::string why;
    ASSERT_TRUE (mediautil::read_matroska (out, &tracks, &why)) << why;
    size_t in_range = std::count_if (video->begin (), video->end (),
        [&] (const Frame &f) { return f.pts + kTimeSlack >= first_frame && f.pts <= to; });
    for (const Track &t : tracks) {
      SCOPED_TRACE (t.media_type);
      ASSERT_FALSE (t.frames.empty ());
      // audio from the same time as the video
      EXPECT_LT (t.frames[0].pts, frame) << "first frame at " << seconds (t.frames[0].pts);
      if (!g_str_has_prefix (t.media_type.c_str (), "video/"))
        continue;
      EXPECT_TRUE (t.frames[0].keyframe) << "the file's first frame is no keyframe";
      EXPECT_LE (t.frames[0].pts, kTimeSlack);
      // past --to only the references of frames before it: with two
      // B-frames, the next P-frame
      size_t within = 0;
      for (const Frame &f : t.frames) {
        EXPECT_LT (start + f.pts, to + 3 * frame) << "a frame far past --to";
        within += start + f.pts <= to + kTimeSlack;
      }
      if (exact)
        EXPECT_NEAR ((double) within, (double) in_range, 1.0);
      else
        EXPECT_EQ (within, in_range) << "the recorded frames of the range";
    }
    mediautil::Probed probed = mediautil::ffprobe (out, "v:0");
    EXPECT_TRUE (probed.ok) << probed.output;
    EXPECT_GT (probed.frames, 0) << probed.output;
    EXPECT_EQ (probed.frames, probed.packets) << "every packet decodes:\n" << probed.output;
  }

  // the playback bin's accurate seek hands the decoders the keyframe
  // before --from; they show from --from on
  if (!g_getenv ("DISPLAY") && !g_getenv ("WAYLAND_DISPLAY")) {
    GstClockTime from = pick (10, 60) + frame / 2;
    Result played = recbin (
        {"play", "clip", "--fast", "--from", seconds (from), "--to", seconds (from + 10 * frame)});
    ASSERT_EQ (played.status, 0) << describe (played);
    size_t at = played.out.find ("played ");
    ASSERT_NE (at, std::string::npos) << played.out;
    GstClockTime start = printed_time (played.out.c_str () + at + 7);
    EXPECT_LE (start, from + frame) << played.out;
    EXPECT_GE (start + kTimeSlack, from) << played.out;
  }
}

INSTANTIATE_TEST_SUITE_P (Recbin, RangeExport,
    ::testing::
        Values (RangeCase{"H264",
                    {"videotestsrc", "x264enc", "h264parse", "mp4mux", "qtdemux", "audiotestsrc",
                        "voaacenc", "aacparse", "avdec_h264"},
                    std::string (kVideo10fps)
                        + "x264enc bframes=2 b-adapt=false key-int-max=10 ! h264parse"
                          " ! mp4mux name=m ! filesink location=OUT audiotestsrc num-buffers=375"
                          " samplesperbuffer=1024 ! audio/x-raw,rate=48000 ! voaacenc ! aacparse ! "
                          "m.",
                    "mp4"},
            RangeCase{"VP8",
                {"videotestsrc", "vp8enc", "webmmux", "audiotestsrc", "opusenc", "vp8dec"},
                std::string (kVideo10fps)
                    + "vp8enc keyframe-max-dist=10 deadline=1 ! webmmux name=m"
                      " ! filesink location=OUT audiotestsrc num-buffers=400 samplesperbuffer=960 "
                      "! opusenc"
                      " ! m.",
                "webm"},
            RangeCase{"VP9",
                {"videotestsrc", "vp9enc", "webmmux", "audiotestsrc", "opusenc", "vp9dec"},
                std::string (kVideo10fps)
                    + "vp9enc keyframe-max-dist=10 deadline=1 cpu-used=8"
                      " ! webmmux name=m ! filesink location=OUT audiotestsrc num-buffers=400"
                      " samplesperbuffer=960 ! opusenc ! m.",
                "webm"}),
    [] (const ::testing::TestParamInfo<RangeCase> &info) { return std::string (info.param.name); });

struct Kept {
  const char *media_type;
  const char *detail; // in the caps of the blocks' track, or ""
};

struct ImportCase {
  const char *name;
  std::vector<const char *> elements;
  const char *ext;
  std::string clip; // writes OUT: 6 s, video at 10 fps with 1 s GOPs
  std::vector<Kept> kept; // the recorded streams, video first
  const char *export_ext;
};

void
PrintTo (const ImportCase &c, std::ostream *os)
{
  *os << c.name;
}

class FileImport : public ::testing::TestWithParam<ImportCase> {};

// Records the case's clip through --uri at split 4 as "import"; its URI.
std::string
import_clip (const TempRoot &root, const ImportCase &c, Result *rec)
{
  std::string clip = temp_file (root, (std::string ("clip.") + c.ext).c_str ());
  make_clip (c.clip, clip);
  gchar *text = gst_filename_to_uri (clip.c_str (), nullptr);
  std::string uri = text;
  g_free (text);
  *rec = recbin ({"record", "--id", "import", "--uri", uri, "--split", "4"});
  return uri;
}

// A file recorded through --uri at split 4: every stream that matroskamux
// takes is kept as it comes, every frame lands in a block once, and the
// recording exports into the container of the case, with its duration.
TEST_P (FileImport, KeepsEveryStreamAsItComes)
{
  const ImportCase &c = GetParam ();
  std::string absent = missing (c.elements);
  if (!absent.empty ())
    GTEST_SKIP () << "no element " << absent;
  TempRoot root;
  Result rec;
  std::string uri = import_clip (root, c, &rec);
  ASSERT_EQ (rec.status, 0) << describe (rec);
  std::string error;
  auto source = mediautil::count_parsed (uri, &error);
  ASSERT_FALSE (source.empty ()) << error;
  EXPECT_EQ (rec.out.find ("re-encoded"), std::string::npos) << rec.out;
  for (const Kept &k : c.kept)
    EXPECT_NE (rec.out.find (std::string ("stream ") + k.media_type + ": recorded as it comes"),
        std::string::npos)
        << rec.out;

  Json show = parse_output (recbin ({"show", "import", "--json"}));
  std::map<std::string, size_t> recorded;
  for (const Json &b : show["blocks"].items) {
    SCOPED_TRACE (b["file"].text);
    EXPECT_GE (b["duration_us"].integer (), 20000) << "a block shorter than one frame";
    auto caps = mediautil::matroska_caps (b["file"].text);
    ASSERT_EQ (caps.size (), c.kept.size ());
    for (size_t i = 0; i < caps.size (); i++) {
      EXPECT_TRUE (g_str_has_prefix (caps[i].c_str (), c.kept[i].media_type)) << caps[i];
      EXPECT_NE (caps[i].find (c.kept[i].detail), std::string::npos) << caps[i];
    }
    std::vector<Track> tracks;
    ASSERT_TRUE (mediautil::read_matroska (b["file"].text, &tracks, &error)) << error;
    // the demuxer hands out a FLAC stream's headers as buffers without a time
    for (const Track &t : tracks)
      recorded[t.media_type] += std::count_if (t.frames.begin (), t.frames.end (),
          [] (const Frame &f) { return GST_CLOCK_TIME_IS_VALID (f.pts); });
  }
  EXPECT_EQ (recorded, source) << "every frame of the file, once";

  std::string out = temp_file (root, (std::string ("export.") + c.export_ext).c_str ());
  Result exported = recbin ({"export", "import", out});
  ASSERT_EQ (exported.status, 0) << describe (exported);
  if (!testutil::have_program ("ffprobe"))
    return;
  bool has_video = g_str_has_prefix (c.kept[0].media_type, "video/");
  mediautil::Probed probed = mediautil::ffprobe (out, has_video ? "v:0" : "a:0");
  EXPECT_TRUE (probed.ok) << probed.output;
  EXPECT_NEAR (probed.duration, (double) show["duration_us"].integer () / 1e6, 0.15)
      << probed.output;
  EXPECT_EQ ((size_t) probed.packets, recorded[c.kept[0].media_type]) << probed.output;
  if (has_video) {
    EXPECT_EQ (probed.frames, probed.packets) << probed.output;
  }
}

// The index lists every recorded stream, compressed audio and an
// audio-only recording too.
TEST_P (FileImport, ShowListsEveryStream)
{
  const ImportCase &c = GetParam ();
  std::string absent = missing (c.elements);
  if (!absent.empty ())
    GTEST_SKIP () << "no element " << absent;
  TempRoot root;
  Result rec;
  import_clip (root, c, &rec);
  ASSERT_EQ (rec.status, 0) << describe (rec);
  Json show = parse_output (recbin ({"show", "import", "--json"}));
  std::vector<std::string> listed;
  for (const Json &s : show["streams"].items) {
    listed.push_back (s["kind"].text + " " + s["mime_type"].text);
    if (s["kind"].text != "audio")
      continue;
    // with its codec, rate and channels
    EXPECT_FALSE (s["codec"].text.empty ()) << s["mime_type"].text;
    EXPECT_GT (s["samplerate"].integer (), 0) << s["mime_type"].text;
    EXPECT_GT (s["channels"].integer (), 0) << s["mime_type"].text;
  }
  std::vector<std::string> want;
  for (const Kept &k : c.kept)
    want.push_back (std::string (g_str_has_prefix (k.media_type, "audio/") ? "audio " : "video ")
        + k.media_type);
  EXPECT_EQ (listed, want) << recbin ({"show", "import"}).out;
}

const char *const kAudio6s = "audiotestsrc num-buffers=300 samplesperbuffer=960 ! "
                             "audio/x-raw,rate=48000 ! ";
const char *const kVideo6s = "videotestsrc num-buffers=60 ! video/x-raw,width=160,height=120,"
                             "framerate=10/1 ! ";

INSTANTIATE_TEST_SUITE_P (Recbin, FileImport,
    ::testing::Values (ImportCase{"Mp4H264Aac",
                           {"x264enc", "mp4mux", "qtdemux", "voaacenc", "aacparse"}, "mp4",
                           std::string (kVideo6s)
                               + "x264enc key-int-max=10 ! h264parse ! mp4mux name=m"
                                 " ! filesink location=OUT "
                               + kAudio6s + "voaacenc ! aacparse ! m.",
                           {{"video/x-h264", "stream-format=(string)avc"},
                               {"audio/mpeg", "mpegversion=(int)4"}},
                           "mp4"},
        ImportCase{"WebmVp9Opus", {"vp9enc", "webmmux", "opusenc", "opusparse"}, "webm",
            std::string (kVideo6s)
                + "vp9enc keyframe-max-dist=10 deadline=1 cpu-used=8"
                  " ! webmmux name=m ! filesink location=OUT "
                + kAudio6s + "opusenc ! m.",
            {{"video/x-vp9", ""}, {"audio/x-opus", ""}}, "webm"},
        ImportCase{"TsH265Aac",
            {"x265enc", "h265parse", "mpegtsmux", "tsdemux", "voaacenc", "aacparse"}, "ts",
            std::string (kVideo6s)
                + "x265enc key-int-max=10 speed-preset=ultrafast ! h265parse"
                  " ! mpegtsmux name=m ! filesink location=OUT "
                + kAudio6s + "voaacenc ! aacparse ! m.",
            {{"video/x-h265", ""}, {"audio/mpeg", "mpegversion=(int)4"}}, "mov"},
        ImportCase{"Mp3", {"lamemp3enc", "mpegaudioparse"}, "mp3",
            std::string (kAudio6s) + "lamemp3enc ! filesink location=OUT",
            {{"audio/mpeg", "mpegversion=(int)1"}}, "mka"},
        ImportCase{"Flac", {"flacenc", "flacparse"}, "flac",
            std::string (kAudio6s) + "flacenc ! filesink location=OUT", {{"audio/x-flac", ""}},
            "mka"},
        ImportCase{"VideoOnly", {"vp8enc", "matroskamux"}, "mkv",
            std::string (kVideo6s)
                + "vp8enc keyframe-max-dist=10 deadline=1 ! matroskamux"
                  " ! filesink location=OUT",
            {{"video/x-vp8", ""}}, "webm"}),
    [] (const ::testing::TestParamInfo<ImportCase> &info) {
      return std::string (info.param.name);
    });

// Writes a recording of @blocks, each 1 s of raw video of its size and raw
// audio, straight into the index.
void
write_sized (const std::string &id, const std::vector<std::pair<int, int> > &sizes)
{
  recfixture::RecordingSpec plan;
  plan.id = id;
  for (size_t i = 0; i < sizes.size (); i++) {
    recfixture::BlockSpec b;
    b.start = i * GST_SECOND;
    b.stop = (i + 1) * GST_SECOND;
    b.streams = {recfixture::video (10, 1, sizes[i].first, sizes[i].second), recfixture::audio ()};
    plan.blocks.push_back (b);
  }
  plan.stop = sizes.size () * GST_SECOND;
  recfixture::Written written;
  std::string error;
  ASSERT_TRUE (recfixture::write_recording (plan, &written, &error)) << error;
}

// A block of another picture size between two others: a file holds one
// format per stream, so the export ends within seconds with one file for
// each run of blocks alike; a range inside the odd block is that block's
// file alone.
TEST (Recbin, ExportOfBlocksWithOtherStreamsWritesAFileForEachRun)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  write_sized ("sizes", {{160, 120}, {320, 240}, {160, 120}});
  std::string out = temp_file (root, "sizes.mkv");
  gint64 asked = g_get_monotonic_time ();
  Result r = recbin ({"export", "sizes", out}, 20 * GST_SECOND);
  EXPECT_LT (g_get_monotonic_time () - asked, 10 * G_USEC_PER_SEC);
  ASSERT_EQ (r.status, 0) << describe (r);
  EXPECT_NE (r.out.find ("block 2 (id"), std::string::npos) << r.out;
  EXPECT_NE (r.out.find ("320x240"), std::string::npos) << r.out;
  const char *names[] = {"sizes.mkv", "sizes-2.mkv", "sizes-3.mkv"};
  const char *widths[] = {"width=(int)160", "width=(int)320", "width=(int)160"};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE (names[i]);
    std::string file = temp_file (root, names[i]);
    EXPECT_NE (r.out.find ("into " + file), std::string::npos) << r.out;
    auto caps = mediautil::matroska_caps (file);
    ASSERT_EQ (caps.size (), 2u);
    EXPECT_NE (caps[0].find (widths[i]), std::string::npos) << caps[0];
    auto frames = file_frames (file);
    EXPECT_EQ (frames["video/x-raw"].size (), 10u);
    EXPECT_EQ (frames["audio/x-raw"].size (), 10u);
  }
  EXPECT_FALSE (g_file_test (temp_file (root, "sizes-4.mkv").c_str (), G_FILE_TEST_EXISTS));

  std::string middle = temp_file (root, "middle.mkv");
  Result part =
      recbin ({"export", "sizes", middle, "--from", "1.25", "--to", "1.75"}, 20 * GST_SECOND);
  ASSERT_EQ (part.status, 0) << describe (part);
  auto caps = mediautil::matroska_caps (middle);
  ASSERT_EQ (caps.size (), 2u);
  EXPECT_NE (caps[0].find ("width=(int)320"), std::string::npos) << caps[0];
  // from a keyframe that the block's cues name (no earlier than the
  // block's start) to 1.7
  GstClockTime start = written_start (part);
  ASSERT_GE (start, GST_SECOND) << part.out;
  ASSERT_LE (start, 1250 * GST_MSECOND) << part.out;
  EXPECT_EQ (file_frames (middle)["video/x-raw"].size (),
      (size_t) ((1700 * GST_MSECOND - start) / (100 * GST_MSECOND) + 1))
      << part.out;
  EXPECT_FALSE (g_file_test (temp_file (root, "middle-2.mkv").c_str (), G_FILE_TEST_EXISTS));
}

// Ids of any kind: one that starts with '-' is addressed after "--" or
// with --id; ids with a newline or a bidi override keep the table's lines
// and show as escapes; JSON keeps them as they are.
TEST (Recbin, AnyIdIsAddressedAndKeepsToItsLine)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  const std::string odd[] = {"-dash", "two\nlines", "rtl\u202etxt.exe"};
  for (const std::string &id : odd)
    write_sized (id, {{16, 16}});
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"show", "--", "-dash"}, 0},
      {{"show", "--id", "-dash", "--json"}, 0},
      {{"play", "--sink", "fake", "--fast", "--", "-dash"}, 0},
      {{"export", "--id", "-dash", temp_file (root, "dash.mkv")}, 0},
      {{"export", "--", "-dash", temp_file (root, "dash2.mkv")}, 0},
      {{"stop", "--id", "-dash"}, 0},
      {{"show", "-dash"}, 2},
  };
  for (const Case &c : cases) {
    std::string line;
    for (auto &a : c.args)
      line += a + " ";
    SCOPED_TRACE (line);
    Result r = recbin (c.args);
    EXPECT_EQ (r.status, c.status) << describe (r);
  }

  Result list = recbin ({"list"});
  ASSERT_EQ (list.status, 0) << describe (list);
  EXPECT_EQ (std::count (list.out.begin (), list.out.end (), '\n'), 4) << list.out;
  EXPECT_NE (list.out.find ("two\\nlines"), std::string::npos) << list.out;
  EXPECT_NE (list.out.find ("rtl\\u202etxt.exe"), std::string::npos) << list.out;
  EXPECT_EQ (list.out.find ("\u202e"), std::string::npos) << "a raw bidi override";
  Result shown = recbin ({"show", "two\nlines"});
  ASSERT_EQ (shown.status, 0) << describe (shown);
  EXPECT_EQ (shown.out.rfind ("recording two\\nlines\n", 0), 0u) << shown.out;
  Json listed = parse_output (recbin ({"list", "--json"}));
  std::vector<std::string> ids;
  for (const Json &row : listed["recordings"].items)
    ids.push_back (row["id"].text);
  EXPECT_EQ (ids, std::vector<std::string> (std::begin (odd), std::end (odd)));
}

// The JSON of a recording under a root whose name is not UTF-8 is JSON:
// the file names are shown with U+FFFD, the text with \x escapes.
TEST (Recbin, JsonOfARootThatIsNotUtf8Parses)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  std::string plain = temp_file (root, "plain"), odd = temp_file (root, "\xff\xfe-root");
  ASSERT_EQ (g_mkdir (plain.c_str (), 0755), 0);
  g_setenv ("STRANDEL_ROOT", plain.c_str (), TRUE);
  write_sized ("raw", {{16, 16}});
  // the media writers take no such names; the index takes any
  ASSERT_EQ (g_rename (plain.c_str (), odd.c_str ()), 0);
  g_setenv ("STRANDEL_ROOT", root.path ().c_str (), TRUE);
  Env env{{"STRANDEL_ROOT", odd}};

  for (const char *command : {"show", "list"}) {
    SCOPED_TRACE (command);
    std::vector<std::string> args{command, "--json"};
    if (g_str_equal (command, "show"))
      args.insert (args.begin () + 1, "raw");
    Result r = recbin (args, 30 * GST_SECOND, env);
    ASSERT_EQ (r.status, 0) << describe (r);
    g_autoptr (JsonParser) parser = json_parser_new ();
    GError *error = nullptr;
    ASSERT_TRUE (json_parser_load_from_data (parser, r.out.c_str (), (gssize) r.out.size (), &error))
        << error->message << "\n"
        << r.out;
    JsonObject *top = json_node_get_object (json_parser_get_root (parser));
    if (g_str_equal (command, "show")) {
      JsonObject *block =
          json_array_get_object_element (json_object_get_array_member (top, "blocks"), 0);
      std::string file = json_object_get_string_member (block, "file");
      EXPECT_NE (file.find ("\xef\xbf\xbd"), std::string::npos) << file;
      EXPECT_TRUE (g_str_has_suffix (file.c_str (), ".mkv")) << file;
      EXPECT_GT (json_object_get_int_member (block, "bytes"), 0);
    } else {
      EXPECT_EQ (json_array_get_length (json_object_get_array_member (top, "recordings")), 1u);
    }
  }
  Result text = recbin ({"show", "raw"}, 30 * GST_SECOND, env);
  ASSERT_EQ (text.status, 0) << describe (text);
  EXPECT_NE (text.out.find ("\\xff\\xfe-root"), std::string::npos) << text.out;
}

// Exported files get the mode that the umask leaves, and what an export
// that was killed left beside its target goes; a partial file that a
// running export holds locked stays.
TEST (Recbin, ExportHonoursTheUmaskAndRemovesOnlyStalePartials)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  write_sized ("modes", {{16, 16}});
  std::string out = temp_file (root, "modes.mkv");
  std::string stale = out + ".Ab12Cd", held = out + ".Zz98Yy", other = out + ".tmp";
  for (const std::string &f : {stale, held, other})
    ASSERT_TRUE (g_file_set_contents (f.c_str (), "partial", -1, nullptr));
  int lock = open (held.c_str (), O_RDWR | O_CLOEXEC);
  ASSERT_GE (lock, 0);
  ASSERT_EQ (flock (lock, LOCK_EX | LOCK_NB), 0);

  for (mode_t mask : {(mode_t) 027, (mode_t) 022}) {
    SCOPED_TRACE (mask);
    mode_t previous = umask (mask);
    Result r = recbin ({"export", "modes", out, "--force"});
    umask (previous);
    ASSERT_EQ (r.status, 0) << describe (r);
    GStatBuf st;
    ASSERT_EQ (g_stat (out.c_str (), &st), 0);
    EXPECT_EQ (st.st_mode & 0777, 0666 & ~mask);
  }
  EXPECT_FALSE (g_file_test (stale.c_str (), G_FILE_TEST_EXISTS)) << "a stale partial stays";
  EXPECT_TRUE (g_file_test (held.c_str (), G_FILE_TEST_EXISTS))
      << "a running export's partial went";
  EXPECT_TRUE (g_file_test (other.c_str (), G_FILE_TEST_EXISTS)) << "no partial of an export";
  close (lock);
}

// Two recorders of one id at once: the one refused prints its refusal, and
// nothing of the other's recording.
TEST (Recbin, RefusedDuplicateRecordPrintsOnlyItsRefusal)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  Process first ({"record", "--id", "twice", "--duration", "2", "--split", "1"});
  Process second ({"record", "--id", "twice", "--duration", "2", "--split", "1"});
  Result a = first.wait (20 * GST_SECOND), b = second.wait (20 * GST_SECOND);
  ASSERT_EQ (std::min (a.status, b.status), 0) << describe (a) << describe (b);
  ASSERT_EQ (std::max (a.status, b.status), 1) << describe (a) << describe (b);
  const Result &refused = a.status ? a : b;
  EXPECT_EQ (refused.err_lines ().size (), 1u) << refused.err;
  EXPECT_EQ (refused.out.find ("  block "), std::string::npos) << refused.out;
  EXPECT_EQ (refused.out.find ("left open"), std::string::npos) << refused.out;
  Json show = parse_output (recbin ({"show", "twice", "--json"}));
  EXPECT_EQ (show["state"].text, "finished");
}

/* ---- wall-clock times ---- */

// The tool's zone: three hours east of UTC all year, so that a local time
// in a test is one instant wherever it runs.
const Env kEast3{{"TZ", "XST-3"}};
const Env kUtc{{"TZ", "UTC"}};

// 2021-06-15T11:00:00Z, 14:00:00 in kEast3: far from any run's now
constexpr GstClockTime kMorning = 1623754800 * GST_SECOND;

// Writes recording @id from @start with blocks [from, to) in seconds of
// recording time, stopped at @stop (NONE: left open by a writer that is
// gone); the block files hold media with @media, else are missing.
void
write_timed (const std::string &id, GstClockTime start,
    const std::vector<std::pair<int, int> > &blocks, GstClockTime stop, const char *disk = nullptr,
    bool media = false)
{
  recfixture::RecordingSpec plan;
  plan.id = id;
  plan.disk = disk;
  plan.start = start;
  plan.stop = stop;
  for (const auto &[from, to] : blocks) {
    recfixture::BlockSpec b;
    b.start = from * GST_SECOND;
    b.stop = to * GST_SECOND;
    b.streams = {recfixture::video (), recfixture::audio ()};
    b.file = media ? recfixture::File::MEDIA : recfixture::File::MISSING;
    plan.blocks.push_back (b);
  }
  recfixture::Written written;
  std::string error;
  ASSERT_TRUE (recfixture::write_recording (plan, &written, &error)) << error;
}

// find --json in short: "ID@OFFSET_MS#BLOCK" for each recording that
// holds the time (BLOCK "-" in a hole between blocks), or "next ID+MS".
std::string
found (const Json &j)
{
  std::string text;
  for (const Json &r : j["recordings"].items) {
    const Json &block = r["block"];
    text += (text.empty () ? "" : " ") + r["id"].text + "@"
        + std::to_string (r["offset_us"].integer () / 1000) + "#"
        + (block.kind == Json::kObject ? std::to_string (block["number"].integer ()) : "-");
  }
  if (j["next"].kind == Json::kObject)
    text += (text.empty () ? "next " : " next ") + j["next"]["id"].text + "+"
        + std::to_string (j["next"]["in_us"].integer () / 1000);
  return text;
}

// The ids that list --json gives, in its order.
std::string
listed_ids (const Result &r)
{
  std::string ids;
  Json list = parse_output (r);
  for (const Json &row : list["recordings"].items)
    ids += (ids.empty () ? "" : " ") + row["id"].text;
  return ids;
}

std::string
joined (const std::vector<std::string> &args)
{
  std::string line;
  for (const std::string &a : args)
    line += a + " ";
  return line;
}

// The policy that record sets is the disk's: cleanup shows it, a dry run
// lists what would go and deletes nothing, and the run deletes the oldest
// first, whole recordings before any block of a newer one.
TEST (Recbin, RecordSetsThePolicyAndCleanupAndDeleteApplyIt)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  GstClockTime now = (GstClockTime) g_get_real_time () * GST_USECOND;
  GstClockTime day = 24 * 3600 * GST_SECOND;
  write_timed ("ancient", now - 40 * day, {{0, 1}, {1, 2}}, 2 * GST_SECOND, nullptr, true);
  write_timed ("lastweek", now - 7 * day, {{0, 1}, {1, 2}}, 2 * GST_SECOND, nullptr, true);
  // the recorder applies its policy as it starts: 40 days is too old
  Result rec = recbin ({"record", "--id", "today", "--duration", "5", "--split", "1", "--max-age",
      "30d", "--keep-free", "1K"});
  ASSERT_EQ (rec.status, 0) << describe (rec);
  EXPECT_NE (rec.out.find ("disk 'DefaultDiskId' keeps 1.0 KiB free, nothing older than 30d"),
      std::string::npos)
      << rec.out;
  EXPECT_EQ (listed_ids (recbin ({"list", "--json"})), "lastweek today");

  Result dry = recbin ({"cleanup", "--dry-run", "--max-age", "2d"});
  ASSERT_EQ (dry.status, 0) << describe (dry);
  EXPECT_NE (dry.out.find ("keeps 1.0 KiB free, nothing older than 2d"), std::string::npos)
      << dry.out;
  EXPECT_NE (dry.out.find ("would delete recording 'lastweek': its last block went"),
      std::string::npos)
      << dry.out;
  EXPECT_NE (dry.out.find ("would delete 2 blocks"), std::string::npos) << dry.out;
  EXPECT_EQ (dry.out.find ("'today'"), std::string::npos) << dry.out;
  EXPECT_EQ (listed_ids (recbin ({"list", "--json"})), "lastweek today");

  Result clean = recbin ({"cleanup"});
  ASSERT_EQ (clean.status, 0) << describe (clean);
  EXPECT_NE (clean.out.find ("deleted recording 'lastweek'"), std::string::npos) << clean.out;
  EXPECT_EQ (listed_ids (recbin ({"list", "--json"})), "today");

  // a size limit takes the oldest blocks of the recording that is left,
  // which then starts at its first block left
  Json before = parse_output (recbin ({"show", "today", "--json"}));
  ASSERT_GE (before["blocks"].items.size (), 2u);
  Result sized =
      recbin ({"cleanup", "--max-size", std::to_string (before["bytes"].integer () - 1)});
  ASSERT_EQ (sized.status, 0) << describe (sized);
  EXPECT_NE (sized.out.find ("deleted 1 block"), std::string::npos) << sized.out;
  Json after = parse_output (recbin ({"show", "today", "--json"}));
  EXPECT_EQ (after["blocks"].items.size (), before["blocks"].items.size () - 1);
  EXPECT_EQ (after["start_us"].integer (), before["blocks"].items[1]["start_us"].integer ());
  Result played = recbin ({"play", "today", "--sink", "fake", "--fast"});
  EXPECT_EQ (played.status, 0) << describe (played);

  Result none = recbin ({"delete", "--before", "2020-01-01T00:00Z"});
  ASSERT_EQ (none.status, 0) << describe (none);
  EXPECT_NE (none.out.find ("deleted 0 blocks (0 bytes) and 0 recordings"), std::string::npos)
      << none.out;
  Result gone = recbin ({"delete", "today"});
  ASSERT_EQ (gone.status, 0) << describe (gone);
  EXPECT_NE (gone.out.find ("deleted recording 'today'"), std::string::npos) << gone.out;
  EXPECT_EQ (listed_ids (recbin ({"list", "--json"})), "");
  EXPECT_FALSE (
      g_file_test ((root.path () + "/DefaultDiskId/recordings/3").c_str (), G_FILE_TEST_EXISTS));
}

// Block files removed by hand (the first, a middle one and the last) and a
// file that no block names: repair reports each and leaves an index that
// names exactly the files there are.
TEST (Recbin, RepairDropsRowsOfRemovedFilesAndRemovesFilesOfNoRow)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  write_timed ("holes", 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}, 5 * GST_SECOND, nullptr, true);
  Json show = parse_output (recbin ({"show", "holes", "--json"}));
  ASSERT_EQ (show["blocks"].items.size (), 5u);
  std::vector<std::string> files;
  for (const Json &b : show["blocks"].items)
    files.push_back (b["file"].text);
  for (int i : {0, 2, 4})
    ASSERT_EQ (g_unlink (files[i].c_str ()), 0) << files[i];
  gchar *folder = g_path_get_dirname (files[0].c_str ());
  std::string stray = std::string (folder) + "/99.mkv";
  g_free (folder);
  ASSERT_TRUE (g_file_set_contents (stray.c_str (), "x", 1, nullptr));

  Result repair = recbin ({"repair"});
  ASSERT_EQ (repair.status, 0) << describe (repair);
  for (int i : {0, 2, 4}) {
    std::string line = "dropped block " + show["blocks"].items[i]["id"].text
        + " of 'holes' from the index: its file is gone";
    EXPECT_NE (repair.out.find (line), std::string::npos) << repair.out;
  }
  EXPECT_NE (repair.out.find ("99.mkv: no block of the index names it"), std::string::npos)
      << repair.out;
  EXPECT_NE (repair.out.find ("removed 4 leftovers"), std::string::npos) << repair.out;
  EXPECT_FALSE (g_file_test (stray.c_str (), G_FILE_TEST_EXISTS));
  Json left = parse_output (recbin ({"show", "holes", "--json"}));
  ASSERT_EQ (left["blocks"].items.size (), 2u);
  EXPECT_EQ (left["start_us"].integer (), show["blocks"].items[1]["start_us"].integer ());
  Result played = recbin ({"play", "holes", "--sink", "fake", "--fast"});
  EXPECT_EQ (played.status, 0) << describe (played);
  Result again = recbin ({"repair"});
  EXPECT_NE (again.out.find ("removed 0 leftovers"), std::string::npos) << again.out;
}

// Two recordings side by side on two disks, a hole between blocks and one
// between recordings: find names each recording and block that holds the
// time with its offset, the same instant however it is written; at a stop,
// in a hole or before them all, the next recording; after them all, a
// failure.
TEST (Recbin, FindNamesTheRecordingAndBlockOfATimeOrTheNextOne)
{
  TempRoot root;
  write_timed ("morning", kMorning, {{0, 10}, {10, 20}, {25, 30}}, 30 * GST_SECOND);
  write_timed ("yard", kMorning + 5 * GST_SECOND, {{0, 4}}, 4 * GST_SECOND, "Yard");
  write_timed ("noon", kMorning + 60 * GST_SECOND, {{0, 10}}, 10 * GST_SECOND);
  struct Case {
    std::vector<std::string> args;
    const Env &env;
    const char *found; // "" for none at or after
  } cases[] = {
      // one instant as local time, in UTC, in another zone
      {{"2021-06-15T14:00:12"}, kEast3, "morning@12000#2"},
      {{"2021-06-15T11:00:12Z"}, kEast3, "morning@12000#2"},
      {{"2021-06-15T12:00:12+01:00"}, kEast3, "morning@12000#2"},
      {{"2021-06-15 14:00:12.250"}, kEast3, "morning@12250#2"},
      // local time elsewhere is another instant
      {{"2021-06-15T14:00:12"}, kUtc, ""},
      {{"2021-06-15T11:00:12"}, kUtc, "morning@12000#2"},
      {{"2021-06-15T14:00"}, kEast3, "morning@0#1"},
      // a block's stop is the next block's
      {{"2021-06-15T14:00:10"}, kEast3, "morning@10000#2"},
      {{"2021-06-15T14:00:22"}, kEast3, "morning@22000#-"},
      {{"2021-06-15T14:00:07"}, kEast3, "morning@7000#1 yard@2000#1"},
      {{"2021-06-15T14:00:07", "--disk", "Yard"}, kEast3, "yard@2000#1"},
      // at a recording's stop, in a hole, before every one
      {{"2021-06-15T14:00:30"}, kEast3, "next noon+30000"},
      {{"2021-06-15T14:00:40"}, kEast3, "next noon+20000"},
      {{"2021-06-15T13:00"}, kEast3, "next morning+3600000"},
      {{"2021-06-15T14:00:01", "--disk", "Yard"}, kEast3, "next yard+4000"},
      {{"2021-06-15T14:01:10"}, kEast3, ""},
      {{"2021-06-15T14:00:20", "--disk", "Yard"}, kEast3, ""},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"find"};
    args.insert (args.end (), c.args.begin (), c.args.end ());
    args.push_back ("--json");
    SCOPED_TRACE (joined (args) + c.env[0].second);
    Result r = recbin (args, 30 * GST_SECOND, c.env);
    if (!*c.found) {
      EXPECT_EQ (r.status, 1) << describe (r);
      ASSERT_EQ (r.err_lines ().size (), 1u) << r.err;
      EXPECT_NE (r.err.find ("recbin find: no recording at or after "), std::string::npos) << r.err;
      EXPECT_EQ (r.out, "");
      continue;
    }
    ASSERT_EQ (r.status, 0) << describe (r);
    EXPECT_EQ (found (parse_output (r)), c.found) << r.out;
  }

  // the text says the same, in UTC with --utc
  Result hole = recbin ({"find", "2021-06-15T14:00:22"}, 30 * GST_SECOND, kEast3);
  ASSERT_EQ (hole.status, 0) << describe (hole);
  EXPECT_EQ (hole.out,
      "recording morning\n"
      "  disk      DefaultDiskId\n"
      "  start     2021-06-15T14:00:00.000+03:00\n"
      "  stop      2021-06-15T14:00:30.000+03:00\n"
      "  time      2021-06-15T14:00:22.000+03:00, 0:00:22.000 into the recording\n"
      "  block     none: a hole between blocks; block 3 (id 3) starts at "
      "2021-06-15T14:00:25.000+03:00, 0:00:03.000 later\n");
  Result utc = recbin ({"find", "2021-06-15T14:00:12", "--utc"}, 30 * GST_SECOND, kEast3);
  ASSERT_EQ (utc.status, 0) << describe (utc);
  EXPECT_NE (utc.out.find ("  time      2021-06-15T11:00:12.000Z, 0:00:12.000 into the recording\n"
                           "  block 2 (id 2)  2021-06-15T11:00:10.000Z to 2021-06-15T11:00:20.000Z"
                           "  0:00:10.000  missing  "),
      std::string::npos)
      << utc.out;
  Result next = recbin ({"find", "2021-06-15T14:00:40"}, 30 * GST_SECOND, kEast3);
  EXPECT_EQ (next.status, 0) << describe (next);
  EXPECT_EQ (next.out,
      "no recording at 2021-06-15T14:00:40.000+03:00; the next one, 'noon' on disk "
      "DefaultDiskId, starts at 2021-06-15T14:01:00.000+03:00, 0:00:20.000 later\n");
  Result none = recbin ({"find", "2021-06-15T14:01:10"}, 30 * GST_SECOND, kEast3);
  EXPECT_EQ (none.err, "recbin find: no recording at or after 2021-06-15T14:01:10.000+03:00\n");
  // a time that two recordings hold names no recording to play
  Result two = recbin ({"play", "2021-06-15T14:00:07", "--sink", "fake"}, 30 * GST_SECOND, kEast3);
  EXPECT_EQ (two.status, 1) << describe (two);
  EXPECT_EQ (two.err,
      "recbin play: 2 recordings hold 2021-06-15T14:00:07.000+03:00 ('morning' on disk "
      "DefaultDiskId, 'yard' on disk Yard): name one by its id, with --from for the time, or give "
      "--disk\n");
}

// list --since/--until: the recordings that hold a moment of the window,
// each holding [start, stop) as find has it; an open recording reaches
// now while a process writes it, else the end of its last block.
TEST (Recbin, ListSinceUntilKeepsTheRecordingsOfTheWindow)
{
  TempRoot root;
  write_timed ("morning", kMorning, {{0, 10}, {10, 20}, {25, 30}}, 30 * GST_SECOND);
  write_timed ("yard", kMorning + 5 * GST_SECOND, {{0, 4}}, 4 * GST_SECOND, "Yard");
  write_timed ("noon", kMorning + 60 * GST_SECOND, {{0, 10}}, 10 * GST_SECOND);
  // from 14:02:00 to the end of its block at 14:02:05
  write_timed ("dropped", kMorning + 120 * GST_SECOND, {{0, 5}}, GST_CLOCK_TIME_NONE);
  // this process writes it: from 30 s ago on, in an open block
  gint64 now_s = g_get_real_time () / G_USEC_PER_SEC;
  StrandelTimeVal began = {(glong) (now_s - 30), 0};
  std::unique_ptr<StrandelEntry, void (*) (gpointer)> live (strandel_new_recording ("live", nullptr,
                                                                &began),
      g_object_unref);
  ASSERT_TRUE (live);
  g_free (strandel_get_new_recording_block (live.get (), &began));
  g_autoptr (GDateTime) before = g_date_time_new_from_unix_utc (now_s - 5);
  g_autofree gchar *recent = g_date_time_format (before, "%Y-%m-%dT%H:%M:%SZ");

  struct Case {
    std::vector<std::string> args;
    const char *ids; // by disk, in the order they were made
  } cases[] = {
      {{}, "morning noon dropped live yard"},
      {{"--since", "2021-06-15T14:00:07", "--until", "2021-06-15T14:00:07"}, "morning yard"},
      // a hole between blocks is the recording's, one between recordings
      // nobody's
      {{"--since", "2021-06-15T14:00:22", "--until", "2021-06-15T14:00:23"}, "morning"},
      {{"--since", "2021-06-15T14:00:30", "--until", "2021-06-15T14:00:59.999"}, ""},
      {{"--since", "2021-06-15T14:00:59.999", "--until", "2021-06-15T14:01:00"}, "noon"},
      {{"--until", "2021-06-15T14:00:05"}, "morning yard"},
      {{"--until", "2021-06-15T11:00:04.999Z"}, "morning"},
      {{"--since", "2021-06-15T14:02:04"}, "dropped live"},
      {{"--since", "2021-06-15T14:02:05"}, "live"},
      {{"--since", recent, "--until", recent}, "live"},
      {{"--since", "2021-06-15T14:00", "--until", "2021-06-15T14:00:30", "--disk", "Yard"}, "yard"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"list", "--json"};
    args.insert (args.end (), c.args.begin (), c.args.end ());
    SCOPED_TRACE (joined (args));
    Result r = recbin (args, 30 * GST_SECOND, kEast3);
    ASSERT_EQ (r.status, 0) << describe (r);
    EXPECT_EQ (listed_ids (r), c.ids) << r.out;
  }
  Result text = recbin ({"list", "--since", recent}, 30 * GST_SECOND, kEast3);
  ASSERT_EQ (text.status, 0) << describe (text);
  EXPECT_NE (text.out.find ("\nlive  "), std::string::npos) << text.out;
  EXPECT_NE (text.out.find ("  recording  "), std::string::npos) << text.out;
}

// The range that play says it played: "played A to B".
std::pair<GstClockTime, GstClockTime>
played_range (const Result &r)
{
  size_t at = r.out.find ("played ");
  size_t to = at == std::string::npos ? at : r.out.find (" to ", at);
  if (to == std::string::npos)
    return {GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE};
  return {printed_time (r.out.c_str () + at + 7), printed_time (r.out.c_str () + to + 4)};
}

// A frame or an audio buffer of the fixtures.
constexpr GstClockTime kFrame = 100 * GST_MSECOND;

// play and export take wall-clock times for --from and --to, local or in a
// zone, mixed with offsets, and a time in place of the id: the recording
// that holds it, from that time unless --from says otherwise.  A time
// outside the recording, or in none, is a failure that says where the
// recordings are.
TEST (Recbin, PlayAndExportTakeWallClockTimes)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  // 15:00:00 to 15:00:03 in kEast3; the next recording from 15:00:10
  const GstClockTime clip = kMorning + 3600 * GST_SECOND;
  write_timed ("clip", clip, {{0, 1}, {1, 2}, {2, 3}}, 3 * GST_SECOND, nullptr, true);
  write_timed ("later", clip + 10 * GST_SECOND, {{0, 1}}, GST_SECOND);
  const GstClockTime kEnd = 3 * GST_SECOND;
  struct Case {
    std::vector<std::string> args;
    const Env &env;
    int status;
    const char *says; // on stdout for 0, in the error line otherwise
    GstClockTime from = 0, to = 0; // what played
  } cases[] = {
      {{"clip", "--from", "2021-06-15T15:00:01.5", "--to", "2021-06-15T15:00:02.5"}, kEast3, 0,
          "range of 'clip': 0:00:01.500 (2021-06-15T15:00:01.500+03:00) to 0:00:02.500 "
          "(2021-06-15T15:00:02.500+03:00)\n",
          1500 * GST_MSECOND, 2500 * GST_MSECOND},
      {{"clip", "--from", "2021-06-15T12:00:01.5Z", "--to", "+0:02.5"}, kEast3, 0,
          "range of 'clip': 0:00:01.500 (2021-06-15T15:00:01.500+03:00) to 0:00:02.500",
          1500 * GST_MSECOND, 2500 * GST_MSECOND},
      {{"clip", "--from", "2021-06-15T13:00:01.5+01:00"}, kEast3, 0,
          "range of 'clip': 0:00:01.500 (2021-06-15T15:00:01.500+03:00) to its end\n",
          1500 * GST_MSECOND, kEnd},
      {{"clip", "--from", "0.5", "--to", "2021-06-15T15:00:01"}, kEast3, 0,
          "range of 'clip': 0:00:00.500 (2021-06-15T15:00:00.500+03:00) to 0:00:01.000",
          500 * GST_MSECOND, GST_SECOND},
      {{"2021-06-15T15:00:01.5"}, kEast3, 0,
          "recording 'clip' on disk DefaultDiskId holds 2021-06-15T15:00:01.500+03:00\n"
          "range of 'clip': 0:00:01.500 (2021-06-15T15:00:01.500+03:00) to its end\n",
          1500 * GST_MSECOND, kEnd},
      {{"2021-06-15T15:00:01.5", "--from", "0.5"}, kEast3, 0, "range of 'clip': 0:00:00.500",
          500 * GST_MSECOND, kEnd},
      // local time elsewhere is another instant
      {{"clip", "--from", "2021-06-15T15:00:01.5"}, kUtc, 1,
          "recbin play: --from 2021-06-15T15:00:01.500+00:00 is outside recording 'clip' "
          "(2021-06-15T12:00:00.000+00:00 to 2021-06-15T12:00:03.000+00:00)"},
      {{"clip", "--to", "2021-06-15T15:00:04"}, kEast3, 1,
          "--to 2021-06-15T15:00:04.000+03:00 is outside recording 'clip'"},
      {{"clip", "--from", "2021-06-15T14:59:59.999"}, kEast3, 1, "is outside recording 'clip'"},
      // in a hole between recordings, after them all
      {{"2021-06-15T15:00:05"}, kEast3, 1,
          "recbin play: no recording at 2021-06-15T15:00:05.000+03:00; the next one, 'later' on "
          "disk DefaultDiskId, starts at 2021-06-15T15:00:10.000+03:00, 0:00:05.000 later"},
      {{"2021-06-15T15:00:11"}, kEast3, 1,
          "recbin play: no recording at or after 2021-06-15T15:00:11.000+03:00"},
      {{"clip", "--from", "2021-06-15T15:00:02", "--to", "2021-06-15T15:00:01"}, kEast3, 2,
          "is not after --from"},
      {{"clip", "--from", "2021-06-15T15:00:02", "--to", "1"}, kEast3, 2, "is not after --from"},
      // an id given with --id is an id, whatever it reads as
      {{"--id", "2021-06-15T15:00:01.5"}, kEast3, 1, "no recording '2021-06-15T15:00:01.5'"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"play", "--sink", "fake", "--fast"};
    args.insert (args.end (), c.args.begin (), c.args.end ());
    SCOPED_TRACE (joined (args) + c.env[0].second);
    Result r = recbin (args, 30 * GST_SECOND, c.env);
    ASSERT_EQ (r.status, c.status) << describe (r);
    if (c.status != 0) {
      ASSERT_EQ (r.err_lines ().size (), 1u) << r.err;
      EXPECT_NE (r.err.find (c.says), std::string::npos) << r.err;
      continue;
    }
    EXPECT_NE (r.out.find (c.says), std::string::npos) << r.out;
    auto [first, last] = played_range (r);
    EXPECT_LE (std::abs (GST_CLOCK_DIFF (first, c.from)), (GstClockTimeDiff) kTimeSlack) << r.out;
    EXPECT_LE (std::abs (GST_CLOCK_DIFF (last, c.to)), (GstClockTimeDiff) (kFrame + kTimeSlack))
        << r.out;
  }

  // an export: every raw frame is a keyframe, so it starts at the time
  std::string out = temp_file (root, "clip.mkv");
  Result exported =
      recbin ({"export", "2021-06-15T15:00:01.5", out, "--to", "2021-06-15T12:00:02.5Z"},
          60 * GST_SECOND, kEast3);
  ASSERT_EQ (exported.status, 0) << describe (exported);
  EXPECT_EQ (exported.out.rfind ("recording 'clip' on disk DefaultDiskId holds "
                                 "2021-06-15T15:00:01.500+03:00\n",
                 0),
      0u)
      << exported.out;
  EXPECT_LE (std::abs (GST_CLOCK_DIFF (written_start (exported), 1500 * GST_MSECOND)),
      (GstClockTimeDiff) kTimeSlack)
      << exported.out;
  EXPECT_EQ (file_frames (out)["video/x-raw"].size (), 10u) << "1.5 s to 2.5 s at 10 fps";
}

// A time of day is today in local time, for find, list and play alike.
TEST (Recbin, TimeOfDayIsTodayInLocalTime)
{
  if (!missing (kRecordingElements).empty ())
    GTEST_SKIP () << "no element " << missing (kRecordingElements);
  TempRoot root;
  g_autoptr (GTimeZone) east = g_time_zone_new_identifier ("XST-3");
  ASSERT_NE (east, nullptr);
  g_autoptr (GDateTime) now = g_date_time_new_now (east);
  // today has to last for the runs below
  int left = 86400 - g_date_time_get_hour (now) * 3600 - g_date_time_get_minute (now) * 60
      - g_date_time_get_second (now);
  if (left < 60) {
    g_usleep ((gulong) (left + 1) * G_USEC_PER_SEC);
    g_date_time_unref (now);
    now = g_date_time_new_now (east);
  }
  g_autoptr (GDateTime) noon = g_date_time_new (east, g_date_time_get_year (now),
      g_date_time_get_month (now), g_date_time_get_day_of_month (now), 12, 0, 0);
  g_autofree gchar *day = g_date_time_format (noon, "%Y-%m-%d");
  write_timed ("today", (GstClockTime) g_date_time_to_unix (noon) * GST_SECOND, {{0, 1}, {1, 2}},
      2 * GST_SECOND, nullptr, true);

  Result at = recbin ({"find", "12:00:01.5", "--json"}, 30 * GST_SECOND, kEast3);
  ASSERT_EQ (at.status, 0) << describe (at);
  EXPECT_EQ (found (parse_output (at)), "today@1500#2") << at.out;
  Result minute = recbin ({"find", "12:00", "--json"}, 30 * GST_SECOND, kEast3);
  ASSERT_EQ (minute.status, 0) << describe (minute);
  EXPECT_EQ (found (parse_output (minute)), "today@0#1") << minute.out;
  EXPECT_EQ (listed_ids (recbin ({"list", "--json", "--since", "12:00:01", "--until", "12:00:01"},
                 30 * GST_SECOND, kEast3)),
      "today");
  EXPECT_EQ (listed_ids (
                 recbin ({"list", "--json", "--since", "12:00:02"}, 30 * GST_SECOND, kEast3)),
      "");

  Result played = recbin ({"play", "12:00:00.5", "--to", "12:00:01.5", "--sink", "fake", "--fast"},
      30 * GST_SECOND, kEast3);
  ASSERT_EQ (played.status, 0) << describe (played);
  EXPECT_NE (played.out.find ("recording 'today' on disk DefaultDiskId holds " + std::string (day)
                 + "T12:00:00.500+03:00\n"),
      std::string::npos)
      << played.out;
  auto [first, last] = played_range (played);
  EXPECT_LE (std::abs (GST_CLOCK_DIFF (first, 500 * GST_MSECOND)), (GstClockTimeDiff) kTimeSlack)
      << played.out;
  EXPECT_LE (std::abs (GST_CLOCK_DIFF (last, 1500 * GST_MSECOND)),
      (GstClockTimeDiff) (kFrame + kTimeSlack))
      << played.out;
}

} // namespace
