// skgui as a program against the fake player: its options and what the player is started with,
// where the player is looked for, the preferences file it writes, and the ways it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/gui_run.h"
#include "support/text_match.h"

namespace {

// The fake sends EXITING right after READY: skgui comes up, then ends with status 0.
const std::string LEAVE_AT_ONCE = "FAKE_PLAYER_NOTIFY=5";

run_result run_skgui(const gui_home &home, const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {LEAVE_AT_ONCE})
{
    std::vector<std::string> argv{skgui()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, home.options(env));
}

std::string with_fake(const std::string &cluster = "")
{
    return "-" + cluster + "x" + fake_player();
}

TEST(SkguiOptions, BadOptionsStopWithTheirMessage)
{
    struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"a.mpg", "b.mpg"}, "fatal: too many parameters"},
        {{"-w32"}, "fatal: bad option w32 (32 out of range [0, 30])"},
        {{"-aw31"}, "fatal: bad option w31 (31 out of range [-2147483648, 30])"},
        {{"-sf61"}, "fatal: bad option f61.00 (61.00 out of range [1.00, 60.00])"},
        {{"-sfx"}, "fatal: bad option fx (floating number expected)"},
        {{"-d5"}, "fatal: bad option d5 (5 out of range [0, 3])"},
        {{"-dx"}, "fatal: bad option -dx"},
        {{"-lzd"}, "fatal: bad option -d"},
        {{"-g2.5"}, "fatal: bad option g2.50 (2.50 out of range [0.50, 2.00])"},
        {{"-gx"}, "fatal: bad option gx (floating number expected)"},
        {{"-c-200"}, "fatal: bad option c-200.00 (-200.00 out of range [-128.00, 128.00])"},
        {{"-S"}, "fatal: bad option S (number expected)"},
        {{"-E-1"}, "fatal: bad option E-1 (-1 out of range [0, 2147483647])"},
        {{"-W2147483648"}, "fatal: bad option W2147483648 (2147483648 out of range [0, 2147483647])"},
        {{"-Wx"}, "fatal: illegal option: -Wx"},
        {{"-Wf3"}, "fatal: bad option f3 (3 out of range [0, 2])"},
        {{"-ax"}, "fatal: illegal option: -ax"},
        {{"-a2"}, "fatal: bad option a2 (2 out of range [0, 1])"},
        {{"-aq3"}, "fatal: bad option q3 (3 out of range [0, 2])"},
        {{"-apq"}, "fatal: illegal option: -apq"},
        {{"-amb2"}, "fatal: bad option b2.00 (2.00 out of range [-1.00, 1.00])"},
        {{"-ao3"}, "fatal: bad option o3 (3 out of range [0, 2])"},
        {{"-Gfoo"}, "fatal: bad option Gfoo (geometry expected)"},
        {{"-F0x0"}, "fatal: bad option F0x0 (geometry expected)"},
        {{"-q"}, "fatal: unknown option -q; use -h for usage"},
    };
    gui_home home;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = run_skgui(home, c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(has_line(r.out, "[%d,%d] skgui: %s: t=%f: " + c.line)) << r.out;
        // Nothing was started.
        EXPECT_TRUE(home.record().empty());
    }
}

