// The non-intra block parsers and the IDCT cache: cache entries against the straight parser on
// single-coefficient blocks, the cached parser against a per-sample model of its word
// arithmetic on random B macroblocks, block by block, and broken escapes that must not reach
// outside the cache. Also the motion vectors read with the macroblocks.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "player/context.h"
#include "support/stream_writer.h"
#include "video/clip.h"
#include "video/do_block.h"
#include "video/do_frame.h"
#include "video/fault.h"
#include "video/idct.h"
#include "video/idctcache.h"
#include "video/invquant.h"
#include "video/sequence.h"
#include "video/vectors.h"

namespace {

using out64 = std::array<int8_t, 64>;

// One coefficient as coded: run of zeros before it, level (0 only through a broken escape).
struct coefficient {
    int run, level;
};
using block_codes = std::vector<coefficient>;

// The run/level codes of ISO/IEC 11172-2 Table B.5c without their sign bit (the first
// coefficient's "1s" and end_of_block aside); any other pair is escaped.
struct short_code {
    int run, level;
    const char *code;
};
const short_code Short_codes[] = {
    {0, 1, "11"}, {0, 2, "0100"}, {0, 3, "00101"}, {0, 4, "0000110"}, {0, 5, "00100110"}, {0, 6, "00100001"},
    {0, 7, "0000001010"}, {0, 8, "000000011101"}, {0, 9, "000000011000"}, {0, 10, "000000010011"},
    {0, 11, "000000010000"}, {0, 12, "0000000011010"}, {0, 13, "0000000011001"}, {0, 14, "0000000011000"},
    {0, 15, "0000000010111"}, {0, 16, "00000000011111"}, {0, 17, "00000000011110"}, {0, 18, "00000000011101"},
    {0, 19, "00000000011100"}, {0, 20, "00000000011011"}, {0, 21, "00000000011010"}, {0, 22, "00000000011001"},
    {0, 23, "00000000011000"}, {0, 24, "00000000010111"}, {0, 25, "00000000010110"}, {0, 26, "00000000010101"},
    {0, 27, "00000000010100"}, {0, 28, "00000000010011"}, {0, 29, "00000000010010"}, {0, 30, "00000000010001"},
    {0, 31, "00000000010000"}, {0, 32, "000000000011000"}, {0, 33, "000000000010111"},
    {0, 34, "000000000010110"}, {0, 35, "000000000010101"}, {0, 36, "000000000010100"},
    {0, 37, "000000000010011"}, {0, 38, "000000000010010"}, {0, 39, "000000000010001"},
    {0, 40, "000000000010000"},
    {1, 1, "011"}, {1, 2, "000110"}, {1, 3, "00100101"}, {1, 4, "0000001100"}, {1, 5, "000000011011"},
    {1, 6, "0000000010110"}, {1, 7, "0000000010101"}, {1, 8, "000000000011111"}, {1, 9, "000000000011110"},
    {1, 10, "000000000011101"}, {1, 11, "000000000011100"}, {1, 12, "000000000011011"},
    {1, 13, "000000000011010"}, {1, 14, "000000000011001"}, {1, 15, "0000000000010011"},
    {1, 16, "0000000000010010"}, {1, 17, "0000000000010001"}, {1, 18, "0000000000010000"},
    {2, 1, "0101"}, {2, 2, "0000100"}, {2, 3, "0000001011"}, {2, 4, "000000010100"}, {2, 5, "0000000010100"},
    {3, 1, "00111"}, {3, 2, "00100100"}, {3, 3, "000000011100"}, {3, 4, "0000000010011"},
    {4, 1, "00110"}, {4, 2, "0000001111"}, {4, 3, "000000010010"},
    {5, 1, "000111"}, {5, 2, "0000001001"}, {5, 3, "0000000010010"},
    {6, 1, "000101"}, {6, 2, "000000011110"}, {6, 3, "0000000000010100"},
    {7, 1, "000100"}, {7, 2, "000000010101"}, {8, 1, "0000111"}, {8, 2, "000000010001"},
    {9, 1, "0000101"}, {9, 2, "0000000010001"}, {10, 1, "00100111"}, {10, 2, "0000000010000"},
    {11, 1, "00100011"}, {11, 2, "0000000000011010"}, {12, 1, "00100010"}, {12, 2, "0000000000011001"},
    {13, 1, "00100000"}, {13, 2, "0000000000011000"}, {14, 1, "0000001110"}, {14, 2, "0000000000010111"},
    {15, 1, "0000001101"}, {15, 2, "0000000000010110"}, {16, 1, "0000001000"}, {16, 2, "0000000000010101"},
    {17, 1, "000000011111"}, {18, 1, "000000011010"}, {19, 1, "000000011001"}, {20, 1, "000000010111"},
    {21, 1, "000000010110"}, {22, 1, "0000000011111"}, {23, 1, "0000000011110"}, {24, 1, "0000000011101"},
    {25, 1, "0000000011100"}, {26, 1, "0000000011011"}, {27, 1, "0000000000011111"},
    {28, 1, "0000000000011110"}, {29, 1, "0000000000011101"}, {30, 1, "0000000000011100"},
    {31, 1, "0000000000011011"},
};
static_assert(sizeof Short_codes / sizeof Short_codes[0] == 111);

void put_escape(stream_writer &w, int run, int level)
{
    w.code("000001");
    w.put(uint32_t(run), 6);
    if (level > -128 && level < 128 && level != 0) {
        w.put(uint32_t(level) & 0xff, 8);
    } else if (level >= 0) {
        w.put(0, 8);
        w.put(uint32_t(level), 8);
    } else {
        w.put(0x80, 8);
        w.put(uint32_t(level + 256), 8);
    }
}

// A non-intra block: the first coefficient's "1s" when it can, short codes, escapes, end_of_block.
void put_block(stream_writer &w, const block_codes &codes, bool escapes_only = false)
{
    for (size_t i = 0; i < codes.size(); i++) {
        const coefficient &c = codes[i];
        int magnitude = c.level < 0 ? -c.level : c.level;
        if (!escapes_only && i == 0 && c.run == 0 && magnitude == 1) {
            w.code("1");
            w.put(c.level < 0, 1);
            continue;
        }
        const short_code *found = nullptr;
        for (const short_code &s : Short_codes)
            if (!escapes_only && s.run == c.run && s.level == magnitude && c.level != 0)
                found = &s;
        if (found) {
            w.code(found->code);
            w.put(c.level < 0, 1);
        } else {
            put_escape(w, c.run, c.level);
        }
    }
    w.code("10");
}

// The parsers on a context of their own, reading bits from memory.
struct parser {
    Z *z;
    std::vector<uint8_t> bytes;
    size_t pos = 0;

