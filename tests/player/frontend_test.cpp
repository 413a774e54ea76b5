// skplay driven by a front end through its three pipes: every command with its replies, the
// start-up notifications, playing, pausing, stepping, seeking, closing, leaving, and the input
// wait that serves commands while the stream gives nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "skplay/g2a_api.h"
#include "skplay/state_api.h"
#include "support/files.h"
#include "support/frontend_harness.h"

namespace {

// Drives a real player process from outside: a test starts one through frontend_harness, waits
// until it is ready, sends commands, and judges it by the messages, log output and exit status
// that come back. Messages collect in a growing list, so a test notes fe.count() before it acts
// and hands that index to the later waits, which keeps an older message of the same type from
// satisfying them. The byte helpers build raw payloads for commands sent by hand, and fifo_stream
// supplies an input that can be kept empty, fed in pieces and ended on demand.
const std::string Fixtures = SK_FIXTURE_DIR;
const std::string Stream = Fixtures + "/video_ipb.m1v";     // 25 pictures, GOPs of 12
const std::string LongStream = Fixtures + "/video_long.m1v"; // 100 pictures

// Asks for a reply on the notification pipe. It is passed explicitly where a test sends a command
// itself, because it needs the sent header to match the reply or to prove that none comes.
constexpr uint16_t RS = SKPLAY_PMP_FLAG_RETURN_STATUS;
constexpr uint16_t OK = SKPLAY_NOTIFY_REPLY_OK, FAILED = SKPLAY_NOTIFY_REPLY_FAILED;

// Copies the bytes in memory order, so numbers go out in the machine's own byte order. The vector
// owns its copy, so p has to stay valid only during the call.
std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
    auto *b = static_cast<const uint8_t *>(p);
    return {b, b + n};
}

// Also serves as a payload of the wrong length: the "gamma in 4 bytes" row hands these four bytes
// to a command that takes an eight-byte double.
std::vector<uint8_t> i32_bytes(int32_t v)
{
    return bytes_of(&v, 4);
}

std::vector<uint8_t> f64_bytes(double v)
{
    return bytes_of(&v, 8);
}

// The extra byte is the terminating zero that c_str() guarantees, so "/tmp/x" becomes 7 bytes. The
// row that needs an unterminated name builds its vector directly instead.
std::vector<uint8_t> text_bytes(const std::string &s)
{
    return bytes_of(s.c_str(), s.size() + 1);
}

// The player waits: over half a second it uses next to no processor time.
double cpu_while_idle(const frontend_harness &fe)
{
    return fe.cpu_used_over(0.5);
}

