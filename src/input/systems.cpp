// The systems demultiplexer: the parser over the input buffers, and the feeding of the video
// reader (in either parsing mode), the input wait and the flush after a seek.
#include "input/systems.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_com.h"
#include "display/disp.h"
#include "input/seek.h"
#include "input/sib.h"
#include "input/sih.h"
#include "player/command_set.h"
#include "player/command_wait.h"
#include "player/commands.h"
#include "player/context.h"
#include "player/notify.h"
#include "player/start.h"
#include "skplay/state_api.h"
#include "video/fault.h"
#include "video/start_code.h"

const uint8_t sys_end_bytes[8] = {0x00, 0x00, 0x01, uint8_t(ISO_11172_END_CODE),
                                  0x00, 0x00, 0x01, uint8_t(ISO_11172_END_CODE)};

namespace {

constexpr uint32_t LOG = MSG_INPUT;
constexpr uint32_t ERR = MSG_ERRORS | MSG_INPUT;

#define TRACE(z, ...) MSG_LOG(&(z)->msg, MSG_SYSTEMS, MSG_LEVEL_PLAIN, __VA_ARGS__)
#define WARN(z, ...) MSG_LOG(&(z)->msg, MSG_WARNINGS, MSG_LEVEL_WARNING, __VA_ARGS__)
#define PTS_TRACE(z, ...) MSG_LOG(&(z)->msg, MSG_AUDIO_PTS, MSG_LEVEL_PLAIN, __VA_ARGS__)

// ISO/IEC 11172-1 allows at most 16 stuffing bytes in a packet header.
constexpr unsigned MAX_STUFFING_BYTES = 16;
constexpr double MAX_AUDIO_JITTER = 5.0;
// A time stamp further than this from the one before is a discontinuity (seconds).
constexpr double MAX_PTS_STEP = 0.7;
// The audio thread receives messages of at most this many bytes.
constexpr uint32_t AUDIO_MESSAGE_SIZE = 4096;

// Why the parser's refill could not deliver: the parse step ends with its reader rolled back.
enum unwind_code : int { UNWIND_NO_DESCRIPTOR = 1, UNWIND_NO_INPUT = 2, UNWIND_NO_PIECE = 3 };
struct sys_unwind {
    int code;
};

bool is_systems_start_code(uint32_t w)
{
    return (w >> 8) == 1 && (w & 0xff) >= SYSTEM_START_CODE_FIRST;
}

// The name of a stream id in messages.
const char *stream_name(uint32_t id, char (&text)[24])
{
    if (id >= AUDIO_STREAM_FIRST && id <= AUDIO_STREAM_LAST)
        snprintf(text, sizeof text, "audio #%u", id - AUDIO_STREAM_FIRST);
    else if (id >= VIDEO_STREAM_FIRST && id <= VIDEO_STREAM_LAST)
        snprintf(text, sizeof text, "video #%u", id - VIDEO_STREAM_FIRST);
    else if (id == PADDING_STREAM)
        snprintf(text, sizeof text, "padding");
    else if (id == PRIVATE_STREAM_1)
        snprintf(text, sizeof text, "private #1");
    else if (id == PRIVATE_STREAM_2)
        snprintf(text, sizeof text, "private #2");
    else
        snprintf(text, sizeof text, "reserved #0x%02x", id);
    return text;
}

unsigned long last_byte(uint32_t position, uint32_t size)
{
    return static_cast<unsigned long>(position + size - 1);
}

// Every descriptor free, none used or current.
void rebuild_parser_sibs(Z *z)
{
    fifo_init(&z->parser_sib_free);
    fifo_init(&z->parser_sib_used);
    for (auto &ps : z->parser_sibs) {
        ps = parser_sib{};
        fifo_push_tail(&z->parser_sib_free, &ps);
    }
    z->parser_sib_current = nullptr;
    z->parser_sib_saved = nullptr;
}

// Every piece free, every list empty.
void rebuild_pieces(Z *z)
{
    for (auto &s : z->sys_streams) {
        fifo_init(&s.packets);
        s.last_pts.valid = 0;
    }
    fifo_init(&z->spl_free);
    for (auto &p : z->spl_packets) {
        p = spl_packet{};
        fifo_push_tail(&z->spl_free, &p);
    }
    z->audio_packet_delivered = 0;
}

// Drops the parser's references on the buffers of parser_sib_used before keep (all of them
// when keep is null). Each leaves the list first: the free list shares its link.
void release_used_before(Z *z, const parser_sib *keep)
{
    while (auto *ps = static_cast<parser_sib *>(fifo_head(&z->parser_sib_used))) {
        if (ps == keep)
            return;
        fifo_pop_head(&z->parser_sib_used);
        parser_sib_release(z, ps);
    }
}

// The input has ended, at its end (SIB_EOF) or by a failed read: the end codes follow. A
// failed read is reported once for the stream (every refill after the end meets it again),
// and remembered for the exit status.
void input_ended(Z *z, int r)
{
    if (r != SIB_EOF && !z->input_error) {
        msg_line(&z->msg, MSG_LEVEL_ERROR, __FILE__, __LINE__, 1, r, "input: read error on stream \"%s\"",
                 z->stream_name);
        z->input_error = r;
    }
    z->found_end_of_input = 1;
}

// A reader that holds nothing: its next read asks its refill.
void empty_reader(bits *b)
{
    b->len = 0;
    b->start = b->cursor = b->end = nullptr;
    b->cache = 0;
    b->valid = 0;
}

// ---------------------------------------------------------------------------
// The parser's reader

// Where a parse step starts again: the reader and the buffer it reads.
struct restart_point {
    bits reader;
    parser_sib *current;
};

restart_point here(const Z *z)
{
    return {z->sys_bits, z->parser_sib_current};
}

// The reader's places before each of the last four reads of a start-code scan. While garbage
// is skipped, a read that fails leaves three bytes read before it in which a start code may
// begin: they are not skipped with the rest.
struct scan_history {
    static constexpr unsigned SIZE = 4;
    restart_point before[SIZE];
    unsigned count = 0;

