// Display services: frame pool, display list, frame on screen, display-time estimate, and the
// command slot through which the display list's consumer runs work that must not overlap a show.
#include "display/disp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/xtime.h"

namespace {

#define TRACE(z, ...) MSG_LOG(&(z)->msg, MSG_XLIB, MSG_LEVEL_PLAIN, __VA_ARGS__)

// Numbers that identify the locks and conditions in the traces.
constexpr unsigned LIST_MUTEX = 1, FD_MUTEX = 2;
constexpr unsigned LIST_COND = 1, FREE_COND = 2, COM_COND = 3, DRAIN_COND = 4;

// Display-thread commands served here; the others come with the output handlers.
constexpr uint32_t DT_COM_SYNC = 1, DT_COM_FLUSH = 16, DT_COM_EXIT = 17;

void lock(Z *z, pthread_mutex_t *m, unsigned id)
{
    TRACE(z, "disp: locking Mutex %u", id);
    if (int st = pthread_mutex_lock(m); st != 0) {
        printf("xthread_mutex_lock returned %d\n", st);
        SK_INTERNAL_ERROR();
    }
    TRACE(z, "disp: Mutex %u locked", id);
}

void unlock(Z *z, pthread_mutex_t *m, unsigned id)
{
    TRACE(z, "disp: unlocking Mutex %u", id);
    if (pthread_mutex_unlock(m) != 0)
        SK_INTERNAL_ERROR();
    TRACE(z, "disp: Mutex %u unlocked", id);
}

void wait(Z *z, pthread_cond_t *c, unsigned cid, pthread_mutex_t *m, unsigned mid)
{
    TRACE(z, "disp: unlocking Mutex %u, waiting for condition %u", mid, cid);
    if (pthread_cond_wait(c, m) != 0)
        SK_INTERNAL_ERROR();
    TRACE(z, "disp: condition %u signaled, Mutex %u relocked", cid, mid);
}

void signal(Z *z, pthread_cond_t *c, unsigned cid)
{
    if (int st = pthread_cond_signal(c); st != 0) {
        printf("xthread_cond_signal returned %d\n", st);
        SK_INTERNAL_ERROR();
    }
    TRACE(z, "disp: condition %u signaled", cid);
}

bool threaded(const Z *z)
{
    return z->use_display_thread != 0;
}

// dt_list_mutex for the mode with a display thread; nothing without.
struct list_lock {
    Z *z;
    bool held;
    explicit list_lock(Z *z) : z(z), held(threaded(z))
    {
        if (held)
            lock(z, &z->disp->dt_list_mutex, LIST_MUTEX);
    }
    ~list_lock()
    {
        if (held)
            unlock(z, &z->disp->dt_list_mutex, LIST_MUTEX);
    }
    list_lock(const list_lock &) = delete;
    list_lock &operator=(const list_lock &) = delete;
};

unsigned frame_number(const disp *d, const yuv_image *f)
{
    return unsigned(f - d->frames);
}

// Drops one reference with the list lock already held (or not needed).
uint32_t unlink_frame(Z *z, yuv_image *f)
{
    disp *d = z->disp;
    if (f->refs == 0)
        SK_INTERNAL_ERROR();
    TRACE(z, "disp: frame %u: unlinking (refs %u -> %u)", frame_number(d, f), f->refs, f->refs - 1);
    if (--f->refs == 0) {
        fifo_push_tail(&d->free_list, f);
        TRACE(z, "disp: frame %u: adding free frame (free_count = %u)", frame_number(d, f), d->free_list.count);
        if (threaded(z)) {
            TRACE(z, "disp: signaling dt_free_cond (free_count = %u)", d->free_list.count);
            signal(z, &d->dt_free_cond, FREE_COND);
        }
    }
    return f->refs;
}

void add_reference(Z *z, yuv_image *f)
{
    TRACE(z, "disp: frame %u: incrementing frame refs (refs %u -> %u)", frame_number(z->disp, f), f->refs,
          f->refs + 1);
    f->refs++;
}

// Empties the display list and, unless keep_current, gives up the frame on screen.
void flush_display_queue(Z *z, bool take_lock, bool keep_current)
{
    disp *d = z->disp;
    TRACE(z, "disp: flushing display fifo");
    if (threaded(z)) {
        if (take_lock)
            lock(z, &d->dt_list_mutex, LIST_MUTEX);
        if (!keep_current && d->current_frame) {
            TRACE(z, "disp: frame %u: unlinking currently displayed frame", frame_number(d, d->current_frame));
            unlink_frame(z, d->current_frame);
            d->current_frame = nullptr;
        }
        while (auto *f = static_cast<yuv_image *>(fifo_pop_head(&d->display_list))) {
            TRACE(z, "disp: frame %u: popping and unlinking frame in display queue", frame_number(d, f));
            unlink_frame(z, f);
        }
        d->last_show_time = 0;
        if (take_lock)
            unlock(z, &d->dt_list_mutex, LIST_MUTEX);
    }
    TRACE(z, "disp: display flushed");
}

void release_record(Z *z)
{
    disp *d = z->disp;
    pthread_mutex_destroy(&d->dt_list_mutex);
    pthread_mutex_destroy(&d->fd_mutex);
    pthread_cond_destroy(&d->dt_list_cond);
    pthread_cond_destroy(&d->dt_free_cond);
    pthread_cond_destroy(&d->dt_com_cond);
    pthread_cond_destroy(&d->drain_cond);
    jit_free(&d->dither_delay_jit);
    memset(static_cast<void *>(d), 0, sizeof *d);
    free(d);
    z->disp = nullptr;
    TRACE(z, "disp: releasing disp memory");
}

// Waits, with dt_list_mutex held, until the consumer has emptied the display list.
void wait_drained(Z *z)
{
    disp *d = z->disp;
    if (fifo_empty(&d->display_list))
        return;
    d->drain_request = 1;
    signal(z, &d->dt_list_cond, LIST_COND);
    while (d->drain_request)
        wait(z, &d->drain_cond, DRAIN_COND, &d->dt_list_mutex, LIST_MUTEX);
}

// Hands a command to the consumer; returns the status of the command before it.
int set_command(Z *z, uint32_t command)
{
    disp *d = z->disp;
    if (!threaded(z))
        SK_INTERNAL_ERROR();
    lock(z, &d->dt_list_mutex, LIST_MUTEX);
    while (d->command) {
        TRACE(z, "disp: disp_set_command: command %u still pending, waiting to set command %u", d->command, command);
        TRACE(z, "disp: disp_set_command: waiting for dt_com_cond (%u)", COM_COND);
        wait(z, &d->dt_com_cond, COM_COND, &d->dt_list_mutex, LIST_MUTEX);
        TRACE(z, "disp: disp_set_command: dt_com_cond (%u) signaled", COM_COND);
    }
    int status = d->command_status;
    d->command = command;
    TRACE(z, "disp: disp_set_command: new command %u set, signaling dt_list_cond", command);
    signal(z, &d->dt_list_cond, LIST_COND);
    unlock(z, &d->dt_list_mutex, LIST_MUTEX);
    return status;
}

// Posts a command and waits until it completed; its status.
int run_command(Z *z, uint32_t command)
{
    set_command(z, command);
    return set_command(z, DT_COM_SYNC);
}

// Flushes the display list including the frame on screen and resets the dither estimate; with
// a display thread the thread does it, unless nothing is queued or on screen (then it is idle).
void flush_all(Z *z)
{
    disp *d = z->disp;
    if (threaded(z)) {
        lock(z, &d->dt_list_mutex, LIST_MUTEX);
        bool busy = d->current_frame || !fifo_empty(&d->display_list);
        unlock(z, &d->dt_list_mutex, LIST_MUTEX);
        if (busy) {
            run_command(z, DT_COM_FLUSH);
            return;
        }
    } else {
        flush_display_queue(z, true, false);
    }
    jit_reset(&d->dither_delay_jit);
}

// The pending command's work, run by the consumer with dt_list_mutex released.
int do_command(Z *z, uint32_t command)
{
    switch (command) {
    case DT_COM_SYNC: return 0;
    case DT_COM_FLUSH:
        flush_display_queue(z, true, false);
        jit_reset(&z->disp->dither_delay_jit);
        return 0;
    case DT_COM_EXIT:
        flush_display_queue(z, true, false);
        release_record(z);
        TRACE(z, "disp: terminating display thread");
        pthread_exit(nullptr);
    default: MSG_FATAL(&z->msg, "disp: dt_do_command: unknown command %u", command); exit(1);
    }
}

} // namespace

