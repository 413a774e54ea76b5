// URLs, the socket layer, the port handler's reads, and what opening each kind of URL answers.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "input/net.h"
#include "input/sih.h"
#include "player/commands.h"

namespace {

// Checks the input layer from the bottom up: URL splitting, socket calls, one handler's
// operations, and finally whole opens through a player. Two parameterised tables drive the URL and
// open checks, with one row per case. The socket tests talk to real loopback sockets, mostly
// within a single thread, so they connect or send before they accept or receive. Time-outs in
// milliseconds bound the waits, and both the status and what is left in the output arguments are
// checked.
struct url_case {
    const char *text;
    int status;
    int32_t scheme;
    const char *user, *password, *host;
    int32_t port;
    const char *path;
};

std::string or_null(const char *s)
{
    return s ? s : "(null)";
}

// A connected pair of TCP sockets on 127.0.0.1: the connection under test and the peer's end.
struct tcp_pair {
    net_connection *c = nullptr;
    int peer = -1;
    tcp_pair()
    {
        net_connection *l = nullptr;
        uint32_t port = 0;
        EXPECT_EQ(net_tcp_listen(&l, &port, nullptr), 0);
        // The connect succeeds before anyone accepts, because the kernel completes the handshake
        // and queues the connection on the listener. This is why one thread can set up both ends.
        EXPECT_EQ(net_tcp_connect(&c, "127.0.0.1", port, 2000), 0);
        net_connection *a = nullptr;
        EXPECT_EQ(net_tcp_accept(&a, l, nullptr, nullptr, 2000), 0);
        // The duplicate descriptor keeps the peer's socket open after net_close has released the
        // accepted connection object.
        peer = dup(a->fd);
        net_close(a);
        net_close(l);
    }
    ~tcp_pair()
    {
        net_close(c);
        // A test that closes the peer early sets it to -1. This close then merely fails, instead
        // of closing a descriptor that has since been given the same number.
        close(peer);
    }
    // MSG_NOSIGNAL turns a send on a broken connection into an error, where SIGPIPE would end the
    // whole test program.
    void send(const std::string &s) { ::send(peer, s.data(), s.size(), MSG_NOSIGNAL); }
};

} // namespace

class UrlParse : public testing::TestWithParam<url_case> {};

TEST_P(UrlParse, SplitsTheUrl)
{
    const url_case &c = GetParam();
    url u{};
    EXPECT_EQ(url_new(&u, c.text), c.status);
    // The scheme is compared for failures too: a bad port still reports URL_HTTP, while an
    // unsupported scheme reports URL_UNKNOWN.
    EXPECT_EQ(u.scheme, c.scheme);
    if (c.status == 0) {
        EXPECT_EQ(or_null(u.text), c.text);
        EXPECT_EQ(or_null(u.user), or_null(c.user));
        EXPECT_EQ(or_null(u.password), or_null(c.password));
        EXPECT_EQ(or_null(u.host), or_null(c.host));
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(or_null(u.path), or_null(c.path));
    } else {
        // A failed parse must leave no partial strings behind, and url_delete below must accept
        // that state.
        EXPECT_EQ(u.text, nullptr);
        EXPECT_EQ(u.host, nullptr);
        EXPECT_EQ(u.path, nullptr);
    }
    url_delete(&u);
}

