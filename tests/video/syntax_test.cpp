// The decode loop on hand-made streams: start-code search, dispatch and syntax permissions,
// headers and their checks, slices and macroblock addresses, coefficients, and the recovery
// from every fault a stream can cause.
#include <cmath>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "input/seek.h"
#include "runtime/yuv.h"
#include "skplay/pmp.h"
#include "skplay/state_api.h"
#include "support/stream_writer.h"
#include "support/text_match.h"
#include "video/fault.h"

namespace {

struct logged_run {
    decoder_run run;
    std::string log;
};

logged_run decode_logged(const std::vector<uint8_t> &bytes, uint32_t sync_type = 1, size_t chunk = 4096)
{
    testing::internal::CaptureStdout();
    decoder_run r = decode_bytes(bytes, chunk, sync_type, MSG_WARNINGS | MSG_GENERAL);
    return {r, testing::internal::GetCapturedStdout()};
}

// Luma sample (x, y) of a shown picture.
int luma(const decoder_run &r, size_t picture, uint32_t x, uint32_t y)
{
    return r.shown.at(picture).at(size_t(y) * r.width + x);
}

// A 32 x 32 stream: sequence, GOP, gray I pictures.
void two_by_two(stream_writer &w, int pictures = 1)
{
    w.sequence(32, 32);
    w.gop();
    for (int i = 0; i < pictures; i++)
        w.gray_picture(uint32_t(i), 2, 2);
}

// ---------------------------------------------------------------------------
// Start codes

TEST(StartCodeSearch, ZeroBytesBeforeAPrefixAreNotGarbage)
{
    auto bytes = build_stream([](stream_writer &w) {
        w.raw({0, 0, 0});
        two_by_two(w);
        w.raw({0, 0, 0, 0});
        w.end();
    });
    logged_run r = decode_logged(bytes);
    EXPECT_EQ(count_of(r.log, "found garbage"), 0u) << r.log;
    EXPECT_EQ(r.run.shown.size(), 1u);
    EXPECT_TRUE(r.run.ended);
}

TEST(StartCodeSearch, ANonZeroByteBeforeThePrefixIsOneGarbageWarning)
{
    auto bytes = build_stream([](stream_writer &w) {
        w.sequence(32, 32);
        w.raw({0x42, 0x17});
        w.gop();
        w.gray_picture(0, 2, 2);
        w.gray_picture(1, 2, 2);
        w.end();
    });
    logged_run r = decode_logged(bytes);
    EXPECT_EQ(count_of(r.log, "expecting start-code, found garbage (skipping)"), 1u) << r.log;
    EXPECT_EQ(r.run.shown.size(), 2u);
}

TEST(StartCodeSearch, GarbageIsAnyNonZeroByteBeforeTheZerosOfThePrefixAtEveryChunkSize)
{
    // The first bytes after the header may still be in the reader's cache: six zeros first put
    // the garbage behind them in the chunk.
    struct garbage_case {
        std::vector<uint8_t> bytes; // between the sequence header and the GOP's start code
        bool garbage;
    } cases[] = {
        {{}, false},
        {std::vector<uint8_t>(40, 0), false},
        {{1}, true},
        {{0, 1}, true},
        {{0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0}, true},
        {{0, 0, 0, 0, 0, 0, 0x05}, true},
        {{0, 0, 0, 0, 0, 0, 2, 1, 0}, true},
        {{0, 0, 0, 0, 0, 0, 0x20, 0, 1, 1, 1, 0, 0}, true},
        {{0, 0, 0, 0, 0, 0, 0x20, 0x01, 0, 0x01, 0, 0, 0}, true},
        {{0, 0, 0, 0, 0, 0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10}, true},
    };
    for (const garbage_case &c : cases) {
        auto bytes = build_stream([&](stream_writer &w) {
            w.sequence(32, 32);
            for (uint8_t byte : c.bytes)
                w.put(byte, 8);
            w.gop();
            w.gray_picture(0, 2, 2);
            w.end();
        });
        for (size_t chunk : {1, 2, 3, 7, 4096}) {
            logged_run r = decode_logged(bytes, 1, chunk);
            SCOPED_TRACE("case of " + std::to_string(c.bytes.size()) + " bytes, chunks of " + std::to_string(chunk));
            EXPECT_EQ(count_of(r.log, "expecting start-code, found garbage (skipping)"), c.garbage ? 1u : 0u) << r.log;
        }
    }
}

TEST(StartCodeSearch, EveryChunkSizeFindsTheSameStartCodes)
{
    auto bytes = build_stream([](stream_writer &w) {
        w.raw({0, 0, 0, 0});
        two_by_two(w, 3);
        w.start_code(0xb2);
        w.raw({1, 2, 0, 0, 0, 3});
        w.gray_picture(3, 2, 2);
        w.end();
    });
    decoder_run whole = decode_bytes(bytes, 4096);
    for (size_t chunk : {1, 2, 3, 5}) {
        decoder_run r = decode_bytes(bytes, chunk);
        EXPECT_EQ(r.codes, whole.codes) << chunk;
        EXPECT_EQ(r.shown, whole.shown) << chunk;
    }
    EXPECT_EQ(whole.shown.size(), 4u);
}

// ---------------------------------------------------------------------------
// Dispatch and syntax permissions

struct dispatch_case {
    const char *name;
    stream_fn stream;
    const char *warning; // expected once in the log, or null
    size_t shown;
    std::vector<int> faults;
};

TEST(Dispatch, EachStartCodeIsTakenOrRefusedAsItsPlaceAllows)
{
    const dispatch_case cases[] = {
        {"group before any sequence",
         [](stream_writer &w) {
             w.gop();
             two_by_two(w);
         },
         "at: 0, unexpected gop header (skipping)", 1, {}},
        {"picture before any sequence",
         [](stream_writer &w) {
             w.gray_picture(0, 2, 2);
             two_by_two(w);
         },
         "unexpected picture header (skipping)", 1, {}},
        {"slice right after a group header",
         [](stream_writer &w) {
             w.sequence(32, 32);
             w.gop();
             w.slice(1);
             w.intra_mb();
             w.gray_picture(0, 2, 2);
         },
         "unexpected slice start-code 1 (skipping)", 1, {}},
        {"user data after a sequence header",
         [](stream_writer &w) {
             w.sequence(32, 32);
             w.start_code(0xb2);
             w.raw({'h', 'i'});
             w.gop();
             w.gray_picture(0, 2, 2);
         },
         "skipped user data: started at", 1, {}},
        {"user data right after user data",
         [](stream_writer &w) {
             two_by_two(w);
             w.start_code(0xb2);
             w.raw({'h', 'i'});
             w.start_code(0xb2);
             w.raw({'h', 'o'});
             w.gray_picture(1, 2, 2);
         },
         "unexpected user-data (skipping)", 2, {}},
        {"extension start code after a group header",
         [](stream_writer &w) {
             w.sequence(32, 32);
             w.gop();
             w.start_code(0xb5);
             w.raw({1, 2});
             w.gray_picture(0, 2, 2);
         },
         "unexpected extension start-code, not allowed in MPEG-1 bitstream (skipping)", 1, {}},
        {"systems start code in an elementary stream",
         [](stream_writer &w) {
             w.sequence(32, 32);
             w.start_code(0xba);
             w.raw({0x44, 0, 4, 0, 4, 1});
             w.gop();
             w.gray_picture(0, 2, 2);
         },
         "found systems start-code 0xba (ignored)", 1, {}},
        {"end code inside the stream",
         [](stream_writer &w) {
             two_by_two(w);
             w.end();
             two_by_two(w);
         },
         "unexpected end-of-sequence code (ignored)", 2, {}},
        {"sequence error code after a group header",
         [](stream_writer &w) {
             two_by_two(w);
             w.gop();
             w.start_code(0xb4);
             two_by_two(w);
         },
         "unexpected error code (sequence resync)", 1, {FAULT_SEQUENCE_RESYNC}},
        {"reserved start code",
         [](stream_writer &w) {
             two_by_two(w);
             w.start_code(0xb0);
             two_by_two(w);
         },
         "unexpected reserved start-code 176  (sequence resync)", 1, {FAULT_SEQUENCE_RESYNC}},
        {"MPEG-2 sequence",
         [](stream_writer &w) {
             w.sequence(32, 32);
             w.start_code(0xb5);
             w.raw({0x14, 0x8a, 0, 1, 0, 0});
             w.gop();
             w.gray_picture(0, 2, 2);
         },
         nullptr, 0, {FAULT_MPEG2}},
    };
    for (const dispatch_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = build_stream([&](stream_writer &w) {
            c.stream(w);
            w.end();
        });
        logged_run r = decode_logged(bytes);
        if (c.warning) {
            EXPECT_EQ(count_of(r.log, c.warning), 1u) << r.log;
        }
        EXPECT_EQ(r.run.shown.size(), c.shown);
        EXPECT_EQ(r.run.faults, c.faults);
        EXPECT_TRUE(r.run.ended);
    }
}

TEST(Dispatch, AfterARepositioningOnlyAnIPictureIsTakenAndItsLinkIsBroken)
{
    auto bytes = build_stream([](stream_writer &w) {
        two_by_two(w);
        w.gop(0, 0);
        w.picture(3, 2);
        w.slice(1);
        w.picture(1, 3);
        w.slice(1);
        w.gray_picture(5, 2, 2);
        w.end();
    });
    testing::internal::CaptureStdout();
    std::string log;
    {
        test_decoder d(bytes, 4096, 1, MSG_WARNINGS);
        // Up to the slices of the first picture, then the permissions a seek leaves.
        while (d.turn() != 0x01) {
        }
        reset_after_seek(d.z);
        EXPECT_EQ(d.z->gop_allowed + d.z->picture_allowed + d.z->slice_allowed + d.z->user_data_allowed, 0u);
        decoder_run r = d.run();
        log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_of(log, "unexpected gop header (skipping)"), 1u) << log;
        EXPECT_EQ(count_of(log, "unexpected picture header (skipping)"), 2u) << log;
        EXPECT_EQ(d.z->broken_link, 1u);
        EXPECT_EQ(d.z->closed_gop, 0u);
        EXPECT_EQ(r.headers.size(), 3u);
        EXPECT_TRUE(d.z->cur_frame->decoded);
        EXPECT_EQ(d.z->cur_frame->picture_info.temporal_reference, 5u);
    }
}

