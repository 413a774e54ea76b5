// The player's log prefix, termination signals and front-end senders, in process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "player/notify.h"
#include "player/start.h"
#include "runtime/portable.h"
#include "support/child.h"
#include "support/text_match.h"

namespace {

// Each test gets a newly created player context, filled with default options and published through
// My_z, which the log prefix and the signal handler read to find it. The tests then call the
// player's functions directly and compare the text, flags, messages or option values they produce.
// Cases that raise signals, or whose reader might block, run in a child process and report through
// its exit code, ending signal and output. The sender tests hold both ends of a queue: they send
// through z and read the messages back as a front end would.
struct context_fixture : testing::Test {
    Z *z = nullptr;
    options o{};
    void SetUp() override
    {
        ASSERT_EQ(z_create(&z), 0);
        z_set_defaults(z, &o);
        My_z = z;
    }
    void TearDown() override
    {
        // The global is cleared before the context is freed, so that nothing can reach freed
        // memory through it.
        My_z = nullptr;
        jit_free(&z->audio_pts_jit);
        free(z);
    }
    // Builds the prefix for one level from a fixed path and line, so the expected text is known:
    // with MSG_SOURCE set, the directory is dropped and "file.cpp:42: " remains.
    std::string prefix(int level)
    {
        char buf[1024];
        msg_header_func(&z->msg, level, "/some/dir/file.cpp", 42, buf, sizeof buf);
        return buf;
    }
};

} // namespace

using Prefix = context_fixture;

TEST_F(Prefix, PartsAppearInOrderOnlyWhenTheirBitsAreSet)
{
    std::string pid = std::to_string(getpid());
    EXPECT_TRUE(text_match(prefix(0), "[" + pid + ",%d] skplay: ")) << prefix(0);
    EXPECT_TRUE(text_match(prefix(1), "[%d,%d] skplay: warning: "));
    EXPECT_TRUE(text_match(prefix(2), "[%d,%d] skplay: error: "));
    EXPECT_TRUE(text_match(prefix(3), "[%d,%d] skplay: fatal: "));
    // A level beyond the named ones 1 to 3 gets no word, just as level 0 does.
    EXPECT_TRUE(text_match(prefix(7), "[%d,%d] skplay: "));

    // Each bit adds its own part: the source comes before the level word, the time and the video
    // position after it. A fresh context gives v=0.
    msg_set_mask(&z->msg, MSG_SOURCE | MSG_TIME | MSG_VIDEO_POSITION);
    EXPECT_TRUE(text_match(prefix(1), "[%d,%d] skplay: file.cpp:42: warning: t=%f: v=0: ")) << prefix(1);
}

TEST_F(Prefix, PositionsAreUnknownWithoutAContext)
{
    msg_set_mask(&z->msg, MSG_SYS_POSITION | MSG_VIDEO_POSITION);
    // The context itself still exists and z->msg is still passed in, so the question marks show
    // that positions are looked up through My_z.
    My_z = nullptr;
    EXPECT_TRUE(text_match(prefix(0), "[%d,%d] skplay: s=?: v=?: ")) << prefix(0);
}

TEST_F(Prefix, ThreadIdIsOneStableInteger)
{
    std::string expected = "[" + std::to_string(getpid()) + "," + std::to_string(gettid()) + "] skplay: ";
    EXPECT_EQ(prefix(0), expected);
    EXPECT_EQ(prefix(0), expected);
}

using Signals = context_fixture;

TEST_F(Signals, TerminationSignalSetsTheFlagAndWarns)
{
    // The handler and the raised signal stay in the child, away from the test process. The handler
    // must return here, or _exit is not reached: 7 means that the flag was set, 8 that it was not.
    auto r = run_in_child([&] {
        msg_set_mask(&z->msg, MSG_WARNINGS);
        portable_catch_termination_signals(termination_signal_handler);
        raise(SIGTERM);
        _exit(z->must_terminate == 1 ? 7 : 8);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 7);
    const std::string &out = r.out;
    EXPECT_TRUE(text_match(out, "[%d,%d] skplay: warning: (pid=%d): received signal 15 (aborting)\n")) << out;
}

// A fault signal must not return to the faulting instruction: the default action ends the process.
TEST_F(Signals, FaultSignalsEndTheProcessAfterTheWarning)
{
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        auto r = run_in_child([&] {
            msg_set_mask(&z->msg, MSG_WARNINGS);
            portable_catch_termination_signals(termination_signal_handler);
            raise(sig);
            _exit(9); // reached only if the handler returned for good
        });
        // The child has to die of the very signal that was raised. An exit with 9 would leave no
        // matching signal and fail here.
        ASSERT_EQ(r.signal, sig) << "signal " << sig;
        EXPECT_NE(r.out.find("received signal " + std::to_string(sig) + " (aborting)"), std::string::npos);
    }
}

