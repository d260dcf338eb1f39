/* recordingmuxbin's streams: the request pads and their records, the events
 * and buffers that pass them, the start barrier, the streams' entries in the
 * index, and the silence watch that lets the recording go on without a
 * stream that stops. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingmuxbin-internal.h"
#include "gstrecordingutils.h"

#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#define GST_CAT_DEFAULT gst_recording_mux_bin_debug

/* ---- streams and pads ---- */

void
recording_bin_stream_destroy (gpointer data)
{
  RecordingBinStream *stream = static_cast<RecordingBinStream *> (data);

  GST_DEBUG ("destroying stream %p", (void *) stream);
  g_assert (stream != NULL);
  if (stream->sieve_sink_pad) {
    GstPad *pad = stream->sieve_sink_pad;
    GstElement *sieve = GST_ELEMENT (gst_pad_get_parent (pad));
    if (sieve) {
      gst_element_release_request_pad (sieve, pad);
      gst_object_unref (sieve);
    }
    gst_object_unref (pad);
  }
  if (stream->rec_bin_ghost_pad) {
    /* the pad stays on the bin and may get a stream again; its functions
     * pass nothing while it has none */
    gst_pad_set_element_private (stream->rec_bin_ghost_pad, NULL);
    gst_object_unref (stream->rec_bin_ghost_pad);
  }
  gst_clear_caps (&stream_state (stream)->pending_caps);
  gst_clear_object (&stream_state (stream)->sieve_src);
  delete stream_state (stream);
}

static RecordingBinStream *
stream_for_ghost_pad_unlocked (GstRecordingMuxBin *self, GstPad *pad)
{
  for (guint i = 0; self->streams && i < self->streams->len; i++) {
    RecordingBinStream *stream =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    if (stream->rec_bin_ghost_pad == pad)
      return stream;
  }
  return NULL;
}

/* The stream fed by upstream pad @peer. */
RecordingBinStream *
gst_recording_mux_bin_stream_for_peer_unlocked (GstRecordingMuxBin *self, GstPad *peer)
{
  for (guint i = 0; self->streams && i < self->streams->len; i++) {
    RecordingBinStream *stream =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    if (GST_PAD_PEER (stream->rec_bin_ghost_pad) == peer)
      return stream;
  }
  return NULL;
}

RecordingBinStream *
gst_recording_mux_bin_first_stream_unlocked (GstRecordingMuxBin *self)
{
  if (!self->streams || self->streams->len == 0)
    return NULL;
  return static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, 0));
}

/* What the bin keeps of an event on its way into a stream, before the
 * chain gets it (the chain may be cycling): the stream's segment and frame
 * duration, which its buffers read, and its real end, which a file change
 * tells from the bin's own EOS (that one goes straight to the sieve and is
 * not seen here). */
static void
handle_event (RecordingBinStreamState *state, GstPad *pad, GstEvent *event)
{
  GstRecordingMuxBin *self = state->bin;
  GST_DEBUG_OBJECT (self, "intercepting event '%s' on '%s:%s'", GST_EVENT_TYPE_NAME (event),
      GST_DEBUG_PAD_NAME (pad));
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT: {
      const GstSegment *segment;
      gst_event_parse_segment (event, &segment);
      gst_segment_copy_into (segment, &state->segment);
      GST_DEBUG_OBJECT (self, "segment on '%s:%s': %" GST_SEGMENT_FORMAT, GST_DEBUG_PAD_NAME (pad),
          segment);
      break;
    }
    case GST_EVENT_CAPS: {
      GstCaps *caps;
      gst_event_parse_caps (event, &caps);
      state->frame_duration = gst_recording_caps_frame_duration (caps);
      break;
    }
    case GST_EVENT_FLUSH_START:
      /* a first buffer waiting at the start barrier withdraws when its pad
       * flushes; wake it to see that */
      g_mutex_lock (&self->lock);
      g_cond_broadcast (&self->cond);
      g_mutex_unlock (&self->lock);
      break;
    case GST_EVENT_FLUSH_STOP: {
      gboolean reset_time;
      gst_event_parse_flush_stop (event, &reset_time);
      if (reset_time)
        gst_segment_init (&state->segment, GST_FORMAT_TIME);
      /* a flush takes a stream's end back */
      g_object_set_qdata (G_OBJECT (state->pub.sieve_sink_pad), gst_recording_mux_bin_eos_quark,
          NULL);
      break;
    }
    case GST_EVENT_EOS: {
      GST_DEBUG_OBJECT (self, "letting eos through and marking '%s:%s' as eos",
          GST_DEBUG_PAD_NAME (pad));
      g_object_set_qdata (G_OBJECT (state->pub.sieve_sink_pad), gst_recording_mux_bin_eos_quark,
          GINT_TO_POINTER (1));
      /* the start barrier does not wait for a stream that has ended */
      g_mutex_lock (&self->lock);
      g_cond_broadcast (&self->cond);
      /* a block to try again after a full disk needs the first stream's
       * next keyframe: without one the recording ends with the failure */
      GstMessage *held = NULL;
      if (PRIV (self)->sink_failed && PRIV (self)->retry != DISK_RETRY_NONE
          && &state->pub == gst_recording_mux_bin_first_stream_unlocked (self))
        held = gst_recording_mux_bin_give_up_retry_unlocked (self);
      g_mutex_unlock (&self->lock);
      if (held) {
        GST_WARNING_OBJECT (self,
            "the disk is full and the first stream has ended: the recording ends with the "
            "data let in");
        gst_element_post_message (GST_ELEMENT (self), held);
      }
      break;
    }
    default:
      break;
  }
}

static gboolean
gst_recording_mux_bin_ghost_event (GstPad *pad, GstObject *parent, GstEvent *event)
{
  auto *state = static_cast<RecordingBinStreamState *> (GST_PAD_ELEMENT_PRIVATE (pad));
  if (state)
    handle_event (state, pad, event);
  return gst_pad_event_default (pad, parent, event);
}

static GstFlowReturn
gst_recording_mux_bin_ghost_chain (GstPad *pad, GstObject *parent, GstBuffer *buffer);
static GstFlowReturn
gst_recording_mux_bin_ghost_chain_list (GstPad *pad, GstObject *parent, GstBufferList *list);


/* Requests the muxer's pad for request pad @name and links the sieve's
 * src pad to it; NULL on failure, with nothing left requested. */
