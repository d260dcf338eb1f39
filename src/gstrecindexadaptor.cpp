/*
 * Ties the recording elements to the strandel index: it creates or opens one recording at a time,
 * steps through its blocks as .mkv file locations, and passes the index's stop requests on to
 * registered elements. A writer calls create_recording, then get_next_block and finalize_block in
 * turn, then finalize_entry; a reader calls open_recording, moves with get_next_block or
 * seek_block, and ends with close_recording. Both paths share the index entry, the current block
 * id and the block's start and stop as stream times counted from the recording's wall-clock start.
 * A writer's block stop is held back and committed together with the next block.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecindexadaptor.h"
#include "gstrecrepair.h"

#include <glib/gstdio.h>
#include <strandel.h>

GST_DEBUG_CATEGORY_STATIC (gst_rec_index_adaptor_debug);
#define GST_CAT_DEFAULT gst_rec_index_adaptor_debug

/* Plain C data only: GObject zero-fills it and never runs a constructor. */
struct _GstRecIndexAdaptorPrivate {
  /* the index's recording entry; one reference */
  StrandelEntry *entry;
  /* id of the current block, from the index */
  gchar *block;
  /* reading position among the blocks */
  StrandelBlockIter *iterator;
  /* our stop-recording registration on entry; 0 = none */
  guint stop_callback_id;
  /* a closed block whose stop goes into the index with the next block, in
   * one transaction, or alone when the recording ends there */
  gchar *closed_block;
  // Meaningful only while closed_block is set; the two are written together in finalize_block.
  StrandelTimeVal closed_stop;
};

#define PRIV(self) ((self)->priv)

enum {
  PROP_0,
  PROP_RECORDING_ID,
  PROP_DISK_ID,
  PROP_WRITING,
};

// These apply only to an object made without the property. gst_rec_index_adaptor_create passes all
// three, so a NULL id given there stays NULL and is not replaced by the default.
#define DEFAULT_RECORDING_ID "DefaultRecordingId"
#define DEFAULT_DISK_ID "DefaultDiskId"
#define DEFAULT_WRITING FALSE

/* Times cross into the index with GST_TIME_TO_TIMEVAL (truncating to whole
 * microseconds; its range assertion names the converted expression) and come
 * back with GST_TIMEVAL_TO_TIME; StrandelTimeVal has the fields they use. */

/* ---- GstIStopCallback ---- */

G_DEFINE_INTERFACE (GstIStopCallback, gst_istop_callback, G_TYPE_INVALID);

// The interface supplies no default stop, so an implementer has to fill the slot:
// gst_istop_callback_stop calls it without looking.
static void
gst_istop_callback_default_init (GstIStopCallbackInterface *iface)
{
  (void) iface;
}

void
gst_istop_callback_stop (GstIStopCallback *self, GstIStopReason reason)
{
  g_return_if_fail (GST_IS_ISTOP_CALLBACK (self));

  GST_ISTOP_CALLBACK_GET_IFACE (self)->stop (self, reason);
}

/* ---- GstRecIndexAdaptor ---- */

G_DEFINE_TYPE_WITH_PRIVATE (GstRecIndexAdaptor, gst_rec_index_adaptor, G_TYPE_OBJECT);

static void gst_rec_index_adaptor_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec);
static void gst_rec_index_adaptor_dispose (GObject *object);
static void gst_rec_index_adaptor_finalize (GObject *object);

static gchar *real_get_next_block (GstRecIndexAdaptor *self);
static gchar *real_get_current_block (GstRecIndexAdaptor *self);
static gboolean real_has_next_block (GstRecIndexAdaptor *self);
static gboolean real_seek_block (GstRecIndexAdaptor *self, GstClockTime global_time);
static gboolean real_is_writable (GstRecIndexAdaptor *self);
static gboolean real_set_source_name (GstRecIndexAdaptor *self, const gchar *source_name);
static gboolean real_add_video_stream (GstRecIndexAdaptor *self, const gchar *mime_type, gint width,
    gint height, gint framerate_n, gint framerate_d);
static gboolean real_add_audio_stream (GstRecIndexAdaptor *self, const gchar *mime_type,
    gint bitrate, gint samplerate);
static gboolean real_add_audio_stream_details (GstRecIndexAdaptor *self, const gchar *mime_type,
    const gchar *codec, gint bitrate, gint samplerate, gint channels);
static gboolean real_add_trigger_data (GstRecIndexAdaptor *self, const gchar *rule_name,
    const gchar *action_name, const gchar *trigger_type);
static gboolean real_finalize_block (GstRecIndexAdaptor *self, GstClockTime stop_time);
static gboolean real_finalize_entry (GstRecIndexAdaptor *self, GstClockTime stop_time);
static gboolean real_create_recording (GstRecIndexAdaptor *self, GstClockTime start_time);
static gboolean real_open_recording (GstRecIndexAdaptor *self);
static gboolean real_close_recording (GstRecIndexAdaptor *self);

