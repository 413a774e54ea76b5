// Audio decoder library: input ring, frame loop, Layer I and II decoding, synthesis.
#include "audio/audiolib.h"
#include "audio/audiolib_dct.h"
#include "audio/audiolib_synth.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// ---------------------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------------------

constexpr uint32_t MAL_MSG_SYNC = 1u << 8; // the syncword search

const uint32_t Sampling_hz[3] = {44100, 48000, 32000};
const uint16_t Layer2_kbps[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};

// Layer II allocation classes: quantisation levels of each allocation index (0: not sent).
enum { CLASS_1, CLASS_2, CLASS_3, CLASS_4, CLASS_LOW, CLASS_COUNT };
const uint16_t Class_levels[CLASS_COUNT][16] = {
    {0, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535},
    {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 65535},
    {0, 3, 5, 7, 9, 15, 31, 65535},
    {0, 3, 5, 65535},
    {0, 3, 5, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767},
};

// What an allocation index of a class means for the samples.
struct quant_class {
    uint32_t code_bits;
    const float (*group_table)[3];
    float factor;
};

// G.711 mu-law code of a 16-bit sample: sign, three-bit segment, four-bit step, inverted.
uint8_t ulaw_encode(int sample)
{
    int mag = sample < 0 ? -sample : sample;
    mag = std::min(mag + 0x84, 0x7FFF);
    int seg = std::bit_width(unsigned(mag)) - 8; // 0 for 132..255, 7 for 16384..32767
    int code = (seg << 4) | ((mag >> (seg + 3)) & 0x0F);
    return uint8_t(code ^ (sample < 0 ? 0x7F : 0xFF));
}

// Degrouping table of n levels: three samples of one codeword, the first from its lowest digit.
template <int N, int SIZE> void fill_group_table(float (&t)[SIZE][3])
{
    for (int c = 0; c < SIZE; c++) {
        int d[3] = {c % N, (c / N) % N, c / (N * N)};
        for (int k = 0; k < 3; k++)
            t[c][k] = c < N * N * N ? float((d[k] - (N - 1) / 2.0) * 2.0 / N) : 0.0f;
    }
}

template <int N> void fill_dct_constants(float (&c)[N / 2])
{
    for (int k = 0; k < N / 2; k++)
        c[k] = float(1.0 / (2.0 * std::cos((2 * k + 1) * M_PI / (2 * N))));
}

struct mal_tables {
    float scalefactor[64];
    float l1_factor[16];
    quant_class l2[CLASS_COUNT][16];
    float group3[32][3];
    float group5[128][3];
    float group9[1024][3];
    float window[32][16];     // W[j][a] = 32768 x D[j + 32a]
    float window_by_column[16][32]; // [i][j] = W[j][15 - i]: the ages in falling order, as the
                                    // bank columns c + 1 .. c + 16 hold them
    float dct32[16], dct16[8], dct8[4], dct4[2], dct2[1];
    uint8_t ulaw[8192];

    mal_tables()
    {
        for (int i = 0; i < 63; i++)
            scalefactor[i] = float(std::pow(2.0, 1.0 - i / 3.0));
        scalefactor[63] = 0.0f;
        for (int a = 0; a < 16; a++)
            l1_factor[a] = a >= 1 && a <= 14 ? float(2.0 / ((1 << (a + 1)) - 1)) : 0.0f;
        fill_group_table<3>(group3);
        fill_group_table<5>(group5);
        fill_group_table<9>(group9);
        for (int k = 0; k < CLASS_COUNT; k++) {
            for (int a = 0; a < 16; a++) {
                quant_class &q = l2[k][a];
                unsigned levels = Class_levels[k][a];
                q = {0, nullptr, 0.0f};
                if (levels == 3)
                    q = {5, group3, 1.0f};
                else if (levels == 5)
                    q = {7, group5, 1.0f};
                else if (levels == 9)
                    q = {10, group9, 1.0f};
                else if (levels) {
                    unsigned nb = unsigned(std::bit_width(levels));
                    float multiplier = float(double(1u << nb) / double((1u << nb) - 1));
                    q = {nb, nullptr, multiplier * std::ldexp(1.0f, -int(nb - 1))};
                }
            }
        }
        for (int j = 0; j < 32; j++) {
            for (int a = 0; a < 16; a++) {
                window[j][a] = float(std::round(65536.0 * Mal_synthesis_window_d[j + 32 * a]) / 2.0);
                window_by_column[15 - a][j] = window[j][a];
            }
        }
        fill_dct_constants<32>(dct32);
        fill_dct_constants<16>(dct16);
        fill_dct_constants<8>(dct8);
        fill_dct_constants<4>(dct4);
        fill_dct_constants<2>(dct2);
        for (int i = 0; i < 8192; i++)
            ulaw[i] = ulaw_encode((i - 4096) * 8);
    }
};

const mal_tables Tables;

} // namespace

