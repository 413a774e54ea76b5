// skgui as a person uses it: clicks, drags, menu choices and key presses through xdotool on the
// tests' X server, each checked against the commands the fake player records.
#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/gui_run.h"
#include "skplay/g2a_api.h"
#include "skplay/sih_api.h"
#include "skplay/voh_api.h"
#include "support/text_match.h"

namespace {

// Flag bit that the expected state, open, close and save lines carry; step, loop and mute are
// expected without it.
constexpr int SYNC = 0x01;

// Gives bare digits, without prefix or padding, which any_payload adds. The buffer has room for
// seven digits and the terminator, plenty for the flags used here, which go up to 0x36.
std::string hex_flags(int flags)
{
    char t[8];
    snprintf(t, sizeof t, "%x", unsigned(flags));
    return t;
}




// A control message for the player's X11 window with a 32-bit value.
std::string window_value(uint32_t code, uint32_t value)
{
    // The message is 264 bytes long: the handler id at offset 0, the code at 4, the value at 8.
    // The returned line holds the complete payload, so a match also covers the bytes after the
    // value.
    packed_bytes m(264);
    m.at(0, uint32_t(VOH_ID_X11)).at(4, code).at(8, value);
    return command_line(SKPLAY_COMMAND_VOH_CNTL, 0, m.hex());
}

// A command of this type, flags and payload size with any payload (or payload starting so).
std::string any_payload(int type, int flags, int size, const std::string &start = "")
{
    // Recorded lines show flags with at least two digits, so a single digit gets a leading zero: 4
    // becomes "0x04", while 0x36 stays "0x36". The closing "%s" accepts whatever follows the given
    // start of the payload.
    return "command type=" + std::to_string(type) + " flags=0x" + (flags < 16 ? "0" : "") + hex_flags(flags) +
           " size=" + std::to_string(size) + " payload=" + start + "%s";
}

// Looser than window_value: the first 8 bytes (16 hex digits) fix the handler and the code, and
// the remaining bytes of the 264 may hold anything.
std::string window_control_any(uint32_t code)
{
    return any_payload(SKPLAY_COMMAND_VOH_CNTL, 0, 264, packed_bytes(8).at(0, uint32_t(VOH_ID_X11)).at(4, code).hex());
}

// Patterns ("%s" and "%d" as text_match has them) against the commands, in order, all of them.
void expect_commands(const std::vector<std::string> &got, const std::vector<std::string> &expected)
{
    // The whole list goes into each failure message. Lines are cut at 120 characters because a
    // window message alone has 528 hex digits.
    std::string g;
    for (const auto &l : got)
        g += l.substr(0, 120) + "\n";
    // The loop below indexes both lists with one counter, so the counts must agree first. A
    // failure here leaves this function but not its caller, so run() goes on to its next row.
    ASSERT_EQ(got.size(), expected.size()) << g;
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_TRUE(text_match(got[i], expected[i])) << i << ": " << expected[i] << "\n" << g;
}

// The text a recorded command carries.
std::string payload_text(const std::string &line)
{
    // The line must contain "payload=", whose 8 characters are skipped. What follows is read two
    // digits at a time, so "2f6d" becomes "/m"; an odd last digit would be ignored.
    std::string hex = line.substr(line.find("payload=") + 8), text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        text += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    // Going through c_str() ends the text at its first zero byte, so the terminator sent with the
    // string does not get into comparisons.
    return text.c_str();
}

// One step of a session. Rows run in order against the same front end, so a row may rely on the
// state, open dialogs or pending replies its predecessors left; check the neighbours before moving
// or removing one.
struct row {
    const char *name;
    std::vector<std::string> before; // control lines for the fake first
    std::function<void()> action;
    std::vector<std::string> expected;
};

// A stream is open (a file, 1000000 bytes) and its first picture is shown.
struct open_stream : running_gui {
    // The environment must be complete when the base class is constructed, hence the lambda called
    // on the spot. The caller's entries are added after the two defaults.
    explicit open_stream(const std::vector<std::string> &env = {})
        : running_gui({"/movies/a.mpg"}, [&] {
              std::vector<std::string> e{"FAKE_PLAYER_ACKS=71=0,255", "FAKE_PLAYER_FILES=1"};
              e.insert(e.end(), env.begin(), env.end());
              return e;
          }())
    {
        // A constructor cannot use the ASSERT macros, so it just returns here and each test checks
        // the window itself before going on.
        if (!window)
            return;
        // Notifications about the stream make sense once the front end has asked for it, so wait
        // until that command is on record.
        wait_until([&] { return !home.record("command type=71 ").empty(); });
        // The size shows the position controls, and sets the loop again.
        size_t m = mark();
        // The mark is taken before the notification, and the one command it causes is waited for.
        // Otherwise that command could arrive late and be counted in the first row of a test.
        notify("18:i:1000000");
        actions_after(m, 1);
        notify("21");
    }
    // Plays the rows as one continuous session: "play" and "pause", for example, click the same
    // spot and differ just in the state they find.
    void run(const std::vector<row> &rows)
    {
        for (const auto &r : rows) {
            SCOPED_TRACE(r.name);
            // Marked before the control lines are sent, so commands they provoke count for this
            // row too. Rows with an empty action depend on that: their command comes from the
            // notification or the released reply.
            size_t m = mark();
            for (const auto &c : r.before)
                control(c);
            r.action();
            expect_commands(actions_after(m, r.expected.size()), r.expected);
        }
    }
};

TEST(UserActions, TheControlsFormsButtonsAndSlidersSendTheirCommands)
{
    open_stream s;
    ASSERT_NE(s.window, 0u);
    // The position sent depends on where the slider stands, so the flags and the 4-byte size are
    // fixed and the value is left open.
    const std::string seek_any = any_payload(SKPLAY_COMMAND_SEEK, 0x04, 4);
    std::vector<row> rows = {
        {"play", {}, [] { click(15, 35); }, {int_command(SKPLAY_COMMAND_SET_STATE, 1, SYNC)}},
        {"pause", {}, [] { click(15, 35); }, {int_command(SKPLAY_COMMAND_SET_STATE, 0, SYNC)}},
        {"step", {}, [] { click(93, 35); }, {int_command(SKPLAY_COMMAND_STEP, 1)}},
        {"loop on", {}, [] { click(190, 35); }, {int_command(SKPLAY_COMMAND_SET_LOOP, 1)}},
        {"loop off", {}, [] { click(190, 35); }, {int_command(SKPLAY_COMMAND_SET_LOOP, 0)}},
        {"mute", {}, [] { click(300, 35); }, {int_command(SKPLAY_COMMAND_MUTE, 1)}},
        {"unmute", {}, [] { click(300, 35); }, {int_command(SKPLAY_COMMAND_MUTE, 0)}},
        {"zoom",
         {},
         [] { click(245, 35); },
         {int_command(SKPLAY_COMMAND_SET_STATE, 0, SYNC), window_control_any(SKPLAY_VOH_X_CNTL_SCALE),
          int_command(SKPLAY_COMMAND_SET_STATE, 0, SYNC)}},
        {"rewind", {}, [] { click(127, 35); }, {int_command(SKPLAY_COMMAND_SEEK, 0)}},
        {"stop",
         {"notify 21"},
         [] { click(57, 35); },
         {int_command(SKPLAY_COMMAND_SEEK, 0), int_command(SKPLAY_COMMAND_SET_STATE, 0, SYNC)}},
        {"go to end", {"notify 21"}, [] { click(148, 35); }, {void_command(SKPLAY_COMMAND_GOTO_END)}},
        // Grabbing the slider pauses; the first position is sent, the later ones wait for the
        // pending seek's first picture, and then only the last goes.
        {"drag the position",
         {"notify 21"},
         [] {
             // Several positions reach the slider, yet this row expects a single seek. The final
             // position stays pending and is collected by the next row, whose "notify 21" releases
             // it, so the two rows belong together.
             press(100, 60);
             xdotool({"mousemove", "200", "60"});
             xdotool({"mousemove", "300", "60"});
             release_at(300, 60);
         },
         {int_command(SKPLAY_COMMAND_SET_STATE, 0, SYNC), seek_any}},
        {"the last position after the picture", {"notify 21"}, [] {}, {seek_any}},
        {"fast forward",
         {"notify 21"},
         [] { press(36, 35); },
         {double_command(SKPLAY_COMMAND_SET_RATE_FACTOR, 8.0), int_command(SKPLAY_COMMAND_SET_STATE, 1, SYNC)}},
        {"released",
         {},
         [] { release_at(36, 35); },
         {double_command(SKPLAY_COMMAND_SET_RATE_FACTOR, 1.0), int_command(SKPLAY_COMMAND_SET_STATE, 0, SYNC)}},
        {"fast forward again",
         {},
         [] { press(36, 35); },
         {double_command(SKPLAY_COMMAND_SET_RATE_FACTOR, 8.0), int_command(SKPLAY_COMMAND_SET_STATE, 1, SYNC)}},
        {"released outside",
         {},
         [] {
             // The pointer leaves the button, from y 35 to y 80, before the release. Normal speed
             // and pause must still follow, or playback would stay at factor 8.
             xdotool({"mousemove", "36", "80"});
             release_at(36, 80);
         },
         {double_command(SKPLAY_COMMAND_SET_RATE_FACTOR, 1.0), int_command(SKPLAY_COMMAND_SET_STATE, 0, SYNC)}},
        {"volume", {}, [] { click(372, 43); }, {any_payload(SKPLAY_COMMAND_SET_VOLUME, 0x06, 8)}},
        {"logo", {}, [] { click(145, 80); }, {void_command(SKPLAY_COMMAND_OPEN_RD, SYNC), "%s", "%s"}},
    };
    s.run(rows);
}

TEST(UserActions, MenusAndDialogsSendTheirCommands)
{
    open_stream s({"SKGUI_VCD_DEVICE=/dev/fake-cd"});
    ASSERT_NE(s.window, 0u);
    std::vector<row> rows = {
        {"auto play off", {}, [] { choose_menu_item(70, 10, 4, 6); }, {int_command(SKPLAY_COMMAND_SET_AUTO_PLAY, 0)}},
        {"raise", {}, [] { choose_menu_item(135, 10, 3, 7); }, {window_control_any(SKPLAY_VOH_X_CNTL_RAISE)}},
        {"root window", {}, [] { choose_menu_item(135, 10, 4, 7); }, {int_command(SKPLAY_COMMAND_USE_WINDOW, -1)}},
        {"own window", {}, [] { choose_menu_item(135, 10, 4, 7); }, {int_command(SKPLAY_COMMAND_USE_WINDOW, 0)}},
        {"stdin",
         {},
         [] { choose_menu_item(20, 10, 6, 11); },
         {int_command(SKPLAY_COMMAND_SET_AUTO_SEEK, 0), text_command(SKPLAY_COMMAND_OPEN_URL, "fd:0", SYNC), "%s",
          "%s"}},
        {"udp port",
         {},
         [] {
             // In these calls the first two numbers locate the menu and the third picks the entry;
             // the fourth is the same for each use of a menu, 11 for this one.
             choose_menu_item(20, 10, 7, 11);
             unsigned long w = dialog("Skarn - Play from UDP Port");
             click_in(w, 140, 22);
             xdotool({"type", "8888"});
             xdotool({"key", "Return"});
         },
         {text_command(SKPLAY_COMMAND_OPEN_URL, "udp:8888", SYNC), "%s", "%s"}},
        {"close", {}, [] { choose_menu_item(20, 10, 8, 11); }, {void_command(SKPLAY_COMMAND_CLOSE, SYNC)}},
        {"url",
         {},
         [] {
             choose_menu_item(20, 10, 5, 11);
             // A failure in here leaves just the lambda; the row then still compares its commands.
             ASSERT_NE(dialog("Input"), 0u);
             // Clears the field first, so that the typed address is its whole content and not
             // joined to text already there.
             xdotool({"key", "ctrl+a", "ctrl+k"});
             xdotool({"type", "http://example.test/a.mpg"});
             xdotool({"key", "Return"});
         },
         {int_command(SKPLAY_COMMAND_SET_AUTO_SEEK, 0),
          text_command(SKPLAY_COMMAND_OPEN_URL, "http://example.test/a.mpg", SYNC), "%s", "%s"}},
        // A disc's track list opens its first video track; Eject closes it, Play VCD asks again.
        {"vcd tracks",
         {"ack 71=0,253"},
         [&] {
             // The feedback is sent through the session's own notify, which is why this lambda
             // captures where others do not.
             s.notify("37:x:" + packed_bytes(16)
                                    .at(0, uint32_t(SIH_ID_VCD))
                                    .at(4, uint32_t(SKPLAY_SIH_VCD_FEEDBACK_TYPE_TRACKS))
                                    .at(8, uint32_t(2))
                                    .at(12, uint32_t(1))
                                    .hex());
         },
         {any_payload(SKPLAY_COMMAND_SIH_INIT, 0x01, 17), text_command(SKPLAY_COMMAND_OPEN_URL, "vcd:1", SYNC), "%s",
          "%s"}},
        {"eject",
         {},
         [] { choose_menu_item(20, 10, 2, 11); },
         {command_line(SKPLAY_COMMAND_SIH_CNTL, 0, packed_bytes(12).at(0, uint32_t(SIH_ID_VCD)).hex()),
          void_command(SKPLAY_COMMAND_CLOSE, SYNC), int_command(SKPLAY_COMMAND_SIH_FREE, SIH_ID_VCD, 0x30)}},
        {"play vcd",
         {},
         [] { choose_menu_item(20, 10, 1, 11); },
         {int_command(SKPLAY_COMMAND_SET_AUTO_SEEK, 0), any_payload(SKPLAY_COMMAND_SIH_INIT, 0x01, 17)}},
        {"sync: all frames",
         {},
         [] {
             // The dialog stays open after this row, and the next one clicks in it without going
             // through the menu. The audio and video rows do the same.
             choose_menu_item(70, 10, 3, 6);
             click_in(dialog("Skarn Sync"), 60, 151);
         },
         {int_command(SKPLAY_COMMAND_SET_SYNC, 1)}},
        {"sync: nominal",
         {},
         [] { click_in(dialog("Skarn Sync"), 60, 41); },
         {double_command(SKPLAY_COMMAND_SET_RATE_FACTOR, 1.0), int_command(SKPLAY_COMMAND_SET_SYNC, 0)}},
        {"audio: right channel",
         {},
         [] {
             choose_menu_item(70, 10, 1, 6);
             click_in(dialog("Skarn Audio"), 30, 87);
         },
         {int_command(SKPLAY_COMMAND_SET_AUDIO_CHANNEL, 2)}},
        {"audio: high quality",
         {},
         [] { click_in(dialog("Skarn Audio"), 230, 87); },
         {int_command(SKPLAY_COMMAND_SET_AUDIO_QUALITY, 2)}},
        {"video: fill window",
         {},
         [] {
             choose_menu_item(70, 10, 2, 6);
             click_in(dialog("Skarn Video"), 335, 239);
         },
         {window_value(SKPLAY_VOH_X_CNTL_LAYOUT, 1)}},
        // While its reply is held, dragging the gamma slider sends one value; the reply lets the
        // last one go.
        {"video: gamma drag",
         {"hold 18"},
         [] {
             // press and release_at take screen positions, unlike click_in, so the window's origin
             // is added: with an origin x of 50, the drag starts at 250 and ends at 350.
             unsigned long w = dialog("Skarn Video");
             auto [ox, oy] = window_origin(w);
             press(ox + 200, oy + 42);
             for (int x : {230, 260, 290})
                 xdotool({"mousemove", std::to_string(ox + x), std::to_string(oy + 42)});
             release_at(ox + 300, oy + 42);
         },
         {any_payload(SKPLAY_COMMAND_SET_GAMMA, 0x36, 8)}},
        {"video: the last gamma", {"release 18"}, [] {}, {any_payload(SKPLAY_COMMAND_SET_GAMMA, 0x36, 8)}},
    };
    s.run(rows);
    // A port that is no number is explained, and nothing is opened.
    size_t m = s.mark();
    // The mark above precedes the menu choice, so a command sent anywhere in this attempt would be
    // seen.
    choose_menu_item(20, 10, 7, 11);
    unsigned long w = dialog("Skarn - Play from UDP Port");
    ASSERT_NE(w, 0u);
    click_in(w, 140, 22);
    // The text entered is a single 0, so it is port zero that must bring up the alert. Waiting for
    // the alert first makes sure the entry was handled before the absence of commands is checked.
    xdotool({"key", "ctrl+a", "ctrl+k", "0", "Return"});
    EXPECT_NE(find_window("Skarn Alert", 10), 0u);
    EXPECT_TRUE(s.actions_after(m, 0).empty());
}

TEST(UserActions, SavingOverAFileAsksAndReplacesItInOneStep)
{
    open_stream s;
    ASSERT_NE(s.window, 0u);
    std::string target = s.home.dir + "/old.mpg";
    // The old file is written anew for each answer, so the "y" round starts from the same content
    // whatever the "n" round did.
    for (const char *answer : {"n", "y"}) {
        SCOPED_TRACE(answer);
        write_text_file(target, "the old file\n");
        size_t m = s.mark();
        choose_menu_item(20, 10, 9, 11);
        ASSERT_NE(dialog("Save MPEG file as:"), 0u);
        // The name chosen last time is offered: it is replaced.
        xdotool({"key", "ctrl+a", "ctrl+k"});
        xdotool({"type", target});
        xdotool({"key", "Return"});
        // Its Yes and No buttons.
        unsigned long q = dialog("Question");
        ASSERT_NE(q, 0u);
        click_in(q, *answer == 'y' ? 110 : 330, 103);
        // Refusing leaves the one save already sent; agreeing adds a second. Both rounds begin
        // with a save naming the target itself.
        auto cmds = s.actions_after(m, *answer == 'y' ? 2 : 1);
        ASSERT_FALSE(cmds.empty());
        EXPECT_EQ(cmds[0], text_command(SKPLAY_COMMAND_SAVE, target, SYNC));
        if (*answer == 'n') {
            EXPECT_EQ(cmds.size(), 1u);
            EXPECT_EQ(read_file(target), "the old file\n");
            continue;
        }
        // The player wrote a new file beside the old one, which took the old one's name.
        ASSERT_EQ(cmds.size(), 2u);
        // Flags 0x09 are SYNC (0x01) plus 0x08, which the first save did not carry.
        EXPECT_TRUE(text_match(cmds[1], "command type=7 flags=0x09 %s")) << cmds[1];
        // The temporary name lies in the target's own directory, where a rename can replace the
        // old file in one step; across file systems it could not. "%d" stands for the part that
        // varies between runs.
        EXPECT_TRUE(text_match(payload_text(cmds[1]), s.home.dir + "/.old.mpg.skgui-%d-0")) << cmds[1];
        // The command is recorded before the replacement has necessarily happened, so the content
        // is polled for.
        EXPECT_TRUE(wait_until([&] { return read_file(target) == "written by the fake player\n"; }, 10));
        std::vector<std::string> left;
        // Looked at after the target has its new content: by then no temporary file may remain
        // beside it.
        if (DIR *d = opendir(s.home.dir.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name).find(".skgui-") != std::string::npos)
                    left.push_back(e->d_name);
            closedir(d);
        }
        EXPECT_TRUE(left.empty());
    }
}

