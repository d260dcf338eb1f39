/* Pure functions of the playback bin: how far a block file is written, and
 * the recording URI; see the header. */
#include "gstrecordingdemuxbin-file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Judges from a file's first bytes whether a demuxer can start on it, and converts between
// recording URIs and their disk, id and follow parts. For the file check,
// gst_recording_demux_file_state reads up to kHeaderLimit bytes and
// gst_recording_demux_matroska_state walks the elements in them, with read_head and read_vint
// decoding each element's head. A head that is cut (SHORT) makes the file INCOMPLETE, while a
// malformed one (BAD) makes it READABLE. Nothing is kept between calls.
constexpr guint32 kEbmlId = 0x1A45DFA3;
constexpr guint32 kSegmentId = 0x18538067;
constexpr guint32 kTracksId = 0x1654AE6B;
constexpr guint32 kClusterId = 0x1F43B675;
/* a header larger than this is taken as whole: only codec data can make
 * it large, and the demuxer judges such a file itself */
constexpr gsize kHeaderLimit = 1024 * 1024;

// SHORT means that the bytes end before the number does, so a longer read may still complete it;
// BAD means that more data cannot help.
enum class Vint { OK, SHORT, BAD };

/* One variable-length number of EBML at @data: an element id keeps its
 * length marker, a size loses it (all ones: an unknown size). */
Vint
read_vint (const guint8 *data, gsize size, bool id, guint64 *value, gsize *length, bool *unknown)
{
  if (size == 0)
    return Vint::SHORT;
  const guint8 first = data[0];
  if (first == 0)
    return Vint::BAD;
  // The leading zero bits of the first byte give the length: 0x40 has one, so len is 2. The byte
  // is not zero here, so the loop stops at 8 at the latest.
  gsize len = 1;
  while (!(first & (0x80 >> (len - 1))))
    len++;
  // Tested before the SHORT check, so an overlong id is BAD even when its bytes are cut.
  if (id && len > 4)
    return Vint::BAD;
  if (len > size)
    return Vint::SHORT;
  // The size bytes 0x40 0x02 have len 2 and mask 0x3F, so v starts at 0 and ends as 2. With a
  // first byte of 0x01 the mask is 0, and the following bytes alone decide whether the value is
  // all ones.
  guint64 v = id ? first : (first & (0xFF >> len));
  bool ones = v == (guint64) (0xFF >> len);
  for (gsize i = 1; i < len; i++) {
    v = (v << 8) | data[i];
    ones = ones && data[i] == 0xFF;
  }
  *value = v;
  *length = len;
  if (unknown)
    *unknown = !id && ones;
  return Vint::OK;
}

/* An element's id and size at @pos; SHORT when its head is cut. */
Vint
read_head (const guint8 *data, gsize size, gsize pos, guint64 *id, guint64 *body, gsize *head,
    bool *unknown)
{
  gsize id_len, size_len;
  Vint r = read_vint (data + pos, size - pos, true, id, &id_len, nullptr);
  if (r != Vint::OK)
    return r;
  r = read_vint (data + pos + id_len, size - pos - id_len, false, body, &size_len, unknown);
  if (r != Vint::OK)
    return r;
  *head = id_len + size_len;
  return Vint::OK;
}

} // namespace

