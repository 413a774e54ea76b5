// Video fault codes, the exception that carries one back to the decode loop's restart point,
// and the warning line that goes with a fault.
#pragma once

#include "skplay/msg.h"

// A warning of the video decoder (message bit 2), for the context z.
#define VIDEO_WARN(z, ...) MSG_LOG(&(z)->msg, MSG_WARNINGS, MSG_LEVEL_WARNING, __VA_ARGS__)

enum video_fault_code : int {
    FAULT_COEFFICIENT_POSITION = 1,
    FAULT_COEFFICIENT_VLC = 3,
    FAULT_INTRA_DC_SIZE = 4,
    FAULT_P_MB_TYPE = 6,
    FAULT_B_MB_TYPE = 7,
    FAULT_MQUANT = 8,
    FAULT_CBP = 9,
    FAULT_PICTURE_TYPE = 10,
    FAULT_SLICE_OUT_OF_PICTURE = 12,
    FAULT_MBA_VLC = 13,
    FAULT_SLICE_VERTICAL_POSITION = 14,
    FAULT_SLICE_START_OUT_OF_PICTURE = 15,
    FAULT_MOTION_VECTOR_VLC = 16,
    FAULT_QUANTIZER_MATRIX = 17,
    FAULT_SLICE_OVERLAP = 19,
    FAULT_BACKUP_SEEK = 20,
    FAULT_PICTURE_SIZE = 21,
    FAULT_SEQUENCE_RESYNC = 22,
    FAULT_VECTOR_OUTSIDE_PICTURE = 23,
    FAULT_MPEG2 = 25,
    FAULT_DEFERRED_COMMAND = 26,
};

// Thrown by the decoders, the video reader's refill and the input wait; caught only by the
// decode loop, which recovers as the code says.
struct video_fault {
    int code;
};

[[noreturn]] inline void video_fault_raise(int code)
{
    throw video_fault{code};
}