// A FIFO the test writes the stream into: the player waits for input in the meantime.
struct fifo_stream {
    std::string path;
    // The test's end of the FIFO, or -1 once closed. While it is open an empty FIFO means "wait"
    // to the player, not end of file, and bytes written before the player opens the FIFO are kept.
    // It is close-on-exec, so a program started later does not inherit a second writer that would
    // hold back the end of file.
    int fd = -1;
    fifo_stream()
    {
        // An array and not a pointer to a literal, because mkdtemp writes the generated name over
        // the X's. The new directory is empty, so the FIFO's name cannot be taken already.
        char dir[] = "/tmp/skplay-fifo-XXXXXX";
        path = std::string(mkdtemp(dir)) + "/stream";
        mkfifo(path.c_str(), 0600);
        // Read and write: opening does not wait for the player.
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~fifo_stream()
    {
        // Does nothing if the test has already ended the stream, because close_writer leaves fd at
        // -1.
        close_writer();
        unlink(path.c_str());
        // Cuts the path at its last slash to get the directory back. This has to follow the
        // unlink, since rmdir removes only an empty directory.
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
    // The end of the stream.
    void close_writer()
    {
        // The reader gets end of file once the last writer has closed and the buffered bytes are
        // used up. Call this only after the player has opened the FIFO: when nobody holds it open,
        // unread bytes are discarded.
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    // The file's bytes from `from` up to limit.
    void write_file(const std::string &file, size_t limit = SIZE_MAX, size_t from = 0)
    {
        // Both limit and from are offsets in the file, not lengths: (file, 16384) sends bytes 0 to
        // 16383, and (file, SIZE_MAX, 16384) sends everything after them. A start past the end is
        // clamped to the size and sends nothing.
        std::string s = read_file(file);
        s.resize(std::min(s.size(), limit));
        for (size_t done = std::min(from, s.size()); done < s.size();) {
            // Blocks while the pipe's buffer is full, so a large file goes through only as fast as
            // the player reads it. A write may also take part of the data, hence the loop over
            // what is left.
            ssize_t n = ::write(fd, s.data() + done, s.size() - done);
            // Stops at a failed write, which would otherwise be repeated at the same offset
            // without end.
            if (n <= 0)
                break;
            done += size_t(n);
        }
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Start-up and leaving

TEST(FrontEnd, StartUpSendsTheVersionFirstAndReadyLast)
{
    frontend_harness fe({"-a0"});
    ASSERT_TRUE(fe.ready());
    std::vector<fe_message> n = fe.notifications();
    // Stops the test here when there are too few messages, since n[1] and n[2] are indexed below.
    ASSERT_GE(n.size(), 3u);
    EXPECT_EQ(n.front().type, SKPLAY_NOTIFY_API_VERSION);
    EXPECT_EQ(n.front().flags & SKPLAY_PMP_KIND_MASK, SKPLAY_PMP_KIND_INT);
    EXPECT_EQ(n.front().i32(), 18);
    EXPECT_EQ(n.back().type, SKPLAY_NOTIFY_READY);
    EXPECT_EQ(n.back().size, 0);
    EXPECT_EQ(n.back().flags & SKPLAY_PMP_KIND_MASK, SKPLAY_PMP_KIND_VOID);
    // The state, once, before the display services report.
    EXPECT_EQ(n[1].type, SKPLAY_NOTIFY_STATE);
    EXPECT_EQ(n[1].i32(), SKPLAY_STATE_PAUSED);
    size_t thread = 0, modes = 0, mode = 0;
    for (size_t i = 0; i < n.size(); i++) {
        // A comparison adds 0 or 1, so these sums count the messages of each type.
        thread += n[i].type == SKPLAY_NOTIFY_DISPLAY_THREAD;
        modes += n[i].type == SKPLAY_NOTIFY_DISPLAY_MODES;
        if (n[i].type == SKPLAY_NOTIFY_DISPLAY_MODE) {
            mode++;
            // Full colour on the first screen, among none and the modes it allows.
            EXPECT_EQ(n[i].i32(), SKPLAY_DITHER_COLOR);
            // Guards the look at n[i - 1]: at i = 0 the unsigned index would wrap around.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(n[i - 1].type, SKPLAY_NOTIFY_DISPLAY_MODES);
            // 9 is bits 0 and 3, and both must be set while others may be: 13 & 9 is 9 and passes,
            // 8 & 9 is 8 and fails.
            EXPECT_EQ(n[i - 1].i32() & 9, 9);
        }
    }
    EXPECT_EQ(thread, 1u);
    EXPECT_EQ(n[2].type, SKPLAY_NOTIFY_DISPLAY_THREAD);
    EXPECT_EQ(n[2].size, 4);
    EXPECT_GE(modes, 1u);
    // Every mode was found directly behind a list of modes, so equal counts mean that the two come
    // strictly in pairs, with no list left without its mode.
    EXPECT_EQ(modes, mode);
    // Sequence numbers count the messages.
    for (size_t i = 0; i < n.size(); i++)
        EXPECT_EQ(n[i].seq, i);

    // Sent with the return-status flag on purpose: the missing reply checked below then shows that
    // EXIT ignores the request, not that nobody asked.
    auto sent = fe.send_void(SKPLAY_COMMAND_EXIT, RS);
    auto e = fe.wait_exit();
    EXPECT_FALSE(e.timed_out);
    EXPECT_EQ(e.exit_code, 0);
    // A timeout of zero is enough, because the process has ended and can send nothing more.
    EXPECT_FALSE(fe.wait_reply(sent, 0)) << "EXIT is never answered";
    EXPECT_EQ(fe.notifications().back().type, SKPLAY_NOTIFY_EXITING);
}

TEST(FrontEnd, ATerminationSignalLeavesWithExitingAndStatusOne)
{
    // Unscoped, so that the values convert to int for the loop and the trace.
    enum { NO_STREAM, PLAYING, AWAITING_INPUT };
    for (int at : {NO_STREAM, PLAYING, AWAITING_INPUT}) {
        SCOPED_TRACE(at);
        // Declared before the harness and therefore destroyed after it, so the FIFO outlives the
        // harness that has the player reading from it. It is made on each round, though only
        // AWAITING_INPUT opens it.
        fifo_stream fifo;
        frontend_harness fe({"-a0"});
        ASSERT_TRUE(fe.ready());
        if (at == PLAYING) {
            ASSERT_TRUE(fe.open(LongStream));
        } else if (at == AWAITING_INPUT) {
            ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, fifo.path).first, OK);
            // The NOP is answered after the open was, which shows that the player has moved on and
            // takes commands although the FIFO has given it nothing.
            ASSERT_EQ(fe.call_void(SKPLAY_COMMAND_NOP).first, OK);
        }
        fe.signal(SIGTERM);
        auto e = fe.wait_exit(10);
        EXPECT_FALSE(e.timed_out);
        // The status is the same in all three situations, unlike the closed command pipe in the
        // next test, where it depends on what the player was doing.
        EXPECT_EQ(e.exit_code, 1);
        EXPECT_EQ(fe.notifications().back().type, SKPLAY_NOTIFY_EXITING);
    }
}

// Idle, the player leaves as told to (status 0); in the middle of a read, as after any failure
// of the pipe there (status 1).
TEST(FrontEnd, AFrontEndThatClosesItsCommandPipeEndsThePlayer)
{
    for (bool awaiting_input : {false, true}) {
        SCOPED_TRACE(awaiting_input);
        fifo_stream fifo;
        frontend_harness fe({"-a0"});
        ASSERT_TRUE(fe.ready());
        if (awaiting_input) {
            ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, fifo.path).first, OK);
            ASSERT_EQ(fe.call_void(SKPLAY_COMMAND_NOP).first, OK);
        }
        fe.close_commands();
        auto e = fe.wait_exit(10);
        EXPECT_FALSE(e.timed_out);
        EXPECT_EQ(e.exit_code, awaiting_input ? 1 : 0);
        // Only the idle case insists on EXITING as the last message; for a player caught in the
        // middle of a read the exit status alone is checked.
        if (!awaiting_input) {
            EXPECT_EQ(fe.notifications().back().type, SKPLAY_NOTIFY_EXITING);
        }
    }
}

TEST(FrontEnd, AnUnknownCommandOrAnOversizedPayloadEndsThePlayerWithStatusOne)
{
    // One byte over the 1024-byte buffer, the smallest size that is too large. A payload of
    // exactly 1024 bytes is still taken in, as the row with the unterminated name in the next test
    // shows.
    const std::vector<uint8_t> big(1025, 'a');
    const struct {
        uint16_t type;
        std::vector<uint8_t> payload;
        const char *line;
    } cases[] = {
        {99, {}, "fatal: received unknown SKPLAY_COMMAND_ command: 99: "},
        {SKPLAY_COMMAND_NOP, big, "message size 1025 larger than buffer size 1024"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        frontend_harness fe({"-a0"});
        ASSERT_TRUE(fe.ready());
        // The reply is asked for, so its absence after the exit means that the player gave up on
        // the message before answering it.
        auto sent = fe.send(c.type, RS, SKPLAY_PMP_KIND_CUSTOM, c.payload.data(), uint16_t(c.payload.size()));
        auto e = fe.wait_exit(10);
        EXPECT_EQ(e.exit_code, 1);
        EXPECT_FALSE(fe.wait_reply(sent, 0));
        EXPECT_NE(fe.output().find(c.line), std::string::npos) << fe.output();
    }
}

// ---------------------------------------------------------------------------
// Replies

// Each command's answer, with and without a stream: the reply type and its i32 (the result,
// or the status of a failure).
TEST(FrontEnd, EveryCommandAnswersWithItsStatusOrResult)
{
    // The rows run in table order against one player, so a setting made by one row is still in
    // force for those after it. A new row should leave behind nothing that changes a later answer.
    struct reply_case {
        const char *what;
        uint16_t type;
        uint16_t kind;
        std::vector<uint8_t> payload;
        bool stream; // opened (paused at its first picture) before the command
        uint16_t reply;
        // What this holds depends on the command: 0 for plain success, 255 for an opened file, the
        // previous state for SET_STATE, and for failures -1, -101 or an errno value such as
        // ENOENT.
        int32_t value;
    };
    const std::vector<uint8_t> none;
    // Payloads written out byte by byte hold 32-bit integers with the low byte first: {255, 0, 0,
    // 0, 1, 0, 0, 0} is 255 followed by 1. Rows with 1, 2 or 3 bytes check that a payload too
    // short for its integer is refused with -1, while an unknown handler number in a complete
    // payload gives -101.
    const std::vector<reply_case> cases = {
        {"nop", SKPLAY_COMMAND_NOP, SKPLAY_PMP_KIND_VOID, none, false, OK, 0},
        {"seek without stream", SKPLAY_COMMAND_SEEK, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, FAILED, -1},
        {"state without stream", SKPLAY_COMMAND_SET_STATE, SKPLAY_PMP_KIND_INT, i32_bytes(1), false, FAILED, -1},
        {"step without stream", SKPLAY_COMMAND_STEP, SKPLAY_PMP_KIND_INT, i32_bytes(1), false, FAILED, -1},
        {"go to end without stream", SKPLAY_COMMAND_GOTO_END, SKPLAY_PMP_KIND_VOID, none, false, FAILED, -1},
        {"resync without stream", SKPLAY_COMMAND_RESYNC, SKPLAY_PMP_KIND_VOID, none, false, FAILED, -1},
        {"init without stream", SKPLAY_COMMAND_INIT_STREAM, SKPLAY_PMP_KIND_VOID, none, false, FAILED, -1},
        {"close without stream", SKPLAY_COMMAND_CLOSE, SKPLAY_PMP_KIND_VOID, none, false, FAILED, -1},
        {"save without stream", SKPLAY_COMMAND_SAVE, SKPLAY_PMP_KIND_STRING, text_bytes("/tmp/x"), false, FAILED, -1},
        {"loop", SKPLAY_COMMAND_SET_LOOP, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"message mask", SKPLAY_COMMAND_SET_MSG_MASK, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"auto-exit", SKPLAY_COMMAND_SET_AUTO_EXIT, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"auto-play", SKPLAY_COMMAND_SET_AUTO_PLAY, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"display mode 7", SKPLAY_COMMAND_SET_DISPLAY_MODE, SKPLAY_PMP_KIND_INT, i32_bytes(7), false, FAILED, -101},
        {"display mode in use", SKPLAY_COMMAND_SET_DISPLAY_MODE, SKPLAY_PMP_KIND_INT, i32_bytes(3), false, OK, 0},
        {"gamma 0", SKPLAY_COMMAND_SET_GAMMA, SKPLAY_PMP_KIND_DOUBLE, f64_bytes(0), false, FAILED, -1},
        {"gamma 1", SKPLAY_COMMAND_SET_GAMMA, SKPLAY_PMP_KIND_DOUBLE, f64_bytes(1), false, OK, 0},
        {"gamma in 4 bytes", SKPLAY_COMMAND_SET_GAMMA, SKPLAY_PMP_KIND_DOUBLE, i32_bytes(1), false, FAILED, -1},
        {"sync type 4", SKPLAY_COMMAND_SET_SYNC, SKPLAY_PMP_KIND_INT, i32_bytes(4), false, FAILED, -1},
        {"sync type -1", SKPLAY_COMMAND_SET_SYNC, SKPLAY_PMP_KIND_INT, i32_bytes(-1), false, FAILED, -1},
        {"sync type 0", SKPLAY_COMMAND_SET_SYNC, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"rate 20", SKPLAY_COMMAND_SET_RATE_FACTOR, SKPLAY_PMP_KIND_DOUBLE, f64_bytes(20), false, FAILED, -1},
        {"rate 1/31", SKPLAY_COMMAND_SET_RATE_FACTOR, SKPLAY_PMP_KIND_DOUBLE, f64_bytes(1.0 / 31), false, FAILED, -1},
        {"rate NaN", SKPLAY_COMMAND_SET_RATE_FACTOR, SKPLAY_PMP_KIND_DOUBLE, f64_bytes(std::nan("")), false, FAILED,
         -1},
        {"rate 1", SKPLAY_COMMAND_SET_RATE_FACTOR, SKPLAY_PMP_KIND_DOUBLE, f64_bytes(1), false, OK, 0},
        {"mute", SKPLAY_COMMAND_MUTE, SKPLAY_PMP_KIND_INT, i32_bytes(1), false, OK, 0},
        {"unmute", SKPLAY_COMMAND_MUTE, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"channel 3", SKPLAY_COMMAND_SET_AUDIO_CHANNEL, SKPLAY_PMP_KIND_INT, i32_bytes(3), false, FAILED, -1},
        {"channel left", SKPLAY_COMMAND_SET_AUDIO_CHANNEL, SKPLAY_PMP_KIND_INT, i32_bytes(1), false, OK, 0},
        {"quality -1", SKPLAY_COMMAND_SET_AUDIO_QUALITY, SKPLAY_PMP_KIND_INT, i32_bytes(-1), false, FAILED, -1},
        {"quality high", SKPLAY_COMMAND_SET_AUDIO_QUALITY, SKPLAY_PMP_KIND_INT, i32_bytes(2), false, OK, 0},
        {"volume", SKPLAY_COMMAND_SET_VOLUME, SKPLAY_PMP_KIND_DOUBLE, f64_bytes(0.5), false, OK, 0},
        {"balance", SKPLAY_COMMAND_SET_BALANCE, SKPLAY_PMP_KIND_DOUBLE, f64_bytes(0.5), false, OK, 0},
        {"controls", SKPLAY_COMMAND_SET_AUDIO_CONTROLS, SKPLAY_PMP_KIND_INT, i32_bytes(1), false, OK, 0},
        {"read strategy", SKPLAY_COMMAND_SET_READ_STRATEGY, SKPLAY_PMP_KIND_INT, i32_bytes(1), false, OK, 0},
        {"snapshot without a picture", SKPLAY_COMMAND_SNAPSHOT_PPM, SKPLAY_PMP_KIND_STRING, text_bytes("/tmp/x.ppm"),
         false, FAILED, -1},
        {"snapshot over an existing file", SKPLAY_COMMAND_SNAPSHOT_TGA, SKPLAY_PMP_KIND_STRING, text_bytes(Stream), true,
         FAILED, EEXIST},
        {"audio mask", SKPLAY_COMMAND_SET_AUDIO_MSG_MASK, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"luma floor", SKPLAY_COMMAND_SET_LUMA_FLOOR, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"luma shift", SKPLAY_COMMAND_SET_LUMA_SHIFT, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"auto-seek", SKPLAY_COMMAND_SET_AUTO_SEEK, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"auto-seek -1", SKPLAY_COMMAND_SET_AUTO_SEEK, SKPLAY_PMP_KIND_INT, i32_bytes(-1), false, FAILED, -1},
        {"ports", SKPLAY_COMMAND_SET_AUDIO_PORTS, SKPLAY_PMP_KIND_INT, i32_bytes(1), false, OK, 0},
        {"loop start", SKPLAY_COMMAND_SET_LOOP_START_POS, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"loop start -2", SKPLAY_COMMAND_SET_LOOP_START_POS, SKPLAY_PMP_KIND_INT, i32_bytes(-2), false, FAILED, -1},
        {"loop end", SKPLAY_COMMAND_SET_LOOP_END_POINT, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"swap", SKPLAY_COMMAND_SWAP_CHANNELS, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"rotate 4", SKPLAY_COMMAND_ROTATE, SKPLAY_PMP_KIND_INT, i32_bytes(4), true, FAILED, -1},
        {"rotate 0", SKPLAY_COMMAND_ROTATE, SKPLAY_PMP_KIND_INT, i32_bytes(0), true, OK, 0},
        {"gop info", SKPLAY_COMMAND_SET_GOP_INFO_ALWAYS, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"link missing input plug-in", SKPLAY_COMMAND_LINK_SIH, SKPLAY_PMP_KIND_STRING, text_bytes("/nonexistent.so"),
         false, FAILED, -1},
        {"suspend", SKPLAY_COMMAND_SUSPEND_DISPLAY, SKPLAY_PMP_KIND_VOID, none, false, OK, 0},
        {"resume", SKPLAY_COMMAND_RESUME_DISPLAY, SKPLAY_PMP_KIND_VOID, none, false, OK, 0},
        {"dither spec", SKPLAY_COMMAND_SET_DITHER_SPEC, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"gamma r", SKPLAY_COMMAND_SET_GAMMA_R, SKPLAY_PMP_KIND_DOUBLE, f64_bytes(1), false, OK, 0},
        {"gamma g -1", SKPLAY_COMMAND_SET_GAMMA_G, SKPLAY_PMP_KIND_DOUBLE, f64_bytes(-1), false, FAILED, -1},
        {"gamma b", SKPLAY_COMMAND_SET_GAMMA_B, SKPLAY_PMP_KIND_DOUBLE, f64_bytes(1), false, OK, 0},
        {"pel aspect 3", SKPLAY_COMMAND_SET_PEL_ASPECT, SKPLAY_PMP_KIND_INT, i32_bytes(3), false, FAILED, -1},
        {"pel aspect 1", SKPLAY_COMMAND_SET_PEL_ASPECT, SKPLAY_PMP_KIND_INT, i32_bytes(1), true, OK, 0},
        {"saturation", SKPLAY_COMMAND_SET_CHROMA_SATURATION, SKPLAY_PMP_KIND_INT, i32_bytes(128), false, OK, 0},
        {"shift cr", SKPLAY_COMMAND_SET_CHROMA_SHIFT_CR, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"shift cb", SKPLAY_COMMAND_SET_CHROMA_SHIFT_CB, SKPLAY_PMP_KIND_INT, i32_bytes(0), false, OK, 0},
        {"open a missing file", SKPLAY_COMMAND_OPEN_URL, SKPLAY_PMP_KIND_STRING, text_bytes("/nonexistent.m1v"), false,
         FAILED, ENOENT},
        {"open a name of 1024 unterminated bytes", SKPLAY_COMMAND_OPEN_URL, SKPLAY_PMP_KIND_STRING,
         std::vector<uint8_t>(1024, 'a'), false, FAILED, ENAMETOOLONG},
        {"init handler in 3 bytes", SKPLAY_COMMAND_SIH_INIT, SKPLAY_PMP_KIND_CUSTOM, {255, 0, 0}, false, FAILED, -1},
        {"init unknown handler", SKPLAY_COMMAND_SIH_INIT, SKPLAY_PMP_KIND_CUSTOM, {99, 0, 0, 0, 'x', 0}, false, FAILED,
         -101},
        {"free handler in 2 bytes", SKPLAY_COMMAND_SIH_FREE, SKPLAY_PMP_KIND_INT, {255, 0}, false, FAILED, -1},
        {"free unknown handler", SKPLAY_COMMAND_SIH_FREE, SKPLAY_PMP_KIND_INT, i32_bytes(99), false, FAILED, -101},
        {"control of the file handler", SKPLAY_COMMAND_SIH_CNTL, SKPLAY_PMP_KIND_CUSTOM, {255, 0, 0, 0, 1, 0, 0, 0},
         false, FAILED, -1},
        {"control of an unknown handler", SKPLAY_COMMAND_SIH_CNTL, SKPLAY_PMP_KIND_CUSTOM, i32_bytes(99), false,
         FAILED, -101},
        {"link missing output plug-in", SKPLAY_COMMAND_LINK_VOH, SKPLAY_PMP_KIND_STRING, text_bytes("/nonexistent.so"),
         false, FAILED, -1},
        {"select the window", SKPLAY_COMMAND_SELECT_VOH, SKPLAY_PMP_KIND_INT, i32_bytes(255), false, OK, 0},
        {"select an unknown output", SKPLAY_COMMAND_SELECT_VOH, SKPLAY_PMP_KIND_INT, i32_bytes(99), false, FAILED,
         -101},
        {"output control in 3 bytes", SKPLAY_COMMAND_VOH_CNTL, SKPLAY_PMP_KIND_CUSTOM, {255, 0, 0}, false, FAILED, -1},
        {"output control", SKPLAY_COMMAND_VOH_CNTL, SKPLAY_PMP_KIND_CUSTOM, {255, 0, 0, 0, 0, 1, 0, 0}, false, OK, 0},
        {"refresh", SKPLAY_COMMAND_REFRESH, SKPLAY_PMP_KIND_VOID, none, true, OK, 0},
        {"output init in 1 byte", SKPLAY_COMMAND_VOH_INIT, SKPLAY_PMP_KIND_CUSTOM, {255}, false, FAILED, -1},
        {"free an unknown output", SKPLAY_COMMAND_VOH_FREE, SKPLAY_PMP_KIND_INT, i32_bytes(99), false, FAILED, -101},
        {"state 2", SKPLAY_COMMAND_SET_STATE, SKPLAY_PMP_KIND_INT, i32_bytes(2), true, FAILED, -1},
        {"state -1", SKPLAY_COMMAND_SET_STATE, SKPLAY_PMP_KIND_INT, i32_bytes(-1), true, FAILED, -1},
        {"state in 2 bytes", SKPLAY_COMMAND_SET_STATE, SKPLAY_PMP_KIND_INT, {1, 0}, true, FAILED, -1},
        {"pause while paused", SKPLAY_COMMAND_SET_STATE, SKPLAY_PMP_KIND_INT, i32_bytes(0), true, OK, 0},
        {"step 0", SKPLAY_COMMAND_STEP, SKPLAY_PMP_KIND_INT, i32_bytes(0), true, FAILED, -1},
        {"seek -1", SKPLAY_COMMAND_SEEK, SKPLAY_PMP_KIND_INT, i32_bytes(-1), true, FAILED, -1},
        {"seek", SKPLAY_COMMAND_SEEK, SKPLAY_PMP_KIND_INT, i32_bytes(0), true, OK, 0},
        {"resync", SKPLAY_COMMAND_RESYNC, SKPLAY_PMP_KIND_VOID, none, true, OK, 0},
        {"save over an existing file", SKPLAY_COMMAND_SAVE, SKPLAY_PMP_KIND_STRING, text_bytes(Stream), true, FAILED,
         EEXIST},
        {"built-in clip over a stream", SKPLAY_COMMAND_OPEN_RD, SKPLAY_PMP_KIND_VOID, none, true, FAILED, -1},
        {"built-in clip", SKPLAY_COMMAND_OPEN_RD, SKPLAY_PMP_KIND_VOID, none, false, OK, 0},
        {"open a file", SKPLAY_COMMAND_OPEN_URL, SKPLAY_PMP_KIND_STRING, text_bytes(Stream), false, OK, 255},
        {"close", SKPLAY_COMMAND_CLOSE, SKPLAY_PMP_KIND_VOID, none, true, OK, 0},
    };
    frontend_harness fe({"-a0"});
    ASSERT_TRUE(fe.ready());
    // Keeps an opened stream paused at its first picture. If it played, "pause while paused" would
    // report a previous state of 1 instead of 0, and the stream could reach its end between rows.
    ASSERT_EQ(fe.call_int(SKPLAY_COMMAND_SET_AUTO_PLAY, 0).first, OK);
    // The test's own record of whether the player has a stream. It must follow each command that
    // opens or closes one, or the next row starts from the wrong situation.
    bool open = false;
    for (const reply_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Opens or closes only when the row needs a change, so neighbouring rows share a stream:
        // "refresh" opens one, "output init in 1 byte" closes it, and the rows from "state 2" to
        // "built-in clip over a stream" run on the next.
        if (c.stream != open) {
            if (c.stream) {
                ASSERT_TRUE(fe.open(Stream));
            } else {
                ASSERT_EQ(fe.call_void(SKPLAY_COMMAND_CLOSE).first, OK);
            }
            open = c.stream;
        }
        auto sent = fe.send(c.type, RS, c.kind, c.payload.data(), uint16_t(c.payload.size()));
        auto reply = fe.wait_reply(sent);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, c.reply);
        // Eight bytes for the header of the command, as four 16-bit fields, and four for the
        // value.
        EXPECT_EQ(reply->size, 12);
        EXPECT_EQ(reply->flags, 0) << "replies carry the custom kind";
        // The command's header, then the value.
        EXPECT_EQ(reply->u16(0), sent.seq);
        EXPECT_EQ(reply->u16(2), sent.flags);
        EXPECT_EQ(reply->u16(4), sent.type);
        EXPECT_EQ(reply->u16(6), sent.size);
        EXPECT_EQ(reply->i32(8), c.value);
        // Commands that open a stream leave it open and paused.
        if ((c.type == SKPLAY_COMMAND_OPEN_RD || c.type == SKPLAY_COMMAND_OPEN_URL) && c.reply == OK) {
            // These rows are marked as having no stream but leave one behind. After "built-in
            // clip" the record is true, so "open a file" first closes the clip, and "close" then
            // finds the file still open.
            open = true;
            // Starting one before the count includes the newest message already recorded, which
            // may be the awaited one. The reply has arrived by now, so the count is at least 1 and
            // the subtraction cannot wrap.
            ASSERT_TRUE(fe.wait_type(SKPLAY_NOTIFY_DISPLAY_READY, fe.count() - 1));
        }
        if (c.type == SKPLAY_COMMAND_CLOSE && c.reply == OK)
            open = false;
    }
    fe.send_void(SKPLAY_COMMAND_EXIT);
    EXPECT_EQ(fe.wait_exit().exit_code, 0);
}

TEST(FrontEnd, SynchronousCommandsAreAcknowledgedOnTheirOwnPipe)
{
    frontend_harness fe({"-a0"});
    ASSERT_TRUE(fe.ready());
    size_t before = fe.count();
    // Also asks for the original back, to show that a synchronous command gets its acknowledgement
    // and no echo; the loop at the end of the test looks for one.
    auto nop = fe.send_void(SKPLAY_COMMAND_NOP, SKPLAY_PMP_FLAG_SYNCHRONOUS | SKPLAY_PMP_FLAG_RETURN_ORIGINAL);
    auto ack = fe.wait_ack(nop);
    ASSERT_TRUE(ack);
    // The eight-byte header of the command, then the status at 8 and the result at 12. An ordinary
    // reply has a single value for both; here NOP gives 0 and 0, the refused seek -1 and 0, and
    // the open 0 and 255.
    EXPECT_EQ(ack->size, 16);
    EXPECT_EQ(ack->u16(0), nop.seq);
    EXPECT_EQ(ack->u16(2), nop.flags);
    EXPECT_EQ(ack->u16(4), nop.type);
    EXPECT_EQ(ack->u16(6), nop.size);
    EXPECT_EQ(ack->i32(8), 0);
    EXPECT_EQ(ack->i32(12), 0);

    auto seek = fe.send_int(SKPLAY_COMMAND_SEEK, 100, SKPLAY_PMP_FLAG_SYNCHRONOUS);
    ack = fe.wait_ack(seek);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->i32(8), -1);
    EXPECT_EQ(ack->i32(12), 0);

