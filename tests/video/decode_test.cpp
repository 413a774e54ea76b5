// Decoding the fixture streams made by ffmpeg: pictures against ffmpeg's own decode, headers
// against ffmpeg's header trace, chunk sizes, and corrupt streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <tuple>
#include <unistd.h>

#include "harness.h"
#include "runtime/yuv.h"
#include "skplay/state_api.h"
#include "support/corrupt.h"
#include "support/kernels.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/stream_writer.h"
#include "support/temp_files.h"
#include "video/fault.h"
#include "video/invquant.h"

namespace {

const std::string Fixtures = SK_FIXTURE_DIR;

std::string fixture(const std::string &name)
{
    return Fixtures + "/" + name;
}

struct temp_file {
    std::string path;
    explicit temp_file(const std::string &tag)
        : path(testing::TempDir() + "/video_decode_" + tag + "_" + std::to_string(getpid()) + ".yuv")
    {
    }
    ~temp_file() { unlink(path.c_str()); }
};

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

TEST(FramesTool, IPicturesMatchFfmpegsDecode)
{
    for (const stream_case &c : Streams) {
        SCOPED_TRACE(c.name);
        temp_file out("ours");
        run_result r = run_program({build_program("skframes"), "-s3", fixture(c.name), out.path});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<uint8_t> ours = read_file(out.path), theirs = ffmpeg_pictures(fixture(c.name), c.predicted);
        size_t size = picture_size(c.w, c.h);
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

// The video of a systems stream gives exactly the pictures of the same video as an elementary
// stream: from three muxers, in input buffers of a few bytes, and from a pipe.
TEST(FramesTool, ASystemsStreamGivesThePicturesOfItsVideoStream)
{
    run_result ref = run_program({build_program("skframes"), fixture("video_ipb.m1v"), "-"});
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    ASSERT_EQ(ref.err, "skframes: 176x144, 25 pictures\n");
    struct way {
        std::vector<std::string> argv_tail, env;
    };
    for (const char *muxer : {"ffmpeg", "vcd", "mplex"}) {
        std::string path = fixture(std::string("sys_") + muxer + ".mpg");
        const way ways[] = {
            {{path, "-"}, {}},
            {{path, "-"}, {"SKPLAY_SYS_READ_CHUNK_SIZE=13", "SKPLAY_SOCKET_UDP_MAX_SIZE=1"}},
            {{"-", "-"}, {}},
        };
        for (const way &w : ways) {
            SCOPED_TRACE(std::string(muxer) + " " + w.argv_tail[0] + (w.env.empty() ? "" : " " + w.env[0]));
            run_options o = slow();
            o.env = w.env;
            std::vector<std::string> argv = {build_program("skframes"), w.argv_tail[0], w.argv_tail[1]};
            if (w.argv_tail[0] == "-")
                argv = {"/bin/sh", "-c", "exec \"$0\" - - < \"$1\"", build_program("skframes"), path};
            run_result r = run_program(argv, o);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, ref.err);
            EXPECT_TRUE(r.out == ref.out) << "the pictures differ from the elementary stream's";
        }
    }
}

// SKPLAY_PARSING_CONTROL: systems only parses a systems stream from its first byte, and finds
// no video in an elementary stream; video only passes a systems stream's start codes over.
TEST(FramesTool, TheParsingControlChoosesHowTheInputIsParsed)
{
    run_result ref = run_program({build_program("skframes"), fixture("video_ipb.m1v"), "-"});
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    const struct {
        const char *control, *stream, *err;
        bool same_pictures;
        int exit_code;
    } cases[] = {
        {"2", "sys_ffmpeg.mpg", "skframes: 176x144, 25 pictures\n", true, 0},
        {"2", "video_ipb.m1v", "skframes: no picture found in ", false, 1},
        {"1", "sys_ffmpeg.mpg", "found systems start-code 0xba (ignored)", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.control) + " " + c.stream);
        run_options o = slow();
        o.env = {std::string("SKPLAY_PARSING_CONTROL=") + c.control};
        run_result r = run_program({build_program("skframes"), "-w2", fixture(c.stream), "-"}, o);
        ASSERT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out == ref.out, c.same_pictures);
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

TEST(FramesTool, AStreamWithoutAPictureOrAReadErrorEndsWithStatusOne)
{
    for (auto [name, bytes] : {std::pair<const char *, std::string>{"empty", ""},
                               {"garbage", std::string(5000, '\x5a')},
                               {"no slices", std::string("\x00\x00\x01\xb3\x01\x00\x10\x13\xff\xff\xe0\x18"
                                                         "\x00\x00\x01\xb8\x00\x08\x00\x40"
                                                         "\x00\x00\x01\x00\x00\x0f\xff\xf8",
                                                         28)}}) {
        SCOPED_TRACE(name);
        const std::string path = write_file("nothing.m1v", std::string_view(bytes));
        run_result r = run_program({build_program("skframes"), path, "-"}, slow());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("skframes: no picture found in " + path + "\n"), std::string::npos) << r.err;
    }
    // Reading the tool's own memory from address 0 fails.
    run_result r = run_program({build_program("skframes"), "/proc/self/mem", "-"}, slow());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("skplay: error: input: read error on stream \"/proc/self/mem\": Input/output error "
                         "(status=5)\n"),
              std::string::npos)
        << r.err;
}

