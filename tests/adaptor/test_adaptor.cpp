// The index adaptor against the real index library in a temporary root.
#include "gstrecindexadaptor.h"
#include "gstrecrepair.h"

#include <sqlite3.h>
#include <strandel.h>

#include "testutil.h"

#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// a writer's creation repairs its disk on a thread of its own: it ends
// before the test's root goes
class RepairEnvironment : public ::testing::Environment {
  // Runs once, before the first test. The hook must be in place by then, because the first
  // writer() call may already start a repair thread that uses the test's root.
  void SetUp () override { testutil::add_root_end_hook (gst_rec_repair_wait); }
};
::testing::Environment *const repair_env G_GNUC_UNUSED =
    ::testing::AddGlobalTestEnvironment (new RepairEnvironment);

} // namespace

namespace {

// Doubles as a directory name: query_index() looks for the database at root/disk0/index.sqlite.
const char kDisk[] = "disk0";

// 1700000000.25 s since the epoch: whole microseconds, so it survives the
// index unchanged.
constexpr GstClockTime kT0 = 1700000000 * GST_SECOND + 250 * GST_MSECOND;

using Tv = std::pair<long, long>;

// Makes a pair of the library's struct, so that EXPECT_EQ can compare and print times and
// EXPECT_GT orders them by seconds first, then by microseconds.
Tv
tv (const StrandelTimeVal &t)
{
  return {t.tv_sec, t.tv_usec};
}

// Seconds of -1 mean "no time" to make_recording(), which then sets no stop; the index itself
// reports an unset stop the same way.
StrandelTimeVal
make_tv (long sec, long usec)
{
  StrandelTimeVal t;
  t.tv_sec = sec;
  t.tv_usec = usec;
  return t;
}

// Takes ownership of @s and frees it. NULL becomes "(null)", so a call that gave no string shows
// up as a mismatch in the caller's comparison instead of crashing the test.
std::string
take_string (gchar *s)
{
  std::string result = s ? s : "(null)";
  g_free (s);
  return result;
}

// Read atomically, because the index's notification thread may drop its reference at the same
// moment.
guint
ref_count (gpointer object)
{
  return g_atomic_int_get (&G_OBJECT (object)->ref_count);
}

// A registration removed while the index's notification thread is in a
// polling round is released by that thread when the round ends, so the
// index's reference on the adaptor goes away shortly after, not at once.
bool
index_let_go (gpointer adaptor)
{
  // Polls once a millisecond for up to 3 s until only the caller's own reference is left. The
  // caller must hold exactly one, and must call this before its last unref, since the count is
  // read from the object itself. False means somebody else still holds the adaptor.
  gint64 deadline = g_get_monotonic_time () + 3 * G_USEC_PER_SEC;
  while (ref_count (adaptor) != 1) {
    if (g_get_monotonic_time () > deadline)
      return false;
    g_usleep (1000);
  }
  return true;
}

/* ---- what the index holds, read without the adaptor ---- */

struct IndexBlock {
  std::string location; // file name + ".mkv", as the adaptor should give it
  Tv start, stop;
};

// A stop whose seconds are -1 stands for a recording that is still open.
struct IndexRecording {
  Tv start, stop;
  std::vector<IndexBlock> blocks;
};

// Goes through the library's own calls, so a mistake in the adaptor's reading cannot hide one in
// its writing. An unknown recording is reported as a failure but does not end the test: the caller
// gets zero times and no blocks.
IndexRecording
read_index (const char *recording_id)
{
  // Zeroed, so that the early return below hands out defined times.
  IndexRecording rec{};
  StrandelEntry *entry = strandel_get_recording (recording_id, kDisk);
  if (!entry) {
    ADD_FAILURE () << "the index has no recording " << recording_id;
    return rec;
  }
  StrandelTimeVal start, stop;
  EXPECT_TRUE (strandel_get_start_stop_times (entry, &start, &stop));
  rec.start = tv (start);
  rec.stop = tv (stop);
  // Starts at offset zero from the recording's start. Without an iterator the loop is skipped and
  // the block list stays empty.
  StrandelBlockIter *iter = strandel_recording_block_iter_new_by_relative_time (entry, 0, 0);
  while (iter) {
    // A NULL block id marks the end. The iterator pointer itself does not change while stepping,
    // so it is freed once after the loop.
    gchar *id = strandel_recording_block_iter_block_id (entry, iter, nullptr);
    if (!id)
      break;
    IndexBlock block;
    // The library's file name has no extension; the adaptor's locations do, so it is added here to
    // make the two comparable.
    block.location = take_string (strandel_get_recording_block_filename (entry, id)) + ".mkv";
    EXPECT_TRUE (strandel_get_recording_block_times (entry, id, &start, &stop));
    block.start = tv (start);
    block.stop = tv (stop);
    rec.blocks.push_back (block);
    // The id is the caller's to free, and is needed until the block's name and times have been
    // read.
    g_free (id);
    strandel_recording_block_iter_next (entry, iter);
  }
  if (iter)
    strandel_recording_block_iter_free (entry, iter);
  g_object_unref (entry);
  return rec;
}

// Rows of one query on the disk's database, columns joined by '|'.
std::vector<std::string>
query_index (const std::string &root, const char *sql)
{
  // The result for a failed open or a bad query is an empty list together with a test failure, so
  // a caller's comparison fails as well instead of reading rubbish.
  std::vector<std::string> rows;
  std::string path = root + "/" + kDisk + "/index.sqlite";
  sqlite3 *db = nullptr;
  // Opened read-only: the test looks at the library's database and must not create or change it.
  if (sqlite3_open_v2 (path.c_str (), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE () << "cannot open " << path;
    // SQLite hands out a handle even when opening fails, and that handle has to be closed too.
    sqlite3_close (db);
    return rows;
  }
  // the library's own connections may hold the lock for a moment
  sqlite3_busy_timeout (db, 5000);
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2 (db, sql, -1, &st, nullptr) != SQLITE_OK) {
    // @st stays NULL here, which sqlite3_finalize() accepts, so both paths share the clean-up
    // below.
    ADD_FAILURE () << sqlite3_errmsg (db);
  } else {
    while (sqlite3_step (st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count (st); i++) {
        const unsigned char *text = sqlite3_column_text (st, i);
        // SQL NULL is written as the text NULL, which keeps the column count fixed: an audio
        // stream reads "audio|audio/mpeg|NULL|NULL|NULL|NULL|128000|48000".
        row += (i ? "|" : "") + std::string (text ? (const char *) text : "NULL");
      }
      rows.push_back (row);
    }
  }
  sqlite3_finalize (st);
  sqlite3_close (db);
  return rows;
}

// Puts a recording into the index directly, for times the writing adaptor
// would never produce.  A stop with tv_sec -1 leaves it unset.
void
make_recording (const char *recording_id, StrandelTimeVal start,
    const std::vector<std::pair<StrandelTimeVal, StrandelTimeVal> > &blocks, StrandelTimeVal stop)
{
  // The ASSERT_ macros below return from this helper only, not from the test that called it; such
  // a failure is recorded, but the test goes on.
  StrandelEntry *entry = strandel_new_recording (recording_id, kDisk, &start);
  ASSERT_NE (entry, nullptr);
  for (const auto &b : blocks) {
    gchar *id = strandel_get_new_recording_block (entry, &b.first);
    ASSERT_NE (id, nullptr);
    // Skipping the call is what leaves a block open: {1700000063.5 s, -1} gives a block with a
    // start and no stop.
    if (b.second.tv_sec != -1) {
      EXPECT_TRUE (strandel_set_recording_block_stop_time (entry, id, &b.second));
    }
    g_free (id);
  }
  if (stop.tv_sec != -1) {
    EXPECT_TRUE (strandel_set_recording_stop_time (entry, &stop));
  }
  // Releases the entry this helper was given, so the recording stays in the index with no writer
  // behind it.
  g_object_unref (entry);
}

/* ---- a stand-in element that implements GstIStopCallback ---- */

struct Call {
  // One stop as a TestStopper saw it. The pointer in who is only compared by address and holds no
  // reference, so it may outlast the object, as in ElementMayRemoveItselfInsideStop.
  gpointer who;
  GstIStopReason reason;
  GThread *thread;
};

// Shared by the stoppers of one test; lives on the test's stack.
struct Recorder {
  // Guards calls, entered and let_go. Tests that get stops from another thread must take it, or
  // use the methods below, before looking at them.
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Call> calls;
  // for a stopper that blocks in stop until let go
  bool entered = false;
  // Set under the mutex and followed by a notify; otherwise a stopper about to wait could miss the
  // wake-up and block for good.
  bool let_go = false;