    auto open = fe.send_text(SKPLAY_COMMAND_OPEN_URL, Stream, SKPLAY_PMP_FLAG_SYNCHRONOUS);
    ack = fe.wait_ack(open);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->i32(8), 0);
    EXPECT_EQ(ack->i32(12), 255);
    // Acknowledgements and notifications share the player's sequence numbers.
    ASSERT_TRUE(fe.wait_type(SKPLAY_NOTIFY_FILE_SIZE, before));
    // Taken only after FILE_SIZE has come in, so the list holds messages sent after the commands
    // and the loop below has something to examine.
    auto notes = fe.notifications();
    // This is the third acknowledgement. Counted from 0 on its own pipe it would be number 2, but
    // start-up alone sends at least six notifications, numbered 0 to 5, so only a shared counter
    // makes it the larger.
    EXPECT_GT(ack->seq, notes[before - 1].seq);
    // Nothing about the synchronous commands on the notification pipe, no echo either.
    for (size_t i = before; i < notes.size(); i++)
        EXPECT_TRUE(notes[i].type != SKPLAY_NOTIFY_REPLY_OK && notes[i].type != SKPLAY_NOTIFY_REPLY_FAILED &&
                    notes[i].type != SKPLAY_COMMAND_NOP)
            << notes[i].type;
}

