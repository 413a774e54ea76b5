// URL parsing and the IPv4 socket layer under the network input handlers.
#include "input/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "skplay/msg.h"

// ---------------------------------------------------------------------------
// URLs

namespace {

// The prefix includes the colon, so "httpx:" does not pass for "http:". The port is the default
// for a URL that names none, and 0 for files, which have no use for one.
struct scheme_entry {
    const char *prefix;
    int32_t scheme;
    int32_t port;
};

constexpr scheme_entry schemes[] = {
    {"file:", URL_FILE, 0}, {"http:", URL_HTTP, 80}, {"ftp:", URL_FTP, 21},
    {"udp:", URL_UDP, 8888}, {"tcp:", URL_TCP, 23},
};

// The copy comes from malloc because url_delete releases it with free. An n of 0 gives an empty
// string, not null; null means that memory ran out.
char *dup_range(const char *from, size_t n)
{
    char *s = static_cast<char *>(malloc(n + 1));
    if (s) {
        memcpy(s, from, n);
        s[n] = '\0';
    }
    return s;
}

char *dup_text(const char *s)
{
    return dup_range(s, strlen(s));
}

int parse_url(url *u, const char *text)
{
    u->text = dup_text(text);
    if (!u->text)
        return SK_ERR_NO_MEMORY;
    const char *colon = strchr(text, ':');
    // No scheme, or a one-letter prefix such as a drive letter.
    if (!colon || colon - text < 2) {
        u->scheme = URL_FILE;
        u->path = dup_text(text);
        return u->path ? 0 : SK_ERR_NO_MEMORY;
    }
    const scheme_entry *found = nullptr;
    for (const auto &e : schemes)
        if (strncasecmp(text, e.prefix, strlen(e.prefix)) == 0)
            found = &e;
    if (!found) {
        u->scheme = URL_UNKNOWN;
        return SK_ERR_UNSUPPORTED_URL_SCHEME;
    }
    u->scheme = found->scheme;
    u->port = found->port;
    const char *rest = colon + 1;
    if (u->scheme == URL_FILE) {
        if (strncmp(rest, "//", 2) == 0)
            rest += 2;
        u->path = dup_text(rest);
        return u->path ? 0 : SK_ERR_NO_MEMORY;
    }
    if (strncmp(rest, "//", 2) != 0)
        return SK_ERR_INVALID_URL_SYNTAX;
    const char *authority = rest + 2;
    const char *slash = strchr(authority, '/');
    const char *auth_end = slash ? slash : authority + strlen(authority);
    // The path keeps its leading slash, and a URL that ends after the authority gets "/".
    u->path = slash ? dup_text(slash) : dup_text("/");
    if (!u->path)
        return SK_ERR_NO_MEMORY;

    const char *host = authority;
    // The searches stop at the end of the authority, so an '@' or ':' in the path is not taken for
    // a login or port.
    const char *at = static_cast<const char *>(memchr(authority, '@', size_t(auth_end - authority)));
    if (at) {
        // Only a colon before the '@' starts a password. "bob@host" leaves the password null,
        // while "bob:@host" makes it an empty string.
        const char *pc = static_cast<const char *>(memchr(authority, ':', size_t(at - authority)));
        u->user = dup_range(authority, size_t((pc ? pc : at) - authority));
        if (!u->user)
            return SK_ERR_NO_MEMORY;
        if (pc) {
            u->password = dup_range(pc + 1, size_t(at - pc - 1));
            if (!u->password)
                return SK_ERR_NO_MEMORY;
        }
        host = at + 1;
    }
    // The search starts at the host, past any login, so a password's colon is not mistaken for the
    // one before the port.
    const char *pc = static_cast<const char *>(memchr(host, ':', size_t(auth_end - host)));
    u->host = dup_range(host, size_t((pc ? pc : auth_end) - host));
    if (!u->host)
        return SK_ERR_NO_MEMORY;
    if (pc) {
        uint32_t port = 0;
        // net_parse_port needs terminated text, hence the temporary string. An empty port, as in
        // "host:", is a syntax error.
        if (!net_parse_port(std::string(pc + 1, auth_end).c_str(), &port))
            return SK_ERR_INVALID_URL_SYNTAX;
        u->port = int32_t(port);
    }
    if (!*u->host)
        return SK_ERR_INVALID_URL_SYNTAX;
    // User and password are filled in separately: a URL with only a user still gets the default
    // password.
    if (u->scheme == URL_FTP) {
        if (!u->user && !(u->user = dup_text("anonymous")))
            return SK_ERR_NO_MEMORY;
        if (!u->password && !(u->password = dup_text(NET_FTP_ANONYMOUS_PASSWORD)))
            return SK_ERR_NO_MEMORY;
    }
    return 0;
}

} // namespace

