// Systems streams with their sound, end to end: the real skplay on the stand-in OSS device (and
// once on alsa-oss over ALSA's file plug-in). The sound that reaches the device is the decoder's
// output for the stream, pausing, seeking and changing streams leave no stale sound, and each
// white flash of the picture is shown when its click is heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "skplay/g2a_api.h"
#include "skplay/state_api.h"
#include "support/files.h"
#include "support/frontend_harness.h"
#include "support/oss_preload_env.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

std::string fixture(const std::string &name) { return std::string(SK_FIXTURE_DIR) + "/" + name; }

// Bytes of one decoded Layer II frame: 1152 samples of 16 bits a channel.
constexpr size_t frame_bytes(size_t channels) { return 1152 * 2 * channels; }

std::vector<int16_t> samples(const std::string &pcm)
{
    std::vector<int16_t> s(pcm.size() / 2);
    memcpy(s.data(), pcm.data(), s.size() * 2);
    return s;
}

// The PCM of the stream as our decoder makes it with the player's channel and quality choices.
std::string decoded(const std::string &stream, int channels = 0, int quality = 2)
{
    run_result r = run_program({build_program("skaudio"), "-c", std::to_string(channels), "-q",
                                std::to_string(quality), stream, "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// The player ends before the frame after its last one arrives: the device holds the decoder's
// output but for at most that last frame. Each time the device is opened again (after a pause)
// the synthesis filters start afresh, so the first frame after each reopening may differ.
void expect_decoders_output(const std::string &played, const std::string &reference, size_t channels,
                            size_t reopenings = 0)
{
    ASSERT_FALSE(played.empty());
    ASSERT_LE(played.size(), reference.size());
    EXPECT_LE(reference.size() - played.size(), frame_bytes(channels));
    std::vector<size_t> differing;
    for (size_t at = 0; at < played.size(); at += frame_bytes(channels)) {
        size_t n = std::min(frame_bytes(channels), played.size() - at);
        if (played.compare(at, n, reference, at, n) != 0)
            differing.push_back(at / frame_bytes(channels));
    }
    EXPECT_LE(differing.size(), reopenings) << "the played PCM differs from the decoder's, first in frame "
                                            << (differing.empty() ? 0 : differing[0]);
}

// A fresh directory of the test program's temporary one.
std::string fresh_dir()
{
    static int count = 0;
    std::string d = temp_dir() + "/" + std::to_string(++count);
    mkdir(d.c_str(), 0700);
    return d;
}

// Polls the condition until it holds or the seconds have passed.
template <typename F> bool wait_until(F condition, double seconds)
{
    for (int i = 0; i < int(seconds * 100); i++) {
        if (condition())
            return true;
        usleep(10000);
    }
    return condition();
}

struct oss_files {
    std::string dir = fresh_dir();
    std::string capture = dir + "/pcm", log = dir + "/log", timeline = dir + "/timeline", shows = dir + "/shows";

    std::vector<std::string> env(bool with_shows = false) const
    {
        std::vector<std::string> e = oss_preload_env(capture, log);
        e.push_back("SK_FAKE_OSS_TIMELINE=" + timeline);
        if (with_shows) {
            e[0] += " " + std::string(SK_BUILD_DIR) + "/libsk_show_log_preload.so";
            e.push_back("SK_SHOW_LOG=" + shows);
        }
        return e;
    }
};

run_result skplay(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    run_options opt;
    opt.env = env;
    opt.env.push_back("DISPLAY=" + test_display());
    opt.unset = Oss_driver_variables;
    opt.unset.insert(opt.unset.end(), {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYNC_RATE_FACTOR", "SKPLAY_DISPLAY_THREAD_MODE"});
    opt.timeout_seconds = 60;
    std::vector<std::string> argv{build_program("skplay")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, opt);
}

} // namespace

// Every channel choice (both, the first, the second) at every quality (a quarter, half, the
// full rate): the device receives exactly what the decoder makes of the stream.
TEST(AvPlay, EveryChannelAndQualityPlaysTheDecodersOutput)
{
    const std::string stream = fixture("av_stereo.mpg");
    for (int c = 0; c <= 2; c++)
        for (int q = 0; q <= 2; q++) {
            SCOPED_TRACE("-ac" + std::to_string(c) + " -aq" + std::to_string(q));
            oss_files f;
            run_result r = skplay({"-w-1", "-aw-1", "-d0", "-ac" + std::to_string(c), "-aq" + std::to_string(q), stream},
                                  f.env());
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            expect_decoders_output(read_file(f.capture), decoded(stream, c, q), c == 0 ? 2 : 1);
        }
}

// What the player plays at full quality in stereo is within 1 LSB of mpg123's decoding of the
// same sound.
TEST(AvPlay, AtFullQualityTheSoundIsWithinOneLsbOfMpg123)
{
    oss_files f;
    run_result r = skplay({"-w-1", "-aw-1", "-d0", "-ac0", "-aq2", fixture("av_stereo.mpg")}, f.env());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    run_result ref = run_program({"/usr/bin/mpg123", "-q", "-s", "--no-gapless", fixture("av_stereo.mp2")});
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    auto ours = samples(read_file(f.capture)), theirs = samples(ref.out);
    ASSERT_GE(theirs.size(), ours.size());
    EXPECT_LE(theirs.size() - ours.size(), frame_bytes(2) / 2);
    int worst = 0;
    for (size_t i = 0; i < ours.size(); i++)
        worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
    EXPECT_LE(worst, 1);
}

// Through a real OSS emulation: alsa-oss's library preloaded, with an ALSA configuration whose
// default device is the file plug-in writing the raw PCM (over a null device).
TEST(AvPlay, ThroughAlsaOssTheFileHoldsTheDecodersOutput)
{
    const char *aoss = "/usr/lib/x86_64-linux-gnu/libaoss.so";
    ASSERT_EQ(access(aoss, R_OK), 0) << "alsa-oss is not installed (scripts/setup installs it)";
    const std::string home = fresh_dir(), raw = home + "/out.raw";
    write_text_file(home + "/.asoundrc", "pcm.!default { type file slave.pcm \"sink\" file \"" + raw +
                                                  "\" format \"raw\" }\npcm.sink { type null }\n");
    const char *asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> env{
        "HOME=" + home, "LD_PRELOAD=" + std::string(aoss),
        "ASAN_OPTIONS=" + std::string(asan && *asan ? asan + std::string(":") : "") + "verify_asan_link_order=0",
        // alsa-oss keeps what it allocates for the mixer until the process ends.
        "LSAN_OPTIONS=suppressions=" + std::string(SK_SOURCE_DIR) + "/tests/support/lsan_aoss.supp"};
    run_result r = skplay({"-w-1", "-aw-1", "-d0", "-ac0", "-aq2", fixture("av_stereo.mpg")}, env);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_decoders_output(read_file(raw), decoded(fixture("av_stereo.mpg")), 2);
}

namespace {

// Which tone a stretch of mono PCM at 44.1 kHz holds: 440, 1000, or 0 (neither clearly).
int tone_of(const int16_t *s, size_t n)
{
    auto power = [&](double hz) {
        double k = 2 * std::cos(2 * M_PI * hz / 44100), a = 0, b = 0;
        for (size_t i = 0; i < n; i++) {
            double c = s[i] + k * a - b;
            b = a;
            a = c;
        }
        return a * a + b * b - k * a * b;
    };
    double p440 = power(440), p1000 = power(1000);
    if (p440 > 100 * p1000)
        return 440;
    if (p1000 > 100 * p440)
        return 1000;
    return 0;
}

// The tones of the PCM window by window, runs of one tone merged: {440, 1000} for a 440 Hz
// tone followed by a 1 kHz one and nothing else.
std::vector<int> tone_runs(const std::string &pcm)
{
    auto s = samples(pcm);
    std::vector<int> runs;
    constexpr size_t Window = 1024;
    for (size_t i = 0; i + Window <= s.size(); i += Window) {
        int t = tone_of(s.data() + i, Window);
        if (t && (runs.empty() || runs.back() != t))
            runs.push_back(t);
    }
    return runs;
}

// Waits (bounded) until the device has taken at least the given seconds of mono 44.1 kHz sound.
bool played_for(const std::string &capture, double seconds)
{
    return wait_until([&] { return read_file(capture).size() >= size_t(seconds * 44100 * 2); }, 20);
}

constexpr int32_t OK = SKPLAY_NOTIFY_REPLY_OK;

// A player under remote control on the stand-in device that has played the stream for the
// given seconds; nothing when it did not get so far. from: the index of its first notification
// after the stream was opened.
std::unique_ptr<frontend_harness> playing(const oss_files &f, const std::string &stream, double seconds, size_t *from)
{
    auto fe = std::make_unique<frontend_harness>(std::vector<std::string>{"-w-1", "-aw-1", "-d0", "-ac1", "-aq2"},
                                                 f.env());
    if (!fe->ready())
        return nullptr;
    *from = fe->count();
    if (fe->call_text(SKPLAY_COMMAND_OPEN_URL, fixture(stream)).first != OK ||
        fe->call_int(SKPLAY_COMMAND_SET_STATE, SKPLAY_STATE_PLAYING).first != OK || !played_for(f.capture, seconds))
        return nullptr;
    return fe;
}

} // namespace

// Under remote control: pausing and resuming loses and repeats nothing (the device gets the
// decoder's output whole); a seek and a stream change flush the link, so that nothing of the
// old position is heard after the restart.
TEST(AvPlay, PauseResumeSeekAndAStreamChangeLeaveNoStaleSound)
{
    size_t from = 0;
    {
        SCOPED_TRACE("pause and resume");
        oss_files f;
        auto fe = playing(f, "av_440.mpg", 0.5, &from);
        ASSERT_TRUE(fe);
        ASSERT_EQ(fe->call_int(SKPLAY_COMMAND_SET_STATE, SKPLAY_STATE_PAUSED).first, OK);
        // Paused, the device is closed: nothing more is written.
        ASSERT_TRUE(wait_until([&] { return read_file(f.log).find("close /dev/dsp") != std::string::npos; }, 10));
        size_t paused = read_file(f.capture).size();
        EXPECT_EQ(fe->call_void(SKPLAY_COMMAND_NOP).first, OK);
        EXPECT_EQ(read_file(f.capture).size(), paused);
        ASSERT_EQ(fe->call_int(SKPLAY_COMMAND_SET_STATE, SKPLAY_STATE_PLAYING).first, OK);
        ASSERT_TRUE(fe->wait_state(SKPLAY_STATE_END, from, 20));
        expect_decoders_output(read_file(f.capture), decoded(fixture("av_440.mpg"), 1), 1, 1);
    }
    {
        SCOPED_TRACE("seek from the 440 Hz part into the 1 kHz part");
        oss_files f;
        auto fe = playing(f, "av_440_1000.mpg", 0.4, &from);
        ASSERT_TRUE(fe);
        // Three quarters into the file: well inside the second tone.
        int32_t size = int32_t(read_file(fixture("av_440_1000.mpg")).size());
        ASSERT_EQ(fe->call_int(SKPLAY_COMMAND_SEEK, size / 4 * 3).first, OK);
        ASSERT_TRUE(fe->wait_state(SKPLAY_STATE_END, from, 20));
        EXPECT_EQ(tone_runs(read_file(f.capture)), (std::vector<int>{440, 1000}));
    }
    {
        SCOPED_TRACE("stream change from 440 Hz to 1 kHz");
        oss_files f;
        auto fe = playing(f, "av_440.mpg", 0.4, &from);
        ASSERT_TRUE(fe);
        from = fe->count();
        ASSERT_EQ(fe->call_text(SKPLAY_COMMAND_OPEN_URL, fixture("av_1000.mpg")).first, OK);
        ASSERT_EQ(fe->call_int(SKPLAY_COMMAND_SET_STATE, SKPLAY_STATE_PLAYING).first, OK);
        ASSERT_TRUE(fe->wait_state(SKPLAY_STATE_END, from, 20));
        EXPECT_EQ(tone_runs(read_file(f.capture)), (std::vector<int>{440, 1000}));
    }
}

namespace {

struct sync_case {
    const char *stream;
    double audio_start; // seconds after the picture
};

std::ostream &operator<<(std::ostream &o, const sync_case &c) { return o << c.stream; }

std::vector<std::vector<double>> numbers(const std::string &text)
{
    std::vector<std::vector<double>> rows;
    for (const std::string &l : lines_of(text)) {
        if (l.rfind("start", 0) == 0)
            continue;
        std::istringstream in(l);
        std::vector<double> row;
        for (double v; in >> v;)
            row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

class AvSync : public testing::TestWithParam<sync_case> {};

} // namespace

// Each white flash (one a second, over 10 s) is shown when its click reaches the device's
// output: the show call of the X11 handler against the write time plus the device's delay of
// the click's first sample. The encoder puts 481 samples of delay ahead of the sound (its
// filter bank), which the decoded click carries: the comparison takes it out.
TEST_P(AvSync, EachFlashIsShownWithItsClick)
{
    constexpr double Rate = 44100, Period = 0.04, Encoder_delay = 481 / Rate;
    const sync_case &c = GetParam();
    oss_files f;
    run_result r = skplay({"-w-1", "-aw-1", "-ac0", "-aq2", fixture(c.stream)}, f.env(true));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // When each click is heard: its first loud sample, found in the captured PCM, and the write
    // that carried it.
    auto s = samples(read_file(f.capture));
    auto writes = numbers(read_file(f.timeline)); // time, offset, bytes, plays
    std::vector<double> clicks;
    long last = -1000000;
    for (size_t i = 0; i < s.size(); i += 2) {
        if (std::abs(s[i]) < 3000)
            continue;
        if (long(i) - last > long(0.3 * Rate * 2)) {
            size_t offset = i * 2;
            for (const auto &w : writes)
                if (w.size() == 4 && w[1] <= offset && offset < w[1] + w[2] && w[3] > 0)
                    clicks.push_back(w[3] + (double(offset) - w[1]) / (Rate * 4) - Encoder_delay);
        }
        last = long(i);
    }
    // When each flash is shown: the first bright picture after a dark one.
    std::vector<double> flashes;
    double previous = 0;
    for (const auto &row : numbers(read_file(f.shows))) {
        if (row.size() == 2 && row[1] > 128 && previous <= 128)
            flashes.push_back(row[0]);
        if (row.size() == 2)
            previous = row[1];
    }
    ASSERT_GE(clicks.size(), 9u);
    // A player that falls behind drops pictures: on a busy machine both pictures of one flash
    // may go.
    ASSERT_GE(flashes.size(), 9u);

    // Every flash after the first second (which the audio clock needs to be taken) against the
    // nearest click; a flash before the sound starts has none.
    std::vector<double> differences;
    for (size_t i = 1; i < flashes.size(); i++) {
        double best = 1e9;
        for (double k : clicks)
            if (std::abs(flashes[i] - k) < std::abs(best))
                best = flashes[i] - k;
        if (flashes[i] < clicks.front() - 0.5)
            continue;
        differences.push_back(best);
        EXPECT_LT(std::abs(best), Period) << "flash " << i;
    }
    ASSERT_GE(differences.size(), 7u);
    std::vector<double> sorted = differences;
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::abs(a) < std::abs(b); });
    double median = std::abs(sorted[sorted.size() / 2]);
    RecordProperty("median_ms", int(std::lround(median * 1000)));
    EXPECT_LE(median, 0.010) << "median |flash - click| " << median;
}

INSTANTIATE_TEST_SUITE_P(Streams, AvSync,
                         testing::Values(sync_case{"av_flash_0.mpg", 0}, sync_case{"av_flash_0.5.mpg", 0.5}),
                         [](const testing::TestParamInfo<sync_case> &i) {
                             return i.param.audio_start == 0 ? std::string("SoundWithThePicture")
                                                             : std::string("SoundHalfASecondLate");
                         });
