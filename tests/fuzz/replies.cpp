// Fuzz target of the network handler's reply readers. The input's first byte chooses the reader
// (even: an HTTP reply's status line and headers, odd: one FTP reply); the rest is what the
// server sent, on a connection that the server then closes. Whatever the reader accepts must be
// a reply it can describe.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "input/sih_http_ftp.h"
#include "skplay/msg.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "replies fuzz: %s\n", what);
    abort();
}

void ignore_debug(void *, int, int, const char *, const char *) {}

void check_http(int st, const http_reply &reply, const std::string &location)
{
    if (st != 0 && st != HTTP_FOLLOW && st != -1 && st != SK_ERR_INVALID_HTTP_REPLY && st != SK_ERR_HTTP_ERROR_REPLY &&
        st != SK_ERR_HTTP_ERROR)
        fail("an HTTP reply read with an unexpected status");
    if (reply.code < 0 || reply.code > 999 || reply.length < -1 || reply.range_start < -1)
        fail("an HTTP reply described with a code, length or range out of range");
    if (st == HTTP_FOLLOW && location.find_first_of("\r\n") != std::string::npos)
        fail("a redirect to a location with a line break");
}

void check_ftp(int st, const char *line)
{
    if (st != 0 && st != -1 && st != SK_ERR_INVALID_FTP_REPLY)
        fail("an FTP reply read with an unexpected status");
    if (st == 0 && !memchr(line, '\0', REPLY_LINE_SIZE))
        fail("an FTP reply's last line left without its end");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("no socket pair");
    // The whole reply is in the socket's buffer before the reader starts, then the end.
    if (size > 1 && write(fds[1], data + 1, size - 1) != ssize_t(size - 1))
        fail("the reply does not fit the socket's buffer");
    close(fds[1]);

    net_connection c{};
    c.fd = fds[0];
    c.type = NET_TCP;
    if (data[0] % 2 == 0) {
        notice_record n{nullptr, nullptr, ignore_debug, nullptr};
        http_reply reply{};
        std::string location;
        int st = http_read_reply(&c, &reply, &location, &n);
        check_http(st, reply, location);
    } else {
        static char line[REPLY_LINE_SIZE];
        int st = ftp_read_reply(&c, line);
        check_ftp(st, line);
    }
    close(fds[0]);
    return 0;
}