static GstPad *
gst_recording_mux_bin_link_muxer_pad (GstRecordingMuxBin *self, const gchar *name,
    GstPad *sieve_src)
{
  gchar *muxer_pad_name = gst_recording_muxer_pad_name (name);
  if (!muxer_pad_name) {
    GST_ERROR_OBJECT (self, "unknown pad name '%s'", name);
    return NULL;
  }
  GST_DEBUG_OBJECT (self, "getting sink pad from muxer (%s)", muxer_pad_name);
  GstPad *muxer_pad = gst_element_request_pad_simple (self->muxer, muxer_pad_name);
  g_free (muxer_pad_name);
  if (!muxer_pad) {
    GST_ERROR_OBJECT (self, "Failed to request pad from muxer");
    return NULL;
  }
  if (GST_PAD_LINK_FAILED (gst_pad_link (sieve_src, muxer_pad))) {
    GST_ERROR_OBJECT (self, "Failed to link sieve and muxer");
    gst_element_release_request_pad (self->muxer, muxer_pad);
    gst_object_unref (muxer_pad);
    return NULL;
  }
  return muxer_pad;
}

/* The stream record of @sieve_sink (taken) and @ghost (a reference taken). */
static RecordingBinStream *
gst_recording_mux_bin_stream_new (GstRecordingMuxBin *self, GstPad *sieve_sink, GstPad *ghost)
{
  RecordingBinStreamState *state = new RecordingBinStreamState;
  state->bin = self;
  /* a stream that sends no segment plays on the default one */
  gst_segment_init (&state->segment, GST_FORMAT_TIME);
  state->last_data_us = g_get_monotonic_time ();
  RecordingBinStream *stream = &state->pub;

  stream->first_buffer_time = GST_CLOCK_TIME_NONE;
  stream->sieve_sink_pad = sieve_sink;
  stream->rec_bin_ghost_pad = GST_PAD (gst_object_ref (ghost));
  /* the ghost pad's chain and event functions find their stream without
   * lock */
  gst_pad_set_element_private (ghost, state);
  return stream;
}

/* A ghost pad of the bin's whose chain functions the streams use. */
static GstPad *
gst_recording_mux_bin_new_ghost (const gchar *name, GstPad *target, GstPadTemplate *templ)
{
  GstPad *ghost = target ? gst_ghost_pad_new_from_template (name, target, templ)
                         : gst_ghost_pad_new_no_target_from_template (name, templ);
  if (!ghost)
    return NULL;
  gst_object_ref_sink (ghost);
  /* the bin's work on every buffer and event runs in the pad's own
   * functions: a probe on the pad would cost its dispatch on every buffer */
  gst_pad_set_chain_function (ghost, gst_recording_mux_bin_ghost_chain);
  gst_pad_set_chain_list_function (ghost, gst_recording_mux_bin_ghost_chain_list);
  gst_pad_set_event_function (ghost, gst_recording_mux_bin_ghost_event);
  return ghost;
}

/* Builds a stream and its ghost pad, with lock held: a sieve pad pair, the
 * muxer's pad linked to it, the ghost pad and the record.  With @ghost (a
 * pad requested in NULL, the bin's already) that pad gets the sieve's pad
 * for its target; else the caller adds the new pad to the bin once lock is
 * let go. */
static GstPad *
gst_recording_mux_bin_create_new_pad_and_stream (GstRecordingMuxBin *self, GstPadTemplate *templ,
    const gchar *name, GstPad *given)
{
  if (!self->muxer) {
    GST_ERROR_OBJECT (self, "No muxer to request pad from");
    return NULL;
  }
  GstPad *sieve_sink = gst_element_request_pad_simple (self->sieve, "sink_%d");
  if (!sieve_sink) {
    GST_ERROR_OBJECT (self, "Failed to request sink pad from sieve");
    return NULL;
  }
  GstPad *sieve_src = gst_element_request_pad_simple (self->sieve, "src_%d");
  if (!sieve_src)
    GST_ERROR_OBJECT (self, "Failed to request src pad from sieve");

  /* The open file's muxer has written its header without this track and
   * would refuse its caps: the next file's muxer gets a pad for it, and the
   * stream joins that file once it delivers, as a stream that comes back
   * does. */
  gboolean link_later = self->write_state == REC_ENTRY_BLOCK_CREATED;
  GstPad *muxer_pad = sieve_src && !link_later
      ? gst_recording_mux_bin_link_muxer_pad (self, name, sieve_src)
      : NULL;
  GstPad *ghost = NULL;
  if ((muxer_pad || (sieve_src && link_later)) && given) {
    if (gst_ghost_pad_set_target (GST_GHOST_PAD (given), sieve_sink))
      ghost = GST_PAD (gst_object_ref (given));
    else
      GST_ERROR_OBJECT (self, "Failed to set the target of %s", name);
  } else if (muxer_pad || (sieve_src && link_later)) {
    ghost = gst_recording_mux_bin_new_ghost (name, sieve_sink, templ);
    if (!ghost || !gst_pad_set_active (ghost, TRUE)) {
      GST_ERROR_OBJECT (self, "Failed to create ghost pad");
      gst_clear_object (&ghost);
    }
  }
  RecordingBinStream *stream =
      ghost ? gst_recording_mux_bin_stream_new (self, sieve_sink, ghost) : NULL;
  if (stream) {
    g_ptr_array_add (self->streams, stream);
    stream_state (stream)->sieve_src = GST_PAD (gst_object_ref (sieve_src));
    stream_state (stream)->muxer_linked = !link_later;
    if (link_later) {
      GST_DEBUG_OBJECT (self, "%s joins the recording at the next block", name);
      gst_recording_mux_bin_set_presence_unlocked (stream_state (stream), STREAM_SILENT);
    }
  } else {
    /* the sieve takes its pads back in pairs: the sink pad's partner goes
     * with it */
    if (muxer_pad) {
      gst_pad_unlink (sieve_src, muxer_pad);
      gst_element_release_request_pad (self->muxer, muxer_pad);
    }
    if (!ghost) { /* else the destroyed record released it */
      gst_element_release_request_pad (self->sieve, sieve_sink);
      gst_object_unref (sieve_sink);
    }
    gst_clear_object (&ghost);
  }
  if (muxer_pad)
    gst_object_unref (muxer_pad);
  if (sieve_src)
    gst_object_unref (sieve_src);
  return ghost;
}

