// Display services: frame pool, display list, frame on screen and display-time estimate; the
// display thread that shows the list at the frames' display times and runs every operation of
// the output handler through one command slot; the registry of output handlers (the built-in
// X11 handler and linked plug-ins) and the operations that forward to the current one.
#include "display/disp_ipl.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "display/color.h"
#include "display/display.h"
#include "display/dith.h"
#include "display/voh_x.h"
#include "player/command_wait.h"
#include "player/notify.h"
#include "runtime/portable.h"
#include "runtime/xtime.h"

voh_register_fn disp_builtin_voh_register = VOH_register_x;

namespace {

#define TRACE(z, ...) MSG_LOG(&(z)->msg, MSG_XLIB, MSG_LEVEL_PLAIN, __VA_ARGS__)
#define TRACE_SYNC(z, ...) MSG_LOG(&(z)->msg, MSG_SYNC, MSG_LEVEL_PLAIN, __VA_ARGS__)
#define DISP_ERROR(z, status, ...) \
    MSG_LOG_STATUS(&(z)->msg, MSG_ERRORS | MSG_XLIB, MSG_LEVEL_ERROR, (status), __VA_ARGS__)

// Numbers that identify the locks and conditions in the traces.
constexpr unsigned LIST_MUTEX = 1, FD_MUTEX = 2;
constexpr unsigned LIST_COND = 1, FREE_COND = 2, COM_COND = 3, DRAIN_COND = 4;

constexpr int32_t NO_REQUEST = -1;

// Set on the display thread that disp_init started.
thread_local bool On_display_thread = false;

// ---------------------------------------------------------------------------
// Locks, traced

void trace_lock(Z *z, pthread_mutex_t *m, unsigned id)
{
    TRACE(z, "disp: locking Mutex %u", id);
    if (int st = pthread_mutex_lock(m); st != 0) {
        printf("xthread_mutex_lock returned %d\n", st);
        SK_INTERNAL_ERROR();
    }
    TRACE(z, "disp: Mutex %u locked", id);
}

void trace_unlock(Z *z, pthread_mutex_t *m, unsigned id)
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

// Waits at most the given seconds; false when the time ran out. The conditions run on the
// monotonic clock, so a change of the time of day neither ends nor stretches the wait.
bool timed_wait(Z *z, pthread_cond_t *c, unsigned cid, pthread_mutex_t *m, unsigned mid, const timespec &deadline)
{
    TRACE(z, "disp: unlocking Mutex %u, waiting for condition %u", mid, cid);
    int st = pthread_cond_timedwait(c, m, &deadline);
    if (st != 0 && st != ETIMEDOUT)
        SK_INTERNAL_ERROR();
    TRACE(z, "disp: condition %u signaled, Mutex %u relocked", cid, mid);
    return st == 0;
}

// The monotonic time s seconds from now.
timespec deadline_after(double s)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    auto ns = int64_t(s * 1e9) + t.tv_nsec;
    t.tv_sec += time_t(ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    return t;
}

// How often a wait of the main thread looks at the termination flag.
constexpr double TERMINATION_CHECK = 0.05;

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

// One of the display services' mutexes as a BasicLockable, locked and unlocked with the trace
// lines above.
struct traced_mutex {
    Z *z;
    pthread_mutex_t *m;
    unsigned id;
    void lock() { trace_lock(z, m, id); }
    void unlock() { trace_unlock(z, m, id); }
};

traced_mutex list_mutex(Z *z)
{
    return {z, &z->disp->dt_list_mutex, LIST_MUTEX};
}

traced_mutex fd_mutex(Z *z)
{
    return {z, &z->disp->fd_mutex, FD_MUTEX};
}

// Holds a traced mutex for the rest of the scope, when take is set; held.unlock() and
// held.lock() give it up and take it again inside the scope.
struct disp_guard {
    traced_mutex mutex;
    std::unique_lock<traced_mutex> held;
    explicit disp_guard(traced_mutex m, bool take = true) : mutex(m), held(mutex, std::defer_lock)
    {
        if (take)
            held.lock();
    }
    disp_guard(const disp_guard &) = delete;
    disp_guard &operator=(const disp_guard &) = delete;
};

// suspended is written under dt_list_mutex and read by the display thread while it shows.
bool is_suspended(disp *d)
{
    return std::atomic_ref<uint32_t>(d->suspended).load(std::memory_order_relaxed) != 0;
}

void set_suspended(disp *d, uint32_t v)
{
    std::atomic_ref<uint32_t>(d->suspended).store(v, std::memory_order_relaxed);
}

void set_fd(Z *z, int32_t fd)
{
    disp *d = z->disp;
    TRACE(z, "disp: disp_set_fd %d", int(fd));
    disp_guard guard(fd_mutex(z));
    d->fd = fd;
}

// ---------------------------------------------------------------------------
// Frame references and the display list

unsigned frame_number(const disp *d, const yuv_image *f)
{
    return unsigned(f - d->frames);
}

// Drops one reference with the list lock already held (or not needed). A caller that passes
// freed signals dt_free_cond itself when it is set, after giving up the lock: the waiter it
// wakes then does not block on the lock at once.
uint32_t unlink_frame(Z *z, yuv_image *f, bool *freed = nullptr)
{
    disp *d = z->disp;
    if (f->refs == 0)
        SK_INTERNAL_ERROR();
    TRACE(z, "disp: frame %u: unlinking (refs %u -> %u)", frame_number(d, f), f->refs, f->refs - 1);
    if (--f->refs == 0) {
        // The frame freed last is handed out first: its buffer is the one most likely still in
        // the caches, which the decoder's writes then hit instead of memory.
        fifo_push_head(&d->free_list, f);
        TRACE(z, "disp: frame %u: adding free frame (free_count = %u)", frame_number(d, f), d->free_list.count);
        if (threaded(z)) {
            TRACE(z, "disp: signaling dt_free_cond (free_count = %u)", d->free_list.count);
            if (freed)
                *freed = true;
            else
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
        disp_guard guard(list_mutex(z), take_lock);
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
    }
    TRACE(z, "disp: display flushed");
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

// ---------------------------------------------------------------------------
// Handler calls. A slot a handler left null does nothing (and fails where a status is due).

voh_handler *current(Z *z)
{
    return z->disp->current_handler;
}

// The current handler when it has an instance.
voh_handler *current_instance(Z *z)
{
    return z->disp->xinfo ? z->disp->current_handler : nullptr;
}

void handler_image_free(Z *z, voh_handler *h)
{
    if (h->api.VOH_dithered_image_free)
        h->api.VOH_dithered_image_free(z->disp->xinfo);
    z->disp->voh_dithered_image.array = nullptr;
}

void handler_window_destroy(Z *z, voh_handler *h)
{
    if (h->api.VOH_window_destroy)
        h->api.VOH_window_destroy(z->disp->xinfo);
}

// VOH_init of an entry; 0 with a non-null instance, else the status (-1 for a null instance).
int init_instance(Z *z, voh_handler *h, void *data, uint32_t size)
{
    void *instance = nullptr;
    int st = h->api.VOH_init ? h->api.VOH_init(&h->services, &z->disp->voh_dithered_image, data, size, &instance)
                             : -1;
    if (st == 0 && !instance)
        st = -1;
    if (st != 0) {
        DISP_ERROR(z, st, "disp: cannot init display services for voh handler %d", int(h->services.id));
        return st;
    }
    h->xinfo = instance;
    return 0;
}

// ---------------------------------------------------------------------------
// Dither and show one frame

// Whether a pending command throws the frames away: the sleep for the frame's time ends.
bool discarding_command(const disp *d)
{
    return d->command == DT_COM_FLUSH || d->command == DT_COM_EXIT;
}

// Sleeps until a frame's time. The display thread sleeps on its list condition, so that a flush
// or an exit ends the sleep at once; the caller without display thread (the main thread) stops
// sleeping on a termination signal.
void sleep_seconds(Z *z, double s)
{
    // A display time far ahead (a broken time stamp) must not hold the thread for ever.
    constexpr double LONGEST = 60.0;
    if (!(s > 0))
        return;
    if (s > LONGEST)
        s = LONGEST;
    disp *d = z->disp;
    if (threaded(z)) {
        const timespec deadline = deadline_after(s);
        disp_guard guard(list_mutex(z));
        while (!discarding_command(d) &&
               timed_wait(z, &d->dt_list_cond, LIST_COND, &d->dt_list_mutex, LIST_MUTEX, deadline)) {
        }
        return;
    }
    const int wake[] = {termination_fd(z)};
    xtime_sleep(s, wake, 1);
}

// Where the picture's pels go in the image the handler lent, by the rotation.
void place_picture(voh_dithered_image *im, uint8_t *array, uint32_t rotation)
{
    const auto ps = int32_t(im->pel_stride), ls = int32_t(im->line_stride);
    const uint32_t w = im->image_width, h = im->image_height;
    if (!array || w == 0 || h == 0) {
        im->array = nullptr;
        return;
    }
    const ptrdiff_t right = ptrdiff_t(w - 1) * ps, bottom = ptrdiff_t(h - 1) * ls;
    switch (rotation) {
    case DISP_ROTATE_CLOCKWISE:
        im->array = array + right;
        im->pel_step = ls;
        im->line_step = -ps;
        im->rot_width = h;
        im->rot_height = w;
        break;
    case DISP_ROTATE_COUNTERCLOCKWISE:
        im->array = array + bottom;
        im->pel_step = -ls;
        im->line_step = ps;
        im->rot_width = h;
        im->rot_height = w;
        break;
    case DISP_ROTATE_HALF:
        im->array = array + right + bottom;
        im->pel_step = -ps;
        im->line_step = -ls;
        im->rot_width = w;
        im->rot_height = h;
        break;
    default:
        im->array = array;
        im->pel_step = ps;
        im->line_step = ls;
        im->rot_width = w;
        im->rot_height = h;
        break;
    }
}

// Sleeps until target, shortened by the last oversleep; returns the time of day after it, or
// now when no sleep was due. what names the reason in the trace.
double sleep_until(Z *z, double target, double now, const char *what)
{
    disp *d = z->disp;
    if (target - now <= d->oversleep)
        return now;
    TRACE_SYNC(z, "sleeping %6.4f sec to avoid %s frame early", target - now - d->oversleep, what);
    sleep_seconds(z, target - now - d->oversleep);
    double t = xtime_now();
    d->oversleep = t > target ? t - target : 0;
    return t;
}

int handle_events(Z *z, uint32_t expect);

void dither_and_show_frame(Z *z, yuv_image *frame)
{
    disp *d = z->disp;
    double t0 = xtime_now();
    voh_handler *h = current(z);
    if (!h || !h->window_created) {
        // Nothing to show (display mode 0): the display thread still keeps each picture's
        // time, as the caller without display thread does, so that playback keeps its pace.
        if (h && threaded(z) && frame->display_time != 0)
            sleep_until(z, frame->display_time, t0, "showing");
        return;
    }
    voh_dithered_image *im = &d->voh_dithered_image;
    im->source = frame;
    im->region_left = im->region_top = 0;
    // The window was made for this picture size (it is destroyed whenever the size changes).
    im->width = d->geometry[0];
    im->height = d->geometry[1];
    const bool suspended = is_suspended(d);
    uint8_t *array = nullptr;
    int r = 1;
    if (!suspended) {
        im->x0 = im->y0 = 0;
        TRACE(z, "disp: calling VOH_dithered_image_lock");
        if (d->xinfo && h->api.VOH_dithered_image_lock)
            r = h->api.VOH_dithered_image_lock(d->xinfo, &array, &im->region_left, &im->region_top, &im->width,
                                               &im->height, &im->x0, &im->y0);
    }
    place_picture(im, array, h->rotation);

    if (!im->array) {
        TRACE(z, "disp: voh_dithered_image.array == NULL after VOH_dithered_image_lock, will not dither image");
    } else {
        if (frame->display_time != 0 && r == 0) {
            double target = frame->display_time - 2 * d->dither_delay;
            if (target > t0)
                TRACE_SYNC(z, "sleeping %6.4f sec to avoid dithering frame early", target - t0);
            t0 = sleep_until(z, target, t0, "showing");
        }
        dith_class_do_frame(z, z->dither_type, frame, im);
    }
    double t1 = xtime_now();
    d->dither_delay = jit_register_value(&d->dither_delay_jit, t1 - t0);

    if (r == 0) {
        d->show_delay = 0;
        if (d->xinfo && h->api.VOH_dithered_image_unlock) {
            TRACE(z, "disp: calling VOH_dithered_image_unlock");
            h->api.VOH_dithered_image_unlock(d->xinfo);
        }
        return;
    }
    if (!threaded(z)) {
        handle_events(z, 0);
    } else if (frame->display_time != 0) {
        double p = d->shown_frame_period;
        double target = frame->display_time - 0.5 * p;
        if (d->show_delay > p)
            target -= d->show_delay - p;
        if (target > t1)
            TRACE_SYNC(z, "sleeping %6.4f sec to avoid showing frame early", target - t0);
        t1 = sleep_until(z, target, t1, "showing");
    }
    TRACE_SYNC(z,
               "displaying %c-frame with temporal_reference = %d, dither_delay = %6.4f, time before displaying = "
               "%6.4f",
               picture_type_letter(frame->picture_info.type), int(frame->picture_info.temporal_reference),
               d->dither_delay, t1);
    // The handler may have been deselected by the event handling above.
    h = current_instance(z);
    if (h && !suspended && h->api.VOH_dithered_image_unlock) {
        TRACE(z, "disp: calling VOH_dithered_image_unlock, unlocking and showing dithered image");
        h->api.VOH_dithered_image_unlock(d->xinfo);
    }
    double s = xtime_now() - t1;
    d->show_delay = s < 0 ? 0 : s;
}

// ---------------------------------------------------------------------------
// The work of the display-thread commands (on the display thread, or in the caller without it)

void com_destroy_window(Z *z)
{
    voh_handler *h = current_instance(z);
    if (!h || !h->window_created)
        return;
    flush_display_queue(z, true, true);
    dith_class_free(z, z->dither_type);
    TRACE(z, "disp: calling VOH_dithered_image_free");
    handler_image_free(z, h);
    TRACE(z, "disp: calling VOH_window_destroy");
    handler_window_destroy(z, h);
    h->window_created = 0;
    set_fd(z, -1);
}

int com_create_window(Z *z)
{
    disp *d = z->disp;
    TRACE(z, "disp: creating window");
    voh_handler *h = current_instance(z);
    if (!h || !h->api.VOH_window_create || !h->api.VOH_dithered_image_alloc) {
        DISP_ERROR(z, -1, "disp: couldn't create window for selected dither type");
        return -1;
    }
    d->geometry[0] = z->horizontal_size;
    d->geometry[1] = z->vertical_size;
    d->geometry[2] = z->padded_width;
    d->geometry[3] = z->padded_height;
    // Asked again for the window it has, a handler may answer without the descriptor: the
    // connection the main thread watches for the window's events stays.
    int32_t fd = h->window_created ? disp_get_fd(z) : -1;
    int st = h->api.VOH_window_create(d->xinfo, z->dither_type, d->geometry, h->existing_window, &d->pel_aspect,
                                      VOH_FLAG_PEL_ASPECT_VALID, &fd);
    if (st != 0) {
        DISP_ERROR(z, st, "disp: couldn't create window for selected dither type");
        handler_image_free(z, h);
        h->window_created = 0;
        return st;
    }
    set_fd(z, fd);
    voh_dithered_image *im = &d->voh_dithered_image;
    st = h->api.VOH_dithered_image_alloc(d->xinfo, &im->bytes_per_pel, &im->pel_stride, &im->line_stride,
                                         &im->image_width, &im->image_height);
    if (st != 0) {
        DISP_ERROR(z, st, "disp: cannot allocate dithered image");
        handler_window_destroy(z, h);
        set_fd(z, -1);
        h->window_created = 0;
        return st;
    }
    st = dith_class_init(z, z->dither_type, im->zoom != 0, im->bytes_per_pel);
    if (st != 0) {
        DISP_ERROR(z, st, "disp: cannot initialize dither class");
        handler_image_free(z, h);
        handler_window_destroy(z, h);
        set_fd(z, -1);
        h->window_created = 0;
        return st;
    }
    jit_reset(&d->dither_delay_jit);
    h->window_created = 1;
    TRACE(z, "disp: window created");
    return 0;
}

void com_dither_free(Z *z)
{
    voh_handler *h = current_instance(z);
    if (!h || !h->window_created)
        return;
    flush_display_queue(z, true, true);
    dith_class_free(z, z->dither_type);
}

int com_dither_init(Z *z)
{
    voh_handler *h = current_instance(z);
    if (!h || !h->window_created)
        return 0;
    const voh_dithered_image &im = z->disp->voh_dithered_image;
    return dith_class_init(z, z->dither_type, im.zoom != 0, im.bytes_per_pel);
}

int com_resolve_dither(Z *z, uint32_t window, int32_t *allowed, uint32_t *preferred)
{
    voh_handler *h = current_instance(z);
    if (!h || !h->api.VOH_resolve_dither) {
        TRACE(z, "disp: cannot call VOH_resolve_dither: disp->xinfo == NULL");
        return 0;
    }
    return h->api.VOH_resolve_dither(z->disp->xinfo, window, allowed, preferred);
}

void com_set_pel_aspect(Z *z, double aspect)
{
    disp *d = z->disp;
    d->pel_aspect = aspect;
    voh_handler *h = current_instance(z);
    if (h && h->window_created && h->api.VOH_set_control)
        h->api.VOH_set_control(d->xinfo, &d->pel_aspect, VOH_FLAG_PEL_ASPECT_VALID);
}

int com_set_rotation(Z *z, uint32_t rotation)
{
    voh_handler *h = current(z);
    if (!h || rotation > DISP_ROTATE_HALF)
        return -1;
    h->rotation = rotation;
    return 0;
}

// Makes an entry current (null: none), initialising its instance when it has none.
int com_select_voh_handler(Z *z, voh_handler *h)
{
    disp *d = z->disp;
    if (d->xinfo) {
        com_destroy_window(z);
        d->xinfo = nullptr;
    }
    d->current_handler = h;
    if (!h)
        return 0;
    if (!h->xinfo) {
        if (int st = init_instance(z, h, nullptr, 0); st != 0) {
            d->current_handler = nullptr;
            return st;
        }
    }
    d->xinfo = h->xinfo;
    return 0;
}

int com_init_voh_handler(Z *z, voh_handler *h, void *data, uint32_t size)
{
    if (h->xinfo)
        return 0;
    TRACE(z, "disp: initializing display services for voh handler %d, ptr = %p, size = %u", int(h->services.id),
          data, size);
    return init_instance(z, h, data, size);
}

// Frees an entry's instance; a current entry is deselected first, so no freed instance stays current.
void com_free_voh_handler(Z *z, voh_handler *h)
{
    if (z->disp->current_handler == h)
        com_select_voh_handler(z, nullptr);
    if (h->xinfo) {
        TRACE(z, "disp: calling VOH_free for voh handler %d", int(h->services.id));
        if (h->api.VOH_free)
            h->api.VOH_free(h->xinfo);
        h->xinfo = nullptr;
    }
}

int com_voh_cntl(Z *z, voh_handler *h, void *message, uint32_t size)
{
    if (!h || !h->xinfo || !h->api.VOH_cntl)
        return SK_ERR_INVALID_PARAMETERS;
    return h->api.VOH_cntl(h->xinfo, message, size, z);
}

// The handler's pending window events. Handlers re-show the picture from inside their event
// handling; without display thread that show must not run the event handling again inside it.
int handle_events(Z *z, uint32_t expect)
{
    disp *d = z->disp;
    voh_handler *h = current_instance(z);
    if (!h || !h->api.VOH_read_and_handle_all_pending_events || d->in_events)
        return 0;
    TRACE(z, "disp: disp_com_read_and_handle_all_pending_events");
    d->in_events = 1;
    int n = h->api.VOH_read_and_handle_all_pending_events(d->xinfo, expect);
    d->in_events = 0;
    return n;
}

// The frame on screen dithered and shown again in this thread: with a display thread, the one
// that owns the handler, holding the list for the whole show.
void refresh_here(Z *z)
{
    disp *d = z->disp;
    if (!threaded(z)) {
        if (d->current_frame && d->current_frame->decoded)
            dither_and_show_frame(z, d->current_frame);
        return;
    }
    if (yuv_image *f = disp_lock_displayed_image_source(z)) {
        // Shown at once; the frame may also be queued again, and keeps its time for that showing.
        const double queued_time = f->display_time;
        f->display_time = 0;
        dither_and_show_frame(z, f);
        f->display_time = queued_time;
        disp_unlock_displayed_image_source(z);
    }
}

int unlink_voh_handler(Z *z, voh_handler *h)
{
    TRACE(z, "disp: disp_unlink_voh_handler()...");
    if (!h->dl_handle) {
        TRACE(z, "disp: disp_unlink_voh_handler() failed: NULL voh handle");
        return SK_ERR_INVALID_PARAMETERS;
    }
    TRACE(z, "disp: dlclose()...");
    const char *error = "";
    if (int st = dl_close(h->dl_handle, &error); st != 0) {
        DISP_ERROR(z, st, "disp: dl_close() failed: %s", error);
        return st;
    }
    h->dl_handle = nullptr;
    TRACE(z, "disp: dlclose() succeeded");
    TRACE(z, "disp: disp_unlink_voh_handler() succeeded");
    return 0;
}

void delete_voh_handler(Z *z, voh_handler *h)
{
    if (z->disp->current_handler == h)
        com_select_voh_handler(z, nullptr);
    if (h->xinfo) {
        com_free_voh_handler(z, h);
        TRACE(z, "disp: disp_com_free_voh_handler_internal returns");
    }
    if (h->dl_handle) {
        TRACE(z, "disp: handler %d: unlinking plugin", int(h->services.id));
        unlink_voh_handler(z, h);
        TRACE(z, "disp: handler %d: plugin is unlinked", int(h->services.id));
    }
    memset(static_cast<void *>(h), 0, sizeof *h);
    free(h);
}

void destroy_locks(disp *d)
{
    pthread_mutex_destroy(&d->dt_list_mutex);
    pthread_mutex_destroy(&d->fd_mutex);
    pthread_cond_destroy(&d->dt_list_cond);
    pthread_cond_destroy(&d->dt_free_cond);
    pthread_cond_destroy(&d->dt_com_cond);
    pthread_cond_destroy(&d->drain_cond);
}

// Deletes the handlers (their windows and instances go with them) and frees the record and
// its pool.
void release_record(Z *z)
{
    disp *d = z->disp;
    while (auto *h = static_cast<voh_handler *>(fifo_head(&d->handlers))) {
        fifo_pop_head(&d->handlers);
        delete_voh_handler(z, h);
    }
    // The pool goes with the record (a stream's close has usually released it already).
    for (yuv_image &f : d->frames)
        yuv_image_free(&f);
    destroy_locks(d);
    jit_free(&d->dither_delay_jit);
    memset(static_cast<void *>(d), 0, sizeof *d);
    free(d);
    z->disp = nullptr;
    TRACE(z, "disp: releasing disp memory");
}

double double_arg(const dt_word *a)
{
    static_assert(sizeof(double) <= 2 * sizeof(dt_word), "an f64 fits the first two argument words");
    double v;
    memcpy(&v, a, sizeof v);
    return v;
}

template <class T> T *pointer_arg(dt_word w)
{
    return reinterpret_cast<T *>(w);
}

// One command's work; the exit command does not return.
int do_work(Z *z, uint32_t command, const dt_word *a)
{
    switch (command) {
    case DT_COM_SYNC: return 0;
    case DT_COM_CREATE_WINDOW: return com_create_window(z);
    case DT_COM_DITHER_FREE: com_dither_free(z); return 0;
    case DT_COM_DITHER_INIT: return com_dither_init(z);
    case DT_COM_DESTROY_WINDOW: com_destroy_window(z); return 0;
    case DT_COM_RESOLVE_DITHER:
        return com_resolve_dither(z, uint32_t(a[0]), pointer_arg<int32_t>(a[1]), pointer_arg<uint32_t>(a[2]));
    case DT_COM_SET_PEL_ASPECT: com_set_pel_aspect(z, double_arg(a)); return 0;
    case DT_COM_SET_ROTATION: return com_set_rotation(z, uint32_t(a[0]));
    case DT_COM_REFRESH: refresh_here(z); return 0;
    case DT_COM_INIT_VOH_HANDLER:
        return com_init_voh_handler(z, pointer_arg<voh_handler>(a[0]), pointer_arg<void>(a[1]), uint32_t(a[2]));
    case DT_COM_FREE_VOH_HANDLER: com_free_voh_handler(z, pointer_arg<voh_handler>(a[0])); return 0;
    case DT_COM_SELECT_VOH_HANDLER: return com_select_voh_handler(z, pointer_arg<voh_handler>(a[0]));
    case DT_COM_VOH_CNTL:
        return com_voh_cntl(z, pointer_arg<voh_handler>(a[0]), pointer_arg<void>(a[1]), uint32_t(a[2]));
    case DT_COM_HANDLE_EVENTS: return handle_events(z, uint32_t(a[0]));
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

// Runs a command and returns its status: through the display thread (posted, then the
// synchronising command), or in the caller without it.
int run(Z *z, uint32_t command, const dt_word *args = nullptr)
{
    if (!threaded(z))
        return do_work(z, command, args);
    disp_set_command(z, command, args);
    return disp_set_command(z, DT_COM_SYNC);
}

// Hands a command over without waiting for it (in the caller without display thread).
void post(Z *z, uint32_t command, const dt_word *args = nullptr)
{
    if (threaded(z))
        disp_set_command(z, command, args);
    else
        do_work(z, command, args);
}

// Flushes the display list including the frame on screen and resets the dither estimate; with
// a display thread the thread does it, unless nothing is queued or on screen (then it is idle).
void flush_all(Z *z)
{
    disp *d = z->disp;
    if (threaded(z)) {
        bool busy;
        {
            disp_guard guard(list_mutex(z));
            busy = d->current_frame || !fifo_empty(&d->display_list);
        }
        if (busy) {
            run(z, DT_COM_FLUSH);
            return;
        }
    } else {
        flush_display_queue(z, true, false);
    }
    jit_reset(&d->dither_delay_jit);
}

// One iteration of the display thread: the next frame shown at its time, then window events.
void display_next_frame(Z *z)
{
    yuv_image *f = disp_next_frame(z);
    dither_and_show_frame(z, f);
    disp_frame_shown(z, f, xtime_now());
    handle_events(z, 0);
}

void *thread_main(void *arg)
{
    Z *z = static_cast<Z *>(arg);
    On_display_thread = true;
    MSG_LOG(&z->msg, MSG_GENERAL | MSG_XLIB, MSG_LEVEL_PLAIN, "disp: display thread starting");
    auto id = uint32_t(gettid());
    a2g_send_custom(z, SKPLAY_NOTIFY_DISPLAY_THREAD, &id, sizeof id);
    // The same context for every thread: only a different one is written.
    if (My_z != z)
        My_z = z;
    for (;;)
        display_next_frame(z);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Services handed to each handler

extern "C" int services_dither_init(display_services *s)
{
    Z *z = s->z;
    const voh_dithered_image &im = z->disp->voh_dithered_image;
    return dith_class_init(z, z->dither_type, im.zoom != 0, im.bytes_per_pel);
}

extern "C" void services_dither_free(display_services *s)
{
    dith_class_free(s->z, s->z->dither_type);
}

extern "C" int services_get_clut(display_services *s, uint32_t n, uint8_t *rgb)
{
    return dith_class_get_clut(s->z, s->z->dither_type, n, rgb);
}

extern "C" void services_refresh(display_services *s)
{
    refresh_here(s->z);
}

extern "C" uint32_t services_get_reserved(display_services *)
{
    return 0;
}

// A new entry with its services filled; null when memory is short.
voh_handler *make_entry(Z *z, uint32_t id)
{
    auto *h = static_cast<voh_handler *>(calloc(1, sizeof(voh_handler)));
    if (!h)
        return nullptr;
    display_services &s = h->services;
    s.msg = &z->msg;
    s.z = z;
    s.id = id;
    s.feedback = voh_feedback_routine;
    s.dither_init = services_dither_init;
    s.dither_free = services_dither_free;
    s.get_clut = services_get_clut;
    s.refresh = services_refresh;
    s.get_reserved = services_get_reserved;
    return h;
}

// Fills the entry's operations through reg; false when the handler answers another version.
bool register_entry(Z *z, voh_handler *h, voh_register_fn reg)
{
    uint32_t version = reg(&h->api, VOH_API_VERSION);
    if (version == VOH_API_VERSION)
        return true;
    DISP_ERROR(z, -1, "disp: VOH register failed (expecting API version %d, got %d)", int(VOH_API_VERSION),
               int(version));
    return false;
}

// A control message for the built-in handler.
voh_cntl_message x11_message(uint32_t code)
{
    voh_cntl_message m;
    memset(&m, 0, sizeof m);
    m.handler_id = VOH_ID_X11;
    m.code = code;
    return m;
}

int send_x11_text(Z *z, uint32_t code, const char *text)
{
    voh_cntl_message m = x11_message(code);
    if (text)
        strncpy(m.payload.text, text, sizeof m.payload.text - 1);
    return disp_voh_handler_cntl(z, VOH_ID_X11, &m, sizeof m);
}

// The record, its lists, estimator and locks (in both modes); no handler, no thread.
int create_record(Z *z)
{
    TRACE(z, "disp: initializing display");
    auto *d = static_cast<disp *>(calloc(1, sizeof(disp)));
    if (!d) {
        DISP_ERROR(z, SK_ERR_NO_MEMORY, "disp: cannot allocate disp");
        return SK_ERR_NO_MEMORY;
    }
    if (int st = jit_init(&d->dither_delay_jit, 20, 0.2); st != 0) {
        DISP_ERROR(z, st, "disp: cannot init dither_delay_jit");
        free(d);
        return st;
    }
    d->pel_aspect = 1.0;
    d->current_handler = nullptr;
    d->xinfo = nullptr;
    d->fd = -1;
    d->requested_handler = NO_REQUEST;
    fifo_init(&d->display_list);
    fifo_init(&d->free_list);
    fifo_init(&d->handlers);
    pthread_mutex_init(&d->dt_list_mutex, nullptr);
    pthread_mutex_init(&d->fd_mutex, nullptr);
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    for (pthread_cond_t *c : {&d->dt_list_cond, &d->dt_free_cond, &d->dt_com_cond, &d->drain_cond})
        pthread_cond_init(c, &monotonic);
    pthread_condattr_destroy(&monotonic);
    z->disp = d;
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Creation and release

int disp_init_without_output(Z *z)
{
    if (z->disp)
        return 0;
    int st = create_record(z);
    if (st == 0 && !threaded(z))
        TRACE(z, "disp: not using display thread");
    return st;
}

int disp_init(Z *z)
{
    if (z->disp)
        return 0;
    if (int st = create_record(z); st != 0)
        return st;
    if (int st = disp_install_voh_handler(z, disp_builtin_voh_register, VOH_ID_X11); st != 0) {
        DISP_ERROR(z, st, "disp: cannot install X handler");
        MSG_FATAL_STATUS(&z->msg, st, "disp: cannot install default VOH handlers");
        exit(1);
    }
    if (threaded(z)) {
        TRACE(z, "disp: starting display thread");
        if (int st = disp_start_display_thread(z); st != 0) {
            DISP_ERROR(z, st, "disp: cannot start display thread");
            release_record(z);
            return st;
        }
    } else {
        TRACE(z, "disp: not using display thread");
    }
    int st = disp_select_voh_handler_from_id(z, VOH_ID_X11);
    if (!z->disp->current_handler) {
        MSG_FATAL_STATUS(&z->msg, st, "disp: cannot select default VOH handler");
        exit(1);
    }
    if (!z->disp->xinfo) {
        MSG_FATAL_STATUS(&z->msg, st, "disp: VOH handler selected but disp->xinfo == NULL");
        exit(1);
    }
    TRACE(z, "disp: VOH handler selected");
    return 0;
}

int disp_free(Z *z)
{
    disp *d = z->disp;
    if (!d)
        return 0;
    if (threaded(z)) {
        // The display thread deletes the handlers, releases the record and ends; one that
        // disp_init started is waited for, so nothing is freed under it afterwards.
        const bool own = d->own_thread != 0;
        const pthread_t thread = d->thread;
        disp_set_command(z, DT_COM_EXIT);
        if (own)
            pthread_join(thread, nullptr);
        return 0;
    }
    flush_display_queue(z, true, false);
    release_record(z);
    return 0;
}

// ---------------------------------------------------------------------------
// Frame pool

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
    disp_guard guard(list_mutex(z), threaded(z));
    if (threaded(z)) {
        while (fifo_empty(&d->free_list)) {
            // A termination signal must not wait for the display thread to give a frame back.
            if (z->must_terminate)
                return nullptr;
            TRACE(z, "disp: stopped (no free frame, free_count = %u)", d->free_list.count);
            timed_wait(z, &d->dt_free_cond, FREE_COND, &d->dt_list_mutex, LIST_MUTEX,
                       deadline_after(TERMINATION_CHECK));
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
    disp_guard guard(list_mutex(z), threaded(z));
    return unlink_frame(z, frame);
}

yuv_image *disp_lock_displayed_image_source(Z *z)
{
    disp *d = z->disp;
    if (!threaded(z))
        return d->current_frame;
    // Hand-paired on purpose: the lock stays held across the caller's use of the frame.
    trace_lock(z, &d->dt_list_mutex, LIST_MUTEX);
    yuv_image *f = d->current_frame;
    if (!f)
        trace_unlock(z, &d->dt_list_mutex, LIST_MUTEX);
    return f;
}

void disp_unlock_displayed_image_source(Z *z)
{
    if (threaded(z))
        trace_unlock(z, &z->disp->dt_list_mutex, LIST_MUTEX);
}

void disp_drain(Z *z)
{
    disp_guard guard(list_mutex(z));
    wait_drained(z);
}

void disp_suspend(Z *z)
{
    disp *d = z->disp;
    disp_guard guard(list_mutex(z));
    if (!d->suspended) {
        set_suspended(d, 1);
        wait_drained(z);
    }
}

void disp_resume(Z *z)
{
    disp_guard guard(list_mutex(z));
    set_suspended(z->disp, 0);
}

double disp_get_estimated_display_time(Z *z, double now, double earliest, double *cost, double start)
{
    disp *d = z->disp;
    if (!threaded(z)) {
        *cost = d->frame_cost;
        return now + d->frame_cost;
    }
    double c, t;
    uint32_t n;
    {
        disp_guard guard(list_mutex(z));
        c = d->frame_cost;
        n = d->display_list.count;
        t = d->last_show_time;
    }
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
    disp_guard guard(fd_mutex(z));
    return z->disp->fd;
}

// ---------------------------------------------------------------------------
// Display thread

int disp_start_display_thread(Z *z)
{
    disp *d = z->disp;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    TRACE(z, "disp: starting display thread");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    // Joinable: disp_free waits for the thread's end before anything it uses is freed.
    int st = pthread_create(&d->thread, &attr, thread_main, z);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (st != 0) {
        DISP_ERROR(z, st, "disp: cannot start display thread");
        return st;
    }
    d->own_thread = 1;
    return 0;
}

int disp_set_command(Z *z, uint32_t command, const dt_word *args)
{
    disp *d = z->disp;
    // Waiting for itself would never end.
    if (!threaded(z) || On_display_thread)
        SK_INTERNAL_ERROR();
    disp_guard guard(list_mutex(z));
    while (d->command) {
        TRACE(z, "disp: disp_set_command: command %u still pending, waiting to set command %u", d->command, command);
        TRACE(z, "disp: disp_set_command: waiting for dt_com_cond (%u)", COM_COND);
        wait(z, &d->dt_com_cond, COM_COND, &d->dt_list_mutex, LIST_MUTEX);
        TRACE(z, "disp: disp_set_command: dt_com_cond (%u) signaled", COM_COND);
    }
    int status = d->command_status;
    d->command = command;
    if (args)
        memcpy(d->command_args, args, sizeof d->command_args);
    TRACE(z, "disp: disp_set_command: new command %u set, signaling dt_list_cond", command);
    signal(z, &d->dt_list_cond, LIST_COND);
    return status;
}

namespace {

// A frame that the current handler has no window to show in, that is due (the display thread
// keeps a frame to its time) and that nothing queued or pending precedes, passes through in the
// caller with the list lock held: it becomes the frame on screen and counts as shown at once, as
// the display thread would do it, without waking the thread for nothing (display mode 0 without
// sync decodes thousands of pictures a second). The handler is not called; its window events
// are served when its connection has some.
bool show_without_window(Z *z, yuv_image *frame, double display_time)
{
    disp *d = z->disp;
    voh_handler *h = current(z);
    if (!h || h->window_created || d->command || d->drain_request || !fifo_empty(&d->display_list))
        return false;
    // The display thread would wait for a frame's time (sleep_until): only one that is due passes.
    if (display_time != 0 && display_time - xtime_now() > d->oversleep)
        return false;
    TRACE(z, "disp: frame %u: no window: shown at once", frame_number(d, frame));
    frame->display_time = display_time;
    if (d->current_frame)
        unlink_frame(z, d->current_frame);
    d->current_frame = frame;
    add_reference(z, frame);
    d->shown_frame_period = d->queued_frame_period = z->frame_period;
    d->last_show_time = xtime_now();
    d->frame_cost = d->dither_delay + d->show_delay;
    return true;
}

} // namespace

void disp_display_yuv_frame(Z *z, yuv_image *frame, double display_time)
{
    disp *d = z->disp;
    if (frame && !frame->decoded) {
        printf("x_display_yuv_frame: yuv frame not decoded: this should not happen!\n");
        return;
    }
    if (!threaded(z)) {
        if (frame) {
            frame->display_time = display_time;
            d->current_frame = frame;
        }
        refresh_here(z);
        return;
    }
    if (!frame) {
        // Only the display thread touches the handler: any other thread hands the show over.
        if (On_display_thread)
            refresh_here(z);
        else
            post(z, DT_COM_REFRESH);
        return;
    }
    disp_guard guard(list_mutex(z));
    // One link per frame: a frame nobody holds, or one still queued, would cut the list.
    if (frame->refs == 0 || frame->next || d->display_list.tail == frame)
        SK_INTERNAL_ERROR();
    if (show_without_window(z, frame, display_time))
        return;
    TRACE(z, "disp: frame %u: adding to display list (list_count = %u)", frame_number(d, frame),
          d->display_list.count);
    add_reference(z, frame);
    // Set under the lock: the frame may be the one on screen, which the display thread redraws.
    frame->display_time = display_time;
    if (fifo_empty(&d->display_list))
        d->last_show_time = xtime_now();
    d->queued_frame_period = z->frame_period;
    fifo_push_tail(&d->display_list, frame);
    TRACE(z, "disp: signaling dt_list_cond (list_count = %u)", d->display_list.count);
    // Only a consumer waiting for work needs the news: one sleeping until a frame's time finds
    // the list when it wakes, and is not woken for nothing once a picture.
    const bool wake = d->consumer_waiting != 0;
    guard.held.unlock();
    if (wake)
        signal(z, &d->dt_list_cond, LIST_COND);
}

void disp_display_yuv_frame_now(Z *z)
{
    if (z->disp)
        post(z, DT_COM_REFRESH);
}

yuv_image *disp_next_frame(Z *z)
{
    disp *d = z->disp;
    TRACE(z, "disp: looking for next frame to display");
    disp_guard guard(list_mutex(z));
    for (;;) {
        if (!d->command && fifo_empty(&d->display_list) && !d->drain_request) {
            TRACE(z,
                  "disp: display thread stopped (no frame to display, list_count = %u), waiting for new command or "
                  "frame",
                  d->display_list.count);
            d->consumer_waiting = 1;
            wait(z, &d->dt_list_cond, LIST_COND, &d->dt_list_mutex, LIST_MUTEX);
            d->consumer_waiting = 0;
            TRACE(z, "disp: display thread restarted");
            TRACE(z, "disp: display thread checking for new command and frame to display (list_count = %u)",
                  d->display_list.count);
        }
        if (d->drain_request && fifo_empty(&d->display_list)) {
            d->drain_request = 0;
            signal(z, &d->drain_cond, DRAIN_COND);
        }
        if (uint32_t command = d->command) {
            dt_word args[3];
            memcpy(args, d->command_args, sizeof args);
            TRACE(z, "disp: dt_do_command: releasing dt_list_mutex and executing command %u", command);
            guard.held.unlock();
            int status = do_work(z, command, args);
            TRACE(z, "disp: dt_do_command: command %u completed, status = %d, aquiring dt_list_mutex", command,
                  status);
            guard.held.lock();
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
    bool freed = false;
    if (d->current_frame) {
        TRACE(z, "disp: frame %u: unlinking currently displayed frame", frame_number(d, d->current_frame));
        unlink_frame(z, d->current_frame, &freed);
    }
    d->current_frame = f;
    TRACE(z, "disp: frame %u: new currently displayed frame: incrementing frame refs (refs %u -> %u)",
          frame_number(d, f), f->refs, f->refs + 1);
    f->refs++;
    d->shown_frame_period = d->queued_frame_period;
    TRACE(z, "disp: frame %u: found next frame to display, popped (list_count = %u)", frame_number(d, f),
          d->display_list.count);
    guard.held.unlock();
    if (freed)
        signal(z, &d->dt_free_cond, FREE_COND);
    return f;
}

void disp_frame_shown(Z *z, yuv_image *frame, double shown_at)
{
    disp *d = z->disp;
    disp_guard guard(list_mutex(z));
    // Only a command run by this same consumer could have flushed the list meanwhile.
    if (fifo_head(&d->display_list) == frame) {
        fifo_pop_head(&d->display_list);
        d->last_show_time = shown_at;
        d->frame_cost = d->dither_delay + d->show_delay;
        unlink_frame(z, frame);
    }
}

// ---------------------------------------------------------------------------
// Registry

int disp_install_voh_handler(Z *z, voh_register_fn reg, uint32_t id)
{
    voh_handler *h = make_entry(z, id);
    if (!h)
        return SK_ERR_NO_MEMORY;
    if (!register_entry(z, h, reg)) {
        free(h);
        return -1;
    }
    fifo_push_head(&z->disp->handlers, h);
    return 0;
}

int disp_link_voh_handler(Z *z, const char *path, uint32_t *id)
{
    if (!path)
        return SK_ERR_INVALID_PARAMETERS;
    disp *d = z->disp;
    const auto n = d->handlers.count;
    voh_handler *h = make_entry(z, n);
    if (!h)
        return SK_ERR_NO_MEMORY;
    TRACE(z, "disp: voh_link(%s)...", path);
    TRACE(z, "disp: dlopen(%s)...", path);
    const char *error = "";
    if (int st = dl_open(path, &h->dl_handle, &error); st != 0) {
        DISP_ERROR(z, st, "disp: dl_open(%s) failed: %s", path, error);
        free(h);
        return st;
    }
    TRACE(z, "disp: dlopen(%s) succeeded", path);
    void *sym = nullptr;
    int st = dl_sym(h->dl_handle, "VOH_register", &sym, &error);
    if (st != 0 || !sym) {
        st = st != 0 ? st : -1;
        DISP_ERROR(z, st, "disp: cannot find symbol VOH_register: %s", error);
    } else if (!register_entry(z, h, reinterpret_cast<voh_register_fn>(sym))) {
        st = -1;
        DISP_ERROR(z, st, "disp: VOH register failed");
    }
    if (st != 0) {
        unlink_voh_handler(z, h);
        free(h);
        return st;
    }
    fifo_push_head(&d->handlers, h);
    if (id)
        *id = n;
    return 0;
}

voh_handler *disp_get_voh_handler_from_id(Z *z, uint32_t id)
{
    for (auto *h = static_cast<voh_handler *>(fifo_head(&z->disp->handlers)); h; h = h->next)
        if (h->services.id == id)
            return h;
    TRACE(z, "disp: disp_get_voh_handler_from_id(): no handler with id %d", int(id));
    return nullptr;
}

int disp_select_voh_handler(Z *z, voh_handler *h)
{
    disp *d = z->disp;
    if (h == d->current_handler)
        return 0;
    set_fd(z, -1);
    const dt_word args[3] = {reinterpret_cast<dt_word>(h), 0, 0};
    if (int st = run(z, DT_COM_SELECT_VOH_HANDLER, args); st != 0)
        return st;
    TRACE(z, "disp: calling resolve_dither");
    resolve_dither(z);
    int st = disp_create_window(z);
    // The picture on screen goes to the new window from the thread that owns the handler.
    if (st == 0)
        disp_display_yuv_frame_now(z);
    return st;
}

int disp_select_voh_handler_from_id(Z *z, uint32_t id)
{
    voh_handler *h = disp_get_voh_handler_from_id(z, id);
    return h ? disp_select_voh_handler(z, h) : SK_ERR_INVALID_PARAMETERS;
}

int disp_init_voh_handler_from_id(Z *z, uint32_t id, void *data, uint32_t size)
{
    voh_handler *h = disp_get_voh_handler_from_id(z, id);
    if (!h)
        return SK_ERR_INVALID_PARAMETERS;
    const dt_word args[3] = {reinterpret_cast<dt_word>(h), reinterpret_cast<dt_word>(data), size};
    return run(z, DT_COM_INIT_VOH_HANDLER, args);
}

int disp_free_voh_handler_from_id(Z *z, uint32_t id)
{
    voh_handler *h = disp_get_voh_handler_from_id(z, id);
    if (!h) {
        DISP_ERROR(z, SK_ERR_INVALID_PARAMETERS, "disp: cannot get VOH handler from handler-id = %d", int(id));
        return SK_ERR_INVALID_PARAMETERS;
    }
    const dt_word args[3] = {reinterpret_cast<dt_word>(h), 0, 0};
    run(z, DT_COM_FREE_VOH_HANDLER, args);
    return 0;
}

int disp_voh_handler_cntl(Z *z, uint32_t id, void *message, uint32_t size)
{
    voh_handler *h = disp_get_voh_handler_from_id(z, id);
    if (!h) {
        TRACE(z, "disp: voh_cntl(): no handler with id %d", int(id));
        return SK_ERR_INVALID_PARAMETERS;
    }
    if (!h->api.VOH_cntl) {
        TRACE(z, "disp: voh_cntl(): handler %d has no VOH_cntl routine", int(id));
        return SK_ERR_INVALID_PARAMETERS;
    }
    const dt_word args[3] = {reinterpret_cast<dt_word>(h), reinterpret_cast<dt_word>(message), size};
    run(z, DT_COM_VOH_CNTL, args);
    return 0;
}

void disp_request_voh_handler(Z *z, int32_t id)
{
    if (z->disp && id >= 0)
        std::atomic_ref<int32_t>(z->disp->requested_handler).store(id, std::memory_order_release);
}

int disp_run_requested_voh_handler(Z *z)
{
    if (!z->disp)
        return 0;
    int32_t id = std::atomic_ref<int32_t>(z->disp->requested_handler).exchange(NO_REQUEST, std::memory_order_acq_rel);
    if (id == NO_REQUEST)
        return 0;
    TRACE(z, "disp: selecting voh handler %d asked for by a feedback", int(id));
    return disp_select_voh_handler_from_id(z, uint32_t(id));
}

// ---------------------------------------------------------------------------
// Operations of the current handler

int disp_create_window(Z *z)
{
    if (z->dither_type == SKPLAY_DITHER_NONE || !z->sequence_already_initialized) {
        TRACE(z, "disp: debug: exiting disp_create_window, z->dither_type = %d, z->sequence_already_initialized = %d",
              int(z->dither_type), int(z->sequence_already_initialized));
        return 0;
    }
    int st = run(z, DT_COM_CREATE_WINDOW);
    if (st == 0) {
        a2g_send_void(z, SKPLAY_NOTIFY_WINDOW_CREATED);
        return 0;
    }
    a2g_send_int(z, SKPLAY_NOTIFY_WINDOW_ERROR, st);
    // Standalone nobody else can give the picture a place: a plug-in that cannot make its
    // screen (fullscreen on an 8-bit display, say) hands the output back to the X11 window.
    voh_handler *h = current(z);
    if (!z->remote && h && h->services.id != VOH_ID_X11) {
        TRACE(z, "disp: handler %d has no window, selecting the X11 handler", int(h->services.id));
        return disp_select_voh_handler_from_id(z, VOH_ID_X11);
    }
    return st;
}

int disp_destroy_window(Z *z)
{
    return z->disp ? run(z, DT_COM_DESTROY_WINDOW) : 0;
}

int disp_resolve_dither(Z *z, int32_t allowed[4], uint32_t *preferred)
{
    voh_handler *h = current(z);
    if (!h)
        return -1;
    const dt_word args[3] = {h->existing_window, reinterpret_cast<dt_word>(allowed),
                             reinterpret_cast<dt_word>(preferred)};
    return run(z, DT_COM_RESOLVE_DITHER, args);
}

int disp_set_pel_aspect_ratio(Z *z, double ratio)
{
    dt_word args[3] = {};
    memcpy(args, &ratio, sizeof ratio);
    return run(z, DT_COM_SET_PEL_ASPECT, args);
}

int disp_rotate(Z *z, uint32_t rotation)
{
    voh_handler *h = current(z);
    if (!h)
        return -1;
    if (h->rotation == rotation)
        return 0;
    disp_destroy_window(z);
    const dt_word args[3] = {rotation, 0, 0};
    if (int st = run(z, DT_COM_SET_ROTATION, args); st != 0)
        return st;
    if (int st = disp_create_window(z); st != 0) {
        DISP_ERROR(z, st, "disp: disp_rotate: disp_create_window failed");
        return st;
    }
    return 0;
}

int disp_use_existing_window(Z *z, uint32_t window)
{
    voh_handler *h = current(z);
    if (!h)
        return -1;
    if (h->existing_window == window)
        return 0;
    disp_destroy_window(z);
    h->existing_window = window;
    z->dither_type = SKPLAY_DITHER_COUNT;
    TRACE(z, "disp: calling resolve_dither");
    resolve_dither(z);
    if (int st = disp_create_window(z); st != 0) {
        DISP_ERROR(z, st, "disp: disp_use_existing_window: disp_create_window failed");
        return st;
    }
    if (z->display_ready)
        disp_display_yuv_frame_now(z);
    return 0;
}

int disp_read_and_handle_all_pending_events(Z *z, uint32_t expect)
{
    int n = 0;
    if (threaded(z)) {
        const dt_word args[3] = {expect, 0, 0};
        post(z, DT_COM_HANDLE_EVENTS, args);
    } else {
        n = handle_events(z, expect);
    }
    disp_run_requested_voh_handler(z);
    return n;
}

int disp_dither_init(Z *z)
{
    return z->disp ? run(z, DT_COM_DITHER_INIT) : 0;
}

int disp_dither_free(Z *z)
{
    return z->disp ? run(z, DT_COM_DITHER_FREE) : 0;
}

int disp_set_clut(Z *z)
{
    voh_handler *h = current_instance(z);
    return h && h->api.VOH_set_clut ? h->api.VOH_set_clut(z->disp->xinfo) : 0;
}

void disp_free_clut(Z *z)
{
    TRACE(z, "disp: calling VOH_free_clut");
    voh_handler *h = current_instance(z);
    if (h && h->api.VOH_free_clut)
        h->api.VOH_free_clut(z->disp->xinfo);
}

uint8_t *disp_get_clut_pixel_values(Z *z)
{
    TRACE(z, "disp: calling VOH_get_clut_pixel_values");
    voh_handler *h = current_instance(z);
    return h && h->api.VOH_get_clut_pixel_values ? h->api.VOH_get_clut_pixel_values(z->disp->xinfo) : nullptr;
}

void disp_get_rgb_masks(Z *z, rgb_mask *masks)
{
    TRACE(z, "disp: calling VOH_get_rgb_masks");
    memset(masks, 0, 3 * sizeof *masks);
    voh_handler *h = current_instance(z);
    if (h && h->api.VOH_get_rgb_masks)
        h->api.VOH_get_rgb_masks(z->disp->xinfo, masks);
    for (int i = 0; i < 3; i++)
        rgb_mask_measure(&masks[i]);
}

int disp_set_icon_name(Z *z, const char *text)
{
    return send_x11_text(z, SKPLAY_VOH_X_CNTL_ICON_NAME, text);
}

int disp_set_window_name(Z *z, const char *text)
{
    return send_x11_text(z, SKPLAY_VOH_X_CNTL_WINDOW_NAME, text);
}

int disp_set_scale_factors(Z *z, double h, double v)
{
    if (!z->disp)
        return 0;
    voh_cntl_message m = x11_message(SKPLAY_VOH_X_CNTL_SCALE);
    m.payload.scale.h = h;
    m.payload.scale.v = v;
    return disp_voh_handler_cntl(z, VOH_ID_X11, &m, sizeof m);
}
