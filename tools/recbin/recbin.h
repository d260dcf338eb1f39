/* What the sub-commands of recbin share: exit statuses, the one-line error
 * report, option parsing, times and JSON text. */
#ifndef RECBIN_H
#define RECBIN_H

#include <gst/gst.h>

#include "strandel_list.h"

G_BEGIN_DECLS

enum
{
  RECBIN_OK = 0,
  RECBIN_FAILED = 1,
  RECBIN_USAGE = 2,
};

/* Sub-commands: argv[0] is the command's name. */
int recbin_record (int argc, char **argv);
int recbin_list (int argc, char **argv);
int recbin_show (int argc, char **argv);
int recbin_play (int argc, char **argv);
int recbin_export (int argc, char **argv);
int recbin_stop (int argc, char **argv);
int recbin_repair (int argc, char **argv);

/* The one line on stderr for a failure, "recbin CMD: message", followed by
 * the reason the index library or a plugin gave in a warning since the
 * last recbin_clear_reason (), if any.  Return RECBIN_FAILED and
 * RECBIN_USAGE. */
int recbin_fail (const char *format, ...) G_GNUC_PRINTF (1, 2);
int recbin_usage (const char *format, ...) G_GNUC_PRINTF (1, 2);
void recbin_clear_reason (void);
/* the reason captured since the last clear, or NULL */
const char *recbin_reason (void);

/* Parses the command line of a sub-command with @entries.  @params is the
 * text after the command name in "--help" ("ID OUT.mkv"), @n_args how many
 * positional arguments it takes (they stay in argv, the command name at
 * argv[0]).  Returns RECBIN_OK, or RECBIN_USAGE after printing the error;
 * "--help" prints the help and exits with 0. */
int recbin_parse (int *argc, char ***argv, const char *params, const char *summary,
    const GOptionEntry *entries, int n_args);

/* The options of the commands that print the index. */
#define RECBIN_OUTPUT_OPTIONS(json, utc) \
  {"json", 0, 0, G_OPTION_ARG_NONE, (json), "Machine-readable output", NULL}, \
  {"utc", 0, 0, G_OPTION_ARG_NONE, (utc), "Times in UTC, not local time", NULL}

/* Starts GStreamer; FALSE (reported) when the recording elements are not
 * on the plugin path. */
gboolean recbin_init_gstreamer (gboolean need_elements);

/* Times.  Wall-clock times are microseconds since the epoch, negative when
 * unset. */
gint64 recbin_timeval_us (const StrandelTimeVal *tv);
/* local ISO 8601 with milliseconds ("2026-12-23T10:15:30.123+01:00"), or
 * UTC ("2026-12-23T09:15:30.123Z"); "-" when unset */
gchar *recbin_format_time (gint64 us, gboolean utc);
/* "H:MM:SS.mmm" of nanoseconds */
gchar *recbin_format_duration (GstClockTime ns);
/* seconds ("12", "12.5") or [H:]MM:SS[.fff] into nanoseconds; FALSE for
 * anything else */
gboolean recbin_parse_time (const char *text, GstClockTime *ns);

/* Checks a --from/--to pair given as text (either may be NULL) and
 * converts it; GST_CLOCK_TIME_NONE where not given.  RECBIN_USAGE with the
 * error printed. */
int recbin_parse_range (const char *from, const char *to, GstClockTime *start,
    GstClockTime *stop);

/* Size in bytes of a block's media file (the index's name with ".mkv", or
 * the bare name), -1 when it is missing. */
gint64 recbin_block_file (const StrandelBlock *block, gchar **path);

/* The time from @from_us to @to_us in nanoseconds, GST_CLOCK_TIME_NONE
 * when either is unset or they are out of order. */
GstClockTime recbin_span (gint64 from_us, gint64 to_us);

/* One line of a block: number, id, start, stop, duration, size, file. */
void recbin_print_block (guint number, const StrandelBlock *block, gboolean utc);

/* JSON text: a string value with escapes, and a time as two members
 * "<name>_us" and "<name>" (null when unset). */
void recbin_json_string (GString *out, const char *text);
void recbin_json_time (GString *out, const char *name, gint64 us, gboolean utc);

/* The recording @id on @disk (NULL: every disk); NULL when it is missing
 * or @id is no recording id, reported, with the exit status in @status. */
StrandelEntry *recbin_open_recording (const char *id, const char *disk, int *status);

/* Whether Matroska holds streams of @s as they come; @parser gets the
 * installed parser that brings them into the form the muxer takes, or
 * NULL where none is needed. */
gboolean recbin_matroska_keeps (const GstStructure *s, const char **parser);

/* A recording id as the index takes it: 1 to 1024 bytes of UTF-8. */
gboolean recbin_valid_id (const char *id);

G_END_DECLS

#endif /* RECBIN_H */
