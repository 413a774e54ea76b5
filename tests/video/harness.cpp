// The in-process decoder harness.
#include "harness.h"

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "display/disp.h"
#include "input/sih.h"
#include "input/systems.h"
#include "player/commands.h"
#include "player/start.h"
#include "runtime/xtime.h"
#include "skplay/state_api.h"
#include "support/test_context.h"
#include "video/do_frame.h"
#include "video/fault.h"
#include "video/start_code.h"

namespace {

// Points the reader at the next piece of d->bytes, at most chunk bytes and without copying, so
// bytes must not change while decoding. With 10000 bytes and a chunk of 4096 the pieces start at
// 0, 4096 and 8192, the last one 1808 long; each later call hands out the end bytes. A chunk of 0
// would never advance pos.
void memory_refill(bits *reader, bits_chunk *out)
{
    auto *d = static_cast<test_decoder *>(reader->owner);
    if (d->pos >= d->bytes.size()) {
        d->z->found_end_of_input = 1;
        out->data = sys_end_bytes;
        out->length = sizeof sys_end_bytes;
        return;
    }
    size_t n = d->bytes.size() - d->pos;
    n = n < d->chunk ? n : d->chunk;
    out->data = d->bytes.data() + d->pos;
    out->length = uint32_t(n);
    reader->base = uint32_t(d->pos);
    d->pos += n;
}

// Appends the top left w x h samples row by row. Limiting w and h to the plane keeps the copy
// inside it when the size published by turn() is larger than this frame.
void copy_plane(std::vector<uint8_t> &out, const yuv_plane &p, uint32_t w, uint32_t h)
{
    w = w < p.width ? w : p.width;
    h = h < p.height ? h : p.height;
    for (uint32_t r = 0; r < h; r++)
        out.insert(out.end(), p.data + size_t(r) * p.width, p.data + size_t(r) * p.width + w);
}

// The loop has no exit of its own: the thread has to end inside a display call for the join in the
// destructor to return.
void *consume(void *arg)
{
    auto *d = static_cast<test_decoder *>(arg);
    for (;;) {
        yuv_image *f = disp_next_frame(d->z);
        // Width and height travel in one atomic word, so a new width is never paired with an old
        // height.
        uint64_t size = d->size.load();
        uint32_t w = uint32_t(size >> 32), h = uint32_t(size);
        std::vector<uint8_t> copy;
        copy_plane(copy, f->Y, w, h);
        // Chroma rounds up: a width of 33 keeps 17 samples per row.
        copy_plane(copy, f->Cb, (w + 1) / 2, (h + 1) / 2);
        copy_plane(copy, f->Cr, (w + 1) / 2, (h + 1) / 2);
        {
            // One lock covers the three vectors, so an index names the same picture in each of
            // them.
            std::lock_guard<std::mutex> lock(d->m);
            d->shown.push_back(std::move(copy));
            d->shown_info.push_back(f->picture_info);
            d->shown_times.push_back(f->display_time);
        }
        disp_frame_shown(d->z, f, xtime_now());
    }
    return nullptr;
}

} // namespace

namespace {

// The player context of a test decoder: the decoder, the display list without output, a front
// end's end of the notification queue, the sync type.
void start_decoder(test_decoder *d, uint32_t sync_type, uint32_t msg_mask)
{
    // A reference, so that d->z itself is set before the consumer thread, which reads it, is
    // started.
    Z *&z = d->z;
    options o;
    z = make_test_context(&o);
    msg_set_mask(&z->msg, msg_mask);
    if (int st; video_decoder_init(z, &st) != VIDEO_INIT_DONE)
        abort();
    z->audio_mode = 0;
    z->dither_type = SKPLAY_DITHER_NONE;
    z->use_display_thread = 1;
    z->auto_exit = 0;
    z->stream_size = -1;
    // The memory refill feeds the video reader itself, with no input layer for a systems
    // parser: systems start codes are passed over.
    z->parsing_control = 1;
    disp_init_without_output(z);
    // The decoder reports to a front end, whose notifications are collected after each turn.
    if (pmp_create_queue(&d->front_end, 0) == 0 && pmp_child_init(d->front_end, &z->gui_queue) == 0)
        z->remote = 1;
    pthread_create(&d->consumer, nullptr, consume, d);
    set_sync(z, sync_type);
}

} // namespace

test_decoder::test_decoder(std::vector<uint8_t> stream, size_t chunk_size, uint32_t sync_type, uint32_t msg_mask)
    : bytes(std::move(stream)), chunk(chunk_size)
{
    start_decoder(this, sync_type, msg_mask);
    // The owner is set before the reader can refill, because memory_refill casts it back to the
    // decoder.
    z->video_bits.owner = this;
    bits_init(&z->video_bits, memory_refill, nullptr);
    skip_to_next_big_start_code(z);
    decode_loop_enter(z);
}