bool net_parse_port(const char *text, uint32_t *port)
{
    // Digits only, so that "80abc" is no port 80.
    unsigned long v = 0;
    const char *p = text;
    // Stopping once v passes 65535 keeps long numbers from overflowing. "70000" ends at 70000 and
    // fails the range check; "9999999999" stops at 99999 with digits left over.
    for (; *p >= '0' && *p <= '9' && v <= 65535; p++)
        v = v * 10 + unsigned(*p - '0');
    // Refuses empty text, anything after the digits, zero and values over 65535; *port is then
    // left untouched.
    if (p == text || *p != '\0' || v == 0 || v > 65535)
        return false;
    *port = uint32_t(v);
    return true;
}

int url_new(url *u, const char *text)
{
    *u = url{};
    int st = parse_url(u, text);
    if (st != 0) {
        // After a failure the texts are freed and null, but the scheme still tells the caller what
        // was recognised, such as URL_UNKNOWN.
        int32_t scheme = u->scheme;
        url_delete(u);
        u->scheme = scheme;
    }
    return st;
}

// The pointers are set to null after the free, so a second call does no harm. Scheme and port stay
// as they are.
void url_delete(url *u)
{
    for (char **p : {&u->text, &u->user, &u->password, &u->host, &u->path}) {
        free(*p);
        *p = nullptr;
    }
}

std::string url_public_text(const char *text)
{
    std::string s = text ? text : "";
    // Only scheme://authority URLs carry credentials; the authority ends at the first '/'.
    size_t colon = s.find(':');
    if (colon == std::string::npos || s.compare(colon, 3, "://") != 0)
        return s;
    size_t authority = colon + 3;
    size_t end = s.find('/', authority);
    if (end == std::string::npos)
        end = s.size();
    // The last '@' of the authority: nothing of a password that holds one is left.
    size_t at = s.rfind('@', end - 1);
    if (at != std::string::npos && at >= authority)
        s.erase(authority, at - authority + 1);
    return s;
}

// ---------------------------------------------------------------------------
// Sockets

