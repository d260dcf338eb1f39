// The recording bin as an element: properties, the chain it builds, its
// request pads and its stop messages.
#include "gstrecordingmuxbin.h"
#include "gstrecordingutils.h"
#include "staticplugin.h"
#include "testutil.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using testutil::ExpectLog;
using testutil::GstLogCapture;
using testutil::TempRoot;
using testutil::Weak;

// Drives the recordingmuxbin element through its properties, state changes, request pads, events
// and stop notifications, and then checks its pure helpers from tables. Going to READY makes the
// sieve, muxer, sink, index adaptor and stream list, and going to NULL drops them again, so the
// tests that read those fields from the instance first bring the bin to READY. Requested pads are
// followed through the sieve to the muxer, and stop reasons are injected into the adaptor and
// awaited on the bus. The places where application handlers call back into the bin run under a
// time limit, so that a deadlock fails the test instead of hanging it.
TESTUTIL_STATIC_PLUGIN;

namespace {

GstElement *
new_bin ()
{
  // The new element belongs to the caller, who sets it to NULL and unrefs it, unless a pipeline
  // takes it over through gst_bin_add.
  GstElement *bin = gst_element_factory_make ("recordingmuxbin", nullptr);
  EXPECT_NE (bin, nullptr) << "recordingmuxbin is not registered";
  return bin;
}

// Gives a borrowed pointer to the same object, with no reference added. The chain's fields behind
// it are only filled between READY and NULL.
GstRecordingMuxBin *
mux (GstElement *e)
{
  return GST_RECORDING_MUX_BIN (e);
}

class MuxBinTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so this is set up before the test's body
  // makes its bin and goes away after it.
  TempRoot root;
};

/* ---- properties and metadata ---- */

TEST_F (MuxBinTest, PropertiesHaveTheirDefaults)
{
  GstElement *bin = new_bin ();
  ASSERT_TRUE (bin);
  struct {
    const char *name;
    const char *value;
  } strings[] = {
      {"action-name", "DefaultAction"},
      {"rule-name", "DefaultRule"},
      {"channel-name", "1"},
      {"disk-id", "DefaultDiskId"},
      {"recording-id", "DefaultRecordingId"},
      {"product-name", "DefaultProductName"},
  };
  for (auto &s : strings) {
    // g_object_get hands out a copy of a string property, which the caller frees.
    gchar *value = nullptr;
    g_object_get (bin, s.name, &value, nullptr);
    EXPECT_STREQ (value, s.value) << s.name;
    g_free (value);
  }
  // The variables must have the exact width of their properties, because g_object_get writes
  // through untyped pointers: 32 bits for the split duration, 64 for the offset.
  guint split;
  gint64 offset;
  gboolean ignore;
  g_object_get (bin, "split-duration", &split, "buffer-to-epoch-offset", &offset,
      "ignore-recording-signals", &ignore, nullptr);
  EXPECT_EQ (split, 0u);
  EXPECT_EQ (offset, 0);
  EXPECT_TRUE (ignore);

  // The first nullptr is the value of channel-name, the second one ends the argument list.
  g_object_set (bin, "split-duration", G_MAXUINT, "channel-name", nullptr, nullptr);
  g_object_get (bin, "split-duration", &split, nullptr);
  EXPECT_EQ (split, G_MAXUINT);
  // The property counts seconds, the field nanoseconds. 4294967295 s become 4294967295000000000
  // ns, which needs the 64-bit product; 32 bits would wrap.
  EXPECT_EQ (mux (bin)->split_duration, (guint64) G_MAXUINT * GST_SECOND);
  // An unset name stays NULL and does not fall back to the default "1".
  EXPECT_EQ (mux (bin)->channel_name, nullptr);
  gst_object_unref (bin);
}

TEST_F (MuxBinTest, InspectShowsTemplatesMetadataAndProperties)
{
  if (g_getenv ("TESTUTIL_SANITIZED"))
    GTEST_SKIP () << "gst-inspect-1.0 cannot load an instrumented module";
  gchar *out = nullptr;
  gint status = -1;
  const gchar *argv[] = {"gst-inspect-1.0", "recordingmuxbin", nullptr};
  // the module itself, as users see it, with a registry of its own
  gchar **env = g_get_environ ();
  // A registry file of its own keeps the user's plugin cache out of the result and leaves that
  // cache untouched.
  std::string registry = testutil::build_path ("tests/muxbin/inspect-registry.bin");
  // g_environ_setenv consumes the list and returns the new one, so the result has to be assigned
  // back. The list is a copy; this process's own environment does not change.
  env = g_environ_setenv (env, "GST_PLUGIN_PATH", testutil::build_path ("").c_str (), TRUE);
  env = g_environ_setenv (env, "GST_REGISTRY", registry.c_str (), TRUE);
  ASSERT_TRUE (g_spawn_sync (nullptr, (gchar **) argv, env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
      &out, nullptr, &status, nullptr));
  g_strfreev (env);
  std::string text (out ? out : "");
  g_free (out);
  // The wait status is not the exit code itself; this call is true only when the child exited
  // normally with code 0.
  EXPECT_TRUE (g_spawn_check_wait_status (status, nullptr)) << text;
  for (const char *want : {"Recording Bin", "Filter/Network/...", "Implement an recording bin",
           "video_sink_%d", "audio_sink_%d", "Availability: On request", "split-duration",
           "buffer-to-epoch-offset", "ignore-recording-signals", "product-name", "Rank"}) {
    EXPECT_NE (text.find (want), std::string::npos) << want;
  }
}

