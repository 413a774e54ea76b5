// The HTTP/FTP handler (id 251). An "http://" stream is fetched with one GET, directly or
// through the proxy that SKPLAY_HTTP_PROXY_HOSTNAME and SKPLAY_HTTP_PROXY_PORT name; a seek
// asks again with a byte range. An "ftp://" stream is fetched with a login, binary mode and
// one RETR over an active data connection; it cannot seek. Two small clients do the protocol
// work and report their steps through a notice record, which the handler logs.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "input/net.h"
#include "input/sih.h"
#include "input/sih_http_ftp.h"
#include "input/sih_stream.h"

namespace {

constexpr int32_t CONNECT_TIMEOUT_MS = 10000;
constexpr int32_t HTTP_LINE_TIMEOUT_MS = 10000; // for each byte of a reply line
constexpr int32_t FTP_LINE_TIMEOUT_MS = 5000;
constexpr int32_t FTP_ACCEPT_TIMEOUT_MS = 10000;
// Header lines of one HTTP reply, or lines of one FTP reply, that are read at most.
constexpr int REPLY_MAX_LINES = 1000;
constexpr int HTTP_MAX_REDIRECTS = 10;
constexpr uint32_t HTTP_PORT = 80;

// ---------------------------------------------------------------------------
// Notices: how the clients report their steps

constexpr int NOTICE_SOURCE = 0;

void notify(const notice_record *n, int kind, const char *message, const char *reason = nullptr)
{
    n->debug(n->client, NOTICE_SOURCE, kind, message, reason);
}

void notify(const notice_record *n, int kind, const char *message, const std::string &reason)
{
    notify(n, kind, message, reason.c_str());
}

std::string host_description(const url *u)
{
    std::string host = u->host ? u->host : "";
    if (host.size() < 200)
        return "host " + host + ", port " + std::to_string(u->port);
    return "host " + host.substr(0, 200) + "...";
}

// Text that goes into a request or a command: a control character (CR or LF above all)
// would end the line early and start one of the text's own making.
bool line_safe(const char *s)
{
    for (; s && *s; s++)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f)
            return false;
    return true;
}

bool url_line_safe(const url *u)
{
    return line_safe(u->text) && line_safe(u->user) && line_safe(u->password) && line_safe(u->host) &&
           line_safe(u->path);
}

// One reply line read whole: its length; LINE_FAILED when the connection failed or timed out,
// LINE_TOO_LONG when the line does not fit the buffer.
enum : int { LINE_FAILED = -1, LINE_TOO_LONG = -2 };

int read_reply_line(net_connection *c, char *line, int32_t timeout)
{
    bool whole = true;
    int n = net_receive_line(c, line, REPLY_LINE_SIZE, timeout, &whole);
    if (n < 0)
        return LINE_FAILED;
    return whole ? n : LINE_TOO_LONG;
}

// A decimal number after optional blanks.
bool parse_decimal(const char *s, int64_t *value)
{
    while (*s == ' ' || *s == '\t')
        s++;
    if (!isdigit(static_cast<unsigned char>(*s)))
        return false;
    errno = 0;
    long long v = strtoll(s, nullptr, 10);
    if (errno == ERANGE)
        return false;
    *value = v;
    return true;
}

// A byte count as a stream size: 0 (unknown) when it does not fit.
int32_t size_of(int64_t bytes)
{
    return bytes > 0 && bytes <= INT32_MAX ? int32_t(bytes) : 0;
}

// ---------------------------------------------------------------------------
// HTTP client

struct http_proxy {
    const char *host;
    uint16_t port; // 0 counts as 80
};

// The value of a header line "name: value" (name in any case), blanks around it dropped.
bool header_value(const char *line, const char *name, std::string *value)
{
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0 || line[n] != ':')
        return false;
    const char *v = line + n + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    *value = v;
    while (!value->empty() && (value->back() == ' ' || value->back() == '\t'))
        value->pop_back();
    return true;
}