// A new picture size starts a new run: each picture is written at the size it was decoded at,
// none is lost at the change, and each run is reported with its size.
TEST(FramesTool, EachRunOfPicturesIsWrittenAtItsOwnSize)
{
    for (bool last_run : {true, false}) {
        SCOPED_TRACE(last_run ? "pictures of the new size follow" : "the new header ends the stream");
        stream_writer w;
        w.sequence(32, 32);
        w.gop();
        for (uint32_t i = 0; i < 3; i++)
            w.gray_picture(i, 2, 2);
        w.sequence(48, 16);
        if (last_run) {
            w.gop();
            for (uint32_t i = 0; i < 2; i++)
                w.gray_picture(i, 3, 1);
        }
        w.end();
        w.align();
        run_result r = run_program({build_program("skframes"), write_file("sizes.m1v", w.bytes), "-"}, slow());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, last_run ? "skframes: 32x32, 3 pictures\nskframes: 48x16, 2 pictures\n"
                                  : "skframes: 32x32, 3 pictures\n");
        EXPECT_EQ(r.out.size(), 3 * picture_size(32, 32) + (last_run ? 2 * picture_size(48, 16) : 0));
    }
}

// A stream through a pipe that trickles in pieces, read into the smallest buffer that works
// (two read chunks), decodes as the file does; one chunk is refused at start.
TEST(FramesTool, ATrickleThroughTheSmallestBufferDecodesAsTheFileDoes)
{
    const std::string stream = fixture("video_ipb.m1v");
    run_result whole = run_program({build_program("skframes"), stream, "-"}, slow());
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    const std::vector<uint8_t> bytes = read_file(stream);
    run_options o = slow();
    o.env = {"SKPLAY_SYS_BUFFER_SIZE=8192"};
    run_result trickled =
        run_reading_pipe({build_program("skframes"), "fd:PIPE", "-"}, std::string(bytes.begin(), bytes.end()), o);
    EXPECT_EQ(trickled.exit_code, 0) << trickled.err;
    EXPECT_EQ(trickled.err, whole.err);
    EXPECT_TRUE(trickled.out == whole.out);

    o.env = {"SKPLAY_SYS_BUFFER_SIZE=4096"};
    run_result refused = run_program({build_program("skframes"), stream, "-"}, o);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("fatal: input: illegal systems buffer size: 4096 bytes, less than two read chunks of "
                               "4096 bytes (env variable SKPLAY_SYS_BUFFER_SIZE)"),
              std::string::npos)
        << refused.err;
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

// ---------------------------------------------------------------------------
// Streams with P and B pictures: every picture

struct predicted_case {
    const char *name;
    uint32_t w, h;
};

const predicted_case Predicted[] = {
    {"video_ipb.m1v", 176, 144},        {"video_ipb_200x150.m1v", 200, 150}, {"video_ipb_closed.m1v", 176, 144},
    {"video_ipb_motion.m1v", 176, 144}, {"video_ipb_qp_rd.m1v", 176, 144},   {"video_ipb_matrix.m1v", 176, 144},
    {"video_ipb_232x136.m1v", 232, 136}, {"video_ipb_slices.m1v", 176, 144},
};

TEST(FramesTool, EveryPictureOfPAndBStreamsMatchesFfmpegsDecode)
{
    for (const predicted_case &c : Predicted) {
        std::vector<uint8_t> theirs = ffmpeg_pictures(fixture(c.name), false);
        std::string types = ffprobe_types(fixture(c.name));
        size_t size = picture_size(c.w, c.h);
        // The frame tool plays the stream: B pictures go through the IDCT cache (mode 1, the
        // default); the motion stream also with the straight parser only and with the cache always.
        std::vector<const char *> modes = {"1"};
        if (std::string(c.name) == "video_ipb_motion.m1v")
            modes = {"1", "0", "2"};
        for (const char *mode : modes) {
            SCOPED_TRACE(std::string(c.name) + " SKPLAY_CACHED_IDCT_MODE=" + mode);
            temp_file out("ipb");
            run_options o = slow();
            o.env = {std::string("SKPLAY_CACHED_IDCT_MODE=") + mode};
            run_result r = run_program({build_program("skframes"), fixture(c.name), out.path}, o);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            std::vector<uint8_t> ours = read_file(out.path);
            ASSERT_EQ(ours.size(), theirs.size());
            ASSERT_EQ(ours.size() % size, 0u);
            size_t pictures = ours.size() / size;
            EXPECT_EQ(pictures, 25u);
            ASSERT_EQ(types.size(), pictures);
            picture_stats s = compare(ours, theirs, c.w, c.h, pictures, types);
            EXPECT_GE(s.min_psnr, PREDICTED_PSNR_FLOOR);
            EXPECT_GE(s.mean_psnr, PREDICTED_MEAN_FLOOR);
            EXPECT_LE(s.worst_luma_mad, LUMA_MAD_BOUND);
            EXPECT_LE(s.worst_chroma_mad, CHROMA_MAD_BOUND);
            EXPECT_LE(s.worst_b_luma_mad, B_LUMA_MAD_BOUND);
            EXPECT_LE(s.worst_b_chroma_mad, B_CHROMA_MAD_BOUND);
            printf("%-24s mode %s: %zu pictures, luma PSNR >= %.2f dB, mean %.2f dB, worst macroblock MAD luma "
                   "%.2f, chroma %.2f, in B pictures %.2f, %.2f\n",
                   c.name, mode, pictures, s.min_psnr, s.mean_psnr, s.worst_luma_mad, s.worst_chroma_mad,
                   s.worst_b_luma_mad, s.worst_b_chroma_mad);
        }
    }
}

