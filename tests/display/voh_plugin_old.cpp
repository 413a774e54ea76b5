// A test output plug-in of an older interface: it answers API version 8.
#include "skplay/voh_api.h"

extern "C" uint32_t VOH_register(voh_api *, uint32_t)
{
    return 8;
}
