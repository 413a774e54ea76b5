// skaudio reads its URL through the player's input layer: the same stream given as a file, a
// file: URL, standard input, a pipe's descriptor or a TCP connection decodes to the same PCM,
// also when the input buffer has only the two packets it needs, filled in short reads. The fast
// synthesis kernels give the plain kernel's PCM on whole streams.
#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_test_util.h"
#include "input/harness.h"
#include "support/kernels.h"
#include "support/process.h"
#include "support/text_match.h"

namespace {

enum class source { file_url, standard_input, pipe_fd, tcp };

struct input_case {
    const char *name;
    source from;
    std::vector<std::string> env;
};

std::ostream &operator<<(std::ostream &o, const input_case &c) { return o << c.name; }

const input_case Cases[] = {
    {"file_url", source::file_url, {}},
    // The parsing mode is the video decoder's business: the audio bytes are fed as they come.
    {"file_url_systems_parsing", source::file_url, {"SKPLAY_PARSING_CONTROL=2"}},
    {"standard_input", source::standard_input, {}},
    {"pipe_fd", source::pipe_fd, {}},
    {"tcp", source::tcp, {}},
    // The smallest buffer: two input packets, one filled while the other is read.
    {"tcp_two_packets", source::tcp, {"SKPLAY_SYS_BUFFER_SIZE=8192"}},
    {"pipe_two_packets", source::pipe_fd, {"SKPLAY_SYS_BUFFER_SIZE=8192"}},
    {"pipe_small_packets", source::pipe_fd, {"SKPLAY_SYS_READ_CHUNK_SIZE=1500", "SKPLAY_SYS_BUFFER_SIZE=3000"}},
};

// Streams whose frames straddle the input packets in different ways (Layer I, Layer II with
// padding slots).
const char *const Streams[] = {"audio_l1_44_stereo.mp1", "audio_l2_crc_padding.mp2"};

constexpr double TIME_BOUND = 20;

run_result decode(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  std::vector<int> keep_fds = {})
{
    run_options o;
    o.env = env;
    o.keep_fds = std::move(keep_fds);
    o.timeout_seconds = TIME_BOUND;
    return run_program(argv, o);
}

run_result decode_case(const input_case &c, const std::string &path, const std::string &bytes)
{
    std::string skaudio = build_program("skaudio");
    switch (c.from) {
    case source::file_url: return decode({skaudio, "file:" + path, "-"}, c.env);
    case source::standard_input:
        return decode({"/bin/sh", "-c", "exec \"$0\" - - < \"$1\"", skaudio, path}, c.env);
    case source::pipe_fd: {
        run_options o;
        o.env = c.env;
        o.timeout_seconds = TIME_BOUND;
        return run_reading_pipe({skaudio, "fd:PIPE", "-"}, bytes, o);
    }
    case source::tcp: {
        tcp_peer peer(bytes, 333);
        return decode({skaudio, "tcp://127.0.0.1:" + std::to_string(peer.port), "-"}, c.env);
    }
    }
    return {};
}

class SkaudioInput : public testing::TestWithParam<input_case> {};

TEST_P(SkaudioInput, GivesTheSamePcmAsTheFileDecode)
{
    const input_case &c = GetParam();
    for (const char *name : Streams) {
        SCOPED_TRACE(name);
        std::string path = fixture_path(name);
        bytes stream = read_file(path);
        ASSERT_FALSE(stream.empty()) << path << " is missing";
        run_result ref = decode({build_program("skaudio"), path, "-"}, {});
        ASSERT_EQ(ref.exit_code, 0) << ref.err;
        ASSERT_GT(ref.out.size(), 100000u);

        run_result r = decode_case(c, path, std::string(stream.begin(), stream.end()));
        ASSERT_FALSE(r.timed_out);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, ref.err);
        ASSERT_EQ(r.out.size(), ref.out.size());
        EXPECT_TRUE(r.out == ref.out) << "the PCM differs from the file decode";
    }
}

INSTANTIATE_TEST_SUITE_P(Urls, SkaudioInput, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<input_case> &i) { return std::string(i.param.name); });