// ---------------------------------------------------------------------------
// Faults and recovery

struct fault_case {
    const char *name;
    stream_fn stream; // written after a sequence header of 32 x 32 and a GOP header
    int fault;
    const char *warning;
};

void corrupt_slice_then_good(stream_writer &w, const std::function<void(stream_writer &)> &bad)
{
    w.picture(0, 1);
    w.slice(1);
    bad(w);
    w.slice(2);
    w.intra_mb();
    w.intra_mb();
}

TEST(Faults, EachFaultIsRecoveredAndTheStreamDecodesToItsEnd)
{
    const uint8_t zero_weight[64] = {8, 16, 16, 16, 16, 0};
    const fault_case cases[] = {
        {"illegal intra DC size",
         [](stream_writer &w) { corrupt_slice_then_good(w, [](stream_writer &s) { s.code("11111111111"); }); },
         FAULT_INTRA_DC_SIZE, "illegal intra dc size vlc"},
        {"coefficient run past the end of the block",
         [](stream_writer &w) {
             corrupt_slice_then_good(w, [](stream_writer &s) {
                 s.code("1");     // increment
                 s.code("1");     // I_INTRA
                 s.code("100");   // DC size 0
                 s.code("000001"); // escape
                 s.put(63, 6);
                 s.put(1, 8);
             });
         },
         FAULT_COEFFICIENT_POSITION, "illegal coefficient position (64 >= 64)"},
        {"illegal coefficient code",
         [](stream_writer &w) {
             corrupt_slice_then_good(w, [](stream_writer &s) {
                 s.code("11100");
                 s.code("000000000000");
             });
         },
         FAULT_COEFFICIENT_VLC, "illegal coefficient vlc"},
        {"illegal address increment",
         [](stream_writer &w) { corrupt_slice_then_good(w, [](stream_writer &s) { s.code("00000010111"); }); },
         FAULT_MBA_VLC, "illegal mba vlc"},
        {"quantiser scale 0 in a macroblock",
         [](stream_writer &w) {
             corrupt_slice_then_good(w, [](stream_writer &s) {
                 s.code("1");
                 s.code("01"); // I_INTRA_Q
                 s.put(0, 5);
             });
         },
         FAULT_MQUANT, "illegal MQUANT value: 0"},
        {"illegal picture coding type",
         [](stream_writer &w) {
             w.picture(0, 0);
             w.slice(1);
             w.intra_mb();
             w.gray_picture(1, 2, 2);
         },
         FAULT_PICTURE_TYPE, "illegal picture_coding_type"},
        {"D picture after a decoded picture",
         [](stream_writer &w) {
             w.gray_picture(0, 2, 2);
             w.picture(1, 4);
             w.gray_picture(2, 2, 2);
         },
         FAULT_PICTURE_TYPE, "d-picture not allowed here"},
        {"forward f_code 0",
         [](stream_writer &w) {
             w.gray_picture(0, 2, 2);
             w.picture(1, 2, 0);
             w.slice(1);
             w.gray_picture(2, 2, 2);
         },
         FAULT_PICTURE_TYPE, "illegal forward_f_code: 0"},
        {"slice below the picture",
         [](stream_writer &w) {
             w.gray_picture(0, 2, 2);
             w.slice(3);
             w.intra_mb();
             w.gray_picture(1, 2, 2);
         },
         FAULT_SLICE_VERTICAL_POSITION, "illegal slice vertical position"},
        {"first macroblock past the picture",
         [](stream_writer &w) {
             w.picture(0, 1);
             w.slice(1);
             w.intra_mb();
             w.intra_mb();
             w.slice(2);
             w.intra_mb("010");
             w.gray_picture(1, 2, 2);
         },
         FAULT_SLICE_START_OUT_OF_PICTURE, "illegal slice structure: extends out of picture bounds"},
        {"overlapping slices",
         [](stream_writer &w) {
             w.picture(0, 1);
             w.slice(2);
             w.intra_mb();
             w.intra_mb();
             w.slice(1);
             w.intra_mb();
             w.gray_picture(1, 2, 2);
         },
         FAULT_SLICE_OVERLAP, "overlapping slices: new_mb_addr = 0, z->mb_addr = 4"},
        {"macroblocks past the picture inside a slice",
         [](stream_writer &w) {
             w.picture(0, 1);
             w.slice(2);
             for (int i = 0; i < 3; i++)
                 w.intra_mb();
             w.gray_picture(1, 2, 2);
         },
         FAULT_SLICE_OUT_OF_PICTURE, "illegal slice structure: extends out of picture bounds"},
        {"weighting matrix value 0",
         [&](stream_writer &w) {
             w.sequence(32, 32, 1, 3, 0x3ffff, zero_weight);
             w.gop();
             w.gray_picture(0, 2, 2);
         },
         FAULT_QUANTIZER_MATRIX, "illegal quantizer weighting matrix"},
        {"picture width 0",
         [](stream_writer &w) {
             w.sequence(0, 32);
             w.gop();
             w.gray_picture(0, 2, 2);
         },
         FAULT_PICTURE_SIZE, "illegal horizontal_size: 0"},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = build_stream([&](stream_writer &w) {
            w.sequence(32, 32);
            w.gop();
            c.stream(w);
            w.end();
        });
        logged_run r = decode_logged(bytes);
        ASSERT_FALSE(r.run.faults.empty()) << r.log;
        EXPECT_EQ(r.run.faults[0], c.fault) << r.log;
        EXPECT_EQ(count_of(r.log, c.warning), 1u) << r.log;
        EXPECT_NE(r.log.find("a severe error was detected in the bitstream! (fault = " + std::to_string(c.fault) + ")"),
                  std::string::npos);
        EXPECT_TRUE(r.run.ended);
        EXPECT_GE(r.run.shown.size(), 1u);
    }
}

