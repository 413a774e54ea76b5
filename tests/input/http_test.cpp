// HTTP input: against nginx (whole reads, the requests in its access log, seeks, saving, 404
// and redirects), and against scripted servers (malformed and unusual replies, the requests'
// exact bytes directly and through a proxy, redirects, ranges that were not honoured).
#include <sys/socket.h>

#include "harness.h"
#include "input/seek.h"
#include "player/commands.h"
#include "servers.h"
#include "support/child.h"
#include "support/files.h"

namespace {

std::string movie_dir()
{
    static const std::string dir = dir_with_file("www", "movie.mpg", pattern(300000, 7));
    return dir;
}

std::string movie()
{
    return pattern(300000, 7);
}

const char *const NGINX_LOCATIONS = R"(
    location = /redirect { return 302 http://127.0.0.1:$server_port/movie.mpg; }
    location = /relative { absolute_redirect off; return 302 /movie.mpg; }
    location = /loop { absolute_redirect off; return 302 /loop; }
    location = /to-ftp { return 302 ftp://127.0.0.1/movie.mpg; }
)";

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

const std::string PLAIN = "|-|127.0.0.1|Tonvex/1.0|*/*|-|";
const std::string RANGED = "|127.0.0.1|tonvex/1.0|*/*|close|";

} // namespace

// The first request fetches the whole stream; making it current asks again from byte 0.
TEST(HttpNginx, AWholeStreamIsReadByteForByteWithTheRequestsAsWritten)
{
    nginx_server web(movie_dir(), NGINX_LOCATIONS);
    player p;
    int32_t id = -1;
    ASSERT_EQ(open_stream_url(p.z, web.url("/movie.mpg").c_str(), &id), 0);
    EXPECT_EQ(id, SIH_ID_HTTP_FTP);
    EXPECT_EQ(p->stream_size, 300000);
    EXPECT_EQ(p->stream_seekable, 1u);
    EXPECT_TRUE(same_bytes(read_stream(p.z), movie()));
    close_stream(p.z);
    EXPECT_EQ(sorted(web.log_lines(2)), sorted({"GET /movie.mpg HTTP/1.0" + PLAIN + "200",
                                                "GET /movie.mpg HTTP/1.1|bytes=0-" + RANGED + "206"}));
}

TEST(HttpNginx, SeeksAskForTheRangeFromThePosition)
{
    nginx_server web(movie_dir(), NGINX_LOCATIONS);
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, web.url("/movie.mpg").c_str(), &id), 0);
    ASSERT_EQ(seek_stream0(p.z, 123457), 0);
    uint32_t first = 0;
    EXPECT_TRUE(same_bytes(read_stream(p.z, SIZE_MAX, 10, &first), movie().substr(123457)));
    EXPECT_EQ(first, 123457u);
    // A range cannot start at the end: the request asks for the last byte.
    ASSERT_EQ(seek_stream0(p.z, 300000), 0);
    close_stream(p.z);
    auto lines = web.log_lines(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(sorted({lines[2], lines[3]}), sorted({"GET /movie.mpg HTTP/1.1|bytes=123457-" + RANGED + "206",
                                                    "GET /movie.mpg HTTP/1.1|bytes=299999-" + RANGED + "206"}));
}

// Saving fetches the stream again from its start and then asks for the position it was at.
TEST(HttpNginx, SavingAStreamCopiesItWhole)
{
    nginx_server web(movie_dir(), NGINX_LOCATIONS);
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, web.url("/movie.mpg").c_str(), &id), 0);
    std::string path = temp_dir() + "/saved_http.mpg";
    EXPECT_EQ(save_stream(p.z, path.c_str()), 0);
    EXPECT_TRUE(same_bytes(read_file(path), movie()));
    close_stream(p.z);
    auto lines = web.log_lines(4);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2].rfind("GET /movie.mpg HTTP/1.1|bytes=0-|", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("GET /movie.mpg HTTP/1.1|bytes=", 0), 0u) << lines[3];
}

