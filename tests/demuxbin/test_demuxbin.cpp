// The playback bin: recordings written into the real index (or made by the
// recording bin), played through real pipelines and checked at the sinks
// and on the bus.
#include "gstrecordingdemuxbin.h"
#include "gstrecordingdemuxbin-private.h"
#include "mediautil.h"
#include "recfixture.h"
#include "staticplugin.h"
#include "testutil.h"

#include <gst/pbutils/pbutils.h>

#include <strandel.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using recfixture::BlockSpec;
using recfixture::RecordingSpec;
using testutil::ExpectLog;
using testutil::GstLogCapture;
using testutil::TempRoot;

TESTUTIL_STATIC_PLUGIN;

namespace {

constexpr GstClockTime kS = GST_SECOND;
constexpr GstClockTime kMatroskaPrecision = GST_MSECOND;

GstRecordingDemuxBin *
demux (GstElement *e)
{
  return GST_RECORDING_DEMUX_BIN (e);
}

// A state change that cannot hang the test: it runs on a thread of its own,
// and an asynchronous change is waited for within the same time.  False
// when it failed or did not end in time; after a timeout the element
// belongs to the stuck thread.
bool
change_state (GstElement *element, GstState state, GstClockTime timeout = 10 * kS)
{
  auto result = std::make_shared<std::promise<GstStateChangeReturn> > ();
  std::future<GstStateChangeReturn> done = result->get_future ();
  gst_object_ref (element);
  std::thread ([element, state, result, timeout] {
    GstStateChangeReturn r = gst_element_set_state (element, state);
    if (r == GST_STATE_CHANGE_ASYNC)
      r = gst_element_get_state (element, nullptr, nullptr, timeout);
    gst_object_unref (element);
    result->set_value (r);
  }).detach ();
  if (done.wait_for (std::chrono::nanoseconds (timeout + kS)) != std::future_status::ready)
    return false;
  GstStateChangeReturn r = done.get ();
  return r == GST_STATE_CHANGE_SUCCESS || r == GST_STATE_CHANGE_NO_PREROLL;
}

// Objects whose end a test waits for.
class Finalized {
 public:
  ~Finalized ()
  {
    std::lock_guard<std::mutex> guard (mutex_);
    for (auto &w : watched_)
      g_object_weak_unref (w.first, gone, this);
  }
  void watch (gpointer object)
  {
    std::lock_guard<std::mutex> guard (mutex_);
    watched_[G_OBJECT (object)] = G_OBJECT_TYPE_NAME (object);
    g_object_weak_ref (G_OBJECT (object), gone, this);
    total_++;
  }
  // names of the watched objects still alive
  std::vector<std::string> alive () const
  {
    std::lock_guard<std::mutex> guard (mutex_);
    std::vector<std::string> names;
    for (auto &w : watched_)
      names.push_back (w.second);
    return names;
  }
  int total () const
  {
    std::lock_guard<std::mutex> guard (mutex_);
    return total_;
  }

 private:
  static void gone (gpointer data, GObject *object)
  {
    auto *self = static_cast<Finalized *> (data);
    std::lock_guard<std::mutex> guard (self->mutex_);
    self->watched_.erase (object);
  }
  mutable std::mutex mutex_;
  std::map<GObject *, std::string> watched_;
  int total_ = 0;
};

// Adaptors made by the bins of a test, watched.
Finalized *adaptor_watch = nullptr;

GstRecIndexAdaptor *
watched_adaptor (const gchar *disk_id, const gchar *recording_id, gboolean writing)
{
  GstRecIndexAdaptor *a = gst_rec_index_adaptor_create (disk_id, recording_id, writing);
  if (a && adaptor_watch)
    adaptor_watch->watch (a);
  return a;
}

// What one sink saw, in order.
struct Item {
  enum Kind { BUFFER, SEGMENT, EOS, FLUSH, STREAM_START } kind = BUFFER;
  GstClockTime pts = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
  GstClockTime running = GST_CLOCK_TIME_NONE, stream = GST_CLOCK_TIME_NONE;
  bool keyframe = false;
  GstSegment segment;
};

class SinkLog {
 public:
  explicit SinkLog (GstPad *pad)
  {
    gst_segment_init (&segment_, GST_FORMAT_UNDEFINED);
    gst_pad_add_probe (pad,
        (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
            | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        probe, this, nullptr);
  }
  std::vector<Item> items () const
  {
    std::lock_guard<std::mutex> guard (mutex_);
    return items_;
  }
  std::vector<Item> of (Item::Kind kind) const
  {
    std::vector<Item> r;
    for (const Item &i : items ())
      if (i.kind == kind)
        r.push_back (i);
    return r;
  }
  std::string caps;

 private:
  static GstPadProbeReturn probe (GstPad *, GstPadProbeInfo *info, gpointer data)
  {
    auto *self = static_cast<SinkLog *> (data);
    std::lock_guard<std::mutex> guard (self->mutex_);
    Item item;
    item.kind = Item::BUFFER;
    if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
      GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER (info);
      item.pts = GST_BUFFER_PTS (b);
      item.duration = GST_BUFFER_DURATION (b);
      item.keyframe = !GST_BUFFER_FLAG_IS_SET (b, GST_BUFFER_FLAG_DELTA_UNIT);
      if (self->segment_.format == GST_FORMAT_TIME) {
        item.running = gst_segment_to_running_time (&self->segment_, GST_FORMAT_TIME, item.pts);
        // also before the segment's start, where an accurate seek begins
        guint64 stream;
        if (gst_segment_to_stream_time_full (&self->segment_, GST_FORMAT_TIME, item.pts, &stream)
            == 1)
          item.stream = stream;
      }
    } else {
      GstEvent *e = GST_PAD_PROBE_INFO_EVENT (info);
      switch (GST_EVENT_TYPE (e)) {
        case GST_EVENT_SEGMENT:
          gst_event_copy_segment (e, &self->segment_);
          item.kind = Item::SEGMENT;
          item.segment = self->segment_;
          break;
        case GST_EVENT_EOS:
          item.kind = Item::EOS;
          break;
        case GST_EVENT_FLUSH_START:
        case GST_EVENT_FLUSH_STOP:
          item.kind = Item::FLUSH;
          break;
        case GST_EVENT_STREAM_START:
          item.kind = Item::STREAM_START;
          break;
        case GST_EVENT_CAPS: {
          GstCaps *caps;
          gst_event_parse_caps (e, &caps);
          gchar *s = gst_caps_to_string (caps);
          self->caps = s;
          g_free (s);
          return GST_PAD_PROBE_OK;
        }
        default:
          return GST_PAD_PROBE_OK;
      }
    }
    self->items_.push_back (item);
    return GST_PAD_PROBE_OK;
  }
  mutable std::mutex mutex_;
  GstSegment segment_;
  std::vector<Item> items_;
};

// pipeline: recordingdemuxbin, and a fakesink for every pad it adds; with
// @queue a queue before each, where the log is kept (in PAUSED a sink holds
// only its first buffer)
class Player {
 public:
  explicit Player (const std::string &recording_id, bool sync = false, bool queue = false)
      : sync_ (sync), queue_ (queue)
  {
    pipeline = gst_pipeline_new (nullptr);
    bin = gst_element_factory_make ("recordingdemuxbin", nullptr);
    demux (bin)->adaptor_factory = watched_adaptor;
    g_object_set (bin, "recording-id", recording_id.c_str (), nullptr);
    gst_bin_add (GST_BIN (pipeline), bin);
    g_signal_connect (bin, "pad-added", G_CALLBACK (pad_added), this);
    g_signal_connect (bin, "no-more-pads", G_CALLBACK (no_more_pads), this);
  }
  ~Player ()
  {
    if (pipeline) {
      EXPECT_TRUE (change_state (pipeline, GST_STATE_NULL));
      gst_object_unref (pipeline);
    }
  }
  Player (const Player &) = delete;
  Player &operator= (const Player &) = delete;

  // Plays to the first EOS or error; the messages of @keep on the way, the
  // last one EOS or ERROR.
  std::vector<GstMessage *>
  play (GstMessageType keep = GST_MESSAGE_ANY, GstClockTime timeout = 30 * kS)
  {
    // synchronised sinks that the pads bring during a direct NULL->PLAYING
    // go to PLAYING before the pipeline has a base time and render without
    // the clock: prerolled first, as an application does
    if (sync_ && gst_element_set_state (pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE)
      gst_element_get_state (pipeline, nullptr, nullptr, 10 * kS);
    EXPECT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    return testutil::run_until_eos (pipeline, keep, timeout);
  }
  SinkLog *sink (const std::string &pad)
  {
    std::lock_guard<std::mutex> guard (mutex_);
    auto it = sinks_.find (pad);
    return it == sinks_.end () ? nullptr : it->second;
  }
  std::vector<std::string> pads () const
  {
    std::lock_guard<std::mutex> guard (mutex_);
    return pad_names_;
  }
  // sync of every sink made so far
  void set_sync (bool sync)
  {
    GstIterator *it = gst_bin_iterate_sinks (GST_BIN (pipeline));
    gst_iterator_foreach (
        it,
        +[] (const GValue *v, gpointer sync) {
          g_object_set (g_value_get_object (v), "sync", *static_cast<bool *> (sync), nullptr);
        },
        &sync);
    gst_iterator_free (it);
  }
  // the caps that pad @name had when it was announced; "" for none
  std::string announced_caps (const std::string &name) const
  {
    std::lock_guard<std::mutex> guard (mutex_);
    auto it = announced_caps_.find (name);
    return it == announced_caps_.end () ? std::string () : it->second;
  }
  int no_more_pads_count () const
  {
    std::lock_guard<std::mutex> guard (mutex_);
    return no_more_pads_;
  }

  GstElement *pipeline = nullptr;
  GstElement *bin = nullptr;
  // the queues' limit in buffers; 0 leaves the queue's defaults (set
  // before the pads come)
  guint queue_buffers = 0;
  // sinks that preroll as an application's do (set before the pads come)
  bool async_sinks = false;

 private:
  static void pad_added (GstElement *, GstPad *pad, gpointer data)
  {
    auto *self = static_cast<Player *> (data);
    GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
    g_object_set (sink, "sync", self->sync_, "async", self->async_sinks, nullptr);
    gst_bin_add (GST_BIN (self->pipeline), sink);
    GstElement *queue = nullptr;
    if (self->queue_) {
      queue = gst_element_factory_make ("queue", nullptr);
      if (self->queue_buffers) // what PAUSED takes in after a seek
        g_object_set (queue, "max-size-buffers", self->queue_buffers, "max-size-time", (guint64) 0,
            "max-size-bytes", 0, nullptr);
      gst_bin_add (GST_BIN (self->pipeline), queue);
      gst_element_link (queue, sink);
    }
    GstPad *sinkpad = gst_element_get_static_pad (queue ? queue : sink, "sink");
    auto log = std::make_unique<SinkLog> (sinkpad);
    {
      std::lock_guard<std::mutex> guard (self->mutex_);
      gchar *name = gst_pad_get_name (pad);
      self->pad_names_.push_back (name);
      GstCaps *caps = gst_pad_get_current_caps (pad);
      gchar *text = caps ? gst_caps_to_string (caps) : nullptr;
      self->announced_caps_[name] = text ? text : "";
      g_free (text);
      if (caps)
        gst_caps_unref (caps);
      self->sinks_[name] = log.get ();
      self->logs_.push_back (std::move (log));
      g_free (name);
    }
    EXPECT_EQ (gst_pad_link (pad, sinkpad), GST_PAD_LINK_OK);
    gst_object_unref (sinkpad);
    gst_element_sync_state_with_parent (sink);
    if (queue)
      gst_element_sync_state_with_parent (queue);
  }
  static void no_more_pads (GstElement *, gpointer data)
  {
    auto *self = static_cast<Player *> (data);
    std::lock_guard<std::mutex> guard (self->mutex_);
    self->no_more_pads_++;
  }
  bool sync_, queue_;
  mutable std::mutex mutex_;
  // the latest sink of each pad name; every log lives as long as the player
  std::map<std::string, SinkLog *> sinks_;
  std::vector<std::unique_ptr<SinkLog> > logs_;
  std::vector<std::string> pad_names_;
  std::map<std::string, std::string> announced_caps_;
  int no_more_pads_ = 0;
};

std::string
error_text (GstMessage *m, std::string *debug_out = nullptr, GError **error_out = nullptr)
{
  GError *error = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error (m, &error, &debug);
  std::string text = error->message;
  if (debug_out)
    *debug_out = debug ? debug : "";
  if (error_out)
    *error_out = error;
  else
    g_error_free (error);
  g_free (debug);
  return text;
}

// Every error text of @messages, in order.
std::vector<std::string>
errors_of (const std::vector<GstMessage *> &messages)
{
  std::vector<std::string> r;
  for (GstMessage *m : messages)
    if (GST_MESSAGE_TYPE (m) == GST_MESSAGE_ERROR)
      r.push_back (error_text (m));
  return r;
}

// Every warning text of @messages, in order.
std::vector<std::string>
warnings_of (const std::vector<GstMessage *> &messages)
{
  std::vector<std::string> r;
  for (GstMessage *m : messages)
    if (GST_MESSAGE_TYPE (m) == GST_MESSAGE_WARNING) {
      GError *error = nullptr;
      gst_message_parse_warning (m, &error, nullptr);
      r.push_back (error->message);
      g_error_free (error);
    }
  return r;
}

// An error message as @element would post it.
void
post_error (GstElement *element, GQuark domain, gint code)
{
  GError *error = g_error_new_literal (domain, code, "injected");
  gst_element_post_message (element, gst_message_new_error (GST_OBJECT (element), error, "test"));
  g_error_free (error);
}

// The first of @factories that this system lacks, or "".
std::string
missing_element (std::initializer_list<const char *> factories)
{
  for (const char *name : factories) {
    GstElementFactory *f = gst_element_factory_find (name);
    if (!f)
      return name;
    gst_object_unref (f);
  }
  return "";
}

// what the bin and the fixture build on
#define SKIP_WITHOUT(...)                                                                          \
  do {                                                                                             \
    std::string missing_ = missing_element ({__VA_ARGS__});                                        \
    if (!missing_.empty ())                                                                        \
      GTEST_SKIP () << "no " << missing_ << " element";                                            \
  } while (0)

// The stream times of every buffer of @pad's sink.
std::vector<GstClockTime>
stream_times (Player &p, const char *pad)
{
  std::vector<GstClockTime> times;
  if (SinkLog *log = p.sink (pad))
    for (const Item &i : log->of (Item::BUFFER))
      times.push_back (i.stream);
  return times;
}

class DemuxTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    SKIP_WITHOUT ("matroskamux", "matroskademux", "multiqueue", "watchdog", "filesrc",
        "videotestsrc", "audiotestsrc");
    adaptor_watch = &adaptors;
  }
  void TearDown () override { adaptor_watch = nullptr; }

  // a recording of @blocks, every block holding the same streams
  void write (const std::string &id, std::vector<BlockSpec> blocks,
      GstClockTime stop = GST_CLOCK_TIME_NONE)
  {
    RecordingSpec plan;
    plan.id = id;
    plan.blocks = std::move (blocks);
    plan.stop = stop;
    if (!GST_CLOCK_TIME_IS_VALID (stop) && !plan.blocks.empty ())
      plan.stop = plan.blocks.back ().stop;
    std::string error;
    ASSERT_TRUE (recfixture::write_recording (plan, &written, &error)) << error;
  }

  static BlockSpec block (GstClockTime start, GstClockTime stop,
      std::vector<recfixture::Stream> streams = {recfixture::video (), recfixture::audio ()})
  {
    BlockSpec b;
    b.start = start;
    b.stop = stop;
    b.streams = std::move (streams);
    return b;
  }

  TempRoot root;
  Finalized adaptors;
  recfixture::Written written;
};

// ---- plugin, element ----

TEST (Plugin, RegistersBothBinsWithRankNone)
{
  GList *features = gst_registry_get_feature_list_by_plugin (gst_registry_get (), "recordingbin");
  std::set<std::string> names;
  for (GList *l = features; l; l = l->next) {
    GstPluginFeature *f = GST_PLUGIN_FEATURE (l->data);
    names.insert (gst_plugin_feature_get_name (f));
    EXPECT_EQ (gst_plugin_feature_get_rank (f), (guint) GST_RANK_NONE);
  }
  gst_plugin_feature_list_free (features);
  EXPECT_EQ (names, (std::set<std::string>{"recordingdemuxbin", "recordingmuxbin"}));

  // both types are registered by now, and with them their categories
  GstDebugCategory *demux_cat = _gst_debug_get_category ("recordingdemuxbin");
  GstDebugCategory *mux_cat = _gst_debug_get_category ("recordingmuxbin");
  ASSERT_TRUE (demux_cat && mux_cat);
  EXPECT_STREQ (gst_debug_category_get_description (demux_cat), "GstRecordingDemuxBin");
  EXPECT_STREQ (gst_debug_category_get_description (mux_cat), "GstRecordingMuxBin");
}