void
gst_recording_mux_bin_relink_streams (GstRecordingMuxBin *self)
{
  struct Move {
    GstPad *src;
    std::string name;
    bool link;
  };
  std::vector<Move> moves;
  g_mutex_lock (&self->lock);
  for (guint i = 0; self->streams && i < self->streams->len; i++) {
    RecordingBinStreamState *state =
        stream_state (static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i)));
    bool link = state->presence == STREAM_RETURNING && !state->muxer_linked;
    bool unlink = state->presence == STREAM_SILENT && !state->at_barrier && state->muxer_linked;
    if (!state->sieve_src || !(link || unlink))
      continue;
    moves.push_back ({GST_PAD (gst_object_ref (state->sieve_src)),
        GST_PAD_NAME (state->pub.rec_bin_ghost_pad), link});
    state->muxer_linked = link;
  }
  g_mutex_unlock (&self->lock);
  for (auto &move : moves) {
    if (move.link) {
      GstPad *muxer_pad = gst_recording_mux_bin_link_muxer_pad (self, move.name.c_str (), move.src);
      if (muxer_pad)
        gst_object_unref (muxer_pad);
      else
        GST_ERROR_OBJECT (self, "%s cannot join the recording: no muxer pad", move.name.c_str ());
    } else if (GstPad *muxer_pad = gst_pad_get_peer (move.src)) {
      GST_DEBUG_OBJECT (self, "%s has delivered nothing: out of the muxer until it does",
          move.name.c_str ());
      gst_pad_unlink (move.src, muxer_pad);
      gst_element_release_request_pad (self->muxer, muxer_pad);
      gst_object_unref (muxer_pad);
    }
    gst_object_unref (move.src);
  }
}

GstPad *
gst_recording_mux_bin_request_new_pad (GstElement *element, GstPadTemplate *templ,
    const gchar *name, const GstCaps *caps)
{
  (void) caps;
  g_return_val_if_fail (GST_IS_RECORDING_MUX_BIN (element), NULL);
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (element);
  GstElementClass *klass = GST_ELEMENT_GET_CLASS (element);

  if (!templ) {
    GST_ERROR_OBJECT (self, "No template supplied");
    return NULL;
  }
  /* linking without a pad name (gst-launch-1.0 does) asks for the next
   * free number */
  g_autofree gchar *made_name = NULL;
  for (guint n = 0; !name && n < G_MAXUINT16; n++) {
    gchar *candidate = g_strdup_printf (GST_PAD_TEMPLATE_NAME_TEMPLATE (templ), n);
    GstPad *existing = gst_element_get_static_pad (element, candidate);
    if (existing) {
      gst_object_unref (existing);
      g_free (candidate);
      continue;
    }
    name = made_name = candidate;
  }
  if (!name) {
    GST_ERROR_OBJECT (self, "No name supplied");
    return NULL;
  }

  g_mutex_lock (&self->lock);
  GST_DEBUG_OBJECT (self, "requesting pad with name %s", name);
  /* A file change under way has counted the streams it ends and holds:
   * a stream added meanwhile would be neither, its data would meet the
   * cycling chain and the muxer would wait for it for ever.  A
   * "ChangeFileStart" handler runs before that count. */
  while (PRIV (self)->phase != CHANGE_IDLE && !self->stopping)
    g_cond_wait (&self->cond, &self->lock);
  GstPad *pad = NULL;
  if (templ != gst_element_class_get_pad_template (klass, "video_sink_%d")
      && templ != gst_element_class_get_pad_template (klass, "audio_sink_%d")) {
    GST_ERROR_OBJECT (self, "Wrong recording template.");
  } else if (!self->muxer && PRIV (self)->in_null) {
    /* In NULL, as gst-launch-1.0 links: the pad now, its stream when the
     * chain is built at NULL->READY. */
    gchar *muxer_name = gst_recording_muxer_pad_name (name);
    if (!muxer_name)
      GST_ERROR_OBJECT (self, "unknown pad name '%s'", name);
    else if (!(pad = gst_recording_mux_bin_new_ghost (name, NULL, templ)))
      GST_ERROR_OBJECT (self, "Failed to create ghost pad");
    else
      PRIV (self)->waiting_ghosts.push_back (GST_PAD (gst_object_ref (pad)));
    g_free (muxer_name);
  } else {
    pad = gst_recording_mux_bin_create_new_pad_and_stream (self, templ, name, NULL);
    if (!pad)
      GST_ERROR_OBJECT (self, "Failed to create new stream.");
  }
  g_mutex_unlock (&self->lock);
  if (!pad)
    return NULL;

  /* Outside lock: "pad-added" handlers run inside and may request the next
   * pad. */
  if (gst_element_add_pad (element, pad)) {
    gst_object_unref (pad);
    return pad;
  }
  GST_ERROR_OBJECT (self, "Failed to create ghost pad");
  g_mutex_lock (&self->lock);
  RecordingBinStream *stream = stream_for_ghost_pad_unlocked (self, pad);
  if (stream)
    g_ptr_array_remove (self->streams, stream);
  auto &waiting = PRIV (self)->waiting_ghosts;
  auto found = std::find (waiting.begin (), waiting.end (), pad);
  if (found != waiting.end ()) {
    gst_object_unref (*found);
    waiting.erase (found);
  }
  g_mutex_unlock (&self->lock);
  gst_object_unref (pad);
  return NULL;
}

/* The streams of the pads requested in NULL, once the chain exists. */
gboolean
gst_recording_mux_bin_wire_waiting_pads_unlocked (GstRecordingMuxBin *self)
{
  gboolean ok = TRUE;
  for (GstPad *ghost : PRIV (self)->waiting_ghosts) {
    GstPadTemplate *templ = GST_PAD_PAD_TEMPLATE (ghost);
    if (!gst_recording_mux_bin_create_new_pad_and_stream (self, templ, GST_PAD_NAME (ghost),
            ghost)) {
      GST_ERROR_OBJECT (self, "Failed to create new stream.");
      ok = FALSE;
    } else {
      gst_object_unref (ghost); /* the reference handed back */
    }
    gst_object_unref (ghost);
  }
  PRIV (self)->waiting_ghosts.clear ();
  return ok;
}

void
gst_recording_mux_bin_release_pad (GstElement *element, GstPad *pad)
{
  g_return_if_fail (GST_IS_GHOST_PAD (pad));
  g_return_if_fail (GST_IS_RECORDING_MUX_BIN (element));
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (element);
  /* a pad requested in NULL has no stream yet: it goes now */
  g_mutex_lock (&self->lock);
  auto &waiting = PRIV (self)->waiting_ghosts;
  auto found = std::find (waiting.begin (), waiting.end (), pad);
  gboolean was_waiting = found != waiting.end ();
  if (was_waiting) {
    gst_object_unref (*found);
    waiting.erase (found);
  }
  g_mutex_unlock (&self->lock);
  if (was_waiting) {
    gst_element_remove_pad (element, pad);
    return;
  }
  /* The pad and its stream stay until the bin leaves PAUSED and READY: a
   * stream keeps recording to the end of the recording. */
  GstPad *target = gst_ghost_pad_get_target (GST_GHOST_PAD (pad));
  if (target)
    gst_object_unref (target);
}

/* Enters an audio stream with what its caps give, the bitrate of raw audio
 * computed from them; FALSE when they give no bitrate, which is then
 * measured from the data. */
