// The stand-in OSS device under the driver in the test process: the driver's system calls
// go to one fake_oss while an instance of this lives.
#pragma once

#include <atomic>

#include "audio/audioioctl.h"
#include "support/fake_oss.h"

class fake_oss_seam {
public:
    explicit fake_oss_seam(fake_oss &device)
    {
        Device.store(&device);
        mad_oss_set_syscalls(&calls);
    }
    ~fake_oss_seam()
    {
        mad_oss_set_syscalls(nullptr);
        Device.store(nullptr);
    }
    fake_oss_seam(const fake_oss_seam &) = delete;
    fake_oss_seam &operator=(const fake_oss_seam &) = delete;

private:
    // Read by the thread that plays (an audio thread may still be closing the device while the
    // test that saw it go ends).
    static inline std::atomic<fake_oss *> Device = nullptr;
    static constexpr mad_oss_syscalls calls = {
        [](const char *path, int flags) { return Device.load()->open(path, flags); },
        [](int fd, unsigned long request, void *arg) { return Device.load()->ioctl(fd, request, arg); },
        [](int fd, const void *buf, size_t n) { return Device.load()->write(fd, buf, n); },
        [](int fd) { return Device.load()->close(fd); },
        [](int fd, int cmd, int arg) { return Device.load()->fcntl(fd, cmd, arg); },
        [](pollfd *fds, nfds_t n, int timeout_ms) { return Device.load()->poll(fds, n, timeout_ms); },
    };
};
