// Pipe messages over real pipes: across fork, between threads, with interrupted and
// partial writes, closed and dead peers, and payloads that do not fit.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "skplay/msg.h"
#include "skplay/pmp.h"
#include "support/child.h"
#include "support/text_match.h"

namespace {

// A queue that blocks for good ends the test program instead of the suite.
struct watchdog : testing::Environment {
    void SetUp() override { alarm(30); }
};
const auto *const watch = testing::AddGlobalTestEnvironment(new watchdog);

bool is_open(int fd)
{
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

pmp_header make_header(uint16_t flags, uint16_t type, uint16_t size)
{
    return pmp_header{0xdead, flags, type, size};
}

// In a forked child: the other side's view, as the child of a real fork makes it.
pmp_queue *other_side_after_fork(pmp_queue *q)
{
    alarm(20); // never outlive a test program that has gone
    pmp_queue *c = nullptr;
    if (pmp_child_init(q, &c) != 0)
        _exit(2);
    pmp_close_unused_fds_after_fork(c);
    return c;
}

// Both views of one queue in this process (the thread case).
struct view_pair {
    pmp_queue *creator = nullptr;
    pmp_queue *other = nullptr;
    explicit view_pair(int flags)
    {
        EXPECT_EQ(pmp_create_queue(&creator, flags), 0);
        EXPECT_EQ(pmp_child_init(creator, &other), 0);
    }
    ~view_pair()
    {
        if (creator)
            pmp_delete_queue(creator);
        if (other)
            pmp_delete_queue(other);
    }
};

TEST(PipeQueue, ViewsExchangeTheirEntriesAndTheOtherViewOfTheOtherViewRestoresThem)
{
    pmp_queue *q = nullptr;
    ASSERT_EQ(pmp_create_queue(&q, SKPLAY_PMP_WITH_ACK), 0);
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(is_open(q->fd[i])) << i;
        for (int j = 0; j < i; j++)
            EXPECT_NE(q->fd[i], q->fd[j]);
    }
    EXPECT_EQ(q->counter, 0u);
    EXPECT_EQ(pmp_parent_init(q), 0);
    q->counter = 77;
    pmp_queue *c = nullptr, *cc = nullptr;
    ASSERT_EQ(pmp_child_init(q, &c), 0);
    const int swapped[6] = {2, 3, 0, 1, 4, 5};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(c->fd[i], q->fd[swapped[i]]) << i;
    EXPECT_EQ(c->counter, 77u);
    EXPECT_EQ(pmp_get_receive_channel_fd(c), q->fd[0]);
    ASSERT_EQ(pmp_child_init(c, &cc), 0);
    EXPECT_EQ(memcmp(cc, q, sizeof *q), 0);

    int fds[6];
    EXPECT_EQ(pmp_get_fds(c, fds), 0);
    EXPECT_EQ(memcmp(fds, c->fd, sizeof fds), 0);
    const int other[6] = {10, 11, 12, 13, -1, -1};
    EXPECT_EQ(pmp_set_fds(cc, other), 0);
    EXPECT_EQ(memcmp(cc->fd, other, sizeof other), 0);
    EXPECT_EQ(pmp_get_receive_channel_fd(cc), 12);
    free(cc);
    // Deleting both views of the thread case closes each of the six descriptors once.
    const std::vector<int> all(q->fd, q->fd + 6);
    pmp_delete_queue(q);
    pmp_delete_queue(c);
    for (int fd : all)
        EXPECT_FALSE(is_open(fd)) << fd;
}

TEST(PipeQueue, QueueWithoutAckHasNoAckEntriesAndDeleteClosesOnlyItsOwnEnds)
{
    pmp_queue *q = nullptr;
    ASSERT_EQ(pmp_create_queue(&q, 0), 0);
    EXPECT_EQ(q->fd[4], -1);
    EXPECT_EQ(q->fd[5], -1);
    const std::vector<int> fds(q->fd, q->fd + 4);
    pmp_delete_queue(q);
    EXPECT_TRUE(is_open(fds[0]));
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_FALSE(is_open(fds[2]));
    EXPECT_TRUE(is_open(fds[3]));
    close(fds[0]);
    close(fds[3]);
}

// After fork each side closes the ends it does not use and then its own: every
// descriptor of the queue ends up closed on both sides, and the ack pipe has its read
// end with the creator and its write end with the other side.
TEST(PipeQueue, EachSideClosesTheEndsItDoesNotUse)
{
    pmp_queue *q = nullptr;
    ASSERT_EQ(pmp_create_queue(&q, SKPLAY_PMP_WITH_ACK), 0);
    const std::vector<int> fd(q->fd, q->fd + 6);
    auto r = run_in_child([&] {
        pmp_queue *c = other_side_after_fork(q);
        // The other side keeps its send end (3), receive end (0) and ack write end (5).
        printf("%d %d %d %d %d %d\n", c->fd[0], c->fd[3], c->fd[4], is_open(fd[0]) + is_open(fd[3]) + is_open(fd[5]),
               is_open(fd[1]) + is_open(fd[2]) + is_open(fd[4]), c->fd[5] == fd[5]);
        pmp_delete_queue(c);
        int still = 0;
        for (int f : fd)
            still += is_open(f);
        printf("%d\n", still);
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.exit_code;
    EXPECT_EQ(r.out, "-1 -1 -1 3 0 1\n0\n");
    pmp_close_unused_fds_after_fork(q);
    EXPECT_EQ(q->fd[0], -1);
    EXPECT_EQ(q->fd[3], -1);
    EXPECT_EQ(q->fd[5], -1);
    EXPECT_FALSE(is_open(fd[0]) || is_open(fd[3]) || is_open(fd[5]));
    EXPECT_TRUE(is_open(fd[1]) && is_open(fd[2]) && is_open(fd[4]));
    pmp_delete_queue(q);
    for (int f : fd)
        EXPECT_FALSE(is_open(f)) << f;
}

TEST(PipeQueue, VoidMessageIsEightBytesInHostOrderAndPayloadFollows)
{
    view_pair v(0);
    v.creator->counter = 0x1234;
    pmp_header h = make_header(SKPLAY_PMP_KIND_VOID | SKPLAY_PMP_FLAG_RETURN_STATUS, 0x0506, 0);
    ASSERT_EQ(pmp_send_msg(v.creator, &h, nullptr), 0);
    EXPECT_EQ(h.seq, 0x1234);
    int pending = -1;
    ASSERT_EQ(ioctl(v.creator->fd[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 8);
    uint8_t raw[16];
    ASSERT_EQ(read(v.creator->fd[0], raw, sizeof raw), 8);
    const uint16_t expect[4] = {0x1234, SKPLAY_PMP_KIND_VOID | SKPLAY_PMP_FLAG_RETURN_STATUS, 0x0506, 0};
    EXPECT_EQ(memcmp(raw, expect, 8), 0);

    const char text[] = "abc";
    h = make_header(SKPLAY_PMP_KIND_STRING, 9, sizeof text);
    ASSERT_EQ(pmp_send_msg(v.creator, &h, text), 0);
    ASSERT_EQ(read(v.creator->fd[0], raw, sizeof raw), 12);
    EXPECT_EQ(raw[0] | raw[1] << 8, 0x1235);
    EXPECT_EQ(memcmp(raw + 8, text, 4), 0);
    EXPECT_EQ(v.creator->counter, 0x1236u);
}

// One command of each payload kind goes to a forked child, which echoes it back with
// the type plus 100 and acknowledges the synchronous one on the ack pipe.
TEST(PipeQueue, MessagesOfEveryKindCrossAFork)
{
    pmp_queue *q = nullptr;
    ASSERT_EQ(pmp_create_queue(&q, SKPLAY_PMP_WITH_ACK), 0);
    pid_t pid = fork();
    if (pid == 0) {
        pmp_queue *c = other_side_after_fork(q);
        char buf[1024];
        for (;;) {
            pmp_header h;
            if (pmp_receive_msg(c, &h, buf, sizeof buf) != 0)
                _exit(0); // the creator has gone
            pmp_header echo = h;
            echo.type = uint16_t(h.type + 100);
            if (pmp_send_msg(c, &echo, buf) != 0)
                _exit(3);
            if (h.flags & SKPLAY_PMP_FLAG_SYNCHRONOUS) {
                struct {
                    pmp_header cmd;
                    int32_t status, result;
                } ack{h, 0, 4242};
                pmp_header ah = make_header(SKPLAY_PMP_KIND_CUSTOM, 43, sizeof ack);
                if (pmp_send_ack(c, &ah, &ack) != 0)
                    _exit(4);
            }
        }
    }
    ASSERT_GT(pid, 0);
    pmp_close_unused_fds_after_fork(q);
    const int32_t i = -123456;
    const double d = 2.75;
    const char s[] = "file:/tmp/x.mpg";
    std::vector<uint8_t> custom(1024);
    for (size_t k = 0; k < custom.size(); k++)
        custom[k] = uint8_t(k * 7 + 3);
    struct msg {
        uint16_t flags, type, size;
        const void *payload;
    };
    const msg msgs[] = {
        {SKPLAY_PMP_KIND_VOID, 5, 0, nullptr},
        {SKPLAY_PMP_KIND_INT | SKPLAY_PMP_FLAG_SYNCHRONOUS, 6, 4, &i},
        {SKPLAY_PMP_KIND_DOUBLE | SKPLAY_PMP_FLAG_RETURN_STATUS | SKPLAY_PMP_FLAG_RETURN_ORIGINAL, 7, 8, &d},
        {SKPLAY_PMP_KIND_STRING, 8, sizeof s, s},
        {SKPLAY_PMP_KIND_CUSTOM, 82, 1024, custom.data()},
    };
    uint16_t seq = 0, child_seq = 0; // the child's counter starts as a copy of ours
    for (const msg &m : msgs) {
        pmp_header h = make_header(m.flags, m.type, m.size);
        ASSERT_EQ(pmp_send_msg(q, &h, m.payload), 0);
        EXPECT_EQ(h.seq, seq++);
        pmp_header r;
        std::vector<uint8_t> buf(1024, 0xee);
        ASSERT_EQ(pmp_receive_msg(q, &r, buf.data(), 1024), 0);
        EXPECT_EQ(r.seq, child_seq++);
        EXPECT_EQ(r.flags, m.flags);
        EXPECT_EQ(r.type, m.type + 100);
        EXPECT_EQ(r.size, m.size);
        if (m.size) {
            EXPECT_EQ(memcmp(buf.data(), m.payload, m.size), 0) << m.type;
        }
        if (m.flags & SKPLAY_PMP_FLAG_SYNCHRONOUS) {
            uint8_t ack[16];
            ASSERT_EQ(pmp_receive_ack(q, &r, ack, sizeof ack), 0);
            EXPECT_EQ(r.type, 43);
            EXPECT_EQ(r.size, 16);
            EXPECT_EQ(r.seq, child_seq++); // acknowledgements advance the same counter
            EXPECT_EQ(memcmp(ack, &h, 8), 0);
            int32_t st, res;
            memcpy(&st, ack + 8, 4);
            memcpy(&res, ack + 12, 4);
            EXPECT_EQ(st, 0);
            EXPECT_EQ(res, 4242);
        }
    }
    pmp_delete_queue(q);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A thread echoes random messages back on the other view while a third thread sends;
// every message comes back whole, in order, with its own bytes.
TEST(PipeQueue, MessagesCrossBetweenThreads)
{
    view_pair v(SKPLAY_PMP_WITH_ACK);
    constexpr int count = 3000;
    std::thread echo([&] {
        char buf[1024];
        for (int k = 0; k < count; k++) {
            pmp_header h;
            if (pmp_receive_msg(v.other, &h, buf, sizeof buf) != 0)
                return;
            if (pmp_send_msg(v.other, &h, buf) != 0)
                return;
        }
    });
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> sent(count);
    for (auto &p : sent) {
        p.resize(rng() % 5 == 0 ? 0 : rng() % 1025);
        for (auto &b : p)
            b = uint8_t(rng());
    }
    std::thread sender([&] {
        for (int k = 0; k < count; k++) {
            pmp_header h = make_header(SKPLAY_PMP_KIND_CUSTOM, uint16_t(k), uint16_t(sent[k].size()));
            if (pmp_send_msg(v.creator, &h, sent[k].data()) != 0)
                return;
        }
    });
    int good = 0;
    for (int k = 0; k < count; k++) {
        pmp_header h;
        uint8_t buf[1024];
        if (pmp_receive_msg(v.creator, &h, buf, sizeof buf) != 0)
            break;
        good += h.type == k && h.seq == k && h.size == sent[k].size() &&
                (h.size == 0 || memcmp(buf, sent[k].data(), h.size) == 0);
    }
    sender.join();
    echo.join();
    EXPECT_EQ(good, count);
    EXPECT_EQ(v.creator->counter, unsigned(count));
    EXPECT_EQ(v.other->counter, unsigned(count));
}

std::atomic<int> alarms{0};
void count_alarm(int)
{
    alarms++;
}

// The writer sits in a child with a 4096-byte pipe and a timer that interrupts its
// writes every millisecond (no SA_RESTART) while the reader waits; the payload arrives
// whole, and the writer's log shows that interrupted writes were resumed.
TEST(PipeQueue, InterruptedAndPartialWritesDeliverWholeMessages)
{
    pmp_queue *q = nullptr;
    ASSERT_EQ(pmp_create_queue(&q, 0), 0);
    ASSERT_GE(fcntl(q->fd[3], F_SETPIPE_SZ, 4096), 4096);
    std::vector<uint8_t> big(65535);
    std::mt19937 rng(11);
    for (auto &b : big)
        b = uint8_t(rng());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        pmp_queue *c = other_side_after_fork(q); // the timer below replaces its alarm
        msg_set_mask(&Msg_dummy, MSG_ERRORS);
        struct sigaction sa {};
        sa.sa_handler = count_alarm;
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, nullptr);
        itimerval it{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &it, nullptr);
        pmp_header h = make_header(SKPLAY_PMP_KIND_CUSTOM, 1, 65535);
        int r1 = pmp_send_msg(c, &h, big.data());
        h = make_header(SKPLAY_PMP_KIND_INT, 2, 4);
        int32_t v = 99;
        int r2 = pmp_send_msg(c, &h, &v);
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        printf("sent %d %d alarms %d\n", r1, r2, alarms.load());
        fflush(stdout);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(out[1]);
    pmp_close_unused_fds_after_fork(q);
    usleep(100 * 1000); // the writer fills the pipe and blocks under the timer
    std::vector<uint8_t> buf(65535);
    pmp_header h;
    ASSERT_EQ(pmp_receive_msg(q, &h, buf.data(), 65535), 0);
    EXPECT_EQ(h.size, 65535);
    EXPECT_TRUE(buf == big);
    int32_t v = 0;
    ASSERT_EQ(pmp_receive_msg(q, &h, &v, 4), 0);
    EXPECT_EQ(h.type, 2);
    EXPECT_EQ(h.seq, 1);
    EXPECT_EQ(v, 99);
    std::string log;
    char c[4096];
    ssize_t n;
    while ((n = read(out[0], c, sizeof c)) > 0)
        log.append(c, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(has_line(log, "sent 0 0 alarms %d")) << log;
    EXPECT_TRUE(has_line(log, "[%d,%d] : pmp_unix.cpp:%d: t=%f: error: pmp: i/o error (ignored): " +
                                  std::string(strerror(EINTR)) + " (status=4)"))
        << log.substr(0, 2000);
    pmp_delete_queue(q);
}

TEST(PipeQueue, ClosedWriterGivesStatus32AfterEmptyReads)
{
    auto r = run_in_child([] {
        msg_set_mask(&Msg_dummy, MSG_ERRORS);
        pmp_queue *q = nullptr;
        pmp_create_queue(&q, 0);
        close(q->fd[3]);
        pmp_header h;
        char buf[16];
        printf("empty %d\n", pmp_receive_msg(q, &h, buf, sizeof buf));
        // A message cut short: the header promises 100 bytes, 10 arrive.
        pmp_queue *p = nullptr;
        pmp_create_queue(&p, 0);
        pmp_header cut = make_header(SKPLAY_PMP_KIND_CUSTOM, 3, 100);
        memset(buf, 0, sizeof buf);
        if (write(p->fd[3], &cut, 8) != 8 || write(p->fd[3], buf, 10) != 10)
            _exit(5);
        close(p->fd[3]);
        char big[100];
        printf("cut %d\n", pmp_receive_msg(p, &h, big, sizeof big));
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0);
    EXPECT_TRUE(has_line(r.out, "empty -1"));
    EXPECT_TRUE(has_line(r.out, "cut -1"));
    const std::string eof = "[%d,%d] : pmp_unix.cpp:%d: t=%f: error: pmp: found eof on pipe, assuming error: " +
                            std::string(strerror(EPIPE)) + " (status=32)";
    size_t lines = 0;
    for (size_t b = 0, e; b < r.out.size(); b = e + 1) {
        e = r.out.find('\n', b);
        lines += text_match(r.out.substr(b, e - b), eof);
    }
    EXPECT_EQ(lines, 2u) << r.out;
}

TEST(PipeQueue, FailedWritesReportTheirStatus)
{
    auto r = run_in_child([] {
        signal(SIGPIPE, SIG_IGN);
        signal(SIGXFSZ, SIG_IGN);
        pmp_queue *q = nullptr;
        pmp_create_queue(&q, 0);
        pmp_header h = make_header(SKPLAY_PMP_KIND_INT, 1, 4);
        int32_t v = 5;
        close(q->fd[0]); // no reader: the header write fails
        printf("no reader %d\n", pmp_send_msg(q, &h, &v));
        // A file that takes the 8 header bytes and refuses the payload.
        char path[] = "/tmp/pmp_test_XXXXXX";
        int fd = mkstemp(path);
        unlink(path);
        rlimit lim{8, 8};
        setrlimit(RLIMIT_FSIZE, &lim);
        const int fds[6] = {-1, fd, -1, -1, -1, -1};
        pmp_set_fds(q, fds);
        printf("payload %d\n", pmp_send_msg(q, &h, &v));
        printf("counter %u\n", q->counter);
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0);
    EXPECT_EQ(r.out, "no reader -1\npayload " + std::to_string(EFBIG) + "\ncounter 2\n");
}

// The other side keeps a pointer to the queue in static storage: the fatal exit must
// not look like a leak to the sanitizer.
pmp_queue *fatal_queue;

void receive_into(unsigned payload, unsigned buffer_size)
{
    pmp_create_queue(&fatal_queue, 0);
    std::vector<uint8_t> p(payload, 1);
    pmp_header h = make_header(SKPLAY_PMP_KIND_CUSTOM, 1, uint16_t(payload));
    pmp_send_msg(fatal_queue, &h, p.data());
    static uint8_t buf[2048];
    pmp_queue view = *fatal_queue;
    view.fd[2] = fatal_queue->fd[0];
    int r = pmp_receive_msg(&view, &h, buf, buffer_size);
    printf("received %d %u\n", r, unsigned(h.size));
    fflush(stdout);
}

TEST(PipeQueue, PayloadLargerThanTheBufferEndsTheProcess)
{
    auto fits = run_in_child([] { receive_into(1024, 1024); });
    EXPECT_TRUE(fits.exited && fits.exit_code == 0);
    EXPECT_EQ(fits.out, "received 0 1024\n");
    EXPECT_EXIT(receive_into(1025, 1024), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(receive_into(1, 0), testing::ExitedWithCode(1), "");

    // With the mask set the fatal line is printed; the payload stays in the pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto r = run_in_child([&] {
        msg_set_mask(&Msg_dummy, ~0u);
        pmp_queue q{{-1, fds[1], fds[0], -1, -1, -1}, 0, 0};
        pmp_header h = make_header(SKPLAY_PMP_KIND_CUSTOM, 1, 1025);
        std::vector<uint8_t> p(1025, 2);
        pmp_send_msg(&q, &h, p.data());
        static uint8_t buf[1024];
        pmp_receive_msg(&q, &h, buf, sizeof buf);
        printf("not reached\n");
    });
    EXPECT_TRUE(r.exited && r.exit_code == 1);
    EXPECT_TRUE(text_match(r.out, "[%d,%d] : pmp_unix.cpp:%d: t=%f: fatal: pmp_receive: fd = " +
                                      std::to_string(fds[0]) + ", message size 1025 larger than buffer size 1024\n"))
        << r.out;
    int pending = -1;
    ioctl(fds[0], FIONREAD, &pending);
    EXPECT_EQ(pending, 1025);
    close(fds[0]);
    close(fds[1]);
}

// A synchronous sender waiting on the ack pipe is released when the other side goes
// away without acknowledging, in another process and in another thread.
TEST(PipeQueue, DeadPeerEndsTheSynchronousWait)
{
    pmp_queue *q = nullptr;
    ASSERT_EQ(pmp_create_queue(&q, SKPLAY_PMP_WITH_ACK), 0);
    pid_t pid = fork();
    if (pid == 0) {
        pmp_queue *c = other_side_after_fork(q);
        pmp_header h;
        char buf[64];
        pmp_receive_msg(c, &h, buf, sizeof buf);
        _exit(0); // gone without an acknowledgement
    }
    ASSERT_GT(pid, 0);
    pmp_close_unused_fds_after_fork(q);
    pmp_header h = make_header(SKPLAY_PMP_KIND_VOID | SKPLAY_PMP_FLAG_SYNCHRONOUS, 4, 0);
    ASSERT_EQ(pmp_send_msg(q, &h, nullptr), 0);
    char ack[16];
    EXPECT_NE(pmp_receive_ack(q, &h, ack, sizeof ack), 0);
    EXPECT_NE(pmp_receive_msg(q, &h, ack, sizeof ack), 0);
    waitpid(pid, nullptr, 0);
    pmp_delete_queue(q);

    view_pair v(SKPLAY_PMP_WITH_ACK);
    std::thread other([&] {
        pmp_header c;
        char buf[64];
        pmp_receive_msg(v.other, &c, buf, sizeof buf);
        pmp_delete_queue(v.other);
    });
    h = make_header(SKPLAY_PMP_KIND_VOID | SKPLAY_PMP_FLAG_SYNCHRONOUS, 4, 0);
    ASSERT_EQ(pmp_send_msg(v.creator, &h, nullptr), 0);
    EXPECT_NE(pmp_receive_ack(v.creator, &h, ack, sizeof ack), 0);
    other.join();
    v.other = nullptr;
}

TEST(PipeQueue, SequenceWrapsAndAcknowledgementsShareTheCounter)
{
    view_pair v(SKPLAY_PMP_WITH_ACK);
    v.other->counter = 65533;
    const uint16_t expect[] = {65533, 65534, 65535, 0, 1, 2};
    for (int k = 0; k < 6; k++) {
        pmp_header h = make_header(SKPLAY_PMP_KIND_VOID, uint16_t(k), 0);
        ASSERT_EQ(k % 2 ? pmp_send_ack(v.other, &h, nullptr) : pmp_send_msg(v.other, &h, nullptr), 0);
        EXPECT_EQ(h.seq, expect[k]);
    }
    EXPECT_EQ(v.other->counter, 65539u);
    EXPECT_EQ(v.creator->counter, 0u);
    for (int k = 0; k < 6; k++) {
        pmp_header h;
        ASSERT_EQ(k % 2 ? pmp_receive_ack(v.creator, &h, nullptr, 0) : pmp_receive_msg(v.creator, &h, nullptr, 0), 0);
        EXPECT_EQ(h.type, k);
        EXPECT_EQ(h.seq, expect[k]);
    }
}

TEST(PipeQueue, CheckSeesAWaitingMessage)
{
    view_pair v(0);
    EXPECT_EQ(pmp_check(v.creator), 0);
    pmp_header h = make_header(SKPLAY_PMP_KIND_VOID, 1, 0);
    ASSERT_EQ(pmp_send_msg(v.other, &h, nullptr), 0);
    EXPECT_EQ(pmp_check(v.creator), 1);
    EXPECT_EQ(pmp_check(v.other), 0);
    ASSERT_EQ(pmp_receive_msg(v.creator, &h, nullptr, 0), 0);
    EXPECT_EQ(pmp_check(v.creator), 0);
    pmp_queue closed{{-1, -1, -1, -1, -1, -1}, 0, 0};
    EXPECT_EQ(pmp_check(&closed), 0);
    // The writer gone: there is something to read (the end of the pipe).
    close(v.other->fd[1]);
    v.other->fd[1] = -1;
    EXPECT_EQ(pmp_check(v.creator), 1);
}

// Descriptors beyond the range of a select set are watched all the same.
TEST(PipeQueue, CheckServesHighDescriptors)
{
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1600)
        GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
    auto r = run_in_child([] {
        rlimit l;
        getrlimit(RLIMIT_NOFILE, &l);
        l.rlim_cur = 1600;
        setrlimit(RLIMIT_NOFILE, &l);
        int p[2];
        if (pipe(p) != 0 || dup2(p[0], 1500) != 1500)
            _exit(3);
        pmp_queue q{{-1, p[1], 1500, -1, -1, -1}, 0, 0};
        printf("%d", pmp_check(&q));
        pmp_header h = make_header(SKPLAY_PMP_KIND_VOID, 1, 0);
        pmp_send_msg(&q, &h, nullptr);
        printf("%d", pmp_check(&q));
    });
    EXPECT_EQ(r.out, "01");
}

TEST(PipeQueue, PrintDescribesEachKind)
{
    char text[SKPLAY_PMP_PRINT_SIZE];
    const int32_t i = -7;
    const double d = 3.14159;
    const char s[] = "hello";
    const char unterminated[3] = {'a', 'b', 'c'};
    struct row {
        uint16_t flags, type, size;
        const void *payload;
        const char *text;
    };
    const row rows[] = {
        {SKPLAY_PMP_KIND_CUSTOM, 12, 56, s, "type: 12, sz: 56 (custom)"},
        {SKPLAY_PMP_KIND_VOID | SKPLAY_PMP_FLAG_SYNCHRONOUS, 3, 0, nullptr, "type: 3, sz: 0 (void)"},
        {SKPLAY_PMP_KIND_INT | SKPLAY_PMP_FLAG_RETURN_STATUS, 40, 4, &i, "type: 40, sz: 4, val: -7"},
        {SKPLAY_PMP_KIND_DOUBLE, 41, 8, &d, "type: 41, sz: 8, val: 3.14"},
        {SKPLAY_PMP_KIND_STRING, 42, 6, s, "type: 42, sz: 6, val: \"hello\""},
        {SKPLAY_PMP_KIND_STRING, 42, 3, unterminated, "type: 42, sz: 3, val: \"abc\""},
        {0x0a, 9, 1, s, "type: 9, sz: 1 (unknown)"},
        {0x0e, 65535, 65535, s, "type: 65535, sz: 65535 (unknown)"},
    };
    for (const row &r : rows) {
        pmp_header h{0, r.flags, r.type, r.size};
        EXPECT_EQ(pmp_print_msg(&h, r.payload, text), text);
        EXPECT_STREQ(text, r.text);
    }
}

// With too few descriptors for the ack pipe the queue is not handed out and the two
// pipes already made are closed again.
TEST(PipeQueue, FailedCreateHandsOutNoQueueAndKeepsNoDescriptor)
{
    auto r = run_in_child([] {
        int first = dup(0);
        close(first);
        rlimit lim{rlim_t(first + 4), rlim_t(first + 4)};
        setrlimit(RLIMIT_NOFILE, &lim);
        pmp_queue *q = reinterpret_cast<pmp_queue *>(1);
        int st = pmp_create_queue(&q, SKPLAY_PMP_WITH_ACK);
        int again = dup(0);
        printf("%d %d %d\n", st, q == reinterpret_cast<pmp_queue *>(1), again == first);
        close(again);
        st = pmp_create_queue(&q, 0);
        printf("%d %d\n", st, q->fd[4]);
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0);
    EXPECT_EQ(r.out, std::to_string(EMFILE) + " 1 1\n0 -1\n");
}

} // namespace
