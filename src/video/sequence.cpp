// Sequence header: fields and their checks, geometry, the frames and the window of a sequence.
#include "video/sequence.h"

#include <cstdlib>
#include <cstring>

#include "display/disp.h"
#include "input/seek.h"
#include "player/commands.h"
#include "player/notify.h"
#include "video/fault.h"
#include "video/invquant.h"
#include "video/start_code.h"

// Indexed by picture_rate_code - 1, so the order of the rows is the meaning of the code. The three
// fractional rates are kept as exact quotients over 1001, because the rounded text would make
// frame_period slightly wrong.
const picture_rate_entry Picture_rate_tab[8] = {
    {"23.976", 24000.0 / 1001.0}, {"24", 24.0}, {"25", 25.0}, {"29.97", 30000.0 / 1001.0},
    {"30", 30.0},                 {"50", 50.0}, {"59.94", 60000.0 / 1001.0}, {"60", 60.0},
};

// Indexed by pel_aspect_code - 1. Row 0 has to stay the square ratio, since parse_sequence_header
// replaces an illegal code by 1.
const pel_aspect_entry Pel_aspect_ratio_tab[14] = {
    {"1.0000", 1.0000}, {"0.6735", 0.6735}, {"0.7031", 0.7031}, {"0.7615", 0.7615}, {"0.8055", 0.8055},
    {"0.8437", 0.8437}, {"0.8935", 0.8935}, {"0.9157", 0.9157}, {"0.9815", 0.9815}, {"1.0255", 1.0255},
    {"1.0695", 1.0695}, {"1.0950", 1.0950}, {"1.1575", 1.1575}, {"1.2015", 1.2015},
};

