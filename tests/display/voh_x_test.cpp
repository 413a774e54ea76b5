// The X11 output handler driven through its operations table, as the display services
// drive it, against the tests' own Xvfb (screens at depths 24, 16, 15 and 8): visuals and
// display modes, own, existing and root windows, MIT-SHM and plain images read back with
// XGetImage, shared-memory segments, resizing, Expose, control codes and feedback records.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "display/voh_x.h"
#include "skplay/state_api.h"
#include "support/process.h"

namespace {

constexpr uint32_t BAD_WINDOW = 0x3fffff0; // an id no client of the server has

// ---------------------------------------------------------------------------
// The test's own connection: checks what the handler did. Errors on it are recorded; an
// error of the handler's connection outside the handler's own traps fails the test.

Display *Check = nullptr;
// Not reset between tests; window_exists compares the count before and after one query.
// Handler_errors is set to zero in SetUp and must still be zero in TearDown.
int Check_errors = 0;
int Handler_errors = 0;

// Xlib has one error handler per process, so the display pointer decides which counter goes up.
// Any connection other than Check counts as the handler's, including the extra one that the alpha
// visual test opens. Xlib's default handler would end the process at the first error; the value
// returned here is ignored.
int record_error(Display *d, XErrorEvent *)
{
    (d == Check ? Check_errors : Handler_errors)++;
    return 0;
}

// With test_display() being ":99", screen 2 gives ":99.2".
std::string display_name(int screen)
{
    return test_display() + "." + std::to_string(screen);
}

// The three channel masks of a visual, as the X server reports them. Expected pixels are computed
// from these, independently of the masks the handler itself reports.
struct pixel_format {
    unsigned long red, green, blue;
};

// The builtin is undefined for zero, so an empty mask is given shift 0. For 0xf800 the result is
// 11.
int lowest_bit(unsigned long m)
{
    return m ? __builtin_ctzl(m) : 0;
}

// The pixel of an 8-bit RGB colour under the given masks.
unsigned long pixel_of(const pixel_format &f, unsigned r, unsigned g, unsigned b)
{
    // Keeps the top bits of v that the mask has room for, then shifts them into place. With mask
    // 0xf800 and v = 200: 5 bits, 200 >> 3 = 25, 25 << 11 = 0xc800. Masks must be contiguous and
    // at most 8 bits wide, or the shift count would be negative.
    auto channel = [](unsigned long mask, unsigned v) {
        const int width = __builtin_popcountl(mask);
        return (static_cast<unsigned long>(v) >> (8 - width)) << lowest_bit(mask);
    };
    return channel(f.red, r) | channel(f.green, g) | channel(f.blue, b);
}

// The window must exist when this is called: the masks are read straight from its visual.
pixel_format format_of_window(Window w)
{
    XWindowAttributes a;
    XGetWindowAttributes(Check, w, &a);
    return {a.visual->red_mask, a.visual->green_mask, a.visual->blue_mask};
}

// Pixels of a rectangle of a window that differ from the expected one.
int mismatches(Window w, int x, int y, int width, int height, unsigned long expected)
{
    // The read fails when the rectangle reaches outside the window or the window is not viewable.
    // A failed read counts as every pixel wrong, so it cannot pass for a match.
    XImage *im = XGetImage(Check, w, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!im)
        return width * height;
    int bad = 0;
    for (int j = 0; j < height; j++)
        for (int i = 0; i < width; i++)
            bad += XGetPixel(im, i, j) != expected;
    XDestroyImage(im);
    return bad;
}

// The default argument is evaluated at each call, so a child process that has replaced Check asks
// on its own connection. The alpha visual test passes a connection to a different server.
std::string window_name_of(Window w, Display *d = Check)
{
    char *name = nullptr;
    std::string s;
    // A window without a name gives an empty string, as does a window that is gone.
    if (XFetchName(d, w, &name) && name)
        s = name;
    if (name)
        XFree(name);
    return s;
}

// The top-level window with the given name on a screen.
Window find_window(int screen, const std::string &name, Display *d = Check)
{
    XSync(d, False);
    Window root, parent, *children = nullptr, found = 0;
    unsigned n = 0;
    // Lists the direct children of the root only. A window that has been reparented into a frame
    // is therefore not found by name.
    if (!XQueryTree(d, RootWindow(d, screen), &root, &parent, &children, &n))
        return 0;
    // Children come in stacking order from the bottom up, so of two windows with the same name the
    // lower one is returned. Zero means no match.
    for (unsigned i = 0; i < n && !found; i++)
        if (window_name_of(children[i], d) == name)
            found = children[i];
    if (children)
        XFree(children);
    return found;
}

// The structure is zeroed first, so that a failed query gives zeros and not stale stack contents.
// The sync makes this connection's earlier requests take effect before the query.
XWindowAttributes attributes(Window w)
{
    XWindowAttributes a = {};
    XSync(Check, False);
    XGetWindowAttributes(Check, w, &a);
    return a;
}

// Asks for the window's attributes and sees whether that raised an error. The first sync collects
// errors of earlier requests, which would otherwise be counted against this window.
bool window_exists(Window w)
{
    XSync(Check, False);
    const int before = Check_errors;
    XWindowAttributes a;
    XGetWindowAttributes(Check, w, &a);
    XSync(Check, False);
    return Check_errors == before;
}

// ---------------------------------------------------------------------------
// Shared-memory segments as `ipcs -m` lists them.

struct segment {
    int id;
    unsigned mode;
    unsigned long attached;
};

std::vector<segment> segments_of(pid_t creator)
{
    std::vector<segment> found;
    // SHM_INFO fills a shm_info although shmctl is declared to take a shmid_ds, hence the cast
    // below.
    shm_info info;
    // SHM_INFO returns the highest index in use in the kernel's segment table, not a segment id.
    // On failure it is -1 and the loop does not run.
    const int highest = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds *>(&info));
    for (int i = 0; i <= highest; i++) {
        shmid_ds ds;
        // SHM_STAT takes a table index and returns the id of the segment found there. Indexes
        // without a readable segment give -1 and are passed over.
        const int id = shmctl(i, SHM_STAT, &ds);
        // Other processes on the machine have segments too; the creator's pid picks out those of
        // the process under test.
        if (id >= 0 && ds.shm_cpid == creator)
            found.push_back({id, unsigned(ds.shm_perm.mode), ds.shm_nattch});
    }
    return found;
}

