// The end of a stream under a front end: stopping with the last picture, looping, leaving, the
// loop end point, the back-up search for a last picture, and streams with nothing to show.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "skplay/g2a_api.h"
#include "skplay/state_api.h"
#include "support/corrupt.h"
#include "support/files.h"
#include "support/frontend_harness.h"
#include "support/process.h"
#include "support/stream_writer.h"

namespace {

const std::string Fixtures = SK_FIXTURE_DIR;
const std::string Stream = Fixtures + "/video_ipb.m1v"; // 176 x 144, 25 pictures, I pictures 0, 12, 24
constexpr uint16_t OK = SKPLAY_NOTIFY_REPLY_OK;

int32_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int32_t(st.st_size) : -1;
}

// A player on the tests' X server, set up for the stream's end by the commands given, each
// {command, value}; sync type 1 plays every picture as fast as it can.
void configure(frontend_harness &fe, std::initializer_list<std::pair<uint16_t, int32_t>> settings)
{
    ASSERT_TRUE(fe.ready());
    ASSERT_EQ(fe.call_int(SKPLAY_COMMAND_SET_SYNC, 1).first, OK);
    for (auto [command, value] : settings)
        ASSERT_EQ(fe.call_int(command, value).first, OK) << command;
}

// A file in a fresh directory, removed with it.
struct temp_file {
    std::string dir, path;
    explicit temp_file(const std::vector<uint8_t> &bytes)
    {
        char d[] = "/tmp/skplay-eos-XXXXXX";
        dir = mkdtemp(d);
        path = dir + "/stream.m1v";
        write_text_file(path, std::string(bytes.begin(), bytes.end()));
    }
    ~temp_file()
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

// The player answers and, over half a second, uses next to no time: it waits.
void expect_waiting(frontend_harness &fe)
{
    EXPECT_EQ(fe.call_void(SKPLAY_COMMAND_NOP).first, OK);
    EXPECT_LT(fe.cpu_used_over(0.5), 0.1);
    EXPECT_EQ(fe.call_void(SKPLAY_COMMAND_NOP).first, OK);
}

} // namespace

TEST(EndOfStream, TheLastPictureStaysOnScreenAndTheEndIsReported)
{
    frontend_harness fe({"-a0"});
    configure(fe, {});
    size_t from = fe.count();
    ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, Stream).first, OK);
    auto end = fe.wait_state(SKPLAY_STATE_END, from);
    ASSERT_TRUE(end);
    // Leaving play tells which picture stays: the last in display order.
    auto image = fe.wait_type(SKPLAY_NOTIFY_IMAGE_INFO, *end);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->i32(40), 24);
    auto count = fe.query(SKPLAY_COMMAND_GET_PICTURE_COUNT, SKPLAY_NOTIFY_PICTURE_COUNT);
    ASSERT_TRUE(count);
    // The last picture decoded, a B picture; the I picture after it is numbered when shown.
    EXPECT_EQ(count->i32(), 23);
    expect_waiting(fe);
    // Playing again from the end starts over once the front end seeks back.
    from = fe.count();
    ASSERT_EQ(fe.call_int(SKPLAY_COMMAND_SEEK, 0).first, OK);
    ASSERT_EQ(fe.call_int(SKPLAY_COMMAND_SET_STATE, 1).first, OK);
    EXPECT_TRUE(fe.wait_state(SKPLAY_STATE_END, from));
}

TEST(EndOfStream, LoopingRestartsTheStreamWithOneNotificationPerPass)
{
    frontend_harness fe({"-a0"});
    configure(fe, {{SKPLAY_COMMAND_SET_LOOP, 1}});
    size_t from = fe.count();
    ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, Stream).first, OK);
    size_t at = from;
    for (int pass = 0; pass < 3; pass++) {
        auto looping = fe.wait_index([](const fe_message &m) { return m.type == SKPLAY_NOTIFY_LOOPING; }, at);
        ASSERT_TRUE(looping) << pass;
        at = *looping + 1;
    }
    ASSERT_EQ(fe.call_int(SKPLAY_COMMAND_SET_LOOP, 0).first, OK);
    size_t stop_from = fe.count();
    ASSERT_TRUE(fe.wait_state(SKPLAY_STATE_END, stop_from));
    // Every pass shows its first picture once: notifications and passes alternate.
    auto n = fe.notifications();
    std::vector<uint16_t> order;
    for (size_t i = from; i < n.size(); i++)
        if (n[i].type == SKPLAY_NOTIFY_LOOPING || n[i].type == SKPLAY_NOTIFY_DISPLAY_READY)
            order.push_back(n[i].type);
    ASSERT_GE(order.size(), 7u);
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(order[i], i % 2 ? SKPLAY_NOTIFY_LOOPING : SKPLAY_NOTIFY_DISPLAY_READY) << i;
}

