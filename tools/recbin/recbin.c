/* recbin: records, lists, shows, plays and exports recordings of the
 * recording index through recordingmuxbin and recordingdemuxbin.
 *
 *   recbin COMMAND [OPTION...]     recbin COMMAND --help for each
 *
 * Exit status: 0 on success, 1 on a failure (one line on stderr), 2 on a
 * usage error. */
#include "recbin.h"

#include <locale.h>
#include <stdio.h>
#include <string.h>

/* Picks the sub-command from a table, runs it and gives its exit status, and holds the error
   report and option parsing that the commands share. main installs the log writer, sets
   command_label, checks the index root and calls the command, which hands its arguments to
   recbin_parse. Warnings from two log domains are kept in captured_reason, and report adds the
   latest to the error line that recbin_fail and recbin_usage print. Both need command_label set
   first. The label, the reason and the verbosity are state of the whole process. */
typedef struct {
  const char *name;
  const char *summary;
  int (*run) (int argc, char **argv);
} Command;

/* main and print_help both walk this table, so a new row is enough for a command to run and be
   listed. Names over eight characters would break the help's columns. */
static const Command commands[] = {
    {"record", "record test sources or a URI into a new recording", recbin_record},
    {"list", "list the recordings of the index", recbin_list},
    {"show", "show a recording: source, trigger, streams, blocks", recbin_show},
    {"play", "play a recording, or a range of it", recbin_play},
    {"export", "write a recording, or a range, into a Matroska, WebM or MP4 file", recbin_export},
    {"find", "find the recording and block that hold a wall-clock time", recbin_find},
    {"stop", "ask the index to stop a recording in any process", recbin_stop},
    {"repair", "close the recordings that a writer which is gone left open", recbin_repair},
    {"serve", "serve the recordings on a web page: timeline, thumbnails, playback", recbin_serve},
    {"cleanup", "apply the disk's retention policy: delete the oldest blocks", recbin_cleanup},
    {"delete", "delete a recording, or those that ended before a time", recbin_delete},
};

/* "recbin CMD", for messages */
static gchar *command_label;

/* The latest warning of the index library or the plugin: the reason a
 * call failed, given in the one error line instead of a log line of its
 * own.  RECBIN_VERBOSE=1 lets them through as they come. */
static gchar *captured_reason;
/* Set once in main before the log writer is installed, since log_writer reads it. */
static gboolean verbose;

static gboolean
captured_domain (const char *domain)
{
  return domain && (strcmp (domain, "strandel") == 0 || strcmp (domain, "recordingbin") == 0);
}

static GLogWriterOutput
log_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
  /* Other levels, criticals among them, go straight to GLib's default writer. */
  if (level & G_LOG_LEVEL_WARNING) {
    const char *message = NULL, *domain = NULL;
    /* The fields are searched by key, as their order is not relied on. */
    for (gsize i = 0; i < n_fields; i++) {
      if (strcmp (fields[i].key, "MESSAGE") == 0)
        message = fields[i].value;
      else if (strcmp (fields[i].key, "GLIB_DOMAIN") == 0)
        domain = fields[i].value;
    }
    if (message && captured_domain (domain)) {
      /* "function: text" (C) or "type function(args): text" (C++) reads
       * as the text alone */
      const char *colon = strstr (message, ": ");
      const char *call = strstr (message, "): ");
      /* The first test holds only when the first ": " in the message is the one after the ")".
         "bool open(int): disk gone" and "open_index: disk gone" both become "disk gone", while
         "cannot open: disk gone" has a space before its colon and stays whole. */
      if (call && call < colon + 1 && memchr (message, '(', (size_t) (call - message)))
        message = call + 3;
      else if (colon && strcspn (message, " ") > (size_t) (colon - message))
        message = colon + 2;
      g_free (captured_reason);
      /* Copied, because the field's text belongs to the caller of the log function. */
      captured_reason = g_strdup (message);
      /* captured whether shown or not: the commands decide by the reason,
       * and their exit status must not depend on the verbosity */
      if (!verbose)
        return G_LOG_WRITER_HANDLED;
    }
  }
  return g_log_writer_default (level, fields, n_fields, user_data);
}

/* Call this before a library call whose outcome is judged by recbin_reason, or an older warning
   counts as its reason. */
