// Snapshots to PPM and TGA files.
#include "display/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <unistd.h>

#include "display/disp.h"
#include "display/yuvtorgb.h"

namespace {

constexpr size_t OUT_BUFFER_SIZE = 4096;
constexpr uint32_t TGA_MAX_SIDE = 0xffff; // the header's 16-bit width and height

int errno_status()
{
    return errno ? errno : -1;
}

// Bytes appended to a 4096-byte buffer, written to the file whenever it is full. After a
// failed write nothing more is written: the file cannot be whole any more.
class file_out {
public:
    explicit file_out(int fd) : fd_(fd) {}
    void put(const uint8_t *bytes, size_t n)
    {
        while (n) {
            size_t k = std::min(n, OUT_BUFFER_SIZE - used_);
            memcpy(buffer_ + used_, bytes, k);
            used_ += k;
            bytes += k;
            n -= k;
            if (used_ == OUT_BUFFER_SIZE)
                flush();
        }
    }
    // Writes what the buffer holds; a short write is continued, a failure kept.
    void flush()
    {
        const uint8_t *p = buffer_;
        size_t left = used_;
        used_ = 0;
        while (left && status_ == 0) {
            errno = 0;
            ssize_t w = write(fd_, p, left);
            if (w > 0) {
                p += w;
                left -= size_t(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else {
                status_ = errno_status(); // a write of nothing counts as failed too
            }
        }
    }
    int status() const { return status_; }

private:
    int fd_;
    int status_ = 0;
    size_t used_ = 0;
    uint8_t buffer_[OUT_BUFFER_SIZE];
};

void put_header(file_out &out, uint32_t width, uint32_t height, uint32_t tga)
{
    if (!tga) {
        char text[STORE_PPM_HEADER_MAX];
        int n = snprintf(text, sizeof text, "P6\n%u %u\n255\n", width, height);
        out.put(reinterpret_cast<const uint8_t *>(text), size_t(n));
        return;
    }
    uint8_t h[STORE_TGA_HEADER_SIZE] = {};
    h[2] = 2; // uncompressed true colour
    h[12] = uint8_t(width);
    h[13] = uint8_t(width >> 8);
    h[14] = uint8_t(height);
    h[15] = uint8_t(height >> 8);
    h[16] = 24;   // bits per pixel
    h[17] = 0x20; // origin at the top left, no alpha bits
    out.put(h, sizeof h);
}

// One row of pixels in the format's byte order: red, green, blue (PPM) or blue, green, red (TGA).
void convert_row(const Z *z, const uint8_t *y, const uint8_t *cr, const uint8_t *cb, uint32_t width, uint32_t tga,
                 uint8_t *rgb)
{
    const int red = tga ? 2 : 0, blue = tga ? 0 : 2;
    for (uint32_t x = 0; x < width; x++, rgb += 3)
        yuvtorgb_convert(z, y[x], cr[x / 2], cb[x / 2], &rgb[red], &rgb[1], &rgb[blue]);
}

struct plane_copy {
    std::unique_ptr<uint8_t[]> bytes;
    uint8_t *y = nullptr, *cr = nullptr, *cb = nullptr;
    uint32_t width = 0, height = 0;
};

// The three planes of a 4:2:0 frame, copied; false when memory is short or the frame is not 4:2:0.
bool copy_frame(const yuv_image *f, plane_copy *c, int *status)
{
    const uint32_t w = f->Y.width, h = f->Y.height;
    if (!f->Y.data || !f->Cr.data || !f->Cb.data || f->Cr.width != w / 2 || f->Cb.width != w / 2 ||
        f->Cr.height != h / 2 || f->Cb.height != h / 2) {
        *status = SK_ERR_INVALID_PARAMETERS;
        return false;
    }
    const size_t luma = size_t(w) * h, chroma = size_t(w / 2) * (h / 2);
    c->bytes.reset(new (std::nothrow) uint8_t[luma + 2 * chroma]);
    if (!c->bytes) {
        *status = SK_ERR_NO_MEMORY;
        return false;
    }
    c->y = c->bytes.get();
    c->cr = c->y + luma;
    c->cb = c->cr + chroma;
    memcpy(c->y, f->Y.data, luma);
    memcpy(c->cr, f->Cr.data, chroma);
    memcpy(c->cb, f->Cb.data, chroma);
    c->width = w;
    c->height = h;
    return true;
}

} // namespace

int store_ppm_tga(Z *z, const uint8_t *y, const uint8_t *cr, const uint8_t *cb, const char *path, uint32_t height,
                  uint32_t width, uint32_t tga)
{
    MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "Saving frame in PPM file %s\n", path);
    if (!width || !height || width % 2 || height % 2 || (tga && (width > TGA_MAX_SIDE || height > TGA_MAX_SIDE)))
        return SK_ERR_INVALID_PARAMETERS;
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[size_t(width) * 3]);
    if (!row)
        return SK_ERR_NO_MEMORY;
    // A new file only: O_EXCL also refuses a symbolic link, even one that points nowhere.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        int status = errno_status();
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS, MSG_LEVEL_ERROR, status, "Couldn't create %s\n", path);
        return status;
    }
    auto out = std::make_unique<file_out>(fd);
    put_header(*out, width, height, tga);
    const size_t chroma_stride = width / 2;
    for (uint32_t r = 0; r < height && out->status() == 0; r++) {
        const size_t chroma_at = r / 2 * chroma_stride;
        convert_row(z, y + size_t(r) * width, cr + chroma_at, cb + chroma_at, width, tga, row.get());
        out->put(row.get(), size_t(width) * 3);
    }
    out->flush();
    int status = out->status();
    struct stat made = {};
    const bool known = fstat(fd, &made) == 0;
    if (close(fd) != 0 && status == 0)
        status = errno_status();
    if (status != 0) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS, MSG_LEVEL_ERROR, status, "Couldn't write %s", path);
        // Only the file made here is removed, never one that took its name meanwhile.
        struct stat now = {};
        if (known && lstat(path, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
            unlink(path);
    }
    return status;
}

int store_snapshot(Z *z, const char *path, uint32_t tga)
{
    if (!z->disp)
        return -1;
    yuv_image *f = disp_lock_displayed_image_source(z);
    if (!f) {
        // A first picture handed to the display a moment ago is on screen once the display
        // list has been shown.
        disp_drain(z);
        f = disp_lock_displayed_image_source(z);
    }
    if (!f)
        return -1;
    plane_copy c;
    int status = 0;
    bool copied = copy_frame(f, &c, &status);
    disp_unlock_displayed_image_source(z);
    if (!copied)
        return status;
    return store_ppm_tga(z, c.y, c.cr, c.cb, path, c.height, c.width, tga);
}
