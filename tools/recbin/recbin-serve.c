/* recbin serve: the recordings of the index on a web page, the index as
 * JSON, thumbnails and playback in the browser, over HTTP (libsoup).
 *
 * Nothing of a URL ever names a file: ids are percent-decoded and looked
 * up in the index, and only what the index answers (a block's file) is
 * opened.  The page and its script come from the program's own resources. */
#include "recbin-serve.h"

#include <glib-unix.h>

#include <stdio.h>
#include <string.h>

/* Runs the web server on the GLib main loop, from parsing the options to winding down after SIGINT
   or SIGTERM. A request passes through one handler that sets the common headers, lets the login
   through, checks the token and then the method, and only then picks the page, the JSON, a stream
   or a thumbnail. One RecbinServer is shared by the handler and the worker threads; its pipeline
   count is atomic, and workers hand their results back through recbin_serve_on_main. The end waits
   a short while for that count to reach zero before it frees anything. */
#define DEFAULT_LISTEN "127.0.0.1:8080"
#define DEFAULT_MAX_STREAMS 4
#define TOKEN_COOKIE "recbin_token"
/* a token file is a line of text, not a file to read into memory whole */
#define MAX_TOKEN_FILE 4096
/* how long the end waits for pipelines still stopping */
#define STOP_WAIT_US (2 * G_USEC_PER_SEC)

/* the resources of web/, compiled in */
GResource *recbin_web_get_resource (void);

/* The format is a printf format, so text from elsewhere must be passed as an argument, as job_done
   does with "%s". A newline is added, and the body is copied because the local string is freed on
   return. */
void
recbin_serve_text (SoupServerMessage *msg, guint status, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  g_autofree gchar *body = g_strconcat (text, "\n", NULL);
  soup_server_message_set_status (msg, status, NULL);
  soup_server_message_set_response (msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, body,
      strlen (body));
}

/* Turns a textual pipeline into one bin with a "sink" and a "src" pad where its ends are open. The
   description must name its first element "in", and its last one "out" if that is another element. */
GstElement *
recbin_serve_branch (const char *description, GError **error)
{
  /* FALSE turns off GStreamer's own choice of ghost pads, since the loop below makes them by name. */
  GstElement *bin = gst_parse_bin_from_description (description, FALSE, error);
  if (!bin)
    return NULL;
  const char *names[] = {"in", "out"};
  const char *pads[] = {"sink", "src"};
  /* Round 0 offers the sink pad of "in", round 1 the src pad of "out". For the thumbnail's branch
     the second round finds an appsink, which has no src pad, and adds nothing. */
  for (guint i = 0; i < 2; i++) {
    g_autoptr (GstElement) element = gst_bin_get_by_name (GST_BIN (bin), names[i]);
    /* a branch of one element: "in" is "out" too */
    if (!element)
      element = gst_bin_get_by_name (GST_BIN (bin), "in");
    g_autoptr (GstPad) pad = element ? gst_element_get_static_pad (element, pads[i]) : NULL;
    /* linked inside: a branch that ends in a sink */
    if (pad && !gst_pad_is_linked (pad))
      gst_element_add_pad (bin, gst_ghost_pad_new (pads[i], pad));
  }
  return bin;
}

/* ---- the token ---- */

/* Equal in time that does not depend on where they differ, nor on their
 * lengths: both are hashed first. */
static gboolean
token_equal (const char *given, const char *token)
{
  /* A SHA-256 digest is 32 bytes, whatever the length of the text. */
  guint8 a[32], b[32];
  gsize na = sizeof (a), nb = sizeof (b);
  g_autoptr (GChecksum) ha = g_checksum_new (G_CHECKSUM_SHA256);
  g_autoptr (GChecksum) hb = g_checksum_new (G_CHECKSUM_SHA256);
  g_checksum_update (ha, (const guchar *) given, -1);
  g_checksum_update (hb, (const guchar *) token, -1);
  g_checksum_get_digest (ha, a, &na);
  g_checksum_get_digest (hb, b, &nb);
  /* Gathers the differing bits of all 32 bytes rather than stopping at the first difference; one
     differing bit anywhere leaves it non-zero. */
  guint8 diff = 0;
  for (gsize i = 0; i < sizeof (a); i++)
    diff |= a[i] ^ b[i];
  return diff == 0;
}

/* The token comes as "Authorization: Bearer TOKEN" (scripts) or as the
 * cookie that the login form sets (a browser's <img> and <video> send no
 * header of the page's). */
