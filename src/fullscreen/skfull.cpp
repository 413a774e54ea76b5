// skfull: the fullscreen output plug-in. Switches the screen to an SDL video mode of the
// picture's padded size (fullscreen where possible), lends the SDL screen surface for the
// player's full-colour conversion and shows it; any key or mouse button gives the display
// back to the player's window. Loaded by the player with dlopen; exports only VOH_register.
#include "fullscreen/skfull.h"

#include <SDL_syswm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "skplay/msg.h"
#include "skplay/state_api.h"

namespace {

msg_context *msg_of(const sdl_xinfo *xi)
{
    return xi && xi->services && xi->services->msg ? xi->services->msg : &Msg_dummy;
}

#define SLOG(xi, ...) MSG_LOG(msg_of(xi), MSG_XLIB, MSG_LEVEL_PLAIN, __VA_ARGS__)
#define SLOG_ERROR(xi, status, ...) \
    MSG_LOG_STATUS(msg_of(xi), MSG_ERRORS | MSG_XLIB, MSG_LEVEL_ERROR, (status), __VA_ARGS__)

// A message of several lines for the person at the screen, printed whatever the message mask
// while this is in scope: standard output stays locked for it, so no other thread's log line
// comes between its lines (the lock is recursive: they are printed with the ordinary calls).
class message {
public:
    message() { flockfile(stdout); }
    ~message()
    {
        fflush(stdout);
        funlockfile(stdout);
    }
    message(const message &) = delete;
    message &operator=(const message &) = delete;
};

void advise(const char *const *lines)
{
    const message m;
    for (; *lines; lines++)
        fputs(*lines, stdout);
}

const char *const Restart_advice[] = {
    "skplay: restart the X server with 16-bit, 24-bit or 32-bit depth\n",
    "skplay: with: startx -- -bpp <depth> [e.g. startx -- -bpp 16]\n",
    nullptr,
};

const char *const Not_full_color_advice[] = {
    "skplay: fullscreen can only be used with full-color video\n",
    Restart_advice[0],
    Restart_advice[1],
    "skplay: and make sure that video mode is set to full-color\n",
    nullptr,
};

const char *const Root_advice[] = {
    "skplay: You must be root (or skplay must be set-uid root) to use fullscreen\n",
    "skplay: For set-uid root, become root and use the following commands:\n",
    "skplay: $ chown root skplay; chmod +s skplay\n",
    "skplay: Then restart the program and try again...\n",
    "skplay: Note: set-uid programs may create security holes\n",
    "skplay: and should not be used (unless necessary) on secured systems\n",
    nullptr,
};

const char *const Mode_advice[] = {
    "skplay: make sure that XFree86 is configured to support at least one\n",
    "skplay: resolution equal or larger than the video size of this stream.\n",
    nullptr,
};

// The status of a failed SDL call: its system error, or -1 when it left none.
int failure_status()
{
    return errno != 0 ? errno : -1;
}

// SKPLAY_SDL_BPP_MODE: a decimal 0..3; anything else is logged and gives the best mode.
uint32_t bpp_mode_from_environment(const sdl_xinfo *xi)
{
    const char *text = getenv("SKPLAY_SDL_BPP_MODE");
    if (!text)
        return SKFULL_BPP_BEST;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && text[0] != '-' && v <= SKFULL_BPP_32)
        return uint32_t(v);
    SLOG(xi, "X: SDL: illegal SKPLAY_SDL_BPP_MODE = %s, using default", text);
    return SKFULL_BPP_BEST;
}

// The variables that take a flag away from the mode asked of SDL, in the order they are read.
struct flag_variable {
    const char *name;
    uint32_t flag;
    const char *log;
};
constexpr flag_variable Flag_variables[] = {
    {"SKPLAY_SDL_NO_HWPALETTE", SDL_HWPALETTE, "X: SDL: no SDL_HWPALETTE"},
    {"SKPLAY_SDL_NO_FULLSCREEN", SDL_FULLSCREEN, "X: SDL: no SDL_FULLSCREEN"},
    {"SKPLAY_SDL_NO_DOUBLEBUF", SDL_DOUBLEBUF, "X: SDL: no SDL_DOUBLEBUF"},
    {"SKPLAY_SDL_NO_HWSURFACE", SDL_HWSURFACE, "X: SDL: no SDL_HWSURFACE"},
};

