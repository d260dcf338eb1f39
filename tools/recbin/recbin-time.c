/* Times as the commands take them: an offset into a recording, or a
 * wall-clock time.  Which one a text is follows from its form alone (see
 * RECBIN_WHEN_RULE), so the same text never means another thing for
 * another index.  Dates and zones are GLib's ISO 8601 reading. */
#include "recbin.h"

#include <string.h>

/* The examples of the error lines. */
#define WALL_FORMS "2026-12-24T14:05[:30][Z|+01:00], or 14:05 today"
#define TIME_OF_DAY_NOTE "two digits before the first colon make a time of day"

static gint64
unix_us (GDateTime *dt)
{
  return g_date_time_to_unix (dt) * G_USEC_PER_SEC + g_date_time_get_microsecond (dt);
}

/* ISO 8601 as GLib reads it, local time without a zone; GLib wants the
 * seconds, so HH:MM gets ":00". */
static gboolean
parse_iso (const char *text, gint64 *us)
{
  g_autoptr (GString) full = g_string_new (text);
  gsize date = strcspn (text, "Tt ");
  if (text[date]) {
    const char *clock = text + date + 1;
    gsize body = strcspn (clock, "Zz+-");
    const char *colon = memchr (clock, ':', body);
    if (colon && !memchr (colon + 1, ':', body - (gsize) (colon + 1 - clock)))
      g_string_insert (full, (gssize) (date + 1 + body), ":00");
  }
  g_autoptr (GTimeZone) local = g_time_zone_new_local ();
  g_autoptr (GDateTime) dt = g_date_time_new_from_iso8601 (full->str, local);
  if (!dt)
    return FALSE;
  *us = unix_us (dt);
  return TRUE;
}

/* HH:MM[:SS[.fff]]: digits where they belong, the fraction up to 9 of
 * them; the values are for GLib to check. */
static gboolean
is_clock (const char *text)
{
  const char *shape = "dd:dd:dd";
  gsize n = strlen (text), i;
  for (i = 0; i < n && shape[i]; i++) {
    if (shape[i] == 'd' ? !g_ascii_isdigit (text[i]) : text[i] != ':')
      return FALSE;
  }
  if (i == n && (n == 5 || n == 8))
    return TRUE;
  if (i != 8 || text[8] != '.')
    return FALSE;
  gsize digits = strspn (text + 9, "0123456789");
  return digits >= 1 && digits <= 9 && text[9 + digits] == '\0';
}

/* A time of day: today's date, local. */
static gboolean
parse_time_of_day (const char *text, gint64 *us)
{
  if (!is_clock (text))
    return FALSE;
  g_autoptr (GDateTime) now = g_date_time_new_now_local ();
  g_autofree gchar *day = g_date_time_format (now, "%Y-%m-%d");
  g_autofree gchar *full = g_strconcat (day, "T", text, NULL);
  return parse_iso (full, us);
}

typedef enum { FORM_OFFSET, FORM_TIME_OF_DAY, FORM_DATE } Form;

static Form
form_of (const char *text)
{
  if (text[0] == '+')
    return FORM_OFFSET;
  if (strpbrk (text, "-Tt "))
    return FORM_DATE;
  if (g_ascii_isdigit (text[0]) && g_ascii_isdigit (text[1]) && text[2] == ':')
    return FORM_TIME_OF_DAY;
  return FORM_OFFSET;
}

gboolean
recbin_parse_when (const char *text, RecbinWhen *when)
{
  memset (when, 0, sizeof *when);
  if (!text || !*text)
    return FALSE;
  switch (form_of (text)) {
    case FORM_DATE:
      when->wall = TRUE;
      return parse_iso (text, &when->us);
    case FORM_TIME_OF_DAY:
      when->wall = TRUE;
      return parse_time_of_day (text, &when->us);
    case FORM_OFFSET:
    default:
      return recbin_parse_time (text[0] == '+' ? text + 1 : text, &when->offset);
  }
}

int
recbin_parse_wall (const char *text, const char *what, gint64 *us)
{
  RecbinWhen when;
  gboolean ok = recbin_parse_when (text, &when);
  g_autofree gchar *shown = recbin_display (text);
  if (ok && !when.wall) {
    /* "9:30" meant as a time of day */
    g_autofree gchar *padded = text[1] == ':' ? g_strconcat ("0", text, NULL) : NULL;
    RecbinWhen clock;
    if (padded && recbin_parse_when (padded, &clock) && clock.wall)
      return recbin_usage ("'%s' for %s is an offset into a recording, not a wall-clock time: "
                           "write %s for that time today (" TIME_OF_DAY_NOTE ")",
          shown, what, padded);
    return recbin_usage ("'%s' for %s is an offset into a recording, not a wall-clock time: "
                         "give " WALL_FORMS " (" TIME_OF_DAY_NOTE ")",
        shown, what);
  }
  if (!ok)
    return recbin_usage ("bad time '%s' for %s: give a wall-clock time: " WALL_FORMS
                         " (" TIME_OF_DAY_NOTE ")",
        shown, what);
  *us = when.us;
  return RECBIN_OK;
}

int
recbin_request_parse (const char *id, gboolean id_by_option, const char *from, const char *to,
    RecbinRequest *request)
{
  memset (request, 0, sizeof *request);
  request->id = id;
  RecbinWhen at;
  /* an id that reads as an offset ("845") stays an id */
  if (id && !id_by_option && recbin_parse_when (id, &at) && at.wall) {
    request->at_time = TRUE;
    request->at_us = at.us;
  }
  const char *texts[] = {from, to};
  const char *names[] = {"--from", "--to"};
  RecbinWhen *whens[] = {&request->from, &request->to};
  for (guint i = 0; i < 2; i++) {
    if (texts[i] && !recbin_parse_when (texts[i], whens[i])) {
      g_autofree gchar *shown = recbin_display (texts[i]);
      return recbin_usage ("bad time '%s' for %s: give an offset into the recording (845, "
                           "12.5, 1:30, 0:14:05, +14:05) or a wall-clock time (" WALL_FORMS
                           "; " TIME_OF_DAY_NOTE ")",
          shown, names[i]);
    }
  }
  request->from_text = from;
  request->to_text = to;
  /* of one kind they compare at once; an offset and a wall-clock time
   * once the recording is known */
  if (from && to && request->from.wall == request->to.wall
      && (request->from.wall ? request->to.us <= request->from.us
                             : request->to.offset <= request->from.offset)) {
    g_autofree gchar *a = recbin_display (to), *b = recbin_display (from);
    return recbin_usage ("--to %s is not after --from %s", a, b);
  }
  return RECBIN_OK;
}
