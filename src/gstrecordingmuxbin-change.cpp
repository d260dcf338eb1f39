/* recordingmuxbin's file change: the split rule, the recording's start in
 * the index, ending the open file (the other streams held at their blocks,
 * every track ended, the muxer's last write awaited), the chain's cycle to
 * the next block's file, and the index entry's course to its end. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingmuxbin-internal.h"
#include "gstrecordingutils.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#define GST_CAT_DEFAULT gst_recording_mux_bin_debug

/* How long a file change waits for a stream's upstream to stop at its
 * block.  A stream with nothing in flight for that long is ended anyway. */
#define BLOCK_WAIT_US (G_USEC_PER_SEC)
/* How long a file change waits for the muxer to finish the closing file. */
#define FILE_END_WAIT_US (5 * G_USEC_PER_SEC)

static GstPadProbeReturn
block_pad_cb (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  GstRecordingMuxBin *self = GST_RECORDING_MUX_BIN (user_data);

  g_mutex_lock (&self->lock);
  GstClockTime change_time = PRIV (self)->change_time;
  /* a report that comes after its change has ended means nothing for the
   * next one */
  if (!GST_CLOCK_TIME_IS_VALID (change_time)) {
    g_mutex_unlock (&self->lock);
    return GST_PAD_PROBE_OK;
  }
  /* Data from before the keyframe that opens the next file still belongs
   * to the closing one: let it pass, and stop at the first buffer from the
   * keyframe on.  Otherwise a stream that lags behind the first would start
   * the next file early and move that file's time 0 away from its block's
   * start. */
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    /* the probe runs in the stream's own thread, as its segment's updates */
    RecordingBinStream *stream = gst_recording_mux_bin_stream_for_peer_unlocked (self, pad);
    GstClockTime pts = stream ? gst_recording_mux_bin_stream_running_time (stream_state (stream),
                           GST_BUFFER_PTS (GST_PAD_PROBE_INFO_BUFFER (info)))
                              : GST_CLOCK_TIME_NONE;
    if (GST_CLOCK_TIME_IS_VALID (pts) && pts < change_time) {
      PRIV (self)->last_pass_us = g_get_monotonic_time ();
      g_cond_broadcast (&self->cond);
      g_mutex_unlock (&self->lock);
      GST_LOG_OBJECT (self,
          "buffer at %" GST_TIME_FORMAT " on '%s:%s' still goes into the "
          "closing file",
          GST_TIME_ARGS (pts), GST_DEBUG_PAD_NAME (pad));
      return GST_PAD_PROBE_PASS;
    }
  } else if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    /* A parser's tags or a new segment may stand in front of a buffer that
     * still belongs to the closing file: they pass, so that the probe sees
     * that buffer.  The sieve gives the sticky ones to the next file too.
     * A format (caps) or a new stream belongs with the data after it, and
     * the closing muxer may refuse it: the stream stops there. */
    GstEventType type = GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info));
    if (type != GST_EVENT_CAPS && type != GST_EVENT_STREAM_START && type != GST_EVENT_EOS
        && GST_EVENT_IS_SERIALIZED (GST_PAD_PROBE_INFO_EVENT (info))) {
      PRIV (self)->last_pass_us = g_get_monotonic_time ();
      g_cond_broadcast (&self->cond);
      g_mutex_unlock (&self->lock);

      GST_LOG_OBJECT (self, "'%s' event on '%s:%s' still goes into the closing file",
          gst_event_type_get_name (type), GST_DEBUG_PAD_NAME (pad));
      return GST_PAD_PROBE_PASS;
    }
  }
  GST_DEBUG_OBJECT (self, "pad '%s:%s' is now blocked", GST_DEBUG_PAD_NAME (pad));
  PRIV (self)->blocked_peers.insert (pad);
  g_cond_broadcast (&self->cond);
  g_mutex_unlock (&self->lock);
  return GST_PAD_PROBE_OK;
}

gboolean
gst_recording_mux_bin_block_peer_pads_unlocked (GstRecordingMuxBin *self, gboolean block)
{
  for (guint i = 1; i < self->streams->len; i++) {
    RecordingBinStream *stream =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    g_assert (stream);
    g_assert (stream->rec_bin_ghost_pad);
    GstPad *peer = gst_pad_get_peer (stream->rec_bin_ghost_pad);
    if (!peer)
      continue;
    if (block) {
      if (stream->block_probe_id == 0) {
        stream->block_probe_id =
            gst_pad_add_probe (peer, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, block_pad_cb, self, NULL);
        if (stream->block_probe_id == 0) {
          GST_ERROR_OBJECT (self, "failed to add block probe to pad");
          gst_object_unref (peer);
          return FALSE;
        }
        GST_DEBUG_OBJECT (self, "attached block probe to pad '%s:%s'", GST_DEBUG_PAD_NAME (peer));
      }
    } else if (stream->block_probe_id != 0) {
      gst_pad_remove_probe (peer, stream->block_probe_id);
      stream->block_probe_id = 0;
      GST_DEBUG_OBJECT (self, "removed block probe from pad '%s:%s'", GST_DEBUG_PAD_NAME (peer));
    }
    gst_object_unref (peer);
  }
  if (!block)
    PRIV (self)->blocked_peers.clear ();
  return TRUE;
}

/* ---- the index entry ---- */

/* Every change of write_state goes through here, so that the entry's
 * course is checked in one place (allowed moves at the enum). */
