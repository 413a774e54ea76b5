// A test output plug-in without the register function.
#include "skplay/voh_api.h"

extern "C" uint32_t VOH_register_under_another_name(voh_api *, uint32_t)
{
    return VOH_API_VERSION;
}