int disp_init(Z *z)
{
    if (z->disp)
        return 0;
    TRACE(z, "disp: initializing display");
    auto *d = static_cast<disp *>(calloc(1, sizeof(disp)));
    if (!d) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS, MSG_LEVEL_ERROR, SK_ERR_NO_MEMORY, "disp: cannot allocate disp");
        return SK_ERR_NO_MEMORY;
    }
    if (int st = jit_init(&d->dither_delay_jit, 20, 0.2); st != 0) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS, MSG_LEVEL_ERROR, st, "disp: cannot init dither_delay_jit");
        free(d);
        return st;
    }
    d->pel_aspect = 1.0;
    d->current_handler = nullptr;
    d->xinfo = nullptr;
    d->fd = -1;
    fifo_init(&d->display_list);
    fifo_init(&d->free_list);
    fifo_init(&d->handlers);
    pthread_mutex_init(&d->dt_list_mutex, nullptr);
    pthread_mutex_init(&d->fd_mutex, nullptr);
    pthread_cond_init(&d->dt_list_cond, nullptr);
    pthread_cond_init(&d->dt_free_cond, nullptr);
    pthread_cond_init(&d->dt_com_cond, nullptr);
    pthread_cond_init(&d->drain_cond, nullptr);
    z->disp = d;
    if (!threaded(z))
        TRACE(z, "disp: not using display thread");
    return 0;
}