// The server lets go of a segment when it has read the detach or seen the connection close.
bool segments_gone_soon(pid_t creator)
{
    // Up to 200 waits of 5 ms, so about one second before giving up. The list is read once more
    // afterwards, so that a segment released during the last wait still counts as gone.
    for (int i = 0; i < 200 && !segments_of(creator).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return segments_of(creator).empty();
}

// ---------------------------------------------------------------------------
// The display services as a handler sees them.

struct fake_services {
    display_services s; // first: the handler is given its address
    // These three point into the fixture. xi is a pointer to the handle because the handle does
    // not exist until VOH_init has run, which is after SetUp has filled this in.
    const voh_api *api = nullptr;
    void **xi = nullptr;
    voh_dithered_image *image = nullptr;
    std::vector<std::vector<uint8_t>> feedback;
    // What fake_feedback returns to the handler. A test sets it to -1 to act as a front end that
    // cannot take the record.
    int feedback_status = 0;
    std::vector<uint32_t> init_zooms; // the image's zoom at each dither_init
    int dither_frees = 0;
    int refreshes = 0;
    unsigned long pixel = 0; // what a refresh writes into the whole image
    std::vector<uint32_t> clut_asked;
    // Fills rgb with three bytes per colour for at most n colours and returns how many the palette
    // has. While it is unset, fake_get_clut answers -102.
    std::function<int(uint32_t n, uint8_t *rgb)> clut;
};

// The cast holds only as long as s stays the first member, since both then share one address.
fake_services *fake_of(display_services *s)
{
    return reinterpret_cast<fake_services *>(s);
}

// Writes one pixel value over the whole image, as a conversion would, and shows it.
void fill_and_show(fake_services *f, unsigned long pixel)
{
    voh_dithered_image *im = f->image;
    uint8_t *array = nullptr;
    uint32_t left = 0, top = 0, w = 0, h = 0;
    int32_t x0 = 0, y0 = 0;
    // The lock hands out the address of the image's pixels. The rectangle and offsets it also
    // returns are not used, because the whole image is written.
    EXPECT_EQ(f->api->VOH_dithered_image_lock(*f->xi, &array, &left, &top, &w, &h, &x0, &y0), 1);
    ASSERT_NE(array, nullptr);
    // Walks by the strides and not by the width, since lines may be padded. With line_stride 320
    // and pel_stride 4, pixel (3, 2) starts at byte 2 * 320 + 3 * 4 = 652. Bytes go in least
    // significant first: 0xc800 at two bytes per pixel is stored as 00 c8.
    for (uint32_t y = 0; y < im->image_height; y++)
        for (uint32_t x = 0; x < im->image_width; x++)
            for (uint32_t b = 0; b < im->bytes_per_pel; b++)
                array[y * im->line_stride + x * im->pel_stride + b] = uint8_t(pixel >> (8 * b));
    f->api->VOH_dithered_image_unlock(*f->xi);
}

// Keeps a copy of each record in order of arrival; tests rely on that order when they look at the
// first and second forwarded event.
int fake_feedback(display_services *s, const void *data, uint32_t size)
{
    auto *p = static_cast<const uint8_t *>(data);
    fake_of(s)->feedback.emplace_back(p, p + size);
    return fake_of(s)->feedback_status;
}
// Notes the zoom at the moment of the call. Both the length of the list, as a count of image
// creations, and its last entry are checked by the resizing tests.
int fake_dither_init(display_services *s)
{
    fake_of(s)->init_zooms.push_back(fake_of(s)->image->zoom);
    return 0;
}
void fake_dither_free(display_services *s)
{
    fake_of(s)->dither_frees++;
}
int fake_get_clut(display_services *s, uint32_t n, uint8_t *rgb)
{
    fake_of(s)->clut_asked.push_back(n);
    return fake_of(s)->clut ? fake_of(s)->clut(n, rgb) : -102;
}
// Called by the handler when it wants the current picture converted again. It repaints with the
// colour last given to show(), and goes back into the handler through lock and unlock while the
// handler's own call is still running.
void fake_refresh(display_services *s)
{
    fake_of(s)->refreshes++;
    fill_and_show(fake_of(s), fake_of(s)->pixel);
}
uint32_t fake_reserved(display_services *)
{
    return 0;
}

msg_context Test_msg = {MSG_ERRORS | MSG_XLIB | MSG_GENERAL, "skplay", nullptr};

// Rounds up to a multiple of 16: 72 becomes 80, 40 becomes 48, and 64 stays 64.
uint32_t padded(uint32_t v)
{
    return (v + 15) / 16 * 16;
}

// ---------------------------------------------------------------------------

class VohX : public ::testing::Test {
protected:
    voh_api api = {};
    fake_services fake;
    voh_dithered_image image = {};
    // Null means there is no handler to free. A test that calls VOH_free itself must set this back
    // to null, or TearDown would free the handle a second time.
    void *xi = nullptr;
    // The screen create_own searches for its window. init() sets it; a test that calls VOH_init
    // directly has to set it by hand.
    int screen = 0;
    // Picture width and height, then both padded to 16. It keeps its values after create(), so a
    // test can pass it to VOH_window_create again.
    uint32_t geometry[4] = {};
    int32_t fd = -1;

    // One checking connection serves the whole suite. It goes to the server's default screen, but
    // root windows and windows of the other screens are reachable through it as well.
    static void SetUpTestSuite()
    {
        ASSERT_FALSE(test_display().empty()) << "the xvfb fixture did not run";
        Check = XOpenDisplay(test_display().c_str());
        ASSERT_NE(Check, nullptr);
        XSetErrorHandler(record_error);
    }
    static void TearDownTestSuite()
    {
        if (Check)
            XCloseDisplay(Check);
        Check = nullptr;
    }
    void SetUp() override
    {
        // Errors are counted per test, so one test's untrapped error does not fail the next.
        Handler_errors = 0;
        ASSERT_EQ(VOH_register_x(&api, VOH_API_VERSION), uint32_t(VOH_API_VERSION));
        fake.s = {&Test_msg, nullptr, VOH_ID_X11, fake_feedback, fake_dither_init, fake_dither_free,
                  fake_get_clut, fake_refresh, fake_reserved};
        fake.api = &api;
        fake.xi = &xi;
        fake.image = &image;
    }
    void TearDown() override
    {
        // Reached with a live handler when a test ended early or left the freeing to the fixture.
        // Freeing comes before the error count is checked, so errors caused by the cleanup are
        // caught too.
        if (xi)
            api.VOH_free(xi);
        xi = nullptr;
        EXPECT_EQ(Handler_errors, 0) << "an X error of the handler was not trapped";
    }

    void init(int s)
    {
        screen = s;
        std::string name = display_name(s);
        ASSERT_EQ(api.VOH_init(&fake.s, &image, name.data(), uint32_t(name.size()), &xi), 0);
        ASSERT_NE(xi, nullptr);
    }
    // The message is zeroed and sent at full size, so whatever follows a short payload reads as
    // zero. The payload must fit payload.bytes. Tests of truncated messages call VOH_cntl directly
    // instead.
    int cntl(uint32_t code, const void *payload = nullptr, uint32_t payload_size = 0)
    {
        voh_cntl_message m = {};
        m.handler_id = VOH_ID_X11;
        m.code = code;
        if (payload_size)
            memcpy(m.payload.bytes, payload, payload_size);
        return api.VOH_cntl(xi, &m, sizeof m, nullptr);
    }
    // Works before a window exists, when it sets where the next one will appear, as well as on an
    // existing window.
    void move_to(int32_t x, int32_t y)
    {
        int32_t xy[2] = {x, y};
        cntl_and_wait(SKPLAY_VOH_X_CNTL_MOVE, xy, sizeof xy);
    }
    // The size includes the terminating NUL.
    void name_window(const std::string &name)
    {
        ASSERT_EQ(cntl_and_wait(SKPLAY_VOH_X_CNTL_WINDOW_NAME, name.c_str(), uint32_t(name.size() + 1)), 0);
    }
    // A window as the display services make one: window, image, conversion.
    int create(uint32_t type, uint32_t w, uint32_t h, uint32_t existing = VOH_NEW_WINDOW, double aspect = 1.0)
    {
        geometry[0] = w;
        geometry[1] = h;
        // The handler is told both the visible size and the padded size; the image is allocated at
        // the padded one, so 72 x 40 gives an image of 80 x 48.
        geometry[2] = padded(w);
        geometry[3] = padded(h);
        int status = api.VOH_window_create(xi, type, geometry, existing, &aspect, VOH_FLAG_PEL_ASPECT_VALID, &fd);
        // After a failed window the image is freed although none was allocated in this call, so
        // VOH_dithered_image_free has to cope with that. The handler must stay usable afterwards.
        if (status != 0) {
            api.VOH_dithered_image_free(xi);
            return status;
        }
        status = api.VOH_dithered_image_alloc(xi, &image.bytes_per_pel, &image.pel_stride, &image.line_stride,
                                              &image.image_width, &image.image_height);
        // Called only once the image has its final size and zoom. This adds one entry to
        // init_zooms for each create(), so tests take the list's length afterwards as their
        // starting point.
        if (status == 0)
            fake.s.dither_init(&fake.s);
        // Until this has run, the test's connection may not yet see the new window.
        events();
        return status;
    }
    // An own window at the screen's top-left corner, found by its name.
    Window create_own(uint32_t type, uint32_t w, uint32_t h, const std::string &name = "skplay test")
    {
        // Position and name are sent before the window is made and apply from its creation. The
        // name is then the only way to learn the window's id, because the handler does not return
        // it.
        move_to(0, 0);
        name_window(name);
        EXPECT_EQ(create(type, w, h), 0);
        return find_window(screen, name);
    }
    // Undoes create() in reverse: conversion, image, window. The handler itself stays open, so
    // another create() may follow.
    void destroy()
    {
        fake.s.dither_free(&fake.s);
        api.VOH_dithered_image_free(xi);
        api.VOH_window_destroy(xi);
        events();
    }
    // Handles every event the server has for the handler. The last round finds none pending
    // and makes the handler's connection wait for the server: what the handler asked for is
    // then done, and the test's connection sees it.
    int events()
    {
        // Makes the server carry out the test's own requests first. The events they cause for the
        // handler are then already sent when the handler starts to read.
        XSync(Check, False);
        int total = 0;
        // Handling one event can bring about others, such as a resize answered by a resize, so
        // reading goes on until a round handles none. The total is returned for tests that count
        // events.
        for (int n; (n = api.VOH_read_and_handle_all_pending_events(xi, 1)) > 0;)
            total += n;
        return total;
    }
    int cntl_and_wait(uint32_t code, const void *payload = nullptr, uint32_t payload_size = 0)
    {
        const int status = cntl(code, payload, payload_size);
        events();
        return status;
    }
    // The window is used only to find the channel masks; the picture goes wherever the handler
    // draws. The pixel is kept in the fake so that a later refresh repeats the same colour.
    unsigned long show(Window w, unsigned r, unsigned g, unsigned b)
    {
        fake.pixel = pixel_of(format_of_window(w), r, g, b);
        fill_and_show(&fake, fake.pixel);
        return fake.pixel;
    }
    // The first four bytes of a record hold its type. Shorter records are passed over, and the
    // order of arrival is kept.
    std::vector<std::vector<uint8_t>> feedback_of_type(uint32_t type)
    {
        std::vector<std::vector<uint8_t>> r;
        for (auto &f : fake.feedback)
            if (f.size() >= 4 && *reinterpret_cast<const uint32_t *>(f.data()) == type)
                r.push_back(f);
        return r;
    }
};

// A forked child must not talk on its parent's connection: it opens its own (the
// inherited one is left alone, never closed).
void use_own_check_connection()
{
    // The child's copy of the pointer is overwritten, so every helper that uses Check now talks on
    // the new connection. Leaving through _exit avoids running the parent's exit handlers in the
    // child.
    Check = XOpenDisplay(test_display().c_str());
    if (!Check)
        _exit(3);
}

// Runs body in a child process (in a new IPC namespace when asked); the child's complaint,
// empty when all went well. Skips when the namespace cannot be had.
std::string in_child(bool new_ipc_namespace, const std::function<std::string()> &body, bool *skipped)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    // Output still buffered at the fork would exist in both processes and be printed twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        use_own_check_connection();
        // Google Test failures raised in the child are recorded in the child's memory and lost to
        // the parent. The body therefore returns its complaint as text, which travels through the
        // pipe.
        std::string complaint;
        // Creating an IPC namespace usually needs privileges. A refusal is reported with the word
        // "skip", so a body must not use that word as its complaint.
        if (new_ipc_namespace && unshare(CLONE_NEWIPC) != 0)
            complaint = "skip";
        else
            complaint = body();
        fflush(nullptr);
        if (write(p[1], complaint.data(), complaint.size()) < 0)
            _exit(2);
        // Without this the child would return into the test program and run the remaining tests a
        // second time.
        _exit(0);
    }
    // As long as the parent holds the write end open, its read would never see the end of the
    // data.
    close(p[1]);
    std::string out;
    char buf[512];
    // The pipe is emptied before waiting for the child. In the other order a complaint larger than
    // the pipe's buffer would block both processes.
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *skipped = out == "skip";
    // A crash or a nonzero exit is a complaint in its own right, even when the body had nothing to
    // say. The number is the raw wait status, not the exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child ended with status " + std::to_string(status) + ": " + out;
    return *skipped ? "" : out;
}