static gboolean
gst_recording_mux_bin_add_audio_stream_unlocked (GstRecordingMuxBin *self, const GstCaps *caps,
    gint measured_bitrate)
{
  const GstStructure *s = gst_caps_get_structure (caps, 0);
  const gchar *mime_type = gst_structure_get_name (s);
  gint bitrate = -1, rate = -1, channels = -1;
  if (!gst_structure_get_int (s, "bitrate", &bitrate))
    bitrate = -1;
  if (!gst_structure_get_int (s, "rate", &rate))
    rate = -1;
  if (!gst_structure_get_int (s, "channels", &channels))
    channels = -1;

  const gchar *format = gst_structure_get_string (s, "format");
  if (bitrate <= 0 && strcmp (mime_type, "audio/x-raw") == 0 && format && channels >= 0
      && gst_structure_has_field_typed (s, "rate", G_TYPE_INT)) {
    gint computed = gst_recording_raw_audio_bitrate (format, channels, rate);
    if (computed != -1) {
      bitrate = computed;
      GST_DEBUG_OBJECT (self,
          "setting bitrate from channels, bits_per_sample and sample rate."
          " result: %u",
          (guint) bitrate);
    }
  }
  if (bitrate <= 0 && measured_bitrate < 0)
    return FALSE;
  if (bitrate <= 0) {
    bitrate = measured_bitrate;
    GST_DEBUG_OBJECT (self, "bitrate of %s measured from the data: %d", mime_type, bitrate);
  }
  if (rate <= 0)
    GST_INFO_OBJECT (self, "no sample rate in the caps of %s: entered as unknown", mime_type);
  gchar *codec = gst_pb_utils_get_codec_description (caps);
  gst_rec_index_adaptor_add_audio_stream_details (self->rec_idx_adaptor, mime_type, codec,
      MAX (bitrate, 0), MAX (rate, 0), MAX (channels, 0));
  g_free (codec);
  return TRUE;
}

static void
gst_recording_mux_register_audio_stream_unlocked (GstRecordingMuxBin *self,
    RecordingBinStream *stream, GstCaps *caps)
{
  if (gst_recording_mux_bin_add_audio_stream_unlocked (self, caps, -1))
    return;
  /* compressed audio seldom states its bitrate: measured over the stream's
   * first file, it is entered at the first change or at the end */
  GST_INFO_OBJECT (self, "Could not retrieve bitrate from the caps of '%s': measuring it",
      GST_PAD_NAME (stream->rec_bin_ghost_pad));
  gst_caps_replace (&stream_state (stream)->pending_caps, caps);
  stream_state (stream)->measured_bytes = 0;
  stream_state (stream)->measured_first = GST_CLOCK_TIME_NONE;
  stream_state (stream)->measured_end = GST_CLOCK_TIME_NONE;
}

/* Enters the audio streams whose bitrate has been measured so far. */
void
gst_recording_mux_bin_register_measured_unlocked (GstRecordingMuxBin *self)
{
  for (guint i = 0; self->streams && i < self->streams->len; i++) {
    RecordingBinStreamState *state =
        stream_state (static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i)));
    if (!state->pending_caps)
      continue;
    GstClockTime span = GST_CLOCK_TIME_IS_VALID (state->measured_first)
        ? state->measured_end - state->measured_first
        : GST_CLOCK_TIME_NONE;
    gint bitrate = gst_recording_measured_bitrate (state->measured_bytes, span);
    if (bitrate == 0)
      GST_INFO_OBJECT (self, "too little data of '%s' to measure its bitrate: entered as unknown",
          GST_PAD_NAME (state->pub.rec_bin_ghost_pad));
    if (self->rec_idx_adaptor)
      gst_recording_mux_bin_add_audio_stream_unlocked (self, state->pending_caps, bitrate);
    gst_clear_caps (&state->pending_caps);
  }
}

static void
gst_recording_mux_create_register_stream_unlocked (GstRecordingMuxBin *self, const GstStructure *s,
    const gchar *mime_type)
{
  gint width = -1, height = -1, num = -1, den = -1;
  if (!gst_structure_get_int (s, "width", &width))
    width = -1;
  if (!gst_structure_get_int (s, "height", &height))
    height = -1;
  if (width <= 0 || height <= 0) {
    GST_ERROR_OBJECT (self, "Could not retrieve resolution from caps.");
    width = height = 1;
  }
  if (!gst_structure_get_fraction (s, "framerate", &num, &den))
    num = den = -1;
  if (num <= 0 || den <= 0) {
    GST_ERROR_OBJECT (self, "Could not retrieve framerate from caps.");
    num = den = 1;
  }
  gst_rec_index_adaptor_add_video_stream (self->rec_idx_adaptor, mime_type, width, height, num,
      den);
}

static void
gst_recording_mux_register_stream_unlocked (GstRecordingMuxBin *self, RecordingBinStream *stream)
{
  GstPad *pad = stream->rec_bin_ghost_pad;
  GST_DEBUG_OBJECT (self, "first buffer on pad '%s:%s' recieved", GST_DEBUG_PAD_NAME (pad));
  GstPad *peer_pad = gst_pad_get_peer (pad);
  g_return_if_fail (peer_pad != NULL);
  GstCaps *caps = gst_pad_get_current_caps (peer_pad);
  if (!caps) {
    GST_ERROR_OBJECT (self, "no caps on '%s:%s', stream not registered",
        GST_DEBUG_PAD_NAME (peer_pad));
    gst_object_unref (peer_pad);
    return;
  }
  if (gst_caps_get_size (caps) != 1) {
    g_critical ("%s: assertion '%s' failed", G_STRFUNC, "gst_caps_get_size (caps) == 1");
  } else {
    const GstStructure *s = gst_caps_get_structure (caps, 0);
    const gchar *mime_type = s ? gst_structure_get_name (s) : NULL;
    if (!s)
      GST_ERROR_OBJECT (self, "Could not retrieve structure from caps.");
    else if (!mime_type)
      GST_ERROR_OBJECT (self, "Could not retrieve mime_type from caps structure.");
    else if (g_str_has_prefix (mime_type, "audio/"))
      gst_recording_mux_register_audio_stream_unlocked (self, stream, caps);
    else if (g_str_has_prefix (mime_type, "video/") || g_str_has_prefix (mime_type, "image/"))
      gst_recording_mux_create_register_stream_unlocked (self, s, mime_type);
    else
      GST_ERROR_OBJECT (self, "Unsupported mime type '%s'.", mime_type);
  }
  gst_caps_unref (caps);
  gst_object_unref (peer_pad);
}

/* The start barrier has waited its bound for pads without data.  Most
 * often one streaming thread feeds several sink pads (a demuxer or a tee
 * linked straight to the bin), or a source announced a track that never
 * comes: the recording starts with the streams that have data, and the
 * others join the next block once they deliver.  Tells the application so;
 * posts with lock let go, as a bus handler may call back. */
