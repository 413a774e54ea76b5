// The fullscreen plug-in loaded as the player loads it (dlopen, VOH_register with version 9)
// and driven slot by slot with a services record that records what the plug-in asks of the
// player: the register contract, the environment, the refusals, SDL's dummy driver for a
// missing window-manager answer, and real SDL on the tests' Xvfb at depths 24, 16 and 8.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fullscreen/skfull.h"
#include "runtime/portable.h"
#include "skplay/state_api.h"
#include "support/process.h"
#include "support/screen.h"

namespace {

// ---------------------------------------------------------------------------
// The plug-in, loaded once per test program like the player loads it

struct loaded_plugin {
    // Stays open for the whole program; there is no destructor that closes it, so the slots in api
    // remain callable from every test.
    void *handle = nullptr;
    voh_register_fn reg = nullptr;
    voh_api api = {};

    // A failing step records a test failure and returns early, leaving reg null. Tests that call
    // reg directly assert on it first; api() would then hand out empty slots.
    loaded_plugin()
    {
        const char *error = "";
        if (dl_open(SK_SKFULL_PLUGIN, &handle, &error) != 0) {
            ADD_FAILURE() << "dl_open: " << error;
            return;
        }
        void *sym = nullptr;
        // dlsym may succeed and still yield a null address, so the status and the pointer are both
        // tested.
        if (dl_sym(handle, "VOH_register", &sym, &error) != 0 || !sym) {
            ADD_FAILURE() << "dl_sym: " << error;
            return;
        }
        reg = reinterpret_cast<voh_register_fn>(sym);
        if (reg(&api, VOH_API_VERSION) != VOH_API_VERSION)
            ADD_FAILURE() << "VOH_register did not answer 9";
    }
};

const loaded_plugin &plugin()
{
    // A function-local static is built on the first call only, so a load failure is reported
    // inside whichever test comes here first, while later tests just see the null reg.
    static const loaded_plugin p;
    return p;
}

const voh_api &api()
{
    return plugin().api;
}

// The services record the player hands to VOH_init, recording every call the plug-in makes.
struct recording_services {
    display_services s = {}; // first: the plug-in hands back this address
    msg_context msg = {MSG_XLIB | MSG_ERRORS, "skplay", nullptr};
    std::vector<uint32_t> feedback_sizes;
    uint32_t feedback_with_data = 0;
    uint32_t other_calls = 0; // dither_init, dither_free, get_clut, refresh, get_reserved

    // The cast works only while s sits at offset 0. A member placed before it, or a virtual
    // function in this struct, would make every callback below write to the wrong place.
    static recording_services *of(display_services *s) { return reinterpret_cast<recording_services *>(s); }
    recording_services()
    {
        // The plug-in logs through this context, so its text goes where the context sends it. The
        // pointer leads into this same object, which has to outlive the plug-in's instance.
        s.msg = &msg;
        s.id = 1;
        // The lambdas capture nothing because only such lambdas convert to plain C function
        // pointers; they find their recorder through the s parameter, which hides the member of
        // the same name.
        s.feedback = [](display_services *s, const void *data, uint32_t size) {
            of(s)->feedback_sizes.push_back(size);
            // Adds 1 for a call with a data pointer and 0 for a call without one.
            of(s)->feedback_with_data += data != nullptr;
            return 0;
        };
        // The comma operator counts the call first and then makes 0 the return value.
        s.dither_init = [](display_services *s) { return of(s)->other_calls++, 0; };
        s.dither_free = [](display_services *s) { of(s)->other_calls++; };
        s.get_clut = [](display_services *s, uint32_t, uint8_t *) { return of(s)->other_calls++, 0; };
        s.refresh = [](display_services *s) { of(s)->other_calls++; };
        s.get_reserved = [](display_services *s) { return of(s)->other_calls++, 0u; };
    }
    // A copy would carry an s.msg that still points at the msg of the original object, so copying
    // is ruled out.
    recording_services(const recording_services &) = delete;
    recording_services &operator=(const recording_services &) = delete;
};

// Sets variables for one test and restores the environment of every variable the plug-in
// and SDL read here.
class environment {
public:
    // Every listed variable is removed after saving, so a test starts from the same state whatever
    // the shell had set. An unset variable is saved as nullopt and not as an empty string, because
    // the plug-in treats those two differently.
    environment()
    {
        for (const char *n : Names) {
            const char *v = getenv(n);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(n);
        }
    }
    ~environment()
    {
        // saved_ runs parallel to Names: index i in one belongs to index i in the other, which
        // holds because the constructor pushes exactly one entry per name.
        for (size_t i = 0; i < std::size(Names); i++) {
            if (saved_[i])
                setenv(Names[i], saved_[i]->c_str(), 1);
            else
                unsetenv(Names[i]);
        }
    }
    // Takes NAME=value and splits at the first equals sign, which must be present.
    // "SKPLAY_SDL_NO_FULLSCREEN=" gives an empty value, which still counts as defined. A name
    // missing from Names would be set but not restored afterwards.
    void set(const std::string &entry)
    {
        const auto eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }

private:
    // A variable that a test sets through this class has to be in this list, or its value leaks
    // into the tests that follow.
    static constexpr const char *Names[] = {"SKPLAY_SDL_BPP_MODE",     "SKPLAY_SDL_NO_HWPALETTE",
                                            "SKPLAY_SDL_NO_FULLSCREEN", "SKPLAY_SDL_NO_DOUBLEBUF",
                                            "SKPLAY_SDL_NO_HWSURFACE",  "SDL_VIDEODRIVER",
                                            "DISPLAY"};
    std::vector<std::optional<std::string>> saved_;
};

// One instance of the plug-in with its services and image record; what it prints is captured
// between begin_capture and captured.
struct instance {
    // The plug-in keeps the addresses of services.s and image from init onwards. The destructor
    // body runs before any member is destroyed, so both still exist during VOH_free.
    recording_services services;
    voh_dithered_image image = {};
    void *xinfo = nullptr;
    // No valid descriptor is negative, so a value still at -7 shows that VOH_window_create wrote
    // nothing here.
    int32_t fd = -7;

