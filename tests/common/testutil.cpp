/*
 * Supports the test programs with a throwaway STRANDEL_ROOT, checks on GLib and GStreamer logs,
 * bus and pad helpers, time-bounded calls and a common main. main installs writer before the tests
 * run; from then on a GLib warning or critical fails the running test unless a live ExpectLog
 * matches it. Expectations and log captures are locked, because messages may arrive on streaming
 * threads. The root is passed through the environment, which the whole process shares, so nested
 * roots must end in reverse order of their creation.
 */
#include "testutil.h"

#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace testutil {

TempRoot::TempRoot ()
{
  GError *error = nullptr;
  gchar *dir = g_dir_make_tmp ("strandel-test-XXXXXX", &error);
  if (!dir) {
    ADD_FAILURE () << "cannot make a temporary folder: " << error->message;
    g_clear_error (&error);
    return;
  }
  path_ = dir;
  g_free (dir);
  // The old value is copied before g_setenv replaces it, since the pointer g_getenv returns may
  // not survive the change.
  const char *prev = g_getenv ("STRANDEL_ROOT");
  if (prev) {
    had_previous_ = true;
    previous_ = prev;
  }
  g_setenv ("STRANDEL_ROOT", path_.c_str (), TRUE);
}

namespace {
// Process-wide: a hook stays registered and runs at the end of every later TempRoot, in order of
// registration.
std::vector<void (*) (void)> root_end_hooks;
}

void
add_root_end_hook (void (*hook) (void))
{
  root_end_hooks.push_back (hook);
}

TempRoot::~TempRoot ()
{
  // Hooks go first, while STRANDEL_ROOT and the folder are still there, so background work they
  // wait for ends against this root and not the restored one.
  for (auto hook : root_end_hooks)
    hook ();
  if (had_previous_)
    g_setenv ("STRANDEL_ROOT", previous_.c_str (), TRUE);
  else
    g_unsetenv ("STRANDEL_ROOT");
  // path_ is empty when the folder could not be made. Setting TESTUTIL_KEEP_ROOT leaves the tree
  // on disk for inspection.
  if (!path_.empty () && !g_getenv ("TESTUTIL_KEEP_ROOT"))
    remove_tree (path_);
}

void
remove_tree (const std::string &path)
{
  GDir *dir = g_dir_open (path.c_str (), 0, nullptr);
  if (dir) {
    const gchar *name;
    while ((name = g_dir_read_name (dir))) {
      std::string child = path + G_DIR_SEPARATOR_S + name;
      // G_FILE_TEST_IS_DIR follows symlinks, so a link to a folder is told apart and merely
      // unlinked; recursing would empty its target.
      if (g_file_test (child.c_str (), G_FILE_TEST_IS_DIR)
          && !g_file_test (child.c_str (), G_FILE_TEST_IS_SYMLINK))
        remove_tree (child);
      else
        g_unlink (child.c_str ());
    }
    g_dir_close (dir);
  }
  g_rmdir (path.c_str ());
}

/* ---- GLib log expectations ---- */

namespace {

struct Expectation {
  GLogLevelFlags level;
  std::string substring;
  // Guarded by expect_mutex, as is the list of expectations.
  int count = 0;
};

std::mutex expect_mutex;
std::vector<Expectation *> expectations;

// In GLib a critical is 8 and a warning 16: an expectation of a warning also accepts a critical,
// but one of a critical does not accept a warning.
bool
level_at_least (GLogLevelFlags msg, GLogLevelFlags wanted)
{
  /* lower flag bits are more severe */
  return (msg & G_LOG_LEVEL_MASK) <= (wanted & G_LOG_LEVEL_MASK);
}

GLogWriterOutput
writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  // Other levels go straight to the default writer and never touch the expectations.
  if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) {
    const char *message = "";
    const char *domain = "";
    for (gsize i = 0; i < n_fields; i++) {
      if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
        message = (const char *) fields[i].value;
      else if (g_strcmp0 (fields[i].key, "GLIB_DOMAIN") == 0)
        domain = (const char *) fields[i].value;
    }
    {
      std::lock_guard<std::mutex> guard (expect_mutex);
      // Searched from the newest, so an inner ExpectLog wins over an outer one with the same text,
      // and a message counts for one expectation only.
      for (auto it = expectations.rbegin (); it != expectations.rend (); ++it) {
        Expectation *e = *it;
        if (level_at_least (level, e->level)
            && std::string (message).find (e->substring) != std::string::npos) {
          e->count++;
          // An expected message is swallowed here and not printed.
          return G_LOG_WRITER_HANDLED;
        }
      }
    }
    // Reached with expect_mutex already released, so reporting the failure does not hold up other
    // threads that log.
    ADD_FAILURE () << "unexpected " << ((level & G_LOG_LEVEL_CRITICAL) ? "critical" : "warning")
                   << " (" << domain << "): " << message;
  }
  return g_log_writer_default (level, fields, n_fields, nullptr);
}

} // namespace

