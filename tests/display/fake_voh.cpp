// The stand-in output handler's operations (see fake_voh.h). FAKE_VOH_REGISTER names its
// register function: fake_voh_register in the test programs, VOH_register in the plug-in.
#include "fake_voh.h"

#include <cstring>
#include <vector>

#include "runtime/yuv.h"

#ifndef FAKE_VOH_REGISTER
#define FAKE_VOH_REGISTER fake_voh_register
#endif

namespace {

// Answers the output handler's operations from a configuration and reports them to functions that
// the test program defines. Registration fills a table of function pointers; init allocates an
// instance, which comes back as the opaque first argument of the other operations until release
// deletes it. The configuration is looked up by handler id at each use, so a test can change the
// answers between calls. Pixels are allocated, lent by lock and handed to the recorder at unlock,
// while set_clut fills the pixel values that clut_pixel_values lends until free_clut.
struct instance {
    display_services *services;
    voh_dithered_image *image;
    uint32_t id;
    std::vector<uint8_t> pixels;
    uint32_t shows;
    uint32_t ncolors;
    uint8_t clut_pixels[256];
};

instance *of(void *x)
{
    return static_cast<instance *>(x);
}

const fake_voh_config &config(void *x)
{
    return *fake_voh_config_of(of(x)->id);
}

void record(void *x, uint32_t op, uint32_t arg = 0)
{
    fake_voh_record(of(x)->id, op, arg);
}

// A missing source gives 0, which a frame's own reference may also be.
uint32_t source_reference(void *x)
{
    const yuv_image *f = of(x)->image->source;
    return f ? f->picture_info.temporal_reference : 0;
}

int init(display_services *services, voh_dithered_image *image, void *, uint32_t size, void **out)
{
    auto *x = new instance{services, image, services->id, {}, 0, 0, {}};
    // The instance must exist by now, because record reads the handler id from it.
    record(x, FAKE_INIT, size);
    *out = x;
    return 0;
}

void release(void *x)
{
    // Recorded before the delete, since the id lives in the instance.
    record(x, FAKE_FREE);
    delete of(x);
}

int window_create(void *x, uint32_t, uint32_t *, uint32_t existing, double *, uint32_t, int32_t *fd)
{
    record(x, FAKE_WINDOW_CREATE, existing);
    *fd = -1;
    return config(x).window_create_status;
}

void window_destroy(void *x)
{
    record(x, FAKE_WINDOW_DESTROY);
}

int resolve_dither(void *x, uint32_t window, int32_t *allowed, uint32_t *preferred)
{
    record(x, FAKE_RESOLVE, window);
    // Entry 0 is left as the caller set it.
    for (int t = 1; t < 4; t++)
        allowed[t] = config(x).allowed[t];
    *preferred = config(x).preferred;
    return 0;
}

int events(void *x, uint32_t expect)
{
    record(x, FAKE_EVENTS, expect);
    return 0;
}

int image_alloc(void *x, uint32_t *bytes_per_pel, uint32_t *pel_stride, uint32_t *line_stride, uint32_t *width,
                uint32_t *height)
{
    record(x, FAKE_IMAGE_ALLOC);
    const fake_voh_config &c = config(x);
    // Refilling with 0xaa makes pels nobody wrote recognisable. The default 64 x 64 x 4 image
    // takes 16384 bytes, with lines of 256 bytes and no padding.
    of(x)->pixels.assign(size_t(c.image_width) * c.image_height * c.bytes_per_pel, 0xaa);
    *bytes_per_pel = *pel_stride = c.bytes_per_pel;
    *line_stride = c.image_width * c.bytes_per_pel;
    *width = c.image_width;
    *height = c.image_height;
    of(x)->image->zoom = c.zoom;
    return 0;
}

void image_free(void *x)
{
    record(x, FAKE_IMAGE_FREE);
    of(x)->pixels.clear();
}

// Lends the vector's own storage, so the pointer holds only until the next image_alloc or
// image_free; without an image it is null. The strides and sizes stay untouched.
int lock(void *x, uint8_t **array, uint32_t *, uint32_t *, uint32_t *, uint32_t *, int32_t *, int32_t *)
{
    record(x, FAKE_LOCK, source_reference(x));
    *array = of(x)->pixels.empty() ? nullptr : of(x)->pixels.data();
    return config(x).lock_result;
}

void unlock(void *x)
{
    record(x, FAKE_UNLOCK, source_reference(x));
    instance *i = of(x);
    fake_voh_shown(i->id, i->pixels.data(), uint32_t(i->pixels.size()));
    const uint32_t every = config(x).feedback_every;
    // With feedback_every 3 the shows 3, 6 and 9 give feedback. At 0 the test stops early and
    // shows is not counted.
    if (every && ++i->shows % every == 0)
        i->services->feedback(i->services, nullptr, 0);
}

void rgb_masks(void *x, rgb_mask *masks)
{
    record(x, FAKE_MASKS);
    for (int i = 0; i < 3; i++)
        masks[i].mask = config(x).masks[i];
}

int set_control(void *x, double *, uint32_t)
{
    record(x, FAKE_SET_CONTROL);
    return 0;
}

int cntl(void *x, void *message, uint32_t size, Z *)
{
    uint32_t code = 0;
    // The code is bytes 4 to 7, copied because the message may be unaligned; a shorter message
    // records 0.
    if (size >= 8)
        memcpy(&code, static_cast<const uint8_t *>(message) + 4, 4);
    record(x, FAKE_CNTL, code);
    fake_voh_cntl_received(of(x)->id, message, size);
    return 0;
}

// The class's colours for at most clut_size entries, all of which "fit".
int set_clut(void *x)
{
    const fake_voh_config &c = config(x);
    uint8_t rgb[3 * 256] = {};
    display_services *s = of(x)->services;
    int m = s->get_clut(s, c.clut_size < 256 ? c.clut_size : 256, rgb);
    if (m < 0)
        m = 0;
    // Records the class's own count, before clut_answer can replace it.
    record(x, FAKE_SET_CLUT, uint32_t(m));
    if (c.clut_answer)
        m = c.clut_answer;
    // Only storage is capped: an answer of 300 fills 256 entries but still returns 300. If the
    // class gave 32 and the answer is 48, entries 32 to 47 stay black.
    const uint32_t n = m > 256 ? 256 : uint32_t(m);
    for (uint32_t k = 0; k < n; k++)
        of(x)->clut_pixels[k] = uint8_t(k + c.pixel_base);
    of(x)->ncolors = n;
    fake_voh_clut_set(of(x)->id, rgb, n);
    return m;
}

void free_clut(void *x)
{
    record(x, FAKE_FREE_CLUT, of(x)->ncolors);
    of(x)->ncolors = 0;
}

uint8_t *clut_pixel_values(void *x)
{
    return of(x)->ncolors ? of(x)->clut_pixels : nullptr;
}

} // namespace

extern "C" uint32_t FAKE_VOH_REGISTER(voh_api *api, uint32_t version)
{
    // On a mismatch the table is left untouched, and the caller learns the supported version from
    // the result.
    if (version != VOH_API_VERSION)
        return VOH_API_VERSION;
    *api = voh_api{};
    api->version = VOH_API_VERSION;
    api->VOH_init = init;
    api->VOH_free = release;
    api->VOH_window_create = window_create;
    api->VOH_window_destroy = window_destroy;
    api->VOH_resolve_dither = resolve_dither;
    api->VOH_read_and_handle_all_pending_events = events;
    api->VOH_dithered_image_alloc = image_alloc;
    api->VOH_dithered_image_free = image_free;
    api->VOH_dithered_image_lock = lock;
    api->VOH_dithered_image_unlock = unlock;
    api->VOH_get_rgb_masks = rgb_masks;
    api->VOH_set_control = set_control;
    api->VOH_cntl = cntl;
    api->VOH_set_clut = set_clut;
    api->VOH_free_clut = free_clut;
    api->VOH_get_clut_pixel_values = clut_pixel_values;
    return VOH_API_VERSION;
}