TEST (Element, PropertiesTemplateAndMetadata)
{
  GstElementFactory *factory = gst_element_factory_find ("recordingdemuxbin");
  ASSERT_TRUE (factory);
  EXPECT_STREQ (gst_element_factory_get_metadata (factory, GST_ELEMENT_METADATA_LONGNAME),
      "Recording Demuxer");
  EXPECT_STREQ (gst_element_factory_get_metadata (factory, GST_ELEMENT_METADATA_KLASS), "Src");
  EXPECT_STREQ (gst_element_factory_get_metadata (factory, GST_ELEMENT_METADATA_DESCRIPTION),
      "Src that takes recordings in the strandel format and creates one virtual media stream");

  const GList *templates = gst_element_factory_get_static_pad_templates (factory);
  ASSERT_EQ (g_list_length ((GList *) templates), 1u);
  auto *t = static_cast<GstStaticPadTemplate *> (templates->data);
  EXPECT_STREQ (t->name_template, "media_%02d");
  EXPECT_EQ (t->direction, GST_PAD_SRC);
  EXPECT_EQ (t->presence, GST_PAD_SOMETIMES);
  EXPECT_STREQ (t->static_caps.string, "ANY");
  gst_object_unref (factory);

  GstElement *bin = gst_element_factory_make ("recordingdemuxbin", nullptr);
  ASSERT_TRUE (bin);
  guint n;
  GParamSpec **specs = g_object_class_list_properties (G_OBJECT_GET_CLASS (bin), &n);
  std::vector<std::string> own;
  for (guint i = 0; i < n; i++)
    if (specs[i]->owner_type == GST_TYPE_RECORDING_DEMUX_BIN)
      own.push_back (specs[i]->name);
  g_free (specs);
  EXPECT_EQ (own,
      (std::vector<std::string>{"recording-id", "disk-id", "max-queue-time", "timeout", "follow"}));

  struct Expected {
    const char *name, *nick;
    GParamFlags flags;
  };
  const GParamFlags rw = (GParamFlags) (G_PARAM_READABLE | G_PARAM_WRITABLE);
  const GParamFlags rwc = (GParamFlags) (rw | G_PARAM_CONSTRUCT);
  for (const Expected &e :
      {Expected{"recording-id", "RecordingID", rw}, Expected{"disk-id", "DiskID", rw},
          Expected{"max-queue-time", "Maximum demux queue time", rwc},
          Expected{"timeout", "Timeout", rwc}, Expected{"follow", "Follow", rw}}) {
    GParamSpec *p = g_object_class_find_property (G_OBJECT_GET_CLASS (bin), e.name);
    ASSERT_TRUE (p) << e.name;
    EXPECT_STREQ (g_param_spec_get_nick (p), e.nick);
    EXPECT_EQ (p->flags & (G_PARAM_READWRITE | G_PARAM_CONSTRUCT), e.flags) << e.name;
  }
  auto *mq = G_PARAM_SPEC_UINT64 (
      g_object_class_find_property (G_OBJECT_GET_CLASS (bin), "max-queue-time"));
  EXPECT_EQ (mq->default_value, 20 * kS);
  EXPECT_EQ (mq->maximum, G_MAXUINT64);
  auto *to =
      G_PARAM_SPEC_INT64 (g_object_class_find_property (G_OBJECT_GET_CLASS (bin), "timeout"));
  EXPECT_EQ (to->default_value, (gint64) (60 * kS));
  EXPECT_EQ (to->minimum, 0);
  EXPECT_EQ (to->maximum, (gint64) 2147483647000000LL);
  EXPECT_STREQ (g_param_spec_get_blurb (G_PARAM_SPEC (to)),
      "Timeout (in ns) after which an element error is sent to the bus if the data flow has "
      "stopped and the pipeline is not in paused state. 0 means disabled.");

  gchar *id = (gchar *) "x", *disk = (gchar *) "x";
  g_object_get (bin, "recording-id", &id, "disk-id", &disk, nullptr);
  EXPECT_EQ (id, nullptr);
  EXPECT_EQ (disk, nullptr);
  gboolean follow = TRUE;
  g_object_get (bin, "follow", &follow, nullptr);
  EXPECT_FALSE (follow);
  EXPECT_TRUE (GST_IS_ISTOP_CALLBACK (bin));
  EXPECT_TRUE (GST_IS_URI_HANDLER (bin));
  EXPECT_EQ (gst_uri_handler_get_uri_type (GST_URI_HANDLER (bin)), GST_URI_SRC);
  gst_object_unref (bin);
}

// ---- status ----

using S = GstRecordingDemuxBinStatus;
constexpr S U = GST_RECORDING_DEMUX_BIN_STATUS_UNPREROLLED,
            P = GST_RECORDING_DEMUX_BIN_STATUS_PREROLLED, E = GST_RECORDING_DEMUX_BIN_STATUS_EOS,
            ST = GST_RECORDING_DEMUX_BIN_STATUS_STOPPED, ER = GST_RECORDING_DEMUX_BIN_STATUS_ERROR;

struct Transition {
  S from, to;
  bool accepted;
};

void
PrintTo (const Transition &t, std::ostream *os)
{
  *os << status_name (t.from) << "->" << status_name (t.to);
}

class StatusTest : public ::testing::TestWithParam<Transition> {};

TEST_P (StatusTest, FollowsTheTransitionTable)
{
  const Transition &t = GetParam ();
  GstElement *bin = gst_element_factory_make ("recordingdemuxbin", nullptr);
  GstRecordingDemuxBin *self = demux (bin);
  EXPECT_EQ (gst_recording_demux_bin_get_status (self), U);
  self->status = t.from;

  GstLogCapture log ("recordingdemuxbin", GST_LEVEL_WARNING);
  EXPECT_EQ (gst_recording_demux_bin_set_status (self, t.to), (gboolean) t.accepted);
  EXPECT_EQ (gst_recording_demux_bin_get_status (self), t.accepted ? t.to : t.from);
  std::string refusal = std::string ("tried to change status from ") + status_name (t.from) + " to"
      + status_name (t.to);
  EXPECT_EQ (log.contains (refusal), !t.accepted);
  gst_object_unref (bin);
}

std::vector<Transition>
all_transitions ()
{
  std::vector<Transition> r;
  for (S from : {U, P, E, ST, ER})
    for (S to : {U, P, E, ST, ER}) {
      bool accepted = from == to || (from != ST && from != ER) || (from == ST && to == ER);
      r.push_back ({from, to, accepted});
    }
  return r;
}

INSTANTIATE_TEST_SUITE_P (Demux, StatusTest, ::testing::ValuesIn (all_transitions ()));

TEST (Status, UnknownValueHasNoName)
{
  GstLogCapture log ("recordingdemuxbin", GST_LEVEL_WARNING);
  EXPECT_STREQ (status_name ((S) 5), "UNKNOWN");
  EXPECT_TRUE (log.contains ("unknown status"));
  EXPECT_STREQ (status_name (ST), "STOPPED");
}

// ---- watchdog timeout ----

struct FpsCase {
  const char *caps;
  gint64 timeout, expected;
};

void
PrintTo (const FpsCase &c, std::ostream *os)
{
  *os << c.caps << " from " << c.timeout;
}

class FpsTest : public ::testing::TestWithParam<FpsCase> {};

TEST_P (FpsTest, OnlyRaisesTheTimeout)
{
  const FpsCase &c = GetParam ();
  GstElement *bin = gst_element_factory_make ("recordingdemuxbin", nullptr);
  g_object_set (bin, "timeout", c.timeout, nullptr);
  GstCaps *caps = gst_caps_from_string (c.caps);
  ASSERT_TRUE (caps);
  gst_recording_demux_bin_adjust_timeout_to_fps (demux (bin), caps);
  gst_caps_unref (caps);
  gint64 timeout;
  g_object_get (bin, "timeout", &timeout, nullptr);
  EXPECT_EQ (timeout, c.expected);
  gst_object_unref (bin);
}

constexpr gint64 k60 = 60 * (gint64) kS;
INSTANTIATE_TEST_SUITE_P (Demux, FpsTest,
    ::testing::Values (FpsCase{"video/x-raw,framerate=1/60", k60, 2 * k60},
        FpsCase{"video/x-raw,framerate=1/30", k60, k60},
        FpsCase{"video/x-raw,framerate=25/1", k60, k60},
        FpsCase{"audio/x-raw,rate=48000", k60, k60},
        FpsCase{"video/x-raw,framerate=0/1", k60, k60}, // variable rate
        FpsCase{"video/x-raw,framerate=1/60", 0, 0}, // disabled stays so
        FpsCase{"video/x-raw,framerate=25/1", 1000, 80000000},
        FpsCase{"video/x-raw; video/x-raw,framerate=1/90", k60, 3 * k60},
        // a frame rate slower than the watchdog can count stops at its maximum
        FpsCase{"video/x-raw,framerate=1/2147483647", k60,
            (gint64) G_MAXINT *(gint64) GST_MSECOND}));

// ---- stop callback, child errors ----

class ReadyTest : public DemuxTest {
 protected:
  void SetUp () override
  {
    DemuxTest::SetUp ();
    if (IsSkipped ())
      return;
    write ("rec", {block (0, 2 * kS)});
    player = std::make_unique<Player> ("rec");
    ASSERT_TRUE (change_state (player->pipeline, GST_STATE_READY));
  }
  void TearDown () override
  {
    player.reset ();
    DemuxTest::TearDown ();
  }
  GstElement *child (const char *factory)
  {
    GstRecordingDemuxBin *self = demux (player->bin);
    for (GstElement *e : {self->filesrc, self->watchdog, self->demuxer, self->multiqueue})
      if (g_str_equal (GST_OBJECT_NAME (gst_element_get_factory (e)), factory))
        return e;
    return nullptr;
  }
  std::unique_ptr<Player> player;
};

TEST_F (ReadyTest, StopFromTheIndexStopsPlaybackWithAnError)
{
  for (bool other_process : {false, true}) {
    SCOPED_TRACE (other_process ? "from another process" : "from this process");
    GstRecordingDemuxBin *self = demux (player->bin);
    self->status = P;
    if (other_process) {
      const char *helper = g_getenv ("DEMUXBIN_STOP_REQUEST");
      ASSERT_TRUE (helper);
      std::string command = std::string (helper) + " rec DefaultDiskId normal";
      ASSERT_EQ (std::system (command.c_str ()), 0);
    } else {
      ASSERT_TRUE (strandel_request_stop ("rec", nullptr, "immediate"));
    }
    GstMessage *m = testutil::wait_for_message (player->pipeline, GST_MESSAGE_ERROR, 5 * kS);
    ASSERT_TRUE (m) << "no error after the stop request";
    std::string debug;
    GError *error = nullptr;
    EXPECT_EQ (error_text (m, &debug, &error), "Playback can not proceed.");
    EXPECT_TRUE (g_str_has_suffix (debug.c_str (), "\nGot stop callback from libstrandel."))
        << debug;
    EXPECT_TRUE (g_error_matches (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ));
    EXPECT_EQ (GST_MESSAGE_SRC (m), GST_OBJECT (player->bin));
    g_error_free (error);
    gst_message_unref (m);
    EXPECT_EQ (gst_recording_demux_bin_get_status (self), ST);

    {
      GstLogCapture log ("recordingdemuxbin", GST_LEVEL_WARNING);
      EXPECT_FALSE (gst_recording_demux_bin_set_status (self, E));
      EXPECT_FALSE (gst_recording_demux_bin_set_status (self, P));
      EXPECT_EQ (log.count ("tried to change status from STOPPED to"), 2);
    }
    // a child's error still counts
    post_error (child ("matroskademux"), GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX);
    EXPECT_EQ (gst_recording_demux_bin_get_status (self), ER);
    gst_message_unref (testutil::wait_for_message (player->pipeline, GST_MESSAGE_ERROR, kS));
    // the next run starts afresh
    ASSERT_TRUE (change_state (player->pipeline, GST_STATE_PAUSED));
    ASSERT_TRUE (change_state (player->pipeline, GST_STATE_READY));
    EXPECT_EQ (gst_recording_demux_bin_get_status (self), U);
  }
}

struct ChildError {
  const char *factory;
  GQuark domain;
  gint code;
  bool dropped;
};

void
PrintTo (const ChildError &c, std::ostream *os)
{
  *os << c.factory << " " << g_quark_to_string (c.domain) << " " << c.code;
}

class ChildErrorTest : public ReadyTest, public ::testing::WithParamInterface<ChildError> {};

TEST_P (ChildErrorTest, FileOpenErrorsOfTheSourceAreDroppedOthersSetError)
{
  const ChildError &c = GetParam ();
  GstElement *e = child (c.factory);
  ASSERT_TRUE (e);
  post_error (e, c.domain, c.code);
  GstMessage *m = testutil::wait_for_message (player->pipeline, GST_MESSAGE_ERROR,
      c.dropped ? 300 * GST_MSECOND : 5 * kS);
  EXPECT_EQ (m != nullptr, !c.dropped);
  if (m) {
    EXPECT_EQ (GST_MESSAGE_SRC (m), GST_OBJECT (e));
    gst_message_unref (m);
  }
  EXPECT_EQ (gst_recording_demux_bin_get_status (demux (player->bin)), c.dropped ? U : ER);
}

INSTANTIATE_TEST_SUITE_P (Demux, ChildErrorTest,
    ::testing::Values (ChildError{"filesrc", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
                           true},
        ChildError{"filesrc", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, true},
        ChildError{"filesrc", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, false},
        ChildError{"matroskademux", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, false},
        ChildError{"watchdog", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, false},
        ChildError{"multiqueue", GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, false}));

TEST_F (ReadyTest, TimeoutReachesTheWatchdogAtOnce)
{
  GstElement *watchdog = child ("watchdog");
  ASSERT_TRUE (watchdog);
  gint ms = -1;
  g_object_get (watchdog, "timeout", &ms, nullptr);
  EXPECT_EQ (ms, 60000);
  for (auto c : std::vector<std::pair<gint64, gint> >{{1999999, 1}, {5 * (gint64) kS, 5000}, {0, 0},
           {(gint64) 2147483647000000LL, G_MAXINT}}) {
    g_object_set (player->bin, "timeout", c.first, nullptr);
    g_object_get (watchdog, "timeout", &ms, nullptr);
    EXPECT_EQ (ms, c.second) << c.first;
  }
}

// ---- source chain ----

TEST_F (DemuxTest, SetupFailuresLeaveNothingBehindAndCanBeRetried)
{
  GstElement *pipeline = gst_pipeline_new (nullptr);
  GstElement *bin = gst_element_factory_make ("recordingdemuxbin", nullptr);
  demux (bin)->adaptor_factory = watched_adaptor;
  gst_bin_add (GST_BIN (pipeline), bin);
  Finalized children;
  g_signal_connect (bin, "element-added", G_CALLBACK (+[] (GstBin *, GstElement *e, gpointer w) {
    static_cast<Finalized *> (w)->watch (e);
  }),
      &children);

  {
    GstLogCapture log ("recordingdemuxbin", GST_LEVEL_ERROR);
    EXPECT_FALSE (change_state (bin, GST_STATE_READY));
    EXPECT_TRUE (log.contains ("recording_id is not set."));
    EXPECT_TRUE (log.contains ("Failed to setup the source."));
    EXPECT_EQ (adaptors.total (), 0);
  }
  g_object_set (bin, "recording-id", "later", nullptr);
  {
    GstLogCapture log ("recordingdemuxbin", GST_LEVEL_ERROR);
    EXPECT_FALSE (change_state (bin, GST_STATE_READY));
    EXPECT_TRUE (log.contains ("Failed to open recording"));
    EXPECT_TRUE (log.contains ("Failed to setup the source."));
  }
  EXPECT_EQ (GST_BIN_NUMCHILDREN (bin), 0);
  EXPECT_EQ (adaptors.total (), 1);
  EXPECT_TRUE (adaptors.alive ().empty ());
  EXPECT_TRUE (children.alive ().empty ());
  EXPECT_EQ (demux (bin)->rec_idx_adaptor, nullptr);
  EXPECT_TRUE (demux (bin)->source_removed);

  // a recording the index does not have is the one failure that the
  // application hears of, with the id; a missing id posts nothing
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *m =
      gst_bus_pop_filtered (bus, (GstMessageType) (GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION));
  ASSERT_NE (m, nullptr);
  EXPECT_EQ (GST_MESSAGE_SRC (m), GST_OBJECT (bin));
  GError *error = nullptr;
  gchar *debug = nullptr;
  if (GST_MESSAGE_TYPE (m) == GST_MESSAGE_ERROR)
    gst_message_parse_error (m, &error, &debug);
  ASSERT_NE (error, nullptr) << GST_MESSAGE_TYPE_NAME (m);
  EXPECT_TRUE (g_error_matches (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND))
      << error->message;
  EXPECT_STREQ (error->message, "Recording 'later' not found");
  EXPECT_NE (std::string (debug).find ("any disk"), std::string::npos) << debug;
  g_clear_error (&error);
  g_free (debug);
  gst_message_unref (m);
  m = gst_bus_pop_filtered (bus, (GstMessageType) (GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION));
  EXPECT_EQ (m, nullptr);
  if (m)
    gst_message_unref (m);
  gst_object_unref (bus);

  write ("later", {block (0, kS)});
  EXPECT_TRUE (change_state (bin, GST_STATE_READY));
  EXPECT_EQ (GST_BIN_NUMCHILDREN (bin), 4);
  EXPECT_TRUE (change_state (pipeline, GST_STATE_NULL));
  gst_object_unref (pipeline);
  EXPECT_TRUE (adaptors.alive ().empty ());
  EXPECT_TRUE (children.alive ().empty ());
}