struct ExpectLog::Impl {
  Expectation e;
};

ExpectLog::ExpectLog (GLogLevelFlags level, std::string substring) : impl_ (new Impl)
{
  impl_->e.level = level;
  impl_->e.substring = std::move (substring);
  std::lock_guard<std::mutex> guard (expect_mutex);
  // The list borrows a pointer into the heap-allocated Impl, which stays valid until the
  // destructor takes it out.
  expectations.push_back (&impl_->e);
}

ExpectLog::~ExpectLog ()
{
  {
    // Unlisted under the lock before the delete, so a writer on another thread has either finished
    // with the expectation or no longer finds it.
    std::lock_guard<std::mutex> guard (expect_mutex);
    expectations.erase (std::remove (expectations.begin (), expectations.end (), &impl_->e),
        expectations.end ());
  }
  delete impl_;
}

int
ExpectLog::count () const
{
  std::lock_guard<std::mutex> guard (expect_mutex);
  return impl_->e.count;
}

/* ---- GStreamer log capture ---- */

struct GstLogCapture::Impl {
  std::string category;
  GstDebugLevel level;
  GstDebugLevel previous_threshold;
  mutable std::mutex mutex;
  std::vector<std::string> messages;
  bool retired = false;
};

static void
capture_log (GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *, gint,
    GObject *, GstDebugMessage *message, gpointer user_data)
{
  auto *impl = static_cast<GstLogCapture::Impl *> (user_data);
  // GStreamer calls this for every category. Higher levels are more verbose: a capture at WARNING
  // (2) keeps ERROR (1) and drops INFO (4).
  if (impl->category != gst_debug_category_get_name (category) || level > impl->level)
    return;
  const gchar *text = gst_debug_message_get (message);
  std::lock_guard<std::mutex> guard (impl->mutex);
  if (!impl->retired)
    impl->messages.emplace_back (text ? text : "");
}

GstLogCapture::GstLogCapture (const char *category, GstDebugLevel level) : impl_ (new Impl)
{
  impl_->category = category;
  impl_->level = level;
  impl_->previous_threshold = gst_debug_get_default_threshold ();
  // The threshold is checked before log functions are called, so without these two calls the
  // messages wanted may never reach capture_log.
  gst_debug_set_active (TRUE);
  gst_debug_set_threshold_for_name (category, level);
  gst_debug_add_log_function (capture_log, impl_, nullptr);
}

GstLogCapture::~GstLogCapture ()
{
  gst_debug_remove_log_function_by_data (impl_);
  gst_debug_unset_threshold_for_name (impl_->category.c_str ());
  // A streaming thread may still be inside capture_log after the removal
  // (GStreamer does not wait for calls in flight), so the capture is
  // retired rather than freed; the few a test process makes live on.
  static std::mutex retired_mutex;
  static auto *retired = new std::vector<Impl *>; // outlives exit-time destructors too
  {
    // The same lock as in capture_log: a call still in flight either adds its text before the
    // clear or sees retired and adds nothing.
    std::lock_guard<std::mutex> guard (impl_->mutex);
    impl_->retired = true;
    impl_->messages.clear ();
  }
  std::lock_guard<std::mutex> guard (retired_mutex);
  retired->push_back (impl_);
}

std::vector<std::string>
GstLogCapture::messages () const
{
  std::lock_guard<std::mutex> guard (impl_->mutex);
  return impl_->messages;
}

int
GstLogCapture::count (const std::string &substring) const
{
  std::lock_guard<std::mutex> guard (impl_->mutex);
  return (int) std::count_if (impl_->messages.begin (), impl_->messages.end (),
      [&] (const std::string &m) { return m.find (substring) != std::string::npos; });
}

void
GstLogCapture::clear ()
{
  std::lock_guard<std::mutex> guard (impl_->mutex);
  impl_->messages.clear ();
}

/* ---- bus ---- */

GstMessage *
wait_for_message (GstElement *element, GstMessageType types, GstClockTime timeout)
{
  GstBus *bus = gst_element_get_bus (element);
  // Messages of other types met on the way are dropped from the bus. The result is null on
  // timeout; otherwise the caller owns it.
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, timeout, types);
  gst_object_unref (bus);
  return msg;
}

