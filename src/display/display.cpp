// The hand-over of decoded frames to the display.
#include "display/display.h"

#include "display/disp.h"
#include "player/commands.h"
#include "video/do_frame.h"

namespace {

// The picture information of the frame on screen, or of fallback when nothing is on screen.
void send_image_info(Z *z, const yuv_image *fallback)
{
    yuv_image *shown = disp_lock_displayed_image_source(z);
    const yuv_image *f = shown ? shown : fallback;
    if (f)
        a2g_send_custom(z, SKPLAY_NOTIFY_IMAGE_INFO, &f->picture_info, sizeof f->picture_info);
    if (shown)
        disp_unlock_displayed_image_source(z);
}

} // namespace

void dither_and_display_frame(Z *z, yuv_image *frame, double display_time)
{
    if (!frame->decoded)
        return;
    frame->display_time = display_time;
    disp_display_yuv_frame(z, frame);
    z->displayed_count++;
    z->backup_active = 0;
    if (!z->display_ready) {
        if (z->state != 1)
            send_image_info(z, frame);
        set_ready(z, 1);
    }
    if (z->frames_to_step) {
        send_image_info(z, nullptr);
        if (z->gop_info_pending) {
            a2g_send_custom(z, SKPLAY_NOTIFY_GOP_INFO, &z->gop_info, sizeof z->gop_info);
            z->gop_info_pending = 0;
        }
        z->frames_to_step--;
    }
}