static void
gst_rec_index_adaptor_class_init (GstRecIndexAdaptorClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  // Construct-only, so the ids and the direction cannot change once an index entry depends on
  // them. Not readable either, which is why no get_property is installed.
  const GParamFlags flags = (GParamFlags) (G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY);

  /* another copy of this code in the process may have made it already */
  gst_rec_index_adaptor_debug = _gst_debug_get_category ("recindexadaptor");
  if (!gst_rec_index_adaptor_debug)
    GST_DEBUG_CATEGORY_INIT (gst_rec_index_adaptor_debug, "recindexadaptor", 0,
        "Recording indexer adaptor used in recordingbin");

  gobject_class->set_property = gst_rec_index_adaptor_set_property;
  gobject_class->dispose = gst_rec_index_adaptor_dispose;
  gobject_class->finalize = gst_rec_index_adaptor_finalize;

  g_object_class_install_property (gobject_class, PROP_DISK_ID,
      g_param_spec_string ("disk-id", "Disk ID", "ID of the disk", DEFAULT_DISK_ID, flags));
  g_object_class_install_property (gobject_class, PROP_RECORDING_ID,
      g_param_spec_string ("recording-id", "Recording ID", "ID of the recording",
          DEFAULT_RECORDING_ID, flags));
  g_object_class_install_property (gobject_class, PROP_WRITING,
      g_param_spec_boolean ("writing", "Writing",
          "Whether the recindexadatpor is writing or (not) reading", DEFAULT_WRITING, flags));

  // The public functions reach these through the class, so a subclass can replace one operation
  // and leave the wrappers alone. ADAPTOR_CALL does not test a slot for NULL; each has to be
  // filled here.
  klass->get_next_block = real_get_next_block;
  klass->get_current_block = real_get_current_block;
  klass->has_next_block = real_has_next_block;
  klass->seek_block = real_seek_block;
  klass->is_writable = real_is_writable;
  klass->set_source_name = real_set_source_name;
  klass->add_video_stream = real_add_video_stream;
  klass->add_audio_stream = real_add_audio_stream;
  klass->add_audio_stream_details = real_add_audio_stream_details;
  klass->add_trigger_data = real_add_trigger_data;
  klass->finalize_block = real_finalize_block;
  klass->finalize_entry = real_finalize_entry;
  klass->create_recording = real_create_recording;
  klass->open_recording = real_open_recording;
  klass->close_recording = real_close_recording;
}

static void
gst_rec_index_adaptor_init (GstRecIndexAdaptor *self)
{
  self->priv = (GstRecIndexAdaptorPrivate *) gst_rec_index_adaptor_get_instance_private (self);
  // Lives as long as the object: cleared in finalize and not in dispose, because dispose may run
  // more than once.
  g_mutex_init (&self->stop_callbacks_lock);
}

static void
gst_rec_index_adaptor_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  GstRecIndexAdaptor *self = GST_REC_INDEX_ADAPTOR (object);

  (void) pspec;

  switch (prop_id) {
    case PROP_RECORDING_ID:
      // Construct-only properties arrive once. The assertion guards against a second value
      // overwriting, and so leaking, the first copy.
      g_assert (!self->recording_id);
      self->recording_id = g_value_dup_string (value);
      break;
    case PROP_DISK_ID:
      g_assert (!self->disk_id);
      self->disk_id = g_value_dup_string (value);
      break;
    case PROP_WRITING:
      self->writing = g_value_get_boolean (value);
      break;
    default:
      g_assert_not_reached ();
      break;
  }
}

/* ---- the stop-recording registration with the index ---- */

static void
gst_rec_index_adaptor_stop_recording_cb (StrandelEntry *entry, const gchar *reason,
    gpointer user_data)
{
  // inject_stop comes back only after the elements' stop methods have returned, so the block is
  // not released while a player is still being told.
  GstRecIndexAdaptor *self = GST_REC_INDEX_ADAPTOR (user_data);
  gst_rec_index_adaptor_inject_stop (self, reason);
  /* the player has stopped: a clean-up waiting for the block it read need
   * not wait any longer (the file it has open stays readable) */
  if (!self->writing)
    strandel_release_block (entry);
}

/* The index holds a reference on us while the registration exists; it
 * drops it through here, never we ourselves. */
static void
gst_rec_index_adaptor_release_ref (gpointer user_data)
{
  g_object_unref (GST_REC_INDEX_ADAPTOR (user_data));
}

static void
gst_rec_index_adaptor_register_stop (GstRecIndexAdaptor *self)
{
  // The registration's reference keeps the adaptor alive: dropping the user's last reference is
  // not enough to dispose of it. The registration must go first, through finalize_entry,
  // close_recording or a refused stop in finalize_block.
  PRIV (self)->stop_callback_id =
      strandel_add_recording_entry_stop_recording_callback (PRIV (self)->entry,
          gst_rec_index_adaptor_stop_recording_cb, g_object_ref (self),
          gst_rec_index_adaptor_release_ref);
}