TEST(Faults, AMacroblockFaultResumesAtTheNextSliceOfTheSamePicture)
{
    auto bytes = build_stream([](stream_writer &w) {
        w.sequence(32, 32);
        w.gop();
        w.picture(0, 1);
        w.slice(1);
        w.intra_mb("1", 64);
        w.code("1");       // increment
        w.code("1");       // I_INTRA
        w.code("1111111"); // illegal DC size in the second macroblock
        w.slice(2);
        w.intra_mb("1", -64);
        w.intra_mb();
        w.end();
    });
    logged_run r = decode_logged(bytes);
    EXPECT_EQ(r.run.faults, std::vector<int>{FAULT_INTRA_DC_SIZE});
    ASSERT_EQ(r.run.shown.size(), 1u);
    EXPECT_EQ(luma(r.run, 0, 0, 0), 192);
    EXPECT_EQ(luma(r.run, 0, 0, 16), 64);
    EXPECT_EQ(luma(r.run, 0, 31, 31), 64);
}

// A refused picture header lets no slice through until the next accepted one: neither a copy of
// a slice of the picture before it (already decoded and shown) nor the slices of the refused
// picture itself, which a systems start code between them would otherwise carry past the skip.
TEST(Faults, NoSliceReachesARefusedPictureOrOneAlreadyDecoded)
{
    const fault_case cases[] = {
        {"coding type 0, then a copy of a slice of the picture before",
         [](stream_writer &w) {
             w.picture(2, 0);
             w.start_code(0xba);
             w.slice(1);
             w.intra_mb("1", 64);
             w.intra_mb();
         },
         FAULT_PICTURE_TYPE, "illegal picture_coding_type"},
        {"forward f_code 0, then a slice with a motion vector",
         [](stream_writer &w) {
             w.picture(2, 2, 0);
             w.start_code(0xba);
             w.slice(1);
             w.code("1");   // increment
             w.code("001"); // forward, not coded
             w.code("010"); // horizontal motion code +1: its residual would be sized by f_code - 1
             w.code("1");   // vertical 0
         },
         FAULT_PICTURE_TYPE, "illegal forward_f_code: 0"},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = build_stream([&](stream_writer &w) {
            w.sequence(32, 32);
            w.gop();
            w.gray_picture(0, 2, 2);
            w.gray_picture(1, 2, 2);
            c.stream(w);
            w.gray_picture(3, 2, 2);
            w.end();
        });
        logged_run r = decode_logged(bytes);
        EXPECT_EQ(r.run.faults, std::vector<int>{c.fault}) << r.log;
        EXPECT_EQ(count_of(r.log, c.warning), 1u) << r.log;
        EXPECT_EQ(count_of(r.log, "unexpected slice start-code 1 (skipping)"), 1u) << r.log;
        EXPECT_TRUE(r.run.ended);
        // The three accepted pictures, each shown once and all of them gray.
        ASSERT_EQ(r.run.shown.size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(r.run.shown_info[i].temporal_reference, i == 2 ? 3u : i);
            EXPECT_EQ(luma(r.run, i, 0, 0), 128);
        }
    }
}