// The good rows pin the defaults: ports 80, 21, 8888 and 23, the path "/", and for FTP an
// anonymous user and password, the password even when only a user is given. A drive letter such as
// "c:" is a file name, not a scheme. The bad rows cover ports with letters, a sign, zero or a
// value above 65535, then a missing slash and an empty host.
INSTANTIATE_TEST_SUITE_P(
    All, UrlParse,
    testing::Values(
        url_case{"http://host/a.mpg", 0, URL_HTTP, nullptr, nullptr, "host", 80, "/a.mpg"},
        url_case{"ftp://host", 0, URL_FTP, "anonymous", NET_FTP_ANONYMOUS_PASSWORD, "host", 21, "/"},
        url_case{"ftp://joe@host:2121/x/y", 0, URL_FTP, "joe", NET_FTP_ANONYMOUS_PASSWORD, "host", 2121, "/x/y"},
        url_case{"HTTP://u:@h:8080", 0, URL_HTTP, "u", "", "h", 8080, "/"},
        url_case{"udp://h", 0, URL_UDP, nullptr, nullptr, "h", 8888, "/"},
        url_case{"tcp://h", 0, URL_TCP, nullptr, nullptr, "h", 23, "/"},
        url_case{"file:///tmp/a.mpg", 0, URL_FILE, nullptr, nullptr, nullptr, 0, "/tmp/a.mpg"},
        url_case{"c:\\video.mpg", 0, URL_FILE, nullptr, nullptr, nullptr, 0, "c:\\video.mpg"},
        url_case{"movie.mpg", 0, URL_FILE, nullptr, nullptr, nullptr, 0, "movie.mpg"},
        url_case{"http://host:abc/", SK_ERR_INVALID_URL_SYNTAX, URL_HTTP, nullptr, nullptr, nullptr, 0, nullptr},
        url_case{"http://host:80abc/", SK_ERR_INVALID_URL_SYNTAX, URL_HTTP, nullptr, nullptr, nullptr, 0, nullptr},
        url_case{"http://host:+80/", SK_ERR_INVALID_URL_SYNTAX, URL_HTTP, nullptr, nullptr, nullptr, 0, nullptr},
        url_case{"http://host:0/", SK_ERR_INVALID_URL_SYNTAX, URL_HTTP, nullptr, nullptr, nullptr, 0, nullptr},
        url_case{"http://host:70000/", SK_ERR_INVALID_URL_SYNTAX, URL_HTTP, nullptr, nullptr, nullptr, 0, nullptr},
        url_case{"http:/host/", SK_ERR_INVALID_URL_SYNTAX, URL_HTTP, nullptr, nullptr, nullptr, 0, nullptr},
        url_case{"http:///a", SK_ERR_INVALID_URL_SYNTAX, URL_HTTP, nullptr, nullptr, nullptr, 0, nullptr},
        url_case{"gopher://host/", SK_ERR_UNSUPPORTED_URL_SCHEME, URL_UNKNOWN, nullptr, nullptr, nullptr, 0, nullptr}),
    [](const testing::TestParamInfo<url_case> &i) { return "Case" + std::to_string(i.index); });

TEST(Net, NumericHostsAreTakenAsTheyAreAndNamesAreLookedUp)
{
    sockaddr_in a;
    ASSERT_EQ(net_resolve_address("127.0.0.1", 80, &a, 1000), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7f000001u);
    EXPECT_EQ(ntohs(a.sin_port), 80);
    ASSERT_EQ(net_resolve_address("localhost", 81, &a, 1000), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7f000001u);
    EXPECT_EQ(net_resolve_address("", 80, &a, 1000), SK_ERR_HOST_UNKNOWN);
    EXPECT_EQ(net_resolve_address(nullptr, 80, &a, 1000), SK_ERR_HOST_UNKNOWN);
}

TEST(Net, ConnectToAClosedPortIsRefused)
{
    net_connection *c = nullptr;
    EXPECT_EQ(net_tcp_connect(&c, "127.0.0.1", free_port(SOCK_STREAM), 2000), SK_ERR_CONNECTION_REFUSED);
    EXPECT_EQ(c, nullptr);
}

