// The synthesis filter bank against a double-precision rendering of the standard's, the
// window table, the output rates of the qualities, and the mu-law table against G.711; every
// faster kernel against the plain one, sample for sample and bank for bank.
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audiolib.h"
#include "audio/audiolib_synth.h"
#include "support/kernels.h"

namespace {

// ---------------------------------------------------------------------------------------
// Window
// ---------------------------------------------------------------------------------------

TEST(AudioWindow, HoldsTheStandardTableAsHalfUnits)
{
    const double *D = Mal_synthesis_window_d;
    // Symmetry of Table 3-B.3: D[512 - i] = -D[i], except at multiples of 64 where the sign of
    // the odd blocks is folded in and the values are equal.
    for (int i = 1; i < 512; i++)
        EXPECT_EQ(D[512 - i], i % 64 == 0 ? D[i] : -D[i]) << "i = " << i;
    // Every printed coefficient is a multiple of 2^-16 to the nine digits printed, so every
    // window value 32768 x D is a multiple of 0.5, held exactly.
    for (int i = 0; i < 512; i++) {
        double units = 65536.0 * D[i];
        EXPECT_NEAR(units, std::round(units), 1e-4) << "i = " << i;
        EXPECT_EQ(double(Mal_window[i % 32][i / 32]), std::round(units) / 2) << "i = " << i;
    }
    const float row0[16] = {0,      -14.5,   106.5, -229.5, 1018.5, -2576.5, 3287,  -18744.5,
                            37519, 18744.5, 3287,  2576.5, 1018.5, 229.5,   106.5, 14.5};
    for (int a = 0; a < 16; a++)
        EXPECT_EQ(Mal_window[0][a], row0[a]) << "a = " << a;
    EXPECT_EQ(D[256], 1.144989014);
}

// ---------------------------------------------------------------------------------------
// Output rates
// ---------------------------------------------------------------------------------------

std::unique_ptr<mal_state> bare_state(uint32_t sampling_index, uint32_t channels)
{
    auto s = std::make_unique<mal_state>();
    s->msg = &Msg_dummy;
    s->sampling_index = sampling_index;
    s->format.channels = channels;
    return s;
}

TEST(AudioSynthesis, OutputRateAndHighestSubbandOfEachQuality)
{
    struct row {
        uint32_t index, rate[6], highest[6];
    };
    const row table[] = {
        {0, {8018, 44100, 22050, 14700, 11025, 7350}, {6, 32, 16, 11, 8, 5}},
        {1, {8000, 48000, 24000, 16000, 12000, 8000}, {5, 32, 16, 11, 8, 5}},
        {2, {8000, 32000, 16000, 10666, 8000, 5333}, {8, 32, 16, 11, 8, 5}},
    };
    for (const row &r : table) {
        for (uint32_t q = 0; q < 6; q++) {
            auto s = bare_state(r.index, 1);
            mal_setup_output(s.get(), &s->synth[0], 0, q);
            EXPECT_EQ(s->format.rate, r.rate[q]) << "index " << r.index << " quality " << q;
            EXPECT_EQ(s->highest_subband, r.highest[q]) << "index " << r.index << " quality " << q;
            EXPECT_DOUBLE_EQ(s->format.period, 1.0 / r.rate[q]);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Filter bank
// ---------------------------------------------------------------------------------------

// One output channel's synthesis set up for a quality, writing into its own buffer.
struct one_channel {
    std::unique_ptr<mal_state> s;
    synth_state *f;
    std::vector<uint8_t> out;

    one_channel(uint32_t sampling_index, uint32_t quality, size_t bytes)
        : s(bare_state(sampling_index, 1)), f(&s->synth[0]), out(bytes, 0)
    {
        mal_setup_output(s.get(), f, 0, quality);
        s->pcm_out[0] = out.data();
    }
    // Synthesizes one slot whose subband 0 is `first` and every other subband 0.
    void slot(float first)
    {
        float x[32] = {first};
        mal_synthesis_filter(s.get(), f, x);
    }
    size_t written() const { return size_t(s->pcm_out[0] - out.data()); }
};

// The standard's synthesis in double precision: 1024-value V buffer, matrixing by the cosine
// definition, windowing of the taps (ages) given, output in 16-bit units.
struct reference_synthesis {
    std::vector<double> v = std::vector<double>(1024, 0.0);

    void slot(const float *S)
    {
        std::copy_backward(v.begin(), v.end() - 64, v.end());
        for (int i = 0; i < 64; i++) {
            double sum = 0;
            for (int k = 0; k < 32; k++)
                sum += std::cos((16 + i) * (2 * k + 1) * M_PI / 64) * S[k];
            v[i] = sum;
        }
    }
    double output(int j, int first_age, int last_age, double *magnitude = nullptr) const
    {
        double sum = 0, size = 0;
        for (int a = first_age; a <= last_age; a++) {
            double term = Mal_synthesis_window_d[j + 32 * a] * v[64 * a + j + (a % 2 ? 32 : 0)];
            sum += term;
            size += std::abs(term);
        }
        // The sum of the terms' sizes: what bounds the single-precision error of the output.
        if (magnitude)
            *magnitude = 32768.0 * size;
        return 32768.0 * sum;
    }
};

int truncate_clip(double y) { return std::clamp(int(std::trunc(y)), -32768, 32767); }

// Rows computed at a quality: every row at full quality, otherwise every step-th sample of the
// running 32-per-slot sequence (quality 0 alternating its two steps).
std::vector<std::vector<int>> reference_rows(unsigned slots, unsigned step, unsigned alt)
{
    std::vector<std::vector<int>> rows(slots);
    unsigned pos = 0, k = 0;
    while (pos < 32 * slots) {
        rows[pos / 32].push_back(int(pos % 32));
        pos += alt && k % 2 ? alt : step;
        k++;
    }
    return rows;
}

struct quality_case {
    uint32_t quality, sampling_index, step, alt;
};

class AudioSynthesisQuality : public testing::TestWithParam<quality_case> {};

TEST_P(AudioSynthesisQuality, MatchesTheStandardFilterBank)
{
    const quality_case c = GetParam();
    const unsigned slots = 120;
    one_channel ch(c.sampling_index, c.quality, slots * 64 + 64);
    synth_state *f = ch.f;
    const std::vector<uint8_t> &out = ch.out;

    reference_synthesis ref;
    auto rows = reference_rows(slots, c.step, c.alt);
    std::mt19937 rng(7 + c.quality);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int first_age = c.quality == 1 ? 0 : 4, last_age = c.quality == 1 ? 15 : 11;

    std::vector<int> expected;
    std::vector<double> exact, magnitude; // the reference values before the conversion, their terms' sizes
    for (unsigned t = 0; t < slots; t++) {
        // Quiet, loud (clipping) and silent stretches.
        float gain = t < 40 ? 0.05f : t < 80 ? 3.0f : 0.0f;
        float x[32];
        for (float &v : x)
            v = gain * u(rng);
        ref.slot(x);
        mal_synthesis_filter(ch.s.get(), f, x);
        for (int j : rows[t]) {
            double size = 0;
            exact.push_back(ref.output(j, first_age, last_age, &size));
            magnitude.push_back(size);
            expected.push_back(truncate_clip(exact.back()));
        }
    }
    size_t produced = ch.written();
    if (c.quality == 0) {
        ASSERT_EQ(produced, expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            // The code of the reference value, or of a neighbour when it lies on a boundary.
            int e = expected[i];
            auto code = [](int v) { return Malt_linear2ulaw[std::clamp(v, -32768, 32767) >> 3]; };
            EXPECT_TRUE(out[i] == code(e) || out[i] == code(e - 1) || out[i] == code(e + 1))
                << "sample " << i << ": " << int(out[i]) << " for " << e;
        }
    } else {
        ASSERT_EQ(produced, 2 * expected.size());
        // Within 1 everywhere (single against double precision); and exactly the truncation
        // toward zero wherever the value is far enough from an integer for the precision not to
        // decide (a bound of the single-precision error from the size of the terms summed):
        // rounding, or truncation toward minus infinity, fails there.
        int worst = 0;
        size_t pinned = 0, wrong = 0;
        for (size_t i = 0; i < expected.size(); i++) {
            int16_t v;
            memcpy(&v, &out[2 * i], 2);
            worst = std::max(worst, std::abs(v - expected[i]));
            const double y = exact[i];
            const double margin = 1e-3 + 4e-6 * magnitude[i];
            if (std::abs(y) < 32767 && std::abs(y - std::round(y)) > margin) {
                pinned++;
                wrong += v != expected[i];
            }
        }
        EXPECT_LE(worst, 1);
        EXPECT_GT(pinned, expected.size() / 4);
        EXPECT_EQ(wrong, 0u) << "of " << pinned << " samples whose truncation the precision cannot change";
    }
}

INSTANTIATE_TEST_SUITE_P(Qualities, AudioSynthesisQuality,
                         testing::Values(quality_case{0, 0, 5, 6}, quality_case{0, 1, 6, 6},
                                         quality_case{0, 2, 4, 4}, quality_case{1, 0, 1, 0},
                                         quality_case{2, 0, 2, 0}, quality_case{3, 0, 3, 0},
                                         quality_case{4, 1, 4, 0}, quality_case{5, 2, 6, 0}),
                         [](const testing::TestParamInfo<quality_case> &i) {
                             return "q" + std::to_string(i.param.quality) + "_index" +
                                    std::to_string(i.param.sampling_index);
                         });

TEST(AudioSynthesis, ThirdRateWritesElevenElevenTenSamplesPerThreeSlots)
{
    one_channel ch(0, 3, 4096);
    const unsigned expected_rows[] = {0, 1, 2, 0};
    const size_t expected_count[] = {11, 11, 10, 11};
    for (int t = 0; t < 4; t++) {
        EXPECT_EQ(ch.f->phase, expected_rows[t]);
        size_t before = ch.written();
        ch.slot(0.5f);
        EXPECT_EQ((ch.written() - before) / 2, expected_count[t]);
    }
}

TEST(AudioSynthesis, SwappedStereoPutsChannelZeroSecond)
{
    auto s = bare_state(1, 2);
    mal_setup_output(s.get(), &s->synth[0], 1, 1); // coded channel 0 feeds output channel 1
    mal_setup_output(s.get(), &s->synth[1], 0, 1);
    std::vector<uint8_t> out(4 * 32 * 20);
    s->pcm_out[0] = out.data();
    s->pcm_out[1] = out.data() + 2;
    for (int t = 0; t < 20; t++) {
        const float x[32] = {0.0f, 0.5f}, silence[32] = {}; // only channel 0 carries sound
        mal_synthesis_filter(s.get(), &s->synth[0], x);
        mal_synthesis_filter(s.get(), &s->synth[1], silence);
    }
    bool second_heard = false;
    for (size_t i = 0; i < out.size(); i += 4) {
        int16_t first, second;
        memcpy(&first, &out[i], 2);
        memcpy(&second, &out[i + 2], 2);
        EXPECT_EQ(first, 0);
        second_heard |= second != 0;
    }
    EXPECT_TRUE(second_heard);
}

// ---------------------------------------------------------------------------------------
// Mu-law
// ---------------------------------------------------------------------------------------

// A textbook G.711 mu-law encoder for 16-bit samples (segment search over the segment ends).
uint8_t g711_ulaw(int pcm)
{
    static const int seg_end[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
    int mask;
    if (pcm < 0) {
        pcm = 0x84 - pcm;
        mask = 0x7F;
    } else {
        pcm += 0x84;
        mask = 0xFF;
    }
    if (pcm > 0x7FFF)
        pcm = 0x7FFF;
    int seg = 0;
    while (seg < 8 && pcm > seg_end[seg])
        seg++;
    return uint8_t(((seg << 4) | ((pcm >> (seg + 3)) & 0xF)) ^ mask);
}

TEST(AudioMuLaw, EveryRunGetsTheG711CodeOfOneOfItsSamples)
{
    for (int i = -4096; i < 4096; i++) {
        uint8_t code = Malt_linear2ulaw[i];
        bool found = false;
        for (int v = 8 * i; v < 8 * i + 8 && !found; v++)
            found = g711_ulaw(v) == code;
        EXPECT_TRUE(found) << "run " << i << " (samples " << 8 * i << "..): code " << int(code);
    }
    EXPECT_EQ(Malt_linear2ulaw[0], 0xFF);  // samples 0..7
    EXPECT_EQ(Malt_linear2ulaw[-1], 0x7E); // samples -8..-1
    for (int i = 1; i <= 15; i++)
        EXPECT_EQ(Malt_linear2ulaw[i], 0xFF - i);
    for (int v = -32768; v < -31745; v += 8)
        EXPECT_EQ(Malt_linear2ulaw[v >> 3], 0x00);
    for (int v = 31744; v < 32768; v += 8)
        EXPECT_EQ(Malt_linear2ulaw[v >> 3], 0x80);
}

TEST(AudioMuLaw, ClipsAndTruncatesLikeTheSixteenBitOutput)
{
    one_channel ch(0, 0, 1024);
    // Loud slots drive the output past both ends; silence is 0xFF (samples 0..7).
    for (int t = 0; t < 8; t++)
        ch.slot(t % 2 ? 40.0f : -40.0f);
    bool top = false, bottom = false;
    for (size_t i = 0; i < ch.written(); i++) {
        top |= ch.out[i] == 0x80;
        bottom |= ch.out[i] == 0x00;
    }
    EXPECT_TRUE(top);
    EXPECT_TRUE(bottom);
    for (int t = 0; t < 20; t++)
        ch.slot(0.0f);
    EXPECT_EQ(ch.out[ch.written() - 1], 0xFF);
}

// ---------------------------------------------------------------------------------------
// Faster kernels
// ---------------------------------------------------------------------------------------

class SynthesisKernels : public testing::TestWithParam<kernel_entry<synthesis_ops>> {};

// Both output channels of one state through a kernel, from the same subband samples.
struct stereo_run {
    std::unique_ptr<mal_state> s;
    std::vector<uint8_t> out;

    stereo_run(uint32_t sampling_index, uint32_t quality, uint32_t channels, size_t bytes)
        : s(bare_state(sampling_index, channels)), out(bytes, 0)
    {
        for (uint32_t ch = 0; ch < channels; ch++)
            mal_setup_output(s.get(), &s->synth[ch], ch, quality);
        s->pcm_out[0] = out.data();
        s->pcm_out[1] = out.data() + (quality == 0 ? 1 : 2);
    }
};

// Quiet and loud (clipping) samples, silence, signed zeros and tiny values.
void random_samples(std::mt19937 &rng, float (&x)[32])
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float &v : x) {
        uint32_t kind = uint32_t(rng()) % 16;
        v = kind < 8    ? u(rng)
            : kind < 10 ? 40.0f * u(rng)
            : kind < 12 ? 0.0f
            : kind < 13 ? -0.0f
            : kind < 14 ? 1e-40f * u(rng)
                        : 0.001f * u(rng);
    }
}

TEST_P(SynthesisKernels, EveryQualityGivesThePlainKernelsSamplesAndBanks)
{
    const synthesis_ops &fast = *GetParam().ops;
    std::mt19937 rng(3);
    for (uint32_t quality = 0; quality < 6; quality++)
        for (uint32_t index = 0; index < 3; index++)
            for (uint32_t channels = 1; channels <= (quality == 0 ? 1u : 2u); channels++) {
                SCOPED_TRACE("quality " + std::to_string(quality) + " index " + std::to_string(index) + " channels " +
                             std::to_string(channels));
                const unsigned slots = 70;
                const size_t bytes = 2 * 32 * 2 * slots + 64;
                stereo_run a(index, quality, channels, bytes), b(index, quality, channels, bytes);
                for (unsigned t = 0; t < slots; t++)
                    for (uint32_t ch = 0; ch < channels; ch++) {
                        // Quiet and loud (clipping) samples, silence, signed zeros and tiny values.
                        float samples[32];
                        random_samples(rng, samples);
                        synthesis_plain.filter(a.s.get(), &a.s->synth[ch], samples);
                        fast.filter(b.s.get(), &b.s->synth[ch], samples);
                        ASSERT_EQ(memcmp(a.s->synth[ch].bank, b.s->synth[ch].bank, sizeof a.s->synth[ch].bank), 0)
                            << "slot " << t << " channel " << ch;
                        ASSERT_EQ(a.s->synth[ch].phase, b.s->synth[ch].phase);
                    }
                ASSERT_EQ(a.s->pcm_out[0] - a.out.data(), b.s->pcm_out[0] - b.out.data());
                EXPECT_TRUE(a.out == b.out);
            }
}

// Full-quality stereo slots, both channels at once, with the channels in order and swapped.
TEST_P(SynthesisKernels, StereoSlotsGiveThePlainKernelsSamplesAndBanks)
{
    const synthesis_ops &fast = *GetParam().ops;
    std::mt19937 rng(5);
    for (uint32_t index = 0; index < 3; index++)
        for (uint32_t swap = 0; swap < 2; swap++) {
            SCOPED_TRACE("index " + std::to_string(index) + " swap " + std::to_string(swap));
            const unsigned slots = 70;
            const size_t bytes = 2 * 32 * 2 * slots;
            stereo_run a(index, 1, 2, bytes), b(index, 1, 2, bytes);
            for (stereo_run *run : {&a, &b})
                for (uint32_t ch = 0; ch < 2; ch++)
                    mal_setup_output(run->s.get(), &run->s->synth[ch], ch ^ swap, 1);
            for (unsigned t = 0; t < slots; t++) {
                float x0[32], x1[32];
                random_samples(rng, x0);
                random_samples(rng, x1);
                synthesis_plain.stereo(a.s.get(), x0, x1);
                fast.stereo(b.s.get(), x0, x1);
                for (uint32_t ch = 0; ch < 2; ch++)
                    ASSERT_EQ(memcmp(a.s->synth[ch].bank, b.s->synth[ch].bank, sizeof a.s->synth[ch].bank), 0)
                        << "slot " << t << " channel " << ch;
            }
            for (uint32_t ch = 0; ch < 2; ch++)
                EXPECT_EQ(a.s->pcm_out[ch] - a.out.data(), b.s->pcm_out[ch] - b.out.data());
            EXPECT_EQ(b.s->pcm_out[0], b.out.data() + bytes);
            EXPECT_TRUE(a.out == b.out);
        }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SynthesisKernels, testing::ValuesIn(supported_kernels(synthesis_kernels())),
                         kernel_set_name());

} // namespace
