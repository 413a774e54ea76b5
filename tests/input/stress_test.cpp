// The read thread against a consumer that holds packets at random, flushes, seeks, stops
// and reopens at random, over a handler that delivers random amounts: every buffer must
// continue where the previous one ended and hold the source's bytes, and the end of input
// must come only after the last byte. The handler's descriptor is a pipe or a file (whose
// full buffer the read thread refills in batches). Bounded in time.
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <unistd.h>

#include "harness.h"
#include "input/sib_ipl.h"
#include "input/sih.h"
#include "pattern.h"
#include "player/commands.h"

namespace {

constexpr int32_t STRESS_ID = 100;
constexpr uint32_t SEED = 77;

// Streams "stress:<size>" and "stressfile:<size>": the pattern in pieces of random size,
// sometimes nothing at all.
struct stress_stream {
    uint32_t size, position;
    std::minstd_rand random;
    int fds[2]; // always readable: a pipe with a byte in it, or a file (fds[1] -1)
};

int s_probe(input_services *, const char *url)
{
    return strncmp(url, "stress", 6) == 0 ? 0 : EINVAL;
}
int s_init(input_services *services, const char *, void **instance)
{
    *instance = services;
    return 0;
}
int s_free(void *)
{
    return 0;
}
int s_open(void *, const char *url, void **out)
{
    auto *s = new stress_stream{};
    const bool file = strncmp(url, "stressfile:", 11) == 0;
    s->size = uint32_t(strtoul(strchr(url, ':') + 1, nullptr, 10));
    s->random.seed(s->size);
    if (file) {
        s->fds[0] = ::open(temp_dir().c_str(), O_TMPFILE | O_RDWR, 0600);
        s->fds[1] = -1;
        if (s->fds[0] < 0)
            return EIO;
    } else if (pipe(s->fds) != 0 || write(s->fds[1], "x", 1) != 1) {
        return EIO;
    }
    *out = s;
    return 0;
}
int s_close(void *stream)
{
    auto *s = static_cast<stress_stream *>(stream);
    close(s->fds[0]);
    if (s->fds[1] >= 0)
        close(s->fds[1]);
    delete s;
    return 0;
}
int s_fd(void *stream, int32_t *fd)
{
    *fd = static_cast<stress_stream *>(stream)->fds[0];
    return 0;
}
int s_read(void *stream, void *buffer, uint32_t size, uint32_t *count)
{
    auto *s = static_cast<stress_stream *>(stream);
    uint32_t r = uint32_t(s->random());
    if (r % 13 == 0)
        return SIH_READ_WOULD_BLOCK;
    uint32_t n = std::min({size, s->size - s->position, 1 + (r >> 8) % (r % 3 == 0 ? 64u : 6000u)});
    pattern_fill(static_cast<uint8_t *>(buffer), n, SEED, s->position);
    s->position += n;
    *count = n;
    return 0;
}
int s_seek(void *stream, int32_t position)
{
    auto *s = static_cast<stress_stream *>(stream);
    if (position < 0 || uint32_t(position) > s->size)
        return EINVAL;
    s->position = uint32_t(position);
    return 0;
}
int s_size(void *stream, int32_t *size)
{
    *size = int32_t(static_cast<stress_stream *>(stream)->size);
    return 0;
}
void s_notify_free(void *, uint32_t) {}

uint32_t stress_register(sih_api *api, uint32_t version)
{
    if (version == SIH_API_VERSION)
        *api = sih_api{SIH_API_VERSION, s_probe, s_init, s_free, s_open, s_close, s_fd, s_read, s_seek,
                       nullptr, s_size, nullptr, s_notify_free, nullptr};
    return SIH_API_VERSION;
}

struct consumer {
    Z *z = nullptr;
    std::string scheme; // "stress" or "stressfile"

    std::minstd_rand random{12345};
    uint32_t size = 0;
    int64_t expected = 0; // next position; -1 after a flush (any position from `floor` on)
    int64_t floor = 0;
    std::vector<parser_sib> held;
    uint64_t bytes = 0, ends = 0, operations = 0;

