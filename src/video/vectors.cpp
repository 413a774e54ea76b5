// Motion vectors.
#include "video/vectors.h"

#include "runtime/huf.h"
#include "video/fault.h"

namespace {

// |motion_code| 1..16 without the sign bit; the last two fill the rest of the code space after
// a leading 0 (the one-bit code "1", motion code 0, is tested before the look-up).
huf_entry mc_entries[] = {
    {"01", 0, 0},         {"001", 0, 0},        {"0001", 0, 0},       {"000011", 0, 0},
    {"0000101", 0, 0},    {"0000100", 0, 0},    {"0000011", 0, 0},    {"000001011", 0, 0},
    {"000001010", 0, 0},  {"000001001", 0, 0},  {"0000010001", 0, 0}, {"0000010000", 0, 0},
    {"0000001111", 0, 0}, {"0000001110", 0, 0}, {"0000001101", 0, 0}, {"0000001100", 0, 0},
    {"00000010", 0, 0},   {"0000000", 0, 0},
};
huf_table mc_table = {sizeof mc_entries / sizeof mc_entries[0], mc_entries, 0, nullptr};

constexpr uint32_t MC_LAST_LEGAL = 15;

// One component with predictor p, for f = 1 << r_size.
int32_t decode_component(Z *z, int32_t p, int32_t f, uint32_t r_size)
{
    bits *b = &z->video_bits;
    if (bits_peek_short(b, 1)) {
        bits_fseek_short(b, 1);
        return p;
    }
    uint32_t i = _huf_read_fast(b, &mc_table);
    if (i > MC_LAST_LEGAL) {
        VIDEO_WARN(z, "illegal horizontal motion vector vlc");
        video_fault_raise(FAULT_MOTION_VECTOR_VLC);
    }
    int32_t code = bits_read_1(b) ? -int32_t(i + 1) : int32_t(i + 1);
    int32_t r = f == 1 ? 0 : int32_t(bits_read_short(b, r_size));
    if (p < -16 * f || p > 16 * f - 1)
        VIDEO_WARN(z, "PMV coordinate out of range");
    int32_t delta;
    if (f == 1)
        delta = code;
    else if (code > 0)
        delta = (code - 1) * f + r + 1;
    else
        delta = (code + 1) * f - r - 1;
    int32_t v = p + delta;
    if (v > 16 * f - 1)
        v -= 32 * f;
    else if (v < -16 * f)
        v += 32 * f;
    return v;
}

} // namespace

int init_mc_codes()
{
    return huf_init(&mc_table);
}

void decode_frame_vector(Z *z, int d)
{
    // The picture header lets only f_code 1..7 reach a slice; nothing else may size a shift.
    uint32_t r_size = z->f_code[d][0] - 1;
    if (r_size > 6) {
        VIDEO_WARN(z, "illegal f_code: %u", unsigned(z->f_code[d][0]));
        video_fault_raise(FAULT_PICTURE_TYPE);
    }
    int32_t f = int32_t(z->motion_f[d][0]);
    int32_t *mv = z->motion_vector[d];
    mv[1] = decode_component(z, z->pmv[d][1], f, r_size);
    mv[0] = decode_component(z, z->pmv[d][0], f, r_size);
    z->pmv[d][0] = mv[0];
    z->pmv[d][1] = mv[1];
}
