// File sizes, positioned transfers, termination signals, rounding and shared objects.
#include "runtime/portable.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

// Sizes come from seeking to the end and back, so a successful query leaves the caller's position
// as it was. portable_truncate opens a path and hands it to portable_ftruncate, which asks
// portable_size whether to grow or shrink. The transfers run to completion before returning, which
// leaves portable_aiowait nothing to wait for. The loader calls clear errno first and share
// dl_status to turn it into a result.
off_t portable_size(int fd)
{
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0)
        return -1;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, here, SEEK_SET) < 0)
        return -1;
    return size;
}

long portable_fsize(FILE *f)
{
    long here = ftell(f);
    if (here < 0 || fseek(f, 0, SEEK_END) != 0)
        return -1;
    long size = ftell(f);
    if (fseek(f, here, SEEK_SET) != 0)
        return -1;
    return size;
}

int portable_ftruncate(int fd, off_t size)
{
    off_t now = portable_size(fd);
    if (now < 0)
        return -1;
    if (size > now) {
        // One zero byte at size - 1 extends the file: growing 100 bytes to 4096 writes at 4095,
        // and the gap reads as zeros. This leaves the file offset at size, while ftruncate does
        // not move it.
        const char zero = 0;
        if (lseek(fd, size - 1, SEEK_SET) < 0 || write(fd, &zero, 1) != 1)
            return -1;
        return 0;
    }
    return ftruncate(fd, size) == 0 ? 0 : -1;
}

int portable_truncate(const char *path, off_t size)
{
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return -1;
    int r = portable_ftruncate(fd, size);
    // close may overwrite errno, so the resize's error is kept for the caller.
    int e = errno;
    close(fd);
    errno = e;
    return r;
}

// Moves the descriptor's own offset, and counts a short write as failure.
int portable_aiowrite(int fd, const void *buf, size_t count, off_t offset)
{
    if (lseek(fd, offset, SEEK_SET) < 0)
        return -1;
    return write(fd, buf, count) == ssize_t(count) ? 0 : -1;
}

int portable_aioread(int fd, void *buf, size_t count, off_t offset)
{
    if (lseek(fd, offset, SEEK_SET) < 0)
        return -1;
    return read(fd, buf, count) == ssize_t(count) ? 0 : -1;
}

int portable_aiowait()
{
    return 0;
}

void portable_catch_termination_signals(void (*handler)(int))
{
    static const int sigs[] = {SIGABRT, SIGINT, SIGTERM, SIGILL, SIGFPE, SIGSEGV, SIGHUP, SIGPIPE, SIGQUIT, SIGBUS};
    for (int s : sigs)
        signal(s, handler);
}

double portable_nint(double x)
{
    // Halves go away from zero: 2.5 becomes 3.0 and -2.5 becomes -3.0, then the cast drops any
    // fraction.
    double r = x < 0 ? x - 0.5 : x + 0.5;
    // Through a 32-bit integer: values beyond its range saturate, and a NaN gives 0.
    if (std::isnan(r))
        return 0.0;
    // Both limits are tested before the cast, because converting an out-of-range double to int32_t
    // is undefined.
    if (r >= 2147483647.0)
        return 2147483647.0;
    if (r <= -2147483648.0)
        return -2147483648.0;
    return double(int32_t(r));
}

namespace {

// Never 0, so a failure cannot be taken for success.
int dl_status()
{
    return errno ? errno : -1;
}

} // namespace

int dl_open(const char *path, void **handle, const char **error)
{
    errno = 0;
    void *h = dlopen(path, RTLD_NOW);
    if (!h) {
        int st = dl_status();
        *error = dlerror();
        return st;
    }
    *handle = h;
    return 0;
}

int dl_sym(void *handle, const char *name, void **address, const char **error)
{
    // A symbol's address may itself be null, so dlerror decides; this call discards any older
    // message.
    dlerror();
    errno = 0;
    void *a = dlsym(handle, name);
    const char *e = dlerror();
    if (e) {
        int st = dl_status();
        *error = e;
        return st;
    }
    *address = a;
    return 0;
}

int dl_close(void *handle, const char **error)
{
    dlerror();
    errno = 0;
    dlclose(handle);
    const char *e = dlerror();
    if (e) {
        int st = dl_status();
        *error = e;
        return st;
    }
    return 0;
}