void
gst_recording_mux_bin_set_write_state_unlocked (GstRecordingMuxBin *self, RecEntryWriteState state)
{
  RecEntryWriteState from = self->write_state;
  if (!gst_recording_write_state_move_allowed (from, state))
    g_error ("%s: write state cannot go from %d to %d", G_STRFUNC, (int) from, (int) state);
  self->write_state = state;
}


gboolean
gst_recording_mux_bin_recording_block_finish_unlocked (GstRecordingMuxBin *self,
    GstClockTime stop_time)
{
  g_return_val_if_fail (self->rec_idx_adaptor && self->write_state == REC_ENTRY_BLOCK_CREATED,
      FALSE);
  if (gst_rec_index_adaptor_finalize_block (self->rec_idx_adaptor,
          stop_time + self->buffer_to_epoch_offset)) {
    PRIV (self)->last_block_stop = stop_time;
    gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_BLOCK_FINISHED);
    return TRUE;
  }
  gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_ERROR);
  return FALSE;
}

gboolean
gst_recording_mux_bin_recording_entry_finish_unlocked (GstRecordingMuxBin *self,
    GstClockTime stop_time)
{
  if (self->write_state == REC_ENTRY_ERROR) {
    GST_ERROR_OBJECT (self, "in error state, just dispose the entry");
    /* At the end of the last block the index took, or at the start: a stop
     * of 0 lies before the start, the index refuses it and the recording
     * would stay open as if its writer had crashed. */
    GstClockTime stop = GST_CLOCK_TIME_IS_VALID (PRIV (self)->last_block_stop)
        ? PRIV (self)->last_block_stop
        : self->start_time;
    if (PRIV (self)->entry_held && GST_CLOCK_TIME_IS_VALID (stop))
      gst_rec_index_adaptor_finalize_entry (self->rec_idx_adaptor,
          stop + self->buffer_to_epoch_offset);
    PRIV (self)->entry_held = false;
    return FALSE;
  }
  g_return_val_if_fail (self->rec_idx_adaptor
          && (self->write_state == REC_ENTRY_CREATED
              || self->write_state == REC_ENTRY_BLOCK_FINISHED),
      FALSE);
  gst_recording_mux_bin_register_measured_unlocked (self);
  gboolean ok = gst_rec_index_adaptor_finalize_entry (self->rec_idx_adaptor,
      stop_time + self->buffer_to_epoch_offset);
  PRIV (self)->entry_held = false;
  gst_recording_mux_bin_set_write_state_unlocked (self, ok ? REC_ENTRY_FINISHED : REC_ENTRY_ERROR);
  return ok;
}

/* Opens the next block in the index; @location gets its file. */
static gboolean
gst_recording_mux_bin_recording_block_setup_unlocked (GstRecordingMuxBin *self, gchar **location)
{
  g_return_val_if_fail (self->rec_idx_adaptor
          && (self->write_state == REC_ENTRY_CREATED
              || self->write_state == REC_ENTRY_BLOCK_FINISHED),
      FALSE);

  gchar *next = gst_rec_index_adaptor_get_next_block (self->rec_idx_adaptor);
  if (!next) {
    GST_ERROR_OBJECT (self, "Could not create block in recording bin %p.", (void *) self);
    gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_ERROR);
    return FALSE;
  }
  GST_DEBUG_OBJECT (self, "Next block file is at %s", next);
  g_free (next);
  /* room for the blocks to come, made on the index's own thread */
  if (gst_rec_index_adaptor_disk_is_under_floor (self->rec_idx_adaptor)) {
    GST_INFO_OBJECT (self, "the disk is under its free-space floor: asking for a clean-up");
    gst_rec_index_adaptor_request_cleanup (self->rec_idx_adaptor, NULL, NULL);
  }
  gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_BLOCK_CREATED);
  *location = gst_rec_index_adaptor_get_current_block (self->rec_idx_adaptor);
  return TRUE;
}

GstClockTime
gst_recording_mux_bin_get_final_stop_time (GstRecordingMuxBin *self)
{
  if (!GST_CLOCK_TIME_IS_VALID (self->latest_buf_time))
    return GST_CLOCK_TIME_NONE;
  if (GST_CLOCK_TIME_IS_VALID (self->latest_buf_duration)) {
    GST_DEBUG_OBJECT (self,
        "adding duration (%" GST_TIME_FORMAT ") to self->latest_buf_time %" GST_TIME_FORMAT,
        GST_TIME_ARGS (self->latest_buf_duration), GST_TIME_ARGS (self->latest_buf_time));
    return self->latest_buf_time + self->latest_buf_duration;
  }

  RecordingBinStream *stream = gst_recording_mux_bin_first_stream_unlocked (self);
  g_assert (stream != NULL);
  g_assert (stream->sieve_sink_pad);
  GstCaps *caps = gst_pad_get_current_caps (stream->sieve_sink_pad);
  if (!caps)
    return self->latest_buf_time;

  GstClockTime stop = self->latest_buf_time;
  g_assert (gst_caps_get_structure (caps, 0));
  g_assert (gst_structure_get_name (gst_caps_get_structure (caps, 0)) != NULL);
  GstClockTime frame = gst_recording_caps_frame_duration (caps);
  if (GST_CLOCK_TIME_IS_VALID (frame)) {
    GST_DEBUG_OBJECT (self,
        "added frame duration (%f ms) to self->latest_video_buf_time %" GST_TIME_FORMAT,
        (double) frame / GST_MSECOND, GST_TIME_ARGS (self->latest_buf_time));
    stop += frame;
  }
  gst_caps_unref (caps);
  return stop;
}

