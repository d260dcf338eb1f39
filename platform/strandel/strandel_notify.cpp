/* Stop notifications.
 *
 * strandel_request_stop () writes a row into the disk's stop_requests table;
 * a clean-up writes rows for the readers of one block only (their block
 * column), which reach only the entries that hold that block then.
 * While this process holds registrations, one notification thread polls the
 * tables of the disks concerned and calls the callbacks.  The thread ends by
 * itself when the last registration is removed.
 *
 * The thread polls through the disk's own connection and holds no
 * connection of its own: the connection that a finished recording closes is
 * then the last one of the process, and its close checkpoints the database
 * and removes the write-ahead log.  A connection of the thread would outlive
 * it and leave the log behind whenever the process exits before the thread
 * has ended. */
#include "strandel_private.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <string>
#include <utility>
#include <vector>

using strandel::Statement;

namespace {

// How often the notification thread looks for stop requests.
const int kStopPollMs = 100;

struct Registration {
  guint id;
  StrandelEntry *entry; // one reference
  std::string folder;
  gint64 recording;
  gint64 seen; // last stop request handled
  StrandelStopRecordingCallback callback;
  gpointer user_data;
  GDestroyNotify release;
  bool removed = false;
  int holds = 0; // deliveries of the notification thread under way
};

struct Notifier {
  // Guards everything below.  Never held while a callback or a release
  // function runs, so both may call back into the library; never held
  // together with a disk's lock.
  std::mutex lock;
  std::condition_variable wake;
  std::map<guint, Registration *> registrations;
  guint next_id = 1;
  bool thread_running = false;
};

Notifier &notifier = *new Notifier; // never destroyed: the thread may outlive static destructors

void
finish_registration (Registration *reg)
{
  if (reg->release)
    reg->release (reg->user_data);
  g_object_unref (reg->entry);
  delete reg;
}

struct Delivery {
  Registration *reg; // held for the delivery
  std::string reason;
  gint64 block; // 0: for every registration on the recording
};

// What the poll needs of a registration, copied so that the poll runs
// without holding any registration: a removal meanwhile releases at once.
struct PollTarget {
  guint id;
  std::string folder;
  gint64 recording;
  gint64 seen;
};

struct Request {
  gint64 id;
  std::string reason;
  gint64 block;
};
using Requests = std::vector<Request>;

// Stop requests newer than each target has seen, by registration id.
std::vector<std::pair<guint, Requests> >
poll_requests (const std::vector<PollTarget> &targets)
{
  std::vector<std::pair<guint, Requests> > found;
  for (const PollTarget &t : targets) {
    Requests requests;
    int rc = SQLITE_DONE;
    // a disk whose last registration went a moment ago may be closed already
    strandel::with_open_disk (t.folder, [&] (StrandelDisk *disk) {
      // a database before schema 4 has no block column
      bool by_block = strandel::has_settings_unlocked (disk);
      Statement st (disk->db,
          by_block ? "SELECT id, reason, block FROM stop_requests"
                     " WHERE recording = ? AND id > ? ORDER BY id"
                   : "SELECT id, reason, NULL FROM stop_requests"
                     " WHERE recording = ? AND id > ? ORDER BY id",
          true);
      st.bind (1, t.recording).bind (2, t.seen);
      while ((rc = st.step ()) == SQLITE_ROW)
        requests.push_back ({st.column_int64 (0), st.column_text (1),
            st.column_is_null (2) ? 0 : st.column_int64 (2)});
    });
    if (rc != SQLITE_DONE) {
      // tried again next round
      g_debug ("polling %s for stop requests failed: %s", t.folder.c_str (), sqlite3_errstr (rc));
      continue;
    }
    if (!requests.empty ())
      found.emplace_back (t.id, std::move (requests));
  }
  return found;
}

gpointer
notification_thread (gpointer)
{
  std::unique_lock<std::mutex> lock (notifier.lock);
  while (!notifier.registrations.empty ()) {
    std::vector<PollTarget> targets;
    for (auto &pair : notifier.registrations) {
      Registration *reg = pair.second;
      targets.push_back ({reg->id, reg->folder, reg->recording, reg->seen});
    }
    lock.unlock ();

    auto found = poll_requests (targets);

    std::vector<Delivery> deliveries;
    lock.lock ();
    for (auto &item : found) {
      auto it = notifier.registrations.find (item.first);
      if (it == notifier.registrations.end ())
        continue; // removed while we polled
      Registration *reg = it->second;
      for (auto &request : item.second) {
        if (request.id <= reg->seen)
          continue;
        reg->seen = request.id;
        reg->holds++;
        deliveries.push_back ({reg, request.reason, request.block});
      }
    }
    lock.unlock ();

    for (Delivery &d : deliveries) {
      // a removal from another thread may have come in meanwhile
      bool removed;
      {
        std::lock_guard<std::mutex> guard (notifier.lock);
        removed = d.reg->removed;
      }
      // a request for a block's readers: only if the entry reads it still
      if (!removed && (d.block == 0 || strandel::entry_holds_block (d.reg->entry, d.block)))
        d.reg->callback (d.reg->entry, d.reason.c_str (), d.reg->user_data);
    }

    std::vector<Registration *> finished;
    lock.lock ();
    for (Delivery &d : deliveries) {
      if (--d.reg->holds == 0 && d.reg->removed)
        finished.push_back (d.reg);
    }
    if (!finished.empty ()) {
      lock.unlock ();
      for (Registration *reg : finished)
        finish_registration (reg);
      lock.lock ();
    }
    if (notifier.registrations.empty ())
      break;
    notifier.wake.wait_for (lock, std::chrono::milliseconds (kStopPollMs));
  }
  notifier.thread_running = false;
  return nullptr;
}

} // namespace