// ---------------------------------------------------------------------------
// Reference frames and display order

TEST(References, PicturesAreShownInDisplayOrderWithTheirDisplayNumbers)
{
    // Coded order I0 P3 B1 B2 P6: one coded macroblock each, the rest concealed.
    auto bytes = build_stream([](stream_writer &w) {
        w.sequence(32, 32);
        w.gop();
        w.gray_picture(0, 2, 2);
        for (auto [tr, type] : {std::pair{3u, 2u}, {1u, 3u}, {2u, 3u}, {6u, 2u}}) {
            w.picture(tr, type);
            w.slice(1);
            w.code("1");
            w.code(type == 2 ? "001" : "10"); // forward, or interpolated, without coefficients
            w.code(type == 2 ? "11" : "1111"); // vectors (0, 0)
        }
        w.end();
    });
    decoder_run r = decode_bytes(bytes);
    EXPECT_TRUE(r.faults.empty());
    std::vector<uint32_t> order, numbers;
    for (const picture_info &p : r.shown_info) {
        order.push_back(p.temporal_reference);
        numbers.push_back(p.display_number);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 6}));
    // Numbering starts once the display is ready, after the first picture was shown.
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------
// Predicted macroblocks

// One row of intra macroblocks in one slice whose luma values are the given even values
// (chroma 128): the luma DC of each is coded as the difference to the one before.
void intra_row(stream_writer &w, uint32_t row, const std::vector<int> &values)
{
    w.slice(row);
    int previous = 128;
    for (int v : values) {
        w.intra_mb("1", v - previous);
        previous = v;
    }
}

// One slice of a P picture: columns macroblocks, each "001" (forward, not coded) with vector (0, 0).
void copy_row(stream_writer &w, uint32_t row, uint32_t columns)
{
    w.slice(row);
    for (uint32_t c = 0; c < columns; c++) {
        w.code("1");
        w.code("001");
        w.code("11");
    }
}

// A P picture of rows x columns macroblocks that copies its reference.
void copy_picture(stream_writer &w, uint32_t temporal_reference, uint32_t columns, uint32_t rows)
{
    w.picture(temporal_reference, 2);
    for (uint32_t row = 1; row <= rows; row++)
        copy_row(w, row, columns);
}

// A motion vector component of +32 half-pels (16 samples) with f_code 3: motion code 8, r 3.
void plus_sixteen(stream_writer &w)
{
    w.code("0000011"); // |motion_code| 8
    w.put(0, 1);       // positive
    w.put(3, 2);       // motion_r
}

// A sequence of 4 x rows macroblocks and its first picture, an I picture whose macroblocks
// have the luma values 32, 64, 96, 128 in row 1 and 160, 192, 224, 254 in row 2.
void ramp_sequence(stream_writer &w, uint32_t rows)
{
    w.sequence(64, 16 * rows);
    w.gop();
    w.picture(0, 1);
    intra_row(w, 1, {32, 64, 96, 128});
    if (rows > 1)
        intra_row(w, 2, {160, 192, 224, 254});
}

// Luma of macroblock column c in row 0 of a shown picture.
int mb_luma(const decoder_run &r, size_t picture, uint32_t c)
{
    return luma(r, picture, 16 * c + 5, 5);
}

TEST(PredictedMacroblocks, SkippedBMacroblocksRepeatTheTypeAndVectorBeforeThem)
{
    auto bytes = build_stream([](stream_writer &w) {
        ramp_sequence(w, 1);
        copy_picture(w, 2, 4, 1);
        w.picture(1, 3, 3);
        w.slice(1);
        w.code("1");
        w.code("0010"); // forward, not coded
        plus_sixteen(w);
        w.code("1"); // vertical 0
        w.code("010"); // increment 3: two skipped macroblocks
        w.code("010"); // backward, not coded
        w.code("11");  // vector (0, 0)
        w.end();
    });
    decoder_run r = decode_bytes(bytes);
    EXPECT_TRUE(r.faults.empty());
    ASSERT_EQ(r.shown.size(), 3u);
    ASSERT_EQ(r.shown_info[1].type, 2u);
    // Macroblocks 0..2 from one macroblock to the right in the I picture, 3 from the P picture.
    std::vector<int> got;
    for (uint32_t c = 0; c < 4; c++)
        got.push_back(mb_luma(r, 1, c));
    EXPECT_EQ(got, (std::vector<int>{64, 96, 128, 128}));
}

