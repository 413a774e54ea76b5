// Macroblock header and the hand-over of its blocks.
#include "video/mb.h"

#include "runtime/huf.h"
#include "skplay/state_api.h"
#include "video/block.h"
#include "video/do_block.h"
#include "video/fault.h"
#include "video/vectors.h"

namespace {

// Decodes one macroblock at a time from video_bits: its type, then the quantiser scale, vectors
// and coded block pattern that the type calls for, then its blocks. decode_mb drives this, and
// set_flags turns the type into mb_flags, which steer the later steps. Intra macroblocks end with
// their reconstruction, the others with a motion-compensated prediction. The Huffman tables here
// are shared by all decoding, so init_mbtypes and init_cbp have to succeed before the first
// macroblock. previous_mb_type carries the last B type over to a skipped macroblock.
huf_entry i_type_entries[] = {{"1", 0, 0}, {"01", 0, 0}, {"00", 0, 0}};
// Entry i stands for type i + 1. The last code, 000000, is no type: it only completes the prefix
// code, so index 7 is refused when read.
huf_entry p_type_entries[] = {{"1", 0, 0},     {"001", 0, 0},   {"00010", 0, 0},  {"01", 0, 0},
                              {"00011", 0, 0}, {"00001", 0, 0}, {"000001", 0, 0}, {"000000", 0, 0}};
// Numbered like the P types, entry i being type i + 1; here index 11 is the filler.
huf_entry b_type_entries[] = {{"10", 0, 0},     {"11", 0, 0},     {"010", 0, 0},    {"011", 0, 0},
                              {"0010", 0, 0},   {"0011", 0, 0},   {"00011", 0, 0},  {"00010", 0, 0},
                              {"000010", 0, 0}, {"000011", 0, 0}, {"000001", 0, 0}, {"000000", 0, 0}};
huf_table I_mb_type_huf = {3, i_type_entries, 0, nullptr};
huf_table P_mb_type_huf = {8, p_type_entries, 0, nullptr};
huf_table B_mb_type_huf = {12, b_type_entries, 0, nullptr};

// Entry i: the code of pattern i + 1; the last entry fills the code space and is refused.
huf_entry cbp_entries[] = {
    {"01011", 0, 0},    {"01001", 0, 0},    {"001101", 0, 0},   {"1101", 0, 0},     {"0010111", 0, 0},
    {"0010011", 0, 0},  {"00011111", 0, 0}, {"1100", 0, 0},     {"0010110", 0, 0},  {"0010010", 0, 0},
    {"00011110", 0, 0}, {"10011", 0, 0},    {"00011011", 0, 0}, {"00010111", 0, 0}, {"00010011", 0, 0},
    {"1011", 0, 0},     {"0010101", 0, 0},  {"0010001", 0, 0},  {"00011101", 0, 0}, {"10001", 0, 0},
    {"00011001", 0, 0}, {"00010101", 0, 0}, {"00010001", 0, 0}, {"001111", 0, 0},   {"00001111", 0, 0},
    {"00001101", 0, 0}, {"000000011", 0, 0}, {"01111", 0, 0},   {"00001011", 0, 0}, {"00000111", 0, 0},
    {"000000111", 0, 0}, {"1010", 0, 0},    {"0010100", 0, 0},  {"0010000", 0, 0},  {"00011100", 0, 0},
    {"001110", 0, 0},   {"00001110", 0, 0}, {"00001100", 0, 0}, {"000000010", 0, 0}, {"10000", 0, 0},
    {"00011000", 0, 0}, {"00010100", 0, 0}, {"00010000", 0, 0}, {"01110", 0, 0},    {"00001010", 0, 0},
    {"00000110", 0, 0}, {"000000110", 0, 0}, {"10010", 0, 0},   {"00011010", 0, 0}, {"00010110", 0, 0},
    {"00010010", 0, 0}, {"01101", 0, 0},    {"00001001", 0, 0}, {"00000101", 0, 0}, {"000000101", 0, 0},
    {"01100", 0, 0},    {"00001000", 0, 0}, {"00000100", 0, 0}, {"000000100", 0, 0}, {"111", 0, 0},
    {"01010", 0, 0},    {"01000", 0, 0},    {"001100", 0, 0},   {"00000000", 0, 0},
};
huf_table cbp_table = {64, cbp_entries, 0, nullptr};
// Index 63 would give pattern 64, which does not fit the six block bits.
constexpr uint32_t CBP_REFUSED = 63;

// Flags per type number: motion vectors, pattern, quant, intra, forward, backward.
struct type_flags {
    // The tables below and decode_intra_picture_mb fill these by position, so a new order here has
    // to be made there too.
    uint8_t mv, pattern, quant, intra, fwd, bwd;
};
// P types 0 (skipped) .. 7.
constexpr type_flags P_flags[8] = {
    {0, 0, 0, 0, 1, 0}, {1, 1, 0, 0, 1, 0}, {1, 0, 0, 0, 1, 0}, {1, 1, 1, 0, 1, 0},
    {0, 1, 0, 0, 1, 0}, {0, 0, 0, 1, 0, 0}, {0, 1, 1, 0, 1, 0}, {0, 0, 1, 1, 0, 0},
};
// B types 1..11 at index 1..11; every coded non-intra type has vectors.
constexpr type_flags B_flags[12] = {
    {0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 1}, {1, 1, 0, 0, 1, 1}, {1, 0, 0, 0, 0, 1},
    {1, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0}, {1, 1, 0, 0, 1, 0}, {0, 0, 0, 1, 0, 0},
    {1, 1, 1, 0, 1, 1}, {1, 1, 1, 0, 0, 1}, {1, 1, 1, 0, 1, 0}, {0, 0, 1, 1, 0, 0},
};

// Writes all six flags, so nothing of the previous macroblock's type stays behind.
void set_flags(Z *z, const type_flags &f)
{
    z->mb_flags[MB_MOTION] = f.mv;
    z->mb_flags[MB_PATTERN] = f.pattern;
    z->mb_flags[MB_QUANT] = f.quant;
    z->mb_flags[MB_INTRA] = f.intra;
    z->mb_flags[MB_FORWARD] = f.fwd;
    z->mb_flags[MB_BACKWARD] = f.bwd;
}

// The type a skipped B macroblock takes over from the previous one.
uint32_t skipped_b_type(int32_t previous)
{
    // Keeps the prediction direction and drops pattern and quantiser: 3, 4 and 9 are backward
    // only, 5, 6 and 10 forward only, and 1, 2 and 8 use both. After type 10, for example, a
    // skipped macroblock has type 5.
    switch (previous) {
    case 3:
    case 4:
    case 9: return 3;
    case 5:
    case 6:
    case 10: return 5;
    case 7: return 7;
    case 11: return 11;
    default: return 1;
    }
}

void read_quantizer_scale(Z *z)
{
    uint32_t q = bits_read_short(&z->video_bits, 5);
    // Five bits give 0..31, and 0 is forbidden, so a valid scale is 1..31.
    if (q == 0) {
        VIDEO_WARN(z, "illegal MQUANT value: %d", int(q));
        video_fault_raise(FAULT_MQUANT);
    }
    z->quantizer_scale = q;
}

void intra_blocks(Z *z)
{
    parse_blocks_intra(z);
    reconstruct_intra_blocks(z);
}

// The macroblock types of an I picture.
constexpr uint32_t I_MB_TYPE_INTRA = 1, I_MB_TYPE_INTRA_QUANT = 2;

// Macroblock of an I or D picture.
void decode_intra_picture_mb(Z *z)
{
    uint32_t i = _huf_read_fast(&z->video_bits, &I_mb_type_huf);
    if (i == 2)
        VIDEO_WARN(z, "illegal mb_type vlc in I-picture (ignored)");
    // Index 2, the code 00, also ends up as the quantiser type, so after the warning five bits are
    // still read as a scale.
    z->mb_type = i == 0 ? I_MB_TYPE_INTRA : I_MB_TYPE_INTRA_QUANT;
    set_flags(z, {0, 0, uint8_t(z->mb_type == I_MB_TYPE_INTRA_QUANT), 1, 0, 0});
    if (z->mb_flags[MB_QUANT])
        read_quantizer_scale(z);
    // Intra macroblocks carry no pattern in the stream: all six blocks are present.
    z->coded_block_pattern = 0x3f;
    intra_blocks(z);
    if (z->d_picture)
        bits_fseek_short(&z->video_bits, 1); // end_of_macroblock
}

// Type and flags of a macroblock of a P or B picture.
void read_predicted_type(Z *z)
{
    // A skipped macroblock has no type code, so no bits may be read for it.
    bool skipped = z->mb_address_increment > 1;
    if (z->picture_type == PICTURE_TYPE_P) {
        uint32_t type = 0;
        if (!skipped) {
            uint32_t i = _huf_read_fast(&z->video_bits, &P_mb_type_huf);
            // P_flags ends at type 7, so the type 8 that this index would give must not reach it.
            if (i == 7) {
                VIDEO_WARN(z, "illegal mb_type vlc in P-picture");
                video_fault_raise(FAULT_P_MB_TYPE);
            }
            type = i + 1;
        }
        z->mb_type = type;
        set_flags(z, P_flags[type]);
        return;
    }
    uint32_t type;
    if (skipped) {
        type = skipped_b_type(z->previous_mb_type);
        type_flags f = B_flags[type];
        // The type taken over has vectors, but a skipped macroblock has none in the stream.
        // Clearing the flag makes decode_mb use the predicted vectors instead.
        f.mv = 0;
        set_flags(z, f);
    } else {
        uint32_t i = _huf_read_fast(&z->video_bits, &B_mb_type_huf);
        if (i == 11) {
            VIDEO_WARN(z, "illegal mb_type vlc in B-picture");
            video_fault_raise(FAULT_B_MB_TYPE);
        }
        type = i + 1;
        set_flags(z, B_flags[type]);
    }
    z->mb_type = type;
    // Stored for skipped macroblocks too. In a run of them the type settles: 9 becomes 3, and 3
    // stays 3.
    z->previous_mb_type = int32_t(type);
}

// Whether the blocks of a non-intra macroblock are assembled from the IDCT cache: only in B
// pictures while playing. Mode 2 always; mode 1 leaves the macroblocks whose four luma blocks
// are all coded, which are seldom sparse, to the straight parser.
bool use_idct_cache(const Z *z)
{
    if (z->picture_type != PICTURE_TYPE_B || z->state != SKPLAY_STATE_PLAYING)
        return false;
    switch (z->cached_idct_mode) {
    case 2: return true;
    // Bits 5..2 are the luma blocks, bits 1 and 0 the chroma blocks. Pattern 0x3f goes to the
    // straight parser, 0x2b (two luma blocks missing) to the cache.
    case 1: return (z->coded_block_pattern & 0x3c) != 0x3c;
    default: return false;
    }
}

// Motion-compensated prediction of a non-intra macroblock by its prediction flags.
void predict(Z *z)
{
    // The second argument is the direction, 0 forward and 1 backward. P pictures have a forward
    // routine of their own.
    const prediction_ops &ops = z->prediction_routines;
    bool fwd = z->mb_flags[MB_FORWARD], bwd = z->mb_flags[MB_BACKWARD];
    if (fwd && bwd)
        ops.interpolated(z);
    else if (fwd && z->picture_type == PICTURE_TYPE_P)
        ops.predicted(z, 0);
    else if (fwd)
        ops.b_predicted(z, 0);
    else if (bwd)
        ops.b_predicted(z, 1);
}

} // namespace