TEST(HttpNginx, NotFoundAndRedirects)
{
    nginx_server web(movie_dir(), NGINX_LOCATIONS);
    player p;
    int32_t id;
    EXPECT_EQ(open_stream_url(p.z, web.url("/missing.mpg").c_str(), &id), SK_ERR_HTTP_ERROR_REPLY);
    EXPECT_EQ(web.log_lines(1).back(), "GET /missing.mpg HTTP/1.0" + PLAIN + "404");
    for (const char *path : {"/redirect", "/relative"}) {
        ASSERT_EQ(open_stream_url(p.z, web.url(path).c_str(), &id), 0) << path;
        EXPECT_EQ(p->stream_size, 300000);
        EXPECT_TRUE(same_bytes(read_stream(p.z), movie())) << path;
    }
    close_stream(p.z);
    auto lines = web.log_lines(7);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], "GET /redirect HTTP/1.0" + PLAIN + "302");
    EXPECT_EQ(lines[4], "GET /relative HTTP/1.0" + PLAIN + "302");

    // Only http redirects are followed, and not for ever.
    EXPECT_EQ(open_stream_url(p.z, web.url("/to-ftp").c_str(), &id), SK_ERR_UNSUPPORTED_URL_SCHEME);
    EXPECT_EQ(open_stream_url(p.z, web.url("/loop").c_str(), &id), SK_ERR_HTTP_ERROR);
    lines = web.log_lines(7 + 1 + 11);
    EXPECT_EQ(lines.size(), 7u + 1 + 11);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /loop HTTP/1.0" + PLAIN + "302"), 11);
}

// ---------------------------------------------------------------------------
// Scripted servers

namespace {

// A server that answers every request with the same bytes and records the requests.
struct replying_server {
    explicit replying_server(std::string reply)
        : server({[this, reply](int fd) {
              requests.push_back(read_request(fd));
              send_all(fd, reply);
          }})
    {
    }
    std::vector<std::string> requests;
    script_server server;
    std::string url(const std::string &path = "/a.mpg") const
    {
        return "http://127.0.0.1:" + std::to_string(server.port) + path;
    }
};

struct reply_case {
    const char *name;
    std::string reply;
    int status;        // of the open
    std::string body;  // what the stream then delivers
    int read_status;   // of the read that ends it
    int32_t size;      // SIH_size, -1 when it fails
};

} // namespace

class HttpReply : public testing::TestWithParam<reply_case> {};

