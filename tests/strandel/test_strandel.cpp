// The recording index library against a temporary storage root.
#include "strandel.h"
#include "strandel_list.h"
#include "testutil.h"

#include <glib/gstdio.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using testutil::ExpectLog;
using testutil::TempRoot;

namespace {

// Takes the values as they are and checks nothing, so tests can also build times the library must
// refuse, such as tv (1, 1000000) or tv (-1, 0). With the second argument left out, the time falls
// on a whole second.
StrandelTimeVal
tv (glong sec, glong usec = 0)
{
  return StrandelTimeVal{sec, usec};
}

// Gives up one reference when the pointer goes out of scope. For an entry that created a recording
// this is more than freeing memory: with the last reference the library lets go of the disk, so
// the scope of an EntryPtr decides when the tests below see a writer as gone.
struct EntryDeleter {
  void operator() (StrandelEntry *e) const { g_object_unref (e); }
};
using EntryPtr = std::unique_ptr<StrandelEntry, EntryDeleter>;

// For strings that the library or GLib hands to the caller, which must go back through g_free and
// not through delete.
struct GFreeDeleter {
  void operator() (gchar *p) const { g_free (p); }
};
using GStr = std::unique_ptr<gchar, GFreeDeleter>;

std::string
helper_path ()
{
  // The environment variable wins, so a runner can point to a helper kept elsewhere. Without it
  // the path in the build tree is used.
  const char *path = g_getenv ("STRANDEL_HELPER");
  return path ? path : testutil::build_path ("tests/strandel/strandel-helper");
}

// Runs the helper program to its end; returns its exit status.
int
run_helper (const std::vector<std::string> &args)
{
  // The program path goes first as argv[0], and the caller's arguments follow in their order.
  std::vector<std::string> argv{helper_path ()};
  argv.insert (argv.end (), args.begin (), args.end ());
  return testutil::run_program (argv);
}

// GoogleTest builds a new fixture object for each test, so each test gets a root of its own and
// finds no recordings left by another. The helpers here look at the result from outside the
// library: through a second process, or through SQLite opened directly on the index file.
class IndexTest : public ::testing::Test {
 protected:
  TempRoot root;

  std::string disk_path (const char *disk = "DefaultDiskId") const
  {
    // A disk is a directory named after its id directly below the root. "DefaultDiskId" is the one
    // that a NULL disk id stands for when a recording is created.
    return root.path () + "/" + disk;
  }

  // A helper process that writes @recording_id on the default disk, blocks
  // [2000 s, 2010 s) and [2010 s, open), and then waits to be killed; 0 when
  // it does not get there.
  GPid start_hanging_writer (const char *recording_id) const
  {
    GPid pid = 0;
    gint out = -1;
    std::string path = helper_path ();
    const gchar *argv[] = {path.c_str (), "write-and-hang", recording_id, "DefaultDiskId", nullptr};
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to this process, so that kill_writer can wait for
    // it. The standard output is a pipe, through which the helper reports that its blocks are
    // written.
    if (!g_spawn_async_with_pipes (nullptr, (gchar **) argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
            nullptr, nullptr, &pid, nullptr, &out, nullptr, nullptr))
      return 0;
    // The buffer is larger than the six bytes of "ready\n" and starts zeroed, so it is terminated
    // when g_str_equal reads it. If the helper exits early, read returns fewer bytes and the start
    // counts as failed.
    char ready[8] = {0};
    bool ok = read (out, ready, 6) == 6 && g_str_equal (ready, "ready\n");
    close (out);
    if (!ok) {
      // The helper may still be alive after a failed start, so it is killed and reaped before 0 is
      // returned. The caller has no pid to clean up then.
      kill_writer (pid);
      return 0;
    }
    return pid;
  }
  static void kill_writer (GPid pid)
  {
    // SIGKILL cannot be caught, so the helper gets no chance to close its recording or its
    // database. The waitpid after it matters to the callers: when this returns, the process is
    // gone and the kernel has dropped the locks it held.
    kill (pid, SIGKILL);
    waitpid (pid, nullptr, 0);
    g_spawn_close_pid (pid);
  }

