// The decode loop.
#include "video/do_frame.h"
#include "video/start_code.h"

#include <cstring>

#include "display/disp.h"
#include "display/display.h"
#include "input/seek.h"
#include "input/systems.h"
#include "player/command_set.h"
#include "player/command_wait.h"
#include "player/commands.h"
#include "player/notify.h"
#include "player/start.h"
#include "runtime/xtime.h"
#include "skplay/state_api.h"
#include "video/clip.h"
#include "video/do_block.h"
#include "video/fault.h"
#include "video/gop.h"
#include "video/idct.h"
#include "video/mb.h"
#include "video/picture.h"
#include "video/sequence.h"
#include "video/slice.h"
#include "video/vectors.h"

namespace {

#define NOTE(z, ...) MSG_LOG(&(z)->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, __VA_ARGS__)
#define SYNC(z, ...) MSG_LOG(&(z)->msg, MSG_SYNC, MSG_LEVEL_PLAIN, __VA_ARGS__)

void set_permissions(Z *z, uint32_t on)
{
    z->gop_allowed = z->picture_allowed = z->slice_allowed = z->user_data_allowed = on;
}

// ---------------------------------------------------------------------------
// Start-code search

// Zero bytes seen in a row, and whether the prefix 00 00 01 is complete.
struct prefix_state {
    uint32_t zeros = 0;
    bool garbage = false;

