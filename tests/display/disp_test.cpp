// The frame pool and the display list: references, blocking for a free frame, the consumer,
// flushing, draining and the display-time estimate.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "display/disp_ipl.h"
#include "support/child.h"

namespace {

using sk_signal_flag = volatile sig_atomic_t;

// The display services in either mode; with a display thread, a consumer takes its place and
// shows every queued frame unless held.
struct Pool : ::testing::TestWithParam<uint32_t> {
    Z *z = nullptr;
    std::thread consumer;
    std::atomic<int> shown{0};
    std::atomic<bool> hold{false};

    void SetUp() override
    {
        z = static_cast<Z *>(calloc(1, sizeof(Z)));
        z->use_display_thread = GetParam();
        z->image_type = D_YUV;
        z->padded_width = 32;
        z->padded_height = 16;
        ASSERT_EQ(disp_init_without_output(z), 0);
        if (z->use_display_thread)
            consumer = std::thread([this] {
                for (;;) {
                    yuv_image *f = disp_next_frame(z);
                    while (hold)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    shown++;
                    disp_frame_shown(z, f, 1.0);
                }
            });
        ASSERT_EQ(disp_allocate_yuv_frames(z), 0);
    }
    void TearDown() override
    {
        hold = false;
        disp_free_yuv_frames(z);
        disp_free(z); // with a display thread, the consumer releases the record and ends
        if (consumer.joinable())
            consumer.join();
        EXPECT_EQ(z->disp, nullptr);
        free(z);
    }
    uint32_t free_count() { return z->disp->free_list.count; }
    yuv_image *decoded_frame()
    {
        yuv_image *f = disp_get_yuv_frame(z);
        f->decoded = 1;
        return f;
    }
    // Queues n decoded frames that the decoder lets go at once: the display list holds them.
    void queue_decoded_frames(int n)
    {
        for (int i = 0; i < n; i++) {
            yuv_image *f = decoded_frame();
            disp_display_yuv_frame(z, f, 0);
            disp_unlink_yuv_frame(z, f);
        }
    }
};

TEST_P(Pool, ASecondInitChangesNothing)
{
    disp *d = z->disp;
    EXPECT_EQ(disp_init(z), 0);
    EXPECT_EQ(z->disp, d);
    EXPECT_EQ(free_count(), 6u);
    EXPECT_EQ(z->disp->frames[0].Y.width, 32u);
    EXPECT_EQ(z->disp->frames[0].Cb.height, 8u);
}

TEST_P(Pool, FramesReturnToTheFreeListWithTheirLastReference)
{
    yuv_image *f = disp_get_yuv_frame(z);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->refs, 1u);
    EXPECT_EQ(free_count(), 5u);
    f->refs++; // a second holder
    EXPECT_EQ(disp_unlink_yuv_frame(z, f), 1u);
    EXPECT_EQ(free_count(), 5u);
    EXPECT_EQ(disp_unlink_yuv_frame(z, f), 0u);
    EXPECT_EQ(free_count(), 6u);
}

TEST_P(Pool, NothingOnScreenLeavesTheListUnlocked)
{
    EXPECT_EQ(disp_lock_displayed_image_source(z), nullptr);
    // Were the mutex still held, this would block.
    disp_drain(z);
    disp_suspend(z);
    disp_suspend(z);
    EXPECT_EQ(z->disp->suspended, 1u);
    disp_resume(z);
    disp_resume(z);
    EXPECT_EQ(z->disp->suspended, 0u);
}

// Every lock and unlock of the list mutex is traced under message bit 8, in both modes, also
// where a scope's end releases it.
TEST_P(Pool, LockingTheListIsTracedInOrder)
{
    child_result r = run_in_child([this] {
        msg_set_mask(&z->msg, MSG_XLIB);
        disp_drain(z);
        msg_set_mask(&z->msg, 0);
    });
    ASSERT_TRUE(r.exited) << r.out;
    size_t at = 0;
    for (const char *line :
         {"disp: locking Mutex 1", "disp: Mutex 1 locked", "disp: unlocking Mutex 1", "disp: Mutex 1 unlocked"}) {
        size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in:\n" << r.out;
        at = found + 1;
    }
}

TEST_P(Pool, EstimatedDisplayTimeOfAnEmptyList)
{
    z->disp->frame_cost = 0.04;
    double cost = 0;
    double now = 100.0;
    if (z->use_display_thread) {
        // max(start, now) + cost, and never before the earliest time given.
        EXPECT_DOUBLE_EQ(disp_get_estimated_display_time(z, now, 0, &cost, 90.0), now + 0.04);
        EXPECT_DOUBLE_EQ(disp_get_estimated_display_time(z, now, 0, &cost, 101.0), 101.04);
        EXPECT_DOUBLE_EQ(disp_get_estimated_display_time(z, now, 200.0, &cost, 90.0), 200.0);
    } else {
        EXPECT_DOUBLE_EQ(disp_get_estimated_display_time(z, now, 200.0, &cost, 90.0), now + 0.04);
    }
    EXPECT_DOUBLE_EQ(cost, 0.04);
}