/* ---- the file change ---- */

/* The bin's own EOS, which ends a track of a file, not the stream. */
GstEvent *
gst_recording_mux_bin_own_eos (void)
{
  GstEvent *eos = gst_event_new_eos ();
  gst_mini_object_set_qdata (GST_MINI_OBJECT (eos), gst_recording_mux_bin_artificial_quark,
      GINT_TO_POINTER (1), NULL);
  return eos;
}

/* Sends the bin's own EOS into @stream's track with lock let go: the muxer
 * may finish the file in this thread, and the sink's messages that come of
 * it reach the bin's handler, which takes lock. */
static gboolean
gst_recording_mux_bin_end_track_unlocked (GstRecordingMuxBin *self, RecordingBinStream *stream)
{
  GstPad *pad = GST_PAD (gst_object_ref (stream->sieve_sink_pad));
  g_mutex_unlock (&self->lock);
  GST_DEBUG_OBJECT (self, "sending eos to '%s:%s'", GST_DEBUG_PAD_NAME (pad));
  gboolean ok = gst_pad_send_event (pad, gst_recording_mux_bin_own_eos ());
  if (!ok)
    GST_ERROR_OBJECT (self, "could not push new eos to '%s:%s' to finish current recording.",
        GST_DEBUG_PAD_NAME (pad));
  gst_object_unref (pad);
  g_mutex_lock (&self->lock);
  return ok;
}

/* Waits until the sink has seen the EOS that closes the file.  A muxer may
 * finish its file in a thread of its own, after the EOS events have been
 * sent; setting the chain to NULL before that would cut the file short. */
static gboolean
gst_recording_mux_bin_wait_for_file_end_unlocked (GstRecordingMuxBin *self)
{
  gint64 deadline = g_get_monotonic_time () + FILE_END_WAIT_US;
  while (PRIV (self)->phase != CHANGE_ENDED) {
    if (self->stopping) {
      GST_WARNING_OBJECT (self, "stopping while waiting for the file to be finished");
      return FALSE;
    }
    if (PRIV (self)->sink_failed)
      return FALSE;
    if (!g_cond_wait_until (&self->cond, &self->lock, deadline)
        && g_get_monotonic_time () >= deadline) {
      GST_WARNING_OBJECT (self,
          "the muxer has not finished the file within %u s, closing it "
          "anyway",
          (guint) (FILE_END_WAIT_US / G_USEC_PER_SEC));
      break;
    }
  }
  gst_recording_mux_bin_set_phase_unlocked (self, CHANGE_ENDED);
  return TRUE;
}

/* Ends every stream's file.  The first stream's EOS goes at once: its own
 * thread is the one changing the file.  Every other stream's EOS goes only
 * once its upstream has stopped at its block, so that no buffer of it is on
 * its way to the sieve then (it would meet an ended or flushing pad and stop
 * its stream for good), and in the order the blocks come: a stream whose
 * thread waits inside the muxer for another stream's data reaches its block
 * only after that stream has ended.  A stream that lets nothing pass for
 * BLOCK_WAIT_US has nothing in flight and is ended anyway.  A bin that is
 * stopping gives the change up. */
static gboolean
gst_recording_mux_bin_push_eos_unlocked (GstRecordingMuxBin *self)
{
  GST_DEBUG_OBJECT (self, "sending eos to all %u streams", self->streams->len);

  std::vector<std::pair<RecordingBinStream *, GstPad *> > held; /* with their peers */
  RecordingBinStream *first = NULL;
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStream *stream =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    g_assert (stream->sieve_sink_pad);
    /* ended, or silent: its track is ended in this file already */
    if (g_object_get_qdata (G_OBJECT (stream->sieve_sink_pad), gst_recording_mux_bin_eos_quark)
        || stream_state (stream)->presence != STREAM_PRESENT) {
      GST_DEBUG_OBJECT (self, "skip to send eos to '%s:%s'",
          GST_DEBUG_PAD_NAME (stream->sieve_sink_pad));
      continue;
    }
    if (i == 0)
      first = stream;
    else
      held.emplace_back (stream, gst_pad_get_peer (stream->rec_bin_ghost_pad));
  }
  self->waiting_for_block = !held.empty ();

  gboolean ok = !first || gst_recording_mux_bin_end_track_unlocked (self, first);
  gint64 wait_start = g_get_monotonic_time ();
  /* a lagging stream may hold the change while it keeps passing older
   * data, but not for ever */
  gint64 give_up = wait_start + FILE_END_WAIT_US;
  while (ok && !held.empty ()) {
    /* end every stream that has stopped at its block */
    auto blocked = std::find_if (held.begin (), held.end (),
        [&] (const auto &h) { return !h.second || PRIV (self)->blocked_peers.count (h.second); });
    if (blocked != held.end ()) {
      auto h = *blocked;
      held.erase (blocked);
      ok = gst_recording_mux_bin_end_track_unlocked (self, h.first);
      if (h.second)
        gst_object_unref (h.second);
      wait_start = g_get_monotonic_time ();
      continue;
    }
    if (self->stopping || PRIV (self)->sink_failed) {
      GST_WARNING_OBJECT (self, "%s while waiting for the other streams to block",
          self->stopping ? "stopping" : "the sink failed");
      ok = FALSE;
      break;
    }
    gint64 deadline = MIN (MAX (wait_start, PRIV (self)->last_pass_us) + BLOCK_WAIT_US, give_up);
    if (g_get_monotonic_time () >= deadline) {
      /* idle streams: nothing of theirs is in flight */
      std::vector<RecordingBinStream *> idle;
      for (auto &h : held) {
        GST_WARNING_OBJECT (self, "'%s:%s' did not reach its block, ending its file anyway",
            GST_DEBUG_PAD_NAME (h.second));
        idle.push_back (h.first);
      }
      for (RecordingBinStream *stream : idle) {
        /* a stream whose own end got in first has nothing left to end */
        if (!g_object_get_qdata (G_OBJECT (stream->sieve_sink_pad),
                gst_recording_mux_bin_eos_quark))
          ok = gst_recording_mux_bin_end_track_unlocked (self, stream) && ok;
      }
      break;
    }
    g_cond_wait_until (&self->cond, &self->lock, deadline);
  }
  for (auto &h : held)
    if (h.second)
      gst_object_unref (h.second);
  self->waiting_for_block = FALSE;
  /* a stop or a failed sink that came with the last block report */
  if (!ok || self->stopping || PRIV (self)->sink_failed)
    return FALSE;
  if (PRIV (self)->phase == CHANGE_HOLDING)
    gst_recording_mux_bin_set_phase_unlocked (self, CHANGE_ENDING);
  return gst_recording_mux_bin_wait_for_file_end_unlocked (self);
}