// Connects and sends the request for bytes start..end (start < 0: the whole stream).
int http_request(net_connection **out, const url *u, int32_t start, int32_t end, const http_proxy *proxy,
                 const notice_record *n)
{
    std::string where = host_description(u);
    if (!url_line_safe(u)) {
        notify(n, NOTICE_CONNECTION, "URL with control characters refused", where);
        return SK_ERR_INVALID_URL_SYNTAX;
    }
    notify(n, NOTICE_CONNECTION, "connecting", where);
    bool via_proxy = proxy && proxy->host && *proxy->host;
    const char *host = via_proxy ? proxy->host : u->host;
    uint32_t port = via_proxy ? (proxy->port ? proxy->port : HTTP_PORT) : uint32_t(u->port);
    if (int st = net_tcp_connect(out, host, port, CONNECT_TIMEOUT_MS); st != 0) {
        notify(n, NOTICE_CONNECTION, "connection failed", tonvex_error_string(st));
        return st;
    }
    notify(n, NOTICE_CONNECTION, "connected", where);
    notify(n, NOTICE_INFO, "requesting data", u->path);
    // A proxy is given the whole URL, never the user name and password in it.
    std::string target = via_proxy ? url_public_text(u->text) : u->path;
    std::string request;
    if (start < 0) {
        request = "GET " + target + " HTTP/1.0\r\nHost: " + u->host + "\r\nUser-Agent: Tonvex/1.0\r\nAccept: */*\r\n\r\n";
    } else {
        std::string range = std::to_string(start) + "-" + (end < 0 ? "" : std::to_string(end));
        notify(n, NOTICE_INFO, "limiting range to ", range);
        request = "GET " + target + " HTTP/1.1\r\nHost: " + u->host + "\r\nConnection: close\r\nRange: bytes=" + range +
                  "\r\nUser-Agent: tonvex/1.0\r\nAccept: */*\r\n\r\n";
    }
    if (int st = net_send_string(*out, request.c_str()); st != 0) {
        net_close(*out);
        *out = nullptr;
        notify(n, NOTICE_CONNECTION, "error while sending request", tonvex_error_string(st));
        return st;
    }
    return 0;
}

} // namespace

int http_read_reply(net_connection *c, http_reply *reply, std::string *location, const notice_record *n)
{
    *reply = http_reply{0, -1, -1};
    char line[REPLY_LINE_SIZE];
    int len = read_reply_line(c, line, HTTP_LINE_TIMEOUT_MS);
    if (len == LINE_FAILED)
        return -1;
    if (len == LINE_TOO_LONG)
        return SK_ERR_INVALID_HTTP_REPLY;
    // No status line at all: the stream starts at once.
    if (len == 0)
        return 0;
    notify(n, NOTICE_INFO, "got http reply", line);
    // Version, three status characters and a reason phrase of at least one word.
    char digits[3];
    int end = -1;
    sscanf(line, "%*s %c%c%c %*s%n", &digits[0], &digits[1], &digits[2], &end);
    if (end < 0)
        return SK_ERR_INVALID_HTTP_REPLY;
    auto digit = [](char ch) { return isdigit(static_cast<unsigned char>(ch)) != 0; };
    if (digit(digits[0]) && digit(digits[1]) && digit(digits[2]))
        reply->code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    bool redirects = false;
    switch (digits[0]) {
    case '1':
    case '2': break;
    case '3': redirects = true; break;
    case '4':
    case '5': notify(n, NOTICE_CONNECTION, "http request failed", line); return SK_ERR_HTTP_ERROR_REPLY;
    case '0': return SK_ERR_INVALID_HTTP_REPLY;
    default: return SK_ERR_HTTP_ERROR;
    }
    for (int lines = 0;; lines++) {
        len = read_reply_line(c, line, HTTP_LINE_TIMEOUT_MS);
        if (len == LINE_FAILED)
            return -1;
        if (len == LINE_TOO_LONG || lines == REPLY_MAX_LINES)
            return SK_ERR_INVALID_HTTP_REPLY;
        if (len == 0)
            break;
        std::string value;
        if (redirects && header_value(line, "Location", &value)) {
            std::string shown = url_public_text(value.c_str());
            notify(n, NOTICE_INFO, "http header", "Location: " + shown);
            notify(n, NOTICE_INFO, "http redirect, new location", shown);
            *location = value;
            return HTTP_FOLLOW;
        }
        notify(n, NOTICE_INFO, "http header", line);
        if (header_value(line, "Content-Length", &value)) {
            if (!parse_decimal(value.c_str(), &reply->length))
                reply->length = -1;
        } else if (header_value(line, "Content-Range", &value)) {
            // "bytes first-last/length"
            if (strncasecmp(value.c_str(), "bytes", 5) != 0 || !parse_decimal(value.c_str() + 5, &reply->range_start))
                reply->range_start = -1;
        }
    }
    notify(n, NOTICE_CONNECTION, "http request successfull");
    return 0;
}

