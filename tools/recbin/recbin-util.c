/* Times, ranges, JSON text and index look-ups shared by the commands. */
#include "recbin.h"

#include <glib/gstdio.h>

#include <stdio.h>
#include <string.h>

gint64
recbin_timeval_us (const StrandelTimeVal *tv)
{
  if (tv->tv_sec < 0)
    return -1;
  return (gint64) tv->tv_sec * G_USEC_PER_SEC + tv->tv_usec;
}

gchar *
recbin_format_time (gint64 us, gboolean utc)
{
  if (us < 0)
    return g_strdup ("-");
  gint64 sec = us / G_USEC_PER_SEC;
  GDateTime *dt = utc ? g_date_time_new_from_unix_utc (sec) : g_date_time_new_from_unix_local (sec);
  if (!dt)
    return g_strdup ("-");
  gchar *day = g_date_time_format (dt, "%Y-%m-%dT%H:%M:%S");
  gchar *zone = utc ? g_strdup ("Z") : g_date_time_format (dt, "%:z");
  gchar *text = g_strdup_printf ("%s.%03d%s", day, (int) (us % G_USEC_PER_SEC / 1000), zone);
  g_free (zone);
  g_free (day);
  g_date_time_unref (dt);
  return text;
}

gchar *
recbin_format_duration (GstClockTime ns)
{
  if (!GST_CLOCK_TIME_IS_VALID (ns))
    return g_strdup ("-");
  guint64 ms = ns / GST_MSECOND;
  return g_strdup_printf ("%" G_GUINT64_FORMAT ":%02u:%02u.%03u", ms / 3600000,
      (guint) (ms / 60000 % 60), (guint) (ms / 1000 % 60), (guint) (ms % 1000));
}

/* Digits only, into @value; FALSE when empty or too long to be a time. */
static gboolean
parse_digits (const char *text, gsize length, guint64 *value)
{
  if (length == 0 || length > 9)
    return FALSE;
  *value = 0;
  for (gsize i = 0; i < length; i++) {
    if (!g_ascii_isdigit (text[i]))
      return FALSE;
    *value = *value * 10 + (guint64) (text[i] - '0');
  }
  return TRUE;
}

gboolean
recbin_parse_time (const char *text, GstClockTime *ns)
{
  if (!text)
    return FALSE;
  gchar **parts = g_strsplit (text, ":", -1);
  guint n = g_strv_length (parts);
  gboolean ok = n >= 1 && n <= 3;
  guint64 total_s = 0, fraction_ns = 0;
  for (guint i = 0; ok && i < n; i++) {
    const char *part = parts[i];
    gsize whole = strcspn (part, ".");
    guint64 value;
    ok = parse_digits (part, whole, &value);
    /* minutes and seconds after a colon stay below 60 */
    if (ok && i > 0 && value >= 60)
      ok = FALSE;
    if (ok && part[whole] == '.') {
      /* only the seconds have a fraction: nanoseconds at the most */
      guint64 digits = 0;
      gsize length = strlen (part + whole + 1);
      ok = i == n - 1 && parse_digits (part + whole + 1, length, &digits);
      for (gsize d = length; ok && d < 9; d++)
        digits *= 10;
      fraction_ns = digits;
    }
    total_s = total_s * 60 + value;
  }
  g_strfreev (parts);
  if (ok)
    *ns = total_s * GST_SECOND + fraction_ns;
  return ok;
}

int
recbin_parse_range (const char *from, const char *to, GstClockTime *start, GstClockTime *stop)
{
  *start = *stop = GST_CLOCK_TIME_NONE;
  if (from && !recbin_parse_time (from, start))
    return recbin_usage ("bad time '%s' for --from: give seconds or H:MM:SS.mmm", from);
  if (to && !recbin_parse_time (to, stop))
    return recbin_usage ("bad time '%s' for --to: give seconds or H:MM:SS.mmm", to);
  if (from && to && *stop <= *start)
    return recbin_usage ("--to %s is not after --from %s", to, from);
  return RECBIN_OK;
}

gint64
recbin_block_file (const StrandelBlock *block, gchar **path)
{
  const char *names[] = {".mkv", ""};
  for (guint i = 0; i < G_N_ELEMENTS (names); i++) {
    gchar *candidate = g_strconcat (block->filename, names[i], NULL);
    GStatBuf st;
    if (g_stat (candidate, &st) == 0 && S_ISREG (st.st_mode)) {
      if (path)
        *path = candidate;
      else
        g_free (candidate);
      return (gint64) st.st_size;
    }
    g_free (candidate);
  }
  if (path)
    *path = g_strconcat (block->filename, ".mkv", NULL);
  return -1;
}

