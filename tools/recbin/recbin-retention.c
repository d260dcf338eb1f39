/* Retention: a disk's policy from the command line, cleanup, delete, and
 * the leftovers that repair removes. */
#include "recbin.h"

#include <stdio.h>
#include <string.h>

/* ---- the policy ---- */

/* N with an optional K, M, G or T (powers of 1024, "KiB" and "KB" read
 * alike); FALSE for anything else or a size beyond G_MAXINT64. */
static gboolean
parse_size (const char *text, guint64 *bytes)
{
  gchar *end = NULL;
  /* Requiring a digit first keeps out what g_ascii_strtoull would accept, namely leading blanks
     and a sign; "-1" would otherwise wrap round to a huge unsigned number. */
  if (!text || !g_ascii_isdigit (*text))
    return FALSE;
  guint64 n = g_ascii_strtoull (text, &end, 10);
  if (end == text)
    return FALSE;
  guint shift = 0;
  switch (g_ascii_toupper (*end)) {
    case '\0':
      break;
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    case 'T':
      shift = 40;
      break;
    default:
      return FALSE;
  }
  /* A bare number stops here, since stepping past its terminating NUL would read beyond the
     string. After a unit letter only nothing, "B" or "iB" may follow, in any case, so "2G", "2GB"
     and "2GiB" all give 2147483648, while "500B" has already failed in the switch. */
  if (*end) {
    end++;
    if (g_ascii_strcasecmp (end, "") != 0 && g_ascii_strcasecmp (end, "B") != 0
        && g_ascii_strcasecmp (end, "iB") != 0)
      return FALSE;
  }
  /* The limit is shifted down instead of n up, so the test itself cannot overflow. For T the
     largest number accepted is 8388607. Digits too many for 64 bits come back from
     g_ascii_strtoull as G_MAXUINT64 and fail here too, even without a unit. */
  if (n > ((guint64) G_MAXINT64 >> shift))
    return FALSE;
  *bytes = n << shift;
  return TRUE;
}

/* N with a unit: s, m, h, d or w; a bare number is seconds. */
static gboolean
parse_age (const char *text, guint64 *seconds)
{
  gchar *end = NULL;
  if (!text || !g_ascii_isdigit (*text))
    return FALSE;
  guint64 n = g_ascii_strtoull (text, &end, 10);
  guint64 unit = 1;
  /* At most one character may follow the digits, so "30days" and "1h30m" are refused. end[1] is
     read only when *end is not the terminator. */
  if (*end && end[1])
    return FALSE;
  /* Unlike the size units these are case-sensitive: "30d" gives 30 * 86400 = 2592000 seconds,
     "30D" is refused. */
  switch (*end) {
    case '\0':
    case 's':
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'w':
      unit = 7 * 86400;
      break;
    default:
      return FALSE;
  }
  /* The bound leaves room for the age in microseconds, not just in seconds, within a gint64: for
     weeks the largest number accepted is 15250284. It also catches the G_MAXUINT64 that
     g_ascii_strtoull returns on overflow. */
  if (n > (guint64) G_MAXINT64 / unit / G_USEC_PER_SEC)
    return FALSE;
  *seconds = n * unit;
  return TRUE;
}

static gchar *
format_size (guint64 bytes)
{
  /* GLib puts a no-break space before the unit; scripts read a plain one */
  gchar *text = g_format_size_full (bytes, G_FORMAT_SIZE_IEC_UNITS);
  /* The separator is the UTF-8 form of the no-break space, so 2147483648 bytes end up as "2.0 GiB"
     with a plain space. The caller frees the result. */
  gchar **parts = g_strsplit (text, "\xc2\xa0", -1);
  g_free (text);
  text = g_strjoinv (" ", parts);
  g_strfreev (parts);
  return text;
}

/* Picks the largest unit that divides the age exactly, so nothing is rounded and parse_age reads
   the text back to the same value. 2592000 is no whole number of weeks and gives "30d", 1209600
   gives "2w" and 5400 gives "90m". Zero would give "0w", but describe_policy leaves a zero age
   out. The caller frees the result. */
