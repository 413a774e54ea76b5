// Variable-length code tables against a naive bit-by-bit matcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/bits.h"
#include "runtime/huf.h"

namespace {

// A table over texts the test owns.
struct table {
    std::vector<std::string> texts;
    std::vector<huf_entry> entries;
    huf_table t{};

    explicit table(std::vector<std::string> codes, std::vector<uint32_t> lens = {})
        : texts(std::move(codes))
    {
        for (size_t i = 0; i < texts.size(); i++)
            entries.push_back({texts[i].c_str(), i < lens.size() ? lens[i] : 0, 0xdeadbeef});
        t.count = uint32_t(entries.size());
        t.entries = entries.data();
    }
    ~table() { free(t.lookup); }
    // The entry index and the code length of each window.
    std::vector<uint8_t> lookup() const { return every_other(0); }
    std::vector<uint8_t> lengths() const { return every_other(1); }
    std::vector<uint8_t> every_other(size_t first) const
    {
        std::vector<uint8_t> v;
        for (size_t w = 0; w < size_t(1) << t.max_len; w++)
            v.push_back(t.lookup[2 * w + first]);
        return v;
    }
};

// Index of the entry whose code starts the window, or 0xff, one bit at a time.
uint32_t naive_match(const std::vector<std::string> &codes, const std::string &window)
{
    for (size_t i = 0; i < codes.size(); i++) {
        size_t k = 0;
        while (k < codes[i].size() && k < window.size() && codes[i][k] == window[k])
            k++;
        if (k == codes[i].size())
            return uint32_t(i);
    }
    return 0xff;
}

// A random prefix-free set: leaves of a random binary tree no deeper than max_depth,
// with some leaves dropped when the set is to be incomplete.
std::vector<std::string> random_codes(std::mt19937 &rng, unsigned count, unsigned max_depth, bool complete)
{
    std::vector<std::string> leaves{""};
    while (leaves.size() < count) {
        // Half the time split the newest leaf, so that long codes are common.
        size_t i = rng() % 2 ? leaves.size() - 1 : rng() % leaves.size();
        if (leaves[i].size() >= max_depth)
            continue;
        std::string l = leaves[i];
        leaves[i] = l + "0";
        leaves.push_back(l + "1");
    }
    if (!complete) {
        size_t drop = 1 + rng() % std::max<size_t>(1, leaves.size() / 3);
        for (size_t k = 0; k < drop && leaves.size() > 1; k++)
            leaves.erase(leaves.begin() + long(rng() % leaves.size()));
    }
    std::shuffle(leaves.begin(), leaves.end(), rng);
    return leaves;
}

struct end_of_data {};

void refill_once(bits *b, bits_chunk *c)
{
    auto *data = static_cast<std::vector<uint8_t> *>(b->owner);
    if (b->base != 0 || b->len != 0)
        throw end_of_data{};
    c->data = data->data();
    c->length = uint32_t(data->size());
}

TEST(VlcTable, RandomCodeSetsMatchANaiveMatcher)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 120; round++) {
        const bool complete = round % 2 == 0;
        const unsigned max_depth = 1 + rng() % 16;
        const unsigned count = 1 + rng() % std::min(255u, (1u << std::min(max_depth, 8u)));
        std::vector<std::string> codes = random_codes(rng, std::max(count, 2u), max_depth, complete);
        if (codes.size() > 255)
            codes.resize(255);
        // Write the ones in various ways; give some lengths explicitly with junk behind.
        std::vector<std::string> texts;
        std::vector<uint32_t> lens;
        for (const auto &c : codes) {
            std::string t;
            for (char ch : c)
                t += ch == '0' ? '0' : "1x2X"[rng() % 4];
            if (rng() % 3 == 0) {
                lens.push_back(uint32_t(t.size()));
                t += "10z";
            } else {
                lens.push_back(0);
            }
            texts.push_back(t);
        }
        table tb(texts, lens);
        ASSERT_EQ(huf_init(&tb.t), 0);
        size_t longest = 0;
        for (size_t i = 0; i < codes.size(); i++) {
            longest = std::max(longest, codes[i].size());
            ASSERT_EQ(tb.entries[i].len, codes[i].size());
            ASSERT_EQ(tb.entries[i].value, codes[i].empty() ? 0 : std::stoul(codes[i], nullptr, 2));
        }
        ASSERT_EQ(tb.t.max_len, longest);
        const auto lookup = tb.lookup(), lengths = tb.lengths();
        for (uint32_t w = 0; w < lookup.size(); w++) {
            std::string window;
            for (int k = int(longest) - 1; k >= 0; k--)
                window += char('0' + (w >> k & 1));
            ASSERT_EQ(lookup[w], naive_match(codes, window)) << "round " << round << " window " << window;
            ASSERT_EQ(lengths[w], lookup[w] == HUF_INVALID ? 0 : tb.entries[lookup[w]].len) << "window " << window;
        }

        // Decode a random sequence of codes through the bit reader.
        std::vector<uint32_t> picked;
        std::string stream;
        while (stream.size() < 4000) {
            picked.push_back(uint32_t(rng() % codes.size()));
            stream += codes[picked.back()];
        }
        std::vector<uint8_t> bytes((stream.size() + 7) / 8 + 8, 0);
        for (size_t k = 0; k < stream.size(); k++)
            if (stream[k] == '1')
                bytes[k / 8] |= uint8_t(0x80 >> (k % 8));
        bits b{};
        b.owner = &bytes;
        bits_init(&b, refill_once, nullptr);
        for (size_t k = 0; k < picked.size(); k++) {
            uint64_t before = bits_bit_position(&b);
            ASSERT_EQ(_huf_read_fast(&b, &tb.t), picked[k]) << "round " << round << " code " << k;
            ASSERT_EQ(bits_bit_position(&b) - before, codes[picked[k]].size());
            ASSERT_GE(b.valid, 16u);
        }
    }
}