TEST(SkguiOptions, HelpPrintsTheUsageWithoutStartingThePlayer)
{
    gui_home home;
    auto r = run_skgui(home, {"-h", with_fake()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind("Skarn Player (skgui 1.2.5 / skplay-sdk 1.2.2)\n", 0), 0u) << r.out;
    for (const char *line : {"Usage:     skgui {options} [URL]", " -aw[<n>]  audio process informative messages and warnings.",
                             " +         the remaining arguments are given to XForms (e.g. + -display :0)",
                             "           SKGUI_PREFERENCE_FILE: the preferences file (default: $HOME/.skguirc)"})
        EXPECT_TRUE(has_line(r.out, line)) << line;
    EXPECT_TRUE(home.record().empty());
    // The preferences were read, not written.
    EXPECT_NE(access(home.prefs.c_str(), F_OK), 0);
}

TEST(SkguiOptions, ThePlayerGetsTheMasksAndAudioModeAndSettingsFollowAsCommands)
{
    struct {
        std::vector<std::string> args;
        std::vector<std::string> player_args; // after the program
        bool ports_sent;
    } cases[] = {
        {{with_fake()}, {"-w-1", "-aw-1", "-a1"}, false},
        {{with_fake("w")}, {"-w-2147483648", "-aw-1", "-a1"}, false},
        {{"-w0", "-w3", with_fake()}, {"-w-10", "-aw-1", "-a1"}, false},
        {{"-aw", "-a0", with_fake()}, {"-w-1", "-aw-2147483648", "-a0"}, false},
        {{"-aw4", "-aw-5", "-aw0", with_fake()}, {"-w-1", "-aw-6", "-a1"}, false},
        {{"-ao0", "-ao2", with_fake("lz")}, {"-w-1", "-aw-1", "-a1"}, true},
        {{"-", with_fake()}, {"-w-1", "-aw-1", "-a1"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        gui_home home;
        auto r = run_skgui(home, c.args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        auto args = home.record("arg ");
        ASSERT_EQ(args.size(), 5u) << r.out;
        for (size_t i = 0; i < 3; i++)
            EXPECT_EQ(args[i + 1], "arg " + std::to_string(i + 1) + " " + c.player_args[i]);
        EXPECT_TRUE(text_match(args[4], "arg 4 -r%d,%d,%d,%d,%d,%d")) << args[4];
        // Ports 0 and 2 are the bits 1 and 4.
        auto ports = home.record("command type=44 ");
        if (c.ports_sent)
            EXPECT_EQ(ports, std::vector<std::string>{"command type=44 flags=0x04 size=4 payload=05000000"});
        else
            EXPECT_TRUE(ports.empty());
    }
}

TEST(SkguiOptions, ArgumentsAfterAPlusGoToXforms)
{
    gui_home home;
    auto opt = home.options();
    // The display comes from the words after "+", not from DISPLAY.
    opt.unset = {"DISPLAY"};
    opt.env.erase(std::remove_if(opt.env.begin(), opt.env.end(),
                                 [](const std::string &e) { return e.rfind("DISPLAY=", 0) == 0; }),
                  opt.env.end());
    auto program = spawn_program({skgui(), with_fake(), "+", "-display", test_display()}, opt);
    unsigned long w = find_controls();
    std::string props = w ? window_properties(w) : "";
    if (w)
        request_close(w);
    auto r = finish_program(program);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // XForms was given argv[0] and exactly the words after "+".
    EXPECT_TRUE(has_line(props, "WM_COMMAND(STRING) = { \"" + skgui() + "\", \"-display\", \"" + test_display() + "\" }"))
        << props;

    auto without = run_program({skgui(), with_fake()}, opt);
    EXPECT_EQ(without.exit_code, 1);
    EXPECT_TRUE(has_line(without.out, "%s fatal: cannot open X11 display (check env variable DISPLAY)%s")) << without.out;
}

// A copy of skgui in a folder of its own, a player script in each of three places, each telling
// the fake which copy it is.
struct search_dirs {
    gui_home home;
    std::string own = home.dir + "/own", path = home.dir + "/path", cwd = home.dir + "/cwd";
    search_dirs()
    {
        for (const auto &d : {own, path, cwd}) {
            mkdir(d.c_str(), 0755);
            write_text_file(d + "/skplay",
                            "#!/bin/sh\nFAKE_PLAYER_MARKER=" + d.substr(d.rfind('/') + 1) + " exec " + fake_player() +
                                " \"$@\"\n",
                            0755);
        }
        run_program({"/bin/cp", skgui(), own + "/skgui"});
    }
    run_result run(const std::string &path_variable, const std::vector<std::string> &args = {})
    {
        auto opt = home.options({LEAVE_AT_ONCE, "PATH=" + path_variable});
        std::vector<std::string> argv{own + "/skgui"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Started from the folder that also holds a player.
        std::string script = home.dir + "/run.sh";
        std::string line = "cd " + cwd + " && exec";
        for (const auto &a : argv)
            line += " '" + a + "'";
        write_text_file(script, "#!/bin/sh\n" + line + "\n", 0755);
        return run_program({script}, opt);
    }
};

TEST(SkguiPlayerSearch, ThePlayerIsLookedForNextToSkguiThenInPathButNeverInTheCurrentFolder)
{
    search_dirs d;
    auto r = d.run(d.path);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(d.home.record("marker "), std::vector<std::string>{"marker own"});

    unlink((d.own + "/skplay").c_str());
    unlink(d.home.log.c_str());
    r = d.run("/nonexistent:" + d.path);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(d.home.record("marker "), std::vector<std::string>{"marker path"});

    // Empty, "." and relative entries all name the current folder.
    unlink(d.home.log.c_str());
    r = d.run(":.:cwd::/nonexistent");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(d.home.record().empty());
    EXPECT_TRUE(has_line(r.out, "g2a_init: cannot execvp skplay")) << r.out;
    EXPECT_TRUE(has_line(r.out, "%s fatal: cannot start player (skplay) - check that player is in your PATH!%s"))
        << r.out;

    // A name with a "/" is taken as it is.
    r = d.run("", {"-x./skplay"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(d.home.record("marker "), std::vector<std::string>{"marker cwd"});
}

TEST(SkguiPlayerStart, APlayerOfAnotherVersionIsRefused)
{
    gui_home home;
    auto r = run_skgui(home, {with_fake()}, {"FAKE_PLAYER_HELLO=version:17"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_line(r.out, "g2a_init: skplay API version mismatch, expecting 18, got 17.%s")) << r.out;
    EXPECT_TRUE(has_line(r.out, "%s fatal: cannot start player (" + fake_player() +
                                    ") - probably skplay API version mismatch: unknown error (status=-1)"))
        << r.out;
}

TEST(SkguiPreferences, AFirstRunWritesTheDefaultFile)
{
    gui_home home;
    auto r = run_skgui(home, {with_fake()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(home.prefs), read_file(std::string(SK_SOURCE_DIR) + "/tests/gui/skguirc.golden"));
}

TEST(SkguiPreferences, SavedSettingsReadBackTheSame)
{
    const std::string saved = "# Skarn Player (skgui) Preferences File\n"
                              "# This file is generated automatically by skgui! Do not edit.\n"
                              "\n"
                              "VERSION: 1.2.5\n"
                              "LOOP: True\n"
                              "ZOOM: 1\n"
                              "AUTO_PLAY: False\n"
                              "AUTO_SAVE_PREFERENCES: True\n"
                              "VIDEO_GAMMA: 1.2500\n"
                              "VIDEO_LUMA_CONTRAST_INT: -40\n"
                              "VIDEO_LUMA_BRIGHTNESS_INT: 17\n"
                              "VIDEO_CHROMA_SATURATION_INT: 200\n"
                              "VIDEO_ASPECT_RATIO_MODE: 2\n"
                              "VIDEO_PRIVATE_COLORMAP: True\n"
                              "SKPLAY_WINDOW_POSITION_X: -50\n"
                              "SKPLAY_WINDOW_POSITION_Y: 40\n"
                              "AUDIO_CHANNEL: 2\n"
                              "AUDIO_QUALITY: 0\n"
                              "SYNC_TYPE: 0\n"
                              "SYNC_FRAMERATE: 25.0000\n"
                              "OPEN_FILE_DIRECTORY: /tmp/my movies\n"
                              "OPEN_FILE_PATTERN: *.mpeg\n"
                              "OPEN_FILE_FILENAME: a.mpeg\n"
                              "OPEN_URL: http://example.org/b.mpg\n";
    gui_home home;
    write_text_file(home.prefs, "# set by hand\n" + saved);
    auto r = run_skgui(home, {with_fake()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(home.prefs), saved);

    // Without automatic saving the file stays as it was.
    std::string manual = "# set by hand\nAUTO_SAVE_PREFERENCES: False\nLOOP: True\n";
    write_text_file(home.prefs, manual);
    r = run_skgui(home, {with_fake()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(home.prefs), manual);
}

TEST(SkguiPreferences, AFileItCouldNotUnderstandIsKeptAndALinkIsReplacedNotFollowed)
{
    gui_home home;
    std::string odd = "LOOP: True\nthis is not a setting\n";
    write_text_file(home.prefs, odd);
    auto r = run_skgui(home, {with_fake()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(home.prefs), odd);
    EXPECT_TRUE(has_line(r.out, "%s warning: pref: " + home.prefs + ": 1 line not understood (ignored)%s")) << r.out;
    EXPECT_TRUE(has_line(r.out, "%s warning: pref: " + home.prefs + " not saved: %s")) << r.out;

    std::string target = home.dir + "/elsewhere";
    write_text_file(target, "LOOP: True\n");
    unlink(home.prefs.c_str());
    ASSERT_EQ(symlink(target.c_str(), home.prefs.c_str()), 0);
    r = run_skgui(home, {with_fake()});
    EXPECT_EQ(r.exit_code, 0);
    struct stat sb;
    ASSERT_EQ(lstat(home.prefs.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(read_file(target), "LOOP: True\n");
    EXPECT_NE(read_file(home.prefs).find("\nLOOP: True\n"), std::string::npos);
}

// skgui running against the fake until the test ends it.
struct running_skgui {
    gui_home home;
    spawned_program program;
    int player_pid = 0;
    explicit running_skgui(const std::vector<std::string> &env = {})
    {
        program = spawn_program({skgui(), with_fake(), "-F+0+0"}, home.options(env));
        wait_until([&] { return !home.record("pid ").empty(); });
        auto pid = home.record("pid ");
        if (!pid.empty())
            player_pid = atoi(pid[0].c_str() + 4);
    }
};

TEST(SkguiEnd, ClosingTheControlsWindowTellsThePlayerToExitAndEndsWithIt)
{
    running_skgui s;
    unsigned long w = find_controls();
    if (!w) {
        kill(s.program.pid, SIGKILL);
        auto r = finish_program(s.program);
        FAIL() << r.out << r.err;
    }
    request_close(w);
    auto r = finish_program(s.program);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(s.home.record("command type=2 "), std::vector<std::string>{"command type=2 flags=0x02 size=0 payload="});
    EXPECT_FALSE(process_alive(s.player_pid));
}

TEST(SkguiEnd, ATerminationSignalEndsSkguiAndItsPlayer)
{
    for (bool player_stays : {false, true}) {
        SCOPED_TRACE(player_stays);
        running_skgui s(player_stays ? std::vector<std::string>{"FAKE_PLAYER_STAY=1"} : std::vector<std::string>{});
        ASSERT_NE(find_controls(), 0u);
        kill(s.program.pid, SIGTERM);
        auto r = finish_program(s.program);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(s.home.record("command type=2 ").size(), 1u);
        EXPECT_FALSE(process_alive(s.player_pid));
        // A player that does not leave by itself is terminated.
        EXPECT_EQ(s.home.record("terminated ").size(), player_stays ? 1u : 0u);
    }
}

TEST(SkguiEnd, AFaultSignalIsNotSwallowed)
{
    running_skgui s;
    ASSERT_NE(find_controls(), 0u);
    kill(s.program.pid, SIGSEGV);
    auto r = finish_program(s.program);
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_TRUE(wait_until([&] { return !process_alive(s.player_pid); }, 10));
}

TEST(SkguiEnd, APlayerThatGoesAwayUnaskedEndsSkgui)
{
    gui_home home;
    // The fake ends on the first command it reads.
    auto r = run_skgui(home, {with_fake()}, {"FAKE_PLAYER_DIE_ON=78"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out;
}

} // namespace
