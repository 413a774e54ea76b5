// Group-of-pictures header: time code, closed_gop and broken_link.
#pragma once

#include "player/context.h"

// Called right after the group start code; returns at the next start code.
void decode_gop_header(Z *z);