TEST_F(Signals, NothingHappensWithoutAContext)
{
    // The handler is called directly, as it has nothing to act on. The fixture's own z still
    // allows a check that the flag stayed 0.
    My_z = nullptr;
    termination_signal_handler(SIGTERM);
    EXPECT_EQ(z->must_terminate, 0);
}

using Senders = context_fixture;

TEST_F(Senders, StandaloneSendsNothingAndSucceeds)
{
    // The fixture leaves z->remote unset and makes no queue, so success here means that the
    // senders return before they need a pipe.
    EXPECT_EQ(a2g_send_int(z, SKPLAY_NOTIFY_STATE, 1), 0);
    EXPECT_EQ(a2g_send_void(z, SKPLAY_NOTIFY_READY), 0);
}

TEST_F(Senders, PayloadsUpToTheLimitAreSentLargerOnesRefused)
{
    pmp_queue *q = nullptr;
    ASSERT_EQ(pmp_create_queue(&q, SKPLAY_PMP_WITH_ACK), 0);
    // One process plays both sides: q is the front end's queue, z->gui_queue the player's, made
    // from the same descriptors.
    ASSERT_EQ(pmp_child_init(q, &z->gui_queue), 0);
    z->remote = 1;
    pthread_mutex_init(&z->gui_mutex, nullptr);
    // A single thread sends and receives, so if it blocked on this descriptor nobody could release
    // it. Nonblocking mode makes such a call return.
    fcntl(q->fd[2], F_SETFL, O_NONBLOCK);

    // One byte longer than the limit, so that even the call to be refused names memory that
    // exists.
    std::vector<uint8_t> big(SKPLAY_MAX_PAYLOAD + 1, 0x5a);
    EXPECT_EQ(a2g_send_custom(z, SKPLAY_NOTIFY_VOH_FEEDBACK, big.data(), SKPLAY_MAX_PAYLOAD), 0);
    EXPECT_EQ(a2g_send_custom(z, SKPLAY_NOTIFY_VOH_FEEDBACK, big.data(), SKPLAY_MAX_PAYLOAD + 1), -1);
    EXPECT_EQ(a2g_send_double(z, SKPLAY_NOTIFY_FRAME_RATE, 25.0), 0);

    pmp_header h;
    std::vector<uint8_t> buf(SKPLAY_MAX_PAYLOAD);
    ASSERT_EQ(pmp_receive_msg(q, &h, buf.data(), unsigned(buf.size())), 0);
    EXPECT_EQ(h.size, SKPLAY_MAX_PAYLOAD);
    EXPECT_EQ(h.flags, SKPLAY_PMP_KIND_CUSTOM);
    EXPECT_EQ(buf[1023], 0x5a);
    // The refused message wrote nothing: the next one on the pipe is the double.
    ASSERT_EQ(pmp_receive_msg(q, &h, buf.data(), unsigned(buf.size())), 0);
    EXPECT_EQ(h.type, SKPLAY_NOTIFY_FRAME_RATE);
    EXPECT_EQ(h.flags, SKPLAY_PMP_KIND_DOUBLE);
    double d;
    memcpy(&d, buf.data(), 8);
    EXPECT_EQ(d, 25.0);

    pmp_delete_queue(z->gui_queue);
    z->gui_queue = nullptr;
    pmp_delete_queue(q);
}

