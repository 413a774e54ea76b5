// Saving a byte-exact copy of the current stream into a new file.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "input/seek.h"
#include "input/sib_ipl.h"
#include "input/sih.h"
#include "player/context.h"

namespace {

// Copies the current stream into a new file while the read thread stands still, using the
// handler's own read and seek calls instead of the packet pool. save_stream goes through the
// operation table; sib_save stops the thread, rewinds with seek_to, lets copy_stream read and
// write up to the end, seeks back and restarts the thread. The queued packets and s->position are
// not touched, so playback goes on with the next unread byte.
constexpr uint32_t ERR = MSG_ERRORS;

// Waits until the stream has something to read; false when a termination signal came.
bool wait_readable(sib *s)
{
    // Each poll waits at most 1000 ms, so must_terminate is looked at about once a second while
    // the stream is silent.
    for (;;) {
        pollfd p{s->fd, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0)
            return true;
        if (s->z->must_terminate)
            return false;
    }
}

// Copies the whole stream from its start; the status of the copy.
int copy_stream(sib *s, int out, uint8_t *payload, const char *path)
{
    const sih_api &api = s->handler->api;
    for (;;) {
        uint32_t n = 0;
        int r = api.SIH_read(s->stream, payload, s->packet_payload_size, &n);
        if (r == SIH_READ_WOULD_BLOCK) {
            if (!wait_readable(s))
                return EINTR;
            continue;
        }
        // A count beyond the buffer becomes a failure before any of it is written.
        if (r == 0 && n > s->packet_payload_size)
            r = -1;
        if (r != 0) {
            MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, r, "save: cannot read input stream");
            return r;
        }
        if (n == 0)
            return 0;
        if (int w = sib_write_all(out, payload, n); w != 0) {
            MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, w, "save: cannot write output file: %s", path);
            return w;
        }
    }
}

// Seeks the stopped stream and takes its descriptor afresh.
int seek_to(sib *s, uint32_t position)
{
    int st = s->handler->api.SIH_seek(s->stream, int32_t(position));
    int32_t fd = s->fd;
    if (s->handler->api.SIH_fd(s->stream, &fd) == 0) {
        std::lock_guard<std::mutex> c(s->command_mutex);
        s->fd = fd;
    }
    return st;
}

} // namespace

int sib_save(sib *s, const char *path)
{
    sib_stop_thread(s, SIB_COMMAND_STOP);
    int status = 0;
    int out = -1;
    bool remembered = false;
    uint32_t position = 0;
    // One block laid out like an input packet: the handler reads at packet_offset, so the gross
    // size is needed.
    auto *block = static_cast<uint8_t *>(malloc(s->packet_gross_size));
    if (!block) {
        status = SK_ERR_NO_MEMORY;
    } else {
        if (!s->handler->api.SIH_seek) {
            MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, -1, "save: stream not seekable");
            status = -1;
        } else {
            // The read thread's position lies behind all data already buffered, so returning to it
            // neither repeats nor skips bytes.
            position = s->position;
            remembered = true;
            // An existing file is never overwritten.
            out = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (out < 0) {
                status = sih_errno();
                MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, status, "save: cannot open output file: %s", path);
            } else if (int st = seek_to(s, 0); st != 0) {
                MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, st, "save: cannot seek to beginning of stream");
                status = st;
            } else {
                status = copy_stream(s, out, block + s->packet_offset, path);
            }
        }
        free(block);
        // Closing can report a late write error; it becomes the status only if nothing failed
        // before.
        if (out >= 0 && close(out) != 0) {
            int e = sih_errno();
            MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, e, "save: error closing stream");
            if (status == 0)
                status = e;
        }
        if (remembered) {
            if (int st = seek_to(s, position); st != 0) {
                MSG_LOG_STATUS(s->msg, ERR, MSG_LEVEL_ERROR, st, "save: cannot seek back to original position in stream");
                if (status == 0)
                    status = st;
            }
        }
    }
    // The failed allocation comes here too; without this call the read thread would stay in its
    // pause.
    sib_restart_thread(s);
    return status;
}

int save_stream(Z *z, const char *path)
{
    if (!z->sib)
        return -1;
    return z->cur_sib_ops->save(z->sib, path);
}
