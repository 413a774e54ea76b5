#include "servers.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"


namespace {

using clock_type = std::chrono::steady_clock;

// Waits until something accepts connections on the port, or the process ends, or 10 s pass.
bool wait_listening(uint16_t port, int pid)
{
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (clock_type::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (ok)
            return true;
        if (kill(pid, 0) != 0)
            return false;
        usleep(20000);
    }
    return false;
}

void stop_program(spawned_program &p)
{
    if (p.pid > 0) {
        kill(p.pid, SIGTERM);
        finish_program(p);
        p.pid = -1;
    }
}

bool wait_readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

} // namespace

direct_handler::direct_handler(int32_t id)
{
    h = sih_get_handler_from_id(p.z, id);
    EXPECT_EQ(sih_handler_init(p.z, h, ""), 0);
}

int direct_handler::open(const std::string &url, void **stream)
{
    return h->api.SIH_open_url(h->instance, url.c_str(), stream);
}

int32_t direct_handler::size(void *stream)
{
    int32_t size = -1;
    return h->api.SIH_size(stream, &size) == 0 ? size : -1;
}

std::string direct_handler::read_all(void *stream, int *status)
{
    std::string out;
    int32_t fd = -1;
    h->api.SIH_fd(stream, &fd);
    auto deadline = clock_type::now() + std::chrono::seconds(20);
    char buf[4096];
    for (;;) {
        uint32_t n = 0;
        int r = h->api.SIH_read(stream, buf, sizeof buf, &n);
        if (r == SIH_READ_WOULD_BLOCK && clock_type::now() < deadline) {
            wait_readable(fd, 100);
            continue;
        }
        if (r != 0 || n == 0) {
            *status = r;
            return out;
        }
        out.append(buf, n);
    }
}

nginx_server::nginx_server(const std::string &root, const std::string &extra)
{
    static int count = 0;
    dir = temp_dir() + "/nginx" + std::to_string(count++);
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/tmp").c_str(), 0755);
    const char *program = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "/usr/bin/nginx";
    // A free port may be taken before nginx binds it: try a few.
    for (int attempt = 0; attempt < 5 && process.pid < 0; attempt++) {
        port = free_port(SOCK_STREAM);
        std::ofstream conf(dir + "/nginx.conf", std::ios::trunc);
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log info;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  log_format req '$request|$http_range|$http_host|$http_user_agent|$http_accept|$http_connection|"
                "$status';\n"
             << "  access_log " << dir << "/access.log req;\n"
             << "  client_body_temp_path " << dir << "/tmp/body;\n  proxy_temp_path " << dir << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
             << "  default_type application/octet-stream;\n"
             << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root << ";\n"
             << extra << "\n  }\n}\n";
        conf.close();
        run_options opt;
        opt.timeout_seconds = 120;
        process = spawn_program({program, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"}, opt);
        if (!wait_listening(port, process.pid))
            stop_program(process);
    }
    EXPECT_GT(process.pid, 0) << "nginx did not start";
}

nginx_server::~nginx_server()
{
    stop_program(process);
}

std::string nginx_server::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::vector<std::string> nginx_server::log_lines(size_t n) const
{
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    std::vector<std::string> lines;
    while ((lines = lines_of(read_file(dir + "/access.log"))).size() < n && clock_type::now() < deadline)
        usleep(20000);
    return lines;
}

ftp_server::ftp_server(const std::string &root)
{
    static int count = 0;
    log = temp_dir() + "/ftp" + std::to_string(count++) + ".log";
    run_options opt;
    opt.timeout_seconds = 120;
    process = spawn_program({"/usr/bin/python3", std::string(SK_SOURCE_DIR) + "/tests/input/ftp_server.py", root, log},
                            opt);
    // The server prints the port it listens on.
    std::string line;
    char ch;
    while (wait_readable(process.out_fd, 10000) && read(process.out_fd, &ch, 1) == 1 && ch != '\n')
        line += ch;
    port = uint16_t(atoi(line.c_str()));
    EXPECT_NE(port, 0) << "the FTP server did not start";
}

ftp_server::~ftp_server()
{
    stop_program(process);
}

std::string ftp_server::url(const std::string &path, const std::string &login) const
{
    return "ftp://" + login + "127.0.0.1:" + std::to_string(port) + path;
}

std::vector<std::string> ftp_server::commands() const
{
    return lines_of(read_file(log));
}

script_server::script_server(std::vector<script> scripts)
{
    listen_fd = listen_loopback(&port, 8);
    thread = std::thread([this, scripts = std::move(scripts)] {
        auto deadline = clock_type::now() + std::chrono::seconds(60);
        while (!stop && clock_type::now() < deadline) {
            if (!wait_readable(listen_fd, 50))
                continue;
            int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            size_t i = std::min<size_t>(size_t(served.load()), scripts.size() - 1);
            served++;
            scripts[i](c);
            close(c);
        }
    });
}

script_server::~script_server()
{
    stop = true;
    thread.join();
    close(listen_fd);
}

std::string read_line(int fd)
{
    std::string line;
    char ch;
    while (wait_readable(fd, 5000) && recv(fd, &ch, 1, 0) == 1) {
        if (ch == '\n')
            break;
        if (ch != '\r')
            line += ch;
    }
    return line;
}

std::string read_request(int fd)
{
    std::string r;
    char ch;
    while (r.find("\r\n\r\n") == std::string::npos && wait_readable(fd, 5000) && recv(fd, &ch, 1, 0) == 1)
        r += ch;
    return r;
}

void send_all(int fd, const std::string &bytes)
{
    for (size_t off = 0; off < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += size_t(n);
    }
}

int connect_to_port(const std::string &port_command, const char *from)
{
    unsigned h[4], p[2];
    if (sscanf(port_command.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(p[0] * 256 + p[1]));
    a.sin_addr.s_addr = htonl(h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
