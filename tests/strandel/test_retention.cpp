// Retention: the policy, the clean-up that applies it, readers told before
// their block goes, deletions, and the repair of leftovers.
#include "strandel.h"
#include "strandel_list.h"
#include "testutil.h"

#include <glib/gstdio.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using testutil::ExpectLog;

namespace {

const gint64 kDay = 24 * 3600;
// one block file: whole pages, so a file system gets back what it holds
const gsize kBlockBytes = 64 * 1024;

struct EntryDeleter {
  void operator() (StrandelEntry *e) const { g_object_unref (e); }
};
using EntryPtr = std::unique_ptr<StrandelEntry, EntryDeleter>;

StrandelTimeVal
at (gint64 sec)
{
  return StrandelTimeVal{(glong) sec, 0};
}

std::string
helper_path ()
{
  const char *path = g_getenv ("STRANDEL_HELPER");
  return path ? path : testutil::build_path ("tests/strandel/strandel-helper");
}

// A block from @start to @stop (open when @stop is 0) with a file of @bytes.
std::string
add_block (StrandelEntry *entry, gint64 start, gint64 stop, gsize bytes = kBlockBytes)
{
  StrandelTimeVal s = at (start), e = at (stop);
  gchar *id = strandel_get_new_recording_block (entry, &s);
  EXPECT_TRUE (id);
  if (!id)
    return "";
  if (stop) {
    EXPECT_TRUE (strandel_set_recording_block_stop_time (entry, id, &e));
  }
  gchar *name = strandel_get_recording_block_filename (entry, id);
  std::string path = std::string (name) + ".mkv";
  std::string data (bytes, 'x');
  bool written = g_file_set_contents (path.c_str (), data.data (), (gssize) data.size (), nullptr);
  EXPECT_TRUE (written);
  g_free (name);
  std::string result (id);
  g_free (id);
  return result;
}

// What the index and the disk hold: "rec/block" for every row and every file.
struct Holdings {
  std::set<std::string> rows, files;
};

Holdings
holdings (const std::string &disk_folder)
{
  Holdings h;
  sqlite3 *db = nullptr;
  std::string path = disk_folder + "/index.sqlite";
  if (sqlite3_open_v2 (path.c_str (), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2 (db, "SELECT recording, id FROM blocks", -1, &st, nullptr);
    while (st && sqlite3_step (st) == SQLITE_ROW)
      h.rows.insert (std::to_string (sqlite3_column_int64 (st, 0)) + "/"
          + std::to_string (sqlite3_column_int64 (st, 1)));
    sqlite3_finalize (st);
  }
  sqlite3_close (db);
  std::string top = disk_folder + "/recordings";
  GDir *dir = g_dir_open (top.c_str (), 0, nullptr);
  const gchar *rec;
  while (dir && (rec = g_dir_read_name (dir))) {
    GDir *inner = g_dir_open ((top + "/" + rec).c_str (), 0, nullptr);
    const gchar *file;
    while (inner && (file = g_dir_read_name (inner))) {
      std::string name (file);
      h.files.insert (std::string (rec) + "/" + name.substr (0, name.find ('.')));
    }
    if (inner)
      g_dir_close (inner);
  }
  if (dir)
    g_dir_close (dir);
  return h;
}

std::vector<std::string>
recordings (const char *disk = "disk")
{
  std::vector<std::string> ids;
  gchar **list = strandel_list_recordings (disk);
  for (gchar **p = list; p && *p; p++)
    ids.emplace_back (*p);
  g_strfreev (list);
  return ids;
}

gint64
start_of (const char *id)
{
  EntryPtr entry (strandel_get_recording (id, "disk"));
  StrandelTimeVal s, e;
  if (!entry || !strandel_get_start_stop_times (entry.get (), &s, &e))
    return -1;
  return s.tv_sec;
}

void
collect (const StrandelDeletion *d, gpointer data)
{
  auto *out = static_cast<std::vector<std::string> *> (data);
  out->push_back (std::string (d->recording_id) + ":" + (d->block_id ? d->block_id : "-")
      + (d->recording_deleted ? "+" : ""));
}

/* ---- the policy ---- */

// Two recordings on disk "disk": "old", three closed blocks that ended 9, 8
// and 7 days ago; and "new", being written, with three closed blocks that
// ended 4, 3 and 2 days ago and its open block.  Every block file is
// kBlockBytes.  A small file system of its own where mounting is allowed
// (the free-space cases need it).
class RetentionTest : public ::testing::Test {
 protected:
  std::unique_ptr<testutil::SmallDisk> small{new testutil::SmallDisk ("3m")};
  std::unique_ptr<testutil::TempRoot> plain;
  EntryPtr writer;
  std::vector<std::string> old_blocks, new_blocks;
  std::string open_block;
  gint64 now = g_get_real_time () / G_USEC_PER_SEC;

  void SetUp () override
  {
    if (!small->mounted ()) {
      small.reset ();
      plain.reset (new testutil::TempRoot);
    }
    StrandelTimeVal t = at (now - 10 * kDay);
    {
      EntryPtr old (strandel_new_recording ("old", "disk", &t));
      ASSERT_TRUE (old);
      for (int i = 0; i < 3; i++)
        old_blocks.push_back (add_block (old.get (), now - (10 - i) * kDay, now - (9 - i) * kDay));
      StrandelTimeVal stop = at (now - 7 * kDay);
      ASSERT_TRUE (strandel_set_recording_stop_time (old.get (), &stop));
    }
    t = at (now - 5 * kDay);
    writer.reset (strandel_new_recording ("new", "disk", &t));
    ASSERT_TRUE (writer);
    for (int i = 0; i < 3; i++)
      new_blocks.push_back (add_block (writer.get (), now - (5 - i) * kDay, now - (4 - i) * kDay));
    open_block = add_block (writer.get (), now - 2 * kDay, 0);
    // the index makes its reserve in the background: wait for it, so the
    // free space stays put
    std::string reserve = folder () + "/index.reserve";
    ASSERT_TRUE (testutil::wait_until ([&] {
      GStatBuf st;
      return g_stat (reserve.c_str (), &st) == 0 && st.st_size == 256 * 1024;
    }));
  }
  void TearDown () override { writer.reset (); }

  std::string folder () const { return (small ? small->path () : plain->path ()) + "/disk"; }
  // What the file system has free and in all.
  void space (guint64 *available, guint64 *total) const
  {
    struct statvfs st;
    ASSERT_EQ (statvfs (folder ().c_str (), &st), 0);
    *available = (guint64) st.f_bavail * st.f_frsize;
    *total = (guint64) st.f_blocks * st.f_frsize;
  }
  std::string old_at (int i) const { return "old:" + old_blocks[i]; }
  std::string new_at (int i) const { return "new:" + new_blocks[i]; }
};

struct PolicyCase {
  const char *name;
  bool needs_small_disk;
  // the policy, given what the file system has free and in all
  std::function<StrandelRetentionPolicy (guint64 available, guint64 total)> policy;
  // how many blocks go, oldest first: old's three, then new's closed ones
  int deleted;
};

class PolicyTest : public RetentionTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P (PolicyTest, DeletesTheOldestBlocksUntilItHolds)
{
  const PolicyCase &c = GetParam ();
  if (c.needs_small_disk && !small)
    GTEST_SKIP () << "cannot mount a small tmpfs here";
  guint64 available = 0, total = 0;
  space (&available, &total);
  StrandelRetentionPolicy policy = c.policy (available, total);
  ASSERT_TRUE (strandel_set_retention_policy ("disk", &policy));
  StrandelRetentionPolicy read;
  ASSERT_TRUE (strandel_get_retention_policy ("disk", &read));
  EXPECT_EQ (read.min_free_bytes, policy.min_free_bytes);
  EXPECT_EQ (read.min_free_percent, policy.min_free_percent);
  EXPECT_EQ (read.max_bytes, policy.max_bytes);
  EXPECT_EQ (read.max_age_seconds, policy.max_age_seconds);

  std::vector<std::string> expected;
  for (int i = 0; i < c.deleted; i++)
    expected.push_back (i < 3 ? old_at (i) + (i == 2 ? "+" : "") : new_at (i - 3));
  Holdings before = holdings (folder ());

  // a dry run tells what would go and changes nothing
  std::vector<std::string> would;
  EXPECT_TRUE (strandel_cleanup ("disk", TRUE, collect, &would));
  EXPECT_EQ (would, expected);
  Holdings unchanged = holdings (folder ());
  EXPECT_EQ (unchanged.rows, before.rows);
  EXPECT_EQ (unchanged.files, before.files);

  std::vector<std::string> deleted;
  EXPECT_TRUE (strandel_cleanup ("disk", FALSE, collect, &deleted));
  EXPECT_EQ (deleted, expected);
  Holdings after = holdings (folder ());
  EXPECT_EQ (after.rows, after.files) << "every row has its file and every file its row";
  EXPECT_EQ (after.rows.size (), before.rows.size () - (size_t) c.deleted);

  // an older recording goes whole before a newer one loses a block; a
  // recording that lost its first blocks starts at its new first one
  std::vector<std::string> whole{"old", "new"}, newer{"new"};
  EXPECT_EQ (recordings (), c.deleted >= 3 ? newer : whole);
  if (c.deleted > 0 && c.deleted < 3) {
    EXPECT_EQ (start_of ("old"), now - (10 - c.deleted) * kDay);
  }
  EXPECT_EQ (start_of ("new"), now - (5 - MAX (c.deleted - 3, 0)) * kDay);
  if (c.deleted > 3) {
    // positions count from the new first block
    EntryPtr entry (strandel_get_recording ("new", "disk"));
    StrandelBlockIter *iter =
        strandel_recording_block_iter_new_by_relative_time (entry.get (), 0, 0);
    gint pos = -1;
    gchar *id = strandel_recording_block_iter_block_id (entry.get (), iter, &pos);
    EXPECT_STREQ (id, new_blocks[c.deleted - 3].c_str ());
    EXPECT_EQ (pos, 0);
    g_free (id);
    strandel_recording_block_iter_free (entry.get (), iter);
  }
  // applied again, it has nothing more to do (where the free space is not
  // the limit: the index's own writes took some of what went)
  if (c.needs_small_disk)
    return;
  std::vector<std::string> again;
  EXPECT_TRUE (strandel_cleanup ("disk", FALSE, collect, &again));
  EXPECT_TRUE (again.empty ());
}

StrandelRetentionPolicy
make (guint64 free_bytes, guint percent, guint64 max_bytes, guint64 age)
{
  return StrandelRetentionPolicy{free_bytes, percent, max_bytes, age};
}

// The disk's block files in all: seven of them.
const guint64 kAll = 7 * kBlockBytes;

INSTANTIATE_TEST_SUITE_P (Retention, PolicyTest,
    ::testing::Values (PolicyCase{"nothing_set", false,
                           [] (guint64, guint64) { return make (0, 0, 0, 0); }, 0},
        PolicyCase{"met_already", true,
            [] (guint64 a, guint64) { return make (a / 2, 0, kAll, 365 * kDay); }, 0},
        PolicyCase{"free_bytes", true,
            [] (guint64 a, guint64) {
              return make (a + 2 * kBlockBytes + kBlockBytes / 2, 0, 0, 0);
            },
            3},
        // a share whose floor lies 2.25 to 2.73 blocks above what is free
        // (a percent of 3 MiB is under half a block): three go
        PolicyCase{"free_percent", true,
            [] (guint64 a, guint64 t) {
              guint64 percent = (a + 2 * kBlockBytes + kBlockBytes / 4) * 100 / t + 1;
              return make (0, (guint) percent, 0, 0);
            },
            3},
        PolicyCase{"total_bytes", false,
            [] (guint64, guint64) { return make (0, 0, kAll - 2 * kBlockBytes - 1, 0); }, 3},
        PolicyCase{"age", false, [] (guint64, guint64) { return make (0, 0, 0, 7 * kDay + 3600); },
            2},
        PolicyCase{"age_reaches_the_recording_being_written", false,
            [] (guint64, guint64) { return make (0, 0, 0, 3 * kDay + 3600); }, 4},
        // the age wants two, the size three: the size wins
        PolicyCase{"age_and_total_bytes", false,
            [] (guint64, guint64) {
              return make (0, 0, kAll - 2 * kBlockBytes - 1, 7 * kDay + 3600);
            },
            3},
        // the size wants one, the age four
        PolicyCase{"total_bytes_and_age", false,
            [] (guint64, guint64) { return make (0, 0, kAll - 1, 3 * kDay + 3600); }, 4},
        PolicyCase{"free_bytes_and_total_bytes", true,
            [] (guint64 a, guint64) {
              return make (a + kBlockBytes / 2, 0, kAll - 4 * kBlockBytes, 0);
            },
            4},
        PolicyCase{"all_four", true,
            [] (guint64 a, guint64 t) {
              return make (a + 4 * kBlockBytes + 1, (guint) (a * 100 / t), kAll - 1,
                  8 * kDay + 3600);
            },
            5}),
    [] (const ::testing::TestParamInfo<PolicyCase> &info) {
      return std::string (info.param.name);
    });

} // namespace

namespace {

/* ---- writers and readers ---- */

struct Stops {
  std::mutex lock;
  std::vector<std::string> reasons;
  // whether the block file was still there when the stop came
  std::vector<bool> file_there;
  std::string watched_file;
  bool let_go = true;
};

void
on_stop (StrandelEntry *entry, const gchar *reason, gpointer data)
{
  auto *stops = static_cast<Stops *> (data);
  std::lock_guard<std::mutex> guard (stops->lock);
  stops->reasons.emplace_back (reason);
  stops->file_there.push_back (stops->watched_file.empty ()
      || g_file_test (stops->watched_file.c_str (), G_FILE_TEST_EXISTS));
  if (stops->let_go)
    strandel_release_block (entry);
}

size_t
stop_count (Stops &stops)
{
  std::lock_guard<std::mutex> guard (stops.lock);
  return stops.reasons.size ();
}

std::string
block_file (StrandelEntry *entry, const std::string &block)
{
  gchar *name = strandel_get_recording_block_filename (entry, block.c_str ());
  std::string path = std::string (name ? name : "") + ".mkv";
  g_free (name);
  return path;
}

} // namespace

// The readers of a block that goes are told first, and only they: neither
// the recording's writer nor a reader of another block hears of it.  One
// that lets go is not waited for; one that does not gets about a second.
TEST_F (RetentionTest, ReadersOfABlockAreToldBeforeItGoes)
{
  Stops writer_stops, reader_stops, other_stops;
  guint writer_reg = strandel_add_recording_entry_stop_recording_callback (writer.get (), on_stop,
      &writer_stops, nullptr);
  EntryPtr reader (strandel_get_recording ("new", "disk"));
  EntryPtr other (strandel_get_recording ("new", "disk"));
  ASSERT_TRUE (reader && other);
  reader_stops.watched_file = block_file (reader.get (), new_blocks[0]);
  guint reader_reg = strandel_add_recording_entry_stop_recording_callback (reader.get (), on_stop,
      &reader_stops, nullptr);
  guint other_reg = strandel_add_recording_entry_stop_recording_callback (other.get (), on_stop,
      &other_stops, nullptr);
  ASSERT_TRUE (strandel_hold_block (reader.get (), new_blocks[0].c_str ()));
  ASSERT_TRUE (strandel_hold_block (other.get (), new_blocks[1].c_str ()));

  // the age takes old's blocks and new's first
  StrandelRetentionPolicy policy{0, 0, 0, (guint64) (3 * kDay + 3600)};
  ASSERT_TRUE (strandel_set_retention_policy ("disk", &policy));
  gint64 t0 = g_get_monotonic_time ();
  std::vector<std::string> deleted;
  EXPECT_TRUE (strandel_cleanup ("disk", FALSE, collect, &deleted));
  EXPECT_LT (g_get_monotonic_time () - t0, G_USEC_PER_SEC)
      << "a reader that let go is not waited for";
  EXPECT_EQ (deleted.size (), 4u);
  {
    std::lock_guard<std::mutex> guard (reader_stops.lock);
    EXPECT_EQ (reader_stops.reasons, (std::vector<std::string>{"immediate"}));
    EXPECT_EQ (reader_stops.file_there, (std::vector<bool>{true}));
  }
  EXPECT_FALSE (g_file_test (reader_stops.watched_file.c_str (), G_FILE_TEST_EXISTS));
  // a block that is gone cannot be held again
  EXPECT_FALSE (strandel_hold_block (reader.get (), new_blocks[0].c_str ()));

  // a reader that does not let go holds the clean-up up for about a second
  other_stops.let_go = false;
  policy = StrandelRetentionPolicy{0, 0, 0, (guint64) (2 * kDay + 3600)};
  ASSERT_TRUE (strandel_set_retention_policy ("disk", &policy));
  t0 = g_get_monotonic_time ();
  deleted.clear ();
  EXPECT_TRUE (strandel_cleanup ("disk", FALSE, collect, &deleted));
  gint64 took = g_get_monotonic_time () - t0;
  EXPECT_GE (took, G_USEC_PER_SEC * 9 / 10);
  EXPECT_LT (took, 5 * G_USEC_PER_SEC);
  EXPECT_EQ (deleted, (std::vector<std::string>{new_at (1)}));
  EXPECT_EQ (stop_count (other_stops), 1u);

  EXPECT_EQ (stop_count (writer_stops), 0u) << "the writer is never told of a reader's block";
  strandel_remove_recording_entry_stop_recording_callback (writer.get (), writer_reg);
  strandel_remove_recording_entry_stop_recording_callback (reader.get (), reader_reg);
  strandel_remove_recording_entry_stop_recording_callback (other.get (), other_reg);
}

// The block being written is never deleted; when nothing else is left to
// free, its recording is asked to stop with "error", and a clean-up on the
// library's thread says when it is done.
TEST_F (RetentionTest, RecordingBeingWrittenIsStoppedOnlyWhenNothingElseIsLeft)
{
  Stops stops;
  guint reg = strandel_add_recording_entry_stop_recording_callback (writer.get (), on_stop, &stops,
      nullptr);
  StrandelRetentionPolicy policy{0, 0, 1, 0};
  ASSERT_TRUE (strandel_set_retention_policy ("disk", &policy));
  ExpectLog short_of (G_LOG_LEVEL_WARNING, "asking recording \"new\", which is being written");
  struct Done {
    std::atomic<int> calls{0};
    std::atomic<bool> ok{true};
  } done;
  strandel_cleanup_async (
      "disk",
      [] (gboolean ok, gpointer data) {
        static_cast<Done *> (data)->ok = ok;
        static_cast<Done *> (data)->calls++;
      },
      &done);
  strandel_cleanup_async_wait ();
  EXPECT_EQ (done.calls.load (), 1);
  EXPECT_FALSE (done.ok.load ());
  EXPECT_EQ (short_of.count (), 1);
  Holdings left = holdings (folder ());
  EXPECT_EQ (left.rows, left.files);
  EXPECT_EQ (left.rows.size (), 1u) << "the open block stays";
  EXPECT_TRUE (testutil::wait_until ([&] { return stop_count (stops) > 0; }));
  {
    std::lock_guard<std::mutex> guard (stops.lock);
    EXPECT_EQ (stops.reasons, (std::vector<std::string>{"error"}));
  }
  strandel_remove_recording_entry_stop_recording_callback (writer.get (), reg);
}

// On a disk that is full to the last byte the clean-up still gets its
// deletions in (the index's reserve takes them) and gives the room back.
TEST_F (RetentionTest, CleanupFreesAFullDisk)
{
  if (!small)
    GTEST_SKIP () << "cannot mount a small tmpfs here";
  StrandelRetentionPolicy policy{2 * kBlockBytes, 0, 0, 0};
  ASSERT_TRUE (strandel_set_retention_policy ("disk", &policy));
  small->fill ();
  EXPECT_TRUE (strandel_disk_is_under_floor ("disk"));
  std::vector<std::string> deleted;
  EXPECT_TRUE (strandel_cleanup ("disk", FALSE, collect, &deleted));
  EXPECT_EQ (deleted, (std::vector<std::string>{old_at (0), old_at (1)}));
  Holdings left = holdings (folder ());
  EXPECT_EQ (left.rows, left.files);
  guint64 available = 0, total = 0;
  space (&available, &total);
  // the reserve came back first, or will with the next checkpoint
  EXPECT_GE (available + 256 * 1024, 2 * kBlockBytes);
}

TEST_F (RetentionTest, RecordingsAreDeletedByIdOrByTime)
{
  {
    ExpectLog refused (G_LOG_LEVEL_WARNING, "is being written");
    EXPECT_FALSE (strandel_delete_recording ("new", nullptr, nullptr, nullptr));
    EXPECT_EQ (refused.count (), 1);
  }
  std::vector<std::string> deleted;
  // before a time: only recordings that ended before it
  StrandelTimeVal before = at (now);
  EXPECT_EQ (strandel_delete_recordings_before ("disk", &before, collect, &deleted), 1);
  EXPECT_EQ (deleted, (std::vector<std::string>{old_at (0), old_at (1), old_at (2) + "+"}));
  deleted.clear ();
  EXPECT_EQ (recordings (), (std::vector<std::string>{"new"}));
  Holdings left = holdings (folder ());
  EXPECT_EQ (left.rows, left.files);
  EXPECT_EQ (left.rows.size (), 4u);
  EXPECT_FALSE (g_file_test ((folder () + "/recordings/1").c_str (), G_FILE_TEST_EXISTS));

  writer.reset (); // a writer that is gone: its recording may go
  EXPECT_TRUE (strandel_delete_recording ("new", "disk", collect, &deleted));
  EXPECT_EQ (deleted,
      (std::vector<std::string>{new_at (0), new_at (1), new_at (2), "new:" + open_block + "+"}));
  EXPECT_TRUE (recordings ().empty ());
  left = holdings (folder ());
  EXPECT_TRUE (left.rows.empty () && left.files.empty ());
}

/* ---- crashes and leftovers ---- */

class LeftoverTest : public ::testing::Test {
 protected:
  testutil::TempRoot root;
  std::string folder () const { return root.path () + "/disk"; }

