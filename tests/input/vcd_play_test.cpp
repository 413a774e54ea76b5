// skplay plays a Video CD track from the stand-in drive preloaded under it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/fake_cdrom.h"
#include "support/files.h"
#include "support/pictures.h"
#include "support/process.h"

namespace {

const std::string Fixtures = SK_FIXTURE_DIR;

bool has(const std::string &out, const std::string &text)
{
    return out.find(text) != std::string::npos;
}

// A program run with the stand-in drive preloaded under it, the disc image in it.
run_options with_disc(const std::string &log)
{
    const char *asan = getenv("ASAN_OPTIONS");
    run_options opt;
    opt.env = {"DISPLAY=" + test_display(),
               "LD_PRELOAD=" + std::string(SK_BUILD_DIR) + "/libsk_fake_cdrom_preload.so",
               "ASAN_OPTIONS=" + std::string(asan && *asan ? asan + std::string(":") : "") + "verify_asan_link_order=0",
               "SK_FAKE_CDROM_DEVICE=/dev/sk-fake-cdrom",
               "SK_FAKE_CDROM_IMAGE=" + Fixtures + "/vcd_disc.bin",
               "SK_FAKE_CDROM_CUE=" + Fixtures + "/vcd_disc.cue",
               "SK_FAKE_CDROM_LOG=" + log,
               "SKPLAY_VCD_DEVICE=/dev/sk-fake-cdrom"};
    opt.unset = {"SKPLAY_VCD_NO_TRAY", "SKPLAY_VCD_FORCE_DATA_TRACKS", "SKPLAY_VCD_BUFFER_SIZE",
                 "SKPLAY_PARSING_CONTROL", "SKPLAY_SYS_READ_CHUNK_SIZE", "SKPLAY_SYS_BUFFER_SIZE"};
    opt.timeout_seconds = 60;
    return opt;
}

// A Video CD's group of 18 pictures is an I picture and a chain of 17 P pictures, each of which
// carries the transform's shortfall of the one before: down the chain the pictures fall to
// about 38 dB and a macroblock on the sharp edges of the test picture to 20 off ffmpeg's.
constexpr double CHAIN_PSNR_FLOOR = 37.0, CHAIN_LUMA_MAD_BOUND = 24.0, CHAIN_CHROMA_MAD_BOUND = 20.0;

std::vector<uint8_t> bytes_of(const std::string &path)
{
    std::string s = read_file(path);
    return {s.begin(), s.end()};
}

} // namespace

// The systems stream of the track is read to its last sector, every one of its 45 pictures is
// decoded and the first is shown, and the player ends cleanly.
TEST(VcdPlay, SkplayPlaysATrackOfAVcdimagerDiscToItsEnd)
{
    std::string log = ::testing::TempDir() + "sk_vcd_play_" + std::to_string(getpid()) + ".log";
    unlink(log.c_str());
    fake_cdrom_config disc = fake_cdrom_from_cue(Fixtures + "/vcd_disc.cue", Fixtures + "/vcd_disc.bin");
    ASSERT_EQ(disc.tracks.size(), 3u);
    uint32_t start = disc.tracks[1].lba, end = disc.tracks[2].lba;

    run_options opt = with_disc(log);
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

// The pictures decoded from the track on the disc are those of the movie that was mastered
// onto it, byte for byte, and they match ffmpeg's decode of that movie.
TEST(VcdPlay, ThePicturesOfATrackAreThoseOfTheMovieMasteredOntoIt)
{
    std::string log = ::testing::TempDir() + "sk_vcd_frames_" + std::to_string(getpid()) + ".log";
    std::string from_disc = ::testing::TempDir() + "sk_vcd_disc_" + std::to_string(getpid()) + ".yuv";
    std::string from_file = ::testing::TempDir() + "sk_vcd_file_" + std::to_string(getpid()) + ".yuv";
    run_result r = run_program({build_program("skframes"), "vcd:1", from_disc}, with_disc(log));
    unlink(log.c_str());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "skframes: 352x240, 45 pictures\n");
    std::string movie = Fixtures + "/vcd_movie.mpg";
    run_result f = run_program({build_program("skframes"), movie, from_file}, slow());
    ASSERT_EQ(f.exit_code, 0) << f.err;
    std::vector<uint8_t> ours = bytes_of(from_disc);
    bool same = ours == bytes_of(from_file);
    unlink(from_disc.c_str());
    unlink(from_file.c_str());
    EXPECT_TRUE(same);

    // By type: the I pictures as close to ffmpeg's as in every stream, the P pictures within
    // the shortfall of their chain.
    std::vector<uint8_t> theirs = ffmpeg_pictures(movie, false);
    std::string types = ffprobe_types(movie);
    size_t size = picture_size(352, 240);
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_EQ(ours.size(), 45 * size);
    ASSERT_EQ(types, "IPPPPPPPPPPPPPPPPPIPPPPPPPPPPPPPPPPPIPPPPPPPP");
    for (char type : {'I', 'P'}) {
        std::vector<uint8_t> a, b;
        for (size_t i = 0; i < types.size(); i++)
            if (types[i] == type) {
                a.insert(a.end(), ours.begin() + long(i * size), ours.begin() + long((i + 1) * size));
                b.insert(b.end(), theirs.begin() + long(i * size), theirs.begin() + long((i + 1) * size));
            }
        picture_stats s = compare(a, b, 352, 240, a.size() / size);
        if (type == 'I') {
            EXPECT_GE(s.min_psnr, PSNR_FLOOR);
            EXPECT_LE(s.worst_luma_mad, LUMA_MAD_BOUND);
            EXPECT_LE(s.worst_chroma_mad, CHROMA_MAD_BOUND);
        } else {
            EXPECT_GE(s.min_psnr, CHAIN_PSNR_FLOOR);
            EXPECT_GE(s.mean_psnr, PREDICTED_MEAN_FLOOR);
            EXPECT_LE(s.worst_luma_mad, CHAIN_LUMA_MAD_BOUND);
            EXPECT_LE(s.worst_chroma_mad, CHAIN_CHROMA_MAD_BOUND);
        }
        printf("vcd track, %zu %c pictures: luma PSNR >= %.2f dB, mean %.2f dB, worst macroblock MAD luma %.2f, "
               "chroma %.2f\n",
               a.size() / size, type, s.min_psnr, s.mean_psnr, s.worst_luma_mad, s.worst_chroma_mad);
    }
}