void quit_sdl(sdl_xinfo *xi)
{
    SLOG(xi, "X: SDL: calling SDL_Quit");
    SDL_Quit();
    xi->surface = nullptr;
    xi->fd = -1;
}

// ---------------------------------------------------------------------------
// Slots

int sdl_init(display_services *services, voh_dithered_image *image, void *, uint32_t, void **out)
{
    auto *xi = static_cast<sdl_xinfo *>(calloc(1, sizeof(sdl_xinfo)));
    if (!xi) {
        msg_context *msg = services && services->msg ? services->msg : &Msg_dummy;
        MSG_LOG_STATUS(msg, MSG_ERRORS | MSG_XLIB, MSG_LEVEL_ERROR, SK_ERR_NO_MEMORY, "X: cannot allocate xinfo");
        MSG_LOG(msg, MSG_XLIB, MSG_LEVEL_PLAIN, "X: SDL: calling SDL_Quit");
        SDL_Quit();
        return SK_ERR_NO_MEMORY;
    }
    xi->services = services;
    xi->image = image;
    xi->fd = -1;
    xi->sdl_bpp_mode = bpp_mode_from_environment(xi);
    xi->video_flags = SKFULL_VIDEO_FLAGS;
    for (const flag_variable &v : Flag_variables) {
        if (getenv(v.name)) {
            xi->video_flags &= ~v.flag;
            SLOG(xi, "%s", v.log);
        }
    }
    *out = xi;
    return 0;
}

void sdl_free(void *p)
{
    auto *xi = static_cast<sdl_xinfo *>(p);
    if (!xi)
        return;
    if (xi->surface)
        quit_sdl(xi);
    SLOG(xi, "X: releasing xinfo memory");
    memset(static_cast<void *>(xi), 0, sizeof *xi);
    free(xi);
}

// SDL's video subsystem with the mode's depth chosen and the descriptor of SDL's X display.
int sdl_init_video(sdl_xinfo *xi, int32_t *fd)
{
    SLOG(xi, "X: SDL: calling SDL_Init(0)");
    errno = 0;
    if (SDL_Init(0) < 0) {
        const int st = failure_status();
        const message m;
        printf("skplay: Couldn't initialize SDL: %s\n", SDL_GetError());
        const char *const lines[] = {
            "skplay: Make sure you have /usr/X11R6/lib/libSDLx11.so.0.9\n",
            "skplay: This library (SDL) can be downloaded from the Skarn FTP site\n",
            "skplay: or, on Debian, installed with: apt-get install libsdl1.2debian\n",
            nullptr,
        };
        advise(lines);
        return st;
    }
    SLOG(xi, "X: SDL: SDL_Init(0) succeeded");
    SLOG(xi, "X: SDL: calling SDL_Init(SDL_INIT_VIDEO)");
    errno = 0;
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        const int st = failure_status();
        printf("skplay: Couldn't initialize SDL: %s\n", SDL_GetError());
        fflush(stdout);
        return st;
    }
    SLOG(xi, "X: SDL: SDL_Init(SDL_INIT_VIDEO) succeeded");
    // Only keys and mouse buttons end the fullscreen display.
    SDL_EventState(SDL_ACTIVEEVENT, SDL_IGNORE);
    SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);

    const SDL_VideoInfo *info = SDL_GetVideoInfo();
    const uint32_t best = info && info->vfmt ? info->vfmt->BitsPerPixel : 0;
    SLOG(xi, "X: SDL: best video mode is %u-bit surface", best);
    SLOG(xi, "X: sdl_bpp_mode = %u", xi->sdl_bpp_mode);
    constexpr uint32_t Depth_of_mode[] = {0, 16, 24, 32};
    xi->bpp = xi->sdl_bpp_mode == SKFULL_BPP_BEST ? best : Depth_of_mode[xi->sdl_bpp_mode];
    SLOG(xi, "X: SDL: will use a %u-bit surface", xi->bpp);
    if (xi->bpp != 16 && xi->bpp != 24 && xi->bpp != 32) {
        SLOG(xi, "X: SDL: unsupported BitsPerPixel %u", xi->bpp);
        const message m;
        fputs("skplay: cannot use fullscreen when the X server depth is 8-bit\n", stdout);
        advise(Restart_advice);
        return -1;
    }

    SDL_SysWMinfo wm;
    memset(&wm, 0, sizeof wm);
    SDL_VERSION(&wm.version);
    errno = 0;
    // Only an X11 answer says which connection to watch.
    if (SDL_GetWMInfo(&wm) <= 0 || wm.subsystem != SDL_SYSWM_X11 || !wm.info.x11.display) {
        const int st = failure_status();
        SLOG(xi, "X: SDL: SDL_GetWMInfo failed: %s", SDL_GetError());
        return st;
    }
    *fd = ConnectionNumber(wm.info.x11.display);
    return 0;
}