GstRecordingDemuxFileState
gst_recording_demux_matroska_state (const guint8 *data, gsize size)
{
  guint64 id, body;
  gsize head;
  bool unknown;

  /* the EBML header, whole */
  Vint r = read_head (data, size, 0, &id, &body, &head, &unknown);
  if (r == Vint::SHORT)
    return GST_RECORDING_DEMUX_FILE_INCOMPLETE;
  if (r == Vint::BAD || id != kEbmlId || unknown)
    return GST_RECORDING_DEMUX_FILE_READABLE;
  // read_head succeeded, so head is at most size and the subtraction cannot wrap; head + body
  // could overflow with a huge body.
  if (body > size - head)
    return GST_RECORDING_DEMUX_FILE_INCOMPLETE;
  gsize pos = head + body;

  /* the segment's head; its size is written last */
  r = read_head (data, size, pos, &id, &body, &head, &unknown);
  if (r == Vint::SHORT)
    return GST_RECORDING_DEMUX_FILE_INCOMPLETE;
  // An unknown size is accepted here, unlike for the EBML header, and body goes unused: the walk
  // starts right behind the segment's head whatever its size says.
  if (r == Vint::BAD || id != kSegmentId)
    return GST_RECORDING_DEMUX_FILE_READABLE;
  pos += head;

  /* its children up to the first cluster, the tracks among them whole */
  bool tracks = false;
  // Each pass returns or moves pos past one whole child, and a head takes at least two bytes, so
  // the loop ends. pos never exceeds size; when they are equal, read_head reports SHORT.
  for (;;) {
    r = read_head (data, size, pos, &id, &body, &head, &unknown);
    if (r == Vint::SHORT)
      return GST_RECORDING_DEMUX_FILE_INCOMPLETE;
    if (r == Vint::BAD)
      return GST_RECORDING_DEMUX_FILE_READABLE;
    // Must come before the two size checks below: a cluster may have an unknown size or be cut,
    // and its head alone is enough.
    if (id == kClusterId)
      return tracks ? GST_RECORDING_DEMUX_FILE_READABLE : GST_RECORDING_DEMUX_FILE_INCOMPLETE;
    // Without a size there is no way to step over this child to the next one.
    if (unknown)
      return GST_RECORDING_DEMUX_FILE_READABLE;
    if (body > size - pos - head)
      return GST_RECORDING_DEMUX_FILE_INCOMPLETE;
    if (id == kTracksId)
      tracks = true;
    pos += head + body;
  }
}

gboolean
gst_recording_demux_file_openable (const gchar *path)
{
  int fd = path ? open (path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0)
    return FALSE;
  struct stat st;
  // fstat on the open descriptor judges the very file that was opened, even if the path is
  // replaced meanwhile.
  const gboolean regular = fstat (fd, &st) == 0 && S_ISREG (st.st_mode);
  close (fd);
  return regular;
}

gint64
gst_recording_demux_file_size (const gchar *path)
{
  struct stat st;
  if (!path || stat (path, &st) != 0)
    return -1;
  return (gint64) st.st_size;
}

GstRecordingDemuxFileState
gst_recording_demux_file_state (const gchar *path, gint64 *size)
{
  *size = -1;
  int fd = path ? open (path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0)
    return GST_RECORDING_DEMUX_FILE_INCOMPLETE;
  struct stat st;
  if (fstat (fd, &st) != 0 || !S_ISREG (st.st_mode)) {
    /* not a file a writer is filling: the demuxer reports it */
    close (fd);
    *size = 0;
    return GST_RECORDING_DEMUX_FILE_READABLE;
  }
  *size = (gint64) st.st_size;
  // The file may change size after fstat, so only the bytes counted in got are parsed, not the
  // zero fill behind them.
  std::string data (MIN ((gsize) st.st_size, kHeaderLimit), '\0');
  gsize got = 0;
  while (got < data.size ()) {
    ssize_t n = read (fd, &data[got], data.size () - got);
    if (n < 0 && errno == EINTR)
      continue;
    // An error and an early end are treated alike: what was read so far is judged, and no bytes at
    // all give INCOMPLETE.
    if (n <= 0)
      break;
    got += (gsize) n;
  }
  close (fd);
  if (got == kHeaderLimit)
    return GST_RECORDING_DEMUX_FILE_READABLE;
  return gst_recording_demux_matroska_state ((const guint8 *) data.data (), got);
}

/* ---- URIs ---- */

static gboolean
bad_uri (GError **error, const gchar *uri, const gchar *why)
{
  g_set_error (error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI,
      "Invalid recording URI '%s': %s (recording:///ID or recording://DISK/ID, "
      "optionally ?follow=true)",
      uri, why);
  // Constant, so that callers can return the result of bad_uri directly.
  return FALSE;
}

