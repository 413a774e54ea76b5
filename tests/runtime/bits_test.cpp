// The bit reader against a naive model that keeps the cached bits as a list and the
// byte stream as one array, over random chunkings and random operation sequences.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/bits.h"
#include "support/child.h"

namespace {

// Feeds the same chunked bytes to the bit reader and to a slow model and requires equal results
// and equal state after every operation. chunked_stream serves the reader through its refill
// callback and throws end_of_data when no chunk is left; the model reads the same stream object
// and throws the same type. run_random draws the operations, applies each to both sides and lets
// same_state compare them until both run out. The remaining tests use short streams from stream_of
// to pin exact values at chunk edges, at the end of data and in printing.
struct end_of_data {};

// The chunks of one stream, each in an allocation of its own so that the sanitizer sees
// any byte read past a chunk's end.
struct chunked_stream {
    std::vector<uint8_t> bytes;                    // the whole stream
    std::vector<uint32_t> offset;                  // stream position of each chunk
    std::vector<std::unique_ptr<uint8_t[]>> chunk; // the chunks' own copies
    std::vector<uint32_t> length;
    size_t handed = 0;                             // chunks given to the reader so far
    std::vector<uint32_t> base_at_refill;          // the reader's base at each refill

    // The offset is taken before the bytes are appended, so it is the chunk's first position:
    // chunks of 3, 1 and 3 bytes get 0, 3 and 4. An empty chunk shares its offset with the next
    // one.
    void add(const std::vector<uint8_t> &data)
    {
        offset.push_back(uint32_t(bytes.size()));
        length.push_back(uint32_t(data.size()));
        chunk.emplace_back(new uint8_t[data.size()]);
        std::copy(data.begin(), data.end(), chunk.back().get());
        bytes.insert(bytes.end(), data.begin(), data.end());
    }

    // Finds its stream through b->owner. The base is recorded before the test for the end, so a
    // refill that throws is recorded too. The chunk's memory stays with the stream, which must
    // therefore outlive the reader's use of it.
    static void refill(bits *b, bits_chunk *c)
    {
        auto *s = static_cast<chunked_stream *>(b->owner);
        s->base_at_refill.push_back(b->base);
        if (s->handed == s->chunk.size())
            throw end_of_data{};
        c->data = s->chunk[s->handed].get();
        c->length = s->length[s->handed];
        s->handed++;
    }

    void start(bits *b)
    {
        // The owner must be set first, because bits_init already fetches bytes and so calls
        // refill.
        b->owner = this;
        bits_init(b, refill, nullptr);
    }
};

// What the reader must do, one bit at a time.
struct model {
    const chunked_stream &s;
    size_t p = 0;     // next byte of the stream not yet taken
    size_t chunk = 0; // chunk the reader is in
    std::deque<int> cached;

    // Two fills give the 32 cached bits with which a fresh reader starts. A stream without chunks
    // has to end here, since chunk_end would index an empty vector.
    explicit model(const chunked_stream &st) : s(st)
    {
        if (s.chunk.empty())
            throw end_of_data{};
        fill16();
        fill16();
    }

