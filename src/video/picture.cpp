// Picture header and the reference frames.
#include "video/picture.h"

#include "display/disp.h"
#include "player/start.h"
#include "video/fault.h"
#include "video/invquant.h"
#include "video/start_code.h"

namespace {

// The stamps of the systems packet that holds the picture start code; an invalid stamp when
// the packet's stamps belong to a later picture.
time_stamp match_time_stamps(Z *z)
{
    // Both stamps start out invalid, so a picture without its own does not inherit those of the
    // one before.
    time_stamp pts{};
    z->picture_dts.valid = 0;
    if (!z->systems_parsing || !z->video_pts_to_match.valid)
        return pts;
    const bits &b = z->video_bits;
    // The cursor runs ahead of the decoder by the whole bytes still in the bit buffer. With the
    // cursor 12 bytes in and 24 valid bits, 12 - 3 = 9 bytes are consumed.
    long consumed = long(b.cursor - b.start) - long(b.valid / 8);
    MSG_LOG(&z->msg, MSG_AUDIO_PTS, MSG_LEVEL_PLAIN, "z->video_pts_to_match = %6.4f", z->video_pts_to_match.value);
    // A start code is four bytes long. With three or fewer consumed it began before this data, so
    // the stamps stay pending for a later picture.
    if (consumed <= 3)
        return pts;
    pts = z->video_pts_to_match;
    if (z->video_dts_to_match.valid) {
        MSG_LOG(&z->msg, MSG_AUDIO_PTS, MSG_LEVEL_PLAIN, "z->video_dts_to_match = %6.4f",
                z->video_dts_to_match.value);
        z->picture_dts = z->video_dts_to_match;
        z->video_dts_to_match.valid = 0;
    } else {
        // A packet with only a PTS means that decoding and presentation time are the same.
        z->picture_dts = pts;
    }
    MSG_LOG(&z->msg, MSG_AUDIO_PTS, MSG_LEVEL_PLAIN, "matched video PTS: z->picture_dts = %6.4f", z->picture_dts.value);
    // Each stamp is used once; later pictures of the packet have theirs extrapolated.
    z->video_pts_to_match.valid = 0;
    return pts;
}

// picture_coding_type as coded; a D picture holds only DC coefficients.
constexpr uint32_t CODING_TYPE_I = 1, CODING_TYPE_P = 2, CODING_TYPE_B = 3, CODING_TYPE_D = 4;

// picture_coding_type into picture_type; a bad or misplaced type is fault 10.
void set_picture_type(Z *z, uint32_t coding_type)
{
    z->d_picture = 0;
    switch (coding_type) {
    case CODING_TYPE_I: z->picture_type = PICTURE_TYPE_I; return;
    case CODING_TYPE_P: z->picture_type = PICTURE_TYPE_P; return;
    case CODING_TYPE_B: z->picture_type = PICTURE_TYPE_B; return;
    case CODING_TYPE_D:
        if (z->first_picture) {
            z->picture_type = PICTURE_TYPE_I;
            z->d_picture = 1;
            return;
        }
        VIDEO_WARN(z, "d-picture not allowed here");
        video_fault_raise(FAULT_PICTURE_TYPE);
    default: VIDEO_WARN(z, "illegal picture_coding_type"); video_fault_raise(FAULT_PICTURE_TYPE);
    }
}

// Releases what the previous picture no longer needs and takes a frame for the new one.
void rotate_references(Z *z)
{
    if (yuv_image *prev = z->cur_frame) {
        if (prev->picture_info.type == PICTURE_TYPE_B) {
            disp_unlink_yuv_frame(z, prev);
        } else {
            if (z->bwd_frame)
                disp_unlink_yuv_frame(z, z->bwd_frame);
            z->bwd_frame = prev;
        }
        z->cur_frame = nullptr;
    }
    z->cur_frame = disp_get_yuv_frame(z);
    if (!z->cur_frame) {
        if (z->must_terminate)
            skplay_exit(z, 1);
        SK_INTERNAL_ERROR(); // the decoder holds at most three of the six frames
    }
    // For decoding order I0 P3 B1 P6: at P3, I0 moves on to fwd_frame; at B1, P3 becomes bwd_frame
    // and both references stay; at P6, I0 is released and P3 becomes fwd_frame.
    if (z->bwd_frame && z->bwd_frame->decoded && z->picture_type != PICTURE_TYPE_B) {
        if (z->fwd_frame)
            disp_unlink_yuv_frame(z, z->fwd_frame);
        z->fwd_frame = z->bwd_frame;
        z->bwd_frame = nullptr;
    }
}

// Gives the picture that is shown next in display order its number and time stamp.
void number_for_display(Z *z, uint32_t base, time_stamp pts)
{
    uint32_t number = base + 1;
    yuv_image *f = (z->picture_type == PICTURE_TYPE_B || !z->fwd_frame) ? z->cur_frame : z->fwd_frame;
    picture_info &info = f->picture_info;
    info.display_number = number;
    z->picture_count = number;
    if (pts.valid) {
        info.has_pts = 1;
        info.pts = pts.value;
        z->last_pts = pts;
        z->last_pts_display_number = number;
    } else if (z->last_pts.valid) {
        info.has_pts = 1;
        // Extrapolates from the last stamped picture: stamp 2.0 at number 10 and a period of 0.04
        // give number 13 the time 2.12. The unsigned difference stays right when the numbers wrap.
        info.pts = z->last_pts.value + double(uint32_t(number - z->last_pts_display_number)) * z->frame_period;
    } else {
        info.has_pts = 0;
    }
}

// f_code of one direction; 0 is forbidden and would leave no vector range.
void read_vector_range(Z *z, int d, uint32_t *full_pel_out, uint32_t *f_h, uint32_t *f_v)
{
    bits *b = &z->video_bits;
    z->full_pel[d] = bits_read_1(b);
    uint32_t f_code = bits_read_short(b, 3);
    if (f_code == 0) {
        VIDEO_WARN(z, "illegal %s_f_code: 0", d == 0 ? "forward" : "backward");
        video_fault_raise(FAULT_PICTURE_TYPE);
    }
    z->f_code[d][0] = z->f_code[d][1] = f_code;
    // The scale of the vector codes is a power of two: f_code 1 gives 1, 3 gives 4 and 7 gives 64.
    z->motion_f[d][0] = z->motion_f[d][1] = 1u << (f_code - 1);
    *full_pel_out = z->full_pel[d];
    *f_h = *f_v = f_code;
}

} // namespace

