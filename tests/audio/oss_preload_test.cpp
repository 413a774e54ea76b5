// The stand-in OSS device preloaded under an unmodified program that plays through the driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <unistd.h>

#include "support/files.h"
#include "support/oss_preload_env.h"
#include "support/process.h"
#include "test_tone.h"

namespace {

struct played {
    run_result run;
    double seconds;
    std::string pcm, log, note;
};

// Plays `seconds` of the test tone at 44.1 kHz stereo with the device configured by `env`.
played play(const std::string &name, double seconds, const std::vector<std::string> &env)
{
    // Despite its name this is a file name prefix, not a directory. The case name and process id
    // keep cases and parallel test runs from sharing files.
    std::string dir = ::testing::TempDir() + "sk_oss_preload_" + name + "_" + std::to_string(getpid());
    std::string pcm = dir + ".pcm", log = dir + ".log", note = dir + ".note";
    run_options opt;
    opt.env = oss_preload_env(pcm, log);
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    opt.unset = Oss_driver_variables;
    opt.timeout_seconds = 20;
    auto t0 = std::chrono::steady_clock::now();
    played p;
    p.run = run_program({build_program("sk_oss_tone"), "44100", "2", std::to_string(seconds), note}, opt);
    // The time covers process start-up and the player's wait for the queued sound to drain, not
    // just the writes.
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    p.pcm = read_file(pcm);
    p.log = read_file(log);
    p.note = read_file(note);
    unlink(pcm.c_str());
    unlink(log.c_str());
    unlink(note.c_str());
    return p;
}

std::string as_text(const std::vector<uint8_t> &b)
{
    // Built from the iterator range, so zero bytes in the samples are kept and count in
    // comparisons.
    return {b.begin(), b.end()};
}

TEST(OssPreload, ProgramPlaysEndToEndOnTheStandIn)
{
    played p = play("plain", 0.5, {});
    ASSERT_EQ(p.run.exit_code, 0) << p.run.out << p.run.err;
    EXPECT_NE(p.run.out.find("device opened"), std::string::npos) << p.run.out;
    // Compared inside EXPECT_TRUE so that a mismatch prints a size rather than the raw samples.
    EXPECT_TRUE(p.pcm == as_text(test_tone(44100, 2, 0.5))) << p.pcm.size() << " bytes captured";
    // The program's own file went through the real calls.
    EXPECT_EQ(p.note, "caps 1 opens 1 dropped 0 volume 0 0.75 0.50\n");
    // Half a second of sound takes about half a second (start-up of a sanitizer build aside).
    EXPECT_GT(p.seconds, 0.45);
    EXPECT_LT(p.seconds, 5.0);
    auto log = lines_of(p.log);
    // The min keeps a log shorter than 14 lines from being read past its end; the comparison then
    // fails normally.
    std::vector<std::string> head(log.begin(), log.begin() + std::min<long>(14, long(log.size())));
    EXPECT_EQ(head, (std::vector<std::string>{
                        "open /dev/mixer O_RDONLY", "ioctl MIXER_READ(SOUND_MIXER_VOLUME)",
                        "open /dev/dsp O_WRONLY|O_NONBLOCK", "ioctl SNDCTL_DSP_GETCAPS",
                        "ioctl SNDCTL_DSP_SETTRIGGER -3", "ioctl SNDCTL_DSP_SETFRAGMENT 0x7fff000c",
                        "ioctl SNDCTL_DSP_GETOSPACE", "ioctl SNDCTL_DSP_SAMPLESIZE 16", "ioctl SNDCTL_DSP_STEREO 1",
                        "ioctl SNDCTL_DSP_SPEED 44100", "fcntl F_GETFL", "fcntl F_SETFL O_WRONLY", "write 4608",
                        "ioctl SNDCTL_DSP_GETOSPACE"}));
    EXPECT_EQ(log.back(), "close /dev/mixer");
}

TEST(OssPreload, DeviceFaultsFromTheEnvironment)
{
    std::vector<uint8_t> tone = test_tone(44100, 2, 0.3);
    {
        SCOPED_TRACE("no trigger");
        played p = play("notrigger", 0.3, {"SK_FAKE_OSS_TRIGGER=0"});
        ASSERT_EQ(p.run.exit_code, 0) << p.run.out;
        EXPECT_EQ(p.log.find("SETTRIGGER"), std::string::npos);
        EXPECT_NE(p.run.out.find("device cannot trigger"), std::string::npos);
        EXPECT_TRUE(p.pcm == as_text(tone));
    }
    {
        SCOPED_TRACE("changed rate");
        played p = play("speed", 0.3, {"SK_FAKE_OSS_SPEED=22050"});
        ASSERT_EQ(p.run.exit_code, 0) << p.run.out;
        EXPECT_NE(p.run.out.find("sampling rate 44100 not supported by device, driver will use 22050 instead"),
                  std::string::npos)
            << p.run.out;
        EXPECT_NE(p.log.find("ioctl SNDCTL_DSP_SPEED 44100 -> 22050"), std::string::npos);
        // The player generates its samples at 44100 before the driver opens the device, so the
        // captured bytes stay the same although the device chose 22050.
        EXPECT_TRUE(p.pcm == as_text(tone));
    }
    {
        SCOPED_TRACE("EIO on the second write");
        // One entry per write: 0 lets the first succeed, 5 is EIO for the second.
        played p = play("eio", 0.3, {"SK_FAKE_OSS_WRITE_ERRORS=0,5"});
        ASSERT_EQ(p.run.exit_code, 0) << p.run.out;
        EXPECT_NE(p.run.out.find("write to device failed, closing device"), std::string::npos);
        // The 26 characters stop at the "v" of "volume", leaving the volume and balance results
        // out of this check.
        EXPECT_EQ(p.note.substr(0, 26), "caps 1 opens 2 dropped 1 v");
        std::string want = as_text(tone);
        // A frame is 1152 samples * 2 channels * 2 bytes = 4608 bytes, so the second one starts at
        // offset 4608. The player does not resend it; it reopens the device and continues with the
        // third.
        want.erase(4608, 4608); // the frame of the failed write is gone
        EXPECT_TRUE(p.pcm == want) << p.pcm.size() << " bytes captured, " << want.size() << " expected";
        auto log = lines_of(p.log);
        EXPECT_EQ(std::count(log.begin(), log.end(), "open /dev/dsp O_WRONLY|O_NONBLOCK"), 2);
    }
}

} // namespace