TEST_P(HttpReply, IsTakenOrRefused)
{
    const reply_case &c = GetParam();
    replying_server server(c.reply);
    direct_handler d(SIH_ID_HTTP_FTP);
    void *s = nullptr;
    ASSERT_EQ(d.open(server.url(), &s), c.status);
    if (c.status != 0)
        return;
    EXPECT_EQ(d.size(s), c.size);
    int status = 99;
    EXPECT_EQ(d.read_all(s, &status), c.body);
    EXPECT_EQ(status, c.read_status);
    d.h->api.SIH_close(s);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HttpReply,
    testing::Values(
        reply_case{"ok", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, "hello", 0, 5},
        reply_case{"no_length", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nhello", 0, "hello", 0, -1},
        reply_case{"length_in_lower_case", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 0, "hello", 0, 5},
        reply_case{"no_status_line", "\r\nhello", 0, "hello", 0, -1},
        reply_case{"informational", "HTTP/1.1 100 Continue\r\n\r\nhello", 0, "hello", 0, -1},
        reply_case{"redirect_without_location", "HTTP/1.0 302 Found\r\nContent-Length: 3\r\n\r\nabc", 0, "abc", 0, 3},
        reply_case{"no_reason_phrase", "HTTP/1.0 200\r\n\r\nhello", SK_ERR_INVALID_HTTP_REPLY, "", 0, 0},
        reply_case{"not_found", "HTTP/1.1 404 Not Found\r\n\r\n", SK_ERR_HTTP_ERROR_REPLY, "", 0, 0},
        reply_case{"server_error", "HTTP/1.0 503 Busy\r\n\r\n", SK_ERR_HTTP_ERROR_REPLY, "", 0, 0},
        reply_case{"class_zero", "HTTP/1.0 099 Odd\r\n\r\n", SK_ERR_INVALID_HTTP_REPLY, "", 0, 0},
        reply_case{"class_six", "HTTP/1.0 600 Odd\r\n\r\n", SK_ERR_HTTP_ERROR, "", 0, 0},
        reply_case{"not_a_code", "HTTP/1.0 x00 Odd\r\n\r\n", SK_ERR_HTTP_ERROR, "", 0, 0},
        reply_case{"closed_in_the_headers", "HTTP/1.0 200 OK\r\nContent-Le", -1, "", 0, 0},
        // Lines longer than a small buffer are read whole; longer than the reader's, refused.
        reply_case{"long_header", "HTTP/1.0 200 OK\r\nX-Long: " + std::string(300, 'a') + "\r\nContent-Length: 5\r\n\r\nhello",
                   0, "hello", 0, 5},
        reply_case{"header_too_long", "HTTP/1.0 200 OK\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\nhello",
                   SK_ERR_INVALID_HTTP_REPLY, "", 0, 0},
        reply_case{"status_too_long", "HTTP/1.0 200 " + std::string(9000, 'a') + "\r\n\r\nhello",
                   SK_ERR_INVALID_HTTP_REPLY, "", 0, 0},
        // A body shorter than its Content-Length is a failure, not an end.
        reply_case{"short_body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello", 0, "hello", SK_ERR_READ_FAILED,
                   10}),
    [](const testing::TestParamInfo<reply_case> &i) { return std::string(i.param.name); });

TEST(HttpScripted, RequestsAreWrittenExactly)
{
    replying_server server("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    direct_handler d(SIH_ID_HTTP_FTP);
    void *s = nullptr;
    ASSERT_EQ(d.open(server.url("/dir/a.mpg"), &s), 0);
    // The Host header carries the host alone; the user and password of the URL are not sent.
    EXPECT_EQ(server.requests.at(0),
              "GET /dir/a.mpg HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Tonvex/1.0\r\nAccept: */*\r\n\r\n");
    d.h->api.SIH_close(s);
    std::string with_login = "http://skuser:secret@127.0.0.1:" + std::to_string(server.server.port) + "/b.mpg";
    ASSERT_EQ(d.open(with_login, &s), 0);
    EXPECT_EQ(server.requests.at(1),
              "GET /b.mpg HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Tonvex/1.0\r\nAccept: */*\r\n\r\n");
    d.h->api.SIH_close(s);
}

// Through a proxy the target is the whole URL without its credentials; the Host header still
// names the URL's host, and seeks go through the proxy too.
TEST(HttpScripted, AProxyGetsTheWholeUrlWithoutCredentials)
{
    std::vector<std::string> requests;
    script_server proxy({[&](int fd) {
                             requests.push_back(read_request(fd));
                             send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: 200\r\n\r\n" + pattern(200));
                         },
                         [&](int fd) {
                             requests.push_back(read_request(fd));
                             send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/200\r\n"
                                          "Content-Length: 100\r\n\r\n" +
                                              pattern(200).substr(100));
                         }});
    std::string port = std::to_string(proxy.port);
    scoped_env env({{"SKPLAY_HTTP_PROXY_HOSTNAME", "127.0.0.1"}, {"SKPLAY_HTTP_PROXY_PORT", port.c_str()}});
    direct_handler d(SIH_ID_HTTP_FTP);
    void *s = nullptr;
    ASSERT_EQ(d.open("http://skuser:secret@media.example:8080/a.mpg", &s), 0);
    ASSERT_EQ(d.h->api.SIH_seek(s, 100), 0);
    int status;
    EXPECT_TRUE(same_bytes(d.read_all(s, &status), pattern(200).substr(100)));
    EXPECT_EQ(status, 0);
    d.h->api.SIH_close(s);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET http://media.example:8080/a.mpg HTTP/1.0\r\nHost: media.example\r\n"
                           "User-Agent: Tonvex/1.0\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(requests[1], "GET http://media.example:8080/a.mpg HTTP/1.1\r\nHost: media.example\r\nConnection: close\r\n"
                           "Range: bytes=100-\r\nUser-Agent: tonvex/1.0\r\nAccept: */*\r\n\r\n");
}