namespace {

// The stream's URL becomes the redirect's target: an absolute http URL, or a path on the
// same server. Any other scheme is refused.
int follow_redirect(url *u, const std::string &location, const notice_record *n)
{
    std::string target = location;
    if (location.compare(0, 2, "//") == 0)
        target = "http:" + location;
    else if (location.compare(0, 1, "/") == 0)
        target = "http://" + std::string(u->host) + ":" + std::to_string(u->port) + location;
    url next{};
    if (int st = url_new(&next, target.c_str()); st != 0)
        return st;
    if (next.scheme != URL_HTTP) {
        notify(n, NOTICE_CONNECTION, "http redirect refused, not an http URL", url_public_text(target.c_str()));
        url_delete(&next);
        return SK_ERR_UNSUPPORTED_URL_SCHEME;
    }
    url_delete(u);
    *u = next;
    return 0;
}

// Fetches bytes start..end of the URL (start < 0: all of it), following redirects. The
// connection then carries the stream's bytes; size (when given) is the Content-Length.
int http_get(net_connection **out, url *u, int32_t *size, int32_t start, int32_t end, const http_proxy *proxy,
             const notice_record *n, http_reply *reply)
{
    for (int redirects = 0;; redirects++) {
        if (size)
            *size = 0;
        if (int st = http_request(out, u, start, end, proxy, n); st != 0)
            return st;
        std::string location;
        int st = http_read_reply(*out, reply, &location, n);
        if (st == 0) {
            if (size)
                *size = size_of(reply->length);
            return 0;
        }
        net_close(*out);
        *out = nullptr;
        if (st != HTTP_FOLLOW)
            return st;
        if (redirects == HTTP_MAX_REDIRECTS) {
            notify(n, NOTICE_CONNECTION, "too many http redirects", std::to_string(HTTP_MAX_REDIRECTS));
            return SK_ERR_HTTP_ERROR;
        }
        if (st = follow_redirect(u, location, n); st != 0)
            return st;
    }
}

int http_close(net_connection *c)
{
    return net_close(c);
}

// The bytes after a reply to a request from p are the stream's from p: a whole body starts
// at 0, so past 0 only a partial reply for that range will do.
bool reply_starts_at(const http_reply &reply, int32_t p)
{
    if (p <= 0)
        return true;
    return reply.code == 206 && (reply.range_start < 0 || reply.range_start == p);
}

// ---------------------------------------------------------------------------
// FTP client

struct ftp_client {
    net_connection *control;
    net_connection *listening;
    net_connection *data;
};

enum ftp_state : int {
    FTP_GREETING,
    FTP_USER_SENT,
    FTP_PASS_SENT,
    FTP_TYPE_SENT,
    FTP_PORT_SENT,
    FTP_RETR_SENT,
    FTP_DONE,
    FTP_FAILED,
};

struct ftp_session {
    ftp_client *client;
    const url *u;
    int32_t *size;
    const notice_record *n;
};

} // namespace

int ftp_read_reply(net_connection *c, char *line)
{
    int len = read_reply_line(c, line, FTP_LINE_TIMEOUT_MS);
    if (len == LINE_FAILED)
        return -1;
    if (len == LINE_TOO_LONG || len < 3)
        return SK_ERR_INVALID_FTP_REPLY;
    char code[3];
    memcpy(code, line, 3);
    // "xyz-" opens a reply of several lines; it goes on to a line that begins with the
    // same code, and goes on again when that line has another '-'.
    for (int lines = 1; line[3] == '-';) {
        do {
            if (++lines > REPLY_MAX_LINES)
                return SK_ERR_INVALID_FTP_REPLY;
            len = read_reply_line(c, line, FTP_LINE_TIMEOUT_MS);
            if (len == LINE_FAILED)
                return -1;
            if (len == LINE_TOO_LONG)
                return SK_ERR_INVALID_FTP_REPLY;
        } while (len < 3 || memcmp(line, code, 3) != 0);
    }
    return 0;
}

