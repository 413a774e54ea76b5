// Notifications and replies to the front end, serialised by gui_mutex.
#include "player/commands.h"

#include <mutex>

#include "runtime/pthread_lock.h"

int a2g_send_msg_or_ack(Z *z, pmp_header *header, const void *payload, int ack)
{
    if (!z->remote)
        return 0;
    if (msg_mask(&z->msg) & MSG_IPC) {
        char text[SKPLAY_PMP_PRINT_SIZE];
        MSG_LOG(&z->msg, MSG_IPC, MSG_LEVEL_PLAIN, "sending gui msg: %s", pmp_print_msg(header, payload, text));
    }
    if (header->size > SKPLAY_MAX_PAYLOAD) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS | MSG_IPC, MSG_LEVEL_ERROR, -1,
                       "sending gui msg failed: message size %u larger than max size %u", unsigned(header->size),
                       unsigned(SKPLAY_MAX_PAYLOAD));
        return -1;
    }
    return ack ? pmp_send_ack(z->gui_queue, header, payload) : pmp_send_msg(z->gui_queue, header, payload);
}

int a2g_send_msg(Z *z, pmp_header *header, const void *payload)
{
    if (!z->remote)
        return 0;
    std::lock_guard<pthread_lock> lock(pthread_lock::of(z->gui_mutex));
    return a2g_send_msg_or_ack(z, header, payload, 0);
}

namespace {

int send_kind(Z *z, uint16_t type, uint16_t kind, const void *payload, uint32_t size)
{
    // A payload the 16-bit size field cannot carry is refused like any oversized one.
    pmp_header h{0, kind, type, uint16_t(size > 0xffff ? 0xffff : size)};
    return a2g_send_msg(z, &h, payload);
}

} // namespace

int a2g_send_void(Z *z, uint16_t type)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_VOID, nullptr, 0);
}

int a2g_send_int(Z *z, uint16_t type, int32_t value)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_INT, &value, sizeof value);
}

int a2g_send_double(Z *z, uint16_t type, double value)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_DOUBLE, &value, sizeof value);
}

int a2g_send_custom(Z *z, uint16_t type, const void *data, uint32_t size)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_CUSTOM, data, size);
}
