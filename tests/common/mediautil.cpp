/*
 * Builds test media and pipelines, watches what flows through them and reads the results back for
 * comparison. Test sources come from a launch string, are logged at their queues and get linked to
 * the recording bin; a bus log notes messages as they are posted. Media files are read through
 * run_to_end (), which takes over the pipeline, blocks until EOS, error or timeout, and stops it
 * before returning, so callbacks may point at the caller's stack. Streaming threads fill the logs
 * and lists, hence the mutexes. Command line tools and the index database give further views of
 * the same recordings.
 */
#include "mediautil.h"

#include <sqlite3.h>
#include <strandel.h>

#include <cstdio>
#include <map>

namespace mediautil {

/* ---- FrameLog ---- */

static Frame
frame_of (GstBuffer *buffer)
{
  Frame f;
  f.pts = GST_BUFFER_PTS (buffer);
  f.duration = GST_BUFFER_DURATION (buffer);
  // GStreamer sets DELTA_UNIT on buffers that need earlier ones to decode, so audio buffers
  // without the flag count as keyframes too.
  f.keyframe = !GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  return f;
}

// Runs on the streaming thread for each buffer passing the pad. The pad's sticky segment turns the
// timestamp into running time, which stays at its default if there is no TIME segment or no valid
// timestamp. With a segment that starts at 2 s, base 0 and rate 1, a pts of 5 s gives a running
// time of 3 s.
GstPadProbeReturn
FrameLog::probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  auto *self = static_cast<FrameLog *> (data);
  Frame f = frame_of (GST_PAD_PROBE_INFO_BUFFER (info));
  if (GstEvent *event = gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0)) {
    const GstSegment *segment;
    gst_event_parse_segment (event, &segment);
    if (segment->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID (f.pts))
      f.running_time = gst_segment_to_running_time (segment, GST_FORMAT_TIME, f.pts);
    // The parsed segment belongs to the event, so this has to wait until the conversion is done.
    gst_event_unref (event);
  }
  std::lock_guard<std::mutex> guard (self->mutex_);
  self->frames_.push_back (f);
  return GST_PAD_PROBE_OK;
}

void
FrameLog::attach (GstPad *pad)
{
  gulong id = gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, probe, this, nullptr);
  // The extra reference keeps the pad alive until the destructor has removed the probe, even if
  // its element is gone by then.
  probes_.emplace_back (GST_PAD (gst_object_ref (pad)), id);
}

// The probes hold a bare pointer to this log, so they must be gone before its members are.
FrameLog::~FrameLog ()
{
  for (auto &[pad, id] : probes_) {
    gst_pad_remove_probe (pad, id);
    gst_object_unref (pad);
  }
}

// Hands out a copy made under the lock, so a caller can walk it while the probe keeps appending.
std::vector<Frame>
FrameLog::frames () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  return frames_;
}

size_t
FrameLog::size () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  return frames_.size ();
}

/* ---- RecordingPipeline ---- */

