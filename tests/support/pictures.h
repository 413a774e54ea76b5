// Decoded pictures against ffmpeg's: its decode of a stream as I420 pictures in display order,
// and the luma PSNR and per-macroblock differences of two runs of pictures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/process.h"
#include "support/temp_files.h"

// A program found through PATH.
inline std::string tool(const std::string &name)
{
    std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return name;
}

inline run_options slow()
{
    run_options o;
    o.timeout_seconds = 60;
    return o;
}

// ffmpeg's pictures in display order, I420; only the I pictures when asked.
inline std::vector<uint8_t> ffmpeg_pictures(const std::string &stream, bool only_i)
{
    std::string out = temp_dir() + "/ffmpeg_pictures_" + std::to_string(getpid()) + ".yuv";
    std::vector<std::string> args = {tool("ffmpeg"), "-nostdin", "-loglevel", "error", "-y", "-threads", "1", "-i", stream};
    if (only_i) {
        args.push_back("-vf");
        args.push_back("select=eq(pict_type\\,I)");
    }
    for (const char *a : {"-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p"})
        args.push_back(a);
    args.push_back(out);
    run_result r = run_program(args, slow());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::ifstream f(out, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    unlink(out.c_str());
    return bytes;
}

// The picture types in display order as ffprobe reads them: a letter per picture.
inline std::string ffprobe_types(const std::string &stream)
{
    run_result r = run_program(
        {tool("ffprobe"), "-v", "error", "-show_entries", "frame=pict_type", "-of", "csv=p=0", stream}, slow());
    EXPECT_EQ(r.exit_code, 0);
    std::string types;
    for (char c : r.out)
        if (c == 'I' || c == 'P' || c == 'B')
            types += c;
    return types;
}

struct picture_stats {
    double min_psnr = 1e9;         // luma
    double mean_psnr = 0;          // luma, over the pictures
    double worst_luma_mad = 0;     // 16 x 16 luma of each macroblock
    double worst_chroma_mad = 0;   // 8 x 8 chroma blocks of each macroblock
    double worst_b_luma_mad = 0;   // the same two in B pictures, when the picture types are known
    double worst_b_chroma_mad = 0;
};

// Worst mean absolute difference over the blocks of size n of one plane.
inline double worst_block_mad(const uint8_t *a, const uint8_t *b, uint32_t w, uint32_t h, uint32_t n)
{
    double worst = 0;
    for (uint32_t by = 0; by < h; by += n)
        for (uint32_t bx = 0; bx < w; bx += n) {
            double d = 0;
            int count = 0;
            for (uint32_t y = by; y < std::min(h, by + n); y++)
                for (uint32_t x = bx; x < std::min(w, bx + n); x++, count++)
                    d += std::abs(a[y * w + x] - b[y * w + x]);
            worst = std::max(worst, d / count);
        }
    return worst;
}

// Luma PSNR of each picture and the mean absolute difference of each macroblock's blocks.
inline picture_stats compare(const std::vector<uint8_t> &ours, const std::vector<uint8_t> &theirs, uint32_t w,
                             uint32_t h, size_t pictures, const std::string &types = {})
{
    picture_stats s;
    uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    size_t luma = size_t(w) * h, size = luma + 2 * size_t(cw) * ch;
    for (size_t p = 0; p < pictures; p++) {
        const uint8_t *a = ours.data() + p * size, *b = theirs.data() + p * size;
        double sum = 0;
        for (size_t i = 0; i < luma; i++)
            sum += double(a[i] - b[i]) * (a[i] - b[i]);
        double mse = sum / double(luma);
        double psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
        s.min_psnr = std::min(s.min_psnr, psnr);
        s.mean_psnr += psnr / double(pictures);
        bool b_picture = p < types.size() && types[p] == 'B';
        double &luma_worst = b_picture ? s.worst_b_luma_mad : s.worst_luma_mad;
        luma_worst = std::max(luma_worst, worst_block_mad(a, b, w, h, 16));
        for (int plane = 0; plane < 2; plane++) {
            size_t at = luma + size_t(plane) * cw * ch;
            double &worst = b_picture ? s.worst_b_chroma_mad : s.worst_chroma_mad;
            worst = std::max(worst, worst_block_mad(a + at, b + at, cw, ch, 8));
        }
    }
    return s;
}

// Bytes of one I420 picture.
inline size_t picture_size(uint32_t w, uint32_t h)
{
    return size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2);
}

// The transform keeps half the pixel scale and truncates toward zero, so every intra pixel is
// even and on average 0.7 below the standard's; that alone costs about 6 dB against ffmpeg's
// exact decode, which puts the pictures at 44.8 to 46.3 dB.
constexpr double PSNR_FLOOR = 44.5;
// A macroblock in the wrong place differs by tens.
constexpr double LUMA_MAD_BOUND = 4.0, CHROMA_MAD_BOUND = 6.0;
// A predicted picture carries the transform's shortfall of the pictures it is predicted from
// and adds its own and that of the prediction's averages (whose truncations and word rules
// are specified): the pictures lie at 40 to 45.5 dB.
constexpr double PREDICTED_PSNR_FLOOR = 38.0, PREDICTED_MEAN_FLOOR = 42.0;
// B pictures take their chroma from whole chroma samples (the half-pel is dropped), half a
// sample away from the standard's on sharp chroma edges; blocks assembled from the IDCT cache
// carry between the samples of a word.
constexpr double B_LUMA_MAD_BOUND = 6.0, B_CHROMA_MAD_BOUND = 32.0;