static void
gst_rec_index_adaptor_unregister_stop (GstRecIndexAdaptor *self)
{
  // Safe to repeat, as the id is zeroed: finalize_entry comes here again after a failed
  // finalize_block. The entry must still be set. The caller needs a reference of its own, since
  // removal may drop the registration's and the id is written after it.
  if (PRIV (self)->stop_callback_id != 0) {
    strandel_remove_recording_entry_stop_recording_callback (PRIV (self)->entry,
        PRIV (self)->stop_callback_id);
    PRIV (self)->stop_callback_id = 0;
  }
}

static void
gst_rec_index_adaptor_dispose_iterator (GstRecIndexAdaptor *self)
{
  // The iterator is freed through its entry, so this has to run before the entry is dropped.
  g_assert (PRIV (self)->entry);

  if (PRIV (self)->iterator) {
    strandel_recording_block_iter_free (PRIV (self)->entry, PRIV (self)->iterator);
    PRIV (self)->iterator = NULL;
  }
}

/* The closed block's stop, alone: the recording ends, or the adaptor goes
 * without a next block. */
static gboolean
gst_rec_index_adaptor_write_closed_block (GstRecIndexAdaptor *self)
{
  // Nothing pending counts as success, so a recording that never had a block can still end with
  // TRUE.
  if (!PRIV (self)->closed_block)
    return TRUE;
  gboolean ok = strandel_set_recording_block_stop_time (PRIV (self)->entry,
      PRIV (self)->closed_block, &PRIV (self)->closed_stop);
  // Forgotten even if the index refused it: the stop is tried once here, and a later dispose does
  // not repeat it.
  g_clear_pointer (&PRIV (self)->closed_block, g_free);
  return ok;
}

/* Each step leaves its field cleared, so this may run more than once. */
static void
gst_rec_index_adaptor_dispose (GObject *object)
{
  g_return_if_fail (GST_IS_REC_INDEX_ADAPTOR (object));
  GstRecIndexAdaptor *self = GST_REC_INDEX_ADAPTOR (object);

  g_clear_pointer (&self->disk_id, g_free);
  g_clear_pointer (&self->recording_id, g_free);

  // The order matters: the pending stop, the registration and the iterator all need the entry, so
  // its reference goes last. After finalize_entry the entry is already NULL and the whole step is
  // skipped.
  if (PRIV (self)->entry) {
    gst_rec_index_adaptor_write_closed_block (self);
    gst_rec_index_adaptor_unregister_stop (self);
    gst_rec_index_adaptor_dispose_iterator (self);
    g_clear_object (&PRIV (self)->entry);
  }
  g_clear_pointer (&PRIV (self)->block, g_free);

  G_OBJECT_CLASS (gst_rec_index_adaptor_parent_class)->dispose (object);
}

static void
gst_rec_index_adaptor_finalize (GObject *object)
{
  GstRecIndexAdaptor *self = GST_REC_INDEX_ADAPTOR (object);

  /* every element must have removed itself before dropping us */
  g_assert (self->stop_callbacks == NULL);
  g_mutex_clear (&self->stop_callbacks_lock);

  G_OBJECT_CLASS (gst_rec_index_adaptor_parent_class)->finalize (object);
}

/* ---- writing ---- */

static gboolean
real_create_recording (GstRecIndexAdaptor *self, GstClockTime start_time)
{
  StrandelTimeVal start;

  g_assert (self);
  g_assert (self->writing);
  // One recording at a time. finalize_entry clears the entry again, and a failed creation leaves
  // it NULL, so in both cases another call is allowed.
  g_assert (PRIV (self)->entry == NULL);

  GST_TIME_TO_TIMEVAL (start_time, start);
  PRIV (self)->entry = strandel_new_recording (self->recording_id, self->disk_id, &start);
  if (!PRIV (self)->entry)
    return FALSE;

  // A stop of 0 makes the first get_next_block start its block exactly at start_time, by the same
  // sum that later blocks use.
  self->current_block_start_stream_time = 0;
  self->current_block_stop_stream_time = 0;
  self->start_wallclock_time = start_time;

  // Only after the entry exists, since the registration is made on it. A failed creation thus
  // leaves no registration and no extra reference behind.
  gst_rec_index_adaptor_register_stop (self);
  return TRUE;
}

static gboolean
real_is_writable (GstRecIndexAdaptor *self)
{
  g_assert (self);

  // No entry means create_recording has not succeeded yet or finalize_entry has run; a reader gets
  // FALSE whatever the state of the disk.
  if (!self->writing || !PRIV (self)->entry)
    return FALSE;
  return strandel_is_writable (PRIV (self)->entry->disk);
}