// Every thread sends through one pipe: the mutex keeps each message whole (its header and its
// payload together) and the sequence numbers in order. In a child, bounded in time: torn
// messages can make the reader wait for ever or exit on an impossible size.
TEST_F(Senders, MessagesFromSeveralThreadsArriveWhole)
{
    // The exit code tells what went wrong: 4 the queue setup, 5 a send, 2 a check on a received
    // message. Returning from the lambda gives 0.
    child_result r = run_in_child([this] {
        pmp_queue *q = nullptr;
        if (pmp_create_queue(&q, SKPLAY_PMP_WITH_ACK) != 0 || pmp_child_init(q, &z->gui_queue) != 0)
            _exit(4);
        z->remote = 1;
        constexpr int THREADS = 4, EACH = 300;
        std::vector<std::thread> senders;
        for (int t = 0; t < THREADS; t++)
            senders.emplace_back([this, t] {
                std::vector<uint8_t> payload(SKPLAY_MAX_PAYLOAD);
                for (int i = 0; i < EACH; i++) {
                    // Type, size and fill byte all follow from t and i, so the reader can work out
                    // what to expect. For t = 2 and i = 5 the size is 505 and the byte is 605 mod
                    // 256 = 93.
                    std::fill(payload.begin(), payload.end(), uint8_t(t * EACH + i));
                    // Sizes that vary, so that a torn message shows in the headers after it too.
                    if (a2g_send_custom(z, uint16_t(SKPLAY_NOTIFY_VOH_FEEDBACK + t), payload.data(),
                                        uint32_t(100 + 200 * t + i)) != 0)
                        _exit(5);
                }
            });
        pmp_header h;
        std::vector<uint8_t> buf(SKPLAY_MAX_PAYLOAD);
        // Threads may interleave freely, but the messages of one thread must arrive in the order
        // sent; next[t] is the index i due from thread t.
        std::vector<int> next(THREADS, 0);
        for (int n = 0; n < THREADS * EACH; n++) {
            if (pmp_receive_msg(q, &h, buf.data(), unsigned(buf.size())) != 0 || h.seq != uint16_t(n))
                _exit(2);
            const int t = int(h.type) - SKPLAY_NOTIFY_VOH_FEEDBACK;
            if (t < 0 || t >= THREADS)
                _exit(2);
            const int i = next[size_t(t)]++;
            if (h.size != 100 + 200 * t + i)
                _exit(2);
            for (unsigned k = 0; k < h.size; k++)
                if (buf[k] != uint8_t(t * EACH + i))
                    _exit(2);
        }
        // Joining comes after the reading: the senders write 659400 payload bytes in total, more
        // than a pipe normally holds, and would block with nobody reading.
        for (auto &s : senders)
            s.join();
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0) << "2: a message arrived torn or out of order";
}

using Options = context_fixture;

// What each word of options sets: letters combine, a number ends its word.
TEST_F(Options, EachWordSetsItsValues)
{
    // A row lists every checked value, so options its words don't touch show their defaults, such
    // as dither_type 4 and auto_play 1.
    const struct {
        std::vector<const char *> words;
        uint32_t loop, zoom, dither_type, auto_exit, auto_play;
        int32_t window_id, window_x, window_y;
    } cases[] = {
        {{"lz"}, 1, 1, 4, 0, 1, 0, 0, 0},
        {{"ld2"}, 1, 0, 2, 0, 1, 0, 0, 0},
        {{"d2l"}, 0, 0, 2, 0, 1, 0, 0, 0}, // the number ends the word: l is not read
        {{"z", "e", "p"}, 0, 1, 4, 1, 0, 0, 0, 0},
        {{"G+10-20"}, 0, 0, 4, 0, 1, 0, 10, -20},
        {{"W77", "d0"}, 0, 0, 0, 0, 1, 77, 0, 0},
        {{"Wr"}, 0, 0, 4, 0, 1, -1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[0]);
        // The words of one case add up in the same o, so it is reset here to keep a case from
        // inheriting the settings of the one before.
        o = options{};
        z_set_defaults(z, &o);
        for (const char *w : c.words)
            parse_options(z, &o, w);
        EXPECT_EQ(o.loop, c.loop);
        EXPECT_EQ(o.zoom, c.zoom);
        EXPECT_EQ(o.dither_type, c.dither_type);
        EXPECT_EQ(o.auto_exit, c.auto_exit);
        EXPECT_EQ(o.auto_play, c.auto_play);
        EXPECT_EQ(o.window_id, c.window_id);
        // The flag's expected value is derived from the coordinates, so a row that uses G needs at
        // least one that is not 0.
        EXPECT_EQ(o.geometry_given, c.window_x || c.window_y ? 1u : 0u);
        EXPECT_EQ(o.window_x, c.window_x);
        EXPECT_EQ(o.window_y, c.window_y);
        // The player's context takes them over with the environment.
        read_environment(z, &o);
        EXPECT_EQ(z->loop, c.loop);
        EXPECT_EQ(z->auto_exit, c.auto_exit);
        EXPECT_EQ(z->auto_play, c.auto_play);
    }
}
