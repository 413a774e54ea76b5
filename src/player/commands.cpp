// Notifications and replies to the front end, serialised by gui_mutex.
#include "player/commands.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audio/audio_com.h"
#include "display/disp.h"
#include "display/display.h"
#include "input/seek.h"
#include "input/sib.h"
#include "input/systems.h"
#include "input/url_text.h"
#include "player/notify.h"
#include "runtime/pthread_lock.h"
#include "skplay/state_api.h"
#include "video/start_code.h"

int a2g_send_msg_or_ack(Z *z, pmp_header *header, const void *payload, int ack)
{
    if (!z->remote)
        return 0;
    if (msg_mask(&z->msg) & MSG_IPC) {
        char text[SKPLAY_PMP_PRINT_SIZE];
        MSG_LOG(&z->msg, MSG_IPC, MSG_LEVEL_PLAIN, "sending gui msg: %s", pmp_print_msg(header, payload, text));
    }
    if (header->size > SKPLAY_MAX_PAYLOAD) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS | MSG_IPC, MSG_LEVEL_ERROR, -1,
                       "sending gui msg failed: message size %u larger than max size %u", unsigned(header->size),
                       unsigned(SKPLAY_MAX_PAYLOAD));
        return -1;
    }
    return ack ? pmp_send_ack(z->gui_queue, header, payload) : pmp_send_msg(z->gui_queue, header, payload);
}

int a2g_send_msg(Z *z, pmp_header *header, const void *payload)
{
    if (!z->remote)
        return 0;
    std::lock_guard<pthread_lock> lock(pthread_lock::of(z->gui_mutex));
    return a2g_send_msg_or_ack(z, header, payload, 0);
}

namespace {

int send_kind(Z *z, uint16_t type, uint16_t kind, const void *payload, uint32_t size)
{
    // A payload the 16-bit size field cannot carry is refused like any oversized one.
    pmp_header h{0, kind, type, uint16_t(size > 0xffff ? 0xffff : size)};
    return a2g_send_msg(z, &h, payload);
}

} // namespace

int a2g_send_void(Z *z, uint16_t type)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_VOID, nullptr, 0);
}

int a2g_send_int(Z *z, uint16_t type, int32_t value)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_INT, &value, sizeof value);
}

int a2g_send_double(Z *z, uint16_t type, double value)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_DOUBLE, &value, sizeof value);
}

int a2g_send_custom(Z *z, uint16_t type, const void *data, uint32_t size)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_CUSTOM, data, size);
}

namespace {

// {u32 handler id, data} to the front end as the notification type.
int send_handler_feedback(Z *z, uint16_t type, uint32_t id, const void *data, uint32_t size)
{
    if (size > UINT32_MAX - 4)
        return SK_ERR_INVALID_PARAMETERS;
    auto *copy = static_cast<uint8_t *>(malloc(size_t(size) + 4));
    if (!copy)
        return SK_ERR_NO_MEMORY;
    memcpy(copy, &id, 4);
    if (size)
        memcpy(copy + 4, data, size);
    int st = a2g_send_custom(z, type, copy, size + 4);
    free(copy);
    return st;
}

} // namespace

int sih_feedback_routine(input_services *services, const void *data, uint32_t size)
{
    Z *z = services->z;
    MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "sih_feedback, size = %u", size);
    return send_handler_feedback(z, SKPLAY_NOTIFY_SIH_FEEDBACK, uint32_t(services->id), data, size);
}

namespace {

// A record of the X11 handler that only reports on its own image, colours or window (made in
// ordinary memory, a private colormap, the position of a window just destroyed), not on
// anything the person at the screen did.
bool x11_report(const void *data, uint32_t size)
{
    uint32_t type = 0;
    if (!data || size < sizeof type)
        return false;
    memcpy(&type, data, sizeof type);
    return type == SKPLAY_VOH_X_FEEDBACK_TYPE_NO_SHARED_MEMORY || type == SKPLAY_VOH_X_FEEDBACK_TYPE_PRIVATE_COLORMAP ||
           type == SKPLAY_VOH_X_FEEDBACK_TYPE_WINDOW_POSITION;
}

} // namespace

