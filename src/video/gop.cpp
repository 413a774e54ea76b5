// Group-of-pictures header.
#include "video/gop.h"

#include "player/notify.h"
#include "skplay/state_api.h"
#include "video/fault.h"
#include "video/start_code.h"

namespace {

// Only warns: the value stays in gop_info and decoding goes on. A 5-bit hour can reach 31 and a
// 6-bit field 63, so hours 24 to 31 and 60 to 63 in the others warn.
void check_range(Z *z, uint32_t value, uint32_t limit, const char *name)
{
    if (value >= limit)
        VIDEO_WARN(z, "illegal %s = %u, must be < %u", name, value, limit);
}

} // namespace

void decode_gop_header(Z *z)
{
    bits *b = &z->video_bits;
    gop_info &g = z->gop_info;
    g.drop_frame_flag = bits_read_1(b);
    g.time_code_hours = bits_read_short(b, 5);
    g.time_code_minutes = bits_read_short(b, 6);
    bits_read_1(b); // marker bit
    g.time_code_seconds = bits_read_short(b, 6);
    g.time_code_pictures = bits_read_short(b, 6);
    check_range(z, g.time_code_hours, 24, "time_code_hours");
    check_range(z, g.time_code_minutes, 60, "time_code_minutes");
    check_range(z, g.time_code_seconds, 60, "time_code_seconds");
    check_range(z, g.time_code_pictures, 60, "time_code_pictures");

    g.closed_gop = z->closed_gop = bits_read_1(b);
    g.broken_link = bits_read_1(b);
    // A z->broken_link that is already set stays set; the header's bit is copied only while it is
    // clear.
    if (!z->broken_link)
        z->broken_link = g.broken_link;
    else if (z->closed_gop)
        VIDEO_WARN(z, "closed_gop == 1 and broken_link == 1");

    // While playing without gop_info_always the header is just marked pending; its values wait in
    // z->gop_info, where a later header overwrites them. Otherwise it is sent at once and the mark
    // cleared.
    if (!z->gop_info_always && z->state == SKPLAY_STATE_PLAYING) {
        z->gop_info_pending = 1;
    } else {
        a2g_send_custom(z, SKPLAY_NOTIFY_GOP_INFO, &g, sizeof g);
        z->gop_info_pending = 0;
    }
    find_next_start_code(z, 1);
    // The leading B pictures of an open GOP at the start of playback cannot be decoded.
    if (z->first_picture && !z->closed_gop && !z->broken_link)
        z->broken_link = 1;
}