// Display order of pictures in coding order: a B picture is shown at once, a reference
// picture when the next reference arrives, the last at the end.
std::vector<size_t> display_order(const std::vector<picture_info> &coded)
{
    std::vector<size_t> order;
    long held = -1;
    for (size_t i = 0; i < coded.size(); i++) {
        if (coded[i].type == 2) {
            order.push_back(i);
            continue;
        }
        if (held >= 0)
            order.push_back(size_t(held));
        held = long(i);
    }
    if (held >= 0)
        order.push_back(size_t(held));
    return order;
}

// The same prediction rules with the rounding of ISO/IEC 11172-2: (a + b + 1) >> 1 and
// (a + b + c + d + 2) >> 2 for half-pels, chroma half-pels in B pictures too, the rounded mean of
// the two references, and the residual added with a clamp.
int iso_sample(const yuv_plane &p, int x, int y, int hx, int hy)
{
    auto at = [&](int dx, int dy) { return int(p.data[size_t(y + dy) * p.width + size_t(x + dx)]); };
    if (hx && hy)
        return (at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1) + 2) >> 2;
    if (hx || hy)
        return (at(0, 0) + at(hx, hy) + 1) >> 1;
    return at(0, 0);
}

// The exact transform's outputs at full scale, per block, for the standard's residual addition;
// non-intra coefficients come at full scale too (see below), intra ones at half scale.
int Full_scale_residual[6][64];

int8_t *exact_full_scale(Z *z, int16_t *c, int8_t *out)
{
    static double basis[8][8]; // basis[x][u]
    if (basis[0][0] == 0)
        for (int x = 0; x < 8; x++)
            for (int u = 0; u < 8; u++)
                basis[x][u] = (u ? 1 : std::sqrt(0.5)) * std::cos((2 * x + 1) * u * M_PI / 16);
    double rows[8][8]; // rows[v][x]: each row transformed
    for (int v = 0; v < 8; v++)
        for (int x = 0; x < 8; x++) {
            double sum = 0;
            for (int u = 0; u < 8; u++)
                sum += basis[x][u] * c[8 * v + u];
            rows[v][x] = sum;
        }
    size_t b = size_t(out - z->idct_output[0]) / 64;
    bool intra = z->mb_flags[MB_INTRA];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            double sum = 0;
            for (int v = 0; v < 8; v++)
                sum += basis[y][v] * rows[v][x];
            long half = std::lround(sum / 4);
            out[8 * y + x] = int8_t(half < -128 ? -128 : half > 127 ? 127 : half);
            if (b < 6)
                Full_scale_residual[b][8 * y + x] = int(std::lround(sum / (intra ? 2 : 4)));
        }
    return out;
}
int8_t *exact_full_scale_sparse(void *, int16_t *c, int8_t *out, uint32_t) { return exact_full_scale(My_z, c, out); }
int8_t *exact_full_scale_full(void *, int16_t *c, int8_t *out) { return exact_full_scale(My_z, c, out); }

// The non-intra dequantisation table at the standard's full scale: the factor doubled, the
// values of levels 1 and 2 made odd at full scale.
void full_scale_non_intra_table(Z *z)
{
    for (uint32_t q = 1; q <= 31; q++)
        for (int k = 0; k < 64; k++) {
            uint16_t *v = z->scaled_matrices[1][q][k];
            v[0] = uint16_t(2 * z->non_intra_matrix[k] * 2 * q);
            for (int level = 1; level <= 2; level++) {
                int value = ((2 * level + 1) * v[0]) >> 6;
                v[level] = uint16_t(value != 0 && value % 2 == 0 ? value - 1 : value);
            }
        }
    init_level_values(z, 1);
}

