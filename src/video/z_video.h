// The video decoder's fields of the player context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/bits.h"
#include "runtime/xtime.h"

struct yuv_image;

// What picture_type holds (and picture_info.type carries): the three kinds of picture the
// decoder handles; a D picture is decoded as an I picture. Also the index of the per-type counts.
enum picture_type_id : int32_t { PICTURE_TYPE_I = 0, PICTURE_TYPE_P = 1, PICTURE_TYPE_B = 2, PICTURE_TYPE_COUNT = 3 };

// The letter of a picture type in the traces.
constexpr char picture_type_letter(uint32_t type)
{
    return type < PICTURE_TYPE_COUNT ? "IPB"[type] : '?';
}

// Transform outputs of every block holding one small coefficient near the start of the scan:
// [quantiser scale - 1][scan position][level - 1], 64 signed bytes each.
struct z_idct_cache {
    alignas(16) int8_t idct_cache[31][26][4][64];
};
static_assert(sizeof(z_idct_cache) == 206336);

// Decode scheduling: syntax permissions, timing, counters and loop points.
struct z_decode_schedule {
    double rate_factor; // playback rate factor

    // Which start codes are acceptable at the current place of the stream.
    uint32_t end_of_sequence_allowed;
    uint32_t sequence_header_allowed;
    uint32_t gop_allowed;
    uint32_t picture_allowed;
    uint32_t slice_allowed;
    uint32_t user_data_allowed;

    // Timing; all times are wall-clock seconds.
    uint32_t sync_active; // sync_on set and playing when this picture's decision was made
    double decode_time;
    double decision_time, decision_time_copy;
    double rate_start_time;
    double sync_base_time;
    uint32_t sync_base_count;
    time_stamp picture_dts; // coded decoding time stamp of the current picture
    double frame_period;    // 1 / effective_rate
    double decode_delay[PICTURE_TYPE_COUNT]; // per picture type; at most 0.2
    double display_delay;
    uint32_t displayed_count;       // pictures shown since the sync point
    uint32_t picture_type_count[PICTURE_TYPE_COUNT]; // picture headers read since the sync point, per type
    double measured_rate;
    double effective_rate; // picture_rate x rate_factor
    double usleep_overhead;
    uint32_t skipped_count;      // pictures dropped in a row
    uint32_t may_drop_reference; // a P or I picture may be dropped for lateness
    uint32_t reference_lost;     // a reference picture was dropped; cleared by a decoded I picture

    uint32_t loop_start_pos; // byte position looped to
    uint32_t loop_end_point; // byte position that ends a pass, 0 none
};

// The video decoder's bit reader.
struct z_video_bits {
    bits video_bits;
};

// Where one block of a macroblock lies.
struct block_layout_entry {
    uint32_t row;    // 0 or 8
    uint32_t column; // 0 or 8
    uint8_t plane;   // 0 Y, 1 Cb, 2 Cr
    uint32_t halve_x, halve_y;
};

// The last group-of-pictures header; also the payload of the GOP-info notification.
struct gop_info {
    uint32_t drop_frame_flag;
    uint32_t time_code_hours, time_code_minutes, time_code_seconds, time_code_pictures;
    uint32_t closed_gop;
    uint32_t broken_link;
};
static_assert(sizeof(gop_info) == 28);

// An inverse-transform implementation. Coefficients are 64 i16 in natural order,
// outputs 64 i8 row-major at half the pixel scale.
struct idct_ops {
    void *(*init)();
    void (*release)(void *context);
    // Rows after last / 8 are taken as zero.
    int8_t *(*transform)(void *context, int16_t *coefficients, int8_t *output, uint32_t last);
    int8_t *(*transform_full)(void *context, int16_t *coefficients, int8_t *output);
    // Writes its output over the start of the coefficients and returns them.
    int8_t *(*transform_dc)(void *context, int16_t *coefficients, int8_t *output);
    uint32_t transposed_input; // the decoders then scan with Zigzag_transposed
};

struct Z;

// The motion-compensated prediction operations, reached through a table so that another set
// (or a test's recorder) can stand in for the built-in one.
struct prediction_ops {
    // P pictures: forward prediction from fwd_frame (direction is always 0).
    void (*predicted)(Z *z, int direction);
    // B pictures, one reference: 0 forward (fwd_frame), 1 backward (bwd_frame).
    void (*b_predicted)(Z *z, int direction);
    // B pictures, both references.
    void (*interpolated)(Z *z);
};

// The block kernels under the prediction operations: one 8 x 8 block of samples predicted from
// s (or from f and b), with the residual r added when the block is coded, written to d; every
// line is stride bytes on from the one before. Flags index hy * 2 + hx (half-pel down, right).
// The luma kernels predict the four luma blocks of a macroblock at d, with the residuals
// r[0..3] of the blocks that the coded block pattern marks coded (bits 0x20 >> block).
using mc_single_kernel = void (*)(uint8_t *d, const uint8_t *s, size_t stride, const int8_t *r);
using mc_double_kernel = void (*)(uint8_t *d, const uint8_t *f, const uint8_t *b, size_t stride, const int8_t *r);
using mc_luma_kernel = void (*)(uint8_t *d, const uint8_t *s, size_t stride, int8_t *const *r, uint32_t pattern);
using mc_luma_double_kernel = void (*)(uint8_t *d, const uint8_t *f, const uint8_t *b, size_t stride,
                                       int8_t *const *r, uint32_t pattern);