TEST(PredictedMacroblocks, TheLongestMotionCodeWithTheLargestResidualReachesAcrossTheRow)
{
    // f_code 7: motion code +16 ("0000001100"), its sign and six bits of r are 17 bits.
    auto bytes = build_stream([](stream_writer &w) {
        w.sequence(512, 16);
        w.gop();
        w.picture(0, 1);
        std::vector<int> ramp;
        for (int c = 0; c < 32; c++)
            ramp.push_back(4 + 7 * c);
        intra_row(w, 1, ramp);
        w.picture(1, 2, 7);
        w.slice(1);
        w.code("1");
        w.code("001");        // forward, not coded
        w.code("0000001100"); // |motion_code| 16
        w.put(0, 1);          // positive
        w.put(31, 6);         // motion_r: 15 * 64 + 31 + 1 = 992 half-pels, 31 macroblocks
        w.code("1");          // vertical 0
        w.code("00000011010"); // increment 31: the last macroblock, skipped ones between
        w.code("001");
        w.code("11");
        w.end();
    });
    decoder_run r = decode_bytes(bytes);
    EXPECT_TRUE(r.faults.empty());
    ASSERT_EQ(r.shown.size(), 2u);
    // Macroblock 0 from the last one of the I picture, the others from themselves.
    EXPECT_NE(mb_luma(r, 0, 0), mb_luma(r, 0, 31));
    EXPECT_EQ(mb_luma(r, 1, 0), mb_luma(r, 0, 31));
    EXPECT_EQ(mb_luma(r, 1, 1), mb_luma(r, 0, 1));
    EXPECT_EQ(mb_luma(r, 1, 31), mb_luma(r, 0, 31));
}

TEST(PredictedMacroblocks, BMacroblocksUseTheIdctCacheOnlyWhilePlayingAsTheModeSays)
{
    // A B macroblock whose coded blocks hold level -4 at the DC, quantiser scale 31: 139 / 8
    // gives -17 in every sample through the transform; the cached output is the 32-bit negation
    // of sixteen words of 17, that is -17, -18, -18, -18 in each word.
    auto stream = [](const char *pattern, int blocks) {
        return build_stream([=](stream_writer &w) {
            w.sequence(16, 16);
            w.gop();
            w.gray_picture(0, 1, 1);
            copy_picture(w, 2, 1, 1);
            w.picture(1, 3);
            w.slice(1, 31);
            w.code("1");
            w.code("0011"); // forward, coded
            w.code("11");   // vector (0, 0)
            w.code(pattern);
            for (int b = 0; b < blocks; b++) {
                w.code("000001"); // escape: run 0, level -4
                w.put(0, 6);
                w.put(0xfc, 8);
                w.code("10");
            }
            w.end();
        });
    };
    const std::vector<int> straight = {94, 94, 94, 94, 94, 94, 94, 94};
    const std::vector<int> cached = {94, 92, 92, 92, 94, 92, 92, 92};
    struct mode_case {
        const char *name;
        uint32_t state, mode;
        bool four_luma_blocks;
        std::vector<int> expected;
    } cases[] = {
        {"paused, cache always", SKPLAY_STATE_PAUSED, 2, false, straight},
        {"playing, cache always", SKPLAY_STATE_PLAYING, 2, false, cached},
        {"playing, cache never", SKPLAY_STATE_PLAYING, 0, false, straight},
        {"playing, cache auto, one block", SKPLAY_STATE_PLAYING, 1, false, cached},
        {"playing, cache auto, four luma blocks", SKPLAY_STATE_PLAYING, 1, true, straight},
        {"playing, cache always, four luma blocks", SKPLAY_STATE_PLAYING, 2, true, cached},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Pattern 32 (block 0) is "1010"; pattern 60 (the four luma blocks) is "111".
        test_decoder d(c.four_luma_blocks ? stream("111", 4) : stream("1010", 1), 4096, 1, 0);
        d.z->state = c.state;
        d.z->cached_idct_mode = c.mode;
        decoder_run r = d.run();
        EXPECT_TRUE(r.faults.empty());
        ASSERT_EQ(r.shown.size(), 3u);
        std::vector<int> row;
        for (uint32_t x = 0; x < 8; x++)
            row.push_back(luma(r, 1, x, 3));
        EXPECT_EQ(row, c.expected);
        EXPECT_EQ(luma(r, 1, 13, 12), c.four_luma_blocks ? c.expected[5] : 128);
    }
}

TEST(PredictedMacroblocks, AVectorOutsideThePictureFailsTheSliceAndThePictureIsKept)
{
    // The only slice of the first P picture points half a sample right of a 16 x 16 picture:
    // fault 23; the picture is concealed from the I picture and kept, and the next P picture is
    // predicted from it.
    auto bytes = build_stream([](stream_writer &w) {
        w.sequence(16, 16);
        w.gop();
        w.picture(0, 1);
        intra_row(w, 1, {200});
        w.picture(1, 2);
        w.slice(1);
        w.code("1");
        w.code("001");
        w.code("010"); // horizontal +1
        w.code("1");
        copy_picture(w, 2, 1, 1);
        w.end();
    });
    logged_run r = decode_logged(bytes);
    EXPECT_EQ(r.run.faults, std::vector<int>{FAULT_VECTOR_OUTSIDE_PICTURE});
    EXPECT_EQ(count_of(r.log, "vector points outside of picture boundaries"), 1u) << r.log;
    EXPECT_EQ(count_of(r.log, "error concealment starts at z->mb_addr 0"), 1u) << r.log;
    ASSERT_EQ(r.run.shown.size(), 3u) << r.log;
    for (size_t p = 0; p < 3; p++)
        EXPECT_TRUE(r.run.shown[p] == r.run.shown[0]) << p;
}

TEST(PredictedMacroblocks, AFaultInsideASliceConcealsTheWholeSliceFromItsFirstMacroblock)
{
    // Row 1 of the P picture: a macroblock moved by 16 samples, then an illegal type (fault 6);
    // row 2 copies. The broken slice is redone by concealment, the moved macroblock included.
    auto bytes = build_stream([](stream_writer &w) {
        ramp_sequence(w, 2);
        w.picture(1, 2, 3);
        w.slice(1);
        w.code("1");
        w.code("001");
        plus_sixteen(w);
        w.code("1");
        w.code("1");
        w.code("000000"); // illegal P macroblock type
        copy_row(w, 2, 4);
        w.end();
    });
    logged_run r = decode_logged(bytes);
    EXPECT_EQ(r.run.faults, std::vector<int>{FAULT_P_MB_TYPE});
    EXPECT_EQ(count_of(r.log, "error concealment starts at z->mb_addr 0"), 1u) << r.log;
    EXPECT_EQ(count_of(r.log, "error concealment ends at z->mb_addr 4"), 1u) << r.log;
    ASSERT_EQ(r.run.shown.size(), 2u);
    EXPECT_TRUE(r.run.shown[1] == r.run.shown[0]);
    EXPECT_EQ(mb_luma(r.run, 1, 0), 32);
}