/* The new file's tracks: streams that have ended, or are still silent, end
 * theirs at once, so that the muxer does not wait for them; streams that
 * came back are in again, and the silence watch counts from now. */
static void
gst_recording_mux_bin_pad_handle_eos_unlocked (GstRecordingMuxBin *self)
{
  gint64 now = g_get_monotonic_time ();
  std::vector<GstPad *> ended;
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStream *stream =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    RecordingBinStreamState *state = stream_state (stream);
    if (state->presence == STREAM_RETURNING) {
      GST_INFO_OBJECT (self, "%s is recorded again from this file",
          GST_PAD_NAME (stream->rec_bin_ghost_pad));
      gst_recording_mux_bin_set_presence_unlocked (state, STREAM_PRESENT);
      state->return_gave_up = FALSE;
      /* the first stream came back with the keyframe that opened it */
      state->rejoin_from = i == 0 ? GST_CLOCK_TIME_NONE : PRIV (self)->block_start;
    }
    if (state->presence == STREAM_PRESENT)
      state->last_data_us = now;
    if (g_object_get_qdata (G_OBJECT (stream->sieve_sink_pad), gst_recording_mux_bin_eos_quark)) {
      GST_DEBUG_OBJECT (self, "pad was marked as eos, send eos");
      ended.push_back (GST_PAD (gst_object_ref (stream->sieve_sink_pad)));
    } else if (state->presence == STREAM_SILENT && state->muxer_linked) {
      GST_DEBUG_OBJECT (self, "%s is still silent: its track ends at once",
          GST_PAD_NAME (stream->rec_bin_ghost_pad));
      ended.push_back (GST_PAD (gst_object_ref (stream->sieve_sink_pad)));
    }
  }
  if (ended.empty ())
    return;
  g_mutex_unlock (&self->lock);
  for (GstPad *pad : ended) {
    /* the bin's own: the stream's end is marked already; refused where the
     * silence watch ended the track meanwhile */
    if (!gst_pad_send_event (pad, gst_recording_mux_bin_own_eos ()))
      GST_DEBUG_OBJECT (self, "'%s:%s' refused the eos: its track is ended already",
          GST_DEBUG_PAD_NAME (pad));
    gst_object_unref (pad);
  }
  g_mutex_lock (&self->lock);
}

/* Brings every child of the chain to @state, sink first as bins do: a
 * thread waiting in the muxer for other streams' data is let go before the
 * sieve waits for it to leave.  Caller holds chain_lock. */
gboolean
gst_recording_mux_bin_set_chain_state (GstRecordingMuxBin *self, GstState state)
{
  gboolean ok = TRUE;
  for (GstElement *element : {self->sink, PRIV (self)->relay, self->muxer, self->sieve})
    if (element)
      ok = gst_element_set_state (element, state) != GST_STATE_CHANGE_FAILURE && ok;
  return ok;
}

/* Takes the chain through NULL to the next block's file, with lock let go
 * (the children's state messages reach the bin's handler, and the
 * application's behind it) and chain_lock held, so that leaving PAUSED
 * waits for it to end and then finds the chain as it left it. */