GstClockTime
recbin_span (gint64 from_us, gint64 to_us)
{
  return from_us >= 0 && to_us >= from_us ? (GstClockTime) (to_us - from_us) * GST_USECOND
      : GST_CLOCK_TIME_NONE;
}

void
recbin_print_block (guint number, const StrandelBlock *b, gboolean utc)
{
  gint64 bs = recbin_timeval_us (&b->start), be = recbin_timeval_us (&b->stop);
  gchar *path, *from = recbin_format_time (bs, utc);
  gchar *to = be >= 0 ? recbin_format_time (be, utc) : g_strdup ("open");
  gchar *length = recbin_format_duration (recbin_span (bs, be));
  gint64 size = recbin_block_file (b, &path);
  gchar *bytes = size >= 0 ? g_strdup_printf ("%" G_GINT64_FORMAT " bytes", size)
      : g_strdup ("missing");
  printf ("  block %u (id %s)  %s to %s  %s  %s  %s\n", number, b->block_id, from, to, length,
      bytes, path);
  g_free (bytes);
  g_free (length);
  g_free (to);
  g_free (from);
  g_free (path);
}

void
recbin_json_string (GString *out, const char *text)
{
  g_string_append_c (out, '"');
  for (const unsigned char *p = (const unsigned char *) text; *p; p++) {
    switch (*p) {
      case '"':
        g_string_append (out, "\\\"");
        break;
      case '\\':
        g_string_append (out, "\\\\");
        break;
      case '\n':
        g_string_append (out, "\\n");
        break;
      case '\t':
        g_string_append (out, "\\t");
        break;
      default:
        if (*p < 0x20)
          g_string_append_printf (out, "\\u%04x", *p);
        else
          g_string_append_c (out, (char) *p);
    }
  }
  g_string_append_c (out, '"');
}

void
recbin_json_time (GString *out, const char *name, gint64 us, gboolean utc)
{
  if (us < 0) {
    g_string_append_printf (out, "\"%s_us\": null, \"%s\": null", name, name);
    return;
  }
  gchar *text = recbin_format_time (us, utc);
  g_string_append_printf (out, "\"%s_us\": %" G_GINT64_FORMAT ", \"%s\": \"%s\"", name, us,
      name, text);
  g_free (text);
}

gboolean
recbin_matroska_keeps (const GstStructure *s, const char **parser)
{
  static const struct
  {
    const char *media_type;
    gint mpegversion;           /* 0: any */
    const char *parser;
  } kept[] = {
    {"video/x-h264", 0, "h264parse"}, {"video/x-h265", 0, "h265parse"},
    {"video/x-vp8", 0, NULL}, {"video/x-vp9", 0, NULL}, {"video/x-av1", 0, "av1parse"},
    {"audio/mpeg", 4, "aacparse"}, {"audio/mpeg", 2, "aacparse"},
    {"audio/x-opus", 0, NULL}, {"audio/x-raw", 0, NULL},
  };
  const char *name = gst_structure_get_name (s);
  gint version = 0;
  gst_structure_get_int (s, "mpegversion", &version);
  for (guint i = 0; i < G_N_ELEMENTS (kept); i++) {
    if (strcmp (name, kept[i].media_type) != 0
        || (kept[i].mpegversion && kept[i].mpegversion != version))
      continue;
    /* without its parser installed the stream goes as it is */
    GstElementFactory *factory = kept[i].parser ? gst_element_factory_find (kept[i].parser)
        : NULL;
    *parser = factory ? kept[i].parser : NULL;
    if (factory)
      gst_object_unref (factory);
    return TRUE;
  }
  *parser = NULL;
  return FALSE;
}

gboolean
recbin_valid_id (const char *id)
{
  gsize length = id ? strlen (id) : 0;
  return length >= 1 && length <= 1024 && g_utf8_validate (id, (gssize) length, NULL);
}

StrandelEntry *
recbin_open_recording (const char *id, const char *disk, int *status)
{
  if (!recbin_valid_id (id)) {
    *status = recbin_usage ("bad recording id: it must be 1 to 1024 bytes of UTF-8");
    return NULL;
  }
  recbin_clear_reason ();
  StrandelEntry *entry = strandel_get_recording (id, disk);
  if (entry)
    return entry;
  if (recbin_reason ())
    *status = recbin_fail ("cannot look up recording '%s'", id);
  else if (disk)
    *status = recbin_fail ("no recording '%s' on disk '%s'", id, disk);
  else
    *status = recbin_fail ("no recording '%s' on any disk", id);
  return NULL;
}