static gboolean
real_set_source_name (GstRecIndexAdaptor *self, const gchar *source_name)
{
  // Like the stream and trigger functions below, this is valid only on a writer between
  // create_recording and finalize_entry. Outside that span the assertions abort; they do not
  // return FALSE.
  g_assert (self);
  g_assert (source_name);
  g_assert (self->writing);
  g_assert (PRIV (self)->entry);

  return strandel_add_source (PRIV (self)->entry, source_name);
}

static gboolean
real_add_video_stream (GstRecIndexAdaptor *self, const gchar *mime_type, gint width, gint height,
    gint framerate_n, gint framerate_d)
{
  g_assert (self);
  g_assert (mime_type);
  g_assert (self->writing);
  g_assert (PRIV (self)->entry);

  return strandel_add_video_stream_properties (PRIV (self)->entry, mime_type, width, height,
      framerate_n, framerate_d);
}

static gboolean
real_add_audio_stream (GstRecIndexAdaptor *self, const gchar *mime_type, gint bitrate,
    gint samplerate)
{
  g_assert (self);
  g_assert (mime_type);
  g_assert (self->writing);
  g_assert (PRIV (self)->entry);

  return strandel_add_audio_stream_properties (PRIV (self)->entry, mime_type, bitrate, samplerate);
}

static gboolean
real_add_audio_stream_details (GstRecIndexAdaptor *self, const gchar *mime_type, const gchar *codec,
    gint bitrate, gint samplerate, gint channels)
{
  // codec is the one string not asserted, so a NULL is handed on to the index as it is.
  g_assert (self);
  g_assert (mime_type);
  g_assert (self->writing);
  g_assert (PRIV (self)->entry);

  return strandel_add_audio_stream_details (PRIV (self)->entry, mime_type, codec, bitrate,
      samplerate, channels);
}

static gboolean
real_add_trigger_data (GstRecIndexAdaptor *self, const gchar *rule_name, const gchar *action_name,
    const gchar *trigger_type)
{
  g_assert (self);
  g_assert (rule_name);
  g_assert (action_name);
  g_assert (trigger_type);
  g_assert (self->writing);
  g_assert (PRIV (self)->entry);

  return strandel_add_trigger_data (PRIV (self)->entry, rule_name, action_name, trigger_type);
}

static gchar *
real_get_current_block (GstRecIndexAdaptor *self)
{
  g_assert (self);
  g_assert (PRIV (self)->entry);
  // On a writer there is no block between finalize_block and the next get_next_block, so asking
  // for a location then aborts. get_current_block_id can be asked at that time and gives NULL.
  g_assert (PRIV (self)->block);

  gchar *filename = strandel_get_recording_block_filename (PRIV (self)->entry, PRIV (self)->block);
  if (!filename)
    return NULL;

  /* the index names the file without its extension */
  gchar *location = g_strdup_printf ("%s.mkv", filename);
  g_free (filename);
  return location;
}

static gboolean gst_rec_index_adaptor_update_current_block_from_iterator (GstRecIndexAdaptor *self);

static gchar *
real_get_next_block (GstRecIndexAdaptor *self)
{
  g_assert (self);

  // A writer makes a new block, a reader steps its iterator to the next existing one; both end in
  // real_get_current_block, whose location the caller frees.
  if (self->writing) {
    StrandelTimeVal start;

    g_assert (PRIV (self)->entry);

    /* blocks are contiguous: the new one starts where the last one stopped */
    GST_TIME_TO_TIMEVAL (self->current_block_stop_stream_time + self->start_wallclock_time, start);
    // The previous block must have gone through finalize_block first, which sets the stop used
    // here. With a start at 1000 s and a block closed at 1060 s, the stop is 60 s and the new
    // block starts at 60 s of stream time, 1060 s on the wall clock. Without it the stop would
    // still be 0 and the block would be placed at the recording's start.
    self->current_block_start_stream_time = self->current_block_stop_stream_time;
    self->current_block_stop_stream_time = 0;

    g_clear_pointer (&PRIV (self)->block, g_free);
    if (PRIV (self)->closed_block) {
      /* the closed block's stop and this one in one commit */
      PRIV (self)->block = strandel_change_recording_block (PRIV (self)->entry,
          PRIV (self)->closed_block, &PRIV (self)->closed_stop);
      // On failure the closed block stays pending, so that finalize_entry or dispose can still
      // write its stop.
      if (PRIV (self)->block)
        g_clear_pointer (&PRIV (self)->closed_block, g_free);
    } else {
      // Only with no stop pending, as for the first block of a recording; here the index has to be
      // given the start explicitly.
      PRIV (self)->block = strandel_get_new_recording_block (PRIV (self)->entry, &start);
    }
    if (!PRIV (self)->block)
      return NULL;
  } else {
    // Set by a successful open_recording or seek_block; a reader must have done one of them.
    g_assert (PRIV (self)->iterator);

    strandel_recording_block_iter_next (PRIV (self)->entry, PRIV (self)->iterator);
    if (!gst_rec_index_adaptor_update_current_block_from_iterator (self)) {
      GST_ERROR ("failed to get current block from iterator");
      return NULL;
    }
  }

  return real_get_current_block (self);
}