static void
gst_recording_mux_bin_give_up_barrier_unlocked (GstRecordingMuxBin *self)
{
  std::string waiting, silent;
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStream *s =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    RecordingBinStreamState *state = stream_state (s);
    if (g_object_get_qdata (G_OBJECT (s->sieve_sink_pad), gst_recording_mux_bin_eos_quark))
      continue;
    if (!state->at_barrier)
      gst_recording_mux_bin_set_presence_unlocked (state, STREAM_SILENT);
    std::string &names = state->at_barrier ? waiting : silent;
    names += (names.empty () ? "" : ", ") + std::string (GST_PAD_NAME (s->rec_bin_ghost_pad));
  }
  PRIV (self)->barrier_warned = true;
  gchar *debug = g_strdup_printf ("%s waited %g s for the first buffer of %s, recording "
                                  "without them until they deliver; each sink pad needs its own "
                                  "streaming thread (a queue "
                                  "before each pad)",
      waiting.c_str (), PRIV (self)->barrier_us / (double) G_USEC_PER_SEC, silent.c_str ());
  GST_WARNING_OBJECT (self, "recording starts without %s: %s", silent.c_str (), debug);
  g_mutex_unlock (&self->lock);
  GST_ELEMENT_WARNING (self, STREAM, FAILED, ("Recording starts without data on every sink pad"),
      ("%s", debug));
  g_mutex_lock (&self->lock);
  g_free (debug);
}

/* Whether the first buffers may go: every stream has delivered one, ended
 * before any data, or was given up on. */
static gboolean
gst_recording_mux_bin_barrier_complete_unlocked (GstRecordingMuxBin *self)
{
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStream *s =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    if (!stream_state (s)->at_barrier && stream_state (s)->presence == STREAM_PRESENT
        && !g_object_get_qdata (G_OBJECT (s->sieve_sink_pad), gst_recording_mux_bin_eos_quark))
      return FALSE;
  }
  return TRUE;
}


/* What a first buffer met at the start barrier. */
typedef enum {
  BARRIER_PASSED,
  BARRIER_STOPPING, /* the bin leaves PAUSED */
  BARRIER_WITHDRAWN /* its pad flushes: it will come again */
} BarrierResult;

/* Start barrier: every stream's first buffer waits for the others, so that
 * the recording starts at the earliest of them, but not for longer than
 * the barrier's bound after the first one came. */
static BarrierResult
gst_recording_mux_bin_wait_at_barrier_unlocked (GstRecordingMuxBin *self,
    RecordingBinStream *stream, GstPad *pad, GstClockTime running_time)
{
  RecordingBinStreamState *state = stream_state (stream);
  if (state->at_barrier)
    return BARRIER_PASSED;
  /* an untimed first buffer (a codec's headers) belongs to the start of
   * its segment */
  if (!GST_CLOCK_TIME_IS_VALID (running_time))
    running_time = gst_recording_mux_bin_stream_running_time (state, state->segment.start);
  if (!GST_CLOCK_TIME_IS_VALID (self->start_time) || running_time < self->start_time)
    stream->first_buffer_time = running_time;
  self->first_buffer_count++;
  state->at_barrier = TRUE;
  /* a stream requested or given up on after the start joins without waiting */
  if (PRIV (self)->barrier_done)
    return BARRIER_PASSED;
  g_cond_broadcast (&self->cond);
  if (PRIV (self)->barrier_since_us == 0)
    PRIV (self)->barrier_since_us = g_get_monotonic_time ();
  while (!gst_recording_mux_bin_barrier_complete_unlocked (self)) {
    if (self->stopping)
      return BARRIER_STOPPING;
    if (GST_PAD_IS_FLUSHING (pad)) {
      stream->first_buffer_time = GST_CLOCK_TIME_NONE;
      state->at_barrier = FALSE;
      self->first_buffer_count--;
      return BARRIER_WITHDRAWN;
    }
    gint64 give_up_at = PRIV (self)->barrier_since_us + PRIV (self)->barrier_us;
    if (g_get_monotonic_time () >= give_up_at) {
      gst_recording_mux_bin_give_up_barrier_unlocked (self);
      continue; /* the lock was let go: look again */
    }
    g_cond_wait_until (&self->cond, &self->lock, give_up_at);
  }
  PRIV (self)->barrier_done = true;
  return BARRIER_PASSED;
}

/* A warning for the application, posted once lock is let go. */
struct BinNotice {
  std::string text, debug;
};

static std::string
time_text (GstClockTime t)
{
  gchar *s = g_strdup_printf ("%" GST_TIME_FORMAT, GST_TIME_ARGS (t));
  std::string text = s;
  g_free (s);
  return text;
}

/* A buffer of a stream whose track is ended in the open file: whether it
 * goes into the file that is open once this returns.  The first stream
 * comes back at a keyframe, which opens the next file; any other waits in
 * its own thread for that file (upstream of the bin the data stays queued),
 * and drops what is older than the file's start.  A keyframe is asked of
 * the first stream's upstream at once, so that the wait is short where the
 * encoder can give one.  Lets lock go to post and to ask. */
