// Slow paths of the bit reader: chunk changes, reads longer than the cached bits.
#include "runtime/bits.h"

#include <cstdio>

void _bits_next_chunk(bits *b)
{
    // Every caller takes a byte right after this, so an empty chunk (an empty packet of a
    // damaged stream) must not end the search.
    do {
        b->base += b->len;
        bits_chunk chunk{nullptr, 0};
        b->refill(b, &chunk);
        b->start = b->cursor = chunk.data;
        b->len = chunk.data ? chunk.length : 0;
        b->end = b->start + b->len;
    } while (b->len == 0);
}

uint32_t _bits_get_2_bytes(bits *b)
{
    if (b->cursor >= b->end)
        _bits_next_chunk(b);
    uint32_t v = uint32_t(*b->cursor++) << 8;
    if (b->cursor >= b->end)
        _bits_next_chunk(b);
    return v | *b->cursor++;
}

void bits_init(bits *b, bits_refill_fn refill, bits_position_fn position)
{
    void *owner = b->owner;
    *b = bits{};
    b->owner = owner;
    b->refill = refill;
    b->position = position;
    _bits_next_chunk(b);
    _bits_fill16(b);
    _bits_fill16(b);
}

uint32_t _bits_read_backup(bits *b, unsigned n)
{
    // A read the cache can serve needs no reload (and would make k wrap below).
    if (b->valid >= n)
        return bits_read(b, n);
    unsigned k = n - b->valid;
    uint32_t old = _bits_top(b->cache, b->valid);
    b->cache = 0;
    b->valid = 0;
    _bits_fill16(b);
    _bits_fill16(b);
    uint32_t v = _bits_drop(old, k) | _bits_top(b->cache, k);
    b->cache = _bits_drop(b->cache, k);
    b->valid = 32 - k;
    return v;
}

void bits_skip_bytes(bits *b, uint32_t n)
{
    while (n > uint32_t(b->end - b->cursor)) {
        n -= uint32_t(b->end - b->cursor);
        b->cursor = b->end;
        _bits_next_chunk(b);
    }
    b->cursor += n;
}

void bits_fseek(bits *b, uint32_t n)
{
    while (n > 16) {
        bits_fseek_short(b, 16);
        n -= 16;
    }
    bits_fseek_short(b, n);
}

void bits_print(uint32_t value, int n)
{
    putchar('"');
    for (int i = n - 1; i >= 0; i--)
        putchar(i < 32 && (value >> i) & 1 ? '1' : '0');
    printf("\" = %lu\n", static_cast<unsigned long>(value));
}

bits_local_state _bits_local_fill16(bits *b, uint32_t cache, uint32_t valid, const uint8_t *cursor)
{
    b->cache = cache;
    b->valid = valid;
    b->cursor = cursor;
    _bits_fill16(b);
    return {b->cache, b->valid, b->cursor, b->end};
}
