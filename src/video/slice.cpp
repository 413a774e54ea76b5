// Slices and macroblock addresses.
#include "video/slice.h"

#include <cstring>

#include "runtime/huf.h"
#include "runtime/yuv.h"
#include "video/fault.h"
#include "video/mb.h"
#include "video/start_code.h"

namespace {

// Row numbers in mba_entries, not increments: row i stands for increment i + 1 up to row 32, and
// the rows above MBA_ESCAPE are illegal codes. Inserting or moving a row breaks these constants.
constexpr uint32_t MBA_STUFFING = 33, MBA_ESCAPE = 34;
// Beyond any picture: larger increments fail at the picture's end just the same.
constexpr uint32_t MBA_SATURATION = 1u << 24;

huf_entry mba_entries[] = {
    {"1", 0, 0},           {"011", 0, 0},         {"010", 0, 0},         {"0011", 0, 0},
    {"0010", 0, 0},        {"00011", 0, 0},       {"00010", 0, 0},       {"0000111", 0, 0},
    {"0000110", 0, 0},     {"00001011", 0, 0},    {"00001010", 0, 0},    {"00001001", 0, 0},
    {"00001000", 0, 0},    {"00000111", 0, 0},    {"00000110", 0, 0},    {"0000010111", 0, 0},
    {"0000010110", 0, 0},  {"0000010101", 0, 0},  {"0000010100", 0, 0},  {"0000010011", 0, 0},
    {"0000010010", 0, 0},  {"00000100011", 0, 0}, {"00000100010", 0, 0}, {"00000100001", 0, 0},
    {"00000100000", 0, 0}, {"00000011111", 0, 0}, {"00000011110", 0, 0}, {"00000011101", 0, 0},
    {"00000011100", 0, 0}, {"00000011011", 0, 0}, {"00000011010", 0, 0}, {"00000011001", 0, 0},
    {"00000011000", 0, 0}, // increment 33
    {"00000001111", 0, 0}, // macroblock_stuffing
    {"00000001000", 0, 0}, // macroblock_escape
    // The rest of the code space: illegal increments.
    {"00000001001", 0, 0}, {"00000001110", 0, 0}, {"0000000110", 0, 0}, {"0000000101", 0, 0},
    {"00000000", 0, 0},    {"00000010", 0, 0},
};
huf_table mba_table = {sizeof mba_entries / sizeof mba_entries[0], mba_entries, 0, nullptr};

// An increment other than 1, escapes and stuffing included.
[[gnu::noinline]] int32_t read_longer_mba(Z *z)
{
    bits *b = &z->video_bits;
    // Starts at 1 because rows count from 0. An escape followed by "011" (row 1) gives 1 + 33 + 1
    // = 35.
    uint32_t increment = 1;
    bool escaped = false;
    for (;;) {
        uint32_t i = _huf_read_fast(b, &mba_table);
        if (i == MBA_STUFFING && !escaped)
            continue;
        if (i == MBA_ESCAPE) {
            escaped = true;
            // Escapes are still consumed once the sum is large, but no longer added, so a long run
            // of them cannot overflow the result.
            if (increment < MBA_SATURATION)
                increment += 33;
            continue;
        }
        if (i > MBA_ESCAPE) {
            VIDEO_WARN(z, "illegal mba vlc");
            video_fault_raise(FAULT_MBA_VLC);
        }
        return int32_t(increment + i);
    }
}

// macroblock_address_increment: most often 1, its one-bit code tested here.
inline int32_t read_mba(Z *z)
{
    bits *b = &z->video_bits;
    if (bits_peek_short(b, 1)) {
        bits_fseek_short(b, 1);
        return 1;
    }
    return read_longer_mba(z);
}

// Keeps the pixel position in step with mb_addr, which the callers increment themselves. With 22
// macroblocks per row, column 336 is followed by column 0 of the next row, 16 lines down.
void advance_mb_position(Z *z)
{
    z->mb_col_pixel += 16;
    if (z->mb_col_pixel >= 16 * z->mb_width) {
        z->mb_col_pixel = 0;
        z->mb_row_pixel += 16;
    }
}

// Header of the slice in start_code, up to and including its first address increment;
// returns the address of its first macroblock.
int32_t read_slice_header(Z *z)
{
    bits *b = &z->video_bits;
    // A slice's start code is its row counted from 1. do_slices only comes here with codes from
    // 0x01 to 0xaf, so the subtraction of 1 below cannot wrap.
    uint32_t vertical_position = z->start_code;
    if (vertical_position > z->mb_height) {
        VIDEO_WARN(z, "illegal slice vertical position");
        video_fault_raise(FAULT_SLICE_VERTICAL_POSITION);
    }
    uint32_t q = bits_read_short(b, 5);
    if (q == 0) {
        VIDEO_WARN(z, "illegal MQUANT value: %d", int(q));
        video_fault_raise(FAULT_MQUANT);
    }
    z->quantizer_scale = q;
    // Each 1 bit announces one more byte of extra information, and a 0 bit ends the list. The byte
    // is consumed by the read inside the warning's arguments, so dropping that warning would lose
    // the place in the stream.
    while (bits_read_1(b)) {
        VIDEO_WARN(z, "illegal extra_bit_slice: 1");
        VIDEO_WARN(z, "extra_information_slice = %d (ignored)", int(bits_read_short(b, 8)));
    }
    // With 22 macroblocks per row, slice 3 with a first increment of 1 starts at 2 * 22 + 1 - 1 =
    // 44. A larger increment starts further on.
    return int32_t((vertical_position - 1) * z->mb_width) + read_mba(z) - 1;
}

// The macroblocks of one slice, from its first coded one to the start code that ends it.
void decode_slice_macroblocks(Z *z)
{
    for (;;) {
        while (z->mb_address_increment > 0) {
            // Checked for each macroblock rather than once per increment, since a large increment
            // may cross the picture's end halfway. It must come before decode_mb, which would
            // otherwise work on a position outside the picture.
            if (uint32_t(z->mb_addr) >= z->mb_count) {
                VIDEO_WARN(z, "illegal slice structure: extends out of picture bounds");
                video_fault_raise(FAULT_SLICE_OUT_OF_PICTURE);
            }
            decode_mb(z);
            advance_mb_position(z);
            z->mb_addr++;
            // DC prediction only runs through consecutive intra macroblocks; any other kind puts
            // the predictors back to their value at a slice start.
            if (!z->mb_flags[MB_INTRA])
                z->dc_predictor[0] = z->dc_predictor[1] = z->dc_predictor[2] = 128;
            // Intra macroblocks, and those of P pictures without a motion vector, reset vector
            // prediction. In a B picture a macroblock that is neither intra nor has new vectors
            // leaves the predictors standing.
            if (!z->mb_flags[MB_MOTION] && (z->mb_flags[MB_INTRA] || z->picture_type == PICTURE_TYPE_P))
                z->pmv[0][0] = z->pmv[0][1] = z->pmv[1][0] = z->pmv[1][1] = 0;
            z->mb_address_increment--;
        }
        // No legal increment begins with 16 zero bits, as eight already select an illegal row,
        // whereas a start code's prefix does. The bits are only peeked at, so the start-code
        // search still finds them.
        if (bits_peek_short(&z->video_bits, 16) == 0)
            return;
        z->mb_address_increment = read_mba(z);
    }
}

} // namespace

