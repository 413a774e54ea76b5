// A test input plug-in of an older interface: it answers API version 3.
#include "skplay/sih_api.h"

extern "C" uint32_t SIH_register(sih_api *, uint32_t)
{
    return 3;
}