    void note(const Z *z) { before[count++ % SIZE] = here(z); }
    // The place before the oldest of the four reads.
    const restart_point &oldest() const { return before[count % SIZE]; }
};

uint32_t read_byte(Z *z, scan_history &h)
{
    h.note(z);
    return bits_get_1_byte(&z->sys_bits);
}

void deliver(bits *reader, bits_chunk *out, const parser_sib *ps)
{
    out->data = ps->data;
    out->length = ps->size;
    reader->base = ps->position;
}

void deliver_end_bytes(bits_chunk *out)
{
    out->data = sys_end_bytes;
    out->length = sizeof sys_end_bytes;
}

// Refill used while the parser skips a piece it has just cut, which never extends past the
// current buffer.
void sys_bits_error(bits *, bits_chunk *)
{
    SK_INTERNAL_ERROR();
}

// ---------------------------------------------------------------------------
// Units of the systems stream

// Reads the next four bytes and scans on to a systems start code; its last byte.
uint32_t scan_start_code(Z *z, scan_history &h)
{
    uint32_t w = 0;
    for (int i = 0; i < 4; i++)
        w = w << 8 | read_byte(z, h);
    while (!is_systems_start_code(w)) {
        if (!z->skipping_garbage) {
            if (w >> 8 == 1)
                WARN(z, "expecting systems start-code, found video start-code (skipping until next systems "
                        "start-code)");
            else if (w != 0)
                WARN(z, "expecting systems start-code, found garbage: 0x%08x (skipping until next systems "
                        "start-code)",
                     w);
            z->skipping_garbage = 1;
        }
        w = w << 8 | read_byte(z, h);
    }
    z->skipping_garbage = 0;
    TRACE(z, "found systems start-code: 0x%02x", w & 0xff);
    return w & 0xff;
}

void check_marker(Z *z, uint32_t word)
{
    if (!(word & 1))
        WARN(z, "error in systems stream: marker_bit == 0 in time stamp (ignored)");
}

void read_pack_header(Z *z)
{
    bits *b = &z->sys_bits;
    TRACE(z, "found pack header");
    uint32_t old = z->mux_rate;
    if (bits_get_1_byte(b) >> 4 != 0x2)
        WARN(z, "error in systems stream: error in pack (ignored)");
    // The system clock reference is not used.
    check_marker(z, bits_get_2_bytes(b));
    check_marker(z, bits_get_2_bytes(b));
    uint32_t w = bits_get_2_bytes(b);
    uint32_t c = bits_get_1_byte(b);
    uint32_t rate = ((w & 0x7fff) << 8 | c) >> 1;
    if (rate == 0) {
        WARN(z, "illegal systems mux_rate: 0");
        return;
    }
    z->mux_rate = rate * 400;
    if (z->mux_rate == old)
        return;
    TRACE(z, "new systems mux_rate = %lu bit/s", static_cast<unsigned long>(z->mux_rate));
    uint32_t payload = z->mux_rate;
    a2g_send_custom(z, SKPLAY_NOTIFY_MUX_RATE, &payload, sizeof payload);
    sys_set_max_jitter(z);
}

// Its body is passed over by the parse loop, as far as each step gets.
void read_system_header(Z *z)
{
    TRACE(z, "found system header");
    z->sys_skip_bytes_left = bits_get_2_bytes(&z->sys_bits);
}

// Passes over the rest of the current buffer, at most the bytes left to skip, and lets the
// buffers before it go: a header longer than the buffers the parser can hold at once is passed
// over in as many steps as it takes.
void skip_in_buffer(Z *z)
{
    bits *b = &z->sys_bits;
    bits_fillup_buffer_if_empty(b);
    uint32_t n = std::min(z->sys_skip_bytes_left, uint32_t(b->end - b->cursor));
    b->cursor += n;
    z->sys_skip_bytes_left -= n;
    release_used_before(z, z->parser_sib_current);
}

// The time stamp whose first byte is b.
time_stamp read_time_stamp(Z *z, uint32_t b)
{
    uint32_t x = (b & 0x0e) << 15 | bits_get_2_bytes(&z->sys_bits);
    uint32_t w2 = bits_get_2_bytes(&z->sys_bits);
    check_marker(z, x);
    check_marker(z, w2);
    uint64_t v = uint64_t(x & ~1u) * 16384 + (w2 >> 1);
    return {1, double(v) / 90000.0};
}

// The header of a packet of stream id, up to its payload: false when the packet is to be
// passed over by the start-code scan (an MPEG-2 header, a bad one, or one that does not fit in
// its own length).
bool read_packet_header(Z *z, uint32_t id)
{
    bits *b = &z->sys_bits;
    char name[24];
    uint32_t length = bits_get_2_bytes(b);
    TRACE(z, "found systems packet: %s, size = %u", stream_name(id, name), length);
    int32_t left = int32_t(length) - 1;
    uint32_t c = bits_get_1_byte(b);
    for (unsigned stuffing = 0; c == 0xff; stuffing++) {
        if (stuffing == MAX_STUFFING_BYTES) {
            WARN(z, "error in packet header (skipping)");
            return false;
        }
        left--;
        c = bits_get_1_byte(b);
    }
    if ((c & 0xc0) == 0x80) {
        WARN(z, "unexpected MPEG-2 PES packet (skipping)");
        return false;
    }
    if ((c & 0xc0) == 0x40) {
        // STD buffer scale and size, not used.
        left -= 2;
        bits_get_1_byte(b);
        c = bits_get_1_byte(b);
    }
    if (c >> 4 == 0x3) {
        z->sys_pts = read_time_stamp(z, c);
        uint32_t c2 = bits_get_1_byte(b);
        if (c2 >> 4 != 0x1)
            WARN(z, "error in packet header (ignored)");
        z->sys_dts = read_time_stamp(z, c2);
        left -= 9;
    } else if (c >> 4 == 0x2) {
        z->sys_pts = read_time_stamp(z, c);
        left -= 4;
    } else if (c != 0x0f) {
        WARN(z, "error in packet header (skipping)");
        return false;
    }
    if (left < 0) {
        WARN(z, "error in packet header (skipping)");
        return false;
    }
    z->sys_packet_bytes_left = uint32_t(left);
    z->sys_packet_offset = 0;
    z->sys_packet_stream_id = id;
    return true;
}

// The first packet of the first video stream, and of the first audio stream when audio is on,
// selects it.
void select_stream(Z *z, uint32_t id)
{
    int32_t *selected = nullptr;
    if (id >= VIDEO_STREAM_FIRST && id <= VIDEO_STREAM_LAST)
        selected = &z->video_stream_id;
    else if (id >= AUDIO_STREAM_FIRST && id <= AUDIO_STREAM_LAST && z->audio_mode != 0)
        selected = &z->audio_stream_id;
    if (!selected || *selected != -1)
        return;
    *selected = int32_t(id);
    sys_stream_of(z, int32_t(id))->selected = 1;
    char name[24];
    TRACE(z, "selecting: %s", stream_name(id, name));
}

// The end code that the refill hands out at the end of input: the bytes that follow it are
// cut into the video stream, so the video decoder reads end codes after the last real byte.
void end_bytes_to_video(Z *z)
{
    z->sys_packet_bytes_left = sizeof sys_end_bytes;
    if (z->video_stream_id == -1) {
        z->video_stream_id = int32_t(VIDEO_STREAM_FIRST);
        sys_stream_of(z, z->video_stream_id)->selected = 1;
    }
    z->sys_packet_stream_id = uint32_t(z->video_stream_id);
}

// Cuts the next piece of the current packet out of the buffer being read.
int32_t cut_piece(Z *z)
{
    bits *b = &z->sys_bits;
    TRACE(z, "previous systems packet not finished: missing %u bytes", z->sys_packet_bytes_left);
    bits_fillup_buffer_if_empty(b);
    uint32_t n = uint32_t(b->end - b->cursor);
    if (n == 0) {
        TRACE(z, "unfinished packet but no bytes available");
        return -1;
    }
    uint32_t size = n < z->sys_packet_bytes_left ? n : z->sys_packet_bytes_left;
    uint32_t position = b->base + uint32_t(b->cursor - b->start);
    uint32_t id = z->sys_packet_stream_id;
    sys_stream *s = sys_stream_of(z, int32_t(id));
    char name[24];
    spl_packet *p = nullptr;
    if (!s->selected) {
        TRACE(z, "ignoring %s: [%6lx, %6lx]", stream_name(id, name), static_cast<unsigned long>(position),
              last_byte(position, size));
    } else {
        TRACE(z, "making %s: [%6lx, %6lx]", stream_name(id, name), static_cast<unsigned long>(position),
              last_byte(position, size));
        p = static_cast<spl_packet *>(fifo_pop_head(&z->spl_free));
        if (!p) {
            TRACE(z, "cannot allocate spl packet!");
            throw sys_unwind{UNWIND_NO_PIECE};
        }
    }
    // Only the buffer being read stays referenced by the parser.
    release_used_before(z, z->parser_sib_current);
    z->sys_packet_bytes_left -= size;
    if (p) {
        p->position = position;
        p->pts = z->sys_pts;
        p->dts = z->sys_dts;
        p->payload = b->cursor;
        p->size = size;
        p->offset = z->sys_packet_offset;
        p->bytes_left = z->sys_packet_bytes_left;
        p->serial = ++z->spl_serial;
        p->buffer = z->parser_sib_current;
        if (p->buffer)
            p->buffer->refcount++;
        fifo_push_tail(&s->packets, p);
    }
    z->sys_packet_offset += size;
    if (z->sys_packet_bytes_left == 0)
        z->sys_pts.valid = z->sys_dts.valid = 0;
    b->refill = sys_bits_error;
    bits_skip_bytes(b, size);
    b->refill = sys_fillup_systems;
    TRACE(z, "appened one packet: stream_id = %d, size = %u bytes", int(id), size);
    TRACE(z, "exiting systems parsing loop");
    return 0;
}

// The units up to the next piece; the restart point moves past each unit read completely.
int32_t parse_to_piece(Z *z, restart_point &restart, scan_history &h)
{
    auto commit = [&] {
        restart = here(z);
        z->parser_sib_saved = z->parser_sib_current;
    };
    for (;;) {
        if (z->sys_packet_bytes_left)
            return cut_piece(z);
        if (z->sys_skip_bytes_left) {
            skip_in_buffer(z);
            commit();
            continue;
        }
        z->sys_pts.valid = z->sys_dts.valid = 0;
        uint32_t code = scan_start_code(z, h);
        // What the scan passed over stays passed over: a step that fails in the unit after it
        // starts again at the start code, so that garbage and the unit need not fit in the
        // buffers the parser holds at once.
        restart = h.oldest();
        z->parser_sib_saved = restart.current;
        if (restart.current)
            release_used_before(z, restart.current);
        switch (code) {
        case PACK_START_CODE:
            read_pack_header(z);
            commit();
            break;
        case SYSTEM_HEADER_START_CODE:
            read_system_header(z);
            commit();
            break;
        case ISO_11172_END_CODE:
            TRACE(z, "found system end code");
            if (z->found_end_of_input) {
                end_bytes_to_video(z);
                break;
            }
            WARN(z, "unexpected systems-end-code (skipping)");
            commit();
            break;
        default:
            if (read_packet_header(z, code)) {
                commit();
                select_stream(z, code);
            }
            break;
        }
    }
}

// Back to where the failed step must start again. While garbage is skipped the bytes skipped
// so far stay skipped, all but the last three, where a start code may begin.
void roll_back(Z *z, const restart_point &restart, const scan_history &h)
{
    const restart_point &to = z->skipping_garbage ? h.oldest() : restart;
    if (z->skipping_garbage && to.current)
        release_used_before(z, to.current);
    z->sys_bits = to.reader;
    z->parser_sib_current = to.current;
}

// ---------------------------------------------------------------------------
// Feeding

// A front-end command that arrives while the input is awaited: one that would move, replace or
// read the stream cannot run in the middle of this read, so it is kept for the decode loop,
// which is entered at its restart point; any other runs at once.
void serve_command_during_read(Z *z)
{
    MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: get_sib: reading gui command");
    pmp_header h;
    uint8_t buffer[COMMAND_BUFFER_SIZE];
    if (int st = receive_command(z, &h, buffer); st != 0) {
        MSG_FATAL_STATUS(&z->msg, st, "input: get_sib: pmp_receive_msg: error reading gui message");
        exit(1);
    }
    const command_entry *e = command_find(h.type);
    if (e && (e->flags & COMMAND_INTERRUPTS_INPUT)) {
        z->deferred_command.header = h;
        memcpy(z->deferred_command.payload, buffer, sizeof z->deferred_command.payload);
        video_fault_raise(FAULT_DEFERRED_COMMAND);
    }
    g2a_command(z, &h, buffer);
}

// Window events and a front-end command that arrived while the input layer waits.
void serve_while_waiting(Z *z, const main_wait_ready &ready)
{
    if (ready.window) {
        MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: get_sib: disp_read_and_handle_all_pending_events");
        disp_read_and_handle_all_pending_events(z, 1);
    }
    if (ready.gui)
        serve_command_during_read(z);
}

// Waits for the input, serving the front end and the window meanwhile.
int wait_for_input(Z *z, parser_sib *ps, const sib_ops *ops)
{
    int r;
    int in = pmp_get_receive_channel_fd(z->input_event_queue);
    for (;;) {
        MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: get_sib: calling select, input=%d", in);
        main_wait_ready ready;
        int n = main_wait(z, in, false, -1, &ready);
        int e = errno;
        if (z->must_terminate) {
            MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: get_sib: must_terminate flag set, terminating");
            skplay_exit(z, 1);
        }
        if (n < 0) {
            if (e == EINTR) {
                MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, e, "input: get_sib: select: (ignored)");
                continue;
            }
            MSG_FATAL_STATUS(&z->msg, e, "input: get_sib: select failed (fd1 = %d, fd2 = %d, fd3 = %d)", in,
                             z->remote ? pmp_get_receive_channel_fd(z->gui_queue) : -1, z->disp ? disp_get_fd(z) : -1);
            exit(1);
        }
        MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: get_sib: select returned %d", n);
        if (n == 0)
            continue;
        serve_while_waiting(z, ready);
        if (!ready.input)
            continue;
        MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: get_sib: data available on input");
        r = ops->get_buffer(z->sib, ps);
        if (r == 0) {
            MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN,
                    "input: get_sib: returning next systems input buffer after set_sync_point");
            return 0;
        }
        if (r != SIB_NO_DATA) {
            MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, r, "input: get_sib: sib_get_buffer failed - returning error");
            return r;
        }
    }
}