static gboolean
gst_recording_mux_bin_rejoin_unlocked (GstRecordingMuxBin *self, RecordingBinStream *stream,
    GstPad *pad, GstClockTime running_time, gboolean delta)
{
  RecordingBinStreamState *state = stream_state (stream);
  RecordingBinStream *first_stream = gst_recording_mux_bin_first_stream_unlocked (self);
  gboolean first = stream == first_stream;
  gboolean timed = GST_CLOCK_TIME_IS_VALID (running_time);
  std::vector<BinNotice> notices;
  GstPad *ask_keyframe = NULL;

  if (state->presence == STREAM_SILENT) {
    gst_recording_mux_bin_set_presence_unlocked (state, STREAM_RETURNING);
    state->return_gave_up = FALSE;
    state->dropped_returning = 0;
    std::string name = GST_PAD_NAME (pad);
    if (GST_CLOCK_TIME_IS_VALID (state->silent_at)) {
      notices.push_back ({"Stream " + name + " delivers data again",
          "at running time " + time_text (running_time) + " (silent since running time "
              + time_text (state->silent_at)
              + "); it is written again from the next block, "
                "which opens at the next keyframe of "
              + GST_PAD_NAME (first_stream->rec_bin_ghost_pad)});
      GST_WARNING_OBJECT (self, "stream %s delivers data again at %" GST_TIME_FORMAT, name.c_str (),
          GST_TIME_ARGS (running_time));
    } else {
      /* a late pad, or one requested while a file was open */
      GST_INFO_OBJECT (self,
          "stream %s delivers its first data at %" GST_TIME_FORMAT "; it joins at the next block",
          name.c_str (), GST_TIME_ARGS (running_time));
    }
    if (!first)
      self->change_file_pending = TRUE;
  }
  if ((!first || delta || !timed) && !PRIV (self)->keyframe_asked
      && stream_state (first_stream)->presence != STREAM_SILENT) {
    PRIV (self)->keyframe_asked = true;
    ask_keyframe = GST_PAD (gst_object_ref (first_stream->rec_bin_ghost_pad));
  }
  if (!notices.empty () || ask_keyframe) {
    g_mutex_unlock (&self->lock);
    for (const BinNotice &notice : notices)
      GST_ELEMENT_WARNING (self, STREAM, FAILED, ("%s", notice.text.c_str ()),
          ("%s", notice.debug.c_str ()));
    if (ask_keyframe) {
      GST_DEBUG_OBJECT (self, "asking upstream of %s for a keyframe", GST_PAD_NAME (ask_keyframe));
      gst_pad_push_event (ask_keyframe,
          gst_video_event_new_upstream_force_key_unit (GST_CLOCK_TIME_NONE, TRUE, 0));
      gst_object_unref (ask_keyframe);
    }
    g_mutex_lock (&self->lock);
    if (self->stopping || self->write_state == REC_ENTRY_ERROR)
      return FALSE;
  }

  if (first) {
    if (delta || !timed) {
      /* its references are in the file that has ended its track */
      state->dropped_returning++;
      GST_LOG_OBJECT (self, "dropping a delta unit of returning %s", GST_PAD_NAME (pad));
      return FALSE;
    }
    /* this keyframe opens the next file */
    self->change_file_pending = TRUE;
    return TRUE;
  }

  gint64 deadline = g_get_monotonic_time ()
      + gst_recording_silence_bound_us (PRIV (self)->silence_us, state->frame_duration);
  while (state->presence == STREAM_RETURNING && !state->return_gave_up) {
    if (self->stopping || self->write_state == REC_ENTRY_ERROR || GST_PAD_IS_FLUSHING (pad))
      return FALSE;
    RecordingBinStreamState *first_state = stream_state (first_stream);
    gboolean first_ended = first_state->presence != STREAM_PRESENT
        || g_object_get_qdata (G_OBJECT (first_stream->sieve_sink_pad),
            gst_recording_mux_bin_eos_quark);
    if (first_ended || g_get_monotonic_time () >= deadline) {
      /* no keyframe can come soon: what comes meanwhile is dropped rather
       * than held, so that a thread that also feeds the first stream goes
       * on */
      GST_WARNING_OBJECT (self,
          "%s waits for its block in vain (%s), dropping its data until "
          "then",
          GST_PAD_NAME (pad),
          first_ended ? "the first stream has ended or is silent" : "no keyframe within the bound");
      state->return_gave_up = TRUE;
      break;
    }
    g_cond_wait_until (&self->cond, &self->lock, deadline);
  }
  if (state->presence != STREAM_PRESENT) {
    state->dropped_returning++;
    return FALSE;
  }
  return TRUE;
}

/* Whether a buffer of a stream that takes part in the open file goes into
 * it: all do but, of a stream that came back, what is older than the block
 * it joined. */
static gboolean
gst_recording_mux_bin_admits_unlocked (GstRecordingMuxBin *self, RecordingBinStream *stream,
    GstClockTime running_time)
{
  RecordingBinStreamState *state = stream_state (stream);
  if (G_LIKELY (!GST_CLOCK_TIME_IS_VALID (state->rejoin_from)))
    return TRUE;
  if (GST_CLOCK_TIME_IS_VALID (running_time) && running_time < state->rejoin_from) {
    state->dropped_returning++;
    return FALSE;
  }
  GST_INFO_OBJECT (self,
      "%s rejoins at %" GST_TIME_FORMAT ", %u of its buffers from before "
      "the block were dropped",
      GST_PAD_NAME (stream->rec_bin_ghost_pad), GST_TIME_ARGS (running_time),
      state->dropped_returning);
  state->dropped_returning = 0;
  state->rejoin_from = GST_CLOCK_TIME_NONE;
  return TRUE;
}

/* Audio whose bitrate is measured: what this buffer adds. */
static void
gst_recording_mux_bin_measure_unlocked (RecordingBinStreamState *state, GstBuffer *buffer,
    GstClockTime running_time, GstClockTime duration)
{
  if (!GST_CLOCK_TIME_IS_VALID (running_time))
    return;
  state->measured_bytes += gst_buffer_get_size (buffer);
  if (!GST_CLOCK_TIME_IS_VALID (state->measured_first) || running_time < state->measured_first)
    state->measured_first = running_time;
  GstClockTime end = running_time + (GST_CLOCK_TIME_IS_VALID (duration) ? duration : 0);
  if (!GST_CLOCK_TIME_IS_VALID (state->measured_end) || end > state->measured_end)
    state->measured_end = end;
}

/* How long a block to try again after a full disk waits for a keyframe. */
#define RETRY_KEYFRAME_WAIT_US (10 * G_USEC_PER_SEC)

/* Where the recording happens, for every buffer that enters the bin, in
 * its stream's thread: the start barrier, the recording's start, the
 * streams' entries, and the split decisions.  Whether @buffer goes on into
 * the chain. */
