// The stream input buffer: a pool of input packets filled by a read thread from the
// stream's input handler and lent to the main thread's parsers.
#include "input/sib_ipl.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input/sih.h"
#include "input/sih_vcd.h"
#include "input/url_text.h"
#include "player/context.h"
#include "runtime/portable.h"
#include "skplay/pmp.h"

namespace {

// Moves stream data from an input handler to the parsers through a fixed set of packets that
// circulate between a free list and a filled list. The read thread takes a free packet, fills it
// by one or more reads and queues it; sib_get_buffer lends it out and sib_release_buffer returns
// it. Wake-up messages announce filled packets to the main thread, while stop and terminate
// commands go the other way through pending_command and are acknowledged on ack_cond. sib_open
// starts the thread last, and sib_close ends it before anything is freed. The packets may be reset
// only while the thread is stopped.
constexpr uint32_t LOG = MSG_INPUT;
constexpr uint32_t ERR = MSG_ERRORS | MSG_INPUT;
constexpr uint32_t THREAD = MSG_READ_THREAD;
constexpr uint16_t WAKE_UP = 200;
constexpr uint32_t MAX_PAYLOAD = 65535; // a parser_sib's size is 16 bits

using lock = std::unique_lock<std::mutex>;

// The message has no payload: its arrival is the whole signal, and what to do is read from the
// shared state.
void send_wake_up(pmp_queue *q)
{
    pmp_header h{0, SKPLAY_PMP_KIND_VOID, WAKE_UP, 0};
    pmp_send_msg(q, &h, nullptr);
}

// Takes one wake-up and throws its contents away. The callers first make sure that one is there,
// by up_signalled or by poll.
void receive_wake_up(pmp_queue *q)
{
    pmp_header h;
    uint8_t payload[8];
    pmp_receive_msg(q, &h, payload, sizeof payload);
}

// A decimal variable; false when it is not set.
bool env_long(const char *name, long *value)
{
    const char *s = getenv(name);
    if (!s)
        return false;
    // Text that does not begin with a number becomes 0, which the caller's size checks refuse.
    long v = strtol(s, nullptr, 10);
    *value = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v;
    return true;
}

// The read chunk and the buffer size from the environment; sizes that cannot work are fatal.
void read_size_environment(msg_context *msg, uint32_t *payload, uint32_t *buffer)
{
    // The default stays when the variable is not set.
    long v = 4096;
    if (env_long("SKPLAY_SYS_READ_CHUNK_SIZE", &v) && (v <= 0 || v > long(MAX_PAYLOAD))) {
        MSG_FATAL(msg, "input: illegal read chunk size: %d bytes (env variable SKPLAY_SYS_READ_CHUNK_SIZE)", int(v));
        exit(1);
    }
    *payload = uint32_t(v);
    v = 337920;
    if (env_long("SKPLAY_SYS_BUFFER_SIZE", &v) && (v < 2)) {
        MSG_FATAL(msg, "input: illegal systems buffer size: %d bytes (env variable SKPLAY_SYS_BUFFER_SIZE)", int(v));
        exit(1);
    }
    // The read thread fills one packet while the decoder reads another: one packet cannot work.
    if (uint64_t(v) < 2 * uint64_t(*payload)) {
        MSG_FATAL(msg,
                  "input: illegal systems buffer size: %d bytes, less than two read chunks of %u bytes (env variable "
                  "SKPLAY_SYS_BUFFER_SIZE)",
                  int(v), *payload);
        exit(1);
    }
    *buffer = uint32_t(v);
}

// Starts from the environment's sizes and lets the handler change them last, so its values win;
// sib_init checks the result.
void sib_get_packet_info(sib *s, sib_packet_info *info)
{
    uint32_t payload, buffer;
    read_size_environment(s->msg, &payload, &buffer);
    info->packet_payload_size = payload;
    info->packet_gross_size = payload;
    info->packet_offset = 0;
    // Rounded up to whole packets: the defaults 337920 and 4096 give 82.5, hence 83 packets. The
    // sum is made in 64 bits so that it cannot overflow.
    info->packet_count = uint32_t((uint64_t(buffer) + payload - 1) / payload);
    double fraction = 0.0625;
    if (const char *t = getenv("SKPLAY_SYS_TRIGGER")) {
        char *end = nullptr;
        double f = strtod(t, &end);
        if (end != t)
            fraction = f;
    }
    // A fraction outside [0, 1] says "never wait" or "always wait"; keep the product in range.
    if (!(fraction >= 0.0))
        fraction = 0.0;
    if (fraction > 1.0)
        fraction = 1.0;
    // No list count can exceed this value, so unless the handler changes it, only the free count
    // or the end of input completes a prefetch.
    info->prefetch_trigger_list = 0xFFFFFFFFu;
    // With 83 packets and 0.0625 the product is 5.19 and the trigger 5: delivery is due once 5 or
    // fewer packets are free. A fraction of 1 is met by the first packet, while 0 waits until none
    // is free.
    info->prefetch_trigger_free = uint32_t(portable_nint(double(info->packet_count) * fraction));
    if (s->handler->api.SIH_packet_info)
        s->handler->api.SIH_packet_info(s->stream, info);
    MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: packet_gross_size = %u bytes", info->packet_gross_size);
    MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: packet_offset = %u bytes", info->packet_offset);
    MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: packet_payload_size = %u bytes", info->packet_payload_size);
    MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: packet_count = %u", info->packet_count);
    MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: total = %u bytes", info->packet_count * info->packet_payload_size);
    MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: prefetch_trigger_list = %u", info->prefetch_trigger_list);
    MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: prefetch_trigger_free = %u", info->prefetch_trigger_free);
}

// The callers hold free_mutex, so the count is still right when the handler hears it;
// handler_mutex is therefore taken inside free_mutex.
void notify_free(sib *s, uint32_t count)
{
    if (!s->handler->api.SIH_notify_free)
        return;
    std::lock_guard<std::mutex> h(s->handler_mutex);
    s->handler->api.SIH_notify_free(s->stream, count);
}

// With the read thread stopped or not yet started.
void sib_reset_packets(sib *s)
{
    {
        // The lists are emptied here and rebuilt below from the packets array, so it does not
        // matter whether a packet was listed, current or lent.
        lock l(s->list_mutex);
        fifo_init(&s->list);
        s->current = nullptr;
    }
    {
        lock u(s->up_mutex);
        // The list is empty now, so an outstanding wake-up is taken back; otherwise it would
        // announce data that is gone.
        if (s->up_signalled) {
            receive_wake_up(s->queue);
            s->up_signalled = 0;
        }
    }
    {
        lock f(s->free_mutex);
        fifo_init(&s->free_list);
        s->free_wanted = 1;
        for (uint32_t i = 0; i < s->packet_count; i++) {
            s->packets[i].lent = false;
            fifo_push_tail(&s->free_list, &s->packets[i]);
        }
        notify_free(s, s->packet_count);
    }
}

void free_packets(sib *s)
{
    if (!s->packets)
        return;
    // This also serves a half-built pool: the array was zeroed, so a packet without a block passes
    // null to free, which does nothing.
    for (uint32_t i = 0; i < s->packet_count; i++)
        free(s->packets[i].block);
    free(s->packets);
    s->packets = nullptr;
}

// Settles the geometry, the prefetch mode and the free batch, then allocates the pool. The stream
// must be open already, because its handler is asked for the packet sizes. On failure no packets
// are left behind.
int sib_init(sib *s)
{
    sib_packet_info info{};
    sib_get_packet_info(s, &info);
    // A handler's geometry must leave two packets (one filled while the other is read) and a
    // payload that fits its block and a parser buffer.
    if (info.packet_count < 2 || info.packet_payload_size == 0 || info.packet_payload_size > MAX_PAYLOAD ||
        uint64_t(info.packet_offset) + info.packet_payload_size > info.packet_gross_size)
        return SK_ERR_INVALID_PARAMETERS;
    s->packet_count = info.packet_count;
    s->packet_gross_size = info.packet_gross_size;
    s->packet_payload_size = info.packet_payload_size;
    s->packet_offset = info.packet_offset;
    // With both triggers 0 there is no prefetch at all, and prefetch_enabled = 0 keeps
    // sib_prefetch_on_underflow from turning it on later.
    if (info.prefetch_trigger_list == 0 && info.prefetch_trigger_free == 0) {
        s->prefetch_enabled = 0;
        s->prefetch_off = 1;
        s->prefetch_completed = 1;
    } else {
        s->prefetch_enabled = 1;
        // Prefetch counts as completed at first; the first request that finds the list empty
        // starts it.
        s->prefetch_completed = 1;
        s->prefetch_trigger_list = info.prefetch_trigger_list;
        s->prefetch_trigger_free = info.prefetch_trigger_free;
        s->prefetch_off = 0;
    }
    // A file or a disc is read without waiting for its data: once the buffer is full, the read
    // thread waits until a quarter of it is free again instead of waking for every packet given
    // back. Pipes and sockets are read as soon as a packet is free, as their data arrives.
    struct stat st;
    s->free_batch = 1;
    // With 83 packets the batch is 20; with 2 or 3 the division gives 0, which is raised to 1.
    if (s->fd >= 0 && fstat(s->fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        s->free_batch = std::max<uint32_t>(1, s->packet_count / 4);
    s->packets = static_cast<sib_packet *>(calloc(s->packet_count, sizeof(sib_packet)));
    if (!s->packets)
        return SK_ERR_NO_MEMORY;
    for (uint32_t i = 0; i < s->packet_count; i++) {
        s->packets[i].block = static_cast<uint8_t *>(malloc(s->packet_gross_size));
        if (!s->packets[i].block) {
            free_packets(s);
            return -1;
        }
        s->packets[i].data = s->packets[i].block + s->packet_offset;
    }
    sib_reset_packets(s);
    return 0;
}

// ---------------------------------------------------------------------------
// Read thread

void echo(sib *s, const uint8_t *data, uint32_t n)
{
    // A failed echo is only logged; reading goes on.
    if (int st = sib_write_all(s->echo_fd, data, n); st != 0)
        MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, st, "input: echo: writing %u bytes, got error", n);
}

// Makes one handler read. A failure other than the two retry statuses is turned into an end of
// input: the answer is 0 with a count of 0, and the real status waits in failed_read until the
// last packet is queued.
int sib_nonblocking_read(sib *s, uint8_t *buffer, uint32_t size, uint32_t *count)
{
    uint32_t n = 0;
    int r;
    {
        // Held for the handler call alone, so that logging and echo writing do not keep the main
        // thread's handler calls waiting.
        std::lock_guard<std::mutex> h(s->handler_mutex);
        r = s->handler->api.SIH_read(s->stream, buffer, size, &n);
    }
    if (r == 0 && n > size) {
        // A handler that claims more than the buffer holds: what is in it cannot be trusted.
        MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, -1,
                       "input: non-blocking read: asking for %u bytes, handler reported %u bytes", size, n);
        r = -1;
    }
    if (r == 0) {
        uint32_t before = s->position;
        s->position += n;
        MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: non-blocking read at pos %x: asking for %d bytes, got %d bytes %s",
                before, int(size), int(n), n == 0 ? "(eof)" : n < size ? "(short)" : "");
        if (s->echo_fd >= 0)
            echo(s, buffer, n);
        *count = n;
        return 0;
    }
    MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, r, "input: non-blocking read: asking for %u bytes, got error", size);
    if (r == SIH_READ_WOULD_BLOCK || r == SIH_READ_NO_ROOM)
        return r;
    MSG_LOG(s->msg, ERR, MSG_LEVEL_ERROR, "input: non-blocking read: got error %d, assuming eof", r);
    // The input ends here, but as a failure: the consumer is told so after the data before it.
    s->failed_read = r;
    *count = 0;
    return 0;
}

