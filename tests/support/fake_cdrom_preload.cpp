// The stand-in CD-ROM drive under a whole program: LD_PRELOAD=libsk_fake_cdrom_preload.so
// serves the device path of SK_FAKE_CDROM_DEVICE from fake_cdrom, backed by the disc of
// SK_FAKE_CDROM_IMAGE and SK_FAKE_CDROM_CUE, and passes every other path and descriptor to the
// C library. Every call on the drive is appended to SK_FAKE_CDROM_LOG.
//
// Under AddressSanitizer the program also needs ASAN_OPTIONS=verify_asan_link_order=0, since
// this library comes before the sanitizer's runtime.
#undef _FORTIFY_SOURCE

#include <atomic>
#include <cstdlib>
#include <string>

#include "support/fake_cdrom.h"
#include "support/preload.h"

namespace {

int host_open(const char *path, int flags, mode_t mode) { return preload_libc().open(path, flags, mode); }
int host_ioctl(int fd, unsigned long request, void *arg) { return preload_libc().ioctl(fd, request, arg); }
int host_close(int fd) { return preload_libc().close(fd); }

const fake_cdrom_host host = {host_open, host_ioctl, host_close};

// Made when the device is first opened and never destroyed: the read thread may still be
// reading while the program exits.
std::atomic<fake_cdrom *> Drive{nullptr};

int open_path(const char *path, int flags, mode_t mode)
{
    const char *device = getenv("SK_FAKE_CDROM_DEVICE");
    if (!path || !device || std::string(device) != path)
        return preload_libc().open(path, flags, mode);
    static fake_cdrom *d = new fake_cdrom(fake_cdrom_config_from_env(), host);
    Drive.store(d, std::memory_order_release);
    return d->open(path, flags, mode);
}

fake_cdrom *owner(int fd)
{
    fake_cdrom *d = Drive.load(std::memory_order_acquire);
    return d && d->owns(fd) ? d : nullptr;
}

} // namespace

SK_PRELOAD_OPEN(open_path)
SK_PRELOAD_IOCTL_CLOSE(owner)
