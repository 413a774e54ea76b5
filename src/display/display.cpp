// Display modes resolved with the output handler, and the hand-over of decoded frames to the
// display.
#include "display/display.h"

#include <cstdlib>
#include <cstring>

#include "display/disp.h"
#include "display/dith.h"
#include "player/notify.h"
#include "skplay/state_api.h"
#include "video/start_code.h"

namespace {

const char *dither_name(uint32_t type)
{
    static const char *const names[] = {"none", "gray", "ordered", "color"};
    return type < SKPLAY_DITHER_COUNT ? names[type] : "???";
}

// Neutral chroma in every frame the decoder holds, for the gray mode.
void clear_chroma(Z *z)
{
    for (yuv_image *f : {z->cur_frame, z->fwd_frame, z->bwd_frame}) {
        if (!f)
            continue;
        for (yuv_plane *p : {&f->Cb, &f->Cr})
            if (p->data)
                memset(p->data, 128, size_t(p->width) * p->height);
    }
}

} // namespace

void send_shown_picture_info(Z *z, const yuv_image *fallback)
{
    disp_drain(z);
    picture_info info;
    yuv_image *shown = disp_lock_displayed_image_source(z);
    const yuv_image *f = shown ? shown : fallback;
    if (f)
        info = f->picture_info;
    // Sent after the list is unlocked: a slow front end never holds up the display thread.
    if (shown)
        disp_unlock_displayed_image_source(z);
    if (f)
        a2g_send_custom(z, SKPLAY_NOTIFY_IMAGE_INFO, &info, sizeof info);
}

int set_dither_type(Z *z, uint32_t type)
{
    if (type > SKPLAY_DITHER_COLOR || !dith_class_get_ok(z, type))
        return SK_ERR_INVALID_PARAMETERS;
    if (type != z->dither_type) {
        disp_destroy_window(z);
        z->dither_type = type;
    }
    if (type == SKPLAY_DITHER_GRAY) {
        z->luma_only = 1;
        clear_chroma(z);
    } else {
        z->luma_only = 0;
    }
    disp_create_window(z);
    disp_display_yuv_frame_now(z);
    return 0;
}

int resolve_dither(Z *z)
{
    // Without handler or instance nothing is answered: no mode but none. A handler that
    // reports a failure (a window it cannot inspect) still gives its answer.
    int32_t allowed[SKPLAY_DITHER_COUNT] = {};
    uint32_t preferred = SKPLAY_DITHER_NONE;
    disp_resolve_dither(z, allowed, &preferred);
    allowed[SKPLAY_DITHER_NONE] = 1;
    for (uint32_t t = SKPLAY_DITHER_GRAY; t <= SKPLAY_DITHER_COLOR; t++)
        dith_class_set_ok(z, t, allowed[t] != 0);
    MSG_LOG(&z->msg, MSG_XLIB, MSG_LEVEL_PLAIN, "X: allowed dither types: gray = %d, ordered = %d, color = %d",
            int(allowed[SKPLAY_DITHER_GRAY]), int(allowed[SKPLAY_DITHER_ORDERED]), int(allowed[SKPLAY_DITHER_COLOR]));
    MSG_LOG(&z->msg, MSG_XLIB, MSG_LEVEL_PLAIN, "X: prefered dither type: %s", dither_name(preferred));
    int32_t modes = 0;
    for (uint32_t t = 0; t < SKPLAY_DITHER_COUNT; t++)
        if (allowed[t])
            modes |= 1 << t;
    a2g_send_int(z, SKPLAY_NOTIFY_DISPLAY_MODES, modes);
    if (z->dither_type == SKPLAY_DITHER_COUNT) {
        if (preferred == SKPLAY_DITHER_NONE || preferred >= SKPLAY_DITHER_COUNT) {
            MSG_FATAL(&z->msg,
                      "unable to find dither type for the available visuals - you need at least an 8-bit visual");
            exit(1);
        }
        z->dither_type = preferred;
    }
    return a2g_send_int(z, SKPLAY_NOTIFY_DISPLAY_MODE, int32_t(z->dither_type));
}

void dither_and_display_frame(Z *z, yuv_image *frame, double display_time)
{
    // A handler switch that a feedback asked for is carried out here, on the main thread.
    disp_run_requested_voh_handler(z);
    if (!frame->decoded)
        return;
    disp_display_yuv_frame(z, frame, display_time);
    z->displayed_count++;
    z->backup_active = 0;
    if (!z->display_ready) {
        if (z->state != SKPLAY_STATE_PLAYING)
            send_shown_picture_info(z, frame);
        set_ready(z, 1);
    }
    if (z->frames_to_step) {
        send_shown_picture_info(z, nullptr);
        if (z->gop_info_pending) {
            a2g_send_custom(z, SKPLAY_NOTIFY_GOP_INFO, &z->gop_info, sizeof z->gop_info);
            z->gop_info_pending = 0;
        }
        z->frames_to_step--;
    }
}