static gchar *
format_age (guint64 seconds)
{
  if (seconds % (7 * 86400) == 0)
    return g_strdup_printf ("%" G_GUINT64_FORMAT "w", seconds / (7 * 86400));
  if (seconds % 86400 == 0)
    return g_strdup_printf ("%" G_GUINT64_FORMAT "d", seconds / 86400);
  if (seconds % 3600 == 0)
    return g_strdup_printf ("%" G_GUINT64_FORMAT "h", seconds / 3600);
  if (seconds % 60 == 0)
    return g_strdup_printf ("%" G_GUINT64_FORMAT "m", seconds / 60);
  return g_strdup_printf ("%" G_GUINT64_FORMAT "s", seconds);
}

/* "keeps 10% free, at most 2.0 GiB of recordings, nothing older than 30d" */
static gchar *
describe_policy (const StrandelRetentionPolicy *p)
{
  /* A limit of zero counts as not set and is left out. Whichever part comes first brings the word
     "keeps" and later ones a comma, which is why each part looks at the length so far: an age
     alone reads "keeps nothing older than 30d". */
  GString *text = g_string_new (NULL);
  if (p->min_free_bytes || p->min_free_percent) {
    g_autofree gchar *bytes = format_size (p->min_free_bytes);
    if (p->min_free_bytes && p->min_free_percent)
      g_string_append_printf (text, "keeps %u%% and %s free", p->min_free_percent, bytes);
    else if (p->min_free_percent)
      g_string_append_printf (text, "keeps %u%% free", p->min_free_percent);
    else
      g_string_append_printf (text, "keeps %s free", bytes);
  }
  if (p->max_bytes) {
    g_autofree gchar *bytes = format_size (p->max_bytes);
    g_string_append_printf (text, "%sat most %s of recordings", text->len ? ", " : "keeps ", bytes);
  }
  if (p->max_age_seconds) {
    g_autofree gchar *age = format_age (p->max_age_seconds);
    g_string_append_printf (text, "%snothing older than %s", text->len ? ", " : "keeps ", age);
  }
  if (!text->len)
    g_string_append (text, "has no retention policy");
  return g_string_free (text, FALSE);
}

/* Turns the option texts into values without touching any disk, so a bad option is reported before
   a policy changes. A NULL text means the option was not given. After an error the change may be
   half filled and must not be applied. */
int
recbin_policy_parse (const char *keep_free, const char *max_age, const char *max_size,
    RecbinPolicyChange *change)
{
  memset (change, 0, sizeof *change);
  if (keep_free) {
    size_t n = strlen (keep_free);
    /* A lone "%" has no number before it and falls through to parse_size, which refuses it. */
    if (n > 1 && keep_free[n - 1] == '%') {
      g_autofree gchar *number = g_strndup (keep_free, n - 1);
      guint64 percent;
      /* Only plain digits from 0 to 100 pass, so percent fits the guint it is cast to below. */
      if (!g_ascii_string_to_unsigned (number, 10, 0, 100, &percent, NULL))
        return recbin_usage ("bad --keep-free '%s': give a share of 0%% to 100%%", keep_free);
      change->min_free_percent = (guint) percent;
    } else if (!parse_size (keep_free, &change->min_free_bytes)) {
      g_autofree gchar *shown = recbin_display (keep_free);
      return recbin_usage ("bad --keep-free '%s': give bytes (500M, 2G) or a share (10%%)", shown);
    }
    /* The flag, not the value, records that the option was given, and it is set only once the text
       has parsed. That way "0" still counts as a change and can replace a limit with zero. */
    change->keep_free = TRUE;
  }
  if (max_age) {
    if (!parse_age (max_age, &change->max_age_seconds)) {
      g_autofree gchar *shown = recbin_display (max_age);
      return recbin_usage ("bad --max-age '%s': give a number with s, m, h, d or w (30d)", shown);
    }
    change->max_age = TRUE;
  }
  if (max_size) {
    if (!parse_size (max_size, &change->max_bytes)) {
      g_autofree gchar *shown = recbin_display (max_size);
      return recbin_usage ("bad --max-size '%s': give bytes (500M, 2G)", shown);
    }
    change->max_size = TRUE;
  }
  return RECBIN_OK;
}

