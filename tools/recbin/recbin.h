/* What the sub-commands of recbin share: exit statuses, the one-line error
 * report, option parsing, times, text and JSON output, and what a muxer
 * takes. */
#ifndef RECBIN_H
#define RECBIN_H

#include <gst/gst.h>
#include <json-glib/json-glib.h>

#include "strandel_list.h"

G_BEGIN_DECLS

/* The index library's own objects in g_autoptr () */
G_DEFINE_AUTOPTR_CLEANUP_FUNC (StrandelEntry, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC (StrandelRecordingInfo, strandel_recording_info_free)

enum {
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
int recbin_find (int argc, char **argv);
int recbin_repair (int argc, char **argv);
int recbin_serve (int argc, char **argv);
int recbin_cleanup (int argc, char **argv);
int recbin_delete (int argc, char **argv);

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
 * positional arguments it takes, the recording's id included where @id is
 * given.  "--" ends the options.  With @id the command takes the
 * recording's id as its first argument or as "--id ID" (so an id that
 * starts with '-' can be given either way); it is stored in @id and taken
 * out of argv; @by_option, where given, tells whether it came as "--id".
 * The other positional arguments stay in argv, the command name at argv[0].
 * Returns RECBIN_OK, or RECBIN_USAGE after printing the error; "--help"
 * prints the help and exits with 0. */
int recbin_parse (int *argc, char ***argv, const char *params, const char *summary,
    const GOptionEntry *entries, int n_args, gchar **id, gboolean *by_option);

/* The options of the commands that print the index. */
#define RECBIN_OUTPUT_OPTIONS(json, utc)                                                           \
  {"json", 0, 0, G_OPTION_ARG_NONE, (json), "Machine-readable output", NULL},                      \
  {                                                                                                \
    "utc", 0, 0, G_OPTION_ARG_NONE, (utc), "Times in UTC, not local time", NULL                    \
  }

/* Starts GStreamer; FALSE (reported) when the recording elements are not
 * on the plugin path. */
gboolean recbin_init_gstreamer (gboolean need_elements);

/* RECBIN_OK when the index root ($STRANDEL_ROOT, or the default) can be
 * one: set but empty, or a file, is a failure (reported). */
int recbin_check_root (void);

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


/* ---- wall-clock times (recbin-time.c) ---- */

/* How a time that --from and --to take reads, for help and error lines:
 * by its form alone, never by what the index holds. */
#define RECBIN_WHEN_RULE                                                                           \
  "Times: two digits before the first colon make a time of day, today in local time (14:05, "      \
  "09:30:15.5); a date with a time is a wall-clock time, local unless it names a zone "            \
  "(2026-12-24T14:05, '2026-12-24 14:05:30', 2026-12-24T14:05:30Z, 2026-12-24T14:05:30+01:00); "   \
  "anything else is an offset into the recording: seconds (845, 12.5) or [H:]MM:SS[.fff] with "    \
  "another count of digits first (1:30, 0:14:05), and whatever follows a '+' (+14:05, "            \
  "+10:00:00).  A recording whose id reads as a wall-clock time is given with --id."

/* What the commands that take only wall-clock times (find, list --since)
 * say of them. */
#define RECBIN_WALL_RULE                                                                           \
  "TIME is HH:MM[:SS[.fff]] today, local time (two digits before the first colon: 14:05), or a "   \
  "date with a time, local unless it names a zone: 2026-12-24T14:05, '2026-12-24 14:05:30', "      \
  "2026-12-24T14:05:30Z, 2026-12-24T14:05:30+01:00."

/* A time as --from and --to take it. */
typedef struct {
  gboolean wall; /* a wall-clock time, else an offset */
  GstClockTime offset; /* an offset: into the recording */
  gint64 us; /* a wall-clock time: microseconds since the epoch */
} RecbinWhen;

/* Reads @text by RECBIN_WHEN_RULE; FALSE when it is neither. */
gboolean recbin_parse_when (const char *text, RecbinWhen *when);

/* A wall-clock time for @what ("--since", "TIME") into @us; RECBIN_USAGE,
 * reported, for anything else, an offset too. */
int recbin_parse_wall (const char *text, const char *what, gint64 *us);

/* ---- recordings by time (recbin-find.c) ---- */

/* Where a recording ends as the index knows it: its stop; while a process
 * writes it, now; else the end of its last block.  Never before its
 * start. */
gint64 recbin_recording_end_us (const StrandelRecordingInfo *info);
/* "finished", "recording" (a process writes it) or "left-open" */
const char *recbin_recording_state (const StrandelRecordingInfo *info);
/* The stop for text: a time, "recording" or "left open". */
gchar *recbin_format_stop (const StrandelRecordingInfo *info, gboolean utc);

/* RECBIN_OK when @disk has an index; else reported: a usage error for a
 * bad disk id, a failure for a missing disk. */
int recbin_check_disk (const char *disk);

/* What the index holds of the recordings on @disk (NULL: every disk) that
 * hold a moment from @since_us to @until_us, both included (-1: no bound),
 * a recording holding [start, end): StrandelRecordingInfo, by disk and in
 * the order they were made.  A recording removed meanwhile is left out. */
GPtrArray *recbin_recordings_between (const char *disk, gint64 since_us, gint64 until_us);

/* What play and export take: a recording, by its id or by a wall-clock
 * time in its place, and a range of it. */
typedef struct {
  const char *id; /* as given */
  gboolean at_time; /* the id reads as a wall-clock time, at_us */
  gint64 at_us;
  const char *from_text, *to_text; /* NULL where not given */
  RecbinWhen from, to;
} RecbinRequest;

/* Reads the request: an id given as the argument (not with --id) that
 * reads as a wall-clock time stands for the recording that holds it.
 * RECBIN_USAGE, reported, for a bad time or a range out of order. */
int recbin_request_parse (const char *id, gboolean id_by_option, const char *from, const char *to,
    RecbinRequest *request);

/* The recording and the range in recording time, GST_CLOCK_TIME_NONE
 * where open.  With a time in place of the id the range starts there
 * unless --from says otherwise. */
typedef struct {
  gchar *id;
  gchar *disk; /* the recording's where the index was asked, else as given */
  GstClockTime from, to;
} RecbinTarget;

/* Looks up what @request names, when it takes a wall-clock time, and
 * converts its times; says on stdout which recording a time found and the
 * range a wall-clock time gave.  A time outside the recording is a
 * failure that names its span. */
int recbin_request_resolve (const RecbinRequest *request, const char *disk, gboolean utc,
    RecbinTarget *target);
void recbin_target_clear (RecbinTarget *target);

/* Size in bytes of a block's media file (the index's name with ".mkv", or
 * the bare name), -1 when it is missing. */
gint64 recbin_block_file (const StrandelBlock *block, gchar **path);

/* The time from @from_us to @to_us in nanoseconds, GST_CLOCK_TIME_NONE
 * when either is unset or they are out of order. */
GstClockTime recbin_span (gint64 from_us, gint64 to_us);

/* One line of a block: number, id, start, stop, duration, size, file. */
void recbin_print_block (guint number, const StrandelBlock *block, gboolean utc);

/* Text for a terminal line: bytes that are not UTF-8 as \xNN, control
 * characters (a newline as \n) and the invisible ones that reorder or hide
 * text (bidi overrides) as escapes, so that a name can neither break a
 * table's lines nor disguise itself.  "-" for NULL. */
gchar *recbin_display (const char *text);

/* JSON members through json-glib: a string (UTF-8, bytes that are not
 * replaced by U+FFFD; null for NULL), a file name as
 * g_filename_display_name () shows it, and a time as two members
 * "<name>_us" and "<name>" (null when unset). */
void recbin_json_string (JsonBuilder *builder, const char *member, const char *text);
void recbin_json_path (JsonBuilder *builder, const char *member, const char *path);
/* A block's "file" and its "bytes" (null when @size is negative: no file). */
void recbin_json_block_file (JsonBuilder *builder, const char *path, gint64 size);
void recbin_json_time (JsonBuilder *builder, const char *member, gint64 us, gboolean utc);
/* Prints the builder's root on stdout. */
void recbin_json_print (JsonBuilder *builder);
/* The text of @root as the commands print it (pretty), and printed on
 * stdout. */
gchar *recbin_json_text (JsonNode *root);
void recbin_json_print_root (JsonNode *root);

/* What "list --json" (every recording of @disk, NULL: every disk) and
 * "show --json" print, for the commands and the web server alike. */
JsonNode *recbin_list_json (const char *disk, gboolean utc);
JsonNode *recbin_show_json (const StrandelRecordingInfo *info, gboolean utc);

/* The recording @id on @disk (NULL: every disk); NULL when it is missing
 * or @id is no recording id, reported, with the exit status in @status. */
StrandelEntry *recbin_open_recording (const char *id, const char *disk, int *status);

/* The usage error for an id that strandel_recording_id_is_valid () refuses;
 * RECBIN_USAGE. */
int recbin_bad_id (void);

/* ---- retention (recbin-retention.c) ---- */

/* What --keep-free, --max-age and --max-size ask of a disk's policy; a
 * limit that is not given stays as it is. */
typedef struct {
  gboolean keep_free, max_age, max_size;
  guint64 min_free_bytes;
  guint min_free_percent;
  guint64 max_age_seconds;
  guint64 max_bytes;
} RecbinPolicyChange;

#define RECBIN_POLICY_OPTIONS(keep_free, max_age, max_size)                                        \
  {"keep-free", 0, 0, G_OPTION_ARG_STRING, (keep_free),                                            \
      "Keep this much of the disk's file system free by deleting the oldest blocks: bytes "        \
      "(500M, 2G) or a share (10%); 0 for no floor",                                               \
      "N|N%"},                                                                                     \
      {"max-age", 0, 0, G_OPTION_ARG_STRING, (max_age),                                            \
          "Delete blocks that ended longer ago than this (30d, 12h, 90m, 3600s, 2w); 0 for no "    \
          "limit",                                                                                 \
          "AGE"},                                                                                  \
  {                                                                                                \
    "max-size", 0, 0, G_OPTION_ARG_STRING, (max_size),                                             \
        "Keep the disk's recordings under this many bytes (500M, 2G); 0 for no limit", "N"         \
  }

/* Reads the options (NULL where not given) into @change; RECBIN_USAGE,
 * reported, for a bad value. */
int recbin_policy_parse (const char *keep_free, const char *max_age, const char *max_size,
    RecbinPolicyChange *change);
gboolean recbin_policy_given (const RecbinPolicyChange *change);
/* Sets the policy of @disk (NULL: DefaultDiskId) and prints it. */
int recbin_policy_apply (const char *disk, const RecbinPolicyChange *change);
/* The repair's second half: index rows whose files are gone and files no
 * row names, each printed. */
int recbin_repair_leftovers (const char *disk);

/* ---- what a muxer takes (recbin-mux.c) ---- */

/* How a stream reaches a muxer unchanged: the sink pad template that takes
 * it, and the parser that brings it into that form, where one is needed. */
typedef struct {
  gchar *templ; /* "video_%u", "audio_%u", ... */
  gchar *parser; /* a parser's factory name, or NULL */
} RecbinMuxRoute;

void recbin_mux_route_clear (RecbinMuxRoute *route);

/* Whether the muxer @mux takes a stream of @caps as it is, asked of its
 * sink pad templates: fixed caps must fit a template as they are, or fit
 * one after an installed parser whose output can have that form (caps that
 * are not fixed, an encoder's, need only meet a template).  With @parse
 * the stream goes through its parser wherever one is installed, as what a
 * demuxer gives needs (a FLAC stream's headers come from a Matroska file
 * in another form than the muxer takes); else only where the muxer needs
 * it.  With @kinds ("video_ audio_"), only templates whose names start so
 * count. */
gboolean recbin_mux_route (GstElementFactory *mux, const GstCaps *caps, const char *kinds,
    gboolean parse, RecbinMuxRoute *route);

/* The installed parser of highest rank for @caps whose output @mux takes,
 * or NULL. */
gchar *recbin_mux_parser_for (GstElementFactory *mux, const GstCaps *caps, const char *kinds);

/* The installed element that gives a stream of @caps without decode times
 * the ones that its reordered frames need (Matroska keeps none, an MP4
 * file needs them), or NULL. */
gchar *recbin_timestamper_for (const GstCaps *caps);

/* The containers an export writes, by the target's extension. */
typedef struct {
  const char *label; /* "Matroska", "WebM", "MP4", "QuickTime" */
  const char *factory; /* the muxer */
  const char *kinds; /* the muxer templates used: "audio_" for .mka */
  gboolean iso; /* MP4 and QuickTime: decode times, index first */
} RecbinContainer;

/* NULL for an extension without a container. */
const RecbinContainer *recbin_container_for (const char *path);
/* "mkv, mka, webm, mp4 or mov" */
const char *recbin_container_extensions (void);

/* A stream's caps for a line of text: the media type, with the picture
 * size for video ("video/x-raw 320x240"). */
gchar *recbin_caps_brief (const GstCaps *caps);

G_END_DECLS

#endif /* RECBIN_H */