    static void refill(bits *reader, bits_chunk *out)
    {
        auto *p = static_cast<parser *>(reader->owner);
        static const uint8_t zeros[8] = {};
        if (p->pos >= p->bytes.size()) {
            out->data = zeros;
            out->length = sizeof zeros;
            return;
        }
        out->data = p->bytes.data() + p->pos;
        out->length = uint32_t(p->bytes.size() - p->pos);
        p->pos = p->bytes.size();
    }

    explicit parser(const uint8_t *non_intra_matrix = nullptr)
    {
        z = static_cast<Z *>(calloc(1, sizeof(Z)));
        if (int st; video_decoder_init(z, &st) != VIDEO_INIT_DONE)
            abort();
        z->scan_table = Zigzag_standard;
        for (int k = 0; k < 64; k++)
            z->non_intra_matrix[k] = non_intra_matrix ? non_intra_matrix[k] : 16;
        z->cached_idct_mode = 1;
        init_quant_scaled_matrices(z, 1);
        idctcache_init(z);
    }
    ~parser()
    {
        z->idct_routines.release(z->idct_context);
        free(z);
    }

    // The coded blocks of one macroblock through the straight (cached false) or cached parser.
    // The bit reader at the start of stream.
    void start(const std::vector<uint8_t> &stream)
    {
        bytes = stream;
        pos = 0;
        z->video_bits.owner = this;
        bits_init(&z->video_bits, refill, nullptr);
    }