// ---------------------------------------------------------------------------

TEST(VohXRegister, FillsEveryOperationButTheReservedSlotOnlyForVersion9)
{
    voh_api api = {};
    // An unsupported version gets the supported one as the answer, and the table is left
    // untouched.
    EXPECT_EQ(VOH_register_x(&api, 8), 9u);
    EXPECT_EQ(api.version, 0u);
    EXPECT_EQ(api.VOH_init, nullptr);
    EXPECT_EQ(VOH_register_x(&api, 9), 9u);
    EXPECT_EQ(api.version, 9u);
    // Reads the operations as a plain array of function pointers starting at VOH_init. This needs
    // the 17 slots to follow one another without other members in between; slot n is at index n -
    // 1.
    void (*const *slots)() = reinterpret_cast<void (*const *)()>(&api.VOH_init);
    for (int slot = 1; slot <= 17; slot++)
        EXPECT_EQ(slots[slot - 1] == nullptr, slot == 13) << "slot " << slot;
}

struct mode_case {
    int screen;
    const char *max_depth; // SKPLAY_FULL_COLOR_MAX_DEPTH, or null
    // Expected values of allowed[1], allowed[2] and allowed[3], in that order.
    int32_t gray, ordered, color;
    uint32_t preferred;
    int depth;        // of the window made for the preferred mode, 0 = none is made
    int visual_class; // of that window
};

TEST_F(VohX, VisualsAndModesPerScreen)
{
    // The last two rows limit the depth to 15. The depth 15 screen still qualifies for colour,
    // while the depth 16 screen then has no mode left and gets no window.
    const mode_case cases[] = {
        {0, nullptr, 1, 0, 1, SKPLAY_DITHER_COLOR, 24, TrueColor},
        {1, nullptr, 1, 0, 1, SKPLAY_DITHER_COLOR, 16, TrueColor},
        {2, nullptr, 1, 0, 1, SKPLAY_DITHER_COLOR, 15, TrueColor},
        {3, nullptr, 1, 1, 0, SKPLAY_DITHER_ORDERED, 8, PseudoColor},
        {2, "15", 1, 0, 1, SKPLAY_DITHER_COLOR, 15, TrueColor},
        {1, "15", 0, 0, 0, SKPLAY_DITHER_NONE, 0, 0},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE("screen " + std::to_string(c.screen) + " max depth " + (c.max_depth ? c.max_depth : "-"));
        if (c.max_depth)
            setenv("SKPLAY_FULL_COLOR_MAX_DEPTH", c.max_depth, 1);
        // The limit is in the environment only while the handler is being opened, so the later
        // calls must go by what was read then.
        init(c.screen);
        unsetenv("SKPLAY_FULL_COLOR_MAX_DEPTH");
        for (uint32_t window : {VOH_NEW_WINDOW, VOH_ROOT_WINDOW}) {
            // None of these starting values is an answer the table expects, so an entry the
            // handler failed to write shows up as a mismatch.
            int32_t allowed[4] = {7, -1, -1, -1};
            uint32_t preferred = 99;
            EXPECT_EQ(api.VOH_resolve_dither(xi, window, allowed, &preferred), 0);
            EXPECT_EQ(allowed[0], 7) << "entry 0 is the caller's";
            // With a depth limit the root window is checked only for the status and for entry 0;
            // the table's expectations then apply to new windows.
            if (window == VOH_ROOT_WINDOW && !c.max_depth) {
                EXPECT_EQ(allowed[1], c.gray);
                EXPECT_EQ(allowed[2], c.ordered);
                EXPECT_EQ(allowed[3], c.color);
                EXPECT_EQ(preferred, c.preferred);
            } else if (window == VOH_NEW_WINDOW) {
                EXPECT_EQ(allowed[1], c.gray);
                EXPECT_EQ(allowed[2], c.ordered);
                EXPECT_EQ(allowed[3], c.color);
                EXPECT_EQ(preferred, c.preferred);
            }
        }
        if (c.depth) {
            Window w = create_own(c.preferred, 64, 48);
            ASSERT_NE(w, 0u);
            XWindowAttributes a = attributes(w);
            EXPECT_EQ(a.depth, c.depth);
            EXPECT_EQ(a.visual->c_class, c.visual_class);
            // Depth 24 takes 4 bytes per pixel, depths 16 and 15 take 2, and depth 8 takes 1.
            EXPECT_EQ(image.bytes_per_pel, c.depth == 24 ? 4u : c.depth == 8 ? 1u : 2u);
            // The handler's masks must equal those of the visual the window really got, since
            // conversions are built on them.
            rgb_mask masks[3] = {};
            api.VOH_get_rgb_masks(xi, masks);
            EXPECT_EQ(masks[0].mask, a.visual->red_mask);
            EXPECT_EQ(masks[1].mask, a.visual->green_mask);
            EXPECT_EQ(masks[2].mask, a.visual->blue_mask);
            destroy();
        }
        api.VOH_free(xi);
        xi = nullptr;
    }
}

TEST_F(VohX, GrayModeOnATrueColorScreenUsesTheTrueColorVisual)
{
    init(1);
    Window w = create_own(SKPLAY_DITHER_GRAY, 64, 48);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(attributes(w).depth, 16);
    EXPECT_EQ(attributes(w).visual->c_class, TrueColor);
    destroy();
}