// Must succeed before the first slice is decoded, because read_longer_mba looks its codes up in
// this table.
int init_mba()
{
    return huf_init(&mba_table);
}

void set_mb_position(Z *z, int32_t addr)
{
    z->mb_addr = addr;
    z->mb_row_pixel = 16 * (uint32_t(addr) / z->mb_width);
    z->mb_col_pixel = 16 * (uint32_t(addr) % z->mb_width);
}

// Cuts all prediction from earlier macroblocks, so that a slice can be decoded without the one
// before it. Concealment uses it too, as it also starts at an arbitrary place.
void reset_at_slice(Z *z)
{
    z->pmv[0][0] = z->pmv[0][1] = z->pmv[1][0] = z->pmv[1][1] = 0;
    z->dc_predictor[0] = z->dc_predictor[1] = z->dc_predictor[2] = 128;
    z->previous_mb_type = -1;
}

// Takes slices in address order, with mb_addr as the first macroblock not yet covered. A slice
// starting before it is a fault, a gap in front of a slice is concealed before decoding goes on,
// and whatever remains after the last slice is concealed at the end.
void do_slices(Z *z)
{
    while (is_slice_start_code(z->start_code)) {
        int32_t first = read_slice_header(z);
        if (first < 0 || uint32_t(first) >= z->mb_count) {
            VIDEO_WARN(z, "illegal slice structure: extends out of picture bounds");
            video_fault_raise(FAULT_SLICE_START_OUT_OF_PICTURE);
        }
        if (first < z->mb_addr) {
            VIDEO_WARN(z, "illegal slice structure: overlapping slices: new_mb_addr = %d, z->mb_addr = %d", int(first),
                       int(z->mb_addr));
            video_fault_raise(FAULT_SLICE_OVERLAP);
        }
        if (first > z->mb_addr) {
            VIDEO_WARN(z,
                       "illegal slice structure!\nslices do not cover the entire picture area: gap starts at mb_addr "
                       "%d, ends at mb_addr %d",
                       int(z->mb_addr), int(first - 1));
            conceal_up_to(z, first);
        }
        // Row and column come from the address, so an oversized first increment moves on to the
        // next row instead of past the picture's right edge.
        set_mb_position(z, first);
        // The first increment is already part of the address, so the first macroblock has to be
        // taken as a coded one, not as the end of a skipped run.
        z->mb_address_increment = 1;
        // Remembers where this slice began. If a fault leaves the loop, concealment_pending stays
        // 1 and conceal_up_to can redo the slice from here; it is cleared only once the slice and
        // the start code after it were read.
        z->concealment_mb_addr = uint32_t(z->mb_addr);
        z->concealment_pending = 1;
        z->slice_number++;
        reset_at_slice(z);
        decode_slice_macroblocks(z);
        decode_next_start_code(z);
        z->concealment_pending = 0;
    }
    if (uint32_t(z->mb_addr) < z->mb_count) {
        VIDEO_WARN(z, "illegal slice structure: last slice should include last MB of picture");
        do_error_concealment(z, z->mb_addr, int32_t(z->mb_count));
    }
}