void decode_picture_header(Z *z)
{
    bits *b = &z->video_bits;
    // Has to come before any header bits are read, as it judges by how much of the data is
    // consumed.
    time_stamp pts = match_time_stamps(z);
    uint32_t temporal_reference = bits_read_short(b, 10);
    set_picture_type(z, bits_read_short(b, 3));

    // The number of the picture shown last: the previous picture if it was a B, else the forward
    // reference. Taken before rotate_references, which releases or moves these frames.
    uint32_t base = 0;
    if (z->cur_frame && z->cur_frame->picture_info.type == PICTURE_TYPE_B)
        base = z->cur_frame->picture_info.display_number;
    else if (z->fwd_frame)
        base = z->fwd_frame->picture_info.display_number;
    rotate_references(z);

    yuv_image *f = z->cur_frame;
    f->decoded = 0;
    // The frame still carries the data of its last use. Clear it before number_for_display, which
    // may write to this same frame.
    f->picture_info = picture_info{};
    f->picture_info.type = uint32_t(z->picture_type);
    f->picture_info.temporal_reference = temporal_reference;
    z->picture_type_count[z->picture_type]++;
    if (z->display_ready)
        number_for_display(z, base, pts);

    z->vbv_delay = bits_read_short(b, 16);
    // In 90 kHz ticks, so 45000 is 0.5 seconds; 0xffff means no delay is given and is stored as
    // -1.
    f->picture_info.vbv_delay = z->vbv_delay == 0xffff ? -1.0 : z->vbv_delay / 90000.0;
    picture_info &info = f->picture_info;
    if (z->picture_type == PICTURE_TYPE_P || z->picture_type == PICTURE_TYPE_B)
        read_vector_range(z, 0, &info.full_pel_forward_vector, &info.forward_f_code_h, &info.forward_f_code_v);
    if (z->picture_type == PICTURE_TYPE_B)
        read_vector_range(z, 1, &info.full_pel_backward_vector, &info.backward_f_code_h, &info.backward_f_code_v);
    // Each 1 bit announces one more byte of extra information, and a 0 bit ends the list.
    while (bits_read_1(b))
        VIDEO_WARN(z, "illegal extra_information_picture: %d (ignored)", int(bits_read_short(b, 8)));

    find_next_start_code(z, 1);
    if (z->image_type != D_YUVI)
        z->image_type = D_YUV;
    z->scan_table = scan_for_idct(z);
    z->mb_addr = 0;
    z->mb_row_pixel = z->mb_col_pixel = 0;
    z->slice_number = 0;
}
