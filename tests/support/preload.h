// What the stand-in devices preloaded under whole programs (LD_PRELOAD) share: the C library's
// own calls, and the entry points that take open, ioctl and close over.
#pragma once

#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>

// The C library's definitions of the calls a stand-in takes over.
struct preload_calls {
    int (*open)(const char *, int, ...);
    int (*ioctl)(int, unsigned long, ...);
    ssize_t (*write)(int, const void *, size_t);
    int (*close)(int);
    int (*fcntl)(int, int, ...);
    int (*poll)(pollfd *, nfds_t, int);
};

inline const preload_calls &preload_libc()
{
    static const preload_calls calls = [] {
        auto next = [](const char *name) { return dlsym(RTLD_NEXT, name); };
        preload_calls c;
        c.open = reinterpret_cast<decltype(c.open)>(next("open"));
        c.ioctl = reinterpret_cast<decltype(c.ioctl)>(next("ioctl"));
        c.write = reinterpret_cast<decltype(c.write)>(next("write"));
        c.close = reinterpret_cast<decltype(c.close)>(next("close"));
        c.fcntl = reinterpret_cast<decltype(c.fcntl)>(next("fcntl"));
        c.poll = reinterpret_cast<decltype(c.poll)>(next("poll"));
        return c;
    }();
    return calls;
}

// open's third argument, which comes only with O_CREAT or O_TMPFILE.
inline mode_t preload_open_mode(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, unsigned)) : 0;
}

// Defines open and the names large-file and fortified builds call for it, all served by the
// library's int open_path(const char *path, int flags, mode_t mode).
#define SK_PRELOAD_OPEN(open_path)                                                                 \
    extern "C" int open(const char *path, int flags, ...)                                          \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode_t mode = preload_open_mode(flags, ap);                                                \
        va_end(ap);                                                                                \
        return open_path(path, flags, mode);                                                       \
    }                                                                                              \
    extern "C" __attribute__((alias("open"))) int open64(const char *path, int flags, ...);        \
    extern "C" int __open_2(const char *path, int flags) { return open_path(path, flags, 0); }     \
    extern "C" int __open64_2(const char *path, int flags) { return open_path(path, flags, 0); }

// Defines ioctl and close: the stand-in that owner(fd) names (null: none) serves its own
// descriptors, the C library every other.
#define SK_PRELOAD_IOCTL_CLOSE(owner)                                                              \
    extern "C" int ioctl(int fd, unsigned long request, ...)                                       \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, request);                                                                     \
        void *arg = va_arg(ap, void *);                                                            \
        va_end(ap);                                                                                \
        auto *d = owner(fd);                                                                       \
        return d ? d->ioctl(fd, request, arg) : preload_libc().ioctl(fd, request, arg);            \
    }                                                                                              \
    extern "C" int close(int fd)                                                                   \
    {                                                                                              \
        auto *d = owner(fd);                                                                       \
        return d ? d->close(fd) : preload_libc().close(fd);                                        \
    }