    size_t chunk_end() const { return s.offset[chunk] + s.length[chunk]; }
    void next_chunk()
    {
        // Throws before moving on, so chunk remains a valid index after the end of data.
        if (chunk + 1 == s.chunk.size())
            throw end_of_data{};
        chunk++;
    }
    uint32_t take()
    {
        // The chunk changes when a byte is needed, not when the last one is taken, which
        // same_state relies on when it counts refills. One step is enough as long as no chunk is
        // empty, and run_random makes none.
        if (p == chunk_end())
            next_chunk();
        return s.bytes[p++];
    }
    uint32_t get2()
    {
        // The first byte is fetched in a statement of its own, which fixes the order: 0x9a
        // followed by 0xbc gives 0x9abc.
        uint32_t hi = take();
        return hi << 8 | take();
    }
    // A skip that ends exactly at a chunk's end stays in that chunk: from position 4 in a first
    // chunk of 6 bytes, skipping 2 moves to 6 without a step. If the stream is too short, p keeps
    // its old value.
    void skip(uint32_t n)
    {
        size_t target = p + n;
        while (target > chunk_end())
            next_chunk();
        p = target;
    }
    void fill16()
    {
        // Adding 16 bits to at most 16 keeps the cache within 32, and between operations at least
        // 16 bits are there.
        if (cached.size() > 16)
            return;
        uint32_t w = get2();
        for (int i = 15; i >= 0; i--)
            cached.push_back(int(w >> i & 1));
    }
    // Takes the oldest bits, the first becoming the highest of the result. The caller must ensure
    // that n bits are cached; 0 gives 0.
    uint32_t pop(unsigned n)
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; i++) {
            v = v << 1 | uint32_t(cached.front());
            cached.pop_front();
        }
        return v;
    }
    uint32_t peek(unsigned n) const
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; i++)
            v = v << 1 | uint32_t(cached[i]);
        return v;
    }
    uint32_t read(unsigned n)
    {
        if (cached.size() >= n) {
            uint32_t v = pop(n);
            fill16();
            return v;
        }
        // Too few bits are cached, so all of them are used up, two fills bring 32 new ones, and k
        // of those complete the value. With 20 cached and n = 32, k is 12 and 20 bits remain. As
        // at least 16 are cached beforehand, k is at most 16 and no further fill is needed.
        unsigned k = n - unsigned(cached.size());
        uint32_t old = pop(unsigned(cached.size()));
        fill16();
        fill16();
        return uint32_t(uint64_t(old) << k) | pop(k);
    }
    void seek(uint32_t n)
    {
        // Goes in steps of 16 because no more than that is sure to be cached. A seek of 40 pops
        // 16, 16 and then 8, with a fill after each.
        while (n > 16) {
            pop(16);
            fill16();
            n -= 16;
        }
        pop(n);
        fill16();
    }
    // Lays the cached bits out as the reader does: the oldest in bit 31, zeros below the last.
    uint32_t cache_word() const
    {
        uint32_t c = 0;
        for (size_t i = 0; i < cached.size(); i++)
            c |= uint32_t(cached[i]) << (31 - i);
        return c;
    }
};

// The reader's record against the model: cached bits, zeros below them, chunk fields,
// refills made and the byte and bit positions.
testing::AssertionResult same_state(bits &b, const model &m, const chunked_stream &s)
{
    if (b.valid < 16 || b.valid > 32)
        return testing::AssertionFailure() << "valid " << b.valid;
    if (b.valid != m.cached.size())
        return testing::AssertionFailure() << "valid " << b.valid << " model " << m.cached.size();
    if (b.cache != m.cache_word())
        return testing::AssertionFailure() << std::hex << "cache " << b.cache << " model " << m.cache_word();
    // The number of refills must match exactly, so a reader that fetches a chunk before it needs a
    // byte fails here.
    if (s.handed != m.chunk + 1)
        return testing::AssertionFailure() << "refills " << s.handed << " model " << m.chunk + 1;
    if (b.start != s.chunk[m.chunk].get() || b.len != s.length[m.chunk] || b.end != b.start + b.len)
        return testing::AssertionFailure() << "chunk fields of chunk " << m.chunk;
    if (b.base != s.offset[m.chunk])
        return testing::AssertionFailure() << "base " << b.base << " model " << s.offset[m.chunk];
    // The cursor may stand at the end of its chunk, because the next refill waits until a byte is
    // wanted.
    if (b.cursor < b.start || b.cursor > b.end || size_t(b.cursor - b.start) != m.p - s.offset[m.chunk])
        return testing::AssertionFailure() << "cursor at " << (b.cursor - b.start) << " model "
                                           << m.p - s.offset[m.chunk];
    // The byte position counts bytes fetched; the bit position takes off the bits still cached.
    // With 4 bytes fetched and 28 bits cached it is 32 - 28 = 4.
    if (bits_byte_position(&b) != m.p || bits_bit_position(&b) != 8 * m.p - m.cached.size())
        return testing::AssertionFailure() << "position " << bits_byte_position(&b);
    return testing::AssertionSuccess();
}

// OP_COUNT has to stay last, as it is the range of the random draw. A new operation needs a case
// in both the reader's and the model's switch, and one in the draw of n if it takes a count.
enum op_kind {
    OP_READ,
    OP_READ_BACKUP,
    OP_READ_SHORT,
    OP_READ_1,
    OP_PEEK_SHORT,
    OP_FSEEK_SHORT,
    OP_FSEEK,
    OP_FILL16,
    OP_SKIP_BYTES,
    OP_GET_1,
    OP_GET_2,
    OP_GET_2_CAREFUL,
    OP_GET_4,
    OP_FILLUP_IF_EMPTY,
    OP_FILLUP,
    OP_LOCAL_READ, // through a bits_local, put back afterwards
    OP_COUNT
};