RecordingPipeline::RecordingPipeline (const std::vector<TestSource> &sources)
{
  // The chains are joined into one description. None of them links its last queue, which leaves
  // the queue's src pad free for link ().
  std::string description;
  int videos = 0, audios = 0;
  for (size_t i = 0; i < sources.size (); i++) {
    const TestSource &s = sources[i];
    gchar *chain;
    if (s.kind == TestSource::VIDEO) {
      chain = g_strdup_printf ("videotestsrc name=src%zu is-live=%s num-buffers=%d"
                               " timestamp-offset=%" G_GUINT64_FORMAT
                               " ! video/x-raw,width=160,height=120,framerate=%d/%d"
                               " ! vp8enc deadline=1 keyframe-max-dist=%d ! queue name=q%zu ",
          i, s.live ? "true" : "false", s.num_buffers, s.start, s.fps_n, s.fps_d,
          s.keyframe_distance, i);
      // Sources and queues are numbered over the whole list, but sink pads by kind: video, audio,
      // video gives q0, q1, q2 and video_sink_0, audio_sink_0, video_sink_1.
      pad_names.push_back ("video_sink_" + std::to_string (videos++));
    } else {
      chain =
          g_strdup_printf ("audiotestsrc name=src%zu is-live=%s num-buffers=%d"
                           " samplesperbuffer=%d"
                           " timestamp-offset=%" G_GINT64_FORMAT
                           " ! audio/x-raw,format=S16LE,rate=48000,channels=2 ! queue name=q%zu ",
              i, s.live ? "true" : "false", s.num_buffers, s.samples_per_buffer, (gint64) s.start,
              i);
      pad_names.push_back ("audio_sink_" + std::to_string (audios++));
    }
    description += chain;
    g_free (chain);
  }
  GError *error = nullptr;
  pipeline = gst_parse_launch (description.c_str (), &error);
  if (!pipeline) {
    g_printerr ("cannot build '%s': %s\n", description.c_str (), error ? error->message : "?");
    g_clear_error (&error);
    return;
  }
  // The parser can return a pipeline and still set an error for a recoverable problem, so the
  // error is cleared on this path as well.
  g_clear_error (&error);
  bin = gst_element_factory_make ("recordingmuxbin", nullptr);
  if (!bin)
    return;
  // Pads can be linked only between elements with a common parent, so the bin joins the pipeline
  // before link () is called.
  gst_bin_add (GST_BIN (pipeline), bin);
  for (size_t i = 0; i < sources.size (); i++) {
    std::string name = "q" + std::to_string (i);
    GstElement *queue = gst_bin_get_by_name (GST_BIN (pipeline), name.c_str ());
    // The reference from the static pad lookup is kept in feeds and dropped in the destructor.
    // feeds, pad_names and source_frames share the index of the source list.
    feeds.push_back (gst_element_get_static_pad (queue, "src"));
    gst_object_unref (queue);
    source_frames.push_back (new FrameLog);
    source_frames.back ()->attach (feeds.back ());
  }
}

RecordingPipeline::~RecordingPipeline ()
{
  if (!pipeline)
    return; // abandoned: a stuck thread may still use all of it
  // Going to NULL stops the streaming threads. The frame logs are deleted after that, since their
  // probes would otherwise still write to them.
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  for (GstPad *p : feeds)
    gst_object_unref (p);
  for (FrameLog *l : source_frames)
    delete l;
}

// Call this before the pipeline starts, as a queue pushing into an unlinked pad ends its stream
// with a not-linked error. Returns false at the first failure and leaves the links made so far in
// place.
bool
RecordingPipeline::link ()
{
  // The bin goes to READY by itself first, so a failure to open shows up here and not as a failed
  // pad request.
  if (!bin || gst_element_set_state (bin, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return false;
  for (size_t i = 0; i < feeds.size (); i++) {
    GstPad *sink = gst_element_request_pad_simple (bin, pad_names[i].c_str ());
    if (!sink)
      return false;
    bool linked = gst_pad_link (feeds[i], sink) == GST_PAD_LINK_OK;
    gst_object_unref (sink);
    if (!linked)
      return false;
  }
  return true;
}

/* ---- BusLog ---- */

BusLog::BusLog (GstElement *pipeline, std::string recording_id)
    : recording_id_ (std::move (recording_id))
{
  bus_ = gst_element_get_bus (pipeline);
  // A sync handler runs in the thread that posts the message, at the moment of posting, so it sees
  // the state of the index at that point and not when some loop gets round to the bus.
  gst_bus_set_sync_handler (bus_, handler, this, nullptr);
}

BusLog::~BusLog ()
{
  // The handler has this object as its data, so it is taken off the bus before the members go.
  gst_bus_set_sync_handler (bus_, nullptr, nullptr, nullptr);
  gst_object_unref (bus_);
}

std::vector<std::string>
BusLog::events () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  return events_;
}

std::vector<std::string>
BusLog::warnings () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  return warnings_;
}

bool
BusLog::entry_finished_at_eos () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  return finished_at_eos_;
}

