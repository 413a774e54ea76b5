// MSB-first bit reader over a chain of byte chunks supplied by a refill callback.
// At least 16 bits are cached after every operation, so reads and peeks of up to
// 16 bits are one shift of the cache.
#pragma once

#include <cstddef>
#include <cstdint>

struct bits;

struct bits_chunk {
    const uint8_t *data;
    uint32_t length;
};

// Supplies the next chunk, or leaves by throwing to its user's restart point.  An empty
// chunk is passed over: the reader asks again.
using bits_refill_fn = void (*)(bits *reader, bits_chunk *chunk);
// Optional: the reader's byte position.
using bits_position_fn = uint32_t (*)(bits *reader);

struct bits {
    uint32_t len;           // length of the current chunk
    uint32_t base;          // stream position of the current chunk's first byte
    const uint8_t *start;   // first byte of the current chunk
    const uint8_t *cursor;  // next byte not yet moved into the cache
    const uint8_t *end;     // one past the last byte of the chunk
    uint32_t cache;         // cached bits, next bit in bit 31
    uint32_t valid;         // valid bits at the top of cache
    bits_refill_fn refill;
    bits_position_fn position;
    void *owner;            // the refill callback's state; never touched here
};

void bits_init(bits *b, bits_refill_fn refill, bits_position_fn position);
void _bits_next_chunk(bits *b);
uint32_t _bits_get_2_bytes(bits *b);
uint32_t _bits_read_backup(bits *b, unsigned n);
void bits_skip_bytes(bits *b, uint32_t n);
void bits_fseek(bits *b, uint32_t n);
void bits_print(uint32_t value, int n);

inline void bits_fillup_buffer_if_empty(bits *b)
{
    if (b->cursor >= b->end)
        _bits_next_chunk(b);
}

inline void _bits_fillup_buffer(bits *b) { _bits_next_chunk(b); }

inline uint32_t bits_get_1_byte(bits *b)
{
    if (b->cursor >= b->end)
        _bits_next_chunk(b);
    return *b->cursor++;
}

inline uint32_t bits_get_2_bytes(bits *b)
{
    if (b->end - b->cursor >= 2) {
        uint32_t v = (uint32_t(b->cursor[0]) << 8) | b->cursor[1];
        b->cursor += 2;
        return v;
    }
    return _bits_get_2_bytes(b);
}

inline uint32_t bits_get_4_bytes(bits *b)
{
    uint32_t hi = bits_get_2_bytes(b);
    return (hi << 16) | bits_get_2_bytes(b);
}

inline void _bits_fill16(bits *b)
{
    if (b->valid <= 16) {
        b->valid += 16;
        b->cache |= bits_get_2_bytes(b) << (32 - b->valid);
    }
}

// Top n (0..32) bits of the cache and the cache without them; the shifts go through
// 64 bits so that n = 0 and n = 32 need no test.
inline uint32_t _bits_top(uint32_t cache, unsigned n) { return uint32_t(uint64_t(cache) >> (32 - n)); }
inline uint32_t _bits_drop(uint32_t cache, unsigned n) { return uint32_t(uint64_t(cache) << n); }

inline uint32_t bits_peek_short(const bits *b, unsigned n) { return _bits_top(b->cache, n); }

inline void bits_fseek_short(bits *b, unsigned n)
{
    b->cache = _bits_drop(b->cache, n);
    b->valid -= n;
    _bits_fill16(b);
}

inline uint32_t bits_read_short(bits *b, unsigned n)
{
    uint32_t v = _bits_top(b->cache, n);
    bits_fseek_short(b, n);
    return v;
}

inline uint32_t bits_read_1(bits *b) { return bits_read_short(b, 1); }

inline uint32_t bits_read(bits *b, unsigned n)
{
    if (b->valid < n)
        return _bits_read_backup(b, n);
    uint32_t v = _bits_top(b->cache, n);
    b->cache = _bits_drop(b->cache, n);
    b->valid -= n;
    _bits_fill16(b);
    return v;
}

// Stream offset of the first byte not yet taken into the cache.
inline uint32_t bits_byte_position(bits *b)
{
    if (b->position)
        return b->position(b);
    return b->base + uint32_t(b->cursor - b->start);
}

// Position of the next bit to be read.
inline uint64_t bits_bit_position(bits *b) { return 8ull * bits_byte_position(b) - b->valid; }

// The reader's cache and byte cursor held in locals for a decoder's hottest loop, so that they
// stay in registers: the same operations with the same top-up rule, hence the same state, as
// those above. Put the state back (put_back) before anything else touches the reader: a
// message that prints the position, a fault, the end of the loop. A top-up at the end of the
// chunk goes through the reader itself, whose refill may leave by an exception: the state is
// put back first.
struct bits_local_state {
    uint32_t cache, valid;
    const uint8_t *cursor, *end;
};

// The top-up step on the reader, from the given cache, valid bits and cursor; the state afterwards.
bits_local_state _bits_local_fill16(bits *b, uint32_t cache, uint32_t valid, const uint8_t *cursor);

struct bits_local {
    bits *reader;
    uint32_t cache, valid;
    const uint8_t *cursor, *end;

    explicit bits_local(bits *b) : reader(b), cache(b->cache), valid(b->valid), cursor(b->cursor), end(b->end) {}
    void put_back() const
    {
        reader->cache = cache;
        reader->valid = valid;
        reader->cursor = cursor;
    }
    // n = 1..16: the top n bits.
    uint32_t peek(unsigned n) const { return cache >> (32 - n); }
    // n = 0..16 bits dropped, then one top-up step.
    void consume(unsigned n)
    {
        cache <<= n;
        valid -= n;
        if (valid <= 16)
            top_up();
    }
    uint32_t read(unsigned n)
    {
        uint32_t v = peek(n);
        consume(n);
        return v;
    }
    // Whether the chunk holds n more bytes.
    bool holds(size_t n) const { return size_t(end - cursor) >= n; }
    // consume, where the chunk is known to hold the two bytes a top-up takes.
    void consume_within(unsigned n)
    {
        cache <<= n;
        valid -= n;
        if (valid <= 16)
            take_two_bytes();
    }
    // Two bytes of the chunk below the valid bits.
    void take_two_bytes()
    {
        valid += 16;
        cache |= ((uint32_t(cursor[0]) << 8) | cursor[1]) << (32 - valid);
        cursor += 2;
    }
    void top_up()
    {
        if (end - cursor >= 2) [[likely]] {
            take_two_bytes();
            return;
        }
        bits_local_state s = _bits_local_fill16(reader, cache, valid, cursor);
        cache = s.cache, valid = s.valid, cursor = s.cursor, end = s.end;
    }
};