// A listener whose queue is full drops new connection requests: the connect gives up in time.
TEST(Net, ConnectGivesUpAfterItsTimeOut)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 0), 0);
    // The bind left the port at 0, so the kernel chose one; getsockname reads it back for the
    // connects.
    socklen_t n = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &n);
    uint16_t port = ntohs(a.sin_port);
    std::vector<net_connection *> filling;
    int result = 0;
    auto start = std::chrono::steady_clock::now();
    // Even a backlog of 0 can let some connections in, so the loop connects until one attempt
    // fails. Successful connections are kept open in filling, because nothing accepts them and
    // they must go on occupying the queue.
    for (int i = 0; i < 8 && result == 0; i++) {
        net_connection *c = nullptr;
        result = net_tcp_connect(&c, "127.0.0.1", port, 300);
        if (c)
            filling.push_back(c);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result, SK_ERR_CONNECTION_TIMED_OUT);
    // Eight attempts of 300 ms each take at most 2.4 s, and one second is allowed on top for a
    // busy machine.
    EXPECT_LT(seconds, 8 * 0.3 + 1.0);
    for (auto *c : filling)
        net_close(c);
    close(l);
}

TEST(Net, AcceptTimesOut)
{
    net_connection *l = nullptr, *c = nullptr;
    uint32_t port = 0;
    ASSERT_EQ(net_tcp_listen(&l, &port, nullptr), 0);
    EXPECT_NE(port, 0u);
    EXPECT_EQ(net_tcp_accept(&c, l, nullptr, nullptr, 50), SK_ERR_TIMEOUT);
    net_close(l);
}

TEST(Net, ReceiveWithZeroTimeOutOnlyLooks)
{
    tcp_pair t;
    char buf[16];
    EXPECT_EQ(net_receive_bytes(t.c, buf, sizeof buf, 0), SK_ERR_TIMEOUT);
    t.send("abc");
    // The call returns the 3 bytes that have arrived rather than waiting to fill all 16.
    EXPECT_EQ(net_receive_bytes(t.c, buf, sizeof buf, 1000), 3);
    close(t.peer);
    t.peer = -1;
    EXPECT_EQ(net_receive_bytes(t.c, buf, sizeof buf, 1000), SK_ERR_SOCKET_CLOSED);
}

// A long line is split at the buffer's size and nothing of it is lost; the count is what was stored.
TEST(Net, ReceiveLineNeverReportsMoreThanItStored)
{
    tcp_pair t;
    std::string longline(300, 'x');
    // The repeating alphabet replaces the filler, so a character lost, doubled or swapped at the
    // split would show up in the comparison.
    for (size_t i = 0; i < longline.size(); i++)
        longline[i] = char('a' + i % 26);
    t.send("GET / HTTP/1.0\r\n" + longline + "\r\n" + std::string(255, 'y') + "\r\nlast");
    char buf[256];
    bool whole = false;
    EXPECT_EQ(net_receive_line(t.c, buf, sizeof buf, 1000, &whole), 14);
    EXPECT_STREQ(buf, "GET / HTTP/1.0");
    EXPECT_TRUE(whole);
    int n = net_receive_line(t.c, buf, sizeof buf, 1000, &whole);
    // One of the 256 bytes is needed for the terminating zero, so the 300 characters arrive as 255
    // and then 45. The flag is true only for the piece that reaches the line's end.
    EXPECT_EQ(n, 255);
    EXPECT_EQ(std::string(buf), longline.substr(0, 255));
    EXPECT_FALSE(whole);
    n = net_receive_line(t.c, buf, sizeof buf, 1000, &whole);
    EXPECT_EQ(n, 45);
    EXPECT_EQ(std::string(buf), longline.substr(255));
    EXPECT_TRUE(whole);
    // A line of exactly 255 characters keeps its end: no empty line follows it.
    EXPECT_EQ(net_receive_line(t.c, buf, sizeof buf, 1000, &whole), 255);
    EXPECT_EQ(std::string(buf), std::string(255, 'y'));
    EXPECT_TRUE(whole);
    close(t.peer);
    t.peer = -1;
    // The peer closed without ending the last line: the call reports -1, yet the characters
    // received so far are in the buffer.
    EXPECT_EQ(net_receive_line(t.c, buf, sizeof buf, 1000), -1);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(net_receive_line(t.c, buf, 0, 1000), 0);
}