static gboolean
authorized (RecbinServer *server, SoupServerMessage *msg)
{
  /* Without a token everyone is let in; recbin_serve starts like this only on a loopback address. */
  if (!server->token)
    return TRUE;
  SoupMessageHeaders *headers = soup_server_message_get_request_headers (msg);
  const char *auth = soup_message_headers_get_one (headers, "Authorization");
  /* "Bearer " is 7 characters, matched in any case, and the rest is the token. Such a header
     decides alone: a wrong one is refused even if the cookie is right. Other kinds of
     Authorization fall through to the cookie. */
  if (auth && g_ascii_strncasecmp (auth, "Bearer ", 7) == 0)
    return token_equal (auth + 7, server->token);
  const char *cookie = soup_message_headers_get_list (headers, "Cookie");
  if (!cookie)
    return FALSE;
  GHashTable *cookies = soup_header_parse_semi_param_list (cookie);
  const char *given = g_hash_table_lookup (cookies, TOKEN_COOKIE);
  /* The comparison has to come before the table is freed, as the table owns the string. */
  gboolean ok = given && token_equal (given, server->token);
  soup_header_free_param_list (cookies);
  return ok;
}

/* Declared early because login answers with the form before the function is defined. */
static void
answer_resource (SoupServerMessage *msg, guint status, const char *name, const char *type);

/* POST /login with the form field "token": the cookie, and back to the
 * page. */
static void
login (RecbinServer *server, SoupServerMessage *msg)
{
  SoupMessageBody *body = soup_server_message_get_request_body (msg);
  g_autoptr (GBytes) data = soup_message_body_flatten (body);
  /* The body's bytes have no closing NUL, which the form decoder needs; g_strndup adds one. */
  g_autofree gchar *text = g_strndup (g_bytes_get_data (data, NULL), g_bytes_get_size (data));
  GHashTable *form = soup_form_decode (text);
  const char *given = form ? g_hash_table_lookup (form, "token") : NULL;
  if (server->token && given && token_equal (given, server->token)) {
    /* The cookie holds the token itself, so authorized compares it just like the header. HttpOnly
       hides it from the page's script, SameSite=Strict keeps it off requests that other sites
       start, and with no expiry it lasts for the browser's session. */
    g_autofree gchar *cookie =
        g_strdup_printf (TOKEN_COOKIE "=%s; Path=/; HttpOnly; SameSite=Strict", server->token);
    SoupMessageHeaders *headers = soup_server_message_get_response_headers (msg);
    soup_message_headers_append (headers, "Set-Cookie", cookie);
    /* 303 makes the browser fetch "/" with GET instead of repeating the POST. */
    soup_server_message_set_redirect (msg, SOUP_STATUS_SEE_OTHER, "/");
  } else {
    /* A wrong or absent token shows the form again, with 401. */
    answer_resource (msg, SOUP_STATUS_UNAUTHORIZED, "/login.html", "text/html; charset=utf-8");
  }
  if (form)
    g_hash_table_unref (form);
}

/* ---- answers ---- */

static void
answer_resource (SoupServerMessage *msg, guint status, const char *name, const char *type)
{
  /* The name brings its own slash: "/app.js" becomes "/recbin/web/app.js". Callers pass fixed
     names, not the request's path. */
  g_autofree gchar *path = g_strconcat ("/recbin/web", name, NULL);
  g_autoptr (GBytes) data =
      g_resource_lookup_data (recbin_web_get_resource (), path, G_RESOURCE_LOOKUP_FLAGS_NONE, NULL);
  if (!data) {
    recbin_serve_text (msg, SOUP_STATUS_NOT_FOUND, "not found");
    return;
  }
  soup_server_message_set_status (msg, status, NULL);
  soup_server_message_set_response (msg, type, SOUP_MEMORY_COPY, g_bytes_get_data (data, NULL),
      g_bytes_get_size (data));
}

static void
answer_json (SoupServerMessage *msg, JsonNode *root)
{
  g_autofree gchar *text = recbin_json_text (root);
  /* Not freed here, unlike text: SOUP_MEMORY_TAKE below gives it to the message. */
  gchar *body = g_strconcat (text, "\n", NULL);
  soup_server_message_set_status (msg, SOUP_STATUS_OK, NULL);
  soup_server_message_set_response (msg, "application/json", SOUP_MEMORY_TAKE, body, strlen (body));
}

/* Only "1" and "true" switch a flag on; "utc=yes" and "utc=TRUE" leave it off, as does a missing
   query. */