gboolean
recbin_policy_given (const RecbinPolicyChange *change)
{
  return change->keep_free || change->max_age || change->max_size;
}

/* Reads the disk's policy, changes the given limits and writes the whole structure back, so the
   read has to succeed first. A NULL disk means DefaultDiskId. */
int
recbin_policy_apply (const char *disk, const RecbinPolicyChange *change)
{
  const char *d = disk ? disk : "DefaultDiskId";
  g_autofree gchar *shown = recbin_display (d);
  StrandelRetentionPolicy policy;
  recbin_clear_reason ();
  if (!strandel_get_retention_policy (d, &policy))
    return recbin_fail ("cannot read the retention policy of disk '%s'", shown);
  /* each option replaces its limit; what is not given stays */
  if (change->keep_free) {
    /* Both forms of the free-space limit are replaced together. The form not given is zero from
       the memset in recbin_policy_parse, so "10%" drops an earlier limit in bytes and "2G" drops
       an earlier percentage. */
    policy.min_free_bytes = change->min_free_bytes;
    policy.min_free_percent = change->min_free_percent;
  }
  if (change->max_age)
    policy.max_age_seconds = change->max_age_seconds;
  if (change->max_size)
    policy.max_bytes = change->max_bytes;
  if (!strandel_set_retention_policy (d, &policy))
    return recbin_fail ("cannot set the retention policy of disk '%s'", shown);
  g_autofree gchar *text = describe_policy (&policy);
  printf ("disk '%s' %s\n", shown, text);
  return RECBIN_OK;
}

/* ---- what went ---- */

typedef struct {
  /* The caller sets these two before the run and print_deletion only reads them; the three
     counters below start at zero and grow with each report. */
  gboolean dry_run;
  gboolean utc;
  guint blocks;
  guint recordings;
  guint64 bytes;
} Tally;

static void
print_deletion (const StrandelDeletion *d, gpointer data)
{
  Tally *t = data;
  g_autofree gchar *id = recbin_display (d->recording_id);
  const char *verb = t->dry_run ? "would delete" : "deleted";
  /* One report can carry a block, the end of a recording, or both, so the two parts are tested
     separately. A block that was the last of its recording prints two lines and raises both
     counters. */
  if (d->block_id) {
    g_autofree gchar *start = recbin_format_time (recbin_timeval_us (&d->start), t->utc);
    g_autofree gchar *stop = recbin_format_time (recbin_timeval_us (&d->stop), t->utc);
    printf ("%s block %s of '%s'  %s to %s  %" G_GUINT64_FORMAT " bytes\n", verb, d->block_id, id,
        start, stop, d->bytes);
    t->blocks++;
    t->bytes += d->bytes;
  }
  if (d->recording_deleted) {
    printf ("%s recording '%s'%s\n", verb, id, d->block_id ? ": its last block went" : "");
    t->recordings++;
  }
}

static void
print_tally (const Tally *t)
{
  printf ("%s %u block%s (%" G_GUINT64_FORMAT " bytes) and %u recording%s\n",
      t->dry_run ? "would delete" : "deleted", t->blocks, t->blocks == 1 ? "" : "s", t->bytes,
      t->recordings, t->recordings == 1 ? "" : "s");
}

/* ---- cleanup ---- */