// ---------------------------------------------------------------------------
// Notifications to the front end

TEST(Notifications, SequenceGroupFaultAndReadinessReachTheFrontEndByteForByte)
{
    auto bytes = build_stream([](stream_writer &w) {
        w.sequence(32, 32, 14, 3, 1);
        w.gop(1, 0, 5);
        w.picture(0, 1);
        w.slice(1);
        w.code("11");
        w.code("1111111"); // fault 4
        w.slice(2);
        w.intra_mb();
        w.intra_mb();
        w.end();
    });
    decoder_run r = decode_bytes(bytes);
    std::map<int, std::vector<std::vector<uint8_t>>> got;
    for (const notification &n : r.notifications)
        got[n.type].push_back(n.payload);

    const std::vector<uint8_t> sequence = {1, 0, 0, 0, 32, 0, 0, 0, 32, 0, 0, 0, 0x90, 1, 0, 0, 0, 0xa0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0x39, 0x40, 0, 0, 0, 0,
                                           0xd3, 0x4d, 0x62, 0x10, 0x58, 0x39, 0xf3, 0x3f};
    ASSERT_EQ(got[SKPLAY_NOTIFY_SEQUENCE_INFO].size(), 1u);
    EXPECT_EQ(got[SKPLAY_NOTIFY_SEQUENCE_INFO][0], sequence);
    const std::vector<uint8_t> gop = {0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(got[SKPLAY_NOTIFY_GOP_INFO].size(), 1u);
    EXPECT_EQ(got[SKPLAY_NOTIFY_GOP_INFO][0], gop);
    ASSERT_EQ(got[SKPLAY_NOTIFY_DECODE_FAULT].size(), 1u);
    EXPECT_EQ(got[SKPLAY_NOTIFY_DECODE_FAULT][0], (std::vector<uint8_t>{4, 0, 0, 0}));
    EXPECT_EQ(got[SKPLAY_NOTIFY_DISPLAY_READY].size(), 1u);
    EXPECT_EQ(r.shown.size(), 1u);
}

// ---------------------------------------------------------------------------
// Slices and macroblock addresses

TEST(Slices, AnOversizedFirstIncrementMovesOnToTheNextRow)
{
    // One slice of row 1 whose first increment 3 passes the row's two macroblocks: address 2 is
    // row 2, column 0, and its column must not be taken from the increment.
    auto bytes = build_stream([](stream_writer &w) {
        w.sequence(32, 32);
        w.gop();
        w.picture(0, 1);
        w.slice(1);
        w.intra_mb("010", 40);
        w.intra_mb();
        w.end();
    });
    logged_run r = decode_logged(bytes);
    EXPECT_TRUE(r.run.faults.empty()) << r.log;
    ASSERT_EQ(r.run.shown.size(), 1u);
    EXPECT_EQ(luma(r.run, 0, 0, 16), 168);
    EXPECT_EQ(luma(r.run, 0, 31, 31), 168);
    EXPECT_EQ(count_of(r.log, "gap starts at mb_addr 0, ends at mb_addr 1"), 1u) << r.log;
}

// Macroblocks no slice covered, in a picture with nothing to copy them from (the first I
// picture), are mid-gray with neutral chroma, and the pictures predicted from it copy just that.
TEST(Slices, WithoutAReferenceTheMacroblocksNoSliceCoveredAreMidGray)
{
    const struct {
        const char *name;
        uint32_t row; // the row that has its slice
    } cases[] = {{"the last slice is missing", 1}, {"the first slice is missing", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = build_stream([&](stream_writer &w) {
            w.sequence(32, 32);
            w.gop();
            w.picture(0, 1);
            w.slice(c.row);
            w.intra_mb("1", 64);
            w.intra_mb();
            copy_picture(w, 1, 2, 2);
            w.end();
        });
        decoder_run r = decode_bytes(bytes);
        ASSERT_EQ(r.shown.size(), 2u);
        const size_t luma_size = 32 * 32;
        for (size_t p = 0; p < 2; p++) {
            const std::vector<uint8_t> &pic = r.shown[p];
            for (uint32_t y = 0; y < 32; y++) {
                const bool coded = y / 16 + 1 == c.row;
                EXPECT_EQ(luma(r, p, 0, y), coded ? 192 : 128) << "picture " << p << " row " << y;
                EXPECT_EQ(luma(r, p, 31, y), coded ? 192 : 128) << "picture " << p << " row " << y;
            }
            for (size_t i = luma_size; i < pic.size(); i++)
                ASSERT_EQ(pic[i], 128) << "picture " << p << " chroma sample " << i - luma_size;
        }
    }
}

TEST(Slices, TwoEscapesAndOneGiveAnIncrementOf67)
{
    auto bytes = build_stream([](stream_writer &w) {
        w.sequence(160, 128); // 10 x 8 macroblocks
        w.gop();
        w.picture(0, 1);
        w.slice(1);
        w.code("00000001111"); // stuffing is skipped
        w.code("00000001000");
        w.code("00000001000");
        w.intra_mb("1", 50);
        w.end();
    });
    logged_run r = decode_logged(bytes);
    EXPECT_TRUE(r.run.faults.empty()) << r.log;
    EXPECT_EQ(count_of(r.log, "gap starts at mb_addr 0, ends at mb_addr 65"), 1u) << r.log;
    EXPECT_EQ(count_of(r.log, "last slice should include last MB of picture"), 1u) << r.log;
    ASSERT_EQ(r.run.shown.size(), 1u);
    // Address 66: row 6, column 6.
    EXPECT_EQ(luma(r.run, 0, 96, 96), 178);
    EXPECT_EQ(luma(r.run, 0, 111, 111), 178);
}

// ---------------------------------------------------------------------------
// Sequence header

struct sequence_case {
    const char *name;
    uint32_t w, h, aspect, rate, bit_rate;
    uint32_t padded_w, padded_h, mb_w, mb_h;
    uint32_t aspect_after, rate_after, bit_rate_after;
    std::vector<const char *> lines;
};

TEST(SequenceHeader, FieldsAreCheckedAndTheGeometryDerived)
{
    const sequence_case cases[] = {
        {"SIF", 352, 240, 1, 3, 0x3ffff, 352, 240, 22, 15, 1, 3, 0, {"bit_rate indicates variable bit-rate operation"}},
        {"odd size",
         360,
         270,
         14,
         3,
         1,
         368,
         272,
         23,
         17,
         14,
         3,
         400,
         {"horizontal_size (360) is not a multiple of 16", "vertical_size (270) is not a multiple of 16"}},
        {"bad codes",
         32,
         32,
         0,
         9,
         0,
         32,
         32,
         2,
         2,
         1,
         4,
         0,
         {"illegal pel_aspect_ratio: 0; assuming square pels", "illegal framerate_code: 9; fixed to 4 (29.97 Hz)",
          "illegal bit_rate: 0 (assuming variable bit-rate operation)", "illegal bit-rate: 0"}},
        {"aspect 15", 4095, 16, 15, 8, 100, 4096, 16, 256, 1, 1, 8, 40000, {"illegal pel_aspect_ratio: 15"}},
    };
    for (const sequence_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = build_stream([&](stream_writer &w) {
            w.sequence(c.w, c.h, c.aspect, c.rate, c.bit_rate);
            w.end();
        });
        testing::internal::CaptureStdout();
        test_decoder d(bytes, 4096, 1, MSG_WARNINGS | MSG_GENERAL);
        d.run();
        std::string log = testing::internal::GetCapturedStdout();
        Z *z = d.z;
        EXPECT_EQ(z->horizontal_size, c.w);
        EXPECT_EQ(z->vertical_size, c.h);
        EXPECT_EQ(z->padded_width, c.padded_w);
        EXPECT_EQ(z->padded_height, c.padded_h);
        EXPECT_EQ(z->mb_width, c.mb_w);
        EXPECT_EQ(z->mb_height, c.mb_h);
        EXPECT_EQ(z->mb_count, c.mb_w * c.mb_h);
        EXPECT_EQ(z->pel_aspect_code, c.aspect_after);
        EXPECT_EQ(z->picture_rate_code, c.rate_after);
        EXPECT_EQ(z->bit_rate, c.bit_rate_after);
        for (const char *line : c.lines)
            EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
    }
}

// A sequence header with a new size shows the last picture of the sequence before (and every
// picture still queued) before the frames are made again: no picture is lost, each is shown at
// the size it was decoded at, also when the new header ends the stream.
TEST(SequenceHeader, ANewSizeShowsEveryPictureOfTheSequenceBefore)
{
    for (bool pictures_after : {true, false}) {
        SCOPED_TRACE(pictures_after ? "pictures of the new size follow" : "the new header ends the stream");
        auto bytes = build_stream([&](stream_writer &w) {
            two_by_two(w, 3);
            w.sequence(48, 32);
            if (pictures_after) {
                w.gop();
                w.gray_picture(0, 3, 2);
            }
            w.end();
        });
        decoder_run r = decode_bytes(bytes);
        ASSERT_EQ(r.shown.size(), pictures_after ? 4u : 3u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(r.shown[i].size(), 32u * 32 * 3 / 2) << i;
            EXPECT_EQ(r.shown_info[i].temporal_reference, i);
        }
        if (pictures_after) {
            EXPECT_EQ(r.shown[3].size(), 48u * 32 * 3 / 2);
        }
    }
}

TEST(SequenceHeader, MatricesAndDequantisationTables)
{
    uint8_t flat[64];
    memset(flat, 16, sizeof flat);
    auto bytes = build_stream([&](stream_writer &w) {
        w.sequence(32, 32, 1, 3, 0x3ffff, flat, nullptr);
        w.end();
    });
    test_decoder d(bytes, 4096, 1, 0);
    d.run();
    Z *z = d.z;
    EXPECT_EQ(z->intra_matrix[0], 8u); // the DC weight is always 8
    EXPECT_EQ(z->intra_matrix[63], 16u);
    EXPECT_EQ(z->intra_matrix_loaded, 1u);
    EXPECT_EQ(z->non_intra_matrix_loaded, 0u);
    auto entry = [&](int m, int q, int k) {
        const uint16_t *v = z->scaled_matrices[m][q][k];
        return std::vector<int>{v[0], v[1], v[2]};
    };
    EXPECT_EQ(entry(1, 1, 9), (std::vector<int>{32, 1, 1}));
    EXPECT_EQ(entry(1, 2, 9), (std::vector<int>{64, 3, 5}));
    EXPECT_EQ(entry(1, 31, 9), (std::vector<int>{992, 45, 77}));
    EXPECT_EQ(entry(0, 1, 9), (std::vector<int>{32, 1, 2}));
    EXPECT_EQ(entry(0, 31, 9), (std::vector<int>{992, 31, 62}));
}

// ---------------------------------------------------------------------------
// Coefficients: a transform that records what it is given.

struct captured {
    int kind; // 0 sparse, 1 full, 2 DC only
    std::vector<int> coefficients;
    uint32_t last;
};
std::vector<captured> Captured;

int8_t *record(int kind, int16_t *c, int8_t *out, uint32_t last)
{
    Captured.push_back({kind, std::vector<int>(c, c + 64), last});
    memset(out, 0, 64);
    return out;
}
int8_t *record_sparse(void *, int16_t *c, int8_t *out, uint32_t last) { return record(0, c, out, last); }
int8_t *record_full(void *, int16_t *c, int8_t *out) { return record(1, c, out, 63); }
int8_t *record_dc(void *, int16_t *c, int8_t *out) { return record(2, c, out, 0); }

std::vector<captured> coefficients_of(const std::vector<uint8_t> &bytes)
{
    Captured.clear();
    test_decoder d(bytes, 4096, 1, 0);
    d.z->cached_idct_mode = 0; // the cache would be built with the recorder
    d.z->idct_routines.transform = record_sparse;
    d.z->idct_routines.transform_full = record_full;
    d.z->idct_routines.transform_dc = record_dc;
    d.run();
    return Captured;
}

// An I picture of 16 x 16 whose luma block 0 is written by block0; the others hold DC 0.
std::vector<uint8_t> one_macroblock(const std::function<void(stream_writer &)> &block0, uint32_t q = 4)
{
    return build_stream([&](stream_writer &w) {
        w.sequence(16, 16);
        w.gop();
        w.picture(0, 1);
        w.slice(1, q);
        w.code("1");
        w.code("1");
        block0(w);
        for (int b = 1; b < 6; b++) {
            w.dc(0, b < 4);
            w.code("10");
        }
        w.end();
    });
}

TEST(Coefficients, IntraDCDifferentialsAndTheirWrap)
{
    struct dc_case {
        int diff;
        int coefficient;
    } cases[] = {{-4, 4 * 124}, {0, 512}, {-131, 4 * 252}, {132, 4 * 5}, {127, 4 * 255}};
    for (const dc_case &c : cases) {
        SCOPED_TRACE(c.diff);
        auto got = coefficients_of(one_macroblock([&](stream_writer &w) {
            w.dc(c.diff, true);
            w.code("10");
        }));
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(got[0].kind, 2);
        EXPECT_EQ(got[0].coefficients[0], c.coefficient);
    }
}

TEST(Coefficients, IntraEscapesAndLevels)
{
    // Default intra weights at q 4: W x 8 is the factor; (level x factor) >> 5.
    auto got = coefficients_of(one_macroblock([](stream_writer &w) {
        w.dc(0, true);
        w.code("000001"); // escape: run 0, level byte 0, then 200
        w.put(0, 6);
        w.put(0, 8);
        w.put(200, 8);
        w.code("000001"); // escape: run 0, level byte 0x80, then 56: -200
        w.put(0, 6);
        w.put(0x80, 8);
        w.put(56, 8);
        w.code("110"); // (0, 1) "11" then sign 0
        w.code("10");
    }));
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].kind, 1);
    const std::vector<int> &c = got[0].coefficients;
    EXPECT_EQ(c[1], (200 * 16 * 8) >> 5);  // scan position 1: natural 1, weight 16
    EXPECT_EQ(c[8], -((200 * 16 * 8) >> 5)); // scan position 2: natural 8, weight 16
    EXPECT_EQ(c[16], (1 * 19 * 8) >> 5);   // scan position 3: natural 16, weight 19
}

