// The player control client against the fake player: the start-up and its version check, the
// bytes of each command, acknowledgements, refusals and a player that goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "gui/g2a.h"
#include "gui/gui_run.h"
#include "skplay/g2a_api.h"
#include "skplay/msg.h"
#include "support/child.h"
#include "support/text_match.h"

namespace {

// Starts the fake player through g2a_init and reads back what it logged, so a test can compare
// what the client sent with what arrived. Settings for the fake travel in environment variables,
// which it gets when it is started, so a test must set them before start(). A test that ends the
// player itself must clear h, or TearDown ends it a second time.
struct G2a : ::testing::Test {
    gui_home home;
    g2a_handle *h = nullptr;

    void SetUp() override
    {
        // Writing to a pipe whose reader has died raises SIGPIPE, which would kill the test.
        // Ignored, the write fails with an error that the client can return.
        signal(SIGPIPE, SIG_IGN);
        setenv("FAKE_PLAYER_LOG", home.log.c_str(), 1);
        // The environment outlives a test within one process, so a setting left by an earlier test
        // would change this one's player.
        for (const char *v : {"FAKE_PLAYER_HELLO", "FAKE_PLAYER_ACK", "FAKE_PLAYER_DIE_ON", "FAKE_PLAYER_STAY",
                              "FAKE_PLAYER_NOTIFY", "FAKE_PLAYER_MARKER"})
            unsetenv(v);
        // The start timeout is not part of a handle, so the short one set by the version test
        // would otherwise stay in force.
        g2a_set_start_timeout(G2A_DEFAULT_START_TIMEOUT_MS);
    }
    void TearDown() override
    {
        if (h)
            g2a_exit(h);
    }

    int start()
    {
        // The string must live until g2a_init returns, because args holds a pointer into it. The
        // null pointer ends the list.
        std::string program = fake_player();
        const char *args[] = {program.c_str(), "-w-1", "-aw-1", "-a1", nullptr};
        return g2a_init(&h, args, "skgui", 0);
    }

    // The commands the fake has recorded so far, waiting for at least n of them.
    std::vector<std::string> commands(size_t n)
    {
        std::vector<std::string> c;
        // The player logs in its own time, so the log is read again until it holds n commands. If
        // the wait gives up, the caller gets what has arrived and its comparison shows the
        // difference.
        wait_until([&] { return (c = home.record("command ")).size() >= n; }, 10);
        return c;
    }
};

TEST_F(G2a, StartsThePlayerWithItsArgumentsThePipesAndNoOtherDescriptor)
{
    ASSERT_EQ(start(), 0);
    EXPECT_GT(h->pid, 0);
    auto args = home.record("arg ");
    // The five are the program's name, the three arguments from start() and the -r that g2a_init
    // adds, which tells the player its descriptors.
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[1], "arg 1 -w-1");
    EXPECT_EQ(args[2], "arg 2 -aw-1");
    EXPECT_EQ(args[3], "arg 3 -a1");
    int fds[6];
    pmp_get_fds(h->queue, fds);
    EXPECT_TRUE(text_match(args[4], "arg 4 -r%d,%d,%d,%d,%d,%d")) << args[4];
    // Across the exec the player holds only the standard descriptors and the six of the queue.
    std::vector<std::string> held = home.record("fd ");
    // Both lists are sorted as text, so "fd 10" comes before "fd 2". That does no harm as long as
    // both are sorted the same way.
    std::sort(held.begin(), held.end());
    std::vector<std::string> expected = {"fd 0", "fd 1", "fd 2"};
    int all[6];
    sscanf(args[4].c_str() + strlen("arg 4 -r"), "%d,%d,%d,%d,%d,%d", &all[0], &all[1], &all[2], &all[3], &all[4],
           &all[5]);
    for (int fd : all)
        expected.push_back("fd " + std::to_string(fd));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(held, expected);
    // The front end keeps its own three ends, closed across any later exec.
    for (int i : {1, 2, 4})
        EXPECT_TRUE(fcntl(fds[i], F_GETFD) & FD_CLOEXEC) << i;
    // These are the player's ends, which the front end has given up. If it kept a writing end
    // open, reading from a player that has died would never report the end of the pipe.
    EXPECT_EQ(fds[0], -1);
    EXPECT_EQ(fds[3], -1);
    EXPECT_EQ(fds[5], -1);
}