TEST(FrontEnd, TheOriginalComesBackRightAfterItsReplyOnlyWithTheReturnStatusFlag)
{
    frontend_harness fe({"-a0"});
    ASSERT_TRUE(fe.ready());
    size_t from = fe.count();
    // Carries the return-original flag without return-status and should produce no message at all.
    // Its value differs from the 7 sent next, so an echo can be told apart.
    auto alone = fe.send_int(SKPLAY_COMMAND_SET_LOOP, 0, SKPLAY_PMP_FLAG_RETURN_ORIGINAL);
    auto both = fe.send_int(SKPLAY_COMMAND_SET_LOOP, 7, RS | SKPLAY_PMP_FLAG_RETURN_ORIGINAL);
    auto reply = fe.wait_reply(both);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(fe.wait_index([](const fe_message &m) { return m.type == SKPLAY_COMMAND_SET_LOOP; }, from));
    // Flushes the sequence: its answer comes after anything the two commands before it produced,
    // so a stray message would be in the list by now.
    EXPECT_TRUE(fe.call_void(SKPLAY_COMMAND_NOP).first == OK);
    auto n = fe.notifications();
    std::vector<fe_message> after(n.begin() + long(from), n.end());
    // The three are the reply to the second command, the echo of that command, and the reply to
    // the NOP.
    ASSERT_EQ(after.size(), 3u) << "the flag alone gets no answer";
    EXPECT_EQ(after[0].type, OK);
    EXPECT_EQ(after[0].u16(0), both.seq);
    EXPECT_EQ(after[1].type, SKPLAY_COMMAND_SET_LOOP);
    EXPECT_EQ(after[1].flags, both.flags);
    EXPECT_EQ(after[1].size, 4);
    EXPECT_EQ(after[1].i32(), 7);
    (void)alone;
}

