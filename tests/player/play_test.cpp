// skplay plays a stream in a window of the tests' own X server and exits at its end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <csignal>
#include <functional>
#include <unistd.h>

#include "input/servers.h"
#include "support/files.h"
#include "support/oss_preload_env.h"
#include "support/process.h"
#include "support/screen.h"

namespace {

run_result skplay(std::vector<std::string> args, std::vector<std::string> env = {})
{
    args.insert(args.begin(), build_program("skplay"));
    run_options opt;
    opt.env = std::move(env);
    opt.env.push_back("DISPLAY=" + test_display());
    opt.unset = {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYNC_RATE_FACTOR", "SKPLAY_DISPLAY_THREAD_MODE"};
    opt.unset.insert(opt.unset.end(), Oss_driver_variables.begin(), Oss_driver_variables.end());
    opt.timeout_seconds = 30;
    return run_program(args, opt);
}

bool has(const std::string &out, const std::string &text)
{
    return out.find(text) != std::string::npos;
}

const std::string Stream = std::string(SK_FIXTURE_DIR) + "/video_ipb.m1v";

} // namespace

// Standalone the player exits by itself at the end of the stream, with and without the
// display thread, showing the pictures or only decoding them.
TEST(Play, AStreamPlaysToItsEndAndThePlayerExits)
{
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
    } cases[] = {
        {{"-a0", "-w0", Stream}, {}},
        {{"-a0", "-w0", "-d0", Stream}, {}},
        {{"-a0", "-w0", "-s1", Stream}, {"SKPLAY_DISPLAY_THREAD_MODE=1"}},
        {{"-a0", "-w0", "-z", "file:" + Stream}, {}},
        // A systems stream, with its video and audio multiplexed.
        {{"-a0", "-w0", std::string(SK_FIXTURE_DIR) + "/sys_ffmpeg.mpg"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[2]);
        auto r = skplay(c.args, c.env);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_TRUE(has(r.out, "exiting, status = 0")) << r.out;
        EXPECT_TRUE(has(r.out, "display ready")) << r.out;
    }
}

// A read error is no clean end: it is reported with the stream's name and the system's error,
// and the player exits with status 1 (the end of a stream stays status 0, above).
TEST(Play, AReadErrorIsReportedAndEndsThePlayerWithStatusOne)
{
    // Reading the player's own memory from address 0 fails.
    auto r = skplay({"-a0", "-d0", "/proc/self/mem"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(has(r.out, " skplay: error: input: read error on stream \"/proc/self/mem\": Input/output error "
                           "(status=5)\n"))
        << r.out;
}

// Sync type 0 paces every picture to the stream's rate, also in display mode 0 where nothing
// is shown (with the display thread as without it): the 25 pictures of a 25-per-second stream
// take a second.
TEST(Play, InDisplayModeZeroThePicturesKeepTheirRate)
{
    for (const char *thread_mode : {"0", "1"}) {
        SCOPED_TRACE(std::string("SKPLAY_DISPLAY_THREAD_MODE=") + thread_mode);
        const auto start = std::chrono::steady_clock::now();
        auto r = skplay({"-a0", "-d0", Stream}, {std::string("SKPLAY_DISPLAY_THREAD_MODE=") + thread_mode});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_GE(took.count(), 0.9);
    }
}

// With sound on (no -a0) the audio thread starts on the sound device and a video stream plays
// to its end; a ring size that cannot work stops the player at start.
TEST(Play, WithTheAudioThreadAStreamPlaysAndAnUnusableRingSizeIsRefused)
{
    std::string dir = ::testing::TempDir() + "sk_play_audio_" + std::to_string(getpid());
    std::vector<std::string> env = oss_preload_env(dir + ".pcm", dir + ".log");
    auto r = skplay({"-w0", "-aw0", Stream}, env);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "skplay: starting audio thread")) << r.out;
    EXPECT_TRUE(has(r.out, "audio thread terminating")) << r.out;
    EXPECT_TRUE(has(read_file(dir + ".log"), "open /dev/mixer O_RDONLY"));

    env.push_back("SKPLAY_AUDIO_BUFFER_SIZE=0");
    r = skplay({Stream}, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.out, "fatal: illegal audio_buffer_size: \"0\" (env variable SKPLAY_AUDIO_BUFFER_SIZE)"))
        << r.out;
    EXPECT_TRUE(has(r.out, "fatal: could not start audio decoder - try using option -a0")) << r.out;
    unlink((dir + ".pcm").c_str());
    unlink((dir + ".log").c_str());
}

namespace {

// The whole screen of the tests' X server as raw RGB bytes.
std::string root_pixels()
{
    return take_screenshot(test_display()).rgb;
}

size_t lit_bytes(const std::string &s)
{
    size_t n = 0;
    for (char c : s)
        n += c != 0;
    return n;
}

} // namespace