    std::vector<out64> parse(const std::vector<uint8_t> &stream, uint32_t q, uint32_t cbp, bool cached)
    {
        start(stream);
        z->quantizer_scale = q;
        z->coded_block_pattern = cbp;
        if (cached)
            parse_blocks(z);
        else
            parse_blocks_straight(z);
        std::vector<out64> out;
        for (int b = 0; b < 6; b++)
            if (cbp & (0x20u >> b)) {
                out64 o;
                memcpy(o.data(), z->block_data[b], 64);
                out.push_back(o);
            }
        return out;
    }
};

std::vector<uint8_t> encode(const std::vector<block_codes> &blocks, bool escapes_only = false)
{
    stream_writer w;
    for (const block_codes &b : blocks)
        put_block(w, b, escapes_only);
    w.align();
    return w.bytes;
}

// --- The model, from the rules.

// Dequantisation of a non-intra level at natural index k for scale q and weight m.
int dequantised(int level, int q, int m)
{
    if (level == 0)
        return 0;
    int magnitude = level < 0 ? -level : level;
    int v = ((2 * magnitude + 1) * m * 2 * q) >> 6;
    if (v != 0 && v % 2 == 0)
        v--;
    return level < 0 ? -v : v;
}

// The registered transform of coefficients: DC only when the highest index is 0.
out64 transform(parser &p, std::array<int16_t, 64> c, uint32_t highest)
{
    out64 o;
    const idct_ops &idct = p.z->idct_routines;
    const int8_t *r = highest == 0 ? idct.transform_dc(p.z->idct_context, c.data(), o.data())
                                   : idct.transform(p.z->idct_context, c.data(), o.data(), highest);
    memcpy(o.data(), r, 64);
    return o;
}

// The output of a block holding one coefficient, as the straight parser makes it.
out64 single(parser &p, int pos, int level, int q)
{
    std::array<int16_t, 64> c{};
    uint32_t k = Zigzag_standard[pos];
    c[k] = int16_t(dequantised(level, q, p.z->non_intra_matrix[k]));
    return transform(p, c, k);
}

// Byte-wise arithmetic with the carries of 32-bit little-endian words: sum (sign -1 subtracts)
// of a and b, the carry or borrow of each byte passed into the next byte of its word.
out64 word_add(const out64 &a, const out64 &b, int sign)
{
    out64 o;
    for (int w = 0; w < 64; w += 4) {
        int carry = 0;
        for (int i = w; i < w + 4; i++) {
            int v = int(uint8_t(a[size_t(i)])) + sign * int(uint8_t(b[size_t(i)])) + carry;
            o[size_t(i)] = int8_t(uint8_t(v & 0xff));
            carry = v >> 8; // -1, 0 or 1
        }
    }
    return o;
}

out64 straight_model(parser &p, const block_codes &codes, int q)
{
    std::array<int16_t, 64> c{};
    uint32_t highest = 0;
    int pos = 0;
    for (const coefficient &x : codes) {
        pos += x.run;
        uint32_t k = Zigzag_standard[pos];
        c[k] = int16_t(dequantised(x.level, q, p.z->non_intra_matrix[k]));
        highest = std::max(highest, k);
        pos++;
    }
    return transform(p, c, highest);
}

out64 cached_model(parser &p, const block_codes &codes, int q)
{
    out64 out{}, zero{};
    std::array<int16_t, 64> c{};
    bool switched = false, first_switched = false;
    int pos = 0, n = 0;
    for (const coefficient &x : codes) {
        pos += x.run;
        int magnitude = x.level < 0 ? -x.level : x.level;
        bool cacheable = magnitude >= 1 && magnitude <= 4 && pos <= 25 && n < 8;
        if (!switched && cacheable) {
            out64 entry = single(p, pos, magnitude, q);
            out = word_add(n == 0 ? zero : out, entry, x.level < 0 ? -1 : 1);
        } else {
            if (!switched)
                first_switched = n == 0;
            switched = true;
            uint32_t k = Zigzag_standard[pos];
            c[k] = int16_t(dequantised(x.level, q, p.z->non_intra_matrix[k]));
        }
        pos++;
        n++;
    }
    if (!switched)
        return out;
    if (first_switched)
        return straight_model(p, codes, q);
    out64 rest = transform(p, c, 63);
    return word_add(out, rest, 1);
}

// A random block of the kind B pictures hold: mostly a few small levels early in the scan,
// sometimes larger or later ones, now and then a broken escape of level 0.
block_codes random_block(std::mt19937 &rng)
{
    block_codes b;
    int n = 1 + int(rng() % (rng() % 4 == 0 ? 14 : 5));
    int pos = -1;
    for (int i = 0; i < n; i++) {
        int run = int(rng() % (rng() % 3 == 0 ? 12 : 3));
        if (pos + 1 + run > 63)
            break;
        pos += 1 + run;
        int level;
        switch (rng() % 10) {
        case 0: level = int(rng() % 250) + 5; break; // long codes and escapes
        case 1: level = 0; break;
        default: level = 1 + int(rng() % 4);
        }
        if (rng() % 2)
            level = -level;
        b.push_back({run, level});
    }
    return b;
}

TEST(IdctCache, EntriesAreTheStraightParsersOutputForOnePositiveCoefficient)
{
    parser p;
    int compared = 0;
    for (int q = 1; q <= 31; q++)
        for (int pos = 0; pos < IDCT_CACHE_POSITIONS; pos++)
            for (int level = 1; level <= IDCT_CACHE_LEVELS; level++) {
                std::vector<out64> got = p.parse(encode({{{pos, level}}}), uint32_t(q), 0x20, false);
                ASSERT_EQ(memcmp(got[0].data(), p.z->idct_cache[q - 1][pos][level - 1], 64), 0)
                    << "q " << q << " position " << pos << " level " << level;
                compared++;
            }
    EXPECT_EQ(compared, 31 * 26 * 4);
}

TEST(IdctCache, WorkedEntriesAndAMatrixChangeAtOneIndex)
{
    parser p;
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(p.z->idct_cache[0][0][0][i], 0);   // coefficient 1: 1 / 8 rounds to 0
        EXPECT_EQ(p.z->idct_cache[30][0][3][i], 17); // coefficient 139 / 8
    }
    std::vector<int8_t> before(&p.z->idct_cache[0][0][0][0], &p.z->idct_cache[0][0][0][0] + sizeof p.z->idct_cache);
    p.z->non_intra_matrix[5] = 40;
    init_quant_scaled_matrices(p.z, 1);
    idctcache_init(p.z);
    int changed = 0;
    for (int q = 0; q < 31; q++)
        for (int pos = 0; pos < IDCT_CACHE_POSITIONS; pos++)
            for (int l = 0; l < IDCT_CACHE_LEVELS; l++) {
                bool same = memcmp(p.z->idct_cache[q][pos][l], &before[size_t(((q * 26 + pos) * 4 + l) * 64)], 64) == 0;
                if (Zigzag_standard[pos] != 5)
                    EXPECT_TRUE(same) << q << " " << pos << " " << l;
                else
                    changed += !same;
            }
    EXPECT_GT(changed, 31 * 4 / 2);
}