int
recbin_cleanup (int argc, char **argv)
{
  g_autofree gchar *disk = NULL;
  g_autofree gchar *keep_free = NULL, *max_age = NULL, *max_size = NULL;
  gboolean dry_run = FALSE, utc = FALSE;
  GOptionEntry entries[] = {{"disk", 'd', 0, G_OPTION_ARG_STRING, &disk,
                                "The disk (default DefaultDiskId)", "D"},
      {"dry-run", 'n', 0, G_OPTION_ARG_NONE, &dry_run,
          "Print what would be deleted, delete nothing", NULL},
      RECBIN_POLICY_OPTIONS (&keep_free, &max_age, &max_size),
      {"utc", 0, 0, G_OPTION_ARG_NONE, &utc, "Times in UTC, not local time", NULL}, {NULL}};
  int status = recbin_parse (&argc, &argv, "",
      "Applies the disk's retention policy now: deletes whole blocks, oldest first across its "
      "recordings, until the policy holds, and prints each.  The block being written is never "
      "deleted.  --keep-free, --max-age and --max-size change the policy first.",
      entries, 0, NULL, NULL);
  RecbinPolicyChange change;
  /* change is filled only here, so the code below reads it only while status is RECBIN_OK, and the
     early return protects the later use. */
  if (status == RECBIN_OK)
    status = recbin_policy_parse (keep_free, max_age, max_size, &change);
  const char *d = disk ? disk : "DefaultDiskId";
  if (status == RECBIN_OK && recbin_policy_given (&change))
    status = recbin_policy_apply (d, &change);
  else if (status == RECBIN_OK)
    status = recbin_check_disk (d);
  if (status != RECBIN_OK)
    return status;

  g_autofree gchar *shown = recbin_display (d);
  StrandelRetentionPolicy policy;
  /* With policy options given, recbin_policy_apply has already printed the new policy, so it is
     not printed twice. A failed read here only drops this line; the cleanup still runs. */
  if (strandel_get_retention_policy (d, &policy) && !recbin_policy_given (&change)) {
    g_autofree gchar *text = describe_policy (&policy);
    printf ("disk '%s' %s\n", shown, text);
  }
  /* Initialised by position: the order must match the fields of Tally. */
  Tally tally = {dry_run, utc, 0, 0, 0};
  recbin_clear_reason ();
  gboolean ok = strandel_cleanup (d, dry_run, print_deletion, &tally);
  /* Printed before the result is checked, so that blocks already deleted are still counted for the
     user when the policy could not be met. */
  print_tally (&tally);
  if (!ok)
    return recbin_fail ("the policy of disk '%s' %s", shown,
        dry_run ? "would still not hold" : "does not hold");
  return RECBIN_OK;
}

/* ---- delete ---- */