std::vector<GstMessage *>
run_until_eos (GstElement *element, GstMessageType keep, GstClockTime timeout)
{
  std::vector<GstMessage *> seen;
  GstBus *bus = gst_element_get_bus (element);
  // One deadline covers the whole run, so a steady stream of messages cannot extend it.
  gint64 deadline = g_get_monotonic_time () + (gint64) (timeout / GST_USECOND);
  for (;;) {
    gint64 left = deadline - g_get_monotonic_time ();
    if (left <= 0) {
      ADD_FAILURE () << "no EOS or error within " << GST_TIME_AS_SECONDS (timeout) << " s";
      break;
    }
    GstMessage *msg = gst_bus_timed_pop (bus, (GstClockTime) left * GST_USECOND);
    // Nothing arrived in the time left; the next round finds the deadline passed and reports it.
    if (!msg)
      continue;
    GstMessageType type = GST_MESSAGE_TYPE (msg);
    bool last = type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR;
    // The closing EOS or error is kept whatever the mask says, so after a run that ended in time
    // it is the last element. The caller releases the list with free_messages.
    if (last || (type & keep))
      seen.push_back (msg);
    else
      gst_message_unref (msg);
    if (last)
      break;
  }
  gst_object_unref (bus);
  return seen;
}

void
free_messages (std::vector<GstMessage *> &messages)
{
  for (GstMessage *m : messages)
    gst_message_unref (m);
  messages.clear ();
}

std::string
build_path (const std::string &relative)
{
  const char *root = g_getenv ("TESTUTIL_BUILD_ROOT");
  return std::string (root ? root : ".") + G_DIR_SEPARATOR_S + relative;
}

/* ---- objects, polls and bounded calls ---- */

Weak::Weak (gpointer object) : object_ (object)
{
  if (object)
    g_object_weak_ref (G_OBJECT (object), gone, this);
}

Weak::~Weak ()
{
  // A null object_ means it was never set or gone has run; there is then no weak reference left to
  // take back.
  if (gpointer object = object_.load ())
    g_object_weak_unref (G_OBJECT (object), gone, this);
}

void
Weak::gone (gpointer data, GObject *)
{
  static_cast<Weak *> (data)->object_ = nullptr;
}

// Returns the exit code, or -1 with a test failure when the program cannot start or is ended by a
// signal. args needs at least the program name. A null out or err leaves that stream connected to
// the test's own.
int
run_program (const std::vector<std::string> &args, std::string *out, std::string *err)
{
  std::vector<gchar *> argv;
  for (const std::string &a : args)
    argv.push_back ((gchar *) a.c_str ());
  argv.push_back (nullptr);
  gchar *o = nullptr, *e = nullptr;
  gint status = -1;
  GError *error = nullptr;
  if (!g_spawn_sync (nullptr, argv.data (), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
          out ? &o : nullptr, err ? &e : nullptr, &status, &error)) {
    ADD_FAILURE () << "cannot run " << args[0] << ": " << error->message;
    g_error_free (error);
    return -1;
  }
  if (out)
    *out = o ? o : "";
  if (err)
    *err = e ? e : "";
  g_free (o);
  g_free (e);
  if (!WIFEXITED (status)) {
    ADD_FAILURE () << args[0] << " did not exit normally";
    return -1;
  }
  return WEXITSTATUS (status);
}

SmallDisk::SmallDisk (const char *size)
{
  mount_point_ = outer_.path () + "/small";
  if (g_mkdir (mount_point_.c_str (), 0755) != 0) {
    error_ = g_strerror (errno);
    return;
  }
  std::string options = std::string ("size=") + size;
  // Mounting needs privileges the test may lack, so a failure is kept in error_ and does not fail
  // the test here.
  if (mount ("tmpfs", mount_point_.c_str (), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str ())
      != 0) {
    error_ = g_strerror (errno);
    return;
  }
  mounted_ = true;
  // Only a successful mount redirects the root to the small disk.
  g_setenv ("STRANDEL_ROOT", mount_point_.c_str (), TRUE);
}

SmallDisk::~SmallDisk ()
{
  if (mounted_)
    umount2 (mount_point_.c_str (), MNT_DETACH);
}

