// The colour converters with SSE2: the plain converters' pixels (color_x86.h), eight columns a
// step.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "display/color.h"
#include "display/yuvtorgb.h"
#include "display/z_display.h"

KERNELS_TARGET_BEGIN("sse2")
#include <emmintrin.h>

#include "display/color_x86.h"

extern constexpr color_ops color_sse2 = vector_table<V128>();

KERNELS_TARGET_END
