// recbin serve as a client sees it: the server runs as a process against
// the test's own index root and is spoken to over plain sockets, so that
// paths reach it exactly as written (no client library tidies them).
#include "mediautil.h"
#include "recfixture.h"
#include "testutil.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <cstring>
#include <string>
#include <vector>

using testutil::TempRoot;

namespace {

std::string
recbin_path ()
{
  return g_getenv ("RECBIN");
}

// A running "recbin serve" on a free loopback port (or as @args say).
class Server {
 public:
  // Starts the process and returns once it has printed its first line, so a test can send requests
  // straight after construction. If the start fails or no address is read, the port stays 0, which
  // tests check before going on.
  explicit Server (std::vector<std::string> args = {})
  {
    std::vector<std::string> argv = {recbin_path (), "serve"};
    bool listen = false;
    for (auto &a : args)
      listen = listen || a == "--listen";
    // Port 0 lets the system pick a free port, and the constructor learns which one from the
    // printed line. A caller's own --listen replaces this default.
    if (!listen)
      argv.insert (argv.end (), {"--listen", "127.0.0.1:0"});
    argv.insert (argv.end (), args.begin (), args.end ());
    // These pointers borrow the strings in argv, so argv must stay unchanged until the process has
    // been spawned.
    std::vector<gchar *> cargv;
    for (auto &a : argv)
      cargv.push_back ((gchar *) a.c_str ());
    cargv.push_back (nullptr);
    log_path_ = std::string (g_get_tmp_dir ()) + "/recbin-serve-XXXXXX";
    // Replaces the X characters in place, so log_path_ then holds the real name that log () reads
    // and the destructor removes.
    int log = g_mkstemp (&log_path_[0]);
    int out[2];
    if (log < 0 || pipe (out) != 0) {
      ADD_FAILURE () << "no log file or pipe";
      return;
    }
    GError *error = nullptr;
    // DO_NOT_REAP_CHILD keeps the child waitable, which stop () needs for its own waitpid.
    // Standard output goes to the pipe for the address line and standard error to the log file.
    started_ = g_spawn_async_with_fds (nullptr, cargv.data (), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
        nullptr, nullptr, &pid_, -1, out[1], log, &error);
    // The parent must give up its copy of the write end. Otherwise a server that dies before
    // printing a line would never cause an end of file, and the read loop below would wait
    // forever.
    close (out[1]);
    close (log);
    if (!started_) {
      ADD_FAILURE () << "cannot start recbin serve: " << error->message;
      g_clear_error (&error);
      close (out[0]);
      return;
    }
    // the first line names the address: "serving http://127.0.0.1:PORT/"
    std::string line;
    char c;
    // Reading one byte at a time takes nothing beyond the newline. An end of file also ends the
    // loop, with whatever part of the line has come.
    while (read (out[0], &c, 1) == 1 && c != '\n')
      line += c;
    // The read end stays open for as long as the object lives, since a server that later writes to
    // a pipe without a reader would get SIGPIPE.
    out_ = out[0];
    const char *at = strstr (line.c_str (), "127.0.0.1:");
    if (at)
      port_ = atoi (at + strlen ("127.0.0.1:"));
  }
  ~Server ()
  {
    // Does nothing when the test has already stopped the server itself.
    stop ();
    if (out_ >= 0)
      close (out_);
    g_unlink (log_path_.c_str ());
  }
  Server (const Server &) = delete;
  Server &operator= (const Server &) = delete;