int disp_free(Z *z)
{
    if (!z->disp)
        return 0;
    if (threaded(z)) {
        // The consumer releases the record and ends.
        set_command(z, DT_COM_EXIT);
        return 0;
    }
    flush_display_queue(z, true, false);
    release_record(z);
    return 0;
}

int disp_allocate_yuv_frames(Z *z)
{
    disp *d = z->disp;
    TRACE(z, "disp: allocating %u new yuv frame buffers", DISP_FRAME_COUNT);
    // No frame still queued or on screen may be given a new buffer under its reader.
    flush_all(z);
    fifo_init(&d->free_list);
    for (yuv_image &f : d->frames) {
        if (int st = yuv_image_alloc(malloc, free, z->image_type, z->padded_width, z->padded_height, &f); st != 0)
            return st;
        fifo_push_tail(&d->free_list, &f);
    }
    return 0;
}

int disp_free_yuv_frames(Z *z)
{
    disp *d = z->disp;
    flush_all(z);
    for (yuv_image &f : d->frames)
        yuv_image_free(&f);
    return 0;
}

yuv_image *disp_get_yuv_frame(Z *z)
{
    disp *d = z->disp;
    list_lock guard(z);
    if (threaded(z)) {
        while (fifo_empty(&d->free_list)) {
            TRACE(z, "disp: stopped (no free frame, free_count = %u)", d->free_list.count);
            wait(z, &d->dt_free_cond, FREE_COND, &d->dt_list_mutex, LIST_MUTEX);
            TRACE(z, "disp: restarted, checking for free frame (free_count = %u)", d->free_list.count);
        }
    }
    auto *f = static_cast<yuv_image *>(fifo_pop_head(&d->free_list));
    if (!f)
        return nullptr;
    TRACE(z, "disp: frame %u: found free frame (free_count = %u)", frame_number(d, f), d->free_list.count);
    f->refs = 1;
    return f;
}