test_decoder::test_decoder(const std::string &url, uint32_t sync_type, uint32_t msg_mask) : input_layer(true)
{
    start_decoder(this, sync_type, msg_mask);
    sys_init(z);
    if (int st = open_stream_url(z, url.c_str(), nullptr); st != 0) {
        fprintf(stderr, "test_decoder: cannot open %s: %s\n", url.c_str(), msg_error_string(st));
        abort();
    }
    z->auto_play = 0;
    init_after_opening_stream(z);
    decode_loop_enter(z);
}

// The steps here work through z, so the context goes last. The consumer uses both z and m, so it
// is joined before either goes away.
test_decoder::~test_decoder()
{
    if (input_layer) {
        if (z->sib)
            close_stream(z);
        sih_remove_handlers(z);
    }
    if (z->disp) {
        disp_free_yuv_frames(z);
        disp_free(z);
        pthread_join(consumer, nullptr);
    }
    z->remote = 0;
    if (z->gui_queue)
        pmp_delete_queue(z->gui_queue);
    if (front_end)
        pmp_delete_queue(front_end);
    z->idct_routines.release(z->idct_context);
    free_test_context(z);
}

int test_decoder::turn()
{
    // Published before the turn: a sequence header read during this turn changes the cropping only
    // from the next turn on.
    if (z->sequence_already_initialized)
        size = uint64_t(z->horizontal_size) << 32 | z->vertical_size;
    int code = decode_loop_turn(z);
    collect_notifications();
    return code;
}

void test_decoder::collect_notifications()
{
    if (!front_end)
        return;
    pmp_header h;
    std::vector<uint8_t> buffer(SKPLAY_MAX_PAYLOAD);
    while (pmp_check(front_end) && pmp_receive_msg(front_end, &h, buffer.data(), unsigned(buffer.size())) == 0)
        notifications.push_back({h.type, std::vector<uint8_t>(buffer.begin(), buffer.begin() + h.size)});
}

size_t test_decoder::shown_count()
{
    std::lock_guard<std::mutex> lock(m);
    return shown.size();
}

picture_info test_decoder::last_shown()
{
    std::lock_guard<std::mutex> lock(m);
    return shown_info.empty() ? picture_info{} : shown_info.back();
}

decoder_run test_decoder::run(size_t max_turns)
{
    // The codes, headers, backups and turns cover this call alone, while pictures and
    // notifications are copied from the decoder's running lists, so a second run returns those of
    // the first again.
    decoder_run r;
    while (r.turns < max_turns) {
        r.turns++;
        int code = turn();
        // A turn that ended in a fault has no start code. It counts towards max_turns but skips
        // the test for the end.
        if (code < 0) {
            if (z->restart_fault == FAULT_BACKUP_SEEK)
                r.backups.push_back(z->backup_position);
            continue;
        }
        r.codes.push_back(code);
        if (code == int(PICTURE_START_CODE) && z->cur_frame)
            r.headers.push_back(z->cur_frame->picture_info);
        // An end code alone does not stop the run, since more input may follow it; the input must
        // have run out too. With the input layer, a closed stream also counts as the end.
        const bool end_code = code == int(SEQUENCE_END_CODE) || code == int(ISO_11172_END_CODE);
        if ((end_code && z->found_end_of_input) || (input_layer && !z->sib)) {
            r.ended = true;
            break;
        }
    }
    // Drained before m is taken, because the consumer needs m to store the last pictures.
    disp_drain(z);
    collect_notifications();
    r.width = uint32_t(size >> 32);
    r.height = uint32_t(size);
    std::lock_guard<std::mutex> lock(m);
    r.shown = shown;
    r.shown_info = shown_info;
    r.shown_times = shown_times;
    r.notifications = notifications;
    for (const notification &n : notifications) {
        int32_t fault = 0;
        if (n.type == SKPLAY_NOTIFY_DECODE_FAULT && n.payload.size() == sizeof fault) {
            memcpy(&fault, n.payload.data(), sizeof fault);
            r.faults.push_back(fault);
        }
    }
    return r;
}

decoder_run decode_bytes(const std::vector<uint8_t> &bytes, size_t chunk, uint32_t sync_type, uint32_t msg_mask)
{
    test_decoder d(bytes, chunk, sync_type, msg_mask);
    return d.run();
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::string t = s.str();
    return {t.begin(), t.end()};
}
