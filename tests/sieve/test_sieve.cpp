// The sieve element: pad pairs, pass-through in the calling thread, sticky
// events after the pads were deactivated, release.
#include "testutil.h"

#include <gst/check/gstharness.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testutil::ExpectLog;

namespace {

// Deleter for elements and pads, both GstObjects. Each pointer that uses it owns exactly one
// reference, so a pad or element that a bin or parent still holds survives when the pointer goes.
struct ObjectUnref {
  void operator() (gpointer object) const { gst_object_unref (object); }
};
using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, ObjectUnref>;

// For elements that may be running when a test ends early.
struct StopAndUnref {
  // The state change has to come first: GStreamer does not allow an element to be disposed of
  // while it is above NULL, and going to NULL also ends its streaming threads.
  void operator() (GstElement *element) const
  {
    gst_element_set_state (element, GST_STATE_NULL);
    gst_object_unref (element);
  }
};
using RunningPtr = std::unique_ptr<GstElement, StopAndUnref>;

// Caps are mini objects and not GstObjects, so gst_object_unref cannot free them and they need a
// deleter of their own.
struct CapsUnref {
  void operator() (GstCaps *caps) const { gst_caps_unref (caps); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

const char *const kVideoCaps = "video/x-raw, format=(string)I420, width=(int)16, height=(int)16, "
                               "framerate=(fraction)25/1";
const char *const kAudioCaps = "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, "
                               "rate=(int)8000, channels=(int)1";

// Turns the factory's floating reference into an owned one. A bin that the element is added to
// then takes a reference of its own, and the returned pointer can go out of scope without
// destroying the element. The result is empty if the factory is missing.
ElementPtr
make (const char *factory)
{
  GstElement *element = gst_element_factory_make (factory, nullptr);
  return ElementPtr (element ? GST_ELEMENT (gst_object_ref_sink (element)) : nullptr);
}

// gst_pad_get_name returns an allocated copy, which is freed here once the string holds the text.
std::string
name_of (GstPad *pad)
{
  gchar *name = gst_pad_get_name (pad);
  std::string result = name;
  g_free (name);
  return result;
}

// The result holds one reference to the pad. Dropping it does not release the request: the pad
// stays in the element until gst_element_release_request_pad is called. A refused request gives an
// empty pointer.
PadPtr
request (GstElement *element, const char *name)
{
  return PadPtr (gst_element_request_pad_simple (element, name));
}

// The other pad of a pair, as the sieve reports it through its internal links.
PadPtr
partner_of (GstPad *pad)
{
  // Reads just the first link, which is enough as a sieve pad should have one. No iterator, or one
  // that yields nothing, gives an empty pointer.
  GstIterator *it = gst_pad_iterate_internal_links (pad);
  if (!it)
    return nullptr;
  GValue item = G_VALUE_INIT;
  GstPad *partner = nullptr;
  if (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    // Takes a reference for the caller, because the unset on the next line drops the one that the
    // value holds.
    partner = GST_PAD (g_value_dup_object (&item));
    g_value_unset (&item);
  }
  gst_iterator_free (it);
  return PadPtr (partner);
}

// Returns copies in sorted order, so comparisons do not depend on the order in which the element
// lists its pads.
std::vector<std::string>
pad_names (GstElement *element)
{
  std::vector<std::string> names;
  // The object lock guards the pad list, which another thread could change during the walk.
  GST_OBJECT_LOCK (element);
  for (GList *l = element->pads; l; l = l->next)
    names.push_back (GST_OBJECT_NAME (l->data));
  GST_OBJECT_UNLOCK (element);
  std::sort (names.begin (), names.end ());
  return names;
}

// One I420 frame that fits kVideoCaps: 16 * 16 bytes of luma plus two 8 * 8 chroma planes make 384
// bytes. At 25 frames per second a frame lasts 40 ms, so index 2 starts at 80 ms.
GstBuffer *
video_buffer (guint index)
{
  GstBuffer *buffer = gst_buffer_new_allocate (nullptr, 16 * 16 * 3 / 2, nullptr);
  gst_buffer_memset (buffer, 0, 0x80, gst_buffer_get_size (buffer));
  GST_BUFFER_PTS (buffer) = index * 40 * GST_MSECOND;
  GST_BUFFER_DURATION (buffer) = 40 * GST_MSECOND;
  return buffer;
}

// 320 mono samples of two bytes make 640 bytes, and at 8000 Hz they last 40 ms. Audio and video
// buffers with the same index therefore have the same timestamp.
GstBuffer *
audio_buffer (guint index)
{
  GstBuffer *buffer = gst_buffer_new_allocate (nullptr, 320 * 2, nullptr);
  gst_buffer_memset (buffer, 0, 0, gst_buffer_get_size (buffer));
  GST_BUFFER_PTS (buffer) = index * 40 * GST_MSECOND;
  GST_BUFFER_DURATION (buffer) = 40 * GST_MSECOND;
  return buffer;
}

// The base serves as a mark: two segments that differ only in it can be told apart after they have
// passed the sieve.
GstEvent *
time_segment (GstClockTime base = 0)
{
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  segment.base = base;
  return gst_event_new_segment (&segment);
}

// Differs from the default base of 0, so a test can see whether the segment sent after a flush or
// an older one arrived downstream.
const GstClockTime kFlushBase = 7 * GST_SECOND;

// Missing caps count as unequal, so a test fails with a message here and does not crash. The
// comparison is by content and not by the text of the string.
bool
caps_equal (GstCaps *caps, const char *expected)
{
  CapsPtr want (gst_caps_from_string (expected));
  return caps && gst_caps_is_equal (caps, want.get ());
}

// Text for failure messages; it accepts null, since missing caps are one of the failures it has to
// describe.
std::string
caps_string (GstCaps *caps)
{
  if (!caps)
    return "no caps";
  gchar *text = gst_caps_to_string (caps);
  std::string result = text;
  g_free (text);
  return result;
}

/* ---- factory and pad pairs ---- */

TEST (SieveFactory, IsRegisteredWithRequestTemplatesAndNoRank)
{
  GstElementFactory *factory = gst_element_factory_find ("sieve");
  ASSERT_NE (factory, nullptr) << "the sieve plugin is not on GST_PLUGIN_PATH";
  EXPECT_EQ (gst_plugin_feature_get_rank (GST_PLUGIN_FEATURE (factory)), (guint) GST_RANK_NONE);
  EXPECT_STREQ (gst_plugin_feature_get_plugin_name (GST_PLUGIN_FEATURE (factory)), "sieve");
  EXPECT_STREQ (gst_element_factory_get_metadata (factory, GST_ELEMENT_METADATA_KLASS), "Generic");

  struct {
    const char *name;
    GstPadDirection direction;
  } expected[] = {{"sink_%d", GST_PAD_SINK}, {"src_%d", GST_PAD_SRC}};
  const GList *templates = gst_element_factory_get_static_pad_templates (factory);
  // Together with the loop below, which finds both names, the equal count rules out further
  // templates.
  EXPECT_EQ (g_list_length ((GList *) templates), G_N_ELEMENTS (expected));
  for (const auto &e : expected) {
    SCOPED_TRACE (e.name);
    const GstStaticPadTemplate *found = nullptr;
    for (const GList *l = templates; l; l = l->next) {
      auto *t = static_cast<const GstStaticPadTemplate *> (l->data);
      if (g_str_equal (t->name_template, e.name))
        found = t;
    }
    ASSERT_NE (found, nullptr);
    EXPECT_EQ (found->direction, e.direction);
    EXPECT_EQ (found->presence, GST_PAD_REQUEST);
    // gst_static_caps_get stores the parsed caps in the template's own structure and so wants a
    // non-const pointer, hence the cast. The reference it returns belongs to the caller.
    CapsPtr caps (gst_static_caps_get (const_cast<GstStaticCaps *> (&found->static_caps)));
    EXPECT_TRUE (gst_caps_is_any (caps.get ()));
  }
  gst_object_unref (factory);
}

// results[i] is the name that requests[i] must yield, so both lists need the same length.
struct PairCase {
  const char *name;
  std::vector<const char *> requests;
  std::vector<std::string> results;
};

class SievePairs : public ::testing::TestWithParam<PairCase> {};

// Checks the pair after each single request, not just at the end. A request for sink_7 alone must
// already have created src_7, and the two must name each other as internal links.
TEST_P (SievePairs, RequestsYieldPartnersOfOnePair)
{
  const PairCase &c = GetParam ();
  ElementPtr sieve = make ("sieve");
  ASSERT_TRUE (sieve);

  std::vector<std::string> expected_pads;
  for (size_t i = 0; i < c.requests.size (); i++) {
    SCOPED_TRACE (c.requests[i]);
    PadPtr pad = request (sieve.get (), c.requests[i]);
    ASSERT_TRUE (pad);
    EXPECT_EQ (name_of (pad.get ()), c.results[i]);
    EXPECT_EQ (GST_OBJECT_PARENT (pad.get ()), GST_OBJECT (sieve.get ()));

    // sink_N and src_N are each other's only internal link
    std::string number = c.results[i].substr (c.results[i].find ('_'));
    bool sink = GST_PAD_IS_SINK (pad.get ());
    PadPtr partner = partner_of (pad.get ());
    ASSERT_TRUE (partner);
    EXPECT_EQ (name_of (partner.get ()), (sink ? "src" : "sink") + number);
    // Asks the partner in turn: the link has to lead back to the very same pad object, or events
    // and queries would find their way in one direction only.
    PadPtr back = partner_of (partner.get ());
    EXPECT_EQ (back.get (), pad.get ());
    // The number still carries its underscore: "sink_7" gives "_7", which makes "sink_7" and
    // "src_7". Both names are noted for each request, so a pair requested from both sides is
    // entered twice.
    expected_pads.push_back ("sink" + number);
    expected_pads.push_back ("src" + number);
  }
  std::sort (expected_pads.begin (), expected_pads.end ());
  // std::unique drops only neighbouring duplicates, which is why the sort comes first. For
  // sink_then_src the four entries shrink to sink_0 and src_0.
  expected_pads.erase (std::unique (expected_pads.begin (), expected_pads.end ()),
      expected_pads.end ());
  EXPECT_EQ (pad_names (sieve.get ()), expected_pads);
}

// A "%d" request first goes to a pair whose pad on that side was not handed out yet, and opens a
// new pair only if there is none. In sinks_first the two sinks open pairs 0 and 1, and the sources
// then get src_0 and src_1. In lowest_free_number the first source completes pair 7, and the next
// sink opens pair 0, not 8.
INSTANTIATE_TEST_SUITE_P (Requests, SievePairs,
    ::testing::Values (PairCase{"sink_then_src", {"sink_%d", "src_%d"}, {"sink_0", "src_0"}},
        PairCase{"src_then_sink", {"src_%d", "sink_%d"}, {"src_0", "sink_0"}},
        PairCase{"two_streams", {"sink_%d", "src_%d", "sink_%d", "src_%d"},
            {"sink_0", "src_0", "sink_1", "src_1"}},
        PairCase{"sinks_first", {"sink_%d", "sink_%d", "src_%d", "src_%d"},
            {"sink_0", "sink_1", "src_0", "src_1"}},
        PairCase{"explicit_number", {"sink_7", "src_%d"}, {"sink_7", "src_7"}},
        PairCase{"lowest_free_number", {"sink_7", "src_%d", "sink_%d", "src_%d"},
            {"sink_7", "src_7", "sink_0", "src_0"}},
        PairCase{"explicit_src", {"src_3", "sink_%d"}, {"src_3", "sink_3"}}),
    [] (const ::testing::TestParamInfo<PairCase> &info) { return std::string (info.param.name); });

TEST (SieveRequest, RefusesAPadThatWasRequestedAlready)
{
  ElementPtr sieve = make ("sieve");
  ASSERT_TRUE (sieve);
  PadPtr first = request (sieve.get (), "sink_%d");
  ASSERT_TRUE (first);
  // GStreamer itself complains about a request for an existing name
  ExpectLog critical (G_LOG_LEVEL_CRITICAL, "already has a pad named sink_0");
  EXPECT_FALSE (request (sieve.get (), "sink_0"));
  // The refused request must leave the existing pair alone and must not open a second one.
  EXPECT_EQ (pad_names (sieve.get ()), (std::vector<std::string>{"sink_0", "src_0"}));
}

/* ---- pass-through ---- */

// Remembers the thread of every item that passes a pad.
struct ThreadLog {
  // Probes run in whichever thread moves the item, so the list needs a lock even though the test
  // expects a single thread.
  std::mutex mutex;
  std::vector<GThread *> threads;

  static GstPadProbeReturn probe (GstPad *, GstPadProbeInfo *, gpointer data)
  {
    auto *self = static_cast<ThreadLog *> (data);
    std::lock_guard<std::mutex> guard (self->mutex);
    self->threads.push_back (g_thread_self ());
    return GST_PAD_PROBE_OK;
  }
};

// The harness requests one pad pair and links its own pads to it: h_->srcpad feeds the sieve, and
// h_->sinkpad collects what leaves it.
class SieveHarness : public ::testing::Test {
 protected:
  void SetUp () override
  {
    ElementPtr sieve = make ("sieve");
    ASSERT_TRUE (sieve);
    // The harness holds its own reference to the element, so the local pointer may go at the end
    // of SetUp.
    h_ = gst_harness_new_with_element (sieve.get (), "sink_%d", "src_%d");
    // GST_PAD_PEER adds no reference. Both pointers are borrowed and must not be used once the
    // harness is torn down.
    sink_ = GST_PAD_PEER (h_->srcpad);
    src_ = GST_PAD_PEER (h_->sinkpad);
  }
  void TearDown () override
  {
    // googletest calls TearDown even after a failed assertion in SetUp, and then there is no
    // harness yet.
    if (h_)
      gst_harness_teardown (h_);
  }

  GstHarness *h_ = nullptr;
  GstPad *sink_ = nullptr; /* the sieve's pads, owned by the sieve */
  GstPad *src_ = nullptr;
};

TEST_F (SieveHarness, PassesDataAndEventsUnchangedInTheCallingThread)
{
  ASSERT_EQ (name_of (sink_), "sink_0");
  ASSERT_EQ (name_of (src_), "src_0");
  ThreadLog log;
  // Each probe sits where items leave the sieve: downstream data at its source pad, upstream
  // events at its sink pad. An item handed to another thread inside the sieve would be logged with
  // that thread.
  gst_pad_add_probe (src_, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, ThreadLog::probe, &log, nullptr);
  gst_pad_add_probe (sink_, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, ThreadLog::probe, &log, nullptr);

  // Makes the harness send stream-start, caps and segment, the three events that are pulled first
  // further down.
  gst_harness_set_src_caps_str (h_, kVideoCaps);

  GstBuffer *buffer = video_buffer (0);
  // The push gives the buffer away. What comes out is compared by pointer, so a copy with equal
  // contents would fail.
  EXPECT_EQ (gst_harness_push (h_, buffer), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h_);
  EXPECT_EQ (out, buffer);
  gst_buffer_unref (out);

  GstBufferList *list = gst_buffer_list_new ();
  GstBuffer *in_list[] = {video_buffer (1), video_buffer (2)};
  for (GstBuffer *b : in_list)
    gst_buffer_list_add (list, b);
  // The harness has no push for lists, so the list goes through its pad directly. At the far end
  // its buffers are pulled one by one.
  EXPECT_EQ (gst_pad_push_list (h_->srcpad, list), GST_FLOW_OK);
  for (GstBuffer *b : in_list) {
    out = gst_harness_pull (h_);
    EXPECT_EQ (out, b);
    gst_buffer_unref (out);
  }

  // EOS has to be the last: after it a pad refuses further serialized events and buffers.
  GstEvent *sent[] = {
      gst_event_new_custom (GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty ("serialized")),
      gst_event_new_custom (GST_EVENT_CUSTOM_DOWNSTREAM_OOB, gst_structure_new_empty ("oob")),
      gst_event_new_eos (),
  };
  for (GstEvent *e : sent)
    EXPECT_TRUE (gst_harness_push_event (h_, e));

  std::vector<GstEventType> sticky{GST_EVENT_STREAM_START, GST_EVENT_CAPS, GST_EVENT_SEGMENT};
  for (GstEventType type : sticky) {
    GstEvent *e = gst_harness_pull_event (h_);
    ASSERT_NE (e, nullptr);
    EXPECT_EQ (GST_EVENT_TYPE (e), type);
    gst_event_unref (e);
  }
  for (GstEvent *expected : sent) {
    GstEvent *e = gst_harness_pull_event (h_);
    EXPECT_EQ (e, expected);
    // The pull gives null after a timeout and the check above does not end the test, so the event
    // is freed with a call that accepts null.
    gst_clear_event (&e);
  }
  EXPECT_EQ (gst_harness_events_in_queue (h_), 0u);

  // behind the reconfigure events that linking sent upstream
  GstEvent *upstream =
      gst_event_new_custom (GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty ("upstream"));
  EXPECT_TRUE (gst_harness_push_upstream_event (h_, upstream));
  GstEvent *received = nullptr;
  // Drains the queue and keeps just the last event, freeing the one before it in each round. The
  // event sent above must be the last to arrive.
  while (gst_harness_upstream_events_in_queue (h_) > 0) {
    gst_clear_event (&received);
    received = gst_harness_pull_upstream_event (h_);
  }
  EXPECT_EQ (received, upstream);
  gst_clear_event (&received);

  std::lock_guard<std::mutex> guard (log.mutex);
  // stream-start, caps, segment, buffer, list, three events, upstream events
  EXPECT_GE (log.threads.size (), 9u);
  for (GThread *t : log.threads)
    EXPECT_EQ (t, g_thread_self ());
}

// A probe behind the sieve stands in for a failing element. Each result must come back from the
// push as it is, since upstream elements act differently on EOS, flushing and errors.
TEST_F (SieveHarness, ReturnsTheDownstreamFlowResult)
{
  gst_harness_set_src_caps_str (h_, kVideoCaps);
  for (GstFlowReturn flow : {GST_FLOW_NOT_NEGOTIATED, GST_FLOW_FLUSHING, GST_FLOW_EOS,
           GST_FLOW_ERROR, GST_FLOW_NOT_LINKED}) {
    SCOPED_TRACE (gst_flow_get_name (flow));
    // The wanted result travels in the probe's data pointer. HANDLED means that the probe has
    // consumed the buffer, so it must unref it itself, and the push then returns the flow value
    // stored in the info.
    gulong id = gst_pad_add_probe (
        h_->sinkpad, GST_PAD_PROBE_TYPE_BUFFER,
        [] (GstPad *, GstPadProbeInfo *info, gpointer data) {
          gst_buffer_unref (GST_PAD_PROBE_INFO_BUFFER (info));
          GST_PAD_PROBE_INFO_FLOW_RETURN (info) = (GstFlowReturn) GPOINTER_TO_INT (data);
          return GST_PAD_PROBE_HANDLED;
        },
        GINT_TO_POINTER (flow), nullptr);
    EXPECT_EQ (gst_harness_push (h_, video_buffer (0)), flow);
    // Without the removal the probe of the first round would still answer in the next one.
    gst_pad_remove_probe (h_->sinkpad, id);
  }
  // A good result after five bad ones shows that the sieve does not hold on to an earlier failure.
  EXPECT_EQ (gst_harness_push (h_, video_buffer (1)), GST_FLOW_OK);
}

TEST_F (SieveHarness, AnswersQueriesFromTheOtherSide)
{
  // from upstream: the caps that the element behind the sieve takes
  gst_harness_set_sink_caps_str (h_, "video/x-raw, format=(string)I420");
  // The query enters at the sieve's sink pad and must be answered by the harness pad behind its
  // source pad. The sieve's own templates accept any caps, so an answer of its own would not be
  // this narrow.
  CapsPtr caps (gst_pad_peer_query_caps (h_->srcpad, nullptr));
  EXPECT_TRUE (caps_equal (caps.get (), "video/x-raw, format=(string)I420"));
  CapsPtr fits (gst_caps_from_string (kVideoCaps));
  CapsPtr other (gst_caps_from_string (kAudioCaps));
  // The fixed 16x16 caps are a subset of what the sink takes, while the audio caps have nothing in
  // common with it.
  EXPECT_TRUE (gst_pad_peer_query_accept_caps (h_->srcpad, fits.get ()));
  EXPECT_FALSE (gst_pad_peer_query_accept_caps (h_->srcpad, other.get ()));

  // from downstream: what the element before the sieve offers, and its latency
  gst_harness_set_src_caps_str (h_, kAudioCaps);
  gst_harness_set_upstream_latency (h_, 42 * GST_MSECOND);
  caps.reset (gst_pad_peer_query_caps (h_->sinkpad, nullptr));
  EXPECT_TRUE (caps_equal (caps.get (), kAudioCaps));
  GstQuery *latency = gst_query_new_latency ();
  EXPECT_TRUE (gst_pad_peer_query (h_->sinkpad, latency));
  // Starts with values that the harness does not report, so the checks below pass only if the
  // query was really answered.
  gboolean live = FALSE;
  GstClockTime min = 0;
  gst_query_parse_latency (latency, &live, &min, nullptr);
  EXPECT_TRUE (live);
  // Exactly the upstream value: the sieve holds nothing back and must not add latency of its own.
  EXPECT_EQ (min, 42 * GST_MSECOND);
  gst_query_unref (latency);
}

/* ---- sticky events after deactivation ---- */

enum class Step {
  CycleNull, // pipeline to NULL and back to PLAYING
  CycleReady, // to READY and back
  CyclePaused, // to PAUSED and back: the pads stay active
  Buffer,
  List,
  Eos,
  Gap,
  NewCaps,
  Flush, // flush-start, flush-stop with reset, a new segment
};

// The expected text starts at the last cycle because run() empties the log after each one. Steps
// before that cycle matter only through what the sieve keeps from them.
struct ReplayCase {
  const char *name;
  std::vector<Step> steps;
  // what reaches the element behind the sieve after the last cycle
  std::string expected;
  const char *caps; // the current caps there at the end
  GstClockTime segment_base = 0; // and the base of its current segment
};

const char *const kNewCaps = "video/x-raw, format=(string)I420, width=(int)32, height=(int)32, "
                             "framerate=(fraction)25/1";

// The sieve's sink pad is fed directly, as the recording bin sends its own
// EOS: no upstream pad exists that could send the sticky events again.
class SieveReplay : public ::testing::TestWithParam<ReplayCase> {
 protected:
  void SetUp () override
  {
    pipeline_.reset (GST_ELEMENT (gst_object_ref_sink (gst_pipeline_new (nullptr))));
    ElementPtr sieve = make ("sieve");
    ASSERT_TRUE (sieve);
    ElementPtr fakesink = make ("fakesink");
    // With async off the sink does not wait for a first buffer, so state changes end at once and
    // can be checked for SUCCESS. With sync off it does not wait for the clock.
    g_object_set (fakesink.get (), "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many (GST_BIN (pipeline_.get ()), sieve.get (), fakesink.get (), nullptr);

    sink_ = request (sieve.get (), "sink_%d");
    PadPtr src = request (sieve.get (), "src_%d");
    downstream_.reset (gst_element_get_static_pad (fakesink.get (), "sink"));
    ASSERT_EQ (gst_pad_link (src.get (), downstream_.get ()), GST_PAD_LINK_OK);
    // Flush events are not part of the downstream data mask and have to be asked for separately.
    gst_pad_add_probe (downstream_.get (),
        (GstPadProbeType) (GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        record, this, nullptr);

    ASSERT_EQ (gst_element_set_state (pipeline_.get (), GST_STATE_PLAYING),
        GST_STATE_CHANGE_SUCCESS);
    ASSERT_TRUE (send (gst_event_new_stream_start ("replay-test")));
    // The event takes its own reference to the caps; the temporary pointer lives until the end of
    // the statement and then drops the other one.
    ASSERT_TRUE (send (gst_event_new_caps (CapsPtr (gst_caps_from_string (kVideoCaps)).get ())));
    ASSERT_TRUE (send (time_segment ()));
    ASSERT_TRUE (send (gst_event_new_tag (gst_tag_list_new (GST_TAG_TITLE, "replay", nullptr))));
    // Calls the pad's chain function as a linked upstream pad would. The order above matters:
    // stream-start, caps and segment have to precede the first buffer.
    ASSERT_EQ (gst_pad_chain (sink_.get (), video_buffer (0)), GST_FLOW_OK);
    // Makes sure that the events passed once in this order before any case looks for a repetition.
    ASSERT_EQ (seen (), "stream-start caps segment tag buffer");
  }

  // Hands the event over in each case, also when the pad refuses it and the result is false.
  bool send (GstEvent *event) { return gst_pad_send_event (sink_.get (), event); }

  // The index only sets timestamps. The assertions inside leave just this function, so the caller
  // has to check for fatal failures itself.
  void run (Step step, guint index)
  {
    switch (step) {
      case Step::CycleNull:
      case Step::CycleReady:
      case Step::CyclePaused: {
        GstState target = step == Step::CycleNull ? GST_STATE_NULL
            : step == Step::CycleReady            ? GST_STATE_READY
                                                  : GST_STATE_PAUSED;
        ASSERT_EQ (gst_element_set_state (pipeline_.get (), target), GST_STATE_CHANGE_SUCCESS);
        ASSERT_EQ (gst_element_set_state (pipeline_.get (), GST_STATE_PLAYING),
            GST_STATE_CHANGE_SUCCESS);
        std::lock_guard<std::mutex> guard (mutex_);
        // Cleared after the return to PLAYING, so the log then holds only what the following steps
        // cause.
        seen_.clear ();
        break;
      }
      case Step::Buffer:
        EXPECT_EQ (gst_pad_chain (sink_.get (), video_buffer (index)), GST_FLOW_OK);
        break;
      case Step::List: {
        GstBufferList *list = gst_buffer_list_new ();
        gst_buffer_list_add (list, video_buffer (index));
        EXPECT_EQ (gst_pad_chain_list (sink_.get (), list), GST_FLOW_OK);
        break;
      }
      case Step::Eos:
        EXPECT_TRUE (send (gst_event_new_eos ()));
        break;
      case Step::Gap:
        EXPECT_TRUE (send (gst_event_new_gap (index * 40 * GST_MSECOND, 40 * GST_MSECOND)));
        break;
      case Step::NewCaps:
        EXPECT_TRUE (send (gst_event_new_caps (CapsPtr (gst_caps_from_string (kNewCaps)).get ())));
        break;
      // A flush-stop removes the segment from the pads it passes, so a new one must follow before
      // the next buffer. Its base of 7 s tells it from the one sent in SetUp.
      case Step::Flush:
        EXPECT_TRUE (send (gst_event_new_flush_start ()));
        EXPECT_TRUE (send (gst_event_new_flush_stop (TRUE)));
        EXPECT_TRUE (send (time_segment (kFlushBase)));
        break;
    }
  }

  std::string seen ()
  {
    std::lock_guard<std::mutex> guard (mutex_);
    std::string all;
    for (const std::string &s : seen_)
      all += (all.empty () ? "" : " ") + s;
    return all;
  }

  // Runs at the fakesink's pad and so sees what the sieve has sent on. The info holds an event
  // only if it is neither a buffer nor a list, which is why those are tested first.
  static GstPadProbeReturn record (GstPad *, GstPadProbeInfo *info, gpointer data)
  {
    auto *self = static_cast<SieveReplay *> (data);
    std::string what = (info->type & GST_PAD_PROBE_TYPE_BUFFER) ? "buffer"
        : (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        ? "bufferlist"
        : gst_event_type_get_name (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)));
    std::lock_guard<std::mutex> guard (self->mutex_);
    self->seen_.push_back (what);
    return GST_PAD_PROBE_OK;
  }

  RunningPtr pipeline_;
  PadPtr sink_;
  PadPtr downstream_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_P (SieveReplay, DownstreamGetsTheStreamsStickyEventsAgain)
{
  const ReplayCase &c = GetParam ();
  // SetUp has used buffer 0 already.
  guint index = 1;
  for (Step step : c.steps)
    ASSERT_NO_FATAL_FAILURE (run (step, index++));
  EXPECT_EQ (seen (), c.expected);
  // The log shows only event names. The caps and the segment stored on the pad show that their
  // contents are right too.
  CapsPtr caps (gst_pad_get_current_caps (downstream_.get ()));
  EXPECT_TRUE (caps_equal (caps.get (), c.caps)) << caps_string (caps.get ());
  GstEvent *segment = gst_pad_get_sticky_event (downstream_.get (), GST_EVENT_SEGMENT, 0);
  ASSERT_NE (segment, nullptr);
  const GstSegment *s = nullptr;
  // The parsed segment points into the event, so the event may be released only after the
  // comparison.
  gst_event_parse_segment (segment, &s);
  EXPECT_EQ (s->base, c.segment_base);
  gst_event_unref (segment);
}

// The sticky events from SetUp, in the order in which they were sent there.
const char *const kReplayed = "stream-start caps segment tag";

// In null_then_buffer the cycle strips the pads and empties the log, then the buffer draws out the
// four kept events ahead of itself. In flush_after_cycle the flush pair passes at once; the new
// segment then brings the restore, so "segment" appears once, in its usual place and with base 7
// s. In cycles_without_data the kept events must outlast a cycle in which nothing drew them out.
INSTANTIATE_TEST_SUITE_P (Steps, SieveReplay,
    ::testing::Values (ReplayCase{"null_then_buffer", {Step::CycleNull, Step::Buffer},
                           std::string (kReplayed) + " buffer", kVideoCaps},
        ReplayCase{"ready_then_buffer", {Step::CycleReady, Step::Buffer},
            std::string (kReplayed) + " buffer", kVideoCaps},
        ReplayCase{"null_then_list", {Step::CycleNull, Step::List},
            std::string (kReplayed) + " bufferlist", kVideoCaps},
        ReplayCase{"null_then_eos", {Step::CycleNull, Step::Eos}, std::string (kReplayed) + " eos",
            kVideoCaps},
        ReplayCase{"null_then_gap", {Step::CycleNull, Step::Gap}, std::string (kReplayed) + " gap",
            kVideoCaps},
        // the new caps replace the kept ones and keep their place in the order
        ReplayCase{"null_then_new_caps", {Step::CycleNull, Step::NewCaps, Step::Buffer},
            std::string (kReplayed) + " buffer", kNewCaps},
        // pads that stayed active still have their events: nothing is repeated
        ReplayCase{"paused_keeps_state", {Step::CyclePaused, Step::Buffer}, "buffer", kVideoCaps},
        ReplayCase{"second_cycle", {Step::CycleNull, Step::Buffer, Step::CycleNull, Step::Buffer},
            std::string (kReplayed) + " buffer", kVideoCaps},
        ReplayCase{"cycles_without_data", {Step::CycleNull, Step::CycleNull, Step::Buffer},
            std::string (kReplayed) + " buffer", kVideoCaps},
        // an EOS is not kept: the stream flows again after the restart
        ReplayCase{"eos_before_cycle", {Step::Eos, Step::CycleNull, Step::Buffer},
            std::string (kReplayed) + " buffer", kVideoCaps},
        // a flush keeps stream-start, caps and tags; the segment that
        // follows it replaces the kept one, also before the restore
        ReplayCase{"flush_before_cycle", {Step::Flush, Step::CycleNull, Step::Buffer},
            std::string (kReplayed) + " buffer", kVideoCaps, kFlushBase},
        ReplayCase{"flush_after_cycle", {Step::CycleNull, Step::Flush, Step::Buffer},
            "flush-start flush-stop " + std::string (kReplayed) + " buffer", kVideoCaps,
            kFlushBase}),
    [] (const ::testing::TestParamInfo<ReplayCase> &info) {
      return std::string (info.param.name);
    });

/* ---- a muxer restarted behind the sieve ---- */

struct MuxStream {
  GstElement *appsrc = nullptr; /* owned by the pipeline */
  PadPtr sieve_sink;
  PadPtr mux_pad;
  // Raised in a streaming thread and read in the test's thread.
  std::atomic<int> buffers{0};
};

// Counts buffers at the sieve's sink pad, so the test knows what has entered.
GstPadProbeReturn
count_buffer (GstPad *, GstPadProbeInfo *, gpointer data)
{
  static_cast<MuxStream *> (data)->buffers++;
  return GST_PAD_PROBE_OK;
}

// Polls every 10 ms for at most about 10 seconds and returns false if the count was not reached by
// then.
bool
wait_for_buffers (MuxStream &stream, int count)
{
  for (int i = 0; i < 1000 && stream.buffers < count; i++)
    g_usleep (10 * 1000);
  return stream.buffers >= count;
}

// The recording bin's file change: its own EOS closes the file, the chain
// goes through NULL, and a stream that had ended before is ended again by an
// EOS sent straight into the sieve, which only the sieve can precede with
// the stream's caps.
TEST (SieveMatroska, RestartedMuxerGetsTheCapsOfEveryStream)
{
  if (!testutil::have_elements ({"appsrc", "matroskamux", "matroskademux", "filesink", "filesrc"}))
    GTEST_SKIP () << "appsrc or the Matroska elements are missing";
  testutil::TempRoot dir;
  ASSERT_FALSE (dir.path ().empty ());
  std::string first = dir.path () + "/first.mkv", second = dir.path () + "/second.mkv";

  RunningPtr pipeline (GST_ELEMENT (gst_object_ref_sink (gst_pipeline_new (nullptr))));
  GstElement *sieve = gst_element_factory_make ("sieve", nullptr);
  GstElement *mux = gst_element_factory_make ("matroskamux", nullptr);
  GstElement *filesink = gst_element_factory_make ("filesink", nullptr);
  ASSERT_TRUE (sieve && mux && filesink);
  g_object_set (filesink, "location", first.c_str (), nullptr);
  // The bin takes over the floating references. The plain pointers stay valid only as long as the
  // pipeline does.
  gst_bin_add_many (GST_BIN (pipeline.get ()), sieve, mux, filesink, nullptr);
  ASSERT_TRUE (gst_element_link (mux, filesink));

  MuxStream video, audio;
  struct {
    MuxStream *stream;
    const char *caps;
    const char *mux_template;
  } streams[] = {{&video, kVideoCaps, "video_%u"}, {&audio, kAudioCaps, "audio_%u"}};
  for (auto &s : streams) {
    s.stream->appsrc = gst_element_factory_make ("appsrc", nullptr);
    // The buffers carry timestamps, so the source has to announce a segment in time and not in
    // bytes.
    g_object_set (s.stream->appsrc, "format", GST_FORMAT_TIME, nullptr);
    gst_util_set_object_arg (G_OBJECT (s.stream->appsrc), "caps", s.caps);
    gst_bin_add (GST_BIN (pipeline.get ()), s.stream->appsrc);
    // the recording bin's order: the sieve pair, then the muxer pad
    s.stream->sieve_sink = request (sieve, "sink_%d");
    PadPtr sieve_src = request (sieve, "src_%d");
    s.stream->mux_pad = request (mux, s.mux_template);
    ASSERT_TRUE (s.stream->sieve_sink && sieve_src && s.stream->mux_pad);
    PadPtr appsrc_pad (gst_element_get_static_pad (s.stream->appsrc, "src"));
    ASSERT_EQ (gst_pad_link (appsrc_pad.get (), s.stream->sieve_sink.get ()), GST_PAD_LINK_OK);
    ASSERT_EQ (gst_pad_link (sieve_src.get (), s.stream->mux_pad.get ()), GST_PAD_LINK_OK);
    gst_pad_add_probe (s.stream->sieve_sink.get (), GST_PAD_PROBE_TYPE_BUFFER, count_buffer,
        s.stream, nullptr);
  }

  // The push-buffer signal takes its own reference, unlike gst_pad_push, so the caller's is
  // dropped here.
  auto push = [] (MuxStream &stream, GstBuffer *buffer) {
    GstFlowReturn ret = GST_FLOW_ERROR;
    g_signal_emit_by_name (stream.appsrc, "push-buffer", buffer, &ret);
    gst_buffer_unref (buffer);
    EXPECT_EQ (ret, GST_FLOW_OK);
  };
  // Waits for either message, so an error is reported with its text and not as a timeout. Only a
  // missing message is fatal, and callers have to check for that since the assertion leaves just
  // the lambda.
  auto expect_eos = [&pipeline] (const char *when) {
    GstMessage *msg = testutil::wait_for_message (pipeline.get (),
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE (msg, nullptr) << "no EOS " << when;
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
      GError *error = nullptr;
      gchar *debug = nullptr;
      gst_message_parse_error (msg, &error, &debug);
      ADD_FAILURE () << "error " << when << ": " << error->message << " (" << debug << ")";
      g_clear_error (&error);
      g_free (debug);
    }
    gst_message_unref (msg);
  };

  // The filesink waits for its first data, so the change may still be under way; only a failure is
  // wrong here.
  ASSERT_NE (gst_element_set_state (pipeline.get (), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  for (guint i = 0; i < 5; i++) {
    push (video, video_buffer (i));
    push (audio, audio_buffer (i));
  }
  GstFlowReturn ret;
  // Audio ends through its own source and can send nothing more. Video is ended below by an EOS
  // put straight into the sieve, which leaves its source free to deliver to the second file.
  g_signal_emit_by_name (audio.appsrc, "end-of-stream", &ret);
  // A video buffer that reached the pad after the EOS below would be refused, so all five must
  // have entered first.
  ASSERT_TRUE (wait_for_buffers (video, 5));
  // serialized: waits for a buffer still inside the pad
  EXPECT_TRUE (gst_pad_send_event (video.sieve_sink.get (), gst_event_new_eos ()));
  ASSERT_NO_FATAL_FAILURE (expect_eos ("closing the first file"));

  // Only the chain from the sieve on is stopped. The sources keep running and, on the audio side,
  // have no reason to send their sticky events again.
  for (GstElement *e : {sieve, mux, filesink})
    ASSERT_EQ (gst_element_set_state (e, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  // Confirms the starting point: caps found on this pad later must have been sent after the
  // restart.
  CapsPtr gone (gst_pad_get_current_caps (audio.mux_pad.get ()));
  EXPECT_FALSE (gone) << "deactivation should have removed the muxer pad's caps";
  // The file name can be changed only while the sink has no file open.
  g_object_set (filesink, "location", second.c_str (), nullptr);
  // Started from the end of the chain backwards, so that the muxer and the sink already accept
  // data when the sieve's pads open again.
  for (GstElement *e : {filesink, mux, sieve})
    ASSERT_NE (gst_element_set_state (e, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // The muxer needs an end on both of its pads to finish the file. This EOS is all that reaches
  // the audio pad after the restart, so the kept caps must go ahead of it.
  EXPECT_TRUE (gst_pad_send_event (audio.sieve_sink.get (), gst_event_new_eos ()));
  for (guint i = 5; i < 10; i++)
    push (video, video_buffer (i));
  g_signal_emit_by_name (video.appsrc, "end-of-stream", &ret);
  ASSERT_NO_FATAL_FAILURE (expect_eos ("closing the second file"));

  // Audio is the telling case: its pad got no buffer since the restart, so its caps can only have
  // come with the EOS.
  for (MuxStream *s : {&video, &audio}) {
    CapsPtr caps (gst_pad_get_current_caps (s->mux_pad.get ()));
    EXPECT_TRUE (caps_equal (caps.get (), s == &video ? kVideoCaps : kAudioCaps))
        << name_of (s->mux_pad.get ());
  }
  // Stops and frees the writing side before the file is read. The plain element pointers are
  // invalid from here on.
  pipeline.reset ();

  // the second file holds both tracks and the video buffers given to it
  GError *error = nullptr;
  // The audio track holds no buffers, so its sink must not wait for one: async=false lets the
  // state change finish without it.
  std::string description = "filesrc location=\"" + second
      + "\" ! matroskademux name=d d.video_0 ! fakesink name=v sync=false async=false "
        "d.audio_0 ! fakesink name=a sync=false async=false";
  RunningPtr reader (gst_parse_launch (description.c_str (), &error));
  ASSERT_TRUE (reader) << error->message;
  ElementPtr v (gst_bin_get_by_name (GST_BIN (reader.get ()), "v"));
  ElementPtr a (gst_bin_get_by_name (GST_BIN (reader.get ()), "a"));
  PadPtr v_pad (gst_element_get_static_pad (v.get (), "sink"));
  PadPtr a_pad (gst_element_get_static_pad (a.get (), "sink"));
  // Used here only for its counter.
  MuxStream read_video;
  gst_pad_add_probe (v_pad.get (), GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &read_video, nullptr);
  gst_element_set_state (reader.get (), GST_STATE_PLAYING);
  // a missing track leaves its fakesink without EOS
  std::vector<GstMessage *> messages =
      testutil::run_until_eos (reader.get (), GST_MESSAGE_ERROR, 5 * GST_SECOND);
  ASSERT_FALSE (messages.empty ());
  EXPECT_EQ (GST_MESSAGE_TYPE (messages.back ()), GST_MESSAGE_EOS);
  testutil::free_messages (messages);
  CapsPtr v_caps (gst_pad_get_current_caps (v_pad.get ()));
  CapsPtr a_caps (gst_pad_get_current_caps (a_pad.get ()));
  // A pad that never received caps gives null, which the name checks below could not take.
  ASSERT_TRUE (v_caps && a_caps);
  EXPECT_TRUE (gst_structure_has_name (gst_caps_get_structure (v_caps.get (), 0), "video/x-raw"));
  EXPECT_TRUE (gst_structure_has_name (gst_caps_get_structure (a_caps.get (), 0), "audio/x-raw"));
  // Buffers 5 to 9; the first five went into the first file.
  EXPECT_EQ (read_video.buffers, 5);
}

/* ---- release ---- */

TEST (SieveRelease, EitherPadRemovesItsPair)
{
  for (const char *released : {"sink_0", "src_0"}) {
    SCOPED_TRACE (released);
    ElementPtr sieve = make ("sieve");
    ASSERT_TRUE (sieve);
    // A braced list is evaluated from left to right, so the array holds sink_0, src_0, sink_1 and
    // src_1.
    PadPtr pads[] = {request (sieve.get (), "sink_%d"), request (sieve.get (), "src_%d"),
        request (sieve.get (), "sink_%d"), request (sieve.get (), "src_%d")};
    // A bare pad linked to src_0 shows whether the release also undoes the link, even when it was
    // asked for through sink_0.
    PadPtr peer (GST_PAD (gst_object_ref_sink (gst_pad_new ("peer", GST_PAD_SINK))));
    ASSERT_EQ (gst_pad_link (pads[1].get (), peer.get ()), GST_PAD_LINK_OK);
    int removed = 0;
    // The plus sign turns the lambda into a plain function pointer, which the callback macro
    // needs. The signal comes once for each pad.
    g_signal_connect (sieve.get (), "pad-removed",
        G_CALLBACK (+[] (GstElement *, GstPad *, gpointer data) { ++*static_cast<int *> (data); }),
        &removed);

    PadPtr pad (gst_element_get_static_pad (sieve.get (), released));
    gst_element_release_request_pad (sieve.get (), pad.get ());
    EXPECT_EQ (removed, 2);
    EXPECT_EQ (pad_names (sieve.get ()), (std::vector<std::string>{"sink_1", "src_1"}));
    // The array still holds references, so the pads exist and can be asked for their parent after
    // the removal.
    EXPECT_EQ (GST_OBJECT_PARENT (pads[0].get ()), nullptr);
    EXPECT_EQ (GST_OBJECT_PARENT (pads[1].get ()), nullptr);
    EXPECT_FALSE (gst_pad_is_linked (peer.get ()));

    // the number is free again
    PadPtr again = request (sieve.get (), "sink_%d");
    ASSERT_TRUE (again);
    // Number 0 is given out again although pair 1 is still there: the lowest free number counts,
    // not the highest used one plus one.
    EXPECT_EQ (name_of (again.get ()), "sink_0");
    // The handler writes to a local variable that is destroyed before the sieve. The sieve removes
    // its remaining pads when it is destroyed, and the signal would then reach a dead variable.
    g_signal_handlers_disconnect_by_data (sieve.get (), &removed);
  }
}

TEST (SieveRelease, IsSafeWhileBuffersFlow)
{
  // Moves the reference into a pointer that stops the element first. There is no pipeline here, so
  // each element gets its state set by itself.
  RunningPtr sieve (make ("sieve").release ());
  RunningPtr fakesink (make ("fakesink").release ());
  ASSERT_TRUE (sieve && fakesink);
  g_object_set (fakesink.get (), "sync", FALSE, "async", FALSE, nullptr);
  ASSERT_EQ (gst_element_set_state (sieve.get (), GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  ASSERT_EQ (gst_element_set_state (fakesink.get (), GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);

  // requested while playing: the new pads are active at once
  PadPtr sink = request (sieve.get (), "sink_%d");
  PadPtr src = request (sieve.get (), "src_%d");
  PadPtr downstream (gst_element_get_static_pad (fakesink.get (), "sink"));
  ASSERT_EQ (gst_pad_link (src.get (), downstream.get ()), GST_PAD_LINK_OK);
  ASSERT_TRUE (gst_pad_send_event (sink.get (), gst_event_new_stream_start ("release-test")));
  ASSERT_TRUE (gst_pad_send_event (sink.get (),
      gst_event_new_caps (CapsPtr (gst_caps_from_string (kVideoCaps)).get ())));
  ASSERT_TRUE (gst_pad_send_event (sink.get (), time_segment ()));

  std::atomic<int> pushed{0};
  // Needs no lock: only the streaming thread writes it, and the test reads it after the join.
  GstFlowReturn last = GST_FLOW_OK;
  std::thread streaming ([&] {
    guint i = 0;
    // Runs until the chain call gives anything but OK, so it is the release below that ends this
    // thread.
    while ((last = gst_pad_chain (sink.get (), video_buffer (i++))) == GST_FLOW_OK)
      pushed++;
  });
  // Waits until the stream is well under way, but for no more than 1000 rounds of 1 ms.
  for (int i = 0; i < 1000 && pushed < 100; i++)
    g_usleep (1000);
  // Not a fatal check: returning here would destroy a thread that was not joined, and that ends
  // the whole program.
  EXPECT_GE (pushed, 100);
  // Called while the other thread keeps pushing into the same pad. The release has to deactivate
  // the pad and wait for a buffer still inside it without blocking forever.
  gst_element_release_request_pad (sieve.get (), sink.get ());
  streaming.join ();

  // A deactivated pad answers FLUSHING, which tells the pushing side to stop without reporting an
  // error.
  EXPECT_EQ (last, GST_FLOW_FLUSHING);
  EXPECT_TRUE (pad_names (sieve.get ()).empty ());
  // The pad has left the sieve but lives on through the test's own reference, so its state can
  // still be read.
  EXPECT_FALSE (gst_pad_is_active (sink.get ()));
}

} // namespace