namespace {

// A look-up that may outlive its caller when it takes too long.
struct lookup_job {
    // Guards done, found and address. The host is set before the look-up starts and only read
    // afterwards.
    std::mutex m;
    std::condition_variable done_cond;
    bool done = false;
    bool found = false;
    in_addr address{};
    std::string host;
};

void run_lookup(lookup_job &job)
{
    addrinfo hints{};
    // The sockets here are IPv4, so only such addresses are asked for; the first one found is
    // used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    bool found = false;
    in_addr a{};
    if (getaddrinfo(job.host.c_str(), nullptr, &hints, &res) == 0 && res) {
        for (addrinfo *r = res; r; r = r->ai_next) {
            if (r->ai_family == AF_INET && r->ai_addrlen >= sizeof(sockaddr_in)) {
                a = reinterpret_cast<sockaddr_in *>(r->ai_addr)->sin_addr;
                found = true;
                break;
            }
        }
        freeaddrinfo(res);
    }
    // The result was gathered in local variables, so the lock is held only to publish it and not
    // during getaddrinfo, which can block for long.
    std::lock_guard<std::mutex> lock(job.m);
    job.found = found;
    job.address = a;
    job.done = true;
    job.done_cond.notify_all();
}

// Looks a host name up; with a time-out > 0 the caller waits at most that long.
bool lookup_host(const char *host, in_addr *out, int32_t timeout)
{
    // Shared with the detached thread: the job lives until both sides have let go of it, even when
    // the caller gives up first.
    auto job = std::make_shared<lookup_job>();
    job->host = host;
    if (timeout <= 0) {
        run_lookup(*job);
    } else {
        // A new thread inherits its creator's signal mask. With all signals blocked around the
        // creation, the program's signals are not handled on the look-up thread; the caller's own
        // mask is put back straight after.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            std::thread([job] { run_lookup(*job); }).detach();
        } catch (const std::system_error &) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            // No thread could be started, so the look-up runs in the caller instead.
            run_lookup(*job);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    std::unique_lock<std::mutex> lock(job->m);
    // After a look-up in the caller done is already true, so this returns at once even with a
    // time-out of zero.
    if (!job->done_cond.wait_for(lock, std::chrono::milliseconds(timeout > 0 ? timeout : 0),
                                 [&] { return job->done; }))
        return false;
    *out = job->address;
    return job->found;
}

// Negative time-outs wait without limit and zero only looks. The result is poll's: positive when
// ready, 0 on time-out, negative on error.
int poll_one(int fd, short events, int32_t timeout)
{
    pollfd p{fd, events, 0};
    return poll(&p, 1, timeout < 0 ? -1 : timeout);
}

net_connection *new_connection(uint32_t type)
{
    auto *c = static_cast<net_connection *>(calloc(1, sizeof(net_connection)));
    if (c) {
        // Zero is a valid descriptor, so -1 marks "no socket yet"; release closes anything from 0
        // up.
        c->fd = -1;
        c->type = type;
    }
    return c;
}

// Also serves the error paths where the socket was never opened.
void release(net_connection *c)
{
    if (c->fd >= 0)
        close(c->fd);
    free(c);
}

// Local port and address of the socket into the record and the outs.
int store_local(net_connection *c, uint32_t *port, uint8_t *address)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (getsockname(c->fd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
        return -1;
    // The port is kept in host byte order, the address as four bytes in network order.
    c->port = ntohs(a.sin_port);
    memcpy(c->address, &a.sin_addr, 4);
    if (port)
        *port = c->port;
    if (address)
        memcpy(address, c->address, 4);
    return 0;
}

// connect with an optional bound: the socket is non-blocking while it waits.
int bounded_connect(int fd, const sockaddr_in *to, int32_t timeout)
{
    // Kept so that the socket can be put back exactly as it came.
    int flags = fcntl(fd, F_GETFL);
    if (timeout > 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(to), sizeof *to);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) {
        // The connection goes on in the background: wait for its outcome.
        int p;
        // Without a bound, a signal just restarts the wait. With one, EINTR ends it and
        // net_tcp_connect reports a time-out, so signals cannot stretch the wait.
        do
            p = poll_one(fd, POLLOUT, timeout > 0 ? timeout : -1);
        while (p < 0 && errno == EINTR && timeout <= 0);
        if (p == 0) {
            err = ETIMEDOUT;
        } else if (p < 0) {
            err = errno;
        } else {
            // A socket also becomes writable when the connection failed. SO_ERROR holds the real
            // outcome: 0, or an error such as ECONNREFUSED.
            socklen_t n = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0)
                err = errno;
        }
    }
    if (timeout > 0)
        fcntl(fd, F_SETFL, flags);
    return err;
}