namespace {

int ftp_command(ftp_session &s, const std::string &command)
{
    return net_send_string(s.client->control, (command + "\r\n").c_str());
}

int send_user(ftp_session &s, const char *)
{
    notify(s.n, NOTICE_INFO, "logging in as", s.u->user);
    return ftp_command(s, std::string("USER ") + s.u->user);
}

int send_pass(ftp_session &s, const char *)
{
    notify(s.n, NOTICE_COMMAND, "sending PASS");
    return ftp_command(s, std::string("PASS ") + s.u->password);
}

int send_type(ftp_session &s, const char *)
{
    return ftp_command(s, "TYPE I");
}

// Listens on a free port of every local address and tells the server where.
int send_port(ftp_session &s, const char *)
{
    uint32_t port = 0;
    if (int st = net_tcp_listen(&s.client->listening, &port, nullptr); st != 0)
        return st;
    uint8_t a[4];
    if (net_info(s.client->control, nullptr, a) != 0)
        return -1;
    char command[64];
    snprintf(command, sizeof command, "PORT %d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], int(port / 256),
             int(port % 256));
    int st = ftp_command(s, command);
    notify(s.n, NOTICE_COMMAND, "sending PORT", std::to_string(port));
    return st;
}

int send_retr(ftp_session &s, const char *)
{
    notify(s.n, NOTICE_COMMAND, "sending RETR", s.u->path);
    return ftp_command(s, std::string("RETR ") + s.u->path);
}

// Accepts the data connection; one from any host but the server's is closed unheard.
int accept_from_server(ftp_session &s)
{
    uint8_t server[4];
    if (net_peer_address(s.client->control, server) != 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FTP_ACCEPT_TIMEOUT_MS);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return SK_ERR_TIMEOUT;
        net_connection *c = nullptr;
        if (int st = net_tcp_accept(&c, s.client->listening, nullptr, nullptr, int32_t(left.count())); st != 0)
            return st;
        uint8_t peer[4];
        if (net_peer_address(c, peer) == 0 && memcmp(peer, server, 4) == 0) {
            s.client->data = c;
            return 0;
        }
        char from[32];
        snprintf(from, sizeof from, "%u.%u.%u.%u", peer[0], peer[1], peer[2], peer[3]);
        notify(s.n, NOTICE_INFO, "refusing data connection from another host", from);
        net_close(c);
    }
}

// The reply to RETR: its "(n bytes)" gives the size; then the server connects.
int accept_data(ftp_session &s, const char *line)
{
    for (const char *p = strchr(line, '('); p; p = strchr(p + 1, '(')) {
        int64_t bytes;
        if (isdigit(static_cast<unsigned char>(p[1])) && parse_decimal(p + 1, &bytes))
            *s.size = size_of(bytes);
    }
    notify(s.n, NOTICE_INFO, "accepting data socket", "");
    int st = accept_from_server(s);
    if (st == 0)
        notify(s.n, NOTICE_INFO, "got connection on data socket", "");
    else
        notify(s.n, NOTICE_INFO, "cannot accept data socket", tonvex_error_string(st));
    net_close(s.client->listening);
    s.client->listening = nullptr;
    return st;
}

// The dialogue: in each state, the reply whose first digit is listed moves it on.
struct ftp_step {
    ftp_state state;
    char digit;
    int (*action)(ftp_session &s, const char *line);
    ftp_state next;
};

constexpr ftp_step ftp_steps[] = {
    {FTP_GREETING, '2', send_user, FTP_USER_SENT},
    {FTP_USER_SENT, '3', send_pass, FTP_PASS_SENT},
    {FTP_USER_SENT, '2', send_type, FTP_TYPE_SENT}, // logged in without a password
    {FTP_PASS_SENT, '2', send_type, FTP_TYPE_SENT},
    {FTP_TYPE_SENT, '2', send_port, FTP_PORT_SENT},
    {FTP_PORT_SENT, '2', send_retr, FTP_RETR_SENT},
    {FTP_RETR_SENT, '1', accept_data, FTP_DONE},
};

