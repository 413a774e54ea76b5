// Picture scheduling on a clock the test drives: the drop rules by picture type, the forced I
// pictures, stepping, and a decoder slowed down until it drops B, then P, then I pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>

#include "display/disp.h"
#include "harness.h"
#include "player/commands.h"
#include "runtime/xtime.h"
#include "skplay/state_api.h"
#include "support/stream_writer.h"

namespace {

// The clock: it moves by a step at every reading, and by whatever the slowed decoder adds.
std::atomic<double> Now{1000.0};
std::atomic<double> Step{0.0};

double fake_now()
{
    return Now.fetch_add(Step.load()) + Step.load();
}

bool fake_sleep(double seconds, const int *, unsigned)
{
    if (seconds > 0)
        Now.fetch_add(seconds);
    return false;
}

const xclock Fake_clock = {fake_now, fake_sleep};

struct clock_guard {
    explicit clock_guard(double step)
    {
        Now = 1000.0;
        Step = step;
        xclock_set(&Fake_clock);
    }
    ~clock_guard() { xclock_set(nullptr); }
};

// A 32 x 32 stream at 25 pictures per second of the given pattern in coded order ('I' a gray
// picture, 'P' and 'B' copies of their references), repeated.
std::vector<uint8_t> pattern_stream(const std::string &pattern, int repeats)
{
    stream_writer w;
    w.sequence(32, 32, 1, 3);
    uint32_t tr = 0;
    for (int r = 0; r < repeats; r++) {
        w.gop(1, 0);
        tr = 0;
        for (char c : pattern) {
            if (c == 'I') {
                w.gray_picture(tr++, 2, 2);
                continue;
            }
            w.picture(tr++, c == 'P' ? 2 : 3);
            for (uint32_t row = 1; row <= 2; row++) {
                w.slice(row);
                for (int col = 0; col < 2; col++) {
                    w.code("1");
                    w.code(c == 'P' ? "001" : "10"); // forward, or interpolated, without coefficients
                    w.code(c == 'P' ? "11" : "1111"); // vectors (0, 0)
                }
            }
        }
    }
    w.end();
    w.align();
    return w.bytes;
}

// The decisions the decode loop logged, in order: the type letter, then '+' decoded
// (forced or not) or '-' dropped.
std::string decisions(const std::string &log)
{
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t d = log.find("decoding ", at), x = log.find("discarding ", at);
        size_t next = std::min(d, x);
        if (next == std::string::npos)
            break;
        bool decoded = next == d;
        size_t letter = next + (decoded ? 9 : 11);
        out += log[letter];
        out += decoded ? '+' : '-';
        at = letter;
    }
    return out;
}

struct scheduled_run {
    decoder_run run;
    std::string decisions;
    std::string log;
};

// Plays bytes at sync type sync (0 paced, 1 as fast as possible) on the fake clock.
scheduled_run play(const std::vector<uint8_t> &bytes, uint32_t sync, double step)
{
    clock_guard clock(step);
    testing::internal::CaptureStdout();
    scheduled_run r;
    {
        test_decoder d(bytes, 4096, sync, MSG_SYNC);
        set_state(d.z, SKPLAY_STATE_PLAYING);
        r.run = d.run();
    }
    r.log = testing::internal::GetCapturedStdout();
    r.decisions = decisions(r.log);
    return r;
}

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

} // namespace