  // A finished recording of @n closed blocks of a second each from @t0 on;
  // their ids.
  std::vector<std::string> record (const char *id, gint64 t0, int n, gsize bytes = 1024)
  {
    std::vector<std::string> blocks;
    StrandelTimeVal start = at (t0), stop = at (t0 + n);
    EntryPtr entry (strandel_new_recording (id, "disk", &start));
    EXPECT_TRUE (entry);
    if (!entry)
      return blocks;
    for (int i = 0; i < n; i++)
      blocks.push_back (add_block (entry.get (), t0 + i, t0 + i + 1, bytes));
    EXPECT_TRUE (strandel_set_recording_stop_time (entry.get (), &stop));
    return blocks;
  }
};

// A clean-up killed at any moment leaves no row without its file; the next
// one removes what the killed one left.
TEST_F (LeftoverTest, CleanupKilledAtRandomMomentsLeavesNoRowWithoutItsFile)
{
  StrandelRetentionPolicy policy{0, 0, 1, 0};
  ASSERT_TRUE (strandel_set_retention_policy ("disk", &policy));
  std::mt19937 random (20261225);
  std::string helper = helper_path ();
  for (int round = 0; round < 10; round++) {
    std::string id = "r" + std::to_string (round);
    record (id.c_str (), 1000 + round * 1000, 120);
    const gchar *argv[] = {helper.c_str (), "cleanup", "disk", nullptr};
    GPid pid;
    ASSERT_TRUE (g_spawn_async (nullptr, (gchar **) argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
        nullptr, nullptr, &pid, nullptr));
    g_usleep (std::uniform_int_distribution<gulong> (0, 120000) (random));
    kill (pid, SIGKILL);
    waitpid (pid, nullptr, 0);
    g_spawn_close_pid (pid);
    Holdings h = holdings (folder ());
    for (const std::string &row : h.rows)
      EXPECT_TRUE (h.files.count (row)) << "round " << round << ": row " << row << " lost its file";
  }
  // the next clean-up finishes the job: nothing is left on either side
  ASSERT_TRUE (strandel_cleanup ("disk", FALSE, nullptr, nullptr));
  Holdings h = holdings (folder ());
  EXPECT_TRUE (h.rows.empty ());
  EXPECT_TRUE (h.files.empty ());
  EXPECT_TRUE (recordings ().empty ());
}

struct Leftovers {
  std::vector<std::string> seen;
};

void
on_leftover (StrandelLeftover kind, const gchar *rec, const gchar *block, const gchar *path,
    gpointer data)
{
  const char *names[] = {"row", "file", "recording"};
  std::string text =
      std::string (names[kind]) + " " + (rec ? rec : "-") + ":" + (block ? block : "-");
  if (path) {
    gchar *base = g_path_get_basename (path);
    text += std::string (" ") + base;
    g_free (base);
  }
  static_cast<Leftovers *> (data)->seen.push_back (text);
}

// Block files removed by hand, files no row names, a recording whose every
// file went: the repair puts index and disk back in step and leaves alone
// what the library never makes.
TEST_F (LeftoverTest, RepairDropsRowsWithoutFilesAndFilesWithoutRows)
{
  std::vector<std::string> blocks = record ("r", 1000, 5);
  std::vector<std::string> lone = record ("lone", 2000, 1);
  std::string rec_folder = folder () + "/recordings/1";
  for (int i : {0, 2, 4})
    ASSERT_EQ (g_unlink ((rec_folder + "/" + blocks[i] + ".mkv").c_str ()), 0);
  // a thumbnail left of a removed block does not stand for its file
  std::string thumb = rec_folder + "/" + blocks[2] + ".thumb.jpg";
  ASSERT_TRUE (g_file_set_contents (thumb.c_str (), "x", 1, nullptr));
  ASSERT_EQ (g_unlink ((folder () + "/recordings/2/" + lone[0] + ".mkv").c_str ()), 0);
  ASSERT_TRUE (g_file_set_contents ((rec_folder + "/999.mkv").c_str (), "x", 1, nullptr));
  ASSERT_TRUE (g_file_set_contents ((rec_folder + "/notes.txt").c_str (), "x", 1, nullptr));
  ASSERT_EQ (g_mkdir ((folder () + "/recordings/77").c_str (), 0755), 0);
  ASSERT_TRUE (g_file_set_contents ((folder () + "/recordings/77/5").c_str (), "x", 1, nullptr));

  Leftovers found;
  EXPECT_EQ (strandel_repair_leftovers ("disk", on_leftover, &found), 7);
  std::vector<std::string> expected{
      "row r:" + blocks[0],
      "row r:" + blocks[2],
      "row r:" + blocks[4],
      "row lone:" + lone[0],
      "recording lone:-",
      "file r:999 999.mkv",
      "file -:5 5",
  };
  std::sort (found.seen.begin (), found.seen.end ());
  std::sort (expected.begin (), expected.end ());
  EXPECT_EQ (found.seen, expected);
  EXPECT_EQ (recordings (), (std::vector<std::string>{"r"}));
  EXPECT_EQ (start_of ("r"), 1001) << "the recording starts at its first block left";
  EXPECT_TRUE (g_file_test ((rec_folder + "/notes.txt").c_str (), G_FILE_TEST_EXISTS));
  EXPECT_FALSE (g_file_test (thumb.c_str (), G_FILE_TEST_EXISTS)) << "gone with its block";
  EXPECT_FALSE (g_file_test ((folder () + "/recordings/77").c_str (), G_FILE_TEST_EXISTS));
  Holdings h = holdings (folder ());
  h.files.erase ("1/notes");
  EXPECT_EQ (h.rows, h.files);
  // and a second repair finds nothing
  EXPECT_EQ (strandel_repair_leftovers ("disk", nullptr, nullptr), 0);
}