TEST(EndOfStream, LoopingNeedsAStreamThatCanSeek)
{
    // A pipe: the loop flag set after the stream was opened is honoured only as far as it can be.
    char dir[] = "/tmp/skplay-fifo-XXXXXX";
    std::string path = std::string(mkdtemp(dir)) + "/stream";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    frontend_harness fe({"-a0"});
    configure(fe, {});
    size_t from = fe.count();
    ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, path).first, OK);
    ASSERT_EQ(fe.call_int(SKPLAY_COMMAND_SET_LOOP, 1).first, OK);
    std::string bytes = read_file(Stream);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    EXPECT_TRUE(fe.wait_state(SKPLAY_STATE_END, from));
    EXPECT_EQ(count_type(fe.notifications(), SKPLAY_NOTIFY_LOOPING), 0u);
    expect_waiting(fe);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(EndOfStream, AutoExitLeavesWithStatusZero)
{
    frontend_harness fe({"-a0"});
    configure(fe, {{SKPLAY_COMMAND_SET_AUTO_EXIT, 1}});
    ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, Stream).first, OK);
    auto e = fe.wait_exit();
    EXPECT_FALSE(e.timed_out);
    EXPECT_EQ(e.exit_code, 0);
    EXPECT_EQ(fe.notifications().back().type, SKPLAY_NOTIFY_EXITING);
}

TEST(EndOfStream, TheLoopEndPointPausesLoopsOrLeaves)
{
    const int32_t end_point = file_size(Stream) / 2;
    {
        SCOPED_TRACE("pause");
        frontend_harness fe({"-a0"});
        configure(fe, {{SKPLAY_COMMAND_SET_LOOP_END_POINT, end_point}});
        size_t from = fe.count();
        ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, Stream).first, OK);
        auto playing = fe.wait_state(SKPLAY_STATE_PLAYING, from);
        ASSERT_TRUE(playing);
        ASSERT_TRUE(fe.wait_state(SKPLAY_STATE_PAUSED, *playing));
        auto position = fe.query(SKPLAY_COMMAND_GET_POSITION, SKPLAY_NOTIFY_POSITION);
        ASSERT_TRUE(position);
        EXPECT_GT(position->i32(), end_point);
        EXPECT_LT(position->i32(), file_size(Stream));
        EXPECT_EQ(count_type(fe.notifications(), SKPLAY_NOTIFY_LOOPING), 0u);
        expect_waiting(fe);
    }
    {
        SCOPED_TRACE("loop");
        frontend_harness fe({"-a0"});
        configure(fe, {{SKPLAY_COMMAND_SET_LOOP_END_POINT, end_point}, {SKPLAY_COMMAND_SET_LOOP, 1}});
        size_t from = fe.count();
        ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, Stream).first, OK);
        // Each pass starts over before the end, without the looping notification.
        ASSERT_TRUE(fe.wait_index(
            [&, seen = 0](const fe_message &m) mutable { return m.type == SKPLAY_NOTIFY_DISPLAY_READY && ++seen == 3; },
            from));
        auto n = fe.notifications();
        EXPECT_EQ(count_type(n, SKPLAY_NOTIFY_LOOPING, from), 0u);
        EXPECT_EQ(count_type(n, SKPLAY_NOTIFY_STATE, from), 1u) << "playing, and never stopped";
    }
    {
        SCOPED_TRACE("leave");
        frontend_harness fe({"-a0"});
        configure(fe, {{SKPLAY_COMMAND_SET_LOOP_END_POINT, end_point}, {SKPLAY_COMMAND_SET_AUTO_EXIT, 1}});
        ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, Stream).first, OK);
        EXPECT_EQ(fe.wait_exit().exit_code, 0);
    }
}