TEST_F(VohX, DisplayNameFromSkplayDisplayWhenTheFrontEndGivesNone)
{
    // The test runs with a DISPLAY that does not exist: the handler must not need it.
    setenv("SKPLAY_DISPLAY", display_name(1).c_str(), 1);
    // No name and size 0 leave the choice of display to the environment. Screen 1 is used because
    // its depth of 16 differs from the default screen's 24, which proves that the variable was
    // followed.
    int status = api.VOH_init(&fake.s, &image, nullptr, 0, &xi);
    unsetenv("SKPLAY_DISPLAY");
    ASSERT_EQ(status, 0);
    screen = 1;
    Window w = create_own(SKPLAY_DITHER_COLOR, 64, 48);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(attributes(w).depth, 16);
    destroy();
    api.VOH_free(xi);
    xi = nullptr;

    // No server answers at this display, so opening fails and the handle must stay null.
    setenv("SKPLAY_DISPLAY", ":4999", 1);
    status = api.VOH_init(&fake.s, &image, nullptr, 0, &xi);
    unsetenv("SKPLAY_DISPLAY");
    EXPECT_EQ(status, -1);
    EXPECT_EQ(xi, nullptr);
}

// An Xvfb of the test's own, with the Composite extension that the shared one (several
// screens) cannot have: its 24-bit screen also offers a 32-bit visual with an alpha channel.
class composite_xvfb {
public:
    // Starts the server and waits until it accepts connections. With -displayfd Xvfb picks a free
    // display number and writes it, followed by a newline, to the given descriptor once it is
    // ready.
    composite_xvfb()
    {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            // The server's own messages are kept out of the test's output.
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // The write end stays open across the exec, because pipe() does not set close-on-exec.
            const std::string fd = std::to_string(p[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "+extension", "COMPOSITE", "-screen",
                   "0", "160x120x24", static_cast<char *>(nullptr));
            // Reached only if Xvfb could not be started. Exiting closes the write end, so the
            // parent reads end of file, the name stays empty and the test is skipped.
            _exit(127);
        }
        // Closed in the parent so that a child that dies is noticed at once, and not only when the
        // poll times out.
        close(p[1]);
        pollfd ready = {p[0], POLLIN, 0};
        std::string number;
        char c = 0;
        // Waits at most 5 seconds for each byte and stops at the newline, at end of file or on a
        // timeout. The bytes "7" and newline give the name ":7".
        while (poll(&ready, 1, 5000) > 0 && read(p[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(p[0]);
        if (!number.empty())
            name_ = ":" + number;
    }
    ~composite_xvfb()
    {
        // pid_ is -1 when the fork did not succeed or was not reached, and kill() with -1 would
        // signal every process the user may signal. Waiting afterwards leaves no zombie.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would end the same server twice.
    composite_xvfb(const composite_xvfb &) = delete;
    composite_xvfb &operator=(const composite_xvfb &) = delete;
    const std::string &name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

TEST_F(VohX, FullColourWindowAvoidsAVisualWithAlpha)
{
    composite_xvfb server;
    if (server.name().empty())
        GTEST_SKIP() << "no Xvfb of our own";
    Display *own = XOpenDisplay(server.name().c_str());
    ASSERT_NE(own, nullptr);
    XVisualInfo want = {};
    want.depth = 32;
    want.c_class = TrueColor;
    int n = 0;
    // Only asks whether such a visual exists; without one the handler would have nothing to avoid
    // and the test would prove nothing.
    XVisualInfo *alpha = XGetVisualInfo(own, VisualDepthMask | VisualClassMask, &want, &n);
    if (!alpha) {
        XCloseDisplay(own);
        GTEST_SKIP() << "the server offers no 32-bit visual";
    }
    XFree(alpha);
    std::string name = server.name();
    ASSERT_EQ(api.VOH_init(&fake.s, &image, name.data(), uint32_t(name.size()), &xi), 0);
    move_to(0, 0);
    name_window("alpha");
    ASSERT_EQ(create(SKPLAY_DITHER_COLOR, 64, 48), 0);
    // Check is connected to the shared server, so this window has to be looked up on the
    // connection to the new one.
    Window w = find_window(0, "alpha", own);
    ASSERT_NE(w, 0u);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(own, w, &a));
    EXPECT_EQ(a.depth, 24);
    destroy();
    // Freed here and not left to TearDown: the server ends with this scope, and the handler's
    // connection must be closed before that.
    api.VOH_free(xi);
    xi = nullptr;
    XCloseDisplay(own);
}

// ---------------------------------------------------------------------------
// Images

int fail_shmget(key_t, size_t, int)
{
    errno = ENOSPC;
    return -1;
}

enum class shm_mode { on, off_by_environment, shmget_fails };

TEST_F(VohX, UniformColourReadsBackExactlyWithAndWithoutSharedMemory)
{
    // The handler makes its shared-memory calls through this global table. The copy is put back at
    // the end of each round, so that the replacement does not reach the following rounds or tests.
    const voh_x_shm_calls real = voh_x_shm;
    for (int s : {0, 1, 2}) {
        for (shm_mode mode : {shm_mode::on, shm_mode::off_by_environment, shm_mode::shmget_fails}) {
            SCOPED_TRACE("screen " + std::to_string(s) + " shm mode " + std::to_string(int(mode)));
            if (mode == shm_mode::off_by_environment)
                setenv("SKPLAY_NO_SHARED_MEMORY", "", 1);
            if (mode == shm_mode::shmget_fails)
                voh_x_shm.get = fail_shmget;
            init(s);
            // Records pile up across rounds, and the count below is meant for this round alone.
            fake.feedback.clear();
            Window w = create_own(SKPLAY_DITHER_COLOR, 72, 40); // padded to 80 x 48
            ASSERT_NE(w, 0u);
            EXPECT_EQ(image.image_width, 80u);
            EXPECT_EQ(image.image_height, 48u);
            EXPECT_GE(image.line_stride, image.image_width * image.bytes_per_pel);

            // The handler runs inside the test process, so its segments carry this process's pid.
            std::vector<segment> segs = segments_of(getpid());
            if (mode == shm_mode::on) {
                ASSERT_EQ(segs.size(), 1u);
                EXPECT_EQ(segs[0].mode & 0777, 0600u);
                EXPECT_NE(segs[0].mode & SHM_DEST, 0u) << "marked for removal while in use";
                EXPECT_EQ(segs[0].attached, 2u) << "the player and the server";
            } else {
                EXPECT_TRUE(segs.empty());
            }
            // Only a failed attempt is reported to the front end. Switching shared memory off
            // through the environment is a choice and produces no record.
            EXPECT_EQ(feedback_of_type(SKPLAY_VOH_X_FEEDBACK_TYPE_NO_SHARED_MEMORY).size(),
                      mode == shm_mode::shmget_fails ? 1u : 0u);
            for (auto &f : feedback_of_type(SKPLAY_VOH_X_FEEDBACK_TYPE_NO_SHARED_MEMORY))
                EXPECT_EQ(f.size(), 4u);

            // Two different colours in a row, so that a second picture that failed to arrive could
            // not pass on the strength of the first.
            for (auto rgb : {std::array<unsigned, 3>{200, 100, 50}, std::array<unsigned, 3>{8, 252, 132}}) {
                const unsigned long pixel = show(w, rgb[0], rgb[1], rgb[2]);
                EXPECT_EQ(mismatches(w, 0, 0, 72, 40, pixel), 0) << std::hex << pixel;
            }
            events(); // the completion events of the shared-memory puts
            destroy();
            api.VOH_free(xi);
            xi = nullptr;
            // Segments were marked for removal while attached, so they disappear when both the
            // player and the server have let go.
            EXPECT_TRUE(segments_gone_soon(getpid()));
            unsetenv("SKPLAY_NO_SHARED_MEMORY");
            voh_x_shm = real;
        }
    }
}

TEST_F(VohX, SharedMemoryRefusedByTheServerFallsBackToAPlainImage)
{
    // In an IPC namespace of its own the server cannot attach the segment (an id that is
    // free in the server's namespace: the first id of a new namespace is 0).
    shmid_ds ds;
    // If id 0 existed there, the server could find a segment under the id the child sends, and the
    // attach would not fail as the test needs.
    if (shmctl(0, IPC_STAT, &ds) == 0)
        GTEST_SKIP() << "segment id 0 is in use in the server's namespace";
    bool skipped = false;
    std::string complaint = in_child(
        true,
        [&]() -> std::string {
            init(0);
            Window w = create_own(SKPLAY_DITHER_COLOR, 64, 48);
            if (!w)
                return "no window";
            if (feedback_of_type(SKPLAY_VOH_X_FEEDBACK_TYPE_NO_SHARED_MEMORY).size() != 1)
                return "no feedback of type 0";
            if (!segments_of(getpid()).empty())
                return "a segment is left after the failed attach";
            const unsigned long pixel = show(w, 10, 20, 30);
            if (int bad = mismatches(w, 0, 0, 64, 48, pixel); bad != 0)
                return std::to_string(bad) + " pixels differ";
            destroy();
            api.VOH_free(xi);
            xi = nullptr;
            // TearDown runs in the parent, which has its own copy of the counter, so the child has
            // to report its X errors itself.
            return Handler_errors ? "untrapped X error" : "";
        },
        &skipped);
    if (skipped)
        GTEST_SKIP() << "no IPC namespace of our own";
    EXPECT_EQ(complaint, "");
}

TEST_F(VohX, KilledPlayerLeavesNoSegmentBehind)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    // The child acts as a player that shows a window and is then killed without a chance to clean
    // up.
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        use_own_check_connection();
        init(0);
        create_own(SKPLAY_DITHER_COLOR, 64, 48);
        fflush(nullptr);
        // A nonzero width shows that the image was allocated. The parent expects 'r' and takes the
        // byte as the signal to look at the segments.
        const char c = image.image_width ? 'r' : 'f';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        // Holds the window and segment in place until the parent's signal arrives.
        pause();
        _exit(0);
    }
    // If the child dies early, the read then returns end of file and does not wait for ever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(c, 'r');
    std::vector<segment> segs = segments_of(child);
    EXPECT_EQ(segs.size(), 1u);
    for (const segment &s : segs) {
        EXPECT_EQ(s.mode & 0777, 0600u);
        EXPECT_NE(s.mode & SHM_DEST, 0u);
    }
    // SIGKILL cannot be caught, so no cleanup code of the player runs. The removal mark checked
    // above is what lets the kernel drop the segment once the last process has detached.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(segments_gone_soon(child));
}

// ---------------------------------------------------------------------------
// Windows

TEST_F(VohX, OwnWindowNamesHintsGeometryAndEvents)
{
    init(0);
    // Five bytes: four letters and the NUL. It is sent before there is a window and must be
    // remembered for it.
    ASSERT_EQ(cntl(SKPLAY_VOH_X_CNTL_ICON_NAME, "icon", 5), 0);
    move_to(30, 40);
    name_window("hints test");
    ASSERT_EQ(create(SKPLAY_DITHER_COLOR, 64, 48), 0);
    Window w = find_window(0, "hints test");
    ASSERT_NE(w, 0u);
    EXPECT_GE(fd, 0);

    XWindowAttributes a = attributes(w);
    EXPECT_EQ(a.x, 30);
    EXPECT_EQ(a.y, 40);
    EXPECT_EQ(a.width, 64);
    EXPECT_EQ(a.height, 48);
    EXPECT_EQ(a.border_width, 0);
    EXPECT_EQ(a.map_state, IsViewable);
    // This field joins the selections of all clients. The test selects nothing on the window, so
    // the bits come from the handler.
    EXPECT_EQ(a.all_event_masks & (StructureNotifyMask | ExposureMask), StructureNotifyMask | ExposureMask);

    char *icon = nullptr;
    ASSERT_TRUE(XGetIconName(Check, w, &icon));
    EXPECT_STREQ(icon, "icon");
    XFree(icon);

    XSizeHints hints = {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(Check, w, &hints, &supplied));
    // Minimum and increment equal the picture, and the maximum is twice the picture. A window
    // manager that follows the hints can thus offer just 64 x 48 and 128 x 96, the sizes for 1x
    // and 2x.
    const long flags = PPosition | PSize | PMinSize | PMaxSize | PResizeInc;
    EXPECT_EQ(hints.flags & flags, flags);
    EXPECT_EQ(hints.min_width, 64);
    EXPECT_EQ(hints.min_height, 48);
    EXPECT_EQ(hints.max_width, 128);
    EXPECT_EQ(hints.max_height, 96);
    EXPECT_EQ(hints.width_inc, 64);
    EXPECT_EQ(hints.height_inc, 48);

    XWMHints *wm = XGetWMHints(Check, w);
    ASSERT_NE(wm, nullptr);
    EXPECT_TRUE(wm->flags & IconPixmapHint);
    Window root;
    int x, y;
    unsigned iw = 0, ih = 0, border, depth = 0;
    // The pixmap is a server resource, so its size can be read through any connection. One bit
    // deep is what the window manager hints require of an icon pixmap.
    EXPECT_TRUE(XGetGeometry(Check, wm->icon_pixmap, &root, &x, &y, &iw, &ih, &border, &depth));
    EXPECT_EQ(iw, 48u);
    EXPECT_EQ(ih, 48u);
    EXPECT_EQ(depth, 1u);
    XFree(wm);

    // Renaming and moving an own window.
    name_window("renamed");
    EXPECT_EQ(window_name_of(w), "renamed");
    move_to(50, 60);
    EXPECT_EQ(attributes(w).x, 50);

    // Cleared so that the position record found below can come only from the destroy.
    fake.feedback.clear();
    destroy();
    EXPECT_FALSE(window_exists(w));
    auto positions = feedback_of_type(SKPLAY_VOH_X_FEEDBACK_TYPE_WINDOW_POSITION);
    ASSERT_EQ(positions.size(), 1u);
    ASSERT_EQ(positions[0].size(), size_t(VOH_X_FEEDBACK_SIZE));
    voh_x_feedback record;
    // Copied and not cast, because the bytes of a vector carry no promise of alignment for the
    // record.
    memcpy(&record, positions[0].data(), sizeof record);
    // The saved position is that of the last move, not the 30, 40 the window was created at.
    EXPECT_EQ(record.data.position.x, 50);
    EXPECT_EQ(record.data.position.y, 60);

    // The next window comes where the last one was.
    ASSERT_EQ(create(SKPLAY_DITHER_COLOR, 64, 48), 0);
    w = find_window(0, "renamed");
    ASSERT_NE(w, 0u);
    EXPECT_EQ(attributes(w).x, 50);
    EXPECT_EQ(attributes(w).y, 60);
    destroy();
}

TEST_F(VohX, AskedAgainForItsWindowTheHandlerAnswersWithItsConnection)
{
    init(0);
    ASSERT_EQ(create(SKPLAY_DITHER_COLOR, 64, 48), 0);
    ASSERT_GE(fd, 0);
    int32_t again = -1;
    // No second window is made and no image is freed in between. The null aspect goes with flags
    // 0, which declare no aspect as valid.
    EXPECT_EQ(api.VOH_window_create(xi, SKPLAY_DITHER_COLOR, geometry, VOH_NEW_WINDOW, nullptr, 0, &again), 0);
    EXPECT_EQ(again, fd);
    destroy();
}

TEST_F(VohX, SavedPositionIsTheFramesOrTheWindowsOwnByOriginMethod)
{
    for (const char *method : {"0", "1"}) {
        SCOPED_TRACE(std::string("origin method ") + method);
        // Like the other variables, it is read when the handler is opened and may be removed
        // straight afterwards.
        setenv("SKPLAY_GET_WINDOW_ORIGIN_METHOD", method, 1);
        init(0);
        unsetenv("SKPLAY_GET_WINDOW_ORIGIN_METHOD");
        Window w = create_own(SKPLAY_DITHER_COLOR, 64, 48);
        ASSERT_NE(w, 0u);
        // A window manager's frame around it.
        Window frame = XCreateSimpleWindow(Check, RootWindow(Check, 0), 100, 80, 80, 70, 0, 0, 0);
        XMapWindow(Check, frame);
        // The window now lies at 5, 7 inside a frame at 100, 80, so its own origin on the screen
        // is 105, 87. Method 0 must report the frame's origin and method 1 the window's.
        XReparentWindow(Check, w, frame, 5, 7);
        XSync(Check, False);
        // Lets the handler see the reparenting before it is asked to save a position.
        events();
        fake.feedback.clear();
        destroy();
        auto positions = feedback_of_type(SKPLAY_VOH_X_FEEDBACK_TYPE_WINDOW_POSITION);
        ASSERT_EQ(positions.size(), 1u);
        voh_x_feedback record;
        memcpy(&record, positions[0].data(), sizeof record);
        EXPECT_EQ(record.data.position.x, method[0] == '0' ? 100 : 105);
        EXPECT_EQ(record.data.position.y, method[0] == '0' ? 80 : 87);
        XDestroyWindow(Check, frame);
        XSync(Check, False);
        api.VOH_free(xi);
        xi = nullptr;
    }
}

TEST_F(VohX, ExistingWindowIsDrawnIntoButNeitherManagedNorDestroyed)
{
    init(0);
    Window mine = XCreateSimpleWindow(Check, RootWindow(Check, 0), 0, 0, 100, 80, 0, 0, 0);
    XMapWindow(Check, mine);
    XSync(Check, False);
    // The union of all clients' event selections, compared again after drawing: a handler that
    // selected events on a window it does not own would change it.
    const long masks_before = attributes(mine).all_event_masks;

    int32_t allowed[4] = {};
    uint32_t preferred = 0;
    EXPECT_EQ(api.VOH_resolve_dither(xi, uint32_t(mine), allowed, &preferred), 0);
    EXPECT_EQ(allowed[1], 1);
    EXPECT_EQ(allowed[2], 0);
    EXPECT_EQ(allowed[3], 1);
    EXPECT_EQ(preferred, uint32_t(SKPLAY_DITHER_COLOR));

    // Centred in layouts 0 and 1, at the top-left corner in layout 2.
    const struct {
        uint32_t layout;
        int x, y;
    } layouts[] = {{1, 18, 16}, {2, 0, 0}, {0, 18, 16}};
    // A picture of 64 x 48 in a window of 100 x 80 leaves margins of (100 - 64) / 2 = 18 and (80 -
    // 48) / 2 = 16. The first layout is set before the window is taken over, the other two while
    // it is in use.
    for (const auto &l : layouts) {
        SCOPED_TRACE("layout " + std::to_string(l.layout));
        ASSERT_EQ(cntl(SKPLAY_VOH_X_CNTL_LAYOUT, &l.layout, 4), 0);
        if (l.layout == 1) {
            ASSERT_EQ(create(SKPLAY_DITHER_COLOR, 64, 48, uint32_t(mine)), 0);
        }
        // Wipes the previous layout's picture, which would otherwise still be there and hide a
        // wrong position.
        XClearWindow(Check, mine);
        XSync(Check, False);
        const unsigned long pixel = show(mine, 90, 180, 30);
        EXPECT_EQ(mismatches(mine, l.x, l.y, 64, 48, pixel), 0);
        // Probes one pixel beside the picture, which must still be background: the corner 0, 0
        // when centred, or 64, 0 just right of it when the picture sits in the corner.
        EXPECT_EQ(mismatches(mine, l.x ? 0 : 64, 0, 1, 1, 0), 0) << "outside the picture";
    }
    EXPECT_EQ(attributes(mine).all_event_masks, masks_before) << "no events selected on it";
    EXPECT_EQ(attributes(mine).width, 100) << "never resized";
    destroy();
    EXPECT_TRUE(window_exists(mine));
    EXPECT_EQ(attributes(mine).map_state, IsViewable);
    XDestroyWindow(Check, mine);
}

TEST_F(VohX, RootWindowIsDrawnIntoAndLeftAlone)
{
    init(0);
    ASSERT_EQ(create(SKPLAY_DITHER_COLOR, 64, 48, VOH_ROOT_WINDOW), 0);
    Window root = RootWindow(Check, 0);
    const unsigned long pixel = show(root, 40, 80, 160);
    // On the 640 x 480 screen the centred picture starts at 288, 216.
    EXPECT_EQ(mismatches(root, (640 - 64) / 2, (480 - 48) / 2, 64, 48, pixel), 0);
    destroy();
    EXPECT_EQ(attributes(root).map_state, IsViewable);
    // The drawing would otherwise stay on the root window for the tests that follow.
    XClearWindow(Check, root);
}

TEST_F(VohX, ExistingPseudoColorWindowGetsItsColormapBack)
{
    init(3);
    Window root = RootWindow(Check, 3);
    // A colormap different from the screen's default, so the check after destroy() shows that this
    // very one was restored and not just the default.
    Colormap own = XCreateColormap(Check, root, DefaultVisual(Check, 3), AllocNone);
    XSetWindowAttributes sa = {};
    sa.colormap = own;
    Window mine = XCreateWindow(Check, root, 0, 0, 80, 60, 0, 8, InputOutput, DefaultVisual(Check, 3), CWColormap, &sa);
    XMapWindow(Check, mine);
    XSync(Check, False);
    const uint32_t one = 1;
    ASSERT_EQ(cntl(SKPLAY_VOH_X_CNTL_PRIVATE_COLORMAP, &one, 4), 0);
    // Writes n grey entries but reports at most 32, and that count is what VOH_set_clut has to
    // return.
    fake.clut = [](uint32_t n, uint8_t *rgb) {
        for (uint32_t i = 0; i < n; i++)
            rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = uint8_t(i);
        return int(std::min(n, 32u));
    };
    ASSERT_EQ(create(SKPLAY_DITHER_GRAY, 64, 48, uint32_t(mine)), 0);
    EXPECT_EQ(api.VOH_set_clut(xi), 32);
    events();
    EXPECT_NE(attributes(mine).colormap, own) << "the palette's private colormap";
    destroy();
    EXPECT_EQ(attributes(mine).colormap, own);
    XDestroyWindow(Check, mine);
    XFreeColormap(Check, own);
}

TEST_F(VohX, BadWindowIdGivesAFailureStatusAndTheHandlerGoesOn)
{
    init(0);
    int32_t allowed[4] = {};
    uint32_t preferred = 0;
    EXPECT_EQ(api.VOH_resolve_dither(xi, BAD_WINDOW, allowed, &preferred), -1);
    EXPECT_EQ(preferred, uint32_t(SKPLAY_DITHER_COLOR)) << "choosing a mode must still be possible";
    // geometry has been filled by this failed attempt and is used again by the direct call below.
    EXPECT_EQ(create(SKPLAY_DITHER_COLOR, 64, 48, BAD_WINDOW), -1);
    EXPECT_EQ(api.VOH_window_create(xi, SKPLAY_DITHER_COLOR, geometry, BAD_WINDOW, nullptr, 0, &fd), -1);

    // A window that goes away while it is drawn into.
    Window mine = XCreateSimpleWindow(Check, RootWindow(Check, 0), 0, 0, 100, 80, 0, 0, 0);
    XMapWindow(Check, mine);
    XSync(Check, False);
    ASSERT_EQ(create(SKPLAY_DITHER_COLOR, 64, 48, uint32_t(mine)), 0);
    // The window disappears behind the handler's back. Its next drawing and cleanup requests then
    // raise errors, which it must trap, as TearDown checks.
    XDestroyWindow(Check, mine);
    XSync(Check, False);
    // The channel masks are taken from the root because the window is gone; the drawing still goes
    // to the destroyed window.
    show(RootWindow(Check, 0), 1, 2, 3);
    destroy();

    // The connection still serves a window of its own.
    Window w = create_own(SKPLAY_DITHER_COLOR, 64, 48);
    ASSERT_NE(w, 0u);
    const unsigned long pixel = show(w, 1, 2, 3);
    EXPECT_EQ(mismatches(w, 0, 0, 64, 48, pixel), 0);
    destroy();
}

// ---------------------------------------------------------------------------
// Events

TEST_F(VohX, ResizingRescalesToTwiceOrBackToOnce)
{
    init(0);
    Window w = create_own(SKPLAY_DITHER_COLOR, 64, 48);
    ASSERT_NE(w, 0u);
    show(w, 200, 30, 60);
    events();
    const size_t inits = fake.init_zooms.size();

    // A user's resize beyond twice the picture: 2x, the window resized to exactly that.
    XResizeWindow(Check, w, 150, 110);
    events();
    EXPECT_EQ(attributes(w).width, 128);
    EXPECT_EQ(attributes(w).height, 96);
    // Zoom is a power of two: 64 << 1 = 128 and 48 << 1 = 96.
    EXPECT_EQ(image.zoom, 1u);
    EXPECT_EQ(image.image_width, 128u);
    EXPECT_EQ(image.image_height, 96u);
    // Exactly one more than before. The handler's own correction from 150 x 110 to 128 x 96 also
    // causes an event, which must not create the image again.
    ASSERT_EQ(fake.init_zooms.size(), inits + 1);
    EXPECT_EQ(fake.init_zooms.back(), 1u);
    EXPECT_EQ(mismatches(w, 0, 0, 128, 96, fake.pixel), 0) << "the refresh showed the 2x image";

    // Just short of twice: back to 1x.
    XResizeWindow(Check, w, 127, 96);
    events();
    EXPECT_EQ(attributes(w).width, 64);
    EXPECT_EQ(attributes(w).height, 48);
    EXPECT_EQ(image.zoom, 0u);
    EXPECT_EQ(image.image_width, 64u);
    EXPECT_EQ(fake.init_zooms.back(), 0u);

    // Several queued size changes: one re-creation, with the last size.
    const size_t before = fake.init_zooms.size();
    XResizeWindow(Check, w, 100, 100);
    XResizeWindow(Check, w, 90, 60);
    XResizeWindow(Check, w, 140, 100);
    events();
    EXPECT_EQ(fake.init_zooms.size(), before + 1);
    EXPECT_EQ(attributes(w).width, 128);
    EXPECT_EQ(image.zoom, 1u);
    destroy();
}

TEST_F(VohX, FillLayoutKeepsThePelAspect)
{
    // 352 x 240 with pel aspect 1: 800 x 600 shows 2x at 704 x 480, 700 x 480 goes back to 1x.
    init(3); // the 8-bit screen: this large window hides no other test's pictures
    move_to(0, 0);
    name_window("aspect");
    ASSERT_EQ(create(SKPLAY_DITHER_ORDERED, 352, 240), 0);
    Window w = find_window(3, "aspect");
    ASSERT_NE(w, 0u);
    // 800 x 600 covers 704 x 480 in both directions. Below, 700 falls 4 short of 704, and that is
    // enough to go back to 1x although the height still fits.
    XResizeWindow(Check, w, 800, 600);
    events();
    EXPECT_EQ(attributes(w).width, 704);
    EXPECT_EQ(attributes(w).height, 480);
    EXPECT_EQ(image.zoom, 1u);
    XResizeWindow(Check, w, 700, 480);
    events();
    EXPECT_EQ(attributes(w).width, 352);
    EXPECT_EQ(attributes(w).height, 240);
    EXPECT_EQ(image.zoom, 0u);
    destroy();
}

TEST_F(VohX, ExposeReshowsThePictureAtTheEndOfItsSeries)
{
    init(0);
    Window w = create_own(SKPLAY_DITHER_COLOR, 64, 48);
    ASSERT_NE(w, 0u);
    const unsigned long pixel = show(w, 250, 250, 10);
    events();
    const int refreshes = fake.refreshes;

    // No frame converted yet: nothing to show again.
    XClearArea(Check, w, 0, 0, 0, 0, True);
    events();
    EXPECT_EQ(mismatches(w, 0, 0, 64, 48, 0), 0);

    yuv_image *frame = reinterpret_cast<yuv_image *>(&image); // any non-null frame
    // The handler takes a non-null source as the sign that the image holds a converted frame. It
    // is set back to null before the cleanup, as it points to no real frame.
    image.source = frame;
    XClearArea(Check, w, 0, 0, 0, 0, True);
    events();
    EXPECT_EQ(mismatches(w, 0, 0, 64, 48, pixel), 0);
    EXPECT_EQ(fake.refreshes, refreshes) << "shown again, not converted again";

    // An Expose with more to follow shows nothing; the last of the series does.
    XClearArea(Check, w, 0, 0, 0, 0, False);
    XEvent e = {};
    e.xexpose.type = Expose;
    e.xexpose.window = w;
    e.xexpose.width = 64;
    e.xexpose.height = 48;
    // The number of Expose events still to follow in the series; zero marks the last one.
    e.xexpose.count = 2;
    XSendEvent(Check, w, False, ExposureMask, &e);
    events();
    EXPECT_EQ(mismatches(w, 0, 0, 64, 48, 0), 0);
    e.xexpose.count = 0;
    XSendEvent(Check, w, False, ExposureMask, &e);
    events();
    EXPECT_EQ(mismatches(w, 0, 0, 64, 48, pixel), 0);
    image.source = nullptr;
    destroy();
}

// ---------------------------------------------------------------------------
// Control codes and feedback

TEST_F(VohX, EventMaskForwardsTheFrontEndsEvents)
{
    init(0);
    const uint32_t mask = ButtonReleaseMask | ExposureMask;
    // Given before the window exists, so it is part of what the window is created with.
    ASSERT_EQ(cntl(SKPLAY_VOH_X_CNTL_EVENT_MASK, &mask, 4), 0);
    Window w = create_own(SKPLAY_DITHER_COLOR, 64, 48);
    ASSERT_NE(w, 0u);
    // Takes care of the events from creating and mapping the window, so that they do not count
    // among the two expected later.
    events();
    fake.feedback.clear();
    fake.feedback_status = -1; // undeliverable feedback is only logged

    XEvent e = {};
    e.xbutton.type = ButtonRelease;
    e.xbutton.window = w;
    e.xbutton.root = RootWindow(Check, 0);
    e.xbutton.time = 1234;
    e.xbutton.x = 11;
    e.xbutton.y = 22;
    e.xbutton.x_root = 33;
    e.xbutton.y_root = 44;
    e.xbutton.state = Button3Mask;
    e.xbutton.button = 3;
    e.xbutton.same_screen = True;
    XSendEvent(Check, w, False, ButtonReleaseMask, &e);
    // The cleared rectangle comes back as the Expose event's position and size, which makes the
    // fields easy to tell apart: 1, 2, 3 and 4.
    XClearArea(Check, w, 1, 2, 3, 4, True);
    EXPECT_EQ(events(), 2);

    auto forwarded = feedback_of_type(SKPLAY_VOH_X_FEEDBACK_TYPE_EVENT);
    ASSERT_EQ(forwarded.size(), 2u);
    voh_x_feedback button, expose;
    ASSERT_EQ(forwarded[0].size(), sizeof button);
    memcpy(&button, forwarded[0].data(), sizeof button);
    memcpy(&expose, forwarded[1].data(), sizeof expose);
    EXPECT_EQ(button.data.event.type, ButtonRelease);
    // The server sets this flag on events that come from XSendEvent.
    EXPECT_EQ(button.data.event.send_event, 1u);
    EXPECT_EQ(button.data.event.window, uint32_t(w));
    EXPECT_EQ(button.data.event.time, 1234u);
    EXPECT_EQ(button.data.event.x, 11);
    EXPECT_EQ(button.data.event.y_root, 44);
    EXPECT_EQ(button.data.event.state, uint32_t(Button3Mask));
    // For a button event the detail field carries the button number.
    EXPECT_EQ(button.data.event.detail, 3u);
    EXPECT_EQ(expose.data.event.type, Expose);
    EXPECT_EQ(expose.data.event.x, 1);
    EXPECT_EQ(expose.data.event.y, 2);
    EXPECT_EQ(expose.data.event.width, 3u);
    EXPECT_EQ(expose.data.event.height, 4u);
    EXPECT_EQ(expose.data.event.count, 0u);
    destroy();
}

TEST_F(VohX, ScaleCodeDoublesTheWindowAndTheImage)
{
    init(1);
    Window w = create_own(SKPLAY_DITHER_COLOR, 64, 48);
    ASSERT_NE(w, 0u);
    show(w, 120, 60, 240);
    const double twice[2] = {2.0, 2.0};
    // Sent without handling events afterwards: window, image and picture must already have changed
    // when the call returns. The events of that resize are handled below and must change nothing
    // more.
    ASSERT_EQ(cntl(SKPLAY_VOH_X_CNTL_SCALE, twice, sizeof twice), 0);
    EXPECT_EQ(attributes(w).width, 128);
    EXPECT_EQ(attributes(w).height, 96);
    EXPECT_EQ(image.zoom, 1u);
    EXPECT_EQ(image.image_width, 128u);
    EXPECT_EQ(fake.init_zooms.back(), 1u);
    EXPECT_EQ(mismatches(w, 0, 0, 128, 96, fake.pixel), 0);
    events();
    EXPECT_EQ(image.zoom, 1u) << "its own resize is no change";

    const double once[2] = {1.0, 1.0};
    ASSERT_EQ(cntl(SKPLAY_VOH_X_CNTL_SCALE, once, sizeof once), 0);
    EXPECT_EQ(attributes(w).width, 64);
    EXPECT_EQ(image.zoom, 0u);
    destroy();
}

TEST_F(VohX, UnusableControlMessagesAreRefusedWithoutHarm)
{
    init(0);
    Window w = create_own(SKPLAY_DITHER_COLOR, 64, 48);
    ASSERT_NE(w, 0u);
    // Not a number, infinite, zero, finite but far too large, and negative. Each pair has at least
    // one such value, and the valid 1.0 beside it must not save the message.
    const double bad_scales[][2] = {{NAN, 1.0}, {1.0, INFINITY}, {0.0, 1.0}, {1e300, 1e300}, {-2.0, 2.0}};
    for (const auto &s : bad_scales)
        EXPECT_EQ(cntl(SKPLAY_VOH_X_CNTL_SCALE, s, sizeof s), SK_ERR_INVALID_PARAMETERS);
    const uint32_t layout = 7;
    EXPECT_EQ(cntl(SKPLAY_VOH_X_CNTL_LAYOUT, &layout, 4), SK_ERR_INVALID_PARAMETERS);
    EXPECT_EQ(cntl(8), SK_ERR_INVALID_PARAMETERS);
    EXPECT_EQ(cntl(0xffffffffu), SK_ERR_INVALID_PARAMETERS);
    voh_cntl_message m = {};
    // A known code is used, so that the refusals below are due to the message size alone. The
    // scale payload is two doubles, 16 bytes, which 12 bytes in total cannot hold.
    m.code = SKPLAY_VOH_X_CNTL_SCALE;
    EXPECT_EQ(api.VOH_cntl(xi, &m, 12, nullptr), SK_ERR_INVALID_PARAMETERS) << "payload too short";
    EXPECT_EQ(api.VOH_cntl(xi, &m, 4, nullptr), SK_ERR_INVALID_PARAMETERS);
    double bad_aspect = NAN;
    EXPECT_EQ(api.VOH_set_control(xi, &bad_aspect, VOH_FLAG_PEL_ASPECT_VALID), SK_ERR_INVALID_PARAMETERS);
    // None of the refused scales, layouts or aspects may have touched the window.
    EXPECT_EQ(attributes(w).width, 64);

    // A name filling the whole payload without a NUL.
    std::string long_name(VOH_CNTL_PAYLOAD_SIZE, 'n');
    ASSERT_EQ(cntl_and_wait(SKPLAY_VOH_X_CNTL_WINDOW_NAME, long_name.data(), VOH_CNTL_PAYLOAD_SIZE), 0);
    EXPECT_EQ(window_name_of(w), long_name);
    // Drawing must still work after everything that was refused.
    const unsigned long pixel = show(w, 5, 6, 7);
    EXPECT_EQ(mismatches(w, 0, 0, 64, 48, pixel), 0);
    EXPECT_EQ(api.VOH_cntl(xi, &m, 0, nullptr), SK_ERR_INVALID_PARAMETERS);
    destroy();
}

// ---------------------------------------------------------------------------
// Palette

// Grabs read-write cells of a screen's default colormap until only `left` stay free.
struct colormap_squeeze {
    // The cells this object holds and gives back in its destructor. They belong to the Check
    // connection, so to the handler they are simply taken.
    std::vector<unsigned long> cells;
    Colormap cmap;
    colormap_squeeze(int screen, int left) : cmap(DefaultColormap(Check, screen))
    {
        unsigned long pixel;
        // One cell at a time until the server refuses, so the result does not depend on how many
        // cells were in use before.
        while (XAllocColorCells(Check, cmap, False, nullptr, 0, &pixel, 1))
            cells.push_back(pixel);
        // Gives back the number asked for, or everything held if that is less.
        for (int i = 0; i < left && !cells.empty(); i++) {
            XFreeColors(Check, cmap, &cells.back(), 1, 0);
            cells.pop_back();
        }
        // The handler is on another connection, so the server must have processed this before the
        // handler asks for colours.
        XSync(Check, False);
    }
    ~colormap_squeeze()
    {
        XFreeColors(Check, cmap, cells.data(), int(cells.size()), 0);
        XSync(Check, False);
    }
};

void distinct_colours(uint32_t n, uint8_t *rgb)
{
    // The red value differs for each of up to 256 entries, so no two can share a cell and n
    // colours need n cells. Values wrap at 256: entry 40 has blue 7 * 40 + 3 = 283, stored as 27.
    for (uint32_t i = 0; i < n; i++) {
        rgb[3 * i] = uint8_t(i + 1);
        rgb[3 * i + 1] = uint8_t(100 + i / 2);
        rgb[3 * i + 2] = uint8_t(7 * i + 3);
    }
}

TEST_F(VohX, PaletteShrinksInTheSharedColormapThenGoesPrivate)
{
    init(3);
    Window w = create_own(SKPLAY_DITHER_ORDERED, 64, 48);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(image.bytes_per_pel, 1u);
    EXPECT_EQ(api.VOH_get_clut_pixel_values(xi), nullptr);
    {
        // 200 colours of which 150 fit: freed, asked again for at most 199.
        colormap_squeeze squeeze(3, 150);
        // Offers 200 colours when asked for 256 and 120 for any smaller request, which leads to
        // exactly one retry.
        fake.clut = [](uint32_t n, uint8_t *rgb) {
            const uint32_t m = n == 256 ? 200 : 120;
            distinct_colours(m, rgb);
            return int(m);
        };
        EXPECT_EQ(api.VOH_set_clut(xi), 120);
        EXPECT_EQ(fake.clut_asked, (std::vector<uint32_t>{256, 199}));
        const uint8_t *pixels = api.VOH_get_clut_pixel_values(xi);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(attributes(w).colormap, DefaultColormap(Check, 3));
        uint8_t rgb[3 * 120];
        distinct_colours(120, rgb);
        // Samples every 17th entry: 0, 17 and so on up to 119. The server keeps 16 bits per
        // channel, of which the upper eight are compared.
        for (uint32_t i = 0; i < 120; i += 17) {
            XColor c = {};
            c.pixel = pixels[i];
            XQueryColor(Check, DefaultColormap(Check, 3), &c);
            EXPECT_EQ(c.red >> 8, rgb[3 * i]) << i;
            EXPECT_EQ(c.blue >> 8, rgb[3 * i + 2]) << i;
        }
        api.VOH_free_clut(xi);
        EXPECT_EQ(api.VOH_get_clut_pixel_values(xi), nullptr);
        events(); // the colours are free again

        // Fewer than the minimum (64) fit: a private colormap of the class's 256, and the front end is told.
        fake.clut_asked.clear();
        fake.feedback.clear();
        // The first squeeze is still alive with 150 cells free. This one takes those and gives 30
        // back, so 30 remain for the handler.
        colormap_squeeze more(3, 30);
        // Traced through: 256 colours do not fit in 30 cells, so 255 is asked for. The 100 offered
        // then do not fit either, so 99 is asked for. That yields 63, below the minimum, and the
        // private colormap starts again with 256.
        fake.clut = [](uint32_t n, uint8_t *rgb) {
            const uint32_t m = n == 256 ? 256 : n > 100 ? 100 : 63;
            distinct_colours(m, rgb);
            return int(m);
        };
        EXPECT_EQ(api.VOH_set_clut(xi), 256);
        events();
        EXPECT_EQ(fake.clut_asked, (std::vector<uint32_t>{256, 255, 99, 256}));
        auto told = feedback_of_type(SKPLAY_VOH_X_FEEDBACK_TYPE_PRIVATE_COLORMAP);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].size(), size_t(VOH_X_FEEDBACK_SIZE));
        EXPECT_NE(attributes(w).colormap, DefaultColormap(Check, 3));
        api.VOH_free_clut(xi);
    }
    destroy();
}

// ---------------------------------------------------------------------------
// Environment

TEST_F(VohX, IllegalEnvironmentValuesEndThePlayer)
{
    // line is a regular expression matched against the error output, hence the escaped parentheses
    // in the first case.
    const struct {
        const char *name, *value, *line;
    } cases[] = {
        {"SKPLAY_8BIT_MAX_COLORS", "15", "illegal maximum number of colors: 15 \\(env variable SKPLAY_8BIT_MAX_COLORS\\)"},
        {"SKPLAY_8BIT_MIN_COLORS", "257", "illegal minimum number of colors: 257"},
        {"SKPLAY_FULL_COLOR_MAX_DEPTH", "8", "X: illegal full color max depth: 8"},
        {"SKPLAY_FULL_COLOR_MAX_DEPTH", "33", "X: illegal full color max depth: 33"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process that has to exit with status 1, so the variable
        // set in it does not reach the other cases. Only the error stream is matched, so standard
        // output is redirected into it.
        EXPECT_EXIT(
            {
                setenv(c.name, c.value, 1);
                dup2(2, 1);
                init(0);
            },
            ::testing::ExitedWithCode(1), c.line);
    }
}

} // namespace