TEST_F (DemuxTest, EveryBuildOfTheChainOpensTheRecordingAnew)
{
  write ("opened", {block (0, 2 * kS), block (2 * kS, 5 * kS)});
  Player p ("opened");
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE (change_state (p.pipeline, GST_STATE_READY));
    GstMessage *m = testutil::wait_for_message (p.pipeline, GST_MESSAGE_APPLICATION, kS);
    ASSERT_TRUE (m) << "round " << round;
    const GstStructure *s = gst_message_get_structure (m);
    EXPECT_TRUE (gst_structure_has_name (s, "RecordingOpened"));
    EXPECT_EQ (GST_MESSAGE_SRC (m), GST_OBJECT (p.bin));
    guint64 start = 0, stop = 0;
    EXPECT_TRUE (gst_structure_get_uint64 (s, "start-wallclock-time", &start));
    EXPECT_TRUE (gst_structure_get_uint64 (s, "stop-wallclock-time", &stop));
    EXPECT_EQ (start, written.start);
    EXPECT_EQ (stop, written.start + 5 * kS);
    gst_message_unref (m);
    // the adaptor of the round before is closed and gone
    EXPECT_EQ (adaptors.alive ().size (), 1u);
    EXPECT_EQ (adaptors.total (), round + 1);
    ASSERT_TRUE (change_state (p.pipeline, GST_STATE_NULL));
  }
}

TEST_F (DemuxTest, RecordingStillBeingWrittenOpensWithoutStop)
{
  RecordingSpec plan;
  plan.id = "open";
  plan.blocks = {block (0, kS), block (kS, GST_CLOCK_TIME_NONE)};
  std::string error;
  ASSERT_TRUE (recfixture::write_recording (plan, &written, &error)) << error;
  Player p ("open");
  ASSERT_TRUE (change_state (p.pipeline, GST_STATE_READY));
  GstMessage *m = testutil::wait_for_message (p.pipeline, GST_MESSAGE_APPLICATION, kS);
  ASSERT_TRUE (m);
  guint64 stop = 0;
  gst_structure_get_uint64 (gst_message_get_structure (m), "stop-wallclock-time", &stop);
  EXPECT_EQ (stop, GST_CLOCK_TIME_NONE);
  gst_message_unref (m);
}

// The first block's frames, as the demuxer alone reads them from its file.
std::vector<mediautil::Track>
tracks_of (const std::string &file)
{
  std::vector<mediautil::Track> tracks;
  std::string error;
  EXPECT_TRUE (mediautil::read_matroska (file, &tracks, &error)) << error;
  return tracks;
}

TEST_F (DemuxTest, FirstBlockPlaysOnOnePadPerStream)
{
  write ("first", {block (0, 2 * kS)});
  auto tracks = tracks_of (written.files[0]);
  ASSERT_EQ (tracks.size (), 2u);

  Player p ("first");
  auto messages = p.play (GST_MESSAGE_ERROR);
  EXPECT_TRUE (errors_of (messages).empty ());
  ASSERT_FALSE (messages.empty ());
  EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  testutil::free_messages (messages);

  EXPECT_EQ (p.pads (), (std::vector<std::string>{"media_00", "media_01"}));
  EXPECT_EQ (p.no_more_pads_count (), 1);
  for (size_t i = 0; i < tracks.size (); i++) {
    SinkLog *log = p.sink (i == 0 ? "media_00" : "media_01");
    ASSERT_TRUE (log);
    EXPECT_EQ (log->caps.rfind (tracks[i].media_type, 0), 0u) << log->caps;
    // as on a demuxer's pads, a "pad-added" handler finds the caps
    EXPECT_EQ (p.announced_caps (i == 0 ? "media_00" : "media_01"), log->caps);
    auto buffers = log->of (Item::BUFFER);
    ASSERT_EQ (buffers.size (), tracks[i].frames.size ()) << tracks[i].media_type;
    for (size_t k = 0; k < buffers.size (); k++)
      EXPECT_EQ (buffers[k].pts, tracks[i].frames[k].pts) << tracks[i].media_type << " " << k;
    EXPECT_EQ (log->of (Item::EOS).size (), 1u);
  }
  gint64 timeout;
  g_object_get (p.bin, "timeout", &timeout, nullptr);
  EXPECT_EQ (timeout, 60 * (gint64) kS);
  EXPECT_EQ (gst_recording_demux_bin_get_status (demux (p.bin)) >= P, true);
}

TEST_F (DemuxTest, SingleStreamDisablesTheWatchdog)
{
  write ("single", {block (0, kS, {recfixture::video ()})});
  Player p ("single");
  auto messages = p.play (GST_MESSAGE_ERROR);
  EXPECT_TRUE (errors_of (messages).empty ());
  testutil::free_messages (messages);
  EXPECT_EQ (p.pads (), (std::vector<std::string>{"media_00"}));
  gint64 timeout = -1;
  g_object_get (p.bin, "timeout", &timeout, nullptr);
  EXPECT_EQ (timeout, 0);
  gint ms = -1;
  g_object_get (demux (p.bin)->watchdog, "timeout", &ms, nullptr);
  EXPECT_EQ (ms, 0);
}

TEST_F (DemuxTest, SlowFrameRateRaisesTheTimeoutOfARealPlayback)
{
  write ("slow", {block (0, 60 * kS, {recfixture::video (1, 60), recfixture::audio ()})});
  Player p ("slow");
  ASSERT_TRUE (change_state (p.pipeline, GST_STATE_PAUSED));
  // pads come from the streaming thread; wait for both
  for (int i = 0; i < 500 && p.no_more_pads_count () == 0; i++)
    g_usleep (10000);
  ASSERT_EQ (p.no_more_pads_count (), 1);
  gint64 timeout;
  g_object_get (p.bin, "timeout", &timeout, nullptr);
  EXPECT_EQ (timeout, 120 * (gint64) kS);
  gint ms = -1;
  g_object_get (demux (p.bin)->watchdog, "timeout", &ms, nullptr);
  EXPECT_EQ (ms, 120000);
}

TEST_F (DemuxTest, ManyCyclesLeakNothing)
{
  write ("cycles", {block (0, kS)});
  Finalized children;
  {
    Player p ("cycles");
    g_signal_connect (p.bin, "element-added",
        G_CALLBACK (
            +[] (GstBin *, GstElement *e, gpointer w) { static_cast<Finalized *> (w)->watch (e); }),
        &children);
    for (int i = 0; i < 50; i++) {
      ASSERT_TRUE (change_state (p.pipeline, GST_STATE_PAUSED)) << "cycle " << i;
      ASSERT_TRUE (change_state (p.pipeline, GST_STATE_NULL)) << "cycle " << i;
      ASSERT_LE (children.alive ().size (), 0u) << "cycle " << i;
      ASSERT_LE (adaptors.alive ().size (), 1u) << "cycle " << i;
    }
    // the streams of every run came and went with their chain
    EXPECT_EQ (GST_ELEMENT (p.bin)->numsrcpads, 0);
  }
  EXPECT_EQ (children.total (), 200);
  EXPECT_TRUE (children.alive ().empty ());
  EXPECT_EQ (adaptors.total (), 50);
  EXPECT_TRUE (adaptors.alive ().empty ());
}


// ---- continuous playback ----

GstClockTime
abs_diff (GstClockTime a, GstClockTime b)
{
  return a > b ? a - b : b - a;
}

