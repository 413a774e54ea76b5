// The end of a stream: the last picture, the back-up search for a picture when none was shown,
// looping, the loop end point, auto-exit, and streams that have no picture to show.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "harness.h"
#include "input/seek.h"
#include "player/commands.h"
#include "skplay/state_api.h"
#include "support/child.h"
#include "support/stream_writer.h"
#include "support/temp_files.h"
#include "support/text_match.h"

namespace {

size_t count_type(const decoder_run &r, int type)
{
    return size_t(std::count_if(r.notifications.begin(), r.notifications.end(),
                                [type](const notification &n) { return n.type == type; }));
}

std::vector<int32_t> states(const decoder_run &r)
{
    std::vector<int32_t> out;
    for (const notification &n : r.notifications)
        if (n.type == SKPLAY_NOTIFY_STATE) {
            int32_t v = 0;
            memcpy(&v, n.payload.data(), sizeof v);
            out.push_back(v);
        }
    return out;
}

// 352 x 240 (22 x 15 macroblocks) gray I pictures, then a run of bytes that holds no start code.
std::vector<uint8_t> pictures_then_filler(uint32_t pictures, size_t filler)
{
    auto bytes = build_stream([&](stream_writer &w) {
        w.sequence(352, 240);
        w.gop();
        for (uint32_t i = 0; i < pictures; i++)
            w.gray_picture(i, 22, 15);
        w.align();
        w.bytes.insert(w.bytes.end(), filler, 0xff);
        w.end();
    });
    return bytes;
}

// After a seek past the last picture header nothing can be shown: the search goes back
// (width x height) / 8 bytes from the end, then twice as far each time the end comes again
// without a picture, until a picture is shown.
TEST(EndOfStream, ABackUpSearchGoesBackTwiceAsFarEachTimeUntilAPictureIsShown)
{
    auto bytes = pictures_then_filler(30, 60000);
    const auto size = uint32_t(bytes.size());
    // The fourth step lands among the pictures, the first three in the filler.
    ASSERT_GT(size, 84480u + 2000u);
    test_decoder d(write_file("backup.m1v", bytes), 1, 0);
    decoder_run first = d.run();
    ASSERT_TRUE(first.ended);
    ASSERT_EQ(first.shown.size(), 30u);
    EXPECT_TRUE(first.backups.empty());

    ASSERT_EQ(seek_stream(d.z, int32_t(size - 100)), 0);
    decoder_run r = d.run();
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.backups, (std::vector<uint32_t>{size - 10560, size - 21120, size - 42240, size - 84480}));
    // The pictures found from the last step on are shown; the search is over.
    EXPECT_GT(r.shown.size(), 30u);
    EXPECT_EQ(d.z->backup_active, 0u);
    EXPECT_EQ(d.z->display_ready, 1u);
    EXPECT_EQ(states(r).back(), SKPLAY_STATE_END);
}

