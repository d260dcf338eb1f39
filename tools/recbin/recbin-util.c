/* Times, ranges, JSON text and index look-ups shared by the commands. */
#include "recbin.h"

#include <glib/gstdio.h>

#include <stdio.h>
#include <string.h>

/* Turns the index's values into the text and JSON that commands print, reads offsets that users
   type, and finds a block's file and a recording by its id. A time goes from StrandelTimeVal to
   microseconds, with -1 for unset, and from there to text or JSON, where unset becomes "-" or
   null. Text for the terminal passes through recbin_display and JSON strings through
   recbin_json_string, so bytes that are not UTF-8 reach neither output raw. Strings returned here
   are new ones that the caller frees. The look-up clears the captured warning before it asks the
   index. */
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
  /* the local zone once: GLib looks at /etc/localtime again for every
   * local time, most of the cost of a long recording's JSON */
  static GTimeZone *local;
  /* One thread makes the zone while others wait for it. It is kept until the process ends, so a
     change of the system's zone in between is not seen. */
  if (g_once_init_enter (&local))
    g_once_init_leave (&local, g_time_zone_new_local ());
  g_autoptr (GDateTime) dt = g_date_time_new_from_unix_utc (sec);
  /* The conversion gives a new object, so the old one is released by hand before g_autoptr takes
     over the new one. A second outside GLib's range leaves dt NULL and prints as "-". */
  if (dt && !utc) {
    GDateTime *in_zone = g_date_time_to_timezone (dt, local);
    g_date_time_unref (dt);
    dt = in_zone;
  }
  if (!dt)
    return g_strdup ("-");
  g_autofree gchar *day = g_date_time_format (dt, "%Y-%m-%dT%H:%M:%S");
  g_autofree gchar *zone = utc ? g_strdup ("Z") : g_date_time_format (dt, "%:z");
  /* Milliseconds are cut, not rounded: 1999999 us gives second 1 and ".999", so the fraction can't
     reach 1000 and disagree with the seconds. */
  return g_strdup_printf ("%s.%03d%s", day, (int) (us % G_USEC_PER_SEC / 1000), zone);
}

gchar *
recbin_format_duration (GstClockTime ns)
{
  if (!GST_CLOCK_TIME_IS_VALID (ns))
    return g_strdup ("-");
  guint64 ms = ns / GST_MSECOND;
  /* 5025678 ms reads 1:23:45.678. Hours are not wrapped into days: 25 hours print as 25:00:00.000. */
  return g_strdup_printf ("%" G_GUINT64_FORMAT ":%02u:%02u.%03u", ms / 3600000,
      (guint) (ms / 60000 % 60), (guint) (ms / 1000 % 60), (guint) (ms % 1000));
}

/* Digits only, into @value; FALSE when empty or too long to be a time. */
static gboolean
parse_digits (const char *text, gsize length, guint64 *value)
{
  /* Nine digits are also what a fraction in nanoseconds needs, so recbin_parse_time reads both
     sides of the point with this. */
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
  /* An empty text splits into no parts and is refused by the count; an empty part, as in "1::2",
     is refused by parse_digits. */
  g_auto (GStrv) parts = g_strsplit (text, ":", -1);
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
      /* A point before the last colon, as in "1.5:30", fails here. */
      ok = i == n - 1 && parse_digits (part + whole + 1, length, &digits);
      /* Pads the fraction to nine digits: "5" is multiplied by ten eight times and becomes
         500000000 ns. */
      for (gsize d = length; ok && d < 9; d++)
        digits *= 10;
      fraction_ns = digits;
    }
    /* Each further part moves the sum up by 60: "1:02:03" goes 1, 62, 3723 seconds. */
    total_s = total_s * 60 + value;
  }
  /* On failure the caller's value stays as it was. */
  if (ok)
    *ns = total_s * GST_SECOND + fraction_ns;
  return ok;
}

/* The ".mkv" name wins where both files exist. The path is the caller's to free. */
gint64
recbin_block_file (const StrandelBlock *block, gchar **path)
{
  const char *names[] = {".mkv", ""};
  for (guint i = 0; i < G_N_ELEMENTS (names); i++) {
    g_autofree gchar *candidate = g_strconcat (block->filename, names[i], NULL);
    GStatBuf st;
    if (g_stat (candidate, &st) == 0 && S_ISREG (st.st_mode)) {
      if (path)
        *path = g_steal_pointer (&candidate);
      return (gint64) st.st_size;
    }
  }
  /* A missing file still gets a path, the ".mkv" one, so that recbin_print_block can show which
     file is gone. */
  if (path)
    *path = g_strconcat (block->filename, ".mkv", NULL);
  return -1;
}

GstClockTime
recbin_span (gint64 from_us, gint64 to_us)
{
  /* A block still open has -1 as its stop, which fails the comparison and gives
     GST_CLOCK_TIME_NONE. From 1000000 to 3500000 us gives 2500000000 ns. */
  return from_us >= 0 && to_us >= from_us ? (GstClockTime) (to_us - from_us) * GST_USECOND
                                          : GST_CLOCK_TIME_NONE;
}