  // Waits until at least @n stops are recorded, counting those that came before the call. Returns
  // false when the time runs out, so a lost stop fails the test instead of hanging it.
  bool wait_calls (size_t n, std::chrono::milliseconds timeout = std::chrono::seconds (5))
  {
    std::unique_lock<std::mutex> lock (mutex);
    return cond.wait_for (lock, timeout, [&] { return calls.size () >= n; });
  }
  // Gives a copy, so that the comparison in the test runs without the lock held.
  std::vector<gpointer> callers ()
  {
    std::lock_guard<std::mutex> guard (mutex);
    std::vector<gpointer> who;
    for (const Call &c : calls)
      who.push_back (c.who);
    return who;
  }
  // Calls pile up over several injections; a test clears them to look at the next injection alone.
  void clear ()
  {
    std::lock_guard<std::mutex> guard (mutex);
    calls.clear ();
  }
};

// GObject hands out zeroed instances, so a new stopper neither removes itself nor blocks unless a
// test sets the fields. The parent has to stay the first member, since GObject casts between the
// two types.
struct TestStopper {
  GObject parent;
  Recorder *recorder;
  GstRecIndexAdaptor *remove_from; // not owned; removes itself there in stop
  gboolean block; // waits in stop until the recorder lets go
};

struct TestStopperClass {
  GObjectClass parent_class;
};

GType test_stopper_get_type (void);

// Records the call first, then optionally blocks, then optionally removes itself. By the time
// wait_calls() returns, the stopper is inside its stop, which is what lets a test act on the
// adaptor while a stop is running.
void
test_stopper_stop (GstIStopCallback *callback, GstIStopReason reason)
{
  auto *self = reinterpret_cast<TestStopper *> (callback);
  Recorder *r = self->recorder;
  {
    // The lock ends with this scope: the mutex is not recursive, so the wait further down could
    // not take it again, and the adaptor must not be called while it is held.
    std::lock_guard<std::mutex> guard (r->mutex);
    r->calls.push_back ({self, reason, g_thread_self ()});
    r->entered = true;
  }
  r->cond.notify_all ();
  if (self->block) {
    std::unique_lock<std::mutex> lock (r->mutex);
    // The predicate covers the case where let_go was set before the wait began, and spurious
    // wake-ups.
    r->cond.wait (lock, [&] { return r->let_go; });
  }
  if (self->remove_from)
    gst_rec_index_adaptor_remove_stop_callback (self->remove_from, callback);
}

// Fills in the interface's one slot used here; gst_istop_callback_stop() on a stopper ends up in
// test_stopper_stop().
void
test_stopper_iface_init (GstIStopCallbackInterface *iface)
{
  iface->stop = test_stopper_stop;
}

// Registers the type together with the interface. GST_ISTOP_CALLBACK() checks for that interface,
// so as_callback() depends on it.
G_DEFINE_TYPE_WITH_CODE (TestStopper, test_stopper, G_TYPE_OBJECT,
    G_IMPLEMENT_INTERFACE (GST_TYPE_ISTOP_CALLBACK, test_stopper_iface_init))

void
test_stopper_class_init (TestStopperClass *)
{}

// Nothing to set: the zeroed fields are the wanted defaults, and new_stopper() fills in the
// recorder.
void
test_stopper_init (TestStopper *)
{}

// The caller owns the returned reference. The recorder is only borrowed and has to outlive each
// stop that may still arrive.
TestStopper *
new_stopper (Recorder *recorder)
{
  auto *s = static_cast<TestStopper *> (g_object_new (test_stopper_get_type (), nullptr));
  s->recorder = recorder;
  return s;
}

// A checked cast that adds no reference; the pointer is good for as long as @s is.
GstIStopCallback *
as_callback (TestStopper *s)
{
  return GST_ISTOP_CALLBACK (s);
}

/* ---- fixture ---- */

class AdaptorTest : public ::testing::Test {
 protected:
  // Creates the adaptor only; the recording has no entry in the index until
  // gst_rec_index_adaptor_create_recording(). The caller owns the reference.
  GstRecIndexAdaptor *writer (const char *recording_id)
  {
    return gst_rec_index_adaptor_create (kDisk, recording_id, TRUE);
  }
  // The reading counterpart: nothing is looked up until gst_rec_index_adaptor_open_recording(), so
  // this also works for a recording that does not exist.
  GstRecIndexAdaptor *reader (const char *recording_id)
  {
    return gst_rec_index_adaptor_create (kDisk, recording_id, FALSE);
  }

  // Writes a recording of blocks [kT0, kT0 + 10 s), [kT0 + 10 s, kT0 + 20 s)
  // and returns the locations the writer gave.
  std::vector<std::string> write_two_blocks (const char *recording_id)
  {
    std::vector<std::string> locations;
    GstRecIndexAdaptor *w = writer (recording_id);
    EXPECT_TRUE (gst_rec_index_adaptor_create_recording (w, kT0));
    locations.push_back (take_string (gst_rec_index_adaptor_get_next_block (w)));
    // Each block has to be finalized before the next is fetched or the entry is finalized. No
    // start is passed anywhere: the second block begins where this one stops, at kT0 + 10 s.
    EXPECT_TRUE (gst_rec_index_adaptor_finalize_block (w, kT0 + 10 * GST_SECOND));
    locations.push_back (take_string (gst_rec_index_adaptor_get_next_block (w)));
    EXPECT_TRUE (gst_rec_index_adaptor_finalize_block (w, kT0 + 20 * GST_SECOND));
    EXPECT_TRUE (gst_rec_index_adaptor_finalize_entry (w, kT0 + 20 * GST_SECOND));
    // Waits for the writer's registration to go, so that a reader opened afterwards is the only
    // adaptor the index knows for this recording.
    EXPECT_TRUE (index_let_go (w));
    g_object_unref (w);
    return locations;
  }

