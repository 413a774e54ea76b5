// The OSS output driver against the stand-in device: request sequences and arguments, fragment
// sizes, delay methods and their fallbacks, write faults, rates, the mixer, and a real-time stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sys/soundcard.h>

#include "audio/audioioctl.h"
#include "support/fake_oss_seam.h"
#include "test_tone.h"

namespace {

const char *const Driver_env[] = {
    "SKPLAY_AUDIO_OSS_DELAY_METHOD", "SKPLAY_AUDIO_DEVICE_MAIN",    "SKPLAY_AUDIO_DEVICE_ULAW",
    "SKPLAY_AUDIO_OSS_FRAG_SPEC",    "SKPLAY_AUDIO_DEVICE_CONTROL", "SKPLAY_AUDIO_OSS_NO_TRIGGER",
};

// The last member is the frame size as a power of two: 16-bit stereo has 4 bytes a frame, shift 2,
// and mono has 2 bytes, shift 1. The delay expectations below turn bytes into frames with the same
// sizes.
audio_format pcm_format(uint32_t rate, uint32_t channels)
{
    return {rate, 1.0 / rate, channels, 2, channels == 2 ? 2u : 1u};
}

// One byte a frame gives shift 0, which is also how these tests tell mu-law from PCM: it selects
// /dev/audio and goes without the sample size, channel and rate requests.
const audio_format Ulaw = {8000, 1.0 / 8000, 1, 1, 0};

// Cases print as their names in test listings.
template <typename T>
    requires requires(const T &t) { t.name; }
// The constraint takes in just the case types with a name member. The others have overloads of
// their own further down; without either, the test library would print the raw bytes of a case.
void PrintTo(const T &c, std::ostream *os)
{
    *os << c.name;
}

// One driver on one stand-in device; the environment is the driver's defaults plus `env`.
class OssDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A developer's own settings would change device paths and request sequences, so they are
        // put aside here and given back in TearDown.
        for (const char *n : Driver_env) {
            if (const char *v = getenv(n))
                saved_[n] = v;
            unsetenv(n);
        }
        // Fills the table for the current interface version. No driver exists yet: that takes
        // start(), so a test can still change msg or the configuration first.
        mad_register(&ops, MAD_API_VERSION);
    }
    void TearDown() override
    {
        if (driver)
            ops.mad_free(driver);
        seam.reset();
        for (const char *n : Driver_env)
            unsetenv(n);
        // Variables were all unset just before, so one that was absent at the start stays absent
        // and does not come back as an empty string.
        for (auto &[n, v] : saved_)
            setenv(n.c_str(), v.c_str(), 1);
    }

    // Makes the device and the driver record; false when init failed.
    void start(fake_oss_config config = manual(), const std::map<std::string, std::string> &env = {})
    {
        // The variables have to be in place before mad_init, which already opens the mixer by its
        // configured path and judges the delay method.
        for (auto &[n, v] : env)
            setenv(n.c_str(), v.c_str(), 1);
        dev.emplace(config);
        // The seam refers to the device, so the device is made first, and both exist before
        // mad_init makes its first system calls. A test that calls start() twice has to free the
        // old driver in between.
        seam.emplace(*dev);
        // A failed init is a fatal failure of the test, but the assertion leaves start() alone: it
        // does not end the calling test body.
        ASSERT_EQ(ops.mad_init(&driver, &msg, &caps), 0);
    }
    static fake_oss_config manual()
    {
        fake_oss_config c;
        // The test moves the device's time itself with dev->advance, so a delay can be compared
        // exactly, without allowance for a slow machine.
        c.manual_clock = true;
        return c;
    }
    // The table hands out an opaque pointer; this looks behind it at the descriptor, the delay
    // method and the trigger flag. Valid from mad_init until mad_free.
    mad_oss_state *state() { return static_cast<mad_oss_state *>(driver); }

    // The events since the mark.
    std::vector<std::string> since(size_t mark)
    {
        auto e = dev->events();
        // The mark is a count of events taken earlier. Holding it to the log's size makes a mark
        // past the end give an empty list rather than an invalid iterator.
        return {e.begin() + long(std::min(mark, e.size())), e.end()};
    }
    size_t mark() { return dev->events().size(); }

    // Writes through the driver's own buffer as the decoder does, when it is large enough.
    int write(const std::vector<uint8_t> &pcm)
    {
        // mad_get_buffer refuses more than MAD_OSS_PCM_BUFFER_SIZE, so larger data goes to
        // mad_write straight from the caller's memory.
        if (pcm.size() > MAD_OSS_PCM_BUFFER_SIZE)
            return ops.mad_write(driver, pcm.data(), uint32_t(pcm.size()), nullptr);
        uint8_t *buf = nullptr;
        // A soft check, since a fatal assertion cannot be used in a function that returns a value.
        EXPECT_EQ(ops.mad_get_buffer(driver, uint32_t(pcm.size()), &buf), 0);
        std::copy(pcm.begin(), pcm.end(), buf);
        return ops.mad_write(driver, buf, uint32_t(pcm.size()), nullptr);
    }

    mad_ops ops{};
    msg_context msg{0, "skplay: audio", nullptr};
    void *driver = nullptr;
    // Set by mad_init: 1 when the mixer opened and answered its first read, 0 when either failed.
    uint32_t caps = 0;
    std::optional<fake_oss> dev;
    // Declared after dev so that it is destroyed before the device it refers to.
    std::optional<fake_oss_seam> seam;
    std::map<std::string, std::string> saved_;
};

// Ends the capture that CaptureStdout began; the two have to come in pairs, as the test library
// allows one capture at a time. The driver's messages are read this way because they go to
// standard output.
std::string captured_lines()
{
    return ::testing::internal::GetCapturedStdout();
}

