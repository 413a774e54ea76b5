// Servers on 127.0.0.1 for the network input tests, each started by the test and bounded in
// time: Debian's nginx and an FTP server of pyftpdlib with prefixes, configurations and logs
// of their own, and a scripted server of the tests' own for replies no real server sends.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "input/sih.h"
#include "support/process.h"

// A player's input handler, its stream operations called directly.
struct direct_handler {
    explicit direct_handler(int32_t id);
    int open(const std::string &url, void **stream);
    int32_t size(void *stream); // -1 when the handler does not know it
    // Reads until the end or a failure (bounded in time): the bytes, and in status the read's
    // status that ended them (0 at the end of the stream).
    std::string read_all(void *stream, int *status);

    player p;
    sih_handler *h = nullptr;
};

// nginx serving the files of root; extra is added to its server block (locations).
struct nginx_server {
    explicit nginx_server(const std::string &root, const std::string &extra = "");
    ~nginx_server();
    std::string url(const std::string &path) const;
    // The access log's lines, "request|Range|Host|User-Agent|Accept|Connection|status", once
    // at least n of them are there (waiting up to 10 s).
    std::vector<std::string> log_lines(size_t n) const;

    uint16_t port = 0;
    std::string dir;
    spawned_program process;
};

// pyftpdlib serving root read-only to anonymous logins and to the user "skuser" with the
// password "skpass"; it logs every command it receives.
struct ftp_server {
    explicit ftp_server(const std::string &root);
    ~ftp_server();
    std::string url(const std::string &path, const std::string &login = "") const;
    std::vector<std::string> commands() const;

    uint16_t port = 0;
    std::string log;
    spawned_program process;
};

// A server of the tests' own: its connections are served one after the other, each by the
// next script (the last one serves all that follow); the connection is closed after it.
struct script_server {
    using script = std::function<void(int fd)>;
    explicit script_server(std::vector<script> scripts);
    ~script_server();
    int connections() const { return served.load(); }

    uint16_t port = 0;
    int listen_fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread thread;
};

// Peer helpers for scripts, bounded in time.
std::string read_request(int fd);   // up to and with its empty line
std::string read_line(int fd);      // one line without its CR and LF; "" at the end
void send_all(int fd, const std::string &bytes);
// Connects to the address of an FTP "PORT h1,h2,h3,h4,p1,p2" command, from the given address.
int connect_to_port(const std::string &port_command, const char *from = "127.0.0.1");
