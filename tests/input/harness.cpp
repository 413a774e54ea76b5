#include "harness.h"
#include "pattern.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input/seek.h"
#include "input/sih.h"
#include "input/systems.h"
#include "player/start.h"
#include "support/test_context.h"

Z *make_player()
{
    options o;
    Z *z = make_test_context(&o);
    sys_init(z);
    return z;
}

void free_player(Z *z)
{
    sys_input_close(z);
    sih_remove_handlers(z);
    free_test_context(z);
}

std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    pattern_fill(reinterpret_cast<uint8_t *>(s.data()), n, seed);
    return s;
}

testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    return testing::AssertionFailure() << got.size() << " bytes, " << want.size() << " wanted; first difference at "
                                       << i;
}

std::string dir_with_file(const std::string &dir, const std::string &file, const std::string &bytes)
{
    std::string d = temp_dir() + "/" + dir;
    mkdir(d.c_str(), 0755);
    std::ofstream(d + "/" + file, std::ios::binary | std::ios::trunc) << bytes;
    return d;
}

std::string read_stream(Z *z, size_t limit, double seconds, uint32_t *first, int *end)
{
    std::string out;
    bool started = false;
    uint32_t start = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int fd = pmp_get_receive_channel_fd(z->input_event_queue);
    while (out.size() < limit) {
        parser_sib ps{};
        int r = z->cur_sib_ops->get_buffer(z->sib, &ps);
        if (r == 0) {
            if (!started && first) {
                start = *first = ps.position;
            }
            started = true;
            EXPECT_EQ(ps.position, start + out.size()) << "buffers are not contiguous";
            EXPECT_GT(ps.size, 0);
            out.append(reinterpret_cast<const char *>(ps.data), ps.size);
            z->cur_sib_ops->release_buffer(z->sib, &ps);
            continue;
        }
        const bool waiting = r == SIB_NO_DATA || r == SIB_ALL_USED;
        if (r == SIB_EOF || (end && !waiting)) {
            if (end)
                *end = r;
            break;
        }
        EXPECT_TRUE(waiting) << r;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no end of input in time after " << out.size() << " bytes";
            break;
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 20);
    }
    return out;
}

scoped_env::scoped_env(std::initializer_list<std::pair<std::string, const char *>> vars)
{
    for (const auto &[name, value] : vars) {
        if (const char *old = getenv(name.c_str()))
            saved.emplace_back(name, old);
        else
            unset.push_back(name);
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
}

scoped_env::~scoped_env()
{
    for (auto &[name, value] : saved)
        setenv(name.c_str(), value.c_str(), 1);
    for (auto &name : unset)
        unsetenv(name.c_str());
}

uint16_t free_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

int listen_loopback(uint16_t *port, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, backlog);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

tcp_peer::tcp_peer(std::string bytes, size_t piece)
{
    listen_fd = listen_loopback(&port);
    thread = std::thread([this, bytes = std::move(bytes), piece] {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return;
        int c = accept(listen_fd, nullptr, nullptr);
        for (size_t off = 0; off < bytes.size(); off += piece) {
            size_t k = std::min(piece, bytes.size() - off);
            if (send(c, bytes.data() + off, k, MSG_NOSIGNAL) != ssize_t(k))
                break;
        }
        close(c);
    });
}

tcp_peer::~tcp_peer()
{
    thread.join();
    close(listen_fd);
}

std::string pattern_of_plugin(size_t n)
{
    return pattern(n, 42);
}