// Parses until the list of the stream selected in id (a field of z, which a step may select)
// has a piece, a step makes no progress, or the input has ended: the last step's result.
int32_t parse_for(Z *z, const int32_t &id, const char *kind)
{
    int32_t r = 0;
    while (!sys_get_spl_packet(z, id)) {
        TRACE(z, "sys_make_one_spl_packet: packet list empty for stream %d (%s)", int(id), kind);
        r = sys_make_one_spl_packet(z);
        TRACE(z, "sys_make_one_spl_packet returned %d", int(r));
        if (r == -1)
            break;
        if (z->found_end_of_input) {
            TRACE(z, "found_end_of_input set");
            break;
        }
    }
    return r;
}

// Free pieces and descriptors: what the audio feed gives back when it delivers or drops audio.
uint32_t pool_free_count(const Z *z)
{
    return z->spl_free.count + z->parser_sib_free.count;
}

// The video refill can go no further until the audio thread asks for the audio that holds the
// pools, the read thread fills a packet, or a command changes things: one bounded wait on
// them and the window, so commands and termination are served meanwhile.
constexpr int HELD_WAIT_MS = 50;

void wait_while_held(Z *z)
{
    // When the parser waits for an input packet that none is free to fill, one the audio
    // gives back is announced on the input (which cannot be readable with packets waiting then).
    int input = z->parse_needs_input && z->input_event_queue ? pmp_get_receive_channel_fd(z->input_event_queue) : -1;
    main_wait_ready ready;
    int n = main_wait(z, input, true, HELD_WAIT_MS, &ready);
    if (z->must_terminate) {
        MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: get_sib: must_terminate flag set, terminating");
        skplay_exit(z, 1);
    }
    if (n <= 0)
        return;
    if (ready.audio)
        s2a_read_command(z);
    serve_while_waiting(z, ready);
}

} // namespace

