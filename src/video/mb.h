// Macroblock header: type, quantiser scale, vectors, coded block pattern; then the blocks.
#pragma once

#include "player/context.h"

// Builds the macroblock type tables and the coded block pattern table; 0 or the status.
int init_mbtypes();
int init_cbp();
// Decodes the macroblock at mb_addr: a skipped one while mb_address_increment > 1.
void decode_mb(Z *z);