static gboolean
real_finalize_block (GstRecIndexAdaptor *self, GstClockTime stop_time)
{
  StrandelTimeVal stop;

  g_assert (self);
  g_assert (self->writing);
  g_assert (PRIV (self)->entry);
  // Needs a block from get_next_block, and uses it up: block is NULL afterwards on both paths, as
  // finalize_entry requires.
  g_assert (PRIV (self)->block);

  GST_TIME_TO_TIMEVAL (stop_time, stop);
  /* A stop the index takes waits for the next block, so that a change is
   * one commit; one it refuses (before the block's start) is refused now. */
  gboolean ok;
  // Both sides are wall-clock times. With a recording start at 1000 s and a block start at 60 s, a
  // stop of 1060 s or later is kept back, while 1059 s goes to the index at once. An equal stop, a
  // block of no length, is kept back too.
  if (!PRIV (self)->closed_block
      && stop_time >= self->start_wallclock_time + self->current_block_start_stream_time) {
    // The id changes owner and is not copied, so block must be set to NULL and not freed.
    PRIV (self)->closed_block = PRIV (self)->block;
    PRIV (self)->block = NULL;
    PRIV (self)->closed_stop = stop;
    // TRUE means only that the stop was accepted here. If the index fails to store it, that shows
    // later, in get_next_block or finalize_entry.
    ok = TRUE;
  } else {
    ok = strandel_set_recording_block_stop_time (PRIV (self)->entry, PRIV (self)->block, &stop);
    g_clear_pointer (&PRIV (self)->block, g_free);
  }
  // Turned back into stream time, from which get_next_block derives the next start: a stop at 1060
  // s in a recording begun at 1000 s gives 60 s.
  self->current_block_stop_stream_time = stop_time - self->start_wallclock_time;
  if (ok)
    return TRUE;

  // Only the stop registration is removed, and with it the reference it held. The entry itself
  // stays until finalize_entry or dispose.
  if (PRIV (self)->stop_callback_id != 0) {
    GST_ERROR ("removing recording entry %p from cache", PRIV (self)->entry);
    gst_rec_index_adaptor_unregister_stop (self);
  }
  return FALSE;
}

static gboolean
real_finalize_entry (GstRecIndexAdaptor *self, GstClockTime stop_time)
{
  StrandelTimeVal stop;

  g_assert (self);
  g_assert (self->writing);
  g_assert (PRIV (self)->entry);
  // An open block has to be closed with finalize_block first; its stop may still be pending, and
  // is written below.
  g_assert (!PRIV (self)->block);

  self->stop_wallclock_time = stop_time;

  GST_TIME_TO_TIMEVAL (stop_time, stop);
  gboolean ok = gst_rec_index_adaptor_write_closed_block (self);
  // The call stands before && so that the recording gets its stop time even when the block's stop
  // failed. The result is TRUE only if both were stored.
  ok = strandel_set_recording_stop_time (PRIV (self)->entry, &stop) && ok;

  /* the recording ends here whatever the index answered */
  gst_rec_index_adaptor_dispose_iterator (self);
  gst_rec_index_adaptor_unregister_stop (self);
  // Last, because the iterator and the registration are both released through the entry. From here
  // on is_writable answers FALSE.
  g_clear_object (&PRIV (self)->entry);
  return ok;
}

/* ---- reading ---- */

static gboolean
gst_rec_index_adaptor_update_current_block_from_iterator (GstRecIndexAdaptor *self)
{
  // Loads the block under the iterator into the adaptor: its id, the hold on it, and its start and
  // stop as stream times. open_recording, seek_block and a reader's get_next_block all rely on it,
  // and start_wallclock_time must be set before.
  StrandelTimeVal start, stop;

  g_assert (self);
  g_assert (PRIV (self)->entry);
  g_assert (PRIV (self)->iterator);

  /* the block's position is of no use here, so it is not asked for */
  g_clear_pointer (&PRIV (self)->block, g_free);
  PRIV (self)->block =
      strandel_recording_block_iter_block_id (PRIV (self)->entry, PRIV (self)->iterator, NULL);
  if (!PRIV (self)->block) {
    GST_ERROR ("did not get a block id from recording indexer");
    return FALSE;
  }
  /* held while it plays, so that a clean-up tells us before it goes; one
   * that took it already shows in the next lookup */
  if (!strandel_hold_block (PRIV (self)->entry, PRIV (self)->block))
    GST_DEBUG ("block %s cannot be held: it is going or gone", PRIV (self)->block);

  if (!strandel_get_recording_block_times (PRIV (self)->entry, PRIV (self)->block, &start, &stop)) {
    GST_ERROR ("failed to get start and stop times for block");
    return FALSE;
  }

  /* also refuses every block of a recording without a start time */
  GstClockTime block_start = GST_TIMEVAL_TO_TIME (start);
  // Times are unsigned, so a block starting before the recording would make the subtraction below
  // wrap to a huge stream time.
  if (block_start < self->start_wallclock_time)
    return FALSE;

  self->current_block_start_stream_time = block_start - self->start_wallclock_time;
  // A tv_sec of -1 marks a block with no stop yet, passed on as GST_CLOCK_TIME_NONE. Otherwise,
  // with a recording start at 1000 s, a block from 1060 s to 1120 s becomes 60 s to 120 s.
  if (stop.tv_sec == -1)
    self->current_block_stop_stream_time = GST_CLOCK_TIME_NONE;
  else
    self->current_block_stop_stream_time = GST_TIMEVAL_TO_TIME (stop) - self->start_wallclock_time;
  return TRUE;
}

