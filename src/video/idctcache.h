// The transform outputs of single small coefficients near the start of the scan, for every
// quantiser scale: the cached block parser assembles sparse blocks from them.
#pragma once

#include "player/context.h"

// Cache layout: [quantiser scale - 1][scan position][level - 1].
constexpr int IDCT_CACHE_POSITIONS = 26; // scan positions 0..25
constexpr int IDCT_CACHE_LEVELS = 4;     // |level| 1..4

// Rebuilds the whole cache from the non-intra dequantisation table and the transform in use.
void idctcache_init(Z *z);