// Whether the list holds plenty for the consumer to take (under list_mutex): then a read thread
// that finds no free packet waits for a batch of them.
bool plenty_listed(const sib *s)
{
    return s->list.count >= s->packet_count / 2;
}

// Read thread: a free packet, waiting for one unless a command is pending; with plenty listed
// (a full buffer), waiting for free_batch of them.
sib_packet *sib_get_free_packet(sib *s, bool plenty)
{
    lock f(s->free_mutex);
    // The batch, 20 of 83 packets for a file, applies only when the free list has run empty while
    // at least 41 packets are listed. Otherwise one free packet is enough.
    s->free_wanted = fifo_empty(&s->free_list) && plenty ? s->free_batch : 1;
    while (s->free_list.count < s->free_wanted) {
        uint32_t pending;
        {
            // sib_stop_thread sets the command with free_mutex held, and this thread keeps that
            // mutex from this check until the wait releases it. So a command cannot slip in
            // between and have its notification lost.
            lock c(s->command_mutex);
            pending = s->pending_command;
        }
        // Giving up leads back to the poll loop, where the wake-up sent with the command is
        // handled.
        if (pending) {
            MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN,
                    "read thread: found pending_command = %u while looking for free packet", pending);
            s->free_wanted = 1;
            return nullptr;
        }
        MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: stopped (no free packet, free_count = %u)",
                s->free_list.count);
        s->free_cond.wait(f);
        MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN,
                "read thread: restarted, checking for free packet (free_count = %u) and pending_command",
                s->free_list.count);
    }
    s->free_wanted = 1;
    MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: found free packet (free_count = %u)", s->free_list.count);
    // The loop ends with at least one packet listed, so the pop does not come back empty.
    auto *p = static_cast<sib_packet *>(fifo_pop_head(&s->free_list));
    notify_free(s, s->free_list.count);
    p->serial = ++s->serial;
    p->eof = 0;
    p->fill = 0;
    // This is the position of the packet's first byte; later reads into the same packet leave it
    // as it is.
    p->position = s->position;
    return p;
}