static gboolean
gst_recording_mux_bin_cycle_chain_unlocked (GstRecordingMuxBin *self)
{
  GstElement *children[] = {self->sieve, self->muxer, PRIV (self)->relay, self->sink};
  const gchar *names[] = {"sieve", "matroska muxer", "relay", "file sink"};
  gboolean ok = TRUE;

  gst_recording_mux_bin_set_phase_unlocked (self, CHANGE_CYCLING);
  g_mutex_unlock (&self->lock);
  g_mutex_lock (&PRIV (self)->chain_lock);
  for (guint i = 0; ok && i < G_N_ELEMENTS (children); i++) {
    if (children[i]
        && gst_element_set_state (children[i], GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
      GST_ERROR_OBJECT (self, "Could not change %s state to null.", names[i]);
      ok = FALSE;
    }
  }
  /* the sink opens its file on its way up: should no next block come, a
   * later state change must not truncate the block just closed */
  g_object_set (self->sink, "location", "/dev/null", NULL);
  if (ok)
    gst_recording_mux_bin_relink_streams (self);

  gchar *location = NULL;
  g_mutex_lock (&self->lock);
  /* a bin that is leaving PAUSED keeps its chain down */
  ok = ok && !self->stopping
      && gst_recording_mux_bin_recording_block_setup_unlocked (self, &location);
  g_mutex_unlock (&self->lock);
  if (location) {
    /* without lock: the property's notification reaches the application */
    g_object_set (self->sink, "location", location, NULL);
    g_free (location);
  }

  for (gint i = G_N_ELEMENTS (children) - 1; ok && i >= 0; i--) {
    if (children[i]
        && gst_element_set_state (children[i], GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      GST_ERROR_OBJECT (self, "Could not change %s state to playing.", names[i]);
      ok = FALSE;
    }
  }
  g_mutex_unlock (&PRIV (self)->chain_lock);
  g_mutex_lock (&self->lock);
  return ok;
}

/* Closes the open block at the keyframe at @timestamp, if one is open, and
 * opens the next; runs in the first stream's thread, with lock held but
 * while it waits or drives the chain.  A @broken file, whose sink failed,
 * cannot be ended: its chain is down already and its block just closes. */
static gboolean
gst_recording_mux_bin_change_file_unlocked (GstRecordingMuxBin *self, GstClockTime timestamp,
    gboolean broken)
{
  gboolean closing = self->write_state == REC_ENTRY_BLOCK_CREATED;
  gboolean ok = TRUE;

  g_assert (PRIV (self)->phase == CHANGE_IDLE);
  gchar *closed_id = NULL, *closed_location = NULL;
  if (closing) {
    closed_id = gst_rec_index_adaptor_get_current_block_id (self->rec_idx_adaptor);
    closed_location = gst_rec_index_adaptor_get_current_block (self->rec_idx_adaptor);
    GstMessage *start = gst_recording_mux_bin_application_message_create (self, "ChangeFileStart");
    gst_structure_set (gst_message_writable_structure (start), "block-id", G_TYPE_STRING, closed_id,
        "location", G_TYPE_STRING, closed_location, NULL);
    /* posted with lock let go, as the application may call back */
    g_mutex_unlock (&self->lock);
    if (!gst_recording_mux_bin_application_message_post (self, start))
      GST_ERROR_OBJECT (self, "Could not post 'ChangeFileStart' message on the bus.");
    g_mutex_lock (&self->lock);
    self->changing_file = TRUE;
    if (broken) {
      ok = !self->stopping;
    } else {
      /* from here on a pad request waits for the change to end */
      gst_recording_mux_bin_set_phase_unlocked (self, CHANGE_HOLDING);
      PRIV (self)->change_time = timestamp;
      ok = !self->stopping && gst_recording_mux_bin_block_peer_pads_unlocked (self, TRUE)
          && gst_recording_mux_bin_push_eos_unlocked (self);
    }
    /* audio measured over the first file goes in with the file's end */
    if (ok)
      gst_recording_mux_bin_register_measured_unlocked (self);
    ok = ok && gst_recording_mux_bin_recording_block_finish_unlocked (self, timestamp);
  } else {
    self->changing_file = TRUE;
  }

  if (ok)
    ok = gst_recording_mux_bin_cycle_chain_unlocked (self);
  if (ok) {
    GST_DEBUG_OBJECT (self, "muxer and sink changed state back to PLAYING");
    PRIV (self)->block_start = closing ? timestamp : self->start_time;
    PRIV (self)->keyframe_asked = false;
    gst_recording_mux_bin_pad_handle_eos_unlocked (self);
    if (closing && !broken)
      ok = gst_recording_mux_bin_block_peer_pads_unlocked (self, FALSE);
    /* a block that came of a normal change may have its own retry */
    if (closing && !broken)
      PRIV (self)->retried_block = false;
  }

  /* the other streams stay held no longer than the failed change: until
   * the retry their data is dropped in the bin */
  if (!ok && closing && !broken && PRIV (self)->retry != DISK_RETRY_NONE)
    gst_recording_mux_bin_block_peer_pads_unlocked (self, FALSE);
  /* a sink that failed during the change has the closing keyframe for its
   * last data */
  if (PRIV (self)->sink_failed && !GST_CLOCK_TIME_IS_VALID (PRIV (self)->sink_failed_stop))
    PRIV (self)->sink_failed_stop =
        closing ? timestamp : gst_recording_mux_bin_get_final_stop_time (self);
  PRIV (self)->change_time = GST_CLOCK_TIME_NONE;
  /* the chain has been through NULL: no EOS of the closed file can come
   * any more, and the next one is a real end */
  gst_recording_mux_bin_set_phase_unlocked (self, CHANGE_IDLE);
  self->changing_file = FALSE;
  g_cond_broadcast (&self->cond);
  if (closing) {
    /* the closed block, and the new one where it opened */
    GstMessage *done = gst_recording_mux_bin_application_message_create (self, "ChangeFileDone");
    GstStructure *fields = gst_message_writable_structure (done);
    /* as the index keeps it: whole microseconds; the blocks are contiguous */
    GstRecIndexAdaptor *adaptor = self->rec_idx_adaptor;
    guint64 at = ok ? adaptor->start_wallclock_time + adaptor->current_block_start_stream_time
                    : (timestamp + self->buffer_to_epoch_offset) / GST_USECOND * GST_USECOND;
    gst_structure_set (fields, "closed-block-id", G_TYPE_STRING, closed_id, "closed-location",
        G_TYPE_STRING, closed_location, "closed-stop-wallclock-time", G_TYPE_UINT64, at, NULL);
    if (ok) {
      gchar *id = gst_rec_index_adaptor_get_current_block_id (adaptor);
      gchar *location = gst_rec_index_adaptor_get_current_block (adaptor);
      gst_structure_set (fields, "block-id", G_TYPE_STRING, id, "location", G_TYPE_STRING, location,
          "start-wallclock-time", G_TYPE_UINT64, at, NULL);
      g_free (id);
      g_free (location);
    }
    g_mutex_unlock (&self->lock);
    if (!gst_recording_mux_bin_application_message_post (self, done))
      GST_ERROR_OBJECT (self, "Could not post 'ChangeFileDone' message on the bus.");
    g_mutex_lock (&self->lock);
  }
  g_free (closed_id);
  g_free (closed_location);
  return ok;
}

/* ---- recording start, registration and the split rule ---- */

static gboolean
gst_recording_mux_bin_setup_recording_unlocked (GstRecordingMuxBin *self)
{
  g_assert (self->rec_idx_adaptor);
  g_assert (self->start_time != GST_CLOCK_TIME_NONE);
  GST_DEBUG_OBJECT (self, "called for recording bin %p (disk id '%s')", (void *) self,
      GST_STR_NULL (self->disk_id));

  if (!gst_rec_index_adaptor_create_recording (self->rec_idx_adaptor,
          self->start_time + self->buffer_to_epoch_offset)) {
    GST_ERROR_OBJECT (self, "Failed to create recording");
    return FALSE;
  }
  PRIV (self)->entry_held = true;
  if (!gst_rec_index_adaptor_is_writable (self->rec_idx_adaptor)) {
    GST_ERROR_OBJECT (self, "Recording indexer is not writable");
    return FALSE;
  }
  gst_recording_mux_bin_set_write_state_unlocked (self, REC_ENTRY_CREATED);

  if (!self->channel_name) {
    GST_ERROR_OBJECT (self, "Could not store the channel information in the database.");
    return FALSE;
  }
  gst_rec_index_adaptor_set_source_name (self->rec_idx_adaptor, self->channel_name);

  const gchar *rule = self->rule_name ? self->rule_name : DEFAULT_RULE_NAME;
  const gchar *action = self->action_name ? self->action_name : DEFAULT_ACTION_NAME;
  const gchar *type = g_ascii_strcasecmp (action, "continuous") == 0 ? "continuous" : "triggered";
  if (!gst_rec_index_adaptor_add_trigger_data (self->rec_idx_adaptor, rule, action, type)) {
    GST_ERROR_OBJECT (self, "Failed to add trigger data");
    return FALSE;
  }
  return TRUE;
}

/* Keeps the end of the first stream's data: the buffer that ends latest,
 * which with B-frames need not be the last to arrive. */
static void
gst_recording_mux_bin_note_end_unlocked (GstRecordingMuxBin *self, GstClockTime running_time,
    GstClockTime duration, GstClockTime frame_duration)
{
  GstClockTime end = running_time;
  if (GST_CLOCK_TIME_IS_VALID (duration))
    end += duration;
  else if (GST_CLOCK_TIME_IS_VALID (frame_duration))
    end += frame_duration;
  if (GST_CLOCK_TIME_IS_VALID (PRIV (self)->latest_end) && end < PRIV (self)->latest_end)
    return;
  PRIV (self)->latest_end = end;
  self->latest_buf_time = running_time;
  self->latest_buf_duration = duration;
}

/* The first thread past the barrier creates the recording at the earliest
 * first buffer. */
gboolean
gst_recording_mux_bin_start_recording_unlocked (GstRecordingMuxBin *self)
{
  GstClockTime start = GST_CLOCK_TIME_NONE;
  for (guint i = 0; i < self->streams->len; i++) {
    RecordingBinStream *s =
        static_cast<RecordingBinStream *> (g_ptr_array_index (self->streams, i));
    if (GST_CLOCK_TIME_IS_VALID (s->first_buffer_time)
        && (!GST_CLOCK_TIME_IS_VALID (start) || s->first_buffer_time < start))
      start = s->first_buffer_time;
  }
  self->start_time = start;
  self->next_file_change_time = start + self->split_duration;
  GST_DEBUG_OBJECT (self, "creating recording, start_time=%" GST_TIME_FORMAT,
      GST_TIME_ARGS (self->start_time));
  if (!GST_CLOCK_TIME_IS_VALID (start)) {
    GST_ERROR_OBJECT (self, "no first buffer carries a timestamp");
    return FALSE;
  }
  return gst_recording_mux_bin_setup_recording_unlocked (self);
}

/* The split rule: the buffer that opens the first file (of any stream) and
 * the first stream's keyframes once the threshold has passed change the
 * file; only the first stream's timed buffers count toward the threshold (a
 * buffer without a time, or of another stream, would make the next keyframe
 * close a block that holds almost nothing).  FALSE when a change failed,
 * with the error to post in @error (none if the bin is stopping). */
gboolean
gst_recording_mux_bin_split_unlocked (GstRecordingMuxBin *self, RecordingBinStream *stream,
    GstClockTime running_time, GstClockTime duration, GstClockTime frame_duration, gboolean delta,
    const gchar **error)
{
  RecordingBinStream *first_stream = gst_recording_mux_bin_first_stream_unlocked (self);
  gboolean first = stream == first_stream;
  /* a buffer without a time tells nothing about where the data ends, and
   * cannot open a block at a time */
  gboolean timed = GST_CLOCK_TIME_IS_VALID (running_time);
  /* while the first stream is silent the others tell where the data ends */
  gboolean tells_end = first || stream_state (first_stream)->presence != STREAM_PRESENT;

  if (timed && (tells_end || self->setup_pending))
    gst_recording_mux_bin_note_end_unlocked (self, running_time, duration, frame_duration);
  if (!first && !self->setup_pending)
    return TRUE;

  if (self->setup_pending || (first && self->change_file_pending && !delta && timed)) {
    GST_DEBUG_OBJECT (self, "Trying to change file now!");
    if (!gst_recording_mux_bin_change_file_unlocked (self, running_time, FALSE)) {
      /* a change given up because the bin is stopping is no failure */
      if (self->stopping)
        GST_INFO_OBJECT (self, "file change given up: the bin is stopping");
      else if (PRIV (self)->sink_failed)
        GST_INFO_OBJECT (self, "file change given up: the sink has failed");
      else
        *error = "Failed to change file";
      return FALSE;
    }
    if (self->change_file_pending && timed) {
      self->change_file_pending = FALSE;
      self->next_file_change_time = running_time + self->split_duration;
    }
  }
  if (first && timed && running_time >= self->next_file_change_time) {
    GST_DEBUG_OBJECT (self, "Time to change file detected");
    self->change_file_pending = TRUE;
  }
  return TRUE;
}

/* After the sink failed to write: the open block and the entry end at the
 * last data the bin let in, while the index can still take it. */
void
gst_recording_mux_bin_finish_after_sink_failure_unlocked (GstRecordingMuxBin *self)
{
  if (!GST_CLOCK_TIME_IS_VALID (PRIV (self)->sink_failed_stop))
    PRIV (self)->sink_failed_stop = gst_recording_mux_bin_get_final_stop_time (self);
  GstClockTime stop = PRIV (self)->sink_failed_stop;
  if (!GST_CLOCK_TIME_IS_VALID (stop))
    return;
  if (self->write_state == REC_ENTRY_BLOCK_CREATED)
    gst_recording_mux_bin_recording_block_finish_unlocked (self, stop);
  if (self->write_state == REC_ENTRY_CREATED || self->write_state == REC_ENTRY_BLOCK_FINISHED)
    gst_recording_mux_bin_recording_entry_finish_unlocked (self, stop);
}

/* ---- a full disk: one clean-up, one more try of the block ---- */

void
gst_recording_mux_bin_note_failed_file_unlocked (GstRecordingMuxBin *self,
    GstRecIndexAdaptor *adaptor)
{
  GstRecordingMuxBinPrivate *priv = PRIV (self);
  priv->failed_file.clear ();
  priv->failed_size = -1;
  if (!adaptor || self->write_state != REC_ENTRY_BLOCK_CREATED)
    return;
  /* the bus handler runs in the thread that wrote, so the file is as the
   * failed write left it */
  gchar *location = gst_rec_index_adaptor_get_current_block (adaptor);
  GStatBuf st;
  if (location && g_stat (location, &st) == 0) {
    priv->failed_file = location;
    priv->failed_size = (gint64) st.st_size;
  }
  g_free (location);
}

void
gst_recording_mux_bin_cut_failed_file (GstRecordingMuxBin *self)
{
  g_mutex_lock (&self->lock);
  std::string file = std::move (PRIV (self)->failed_file);
  gint64 size = PRIV (self)->failed_size;
  PRIV (self)->failed_file.clear ();
  PRIV (self)->failed_size = -1;
  g_mutex_unlock (&self->lock);
  /* What the sink writes out as it closes, once some room is back (a
   * clean-up), would follow the bytes its failed write lost and make the
   * rest of the file unreadable: the file ends where that write left it. */
  GStatBuf st;
  if (size < 0 || file.empty () || g_stat (file.c_str (), &st) != 0 || st.st_size <= size)
    return;
  if (truncate (file.c_str (), size) != 0)
    GST_WARNING_OBJECT (self, "cannot cut %s back to %" G_GINT64_FORMAT " bytes: %s", file.c_str (),
        size, g_strerror (errno));
  else
    GST_INFO_OBJECT (self, "%s cut back to the %" G_GINT64_FORMAT " bytes before the failed write",
        file.c_str (), size);
}

gboolean
gst_recording_mux_bin_hold_error_unlocked (GstRecordingMuxBin *self, GstMessage *error,
    GstRecIndexAdaptor *adaptor)
{
  GstRecordingMuxBinPrivate *priv = PRIV (self);
  GError *err = NULL;
  gst_message_parse_error (error, &err, NULL);
  gboolean full = g_error_matches (err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT);
  g_clear_error (&err);
  /* a block that is itself the retry ends the recording; so does a bin
   * without a recording or on its way out.  A sink that fails as it closes
   * a block in a change (its last data written out) leaves the block
   * finished and the next one about to open: that one is tried again. */
  if (!full || !adaptor || self->stopping || priv->retried_block || priv->retry != DISK_RETRY_NONE
      || (self->write_state != REC_ENTRY_BLOCK_CREATED
          && self->write_state != REC_ENTRY_BLOCK_FINISHED))
    return FALSE;
  /* without a space limit a clean-up frees nothing for the next block */
  if (!gst_rec_index_adaptor_disk_has_space_limit (adaptor))
    return FALSE;
  priv->retry = DISK_RETRY_CLEANING;
  priv->retry_generation++;
  priv->failed_at = gst_recording_mux_bin_get_final_stop_time (self);
  g_clear_pointer (&priv->held_error, gst_message_unref);
  priv->held_error = gst_message_ref (error);
  return TRUE;
}

GstMessage *
gst_recording_mux_bin_give_up_retry_unlocked (GstRecordingMuxBin *self)
{
  GstRecordingMuxBinPrivate *priv = PRIV (self);
  priv->retry = DISK_RETRY_NONE;
  GstMessage *held = priv->held_error;
  priv->held_error = NULL;
  return held;
}

struct RetryRequest {
  GstRecordingMuxBin *self; /* a reference */
  guint generation;
};

/* Posts the sink's error that a retry held back, now that there will be
 * none; the next buffer finishes the recording as after any failed sink. */
static void
post_held_error (GstRecordingMuxBin *self, GstMessage *held, const gchar *why)
{
  if (!held)
    return;
  GST_WARNING_OBJECT (self, "the disk is full and %s: the recording ends with the data let in",
      why);
  gst_element_post_message (GST_ELEMENT (self), held);
}

/* On the index's clean-up thread, never a streaming thread: brings the
 * failed chain down, sink first, which lets go of every stream still held
 * inside the muxer, and makes the retry ready. */
static void
retry_cleanup_done (gboolean ok, gpointer user_data)
{
  RetryRequest *request = static_cast<RetryRequest *> (user_data);
  GstRecordingMuxBin *self = request->self;
  GstRecordingMuxBinPrivate *priv = PRIV (self);
  GstMessage *held = NULL;
  const gchar *why = NULL;

  g_mutex_lock (&priv->chain_lock);
  g_mutex_lock (&self->lock);
  gboolean current =
      priv->retry == DISK_RETRY_CLEANING && priv->retry_generation == request->generation;
  if (current && (!ok || self->stopping)) {
    held = gst_recording_mux_bin_give_up_retry_unlocked (self);
    why = self->stopping ? "the bin is stopping" : "the clean-up could not make room";
    current = FALSE;
  }
  g_mutex_unlock (&self->lock);
  if (current) {
    /* leaving PAUSED waits for chain_lock and finds the chain down */
    if (!gst_recording_mux_bin_set_chain_state (self, GST_STATE_NULL))
      GST_WARNING_OBJECT (self, "could not bring the failed chain down");
    gst_recording_mux_bin_cut_failed_file (self);
    g_mutex_lock (&self->lock);
    if (priv->retry == DISK_RETRY_CLEANING && priv->retry_generation == request->generation) {
      GST_INFO_OBJECT (self,
          "the clean-up made room: the block is tried again at the next "
          "keyframe");
      priv->retry = DISK_RETRY_READY;
      priv->retry_ready_us = g_get_monotonic_time ();
    }
    g_cond_broadcast (&self->cond);
    g_mutex_unlock (&self->lock);
  }
  g_mutex_unlock (&priv->chain_lock);
  post_held_error (self, held, why);
  gst_object_unref (self);
  g_free (request);
}

void
gst_recording_mux_bin_request_retry_cleanup (GstRecordingMuxBin *self, GstRecIndexAdaptor *adaptor)
{
  RetryRequest *request = g_new0 (RetryRequest, 1);
  request->self = GST_RECORDING_MUX_BIN (gst_object_ref (self));
  g_mutex_lock (&self->lock);
  request->generation = PRIV (self)->retry_generation;
  g_mutex_unlock (&self->lock);
  GST_WARNING_OBJECT (self, "the disk is full: asking for a clean-up to try the block once more");
  gst_rec_index_adaptor_request_cleanup (adaptor, retry_cleanup_done, request);
}

gboolean
gst_recording_mux_bin_retry_block_unlocked (GstRecordingMuxBin *self, GstClockTime timestamp)
{
  GstRecordingMuxBinPrivate *priv = PRIV (self);
  g_assert (priv->retry == DISK_RETRY_READY);
  GstClockTime failed_at = priv->failed_at;
  priv->retry = DISK_RETRY_NONE;
  priv->sink_failed = false;
  priv->sink_failed_stop = GST_CLOCK_TIME_NONE;
  GstMessage *held = priv->held_error;
  priv->held_error = NULL;
  if (!gst_recording_mux_bin_change_file_unlocked (self, timestamp, TRUE)) {
    /* ends as the failure would have */
    priv->sink_failed = true;
    g_mutex_unlock (&self->lock);
    post_held_error (self, held, "its block could not be opened again");
    g_mutex_lock (&self->lock);
    return FALSE;
  }
  priv->retried_block = true;
  /* the keyframe opened a block: the split counts from it */
  self->change_file_pending = FALSE;
  self->next_file_change_time = timestamp + self->split_duration;
  gchar *debug =
      g_strdup_printf ("the data from running time %" GST_TIME_FORMAT " to %" GST_TIME_FORMAT
                       " could not be written; the index's clean-up made room and the "
                       "recording goes on in a new block",
          GST_TIME_ARGS (failed_at), GST_TIME_ARGS (timestamp));
  GST_WARNING_OBJECT (self, "%s", debug);
  g_mutex_unlock (&self->lock);
  if (held)
    gst_message_unref (held);
  GST_ELEMENT_WARNING (self, RESOURCE, NO_SPACE_LEFT,
      ("The disk was full: the recording goes on after a clean-up"), ("%s", debug));
  g_free (debug);
  g_mutex_lock (&self->lock);
  return TRUE;
}