// Writes straight into the planes and leaves mb_addr alone. Without a current frame, or with an
// empty or out-of-range span, it does nothing, so the writes stay inside the picture.
void fill_macroblocks(Z *z, int32_t first, int32_t last)
{
    yuv_image *f = z->cur_frame;
    if (!f || first < 0 || first >= last || last > int32_t(z->mb_count))
        return;
    MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "error concealment fills z->mb_addr %d to %d", int(first),
            int(last - 1));
    // The chroma planes' share of a macroblock follows from their size (4:2:0 or 4:2:2).
    const uint32_t cw = 16 * f->Cb.width / f->Y.width, ch = 16 * f->Cb.height / f->Y.height;
    for (int32_t addr = first; addr < last; addr++) {
        const uint32_t row = uint32_t(addr) / z->mb_width, col = uint32_t(addr) % z->mb_width;
        for (uint32_t y = 0; y < 16; y++)
            memset(f->Y.data + size_t(16 * row + y) * f->Y.width + 16 * col, CONCEALMENT_VALUE, 16);
        for (const yuv_plane *p : {&f->Cb, &f->Cr})
            for (uint32_t y = 0; y < ch; y++)
                memset(p->data + size_t(ch * row + y) * p->width + cw * col, CONCEALMENT_VALUE, cw);
    }
}

// With concealment disabled or no slice broken off, the macroblocks before mb_addr are kept and
// only the rest is concealed.
void conceal_up_to(Z *z, int32_t last)
{
    int32_t from = (z->concealment_pending && z->concealment_enabled) ? int32_t(z->concealment_mb_addr) : z->mb_addr;
    do_error_concealment(z, from, last);
}

// Runs the normal macroblock decoder over the span as if all of it were skipped, so that it copies
// from the references and reads no coded macroblocks. Afterwards mb_addr is last, which lets
// do_slices carry on from there. An empty span changes nothing.
void do_error_concealment(Z *z, int32_t first, int32_t last)
{
    if (first >= last)
        return;
    int32_t type = z->picture_type;
    if (type == PICTURE_TYPE_I)
        z->picture_type = PICTURE_TYPE_P;
    if (!z->fwd_frame || (z->picture_type == PICTURE_TYPE_B && !z->bwd_frame)) {
        z->picture_type = type;
        // Nothing to copy from: the macroblocks get a defined value rather than whatever the
        // frame held, since the picture is shown and predicted from all the same. Those a broken
        // slice did decode (up to mb_addr) keep their samples.
        fill_macroblocks(z, first > z->mb_addr ? first : z->mb_addr, last);
        // fill_macroblocks does not move the address, so the span is marked as covered here.
        z->mb_addr = last;
        return;
    }
    set_mb_position(z, first);
    MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "error concealment starts at z->mb_addr %d", int(first));
    reset_at_slice(z);
    // Must come after reset_at_slice, which sets previous_mb_type to -1.
    if (z->picture_type == PICTURE_TYPE_B)
        z->previous_mb_type = 1;
    // One more than the span, so that decode_mb sees an increment above 1 each time and no
    // macroblock counts as coded. For 5 up to 8 it is called with 4, 3 and 2, and the loop stops
    // at 1.
    z->mb_address_increment = last - first + 1;
    while (z->mb_address_increment > 1) {
        decode_mb(z);
        advance_mb_position(z);
        z->mb_addr++;
        z->mb_address_increment--;
    }
    z->mb_addr = last;
    MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "error concealment ends at z->mb_addr %d", int(last));
    z->picture_type = type;
}