// ISO/IEC 11172-3, Table 3-B.3: coefficients D[i] of the synthesis window, as printed there
// (copied from a public listing of that table, checked for the table's symmetry and for every
// value being a multiple of 2^-16).
const double Mal_synthesis_window_d[512] = {
    0.000000000,  -0.000015259, -0.000015259, -0.000015259, -0.000015259, -0.000015259, -0.000015259,
    -0.000030518, -0.000030518, -0.000030518, -0.000030518, -0.000045776, -0.000045776, -0.000061035,
    -0.000061035, -0.000076294, -0.000076294, -0.000091553, -0.000106812, -0.000106812, -0.000122070,
    -0.000137329, -0.000152588, -0.000167847, -0.000198364, -0.000213623, -0.000244141, -0.000259399,
    -0.000289917, -0.000320435, -0.000366211, -0.000396729, -0.000442505, -0.000473022, -0.000534058,
    -0.000579834, -0.000625610, -0.000686646, -0.000747681, -0.000808716, -0.000885010, -0.000961304,
    -0.001037598, -0.001113892, -0.001205444, -0.001296997, -0.001388550, -0.001480103, -0.001586914,
    -0.001693726, -0.001785278, -0.001907349, -0.002014160, -0.002120972, -0.002243042, -0.002349854,
    -0.002456665, -0.002578735, -0.002685547, -0.002792358, -0.002899170, -0.002990723, -0.003082275,
    -0.003173828, 0.003250122,  0.003326416,  0.003387451,  0.003433228,  0.003463745,  0.003479004,
    0.003479004,  0.003463745,  0.003417969,  0.003372192,  0.003280640,  0.003173828,  0.003051758,
    0.002883911,  0.002700806,  0.002487183,  0.002227783,  0.001937866,  0.001617432,  0.001266479,
    0.000869751,  0.000442505,  -0.000030518, -0.000549316, -0.001098633, -0.001693726, -0.002334595,
    -0.003005981, -0.003723145, -0.004486084, -0.005294800, -0.006118774, -0.007003784, -0.007919312,
    -0.008865356, -0.009841919, -0.010848999, -0.011886597, -0.012939453, -0.014022827, -0.015121460,
    -0.016235352, -0.017349243, -0.018463135, -0.019577026, -0.020690918, -0.021789551, -0.022857666,
    -0.023910522, -0.024932861, -0.025909424, -0.026840210, -0.027725220, -0.028533936, -0.029281616,
    -0.029937744, -0.030532837, -0.031005859, -0.031387329, -0.031661987, -0.031814575, -0.031845093,
    -0.031738281, -0.031478882, 0.031082153,  0.030517578,  0.029785156,  0.028884888,  0.027801514,
    0.026535034,  0.025085449,  0.023422241,  0.021575928,  0.019531250,  0.017257690,  0.014801025,
    0.012115479,  0.009231567,  0.006134033,  0.002822876,  -0.000686646, -0.004394531, -0.008316040,
    -0.012420654, -0.016708374, -0.021179199, -0.025817871, -0.030609131, -0.035552979, -0.040634155,
    -0.045837402, -0.051132202, -0.056533813, -0.061996460, -0.067520142, -0.073059082, -0.078628540,
    -0.084182739, -0.089706421, -0.095169067, -0.100540161, -0.105819702, -0.110946655, -0.115921021,
    -0.120697021, -0.125259399, -0.129562378, -0.133590698, -0.137298584, -0.140670776, -0.143676758,
    -0.146255493, -0.148422241, -0.150115967, -0.151306152, -0.151962280, -0.152069092, -0.151596069,
    -0.150497437, -0.148773193, -0.146362305, -0.143264771, -0.139450073, -0.134887695, -0.129577637,
    -0.123474121, -0.116577148, -0.108856201, 0.100311279,  0.090927124,  0.080688477,  0.069595337,
    0.057617187,  0.044784546,  0.031082153,  0.016510010,  0.001068115,  -0.015228271, -0.032379150,
    -0.050354004, -0.069168091, -0.088775635, -0.109161377, -0.130310059, -0.152206421, -0.174789429,
    -0.198059082, -0.221984863, -0.246505737, -0.271591187, -0.297210693, -0.323318481, -0.349868774,
    -0.376800537, -0.404083252, -0.431655884, -0.459472656, -0.487472534, -0.515609741, -0.543823242,
    -0.572036743, -0.600219727, -0.628295898, -0.656219482, -0.683914185, -0.711318970, -0.738372803,
    -0.765029907, -0.791213989, -0.816864014, -0.841949463, -0.866363525, -0.890090942, -0.913055420,
    -0.935195923, -0.956481934, -0.976852417, -0.996246338, -1.014617920, -1.031936646, -1.048156738,
    -1.063217163, -1.077117920, -1.089782715, -1.101211548, -1.111373901, -1.120223999, -1.127746582,
    -1.133926392, -1.138763428, -1.142211914, -1.144287109, 1.144989014,  1.144287109,  1.142211914,
    1.138763428,  1.133926392,  1.127746582,  1.120223999,  1.111373901,  1.101211548,  1.089782715,
    1.077117920,  1.063217163,  1.048156738,  1.031936646,  1.014617920,  0.996246338,  0.976852417,
    0.956481934,  0.935195923,  0.913055420,  0.890090942,  0.866363525,  0.841949463,  0.816864014,
    0.791213989,  0.765029907,  0.738372803,  0.711318970,  0.683914185,  0.656219482,  0.628295898,
    0.600219727,  0.572036743,  0.543823242,  0.515609741,  0.487472534,  0.459472656,  0.431655884,
    0.404083252,  0.376800537,  0.349868774,  0.323318481,  0.297210693,  0.271591187,  0.246505737,
    0.221984863,  0.198059082,  0.174789429,  0.152206421,  0.130310059,  0.109161377,  0.088775635,
    0.069168091,  0.050354004,  0.032379150,  0.015228271,  -0.001068115, -0.016510010, -0.031082153,
    -0.044784546, -0.057617187, -0.069595337, -0.080688477, -0.090927124, 0.100311279,  0.108856201,
    0.116577148,  0.123474121,  0.129577637,  0.134887695,  0.139450073,  0.143264771,  0.146362305,
    0.148773193,  0.150497437,  0.151596069,  0.152069092,  0.151962280,  0.151306152,  0.150115967,
    0.148422241,  0.146255493,  0.143676758,  0.140670776,  0.137298584,  0.133590698,  0.129562378,
    0.125259399,  0.120697021,  0.115921021,  0.110946655,  0.105819702,  0.100540161,  0.095169067,
    0.089706421,  0.084182739,  0.078628540,  0.073059082,  0.067520142,  0.061996460,  0.056533813,
    0.051132202,  0.045837402,  0.040634155,  0.035552979,  0.030609131,  0.025817871,  0.021179199,
    0.016708374,  0.012420654,  0.008316040,  0.004394531,  0.000686646,  -0.002822876, -0.006134033,
    -0.009231567, -0.012115479, -0.014801025, -0.017257690, -0.019531250, -0.021575928, -0.023422241,
    -0.025085449, -0.026535034, -0.027801514, -0.028884888, -0.029785156, -0.030517578, 0.031082153,
    0.031478882,  0.031738281,  0.031845093,  0.031814575,  0.031661987,  0.031387329,  0.031005859,
    0.030532837,  0.029937744,  0.029281616,  0.028533936,  0.027725220,  0.026840210,  0.025909424,
    0.024932861,  0.023910522,  0.022857666,  0.021789551,  0.020690918,  0.019577026,  0.018463135,
    0.017349243,  0.016235352,  0.015121460,  0.014022827,  0.012939453,  0.011886597,  0.010848999,
    0.009841919,  0.008865356,  0.007919312,  0.007003784,  0.006118774,  0.005294800,  0.004486084,
    0.003723145,  0.003005981,  0.002334595,  0.001693726,  0.001098633,  0.000549316,  0.000030518,
    -0.000442505, -0.000869751, -0.001266479, -0.001617432, -0.001937866, -0.002227783, -0.002487183,
    -0.002700806, -0.002883911, -0.003051758, -0.003173828, -0.003280640, -0.003372192, -0.003417969,
    -0.003463745, -0.003479004, -0.003479004, -0.003463745, -0.003433228, -0.003387451, -0.003326416,
    0.003250122,  0.003173828,  0.003082275,  0.002990723,  0.002899170,  0.002792358,  0.002685547,
    0.002578735,  0.002456665,  0.002349854,  0.002243042,  0.002120972,  0.002014160,  0.001907349,
    0.001785278,  0.001693726,  0.001586914,  0.001480103,  0.001388550,  0.001296997,  0.001205444,
    0.001113892,  0.001037598,  0.000961304,  0.000885010,  0.000808716,  0.000747681,  0.000686646,
    0.000625610,  0.000579834,  0.000534058,  0.000473022,  0.000442505,  0.000396729,  0.000366211,
    0.000320435,  0.000289917,  0.000259399,  0.000244141,  0.000213623,  0.000198364,  0.000167847,
    0.000152588,  0.000137329,  0.000122070,  0.000106812,  0.000106812,  0.000091553,  0.000076294,
    0.000076294,  0.000061035,  0.000061035,  0.000045776,  0.000045776,  0.000030518,  0.000030518,
    0.000030518,  0.000030518,  0.000015259,  0.000015259,  0.000015259,  0.000015259,  0.000015259,
    0.000015259,
};

const float (*const Mal_window)[16] = Tables.window;
const float (*const Mal_window_by_column)[32] = Tables.window_by_column;

const float *const Mal_dct_constants[6] = {nullptr, Tables.dct2, Tables.dct4, Tables.dct8, Tables.dct16, Tables.dct32};
const uint8_t *const Malt_linear2ulaw = Tables.ulaw + 4096;

