// Picture header: time-stamp matching, type, reference-frame rotation, display numbers.
#pragma once

#include "player/context.h"

// Called right after the picture start code; returns at the next start code (the first slice).
void decode_picture_header(Z *z);