// Read thread: queues a filled packet (with the end of input when eof), and tells the
// consumer when delivery is due.
void sib_add_list_packet(sib *s, sib_packet *p, bool eof)
{
    // Lock order: with list_mutex held, up_mutex or free_mutex may be taken; with free_mutex held,
    // command_mutex or handler_mutex. A new path that reverses one of these pairs can deadlock the
    // two threads.
    lock l(s->list_mutex);
    // The end of input and its packet become visible together.
    if (eof) {
        p->eof = 1;
        s->eof = 1;
        // The failure is published only with the last packet, so the consumer first gets the data
        // that was read before it.
        s->read_error = s->failed_read;
    }
    fifo_push_tail(&s->list, p);
    uint32_t list_count = s->list.count;
    MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: adding list packet (list_count = %u)", list_count);
    uint32_t free_count;
    {
        lock f(s->free_mutex);
        free_count = s->free_list.count;
    }
    // The packet is queued in any case; this only decides about the wake-up. With 83 packets, none
    // lent, and a trigger of 5 free, the 78th queued packet is the first to pass. The end of input
    // passes at once, since no further packet would come to meet a trigger.
    if (!(s->prefetch_off || list_count > s->prefetch_trigger_list || free_count <= s->prefetch_trigger_free ||
          s->eof))
        return;
    if (!s->prefetch_completed) {
        MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: prefetch completed (free_count = %u, list_count = %u)",
                free_count, list_count);
        s->prefetch_completed = 1;
    }
    MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: signaling up pipe (free_count = %u, list_count = %u)",
            free_count, list_count);
    lock u(s->up_mutex);
    // At most one wake-up is outstanding, however many packets are added; it stays until the
    // consumer empties the list or the packets are reset.
    if (!s->up_signalled) {
        send_wake_up(s->thread_queue);
        s->up_signalled = 1;
    }
}