// Of a systems stream skaudio decodes the first audio stream: the PCM of its elementary stream,
// whichever muxer made it, in input buffers of a few bytes too; a systems stream without audio
// is refused.
TEST(SkaudioInput, TheAudioOfASystemsStreamGivesThePcmOfItsElementaryStream)
{
    run_result ref = decode({build_program("skaudio"), fixture_path("tone_mp2.mp2"), "-"}, {});
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    ASSERT_GT(ref.out.size(), 80000u);
    for (const char *muxer : {"ffmpeg", "vcd", "mplex"}) {
        for (const std::vector<std::string> &env :
             {std::vector<std::string>{}, std::vector<std::string>{"SKPLAY_SYS_READ_CHUNK_SIZE=13",
                                                                   "SKPLAY_SOCKET_UDP_MAX_SIZE=1"}}) {
            SCOPED_TRACE(std::string(muxer) + (env.empty() ? "" : " " + env[0]));
            run_result r =
                decode({build_program("skaudio"), fixture_path(std::string("sys_") + muxer + ".mpg"), "-"}, env);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, ref.err);
            EXPECT_TRUE(r.out == ref.out) << "the PCM differs from the elementary stream's";
        }
    }
    // The first video packet of a systems stream alone, before the first audio packet.
    bytes whole = read_file(fixture_path("sys_ffmpeg.mpg"));
    std::string silent = write_file("video_only.mpg", std::string(whole.begin(), whole.begin() + 2048) +
                                                          std::string("\0\0\1\xb9", 4));
    run_result r = decode({build_program("skaudio"), silent, "-"}, {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "skaudio: no audio stream in " + silent + "\n");
    EXPECT_TRUE(r.out.empty());
}

class SkaudioKernels : public testing::TestWithParam<std::string> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SkaudioKernels);

TEST_P(SkaudioKernels, GiveThePlainKernelsPcm)
{
    const char *streams[] = {"audio_l1_44_stereo.mp1", "audio_l1_48_mono.mp1",     "audio_l2_44_stereo_192.mp2",
                             "audio_l2_32_mono_64.mp2", "audio_l2_joint_112.mp2", "audio_l2_48_stereo_384.mp2"};
    for (const char *name : streams) {
        std::string path = fixture_path(name);
        if (read_file(path).empty())
            continue; // made only when its encoder is installed
        run_result plain = decode({build_program("skaudio"), path, "-"}, {"SKPLAY_KERNELS=plain"});
        ASSERT_EQ(plain.exit_code, 0) << plain.err;
        ASSERT_GT(plain.out.size(), 10000u) << name;
        run_result fast = decode({build_program("skaudio"), path, "-"}, {"SKPLAY_KERNELS=" + GetParam()});
        ASSERT_EQ(fast.exit_code, 0) << fast.err;
        EXPECT_TRUE(fast.out == plain.out) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, SkaudioKernels, testing::ValuesIn(fast_kernel_choices()),
                         [](const testing::TestParamInfo<std::string> &i) { return i.param; });

// A URL that no handler can open is reported with the input layer's reason, and no PCM is written.
TEST(SkaudioInput, AnUnopenableUrlIsReportedAndNothingIsWritten)
{
    std::string out = temp_dir() + "/never.pcm";
    struct bad_url {
        std::string url, reason;
    } cases[] = {
        {temp_dir() + "/no_such_stream.mp2", "No such file or directory"},
        {"tcp://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM)), "connection refused"},
        {"fd:987", "Bad file descriptor"},
    };
    for (const auto &b : cases) {
        SCOPED_TRACE(b.url);
        run_result r = decode({build_program("skaudio"), b.url, out}, {});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(has_line(r.err, "skaudio: cannot open input stream: " + b.url + ": " + b.reason)) << r.err;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "an output file was made";
    }
}

// A stream without a single audio frame, or one a read error ends, is no success.
TEST(SkaudioInput, AStreamWithoutAnAudioFrameOrAReadErrorEndsWithStatusOne)
{
    std::string out = temp_dir() + "/nothing.pcm";
    for (auto [name, bytes] : {std::pair<const char *, std::string>{"empty", ""}, {"garbage", std::string(9000, 'Z')}}) {
        SCOPED_TRACE(name);
        const std::string path = write_file(std::string(name) + ".mp2", bytes);
        run_result r = decode({build_program("skaudio"), path, out}, {});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "skaudio: no audio frame found in " + path + "\n");
    }
    // Reading the tool's own memory from address 0 fails.
    run_result r = decode({build_program("skaudio"), "/proc/self/mem", out}, {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_line(r.err, "skaudio: cannot read /proc/self/mem: Input/output error (status=5)")) << r.err;
}

} // namespace
