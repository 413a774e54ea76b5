// The command wait and the dispatcher in process: what one wait serves and in which order, a
// termination signal that comes before the wait, a broken window connection, the command table,
// and the audio commands' messages to the audio thread.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <set>
#include <unistd.h>

#include "audio/audio_com.h"
#include "display/display_z.h"
#include "player/command_set.h"
#include "player/command_wait.h"
#include "player/commands.h"
#include "runtime/portable.h"
#include "support/audio_thread_stand_in.h"
#include "support/child.h"

namespace {

// A context with display services but no output, a front end, and an audio thread's end of
// the audio queue.
struct wait_fixture : testing::Test {
    // Holds the context that z points to, together with the front end's side of the connection.
    std::unique_ptr<display_z> dz;
    std::unique_ptr<audio_thread_stand_in> thread;
    // Borrowed from dz in SetUp, so it must not be used once dz is reset.
    Z *z = nullptr;

    void SetUp() override
    {
        dz = std::make_unique<display_z>(false, true);
        z = dz->z;
        // A failed assertion here leaves SetUp early and the test body is skipped. TearDown still
        // runs, and resetting the thread pointer while it is null does nothing.
        ASSERT_EQ(termination_pipe_open(z), 0);
        ASSERT_EQ(disp_init_without_output(z), 0);
        thread = std::make_unique<audio_thread_stand_in>(z);
    }
    void TearDown() override
    {
        thread.reset();
        dz.reset();
    }
    // Puts one command in the queue and returns; it is served when a test calls wait_for_command
    // or check_command. The assertion leaves this helper alone, not the test that called it.
    void command(uint16_t type, uint16_t kind = SKPLAY_PMP_KIND_VOID, const void *payload = nullptr, uint16_t size = 0)
    {
        // The payload kind shares the flags field with the request for a status. That request is
        // what makes a reply notification appear in received() for every command sent here.
        pmp_header h{0, uint16_t(SKPLAY_PMP_FLAG_RETURN_STATUS | kind), type, size};
        ASSERT_EQ(pmp_send_msg(dz->front_end, &h, payload), 0);
    }
    // The sizes sent here and in command_double, 4 and 8 bytes, equal the minimum the command
    // table sets for these kinds.
    void command_int(uint16_t type, int32_t v) { command(type, SKPLAY_PMP_KIND_INT, &v, 4); }
    void command_double(uint16_t type, double v) { command(type, SKPLAY_PMP_KIND_DOUBLE, &v, 8); }
    // Gives the notification types in order of arrival and drops their payloads. The tests count
    // on each call returning just what came since the previous one.
    std::vector<int> received()
    {
        std::vector<int> t;
        for (const auto &n : dz->notifications())
            t.push_back(n.type);
        return t;
    }
};

} // namespace

using CommandWait = wait_fixture;

TEST_F(CommandWait, AnAudioReportComesBeforeTheCommandThatArrivedWithIt)
{
    command(SKPLAY_COMMAND_NOP);
    // The report is sent after the command and must still be handled first, so the order expected
    // below comes from the wait and not from the order of sending.
    thread->report_double(S2A_COM_VOLUME, 0.25);
    EXPECT_EQ(wait_for_command(z, 1), 1);
    EXPECT_EQ(received(), (std::vector<int>{SKPLAY_NOTIFY_VOLUME, SKPLAY_NOTIFY_REPLY_OK}));
}

TEST_F(CommandWait, CheckingRunsEveryWaitingCommandAndStopsAtTheFirstEmptyPoll)
{
    // A report alone is handled, and checking stops there.
    thread->report_double(S2A_COM_BALANCE, 0.5);
    // With no command waiting this call must return and not block, having passed the report on as
    // a notification.
    check_command(z);
    EXPECT_EQ(received(), std::vector<int>{SKPLAY_NOTIFY_BALANCE});
    for (int i = 0; i < 3; i++)
        command(SKPLAY_COMMAND_NOP);
    check_command(z);
    EXPECT_EQ(received().size(), 3u);
    // Nothing is left after the three replies: another wait finds no command and returns 0.
    EXPECT_EQ(wait_for_command(z, 1), 0);
}