void
recbin_clear_reason (void)
{
  g_clear_pointer (&captured_reason, g_free);
}

/* The pointer is valid only until the next captured warning or clear; copy the text to keep it
   longer. */
const char *
recbin_reason (void)
{
  return captured_reason;
}

static void
report (const char *format, va_list args, const char *tail)
{
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  /* A reason that the text already quotes is not printed twice. Otherwise it follows the text, and
     the tail comes last. Reporting does not clear the reason, so a second report would add it
     again. */
  if (captured_reason && !strstr (text, captured_reason))
    fprintf (stderr, "%s: %s: %s%s\n", command_label, text, captured_reason, tail);
  else
    fprintf (stderr, "%s: %s%s\n", command_label, text, tail);
}

int
recbin_fail (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  report (format, args, "");
  va_end (args);
  return RECBIN_FAILED;
}

int
recbin_usage (const char *format, ...)
{
  /* For "recbin show" the line ends in " (see 'recbin show --help')". */
  g_autofree gchar *tail = g_strdup_printf (" (see '%s --help')", command_label);
  va_list args;
  va_start (args, format);
  report (format, args, tail);
  va_end (args);
  return RECBIN_USAGE;
}

/* Takes argv[@i] out of argv. */
static void
drop_argument (int *argc, char **argv, int i)
{
  /* The count takes in the NULL that ends argv: with 4 arguments and @i 1, three pointers move,
     argv[2], argv[3] and the NULL. */
  memmove (argv + i, argv + i + 1, sizeof (char *) * (size_t) (*argc - i));
  (*argc)--;
}

/* *id must be NULL on entry: GOption leaves it alone when --id is not given, and the code below
   takes a set value for a given id. */
int
recbin_parse (int *argc, char ***argv, const char *params, const char *summary,
    const GOptionEntry *entries, int n_args, gchar **id, gboolean *by_option)
{
  g_autoptr (GOptionContext) context = g_option_context_new (params);
  g_option_context_set_summary (context, summary);
  if (entries)
    g_option_context_add_main_entries (context, entries, NULL);
  const GOptionEntry id_entries[] =
      {{"id", 'i', 0, G_OPTION_ARG_STRING, id,
           "The recording (also the first argument; this way an id may start with '-')", "ID"},
          {NULL}};
  if (id)
    g_option_context_add_main_entries (context, id_entries, NULL);
  g_autoptr (GError) error = NULL;
  int status = RECBIN_OK;
  /* GOption removes the options it knows from argv, so what is left can be counted as positional
     arguments. */
  if (!g_option_context_parse (context, argc, argv, &error)) {
    status = recbin_usage ("%s", error->message);
  } else {
    /* what follows "--" is an argument even when it starts with '-':
     * GOption stops there but leaves the "--" itself */
    for (int i = 1; i < *argc; i++) {
      /* Only the first "--" is dropped; a second one is an argument like others. */
      if (strcmp ((*argv)[i], "--") == 0) {
        drop_argument (argc, *argv, i);
        break;
      }
    }
    /* Asked before the first argument can become the id, since afterwards both ways look the same. */
    if (by_option)
      *by_option = id && *id;
    /* With --id given, the first argument is left in place for the command. The copy makes *id
       allocated memory either way, as GOption's own strings are. */
    if (id && !*id && *argc > 1) {
      *id = g_strdup ((*argv)[1]);
      drop_argument (argc, *argv, 1);
    }
    /* The id is out of argv by now. For "ID OUT.mkv", @n_args is 2 and one argument must remain
       after the command name. */
    int wanted = id ? n_args - 1 : n_args;
    if (id && !*id)
      status = recbin_usage ("%s is missing", params);
    else if (*argc - 1 < wanted)
      status = recbin_usage ("%s is missing", params);
    else if (*argc - 1 > wanted) {
      /* argv[0] is the command name, so index wanted + 1 is the first argument too many. */
      g_autofree gchar *shown = recbin_display ((*argv)[wanted + 1]);
      status = recbin_usage ("unexpected argument '%s'", shown);
    }
  }
  return status;
}