TEST(Net, PublicUrlTextLeavesOutUserAndPassword)
{
    // Only an '@' before the path separates the credentials, and the last such one counts, so
    // "u:p@w@host" becomes "host". The case of the scheme and an explicit port are kept.
    for (auto [in, out] : {std::pair{"http://u:p@host/a.mpg", "http://host/a.mpg"},
                           {"FTP://user@host:2121/", "FTP://host:2121/"},
                           {"http://u:p@host", "http://host"},
                           {"http://u:p@w@host/x", "http://host/x"}, // nothing of a password with an '@'
                           {"http://host/a@b:c", "http://host/a@b:c"},
                           {"/tmp/a@b:c", "/tmp/a@b:c"},
                           {"file:///x@y", "file:///x@y"},
                           {"vcd:1", "vcd:1"},
                           {"http://", "http://"}})
        EXPECT_EQ(url_public_text(in), out) << in;
    EXPECT_EQ(url_public_text(nullptr), "");
}

TEST(Net, UdpDatagramLargerThanTheBufferIsCountedNotSilentlyCut)
{
    net_connection *r = nullptr, *s = nullptr;
    uint32_t port = 0;
    ASSERT_EQ(net_udp_listen(&r, &port, nullptr), 0);
    ASSERT_EQ(net_udp_connect(&s, "127.0.0.1", port, 1000), 0);
    std::string d = pattern(300);
    ASSERT_EQ(net_send_bytes(s, d.data(), uint32_t(d.size())), 0);
    ASSERT_EQ(net_send_bytes(s, "", 0), 0);
    char buf[100];
    EXPECT_EQ(net_receive_bytes(r, buf, sizeof buf, 1000), 100);
    // Of the 300 bytes sent, 100 fit in the buffer and the other 200 are added to the connection's
    // truncated counter.
    EXPECT_EQ(r->truncated, 200u);
    EXPECT_EQ(std::string(buf, 100), d.substr(0, 100));
    net_close(r);
    net_close(s);
}

// The port handler's reads, called through its operations.
TEST(PortHandler, UdpNeedsRoomForADatagramTcpDoesNot)
{
    player p;
    sih_handler *h = sih_get_handler_from_id(p.z, SIH_ID_PORT);
    ASSERT_NE(h, nullptr);
    // The handler must be initialised first, since the opens below pass its instance.
    ASSERT_EQ(sih_handler_init(p.z, h, ""), 0);
    uint16_t port = free_port(SOCK_DGRAM);
    void *udp = nullptr;
    ASSERT_EQ(h->api.SIH_open_url(h->instance, ("udp:" + std::to_string(port)).c_str(), &udp), 0);
    char buf[2000];
    uint32_t n = 99;
    // Nothing has been sent yet, so this refusal depends on the buffer's size alone. The larger
    // buffer in the next read gets past that check and finds nothing waiting.
    EXPECT_EQ(h->api.SIH_read(udp, buf, 1315, &n), SIH_READ_NO_ROOM);
    // Nothing waiting (an empty datagram, or one dropped after it was announced) is no end.
    EXPECT_EQ(h->api.SIH_read(udp, buf, sizeof buf, &n), SIH_READ_WOULD_BLOCK);
    h->api.SIH_close(udp);

    std::string bytes = pattern(5000);
    tcp_peer peer(bytes);
    void *tcp = nullptr;
    ASSERT_EQ(h->api.SIH_open_url(h->instance, ("TCP://127.0.0.1:" + std::to_string(peer.port)).c_str(), &tcp), 0);
    std::string got;
    // At 10 bytes a read, 5000 bytes need at least 500 successful reads. The limit of 2000 leaves
    // room for rounds that find nothing, and makes a stalled peer fail the test instead of hanging
    // it.
    for (int i = 0; i < 2000 && got.size() < bytes.size(); i++) {
        int r = h->api.SIH_read(tcp, buf, 10, &n);
        if (r == SIH_READ_WOULD_BLOCK) {
            usleep(1000);
            continue;
        }
        ASSERT_EQ(r, 0);
        ASSERT_LE(n, 10u);
        got.append(buf, n);
    }
    EXPECT_EQ(got, bytes);
    // Once the data has been taken, the end of the TCP stream is status 0, not
    // SIH_READ_WOULD_BLOCK.
    EXPECT_EQ(h->api.SIH_read(tcp, buf, sizeof buf, &n), 0);
    h->api.SIH_close(tcp);
}

