// Fuzz target of the video decoder: the input is a video elementary stream, opened as a seekable
// stream held in memory and decoded by the decode loop to its end, every picture decoded and
// handed to the display services, which show nothing (no output handler, no display thread).
//
// Each input is decoded twice: with the IDCT cache off, fresh memory filled with 0x00 and the
// stream handed over in buffers of 4096 bytes, as from a file; then with the cache always on,
// fresh memory filled with 0xff and buffers of 13 bytes. The I and P pictures shown must be the
// same both times (the cache is used only for B pictures): a difference means that a picture
// shows memory that was never written, or that the decoder depends on where its buffers end.
//
// Endless decoding fails: the decode loop may read the stream again only for the search for a
// last picture (at most about twice over); reading it many times over is taken as a loop.
// Pictures are bounded in number by the input but can be large, so a pass stops quietly once
// it has decoded 2^25 pixels.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/disp.h"
#include "input/sib.h"
#include "input/sih.h"
#include "input/systems.h"
#include "player/commands.h"
#include "player/start.h"
#include "skplay/state_api.h"
#include "support/test_context.h"
#include "video/do_frame.h"
#include "video/start_code.h"

// The sanitizers' allocation hook, where there is one (weak: a build without sanitizers has none).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *)) __attribute__((weak));

