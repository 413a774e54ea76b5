// Colour conversion speed: our converters beside libswscale's yuv420p -> rgb565 and
// bgra on the same frames, in the same run.
//
// color_bench [WIDTH HEIGHT [SECONDS [ONLY]]]   (default 352 240 1.0; ONLY: rgb565, bgra, bgr24, zoom (both
// at twice the size, each sample as 2 x 2 pixels), gray or ordered, to time one group, as under
// callgrind). With SKPLAY_KERNELS=sse2 or plain, swscale is held to the same instruction sets
// (SSE2 and below, or none), so that each of our kernel sets is timed beside its equal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
#include <libswscale/swscale.h>
}

#include "display/color.h"
#include "display/dith.h"
#include "display/yuvtorgb.h"
#include "player/context.h"
#include "skplay/state_api.h"
#include "display/memory_output.h"

namespace {

constexpr int FRAME_COUNT = 8;

// A moving picture: gradients, a few blocks of saturated colour and some noise, so that
// the packed path meets both its common case and its fallback.
void make_frames(std::vector<yuv_image> &frames, uint32_t w, uint32_t h)
{
    std::mt19937 rng(1);
    for (int f = 0; f < FRAME_COUNT; f++) {
        yuv_image &im = frames[f];
        memset(&im, 0, sizeof im);
        if (yuv_image_alloc(malloc, free, D_YUV, w, h, &im) != 0) {
            fprintf(stderr, "color_bench: out of memory\n");
            exit(1);
        }
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                im.Y.data[y * w + x] = uint8_t((x + y + 4 * f) * 255 / (w + h) + rng() % 9);
        for (uint32_t y = 0; y < h / 2; y++)
            for (uint32_t x = 0; x < w / 2; x++) {
                bool block = ((x / 16 + y / 16 + f) % 5) == 0;
                im.Cb.data[y * (w / 2) + x] = uint8_t(block ? 40 + rng() % 10 : 128 + (x * 64) / w);
                im.Cr.data[y * (w / 2) + x] = uint8_t(block ? 230 : 128 + (y * 64) / h);
            }
    }
}

// Frames per second of convert(frame index), run for about the given time.
double rate(double seconds, const std::function<void(int)> &convert)
{
    using clock = std::chrono::steady_clock;
    for (int i = 0; i < FRAME_COUNT; i++)
        convert(i);
    long n = 0;
    auto start = clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < FRAME_COUNT; i++)
            convert(i);
        n += FRAME_COUNT;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < seconds);
    return n / elapsed;
}

struct ours {
    Z *z;
    std::unique_ptr<memory_output> output;
    uint32_t w, h, bpp;
    uint32_t type; // the display mode
    std::vector<uint8_t> pixels;
    voh_dithered_image im{};

    ours(uint32_t w_, uint32_t h_, uint32_t bpp_, uint32_t r, uint32_t g, uint32_t b,
         uint32_t type_ = SKPLAY_DITHER_COLOR, uint32_t zoom = 0)
        : w(w_), h(h_), bpp(bpp_), type(type_)
    {
        z = static_cast<Z *>(calloc(1, sizeof(Z)));
        z->matrix_coefficients = 5;
        z->chroma_saturation = 128;
        z->gamma_y = z->gamma_r = z->gamma_g = z->gamma_b = 1.0;
        z->horizontal_size = w;
        z->vertical_size = h;
        z->state = SKPLAY_STATE_PLAYING;
        yuvtorgb_init(z);
        dith_init(z);
        output = std::make_unique<memory_output>(z);
        output->masks[0] = r, output->masks[1] = g, output->masks[2] = b;
        z->dither_type = type;
        if (dith_class_init(z, type, zoom, bpp) != 0) {
            fprintf(stderr, "color_bench: cannot build the colour tables\n");
            exit(1);
        }
        const uint32_t iw = w << zoom, ih = h << zoom; // the image, twice the picture with zoom
        pixels.assign(size_t(iw) * ih * bpp, 0);
        im.array = pixels.data();
        im.bytes_per_pel = im.pel_stride = bpp;
        im.line_stride = iw * bpp;
        im.pel_step = int32_t(bpp);
        im.line_step = int32_t(iw * bpp);
        im.image_width = im.rot_width = iw;
        im.image_height = im.rot_height = ih;
        im.width = w;
        im.height = h;
    }
    ~ours()
    {
        dith_class_free(z, type);
        dith_free(z);
        output.reset();
        free(z);
    }
    void convert(yuv_image &frame) { dith_class_do_frame(z, type, &frame, &im); }
};

struct theirs {
    SwsContext *sws;
    uint32_t w, h, bpp, source_h;
    std::vector<uint8_t> pixels;

    // zoom: each sample as 2 x 2 pixels (the nearest-sample scaling to twice the size).
    theirs(uint32_t w_, uint32_t h_, AVPixelFormat format, uint32_t bpp_, uint32_t zoom = 0)
        : w(w_ << zoom), h(h_ << zoom), bpp(bpp_), source_h(h_)
    {
        sws = sws_getContext(int(w_), int(h_), AV_PIX_FMT_YUV420P, int(w), int(h), format,
                             zoom ? SWS_POINT : SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws) {
            fprintf(stderr, "color_bench: sws_getContext failed\n");
            exit(1);
        }
        pixels.assign(size_t(w) * h * bpp, 0);
    }
    ~theirs() { sws_freeContext(sws); }
    void convert(yuv_image &frame)
    {
        const uint8_t *src[3] = {frame.Y.data, frame.Cb.data, frame.Cr.data};
        const int src_stride[3] = {int(frame.Y.width), int(frame.Cb.width), int(frame.Cr.width)};
        uint8_t *dst[1] = {pixels.data()};
        const int dst_stride[1] = {int(w * bpp)};
        sws_scale(sws, src, src_stride, 0, int(source_h), dst, dst_stride);
    }
};