// A stream with nothing to show ends once: after one back-up search from its start, the front
// end learns that no video was found and the stream is closed; the search is never begun again.
TEST(EndOfStream, AStreamWithoutAPictureEndsOnceAfterOneSearchFromItsStart)
{
    const struct {
        const char *name;
        stream_fn stream;
    } cases[] = {
        {"a picture header without slices (28 bytes)",
         [](stream_writer &w) {
             w.sequence(16, 16);
             w.gop();
             w.picture(0, 1);
         }},
        {"I pictures that lost their slices",
         [](stream_writer &w) {
             w.sequence(64, 64);
             w.gop();
             for (uint32_t i = 0; i < 8; i++)
                 w.picture(i, 1);
             w.end();
         }},
        {"P pictures without a reference",
         [](stream_writer &w) {
             w.sequence(32, 32);
             w.gop();
             for (uint32_t i = 0; i < 4; i++) {
                 w.picture(i, 2);
                 w.slice(1);
                 w.code("1");
                 w.code("001");
                 w.code("11");
             }
             w.end();
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = build_stream(c.stream);
        test_decoder d(write_file("nothing.m1v", bytes), 1, MSG_WARNINGS);
        testing::internal::CaptureStdout();
        decoder_run r = d.run(2000);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(r.ended);
        EXPECT_LT(r.turns, 200u);
        EXPECT_EQ(r.backups, std::vector<uint32_t>{0});
        EXPECT_TRUE(r.shown.empty());
        EXPECT_EQ(count_type(r, SKPLAY_NOTIFY_NO_SEQUENCE), 1u);
        EXPECT_EQ(d.z->sib, nullptr);
        EXPECT_NE(log.find("could not find any frame in this video stream!"), std::string::npos) << log;
    }
    // A stream that cannot seek has no back-up search: it stops at its end.
    decoder_run r = decode_bytes(build_stream(cases[0].stream));
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.backups.empty());
    EXPECT_EQ(states(r), std::vector<int32_t>{SKPLAY_STATE_END});
}

// A sequence header with a new size after the last picture, and nothing to show after it. One
// back-up search shows the pictures again, and the end that follows stops there: a search begun
// again would find the same pictures and the same end for ever.
TEST(EndOfStream, ASizeChangeAfterTheLastPictureIsSearchedBackFromOnce)
{
    auto bytes = build_stream([](stream_writer &w) {
        w.sequence(32, 32);
        w.gop();
        for (uint32_t i = 0; i < 3; i++)
            w.gray_picture(i, 2, 2);
        w.sequence(48, 48);
        w.gop();
        w.picture(0, 1); // without slices
        w.end();
    });
    test_decoder d(write_file("size_change.m1v", bytes), 1, 0);
    decoder_run r = d.run(2000);
    EXPECT_TRUE(r.ended);
    EXPECT_LT(r.turns, 200u);
    EXPECT_EQ(r.backups, std::vector<uint32_t>{0});
    EXPECT_EQ(r.shown.size(), 6u);
    EXPECT_EQ(d.z->display_ready, 1u);
    EXPECT_EQ(states(r).back(), SKPLAY_STATE_END);
}

std::vector<uint8_t> three_pictures()
{
    return build_stream([](stream_writer &w) {
        w.sequence(32, 32);
        w.gop();
        for (uint32_t i = 0; i < 3; i++)
            w.gray_picture(i, 2, 2);
        w.end();
    });
}

TEST(EndOfStream, WithLoopingTheStreamPlaysAgainFromTheLoopStart)
{
    test_decoder d(write_file("loop.m1v", three_pictures()), 1, 0);
    d.z->loop = 1;
    decoder_run r = d.run(60);
    EXPECT_FALSE(r.ended);
    const size_t loops = count_type(r, SKPLAY_NOTIFY_LOOPING);
    EXPECT_GE(loops, 3u);
    // Every pass shows the three pictures in order, the last one at the end of the stream.
    ASSERT_GE(r.shown_info.size(), 3 * loops);
    for (size_t i = 0; i < 3 * loops; i++)
        EXPECT_EQ(r.shown_info[i].temporal_reference, i % 3) << i;
    EXPECT_TRUE(r.backups.empty());
}

// Past the loop end point the player loops or pauses, as it would at the end.
TEST(EndOfStream, PastTheLoopEndPointThePlayerLoopsOrPauses)
{
    const auto bytes = three_pictures();
    const std::string path = write_file("end_point.m1v", bytes);
    const auto end_point = uint32_t(bytes.size() / 2);
    {
        SCOPED_TRACE("pause");
        test_decoder d(path, 1, 0);
        d.z->loop_end_point = end_point;
        set_state(d.z, SKPLAY_STATE_PLAYING);
        decoder_run r = d.run();
        EXPECT_EQ(states(r), (std::vector<int32_t>{SKPLAY_STATE_PLAYING, SKPLAY_STATE_PAUSED, SKPLAY_STATE_END}));
        EXPECT_EQ(count_type(r, SKPLAY_NOTIFY_LOOPING), 0u);
    }
    {
        SCOPED_TRACE("loop");
        test_decoder d(path, 1, MSG_GENERAL);
        d.z->loop_end_point = end_point;
        d.z->loop = 1;
        testing::internal::CaptureStdout();
        decoder_run r = d.run(60);
        std::string log = testing::internal::GetCapturedStdout();
        // The end of the stream is never reached, and no looping notice is sent here.
        EXPECT_FALSE(r.ended);
        EXPECT_TRUE(states(r).empty());
        EXPECT_EQ(count_type(r, SKPLAY_NOTIFY_LOOPING), 0u);
        EXPECT_NE(log.find(" past loop-end-point at " + std::to_string(end_point)), std::string::npos) << log;
        EXPECT_GE(count_of(log, "looping to loop-start-pos = 0"), 3u) << log;
    }
}

// With auto-exit the player exits with status 0 at the end of the stream, or once it is past the
// loop end point.
TEST(EndOfStream, WithAutoExitThePlayerExitsAtTheEndOrPastTheLoopEndPoint)
{
    const auto bytes = three_pictures();
    const std::string path = write_file("exit.m1v", bytes);
    for (uint32_t end_point : {0u, uint32_t(bytes.size() / 2)}) {
        SCOPED_TRACE(end_point);
        child_result c = run_in_child([&] {
            test_decoder d(path, 1, MSG_GENERAL);
            d.z->auto_exit = 1;
            d.z->loop_end_point = end_point;
            // The exit ends the process without coming back to join the consumer.
            pthread_detach(d.consumer);
            d.run();
            _exit(3);
        });
        EXPECT_TRUE(c.exited) << c.signal << c.out;
        EXPECT_EQ(c.exit_code, 0) << c.out;
        EXPECT_EQ(count_of(c.out, "auto-exiting"), 1u) << c.out;
        EXPECT_EQ(count_of(c.out, "past loop-end-point"), end_point ? 1u : 0u) << c.out;
        EXPECT_EQ(count_of(c.out, "found end-of-sequence code"), end_point ? 0u : 2u) << c.out;
    }
}

} // namespace
