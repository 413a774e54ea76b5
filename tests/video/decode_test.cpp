// Decoding the fixture streams made by ffmpeg: pictures against ffmpeg's own decode, headers
// against ffmpeg's header trace, chunk sizes, and corrupt streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <unistd.h>

#include "harness.h"
#include "support/process.h"

namespace {

const std::string Fixtures = SK_FIXTURE_DIR;

std::string fixture(const std::string &name)
{
    return Fixtures + "/" + name;
}

// A program found through PATH.
std::string tool(const std::string &name)
{
    std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return name;
}

run_options slow()
{
    run_options o;
    o.timeout_seconds = 60;
    return o;
}

struct temp_file {
    std::string path;
    explicit temp_file(const std::string &tag)
        : path(testing::TempDir() + "/video_decode_" + tag + "_" + std::to_string(getpid()) + ".yuv")
    {
    }
    ~temp_file() { unlink(path.c_str()); }
};

// ffmpeg's pictures in display order, I420; only the I pictures when asked.
std::vector<uint8_t> ffmpeg_pictures(const std::string &stream, bool only_i)
{
    temp_file out("ref");
    std::vector<std::string> args = {tool("ffmpeg"), "-nostdin", "-loglevel", "error", "-y", "-threads", "1", "-i", stream};
    if (only_i) {
        args.push_back("-vf");
        args.push_back("select=eq(pict_type\\,I)");
    }
    for (const char *a : {"-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p"})
        args.push_back(a);
    args.push_back(out.path);
    run_result r = run_program(args, slow());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(out.path);
}

struct picture_stats {
    double min_psnr = 1e9;        // luma
    double worst_luma_mad = 0;    // 16 x 16 luma of each macroblock
    double worst_chroma_mad = 0;  // 8 x 8 chroma blocks of each macroblock
};

// Worst mean absolute difference over the blocks of size n of one plane.
double worst_block_mad(const uint8_t *a, const uint8_t *b, uint32_t w, uint32_t h, uint32_t n)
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
picture_stats compare(const std::vector<uint8_t> &ours, const std::vector<uint8_t> &theirs, uint32_t w,
                      uint32_t h, size_t pictures)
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
        s.min_psnr = std::min(s.min_psnr, mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
        s.worst_luma_mad = std::max(s.worst_luma_mad, worst_block_mad(a, b, w, h, 16));
        for (int plane = 0; plane < 2; plane++) {
            size_t at = luma + size_t(plane) * cw * ch;
            s.worst_chroma_mad = std::max(s.worst_chroma_mad, worst_block_mad(a + at, b + at, cw, ch, 8));
        }
    }
    return s;
}

struct stream_case {
    const char *name;
    uint32_t w, h;
    bool predicted; // has P and B pictures: only its I pictures are compared
};

const stream_case Streams[] = {
    {"video_i_q1.m1v", 176, 144, false},      {"video_i_q4.m1v", 176, 144, false},
    {"video_i_q31.m1v", 176, 144, false},     {"video_i_matrix.m1v", 176, 144, false},
    {"video_i_360x270.m1v", 360, 270, false}, {"video_i_200x150.m1v", 200, 150, false},
    {"video_i_slices.m1v", 176, 144, false},  {"video_ipb.m1v", 176, 144, true},
    {"video_ipb_200x150.m1v", 200, 150, true},
};

// The transform keeps half the pixel scale and truncates toward zero, so every intra pixel is
// even and on average 0.7 below the standard's; that alone costs about 6 dB against ffmpeg's
// exact decode, which puts the pictures at 44.8 to 46.3 dB.
constexpr double PSNR_FLOOR = 44.5;
// A macroblock in the wrong place differs by tens.
constexpr double LUMA_MAD_BOUND = 4.0, CHROMA_MAD_BOUND = 6.0;

