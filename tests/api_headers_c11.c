/* Every header of include/skplay/ compiled as strict C11 (-std=c11 -pedantic -Werror), so the
 * headers that plug-ins and front ends compile against stay plain C. The build fails when one
 * does not; tests/CMakeLists.txt also checks that every header is listed here. */
#include <stddef.h>

#include "skplay/g2a_api.h"
#include "skplay/msg.h"
#include "skplay/pmp.h"
#include "skplay/sih_api.h"
#include "skplay/state_api.h"
#include "skplay/voh_api.h"

/* Each record a plug-in fills, used once so that the types must be complete in C. */
size_t skplay_api_record_sizes(void);
size_t skplay_api_record_sizes(void)
{
    return sizeof(sih_api) + sizeof(input_services) + sizeof(voh_api) + sizeof(display_services) + sizeof(pmp_header);
}