// Read thread: fills the current packet once.
int sib_read(sib *s)
{
    bool plenty;
    {
        // The lock is given up before the wait for a free packet, because the consumer needs it to
        // take packets and so free them.
        lock l(s->list_mutex);
        auto *last = static_cast<sib_packet *>(s->list.tail);
        // An end already queued is reported again without another read, so nothing is queued
        // behind it.
        if (last && last->eof)
            return SIB_EOF;
        plenty = plenty_listed(s);
    }
    if (!s->current) {
        s->current = sib_get_free_packet(s, plenty);
        if (!s->current)
            return SIB_ALL_USED;
    }
    sib_packet *p = s->current;
    // There is room left, because a full packet is queued at once. With a payload of 4096 and 1000
    // bytes filled, this read asks for 3096.
    uint32_t room = s->packet_payload_size - p->fill;
    uint32_t n = 0;
    int r = sib_nonblocking_read(s, p->data + p->fill, room, &n);
    if (r == SIH_READ_WOULD_BLOCK) {
        MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, r, "input: sib_read (ignored)");
        return r;
    }
    // The waiting datagram does not fit the rest of this packet. The packet is queued as it is,
    // and the next call offers an empty one; if even an empty one is too small, no retry can help
    // and the program ends.
    if (r == SIH_READ_NO_ROOM) {
        if (p->fill == 0) {
            MSG_FATAL_STATUS(s->msg, r, "input: max_udp_packet_size smaller than payload size");
            exit(1);
        }
        sib_add_list_packet(s, p, false);
        s->current = nullptr;
        return r;
    }
    // The end travels in the packet at hand, which may still carry data from earlier short reads.
    if (n == 0) {
        sib_add_list_packet(s, p, true);
        s->current = nullptr;
        return SIB_EOF;
    }
    p->fill += n;
    // A partly filled packet stays current and unseen by the consumer. It is queued when it is
    // full, when the input ends or when a datagram does not fit its rest.
    if (n < room)
        return SIB_SHORT;
    sib_add_list_packet(s, p, false);
    s->current = nullptr;
    return 0;
}

// Read thread: one command from the main thread. False when the thread must end.
bool handle_command(sib *s, bool *watch_input, int32_t *fd)
{
    // The wake-up is taken off first; left in the channel, it would make poll report a command
    // again.
    receive_wake_up(s->thread_queue);
    MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: read data from pmp_child");
    lock c(s->command_mutex);
    uint32_t command = s->pending_command;
    if (command == SIB_COMMAND_TERMINATE) {
        s->pending_command = SIB_COMMAND_NONE;
        MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: terminating");
        // The thread deletes its own view of the queue and clears the pointer, so that release
        // does not delete it a second time.
        pmp_delete_queue(s->thread_queue);
        s->thread_queue = nullptr;
        s->ack_cond.notify_all();
        return false;
    }
    if (command == SIB_COMMAND_STOP) {
        // Acknowledged before the pause: sib_stop_thread can return once the wait below gives up
        // command_mutex. From then until the restart the main thread may change the stream, the
        // position and the packets.
        s->pending_command = SIB_COMMAND_NONE;
        s->ack_cond.notify_all();
        MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: stopped, waiting for restart signal");
        s->restart_cond.wait(c, [s] { return s->restart_requested; });
        // Clearing the flag is the answer that sib_restart_thread waits for.
        s->restart_requested = false;
        MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: restarted");
        s->ack_cond.notify_all();
        // A seek may have replaced the descriptor; an input that had ended is watched again.
        *fd = s->fd;
        *watch_input = true;
    }
    return true;
}