// Every reading of the clock takes a second: every picture is late.
TEST(Schedule, LatePicturesAreDroppedByTypeInTheirOrder)
{
    const struct {
        const char *what;
        std::string pattern;
        uint32_t sync;
        std::string expected;
    } cases[] = {
        // 0.2 x 25 = 5: an I picture after five drops may still go, after six it is decoded. The
        // second I picture is decoded all the same: nothing has been shown yet.
        {"five pictures between I pictures", "IPPPPP", 0, "I+P-P-P-P-P-I+P-P-P-P-P-I-P-P-P-P-P-I+P-P-P-P-P-"},
        {"six pictures between I pictures", "IPPPPPP", 0, repeat("I+P-P-P-P-P-P-", 4)},
        // After a P picture is dropped, everything up to the next I picture is.
        {"B pictures", "IPBBPBB", 0, repeat("I+P-B-B-P-B-B-", 4)},
        // B pictures whose references are both there are dropped for lateness alone; the two
        // I pictures of the first group are decoded because nothing is on screen before them.
        {"B pictures between I pictures", "IIBB", 0, "I+I+B-B-I-I-B-B-I+I-B-B-I-I-B-B-"},
        // Without sync nothing is dropped for lateness.
        {"sync off", "IPBBPBB", 1, repeat("I+P+B+B+P+B+B+", 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scheduled_run r = play(pattern_stream(c.pattern, 4), c.sync, 1.0);
        EXPECT_TRUE(r.run.ended);
        EXPECT_TRUE(r.run.faults.empty());
        EXPECT_EQ(r.decisions, c.expected) << r.log;
    }
}

TEST(Schedule, OnTimePicturesAreAllDecoded)
{
    // A clock that stands still: nothing is ever late.
    scheduled_run r = play(pattern_stream("IPBBPBB", 4), 0, 0.0);
    EXPECT_EQ(r.decisions, repeat("I+P+B+B+P+B+B+", 4));
    EXPECT_EQ(r.run.shown.size(), 28u);
}

// Stepping by n while paused passes n pictures and shows the n-th; nothing in between.
TEST(Schedule, SteppingShowsExactlyTheNthPicture)
{
    for (uint32_t n : {1u, 2u, 3u, 5u}) {
        SCOPED_TRACE(n);
        clock_guard clock(0.0);
        test_decoder d(pattern_stream("IIIIIIIIII", 1), 4096, 0, 0);
        // Paused: the first picture is decoded and shown, then the loop would wait.
        while (!d.z->display_ready || d.shown_count() == 0)
            ASSERT_GE(d.turn(), -1);
        disp_drain(d.z);
        size_t before = d.shown_count();
        uint32_t current = d.last_shown().temporal_reference;
        d.z->frames_to_step = n;
        while (d.z->frames_to_step)
            d.turn();
        disp_drain(d.z);
        EXPECT_EQ(d.shown_count(), before + 1);
        EXPECT_EQ(d.last_shown().temporal_reference, current + n);
        EXPECT_EQ(d.z->state, uint32_t(SKPLAY_STATE_PAUSED));
    }
}

namespace {

// The decoder slowed down: every inverse transform costs the clock the given seconds.
std::atomic<double> Transform_cost{0.0};
idct_ops Real_idct;

int8_t *slow_transform(void *c, int16_t *coefficients, int8_t *output, uint32_t last)
{
    Now.fetch_add(Transform_cost.load());
    return Real_idct.transform(c, coefficients, output, last);
}

int8_t *slow_transform_full(void *c, int16_t *coefficients, int8_t *output)
{
    Now.fetch_add(Transform_cost.load());
    return Real_idct.transform_full(c, coefficients, output);
}

int8_t *slow_transform_dc(void *c, int16_t *coefficients, int8_t *output)
{
    Now.fetch_add(Transform_cost.load());
    return Real_idct.transform_dc(c, coefficients, output);
}

struct load_run {
    size_t late[3] = {};    // dropped for lateness, by type I, P, B
    size_t dropped[3] = {}; // dropped for any reason
    size_t headers[3] = {};
    decoder_run run;
};

load_run play_slowed(const std::vector<uint8_t> &bytes, double cost)
{
    clock_guard clock(0.0);
    Transform_cost = cost;
    testing::internal::CaptureStdout();
    load_run r;
    {
        test_decoder d(bytes, 4096, 0, MSG_SYNC);
        Real_idct = d.z->idct_routines;
        d.z->idct_routines.transform = slow_transform;
        d.z->idct_routines.transform_full = slow_transform_full;
        d.z->idct_routines.transform_dc = slow_transform_dc;
        set_state(d.z, SKPLAY_STATE_PLAYING);
        r.run = d.run();
        d.z->idct_routines = Real_idct;
    }
    std::string log = testing::internal::GetCapturedStdout();
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("discarding ");
        if (at == std::string::npos)
            continue;
        size_t type = std::string("IPB").find(line[at + 11]);
        r.dropped[type]++;
        r.late[type] += line.find("to keep-up") != std::string::npos;
    }
    for (const picture_info &p : r.run.headers)
        r.headers[p.type]++;
    return r;
}

} // namespace

// The slower the decoder, the more it drops: B pictures first, then P pictures, then I
// pictures (but never all of them); what it shows comes in display order at display times that
// never go back.
TEST(Schedule, ASlowDecoderDropsBThenPThenIPictures)
{
    // 352 x 240 at 25 pictures per second in groups of six: I B B P B B.
    std::vector<uint8_t> bytes = read_file(std::string(SK_FIXTURE_DIR) + "/video_short_gop.m1v");
    ASSERT_FALSE(bytes.empty());
    const struct {
        double cost; // seconds per inverse transform
        bool b, p, i; // whether pictures of the type are dropped for lateness
    } loads[] = {
        {0.0, false, false, false},
        {0.00008, true, false, false},
        {0.00012, true, true, false},
        {0.0003, true, true, true},
    };
    for (const auto &load : loads) {
        SCOPED_TRACE(load.cost);
        load_run r = play_slowed(bytes, load.cost);
        EXPECT_TRUE(r.run.ended);
        EXPECT_EQ(r.late[2] > 0, load.b);
        EXPECT_EQ(r.late[1] > 0, load.p);
        EXPECT_EQ(r.late[0] > 0, load.i);
        // Dropping a picture drops what depends on it: the share dropped grows from I to B.
        auto share = [&](int t) { return double(r.dropped[t]) / double(r.headers[t]); };
        EXPECT_GE(share(2), share(1));
        EXPECT_GE(share(1), share(0));
        EXPECT_LT(r.dropped[0], r.headers[0]) << "some I pictures are forced through";
        // Shown in display order, each once, at its time on the stream's own schedule: the
        // 50 pictures span 2 s from the first one however late the decoder is (the last one is
        // shown at once, time 0).
        ASSERT_FALSE(r.run.shown_info.empty());
        const double first = r.run.shown_times[0];
        for (size_t k = 1; k < r.run.shown_info.size(); k++) {
            EXPECT_GT(r.run.shown_info[k].display_number, r.run.shown_info[k - 1].display_number) << k;
            double t = r.run.shown_times[k];
            if (k + 1 < r.run.shown_info.size() || t != 0) {
                EXPECT_GE(t, first - 1.0) << k;
                EXPECT_LE(t, first + 2.0) << k;
            }
        }
        if (load.cost == 0) {
            EXPECT_EQ(r.run.shown.size(), 50u);
        }
    }
}