static gboolean
query_flag (GHashTable *query, const char *name)
{
  const char *value = query ? g_hash_table_lookup (query, name) : NULL;
  return value && (strcmp (value, "1") == 0 || strcmp (value, "true") == 0);
}

/* On NULL the message already has its answer, 400 or 404, and the caller must just return.
   Otherwise the caller owns the result. */
StrandelRecordingInfo *
recbin_serve_lookup (SoupServerMessage *msg, const char *id, const char *disk)
{
  /* The form of the id is checked before the index is asked. */
  if (!strandel_recording_id_is_valid (id)) {
    recbin_serve_text (msg, SOUP_STATUS_BAD_REQUEST, "bad recording id");
    return NULL;
  }
  recbin_clear_reason ();
  g_autoptr (StrandelEntry) entry = strandel_get_recording (id, disk);
  StrandelRecordingInfo *info = entry ? strandel_get_recording_info (entry) : NULL;
  if (!info)
    recbin_serve_text (msg, SOUP_STATUS_NOT_FOUND, "no such recording");
  return info;
}

/* Gets the segments after "api": for /api/recordings/ID that is two, "recordings" and ID. A count
   or name that fits no case is a 404. */
static void
api (RecbinServer *server, SoupServerMessage *msg, gchar **parts, GHashTable *query)
{
  const char *disk = query ? g_hash_table_lookup (query, "disk") : NULL;
  gboolean utc = query_flag (query, "utc");
  guint n = g_strv_length (parts);
  if (n == 1 && strcmp (parts[0], "status") == 0) {
    g_autoptr (JsonBuilder) b = json_builder_new ();
    json_builder_begin_object (b);
    json_builder_set_member_name (b, "pipelines");
    /* Read atomically because thumbnail workers change it while this runs. */
    json_builder_add_int_value (b, g_atomic_int_get (&server->pipelines));
    json_builder_set_member_name (b, "streams");
    json_builder_add_int_value (b, recbin_serve_stream_count (server));
    json_builder_set_member_name (b, "max_streams");
    json_builder_add_int_value (b, server->max_streams);
    json_builder_set_member_name (b, "follow");
    json_builder_add_boolean_value (b, server->can_follow);
    json_builder_end_object (b);
    g_autoptr (JsonNode) root = json_builder_get_root (b);
    answer_json (msg, root);
  } else if (n == 1 && strcmp (parts[0], "recordings") == 0) {
    /* The disk is looked up first only to tell an unknown one, a 404, from the list to be shown;
       the names found are thrown away. */
    if (disk) {
      recbin_clear_reason ();
      g_auto (GStrv) found = strandel_list_recordings (disk);
      if (!found) {
        recbin_serve_text (msg, SOUP_STATUS_NOT_FOUND, "no such disk");
        return;
      }
    }
    g_autoptr (JsonNode) root = recbin_list_json (disk, utc);
    answer_json (msg, root);
  } else if (n == 2 && strcmp (parts[0], "recordings") == 0) {
    g_autoptr (StrandelRecordingInfo) info = recbin_serve_lookup (msg, parts[1], disk);
    /* A NULL needs no answer here, as the lookup has given one. */
    if (info) {
      g_autoptr (JsonNode) root = recbin_show_json (info, utc);
      answer_json (msg, root);
    }
  } else {
    recbin_serve_text (msg, SOUP_STATUS_NOT_FOUND, "not found");
  }
}

/* The path's segments, percent-decoded; NULL for an escape that does not
 * decode (or decodes to NUL). */
static gchar **
split_path (const char *path)
{
  /* The leading slash is skipped, or the first segment would be empty. Splitting comes before
     decoding, so an encoded slash, %2F, stays inside its segment and cannot add another. */
  g_auto (GStrv) raw = g_strsplit (path + (path[0] == '/'), "/", -1);
  guint n = g_strv_length (raw);
  /* "/api/recordings/" is "/api/recordings" */
  if (n > 0 && raw[n - 1][0] == '\0' && n > 1)
    n--;
  /* Zeroed with one place to spare, so the array is NULL-terminated at every step and g_strfreev
     below can free it half filled. */
  gchar **parts = g_new0 (gchar *, n + 1);
  for (guint i = 0; i < n; i++) {
    parts[i] = g_uri_unescape_string (raw[i], NULL);
    if (!parts[i]) {
      g_strfreev (parts);
      return NULL;
    }
  }
  return parts;
}

/* The order of the checks matters: the login comes before the token check, since nobody could log
   in otherwise, and the token before method and path, so a request without it learns nothing about
   either. */