TEST(Coefficients, NonIntraLevelsAtHalfScale)
{
    auto bytes = build_stream([](stream_writer &w) {
        w.sequence(16, 16);
        w.gop();
        w.gray_picture(0, 1, 1);
        w.picture(1, 2);
        w.slice(1, 2);
        w.code("1");
        w.code("01");     // P_NO_MC_CODED
        w.code("1010");   // pattern 32: block 0 only
        w.code("001010"); // (0, 3)
        w.code("00001100"); // (0, 4)
        w.code("001011"); // (0, 3), negative
        w.code("10");
        w.picture(2, 2);
        w.slice(1, 2);
        w.code("1");
        w.code("01");
        w.code("1010");
        w.code("10"); // first coefficient: run 0, level +1
        w.code("10"); // end_of_block
        w.end();
    });
    auto got = coefficients_of(bytes);
    ASSERT_GE(got.size(), 8u);
    const captured &p = got[6];
    EXPECT_EQ(p.kind, 0);
    EXPECT_EQ(p.last, 8u);
    EXPECT_EQ(p.coefficients[0], 7);
    EXPECT_EQ(p.coefficients[1], 9);
    EXPECT_EQ(p.coefficients[8], -7);
    const captured &q = got[7];
    EXPECT_EQ(q.kind, 2);
    EXPECT_EQ(q.coefficients[0], 3);
}

} // namespace