// Random operations until the stream runs out; the reader and the model must run out
// in the same operation (the refill's exception reaches the caller).
void run_random(uint32_t seed)
{
    // The seed fixes the stream and the operations, so the seed printed with a failure is enough
    // to repeat it.
    std::mt19937 rng(seed);
    chunked_stream s;
    size_t total = 200 + rng() % 3000;
    while (s.bytes.size() < total) {
        // Single bytes are frequent, so that two-byte fetches often cross a chunk's end. The
        // length is at least 1; empty chunks have a test of their own.
        size_t n = rng() % 3 == 0 ? 1 : 1 + rng() % (rng() % 2 ? 4 : 64);
        std::vector<uint8_t> c(n);
        for (auto &x : c)
            x = uint8_t(rng());
        s.add(c);
    }
    bits b{};
    s.start(&b);
    model m(s);
    ASSERT_TRUE(same_state(b, m, s)) << "after init, seed " << seed;
    for (int step = 0;; step++) {
        op_kind op = op_kind(rng() % OP_COUNT);
        unsigned n = 0;
        uint32_t got = 0, want = 0;
        bool reader_ended = false, model_ended = false;
        // The counts keep to what each call can serve: the short and local forms work within the
        // 16 bits sure to be cached, a read takes up to 32, and seeks and skips go far enough to
        // cross several chunks.
        switch (op) {
        case OP_READ:
        case OP_READ_BACKUP: n = 1 + rng() % 32; break;
        case OP_READ_SHORT:
        case OP_FSEEK_SHORT: n = rng() % 17; break;
        case OP_PEEK_SHORT:
        case OP_LOCAL_READ: n = 1 + rng() % 16; break;
        case OP_FSEEK: n = rng() % 120; break;
        case OP_SKIP_BYTES: n = rng() % 3 ? rng() % 6 : rng() % 90; break;
        default: break;
        }
        // Each side has a try block of its own, so that the model still runs the operation when
        // the reader has thrown.
        try {
            switch (op) {
            case OP_READ: got = bits_read(&b, n); break;
            case OP_READ_BACKUP: got = _bits_read_backup(&b, n); break;
            case OP_READ_SHORT: got = bits_read_short(&b, n); break;
            case OP_READ_1: got = bits_read_1(&b); break;
            case OP_PEEK_SHORT: got = bits_peek_short(&b, n); break;
            case OP_FSEEK_SHORT: bits_fseek_short(&b, n); break;
            case OP_FSEEK: bits_fseek(&b, n); break;
            case OP_FILL16: _bits_fill16(&b); break;
            case OP_SKIP_BYTES: bits_skip_bytes(&b, n); break;
            case OP_GET_1: got = bits_get_1_byte(&b); break;
            case OP_GET_2: got = bits_get_2_bytes(&b); break;
            case OP_GET_2_CAREFUL: got = _bits_get_2_bytes(&b); break;
            case OP_GET_4: got = bits_get_4_bytes(&b); break;
            case OP_FILLUP_IF_EMPTY: bits_fillup_buffer_if_empty(&b); break;
            case OP_FILLUP: _bits_fillup_buffer(&b); break;
            case OP_LOCAL_READ: {
                bits_local l(&b);
                got = l.peek(n);
                // Odd steps take consume_within when holds(2) allows it, the others consume. The
                // model treats both alike, so they must leave the same state.
                if (l.holds(2) && step % 2)
                    l.consume_within(n);
                else
                    l.consume(n);
                // The local state must go back into b before same_state looks at it.
                l.put_back();
                break;
            }
            case OP_COUNT: break;
            }
        } catch (const end_of_data &) {
            reader_ended = true;
        }
        try {
            switch (op) {
            case OP_READ:
            case OP_READ_BACKUP: want = m.read(n); break;
            case OP_READ_SHORT:
            case OP_LOCAL_READ:
                want = m.pop(n);
                m.fill16();
                break;
            case OP_READ_1:
                want = m.pop(1);
                m.fill16();
                break;
            case OP_PEEK_SHORT: want = m.peek(n); break;
            case OP_FSEEK_SHORT:
                m.pop(n);
                m.fill16();
                break;
            case OP_FSEEK: m.seek(n); break;
            case OP_FILL16: m.fill16(); break;
            case OP_SKIP_BYTES: m.skip(n); break;
            case OP_GET_1: want = m.take(); break;
            case OP_GET_2:
            case OP_GET_2_CAREFUL: want = m.get2(); break;
            case OP_GET_4:
                want = m.get2() << 16;
                want |= m.get2();
                break;
            case OP_FILLUP_IF_EMPTY:
                if (m.p == m.chunk_end())
                    m.next_chunk();
                break;
            case OP_FILLUP:
                // What is left of the current chunk is dropped: the position jumps to the start of
                // the next chunk, and stays put if there is none.
                m.next_chunk();
                m.p = s.offset[m.chunk];
                break;
            case OP_COUNT: break;
            }
        } catch (const end_of_data &) {
            model_ended = true;
        }
        ASSERT_EQ(reader_ended, model_ended) << "seed " << seed << " step " << step << " op " << op;
        if (reader_ended) {
            // Running out is right only near the end. The longest skip is 89 bytes, the longest
            // seek 119 bits, and a forced refill gives up at most a chunk of 64 bytes, so fewer
            // than 100 bytes can remain.
            EXPECT_GT(m.p + 100, s.bytes.size()) << "ended early, seed " << seed;
            return;
        }
        ASSERT_EQ(got, want) << "seed " << seed << " step " << step << " op " << op << " n " << n;
        ASSERT_TRUE(same_state(b, m, s)) << "seed " << seed << " step " << step << " op " << op << " n " << n;
    }
}