void print_row(const char *label, double ours_rate, double theirs_rate)
{
    printf("%-19sskplay %8.0f   swscale %8.0f   ratio %.2f\n", label, ours_rate, theirs_rate, ours_rate / theirs_rate);
}

// The time of a row is cut into this many slices, ours and theirs in turn, and each rate is the
// median of its slices: on a shared machine a single long run is at the mercy of what else runs.
constexpr int SLICES = 9;

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median rate of convert over the slices of the given time.
double sliced_rate(double seconds, const std::function<void(int)> &convert)
{
    std::vector<double> rates;
    for (int s = 0; s < SLICES; s++)
        rates.push_back(rate(seconds / SLICES, convert));
    return median_of(rates);
}

// Our rate and theirs on the frames in one row, slice by slice in turn; theirs, for further
// rows of ours.
double compare(const char *label, ours &o, theirs &t, double seconds, std::vector<yuv_image> &frames)
{
    std::vector<double> a, b;
    for (int s = 0; s < SLICES; s++) {
        a.push_back(rate(seconds / SLICES, [&](int i) { o.convert(frames[i]); }));
        b.push_back(rate(seconds / SLICES, [&](int i) { t.convert(frames[i]); }));
    }
    const double theirs_rate = median_of(b);
    print_row(label, median_of(a), theirs_rate);
    return theirs_rate;
}

} // namespace

// swscale's SIMD held to what our kernel set uses: SKPLAY_KERNELS picks the set.
void match_kernels()
{
    const char *kernels = getenv("SKPLAY_KERNELS");
    if (!kernels)
        return;
    if (strcmp(kernels, "plain") == 0)
        av_force_cpu_flags(0);
    else if (strcmp(kernels, "sse2") == 0)
        av_force_cpu_flags(av_get_cpu_flags() & (AV_CPU_FLAG_MMX | AV_CPU_FLAG_MMXEXT | AV_CPU_FLAG_SSE | AV_CPU_FLAG_SSE2));
}

int main(int argc, char **argv)
{
    uint32_t w = argc > 2 ? uint32_t(atoi(argv[1])) : 352, h = argc > 2 ? uint32_t(atoi(argv[2])) : 240;
    double seconds = argc > 3 ? atof(argv[3]) : 1.0;
    const char *only = argc > 4 ? argv[4] : nullptr;
    auto wanted = [only](const char *name) { return !only || strcmp(only, name) == 0; };
    if (w < 16 || h < 16 || w % 16 || h % 16) {
        fprintf(stderr, "usage: color_bench [WIDTH HEIGHT [SECONDS]] (multiples of 16)\n");
        return 1;
    }
    match_kernels();
    std::vector<yuv_image> frames(FRAME_COUNT);
    make_frames(frames, w, h);
    printf("colour conversion and dithering of %ux%u yuv420p frames, frames per second (higher is better)\n", w, h);

    if (wanted("rgb565")) {
        ours o(w, h, 2, 0xf800, 0x07e0, 0x001f);
        theirs t(w, h, AV_PIX_FMT_RGB565, 2);
        compare("rgb565:", o, t, seconds, frames);
    }
    if (wanted("bgra")) {
        ours o(w, h, 4, 0xff0000, 0x00ff00, 0x0000ff);
        theirs t(w, h, AV_PIX_FMT_BGRA, 4);
        const double b = compare("bgra (packed):", o, t, seconds, frames);
        o.z->state = SKPLAY_STATE_PAUSED;
        print_row("bgra (exact):", sliced_rate(seconds, [&](int i) { o.convert(frames[i]); }), b);
    }
    if (wanted("bgr24")) {
        ours o(w, h, 3, 0xff0000, 0x00ff00, 0x0000ff);
        theirs t(w, h, AV_PIX_FMT_BGR24, 3);
        compare("bgr24 (packed):", o, t, seconds, frames);
    }
    if (wanted("zoom")) {
        ours o(w, h, 4, 0xff0000, 0x00ff00, 0x0000ff, SKPLAY_DITHER_COLOR, 1);
        theirs t(w, h, AV_PIX_FMT_BGRA, 4, 1);
        const double b = compare("bgra 2x (packed):", o, t, seconds, frames);
        o.z->state = SKPLAY_STATE_PAUSED;
        print_row("bgra 2x (exact):", sliced_rate(seconds, [&](int i) { o.convert(frames[i]); }), b);
        ours o16(w, h, 2, 0xf800, 0x07e0, 0x001f, SKPLAY_DITHER_COLOR, 1);
        theirs t16(w, h, AV_PIX_FMT_RGB565, 2, 1);
        compare("rgb565 2x:", o16, t16, seconds, frames);
    }
    if (wanted("gray")) {
        ours o(w, h, 1, 0, 0, 0, SKPLAY_DITHER_GRAY);
        theirs t(w, h, AV_PIX_FMT_GRAY8, 1);
        compare("gray 8-bit:", o, t, seconds, frames);
    }
    if (wanted("ordered")) {
        // swscale's nearest 8-bit form: 3:3:2 colour through its own ordered dither.
        ours o(w, h, 1, 0, 0, 0, SKPLAY_DITHER_ORDERED);
        theirs t(w, h, AV_PIX_FMT_BGR8, 1);
        compare("ordered 8-bit:", o, t, seconds, frames);
    }
    for (yuv_image &f : frames)
        yuv_image_free(&f);
    return 0;
}