namespace {

constexpr uint64_t PIXEL_BUDGET = uint64_t(1) << 25;
constexpr uint64_t FRAMES = 6;          // in the display's frame pool
constexpr uint32_t REREADS_ALLOWED = 8; // times over the whole input, beyond a first 64 KiB

// ---------------------------------------------------------------------------
// Fresh memory of a pass: every block from malloc or new is filled with the pass's byte. The
// hook cannot tell malloc from calloc, whose blocks must stay zero; AddressSanitizer marks
// malloc's by filling their first bytes with MALLOC_MARK first (its default, pinned below).

constexpr uint8_t MALLOC_MARK = 0xbe;
int Fill = -1; // -1: allocations are left as the allocator hands them out

void fill_fresh_memory(const volatile void *p, size_t n)
{
    auto *bytes = static_cast<uint8_t *>(const_cast<void *>(p));
    if (Fill < 0 || n == 0)
        return;
    for (size_t i = 0; i < n && i < 16; i++)
        if (bytes[i] != MALLOC_MARK)
            return;
    memset(bytes, Fill, n);
}

// ---------------------------------------------------------------------------
// The stream: a seekable input buffer over the fuzz input, in the table entry of the built-in
// clip (opened by open_stream_rd, always ready, never waited for).

struct memory_input {
    const uint8_t *data;
    uint32_t size;
    uint32_t chunk;     // bytes per buffer handed out
    uint32_t position;  // of the next buffer
    uint64_t delivered; // bytes handed out in all
};

memory_input Input;

struct memory_sib {
    memory_input *input;
};

memory_input *in(sib *s)
{
    return reinterpret_cast<memory_sib *>(s)->input;
}

int mem_open(Z *, sih_handler *, const char *, sib **out)
{
    auto *s = static_cast<memory_sib *>(calloc(1, sizeof(memory_sib)));
    if (!s)
        return SK_ERR_NO_MEMORY;
    s->input = &Input;
    Input.position = 0;
    *out = reinterpret_cast<sib *>(s);
    return 0;
}

void mem_close(sib *s)
{
    free(s);
}

int mem_handler_id(sib *)
{
    return 0;
}

void mem_flush(sib *) {}

int mem_seek(sib *s, int32_t position)
{
    memory_input *m = in(s);
    if (position < 0 || uint32_t(position) > m->size)
        return -1;
    m->position = uint32_t(position);
    return 0;
}

int mem_get_buffer(sib *s, parser_sib *ps)
{
    memory_input *m = in(s);
    if (m->position >= m->size)
        return SIB_EOF;
    uint32_t n = m->size - m->position;
    n = n < m->chunk ? n : m->chunk;
    ps->data = m->data + m->position;
    ps->size = uint16_t(n);
    ps->refcount = 1;
    ps->position = m->position;
    ps->packet = nullptr;
    m->position += n;
    m->delivered += n;
    if (m->delivered > uint64_t(m->size) * REREADS_ALLOWED + 65536) {
        fprintf(stderr,
                "video fuzz: the decoder has read the %u-byte input %llu times over without ending: "
                "endless loop\n",
                m->size, static_cast<unsigned long long>(m->delivered / m->size));
        abort();
    }
    return 0;
}

void mem_release_buffer(sib *, parser_sib *) {}

pmp_queue *mem_input_event(sib *)
{
    return nullptr;
}

int mem_size(sib *s, int32_t *size)
{
    *size = int32_t(in(s)->size);
    return 0;
}

int mem_save(sib *, const char *)
{
    return -1;
}

void mem_prefetch_on_underflow(sib *, uint32_t) {}

constexpr sib_ops Memory_ops = {
    .open = mem_open,
    .close = mem_close,
    .handler_id = mem_handler_id,
    .flush = mem_flush,
    .seek = mem_seek,
    .get_buffer = mem_get_buffer,
    .release_buffer = mem_release_buffer,
    .input_event = mem_input_event,
    .size = mem_size,
    .save = mem_save,
    .prefetch_on_underflow = mem_prefetch_on_underflow,
};

// ---------------------------------------------------------------------------
// One pass of the decoder over the input

struct pass_setup {
    uint32_t cached_idct_mode;
    uint32_t chunk;
    uint8_t fill;
};

// What a pass showed: the type of every picture shown, and a hash of the I and P pictures.
struct shown_picture {
    uint32_t type;
    uint64_t hash;
    bool operator==(const shown_picture &) const = default;
};

uint64_t hash_plane(uint64_t h, const yuv_plane &p, uint32_t width, uint32_t height)
{
    width = width < p.width ? width : p.width;
    height = height < p.height ? height : p.height;
    // Eight pixels at a time, then the rest of the row.
    for (uint32_t r = 0; r < height; r++) {
        const uint8_t *row = p.data + size_t(r) * p.width;
        uint32_t c = 0;
        for (uint64_t word; c + 8 <= width; c += 8) {
            memcpy(&word, row + c, sizeof word);
            h = (h ^ word) * 0x100000001b3ull;
        }
        for (; c < width; c++)
            h = (h ^ row[c]) * 0x100000001b3ull;
    }
    return h;
}

// The picture on screen, cropped to the coded size as the frame dumper writes it.
shown_picture picture_shown(const Z *z, const yuv_image *f)
{
    shown_picture s{f->picture_info.type, 0};
    if (s.type != PICTURE_TYPE_I && s.type != PICTURE_TYPE_P)
        return s;
    uint32_t w = z->horizontal_size, h = z->vertical_size;
    uint64_t v = 0xcbf29ce484222325ull;
    v = hash_plane(v, f->Y, w, h);
    v = hash_plane(v, f->Cb, (w + 1) / 2, (h + 1) / 2);
    s.hash = hash_plane(v, f->Cr, (w + 1) / 2, (h + 1) / 2);
    return s;
}

Z *start_player(uint32_t cached_idct_mode)
{
    options o;
    Z *z = make_test_context(&o);
    msg_set_mask(&z->msg, 0);
    if (int st; video_decoder_init(z, &st) != VIDEO_INIT_DONE)
        abort();
    z->cached_idct_mode = cached_idct_mode;
    z->audio_mode = 0;
    z->dither_type = SKPLAY_DITHER_NONE;
    z->use_display_thread = 0;
    z->auto_play = 1;
    z->auto_exit = 0;
    z->loop = 0;
    if (disp_init_without_output(z) != 0)
        abort();
    sys_init(z);
    z->sib_ops_table[1] = Memory_ops;
    return z;
}

void stop_player(Z *z)
{
    if (z->sib)
        close_stream(z);
    sih_remove_handlers(z);
    disp_free_yuv_frames(z);
    disp_free(z);
    z->idct_routines.release(z->idct_context);
    free_test_context(z);
}

std::vector<shown_picture> decode(const uint8_t *data, size_t size, const pass_setup &p)
{
    Input = memory_input{data, uint32_t(size), p.chunk, 0, 0};
    Fill = p.fill;
    Z *z = start_player(p.cached_idct_mode);
    if (open_stream_rd(z) != 0)
        abort();
    init_after_opening_stream(z);
    set_sync(z, 1); // every picture, as fast as it can be decoded
    decode_loop_enter(z);

    std::vector<shown_picture> shown;
    const yuv_image *on_screen = nullptr;
    uint32_t displayed = 0;
    uint64_t pixels = 0;
    // Until the end of the stream stops playback (or closes a stream with nothing to show).
    while (z->sib && z->state == SKPLAY_STATE_PLAYING && pixels < PIXEL_BUDGET) {
        const int code = decode_loop_turn(z);
        // What the display would show now; a frame made again for a new size is not decoded.
        if (const yuv_image *f = disp_lock_displayed_image_source(z)) {
            if (f->decoded && (f != on_screen || z->displayed_count > displayed)) {
                shown.push_back(picture_shown(z, f));
                on_screen = f;
            }
            disp_unlock_displayed_image_source(z);
        }
        displayed = z->displayed_count;
        uint64_t area = uint64_t(z->horizontal_size) * z->vertical_size;
        if (is_slice_start_code(uint32_t(code)))
            pixels += area;
        else if (code == SEQUENCE_HEADER_CODE)
            pixels += FRAMES * area; // the frame pool may have been made again
    }
    stop_player(z);
    Fill = -1;
    return shown;
}

} // namespace

extern "C" const char *__asan_default_options()
{
    return "malloc_fill_byte=190:max_malloc_fill_size=4096";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (__sanitizer_install_malloc_and_free_hooks &&
        !__sanitizer_install_malloc_and_free_hooks(fill_fresh_memory, [](const volatile void *) {}))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1u << 20)
        return 0;
    std::vector<shown_picture> plain = decode(data, size, {0, 4096, 0x00});
    std::vector<shown_picture> cached = decode(data, size, {2, 13, 0xff});
    size_t n = plain.size() < cached.size() ? plain.size() : cached.size();
    for (size_t i = 0; i <= n; i++) {
        if (i < n ? plain[i] == cached[i] : plain.size() == cached.size())
            continue;
        fprintf(stderr,
                "video fuzz: the pictures shown differ between the two passes at picture %zu of %zu/%zu "
                "(type %d/%d): a picture shows memory never written, or decoding depends on the buffer size\n",
                i, plain.size(), cached.size(), i < plain.size() ? int(plain[i].type) : -1,
                i < cached.size() ? int(cached[i].type) : -1);
        abort();
    }
    return 0;
}