TEST(BitReader, MatchesANaiveReaderOnRandomChunksAndOperations)
{
    for (uint32_t seed = 1; seed <= 300; seed++) {
        run_random(seed);
        // A failed ASSERT leaves run_random but not this loop, so the failure has to be checked
        // for here.
        if (HasFatalFailure())
            return;
    }
}

// The stream is returned before start is called on it, so the owner pointer refers to the caller's
// object.
chunked_stream stream_of(const std::vector<std::vector<uint8_t>> &chunks)
{
    chunked_stream s;
    for (const auto &c : chunks)
        s.add(c);
    return s;
}

TEST(BitReader, FirstBitsOfAFreshStream)
{
    auto s = stream_of({{0x12, 0x34, 0x56, 0x78, 0x9a}});
    bits b{};
    s.start(&b);
    EXPECT_EQ(b.valid, 32u);
    EXPECT_EQ(b.cache, 0x12345678u);
    EXPECT_EQ(bits_byte_position(&b), 4u);
    EXPECT_EQ(bits_bit_position(&b), 0u);
    EXPECT_EQ(b.owner, &s);
    EXPECT_EQ(bits_read(&b, 4), 0x1u);
    // 28 valid bits are still more than 16, so this read fetched nothing.
    EXPECT_EQ(b.valid, 28u);
    EXPECT_EQ(bits_peek_short(&b, 8), 0x23u);
    EXPECT_EQ(bits_bit_position(&b), 4u);
}

TEST(BitReader, ThirtyTwoBitReads)
{
    // With all 32 bits valid: the whole cache, then 16 valid bits.
    auto s = stream_of({{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}});
    bits b{};
    s.start(&b);
    EXPECT_EQ(bits_read(&b, 32), 0x12345678u);
    EXPECT_EQ(b.valid, 16u);
    EXPECT_EQ(b.cache, 0x9abc0000u);

    // With 20 valid: those 20 bits and the first 12 of the next 32; 20 stay valid.
    auto t = stream_of({{0x12, 0x34, 0x56, 0x78}, {0x9a, 0xbc, 0xde, 0xf0, 0x11}});
    bits c{};
    t.start(&c);
    EXPECT_EQ(bits_read(&c, 12), 0x123u);
    EXPECT_EQ(c.valid, 20u);
    EXPECT_EQ(bits_read(&c, 32), 0x456789abu);
    EXPECT_EQ(c.valid, 20u);
    EXPECT_EQ(c.cache, 0xcdef0000u);
    // Twelve bits and then 32 were read: 8 bytes fetched are 64 bits, less the 20 still cached.
    EXPECT_EQ(bits_bit_position(&c), 44u);
}

TEST(BitReader, TwoByteFetchesAcrossChunkEnds)
{
    // A one-byte chunk: the fetch takes it, refills, and takes the second byte; base
    // has advanced by one before that refill.
    auto s = stream_of({{0x12, 0x34, 0x56}, {0x78}, {0x9a, 0xbc, 0xde}});
    bits b{};
    s.start(&b);
    // Starting takes two fetches: 0x12 and 0x34, then 0x56 and, across the chunk's end, 0x78. That
    // is why two chunks are already handed out.
    EXPECT_EQ(b.cache, 0x12345678u);
    EXPECT_EQ(s.handed, 2u);
    EXPECT_EQ(bits_get_2_bytes(&b), 0x9abcu);
    EXPECT_EQ((s.base_at_refill), (std::vector<uint32_t>{0, 3, 4}));
    EXPECT_EQ(b.base, 4u);

    // Exactly two bytes left: both taken without a refill; the next fetch refills first.
    auto t = stream_of({{1, 2, 3, 4, 5, 6}, {7, 8}});
    bits c{};
    t.start(&c);
    EXPECT_EQ(bits_get_2_bytes(&c), 0x0506u);
    EXPECT_EQ(t.handed, 1u);
    EXPECT_EQ(c.cursor, c.end);
    EXPECT_EQ(_bits_get_2_bytes(&c), 0x0708u);
    EXPECT_EQ(t.handed, 2u);
    EXPECT_EQ(bits_byte_position(&c), 8u);
}