TEST(UserActions, HelpPagesGoToTheRunningBrowserOrAStartedOne)
{
    // The fake browser's directory comes first, so a netscape installed on the machine is not
    // started instead.
    std::string path = std::string(SK_BUILD_DIR) + "/fake_browser:/usr/bin:/bin";
    // A home apart from the session's own, because the log's path goes into the environment before
    // the front end starts.
    gui_home browser_home;
    std::string netscape_log = browser_home.dir + "/netscape.log";
    open_stream s({"PATH=" + path, "FAKE_NETSCAPE_LOG=" + netscape_log});
    ASSERT_NE(s.window, 0u);
    // No browser window: the question, then the browser program with the page.
    choose_menu_item(460, 10, 2, 8);
    unsigned long q = dialog("Question");
    ASSERT_NE(q, 0u);
    click_in(q, 110, 103);
    ASSERT_TRUE(wait_until([&] { return !read_file(netscape_log).empty(); }, 20));
    std::string out = read_file(netscape_log);
    EXPECT_TRUE(has_line(out, "arg 0 netscape")) << out;
    // The host and directory are left open; the page's file name is what tells the menu entries
    // apart.
    EXPECT_TRUE(has_line(out, "arg 1 http://%s/release-notes.html")) << out;
    // A running browser opens the page itself, without a question.
    fake_browser b(browser_home, "ok");
    ASSERT_TRUE(b.ready);
    choose_menu_item(460, 10, 3, 8);
    EXPECT_TRUE(wait_until([&] { return !b.events().empty(); }, 20));
    // The wait above does not end the test when it fails, so an empty list is replaced by "",
    // which fails the match instead of indexing nothing.
    EXPECT_TRUE(
        text_match(b.events().empty() ? "" : b.events()[0], "command openURL(http://%s/manual.html,new-window)"));
}

} // namespace