namespace {

// ---------------------------------------------------------------------------------------
// Restart codes and small helpers
// ---------------------------------------------------------------------------------------

enum : int {
    RESTART_INPUT_EXHAUSTED = 1,
    RESTART_MODE_BITRATE = 2,
    RESTART_ID = 3,
    RESTART_LAYER = 4,
    RESTART_LAYER3 = 5,
    RESTART_BITRATE_INDEX = 6,
    RESTART_FREE_FORMAT = 7,
    RESTART_SAMPLING = 8,
    RESTART_EMPHASIS = 9,
    RESTART_ALLOCATION = 10,
    RESTART_TOO_LONG = 12,
    RESTART_NO_ROOM = 13,
    RESTART_SYNCWORD = 14,
};

// The non-local exit back to the restart point of mal_decode_something.
struct mal_restart {
    int code;
};

[[noreturn]] void restart(int code) { throw mal_restart{code}; }

#define WARN(s, ...) MSG_LOG((s)->msg, MSG_WARNINGS, MSG_LEVEL_WARNING, __VA_ARGS__)
#define ERROR_STATUS(s, status, ...) MSG_LOG_STATUS((s)->msg, MSG_ERRORS, MSG_LEVEL_ERROR, status, __VA_ARGS__)
#define TRACE(s, bits, ...) MSG_LOG((s)->msg, bits, MSG_LEVEL_PLAIN, __VA_ARGS__)

mal_state *owner_of(bits *reader) { return static_cast<mal_state *>(reader->owner); }

// Ring index of the reader's cursor.
uint32_t cursor_index(const mal_state *s)
{
    uint32_t i = uint32_t(s->reader.cursor - s->reader.start);
    return i == s->ring_size ? 0 : i;
}

// Compressed bytes held from read_index on (the byte before write_index is never counted).
uint32_t available_data(const mal_state *s)
{
    uint32_t w = s->write_index;
    if (w <= s->read_index)
        w += s->ring_size;
    return w - s->read_index - 1;
}

// Bit position of the next bit the reader gives (wraps; only differences are used).
uint32_t bit_position(bits *r) { return uint32_t(8u * bits_byte_position(r) - r->valid); }

void mal_ring_refill(bits *reader, bits_chunk *chunk)
{
    mal_state *s = owner_of(reader);
    *chunk = {s->ring, s->ring_size};
}

void mal_fillup_fault(bits *reader, bits_chunk *)
{
    mal_state *s = owner_of(reader);
    reader->base -= reader->len;
    TRACE(s, MSG_GENERAL, "reached write pointer");
    restart(RESTART_INPUT_EXHAUSTED);
}

// The unread data wraps past the ring's end: the second part, up to the last readable byte.
void mal_fillup_setup(bits *reader, bits_chunk *chunk)
{
    mal_state *s = owner_of(reader);
    if (s->write_index < 2)
        SK_INTERNAL_ERROR();
    *chunk = {s->ring, s->write_index - 1};
    reader->refill = mal_fillup_fault;
}

// Bytes the reader can still take before it meets the write pointer.
uint32_t readable_bytes(const mal_state *s)
{
    uint32_t n = uint32_t(s->reader.end - s->reader.cursor);
    if (s->reader.refill == mal_fillup_setup)
        n += s->write_index - 1;
    return n;
}

// Drops n <= 16 bits unless that needs input not written yet (then nothing is dropped).
bool drop_bits_if_held(mal_state *s, unsigned n)
{
    if (s->reader.valid - n <= 16 && readable_bytes(s) < 2)
        return false;
    bits_fseek_short(&s->reader, n);
    return true;
}

// Starts the reader at ring index 0 so that byte positions count from index 1.
void restart_reader(mal_state *s)
{
    s->reader.owner = s;
    s->ring[0] = 0; // never new data here: keeps an old stream's byte out of the first search
    bits_init(&s->reader, mal_ring_refill, nullptr);
    s->reader.base = uint32_t(-1);
    s->reader.cursor = s->reader.start;
    s->reader.cache = 0;
}

void empty_pts_slot(mal_state *s)
{
    s->pts_current_ptr = nullptr;
    s->pts_write_ptr = &s->pts_entry;
    s->info.pts_tod.valid = 0;
}

// ---------------------------------------------------------------------------------------
// Synthesis filter bank
// ---------------------------------------------------------------------------------------

// Window sums of all 32 rows over the ages first..last: y[j] = sum W[j][a] x value of row j
// a slots ago, reading the bank columns c + 16 - a (one contiguous column an age).
inline void window_rows(const float (*bank)[32], unsigned c, unsigned first, unsigned last, float *y)
{
    for (unsigned j = 0; j < 32; j++)
        y[j] = 0.0f;
    for (unsigned i = 15 - last; i <= 15 - first; i++) {
        const float *w = Tables.window_by_column[i];
        const float *v = bank[c + 1 + i];
        for (unsigned j = 0; j < 32; j++)
            y[j] += w[j] * v[j];
    }
}

inline void put_pcm16(uint8_t *&out, float y, unsigned stride)
{
    int v = int(y);
    int16_t pcm = int16_t(std::clamp(v, -32768, 32767));
    memcpy(out, &pcm, sizeof pcm);
    out += stride;
}

inline void put_ulaw(uint8_t *&out, float y)
{
    int v = int(y);
    *out++ = v > 32767 ? 0x80 : v < -32768 ? 0x00 : Malt_linear2ulaw[v >> 3];
}

} // namespace

void mal_setup_output(mal_state *s, synth_state *f, uint32_t channel, uint32_t quality)
{
    memset(f->bank, 0, sizeof f->bank);
    f->out_index = channel;
    f->current = &f->bank[0];
    f->slot = 15;
    f->phase = 0;
    f->alt_step = 0;
    if (s->sampling_index > 2)
        SK_INTERNAL_ERROR();
    uint32_t fs = Sampling_hz[s->sampling_index];
    switch (quality) {
    case 0: {
        TRACE(s, MSG_GENERAL, "quality: ulaw");
        static const uint32_t steps[3][2] = {{5, 6}, {6, 6}, {4, 4}};
        f->step = steps[s->sampling_index][0];
        f->alt_step = steps[s->sampling_index][1];
        break;
    }
    case 1:
        TRACE(s, MSG_GENERAL, "quality: normal");
        f->step = 1;
        break;
    case 2:
        TRACE(s, MSG_GENERAL, "quality: half");
        f->step = 2;
        break;
    case 3:
        TRACE(s, MSG_GENERAL, "quality: third");
        f->step = 3;
        break;
    case 4:
        f->step = 4;
        break;
    case 5:
        f->step = 6;
        break;
    default:
        SK_INTERNAL_ERROR();
    }
    uint32_t rate = quality == 0 ? 2 * fs / (f->step + f->alt_step) : fs / f->step;
    s->format.rate = rate;
    s->format.period = 1.0 / rate;
    s->highest_subband = uint32_t(int(rate * 32.0 / fs + 0.5));
    TRACE(s, MSG_GENERAL, "coded sampling frequency: %u", fs);
    TRACE(s, MSG_GENERAL, "highest subband: %u", s->highest_subband);
    TRACE(s, MSG_GENERAL, "output frequency set to %u", rate);
}

namespace {

// The plain kernel.
void synthesize_plain(mal_state *s, synth_state *f, const float *x)
{
    float X[32];
    mal_dct<32>(x, X);

    // Matrixing: V[0..31] into column slot of the current bank, V[32..63] into that of the
    // other one; each column is kept twice, at slot and slot + 16.
    float(*cur)[32] = *f->current;
    float(*oth)[32] = *(f->current == &f->bank[0] ? &f->bank[1] : &f->bank[0]);
    const unsigned c = f->slot;
    float *first = cur[c], *second = oth[c];
    for (unsigned r = 0; r < 16; r++)
        first[r] = X[16 + r];
    first[16] = 0.0f;
    for (unsigned r = 17; r < 32; r++)
        first[r] = -X[48 - r];
    for (unsigned r = 0; r <= 16; r++)
        second[r] = -X[16 - r];
    for (unsigned r = 17; r < 32; r++)
        second[r] = -X[r - 16];
    memcpy(cur[c + 16], first, sizeof cur[c]);
    memcpy(oth[c + 16], second, sizeof oth[c]);

    // Windowing: all 16 ages at full quality, otherwise the 8 ages 4..11 where the window is
    // largest.
    float y[32];
    if (f->step == 1)
        window_rows(cur, c, 0, 15, y);
    else
        window_rows(cur, c, 4, 11, y);
    mal_synthesis_output(s, f, y);
    mal_synthesis_next_slot(f);
}

void synthesize_stereo_plain(mal_state *s, const float *x0, const float *x1)
{
    synthesize_plain(s, &s->synth[0], x0);
    synthesize_plain(s, &s->synth[1], x1);
}

} // namespace