ftp_state ftp_reply_step(ftp_session &s, ftp_state state, const char *line)
{
    for (const auto &step : ftp_steps)
        if (step.state == state && step.digit == line[0])
            return step.action(s, line) == 0 ? step.next : FTP_FAILED;
    if (line[0] != '1' && line[0] != '2' && line[0] != '3')
        notify(s.n, NOTICE_COMMAND, "errror code returned", std::string(line, 3));
    return FTP_FAILED;
}

int ftp_dialogue(ftp_session &s)
{
    char line[REPLY_LINE_SIZE];
    ftp_state state = FTP_GREETING;
    while (state != FTP_DONE && state != FTP_FAILED) {
        if (int st = ftp_read_reply(s.client->control, line); st != 0)
            return st;
        state = ftp_reply_step(s, state, line);
    }
    if (state == FTP_FAILED)
        return SK_ERR_FTP_ERROR;
    notify(s.n, NOTICE_CONNECTION, "connected and receiving", "");
    return 0;
}

void ftp_release(ftp_client *f)
{
    net_close(f->data);
    net_close(f->listening);
    net_close(f->control);
    free(f);
}

// Logs in and starts the transfer: the data connection carries the stream's bytes.
int ftp_open(net_connection **out, const url *u, int32_t *size, const notice_record *n)
{
    *out = nullptr;
    std::string where = host_description(u);
    if (!url_line_safe(u)) {
        notify(n, NOTICE_CONNECTION, "URL with control characters refused", where);
        return SK_ERR_INVALID_URL_SYNTAX;
    }
    auto *f = static_cast<ftp_client *>(calloc(1, sizeof(ftp_client)));
    if (!f)
        return SK_ERR_NO_MEMORY;
    notify(n, NOTICE_CONNECTION, "connecting", where);
    if (int st = net_tcp_connect(&f->control, u->host, uint32_t(u->port), CONNECT_TIMEOUT_MS); st != 0) {
        notify(n, NOTICE_CONNECTION, "connection failed", tonvex_error_string(st));
        free(f);
        return st;
    }
    notify(n, NOTICE_CONNECTION, "connected", where);
    *size = 0;
    ftp_session s{f, u, size, n};
    if (int st = ftp_dialogue(s); st != 0) {
        ftp_release(f);
        return st;
    }
    net_set_client_data(f->data, f);
    *out = f->data;
    return 0;
}

int ftp_close(net_connection *data)
{
    if (auto *f = static_cast<ftp_client *>(net_get_client_data(data)))
        ftp_release(f);
    return 0;
}

// ---------------------------------------------------------------------------
// The handler

struct http_ftp_stream {
    sih_instance *instance;
    int32_t fd;             // descriptor of the data connection
    ::url url;              // replaced by the target of an HTTP redirect
    net_connection *connection;
    int32_t size;           // Content-Length or the FTP byte count; 0 when none was given
    char *proxy_host;
    uint16_t proxy_port;
    notice_record notices;
    int64_t expected;       // bytes the connection's reply promised, -1 when it did not say
    int64_t received;       // bytes the connection has delivered
};

msg_context *stream_msg(void *client)
{
    return static_cast<http_ftp_stream *>(client)->instance->services->msg;
}

void notify_progress(void *client, int source, int code, long value, const char *message)
{
    MSG_LOG(stream_msg(client), SIH_LOG, MSG_LEVEL_PLAIN,
            "HTTP/FTP: notify_progress: source = %d, code = %d, value = %ld, message \"%s\"", source, code, value,
            message);
}

void notify_debug(void *client, int, int, const char *message, const char *reason)
{
    MSG_LOG(stream_msg(client), SIH_LOG, MSG_LEVEL_PLAIN, "HTTP/FTP: notify_debug: message = \"%s\", reason = \"%s\"",
            message, reason ? reason : "");
}

void notify_error(void *client, int source, int code, const char *message, const char *reason)
{
    MSG_LOG(stream_msg(client), SIH_LOG, MSG_LEVEL_PLAIN,
            "HTTP/FTP: notify_error: source = %d, code = %d, message = \"%s\", reason = \"%s\"", source, code, message,
            reason ? reason : "");
}