int
recbin_delete (int argc, char **argv)
{
  g_autofree gchar *id = NULL;
  g_autofree gchar *disk = NULL;
  g_autofree gchar *before_text = NULL;
  gboolean utc = FALSE;
  /* "--before TIME" takes the place of the id */
  gboolean by_time = FALSE;
  for (int i = 1; i < argc && strcmp (argv[i], "--") != 0; i++)
    by_time =
        by_time || strcmp (argv[i], "--before") == 0 || g_str_has_prefix (argv[i], "--before=");
  GOptionEntry entries[] = {{"disk", 'd', 0, G_OPTION_ARG_STRING, &disk,
                                "The disk (default: the one that has ID; with --before "
                                "DefaultDiskId)",
                                "D"},
      {"before", 'b', 0, G_OPTION_ARG_STRING, &before_text,
          "Every recording of the disk that ended before TIME instead of one", "TIME"},
      {"utc", 0, 0, G_OPTION_ARG_NONE, &utc, "Times in UTC, not local time", NULL}, {NULL}};
  /* by_time has to be settled before this call, because it selects the usage text and whether an
     ID is taken. */
  int status = recbin_parse (&argc, &argv, by_time ? "--before TIME" : "ID",
      "Deletes a recording with its blocks' files, or every recording that ended before TIME "
      "(" RECBIN_WALL_RULE ")  A recording being written is refused; its players are told to "
      "stop first.",
      entries, by_time ? 0 : 1, by_time ? NULL : &id, NULL);
  gint64 before_us = -1;
  if (status == RECBIN_OK && by_time)
    status = recbin_parse_wall (before_text, "--before", &before_us);
  if (status == RECBIN_OK && disk)
    status = recbin_check_disk (disk);
  if (status != RECBIN_OK)
    return status;

  Tally tally = {FALSE, utc, 0, 0, 0};
  if (by_time) {
    const char *d = disk ? disk : "DefaultDiskId";
    g_autofree gchar *shown = recbin_display (d);
    /* Splits microseconds into whole seconds and the rest: 1700000000250000 becomes 1700000000 s
       and 250000 us. */
    StrandelTimeVal before = {(glong) (before_us / G_USEC_PER_SEC),
        (glong) (before_us % G_USEC_PER_SEC)};
    recbin_clear_reason ();
    /* Only a negative result is a failure; finding nothing to delete prints a tally of zeros and
       succeeds. The tally comes before the check so that deletions made before an error still
       show. */
    gint n = strandel_delete_recordings_before (d, &before, print_deletion, &tally);
    print_tally (&tally);
    if (n < 0)
      return recbin_fail ("cannot delete the recordings of disk '%s'", shown);
    return RECBIN_OK;
  }

  /* On NULL the call has left the exit code in status, which is returned as it is. */
  g_autoptr (StrandelEntry) entry = recbin_open_recording (id, disk, &status);
  if (!entry)
    return status;
  g_autoptr (StrandelRecordingInfo) info = strandel_get_recording_info (entry);
  g_autofree gchar *shown = recbin_display (id);
  if (!info)
    return recbin_fail ("cannot read recording '%s'", shown);
  /* The delete below names the disk the recording was found on, which matters when no --disk was
     given. */
  g_autofree gchar *found_on = g_strdup (info->disk_id);
  /* Released now rather than at the end of the function, so this command's own reference is gone
     before the delete starts. g_clear_object also sets entry to NULL, which leaves the automatic
     cleanup nothing to release. */
  g_clear_object (&entry);
  recbin_clear_reason ();
  if (!strandel_delete_recording (id, found_on, print_deletion, &tally))
    return recbin_fail ("cannot delete recording '%s'", shown);
  print_tally (&tally);
  return RECBIN_OK;
}

/* ---- leftovers, for repair ---- */

static void
print_leftover (StrandelLeftover kind, const gchar *recording_id, const gchar *block_id,
    const gchar *path, gpointer data)
{
  /* The count goes up once per report whatever its kind, so deleted recordings are included along
     with rows and files. */
  guint *count = data;
  g_autofree gchar *id = recbin_display (recording_id);
  /* A path is a file name in any encoding; this makes it valid UTF-8 before recbin_display
     prepares it for printing. Reports without a path leave it NULL. */
  g_autofree gchar *file = path ? g_filename_display_name (path) : NULL;
  g_autofree gchar *shown_file = recbin_display (file);
  switch (kind) {
    case STRANDEL_LEFTOVER_ROW:
      printf ("dropped block %s of '%s' from the index: its file is gone\n", block_id, id);
      break;
    case STRANDEL_LEFTOVER_RECORDING:
      printf ("deleted recording '%s': no block of it is left\n", id);
      break;
    case STRANDEL_LEFTOVER_FILE:
      printf ("removed %s: no block of the index names it\n", shown_file);
      break;
  }
  (*count)++;
}

int
recbin_repair_leftovers (const char *disk)
{
  const char *d = disk ? disk : "DefaultDiskId";
  guint count = 0;
  recbin_clear_reason ();
  /* The result is used only to detect failure; the total comes from count, which print_leftover
     raises. After a failure the lines already printed stand, but no total follows. */
  if (strandel_repair_leftovers (d, print_leftover, &count) < 0) {
    g_autofree gchar *shown = recbin_display (d);
    return recbin_fail ("cannot compare the index of disk '%s' with its files", shown);
  }
  printf ("removed %u leftover%s (block rows without their file, files without their row)\n", count,
      count == 1 ? "" : "s");
  return RECBIN_OK;
}
