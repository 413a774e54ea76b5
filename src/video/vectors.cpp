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

[[gnu::cold, gnu::noinline]] void refuse_motion_code(Z *z)
{
    VIDEO_WARN(z, "illegal horizontal motion vector vlc");
    video_fault_raise(FAULT_MOTION_VECTOR_VLC);
}

[[gnu::cold, gnu::noinline]] void warn_predictor_range(Z *z)
{
    VIDEO_WARN(z, "PMV coordinate out of range");
}

// One component with predictor p, for f = 1 << r_size. The reader holds at least 16 bits, so
// the motion code, its sign and the r_size bits of its residual are taken from one look at the
// next 16 bits whenever they fit there.
int32_t decode_component(Z *z, int32_t p, int32_t f, uint32_t r_size)
{
    bits *b = &z->video_bits;
    uint32_t next = bits_peek_short(b, 16);
    if (next & 0x8000) {
        bits_fseek_short(b, 1);
        return p;
    }
    uint32_t i = huf_peek(b, &mc_table);
    if (i > MC_LAST_LEGAL)
        refuse_motion_code(z);
    uint32_t code_length = mc_entries[i].len, length = code_length + 1 + r_size, tail;
    if (length <= 16) {
        tail = uint32_t(next << (16 + code_length)) >> (31 - r_size);
        bits_fseek_short(b, length);
    } else {
        bits_fseek_short(b, code_length);
        tail = bits_read_short(b, 1 + r_size);
    }
    // |delta| = (|motion_code| - 1) f + r + 1, which is |motion_code| when f = 1 (no r).
    int32_t magnitude = int32_t(i) * f + int32_t(tail & (uint32_t(f) - 1)) + 1;
    int32_t delta = (tail >> r_size) ? -magnitude : magnitude;
    if (uint32_t(p) + uint32_t(16 * f) >= uint32_t(32 * f)) // outside -16 f .. 16 f - 1
        warn_predictor_range(z);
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
