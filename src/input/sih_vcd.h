// The Video CD handler's seam to the CD-ROM drive, its sector geometry and its buffer size.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "skplay/msg.h"

// The system calls the handler makes on the drive. The real ones are used unless a test
// installs a stand-in drive with vcd_set_syscalls.
struct vcd_syscalls {
    int (*open)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*close)(int fd);
    int (*stat)(const char *path, struct stat *st);
    unsigned (*sleep)(unsigned seconds);
};

extern const vcd_syscalls vcd_system_calls;

// Replaces the table in use (null restores the real calls); returns the previous one.
const vcd_syscalls *vcd_set_syscalls(const vcd_syscalls *calls);

// A raw sector: 24 bytes of sync, header and subheader, the payload, 4 bytes of error detection.
constexpr uint32_t VCD_SECTOR_SIZE = 2352;
constexpr uint32_t VCD_PAYLOAD_OFFSET = 24;
constexpr uint32_t VCD_PAYLOAD_SIZE = 2324;

// The input buffer's size for Video CD streams: SKPLAY_VCD_BUFFER_SIZE, or 409600 when it is
// not set or below 2 (which is logged through msg when one is given).
uint32_t vcd_buffer_size(msg_context *msg);