TEST(CachedParser, RandomBMacroblocksMatchTheModelOfTheWordArithmeticBlockByBlock)
{
    const uint8_t matrix[64] = {16, 17, 18, 19, 20, 21, 22, 23, 17, 18, 19, 20, 21, 22, 23, 24, 18, 19, 20, 21, 22, 23,
                                24, 25, 19, 20, 21, 22, 23, 24, 26, 27, 20, 21, 22, 23, 25, 26, 27, 28, 21, 22, 23, 24,
                                26, 27, 28, 30, 22, 23, 24, 26, 27, 28, 30, 31, 23, 24, 25, 27, 28, 30, 31, 33};
    std::mt19937 rng(7);
    int differing = 0, mixed = 0;
    for (const uint8_t *m : {static_cast<const uint8_t *>(nullptr), matrix}) {
        parser p(m);
        for (int trial = 0; trial < 400; trial++) {
            uint32_t q = 1 + rng() % 31, cbp = 1 + rng() % 63;
            std::vector<block_codes> blocks;
            for (int b = 0; b < 6; b++)
                if (cbp & (0x20u >> b))
                    blocks.push_back(random_block(rng));
            std::vector<uint8_t> stream = encode(blocks, trial % 5 == 0);
            std::vector<out64> straight = p.parse(stream, q, cbp, false);
            std::vector<out64> cached = p.parse(stream, q, cbp, true);
            ASSERT_EQ(cached.size(), blocks.size());
            for (size_t b = 0; b < blocks.size(); b++) {
                SCOPED_TRACE("trial " + std::to_string(trial) + " block " + std::to_string(b));
                ASSERT_EQ(straight[b], straight_model(p, blocks[b], int(q)));
                ASSERT_EQ(cached[b], cached_model(p, blocks[b], int(q)));
                differing += cached[b] != straight[b];
                mixed += blocks[b].size() > 1;
            }
        }
    }
    // The word arithmetic does show: negated and summed entries differ from the transform.
    EXPECT_GT(differing, 50);
    EXPECT_GT(mixed, 500);
}