extern constexpr synthesis_ops synthesis_plain = {.filter = synthesize_plain, .stereo = synthesize_stereo_plain};

namespace {

constexpr kernel_entry<synthesis_ops> Synthesis_kernels[] = {
    {"plain", 0, &synthesis_plain},
#if KERNELS_X86
    {"sse2", CPU_SSE2, &synthesis_sse2},
    {"avx2", CPU_SSE2 | CPU_AVX2, &synthesis_avx2},
#endif
};

// The kernel in use, chosen once from the CPU's features.
const synthesis_ops *const Synthesis = kernel_select<synthesis_ops>(Synthesis_kernels, cpu_kernel_features()).ops;

} // namespace

std::span<const kernel_entry<synthesis_ops>> synthesis_kernels()
{
    return Synthesis_kernels;
}

void mal_synthesis_output(mal_state *s, synth_state *f, const float *y)
{
    // Every row, or every step-th sample with the step pattern running on across slots.
    uint8_t *out = s->pcm_out[f->out_index]; // a local copy: the stores cannot alias it
    const unsigned stride = 2 * s->format.channels;
    if (f->step == 1) {
        for (unsigned j = 0; j < 32; j++)
            put_pcm16(out, y[j], stride);
    } else {
        unsigned row = f->phase, step = f->step, alt = f->alt_step;
        if (alt) {
            for (; row < 32; row += step, std::swap(step, alt))
                put_ulaw(out, y[row]);
        } else {
            for (; row < 32; row += step)
                put_pcm16(out, y[row], stride);
        }
        f->phase = row - 32;
        f->step = step;
        f->alt_step = alt;
    }
    s->pcm_out[f->out_index] = out;
}

void mal_synthesis_filter(mal_state *s, synth_state *f, const float *x)
{
    Synthesis->filter(s, f, x);
}