// Application messages, EOS and errors become events; warnings go to their own list and other
// types are ignored. Each path returns GST_BUS_PASS, so the message still reaches the bus queue
// for whoever pops it.
GstBusSyncReply
BusLog::handler (GstBus *, GstMessage *msg, gpointer data)
{
  auto *self = static_cast<BusLog *> (data);
  std::string event;
  switch (GST_MESSAGE_TYPE (msg)) {
    case GST_MESSAGE_APPLICATION:
      event = gst_structure_get_name (gst_message_get_structure (msg));
      break;
    case GST_MESSAGE_EOS: {
      event = "EOS";
      // The index is read while the EOS message is being posted and before the lock is taken. A
      // valid stop time means the entry was already closed at that moment.
      Recording r = read_recording (self->recording_id_.c_str ());
      std::lock_guard<std::mutex> guard (self->mutex_);
      self->finished_at_eos_ = r.found && GST_CLOCK_TIME_IS_VALID (r.stop);
      break;
    }
    case GST_MESSAGE_ERROR: {
      GError *err = nullptr;
      gst_message_parse_error (msg, &err, nullptr);
      event = std::string ("ERROR: ") + err->message;
      g_clear_error (&err);
      break;
    }
    case GST_MESSAGE_WARNING: {
      GError *err = nullptr;
      gst_message_parse_warning (msg, &err, nullptr);
      std::lock_guard<std::mutex> guard (self->mutex_);
      self->warnings_.push_back (err->message);
      g_clear_error (&err);
      return GST_BUS_PASS;
    }
    default:
      return GST_BUS_PASS;
  }
  // The callback runs without the mutex held, so it may call events () or warnings (). The current
  // event is not in the list yet, because it is added after the callback returns.
  if (self->on_event)
    self->on_event (event);
  std::lock_guard<std::mutex> guard (self->mutex_);
  self->events_.push_back (event);
  return GST_BUS_PASS;
}

/* ---- reading files ---- */

bool
run_to_end (GstElement *pipeline, GstClockTime timeout, std::string *error)
{
  // Takes ownership of the pipeline: it is stopped and released on each path, so the caller must
  // not use it afterwards. The error string is written only on failure.
  bool ok = false;
  GstBus *bus = gst_element_get_bus (pipeline);
  if (gst_element_set_state (pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    *error = "cannot start";
  } else {
    GstMessage *msg = gst_bus_timed_pop_filtered (bus, timeout,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!msg) {
      *error = "no EOS within " + std::to_string (timeout / GST_SECOND) + " s";
    } else if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
      GError *err = nullptr;
      gst_message_parse_error (msg, &err, nullptr);
      *error = err->message;
      g_clear_error (&err);
    } else {
      ok = true;
    }
    if (msg)
      gst_message_unref (msg);
  }
  gst_object_unref (bus);
  // An element must be in NULL before its last reference goes. This also ends the streaming
  // threads, after which no pad or handoff callback can touch the caller's data.
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return ok;
}

namespace {

struct DemuxState {
  GstElement *pipeline;
  std::mutex mutex;
  std::vector<Track> *tracks;
  // Maps a demuxer pad to an index and not to a pointer, because adding a track may move the
  // vector's elements.
  std::map<GstPad *, size_t> track_of;
};

void
on_handoff (GstElement *, GstBuffer *buffer, GstPad *pad, gpointer data)
{
  auto *state = static_cast<DemuxState *> (data);
  // The handoff signal passes the fakesink's own pad, while tracks are filed under the demuxer's
  // pad, so the peer is looked up. A missing peer finds no track and the frame is dropped.
  GstPad *peer = gst_pad_get_peer (pad);
  Frame f = frame_of (buffer);
  {
    std::lock_guard<std::mutex> guard (state->mutex);
    auto it = state->track_of.find (peer);
    if (it != state->track_of.end ())
      (*state->tracks)[it->second].frames.push_back (f);
  }
  if (peer)
    gst_object_unref (peer);
}

void
on_pad_added (GstElement *, GstPad *pad, gpointer data)
{
  auto *state = static_cast<DemuxState *> (data);
  // Caps already set on the pad are exact. If there are none yet, the query tells what the pad
  // could produce, and the first structure names the media type.
  GstCaps *caps = gst_pad_get_current_caps (pad);
  if (!caps)
    caps = gst_pad_query_caps (pad, nullptr);
  std::string media_type = gst_structure_get_name (gst_caps_get_structure (caps, 0));
  gst_caps_unref (caps);
  {
    std::lock_guard<std::mutex> guard (state->mutex);
    // The track is entered before the pad is linked, so the first handoff already finds it. Track
    // order is the order in which the demuxer adds pads.
    state->track_of[pad] = state->tracks->size ();
    state->tracks->push_back (Track{media_type, {}});
  }
  GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
  // one streaming thread feeds every track: no sink may hold it in preroll
  g_object_set (sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, nullptr);
  g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), state);
  gst_bin_add (GST_BIN (state->pipeline), sink);
  GstPad *sinkpad = gst_element_get_static_pad (sink, "sink");
  gst_pad_link (pad, sinkpad);
  gst_object_unref (sinkpad);
  // The sink was added to a pipeline that is already changing state, so it has to be brought up to
  // that state itself or it would not accept data.
  gst_element_sync_state_with_parent (sink);
}

} // namespace