void *thread_process(void *arg)
{
    auto *s = static_cast<sib *>(arg);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    if (My_z != s->z)
        My_z = s->z;
    MSG_LOG(s->msg, MSG_GENERAL | THREAD, MSG_LEVEL_PLAIN, "read thread: starting");
    int down = pmp_get_receive_channel_fd(s->thread_queue);
    bool watch_input = true;
    int32_t fd;
    {
        lock c(s->command_mutex);
        fd = s->fd;
    }
    for (;;) {
        pollfd fds[2] = {{down, POLLIN, 0}, {fd, POLLIN, 0}};
        // At the end of the input, or without a descriptor, only the command channel is polled, so
        // the thread sleeps until a command comes.
        nfds_t n = watch_input && fd >= 0 ? 2 : 1;
        MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: calling select on input: %d, down_pipe: %d (blocking)",
                watch_input ? fd : -1, down);
        int r = poll(fds, n, -1);
        if (r < 0) {
            if (errno == EINTR) {
                MSG_LOG_STATUS(s->msg, MSG_ERRORS | THREAD, MSG_LEVEL_ERROR, EINTR,
                               "input: thread_process: select: (ignored)");
                continue;
            }
            MSG_FATAL_STATUS(s->msg, sih_errno(), "input: thread_process: select");
            exit(1);
        }
        MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: select returned %d", r);
        if (r == 0)
            continue;
        // Commands go before input, so a stream that has data all the time cannot delay a stop.
        // The loop then polls afresh, as the descriptor may have changed.
        if (fds[0].revents) {
            MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: data on pmp_child (fd = %d)", down);
            if (!handle_command(s, &watch_input, &fd))
                return nullptr;
            continue;
        }
        if (n == 2 && fds[1].revents) {
            MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: data on input");
            // The other statuses need no action, since poll reports the input again when there is
            // more. At its end a regular file still polls as readable, so watching it further
            // would make the loop spin.
            if (sib_read(s) == SIB_EOF) {
                MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: found eof");
                watch_input = false;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Consumer side

int sib_get_list_packet(sib *s, sib_packet **out)
{
    *out = nullptr;
    lock l(s->list_mutex);
    // While a prefetch runs, filled packets are held back so that a reserve can build up.
    if (!s->prefetch_off && !s->prefetch_completed)
        return SIB_NO_DATA;
    auto *p = static_cast<sib_packet *>(fifo_pop_head(&s->list));
    // Taking the last packet also takes back the wake-up, so that the queue does not go on
    // signalling an empty list.
    if (fifo_empty(&s->list)) {
        lock u(s->up_mutex);
        if (s->up_signalled) {
            receive_wake_up(s->queue);
            s->up_signalled = 0;
        }
    }
    if (p) {
        // A read thread waiting for a batch of free packets refills from the first one once
        // the list no longer holds plenty.
        if (!plenty_listed(s)) {
            lock f(s->free_mutex);
            if (s->free_wanted > 1) {
                s->free_wanted = 1;
                if (!fifo_empty(&s->free_list))
                    s->free_cond.notify_all();
            }
        }
        *out = p;
        return 0;
    }
    // Reached only with an empty list, so all data queued before the end or the failure has been
    // handed out.
    if (s->eof)
        return s->read_error ? s->read_error : SIB_EOF;
    bool no_free;
    {
        lock f(s->free_mutex);
        no_free = fifo_empty(&s->free_list);
        // With nothing listed, the read thread is to go on at the first free packet instead of
        // waiting for its batch.
        s->free_wanted = 1;
    }
    if (!s->prefetch_off && s->prefetch_completed) {
        // From here on requests answer SIB_NO_DATA until sib_add_list_packet finds a trigger met
        // or prefetch is switched off.
        s->prefetch_completed = 0;
        uint32_t free_count;
        {
            lock f(s->free_mutex);
            free_count = s->free_list.count;
        }
        MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: underflow, start prefetch (free_count = %u, list_count = %u)",
                free_count, s->list.count);
    }
    s->free_cond.notify_all();
    return no_free ? SIB_ALL_USED : SIB_NO_DATA;
}

void sib_add_free_packet(sib *s, sib_packet *p)
{
    {
        lock f(s->free_mutex);
        fifo_push_tail(&s->free_list, p);
        notify_free(s, s->free_list.count);
        MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: adding free packet (free_count = %u)",
                s->free_list.count);
        // A read thread waiting for a batch is woken when the batch is complete.
        if (s->free_list.count < s->free_wanted)
            return;
        MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "read thread: signaling free_cond (free_count = %u)",
                s->free_list.count);
    }
    // Signalled with the lock given up, so that the woken read thread does not block on it at once.
    s->free_cond.notify_all();
}

