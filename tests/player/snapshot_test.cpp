// The snapshot commands through the front end's pipes: the picture on screen is saved byte for
// byte as the player's own decoder made it, converted by the colour formulas, as PPM and as
// TGA; an existing file is left alone, and without a picture nothing is written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "display/picture_z.h"
#include "display/store.h"
#include "skplay/g2a_api.h"
#include "support/files.h"
#include "support/temp_files.h"
#include "support/frontend_harness.h"
#include "support/process.h"

namespace {

const std::string Stream = std::string(SK_FIXTURE_DIR) + "/video_ipb.m1v"; // 176 x 144
constexpr uint32_t W = 176, H = 144;

// The pixel bytes of the stream's first picture as the player's decoder gives it, red, green,
// blue (PPM) or blue, green, red (TGA).
std::string first_picture_pixels(const std::string &dir, bool tga)
{
    const std::string yuv = dir + "/frames.yuv";
    run_result r = run_program({build_program("skframes"), Stream, yuv});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string frames = read_file(yuv);
    const size_t luma = size_t(W) * H, chroma = luma / 4;
    EXPECT_GE(frames.size(), luma + 2 * chroma);
    if (frames.size() < luma + 2 * chroma)
        return {};
    auto at = [&](size_t i) { return uint8_t(frames[i]); };
    std::string out;
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            const size_t c = size_t(y / 2) * (W / 2) + x / 2;
            uint8_t rgb[3];
            // I420: Y, then Cb, then Cr.
            bt601_rgb(at(size_t(y) * W + x), at(luma + chroma + c), at(luma + c), rgb);
            if (tga)
                std::swap(rgb[0], rgb[2]);
            out.append(reinterpret_cast<const char *>(rgb), 3);
        }
    return out;
}

TEST(SnapshotCommands, ThePictureOnScreenIsSavedAsPpmAndTgaAndNothingIsOverwritten)
{
    const std::string dir = temp_subdir("snapshot-");
    ASSERT_FALSE(dir.empty());
    // Paused once open (-p): the first picture stays on screen.
    frontend_harness fe({"-a0", "-p"});
    ASSERT_TRUE(fe.ready());
    const std::string ppm = dir + "/shot.ppm", tga = dir + "/shot.tga";

    // No stream, no picture: the command fails and leaves no file.
    EXPECT_EQ(fe.call_text(SKPLAY_COMMAND_SNAPSHOT_PPM, ppm), std::make_pair(uint16_t(SKPLAY_NOTIFY_REPLY_FAILED), -1));
    struct stat st;
    EXPECT_NE(stat(ppm.c_str(), &st), 0);

    ASSERT_TRUE(fe.open(Stream));
    EXPECT_EQ(fe.call_text(SKPLAY_COMMAND_SNAPSHOT_PPM, ppm), std::make_pair(uint16_t(SKPLAY_NOTIFY_REPLY_OK), 0));
    EXPECT_EQ(fe.call_text(SKPLAY_COMMAND_SNAPSHOT_TGA, tga), std::make_pair(uint16_t(SKPLAY_NOTIFY_REPLY_OK), 0));
    const std::string header = "P6\n176 144\n255\n";
    const std::string saved = read_file(ppm);
    ASSERT_EQ(saved.size(), header.size() + size_t(W) * H * 3);
    EXPECT_EQ(saved.substr(0, header.size()), header);
    EXPECT_TRUE(saved.substr(header.size()) == first_picture_pixels(dir, false)) << "the PPM pixels differ";
    const std::string saved_tga = read_file(tga);
    ASSERT_EQ(saved_tga.size(), STORE_TGA_HEADER_SIZE + size_t(W) * H * 3);
    EXPECT_EQ(saved_tga.substr(12, 4), std::string("\xb0\x00\x90\x00", 4));
    EXPECT_TRUE(saved_tga.substr(STORE_TGA_HEADER_SIZE) == first_picture_pixels(dir, true)) << "the TGA pixels differ";

    // Again to the same file: the file exists (the front end asks before it removes it).
    EXPECT_EQ(fe.call_text(SKPLAY_COMMAND_SNAPSHOT_TGA, ppm),
              std::make_pair(uint16_t(SKPLAY_NOTIFY_REPLY_FAILED), int32_t(EEXIST)));
    EXPECT_TRUE(read_file(ppm) == saved);
}

} // namespace