uint32_t disp_unlink_yuv_frame(Z *z, yuv_image *frame)
{
    list_lock guard(z);
    return unlink_frame(z, frame);
}

yuv_image *disp_lock_displayed_image_source(Z *z)
{
    disp *d = z->disp;
    if (!threaded(z))
        return d->current_frame;
    lock(z, &d->dt_list_mutex, LIST_MUTEX);
    yuv_image *f = d->current_frame;
    if (!f)
        unlock(z, &d->dt_list_mutex, LIST_MUTEX);
    return f;
}

void disp_unlock_displayed_image_source(Z *z)
{
    if (threaded(z))
        unlock(z, &z->disp->dt_list_mutex, LIST_MUTEX);
}

void disp_drain(Z *z)
{
    disp *d = z->disp;
    lock(z, &d->dt_list_mutex, LIST_MUTEX);
    wait_drained(z);
    unlock(z, &d->dt_list_mutex, LIST_MUTEX);
}

void disp_suspend(Z *z)
{
    disp *d = z->disp;
    lock(z, &d->dt_list_mutex, LIST_MUTEX);
    if (!d->suspended) {
        d->suspended = 1;
        wait_drained(z);
    }
    unlock(z, &d->dt_list_mutex, LIST_MUTEX);
}

void disp_resume(Z *z)
{
    disp *d = z->disp;
    lock(z, &d->dt_list_mutex, LIST_MUTEX);
    d->suspended = 0;
    unlock(z, &d->dt_list_mutex, LIST_MUTEX);
}

double disp_get_estimated_display_time(Z *z, double now, double earliest, double *cost, double start)
{
    disp *d = z->disp;
    if (!threaded(z)) {
        *cost = d->frame_cost;
        return now + d->frame_cost;
    }
    lock(z, &d->dt_list_mutex, LIST_MUTEX);
    double c = d->frame_cost;
    uint32_t n = d->display_list.count;
    double t = d->last_show_time;
    unlock(z, &d->dt_list_mutex, LIST_MUTEX);
    if (t == 0)
        t = start;
    double e = t + n * c;
    if (e <= now)
        e = now;
    e += c;
    if (e < earliest)
        e = earliest;
    *cost = c;
    return e;
}

int disp_flush_all(Z *z)
{
    flush_all(z);
    return 0;
}

int32_t disp_get_fd(Z *z)
{
    disp *d = z->disp;
    if (!threaded(z))
        return d->fd;
    lock(z, &d->fd_mutex, FD_MUTEX);
    int32_t fd = d->fd;
    unlock(z, &d->fd_mutex, FD_MUTEX);
    return fd;
}

void disp_display_yuv_frame(Z *z, yuv_image *frame)
{
    disp *d = z->disp;
    if (frame && !frame->decoded) {
        printf("x_display_yuv_frame: yuv frame not decoded: this should not happen!\n");
        return;
    }
    if (!threaded(z)) {
        if (frame)
            d->current_frame = frame;
        return;
    }
    if (!frame) {
        // Showing the frame on screen again is the output handler's work.
        if (yuv_image *f = disp_lock_displayed_image_source(z)) {
            f->display_time = 0;
            disp_unlock_displayed_image_source(z);
        }
        return;
    }
    lock(z, &d->dt_list_mutex, LIST_MUTEX);
    TRACE(z, "disp: frame %u: adding to display list (list_count = %u)", frame_number(d, frame),
          d->display_list.count);
    add_reference(z, frame);
    if (fifo_empty(&d->display_list))
        d->last_show_time = xtime_now();
    fifo_push_tail(&d->display_list, frame);
    TRACE(z, "disp: signaling dt_list_cond (list_count = %u)", d->display_list.count);
    signal(z, &d->dt_list_cond, LIST_COND);
    unlock(z, &d->dt_list_mutex, LIST_MUTEX);
}

