// Fixtures shared by the test programs: a temporary index root, GLib log
// expectations, GStreamer log capture and a bus helper.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace testutil {

// Called when a TempRoot goes, before the root is let go: what works in a
// root on threads of its own (a repair) ends there first.
void add_root_end_hook (void (*hook) (void));

// A fresh, empty STRANDEL_ROOT for the lifetime of the object.
class TempRoot {
 public:
  TempRoot ();
  ~TempRoot ();
  TempRoot (const TempRoot &) = delete;
  TempRoot &operator= (const TempRoot &) = delete;
  const std::string &path () const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
};

// Removes a folder and everything in it.
void remove_tree (const std::string &path);

// Any GLib warning or critical that no ExpectLog matches fails the running
// test.  While an ExpectLog lives, messages of at least its level whose text
// contains its substring are counted and swallowed instead.
class ExpectLog {
 public:
  ExpectLog (GLogLevelFlags level, std::string substring);
  ~ExpectLog ();
  ExpectLog (const ExpectLog &) = delete;
  ExpectLog &operator= (const ExpectLog &) = delete;
  int count () const;

 private:
  struct Impl;
  Impl *impl_;
};

// Records GStreamer debug messages of one category from a level on.
class GstLogCapture {
 public:
  explicit GstLogCapture (const char *category, GstDebugLevel level = GST_LEVEL_LOG);
  ~GstLogCapture ();
  GstLogCapture (const GstLogCapture &) = delete;
  GstLogCapture &operator= (const GstLogCapture &) = delete;
  std::vector<std::string> messages () const;
  // Number of recorded messages that contain @substring.
  int count (const std::string &substring) const;
  bool contains (const std::string &substring) const { return count (substring) > 0; }
  void clear ();

 public:
  struct Impl;

 private:
  Impl *impl_;
};

// Pops messages of @types from the bus of @element until one arrives or
// @timeout passes; returns NULL on timeout.  The caller unrefs the message.
GstMessage *wait_for_message (GstElement *element, GstMessageType types,
    GstClockTime timeout = 10 * GST_SECOND);

// Runs @element to EOS or error; returns every message of @keep seen on the
// way (in order), the final EOS or ERROR last.  Fails the test on timeout.
std::vector<GstMessage *> run_until_eos (GstElement *element, GstMessageType keep = GST_MESSAGE_ANY,
    GstClockTime timeout = 30 * GST_SECOND);
void free_messages (std::vector<GstMessage *> &messages);

// Watches an object and tells whether it has been finalized; alive () may
// be asked from any thread.
class Weak {
 public:
  explicit Weak (gpointer object);
  ~Weak ();
  Weak (const Weak &) = delete;
  Weak &operator= (const Weak &) = delete;
  bool alive () const { return object_.load () != nullptr; }

 private:
  static void gone (gpointer data, GObject *);
  // cleared on finalization, in whatever thread that happens
  std::atomic<gpointer> object_;
};

// Runs a program to its end; its exit status, or -1 when it could not run
// or was killed (a test failure).  Standard output and error go to @out and
// @err where given.
int run_program (const std::vector<std::string> &argv, std::string *out = nullptr,
    std::string *err = nullptr);

// A small tmpfs of its own as STRANDEL_ROOT for the lifetime of the object,
// where mounting is allowed (mounted () tells).
class SmallDisk {
 public:
  explicit SmallDisk (const char *size);
  ~SmallDisk ();
  SmallDisk (const SmallDisk &) = delete;
  SmallDisk &operator= (const SmallDisk &) = delete;
  bool mounted () const { return mounted_; }
  const std::string &error () const { return error_; }
  const std::string &path () const { return mount_point_; }
  // Takes every free byte, so that the next write fails with ENOSPC.
  void fill ();

 private:
  TempRoot outer_;
  std::string mount_point_, error_;
  bool mounted_ = false;
};

// Polls @done every few milliseconds; false when @timeout passes first.
bool wait_until (const std::function<bool ()> &done, GstClockTime timeout = 10 * GST_SECOND);

// Runs @work on a thread of its own and waits for it at most @timeout, so
// that a hang fails the test instead of blocking the program.  On false the
// thread is still stuck in @work: whatever it uses must be left to it.
bool run_within (std::function<void ()> work, GstClockTime timeout = 10 * GST_SECOND);

// gst_element_set_state through run_within; the caller keeps its reference
// (the thread holds one of its own).
bool set_state_within (GstElement *element, GstState state, GstClockTime timeout = 10 * GST_SECOND);

// Whether every element factory of @names is registered; else the first
// missing one goes to @missing.
bool have_elements (const std::vector<const char *> &names, std::string *missing = nullptr);

// Whether @program is found on PATH.
bool have_program (const char *program);

// A source pad of the test's own, linked to request pad @name of @element.
// With @caps it starts the stream: stream-start, caps and a TIME segment.
class Feed {
 public:
  Feed (GstElement *element, const char *name, const char *caps = nullptr);
  ~Feed ();
  Feed (const Feed &) = delete;
  Feed &operator= (const Feed &) = delete;
  void push_segment ();
  // Pushes a 100 ms buffer at @pts, and then EOS if @last, on a thread of
  // its own (the buffer may wait in the element); sets @returned after the
  // buffer's push.
  std::thread push (GstClockTime pts, std::atomic<bool> *returned, bool last);
  GstPad *pad = nullptr;
};

// Absolute path of a file in the build tree (from the TESTUTIL_BUILD_ROOT
// variable that the test runner sets).
std::string build_path (const std::string &relative);

} // namespace testutil