static void
gst_rec_index_adaptor_ensure_iterator (GstRecIndexAdaptor *self)
{
  g_assert (PRIV (self)->entry);

  // An existing iterator is kept, so has_next_block does not lose the reading position.
  if (!PRIV (self)->iterator)
    PRIV (self)->iterator =
        strandel_recording_block_iter_new_by_relative_time (PRIV (self)->entry, 0, 0);
}

static gboolean
real_open_recording (GstRecIndexAdaptor *self)
{
  StrandelTimeVal start, stop;

  g_assert (self);
  // An adaptor opens its recording once: close_recording leaves the entry in place, so a second
  // open would abort here.
  g_assert (!PRIV (self)->entry);
  g_assert (self->recording_id);

  PRIV (self)->entry = strandel_get_recording (self->recording_id, self->disk_id);
  if (!PRIV (self)->entry) {
    GST_ERROR ("failed to get new recording");
    return FALSE;
  }

  if (!strandel_get_start_stop_times (PRIV (self)->entry, &start, &stop)) {
    GST_ERROR ("failed to get start and stop times for the recording");
    return FALSE;
  }
  // Has to come before the first block is loaded, which measures its times from this start. A
  // negative tv_sec means the time is not set and becomes GST_CLOCK_TIME_NONE.
  self->start_wallclock_time = start.tv_sec < 0 ? GST_CLOCK_TIME_NONE : GST_TIMEVAL_TO_TIME (start);
  self->stop_wallclock_time = stop.tv_sec < 0 ? GST_CLOCK_TIME_NONE : GST_TIMEVAL_TO_TIME (stop);

  g_assert (!PRIV (self)->iterator);
  gst_rec_index_adaptor_ensure_iterator (self);
  if (!PRIV (self)->iterator)
    return FALSE;

  if (!gst_rec_index_adaptor_update_current_block_from_iterator (self)) {
    GST_ERROR ("failed to get current block from recording iterator");
    return FALSE;
  }

  // Last, so that a failed open leaves no registration holding a reference, and the caller's unref
  // is enough to dispose of the adaptor.
  gst_rec_index_adaptor_register_stop (self);
  return TRUE;
}

static gboolean
real_seek_block (GstRecIndexAdaptor *self, GstClockTime global_time)
{
  StrandelTimeVal tv;

  g_assert (self);
  // global_time is wall-clock time, not stream time: to reach 75 s into a recording that began at
  // 1000 s, pass 1075 s. The recording must be open, since the lookup goes through its entry.
  g_assert (!self->writing);

  if (PRIV (self)->iterator)
    strandel_recording_block_iter_free (PRIV (self)->entry, PRIV (self)->iterator);

  GST_TIME_TO_TIMEVAL (global_time, tv);
  // Replaces the freed pointer whatever the outcome. After a failed lookup it is NULL, and
  // has_next_block would then begin again from the start of the recording.
  PRIV (self)->iterator =
      strandel_recording_block_iter_new_by_absolute_time (PRIV (self)->entry, &tv);
  if (!PRIV (self)->iterator) {
    GST_ERROR ("failed to seek to new block, iterator returned NULL");
    return FALSE;
  }

  if (!gst_rec_index_adaptor_update_current_block_from_iterator (self)) {
    GST_ERROR ("failed to get current block from recording iterator");
    return FALSE;
  }
  return TRUE;
}

static gboolean
real_has_next_block (GstRecIndexAdaptor *self)
{
  g_assert (self);

  /* a recording being written always gets another block */
  if (self->writing)
    return TRUE;

  gst_rec_index_adaptor_ensure_iterator (self);
  if (!PRIV (self)->iterator)
    return FALSE;
  // Looks without moving: the iterator advances only in get_next_block.
  return !strandel_recording_block_iter_is_last (PRIV (self)->entry, PRIV (self)->iterator);
}

