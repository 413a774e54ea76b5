// Reading streams byte for byte through the stream input buffer: files, pipes, standard
// input, descriptors, TCP and UDP peers on 127.0.0.1.
#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "input/seek.h"
#include "input/sib_ipl.h"
#include "input/systems.h"
#include "player/commands.h"
#include "skplay/sih_api.h"

namespace {

void open_ok(Z *z, const std::string &url, int32_t expected_handler)
{
    int32_t id = -1;
    ASSERT_EQ(open_stream_url(z, url.c_str(), &id), 0) << url;
    EXPECT_EQ(id, expected_handler);
}

// Writes the bytes into a pipe in pieces of varying size from a thread, then closes it.
struct pipe_writer {
    int fds[2];
    std::thread thread;
    explicit pipe_writer(std::string bytes)
    {
        EXPECT_EQ(pipe(fds), 0);
        thread = std::thread([w = fds[1], bytes = std::move(bytes)] {
            size_t off = 0, k = 1;
            while (off < bytes.size()) {
                size_t n = std::min(k, bytes.size() - off);
                ssize_t r = write(w, bytes.data() + off, n);
                if (r <= 0)
                    break;
                off += size_t(r);
                k = k * 7 % 9001 + 1;
            }
            close(w);
        });
    }
    ~pipe_writer()
    {
        thread.join();
        close(fds[0]);
    }
};

} // namespace

class FileRead : public testing::TestWithParam<size_t> {};

TEST_P(FileRead, GivesTheFileByteForByteThenStaysAtTheEnd)
{
    std::string bytes = pattern(GetParam(), uint32_t(GetParam()));
    std::string path = write_file("f" + std::to_string(GetParam()), bytes);
    player p;
    open_ok(p.z, path, SIH_ID_FILE);
    EXPECT_EQ(p->stream_seekable, 1u);
    EXPECT_EQ(p->stream_size, int32_t(bytes.size()));
    EXPECT_EQ(read_stream(p.z), bytes);
    // Reading past the end answers the end again.
    parser_sib ps{};
    EXPECT_EQ(p->cur_sib_ops->get_buffer(p->sib, &ps), SIB_EOF);
    EXPECT_EQ(p->cur_sib_ops->get_buffer(p->sib, &ps), SIB_EOF);
}

// Empty, one short packet, exactly one packet, and more than the whole buffer holds.
INSTANTIATE_TEST_SUITE_P(Sizes, FileRead, testing::Values(0, 1000, 4096, 500000));

TEST(Read, AThousandByteFileIsOnePacketFollowedByTheEnd)
{
    std::string bytes = pattern(1000);
    player p;
    open_ok(p.z, "file:" + write_file("k", bytes), SIH_ID_FILE);
    parser_sib ps{};
    int r;
    for (int i = 0; i < 500 && (r = p->cur_sib_ops->get_buffer(p->sib, &ps)) == SIB_NO_DATA; i++)
        usleep(2000);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(ps.position, 0u);
    EXPECT_EQ(ps.size, 1000);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ps.data), ps.size), bytes);
    p->cur_sib_ops->release_buffer(p->sib, &ps);
    EXPECT_EQ(p->cur_sib_ops->get_buffer(p->sib, &ps), SIB_EOF);
}

// Once a file's buffer is full the read thread waits for a batch of free packets; a consumer
// that holds nearly all of them must not wait for the batch: one packet given back is refilled
// as soon as the list runs low.
TEST(Read, AFileBufferHeldByTheConsumerRefillsFromOnePacket)
{
    setenv("SKPLAY_SYS_BUFFER_SIZE", "131072", 1); // 32 packets, refilled eight at a time
    std::string bytes = pattern(500000);
    player p;
    open_ok(p.z, write_file("held", bytes), SIH_ID_FILE);
    unsetenv("SKPLAY_SYS_BUFFER_SIZE");
    sib *s = p->sib;
    auto until = [](auto done) {
        for (int i = 0; i < 1000 && !done(); i++)
            usleep(2000);
        return done();
    };
    ASSERT_TRUE(until([s] {
        std::lock_guard<std::mutex> f(s->free_mutex);
        return fifo_empty(&s->free_list);
    }));
    std::vector<parser_sib> held(s->packet_count);
    for (parser_sib &ps : held)
        ASSERT_EQ(p->cur_sib_ops->get_buffer(s, &ps), 0);
    EXPECT_EQ(held.back().position + held.back().size, s->packet_count * s->packet_payload_size);
    p->cur_sib_ops->release_buffer(s, &held.front());
    EXPECT_TRUE(until([s] {
        std::lock_guard<std::mutex> l(s->list_mutex);
        return !fifo_empty(&s->list);
    }));
    parser_sib next{};
    ASSERT_EQ(p->cur_sib_ops->get_buffer(s, &next), 0);
    EXPECT_EQ(next.position, s->packet_count * s->packet_payload_size);
    for (size_t i = 1; i < held.size(); i++)
        p->cur_sib_ops->release_buffer(s, &held[i]);
    p->cur_sib_ops->release_buffer(s, &next);
}

TEST(Read, TheVideoReaderGetsTheBytesThenEndCodesForEver)
{
    std::string bytes = pattern(10000);
    player p;
    open_ok(p.z, write_file("v", bytes), SIH_ID_FILE);
    sys_set_video_parsing(p.z, 1);
    bits *vb = &p->video_bits;
    std::string got;
    for (size_t i = 0; i < bytes.size(); i++)
        got += char(bits_read(vb, 8));
    EXPECT_EQ(got, bytes);
    for (int round = 0; round < 3; round++)
        for (uint8_t b : sys_end_bytes)
            EXPECT_EQ(bits_read(vb, 8), b);
    EXPECT_EQ(p->found_end_of_input, 1u);
}

