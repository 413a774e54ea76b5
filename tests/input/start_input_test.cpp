// The player's start-up opens the stream of the command line, or the built-in clip.
#include <gtest/gtest.h>

#include "support/process.h"

namespace {

run_result skplay(std::vector<std::string> args, std::vector<std::string> env = {}, double timeout = 20)
{
    args.insert(args.begin(), {build_program("skplay"), "-a0"});
    run_options opt;
    opt.env = std::move(env);
    // The player opens its display at start-up: the tests' own X server.
    opt.env.push_back("DISPLAY=" + test_display());
    opt.unset = {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYS_READ_CHUNK_SIZE", "SKPLAY_SYS_BUFFER_SIZE",
                 "SKPLAY_SOCKET_UDP_MAX_SIZE"};
    opt.timeout_seconds = timeout;
    return run_program(args, opt);
}

bool has(const std::string &out, const std::string &text)
{
    return out.find(text) != std::string::npos;
}

} // namespace

TEST(StartInput, WithoutAUrlTheClipIsOpenedAndTheBannerShown)
{
    // The clip plays on and on: it is still playing when the test stops it.
    auto r = skplay({"-w6"}, {}, 3);
    EXPECT_TRUE(r.timed_out) << r.out;
    EXPECT_TRUE(has(r.out, "skplay version 1.2.2\n")) << r.out;
    EXPECT_TRUE(has(r.out, "input: file size = unknown (not seekable)")) << r.out;
    EXPECT_FALSE(has(r.out, "no input specified")) << r.out;
}

TEST(StartInput, AUrlThatCannotBeOpenedIsFatal)
{
    auto r = skplay({"/nonexistent/movie.mpg"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.out, "skplay: fatal: cannot open input stream: /nonexistent/movie.mpg: No such file or "
                           "directory\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "skplay version")) << r.out;
}

TEST(StartInput, TheClipIsNoSystemsStream)
{
    auto r = skplay({}, {"SKPLAY_PARSING_CONTROL=2"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.out, "error: input: the built-in clip cannot be played with systems parsing only")) << r.out;
    EXPECT_TRUE(has(r.out, "skplay: fatal: no input specified - use option -h for usage\n")) << r.out;
}

TEST(StartInput, AUdpSizeAboveTheReadChunkIsFatal)
{
    auto r = skplay({}, {"SKPLAY_SOCKET_UDP_MAX_SIZE=2000", "SKPLAY_SYS_READ_CHUNK_SIZE=1500"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.out, "fatal: input: max UDP packet size 2000 bytes (env variable SKPLAY_SOCKET_UDP_MAX_SIZE) "
                           "is larger than the read chunk size 1500 bytes"))
        << r.out;
}

TEST(StartInput, AUrlIsShownWithoutItsUserNameAndPassword)
{
    auto r = skplay({"-w", "http://skuser:secret@127.0.0.1:1/movie.mpg"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.out, "skplay: fatal: cannot open input stream: http://127.0.0.1:1/movie.mpg: connection refused\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "secret")) << r.out;
    EXPECT_FALSE(has(r.out, "skuser")) << r.out;
}