// A rate factor scales the picture rate; 0 holds the picture still and must leave no
// infinite period behind for the scheduler's sleeps and comparisons.
TEST(SequenceHeader, RateFactorScalesThePictureRateAndZeroLeavesAFinitePeriod)
{
    const struct {
        double factor, rate, period;
    } cases[] = {{1.0, 25.0, 0.04}, {0.5, 12.5, 0.08}, {16.0, 400.0, 0.0025}, {0.0, 0.0, 0.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.factor);
        auto bytes = build_stream([&](stream_writer &w) {
            w.sequence(176, 144, 1, 3, 0x3ffff);
            w.end();
        });
        test_decoder d(bytes, 4096, 1, 0);
        d.z->rate_factor = c.factor;
        d.run();
        EXPECT_DOUBLE_EQ(d.z->effective_rate, c.rate);
        EXPECT_DOUBLE_EQ(d.z->frame_period, c.period);
        EXPECT_TRUE(std::isfinite(d.z->frame_period));
    }
}

// Looping to a start that cannot be reached again ends the pass as at the end of a stream that
// cannot seek: no looping notification goes out, however often the end is met.
TEST(EndOfStream, LoopingWhoseSeekFailsStopsWithoutNotifying)
{
    auto bytes = build_stream([](stream_writer &w) {
        two_by_two(w, 2);
        w.end();
    });
    test_decoder d(bytes, 4096, 1, MSG_WARNINGS);
    d.z->loop = 1;
    d.z->stream_seekable = 1; // but there is no input to seek: every seek fails
    testing::internal::CaptureStdout();
    int ends = 0;
    for (int turn = 0; turn < 200 && ends < 3; turn++) {
        int code = d.turn();
        ends += (code == 0xb7 || code == 0xb9) && d.z->state == SKPLAY_STATE_PAUSED;
    }
    std::string log = testing::internal::GetCapturedStdout();
    d.collect_notifications();
    EXPECT_EQ(ends, 3);
    for (const notification &n : d.notifications)
        EXPECT_NE(n.type, SKPLAY_NOTIFY_LOOPING);
    EXPECT_NE(log.find("loop option only works when input can seek"), std::string::npos) << log;
}