int voh_feedback_routine(display_services *services, const void *data, uint32_t size)
{
    Z *z = services->z;
    MSG_LOG(&z->msg, MSG_XLIB, MSG_LEVEL_PLAIN, "X: voh_feedback, size = %u", size);
    if (z->remote)
        return send_handler_feedback(z, SKPLAY_NOTIFY_VOH_FEEDBACK, services->id, data, size);
    // Standalone: the X11 handler's feedback goes to the fullscreen plug-in, any other back to
    // the X11 handler. Switching here would destroy the calling handler's window under it (and
    // wait for the display thread from the display thread): the main thread does it. The X11
    // handler's reports on its own window switch nothing: the one made in ordinary memory (a
    // server that cannot share memory) would send the picture straight back to fullscreen.
    if (services->id != VOH_ID_X11)
        disp_request_voh_handler(z, VOH_ID_X11);
    else if (z->fullscreen_handler_id != -1 && !x11_report(data, size))
        disp_request_voh_handler(z, z->fullscreen_handler_id);
    return 0;
}

// ---------------------------------------------------------------------------
// Play state and stream opening and closing

namespace {

constexpr unsigned TABLE_HANDLERS = 0, TABLE_CLIP = 1;

int open_stream(Z *z, unsigned table, sih_handler *handler, const char *name, int32_t *handler_id)
{
    sib *s = nullptr;
    const sib_ops &ops = z->sib_ops_table[table];
    if (int st = ops.open(z, handler, name, &s); st != 0) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS | MSG_INPUT, MSG_LEVEL_ERROR, st, "input: could not open stream");
        return st;
    }
    MSG_LOG(&z->msg, MSG_INPUT, MSG_LEVEL_PLAIN, "input: stream opened");
    close_stream(z);
    sys_input_set_current(z, table, s);
    // Shown and logged from here on: never with the user name and password of a URL.
    snprintf(z->stream_name, sizeof z->stream_name, "%s", url_public_text(name).c_str());
    z->init_pending = 1;
    // The window and its icon are named after the stream.
    if (z->disp) {
        char title[sizeof z->stream_name + 16];
        snprintf(title, sizeof title, " Skarn - %s", z->stream_name);
        disp_set_window_name(z, title);
        disp_set_icon_name(z, title);
    }
    if (handler_id)
        *handler_id = ops.handler_id(s);
    return 0;
}

} // namespace

void set_input_rate(Z *z, double rate)
{
    // Only a buffer fed by a read thread (table 0) passes the rate on to its handler.
    if (z->sib && z->cur_sib_ops == &z->sib_ops_table[0])
        sib_notify_rate(z->sib, rate);
}

void set_state(Z *z, uint32_t value)
{
    uint32_t v = value & ~SKPLAY_STATE_NO_NOTIFY;
    if (v > SKPLAY_STATE_END)
        SK_INTERNAL_ERROR();
    if (v != z->state) {
        if (!(value & SKPLAY_STATE_NO_NOTIFY))
            a2g_send_int(z, SKPLAY_NOTIFY_STATE, int32_t(v));
        if (v == SKPLAY_STATE_END)
            v = SKPLAY_STATE_PAUSED;
        // Leaving play: the front end learns which picture stays on screen.
        if (z->state == SKPLAY_STATE_PLAYING && z->display_ready && z->disp)
            send_shown_picture_info(z, nullptr);
        // The colour conversion reads the state on the display thread.
        std::atomic_ref<uint32_t>(z->state).store(v, std::memory_order_relaxed);
        if (v == SKPLAY_STATE_PLAYING) {
            set_input_rate(z, z->rate_factor);
            z->frames_to_step = 0;
            if (z->sib)
                z->cur_sib_ops->prefetch_on_underflow(z->sib, 1);
        } else {
            set_input_rate(z, 0.0);
            // The picture that stays on screen is shown again at once.
            if (z->display_ready && z->disp)
                disp_display_yuv_frame_now(z);
            if (z->sib)
                z->cur_sib_ops->prefetch_on_underflow(z->sib, 0);
            if (z->disp)
                disp_drain(z);
        }
    }
    if (v == SKPLAY_STATE_PLAYING) {
        sys_restart_audio(z);
        MSG_LOG(&z->msg, MSG_SYNC, MSG_LEVEL_PLAIN, "setting sync point because state changed");
        set_sync_point(z);
    } else {
        sys_stop_audio(z);
    }
}

void set_sync(Z *z, uint32_t type)
{
    switch (type) {
    case 0: z->sync_on = 1; z->decode_i = z->decode_p = z->decode_b = 1; break;
    case 1:
        // Pictures that refer to skipped P pictures cannot be decoded until the next I picture.
        if (!z->decode_p)
            z->broken_link = z->broken_link_hold = 1;
        z->sync_on = 0;
        z->decode_i = z->decode_p = z->decode_b = 1;
        break;
    case 2: z->sync_on = 0; z->decode_i = z->decode_p = 1; z->decode_b = 0; break;
    case 3: z->sync_on = 0; z->decode_i = 1; z->decode_p = z->decode_b = 0; break;
    default: SK_INTERNAL_ERROR();
    }
    MSG_LOG(&z->msg, MSG_SYNC, MSG_LEVEL_PLAIN, "setting sync point because sync mode changed");
    set_sync_point(z);
}