TEST_F(G2a, RefusesAPlayerThatDoesNotSpeakVersion18)
{
    const char *second_line = "The skplay program found in your PATH is not compatible with this skplay-sdk library";
    // Each case gives the fake's first words, the status g2a_init must return and the message it
    // must print. An empty line means that no message is checked.
    struct {
        const char *hello;
        int status;
        std::string line;
    } cases[] = {
        {"version:17", -1,
         "g2a_init: skplay API version mismatch, expecting 18, got 17. The skplay program found in your PATH is not "
         "compatible with this skplay-sdk library"},
        {"version:19", -1,
         "g2a_init: skplay API version mismatch, expecting 18, got 19. The skplay program found in your PATH is not "
         "compatible with this skplay-sdk library"},
        {"type:4", -1, "g2a_init: skplay API version mismatch, expecting SKPLAY_NOTIFY_API_VERSION, got type: 4, sz: 0 (void)"},
        {"exit", G2A_STATUS_NOT_STARTED, ""},
        {"silent", SK_ERR_TIMEOUT, "g2a_init: %s sent nothing within 0.3 seconds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hello);
        setenv("FAKE_PLAYER_HELLO", c.hello, 1);
        g2a_set_start_timeout(300);
        // The log is removed so that the single "pid " entry read below belongs to this case.
        unlink(home.log.c_str());
        // The child is there to capture what the client prints. The player is started by that
        // child, so the test learns its process number from the log.
        auto r = run_in_child([&] {
            g2a_handle *none = nullptr;
            std::string program = fake_player();
            const char *args[] = {program.c_str(), nullptr};
            printf("status %d\n", g2a_init(&none, args, "skgui", 0));
        });
        EXPECT_TRUE(has_line(r.out, "status " + std::to_string(c.status))) << r.out;
        if (!c.line.empty()) {
            EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
        }
        // For a wrong notification type the advice comes on a line of its own, while for a wrong
        // number it is part of the first line.
        if (std::string(c.hello) == "type:4") {
            EXPECT_TRUE(has_line(r.out, second_line)) << r.out;
        }
        // A player refused is not left behind.
        auto pid = home.record("pid ");
        ASSERT_EQ(pid.size(), 1u);
        // The 4 skips "pid " in front of the number.
        EXPECT_FALSE(process_alive(atoi(pid[0].c_str() + 4)));
    }
}

TEST_F(G2a, SendsEachPayloadKindWithOnlyTheRequestFlags)
{
    ASSERT_EQ(start(), 0);
    uint8_t bytes[3] = {1, 2, 0xff};
    EXPECT_EQ(g2a_send_void(h, SKPLAY_COMMAND_NOP, 0), 0);
    EXPECT_EQ(g2a_send_int(h, SKPLAY_COMMAND_SET_LOOP, 0x0e, -2), 0);
    EXPECT_EQ(g2a_send_double(h, SKPLAY_COMMAND_SET_GAMMA, 0xff30, 1.5), 0);
    EXPECT_EQ(g2a_send_string(h, SKPLAY_COMMAND_OPEN_URL, 0, ""), 0);
    EXPECT_EQ(g2a_send_string(h, SKPLAY_COMMAND_OPEN_URL, 0, "ab"), 0);
    EXPECT_EQ(g2a_send_data(h, SKPLAY_COMMAND_VOH_CNTL, 0xc0, bytes, sizeof bytes), 0);
    // The low bits of the flags give the payload kind and replace what the caller put there: int
    // turns 0x0e into 0x04. Of 0xff30 only the request bits 0x30 stay, and with 6 for double that
    // makes 0x36. Numbers travel in little-endian order, so -2 is feffffff. Strings include their
    // closing zero, so "" has size 1 and "ab" size 3.
    EXPECT_EQ(commands(6), (std::vector<std::string>{
                               "command type=80 flags=0x02 size=0 payload=",
                               "command type=12 flags=0x04 size=4 payload=feffffff",
                               "command type=18 flags=0x36 size=8 payload=000000000000f83f",
                               "command type=71 flags=0x08 size=1 payload=00",
                               "command type=71 flags=0x08 size=3 payload=616200",
                               "command type=78 flags=0x00 size=3 payload=0102ff",
                           }));
    // The reply asked for arrives on the notification pipe, the command echoed after it.
    pmp_header n{};
    char buf[SKPLAY_MAX_PAYLOAD];
    // Other notifications may come first, so they are skipped until the reply. A failed read stops
    // the test through the ASSERT instead of looping for ever.
    do
        ASSERT_EQ(skplay_read_notification(h, &n, buf), 0);
    while (n.type != SKPLAY_NOTIFY_REPLY_OK);
    ASSERT_EQ(skplay_read_notification(h, &n, buf), 0);
    EXPECT_EQ(n.type, SKPLAY_COMMAND_SET_GAMMA);
    EXPECT_EQ(n.size, 8);
}

TEST_F(G2a, ASynchronousCommandWaitsForItsAcknowledgement)
{
    // The fake answers with these two numbers, which come back as status and result.
    setenv("FAKE_PLAYER_ACK", "7,-3", 1);
    ASSERT_EQ(start(), 0);
    int32_t status = 0, result = 0;
    // Before the first synchronous command there is no status to give.
    EXPECT_EQ(g2a_get_status(h, &status, &result), -1);
    ASSERT_EQ(g2a_send_int(h, SKPLAY_COMMAND_SET_STATE, SKPLAY_PMP_FLAG_SYNCHRONOUS, 1), 0);
    ASSERT_EQ(g2a_get_status(h, &status, &result), 0);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(result, -3);
    // Reading the status does not use it up, and a caller that does not want the result may pass
    // null.
    EXPECT_EQ(g2a_get_status(h, &status, nullptr), 0);
    // A plain command leaves no status behind, not even the earlier one.
    ASSERT_EQ(g2a_send_void(h, SKPLAY_COMMAND_NOP, 0), 0);
    EXPECT_EQ(g2a_get_status(h, &status, &result), -1);
    // 0x05 is the int kind 0x04 with the synchronous flag 0x01.
    EXPECT_EQ(commands(2)[0], "command type=8 flags=0x05 size=4 payload=01000000");
}

TEST_F(G2a, RefusesBadFlagsUnknownCommandsAndOversizedPayloadsBeforeWriting)
{
    ASSERT_EQ(start(), 0);
    // The limit counts the closing zero: 1024 letters and the zero make 1025 bytes, one more than
    // allowed.
    std::vector<char> big(SKPLAY_MAX_PAYLOAD + 1, 'x');
    big.back() = '\0';
    // The child inherits the pipes, so it can use the same handle while its messages are captured.
    auto r = run_in_child([&] {
        printf("%d\n", g2a_send_int(h, SKPLAY_COMMAND_SET_STATE,
                                    SKPLAY_PMP_FLAG_SYNCHRONOUS | SKPLAY_PMP_FLAG_RETURN_STATUS, 1));
        printf("%d\n", g2a_send_void(h, 83, 0));
        printf("%d\n", g2a_send_string(h, SKPLAY_COMMAND_OPEN_URL, 0, big.data()));
        // This valid command goes last on purpose. The pipe keeps order, so anything wrongly
        // written by the refused calls would be logged before it.
        g2a_send_void(h, SKPLAY_COMMAND_NOP, 0);
    });
    EXPECT_TRUE(has_line(r.out, "skplay_send_command: bad flags 0x00000015, SKPLAY_PMP_FLAG_SYNCHRONOUS cannot be used "
                                "with SKPLAY_PMP_FLAG_RETURN_STATUS or SKPLAY_PMP_FLAG_RETURN_ORIGINAL"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "skplay_send_command: bad command 83")) << r.out;
    EXPECT_TRUE(has_line(r.out, "skplay_send_command: command 71: payload of 1025 bytes larger than 1024")) << r.out;
    EXPECT_TRUE(has_line(r.out, "-1")) << r.out;
    EXPECT_TRUE(has_line(r.out, std::to_string(SK_ERR_INVALID_PARAMETERS))) << r.out;
    // Only the last command reached the player.
    EXPECT_EQ(commands(1), (std::vector<std::string>{"command type=80 flags=0x02 size=0 payload="}));
}

TEST_F(G2a, APlayerThatDiesInASynchronousCommandEndsTheWait)
{
    setenv("FAKE_PLAYER_DIE_ON", std::to_string(SKPLAY_COMMAND_SET_STATE).c_str(), 1);
    ASSERT_EQ(start(), 0);
    // If the wait never ended, the child would not exit by itself, and the check of r.exited would
    // fail instead of the whole test hanging.
    auto r = run_in_child([&] {
        printf("status %d\n", g2a_send_int(h, SKPLAY_COMMAND_SET_STATE, SKPLAY_PMP_FLAG_SYNCHRONOUS, 1));
        int32_t s;
        printf("valid %d\n", g2a_get_status(h, &s, nullptr));
    });
    EXPECT_TRUE(r.exited) << r.out;
    EXPECT_FALSE(has_line(r.out, "status 0")) << r.out;
    // The acknowledgement never came, so no status may be left to read.
    EXPECT_TRUE(has_line(r.out, "valid -1")) << r.out;
}

TEST_F(G2a, ExitEndsAPlayerThatDoesNotLeaveByItself)
{
    setenv("FAKE_PLAYER_STAY", "1", 1);
    ASSERT_EQ(start(), 0);
    // The process number is copied first because the handle must not be used after g2a_exit.
    int pid = h->pid;
    g2a_exit(h);
    h = nullptr;
    EXPECT_FALSE(process_alive(pid));
    auto r = home.record();
    // 15 is SIGTERM. As the last entry it shows that the player was told to end by that signal and
    // had time to log it.
    EXPECT_EQ(r.back(), "terminated 15");
}

} // namespace