void iso_predict(Z *z, bool forward, bool backward)
{
    yuv_image *refs[2] = {z->fwd_frame, z->bwd_frame};
    bool used[2] = {forward, backward};
    for (int b = 0; b < 6; b++) {
        const block_layout_entry &l = z->block_layout[b];
        auto plane = [&](yuv_image *f) -> yuv_plane & { return l.plane == 0 ? f->Y : l.plane == 1 ? f->Cb : f->Cr; };
        int x0 = int(l.column + (l.halve_x ? z->mb_col_pixel / 2 : z->mb_col_pixel));
        int y0 = int(l.row + (l.halve_y ? z->mb_row_pixel / 2 : z->mb_row_pixel));
        yuv_plane &d = plane(z->cur_frame);
        bool coded = z->coded_block_pattern & (0x20u >> b);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                int sum = 0, n = 0;
                for (int dir = 0; dir < 2; dir++) {
                    if (!used[dir])
                        continue;
                    int v = z->motion_vector[dir][0], h = z->motion_vector[dir][1];
                    if (l.plane != 0)
                        v /= 2, h /= 2;
                    sum += iso_sample(plane(refs[dir]), x0 + x + (h >> 1), y0 + y + (v >> 1), h & 1, v & 1);
                    n++;
                }
                int p = n == 2 ? (sum + 1) >> 1 : sum;
                if (coded)
                    p = std::clamp(p + Full_scale_residual[b][8 * y + x], 0, 255);
                d.data[size_t(y0 + y) * d.width + size_t(x0 + x)] = uint8_t(p);
            }
    }
}
void iso_predicted(Z *z, int) { iso_predict(z, true, false); }
void iso_b_predicted(Z *z, int d) { iso_predict(z, d == 0, d == 1); }
void iso_interpolated(Z *z) { iso_predict(z, true, true); }

// The fast kernels reproduce the plain ones: fixture streams decode to the same bytes with each
// faster set the machine has as with the plain kernels. Dense blocks with large coefficients at
// a fine quantiser, through the IDCT cache and without it; half-pel motion.
struct kernel_run {
    const char *name, *stream, *cache;
};
constexpr kernel_run Kernel_runs[] = {
    {"grain_cached", "video_grain.m1v", "1"},
    {"grain", "video_grain.m1v", "0"},
    {"motion", "video_ipb_motion.m1v", "1"},
};

// Shown in test names and failures by its name.
void PrintTo(const kernel_run &r, std::ostream *os)
{
    *os << r.name;
}

class FramesToolKernels : public testing::TestWithParam<std::tuple<kernel_run, std::string>> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FramesToolKernels);

TEST_P(FramesToolKernels, GiveThePlainKernelsPictures)
{
    const auto &[run, kernels] = GetParam();
    auto decode = [&](const std::string &choice) {
        temp_file out("kernels_" + choice);
        run_options o = slow();
        o.env = {"SKPLAY_KERNELS=" + choice, std::string("SKPLAY_CACHED_IDCT_MODE=") + run.cache};
        run_result r = run_program({build_program("skframes"), fixture(run.stream), out.path}, o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return read_file(out.path);
    };
    std::vector<uint8_t> plain = decode("plain");
    ASSERT_FALSE(plain.empty()) << run.stream;
    EXPECT_TRUE(decode(kernels) == plain) << run.stream << ", SKPLAY_CACHED_IDCT_MODE=" << run.cache;
}

INSTANTIATE_TEST_SUITE_P(Streams, FramesToolKernels,
                         testing::Combine(testing::ValuesIn(Kernel_runs), testing::ValuesIn(fast_kernel_choices())),
                         [](const testing::TestParamInfo<std::tuple<kernel_run, std::string>> &i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param);
                         });