// ---------------------------------------------------------------------------
// Playing

class Playing : public ::testing::TestWithParam<bool> {
protected:
    // Chosen by the test parameter and given to the harness when it is built, because a process
    // receives its environment at its start.
    std::vector<std::string> env() const
    {
        return GetParam() ? std::vector<std::string>{"SKPLAY_DISPLAY_THREAD_MODE=1"} : std::vector<std::string>{};
    }
};

// Open, play, pause, step, seek, close and exit, as a front end does them.
TEST_P(Playing, OpenPlayPauseStepSeekCloseExit)
{
    frontend_harness fe({"-a0"}, env());
    ASSERT_TRUE(fe.ready());
    ASSERT_EQ(fe.call_int(SKPLAY_COMMAND_SET_AUTO_PLAY, 0).first, OK);

    // Opened paused: the first picture is shown and reported.
    size_t from = fe.count();
    auto [type, id] = fe.call_text(SKPLAY_COMMAND_OPEN_URL, LongStream);
    ASSERT_EQ(type, OK);
    EXPECT_EQ(id, 255);
    auto size = fe.wait_type(SKPLAY_NOTIFY_FILE_SIZE, from);
    ASSERT_TRUE(size);
    struct stat st;
    ASSERT_EQ(stat(LongStream.c_str(), &st), 0);
    EXPECT_EQ(size->i32(), int32_t(st.st_size));
    auto sequence = fe.wait_type(SKPLAY_NOTIFY_SEQUENCE_INFO, from);
    ASSERT_TRUE(sequence);
    EXPECT_EQ(sequence->size, 40);
    EXPECT_EQ(sequence->i32(4), 176);
    EXPECT_EQ(sequence->i32(8), 144);
    EXPECT_DOUBLE_EQ(sequence->f64(20), 25.0);
    ASSERT_TRUE(fe.wait_type(SKPLAY_NOTIFY_DISPLAY_READY, from));
    // Looked up without waiting: once the display is reported ready, the window's notification
    // must already have arrived.
    auto window = fe.wait_type(SKPLAY_NOTIFY_WINDOW_CREATED, from, 0);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->size, 0);
    auto first = fe.wait_type(SKPLAY_NOTIFY_IMAGE_INFO, from);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 56);
    EXPECT_EQ(first->i32(0), 0);  // an I picture
    EXPECT_EQ(first->i32(40), 0); // display number

    // Stepping while paused passes pictures and stays paused.
    from = fe.count();
    ASSERT_EQ(fe.call_int(SKPLAY_COMMAND_STEP, 3).first, OK);
    auto stepped = fe.wait_type(SKPLAY_NOTIFY_IMAGE_INFO, from);
    ASSERT_TRUE(stepped);
    // Counted on from picture 0: a step of 3 ends at 3, and the step of 1 below at 4. As this is
    // the first picture record since the step, pictures 1 and 2 were passed without records of
    // their own.
    EXPECT_EQ(stepped->i32(40), 3);
    from = fe.count();
    ASSERT_EQ(fe.call_int(SKPLAY_COMMAND_STEP, 1).first, OK);
    stepped = fe.wait_type(SKPLAY_NOTIFY_IMAGE_INFO, from);
    ASSERT_TRUE(stepped);
    EXPECT_EQ(stepped->i32(40), 4);
    EXPECT_EQ(stepped->i32(0), 2); // a B picture
    EXPECT_LT(cpu_while_idle(fe), 0.1) << "a paused player waits";

    // Play: the state first, then the reply with the state before.
    from = fe.count();
    // Sent by hand rather than through call_int, because the sequence number in the sent header is
    // needed below to find this reply's place among the messages.
    auto play = fe.send_int(SKPLAY_COMMAND_SET_STATE, 1, RS);
    auto reply = fe.wait_reply(play);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, OK);
    EXPECT_EQ(reply->i32(8), 0);
    // No waiting here either: the reply has been received, and the state must have been sent
    // before it.
    auto state = fe.wait_state(1, from, 0);
    ASSERT_TRUE(state);
    auto notes = fe.notifications();
    // A reply begins with the header of its command, so its first field is the sequence number of
    // the command it answers. The type alone would also match replies to other commands.
    auto reply_at = fe.wait_index([&](const fe_message &m) { return m.type == OK && m.u16(0) == play.seq; }, from);
    EXPECT_LT(*state, *reply_at);

    // Pause while playing: state 0, then the picture on screen.
    from = fe.count();
    auto [paused, before] = fe.call_int(SKPLAY_COMMAND_SET_STATE, 0);
    EXPECT_EQ(paused, OK);
    EXPECT_EQ(before, 1);
    auto at0 = fe.wait_state(0, from);
    ASSERT_TRUE(at0);
    // Searched from the state change onwards, so that a picture record sent earlier is not taken
    // for the one that goes with the pause.
    auto image = fe.wait_type(SKPLAY_NOTIFY_IMAGE_INFO, *at0);
    ASSERT_TRUE(image);
    // Stepping ended at picture 4, and playing from there can only stay or advance.
    EXPECT_GE(image->i32(40), 4);
    auto count = fe.query(SKPLAY_COMMAND_GET_PICTURE_COUNT, SKPLAY_NOTIFY_PICTURE_COUNT);
    ASSERT_TRUE(count);
    EXPECT_GE(count->i32(), image->i32(40));
    auto position = fe.query(SKPLAY_COMMAND_GET_POSITION, SKPLAY_NOTIFY_POSITION);
    ASSERT_TRUE(position);
    EXPECT_GT(position->i32(), 0);
    EXPECT_LE(position->i32(), int32_t(st.st_size));
    auto rate = fe.query(SKPLAY_COMMAND_GET_FRAME_RATE, SKPLAY_NOTIFY_FRAME_RATE);
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->size, 8);
    EXPECT_GE(rate->f64(), 0.0);

    // A seek while paused shows the picture found there.
    from = fe.count();
    ASSERT_EQ(fe.call_int(SKPLAY_COMMAND_SEEK, 0).first, OK);
    image = fe.wait_type(SKPLAY_NOTIFY_IMAGE_INFO, from);
    ASSERT_TRUE(image);
    // Numbering starts again at a seek, and the first picture of the stream is shown at once
    // although the player is still paused.
    EXPECT_EQ(image->i32(40), 0);

    // Closed: nothing is left to decode and the player waits for a new stream.
    ASSERT_EQ(fe.call_void(SKPLAY_COMMAND_CLOSE).first, OK);
    position = fe.query(SKPLAY_COMMAND_GET_POSITION, SKPLAY_NOTIFY_POSITION);
    ASSERT_TRUE(position);
    // Without a stream the query is still answered, with -1 in place of a byte offset.
    EXPECT_EQ(position->i32(), -1);
    EXPECT_LT(cpu_while_idle(fe), 0.1) << "a player without a stream waits";

    fe.send_void(SKPLAY_COMMAND_EXIT);
    auto e = fe.wait_exit();
    EXPECT_EQ(e.exit_code, 0);
    EXPECT_EQ(fe.notifications().back().type, SKPLAY_NOTIFY_EXITING);
}