/* ---- state changes ---- */

TEST_F (MuxBinTest, ReadyBuildsTheChain)
{
  GstElement *bin = new_bin ();
  // Set before READY, because the name is expected in the muxer's writing-app as soon as the chain
  // is built.
  g_object_set (bin, "product-name", "Cam 9000", nullptr);
  ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  GstRecordingMuxBin *self = mux (bin);
  ASSERT_TRUE (self->sieve && self->muxer && self->sink && self->rec_idx_adaptor && self->streams);
  // The three children are the sieve, the muxer and the sink. The adaptor and the stream list are
  // held by the bin but are not elements in it.
  EXPECT_EQ (GST_BIN (bin)->numchildren, 3);

  gchar *app = nullptr, *location = nullptr;
  guint64 interval = 0;
  // Both flags start at the opposite of what is expected, so a read that writes nothing fails the
  // checks below.
  gboolean zero = FALSE, async = TRUE;
  g_object_get (self->muxer, "writing-app", &app, "min-index-interval", &interval, "offset-to-zero",
      &zero, nullptr);
  g_object_get (self->sink, "async", &async, "location", &location, nullptr);
  EXPECT_STREQ (app, "Cam 9000");
  EXPECT_EQ (interval, GST_SECOND);
  EXPECT_TRUE (zero) << "block files start at time 0";
  // A sink that is not async reaches PAUSED without waiting for a first buffer.
  EXPECT_FALSE (async);
  EXPECT_STREQ (location, "/dev/null");
  g_free (app);
  g_free (location);

  GstPad *muxer_src = gst_element_get_static_pad (self->muxer, "src");
  GstPad *peer = gst_pad_get_peer (muxer_src);
  ASSERT_TRUE (peer);
  // The parent is read as a borrowed pointer, so only the two pads need an unref.
  EXPECT_EQ (GST_PAD_PARENT (peer), self->sink);
  gst_object_unref (peer);
  gst_object_unref (muxer_src);

  EXPECT_EQ (gst_element_set_state (bin, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_object_unref (bin);
}

TEST_F (MuxBinTest, ReadyFailsCleanlyWithoutSieve)
{
  GstRegistry *registry = gst_registry_get ();
  GstPluginFeature *sieve = gst_registry_lookup_feature (registry, "sieve");
  ASSERT_TRUE (sieve) << "the sieve plugin is not on the plugin path";
  // The reference from the lookup keeps the feature alive while it is out of the registry, so that
  // it can be put back at the end.
  gst_registry_remove_feature (registry, sieve);

  // With FALSE the bin also registers for stop notifications, so the failing path has one more
  // thing to undo. Both ways must end in the same state.
  for (gboolean ignore : std::vector<gboolean>{TRUE, FALSE}) {
    GstElement *bin = new_bin ();
    g_object_set (bin, "ignore-recording-signals", ignore, nullptr);
    GstLogCapture log ("recordingmuxbin", GST_LEVEL_ERROR);
    EXPECT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE (log.contains ("Could not create sieve"));
    // The number is GStreamer's code for NULL to READY, the old state shifted left by three plus
    // the new one: 1 * 8 + 2 = 10.
    EXPECT_TRUE (log.contains ("Failed to change state: transition: 10"));
    // A failed change must undo what was already made: no child, no adaptor and no extra reference
    // may be left, and the entry state tells of the error.
    EXPECT_EQ (GST_BIN (bin)->numchildren, 0);
    EXPECT_EQ (mux (bin)->rec_idx_adaptor, nullptr);
    EXPECT_EQ (mux (bin)->write_state, REC_ENTRY_ERROR);
    EXPECT_EQ (GST_OBJECT_REFCOUNT_VALUE (bin), 1) << "no adaptor keeps a reference";
    gst_element_set_state (bin, GST_STATE_NULL);
    gst_object_unref (bin);
  }
  // The registry is shared by the whole process, so a test that runs later would find no sieve
  // without this.
  gst_registry_add_feature (registry, sieve);
}

TEST_F (MuxBinTest, PausedAndBackWithoutBuffersTouchesNoIndex)
{
  GstElement *bin = new_bin ();
  ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  // The pad gives the bin a stream in READY, so the empty list after leaving PAUSED really shows
  // that streams were dropped.
  GstPad *pad = gst_element_request_pad_simple (bin, "video_sink_0");
  ASSERT_TRUE (pad);
  GstLogCapture log ("recordingmuxbin", GST_LEVEL_WARNING);
  // Only FAILURE is ruled out, since a change to PAUSED may also be answered with ASYNC or
  // NO_PREROLL.
  EXPECT_NE (gst_element_set_state (bin, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  // Leaving PAUSED before any buffer came takes the early way out, which must warn exactly once.
  EXPECT_EQ (log.count ("closed before recording started"), 1);
  EXPECT_EQ (mux (bin)->streams->len, 0u) << "streams are dropped on leaving PAUSED";
  EXPECT_TRUE (gst_element_get_static_pad (bin, "video_sink_0") == pad)
      << "the ghost pad stays until NULL";
  // Two references are given back: one from the request and one from the lookup in the check
  // above.
  gst_object_unref (pad);
  gst_object_unref (pad);
  GDir *dir = g_dir_open (root.path ().c_str (), 0, nullptr);
  // The first name read is NULL only for an empty directory, so a single file or folder made by an
  // index call would show here.
  EXPECT_EQ (g_dir_read_name (dir), nullptr) << "no index call was made";
  g_dir_close (dir);
  gst_element_set_state (bin, GST_STATE_NULL);
  gst_object_unref (bin);
}

TEST_F (MuxBinTest, NullReleasesEverythingEveryCycle)
{
  GstElement *bin = new_bin ();
  g_object_set (bin, "ignore-recording-signals", FALSE, nullptr);
  // Repeating the cycle shows that what one round leaves behind does not disturb the next. The
  // middle round also passes through PLAYING, which has more to tear down.
  for (int cycle = 0; cycle < 3; cycle++) {
    ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    GstRecordingMuxBin *self = mux (bin);
    // These observers hold no reference of their own. They are made now because the bin's own
    // pointers are no longer valid once it is in NULL.
    Weak sieve (self->sieve), muxer (self->muxer), sink (self->sink),
        adaptor (self->rec_idx_adaptor);
    GstPad *video = gst_element_request_pad_simple (bin, "video_sink_0");
    GstPad *audio = gst_element_request_pad_simple (bin, "audio_sink_1");
    ASSERT_TRUE (video && audio);
    Weak video_pad (video), audio_pad (audio);
    // Only the video pad is released by hand. The audio pad is left to the change to NULL, and
    // both must be gone after it.
    gst_element_release_request_pad (bin, video);
    // The test's own references have to go before NULL, or they would keep the pads alive and the
    // checks below would fail.
    gst_object_unref (video);
    gst_object_unref (audio);
    if (cycle == 1) {
      // once through PLAYING as well
      EXPECT_NE (gst_element_set_state (bin, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    }
    EXPECT_EQ (gst_element_set_state (bin, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ (GST_BIN (bin)->numchildren, 0);
    EXPECT_EQ (GST_ELEMENT (bin)->numsinkpads, 0);
    EXPECT_EQ (self->rec_idx_adaptor, nullptr);
    EXPECT_EQ (self->streams, nullptr);
    EXPECT_FALSE (sieve.alive () || muxer.alive () || sink.alive ()) << "cycle " << cycle;
    EXPECT_FALSE (adaptor.alive ()) << "cycle " << cycle;
    EXPECT_FALSE (video_pad.alive () || audio_pad.alive ()) << "cycle " << cycle;
  }
  EXPECT_EQ (GST_OBJECT_REFCOUNT_VALUE (bin), 1);
  gst_object_unref (bin);
}

TEST_F (MuxBinTest, StopCallbackGoesAwayWhateverThePropertySaysLater)
{
  // the property is read at NULL->READY and READY->NULL; changing it in
  // between must not leave the bin in its adaptor's list
  for (gboolean first : std::vector<gboolean>{FALSE, TRUE}) {
    GstElement *bin = new_bin ();
    g_object_set (bin, "ignore-recording-signals", first, nullptr);
    ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    // The field is cleared on the way to NULL, so the adaptor has to be observed from here on to
    // see that it is freed.
    Weak adaptor (mux (bin)->rec_idx_adaptor);
    g_object_set (bin, "ignore-recording-signals", !first, nullptr);
    EXPECT_EQ (gst_element_set_state (bin, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_FALSE (adaptor.alive ());
    // A count above 1 would mean that some list still holds the bin after its adaptor should be
    // gone.
    EXPECT_EQ (GST_OBJECT_REFCOUNT_VALUE (bin), 1);
    gst_object_unref (bin);
  }
}

/* ---- request pads ---- */

// The muxer pad that a bin's ghost pad feeds, through its sieve pair.
std::string
muxer_pad_behind (GstPad *ghost)
{
  // A ghost pad requested in NULL has no target yet; the empty string stands for that case.
  GstPad *sieve_sink = gst_ghost_pad_get_target (GST_GHOST_PAD (ghost));
  if (!sieve_sink)
    return "";
  GstElement *sieve = GST_ELEMENT (gst_pad_get_parent (sieve_sink));
  std::string name = GST_PAD_NAME (sieve_sink);
  // The sieve's pads come in pairs with the same suffix. For "sink_3" the underscore is at 4, the
  // rest from 5 is "3", and the partner is "src_3".
  std::string partner = "src_" + name.substr (name.find ('_') + 1);
  GstPad *src = gst_element_get_static_pad (sieve, partner.c_str ());
  std::string result;
  if (src) {
    GstPad *peer = gst_pad_get_peer (src);
    if (peer) {
      // An element made without a name is called after its factory plus a number, so the start of
      // the parent's name tells whether the chain ends at the muxer.
      result = std::string (GST_OBJECT_NAME (GST_PAD_PARENT (peer))).find ("matroskamux") == 0
          ? GST_PAD_NAME (peer)
          : "not the muxer";
      gst_object_unref (peer);
    }
    gst_object_unref (src);
  }
  // The target, its parent, the source pad and the peer each came with a reference, so each is
  // given back on its own path.
  gst_object_unref (sieve);
  gst_object_unref (sieve_sink);
  return result;
}

TEST_F (MuxBinTest, RequestedPadsReachTheMuxer)
{
  GstElement *bin = new_bin ();
  // in NULL, as gst-launch-1.0 links: the pad at once, its stream at READY
  GstPad *early = gst_element_request_pad_simple (bin, "video_sink_0");
  ASSERT_TRUE (early);
  EXPECT_EQ (gst_ghost_pad_get_target (GST_GHOST_PAD (early)), nullptr) << "no chain yet";
  {
    GstLogCapture log ("recordingmuxbin", GST_LEVEL_ERROR);
    GstPadTemplate *video = gst_element_get_pad_template (bin, "video_sink_%d");
    // Calling the class method directly passes by the checks of gst_element_request_pad, so that
    // the bin's own parsing of the name is what refuses "x".
    EXPECT_EQ (GST_ELEMENT_GET_CLASS (bin)->request_new_pad (bin, video, "video_sink_x", nullptr),
        nullptr);
    EXPECT_TRUE (log.contains ("unknown pad name 'video_sink_x'"));
  }
  ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  // The pad requested in NULL gets its stream and its way to the muxer here, without being
  // requested again.
  EXPECT_EQ (mux (bin)->streams->len, 1u);
  EXPECT_EQ (muxer_pad_behind (early), "video_0");
  gst_object_unref (early);

  // The numbers have gaps on purpose: the muxer pad takes its number from the requested name, not
  // from a running count.
  struct {
    const char *name;
    const char *muxer_pad;
  } cases[] = {{"video_sink_7", "video_7"}, {"audio_sink_0", "audio_0"},
      {"video_sink_12", "video_12"}};
  for (auto &c : cases) {
    GstPad *pad = gst_element_request_pad_simple (bin, c.name);
    ASSERT_TRUE (pad) << c.name;
    EXPECT_STREQ (GST_PAD_NAME (pad), c.name);
    EXPECT_TRUE (GST_IS_GHOST_PAD (pad));
    EXPECT_EQ (muxer_pad_behind (pad), c.muxer_pad);
    gst_object_unref (pad);
  }
  // One stream from the pad requested in NULL and three from the table.
  EXPECT_EQ (mux (bin)->streams->len, 4u);

  GstLogCapture log ("recordingmuxbin", GST_LEVEL_ERROR);
  GstElement *other = gst_element_factory_make ("tee", nullptr);
  // The template comes from another element's class, so the requested name is fine and only the
  // template is wrong.
  GstPadTemplate *foreign = gst_element_get_pad_template (other, "src_%u");
  // GStreamer's own checks come first; the bin checks again behind them
  EXPECT_EQ (GST_ELEMENT_GET_CLASS (bin)->request_new_pad (bin, foreign, "video_sink_1", nullptr),
      nullptr);
  EXPECT_TRUE (log.contains ("Wrong recording template."));
  gst_object_unref (other);
  GstPadTemplate *video = gst_element_get_pad_template (bin, "video_sink_%d");
  EXPECT_EQ (GST_ELEMENT_GET_CLASS (bin)->request_new_pad (bin, video, "video_sink_x", nullptr),
      nullptr);
  EXPECT_TRUE (log.contains ("unknown pad name 'video_sink_x'"));
  EXPECT_EQ (mux (bin)->streams->len, 4u) << "a failed request leaves the bin as it was";
  // Each of the four streams has one sink and one source pad on the sieve, 4 * 2 = 8. A refused
  // request that left a pad behind would make it more.
  EXPECT_EQ (GST_ELEMENT (mux (bin)->sieve)->numpads, 8);

  // release keeps the pad and its stream
  GstPad *pad = gst_element_get_static_pad (bin, "audio_sink_0");
  // A release is accepted but takes nothing apart; pad and stream go when the bin goes to NULL.
  gst_element_release_request_pad (bin, pad);
  EXPECT_EQ (GST_PAD_PARENT (pad), GST_ELEMENT (bin));
  EXPECT_EQ (mux (bin)->streams->len, 4u);
  gst_object_unref (pad);

  gst_element_set_state (bin, GST_STATE_NULL);
  gst_object_unref (bin);
}

// Upstream pads linked to the bin's pads, for probes and events.
struct Upstream {
  // The pointers keep each feed at a fixed address while the vector grows. The feeds live as long
  // as this struct, and so must outlast the use of the pads it hands out.
  std::vector<std::unique_ptr<testutil::Feed> > feeds;
  GstPad *link (GstElement *bin, const char *name)
  {
    feeds.push_back (std::make_unique<testutil::Feed> (bin, name));
    return feeds.back ()->pad;
  }
  // The index counts in the order of the link calls, which is also the order of the bin's streams
  // when it had none before.
  GstPad *pad (size_t i) const { return feeds[i]->pad; }
};

TEST_F (MuxBinTest, BlocksOnlyTheStreamsAfterTheFirst)
{
  GstElement *bin = new_bin ();
  ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  Upstream up;
  up.link (bin, "video_sink_0");
  up.link (bin, "audio_sink_0");
  up.link (bin, "audio_sink_1");
  GstRecordingMuxBin *self = mux (bin);
  // Streams are stored in the order of their requests: 0 is video_sink_0, 1 is audio_sink_0, 2 is
  // audio_sink_1.
  auto stream = [&] (guint i) {
    return static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
  };

  // The function does not take the lock itself, so the caller holds it, here also while the probe
  // ids are read.
  g_mutex_lock (&self->lock);
  EXPECT_TRUE (gst_recording_mux_bin_block_peer_pads_unlocked (self, TRUE));
  EXPECT_EQ (stream (0)->block_probe_id, 0u) << "the first stream is never blocked";
  gulong first = stream (1)->block_probe_id, second = stream (2)->block_probe_id;
  // GStreamer never gives out 0 as the id of a live probe, so 0 can stand for a stream that is not
  // blocked.
  EXPECT_NE (first, 0u);
  EXPECT_NE (second, 0u);
  EXPECT_TRUE (gst_recording_mux_bin_block_peer_pads_unlocked (self, TRUE));
  EXPECT_EQ (stream (1)->block_probe_id, first) << "blocking twice adds nothing";
  EXPECT_EQ (stream (2)->block_probe_id, second);
  EXPECT_TRUE (gst_recording_mux_bin_block_peer_pads_unlocked (self, FALSE));
  for (guint i = 0; i < 3; i++)
    EXPECT_EQ (stream (i)->block_probe_id, 0u);
  g_mutex_unlock (&self->lock);
  EXPECT_FALSE (gst_pad_is_blocked (up.pad (1)));

  gst_element_set_state (bin, GST_STATE_NULL);
  gst_object_unref (bin);
}

TEST_F (MuxBinTest, OnlyARealEosMarksTheStream)
{
  GstElement *bin = new_bin ();
  ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  Upstream up;
  up.link (bin, "video_sink_0");
  GstPad *real = up.link (bin, "audio_sink_0");
  up.link (bin, "audio_sink_1");
  // Pads become active on the way to PAUSED; in READY they would refuse the events pushed below.
  ASSERT_NE (gst_element_set_state (bin, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstRecordingMuxBin *self = mux (bin);
  auto pad_of = [&] (guint i) {
    return static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i))->sieve_sink_pad;
  };

  // A stream-start has to come before the other events on a pad, the EOS included.
  gst_pad_push_event (real, gst_event_new_stream_start ("s"));
  gst_pad_push_event (real, gst_event_new_eos ());
  GstEvent *own = gst_event_new_eos ();
  // The mark is found by its quark, so the string must match the one the bin looks for. Any
  // non-null value would do.
  gst_mini_object_set_qdata (GST_MINI_OBJECT (own), g_quark_from_static_string ("artificial_event"),
      GINT_TO_POINTER (1), nullptr);
  // Sent straight to the sieve's sink pad, which also takes over the event. Stream 0 gets no EOS
  // at all and serves as the comparison.
  gst_pad_send_event (pad_of (2), own);

  GQuark eos = g_quark_from_static_string ("eos");
  EXPECT_EQ (g_object_get_qdata (G_OBJECT (pad_of (0)), eos), nullptr);
  EXPECT_NE (g_object_get_qdata (G_OBJECT (pad_of (1)), eos), nullptr);
  EXPECT_EQ (g_object_get_qdata (G_OBJECT (pad_of (2)), eos), nullptr) << "the bin's own EOS";

  gst_element_set_state (bin, GST_STATE_NULL);
  gst_object_unref (bin);
}

/* ---- stop messages ---- */

TEST_F (MuxBinTest, StopNotificationsBecomeBusMessages)
{
  struct {
    const char *reason;
    const char *message;
  } cases[] = {
      {"normal", "StopRecording"}, {"immediate", "HaltRecording"}, {"error", "AbortRecording"},
      {"disk removed", "StopRecording"}, // a reason we do not know still asks to stop
  };
  for (gboolean ignore : std::vector<gboolean>{FALSE, TRUE}) {
    GstElement *pipeline = gst_pipeline_new (nullptr);
    GstElement *bin = new_bin ();
    g_object_set (bin, "ignore-recording-signals", ignore, nullptr);
    // The pipeline takes over the new element's floating reference, so the bin is only borrowed
    // from here on and is not unreffed below.
    gst_bin_add (GST_BIN (pipeline), bin);
    ASSERT_EQ (gst_element_set_state (pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    GstBus *bus = gst_element_get_bus (pipeline);
    gst_bus_set_flushing (bus, TRUE); // drop the state messages so far
    gst_bus_set_flushing (bus, FALSE);

    for (auto &c : cases) {
      // The adaptor exists from READY on. The pop below does not wait, so the message must already
      // be on the bus when this call returns.
      gst_rec_index_adaptor_inject_stop (mux (bin)->rec_idx_adaptor, c.reason);
      GstMessage *msg = gst_bus_pop_filtered (bus, GST_MESSAGE_APPLICATION);
      if (ignore) {
        EXPECT_EQ (msg, nullptr) << c.reason;
      } else {
        ASSERT_NE (msg, nullptr) << c.reason;
        const GstStructure *s = gst_message_get_structure (msg);
        EXPECT_STREQ (gst_structure_get_name (s), c.message);
        EXPECT_EQ (gst_structure_n_fields (s), 0);
        EXPECT_EQ (GST_MESSAGE_SRC (msg), GST_OBJECT (bin));
        // The bin only asks the application to stop; acting on the message is left to the
        // application.
        EXPECT_EQ (mux (bin)->write_state, REC_ENTRY_NONE) << "the bin changes nothing else";
      }
      if (msg)
        gst_message_unref (msg);
    }
    gst_object_unref (bus);
    EXPECT_EQ (gst_element_set_state (pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref (pipeline);
  }

  // outside a pipeline there is no bus to post on
  GstElement *lonely = new_bin ();
  GstLogCapture log ("recordingmuxbin", GST_LEVEL_ERROR);
  // Calls the interface directly, since a bin that never left NULL has no adaptor to notify it.
  gst_istop_callback_stop (GST_ISTOP_CALLBACK (lonely), GST_ISTOP_REASON_NORMAL);
  EXPECT_TRUE (log.contains ("could not post 'application' message on the bus"));
  gst_object_unref (lonely);
}

/* ---- the application's handlers may call back ---- */

GstBusSyncReply
stop_on_stop_recording (GstBus *, GstMessage *msg, gpointer data)
{
  // A sync handler runs in the thread that posts. The bin is thus torn down in the middle of its
  // own stop callback, which hangs if a lock needed for that is held while posting.
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_APPLICATION
      && gst_message_has_name (msg, "StopRecording"))
    gst_element_set_state (GST_ELEMENT (data), GST_STATE_NULL);
  return GST_BUS_PASS;
}

void
request_audio_after_video (GstElement *bin, GstPad *pad, gpointer)
{
  // The audio pad requested here emits "pad-added" as well. Without this test on the name the
  // handler would call itself again and again.
  if (g_str_equal (GST_PAD_NAME (pad), "video_sink_0")) {
    GstPad *audio = gst_element_request_pad_simple (bin, "audio_sink_0");
    EXPECT_NE (audio, nullptr);
    if (audio)
      gst_object_unref (audio);
  }
}

TEST_F (MuxBinTest, HandlersThatCallBackDoNotHang)
{
  // a bus sync handler stops the pipeline on "StopRecording", on the
  // index's thread
  GstElement *pipeline = gst_pipeline_new (nullptr);
  GstElement *bin = new_bin ();
  g_object_set (bin, "ignore-recording-signals", FALSE, nullptr);
  gst_bin_add (GST_BIN (pipeline), bin);
  ASSERT_EQ (gst_element_set_state (pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  GstBus *bus = gst_element_get_bus (pipeline);
  gst_bus_set_sync_handler (bus, stop_on_stop_recording, pipeline, nullptr);
  // Going to NULL inside the callback drops the bin's reference, so this one keeps the adaptor
  // alive until the injecting call has returned.
  GstRecIndexAdaptor *adaptor = GST_REC_INDEX_ADAPTOR (gst_object_ref (mux (bin)->rec_idx_adaptor));
  bool returned = testutil::run_within ([adaptor] {
    gst_rec_index_adaptor_inject_stop (adaptor, "normal");
    gst_object_unref (adaptor);
  });
  ASSERT_TRUE (returned) << "stopping the pipeline from the stop message hangs";
  EXPECT_EQ (GST_STATE (pipeline), GST_STATE_NULL);
  EXPECT_EQ (mux (bin)->rec_idx_adaptor, nullptr);
  gst_bus_set_sync_handler (bus, nullptr, nullptr, nullptr);
  gst_object_unref (bus);
  gst_object_unref (pipeline);

  // a "pad-added" handler requests the next pad; "pad-removed" and
  // "element-removed" handlers look at the bin while it goes to NULL
  bin = new_bin ();
  ASSERT_EQ (gst_element_set_state (bin, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  g_signal_connect (bin, "pad-added", G_CALLBACK (request_audio_after_video), nullptr);
  // The plus turns the lambda, which captures nothing, into a plain function pointer that
  // G_CALLBACK can cast.
  auto look = +[] (GstElement *b, gpointer) {
    // Whether the request succeeds during the teardown does not matter, only that it returns. A
    // pad that is given comes with a reference to drop.
    GstPad *p = gst_element_request_pad_simple (b, "video_sink_9");
    if (p)
      gst_object_unref (p);
  };
  g_signal_connect (bin, "pad-removed", G_CALLBACK (look), nullptr);
  g_signal_connect (bin, "element-removed", G_CALLBACK (look), nullptr);
  GstPad *video = nullptr;
  returned =
      testutil::run_within ([&] { video = gst_element_request_pad_simple (bin, "video_sink_0"); });
  ASSERT_TRUE (returned) << "requesting a pad from \"pad-added\" hangs";
  ASSERT_NE (video, nullptr);
  gst_object_unref (video);
  // One stream for the video pad and one for the audio pad that the handler requested within the
  // same call.
  EXPECT_EQ (mux (bin)->streams->len, 2u);
  EXPECT_EQ (GST_ELEMENT (bin)->numsinkpads, 2);
  g_signal_handlers_disconnect_by_func (bin, (gpointer) request_audio_after_video, nullptr);
  ASSERT_TRUE (testutil::set_state_within (bin, GST_STATE_NULL)) << "READY->NULL hangs";
  EXPECT_EQ (GST_ELEMENT (bin)->numsinkpads, 0);
  gst_object_unref (bin);
}

TEST_F (MuxBinTest, ApplicationMessageNeedsAName)
{
  GstElement *bin = new_bin ();
  // A missing name is a programming error: the precondition logs a critical and returns NULL. The
  // capture has to be in place before the call.
  ExpectLog critical (G_LOG_LEVEL_CRITICAL, "name != NULL");
  EXPECT_EQ (gst_recording_mux_bin_application_message_create (mux (bin), nullptr), nullptr);
  EXPECT_EQ (critical.count (), 1);
  gst_object_unref (bin);
}

/* ---- pure logic ---- */

TEST (RawAudioBitrate, FromFormatChannelsAndRate)
{
  // The rate is bits per sample * channels * sample rate: S16LE gives 16 * 2 * 48000 = 1536000.
  // Packed S24LE counts 24 bits, while S24_32LE, an unknown format or a negative channel count
  // gives -1.
  struct {
    const char *format;
    gint channels, rate, bitrate;
  } cases[] = {
      {"S16LE", 2, 48000, 1536000},
      {"U8", 1, 8000, 64000},
      {"F32BE", 2, 44100, 2822400},
      {"S24LE", 1, 48000, 1152000},
      {"S24_32LE", 2, 48000, -1},
      {"F64LE", 6, 48000, 18432000},
      {"S16LE", -1, 48000, -1},
      {"weird", 2, 48000, -1},
  };
  for (auto &c : cases)
    EXPECT_EQ (gst_recording_raw_audio_bitrate (c.format, c.channels, c.rate), c.bitrate)
        << c.format;
}

TEST (StateTables, EveryMoveOfTheEntryTheChangeAndAStream)
{
  // the entry: NONE CREATED BLOCK_CREATED BLOCK_FINISHED FINISHED ERROR
  const char *entry[] = {"110001", "101011", "100101", "101011", "100000", "100001"};
  // The row is the old state and the column the new one. Row 0, "110001", lets NONE stay, go to
  // CREATED or go to ERROR; row 4, "100000", lets FINISHED only go back to NONE.
  for (int from = 0; from < 6; from++)
    for (int to = 0; to < 6; to++)
      EXPECT_EQ (gst_recording_write_state_move_allowed (from, to), entry[from][to] == '1')
          << from << " -> " << to;
  // Values outside the six states are refused on either side and must not index past the table.
  EXPECT_FALSE (gst_recording_write_state_move_allowed (6, 0));
  EXPECT_FALSE (gst_recording_write_state_move_allowed (0, -1));

  // a file change: IDLE HOLDING ENDING ENDED CYCLING
  const char *phase[] = {"11001", "11110", "10110", "10011", "10001"};
  // Row 1, "11110", lets HOLDING go back to IDLE, stay, or go on to ENDING or ENDED, but not
  // straight to CYCLING.
  for (int from = 0; from < 5; from++)
    for (int to = 0; to < 5; to++)
      EXPECT_EQ (gst_recording_change_phase_move_allowed ((ChangePhase) from, (ChangePhase) to),
          phase[from][to] == '1')
          << from << " -> " << to;

  // a stream: PRESENT SILENT RETURNING
  const char *presence[] = {"110", "111", "101"};
  // A present stream must fall silent before it can be returning, and a returning one must be
  // present before it can fall silent again.
  for (int from = 0; from < 3; from++)
    for (int to = 0; to < 3; to++)
      EXPECT_EQ (gst_recording_presence_move_allowed ((StreamPresence) from, (StreamPresence) to),
          presence[from][to] == '1')
          << from << " -> " << to;
}

TEST (SilenceBound, TheFloorOrTwoFramesOfASlowStream)
{
  // The result is the larger of the floor and two frames, in microseconds. At 40 ms two frames are
  // 80 ms and the floor of 2 s holds; at 5 s they are 10 s. A duration too large to double falls
  // back to the floor.
  struct {
    GstClockTime frame;
    gint64 bound_us;
  } cases[] = {
      {GST_CLOCK_TIME_NONE, 2000000},
      {40 * GST_MSECOND, 2000000},
      {GST_SECOND, 2000000},
      {5 * GST_SECOND, 10000000},
      {G_MAXUINT64 - 1, 2000000},
  };
  for (auto &c : cases)
    EXPECT_EQ (gst_recording_silence_bound_us (2000000, c.frame), c.bound_us) << c.frame;
}

TEST (MeasuredBitrate, BytesOverTheirSpan)
{
  // Bytes * 8 over the span: 1000 bytes in half a second are 16000 bit/s. A zero or unknown span,
  // and a result too large for a gint, give 0, the same answer as for no bytes.
  struct {
    guint64 bytes;
    GstClockTime span;
    gint bitrate;
  } cases[] = {
      {16000, GST_SECOND, 128000},
      {1000, 500 * GST_MSECOND, 16000},
      {1000, 0, 0},
      {1000, GST_CLOCK_TIME_NONE, 0},
      {G_MAXUINT64 / 4, GST_SECOND, 0},
      {0, GST_SECOND, 0},
  };
  for (auto &c : cases)
    EXPECT_EQ (gst_recording_measured_bitrate (c.bytes, c.span), c.bitrate) << c.bytes;
}

TEST (FrameDuration, FromTheFrameRateOfVideoAndImages)
{
  // The duration is one second * denominator / numerator, rounded down: 1001 * 1000000000 / 30000
  // gives 33366666. A rate of 0/1 has no frame length, and a framerate on audio caps is ignored.
  struct {
    const char *caps;
    GstClockTime duration;
  } cases[] = {
      {"video/x-vp8,framerate=25/1", 40 * GST_MSECOND},
      {"video/x-h264,framerate=30000/1001", 33366666},
      {"image/jpeg,framerate=1/3", 3 * GST_SECOND}, // more than 32 bits of ns
      {"video/x-vp8,framerate=0/1", GST_CLOCK_TIME_NONE},
      {"video/x-vp8", GST_CLOCK_TIME_NONE},
      {"audio/x-raw,framerate=25/1", GST_CLOCK_TIME_NONE},
      {"EMPTY", GST_CLOCK_TIME_NONE},
  };
  for (auto &c : cases) {
    // "EMPTY" parses to caps without any structure, so the helper must not take a first structure
    // for granted.
    GstCaps *caps = gst_caps_from_string (c.caps);
    EXPECT_EQ (gst_recording_caps_frame_duration (caps), c.duration) << c.caps;
    gst_caps_unref (caps);
  }
  EXPECT_EQ (gst_recording_caps_frame_duration (nullptr), GST_CLOCK_TIME_NONE);
}

TEST (MuxerPadName, OnlyForTheBinsTemplates)
{
  // The name loses its "sink_" part and keeps its digits. The number must be there and be digits
  // to the end, so an empty one, "1x" and "-1" are all refused with NULL.
  struct {
    const char *request, *muxer;
  } cases[] = {
      {"video_sink_0", "video_0"},
      {"audio_sink_12", "audio_12"},
      {"video_sink_", nullptr},
      {"video_sink_1x", nullptr},
      {"subtitle_sink_0", nullptr},
      {"audio_sink_-1", nullptr},
  };
  for (auto &c : cases) {
    gchar *name = gst_recording_muxer_pad_name (c.request);
    // EXPECT_STREQ takes two NULL pointers as equal, and g_free accepts NULL, so refused names
    // need no branch of their own.
    EXPECT_STREQ (name, c.muxer) << c.request;
    g_free (name);
  }
}

} // namespace