TEST(FramesTool, TheShortfallOfPredictedPicturesComesFromTheSpecifiedArithmetic)
{
    // The same stream through the same parsers, vectors and macroblock types, with the
    // standard's full-scale non-intra dequantisation, an exact transform and the standard's
    // rounding in place of the specified half-scale arithmetic: every picture comes within the
    // evenness of intra pixels of ffmpeg's, so everything else is placed as ffmpeg places it.
    const char *name = "video_ipb_motion.m1v";
    std::vector<uint8_t> theirs = ffmpeg_pictures(fixture(name), false);
    for (bool exact : {false, true}) {
        test_decoder d(read_file(fixture(name)), 4096, 1, 0);
        if (exact) {
            d.z->cached_idct_mode = 0;
            d.z->idct_routines.transform = exact_full_scale_sparse;
            d.z->idct_routines.transform_full = exact_full_scale_full;
            d.z->idct_routines.transform_dc = exact_full_scale_full;
            d.z->prediction_routines = {iso_predicted, iso_b_predicted, iso_interpolated};
            ASSERT_EQ(d.turn(), 0xb3); // the sequence header builds the tables; its repeats keep them
            full_scale_non_intra_table(d.z);
        }
        decoder_run r = d.run();
        std::vector<uint8_t> ours;
        for (const auto &p : r.shown)
            ours.insert(ours.end(), p.begin(), p.end());
        ASSERT_EQ(ours.size(), theirs.size());
        std::string types;
        for (const picture_info &i : r.shown_info)
            types += "IPB"[i.type];
        picture_stats s = compare(ours, theirs, 176, 144, r.shown.size(), types);
        printf("%s: luma PSNR >= %.2f dB, mean %.2f dB, worst macroblock MAD luma %.2f, chroma %.2f, in B pictures "
               "%.2f, %.2f\n",
               exact ? "standard dequantisation, exact transform, standard rounding" : "built-in", s.min_psnr,
               s.mean_psnr, s.worst_luma_mad, s.worst_chroma_mad, s.worst_b_luma_mad, s.worst_b_chroma_mad);
        if (exact) {
            // With the standard's arithmetic B-picture chroma keeps to the bound of the others.
            EXPECT_GE(s.min_psnr, 49.5);
            EXPECT_LE(s.worst_luma_mad, LUMA_MAD_BOUND);
            EXPECT_LE(s.worst_chroma_mad, CHROMA_MAD_BOUND);
            EXPECT_LE(s.worst_b_luma_mad, LUMA_MAD_BOUND);
            EXPECT_LE(s.worst_b_chroma_mad, CHROMA_MAD_BOUND);
        } else {
            EXPECT_LT(s.min_psnr, 42.0);
            EXPECT_GT(s.worst_b_chroma_mad, CHROMA_MAD_BOUND);
        }
    }
}

// ---------------------------------------------------------------------------
// Macroblock kinds against ffmpeg's: i intra, > forward, < backward, X both, S skipped

struct kind_recorder {
    prediction_ops real;
    std::map<uint32_t, std::string> pictures; // by picture header count
} Kinds;

void note_kind(Z *z, char kind)
{
    uint32_t n = z->picture_type_count[0] + z->picture_type_count[1] + z->picture_type_count[2];
    std::string &k = Kinds.pictures[n];
    if (k.empty())
        k.assign(z->mb_count, 'i');
    k.at(size_t(z->mb_addr)) = z->mb_address_increment > 1 ? 'S' : kind;
}
void kind_predicted(Z *z, int d)
{
    note_kind(z, '>');
    Kinds.real.predicted(z, d);
}
void kind_b_predicted(Z *z, int d)
{
    note_kind(z, d ? '<' : '>');
    Kinds.real.b_predicted(z, d);
}
void kind_interpolated(Z *z)
{
    note_kind(z, 'X');
    Kinds.real.interpolated(z);
}

// The text after "] " of the lines of an ffmpeg log that begin with tag.
std::vector<std::string> tagged_lines(const std::string &log, const char *tag)
{
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        size_t end = line.find("] ");
        if (line.rfind(tag, 0) == 0 && end != std::string::npos)
            out.push_back(line.substr(end + 2));
    }
    return out;
}

// ffmpeg's macroblock types, one string per picture in display order.
std::vector<std::string> ffmpeg_kinds(const std::string &stream, uint32_t mb_width, uint32_t mb_height)
{
    run_result r = run_program({tool("ffmpeg"), "-nostdin", "-hide_banner", "-nostats", "-threads", "1", "-debug",
                                "mb_type", "-i", stream, "-f", "null", "-"},
                               slow());
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> pictures;
    std::string current;
    for (const std::string &text : tagged_lines(r.err, "[mpeg1video @")) {
        std::istringstream cells(text);
        std::string row;
        for (std::string cell; cells >> cell;)
            row += cell.size() == 1 ? cell : "?";
        if (row.size() != mb_width || row.find_first_not_of("iI><XSdD") != std::string::npos)
            continue;
        current += row;
        if (current.size() == size_t(mb_width) * mb_height) {
            pictures.push_back(current);
            current.clear();
        }
    }
    return pictures;
}

TEST(MacroblockKinds, IntraForwardBackwardInterpolatedAndSkippedAsFfmpegReadsThem)
{
    for (const char *name : {"video_ipb.m1v", "video_ipb_motion.m1v", "video_ipb_qp_rd.m1v", "video_ipb_slices.m1v"}) {
        SCOPED_TRACE(name);
        Kinds.pictures.clear();
        test_decoder d(read_file(fixture(name)), 4096, 1, 0);
        d.z->state = SKPLAY_STATE_PLAYING;
        Kinds.real = d.z->prediction_routines;
        d.z->prediction_routines = {kind_predicted, kind_b_predicted, kind_interpolated};
        decoder_run r = d.run();
        ASSERT_TRUE(r.faults.empty());
        uint32_t mb_width = (r.width + 15) / 16, mb_height = (r.height + 15) / 16;
        std::vector<std::string> ours;
        for (size_t i : display_order(r.headers)) {
            auto found = Kinds.pictures.find(uint32_t(i + 1));
            ours.push_back(found != Kinds.pictures.end() ? found->second : std::string(mb_width * mb_height, 'i'));
        }
        std::vector<std::string> theirs = ffmpeg_kinds(fixture(name), mb_width, mb_height);
        // ffmpeg's trace may leave out the picture it hands over when the stream is flushed.
        ASSERT_GE(theirs.size() + 1, ours.size());
        ASSERT_LE(theirs.size(), ours.size());
        size_t predicted = 0;
        for (size_t p = 0; p < theirs.size(); p++) {
            EXPECT_EQ(ours[p], theirs[p]) << "picture " << p << " in display order";
            predicted += ours[p].find_first_not_of('i') != std::string::npos;
        }
        EXPECT_GT(predicted, theirs.size() / 2);
    }
}