const char *command_name(sib_command c)
{
    return c == SIB_COMMAND_STOP ? "stop" : "terminate";
}

int start_thread(sib *s)
{
    // A new thread inherits its creator's signal mask. Blocking everything around the creation
    // keeps signals away from the read thread from its first moment; the old mask is restored
    // afterwards, on failure too.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "input: starting read thread");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    int st = pthread_create(&s->thread, &attr, thread_process, s);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (st != 0) {
        MSG_LOG_STATUS(s->msg, MSG_ERRORS | THREAD, MSG_LEVEL_ERROR, st, "input: cannot start read thread");
        return st;
    }
    s->thread_started = true;
    return 0;
}

// Releases what an open made, the handler's stream included.
void release(sib *s)
{
    // Each member is checked by itself, because sib_open calls this at different stages of an
    // unfinished open. The read thread must have ended or never have started.
    if (s->stream) {
        s->handler->api.SIH_close(s->stream);
        s->handler->open_count--;
        MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: handler %d: closing stream, %u streams still opened",
                s->handler->services.id, s->handler->open_count);
    }
    if (s->echo_fd >= 0)
        close(s->echo_fd);
    free_packets(s);
    // Null when the read thread has deleted it on terminating.
    if (s->thread_queue)
        pmp_delete_queue(s->thread_queue);
    if (s->queue)
        pmp_delete_queue(s->queue);
    delete s;
}

} // namespace

int sib_write_all(int fd, const uint8_t *data, uint32_t n)
{
    // A write may take only part of the data: if 1000 of 4096 bytes went out, the next round sends
    // the other 3096. Interrupted and would-block writes are tried again.
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w > 0) {
            data += w;
            n -= uint32_t(w);
        } else if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            return sih_errno();
        }
    }
    return 0;
}

// Gives the read thread one command and returns when it is acknowledged. The thread must be
// running, or the wait does not end. The caller must not hold list_mutex or handler_mutex, which
// the thread may need before it gets to the command.
void sib_stop_thread(sib *s, sib_command command)
{
    lock f(s->free_mutex);
    lock c(s->command_mutex);
    MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "input: telling read thread to %s", command_name(command));
    s->pending_command = command;
    send_wake_up(s->queue);
    s->free_cond.notify_all();
    // Given up before the wait, because a read thread woken from its search for a free packet
    // needs this mutex to go on and find the command.
    f.unlock();
    MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "input: waiting for read thread to %s", command_name(command));
    s->ack_cond.wait(c, [s] { return s->pending_command == SIB_COMMAND_NONE; });
    MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "input: read thread %s",
            command == SIB_COMMAND_STOP ? "stopped" : "terminated");
}

// To be called after a completed SIB_COMMAND_STOP. It returns only when the thread has left its
// pause, so a stop that follows at once cannot mix with this restart.
void sib_restart_thread(sib *s)
{
    lock c(s->command_mutex);
    s->restart_requested = true;
    s->restart_cond.notify_all();
    MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "input: waiting for read thread to restart");
    s->ack_cond.wait(c, [s] { return !s->restart_requested; });
    MSG_LOG(s->msg, THREAD, MSG_LEVEL_PLAIN, "input: read thread restarted");
}

void sib_check_environment(Z *z)
{
    uint32_t payload, buffer;
    read_size_environment(&z->msg, &payload, &buffer);
    uint32_t udp = port_max_udp_packet_size();
    // Such a datagram would not fit even an empty packet, which sib_read treats as fatal in the
    // middle of play.
    if (udp > payload) {
        MSG_FATAL(&z->msg,
                  "input: max UDP packet size %u bytes (env variable SKPLAY_SOCKET_UDP_MAX_SIZE) is larger than the read "
                  "chunk size %u bytes (env variable SKPLAY_SYS_READ_CHUNK_SIZE)",
                  udp, payload);
        exit(1);
    }
    // Two packets at least, as for every stream.
    if (uint32_t vcd = vcd_buffer_size(nullptr); vcd < 2 * VCD_PAYLOAD_SIZE) {
        MSG_FATAL(&z->msg,
                  "input: VCD buffer size %u bytes (env variable SKPLAY_VCD_BUFFER_SIZE) holds fewer than two sectors of "
                  "%u bytes",
                  vcd, VCD_PAYLOAD_SIZE);
        exit(1);
    }
}