int sdl_window_create(void *p, uint32_t dither_type, uint32_t *geometry, uint32_t, double *, uint32_t, int32_t *fd)
{
    auto *xi = static_cast<sdl_xinfo *>(p);
    if (xi->surface) {
        *fd = xi->fd;
        return 0;
    }
    int st = -1;
    if (dither_type != SKPLAY_DITHER_COLOR) {
        advise(Not_full_color_advice);
    } else if ((st = sdl_init_video(xi, &xi->fd)) == 0) {
        const int w = int(geometry[VOH_GEOMETRY_PADDED_WIDTH]), h = int(geometry[VOH_GEOMETRY_PADDED_HEIGHT]);
        SLOG(xi, "X: SDL: calling SDL_SetVideoMode");
        xi->surface = SDL_SetVideoMode(w, h, int(xi->bpp), xi->video_flags);
        SLOG(xi, "X: SDL: SDL_SetVideoMode returned %p", static_cast<void *>(xi->surface));
        if (!xi->surface) {
            SLOG(xi, "X: SDL: Couldn't initialize video mode: %s", SDL_GetError());
            const message m;
            printf("skplay: Couldn't set SDL video mode: %s\n", SDL_GetError());
            advise(Mode_advice);
            st = -1;
        } else {
            SLOG(xi, "X: SDL: SDL_SetVideoMode succeeded");
            SDL_ShowCursor(SDL_DISABLE);
            if ((xi->video_flags & SDL_FULLSCREEN) && !(xi->surface->flags & SDL_FULLSCREEN)) {
                SLOG(xi, "X: SDL: screen doesn't support full screen");
                const message m;
                fputs("skplay: cannot use fullscreen\n", stdout);
                if (geteuid() != 0)
                    advise(Root_advice);
                fputs("skplay: For details, read the README-Fullscreen file.\n", stdout);
                st = -1;
            } else {
                if (xi->video_flags & SDL_FULLSCREEN)
                    SLOG(xi, "X: SDL: screen supports full screen");
                if (!(xi->surface->flags & SDL_HWSURFACE)) {
                    SLOG(xi, "X: SDL: screen doesn't support hardware surface");
                    xi->flip = 1;
                } else {
                    SLOG(xi, "X: SDL: screen supports hardware surface");
                    const bool doublebuf = xi->surface->flags & SDL_DOUBLEBUF;
                    SLOG(xi, doublebuf ? "X: SDL: screen supports double buffering"
                                       : "X: SDL: screen doesn't support double buffering");
                    // Without double buffering the conversion writes straight into the screen.
                    xi->flip = doublebuf ? 1 : 0;
                }
                *fd = xi->fd;
                return 0;
            }
        }
    }
    SLOG(xi, "X: SDL: sdl_window_create failed");
    quit_sdl(xi);
    return st != 0 ? st : -1;
}

void sdl_window_destroy(void *p)
{
    auto *xi = static_cast<sdl_xinfo *>(p);
    if (xi->surface)
        quit_sdl(xi);
}

int sdl_resolve_dither(void *, uint32_t, int32_t *allowed, uint32_t *preferred)
{
    allowed[SKPLAY_DITHER_GRAY] = 0;
    allowed[SKPLAY_DITHER_ORDERED] = 0;
    allowed[SKPLAY_DITHER_COLOR] = 1;
    *preferred = SKPLAY_DITHER_COLOR;
    return 0;
}

// One SDL event at most: any that is not ignored hands the display back to the window.
int sdl_read_and_handle_all_pending_events(void *p, uint32_t)
{
    auto *xi = static_cast<sdl_xinfo *>(p);
    SDL_Event event;
    if (!xi->surface || !SDL_PollEvent(&event))
        return 0;
    SLOG(xi, "X: SDL: found SDL Event, returning to normal display mode");
    display_services *s = xi->services;
    if (s && s->feedback) {
        if (int st = s->feedback(s, nullptr, 0); st != 0)
            SLOG_ERROR(xi, st, "X: feedback failed");
    }
    return 1;
}