void sys_init(Z *z)
{
    z->sib = nullptr;
    z->input_event_queue = nullptr;
    z->stream_size = -1;
    z->stream_seekable = 0;
    z->cur_sib_ops = nullptr;
    sib_check_environment(z);
    if (int st = sih_init(z); st != 0) {
        MSG_FATAL_STATUS(&z->msg, st, "cannot install default input handlers");
        exit(1);
    }
    rebuild_pieces(z);
    rebuild_parser_sibs(z);
    z->video_stream_id = -1;
    z->audio_stream_id = -1;
    z->max_audio_jitter = MAX_AUDIO_JITTER;
}

// ---------------------------------------------------------------------------
// The parser

sys_stream *sys_stream_of(Z *z, int32_t id)
{
    if (id < int32_t(SYS_STREAM_FIRST) || id > 0xff)
        return nullptr;
    return &z->sys_streams[id - int32_t(SYS_STREAM_FIRST)];
}

spl_packet *sys_get_spl_packet(Z *z, int32_t id)
{
    sys_stream *s = sys_stream_of(z, id);
    return s ? static_cast<spl_packet *>(fifo_head(&s->packets)) : nullptr;
}

void parser_sib_release(Z *z, parser_sib *ps)
{
    if (ps->refcount == 0)
        SK_INTERNAL_ERROR();
    if (--ps->refcount != 0)
        return;
    if (z->cur_sib_ops)
        z->cur_sib_ops->release_buffer(z->sib, ps);
    fifo_push_tail(&z->parser_sib_free, ps);
}