// ---------------------------------------------------------------------------
// Concealment of dropped and broken slices

struct start_code_at {
    size_t offset;
    uint8_t code;
};

std::vector<start_code_at> start_codes(const std::vector<uint8_t> &b)
{
    std::vector<start_code_at> out;
    for (size_t i = 0; i + 3 < b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            out.push_back({i, b[i + 3]});
            i += 3;
        }
    return out;
}

// The slices of each picture in coding order: offsets of their start codes, and where each ends.
struct coded_picture {
    uint32_t type; // 1 I, 2 P, 3 B as coded
    std::vector<std::pair<size_t, size_t>> slices;
};

std::vector<coded_picture> pictures_of(const std::vector<uint8_t> &b)
{
    std::vector<coded_picture> out;
    std::vector<start_code_at> codes = start_codes(b);
    for (size_t i = 0; i < codes.size(); i++) {
        size_t end = i + 1 < codes.size() ? codes[i + 1].offset : b.size();
        if (codes[i].code == 0x00)
            out.push_back({uint32_t(b[codes[i].offset + 5] >> 3) & 7, {}});
        else if (codes[i].code >= 0x01 && codes[i].code <= 0xaf && !out.empty())
            out.back().slices.push_back({codes[i].offset, end});
    }
    return out;
}