    int init() { return api().VOH_init(&services.s, &image, nullptr, 0, &xinfo); }
    // Looks into the plug-in's own record through the layout in skfull.h. It gives null until init
    // has succeeded and again once a test has cleared xinfo.
    sdl_xinfo *info() const { return static_cast<sdl_xinfo *>(xinfo); }
    int create(uint32_t dither_type, uint32_t w = 176, uint32_t h = 144)
    {
        // The last two entries are the width and height rounded up to a multiple of 16: 170
        // becomes 185 & ~15 = 176. The default 176 by 144 is 11 by 9 blocks, so rounding leaves it
        // as it is.
        uint32_t geometry[4] = {w, h, (w + 15) & ~15u, (h + 15) & ~15u};
        double aspect = 1.0;
        return api().VOH_window_create(xinfo, dither_type, geometry, VOH_NEW_WINDOW, &aspect,
                                       VOH_FLAG_PEL_ASPECT_VALID, &fd);
    }
    ~instance()
    {
        // A test that calls VOH_free itself has to set xinfo to null, or the record would be freed
        // a second time here.
        if (xinfo)
            api().VOH_free(xinfo);
    }
};

void begin_capture()
{
    // Text already waiting in stdio's buffer belongs to the time before the capture; without this
    // flush it would turn up in the captured output.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
}

// Ends the capture begun by begin_capture. The two must alternate, since googletest allows one
// stdout capture at a time.
std::string captured()
{
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

bool has(const std::string &out, const std::string &text)
{
    return out.find(text) != std::string::npos;
}

// The lines of the log that carry one of the plug-in's texts, in order, without their prefix.
std::vector<std::string> lines_with(const std::string &out, const std::string &start)
{
    // Each match is cut at the first place where start occurs. Callers compare the complete list,
    // so an additional, missing or reordered line fails a test just as a wrong one does.
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (auto at = line.find(start); at != std::string::npos)
            found.push_back(line.substr(at));
    return found;
}

// ---------------------------------------------------------------------------
// The register contract

TEST(SkfullRegister, VersionNineFillsTheDocumentedSlotsAndLeavesTheReservedOneAlone)
{
    ASSERT_NE(plugin().reg, nullptr);
    voh_api a;
    // The pattern is neither null nor a function address, so a slot the plug-in skips can be told
    // from one it cleared and from one it filled.
    memset(&a, 0xa5, sizeof a);
    void (*sentinel)(void) = a.VOH_reserved;
    EXPECT_EQ(plugin().reg(&a, VOH_API_VERSION), VOH_API_VERSION);
    EXPECT_EQ(a.version, VOH_API_VERSION);
    const void *filled[] = {
        reinterpret_cast<void *>(a.VOH_init),
        reinterpret_cast<void *>(a.VOH_free),
        reinterpret_cast<void *>(a.VOH_window_create),
        reinterpret_cast<void *>(a.VOH_window_destroy),
        reinterpret_cast<void *>(a.VOH_resolve_dither),
        reinterpret_cast<void *>(a.VOH_read_and_handle_all_pending_events),
        reinterpret_cast<void *>(a.VOH_dithered_image_alloc),
        reinterpret_cast<void *>(a.VOH_dithered_image_free),
        reinterpret_cast<void *>(a.VOH_dithered_image_lock),
        reinterpret_cast<void *>(a.VOH_dithered_image_unlock),
        reinterpret_cast<void *>(a.VOH_get_rgb_masks),
        reinterpret_cast<void *>(a.VOH_set_control),
        reinterpret_cast<void *>(a.VOH_cntl),
    };
    for (const void *slot : filled) {
        EXPECT_NE(slot, nullptr);
        // A skipped slot still holds the pattern and would pass the null check above, so it is
        // also compared with the sentinel.
        EXPECT_NE(slot, reinterpret_cast<void *>(sentinel));
    }
    // The palette slots are cleared; the reserved one is the caller's.
    EXPECT_EQ(a.VOH_set_clut, nullptr);
    EXPECT_EQ(a.VOH_free_clut, nullptr);
    EXPECT_EQ(a.VOH_get_clut_pixel_values, nullptr);
    EXPECT_EQ(a.VOH_reserved, sentinel);
}

TEST(SkfullRegister, AnotherVersionFillsNothingAndStillAnswersNine)
{
    ASSERT_NE(plugin().reg, nullptr);
    // Covers zero and both neighbours of the accepted version 9.
    for (uint32_t version : {0u, 8u, 10u}) {
        voh_api a, before;
        memset(&a, 0x5a, sizeof a);
        before = a;
        EXPECT_EQ(plugin().reg(&a, version), VOH_API_VERSION) << version;
        // Compares the whole record, so a write to any slot or to the version field shows up, not
        // only a filled function pointer.
        EXPECT_EQ(memcmp(&a, &before, sizeof a), 0) << "version " << version << " changed the record";
    }
}

// None of the plug-in's symbols (its logging code among them) can stand in for the player's.
TEST(SkfullRegister, ThePluginExportsOnlyVOH_register)
{
    // Without --defined-only the list would also name the symbols the plug-in imports from other
    // libraries.
    auto r = run_program({"/usr/bin/nm", "-D", "--defined-only", SK_SKFULL_PLUGIN});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        names.insert(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(names, std::set<std::string>{"VOH_register"}) << r.out;
}

// ---------------------------------------------------------------------------
// Environment

struct environment_case {
    std::vector<std::string> env;
    uint32_t bpp_mode;
    uint32_t flags;
    std::vector<std::string> logged; // the plug-in's lines starting with "X: SDL: ", in order
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// environment_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const environment_case &c, std::ostream *os)
{
    *os << "{";
    for (const auto &e : c.env)
        *os << e << " ";
    *os << "}";
}

class SkfullEnvironment : public ::testing::TestWithParam<environment_case> {};

TEST_P(SkfullEnvironment, VariablesGiveTheDepthModeAndTakeFlagsAway)
{
    const environment_case &c = GetParam();
    // Has to come before the instance: init reads the variables, and in reverse destruction order
    // the instance is freed before the old environment returns.
    environment env;
    for (const auto &e : c.env)
        env.set(e);
    instance in;
    begin_capture();
    ASSERT_EQ(in.init(), 0);
    const std::string out = captured();
    ASSERT_NE(in.info(), nullptr);
    EXPECT_EQ(in.info()->sdl_bpp_mode, c.bpp_mode);
    EXPECT_EQ(in.info()->video_flags, c.flags);
    // Init only prepares the record; a surface appears no earlier than VOH_window_create.
    EXPECT_EQ(in.info()->surface, nullptr);
    EXPECT_EQ(in.info()->services, &in.services.s);
    EXPECT_EQ(in.info()->image, &in.image);
    // Comparing the exact list also proves that a legal depth mode and an untouched environment
    // log nothing with this prefix.
    EXPECT_EQ(lines_with(out, "X: SDL: "), c.logged) << out;
}

// The flags left when no variable takes one away. Each case below expects this set with the
// matching bits cleared, and 0 when all four are gone.
constexpr uint32_t All = SDL_HWSURFACE | SDL_HWPALETTE | SDL_DOUBLEBUF | SDL_FULLSCREEN;

// The values 7 and 9 are out of range, 2x has trailing text and -1 is negative; all fall back to
// the best mode with one message. The last case sets its variables in a different order from the
// log lines it expects, which shows that the order comes from the plug-in.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkfullEnvironment,
    ::testing::Values(
        environment_case{{}, SKFULL_BPP_BEST, All, {}},
        environment_case{{"SKPLAY_SDL_BPP_MODE=0"}, SKFULL_BPP_BEST, All, {}},
        environment_case{{"SKPLAY_SDL_BPP_MODE=1"}, SKFULL_BPP_16, All, {}},
        environment_case{{"SKPLAY_SDL_BPP_MODE=2"}, SKFULL_BPP_24, All, {}},
        environment_case{{"SKPLAY_SDL_BPP_MODE=3"}, SKFULL_BPP_32, All, {}},
        environment_case{
            {"SKPLAY_SDL_BPP_MODE=7"}, SKFULL_BPP_BEST, All, {"X: SDL: illegal SKPLAY_SDL_BPP_MODE = 7, using default"}},
        environment_case{{"SKPLAY_SDL_BPP_MODE=2x"},
                         SKFULL_BPP_BEST,
                         All,
                         {"X: SDL: illegal SKPLAY_SDL_BPP_MODE = 2x, using default"}},
        environment_case{{"SKPLAY_SDL_BPP_MODE=-1"},
                         SKFULL_BPP_BEST,
                         All,
                         {"X: SDL: illegal SKPLAY_SDL_BPP_MODE = -1, using default"}},
        // Defined is enough, even empty.
        environment_case{{"SKPLAY_SDL_NO_FULLSCREEN="}, SKFULL_BPP_BEST, All & ~SDL_FULLSCREEN,
                         {"X: SDL: no SDL_FULLSCREEN"}},
        environment_case{{"SKPLAY_SDL_NO_HWPALETTE=1"}, SKFULL_BPP_BEST, All & ~SDL_HWPALETTE,
                         {"X: SDL: no SDL_HWPALETTE"}},
        environment_case{{"SKPLAY_SDL_NO_DOUBLEBUF=1"}, SKFULL_BPP_BEST, All & ~SDL_DOUBLEBUF,
                         {"X: SDL: no SDL_DOUBLEBUF"}},
        environment_case{{"SKPLAY_SDL_NO_HWSURFACE=1"}, SKFULL_BPP_BEST, All & ~SDL_HWSURFACE,
                         {"X: SDL: no SDL_HWSURFACE"}},
        environment_case{{"SKPLAY_SDL_NO_HWSURFACE=1", "SKPLAY_SDL_NO_DOUBLEBUF=1", "SKPLAY_SDL_NO_FULLSCREEN=1",
                          "SKPLAY_SDL_NO_HWPALETTE=1", "SKPLAY_SDL_BPP_MODE=9"},
                         SKFULL_BPP_BEST,
                         0,
                         {"X: SDL: illegal SKPLAY_SDL_BPP_MODE = 9, using default", "X: SDL: no SDL_HWPALETTE",
                          "X: SDL: no SDL_FULLSCREEN", "X: SDL: no SDL_DOUBLEBUF", "X: SDL: no SDL_HWSURFACE"}}));

// ---------------------------------------------------------------------------
// Without a video mode

TEST(SkfullWithoutSurface, EveryOperationAnswersWithoutTouchingWhatItWasHanded)
{
    environment env;
    instance in;
    ASSERT_EQ(in.init(), 0);
    const voh_api &a = api();

    // The odd starting values here and below tell an untouched output from one that was written
    // with 0.
    int32_t allowed[4] = {-5, -5, -5, -5};
    uint32_t preferred = 99;
    EXPECT_EQ(a.VOH_resolve_dither(in.xinfo, 0, allowed, &preferred), 0);
    EXPECT_EQ(allowed[0], -5) << "entry 0 is the caller's";
    EXPECT_EQ(allowed[SKPLAY_DITHER_GRAY], 0);
    EXPECT_EQ(allowed[SKPLAY_DITHER_ORDERED], 0);
    EXPECT_EQ(allowed[SKPLAY_DITHER_COLOR], 1);
    EXPECT_EQ(preferred, uint32_t(SKPLAY_DITHER_COLOR));

    EXPECT_EQ(a.VOH_read_and_handle_all_pending_events(in.xinfo, 1), 0);

    uint32_t out[5] = {11, 12, 13, 14, 15};
    EXPECT_EQ(a.VOH_dithered_image_alloc(in.xinfo, &out[0], &out[1], &out[2], &out[3], &out[4]), 0);
    // Five different numbers, so a write to any of the outputs or a swap between them is noticed.
    EXPECT_EQ(std::vector<uint32_t>(out, out + 5), (std::vector<uint32_t>{11, 12, 13, 14, 15}));

    uint8_t marker = 0;
    // Starts out non-null so that the null found after the lock must have been written by the
    // plug-in.
    uint8_t *array = &marker;
    uint32_t left = 0, top = 0, w = 176, h = 144;
    int32_t x0 = 0, y0 = 0;
    // The answer is 1 here just as it is with a real surface in the X tests, so only the null
    // array tells a caller that there is nothing to draw into.
    EXPECT_EQ(a.VOH_dithered_image_lock(in.xinfo, &array, &left, &top, &w, &h, &x0, &y0), 1);
    EXPECT_EQ(array, nullptr);
    a.VOH_dithered_image_unlock(in.xinfo);
    a.VOH_dithered_image_free(in.xinfo);

    rgb_mask masks[3] = {{7, 0, 0, {}}, {7, 0, 0, {}}, {7, 0, 0, {}}};
    a.VOH_get_rgb_masks(in.xinfo, masks);
    EXPECT_EQ(masks[0].mask, 7u);

    double aspect = 1.5;
    EXPECT_EQ(a.VOH_set_control(in.xinfo, &aspect, VOH_FLAG_PEL_ASPECT_VALID), 0);
    EXPECT_EQ(aspect, 1.5);
    // Control messages of every code are answered 0 and change nothing.
    for (uint32_t code : {0u, 2u, 4u, 5u, 7u, 8u, 255u}) {
        voh_cntl_message m{};
        m.handler_id = 1;
        m.code = code;
        // Puts recognisable bytes into the payload, so the comparison after the call covers more
        // than zeroes.
        strcpy(m.payload.text, "name");
        const voh_cntl_message before = m;
        EXPECT_EQ(a.VOH_cntl(in.xinfo, &m, sizeof m, nullptr), 0) << code;
        EXPECT_EQ(memcmp(&m, &before, sizeof m), 0);
    }
    a.VOH_window_destroy(in.xinfo);
    EXPECT_EQ(in.services.other_calls, 0u);
    EXPECT_TRUE(in.services.feedback_sizes.empty());

    begin_capture();
    // Freed by hand rather than by the destructor so that its log can be captured.
    a.VOH_free(in.xinfo);
    in.xinfo = nullptr;
    const std::string logged = captured();
    // The prefix "X: " would also match the "X: SDL: " lines, so a single line here means that
    // SDL_Quit is not logged when no window was ever created.
    EXPECT_EQ(lines_with(logged, "X: "), std::vector<std::string>{"X: releasing xinfo memory"}) << logged;
}

// Anything but the full-colour mode is refused before SDL is started, with the advice.
TEST(SkfullWindow, OnlyTheFullColourModeIsShown)
{
    environment env;
    for (uint32_t type : {SKPLAY_DITHER_NONE, SKPLAY_DITHER_GRAY, SKPLAY_DITHER_ORDERED, SKPLAY_DITHER_COUNT}) {
        instance in;
        ASSERT_EQ(in.init(), 0);
        begin_capture();
        EXPECT_EQ(in.create(type), -1) << type;
        const std::string out = captured();
        EXPECT_TRUE(has(out, "skplay: fullscreen can only be used with full-color video\n"
                             "skplay: restart the X server with 16-bit, 24-bit or 32-bit depth\n"
                             "skplay: with: startx -- -bpp <depth> [e.g. startx -- -bpp 16]\n"
                             "skplay: and make sure that video mode is set to full-color\n"))
            << out;
        // A refusal still goes through the common failure path, which logs the failure and then
        // SDL_Quit. Exactly these two lines means no step of setting a mode was logged before
        // them.
        EXPECT_EQ(lines_with(out, "X: SDL: "),
                  (std::vector<std::string>{"X: SDL: sdl_window_create failed", "X: SDL: calling SDL_Quit"}));
        EXPECT_EQ(in.info()->surface, nullptr);
    }
}

// SDL's dummy driver sets a mode but knows no window manager: the 8-bit best mode is refused,
// and a 32-bit mode fails at the window-manager information.
TEST(SkfullDummyDriver, WithoutWindowManagerInformationTheModeIsNotSet)
{
    environment env;
    env.set("SDL_VIDEODRIVER=dummy");
    {
        // The inner block frees this instance before the depth variable changes. The mode is read
        // at init, so the second part needs a new instance.
        instance in;
        ASSERT_EQ(in.init(), 0);
        begin_capture();
        EXPECT_EQ(in.create(SKPLAY_DITHER_COLOR), -1);
        const std::string out = captured();
        EXPECT_TRUE(has(out, "X: SDL: unsupported BitsPerPixel 8")) << out;
        EXPECT_TRUE(has(out, "skplay: cannot use fullscreen when the X server depth is 8-bit\n"
                             "skplay: restart the X server with 16-bit, 24-bit or 32-bit depth\n"
                             "skplay: with: startx -- -bpp <depth> [e.g. startx -- -bpp 16]\n"))
            << out;
        EXPECT_EQ(in.info()->surface, nullptr);
    }
    env.set("SKPLAY_SDL_BPP_MODE=3");
    instance in;
    ASSERT_EQ(in.init(), 0);
    // The same instance is tried twice: a failed creation must leave the record in a state from
    // which another creation fails in the same way, without keeping a surface or a descriptor.
    for (int attempt = 0; attempt < 2; attempt++) {
        begin_capture();
        const int st = in.create(SKPLAY_DITHER_COLOR);
        const std::string out = captured();
        EXPECT_NE(st, 0);
        EXPECT_EQ(in.fd, -7) << "no descriptor without a window manager's answer";
        std::vector<std::string> logged = lines_with(out, "X: SDL: ");
        // Guards the unsigned subtractions below, which would wrap around with fewer than three
        // lines.
        ASSERT_GE(logged.size(), 3u) << out;
        // rfind with position 0 is a starts-with test; the text after the prefix is SDL's own
        // error message and is left open.
        EXPECT_EQ(logged[logged.size() - 3].rfind("X: SDL: SDL_GetWMInfo failed: ", 0), 0u) << out;
        EXPECT_EQ(logged[logged.size() - 2], "X: SDL: sdl_window_create failed");
        EXPECT_EQ(logged.back(), "X: SDL: calling SDL_Quit");
        EXPECT_FALSE(has(out, "SDL_SetVideoMode")) << out;
        EXPECT_EQ(in.info()->surface, nullptr);
    }
    EXPECT_TRUE(in.services.feedback_sizes.empty());
}

// ---------------------------------------------------------------------------
// Real SDL on the tests' X server

struct screen_case {
    int screen;
    int depth;
    // Must not be null, since it is appended to a string and printed without a check; extra_env
    // may be null and is tested before each use.
    const char *bpp_mode; // SKPLAY_SDL_BPP_MODE
    bool fullscreen;      // SKPLAY_SDL_NO_FULLSCREEN unset
    const char *extra_env; // another variable, or null
    // The expected answer of VOH_window_create. When it is not 0 the test returns early and the
    // fields after it are not used.
    int status;
    uint32_t bytes_per_pel;
    uint32_t masks[3];
    rgb_pixel full; // the colour on the screen of each channel's whole mask
};

void PrintTo(const screen_case &c, std::ostream *os)
{
    *os << "screen " << c.screen << " (depth " << c.depth << "), SKPLAY_SDL_BPP_MODE=" << c.bpp_mode
        << (c.fullscreen ? "" : ", SKPLAY_SDL_NO_FULLSCREEN") << (c.extra_env ? ", " : "")
        << (c.extra_env ? c.extra_env : "");
}

class SkfullOnX : public ::testing::TestWithParam<screen_case> {
protected:
    // A failed assertion in SetUp keeps googletest from running the test body. The variables are
    // set here because the body calls init straight away.
    void SetUp() override
    {
        ASSERT_FALSE(test_display().empty()) << "the xvfb fixture did not start";
        const screen_case &c = GetParam();
        // Appends the X screen number to the display name: for display :5 and screen 3 this gives
        // ":5.3".
        display_ = test_display() + "." + std::to_string(c.screen);
        env_.set("DISPLAY=" + display_);
        // Names the driver outright so that SDL cannot fall back to another one when X is
        // unavailable.
        env_.set("SDL_VIDEODRIVER=x11");
        env_.set(std::string("SKPLAY_SDL_BPP_MODE=") + c.bpp_mode);
        if (!c.fullscreen)
            env_.set("SKPLAY_SDL_NO_FULLSCREEN=1");
        if (c.extra_env)
            env_.set(c.extra_env);
    }
    // Returns the exit code of xdotool, 0 on success. The display is passed on explicitly so that
    // the input goes to the screen under test.
    int xdotool(std::vector<std::string> args)
    {
        args.insert(args.begin(), "/usr/bin/xdotool");
        run_options o;
        o.env = {"DISPLAY=" + display_};
        return run_program(args, o).exit_code;
    }
    // A member of the fixture, so it outlives the instance in the test body and the variables
    // remain in place while the plug-in shuts down.
    environment env_;
    std::string display_;
};

constexpr int Width = 176, Height = 144;
constexpr int Screen_width = 640, Screen_height = 480;

// Four bars, each of one channel's whole mask and the last of all three.
void write_bars(uint8_t *array, uint32_t bytes_per_pel, uint32_t line_stride, const rgb_mask masks[3])
{
    // The masks double as pixel values: a channel's whole mask is that channel at full strength,
    // and all three together give white.
    const uint32_t bar[4] = {masks[0].mask, masks[1].mask, masks[2].mask,
                             masks[0].mask | masks[1].mask | masks[2].mask};
    // Rows advance by line_stride and not by the width, because a line may be padded. x * 4 / 176
    // gives 0 for x up to 43, 1 from 44, and 3 at 175. The copy takes the first bytes of the
    // 32-bit value, which are its low ones on a little-endian machine.
    for (int y = 0; y < Height; y++)
        for (int x = 0; x < Width; x++)
            memcpy(array + size_t(y) * line_stride + size_t(x) * bytes_per_pel, &bar[x * 4 / Width], bytes_per_pel);
}

TEST_P(SkfullOnX, ModesAreAcceptedOrRefusedAndBarsWrittenWithTheMasksReachTheScreen)
{
    const screen_case &c = GetParam();
    instance in;
    ASSERT_EQ(in.init(), 0);
    begin_capture();
    const int st = in.create(SKPLAY_DITHER_COLOR);
    const std::string out = captured();
    ASSERT_EQ(st, c.status) << out;
    if (c.status != 0) {
        EXPECT_TRUE(has(out, "skplay: cannot use fullscreen when the X server depth is 8-bit\n")) << out;
        EXPECT_EQ(in.info()->surface, nullptr);
        EXPECT_FALSE(has(out, "SDL_SetVideoMode")) << out;
        return;
    }
    // The descriptor is the connection of SDL's own X display.
    struct stat st_fd;
    ASSERT_EQ(fstat(in.fd, &st_fd), 0) << "fd " << in.fd;
    EXPECT_TRUE(S_ISSOCK(st_fd.st_mode));
    EXPECT_EQ(has(out, "X: SDL: screen supports full screen"), c.fullscreen) << out;
    EXPECT_TRUE(has(out, "X: SDL: screen doesn't support hardware surface")) << out;
    EXPECT_TRUE(has(out, "X: SDL: SDL_SetVideoMode returned 0x")) << "a pointer printed as one: " << out;

    // A second creation keeps the mode and answers the same descriptor.
    const int32_t fd = in.fd;
    // Reset so that the comparison below proves the second call wrote the descriptor again.
    in.fd = -7;
    EXPECT_EQ(in.create(SKPLAY_DITHER_COLOR), 0);
    EXPECT_EQ(in.fd, fd);

    const voh_api &a = api();
    uint32_t bytes_per_pel = 0, pel_stride = 0, line_stride = 0, w = 0, h = 0;
    in.image.zoom = 1; // the window before showed the picture doubled
    ASSERT_EQ(a.VOH_dithered_image_alloc(in.xinfo, &bytes_per_pel, &pel_stride, &line_stride, &w, &h), 0);
    EXPECT_EQ(in.image.zoom, 0u) << "the picture is shown unscaled";
    EXPECT_EQ(bytes_per_pel, c.bytes_per_pel);
    EXPECT_EQ(pel_stride, c.bytes_per_pel);
    EXPECT_GE(line_stride, uint32_t(Width) * c.bytes_per_pel);
    EXPECT_EQ(w, uint32_t(Width));
    EXPECT_EQ(h, uint32_t(Height));
    rgb_mask masks[3] = {};
    a.VOH_get_rgb_masks(in.xinfo, masks);
    EXPECT_EQ(masks[0].mask, c.masks[0]);
    EXPECT_EQ(masks[1].mask, c.masks[1]);
    EXPECT_EQ(masks[2].mask, c.masks[2]);

    uint8_t *array = nullptr;
    uint32_t left = 0, top = 0, pw = Width, ph = Height;
    int32_t x0 = 0, y0 = 0;
    // Without a hardware surface the picture reaches the screen at the unlock.
    ASSERT_EQ(a.VOH_dithered_image_lock(in.xinfo, &array, &left, &top, &pw, &ph, &x0, &y0), 1);
    // The return value alone does not show success, as the lock also answers 1 without a surface.
    ASSERT_NE(array, nullptr);
    // The rectangle goes in as the full picture and has to come back unchanged, with both offsets
    // at 0.
    EXPECT_EQ(std::vector<int64_t>({left, top, pw, ph, x0, y0}), std::vector<int64_t>({0, 0, Width, Height, 0, 0}));
    write_bars(array, bytes_per_pel, line_stride, masks);
    in.image.array = array;
    a.VOH_dithered_image_unlock(in.xinfo);

    // Fullscreen centres the mode on the screen; a window without window manager sits at 0, 0.
    const int ox = c.fullscreen ? (Screen_width - Width) / 2 : 0, oy = c.fullscreen ? (Screen_height - Height) / 2 : 0;
    const rgb_pixel f = c.full, want[4] = {{f.r, 0, 0}, {0, f.g, 0}, {0, 0, f.b}, f};
    auto bars_shown = [&](const screenshot &s) {
        // Samples the middle of each 44-pixel bar, at x = 22, 66, 110 and 154 from the left edge
        // and half way down, well away from the borders between bars.
        for (int k = 0; k < 4; k++)
            if (!(s.at(ox + Width * (2 * k + 1) / 8, oy + Height / 2) == want[k]))
                return false;
        return true;
    };
    // The X server draws on its own time, so the screen is polled until the bars appear; an empty
    // result means that they did not.
    const screenshot shot = wait_for_screen(display_, bars_shown, 10);
    ASSERT_FALSE(shot.empty()) << "no bars at " << ox << ", " << oy << ": "
                               << to_string(take_screenshot(display_).at(ox + Width / 8, oy + Height / 2));
    // The edges of the picture and what lies outside it.
    EXPECT_EQ(shot.at(ox, oy), want[0]);
    EXPECT_EQ(shot.at(ox + Width - 1, oy + Height - 1), want[3]);
    // One pixel right of the last column, and in the next check one row below the last, to catch a
    // picture that is larger than asked for.
    EXPECT_EQ(shot.at(ox + Width, oy + Height / 2), rgb_pixel{});
    EXPECT_EQ(shot.at(ox + Width / 2, oy + Height), rgb_pixel{});
    // A window at 0, 0 has no pixel to its left, so this check makes sense only for the centred
    // picture.
    if (c.fullscreen) {
        EXPECT_EQ(shot.at(ox - 1, oy), rgb_pixel{});
    }

    if (c.fullscreen) {
        // A pointer motion goes by; the key that follows it ends the fullscreen display, as
        // SDL's two events of one key stroke, each with a feedback of no bytes.
        ASSERT_EQ(xdotool({"mousemove", "300", "200"}), 0);
        // The second move guarantees a real motion even if the pointer already stood at the first
        // position.
        ASSERT_EQ(xdotool({"mousemove", "320", "220"}), 0);
        ASSERT_EQ(xdotool({"key", "space"}), 0);
        int events = 0;
        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
        // Gives up after 10 seconds so that a lost key event fails the count below instead of
        // hanging the test.
        while (events < 2 && elapsed() < std::chrono::seconds(10)) {
            const int n = a.VOH_read_and_handle_all_pending_events(in.xinfo, 0);
            ASSERT_LE(n, 1) << "one event per check";
            // Pointer motions must be answered with 0; the total of exactly 2 would otherwise come
            // out higher.
            events += n;
            if (n == 0)
                usleep(5000);
        }
        // Nothing else waits behind the key's two events.
        for (auto settle = elapsed(); elapsed() < settle + std::chrono::milliseconds(300); usleep(10000))
            events += a.VOH_read_and_handle_all_pending_events(in.xinfo, 0);
        EXPECT_EQ(events, 2);
        // One entry of size 0 for the key press and one for its release; a motion that led to a
        // feedback would add a third.
        EXPECT_EQ(in.services.feedback_sizes, (std::vector<uint32_t>{0, 0}));
        EXPECT_EQ(in.services.feedback_with_data, 0u);
    }
    EXPECT_EQ(in.services.other_calls, 0u);

    begin_capture();
    a.VOH_window_destroy(in.xinfo);
    const std::string quit = captured();
    EXPECT_EQ(lines_with(quit, "X: SDL: "), std::vector<std::string>{"X: SDL: calling SDL_Quit"});
    EXPECT_EQ(in.info()->surface, nullptr);
    // After the destroy the event check behaves as it does before any creation, although it is
    // asked with 1 as its second argument.
    EXPECT_EQ(a.VOH_read_and_handle_all_pending_events(in.xinfo, 1), 0);
}

// Eight bits for each channel against 5, 6 and 5: 0xf800 covers bits 11 to 15, 0x7e0 bits 5 to 10
// and 0x1f bits 0 to 4.
constexpr uint32_t M888[3] = {0xff0000, 0xff00, 0xff}, M565[3] = {0xf800, 0x7e0, 0x1f};

// SDL converts a depth the server does not have, by the channels' top bits.
constexpr rgb_pixel Full{255, 255, 255}, Converted_565{248, 252, 248};

// The expected pixel size follows the mode and not the server: mode 1 on the 24-bit screen gives 2
// bytes and the 565 masks, while mode 3 on the 8-bit screen gives 4 bytes. Only the last case runs
// in a window, where the bars start at 0, 0 and the key input is skipped.
INSTANTIATE_TEST_SUITE_P(
    Screens, SkfullOnX,
    ::testing::Values(screen_case{0, 24, "0", true, nullptr, 0, 4, {M888[0], M888[1], M888[2]}, Full},
                      screen_case{1, 16, "0", true, nullptr, 0, 2, {M565[0], M565[1], M565[2]}, Full},
                      // The best mode of an 8-bit server is refused ...
                      screen_case{3, 8, "0", true, nullptr, -1, 0, {}, {}},
                      // ... a depth asked for is converted by SDL (into shared colours, which a
                      // screenshot of the root window sees).
                      screen_case{3, 8, "3", true, "SKPLAY_SDL_NO_HWPALETTE=1", 0, 4, {M888[0], M888[1], M888[2]}, Full},
                      screen_case{0, 24, "1", true, nullptr, 0, 2, {M565[0], M565[1], M565[2]}, Converted_565},
                      screen_case{0, 24, "0", false, nullptr, 0, 4, {M888[0], M888[1], M888[2]}, Full}));

} // namespace