void spl_packet_return(Z *z, sys_stream *stream, spl_packet *piece)
{
    fifo_remove(&stream->packets, piece);
    if (piece->buffer)
        parser_sib_release(z, piece->buffer);
    piece->buffer = nullptr;
    piece->serial = 0;
    fifo_push_tail(&z->spl_free, piece);
}

void spl_flush(Z *z, int32_t id)
{
    sys_stream *s = sys_stream_of(z, id);
    if (!s)
        return;
    TRACE(z, "flushing packet list for stream id %u", unsigned(id));
    while (auto *p = static_cast<spl_packet *>(fifo_head(&s->packets)))
        spl_packet_return(z, s, p);
    s->last_pts.valid = 0;
    if (id == z->audio_stream_id)
        z->audio_packet_delivered = 0;
    else if (id == z->video_stream_id)
        z->video_packet = nullptr;
}

void spl_flush_all(Z *z)
{
    TRACE(z, "flushing all selected packet lists");
    // No reference is dropped: the descriptors are rebuilt by the caller.
    rebuild_pieces(z);
    z->sys_packet_bytes_left = 0;
    z->sys_packet_offset = 0;
    z->sys_skip_bytes_left = 0;
    z->video_pts_to_match.valid = 0;
    z->video_dts_to_match.valid = 0;
    z->video_packet = nullptr;
}

void sys_flush_buffer(Z *z)
{
    TRACE(z, "flushing systems input buffer");
    z->mux_rate = 0;
    bits *sb = &z->sys_bits;
    sb->cursor = sb->end;
    sb->cache = 0;
    sb->valid = 0;
    // The input packets themselves were taken back by the input's flush or seek, which also
    // ended any end of input.
    rebuild_parser_sibs(z);
    z->found_end_of_input = 0;
    empty_reader(&z->video_bits);
    // Nothing else has a recovery point here: when no buffer comes, the next parse step asks
    // again.
    try {
        bits_fillup_buffer_if_empty(sb);
    } catch (const sys_unwind &) {
        TRACE(z, "systems parsing loop exited");
    }
}

void sys_set_max_jitter(Z *z)
{
    z->max_audio_jitter = MAX_AUDIO_JITTER;
    PTS_TRACE(z, "max audio jitter = %4.2f", z->max_audio_jitter);
}

int32_t sys_make_one_spl_packet(Z *z)
{
    if (fifo_empty(&z->spl_free)) {
        TRACE(z, "no free packet!");
        return -1;
    }
    z->skipping_garbage = 0;
    restart_point restart = here(z);
    z->parser_sib_saved = z->parser_sib_current;
    scan_history h;
    z->parse_needs_input = 0;
    try {
        TRACE(z, "entering systems parsing loop (%u bytes left in payload)", z->sys_packet_bytes_left);
        return parse_to_piece(z, restart, h);
    } catch (const sys_unwind &u) {
        TRACE(z, "systems parsing loop exited");
        roll_back(z, restart, h);
        z->parse_needs_input = u.code == UNWIND_NO_INPUT;
        return -1;
    } catch (const video_fault &) {
        // A command that must interrupt decoding arrived while the input was awaited.
        TRACE(z, "systems parsing loop exited");
        roll_back(z, restart, h);
        throw;
    }
}