// The name follows the parameter: true, which sets the environment variable to 1, runs as
// NoDisplayThread.
INSTANTIATE_TEST_SUITE_P(Modes, Playing, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "NoDisplayThread" : "DisplayThread"; });

// A rate factor of 0 holds the picture: the player waits, then goes on when the factor changes.
TEST(FrontEnd, ARateFactorOfZeroHoldsThePictureUntilItChanges)
{
    frontend_harness fe({"-a0"});
    ASSERT_TRUE(fe.ready());
    ASSERT_TRUE(fe.open(LongStream));
    ASSERT_EQ(fe.call_double(SKPLAY_COMMAND_SET_RATE_FACTOR, 0.0).first, OK);
    // Noted while the picture is held, so the end awaited below must have come after this point.
    size_t from = fe.count();
    EXPECT_LT(cpu_while_idle(fe), 0.1);
    auto held = fe.query(SKPLAY_COMMAND_GET_PICTURE_COUNT, SKPLAY_NOTIFY_PICTURE_COUNT);
    ASSERT_TRUE(held);
    // Asked twice with nothing in between: equal counts show that decoding stands still and not
    // merely that the player uses little time.
    auto still = fe.query(SKPLAY_COMMAND_GET_PICTURE_COUNT, SKPLAY_NOTIFY_PICTURE_COUNT);
    ASSERT_TRUE(still);
    EXPECT_EQ(held->i32(), still->i32());
    // Pictures are numbered 0 to 99. A stream that had already finished would be idle with a
    // steady count too, and this rules that out.
    EXPECT_LT(held->i32(), 99);
    // Fast now: the rest of the stream plays to its end.
    ASSERT_EQ(fe.call_double(SKPLAY_COMMAND_SET_RATE_FACTOR, 16.0).first, OK);
    EXPECT_TRUE(fe.wait_state(SKPLAY_STATE_END, from));
}

