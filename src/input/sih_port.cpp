// The port handler (id 252): reads a TCP connection it opens to a host
// ("tcp://host:port"), or the datagrams that arrive on a UDP port ("udp:port").
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

#include "input/net.h"
#include "input/sih.h"
#include "input/sih_stream.h"

namespace {

// Carries live network data into the player through the handler table that port_register hands
// out. Opening parses the URL into a zeroed port_stream, reads the socket settings from the
// environment, then connects or starts listening and keeps the resulting descriptor for the caller
// to wait on. Reads then ask the connection for bytes without waiting and turn its results into
// the handler's codes for data, end of stream, no room and nothing yet. The instance must outlive
// its streams, because each stream logs through the services the instance points to.
enum port_kind : uint32_t { PORT_UDP = 0, PORT_TCP = 1 };

// Allocated by port_open_url and freed by port_close. The descriptor in fd is a copy of the one
// inside connection, so it is given up through net_close and must not be closed separately.
struct port_stream {
    sih_instance *instance;
    int32_t fd;
    uint32_t kind;
    char host[1024];
    uint32_t port;
    uint8_t local_address[4];
    net_connection *connection;
    uint32_t max_udp_packet_size;
};

// A decimal variable, or the default when it is not set.
long env_decimal(const char *name, long fallback)
{
    const char *s = getenv(name);
    if (!s)
        return fallback;
    // Text that does not start with a number yields 0, not the fallback; the callers decide what 0
    // means for their setting.
    long v = strtol(s, nullptr, 10);
    // The clamp lets callers narrow the result to int without changing it: where long has 64 bits,
    // "3000000000" comes back as 2147483647.
    return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v;
}

int port_probe(input_services *, const char *url)
{
    // Only the scheme is looked at. "tcp:host:80" is claimed here, yet parse_port_url refuses it
    // later with EINVAL because it wants the two slashes.
    return strncasecmp(url, "tcp:", 4) == 0 || strncasecmp(url, "udp:", 4) == 0 ? 0 : EINVAL;
}

int port_init(input_services *services, const char *init, void **instance)
{
    // Matched by the net_stop in port_free, which runs after the instance has been freed.
    net_init();
    int st = sih_instance_init(services, init, instance);
    return st == 0 ? 0 : SK_ERR_NO_MEMORY;
}

int port_free(void *instance)
{
    sih_instance_free(instance);
    net_stop();
    return 0;
}

// The URL into the record: 0 or EINVAL.
int parse_port_url(port_stream *s, const char *url)
{
    if (strncasecmp(url, "tcp://", 6) == 0) {
        const char *host = url + 6;
        // The first colon ends the host, so everything after it has to be accepted by
        // net_parse_port as the port.
        const char *colon = strchr(host, ':');
        if (!colon)
            return EINVAL;
        size_t n = size_t(colon - host);
        // Equality is refused as well, which keeps one byte for the terminator: the longest host
        // is 1023 characters.
        if (n >= sizeof s->host)
            return EINVAL;
        memcpy(s->host, host, n);
        s->host[n] = '\0';
        if (!net_parse_port(colon + 1, &s->port))
            return EINVAL;
        s->kind = PORT_TCP;
    } else if (strncasecmp(url, "udp:", 4) == 0) {
        if (!net_parse_port(url + 4, &s->port))
            return EINVAL;
        s->kind = PORT_UDP;
    } else {
        return EINVAL;
    }
    return 0;
}

int port_open_url(void *instance, const char *url, void **out)
{
    auto *inst = static_cast<sih_instance *>(instance);
    msg_context *msg = inst->services->msg;
    auto *s = static_cast<port_stream *>(calloc(1, sizeof(port_stream)));
    if (!s)
        return SK_ERR_NO_MEMORY;
    s->instance = inst;
    // Parsing comes before any socket exists, so a bad URL needs nothing undone but the record.
    if (int st = parse_port_url(s, url); st != 0) {
        free(s);
        return st;
    }
    s->max_udp_packet_size = port_max_udp_packet_size();
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "PORT: setting max_udp_packet_size to %u", s->max_udp_packet_size);
    long timeout = env_decimal("SKPLAY_SOCKET_TIMEOUT", 0);
    // The limit keeps the later conversion to milliseconds within int32_t: 2147483 seconds become
    // 2147483000, while one second more would overflow. Values outside the range count as 0, the
    // same as an unset variable.
    if (timeout < 0 || timeout > INT_MAX / 1000)
        timeout = 0;
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "PORT: setting socket timeout to %lu sec", static_cast<unsigned long>(timeout));
    long buffer_size = env_decimal("SKPLAY_SOCKET_BUFFER_SIZE", 65536);
    // Zero also covers a variable that holds no number, so such text is reported and replaced by
    // the default too.
    if (buffer_size <= 0) {
        MSG_LOG(msg, SIH_ERR, MSG_LEVEL_ERROR,
                "PORT: illegal socket buffer size: %d bytes (env variable SKPLAY_SOCKET_BUFFER_SIZE), using default (%u)",
                int(buffer_size), 65536u);
        buffer_size = 65536;
    }
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "PORT: setting socket buffer size to %u bytes", unsigned(buffer_size));

    int st;
    if (s->kind == PORT_UDP) {
        MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "PORT: udp: listening on port %u", s->port);
        st = net_udp_listen(&s->connection, &s->port, s->local_address);
    } else {
        MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "PORT: tcp: connecting to \"%s\" on port %u", s->host, s->port);
        st = net_tcp_connect(&s->connection, s->host, s->port, int32_t(timeout * 1000));
    }
    if (st != 0) {
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, st, "PORT: cannot open %s", url);
        free(s);
        return st;
    }
    // The descriptor exists only once the connection is open, so the buffer option has to be set
    // after this call.
    net_get_private_data(s->connection, &s->fd);
    int rcvbuf = int(buffer_size);
    // A refused buffer size is only logged; the stream opens and works with the size the system
    // already gave it.
    if (setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, sih_errno(), "PORT: cannot set socket buffer size");
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "PORT: connection successfull, will listen on fd = %d", s->fd);
    *out = s;
    return 0;
}