// Chooses a handler, opens the stream, makes the queues and the packets and starts the read thread
// last, when all it uses is in place. When it returns a failure, release has undone the steps
// already taken and *out stays null.
int sib_open(Z *z, sih_handler *handler, const char *url, sib **out)
{
    *out = nullptr;
    // Logged without the user name and password a URL may carry.
    const std::string public_url = url_public_text(url);
    const char *shown = public_url.c_str();
    auto *s = new (std::nothrow) sib{};
    if (!s)
        return SK_ERR_NO_MEMORY;
    s->msg = &z->msg;
    s->z = z;
    // 0 is a valid descriptor, so the zeroed field needs -1 before release may run.
    s->echo_fd = -1;
    if (const char *path = getenv("SKPLAY_SYS_READ_ECHO")) {
        MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: echo: will echo input in file: %s", path);
        s->echo_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (s->echo_fd < 0)
            MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, sih_errno(), "input: echo: cannot open %s", path);
    }
    if (!handler) {
        // The first handler whose probe answers 0 gets the stream, so the list's order decides
        // between two that accept the same URL.
        for (auto *h = static_cast<sih_handler *>(fifo_head(&z->sih_handlers)); h; h = h->next) {
            int32_t id = h->services.id;
            MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: probing with handler %d...", id);
            if (h->api.SIH_probe(&h->services, url) == 0) {
                MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: handler %d recognizes %s", id, shown);
                handler = h;
                break;
            }
            MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: handler %d does not recognize %s", id, shown);
        }
        if (!handler) {
            MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: no handler recognizes %s", shown);
            release(s);
            return SK_ERR_UNSUPPORTED_URL_SCHEME;
        }
    }
    int32_t id = handler->services.id;
    s->handler = handler;
    if (!handler->instance) {
        MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: initializing handler %d", id);
        if (int st = sih_handler_init(z, handler, url); st != 0) {
            MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, st, "input: cannot init handler %d with \"%s\"", id, shown);
            release(s);
            return st;
        }
    }
    MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: handler %d: opening URL %s", id, shown);
    void *stream = nullptr;
    if (int st = handler->api.SIH_open_url(handler->instance, url, &stream); st != 0) {
        MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, st, "input: handler %d cannot open %s", id, shown);
        release(s);
        return st;
    }
    s->stream = stream;
    // Counted once s->stream is set, since release lowers the count just when there is a stream to
    // close.
    handler->open_count++;
    MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: handler %d: new stream opened, now %u streams opened", id,
            handler->open_count);

    int32_t fd = -1;
    int st = handler->api.SIH_fd(stream, &fd);
    if (st != 0) {
        MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, st, "input: SIH_fd error (should never happen!)");
        release(s);
        return st;
    }
    s->fd = fd;
    MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: stream fd = %ld", long(fd));
    if (int q = pmp_create_queue(&s->queue, 0); q != 0) {
        MSG_FATAL_STATUS(s->msg, q, "input: cannot init pmp for input thread");
        exit(1);
    }
    // The read thread's view, made before the thread sends on the main thread's view.
    if (int q = pmp_child_init(s->queue, &s->thread_queue); q != 0) {
        MSG_FATAL_STATUS(s->msg, q, "input: pmp_child_init failed");
        exit(1);
    }
    if ((st = sib_init(s)) != 0) {
        MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, st, "input: sib_init error");
        release(s);
        return st;
    }
    if ((st = start_thread(s)) != 0) {
        MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, st, "input: cannot start thread");
        release(s);
        return st;
    }
    *out = s;
    return 0;
}

void sib_close(sib *s)
{
    // The acknowledgement comes while the thread still holds command_mutex. Only the join ensures
    // that it no longer touches s, which release deletes.
    if (s->thread_started) {
        sib_stop_thread(s, SIB_COMMAND_TERMINATE);
        pthread_join(s->thread, nullptr);
    }
    release(s);
}

int sib_handler_id(sib *s)
{
    return s->handler ? s->handler->services.id : -1;
}

void sib_flush(sib *s)
{
    // The stream itself is not moved: what was buffered is lost, and reading goes on at the
    // present position.
    sib_stop_thread(s, SIB_COMMAND_STOP);
    sib_reset_packets(s);
    sib_restart_thread(s);
}

int sib_seek(sib *s, int32_t position)
{
    if (!s->handler->api.SIH_seek) {
        MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, -1, "input: SIH_seek not defined, not seekable");
        return -1;
    }
    sib_stop_thread(s, SIB_COMMAND_STOP);
    MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: calling SIH_seek(stream,%lu,SKPLAY_SEEK_SET)",
            static_cast<unsigned long>(uint32_t(position)));
    int st = s->handler->api.SIH_seek(s->stream, position);
    int32_t fd = s->fd;
    int fst = s->handler->api.SIH_fd(s->stream, &fd);
    if (st == 0 && fst == 0) {
        // The read thread copies this descriptor when it restarts, and polls it from then on.
        lock c(s->command_mutex);
        s->fd = fd;
    }
    if (st == 0) {
        // A failed seek keeps the packets, and with them the end of input they may carry.
        {
            lock l(s->list_mutex);
            s->eof = 0;
            s->read_error = 0;
        }
        // Set without a lock, like the position: the read thread, which also uses them, is
        // stopped.
        s->failed_read = 0;
        s->position = uint32_t(position);
        sib_reset_packets(s);
    } else {
        MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, st, "input: SIH_seek(stream,%lu): ",
                       static_cast<unsigned long>(uint32_t(position)));
    }
    // Done after a failed seek as well; reading then goes on with the kept packets.
    sib_restart_thread(s);
    return st;
}

