// Fuzz target of skgui's preferences file: the input is the file, read into the settings as at
// start-up. Every setting it gives must be in the range the front end accepts; what is out of
// range leaves the default.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "gui/gui_state.h"
#include "gui/preferences.h"
#include "gui/skgui.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "prefs fuzz: %s\n", what);
    abort();
}

bool within(double v, double low, double high)
{
    return v >= low && v <= high;
}

void check_ranges(const gui_state &g)
{
    if (g.zoom < 0 || g.zoom > 1 || g.audio_channel < 0 || g.audio_channel > 2 || g.audio_quality < 0 ||
        g.audio_quality > 2 || g.sync_type < 0 || g.sync_type > 3 || g.aspect_ratio_mode < 0)
        fail("accepted a choice out of range");
    if (!within(g.gamma, 0.5, 2.0) || !within(g.contrast, -128, 128) || !within(g.brightness, -128, 128) ||
        !within(g.saturation, 0, 256))
        fail("accepted a picture setting out of range");
    if (g.sync_framerate != 0 && !within(g.sync_framerate, 0.8, 480))
        fail("accepted a frame rate out of range");
}

// The settings before the file is read, as the front end starts.
gui_state Defaults;
int File = -1;
std::string Path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    File = memfd_create("skguirc", 0);
    if (File < 0)
        fail("cannot make the file");
    Path = "/proc/self/fd/" + std::to_string(File);
    msg_set_mask(&Gui_msg, 0);
    gui_set_defaults();
    Defaults = Gui;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(File, 0) != 0 || pwrite(File, data, size, 0) != ssize_t(size))
        fail("cannot write the file");
    gui_state &g = Gui;
    // The texts belong to the settings; the numbers start from their defaults each time.
    gui_selector selector = g.open_selector;
    char *url = g.open_url_default;
    g = Defaults;
    g.open_selector = selector;
    g.open_url_default = url;
    g.preference_file = Path.data();
    gui_load_preferences();
    check_ranges(g);
    pref_free();
    return 0;
}