/* Always FALSE.  The entry, iterator and block stay until dispose. */
static gboolean
real_close_recording (GstRecIndexAdaptor *self)
{
  g_assert (self);
  g_assert (!self->writing);

  if (!PRIV (self)->entry)
    return FALSE;

  gst_rec_index_adaptor_unregister_stop (self);
  // Gives up the hold taken when the current block was loaded, so that a clean-up need not wait
  // for it.
  strandel_release_block (PRIV (self)->entry);
  return FALSE;
}

/* ---- public functions ---- */

GstRecIndexAdaptor *
gst_rec_index_adaptor_create (const gchar *disk_id, const gchar *recording_id, gboolean writing)
{
  GstRecIndexAdaptor *self = GST_REC_INDEX_ADAPTOR (g_object_new (GST_TYPE_REC_INDEX_ADAPTOR,
      "disk-id", disk_id, "recording-id", recording_id, "writing", writing, NULL));

  /* a recorder coming to a disk closes what a dead one left open there, on
   * a thread of its own: reading a file may take long */
  if (writing)
    gst_rec_repair_start (disk_id);
  // The caller owns the one reference. No recording is attached yet: create_recording or
  // open_recording comes next, according to writing.
  return self;
}

gboolean
gst_rec_index_adaptor_disk_is_under_floor (GstRecIndexAdaptor *self)
{
  g_return_val_if_fail (GST_IS_REC_INDEX_ADAPTOR (self), FALSE);
  return strandel_disk_is_under_floor (self->disk_id);
}

gboolean
gst_rec_index_adaptor_disk_has_space_limit (GstRecIndexAdaptor *self)
{
  g_return_val_if_fail (GST_IS_REC_INDEX_ADAPTOR (self), FALSE);
  StrandelRetentionPolicy policy;
  // A disk whose policy cannot be read counts as having no limit.
  if (!strandel_get_retention_policy (self->disk_id, &policy))
    return FALSE;
  // Zero stands for a limit that is not set, and one limit is enough: a min_free_percent of 5 with
  // both others at 0 gives TRUE.
  return policy.min_free_bytes > 0 || policy.min_free_percent > 0 || policy.max_bytes > 0;
}

void
gst_rec_index_adaptor_request_cleanup (GstRecIndexAdaptor *self, GstRecIndexCleanupDone done,
    gpointer user_data)
{
  // If this check fails, done is not called, so a caller must not wait for it.
  g_return_if_fail (GST_IS_REC_INDEX_ADAPTOR (self));
  GST_INFO ("asking for a clean-up of disk %s", GST_STR_NULL (self->disk_id));
  /* the same signature: the library calls @done itself */
  strandel_cleanup_async (self->disk_id, (StrandelCleanupDone) done, user_data);
}

gchar *
gst_rec_index_adaptor_get_current_block_id (GstRecIndexAdaptor *self)
{
  g_return_val_if_fail (GST_IS_REC_INDEX_ADAPTOR (self), NULL);
  // A copy for the caller to free, or NULL when there is no current block, as after
  // finalize_block.
  return g_strdup (PRIV (self)->block);
}

