// The HTTP/FTP handler's reply readers, which the fuzz target also calls on a connection of its
// own, and the notice record through which the clients report their steps.
#pragma once

#include <cstdint>
#include <string>

#include "input/net.h"

enum notice_kind : int { NOTICE_CONNECTION = 0, NOTICE_INFO = 1, NOTICE_COMMAND = 2 };

struct notice_record {
    void *client; // handed back to every callback
    void (*progress)(void *client, int source, int code, long value, const char *message);
    void (*debug)(void *client, int source, int kind, const char *message, const char *reason);
    void (*error)(void *client, int source, int code, const char *message, const char *reason);
};

// Reply lines are read whole up to this length; a longer line makes the reply invalid.
constexpr uint32_t REPLY_LINE_SIZE = 8192;

// What an HTTP reply says about the bytes that follow it.
struct http_reply {
    int code;            // status code; 0 for a reply that had no status line
    int64_t length;      // Content-Length, -1 when none was given
    int64_t range_start; // first byte named by Content-Range, -1 when none was given
};

enum : int { HTTP_FOLLOW = 1 }; // the reply redirects to its location

// Reads the status line and the headers: 0 when the stream's bytes follow, HTTP_FOLLOW with
// the location of a redirect, or the failure.
int http_read_reply(net_connection *c, http_reply *reply, std::string *location, const notice_record *n);

// Reads one FTP reply, its last line left in line (REPLY_LINE_SIZE bytes): 0, -1 when the
// connection failed, or SK_ERR_INVALID_FTP_REPLY.
int ftp_read_reply(net_connection *c, char *line);