int init_mbtypes()
{
    // Stops at the first table that fails and returns its status; the tables after it are then not
    // built.
    for (huf_table *t : {&I_mb_type_huf, &P_mb_type_huf, &B_mb_type_huf})
        if (int st = huf_init(t); st != 0)
            return st;
    return 0;
}

int init_cbp()
{
    return huf_init(&cbp_table);
}

void decode_mb(Z *z)
{
    if (z->picture_type == PICTURE_TYPE_I) {
        decode_intra_picture_mb(z);
        return;
    }
    read_predicted_type(z);
    // Scale, forward vector, backward vector and pattern follow each other in the stream, so these
    // reads must keep their order.
    if (z->mb_flags[MB_QUANT])
        read_quantizer_scale(z);

    if (z->mb_flags[MB_MOTION]) {
        if (z->mb_flags[MB_FORWARD])
            decode_frame_vector(z, 0);
        if (z->mb_flags[MB_BACKWARD])
            decode_frame_vector(z, 1);
    } else if (!z->mb_flags[MB_INTRA]) {
        // Without coded vectors a P macroblock, skipped or pattern only, is predicted from the
        // same place in the reference.
        if (z->picture_type == PICTURE_TYPE_P) {
            z->motion_vector[0][0] = z->motion_vector[0][1] = 0;
        } else {
            // Only a skipped B macroblock gets here, as the coded non-intra B types all have
            // vectors; it reuses the current predictors of both directions.
            for (int d = 0; d < 2; d++)
                for (int c = 0; c < 2; c++)
                    z->motion_vector[d][c] = z->pmv[d][c];
        }
    }

    if (z->mb_flags[MB_PATTERN]) {
        uint32_t i = _huf_read_fast(&z->video_bits, &cbp_table);
        if (i == CBP_REFUSED) {
            VIDEO_WARN(z, "illegal cbp vlc");
            video_fault_raise(FAULT_CBP);
        }
        // The code 111 is entry 59, so the pattern is 60 or 0x3c: all four luma blocks and no
        // chroma.
        z->coded_block_pattern = i + 1;
    } else {
        // Types without a pattern are either intra, with every block coded, or prediction alone.
        z->coded_block_pattern = z->mb_flags[MB_INTRA] ? 0x3f : 0;
    }

    if (z->mb_flags[MB_INTRA]) {
        intra_blocks(z);
        return;
    }
    // With pattern 0 the stream holds no block data, so neither parser may run.
    if (z->coded_block_pattern != 0) {
        if (use_idct_cache(z))
            parse_blocks(z);
        else
            parse_blocks_straight(z);
    }
    // Comes after the blocks because the prediction kernels add the residual in the same pass that
    // writes the samples.
    predict(z);
}