bool
read_matroska (const std::string &path, std::vector<Track> *tracks, std::string *error)
{
  tracks->clear ();
  GstElement *pipeline = gst_pipeline_new ("reader");
  GstElement *src = gst_element_factory_make ("filesrc", nullptr);
  GstElement *demux = gst_element_factory_make ("matroskademux", nullptr);
  g_object_set (src, "location", path.c_str (), nullptr);
  gst_bin_add_many (GST_BIN (pipeline), src, demux, nullptr);
  gst_element_link (src, demux);
  // Lives on the stack, which works because run_to_end () stops the pipeline before this function
  // returns.
  DemuxState state{pipeline, {}, tracks, {}};
  g_signal_connect (demux, "pad-added", G_CALLBACK (on_pad_added), &state);

  return run_to_end (pipeline, 10 * GST_SECOND, error);
}

// Runs the tool once for all paths and cuts its output into one report per path, in the order
// given. Paths must be absolute and read the same inside a file URI, or the search for their
// heading finds nothing.
std::vector<Discovered>
discover (const std::vector<std::string> &paths)
{
  std::vector<Discovered> reports (paths.size ());
  std::vector<const gchar *> argv{"gst-discoverer-1.0"};
  for (const std::string &p : paths)
    argv.push_back (p.c_str ());
  argv.push_back (nullptr);
  gchar *out = nullptr, *err = nullptr;
  gint status = -1;
  if (!g_spawn_sync (nullptr, (gchar **) argv.data (), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
          nullptr, &out, &err, &status, nullptr)) {
    for (Discovered &d : reports)
      d.output = "cannot run gst-discoverer-1.0";
    return reports;
  }
  std::string text = out ? out : "";
  bool exited = g_spawn_check_wait_status (status, nullptr);
  g_free (out);
  g_free (err);

  // the tool exits with 0 whatever it found; its report on each file tells
  for (size_t i = 0; i < paths.size (); i++) {
    Discovered &d = reports[i];
    size_t at = text.find ("Analyzing " + std::string ("file://") + paths[i] + "\n");
    if (at == std::string::npos) {
      d.output = "no report";
      continue;
    }
    // A report reaches to the next heading, or to the end of the text for the last one. Starting
    // at + 1 skips the heading just found.
    size_t end = text.find ("Analyzing ", at + 1);
    d.output = text.substr (at, end == std::string::npos ? std::string::npos : end - at);
    size_t dur = d.output.find ("Duration: ");
    unsigned h, m, s, ns;
    // The part after the dot has nine digits and so is nanoseconds already: 0:01:02.500000000
    // gives 62 * GST_SECOND + 500000000.
    if (dur != std::string::npos
        && sscanf (d.output.c_str () + dur, "Duration: %u:%u:%u.%u", &h, &m, &s, &ns) == 4)
      d.duration = ((GstClockTime) h * 3600 + m * 60 + s) * GST_SECOND + ns;
    d.ok = exited && d.output.find ("An error was encountered") == std::string::npos
        && d.output.find ("container") != std::string::npos;
  }
  return reports;
}

/* ---- the index ---- */

namespace {

GstClockTime
to_time (const StrandelTimeVal &tv)
{
  // Negative seconds stand for no time and must not be cast to unsigned. Otherwise 12 s and 500000
  // us become 12500000000 ns.
  if (tv.tv_sec < 0)
    return GST_CLOCK_TIME_NONE;
  return (GstClockTime) tv.tv_sec * GST_SECOND + (GstClockTime) tv.tv_usec * GST_USECOND;
}

} // namespace