void
recbin_print_block (guint number, const StrandelBlock *b, gboolean utc)
{
  gint64 bs = recbin_timeval_us (&b->start), be = recbin_timeval_us (&b->stop);
  g_autofree gchar *path = NULL;
  g_autofree gchar *from = recbin_format_time (bs, utc);
  g_autofree gchar *to = be >= 0 ? recbin_format_time (be, utc) : g_strdup ("open");
  g_autofree gchar *length = recbin_format_duration (recbin_span (bs, be));
  /* Must come before the path is displayed below, since this call fills it. */
  gint64 size = recbin_block_file (b, &path);
  g_autofree gchar *bytes =
      size >= 0 ? g_strdup_printf ("%" G_GINT64_FORMAT " bytes", size) : g_strdup ("missing");
  g_autofree gchar *id = recbin_display (b->block_id);
  g_autofree gchar *shown = recbin_display (path);
  printf ("  block %u (id %s)  %s to %s  %s  %s  %s\n", number, id, from, to, length, bytes, shown);
}

gchar *
recbin_display (const char *text)
{
  if (!text)
    return g_strdup ("-");
  GString *out = g_string_new (NULL);
  const char *end = text + strlen (text);
  for (const char *p = text; p < end;) {
    /* The length left is passed so that a sequence cut off at the end of the text is reported and
       not read past. */
    gunichar c = g_utf8_get_char_validated (p, end - p);
    if (c == (gunichar) -1 || c == (gunichar) -2) {
      /* Only one byte is consumed, so reading resumes at the next one and valid characters after a
         bad byte survive. A lone e2 82 at the end becomes \xe2\x82. */
      g_string_append_printf (out, "\\x%02x", (guchar) *p);
      p++;
      continue;
    }
    GUnicodeType type = g_unichar_type (c);
    if (c == '\n')
      g_string_append (out, "\\n");
    else if (c == '\t')
      g_string_append (out, "\\t");
    else if (c == '\r')
      g_string_append (out, "\\r");
    else if (type == G_UNICODE_CONTROL && c < 0x100)
      g_string_append_printf (out, "\\x%02x", c);
    else if (type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT
        || type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR)
      g_string_append_printf (out, "\\u%04x", c);
    else
      g_string_append_len (out, p, g_utf8_next_char (p) - p);
    p = g_utf8_next_char (p);
  }
  return g_string_free (out, FALSE);
}

/* Inside an array there is no member name, so @member is NULL there. */
void
recbin_json_string (JsonBuilder *builder, const char *member, const char *text)
{
  if (member)
    json_builder_set_member_name (builder, member);
  if (!text) {
    json_builder_add_null_value (builder);
    return;
  }
  g_autofree gchar *valid = g_utf8_make_valid (text, -1);
  json_builder_add_string_value (builder, valid);
}

void
recbin_json_path (JsonBuilder *builder, const char *member, const char *path)
{
  /* The display name is for reading: where the file name had to be converted, it need not open the
     file. */
  g_autofree gchar *shown = path ? g_filename_display_name (path) : NULL;
  recbin_json_string (builder, member, shown);
}

void
recbin_json_block_file (JsonBuilder *builder, const char *path, gint64 size)
{
  recbin_json_path (builder, "file", path);
  json_builder_set_member_name (builder, "bytes");
  /* An empty file gives 0, which stays distinct from the null of a missing one. */
  if (size >= 0)
    json_builder_add_int_value (builder, size);
  else
    json_builder_add_null_value (builder);
}

void
recbin_json_time (JsonBuilder *builder, const char *member, gint64 us, gboolean utc)
{
  g_autofree gchar *us_member = g_strconcat (member, "_us", NULL);
  json_builder_set_member_name (builder, us_member);
  /* Both members are written even for an unset time, so a reader finds the same keys in each
     object. */
  if (us < 0) {
    json_builder_add_null_value (builder);
    json_builder_set_member_name (builder, member);
    json_builder_add_null_value (builder);
    return;
  }
  json_builder_add_int_value (builder, us);
  g_autofree gchar *text = recbin_format_time (us, utc);
  recbin_json_string (builder, member, text);
}

gchar *
recbin_json_text (JsonNode *root)
{
  g_autoptr (JsonGenerator) generator = json_generator_new ();
  json_generator_set_pretty (generator, TRUE);
  json_generator_set_root (generator, root);
  return json_generator_to_data (generator, NULL);
}

void
recbin_json_print (JsonBuilder *builder)
{
  /* The builder gives a root only once each object and array that was begun has been ended. */
  g_autoptr (JsonNode) root = json_builder_get_root (builder);
  recbin_json_print_root (root);
}

void
recbin_json_print_root (JsonNode *root)
{
  g_autofree gchar *text = recbin_json_text (root);
  printf ("%s\n", text);
}

int
recbin_bad_id (void)
{
  return recbin_usage ("bad recording id: it must be 1 to %d bytes of UTF-8",
      STRANDEL_RECORDING_ID_MAX_LENGTH);
}

/* @status is written only when NULL is returned. A bad id gives the usage status, the other cases
   RECBIN_FAILED. */
StrandelEntry *
recbin_open_recording (const char *id, const char *disk, int *status)
{
  if (!strandel_recording_id_is_valid (id)) {
    *status = recbin_bad_id ();
    return NULL;
  }
  /* A warning left from an earlier call would make a plain "no recording" look like a failed
     look-up, and would be added to the error line. */
  recbin_clear_reason ();
  StrandelEntry *entry = strandel_get_recording (id, disk);
  if (entry)
    return entry;
  g_autofree gchar *shown = recbin_display (id);
  g_autofree gchar *shown_disk = recbin_display (disk);
  /* A warning during the call means that the index could not answer; silence means that it holds
     no such recording. */
  if (recbin_reason ())
    *status = recbin_fail ("cannot look up recording '%s'", shown);
  else if (disk)
    *status = recbin_fail ("no recording '%s' on disk '%s'", shown, shown_disk);
  else
    *status = recbin_fail ("no recording '%s' on any disk", shown);
  return NULL;
}