void sys_fillup_systems(bits *reader, bits_chunk *out)
{
    Z *z = static_cast<Z *>(reader->owner);
    TRACE(z, "systems parser need more data");
    // Buffers that a rolled-back step had read are read again first.
    parser_sib *next = z->parser_sib_current ? z->parser_sib_current->next
                                             : static_cast<parser_sib *>(fifo_head(&z->parser_sib_used));
    if (next) {
        TRACE(z, "parsing (restarted): [%6lx, %6lx]", static_cast<unsigned long>(next->position),
              last_byte(next->position, next->size));
        z->parser_sib_current = next;
        deliver(reader, out, next);
        return;
    }
    // Once the input has ended every refill finds the end again.
    if (z->found_end_of_input) {
        deliver_end_bytes(out);
        return;
    }
    auto *ps = static_cast<parser_sib *>(fifo_head(&z->parser_sib_free));
    if (!ps) {
        TRACE(z, "z->parser_sib_free is empty!");
        throw sys_unwind{UNWIND_NO_DESCRIPTOR};
    }
    int r = get_sib(z, ps);
    if (r == 0) {
        fifo_pop_head(&z->parser_sib_free);
        z->parser_sib_current = ps;
        fifo_push_tail(&z->parser_sib_used, ps);
        TRACE(z, "parsing: [%6lx, %6lx]", static_cast<unsigned long>(ps->position), last_byte(ps->position, ps->size));
        deliver(reader, out, ps);
        return;
    }
    TRACE(z, "parsing (forward): [%6lx, %6lx]", static_cast<unsigned long>(reader->base),
          last_byte(reader->base, reader->len));
    // Nothing filled while every input packet is held, or none free: later.
    if (r == SIB_ALL_USED || r == SIB_NO_DATA) {
        TRACE(z, "get_sib returned error %d", r);
        throw sys_unwind{UNWIND_NO_INPUT};
    }
    TRACE(z, "get_sib returned error %d (eof)", r);
    input_ended(z, r);
    if (auto *newest = static_cast<parser_sib *>(z->parser_sib_used.tail))
        reader->base = newest->position + newest->size;
    release_used_before(z, nullptr);
    z->parser_sib_current = nullptr;
    deliver_end_bytes(out);
}

uint32_t sys_bits_position(bits *reader)
{
    return reader->base + uint32_t(reader->cursor - reader->start);
}

void sys_parse_from(Z *z, parser_sib *first)
{
    z->systems_parsing = 1;
    z->mux_rate = 0;
    bits *sb = &z->sys_bits;
    *sb = bits{};
    sb->owner = z;
    sb->refill = sys_fillup_systems;
    sb->position = sys_bits_position;
    fifo_init(&z->parser_sib_used);
    z->parser_sib_current = nullptr;
    if (first)
        fifo_push_tail(&z->parser_sib_used, first);
}

// ---------------------------------------------------------------------------
// Feeding

void sys_set_video_parsing(Z *z, uint32_t start)
{
    if (z->systems_parsing) {
        spl_flush_all(z);
        for (auto &s : z->sys_streams)
            s.selected = 0;
    }
    z->systems_parsing = 0;
    audio_available(z, 0);
    z->audio_enabled = 0;
    rebuild_parser_sibs(z);
    z->video_stream_id = -1;
    z->audio_stream_id = -1;
    if (start) {
        z->video_bits.owner = z;
        bits_init(&z->video_bits, sys_fillup_video, nullptr);
    }
}

void sys_set_systems_parsing(Z *z)
{
    if (z->systems_parsing)
        SK_INTERNAL_ERROR();
    TRACE(z, "switching to systems demux");
    z->video_stream_id = -1;
    z->audio_stream_id = -1;
    if (z->audio_mode == 1)
        audio_available(z, 1);
    // The parser reads the video reader's buffer again from its first byte.
    sys_parse_from(z, z->parser_sib_current);
    bits *vb = &z->video_bits;
    vb->refill = get_next_video_packet;
    vb->position = nullptr;
    for (auto &s : z->sys_streams)
        s.selected = 0;
    // What the reader holds is of the elementary-stream view: it is read again as pieces.
    vb->cursor = vb->end;
    vb->cache = 0;
    vb->valid = 0;
    bits_fillup_buffer_if_empty(vb);
    if (z->audio_mode != 0) {
        flush_audio_player(z);
        flush_audio_packets(z);
        // Not before an automatic seek that the first sequence header will make.
        if (z->state == SKPLAY_STATE_PLAYING && (z->sequence_already_initialized || z->auto_seek_position == 0))
            sys_enable_audio(z);
    }
}