TEST(StraightParser, EveryCodeOfTheTableWithEitherSignGivesItsRunAndLevel)
{
    // Each code as the second coefficient of a block, after (0, 1) and before a small code, at
    // a scale and matrix where every level reconstructs to a different value.
    parser p;
    for (const short_code &c : Short_codes)
        for (int sign : {1, -1}) {
            SCOPED_TRACE(std::string(c.code) + (sign < 0 ? " negative" : ""));
            block_codes codes = {{0, 1}, {c.run, sign * c.level}, {0, -2}};
            std::vector<out64> got = p.parse(encode({codes}), 7, 0x20, false);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], straight_model(p, codes, 7));
        }
}

TEST(IntraParser, EveryCodeOfTheTableWithEitherSignGivesItsCoefficient)
{
    // Each code as the only AC coefficient of an intra luminance block (DC size 0), with a matrix
    // whose weights all differ, at a fine and a coarse scale: coefficient = sign x ((|level| x
    // W[k] x 2q) >> 5) at the natural index of its scan position, the DC 4 x 128.
    parser p;
    for (int k = 0; k < 64; k++)
        p.z->intra_matrix[k] = uint16_t(8 + 3 * k);
    init_quant_scaled_matrices(p.z, 0);
    for (uint32_t q : {3u, 31u})
        for (const short_code &c : Short_codes)
            for (int sign : {1, -1}) {
                SCOPED_TRACE(std::string(c.code) + (sign < 0 ? " negative" : "") + " q " + std::to_string(q));
                stream_writer w;
                w.code("100"); // dct_dc_size 0
                w.code(c.code);
                w.put(sign < 0, 1);
                w.code("10");
                for (const char *dc : {"100", "100", "100", "00", "00"}) {
                    w.code(dc);
                    w.code("10");
                }
                w.align();
                p.start(w.bytes);
                p.z->quantizer_scale = q;
                p.z->dc_predictor[0] = p.z->dc_predictor[1] = p.z->dc_predictor[2] = 128;
                parse_blocks_intra(p.z);
                uint32_t k = Zigzag_standard[1 + c.run];
                std::array<int16_t, 64> want{};
                want[0] = 4 * 128;
                want[k] = int16_t(sign * ((c.level * p.z->intra_matrix[k] * 2 * int(q)) >> 5));
                std::array<int16_t, 64> got;
                memcpy(got.data(), p.z->coefficients[0], sizeof got);
                EXPECT_EQ(got, want);
                EXPECT_EQ(p.z->block_dc_only[0], k);
            }
}

TEST(IntraParser, DcDifferentialsOfEverySizeAndSignAddToThePredictors)
{
    // dct_dc_size 0..8 in the luminance and chrominance tables, each differential at the ends
    // of its range (first bit 0: negative, value - (2^size - 1); first bit 1: the value), in
    // the first luminance block (the other three of size 0 keep its sum) and in Cb and Cr, each
    // added to its plane's predictor.
    static const char *const luma_sizes[] = {"100", "00", "01", "101", "110", "1110", "11110", "111110", "1111110"};
    static const char *const chroma_sizes[] = {"00",    "01",     "10",      "110",     "1110",
                                               "11110", "111110", "1111110", "11111110"};
    parser p;
    init_quant_scaled_matrices(p.z, 0);
    init_block_layout(p.z);
    for (uint32_t size = 0; size <= 8; size++)
        for (uint32_t v : {0u, (1u << size) / 2 - (size ? 1 : 0), (1u << size) / 2, (1u << size) - 1}) {
            SCOPED_TRACE("size " + std::to_string(size) + " value " + std::to_string(v));
            const int d = size == 0 ? 0 : v >> (size - 1) ? int(v) : int(v) - int((1u << size) - 1);
            stream_writer w;
            for (int b = 0; b < 6; b++) {
                const uint32_t s = b == 0 || b >= 4 ? size : 0;
                w.code(b < 4 ? luma_sizes[s] : chroma_sizes[s]);
                if (s)
                    w.put(v, int(s));
                w.code("10");
            }
            w.align();
            p.start(w.bytes);
            p.z->quantizer_scale = 8;
            const int predictor = d < 0 ? 255 : 0; // the sum stays in 0..255
            p.z->dc_predictor[0] = p.z->dc_predictor[1] = p.z->dc_predictor[2] = predictor;
            parse_blocks_intra(p.z);
            for (int b = 0; b < 6; b++)
                EXPECT_EQ(p.z->coefficients[b][0], 4 * (predictor + d)) << "block " << b;
            for (int plane = 0; plane < 3; plane++)
                EXPECT_EQ(p.z->dc_predictor[plane], predictor + d) << "plane " << plane;
        }
}