    // Takes one byte; true when it completes the prefix.
    bool take(uint32_t byte)
    {
        if (byte == 0) {
            zeros++;
            return false;
        }
        if (byte == 1 && zeros >= 2)
            return true;
        zeros = 0;
        garbage = true;
        return false;
    }
};

// Searches the bytes that follow the cached ones, chunk by chunk: memchr finds each 0x01 byte,
// and the zero bytes before it (with those carried over from before) tell whether it ends a
// prefix; a non-zero byte among them is garbage.
void search_chunk(bits *b, prefix_state &s)
{
    for (;;) {
        const uint8_t *p = b->cursor, *end = b->end;
        while (p < end) {
            const auto *one = static_cast<const uint8_t *>(memchr(p, 1, size_t(end - p)));
            const uint8_t *stop = one ? one : end;
            const uint8_t *zeros = stop;
            while (zeros > p && zeros[-1] == 0)
                zeros--;
            if (zeros > p) {
                s.garbage = true;
                s.zeros = 0;
            }
            s.zeros += uint32_t(stop - zeros);
            if (!one)
                break;
            if (s.take(*one)) {
                b->cursor = one + 1;
                return;
            }
            p = one + 1;
        }
        b->cursor = end;
        _bits_next_chunk(b);
    }
}

// ---------------------------------------------------------------------------
// Picture scheduling

double rate_correction(const Z *z)
{
    if (!z->use_display_thread || z->measured_rate == 0 || z->measured_rate >= z->effective_rate)
        return 0;
    return (z->effective_rate - z->measured_rate) / (z->effective_rate * z->measured_rate);
}

struct schedule {
    double target = 0;            // when the decision should have been made
    double completion_target = 0; // when the picture should be finished
    double max_jitter = 0;
};

// The timing of a synchronised picture.
schedule time_picture(Z *z, int type)
{
    schedule s;
    z->sync_active = 1;
    s.max_jitter = z->decode_delay[type] + (z->use_display_thread ? 0 : z->display_delay);
    if (s.max_jitter < z->frame_period)
        s.max_jitter = z->frame_period;
    SYNC(z, "max video jitter = %6.4f", s.max_jitter);
    z->decision_time = z->decision_time_copy = xtime_now();
    uint32_t headers = z->picture_type_count[PICTURE_TYPE_I] + z->picture_type_count[PICTURE_TYPE_P] +
                       z->picture_type_count[PICTURE_TYPE_B];
    int64_t frames = int64_t(headers) - int64_t(z->sync_base_count);
    double estimate = z->sync_base_time + double(frames) * z->frame_period;
    SYNC(z, "estimated decode time = %6.4f (derived from %6.4f + %d frames)", estimate, z->sync_base_time,
         int(frames));
    if (!z->sync_actual_pts_minus_coded_pts.valid) {
        SYNC(z, "sync_actual_pts_minus_coded_pts is not set");
        z->decode_time = estimate;
    } else if (!z->picture_dts.valid || z->picture_rate != z->effective_rate) {
        z->decode_time = estimate;
    } else {
        SYNC(z, "z->picture_dts = %6.4f", z->picture_dts.value);
        double offset = z->sync_actual_pts_minus_coded_pts.value;
        z->decode_time = z->picture_dts.value + offset;
        SYNC(z, "decode time = %6.4f (from coded DTS = %6.4f, delta = %6.4f)", z->decode_time, z->picture_dts.value,
             offset);
        SYNC(z, "decode time estimation error = %6.4f", z->decode_time - estimate);
        double error = z->decode_time - estimate;
        if (error > z->frame_period + 10.0 || error < -(z->frame_period + 10.0)) {
            SYNC(z, "setting sync point because of suspicious decode time %6.4f (estimated %6.4f, delta %6.4f)",
                 z->decode_time, estimate, error);
            set_sync_point(z);
            z->sync_actual_pts_minus_coded_pts.valid = 0;
            z->decode_time = estimate;
        } else {
            z->sync_base_time = z->decode_time;
            z->sync_base_count = headers;
        }
    }
    double delay = z->decode_delay[type];
    if (!z->use_display_thread) {
        double cost = 0;
        disp_get_estimated_display_time(z, z->decision_time, 0, &cost, z->decision_time);
        z->display_delay = cost;
        SYNC(z, "new display delay = %6.4f", z->display_delay);
        s.target = z->decode_time - 1.5 * (delay + z->display_delay);
        SYNC(z, "target decode time = %6.4f (estimated decode+display delay %6.4f)", s.target,
             delay + z->display_delay);
    } else {
        double cost = 0;
        double shown = disp_get_estimated_display_time(z, z->decision_time + delay, z->decode_time - rate_correction(z),
                                                       &cost, z->decision_time);
        z->cur_frame->estimated_display_time = shown;
        SYNC(z, "estimated display time = %6.4f (late by %6.4f), estimated decode delay %6.4f", shown,
             shown - z->decode_time, delay);
        s.target = z->decision_time - (shown - z->decode_time);
    }
    s.completion_target = s.target + delay;
    return s;
}

// Whether the picture of the current header is decoded; logs the reason when it is dropped.
bool decide(Z *z, int type, const schedule &s)
{
    int tr = int(z->cur_frame->picture_info.temporal_reference);
    double late = z->decision_time - s.target;
    bool sync = z->sync_active;
    if (type == PICTURE_TYPE_B) {
        if (!z->decode_b) {
            SYNC(z, "discarding B-frame with temporal_reference = %d", tr);
            return false;
        }
        if (z->frames_to_step >= 2) {
            z->frames_to_step--;
            SYNC(z, "discarding B-frame with temporal_reference = %d", tr);
            return false;
        }
        if (z->reference_lost) {
            SYNC(z, "discarding B-frame with temporal_reference = %d for lack of reference", tr);
            return false;
        }
        if (sync && z->decision_time > s.target) {
            SYNC(z, "discarding B-frame with temporal_reference = %d to keep-up with frame-rate (late by %6.4f)", tr,
                 late);
            return false;
        }
        bool newer = z->bwd_frame && z->bwd_frame->decoded;
        bool older = z->fwd_frame && z->fwd_frame->decoded;
        if ((!z->broken_link || z->closed_gop) && newer && (z->closed_gop || older)) {
            z->may_drop_reference = 0;
            return true;
        }
        SYNC(z, "discarding B-frame with temporal_reference = %d (broken link or lack of reference)", tr);
        return false;
    }
    if (type == PICTURE_TYPE_P) {
        bool decode = false;
        if (!z->decode_p) {
            SYNC(z, "discarding P-frame with temporal_reference = %d", tr);
        } else if (z->reference_lost || !z->fwd_frame || !z->fwd_frame->decoded) {
            SYNC(z, "discarding P-frame with temporal_reference = %d for lack of reference", tr);
        } else if (sync && z->may_drop_reference && s.target + 2 * s.max_jitter < z->decision_time) {
            SYNC(z, "discarding P-frame with temporal_reference = %d to keep-up with frame-rate (late by %6.4f)", tr,
                 late);
        } else {
            decode = true;
        }
        z->may_drop_reference = 1;
        if (!decode)
            z->reference_lost = z->broken_link = z->broken_link_hold = 1;
        return decode;
    }
    if (!z->decode_i) {
        SYNC(z, "discarding I-frame with temporal_reference = %d", tr);
        z->reference_lost = 1;
        return false;
    }
    if (!z->display_ready) {
        SYNC(z, "forced I-frame with temporal_reference = %d (late by %6.4f) because display not ready", tr, late);
    } else if (z->skipped_count > 0.2 * z->effective_rate) {
        SYNC(z, "forced I-frame with temporal_reference = %d (late by %6.4f) after %u skipped frames", tr, late,
             z->skipped_count);
    } else if (sync && z->may_drop_reference) {
        bool only_i = z->picture_type_count[PICTURE_TYPE_P] + z->picture_type_count[PICTURE_TYPE_B] == 0;
        double limit = only_i ? s.target : s.target + 4.0 * s.max_jitter;
        if (z->decision_time > limit) {
            SYNC(z, "discarding I-frame with temporal_reference = %d to keep-up with frame-rate (late by %6.4f)", tr,
                 late);
            z->reference_lost = 1;
            return false;
        }
    }
    z->reference_lost = 0;
    z->may_drop_reference = 1;
    return true;
}

// Sleeps, waking early for a front-end command (served by the loop's next command step) and
// for a termination signal.
void sleep_awake(Z *z, double seconds)
{
    const int wake[] = {termination_fd(z), z->remote && z->gui_queue ? pmp_get_receive_channel_fd(z->gui_queue) : -1};
    xtime_sleep(seconds, wake, 2);
    if (z->must_terminate)
        skplay_exit(z, 1);
}

// Sleeps until the picture's completion target (only without a display thread).
void pace(Z *z, int type, const schedule &s)
{
    double now = xtime_now();
    SYNC(z, "time before decode = %6.4f, time before display = %6.4f, delta = %6.4f", z->decision_time_copy, now,
         now - z->decision_time_copy);
    double delay = now - z->decision_time_copy;
    z->decode_delay[type] = delay > 0.2 ? 0.2 : delay;
    SYNC(z, "new decode delay [%d] = %6.4f", type, z->decode_delay[type]);
    double sleep = s.completion_target - now - z->usleep_overhead;
    if (!(sleep > z->usleep_overhead))
        return;
    if (sleep > z->frame_period + 10.0) {
        SYNC(z, "setting sync point because sleeping time %6.4f looks suspicious (> 10)", sleep);
        set_sync_point(z);
        return;
    }
    if (z->use_display_thread)
        return;
    SYNC(z, "sleeping %6.4f sec to ensure correct rate", sleep);
    sleep_awake(z, sleep);
    double overhead = xtime_now() - now - sleep;
    z->usleep_overhead = overhead < 0 ? 0 : overhead;
    SYNC(z, "done sleeping (usleep overhead = %6.4f)", z->usleep_overhead);
}

void check_loop_end_point(Z *z);
void recover(Z *z, int fault);

// Whether a fault is raised by the slices of a picture (a slice header, a macroblock, its
// blocks or its prediction), so that the rest of the picture can still be decoded.
bool fault_inside_picture(int code)
{
    switch (code) {
    case FAULT_COEFFICIENT_POSITION:
    case FAULT_COEFFICIENT_VLC:
    case FAULT_INTRA_DC_SIZE:
    case FAULT_P_MB_TYPE:
    case FAULT_B_MB_TYPE:
    case FAULT_MQUANT:
    case FAULT_CBP:
    case FAULT_SLICE_OUT_OF_PICTURE:
    case FAULT_MBA_VLC:
    case FAULT_SLICE_VERTICAL_POSITION:
    case FAULT_SLICE_START_OUT_OF_PICTURE:
    case FAULT_MOTION_VECTOR_VLC:
    case FAULT_SLICE_OVERLAP:
    case FAULT_VECTOR_OUTSIDE_PICTURE: return true;
    default: return false;
    }
}

// The slices of the current picture. A fault inside them is recovered from at once: decoding
// goes on at the picture's next slice, which conceals the broken one; when no slice of the
// picture follows, what is left of it is concealed and the picture is kept, so that neither it
// nor the pictures predicted from it are lost.
void decode_picture_slices(Z *z)
{
    for (;;) {
        try {
            do_slices(z);
            return;
        } catch (const video_fault &f) {
            if (!fault_inside_picture(f.code))
                throw;
            recover(z, f.code);
            if (is_slice_start_code(z->start_code))
                continue;
            conceal_up_to(z, int32_t(z->mb_count));
            z->concealment_pending = 0;
            return;
        }
    }
}

// The first slice of a picture: decide, decode, show.
void decide_and_decode(Z *z)
{
    int type = z->picture_type;
    schedule s;
    if (z->sync_on && z->state == SKPLAY_STATE_PLAYING)
        s = time_picture(z, type);
    else
        z->sync_active = 0;

    // One decision and one decoding per picture: later slices wait for the next picture header.
    z->picture_accepted = 0;
    if (!decide(z, type, s)) {
        z->skipped_count++;
        skip_to_next_big_start_code(z);
        z->gop_allowed = z->picture_allowed = z->user_data_allowed = 1;
        return;
    }
    z->skipped_count = 0;
    SYNC(z, "decoding %c-frame with temporal_reference = %d", picture_type_letter(uint32_t(type)),
         int(z->cur_frame->picture_info.temporal_reference));
    decode_picture_slices(z);
    z->cur_frame->decoded = 1;

    if (z->frames_to_step > 1) {
        z->frames_to_step--;
    } else {
        if (z->sync_on && z->state == SKPLAY_STATE_PLAYING)
            pace(z, type, s);
        double display_time = z->decode_time - rate_correction(z);
        yuv_image *shown = type == PICTURE_TYPE_B ? z->cur_frame : z->fwd_frame;
        if (shown)
            dither_and_display_frame(z, shown, display_time);
    }

    if (z->display_ready && z->state == SKPLAY_STATE_PLAYING) {
        double now = xtime_now();
        z->measured_rate = (z->displayed_count >= 2 && now != z->rate_start_time)
                               ? z->displayed_count / (now - z->rate_start_time)
                               : 0;
        if (z->sync_active)
            SYNC(z, "time after display = %6.4f (display jitter = %6.4f, decode+display delay changed to %6.4f)", now,
                 now - z->decode_time, z->decode_delay[type]);
    }
    if (type != PICTURE_TYPE_B) {
        if (!z->broken_link_hold)
            z->broken_link = z->closed_gop = 0;
        else
            z->broken_link_hold = 0;
    }
    if (z->backup_active && z->bwd_frame)
        dither_and_display_frame(z, z->bwd_frame, 0);
    z->first_picture = 0;
    z->slice_allowed = 0;
    z->picture_allowed = z->gop_allowed = 1;
    check_loop_end_point(z);
}

// ---------------------------------------------------------------------------
// End of the stream

// The exit status at the end of a stream: 1 when a failed read ended it.
int end_status(const Z *z)
{
    return z->input_error ? 1 : 0;
}

void check_loop_end_point(Z *z)
{
    if (!z->loop_end_point || !z->display_ready)
        return;
    uint32_t position = bits_byte_position(&z->video_bits);
    if (position <= z->loop_end_point)
        return;
    NOTE(z, "byte pos %lu past loop-end-point at %lu", static_cast<unsigned long>(position),
         static_cast<unsigned long>(z->loop_end_point));
    if (z->loop) {
        NOTE(z, "looping to loop-start-pos = %lu", static_cast<unsigned long>(z->loop_start_pos));
        if (seek_stream(z, int32_t(z->loop_start_pos)) == 0)
            return;
        // A start that cannot be reached again ends the pass as without looping.
        VIDEO_WARN(z, "loop option only works when input can seek");
    }
    if (z->auto_exit) {
        NOTE(z, "auto-exiting");
        skplay_exit(z, end_status(z));
    } else {
        NOTE(z, "pausing");
        set_state(z, SKPLAY_STATE_PAUSED);
    }
}

} // namespace

