// The playback bin's pure helpers, without a pipeline: the recording URI,
// and how far a Matroska file that is being written can be read.
#include "gstrecordingdemuxbin-file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct UriCase {
  const char *name;
  const char *uri;
  bool ok;
  const char *disk, *id; // when ok; disk NULL for any disk
  int follow; // -1: not given
  const char *why = ""; // when not ok: part of the error text
};

void
PrintTo (const UriCase &c, std::ostream *os)
{
  *os << c.name;
}

class ParseUri : public ::testing::TestWithParam<UriCase> {};

TEST_P (ParseUri, NamesTheRecordingOrSaysWhatIsWrong)
{
  const UriCase &c = GetParam ();
  gchar *disk = nullptr, *id = nullptr;
  gboolean follow = FALSE, follow_set = FALSE;
  GError *error = nullptr;
  gboolean ok = gst_recording_demux_parse_uri (c.uri, &disk, &id, &follow, &follow_set, &error);
  ASSERT_EQ ((bool) ok, c.ok) << (error ? error->message : "");
  if (c.ok) {
    EXPECT_EQ (error, nullptr);
    EXPECT_STREQ (disk, c.disk);
    EXPECT_STREQ (id, c.id);
    EXPECT_EQ ((bool) follow_set, c.follow >= 0);
    if (c.follow >= 0) {
      EXPECT_EQ ((bool) follow, c.follow == 1);
    }
    // and back: the URI of what was parsed names the same recording
    gchar *again = gst_recording_demux_make_uri (disk, id);
    gchar *disk2 = nullptr, *id2 = nullptr;
    ASSERT_TRUE (gst_recording_demux_parse_uri (again, &disk2, &id2, &follow, &follow_set, nullptr))
        << again;
    EXPECT_STREQ (disk2, c.disk);
    EXPECT_STREQ (id2, c.id);
    g_free (again);
    g_free (disk2);
    g_free (id2);
  } else {
    ASSERT_TRUE (error);
    EXPECT_TRUE (g_error_matches (error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI));
    EXPECT_NE (std::string (error->message).find (c.why), std::string::npos) << error->message;
    EXPECT_EQ (disk, nullptr);
    EXPECT_EQ (id, nullptr);
  }
  g_clear_error (&error);
  g_free (disk);
  g_free (id);
}

INSTANTIATE_TEST_SUITE_P (Uri, ParseUri,
    ::testing::Values (UriCase{"any_disk", "recording:///sample", true, nullptr, "sample", -1, ""},
        UriCase{"disk", "recording://disk2/sample", true, "disk2", "sample", -1, ""},
        UriCase{"encoded", "recording://my%20disk/a%20b%2Fc%3F%25", true, "my disk", "a b/c?%", -1,
            ""},
        UriCase{"utf8", "recording:///caf%C3%A9", true, nullptr, "caf\xc3\xa9", -1, ""},
        UriCase{"scheme_case", "RECORDING:///x", true, nullptr, "x", -1, ""},
        UriCase{"follow", "recording:///x?follow=true", true, nullptr, "x", 1, ""},
        UriCase{"no_follow", "recording:///x?follow=0", true, nullptr, "x", 0, ""},
        UriCase{"other_scheme", "file:///x", false, nullptr, nullptr, -1, "recording scheme"},
        UriCase{"no_slashes", "recording:x", false, nullptr, nullptr, -1, "'//'"},
        UriCase{"no_id", "recording:///", false, nullptr, nullptr, -1, "no recording id"},
        UriCase{"disk_only", "recording://d", false, nullptr, nullptr, -1, "no recording id"},
        UriCase{"slash_in_id", "recording:///a/b", false, nullptr, nullptr, -1, "%2F"},
        UriCase{"bad_escape", "recording:///a%zz", false, nullptr, nullptr, -1, "percent-encoded"},
        UriCase{"unknown_parameter", "recording:///x?from=3", false, nullptr, nullptr, -1,
            "follow=true|false"},
        UriCase{"bad_follow", "recording:///x?follow=maybe", false, nullptr, nullptr, -1,
            "true or false"},
        UriCase{"fragment", "recording:///x#t=3", false, nullptr, nullptr, -1, "fragment"}));

// ---- Matroska being written ----

// The bytes of one EBML element: its id (with its length marker) and a
// one-byte size.
std::vector<guint8>
element (std::vector<guint8> id, std::vector<guint8> body)
{
  std::vector<guint8> e = id;
  e.push_back ((guint8) (0x80 | body.size ()));
  e.insert (e.end (), body.begin (), body.end ());
  return e;
}

std::vector<guint8>
cat (std::initializer_list<std::vector<guint8> > parts)
{
  std::vector<guint8> r;
  for (const auto &p : parts)
    r.insert (r.end (), p.begin (), p.end ());
  return r;
}

const std::vector<guint8> kEbml = element ({0x1A, 0x45, 0xDF, 0xA3}, {0x42, 0x82, 0x81, 'x'});
// a segment of unknown size, as a writer starts it
const std::vector<guint8> kSegment = {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF};
const std::vector<guint8> kInfo = element ({0x15, 0x49, 0xA9, 0x66}, {0x2A, 0xD7, 0xB1, 0x81, 1});
const std::vector<guint8> kTracks = element ({0x16, 0x54, 0xAE, 0x6B}, {0xAE, 0x81, 0xD7});
const std::vector<guint8> kCluster = {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF};

TEST (MatroskaState, IsReadableOnceTheTracksAreWholeAndAClusterBegan)
{
  const std::vector<guint8> whole = cat ({kEbml, kSegment, kInfo, kTracks, kCluster});
  // every cut before the cluster's head is whole is a file being begun
  for (size_t cut = 0; cut < whole.size (); cut++)
    EXPECT_EQ (gst_recording_demux_matroska_state (whole.data (), cut),
        GST_RECORDING_DEMUX_FILE_INCOMPLETE)
        << "cut at " << cut;
  EXPECT_EQ (gst_recording_demux_matroska_state (whole.data (), whole.size ()),
      GST_RECORDING_DEMUX_FILE_READABLE);

  // a cluster with no tracks before it is not a header a demuxer takes
  const std::vector<guint8> no_tracks = cat ({kEbml, kSegment, kInfo, kCluster});
  EXPECT_EQ (gst_recording_demux_matroska_state (no_tracks.data (), no_tracks.size ()),
      GST_RECORDING_DEMUX_FILE_INCOMPLETE);
  // what is no Matroska at all is for the demuxer to report
  const std::vector<guint8> garbage = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  EXPECT_EQ (gst_recording_demux_matroska_state (garbage.data (), garbage.size ()),
      GST_RECORDING_DEMUX_FILE_READABLE);
}

TEST (MatroskaState, OfAFileThatIsNotThereIsIncomplete)
{
  gint64 size = 0;
  EXPECT_EQ (gst_recording_demux_file_state ("/nonexistent/block.mkv", &size),
      GST_RECORDING_DEMUX_FILE_INCOMPLETE);
  EXPECT_EQ (size, -1);
  EXPECT_EQ (gst_recording_demux_file_size ("/nonexistent/block.mkv"), -1);
}

} // namespace