  // Blocks in the database file alone, not counting what its log holds.
  int blocks_in_database_file () const
  {
    // With immutable=1 SQLite takes the file as unchanging and ignores the write-ahead log beside
    // it. Rows that were committed but not yet checkpointed are therefore not counted, which is
    // the difference the checkpoint tests measure. An ordinary read-only connection, as in query,
    // would see them too.
    sqlite3 *conn = nullptr;
    std::string uri = "file:" + disk_path () + "/index.sqlite?immutable=1";
    EXPECT_EQ (sqlite3_open_v2 (uri.c_str (), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                   nullptr),
        SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    // Stays -1 when the statement cannot be prepared or run, so a failed look is not mistaken for
    // an empty table, which gives 0.
    int n = -1;
    if (sqlite3_prepare_v2 (conn, "SELECT COUNT (*) FROM blocks", -1, &st, nullptr) == SQLITE_OK
        && sqlite3_step (st) == SQLITE_ROW)
      n = sqlite3_column_int (st, 0);
    sqlite3_finalize (st);
    sqlite3_close (conn);
    return n;
  }

  // A read-only look at the database, to see what was stored.
  std::vector<std::vector<std::string> >
  query (const std::string &sql, const char *disk = "DefaultDiskId") const
  {
    std::vector<std::vector<std::string> > rows;
    sqlite3 *db = nullptr;
    std::string path = disk_path (disk) + "/index.sqlite";
    // Opened without the immutable flag, so this connection also reads what is still in the
    // write-ahead log. A test can query while an entry is open and see its committed rows.
    EXPECT_EQ (sqlite3_open_v2 (path.c_str (), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ (sqlite3_prepare_v2 (db, sql.c_str (), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg (db);
    // A failed prepare leaves the statement NULL. The test has failed by then, but goes on, so the
    // loop must not step it.
    while (st && sqlite3_step (st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count (st); i++) {
        const unsigned char *t = sqlite3_column_text (st, i);
        // SQLite returns a null pointer for an SQL NULL, from which no std::string may be built.
        // The word NULL takes its place, and the expected rows are written the same way; numbers
        // arrive as decimal text.
        row.emplace_back (t ? (const char *) t : "NULL");
      }
      rows.push_back (row);
    }
    sqlite3_finalize (st);
    sqlite3_close (db);
    return rows;
  }
};

/* ---- recordings and metadata ---- */

TEST_F (IndexTest, RecordingRoundTrip)
{
  // The microseconds are not zero, so a library that kept whole seconds only would fail the
  // comparison below.
  StrandelTimeVal start = tv (1700000000, 123456);
  EntryPtr entry (strandel_new_recording ("rec-1", nullptr, &start));
  ASSERT_TRUE (entry);
  ASSERT_NE (entry->disk, nullptr);
  EXPECT_TRUE (strandel_is_writable (entry->disk));
  EXPECT_TRUE (g_file_test ((disk_path () + "/index.sqlite").c_str (), G_FILE_TEST_IS_REGULAR));

  // a NULL disk id searches every disk; the explicit one finds it too
  for (const char *disk : {(const char *) nullptr, "DefaultDiskId"}) {
    EntryPtr found (strandel_get_recording ("rec-1", disk));
    ASSERT_TRUE (found);
    // Both times are read back through a second entry, looked up by id, and not through the one
    // that created the recording. So they come from what was stored.
    StrandelTimeVal s, e;
    ASSERT_TRUE (strandel_get_start_stop_times (found.get (), &s, &e));
    EXPECT_EQ (s.tv_sec, 1700000000);
    EXPECT_EQ (s.tv_usec, 123456);
    EXPECT_EQ (e.tv_sec, -1) << "a recording not yet stopped has no stop";
    EXPECT_EQ (e.tv_usec, 0);
  }
  EXPECT_FALSE (strandel_get_recording ("rec-1", "OtherDisk"));
  EXPECT_FALSE (strandel_get_recording ("no-such", nullptr));
  EXPECT_FALSE (g_file_test (disk_path ("OtherDisk").c_str (), G_FILE_TEST_EXISTS))
      << "looking up must not create a disk";

  {
    // In its own scope so that it covers just the refused call. The unique key is the pair of disk
    // and recording id: "rec-1" is taken on the default disk but still free on "disk-2".
    ExpectLog refused (G_LOG_LEVEL_WARNING, "already has a recording");
    EXPECT_FALSE (strandel_new_recording ("rec-1", "DefaultDiskId", &start));
    EXPECT_EQ (refused.count (), 1);
  }
  // the same id on another disk is another recording
  EntryPtr other (strandel_new_recording ("rec-1", "disk-2", &start));
  EXPECT_TRUE (other);

  // One microsecond before the start second, so it is earlier than the start of 1700000000.123456
  // although the difference is under a second. The refused stop must leave the recording open, and
  // the later valid stop is then taken.
  StrandelTimeVal early = tv (1699999999, 999999), stop = tv (1700000060, 5);
  {
    ExpectLog refused (G_LOG_LEVEL_WARNING, "before the recording's start");
    EXPECT_FALSE (strandel_set_recording_stop_time (entry.get (), &early));
    EXPECT_EQ (refused.count (), 1);
  }
  EXPECT_TRUE (strandel_set_recording_stop_time (entry.get (), &stop));
  StrandelTimeVal s, e;
  ASSERT_TRUE (strandel_get_start_stop_times (entry.get (), &s, &e));
  EXPECT_EQ (e.tv_sec, 1700000060);
  EXPECT_EQ (e.tv_usec, 5);
}

// Writes one source, one trigger and two streams through the library, then reads the tables with
// plain SQL. Table and column names are therefore part of what this test fixes: renaming a column
// breaks it even when the library's own functions still agree.
TEST_F (IndexTest, MetadataIsStored)
{
  StrandelTimeVal start = tv (100);
  EntryPtr entry (strandel_new_recording ("rec", nullptr, &start));
  ASSERT_TRUE (entry);
  EXPECT_TRUE (strandel_add_source (entry.get (), "Camera 1"));
  EXPECT_TRUE (strandel_add_trigger_data (entry.get (), "rule", "action", "continuous"));
  EXPECT_TRUE (
      strandel_add_video_stream_properties (entry.get (), "video/x-h264", 1280, 720, 30, 1));
  EXPECT_TRUE (strandel_add_audio_stream_properties (entry.get (), "audio/x-raw", 1536000, 48000));

  EXPECT_EQ (query ("SELECT name FROM sources"),
      (std::vector<std::vector<std::string> >{{"Camera 1"}}));
  EXPECT_EQ (query ("SELECT rule_name, action_name, trigger_type FROM triggers"),
      (std::vector<std::vector<std::string> >{{"rule", "action", "continuous"}}));
  // Video and audio share one table. Columns that do not apply to a kind are stored as NULL and
  // not as 0: the video row has no bitrate or sample rate, the audio row no size or frame rate.
  EXPECT_EQ (query ("SELECT kind, mime_type, width, height, framerate_n, framerate_d, bitrate,"
                    " samplerate FROM streams ORDER BY id"),
      (std::vector<std::vector<std::string> >{{"video", "video/x-h264", "1280", "720", "30", "1",
                                                  "NULL", "NULL"},
          {"audio", "audio/x-raw", "NULL", "NULL", "NULL", "NULL", "1536000", "48000"}}));
  // Write-ahead logging is a property kept in the database file, so a separate connection can ask
  // for it. The tests on checkpoints further down depend on this mode.
  EXPECT_EQ (query ("PRAGMA journal_mode"), (std::vector<std::vector<std::string> >{{"wal"}}));
}

/* ---- outside input ---- */

struct HostileId {
  const char *name;
  std::string recording_id;
  std::string disk_id; // "" for NULL
  bool accepted;
};

// Does not derive from IndexTest, because the test needs a root with an observable parent
// directory and sets that up itself.
class HostileIds : public ::testing::TestWithParam<HostileId> {};

// Runs one pair of ids through creating, looking up, block files and a stop request. The accepted
// flag picks the branch: an accepted id must come back byte for byte and stay below the root,
// while a refused one must be turned away by each of the three calls that take it.
TEST_P (HostileIds, RefusedOrStoredVerbatimInsideTheRoot)
{
  const HostileId &c = GetParam ();
  // the root is one level down, so anything written beside it shows
  TempRoot outer;
  std::string root = outer.path () + "/root";
  // The library is pointed at the subdirectory, which is not created here. After a refused id it
  // may not exist at all, and the directory check at the end accepts that too.
  g_setenv ("STRANDEL_ROOT", root.c_str (), TRUE);
  const char *disk = c.disk_id.empty () ? nullptr : c.disk_id.c_str ();
  StrandelTimeVal start = tv (10), stop = tv (20);

  // Made only for refused ids. It must exist before the first library call and live until the
  // count is read at the end of the else branch, so it is held by a pointer and not scoped to one
  // call.
  std::unique_ptr<ExpectLog> warning;
  if (!c.accepted)
    warning.reset (new ExpectLog (G_LOG_LEVEL_WARNING, "refusing"));

  EntryPtr entry (strandel_new_recording (c.recording_id.c_str (), disk, &start));
  EXPECT_EQ (!!entry, c.accepted);
  EntryPtr found (strandel_get_recording (c.recording_id.c_str (), disk));
  EXPECT_EQ (!!found, c.accepted);
  if (entry) {
    GStr block (strandel_get_new_recording_block (entry.get (), &start));
    ASSERT_TRUE (block);
    EXPECT_TRUE (strandel_set_recording_block_stop_time (entry.get (), block.get (), &stop));
    GStr file (strandel_get_recording_block_filename (entry.get (), block.get ()));
    ASSERT_TRUE (file);
    // The trailing slash matters: without it a sibling such as root2 would pass as lying below
    // root.
    EXPECT_TRUE (g_str_has_prefix (file.get (), (root + "/").c_str ())) << file.get ();
    EXPECT_EQ (std::string (file.get ()).find (".."), std::string::npos) << file.get ();
    EXPECT_EQ (strandel_request_stop (c.recording_id.c_str (), disk, "normal"), TRUE);

    // stored as given, not escaped or cut
    sqlite3 *db = nullptr;
    std::string path = root + "/" + (disk ? disk : "DefaultDiskId") + "/index.sqlite";
    ASSERT_EQ (sqlite3_open_v2 (path.c_str (), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ (sqlite3_prepare_v2 (db, "SELECT recording_id FROM recordings", -1, &st, nullptr),
        SQLITE_OK);
    // One row and then SQLITE_DONE: the table still exists and holds exactly the recording made
    // above. For the id containing DROP TABLE this shows that the text was stored as a value and
    // not run as SQL.
    ASSERT_EQ (sqlite3_step (st), SQLITE_ROW);
    EXPECT_EQ (std::string ((const char *) sqlite3_column_text (st, 0)), c.recording_id);
    EXPECT_EQ (sqlite3_step (st), SQLITE_DONE);
    sqlite3_finalize (st);
    sqlite3_close (db);
  } else {
    EXPECT_FALSE (strandel_request_stop (c.recording_id.c_str (), disk, "normal"));
    // Creating, looking up and requesting a stop each refuse the id, which makes three warnings at
    // the least. More are allowed.
    EXPECT_GE (warning->count (), 3);
  }

  // nothing but the root beside it
  GDir *dir = g_dir_open (outer.path ().c_str (), 0, nullptr);
  ASSERT_TRUE (dir);
  const gchar *name;
  while ((name = g_dir_read_name (dir)))
    EXPECT_STREQ (name, "root");
  g_dir_close (dir);
}

// Recording ids and disk ids follow different rules. A recording id is a value in the database, so
// slashes, quotes and percent signs are accepted as long as it is valid UTF-8 of permitted length.
// A disk id becomes a directory name, so dots alone, slashes and quotes are refused. The first
// field is also the test's name, for which GoogleTest wants letters and digits.
INSTANTIATE_TEST_SUITE_P (Ids, HostileIds,
    ::testing::Values (HostileId{"Plain", "rec-1", "disk_1.A-b", true},
        HostileId{"TraversalRecordingId", "../../../../tmp/x", "", true},
        HostileId{"SqlRecordingId", "x'); DROP TABLE recordings; --", "", true},
        HostileId{"QuotesAndUnicode", "\"Kamera\" \xc3\xa9t\xc3\xa9 %s %n", "", true},
        HostileId{"EmptyRecordingId", "", "", false},
        HostileId{"LongRecordingId", std::string (1025, 'r'), "", false},
        HostileId{"NonUtf8RecordingId", "rec\xff\xfe", "", false},
        HostileId{"ParentDisk", "rec", "..", false}, HostileId{"DotDisk", "rec", ".", false},
        HostileId{"TraversalDisk", "rec", "../outside", false},
        HostileId{"SlashDisk", "rec", "a/b", false},
        HostileId{"AbsoluteDisk", "rec", "/tmp", false},
        HostileId{"QuoteDisk", "rec", "d'; --", false},
        HostileId{"LongDisk", "rec", std::string (65, 'd'), false}),
    [] (const ::testing::TestParamInfo<HostileId> &info) { return std::string (info.param.name); });

// The rule that tools ask before they hand an id to the index: its edges
// in bytes, not characters, and UTF-8 that is cut or not UTF-8 at all.
TEST (RecordingIdRule, BoundsAreBytesOfValidUtf8)
{
  // One character in two bytes. Placed at the end of a long id it separates a limit in bytes from
  // one in characters: one byte less than the maximum plus this character would just fit if
  // characters were counted, yet it is one byte too long.
  const std::string e_acute = "\xc3\xa9";
  const struct {
    const char *name;
    const char *id; // nullptr for NULL
    std::string text;
    bool valid;
  } cases[] = {
      {"null", nullptr, "", false},
      {"empty", "", "", false},
      {"one byte", "x", "", true},
      {"longest", nullptr, std::string (STRANDEL_RECORDING_ID_MAX_LENGTH, 'r'), true},
      {"a byte too long", nullptr, std::string (STRANDEL_RECORDING_ID_MAX_LENGTH + 1, 'r'), false},
      {"longest, ending in two-byte UTF-8", nullptr,
          std::string (STRANDEL_RECORDING_ID_MAX_LENGTH - 2, 'r') + e_acute, true},
      {"two-byte UTF-8 over the edge", nullptr,
          std::string (STRANDEL_RECORDING_ID_MAX_LENGTH - 1, 'r') + e_acute, false},
      {"cut UTF-8", "rec\xc3", "", false},
      {"not UTF-8", "rec\xff\xfe", "", false},
      {"spaces, slashes and quotes", "../cam 1 'x'", "", true},
  };
  for (const auto &c : cases) {
    // A literal in id is used as it is, even when empty; otherwise text is used, and an empty text
    // stands for NULL. So "null" passes a null pointer and "empty" passes a real empty string,
    // which are two different inputs to the rule.
    const char *id = c.id ? c.id : c.text.empty () ? nullptr : c.text.c_str ();
    EXPECT_EQ (strandel_recording_id_is_valid (id), c.valid) << c.name;
  }
}

// The microsecond part must lie from 0 to 999999 and the seconds must not be negative. A value
// outside is refused, not carried over: 1 s and 1000000 us does not become 2 s.
TEST_F (IndexTest, TimesAreCheckedAndKeptToTheMicrosecond)
{
  struct {
    StrandelTimeVal start;
    bool accepted;
  } cases[] = {
      {tv (0, 0), true},
      {tv (1, 999999), true},
      {tv (4102444800, 1), true}, // 2100
      {tv (1, 1000000), false},
      {tv (1, -1), false},
      {tv (-1, 0), false},
  };
  int n = 0;
  for (auto &c : cases) {
    // A fresh id for each case, since a second recording of the same id on one disk would be
    // refused for that reason and hide the check of the time.
    std::string id = "rec-" + std::to_string (n++);
    ExpectLog refused (G_LOG_LEVEL_WARNING, "refusing start time");
    EntryPtr entry (strandel_new_recording (id.c_str (), nullptr, &c.start));
    EXPECT_EQ (!!entry, c.accepted) << c.start.tv_sec << "." << c.start.tv_usec;
    // Created anew in each round, so the count belongs to one case: no warning for a good time,
    // exactly one for a bad one.
    EXPECT_EQ (refused.count (), c.accepted ? 0 : 1);
    if (!entry)
      continue;
    StrandelTimeVal s, e;
    ASSERT_TRUE (strandel_get_start_stop_times (entry.get (), &s, &e));
    EXPECT_EQ (s.tv_sec, c.start.tv_sec);
    EXPECT_EQ (s.tv_usec, c.start.tv_usec);
  }
  ExpectLog refused (G_LOG_LEVEL_WARNING, "refusing start time");
  EXPECT_FALSE (strandel_new_recording ("null-time", nullptr, nullptr));
}

/* ---- blocks and iterators ---- */

TEST_F (IndexTest, BlocksHaveFilesAndTimes)
{
  // Follows one recording through opening, closing and changing blocks. The refusals are placed
  // between the successful steps, so the next step also shows that a refused call left the state
  // as it was.
  StrandelTimeVal t0 = tv (1000), t1 = tv (1010, 500000);
  EntryPtr entry (strandel_new_recording ("rec", nullptr, &t0));
  EntryPtr other (strandel_new_recording ("other", nullptr, &t0));
  ASSERT_TRUE (entry && other);

  GStr b1 (strandel_get_new_recording_block (entry.get (), &t0));
  ASSERT_TRUE (b1);
  gint64 id;
  // The id is text to the caller but must be a whole decimal number of at least 1, with nothing
  // after the digits.
  EXPECT_TRUE (g_ascii_string_to_signed (b1.get (), 10, 1, G_MAXINT64, &id, nullptr)) << b1.get ();

  GStr file (strandel_get_recording_block_filename (entry.get (), b1.get ()));
  ASSERT_TRUE (file);
  EXPECT_TRUE (g_path_is_absolute (file.get ()));
  EXPECT_TRUE (g_str_has_prefix (file.get (), root.path ().c_str ()));
  GStr base (g_path_get_basename (file.get ()));
  EXPECT_EQ (strchr (base.get (), '.'), nullptr) << "the name has no extension";
  GStr folder (g_path_get_dirname (file.get ()));
  // The folder must exist once the name has been handed out, so that a writer can open the file at
  // once. The file itself is not expected here.
  EXPECT_TRUE (g_file_test (folder.get (), G_FILE_TEST_IS_DIR));

  StrandelTimeVal s, e;
  ASSERT_TRUE (strandel_get_recording_block_times (entry.get (), b1.get (), &s, &e));
  EXPECT_EQ (s.tv_sec, 1000);
  EXPECT_EQ (e.tv_sec, -1) << "an open block has no stop";

  {
    ExpectLog refused (G_LOG_LEVEL_WARNING, "before the block's start");
    // One microsecond before the block's start at 1000 s, the closest time that must be refused.
    StrandelTimeVal before = tv (999, 999999);
    EXPECT_FALSE (strandel_set_recording_block_stop_time (entry.get (), b1.get (), &before));
  }
  EXPECT_TRUE (strandel_set_recording_block_stop_time (entry.get (), b1.get (), &t1));
  ASSERT_TRUE (strandel_get_recording_block_times (entry.get (), b1.get (), &s, &e));
  EXPECT_EQ (e.tv_sec, 1010);
  EXPECT_EQ (e.tv_usec, 500000);

  // Starts exactly where the first block stopped, at 1010.5 s, which is allowed. A start at 1000 s
  // is refused further down because it lies before this block's.
  GStr b2 (strandel_get_new_recording_block (entry.get (), &t1));
  ASSERT_TRUE (b2);
  EXPECT_STRNE (b1.get (), b2.get ());
  GStr file2 (strandel_get_recording_block_filename (entry.get (), b2.get ()));
  EXPECT_STRNE (file.get (), file2.get ());
  {
    ExpectLog refused (G_LOG_LEVEL_WARNING, "before the previous block");
    EXPECT_FALSE (strandel_get_new_recording_block (entry.get (), &t0));
  }

  // a change closes the open block and opens the next where it stopped, or
  // changes nothing when the stop is refused
  StrandelTimeVal t2 = tv (1020);
  {
    ExpectLog refused (G_LOG_LEVEL_WARNING, "before the block's start");
    EXPECT_FALSE (strandel_change_recording_block (entry.get (), b2.get (), &t0));
  }
  ASSERT_TRUE (strandel_get_recording_block_times (entry.get (), b2.get (), &s, &e));
  EXPECT_EQ (e.tv_sec, -1) << "a refused change leaves the block open";
  // Does two steps in one call: b2 gets 1020 as its stop and b3 gets 1020 as its start, so no gap
  // or overlap lies between them. The returned id is that of the new block.
  GStr b3 (strandel_change_recording_block (entry.get (), b2.get (), &t2));
  ASSERT_TRUE (b3);
  ASSERT_TRUE (strandel_get_recording_block_times (entry.get (), b2.get (), &s, &e));
  EXPECT_EQ (e.tv_sec, 1020);
  ASSERT_TRUE (strandel_get_recording_block_times (entry.get (), b3.get (), &s, &e));
  EXPECT_EQ (s.tv_sec, 1020);
  EXPECT_EQ (e.tv_sec, -1);
  // At 1020 s two blocks touch: b2 is [1010.5, 1020) and b3 is [1020, open). The stop is not part
  // of b2, so the search must land on b3.
  StrandelBlockIter *it = strandel_recording_block_iter_new_by_absolute_time (entry.get (), &t2);
  ASSERT_TRUE (it);
  GStr at_t2 (strandel_recording_block_iter_block_id (entry.get (), it, nullptr));
  EXPECT_STREQ (at_t2.get (), b3.get ()) << "the new block comes after the closed one";
  strandel_recording_block_iter_free (entry.get (), it);

  // ids that are not blocks of this recording
  ExpectLog refused (G_LOG_LEVEL_WARNING, "block");
  // Numbers out of range, text with something after the digits, the empty string, a number no
  // block has, and SQL. A parser that stopped at the first non-digit would take "1x" and "1 OR
  // 1=1" for block 1, which exists here.
  for (const char *bad : {"0", "-1", "1x", "", "99999", "1 OR 1=1"}) {
    EXPECT_FALSE (strandel_get_recording_block_filename (entry.get (), bad)) << bad;
    EXPECT_FALSE (strandel_set_recording_block_stop_time (entry.get (), bad, &t1)) << bad;
    EXPECT_FALSE (strandel_change_recording_block (entry.get (), bad, &t2)) << bad;
    EXPECT_FALSE (strandel_get_recording_block_times (entry.get (), bad, &s, &e)) << bad;
  }
  // This id names a real block, but of the first recording. The library must check that the block
  // belongs to the entry it is asked about, not merely that the number exists.
  EXPECT_FALSE (strandel_get_recording_block_filename (other.get (), b1.get ()));
  EXPECT_FALSE (strandel_get_recording_block_times (other.get (), b1.get (), &s, &e));
}

// The entry is a member of the derived class and the root one of the base, so the entry is
// destroyed first and its files are still there when the library lets go of them.
class IteratorTest : public IndexTest {
 protected:
  EntryPtr entry;
  std::vector<std::string> blocks;

  // Blocks [T0+2, T0+10), [T0+10, T0+20), a gap, then [T0+30, open).
  void SetUp () override
  {
    // The recording starts two seconds before its first block. This makes relative times differ
    // from offsets into the first block, which the search test relies on.
    StrandelTimeVal t0 = tv (5000);
    entry.reset (strandel_new_recording ("rec", nullptr, &t0));
    ASSERT_TRUE (entry);
    struct {
      // A stop of -1 means that the block is left open. The value is never handed to the library,
      // which would refuse a negative time.
      glong start, stop;
    } times[] = {{5002, 5010}, {5010, 5020}, {5030, -1}};
    for (auto &t : times) {
      StrandelTimeVal start = tv (t.start), stop = tv (t.stop);
      GStr id (strandel_get_new_recording_block (entry.get (), &start));
      ASSERT_TRUE (id);
      if (t.stop >= 0) {
        ASSERT_TRUE (strandel_set_recording_block_stop_time (entry.get (), id.get (), &stop));
      }
      // Copied before the GStr frees the original at the end of the round. The index in this
      // vector equals the block's expected position.
      blocks.emplace_back (id.get ());
    }
  }

  // Block id at the iterator (and frees it), "" for NULL.
  std::string at (StrandelBlockIter *iter, gint *pos = nullptr)
  {
    // Takes over the iterator, so a caller can pass a fresh one straight in and must not use it
    // again afterwards. The id is copied into the result before its buffer is freed. The position
    // is left untouched when there is no iterator.
    if (!iter)
      return "";
    GStr id (strandel_recording_block_iter_block_id (entry.get (), iter, pos));
    strandel_recording_block_iter_free (entry.get (), iter);
    return id ? id.get () : "";
  }
};

// Checks id, position and the last flag together at each step. With three blocks the flag must be
// false at positions 0 and 1 and true at 2. One more step then leads past the end, where the
// iterator still exists and must be freed but yields no block id.
TEST_F (IteratorTest, WalksBlocksInStartOrder)
{
  StrandelBlockIter *iter = strandel_recording_block_iter_new_by_relative_time (entry.get (), 0, 0);
  ASSERT_NE (iter, nullptr);
  for (size_t i = 0; i < blocks.size (); i++) {
    gint pos = -1;
    GStr id (strandel_recording_block_iter_block_id (entry.get (), iter, &pos));
    ASSERT_TRUE (id);
    EXPECT_EQ (id.get (), blocks[i]);
    EXPECT_EQ (pos, (gint) i);
    EXPECT_EQ (strandel_recording_block_iter_is_last (entry.get (), iter), i + 1 == blocks.size ());
    strandel_recording_block_iter_next (entry.get (), iter);
  }
  EXPECT_FALSE (strandel_recording_block_iter_block_id (entry.get (), iter, nullptr))
      << "past the last block";
  EXPECT_TRUE (strandel_recording_block_iter_is_last (entry.get (), iter));
  strandel_recording_block_iter_free (entry.get (), iter);
}

// The two searches treat a gap differently. By absolute time, 5025 s lies in no block and gives no
// iterator; by relative time, a moment in the gap gives the block after it. Changing one to match
// the other breaks a row in one of the tables here.
TEST_F (IteratorTest, FindsTheBlockHoldingATime)
{
  struct {
    glong sec, usec;
    int block; // index into blocks, -1 for none
  } absolute[] = {
      {5001, 999999, -1}, // before the first block
      {5002, 0, 0}, {5009, 999999, 0}, {5010, 0, 1}, // a stop belongs to the next block
      {5025, 0, -1}, // the gap
      {5030, 0, 2}, {9999999, 0, 2}, // an open block holds everything after its start
  };
  for (auto &c : absolute) {
    StrandelTimeVal t = tv (c.sec, c.usec);
    // The empty string is what at returns for a missing iterator, so cases without a block need no
    // branch of their own for the id. Only the position is checked separately, as it keeps its -1
    // then.
    std::string want = c.block < 0 ? "" : blocks[c.block];
    gint pos = -1;
    EXPECT_EQ (at (strandel_recording_block_iter_new_by_absolute_time (entry.get (), &t), &pos),
        want)
        << c.sec << "." << c.usec;
    if (c.block >= 0) {
      EXPECT_EQ (pos, c.block) << "position of the block found";
    }
  }

  // Microseconds from the recording's start at 5000 s, not from its first block. So 9999999 is
  // 5009.999999 s and still in block 0, 10000000 is 5010 s and in block 1, and 21000000 is 5021 s,
  // in the gap before block 2.
  struct {
    gint64 us;
    int block;
  } relative[] = {
      {0, 0}, // the first block, though it starts 2 s in
      {9999999, 0},
      {10000000, 1},
      {21000000, 2}, // in the gap: the block after it
      {1000000000000, 2},
  };
  for (auto &c : relative) {
    std::string want = c.block < 0 ? "" : blocks[c.block];
    gint pos = -1;
    EXPECT_EQ (at (strandel_recording_block_iter_new_by_relative_time (entry.get (), c.us, 0),
                   &pos),
        want)
        << c.us;
    if (c.block >= 0) {
      EXPECT_EQ (pos, c.block) << "position of the block found";
    }
  }

  // Without blocks there is nothing to stand on, and neither search gives an iterator, not even
  // one past the end.
  StrandelTimeVal t0 = tv (1);
  EntryPtr empty (strandel_new_recording ("empty", nullptr, &t0));
  EXPECT_EQ (strandel_recording_block_iter_new_by_relative_time (empty.get (), 0, 0), nullptr);
  EXPECT_EQ (strandel_recording_block_iter_new_by_absolute_time (empty.get (), &t0), nullptr);
}

// The iterator is made while the third block is the last one. After the writer closes that block
// at 5040 s and opens another, the same iterator must report that it is no longer last and step
// onto the new block. An iterator that kept a list from its creation would fail.
TEST_F (IteratorTest, SeesBlocksAddedByTheWriter)
{
  // The temporary time lives until the end of this full statement, so its address is good for the
  // call but not for later use.
  StrandelBlockIter *iter = strandel_recording_block_iter_new_by_absolute_time (entry.get (),
      &(const StrandelTimeVal &) tv (5031));
  ASSERT_NE (iter, nullptr);
  EXPECT_TRUE (strandel_recording_block_iter_is_last (entry.get (), iter));
  StrandelTimeVal stop = tv (5040);
  ASSERT_TRUE (strandel_set_recording_block_stop_time (entry.get (), blocks[2].c_str (), &stop));
  GStr next (strandel_get_new_recording_block (entry.get (), &stop));
  EXPECT_FALSE (strandel_recording_block_iter_is_last (entry.get (), iter));
  strandel_recording_block_iter_next (entry.get (), iter);
  EXPECT_EQ (at (iter), next.get ());
}

// A database of the first schema, whose blocks carry no position: the
// library reads it as it is and numbers its blocks on the first write.
TEST_F (IndexTest, FirstSchemaDatabaseKeepsItsBlockOrder)
{
  // The directory is made by hand because no library call has created the disk yet. The index must
  // be in place before the library first opens it.
  ASSERT_EQ (g_mkdir_with_parents (disk_path ().c_str (), 0755), 0);
  sqlite3 *db = nullptr;
  ASSERT_EQ (sqlite3_open ((disk_path () + "/index.sqlite").c_str (), &db), SQLITE_OK);
  // Ids are given in insertion order: recording a is 1 and b is 2, while the blocks are 1 to 5. So
  // a owns blocks 1 and 3, and b owns 2, 4 and 5. Blocks 2 and 4 both start at 0, which leaves the
  // id to decide their order.
  const char *old_schema =
      "PRAGMA journal_mode = WAL;"
      "CREATE TABLE recordings (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  recording_id TEXT NOT NULL UNIQUE, start_us INTEGER NOT NULL, stop_us INTEGER);"
      "CREATE TABLE sources (id INTEGER PRIMARY KEY, recording INTEGER NOT NULL, name TEXT NOT "
      "NULL);"
      "CREATE TABLE triggers (id INTEGER PRIMARY KEY, recording INTEGER NOT NULL,"
      "  rule_name TEXT NOT NULL, action_name TEXT NOT NULL, trigger_type TEXT NOT NULL);"
      "CREATE TABLE streams (id INTEGER PRIMARY KEY, recording INTEGER NOT NULL, kind TEXT NOT "
      "NULL,"
      "  mime_type TEXT NOT NULL, width INTEGER, height INTEGER, framerate_n INTEGER,"
      "  framerate_d INTEGER, bitrate INTEGER, samplerate INTEGER);"
      "CREATE TABLE blocks (id INTEGER PRIMARY KEY AUTOINCREMENT, recording INTEGER NOT NULL,"
      "  start_us INTEGER NOT NULL, stop_us INTEGER);"
      "CREATE INDEX blocks_by_start ON blocks (recording, start_us, id);"
      "CREATE TABLE stop_requests (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  recording INTEGER NOT NULL, reason TEXT NOT NULL, requested_us INTEGER NOT NULL);"
      "INSERT INTO recordings (recording_id, start_us) VALUES ('a', 0), ('b', 0);"
      // two recordings' blocks interleaved; b's second block starts with its first
      "INSERT INTO blocks (recording, start_us, stop_us) VALUES"
      "  (1, 0, 10), (2, 0, 0), (1, 10, NULL), (2, 0, 5), (2, 5, NULL);"
      "PRAGMA user_version = 1;";
  ASSERT_EQ (sqlite3_exec (db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg (db);
  sqlite3_close (db);

  // Walks a recording from its first block and collects each id with its position. When the search
  // gives no iterator the list is empty. The loop ends at the first missing id, that is, one step
  // past the last block.
  auto positions = [] (StrandelEntry *entry) {
    std::vector<std::pair<std::string, gint> > found;
    StrandelBlockIter *iter = strandel_recording_block_iter_new_by_relative_time (entry, 0, 0);
    gint pos = -1;
    for (gchar *id; iter && (id = strandel_recording_block_iter_block_id (entry, iter, &pos));
         strandel_recording_block_iter_next (entry, iter)) {
      found.emplace_back (id, pos);
      g_free (id);
    }
    if (iter)
      strandel_recording_block_iter_free (entry, iter);
    return found;
  };
  using Positions = std::vector<std::pair<std::string, gint> >;
  {
    // Both recordings are read before anything is written, so their positions must come from the
    // order of start and id in the old table. In b they are counted within the recording: block 4
    // is at position 1 although it is the fourth row.
    EntryPtr a (strandel_get_recording ("a", nullptr)), b (strandel_get_recording ("b", nullptr));
    ASSERT_TRUE (a && b);
    EXPECT_EQ (positions (a.get ()), (Positions{{"1", 0}, {"3", 1}}));
    EXPECT_EQ (positions (b.get ()), (Positions{{"2", 0}, {"4", 1}, {"5", 2}}));
  }
  StrandelTimeVal t0 = tv (1);
  // Creating an unrelated recording is the write that brings the database up to date. The blocks
  // of b are read again afterwards and must still have the positions they had before.
  EntryPtr c (strandel_new_recording ("c", nullptr, &t0));
  ASSERT_TRUE (c);
  EntryPtr b (strandel_get_recording ("b", nullptr));
  StrandelTimeVal t = tv (20);
  GStr added (strandel_get_new_recording_block (b.get (), &t));
  ASSERT_TRUE (added);
  // The added block continues the count at 3, after the numbers given to the old blocks. The
  // schema version has gone from 1 to 4.
  EXPECT_EQ (positions (b.get ()), (Positions{{"2", 0}, {"4", 1}, {"5", 2}, {added.get (), 3}}));
  EXPECT_EQ (query ("PRAGMA user_version"), (std::vector<std::vector<std::string> >{{"4"}}));
}

/* ---- looking up by time ---- */

// The recordings that may hold a moment of a window, and the next one to
// start: a recording holds [start, stop), an open one may hold anything
// from its start on, and of two that start at one moment the first made
// comes first.
TEST_F (IndexTest, RecordingsAreFoundByTime)
{
  // Made in the order b, a, d, c, which differs from the order of their starts, so a result sorted
  // by time would not pass for one in the order they were made. Recordings b and d share the start
  // of 300 s.
  struct Made {
    const char *id;
    glong start, stop; // stop -1: open
  } made[] = {{"b", 300, 400}, {"a", 100, 200}, {"d", 300, 310}, {"c", 500, -1}};
  std::vector<EntryPtr> entries;
  for (const Made &m : made) {
    StrandelTimeVal start = tv (m.start), stop = tv (m.stop);
    entries.emplace_back (strandel_new_recording (m.id, nullptr, &start));
    ASSERT_TRUE (entries.back ());
    if (m.stop >= 0) {
      ASSERT_TRUE (strandel_set_recording_stop_time (entries.back ().get (), &stop));
    }
  }
  // Keeps a missing list apart from an empty one: NULL gives the word NULL and a list without ids
  // gives the empty string. It also frees the list, so the caller passes the result of a library
  // call directly.
  auto joined = [] (gchar **ids) {
    std::string text = ids ? "" : "NULL";
    for (gchar **i = ids; i && *i; i++)
      text += std::string (text.empty () ? "" : " ") + *i;
    g_strfreev (ids);
    return text;
  };

  const glong kNone = -2;
  // Both ends of the window belong to it. The window from 199 to 300 finds a, which still holds
  // 199, and also b and d, which start at exactly 300. From 350 on without an end it finds b and
  // the open c, but not d, which stopped at 310.
  struct {
    glong since, until; // kNone: no bound
    const char *ids; // in the order they were made
  } windows[] = {
      {100, 100, "a"},
      {150, 150, "a"},
      {199, 199, "a"},
      {200, 200, ""}, // a stop is no longer the recording's
      {250, 250, ""}, // between two
      {50, 99, ""},
      {305, 305, "b d"},
      {350, 350, "b"},
      {199, 300, "b a d"},
      {450, 450, ""},
      {500, 500, "c"},
      {9999, 9999, "c"}, // open: from its start on
      {kNone, 150, "a"},
      {350, kNone, "b c"},
      {kNone, kNone, "b a d c"},
  };
  for (const auto &w : windows) {
    StrandelTimeVal since = tv (w.since), until = tv (w.until);
    // An absent bound is passed as a null pointer. The sentinel's own time, -2 s, never reaches
    // the library.
    EXPECT_EQ (joined (strandel_list_recordings_between (nullptr,
                   w.since == kNone ? nullptr : &since, w.until == kNone ? nullptr : &until)),
        w.ids)
        << w.since << " to " << w.until;
  }

  struct {
    glong at;
    const char *id; // "" for none
    // The next recording must start strictly later than the given time: at 100 the answer is b and
    // not a, which starts right then. From 300 it is c, since b and d both start at that moment.
    glong start;
  } next[] = {{0, "a", 100}, {100, "b", 300}, {250, "b", 300}, {300, "c", 500}, {500, "", 0}};
  for (const auto &n : next) {
    StrandelTimeVal at = tv (n.at), start = tv (-1);
    GStr id (strandel_find_next_recording (nullptr, &at, &start));
    EXPECT_EQ (id ? id.get () : "", std::string (n.id)) << n.at;
    if (id) {
      EXPECT_EQ (start.tv_sec, n.start) << n.at;
    }
  }

  StrandelTimeVal at = tv (0);
  // A disk that does not exist gives NULL, not an empty list, while a window without recordings on
  // existing disks gives an empty list above. The last two lookups also give nothing, but with a
  // warning each, because the id itself is refused.
  EXPECT_EQ (joined (strandel_list_recordings_between ("NoSuchDisk", &at, &at)), "NULL");
  EXPECT_FALSE (strandel_find_next_recording ("NoSuchDisk", &at, nullptr));
  ExpectLog refused (G_LOG_LEVEL_WARNING, "refusing disk id");
  EXPECT_EQ (joined (strandel_list_recordings_between ("../x", &at, &at)), "NULL");
  EXPECT_FALSE (strandel_find_next_recording ("../x", &at, nullptr));
  EXPECT_EQ (refused.count (), 2);
}

/* ---- stop notifications ---- */

// Collects callbacks and counts releases of its user data.
struct StopSink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  std::atomic<int> releases{0};
  StrandelEntry *remove_inside = nullptr; // remove this registration from the callback
  guint remove_id = 0;

  static void callback (StrandelEntry *entry, const gchar *reason, gpointer data)
  {
    auto *self = static_cast<StopSink *> (data);
    EXPECT_TRUE (STRANDEL_IS_ENTRY (entry));
    // The removal comes before the reason is recorded. So when wait_for sees the reason, the
    // registration is already gone, and a request sent after that must not reach this sink. It is
    // also done before the lock is taken, so the library is not called with the mutex held.
    if (self->remove_inside)
      strandel_remove_recording_entry_stop_recording_callback (self->remove_inside,
          self->remove_id);
    std::lock_guard<std::mutex> guard (self->m);
    self->reasons.emplace_back (reason);
    self->cv.notify_all ();
  }
  static void release (gpointer data) { static_cast<StopSink *> (data)->releases++; }

  bool wait_for (size_t n, int ms)
  {
    // The condition is tested before waiting, so a callback that came earlier is not missed. It
    // asks for at least n reasons and returns false when the time runs out first.
    std::unique_lock<std::mutex> lock (m);
    return cv.wait_for (lock, std::chrono::milliseconds (ms), [&] { return reasons.size () >= n; });
  }
};

// Whether a notification thread of the library runs in this process.
bool
notification_thread_runs ()
{
  // Linux lists each thread of the process as a directory here, with its name in the file comm. A
  // thread may end between the listing and the read; the read then fails and the thread does not
  // count.
  GDir *dir = g_dir_open ("/proc/self/task", 0, nullptr);
  bool found = false;
  const gchar *tid;
  while (dir && (tid = g_dir_read_name (dir))) {
    gchar *comm = nullptr;
    std::string path = std::string ("/proc/self/task/") + tid + "/comm";
    if (g_file_get_contents (path.c_str (), &comm, nullptr, nullptr)
        && g_str_has_prefix (comm, "strandel-stop"))
      found = true;
    g_free (comm);
  }
  if (dir)
    g_dir_close (dir);
  return found;
}

// The thread starts and ends asynchronously; give it a second.
bool
notification_thread_becomes (bool running)
{
  // At most 100 rounds of 10 ms. The state is read once more at the end, so the result is right
  // for a timeout as well as for an early exit.
  for (int i = 0; i < 100 && notification_thread_runs () != running; i++)
    g_usleep (10000);
  return notification_thread_runs () == running;
}

// Sends requests through separate helper processes, so the callback cannot be reached by anything
// kept in this process's memory. A second recording on the same disk shows that a request goes to
// the recording it names and not to each listener of the disk.
TEST_F (IndexTest, StopRequestFromAnotherProcessReachesTheCallback)
{
  StrandelTimeVal t0 = tv (100);
  EntryPtr entry (strandel_new_recording ("rec", "disk", &t0));
  EntryPtr unrelated (strandel_new_recording ("unrelated", "disk", &t0));
  ASSERT_TRUE (entry && unrelated);
  // a request from before the registration is not delivered
  ASSERT_EQ (run_helper ({"request-stop", "rec", "disk", "normal"}), 0);

  // No registration exists yet, so no notification thread should run. This is the base for the two
  // later checks, that the first registration starts it and the removal of the last one ends it.
  EXPECT_TRUE (notification_thread_becomes (false));
  StopSink sink, other;
  guint id = strandel_add_recording_entry_stop_recording_callback (entry.get (), StopSink::callback,
      &sink, StopSink::release);
  guint other_id = strandel_add_recording_entry_stop_recording_callback (unrelated.get (),
      StopSink::callback, &other, StopSink::release);
  ASSERT_NE (id, 0u);
  ASSERT_NE (other_id, id);
  EXPECT_TRUE (notification_thread_becomes (true));

  const char *reasons[] = {"immediate", "error", "Normal", "storage full: disk \"2\""};
  size_t n = 0;
  for (const char *reason : reasons) {
    ASSERT_EQ (run_helper ({"request-stop", "rec", "", reason}), 0) << "NULL disk searches all";
    // Taken once the helper has ended, so its start-up time is not counted. The wait itself allows
    // 3 s, which lets a slow delivery fail on the one-second limit with a clear message and not as
    // a missing callback.
    gint64 asked = g_get_monotonic_time ();
    ASSERT_TRUE (sink.wait_for (++n, 3000)) << reason;
    EXPECT_LT (g_get_monotonic_time () - asked, G_USEC_PER_SEC) << "delivered within a second";
    // The callback runs on another thread and may append to the list, so it is locked for the
    // comparison.
    std::lock_guard<std::mutex> guard (sink.m);
    EXPECT_EQ (sink.reasons.back (), reason) << "passed unchanged";
  }
  // Four requests, four reasons. The "normal" request sent before the registration would have made
  // a fifth.
  EXPECT_EQ (sink.reasons.size (), n);
  EXPECT_TRUE (other.reasons.empty ());
  EXPECT_EQ (sink.releases, 0) << "the user data is held while registered";

  strandel_remove_recording_entry_stop_recording_callback (entry.get (), id);
  // Read without waiting: a removal from outside the callback, with no delivery going on, must
  // have released the user data by the time it returns.
  EXPECT_EQ (sink.releases, 1);
  strandel_remove_recording_entry_stop_recording_callback (unrelated.get (), other_id);
  EXPECT_EQ (other.releases, 1);
  {
    ExpectLog twice (G_LOG_LEVEL_WARNING, "no stop registration");
    strandel_remove_recording_entry_stop_recording_callback (entry.get (), id);
  }
  EXPECT_EQ (sink.releases, 1) << "released exactly once";
  EXPECT_TRUE (notification_thread_becomes (false));
}

// Two registrations on one entry, one of which removes itself from within its callback. The
// library must not release the user data while that callback is still using it, nor lose the other
// registration while it goes through them.
TEST_F (IndexTest, CallbackMayRemoveItsOwnRegistration)
{
  StrandelTimeVal t0 = tv (100);
  EntryPtr entry (strandel_new_recording ("rec", nullptr, &t0));
  ASSERT_TRUE (entry);
  StopSink sink, stays;
  sink.remove_inside = entry.get ();
  // The id is stored before any stop is requested, so the callback finds it set when it first
  // runs.
  sink.remove_id = strandel_add_recording_entry_stop_recording_callback (entry.get (),
      StopSink::callback, &sink, StopSink::release);
  guint stays_id = strandel_add_recording_entry_stop_recording_callback (entry.get (),
      StopSink::callback, &stays, StopSink::release);

  ASSERT_TRUE (strandel_request_stop ("rec", nullptr, "normal"));
  ASSERT_TRUE (sink.wait_for (1, 3000));
  ASSERT_TRUE (stays.wait_for (1, 3000));
  // the release follows once the callback has returned
  for (int i = 0; i < 100 && sink.releases == 0; i++)
    g_usleep (10000);
  EXPECT_EQ (sink.releases, 1);

  ASSERT_TRUE (strandel_request_stop ("rec", nullptr, "error"));
  // Waiting for the second reason at the remaining sink shows that the new request was delivered.
  // The list of the removed sink must still hold just its one reason from the first.
  ASSERT_TRUE (stays.wait_for (2, 3000));
  EXPECT_EQ (sink.reasons.size (), 1u) << "not called after its removal";
  strandel_remove_recording_entry_stop_recording_callback (entry.get (), stays_id);
  // a delivery that has just called it may still hold it for a moment
  for (int i = 0; i < 100 && stays.releases == 0; i++)
    g_usleep (10000);
  EXPECT_EQ (stays.releases, 1);
  EXPECT_EQ (sink.releases, 1);

  ExpectLog nothing (G_LOG_LEVEL_WARNING, "no recording with that id");
  EXPECT_FALSE (strandel_request_stop ("missing", nullptr, "normal"));
}

/* ---- several processes ---- */

TEST_F (IndexTest, TwoProcessesWriteOneDisk)
{
  // The child writes 200 blocks to the same database while this process does the same, so the two
  // have to wait for each other's write locks. A call that gave up when the database was busy
  // would fail one of the assertions in the loop or the child's exit status.
  GPid pid;
  std::string path = helper_path ();
  const gchar *argv[] = {path.c_str (), "write-blocks", "theirs", "DefaultDiskId", "200", nullptr};
  ASSERT_TRUE (g_spawn_async (nullptr, (gchar **) argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
      nullptr, &pid, nullptr));
  StrandelTimeVal t0 = tv (1000);
  EntryPtr mine (strandel_new_recording ("mine", nullptr, &t0));
  ASSERT_TRUE (mine);
  for (int i = 0; i < 200; i++) {
    // Blocks of one second that touch each other: round 0 is [1000, 1001) and round 199 is [1199,
    // 1200).
    StrandelTimeVal start = tv (1000 + i), stop = tv (1001 + i);
    GStr block (strandel_get_new_recording_block (mine.get (), &start));
    ASSERT_TRUE (block);
    ASSERT_TRUE (strandel_set_recording_block_stop_time (mine.get (), block.get (), &stop));
  }
  int status;
  // The child must be finished before the rows are counted. Its exit status is checked as well, so
  // a writer that failed is reported here and not just as a wrong count.
  ASSERT_EQ (waitpid (pid, &status, 0), pid);
  g_spawn_close_pid (pid);
  ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  // The join puts each block with its recording. Exactly 200 for each shows that no block was lost
  // and none was filed under the other process's recording.
  EXPECT_EQ (query ("SELECT r.recording_id, COUNT (*) FROM blocks b JOIN recordings r"
                    " ON r.id = b.recording GROUP BY r.id ORDER BY r.recording_id"),
      (std::vector<std::vector<std::string> >{{"mine", "200"}, {"theirs", "200"}}));
}

// A finished recording leaves everything in the database file itself: the
// write-ahead log is checkpointed and emptied once the writer lets go, even
// when it held a stop registration and its process ends at once.  (The
// emptied log and its index stay, for readers on a full disk.)
TEST_F (IndexTest, FinishedRecordingLeavesACheckpointedDatabase)
{
  std::string db = disk_path () + "/index.sqlite";
  // A missing log gives 0, the same as an emptied one, since neither holds anything outside the
  // database file.
  auto log_bytes = [&] {
    GStatBuf st;
    return g_stat ((db + "-wal").c_str (), &st) == 0 ? (gint64) st.st_size : 0;
  };

  for (const char *rec : {"first", "second"})
    ASSERT_EQ (run_helper ({"record-and-exit", rec, "DefaultDiskId", "50"}), 0);
  EXPECT_EQ (log_bytes (), 0);
  // Two runs of 50 blocks each, counted in the database file alone. This is stronger than an empty
  // log, which would not show by itself where the rows went.
  EXPECT_EQ (blocks_in_database_file (), 100);

  // the same in a process that goes on: the log goes with the last entry
  StrandelTimeVal t0 = tv (5000), t1 = tv (5001);
  EntryPtr entry (strandel_new_recording ("third", nullptr, &t0));
  ASSERT_TRUE (entry);
  guint id = strandel_add_recording_entry_stop_recording_callback (
      entry.get (), [] (StrandelEntry *, const gchar *, gpointer) {}, nullptr, nullptr);
  GStr block (strandel_get_new_recording_block (entry.get (), &t0));
  ASSERT_TRUE (block);
  ASSERT_TRUE (strandel_set_recording_block_stop_time (entry.get (), block.get (), &t1));
  ASSERT_TRUE (strandel_set_recording_stop_time (entry.get (), &t1));
  // Makes the zero after the release meaningful: the log did hold data while the entry was open.
  EXPECT_GT (log_bytes (), 0) << "the log is in use while the entry lives";
  strandel_remove_recording_entry_stop_recording_callback (entry.get (), id);
  // The registration is removed first, then the entry's reference is given up. The checkpoint must
  // be done when this returns, as the log is measured on the next line without a wait. The block
  // written here makes the count 101.
  entry.reset ();
  EXPECT_EQ (log_bytes (), 0);
  EXPECT_EQ (blocks_in_database_file (), 101);
}

// How many descriptors of this process have @path open.
int
open_count (const std::string &path)
{
  int n = 0;
  GDir *dir = g_dir_open ("/proc/self/fd", 0, nullptr);
  if (!dir)
    return -1;
  while (const gchar *name = g_dir_read_name (dir)) {
    // The link holds the path of the open file. Linux adds a mark to it once the file is unlinked,
    // so a connection to a database that was replaced no longer matches, and the count is of the
    // file now at that path. The exact comparison also leaves out the log and its index.
    gchar *link = g_file_read_link ((std::string ("/proc/self/fd/") + name).c_str (), nullptr);
    n += link && path == link;
    g_free (link);
  }
  g_dir_close (dir);
  return n;
}

// A connection that only read stays open a moment for the next reader (a
// player opening again), but is never used for a database file that has
// been replaced meanwhile, and goes after its moment; a writer's goes at
// once.
TEST_F (IndexTest, ReadersConnectionStaysAMomentButNotForAReplacedFile)
{
  std::string db = disk_path () + "/index.sqlite";
  std::string copy = root.path () + "/copy.sqlite";
  StrandelTimeVal t0 = tv (100);
  // The unnamed pointer is destroyed at the end of the statement, so the recording exists but its
  // writer is gone. That also empties the log, which is why copying the database file alone below
  // gives a complete index.
  EntryPtr (strandel_new_recording ("old", nullptr, &t0));
  EXPECT_EQ (open_count (db), 0) << "the writer's connection goes with it";
  gchar *bytes = nullptr;
  gsize length = 0;
  ASSERT_TRUE (g_file_get_contents (db.c_str (), &bytes, &length, nullptr));
  ASSERT_TRUE (g_file_set_contents (copy.c_str (), bytes, (gssize) length, nullptr));
  g_free (bytes);
  // Made after the copy was taken, so the two files can be told apart by content: the copy knows
  // "old" only, the current index knows both.
  EntryPtr (strandel_new_recording ("new", nullptr, &t0));

  ASSERT_TRUE (EntryPtr (strandel_get_recording ("new", nullptr)));
  EXPECT_EQ (open_count (db), 1) << "kept for the next reader";
  ASSERT_TRUE (EntryPtr (strandel_get_recording ("new", nullptr)));
  EXPECT_EQ (open_count (db), 1) << "the same connection again";

  // another index put in its place, as a restore would
  ASSERT_EQ (g_rename (copy.c_str (), db.c_str ()), 0);
  EXPECT_FALSE (EntryPtr (strandel_get_recording ("new", nullptr)));
  EXPECT_TRUE (EntryPtr (strandel_get_recording ("old", nullptr)));

  EXPECT_TRUE (testutil::wait_until ([&] { return open_count (db) == 0; }, 4 * GST_SECOND))
      << "closed a moment after its last reader";
}

// Commits leave the checkpoints to the library's own thread, which copies
// the log into the database while the recording goes on.
TEST_F (IndexTest, LogIsCheckpointedWhileTheRecordingGoesOn)
{
  // The entry stays open to the end of the test, so the checkpoint that comes when a writer lets
  // go cannot be what moves the rows.
  StrandelTimeVal t0 = tv (100);
  EntryPtr entry (strandel_new_recording ("rec", nullptr, &t0));
  ASSERT_TRUE (entry);
  for (int i = 0; i < 20; i++) {
    StrandelTimeVal start = tv (100 + i), stop = tv (101 + i);
    GStr block (strandel_get_new_recording_block (entry.get (), &start));
    ASSERT_TRUE (block);
    ASSERT_TRUE (strandel_set_recording_block_stop_time (entry.get (), block.get (), &stop));
  }
  // Polls for up to 3 s, 300 rounds of 10 ms. A look that fails gives -1, which also just means
  // another round.
  for (int i = 0; i < 300 && blocks_in_database_file () != 20; i++)
    g_usleep (10000);
  EXPECT_EQ (blocks_in_database_file (), 20) << "checkpointed within 3 s, the entry still open";
}

// The helper dies with its last block open and no chance to clean up. The index must then be
// sound, show the recording as unfinished, and still accept the closing times from a process that
// did not create it.
TEST_F (IndexTest, KilledWriterLeavesAReadableIndex)
{
  GPid pid = start_hanging_writer ("rec");
  ASSERT_NE (pid, 0);
  kill_writer (pid);

  EXPECT_EQ (query ("PRAGMA integrity_check"), (std::vector<std::vector<std::string> >{{"ok"}}));
  EntryPtr entry (strandel_get_recording ("rec", nullptr));
  ASSERT_TRUE (entry);
  StrandelTimeVal s, e;
  ASSERT_TRUE (strandel_get_start_stop_times (entry.get (), &s, &e));
  EXPECT_EQ (s.tv_sec, 2000);
  EXPECT_EQ (e.tv_sec, -1);
  StrandelBlockIter *iter = strandel_recording_block_iter_new_by_relative_time (entry.get (), 0, 0);
  ASSERT_NE (iter, nullptr);
  // The helper wrote two blocks, so one step from the first leads to the open one at 2010 s.
  strandel_recording_block_iter_next (entry.get (), iter);
  EXPECT_TRUE (strandel_recording_block_iter_is_last (entry.get (), iter));
  GStr last (strandel_recording_block_iter_block_id (entry.get (), iter, nullptr));
  ASSERT_TRUE (last);
  ASSERT_TRUE (strandel_get_recording_block_times (entry.get (), last.get (), &s, &e));
  EXPECT_EQ (s.tv_sec, 2010);
  EXPECT_EQ (e.tv_sec, -1) << "the last block stays open";
  strandel_recording_block_iter_free (entry.get (), iter);

  // the recording can be finished by someone else afterwards
  StrandelTimeVal stop = tv (2015);
  EXPECT_TRUE (strandel_set_recording_block_stop_time (entry.get (), last.get (), &stop));
  EXPECT_TRUE (strandel_set_recording_stop_time (entry.get (), &stop));
}

// A recording's writer is its creating entry; the kernel ends it with the
// process.  Only recordings without one are listed and closed.
TEST_F (IndexTest, DeadRecordingsAreClosedOnlyOnceTheirWriterIsGone)
{
  GPid pid = start_hanging_writer ("theirs");
  ASSERT_NE (pid, 0);

  // Copies the ids and frees the list. A missing list and an empty one both come out as an empty
  // vector, which is enough here.
  auto dead = [] {
    std::vector<std::string> ids;
    gchar **list = strandel_list_dead_recordings (nullptr);
    for (gchar **id = list; id && *id; id++)
      ids.emplace_back (*id);
    g_strfreev (list);
    return ids;
  };
  // open blocks [start, open) after a closed one [start - 10, start)
  auto make = [] (const char *id, glong start) {
    StrandelTimeVal t0 = tv (start - 10), t1 = tv (start);
    StrandelEntry *entry = strandel_new_recording (id, nullptr, &t0);
    GStr b1 (strandel_get_new_recording_block (entry, &t0));
    EXPECT_TRUE (strandel_set_recording_block_stop_time (entry, b1.get (), &t1));
    g_free (strandel_get_new_recording_block (entry, &t1));
    return EntryPtr (entry);
  };
  EntryPtr mine = make ("mine", 110);
  make ("left", 210); // released at once, never finished: dead in a live process
  GStr left_file;
  {
    EntryPtr left (strandel_get_recording ("left", nullptr));
    // The start of the open block, which is also the stop of the closed one. A stop belongs to the
    // next block, so this finds the open one, the block that the repair is going to drop.
    StrandelTimeVal at = tv (210);
    StrandelBlockIter *iter = strandel_recording_block_iter_new_by_absolute_time (left.get (), &at);
    GStr id (strandel_recording_block_iter_block_id (left.get (), iter, nullptr));
    strandel_recording_block_iter_free (left.get (), iter);
    left_file.reset (strandel_get_recording_block_filename (left.get (), id.get ()));
    // The library names a block file without an extension and the writer of the media may add one.
    // Both forms are put in place, to see that dropping a block removes the two of them.
    for (const char *suffix : {"", ".mkv"})
      ASSERT_TRUE (g_file_set_contents ((std::string (left_file.get ()) + suffix).c_str (), "x", 1,
          nullptr));
  }
  // Three unfinished recordings exist but just one has no writer: "mine" is held by an entry in
  // this process and "theirs" by the helper, which is still running.
  EXPECT_EQ (dead (), std::vector<std::string>{"left"});

  EntryPtr theirs (strandel_get_recording ("theirs", nullptr));
  ASSERT_TRUE (theirs);
  StrandelTimeVal stop = tv (2013, 500000);
  {
    ExpectLog alive (G_LOG_LEVEL_WARNING, "writer is still running");
    EXPECT_FALSE (strandel_close_dead_recording (theirs.get (), &stop, FALSE));
    EXPECT_FALSE (strandel_close_dead_recording (mine.get (), nullptr, TRUE));
    EXPECT_EQ (alive.count (), 2);
  }
  // COUNT on a column skips NULL, so the second number is how many of the two blocks have a stop.
  // One of two, and no stop on the recording, is the state from before the refused calls.
  EXPECT_EQ (query ("SELECT recording_id, COUNT (*), COUNT (b.stop_us), r.stop_us FROM recordings r"
                    " JOIN blocks b ON b.recording = r.id GROUP BY r.id ORDER BY r.id"),
      (std::vector<std::vector<std::string> >{{"theirs", "2", "1", "NULL"},
          {"mine", "2", "1", "NULL"}, {"left", "2", "1", "NULL"}}))
      << "nothing touched";

  kill_writer (pid);
  // Without the wait in kill_writer the helper might still hold its lock at this point and be
  // missing from the list.
  EXPECT_EQ (dead (), (std::vector<std::string>{"theirs", "left"}));

  // With FALSE the open block is kept and closed at the given time. With TRUE, in the next call,
  // the open block is dropped and no time is given.
  EXPECT_TRUE (strandel_close_dead_recording (theirs.get (), &stop, FALSE));
  EXPECT_TRUE (
      strandel_close_dead_recording (EntryPtr (strandel_get_recording ("left", nullptr)).get (),
          nullptr, TRUE));
  // The stored times are microseconds. In "theirs" the open block and the recording both stop at
  // 2013.5 s. In "left" the block from 210 s on is gone and the recording stops at 210 s, where
  // its remaining block ends. The rows of "mine" have not changed.
  EXPECT_EQ (query ("SELECT recording_id, b.start_us, b.stop_us, r.stop_us FROM recordings r"
                    " JOIN blocks b ON b.recording = r.id ORDER BY r.id, b.id"),
      (std::vector<std::vector<std::string> >{{"theirs", "2000000000", "2010000000", "2013500000"},
          {"theirs", "2010000000", "2013500000", "2013500000"},
          {"mine", "100000000", "110000000", "NULL"}, {"mine", "110000000", "NULL", "NULL"},
          {"left", "200000000", "210000000", "210000000"}}));
  for (const char *suffix : {"", ".mkv"})
    EXPECT_FALSE (
        g_file_test ((std::string (left_file.get ()) + suffix).c_str (), G_FILE_TEST_EXISTS))
        << "the dropped block's files go with it";
  EXPECT_EQ (dead (), std::vector<std::string> ());
  EXPECT_FALSE (strandel_close_dead_recording (theirs.get (), &stop, FALSE))
      << "closed already, quietly: two repairs may race for it";

  // a writer that finishes leaves no lock behind
  StrandelTimeVal end = tv (120);
  // The entry is still held here, so it is the stop time that ends the writer's claim, not the
  // release of the entry.
  EXPECT_TRUE (strandel_set_recording_stop_time (mine.get (), &end));
  GDir *locks = g_dir_open ((disk_path () + "/locks").c_str (), 0, nullptr);
  ASSERT_TRUE (locks);
  // GLib leaves out the entries for the directory itself and its parent, so NULL on the first read
  // means that the directory is empty.
  EXPECT_EQ (g_dir_read_name (locks), nullptr);
  g_dir_close (locks);
}

/* ---- a full disk ---- */

// The storage root on a small filesystem of its own, which the test fills.
// Needs the right to mount (root); skipped elsewhere.
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    if (!disk.mounted ())
      GTEST_SKIP () << "cannot mount a small tmpfs here: " << disk.error ();
    mount_point = disk.path ();
  }
  void fill () { disk.fill (); }
  // Built before SetUp runs, which can then ask whether the mount worked. The filesystem has to
  // hold the database, its log and the reserve before it is filled.
  testutil::SmallDisk disk{"2m"};
  std::string mount_point;
};

TEST_F (FullDiskTest, RecordingIsFinishedAndTheIndexReadWhileTheDiskIsFull)
{
  // The blocks are [1000, 1010), [1010, 1020) and [1020, open). The stop of the last one, at
  // 1027.5 s, is what has to be written when there is no room left.
  StrandelTimeVal t0 = tv (1000), t1 = tv (1010), t2 = tv (1020), stop = tv (1027, 500000);
  {
    EntryPtr entry (strandel_new_recording ("rec", "disk", &t0));
    ASSERT_TRUE (entry);
    EXPECT_TRUE (strandel_add_source (entry.get (), "camera"));
    GStr b1 (strandel_get_new_recording_block (entry.get (), &t0));
    ASSERT_TRUE (b1);
    ASSERT_TRUE (strandel_set_recording_block_stop_time (entry.get (), b1.get (), &t1));
    GStr b2 (strandel_get_new_recording_block (entry.get (), &t1));
    ASSERT_TRUE (b2);
    ASSERT_TRUE (strandel_set_recording_block_stop_time (entry.get (), b2.get (), &t2));
    GStr b3 (strandel_get_new_recording_block (entry.get (), &t2));
    ASSERT_TRUE (b3);

    // the library makes its reserve in the background
    std::string reserve = mount_point + "/disk/index.reserve";
    auto reserve_bytes = [&] {
      GStatBuf st;
      return g_stat (reserve.c_str (), &st) == 0 ? (gint64) st.st_size : 0;
    };
    // The reserve has to be complete before the disk is filled, or there would be no space left to
    // make it. The wait is up to 3 s, and the assertion below wants the exact size of 262144
    // bytes.
    for (int i = 0; i < 300 && reserve_bytes () < 256 * 1024; i++)
      g_usleep (10000);
    ASSERT_EQ (reserve_bytes (), 256 * 1024);

    // the media fills the disk; the recording is still finished
    fill ();
    // The entry goes out of scope right after these two calls, so letting go of the database also
    // happens on the full disk.
    EXPECT_TRUE (strandel_set_recording_block_stop_time (entry.get (), b3.get (), &stop));
    EXPECT_TRUE (strandel_set_recording_stop_time (entry.get (), &stop));
  }

  // nobody has the index open now; reading it needs no room
  for (const char *disk : {"disk", (const char *) nullptr}) {
    EntryPtr entry (strandel_get_recording ("rec", disk));
    ASSERT_TRUE (entry) << (disk ? disk : "any disk");
    StrandelTimeVal s, e;
    ASSERT_TRUE (strandel_get_start_stop_times (entry.get (), &s, &e));
    EXPECT_EQ (e.tv_sec, 1027);
    EXPECT_EQ (e.tv_usec, 500000);
    // In the middle of the second block, so one step leads to the third, whose stop was written on
    // the full disk.
    StrandelTimeVal at = tv (1015);
    StrandelBlockIter *iter =
        strandel_recording_block_iter_new_by_absolute_time (entry.get (), &at);
    ASSERT_NE (iter, nullptr);
    strandel_recording_block_iter_next (entry.get (), iter);
    GStr last (strandel_recording_block_iter_block_id (entry.get (), iter, nullptr));
    ASSERT_TRUE (last);
    ASSERT_TRUE (strandel_get_recording_block_times (entry.get (), last.get (), &s, &e));
    EXPECT_EQ (e.tv_sec, 1027);
    EXPECT_TRUE (strandel_recording_block_iter_is_last (entry.get (), iter));
    strandel_recording_block_iter_free (entry.get (), iter);
  }

  // and so does the tool, in a process of its own
  const char *show = g_getenv ("STRANDEL_SHOW");
  ASSERT_NE (show, nullptr);
  const gchar *argv[] = {show, "rec", "disk", nullptr};
  gchar *out = nullptr, *err = nullptr;
  gint status = -1;
  ASSERT_TRUE (g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
      &out, &err, &status, nullptr));
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << err;
  EXPECT_NE (std::string (out).find ("block 3"), std::string::npos) << out;
  // The tool prints the stop as a UTC date: 1027.5 s after the epoch is 17 minutes and 7.5
  // seconds.
  EXPECT_NE (std::string (out).find ("stop 1970-01-01 00:17:07.500000Z"), std::string::npos) << out;
  g_free (out);
  g_free (err);
}

} // namespace