int http_ftp_probe(input_services *, const char *url)
{
    return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "ftp://", 6) == 0 ? 0
                                                                                      : SK_ERR_UNSUPPORTED_URL_SCHEME;
}

int http_ftp_init(input_services *services, const char *init, void **instance)
{
    net_init();
    if (sih_instance_init(services, init, instance) != 0)
        return SK_ERR_NO_MEMORY;
    MSG_LOG(services->msg, SIH_LOG, MSG_LEVEL_PLAIN, "HTTP/FTP: SIH_init successful");
    return 0;
}

int http_ftp_free(void *instance)
{
    MSG_LOG(static_cast<sih_instance *>(instance)->services->msg, SIH_LOG, MSG_LEVEL_PLAIN, "HTTP/FTP: SIH_free");
    sih_instance_free(instance);
    net_stop();
    return 0;
}

// SKPLAY_HTTP_PROXY_PORT: a port number, 80 when not set or not one.
uint16_t proxy_port()
{
    const char *s = getenv("SKPLAY_HTTP_PROXY_PORT");
    long v = s ? strtol(s, nullptr, 10) : 0;
    return v > 0 && v <= 65535 ? uint16_t(v) : uint16_t(HTTP_PORT);
}

http_proxy proxy_of(const http_ftp_stream *s)
{
    return http_proxy{s->proxy_host, s->proxy_port};
}

void release_stream(http_ftp_stream *s)
{
    url_delete(&s->url);
    free(s->proxy_host);
    free(s);
}

int open_stream(http_ftp_stream *s, const char *text)
{
    msg_context *msg = s->instance->services->msg;
    if (int st = url_new(&s->url, text); st != 0) {
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, st, "HTTP/FTP: malformed URL, url_new returned %d", st);
        return st;
    }
    int st;
    if (s->url.scheme == URL_HTTP) {
        if (const char *host = getenv("SKPLAY_HTTP_PROXY_HOSTNAME")) {
            s->proxy_host = strdup(host);
            if (!s->proxy_host)
                return SK_ERR_NO_MEMORY;
            s->proxy_port = proxy_port();
            MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN,
                    "HTTP/FTP: using HTTP Proxy server = %s, port = %u (env variables SKPLAY_HTTP_PROXY_HOSTNAME & "
                    "SKPLAY_HTTP_PROXY_PORT)",
                    s->proxy_host, unsigned(s->proxy_port));
        }
        http_proxy proxy = proxy_of(s);
        http_reply reply{0, -1, -1};
        st = http_get(&s->connection, &s->url, &s->size, -1, -1, s->proxy_host ? &proxy : nullptr, &s->notices,
                      &reply);
        s->expected = reply.length;
    } else if (s->url.scheme == URL_FTP) {
        st = ftp_open(&s->connection, &s->url, &s->size, &s->notices);
        s->expected = s->size > 0 ? s->size : -1;
    } else {
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, -1,
                       "HTTP/FTP: SIH_open_url: cannot open url, URL protocol not recognized");
        return -1;
    }
    if (st != 0)
        return st;
    if (st = net_get_private_data(s->connection, &s->fd); st != 0)
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, st, "HTTP/FTP: SIH_open_url: net_get_private_data returned %d",
                       st);
    return st;
}

int http_ftp_close(void *stream);

int http_ftp_open_url(void *instance, const char *text, void **out)
{
    auto *inst = static_cast<sih_instance *>(instance);
    msg_context *msg = inst->services->msg;
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "HTTP/FTP: SIH_open_url \"%s\"", url_public_text(text).c_str());
    auto *s = static_cast<http_ftp_stream *>(calloc(1, sizeof(http_ftp_stream)));
    if (!s)
        return SK_ERR_NO_MEMORY;
    s->instance = inst;
    s->fd = -1;
    s->notices = notice_record{s, notify_progress, notify_debug, notify_error};
    if (int st = open_stream(s, text); st != 0) {
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, st, "HTTP/FTP: SIH_open_url failed, status = %d", st);
        if (s->connection)
            http_ftp_close(s);
        else
            release_stream(s);
        return st;
    }
    *out = s;
    return 0;
}

