// Help pages in a browser: the X remote-control protocol against a stand-in browser window, the
// PATH search, and the start of a browser program with its arguments and descriptors checked.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gui/gui_run.h"
#include "gui/search.h"
#include "support/text_match.h"

namespace {

size_t open_descriptors()
{
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

class BrowserRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("DISPLAY", test_display().c_str(), 1);
        browser_set_timeout(700);
    }
};

TEST_F(BrowserRemote, AnswersDecideTheResultAndTheLockIsAlwaysGivenBack)
{
    const std::string lock = "pid" + std::to_string(getpid()) + "@%s";
    struct {
        const char *mode;
        int result;
        bool lock_removed;
    } cases[] = {
        {"ok", BROWSER_DONE, true},      {"busy", BROWSER_DONE, true},     {"error", 5, true},
        {"short", BROWSER_FAILED, true}, {"silent", BROWSER_FAILED, true}, {"destroy", BROWSER_FAILED, false},
        {"locked", BROWSER_DONE, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        gui_home home;
        fake_browser b(home, c.mode);
        ASSERT_TRUE(b.ready);
        double start = monotonic_seconds();
        size_t descriptors = open_descriptors();
        EXPECT_EQ(browser_open_url("http://example.test/page.html"), c.result);
        double took = monotonic_seconds() - start;
        // The X connection of the exchange is closed.
        EXPECT_EQ(open_descriptors(), descriptors);
        // Every wait is bounded: the silent browser costs one bound.
        EXPECT_LT(took, 3.0);
        if (std::string(c.mode) == "locked") {
            EXPECT_GT(took, 0.2);
        }
        // The command came while the front end held the lock, which it removed afterwards (the
        // other client's lock went first in the locked case).
        auto events = [&] {
            auto e = b.events();
            if (!e.empty() && e[0] == "lock-removed" && std::string(c.mode) == "locked")
                e.erase(e.begin());
            return e;
        };
        ASSERT_TRUE(wait_until([&] { return events().size() >= 2; }, 5));
        EXPECT_EQ(events()[0], "command openURL(http://example.test/page.html,new-window)");
        EXPECT_TRUE(text_match(events()[1], "lock-at-command " + lock)) << events()[1];
        if (c.lock_removed) {
            EXPECT_TRUE(wait_until([&] { return events().size() == 3; }, 5));
            EXPECT_EQ(events().back(), "lock-removed");
        }
    }
}

TEST_F(BrowserRemote, NoBrowserOrALockThatStaysEndsWithoutACommand)
{
    gui_home home;
    EXPECT_EQ(browser_open_url("http://example.test/"), BROWSER_ABSENT);
    fake_browser b(home, "locked-forever");
    ASSERT_TRUE(b.ready);
    double start = monotonic_seconds();
    EXPECT_EQ(browser_open_url("http://example.test/"), BROWSER_ABSENT);
    EXPECT_LT(monotonic_seconds() - start, 3.0);
    EXPECT_TRUE(b.events().empty());
    // Without any display nothing is asked either.
    unsetenv("DISPLAY");
    EXPECT_EQ(browser_open_url("http://example.test/"), BROWSER_ABSENT);
}

TEST(BrowserProgram, ThePathSearchTakesOnlyExecutableFilesOfAbsoluteDirectories)
{
    gui_home home;
    std::string dir = home.dir;
    for (const char *d : {"/exe", "/plain", "/folder", "/cwd"})
        mkdir((dir + d).c_str(), 0755);
    write_text_file(dir + "/exe/netscape", "#!/bin/sh\n", 0755);
    write_text_file(dir + "/plain/netscape", "#!/bin/sh\n", 0644);
    mkdir((dir + "/folder/netscape").c_str(), 0755);
    write_text_file(dir + "/cwd/netscape", "#!/bin/sh\n", 0755);
    char *saved_cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir((dir + "/cwd").c_str()), 0);
    struct {
        const char *path; // null: PATH unset
        std::string found;
    } cases[] = {
        {"/plain:/exe", dir + "/exe/netscape"},
        {"/folder:/plain", ""},
        // Empty and relative entries would mean the current directory.
        {":.:cwd:", ""},
        {"/folder::/exe", dir + "/exe/netscape"},
    };
    for (const auto &c : cases) {
        std::string path;
        for (std::string p = c.path; !p.empty();) {
            size_t colon = p.find(':');
            std::string entry = p.substr(0, colon);
            path += (entry.size() && entry[0] == '/' ? dir + entry : entry) + ":";
            p = colon == std::string::npos ? "" : p.substr(colon + 1);
        }
        if (!path.empty())
            path.pop_back();
        if (std::string(c.path).back() == ':')
            path += ":";
        SCOPED_TRACE(path);
        setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(search_path("netscape"), c.found);
    }
    // Without PATH only /bin and /usr/bin are looked at.
    const char *old = getenv("PATH");
    std::string kept = old ? old : "";
    unsetenv("PATH");
    EXPECT_EQ(gui_path_directories(), (std::vector<std::string>{"/bin", "/usr/bin"}));
    EXPECT_EQ(search_path("netscape"), "");
    setenv("PATH", kept.c_str(), 1);
    ASSERT_EQ(chdir(saved_cwd), 0);
    free(saved_cwd);
}

TEST(BrowserProgram, TheBrowserGetsThePageAloneAndNoneOfTheFrontEndsDescriptorsAndIsReaped)
{
    gui_home home;
    std::string log = home.dir + "/netscape.log";
    setenv("FAKE_NETSCAPE_LOG", log.c_str(), 1);
    // Descriptors the front end has open, inheritable ones among them, as the player's pipes are.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string program = std::string(SK_BUILD_DIR) + "/fake_browser/netscape";
    ASSERT_EQ(browser_start(program.c_str(), "http://example.test/manual.html"), 0);
    ASSERT_TRUE(wait_until([&] { return !read_file(log).empty(); }, 10));
    std::string out = read_file(log);
    EXPECT_TRUE(has_line(out, "arg 0 netscape")) << out;
    EXPECT_TRUE(has_line(out, "arg 1 http://example.test/manual.html")) << out;
    EXPECT_FALSE(has_line(out, "arg 2 %s")) << out;
    EXPECT_TRUE(has_line(out, "fd 0 /dev/null")) << out;
    for (const auto &l : lines_of(out)) {
        if (l.rfind("fd ", 0) == 0) {
            EXPECT_LE(atoi(l.c_str() + 3), 2) << out;
        }
    }
    // Nothing is left for the front end to wait for.
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    close(p[0]);
    close(p[1]);
    // A program that is not there still leaves no child behind.
    EXPECT_EQ(browser_start("/nonexistent/netscape", "http://example.test/"), 0);
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
}

} // namespace