  // A member of the fixture, so each test, and each parameter of one, starts with a root of its
  // own; that is why they can all name their recording "rec".
  testutil::TempRoot root_;
};

/* ---- the object ---- */

TEST_F (AdaptorTest, PropertiesAreWriteOnceAndUnreadable)
{
  struct Expected {
    const char *name, *nick, *blurb;
    guint id;
    GType type;
  };
  // Names, texts, ids and types are compared exactly, so changing one of them in the adaptor means
  // changing it here.
  const Expected expected[] = {
      {"recording-id", "Recording ID", "ID of the recording", 1, G_TYPE_STRING},
      {"disk-id", "Disk ID", "ID of the disk", 2, G_TYPE_STRING},
      {"writing", "Writing", "Whether the recindexadatpor is writing or (not) reading", 3,
          G_TYPE_BOOLEAN},
  };
  // Taking a class reference creates the class if no adaptor has existed yet; without it there
  // would be no properties to look up.
  auto *klass = static_cast<GObjectClass *> (g_type_class_ref (GST_TYPE_REC_INDEX_ADAPTOR));
  guint n = 0;
  // Called for the count alone. The array is freed at once, while the specs in it belong to the
  // class. Three in total means there is no property beyond those listed.
  g_free (g_object_class_list_properties (klass, &n));
  EXPECT_EQ (n, G_N_ELEMENTS (expected));
  for (const Expected &e : expected) {
    SCOPED_TRACE (e.name);
    GParamSpec *p = g_object_class_find_property (klass, e.name);
    ASSERT_NE (p, nullptr);
    EXPECT_STREQ (g_param_spec_get_nick (p), e.nick);
    EXPECT_STREQ (g_param_spec_get_blurb (p), e.blurb);
    EXPECT_EQ (p->param_id, e.id);
    EXPECT_EQ (G_PARAM_SPEC_VALUE_TYPE (p), e.type);
    // Compares the whole flag set, so an added G_PARAM_READABLE fails here just as a missing
    // construct-only flag does.
    EXPECT_EQ (p->flags, (GParamFlags) (G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY));
  }
  g_type_class_unref (klass);

  // the defaults apply only when the properties are not given at all
  auto *plain = GST_REC_INDEX_ADAPTOR (g_object_new (GST_TYPE_REC_INDEX_ADAPTOR, nullptr));
  // The fields are read directly because the properties cannot be read.
  EXPECT_STREQ (plain->disk_id, "DefaultDiskId");
  EXPECT_STREQ (plain->recording_id, "DefaultRecordingId");
  EXPECT_FALSE (plain->writing);
  EXPECT_EQ (plain->stop_callbacks, nullptr);
  EXPECT_EQ (plain->start_wallclock_time, 0u);
  g_object_unref (plain);

  // A NULL given explicitly is a value like any other and replaces the default, so the ids are
  // NULL here and not "DefaultDiskId" and "DefaultRecordingId".
  GstRecIndexAdaptor *a = gst_rec_index_adaptor_create (nullptr, nullptr, TRUE);
  EXPECT_EQ (a->disk_id, nullptr);
  EXPECT_EQ (a->recording_id, nullptr);
  EXPECT_TRUE (a->writing);
  {
    // g_object_get() on an unreadable property logs a GLib warning and leaves the variable alone,
    // so @value keeps its NULL. ExpectLog takes that warning as wanted and counts it.
    testutil::ExpectLog refused (G_LOG_LEVEL_WARNING, "is not readable");
    gchar *value = nullptr;
    g_object_get (a, "disk-id", &value, nullptr);
    EXPECT_EQ (value, nullptr);
    EXPECT_EQ (refused.count (), 1);
  }
  g_object_unref (a);
}

// The child's exit code tells which check failed: 1 when the category exists before any adaptor, 2
// when creating one did not register it, 3 when its description differs. _exit() leaves without
// running the exit handlers inherited from the test program.
TEST_F (AdaptorTest, DebugCategoryComesWithTheFirstAdaptor)
{
  // in a fresh process, where no adaptor class exists yet
  EXPECT_EXIT (
      {
        if (_gst_debug_get_category ("recindexadaptor"))
          _exit (1);
        g_object_unref (gst_rec_index_adaptor_create (kDisk, "r", FALSE));
        GstDebugCategory *cat = _gst_debug_get_category ("recindexadaptor");
        if (!cat)
          _exit (2);
        if (g_strcmp0 (gst_debug_category_get_description (cat),
                "Recording indexer adaptor used in recordingbin")
            != 0)
          _exit (3);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

TEST_F (AdaptorTest, OperationsRefuseWhatIsNotAnAdaptor)
{
  using Op = std::function<bool (GstRecIndexAdaptor *)>;
  // Each entry calls one operation and returns true if the result is the refusing one: NULL for
  // strings, FALSE for the rest. The name only labels a failure.
  const std::vector<std::pair<const char *, Op> > ops = {
      {"gst_rec_index_adaptor_get_next_block",
          [] (GstRecIndexAdaptor *a) {
            return gst_rec_index_adaptor_get_next_block (a) == nullptr;
          }},
      {"gst_rec_index_adaptor_get_current_block",
          [] (GstRecIndexAdaptor *a) {
            return gst_rec_index_adaptor_get_current_block (a) == nullptr;
          }},
      {"gst_rec_index_adaptor_has_next_block",
          [] (GstRecIndexAdaptor *a) { return !gst_rec_index_adaptor_has_next_block (a); }},
      {"gst_rec_index_adaptor_seek_block",
          [] (GstRecIndexAdaptor *a) { return !gst_rec_index_adaptor_seek_block (a, kT0); }},
      {"gst_rec_index_adaptor_is_writable",
          [] (GstRecIndexAdaptor *a) { return !gst_rec_index_adaptor_is_writable (a); }},
      {"gst_rec_index_adaptor_set_source_name",
          [] (GstRecIndexAdaptor *a) { return !gst_rec_index_adaptor_set_source_name (a, "s"); }},
      {"gst_rec_index_adaptor_add_video_stream",
          [] (GstRecIndexAdaptor *a) {
            return !gst_rec_index_adaptor_add_video_stream (a, "video/x-h264", 1, 1, 1, 1);
          }},
      {"gst_rec_index_adaptor_add_audio_stream",
          [] (GstRecIndexAdaptor *a) {
            return !gst_rec_index_adaptor_add_audio_stream (a, "audio/mpeg", 1, 1);
          }},
      {"gst_rec_index_adaptor_add_trigger_data",
          [] (GstRecIndexAdaptor *a) {
            return !gst_rec_index_adaptor_add_trigger_data (a, "r", "a", "t");
          }},
      {"gst_rec_index_adaptor_finalize_block",
          [] (GstRecIndexAdaptor *a) { return !gst_rec_index_adaptor_finalize_block (a, kT0); }},
      {"gst_rec_index_adaptor_finalize_entry",
          [] (GstRecIndexAdaptor *a) { return !gst_rec_index_adaptor_finalize_entry (a, kT0); }},
      {"gst_rec_index_adaptor_create_recording",
          [] (GstRecIndexAdaptor *a) { return !gst_rec_index_adaptor_create_recording (a, kT0); }},
      {"gst_rec_index_adaptor_open_recording",
          [] (GstRecIndexAdaptor *a) { return !gst_rec_index_adaptor_open_recording (a); }},
      {"gst_rec_index_adaptor_close_recording",
          [] (GstRecIndexAdaptor *a) { return !gst_rec_index_adaptor_close_recording (a); }},
  };
  // A real GObject of the wrong type, not a wild pointer: the type check reads the instance's
  // class, so there has to be one.
  GObject *other = G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr));
  for (const auto &op : ops) {
    SCOPED_TRACE (op.first);
    // The refusals come from GLib's precondition checks, which log a critical and return. A new
    // one is set up for each operation, so the count of 1 is per call.
    testutil::ExpectLog critical (G_LOG_LEVEL_CRITICAL,
        "assertion 'GST_IS_REC_INDEX_ADAPTOR (self)' failed");
    EXPECT_TRUE (op.second (reinterpret_cast<GstRecIndexAdaptor *> (other)));
    EXPECT_EQ (critical.count (), 1);
  }
  {
    testutil::ExpectLog critical (G_LOG_LEVEL_CRITICAL, "'GST_IS_ISTOP_CALLBACK (self)' failed");
    // The interface's own entry point makes the same kind of check for its argument.
    gst_istop_callback_stop (reinterpret_cast<GstIStopCallback *> (other), GST_ISTOP_REASON_NORMAL);
    EXPECT_EQ (critical.count (), 1);
  }
  g_object_unref (other);
}

/* ---- programming errors ---- */

struct Misuse {
  // One wrong use of the adaptor and the condition that must catch it. As run is a plain function
  // pointer, the lambdas in the table cannot capture anything and build all they need themselves.
  const char *name;
  void (*run) ();
  const char *assertion;
};

// Without this, googletest would print the parameter as raw bytes in its messages.
void
PrintTo (const Misuse &p, std::ostream *os)
{
  *os << p.name;
}

// Puts a backslash before each character with a meaning in regular expressions: "PRIV
// (self)->block" becomes "PRIV \(self\)->block". Unescaped, the parentheses would form a group and
// no longer match the ones in the message.
std::string
regex_escape (const std::string &text)
{
  std::string out;
  for (char c : text) {
    if (std::string ("()[]{}.*+?^$|\\").find (c) != std::string::npos)
      out += '\\';
    out += c;
  }
  return out;
}

// Takes the temporary root from AdaptorTest, which the child processes need as well: several
// misuses create a real recording first.
class AdaptorMisuseTest : public AdaptorTest, public ::testing::WithParamInterface<Misuse> {};

// EXPECT_DEATH runs the misuse in a child and matches what it prints on stderr. The parentheses
// put around the condition pin both of its ends, so "PRIV (self)->entry" does not pass for "PRIV
// (self)->entry == NULL", nor "PRIV (self)->block" for its negation.
TEST_P (AdaptorMisuseTest, AssertsWithTheCondition)
{
  EXPECT_DEATH (GetParam ().run (),
      regex_escape (std::string ("assertion failed: (") + GetParam ().assertion + ")"));
}

// The misuses run in a child process, so what they leave behind is not freed.
GstRecIndexAdaptor *
fresh (gboolean writing)
{
  return gst_rec_index_adaptor_create (kDisk, "r", writing);
}

// A writer with an entry but no block yet, the state in which most writer misuses start.
GstRecIndexAdaptor *
recording ()
{
  GstRecIndexAdaptor *a = fresh (TRUE);
  // If the set-up itself fails, it aborts with a different message, so it cannot be taken for the
  // expected assertion.
  g_assert_true (gst_rec_index_adaptor_create_recording (a, kT0));
  return a;
}

// Each misuse brings the adaptor just far enough that the named condition is the first one broken.
// The assertion texts are the conditions as written in the adaptor's source, so rewording one
// there means changing it here.
const Misuse kMisuses[] = {
    {"CreateWhileReading", [] { gst_rec_index_adaptor_create_recording (fresh (FALSE), kT0); },
        "self->writing"},
    {"CreateTwice", [] { gst_rec_index_adaptor_create_recording (recording (), kT0); },
        "PRIV (self)->entry == NULL"},
    {"SourceNameNull", [] { gst_rec_index_adaptor_set_source_name (recording (), nullptr); },
        "source_name"},
    {"SourceNameBeforeCreate", [] { gst_rec_index_adaptor_set_source_name (fresh (TRUE), "s"); },
        "PRIV (self)->entry"},
    {"TriggerWithoutAction",
        [] { gst_rec_index_adaptor_add_trigger_data (recording (), "rule", nullptr, "t"); },
        "action_name"},
    {"VideoStreamWhileReading",
        [] { gst_rec_index_adaptor_add_video_stream (fresh (FALSE), "v", 1, 1, 1, 1); },
        "self->writing"},
    {"CurrentBlockWithoutBlock",
        [] { g_free (gst_rec_index_adaptor_get_current_block (recording ())); },
        "PRIV (self)->block"},
    {"FinalizeBlockWithoutBlock", [] { gst_rec_index_adaptor_finalize_block (recording (), kT0); },
        "PRIV (self)->block"},
    {"FinalizeEntryWithOpenBlock",
        [] {
          // The block fetched on the next line is never finalized. An entry can only be finished
          // with no block open.
          GstRecIndexAdaptor *a = recording ();
          g_free (gst_rec_index_adaptor_get_next_block (a));
          gst_rec_index_adaptor_finalize_entry (a, kT0);
        },
        "!PRIV (self)->block"},
    {"NextBlockBeforeCreate", [] { g_free (gst_rec_index_adaptor_get_next_block (fresh (TRUE))); },
        "PRIV (self)->entry"},
    {"NextBlockBeforeOpen", [] { g_free (gst_rec_index_adaptor_get_next_block (fresh (FALSE))); },
        "PRIV (self)->iterator"},
    {"HasNextBlockBeforeOpen", [] { gst_rec_index_adaptor_has_next_block (fresh (FALSE)); },
        "PRIV (self)->entry"},
    {"SeekWhileWriting", [] { gst_rec_index_adaptor_seek_block (recording (), kT0); },
        "!self->writing"},
    {"CloseWhileWriting", [] { gst_rec_index_adaptor_close_recording (recording ()); },
        "!self->writing"},
    {"OpenWithoutRecordingId",
        [] {
          // A NULL recording id is accepted at creation and noticed only when the recording is
          // opened.
          gst_rec_index_adaptor_open_recording (
              gst_rec_index_adaptor_create (kDisk, nullptr, FALSE));
        },
        "self->recording_id"},
    {"OpenTwice",
        [] {
          // The recording gets a block because one without any does not open, as the NoBlocks case
          // further down shows. The second open is meant to find the entry of the first.
          g_free (gst_rec_index_adaptor_get_next_block (recording ()));
          GstRecIndexAdaptor *r = fresh (FALSE);
          gst_rec_index_adaptor_open_recording (r);
          gst_rec_index_adaptor_open_recording (r);
        },
        "!PRIV (self)->entry"},
    {"FinalizeWithStopCallback",
        [] {
          // Static, so the recorder does not depend on this lambda's stack frame.
          static Recorder recorder;
          GstRecIndexAdaptor *a = fresh (FALSE);
          gst_rec_index_adaptor_add_stop_callback (a, as_callback (new_stopper (&recorder)));
          // Drops the last reference, which runs the finalizer. Callbacks therefore have to be
          // removed before an adaptor is released, and the other tests keep to that order.
          g_object_unref (a);
        },
        "self->stop_callbacks == NULL"},
};

// The names become part of the test names, so they must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P (Adaptor, AdaptorMisuseTest, ::testing::ValuesIn (kMisuses),
    [] (const ::testing::TestParamInfo<Misuse> &info) { return std::string (info.param.name); });

/* ---- writing ---- */

TEST_F (AdaptorTest, WritesContiguousBlocksNamedByTheIndex)
{
  // kT0 ends in .25 s, so this is 1700000010.373456789 s: the index should show 373456 µs, while
  // the adaptor's own fields keep the nanoseconds.
  const GstClockTime t1 = kT0 + 10 * GST_SECOND + 123456789; // not whole microseconds
  const GstClockTime t2 = t1 + 5 * GST_SECOND;
  const GstClockTime t3 = t2 + GST_SECOND;

  GstRecIndexAdaptor *w = writer ("rec");
  testutil::Weak watch (w);
  // An adaptor created for writing is not writable yet; it becomes so with the entry.
  EXPECT_FALSE (gst_rec_index_adaptor_is_writable (w));

  ASSERT_TRUE (gst_rec_index_adaptor_create_recording (w, kT0));
  EXPECT_EQ (w->start_wallclock_time, kT0);
  EXPECT_EQ (w->current_block_start_stream_time, 0u);
  EXPECT_EQ (w->current_block_stop_stream_time, 0u);
  // the index's registration holds the second reference
  EXPECT_EQ (ref_count (w), 2u);
  EXPECT_TRUE (gst_rec_index_adaptor_is_writable (w));
  // For a writer with an entry there is a next block to be had, even before the first one.
  EXPECT_TRUE (gst_rec_index_adaptor_has_next_block (w));

  EXPECT_TRUE (gst_rec_index_adaptor_set_source_name (w, "channel-7"));
  EXPECT_TRUE (gst_rec_index_adaptor_add_trigger_data (w, "rule-a", "action-b", "motion"));
  EXPECT_TRUE (gst_rec_index_adaptor_add_video_stream (w, "video/x-h264", 640, 480, 30000, 1001));
  EXPECT_TRUE (gst_rec_index_adaptor_add_audio_stream (w, "audio/mpeg", 128000, 48000));

  std::string first = take_string (gst_rec_index_adaptor_get_next_block (w));
  EXPECT_EQ (w->current_block_start_stream_time, 0u);
  EXPECT_EQ (w->current_block_stop_stream_time, 0u);
  // Asking for the current block does not move on: the same location comes back, as a new string
  // that has to be freed.
  EXPECT_EQ (take_string (gst_rec_index_adaptor_get_current_block (w)), first);
  ASSERT_TRUE (gst_rec_index_adaptor_finalize_block (w, t1));
  // Stream times count from the recording's start and are not cut to microseconds: 10123456789 ns
  // here.
  EXPECT_EQ (w->current_block_stop_stream_time, t1 - kT0);

  std::string second = take_string (gst_rec_index_adaptor_get_next_block (w));
  // The new block starts exactly where the last one stopped, so there is no gap between them. Its
  // stop goes back to 0 while it is open.
  EXPECT_EQ (w->current_block_start_stream_time, t1 - kT0);
  EXPECT_EQ (w->current_block_stop_stream_time, 0u);
  EXPECT_NE (second, first);
  ASSERT_TRUE (gst_rec_index_adaptor_finalize_block (w, t2));

  // One second after the last block's stop: the recording's end need not be that of its last
  // block, and the index keeps both.
  ASSERT_TRUE (gst_rec_index_adaptor_finalize_entry (w, t3));
  EXPECT_EQ (w->stop_wallclock_time, t3);
  // Has to come before the unref: it waits for the count to fall to 1, and the unref then takes
  // the last reference, which the weak watch confirms.
  EXPECT_TRUE (index_let_go (w));
  g_object_unref (w);
  EXPECT_FALSE (watch.alive ());

  IndexRecording rec = read_index ("rec");
  EXPECT_EQ (rec.start, Tv (1700000000, 250000));
  // t3 is kT0 + 16.123456789 s, that is 1700000016.373456789 s, with the last three digits cut
  // off.
  EXPECT_EQ (rec.stop, Tv (1700000016, 373456));
  ASSERT_EQ (rec.blocks.size (), 2u);
  EXPECT_EQ (rec.blocks[0].location, first);
  EXPECT_EQ (rec.blocks[0].start, Tv (1700000000, 250000));
  EXPECT_EQ (rec.blocks[0].stop, Tv (1700000010, 373456));
  EXPECT_EQ (rec.blocks[1].location, second);
  EXPECT_EQ (rec.blocks[1].start, Tv (1700000010, 373456));
  EXPECT_EQ (rec.blocks[1].stop, Tv (1700000015, 373456));

  // every argument reached the index in its place
  const std::string &root = root_.path ();
  EXPECT_EQ (query_index (root, "SELECT name FROM sources"),
      std::vector<std::string> ({"channel-7"}));
  EXPECT_EQ (query_index (root, "SELECT rule_name, action_name, trigger_type FROM triggers"),
      std::vector<std::string> ({"rule-a|action-b|motion"}));
  // Ordering by id gives the streams in the order they were added. Columns that do not apply to a
  // kind must be NULL, so a swapped or misplaced argument shows.
  EXPECT_EQ (query_index (root,
                 "SELECT kind, mime_type, width, height, framerate_n, framerate_d, bitrate,"
                 " samplerate FROM streams ORDER BY id"),
      std::vector<std::string> ({"video|video/x-h264|640|480|30000|1001|NULL|NULL",
          "audio|audio/mpeg|NULL|NULL|NULL|NULL|128000|48000"}));
}

class AdaptorTimeTest : public AdaptorTest,
                        public ::testing::WithParamInterface<std::tuple<GstClockTime, Tv> > {};

// Every time the writer hands to the index is cut to whole microseconds,
// never rounded; reading the recording back turns microseconds into ns.
TEST_P (AdaptorTimeTest, TruncatesToMicroseconds)
{
  // The same time serves as start and stop of both block and recording. A stop equal to the start
  // is accepted; only an earlier one is refused.
  const GstClockTime t = std::get<0> (GetParam ());
  const Tv expected = std::get<1> (GetParam ());

  GstRecIndexAdaptor *w = writer ("rec");
  ASSERT_TRUE (gst_rec_index_adaptor_create_recording (w, t));
  g_free (gst_rec_index_adaptor_get_next_block (w));
  ASSERT_TRUE (gst_rec_index_adaptor_finalize_block (w, t));
  ASSERT_TRUE (gst_rec_index_adaptor_finalize_entry (w, t));
  EXPECT_EQ (w->stop_wallclock_time, t);
  EXPECT_TRUE (index_let_go (w));
  g_object_unref (w);

  IndexRecording rec = read_index ("rec");
  EXPECT_EQ (rec.start, expected);
  EXPECT_EQ (rec.stop, expected);
  ASSERT_EQ (rec.blocks.size (), 1u);
  EXPECT_EQ (rec.blocks[0].start, expected);
  EXPECT_EQ (rec.blocks[0].stop, expected);

  GstRecIndexAdaptor *r = reader ("rec");
  ASSERT_TRUE (gst_rec_index_adaptor_open_recording (r));
  // What a reader can get back: 1700000000123456789 ns comes back as 1700000000123456000 ns.
  const GstClockTime back = expected.first * GST_SECOND + expected.second * GST_USECOND;
  EXPECT_EQ (r->start_wallclock_time, back);
  EXPECT_EQ (r->stop_wallclock_time, back);
  // Recording and block were cut in the same way, so the difference is exactly zero and the cut
  // does not leak into stream time.
  EXPECT_EQ (r->current_block_start_stream_time, 0u);
  EXPECT_EQ (r->current_block_stop_stream_time, 0u);
  gst_rec_index_adaptor_close_recording (r);
  EXPECT_TRUE (index_let_go (r));
  g_object_unref (r);
}

// 999 ns shows that a part below one microsecond goes to 0; 1999999999 ns would become 2 s if
// rounded, but must give 1 s and 999999 µs. Time zero has to work as an ordinary value too.
INSTANTIATE_TEST_SUITE_P (Adaptor, AdaptorTimeTest,
    ::testing::Values (std::make_tuple (GstClockTime (0), Tv (0, 0)),
        std::make_tuple (GstClockTime (999), Tv (0, 0)),
        std::make_tuple (GstClockTime (1999999999), Tv (1, 999999)),
        std::make_tuple (GstClockTime (1500000000), Tv (1, 500000)),
        std::make_tuple (GstClockTime (1700000000123456789ull), Tv (1700000000, 123456))));

TEST_F (AdaptorTest, RefusedBlockStopDropsTheRegistrationButKeepsTheEntry)
{
  GstRecIndexAdaptor *w = writer ("rec");
  testutil::Weak watch (w);
  ASSERT_TRUE (gst_rec_index_adaptor_create_recording (w, kT0));
  g_free (gst_rec_index_adaptor_get_next_block (w));
  // One reference is the test's, the other that of the index's registration, which the refused
  // call below has to give up.
  ASSERT_EQ (ref_count (w), 2u);
  {
    // Two kinds of log are expected at once: the index library warns through GLib, the adaptor
    // reports an error in its own GStreamer debug category.
    testutil::GstLogCapture log ("recindexadaptor", GST_LEVEL_ERROR);
    testutil::ExpectLog refused (G_LOG_LEVEL_WARNING,
        "refusing a stop time before the block's start");
    // a stop before the block's start
    EXPECT_FALSE (gst_rec_index_adaptor_finalize_block (w, kT0 - GST_SECOND));
    EXPECT_EQ (refused.count (), 1);
    std::vector<std::string> messages = log.messages ();
    ASSERT_EQ (messages.size (), 1u);
    // The message contains the entry's address, which differs from run to run, so only its
    // beginning and the words after the address are checked.
    EXPECT_EQ (messages[0].rfind ("removing recording entry 0x", 0), 0u) << messages[0];
    EXPECT_NE (messages[0].find (" from cache"), std::string::npos) << messages[0];
  }
  EXPECT_TRUE (index_let_go (w));

  // the entry is still there to finish, and the block is gone
  EXPECT_TRUE (gst_rec_index_adaptor_set_source_name (w, "late"));
  // This call asserts that no block is open, so getting through shows that the refused stop has
  // cleared the block as well.
  EXPECT_TRUE (gst_rec_index_adaptor_finalize_entry (w, kT0 + GST_SECOND));
  g_object_unref (w);
  EXPECT_FALSE (watch.alive ());
  // The stop is kT0 + 1 s: 1700000001 s and 250000 µs.
  EXPECT_EQ (read_index ("rec").stop, Tv (1700000001, 250000));
}

TEST_F (AdaptorTest, FinalizeEntryReleasesEverythingEvenWhenRefused)
{
  GstRecIndexAdaptor *w = writer ("rec");
  testutil::Weak watch (w);
  ASSERT_TRUE (gst_rec_index_adaptor_create_recording (w, kT0));
  {
    testutil::ExpectLog refused (G_LOG_LEVEL_WARNING,
        "refusing a stop time before the recording's start");
    // FALSE reports the refusal only. The registration goes all the same, so a caller must not try
    // to finish the same entry again.
    EXPECT_FALSE (gst_rec_index_adaptor_finalize_entry (w, kT0 - GST_SECOND));
    EXPECT_EQ (refused.count (), 1);
  }
  // The field takes the requested time even though the index did not.
  EXPECT_EQ (w->stop_wallclock_time, kT0 - GST_SECOND);
  EXPECT_TRUE (index_let_go (w));
  g_object_unref (w);
  EXPECT_FALSE (watch.alive ());
}

/* ---- reading ---- */

TEST_F (AdaptorTest, ReadsWhatTheWriterWrote)
{
  // Blocks of 10 s each from kT0; their locations serve as the expected values below.
  std::vector<std::string> written = write_two_blocks ("rec");

  GstRecIndexAdaptor *r = reader ("rec");
  testutil::Weak watch (r);
  ASSERT_TRUE (gst_rec_index_adaptor_open_recording (r));
  // Reading registers with the index just as writing does, which is how a reader can be told to
  // stop.
  EXPECT_EQ (ref_count (r), 2u);
  EXPECT_FALSE (gst_rec_index_adaptor_is_writable (r));
  EXPECT_EQ (r->start_wallclock_time, kT0);
  EXPECT_EQ (r->stop_wallclock_time, kT0 + 20 * GST_SECOND);
  EXPECT_EQ (r->current_block_start_stream_time, 0u);
  // Opening already stands on the first block, so get_current_block() works before any
  // get_next_block().
  EXPECT_EQ (r->current_block_stop_stream_time, 10 * GST_SECOND);
  EXPECT_EQ (take_string (gst_rec_index_adaptor_get_current_block (r)), written[0]);

  EXPECT_TRUE (gst_rec_index_adaptor_has_next_block (r));
  // For a reader, fetching the next block moves to it and updates the stream times. To read all
  // blocks, take the current one first.
  EXPECT_EQ (take_string (gst_rec_index_adaptor_get_next_block (r)), written[1]);
  EXPECT_EQ (r->current_block_start_stream_time, 10 * GST_SECOND);
  EXPECT_EQ (r->current_block_stop_stream_time, 20 * GST_SECOND);
  EXPECT_FALSE (gst_rec_index_adaptor_has_next_block (r));

  // wall-clock time -> block holding it
  const std::vector<std::pair<GstClockTime, size_t> > seeks = {
      {kT0, 0},
      {kT0 + 9999999 * GST_USECOND, 0},
      {kT0 + 10 * GST_SECOND, 1},
      {kT0 + 15 * GST_SECOND, 1},
  };
  for (const auto &s : seeks) {
    SCOPED_TRACE (s.first);
    ASSERT_TRUE (gst_rec_index_adaptor_seek_block (r, s.first));
    EXPECT_EQ (take_string (gst_rec_index_adaptor_get_current_block (r)), written[s.second]);
    // Both blocks are 10 s long, so block 1 starts at stream time 10 s wherever in the block the
    // seek landed.
    EXPECT_EQ (r->current_block_start_stream_time, s.second * 10 * GST_SECOND);
  }

  // FALSE is what closing gives here even though it works; what counts is that the registration
  // goes. A second close changes nothing.
  EXPECT_FALSE (gst_rec_index_adaptor_close_recording (r));
  EXPECT_TRUE (index_let_go (r));
  EXPECT_FALSE (gst_rec_index_adaptor_close_recording (r));
  EXPECT_TRUE (index_let_go (r));
  g_object_unref (r);
  EXPECT_FALSE (watch.alive ());
}

// A reader holds the block it reads: a clean-up that deletes it stops the
// reader's elements first ("immediate"), and the adaptor lets go at once,
// so the clean-up, asked for through the adaptor, does not wait for it.
TEST_F (AdaptorTest, ReaderOfABlockACleanupTakesIsStoppedAndLetsGo)
{
  write_two_blocks ("rec");
  GstRecIndexAdaptor *r = reader ("rec");
  ASSERT_TRUE (gst_rec_index_adaptor_open_recording (r));
  Recorder recorder;
  TestStopper *stopper = new_stopper (&recorder);
  // Added before the clean-up is asked for, so that the stop it causes has somebody to reach.
  gst_rec_index_adaptor_add_stop_callback (r, as_callback (stopper));

  // the blocks ended in 2023: a day's age takes both, and the recording
  StrandelRetentionPolicy policy{0, 0, 0, 24 * 3600};
  // Only the age limit is set, to 86400 s; the other fields stay zero.
  ASSERT_TRUE (strandel_set_retention_policy (kDisk, &policy));
  EXPECT_FALSE (gst_rec_index_adaptor_disk_is_under_floor (r)) << "no floor set";
  // Filled in by the callback and waited for by the test. The mutex is needed because the answer
  // may come on another thread.
  struct Done {
    std::mutex mutex;
    std::condition_variable cond;
    int calls = 0;
    gboolean ok = FALSE;
  } done;
  gint64 asked = g_get_monotonic_time ();
  gst_rec_index_adaptor_request_cleanup (
      r,
      [] (gboolean ok, gpointer data) {
        auto *d = static_cast<Done *> (data);
        std::lock_guard<std::mutex> guard (d->mutex);
        d->ok = ok;
        d->calls++;
        // Notified while the lock is held, so the test cannot wake up and leave the scope of done
        // while notify_all() is still using it.
        d->cond.notify_all ();
      },
      &done);
  {
    std::unique_lock<std::mutex> lock (done.mutex);
    // The predicate looks at calls and not at ok, so a clean-up that failed ends the wait too and
    // is reported by the check after it.
    ASSERT_TRUE (done.cond.wait_for (lock, std::chrono::seconds (10), [&] { return done.calls; }));
    EXPECT_TRUE (done.ok);
  }
  EXPECT_LT (g_get_monotonic_time () - asked, G_USEC_PER_SEC) << "the reader let go when stopped";
  ASSERT_TRUE (recorder.wait_calls (1));
  EXPECT_EQ (recorder.calls[0].reason, GST_ISTOP_REASON_IMMEDIATE);
  EXPECT_FALSE (strandel_get_recording ("rec", kDisk)) << "both blocks went, and the recording";

  gst_rec_index_adaptor_close_recording (r);
  // Comes before the adaptor's last unref, whose finalizer asserts an empty callback list.
  gst_rec_index_adaptor_remove_stop_callback (r, as_callback (stopper));
  g_object_unref (stopper);
  EXPECT_TRUE (index_let_go (r));
  g_object_unref (r);
}

TEST_F (AdaptorTest, ReadsBlockTimesAsTheIndexGivesThem)
{
  // start 1 s 500000 µs after 1700000000; blocks [+2 s, +62 s), [+62 s, open);
  // the recording itself still being written
  const GstClockTime t0 = 1700000001 * GST_SECOND + 500000 * GST_USECOND;
  // Gives a first block that starts 2 s into the recording, and both a block and a recording
  // without a stop.
  make_recording ("rec", make_tv (1700000001, 500000),
      {{make_tv (1700000003, 500000), make_tv (1700000063, 500000)},
          {make_tv (1700000063, 500000), make_tv (-1, 0)}},
      make_tv (-1, 0));

  GstRecIndexAdaptor *r = reader ("rec");
  ASSERT_TRUE (gst_rec_index_adaptor_open_recording (r));
  // Recording start 1700000001.5 s and first block 1700000003.5 s: stream time 2 s. It is counted
  // from the recording's start, not from the first block's.
  EXPECT_EQ (r->start_wallclock_time, 1700000001500000000ull);
  // A missing stop is given as GST_CLOCK_TIME_NONE, not as 0, so a caller has to check for it
  // before calculating with it.
  EXPECT_EQ (r->stop_wallclock_time, GST_CLOCK_TIME_NONE);
  EXPECT_EQ (r->current_block_start_stream_time, 2 * GST_SECOND);
  EXPECT_EQ (r->current_block_stop_stream_time, 62 * GST_SECOND);

  ASSERT_TRUE (gst_rec_index_adaptor_has_next_block (r));
  g_free (gst_rec_index_adaptor_get_next_block (r));
  EXPECT_EQ (r->current_block_start_stream_time, 62 * GST_SECOND);
  EXPECT_EQ (r->current_block_stop_stream_time, GST_CLOCK_TIME_NONE);
  // An open last block does not promise another one; a reader is told of the blocks the index has
  // now.
  EXPECT_FALSE (gst_rec_index_adaptor_has_next_block (r));

  // the open block holds everything from its start on
  ASSERT_TRUE (gst_rec_index_adaptor_seek_block (r, t0 + 3600 * GST_SECOND));
  EXPECT_EQ (r->current_block_start_stream_time, 62 * GST_SECOND);
  // Offset 30 s lies in [2 s, 62 s), so this goes back from the open block to the first one and
  // brings its known stop with it.
  ASSERT_TRUE (gst_rec_index_adaptor_seek_block (r, t0 + 30 * GST_SECOND));
  EXPECT_EQ (r->current_block_start_stream_time, 2 * GST_SECOND);
  EXPECT_EQ (r->current_block_stop_stream_time, 62 * GST_SECOND);
  {
    // before the first block: no block holds it
    testutil::GstLogCapture log ("recindexadaptor", GST_LEVEL_ERROR);
    // Offset 1 s falls into the gap before the first block. A seek into such a gap fails instead
    // of moving to the nearest block.
    EXPECT_FALSE (gst_rec_index_adaptor_seek_block (r, t0 + GST_SECOND));
    EXPECT_EQ (log.messages (),
        std::vector<std::string> ({"failed to seek to new block, iterator returned NULL"}));
  }

  gst_rec_index_adaptor_close_recording (r);
  EXPECT_TRUE (index_let_go (r));
  g_object_unref (r);
}

// A recording that cannot be opened, with the exact ERROR messages the adaptor should log for it.
struct OpenFailure {
  const char *name;
  bool make; // put the recording into the index
  std::vector<std::pair<StrandelTimeVal, StrandelTimeVal> > blocks;
  // Compared as a whole, so an empty list demands silence and an additional message fails the
  // test.
  std::vector<std::string> log;
};

void
PrintTo (const OpenFailure &p, std::ostream *os)
{
  *os << p.name;
}

class AdaptorOpenFailureTest : public AdaptorTest,
                               public ::testing::WithParamInterface<OpenFailure> {};

TEST_P (AdaptorOpenFailureTest, FailsAndHoldsNoRegistration)
{
  const OpenFailure &p = GetParam ();
  // Skipped for the Missing case, where the index must not know the recording at all.
  if (p.make)
    make_recording ("rec", make_tv (1700000010, 0), p.blocks, make_tv (-1, 0));

  GstRecIndexAdaptor *r = reader ("rec");
  testutil::Weak watch (r);
  {
    testutil::GstLogCapture log ("recindexadaptor", GST_LEVEL_ERROR);
    EXPECT_FALSE (gst_rec_index_adaptor_open_recording (r));
    EXPECT_EQ (log.messages (), p.log);
  }
  // A failed open may not leave a registration behind, or the index would keep the adaptor alive
  // after its owner let go.
  EXPECT_TRUE (index_let_go (r));
  // Closing after a failed open is allowed, so callers can use the same clean-up for both
  // outcomes.
  EXPECT_FALSE (gst_rec_index_adaptor_close_recording (r));
  g_object_unref (r);
  EXPECT_FALSE (watch.alive ());
}

// NoBlocks fails without an ERROR message. In BlockBeforeStart the recording starts at 1700000010
// s and its only block one microsecond earlier, so no block is found at the recording's start.
INSTANTIATE_TEST_SUITE_P (Adaptor, AdaptorOpenFailureTest,
    ::testing::Values (OpenFailure{"Missing", false, {}, {"failed to get new recording"}},
        OpenFailure{"NoBlocks", true, {}, {}},
        OpenFailure{"BlockBeforeStart", true, {{make_tv (1700000009, 999999), make_tv (-1, 0)}},
            {"failed to get current block from recording iterator"}}),
    [] (const ::testing::TestParamInfo<OpenFailure> &info) {
      return std::string (info.param.name);
    });

/* ---- stop relay ---- */

TEST_F (AdaptorTest, RelaysStopsInRegistrationOrder)
{
  Recorder recorder;
  // No recording is created: the list of callbacks and inject_stop() work without an entry in the
  // index.
  GstRecIndexAdaptor *a = writer ("rec");
  TestStopper *s1 = new_stopper (&recorder);
  TestStopper *s2 = new_stopper (&recorder);
  TestStopper *never = new_stopper (&recorder);

  gst_rec_index_adaptor_inject_stop (a, "normal"); // nobody to tell
  EXPECT_TRUE (recorder.calls.empty ());

  gst_rec_index_adaptor_add_stop_callback (a, as_callback (s1));
  gst_rec_index_adaptor_add_stop_callback (a, as_callback (s2));
  // The same element twice is kept twice, with a reference for each: the test's own plus two makes
  // 3.
  gst_rec_index_adaptor_add_stop_callback (a, as_callback (s1));
  EXPECT_EQ (ref_count (s1), 3u);
  EXPECT_EQ (ref_count (s2), 2u);
  // The stops run inside this call, so the recorder can be read right after it without waiting.
  gst_rec_index_adaptor_inject_stop (a, "immediate");
  EXPECT_EQ (recorder.callers (), std::vector<gpointer> ({s1, s2, s1}));
  for (const Call &c : recorder.calls)
    EXPECT_EQ (c.reason, GST_ISTOP_REASON_IMMEDIATE);
  // the copies' references are gone again
  EXPECT_EQ (ref_count (s1), 3u);

  // Removing an element that was never added does nothing, and above all drops no reference.
  gst_rec_index_adaptor_remove_stop_callback (a, as_callback (never));
  // Takes out the first match only: s1, s2, s1 becomes s2, s1. An element added twice has to be
  // removed twice.
  gst_rec_index_adaptor_remove_stop_callback (a, as_callback (s1));
  EXPECT_EQ (ref_count (s1), 2u);
  EXPECT_EQ (ref_count (never), 1u);
  recorder.clear ();
  gst_rec_index_adaptor_inject_stop (a, "normal");
  EXPECT_EQ (recorder.callers (), std::vector<gpointer> ({s2, s1}));

  gst_rec_index_adaptor_remove_stop_callback (a, as_callback (s1));
  gst_rec_index_adaptor_remove_stop_callback (a, as_callback (s2));
  // Not just empty but NULL, which is what the finalizer asserts.
  EXPECT_EQ (a->stop_callbacks, nullptr);
  EXPECT_EQ (ref_count (s1), 1u);
  EXPECT_EQ (ref_count (s2), 1u);
  g_object_unref (a);
  g_object_unref (s1);
  g_object_unref (s2);
  g_object_unref (never);
}

TEST_F (AdaptorTest, MapsReasonTextsExactly)
{
  // The whole text has to match, case and trailing space included; anything else becomes
  // GST_ISTOP_REASON_OTHER, so an unknown reason still stops the elements.
  const std::vector<std::pair<const char *, GstIStopReason> > reasons = {
      {"normal", GST_ISTOP_REASON_NORMAL},
      {"immediate", GST_ISTOP_REASON_IMMEDIATE},
      {"error", GST_ISTOP_REASON_ERROR},
      {"Normal", GST_ISTOP_REASON_OTHER},
      {"normal ", GST_ISTOP_REASON_OTHER},
      {"cleanup", GST_ISTOP_REASON_OTHER},
      {"", GST_ISTOP_REASON_OTHER},
  };
  Recorder recorder;
  GstRecIndexAdaptor *a = writer ("rec");
  TestStopper *s = new_stopper (&recorder);
  gst_rec_index_adaptor_add_stop_callback (a, as_callback (s));
  for (const auto &r : reasons) {
    SCOPED_TRACE (r.first);
    recorder.clear ();
    gst_rec_index_adaptor_inject_stop (a, r.first);
    // Each text, the empty one included, must lead to exactly one stop.
    ASSERT_EQ (recorder.calls.size (), 1u);
    EXPECT_EQ (recorder.calls[0].reason, r.second);
  }
  gst_rec_index_adaptor_remove_stop_callback (a, as_callback (s));
  g_object_unref (a);
  g_object_unref (s);
}

TEST_F (AdaptorTest, ElementMayRemoveItselfInsideStop)
{
  Recorder recorder;
  GstRecIndexAdaptor *a = writer ("rec");
  TestStopper *leaving = new_stopper (&recorder);
  TestStopper *staying = new_stopper (&recorder);
  // Makes this stopper take itself off the list from within its stop, while the adaptor is in the
  // middle of telling the others.
  leaving->remove_from = a;
  gst_rec_index_adaptor_add_stop_callback (a, as_callback (leaving));
  gst_rec_index_adaptor_add_stop_callback (a, as_callback (staying));
  // only the list keeps the leaving one alive now
  testutil::Weak watch (leaving);
  g_object_unref (leaving);

  gst_rec_index_adaptor_inject_stop (a, "normal");
  // The second element is told although the first left the list on the way. That works because the
  // relay goes through a copy of the list. The address of the first is compared here without being
  // followed.
  EXPECT_EQ (recorder.callers (), std::vector<gpointer> ({leaving, staying}));
  // The copy's reference kept the element alive during its own stop and was the last one; it is
  // gone when the injection returns.
  EXPECT_FALSE (watch.alive ());

  recorder.clear ();
  gst_rec_index_adaptor_inject_stop (a, "normal");
  EXPECT_EQ (recorder.callers (), std::vector<gpointer> ({staying}));

  gst_rec_index_adaptor_remove_stop_callback (a, as_callback (staying));
  g_object_unref (a);
  g_object_unref (staying);
}

TEST_F (AdaptorTest, ElementRemovedDuringStopLivesUntilItReturns)
{
  Recorder recorder;
  GstRecIndexAdaptor *a = writer ("rec");
  TestStopper *s = new_stopper (&recorder);
  // Set before the thread starts, so the stop is certain to block.
  s->block = TRUE;
  gst_rec_index_adaptor_add_stop_callback (a, as_callback (s));
  testutil::Weak watch (s);

  std::thread notifier ([a] { gst_rec_index_adaptor_inject_stop (a, "error"); });
  // From here on the other thread is inside the element's stop and stays there until let_go is
  // set.
  ASSERT_TRUE (recorder.wait_calls (1));
  // the owner goes away while its stop still runs
  gst_rec_index_adaptor_remove_stop_callback (a, as_callback (s));
  // Removal did not wait for the running stop, and this gives up the test's reference, so the one
  // held by the relay is all that keeps the element alive.
  g_object_unref (s);
  EXPECT_TRUE (watch.alive ());
  {
    std::lock_guard<std::mutex> guard (recorder.mutex);
    recorder.let_go = true;
  }
  recorder.cond.notify_all ();
  // The relay drops its references before inject_stop() returns, so only after the join is it
  // certain that the element must be gone.
  notifier.join ();
  EXPECT_FALSE (watch.alive ());
  g_object_unref (a);
}

// A stop asked for by another process, for a writer or a reader, with the reason text sent and the
// value that should arrive.
struct CrossProcessStop {
  const char *name;
  bool writing;
  const char *reason;
  GstIStopReason expected;
};

void
PrintTo (const CrossProcessStop &p, std::ostream *os)
{
  *os << p.name;
}

class AdaptorStopRequestTest : public AdaptorTest,
                               public ::testing::WithParamInterface<CrossProcessStop> {};

TEST_P (AdaptorStopRequestTest, ReachesTheRegisteredElement)
{
  const CrossProcessStop &p = GetParam ();
  // Path of the small helper program that takes recording id, disk id and reason in this order;
  // the test environment has to provide it.
  const char *helper = g_getenv ("ADAPTOR_STOP_REQUEST");
  ASSERT_NE (helper, nullptr) << "ADAPTOR_STOP_REQUEST is not set";

  GstRecIndexAdaptor *a;
  if (p.writing) {
    a = writer ("rec");
    ASSERT_TRUE (gst_rec_index_adaptor_create_recording (a, kT0));
  } else {
    // A reader needs a finished recording to open, while the writer above registers with its own
    // new one.
    write_two_blocks ("rec");
    a = reader ("rec");
    ASSERT_TRUE (gst_rec_index_adaptor_open_recording (a));
  }
  Recorder recorder;
  TestStopper *s = new_stopper (&recorder);
  gst_rec_index_adaptor_add_stop_callback (a, as_callback (s));

  // Exit code 0 only says that the request was accepted. The stop itself arrives later, which is
  // why the test then waits for it.
  EXPECT_EQ (testutil::run_program ({helper, "rec", kDisk, p.reason}), 0);

  ASSERT_TRUE (recorder.wait_calls (1)) << "no stop within 5 s";
  {
    std::lock_guard<std::mutex> guard (recorder.mutex);
    EXPECT_EQ (recorder.calls[0].reason, p.expected);
    // Unlike with inject_stop(), the element is called on a thread of the index library, so its
    // stop has to be ready for that.
    EXPECT_NE (recorder.calls[0].thread, g_thread_self ());
  }

  // The registration is given up first, so no further stop can be on its way when the callback is
  // removed and the recorder leaves the scope.
  if (p.writing)
    EXPECT_TRUE (gst_rec_index_adaptor_finalize_entry (a, kT0 + GST_SECOND));
  else
    gst_rec_index_adaptor_close_recording (a);
  EXPECT_TRUE (index_let_go (a));
  gst_rec_index_adaptor_remove_stop_callback (a, as_callback (s));
  g_object_unref (s);
  g_object_unref (a);
}

// The reader's "Normal" also shows that the text arrives unchanged: with its capital letter it is
// not the known reason.
INSTANTIATE_TEST_SUITE_P (Adaptor, AdaptorStopRequestTest,
    ::testing::Values (CrossProcessStop{"Writing", true, "immediate", GST_ISTOP_REASON_IMMEDIATE},
        CrossProcessStop{"Reading", false, "Normal", GST_ISTOP_REASON_OTHER}),
    [] (const ::testing::TestParamInfo<CrossProcessStop> &info) {
      return std::string (info.param.name);
    });

/* ---- the module ---- */

/* ---- repair of recordings whose writer is gone ---- */

// 2.0 s of audio in 20 frames of 0.1 s, as a block file.
bool
write_audio_block (const std::string &location)
{
  // The demuxer is not used for writing, but a block file is of use here only if it can be read
  // back. Returns false if one of the three elements is not installed.
  for (const char *name : {"audiotestsrc", "matroskamux", "matroskademux"}) {
    GstElementFactory *f = gst_element_factory_find (name);
    if (!f)
      return false;
    gst_object_unref (f);
  }
  // 4800 samples at 48000 Hz make 0.1 s per buffer. The location is quoted so that the pipeline
  // parser takes a path with spaces as one value.
  std::string description =
      "audiotestsrc num-buffers=20 samplesperbuffer=4800"
      " ! audio/x-raw,rate=48000,channels=1 ! matroskamux ! filesink location=\""
      + location + "\"";
  GstElement *pipeline = gst_parse_launch (description.c_str (), nullptr);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  auto messages = testutil::run_until_eos (pipeline, GST_MESSAGE_ERROR);
  // Success means that the last message was the end of the stream; an error, or no message at all,
  // counts as failure.
  bool ok = !messages.empty () && GST_MESSAGE_TYPE (messages.back ()) == GST_MESSAGE_EOS;
  testutil::free_messages (messages);
  // GStreamer wants a pipeline in the NULL state before its last unref; this also closes the file,
  // so its size is final when the caller cuts it.
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return ok;
}

// What a killed writer may have left of its last block: a complete file, one cut off in the
// middle, one with no bytes, or none at all.
enum class LastFile { kWhole, kCut, kEmpty, kMissing };

// A recording as a killed writer leaves it: block [start, start + 10 s)
// closed, block [start + 10 s, open) with @file as its file.  Returns the
// entry, which keeps the writer alive until it is released.
StrandelEntry *
make_left_open (const char *recording_id, glong start, LastFile file)
{
  // t1 is both the stop of the first block and the start of the second, as with a real writer.
  StrandelTimeVal t0 = make_tv (start, 0), t1 = make_tv (start + 10, 0);
  StrandelEntry *entry = strandel_new_recording (recording_id, kDisk, &t0);
  gchar *b1 = strandel_get_new_recording_block (entry, &t0);
  EXPECT_TRUE (strandel_set_recording_block_stop_time (entry, b1, &t1));
  gchar *b2 = strandel_get_new_recording_block (entry, &t1);
  // Only the open block gets a file. The first one is already closed and is given none.
  std::string location = take_string (strandel_get_recording_block_filename (entry, b2)) + ".mkv";
  g_free (b1);
  g_free (b2);
  if (file == LastFile::kWhole || file == LastFile::kCut) {
    EXPECT_TRUE (write_audio_block (location));
  }
  if (file == LastFile::kCut) {
    GStatBuf st;
    EXPECT_EQ (g_stat (location.c_str (), &st), 0);
    // Half of the bytes, which need not be a frame boundary: the repair has to find the last whole
    // frame before the cut.
    EXPECT_EQ (truncate (location.c_str (), st.st_size / 2), 0) << "killed half-way";
  }
  if (file == LastFile::kEmpty) {
    EXPECT_TRUE (g_file_set_contents (location.c_str (), "", 0, nullptr));
  }
  return entry;
}

TEST_F (AdaptorTest, RepairClosesWhatADeadWriterLeftOpenAtItsLastFrame)
{
  {
    // Looked for up front, so that a machine without the demuxer skips the test instead of failing
    // it.
    GstElementFactory *f = gst_element_factory_find ("matroskademux");
    if (!f)
      GTEST_SKIP () << "matroskademux is not installed";
    gst_object_unref (f);
  }
  struct {
    const char *id;
    LastFile file;
  } cases[] = {
      {"whole", LastFile::kWhole},
      {"cut", LastFile::kCut},
      {"empty", LastFile::kEmpty},
      {"missing", LastFile::kMissing},
  };
  glong start = 1000;
  for (auto &c : cases) {
    // Releasing the entry at once makes the writer count as dead. The starts are 100 s apart
    // (1000, 1100, 1200, 1300), so the recordings do not overlap.
    g_object_unref (make_left_open (c.id, start, c.file));
    start += 100;
  }
  // a writer that still runs, in this process: never touched
  StrandelEntry *alive = make_left_open ("alive", start, LastFile::kCut);
  // The helper's EXPECT_ failures do not stop the test, so this does, before a repair works on a
  // broken set-up.
  ASSERT_FALSE (HasFailure ());

  // a recorder coming to the disk repairs it, on a thread of its own
  GstRecIndexAdaptor *w = writer ("next");
  g_object_unref (w);
  // Without the wait the checks below would race with the repair's thread.
  gst_rec_repair_wait ();

  start = 1000;
  for (auto &c : cases) {
    IndexRecording rec = read_index (c.id);
    Tv second_start{start + 10, 0};
    if (c.file == LastFile::kWhole || c.file == LastFile::kCut) {
      ASSERT_EQ (rec.blocks.size (), 2u) << c.id;
      EXPECT_EQ (rec.stop, rec.blocks[1].stop) << c.id;
      // Length of the last block. For the first case it starts at 1010 s, so a stop at 1012 s
      // gives 2 s, the full 20 frames. The subtraction needs no microseconds for the start, since
      // that is a whole second.
      GstClockTime end =
          (rec.stop.first - second_start.first) * GST_SECOND + rec.stop.second * GST_USECOND;
      if (c.file == LastFile::kWhole) {
        EXPECT_EQ (end, 2 * GST_SECOND) << "the end of the last frame";
      } else {
        // Where the cut falls within the frames depends on the file's layout, so only the limits
        // and the 0.1 s grid of frame ends are checked, not one exact value.
        EXPECT_GT (end, 0u) << c.id;
        EXPECT_LT (end, 2 * GST_SECOND) << c.id;
        EXPECT_EQ (end % (100 * GST_MSECOND), 0u) << "a frame's end";
      }
    } else {
      // A last block without a single frame is removed, and the recording then ends with the first
      // block, 10 s after its start. An empty file and a missing one come out the same.
      ASSERT_EQ (rec.blocks.size (), 1u) << c.id << ": the empty block is dropped";
      EXPECT_EQ (rec.stop, (Tv{start + 10, 0})) << c.id;
    }
    start += 100;
  }
  // Still unset, although its file is as cut as that of the "cut" case: what decides is the living
  // writer, not the state of the file.
  EXPECT_EQ (read_index ("alive").stop.first, -1);
  // Only now does this recording lose its writer.
  g_object_unref (alive);

  // now dead; the tool repairs it in a process of its own
  const char *show = g_getenv ("STRANDEL_SHOW");
  ASSERT_NE (show, nullptr) << "STRANDEL_SHOW is not set";
  std::string out, err;
  EXPECT_EQ (testutil::run_program ({show, "--repair", kDisk}, &out, &err), 0) << err;
  // Exactly one: the four others were closed by the first repair and are not touched again.
  EXPECT_NE (out.find ("closed 1 recording"), std::string::npos) << out;
  IndexRecording rec = read_index ("alive");
  ASSERT_EQ (rec.blocks.size (), 2u);
  // The loop above has moved start on to 1400 again, the start of "alive". The stop has to lie
  // beyond its second block's start at 1410 s, so some frames were found.
  EXPECT_GT (rec.stop, (Tv{start + 10, 0}));
  EXPECT_EQ (rec.stop, rec.blocks[1].stop);
}

TEST (AdaptorModule, ExportsOnlyTheAdaptorAndTheDescriptor)
{
  const char *nm = g_getenv ("NM");
  if (!nm)
    GTEST_SKIP () << "nm was not found at configure time";
  // Looks at the built module itself, since linking the test against the code would not show what
  // the module exports.
  std::string module = testutil::build_path ("src/libgstrecordingbin.so");
  std::string out, err;
  ASSERT_EQ (testutil::run_program ({nm, "-D", "--defined-only", module}, &out, &err), 0) << err;

  std::set<std::string> exported;
  std::istringstream lines (out);
  std::string line;
  while (std::getline (lines, line)) {
    std::istringstream fields (line);
    std::string address, type, name;
    // nm prints address, type and name for a defined symbol; lines that lack one of the three are
    // left out.
    if (fields >> address >> type >> name)
      exported.insert (name);
  }

  // Compared as a set, so a missing symbol and an additional one both fail. Whoever exports a new
  // function from the module has to add it here, while helpers shared between its sources must
  // stay hidden.
  const std::set<std::string> expected = {
      "gst_plugin_desc",
      "gst_rec_index_adaptor_get_type",
      "gst_rec_index_adaptor_create",
      "gst_rec_index_adaptor_get_next_block",
      "gst_rec_index_adaptor_get_current_block",
      "gst_rec_index_adaptor_has_next_block",
      "gst_rec_index_adaptor_seek_block",
      "gst_rec_index_adaptor_is_writable",
      "gst_rec_index_adaptor_set_source_name",
      "gst_rec_index_adaptor_add_video_stream",
      "gst_rec_index_adaptor_add_audio_stream",
      "gst_rec_index_adaptor_add_audio_stream_details",
      "gst_rec_index_adaptor_add_trigger_data",
      "gst_rec_index_adaptor_finalize_block",
      "gst_rec_index_adaptor_finalize_entry",
      "gst_rec_index_adaptor_create_recording",
      "gst_rec_index_adaptor_open_recording",
      "gst_rec_index_adaptor_close_recording",
      "gst_rec_index_adaptor_add_stop_callback",
      "gst_rec_index_adaptor_remove_stop_callback",
      "gst_rec_index_adaptor_inject_stop",
  };
  EXPECT_EQ (exported, expected);
}

} // namespace