    void open(uint32_t n)
    {
        held.clear();
        size = n;
        int32_t id;
        ASSERT_EQ(open_stream_url(z, (scheme + ":" + std::to_string(n)).c_str(), &id), 0);
        ASSERT_EQ(id, STRESS_ID);
        expected = 0; // the seek to 0 right after the open starts again from the start
    }
    // Held packets were taken back by the flush or seek: they are forgotten, not released.
    void forget() { held.clear(); }
    void release_one()
    {
        size_t i = random() % held.size();
        z->cur_sib_ops->release_buffer(z->sib, &held[i]);
        held.erase(held.begin() + long(i));
    }
    void take()
    {
        parser_sib ps{};
        int r = z->cur_sib_ops->get_buffer(z->sib, &ps);
        if (r == 0) {
            if (expected < 0) {
                ASSERT_GE(int64_t(ps.position), floor);
                expected = ps.position;
            }
            ASSERT_EQ(int64_t(ps.position), expected);
            ASSERT_LE(ps.position + ps.size, size);
            std::string want(ps.size, '\0');
            pattern_fill(reinterpret_cast<uint8_t *>(want.data()), ps.size, SEED, ps.position);
            ASSERT_EQ(0, memcmp(ps.data, want.data(), ps.size)) << "at " << ps.position;
            expected += ps.size;
            bytes += ps.size;
            held.push_back(ps);
            if (held.size() > random() % 90)
                release_one();
        } else if (r == SIB_EOF) {
            // The end comes only after the last byte.
            if (expected >= 0) {
                ASSERT_EQ(expected, int64_t(size));
            }
            ends++;
            seek(int32_t(random() % (size + 1)));
        } else if (r == SIB_ALL_USED) {
            ASSERT_FALSE(held.empty());
            release_one();
        } else {
            ASSERT_EQ(r, SIB_NO_DATA);
            pollfd p{pmp_get_receive_channel_fd(z->input_event_queue), POLLIN, 0};
            poll(&p, 1, 5);
        }
    }
    void seek(int32_t position)
    {
        ASSERT_EQ(z->cur_sib_ops->seek(z->sib, position), 0);
        forget();
        expected = position;
    }
    void flush()
    {
        z->cur_sib_ops->flush(z->sib);
        forget();
        floor = expected < 0 ? floor : expected;
        expected = -1;
    }
    void stop_and_restart()
    {
        sib_stop_thread(z->sib, SIB_COMMAND_STOP);
        if (random() % 2)
            usleep(random() % 500);
        sib_restart_thread(z->sib);
    }
    void step()
    {
        operations++;
        uint32_t r = random() % 1000;
        if (r < 900)
            take();
        else if (r < 930 && !held.empty())
            release_one();
        else if (r < 950)
            seek(int32_t(random() % (size + 1)));
        else if (r < 965)
            flush();
        else if (r < 985)
            stop_and_restart();
        else if (r < 993)
            z->cur_sib_ops->prefetch_on_underflow(z->sib, random() % 2);
        else
            open(1 + random() % 3000000);
    }
};

} // namespace

class SibStress : public testing::TestWithParam<std::string> {};

TEST_P(SibStress, PositionsStayContiguousAndContentEqualsTheSource)
{
    // 32 packets: a file's buffer is refilled eight at a time once full.
    setenv("SKPLAY_SYS_BUFFER_SIZE", "131072", 1);
    player p;
    ASSERT_EQ(sih_install_handler(p.z, stress_register, STRESS_ID), 0);
    consumer c;
    c.z = p.z;
    c.scheme = GetParam();
    c.open(2000000);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end && !testing::Test::HasFatalFailure())
        c.step();
    unsetenv("SKPLAY_SYS_BUFFER_SIZE");
    EXPECT_GT(c.bytes, 1000000u);
    EXPECT_GT(c.ends, 0u);
    RecordProperty("operations", std::to_string(c.operations));
}

// Small streams read by a consumer that never waits: the packet that carries the end of
// input is never lost.
TEST_P(SibStress, TheLastPacketIsNeverLost)
{
    player p;
    ASSERT_EQ(sih_install_handler(p.z, stress_register, STRESS_ID), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < end && rounds < 400) {
        uint32_t n = 1 + uint32_t(rounds * 997 % 20000);
        int32_t id;
        ASSERT_EQ(open_stream_url(p.z, (GetParam() + ":" + std::to_string(n)).c_str(), &id), 0);
        p->cur_sib_ops->prefetch_on_underflow(p->sib, 0);
        uint64_t got = 0;
        for (;;) {
            parser_sib ps{};
            int r = p->cur_sib_ops->get_buffer(p->sib, &ps);
            if (r == SIB_EOF)
                break;
            if (r == 0) {
                ASSERT_EQ(ps.position, got);
                got += ps.size;
                p->cur_sib_ops->release_buffer(p->sib, &ps);
            }
        }
        ASSERT_EQ(got, n) << "round " << rounds;
        rounds++;
    }
    EXPECT_GT(rounds, 10);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, SibStress, testing::Values("stress", "stressfile"));