TEST(FramesTool, IPicturesMatchFfmpegsDecode)
{
    for (const stream_case &c : Streams) {
        SCOPED_TRACE(c.name);
        temp_file out("ours");
        run_result r = run_program({build_program("skframes"), "-s3", fixture(c.name), out.path});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<uint8_t> ours = read_file(out.path), theirs = ffmpeg_pictures(fixture(c.name), c.predicted);
        size_t size = size_t(c.w) * c.h + 2 * size_t((c.w + 1) / 2) * ((c.h + 1) / 2);
        ASSERT_EQ(ours.size() % size, 0u);
        size_t pictures = ours.size() / size;
        EXPECT_EQ(ours.size(), theirs.size());
        EXPECT_GE(pictures, 3u);
        EXPECT_EQ(r.err, "skframes: " + std::to_string(c.w) + "x" + std::to_string(c.h) + ", " +
                             std::to_string(pictures) + " pictures\n");
        picture_stats s = compare(ours, theirs, c.w, c.h, std::min(ours.size(), theirs.size()) / size);
        EXPECT_GE(s.min_psnr, PSNR_FLOOR);
        EXPECT_LE(s.worst_luma_mad, LUMA_MAD_BOUND);
        EXPECT_LE(s.worst_chroma_mad, CHROMA_MAD_BOUND);
        printf("%-24s %zu pictures, luma PSNR >= %.2f dB, worst macroblock MAD luma %.2f, chroma %.2f\n", c.name,
               pictures, s.min_psnr, s.worst_luma_mad, s.worst_chroma_mad);
    }
}

