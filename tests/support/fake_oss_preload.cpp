// The stand-in OSS device under a whole program: LD_PRELOAD=libsk_fake_oss_preload.so serves
// /dev/dsp, /dev/audio and /dev/mixer from fake_oss and passes every other path and descriptor
// to the C library. Configured by the SK_FAKE_OSS_* variables (fake_oss.h); the PCM and the
// event log go to SK_FAKE_OSS_CAPTURE and SK_FAKE_OSS_LOG.
//
// Under AddressSanitizer the program also needs ASAN_OPTIONS=verify_asan_link_order=0, since
// this library comes before the sanitizer's runtime.
#undef _FORTIFY_SOURCE

#include <atomic>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/fake_oss.h"
#include "support/preload.h"

namespace {

int host_open(const char *path, int flags, mode_t mode) { return preload_libc().open(path, flags, mode); }
int host_ioctl(int fd, unsigned long request, void *arg) { return preload_libc().ioctl(fd, request, arg); }
ssize_t host_write(int fd, const void *buf, size_t n) { return preload_libc().write(fd, buf, n); }
int host_close(int fd) { return preload_libc().close(fd); }
int host_fcntl(int fd, int cmd, long arg) { return preload_libc().fcntl(fd, cmd, arg); }
int host_poll(pollfd *fds, nfds_t n, int timeout_ms) { return preload_libc().poll(fds, n, timeout_ms); }

const fake_oss_host host = {host_open, host_ioctl, host_write, host_close, host_fcntl, host_poll};

// Made on first use and never destroyed: other threads may still write while the program exits.
fake_oss &device()
{
    static fake_oss *d = new fake_oss(fake_oss_config_from_env(), host);
    return *d;
}

// The device exists once a device path was opened; until then everything passes straight on.
std::atomic<bool> Made{false};

fake_oss *made() { return Made.load(std::memory_order_acquire) ? &device() : nullptr; }

int open_path(const char *path, int flags, mode_t mode)
{
    static const fake_oss_config paths;
    if (path && (paths.dsp_path == path || paths.audio_path == path || paths.mixer_path == path)) {
        fake_oss &d = device();
        Made.store(true, std::memory_order_release);
        return d.open(path, flags, mode);
    }
    return preload_libc().open(path, flags, mode);
}

fake_oss *owner(int fd)
{
    fake_oss *d = made();
    return d && d->owns(fd) ? d : nullptr;
}

int fcntl_any(int fd, int cmd, va_list ap)
{
    long arg = reinterpret_cast<long>(va_arg(ap, void *));
    fake_oss *d = owner(fd);
    return d ? d->fcntl(fd, cmd, arg) : preload_libc().fcntl(fd, cmd, arg);
}

} // namespace

SK_PRELOAD_OPEN(open_path)
SK_PRELOAD_IOCTL_CLOSE(owner)

extern "C" {

ssize_t write(int fd, const void *buf, size_t n)
{
    fake_oss *d = owner(fd);
    return d ? d->write(fd, buf, n) : preload_libc().write(fd, buf, n);
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    int r = fcntl_any(fd, cmd, ap);
    va_end(ap);
    return r;
}

__attribute__((alias("fcntl"))) int fcntl64(int fd, int cmd, ...);

// Descriptors of the stand-in are served by it; a set without any goes to the C library.
int poll(pollfd *fds, nfds_t n, int timeout_ms)
{
    fake_oss *d = made();
    return d ? d->poll(fds, n, timeout_ms) : preload_libc().poll(fds, n, timeout_ms);
}

int __poll_chk(pollfd *fds, nfds_t n, int timeout_ms, size_t) { return poll(fds, n, timeout_ms); }

} // extern "C"
