// Feeding the decoders from the current stream: the parser's buffer descriptors, the video
// reader's refill in video-only parsing, the input wait and the flush after a seek.
#include "input/systems.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/disp.h"
#include "input/seek.h"
#include "input/sib.h"
#include "input/sih.h"
#include "player/command_set.h"
#include "player/command_wait.h"
#include "player/commands.h"
#include "player/context.h"
#include "player/start.h"
#include "video/fault.h"
#include "video/start_code.h"

const uint8_t sys_end_bytes[8] = {0x00, 0x00, 0x01, uint8_t(ISO_11172_END_CODE),
                                  0x00, 0x00, 0x01, uint8_t(ISO_11172_END_CODE)};

namespace {

constexpr uint32_t LOG = MSG_INPUT;
constexpr uint32_t ERR = MSG_ERRORS | MSG_INPUT;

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
}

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
    rebuild_parser_sibs(z);
    z->video_stream_id = -1;
    z->audio_stream_id = -1;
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

void sys_set_video_parsing(Z *z, uint32_t start)
{
    z->systems_parsing = 0;
    audio_available(z, 0);
    rebuild_parser_sibs(z);
    z->video_stream_id = -1;
    z->audio_stream_id = -1;
    if (start) {
        z->video_bits.owner = z;
        bits_init(&z->video_bits, sys_fillup_video, nullptr);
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
        out->data = ps->data;
        out->length = ps->size;
        reader->base = ps->position;
        return;
    }
    if (r != SIB_EOF && !z->input_error) {
        // A failed read ends the input like its end, but it is reported (once for the stream:
        // every refill after the end meets it again), and remembered for the exit status.
        msg_line(&z->msg, MSG_LEVEL_ERROR, __FILE__, __LINE__, 1, r, "input: read error on stream \"%s\"",
                 z->stream_name);
        z->input_error = r;
    }
    z->found_end_of_input = 1;
    out->data = sys_end_bytes;
    out->length = sizeof sys_end_bytes;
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
        if (ready.window) {
            MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: get_sib: disp_read_and_handle_all_pending_events");
            disp_read_and_handle_all_pending_events(z, 1);
        }
        if (ready.gui)
            serve_command_during_read(z);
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

void sys_forget_input(Z *z)
{
    if (z->systems_parsing)
        return;
    // The input's flush, seek or close has already taken back every packet.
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
    MSG_LOG(&z->msg, MSG_SYSTEMS, MSG_LEVEL_PLAIN, "flushing systems parser");
    bits *vb = &z->video_bits;
    if (!z->systems_parsing && vb->refill) {
        sys_forget_input(z);
        bits_fillup_buffer_if_empty(vb);
        if (position != -1)
            vb->base = uint32_t(position);
        _bits_fill16(vb);
        _bits_fill16(vb);
    }
    reset_after_seek(z);
}