// While playing, the group of pictures' record goes out only when asked for at every header.
TEST(FrontEnd, GroupRecordsWhilePlayingOnlyWhenAskedFor)
{
    for (int32_t always : {0, 1}) {
        SCOPED_TRACE(always);
        frontend_harness fe({"-a0"});
        ASSERT_TRUE(fe.ready());
        ASSERT_EQ(fe.call_int(SKPLAY_COMMAND_SET_SYNC, 1).first, OK);
        ASSERT_EQ(fe.call_int(SKPLAY_COMMAND_SET_GOP_INFO_ALWAYS, always).first, OK);
        size_t from = fe.count();
        ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, LongStream).first, OK);
        ASSERT_TRUE(fe.wait_state(SKPLAY_STATE_END, from));
        std::vector<fe_message> gops;
        // Reads the whole list rather than from the open onwards, so a group record sent during
        // start-up would count as well.
        for (const fe_message &m : fe.notifications())
            if (m.type == SKPLAY_NOTIFY_GOP_INFO)
                gops.push_back(m);
        if (!always) {
            EXPECT_TRUE(gops.empty());
            continue;
        }
        // 100 pictures in groups of 12: {drop frame, hours, minutes, seconds, pictures, closed,
        // broken}; each group's time code is that of its first picture in display order, two B
        // pictures before its I picture after the first group.
        ASSERT_EQ(gops.size(), 9u);
        for (size_t g = 0; g < gops.size(); g++) {
            EXPECT_EQ(gops[g].size, 28);
            // Turns the time code back into a picture number at 25 pictures a second. Group 1
            // gives 12 - 2 = 10, and group 8 gives 94, which is 3 seconds and 19 pictures. The
            // stream lasts four seconds, so hours and minutes can be left out.
            EXPECT_EQ(gops[g].i32(12) * 25 + gops[g].i32(16), g ? int32_t(12 * g - 2) : 0) << g;
            EXPECT_EQ(gops[g].i32(24), 0) << g;
        }
    }
}