yuv_image *disp_next_frame(Z *z)
{
    disp *d = z->disp;
    TRACE(z, "disp: looking for next frame to display");
    lock(z, &d->dt_list_mutex, LIST_MUTEX);
    for (;;) {
        if (!d->command && fifo_empty(&d->display_list) && !d->drain_request) {
            TRACE(z,
                  "disp: display thread stopped (no frame to display, list_count = %u), waiting for new command or "
                  "frame",
                  d->display_list.count);
            wait(z, &d->dt_list_cond, LIST_COND, &d->dt_list_mutex, LIST_MUTEX);
            TRACE(z, "disp: display thread restarted");
            TRACE(z, "disp: display thread checking for new command and frame to display (list_count = %u)",
                  d->display_list.count);
        }
        if (d->drain_request && fifo_empty(&d->display_list)) {
            d->drain_request = 0;
            signal(z, &d->drain_cond, DRAIN_COND);
        }
        if (uint32_t command = d->command) {
            TRACE(z, "disp: dt_do_command: releasing dt_list_mutex and executing command %u", command);
            unlock(z, &d->dt_list_mutex, LIST_MUTEX);
            int status = do_command(z, command);
            TRACE(z, "disp: dt_do_command: command %u completed, status = %d, aquiring dt_list_mutex", command,
                  status);
            lock(z, &d->dt_list_mutex, LIST_MUTEX);
            d->command_status = status;
            d->command = 0;
            TRACE(z, "disp: dt_do_command: signaling dt_com_cond (%u)", COM_COND);
            signal(z, &d->dt_com_cond, COM_COND);
        } else {
            TRACE(z, "disp: dt_do_command: no pending command");
        }
        if (!fifo_empty(&d->display_list))
            break;
    }
    auto *f = static_cast<yuv_image *>(fifo_head(&d->display_list));
    if (d->current_frame) {
        TRACE(z, "disp: frame %u: unlinking currently displayed frame", frame_number(d, d->current_frame));
        unlink_frame(z, d->current_frame);
    }
    d->current_frame = f;
    TRACE(z, "disp: frame %u: new currently displayed frame: incrementing frame refs (refs %u -> %u)",
          frame_number(d, f), f->refs, f->refs + 1);
    f->refs++;
    TRACE(z, "disp: frame %u: found next frame to display, popped (list_count = %u)", frame_number(d, f),
          d->display_list.count);
    unlock(z, &d->dt_list_mutex, LIST_MUTEX);
    return f;
}

void disp_frame_shown(Z *z, yuv_image *frame, double shown_at)
{
    disp *d = z->disp;
    lock(z, &d->dt_list_mutex, LIST_MUTEX);
    // Only a command run by this same consumer could have flushed the list meanwhile.
    if (fifo_head(&d->display_list) == frame) {
        fifo_pop_head(&d->display_list);
        d->last_show_time = shown_at;
        d->frame_cost = d->dither_delay + d->show_delay;
        unlink_frame(z, frame);
    }
    unlock(z, &d->dt_list_mutex, LIST_MUTEX);
}

int disp_create_window(Z *z)
{
    if (z->dither_type == 0 || !z->sequence_already_initialized) {
        TRACE(z, "disp: debug: exiting disp_create_window, z->dither_type = %d, z->sequence_already_initialized = %d",
              int(z->dither_type), int(z->sequence_already_initialized));
        return 0;
    }
    disp *d = z->disp;
    d->geometry[0] = z->horizontal_size;
    d->geometry[1] = z->vertical_size;
    d->geometry[2] = z->padded_width;
    d->geometry[3] = z->padded_height;
    return 0;
}

int disp_destroy_window(Z *)
{
    return 0;
}

int disp_set_pel_aspect_ratio(Z *z, double ratio)
{
    z->disp->pel_aspect = ratio;
    return 0;
}
