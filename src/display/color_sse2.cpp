// The colour converters with SSE2: the plain converters' pixels (color_x86.h), eight columns a
// step.
#pragma GCC target("sse2")
#include <emmintrin.h>

#include "display/color_x86.h"

extern const color_ops color_sse2 = vector_table<V128>();
