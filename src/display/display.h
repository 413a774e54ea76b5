// Display modes resolved with the output handler, and the hand-over of decoded frames to the
// display.
#pragma once

#include <cstdint>

#include "player/context.h"
#include "runtime/yuv.h"

// Sets the display mode (SKPLAY_DITHER_NONE .. SKPLAY_DITHER_COLOR): -101 for a mode above
// SKPLAY_DITHER_COLOR or one the handler does not allow; else the window is made again for it
// and the frame on screen shown again, 0.
int set_dither_type(Z *z, uint32_t type);
// Asks the current handler which modes it allows and prefers, tells the front end, and chooses
// the preferred mode when dither_type is SKPLAY_DITHER_COUNT (none usable is fatal); returns
// the status of the last notification.
int resolve_dither(Z *z);
// Tells the front end which picture is on screen (or fallback's when none is), once the frames
// queued before it have been shown: used while the player does not play, so that the picture
// reported is the one that stays.
void send_shown_picture_info(Z *z, const yuv_image *fallback);
// Queues a decoded frame to be shown at display_time (0 = at once) and counts it as shown.
void dither_and_display_frame(Z *z, yuv_image *frame, double display_time);