namespace {

constexpr uint32_t MAX_PICTURE_SIZE = 4096;

#define NOTE(z, ...) MSG_LOG(&(z)->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, __VA_ARGS__)

// One picture dimension: 0 or more than 4096 is fault 21.
uint32_t read_size(Z *z, const char *name)
{
    uint32_t v = bits_read_short(&z->video_bits, 12);
    if (v == 0) {
        VIDEO_WARN(z, "illegal %s: 0", name);
        video_fault_raise(FAULT_PICTURE_SIZE);
    }
    if (v > MAX_PICTURE_SIZE) {
        VIDEO_WARN(z, "suspicious %s: %u (max = %u)", name, v, MAX_PICTURE_SIZE);
        video_fault_raise(FAULT_PICTURE_SIZE);
    }
    return v;
}

// Rounds up to whole macroblocks: 1080 gives (1080 + 15) / 16 = 68, hence 1088, while 720 is
// returned unchanged. The first letter of name only picks the message.
uint32_t round_up16(Z *z, uint32_t size, const char *name)
{
    if (size % 16 == 0)
        return size;
    if (name[0] == 'h')
        NOTE(z, "horizontal_size (%d) is not a multiple of 16", int(size));
    else
        NOTE(z, "vertical_size (%d) is not a multiple of %d", int(size), 16);
    return (size + 15) / 16 * 16;
}

// Appends v to a byte buffer and returns the position behind it. It copies with memcpy because the
// payload has a double at offset 20, which is not a multiple of 8, so a direct store could be
// misaligned.
template <typename T> uint8_t *put(uint8_t *p, T v)
{
    memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

// Fills the 40 bytes in the fixed order the receiver expects; moving a put shifts all fields
// behind it. It needs the values init_sequence_parameters derives and a pel_aspect_code of 1 to
// 14. The VBV size is coded in units of 2048 bytes, so 20 is sent as 40960.
void send_sequence_info(Z *z)
{
    uint8_t payload[SEQUENCE_INFO_SIZE];
    uint8_t *p = put<uint32_t>(payload, 1);
    p = put<uint32_t>(p, z->horizontal_size);
    p = put<uint32_t>(p, z->vertical_size);
    p = put<uint32_t>(p, z->bit_rate);
    p = put<uint32_t>(p, z->vbv_buffer_size * 2048);
    p = put<double>(p, z->picture_rate);
    p = put<uint32_t>(p, z->constrained_parameters_flag);
    put<double>(p, Pel_aspect_ratio_tab[z->pel_aspect_code - 1].ratio);
    a2g_send_custom(z, SKPLAY_NOTIFY_SEQUENCE_INFO, payload, sizeof payload);
}

} // namespace

// Reads the fields strictly in stream order, so no read may be moved or left out. Illegal sizes
// raise a fault, but illegal aspect and rate codes are replaced, which keeps the later table
// look-ups within bounds.
void parse_sequence_header(Z *z)
{
    bits *b = &z->video_bits;
    // Both sizes go through locals, so a fault in either one leaves the two stored sizes as they
    // were.
    uint32_t h = read_size(z, "horizontal_size");
    uint32_t v = read_size(z, "vertical_size");
    z->horizontal_size = h;
    z->vertical_size = v;
    z->pel_aspect_code = bits_read_short(b, 4);
    // The 4-bit field can also hold 0 and 15, which have no row in the table.
    if (z->pel_aspect_code == 0 || z->pel_aspect_code > 14) {
        VIDEO_WARN(z, "illegal pel_aspect_ratio: %d; assuming square pels", int(z->pel_aspect_code));
        z->pel_aspect_code = 1;
    }
    z->picture_rate_code = bits_read_short(b, 4);
    if (z->picture_rate_code == 0 || z->picture_rate_code > 8) {
        VIDEO_WARN(z, "illegal framerate_code: %d; fixed to 4 (29.97 Hz)", int(z->picture_rate_code));
        z->picture_rate_code = 4;
    }
    z->bit_rate_code = bits_read(b, 18);
    // Neither case stops decoding: init_sequence_parameters turns both codes into a bit_rate of 0,
    // which stands for variable.
    if (z->bit_rate_code == 0)
        VIDEO_WARN(z, "illegal bit_rate: 0 (assuming variable bit-rate operation)");
    else if (z->bit_rate_code == 0x3ffff)
        NOTE(z, "bit_rate indicates variable bit-rate operation");
    bits_read_1(b); // marker bit
    z->vbv_buffer_size = bits_read_short(b, 10);
    z->constrained_parameters_flag = bits_read_1(b);
}

void set_framerate_parameters(Z *z)
{
    z->picture_rate = Picture_rate_tab[z->picture_rate_code - 1].rate;
}

void init_block_layout(Z *z)
{
    static const block_layout_entry layout[6] = {
        {0, 0, 0, 0, 0}, {0, 8, 0, 0, 0}, {8, 0, 0, 0, 0}, {8, 8, 0, 0, 0}, {0, 0, 1, 1, 1}, {0, 0, 2, 1, 1},
    };
    for (int i = 0; i < 6; i++)
        z->block_layout[i] = layout[i];
}

// Derives what the header only codes. The padded sizes must come before the macroblock counts: 352
// x 240 gives 22 x 15 = 330 macroblocks. The bit rate is coded in units of 400, so code 2875 means
// 1150000 bits per second; the largest 18-bit code still fits 32 bits after the multiplication.
void init_sequence_parameters(Z *z)
{
    if (z->vbv_buffer_size == 0)
        VIDEO_WARN(z, "illegal vbv_buffer_size: 0");
    z->bit_rate = z->bit_rate_code == 0x3ffff ? 0 : z->bit_rate_code * 400;
    if (z->bit_rate_code != 0x3ffff && z->bit_rate == 0)
        VIDEO_WARN(z, "illegal bit-rate: 0");
    set_framerate_parameters(z);
    z->padded_width = round_up16(z, z->horizontal_size, "horizontal");
    z->padded_height = round_up16(z, z->vertical_size, "vertical");
    init_block_layout(z);
    z->mb_height = z->padded_height / 16;
    z->mb_width = z->padded_width / 16;
    z->mb_count = z->mb_width * z->mb_height;
    z->scan_table = scan_for_idct(z);
}

// Parses the header and then takes one of three ways: an MPEG-2 stream is refused, a repeated
// header of unchanged size returns early, and a first header or a new size builds frames, window
// and timing anew. For a new size the old sequence is first shown to its end and torn down.
void decode_sequence_header_and_extension(Z *z)
{
    // Parsing overwrites the sizes, so the old ones are kept both for undoing a failed header and
    // for detecting a change of size.
    uint32_t old_h = z->horizontal_size, old_v = z->vertical_size;
    try {
        parse_sequence_header(z);
        if (!z->sequence_already_initialized)
            z->intra_matrix_loaded = z->non_intra_matrix_loaded = 0;
        decode_quantizer_intra_inter_matrices(z);
        decode_next_start_code(z);
    } catch (const video_fault &) {
        // The frames still have the size of the sequence they were made for.
        z->horizontal_size = old_h;
        z->vertical_size = old_v;
        throw;
    }
    // An extension directly after the sequence header marks MPEG-2. The fault raised at the end of
    // this block keeps the set-up below from running on a closed stream.
    if (z->start_code == EXTENSION_START_CODE) {
        a2g_send_void(z, SKPLAY_NOTIFY_MPEG2_STREAM);
        close_stream(z);
        // Standalone the player then ends (the decode loop finds no stream).
        if (!z->remote)
            MSG_FATAL(&z->msg, "cannot play this stream: it is an MPEG-2 stream, only MPEG-1 streams are played");
        video_fault_raise(FAULT_MPEG2);
    }
    if (!z->sequence_already_initialized)
        NOTE(z, "start decoding MPEG-1 video bitstream...");
    z->matrix_coefficients = z->matrix_coefficients_env;

    if (z->sequence_already_initialized) {
        // Sequence headers may be repeated within a stream. With the same size the frames, window,
        // references and sync point stay in use.
        if (z->horizontal_size == old_h && z->vertical_size == old_v)
            return;
        // The last picture of the sequence before is shown, and the display list emptied,
        // before the frames go: none of its pictures is lost.
        show_last_picture(z);
        disp_drain(z);
        disp_free_yuv_frames(z);
        reset_after_seek(z);
        disp_destroy_window(z);
        z->sequence_already_initialized = 0;
    }

    z->sequence_already_initialized = 1;
    z->reference_lost = 1;
    set_ready(z, 0);
    init_sequence_parameters(z);

    z->image_type = D_YUV;
    // The old frames may have been freed above. Null also tells do_error_concealment that there is
    // nothing to copy from.
    z->cur_frame = z->fwd_frame = z->bwd_frame = nullptr;
    if (int st = disp_allocate_yuv_frames(z); st != 0) {
        MSG_FATAL_STATUS(&z->msg, st, "yuv_image_alloc: cannot allocate frame buffers");
        exit(1);
    }
    send_sequence_info(z);
    z->effective_rate = z->picture_rate * z->rate_factor;
    // A rate factor of 0 (the picture holds still) leaves no period to wait: never an infinity.
    z->frame_period = z->effective_rate > 0 ? 1.0 / z->effective_rate : 0.0;

    // Has to follow the setting of sequence_already_initialized, without which mode 1 would give
    // 1.0 instead of the coded ratio.
    disp_set_pel_aspect_ratio(z, pel_aspect_ratio_for_mode(z));
    disp_create_window(z);

    // Puts the address at the picture's end, so no macroblock counts as still uncovered before the
    // first picture starts.
    z->mb_addr = int32_t(z->mb_count);
    if (z->auto_seek_position != 0)
        seek_stream(z, int32_t(z->auto_seek_position));
    // The offset between actual and coded time stamps is carried across set_sync_point, so that it
    // survives the new sync point.
    time_stamp offset = z->sync_actual_pts_minus_coded_pts;
    set_sync_point(z);
    z->sync_actual_pts_minus_coded_pts = offset;
}

double pel_aspect_ratio_for_mode(const Z *z)
{
    switch (z->pel_aspect_mode) {
    case 1:
        // Before a header has been decoded the code may be 0, which would index in front of the
        // table.
        return z->sequence_already_initialized && z->pel_aspect_code >= 1 && z->pel_aspect_code <= 14
                   ? Pel_aspect_ratio_tab[z->pel_aspect_code - 1].ratio
                   : 1.0;
    case 2: return 0.0;
    default: return 1.0;
    }
}

void decode_end_of_sequence(Z *) {}

void dump_data_until_next_start_code(Z *) {}