int port_close(void *stream)
{
    auto *s = static_cast<port_stream *>(stream);
    net_close(s->connection);
    memset(s, 0, sizeof *s);
    free(s);
    return 0;
}

int port_fd(void *stream, int32_t *fd)
{
    *fd = static_cast<port_stream *>(stream)->fd;
    return 0;
}

int port_read(void *stream, void *buffer, uint32_t size, uint32_t *count)
{
    auto *s = static_cast<port_stream *>(stream);
    // Datagrams are never split: the caller retries with an empty buffer.
    if (s->kind == PORT_UDP && size < s->max_udp_packet_size)
        return SIH_READ_NO_ROOM;
    int r = net_receive_bytes(s->connection, buffer, size, 0);
    if (r > 0) {
        *count = uint32_t(r);
        // The part that fitted is still delivered as a successful read; the log line is the only
        // trace of the lost bytes.
        if (s->connection->truncated)
            MSG_LOG_STATUS(s->instance->services->msg, SIH_ERR, MSG_LEVEL_ERROR, EMSGSIZE,
                           "PORT: udp: datagram larger than %u bytes, %u bytes lost", size, s->connection->truncated);
        return 0;
    }
    // A peer that closed the connection is a normal end, reported as success with a count of 0.
    if (r == SK_ERR_SOCKET_CLOSED) {
        *count = 0;
        return 0;
    }
    // Nothing waits after all (an empty datagram, or one dropped after it was announced).
    if (r == SK_ERR_TIMEOUT)
        return SIH_READ_WOULD_BLOCK;
    return r;
}

} // namespace

// Read from the environment at each call, but an open stream keeps the value it stored. port_read
// demands at least this much room before it takes a datagram, so with the default a buffer of 1315
// bytes is turned away and one of 1316 is accepted.
uint32_t port_max_udp_packet_size()
{
    return uint32_t(env_decimal("SKPLAY_SOCKET_UDP_MAX_SIZE", 1316));
}

// Neither source has a position or a length, so seek and size stay null.
constexpr sih_api port_api = {
    .version = SIH_API_VERSION,
    .SIH_probe = port_probe,
    .SIH_init = port_init,
    .SIH_free = port_free,
    .SIH_open_url = port_open_url,
    .SIH_close = port_close,
    .SIH_fd = port_fd,
    .SIH_read = port_read,
    .SIH_seek = nullptr,
    .SIH_cntl = nullptr,
    .SIH_size = nullptr,
    .SIH_packet_info = nullptr,
    .SIH_notify_free = nullptr,
    .SIH_notify_rate = nullptr,
};

extern "C" uint32_t port_register(sih_api *api, uint32_t version)
{
    // On a version mismatch the caller's table is left untouched; the returned version is how the
    // caller can tell.
    if (version == SIH_API_VERSION)
        *api = port_api;
    return SIH_API_VERSION;
}
