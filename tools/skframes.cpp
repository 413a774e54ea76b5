// skframes: decodes a stream with the player's decoder and writes every picture the player would
// show, in display order, as raw I420 cropped to the coded size. It consumes the display list in
// place of the display thread and needs no X server.
//
//   skframes [-sN] [-wN] URL OUT.yuv      (OUT "-" is standard output)
//
// -s is the sync type of the player (1 all pictures, the default; 2 I and P; 3 I only), -w a
// message mask bit as for skplay; messages go to standard error when the pictures go to
// standard output. The player is in the playing state, as while a stream plays, so the
// non-intra blocks of B pictures go through the IDCT cache as SKPLAY_CACHED_IDCT_MODE says.
// Each run of pictures of one size is reported on standard error ("WxH, N pictures"); a stream
// without a picture, or one a read error ended, makes the exit status 1.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "display/disp.h"
#include "player/commands.h"
#include "player/start.h"
#include "runtime/xtime.h"
#include "skplay/state_api.h"
#include "tool_input.h"
#include "video/do_frame.h"
#include "video/start_code.h"

namespace {

FILE *Out;
bool Write_failed;
std::atomic<uint64_t> Picture_size; // width << 32 | height of the sequence being decoded
std::atomic<uint32_t> Pictures;     // written at that size

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: skframes [-s1|-s2|-s3] [-wN] URL OUT.yuv   (OUT - is standard output)\n");
    exit(2);
}

// Appends the plane's top-left width x height samples to the picture.
void add_plane(std::vector<uint8_t> &picture, const yuv_plane &p, uint32_t width, uint32_t height)
{
    width = width < p.width ? width : p.width;
    height = height < p.height ? height : p.height;
    for (uint32_t r = 0; r < height; r++) {
        const uint8_t *row = p.data + size_t(r) * p.width;
        picture.insert(picture.end(), row, row + width);
    }
}

// One picture cropped to the coded size, in one write.
void write_frame(const yuv_image *f)
{
    static std::vector<uint8_t> picture; // only the consumer thread writes
    uint64_t size = Picture_size.load();
    uint32_t w = uint32_t(size >> 32), h = uint32_t(size);
    picture.clear();
    add_plane(picture, f->Y, w, h);
    add_plane(picture, f->Cb, (w + 1) / 2, (h + 1) / 2);
    add_plane(picture, f->Cr, (w + 1) / 2, (h + 1) / 2);
    if (fwrite(picture.data(), 1, picture.size(), Out) != picture.size())
        Write_failed = true;
    Pictures++;
}

// Takes the place of the display thread: every frame queued for showing is written out.
void *consume(void *arg)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Z *z = static_cast<Z *>(arg);
    for (;;) {
        yuv_image *f = disp_next_frame(z);
        write_frame(f);
        disp_frame_shown(z, f, xtime_now());
    }
    return nullptr;
}

// Reports the run of pictures of one size that ends here, if it has any; returns its count.
uint32_t end_run()
{
    const uint64_t size = Picture_size.load();
    const uint32_t n = Pictures.exchange(0);
    if (n)
        fprintf(stderr, "skframes: %ux%u, %u pictures\n", unsigned(size >> 32), unsigned(uint32_t(size)), unsigned(n));
    return n;
}

Z *make_context(options *o)
{
    Z *z = tool_make_context("skframes", o);
    o->sync_type = 1;
    return z;
}

void start_decoder(Z *z)
{
    if (int st; video_decoder_init(z, &st) != VIDEO_INIT_DONE) {
        fprintf(stderr, "skframes: cannot initialize the decoder\n");
        exit(1);
    }
    z->audio_mode = 0;
    z->dither_type = SKPLAY_DITHER_NONE;
    z->use_display_thread = 1;
    z->auto_play = 1;
    z->auto_exit = 0;
    z->loop = 0;
    if (int st = disp_init_without_output(z); st != 0) {
        fprintf(stderr, "skframes: cannot initialize the display services: %s\n", msg_error_string(st));
        exit(1);
    }
    pthread_t consumer;
    if (pthread_create(&consumer, nullptr, consume, z) != 0) {
        fprintf(stderr, "skframes: cannot start the frame writer\n");
        exit(1);
    }
    pthread_detach(consumer);
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    Z *z = make_context(&o);
    const char *url = nullptr, *out = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] == '-' && (a[1] == 's' || a[1] == 'w')) {
            parse_options(z, &o, a + 1);
        } else if (!url) {
            url = a;
        } else if (!out) {
            out = a;
        } else {
            usage();
        }
    }
    if (!url || !out || o.sync_type < 1)
        usage();
    read_environment(z, &o);

    if (strcmp(out, "-") == 0) {
        // The pictures keep standard output; the player's messages go to standard error.
        int fd = dup(STDOUT_FILENO);
        Out = fd < 0 ? nullptr : fdopen(fd, "wb");
        dup2(STDERR_FILENO, STDOUT_FILENO);
    } else {
        Out = fopen(out, "wb");
    }
    if (!Out) {
        fprintf(stderr, "skframes: %s: %s\n", out, strerror(errno));
        return 1;
    }
    start_decoder(z);
    tool_open_url(z, "skframes", url);
    if (z->init_pending)
        init_after_opening_stream(z);
    set_sync(z, o.sync_type);
    set_state(z, SKPLAY_STATE_PLAYING);
    // The decode loop starts at the first start code that is not a slice's.
    if (bits_bit_position(&z->video_bits) == 0)
        skip_to_next_big_start_code(z);

    decode_loop_enter(z);
    uint32_t total = 0;
    for (;;) {
        if (z->must_terminate)
            return 1;
        // A new size starts a new run of pictures; the decoder has handed over every picture
        // of the run before (each is written at the size it was decoded at).
        const uint64_t size = uint64_t(z->horizontal_size) << 32 | z->vertical_size;
        if (z->sequence_already_initialized && size != Picture_size) {
            total += end_run();
            Picture_size = size;
        }
        int code = decode_loop_turn(z);
        // The end of the stream, or a stream closed for having nothing to show.
        const bool end_code = code == int(SEQUENCE_END_CODE) || code == int(ISO_11172_END_CODE);
        if ((end_code && z->found_end_of_input) || !z->sib)
            break;
    }
    disp_drain(z);
    total += end_run();
    if (fflush(Out) != 0 || Write_failed) {
        fprintf(stderr, "skframes: %s: write failed\n", out);
        return 1;
    }
    if (z->input_error)
        return 1; // the input layer has said why
    if (total == 0) {
        fprintf(stderr, "skframes: no picture found in %s\n", url);
        return 1;
    }
    return 0;
}