bool show_last_picture(Z *z)
{
    if (!z->display_ready) {
        if (!z->cur_frame || !z->cur_frame->decoded)
            return false;
        dither_and_display_frame(z, z->cur_frame, 0);
        return true;
    }
    if (!z->use_display_thread && z->sync_on && z->state == SKPLAY_STATE_PLAYING)
        sleep_awake(z, z->frame_period);
    yuv_image *last;
    if (z->picture_type == PICTURE_TYPE_B) {
        last = z->bwd_frame;
        if (last && z->cur_frame)
            last->picture_info.display_number = z->cur_frame->picture_info.display_number + 1;
    } else {
        last = z->cur_frame;
        if (last && z->fwd_frame)
            last->picture_info.display_number = z->fwd_frame->picture_info.display_number + 1;
    }
    if (!last || !last->decoded)
        return false;
    dither_and_display_frame(z, last, 0);
    return true;
}

namespace {

// One step of the back-up search: read again from distance bytes before position (signed,
// never below byte 0).
[[noreturn]] void backup_step(Z *z, int64_t position, uint32_t distance)
{
    int64_t back = position - int64_t(distance);
    z->backup_position = back < 1 ? 0 : uint32_t(back);
    seek_stream0(z, int32_t(z->backup_position));
    video_fault_raise(FAULT_BACKUP_SEEK);
}

// A seekable stream that has nothing to show is closed; standalone the player then ends.
void close_stream_without_picture(Z *z, const char *why)
{
    a2g_send_void(z, SKPLAY_NOTIFY_NO_SEQUENCE);
    close_stream(z);
    if (!z->remote)
        MSG_FATAL(&z->msg, "cannot play this stream: %s", why);
}

void end_of_stream(Z *z)
{
    NOTE(z, "%s", z->start_code == SEQUENCE_END_CODE ? "found end-of-sequence code" : "found systems end code");
    if (!z->found_end_of_input) {
        VIDEO_WARN(z, "at: %.0f, unexpected end-of-sequence code (ignored)", start_code_bit_position(z));
        skip_to_next_big_start_code(z);
        return;
    }
    if (z->backup_active) {
        if (z->backup_position == 0) {
            // The search has read the stream from its start without finding a picture: going
            // back to the start again would search for ever.
            z->backup_active = 0;
            VIDEO_WARN(z, "could not find any frame in this video stream!");
            close_stream_without_picture(z, "no picture could be decoded");
            return;
        }
        uint32_t distance = z->backup_distance;
        z->backup_distance = distance > UINT32_MAX / 2 ? UINT32_MAX : distance * 2;
        NOTE(z, "found end of file when looking for a frame, must backup!");
        backup_step(z, z->backup_position, distance);
    }
    if (!show_last_picture(z) && !z->display_ready)
        VIDEO_WARN(z, "could not find any frame in this video stream!");
    if (z->loop && z->display_ready) {
        NOTE(z, "found end-of-sequence code");
        if (z->stream_seekable) {
            NOTE(z, "looping to loop-start-pos = %lu", static_cast<unsigned long>(z->loop_start_pos));
            // Notified once the start is reached again: a failed seek ends the pass instead,
            // as for a stream that cannot seek, and never makes a flood of notifications.
            if (seek_stream(z, int32_t(z->loop_start_pos)) == 0) {
                a2g_send_void(z, SKPLAY_NOTIFY_LOOPING);
                skip_to_next_big_start_code(z);
                return;
            }
        }
        VIDEO_WARN(z, "loop option only works when input can seek");
    }
    if (z->auto_exit) {
        NOTE(z, "found end-of-sequence code");
        // Standalone, a stream with nothing in it to play is a failure.
        if (!z->remote && !z->sequence_already_initialized) {
            MSG_FATAL(&z->msg, "cannot play this stream: no sequence header was found");
            skplay_exit(z, 1);
        }
        NOTE(z, "auto-exiting");
        skplay_exit(z, end_status(z));
    }
    // One search at most since the stream was opened or repositioned: when what it showed is
    // followed by a new sequence with nothing to show, searching again would find the same
    // pictures and the same end for ever.
    if (!z->display_ready && !z->frames_to_step && !z->backup_active && !z->backup_done && z->stream_seekable) {
        if (!z->sequence_already_initialized) {
            close_stream_without_picture(z, "no sequence header was found");
            return;
        }
        z->backup_active = 1;
        z->backup_done = 1;
        // At least one byte, so that the search always reaches the start.
        uint32_t distance = z->horizontal_size * z->vertical_size / 8;
        z->backup_distance = distance ? distance : 1;
        backup_step(z, z->stream_size, z->backup_distance);
    }
    set_state(z, SKPLAY_STATE_END);
    NOTE(z, "found end-of-sequence code");
    if (!z->display_ready)
        set_ready(z, 1);
    skip_to_next_big_start_code(z);
}

// ---------------------------------------------------------------------------
// Recovery

void recover(Z *z, int fault)
{
    VIDEO_WARN(z, "a severe error was detected in the bitstream! (fault = %d)", fault);
    VIDEO_WARN(z, "attempting error recovery...");
    a2g_send_int(z, SKPLAY_NOTIFY_DECODE_FAULT, fault);
    SYNC(z, "setting sync point because a severe error (or command while in blocking read) was detected");
    set_sync_point(z);
    switch (fault) {
    case FAULT_DEFERRED_COMMAND: return;
    case FAULT_QUANTIZER_MATRIX:
    case FAULT_BACKUP_SEEK:
    case FAULT_SEQUENCE_RESYNC:
    case FAULT_MPEG2:
        set_permissions(z, 0);
        if (fault == FAULT_SEQUENCE_RESYNC) {
            reset_after_seek(z);
            disp_destroy_window(z);
            z->sequence_already_initialized = 0;
        }
        skip_to_next_big_start_code(z);
        return;
    case FAULT_PICTURE_TYPE:
    case FAULT_SLICE_VERTICAL_POSITION:
    case FAULT_SLICE_START_OUT_OF_PICTURE:
    case FAULT_SLICE_OVERLAP:
        set_permissions(z, 1);
        skip_to_next_big_start_code(z);
        return;
    default: set_permissions(z, 1); find_next_start_code(z, 0);
    }
}

// ---------------------------------------------------------------------------
// Dispatch

void decode_picture(Z *z, double at)
{
    // Until this header is accepted no slice may reach the picture before it, nor this one.
    z->picture_accepted = 0;
    decode_picture_header(z);
    if (!z->picture_allowed) {
        if (!z->gop_allowed) {
            z->gop_allowed = 1;
            VIDEO_WARN(z, "at: %.0f, unexpected picture header (skipping)", at);
            skip_to_next_big_start_code(z);
            return;
        }
        if (z->picture_type != PICTURE_TYPE_I) {
            VIDEO_WARN(z, "at: %.0f, unexpected picture header (skipping)", at);
            skip_to_next_big_start_code(z);
            return;
        }
        // An I picture where only a GOP header was expected, as after a repositioning.
        z->closed_gop = 0;
        z->broken_link = z->broken_link_hold = 1;
    }
    set_permissions(z, 1);
    z->picture_accepted = 1;
}

void systems_start_code(Z *z, double at)
{
    uint32_t code = z->start_code;
    if (z->video_bits.refill == get_next_video_packet) {
        VIDEO_WARN(z, "at: %.0f, unexpected systems start-code 0x%02x in systems payload", at, code);
        find_next_start_code(z, 0);
        return;
    }
    if (z->systems_parsing) {
        VIDEO_WARN(z, "at: %.0f, found systems start-code 0x%02x in video elementary stream", at, code);
    } else if (z->parsing_control == 1) {
        VIDEO_WARN(z, "at: %.0f, found systems start-code 0x%02x (ignored)", at, code);
    } else {
        NOTE(z, "at: %.0f, found systems start-code 0x%02x, will switch to systems parsing", at, code);
        // The parser starts again from the stream's first byte (a stream that cannot seek goes
        // on from the start of the buffer read now).
        sys_set_systems_parsing(z);
        seek_stream0(z, 0);
    }
    decode_next_start_code(z);
}

void dispatch(Z *z)
{
    uint32_t code = z->start_code;
    double at = start_code_bit_position(z);
    if (is_slice_start_code(code)) {
        // A slice belongs to the picture of the last accepted header, until that picture is
        // decoded or dropped; any other (after a refused header, or a stray copy after a picture
        // already shown) is skipped to the next picture.
        const bool allowed = z->slice_allowed && (!z->cur_frame || (z->picture_accepted && !z->cur_frame->decoded));
        if (!allowed) {
            VIDEO_WARN(z, "at: %.0f, unexpected slice start-code %d (skipping)", at, int(code));
            skip_to_next_big_start_code(z);
        } else if (!z->cur_frame) {
            skip_to_next_big_start_code(z);
        } else {
            decide_and_decode(z);
        }
        return;
    }
    switch (code) {
    case SEQUENCE_HEADER_CODE:
        decode_sequence_header_and_extension(z);
        z->gop_allowed = z->picture_allowed = z->user_data_allowed = 1;
        return;
    case GROUP_START_CODE:
        if (!z->gop_allowed) {
            VIDEO_WARN(z, "at: %.0f, unexpected gop header (skipping)", at);
            if (z->sequence_already_initialized)
                z->gop_allowed = 1;
            skip_to_next_big_start_code(z);
            return;
        }
        decode_gop_header(z);
        z->broken_link_hold = 1;
        z->gop_allowed = z->picture_allowed = z->user_data_allowed = 1;
        return;
    case PICTURE_START_CODE:
        if (!z->sequence_already_initialized) {
            VIDEO_WARN(z, "at: %.0f, unexpected picture header (skipping)", at);
            skip_to_next_big_start_code(z);
            return;
        }
        decode_picture(z, at);
        return;
    case USER_DATA_START_CODE:
        if (!z->user_data_allowed) {
            VIDEO_WARN(z, "at: %.0f, unexpected user-data (skipping)", at);
            skip_to_next_big_start_code(z);
            return;
        }
        decode_user_data_ignore(z);
        z->user_data_allowed = 0;
        return;
    case SEQUENCE_ERROR_CODE:
        VIDEO_WARN(z, "at: %.0f, unexpected error code (sequence resync)", at);
        video_fault_raise(FAULT_SEQUENCE_RESYNC);
    case RESERVED_START_CODE_B0:
    case RESERVED_START_CODE_B1:
    case RESERVED_START_CODE_B6:
        VIDEO_WARN(z, "at: %.0f, unexpected reserved start-code %d  (sequence resync)", at, int(code));
        video_fault_raise(FAULT_SEQUENCE_RESYNC);
    case EXTENSION_START_CODE:
        VIDEO_WARN(z, "at: %.0f, unexpected extension start-code, not allowed in MPEG-1 bitstream (skipping)", at);
        skip_to_next_big_start_code(z);
        return;
    case SEQUENCE_END_CODE:
    case ISO_11172_END_CODE: end_of_stream(z); return;
    default: systems_start_code(z, at); return;
    }
}

// A rate factor of 0 holds the picture on screen: once the first picture is shown nothing
// more is decoded until the factor changes.
bool held_still(const Z *z)
{
    return z->sync_on && z->rate_factor == 0 && z->display_ready;
}

// Nothing to decode until an event: paused (or held still) with the picture shown and no step
// to take.
bool idle(const Z *z)
{
    return (z->state != SKPLAY_STATE_PLAYING || held_still(z)) && z->display_ready && z->frames_to_step == 0;
}

// The loop's command step. Standalone: a termination signal ends the player, and so does the
// loss of the stream (one that could not be played). Under remote control: the command that
// interrupted a read, then every command waiting, then one event at a time while there is
// nothing to decode; with no stream open, the wait for the command that opens one.
void serve_commands(Z *z)
{
    for (;;) {
        if (!z->remote) {
            if (z->must_terminate)
                skplay_exit(z, 1);
            if (!z->sib)
                skplay_exit(z, 1);
            if (!held_still(z))
                return;
            do_command(z);
            continue;
        }
        if (z->deferred_command.header.type) {
            // Taken out of its slot first: a read inside it may defer another command.
            deferred_command_record command;
            memcpy(&command, &z->deferred_command, sizeof command);
            z->deferred_command.header.type = 0;
            g2a_command(z, &command.header, command.payload);
        }
        check_command(z);
        while (idle(z))
            do_command(z);
        if (z->sib)
            return;
        do_command(z);
    }
}

// Recovery from the fault that ended the turn before.
void recover_pending(Z *z)
{
    if (int fault = z->restart_fault) {
        z->restart_fault = 0;
        recover(z, fault);
    }
}

} // namespace