static void
handle (SoupServer *soup G_GNUC_UNUSED, SoupServerMessage *msg, const char *path, GHashTable *query,
    gpointer data)
{
  RecbinServer *server = data;
  const char *method = soup_server_message_get_method (msg);
  SoupMessageHeaders *headers = soup_server_message_get_response_headers (msg);
  /* the page takes nothing from elsewhere, and nothing may frame it */
  soup_message_headers_append (headers, "Content-Security-Policy",
      "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  soup_message_headers_append (headers, "X-Content-Type-Options", "nosniff");
  /* The default for all answers; a thumbnail replaces it with a day's caching. */
  soup_message_headers_append (headers, "Cache-Control", "no-store");
  soup_message_headers_append (headers, "Referrer-Policy", "no-referrer");
  /* one request a connection: libsoup 3.2 leaves a kept-alive connection
   * that its client drops in CLOSE-WAIT, open for good, so a browser's
   * dropped connections would use up the server's descriptors */
  soup_message_headers_replace (headers, "Connection", "close");

  /* Without a token there is nothing to log in to, and /login ends as an unknown path. */
  if (strcmp (path, "/login") == 0 && server->token) {
    if (strcmp (method, "POST") == 0)
      login (server, msg);
    else
      answer_resource (msg, SOUP_STATUS_OK, "/login.html", "text/html; charset=utf-8");
    return;
  }
  if (!authorized (server, msg)) {
    /* A person who opens the page gets the form, while scripts and the page's own requests get
       plain text; both carry 401. */
    if (strcmp (path, "/") == 0)
      answer_resource (msg, SOUP_STATUS_UNAUTHORIZED, "/login.html", "text/html; charset=utf-8");
    else
      recbin_serve_text (msg, SOUP_STATUS_UNAUTHORIZED, "a token is needed");
    return;
  }
  /* POST is taken at /login alone, which has been dealt with above. */
  if (strcmp (method, "GET") != 0 && strcmp (method, "HEAD") != 0) {
    recbin_serve_text (msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "only GET");
    return;
  }
  if (strcmp (path, "/") == 0) {
    answer_resource (msg, SOUP_STATUS_OK, "/index.html", "text/html; charset=utf-8");
    return;
  }
  if (strcmp (path, "/app.js") == 0) {
    answer_resource (msg, SOUP_STATUS_OK, "/app.js", "text/javascript; charset=utf-8");
    return;
  }
  if (strcmp (path, "/app.css") == 0) {
    answer_resource (msg, SOUP_STATUS_OK, "/app.css", "text/css; charset=utf-8");
    return;
  }
  g_auto (GStrv) parts = split_path (path);
  if (!parts) {
    recbin_serve_text (msg, SOUP_STATUS_BAD_REQUEST, "bad escape in the path");
    return;
  }
  guint n = g_strv_length (parts);
  /* Needs something after "api", so /api by itself is a 404. Passing parts + 1 drops the "api"
     segment. */
  if (n >= 2 && strcmp (parts[0], "api") == 0)
    api (server, msg, parts + 1, query);
  else if (n == 2 && strcmp (parts[0], "stream") == 0)
    recbin_serve_stream (server, msg, parts[1], query);
  else if (n == 3 && strcmp (parts[0], "thumbnail") == 0)
    recbin_serve_thumbnail (server, msg, parts[1], parts[2], query);
  else
    recbin_serve_text (msg, SOUP_STATUS_NOT_FOUND, "not found");
}

/* ---- start ---- */

/* "ADDR:PORT", "[v6]:PORT" or "localhost:PORT" into an address. */
static GSocketAddress *
parse_listen (const char *text)
{
  /* The last colon parts host and port, so "[::1]:8080" gives "[::1]" and "8080". */
  const char *colon = strrchr (text, ':');
  /* No colon, nothing before it, or nothing after it. */
  if (!colon || colon == text || !colon[1])
    return NULL;
  g_autofree gchar *host = g_strndup (text, (gsize) (colon - text));
  if (host[0] == '[') {
    gsize len = strlen (host);
    /* At least one character between the brackets: "[]" has length 2 and is refused. */
    if (len < 3 || host[len - 1] != ']')
      return NULL;
    /* Takes the brackets off in place: of "[::1]", length 5, three characters move down and the
       NUL goes to index 3, leaving "::1". */
    memmove (host, host + 1, len - 2);
    host[len - 2] = '\0';
  } else if (strchr (host, ':')) {
    return NULL; /* a v6 address needs its brackets */
  }
  guint64 port;
  /* Digits only, up to 65535; 0 is allowed and lets the system choose. */
  if (!g_ascii_string_to_unsigned (colon + 1, 10, 0, 65535, &port, NULL))
    return NULL;
  /* Host names are not resolved: apart from "localhost", which means the IPv4 loopback, only
     numeric addresses are taken. */
  g_autoptr (GInetAddress) address = strcmp (host, "localhost") == 0
      ? g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4)
      : g_inet_address_new_from_string (host);
  if (!address)
    return NULL;
  return g_inet_socket_address_new (address, (guint16) port);
}

