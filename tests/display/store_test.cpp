// Snapshots: PPM and TGA files byte for byte against the conversion formulas, read back by
// ffmpeg and ImageMagick, never written over an existing file or through a link, failed
// writes reported; and the snapshot of the frame on screen through the display services.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "display/store.h"
#include "fake_display.h"
#include "picture_z.h"
#include "support/child.h"
#include "support/files.h"
#include "support/temp_files.h"
#include "support/process.h"

namespace {

// A 4:2:0 picture in three planes without row padding.
struct planes {
    uint32_t w, h;
    std::vector<uint8_t> y, cr, cb;
    planes(uint32_t w_, uint32_t h_) : w(w_), h(h_), y(size_t(w) * h), cr(size_t(w / 2) * (h / 2)), cb(cr.size()) {}
    planes(uint32_t w_, uint32_t h_, uint8_t Y, uint8_t Cr, uint8_t Cb) : planes(w_, h_)
    {
        std::fill(y.begin(), y.end(), Y);
        std::fill(cr.begin(), cr.end(), Cr);
        std::fill(cb.begin(), cb.end(), Cb);
    }
    // Luma, Cr and Cb of every position all different.
    static planes varied(uint32_t w, uint32_t h)
    {
        planes p(w, h);
        for (size_t i = 0; i < p.y.size(); i++)
            p.y[i] = uint8_t(40 + (i * 7) % 170);
        for (size_t i = 0; i < p.cr.size(); i++) {
            p.cr[i] = uint8_t(60 + (i * 13) % 140);
            p.cb[i] = uint8_t(200 - (i * 11) % 150);
        }
        return p;
    }
};

// The pixel bytes the file must hold: red, green, blue (PPM) or blue, green, red (TGA).
std::string expected_pixels(const planes &p, bool tga)
{
    std::string out;
    for (uint32_t r = 0; r < p.h; r++)
        for (uint32_t x = 0; x < p.w; x++) {
            const size_t c = size_t(r / 2) * (p.w / 2) + x / 2;
            std::array<uint8_t, 3> rgb;
            bt601_rgb(p.y[size_t(r) * p.w + x], p.cr[c], p.cb[c], rgb.data());
            if (tga)
                std::swap(rgb[0], rgb[2]);
            out.append(reinterpret_cast<const char *>(rgb.data()), 3);
        }
    return out;
}

std::string ppm_header(uint32_t w, uint32_t h)
{
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
}

std::string tga_header(uint32_t w, uint32_t h)
{
    std::string s(STORE_TGA_HEADER_SIZE, '\0');
    s[2] = 2;
    s[12] = char(w & 0xff), s[13] = char(w >> 8), s[14] = char(h & 0xff), s[15] = char(h >> 8);
    s[16] = 24;
    s[17] = 0x20;
    return s;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class Snapshot : public ::testing::Test {
protected:
    z_ptr z = make_picture_z();
    const std::string dir = temp_subdir("snapshot-");

    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    int store(const planes &p, const std::string &file, uint32_t tga)
    {
        return store_ppm_tga(z.get(), p.y.data(), p.cr.data(), p.cb.data(), file.c_str(), p.h, p.w, tga);
    }
};

TEST_F(Snapshot, AUniformMidGrayFrameGivesTheSameBytesEverywhereInBothFormats)
{
    planes p(352, 240, 128, 128, 128);
    ASSERT_EQ(store(p, path("a.ppm"), STORE_PPM), 0);
    ASSERT_EQ(store(p, path("a.tga"), STORE_TGA), 0);
    const std::string pixels(size_t(352) * 240 * 3, '\x80');
    const std::string ppm = read_file(path("a.ppm")), tga = read_file(path("a.tga"));
    EXPECT_EQ(ppm.size(), 15u + pixels.size());
    EXPECT_EQ(ppm, ppm_header(352, 240) + pixels);
    EXPECT_EQ(tga.size(), 18u + pixels.size());
    EXPECT_EQ(tga, tga_header(352, 240) + pixels);
    struct stat st;
    ASSERT_EQ(stat(path("a.ppm").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// Unequal chroma shows whether Cr and Cb are each used in their place; every two rows and
// every two columns share one chroma sample.
TEST_F(Snapshot, PixelsFollowTheFormulasInEachFormatsByteOrder)
{
    planes p = planes::varied(32, 10);
    ASSERT_EQ(store(p, path("v.ppm"), STORE_PPM), 0);
    ASSERT_EQ(store(p, path("v.tga"), STORE_TGA), 0);
    EXPECT_EQ(read_file(path("v.ppm")), ppm_header(32, 10) + expected_pixels(p, false));
    EXPECT_EQ(read_file(path("v.tga")), tga_header(32, 10) + expected_pixels(p, true));

    // Strong red and weak blue: the first byte is red in PPM, blue in TGA.
    planes red(4, 2, 128, 240, 40);
    ASSERT_EQ(store(red, path("r.ppm"), STORE_PPM), 0);
    ASSERT_EQ(store(red, path("r.tga"), STORE_TGA), 0);
    const std::string rp = read_file(path("r.ppm")).substr(ppm_header(4, 2).size(), 3);
    const std::string rt = read_file(path("r.tga")).substr(STORE_TGA_HEADER_SIZE, 3);
    EXPECT_EQ(rp, std::string("\xff\x4e\x00", 3));
    EXPECT_EQ(rt, std::string("\x00\x4e\xff", 3));
}

TEST_F(Snapshot, PictureSettingsReachTheFile)
{
    z->luma_floor = 16;
    z->chroma_saturation = 0;
    yuvtorgb_init(z.get());
    planes p(16, 2, 128, 250, 10);
    ASSERT_EQ(store(p, path("s.ppm"), STORE_PPM), 0);
    // (240 x 128 >> 8) + 16 = 136, and no colour at all.
    EXPECT_EQ(read_file(path("s.ppm")), ppm_header(16, 2) + std::string(16 * 2 * 3, '\x88'));
}

TEST_F(Snapshot, TheTgaHeaderCarriesTheSizeLittleEndian)
{
    planes p(720, 2, 16, 128, 128);
    ASSERT_EQ(store(p, path("w.tga"), STORE_TGA), 0);
    const std::string t = read_file(path("w.tga"));
    ASSERT_GE(t.size(), 18u);
    EXPECT_EQ(t.substr(0, 18), tga_header(720, 2));
    EXPECT_EQ(uint8_t(t[12]), 0xd0);
    EXPECT_EQ(uint8_t(t[13]), 0x02);
}

TEST_F(Snapshot, AnExistingFileOrALinkIsNeverWrittenAndTheFailureIsLogged)
{
    planes first(16, 2, 200, 128, 128), second(16, 2, 20, 128, 128);
    ASSERT_EQ(store(first, path("x.ppm"), STORE_PPM), 0);
    const std::string kept = read_file(path("x.ppm"));
    EXPECT_EQ(store(second, path("x.ppm"), STORE_PPM), EEXIST);
    EXPECT_EQ(store(second, path("x.ppm"), STORE_TGA), EEXIST);
    EXPECT_EQ(read_file(path("x.ppm")), kept);

    // A link to the existing file, and one that points nowhere: neither is followed.
    ASSERT_EQ(symlink(path("x.ppm").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    EXPECT_EQ(store(second, path("link"), STORE_PPM), EEXIST);
    EXPECT_EQ(store(second, path("dangling"), STORE_TGA), EEXIST);
    EXPECT_EQ(read_file(path("x.ppm")), kept);
    EXPECT_FALSE(exists(path("nowhere")));

    EXPECT_EQ(store(second, path("no-such-dir/x.ppm"), STORE_PPM), ENOENT);
    const std::string out =
        logged(z.get(), MSG_ERRORS | MSG_GENERAL, [&] { EXPECT_EQ(store(second, path("x.ppm"), STORE_PPM), EEXIST); });
    EXPECT_NE(out.find("Saving frame in PPM file " + path("x.ppm") + "\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Couldn't create " + path("x.ppm") + "\n: " + strerror(EEXIST) + " (status=17)\n"),
              std::string::npos)
        << out;
}

TEST_F(Snapshot, OddEmptyOrTooLargeSizesAreRefusedWithoutAFile)
{
    planes p(18, 4, 100, 128, 128);
    const struct {
        uint32_t w, h, tga;
    } cases[] = {{17, 4, STORE_PPM}, {16, 3, STORE_TGA}, {0, 4, STORE_PPM}, {16, 0, STORE_TGA}, {65536, 2, STORE_TGA}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(store_ppm_tga(z.get(), p.y.data(), p.cr.data(), p.cb.data(), path("bad").c_str(), c.h, c.w, c.tga),
                  SK_ERR_INVALID_PARAMETERS);
        EXPECT_FALSE(exists(path("bad")));
    }
}

// A file size limit makes a write stop short and then fail: the status says so and no
// partial file stays behind.
TEST_F(Snapshot, AWriteThatFailsIsReportedAndLeavesNoFile)
{
    const std::string file = path("big.ppm");
    child_result r = run_in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{10000, 10000};
        setrlimit(RLIMIT_FSIZE, &lim);
        planes p(352, 240, 128, 128, 128);
        int status = store(p, file, STORE_PPM);
        printf("status %d\n", status);
        fflush(stdout);
    });
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.out, "status " + std::to_string(EFBIG) + "\n");
    EXPECT_FALSE(exists(file));
}

TEST_F(Snapshot, FfmpegAndImageMagickReadTheFilesToTheSameRgb)
{
    planes p = planes::varied(48, 16);
    const std::string rgb = expected_pixels(p, false);
    ASSERT_EQ(store(p, path("m.ppm"), STORE_PPM), 0);
    ASSERT_EQ(store(p, path("m.tga"), STORE_TGA), 0);
    for (const char *f : {"m.ppm", "m.tga"}) {
        SCOPED_TRACE(f);
        auto ff = run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", path(f), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
        EXPECT_EQ(ff.exit_code, 0) << ff.err;
        EXPECT_TRUE(ff.out == rgb) << "ffmpeg read " << ff.out.size() << " bytes";
        auto im = run_program({"/usr/bin/convert", path(f), "-depth", "8", "rgb:-"});
        EXPECT_EQ(im.exit_code, 0) << im.err;
        EXPECT_TRUE(im.out == rgb) << "ImageMagick read " << im.out.size() << " bytes";
    }
}

// ---------------------------------------------------------------------------
// The frame on screen

class ScreenSnapshot : public FakeDisplay {
protected:
    const std::string dir = temp_subdir("screen-");
};

TEST_P(ScreenSnapshot, ThePaddedPictureOnScreenIsSavedAndNothingWithoutOne)
{
    ASSERT_EQ(disp_init(z), 0);
    dz->start_sequence(40, 20); // padded to 48 x 32
    ASSERT_EQ(disp_create_window(z), 0);
    z->display_ready = 1;
    const std::string file = dir + "/screen.ppm";
    EXPECT_EQ(store_snapshot(z, file.c_str(), STORE_PPM), -1);
    EXPECT_FALSE(exists(file));

    yuv_image *f = dz->frame(0, 0, 0);
    planes p = planes::varied(48, 32);
    memcpy(f->Y.data, p.y.data(), p.y.size());
    memcpy(f->Cr.data, p.cr.data(), p.cr.size());
    memcpy(f->Cb.data, p.cb.data(), p.cb.size());
    dither_and_display_frame(z, f, 0);
    disp_unlink_yuv_frame(z, f);
    dz->settle();
    if (z->use_display_thread)
        disp_drain(z);

    // The display is let go before the file is written.
    const std::string out =
        logged(z, MSG_GENERAL | MSG_XLIB, [&] { EXPECT_EQ(store_snapshot(z, file.c_str(), STORE_PPM), 0); });
    EXPECT_EQ(read_file(file), ppm_header(48, 32) + expected_pixels(p, false));
    // On the test's own thread (the prefix names it), the list lock is taken and let go, and
    // only then is the file written.
    std::vector<std::string> own;
    std::string thread;
    for (const std::string &line : lines_of(out))
        if (line.find("Saving frame in PPM file") != std::string::npos)
            thread = line.substr(0, line.find(']') + 1);
    ASSERT_FALSE(thread.empty()) << out;
    for (const std::string &line : lines_of(out))
        if (line.rfind(thread, 0) == 0 &&
            (line.find("Mutex 1") != std::string::npos || line.find("Saving") != std::string::npos))
            own.push_back(line.substr(thread.size()));
    if (z->use_display_thread) {
        EXPECT_EQ(own, (std::vector<std::string>{" skplay: disp: locking Mutex 1", " skplay: disp: Mutex 1 locked",
                                                 " skplay: disp: unlocking Mutex 1", " skplay: disp: Mutex 1 unlocked",
                                                 " skplay: Saving frame in PPM file " + file}))
            << out;
    }
    // The display goes on: another frame is shown.
    dz->show(50);
    EXPECT_EQ(store_snapshot(z, (dir + "/second.tga").c_str(), STORE_TGA), 0);
    EXPECT_EQ(read_file(dir + "/second.tga").substr(STORE_TGA_HEADER_SIZE, 3), std::string("\x32\x32\x32"));
}

// The front end learns that a first picture is ready when it is handed to the display: a
// snapshot at once saves it, even before the display thread has put it on screen.
TEST_P(ScreenSnapshot, AFirstPictureJustHandedToTheDisplayIsSaved)
{
    ASSERT_EQ(disp_init(z), 0);
    dz->start_sequence(32, 16);
    ASSERT_EQ(disp_create_window(z), 0);
    z->display_ready = 1;
    yuv_image *f = dz->frame(90, 128, 128);
    dither_and_display_frame(z, f, 0);
    disp_unlink_yuv_frame(z, f);
    const std::string file = dir + "/first.ppm";
    EXPECT_EQ(store_snapshot(z, file.c_str(), STORE_PPM), 0);
    EXPECT_EQ(read_file(file), ppm_header(32, 16) + std::string(32 * 16 * 3, '\x5a'));
}

INSTANTIATE_TEST_SUITE_P(Modes, ScreenSnapshot, ::testing::Bool(), display_mode_name);

} // namespace
