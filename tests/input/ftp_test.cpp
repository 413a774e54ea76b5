// FTP input: against pyftpdlib in active mode (a whole read byte for byte, the commands as the
// server received them, logins) and against scripted servers (a table of reply sequences, data
// connections from strangers, short transfers, a server that never connects back).
#include <poll.h>
#include <sys/socket.h>

#include "harness.h"
#include "input/net.h"
#include "input/seek.h"
#include "player/commands.h"
#include "servers.h"

namespace {

std::string ftp_root()
{
    static const std::string dir = dir_with_file("ftp", "movie.mpg", pattern(200000, 9));
    return dir;
}

} // namespace

TEST(FtpServer, AWholeStreamIsReadByteForByteOverAnActiveDataConnection)
{
    ftp_server ftp(ftp_root());
    player p;
    int32_t id = -1;
    ASSERT_EQ(open_stream_url(p.z, ftp.url("/movie.mpg").c_str(), &id), 0);
    EXPECT_EQ(id, SIH_ID_HTTP_FTP);
    EXPECT_EQ(p->stream_seekable, 0u);
    EXPECT_TRUE(same_bytes(read_stream(p.z), pattern(200000, 9)));
    close_stream(p.z);
    auto commands = ftp.commands();
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[0], "USER anonymous");
    EXPECT_EQ(commands[1], std::string("PASS ") + NET_FTP_ANONYMOUS_PASSWORD);
    EXPECT_EQ(commands[2], "TYPE I");
    EXPECT_EQ(commands[3].rfind("PORT 127,0,0,1,", 0), 0u) << commands[3];
    EXPECT_EQ(commands[4], "RETR /movie.mpg");
}

TEST(FtpServer, LoginsAndMissingFiles)
{
    ftp_server ftp(ftp_root());
    direct_handler d(SIH_ID_HTTP_FTP);
    void *s = nullptr;
    ASSERT_EQ(d.open(ftp.url("/movie.mpg", "skuser:skpass@"), &s), 0);
    int status;
    EXPECT_TRUE(same_bytes(d.read_all(s, &status), pattern(200000, 9)));
    EXPECT_EQ(status, 0);
    // Not seekable.
    EXPECT_EQ(d.h->api.SIH_seek(s, 0), -1);
    d.h->api.SIH_close(s);
    EXPECT_EQ(d.open(ftp.url("/movie.mpg", "skuser:wrong@"), &s), SK_ERR_FTP_ERROR);
    EXPECT_EQ(d.open(ftp.url("/missing.mpg"), &s), SK_ERR_FTP_ERROR);
    auto commands = ftp.commands();
    EXPECT_EQ(commands[0], "USER skuser");
    EXPECT_EQ(commands[1], "PASS skpass");
    EXPECT_EQ(commands.back(), "RETR /missing.mpg");
}

namespace {

// A scripted FTP dialogue: the greeting, then one reply for each command received. After its
// reply to RETR the server connects back (first from a stranger's address when asked) and
// sends the data, unless told not to.
struct ftp_case {
    const char *name;
    std::vector<std::string> replies;
    int status;
    int32_t size;          // SIH_size after the open, -1 when it fails
    size_t data = 0;       // bytes the server sends on the data connection
    int read_status = 0;   // of the read that ends the stream
    bool stranger = false; // someone else connects to the data port first
    bool connect = true;
};

std::vector<std::string> login(const std::string &retr_reply)
{
    return {"220 test server ready", "331 password please", "230 logged in", "200 binary", "200 port taken",
            retr_reply};
}

} // namespace

class FtpDialogue : public testing::TestWithParam<ftp_case> {};