  int port () const { return port_; }
  pid_t pid () const { return pid_; }
  // exit status after SIGTERM, -1 when it had to be killed
  int stop ()
  {
    // Once the child is reaped its pid may belong to another process, so a second call only
    // returns the recorded status and sends no signal.
    if (!started_ || reaped_)
      return status_;
    kill (pid_, SIGTERM);
    int status = 0;
    // 500 rounds of 10 ms make the 5 s named in the failure below. WNOHANG keeps each round from
    // blocking.
    for (int i = 0; i < 500; i++) {
      if (waitpid (pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // Death by a signal counts as -1 too, so only a regular exit can give 0.
        status_ = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        return status_;
      }
      g_usleep (10000);
    }
    kill (pid_, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends and leaves no zombie behind.
    waitpid (pid_, &status, 0);
    reaped_ = true;
    ADD_FAILURE () << "recbin serve did not stop on SIGTERM within 5 s\n" << log ();
    return status_ = -1;
  }
  // Reads the file afresh on each call, so the text reaches up to the moment of the call. A file
  // that cannot be read gives an empty string.
  std::string log () const
  {
    gchar *text = nullptr;
    g_file_get_contents (log_path_.c_str (), &text, nullptr, nullptr);
    std::string result = text ? text : "";
    g_free (text);
    return result;
  }

 private:
  GPid pid_ = 0;
  bool started_ = false, reaped_ = false;
  int status_ = -1;
  int port_ = 0;
  int out_ = -1;
  std::string log_path_;
};

// The status stays -1 when no complete head arrived, so a broken connection matches none of the
// statuses that tests expect.
struct Answer {
  int status = -1;
  std::string head; // the status line and headers
  std::string body; // as sent (chunked bodies still chunked)
  std::string header (const std::string &name) const
  {
    // Both texts are lowered for a search that ignores case. Lowering keeps the length, so an
    // offset found in the copy also fits the original head. The leading line break ties the name
    // to the start of a line: "Retry-After" is searched as "\r\nretry-after:".
    std::string lower_head = head, lower_name = "\r\n" + name + ":";
    for (auto *text : {&lower_head, &lower_name})
      for (char &c : *text)
        c = g_ascii_tolower (c);
    size_t at = lower_head.find (lower_name);
    if (at == std::string::npos)
      return "";
    size_t start = head.find_first_not_of (' ', at + lower_name.size ());
    // The last header has no line break after it, because the head is cut before the blank line.
    // Its value then runs to the end of the string.
    size_t end = head.find ("\r\n", start);
    return head.substr (start, end == std::string::npos ? std::string::npos : end - start);
  }
};

// A connection to the server: one request written as given.
class Connection {
 public:
  explicit Connection (int port)
  {
    GSocketClient *client = g_socket_client_new ();
    // The timeout carries over to the connection's reads and writes, so a server that stops
    // answering ends read () after 10 s instead of hanging the test.
    g_socket_client_set_timeout (client, 10);
    conn_ = g_socket_client_connect_to_host (client, "127.0.0.1", (guint16) port, nullptr, nullptr);
    g_object_unref (client);
    EXPECT_NE (conn_, nullptr) << "cannot connect to port " << port;
  }
  ~Connection () { close (); }
  // May be called more than once, as the pointer is cleared. Tests call it to play a client that
  // leaves early, and the destructor calls it again.
  void close ()
  {
    if (conn_)
      g_io_stream_close (G_IO_STREAM (conn_), nullptr, nullptr);
    g_clear_object (&conn_);
  }
  bool send (const std::string &method, const std::string &path,
      const std::vector<std::string> &headers = {}, const std::string &body = "",
      bool keep_alive = false)
  {
    // Path and headers go in untouched, so dot segments and escapes reach the server as written.
    // "Connection: close" is the default because read () without a limit takes the end of the
    // connection as the end of the answer; a kept connection needs a limit.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
        + (keep_alive ? "keep-alive" : "close") + "\r\n";
    for (auto &h : headers)
      request += h + "\r\n";
    if (!body.empty ())
      request += "Content-Length: " + std::to_string (body.size ()) + "\r\n";
    request += "\r\n" + body;
    GOutputStream *out = g_io_stream_get_output_stream (G_IO_STREAM (conn_));
    return conn_
        && g_output_stream_write_all (out, request.data (), request.size (), nullptr, nullptr,
            nullptr);
  }
  // Reads up to @limit bytes (the whole answer when 0), the head parsed.
  Answer read (size_t limit = 0)
  {
    Answer a;
    std::string all;
    GInputStream *in = g_io_stream_get_input_stream (G_IO_STREAM (conn_));
    char buffer[16384];
    size_t head_end = std::string::npos;
    for (;;) {
      // End of file, an error and a timeout all end the loop alike; what has arrived by then is
      // still parsed.
      gssize n = g_input_stream_read (in, buffer, sizeof buffer, nullptr, nullptr);
      if (n <= 0)
        break;
      all.append (buffer, (size_t) n);
      // Searches everything received so far, not just the new bytes, because the blank line may be
      // split between two reads.
      if (head_end == std::string::npos)
        head_end = all.find ("\r\n\r\n");
      // The limit counts body bytes after the four bytes of the blank line. A read can bring up to
      // 16384 bytes at once, so the body may turn out longer than the limit.
      if (limit && head_end != std::string::npos && all.size () >= head_end + 4 + limit)
        break;
    }
    if (head_end == std::string::npos)
      return a;
    a.head = all.substr (0, head_end);
    a.body = all.substr (head_end + 4);
    // The minor version is skipped, so HTTP/1.0 and HTTP/1.1 answers both parse.
    sscanf (a.head.c_str (), "HTTP/1.%*d %d", &a.status);
    return a;
  }

 private:
  GSocketConnection *conn_ = nullptr;
};

// Uses a fresh connection for each request and returns when the server closes it, so it suits
// answers that end by themselves. For a stream it reads the media to its end.
Answer
request (int port, const std::string &path, const std::vector<std::string> &headers = {},
    const std::string &method = "GET", const std::string &body = "")
{
  Connection c (port);
  c.send (method, path, headers, body);
  return c.read ();
}

// A chunked body as its data.
std::string
dechunk (const std::string &body)
{
  std::string data;
  size_t at = 0;
  // Each round takes a size line in hex, the data and a closing line break. For
  // "5\r\nhello\r\n0\r\n\r\n" the line ends at 1, the data is taken from 3 and the next size line
  // starts at 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop.
  while (at < body.size ()) {
    size_t line = body.find ("\r\n", at);
    if (line == std::string::npos)
      break;
    size_t size = strtoul (body.substr (at, line - at).c_str (), nullptr, 16);
    if (size == 0)
      break;
    // substr stops at the end of the body, so a cut-off last chunk gives the bytes that came, and
    // the loop then ends.
    data += body.substr (line + 2, size);
    at = line + 2 + size + 2;
  }
  return data;
}

// Asks the server itself how many pipelines it has. The text is searched, not parsed, so the
// spaces around the colon must match the server's output. A missing entry gives -1, which cannot
// be mistaken for "no pipelines".
int
pipelines (int port)
{
  Answer a = request (port, "/api/status");
  const char *at = strstr (a.body.c_str (), "\"pipelines\" : ");
  return at ? atoi (at + strlen ("\"pipelines\" : ")) : -1;
}

// For counts that change a little after the event that causes them, such as a client closing its
// connection. Each check is a status request of its own.
bool
pipelines_become (int port, int count, GstClockTime within)
{
  return testutil::wait_until ([&] { return pipelines (port) == count; }, within);
}

// Returns standard output alone, so that it can be compared with an answer's body; what the
// command writes to standard error is dropped.
std::string
run_recbin (const std::vector<std::string> &args, int *status = nullptr)
{
  std::vector<std::string> argv = {recbin_path ()};
  argv.insert (argv.end (), args.begin (), args.end ());
  std::string out, err;
  int rc = testutil::run_program (argv, &out, &err);
  if (status)
    *status = rc;
  return out;
}

// A recording of raw video and audio, a block every @block seconds.
void
write_plain (const std::string &id, int seconds, int block, GstClockTime start = 0,
    std::vector<std::pair<int, int> > holes = {}, int width = 64, int height = 48)
{
  recfixture::RecordingSpec plan;
  plan.id = id;
  plan.start = start;
  int t = 0;
  // Block times count from 0 whatever @start is. A block is left out when its start lies in a
  // hole, with the hole's end excluded: 6 s in blocks of 2 s with the hole {2, 4} gives blocks at
  // 0 to 2 s and 4 to 6 s.
  for (; t < seconds; t += block) {
    bool in_hole = false;
    for (auto &[from, to] : holes)
      in_hole = in_hole || (t >= from && t < to);
    if (in_hole)
      continue;
    recfixture::BlockSpec b;
    b.start = (GstClockTime) t * GST_SECOND;
    // The last block is cut at the recording's end when @seconds is not a multiple of @block: 8 s
    // in blocks of 3 s ends with a block from 6 to 8 s.
    b.stop = (GstClockTime) MIN (t + block, seconds) * GST_SECOND;
    b.streams = {recfixture::video (10, 1, width, height), recfixture::audio ()};
    plan.blocks.push_back (b);
  }
  plan.stop = (GstClockTime) seconds * GST_SECOND;
  recfixture::Written written;
  std::string error;
  // A fatal assertion returns from this function only, not from the test that called it, and it
  // needs the function to return void.
  ASSERT_TRUE (recfixture::write_recording (plan, &written, &error)) << error;
}

// Takes the id from the API because the tests do not choose block ids. An answer that is not JSON
// gives an empty string; otherwise the recording must have at least one block.
std::string
first_block_id (int port, const std::string &id)
{
  Answer a = request (port, "/api/recordings/" + id);
  g_autoptr (JsonParser) parser = json_parser_new ();
  if (!json_parser_load_from_data (parser, a.body.c_str (), -1, nullptr))
    return "";
  JsonObject *root = json_node_get_object (json_parser_get_root (parser));
  JsonArray *blocks = json_object_get_array_member (root, "blocks");
  // The string belongs to the parser, so it is copied into the result before the parser is
  // released.
  return json_object_get_string_member (json_array_get_object_element (blocks, 0), "id");
}

class Serve : public ::testing::Test {
 protected:
  // "one" lasts 10 s in two blocks, 0 to 5 s and 5 to 10 s; ranges and limits in the tests below
  // are chosen to fit it. root_ is a member and so exists before this runs, and a Server local to
  // a test is gone before root_ is.
  void SetUp () override { write_plain ("one", 10, 5); }
  TempRoot root_;
};

/* ---- what a request may and may not reach ---- */

struct Case {
  const char *what;
  const char *method;
  const char *path;
  int status;
  int or_status = 0; // where libsoup itself refuses the path first
};

TEST_F (Serve, BadRequestsGetShortAnswersAndReachNoFile)
{
  // a file outside the index that a traversal would reach
  std::string secret = root_.path () + "/secret";
  ASSERT_TRUE (g_file_set_contents (secret.c_str (), "SECRET-CONTENT", -1, nullptr));
  Server server;
  ASSERT_GT (server.port (), 0) << server.log ();
  const Case cases[] = {
      {"unknown id", "GET", "/api/recordings/nope", 404},
      {"unknown id, stream", "GET", "/stream/nope", 404},
      {"unknown id, thumbnail", "GET", "/thumbnail/nope/1", 404},
      {"dot segments", "GET", "/api/recordings/../../secret", 404},
      {"dot segments in a stream", "GET", "/stream/one/../../../secret", 404},
      {"encoded traversal", "GET", "/api/recordings/..%2F..%2Fsecret", 404, 400},
      {"encoded dots", "GET", "/thumbnail/one/%2e%2e", 404},
      {"encoded dots as an id", "GET", "/api/recordings/x%2e%2e", 404},
      {"encoded traversal as a block", "GET", "/thumbnail/one/..%2F..%2F..%2Fsecret", 404, 400},
      {"an encoded slash in an id", "GET", "/api/recordings/one%2F..", 404, 400},
      {"encoded traversal as a disk", "GET", "/api/recordings?disk=..%2F..%2Fsecret", 404},
      {"traversal as a disk of a recording", "GET", "/api/recordings/one?disk=..%2F..", 404},
      {"absolute path as an id", "GET", "/api/recordings/%2Fetc%2Fpasswd", 404},
      {"not UTF-8", "GET", "/api/recordings/%ff%fe", 400},
      {"NUL in an id", "GET", "/api/recordings/a%00b", 400},
      {"huge range", "GET", "/stream/one?from=1e300", 400},
      {"start past the end", "GET", "/stream/one?from=10.5", 400},
      {"negative start", "GET", "/stream/one?from=-1", 400},
      {"not a number", "GET", "/stream/one?from=abc", 400},
      {"infinite", "GET", "/stream/one?from=inf", 400},
      {"end before start", "GET", "/stream/one?from=5&to=2", 400},
      {"unknown path", "GET", "/etc/passwd", 404},
      {"not GET", "DELETE", "/api/recordings/one", 405},
  };
  // The recording lasts 10 s, so a start of 10.5 is just past its end, while 5 to 2 lies inside it
  // but runs backwards.
  for (const Case &c : cases) {
    Answer a = request (server.port (), c.path, {}, c.method);
    if (c.or_status && a.status == c.or_status)
      EXPECT_TRUE (a.status == c.status || a.status == c.or_status);
    else
      EXPECT_EQ (a.status, c.status) << c.what << ": " << c.path << "\n" << a.head;
    // A short body shows that the answer is a brief message and not a page or the contents of a
    // file.
    EXPECT_LT (a.body.size (), 100u) << c.what;
    EXPECT_EQ (a.body.find ("SECRET"), std::string::npos) << c.what;
    // /etc/passwd has a line that begins with "root:", so this notices the file if one of the
    // absolute paths reached it.
    EXPECT_EQ (a.body.find ("root:"), std::string::npos) << c.what;
  }
  // The refused stream requests must not leave a pipeline behind either.
  EXPECT_EQ (pipelines (server.port ()), 0);
}

TEST_F (Serve, BlockWithoutItsFileIsAnAnswerNotAHang)
{
  recfixture::RecordingSpec plan;
  plan.id = "gone";
  plan.start = recfixture::kEpoch + 100 * GST_SECOND;
  for (int i = 0; i < 2; i++) {
    recfixture::BlockSpec b;
    b.start = (GstClockTime) i * GST_SECOND;
    b.stop = b.start + GST_SECOND;
    b.streams = {recfixture::video ()};
    // The index lists the block but there is no file for it, so the failure shows only when the
    // media is needed.
    b.file = recfixture::File::MISSING;
    plan.blocks.push_back (b);
  }
  plan.stop = 2 * GST_SECOND;
  recfixture::Written written;
  std::string error;
  ASSERT_TRUE (recfixture::write_recording (plan, &written, &error)) << error;
  Server server;
  ASSERT_GT (server.port (), 0) << server.log ();
  Answer thumbnail =
      request (server.port (), "/thumbnail/gone/" + first_block_id (server.port (), "gone"));
  EXPECT_EQ (thumbnail.status, 404);
  EXPECT_EQ (thumbnail.body, "the block's file is missing\n");
  Answer stream = request (server.port (), "/stream/gone");
  // A status can be sent only before the first byte of the body, so this 500 also shows that the
  // server noticed the failure before it began to send media.
  EXPECT_EQ (stream.status, 500) << stream.head;
  EXPECT_NE (stream.body.find ("cannot play the recording"), std::string::npos)
      << stream.body << server.log ();
  EXPECT_TRUE (pipelines_become (server.port (), 0, GST_SECOND));
}

TEST_F (Serve, StartIsRefusedWithoutATokenOffLoopbackOrWithABadOne)
{
  std::string empty = root_.path () + "/empty-token";
  // Only white space, which has to count as empty just like a file of no bytes.
  ASSERT_TRUE (g_file_set_contents (empty.c_str (), "\n  \n", -1, nullptr));
  // The expected exit status tells two kinds of refusal apart: 2 for an option with a bad or
  // insufficient value, 1 for a token file that cannot be used.
  struct Refusal {
    std::vector<std::string> args;
    int status;
    const char *says;
  } refusals[] = {
      {{"--listen", "0.0.0.0:0"}, 2, "needs --token"},
      {{"--listen", "[::]:0"}, 2, "needs --token"},
      {{"--listen", "nowhere"}, 2, "bad --listen"},
      {{"--listen", "127.0.0.1:99999"}, 2, "bad --listen"},
      {{"--token", root_.path () + "/missing"}, 1, "token file"},
      {{"--token", empty}, 1, "it is empty"},
      {{"--max-streams", "0"}, 2, "--max-streams"},
  };
  for (auto &r : refusals) {
    std::vector<std::string> argv = {recbin_path (), "serve"};
    argv.insert (argv.end (), r.args.begin (), r.args.end ());
    std::string out, err;
    // The command is run to its end here, without Server, because it has to exit by itself and
    // explain why on standard error.
    EXPECT_EQ (testutil::run_program (argv, &out, &err), r.status) << r.args[1] << ": " << err;
    EXPECT_NE (err.find (r.says), std::string::npos) << err;
    EXPECT_EQ (out.find ("serving"), std::string::npos) << "it served: " << out;
  }
}

TEST_F (Serve, EveryRequestCarriesTheToken)
{
  const std::string token = "s3cret-Token-4711";
  std::string file = root_.path () + "/token";
  // The file ends in a newline but the accepted header and cookie do not, so the server has to
  // strip it before comparing.
  ASSERT_TRUE (g_file_set_contents (file.c_str (), (token + "\n").c_str (), -1, nullptr));
  Server server ({"--token", file});
  ASSERT_GT (server.port (), 0) << server.log ();
  struct Try {
    const char *what;
    std::vector<std::string> headers;
    int status;
  } tries[] = {
      {"no token", {}, 401},
      {"wrong token", {"Authorization: Bearer wrong"}, 401},
      {"a prefix of it", {"Authorization: Bearer s3cret"}, 401},
      {"longer", {"Authorization: Bearer " + token + "x"}, 401},
      {"another scheme", {"Authorization: Basic " + token}, 401},
      {"wrong cookie", {"Cookie: recbin_token=nope"}, 401},
      {"the token", {"Authorization: Bearer " + token}, 200},
      {"the cookie", {"Cookie: other=1; recbin_token=" + token}, 200},
  };
  // Covers the page, its script, the API and media. The stream starts at 9 s of 10 so that the
  // accepted requests, which read the answer to its end, have just one second to fetch.
  for (const char *path :
      {"/", "/api/recordings", "/api/recordings/one", "/stream/one?from=9", "/app.js"}) {
    for (auto &t : tries) {
      Answer a = request (server.port (), path, t.headers);
      // the page itself answers 401 with the login form
      EXPECT_EQ (a.status, t.status) << t.what << " " << path;
      if (t.status == 401) {
        EXPECT_EQ (a.body.find ("recordings\""), std::string::npos) << t.what << " " << path;
      }
    }
  }
  // the login form sets the cookie, a wrong token gets none
  Answer wrong = request (server.port (), "/login",
      {"Content-Type: application/x-www-form-urlencoded"}, "POST", "token=nope");
  EXPECT_EQ (wrong.status, 401);
  EXPECT_EQ (wrong.header ("Set-Cookie"), "");
  Answer right = request (server.port (), "/login",
      {"Content-Type: application/x-www-form-urlencoded"}, "POST", "token=" + token);
  EXPECT_EQ (right.status, 303);
  // HttpOnly keeps the cookie out of reach of scripts in the page.
  EXPECT_NE (right.header ("Set-Cookie").find ("HttpOnly"), std::string::npos);
  // Stopping first makes the log complete before it is searched for the token.
  server.stop ();
  EXPECT_EQ (server.log ().find (token), std::string::npos) << server.log ();
}

/* ---- the index as JSON ---- */

TEST_F (Serve, ApiIsWhatListAndShowPrint)
{
  // The hole leaves two blocks, 0 to 2 s and 4 to 6 s, so the comparison also covers a recording
  // with a gap.
  write_plain ("two", 6, 2, recfixture::kEpoch + 60 * GST_SECOND, {{2, 4}});
  Server server;
  ASSERT_GT (server.port (), 0) << server.log ();
  struct Same {
    std::string path;
    std::vector<std::string> args;
  } pairs[] = {
      {"/api/recordings", {"list", "--json"}},
      {"/api/recordings?utc=1", {"list", "--json", "--utc"}},
      {"/api/recordings?disk=DefaultDiskId", {"list", "--json", "--disk", "DefaultDiskId"}},
      {"/api/recordings/one", {"show", "one", "--json"}},
      {"/api/recordings/two?utc=1", {"show", "two", "--json", "--utc"}},
  };
  for (auto &p : pairs) {
    int status = -1;
    std::string printed = run_recbin (p.args, &status);
    ASSERT_EQ (status, 0) << p.args[0];
    Answer a = request (server.port (), p.path);
    EXPECT_EQ (a.status, 200) << p.path;
    EXPECT_EQ (a.header ("Content-Type"), "application/json") << p.path;
    // Compares byte for byte, so spacing and member order must agree with the command's output as
    // well as the values.
    EXPECT_EQ (a.body, printed) << p.path;
  }
}

/* ---- media ---- */

TEST_F (Serve, ThumbnailIsTheBlocksFirstPictureKeptBesideIt)
{
  Server server;
  ASSERT_GT (server.port (), 0) << server.log ();
  std::string block = first_block_id (server.port (), "one");
  // With an empty id the request below would ask for a different path.
  ASSERT_FALSE (block.empty ());
  Answer first = request (server.port (), "/thumbnail/one/" + block);
  ASSERT_EQ (first.status, 200) << first.body;
  EXPECT_EQ (first.header ("Content-Type"), "image/jpeg");
  ASSERT_GT (first.body.size (), 2u);
  // A JPEG begins with the bytes ff d8. The cast is needed because a signed char holding 0xff
  // would compare as -1.
  EXPECT_EQ ((guchar) first.body[0], 0xff);
  EXPECT_EQ ((guchar) first.body[1], 0xd8);
  // beside the block's file, named after it, so that its clean-up takes it
  std::string kept = root_.path () + "/DefaultDiskId/recordings/1/" + block + ".thumb.jpg";
  gchar *data = nullptr;
  gsize length = 0;
  ASSERT_TRUE (g_file_get_contents (kept.c_str (), &data, &length, nullptr)) << kept;
  // The length is passed along because JPEG data may contain zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ (std::string (data, length), first.body);
  g_free (data);
  Answer again = request (server.port (), "/thumbnail/one/" + block);
  EXPECT_EQ (again.body, first.body);
  EXPECT_EQ (request (server.port (), "/thumbnail/one/99").status, 404);
}

TEST_F (Serve, RangeStreamsAsWebmFromItsStart)
{
  if (!testutil::have_program ("ffprobe"))
    GTEST_SKIP () << "ffprobe is not installed";
  Server server;
  ASSERT_GT (server.port (), 0) << server.log ();
  // 6 s lies one second into the second block, so the stream has to start inside a block and not
  // at its edge.
  Answer a = request (server.port (), "/stream/one?from=6&to=9");
  ASSERT_EQ (a.status, 200) << a.body;
  EXPECT_EQ (a.header ("Content-Type"), "video/webm");
  std::string file = root_.path () + "/range.webm";
  std::string data = dechunk (a.body);
  ASSERT_TRUE (g_file_set_contents (file.c_str (), data.data (), (gssize) data.size (), nullptr));
  // raw video is encoded to VP8 and raw audio to Opus, for a browser
  std::string codecs;
  testutil::run_program ({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                             "csv=p=0", file},
      &codecs);
  // ffprobe prints one line per stream, so this also shows that there are exactly two, video
  // first.
  EXPECT_EQ (codecs, "vp8\nopus\n") << server.log ();
  mediautil::Probed video = mediautil::ffprobe (file, "v");
  ASSERT_TRUE (video.ok) << video.output;
  // 6 s to 9 s at 10 frames a second
  EXPECT_NEAR (video.frames, 30, 1) << video.output;
  EXPECT_NE (server.log ().find ("encoded to Opus"), std::string::npos) << server.log ();
}

// A stream that has sent data and whose client is still there.
struct OpenStream {
  explicit OpenStream (int port, const std::string &path = "/stream/one") : c (port)
  {
    c.send ("GET", path);
    // Returns once 1024 bytes of media have come and leaves the rest unread with the connection
    // open, so the server still has a client to serve.
    a = c.read (1024);
  }
  Connection c;
  Answer a;
};

TEST_F (Serve, StreamsBeyondTheLimitAreTurnedAway)
{
  Server server ({"--max-streams", "2"});
  ASSERT_GT (server.port (), 0) << server.log ();
  // Both must stay open while the third request is made, as they are what fills the limit of two.
  OpenStream s1 (server.port ()), s2 (server.port ());
  ASSERT_EQ (s1.a.status, 200) << s1.a.body;
  ASSERT_EQ (s2.a.status, 200) << s2.a.body;
  Answer third = request (server.port (), "/stream/one");
  EXPECT_EQ (third.status, 503);
  EXPECT_EQ (third.header ("Retry-After"), "5");
  // the index and thumbnails are not streams
  EXPECT_EQ (request (server.port (), "/api/recordings").status, 200);
  s1.c.close ();
  // The server learns of the closed connection a little later. Without this wait the next stream
  // could still be turned away.
  ASSERT_TRUE (pipelines_become (server.port (), 1, GST_SECOND));
  OpenStream s3 (server.port ());
  EXPECT_EQ (s3.a.status, 200);
}

TEST_F (Serve, ClientThatGoesAwayStopsItsPipelineAtOnce)
{
  Server server;
  ASSERT_GT (server.port (), 0) << server.log ();
  // The first path starts with the first block, the second inside the last one, so leaving is
  // tried in both places.
  for (const char *path : {"/stream/one", "/stream/one?from=7"}) {
    OpenStream s (server.port (), path);
    ASSERT_EQ (s.a.status, 200) << s.a.body;
    ASSERT_EQ (pipelines (server.port ()), 1);
    // Taken before the close, so the measured time includes noticing the loss, ending the pipeline
    // and the status requests that watch for it.
    auto gone = std::chrono::steady_clock::now ();
    s.c.close ();
    EXPECT_TRUE (pipelines_become (server.port (), 0, GST_SECOND)) << path;
    auto took = std::chrono::steady_clock::now () - gone;
    EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (took).count (), 1000);
  }
  EXPECT_NE (server.log ().find ("the client went away"), std::string::npos) << server.log ();
  // and the server goes on
  EXPECT_EQ (request (server.port (), "/api/recordings").status, 200);
  EXPECT_EQ (server.stop (), 0);
}

// A browser keeps its connections open and drops them when it likes; the
// server must let go of each one, or it runs out of descriptors.
TEST_F (Serve, ConnectionsThatClientsDropAreClosed)
{
  Server server;
  ASSERT_GT (server.port (), 0) << server.log ();
  // Counts the entries in the server's descriptor directory under /proc, which shows its open
  // descriptors from outside.
  auto open_fds = [&] () {
    std::string dir = "/proc/" + std::to_string (server.pid ()) + "/fd";
    GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
    int n = 0;
    while (d && g_dir_read_name (d))
      n++;
    if (d)
      g_dir_close (d);
    return n;
  };
  // One request before counting, so that descriptors the server opens on first use are already
  // part of the number compared with.
  request (server.port (), "/api/recordings");
  int before = open_fds ();
  for (int i = 0; i < 40; i++) {
    Connection c (server.port ());
    // Kept connections, alternating between a path that exists and one that does not, so both
    // kinds of answer are followed by a client that drops the line.
    ASSERT_TRUE (c.send ("GET", i % 2 ? "/api/recordings" : "/nothing", {}, "", true));
    // One byte of body is enough to know that the answer came. Reading to the end would wait for
    // the timeout, as the server keeps this connection open.
    EXPECT_GT (c.read (1).status, 0);
  }
  int after = before + 40;
  // Gives the server up to 100 times 20 ms, about 2 s, to catch up. A margin of 4 allows for
  // unrelated descriptors, yet is far below the 40 that would remain if none were closed.
  for (int i = 0; i < 100 && (after = open_fds ()) > before + 4; i++)
    g_usleep (20000);
  EXPECT_LE (after, before + 4) << "descriptors before " << before << ", after 40 connections "
                                << after;
}

/* ---- scale ---- */

// The median and the slowest of a few answers to @path, in milliseconds.
void
answer_ms (int port, const std::string &path, int *status, double *median, double *slowest)
{
  std::vector<double> times;
  for (int i = 0; i < 7; i++) {
    auto start = std::chrono::steady_clock::now ();
    Answer a = request (port, path);
    auto took = std::chrono::steady_clock::now () - start;
    *status = a.status;
    times.push_back (std::chrono::duration<double, std::milli> (took).count ());
  }
  // Of the seven sorted times, index 3 is the median and index 6 the slowest. The median keeps one
  // slow answer from deciding the test.
  std::sort (times.begin (), times.end ());
  *median = times[times.size () / 2];
  *slowest = times.back ();
}

TEST (ServeScale, PageAndApiAnswerQuicklyForManyRecordingsAndBlocks)
{
  if (g_getenv ("TESTUTIL_SANITIZED"))
    GTEST_SKIP () << "answer times mean nothing in an instrumented build";
  TempRoot root;
  // several hundred recordings of a few blocks, and one of 10,000 blocks;
  // every block has a file, as the answers look at each one's size
  const int kRecordings = 400, kBlocks = 10000;
  for (int r = 0; r < kRecordings; r++) {
    recfixture::RecordingSpec plan;
    plan.id = "rec-" + std::to_string (r);
    // Starts are 60 s apart and each recording lasts 30 s, so they do not overlap.
    plan.start = recfixture::kEpoch + (GstClockTime) r * 60 * GST_SECOND;
    for (int b = 0; b < 3; b++) {
      recfixture::BlockSpec block;
      block.start = (GstClockTime) b * 10 * GST_SECOND;
      block.stop = block.start + 10 * GST_SECOND;
      block.file = recfixture::File::GARBAGE;
      plan.blocks.push_back (block);
    }
    plan.stop = 30 * GST_SECOND;
    recfixture::Written written;
    std::string error;
    ASSERT_TRUE (recfixture::write_recording (plan, &written, &error)) << error;
  }
  recfixture::RecordingSpec big;
  big.id = "long";
  // Starts a minute after the last of the short ones, which begins at 399 minutes and ends 30 s
  // later.
  big.start = recfixture::kEpoch + (GstClockTime) kRecordings * 60 * GST_SECOND;
  for (int b = 0; b < kBlocks; b++) {
    recfixture::BlockSpec block;
    block.start = (GstClockTime) b * GST_SECOND;
    block.stop = block.start + GST_SECOND;
    block.file = recfixture::File::GARBAGE;
    big.blocks.push_back (block);
  }
  // 10,000 blocks of one second make this recording 10,000 s long.
  big.stop = (GstClockTime) kBlocks * GST_SECOND;
  recfixture::Written written;
  std::string error;
  ASSERT_TRUE (recfixture::write_recording (big, &written, &error)) << error;

  Server server;
  ASSERT_GT (server.port (), 0) << server.log ();
  for (const char *path : {"/", "/app.js", "/api/recordings", "/api/recordings/long"}) {
    int status = -1;
    double median, slowest;
    answer_ms (server.port (), path, &status, &median, &slowest);
    EXPECT_EQ (status, 200) << path;
    std::cout << path << ": median " << median << " ms, slowest " << slowest << " ms\n";
    // under 200 ms on an idle machine; a loaded one gets room, a fault
    // (work per block that grows with the recording) does not
    EXPECT_LT (median, 1000) << path;
  }
}

/* ---- the page in a real browser ---- */

TEST (ServePage, BrowserShowsTheTimelineAndPlaysAClick)
{
  const char *chromium = g_getenv ("CHROMIUM") ? g_getenv ("CHROMIUM") : "chromium";
  if (!testutil::have_program (chromium))
    GTEST_SKIP () << "chromium is not installed: the browser test is skipped";
  if (!testutil::have_program ("python3"))
    GTEST_SKIP () << "python3 is not installed: the browser test is skipped";
  TempRoot root;
  // three recordings 20 s apart, the first with a hole from 3 s to 5 s
  write_plain ("first", 8, 1, recfixture::kEpoch, {{3, 5}}, 320, 240);
  // Seen from the first recording's start, the three cover 0 to 8 s, 20 to 30 s and 40 to 48 s, so
  // there are empty stretches of 12 s and 10 s between them.
  write_plain ("second", 10, 5, recfixture::kEpoch + 20 * GST_SECOND, {}, 320, 240);
  write_plain ("third", 8, 4, recfixture::kEpoch + 40 * GST_SECOND, {}, 320, 240);
  Server server;
  ASSERT_GT (server.port (), 0) << server.log ();
  std::string url = "http://127.0.0.1:" + std::to_string (server.port ()) + "/";
  std::string out, err;
  // The checks in the browser are made by the driver script. It gets the page's address and the
  // artefacts path from the environment, and reports back through its exit status and output.
  int status = testutil::run_program ({"python3", g_getenv ("SERVE_BROWSER_DRIVER"), url,
                                          g_getenv ("SERVE_ARTEFACTS")},
      &out, &err);
  // 77 is the customary exit status for a skipped test; the driver's standard error then gives the
  // reason.
  if (status == 77)
    GTEST_SKIP () << err;
  EXPECT_EQ (status, 0) << out << err << "\nserver:\n" << server.log ();
  std::cout << out;
}

} // namespace