/* The token: the first line of @path, without surrounding white space. */
static gchar *
read_token (const char *path, GError **error)
{
  gchar *data = NULL;
  gsize length;
  if (!g_file_get_contents (path, &data, &length, error))
    return NULL;
  /* A NUL inside the data would silently cut the token short, so it is refused; GLib puts one of
     its own after the data, which the string functions below rely on. */
  if (length > MAX_TOKEN_FILE || memchr (data, '\0', length)) {
    g_free (data);
    g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "not a line of text");
    return NULL;
  }
  /* Cuts at the first CR or LF: "abc \r\nnote" becomes "abc ", and stripping makes it "abc". A
     blank first line counts as empty even when text follows. */
  data[strcspn (data, "\r\n")] = '\0';
  /* Strips in place, so data is still the pointer to free. */
  g_strstrip (data);
  if (!*data) {
    g_free (data);
    g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "it is empty");
    return NULL;
  }
  return data;
}

/* May be called from any thread. func runs on the main loop and again each time it returns
   G_SOURCE_CONTINUE, so a single call must return G_SOURCE_REMOVE. */
void
recbin_serve_on_main (GSourceFunc func, gpointer data, GDestroyNotify notify)
{
  GSource *source = g_idle_source_new ();
  /* Idle sources normally wait until nothing else is pending; at the default priority an answer is
     not held back by a busy loop. */
  g_source_set_priority (source, G_PRIORITY_DEFAULT);
  g_source_set_callback (source, func, data, notify);
  g_source_attach (source, NULL);
  /* The main context holds its own reference from the attach on. */
  g_source_unref (source);
}

static gboolean
quit (gpointer data)
{
  g_main_loop_quit (data);
  /* Keeps the source alive, so the g_source_remove after the loop still finds it, even when a
     signal came. */
  return G_SOURCE_CONTINUE;
}

/* Checks the arguments first, so that a usage error is reported before GStreamer starts or a
   socket opens. */
