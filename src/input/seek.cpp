// Repositioning the current stream, and the two resets that follow every seek or stream
// change: the decoding state and the playback clock.
#include "input/seek.h"

#include "audio/audio_com.h"
#include "display/disp.h"
#include "input/systems.h"
#include "player/context.h"
#include "runtime/xtime.h"
#include "skplay/state_api.h"
#include "video/start_code.h"

// Moves the current stream to a byte position or, for position -1, only drops what is buffered,
// and then makes decoding and timing start anew. seek_stream checks for an open stream and calls
// seek_stream0, which moves the input buffer and flushes the systems layer; only after its success
// are the counts cleared and the clock set. reset_after_seek drops the frames and timestamps of
// the old place, and set_sync_point lets the playback clock begin now.
int seek_stream0(Z *z, int32_t position)
{
    if (position == -1) {
        MSG_LOG(&z->msg, MSG_INPUT, MSG_LEVEL_PLAIN, "input: flushing");
        z->cur_sib_ops->flush(z->sib);
        sys_flush(z, -1);
        return 0;
    }
    if (!z->stream_seekable)
        return -1;
    sys_input_update_size(z);
    // Of a stream whose size is unknown only the start can be reached.
    if (z->stream_size < 0 && position != 0)
        return -1;
    // The size was asked for again just before, as a file may have grown. With 1000 bytes, a
    // request for 5000 becomes a seek to 1000, the end.
    if (z->stream_size >= 0 && z->stream_size < position)
        position = z->stream_size;
    MSG_LOG(&z->msg, MSG_INPUT, MSG_LEVEL_PLAIN, "input: seeking to %lu", static_cast<unsigned long>(uint32_t(position)));
    if (int st = z->cur_sib_ops->seek(z->sib, position); st != 0) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS | MSG_INPUT, MSG_LEVEL_ERROR, st, "input: cannot seek to %ld", long(position));
        return st;
    }
    z->input_event_queue = z->cur_sib_ops->input_event(z->sib);
    sys_flush(z, position);
    return 0;
}

int seek_stream(Z *z, int32_t position)
{
    if (!z->sib || seek_stream0(z, position) != 0)
        return -1;
    forget_backup_search(z);
    set_ready(z, 0);
    // Cleared before set_sync_point, which adds these counts up as its base; after a seek that
    // base is 0.
    for (auto &count : z->picture_type_count)
        count = 0;
    MSG_LOG(&z->msg, MSG_SYNC, MSG_LEVEL_PLAIN, "setting sync point because a seek occured");
    set_sync_point(z);
    skip_to_next_big_start_code(z);
    return 0;
}

void reset_after_seek(Z *z)
{
    // A frame is unlinked from the display before its pointer is dropped; without a display only
    // the pointer is cleared.
    for (yuv_image **frame : {&z->cur_frame, &z->fwd_frame, &z->bwd_frame}) {
        if (*frame && z->disp)
            disp_unlink_yuv_frame(z, *frame);
        *frame = nullptr;
    }
    for (auto &d : z->decode_delay)
        d = 0.0;
    // The new data may begin in the middle of a picture, so of these flags only those for a
    // sequence header and a sequence end are on.
    z->end_of_sequence_allowed = 1;
    z->sequence_header_allowed = 1;
    z->gop_allowed = z->picture_allowed = z->slice_allowed = z->user_data_allowed = 0;
    z->gop_info_pending = 0;
    z->broken_link = 1;
    z->closed_gop = 0;
    z->broken_link_hold = 1;
    z->first_picture = 1;
    z->found_end_of_input = 0;
    z->picture_count = 0;
    z->concealment_pending = 0;
    for (auto &count : z->picture_type_count)
        count = 0;
    z->last_pts.valid = 0;
    z->picture_dts.valid = 0;
    z->sync_base_time = xtime_now();
    set_ready(z, 0);
}

void set_sync_point(Z *z)
{
    if (!z->sequence_already_initialized)
        return;
    MSG_LOG(&z->msg, MSG_SYNC, MSG_LEVEL_PLAIN, "setting sync point");
    double now = xtime_now();
    // The pictures counted so far become the base: 3 I, 10 P and 20 B pictures give 33.
    z->sync_base_count = z->picture_type_count[PICTURE_TYPE_I] + z->picture_type_count[PICTURE_TYPE_P] +
                         z->picture_type_count[PICTURE_TYPE_B];
    z->displayed_count = 0;
    z->rate_start_time = now;
    z->sync_base_time = now;
    z->measured_rate = 0.0;
    for (auto &d : z->decode_delay)
        d = 0.0;
    z->display_delay = 0.0;
    a2s_send_void(z, A2S_COM_FLUSH_PTS);
    z->picture_dts.valid = 0;
    z->sync_actual_pts_minus_coded_pts.valid = 0;
    // Audio is fed only in synchronised play at the nominal rate.
    if (z->state == SKPLAY_STATE_PLAYING && z->audio_mode == 1 && z->sync_on && z->effective_rate == z->picture_rate)
        sys_enable_audio(z);
    else
        sys_disable_audio(z);
}