// Going to the end while paused: the player reads again from further and further before the
// end (an eighth of a picture's samples, then twice, four times as much) until it finds a
// picture to show.
TEST(EndOfStream, GoingToTheEndSearchesBackForTheLastPicture)
{
    frontend_harness fe({"-a0", "-w6"});
    configure(fe, {{SKPLAY_COMMAND_SET_AUTO_PLAY, 0}});
    ASSERT_TRUE(fe.open(Stream));
    size_t from = fe.count();
    ASSERT_EQ(fe.call_void(SKPLAY_COMMAND_GOTO_END).first, OK);
    auto image = fe.wait_type(SKPLAY_NOTIFY_IMAGE_INFO, from);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->i32(0), 0) << "an I picture, the first one a repositioned stream decodes";
    EXPECT_EQ(image->i32(40), 0) << "numbered from the repositioning";
    ASSERT_EQ(fe.call_void(SKPLAY_COMMAND_NOP).first, OK);
    const int32_t size = file_size(Stream), distance = 176 * 144 / 8;
    std::string out = fe.output();
    std::vector<long> seeks;
    for (size_t at = out.find("input: seeking to "); at != std::string::npos;
         at = out.find("input: seeking to ", at + 1))
        seeks.push_back(std::stol(out.substr(at + 18)));
    ASSERT_GE(seeks.size(), 2u) << out;
    EXPECT_EQ(seeks[0], size);
    long back = distance;
    for (size_t i = 1; i < seeks.size(); i++, back *= 2)
        EXPECT_EQ(seeks[i], std::max(0L, size - back)) << i;
}

// Going to the end while playing stops there at once: the end is reported, the last picture
// found and shown, and nothing more is decoded.
TEST(EndOfStream, GoingToTheEndWhilePlayingStopsAtTheEnd)
{
    frontend_harness fe({"-a0"});
    ASSERT_TRUE(fe.ready());
    ASSERT_TRUE(fe.open(Fixtures + "/video_long.m1v")); // four seconds at its own pace
    size_t from = fe.count();
    ASSERT_EQ(fe.call_void(SKPLAY_COMMAND_GOTO_END).first, OK);
    auto end = fe.wait_state(SKPLAY_STATE_END, from, 0);
    ASSERT_TRUE(end) << "notified before the reply";
    ASSERT_TRUE(fe.wait_type(SKPLAY_NOTIFY_DISPLAY_READY, *end));
    expect_waiting(fe);
    EXPECT_FALSE(fe.wait_state(SKPLAY_STATE_PLAYING, *end, 0));
}

TEST(EndOfStream, AStreamWithNothingToShowIsClosedAndThePlayerWaits)
{
    // A sequence header, a group and picture headers whose slices are all missing.
    stream_writer w;
    w.sequence(32, 32);
    w.gop();
    for (uint32_t i = 0; i < 3; i++)
        w.picture(i, 1);
    w.end();
    temp_file no_picture(w.bytes);
    temp_file no_sequence(std::vector<uint8_t>(3000, 0x55));
    const struct {
        const char *what;
        std::string path;
        uint16_t notification;
    } cases[] = {
        {"no picture", no_picture.path, SKPLAY_NOTIFY_NO_SEQUENCE},
        {"no sequence", no_sequence.path, SKPLAY_NOTIFY_NO_SEQUENCE},
        {"MPEG-2", Fixtures + "/video_mpeg2.m2v", SKPLAY_NOTIFY_MPEG2_STREAM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        frontend_harness fe({"-a0"});
        configure(fe, {});
        size_t from = fe.count();
        ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, c.path).first, OK);
        ASSERT_TRUE(fe.wait_type(c.notification, from));
        expect_waiting(fe);
        EXPECT_EQ(count_type(fe.notifications(), c.notification, from), 1u);
        // Closed: there is nothing left to close.
        EXPECT_EQ(fe.call_void(SKPLAY_COMMAND_CLOSE).first, SKPLAY_NOTIFY_REPLY_FAILED);
    }
}

