// The built-in clip buffer: every request hands out the whole clip again, so the clip
// plays in an endless loop without a handler, a read thread or packets.
#include <cstdlib>

#include "input/sib.h"
#include "skplay/msg.h"
#include "skplay/pmp.h"

const uint8_t builtin_clip[] = {
#include "clip_data.inc"
};
const uint32_t builtin_clip_size = sizeof builtin_clip;
static_assert(sizeof builtin_clip < 65536, "a parser buffer's size is 16 bits");

namespace {

constexpr uint16_t ALWAYS_READY = 101;

struct rd_sib {
    uint32_t position;     // stream position of the next delivery
    pmp_queue *queue;      // the main thread's view
    pmp_queue *other_view; // holds the message that keeps the input event readable
};

rd_sib *rd(sib *s)
{
    return reinterpret_cast<rd_sib *>(s);
}

int rd_sib_open(Z *, sih_handler *, const char *, sib **out)
{
    auto *r = static_cast<rd_sib *>(calloc(1, sizeof(rd_sib)));
    if (!r)
        return SK_ERR_NO_MEMORY;
    if (pmp_create_queue(&r->queue, 0) != 0 || pmp_child_init(r->queue, &r->other_view) != 0 ||
        pmp_parent_init(r->queue) != 0)
        SK_INTERNAL_ERROR();
    // It waits at the receive side for the buffer's whole life: a wait for input returns at once.
    pmp_header h{0, SKPLAY_PMP_KIND_VOID, ALWAYS_READY, 0};
    pmp_send_msg(r->other_view, &h, nullptr);
    r->position = 0;
    *out = reinterpret_cast<sib *>(r);
    return 0;
}

void rd_sib_close(sib *s)
{
    rd_sib *r = rd(s);
    pmp_header h;
    uint8_t payload[8];
    pmp_receive_msg(r->queue, &h, payload, sizeof payload);
    pmp_delete_queue(r->other_view);
    pmp_delete_queue(r->queue);
    free(r);
}

int rd_sib_handler_id(sib *)
{
    return 0;
}

void rd_sib_flush(sib *) {}

int rd_sib_seek(sib *, int32_t)
{
    return -1;
}

int rd_sib_get_buffer(sib *s, parser_sib *ps)
{
    rd_sib *r = rd(s);
    ps->data = builtin_clip;
    ps->size = uint16_t(builtin_clip_size);
    ps->refcount = 1;
    ps->position = r->position;
    ps->packet = nullptr;
    r->position += builtin_clip_size;
    return 0;
}

void rd_sib_release_buffer(sib *, parser_sib *) {}

pmp_queue *rd_sib_input_event(sib *s)
{
    return rd(s)->queue;
}

int rd_sib_size(sib *, int32_t *)
{
    return -1;
}

int rd_sib_save(sib *, const char *)
{
    return -1;
}

void rd_sib_prefetch_on_underflow(sib *, uint32_t) {}

} // namespace

int rd_sib_read_some(sib *)
{
    return SIB_ALL_USED;
}

int rd_sib_eof(sib *)
{
    return 0;
}

int rd_sib_free(sib *)
{
    return 0;
}

const sib_ops &rd_sib_ops()
{
    static constexpr sib_ops ops = {
        .open = rd_sib_open,
        .close = rd_sib_close,
        .handler_id = rd_sib_handler_id,
        .flush = rd_sib_flush,
        .seek = rd_sib_seek,
        .get_buffer = rd_sib_get_buffer,
        .release_buffer = rd_sib_release_buffer,
        .input_event = rd_sib_input_event,
        .size = rd_sib_size,
        .save = rd_sib_save,
        .prefetch_on_underflow = rd_sib_prefetch_on_underflow,
    };
    return ops;
}
