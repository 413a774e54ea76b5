// Variable-length code tables: codes given as texts of '0' and '1', turned into a
// direct lookup array indexed by the next max_len bits of the stream.
#pragma once

#include <cstdint>

#include "bits.h"

struct huf_entry {
    const char *code; // first bit first
    uint32_t len;     // 0: the length of the text
    uint32_t value;   // the code's bits as a number; computed at initialisation
};

struct huf_table {
    uint32_t count;       // at most 255
    huf_entry *entries;   // an entry's position is the index the decoder receives
    uint32_t max_len;     // computed at initialisation
    uint8_t *lookup;      // 2^max_len pairs of bytes: the entry index (HUF_INVALID where no
                          // code reaches) and its code's length, side by side so that a code
                          // takes one look-up
};

constexpr uint8_t HUF_INVALID = 0xff;

void huf_init_size(huf_table *t);
int huf_init_read(huf_table *t);
int huf_init(huf_table *t);

// Index of the entry whose code the next max_len bits start with.
inline uint32_t huf_peek(const bits *b, const huf_table *t) { return t->lookup[2 * _bits_top(b->cache, t->max_len)]; }

// Decodes one code.  The callers test for HUF_INVALID first; should the next bits
// select it all the same, it is returned and nothing is consumed.
inline uint32_t _huf_read_fast(bits *b, const huf_table *t)
{
    const uint8_t *pair = t->lookup + 2 * _bits_top(b->cache, t->max_len);
    uint32_t i = pair[0];
    if (i != HUF_INVALID)
        bits_fseek_short(b, pair[1]);
    return i;
}