TEST(Concealment, DroppedAndBrokenSlicesAreFilledFromTheReferencesAndEveryPictureIsKept)
{
    std::vector<uint8_t> bytes = read_file(fixture("video_ipb_slices.m1v"));
    std::vector<coded_picture> coded = pictures_of(bytes);
    ASSERT_GT(coded.size(), 13u);
    // In coding order I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 I12 ...
    struct damage {
        size_t picture;
        bool last_slice;
        bool remove; // else the slice's quantiser scale becomes 0: fault 8
    } damages[] = {
        {1, false, true},   // P: a slice inside the picture is lost
        {2, false, true},   // B: the same
        {3, true, false},   // B: its last slice fails
        {4, true, false},   // P: its last slice fails
        {7, true, true},    // P: its last slice is lost
        {10, false, true},  // I: a slice is lost; it is filled from the last P picture
    };
    std::vector<std::pair<size_t, size_t>> cuts;
    for (const damage &d : damages) {
        const coded_picture &p = coded.at(d.picture);
        ASSERT_GT(p.slices.size(), 3u);
        auto slice = d.last_slice ? p.slices.back() : p.slices[p.slices.size() / 2];
        if (d.remove)
            cuts.push_back(slice);
        else
            bytes[slice.first + 4] &= 0x07; // quantiser_scale 0
    }
    std::sort(cuts.rbegin(), cuts.rend());
    for (auto [from, to] : cuts)
        bytes.erase(bytes.begin() + long(from), bytes.begin() + long(to));

    testing::internal::CaptureStdout();
    decoder_run r;
    {
        test_decoder d(bytes, 4096, 1, MSG_GENERAL | MSG_SYNC);
        r = d.run();
    }
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.faults, (std::vector<int>{FAULT_MQUANT, FAULT_MQUANT}));
    ASSERT_EQ(r.shown.size(), 25u) << log;
    ASSERT_EQ(r.headers.size(), 25u);

    // Concealed ranges per decoded picture, in coding order, from the log.
    std::vector<std::vector<std::pair<int, int>>> ranges;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("decoding ") != std::string::npos && line.find("-frame with temporal_reference") != std::string::npos)
            ranges.emplace_back();
        else if (size_t at = line.find("error concealment starts at z->mb_addr "); at != std::string::npos)
            ranges.back().push_back({std::stoi(line.substr(at + 39)), -1});
        else if (size_t end = line.find("error concealment ends at z->mb_addr "); end != std::string::npos)
            ranges.back().back().second = std::stoi(line.substr(end + 37));
    }
    ASSERT_EQ(ranges.size(), 25u);

    std::vector<size_t> order = display_order(r.headers);
    std::vector<size_t> shown_at(order.size());
    for (size_t i = 0; i < order.size(); i++)
        shown_at[order[i]] = i;
    const uint32_t w = 176, h = 144, mb_width = 11;
    int concealed_pictures = 0, concealed_macroblocks = 0;
    for (size_t i = 0; i < ranges.size(); i++) {
        if (ranges[i].empty())
            continue;
        concealed_pictures++;
        // The references in coding order: the last one before, and for B pictures the one before that.
        std::vector<size_t> refs;
        for (size_t j = 0; j < i; j++)
            if (r.headers[j].type != 2)
                refs.push_back(j);
        ASSERT_FALSE(refs.empty());
        bool b = r.headers[i].type == 2;
        const std::vector<uint8_t> &cur = r.shown[shown_at[i]];
        const std::vector<uint8_t> &fwd = r.shown[shown_at[b ? refs[refs.size() - 2] : refs.back()]];
        const std::vector<uint8_t> &bwd = r.shown[shown_at[refs.back()]];
        for (auto [first, last] : ranges[i]) {
            ASSERT_LT(first, last);
            for (int mb = first; mb < last; mb++, concealed_macroblocks++) {
                uint32_t mx = uint32_t(mb) % mb_width, my = uint32_t(mb) / mb_width;
                // Y, then Cb and Cr of the macroblock, in the cropped I420 picture.
                struct area {
                    size_t base;
                    uint32_t stride, x, y, n;
                } areas[3] = {{0, w, 16 * mx, 16 * my, 16},
                              {size_t(w) * h, w / 2, 8 * mx, 8 * my, 8},
                              {size_t(w) * h * 5 / 4, w / 2, 8 * mx, 8 * my, 8}};
                for (const area &a : areas)
                    for (uint32_t y = a.y; y < a.y + a.n; y++)
                        for (uint32_t x = a.x; x < a.x + a.n; x++) {
                            size_t at = a.base + size_t(y) * a.stride + x;
                            int expected = b ? (fwd[at] >> 1) + (bwd[at] >> 1) : fwd[at];
                            ASSERT_EQ(cur[at], expected) << "picture " << i << " macroblock " << mb;
                        }
            }
        }
    }
    EXPECT_EQ(concealed_pictures, 6);
    EXPECT_GT(concealed_macroblocks, 6 * 5);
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
    for (const std::string &text : tagged_lines(r.err, "[trace_headers")) {
        std::istringstream words(text);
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

TEST(CorruptStreams, DecodeToTheEndWithoutCrashOrHang)
{
    int faults = 0;
    for (const char *name : {"video_i_q4.m1v", "video_ipb.m1v", "video_i_200x150.m1v", "video_ipb_motion.m1v",
                             "video_ipb_slices.m1v"}) {
        std::vector<uint8_t> bytes = read_file(fixture(name));
        for (unsigned seed = 1; seed <= 40; seed++) {
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
            test_decoder d(corrupt(bytes, seed), 4096, 1, 0);
            // Every other copy is played, its B pictures through the IDCT cache.
            if (seed % 2) {
                d.z->state = SKPLAY_STATE_PLAYING;
                d.z->cached_idct_mode = 2;
            }
            decoder_run r = d.run(50000);
            EXPECT_TRUE(r.ended);
            faults += int(r.faults.size());
        }
    }
    EXPECT_GT(faults, 0);
}

// A damaged copy of the kinds that hostile streams showed: refused picture headers (coding
// type 0, forward f_code 0) followed by a systems start code and a copy of a slice, systems
// start codes inside the elementary stream, pictures without slices, a sequence header of a new
// size at the end, a first I picture that keeps only its first slice.
std::vector<uint8_t> damage(const std::vector<uint8_t> &bytes, unsigned kind, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<coded_picture> pictures = pictures_of(bytes);
    std::vector<size_t> headers; // offsets of the picture start codes
    for (const start_code_at &c : start_codes(bytes))
        if (c.code == 0x00)
            headers.push_back(c.offset);
    auto pick = [&](uint32_t type) {
        std::vector<size_t> fit;
        for (size_t i = 1; i < pictures.size(); i++)
            if ((!type || pictures[i].type == type) && !pictures[i].slices.empty())
                fit.push_back(i);
        return fit.empty() ? size_t(0) : fit[rng() % fit.size()];
    };
    std::vector<uint8_t> out = bytes;
    const std::vector<uint8_t> systems = {0, 0, 1, 0xba};
    // The refused header, then a systems start code and a copy of a slice of the picture before.
    // Bits of the header after its start code: temporal_reference 10, picture_coding_type 3,
    // vbv_delay 16, full_pel_forward_vector 1, forward_f_code 3.
    auto refuse = [&](size_t i, uint32_t first_bit, uint32_t bits) {
        const auto [from, to] = pictures[i - 1].slices.front();
        std::vector<uint8_t> slice(bytes.begin() + long(from), bytes.begin() + long(to));
        for (uint32_t b = first_bit; b < first_bit + bits; b++)
            out[headers[i] + 4 + b / 8] &= uint8_t(~(0x80u >> (b % 8)));
        size_t insert = pictures[i].slices.front().first;
        out.insert(out.begin() + long(insert), slice.begin(), slice.end());
        out.insert(out.begin() + long(insert), systems.begin(), systems.end());
    };
    switch (kind) {
    case 0: refuse(pick(0), 10, 3); break; // picture_coding_type 0
    case 1:
        if (size_t i = pick(2))
            refuse(i, 30, 3); // forward_f_code 0
        break;
    case 2: // systems start codes before slices
        for (int n = 0; n < 6; n++) {
            const coded_picture &p = pictures[pick(0)];
            size_t at = p.slices[rng() % p.slices.size()].first;
            out.insert(out.begin() + long(at), systems.begin(), systems.end());
            pictures = pictures_of(out);
        }
        break;
    case 3: // pictures that lost all their slices
        for (int n = 0; n < 4; n++) {
            const coded_picture &p = pictures[pick(0)];
            out.erase(out.begin() + long(p.slices.front().first), out.begin() + long(p.slices.back().second));
            pictures = pictures_of(out);
        }
        break;
    case 4: { // a sequence header of another size ends the stream
        std::vector<uint8_t> sequence(bytes.begin(), bytes.begin() + 12);
        sequence[4] = 0x0d, sequence[5] = 0x00, sequence[6] = 0xa0; // 208 x 160
        out.insert(out.end() - 4, sequence.begin(), sequence.end());
        break;
    }
    default: { // the first I picture keeps only its first slice
        const coded_picture &p = pictures.at(0);
        if (p.slices.size() > 1)
            out.erase(out.begin() + long(p.slices[1].first), out.begin() + long(p.slices.back().second));
    }
    }
    return out;
}

TEST(CorruptStreams, HostileStructuresDecodeToTheEndWithoutCrashOrHang)
{
    for (const char *name : {"video_ipb.m1v", "video_ipb_slices.m1v", "video_ipb_motion.m1v"}) {
        const std::vector<uint8_t> bytes = read_file(fixture(name));
        ASSERT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0xb3}));
        for (unsigned kind = 0; kind < 6; kind++)
            for (unsigned seed = 1; seed <= 3; seed++) {
                SCOPED_TRACE(std::string(name) + " kind " + std::to_string(kind) + " seed " + std::to_string(seed));
                test_decoder d(damage(bytes, kind, seed), 4096, 1, 0);
                if (seed % 2) {
                    d.z->state = SKPLAY_STATE_PLAYING;
                    d.z->cached_idct_mode = 2;
                }
                decoder_run r = d.run(50000);
                EXPECT_TRUE(r.ended);
                EXPECT_FALSE(r.shown.empty());
                if (kind < 2) {
                    EXPECT_NE(std::find(r.faults.begin(), r.faults.end(), FAULT_PICTURE_TYPE), r.faults.end());
                }
            }
    }
}

