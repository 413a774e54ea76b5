// The stand-in OSS device under a whole program: LD_PRELOAD=libsk_fake_oss_preload.so serves
// /dev/dsp, /dev/audio and /dev/mixer from fake_oss and passes every other path and descriptor
// to the C library. Configured by the SK_FAKE_OSS_* variables (fake_oss.h); the PCM and the
// event log go to SK_FAKE_OSS_CAPTURE and SK_FAKE_OSS_LOG.
//
// Under AddressSanitizer the program also needs ASAN_OPTIONS=verify_asan_link_order=0, since
// this library comes before the sanitizer's runtime.
#undef _FORTIFY_SOURCE

#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/fake_oss.h"

namespace {

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char *, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using write_fn = ssize_t (*)(int, const void *, size_t);
using close_fn = int (*)(int);
using fcntl_fn = int (*)(int, int, ...);
using poll_fn = int (*)(pollfd *, nfds_t, int);

struct next_calls {
    open_fn open = next<open_fn>("open");
    ioctl_fn ioctl = next<ioctl_fn>("ioctl");
    write_fn write = next<write_fn>("write");
    close_fn close = next<close_fn>("close");
    fcntl_fn fcntl = next<fcntl_fn>("fcntl");
    poll_fn poll = next<poll_fn>("poll");
};

const next_calls &nexts()
{
    static const next_calls calls;
    return calls;
}

int host_open(const char *path, int flags, mode_t mode) { return nexts().open(path, flags, mode); }
int host_ioctl(int fd, unsigned long request, void *arg) { return nexts().ioctl(fd, request, arg); }
ssize_t host_write(int fd, const void *buf, size_t n) { return nexts().write(fd, buf, n); }
int host_close(int fd) { return nexts().close(fd); }
int host_fcntl(int fd, int cmd, long arg) { return nexts().fcntl(fd, cmd, arg); }
int host_poll(pollfd *fds, nfds_t n, int timeout_ms) { return nexts().poll(fds, n, timeout_ms); }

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

int open_any(const char *path, int flags, va_list ap)
{
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, unsigned)) : 0;
    static const fake_oss_config paths;
    if (path && (paths.dsp_path == path || paths.audio_path == path || paths.mixer_path == path)) {
        fake_oss &d = device();
        Made.store(true, std::memory_order_release);
        return d.open(path, flags, mode);
    }
    return nexts().open(path, flags, mode);
}

int open_no_mode(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int r = open_any(path, flags, ap);
    va_end(ap);
    return r;
}

int fcntl_any(int fd, int cmd, va_list ap)
{
    long arg = reinterpret_cast<long>(va_arg(ap, void *));
    fake_oss *d = made();
    return d && d->owns(fd) ? d->fcntl(fd, cmd, arg) : nexts().fcntl(fd, cmd, arg);
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int r = open_any(path, flags, ap);
    va_end(ap);
    return r;
}

// The same entry under the names large-file and fortified builds call.
__attribute__((alias("open"))) int open64(const char *path, int flags, ...);
int __open_2(const char *path, int flags) { return open_no_mode(path, flags); }
int __open64_2(const char *path, int flags) { return open_no_mode(path, flags); }

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    fake_oss *d = made();
    return d && d->owns(fd) ? d->ioctl(fd, request, arg) : nexts().ioctl(fd, request, arg);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    fake_oss *d = made();
    return d && d->owns(fd) ? d->write(fd, buf, n) : nexts().write(fd, buf, n);
}

int close(int fd)
{
    fake_oss *d = made();
    return d && d->owns(fd) ? d->close(fd) : nexts().close(fd);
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
    return d ? d->poll(fds, n, timeout_ms) : nexts().poll(fds, n, timeout_ms);
}

int __poll_chk(pollfd *fds, nfds_t n, int timeout_ms, size_t) { return poll(fds, n, timeout_ms); }

} // extern "C"
