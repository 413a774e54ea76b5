// Motion vectors: motion codes, residuals and the predictors.
#pragma once

#include "player/context.h"

// Builds the motion code table; 0 or the table builder's status.
int init_mc_codes();
// The vector of one direction (0 forward, 1 backward), horizontal then vertical; updates pmv.
void decode_frame_vector(Z *z, int direction);
