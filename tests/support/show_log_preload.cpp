// When the X11 output handler shows each picture: preloaded (LD_PRELOAD) under the player, it
// passes XShmPutImage and XPutImage on to Xlib and appends a line "<time> <brightness>" to the
// file SK_SHOW_LOG for each: the monotonic clock's seconds when the call returned, and the mean
// of the image's bytes (0 black, 255 white).
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <time.h>

namespace {

std::mutex Lock;

void log_image(const XImage *image, unsigned width, unsigned height)
{
    static const char *path = getenv("SK_SHOW_LOG");
    if (!path || !image || !image->data)
        return;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned bytes = unsigned(image->bits_per_pixel) / 8;
    unsigned long sum = 0, count = 0;
    for (unsigned y = 0; y < height; y += 4)
        for (unsigned x = 0; x < width * bytes; x += 4 * bytes + 1) {
            sum += static_cast<unsigned char>(image->data[size_t(y) * unsigned(image->bytes_per_line) + x]);
            count++;
        }
    std::lock_guard<std::mutex> g(Lock);
    if (FILE *f = fopen(path, "a")) {
        fprintf(f, "%.6f %lu\n", double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9, count ? sum / count : 0);
        fclose(f);
    }
}

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" Bool XShmPutImage(Display *d, Drawable w, GC gc, XImage *image, int sx, int sy, int dx, int dy,
                             unsigned width, unsigned height, Bool send_event)
{
    static auto real = next<decltype(&XShmPutImage)>("XShmPutImage");
    Bool r = real(d, w, gc, image, sx, sy, dx, dy, width, height, send_event);
    log_image(image, width, height);
    return r;
}

extern "C" int XPutImage(Display *d, Drawable w, GC gc, XImage *image, int sx, int sy, int dx, int dy, unsigned width,
                         unsigned height)
{
    static auto real = next<decltype(&XPutImage)>("XPutImage");
    int r = real(d, w, gc, image, sx, sy, dx, dy, width, height);
    log_image(image, width, height);
    return r;
}