int init_video_tables()
{
    for (int (*init)() : {init_mba, init_mbtypes, init_cbp, init_tcoef, init_pred_dc, init_mc_codes})
        if (int st = init(); st != 0)
            return st;
    clip_init();
    return 0;
}

video_init_step video_decoder_init(Z *z, int *status)
{
    *status = init_video_tables();
    if (*status != 0)
        return VIDEO_INIT_TABLES;
    *status = idct_register(&z->idct_routines);
    if (*status != 0)
        return VIDEO_INIT_IDCT_REGISTER;
    z->idct_context = z->idct_routines.init();
    if (!z->idct_context) {
        *status = -1;
        return VIDEO_INIT_IDCT_CONTEXT;
    }
    set_tcoef_huf_index();
    return VIDEO_INIT_DONE;
}

double start_code_bit_position(Z *z)
{
    return double(bits_bit_position(&z->video_bits)) - 32;
}

void find_next_start_code(Z *z, int check)
{
    bits *b = &z->video_bits;
    prefix_state s;
    uint32_t misaligned = b->valid % 8;
    if (misaligned && bits_read_short(b, misaligned) != 0)
        s.garbage = true;
    double at = double(bits_bit_position(b));

    // The whole bytes still cached come first.
    uint8_t cached[4];
    uint32_t n = b->valid / 8;
    for (uint32_t i = 0; i < n; i++)
        cached[i] = uint8_t(b->cache >> (24 - 8 * i));
    uint32_t i = 0;
    bool found = false;
    while (i < n && !found)
        found = s.take(cached[i++]);
    b->cache = 0;
    b->valid = 0;
    if (!found)
        search_chunk(b, s);
    if (check && s.garbage)
        VIDEO_WARN(z, "at: %.0f, expecting start-code, found garbage (skipping)", at);

    // The start code, then whatever cached bytes follow it go back in front of the cache.
    z->start_code = i < n ? cached[i++] : bits_get_1_byte(b);
    for (; i < n; i++) {
        b->valid += 8;
        b->cache |= uint32_t(cached[i]) << (32 - b->valid);
    }
    _bits_fill16(b);
    _bits_fill16(b);
}

