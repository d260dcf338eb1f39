/*
 * These helpers turn stream descriptions and measurements into numbers, map pad names and answer
 * whether a state move is allowed. They take no lock and keep nothing between calls except one
 * compiled regex, so any thread may call them. Input they can't use gives a fallback value and not
 * an error: -1, 0, NULL, GST_CLOCK_TIME_NONE or the caller's own floor. The three move checks
 * share one table lookup and only answer; the caller makes the move.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstrecordingutils.h"

#include <string.h>

gint
gst_recording_raw_audio_bitrate (const gchar *format, gint channels, gint rate)
{
  static GRegex *regex = NULL;
  if (g_once_init_enter (&regex)) {
    // 24_32 has to come before the plain digits, or "S24_32LE" would be captured as 24 and slip
    // past the comparison below.
    GRegex *r = g_regex_new ("(S|U|F)(?<bitrate>24_32|[0-9]+)(LE|BE|)", (GRegexCompileFlags) 0,
        (GRegexMatchFlags) 0, NULL);
    g_once_init_leave (&regex, r);
  }

  gint bitrate = -1;
  GMatchInfo *match = NULL;
  if (format && g_regex_match (regex, format, (GRegexMatchFlags) 0, &match)) {
    gchar *bits_text = g_match_info_fetch_named (match, "bitrate");
    if (bits_text && strcmp (bits_text, "24_32") != 0) {
      gint bits = (gint) g_ascii_strtoll (bits_text, NULL, 10);
      // For example, S16LE with 2 channels at 48000 gives 48000 * 16 * 2 = 1536000.
      if (bits != 0 && channels >= 0 && bits >= 0 && rate >= 0)
        bitrate = (gint) ((guint) rate * (guint) bits * (guint) channels);
    }
    g_free (bits_text);
  }
  // A failed match also allocates match info, so it is freed on every path; it is still NULL when
  // format was NULL.
  g_match_info_free (match);
  return bitrate;
}

GstClockTime
gst_recording_caps_frame_duration (const GstCaps *caps)
{
  const GstStructure *s =
      caps && gst_caps_get_size (caps) > 0 ? gst_caps_get_structure (caps, 0) : NULL;
  const gchar *mime_type = s ? gst_structure_get_name (s) : NULL;
  gint num, den;
  // A numerator of 0 would otherwise become the divisor below; 25/1 passes and gives 40 ms.
  if (!mime_type
      || !(g_str_has_prefix (mime_type, "video/") || g_str_has_prefix (mime_type, "image/"))
      || !gst_structure_get_fraction (s, "framerate", &num, &den) || num <= 0 || den <= 0)
    return GST_CLOCK_TIME_NONE;
  /* 64 bits: a frame of a slow stream lasts more than 2^31 ns */
  return gst_util_uint64_scale_int (GST_SECOND, den, num);
}

gchar *
gst_recording_muxer_pad_name (const gchar *request_name)
{
  static const struct {
    const gchar *prefix, *muxer;
  } kinds[] = {{"video_sink_", "video_"}, {"audio_sink_", "audio_"}};
  if (!request_name)
    return NULL;
  for (const auto &kind : kinds) {
    if (!g_str_has_prefix (request_name, kind.prefix))
      continue;
    /* a plain decimal number and nothing after it */
    guint64 number;
    // Signs, spaces, an empty rest and numbers above G_MAXUINT are refused here. Printing the
    // parsed number drops leading zeros, so "video_sink_03" gives "video_3".
    if (!g_ascii_string_to_unsigned (request_name + strlen (kind.prefix), 10, 0, G_MAXUINT, &number,
            NULL))
      return NULL;
    return g_strdup_printf ("%s%u", kind.muxer, (guint) number);
  }
  return NULL;
}

gint64
gst_recording_silence_bound_us (gint64 floor_us, GstClockTime frame_duration)
{
  // The upper limit keeps the doubling below within gint64.
  if (!GST_CLOCK_TIME_IS_VALID (frame_duration) || frame_duration > G_MAXINT64 / 2)
    return floor_us;
  return MAX (floor_us, (gint64) (2 * frame_duration / GST_USECOND));
}

gint
gst_recording_measured_bitrate (guint64 bytes, GstClockTime span)
{
  if (!GST_CLOCK_TIME_IS_VALID (span) || span == 0 || bytes > G_MAXUINT64 / 8)
    return 0;
  // A result too large for 64 bits saturates at G_MAXUINT64, which the range check then turns into
  // 0.
  guint64 bps = gst_util_uint64_scale (bytes * 8, GST_SECOND, span);
  return bps > 0 && bps <= G_MAXINT ? (gint) bps : 0;
}

/* One bit per state a state may move to, by the state it leaves; with
 * @stay, staying counts as allowed. */
static gboolean
move_allowed (const guint *table, gint n_states, gint from, gint to, gboolean stay)
{
  // Checked first, because from indexes the table and to is a shift count.
  if (from < 0 || to < 0 || from >= n_states || to >= n_states)
    return FALSE;
  return (stay && from == to) || (table[from] & (1u << to)) != 0;
}

gboolean
gst_recording_write_state_move_allowed (gint from, gint to)
{
  // Bit n stands for state n: 0x35 is 32 + 16 + 4 + 1, so ERROR, FINISHED, BLOCK_CREATED and NONE.
  // Staying is not granted by the lookup, so NONE and ERROR carry their own bit.
  static const guint allowed[] = {
      /* to:          NONE CREATED BLOCK_CREATED BLOCK_FINISHED FINISHED ERROR */
      /* NONE */ 0x23,
      /* CREATED */ 0x35,
      /* B_CREATED */ 0x29,
      /* B_FINISHED */ 0x35,
      /* FINISHED */ 0x01,
      /* ERROR */ 0x21,
  };
  /* the entry's moves are steps: a block is not opened twice */
  return move_allowed (allowed, G_N_ELEMENTS (allowed), from, to, FALSE);
}

gboolean
gst_recording_change_phase_move_allowed (ChangePhase from, ChangePhase to)
{
  // Rows are found by position and must follow the order of the enum.
  static const guint allowed[] = {
      /* IDLE */ 1u << CHANGE_HOLDING | 1u << CHANGE_CYCLING,
      /* HOLDING */ 1u << CHANGE_ENDING | 1u << CHANGE_ENDED | 1u << CHANGE_IDLE,
      /* ENDING */ 1u << CHANGE_ENDED | 1u << CHANGE_IDLE,
      /* ENDED */ 1u << CHANGE_CYCLING | 1u << CHANGE_IDLE,
      /* CYCLING */ 1u << CHANGE_IDLE,
  };
  return move_allowed (allowed, G_N_ELEMENTS (allowed), from, to, TRUE);
}

gboolean
gst_recording_presence_move_allowed (StreamPresence from, StreamPresence to)
{
  // RETURNING has no way back to SILENT, only on to PRESENT.
  static const guint allowed[] = {
      /* PRESENT */ 1u << STREAM_SILENT,
      /* SILENT */ 1u << STREAM_RETURNING | 1u << STREAM_PRESENT,
      /* RETURNING */ 1u << STREAM_PRESENT,
  };
  return move_allowed (allowed, G_N_ELEMENTS (allowed), from, to, TRUE);
}
