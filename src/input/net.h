// URLs and IPv4 sockets for the network input handlers. Every operation answers a status
// code of msg.h; time-outs are in milliseconds.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "input/url_text.h"

enum url_scheme : int32_t { URL_UNKNOWN = 0, URL_FILE = 1, URL_HTTP = 2, URL_FTP = 3, URL_UDP = 4, URL_TCP = 5 };

// Password of anonymous FTP logins.
constexpr const char *NET_FTP_ANONYMOUS_PASSWORD = "skplay@localhost";

// scheme://[user[:password]@]host[:port][/path]; the caller provides the record zero-filled.
struct url {
    char *text; // copy of the whole URL
    int32_t scheme;
    char *user;
    char *password;
    char *host;
    int32_t port;
    char *path; // for network schemes it begins with '/'
};

int url_new(url *u, const char *text);
// A port number as a URL gives it: digits only (no sign, nothing after them), 1 to 65535.
bool net_parse_port(const char *text, uint32_t *port);
void url_delete(url *u);

enum net_type : uint32_t { NET_TCP = 0, NET_UDP = 1 };

struct net_connection {
    int32_t fd;
    uint32_t port;      // local port
    uint8_t address[4]; // local IPv4 address, first octet first
    uint32_t type;      // NET_TCP or NET_UDP
    sockaddr_in peer;   // destination of a UDP connection's sends
    void *client_data;
    uint32_t truncated; // bytes of the last datagram that did not fit the buffer
};

int net_init();
int net_stop();
// Resolves a host: a whole numeric IPv4 address is taken as it is, anything else is
// looked up, bounded by the time-out when it is > 0.
int net_resolve_address(const char *host, uint32_t port, sockaddr_in *addr, int32_t timeout);
int net_tcp_connect(net_connection **c, const char *host, uint32_t port, int32_t timeout);
int net_udp_connect(net_connection **c, const char *host, uint32_t port, int32_t timeout);
int net_tcp_listen(net_connection **c, uint32_t *port, uint8_t *address);
int net_udp_listen(net_connection **c, uint32_t *port, uint8_t *address);
int net_tcp_accept(net_connection **c, net_connection *listening, uint32_t *port, uint8_t *address,
                   int32_t timeout);
int net_info(net_connection *c, uint32_t *port, uint8_t *address);
// The IPv4 address of the connection's peer: 0, or -1.
int net_peer_address(net_connection *c, uint8_t *address);
int net_get_private_data(net_connection *c, int32_t *fd);
int net_set_client_data(net_connection *c, void *data);
void *net_get_client_data(net_connection *c);
int net_send_bytes(net_connection *c, const void *data, uint32_t size);
int net_send_string(net_connection *c, const char *text);
// Bytes received (> 0) or a status; time-out < 0 waits without limit, 0 only looks.
// An empty datagram is no data; a datagram larger than the buffer is cut to it and the
// lost bytes are counted in `truncated`.
int net_receive_bytes(net_connection *c, void *buffer, uint32_t size, int32_t timeout);
// One line without its CR and LF, NUL-terminated; the length stored, or -1. A line longer
// than size - 1 characters is split: the rest stays for the next call, and whole (when
// given) says whether the line ended in the buffer.
int net_receive_line(net_connection *c, char *buffer, uint32_t size, int32_t timeout, bool *whole = nullptr);
int net_close(net_connection *c);
