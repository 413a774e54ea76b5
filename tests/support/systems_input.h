// The systems parser driven from memory, without a read thread or a test framework (the
// tests and the fuzz targets use it): an input in memory that can hold back any buffer, and a
// loop that takes every piece the parser cuts up to the end of input.
//
//   options o;  Z *z = make_test_context(&o);  sys_init(z);   // support/test_context.h
//   z->audio_mode = 1;                       // the first audio stream is selected as well
//   mem_input in{bytes, chunk, gaps};  in.attach(z);
//   demuxed d = demux(z);                    // every piece of the selected streams, then the end
//   in.detach(z);  sih_remove_handlers(z);  free_test_context(z);
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "input/sib.h"
#include "input/systems.h"
#include "player/context.h"

// ---------------------------------------------------------------------------
// An input in memory: buffers of a chosen size; with gaps, every buffer is refused once first
// (as when nothing is filled and no packet is free), which ends the parse step there.
struct mem_input {
    std::string bytes;
    size_t chunk = 4096;
    bool gaps = false;
    size_t pos = 0;
    bool refused = false;
    int lent = 0, released = 0;

    static mem_input *of(sib *s) { return reinterpret_cast<mem_input *>(s); }

    static int get_buffer(sib *s, parser_sib *ps)
    {
        mem_input *m = of(s);
        if (m->gaps && !m->refused) {
            m->refused = true;
            return SIB_ALL_USED;
        }
        m->refused = false;
        if (m->pos >= m->bytes.size())
            return SIB_EOF;
        size_t n = std::min(m->chunk, m->bytes.size() - m->pos);
        ps->position = uint32_t(m->pos);
        ps->data = reinterpret_cast<const uint8_t *>(m->bytes.data()) + m->pos;
        ps->size = uint16_t(n);
        ps->refcount = 1;
        ps->packet = m;
        m->pos += n;
        m->lent++;
        return 0;
    }
    static void release_buffer(sib *s, parser_sib *) { of(s)->released++; }
    static void flush(sib *) {}
    static int seek(sib *s, int32_t position)
    {
        mem_input *m = of(s);
        m->pos = size_t(position);
        m->refused = false;
        // A seek takes back every buffer lent.
        m->released = m->lent;
        return 0;
    }
    static int size(sib *s, int32_t *size)
    {
        *size = int32_t(of(s)->bytes.size());
        return 0;
    }
    static pmp_queue *input_event(sib *) { return nullptr; }

    static constexpr sib_ops ops = {.open = nullptr,
                                    .close = nullptr,
                                    .handler_id = nullptr,
                                    .flush = flush,
                                    .seek = seek,
                                    .get_buffer = get_buffer,
                                    .release_buffer = release_buffer,
                                    .input_event = input_event,
                                    .size = size,
                                    .save = nullptr,
                                    .prefetch_on_underflow = nullptr};

    // Makes it the current stream of z, parsed as a systems stream from its first byte.
    void attach(Z *z)
    {
        z->sib = reinterpret_cast<sib *>(this);
        z->cur_sib_ops = &ops;
        z->stream_seekable = 1;
        z->stream_size = int32_t(bytes.size());
        sys_set_video_parsing(z, 0);
        sys_parse_from(z, nullptr);
    }
    void detach(Z *z)
    {
        sys_forget_input(z);
        z->sib = nullptr;
        z->cur_sib_ops = nullptr;
    }
};

// ---------------------------------------------------------------------------
// Running the parser

struct stamp {
    uint32_t id;
    uint32_t position; // of the packet's first payload byte
    time_stamp pts, dts;
    size_t before = 0; // bytes of its stream before the packet's payload
};

struct demuxed {
    std::map<uint32_t, std::string> bytes; // payload per stream id, end bytes left out
    std::vector<stamp> stamps;             // of each packet's first piece, in stream order
    std::string end_bytes;                 // what the video stream got after the end of input
    size_t failed_steps = 0;
    bool ended = false;
};

// Takes every piece of the selected streams as it is cut, up to the end bytes.
inline demuxed demux(Z *z, double seconds = 60)
{
    demuxed d;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (sys_make_one_spl_packet(z) == -1)
            d.failed_steps++;
        for (int32_t id : {z->video_stream_id, z->audio_stream_id}) {
            while (spl_packet *p = sys_get_spl_packet(z, id)) {
                std::string &to = p->buffer ? d.bytes[uint32_t(id)] : d.end_bytes;
                if (p->offset == 0)
                    d.stamps.push_back({uint32_t(id), p->position, p->pts, p->dts, to.size()});
                to.append(reinterpret_cast<const char *>(p->payload), p->size);
                spl_packet_return(z, sys_stream_of(z, id), p);
            }
        }
        if (!d.end_bytes.empty()) {
            d.ended = true;
            break;
        }
    }
    return d;
}