// What a person sees: a picture in the window that moves on while the stream plays. The stream
// loops, so however busy the machine is the window keeps playing until the test has seen both.
TEST(Play, TheWindowShowsAPictureThatChangesOverTime)
{
    run_options opt;
    opt.env = {"DISPLAY=" + test_display()};
    opt.unset = {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYNC_RATE_FACTOR", "SKPLAY_DISPLAY_THREAD_MODE"};
    opt.timeout_seconds = 60;
    auto player =
        spawn_program({build_program("skplay"), "-a0", "-l", std::string(SK_FIXTURE_DIR) + "/video_long.m1v"}, opt);
    // A 176x144 picture lights at least a quarter of its bytes.
    auto lit = [](const std::string &s) { return lit_bytes(s) > size_t(176 * 144 * 3 / 4); };
    auto wait_for = [](const std::function<bool(const std::string &)> &ok) {
        std::string shot;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < end; usleep(100000))
            if (ok(shot = root_pixels()))
                return shot;
        return std::string();
    };
    std::string first = wait_for(lit);
    std::string second = wait_for([&](const std::string &s) { return lit(s) && s.size() == first.size() && s != first; });
    kill(player.pid, SIGTERM);
    auto r = finish_program(player);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_FALSE(first.empty()) << "no picture in the window";
    EXPECT_FALSE(second.empty()) << "the picture did not change";
}

namespace {

// The id of a window of the tests' X server with this exact title, waited for at most 20 s;
// empty when none came.
std::string window_titled(const std::string &title)
{
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;
         usleep(50000)) {
        auto r = run_program({"/usr/bin/xwininfo", "-display", test_display(), "-root", "-tree"});
        size_t at = r.out.find(" \"" + title + "\": ");
        if (at == std::string::npos)
            continue;
        size_t line = r.out.rfind('\n', at);
        std::string id = r.out.substr(line + 1, at - line - 1);
        id.erase(0, id.find_first_not_of(' '));
        return id;
    }
    return "";
}

} // namespace

// The window's title and icon name are " Skarn - " and the stream's name; the built-in clip
// has none, and a URL shows neither its user name nor its password (there, nor in any line
// the player prints).
TEST(Play, TheWindowIsNamedAfterTheStream)
{
    nginx_server web(SK_FIXTURE_DIR);
    const std::string http = web.url("/video_ipb.m1v");
    ASSERT_EQ(http.rfind("http://", 0), 0u) << http;
    const std::string with_login = "http://skuser:secret@" + http.substr(7);
    for (const auto &[url, shown] : {std::pair{Stream, Stream}, {std::string(), std::string()}, {with_login, http}}) {
        SCOPED_TRACE(url.empty() ? "the built-in clip" : url);
        run_options opt;
        opt.env = {"DISPLAY=" + test_display()};
        opt.unset = {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYNC_RATE_FACTOR", "SKPLAY_DISPLAY_THREAD_MODE"};
        opt.timeout_seconds = 60;
        std::vector<std::string> args = {build_program("skplay"), "-a0", "-l"};
        if (!url.empty())
            args.push_back(url);
        auto player = spawn_program(args, opt);
        const std::string title = " Skarn - " + shown;
        const std::string id = window_titled(title);
        auto props = run_program({"/usr/bin/xprop", "-display", test_display(), "-id", id, "WM_NAME", "WM_ICON_NAME"});
        kill(player.pid, SIGTERM);
        auto r = finish_program(player);
        ASSERT_FALSE(id.empty()) << "no window titled \"" << title << "\"";
        EXPECT_EQ(props.out, "WM_NAME(STRING) = \"" + title + "\"\nWM_ICON_NAME(STRING) = \"" + title + "\"\n");
        EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    }
}

namespace {

// A TCP peer on 127.0.0.1 that sends the first part of a stream and then holds the connection
// open without sending more, until it is destroyed.
struct stalling_peer {
    int listen_fd = -1;
    uint16_t port = 0;
    std::atomic<bool> done{false};
    std::thread thread;

    explicit stalling_peer(std::string bytes)
    {
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_fd, 1);
        socklen_t n = sizeof a;
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        thread = std::thread([this, bytes = std::move(bytes)] {
            pollfd p{listen_fd, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                return;
            int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            (void)!send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            while (!done)
                usleep(20000);
            close(c);
        });
    }
    ~stalling_peer()
    {
        done = true;
        thread.join();
        close(listen_fd);
    }
};

} // namespace

// While the input stalls, the window is still served: covered and shown again, it shows its
// picture again without waiting for more data.
TEST(Play, WhileTheInputStallsTheWindowIsRepaintedWhenShownAgain)
{
    std::string stream;
    {
        std::ifstream f(std::string(SK_FIXTURE_DIR) + "/video_long.m1v", std::ios::binary);
        stream.assign(std::istreambuf_iterator<char>(f), {});
    }
    ASSERT_GT(stream.size(), 60000u);
    stalling_peer peer(stream.substr(0, 40000));
    run_options opt;
    opt.env = {"DISPLAY=" + test_display(), "SKPLAY_SYS_TRIGGER=1"}; // every packet delivered at once
    opt.unset = {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYNC_RATE_FACTOR", "SKPLAY_DISPLAY_THREAD_MODE"};
    opt.timeout_seconds = 60;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(peer.port);
    auto player = spawn_program({build_program("skplay"), "-a0", url}, opt);
    const std::string id = window_titled(" Skarn - " + url);
    // The picture of the stall: lit, and no longer changing.
    std::string still, shot;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;
         usleep(300000)) {
        shot = root_pixels();
        if (lit_bytes(shot) > size_t(176 * 144 * 3 / 4) && shot == still)
            break;
        still = shot;
    }
    bool stalled = !still.empty() && shot == still;
    bool hidden = false, repainted = false;
    if (stalled) {
        run_options x;
        x.env = {"DISPLAY=" + test_display()};
        run_program({"/usr/bin/xdotool", "windowunmap", "--sync", id}, x);
        hidden = lit_bytes(root_pixels()) == 0;
        run_program({"/usr/bin/xdotool", "windowmap", "--sync", id}, x);
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !repainted && std::chrono::steady_clock::now() < end; usleep(100000))
            repainted = root_pixels() == still;
    }
    kill(player.pid, SIGTERM);
    auto r = finish_program(player);
    EXPECT_FALSE(id.empty());
    ASSERT_TRUE(stalled) << "the picture never stood still";
    EXPECT_TRUE(hidden) << "the window did not go";
    EXPECT_TRUE(repainted) << "the window stayed black while the input stalled";
    EXPECT_EQ(r.exit_code, 1) << r.out;
}