int sib_get_buffer(sib *s, parser_sib *ps)
{
    sib_packet *p;
    if (int r = sib_get_list_packet(s, &p); r != 0)
        return r;
    // An end packet without data is not lent: it returns to the free list at once and the caller
    // gets the end status. One with data is lent as usual, and the next call reports the end.
    if (p->fill == 0 && p->eof) {
        // Written before the packet was queued, under the list lock it was taken under.
        int end = s->read_error ? s->read_error : SIB_EOF;
        sib_add_free_packet(s, p);
        return end;
    }
    p->lent = true;
    ps->position = p->position;
    ps->data = p->data;
    // The cast loses nothing, because sib_init refuses payloads above 65535 bytes.
    ps->size = uint16_t(p->fill);
    ps->refcount = 1;
    ps->packet = p;
    return 0;
}

void sib_release_buffer(sib *s, parser_sib *ps)
{
    auto *p = static_cast<sib_packet *>(ps->packet);
    // A packet reclaimed by a flush or seek is not given back twice.
    if (!p || !p->lent) {
        MSG_LOG(s->msg, ERR, MSG_LEVEL_ERROR, "input: release of an input packet that is not lent (ignored)");
        return;
    }
    // Cleared before the packet is listed as free, since the read thread may take it right after
    // that.
    p->lent = false;
    sib_add_free_packet(s, p);
}

pmp_queue *sib_input_event(sib *s)
{
    return s->queue;
}

int sib_size(sib *s, int32_t *size)
{
    if (!s->handler->api.SIH_size) {
        MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, -1, "input: SIH_size not defined, not seekable");
        return -1;
    }
    int32_t v = -1;
    int st;
    {
        // The read thread may be running, so the mutex keeps this call apart from its handler
        // reads.
        std::lock_guard<std::mutex> h(s->handler_mutex);
        st = s->handler->api.SIH_size(s->stream, &v);
    }
    if (st != 0) {
        MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, st, "input: SIH_size error, not seekable");
        return st;
    }
    MSG_LOG(s->msg, LOG, MSG_LEVEL_PLAIN, "input: SIH_size returned size = %ld", long(v));
    *size = v;
    return 0;
}

// Has no effect on a stream set up without prefetch. Switching off also ends the holding back of a
// prefetch under way, as sib_get_list_packet then ignores prefetch_completed.
void sib_prefetch_on_underflow(sib *s, uint32_t on)
{
    if (!s->prefetch_enabled)
        return;
    lock l(s->list_mutex);
    s->prefetch_off = on ? 0 : 1;
}

int sib_cntl(sib *s, sih_handler *handler, void *block, uint32_t size)
{
    // The mutex belongs to one stream's buffer, so it is taken only if that stream uses this
    // handler. Without a stream, s may be null and the handler is called directly.
    if (s && s->handler == handler) {
        std::lock_guard<std::mutex> h(s->handler_mutex);
        return handler->api.SIH_cntl(handler->instance, block, size);
    }
    return handler->api.SIH_cntl(handler->instance, block, size);
}

// Does nothing without a stream or when the handler takes no rate.
void sib_notify_rate(sib *s, double rate)
{
    if (!s || !s->handler->api.SIH_notify_rate)
        return;
    std::lock_guard<std::mutex> h(s->handler_mutex);
    s->handler->api.SIH_notify_rate(s->stream, rate);
}

// The answer holds only for the moment: the read thread may take a packet as soon as the lock is
// gone.
bool sib_fifo_no_free(sib *s)
{
    lock f(s->free_mutex);
    return fifo_empty(&s->free_list);
}

// The read thread does all the reading here, so a direct request brings nothing.
int sib_read_some(sib *)
{
    return SIB_NO_DATA;
}

const sib_ops &sib_thread_ops()
{
    static constexpr sib_ops ops = {
        .open = sib_open,
        .close = sib_close,
        .handler_id = sib_handler_id,
        .flush = sib_flush,
        .seek = sib_seek,
        .get_buffer = sib_get_buffer,
        .release_buffer = sib_release_buffer,
        .input_event = sib_input_event,
        .size = sib_size,
        .save = sib_save,
        .prefetch_on_underflow = sib_prefetch_on_underflow,
    };
    return ops;
}
