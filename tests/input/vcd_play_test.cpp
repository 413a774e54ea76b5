// skplay plays a Video CD track from the stand-in drive preloaded under it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/fake_cdrom.h"
#include "support/files.h"
#include "support/process.h"

namespace {

bool has(const std::string &out, const std::string &text)
{
    return out.find(text) != std::string::npos;
}

} // namespace

// The systems stream of the track is read to its last sector, every one of its 45 pictures is
// decoded and the first is shown, and the player ends cleanly.
TEST(VcdPlay, SkplayPlaysATrackOfAVcdimagerDiscToItsEnd)
{
    std::string dir = SK_FIXTURE_DIR;
    std::string log = ::testing::TempDir() + "sk_vcd_play_" + std::to_string(getpid()) + ".log";
    unlink(log.c_str());
    fake_cdrom_config disc = fake_cdrom_from_cue(dir + "/vcd_disc.cue", dir + "/vcd_disc.bin");
    ASSERT_EQ(disc.tracks.size(), 3u);
    uint32_t start = disc.tracks[1].lba, end = disc.tracks[2].lba;

    const char *asan = getenv("ASAN_OPTIONS");
    run_options opt;
    opt.env = {"DISPLAY=" + test_display(),
               "LD_PRELOAD=" + std::string(SK_BUILD_DIR) + "/libsk_fake_cdrom_preload.so",
               "ASAN_OPTIONS=" + std::string(asan && *asan ? asan + std::string(":") : "") + "verify_asan_link_order=0",
               "SK_FAKE_CDROM_DEVICE=/dev/sk-fake-cdrom",
               "SK_FAKE_CDROM_IMAGE=" + dir + "/vcd_disc.bin",
               "SK_FAKE_CDROM_CUE=" + dir + "/vcd_disc.cue",
               "SK_FAKE_CDROM_LOG=" + log,
               "SKPLAY_VCD_DEVICE=/dev/sk-fake-cdrom"};
    opt.unset = {"SKPLAY_VCD_NO_TRAY", "SKPLAY_VCD_FORCE_DATA_TRACKS", "SKPLAY_VCD_BUFFER_SIZE",
                 "SKPLAY_PARSING_CONTROL", "SKPLAY_SYS_READ_CHUNK_SIZE", "SKPLAY_SYS_BUFFER_SIZE"};
    opt.timeout_seconds = 60;
    // Every picture as fast as it comes (-s1), so none is dropped on a busy machine; -w0 and -w3
    // report the switch to systems parsing, each picture decoded and the first one shown.
    run_result r = run_program({build_program("skplay"), "-a0", "-s1", "-w0", "-w3", "-w14", "vcd:1"}, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "VCD: feedback: possible video tracks: count: 3, first 1")) << r.out;
    EXPECT_TRUE(has(r.out, "VCD: selected track 2: lba " + std::to_string(start) + " to " + std::to_string(end)))
        << r.out;
    EXPECT_TRUE(has(r.out, "VCD: vcd_read: reached end-of-track lba = " + std::to_string(end) + ", returning 0 (eof)"))
        << r.out;
    EXPECT_TRUE(has(r.out, ", found systems start-code 0xba, will switch to systems parsing\n")) << r.out;
    size_t decoded = 0;
    for (const std::string &line : lines_of(r.out))
        decoded += line.find("skplay: decoding ") != std::string::npos;
    EXPECT_EQ(decoded, 45u) << r.out;
    EXPECT_TRUE(has(r.out, "skplay: display ready\n")) << r.out;

    // Since the last seek (to the track's start, when the stream became current) every sector
    // of the track was read once, in order; then the drive was stopped and closed.
    std::vector<std::string> events = lines_of(read_file(log));
    unlink(log.c_str());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "open O_RDONLY|O_NONBLOCK");
    std::vector<uint32_t> reads;
    for (const auto &e : events) {
        if (e.rfind("CDROMREADRAW ", 0) != 0)
            continue;
        uint32_t lba = uint32_t(std::stoul(e.substr(13)));
        if (lba == start)
            reads.clear();
        reads.push_back(lba);
    }
    ASSERT_EQ(reads.size(), end - start);
    for (uint32_t i = 0; i < reads.size(); i++)
        ASSERT_EQ(reads[i], start + i);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "CDROMSTOP");
    EXPECT_EQ(events.back(), "close");
}