// Gives a Recording with found unset if there is no such entry. Times the library cannot supply
// keep their defaults.
Recording
read_recording (const char *recording_id, const char *disk_id)
{
  Recording r;
  StrandelEntry *entry = strandel_get_recording (recording_id, disk_id);
  if (!entry)
    return r;
  r.found = true;
  StrandelTimeVal start, stop;
  if (strandel_get_start_stop_times (entry, &start, &stop)) {
    r.start = to_time (start);
    r.stop = to_time (stop);
  }
  StrandelBlockIter *it = strandel_recording_block_iter_new_by_relative_time (entry, 0, 0);
  while (it) {
    // The loop ends when the iterator has no block id left, so the iterator is still there to be
    // freed after it.
    gchar *id = strandel_recording_block_iter_block_id (entry, it, nullptr);
    if (!id)
      break;
    Block b;
    b.id = id;
    gchar *file = strandel_get_recording_block_filename (entry, id);
    if (file)
      b.file = std::string (file) + ".mkv";
    g_free (file);
    // start and stop are reused here; the recording's own times were converted and stored before
    // the loop.
    if (strandel_get_recording_block_times (entry, id, &start, &stop)) {
      b.start = to_time (start);
      b.stop = to_time (stop);
    }
    g_free (id);
    r.blocks.push_back (b);
    strandel_recording_block_iter_next (entry, it);
  }
  if (it)
    strandel_recording_block_iter_free (entry, it);
  g_object_unref (entry);
  return r;
}

// Gives the rows as text, with SQL NULL as the word NULL. An empty result may mean no match, a
// database that did not open or a statement that did not compile.
std::vector<std::vector<std::string> >
query_index (const std::string &root, const std::string &disk, const std::string &sql)
{
  std::vector<std::vector<std::string> > rows;
  std::string path = root + "/" + disk + "/index.sqlite";
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2 (path.c_str (), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite may hand out a connection even when opening fails, and it has to be closed too.
    sqlite3_close (db);
    return rows;
  }
  // The recorder may hold a lock on the database, so a read waits up to 5000 ms for it before
  // giving up.
  sqlite3_busy_timeout (db, 5000);
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2 (db, sql.c_str (), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step (st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count (st); c++) {
        const unsigned char *text = sqlite3_column_text (st, c);
        row.emplace_back (text ? (const char *) text : "NULL");
      }
      rows.push_back (row);
    }
  }
  sqlite3_finalize (st);
  sqlite3_close (db);
  return rows;
}

} // namespace mediautil

// ---- recbin: media files made and taken apart for exports and imports ----

#include <glib.h>