// Ignores case; *@value stays untouched when the text is none of the six words.
static gboolean
parse_bool (const gchar *text, gboolean *value)
{
  for (const char *t : {"true", "1", "yes"})
    if (g_ascii_strcasecmp (text, t) == 0)
      return (*value = TRUE);
  for (const char *f : {"false", "0", "no"})
    if (g_ascii_strcasecmp (text, f) == 0) {
      *value = FALSE;
      return TRUE;
    }
  return FALSE;
}

// On success the caller frees *@disk and *@id with g_free. On failure both are NULL and *@follow
// is not written.
gboolean
gst_recording_demux_parse_uri (const gchar *uri, gchar **disk, gchar **id, gboolean *follow,
    gboolean *follow_set, GError **error)
{
  static const char scheme[] = "recording:";
  *disk = *id = NULL;
  *follow_set = FALSE;
  if (!uri || g_ascii_strncasecmp (uri, scheme, strlen (scheme)) != 0)
    return bad_uri (error, uri ? uri : "(null)", "not of the recording scheme");
  const gchar *rest = uri + strlen (scheme);
  if (strncmp (rest, "//", 2) != 0)
    return bad_uri (error, uri, "no '//' after the scheme");
  rest += 2;
  if (strchr (rest, '#'))
    return bad_uri (error, uri, "a fragment is not allowed");

  const gchar *slash = strchr (rest, '/');
  const gchar *query = strchr (rest, '?');
  // A '/' behind the '?' belongs to the query and cannot end the disk part.
  if (!slash || (query && query < slash))
    return bad_uri (error, uri, "no recording id");
  std::string authority (rest, slash - rest);
  std::string path = query ? std::string (slash + 1, query - slash - 1) : std::string (slash + 1);
  if (path.empty ())
    return bad_uri (error, uri, "no recording id");
  // Has to look at the path while it is still encoded, since %2F turns into a plain '/'
  // afterwards.
  if (path.find ('/') != std::string::npos)
    return bad_uri (error, uri, "a '/' in the id must be written %2F");

  gchar *the_disk = NULL;
  if (!authority.empty ()) {
    the_disk = g_uri_unescape_string (authority.c_str (), NULL);
    if (!the_disk || !*the_disk) {
      g_free (the_disk);
      return bad_uri (error, uri, "the disk is not percent-encoded correctly");
    }
  }
  gchar *the_id = g_uri_unescape_string (path.c_str (), NULL);
  if (!the_id || !*the_id) {
    g_free (the_id);
    g_free (the_disk);
    return bad_uri (error, uri, "the recording id is not percent-encoded correctly");
  }

  gboolean the_follow = FALSE, have_follow = FALSE;
  // A bare '?' at the end counts as no query.
  if (query && query[1]) {
    gchar **params = g_strsplit (query + 1, "&", -1);
    const char *problem = NULL;
    for (gchar **p = params; *p && !problem; p++) {
      gchar *eq = strchr (*p, '=');
      // The length test is needed because strncmp compares only up to the '=', so "fol=1" would
      // match as a prefix. An empty parameter, as after a trailing '&', has no '=' and fails; of
      // repeated ones the last wins.
      if (!eq || strncmp (*p, "follow", eq - *p) != 0 || eq - *p != 6)
        problem = "the only query parameter is follow=true|false";
      else if (!parse_bool (eq + 1, &the_follow))
        problem = "follow takes true or false";
      else
        have_follow = TRUE;
    }
    g_strfreev (params);
    if (problem) {
      g_free (the_id);
      g_free (the_disk);
      return bad_uri (error, uri, problem);
    }
  }
  *disk = the_disk;
  *id = the_id;
  *follow = the_follow;
  *follow_set = have_follow;
  return TRUE;
}

gchar *
gst_recording_demux_make_uri (const gchar *disk, const gchar *id)
{
  gchar *d = disk ? g_uri_escape_string (disk, NULL, FALSE) : g_strdup ("");
  gchar *i = g_uri_escape_string (id, NULL, FALSE);
  gchar *uri = g_strdup_printf ("recording://%s/%s", d, i);
  g_free (d);
  g_free (i);
  return uri;
}