INSTANTIATE_TEST_SUITE_P(Modes, Pool, ::testing::Values(0u, 1u),
                         [](const auto &info) { return info.param ? "DisplayThread" : "NoDisplayThread"; });

// Cases of the mode with a display thread.
struct Consumer : Pool {
    void SetUp() override
    {
        ASSERT_EQ(GetParam(), 1u);
        Pool::SetUp();
    }
};

TEST_P(Consumer, TheDecoderBlocksWhileAllSixFramesAreInUse)
{
    hold = true;
    queue_decoded_frames(6);
    EXPECT_EQ(z->disp->display_list.count, 6u);
    std::atomic<bool> got{false};
    std::thread decoder([&] {
        yuv_image *f = disp_get_yuv_frame(z);
        got = true;
        disp_unlink_yuv_frame(z, f);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    hold = false;
    decoder.join();
    EXPECT_TRUE(got);
    disp_drain(z);
    EXPECT_EQ(shown, 6);
}

TEST_P(Consumer, AReferenceFrameIsFreedOnlyWhenEveryHolderDroppedIt)
{
    yuv_image *f = decoded_frame(); // the decoder keeps it as a reference
    disp_display_yuv_frame(z, f, 0);
    disp_drain(z);
    // Shown: on screen (one reference) and still the decoder's (one reference).
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(f->refs, 2u);
    disp_unlink_yuv_frame(z, f);
    EXPECT_EQ(f->refs, 1u);
    EXPECT_EQ(z->disp->free_list.count, 5u);
    // The next frame shown replaces it on screen.
    yuv_image *g = decoded_frame();
    disp_display_yuv_frame(z, g, 0);
    disp_unlink_yuv_frame(z, g);
    disp_drain(z);
    EXPECT_EQ(f->refs, 0u);
    EXPECT_EQ(z->disp->current_frame, g);
    disp_flush_all(z);
    EXPECT_EQ(z->disp->current_frame, nullptr);
    EXPECT_EQ(z->disp->free_list.count, 6u);
}

TEST_P(Consumer, AFrameNeverDecodedIsNotQueued)
{
    testing::internal::CaptureStdout();
    yuv_image *f = disp_get_yuv_frame(z);
    disp_display_yuv_frame(z, f, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "x_display_yuv_frame: yuv frame not decoded: this should not happen!\n");
    EXPECT_EQ(z->disp->display_list.count, 0u);
    disp_unlink_yuv_frame(z, f);
}

TEST_P(Consumer, NewFramesForANewSizeNeverReplaceOnesStillQueued)
{
    hold = true;
    queue_decoded_frames(3);
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        hold = false;
    });
    z->padded_width = 48;
    ASSERT_EQ(disp_allocate_yuv_frames(z), 0);
    release.join();
    EXPECT_EQ(z->disp->display_list.count, 0u);
    EXPECT_EQ(z->disp->current_frame, nullptr);
    EXPECT_EQ(z->disp->free_list.count, 6u);
    EXPECT_EQ(z->disp->frames[5].Y.width, 48u);
}

TEST_P(Consumer, AFrameStillQueuedOrHeldByNobodyIsNeverQueued)
{
    // Threads and fork do not mix: the child runs the test again up to the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hold = true;
    yuv_image *f = decoded_frame();
    disp_display_yuv_frame(z, f, 0);
    yuv_image *g = decoded_frame();
    disp_unlink_yuv_frame(z, g); // back on the free list
    // A second link would cut the list (and lose the frames behind it).
    for (yuv_image *frame : {f, g})
        EXPECT_EXIT(
            {
                dup2(2, 1); // the internal error's line
                disp_display_yuv_frame(z, frame, 0);
            },
            testing::KilledBySignal(SIGABRT), "/src/display/disp.cpp\", line [0-9]+: Internal error");
    EXPECT_EQ(z->disp->display_list.count, 1u);
    disp_unlink_yuv_frame(z, f);
}

sk_signal_flag *Termination_flag;
void set_termination_flag(int)
{
    *Termination_flag = 1;
}

TEST_P(Consumer, TheWaitForAFreeFrameEndsOnATerminationSignal)
{
    hold = true;
    queue_decoded_frames(6);
    // The signal reaches this thread, as a termination signal reaches the player's main thread.
    Termination_flag = &z->must_terminate;
    struct sigaction sa {};
    sa.sa_handler = set_termination_flag;
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);
    const pthread_t self = pthread_self();
    std::thread signaller([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pthread_kill(self, SIGUSR1);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(disp_get_yuv_frame(z), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);
    hold = false;
}

INSTANTIATE_TEST_SUITE_P(Modes, Consumer, ::testing::Values(1u), [](const auto &) { return "DisplayThread"; });

} // namespace