// ---------------------------------------------------------------------------
// The input wait


namespace {

// A seek sent while the input of a pipe is awaited: refused (a pipe cannot seek) by the decode
// loop, after the deferred-command fault that brought it there, the first fault since from.
void expect_seek_deferred(frontend_harness &fe, size_t from)
{
    // Precondition: the player is waiting for input, and no fault has been reported since from, as
    // the first one found there is taken to be this seek's. A failed ASSERT in here leaves only
    // this helper, and the calling test goes on.
    auto seek = fe.send_int(SKPLAY_COMMAND_SEEK, 0, RS);
    auto reply = fe.wait_reply(seek);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, FAILED) << "a pipe cannot seek";
    // Not waited for: the fault brings the player out of the read, and the seek runs after that,
    // so the fault must already be there when the reply is.
    auto fault = fe.wait_type(SKPLAY_NOTIFY_DECODE_FAULT, from, 0);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->i32(), 26);
}

} // namespace

TEST(FrontEnd, WhileInputIsAwaitedSomeCommandsRunAndOthersInterruptTheRead)
{
    fifo_stream fifo;
    frontend_harness fe({"-a0"});
    ASSERT_TRUE(fe.ready());
    ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, fifo.path).first, OK);
    // Nothing to read yet: a volume command runs inside the wait.
    size_t from = fe.count();
    ASSERT_EQ(fe.call_double(SKPLAY_COMMAND_SET_VOLUME, 0.5).first, OK);
    ASSERT_EQ(fe.call_void(SKPLAY_COMMAND_NOP).first, OK);
    // Checks the whole list so far: a fault would mean that the volume command or the NOP had
    // broken off the read instead of running inside the wait.
    for (const fe_message &m : fe.notifications())
        EXPECT_NE(m.type, SKPLAY_NOTIFY_DECODE_FAULT);
    EXPECT_LT(cpu_while_idle(fe), 0.1) << "the input wait blocks";
    // A seek interrupts the read: the decode loop runs it after the fault that brings it there.
    expect_seek_deferred(fe, from);
    // The stream arrives: it plays to its end.
    from = fe.count();
    // The read given up for the seek must have left the stream usable, so the file is expected to
    // play from its first byte.
    fifo.write_file(Stream);
    // Gives the player its end of file; with the writer still open it would take an empty FIFO as
    // a reason to wait for more.
    fifo.close_writer();
    ASSERT_TRUE(fe.wait_type(SKPLAY_NOTIFY_DISPLAY_READY, from)) << fe.output();
    ASSERT_TRUE(fe.wait_state(SKPLAY_STATE_END, from)) << fe.output();
    fe.send_void(SKPLAY_COMMAND_EXIT);
    EXPECT_EQ(fe.wait_exit().exit_code, 0);
}

// The same in a systems stream: the wait is the parser's, between two packets, and the read it
// leaves goes on from the start of the unit it did not finish.
TEST(FrontEnd, WhileASystemsStreamsInputIsAwaitedASeekInterruptsTheRead)
{
    // Sent in two pieces. The first 16384 bytes go in before the player opens the FIFO, which
    // works without a reader because a Linux pipe holds 65536 bytes by default; the rest follows
    // after the seek.
    const std::string movie = std::string(SK_FIXTURE_DIR) + "/sys_ffmpeg.mpg";
    fifo_stream fifo;
    frontend_harness fe({"-a0", "-w0"});
    ASSERT_TRUE(fe.ready());
    // Enough for the first pictures; then the parser waits for the next input packet.
    fifo.write_file(movie, 16384);
    size_t from = fe.count();
    ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, fifo.path).first, OK);
    ASSERT_TRUE(fe.wait_type(SKPLAY_NOTIFY_DISPLAY_READY, from)) << fe.output();
    EXPECT_LT(cpu_while_idle(fe), 0.1) << "the input wait blocks";
    // The count is taken before the helper sends its seek, so faults from starting the stream are
    // left out.
    expect_seek_deferred(fe, fe.count());
    // The rest arrives: the stream plays to its end without another fault.
    from = fe.count();
    // Continues exactly where the first piece stopped, without a gap or an overlap, so the player
    // receives the file unchanged.
    fifo.write_file(movie, SIZE_MAX, 16384);
    fifo.close_writer();
    ASSERT_TRUE(fe.wait_state(SKPLAY_STATE_END, from)) << fe.output();
    // Counted from after the seek's reply, which leaves out the fault that the seek itself caused.
    // Any other would suggest that the parser did not pick the stream up correctly after the
    // interruption.
    EXPECT_EQ(count_type(fe.notifications(), SKPLAY_NOTIFY_DECODE_FAULT, from), 0u) << fe.output();
    // Confirms from the log that the systems parser was in use; otherwise the test would have
    // exercised the same wait as the one before it.
    EXPECT_NE(fe.output().find("will switch to systems parsing"), std::string::npos) << fe.output();
    fe.send_void(SKPLAY_COMMAND_EXIT);
    EXPECT_EQ(fe.wait_exit().exit_code, 0);
}

TEST(FrontEnd, ClosingAStreamWhileItsInputIsAwaitedRunsAfterTheRead)
{
    fifo_stream fifo;
    frontend_harness fe({"-a0"});
    ASSERT_TRUE(fe.ready());
    ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, fifo.path).first, OK);
    // The writer stays open and nothing has been written, so neither data nor an end of file can
    // have ended the read: it is the command that does.
    ASSERT_EQ(fe.call_void(SKPLAY_COMMAND_CLOSE).first, OK);
    // Searched without a starting index, because this is the first stream the player was given and
    // nothing earlier needs to be skipped.
    ASSERT_TRUE(fe.wait_type(SKPLAY_NOTIFY_DECODE_FAULT));
    // Then a new stream opens and plays.
    ASSERT_TRUE(fe.open(Stream));
    fe.send_void(SKPLAY_COMMAND_EXIT);
    EXPECT_EQ(fe.wait_exit().exit_code, 0);
}