static gboolean
handle_buffer (GstRecordingMuxBin *self, GstPad *pad, GstBuffer *buffer)
{
  GstClockTime timestamp = GST_BUFFER_PTS (buffer);
  GstClockTime duration = GST_BUFFER_DURATION (buffer);
  gboolean delta = GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  gboolean passes = FALSE;
  gboolean keep_setup_pending = FALSE;
  const gchar *error = NULL; /* posted once lock is let go */
  GstMessage *gave_up = NULL; /* the sink's error a full disk's retry held back */

  GST_LOG_OBJECT (self,
      "Intercepting buffer on ghost pad %s timestamp %" GST_TIME_FORMAT
      ", duration %" GST_TIME_FORMAT,
      GST_PAD_NAME (pad), GST_TIME_ARGS (timestamp), GST_TIME_ARGS (duration));

  g_mutex_lock (&self->lock);
  /* no stream: they are gone, the bin is stopping */
  RecordingBinStream *stream = stream_for_ghost_pad_unlocked (self, pad);
  if (stream) {
    RecordingBinStreamState *state = stream_state (stream);
    GstClockTime running_time = gst_recording_mux_bin_stream_running_time (state, timestamp);
    GST_LOG_OBJECT (self, "running time on ghost pad %s %" GST_TIME_FORMAT, GST_PAD_NAME (pad),
        GST_TIME_ARGS (running_time));
    BarrierResult barrier =
        gst_recording_mux_bin_wait_at_barrier_unlocked (self, stream, pad, running_time);
    /* the chain may be cycling, with lock let go (the first file opens);
     * older data that a closing file waits for goes on */
    while (barrier == BARRIER_PASSED && PRIV (self)->phase == CHANGE_CYCLING && !self->stopping
        && !GST_PAD_IS_FLUSHING (pad))
      g_cond_wait (&self->cond, &self->lock);
    /* withdrawn: the setup stays pending for whoever completes the barrier */
    keep_setup_pending = barrier == BARRIER_WITHDRAWN;

    /* after a full disk, once the clean-up has made room, the first
     * stream's next keyframe opens the block again, or any stream's while
     * the first is silent */
    RecordingBinStream *first = gst_recording_mux_bin_first_stream_unlocked (self);
    if (PRIV (self)->sink_failed && PRIV (self)->retry == DISK_RETRY_READY
        && barrier == BARRIER_PASSED && !self->stopping && !delta
        && GST_CLOCK_TIME_IS_VALID (running_time)
        && (stream == first || stream_state (first)->presence != STREAM_PRESENT))
      gst_recording_mux_bin_retry_block_unlocked (self, running_time);
    /* a keyframe that does not come ends the try */
    if (PRIV (self)->sink_failed && PRIV (self)->retry == DISK_RETRY_READY
        && g_get_monotonic_time () - PRIV (self)->retry_ready_us > RETRY_KEYFRAME_WAIT_US)
      gave_up = gst_recording_mux_bin_give_up_retry_unlocked (self);

    if (PRIV (self)->sink_failed) {
      /* while a retry is under way the data is dropped */
      if (PRIV (self)->retry == DISK_RETRY_NONE)
        gst_recording_mux_bin_finish_after_sink_failure_unlocked (self);
    } else if (barrier != BARRIER_PASSED || self->write_state == REC_ENTRY_ERROR
        || self->stopping) {
      /* dropped */
    } else if (self->setup_pending && !gst_recording_mux_bin_start_recording_unlocked (self)) {
      gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_ERROR);
      error = "Failed to start recording";
    } else if ((state->presence == STREAM_PRESENT
                   || gst_recording_mux_bin_rejoin_unlocked (self, stream, pad, running_time,
                       delta))
        && gst_recording_mux_bin_admits_unlocked (self, stream, running_time)) {
      /* the pad's "registered" mark, read through the stream's copy of it:
       * a qdata lookup for every buffer costs more than the rest of the
       * probe's bookkeeping */
      if (!state->registered
          && !g_object_get_qdata (G_OBJECT (pad), gst_recording_mux_bin_registered_quark)) {
        gst_recording_mux_register_stream_unlocked (self, stream);
        g_object_set_qdata (G_OBJECT (pad), gst_recording_mux_bin_registered_quark,
            GINT_TO_POINTER (1));
      }
      state->registered = TRUE;
      passes = gst_recording_mux_bin_split_unlocked (self, stream, running_time, duration,
          state->frame_duration, delta, &error);
      if (passes && GST_CLOCK_TIME_IS_VALID (running_time))
        state->last_end = running_time + (GST_CLOCK_TIME_IS_VALID (duration) ? duration : 0);
      if (passes && state->pending_caps)
        gst_recording_mux_bin_measure_unlocked (state, buffer, running_time, duration);
      /* the sink failed inside a file change: finish what the change left,
       * unless the block is to be tried again */
      if (PRIV (self)->sink_failed) {
        if (PRIV (self)->retry == DISK_RETRY_NONE)
          gst_recording_mux_bin_finish_after_sink_failure_unlocked (self);
        passes = FALSE;
        error = NULL;
      }
    }
  }
  if (!keep_setup_pending)
    self->setup_pending = FALSE;
  g_mutex_unlock (&self->lock);

  if (error)
    GST_ELEMENT_ERROR (self, RESOURCE, FAILED, ("%s", error), (NULL));
  if (gave_up) {
    GST_WARNING_OBJECT (self,
        "the disk is full and no keyframe came within %d s of the clean-up: the recording ends "
        "with the data let in",
        (int) (RETRY_KEYFRAME_WAIT_US / G_USEC_PER_SEC));
    gst_element_post_message (GST_ELEMENT (self), gave_up);
  }
  return passes;
}

/* What upstream hears of a buffer the chain took.  Once the sink has
 * failed, its error is the one the application gets: the failure is not
 * passed on upstream, where every source would post an error of its own,
 * and what comes later is dropped.  A track that the bin ended in the open
 * file (a file change, a silent stream) answers EOS to a buffer that was
 * already on its way to it: that buffer is lost, but the stream is not at
 * its end, and upstream must go on. */
static GstFlowReturn
gst_recording_mux_bin_ghost_result (GstPad *pad, GstObject *parent, GstFlowReturn ret)
{
  if (G_LIKELY (ret == GST_FLOW_OK) || !parent)
    return ret;
  /* the parent of the bin's own ghost pads: no type check */
  GstRecordingMuxBin *self = reinterpret_cast<GstRecordingMuxBin *> (parent);
  RecordingBinStreamState *state =
      static_cast<RecordingBinStreamState *> (GST_PAD_ELEMENT_PRIVATE (pad));
  g_mutex_lock (&self->lock);
  gboolean failed = PRIV (self)->sink_failed;
  gboolean stopping = self->stopping;
  gboolean ended = state->pub.sieve_sink_pad
      && g_object_get_qdata (G_OBJECT (state->pub.sieve_sink_pad), gst_recording_mux_bin_eos_quark);
  g_mutex_unlock (&self->lock);
  if (ret == GST_FLOW_ERROR && failed)
    return GST_FLOW_OK;
  /* a full disk's retry brought the chain down under a buffer held in the
   * muxer: the stream goes on */
  if (ret == GST_FLOW_FLUSHING && failed && !stopping && !GST_PAD_IS_FLUSHING (pad))
    return GST_FLOW_OK;
  if (ret == GST_FLOW_EOS && !ended && !stopping) {
    GST_DEBUG_OBJECT (self,
        "'%s:%s' met its track ended by the bin: the buffer is lost, the "
        "stream goes on",
        GST_DEBUG_PAD_NAME (pad));
    return GST_FLOW_OK;
  }
  return ret;
}

/* The silence watch's view of a stream: when data last came, and whether
 * it is inside the chain now (held there by the muxer while it waits for
 * another stream). */
class InChain {
 public:
  explicit InChain (RecordingBinStreamState *state) : state_ (state), now_ (g_get_monotonic_time ())
  {
    state_->last_data_us.store (now_, std::memory_order_relaxed);
    state_->in_chain_since_us.store (now_, std::memory_order_relaxed);
  }
  ~InChain () { state_->in_chain_since_us.store (0, std::memory_order_relaxed); }
  gint64 now () const { return now_; }