namespace mediautil {

// Runs a launch line until EOS, for at most 30 s. Failures carry the launch line in front of the
// message.
bool
make_media (const std::string &launch, std::string *error)
{
  GError *parse_error = nullptr;
  GstElement *pipeline = gst_parse_launch (launch.c_str (), &parse_error);
  if (!pipeline) {
    *error = "cannot build '" + launch + "': " + (parse_error ? parse_error->message : "?");
    g_clear_error (&parse_error);
    return false;
  }
  g_clear_error (&parse_error);
  if (run_to_end (pipeline, 30 * GST_SECOND, error))
    return true;
  *error = "'" + launch + "': " + *error;
  return false;
}

namespace {

// A demuxing pipeline of @head (ending in a demuxer or parsebin named
// "d") with a fakesink per pad; @on_pad sees each pad with its fakesink,
// before data flows.
bool
run_demuxer (const std::string &head, const std::function<void (GstPad *, GstElement *)> &on_pad,
    std::string *error)
{
  GError *parse_error = nullptr;
  GstElement *pipeline = gst_parse_launch (head.c_str (), &parse_error);
  g_clear_error (&parse_error);
  if (!pipeline) {
    *error = "cannot build '" + head + "'";
    return false;
  }
  GstElement *demuxer = gst_bin_get_by_name (GST_BIN (pipeline), "d");
  // The signal handler is a lambda without captures, as a C callback needs, so the pipeline and
  // the callback travel in this struct. It stays valid until run_to_end () has stopped the
  // pipeline.
  struct Ctx {
    GstElement *pipeline;
    const std::function<void (GstPad *, GstElement *)> *on_pad;
  } ctx{pipeline, &on_pad};
  g_signal_connect (demuxer, "pad-added",
      G_CALLBACK (+[] (GstElement *, GstPad *pad, gpointer data) {
        auto *c = static_cast<Ctx *> (data);
        GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
        // one streaming thread may feed every pad: no sink may hold it
        g_object_set (sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add (GST_BIN (c->pipeline), sink);
        (*c->on_pad) (pad, sink);
        GstPad *sinkpad = gst_element_get_static_pad (sink, "sink");
        gst_pad_link (pad, sinkpad);
        gst_object_unref (sinkpad);
        gst_element_sync_state_with_parent (sink);
      }),
      &ctx);
  gst_object_unref (demuxer);
  return run_to_end (pipeline, 20 * GST_SECOND, error);
}

// Quotes a value for a launch line, so a space does not split it and an inner quote does not end
// it: a "b" becomes "a \"b\"".
std::string
quoted (const std::string &text)
{
  gchar *escaped = g_strescape (text.c_str (), nullptr);
  std::string result = std::string ("\"") + escaped + "\"";
  g_free (escaped);
  return result;
}

} // namespace

std::vector<std::string>
matroska_caps (const std::string &path)
{
  std::vector<std::string> caps;
  std::mutex mutex;
  std::string error;
  // The outcome is not checked: a file that cannot be opened gives an empty list, and a later
  // failure keeps the caps seen so far.
  run_demuxer (
      "filesrc location=" + quoted (path) + " ! matroskademux name=d",
      [&] (GstPad *pad, GstElement *) {
        GstCaps *c = gst_pad_get_current_caps (pad);
        if (!c)
          c = gst_pad_query_caps (pad, nullptr);
        gchar *text = gst_caps_to_string (c);
        gst_caps_unref (c);
        std::lock_guard<std::mutex> guard (mutex);
        caps.emplace_back (text);
        g_free (text);
      },
      &error);
  return caps;
}

// Counts parsed buffers by media type, so two tracks of the same type share one number. On failure
// the result is empty, so a partial count is not taken for a full one.
std::map<std::string, size_t>
count_parsed (const std::string &uri, std::string *error)
{
  struct Count {
    std::mutex mutex;
    std::map<std::string, size_t> counts;
    std::map<GstPad *, std::string> type_of;
  } count;
  bool ok = run_demuxer (
      "urisourcebin uri=" + quoted (uri) + " ! parsebin name=d",
      [&] (GstPad *pad, GstElement *sink) {
        g_object_set (sink, "signal-handoffs", TRUE, nullptr);
        g_signal_connect (sink, "handoff",
            G_CALLBACK (+[] (GstElement *, GstBuffer *buffer, GstPad *sinkpad, gpointer data) {
              auto *c = static_cast<Count *> (data);
              // Header buffers without a timestamp carry setup data and not media, so they are
              // left out of the count.
              if (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_HEADER)
                  && !GST_BUFFER_PTS_IS_VALID (buffer))
                return;
              GstCaps *caps = gst_pad_get_current_caps (sinkpad);
              std::string type =
                  caps ? gst_structure_get_name (gst_caps_get_structure (caps, 0)) : "unknown";
              if (caps)
                gst_caps_unref (caps);
              std::lock_guard<std::mutex> guard (c->mutex);
              c->counts[type]++;
            }),
            &count);
        (void) pad;
      },
      error);
  if (!ok)
    return {};
  return count.counts;
}

Probed
ffprobe (const std::string &path, const char *select)
{
  Probed p;
  // Counting frames makes ffprobe decode the selected streams, while packets are counted without
  // decoding. The output format gives plain key=value lines for the loop below.
  const gchar *argv[] = {"ffprobe", "-v", "error", "-select_streams", select, "-count_frames",
      "-count_packets", "-show_entries", "stream=nb_read_frames,nb_read_packets:format=duration",
      "-of", "default=noprint_wrappers=1", path.c_str (), nullptr};
  gchar *out = nullptr, *err = nullptr;
  gint status = -1;
  if (!g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
          &err, &status, nullptr)) {
    p.output = "cannot run ffprobe";
    return p;
  }
  // Error text is added for the test's messages, but the numbers are parsed from standard output
  // alone.
  p.output = std::string (out ? out : "") + (err ? err : "");
  p.ok = g_spawn_check_wait_status (status, nullptr);
  gchar **lines = g_strsplit (out ? out : "", "\n", -1);
  for (gchar **l = lines; *l; l++) {
    // The offsets are the prefix lengths: 15, 16 and 9 characters. If several streams are
    // selected, the last one's counts remain; a value of N/A reads as 0.
    if (g_str_has_prefix (*l, "nb_read_frames="))
      p.frames = strtol (*l + 15, nullptr, 10);
    else if (g_str_has_prefix (*l, "nb_read_packets="))
      p.packets = strtol (*l + 16, nullptr, 10);
    else if (g_str_has_prefix (*l, "duration="))
      p.duration = g_ascii_strtod (*l + 9, nullptr);
  }
  g_strfreev (lines);
  g_free (out);
  g_free (err);
  return p;
}

} // namespace mediautil
