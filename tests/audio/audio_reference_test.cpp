// The decoder against mpg123 on Layer I and II streams: skaudio's PCM (full quality, stereo or
// mono as coded) is within 1 LSB of `mpg123 -s` on every sample.
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "audio/audio_test_util.h"
#include "support/process.h"
#include "support/text_match.h"

namespace {

struct reference_case {
    const char *file;
    unsigned rate, channels;
    unsigned layer;       // coded field: 2 Layer II, 3 Layer I
    unsigned mode;        // the mode every frame (or, for joint stereo, some frame) has
    unsigned min_bounds;  // joint stereo: distinct mode extensions the stream must use
    bool crc, padding;    // some frame carries a CRC / the padding slot
};

std::ostream &operator<<(std::ostream &o, const reference_case &c) { return o << c.file; }

const reference_case Cases[] = {
    {"tone_mp2.mp2", 44100, 1, 2, 3, 0, false, true},
    {"audio_l2_44_stereo_192.mp2", 44100, 2, 2, 0, 0, false, true},
    {"audio_l2_48_stereo_384.mp2", 48000, 2, 2, 0, 0, false, false},
    {"audio_l2_32_mono_64.mp2", 32000, 1, 2, 3, 0, false, false},
    {"audio_l2_48_mono_32.mp2", 48000, 1, 2, 3, 0, false, false},
    {"audio_l2_44_stereo_64.mp2", 44100, 2, 2, 0, 0, false, true},
    {"audio_l2_32_stereo_96.mp2", 32000, 2, 2, 0, 0, false, false},
    {"audio_l2_32_stereo_384.mp2", 32000, 2, 2, 0, 0, false, false},
    {"audio_l2_joint_112.mp2", 44100, 2, 2, 1, 3, false, false},
    {"audio_l2_joint_160.mp2", 44100, 2, 2, 1, 4, false, false},
    {"audio_l2_crc_padding.mp2", 44100, 2, 2, 0, 0, true, true},
    {"audio_l2_dual.mp2", 48000, 2, 2, 2, 0, false, false},
    {"audio_l2_mono_80.mp2", 44100, 1, 2, 3, 0, false, false},
    {"audio_l1_48_mono.mp1", 48000, 1, 3, 3, 0, false, false},
    {"audio_l1_44_stereo.mp1", 44100, 2, 3, 0, 0, false, true},
    {"audio_l1_32_crc.mp1", 32000, 2, 3, 0, 0, true, false},
};

std::string mpg123_path()
{
    for (const char *dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::string p = std::string(dir) + "/mpg123";
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

class AudioReference : public testing::TestWithParam<reference_case> {};

// The fixture is what the case claims: layer, mode, joint-stereo bounds, CRC and padding.
void expect_stream_features(const reference_case &c, const bytes &stream)
{
    auto frames = stream_frames(stream);
    ASSERT_GT(frames.size(), 20u);
    size_t end = frames.back().start + frames.back().length;
    EXPECT_EQ(end, stream.size()) << "the stream is not a plain sequence of frames";
    std::set<unsigned> modes, bounds;
    bool crc = false, padding = false;
    for (const auto &f : frames) {
        EXPECT_EQ(f.layer, c.layer);
        modes.insert(f.mode);
        if (f.mode == 1)
            bounds.insert(f.mode_extension);
        crc |= f.protection == 0;
        padding |= f.padding == 1;
    }
    EXPECT_TRUE(modes.count(c.mode));
    if (c.mode != 1) {
        EXPECT_EQ(modes.size(), 1u);
    }
    EXPECT_GE(bounds.size(), c.min_bounds);
    EXPECT_EQ(crc, c.crc);
    EXPECT_EQ(padding, c.padding);
}

TEST_P(AudioReference, EverySampleWithinOneLsbOfMpg123)
{
    const reference_case &c = GetParam();
    std::string path = fixture_path(c.file);
    bytes stream = read_file(path);
    ASSERT_FALSE(stream.empty()) << path << " is missing (twolame and mp2enc come with scripts/setup)";
    expect_stream_features(c, stream);

    std::string mpg123 = mpg123_path();
    ASSERT_FALSE(mpg123.empty()) << "mpg123 is not installed";
    run_result ref = run_program({mpg123, "-q", "-s", "--no-gapless", path});
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    run_result ours = run_program({build_program("skaudio"), path, "-"});
    ASSERT_EQ(ours.exit_code, 0) << ours.err;
    EXPECT_TRUE(has_line(ours.err, "skaudio: rate " + std::to_string(c.rate) + " Hz, channels " +
                                       std::to_string(c.channels)))
        << ours.err;

    ASSERT_EQ(ours.out.size(), ref.out.size());
    bytes a(ours.out.begin(), ours.out.end()), b(ref.out.begin(), ref.out.end());
    auto x = samples16(a), y = samples16(b); // both little-endian on this host
    int worst = 0;
    size_t worst_at = 0, differing = 0;
    for (size_t i = 0; i < x.size(); i++) {
        int d = std::abs(int(x[i]) - int(y[i]));
        differing += d != 0;
        if (d > worst) {
            worst = d;
            worst_at = i;
        }
    }
    RecordProperty("max_difference", worst);
    EXPECT_LE(worst, 1) << "at sample " << worst_at << " of " << x.size();
    // Truncation against mpg123's rounding: about half the samples differ by one, never more.
    EXPECT_LT(differing, x.size() * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(Streams, AudioReference, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<reference_case> &i) {
                             std::string n = i.param.file;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

} // namespace
