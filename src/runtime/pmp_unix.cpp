// Pipe message passing: an 8-byte header and a payload, copied through POSIX pipes.
#include "skplay/pmp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "skplay/msg.h"

namespace {

// Carries framed messages between two processes over one pipe each way, plus an optional third for
// acknowledgements. pmp_create_queue opens the pipes and pmp_child_init derives the other side's
// view; after the fork each process closes the ends it does not use, then sends and receives.
// send_on and receive_on do the framing, on top of a loop that completes partial transfers.
// Failures must not look like success, so an errno of 0 is reported as -1.
int current_errno()
{
    return errno ? errno : -1;
}

// Moves exactly n bytes; gives up on the 101st consecutive empty transfer.
template <typename Call> int transfer(int fd, char *buf, size_t n, Call call)
{
    size_t done = 0;
    int empty = 0;
    while (done < n) {
        ssize_t r = call(fd, buf + done, n - done);
        if (r < 0) {
            int e = current_errno();
            // Neither error loses data: done is unchanged, so the same call is repeated at once
            // for the bytes still missing.
            if (e == EINTR || e == EAGAIN) {
                MSG_LOG_STATUS(&Msg_dummy, MSG_ERRORS, MSG_LEVEL_ERROR, e, "pmp: i/o error (ignored)");
                empty = 1;
                continue;
            }
            MSG_LOG_STATUS(&Msg_dummy, MSG_ERRORS, MSG_LEVEL_ERROR, e, "pmp: i/o error");
            return e;
        }
        // A read returns 0 at once when the writing end is closed, so the limit below is what ends
        // the loop then.
        if (r == 0) {
            if (empty == 100) {
                MSG_LOG_STATUS(&Msg_dummy, MSG_ERRORS, MSG_LEVEL_ERROR, EPIPE,
                               "pmp: found eof on pipe, assuming error");
                return EPIPE;
            }
            empty++;
            continue;
        }
        done += size_t(r);
        empty = 0;
    }
    return 0;
}

int read_all(int fd, void *buf, size_t n)
{
    return transfer(fd, static_cast<char *>(buf), n, [](int f, char *b, size_t c) { return ::read(f, b, c); });
}

int write_all(int fd, const void *buf, size_t n)
{
    return transfer(fd, const_cast<char *>(static_cast<const char *>(buf)), n,
                    [](int f, char *b, size_t c) { return ::write(f, b, c); });
}

// The slot becomes -1 even if close fails, so a second call does nothing and cannot close a
// descriptor that has since reused the number.
void close_entry(pmp_queue *q, int i)
{
    if (q->fd[i] < 0)
        return;
    if (close(q->fd[i]) != 0)
        MSG_LOG_STATUS(&Msg_dummy, ~0u, MSG_LEVEL_ERROR, current_errno(), "xfile_pipe_close");
    q->fd[i] = -1;
}

// Overwrites seq in the caller's header with the low 16 bits of the counter, so 65536 is sent as
// 0. Messages and acknowledgements of a queue share that counter. Any non-zero result is a
// failure: -1 for the header, the error number for the payload.
int send_on(pmp_queue *q, int fd, pmp_header *h, const void *payload)
{
    h->seq = uint16_t(q->counter);
    q->counter++;
    if (write_all(fd, h, sizeof *h) != 0)
        return -1;
    if (h->size == 0)
        return 0;
    return write_all(fd, payload, h->size);
}

int receive_on(int fd, pmp_header *h, void *buffer, unsigned buffer_size)
{
    if (read_all(fd, h, sizeof *h) != 0)
        return -1;
    if (h->size == 0)
        return 0;
    // A payload left in the pipe would be read as the next header, so the stream cannot go on from
    // here.
    if (h->size > buffer_size) {
        MSG_FATAL(&Msg_dummy, "pmp_receive: fd = %d, message size %u larger than buffer size %u", fd,
                  unsigned(h->size), buffer_size);
        fflush(stdout);
        exit(1);
    }
    return read_all(fd, buffer, h->size) ? -1 : 0;
}

// The value of an int or double message; 0 when the payload is too short for one.
template <typename T> T payload_value(const pmp_header *h, const void *payload)
{
    T v = 0;
    if (h->size >= sizeof v)
        memcpy(&v, payload, sizeof v);
    return v;
}

} // namespace

static_assert(sizeof(pmp_header) == 8);

int pmp_create_queue(pmp_queue **queue, int flags)
{
    auto *q = static_cast<pmp_queue *>(calloc(1, sizeof(pmp_queue)));
    if (!q)
        return current_errno();
    // calloc leaves zeros, and 0 is a valid descriptor; -1 marks the acknowledgement slots as
    // unused when only two pipes are made.
    for (int &fd : q->fd)
        fd = -1;
    int steps = (flags & SKPLAY_PMP_WITH_ACK) ? 3 : 2;
    for (int i = 0; i < steps; i++) {
        // Pipe i puts its read end in slot 2i and its write end in slot 2i + 1. If pipe 1 fails,
        // slots 0 and 1 are closed and *queue stays untouched.
        if (pipe(&q->fd[2 * i]) != 0) {
            int e = current_errno();
            for (int j = 0; j < 2 * i; j++)
                close(q->fd[j]);
            free(q);
            return e;
        }
    }
    *queue = q;
    return 0;
}