void sys_fillup_video(bits *reader, bits_chunk *out)
{
    Z *z = static_cast<Z *>(reader->owner);
    // The reader has already moved its base past the buffer it finished.
    if (parser_sib *done = z->parser_sib_current) {
        z->parser_sib_current = nullptr;
        parser_sib_release(z, done);
    }
    auto *ps = static_cast<parser_sib *>(fifo_head(&z->parser_sib_free));
    if (!ps)
        SK_INTERNAL_ERROR();
    int r = get_sib(z, ps);
    if (r == 0) {
        fifo_pop_head(&z->parser_sib_free);
        z->parser_sib_current = ps;
        deliver(reader, out, ps);
        return;
    }
    input_ended(z, r);
    deliver_end_bytes(out);
}

void get_next_video_packet(bits *reader, bits_chunk *out)
{
    Z *z = static_cast<Z *>(reader->owner);
    // The piece the reader has just finished. Nothing is current until the next one is handed
    // out: a command that interrupts a wait below must not lose that one.
    if (z->video_packet) {
        spl_packet_return(z, sys_stream_of(z, z->video_stream_id), z->video_packet);
        z->video_packet = nullptr;
    }
    feed_audio_if_possible(z);
    spl_packet *p;
    while (!(p = sys_get_spl_packet(z, z->video_stream_id))) {
        int32_t r = parse_for(z, z->video_stream_id, "video");
        TRACE(z, "sys_get_spl_packet returns %d", sys_get_spl_packet(z, z->video_stream_id) ? 1 : 0);
        TRACE(z, "will try to feed audio");
        uint32_t held = pool_free_count(z);
        if (!feed_audio_if_possible(z)) {
            TRACE(z, "audio requested %u bytes but we have no audio packets!", z->audio_bytes_to_deliver);
            TRACE(z, "audio requested data but we have no audio packets!");
            if (!sys_get_spl_packet(z, z->video_stream_id))
                TRACE(z, "no audio packets and no video packets after reading input");
        }
        // Every piece, descriptor or input packet is held by audio that the audio thread has not
        // asked for yet: wait for it, or for a command, instead of spinning.
        if (r == -1 && !sys_get_spl_packet(z, z->video_stream_id) && pool_free_count(z) == held)
            wait_while_held(z);
    }
    sys_stream *v = sys_stream_of(z, z->video_stream_id);
    if (p->offset == 0) {
        z->video_pts_to_match = p->pts;
        z->video_dts_to_match = p->dts;
    }
    if (p->dts.valid)
        PTS_TRACE(z, "video DTS: %6.4f", p->dts.value);
    if (p->pts.valid) {
        PTS_TRACE(z, "video PTS: %6.4f", p->pts.value);
        double difference = p->pts.value - v->last_pts.value;
        if (v->last_pts.valid && (difference > MAX_PTS_STEP || difference < -MAX_PTS_STEP))
            PTS_TRACE(z, "video PTS discontinuity: PST difference = %6.4f (old: %6.4f, new: %6.4f)", difference,
                      v->last_pts.value, p->pts.value);
        v->last_pts = p->pts;
    }
    out->data = p->payload;
    out->length = p->size;
    z->video_packet = p;
    reader->base = p->position;
    if (p->buffer)
        TRACE(z, "playing video: [%6lx, %6lx], part of [%6lx, %6lx]", static_cast<unsigned long>(p->position),
              last_byte(p->position, p->size), static_cast<unsigned long>(p->buffer->position),
              last_byte(p->buffer->position, p->buffer->size));
}

uint32_t feed_audio_if_possible(Z *z)
{
    PTS_TRACE(z, "feed_audio_if_possible");
    if (z->audio_mode == 0)
        return 1;
    if (z->audio_mode != 1) {
        PTS_TRACE(z, "invalid audio mode: %d", int(z->audio_mode));
        SK_INTERNAL_ERROR();
    }
    if (!z->audio_enabled) {
        PTS_TRACE(z, "audio is disabled");
        sys_pop_old_audio_packets(z);
        return 1;
    }
    uint32_t delivered = 0;
    // An error report of the audio thread disables the feed.
    while (z->audio_enabled) {
        PTS_TRACE(z, "checking for audio message");
        if (z->audio_bytes_to_deliver == 0) {
            // A data request sets the credit.
            while (z->audio_enabled && z->audio_queue && pmp_check(z->audio_queue)) {
                PTS_TRACE(z, "reading and processing audio message");
                s2a_read_command(z);
                PTS_TRACE(z, "audio message processed");
            }
            if (z->audio_bytes_to_deliver == 0 || !z->audio_enabled) {
                PTS_TRACE(z, "no audio bytes to deliver");
                break;
            }
        }
        // After the end of input every byte of the stream has been cut: only end codes for the
        // video would follow.
        if (!z->found_end_of_input)
            parse_for(z, z->audio_stream_id, "audio");
        if (!sys_get_spl_packet(z, z->audio_stream_id)) {
            MSG_LOG(&z->msg, MSG_AUDIO_PTS | MSG_SYSTEMS, MSG_LEVEL_PLAIN, "audio is starving!");
            break;
        }
        uint32_t n = sys_feed_audio_packet(z, z->audio_bytes_to_deliver);
        z->audio_bytes_to_deliver -= n;
        PTS_TRACE(z, "z->audio_bytes_to_deliver = %u (after delivering %u)", z->audio_bytes_to_deliver, n);
        delivered = 1;
    }
    if (!delivered)
        TRACE(z, "audio requested %u bytes but we have no audio packets!", z->audio_bytes_to_deliver);
    return delivered;
}

