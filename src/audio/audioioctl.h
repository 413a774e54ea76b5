// OSS audio output driver: the mad_ops operations over the OSS sound API (PCM device,
// mu-law device and mixer), and the seam through which it reaches the system calls.
#pragma once

#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/types.h>

#include "audio/mad.h"

// The system calls the driver makes. The driver uses the real ones unless a test installs
// a stand-in device with mad_oss_set_syscalls.
struct mad_oss_syscalls {
    int (*open)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    ssize_t (*write)(int fd, const void *buf, size_t n);
    int (*close)(int fd);
    int (*fcntl)(int fd, int cmd, int arg);
    int (*poll)(pollfd *fds, nfds_t n, int timeout_ms);
};

extern const mad_oss_syscalls mad_oss_system_calls;

// Replaces the table in use (null restores the real calls); returns the previous one.
const mad_oss_syscalls *mad_oss_set_syscalls(const mad_oss_syscalls *calls);

// Message classes of the audio thread's record that trace the device.
constexpr uint32_t MAD_MSG_IOCTL = 1u << 9;  // every control request
constexpr uint32_t MAD_MSG_WRITE = 1u << 10; // every device write

// A write that meets EAGAIN, EINTR or ENOENT waits up to MAD_OSS_RETRY_WAIT_MS for the device
// to take data and tries again, at most MAD_OSS_WRITE_RETRIES times in a row without progress.
constexpr int MAD_OSS_WRITE_RETRIES = 20;
constexpr int MAD_OSS_RETRY_WAIT_MS = 100;

// How the queued bytes are found by mad_get_delay.
enum : uint32_t {
    MAD_OSS_DELAY_AUTO = 0,     // becomes free space when the fragments are set up
    MAD_OSS_DELAY_FREE_SPACE = 2,
    MAD_OSS_DELAY_OUTPUT_PTR = 3,
    MAD_OSS_DELAY_FIXED = 4,    // 65536 bytes once a write met EAGAIN, 0 before
};

// Bytes of one Layer II frame of 1152 stereo 16-bit samples.
constexpr uint32_t MAD_OSS_PCM_BUFFER_SIZE = 4608;

// The driver record, owned by the audio thread.
struct mad_oss_state {
    audio_format format;   // format of the last successful open
    uint8_t pcm_buffer[MAD_OSS_PCM_BUFFER_SIZE];
    std::string main_device;
    std::string ulaw_device;
    int fd;                // open device, -1 closed
    int mixer_fd;          // mixer, -1 none
    int frag_spec;         // base fragment-size exponent
    uint32_t delay_method;
    uint32_t last_write;   // length of the last mad_write
    uint32_t eagain_seen;  // a write met EAGAIN since the device was opened
    uint32_t frag_size;    // fragment size asked for
    uint32_t can_trigger;  // playback is started explicitly
    uint32_t written;      // bytes written since the device was opened
    msg_context *msg;
};