// The chroma kernels predict both chroma blocks of a macroblock, Cb at cb from sb (or fb and
// bb), Cr at cr from sr (or fr and br), with the residuals r[4] and r[5] of the blocks the
// pattern marks coded.
using mc_chroma_kernel = void (*)(uint8_t *cb, uint8_t *cr, const uint8_t *sb, const uint8_t *sr, size_t stride,
                                  int8_t *const *r, uint32_t pattern);
using mc_chroma_double_kernel = void (*)(uint8_t *cb, uint8_t *cr, const uint8_t *fb, const uint8_t *fr,
                                         const uint8_t *bb, const uint8_t *br, size_t stride, int8_t *const *r,
                                         uint32_t pattern);
struct mc_ops {
    mc_single_kernel single[2][2][4];        // [rounded average][coded][flags]
    mc_double_kernel bidirectional[2][4][4]; // [coded][forward flags][backward flags]
    mc_luma_kernel luma[2][4];               // [rounded average in uncoded blocks][flags]
    mc_luma_double_kernel luma_bidirectional[4][4]; // [forward flags][backward flags]
    mc_chroma_kernel chroma[2][4];                  // [rounded average in uncoded blocks][flags]
    mc_chroma_double_kernel chroma_bidirectional[4][4]; // [forward flags][backward flags]
};

// Flags of the current macroblock, in their order in mb_flags.
enum mb_flag : uint32_t { MB_MOTION = 0, MB_PATTERN, MB_QUANT, MB_INTRA, MB_FORWARD, MB_BACKWARD };

// The video decoder: back-up search, concealment, sequence, GOP and picture state,
// reference frames, matrices, macroblock and block state, the transform.
struct z_video_decoder {
    // Back-up search for a last picture at the end of the stream.
    uint32_t backup_active;
    uint32_t backup_distance;
    uint32_t backup_position;
    uint32_t backup_done; // a search was begun since the stream was opened or repositioned

    uint32_t start_code;    // low byte of the last start code found
    int32_t restart_fault;  // fault caught at the loop's restart point, recovered from next
    uint32_t first_picture; // no picture decoded since the last restart

    // Concealment of an unfinished picture.
    uint32_t concealment_pending;
    uint32_t concealment_enabled;
    uint32_t concealment_mb_addr;

    // Sequence.
    uint32_t horizontal_size, vertical_size;
    uint32_t pel_aspect_code;
    uint32_t picture_rate_code;
    uint32_t bit_rate_code;
    uint32_t bit_rate; // bits per second, 0 variable
    uint32_t vbv_buffer_size;
    uint32_t constrained_parameters_flag;
    double picture_rate;
    uint32_t padded_width, padded_height;
    uint32_t mb_width, mb_height, mb_count;
    block_layout_entry block_layout[6];
    uint16_t intra_matrix[64], non_intra_matrix[64]; // natural order
    uint32_t intra_matrix_loaded, non_intra_matrix_loaded;
    // [0 intra, 1 non-intra][quantiser scale][natural index]: factor, values of levels 1 and 2.
    uint16_t scaled_matrices[2][32][64][3];
    // [0 intra, 1 non-intra][quantiser scale][level slot][natural index]: the signed values of
    // the levels +1..+6 (slots 0..5) and -1..-6 (slots 6..11), which the short codes give.
    alignas(16) int16_t level_values[2][32][12][64];
    uint32_t sequence_already_initialized;
    uint32_t image_type;
    uint32_t pel_aspect_mode; // 0 square pels, 1 as coded, 2 free

    // Group of pictures.
    struct gop_info gop_info;
    uint32_t gop_info_always;
    uint32_t gop_info_pending;
    uint32_t closed_gop;
    uint32_t broken_link;
    uint32_t broken_link_hold;

    // Picture.
    int32_t picture_type; // picture_type_id
    // The current picture's header was accepted and its slices are still to come: cleared at
    // every picture header until it is accepted, and once the picture is decoded or dropped.
    uint32_t picture_accepted;
    uint32_t d_picture;
    uint32_t vbv_delay;
    uint32_t full_pel[2];
    uint32_t f_code[2][2];   // forward, backward: horizontal, vertical
    uint32_t motion_f[2][2]; // 1 << (f_code - 1)
    yuv_image *fwd_frame, *bwd_frame, *cur_frame;
    uint32_t picture_count; // display number of the last numbered picture
    time_stamp last_pts;
    uint32_t last_pts_display_number;
    const uint32_t *scan_table;

    // Slice and macroblock.
    int32_t mb_addr;
    uint32_t mb_row_pixel, mb_col_pixel;
    int32_t mb_address_increment;
    uint32_t quantizer_scale;
    uint32_t slice_number;
    int32_t pmv[2][2];
    int32_t dc_predictor[3];
    int32_t previous_mb_type;
    uint32_t mb_type;
    uint32_t mb_flags[6];
    uint32_t coded_block_pattern;
    int32_t motion_vector[2][2];

    // Blocks.
    alignas(16) int16_t coefficients[6][64];
    alignas(16) int8_t idct_output[6][64];
    int8_t *block_data[6];
    uint32_t block_dc_only[6];

    // The transform in use.
    idct_ops idct_routines;
    void *idct_context;
    // The prediction in use, and the block kernels under it.
    prediction_ops prediction_routines;
    mc_ops mc_routines;
};