// The flag set just before a blocking wait: the wait still ends and the player leaves.
TEST_F(CommandWait, ATerminationSignalJustBeforeTheWaitEndsIt)
{
    // The player is expected to end its process here, which would take the test program with it,
    // so this runs in a child.
    auto r = run_in_child(
        [&] {
            // The handler must be in place before the signal is raised; otherwise SIGTERM would
            // kill the child and r.exited would be false.
            portable_catch_termination_signals(termination_signal_handler);
            // raise returns after the handler has run, so the signal is already past when
            // do_command starts to wait.
            raise(SIGTERM);
            do_command(z);
            // Reached if do_command returns. Its code 9 differs from the expected 1, which tells a
            // wait that merely ended from a player that left.
            _exit(9);
        },
        5);
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(CommandWait, ABrokenWindowConnectionIsServedOnceAndNoLongerWatched)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]); // the read end hangs up for ever
    // The pipe end takes the place of the window connection that main_wait watches.
    z->disp->fd = p[0];
    main_wait_ready ready;
    // A hung-up descriptor stays ready, so if it were still watched, each later wait would return
    // at once. The first wait reports it and the second must not.
    EXPECT_EQ(main_wait(z, -1, true, 0, &ready), 1);
    EXPECT_TRUE(ready.window);
    EXPECT_EQ(main_wait(z, -1, true, 0, &ready), 0);
    // The same ready object is passed twice, so this also checks that main_wait clears the flag
    // left from the first call.
    EXPECT_FALSE(ready.window);
    // Commands are still served.
    command(SKPLAY_COMMAND_NOP);
    EXPECT_EQ(wait_for_command(z, 0), 1);
    // The descriptor is taken out of the display before it is closed, so TearDown does not meet a
    // closed one.
    z->disp->fd = -1;
    close(p[0]);
}

// ---------------------------------------------------------------------------
// The table

TEST(CommandTable, OneEntryPerCommandWithItsPayloadAndFlags)
{
    const struct {
        uint16_t id;
        payload_kind kind;
    } expected[] = {
        {2, payload_kind::none},   {6, payload_kind::none},   {7, payload_kind::text},   {8, payload_kind::i32},
        {10, payload_kind::none},  {11, payload_kind::i32},   {12, payload_kind::i32},   {14, payload_kind::i32},
        {15, payload_kind::i32},   {16, payload_kind::i32},   {17, payload_kind::i32},   {18, payload_kind::f64},
        {19, payload_kind::i32},   {20, payload_kind::f64},   {21, payload_kind::i32},   {22, payload_kind::i32},
        {23, payload_kind::i32},   {24, payload_kind::f64},   {25, payload_kind::f64},   {26, payload_kind::i32},
        {31, payload_kind::none},  {32, payload_kind::none},  {33, payload_kind::i32},   {35, payload_kind::text},
        {36, payload_kind::text},  {37, payload_kind::none},  {38, payload_kind::none},  {39, payload_kind::none},
        {40, payload_kind::i32},   {41, payload_kind::i32},   {42, payload_kind::i32},   {43, payload_kind::i32},
        {44, payload_kind::i32},   {47, payload_kind::i32},   {48, payload_kind::i32},   {49, payload_kind::i32},
        {50, payload_kind::i32},   {52, payload_kind::i32},   {56, payload_kind::text},  {57, payload_kind::none},
        {58, payload_kind::none},  {59, payload_kind::i32},   {60, payload_kind::f64},   {61, payload_kind::f64},
        {62, payload_kind::f64},   {63, payload_kind::i32},   {64, payload_kind::none},  {65, payload_kind::i32},
        {66, payload_kind::i32},   {67, payload_kind::i32},   {68, payload_kind::i32},   {69, payload_kind::i32},
        {71, payload_kind::text},  {72, payload_kind::bytes}, {73, payload_kind::i32},   {74, payload_kind::bytes},
        {76, payload_kind::text},  {77, payload_kind::i32},   {78, payload_kind::bytes}, {79, payload_kind::none},
        {80, payload_kind::none},  {81, payload_kind::bytes}, {82, payload_kind::i32},
    };
    // The expected ids are all different, so equal sizes together with a hit for each id below
    // mean that the table holds no other command.
    ASSERT_EQ(command_set().size(), std::size(expected));
    const std::set<uint16_t> needs_stream = {8, 10, 11, 31, 63};
    // The five the input wait must not run, and those that read the stream as well.
    const std::set<uint16_t> deferred = {2, 6, 10, 11, 71, 31, 32, 64};
    for (const auto &e : expected) {
        SCOPED_TRACE(e.id);
        const command_entry *c = command_find(e.id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->kind, e.kind);
        // Integers and byte blocks need at least 4 bytes, doubles 8, the rest 0. So id 72 (bytes)
        // gives 4, id 60 (f64) gives 8 and id 7 (text) gives 0.
        uint16_t min = e.kind == payload_kind::i32 || e.kind == payload_kind::bytes ? 4
                       : e.kind == payload_kind::f64                                ? 8
                                                                                    : 0;
        EXPECT_EQ(c->min_size, min);
        // The comparison works both ways: a flag missing from a listed id fails, and so does one
        // set on an id outside the list. Id 10 must have both flags, id 8 just this one, id 2 just
        // the next.
        EXPECT_EQ(bool(c->flags & COMMAND_NEEDS_STREAM), needs_stream.count(e.id) == 1);
        EXPECT_EQ(bool(c->flags & COMMAND_INTERRUPTS_INPUT), deferred.count(e.id) == 1);
    }
    // These ids lie before the first entry, in gaps of the table, right after the last entry (82)
    // and at the top of the 16-bit range.
    for (uint16_t id : {0, 1, 3, 30, 34, 45, 70, 75, 83, 0xffff})
        EXPECT_EQ(command_find(id), nullptr) << id;
}

// ---------------------------------------------------------------------------
// The audio commands

