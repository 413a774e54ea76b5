// Display modes, picture settings and the hand-over of decoded frames to the display.
#pragma once

#include "player/context.h"
#include "runtime/yuv.h"

// Queues a decoded frame to be shown at display_time (0 = at once) and counts it as shown.
void dither_and_display_frame(Z *z, yuv_image *frame, double display_time);
