// The preferences file read into the settings: a table of file snippets to the settings they give
// and the lines they log; files that cannot be read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "gui/gui_run.h"
#include "gui/gui_state.h"
#include "gui/options.h"
#include "gui/pref.h"
#include "gui/preferences.h"
#include "gui/skgui.h"
#include "support/child.h"
#include "support/text_match.h"

namespace {

// Loads the preferences in a child (the settings are process-wide) after the options given,
// and prints the settings on one line after the log.
child_result load(const std::string &prefs, const std::vector<std::string> &options = {})
{
    // The environment variable has to be set before gui_read_environment(), which takes the file's
    // path from it. The settings are printed last, so a child that dies on the way leaves no
    // settings line behind.
    return run_in_child([&] {
        setenv("SKGUI_PREFERENCE_FILE", prefs.c_str(), 1);
        // The informative lines that the cases look for need this mask. It is set before the
        // environment is read because that step logs too, for example when HOME is missing.
        msg_set_mask(&Gui_msg, MSG_GENERAL);
        gui_read_environment();
        // Options are parsed before the file is loaded, so that a setting given both ways shows
        // which one wins: "lg1.2" against LOOP: False and VIDEO_GAMMA: 1.5 must end as loop=1
        // gamma=1.2000.
        for (const auto &o : options)
            gui_parse_option(o.c_str());
        gui_load_preferences();
        const gui_state &g = Gui;
        // Each setting is one "name=value" word, which is the form the cases are written in. The
        // brackets around strings make an empty value or blanks inside it visible.
        printf("settings loop=%d zoom=%d auto_play=%d auto_save=%d gamma=%.4f contrast=%.4f brightness=%.4f "
               "saturation=%.4f aspect=%d colormap=%d x=%d y=%d channel=%d quality=%d sync=%d framerate=%.4f "
               "dir=[%s] pattern=[%s] file=[%s] url=[%s] unread=%d kept=%d\n",
               g.loop, g.zoom, g.auto_play, g.auto_save_preferences, g.gamma, g.contrast, g.brightness, g.saturation,
               g.aspect_ratio_mode, g.private_colormap, g.player_window_x, g.player_window_y, g.audio_channel,
               g.audio_quality, g.sync_type, g.sync_framerate, g.open_selector.directory, g.open_selector.pattern,
               g.open_selector.file_name, g.open_url_default, g.preferences_unread, g.preferences_kept);
    });
}

// Cuts from the first "settings " up to the end of that line, and gives an empty string when the
// child never printed it. A log line containing that word ahead of the printf would be picked up
// instead.
std::string settings_line(const std::string &out)
{
    size_t at = out.find("settings ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// One file text and what must come of it. Settings that a case does not name are not compared, and
// an empty lines list means that the log is not looked at, not that it must be empty.
struct snippet_case {
    const char *name;
    std::string file;
    // Written without the leading dash, as gui_parse_option() takes them; one string may hold a
    // cluster, as "lg1.2" sets both loop and gamma.
    std::vector<std::string> options;
    std::vector<std::string> settings; // words of the settings line
    std::vector<std::string> lines;    // log lines, as patterns
};

TEST(Preferences, FileSnippetsGiveTheirSettingsAndLogLines)
{
    // Serves once as a key and once as a value. LOOP on the line after them must still be read,
    // which shows that an overlong line is skipped as a whole and its rest is not taken for a new
    // line.
    const std::string long_text(2000, 'k');
    const snippet_case cases[] = {
        {"defaults", "", {}, {"loop=0", "zoom=0", "auto_play=1", "auto_save=1", "gamma=1.0000", "saturation=128.0000",
                              "x=200", "y=300", "channel=1", "quality=1", "sync=0", "framerate=0.0000", "dir=[.]",
                              "pattern=[*.mpg]", "file=[]", "url=[http://]", "unread=0", "kept=0"}, {}},
        {"case is ignored for True", "LOOP: true\nAUTO_PLAY: FALSE\n", {}, {"loop=1", "auto_play=0"}, {}},
        {"yes is no boolean", "LOOP: yes\n", {}, {"loop=0"},
         {"%s skgui: %s pref: LOOP = \"yes\" should be True or False (value ignored)"}},
        {"the second line wins", "ZOOM: 1\nZOOM: 0\n", {}, {"zoom=0"}, {}},
        {"keys are case-sensitive", "zoom: 1\n", {}, {"zoom=0", "kept=0"},
         {"%s pref: key unknown (ignored): \"zoom\""}},
        {"gamma out of range", "VIDEO_GAMMA: 3.0\n", {}, {"gamma=1.0000"},
         {"%s pref: VIDEO_GAMMA = 3.0000 out of range [0.5000, 2.0000] (value ignored)"}},
        {"gamma at its limit", "VIDEO_GAMMA: 0.5\n", {}, {"gamma=0.5000"}, {}},
        {"gamma not a number", "VIDEO_GAMMA: bright\n", {}, {"gamma=1.0000"},
         {"%s pref: VIDEO_GAMMA = \"bright\" not a double (value ignored)"}},
        {"a comment ends the value", "OPEN_URL: http://host/a.mpg   # the last one\n", {},
         {"url=[http://host/a.mpg]"}, {"%s pref: adding key = \"OPEN_URL\", value = \"http://host/a.mpg\""}},
        {"blanks inside a value stay", "OPEN_FILE_FILENAME: my movie.mpg\n", {}, {"file=[my movie.mpg]"}, {}},
        {"no blank after the colon", "LOOP:True\nZOOM: 1\n", {}, {"loop=0", "zoom=1", "kept=1"},
         {"%s pref: LOOP = \"\" should be True or False (value ignored)",
          "%s warning: pref: %s: 1 line not understood (ignored); the file is kept as it is %s"}},
        {"a key without a colon", "LOOP True\nZOOM: 1\n", {}, {"loop=0", "zoom=1", "kept=1"}, {}},
        {"the nominal framerate is refused", "SYNC_FRAMERATE: 0.0000\n", {}, {"framerate=0.0000"},
         {"%s pref: SYNC_FRAMERATE = 0.0000 out of range [0.8000, 480.0000] (value ignored)"}},
        {"a framerate", "SYNC_FRAMERATE: 25.0000\n", {}, {"framerate=25.0000"}, {}},
        {"positions take any integer", "SKPLAY_WINDOW_POSITION_X: -50\nSKPLAY_WINDOW_POSITION_Y: 99999\n", {},
         {"x=-50", "y=99999"}, {}},
        {"integers out of range", "AUDIO_CHANNEL: 3\nSYNC_TYPE: -1\n", {}, {"channel=1", "sync=0"},
         {"%s pref: AUDIO_CHANNEL = 3 out of range [0, 2] (value ignored)",
          "%s pref: SYNC_TYPE = -1 out of range [0, 3] (value ignored)"}},
        {"an option wins over the file", "LOOP: False\nVIDEO_GAMMA: 1.5\nZOOM: 0\n", {"lg1.2"},
         {"loop=1", "gamma=1.2000"}, {}},
        {"saturation is always read", "VIDEO_CHROMA_SATURATION_INT: 200\n", {}, {"saturation=200.0000"}, {}},
        {"comments, blank lines and line ends", "# a comment\n\n   \r\nAUTO_PLAY: False\r\nZOOM: 1 \t\n", {},
         {"auto_play=0", "zoom=1", "kept=0"}, {}},
        {"overlong keys and values are refused", long_text + ": x\nOPEN_URL: " + long_text + "\nLOOP: True\n", {},
         {"loop=1", "url=[http://]", "kept=1"}, {}},
        {"the last line needs no line end", "ZOOM: 1", {}, {"zoom=1"}, {}},
        {"accepted and ignored", "VIDEO_FULLSCREEN: True\n", {}, {"kept=0"}, {}},
    };
    gui_home home;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is rewritten for each case, and each load runs in a new child, so no
        // setting carries over from the case before.
        write_text_file(home.prefs, c.file);
        auto r = load(home.prefs, c.options);
        ASSERT_TRUE(r.exited) << r.out;
        // The blanks on both sides let a word be searched for whole: "x=20" does not match
        // "x=200". Without the one at the end, kept=, the last word of the line, would not be
        // found.
        std::string s = " " + settings_line(r.out) + " ";
        for (const auto &w : c.settings)
            EXPECT_NE(s.find(" " + w + " "), std::string::npos) << w << " in" << s;
        for (const auto &l : c.lines)
            EXPECT_TRUE(has_line(r.out, l)) << l << "\n" << r.out;
    }
}

// Both kinds of failure give unread=1; kept tells them apart. With kept=0 the path is free to be
// written, with kept=1 whatever stands there must not be replaced.
TEST(Preferences, AMissingFileIsWrittenLaterAndAnUnreadableOneIsKept)
{
    gui_home home;
    auto missing = load(home.dir + "/none");
    EXPECT_NE(settings_line(missing.out).find("unread=1 kept=0"), std::string::npos) << missing.out;
    EXPECT_FALSE(has_line(missing.out, "%s warning: %s")) << missing.out;

    // A directory and a FIFO in the file's place: refused without blocking, and kept.
    std::string fifo = home.dir + "/fifo";
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // open would hang the child.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string &path : {home.dir, fifo}) {
        SCOPED_TRACE(path);
        auto r = load(path);
        ASSERT_TRUE(r.exited) << r.out;
        // The two words are searched for as one text, so they have to stay neighbours, in this
        // order, in the printf of load().
        EXPECT_NE(settings_line(r.out).find("unread=1 kept=1"), std::string::npos) << r.out;
        EXPECT_TRUE(has_line(r.out, "%s warning: pref: cannot read " + path + ", which is kept as it is %s")) << r.out;
    }
}

TEST(Preferences, TheEnvironmentNamesThePreferencesFileTheDevicesAndThePlugin)
{
    struct {
        std::vector<std::string> set, unset;
        std::string path;
    } cases[] = {
        {{"SKGUI_PREFERENCE_FILE=/x/prefs", "HOME=/h"}, {}, "/x/prefs"},
        {{"HOME=/h"}, {"SKGUI_PREFERENCE_FILE"}, "/h/.skguirc"},
        {{}, {"SKGUI_PREFERENCE_FILE", "HOME"}, "/.skguirc"},
    };
    for (const auto &c : cases) {
        auto r = run_in_child([&] {
            // putenv() places the string itself in the environment, not a copy. That works because
            // cases outlives the child's use of it.
            for (const auto &e : c.set)
                putenv(const_cast<char *>(e.c_str()));
            // The child inherits the environment of the test run, where HOME is usually set, so
            // leaving a variable out of the set list is not enough.
            for (const auto &u : c.unset)
                unsetenv(u.c_str());
            msg_set_mask(&Gui_msg, MSG_GENERAL);
            gui_read_environment();
            printf("path [%s]\n", Gui.preference_file);
        });
        EXPECT_TRUE(has_line(r.out, "path [" + c.path + "]")) << r.out;
        // The log must name the missing HOME exactly when the case sets nothing. This shortcut
        // holds as long as each case that sets a variable also sets HOME.
        EXPECT_EQ(has_line(r.out, "%s pref: env variable HOME not defined, using /"), c.set.empty()) << r.out;
    }
    auto devices = run_in_child([] {
        setenv("SKGUI_VCD_DEVICE", "/dev/vcd7", 1);
        setenv("SKGUI_SKFULL_PATH", "/opt/skfull.so", 1);
        msg_set_mask(&Gui_msg, MSG_GENERAL);
        gui_read_environment();
    });
    EXPECT_TRUE(has_line(devices.out, "%s skgui: %s will use SKFULL = \"/opt/skfull.so\"")) << devices.out;
    EXPECT_TRUE(has_line(devices.out, "%s skgui: %s using VCD device = \"/dev/vcd7\"")) << devices.out;
    // 1100 characters exceed the limit of 1023, and the child has to end inside
    // gui_read_environment() with status 1. No mask is set here: the fatal line comes out without
    // one.
    auto r = run_in_child([] {
        setenv("SKGUI_PREFERENCE_FILE", std::string(1100, 'p').c_str(), 1);
        gui_read_environment();
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_line(r.out, "%s fatal: preference file name longer than 1023 characters")) << r.out;
}

TEST(Preferences, TheStoreKnowsOnlyItsKeys)
{
    // The output is compared as a whole below, so the store gets a message context of its own that
    // must add no line to it.
    auto r = run_in_child([] {
        static msg_context silent = {0, "test", nullptr};
        const pref_default keys[] = {{"A", "1"}, {"B", "x"}};
        pref_init(&silent, keys, 2);
        int32_t i = 0;
        bool b = false;
        double d = 0;
        // The status is stored first because the order in which printf's arguments are evaluated
        // is not fixed: with the call among them, i could be read before it is filled.
        int st = pref_get_int("A", &i, 0, 5);
        printf("%d %d\n", st, i);
        // B exists, but its default "x" is no boolean; C is not among the keys. Both give -1, and
        // the string lookup of C gives null.
        printf("%d\n", pref_get_bool("B", &b));
        printf("%d\n", pref_get_double("C", &d, 0, 1));
        printf("%s\n", pref_get_string("C") ? "found" : "null");
        pref_free();
        pref_init(&silent, keys, 2);
        // After pref_free() the store can be set up again. A's default 1 now lies below the lower
        // limit 2, so the same key that gave 0 before gives -1.
        printf("again %d\n", pref_get_int("A", &i, 2, 5));
    });
    EXPECT_EQ(r.out, "0 1\n-1\n-1\nnull\nagain -1\n");
}

} // namespace