// *port goes both ways: 0 lets the system choose a port, and store_local writes back the one in
// use. On failure the socket is closed and *out stays null.
int listen_on(net_connection **out, uint32_t type, uint32_t *port, uint8_t *address)
{
    *out = nullptr;
    net_connection *c = new_connection(type);
    if (!c)
        return SK_ERR_NO_MEMORY;
    c->fd = socket(AF_INET, (type == NET_TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        release(c);
        return SK_ERR_SOCKET_FAILED;
    }
    if (type == NET_TCP) {
        // Allows a restarted program to bind its port while old connections on it are still in
        // TIME_WAIT.
        int one = 1;
        setsockopt(c->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(*port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(c->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        release(c);
        return SK_ERR_BIND_FAILED;
    }
    if (type == NET_TCP && listen(c->fd, 1) != 0) {
        release(c);
        return SK_ERR_LISTEN_FAILED;
    }
    if (store_local(c, port, address) != 0) {
        release(c);
        return -1;
    }
    *out = c;
    return 0;
}

} // namespace

int net_init()
{
    return 0;
}

int net_stop()
{
    return 0;
}

int net_resolve_address(const char *host, uint32_t port, sockaddr_in *addr, int32_t timeout)
{
    if (!host || !*host)
        return SK_ERR_HOST_UNKNOWN;
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_port = htons(uint16_t(port));
    // A numeric address is converted directly, without a look-up or a wait.
    if (inet_pton(AF_INET, host, &addr->sin_addr) == 1)
        return 0;
    return lookup_host(host, &addr->sin_addr, timeout) ? 0 : SK_ERR_HOST_UNKNOWN;
}

// The time-out applies to the look-up and to the connect separately, so a value of 3000 can take
// about 6000 ms in all.
int net_tcp_connect(net_connection **out, const char *host, uint32_t port, int32_t timeout)
{
    *out = nullptr;
    sockaddr_in to;
    if (net_resolve_address(host, port, &to, timeout) != 0)
        return SK_ERR_HOST_UNKNOWN;
    net_connection *c = new_connection(NET_TCP);
    if (!c)
        return SK_ERR_NO_MEMORY;
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        release(c);
        return SK_ERR_SOCKET_FAILED;
    }
    int err = bounded_connect(c->fd, &to, timeout);
    if (err != 0) {
        release(c);
        // EINTR comes from a bounded wait that a signal cut short and counts as a time-out.
        if (err == ETIMEDOUT || err == EINTR)
            return SK_ERR_CONNECTION_TIMED_OUT;
        return err == ECONNREFUSED ? SK_ERR_CONNECTION_REFUSED : SK_ERR_CONNECTION_FAILED;
    }
    // The local address is only a record here: if it cannot be read, the connection still stands,
    // with the fields left at zero.
    store_local(c, nullptr, nullptr);
    *out = c;
    return 0;
}

int net_udp_connect(net_connection **out, const char *host, uint32_t port, int32_t timeout)
{
    *out = nullptr;
    net_connection *c = new_connection(NET_UDP);
    if (!c)
        return SK_ERR_NO_MEMORY;
    // No connect call follows for UDP. The peer is stored in the record, and net_send_bytes passes
    // it to sendto with each datagram.
    if (net_resolve_address(host, port, &c->peer, timeout) != 0) {
        release(c);
        return SK_ERR_HOST_UNKNOWN;
    }
    c->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        release(c);
        return SK_ERR_SOCKET_FAILED;
    }
    *out = c;
    return 0;
}

int net_tcp_listen(net_connection **c, uint32_t *port, uint8_t *address)
{
    return listen_on(c, NET_TCP, port, address);
}

int net_udp_listen(net_connection **c, uint32_t *port, uint8_t *address)
{
    return listen_on(c, NET_UDP, port, address);
}

int net_tcp_accept(net_connection **out, net_connection *listening, uint32_t *port, uint8_t *address,
                   int32_t timeout)
{
    *out = nullptr;
    net_connection *c = new_connection(NET_TCP);
    if (!c)
        return SK_ERR_NO_MEMORY;
    // Without a positive time-out, accept4 itself does the waiting.
    if (timeout > 0) {
        int p = poll_one(listening->fd, POLLIN, timeout);
        if (p <= 0) {
            release(c);
            return p == 0 || errno == EINTR ? SK_ERR_TIMEOUT : SK_ERR_ACCEPT_FAILED;
        }
    }
    c->fd = accept4(listening->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c->fd < 0) {
        // Saved before release, whose calls may change errno.
        int e = errno;
        release(c);
        return e == EINTR ? SK_ERR_TIMEOUT : SK_ERR_ACCEPT_FAILED;
    }
    if (store_local(c, port, address) != 0) {
        release(c);
        return -1;
    }
    *out = c;
    return 0;
}

int net_info(net_connection *c, uint32_t *port, uint8_t *address)
{
    return store_local(c, port, address);
}

// Gives -1 for a null connection or a socket without a connected peer, such as one from
// net_udp_connect.
int net_peer_address(net_connection *c, uint8_t *address)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (!c || getpeername(c->fd, reinterpret_cast<sockaddr *>(&a), &n) != 0 || a.sin_family != AF_INET)
        return -1;
    memcpy(address, &a.sin_addr, 4);
    return 0;
}

// The descriptor still belongs to the connection, and net_close closes it; callers must not close
// it themselves.
int net_get_private_data(net_connection *c, int32_t *fd)
{
    if (!c)
        return -1;
    *fd = c->fd;
    return 0;
}

int net_set_client_data(net_connection *c, void *data)
{
    if (!c)
        return -1;
    // Only the pointer is stored. release does not free what it points to, so that stays the
    // caller's job.
    c->client_data = data;
    return 0;
}

void *net_get_client_data(net_connection *c)
{
    return c ? c->client_data : nullptr;
}