void decode_next_start_code(Z *z)
{
    find_next_start_code(z, 1);
    while (z->start_code == SEQUENCE_ERROR_CODE)
        find_next_start_code(z, 0);
}

void skip_to_next_big_start_code(Z *z)
{
    do
        find_next_start_code(z, 0);
    while (is_slice_start_code(z->start_code));
}

void decode_user_data_ignore(Z *z)
{
    bits *b = &z->video_bits;
    unsigned long position = b->base + uint32_t(b->cursor - b->start);
    find_next_start_code(z, 0);
    NOTE(z, "skipped user data: started at %lu", position);
}

void forget_backup_search(Z *z)
{
    z->backup_active = 0;
    z->backup_done = 0;
}

void set_ready(Z *z, uint32_t ready)
{
    if (!ready) {
        NOTE(z, "display not ready");
        z->display_ready = 0;
        z->measured_rate = 0;
        return;
    }
    NOTE(z, "display ready");
    a2g_send_void(z, SKPLAY_NOTIFY_DISPLAY_READY);
    z->display_ready = 1;
    if (z->sib && z->cur_sib_ops && z->cur_sib_ops->prefetch_on_underflow)
        z->cur_sib_ops->prefetch_on_underflow(z->sib, z->state == SKPLAY_STATE_PLAYING ? 1 : 0);
}

void decode_loop_enter(Z *z)
{
    set_permissions(z, 0);
    z->first_picture = 1;
    z->restart_fault = 0;
}

int decode_loop_turn(Z *z)
{
    try {
        recover_pending(z);
        uint32_t code = z->start_code;
        if (z->sequence_already_initialized && code < SYSTEM_START_CODE_FIRST &&
            (!is_slice_start_code(code) || !z->slice_allowed) && z->concealment_pending) {
            do_error_concealment(z, z->mb_addr, int32_t(z->mb_count));
            z->concealment_pending = 0;
        }
        dispatch(z);
        return int(code);
    } catch (const video_fault &f) {
        z->restart_fault = f.code;
        return -1;
    }
}

void main_loop(Z *z)
{
    decode_loop_enter(z);
    for (;;) {
        try {
            recover_pending(z);
            serve_commands(z);
        } catch (const video_fault &f) {
            z->restart_fault = f.code;
            continue;
        }
        decode_loop_turn(z);
    }
}