TEST(VlcTable, SmallTablesOfTheDecoders)
{
    table full({"1", "01", "00"});
    ASSERT_EQ(huf_init(&full.t), 0);
    EXPECT_EQ(full.t.max_len, 2u);
    EXPECT_EQ(full.lookup(), (std::vector<uint8_t>{2, 1, 0, 0}));

    table gap({"1", "01"});
    ASSERT_EQ(huf_init(&gap.t), 0);
    EXPECT_EQ(gap.lookup(), (std::vector<uint8_t>{0xff, 1, 0, 0}));
    // Reading where no code reaches gives the marker and consumes nothing.
    std::vector<uint8_t> zeros(8, 0);
    bits z{};
    z.owner = &zeros;
    bits_init(&z, refill_once, nullptr);
    EXPECT_EQ(_huf_read_fast(&z, &gap.t), HUF_INVALID);
    EXPECT_EQ(bits_bit_position(&z), 0u);

    // A length of 0 is the text's length; a given length is kept, even when shorter.
    table lens({"0011", "0111", "1x"}, {0, 2, 0});
    ASSERT_EQ(huf_init(&lens.t), 0);
    EXPECT_EQ(lens.entries[0].len, 4u);
    EXPECT_EQ(lens.entries[1].len, 2u);
    EXPECT_EQ(lens.entries[1].value, 1u);
    EXPECT_EQ(lens.entries[2].value, 3u);
    EXPECT_EQ(lens.t.max_len, 4u);
    auto l = lens.lookup();
    EXPECT_EQ(l[0x3], 0u);
    EXPECT_EQ(l[0x4], 1u);
    EXPECT_EQ(l[0x7], 1u);
    EXPECT_EQ(l[0xc], 2u);
    EXPECT_EQ(l[0xf], 2u);
    EXPECT_EQ(l[0x0], 0xff);
    EXPECT_EQ(l[0x8], 0xff);

    // Overlapping codes: the later entry wins.
    table overlap({"0", "01"});
    ASSERT_EQ(huf_init(&overlap.t), 0);
    EXPECT_EQ(overlap.lookup(), (std::vector<uint8_t>{0, 1, 0xff, 0xff}));

    // An empty table and a lone empty code: a zero-bit window.
    table empty({});
    ASSERT_EQ(huf_init(&empty.t), 0);
    EXPECT_EQ(empty.lookup(), (std::vector<uint8_t>{0xff}));
    table lone({""});
    ASSERT_EQ(huf_init(&lone.t), 0);
    EXPECT_EQ(lone.lookup(), (std::vector<uint8_t>{0}));
    bits b{};
    b.cache = 0xffffffff;
    EXPECT_EQ(huf_peek(&b, &lone.t), 0u);

    // Building again replaces the lookup (the sanitizer sees the old one freed).
    ASSERT_EQ(huf_init(&full.t), 0);
    EXPECT_EQ(full.lookup(), (std::vector<uint8_t>{2, 1, 0, 0}));
}

TEST(VlcTable, TablesThatCannotBeBuiltAreRefused)
{
    std::vector<std::string> many;
    for (int i = 0; i < 256; i++)
        many.push_back(std::string(8, '0') + char('0' + i % 2)); // the count alone refuses it
    table too_many(many);
    EXPECT_NE(huf_init(&too_many.t), 0);
    EXPECT_EQ(too_many.t.lookup, nullptr);

    table too_long({"1", std::string(16, '0') + "1"});
    EXPECT_NE(huf_init(&too_long.t), 0);
    EXPECT_EQ(too_long.t.lookup, nullptr);
    table longest({"1", std::string(15, '0') + "1"});
    EXPECT_EQ(huf_init(&longest.t), 0);
    EXPECT_EQ(longest.t.max_len, 16u);

    // A given length beyond the end of the text.
    table short_text({"1", "01"}, {0, 5});
    EXPECT_NE(huf_init(&short_text.t), 0);
    EXPECT_EQ(short_text.t.lookup, nullptr);
}

} // namespace