// What skframes writes for a stream, with freshly allocated memory filled with the given byte.
run_result frames_with_fill(const std::string &stream, int fill)
{
    run_options o = slow();
    o.env = {"MALLOC_PERTURB_=" + std::to_string(fill),
             "ASAN_OPTIONS=malloc_fill_byte=" + std::to_string(fill) + ":max_malloc_fill_size=2147483647"};
    return run_program({build_program("skframes"), stream, "-"}, o);
}

// Damaged streams, the first I picture among them, never show what the allocator left in a
// frame: two runs with memory filled differently write the same pictures.
TEST(CorruptStreams, NothingShownDependsOnWhatTheAllocatorLeftInTheFrames)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> streams;
    std::vector<uint8_t> bytes = read_file(fixture("video_ipb_slices.m1v"));
    const coded_picture first = pictures_of(bytes).at(0);
    ASSERT_GT(first.slices.size(), 2u);
    // The first I picture keeps only its first slice.
    std::vector<uint8_t> damaged = bytes;
    damaged.erase(damaged.begin() + long(first.slices[1].first), damaged.begin() + long(first.slices.back().second));
    streams.push_back({"first I picture with one slice", damaged});
    for (unsigned seed : {3u, 5u, 12u, 20u})
        streams.push_back({"video_ipb.m1v seed " + std::to_string(seed), corrupt(read_file(fixture("video_ipb.m1v")), seed)});
    for (const auto &[name, stream] : streams) {
        SCOPED_TRACE(name);
        const std::string path = write_file("damaged.m1v", stream);
        run_result a = frames_with_fill(path, 0x11), b = frames_with_fill(path, 0xee);
        EXPECT_EQ(a.exit_code, 0) << a.err;
        EXPECT_FALSE(a.out.empty());
        EXPECT_TRUE(a.out == b.out) << "the pictures depend on the memory's former contents";
    }
}

} // namespace
