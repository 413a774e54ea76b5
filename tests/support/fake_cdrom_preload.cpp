// The stand-in CD-ROM drive under a whole program: LD_PRELOAD=libsk_fake_cdrom_preload.so
// serves the device path of SK_FAKE_CDROM_DEVICE from fake_cdrom, backed by the disc of
// SK_FAKE_CDROM_IMAGE and SK_FAKE_CDROM_CUE, and passes every other path and descriptor to the
// C library. Every call on the drive is appended to SK_FAKE_CDROM_LOG.
//
// Under AddressSanitizer the program also needs ASAN_OPTIONS=verify_asan_link_order=0, since
// this library comes before the sanitizer's runtime.
#undef _FORTIFY_SOURCE

#include <atomic>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/fake_cdrom.h"

namespace {

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char *, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);

struct next_calls {
    open_fn open = next<open_fn>("open");
    ioctl_fn ioctl = next<ioctl_fn>("ioctl");
    close_fn close = next<close_fn>("close");
};

const next_calls &nexts()
{
    static const next_calls calls;
    return calls;
}

int host_open(const char *path, int flags, mode_t mode) { return nexts().open(path, flags, mode); }
int host_ioctl(int fd, unsigned long request, void *arg) { return nexts().ioctl(fd, request, arg); }
int host_close(int fd) { return nexts().close(fd); }

const fake_cdrom_host host = {host_open, host_ioctl, host_close};

// Made on first use of the device and never destroyed: the read thread may still be reading
// while the program exits.
std::atomic<fake_cdrom *> Drive{nullptr};

fake_cdrom &drive()
{
    static fake_cdrom *d = new fake_cdrom(fake_cdrom_config_from_env(), host);
    return *d;
}

int open_any(const char *path, int flags, va_list ap)
{
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, unsigned)) : 0;
    const char *device = getenv("SK_FAKE_CDROM_DEVICE");
    if (path && device && std::string(device) == path) {
        fake_cdrom &d = drive();
        Drive.store(&d, std::memory_order_release);
        return d.open(path, flags, mode);
    }
    return nexts().open(path, flags, mode);
}

fake_cdrom *made()
{
    return Drive.load(std::memory_order_acquire);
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
int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open(path, flags); }

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    fake_cdrom *d = made();
    return d && d->owns(fd) ? d->ioctl(fd, request, arg) : nexts().ioctl(fd, request, arg);
}

int close(int fd)
{
    fake_cdrom *d = made();
    return d && d->owns(fd) ? d->close(fd) : nexts().close(fd);
}

} // extern "C"