// Nothing of a password reaches the log, even with every message class on.
TEST(HttpScripted, CredentialsAreNeverLogged)
{
    // The server's thread starts in the child: a process forked while another thread holds the
    // allocator's lock can hang in its first allocation.
    child_result r = run_in_child([&] {
        replying_server server("HTTP/1.0 301 Moved\r\nLocation: http://other:secret2@127.0.0.1:1/x\r\n\r\n");
        player p;
        msg_set_mask(&p->msg, 0xffffffffu);
        int32_t id;
        std::string url = "http://skuser:secret@127.0.0.1:" + std::to_string(server.server.port) + "/a.mpg";
        printf("open: %d\n", open_stream_url(p.z, url.c_str(), &id));
    });
    EXPECT_NE(r.out.find("open: -202"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("HTTP/FTP: SIH_open_url \"http://127.0.0.1:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("http redirect, new location\", reason = \"http://127.0.0.1:1/x\""), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
}

// A control character would end the request line early: nothing is sent, no connection made.
TEST(HttpScripted, ControlCharactersInTheUrlAreRefusedBeforeAnyRequest)
{
    replying_server server("HTTP/1.0 200 OK\r\n\r\nhello");
    direct_handler d(SIH_ID_HTTP_FTP);
    std::string base = "http://127.0.0.1:" + std::to_string(server.server.port);
    void *s = nullptr;
    for (const std::string &url : {base + "/a\r\nX-Injected: 1", base + "\r\nX: y/a", base + "/a\nb",
                                   "http://u\r\nX:p@127.0.0.1:" + std::to_string(server.server.port) + "/a"})
        EXPECT_EQ(d.open(url, &s), SK_ERR_INVALID_URL_SYNTAX);
    usleep(100000);
    EXPECT_EQ(server.server.connections(), 0);
}

// A redirect's Location longer than a small line buffer is followed whole.
TEST(HttpScripted, ALongLocationIsFollowedWhole)
{
    std::string path = "/" + std::string(300, 'p') + ".mpg";
    std::vector<std::string> requests;
    uint16_t port = 0;
    script_server server({[&](int fd) {
                              requests.push_back(read_request(fd));
                              send_all(fd, "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port) +
                                               path + "\r\n\r\n");
                          },
                          [&](int fd) {
                              requests.push_back(read_request(fd));
                              send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
                          }});
    port = server.port;
    direct_handler d(SIH_ID_HTTP_FTP);
    void *s = nullptr;
    ASSERT_EQ(d.open("http://127.0.0.1:" + std::to_string(port) + "/a.mpg", &s), 0);
    int status;
    EXPECT_EQ(d.read_all(s, &status), "hello");
    d.h->api.SIH_close(s);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].rfind("GET " + path + " HTTP/1.0\r\n", 0), 0u) << requests[1];
}

// After a seek the bytes must start at the position: a whole body, or another range, is refused
// and the stream goes on where it was.
TEST(HttpScripted, ASeekThatTheServerDoesNotHonourFails)
{
    std::string body = pattern(1000);
    script_server server({[&](int fd) {
                              read_request(fd);
                              send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + body);
                          },
                          [&](int fd) {
                              read_request(fd);
                              send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + body);
                          },
                          [&](int fd) {
                              read_request(fd);
                              send_all(fd, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-999/1000\r\n\r\n" + body);
                          }});
    direct_handler d(SIH_ID_HTTP_FTP);
    void *s = nullptr;
    ASSERT_EQ(d.open("http://127.0.0.1:" + std::to_string(server.port) + "/a.mpg", &s), 0);
    EXPECT_EQ(d.h->api.SIH_seek(s, 500), SK_ERR_HTTP_ERROR);
    EXPECT_EQ(d.h->api.SIH_seek(s, 500), SK_ERR_HTTP_ERROR);
    int status;
    EXPECT_TRUE(same_bytes(d.read_all(s, &status), body));
    EXPECT_EQ(status, 0);
    d.h->api.SIH_close(s);
}