TEST(FramesTool, WritesToStandardOutput)
{
    run_result r = run_program({build_program("skframes"), fixture("video_i_q31.m1v"), "-"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.size(), 5u * 176 * 144 * 3 / 2);
    EXPECT_EQ(r.err, "skframes: 176x144, 5 pictures\n");
}

TEST(FramesTool, RefusesAnInputItCannotOpen)
{
    run_result r = run_program({build_program("skframes"), fixture("no_such_stream.m1v"), "-"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("skframes: cannot open input stream: "), std::string::npos) << r.err;
}

// An exact transform in floating point, rounding to the nearest half-scale value: what the
// same coefficients give without the built-in transform's four-bit constants and truncation.
int8_t *exact_transform(int16_t *c, int8_t *out)
{
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            double sum = 0;
            for (int v = 0; v < 8; v++)
                for (int u = 0; u < 8; u++) {
                    double cu = u ? 1 : std::sqrt(0.5), cv = v ? 1 : std::sqrt(0.5);
                    sum += cu * cv * c[8 * v + u] * std::cos((2 * x + 1) * u * M_PI / 16) *
                           std::cos((2 * y + 1) * v * M_PI / 16);
                }
            long o = std::lround(sum / 4);
            out[8 * y + x] = int8_t(o < -128 ? -128 : o > 127 ? 127 : o);
        }
    return out;
}
int8_t *exact_sparse(void *, int16_t *c, int8_t *out, uint32_t) { return exact_transform(c, out); }
int8_t *exact_full(void *, int16_t *c, int8_t *out) { return exact_transform(c, out); }

TEST(FramesTool, TheShortfallAgainstFfmpegComesFromTheTransformArithmetic)
{
    // The same stream through the same parser and dequantisation, transformed exactly: the
    // pictures come within the evenness of intra pixels of ffmpeg's.
    const stream_case &c = Streams[5];
    std::vector<uint8_t> theirs = ffmpeg_pictures(fixture(c.name), false);
    for (bool exact : {false, true}) {
        test_decoder d(read_file(fixture(c.name)), 4096, 3, 0);
        if (exact) {
            d.z->idct_routines.transform = exact_sparse;
            d.z->idct_routines.transform_full = exact_full;
            d.z->idct_routines.transform_dc = exact_full;
        }
        decoder_run r = d.run();
        std::vector<uint8_t> ours;
        for (const auto &p : r.shown)
            ours.insert(ours.end(), p.begin(), p.end());
        ASSERT_EQ(ours.size(), theirs.size());
        picture_stats s = compare(ours, theirs, c.w, c.h, r.shown.size());
        printf("%s transform: luma PSNR >= %.2f dB\n", exact ? "exact" : "built-in", s.min_psnr);
        if (exact)
            EXPECT_GE(s.min_psnr, 49.0);
        else
            EXPECT_LT(s.min_psnr, 46.0);
    }
}

// Picture headers as ffmpeg's header trace reads them: type, temporal reference, f_codes.
struct header {
    uint32_t type, temporal_reference, forward_f_code, backward_f_code;
    bool operator==(const header &) const = default;
};

std::ostream &operator<<(std::ostream &o, const header &h)
{
    return o << "{type " << h.type << " tr " << h.temporal_reference << " f " << h.forward_f_code << "/"
             << h.backward_f_code << "}";
}

std::vector<header> traced_headers(const std::string &stream)
{
    run_result r = run_program({tool("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "trace", "-c:v", "mpeg2video",
                                "-i", stream, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
                               slow());
    EXPECT_EQ(r.exit_code, 0);
    // Lines "[trace_headers @ ...] <bit> <name> <bits> = <value>".
    std::vector<header> out;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        size_t tag = line.find("] ");
        if (line.rfind("[trace_headers", 0) != 0 || tag == std::string::npos)
            continue;
        std::istringstream words(line.substr(tag + 2));
        std::string bit, name, bits, equals;
        uint32_t v = 0;
        if (!(words >> bit >> name >> bits >> equals >> v) || equals != "=")
            continue;
        if (name == "temporal_reference")
            out.push_back({0, v, 0, 0});
        else if (out.empty())
            continue;
        else if (name == "picture_coding_type")
            out.back().type = v - 1;
        else if (name == "forward_f_code")
            out.back().forward_f_code = v;
        else if (name == "backward_f_code")
            out.back().backward_f_code = v;
    }
    return out;
}

TEST(Headers, PictureTypesReferencesAndFCodesMatchFfmpegsTrace)
{
    for (const char *name : {"video_ipb.m1v", "video_ipb_200x150.m1v", "video_i_slices.m1v"}) {
        SCOPED_TRACE(name);
        std::vector<header> expected = traced_headers(fixture(name));
        decoder_run r = decode_bytes(read_file(fixture(name)));
        std::vector<header> ours;
        for (const picture_info &p : r.headers)
            ours.push_back({p.type, p.temporal_reference, p.forward_f_code_h, p.backward_f_code_h});
        ASSERT_GT(expected.size(), 4u);
        EXPECT_EQ(ours, expected);
        EXPECT_TRUE(r.faults.empty());
    }
}

TEST(StartCodeSearch, ChunkSizesOneTwoThreeAndAPageGiveIdenticalDecodes)
{
    for (const char *name : {"video_ipb.m1v", "video_i_slices.m1v"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes = read_file(fixture(name));
        decoder_run page = decode_bytes(bytes, 4096, 3);
        ASSERT_TRUE(page.ended);
        ASSERT_FALSE(page.shown.empty());
        for (size_t chunk : {1, 2, 3}) {
            decoder_run r = decode_bytes(bytes, chunk, 3);
            EXPECT_EQ(r.codes, page.codes) << chunk;
            EXPECT_EQ(r.headers.size(), page.headers.size()) << chunk;
            EXPECT_TRUE(r.shown == page.shown) << chunk;
        }
    }
}

// A corrupt copy: seeded byte flips, a truncation, or a zeroed run.
std::vector<uint8_t> corrupt(std::vector<uint8_t> bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> at(0, bytes.size() - 1);
    switch (seed % 3) {
    case 0:
        for (int i = 0; i < 1 + int(seed % 40); i++)
            bytes[at(rng)] ^= uint8_t(1u << (rng() % 8));
        break;
    case 1: bytes.resize(at(rng)); break;
    default: {
        size_t from = at(rng), n = std::min(bytes.size() - from, size_t(1 + rng() % 600));
        std::fill(bytes.begin() + long(from), bytes.begin() + long(from + n), 0);
    }
    }
    return bytes;
}

TEST(CorruptStreams, DecodeToTheEndWithoutCrashOrHang)
{
    int faults = 0;
    for (const char *name : {"video_i_q4.m1v", "video_ipb.m1v", "video_i_200x150.m1v"}) {
        std::vector<uint8_t> bytes = read_file(fixture(name));
        for (unsigned seed = 1; seed <= 40; seed++) {
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
            test_decoder d(corrupt(bytes, seed), 4096, 1, 0);
            decoder_run r = d.run(50000);
            EXPECT_TRUE(r.ended);
            faults += int(r.faults.size());
        }
    }
    EXPECT_GT(faults, 0);
}

} // namespace