 private:
  RecordingBinStreamState *state_;
  gint64 now_;
};

static GstFlowReturn
gst_recording_mux_bin_ghost_chain (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  auto *state = static_cast<RecordingBinStreamState *> (GST_PAD_ELEMENT_PRIVATE (pad));
  /* no stream: they are gone, the bin is stopping */
  if (G_UNLIKELY (!state) || !handle_buffer (state->bin, pad, buffer)) {
    gst_buffer_unref (buffer);
    return GST_FLOW_OK;
  }
  InChain in_chain (state);
  gst_recording_mux_bin_arm_write_through (state->bin, in_chain.now ());
  return gst_recording_mux_bin_ghost_result (pad, parent,
      gst_proxy_pad_chain_default (pad, parent, buffer));
}

/* Buffer by buffer: each is judged on its own, and a list may straddle a
 * block's start. */
static GstFlowReturn
gst_recording_mux_bin_ghost_chain_list (GstPad *pad, GstObject *parent, GstBufferList *list)
{
  GstFlowReturn ret = GST_FLOW_OK;
  guint n = gst_buffer_list_length (list);
  for (guint i = 0; i < n && ret == GST_FLOW_OK; i++)
    ret = gst_recording_mux_bin_ghost_chain (pad, parent,
        gst_buffer_ref (gst_buffer_list_get (list, i)));
  gst_buffer_list_unref (list);
  return ret;
}

/* ---- the silence watch ---- */

/* A stream held in the chain for this long waits for another stream's data
 * in the muxer, not for a slow write. */
#define HELD_IN_CHAIN_US (250 * 1000)

/* Whether a stream other than @silent is held inside the chain. */
static gboolean
gst_recording_mux_bin_other_held_unlocked (GstRecordingMuxBin *self,
    RecordingBinStreamState *silent, gint64 now)
{
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStreamState *other =
        stream_state (static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i)));
    gint64 since = other->in_chain_since_us.load (std::memory_order_relaxed);
    if (other != silent && other->presence == STREAM_PRESENT && since != 0
        && now - since >= HELD_IN_CHAIN_US)
      return TRUE;
  }
  return FALSE;
}

/* Ends the track of every stream that has delivered nothing for its bound
 * while another is held in the muxer waiting for it, so that the others are
 * written on; the stream comes back at the next block once it delivers.
 * Its thread runs from READY->PAUSED to PAUSED->READY and sleeps until the
 * next stream could fall silent. */
static gpointer
gst_recording_mux_bin_watch (gpointer data)
{
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (data);
  GstRecordingMuxBinPrivate *priv = PRIV (self);

  g_mutex_lock (&self->lock);
  while (!priv->watch_quit) {
    gint64 now = g_get_monotonic_time ();
    gint64 next = now + priv->silence_us;
    std::vector<RecordingBinStream *> fell;
    /* a file change holds every stream by design, and nothing is written
     * before the first file or after a failure */
    if (self->write_state == REC_ENTRY_BLOCK_CREATED && !self->stopping
        && priv->phase == CHANGE_IDLE && !priv->sink_failed) {
      for (guint i = 0; i < self->streams->len; i++) {
        RecordingBinStream *stream =
            static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
        RecordingBinStreamState *state = stream_state (stream);
        if (state->presence != STREAM_PRESENT
            || g_object_get_qdata (G_OBJECT (stream->sieve_sink_pad),
                gst_recording_mux_bin_eos_quark)
            || state->in_chain_since_us.load (std::memory_order_relaxed) != 0)
          continue;
        gint64 due = state->last_data_us.load (std::memory_order_relaxed)
            + gst_recording_silence_bound_us (priv->silence_us, state->frame_duration);
        if (now < due)
          next = MIN (next, due);
        else if (gst_recording_mux_bin_other_held_unlocked (self, state, now))
          fell.push_back (stream);
        else
          next = MIN (next, now + HELD_IN_CHAIN_US);
      }
    }
    if (fell.empty ()) {
      g_cond_wait_until (&priv->watch_cond, &self->lock, next);
      continue;
    }

    std::vector<std::pair<GstPad *, BinNotice> > ended;
    for (RecordingBinStream *stream : fell) {
      RecordingBinStreamState *state = stream_state (stream);
      gst_recording_mux_bin_set_presence_unlocked (state, STREAM_SILENT);
      state->silent_at = state->last_end;
      gint64 quiet_us = now - state->last_data_us.load (std::memory_order_relaxed);
      std::string name = GST_PAD_NAME (stream->rec_bin_ghost_pad);
      gchar *debug = g_strdup_printf ("no data for %.1f s since running time %s while the "
                                      "other streams wait for it; the recording goes on without it "
                                      "and takes it in again "
                                      "from the next block once it delivers",
          quiet_us / (double) G_USEC_PER_SEC, time_text (state->last_end).c_str ());
      GST_WARNING_OBJECT (self, "stream %s is silent: %s", name.c_str (), debug);
      ended.emplace_back (GST_PAD (gst_object_ref (stream->sieve_sink_pad)),
          BinNotice{"Stream " + name + " stopped delivering data", debug});
      g_free (debug);
    }
    /* The events and the posts without lock: the muxer may hold a stream
     * that takes lock next, and a bus handler may call back.  The streams
     * stay: they go only after this thread has ended. */
    g_mutex_unlock (&self->lock);
    for (auto &[pad, notice] : ended) {
      gst_pad_send_event (pad, gst_recording_mux_bin_own_eos ());
      gst_object_unref (pad);
      GST_ELEMENT_WARNING (self, STREAM, FAILED, ("%s", notice.text.c_str ()),
          ("%s", notice.debug.c_str ()));
    }
    g_mutex_lock (&self->lock);
  }
  g_mutex_unlock (&self->lock);
  return NULL;
}

void
gst_recording_mux_bin_start_watch (GstRecordingMuxBin *self)
{
  g_mutex_lock (&self->lock);
  PRIV (self)->watch_quit = false;
  g_mutex_unlock (&self->lock);
  PRIV (self)->watch = g_thread_new ("recbin-watch", gst_recording_mux_bin_watch, self);
}

void
gst_recording_mux_bin_stop_watch (GstRecordingMuxBin *self)
{
  if (!PRIV (self)->watch)
    return;
  g_mutex_lock (&self->lock);
  PRIV (self)->watch_quit = true;
  g_cond_signal (&PRIV (self)->watch_cond);
  g_mutex_unlock (&self->lock);
  g_thread_join (PRIV (self)->watch);
  PRIV (self)->watch = NULL;
}