TEST(EndOfStream, StandaloneAStreamThatCannotBePlayedEndsTheProgramWithItsReason)
{
    temp_file no_sequence(std::vector<uint8_t>(3000, 0x55));
    const struct {
        std::string path;
        const char *message;
    } cases[] = {
        {Fixtures + "/video_mpeg2.m2v", "fatal: cannot play this stream: it is an MPEG-2 stream"},
        {no_sequence.path, "fatal: cannot play this stream: no sequence header was found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        run_options opt;
        opt.env = {"DISPLAY=" + test_display()};
        opt.unset = {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYNC_RATE_FACTOR", "SKPLAY_DISPLAY_THREAD_MODE"};
        opt.timeout_seconds = 20;
        auto r = run_program({build_program("skplay"), "-a0", c.path}, opt);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

namespace {

// Opens a damaged stream and waits until it has played to its end (or was closed as
// unplayable); the player must still answer then.
void play_damaged(frontend_harness &fe, const std::vector<uint8_t> &bytes)
{
    temp_file copy(bytes);
    size_t from = fe.count();
    ASSERT_EQ(fe.call_text(SKPLAY_COMMAND_OPEN_URL, copy.path).first, OK);
    auto done = fe.wait_index(
        [](const fe_message &m) {
            return (m.type == SKPLAY_NOTIFY_STATE && m.i32() == SKPLAY_STATE_END) ||
                   m.type == SKPLAY_NOTIFY_NO_SEQUENCE || m.type == SKPLAY_NOTIFY_MPEG2_STREAM;
        },
        from);
    ASSERT_TRUE(done) << fe.output().substr(fe.output().size() > 3000 ? fe.output().size() - 3000 : 0);
    ASSERT_EQ(fe.call_void(SKPLAY_COMMAND_NOP).first, OK);
}

} // namespace

// The same for systems streams, damaged also where the systems parser looks: runs of 0xff
// bytes and packet lengths past their pack.
TEST(EndOfStream, CorruptSystemsStreamsReachTheirEndAndThePlayerStillAnswers)
{
    frontend_harness fe({"-a0", "-w2"});
    configure(fe, {});
    for (const char *name : {"sys_ffmpeg.mpg", "sys_vcd.mpg", "sys_mplex.mpg"}) {
        std::string file = read_file(Fixtures + "/" + name);
        std::vector<uint8_t> bytes(file.begin(), file.end());
        ASSERT_FALSE(bytes.empty());
        for (unsigned seed = 1; seed <= 12; seed++) {
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
            play_damaged(fe, seed <= 6 ? corrupt(bytes, seed) : corrupt_systems(bytes, seed));
            if (testing::Test::HasFatalFailure())
                return;
        }
    }
    fe.send_void(SKPLAY_COMMAND_EXIT);
    EXPECT_EQ(fe.wait_exit().exit_code, 0);
}

// Damaged streams played by the real player: every fault is reported, logged and recovered
// from, each stream reaches its end (or is closed as unplayable), and the player still answers.
TEST(EndOfStream, CorruptStreamsAreRecoveredAndThePlayerStillAnswers)
{
    frontend_harness fe({"-a0", "-w2"});
    configure(fe, {});
    size_t faults = 0;
    for (const char *name : {"video_ipb.m1v", "video_ipb_motion.m1v", "video_i_200x150.m1v", "video_ipb_slices.m1v"}) {
        std::string file = read_file(Fixtures + "/" + name);
        std::vector<uint8_t> bytes(file.begin(), file.end());
        ASSERT_FALSE(bytes.empty());
        for (unsigned seed = 1; seed <= 20; seed++) {
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
            size_t from = fe.count();
            play_damaged(fe, corrupt(bytes, seed));
            if (testing::Test::HasFatalFailure())
                return;
            faults += count_type(fe.notifications(), SKPLAY_NOTIFY_DECODE_FAULT, from);
        }
    }
    EXPECT_GT(faults, 0u);
    ASSERT_EQ(fe.call_void(SKPLAY_COMMAND_NOP).first, OK);
    // Each fault reported to the front end was logged as one.
    std::string out = fe.output();
    size_t logged = 0;
    for (size_t at = out.find("a severe error was detected in the bitstream!"); at != std::string::npos;
         at = out.find("a severe error was detected in the bitstream!", at + 1))
        logged++;
    EXPECT_EQ(logged, count_type(fe.notifications(), SKPLAY_NOTIFY_DECODE_FAULT));
    fe.send_void(SKPLAY_COMMAND_EXIT);
    EXPECT_EQ(fe.wait_exit().exit_code, 0);
}