int net_send_bytes(net_connection *c, const void *data, uint32_t size)
{
    auto *p = static_cast<const uint8_t *>(data);
    // TCP may take only part of the data: if 600 of 1000 bytes go out, the loop sends the other
    // 400. A size of 0 sends nothing and succeeds.
    while (size > 0) {
        ssize_t n;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would end the program by default.
        if (c->type == NET_TCP)
            n = send(c->fd, p, size, MSG_NOSIGNAL);
        else if (c->type == NET_UDP)
            n = sendto(c->fd, p, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&c->peer), sizeof c->peer);
        else
            return SK_ERR_INTERNAL;
        if (n > 0) {
            p += n;
            size -= uint32_t(n);
        } else if (n == 0) {
            return SK_ERR_SOCKET_CLOSED;
        } else if (errno != EINTR) {
            return SK_ERR_WRITE_FAILED;
        }
    }
    return 0;
}

// The terminating zero is not sent.
int net_send_string(net_connection *c, const char *text)
{
    return net_send_bytes(c, text, uint32_t(strlen(text)));
}

// Returns as soon as something arrives, so the count may be less than size. The time-out starts
// afresh each time the loop waits again.
int net_receive_bytes(net_connection *c, void *buffer, uint32_t size, int32_t timeout)
{
    if (c->type != NET_TCP && c->type != NET_UDP)
        return SK_ERR_INTERNAL;
    c->truncated = 0;
    for (;;) {
        int p = poll_one(c->fd, POLLIN, timeout);
        if (p < 0)
            return SK_ERR_SELECT_FAILED;
        if (p == 0)
            return SK_ERR_TIMEOUT;
        // Never blocks: a datagram reported readable may have been dropped (bad checksum).
        ssize_t n = c->type == NET_TCP ? recv(c->fd, buffer, size, MSG_DONTWAIT)
                                       : recvfrom(c->fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC, nullptr, nullptr);
        if (n > 0) {
            // MSG_TRUNC makes recvfrom report the datagram's full length. For 1500 bytes into a
            // buffer of 1000, truncated becomes 500 and the result is 1000.
            if (c->type == NET_UDP && uint64_t(n) > size) {
                c->truncated = uint32_t(n - ssize_t(size));
                n = ssize_t(size);
            }
            return int(n);
        }
        if (n == 0) {
            // Zero bytes from TCP mean that the peer has finished sending; UDP has no such end.
            if (c->type == NET_TCP)
                return SK_ERR_SOCKET_CLOSED;
            continue; // an empty datagram carries nothing
        }
        // The readiness was a false alarm or a signal came in between, so the loop goes back to
        // waiting.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            continue;
        return SK_ERR_READ_FAILED;
    }
}

// Reads one byte at a time, so nothing beyond the newline is taken from the socket. Returns the
// length without the line end; on a time-out, close or error it returns -1 and leaves the partial
// text terminated.
int net_receive_line(net_connection *c, char *buffer, uint32_t size, int32_t timeout, bool *whole)
{
    if (whole)
        *whole = true;
    if (size == 0)
        return 0;
    uint32_t n = 0;
    // One place is kept for the zero: a size of 4 holds three characters.
    while (n + 1 < size) {
        char ch;
        int r = net_receive_bytes(c, &ch, 1, timeout);
        if (r != 1) {
            buffer[n] = '\0';
            return -1;
        }
        if (ch == '\n')
            break;
        // Carriage returns are dropped wherever they occur, not only before the newline.
        if (ch != '\r')
            buffer[n++] = ch;
    }
    buffer[n] = '\0';
    if (n + 1 == size) {
        // The buffer is full: the line's end, when it comes next, belongs to this line.
        bool ended = false;
        char ch;
        // MSG_PEEK looks without taking, so a byte that continues a long line stays for the next
        // read. With a size of 4, "abc" and its line end count as whole; "abcd" gives "abc", sets
        // whole to false and leaves "d" in the socket.
        while (poll_one(c->fd, POLLIN, timeout) > 0 && recv(c->fd, &ch, 1, MSG_PEEK | MSG_DONTWAIT) == 1 &&
               (ch == '\r' || ch == '\n')) {
            if (recv(c->fd, &ch, 1, MSG_DONTWAIT) != 1)
                break;
            if (ch == '\n') {
                ended = true;
                break;
            }
        }
        if (whole)
            *whole = ended;
    }
    return int(n);
}

// Closes the socket and frees the record, so the pointer must not be used afterwards; null is
// accepted.
int net_close(net_connection *c)
{
    if (c)
        release(c);
    return 0;
}