// Both sides send on slot 1 and receive on slot 2, so the child's view swaps the two pipes. With
// 10/11 and 12/13 in the parent, the child gets 12, 13, 10, 11: the parent writes to 11 and the
// child reads from 10.
int pmp_child_init(pmp_queue *queue, pmp_queue **child)
{
    auto *c = static_cast<pmp_queue *>(malloc(sizeof(pmp_queue)));
    if (!c)
        return current_errno();
    *c = *queue;
    c->fd[0] = queue->fd[2];
    c->fd[2] = queue->fd[0];
    c->fd[1] = queue->fd[3];
    c->fd[3] = queue->fd[1];
    c->is_child = !queue->is_child;
    *child = c;
    return 0;
}

int pmp_parent_init(pmp_queue *)
{
    return 0;
}

// Call it after the fork, in each process on its own view. Before the fork both views name the
// same descriptors, and this would close ends the other side needs.
void pmp_close_unused_fds_after_fork(pmp_queue *queue)
{
    close_entry(queue, 0);
    close_entry(queue, 3);
    // Each side keeps only its own end of the acknowledgement pipe, so that either
    // side sees the other one go away.
    close_entry(queue, queue->is_child ? 4 : 5);
}

// Closes just the ends that pmp_close_unused_fds_after_fork leaves open, so that call has to come
// first.
void pmp_delete_queue(pmp_queue *queue)
{
    close_entry(queue, 1);
    close_entry(queue, 2);
    close_entry(queue, queue->is_child ? 5 : 4);
    memset(queue, 0, sizeof *queue);
    free(queue);
}

int pmp_set_fds(pmp_queue *queue, const int fds[6])
{
    memcpy(queue->fd, fds, sizeof queue->fd);
    return 0;
}

int pmp_get_fds(const pmp_queue *queue, int fds[6])
{
    memcpy(fds, queue->fd, sizeof queue->fd);
    return 0;
}

int pmp_get_receive_channel_fd(const pmp_queue *queue)
{
    return queue->fd[2];
}

int pmp_check(const pmp_queue *queue)
{
    // A zero time-out poll: unlike a select set it serves descriptors of any number.
    pollfd p{queue->fd[2], POLLIN, 0};
    if (p.fd < 0)
        return 0;
    // A hang-up counts as ready: the receive that follows then meets the end of the pipe and
    // reports the failure. A failed poll counts as nothing to read.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) ? 1 : 0;
}

int pmp_send_msg(pmp_queue *queue, pmp_header *header, const void *payload)
{
    return send_on(queue, queue->fd[1], header, payload);
}

int pmp_send_ack(pmp_queue *queue, pmp_header *header, const void *payload)
{
    return send_on(queue, queue->fd[5], header, payload);
}

int pmp_receive_msg(pmp_queue *queue, pmp_header *header, void *buffer, unsigned buffer_size)
{
    return receive_on(queue->fd[2], header, buffer, buffer_size);
}

int pmp_receive_ack(pmp_queue *queue, pmp_header *header, void *buffer, unsigned buffer_size)
{
    return receive_on(queue->fd[4], header, buffer, buffer_size);
}

// text must have room for SKPLAY_PMP_PRINT_SIZE bytes; longer output is cut. The payload is not
// touched when size is 0.
char *pmp_print_msg(const pmp_header *h, const void *payload, char *text)
{
    const size_t n = SKPLAY_PMP_PRINT_SIZE;
    switch (h->flags & SKPLAY_PMP_KIND_MASK) {
    case SKPLAY_PMP_KIND_CUSTOM:
        snprintf(text, n, "type: %d, sz: %d (custom)", h->type, h->size);
        break;
    case SKPLAY_PMP_KIND_VOID:
        snprintf(text, n, "type: %d, sz: %d (void)", h->type, h->size);
        break;
    case SKPLAY_PMP_KIND_INT:
        snprintf(text, n, "type: %d, sz: %d, val: %d", h->type, h->size, payload_value<int32_t>(h, payload));
        break;
    case SKPLAY_PMP_KIND_DOUBLE:
        snprintf(text, n, "type: %d, sz: %d, val: %4.2f", h->type, h->size, payload_value<double>(h, payload));
        break;
    case SKPLAY_PMP_KIND_STRING:
        // The text is bounded by the payload size, whether or not it was terminated.
        snprintf(text, n, "type: %d, sz: %d, val: \"%.*s\"", h->type, h->size,
                 int(h->size ? strnlen(static_cast<const char *>(payload), h->size) : 0),
                 h->size ? static_cast<const char *>(payload) : "");
        break;
    default:
        snprintf(text, n, "type: %d, sz: %d (unknown)", h->type, h->size);
        break;
    }
    return text;
}