int sdl_dithered_image_alloc(void *p, uint32_t *bytes_per_pel, uint32_t *pel_stride, uint32_t *line_stride,
                             uint32_t *width, uint32_t *height)
{
    auto *xi = static_cast<sdl_xinfo *>(p);
    const SDL_Surface *s = xi->surface;
    if (!s)
        return 0;
    *bytes_per_pel = s->format->BytesPerPixel;
    *pel_stride = s->format->BytesPerPixel;
    *line_stride = s->pitch;
    *width = uint32_t(s->w);
    *height = uint32_t(s->h);
    // The picture is shown unscaled, whatever the window before asked of the conversion.
    if (xi->image)
        xi->image->zoom = 0;
    return 0;
}

void sdl_dithered_image_free(void *) {}

int sdl_dithered_image_lock(void *p, uint8_t **array, uint32_t *, uint32_t *, uint32_t *, uint32_t *, int32_t *,
                            int32_t *)
{
    auto *xi = static_cast<sdl_xinfo *>(p);
    *array = nullptr;
    SDL_Surface *s = xi->surface;
    if (!s)
        return 1;
    if (SDL_MUSTLOCK(s) && SDL_LockSurface(s) != 0) {
        // This frame is skipped: nothing is written, and the unlock shows nothing.
        SLOG(xi, "X: SDL: SDL_LockSurface failed: %s", SDL_GetError());
        return int(xi->flip);
    }
    *array = static_cast<uint8_t *>(s->pixels);
    return int(xi->flip);
}

void sdl_dithered_image_unlock(void *p)
{
    auto *xi = static_cast<sdl_xinfo *>(p);
    SLOG(xi, "X: showing dithered image");
    SDL_Surface *s = xi->surface;
    if (!s)
        return;
    if (SDL_MUSTLOCK(s)) {
        // No array: the lock failed and the frame was not written.
        if (!xi->image || !xi->image->array)
            return;
        SDL_UnlockSurface(s);
        xi->image->array = nullptr;
    }
    if (xi->flip && SDL_Flip(s) != 0)
        SLOG(xi, "X: SDL: SDL_Flip failed: %s", SDL_GetError());
}

void sdl_get_rgb_masks(void *p, rgb_mask *masks)
{
    auto *xi = static_cast<sdl_xinfo *>(p);
    if (!xi->surface)
        return;
    const SDL_PixelFormat *f = xi->surface->format;
    masks[0].mask = f->Rmask;
    masks[1].mask = f->Gmask;
    masks[2].mask = f->Bmask;
}

int sdl_set_control(void *, double *, uint32_t)
{
    return 0;
}

int sdl_cntl(void *, void *, uint32_t, Z *)
{
    return 0;
}

// The palette slots stay empty: this handler never lends an image of one byte per pel.
constexpr voh_api Skfull_api = {
    .version = VOH_API_VERSION,
    .VOH_init = sdl_init,
    .VOH_free = sdl_free,
    .VOH_window_create = sdl_window_create,
    .VOH_window_destroy = sdl_window_destroy,
    .VOH_resolve_dither = sdl_resolve_dither,
    .VOH_read_and_handle_all_pending_events = sdl_read_and_handle_all_pending_events,
    .VOH_dithered_image_alloc = sdl_dithered_image_alloc,
    .VOH_dithered_image_free = sdl_dithered_image_free,
    .VOH_dithered_image_lock = sdl_dithered_image_lock,
    .VOH_dithered_image_unlock = sdl_dithered_image_unlock,
    .VOH_set_clut = nullptr,
    .VOH_free_clut = nullptr,
    .VOH_reserved = nullptr,
    .VOH_get_clut_pixel_values = nullptr,
    .VOH_get_rgb_masks = sdl_get_rgb_masks,
    .VOH_set_control = sdl_set_control,
    .VOH_cntl = sdl_cntl,
};

} // namespace

// Fills the operations for the player's API version and answers the version this plug-in
// implements; the reserved slot is the caller's.
extern "C" __attribute__((visibility("default"))) uint32_t VOH_register(voh_api *api, uint32_t version)
{
    if (api && version == VOH_API_VERSION) {
        void (*reserved)(void) = api->VOH_reserved;
        *api = Skfull_api;
        api->VOH_reserved = reserved;
    }
    return VOH_API_VERSION;
}