int
recbin_serve (int argc, char **argv)
{
  g_autofree gchar *listen = NULL;
  g_autofree gchar *token_file = NULL;
  gint max_streams = DEFAULT_MAX_STREAMS;
  GOptionEntry entries[] = {{"listen", 'l', 0, G_OPTION_ARG_STRING, &listen,
                                "Address and port (default " DEFAULT_LISTEN
                                "; port 0 picks a free one)",
                                "ADDR:PORT"},
      {"token", 't', 0, G_OPTION_ARG_FILENAME, &token_file,
          "File whose first line is the token every request must carry (needed on any "
          "address that is not loopback)",
          "FILE"},
      {"max-streams", 0, 0, G_OPTION_ARG_INT, &max_streams,
          "Streams played at once (default 4); more are answered 503", "N"},
      {NULL}};
  int status = recbin_parse (&argc, &argv, "",
      "Serves the index on a web page: the recordings on a timeline with their holes and "
      "blocks, a thumbnail per block, and playback in the browser; the index as JSON under "
      "/api/.  On a loopback address (the default) anyone on this machine may use it; on any "
      "other address every request must carry the token of --token.",
      entries, 0, NULL, NULL);
  if (status != RECBIN_OK)
    return status;
  g_autoptr (GSocketAddress) address = parse_listen (listen ? listen : DEFAULT_LISTEN);
  if (!address) {
    g_autofree gchar *shown = recbin_display (listen);
    return recbin_usage ("bad --listen '%s': give ADDR:PORT (127.0.0.1:8080, [::1]:8080)", shown);
  }
  /* Must come before the value is stored unsigned, where a negative number would become a huge
     limit. */
  if (max_streams < 1)
    return recbin_usage ("--max-streams must be at least 1");
  /* Belongs to address and is not freed. */
  GInetAddress *inet = g_inet_socket_address_get_address (G_INET_SOCKET_ADDRESS (address));
  g_autofree gchar *token = NULL;
  if (token_file) {
    g_autoptr (GError) error = NULL;
    token = read_token (token_file, &error);
    if (!token) {
      g_autofree gchar *shown = recbin_display (token_file);
      return recbin_fail ("cannot use the token file '%s': %s", shown, error->message);
    }
  } else if (!g_inet_address_get_is_loopback (inet)) {
    /* Any address other than loopback can be reached without a token file only as far as this
       refusal. */
    return recbin_usage ("a server on an address that is not loopback needs --token FILE");
  }
  if (!recbin_init_gstreamer (TRUE))
    return RECBIN_FAILED;

  /* on the heap: a pipeline that does not stop in time is left to the
   * process's end, with what it uses */
  RecbinServer *server = g_new0 (RecbinServer, 1);
  server->token = g_steal_pointer (&token);
  server->max_streams = (guint) max_streams;
  /* follow mode is newer than the playback bin: used where it is there */
  GstElement *probe = gst_element_factory_make ("recordingdemuxbin", NULL);
  /* Asks the element's class for the property instead of comparing versions; a missing element
     means no follow mode. */
  server->can_follow =
      probe && g_object_class_find_property (G_OBJECT_GET_CLASS (probe), "follow") != NULL;
  g_clear_object (&probe);
  /* At most two thumbnails are made at once; further jobs wait in the pool's queue with their
     messages paused. */
  server->thumbnailers = g_thread_pool_new (recbin_serve_thumbnail_job, server, 2, FALSE, NULL);
  server->loop = g_main_loop_new (NULL, FALSE);
  /* The space at the end makes libsoup add its own name and version. */
  server->server = soup_server_new ("server-header", "recbin ", NULL);
  /* No path means all paths, so every request comes to handle. */
  soup_server_add_handler (server->server, NULL, handle, server, NULL);
  g_autoptr (GError) error = NULL;
  if (!soup_server_listen (server->server, address, 0, &error)) {
    /* Does not return: a failed listen goes through the same release of resources below, and the
       status is kept. */
    status = recbin_fail ("cannot listen: %s", error->message);
  } else {
    /* Asks the server rather than repeating the option, so that with port 0 the port really taken
       is printed. */
    GSList *uris = soup_server_get_uris (server->server);
    for (GSList *l = uris; l; l = l->next) {
      g_autofree gchar *uri = g_uri_to_string (l->data);
      printf ("serving %s%s\n", uri, server->token ? " (a token is needed)" : "");
    }
    g_slist_free_full (uris, (GDestroyNotify) g_uri_unref);
    /* Output to a pipe or file is buffered, and the loop below may run for days; without this a
       script would not see the address. */
    fflush (stdout);
    guint sigint = g_unix_signal_add (SIGINT, quit, server->loop);
    guint sigterm = g_unix_signal_add (SIGTERM, quit, server->loop);
    g_main_loop_run (server->loop);
    g_source_remove (sigint);
    g_source_remove (sigterm);
    /* Closes the listening sockets before the streams are stopped, so that no new request can
       start another. */
    soup_server_disconnect (server->server);
    recbin_serve_stop_streams (server);
  }
  /* the pipelines stop on threads of their own, thumbnails are bounded in
   * time; the server does not wait on them for long */
  gint64 until = g_get_monotonic_time () + STOP_WAIT_US;
  /* Looks every 10 ms, so about 200 times at most in the 2 s. */
  while (g_atomic_int_get (&server->pipelines) > 0 && g_get_monotonic_time () < until)
    g_usleep (10 * G_TIME_SPAN_MILLISECOND);
  gint left = g_atomic_int_get (&server->pipelines);
  if (left > 0) {
    fprintf (stderr, "recbin serve: %d pipeline%s did not stop within %d s; ending without %s\n",
        left, left == 1 ? "" : "s", (int) (STOP_WAIT_US / G_USEC_PER_SEC),
        left == 1 ? "it" : "them");
    /* Nothing is freed, because the threads that are left still use the server; the process's end
       clears it up. */
    return status;
  }
  /* The first TRUE drops jobs that have not started, the second waits for running ones. A worker
     lowers the count before it writes its cache file, so one may still be busy with a count of
     zero, and the server must stay until it is done. */
  g_thread_pool_free (server->thumbnailers, TRUE, TRUE);
  g_clear_object (&server->server);
  g_main_loop_unref (server->loop);
  g_free (server->token);
  g_free (server);
  return status;
}
