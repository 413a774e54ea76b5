// The built-in X11 output handler: the display connection, visuals and colormaps, the
// window (own, existing or root), the image the conversions write into (MIT-SHM or an
// ordinary image), the window's events, 1x/2x scaling and the front end's control codes.
#include "display/voh_x.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "runtime/portable.h"
#include "skplay/msg.h"
#include "skplay/state_api.h"

// Shows the pictures that the conversions write into memory in an X window, behind the function
// table that VOH_register_x hands over. The caller opens the connection, creates a window,
// allocates the image, then locks, fills and unlocks it, and the unlock sends it to the server.
// One xinfo, passed as the untyped first argument, carries the state between the calls. A new
// size, layout, scale or pel aspect goes through recreate, which drops the image and the
// conversion and makes both again. Requests on windows of others run inside an x_error_trap, so
// that an X error there becomes a status.
voh_x_shm_calls voh_x_shm = {shmget, shmat, shmdt, shmctl};

namespace {

// The handler's instance, allocated zero-filled by VOH_init.
struct xinfo {
    Display *display;
    uint32_t shm_available; // the server has MIT-SHM and SKPLAY_NO_SHARED_MEMORY is unset
    uint32_t shm_in_use;    // the current image lives in shared memory
    uint32_t x_error;       // set by the error handler while errors are trapped
    // Filled by alloc_shared_image and needed again to detach: XShmPutImage reaches it through the
    // image, so it has to live as long as ximage does.
    XShmSegmentInfo shm_info;
    // 0 reports the position of the window manager's frame, another value that of the window
    // itself; see save_window_position.
    uint32_t window_origin_method;
    XImage *ximage;
    Colormap colormap;         // colormap the palette lives in
    Colormap private_colormap; // one the handler created
    Colormap shared_colormap;  // the default (or the existing window's) colormap when used
    uint8_t pixels[256];       // pixel value of each allocated palette entry
    // Entries of pixels that are allocated in colormap at present; 0 means that there is nothing
    // to free and no palette to hand out.
    uint32_t ncolors;
    uint32_t use_private_colormap;
    // Bounds for a palette in the shared colormap: the search starts at max_colors and gives up
    // below min_colors. The private colormap is not bound by them.
    uint32_t max_colors, min_colors;
    uint32_t layout;
    Window window; // drawn into, 0 = none
    GC gc;
    uint32_t full_color_max_depth;
    Visual *visual;
    uint32_t depth;
    uint32_t event_mask;       // events the front end wants
    Colormap saved_colormap;   // an existing window's own colormap, restored on destroy
    uint32_t window_width, window_height;
    char *window_name, *icon_name;
    double scale_h, scale_v;
    int32_t x, y; // where the next own window is made
    uint32_t image_width, image_height;
    // The same memory as ximage->data. A null pointer means that there is no image, and the
    // allocation, the destruction and the display of the image all test this field.
    uint8_t *dithered_image_array;
    uint32_t dither_type; // display mode of the current window, 0 = none
    uint32_t existing_window;
    uint32_t geometry[4]; // picture width, height, padded width, padded height
    voh_dithered_image *image;
    display_services *services;
    // Stays 0 until the caller gives one, and 0 leaves the aspect step of adjust_scaling out.
    double pel_aspect;
    // Besides: the own window's icon, the trap nesting and the error handler the trap replaced,
    // and the number of images shown.
    Pixmap icon_pixmap;
    // Number of x_error_trap objects alive for this instance; the one that takes it from 0 to 1
    // installs the handler, the one that brings it back to 0 removes it.
    uint32_t trap_depth;
    XErrorHandler previous_error_handler;
    uint32_t shown_count;
};

// Largest picture side accepted: twice it still fits the X protocol's sizes.
constexpr uint32_t MAX_PICTURE_SIDE = 8192;
constexpr int ICON_SIZE = 48;
constexpr uint32_t PALETTE_SIZE = 256;

// The key is made once for the process and shared by the instances; its value is separate in each
// thread, so every thread finds the instance it set itself.
pthread_once_t Key_once = PTHREAD_ONCE_INIT;
pthread_key_t Xinfo_key; // the instance of the thread that initialised it

void make_key()
{
    if (pthread_key_create(&Xinfo_key, nullptr) != 0)
        SK_INTERNAL_ERROR();
}

// Falls back to the dummy context, so the logging macros below also work for a caller that passed
// no services or no message context.
msg_context *msg_of(const xinfo *xi)
{
    return xi->services && xi->services->msg ? xi->services->msg : &Msg_dummy;
}

#define XLOG(xi, ...) MSG_LOG(msg_of(xi), MSG_XLIB, MSG_LEVEL_PLAIN, __VA_ARGS__)
#define XLOG_ERROR(xi, status, ...) \
    MSG_LOG_STATUS(msg_of(xi), MSG_ERRORS | MSG_XLIB, MSG_LEVEL_ERROR, (status), __VA_ARGS__)
// The do/while makes the two statements one, so the macro can be the unbraced body of an if.
// Control does not come back from it, and the code after a call relies on that.
#define XFATAL(xi, ...)                        \
    do {                                       \
        MSG_FATAL(msg_of(xi), __VA_ARGS__);    \
        exit(1);                               \
    } while (0)

// A failure must not be reported as 0, which callers read as success: when the failing call left
// errno at 0, the status is -1.
int errno_status()
{
    return errno != 0 ? errno : -1;
}

const char *class_name(int visual_class)
{
    static const char *const names[] = {"StaticGray", "GrayScale", "StaticColor",
                                        "PseudoColor", "TrueColor", "DirectColor"};
    return visual_class >= 0 && visual_class < 6 ? names[visual_class] : "unknown";
}

bool own_window(const xinfo *xi)
{
    // True only while a window exists, so code that destroys one has to ask before it clears
    // xi->window.
    return xi->window != 0 && xi->existing_window == VOH_NEW_WINDOW;
}

Window window_of(const xinfo *xi, uint32_t existing)
{
    return existing == VOH_ROOT_WINDOW ? DefaultRootWindow(xi->display) : Window(existing);
}

// The lower bound comes before the conversion because turning a negative double into an unsigned
// integer is undefined. NaN also ends as 0, since std::max keeps its first argument when the
// comparison is false.
uint32_t round_to_u32(double v)
{
    return uint32_t(std::max(0.0, portable_nint(v)));
}

// A front end that refuses a record gets no second try: the status is logged and the handler goes
// on, so no operation here depends on the feedback having arrived.
void send_feedback(xinfo *xi, const void *data, uint32_t size)
{
    display_services *s = xi->services;
    if (!s || !s->feedback)
        return;
    if (int status = s->feedback(s, data, size); status != 0)
        XLOG_ERROR(xi, status, "X: feedback failed");
}

void send_feedback_type(xinfo *xi, uint32_t type)
{
    voh_x_feedback record = {};
    // The record is zero-filled first, so the parts that this type does not use reach the front
    // end as zeros. The size sent depends on the type.
    record.type = type;
    send_feedback(xi, &record, type == SKPLAY_VOH_X_FEEDBACK_TYPE_NO_SHARED_MEMORY ? VOH_X_FEEDBACK_TYPE_SIZE
                                                                                   : VOH_X_FEEDBACK_SIZE);
}

// ---------------------------------------------------------------------------
// X errors: outside a trap an error is a fault of the handler and Xlib's own handler ends
// the program; inside one (windows and colormaps of others, the shared-memory attach) the
// error is logged, noted in x_error, and the operation reports its failure.

int voh_x_error_handler(Display *display, XErrorEvent *error)
{
    // Xlib passes no user pointer to an error handler, so the instance comes from the thread's
    // key, which x_error_trap points at its own instance for as long as it is active.
    auto *xi = static_cast<xinfo *>(pthread_getspecific(Xinfo_key));
    if (!xi || xi->display != display) // another connection's error: not ours to take
        return xi && xi->previous_error_handler ? xi->previous_error_handler(display, error) : 0;
    // Only noted here: a request's failure may arrive long after the call that sent it, so the
    // operation learns of it later, through failed().
    xi->x_error = 1;
    char text[256];
    XGetErrorText(display, error->error_code, text, sizeof text);
    XLOG(xi, "X: caught XErrorEvent, error_code = %d: %s", error->error_code, text);
    return 0;
}

// Waits until the server has answered every request sent so far (their errors are then
// handled); no round trip when it already has.
void settle(Display *d)
{
    // NextRequest is the serial of the request to come. With 120 as the next serial and 119
    // already processed, nothing is outstanding and the round trip is left out; with 117
    // processed, XSync waits for the rest.
    if (NextRequest(d) - 1 != LastKnownRequestProcessed(d))
        XSync(d, False);
}

// Catches X errors from its construction to the end of its scope. Traps nest: inner ones share the
// handler and the x_error flag of the outermost, so failed() on an inner trap also reports an
// error that happened earlier in the outer one.
class x_error_trap {
public:
    explicit x_error_trap(xinfo *xi) : xi_(xi)
    {
        if (xi_->trap_depth++ != 0)
            return;
        settle(xi_->display); // errors of earlier requests are not caught here
        saved_instance_ = pthread_getspecific(Xinfo_key);
        // The handler finds its instance through this key, and the current thread may hold another
        // instance or none, so the old value is kept and put back at the end.
        pthread_setspecific(Xinfo_key, xi_);
        xi_->x_error = 0;
        xi_->previous_error_handler = XSetErrorHandler(voh_x_error_handler);
    }
    x_error_trap(const x_error_trap &) = delete;
    x_error_trap &operator=(const x_error_trap &) = delete;
    ~x_error_trap()
    {
        if (--xi_->trap_depth != 0)
            return;
        // Requests sent inside the trap may still be unanswered. Waiting before the old handler
        // returns makes their errors arrive here; otherwise they would reach Xlib's own handler
        // and end the program.
        settle(xi_->display);
        XSetErrorHandler(xi_->previous_error_handler);
        xi_->previous_error_handler = nullptr;
        pthread_setspecific(Xinfo_key, saved_instance_);
    }
    // Waits for the server's answer to everything sent so far: true when any of it failed.
    bool failed()
    {
        settle(xi_->display);
        return xi_->x_error != 0;
    }

private:
    xinfo *xi_;
    void *saved_instance_ = nullptr;
};

// A trap for operations on a window the handler does not own.
void trap_foreign(xinfo *xi, std::optional<x_error_trap> &trap)
{
    // The trap is built inside the caller's optional, so it lasts until the caller's scope ends,
    // not just for this call. For an own window the optional stays empty.
    if (xi->existing_window != VOH_NEW_WINDOW)
        trap.emplace(xi);
}

// ---------------------------------------------------------------------------
// Start-up

// A decimal environment variable, or fallback when it is unset (values beyond int saturate).
int env_decimal(const char *name, int fallback)
{
    const char *s = getenv(name);
    if (!s)
        return fallback;
    // Text that is no number gives 0. For the depth and colour settings 0 is out of range, so a
    // word such as "abc" there ends the program in read_environment instead of falling back.
    return int(std::clamp<long>(strtol(s, nullptr, 10), INT_MIN, INT_MAX));
}

void read_environment(xinfo *xi)
{
    // 9 is the lowest depth accepted because 8 bits belong to the palette modes. The same lower
    // bound is used in the searches for a full-color visual.
    int v = env_decimal("SKPLAY_FULL_COLOR_MAX_DEPTH", 32);
    if (v < 9 || v > 32)
        XFATAL(xi, "X: illegal full color max depth: %d (env variable SKPLAY_FULL_COLOR_MAX_DEPTH)", v);
    xi->full_color_max_depth = uint32_t(v);
    XLOG(xi, "X: using full color max depth = %d", v);
    xi->window_origin_method = uint32_t(env_decimal("SKPLAY_GET_WINDOW_ORIGIN_METHOD", 0));
    XLOG(xi, "X: using window origin method %d", int(xi->window_origin_method));
    v = env_decimal("SKPLAY_8BIT_MAX_COLORS", 256);
    if (v < 16 || v > 256)
        XFATAL(xi, "illegal maximum number of colors: %d (env variable SKPLAY_8BIT_MAX_COLORS)", v);
    xi->max_colors = uint32_t(v);
    MSG_LOG(msg_of(xi), MSG_GENERAL, MSG_LEVEL_PLAIN, "setting maximum number of colors to %u", xi->max_colors);
    v = env_decimal("SKPLAY_8BIT_MIN_COLORS", 64);
    if (v < 16 || v > 256)
        XFATAL(xi, "illegal minimum number of colors: %d (env variable SKPLAY_8BIT_MIN_COLORS)", v);
    xi->min_colors = uint32_t(v);
    MSG_LOG(msg_of(xi), MSG_GENERAL, MSG_LEVEL_PLAIN, "setting minimum number of colors to %u", xi->min_colors);
}

void query_shared_memory(xinfo *xi)
{
    // The extension being present does not prove that the server can reach this machine's memory,
    // as with a remote display. alloc_shared_image finds that out by attaching, and the ordinary
    // image takes over if it fails.
    if (XShmQueryExtension(xi->display)) {
        xi->shm_available = 1;
        XLOG(xi, "X: XShmQueryExtension: shared memory extension is supported");
    } else {
        xi->shm_available = 0;
        XLOG(xi, "X: XShmQueryExtension: shared memory extension not supported");
    }
    if (getenv("SKPLAY_NO_SHARED_MEMORY")) {
        xi->shm_available = 0;
        XLOG(xi, "X: env variable SKPLAY_NO_SHARED_MEMORY defined");
    }
    XLOG(xi, xi->shm_available ? "X: will try to share memory with X server"
                               : "X: will not try to share memory with X server");
}

int voh_x_init(display_services *services, voh_dithered_image *image, void *data, uint32_t size, void **out)
{
    if (!out || !image)
        return SK_ERR_INVALID_PARAMETERS;
    *out = nullptr;
    // Zero-filled memory is the valid starting state: no window, no image, no palette, no trap and
    // no pel aspect.
    auto *xi = static_cast<xinfo *>(calloc(1, sizeof(xinfo)));
    if (!xi) {
        int status = errno_status();
        MSG_LOG_STATUS(services && services->msg ? services->msg : &Msg_dummy, MSG_ERRORS | MSG_XLIB,
                       MSG_LEVEL_ERROR, status, "X: cannot allocate xinfo");
        return status;
    }
    // The services go in before the environment is read, because the log and the fatal messages of
    // read_environment find their message context through them.
    xi->services = services;
    xi->image = image;
    read_environment(xi);
    xi->scale_h = xi->scale_v = 1.0;
    xi->layout = SKPLAY_VOH_X_LAYOUT_FILL;
    xi->x = 200;
    xi->y = 300;
    pthread_once(&Key_once, make_key);
    // The thread that opens the connection becomes the one whose key names this instance;
    // voh_x_free clears the key again if it still does.
    pthread_setspecific(Xinfo_key, xi);

    char *name = nullptr;
    // The display name comes from the caller's data if there is some, then from SKPLAY_DISPLAY;
    // otherwise name stays null and XOpenDisplay uses DISPLAY. The data need not end in a NUL,
    // since strndup stops after size bytes.
    if (data && size != 0) {
        name = strndup(static_cast<const char *>(data), size);
    } else if (const char *env = getenv("SKPLAY_DISPLAY")) {
        name = strdup(env);
        XLOG(xi, "X: using DISPLAY = %s (env variable SKPLAY_DISPLAY overrides DISPLAY)", env);
    }
    XLOG(xi, "X: right before XOpenDisplay");
    xi->display = XOpenDisplay(name);
    XLOG(xi, "X: right after XOpenDisplay");
    if (!xi->display) {
        // Said whatever the message mask: without a display the player cannot start.
        msg_line(msg_of(xi), MSG_LEVEL_ERROR, __FILE__, __LINE__, 0, 0,
                 "X: cannot open X11 display \"%s\" (check env variable DISPLAY)", XDisplayName(name));
        free(name);
        // The key must not go on naming the instance that is freed on the next line, or a later
        // error handler call in this thread would read freed memory.
        pthread_setspecific(Xinfo_key, nullptr);
        free(xi);
        return -1;
    }
    free(name);
    XLOG(xi, "X: X11 display opened on fd = %u", unsigned(ConnectionNumber(xi->display)));
    query_shared_memory(xi);
    *out = xi;
    return 0;
}

// ---------------------------------------------------------------------------
// Visuals

bool has_alpha(const XVisualInfo &v)
{
    // Bits of the depth that no colour mask covers are taken for alpha: masks of 8 bits each give
    // 24, which is less than a depth of 32, so that visual has alpha. At depth 24 nothing is left
    // over.
    const unsigned long rgb = v.red_mask | v.green_mask | v.blue_mask;
    return (v.c_class == TrueColor || v.c_class == DirectColor) && __builtin_popcountl(rgb) < v.depth;
}

// The deepest visual of a class on the default screen with a depth in [min, max]. A visual
// without an alpha channel is preferred: a window of an alpha visual is invisible on a
// compositing server.
Visual *find_visual(xinfo *xi, int visual_class, int min_depth, int max_depth, int *depth)
{
    const char *name = class_name(visual_class);
    XLOG(xi, "X: looking for %s visual with best depth in range [%d, %d]", name, min_depth, max_depth);
    XVisualInfo want = {};
    want.c_class = visual_class;
    want.screen = DefaultScreen(xi->display);
    int n = 0;
    XVisualInfo *list = XGetVisualInfo(xi->display, VisualClassMask | VisualScreenMask, &want, &n);
    if (!list || n <= 0) {
        if (list)
            XFree(list);
        XLOG(xi, "X: no %s visual available", name);
        return nullptr;
    }
    const XVisualInfo *best = nullptr;
    // The first pass takes visuals without alpha that are deep enough; the second runs if none was
    // found and accepts any up to max_depth. With depths 24 (no alpha) and 32 (alpha) in a range
    // of 9 to 32, the first pass already picks 24. With the 32 one alone, the second pass picks
    // it.
    for (int pass = 0; pass < 2 && !best; pass++) {
        for (int i = 0; i < n; i++) {
            const XVisualInfo &v = list[i];
            if (v.depth > max_depth || (pass == 0 && (v.depth < min_depth || has_alpha(v))))
                continue;
            if (!best || v.depth > best->depth || (v.depth == best->depth && has_alpha(*best) && !has_alpha(v)))
                best = &v;
        }
    }
    Visual *found = nullptr;
    if (!best) {
        XLOG(xi, "X: no %s visual with depth in range [%d, %d]", name, min_depth, max_depth);
    } else if (best->depth < min_depth) {
        XLOG(xi, "X: %s visual has max depth = %d, too small", name, best->depth);
    } else {
        XLOG(xi, "X: found %s visual with depth = %d", name, best->depth);
        // The Visual belongs to the display and outlives the list, so it can be returned after
        // XFree has released the list entries.
        found = best->visual;
        *depth = best->depth;
    }
    XFree(list);
    return found;
}

Visual *find_full_color_visual(xinfo *xi, int *depth)
{
    const int max = int(xi->full_color_max_depth);
    XLOG(xi, "X: looking for TrueColor or DirectColor visual with depth in [9, %d]...", max);
    int true_depth = 0, direct_depth = 0;
    Visual *true_color = find_visual(xi, TrueColor, 9, max, &true_depth);
    Visual *direct_color = find_visual(xi, DirectColor, 9, max, &direct_depth);
    if (!true_color && !direct_color) {
        XLOG(xi, "X: couldn't find TrueColor or DirectColor visual with depth in [9, %d]", max);
        return nullptr;
    }
    // DirectColor wins only when it is strictly deeper. With both at 24, TrueColor is taken; with
    // TrueColor at 16 and DirectColor at 24, DirectColor is.
    if (true_color && (!direct_color || direct_depth <= true_depth)) {
        XLOG(xi, "X: found TrueColor visual with depth == %d", true_depth);
        *depth = true_depth;
        return true_color;
    }
    XLOG(xi, "X: found DirectColor visual with depth == %d", direct_depth);
    *depth = direct_depth;
    return direct_color;
}

bool find_pseudo_color_8(xinfo *xi, XVisualInfo *info)
{
    return XMatchVisualInfo(xi->display, DefaultScreen(xi->display), 8, PseudoColor, info) != 0;
}

// Asks for the 8-bit visual first and the full-color one second, so full color overrides the
// preference. A screen with both allows all three modes and prefers color; one with PseudoColor
// alone allows gray and ordered and prefers ordered. With neither, the preference keeps the
// caller's value.
void answer_for_new_window(xinfo *xi, int32_t *allowed, uint32_t *preferred)
{
    XVisualInfo info;
    if (find_pseudo_color_8(xi, &info)) {
        XLOG(xi, "X: found PseudoColor visual with depth = 8");
        allowed[SKPLAY_DITHER_GRAY] = allowed[SKPLAY_DITHER_ORDERED] = 1;
        *preferred = SKPLAY_DITHER_ORDERED;
    } else {
        XLOG(xi, "X: no PseudoColor visual with depth = 8");
        allowed[SKPLAY_DITHER_GRAY] = allowed[SKPLAY_DITHER_ORDERED] = 0;
    }
    int depth = 0;
    if (find_full_color_visual(xi, &depth)) {
        XLOG(xi, "X: found full-color visual with depth = %d", depth);
        allowed[SKPLAY_DITHER_COLOR] = allowed[SKPLAY_DITHER_GRAY] = 1;
        *preferred = SKPLAY_DITHER_COLOR;
    } else {
        XLOG(xi, "X: no full-color visual");
        allowed[SKPLAY_DITHER_COLOR] = 0;
    }
}

// Attributes of a window the handler does not own; false (logged) for a bad id.
bool foreign_window_attributes(xinfo *xi, Window w, XWindowAttributes *a)
{
    // A window id from outside may be wrong or already destroyed. Without the trap the server's
    // BadWindow error would end the program before a zero return could be looked at.
    x_error_trap trap(xi);
    if (XGetWindowAttributes(xi->display, w, a) && !trap.failed())
        return true;
    XLOG_ERROR(xi, -1, "X: cannot get the attributes of window 0x%lx", w);
    return false;
}

// For a bad existing window the answer is the new window's, with status -1: the window
// creation that follows reports the failure, and choosing a mode does not end the player.
int voh_x_resolve_dither(void *p, uint32_t window, int32_t *allowed, uint32_t *preferred)
{
    auto *xi = static_cast<xinfo *>(p);
    if (!xi || !allowed || !preferred)
        return SK_ERR_INVALID_PARAMETERS;
    XLOG(xi, "X: looking for allowed dither types...");
    *preferred = SKPLAY_DITHER_NONE;
    allowed[SKPLAY_DITHER_GRAY] = allowed[SKPLAY_DITHER_ORDERED] = allowed[SKPLAY_DITHER_COLOR] = 0;
    if (window == VOH_NEW_WINDOW) {
        answer_for_new_window(xi, allowed, preferred);
        return 0;
    }
    XWindowAttributes a;
    if (!foreign_window_attributes(xi, window_of(xi, window), &a)) {
        answer_for_new_window(xi, allowed, preferred);
        return -1;
    }
    // The window's visual is fixed, so it decides the modes: a palette visual gives gray and
    // ordered, a full-color one gray and color. Under other classes nothing is allowed and the
    // preference stays none, though the status is 0.
    switch (a.visual->c_class) {
    case PseudoColor:
        allowed[SKPLAY_DITHER_GRAY] = allowed[SKPLAY_DITHER_ORDERED] = 1;
        *preferred = SKPLAY_DITHER_ORDERED;
        break;
    case TrueColor:
    case DirectColor:
        allowed[SKPLAY_DITHER_GRAY] = allowed[SKPLAY_DITHER_COLOR] = 1;
        *preferred = SKPLAY_DITHER_COLOR;
        break;
    default: break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Windows

std::array<unsigned char, ICON_SIZE * ICON_SIZE / 8> make_icon()
{
    // A film frame: a border with sprocket holes along its top and bottom edges.
    std::array<unsigned char, ICON_SIZE * ICON_SIZE / 8> bits = {};
    for (int y = 0; y < ICON_SIZE; y++) {
        for (int x = 0; x < ICON_SIZE; x++) {
            const bool border = x < 2 || x >= ICON_SIZE - 2 || y < 2 || y >= ICON_SIZE - 2;
            const bool strip = y < 10 || y >= ICON_SIZE - 10;
            const bool hole = strip && y % 8 >= 3 && y % 8 <= 6 && x % 8 >= 2 && x % 8 < 6;
            // Bits are stored from the lowest up, as X bitmap data wants. The side of 48 is a
            // multiple of 8, so each row is 6 whole bytes: x = 10, y = 1 is bit 58, which is byte
            // 7, bit 2.
            if (border || (strip && !hole))
                bits[size_t(y * ICON_SIZE + x) / 8] |= uint8_t(1u << (x % 8));
        }
    }
    return bits;
}

void set_window_colormap(xinfo *xi, Colormap c)
{
    std::optional<x_error_trap> trap;
    trap_foreign(xi, trap);
    XSetWindowColormap(xi->display, xi->window, c);
}

// Runs inside the caller's trap.
int use_existing_window(xinfo *xi, uint32_t existing)
{
    Display *d = xi->display;
    const Window w = window_of(xi, existing);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || xi->x_error) {
        XLOG_ERROR(xi, -1, "X: cannot use existing window 0x%lx", w);
        return -1;
    }
    xi->visual = a.visual;
    xi->depth = uint32_t(a.depth);
    xi->window_width = uint32_t(a.width);
    xi->window_height = uint32_t(a.height);
    // The window's colormap is remembered so that voh_x_window_destroy can give it back after a
    // palette has been attached. It also serves as the first shared colormap to try.
    xi->saved_colormap = xi->shared_colormap = xi->colormap = a.colormap;
    XLOG(xi, "X: will use existing window, id = 0x%x, w = %u, h = %u, depth = %u, visual class = %s, cmap = 0x%x",
         unsigned(w), xi->window_width, xi->window_height, xi->depth, class_name(a.visual->c_class),
         unsigned(a.colormap));
    // Set before the colormap step and before the caller makes the graphic context; if something
    // fails from here on, the caller sets it back to 0.
    xi->window = w;
    // A palette needs a colormap to allocate from. A window that has none can borrow the screen's
    // default, but only if it uses the default visual, because a colormap fits just the visual it
    // was made for.
    if (a.visual->c_class == PseudoColor && a.colormap == None && a.visual == DefaultVisualOfScreen(a.screen)) {
        XLOG(xi, "X: visual is default visual, will use default colormap");
        Colormap c = DefaultColormapOfScreen(a.screen);
        if (!c)
            XFATAL(xi, "X: default visual has no default colormap");
        xi->shared_colormap = xi->colormap = c;
        XSetWindowColormap(d, w, c);
    }
    return 0;
}

void use_full_color_visual(xinfo *xi)
{
    Display *d = xi->display;
    XLOG(xi, "X: creating full-color window...");
    int depth = 0;
    Visual *v = find_full_color_visual(xi, &depth);
    if (!v)
        XFATAL(xi, "X: couldn't create full-color window");
    xi->visual = v;
    xi->depth = uint32_t(depth);
    // The visual may differ from that of the root window, and X refuses a window whose colormap
    // belongs to another visual. A colormap of the chosen visual is therefore made before the
    // window.
    Colormap c = XCreateColormap(d, DefaultRootWindow(d), v, AllocNone);
    if (!c)
        XFATAL(xi, "X: could not allocate colormap, visual class = %s", class_name(v->c_class));
    XLOG(xi, "X: allocated colormap 0x%x, visual class = %s", unsigned(c), class_name(v->c_class));
    xi->private_colormap = xi->colormap = c;
}

void use_8bit_visual(xinfo *xi, uint32_t dither_type)
{
    Display *d = xi->display;
    XLOG(xi, "X: looking for PseudoColor visual with depth = 8");
    XVisualInfo info;
    if (find_pseudo_color_8(xi, &info)) {
        XLOG(xi, "X: found PseudoColor visual with depth = 8");
        xi->visual = info.visual;
        xi->depth = 8;
    } else {
        XLOG(xi, "X: couldn't find PseudoColor visual with depth = 8");
        // Ordered dither writes palette indexes and has no other visual to fall back on. Gray can
        // go on with a TrueColor visual.
        if (dither_type == SKPLAY_DITHER_ORDERED)
            XFATAL(xi, "X: color dither mode requires 8-bit PseudoColor visual");
        int depth = 0;
        xi->visual = find_visual(xi, TrueColor, 9, int(xi->full_color_max_depth), &depth);
        if (!xi->visual)
            XFATAL(xi, "X: gray display mode requires 8-bit PseudoColor or TrueColor visual");
        xi->depth = uint32_t(depth);
    }
    XLOG(xi, "X: visual class = %s, visual id = 0x%lx", class_name(xi->visual->c_class),
         XVisualIDFromVisual(xi->visual));
    // Another visual than the default one gets a private colormap and leaves shared_colormap at 0.
    // alloc_shared_colors then returns 0 at once, and voh_x_set_clut ends with the private
    // colormap.
    if (xi->visual != DefaultVisual(d, DefaultScreen(d))) {
        Colormap c = XCreateColormap(d, DefaultRootWindow(d), xi->visual, AllocNone);
        if (!c)
            XFATAL(xi, "X: could not allocate colormap");
        XLOG(xi, "X: will use private colormap 0x%x", unsigned(c));
        xi->private_colormap = xi->colormap = c;
    } else {
        XLOG(xi, "X: visual is default visual, will use default colormap");
        Colormap c = DefaultColormap(d, DefaultScreen(d));
        if (!c)
            XFATAL(xi, "X: default visual has no default colormap");
        xi->shared_colormap = xi->colormap = c;
    }
}

// Only the private colormap was created here and is freed. The shared one belongs to the screen or
// to an existing window, so it is just forgotten. The palette must be released first, since
// free_pixels needs colormap.
void free_private_colormap(xinfo *xi)
{
    if (xi->private_colormap) {
        XLOG(xi, "X: freeing private colormap 0x%x", unsigned(xi->private_colormap));
        XFreeColormap(xi->display, xi->private_colormap);
    }
    xi->private_colormap = xi->shared_colormap = xi->colormap = 0;
}

int create_own_window(xinfo *xi, uint32_t dither_type)
{
    Display *d = xi->display;
    const int screen = DefaultScreen(d);
    const bool full_color = dither_type == SKPLAY_DITHER_COLOR;
    if (full_color)
        use_full_color_visual(xi);
    else
        use_8bit_visual(xi, dither_type);
    XSetWindowAttributes attributes = {};
    attributes.background_pixel = BlackPixel(d, screen);
    // The border pixel is given although the border is 0 wide: by default it is copied from the
    // parent, and X refuses that for a window whose depth differs from the parent's.
    attributes.border_pixel = WhitePixel(d, screen);
    attributes.colormap = xi->colormap;
    const unsigned long mask = CWBackPixel | CWBorderPixel | CWColormap;
    const Window root = RootWindow(d, screen);
    if (full_color)
        XLOG(xi,
             "X: creating window, parent = 0x%lx, x = %d, y = %d, w = %d, h = %d, border_width =  %d, depth = %d, "
             "window class = %d, visual class = %s, visual id = 0x%lx",
             root, xi->x, xi->y, int(xi->window_width), int(xi->window_height), 0, int(xi->depth), InputOutput,
             class_name(xi->visual->c_class), XVisualIDFromVisual(xi->visual));
    else
        XLOG(xi,
             "X: creating window, parent = 0x%lx, x = %d, y = %d, w = %d, h = %d, border_width =  %d, depth = %d, "
             "window class = %d, visual class = %s, visual id = 0x%lx, mask = %ld",
             root, xi->x, xi->y, int(xi->window_width), int(xi->window_height), 0, int(xi->depth), InputOutput,
             class_name(xi->visual->c_class), XVisualIDFromVisual(xi->visual), long(mask));
    // Starts after the fatal checks above and covers the creation alone, so a window that the
    // server refuses becomes a status for the caller.
    x_error_trap trap(xi);
    Window w = XCreateWindow(d, root, xi->x, xi->y, xi->window_width, xi->window_height, 0, int(xi->depth),
                             InputOutput, xi->visual, mask, &attributes);
    // Xlib picks the window id itself, before the server has answered, so a non-zero w proves
    // nothing; failed() waits for the answer. Destroying a window that was not made causes one
    // more error, which the trap still catches.
    if (!w || trap.failed()) {
        XLOG(xi, "X: couldn't create window");
        if (w)
            XDestroyWindow(d, w);
        free_private_colormap(xi);
        xi->visual = nullptr;
        return -1;
    }
    XLOG(xi, "X: new window = 0x%lx", w);
    xi->window = w;
    return 0;
}

void set_icon(xinfo *xi)
{
    // The bits are the same for each window and are made once. The pixmap is made per window and
    // is freed by voh_x_window_destroy.
    static const auto bits = make_icon();
    xi->icon_pixmap = XCreateBitmapFromData(xi->display, xi->window, reinterpret_cast<const char *>(bits.data()),
                                            ICON_SIZE, ICON_SIZE);
    XWMHints hints = {};
    hints.flags = IconPixmapHint;
    hints.icon_pixmap = xi->icon_pixmap;
    XSetWMHints(xi->display, xi->window, &hints);
}

// The window manager is offered only the sizes 1x and 2x.
void set_standard_properties(xinfo *xi)
{
    // The increments equal the picture size, so for 352x240 the sizes offered are 352x240 and
    // 704x480. A size in between that arrives all the same is brought back to 1x by
    // adjust_scaling.
    const int pw = int(xi->geometry[VOH_GEOMETRY_WIDTH]), ph = int(xi->geometry[VOH_GEOMETRY_HEIGHT]);
    XSizeHints hints = {};
    hints.flags = PPosition | PSize | PMinSize | PMaxSize | PResizeInc;
    hints.x = xi->x;
    hints.y = xi->y;
    hints.width = int(xi->window_width);
    hints.height = int(xi->window_height);
    hints.min_width = pw;
    hints.min_height = ph;
    hints.max_width = 2 * pw;
    hints.max_height = 2 * ph;
    hints.width_inc = pw;
    hints.height_inc = ph;
    XSetStandardProperties(xi->display, xi->window, xi->window_name, xi->icon_name, None, nullptr, 0, &hints);
}

void adjust_scaling(xinfo *xi);

// Zero sides are refused because adjust_scaling divides by them. The padded sides must cover the
// picture, since the image is made from the padded size and the picture is shown from its top left
// corner.
bool valid_geometry(const uint32_t *g)
{
    return g && g[VOH_GEOMETRY_WIDTH] != 0 && g[VOH_GEOMETRY_HEIGHT] != 0 &&
           g[VOH_GEOMETRY_PADDED_WIDTH] >= g[VOH_GEOMETRY_WIDTH] &&
           g[VOH_GEOMETRY_PADDED_HEIGHT] >= g[VOH_GEOMETRY_HEIGHT] &&
           g[VOH_GEOMETRY_PADDED_WIDTH] <= MAX_PICTURE_SIDE && g[VOH_GEOMETRY_PADDED_HEIGHT] <= MAX_PICTURE_SIDE;
}

// Zero is accepted and means no aspect correction. Infinity and NaN are refused, as both would
// spread into the window size.
bool valid_pel_aspect(double a)
{
    return std::isfinite(a) && a >= 0;
}

int voh_x_window_create(void *p, uint32_t dither_type, uint32_t *geometry, uint32_t existing, double *pel_aspect,
                        uint32_t flags, int32_t *fd)
{
    auto *xi = static_cast<xinfo *>(p);
    if (!xi)
        return SK_ERR_INVALID_PARAMETERS;
    // Calling this again while a window exists changes nothing: the new mode, geometry and aspect
    // are not looked at, and only the descriptor is handed out.
    if (xi->window) {
        if (fd)
            *fd = ConnectionNumber(xi->display);
        return 0;
    }
    if (!valid_geometry(geometry) || dither_type < SKPLAY_DITHER_GRAY || dither_type > SKPLAY_DITHER_COLOR) {
        XLOG_ERROR(xi, SK_ERR_INVALID_PARAMETERS, "X: cannot create a window for display mode %u", dither_type);
        return SK_ERR_INVALID_PARAMETERS;
    }
    xi->dither_type = dither_type;
    xi->existing_window = existing;
    memcpy(xi->geometry, geometry, sizeof xi->geometry);
    if ((flags & VOH_FLAG_PEL_ASPECT_VALID) && pel_aspect && valid_pel_aspect(*pel_aspect))
        xi->pel_aspect = *pel_aspect;
    // The factors may have been set by a scale control code before there was a window: 352 at 2.0
    // asks for 704. For an existing window use_existing_window replaces both values with the real
    // size.
    xi->window_width = uint32_t(geometry[VOH_GEOMETRY_WIDTH] * xi->scale_h);
    xi->window_height = uint32_t(geometry[VOH_GEOMETRY_HEIGHT] * xi->scale_v);
    Display *d = xi->display;

    if (existing != VOH_NEW_WINDOW) {
        // Someone else's window: a bad id, or one that goes away meanwhile, is a failure
        // reported to the caller, never the end of the player.
        x_error_trap trap(xi);
        int status = use_existing_window(xi, existing);
        if (status == 0) {
            xi->gc = XCreateGC(d, xi->window, 0, nullptr);
            adjust_scaling(xi);
            // The attributes may have been read just before the window went away. This waits for
            // the answers to the requests sent since, so that such a loss becomes a status.
            if (trap.failed()) {
                XLOG_ERROR(xi, -1, "X: cannot use existing window 0x%lx", xi->window);
                if (xi->gc)
                    XFreeGC(d, xi->gc);
                status = -1;
            }
        }
        // Brings the instance back to having no window, so a later call can try again. The shared
        // colormap is only forgotten, because it belongs to the window's owner.
        if (status != 0) {
            xi->gc = nullptr;
            xi->window = 0;
            xi->visual = nullptr;
            xi->saved_colormap = xi->shared_colormap = xi->colormap = 0;
            xi->dither_type = 0;
            return status;
        }
        XLOG(xi, "X: new graphic context = 0x%lx", XGContextFromGC(xi->gc));
        if (fd)
            *fd = ConnectionNumber(d);
        XLOG(xi, "X: setting event mask: 0x%lx", long(xi->event_mask | StructureNotifyMask | ExposureMask));
        return 0;
    }

    if (int status = create_own_window(xi, dither_type); status != 0) {
        xi->dither_type = 0;
        return status;
    }
    if (fd)
        *fd = ConnectionNumber(d);
    xi->gc = XCreateGC(d, xi->window, 0, nullptr);
    XLOG(xi, "X: new graphic context = 0x%lx", XGContextFromGC(xi->gc));
    set_icon(xi);
    // The order counts: adjust_scaling may change the window's size, and set_standard_properties
    // then tells the window manager the size that came out of it.
    adjust_scaling(xi);
    set_standard_properties(xi);
    const long mask = long(xi->event_mask) | StructureNotifyMask | ExposureMask;
    XLOG(xi, "X: setting event mask: 0x%lx", mask);
    // Events are selected before the window is mapped; otherwise the Expose that follows the
    // mapping could be missed, and the picture would stay undrawn.
    XSelectInput(d, xi->window, mask);
    XLOG(xi, "X: XMapWindow: w = 0x%lx", xi->window);
    XMapWindow(d, xi->window);
    XLOG(xi, "X: XMoveWindow: w = 0x%lx, x = %d, y = %d", xi->window, xi->x, xi->y);
    XMoveWindow(d, xi->window, xi->x, xi->y);
    XFlush(d);
    return 0;
}

// Where the own window really is: its frame's origin (the parent, when a window manager
// put one around it) or its own, in root coordinates, reported to the front end.
void save_window_position(xinfo *xi)
{
    Display *d = xi->display;
    Window target = xi->window;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    // A window manager usually puts the window inside a frame of its own, which then is the
    // parent. If the query fails, target stays the window and root stays 0, which the translation
    // below replaces with the default root.
    if (XQueryTree(d, xi->window, &root, &parent, &children, &n)) {
        if (children)
            XFree(children);
        // Without a window manager the parent is the root window: the window is its own frame.
        if (xi->window_origin_method == 0 && parent != 0 && parent != root)
            target = parent;
    }
    XLOG(xi, "X: get_window_origin_direct = %d, window parent = %ld (window = %ld)", int(xi->window_origin_method),
         long(parent), long(xi->window));
    XWindowAttributes a = {};
    XGetWindowAttributes(d, target, &a);
    XLOG(xi, "X: XGetWindowAttributes: window position x = %d, y = %d, border_width = %d", a.x, a.y, a.border_width);
    int rx = 0, ry = 0;
    Window child = 0;
    // The attributes give a position relative to the parent, so this turns the target's corner (0,
    // 0) into root coordinates. These are the values that are kept.
    XTranslateCoordinates(d, target, root ? root : DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
    XLOG(xi, "X: XTranslateCoordinates: returned rx = %d, ry = %d", rx, ry);
    // Kept after the window is gone: the next own window is created and moved to this place, so a
    // change of display mode does not make it jump back to the start position.
    xi->x = rx;
    xi->y = ry;
    XLOG(xi, "X: saving window position x = %d, y = %d", rx, ry);
    XLOG(xi, "X: sending SKPLAY_VOH_X_FEEDBACK_TYPE_WINDOW_POSITION x = %d, y = %d", rx, ry);
    voh_x_feedback record = {};
    record.type = SKPLAY_VOH_X_FEEDBACK_TYPE_WINDOW_POSITION;
    record.data.position.x = rx;
    record.data.position.y = ry;
    send_feedback(xi, &record, VOH_X_FEEDBACK_SIZE);
}

void voh_x_dithered_image_free(void *p);
void voh_x_free_clut(void *p);

void voh_x_window_destroy(void *p)
{
    auto *xi = static_cast<xinfo *>(p);
    if (!xi || !xi->window)
        return;
    Display *d = xi->display;
    // Has to come before the window and its visual are cleared, while the instance still describes
    // a complete display.
    if (xi->dithered_image_array) // the caller should have released it: never leave it behind
        voh_x_dithered_image_free(xi);
    std::optional<x_error_trap> trap;
    trap_foreign(xi, trap);
    // own_window reads xi->window and so must be asked before that is set to 0. The position is
    // saved first because a destroyed window no longer has one.
    if (own_window(xi)) {
        save_window_position(xi);
        XLOG(xi, "X: unmapping window 0x%lx", xi->window);
        XUnmapWindow(d, xi->window);
        XLOG(xi, "X: destroying window 0x%lx", xi->window);
        XDestroyWindow(d, xi->window);
    } else if (xi->saved_colormap) {
        XLOG(xi, "X: restoring original window colormap 0x%lx", xi->saved_colormap);
        XSetWindowColormap(d, xi->window, xi->saved_colormap);
    }
    xi->window = 0;
    xi->visual = nullptr;
    xi->saved_colormap = 0;
    // The palette goes before the colormap: free_private_colormap sets colormap to 0, and
    // free_pixels would then have nothing to free the entries from.
    voh_x_free_clut(xi);
    free_private_colormap(xi);
    xi->dither_type = 0;
    if (xi->gc) {
        XLOG(xi, "X: freeing graphic context = 0x%lx", XGContextFromGC(xi->gc));
        XFreeGC(d, xi->gc);
        xi->gc = nullptr;
    }
    if (xi->icon_pixmap) {
        XFreePixmap(d, xi->icon_pixmap);
        xi->icon_pixmap = 0;
    }
    XFlush(d);
}

void voh_x_free(void *p)
{
    auto *xi = static_cast<xinfo *>(p);
    if (!xi)
        return;
    // The window's destruction releases the image too, so the second branch is for an image left
    // without a window. Both need the connection, which is closed after them.
    if (xi->window)
        voh_x_window_destroy(xi);
    else if (xi->dithered_image_array)
        voh_x_dithered_image_free(xi);
    XLOG(xi, "X: closing display connection");
    XCloseDisplay(xi->display);
    free(xi->window_name);
    free(xi->icon_name);
    XLOG(xi, "X: releasing xinfo memory");
    // The calling thread may hold a different instance by now; its key is then left as it is.
    if (pthread_getspecific(Xinfo_key) == xi)
        pthread_setspecific(Xinfo_key, nullptr);
    memset(xi, 0, sizeof *xi);
    free(xi);
}

// ---------------------------------------------------------------------------
// Palette

// The colours the current conversion wants for at most n entries, bounded by n.
uint32_t ask_clut(xinfo *xi, uint32_t n, uint8_t *rgb)
{
    display_services *s = xi->services;
    n = std::min(n, PALETTE_SIZE);
    // The service may return fewer colours than asked for, and nothing or a negative number
    // becomes 0. A larger count is cut to n, since the caller's buffer holds no more than 256
    // entries of 3 bytes.
    const int m = s && s->get_clut ? s->get_clut(s, n, rgb) : 0;
    return m <= 0 ? 0 : std::min(uint32_t(m), n);
}

void free_pixels(xinfo *xi, uint32_t n)
{
    // XFreeColors wants unsigned long values, so the bytes are widened. An entry that two colours
    // share appears twice, as it must, because each allocation has to be given back once.
    unsigned long pixels[PALETTE_SIZE];
    for (uint32_t i = 0; i < n; i++)
        pixels[i] = xi->pixels[i];
    if (n)
        XFreeColors(xi->display, xi->colormap, pixels, int(n), 0);
}

// Allocates the colours in order in `colormap` up to the first that fails; returns how many.
uint32_t alloc_colors(xinfo *xi, const uint8_t *rgb, uint32_t m)
{
    // Stopping at the first failure leaves entries 0 to i - 1 allocated, and the returned count
    // tells the caller exactly how many to free.
    for (uint32_t i = 0; i < m; i++) {
        XColor c = {};
        // X colour values have 16 bits, so the 8-bit value goes into the upper half: 255 becomes
        // 65280.
        c.red = uint16_t(rgb[3 * i] << 8);
        c.green = uint16_t(rgb[3 * i + 1] << 8);
        c.blue = uint16_t(rgb[3 * i + 2] << 8);
        c.flags = DoRed | DoGreen | DoBlue;
        if (!XAllocColor(xi->display, xi->colormap, &c))
            return i;
        if (c.pixel >= PALETTE_SIZE) { // no 8-bit pixel: of no use to the palette
            // This entry is not part of the returned count, so it is given back here; the caller
            // frees only the ones before it.
            XFreeColors(xi->display, xi->colormap, &c.pixel, 1, 0);
            return i;
        }
        xi->pixels[i] = uint8_t(c.pixel);
    }
    return m;
}

void log_colors(xinfo *xi, const uint8_t *rgb, uint32_t m)
{
    for (uint32_t i = 0; i < m; i++)
        XLOG(xi, "X: allocated color #%3u: r = %3u, g = %3u, b = %3u", i, rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
}

// Takes all m colours or none. On a shortfall the ones already taken are freed and a number below
// m is returned; ncolors stays as it was.
uint32_t alloc_shared_colors(xinfo *xi, const uint8_t *rgb, uint32_t m)
{
    XLOG(xi, "X: will attempt to allocate %u colors in shared colormap", m);
    if (!xi->shared_colormap) {
        XLOG(xi, "X: no shared colormap available");
        return 0;
    }
    // Must be set before allocating: alloc_colors and free_pixels both work on colormap, whichever
    // of the two it is at the time.
    xi->colormap = xi->shared_colormap;
    const uint32_t got = alloc_colors(xi, rgb, m);
    if (got < m) {
        XLOG(xi, "X: could only allocate %u colors in shared colormap, %u needed", got, m);
        free_pixels(xi, got);
        return got;
    }
    log_colors(xi, rgb, m);
    xi->ncolors = m;
    XLOG(xi, "X: %u colors allocated in shared colormap 0x%x", m, unsigned(xi->colormap));
    XLOG(xi, "X: attaching shared colormap to window");
    set_window_colormap(xi, xi->colormap);
    return m;
}

void alloc_private_colors(xinfo *xi, const uint8_t *rgb, uint32_t m)
{
    XLOG(xi, "X: will allocate %u colors in private colormap", m);
    if (!xi->private_colormap) {
        XLOG(xi, "X: allocating private colormap");
        // Also made for an existing window, using that window's visual. It is kept until the
        // window is destroyed, so later palettes use it again.
        xi->private_colormap = XCreateColormap(xi->display, xi->window, xi->visual, AllocNone);
        if (!xi->private_colormap)
            XFATAL(xi, "X: could not allocate private colormap");
    }
    xi->colormap = xi->private_colormap;
    // There is nothing left to fall back on after the private colormap, so a shortfall ends the
    // program.
    if (alloc_colors(xi, rgb, m) < m)
        XFATAL(xi, "X: cannot allocate color in private colormap");
    log_colors(xi, rgb, m);
    xi->ncolors = m;
    XLOG(xi, "X: %u colors allocated in private colormap", m);
    XLOG(xi, "X: attaching private colormap 0x%x to window", unsigned(xi->colormap));
    set_window_colormap(xi, xi->colormap);
}

// The shared colormap first, each time with a palette one entry smaller than what did not
// fit, down to min_colors; then a private colormap of up to 256 entries.
int voh_x_set_clut(void *p)
{
    auto *xi = static_cast<xinfo *>(p);
    if (!xi || !xi->window)
        return 0;
    std::optional<x_error_trap> trap;
    trap_foreign(xi, trap);
    uint8_t rgb[3 * PALETTE_SIZE];
    uint32_t m = 0;
    if (!xi->use_private_colormap) {
        uint32_t n = xi->max_colors;
        for (;;) {
            m = ask_clut(xi, n, rgb);
            // min_colors is at least 16, so the loop ends here well before n could reach 0.
            if (m == 0 || m < xi->min_colors)
                break;
            if (alloc_shared_colors(xi, rgb, m) == m)
                return int(m);
            // The next request lies below what was just tried, so the loop cannot go on forever.
            // If 256 are asked for, 216 are wanted and the colormap is too full, the next request
            // is for at most 215.
            n = m - 1;
        }
        send_feedback_type(xi, SKPLAY_VOH_X_FEEDBACK_TYPE_PRIVATE_COLORMAP);
        MSG_LOG(msg_of(xi), MSG_GENERAL, MSG_LEVEL_PLAIN, "only %u colors available in shared colormap, need at least %u",
                m, xi->min_colors);
    }
    // The palette is asked for again with the full 256 entries, because the last answer of the
    // loop was shrunk to fit the shared colormap.
    m = ask_clut(xi, PALETTE_SIZE, rgb);
    alloc_private_colors(xi, rgb, m);
    return int(m);
}

void voh_x_free_clut(void *p)
{
    auto *xi = static_cast<xinfo *>(p);
    // ncolors guards against a second release, so calling this twice, or without a palette, does
    // nothing. It has to run before colormap is changed.
    if (!xi || xi->ncolors == 0)
        return;
    XLOG(xi, "X: freeing %u colors from colormap 0x%x", xi->ncolors, unsigned(xi->colormap));
    std::optional<x_error_trap> trap;
    trap_foreign(xi, trap);
    free_pixels(xi, xi->ncolors);
    xi->ncolors = 0;
}

uint8_t *voh_x_get_clut_pixel_values(void *p)
{
    auto *xi = static_cast<xinfo *>(p);
    // Points into the instance: the values change with the next palette, and the pointer is no
    // longer valid after voh_x_free.
    return xi && xi->ncolors ? xi->pixels : nullptr;
}

// The caller supplies room for three entries, in the order red, green, blue. They are 0 as long as
// no window has chosen a visual.
void voh_x_get_rgb_masks(void *p, rgb_mask *masks)
{
    auto *xi = static_cast<xinfo *>(p);
    const Visual *v = xi ? xi->visual : nullptr;
    masks[0].mask = v ? uint32_t(v->red_mask) : 0;
    masks[1].mask = v ? uint32_t(v->green_mask) : 0;
    masks[2].mask = v ? uint32_t(v->blue_mask) : 0;
}

// ---------------------------------------------------------------------------
// Image

size_t image_bytes(const XImage *im)
{
    // One byte more at 3 bytes a pel: the converters store whole words.
    return size_t(im->bytes_per_line) * size_t(im->height) + (im->bits_per_pixel == 24 ? 1 : 0);
}

// The image in a segment shared with the server. The segment is marked for removal as soon
// as it is attached, so it goes when both sides have let go of it, even when the player is
// killed. On failure nothing of it is left and the status is returned.
int alloc_shared_image(xinfo *xi)
{
    Display *d = xi->display;
    XLOG(xi, "X: try allocating dithered image in shared memory...");
    // XShmAttach has no failing return value when the server refuses; the refusal comes as an X
    // error, which this trap turns into a status.
    x_error_trap trap(xi);
    XShmSegmentInfo *si = &xi->shm_info;
    *si = XShmSegmentInfo{};
    si->shmid = -1;
    // Cleared so that errno_status does not report an old error if XShmCreateImage fails without
    // setting errno.
    errno = 0;
    XImage *im = XShmCreateImage(d, xi->visual, xi->depth, ZPixmap, nullptr, si, xi->image_width, xi->image_height);
    if (!im) {
        int status = errno_status();
        XLOG_ERROR(xi, status, "X: shared memory: XShmCreateImage() error");
        return status;
    }
    im->byte_order = LSBFirst;
    im->bitmap_bit_order = LSBFirst;
    int status = 0;
    // The size comes from the image just created, because only then is it known how many bytes the
    // server's format needs for a line.
    si->shmid = voh_x_shm.get(IPC_PRIVATE, image_bytes(im), IPC_CREAT | 0600);
    if (si->shmid < 0) {
        status = errno_status();
        XLOG_ERROR(xi, status, "X: shared memory: shmget() error");
    } else {
        void *address = voh_x_shm.attach(si->shmid, nullptr, 0);
        // Saved at once, since the shmctl call on the next line may overwrite errno. It is used
        // only if the attach turns out to have failed.
        const int attach_status = errno_status();
        voh_x_shm.control(si->shmid, IPC_RMID, nullptr);
        if (address == reinterpret_cast<void *>(-1)) {
            status = attach_status;
            XLOG_ERROR(xi, status, "X: shared memory: shmat() error");
        } else {
            si->shmaddr = im->data = static_cast<char *>(address);
            si->readOnly = False;
            XShmAttach(d, si);
            if (!trap.failed()) {
                xi->ximage = im;
                xi->dithered_image_array = static_cast<uint8_t *>(address);
                XLOG(xi, "X: dithered image allocated in shared memory: 0x%x", unsigned(si->shmid));
                return 0;
            }
            status = -1;
            XLOG_ERROR(xi, status, "X: shared memory: XShmAttach() error");
            // Clean-up after a refused attach: the server's side is let go and waited for before
            // this process unmaps the memory. An error from the detach falls into the same trap.
            XShmDetach(d, si);
            XSync(d, False);
            voh_x_shm.detach(address);
        }
    }
    // XDestroyImage also frees the image's data, which here would be shared memory that malloc
    // does not know. The pointer is taken out first.
    im->data = nullptr;
    XDestroyImage(im);
    *si = XShmSegmentInfo{};
    return status;
}

int alloc_private_image(xinfo *xi, int shm_status)
{
    // A supported extension together with a call to this function means that the shared attempt
    // has just failed, and the front end is told so.
    if (xi->shm_available) {
        send_feedback_type(xi, SKPLAY_VOH_X_FEEDBACK_TYPE_NO_SHARED_MEMORY);
        XLOG(xi, "X: could not allocate in shared memory. dithered image allocated in private memory");
    }
    XLOG(xi, "X: creating X image used for XPutImage: w = %u, h = %u", xi->image_width, xi->image_height);
    // With 0 bytes per line and a pad of 8 bits, Xlib computes lines without gaps: 352 pels of 24
    // bits take 1056 bytes. The data pointer is null until the size is known.
    XImage *im = XCreateImage(xi->display, xi->visual, xi->depth, ZPixmap, 0, nullptr, xi->image_width,
                              xi->image_height, 8, 0);
    if (!im) {
        XLOG_ERROR(xi, -1, "X: XCreateImage() failed");
        return -1;
    }
    im->byte_order = LSBFirst;
    im->bitmap_bit_order = LSBFirst;
    // For 704x480 at 24 bits a line has 2112 bytes, and 480 lines with the extra byte make
    // 1013761.
    const size_t size = image_bytes(im);
    XLOG(xi, "X: allocating %u bytes for dithered image (%ux%ux%u)", unsigned(size), xi->image_width,
         xi->image_height, unsigned(im->bits_per_pixel / 8));
    auto *buffer = static_cast<uint8_t *>(calloc(1, size));
    if (!buffer) {
        XDestroyImage(im);
        // When the shared attempt failed as well, its status is returned, as it is more telling
        // than a plain -1.
        return shm_status != 0 ? shm_status : -1;
    }
    im->data = reinterpret_cast<char *>(buffer);
    xi->ximage = im;
    xi->dithered_image_array = buffer;
    return 0;
}

void image_layout(const xinfo *xi, uint32_t *bytes_per_pel, uint32_t *pel_stride, uint32_t *line_stride,
                  uint32_t *width, uint32_t *height)
{
    const uint32_t bpp = uint32_t(xi->ximage->bits_per_pixel) / 8;
    if (bytes_per_pel)
        *bytes_per_pel = bpp;
    if (pel_stride)
        *pel_stride = bpp;
    if (line_stride)
        *line_stride = uint32_t(xi->ximage->bytes_per_line);
    if (width)
        *width = xi->image_width;
    if (height)
        *height = xi->image_height;
}

int voh_x_dithered_image_alloc(void *p, uint32_t *bytes_per_pel, uint32_t *pel_stride, uint32_t *line_stride,
                               uint32_t *width, uint32_t *height)
{
    auto *xi = static_cast<xinfo *>(p);
    if (!xi)
        return SK_ERR_INVALID_PARAMETERS;
    // An existing image is kept and only its layout is reported, so a new size needs
    // voh_x_dithered_image_free first.
    if (!xi->dithered_image_array) {
        if (!xi->window || !xi->visual) {
            XLOG_ERROR(xi, -1, "X: cannot allocate dithered image without a window");
            return -1;
        }
        // The image grows by whole factors, while the scale may be a fraction. 352x240 at 2.0
        // gives an image of 704x480. show_image limits its rectangle to the image in case the
        // scale is larger than the rounded factor.
        const uint32_t zoom_h = round_to_u32(xi->scale_h), zoom_v = round_to_u32(xi->scale_v);
        xi->shm_in_use = xi->shm_available;
        xi->image_width = xi->geometry[VOH_GEOMETRY_PADDED_WIDTH] * zoom_h;
        xi->image_height = xi->geometry[VOH_GEOMETRY_PADDED_HEIGHT] * zoom_v;
        XLOG(xi, "X: allocating dithered image: w = %u, h = %u", xi->image_width, xi->image_height);
        XLOG(xi, "X: derived from: width = %u, height = %u, horizontal zoom = %6.4f (= %u), vertical zoom = %6.4f (= %u)",
             xi->geometry[VOH_GEOMETRY_PADDED_WIDTH], xi->geometry[VOH_GEOMETRY_PADDED_HEIGHT], xi->scale_h, zoom_h,
             xi->scale_v, zoom_v);
        int shm_status = 0;
        if (xi->shm_in_use) {
            shm_status = alloc_shared_image(xi);
            // Clearing the flag sends the code on to the ordinary image. It also has to be right
            // for later, because showing and freeing the image choose their method by it.
            if (shm_status != 0)
                xi->shm_in_use = 0;
        }
        if (!xi->shm_in_use) {
            if (int status = alloc_private_image(xi, shm_status); status != 0)
                return status;
        }
    }
    image_layout(xi, bytes_per_pel, pel_stride, line_stride, width, height);
    XLOG(xi, "X: dithered image allocated");
    return 0;
}

void voh_x_dithered_image_free(void *p)
{
    auto *xi = static_cast<xinfo *>(p);
    if (!xi)
        return;
    XLOG(xi, "X: destroying dithered image");
    if (!xi->shm_in_use) {
        if (xi->ximage) {
            XLOG(xi, "X: destroying X image used for XPutImage");
            // The buffer came from calloc and is released by the free below. Without this line
            // XDestroyImage would free it first, and it would be freed twice.
            xi->ximage->data = nullptr;
            XLOG(xi, "X: calling XDestroyImage");
            XDestroyImage(xi->ximage);
        }
        free(xi->dithered_image_array);
    } else if (xi->ximage) {
        XLOG(xi, "X: calling XShmDetach");
        // The server lets go first, then this process; shm_info is still needed for both steps and
        // is cleared last.
        XShmDetach(xi->display, &xi->shm_info);
        XLOG(xi, "X: calling XDestroyImage");
        xi->ximage->data = nullptr;
        XDestroyImage(xi->ximage);
        XLOG(xi, "X: calling shmctl");
        voh_x_shm.control(xi->shm_info.shmid, IPC_RMID, nullptr);
        XLOG(xi, "X: calling shmdt");
        voh_x_shm.detach(xi->shm_info.shmaddr);
        xi->shm_info = XShmSegmentInfo{};
    }
    xi->ximage = nullptr;
    xi->dithered_image_array = nullptr;
    XLOG(xi, "X: dithered image destroyed");
}

// There is nothing to lock: the address stays the same until the image is freed, and null means
// that there is none. The layout arguments are left untouched, since voh_x_dithered_image_alloc
// has already reported them.
int voh_x_dithered_image_lock(void *p, uint8_t **array, uint32_t *, uint32_t *, uint32_t *, uint32_t *, int32_t *,
                              int32_t *)
{
    auto *xi = static_cast<xinfo *>(p);
    if (array)
        *array = xi ? xi->dithered_image_array : nullptr;
    return 1;
}

// The picture's rectangle of the image, at its place in the window.
void show_image(xinfo *xi)
{
    XLOG(xi, "X: showing dithered image %u", xi->shown_count++);
    if (!xi->window || !xi->dithered_image_array) {
        XLOG(xi, "X: cannot show dithered image because: xinfo->window = %d and xinfo->dithered_image_array = %d",
             int(xi->window), xi->dithered_image_array ? 1 : 0);
        return;
    }
    // Never more than the image holds: the server refuses a shared-memory put beyond it.
    const uint32_t w = std::min(uint32_t(xi->geometry[VOH_GEOMETRY_WIDTH] * xi->scale_h), xi->image_width);
    const uint32_t h = std::min(uint32_t(xi->geometry[VOH_GEOMETRY_HEIGHT] * xi->scale_v), xi->image_height);
    int x = 0, y = 0;
    if (xi->layout != SKPLAY_VOH_X_LAYOUT_TOP_LEFT) {
        // Centres the picture: 704x480 in a window of 1000x700 lands at (148, 110). In a window
        // 300 wide a picture of 352 starts at -26, and X cuts off both sides evenly. With the top
        // left layout both stay 0.
        x = (int(xi->window_width) - int(w)) / 2;
        y = (int(xi->window_height) - int(h)) / 2;
    }
    std::optional<x_error_trap> trap;
    trap_foreign(xi, trap);
    if (xi->shm_in_use)
        XShmPutImage(xi->display, xi->window, xi->gc, xi->ximage, 0, 0, x, y, w, h, True);
    else
        XPutImage(xi->display, xi->window, xi->gc, xi->ximage, 0, 0, x, y, w, h);
    // Waits until the server has taken the pels from the image. The caller may write the next
    // picture into the same memory as soon as this returns, and with shared memory the server
    // would otherwise show a mixture of both.
    XSync(xi->display, False);
    if (trap && trap->failed())
        XLOG_ERROR(xi, -1, "X: cannot show dithered image in window 0x%lx", xi->window);
}

void voh_x_dithered_image_unlock(void *p)
{
    if (auto *xi = static_cast<xinfo *>(p))
        show_image(xi);
}

// ---------------------------------------------------------------------------
// Scaling and re-creating

// Only 1x and 2x are shown: in fill layout the window's size (and the pel aspect) decide.
void adjust_scaling(xinfo *xi)
{
    if (!xi->window)
        return;
    XLOG(xi, "X: adjusting scaling factors to new window size: w = %u, h = %u", xi->window_width, xi->window_height);
    const double pw = xi->geometry[VOH_GEOMETRY_WIDTH], ph = xi->geometry[VOH_GEOMETRY_HEIGHT];
    double h = xi->scale_h, v = xi->scale_v;
    uint32_t new_w = xi->window_width, new_h = xi->window_height;
    if (xi->layout == SKPLAY_VOH_X_LAYOUT_FILL) {
        // The vertical factor is held at or below the horizontal one. For a 352x240 picture, a
        // 704x480 window gives 2.0 and 2.0, and a 500x400 one gives about 1.42 for both, since 400
        // / 240 = 1.67 is cut down to it.
        h = std::clamp(xi->window_width / pw, 1.0, 2.0);
        v = std::min(std::max(xi->window_height / ph, 1.0), h);
        const double a = xi->pel_aspect;
        if (a > 0) {
            // Shrinks one factor until v / h equals the aspect, without going above the values
            // found so far. With 2.0 and 2.0 and an aspect of 0.5, d is 2.0, so h = 2.0 and v =
            // 1.0; 240 lines stay 240, which the next test turns into 1x.
            if (a < 1) {
                const double d = std::min(v / a, h);
                h = d;
                v = d * a;
            } else {
                const double d = std::min(h * a, v);
                v = d;
                h = d / a;
            }
            new_w = round_to_u32(pw * h);
            new_h = round_to_u32(ph * v);
        }
    }
    // Below twice the picture on either side the result is 1x, so the 500x400 window from above
    // goes back to 352x240. This holds for both layouts, and it means that no zoom between 1x and
    // 2x is enlarged.
    if (new_w < 2 * pw || new_h < 2 * ph) {
        new_w = uint32_t(pw);
        new_h = uint32_t(ph);
        h = v = 1.0;
    }
    if (xi->image)
        xi->image->zoom = h == 2.0 && v == 2.0 ? 1 : 0;
    xi->scale_h = h;
    xi->scale_v = v;
    XLOG(xi, "X: scaling factors : h = %6.4f, v = %6.4f", h, v);
    // An existing window is not resized, since its size is its owner's business; the picture is
    // placed inside it by show_image.
    if (own_window(xi) && (xi->window_width != new_w || xi->window_height != new_h)) {
        XLOG(xi, "X: resizing window: w = %u, h = %u", new_w, new_h);
        XResizeWindow(xi->display, xi->window, new_w, new_h);
        xi->window_width = new_w;
        xi->window_height = new_h;
    }
    // The image no longer fits and goes, and the conversion that wrote into it goes with it.
    // Callers that keep the window must therefore make both again, which is what recreate does.
    voh_x_dithered_image_free(xi);
    if (xi->services && xi->services->dither_free)
        xi->services->dither_free(xi->services);
}

// Second half of a change; dither_free has already been called by then. The new conversion must
// exist before refresh has the picture drawn with it.
void rebuild_conversion(xinfo *xi)
{
    display_services *s = xi->services;
    if (s && s->dither_init)
        s->dither_init(s);
    if (s && s->refresh)
        s->refresh(s);
}

void recreate(xinfo *xi)
{
    adjust_scaling(xi);
    if (!xi->window) {
        // The descriptor is dropped: it is the connection's, not the window's, so the one the
        // caller got earlier still holds.
        int32_t fd = -1;
        int status = voh_x_window_create(xi, xi->dither_type, xi->geometry, xi->existing_window, nullptr, 0, &fd);
        if (status != 0) {
            MSG_FATAL_STATUS(msg_of(xi), status, "X: couldn't create window for selected dither type");
            exit(1);
        }
    }
    voh_dithered_image *im = xi->image;
    uint32_t bytes_per_pel = 0, pel_stride = 0, line_stride = 0, width = 0, height = 0;
    if (int status = voh_x_dithered_image_alloc(xi, &bytes_per_pel, &pel_stride, &line_stride, &width, &height);
        status != 0) {
        MSG_FATAL_STATUS(msg_of(xi), status, "X: cannot allocate dithered image");
        exit(1);
    }
    // The conversions read the layout from this record, so it must be filled before
    // rebuild_conversion sets them up for the new image.
    im->bytes_per_pel = bytes_per_pel;
    im->pel_stride = pel_stride;
    im->line_stride = line_stride;
    im->image_width = width;
    im->image_height = height;
    rebuild_conversion(xi);
}

int voh_x_set_control(void *p, double *pel_aspect, uint32_t flags)
{
    auto *xi = static_cast<xinfo *>(p);
    if (!xi || !(flags & VOH_FLAG_PEL_ASPECT_VALID))
        return 0;
    if (!pel_aspect || !valid_pel_aspect(*pel_aspect)) {
        XLOG_ERROR(xi, SK_ERR_INVALID_PARAMETERS, "X: unusable pel aspect ratio");
        return SK_ERR_INVALID_PARAMETERS;
    }
    // Stored even without a window; the first adjust_scaling after a window is created then uses
    // it.
    xi->pel_aspect = *pel_aspect;
    if (xi->window)
        recreate(xi);
    return 0;
}

// ---------------------------------------------------------------------------
// Events

template <class E>
void copy_pointer_fields(const E &e, voh_x_event *out)
{
    out->time = uint32_t(e.time);
    out->x = e.x;
    out->y = e.y;
    out->x_root = e.x_root;
    out->y_root = e.y_root;
    out->state = e.state;
}

template <class E>
void copy_area_fields(const E &e, voh_x_event *out)
{
    out->x = e.x;
    out->y = e.y;
    out->width = uint32_t(e.width);
    out->height = uint32_t(e.height);
}

// The fields of an X event that the front end needs, whatever the size of Xlib's own record.
void copy_event(const XEvent &e, voh_x_event *out)
{
    *out = voh_x_event{};
    // The fields common to all events are filled first. What detail holds depends on the type: a
    // key code, a button number, the hint flag of a motion or the kind of crossing. Types without
    // a case leave the rest at zero.
    out->type = e.type;
    out->serial = uint32_t(e.xany.serial);
    out->send_event = e.xany.send_event ? 1 : 0;
    out->window = uint32_t(e.xany.window);
    switch (e.type) {
    case KeyPress:
    case KeyRelease:
        copy_pointer_fields(e.xkey, out);
        out->detail = e.xkey.keycode;
        break;
    case ButtonPress:
    case ButtonRelease:
        copy_pointer_fields(e.xbutton, out);
        out->detail = e.xbutton.button;
        break;
    case MotionNotify:
        copy_pointer_fields(e.xmotion, out);
        out->detail = uint32_t(e.xmotion.is_hint);
        break;
    case EnterNotify:
    case LeaveNotify:
        copy_pointer_fields(e.xcrossing, out);
        out->detail = uint32_t(e.xcrossing.detail);
        break;
    case Expose:
        copy_area_fields(e.xexpose, out);
        out->count = uint32_t(e.xexpose.count);
        break;
    case ConfigureNotify:
        copy_area_fields(e.xconfigure, out);
        out->border_width = uint32_t(e.xconfigure.border_width);
        break;
    case ReparentNotify:
        out->x = e.xreparent.x;
        out->y = e.xreparent.y;
        break;
    default: break;
    }
}

void forward_event(xinfo *xi, const XEvent &e)
{
    voh_x_feedback record = {};
    record.type = SKPLAY_VOH_X_FEEDBACK_TYPE_EVENT;
    copy_event(e, &record.data.event);
    send_feedback(xi, &record, VOH_X_FEEDBACK_SIZE);
}

void handle_expose(xinfo *xi, const XEvent &e)
{
    XLOG(xi, "X: handling Expose event");
    // The server sends a run of Expose events and counts down; 0 marks the last one. The whole
    // picture is drawn each time, so one drawing at the end covers the run.
    if (e.xexpose.count == 0 && xi->image && xi->image->source)
        show_image(xi);
    // The handler selects Expose events for its own use, so the front end gets them only if its
    // own mask asked for them.
    if (xi->event_mask & ExposureMask) {
        XLOG(xi, "X: forwarding Expose event to application");
        forward_event(xi, e);
    }
}

// Only the last of the queued size changes counts; returns how many more events it took.
int handle_configure(xinfo *xi, XEvent e)
{
    Display *d = xi->display;
    XLOG(xi, "X: handling ConfigureNotify event");
    XFlush(d);
    // Brings in the size changes that are still on their way, so that dragging a window edge leads
    // to one rebuild instead of many.
    XSync(d, False);
    int taken = 0;
    XEvent next;
    while (XCheckTypedWindowEvent(d, xi->window, ConfigureNotify, &next)) {
        e = next;
        taken++;
    }
    if (e.xconfigure.window == xi->window) {
        const uint32_t w = uint32_t(e.xconfigure.width), h = uint32_t(e.xconfigure.height);
        // Also stops a loop: adjust_scaling may resize the window itself, say from 500x400 to
        // 352x240, and the event for that arrives with the size already stored.
        if (w == xi->window_width && h == xi->window_height) {
            XLOG(xi, "X: ignoring ConfigureNotify event (size unchanged)");
        } else {
            XLOG(xi, "X: ConfigureNotify event has new window size: w = %u, h = %u", w, h);
            // Stored before recreate, because adjust_scaling works out the factors from these two
            // fields.
            xi->window_width = w;
            xi->window_height = h;
            recreate(xi);
        }
    } else {
        XLOG(xi, "X: ignoring ConfigureNotify event (not our window)");
    }
    if (xi->event_mask & StructureNotifyMask)
        forward_event(xi, e);
    return taken;
}

int voh_x_read_and_handle_all_pending_events(void *p, uint32_t expect)
{
    auto *xi = static_cast<xinfo *>(p);
    if (!xi)
        return 0;
    Display *d = xi->display;
    int count = 0;
    // The caller saw something on the connection or waits for it; the round trip makes the server
    // send what it has before the loop decides that there is nothing.
    if (expect && !XPending(d)) {
        XLOG(xi, "X: no pending event, expecting one, calling XSync");
        XSync(d, False);
    }
    while (XPending(d)) {
        count++;
        XLOG(xi, "X: processing pending event");
        XEvent e;
        XNextEvent(d, &e);
        XLOG(xi, "X: received event, type = %d", e.type);
        // Extensions have their event numbers from LASTEvent upwards. The completion events that
        // show_image requests from MIT-SHM end up here and need no handling.
        if (e.type >= LASTEvent) {
            XLOG(xi, "X: type >= LASTEvent, event ignored");
            continue;
        }
        // Events of a window that has since been destroyed can still be in the queue. Acting on an
        // old ConfigureNotify would give the new window a wrong size.
        if (e.xany.window != xi->window) {
            XLOG(xi, "X: ignoring event from window = 0x%x (probably destroyed by now), current window 0x%x",
                 unsigned(e.xany.window), unsigned(xi->window));
            continue;
        }
        switch (e.type) {
        case Expose: handle_expose(xi, e); break;
        // The events that handle_configure took out of the queue did not pass through this loop,
        // so they are added to keep the count right.
        case ConfigureNotify: count += handle_configure(xi, e); break;
        case MapNotify:
        case ReparentNotify:
            XLOG(xi, e.type == MapNotify ? "X: handling MapNotify event" : "X: handling ReparentNotify event");
            if (xi->event_mask & StructureNotifyMask)
                forward_event(xi, e);
            break;
        default:
            XLOG(xi, "X: forwarding event (type = %d) to application", e.type);
            forward_event(xi, e);
            break;
        }
    }
    XLOG(xi, "X: no pending event");
    return count;
}

// ---------------------------------------------------------------------------
// Control codes

// A text payload, ended by a NUL or by the end of the payload; status 0 or the system's error.
int replace_text(char **field, const voh_cntl_message &m, uint32_t payload_size)
{
    // The message was copied into a record of fixed size, so a larger size claimed by the caller
    // must not be followed. The old text is freed only after the copy has worked, and stays in
    // place otherwise.
    char *copy = strndup(m.payload.text, std::min<size_t>(payload_size, VOH_CNTL_PAYLOAD_SIZE));
    if (!copy)
        return errno_status();
    free(*field);
    *field = copy;
    return 0;
}

int cntl_scale(xinfo *xi, double h, double v)
{
    if (!(h >= 1.0 && h <= 2.0 && v >= 1.0 && v <= 2.0)) { // also refuses NaN
        XLOG_ERROR(xi, SK_ERR_INVALID_PARAMETERS, "X: unusable scale factors");
        return SK_ERR_INVALID_PARAMETERS;
    }
    xi->scale_h = h;
    xi->scale_v = v;
    // Without a window the factors wait for voh_x_window_create, which multiplies the picture size
    // by them.
    if (!xi->window)
        return 0;
    const uint32_t w = round_to_u32(xi->geometry[VOH_GEOMETRY_WIDTH] * h);
    const uint32_t ht = round_to_u32(xi->geometry[VOH_GEOMETRY_HEIGHT] * v);
    // The size is changed before recreate because adjust_scaling derives the factors from the
    // window in fill layout. Factors of 1.5 turn 352x240 into 528x360, which is below 2x, so the
    // window ends at 352x240 again.
    if (own_window(xi) && (w != xi->window_width || ht != xi->window_height)) {
        XLOG(xi, "X: resizing window: w = %u, h = %u", w, ht);
        XResizeWindow(xi->display, xi->window, w, ht);
        xi->window_width = w;
        xi->window_height = ht;
    }
    recreate(xi);
    return 0;
}

int voh_x_cntl(void *p, void *message, uint32_t size, Z *)
{
    auto *xi = static_cast<xinfo *>(p);
    constexpr uint32_t header = offsetof(voh_cntl_message, payload);
    if (!xi || !message || size < header)
        return SK_ERR_INVALID_PARAMETERS;
    // A zeroed local copy means that a short message leaves the rest at zero and that the caller's
    // memory needs no particular alignment. Each code checks below how much payload really came.
    voh_cntl_message m = {};
    memcpy(&m, message, std::min<size_t>(size, sizeof m));
    const uint32_t payload_size = size - header;
    auto needs = [&](uint32_t bytes) { return payload_size >= bytes; };
    Display *d = xi->display;
    // A case that is done returns; a break means that the payload was too short or out of range
    // and leads to the error message at the end.
    switch (m.code) {
    case SKPLAY_VOH_X_CNTL_EVENT_MASK:
        if (!needs(4))
            break;
        // Kept even without a window: voh_x_window_create adds it to the two masks that the
        // handler needs for redrawing and for size changes.
        xi->event_mask = m.payload.value;
        if (own_window(xi)) {
            const long mask = long(xi->event_mask) | StructureNotifyMask | ExposureMask;
            XLOG(xi, "X: setting event mask: 0x%lx", mask);
            XSelectInput(d, xi->window, mask);
        }
        return 0;
    case SKPLAY_VOH_X_CNTL_PRIVATE_COLORMAP:
        if (!needs(4))
            break;
        xi->use_private_colormap = m.payload.value != 0;
        // Only these two modes can have a palette that would move to the other colormap. The old
        // palette is given up before the conversion asks for a new one.
        if (xi->dither_type == SKPLAY_DITHER_GRAY || xi->dither_type == SKPLAY_DITHER_ORDERED) {
            if (xi->services && xi->services->dither_free)
                xi->services->dither_free(xi->services);
            rebuild_conversion(xi);
        }
        return 0;
    case SKPLAY_VOH_X_CNTL_RAISE:
        if (xi->window) {
            XLOG(xi, "X: raising window");
            std::optional<x_error_trap> trap;
            trap_foreign(xi, trap);
            XMapRaised(d, xi->window);
            XFlush(d);
        }
        return 0;
    case SKPLAY_VOH_X_CNTL_LAYOUT:
        if (!needs(4) || m.payload.value > SKPLAY_VOH_X_LAYOUT_TOP_LEFT)
            break;
        xi->layout = m.payload.value;
        if (xi->window)
            recreate(xi);
        return 0;
    case SKPLAY_VOH_X_CNTL_ICON_NAME:
        // Stored whether or not there is a window; set_standard_properties hands both names over
        // when the next own window is made.
        if (int status = replace_text(&xi->icon_name, m, payload_size); status != 0)
            return status;
        if (own_window(xi))
            XSetIconName(d, xi->window, xi->icon_name);
        return 0;
    case SKPLAY_VOH_X_CNTL_WINDOW_NAME:
        if (int status = replace_text(&xi->window_name, m, payload_size); status != 0)
            return status;
        if (own_window(xi)) {
            XStoreName(d, xi->window, xi->window_name);
            XFlush(d);
        }
        return 0;
    case SKPLAY_VOH_X_CNTL_MOVE:
        if (!needs(8))
            break;
        // Without an own window the place is only remembered and used for the next one.
        xi->x = m.payload.move.x;
        xi->y = m.payload.move.y;
        if (own_window(xi)) {
            XLOG(xi, "X: XMoveWindow: w = %ld, x = %d, y = %d", long(xi->window), xi->x, xi->y);
            XMoveWindow(d, xi->window, xi->x, xi->y);
            XFlush(d);
        }
        return 0;
    case SKPLAY_VOH_X_CNTL_SCALE:
        if (!needs(16))
            break;
        return cntl_scale(xi, m.payload.scale.h, m.payload.scale.v);
    default:
        XLOG(xi, "X: ignoring unknown control code %u", m.code);
        return SK_ERR_INVALID_PARAMETERS;
    }
    XLOG_ERROR(xi, SK_ERR_INVALID_PARAMETERS, "X: unusable payload for control code %u (%u bytes)", m.code,
               payload_size);
    return SK_ERR_INVALID_PARAMETERS;
}

// Functions that take a void pointer first expect the instance that voh_x_init returned through
// its last argument, and most of them accept null and do nothing or return an error.
constexpr voh_api voh_x_api = {
    .version = VOH_API_VERSION,
    .VOH_init = voh_x_init,
    .VOH_free = voh_x_free,
    .VOH_window_create = voh_x_window_create,
    .VOH_window_destroy = voh_x_window_destroy,
    .VOH_resolve_dither = voh_x_resolve_dither,
    .VOH_read_and_handle_all_pending_events = voh_x_read_and_handle_all_pending_events,
    .VOH_dithered_image_alloc = voh_x_dithered_image_alloc,
    .VOH_dithered_image_free = voh_x_dithered_image_free,
    .VOH_dithered_image_lock = voh_x_dithered_image_lock,
    .VOH_dithered_image_unlock = voh_x_dithered_image_unlock,
    .VOH_set_clut = voh_x_set_clut,
    .VOH_free_clut = voh_x_free_clut,
    .VOH_reserved = nullptr,
    .VOH_get_clut_pixel_values = voh_x_get_clut_pixel_values,
    .VOH_get_rgb_masks = voh_x_get_rgb_masks,
    .VOH_set_control = voh_x_set_control,
    .VOH_cntl = voh_x_cntl,
};

} // namespace

// The table is filled in only when the caller was built for the same version, since its layout
// could differ otherwise. The handler's own version is returned in any case, so the caller can
// compare it before using the table.
extern "C" uint32_t VOH_register_x(voh_api *api, uint32_t version)
{
    if (api && version == VOH_API_VERSION)
        *api = voh_x_api;
    return VOH_API_VERSION;
}