guint
strandel_add_recording_entry_stop_recording_callback (StrandelEntry *entry,
    StrandelStopRecordingCallback callback, gpointer user_data, GDestroyNotify release)
{
  g_return_val_if_fail (STRANDEL_IS_ENTRY (entry), 0);
  g_return_val_if_fail (callback != nullptr, 0);

  // Requests made before the registration are not for it.
  gint64 seen;
  {
    std::lock_guard<std::mutex> guard (entry->disk->lock);
    Statement st (entry->disk->db, "SELECT COALESCE (MAX (id), 0) FROM stop_requests");
    if (st.step () != SQLITE_ROW)
      return 0;
    seen = st.column_int64 (0);
  }

  auto *reg = new Registration;
  reg->entry = STRANDEL_ENTRY (g_object_ref (entry));
  reg->folder = entry->disk->folder;
  reg->recording = strandel::entry_row (entry);
  reg->seen = seen;
  reg->callback = callback;
  reg->user_data = user_data;
  reg->release = release;

  std::lock_guard<std::mutex> guard (notifier.lock);
  do {
    reg->id = notifier.next_id++;
  } while (reg->id == 0 || notifier.registrations.count (reg->id));
  notifier.registrations[reg->id] = reg;
  if (!notifier.thread_running) {
    notifier.thread_running = true;
    g_thread_unref (g_thread_new ("strandel-stop", notification_thread, nullptr));
  }
  return reg->id;
}

void
strandel_remove_recording_entry_stop_recording_callback (StrandelEntry *entry, guint id)
{
  g_return_if_fail (STRANDEL_IS_ENTRY (entry));
  Registration *reg = nullptr;
  {
    std::lock_guard<std::mutex> guard (notifier.lock);
    auto it = notifier.registrations.find (id);
    if (it == notifier.registrations.end () || it->second->recording != strandel::entry_row (entry)
        || it->second->entry->disk != entry->disk) {
      g_warning ("%s: no stop registration %u on this recording", G_STRFUNC, id);
      return;
    }
    reg = it->second;
    notifier.registrations.erase (it);
    reg->removed = true;
    if (reg->holds > 0)
      reg = nullptr; // the notification thread releases it when done
    notifier.wake.notify_all ();
  }
  if (reg)
    finish_registration (reg);
}