int open_stream_url(Z *z, const char *url, int32_t *handler_id)
{
    return open_stream(z, TABLE_HANDLERS, nullptr, url, handler_id);
}

int open_stream_rd(Z *z)
{
    // The clip is a video elementary stream: as a systems stream it would never yield a picture.
    if (z->parsing_control == 2) {
        msg_line(&z->msg, MSG_LEVEL_ERROR, __FILE__, __LINE__, 1, SK_ERR_UNSUPPORTED_FORMAT,
                 "input: the built-in clip cannot be played with systems parsing only (env variable "
                 "SKPLAY_PARSING_CONTROL = 2)");
        return SK_ERR_UNSUPPORTED_FORMAT;
    }
    return open_stream(z, TABLE_CLIP, nullptr, "", nullptr);
}

int close_stream(Z *z)
{
    MSG_LOG(&z->msg, MSG_INPUT, MSG_LEVEL_PLAIN, "input: close_stream");
    if (!z->sib) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS | MSG_INPUT, MSG_LEVEL_ERROR, 0, "input: close_stream: no stream was opened");
        return -1;
    }
    set_state(z, SKPLAY_STATE_PAUSED);
    z->display_ready = 1;
    z->frames_to_step = 0;
    z->init_pending = 0;
    sys_input_close(z);
    if (z->disp)
        disp_free_yuv_frames(z);
    reset_after_seek(z);
    if (z->disp)
        disp_destroy_window(z);
    z->picture_rate = 0;
    z->sequence_already_initialized = 0;
    z->horizontal_size = z->vertical_size = 0;
    z->mb_height = z->mb_width = 0;
    z->padded_width = z->padded_height = 0;
    sys_disable_audio(z);
    if (z->audio_available_flag) {
        a2g_send_void(z, SKPLAY_NOTIFY_AUDIO_UNAVAILABLE);
        z->audio_available_flag = 0;
    }
    return 0;
}

void init_after_opening_stream(Z *z)
{
    // Pending until done: a command that interrupts a read in here (the first one is made at
    // once) leaves the initialisation to be done again after it.
    z->sequence_already_initialized = 0;
    if (z->stream_seekable)
        MSG_LOG(&z->msg, MSG_INPUT, MSG_LEVEL_PLAIN, "input: file size = %lu bytes",
                static_cast<unsigned long>(uint32_t(z->stream_size)));
    else
        MSG_LOG(&z->msg, MSG_INPUT, MSG_LEVEL_PLAIN, "input: file size = unknown (not seekable)");
    a2g_send_int(z, SKPLAY_NOTIFY_FILE_SIZE, z->stream_size);
    if (z->loop && !z->stream_seekable) {
        MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "loop option allowed only when input can seek");
        z->loop = 0;
    }
    sys_set_video_parsing(z, 1);
    if (z->parsing_control == 2)
        sys_set_systems_parsing(z);
    reset_after_seek(z);
    forget_backup_search(z);
    MSG_LOG(&z->msg, MSG_SYNC, MSG_LEVEL_PLAIN, "setting sync point because new stream was opened");
    set_sync_point(z);
    skip_to_next_big_start_code(z);
    z->init_pending = 0;
    set_state(z, z->auto_play ? SKPLAY_STATE_PLAYING : SKPLAY_STATE_PAUSED);
}

void audio_available(Z *z, uint32_t available)
{
    uint32_t v = available ? 1 : 0;
    if (v == z->audio_available_flag)
        return;
    z->audio_available_flag = v;
    a2g_send_void(z, v ? SKPLAY_NOTIFY_AUDIO_AVAILABLE : SKPLAY_NOTIFY_AUDIO_UNAVAILABLE);
}

void update_file_size(Z *z)
{
    int32_t old = z->stream_size;
    sys_input_update_size(z);
    MSG_LOG(&z->msg, MSG_INPUT, MSG_LEVEL_PLAIN, "input: file size = %lu bytes",
            static_cast<unsigned long>(uint32_t(z->stream_size)));
    if (z->stream_size != old)
        a2g_send_int(z, SKPLAY_NOTIFY_FILE_SIZE, z->stream_size);
}

uint32_t pack_3_strings(char *dst, const char *a, const char *b, const char *c)
{
    uint32_t total = 0;
    for (const char *s : {a, b, c}) {
        size_t n = strlen(s) + 1;
        memcpy(dst + total, s, n);
        total += uint32_t(n);
    }
    return total;
}
