// Intra blocks: transform and write into the frame being decoded.
#pragma once

#include "player/context.h"

// Transforms the six blocks of an intra macroblock and writes them into cur_frame
// (only the luma blocks while luma_only is set).
void reconstruct_intra_blocks(Z *z);