TEST(Read, PipeThroughDescriptorUrl)
{
    std::string bytes = pattern(200000, 3);
    pipe_writer w(bytes);
    player p;
    open_ok(p.z, "fd:" + std::to_string(w.fds[0]), SIH_ID_FD);
    EXPECT_EQ(p->stream_seekable, 0u);
    EXPECT_EQ(p->stream_size, -1);
    EXPECT_EQ(read_stream(p.z), bytes);
}

TEST(Read, StandardInputAsDash)
{
    std::string bytes = pattern(150000, 4);
    pipe_writer w(bytes);
    int saved = dup(0);
    ASSERT_EQ(dup2(w.fds[0], 0), 0);
    {
        player p;
        open_ok(p.z, "-", SIH_ID_FD);
        EXPECT_EQ(read_stream(p.z), bytes);
    }
    dup2(saved, 0);
    close(saved);
}

TEST(Read, TcpPeer)
{
    std::string bytes = pattern(250000, 5);
    tcp_peer peer(bytes, 1500);
    player p;
    open_ok(p.z, "tcp://127.0.0.1:" + std::to_string(peer.port), SIH_ID_PORT);
    EXPECT_EQ(p->stream_seekable, 0u);
    EXPECT_EQ(read_stream(p.z), bytes);
}

// Datagrams arrive in order; an empty datagram in between does not end the stream.
TEST(Read, UdpDatagramsInOrderAndEmptyOnesIgnored)
{
    uint16_t port = free_port(SOCK_DGRAM);
    // The kernel drops datagrams that find the socket's buffer full: it holds the whole stream
    // here (capped by the usual net.core.rmem_max of 212992 and doubled, it still does), so a
    // read thread that a busy machine keeps waiting loses none.
    scoped_env env({{"SKPLAY_SOCKET_BUFFER_SIZE", "1048576"}});
    player p;
    open_ok(p.z, "udp:" + std::to_string(port), SIH_ID_PORT);
    // Deliver at once, as while paused.
    p->cur_sib_ops->prefetch_on_underflow(p->sib, 0);
    const size_t size = 1316, count = 61;
    std::string all = pattern(size * count, 6);
    std::thread sender([&] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (size_t i = 0; i < count; i++) {
            if (i == 10)
                sendto(fd, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            sendto(fd, all.data() + i * size, size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            usleep(300);
        }
        close(fd);
    });
    // Three datagrams fill a packet; the last packet waits for a datagram that no longer fits.
    std::string got = read_stream(p.z, size * (count - 1), 10);
    sender.join();
    EXPECT_EQ(got, all.substr(0, size * (count - 1)));
}

// Sizes that cannot work stop the player at start-up with a clear message.
struct env_case {
    const char *name;
    const char *value;
    const char *message;
};

class BadEnvironment : public testing::TestWithParam<env_case> {};

TEST_P(BadEnvironment, IsFatalAtStart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const env_case &c = GetParam();
    EXPECT_EXIT(
        {
            dup2(2, 1);
            setenv(c.name, c.value, 1);
            make_player();
        },
        testing::ExitedWithCode(1), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    All, BadEnvironment,
    testing::Values(
        env_case{"SKPLAY_SYS_READ_CHUNK_SIZE", "0", "fatal: input: illegal read chunk size: 0 bytes"},
        env_case{"SKPLAY_SYS_READ_CHUNK_SIZE", "-4096", "fatal: input: illegal read chunk size: -4096 bytes"},
        env_case{"SKPLAY_SYS_READ_CHUNK_SIZE", "65536", "fatal: input: illegal read chunk size: 65536 bytes"},
        env_case{"SKPLAY_SYS_BUFFER_SIZE", "1", "fatal: input: illegal systems buffer size: 1 bytes"},
        env_case{"SKPLAY_SYS_BUFFER_SIZE", "-8", "fatal: input: illegal systems buffer size: -8 bytes"},
        // One packet cannot work: the read thread fills it while the decoder waits for it.
        env_case{"SKPLAY_SYS_BUFFER_SIZE", "8191",
                 "fatal: input: illegal systems buffer size: 8191 bytes, less than two read chunks of 4096 bytes"},
        env_case{"SKPLAY_SYS_BUFFER_SIZE", "100",
                 "fatal: input: illegal systems buffer size: 100 bytes, less than two read chunks of 4096 bytes"},
        env_case{"SKPLAY_SOCKET_UDP_MAX_SIZE", "5000", "fatal: input: max UDP packet size 5000 bytes"}),
    [](const testing::TestParamInfo<env_case> &i) { return "Case" + std::to_string(i.index); });

// Geometries at the edges of what works: two packets (and no prefetch trigger), the largest chunk.
struct geometry_case {
    const char *name;
    const char *value;
};

class Geometry : public testing::TestWithParam<geometry_case> {};

TEST_P(Geometry, StillDeliversEverything)
{
    setenv(GetParam().name, GetParam().value, 1);
    std::string bytes = pattern(300000, 7);
    player p;
    open_ok(p.z, write_file("geometry", bytes), SIH_ID_FILE);
    unsetenv(GetParam().name);
    EXPECT_EQ(read_stream(p.z), bytes);
}

INSTANTIATE_TEST_SUITE_P(All, Geometry,
                         testing::Values(geometry_case{"SKPLAY_SYS_BUFFER_SIZE", "8192"},
                                         geometry_case{"SKPLAY_SYS_READ_CHUNK_SIZE", "65535"}),
                         [](const testing::TestParamInfo<geometry_case> &i) {
                             return std::string(i.param.name + 7) + "_" + i.param.value;
                         });