TEST_F(OssDriver, RegisterFillsTheVersionOneTableOnly)
{
    mad_ops other{};
    // A version the driver does not know returns 1 and leaves the caller's table as it was, so
    // both the version and the function pointers stay zero.
    EXPECT_EQ(mad_register(&other, 2), 1u);
    EXPECT_EQ(other.version, 0u);
    EXPECT_EQ(other.mad_write, nullptr);
    EXPECT_EQ(ops.version, 1u);
    // The functions differ in type, so they are cast to one pointer type to be checked in a loop;
    // a failure names its slot, counted from 1.
    const std::vector<void *> slots = {
        reinterpret_cast<void *>(ops.mad_init),
        reinterpret_cast<void *>(ops.mad_free),
        reinterpret_cast<void *>(ops.mad_open),
        reinterpret_cast<void *>(ops.mad_close),
        reinterpret_cast<void *>(ops.mad_get_buffer),
        reinterpret_cast<void *>(ops.mad_write),
        reinterpret_cast<void *>(ops.mad_get_delay),
        reinterpret_cast<void *>(ops.mad_set_volume),
        reinterpret_cast<void *>(ops.mad_get_volume_and_balance),
        reinterpret_cast<void *>(ops.mad_start),
        reinterpret_cast<void *>(ops.mad_get_ports_available),
        reinterpret_cast<void *>(ops.mad_get_ports_selected),
        reinterpret_cast<void *>(ops.mad_set_ports_selected),
    };
    for (size_t i = 0; i < slots.size(); ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
}

// The whole request sequence of init, open, start and close for each kind of device.
struct sequence_case {
    const char *name;
    audio_format format;
    // What the device can do, as against no_trigger_env, what the user allows. Triggered start
    // needs both, and a PCM format.
    bool device_trigger;
    bool no_trigger_env;
    std::vector<std::string> open_events;
    std::vector<std::string> start_events;
};

class OssOpenSequence : public OssDriver, public ::testing::WithParamInterface<sequence_case> {};

TEST_P(OssOpenSequence, RequestsInOrderWithTheirArguments)
{
    const sequence_case &c = GetParam();
    fake_oss_config config = manual();
    config.trigger = c.device_trigger;
    std::map<std::string, std::string> env;
    if (c.no_trigger_env)
        env["SKPLAY_AUDIO_OSS_NO_TRIGGER"] = "";
    start(config, env);
    EXPECT_EQ(caps, 1u);
    // Init leaves the sound device alone and touches the mixer only. The single read is the probe
    // behind caps: where it fails, caps is 0.
    EXPECT_EQ(since(0), (std::vector<std::string>{"open /dev/mixer O_RDONLY", "ioctl MIXER_READ(SOUND_MIXER_VOLUME)"}));

    size_t m = mark();
    ASSERT_EQ(ops.mad_open(driver, &c.format), 0);
    EXPECT_EQ(since(m), c.open_events);
    // Mu-law is never asked for its capabilities, so it has no trigger even on a device that
    // could. Of the four cases, only the first meets all three conditions.
    bool triggers = c.format.frame_shift != 0 && c.device_trigger && !c.no_trigger_env;
    EXPECT_EQ(state()->can_trigger, triggers ? 1u : 0u);

    m = mark();
    ops.mad_start(driver);
    // Without a trigger mad_start sends nothing to the device.
    EXPECT_EQ(since(m), c.start_events);

    m = mark();
    ops.mad_close(driver);
    std::string path = c.format.frame_shift == 0 ? "/dev/audio" : "/dev/dsp";
    // The reset comes before the close; it drops what is still queued, where a plain close of an
    // OSS device would wait for it to play out.
    EXPECT_EQ(since(m), (std::vector<std::string>{"ioctl SNDCTL_DSP_RESET", "close " + path}));
    EXPECT_EQ(state()->fd, -1);

    // With the sound device closed already, freeing the driver has just the mixer left to close.
    m = mark();
    ops.mad_free(driver);
    driver = nullptr;
    EXPECT_EQ(since(m), (std::vector<std::string>{"close /dev/mixer"}));
}

// The requests that follow the fragment set-up for 16-bit stereo at 44100 Hz. The final F_SETFL
// carries O_WRONLY alone, which takes away the O_NONBLOCK the device was opened with.
const std::vector<std::string> Pcm_tail = {"ioctl SNDCTL_DSP_SAMPLESIZE 16", "ioctl SNDCTL_DSP_STEREO 1",
                                           "ioctl SNDCTL_DSP_SPEED 44100", "fcntl F_GETFL",
                                           "fcntl F_SETFL O_WRONLY"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SETTRIGGER takes a bit mask in which 2 enables output: -3 is every bit but that one and holds
// playback back, and 2 lets it go. SETFRAGMENT has the most fragments in its upper half, 0x7fff
// for no limit, and the size as a power of two in its lower half: 0x000c is 4096 bytes, 0x0008 is
// 256. It comes before the format requests, as OSS expects. With the trigger turned off by the
// environment even GETCAPS is left out.
INSTANTIATE_TEST_SUITE_P(
    Devices, OssOpenSequence,
    ::testing::Values(
        sequence_case{"PcmThatCanTrigger", pcm_format(44100, 2), true, false,
                      concat({"open /dev/dsp O_WRONLY|O_NONBLOCK", "ioctl SNDCTL_DSP_GETCAPS",
                              "ioctl SNDCTL_DSP_SETTRIGGER -3", "ioctl SNDCTL_DSP_SETFRAGMENT 0x7fff000c",
                              "ioctl SNDCTL_DSP_GETOSPACE"},
                             Pcm_tail),
                      {"ioctl SNDCTL_DSP_SETTRIGGER 2"}},
        sequence_case{"PcmWithoutTrigger", pcm_format(44100, 2), false, false,
                      concat({"open /dev/dsp O_WRONLY|O_NONBLOCK", "ioctl SNDCTL_DSP_GETCAPS",
                              "ioctl SNDCTL_DSP_SETFRAGMENT 0x7fff000c", "ioctl SNDCTL_DSP_GETOSPACE"},
                             Pcm_tail),
                      {}},
        sequence_case{"TriggerTurnedOffByEnvironment", pcm_format(44100, 2), true, true,
                      concat({"open /dev/dsp O_WRONLY|O_NONBLOCK", "ioctl SNDCTL_DSP_SETFRAGMENT 0x7fff000c",
                              "ioctl SNDCTL_DSP_GETOSPACE"},
                             Pcm_tail),
                      {}},
        sequence_case{"MuLawWithoutFormatRequests", Ulaw, true, false,
                      {"open /dev/audio O_WRONLY|O_NONBLOCK", "ioctl SNDCTL_DSP_SETFRAGMENT 0x7fff0008",
                       "ioctl SNDCTL_DSP_GETOSPACE", "fcntl F_GETFL", "fcntl F_SETFL O_WRONLY"},
                      {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OssDriver, DevicePathsComeFromTheEnvironment)
{
    fake_oss_config config = manual();
    config.dsp_path = "/tmp/sk-test-dsp";
    config.audio_path = "/tmp/sk-test-audio";
    config.mixer_path = "/tmp/sk-test-mixer";
    start(config, {{"SKPLAY_AUDIO_DEVICE_MAIN", config.dsp_path},
                   {"SKPLAY_AUDIO_DEVICE_ULAW", config.audio_path},
                   {"SKPLAY_AUDIO_DEVICE_CONTROL", config.mixer_path}});
    EXPECT_EQ(caps, 1u);
    audio_format f = pcm_format(22050, 1);
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    // The driver holds one sound device at a time, so the PCM device is closed before mu-law opens
    // the other path.
    ops.mad_close(driver);
    ASSERT_EQ(ops.mad_open(driver, &Ulaw), 0);
    auto e = dev->events();
    EXPECT_NE(std::find(e.begin(), e.end(), "open /tmp/sk-test-dsp O_WRONLY|O_NONBLOCK"), e.end());
    EXPECT_NE(std::find(e.begin(), e.end(), "open /tmp/sk-test-audio O_WRONLY|O_NONBLOCK"), e.end());
}

// Fragment exponent: base + 1 at 32 kHz and above, + 1 for stereo, held within 5..17.
struct fragment_case {
    const char *frag_spec; // null: the default
    audio_format format;
    int exponent;
    // Null means that no complaint about the size may appear at all.
    const char *message;
};

void PrintTo(const fragment_case &c, std::ostream *os)
{
    *os << "spec " << (c.frag_spec ? c.frag_spec : "default") << ", " << c.format.rate << " Hz";
}

class OssFragments : public OssDriver, public ::testing::WithParamInterface<fragment_case> {};

TEST_P(OssFragments, ExponentFollowsRateAndChannels)
{
    const fragment_case &c = GetParam();
    // Set before start(), so that messages of init and open are both let through to the capture.
    msg.mask = MSG_GENERAL;
    std::map<std::string, std::string> env;
    if (c.frag_spec)
        env["SKPLAY_AUDIO_OSS_FRAG_SPEC"] = c.frag_spec;
    ::testing::internal::CaptureStdout();
    start(manual(), env);
    size_t m = mark();
    int status = ops.mad_open(driver, &c.format);
    std::string out = captured_lines();
    ASSERT_EQ(status, 0);
    char arg[64];
    snprintf(arg, sizeof arg, "ioctl SNDCTL_DSP_SETFRAGMENT 0x%x", 0x7fff0000u | unsigned(c.exponent));
    // Finds the place of SETFRAGMENT in the log. Entry 0 is the open; PCM adds GETCAPS, and a
    // device that can trigger adds SETTRIGGER. That makes entry 3 for PCM with a trigger, 2
    // without, and 1 for mu-law.
    EXPECT_EQ(since(m)[1 + (c.format.frame_shift ? 1 + state()->can_trigger : 0)], arg);
    EXPECT_EQ(state()->frag_size, 1u << c.exponent);
    // The size announced is the one after the limits were applied, so a specification of 3 at
    // 22050 Hz mono says 32 bytes, not 8.
    EXPECT_NE(out.find("setting frag size to " + std::to_string(1 << c.exponent) + " bytes"), std::string::npos);
    if (c.message)
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    else
        EXPECT_EQ(out.find("oss frag size too"), std::string::npos) << out;
}

// The default base is 10. At 48000 Hz stereo both additions apply, 10 + 1 + 1 = 12; at 32000 Hz
// mono only the rate counts, giving 11. Mu-law takes 2 off: 10 - 2 = 8, and a specification of 5
// falls to 3 and is raised to 5. A base of 3 at 44100 Hz stereo reaches 5 by itself and so gives
// no message, while 20 becomes 22 and is cut to 17.
INSTANTIATE_TEST_SUITE_P(
    Exponents, OssFragments,
    ::testing::Values(fragment_case{nullptr, pcm_format(22050, 1), 10, nullptr},
                      fragment_case{nullptr, pcm_format(32000, 1), 11, nullptr},
                      fragment_case{nullptr, pcm_format(22050, 2), 11, nullptr},
                      fragment_case{nullptr, pcm_format(48000, 2), 12, nullptr},
                      fragment_case{"3", pcm_format(44100, 2), 5, nullptr},
                      fragment_case{"3", pcm_format(22050, 1), 5, "oss frag size too small: 3, using 5"},
                      fragment_case{"20", pcm_format(44100, 2), 17, "oss frag size too large: 22, using 17"},
                      fragment_case{nullptr, Ulaw, 8, nullptr},
                      fragment_case{"5", Ulaw, 5, "oss frag size too small: 3, using 5"}),
    [](const auto &info) {
        // Test names may hold only letters, digits and underscores, so the name is put together
        // from the specification, the rate and the kind of format.
        const fragment_case &c = info.param;
        return std::string("Spec") + (c.frag_spec ? c.frag_spec : "Default") + "_" + std::to_string(c.format.rate) +
               "Hz_" + (c.format.frame_shift == 0 ? "MuLaw" : c.format.channels == 2 ? "Stereo" : "Mono");
    });

// 8 fragments of 4096 bytes, 16-bit stereo at 44100 Hz.
fake_oss_config eight_fragments()
{
    fake_oss_config c;
    c.manual_clock = true;
    // 32768 bytes are 8192 frames, about 0.186 s of sound. The fragment size matches the exponent
    // 12 the driver asks for at this rate in stereo.
    c.buffer_bytes = 8 * 4096;
    return c;
}

TEST_F(OssDriver, FreeSpaceDelayCountsTheFullFragments)
{
    start(eight_fragments());
    audio_format f = pcm_format(44100, 2);
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    EXPECT_EQ(state()->delay_method, uint32_t(MAD_OSS_DELAY_FREE_SPACE));
    // An open device with nothing queued has a delay of zero, unlike a closed one, which gives -1.
    EXPECT_EQ(ops.mad_get_delay(driver), 0.0);
    ASSERT_EQ(write(std::vector<uint8_t>(5 * 4096)), 0);
    // 3 of 8 fragments free: 5 x 4096 bytes = 5120 frames.
    EXPECT_DOUBLE_EQ(ops.mad_get_delay(driver), 5120.0 / 44100);
    EXPECT_NEAR(ops.mad_get_delay(driver), 0.1161, 1e-4);
    // Nothing plays before the trigger; 2 fragments' time after it, 2 fragments are free again.
    dev->advance(1.0);
    EXPECT_DOUBLE_EQ(ops.mad_get_delay(driver), 5120.0 / 44100);
    ops.mad_start(driver);
    // Two fragments last 8192 / 176400 = 0.0464 s. The extra microsecond carries the clock past
    // the boundary, so rounding cannot leave the second fragment unfinished; this method sees
    // whole fragments only.
    dev->advance(2 * 4096 / 176400.0 + 1e-6);
    EXPECT_DOUBLE_EQ(ops.mad_get_delay(driver), 3 * 1024.0 / 44100);
}

TEST_F(OssDriver, OutputPointerDelayFollowsPlayback)
{
    start(eight_fragments(), {{"SKPLAY_AUDIO_OSS_DELAY_METHOD", "3"}});
    audio_format f = pcm_format(44100, 2);
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    EXPECT_EQ(state()->delay_method, uint32_t(MAD_OSS_DELAY_OUTPUT_PTR));
    ASSERT_EQ(write(std::vector<uint8_t>(4608)), 0);
    ASSERT_EQ(write(std::vector<uint8_t>(4608)), 0);
    // This method counts what was written less what was played, so it is not tied to fragments: 2
    // x 4608 = 9216 bytes are 2304 frames.
    EXPECT_DOUBLE_EQ(ops.mad_get_delay(driver), 2304.0 / 44100);
    ops.mad_start(driver);
    dev->advance(0.01);
    // 0.01 s plays 441 of the 2304 frames. The tolerance is one frame, since the device counts in
    // whole ones.
    EXPECT_NEAR(ops.mad_get_delay(driver), 2304.0 / 44100 - 0.01, 1.0 / 44100);
    auto e = since(0);
    // The last request shows that the delay really came from the output pointer.
    EXPECT_EQ(e.back(), "ioctl SNDCTL_DSP_GETOPTR");
}

TEST_F(OssDriver, FixedDelayIsZeroUntilAWriteMeetsEagain)
{
    start(eight_fragments(), {{"SKPLAY_AUDIO_OSS_DELAY_METHOD", "4"}});
    audio_format f = pcm_format(44100, 2);
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    ASSERT_EQ(write(std::vector<uint8_t>(4608)), 0);
    // This method does not ask the device. Until a write has been turned away there is no sign of
    // a full buffer, and the answer is 0 although 4608 bytes are queued.
    EXPECT_EQ(ops.mad_get_delay(driver), 0.0);
    dev->inject_write_errors({EAGAIN});
    ASSERT_EQ(write(std::vector<uint8_t>(4608)), 0);
    // From then on the answer is a constant 16384 frames whatever is queued; here just 9216 bytes,
    // 2304 frames, were written.
    EXPECT_DOUBLE_EQ(ops.mad_get_delay(driver), 16384.0 / 44100);
    EXPECT_NEAR(ops.mad_get_delay(driver), 0.3715, 1e-4);
    // A new open forgets the EAGAIN.
    ops.mad_close(driver);
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    EXPECT_EQ(ops.mad_get_delay(driver), 0.0);
}

// What the fragment check at open makes of the delay method.
struct fallback_case {
    const char *name;
    std::vector<unsigned long> failing; // requests that fail at open and later
    uint32_t method;
    const char *message;
};

class OssDelayFallback : public OssDriver, public ::testing::WithParamInterface<fallback_case> {};

TEST_P(OssDelayFallback, FragmentCheckChoosesTheMethod)
{
    const fallback_case &c = GetParam();
    msg.mask = MSG_ERRORS;
    start(eight_fragments());
    // Set after init and before open, so the requests already fail at the fragment check, where
    // the method is chosen.
    for (unsigned long r : c.failing)
        dev->fail_ioctl(r, EINVAL);
    audio_format f = pcm_format(44100, 2);
    ::testing::internal::CaptureStdout();
    int status = ops.mad_open(driver, &f);
    std::string out = captured_lines();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(state()->delay_method, c.method);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    ASSERT_EQ(write(std::vector<uint8_t>(4096)), 0);
    // One fragment is 1024 frames, which the output pointer reports exactly. The fixed method
    // still says 0, because no write has met EAGAIN.
    EXPECT_DOUBLE_EQ(ops.mad_get_delay(driver), c.method == MAD_OSS_DELAY_FIXED ? 0.0 : 1024.0 / 44100);
}

// The methods are tried in turn: free space, then the output pointer, then the fixed delay, which
// needs no request. Losing a request costs precision but does not fail the open.
INSTANTIATE_TEST_SUITE_P(
    Methods, OssDelayFallback,
    ::testing::Values(
        fallback_case{"OutputPointerWhenFreeSpaceFails", {SNDCTL_DSP_GETOSPACE}, MAD_OSS_DELAY_OUTPUT_PTR,
                      "SNDCTL_DSP_GETOSPACE failed (could not check that set frag size worked); will try using "
                      "SNDCTL_DSP_GETOPTR to get audio delay: Invalid argument (status=22)"},
        fallback_case{"FixedWhenBothFail",
                      {SNDCTL_DSP_GETOSPACE, SNDCTL_DSP_GETOPTR},
                      MAD_OSS_DELAY_FIXED,
                      "ioctl SNDCTL_DSP_GETOPTR returned error, will use fixed delay: Invalid argument (status=22)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OssDriver, FailingDelayRequestReportsUnknownAndGoesOn)
{
    msg.mask = MSG_ERRORS;
    for (const char *method : {"2", "3"}) {
        SCOPED_TRACE(method);
        // Each round makes a new device and driver; the variable is overwritten, and the free at
        // the end of the round lets go of the old device before it is replaced.
        start(eight_fragments(), {{"SKPLAY_AUDIO_OSS_DELAY_METHOD", method}});
        audio_format f = pcm_format(44100, 2);
        ASSERT_EQ(ops.mad_open(driver, &f), 0);
        ASSERT_EQ(write(std::vector<uint8_t>(4096)), 0);
        unsigned long request = method[0] == '2' ? SNDCTL_DSP_GETOSPACE : SNDCTL_DSP_GETOPTR;
        // Failing only after the open keeps the chosen method: a failure during play gives -1 for
        // that call and does not move on to another method.
        dev->fail_ioctl(request, EIO);
        ::testing::internal::CaptureStdout();
        double delay = ops.mad_get_delay(driver);
        std::string out = captured_lines();
        EXPECT_EQ(delay, -1.0);
        EXPECT_NE(out.find(std::string("ioctl ") + (method[0] == '2' ? "SNDCTL_DSP_GETOSPACE" : "SNDCTL_DSP_GETOPTR") +
                           " failed: Input/output error (status=5)"),
                  std::string::npos)
            << out;
        // The device still works, and the delay comes back with the request.
        EXPECT_EQ(write(std::vector<uint8_t>(4096)), 0);
        // An error of 0 makes the request work again. Both writes count by then: 8192 bytes, 2048
        // frames.
        dev->fail_ioctl(request, 0);
        EXPECT_DOUBLE_EQ(ops.mad_get_delay(driver), 2048.0 / 44100);
        ops.mad_free(driver);
        driver = nullptr;
    }
}

TEST_F(OssDriver, FragmentSizeTheDeviceChangedGivesAnEstimateOrUnknown)
{
    fake_oss_config c = eight_fragments();
    // The device accepts the request for 4096 but says it uses 2048, so the driver cannot take its
    // own fragment size as true.
    c.reported_fragsize = 2048;
    msg.mask = MSG_GENERAL;
    ::testing::internal::CaptureStdout();
    start(c);
    audio_format f = pcm_format(44100, 2);
    int status = ops.mad_open(driver, &f);
    std::string out = captured_lines();
    ASSERT_EQ(status, 0);
    EXPECT_NE(out.find("could not set frag size (set to 4096, now 2048)"), std::string::npos) << out;
    // Free space 32768 - 4608 bytes: fragsize - bytes wraps above the last write: unknown.
    ASSERT_EQ(write(std::vector<uint8_t>(4608)), 0);
    // 2048 - 28160 is negative and, taken unsigned, becomes a huge number, far above the last
    // write of 4608 bytes.
    EXPECT_EQ(ops.mad_get_delay(driver), -1.0);
    // 1048 bytes free: fragsize - bytes = 1000 is below the last write of 1100: (8 - 1) x 2048 queued.
    ASSERT_EQ(write(std::vector<uint8_t>(32768 - 4608 - 1100 - 1048)), 0);
    ASSERT_EQ(write(std::vector<uint8_t>(1100)), 0);
    EXPECT_DOUBLE_EQ(ops.mad_get_delay(driver), 7 * 2048 / 4 / 44100.0);
}

TEST_F(OssDriver, ClosedDeviceHasNoDelay)
{
    start();
    // The -1 stands for unknown, so a caller can tell a missing device from an empty one.
    EXPECT_EQ(ops.mad_get_delay(driver), -1.0);
}

struct method_env_case {
    const char *value;
    // An automatic choice has become a concrete method by the time the open returns, so 0 is
    // expected to read as free space here.
    uint32_t method; // after the fragment set-up
    const char *message;
};

void PrintTo(const method_env_case &c, std::ostream *os)
{
    *os << c.value;
}

class OssDelayMethodEnv : public OssDriver, public ::testing::WithParamInterface<method_env_case> {};

TEST_P(OssDelayMethodEnv, BadValuesFallBackToAutomatic)
{
    const method_env_case &c = GetParam();
    msg.mask = MSG_GENERAL;
    ::testing::internal::CaptureStdout();
    start(manual(), {{"SKPLAY_AUDIO_OSS_DELAY_METHOD", c.value}});
    std::string out = captured_lines();
    if (c.message)
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    else
        EXPECT_EQ(out.find("SKPLAY_AUDIO_OSS_DELAY_METHOD"), std::string::npos) << out;
    // The capture has ended, so the messages of the open are silenced to keep them out of the
    // test's output.
    msg.mask = 0;
    audio_format f = pcm_format(44100, 2);
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    EXPECT_EQ(state()->delay_method, c.method);
}

// Three kinds of bad value end in the automatic choice: 1 is a known number without support, 7 is
// out of range, and -1 is read as unsigned and so reported as 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Values, OssDelayMethodEnv,
    ::testing::Values(
        method_env_case{"0", MAD_OSS_DELAY_FREE_SPACE, nullptr},
        method_env_case{"3", MAD_OSS_DELAY_OUTPUT_PTR, nullptr},
        method_env_case{"1", MAD_OSS_DELAY_FREE_SPACE,
                        "oss delay method not supported: 1 (env variable SKPLAY_AUDIO_OSS_DELAY_METHOD), will use "
                        "default"},
        method_env_case{"7", MAD_OSS_DELAY_FREE_SPACE,
                        "illegal oss delay method: 7 (env variable SKPLAY_AUDIO_OSS_DELAY_METHOD), will use default"},
        method_env_case{"-1", MAD_OSS_DELAY_FREE_SPACE,
                        "illegal oss delay method: 4294967295 (env variable SKPLAY_AUDIO_OSS_DELAY_METHOD), will "
                        "use default"}),
    [](const auto &info) {
        // A minus sign is not allowed in a test name, so -1 becomes ValueMinus1.
        std::string v = info.param.value;
        return "Value" + (v[0] == '-' ? "Minus" + v.substr(1) : v);
    });

// Write faults: what the write returns, how often it tried, whether the device stays open.
struct write_case {
    const char *name;
    // One error for each write attempt, used up in order; once they run out, writes succeed.
    std::vector<int> errors;
    int status;
    // Failed tries and the final good one together: two EINTR and a success make 3.
    size_t attempts;
    bool open_after;
    const char *message;
};

class OssWriteFaults : public OssDriver, public ::testing::WithParamInterface<write_case> {};

TEST_P(OssWriteFaults, RetriedBoundedOrReported)
{
    const write_case &c = GetParam();
    msg.mask = MSG_ERRORS;
    start(eight_fragments());
    audio_format f = pcm_format(44100, 2);
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    dev->inject_write_errors(c.errors);
    // 1152 frames of stereo, 4608 bytes: a single block, so the attempts counted below all belong
    // to one call of write.
    std::vector<uint8_t> pcm = test_tone(44100, 2, 1152.0 / 44100);
    size_t m = mark();
    auto t0 = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    int status = write(pcm);
    std::string out = captured_lines();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(status, c.status);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    auto e = since(m);
    // The log has a line for a failed write as well as for a good one, both beginning with the
    // same word, so this counts tries, not successes.
    size_t attempts = size_t(std::count_if(e.begin(), e.end(), [](auto &l) { return l.rfind("write ", 0) == 0; }));
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(state()->fd >= 0, c.open_after);
    // Waiting between tries has to stay bounded too: an endless EAGAIN may not hold the caller for
    // long.
    EXPECT_LT(took, 3.0);
    // Compares contents, not just sizes: after retries the device must have the block once,
    // neither repeated nor cut.
    if (c.status == 0)
        EXPECT_EQ(dev->pcm(), pcm);
    else
        EXPECT_TRUE(dev->pcm().empty());
}

// EAGAIN, EINTR and ENOENT are tried again; EIO closes the device and becomes SK_ERR_NO_DEVICE;
// another error such as ENOSPC comes back as it is, with the device left open. The 50 errors of
// the last case outnumber the tries allowed, so it is the limit that ends the write: 20 retries
// after the first attempt, 21 in all.
INSTANTIATE_TEST_SUITE_P(
    Errors, OssWriteFaults,
    ::testing::Values(
        write_case{"EagainStartsPlaybackAndRetries", {EAGAIN}, 0, 2, true,
                   "write to device failed (ignored): Resource temporarily unavailable (status=11)"},
        write_case{"EintrRetries", {EINTR, EINTR}, 0, 3, true, "(ignored): Interrupted system call (status=4)"},
        write_case{"EnoentRetries", {ENOENT}, 0, 2, true, "(ignored): No such file or directory (status=2)"},
        write_case{"EioClosesAndSaysSo", {EIO}, SK_ERR_NO_DEVICE, 1, false,
                   "write to device failed, closing device: Input/output error (status=5)"},
        write_case{"OtherErrorIsReturned", {ENOSPC}, ENOSPC, 1, true,
                   "write to device failed: No space left on device (status=28)"},
        write_case{"EndlessEagainGivesUp", std::vector<int>(50, EAGAIN), EAGAIN, MAD_OSS_WRITE_RETRIES + 1, true,
                   "write to device failed (gave up after 21 attempts): Resource temporarily unavailable"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OssDriver, EagainWaitsForTheDeviceAndStartsIt)
{
    start(eight_fragments());
    audio_format f = pcm_format(44100, 2);
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    dev->inject_write_errors({EAGAIN});
    size_t m = mark();
    ASSERT_EQ(write(std::vector<uint8_t>(4608)), 0);
    // mad_start was never called, so output is still held back. The write has to release it before
    // waiting, or a full buffer would never drain and no room would come.
    EXPECT_EQ(since(m),
              (std::vector<std::string>{"write 4608 failed 11", "ioctl SNDCTL_DSP_SETTRIGGER 2", "write 4608"}));
    EXPECT_EQ(dev->poll_calls(), 1);
    EXPECT_EQ(state()->eagain_seen, 1u);
}

TEST_F(OssDriver, FullBufferBeforeTheTriggerStartsPlayback)
{
    // More than the device holds, before mad_start: the device answers EAGAIN, the write
    // starts output, waits for room and completes.
    start(eight_fragments());
    audio_format f = pcm_format(44100, 2);
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    // 0.25 s is 44100 bytes against a buffer of 32768. Seven blocks of 4608 fit (32256 bytes), and
    // the eighth is the first to find too little room.
    std::vector<uint8_t> pcm = test_tone(44100, 2, 0.25);
    for (size_t at = 0; at < pcm.size(); at += 4608)
        ASSERT_EQ(write({pcm.begin() + long(at), pcm.begin() + long(std::min(at + 4608, pcm.size()))}), 0);
    // Nothing was lost or doubled where the writes had to wait.
    EXPECT_EQ(dev->pcm(), pcm);
    EXPECT_TRUE(dev->running());
    EXPECT_EQ(state()->eagain_seen, 1u);
    EXPECT_GE(dev->poll_calls(), 1);
}

TEST_F(OssDriver, ClosedDeviceIsReportedUntilReopened)
{
    start(eight_fragments());
    audio_format f = pcm_format(44100, 2);
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    dev->inject_write_errors({EIO});
    size_t m = mark();
    EXPECT_EQ(write(std::vector<uint8_t>(4608)), SK_ERR_NO_DEVICE);
    // EIO is final for this descriptor: the write itself resets and closes the device, so the
    // caller need not call mad_close before opening again.
    EXPECT_EQ(since(m), (std::vector<std::string>{"write 4608 failed 5", "ioctl SNDCTL_DSP_RESET", "close /dev/dsp"}));
    // No write reaches a closed descriptor; the delay is unknown; start does nothing.
    m = mark();
    EXPECT_EQ(write(std::vector<uint8_t>(4608)), SK_ERR_NO_DEVICE);
    EXPECT_EQ(ops.mad_get_delay(driver), -1.0);
    ops.mad_start(driver);
    EXPECT_TRUE(since(m).empty());
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    EXPECT_EQ(write(std::vector<uint8_t>(4608)), 0);
    // Only the block written after the reopening is there; the two refused ones left nothing
    // behind.
    EXPECT_EQ(dev->pcm().size(), 4608u);
}

// Open failures: the status, and the device closed again when it was opened.
struct open_fault_case {
    const char *name;
    unsigned long request; // 0: the open itself fails
    int status;
    const char *message;
};

class OssOpenFaults : public OssDriver, public ::testing::WithParamInterface<open_fault_case> {};

TEST_P(OssOpenFaults, StatusComesBackAndNothingStaysOpen)
{
    const open_fault_case &c = GetParam();
    msg.mask = MSG_ERRORS;
    start(manual());
    // Both faults are set after init, so the driver exists and the open alone fails.
    if (c.request)
        dev->fail_ioctl(c.request, EINVAL);
    else
        dev->fail_open("/dev/dsp", ENOENT);
    audio_format f = pcm_format(44100, 2);
    size_t m = mark();
    ::testing::internal::CaptureStdout();
    int status = ops.mad_open(driver, &f);
    std::string out = captured_lines();
    EXPECT_EQ(status, c.status);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(state()->fd, -1);
    auto e = since(m);
    // A refused request comes after the device was opened, so its descriptor must be given back;
    // when the open itself failed there is none to close.
    if (c.request) {
        EXPECT_EQ(e.back(), "close /dev/dsp");
    }
    // A failed open closes without a reset, unlike mad_close: nothing has been written that would
    // need dropping.
    EXPECT_EQ(std::count(e.begin(), e.end(), "ioctl SNDCTL_DSP_RESET"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OssOpenFaults,
    ::testing::Values(
        open_fault_case{"NoDevice", 0, ENOENT, "can't open device /dev/dsp: No such file or directory (status=2)"},
        open_fault_case{"FragmentsRefused", SNDCTL_DSP_SETFRAGMENT, EINVAL,
                        "SNDCTL_DSP_SETFRAGMENT failed, could not set frag size to 4096: Invalid argument"},
        open_fault_case{"SampleSizeRefused", SNDCTL_DSP_SAMPLESIZE, EINVAL, "ioctl failed: Invalid argument"},
        open_fault_case{"ChannelsRefused", SNDCTL_DSP_STEREO, EINVAL, "ioctl failed: Invalid argument"},
        open_fault_case{"RateRefused", SNDCTL_DSP_SPEED, EINVAL, "ioctl failed: Invalid argument (status=22)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OssDriver, ChangedRateIsReportedAndTheOpenGoesOn)
{
    fake_oss_config c = manual();
    // The device answers the rate request with 22050 whatever is asked. That is a success to
    // ioctl, so the driver has to compare the returned value to notice.
    c.speed = 22050;
    msg.mask = MSG_ERRORS;
    start(c);
    audio_format f = pcm_format(44100, 2);
    ::testing::internal::CaptureStdout();
    int status = ops.mad_open(driver, &f);
    std::string out = captured_lines();
    ASSERT_EQ(status, 0);
    auto e = since(0);
    EXPECT_NE(std::find(e.begin(), e.end(), "ioctl SNDCTL_DSP_SPEED 44100 -> 22050"), e.end());
    EXPECT_NE(out.find("error: ioctl SNDCTL_DSP_SPEED: WARNING! sampling rate 44100 not supported by device, driver "
                       "will use 22050 instead (ignored): unknown error 0 (status=0)"),
              std::string::npos)
        << out;
    // The driver's state keeps the rate that was asked for, not the one the device took.
    EXPECT_EQ(state()->format.rate, 44100u);
}

TEST_F(OssDriver, DeviceWithoutStereoIsRefused)
{
    fake_oss_config c = manual();
    c.max_channels = 1;
    start(c);
    audio_format stereo = pcm_format(44100, 2), mono = pcm_format(44100, 1);
    // Unlike a changed rate, a wrong channel count ends the open. The descriptor is closed, so the
    // mono open that follows starts afresh on the same driver.
    EXPECT_EQ(ops.mad_open(driver, &stereo), SK_ERR_UNSUPPORTED_FORMAT);
    EXPECT_EQ(state()->fd, -1);
    EXPECT_EQ(ops.mad_open(driver, &mono), 0);
}

TEST_F(OssDriver, BufferAndPorts)
{
    start();
    uint8_t *buf = nullptr;
    EXPECT_EQ(ops.mad_get_buffer(driver, MAD_OSS_PCM_BUFFER_SIZE, &buf), 0);
    EXPECT_EQ(buf, state()->pcm_buffer);
    buf = nullptr;
    // One byte over the limit is refused and the caller's pointer stays untouched, which the null
    // set before the call shows.
    EXPECT_EQ(ops.mad_get_buffer(driver, MAD_OSS_PCM_BUFFER_SIZE + 1, &buf), SK_ERR_INVALID_PARAMETERS);
    EXPECT_EQ(buf, nullptr);
    // An arbitrary value that must survive: the two port queries return 4 without writing to their
    // argument, while selecting ports returns 0.
    uint32_t ports = 77;
    EXPECT_EQ(ops.mad_get_ports_available(driver, &ports), 4);
    EXPECT_EQ(ops.mad_get_ports_selected(driver, &ports), 4);
    EXPECT_EQ(ports, 77u);
    EXPECT_EQ(ops.mad_set_ports_selected(driver, 3), 0);
}

struct volume_case {
    double volume, balance;
    // 1 addresses the PCM level; 0 and 2 in these cases both address the main volume.
    uint32_t control;
    int channel;
    // The OSS level word: the left side in the low byte, the right side in the next one, each in
    // percent.
    int value;
};

void PrintTo(const volume_case &c, std::ostream *os)
{
    *os << c.volume << " " << c.balance << " " << c.control;
}

class OssSetVolume : public OssDriver, public ::testing::WithParamInterface<volume_case> {};

TEST_P(OssSetVolume, LevelsOfBothSides)
{
    const volume_case &c = GetParam();
    start();
    EXPECT_EQ(ops.mad_set_volume(driver, c.volume, c.balance, c.control), 0);
    EXPECT_EQ(dev->mixer(c.channel), c.value) << std::hex << dev->mixer(c.channel);
    auto e = since(0);
    char line[64];
    snprintf(line, sizeof line, "ioctl MIXER_WRITE(%s) 0x%x",
             c.channel == SOUND_MIXER_PCM ? "SOUND_MIXER_PCM" : "SOUND_MIXER_VOLUME", unsigned(c.value));
    // The write must be the last request, with the same word that the mixer now holds.
    EXPECT_EQ(e.back(), line);
}

// The louder side gets the volume and the other is scaled down by the balance, 0 being left and 1
// right. For 0.8 at 0.25 the left is 80 (0x50) and the right 80 x 0.25 / 0.5 = 40 (0x28), so
// 0x2850; 0.75 mirrors it to 0x5028. Percentages are cut, not rounded: 0.29 x 100 falls just below
// 29 in floating point and gives 28, 0x1c. Values above the range stop at 127 (0x7f), and negative
// ones at 0.
INSTANTIATE_TEST_SUITE_P(Levels, OssSetVolume,
                         ::testing::Values(volume_case{0.8, 0.5, 1, SOUND_MIXER_PCM, 0x5050},
                                           volume_case{0.8, 0.25, 1, SOUND_MIXER_PCM, 0x2850},
                                           volume_case{0.8, 1.0, 1, SOUND_MIXER_PCM, 0x5000},
                                           volume_case{0.8, 0.75, 1, SOUND_MIXER_PCM, 0x5028},
                                           volume_case{1.0, 0.5, 0, SOUND_MIXER_VOLUME, 0x6464},
                                           volume_case{0.29, 0.5, 2, SOUND_MIXER_VOLUME, 0x1c1c},
                                           volume_case{2.0, 0.5, 1, SOUND_MIXER_PCM, 0x7f7f},
                                           volume_case{0.0, 0.5, 1, SOUND_MIXER_PCM, 0},
                                           volume_case{-0.5, 0.5, 1, SOUND_MIXER_PCM, 0}),
                         [](const auto &info) {
                             char name[64];
                             snprintf(name, sizeof name, "Volume%d_Balance%d_Control%u_Gives%04x",
                                      int(std::lround(info.param.volume * 100)),
                                      int(std::lround(info.param.balance * 100)), info.param.control,
                                      unsigned(info.param.value));
                             std::string n = name;
                             // A negative volume would put a minus sign into the name, which is
                             // not allowed there: -50 becomes M50.
                             std::replace(n.begin(), n.end(), '-', 'M');
                             return n;
                         });

struct level_case {
    int value;
    double volume, balance;
};

void PrintTo(const level_case &c, std::ostream *os)
{
    *os << std::hex << c.value;
}

class OssGetVolume : public OssDriver, public ::testing::WithParamInterface<level_case> {};

TEST_P(OssGetVolume, VolumeAndBalanceFromTheLevels)
{
    const level_case &c = GetParam();
    fake_oss_config config = manual();
    config.mixer_pcm = c.value;
    // A level unlike any of the PCM ones, so the second query below shows that control 0 reads the
    // other channel: 10 percent on both sides, 0.1 and centred.
    config.mixer_volume = 0x0a0a;
    start(config);
    // Impossible values, so an output the driver failed to write would show.
    double v = -5, b = -5;
    ASSERT_EQ(ops.mad_get_volume_and_balance(driver, &v, &b, 1), 0);
    EXPECT_DOUBLE_EQ(v, c.volume);
    EXPECT_DOUBLE_EQ(b, c.balance);
    ASSERT_EQ(ops.mad_get_volume_and_balance(driver, &v, &b, 0), 0);
    EXPECT_DOUBLE_EQ(v, 0.1);
    EXPECT_DOUBLE_EQ(b, 0.5);
}

// The inverse of setting: the louder side is the volume and the ratio of the sides the balance.
// 0x2850 has 80 left and 40 right: 0.8, and 0.5 x 40 / 80 = 0.25. With the right side louder it
// counts from the other end, so 0x5028 gives 1 - 0.25 = 0.75. Each side is cut to 100 before the
// ratio is taken, which is why 0xff64, 255 against 100, reads as centred. Silence on both sides
// has no ratio and gives a balance of -1.
INSTANTIATE_TEST_SUITE_P(Levels, OssGetVolume,
                         ::testing::Values(level_case{0x5050, 0.8, 0.5}, level_case{0, 0.0, -1.0},
                                           level_case{0x2850, 0.8, 0.25}, level_case{0x5000, 0.8, 1.0},
                                           level_case{0x0050, 0.8, 0.0}, level_case{0x5028, 0.8, 0.75},
                                           level_case{0x7f7f, 1.0, 0.5}, level_case{0xff64, 1.0, 0.5}),
                         [](const auto &info) {
                             char name[32];
                             snprintf(name, sizeof name, "Level%04x", unsigned(info.param.value));
                             return std::string(name);
                         });

TEST_F(OssDriver, SetThenGetGivesTheBalanceBack)
{
    start();
    for (double b : {0.1, 0.25, 0.5, 0.6, 0.9}) {
        ASSERT_EQ(ops.mad_set_volume(driver, 1.0, b, 1), 0);
        double v = 0, got = 0;
        ASSERT_EQ(ops.mad_get_volume_and_balance(driver, &v, &got, 1), 0);
        EXPECT_DOUBLE_EQ(v, 1.0);
        // The quieter side is kept in whole percent and one percent is worth 0.005 of balance, so
        // the tolerance allows for the step. For 0.6 the sides are 80 and 100, and 1 - 0.5 x 80 /
        // 100 gives 0.6 back.
        EXPECT_NEAR(got, b, 0.01) << b;
    }
}

TEST_F(OssDriver, WithoutAMixerVolumeCallsFail)
{
    fake_oss_config c = manual();
    // Put into the configuration rather than set later, because init is what opens the mixer.
    c.open_errors["/dev/mixer"] = ENOENT;
    msg.mask = MSG_GENERAL | MSG_ERRORS;
    ::testing::internal::CaptureStdout();
    start(c);
    double v = -5, b = -5;
    // The two calls fail differently: setting returns the number 9, which is EBADF on Linux, and
    // getting returns -1 and leaves both outputs alone.
    EXPECT_EQ(ops.mad_set_volume(driver, 0.5, 0.5, 1), 9);
    EXPECT_EQ(ops.mad_get_volume_and_balance(driver, &v, &b, 1), -1);
    std::string out = captured_lines();
    EXPECT_EQ(caps, 0u);
    EXPECT_EQ(v, -5);
    EXPECT_NE(out.find("can't open /dev/mixer: No such file or directory (status=2)"), std::string::npos) << out;
    EXPECT_NE(out.find("cannot set volume: mixer closed"), std::string::npos);
    EXPECT_NE(out.find("cannot get balance: mixer closed"), std::string::npos);
}

TEST_F(OssDriver, FailingMixerRequestsReturnTheirErrno)
{
    fake_oss_config c = manual();
    // Three different errors, so each result can be traced to its own request. The failed probe
    // clears caps but does not close the mixer: later calls still send their requests and return
    // what these fail with.
    c.ioctl_errors[MIXER_READ(SOUND_MIXER_VOLUME)] = EINVAL;
    c.ioctl_errors[MIXER_WRITE(SOUND_MIXER_PCM)] = EPERM;
    c.ioctl_errors[MIXER_READ(SOUND_MIXER_PCM)] = ENXIO;
    start(c);
    EXPECT_EQ(caps, 0u); // the probe failed: no usable mixer
    double v = -5, b = -5;
    EXPECT_EQ(ops.mad_set_volume(driver, 0.5, 0.5, 1), EPERM);
    EXPECT_EQ(ops.mad_get_volume_and_balance(driver, &v, &b, 1), ENXIO);
    EXPECT_EQ(v, -5);
    EXPECT_EQ(b, -5);
}

TEST_F(OssDriver, TracesOfRequestsAndWrites)
{
    msg.mask = MAD_MSG_IOCTL | MAD_MSG_WRITE;
    start(eight_fragments());
    audio_format f = pcm_format(44100, 2);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    // Read while the device is open, as mad_close sets it to -1 and the expected lines name the
    // descriptor.
    int fd = state()->fd;
    ASSERT_EQ(write(std::vector<uint8_t>(4608)), 0);
    ops.mad_start(driver);
    ops.mad_close(driver);
    std::string out = captured_lines();
    for (const char *format : {"ioctl(%d, SNDCTL_DSP_SETTRIGGER, -3=0xfffffffd) = 0",
                               "ioctl(%d, SNDCTL_DSP_SPEED, (44100=0xac44) -> (44100=0xac44)) = 0",
                               "ioctl(%d, SNDCTL_DSP_GETOSPACE, ...) = 0",
                               "SNDCTL_DSP_SETFRAGMENT (set frag size to 4096) returned 0",
                               "writing 4608 bytes to device", "4608 bytes written",
                               "ioctl(%d, SNDCTL_DSP_SETTRIGGER, 2=0x2) = 0", "ioctl(%d, SNDCTL_DSP_RESET, ...) = 0"}) {
        char line[128];
        // Some of the formats have no place for the descriptor; snprintf ignores an argument that
        // is left over, so one call serves them all.
        snprintf(line, sizeof line, format, fd);
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(out.find("ioctl failed"), std::string::npos);
}

// A real-time stream: 3 seconds of 44.1 kHz stereo written frame by frame play in about
// 3 seconds, and the device received exactly what was written.
TEST_F(OssDriver, ThreeSecondsOfPcmTakeThreeSeconds)
{
    // The default configuration, without the manual clock: this test depends on the device playing
    // in real time and so takes about 3 seconds.
    start(fake_oss_config{});
    audio_format f = pcm_format(44100, 2);
    ASSERT_EQ(ops.mad_open(driver, &f), 0);
    std::vector<uint8_t> pcm = test_tone(44100, 2, 3.0);
    auto t0 = std::chrono::steady_clock::now();
    bool started = false;
    for (size_t at = 0; at < pcm.size(); at += 4608) {
        ASSERT_EQ(write({pcm.begin() + long(at), pcm.begin() + long(std::min(at + 4608, pcm.size()))}), 0);
        // Playback is held until 0.2 s are queued and then released once, so the device has a
        // reserve before it begins to drain.
        if (!started && ops.mad_get_delay(driver) >= 0.2) {
            ops.mad_start(driver);
            started = true;
        }
    }
    // Taken right after the last write, so that what is still queued belongs to the same moment as
    // the time spent writing.
    double left = ops.mad_get_delay(driver);
    double written = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    while (dev->running())
        usleep(5000);
    double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("3.0 s of PCM: written in %.3f s with %.3f s still queued, played out after %.3f s\n", written, left,
           played);
    EXPECT_TRUE(started);
    EXPECT_GT(left, 0.1);
    // Playback began after 0.2 s were queued, which took no time.
    EXPECT_NEAR(played, 3.0, 0.35);
    // The reported delay must be a true forecast: the time spent writing plus what was said to be
    // queued has to match the moment the sound really ended.
    EXPECT_NEAR(written + left, played, 0.1);
    EXPECT_EQ(dev->pcm(), pcm);
}

} // namespace