// What opening a URL answers, and which handler takes it.
struct open_case {
    std::string url;
    int status;
};

class OpenStatus : public testing::TestWithParam<open_case> {};

TEST_P(OpenStatus, AnswersTheHandlersStatus)
{
    player p;
    int32_t id = -1;
    EXPECT_EQ(open_stream_url(p.z, GetParam().url.c_str(), &id), GetParam().status);
    // A failed open must not leave a stream buffer attached to the player.
    EXPECT_EQ(p->sib, nullptr);
}

// EINVAL marks text that cannot be used, such as a descriptor number too large for 32 bits or a
// port with trailing letters. Well-formed URLs get the system's reason instead: "fd:1000" names a
// descriptor that is not open and gives EBADF, and a directory gives EISDIR.
INSTANTIATE_TEST_SUITE_P(
    All, OpenStatus,
    testing::Values(open_case{"/nonexistent/a.mpg", ENOENT}, open_case{"file:/nonexistent", ENOENT},
                    open_case{"/tmp", EISDIR}, open_case{"FILE:/tmp", EISDIR}, open_case{"fd:", EINVAL},
                    open_case{"fd:x", EINVAL}, open_case{"fd:99999999999", EINVAL}, open_case{"fd:1000", EBADF},
                    open_case{"udp:", EINVAL}, open_case{"udp:0", EINVAL}, open_case{"udp:99999", EINVAL},
                    open_case{"tcp:127.0.0.1:80", EINVAL}, open_case{"tcp://127.0.0.1", EINVAL},
                    open_case{"tcp://127.0.0.1:80abc", EINVAL}, open_case{"tcp://127.0.0.1:", EINVAL},
                    open_case{"udp:8888x", EINVAL},
                    open_case{"tcp://" + std::string(1100, 'h') + ":80", EINVAL},
                    open_case{"tcp://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM)), SK_ERR_CONNECTION_REFUSED}),
    [](const testing::TestParamInfo<open_case> &i) { return "Case" + std::to_string(i.index); });

TEST(Open, PlainNamesEndAtTheFileHandlerAndPortsAtThePortHandler)
{
    player p;
    int32_t id = -1;
    ASSERT_EQ(open_stream_url(p.z, write_file("plain", "abc").c_str(), &id), 0);
    EXPECT_EQ(id, SIH_ID_FILE);
    uint16_t port = free_port(SOCK_DGRAM);
    // This open follows without a close_stream, so it also covers opening while another stream is
    // open. The capitals check that the prefix is matched regardless of case.
    ASSERT_EQ(open_stream_url(p.z, ("UDP:" + std::to_string(port)).c_str(), &id), 0);
    EXPECT_EQ(id, SIH_ID_PORT);
}

TEST(Open, ATerminalIsRefused)
{
    // A pseudo-terminal pair supplies a terminal even where the tests run without one. O_NOCTTY
    // keeps it from becoming the controlling terminal, and grantpt and unlockpt must come before
    // the slave side is opened.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    player p;
    int32_t id;
    // The descriptor is open and valid, so EINVAL here comes from its being a terminal; a
    // descriptor that is not open would give EBADF.
    EXPECT_EQ(open_stream_url(p.z, ("fd:" + std::to_string(slave)).c_str(), &id), EINVAL);
    close(slave);
    close(master);
}