TEST(CachedParser, ABrokenEscapeOfLevelZeroStaysOutsideTheCache)
{
    // Level 0 first, among cached ones, and at the last cached position: ASan would see any
    // read before an entry; the result is that of the straight parser for the cached-free cases.
    parser p;
    const std::vector<block_codes> cases = {
        {{0, 0}},
        {{0, 0}, {0, 1}},
        {{0, 2}, {3, 0}, {0, -1}},
        {{25, 0}},
        {{2, 3}, {0, 0}, {1, -4}},
    };
    for (const block_codes &c : cases) {
        std::vector<uint8_t> stream = encode({c}, true);
        for (uint32_t q : {1u, 31u}) {
            std::vector<out64> cached = p.parse(stream, q, 0x01, true);
            EXPECT_EQ(cached[0], cached_model(p, c, int(q)));
        }
    }
    std::vector<out64> zero = p.parse(encode({{{0, 0}}}, true), 31, 0x01, true);
    EXPECT_EQ(zero[0], out64{});
}

TEST(CachedParser, APositionPastTheBlockIsFault1InBothParsers)
{
    parser p;
    std::vector<uint8_t> stream = encode({{{10, 1}, {60, 2}}}, true);
    for (bool cached : {false, true}) {
        int fault = 0;
        try {
            p.parse(stream, 4, 0x20, cached);
        } catch (const video_fault &f) {
            fault = f.code;
        }
        EXPECT_EQ(fault, FAULT_COEFFICIENT_POSITION) << cached;
    }
}

TEST(MotionVectors, CodesResidualsPredictorsAndTheirWrap)
{
    struct vector_case {
        const char *name;
        uint32_t f_code;
        int predictor; // horizontal
        const char *bits; // horizontal, then vertical "1" (motion code 0: the vertical predictor, 0)
        int expected;
    } cases[] = {
        {"motion code 0 keeps the predictor", 3, -40, "11", -40},
        {"f_code 1: codes map directly", 1, 4, "0011" "1", 2},
        {"f_code 1: predictor 15 and code 2 wrap to -15", 1, 15, "0010" "1", -15},
        {"f_code 2: predictor 0, code 3, r 1 gives 6", 2, 0, "00010" "1" "1", 6},
        {"f_code 2: predictor 30, the same code: 36 wraps to -28", 2, 30, "00010" "1" "1", -28},
        {"f_code 2: code -3, r 1 gives -6", 2, 0, "00011" "1" "1", -6},
        {"f_code 7: code 16, r 63 reaches the top of the range", 7, -1, "00000011000" "111111" "1", 1023},
        {"f_code 7: one more wraps to the bottom", 7, 0, "00000011000" "111111" "1", -1024},
    };
    parser p;
    for (const vector_case &c : cases) {
        SCOPED_TRACE(c.name);
        stream_writer w;
        w.code(c.bits);
        w.align();
        p.start(w.bytes);
        p.z->f_code[0][0] = p.z->f_code[0][1] = c.f_code;
        p.z->motion_f[0][0] = p.z->motion_f[0][1] = 1u << (c.f_code - 1);
        p.z->pmv[0][0] = 0;
        p.z->pmv[0][1] = c.predictor;
        decode_frame_vector(p.z, 0);
        EXPECT_EQ(p.z->motion_vector[0][1], c.expected);
        EXPECT_EQ(p.z->motion_vector[0][0], 0);
        EXPECT_EQ(p.z->pmv[0][1], c.expected);
    }
    // The code space left over after a leading 0 is refused.
    stream_writer w;
    w.code("0000000000000");
    w.align();
    p.start(w.bytes);
    p.z->f_code[1][0] = p.z->f_code[1][1] = 1;
    p.z->motion_f[1][0] = p.z->motion_f[1][1] = 1;
    int fault = 0;
    try {
        decode_frame_vector(p.z, 1);
    } catch (const video_fault &f) {
        fault = f.code;
    }
    EXPECT_EQ(fault, FAULT_MOTION_VECTOR_VLC);
}

} // namespace