TEST(BitReader, SkipBytesAcrossAndUpToAChunkEnd)
{
    // Each byte's value equals its position, so a byte that is read shows where the reader stands.
    auto s = stream_of({{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12}});
    bits b{};
    s.start(&b);
    bits_skip_bytes(&b, 0);
    EXPECT_EQ(bits_byte_position(&b), 4u);
    bits_skip_bytes(&b, 2); // exactly to the end: no refill
    EXPECT_EQ(b.cursor, b.end);
    EXPECT_EQ(s.handed, 1u);
    bits_skip_bytes(&b, 3); // into the second chunk, at its offset 3
    EXPECT_EQ(s.handed, 2u);
    EXPECT_EQ(b.base, 6u);
    EXPECT_EQ(bits_get_1_byte(&b), 9u);
    bits_skip_bytes(&b, 2); // across a whole chunk end into the third
    EXPECT_EQ(bits_get_1_byte(&b), 12u);
    EXPECT_EQ(b.cache, 0x00010203u); // the cache is not touched by byte operations
    // All 13 bytes are used up, so even one more needs a refill, which throws.
    EXPECT_THROW(bits_skip_bytes(&b, 1), end_of_data);
}

uint32_t fixed_position(bits *)
{
    return 1000;
}

TEST(BitReader, PositionCallbackReplacesTheChunkArithmetic)
{
    auto s = stream_of({{1, 2, 3, 4, 5}});
    bits b{};
    // The owner is set by hand because start passes no position callback.
    b.owner = &s;
    bits_init(&b, chunked_stream::refill, fixed_position);
    bits_read(&b, 3);
    EXPECT_EQ(bits_byte_position(&b), 1000u);
    // Of the 32 bits cached at the start, 3 were read and 29 remain, which are taken off 8 * 1000.
    EXPECT_EQ(bits_bit_position(&b), 8000u - 29);
}

// Empty chunks (an empty packet of a damaged stream) are passed over.
TEST(BitReader, EmptyChunksArePassedOver)
{
    auto s = stream_of({{0x12, 0x34, 0x56}, {}, {}, {0x78, 0x9a}, {}, {0xbc}, {}, {0xde, 0xf0}, {0x01, 0x02}});
    bits b{};
    s.start(&b);
    EXPECT_EQ(bits_read(&b, 32), 0x12345678u);
    EXPECT_EQ(bits_read(&b, 16), 0x9abcu);
    EXPECT_EQ(bits_read_short(&b, 16), 0xdef0u);
    EXPECT_EQ(bits_peek_short(&b, 16), 0x0102u);
    // Empty chunks add nothing to the position: the others hold 3 + 2 + 1 + 2 + 2 = 10 bytes, all
    // fetched by now.
    EXPECT_EQ(bits_byte_position(&b), 10u);
}

TEST(BitReader, EndOfDataLeavesThroughTheRefillsException)
{
    auto s = stream_of({{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}});
    bits b{};
    s.start(&b);
    EXPECT_EQ(bits_read(&b, 16), 0xaabbu); // tops up with the last two bytes
    EXPECT_EQ(b.valid, 32u);
    // Keeping 16 bits cached needs bytes beyond the last ones.
    EXPECT_THROW(bits_read(&b, 16), end_of_data);
    auto none = stream_of({});
    bits c{};
    // The exception comes from the first refill, inside bits_init.
    EXPECT_THROW(none.start(&c), end_of_data);
}

TEST(BitReader, PrintShowsTheLowBits)
{
    auto r = run_in_child([] {
        // The second argument is the number of digits: zero or less gives empty quotes, and digits
        // beyond the 32nd are zeros, hence 33 zeros before the 1. The number after the equals sign
        // is the whole value, whatever the digit count.
        bits_print(5, 4);
        bits_print(0x80000001u, 32);
        bits_print(3, 0);
        bits_print(3, -2);
        bits_print(1, 34);
    });
    EXPECT_EQ(r.out, "\"0101\" = 5\n\"10000000000000000000000000000001\" = 2147483649\n\"\" = 3\n\"\" = 3\n\"" +
                         std::string(33, '0') + "1\" = 1\n");
}

} // namespace