int
recbin_check_root (void)
{
  const char *root = g_getenv ("STRANDEL_ROOT");
  if (root && !*root)
    return recbin_fail ("STRANDEL_ROOT is set but empty: name the index's folder, or unset it "
                        "for the default (~/.local/share/strandel)");
  /* Built only when the variable is unset; path then borrows from one of the two and is not freed
     itself. */
  g_autofree gchar *fallback =
      root ? NULL : g_build_filename (g_get_user_data_dir (), "strandel", NULL);
  const char *path = root ? root : fallback;
  /* a root that does not exist yet is an empty index; the recorder makes it */
  if (g_file_test (path, G_FILE_TEST_EXISTS) && !g_file_test (path, G_FILE_TEST_IS_DIR)) {
    g_autofree gchar *shown = recbin_display (path);
    return recbin_fail ("the index root '%s'%s is not a folder", shown,
        root ? " (STRANDEL_ROOT)" : "");
  }
  return RECBIN_OK;
}

gboolean
recbin_init_gstreamer (gboolean need_elements)
{
  g_autoptr (GError) error = NULL;
  /* No arguments are passed on, so GStreamer's own options are not read from the command line. */
  if (!gst_init_check (NULL, NULL, &error)) {
    recbin_fail ("cannot start GStreamer: %s", error->message);
    return FALSE;
  }
  if (!need_elements)
    return TRUE;
  const char *names[] = {"recordingmuxbin", "recordingdemuxbin"};
  for (guint i = 0; i < G_N_ELEMENTS (names); i++) {
    /* This only looks the factory up and makes no element, so a missing plugin is reported before
       a pipeline is built. */
    g_autoptr (GstElementFactory) factory = gst_element_factory_find (names[i]);
    if (!factory) {
      recbin_fail ("no element %s: is GST_PLUGIN_PATH set to the build folder?", names[i]);
      return FALSE;
    }
  }
  return TRUE;
}

/* Goes to stdout when help was asked for, and to stderr when no command was given. */
static void
print_help (FILE *out)
{
  fprintf (out, "Usage:\n  recbin COMMAND [OPTION...]\n\nCommands:\n");
  for (guint i = 0; i < G_N_ELEMENTS (commands); i++)
    fprintf (out, "  %-8s %s\n", commands[i].name, commands[i].summary);
  fprintf (out,
      "\n'recbin COMMAND --help' describes each.\n"
      "The index is in $STRANDEL_ROOT (default ~/.local/share/strandel).\n");
}

int
main (int argc, char **argv)
{
  /* A program starts in the C locale; the user's must be set before text is formatted. */
  setlocale (LC_ALL, "");
  verbose = g_strcmp0 (g_getenv ("RECBIN_VERBOSE"), "1") == 0;
  g_log_set_writer_func (log_writer, NULL, NULL);
  if (argc < 2) {
    print_help (stderr);
    return RECBIN_USAGE;
  }
  const char *name = argv[1];
  /* Handled before the index root is checked, so a bad STRANDEL_ROOT does not block the help. */
  if (strcmp (name, "--help") == 0 || strcmp (name, "-h") == 0 || strcmp (name, "help") == 0) {
    print_help (stdout);
    return RECBIN_OK;
  }
  for (guint i = 0; i < G_N_ELEMENTS (commands); i++) {
    if (strcmp (name, commands[i].name) != 0)
      continue;
    /* Set before recbin_check_root, which may already report an error with it. */
    command_label = g_strconcat ("recbin ", name, NULL);
    /* GOption prints this name in the usage line of the command's help. */
    g_set_prgname (command_label);
    gboolean help = FALSE;
    /* Looks ahead only to skip the root check; the command's own parsing prints the help. After
       "--" a "--help" is an argument, perhaps an id, and does not count. */
    for (int a = 2; a < argc && strcmp (argv[a], "--") != 0; a++)
      help = help || strcmp (argv[a], "--help") == 0 || strcmp (argv[a], "-h") == 0;
    int status = help ? RECBIN_OK : recbin_check_root ();
    /* Shifted by one so that argv[0] is the command's name, as recbin_parse counts on. */
    if (status == RECBIN_OK)
      status = commands[i].run (argc - 1, argv + 1);
    fflush (stdout);
    return status;
  }
  /* No command matched, so the plain program name stands in the error and its "--help" hint. */
  command_label = g_strdup ("recbin");
  g_autofree gchar *shown = recbin_display (name);
  return recbin_usage ("unknown command '%s'", shown);
}