namespace {

TEST(UserActions, ATooltipShowsWhenThePointerRestsOnAnObject)
{
    open_stream s;
    ASSERT_NE(s.window, 0u);
    // The pointer is moved without a click; resting there is what brings up the tip.
    xdotool({"mousemove", "15", "35"});
    // XForms' one-liner window, just under the button, light yellow behind its text.
    unsigned long tip = find_window("OneLiner", 10);
    ASSERT_NE(tip, 0u);
    auto [x, y] = window_origin(tip);
    EXPECT_EQ(x, 15);
    EXPECT_EQ(y, 50);
    // The window can exist before it is painted, so a fresh screenshot is taken at each try.
    EXPECT_TRUE(wait_until(
        [&] {
            screenshot shot = take_screenshot(tip);
            int yellow = 0;
            for (int py = 0; py < shot.height; py++)
                for (int px = 0; px < shot.width; px++)
                    yellow += shot.at(px, py)[0] == 255 && shot.at(px, py)[1] == 250 && shot.at(px, py)[2] == 205;
            // More than half the pixels must have the background colour, leaving room for the
            // text: a tip of 60 by 20 has 1200 pixels and needs at least 601. An empty screenshot
            // does not count.
            return shot.width > 0 && yellow > shot.width * shot.height / 2;
        },
        10, X_POLL));
}

} // namespace