TEST_P(FtpDialogue, EndsAsTheRepliesSay)
{
    const ftp_case &c = GetParam();
    std::string data = pattern(c.data, 11);
    std::vector<std::string> commands;
    script_server server({[&](int fd) {
        size_t next = 0;
        std::string port;
        if (!c.replies.empty())
            send_all(fd, c.replies[next++] + "\r\n");
        while (next < c.replies.size()) {
            std::string command = read_line(fd);
            if (command.empty())
                return;
            commands.push_back(command);
            send_all(fd, c.replies[next++] + "\r\n");
            if (command.rfind("PORT ", 0) == 0)
                port = command;
            if (command.rfind("RETR ", 0) == 0 && c.connect) {
                int stranger = c.stranger ? connect_to_port(port, "127.0.0.2") : -1;
                int d = connect_to_port(port);
                send_all(d, data);
                close(d);
                if (stranger >= 0) {
                    // The stranger is closed unheard.
                    pollfd p{stranger, POLLIN, 0};
                    char ch;
                    EXPECT_EQ(poll(&p, 1, 5000), 1);
                    EXPECT_EQ(recv(stranger, &ch, 1, 0), 0);
                    close(stranger);
                }
            }
        }
    }});
    direct_handler d(SIH_ID_HTTP_FTP);
    void *s = nullptr;
    ASSERT_EQ(d.open("ftp://127.0.0.1:" + std::to_string(server.port) + "/movie.mpg", &s), c.status);
    if (c.status != 0)
        return;
    EXPECT_EQ(d.size(s), c.size);
    int status = 99;
    EXPECT_TRUE(same_bytes(d.read_all(s, &status), data));
    EXPECT_EQ(status, c.read_status);
    d.h->api.SIH_close(s);
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands.front(), "USER anonymous");
    EXPECT_EQ(commands.back(), "RETR /movie.mpg");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FtpDialogue,
    testing::Values(
        ftp_case{"size_in_the_reply", login("150 Opening BINARY mode data connection for movie.mpg (12345 bytes)"), 0,
                 12345, 12345},
        ftp_case{"no_size", login("125 Transfer starting"), 0, -1, 5000},
        ftp_case{"multi_line_greeting",
                 {"220-Welcome\r\n220-to the test\r\n220 ready", "331 password", "230 in", "200 I", "200 port",
                  "150 go (700 bytes)"},
                 0, 700, 700},
        ftp_case{"greeting_continued_twice",
                 {"220-a\r\nsome text\r\n220-b\r\n220 ready", "331 password", "230 in", "200 I", "200 port",
                  "150 go"},
                 0, -1, 100},
        // A login that needs no password goes on without one.
        ftp_case{"no_password_needed", {"220 ready", "230 welcome", "200 I", "200 port", "150 go (10 bytes)"}, 0, 10,
                 10},
        ftp_case{"wrong_password", {"220 ready", "331 password", "530 Login incorrect."}, SK_ERR_FTP_ERROR, 0},
        ftp_case{"not_ready_yet", {"120 try again in 5 minutes"}, SK_ERR_FTP_ERROR, 0},
        ftp_case{"reply_too_short", {"22"}, SK_ERR_INVALID_FTP_REPLY, 0},
        ftp_case{"line_too_long", {"220 " + std::string(9000, 'x')}, SK_ERR_INVALID_FTP_REPLY, 0},
        ftp_case{"closed_before_greeting", {}, -1, 0},
        ftp_case{"no_such_file", login("550 No such file"), SK_ERR_FTP_ERROR, 0},
        ftp_case{"type_refused", {"220 ready", "331 password", "230 in", "504 no"}, SK_ERR_FTP_ERROR, 0},
        // The data connection is taken only from the server.
        ftp_case{"stranger_connects_first", login("150 go (3000 bytes)"), 0, 3000, 3000, 0, true},
        // A transfer shorter than the size the server gave is a failure.
        ftp_case{"short_transfer", login("150 go (12345 bytes)"), 0, 12345, 5000, SK_ERR_READ_FAILED}),
    [](const testing::TestParamInfo<ftp_case> &i) { return std::string(i.param.name); });

TEST(FtpScripted, AServerThatNeverConnectsBackFailsAfterTenSeconds)
{
    script_server server({[&](int fd) {
        std::vector<std::string> replies = login("150 go");
        send_all(fd, replies[0] + "\r\n");
        for (size_t i = 1; i < replies.size() && !read_line(fd).empty(); i++)
            send_all(fd, replies[i] + "\r\n");
        read_line(fd); // holds the control connection until the client gives up
    }});
    direct_handler d(SIH_ID_HTTP_FTP);
    void *s = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d.open("ftp://127.0.0.1:" + std::to_string(server.port) + "/movie.mpg", &s), SK_ERR_FTP_ERROR);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(seconds, 9.5);
    EXPECT_LT(seconds, 15);
}

TEST(FtpScripted, ControlCharactersInTheUrlAreRefusedBeforeAnyCommand)
{
    script_server server({[](int fd) { send_all(fd, "220 ready\r\n"); }});
    direct_handler d(SIH_ID_HTTP_FTP);
    std::string where = "127.0.0.1:" + std::to_string(server.port);
    void *s = nullptr;
    for (const std::string &url : {"ftp://u\r\nDELE x:p@" + where + "/a", "ftp://u:p\r\nDELE x@" + where + "/a",
                                   "ftp://" + where + "/a\r\nDELE b"})
        EXPECT_EQ(d.open(url, &s), SK_ERR_INVALID_URL_SYNTAX);
    usleep(100000);
    EXPECT_EQ(server.connections(), 0);
}
