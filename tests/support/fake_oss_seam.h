// The stand-in OSS device under the driver in the test process: the driver's system calls
// go to one fake_oss while an instance of this lives.
#pragma once

#include "audio/audioioctl.h"
#include "support/fake_oss.h"

class fake_oss_seam {
public:
    explicit fake_oss_seam(fake_oss &device)
    {
        Device = &device;
        mad_oss_set_syscalls(&calls);
    }
    ~fake_oss_seam()
    {
        mad_oss_set_syscalls(nullptr);
        Device = nullptr;
    }
    fake_oss_seam(const fake_oss_seam &) = delete;
    fake_oss_seam &operator=(const fake_oss_seam &) = delete;

private:
    static inline fake_oss *Device = nullptr;
    static constexpr mad_oss_syscalls calls = {
        [](const char *path, int flags) { return Device->open(path, flags); },
        [](int fd, unsigned long request, void *arg) { return Device->ioctl(fd, request, arg); },
        [](int fd, const void *buf, size_t n) { return Device->write(fd, buf, n); },
        [](int fd) { return Device->close(fd); },
        [](int fd, int cmd, int arg) { return Device->fcntl(fd, cmd, arg); },
        [](pollfd *fds, nfds_t n, int timeout_ms) { return Device->poll(fds, n, timeout_ms); },
    };
};