int http_ftp_close(void *stream)
{
    auto *s = static_cast<http_ftp_stream *>(stream);
    msg_context *msg = s->instance->services->msg;
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "HTTP/FTP: SIH_close");
    if (s->url.scheme == URL_HTTP)
        http_close(s->connection);
    else if (s->url.scheme == URL_FTP)
        ftp_close(s->connection);
    else
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, -1, "HTTP/FTP: SIH_close: cannot close url, status = %d", -1);
    release_stream(s);
    return 0;
}

int http_ftp_fd(void *stream, int32_t *fd)
{
    auto *s = static_cast<http_ftp_stream *>(stream);
    MSG_LOG(s->instance->services->msg, SIH_LOG, MSG_LEVEL_PLAIN, "HTTP/FTP: SIH_fd returns %d", s->fd);
    *fd = s->fd;
    return 0;
}

int http_ftp_read(void *stream, void *buffer, uint32_t size, uint32_t *count)
{
    auto *s = static_cast<http_ftp_stream *>(stream);
    int r = net_receive_bytes(s->connection, buffer, size, 0);
    if (r > 0) {
        s->received += r;
        *count = uint32_t(r);
        return 0;
    }
    if (r == SK_ERR_TIMEOUT)
        return SIH_READ_WOULD_BLOCK;
    if (r != SK_ERR_SOCKET_CLOSED)
        return r;
    // The server closing the connection ends the stream, unless it owes bytes it promised.
    if (s->expected >= 0 && s->received < s->expected) {
        MSG_LOG_STATUS(s->instance->services->msg, SIH_ERR, MSG_LEVEL_ERROR, SK_ERR_READ_FAILED,
                       "HTTP/FTP: connection closed after %lld of %lld bytes", static_cast<long long>(s->received),
                       static_cast<long long>(s->expected));
        return SK_ERR_READ_FAILED;
    }
    *count = 0;
    return 0;
}

int http_ftp_seek(void *stream, int32_t position)
{
    auto *s = static_cast<http_ftp_stream *>(stream);
    msg_context *msg = s->instance->services->msg;
    if (s->url.scheme != URL_HTTP)
        return -1;
    // A range that starts at the end would be refused.
    int32_t p = position == s->size ? s->size - 1 : position;
    http_proxy proxy = proxy_of(s);
    net_connection *c = nullptr;
    http_reply reply{0, -1, -1};
    int st = http_get(&c, &s->url, nullptr, p, -1, s->proxy_host ? &proxy : nullptr, &s->notices, &reply);
    if (st == 0 && !reply_starts_at(reply, p)) {
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, SK_ERR_HTTP_ERROR,
                       "HTTP/FTP: the server did not send the range from byte %d (status %d)", int(p), reply.code);
        http_close(c);
        st = SK_ERR_HTTP_ERROR;
    }
    if (st != 0)
        return st;
    http_close(s->connection);
    s->connection = c;
    s->expected = reply.length;
    s->received = 0;
    if (int e = net_get_private_data(c, &s->fd); e != 0)
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "HTTP/FTP: net_get_private_data error (should not happen)");
    return 0;
}

int http_ftp_size(void *stream, int32_t *size)
{
    auto *s = static_cast<http_ftp_stream *>(stream);
    MSG_LOG(s->instance->services->msg, SIH_LOG, MSG_LEVEL_PLAIN, "HTTP/FTP: SIH_size returns %d", s->size);
    if (s->size < 1)
        return -1;
    *size = s->size;
    return 0;
}

constexpr sih_api http_ftp_api = {
    .version = SIH_API_VERSION,
    .SIH_probe = http_ftp_probe,
    .SIH_init = http_ftp_init,
    .SIH_free = http_ftp_free,
    .SIH_open_url = http_ftp_open_url,
    .SIH_close = http_ftp_close,
    .SIH_fd = http_ftp_fd,
    .SIH_read = http_ftp_read,
    .SIH_seek = http_ftp_seek,
    .SIH_cntl = nullptr,
    .SIH_size = http_ftp_size,
    .SIH_packet_info = nullptr,
    .SIH_notify_free = nullptr,
    .SIH_notify_rate = nullptr,
};

} // namespace

extern "C" uint32_t http_ftp_register(sih_api *api, uint32_t version)
{
    if (version == SIH_API_VERSION)
        *api = http_ftp_api;
    return SIH_API_VERSION;
}