uint32_t sys_feed_audio_packet(Z *z, uint32_t requested)
{
    sys_stream *s = sys_stream_of(z, z->audio_stream_id);
    spl_packet *p = sys_get_spl_packet(z, z->audio_stream_id);
    if (!p)
        return 0;
    if (z->audio_mode == 0) {
        spl_packet_return(z, s, p);
        z->audio_packet_delivered = 0;
        return 0;
    }
    uint32_t d = z->audio_packet_delivered;
    if (d == 0 && p->buffer)
        TRACE(z, "playing audio: [%6lx, %6lx], part of [%6lx, %6lx]", static_cast<unsigned long>(p->position),
              last_byte(p->position, p->size), static_cast<unsigned long>(p->buffer->position),
              last_byte(p->buffer->position, p->buffer->size));
    // The packet's stamp goes ahead of its first byte, once.
    if (p->offset == 0 && p->pts.valid) {
        double pts = p->pts.value;
        PTS_TRACE(z, "sending audio PTS to audio decoder: %6.4f", pts);
        a2s_send_double(z, A2S_COM_PTS, pts);
        p->pts.valid = 0;
        if (s->last_pts.valid && (pts < s->last_pts.value || pts > s->last_pts.value + MAX_PTS_STEP)) {
            PTS_TRACE(z, "audio PTS discontinuity: PST difference = %6.4f (old: %6.4f, new: %6.4f)",
                      pts - s->last_pts.value, s->last_pts.value, pts);
            z->sync_actual_pts_minus_coded_pts.valid = 0;
        }
        s->last_pts = {1, pts};
    }
    uint32_t n = p->size - d < requested ? p->size - d : requested;
    for (uint32_t sent = 0; sent < n;) {
        uint32_t m = n - sent < AUDIO_MESSAGE_SIZE ? n - sent : AUDIO_MESSAGE_SIZE;
        a2s_send_data(z, A2S_COM_DATA, p->payload + d + sent, uint16_t(m));
        sent += m;
    }
    // A piece delivered to its last byte by a request of exactly its rest stays at the head: the
    // next call, which sends nothing, returns it.
    if (n < requested) {
        spl_packet_return(z, s, p);
        z->audio_packet_delivered = 0;
    } else {
        z->audio_packet_delivered = d + n;
    }
    return n;
}

void sys_pop_old_audio_packets(Z *z)
{
    sys_stream *s = sys_stream_of(z, z->audio_stream_id);
    if (!s)
        return;
    spl_packet *v = sys_get_spl_packet(z, z->video_stream_id);
    if (!v) {
        TRACE(z, "popping old audio packets (no video packets, flushing all audio packets)");
        spl_flush(z, z->audio_stream_id);
        return;
    }
    // Audio that lies after the video position stays for when audio is enabled again.
    while (spl_packet *a = sys_get_spl_packet(z, z->audio_stream_id)) {
        if (a->serial >= v->serial)
            break;
        TRACE(z, "popping old audio packet (video index %d, audio index %d)", int(v->serial), int(a->serial));
        spl_packet_return(z, s, a);
        z->audio_packet_delivered = 0;
    }
}

int get_sib(Z *z, parser_sib *ps)
{
    MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: get_sib: acquiring next systems input buffer");
    // A reader left behind by a closed stream finds only the end.
    if (!z->sib)
        return SIB_EOF;
    const sib_ops *ops = z->cur_sib_ops;
    int r = ops->get_buffer(z->sib, ps);
    if (r == 0) {
        MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: get_sib: returning next systems input buffer");
        return 0;
    }
    if (r != SIB_NO_DATA) {
        MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, r, "input: get_sib: sib_get_buffer failed, returning error");
        return r;
    }
    MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, r, "input: get_sib: sib_get_buffer returned error");
    // Only the thread-fed buffer runs out of packets; the read thread then has nothing to
    // fill until the demultiplexer gives packets back.
    if (ops == &z->sib_ops_table[0] && sib_fifo_no_free(z->sib)) {
        MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, r,
                       "input: get_sib: player starving but still some video packets - returning error");
        return SIB_NO_DATA;
    }
    return wait_for_input(z, ps, ops);
}

void sys_forget_input(Z *z)
{
    // The input's flush, seek or close has already taken back every packet.
    if (z->systems_parsing) {
        spl_flush_all(z);
        rebuild_parser_sibs(z);
        empty_reader(&z->sys_bits);
        empty_reader(&z->video_bits);
        return;
    }
    if (parser_sib *ps = z->parser_sib_current) {
        z->parser_sib_current = nullptr;
        fifo_push_tail(&z->parser_sib_free, ps);
    }
    bits *vb = &z->video_bits;
    vb->valid = 0;
    vb->cursor = vb->end;
    vb->cache = 0;
}

void sys_flush(Z *z, int32_t position)
{
    TRACE(z, "flushing systems parser");
    bits *vb = &z->video_bits;
    // Fetching the first buffer may wait for the input, and a command that must interrupt
    // decoding may end that wait: the decoding state is forgotten all the same.
    try {
        if (z->systems_parsing) {
            spl_flush_all(z);
            sys_disable_audio(z);
            sys_flush_buffer(z);
            if (position != -1)
                z->sys_bits.base = vb->base = uint32_t(position);
        } else if (vb->refill) {
            sys_forget_input(z);
            bits_fillup_buffer_if_empty(vb);
            if (position != -1)
                vb->base = uint32_t(position);
            _bits_fill16(vb);
            _bits_fill16(vb);
        }
    } catch (const video_fault &) {
        reset_after_seek(z);
        throw;
    }
    reset_after_seek(z);
}