// A player blocked waiting for input still ends on a termination signal, with status 1.
TEST(Play, APlayerWaitingForInputEndsOnATerminationSignal)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        run_options opt;
        opt.env = {"DISPLAY=" + test_display()};
        opt.unset = {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYNC_RATE_FACTOR", "SKPLAY_DISPLAY_THREAD_MODE"};
        opt.keep_fds = {p[0]};
        opt.timeout_seconds = 30;
        auto player = spawn_program({build_program("skplay"), "-a0", "-d0", "fd:" + std::to_string(p[0])}, opt);
        close(p[0]);
        // The main thread waits in poll for the stream's first bytes, which never come.
        const std::string wchan = "/proc/" + std::to_string(player.pid) + "/wchan";
        bool waiting = false;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !waiting && std::chrono::steady_clock::now() < end; usleep(20000)) {
            std::ifstream f(wchan);
            std::string w;
            f >> w;
            waiting = w.find("poll") != std::string::npos;
        }
        const auto sent = std::chrono::steady_clock::now();
        kill(player.pid, sig);
        auto r = finish_program(player);
        close(p[1]);
        EXPECT_TRUE(waiting);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
    }
}

// On the 8-bit screen the gray and the ordered colour modes show the stream: a lit picture
// that moves on while it plays.
TEST(Play, OnAnEightBitScreenGrayAndOrderedColourShowALitMovingPicture)
{
    const std::string screen3 = test_display() + ".3";
    for (const char *mode : {"-d1", "-d2"}) {
        SCOPED_TRACE(mode);
        run_options opt;
        opt.env = {"DISPLAY=" + screen3};
        opt.unset = {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYNC_RATE_FACTOR", "SKPLAY_DISPLAY_THREAD_MODE"};
        opt.timeout_seconds = 60;
        auto player = spawn_program(
            {build_program("skplay"), "-a0", "-l", mode, std::string(SK_FIXTURE_DIR) + "/video_long.m1v"}, opt);
        // A 176x144 picture lights at least a quarter of its bytes, and then moves on.
        const screenshot lit =
            wait_for_screen(screen3, [](const screenshot &s) { return lit_bytes(s.rgb) > size_t(176 * 144 * 3 / 4); });
        const screenshot moved = wait_for_screen(screen3, [&](const screenshot &s) { return s.rgb != lit.rgb; });
        kill(player.pid, SIGTERM);
        auto r = finish_program(player);
        EXPECT_FALSE(lit.empty()) << r.out;
        EXPECT_FALSE(moved.empty()) << r.out;
        EXPECT_FALSE(r.timed_out);
    }
}