// Contains the return itself, so it must be the last statement of a function. A wrong self gives
// 0, which serves as both NULL and FALSE. The ## drops the comma when there are no further
// arguments: is_writable becomes op (self).
#define ADAPTOR_CALL(self, op, ...)                                                                \
  G_STMT_START                                                                                     \
  {                                                                                                \
    g_return_val_if_fail (GST_IS_REC_INDEX_ADAPTOR (self), 0);                                     \
    return GST_REC_INDEX_ADAPTOR_GET_CLASS (self)->op (self, ##__VA_ARGS__);                       \
  }                                                                                                \
  G_STMT_END

gchar *
gst_rec_index_adaptor_get_next_block (GstRecIndexAdaptor *self)
{
  ADAPTOR_CALL (self, get_next_block);
}

gchar *
gst_rec_index_adaptor_get_current_block (GstRecIndexAdaptor *self)
{
  ADAPTOR_CALL (self, get_current_block);
}

gboolean
gst_rec_index_adaptor_has_next_block (GstRecIndexAdaptor *self)
{
  ADAPTOR_CALL (self, has_next_block);
}

gboolean
gst_rec_index_adaptor_seek_block (GstRecIndexAdaptor *self, GstClockTime global_time)
{
  ADAPTOR_CALL (self, seek_block, global_time);
}

gboolean
gst_rec_index_adaptor_is_writable (GstRecIndexAdaptor *self)
{
  ADAPTOR_CALL (self, is_writable);
}

gboolean
gst_rec_index_adaptor_set_source_name (GstRecIndexAdaptor *self, const gchar *source_name)
{
  ADAPTOR_CALL (self, set_source_name, source_name);
}

gboolean
gst_rec_index_adaptor_add_video_stream (GstRecIndexAdaptor *self, const gchar *mime_type,
    gint width, gint height, gint framerate_n, gint framerate_d)
{
  ADAPTOR_CALL (self, add_video_stream, mime_type, width, height, framerate_n, framerate_d);
}

gboolean
gst_rec_index_adaptor_add_audio_stream (GstRecIndexAdaptor *self, const gchar *mime_type,
    gint bitrate, gint samplerate)
{
  ADAPTOR_CALL (self, add_audio_stream, mime_type, bitrate, samplerate);
}

gboolean
gst_rec_index_adaptor_add_audio_stream_details (GstRecIndexAdaptor *self, const gchar *mime_type,
    const gchar *codec, gint bitrate, gint samplerate, gint channels)
{
  ADAPTOR_CALL (self, add_audio_stream_details, mime_type, codec, bitrate, samplerate, channels);
}


gboolean
gst_rec_index_adaptor_add_trigger_data (GstRecIndexAdaptor *self, const gchar *rule_name,
    const gchar *action_name, const gchar *trigger_type)
{
  ADAPTOR_CALL (self, add_trigger_data, rule_name, action_name, trigger_type);
}

gboolean
gst_rec_index_adaptor_finalize_block (GstRecIndexAdaptor *self, GstClockTime stop_time)
{
  ADAPTOR_CALL (self, finalize_block, stop_time);
}

gboolean
gst_rec_index_adaptor_finalize_entry (GstRecIndexAdaptor *self, GstClockTime stop_time)
{
  ADAPTOR_CALL (self, finalize_entry, stop_time);
}

gboolean
gst_rec_index_adaptor_create_recording (GstRecIndexAdaptor *self, GstClockTime start_time)
{
  ADAPTOR_CALL (self, create_recording, start_time);
}

gboolean
gst_rec_index_adaptor_open_recording (GstRecIndexAdaptor *self)
{
  ADAPTOR_CALL (self, open_recording);
}

gboolean
gst_rec_index_adaptor_close_recording (GstRecIndexAdaptor *self)
{
  ADAPTOR_CALL (self, close_recording);
}

/* ---- stop callbacks ---- */

void
gst_rec_index_adaptor_add_stop_callback (GstRecIndexAdaptor *self, GstIStopCallback *callback)
{
  g_mutex_lock (&self->stop_callbacks_lock);
  // The list owns a reference of its own until the callback is removed. Duplicates are not
  // filtered: one added twice is told twice and has to be removed twice.
  self->stop_callbacks = g_list_append (self->stop_callbacks, g_object_ref (callback));
  g_mutex_unlock (&self->stop_callbacks_lock);
}

void
gst_rec_index_adaptor_remove_stop_callback (GstRecIndexAdaptor *self, GstIStopCallback *callback)
{
  g_mutex_lock (&self->stop_callbacks_lock);
  // A callback that is not in the list is ignored, so removing it again does no harm to the
  // reference count.
  GList *link = g_list_find (self->stop_callbacks, callback);
  if (link) {
    self->stop_callbacks = g_list_delete_link (self->stop_callbacks, link);
    g_object_unref (callback);
  }
  g_mutex_unlock (&self->stop_callbacks_lock);
}

static GstIStopReason
gst_rec_index_adaptor_map_reason (const gchar *reason)
{
  // The match is exact and case-sensitive; g_strcmp0 also takes NULL. Thus NULL, "Normal" or an
  // unknown word all become GST_ISTOP_REASON_OTHER.
  if (g_strcmp0 (reason, "normal") == 0)
    return GST_ISTOP_REASON_NORMAL;
  if (g_strcmp0 (reason, "immediate") == 0)
    return GST_ISTOP_REASON_IMMEDIATE;
  if (g_strcmp0 (reason, "error") == 0)
    return GST_ISTOP_REASON_ERROR;
  return GST_ISTOP_REASON_OTHER;
}

static gpointer
ref_callback (gconstpointer src, gpointer data)
{
  (void) data;
  return g_object_ref ((gpointer) src);
}

void
gst_rec_index_adaptor_inject_stop (GstRecIndexAdaptor *self, const gchar *reason)
{
  /* Call out on a referenced copy, unlocked: an element may then remove
   * itself (or another) from inside its stop, and one removed meanwhile by
   * another thread stays alive until its stop returns. */
  g_mutex_lock (&self->stop_callbacks_lock);
  // A snapshot: a callback added after this point is not told of this stop, while one removed
  // after it still is.
  GList *callbacks = g_list_copy_deep (self->stop_callbacks, ref_callback, NULL);
  g_mutex_unlock (&self->stop_callbacks_lock);

  for (GList *l = callbacks; l; l = l->next)
    gst_istop_callback_stop (GST_ISTOP_CALLBACK (l->data),
        gst_rec_index_adaptor_map_reason (reason));

  // Drops the copy's references, which may be the last ones to elements removed in the meantime;
  // the lock is not held here.
  g_list_free_full (callbacks, g_object_unref);
}