TEST_F(CommandWait, AudioCommandsReachTheAudioThreadAsItsMessages)
{
    // Channel and quality values select a message of their own and travel without a payload; the
    // other commands keep one message and carry the value in it. The value is stored as a double
    // for both kinds, and is_double picks the helper that sends it.
    const struct {
        uint16_t command;
        bool is_double;
        double value;
        uint16_t message, kind;
        double sent; // the value the message carries, when it carries one
    } cases[] = {
        {SKPLAY_COMMAND_SET_AUDIO_CHANNEL, false, 0, A2S_COM_STEREO, SKPLAY_PMP_KIND_VOID, 0},
        {SKPLAY_COMMAND_SET_AUDIO_CHANNEL, false, 1, A2S_COM_LEFT, SKPLAY_PMP_KIND_VOID, 0},
        {SKPLAY_COMMAND_SET_AUDIO_CHANNEL, false, 2, A2S_COM_RIGHT, SKPLAY_PMP_KIND_VOID, 0},
        {SKPLAY_COMMAND_SET_AUDIO_QUALITY, false, 0, A2S_COM_QUALITY_QUARTER, SKPLAY_PMP_KIND_VOID, 0},
        {SKPLAY_COMMAND_SET_AUDIO_QUALITY, false, 1, A2S_COM_QUALITY_HALF, SKPLAY_PMP_KIND_VOID, 0},
        {SKPLAY_COMMAND_SET_AUDIO_QUALITY, false, 2, A2S_COM_QUALITY_FULL, SKPLAY_PMP_KIND_VOID, 0},
        {SKPLAY_COMMAND_SET_VOLUME, true, 0.75, A2S_COM_VOLUME, SKPLAY_PMP_KIND_DOUBLE, 0.75},
        {SKPLAY_COMMAND_SET_BALANCE, true, 0.25, A2S_COM_BALANCE, SKPLAY_PMP_KIND_DOUBLE, 0.25},
        {SKPLAY_COMMAND_SET_AUDIO_CONTROLS, false, 1, A2S_COM_CONTROLS, SKPLAY_PMP_KIND_INT, 1},
        {SKPLAY_COMMAND_SET_AUDIO_MSG_MASK, false, 6, A2S_COM_MSG_MASK, SKPLAY_PMP_KIND_INT, 6},
        {SKPLAY_COMMAND_SET_AUDIO_PORTS, false, 3, A2S_COM_PORTS, SKPLAY_PMP_KIND_INT, 3},
        {SKPLAY_COMMAND_SWAP_CHANNELS, false, 1, A2S_COM_SWAP_CHANNELS, SKPLAY_PMP_KIND_INT, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        if (c.is_double)
            command_double(c.command, c.value);
        else
            command_int(c.command, int32_t(c.value));
        EXPECT_EQ(wait_for_command(z, 1), 1);
        auto got = thread->received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, c.message);
        EXPECT_EQ(got[0].kind, c.kind);
        if (c.kind == SKPLAY_PMP_KIND_INT) {
            int32_t v;
            // The size is checked before the copy so that memcpy cannot read past the payload.
            ASSERT_EQ(got[0].payload.size(), 4u);
            memcpy(&v, got[0].payload.data(), 4);
            EXPECT_EQ(v, int32_t(c.sent));
        } else if (c.kind == SKPLAY_PMP_KIND_DOUBLE) {
            double v;
            ASSERT_EQ(got[0].payload.size(), 8u);
            memcpy(&v, got[0].payload.data(), 8);
            // Exact comparison is right here, because the value is expected to arrive unchanged.
            EXPECT_EQ(v, c.sent);
        }
        EXPECT_EQ(received(), std::vector<int>{SKPLAY_NOTIFY_REPLY_OK});
    }
    // Out of range: refused, nothing sent; without audio nothing is ever sent.
    command_int(SKPLAY_COMMAND_SET_AUDIO_CHANNEL, 3);
    // Channel 3 is just above the range 0 to 2 and quality -1 just below it, so both ends are
    // tried. Each refused command still gets its own reply.
    command_int(SKPLAY_COMMAND_SET_AUDIO_QUALITY, -1);
    check_command(z);
    EXPECT_TRUE(thread->received().empty());
    EXPECT_EQ(received(), (std::vector<int>{SKPLAY_NOTIFY_REPLY_FAILED, SKPLAY_NOTIFY_REPLY_FAILED}));
    // This comes last because no message reaches the audio thread from here on. The commands are
    // still answered with OK.
    z->audio_mode = 0;
    command_double(SKPLAY_COMMAND_SET_VOLUME, 0.5);
    command_int(SKPLAY_COMMAND_MUTE, 1);
    check_command(z);
    EXPECT_TRUE(thread->received().empty());
    EXPECT_EQ(received(), (std::vector<int>{SKPLAY_NOTIFY_REPLY_OK, SKPLAY_NOTIFY_REPLY_OK}));
    // The mute state is kept in the context even though no message was sent.
    EXPECT_EQ(z->audio_muted, 1u);
}