void
SmallDisk::fill ()
{
  int fd = open ((mount_point_ + "/filler").c_str (), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE (fd, 0);
  // Writes blocks of 4096 bytes until one fails or comes up short, then halves the size down to 1,
  // so the last free bytes go too.
  std::vector<char> chunk (4096, 1);
  for (size_t size = chunk.size (); size > 0; size /= 2)
    while (write (fd, chunk.data (), size) == (ssize_t) size) {
    }
  close (fd);
  // A new file needs a page of its own on tmpfs, so even one byte must fail with ENOSPC.
  int probe = open ((mount_point_ + "/probe").c_str (), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE (probe, 0);
  errno = 0;
  EXPECT_EQ (write (probe, "x", 1), -1) << "the disk is full";
  EXPECT_EQ (errno, ENOSPC);
  close (probe);
}

Feed::Feed (GstElement *element, const char *name, const char *caps)
{
  pad = gst_pad_new ((std::string ("feed_") + name).c_str (), GST_PAD_SRC);
  gst_pad_set_active (pad, TRUE);
  GstPad *sink = gst_element_request_pad_simple (element, name);
  EXPECT_NE (sink, nullptr) << name;
  if (!sink)
    return;
  EXPECT_EQ (gst_pad_link (pad, sink), GST_PAD_LINK_OK);
  gst_object_unref (sink);
  // Without caps the pad is only linked, and the test sends its own events.
  if (!caps)
    return;
  // GStreamer wants stream-start, caps and segment in this order before the first buffer.
  gst_pad_push_event (pad, gst_event_new_stream_start (name));
  GstCaps *c = gst_caps_from_string (caps);
  gst_pad_push_event (pad, gst_event_new_caps (c));
  gst_caps_unref (c);
  push_segment ();
}

Feed::~Feed ()
{
  gst_pad_set_active (pad, FALSE);
  gst_object_unref (pad);
}

void
Feed::push_segment ()
{
  // The default time segment starts at 0 with rate 1, so a buffer's running time equals its pts.
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  gst_pad_push_event (pad, gst_event_new_segment (&segment));
}

// The push may block in the element, so it gets its own thread. The caller must join it, and keep
// the Feed and the flag alive until then.
std::thread
Feed::push (GstClockTime pts, std::atomic<bool> *returned, bool last)
{
  return std::thread ([this, pts, returned, last] {
    GstBuffer *buffer = gst_buffer_new_allocate (nullptr, 64, nullptr);
    gst_buffer_memset (buffer, 0, 0, 64);
    GST_BUFFER_PTS (buffer) = pts;
    GST_BUFFER_DURATION (buffer) = 100 * GST_MSECOND;
    // Takes over the buffer. The flag below is set whatever the flow result and before any EOS, so
    // it tells only that the push came back.
    gst_pad_push (pad, buffer);
    *returned = true;
    if (last)
      gst_pad_push_event (pad, gst_event_new_eos ());
  });
}

bool
have_elements (const std::vector<const char *> &names, std::string *missing)
{
  for (const char *n : names) {
    GstElementFactory *f = gst_element_factory_find (n);
    if (!f) {
      if (missing)
        *missing = n;
      return false;
    }
    gst_object_unref (f);
  }
  return true;
}

bool
have_program (const char *program)
{
  gchar *path = g_find_program_in_path (program);
  g_free (path);
  return path != nullptr;
}

// The condition is tested before the clock, so it is checked at least once even with a zero
// timeout. It runs in the calling thread, about every 2 ms.
bool
wait_until (const std::function<bool ()> &done, GstClockTime timeout)
{
  gint64 deadline = g_get_monotonic_time () + (gint64) (timeout / GST_USECOND);
  while (!done ()) {
    if (g_get_monotonic_time () > deadline)
      return false;
    g_usleep (2000);
  }
  return true;
}

bool
run_within (std::function<void ()> work, GstClockTime timeout)
{
  struct Done {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
  };
  // Shared with the worker: after a timeout the caller returns while the detached thread may still
  // run and later set done. Whatever work captures must outlive it in the same way.
  auto done = std::make_shared<Done> ();
  std::thread ([work = std::move (work), done] {
    work ();
    std::lock_guard<std::mutex> guard (done->mutex);
    done->done = true;
    done->cond.notify_all ();
  }).detach ();
  std::unique_lock<std::mutex> lock (done->mutex);
  return done->cond.wait_for (lock, std::chrono::microseconds (timeout / GST_USECOND),
      [&] { return done->done; });
}

bool
set_state_within (GstElement *element, GstState state, GstClockTime timeout)
{
  // This reference belongs to the worker, which drops it after the state change, so the element
  // survives a caller that gave up. True means the call returned, not that the change succeeded.
  gst_object_ref (element);
  return run_within (
      [element, state] {
        gst_element_set_state (element, state);
        gst_object_unref (element);
      },
      timeout);
}

} // namespace testutil

/* One main for every test program: GStreamer up, our log writer in place. */
int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  /* GStreamer starts threads; re-executing is the safe way to die */
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  // Set before gst_init so that warnings during start-up are checked too; GLib allows a writer to
  // be set only once per process.
  g_log_set_writer_func (testutil::writer, nullptr, nullptr);
  gst_init (&argc, &argv);
  /* keep test output readable unless the developer asked for debug logs */
  if (!g_getenv ("GST_DEBUG"))
    gst_debug_remove_log_function (gst_debug_log_default);
  return RUN_ALL_TESTS ();
}