// Records @seconds of VP8 video (a keyframe every 0.5 s) and raw audio
// through recordingmuxbin with a split every @split seconds: the keyframe
// that reaches the split stays in its block, so blocks are @split s long.
bool
record_av (const char *id, int seconds, std::vector<std::vector<mediautil::Frame> > *source,
    guint split = 1)
{
  mediautil::TestSource v, a;
  v.kind = mediautil::TestSource::VIDEO;
  v.num_buffers = seconds * 10;
  v.keyframe_distance = 5;
  a.kind = mediautil::TestSource::AUDIO;
  a.num_buffers = seconds * 50;
  mediautil::RecordingPipeline p ({v, a});
  g_object_set (p.bin, "recording-id", id, "split-duration", split, "buffer-to-epoch-offset",
      (gint64) recfixture::kEpoch, nullptr);
  if (!p.link ())
    return false;
  if (gst_element_set_state (p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return false;
  auto messages = testutil::run_until_eos (p.pipeline, GST_MESSAGE_ERROR);
  bool ok = !messages.empty () && GST_MESSAGE_TYPE (messages.back ()) == GST_MESSAGE_EOS;
  testutil::free_messages (messages);
  for (auto *log : p.source_frames)
    source->push_back (log->frames ());
  EXPECT_TRUE (change_state (p.pipeline, GST_STATE_NULL));
  return ok;
}

TEST_F (DemuxTest, RoundTripThroughTheRecordingBinIsOneContinuousStream)
{
  SKIP_WITHOUT ("vp8enc");
  std::vector<std::vector<mediautil::Frame> > source;
  ASSERT_TRUE (record_av ("trip", 9, &source));
  ASSERT_EQ (source.size (), 2u);
  mediautil::Recording rec = mediautil::read_recording ("trip");
  ASSERT_TRUE (rec.found);
  ASSERT_GE (rec.blocks.size (), 5u);
  // buffer time of the recording's start
  GstClockTime origin = std::min (source[0][0].pts, source[1][0].pts);
  ASSERT_EQ (rec.start, origin + recfixture::kEpoch);

  Player p ("trip");
  auto messages = p.play (GST_MESSAGE_ANY);
  std::vector<std::string> complaints;
  for (GstMessage *m : messages)
    if (GST_MESSAGE_TYPE (m) & (GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))
      complaints.push_back (gst_message_type_get_name (GST_MESSAGE_TYPE (m)));
  EXPECT_TRUE (complaints.empty ()) << complaints[0];
  ASSERT_FALSE (messages.empty ());
  EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  testutil::free_messages (messages);
  ASSERT_EQ (p.pads (), (std::vector<std::string>{"media_00", "media_01"}));
  EXPECT_EQ (gst_recording_demux_bin_get_status (demux (p.bin)), E);

  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE (i == 0 ? "video" : "audio");
    auto items = p.sink (i == 0 ? "media_00" : "media_01")->items ();
    ASSERT_FALSE (items.empty ());
    EXPECT_EQ (items.back ().kind, Item::EOS);
    std::vector<Item> buffers;
    for (size_t k = 0; k < items.size (); k++) {
      EXPECT_FALSE (items[k].kind == Item::FLUSH) << "flush at " << k;
      EXPECT_FALSE (items[k].kind == Item::EOS && k + 1 != items.size ()) << "EOS at " << k;
      if (items[k].kind == Item::BUFFER)
        buffers.push_back (items[k]);
    }
    ASSERT_EQ (buffers.size (), source[i].size ());
    for (size_t k = 0; k < buffers.size (); k++) {
      GstClockTime expected = source[i][k].pts - origin;
      ASSERT_LE (abs_diff (buffers[k].stream, expected), kMatroskaPrecision)
          << "buffer " << k << " " << GST_TIME_AS_MSECONDS (buffers[k].stream) << " ms";
      ASSERT_LE (abs_diff (buffers[k].running, expected), kMatroskaPrecision) << "buffer " << k;
      if (k > 0) {
        GstClockTime step = buffers[k].running - buffers[k - 1].running;
        ASSERT_GT (buffers[k].running, buffers[k - 1].running) << "buffer " << k;
        ASSERT_LE (step, source[i][k - 1].duration + kMatroskaPrecision) << "buffer " << k;
      }
    }
  }
}

TEST_F (DemuxTest, HoleBetweenBlocksKeepsItsLength)
{
  write ("hole", {block (0, 4 * kS), block (4 * kS, 8 * kS), block (13 * kS, 16 * kS)});
  Player p ("hole");
  auto messages = p.play (GST_MESSAGE_ERROR);
  EXPECT_TRUE (errors_of (messages).empty ());
  testutil::free_messages (messages);

  for (const char *pad : {"media_00", "media_01"}) {
    SCOPED_TRACE (pad);
    SinkLog *log = p.sink (pad);
    ASSERT_TRUE (log);
    // each block's segment: stream time and running time from the recording's start
    std::vector<std::pair<GstClockTime, GstClockTime> > segments;
    for (const Item &i : log->of (Item::SEGMENT))
      segments.push_back ({i.segment.base, i.segment.time});
    EXPECT_EQ (segments,
        (std::vector<std::pair<GstClockTime, GstClockTime> >{{0, 0}, {4 * kS, 4 * kS},
            {13 * kS, 13 * kS}}));
    auto buffers = log->of (Item::BUFFER);
    auto after = std::find_if (buffers.begin (), buffers.end (),
        [] (const Item &i) { return i.stream >= 8 * kS; });
    ASSERT_NE (after, buffers.end ());
    EXPECT_EQ (after->stream, 13 * kS);
    EXPECT_EQ (after->running, 13 * kS);
    EXPECT_EQ (log->of (Item::EOS).size (), 1u);
  }
}

TEST_F (DemuxTest, PlaysInRealTimeAcrossBlockChanges)
{
  write ("realtime", {block (0, kS), block (kS, 2 * kS), block (2 * kS, 3 * kS)});
  Player p ("realtime", true);
  gint64 begin = g_get_monotonic_time ();
  auto messages = p.play (GST_MESSAGE_ERROR);
  gint64 took = g_get_monotonic_time () - begin;
  EXPECT_TRUE (errors_of (messages).empty ());
  testutil::free_messages (messages);
  EXPECT_GE (took, 2900 * 1000);
  EXPECT_LT (took, 6000 * 1000) << "a loaded machine may be slow, but not that slow";
}

TEST_F (DemuxTest, NewCapsInALaterBlockGetANewStream)
{
  write ("caps",
      {block (0, kS),
          block (kS, 2 * kS, {recfixture::video (10, 1, 32, 24), recfixture::audio ()})});
  Player p ("caps");
  auto messages = p.play (GST_MESSAGE_ERROR);
  EXPECT_TRUE (errors_of (messages).empty ());
  testutil::free_messages (messages);
  EXPECT_EQ (p.pads (), (std::vector<std::string>{"media_00", "media_01", "media_02"}));
  EXPECT_EQ (p.no_more_pads_count (), 1);
  // the old video pad stays and carries the first block only
  EXPECT_EQ (p.sink ("media_00")->of (Item::BUFFER).size (), 10u);
  EXPECT_EQ (p.sink ("media_01")->of (Item::BUFFER).size (), 20u);
  auto late = p.sink ("media_02")->of (Item::BUFFER);
  ASSERT_EQ (late.size (), 10u);
  EXPECT_EQ (late[0].stream, kS);
  EXPECT_NE (p.sink ("media_02")->caps.find ("width=(int)32"), std::string::npos);
  // the pad that a block brings later has its caps when it is announced too
  EXPECT_EQ (p.announced_caps ("media_02"), p.sink ("media_02")->caps);
}

TEST_F (DemuxTest, StopFromTheIndexEndsPlaybackAtTheBlockEnd)
{
  // blocks enough that a stop noticed late on a loaded machine still has
  // blocks after it
  write ("stopped",
      {block (0, kS), block (kS, 2 * kS), block (2 * kS, 3 * kS), block (3 * kS, 4 * kS),
          block (4 * kS, 5 * kS)});
  Player p ("stopped", true);
  EXPECT_NE (gst_element_set_state (p.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  g_usleep (300 * 1000);
  ASSERT_TRUE (strandel_request_stop ("stopped", nullptr, "normal"));
  GstMessage *m = testutil::wait_for_message (p.pipeline, GST_MESSAGE_ERROR, 5 * kS);
  ASSERT_TRUE (m);
  EXPECT_EQ (error_text (m), "Playback can not proceed.");
  gst_message_unref (m);
  // the block under way when the stop came (a loaded machine may be a
  // block further by then) ends every pad; no further block is loaded
  GstClockTime reached = 0;
  for (const std::string &pad : p.pads ()) {
    auto so_far = p.sink (pad)->of (Item::BUFFER);
    if (!so_far.empty ())
      reached = std::max (reached, so_far.back ().stream);
  }
  // (the bin may have changed to the next block before the sinks show it)
  const GstClockTime block_end = (reached / kS + 2) * kS;
  for (int i = 0; i < 300; i++) {
    bool ended = p.pads ().size () == 2;
    for (const std::string &pad : p.pads ())
      ended = ended && !p.sink (pad)->of (Item::EOS).empty ();
    if (ended)
      break;
    g_usleep (10 * 1000);
  }
  for (const std::string &pad : p.pads ()) {
    SCOPED_TRACE (pad);
    EXPECT_EQ (p.sink (pad)->of (Item::EOS).size (), 1u);
    auto buffers = p.sink (pad)->of (Item::BUFFER);
    ASSERT_FALSE (buffers.empty ());
    EXPECT_LT (buffers.back ().stream, block_end);
  }
  EXPECT_LT (block_end, 5 * kS) << "the stop came only in the last block";
  EXPECT_EQ (gst_recording_demux_bin_get_status (demux (p.bin)), ST);
}

// ---- watchdog ----

TEST_F (DemuxTest, EndedPlaybackKeptInPlayingDoesNotTriggerTheWatchdog)
{
  write ("kept", {block (0, kS), block (kS, 2 * kS)});
  Player p ("kept");
  g_object_set (p.bin, "timeout", (gint64) kS, nullptr);
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE (run == 0 ? "first run" : "after PAUSED->READY->PAUSED");
    auto messages = p.play (GST_MESSAGE_ERROR);
    ASSERT_FALSE (messages.empty ());
    EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
    testutil::free_messages (messages);
    // half again the watchdog's timeout
    GstMessage *late =
        testutil::wait_for_message (p.pipeline, GST_MESSAGE_ERROR, 1500 * GST_MSECOND);
    EXPECT_EQ (late, nullptr) << (late ? error_text (late) : "");
    if (late)
      gst_message_unref (late);
    gint64 timeout;
    g_object_get (p.bin, "timeout", &timeout, nullptr);
    EXPECT_EQ (timeout, (gint64) kS);
    EXPECT_EQ (p.sink ("media_00")->of (Item::BUFFER).size (), (size_t) (20 * (run + 1)));
    ASSERT_TRUE (change_state (p.pipeline, GST_STATE_PAUSED));
    ASSERT_TRUE (change_state (p.pipeline, GST_STATE_READY));
    ASSERT_TRUE (change_state (p.pipeline, GST_STATE_PAUSED));
    gint ms = -1;
    g_object_get (demux (p.bin)->watchdog, "timeout", &ms, nullptr);
    EXPECT_EQ (ms, 1000) << "armed again for the next run";
  }
}

// Holds each pad's streaming thread once, at its @after'th buffer.
struct Stall {
  std::mutex mutex;
  std::map<GstPad *, int> seen;
  int after;
  GstClockTime length;
};

GstPadProbeReturn
stall_probe (GstPad *pad, GstPadProbeInfo *, gpointer data)
{
  auto *stall = static_cast<Stall *> (data);
  bool hold;
  {
    std::lock_guard<std::mutex> guard (stall->mutex);
    hold = ++stall->seen[pad] == stall->after;
  }
  if (hold)
    g_usleep (stall->length / GST_USECOND);
  return GST_PAD_PROBE_OK;
}

TEST_F (DemuxTest, StallDuringPlaybackIsStillReported)
{
  write ("stall", {block (0, kS), block (kS, 2 * kS), block (2 * kS, 3 * kS)});
  Player p ("stall", true);
  g_object_set (p.bin, "timeout", (gint64) kS, nullptr);
  Stall stall;
  stall.after = 12; // in the second block
  stall.length = 1500 * GST_MSECOND; // half again the timeout
  g_signal_connect (p.bin, "pad-added", G_CALLBACK (+[] (GstElement *, GstPad *pad, gpointer d) {
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, stall_probe, d, nullptr);
  }),
      &stall);
  auto messages = p.play (GST_MESSAGE_ERROR, 20 * kS);
  auto errors = errors_of (messages);
  ASSERT_FALSE (errors.empty ());
  EXPECT_EQ (errors[0], "Watchdog triggered");
  EXPECT_EQ (gst_recording_demux_bin_get_status (demux (p.bin)), ER);
  testutil::free_messages (messages);
}

// ---- failures ----

// Holds the demuxer's reads while set, at most 5 s.
GstPadProbeReturn
hold_reads (GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *hold = static_cast<std::atomic<bool> *> (data);
  for (int i = 0; i < 5000 && *hold; i++)
    g_usleep (1000);
  return GST_PAD_PROBE_OK;
}


// Blocks whose files are gone or unreadable are holes: a warning names
// each, and playback goes on with the blocks that can be read.
struct HoleCase {
  const char *name;
  std::vector<size_t> gone; // of five blocks of 1 s
  recfixture::File file;
};

void
PrintTo (const HoleCase &c, std::ostream *os)
{
  *os << c.name;
}

class HoleTest : public DemuxTest, public ::testing::WithParamInterface<HoleCase> {};

TEST_P (HoleTest, IsSkippedWithAWarningNamingItsFile)
{
  const HoleCase &c = GetParam ();
  std::vector<BlockSpec> blocks;
  for (size_t i = 0; i < 5; i++) {
    blocks.push_back (block (i * kS, (i + 1) * kS));
    if (std::count (c.gone.begin (), c.gone.end (), i))
      blocks.back ().file = c.file;
  }
  write ("holes", blocks);
  auto p = std::make_unique<Player> ("holes");
  auto messages = p->play ((GstMessageType) (GST_MESSAGE_WARNING | GST_MESSAGE_ERROR));
  ASSERT_FALSE (messages.empty ());
  EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  EXPECT_EQ (errors_of (messages), std::vector<std::string> ());
  std::vector<std::string> warnings = warnings_of (messages);
  testutil::free_messages (messages);
  ASSERT_EQ (warnings.size (), c.gone.size ());
  for (size_t k = 0; k < c.gone.size (); k++) {
    const size_t i = c.gone[k];
    EXPECT_NE (warnings[k].find (written.files[i]), std::string::npos) << warnings[k];
    gchar *from = g_strdup_printf ("%" GST_TIME_FORMAT, GST_TIME_ARGS (i * kS));
    EXPECT_NE (warnings[k].find (from), std::string::npos) << warnings[k];
    g_free (from);
  }
  // the blocks that are there, whole, at their times; nothing in a hole
  for (const char *pad : {"media_00", "media_01"}) {
    std::vector<GstClockTime> times = stream_times (*p, pad);
    EXPECT_EQ (times.size (), 10 * (5 - c.gone.size ())) << pad;
    for (GstClockTime t : times)
      EXPECT_EQ (std::count (c.gone.begin (), c.gone.end (), (size_t) (t / kS)), 0)
          << pad << " " << t;
  }
  EXPECT_EQ (gst_recording_demux_bin_get_status (demux (p->bin)), E);
  p.reset ();
}

INSTANTIATE_TEST_SUITE_P (Demux, HoleTest,
    ::testing::Values (HoleCase{"middle", {2}, recfixture::File::MISSING},
        HoleCase{"middle_directory", {2}, recfixture::File::DIRECTORY},
        HoleCase{"first", {0}, recfixture::File::MISSING},
        HoleCase{"first_two", {0, 1}, recfixture::File::MISSING},
        HoleCase{"last", {4}, recfixture::File::MISSING},
        HoleCase{"first_middle_last", {0, 2, 4}, recfixture::File::MISSING}));

TEST_F (DemuxTest, RecordingWithoutAnyReadableBlockFailsToOpen)
{
  BlockSpec a = block (0, kS), b = block (kS, 2 * kS);
  a.file = b.file = recfixture::File::MISSING;
  write ("gone", {a, b});
  auto p = std::make_unique<Player> ("gone");
  EXPECT_FALSE (change_state (p->pipeline, GST_STATE_PAUSED));
  GstMessage *m = testutil::wait_for_message (p->pipeline, GST_MESSAGE_ERROR, kS);
  ASSERT_TRUE (m);
  EXPECT_EQ (error_text (m), "Could not load file.");
  gst_message_unref (m);
}

TEST_F (DemuxTest, BlockThatIsNoMatroskaFileIsTheDemuxersError)
{
  BlockSpec broken = block (kS, 2 * kS);
  broken.file = recfixture::File::GARBAGE;
  write ("garbage", {block (0, kS), broken, block (2 * kS, 3 * kS)});
  auto p = std::make_unique<Player> ("garbage");
  auto messages = p->play (GST_MESSAGE_ERROR);
  ASSERT_FALSE (messages.empty ());
  GstMessage *last = messages.back ();
  ASSERT_EQ (GST_MESSAGE_TYPE (last), GST_MESSAGE_ERROR);
  EXPECT_EQ (GST_MESSAGE_SRC (last), GST_OBJECT (demux (p->bin)->demuxer));
  testutil::free_messages (messages);
  EXPECT_EQ (gst_recording_demux_bin_get_status (demux (p->bin)), ER);
  EXPECT_EQ (p->sink ("media_00")->of (Item::BUFFER).size (), 10u);
  p.reset ();
}

TEST_F (DemuxTest, StoppingDuringFileChangesNeverHangs)
{
  std::vector<BlockSpec> blocks;
  for (int i = 0; i < 20; i++)
    blocks.push_back (block (i * 100 * GST_MSECOND, (i + 1) * 100 * GST_MSECOND));
  write ("busy", blocks);
  GRand *rand = g_rand_new_with_seed (11);
  for (int round = 0; round < 30; round++) {
    SCOPED_TRACE ("round " + std::to_string (round));
    Player p ("busy");
    ASSERT_NE (gst_element_set_state (p.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    g_usleep (g_rand_int_range (rand, 0, 40000));
    GstState target = round % 2 ? GST_STATE_NULL : GST_STATE_READY;
    ASSERT_TRUE (change_state (p.pipeline, target));
    // no change thread acts on the stopped bin
    GstMessage *m = testutil::wait_for_message (p.pipeline, GST_MESSAGE_ERROR, 50 * GST_MSECOND);
    EXPECT_EQ (m, nullptr) << (m ? error_text (m) : "");
    if (m)
      gst_message_unref (m);
  }
  g_rand_free (rand);
}

// ---- event probes on their own ----

// A pad that the probes watch, linked to one that records what passes.
class ProbedPad {
 public:
  ProbedPad (GstRecordingDemuxBin *bin, GstPadProbeCallback probe)
  {
    src = gst_pad_new ("src", GST_PAD_SRC);
    sink = gst_pad_new ("sink", GST_PAD_SINK);
    g_object_set_data (G_OBJECT (sink), "seen", &seen);
    gst_pad_set_event_function (
        sink, +[] (GstPad *pad, GstObject *, GstEvent *event) -> gboolean {
          auto *seen =
              static_cast<std::vector<GstEvent *> *> (g_object_get_data (G_OBJECT (pad), "seen"));
          seen->push_back (event);
          return TRUE;
        });
    gst_pad_set_active (src, TRUE);
    gst_pad_set_active (sink, TRUE);
    gst_pad_link (src, sink);
    gst_pad_push_event (src, gst_event_new_stream_start ("probed"));
    gst_pad_add_probe (src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, probe, bin, nullptr);
  }
  ~ProbedPad ()
  {
    for (GstEvent *e : seen)
      gst_event_unref (e);
    gst_pad_set_active (src, FALSE);
    gst_pad_set_active (sink, FALSE);
    gst_object_unref (src);
    gst_object_unref (sink);
  }
  bool passes (GstEvent *event)
  {
    size_t before = seen.size ();
    gst_pad_push_event (src, event);
    return seen.size () > before;
  }
  GstPad *src, *sink;
  std::vector<GstEvent *> seen;
};

TEST (Probes, EndOfAFileReachesDownstreamOnlyOnceThePlaybackHasEnded)
{
  GstElement *bin = gst_element_factory_make ("recordingdemuxbin", nullptr);
  for (S status : {U, P, E, ST, ER}) {
    SCOPED_TRACE (status_name (status));
    demux (bin)->status = status;
    bool ended = status >= E;
    ProbedPad ordinary (demux (bin), event_probe);
    EXPECT_EQ (ordinary.passes (gst_event_new_eos ()), ended);
    if (ended) {
      // decided without the index: no change thread, nothing asked
      ProbedPad control (demux (bin), event_probe_control);
      EXPECT_TRUE (control.passes (gst_event_new_eos ()));
    }
  }
  // a segment the bin cannot translate passes as it is
  for (GstPadProbeCallback probe : {event_probe, event_probe_control}) {
    ProbedPad pad (demux (bin), probe);
    GstSegment bytes;
    gst_segment_init (&bytes, GST_FORMAT_BYTES);
    bytes.start = 1234;
    GstEvent *event = gst_event_new_segment (&bytes);
    {
      GstLogCapture log ("recordingdemuxbin", GST_LEVEL_WARNING);
      ASSERT_TRUE (pad.passes (event));
      EXPECT_TRUE (log.contains ("can't translate newsegments with format != GST_FORMAT_TIME"));
    }
    EXPECT_EQ (pad.seen.back (), event);
    EXPECT_EQ (pad.seen.back ()->type, GST_EVENT_SEGMENT);
  }
  gst_object_unref (bin);
}


// ---- seeking ----

constexpr GstSeekFlags kAccurate = (GstSeekFlags) (GST_SEEK_FLAG_ACCURATE | GST_SEEK_FLAG_FLUSH);
constexpr GstClockTime kNone = GST_CLOCK_TIME_NONE;

struct Seek {
  GstClockTime start = kNone; // NONE: start type NONE
  GstClockTime stop = kNone; // NONE: stop type NONE
  GstSeekFlags flags = kAccurate;
  GstSeekType start_type = GST_SEEK_TYPE_SET, stop_type = GST_SEEK_TYPE_SET;
  GstFormat format = GST_FORMAT_TIME;
};

GstEvent *
seek_event (const Seek &s)
{
  GstSeekType start_type = GST_CLOCK_TIME_IS_VALID (s.start) ? s.start_type : GST_SEEK_TYPE_NONE;
  GstSeekType stop_type = GST_CLOCK_TIME_IS_VALID (s.stop) ? s.stop_type : GST_SEEK_TYPE_NONE;
  return gst_event_new_seek (1.0, s.format, s.flags, start_type, (gint64) s.start, stop_type,
      (gint64) s.stop);
}

// gst_element_send_event of @s to @target, bounded: 0 refused, 1 served,
// -1 still running after @timeout.
int
send_seek (GstElement *target, const Seek &s, GstClockTime timeout = 10 * kS)
{
  auto result = std::make_shared<std::atomic<int> > (-1);
  GstEvent *event = seek_event (s);
  gst_object_ref (target);
  bool done = testutil::run_within (
      [target, event, result] {
        *result = gst_element_send_event (target, event) ? 1 : 0;
        gst_object_unref (target);
      },
      timeout);
  return done ? result->load () : -1;
}

// The player in PAUSED with the first data of the recording at its sinks.
::testing::AssertionResult
prerolled (Player &p, size_t pads = 2)
{
  if (!change_state (p.pipeline, GST_STATE_PAUSED))
    return ::testing::AssertionFailure () << "no PAUSED";
  if (!testutil::wait_until ([&] {
        return p.pads ().size () == pads && gst_recording_demux_bin_get_status (demux (p.bin)) == P
            && !p.sink ("media_00")->of (Item::BUFFER).empty ();
      }))
    return ::testing::AssertionFailure () << "no preroll";
  return ::testing::AssertionSuccess ();
}

// Buffers after the last flush of @log.
std::vector<Item>
after_flush (SinkLog *log)
{
  auto items = log->items ();
  size_t from = 0;
  for (size_t i = 0; i < items.size (); i++)
    if (items[i].kind == Item::FLUSH)
      from = i + 1;
  std::vector<Item> r;
  for (size_t i = from; i < items.size (); i++)
    if (items[i].kind == Item::BUFFER)
      r.push_back (items[i]);
  return r;
}

// Stream time of the first buffer after the last flush that lies in its
// segment: an accurate seek may begin at the keyframe before its start.
GstClockTime
first_in_segment (SinkLog *log)
{
  for (const Item &i : after_flush (log))
    if (GST_CLOCK_TIME_IS_VALID (i.running))
      return i.stream;
  return GST_CLOCK_TIME_NONE;
}

std::string
describe (SinkLog *log)
{
  std::string r;
  auto items = log->items ();
  size_t from = items.size () > 40 ? items.size () - 40 : 0;
  for (size_t i = from; i < items.size (); i++) {
    const Item &it = items[i];
    const char *k[] = {"B", "SEG", "EOS", "FL", "SS"};
    r += std::string (k[it.kind]) + " ";
    if (it.kind == Item::BUFFER)
      r += std::to_string (GST_TIME_AS_MSECONDS (it.pts)) + "/"
          + (GST_CLOCK_TIME_IS_VALID (it.running) ? "r" : "-") + " ";
    if (it.kind == Item::SEGMENT)
      r += std::to_string (GST_TIME_AS_MSECONDS (it.segment.start)) + ","
          + std::to_string (GST_TIME_AS_MSECONDS (it.segment.time)) + " ";
  }
  return r;
}

// segment query of @element: start and stop, or false
bool
segment_of (GstElement *element, GstClockTime *start, GstClockTime *stop)
{
  GstQuery *q = gst_query_new_segment (GST_FORMAT_TIME);
  bool ok = gst_element_query (element, q);
  gint64 a = -1, b = -1;
  if (ok)
    gst_query_parse_segment (q, nullptr, nullptr, &a, &b);
  gst_query_unref (q);
  *start = (GstClockTime) a;
  *stop = (GstClockTime) b;
  return ok;
}

struct SeekCase {
  const char *name;
  Seek seek;
  GstClockTime first, last; // stream times of the first and last video frame played
  GstClockTime segment_start, segment_stop; // the segment query after the seek
  const char *log; // a debug line the seek logs, or NULL
};

void
PrintTo (const SeekCase &c, std::ostream *os)
{
  *os << c.name;
}

class Seeking : public DemuxTest {
 protected:
  // 10 fps video and audio; blocks 0-2, 2-4, 4-6 s, a hole, 9-11 s
  void write_seekable ()
  {
    write ("seek",
        {block (0, 2 * kS), block (2 * kS, 4 * kS), block (4 * kS, 6 * kS),
            block (9 * kS, 11 * kS)});
  }
};

class SeekTest : public Seeking, public ::testing::WithParamInterface<SeekCase> {};

constexpr GstClockTime kMs = GST_MSECOND;

TEST_P (SeekTest, PlaysFromTheStartToTheStopInRecordingTime)
{
  const SeekCase &c = GetParam ();
  write_seekable ();
  Player p ("seek");
  ASSERT_TRUE (prerolled (p));
  GstLogCapture log ("recordingdemuxbin", GST_LEVEL_DEBUG);
  ASSERT_EQ (send_seek (p.pipeline, c.seek), 1);
  if (c.log) { // with the new segment, which may come after the seek returned
    EXPECT_TRUE (testutil::wait_until ([&] { return log.contains (c.log); })) << c.log;
  }
  GstClockTime start, stop;
  ASSERT_TRUE (segment_of (p.bin, &start, &stop));
  EXPECT_EQ (start, c.segment_start);
  EXPECT_EQ (stop, c.segment_stop);

  auto messages = p.play (GST_MESSAGE_ERROR);
  EXPECT_TRUE (errors_of (messages).empty ());
  ASSERT_FALSE (messages.empty ());
  EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  testutil::free_messages (messages);
  EXPECT_EQ (gst_recording_demux_bin_get_status (demux (p.bin)), E);

  for (const char *pad : {"media_00", "media_01"}) {
    SCOPED_TRACE (pad);
    SinkLog *sink = p.sink (pad);
    auto buffers =
        c.seek.flags & GST_SEEK_FLAG_FLUSH ? after_flush (sink) : sink->of (Item::BUFFER);
    ASSERT_FALSE (buffers.empty ());
    EXPECT_EQ (sink->of (Item::EOS).size (), 1u);
    if (g_str_equal (pad, "media_01"))
      continue; // audio buffers are as long as frames, but need not line up
    if (GST_CLOCK_TIME_IS_VALID (c.first)) { // NONE: wherever the demuxer had got to
      EXPECT_EQ (buffers.front ().stream, c.first);
    }
    EXPECT_EQ (buffers.back ().stream, c.last);
    // in order, none from before the seek
    for (size_t k = 1; k < buffers.size (); k++)
      ASSERT_GT (buffers[k].stream, buffers[k - 1].stream) << "buffer " << k;
  }
}

INSTANTIATE_TEST_SUITE_P (Demux, SeekTest,
    ::testing::Values (
        // the first block again, although it is the one loaded
        SeekCase{"start_0", {0}, 0, 10900 * kMs, 0, 11 * kS, "this segment follows a seek"},
        SeekCase{"third_block", {5 * kS}, 5 * kS, 10900 * kMs, 5 * kS, 11 * kS, nullptr},
        // in the loaded block, after its last frame: its end comes at once
        SeekCase{"after_the_last_frame", {1950 * kMs}, kNone, 10900 * kMs, 1950 * kMs, 11 * kS,
            nullptr},
        SeekCase{"start_in_hole", {7 * kS}, 9 * kS, 10900 * kMs, 9 * kS, 11 * kS,
            "found block starts afterrequested start time, probably due to cleanup."},
        // through the stop-updating seek of the third block
        SeekCase{"stop_in_later_block", {kS, 5500 * kMs}, kS, 5400 * kMs, kS, 5500 * kMs, nullptr},
        SeekCase{"stop_at_block_end", {kS, 4 * kS}, kS, 3900 * kMs, kS, 4 * kS, nullptr},
        SeekCase{"stop_in_this_block", {2500 * kMs, 3500 * kMs}, 2500 * kMs, 3400 * kMs, 2500 * kMs,
            3500 * kMs, nullptr},
        SeekCase{"stop_beyond_the_recording", {10 * kS, 20 * kS}, 10 * kS, 10900 * kMs, 10 * kS,
            11 * kS, nullptr},
        SeekCase{"start_without_stop", {3 * kS}, 3 * kS, 10900 * kMs, 3 * kS, 11 * kS, nullptr},
        // without a flush it takes effect once data flows
        SeekCase{"stop_without_start", {kNone, 3 * kS, GST_SEEK_FLAG_ACCURATE}, 0, 2900 * kMs, 0,
            3 * kS, nullptr},
        SeekCase{"flushing_stop_without_start", {kNone, 3 * kS}, kNone, 2900 * kMs, 0, 3 * kS,
            nullptr}));


// ---- refused seeks ----

struct Refusal {
  const char *name;
  Seek seek;
  const char *log;
  // what the player is put through before the seek
  enum Setup { NONE, PLAYING, STOPPED, ERROR } setup = NONE;
};

void
PrintTo (const Refusal &c, std::ostream *os)
{
  *os << c.name;
}

class RefusedSeekTest : public Seeking, public ::testing::WithParamInterface<Refusal> {};

TEST_P (RefusedSeekTest, LogsWhyAndPlaybackGoesOn)
{
  const Refusal &c = GetParam ();
  write_seekable ();
  // in PLAYING the sinks keep to the clock, so that playback has not ended
  // by the time the test is back in PAUSED, however busy the machine
  Player p ("seek", c.setup == Refusal::PLAYING);
  ASSERT_TRUE (prerolled (p));
  GstRecordingDemuxBin *self = demux (p.bin);
  switch (c.setup) {
    case Refusal::PLAYING:
      ASSERT_TRUE (change_state (p.pipeline, GST_STATE_PLAYING));
      break;
    case Refusal::STOPPED:
    case Refusal::ERROR:
      gst_recording_demux_bin_set_status (self, c.setup == Refusal::STOPPED ? ST : ER);
      break;
    default:
      break;
  }
  {
    GstLogCapture log ("recordingdemuxbin", GST_LEVEL_DEBUG);
    EXPECT_EQ (send_seek (p.bin, c.seek), 0);
    EXPECT_TRUE (log.contains (c.log)) << c.log;
  }
  // no stream stays blocked
  for (guint i = 0; i < self->media_streams->len; i++)
    EXPECT_EQ (static_cast<MediaStream *> (g_ptr_array_index (self->media_streams, i))
                   ->block_probe_id,
        0u);
  // a good seek still works and plays on to the end
  if (c.setup == Refusal::PLAYING) {
    ASSERT_TRUE (change_state (p.pipeline, GST_STATE_PAUSED));
    p.set_sync (false);
  }
  if (c.setup == Refusal::STOPPED || c.setup == Refusal::ERROR)
    self->status = P; // as the next run would start
  ASSERT_EQ (send_seek (p.pipeline, Seek{9 * kS}), 1);
  auto messages = p.play (GST_MESSAGE_ERROR);
  EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  testutil::free_messages (messages);
  auto buffers = after_flush (p.sink ("media_00"));
  ASSERT_EQ (buffers.size (), 20u);
  EXPECT_EQ (buffers.front ().stream, 9 * kS);
}

INSTANTIATE_TEST_SUITE_P (Demux, RefusedSeekTest,
    ::testing::Values (Refusal{"playing", {kS}, "seeking in the wrong state (PLAYING)",
                           Refusal::PLAYING},
        Refusal{"stopped", {kS}, "seeking in wrong status (STOPPED)", Refusal::STOPPED},
        Refusal{"error", {kS}, "seeking in wrong status (ERROR)", Refusal::ERROR},
        Refusal{"bytes",
            {0, kNone, kAccurate, GST_SEEK_TYPE_SET, GST_SEEK_TYPE_SET, GST_FORMAT_BYTES},
            "unsupported format given, seek aborted."},
        Refusal{"start_is_stop", {2 * kS, 2 * kS}, "seek start must be before seek stop"},
        Refusal{"end_stop_0", {kS, 0, kAccurate, GST_SEEK_TYPE_SET, GST_SEEK_TYPE_END},
            "seek start must be before seek stop"},
        Refusal{"end_start", {0, kNone, kAccurate, GST_SEEK_TYPE_END},
            "GST_SEEK_TYPE_END is not supported for start."},
        Refusal{"after_the_end", {12 * kS},
            "could not change file. requested start position outside recording."}));

TEST_F (Seeking, SetStartWithoutStopIsAccepted)
{
  // the order check leaves a seek without stop alone, whatever its start
  write_seekable ();
  Player p ("seek");
  ASSERT_TRUE (prerolled (p));
  EXPECT_EQ (send_seek (p.bin, Seek{6 * kS - GST_MSECOND}), 1);
}

TEST_F (Seeking, OtherEventsAreAnsweredAndDoNothing)
{
  write_seekable ();
  Player p ("seek");
  ASSERT_TRUE (prerolled (p));
  size_t before = p.sink ("media_00")->items ().size ();
  GstPad *ghost = gst_element_get_static_pad (p.bin, "media_00");
  EXPECT_TRUE (gst_pad_send_event (ghost, gst_event_new_reconfigure ()));
  EXPECT_TRUE (gst_pad_send_event (ghost,
      gst_event_new_custom (GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty ("test"))));
  gst_object_unref (ghost);
  EXPECT_TRUE (gst_element_send_event (p.bin, gst_event_new_flush_start ()));
  g_usleep (50 * 1000);
  // nothing reached the sinks, and playback is as it was
  EXPECT_EQ (p.sink ("media_00")->items ().size (), before);
  EXPECT_EQ (gst_recording_demux_bin_get_status (demux (p.bin)), P);
  auto messages = p.play (GST_MESSAGE_ERROR);
  EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  testutil::free_messages (messages);
  EXPECT_EQ (p.sink ("media_00")->of (Item::BUFFER).size (), 80u);
}

TEST_F (Seeking, OneSeekThroughTwoGhostPadsIsServedOnce)
{
  write_seekable ();
  Player p ("seek");
  ASSERT_TRUE (prerolled (p));
  for (bool good : {true, false}) {
    SCOPED_TRACE (good ? "served" : "refused");
    GstLogCapture log ("recordingdemuxbin", GST_LEVEL_DEBUG);
    // to the pipeline: each sink sends it up through its ghost pad
    EXPECT_EQ (send_seek (p.pipeline, good ? Seek{3 * kS} : Seek{3 * kS, 3 * kS}), good);
    EXPECT_EQ (log.count ("doing seek for event"), 2);
    EXPECT_EQ (log.count ("skipping seek, already served"), 1);
    EXPECT_EQ (log.count (good ? "got seek with rate" : "seek start must be before"), 1);
  }
}

// ---- seeks that must not hang ----

TEST_F (Seeking, InReadyIsRefusedAtOnceAndThePlayerThenPlays)
{
  write_seekable ();
  Player p ("seek");
  ASSERT_TRUE (change_state (p.pipeline, GST_STATE_READY));
  for (Seek s : {Seek{5 * kS}, Seek{kNone, 3 * kS}}) {
    GstLogCapture log ("recordingdemuxbin", GST_LEVEL_ERROR);
    EXPECT_EQ (send_seek (p.bin, s, 2 * kS), 0);
    EXPECT_TRUE (log.contains ("seeking in the wrong state (READY)"));
  }
  auto messages = p.play (GST_MESSAGE_ERROR);
  EXPECT_TRUE (errors_of (messages).empty ());
  testutil::free_messages (messages);
  auto buffers = p.sink ("media_00")->of (Item::BUFFER);
  ASSERT_EQ (buffers.size (), 80u);
  EXPECT_EQ (buffers.front ().stream, 0u);
}

// Blocks 0-2, 2-4, 4-6 and 6-8 s; a seek into one whose file is gone skips
// it and those after it that are gone too, each with the warning of a hole,
// and fails only where none from there on can be loaded.
struct BrokenCase {
  const char *name;
  std::vector<size_t> broken;
  recfixture::File file;
  GstClockTime target;
  GstClockTime lands; // the first frame after the seek; NONE: the seek fails
  std::vector<size_t> holes; // the blocks that get a warning, in order
  const char *error; // the error on the bus, or NULL
};

void
PrintTo (const BrokenCase &c, std::ostream *os)
{
  *os << c.name;
}

class BrokenTargetTest : public Seeking, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P (BrokenTargetTest, SkipsWhatIsGoneAndFailsOnlyWhereNothingFollows)
{
  const BrokenCase &c = GetParam ();
  std::vector<BlockSpec> blocks;
  for (size_t i = 0; i < 4; i++) {
    blocks.push_back (block (2 * i * kS, 2 * (i + 1) * kS));
    if (std::count (c.broken.begin (), c.broken.end (), i))
      blocks.back ().file = c.file;
  }
  write ("broken", blocks);
  auto p = std::make_unique<Player> ("broken");
  ASSERT_TRUE (prerolled (*p));
  const bool lands = GST_CLOCK_TIME_IS_VALID (c.lands);
  EXPECT_EQ (send_seek (p->bin, Seek{c.target}), lands ? 1 : 0);
  std::vector<GstMessage *> messages;
  if (lands) {
    messages = p->play ((GstMessageType) (GST_MESSAGE_WARNING | GST_MESSAGE_ERROR));
    ASSERT_FALSE (messages.empty ());
    EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
    auto buffers = after_flush (p->sink ("media_00"));
    ASSERT_FALSE (buffers.empty ());
    EXPECT_EQ (buffers.front ().stream, c.lands);
  } else {
    messages = testutil::run_until_eos (p->pipeline, GST_MESSAGE_WARNING, 5 * kS);
    ASSERT_FALSE (messages.empty ());
  }
  std::vector<std::string> warnings = warnings_of (messages);
  ASSERT_EQ (warnings.size (), c.holes.size ());
  for (size_t k = 0; k < c.holes.size (); k++) {
    EXPECT_NE (warnings[k].find (written.files[c.holes[k]]), std::string::npos) << warnings[k];
    gchar *from = g_strdup_printf ("%" GST_TIME_FORMAT, GST_TIME_ARGS (2 * c.holes[k] * kS));
    EXPECT_NE (warnings[k].find (from), std::string::npos) << warnings[k];
    g_free (from);
  }
  EXPECT_EQ (errors_of (messages),
      c.error ? std::vector<std::string>{c.error} : std::vector<std::string> ());
  testutil::free_messages (messages);
  // after a failure a seek to a block that loads plays again
  if (!lands && c.file == recfixture::File::MISSING) {
    ASSERT_TRUE (change_state (p->pipeline, GST_STATE_PAUSED));
    EXPECT_EQ (send_seek (p->bin, Seek{kS}), 1);
    ASSERT_TRUE (
        testutil::wait_until ([&] { return !after_flush (p->sink ("media_00")).empty (); }));
    EXPECT_EQ (after_flush (p->sink ("media_00")).front ().stream, kS);
  }
  p.reset ();
}

INSTANTIATE_TEST_SUITE_P (Demux, BrokenTargetTest,
    ::testing::Values (BrokenCase{"missing", {1}, recfixture::File::MISSING, 3 * kS, 4 * kS, {1},
                           nullptr},
        BrokenCase{"two_missing", {1, 2}, recfixture::File::MISSING, 3 * kS, 6 * kS, {1, 2},
            nullptr},
        BrokenCase{"directory", {1}, recfixture::File::DIRECTORY, 3 * kS, 4 * kS, {1}, nullptr},
        BrokenCase{"missing_last", {3}, recfixture::File::MISSING, 7 * kS, kNone, {},
            "Could not load file."},
        BrokenCase{"missing_to_the_end", {2, 3}, recfixture::File::MISSING, 5 * kS, kNone, {2},
            "Could not load file."},
        // a file that loads but is no Matroska file is the demuxer's error
        BrokenCase{"garbage", {1}, recfixture::File::GARBAGE, 3 * kS, kNone, {},
            "Could not demultiplex stream."}));

TEST_F (Seeking, StopFromTheIndexEndsASeekWaitingForData)
{
  write_seekable ();
  Player p ("seek");
  ASSERT_TRUE (prerolled (p));
  std::atomic<bool> hold{true};
  GstPad *sinkpad = gst_element_get_static_pad (demux (p.bin)->demuxer, "sink");
  gst_pad_add_probe (sinkpad,
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_PULL | GST_PAD_PROBE_TYPE_BUFFER), hold_reads, &hold,
      nullptr);
  gst_object_unref (sinkpad);

  GstLogCapture log ("recordingdemuxbin", GST_LEVEL_DEBUG);
  auto result = std::make_shared<std::atomic<int> > (-1);
  GstElement *bin = GST_ELEMENT (gst_object_ref (p.bin));
  std::thread seeker ([bin, result] {
    GstEvent *e = seek_event (Seek{5 * kS});
    *result = gst_element_send_event (bin, e) ? 1 : 0;
    gst_object_unref (bin);
  });
  EXPECT_TRUE (testutil::wait_until ([&] { return log.contains ("next file"); }));
  g_usleep (100 * 1000);
  EXPECT_EQ (result->load (), -1) << "the seek waits for the new file's data";
  ASSERT_TRUE (strandel_request_stop ("seek", nullptr, "normal"));
  EXPECT_TRUE (testutil::wait_until ([&] { return result->load () != -1; }, kS));
  EXPECT_EQ (result->load (), 0);
  EXPECT_TRUE (log.contains ("unable to preroll, status: STOPPED"));
  hold = false;
  seeker.join ();
}

TEST_F (Seeking, ASeekWhoseBlockDeliversNothingGivesUpWithinItsBound)
{
  write_seekable ();
  Player p ("seek");
  ASSERT_TRUE (prerolled (p));
  gst_recording_demux_bin_set_bounds (demux (p.bin), 200 * GST_MSECOND, 10 * kS);
  // the new file's first read is held; the old file's reads go on, so that
  // its streaming thread stops when the seek takes the demuxer down
  std::atomic<bool> hold{true};
  GstPad *sinkpad = gst_element_get_static_pad (demux (p.bin)->demuxer, "sink");
  gulong id = gst_pad_add_probe (
      sinkpad, (GstPadProbeType) (GST_PAD_PROBE_TYPE_PULL | GST_PAD_PROBE_TYPE_BUFFER),
      +[] (GstPad *pad, GstPadProbeInfo *info, gpointer data) {
        return GST_PAD_PROBE_INFO_OFFSET (info) == 0 ? hold_reads (pad, info, data)
                                                     : GST_PAD_PROBE_OK;
      },
      &hold, nullptr);

  GstLogCapture log ("recordingdemuxbin", GST_LEVEL_DEBUG);
  gint64 begin = g_get_monotonic_time ();
  EXPECT_EQ (send_seek (p.bin, Seek{5 * kS}, 5 * kS), 0);
  EXPECT_LT (g_get_monotonic_time () - begin, 3 * G_USEC_PER_SEC);
  EXPECT_TRUE (
      log.contains ("no data from the block at 0:00:04.000000000 within 0:00:00.200000000"));
  EXPECT_TRUE (log.contains ("unable to preroll, status: UNPREROLLED"));
  // once the file reads again, a seek plays as ever
  hold = false;
  gst_pad_remove_probe (sinkpad, id);
  gst_object_unref (sinkpad);
  ASSERT_EQ (send_seek (p.pipeline, Seek{9 * kS}), 1);
  auto messages = p.play (GST_MESSAGE_ERROR);
  EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  testutil::free_messages (messages);
  auto buffers = after_flush (p.sink ("media_00"));
  ASSERT_EQ (buffers.size (), 20u);
  EXPECT_EQ (buffers.front ().stream, 9 * kS);
}

TEST_F (Seeking, SeeksAroundBlockChangesNeverDeadlock)
{
  std::vector<BlockSpec> blocks;
  for (int i = 0; i < 20; i++)
    blocks.push_back (block (i * kS, (i + 1) * kS));
  write ("changes", blocks);
  GRand *rand = g_rand_new_with_seed (12);
  Player p ("changes");
  ASSERT_TRUE (prerolled (p)); // the sinks that a seek goes through
  int served = 0;
  for (int round = 0; round < 100; round++) {
    SCOPED_TRACE ("round " + std::to_string (round));
    ASSERT_TRUE (change_state (p.pipeline, GST_STATE_PLAYING));
    g_usleep (g_rand_int_range (rand, 0, 3000));
    ASSERT_TRUE (change_state (p.pipeline, GST_STATE_PAUSED));
    GstClockTime target = g_rand_int_range (rand, 0, 200) * 100 * GST_MSECOND;
    int r = send_seek (p.pipeline, Seek{target});
    ASSERT_NE (r, -1) << "the seek hangs";
    if (r == 0) {
      // only after the end of playback; a new run starts afresh
      ASSERT_EQ (gst_recording_demux_bin_get_status (demux (p.bin)), E);
      ASSERT_TRUE (change_state (p.pipeline, GST_STATE_READY));
      continue;
    }
    served++;
    ASSERT_TRUE (testutil::wait_until ([&] { return !after_flush (p.sink ("media_00")).empty (); }))
        << "no data after the seek to " << GST_TIME_AS_MSECONDS (target) << " ms";
    // from the keyframe (a cluster every 0.5 s) at or before the target,
    // the target itself the first in the segment
    GstClockTime first = after_flush (p.sink ("media_00")).front ().stream;
    EXPECT_LE (first, target) << describe (p.sink ("media_00"));
    EXPECT_GE (first + 500 * GST_MSECOND, target) << describe (p.sink ("media_00"));
    ASSERT_TRUE (testutil::wait_until (
        [&] { return GST_CLOCK_TIME_IS_VALID (first_in_segment (p.sink ("media_00"))); }));
    EXPECT_EQ (first_in_segment (p.sink ("media_00")), target) << describe (p.sink ("media_00"));
  }
  EXPECT_GT (served, 50);
  g_rand_free (rand);
}

// A run after READY reuses the streams; a multiqueue that starts late (held
// here by its state lock, as a busy machine may) must still get the
// demuxer's first data, so that the run prerolls and a seek can wait for it.
TEST_F (Seeking, LaterRunPrerollsWhenItsQueuesStartLate)
{
  write ("late", {block (0, kS), block (kS, 2 * kS)});
  Player p ("late");
  ASSERT_TRUE (prerolled (p));
  ASSERT_TRUE (change_state (p.pipeline, GST_STATE_READY));
  size_t before = p.sink ("media_00")->of (Item::BUFFER).size ();
  GstElement *multiqueue = demux (p.bin)->multiqueue;
  std::promise<void> held;
  std::thread holder ([&] {
    GST_STATE_LOCK (multiqueue);
    held.set_value ();
    g_usleep (300 * 1000);
    GST_STATE_UNLOCK (multiqueue);
  });
  held.get_future ().wait ();
  bool paused = change_state (p.pipeline, GST_STATE_PAUSED);
  holder.join ();
  ASSERT_TRUE (paused);
  EXPECT_TRUE (testutil::wait_until (
      [&] {
        return gst_recording_demux_bin_get_status (demux (p.bin)) == P
            && p.sink ("media_00")->of (Item::BUFFER).size () > before;
      },
      5 * kS))
      << "status " << status_name (gst_recording_demux_bin_get_status (demux (p.bin)));
}


// ---- queries ----

struct Answer {
  bool ok = false;
  GstFormat format = GST_FORMAT_UNDEFINED;
  gint64 value = -1;
};

Answer
position_of (GstElement *element, GstPad *pad = nullptr, GstFormat format = GST_FORMAT_TIME)
{
  Answer a;
  GstQuery *q = gst_query_new_position (format);
  a.ok = pad ? gst_pad_query (pad, q) : gst_element_query (element, q);
  if (a.ok)
    gst_query_parse_position (q, &a.format, &a.value);
  gst_query_unref (q);
  return a;
}

Answer
duration_of (GstElement *element, GstFormat format = GST_FORMAT_TIME)
{
  Answer a;
  GstQuery *q = gst_query_new_duration (format);
  a.ok = gst_element_query (element, q);
  if (a.ok)
    gst_query_parse_duration (q, &a.format, &a.value);
  gst_query_unref (q);
  return a;
}

TEST (Queries, AreRefusedBeforeARecordingIsOpen)
{
  GstElement *bin = gst_element_factory_make ("recordingdemuxbin", nullptr);
  GstClockTime start, stop;
  EXPECT_FALSE (position_of (bin).ok);
  EXPECT_FALSE (duration_of (bin).ok);
  EXPECT_FALSE (segment_of (bin, &start, &stop));
  // other queries go to the bin's own handling
  GstQuery *latency = gst_query_new_latency ();
  EXPECT_TRUE (gst_element_query (bin, latency));
  gst_query_unref (latency);
  gst_object_unref (bin);
}

TEST_F (DemuxTest, QueriesAnswerInRecordingTime)
{
  // 1 fps video; the third block starts 120 s into the recording
  std::vector<recfixture::Stream> slow = {recfixture::video (1, 1)};
  write ("qry",
      {block (0, 60 * kS, slow), block (60 * kS, 120 * kS, slow),
          block (120 * kS, 130 * kS, slow)});
  Player p ("qry");
  ASSERT_TRUE (prerolled (p, 1));
  Answer d = duration_of (p.bin);
  EXPECT_TRUE (d.ok);
  EXPECT_EQ (d.format, GST_FORMAT_TIME);
  EXPECT_EQ (d.value, (gint64) (130 * kS));
  EXPECT_FALSE (duration_of (p.bin, GST_FORMAT_BYTES).ok);
  GstClockTime start, stop;
  ASSERT_TRUE (segment_of (p.bin, &start, &stop));
  EXPECT_EQ (start, 0u);
  EXPECT_EQ (stop, 130 * kS);

  // 5 s into the third block's file
  ASSERT_EQ (send_seek (p.bin, Seek{125 * kS}), 1);
  ASSERT_TRUE (testutil::wait_until ([&] { return !after_flush (p.sink ("media_00")).empty (); }));
  GstPad *ghost = gst_element_get_static_pad (p.bin, "media_00");
  for (GstPad *pad : {(GstPad *) nullptr, ghost}) {
    SCOPED_TRACE (pad ? "ghost pad" : "element");
    Answer a = position_of (p.bin, pad);
    ASSERT_TRUE (a.ok);
    EXPECT_EQ (a.format, GST_FORMAT_TIME);
    // the demuxer may have read a frame or two ahead of the sink
    EXPECT_GE (a.value, (gint64) (125 * kS));
    EXPECT_LE (a.value, (gint64) (127 * kS));
  }
  gst_object_unref (ghost);
  ASSERT_TRUE (segment_of (p.bin, &start, &stop));
  EXPECT_EQ (start, 125 * kS);
  EXPECT_EQ (stop, 130 * kS); // without a stop: the whole recording's
  ASSERT_EQ (send_seek (p.bin, Seek{122 * kS, 127 * kS}), 1);
  ASSERT_TRUE (segment_of (p.bin, &start, &stop));
  EXPECT_EQ (start, 122 * kS);
  EXPECT_EQ (stop, 127 * kS);

  // a position in another format is the demuxer's, moved by the block's start
  GstElement *demuxer = demux (p.bin)->demuxer;
  Answer raw = position_of (demuxer, nullptr, GST_FORMAT_BYTES);
  Answer moved = position_of (p.bin, nullptr, GST_FORMAT_BYTES);
  EXPECT_EQ (moved.ok, raw.ok);
  if (raw.ok) {
    EXPECT_EQ (moved.format, GST_FORMAT_TIME);
    EXPECT_EQ (moved.value, raw.value + (gint64) (120 * kS));
  }

  // without a chain the index still answers, the demuxer no longer
  ASSERT_TRUE (change_state (p.pipeline, GST_STATE_NULL));
  EXPECT_FALSE (position_of (p.bin).ok);
  EXPECT_EQ (duration_of (p.bin).value, (gint64) (130 * kS));
  EXPECT_TRUE (segment_of (p.bin, &start, &stop));
}

// A block loaded for a seek gets the seek before its demuxer's first data
// (which then counts its time from the cluster it started at); later seeks
// in that block move the same demuxer (or, before where it started, load
// the block again) and land where they ask, and so do the position and a
// stop alone.
TEST_F (Seeking, SeeksWithinABlockLoadedForASeekLandWhereTheyAsk)
{
  // 1 fps video: more than one cluster in a block
  std::vector<recfixture::Stream> slow = {recfixture::video (1, 1)};
  write ("slow", {block (0, 10 * kS, slow), block (10 * kS, 20 * kS, slow)});
  Player p ("slow");
  ASSERT_TRUE (prerolled (p, 1));
  SinkLog *video = p.sink ("media_00");
  for (GstClockTime t : {16 * kS, 18 * kS, 12 * kS}) {
    SCOPED_TRACE (GST_TIME_AS_MSECONDS (t));
    ASSERT_EQ (send_seek (p.pipeline, Seek{t}), 1);
    ASSERT_TRUE (testutil::wait_until ([&] { return first_in_segment (video) == t; }))
        << describe (video);
    Answer a = position_of (p.bin);
    ASSERT_TRUE (a.ok);
    EXPECT_GE (a.value, (gint64) t);
    EXPECT_LE (a.value, (gint64) (20 * kS));
  }
  ASSERT_EQ (send_seek (p.pipeline, Seek{kNone, 14500 * kMs}), 1);
  auto messages = p.play (GST_MESSAGE_ERROR);
  EXPECT_EQ (errors_of (messages), std::vector<std::string> ());
  testutil::free_messages (messages);
  auto buffers = after_flush (video);
  ASSERT_FALSE (buffers.empty ()); // from where the demuxer had read to
  EXPECT_EQ (buffers.back ().stream, 14 * kS);
  // the stop as the streams see it
  auto segments = video->of (Item::SEGMENT);
  ASSERT_FALSE (segments.empty ());
  const GstSegment &last = segments.back ().segment;
  EXPECT_EQ (gst_segment_to_stream_time (&last, GST_FORMAT_TIME, last.stop), 14500 * kMs);
}

struct FirstBlockCase {
  const char *name;
  GstSeekFlags flags;
  GstClockTime first; // stream time where the seek's segment starts
};

void
PrintTo (const FirstBlockCase &c, std::ostream *os)
{
  *os << c.name;
}

class FirstBlockSeekTest : public DemuxTest,
                           public ::testing::WithParamInterface<FirstBlockCase> {};

TEST_P (FirstBlockSeekTest, PlaysOnInTimeAcrossTheLaterBlocksToItsStop)
{
  SKIP_WITHOUT ("vp8enc");
  std::vector<std::vector<mediautil::Frame> > source;
  // a keyframe every 0.5 s, blocks of 2 s
  ASSERT_TRUE (record_av ("snap", 6, &source, 2));
  Player p ("snap", false, true);
  ASSERT_TRUE (prerolled (p));
  // 1.3 s lies in the first block, which the player has loaded; a key-unit
  // seek starts at the keyframe before it
  // the stop lies in the next block
  Seek seek{1300 * kMs, 3500 * kMs};
  seek.flags = GetParam ().flags;
  ASSERT_EQ (send_seek (p.pipeline, seek), 1);
  auto messages = p.play (GST_MESSAGE_ERROR);
  EXPECT_EQ (errors_of (messages), std::vector<std::string> ());
  testutil::free_messages (messages);
  for (const char *pad : {"media_00", "media_01"}) {
    SCOPED_TRACE (pad);
    SinkLog *log = p.sink (pad);
    GstClockTime last = 0;
    for (const Item &i : after_flush (log)) {
      if (!GST_CLOCK_TIME_IS_VALID (i.running))
        continue; // decoded from the keyframe before an accurate seek's target
      ASSERT_LE (abs_diff (i.running + GetParam ().first, i.stream), kMatroskaPrecision)
          << describe (log);
      ASSERT_GE (i.stream, last) << describe (log);
      last = i.stream;
    }
    EXPECT_GE (last + 100 * kMs, 3500 * kMs) << describe (log);
    EXPECT_LT (last, 3500 * kMs) << describe (log);
  }
}

INSTANTIATE_TEST_SUITE_P (Demux, FirstBlockSeekTest,
    ::testing::Values (FirstBlockCase{"Accurate", kAccurate, 1300 * kMs},
        FirstBlockCase{"KeyUnitBefore",
            (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT
                | GST_SEEK_FLAG_SNAP_BEFORE),
            1000 * kMs}),
    [] (const ::testing::TestParamInfo<FirstBlockCase> &info) { return info.param.name; });

struct DurationCase {
  const char *name;
  GstClockTime stop; // recording time of the recording's stop
};

void
PrintTo (const DurationCase &c, std::ostream *os)
{
  *os << c.name;
}

class DurationTest : public DemuxTest, public ::testing::WithParamInterface<DurationCase> {};

TEST_P (DurationTest, IsUnknownWithoutAStopAfterTheStart)
{
  RecordingSpec plan;
  plan.id = "dur";
  plan.blocks = {block (0, kS)};
  plan.stop = GetParam ().stop;
  std::string error;
  if (!recfixture::write_recording (plan, &written, &error))
    GTEST_SKIP () << "the index takes no such recording: " << error;
  Player p ("dur");
  ASSERT_TRUE (change_state (p.pipeline, GST_STATE_READY));
  Answer d = duration_of (p.bin);
  EXPECT_TRUE (d.ok);
  EXPECT_EQ ((GstClockTime) d.value, GST_CLOCK_TIME_NONE);
}

INSTANTIATE_TEST_SUITE_P (Demux, DurationTest,
    ::testing::Values (DurationCase{"still_recording", GST_CLOCK_TIME_NONE},
        DurationCase{"stop_at_start", 0}));


// ---- accuracy ----

// filesrc ! matroskademux on one file, a queue and a fakesink on each of
// its pads (the sinks preroll in PAUSED, each in a thread of its own).
class PlainPlayer {
 public:
  explicit PlainPlayer (const std::string &file)
  {
    pipeline = gst_pipeline_new (nullptr);
    GstElement *src = gst_element_factory_make ("filesrc", nullptr);
    GstElement *demuxer = gst_element_factory_make ("matroskademux", nullptr);
    g_object_set (src, "location", file.c_str (), nullptr);
    gst_bin_add_many (GST_BIN (pipeline), src, demuxer, nullptr);
    gst_element_link (src, demuxer);
    g_signal_connect (demuxer, "pad-added", G_CALLBACK (pad_added), this);
  }
  ~PlainPlayer ()
  {
    EXPECT_TRUE (change_state (pipeline, GST_STATE_NULL));
    gst_object_unref (pipeline);
  }
  PlainPlayer (const PlainPlayer &) = delete;
  PlainPlayer &operator= (const PlainPlayer &) = delete;
  SinkLog *video ()
  {
    std::lock_guard<std::mutex> guard (mutex_);
    return logs_.empty () ? nullptr : logs_[0].get ();
  }
  GstElement *pipeline;

 private:
  static void pad_added (GstElement *, GstPad *pad, gpointer data)
  {
    auto *self = static_cast<PlainPlayer *> (data);
    GstElement *queue = gst_element_factory_make ("queue", nullptr);
    GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
    g_object_set (sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many (GST_BIN (self->pipeline), queue, sink, nullptr);
    gst_element_link (queue, sink);
    GstPad *queuepad = gst_element_get_static_pad (queue, "sink");
    {
      std::lock_guard<std::mutex> guard (self->mutex_);
      self->logs_.push_back (std::make_unique<SinkLog> (queuepad));
    }
    gst_pad_link (pad, queuepad);
    gst_object_unref (queuepad);
    gst_element_sync_state_with_parent (sink);
    gst_element_sync_state_with_parent (queue);
  }
  std::mutex mutex_;
  std::vector<std::unique_ptr<SinkLog> > logs_; // in pad order: video first
};

// What a seek delivers to a video sink: the first frame (where decoding
// starts) and the first one inside the new segment (the first one shown).
struct Landing {
  Item first, shown;
};

Landing
land (GstElement *pipeline, SinkLog *log, const Seek &s)
{
  Landing none;
  EXPECT_EQ (send_seek (pipeline, s), 1);
  EXPECT_TRUE (testutil::wait_until ([&] {
    return GST_CLOCK_TIME_IS_VALID (first_in_segment (log));
  })) << describe (log);
  auto buffers = after_flush (log);
  // nothing from before the seek behind its flush
  for (size_t k = 1; k < buffers.size (); k++)
    if (buffers[k].stream < buffers[0].stream) {
      ADD_FAILURE () << "before the seek: " << describe (log);
      return none;
    }
  if (buffers.empty ())
    return none;
  Landing l;
  l.first = buffers[0];
  for (const Item &b : buffers)
    if (GST_CLOCK_TIME_IS_VALID (b.running)) {
      l.shown = b;
      break;
    }
  return l;
}

TEST_F (DemuxTest, RandomSeeksLandWhereTheyLandInOnePlainFile)
{
  SKIP_WITHOUT ("vp8enc");
  std::vector<std::vector<mediautil::Frame> > source;
  ASSERT_TRUE (record_av ("blocks", 16, &source));
  ASSERT_TRUE (record_av ("whole", 16, &source, 3600));
  mediautil::Recording blocks = mediautil::read_recording ("blocks");
  mediautil::Recording whole = mediautil::read_recording ("whole");
  ASSERT_GE (blocks.blocks.size (), 5u);
  ASSERT_EQ (whole.blocks.size (), 1u);

  Player p ("blocks", false, true);
  // PAUSED may take in several blocks behind a seek on a busy machine; a
  // seek that lets the end of the recording in ends playback, after which
  // seeks are refused: the recording runs 8 s past the last target.
  PlainPlayer plain (whole.blocks[0].file);
  ASSERT_TRUE (prerolled (p));
  ASSERT_TRUE (change_state (plain.pipeline, GST_STATE_PAUSED));
  ASSERT_TRUE (testutil::wait_until (
      [&] { return plain.video () && !plain.video ()->of (Item::BUFFER).empty (); }));

  GRand *rand = g_rand_new_with_seed (50);
  for (int i = 0; i < 60; i++) {
    // the queues take up to 1 s in PAUSED: a seek that lets the end of
    // the recording reach them ends playback, after which seeks are refused
    Seek s{(GstClockTime) g_rand_int_range (rand, 0, 7500) * GST_MSECOND};
    if (i >= 50) // and some to the keyframe
      s.flags = (GstSeekFlags) (GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_FLUSH);
    SCOPED_TRACE ("seek " + std::to_string (i) + " to "
        + std::to_string (GST_TIME_AS_MSECONDS (s.start)) + " ms");
    Landing got = land (p.pipeline, p.sink ("media_00"), s);
    Landing expected = land (plain.pipeline, plain.video (), s);
    ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (expected.shown.stream));
    ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (got.shown.stream));
    // Decoding starts at a keyframe before the target: which one depends
    // on the cues of the file, which a block's file has more of.  The
    // first frame shown is the same.
    EXPECT_TRUE (got.first.keyframe);
    EXPECT_LE (got.first.stream, got.shown.stream);
    if (i < 50) {
      EXPECT_LE (abs_diff (got.shown.stream, expected.shown.stream), kMatroskaPrecision)
          << GST_TIME_AS_MSECONDS (got.shown.stream) << " ms, plain "
          << GST_TIME_AS_MSECONDS (expected.shown.stream) << " ms";
    } else {
      // the segment starts at the keyframe
      EXPECT_EQ (got.shown.stream, got.first.stream);
    }
  }
  g_rand_free (rand);
}


// ---- frame-exact seeks, also on a busy machine ----

// From construction on, the threads that the calling thread starts run on
// CPUs 0 and 1 beside 8 busy loops at the lowest priority, as on a small
// device under load; everything is undone on destruction.
class BusyMachine {
 public:
  BusyMachine ()
  {
    if (sched_getaffinity (0, sizeof (saved_), &saved_) != 0)
      return;
    cpu_set_t two;
    CPU_ZERO (&two);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; cpu++)
      if (CPU_ISSET (cpu, &saved_)) {
        CPU_SET (cpu, &two);
        n++;
      }
    pinned_ = sched_setaffinity (0, sizeof (two), &two) == 0;
    for (int i = 0; i < 8; i++)
      loops_.emplace_back ([this] {
        setpriority (PRIO_PROCESS, (id_t) syscall (SYS_gettid), 19);
        while (!stop_.load (std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyMachine ()
  {
    stop_ = true;
    for (auto &t : loops_)
      t.join ();
    if (pinned_)
      sched_setaffinity (0, sizeof (saved_), &saved_);
  }
  BusyMachine (const BusyMachine &) = delete;
  BusyMachine &operator= (const BusyMachine &) = delete;

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

constexpr GstClockTime kFrame = 40 * GST_MSECOND; // 25 fps

// How many random seeks a test makes; DEMUXBIN_FRAME_SEEKS asks for more
// (or fewer) by hand.
int
frame_seeks (int otherwise)
{
  const char *n = g_getenv ("DEMUXBIN_FRAME_SEEKS");
  return n ? atoi (n) : otherwise;
}

class FrameSeek : public Seeking {
 protected:
  // @blocks blocks of @per frames each, 25 fps video, one block after the
  // other; a block of one frame is what a camera of keyframes only gives
  // at split 0
  void write_frames (const std::string &id, int blocks, int per)
  {
    std::vector<BlockSpec> b;
    for (int i = 0; i < blocks; i++)
      b.push_back (block (i * per * kFrame, (i + 1) * per * kFrame, {recfixture::video (25, 1)}));
    write (id, b);
    frames = blocks * per;
  }

  // @n accurate seeks to random times (@seed) of @p in PAUSED: each shows
  // the first frame at or after its target, then the following frames, one
  // after the other, each once, at its time.
  void seek_frames (Player &p, int n, guint32 seed)
  {
    // PAUSED takes in some 12 frames behind a seek (the sink's, the queue's
    // 8, the multiqueue's, the demuxer's): it must not reach the end
    const GstClockTime max = (frames - 24) * kFrame;
    GRand *rand = g_rand_new_with_seed (seed);
    for (int i = 0; i < n; i++) {
      GstClockTime target =
          (GstClockTime) g_rand_int_range (rand, 0, (gint32) (max / GST_MSECOND)) * GST_MSECOND;
      SCOPED_TRACE ("seek " + std::to_string (i) + " to "
          + std::to_string (GST_TIME_AS_MSECONDS (target)) + " ms");
      GstClockTime due = gst_util_uint64_scale_ceil (target, 1, kFrame) * kFrame;
      ASSERT_EQ (send_seek (p.pipeline, Seek{target}), 1);
      SinkLog *log = p.sink ("media_00");
      ASSERT_TRUE (testutil::wait_until (
          [&] {
            auto b = after_flush (log);
            return !b.empty () && GST_CLOCK_TIME_IS_VALID (b.back ().stream)
                && b.back ().stream + kMatroskaPrecision >= due + 5 * kFrame;
          },
          5 * kS))
          << describe (log);
      auto buffers = after_flush (log);
      size_t shown = 0;
      while (shown < buffers.size () && !GST_CLOCK_TIME_IS_VALID (buffers[shown].running))
        shown++;
      ASSERT_LT (shown, buffers.size ()) << describe (log);
      ASSERT_LE (abs_diff (buffers[shown].stream, due), kMatroskaPrecision) << describe (log);
      for (size_t k = 1; k < buffers.size (); k++) {
        // no gap, no repeat, every frame at its own time
        ASSERT_LE (abs_diff (buffers[k].stream, buffers[k - 1].stream + kFrame), kMatroskaPrecision)
            << "frame " << k << ": " << describe (log);
        ASSERT_LE (abs_diff (buffers[k].stream % kFrame, 0), kMatroskaPrecision) << describe (log);
      }
    }
    g_rand_free (rand);
  }

  int frames = 0;
};

struct FramesCase {
  const char *name;
  int blocks, per;
};

void
PrintTo (const FramesCase &c, std::ostream *os)
{
  *os << c.name;
}

class FrameSeekTest : public FrameSeek, public ::testing::WithParamInterface<FramesCase> {};

TEST_P (FrameSeekTest, AccurateSeeksLandOnTheirFrameAndPlayOnFrameByFrame)
{
  const FramesCase &c = GetParam ();
  write_frames ("frames", c.blocks, c.per);
  for (bool busy : {false, true}) {
    SCOPED_TRACE (busy ? "busy machine" : "idle machine");
    std::unique_ptr<BusyMachine> load;
    if (busy)
      load = std::make_unique<BusyMachine> ();
    Player p ("frames", false, true);
    p.queue_buffers = 8;
    ASSERT_TRUE (prerolled (p, 1));
    seek_frames (p, frame_seeks (busy ? 15 : 30), busy ? 9 : 8);
  }
}

INSTANTIATE_TEST_SUITE_P (Demux, FrameSeekTest,
    ::testing::Values (FramesCase{"one_frame_per_block", 60, 1},
        FramesCase{"five_frames_per_block", 20, 5}));

// The seeks whose stop lies in a later block, and seeks with a start that
// land beside block changes, on a busy machine.
TEST_F (FrameSeek, StopsInLaterBlocksHoldOnABusyMachine)
{
  write_seekable ();
  BusyMachine load;
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE ("round " + std::to_string (round));
    Player p ("seek");
    ASSERT_TRUE (prerolled (p));
    // the stop lies in the second block (flushing, no start) or the third
    Seek s = round % 2 ? Seek{kS, 5500 * kMs} : Seek{kNone, 3 * kS};
    ASSERT_EQ (send_seek (p.pipeline, s), 1);
    auto messages = p.play (GST_MESSAGE_ERROR);
    ASSERT_FALSE (messages.empty ());
    EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
    testutil::free_messages (messages);
    auto buffers = after_flush (p.sink ("media_00"));
    ASSERT_FALSE (buffers.empty ());
    EXPECT_EQ (buffers.back ().stream, round % 2 ? 5400 * kMs : 2900 * kMs);
  }
}

// ---- the URI handler ----

// playbin over @uri to fakesinks, as fast as it goes: the frames of each
// kind of sink, and the error text if it failed.
struct PlaybinRun {
  int video = 0, audio = 0;
  std::string error;
};

GstPadProbeReturn
count_buffer (GstPad *, GstPadProbeInfo *, gpointer data)
{
  ++*static_cast<std::atomic<int> *> (data);
  return GST_PAD_PROBE_OK;
}

PlaybinRun
run_playbin (const std::string &uri)
{
  PlaybinRun run;
  GstElement *playbin = gst_element_factory_make ("playbin", nullptr);
  std::atomic<int> video{0}, audio{0};
  for (auto [property, counter] :
      {std::pair<const char *, std::atomic<int> *>{"video-sink", &video}, {"audio-sink", &audio}}) {
    GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
    g_object_set (sink, "sync", FALSE, nullptr);
    GstPad *pad = gst_element_get_static_pad (sink, "sink");
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, counter, nullptr);
    gst_object_unref (pad);
    g_object_set (playbin, property, sink, nullptr);
  }
  g_object_set (playbin, "uri", uri.c_str (), nullptr);
  gst_element_set_state (playbin, GST_STATE_PLAYING);
  auto messages = testutil::run_until_eos (playbin, GST_MESSAGE_ERROR, 20 * kS);
  for (GstMessage *m : messages)
    if (GST_MESSAGE_TYPE (m) == GST_MESSAGE_ERROR && run.error.empty ())
      run.error = error_text (m);
  if (messages.empty ())
    run.error = "no end";
  testutil::free_messages (messages);
  EXPECT_TRUE (change_state (playbin, GST_STATE_NULL));
  gst_object_unref (playbin);
  run.video = video;
  run.audio = audio;
  return run;
}

struct UriPlayCase {
  const char *name;
  const char *id, *disk; // the recording written
  const char *uri;
  const char *error; // NULL: plays every frame
};

void
PrintTo (const UriPlayCase &c, std::ostream *os)
{
  *os << c.name;
}

class UriPlayTest : public DemuxTest, public ::testing::WithParamInterface<UriPlayCase> {};

TEST_P (UriPlayTest, PlaybinPlaysEveryFrameOrSaysWhy)
{
  SKIP_WITHOUT ("playbin", "fakesink", "videoconvert", "audioconvert");
  const UriPlayCase &c = GetParam ();
  RecordingSpec plan;
  plan.id = c.id;
  plan.disk = c.disk;
  plan.blocks = {block (0, kS), block (kS, 2 * kS), block (2 * kS, 3 * kS)};
  plan.stop = 3 * kS;
  std::string error;
  ASSERT_TRUE (recfixture::write_recording (plan, &written, &error)) << error;

  PlaybinRun run = run_playbin (c.uri);
  if (!c.error) {
    EXPECT_EQ (run.error, "");
    EXPECT_EQ (run.video, 30);
    EXPECT_EQ (run.audio, 30);
  } else {
    EXPECT_NE (run.error.find (c.error), std::string::npos) << run.error;
  }
}

INSTANTIATE_TEST_SUITE_P (Demux, UriPlayTest,
    ::testing::Values (UriPlayCase{"any_disk", "sample", nullptr, "recording:///sample", nullptr},
        UriPlayCase{"disk", "sample", "disk2", "recording://disk2/sample", nullptr},
        UriPlayCase{"encoded_id", "front door/2 #1", nullptr,
            "recording:///front%20door%2F2%20%231", nullptr},
        UriPlayCase{"other_disk", "sample", "disk2", "recording://disk3/sample",
            "Recording 'sample' not found"},
        UriPlayCase{"no_such_recording", "sample", nullptr, "recording:///other",
            "Recording 'other' not found"},
        UriPlayCase{"bad_uri", "sample", nullptr, "recording:sample", "Invalid recording URI"}));

TEST_F (DemuxTest, DiscovererReportsTheDurationAndTheStreams)
{
  write ("sample", {block (0, kS), block (kS, 2 * kS), block (2 * kS, 3 * kS)});
  GError *error = nullptr;
  GstDiscoverer *discoverer = gst_discoverer_new (10 * kS, &error);
  ASSERT_TRUE (discoverer) << error->message;
  GstDiscovererInfo *info = gst_discoverer_discover_uri (discoverer, "recording:///sample", &error);
  ASSERT_TRUE (info);
  EXPECT_EQ (gst_discoverer_info_get_result (info), GST_DISCOVERER_OK)
      << (error ? error->message : "");
  g_clear_error (&error);
  // within a frame (100 ms at 10 fps) of the recording's 3 s
  GstClockTime duration = gst_discoverer_info_get_duration (info);
  EXPECT_LE (abs_diff (duration, 3 * kS), 100 * GST_MSECOND) << duration;
  EXPECT_TRUE (gst_discoverer_info_get_seekable (info));
  GList *video = gst_discoverer_info_get_video_streams (info);
  GList *audio = gst_discoverer_info_get_audio_streams (info);
  EXPECT_EQ (g_list_length (video), 1u);
  EXPECT_EQ (g_list_length (audio), 1u);
  gst_discoverer_stream_info_list_free (video);
  gst_discoverer_stream_info_list_free (audio);
  gst_discoverer_info_unref (info);
  g_object_unref (discoverer);
}

TEST_F (DemuxTest, UriIsSetOnlyInNullAndReadBack)
{
  GstElement *bin = gst_element_factory_make ("recordingdemuxbin", nullptr);
  GstURIHandler *handler = GST_URI_HANDLER (bin);
  GError *error = nullptr;
  ASSERT_TRUE (gst_uri_handler_set_uri (handler, "recording://d%201/a%2Fb?follow=true", &error));
  gchar *id = nullptr, *disk = nullptr, *uri = gst_uri_handler_get_uri (handler);
  gboolean follow = FALSE;
  g_object_get (bin, "recording-id", &id, "disk-id", &disk, "follow", &follow, nullptr);
  EXPECT_STREQ (id, "a/b");
  EXPECT_STREQ (disk, "d 1");
  EXPECT_TRUE (follow);
  EXPECT_STREQ (uri, "recording://d%201/a%2Fb");
  g_free (id);
  g_free (disk);
  g_free (uri);
  // a bad URI leaves what was set
  EXPECT_FALSE (gst_uri_handler_set_uri (handler, "recording:///", &error));
  EXPECT_TRUE (g_error_matches (error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI));
  g_clear_error (&error);
  uri = gst_uri_handler_get_uri (handler);
  EXPECT_STREQ (uri, "recording://d%201/a%2Fb");
  g_free (uri);

  write ("a/b", {block (0, kS)});
  ASSERT_TRUE (gst_uri_handler_set_uri (handler, "recording:///a%2Fb", nullptr));
  // the recording is opened at NULL->READY; it posts on the pipeline's bus
  GstElement *pipeline = gst_pipeline_new (nullptr);
  gst_bin_add (GST_BIN (pipeline), bin);
  ASSERT_EQ (gst_element_set_state (pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  EXPECT_FALSE (gst_uri_handler_set_uri (handler, "recording:///other", &error));
  EXPECT_TRUE (g_error_matches (error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE));
  g_clear_error (&error);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
}

// ---- preroll, EOS from the application, seeks after the end ----

// Sinks linked on "pad-added", as applications do: PAUSED waits for the
// bin's pads and their first data, and a seek right after it lands.
TEST_F (Seeking, PausedWaitsForThePadsAndASeekAfterItLands)
{
  write_seekable ();
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE ("round " + std::to_string (round));
    Player p ("seek");
    p.async_sinks = true;
    EXPECT_EQ (gst_element_set_state (p.pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_ASYNC);
    ASSERT_EQ (gst_element_get_state (p.pipeline, nullptr, nullptr, 10 * kS),
        GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ (p.pads ().size (), 2u);
    ASSERT_EQ (send_seek (p.pipeline, Seek{2200 * kMs}), 1);
    auto messages = p.play (GST_MESSAGE_ERROR);
    ASSERT_FALSE (messages.empty ());
    EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
    testutil::free_messages (messages);
    for (const char *pad : {"media_00", "media_01"})
      EXPECT_EQ (first_in_segment (p.sink (pad)), 2200 * kMs) << pad;
  }
}

TEST_F (DemuxTest, PrerollEndsAtAnErrorOfTheFirstFile)
{
  BlockSpec broken = block (0, kS);
  broken.file = recfixture::File::GARBAGE;
  write ("garbage", {broken, block (kS, 2 * kS)});
  Player p ("garbage");
  p.async_sinks = true;
  GstStateChangeReturn r = gst_element_set_state (p.pipeline, GST_STATE_PAUSED);
  if (r == GST_STATE_CHANGE_ASYNC)
    r = gst_element_get_state (p.pipeline, nullptr, nullptr, 10 * kS);
  // never a pipeline held in ASYNC: the error is what the application gets
  EXPECT_NE (r, GST_STATE_CHANGE_ASYNC);
  GstMessage *m = testutil::wait_for_message (p.pipeline, GST_MESSAGE_ERROR, kS);
  ASSERT_TRUE (m);
  gst_message_unref (m);
}

// GStreamer lets no EOS travel upstream through a pad, so an application
// ends playback through the bin or its pipeline.
struct EosCase {
  const char *name;
  bool to_pipeline; // else to the bin
};

void
PrintTo (const EosCase &c, std::ostream *os)
{
  *os << c.name;
}

class EosRequestTest : public DemuxTest, public ::testing::WithParamInterface<EosCase> {};

TEST_P (EosRequestTest, EndsPlaybackWithinASecondAndLoadsNoMoreBlocks)
{
  std::vector<BlockSpec> blocks;
  for (int i = 0; i < 10; i++)
    blocks.push_back (block (i * kS, (i + 1) * kS));
  write ("long", blocks);
  Player p ("long", true);
  // prerolled first: sinks that the pads bring during a direct
  // NULL->PLAYING go to PLAYING before the pipeline has a base time and
  // render without the clock, so a loaded machine could play it all
  // before the end is sent
  gst_element_set_state (p.pipeline, GST_STATE_PAUSED);
  ASSERT_EQ (gst_element_get_state (p.pipeline, nullptr, nullptr, 10 * kS),
      GST_STATE_CHANGE_SUCCESS);
  EXPECT_NE (gst_element_set_state (p.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (testutil::wait_until (
      [&] { return p.sink ("media_00") && p.sink ("media_00")->of (Item::BUFFER).size () >= 15; }));
  GstRecordingDemuxBin *self = demux (p.bin);
  const gint64 sent = g_get_monotonic_time ();
  EXPECT_TRUE (
      gst_element_send_event (GetParam ().to_pipeline ? p.pipeline : p.bin, gst_event_new_eos ()));
  GstMessage *m = testutil::wait_for_message (p.pipeline,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 5 * kS);
  ASSERT_TRUE (m);
  EXPECT_EQ (GST_MESSAGE_TYPE (m), GST_MESSAGE_EOS);
  gst_message_unref (m);
  // within a second on an idle machine; two CPUs shared with busy loops
  // took up to 1.5 s to render what was queued at the synchronised sinks
  EXPECT_LT (g_get_monotonic_time () - sent, 2 * G_USEC_PER_SEC);
  EXPECT_EQ (gst_recording_demux_bin_get_status (self), E);
  const guint64 generation = PRIV (self)->generation;
  const size_t frames = p.sink ("media_00")->of (Item::BUFFER).size ();
  EXPECT_LT (frames, 40u);
  g_usleep (1500 * 1000);
  EXPECT_EQ (PRIV (self)->generation, generation);
  EXPECT_EQ (p.sink ("media_00")->of (Item::BUFFER).size (), frames);
  for (const char *pad : {"media_00", "media_01"})
    EXPECT_EQ (p.sink (pad)->of (Item::EOS).size (), 1u) << pad;
}

INSTANTIATE_TEST_SUITE_P (Demux, EosRequestTest,
    ::testing::Values (EosCase{"to_the_bin", false}, EosCase{"to_the_pipeline", true}));

struct AfterEndCase {
  const char *name;
  bool playing; // the end reached by playing; else in PAUSED, by the queues
};

void
PrintTo (const AfterEndCase &c, std::ostream *os)
{
  *os << c.name;
}

class SeekAfterEndTest : public Seeking, public ::testing::WithParamInterface<AfterEndCase> {};

// A player seeks back after the end: the seek is served like any other.
TEST_P (SeekAfterEndTest, PlaysAgainFromTheTarget)
{
  write_seekable ();
  // queues of a second: room for the tail in PAUSED, not for the rest
  Player p ("seek", false, true);
  ASSERT_TRUE (prerolled (p));
  GstRecordingDemuxBin *self = demux (p.bin);
  if (GetParam ().playing) {
    auto messages = p.play (GST_MESSAGE_ERROR);
    ASSERT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
    testutil::free_messages (messages);
    ASSERT_TRUE (change_state (p.pipeline, GST_STATE_PAUSED));
  } else {
    // into the last 0.5 s: the queues take the tail and the bin ends in PAUSED
    ASSERT_EQ (send_seek (p.pipeline, Seek{10600 * kMs}), 1);
    ASSERT_TRUE (
        testutil::wait_until ([&] { return gst_recording_demux_bin_get_status (self) == E; }));
  }
  ASSERT_EQ (send_seek (p.pipeline, Seek{5 * kS}), 1);
  EXPECT_EQ (gst_recording_demux_bin_get_status (self), P);
  auto messages = p.play (GST_MESSAGE_ERROR);
  EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  testutil::free_messages (messages);
  // 5-6 s and 9-11 s
  auto buffers = after_flush (p.sink ("media_00"));
  ASSERT_EQ (buffers.size (), 30u);
  EXPECT_EQ (buffers.front ().stream, 5 * kS);
  EXPECT_EQ (buffers.back ().stream, 10900 * kMs);
}

INSTANTIATE_TEST_SUITE_P (Demux, SeekAfterEndTest,
    ::testing::Values (AfterEndCase{"in_paused", false}, AfterEndCase{"after_playing", true}));

// ---- a recording being written ----


// A live recording (VP8 with a keyframe every 0.5 s, audio) into which
// fast players are opened one after the other while it is written, from
// the moment the index lists it.
class LiveEdge : public DemuxTest, public ::testing::WithParamInterface<guint> {};

TEST_P (LiveEdge, PlayersOfARecordingBeingWrittenEndWithEosOnAPrefix)
{
  SKIP_WITHOUT ("vp8enc");
  mediautil::TestSource v, a;
  v.kind = mediautil::TestSource::VIDEO;
  v.live = true;
  v.num_buffers = 50;
  v.keyframe_distance = 5;
  a.kind = mediautil::TestSource::AUDIO;
  a.live = true;
  a.num_buffers = 250;
  mediautil::RecordingPipeline rec ({v, a});
  g_object_set (rec.bin, "recording-id", "live", "split-duration", GetParam (), nullptr);
  ASSERT_TRUE (rec.link ());
  ASSERT_NE (gst_element_set_state (rec.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (testutil::wait_until ([] { return mediautil::read_recording ("live").found; }));

  std::vector<std::vector<GstClockTime> > plays;
  std::vector<std::string> problems;
  GstBus *bus = gst_element_get_bus (rec.pipeline);
  GstMessage *end = nullptr;
  while (!end) {
    Player p ("live");
    auto messages = p.play (GST_MESSAGE_ANY, 20 * kS);
    for (GstMessage *m : messages)
      if (GST_MESSAGE_TYPE (m) & (GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))
        problems.push_back (GST_MESSAGE_TYPE (m) == GST_MESSAGE_ERROR ? error_text (m) : "warning");
    if (messages.empty () || GST_MESSAGE_TYPE (messages.back ()) != GST_MESSAGE_EOS)
      problems.push_back ("no EOS");
    testutil::free_messages (messages);
    plays.push_back (stream_times (p, "media_00"));
    end = gst_bus_pop_filtered (bus, (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  }
  EXPECT_EQ (GST_MESSAGE_TYPE (end), GST_MESSAGE_EOS);
  gst_message_unref (end);
  gst_object_unref (bus);
  EXPECT_TRUE (change_state (rec.pipeline, GST_STATE_NULL));
  EXPECT_EQ (problems, std::vector<std::string> ());
  EXPECT_GE (plays.size (), 5u);

  Player last ("live");
  auto messages = last.play (GST_MESSAGE_ERROR);
  ASSERT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  testutil::free_messages (messages);
  const std::vector<GstClockTime> whole = stream_times (last, "media_00");
  EXPECT_EQ (whole.size (), 50u);
  for (size_t i = 0; i < plays.size (); i++) {
    ASSERT_LE (plays[i].size (), whole.size ()) << "play " << i;
    EXPECT_TRUE (std::equal (plays[i].begin (), plays[i].end (), whole.begin ())) << "play " << i;
  }
}

INSTANTIATE_TEST_SUITE_P (Demux, LiveEdge, ::testing::Values (0u, 2u),
    [] (const ::testing::TestParamInfo<guint> &info) {
      return "split_" + std::to_string (info.param);
    });

// Monotonic arrival times of the buffers at pads, by stream time (on a
// playback bin's pad) or by timestamp (on a recording's feed).
class Arrivals {
 public:
  void watch (GstPad *pad, bool stream_time)
  {
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, stream_time ? probe<true> : probe<false>,
        this, nullptr);
  }
  std::map<GstClockTime, gint64> times () const
  {
    std::lock_guard<std::mutex> guard (mutex_);
    return times_;
  }

 private:
  template <bool stream_time>
  static GstPadProbeReturn probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
  {
    auto *self = static_cast<Arrivals *> (data);
    const gint64 now = g_get_monotonic_time ();
    GstClockTime t = GST_BUFFER_PTS (GST_PAD_PROBE_INFO_BUFFER (info));
    if (stream_time) {
      GstEvent *event = gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0);
      if (!event)
        return GST_PAD_PROBE_OK;
      const GstSegment *segment;
      gst_event_parse_segment (event, &segment);
      t = gst_segment_to_stream_time (segment, GST_FORMAT_TIME, t);
      gst_event_unref (event);
    }
    std::lock_guard<std::mutex> guard (self->mutex_);
    self->times_.emplace (t, now);
    return GST_PAD_PROBE_OK;
  }
  mutable std::mutex mutex_;
  std::map<GstClockTime, gint64> times_;
};

// A follower of a live recording at split @param, opened 3 s in: it gets
// every frame soon after it was written and ends with the recording.
class Follow : public DemuxTest, public ::testing::WithParamInterface<guint> {};

TEST_P (Follow, GetsEveryFrameSoonAfterItWasWrittenAndEndsWithTheRecording)
{
  SKIP_WITHOUT ("vp8enc");
  const guint split = GetParam ();
  const int seconds = 4 * split;
  mediautil::TestSource v, a;
  v.kind = mediautil::TestSource::VIDEO;
  v.live = true;
  v.num_buffers = seconds * 10;
  v.keyframe_distance = 5; // a GOP of 0.5 s
  a.kind = mediautil::TestSource::AUDIO;
  a.live = true;
  a.num_buffers = seconds * 50;
  mediautil::RecordingPipeline rec ({v, a});
  g_object_set (rec.bin, "recording-id", "live", "split-duration", split, nullptr);
  ASSERT_TRUE (rec.link ());
  Arrivals written, played;
  written.watch (rec.feeds[0], false);
  std::promise<gint64> ended;
  std::future<gint64> recording_end = ended.get_future ();
  ASSERT_NE (gst_element_set_state (rec.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::thread recorder ([&] {
    GstMessage *m = testutil::wait_for_message (rec.pipeline,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR), (seconds + 20) * kS);
    EXPECT_TRUE (m && GST_MESSAGE_TYPE (m) == GST_MESSAGE_EOS);
    if (m)
      gst_message_unref (m);
    ended.set_value (g_get_monotonic_time ());
  });
  const gint64 started = g_get_monotonic_time ();
  ASSERT_TRUE (testutil::wait_until ([] { return mediautil::read_recording ("live").found; }));
  g_usleep (started + 3 * G_USEC_PER_SEC - g_get_monotonic_time ());

  Player p ("live");
  g_object_set (p.bin, "follow", TRUE, nullptr);
  const gint64 opened = g_get_monotonic_time ();
  g_signal_connect (p.bin, "pad-added", G_CALLBACK (+[] (GstElement *, GstPad *pad, gpointer data) {
    gchar *name = gst_pad_get_name (pad);
    if (g_str_equal (name, "media_00"))
      static_cast<Arrivals *> (data)->watch (pad, true);
    g_free (name);
  }),
      &played);
  auto messages = p.play (GST_MESSAGE_ERROR, (seconds + 20) * kS);
  const gint64 follower_end = g_get_monotonic_time ();
  recorder.join ();
  ASSERT_FALSE (messages.empty ());
  EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  EXPECT_EQ (errors_of (messages), std::vector<std::string> ());
  testutil::free_messages (messages);
  // no end before the recording's, and not much after it
  const gint64 recorded = recording_end.get ();
  EXPECT_GE (follower_end, recorded);
  EXPECT_LT (follower_end - recorded, G_USEC_PER_SEC);
  EXPECT_TRUE (change_state (rec.pipeline, GST_STATE_NULL));

  // every frame, in order; each one written after the follower opened at
  // most a block and a GOP after it was written (the open block is read as
  // it grows, so mostly much less)
  auto in = written.times ();
  auto out = played.times ();
  std::vector<GstClockTime> got = stream_times (p, "media_00");
  ASSERT_EQ (got.size (), (size_t) v.num_buffers);
  EXPECT_TRUE (std::is_sorted (got.begin (), got.end ()));
  // the recording starts at its first buffer's time (no epoch offset)
  const GstClockTime origin = mediautil::read_recording ("live").start;
  size_t matched = 0;
  gint64 worst = 0;
  for (auto [stream, when] : out) {
    // the file's milliseconds plus the index's microseconds
    const GstClockTime slack = 2 * kMatroskaPrecision;
    auto w = in.lower_bound (stream + origin - slack);
    if (w == in.end () || abs_diff (w->first, stream + origin) > slack)
      continue;
    matched++;
    if (w->second >= opened)
      worst = std::max (worst, when - w->second);
  }
  // (on a loaded machine a frame's time at the feed is now and then not
  // found again; the delay is what is measured here)
  EXPECT_GE (matched, got.size () * 9 / 10);
  const gint64 bound = (gint64) (split * G_USEC_PER_SEC + G_USEC_PER_SEC / 2);
  EXPECT_LE (worst, bound + G_USEC_PER_SEC / 4);
  RecordProperty ("worst_delay_ms", (int) (worst / 1000));
}

// A follower waiting at the newest data of a recording that is not
// finished: a stop from the index ends it at once, as any playback.
TEST_F (DemuxTest, FollowerWaitingAtTheEdgeEndsAtAStopFromTheIndex)
{
  RecordingSpec plan;
  plan.id = "open";
  plan.blocks = {block (0, kS)};
  std::string error;
  ASSERT_TRUE (recfixture::write_recording (plan, &written, &error)) << error;
  Player p ("open");
  g_object_set (p.bin, "follow", TRUE, nullptr);
  EXPECT_NE (gst_element_set_state (p.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (testutil::wait_until (
      [&] { return p.sink ("media_00") && p.sink ("media_00")->of (Item::BUFFER).size () == 10; }));
  // it waits, with no EOS
  g_usleep (300 * 1000);
  EXPECT_EQ (p.sink ("media_00")->of (Item::EOS).size (), 0u);
  EXPECT_EQ (gst_recording_demux_bin_get_status (demux (p.bin)), P);
  ASSERT_TRUE (strandel_request_stop ("open", nullptr, "normal"));
  GstMessage *m = testutil::wait_for_message (p.pipeline, GST_MESSAGE_ERROR, 2 * kS);
  ASSERT_TRUE (m);
  EXPECT_EQ (error_text (m), "Playback can not proceed.");
  gst_message_unref (m);
  EXPECT_EQ (gst_recording_demux_bin_get_status (demux (p.bin)), ST);
}

INSTANTIATE_TEST_SUITE_P (Demux, Follow, ::testing::Values (2u),
    [] (const ::testing::TestParamInfo<guint> &info) {
      return "split_" + std::to_string (info.param);
    });

} // namespace