namespace {

// ---------------------------------------------------------------------------------------
// Layer I and II sample decoding
// ---------------------------------------------------------------------------------------

uint32_t layer2_class(const mal_state *s, uint32_t sb)
{
    if (s->table_class == 1 || s->table_class == 2)
        return CLASS_LOW;
    return sb < 3 ? CLASS_1 : sb < 11 ? CLASS_2 : sb < 23 ? CLASS_3 : CLASS_4;
}

// The record whose allocation governs subband sb of channel ch: above the joint-stereo
// bound, channel 0's.
subband_channel *governing(mal_state *s, uint32_t sb, uint32_t ch)
{
    return &s->subbands[sb][sb <= s->joint_last ? ch : 0];
}

// Last coded channel and the subband limits of this frame.
uint32_t set_frame_limits(mal_state *s)
{
    uint32_t last_ch = s->info.mode == 3 ? 0 : 1;
    s->joint_last = s->info.mode == 1 ? s->bound - 1 : s->sblimit - 1;
    return last_ch;
}

// A frame rejected for its data: the syncword search restarts just after its header.
[[noreturn]] void reject_frame_data(mal_state *s, int code)
{
    s->reader = s->reader_snapshot;
    s->snapshot_valid = 0;
    restart(code);
}

// The frame's data (header included) must end within its declared length.
void check_frame_length(mal_state *s, uint32_t sample_bits)
{
    uint32_t decoded = bit_position(&s->reader) - s->frame_bit_pos + sample_bits;
    uint32_t expected = 8 * s->info.frame_bytes;
    if (decoded > expected) {
        WARN(s, "audio frame is too long: decoded %u bits, expecting %u bits", decoded, expected);
        reject_frame_data(s, RESTART_TOO_LONG);
    }
}

// The allocations of subbands first..last, channels 0..last_ch, through the frame's local reader.
void read_allocation_l1(mal_state *s, bits_local &r, uint32_t first, uint32_t last, uint32_t last_ch)
{
    for (uint32_t sb = first; sb <= last; sb++) {
        for (uint32_t ch = 0; ch <= last_ch; ch++) {
            subband_channel *sc = &s->subbands[sb][ch];
            uint32_t a = r.read(4);
            if (a == 15) {
                r.put_back();
                WARN(s, "audio stream contains an illegal allocation (15)");
                reject_frame_data(s, RESTART_ALLOCATION);
            }
            sc->alloc = a;
            sc->code_bits = a ? a + 1 : 0;
            sc->group_table = nullptr;
        }
    }
}

void read_allocation_l2(mal_state *s, bits_local &r, uint32_t first, uint32_t last, uint32_t last_ch)
{
    for (uint32_t sb = first; sb <= last; sb++) {
        const quant_class *cls = Tables.l2[layer2_class(s, sb)];
        unsigned nb = s->nbal[sb];
        for (uint32_t ch = 0; ch <= last_ch; ch++) {
            subband_channel *sc = &s->subbands[sb][ch];
            uint32_t a = r.read(nb);
            sc->alloc = a;
            sc->code_bits = cls[a].code_bits;
            sc->group_table = cls[a].group_table;
            sc->factor = a ? cls[a].factor : 0.0f;
        }
    }
}

// One transmitted record's share of each granule (Layer II) or block (Layer I), in the order
// the stream gives them: its samples dequantised into the granule of the coded channel, above
// the joint-stereo bound into both channels' (each with its own scale factors).
struct sample_read {
    const float (*group_table)[3]; // grouped class: the degrouping table, else null
    float *out;                    // the subband in time slot 0 of the channel's granule
    float scale[2][3];             // the multipliers of the channel (both: of each channel)
    int32_t offset;                // ungrouped: added to the code
    uint32_t bits;                 // per sample, or per codeword when grouped
};

// A frame's reads: the records of the subbands synthesized (those below the joint-stereo
// bound, then those above it, which feed both channels), then the bits of the records above
// the highest useful subband, which are only skipped.
struct sample_plan {
    sample_read reads[64];
    uint32_t own = 0;   // reads[0 .. own - 1] feed one channel
    uint32_t count = 0; // reads[own .. count - 1] feed both
    uint32_t skip_bits = 0;
    uint32_t bits = 0;  // of a granule's (or block's) samples in all
};

// Channel 1's granule from channel 0's at the same slot and subband.
constexpr ptrdiff_t MAL_GRANULE_CHANNEL = 3 * 32;
static_assert(sizeof mal_state::granule[0] == MAL_GRANULE_CHANNEL * sizeof(float));

// Adds the record of subband sb, channel ch to the plan of a frame of COUNT samples a record
// and granule, with the multipliers m of the frame's three parts, as the scale factors are
// read (in stream order). Above the joint-stereo bound channel 1 has no record of its own: its
// multipliers go to channel 0's, just added.
template <unsigned COUNT> void plan_record(mal_state *s, sample_plan *p, uint32_t sb, uint32_t ch, const float m[3])
{
    const bool joint = sb > s->joint_last;
    if (joint && ch == 1) {
        if (sb <= s->highest_subband)
            memcpy(p->reads[p->count - 1].scale[1], m, sizeof p->reads[0].scale[1]);
        return;
    }
    const subband_channel *sc = &s->subbands[sb][ch];
    uint32_t bits = sc->group_table ? sc->code_bits : COUNT * sc->code_bits;
    p->bits += bits;
    if (sb > s->highest_subband) {
        p->skip_bits += bits;
        return;
    }
    sample_read &r = p->reads[p->count++];
    r.group_table = sc->group_table;
    r.out = &s->granule[ch][0][sb];
    memcpy(r.scale[0], m, sizeof r.scale[0]);
    r.offset = 1 - (1 << (sc->code_bits - 1));
    r.bits = sc->code_bits;
    if (!joint)
        p->own = p->count;
}

// Reads and dequantises the samples of reads d .. end - 1 of a granule (COUNT = 3) or block
// (COUNT = 1) of the frame's third part: each value times the scale of its channel. WITHIN:
// the chunk is known to hold the bytes the reads take.
template <unsigned COUNT, bool BOTH, bool WITHIN>
inline void read_records(bits_local &r, const sample_read *d, const sample_read *end, unsigned part)
{
    auto read = [&r](unsigned n) {
        uint32_t v = r.peek(n);
        WITHIN ? r.consume_within(n) : r.consume(n);
        return v;
    };
    for (; d != end; d++) {
        const float m = d->scale[0][part];
        if (COUNT == 3 && d->group_table) {
            const float *v = d->group_table[read(d->bits)];
            for (unsigned k = 0; k < 3; k++)
                d->out[32 * k] = v[k] * m;
            if (BOTH) {
                const float m1 = d->scale[1][part];
                for (unsigned k = 0; k < 3; k++)
                    d->out[MAL_GRANULE_CHANNEL + 32 * k] = v[k] * m1;
            }
            continue;
        }
        for (unsigned k = 0; k < COUNT; k++) {
            float v = float(int(read(d->bits)) + d->offset);
            d->out[32 * k] = v * m;
            if (BOTH)
                d->out[MAL_GRANULE_CHANNEL + 32 * k] = v * d->scale[1][part];
        }
    }
}

template <unsigned COUNT, bool WITHIN> inline void read_plan(bits_local &r, const sample_plan &p, unsigned part)
{
    read_records<COUNT, false, WITHIN>(r, p.reads, p.reads + p.own, part);
    read_records<COUNT, true, WITHIN>(r, p.reads + p.own, p.reads + p.count, part);
    for (uint32_t n = p.skip_bits; n;) {
        unsigned k = std::min(n, 16u);
        WITHIN ? r.consume_within(k) : r.consume(k);
        n -= k;
    }
}

// One granule's (or block's) samples, g = 0..11.
template <unsigned COUNT> void read_granule(mal_state *s, const sample_plan &p, unsigned g)
{
    // The reader in registers; its refill may leave by an exception, which finds it put back.
    bits_local r(&s->reader);
    // The cache runs at most 4 bytes ahead of the bits read.
    if (r.holds(p.bits / 8 + 4))
        read_plan<COUNT, true>(r, p, g / 4);
    else
        read_plan<COUNT, false>(r, p, g / 4);
    r.put_back();
}

// Runs the synthesis once per time slot of the granule just read.
void synthesize_granule(mal_state *s, unsigned slots)
{
    const bool stereo = s->format.channels == 2 && s->synth[0].step == 1;
    for (unsigned j = 0; j < slots; j++) {
        if (stereo) {
            Synthesis->stereo(s, s->granule[0][j], s->granule[1][j]);
            continue;
        }
        mal_synthesis_filter(s, &s->synth[0], s->granule[s->mono_source][j]);
        if (s->format.channels == 2)
            mal_synthesis_filter(s, &s->synth[1], s->granule[1][j]);
    }
}

// The twelve granules (Layer II, three samples a record) or blocks (Layer I, one), once the
// frame is known to end within its length: nothing of a frame too long is synthesized.
template <unsigned COUNT> void decode_samples(mal_state *s, const sample_plan &plan)
{
    check_frame_length(s, 12 * plan.bits);
    s->snapshot_valid = 0;
    memset(s->granule, 0, sizeof s->granule); // the subbands not transmitted
    for (unsigned g = 0; g < 12; g++) {
        read_granule<COUNT>(s, plan, g);
        synthesize_granule(s, COUNT);
    }
}

// The side information goes through a local reader (its refill may leave by an exception,
// which finds it put back), the plan of the sample reads made as the scale factors come; the
// reader is put back before the samples are read.
void decode_layer1(mal_state *s)
{
    uint32_t last_ch = set_frame_limits(s);
    bits_local r(&s->reader);
    read_allocation_l1(s, r, 0, s->joint_last, last_ch);
    if (s->joint_last + 1 < 32)
        read_allocation_l1(s, r, s->joint_last + 1, 31, 0);
    sample_plan plan;
    for (uint32_t sb = 0; sb < 32; sb++) {
        for (uint32_t ch = 0; ch <= last_ch; ch++) {
            const subband_channel *gov = governing(s, sb, ch);
            if (!gov->alloc)
                continue;
            float v = Tables.scalefactor[r.read(6)] * Tables.l1_factor[gov->alloc];
            const float m[3] = {v, v, v};
            plan_record<1>(s, &plan, sb, ch, m);
        }
    }
    r.put_back();
    decode_samples<1>(s, plan);
}

void decode_layer2(mal_state *s)
{
    uint32_t last_ch = set_frame_limits(s);
    bits_local r(&s->reader);
    read_allocation_l2(s, r, 0, s->joint_last, last_ch);
    if (s->joint_last + 1 < s->sblimit)
        read_allocation_l2(s, r, s->joint_last + 1, s->sblimit - 1, 0);
    for (uint32_t sb = 0; sb < s->sblimit; sb++)
        for (uint32_t ch = 0; ch <= last_ch; ch++)
            if (governing(s, sb, ch)->alloc)
                s->subbands[sb][ch].scfsi = r.read(2);
    sample_plan plan;
    for (uint32_t sb = 0; sb < s->sblimit; sb++) {
        for (uint32_t ch = 0; ch <= last_ch; ch++) {
            const subband_channel *gov = governing(s, sb, ch);
            if (!gov->alloc)
                continue;
            subband_channel *sc = &s->subbands[sb][ch];
            uint32_t part[3];
            part[0] = r.read(6);
            switch (sc->scfsi) {
            case 0:
                part[1] = r.read(6);
                part[2] = r.read(6);
                break;
            case 1:
                part[1] = part[0];
                part[2] = r.read(6);
                break;
            case 2:
                part[1] = part[2] = part[0];
                break;
            default:
                part[1] = part[2] = r.read(6);
                break;
            }
            // The multiplier of a grouped class is 1.
            float m[3];
            for (unsigned p = 0; p < 3; p++)
                m[p] = Tables.scalefactor[part[p]] * gov->factor;
            plan_record<3>(s, &plan, sb, ch, m);
        }
    }
    r.put_back();
    decode_samples<3>(s, plan);
}

// Layer II allocation tables for the header just read.
void select_layer2_tables(mal_state *s)
{
    uint32_t tc = s->table_class;
    if (tc == 1 || tc == 2)
        s->sblimit = s->sampling_index == 2 ? 12 : 8;
    else
        s->sblimit = s->sampling_index == 1 || (tc >= 3 && tc <= 5) ? 27 : 30;
    for (uint32_t sb = 0; sb < s->sblimit; sb++) {
        if (tc == 1 || tc == 2)
            s->nbal[sb] = sb < 2 ? 4 : 3;
        else
            s->nbal[sb] = sb < 11 ? 4 : sb < 23 ? 3 : 2;
    }
}

// ---------------------------------------------------------------------------------------
// Output device
// ---------------------------------------------------------------------------------------

// Opens the device at the wanted quality or the first fallback that works; 0 or the last
// open status.
int open_device(mal_state *s)
{
    static const uint8_t fallbacks[6][5] = {
        {0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, {2, 3, 4, 5, 1}, {3, 4, 5, 2, 1}, {4, 5, 3, 2, 1}, {5, 4, 3, 2, 1},
    };
    if (s->quality > 5)
        SK_INTERNAL_ERROR();
    const uint8_t *list = fallbacks[s->quality];
    unsigned count = s->quality == 0 ? 1 : 5;
    int status = 0;
    for (unsigned i = 0; i < count; i++) {
        uint32_t q = list[i];
        if (i == 0)
            MSG_LOG(s->msg, MSG_ERRORS, MSG_LEVEL_ERROR, "trying quality = %u", q);
        else
            ERROR_STATUS(s, status, "trying quality = %u", q);
        TRACE(s, MSG_GENERAL, "resetting header parameters and synthesis filters");
        uint32_t channels = s->format.channels;
        if (channels == 2) {
            mal_setup_output(s, &s->synth[0], s->swap ? 1 : 0, q);
            mal_setup_output(s, &s->synth[1], s->swap ? 0 : 1, q);
        } else {
            mal_setup_output(s, &s->synth[0], 0, q);
        }
        s->format.bytes_per_sample = q == 0 ? 1 : 2;
        s->format.frame_shift = q == 0 ? channels - 1 : channels;
        status = s->driver_ops->mad_open(s->driver, &s->format);
        if (status == 0) {
            s->quality = q;
            s->device_open = 1;
            break;
        }
        ERROR_STATUS(s, status, "couldn't open and configure device with output sampling frequency: %u, error %d",
                     s->format.rate, status);
    }
    if (!s->device_open) {
        ERROR_STATUS(s, status, "couldn't open and configure device, giving up!");
        return status ? status : -1;
    }
    s->started = 0;
    if (s->volume >= 0)
        s->driver_ops->mad_set_volume(s->driver, s->volume, s->balance >= 0 ? s->balance : 0.5, s->control);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Frame loop
// ---------------------------------------------------------------------------------------

// The ancillary-data check once the syncword search after a frame has found the next syncword.
void check_ancillary(mal_state *s, uint32_t skipped, uint32_t expected)
{
    if (skipped == expected)
        return;
    WARN(s, "ancillary data found: %d bits, expecting %d bits", int(skipped), int(expected));
    if (skipped > expected)
        return;
    WARN(s, "sync word found in ancillary data (ignored)");
    bits_fseek(&s->reader, expected - skipped);
    if (bits_peek_short(&s->reader, 12) != 0xFFF) {
        WARN(s, "no syncword found after frame data");
        restart(RESTART_SYNCWORD);
    }
}

// Goes on with the syncword search under way; false when the written input ends first.
bool continue_resync(mal_state *s)
{
    while (s->resync_drop > 0) {
        unsigned n = std::min(s->resync_drop, 8u);
        if (!drop_bits_if_held(s, n))
            return false;
        s->resync_drop -= n;
    }
    if (!mal_find_syncword(s, &s->resync_skipped))
        return false;
    uint32_t mode = s->resync_pending;
    s->resync_pending = MAL_RESYNC_NONE;
    if (mode == MAL_RESYNC_AFTER_FRAME)
        check_ancillary(s, s->resync_skipped, s->resync_expected);
    return true;
}

void start_resync(mal_state *s, uint32_t mode, uint32_t drop, uint32_t expected)
{
    s->resync_pending = mode;
    s->resync_drop = drop;
    s->resync_skipped = 0;
    s->resync_expected = expected;
}

// Reads and checks one frame header (and its CRC word); a rejected header leaves the reader
// at its first bit.
void read_header(mal_state *s)
{
    bits *r = &s->reader;
    const bits at_header = *r;
    auto reject = [&](int code) {
        *r = at_header;
        restart(code);
    };
    mal_header_info *h = &s->info;
    s->frame_bit_pos = bit_position(r);
    s->frame_byte_pos = bits_byte_position(r) - r->valid / 8;
    int start = int(r->cursor - r->start) - int(r->valid / 8);
    s->frame_start = uint32_t(start < 0 ? start + int(s->ring_size) : start);

    if (bits_read_short(r, 12) != 0xFFF) {
        WARN(s, "bad syncword");
        reject(RESTART_SYNCWORD);
    }
    uint32_t id = bits_read_1(r);
    if (id == 0) {
        WARN(s, "illegal audio id: %d (not MPEG-1 audio)", int(id));
        reject(RESTART_ID);
    }
    uint32_t layer = bits_read_short(r, 2);
    if (layer == 0) {
        WARN(s, "illegal MPEG-1 audio layer: %d", int(layer));
        reject(RESTART_LAYER);
    }
    if (layer == 1) {
        WARN(s, "audio Layer 3 not implemented");
        reject(RESTART_LAYER3);
    }
    h->protection_bit = bits_read_1(r);
    uint32_t bitrate_index = bits_read_short(r, 4);
    if (bitrate_index == 15) {
        WARN(s, "illegal audio bitrate_index: %d", int(bitrate_index));
        reject(RESTART_BITRATE_INDEX);
    }
    if (bitrate_index == 0) {
        WARN(s, "audio free format not implemented");
        reject(RESTART_FREE_FORMAT);
    }
    uint32_t sampling_index = bits_read_short(r, 2);
    if (sampling_index == 3) {
        WARN(s, "illegal audio sampling_frequency_index: %d", int(sampling_index));
        reject(RESTART_SAMPLING);
    }
    h->padding_bit = bits_read_1(r);
    h->private_bit = bits_read_1(r);
    h->mode = bits_read_short(r, 2);
    h->mode_extension = bits_read_short(r, 2);
    h->copyright = bits_read_1(r);
    h->original = bits_read_1(r);
    h->emphasis = bits_read_short(r, 2);
    if (h->emphasis == 2) {
        WARN(s, "illegal audio emphasis: %d", int(h->emphasis));
        reject(RESTART_EMPHASIS);
    }
    if (h->protection_bit == 0) {
        h->crc = uint16_t(bits_read_short(r, 16));
        s->crc_register = 0xFFFF;
    }
    // Checked before anything of the header is taken over, so that a rejected header
    // cannot count as a change of the stream.
    if (layer == 2 && (h->mode == 3 ? bitrate_index >= 11
                                    : bitrate_index <= 3 || bitrate_index == 5)) {
        WARN(s, "illegal combination of audio mode and bitrate in a layer II stream");
        reject(RESTART_MODE_BITRATE);
    }

    uint32_t old_layer = h->layer, old_sampling = s->sampling_index, old_bitrate = s->bitrate_index;
    h->layer = layer;
    s->bitrate_index = bitrate_index;
    s->sampling_index = sampling_index;
    uint32_t fs = Sampling_hz[sampling_index];
    h->sampling_frequency = fs;
    h->bitrate = layer == 3 ? 32000 * bitrate_index : 1000u * Layer2_kbps[bitrate_index];
    uint32_t pad = h->padding_bit && sampling_index == 0 ? 1 : 0;
    h->frame_bytes = layer == 2 ? 144 * h->bitrate / fs + pad : 4 * (12 * h->bitrate / fs + pad);
    s->bound = h->mode == 1 ? 4 * h->mode_extension + 4 : 0;
    if (layer == 2) {
        s->table_class = h->mode == 3 ? bitrate_index : bitrate_index == 4 ? 1 : bitrate_index - 4;
        select_layer2_tables(s);
    } else {
        s->sblimit = 32;
        std::fill(std::begin(s->nbal), std::end(s->nbal), 4u);
    }
    s->bound = std::min(s->bound, s->sblimit);

    uint32_t channels = h->mode == 3 || s->quality == 0 || s->channel_request != 2 ? 1 : 2;
    s->mono_source = s->channel_request == 1 && h->mode != 3 ? 1 : 0;
    if (channels != s->format.channels || layer != old_layer || sampling_index != old_sampling ||
        bitrate_index != old_bitrate) {
        WARN(s, "parameters changed, need to reset header");
        h->changed = 1;
        mal_close(s);
    }
    s->format.channels = channels;
    if (!s->device_open)
        open_device(s); // a failure here is retried when the frame is written
    s->header_parsed = 1;
    s->result = 1;
}

int fail(mal_state *s, int *status, int st)
{
    ERROR_STATUS(s, st, "in mal_decode_something(): mal_decode_frame() returned -1");
    s->result = -1;
    if (status)
        *status = st;
    return st;
}

// The time stamp goes to the first frame that starts at or after the stamped byte.
mal_pts_entry *matching_stamp(mal_state *s)
{
    mal_pts_entry *e = s->pts_current_ptr;
    if (e && int32_t(s->frame_byte_pos - e->position) >= 0)
        return e;
    return nullptr;
}

void publish_stamp(mal_state *s, const mal_pts_entry *e, uint32_t bytes)
{
    double t = xtime_now();
    double d = mal_get_delay(s);
    double frame_time = double(bytes >> s->format.frame_shift) * s->format.period;
    if (d >= 0 && s->started) {
        s->info.pts_tod.valid = 1;
        s->info.pts_tod.value = (t - e->pts) + (d - frame_time);
        TRACE(s, MSG_AUDIO_PTS, "pts[%d]-tod = %4.2f, delay = %4.2f sec", 0, s->info.pts_tod.value, d - frame_time);
    } else {
        s->info.pts_tod.valid = 0;
        TRACE(s, MSG_AUDIO_PTS, "pts[%d]-tod = %4.2f, delay = %4.2f sec", 0, s->info.pts_tod.value, d);
    }
    s->pts_current_ptr = nullptr;
}

// Decodes and writes the frame whose header has been read. False when the call must end
// (failure or budget used up).
bool decode_frame(mal_state *s, int *status)
{
    s->reader_snapshot = s->reader;
    s->snapshot_valid = 1;
    if (!s->pcm_buffer) {
        // The buffer holds what the synthesis set up at the last device opening can produce.
        uint32_t n = s->format.channels * (s->format.bytes_per_sample == 1 ? 1152 : 2304);
        int st = s->driver_ops->mad_get_buffer(s->driver, n, &s->pcm_buffer);
        if (st) {
            s->pcm_buffer = nullptr;
            ERROR_STATUS(s, st, "couldn't get %u bytes buffer", n);
            fail(s, status, st);
            return false;
        }
    }
    s->pcm_out[0] = s->pcm_buffer;
    s->pcm_out[1] = s->pcm_buffer + 2;
    if (s->info.layer == 2)
        decode_layer2(s);
    else if (s->info.layer == 3)
        decode_layer1(s);
    else
        SK_INTERNAL_ERROR();
    s->snapshot_valid = 0;

    uint32_t decoded = bit_position(&s->reader) - s->frame_bit_pos;
    uint32_t expected = 8 * s->info.frame_bytes;
    start_resync(s, MAL_RESYNC_AFTER_FRAME, 0, expected - decoded);
    continue_resync(s); // when the input ends first, the search goes on in the next call

    // From here on the frame's data is consumed: a failure loses this frame only.
    if (!s->device_open) {
        int st = open_device(s);
        if (st) {
            s->header_parsed = 0;
            s->pcm_buffer = nullptr;
            fail(s, status, st);
            return false;
        }
    }
    mal_pts_entry *stamp = matching_stamp(s);
    uint32_t bytes = uint32_t(s->pcm_out[0] - s->pcm_buffer);
    int st = s->driver_ops->mad_write(s->driver, s->pcm_buffer, bytes, stamp);
    if (st == SK_ERR_NO_DEVICE) {
        // The driver closed the device after a device error: open it again at the next frame.
        TRACE(s, MSG_GENERAL, "audio device was closed by the driver");
        s->device_open = 0;
        s->started = 0;
    } else if (st) {
        ERROR_STATUS(s, st, "couldn't write %u bytes to device", bytes);
        s->header_parsed = 0;
        s->pcm_buffer = nullptr;
        fail(s, status, st);
        return false;
    }
    s->pcm_buffer = nullptr;
    if (!s->started && s->device_open && mal_get_delay(s) >= 0.2) {
        s->driver_ops->mad_start(s->driver);
        s->started = 1;
    }
    if (stamp)
        publish_stamp(s, stamp, bytes);
    s->header_parsed = 0;
    s->result = 1;
    return s->frames_left-- != 1;
}

// Header loop and frame bodies until the input held is used up, the budget is spent or a
// driver call fails.
void run_frames(mal_state *s, uint32_t avail, int *status)
{
    for (;;) {
        while (!s->header_parsed) {
            if (s->resync_pending && !continue_resync(s))
                return;
            s->read_index = cursor_index(s);
            avail = available_data(s);
            if (avail < 10)
                return;
            read_header(s);
            avail -= s->info.protection_bit ? 4 : 6;
        }
        if (avail < s->info.frame_bytes + 4)
            return;
        if (!decode_frame(s, status))
            return;
        s->read_index = cursor_index(s);
        avail = available_data(s);
    }
}

void recover(mal_state *s)
{
    WARN(s, "a severe error was detected in the bitstream!");
    WARN(s, "attempting error recovery...");
    s->header_parsed = 0;
    s->snapshot_valid = 0;
    start_resync(s, MAL_RESYNC_ERROR, 16, 0);
}

} // namespace

bool mal_find_syncword(mal_state *s, uint32_t *dropped)
{
    bits *r = &s->reader;
    unsigned m = (32 - r->valid) % 8;
    if (m > 0) {
        if (!drop_bits_if_held(s, 8 - m))
            return false;
        *dropped += 8 - m;
    }
    if (bits_peek_short(r, 12) != 0xFFF) {
        TRACE(s, MAL_MSG_SYNC, "looking for next audio syncword");
        while (bits_peek_short(r, 12) != 0xFFF) {
            if (!drop_bits_if_held(s, 8))
                return false;
            *dropped += 8;
        }
    }
    TRACE(s, MAL_MSG_SYNC, "found audio syncword");
    return true;
}

namespace {

int decode_call(mal_state *s, int budget, int *status)
{
    s->info.pts_tod.valid = 0;
    s->result = 0;
    s->read_index = cursor_index(s);
    uint32_t avail = available_data(s);
    int code = s->forced_restart;
    s->forced_restart = 0;
    if (code == 0 && (s->header_parsed ? avail < s->info.frame_bytes + 4 : avail < 10)) {
        s->read_index = cursor_index(s);
        return s->result;
    }
    s->snapshot_valid = 0;
    s->frames_left = budget;

    // Limit the reader to the written data.
    bits *r = &s->reader;
    uint32_t c = uint32_t(r->cursor - r->start);
    if (s->ring_size - c < avail) {
        r->len = s->ring_size;
        r->refill = mal_fillup_setup;
    } else {
        r->len = c + avail;
        r->refill = mal_fillup_fault;
    }
    r->end = r->start + r->len;

    for (;;) {
        try {
            if (code) {
                recover(s);
                code = 0;
            }
            run_frames(s, avail, status);
            break;
        } catch (const mal_restart &e) {
            if (e.code == RESTART_INPUT_EXHAUSTED) {
                if (s->snapshot_valid) {
                    WARN(s, "restoring buffer");
                    s->reader = s->reader_snapshot;
                    s->snapshot_valid = 0;
                }
                break;
            }
            code = e.code;
        }
    }

    r->len = s->ring_size;
    r->end = r->start + s->ring_size;
    s->read_index = cursor_index(s);
    return s->result;
}

} // namespace

int mal_decode_something(mal_state *s, int budget, int *status)
{
    int r = decode_call(s, budget, status);
    if (r == 0 && mal_available_input_bytes(s) == 0) {
        // The ring is full and holds no frame that can be decoded: it never will, whatever
        // comes. Skip what blocks it, as after a stream error, so that there is room again.
        WARN(s, "no complete audio frame fits in the input buffer (%u bytes)", s->ring_size);
        s->forced_restart = RESTART_NO_ROOM;
        r = decode_call(s, budget, status);
    }
    return r;
}

// ---------------------------------------------------------------------------------------
// Interface and input ring
// ---------------------------------------------------------------------------------------

int mal_init(mal_state **out, uint8_t *ring, uint32_t ring_size, msg_context *msg)
{
    return mal_init_with_driver(out, ring, ring_size, msg, mad_register);
}

int mal_init_with_driver(mal_state **out, uint8_t *ring, uint32_t ring_size, msg_context *msg,
                         mal_register_fn register_driver)
{
    if (!ring || ring_size < 16)
        return SK_ERR_INVALID_PARAMETERS;
    mal_state *s = new (std::nothrow) mal_state();
    if (!s)
        return SK_ERR_NO_MEMORY;
    s->msg = msg ? msg : &Msg_dummy;
    s->quality = 2;
    s->channel_request = 0;
    s->device_open = 0;
    s->control = 1;
    s->write_index = 1;
    s->read_index = 0;
    s->pts_write_ptr = &s->pts_entry;
    s->volume = s->balance = -1.0;
    s->ring = ring;
    s->ring_size = ring_size;
    restart_reader(s);

    s->delay = 0;
    if (const char *v = getenv("SKPLAY_AUDIO_DELAY")) {
        double d;
        if (sscanf(v, "%lf", &d) == 1)
            s->delay = d;
        else
            TRACE(s, MSG_GENERAL, "bad value for env variable SKPLAY_AUDIO_DELAY (should be a double); using default");
    }
    if (s->delay == 0)
        TRACE(s, MSG_GENERAL, "using delay from driver");
    else if (s->delay > 0)
        TRACE(s, MSG_GENERAL, "using constant delay = %6.4f", s->delay);
    else
        TRACE(s, MSG_GENERAL, "audio/video sync disabled");

    uint32_t version = register_driver(&s->ops, MAD_API_VERSION);
    if (version != MAD_API_VERSION) {
        ERROR_STATUS(s, -1, "cannot register audio driver, looking for version = %d, found version = %d",
                     int(MAD_API_VERSION), int(version));
        delete s;
        return -1;
    }
    s->driver_ops = &s->ops;
    int st = s->ops.mad_init(&s->driver, s->msg, &s->caps);
    if (st) {
        ERROR_STATUS(s, st, "cannot initialize audio driver");
        delete s;
        return st;
    }
    s->info.pts_tod.valid = 0;
    *out = s;
    return 0;
}

void mal_free(mal_state *s)
{
    if (!s)
        return;
    mal_close(s);
    s->driver_ops->mad_free(s->driver);
    delete s;
}

uint32_t mal_available_input_bytes(const mal_state *s)
{
    if (s->ring_size == 0)
        return 0;
    uint32_t d = s->read_index < s->write_index ? s->ring_size - (s->write_index - s->read_index)
                                                : s->read_index - s->write_index;
    return d > 3 ? d - 3 : 0;
}

int mal_take_buffer(mal_state *s, const uint8_t *bytes, uint32_t count)
{
    while (count > 0) {
        uint32_t free_bytes;
        for (;;) {
            free_bytes = mal_available_input_bytes(s);
            if (count <= free_bytes)
                break;
            int status = 0;
            int r = mal_decode_something(s, 0, &status);
            if (r == -1) {
                ERROR_STATUS(s, status, "in mal_take_buffer(): mal_decode_something() returned error %d", status);
                return status;
            }
            // A call that decodes nothing has left room (it skips what blocks a full ring).
            free_bytes = mal_available_input_bytes(s);
            if (r == 0 && free_bytes > 0)
                break;
        }
        uint32_t n = std::min(count, free_bytes);
        uint32_t first = std::min(n, s->ring_size - s->write_index);
        memcpy(s->ring + s->write_index, bytes, first);
        memcpy(s->ring, bytes + first, n - first);
        s->write_index = (s->write_index + n) % s->ring_size;
        s->bytes_stored += n;
        bytes += n;
        count -= n;
    }
    return 0;
}

void mal_set_pts(mal_state *s, double pts)
{
    if (s->pts_write_ptr == s->pts_current_ptr) {
        TRACE(s, MSG_AUDIO_PTS, "discarding pts = %.0f, s->pts_write_ptr = %lu, s->pts_current_ptr = %lu", pts,
              0ul, 0ul);
        return;
    }
    *s->pts_write_ptr = {pts, s->write_index, s->bytes_stored};
    TRACE(s, MSG_AUDIO_PTS, "new pts[%d] = %6.4f, offset = %d", 0, pts, int(s->write_index));
    if (!s->pts_current_ptr)
        s->pts_current_ptr = s->pts_write_ptr;
    s->pts_write_ptr = &s->pts_entry; // one slot: the next store wraps back to it
}

void mal_flush_pts_fifo(mal_state *s)
{
    TRACE(s, MSG_GENERAL, "flushing pts fifo");
    empty_pts_slot(s);
}

void mal_close(mal_state *s)
{
    empty_pts_slot(s);
    if (s->device_open) {
        TRACE(s, MSG_GENERAL, "closing audio device");
        s->driver_ops->mad_close(s->driver);
        TRACE(s, MSG_GENERAL, "audio device closed");
        s->device_open = 0;
    }
}

void mal_flush_buffer(mal_state *s)
{
    TRACE(s, MSG_GENERAL, "flushing buffer data");
    s->write_index = 1;
    s->read_index = 0;
    s->header_parsed = 0;
    s->snapshot_valid = 0;
    s->pcm_buffer = nullptr;
    s->bytes_stored = 0;
    s->forced_restart = 0;
    start_resync(s, MAL_RESYNC_NONE, 0, 0);
    restart_reader(s);
    s->info.layer = 0;
    s->sampling_index = 0;
    s->bitrate_index = 0;
    s->format.channels = 0;
    mal_close(s);
}

int mal_set_volume(mal_state *s, double volume)
{
    s->volume = volume;
    return s->driver_ops->mad_set_volume(s->driver, volume, s->balance >= 0 ? s->balance : 0.5, s->control);
}

int mal_set_balance(mal_state *s, double balance)
{
    s->balance = balance;
    if (s->volume >= 0)
        return s->driver_ops->mad_set_volume(s->driver, s->volume, balance, s->control);
    return 0;
}

void mal_get_volume_and_balance(mal_state *s, double *volume, double *balance)
{
    double v = -1.0, b = -1.0;
    if (s->driver_ops->mad_get_volume_and_balance(s->driver, &v, &b, s->control) == 0) {
        if (v >= 0)
            s->volume = v;
        if (b >= 0)
            s->balance = b;
    }
    *volume = s->volume;
    *balance = s->balance;
}

void mal_set_controls(mal_state *s, uint32_t control)
{
    if (!(s->caps & 1))
        return;
    s->control = control;
    s->volume = s->balance = -1.0;
}

void mal_set_channels(mal_state *s, uint32_t request) { s->channel_request = request; }

void mal_swap_channels(mal_state *s, uint32_t on)
{
    s->swap = on;
    if (s->format.channels == 2) {
        s->synth[0].out_index = on ? 1 : 0;
        s->synth[1].out_index = on ? 0 : 1;
    }
}

void mal_set_quality(mal_state *s, uint32_t quality)
{
    if (quality > 5 || quality == s->quality)
        return;
    s->quality = quality;
    mal_close(s);
}

uint32_t mal_get_device_caps(const mal_state *s) { return s->caps; }

int mal_get_ports_available(mal_state *s, uint32_t *ports)
{
    return s->driver_ops->mad_get_ports_available(s->driver, ports);
}

int mal_get_ports_selected(mal_state *s, uint32_t *ports)
{
    return s->driver_ops->mad_get_ports_selected(s->driver, ports);
}

int mal_set_ports_selected(mal_state *s, uint32_t ports)
{
    return s->driver_ops->mad_set_ports_selected(s->driver, ports);
}

double mal_get_delay(mal_state *s)
{
    if (s->delay > 0)
        return s->delay;
    if (s->delay < 0)
        return -1.0;
    return s->driver_ops->mad_get_delay(s->driver);
}

uint32_t mal_byte_pos(mal_state *s) { return bits_byte_position(&s->reader); }

void mal_set_trace(mal_state *, int) {}

mal_header_info *mal_public(mal_state *s) { return &s->info; }
