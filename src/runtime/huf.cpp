// Builds the direct lookup arrays of the variable-length code tables.
#include "runtime/huf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void huf_init_size(huf_table *t)
{
    for (uint32_t i = 0; i < t->count; i++)
        if (t->entries[i].len == 0 && t->entries[i].code)
            t->entries[i].len = uint32_t(strlen(t->entries[i].code));
}

int huf_init_read(huf_table *t)
{
    t->max_len = 0;
    bool short_text = false;
    for (uint32_t i = 0; i < t->count; i++) {
        huf_entry &e = t->entries[i];
        e.value = 0;
        for (uint32_t k = 0; k < e.len; k++) {
            // A given length longer than the text would read past its end.
            if (!e.code || e.code[k] == '\0') {
                short_text = true;
                break;
            }
            e.value = 2 * e.value + (e.code[k] != '0' ? 1 : 0);
        }
        if (e.len > t->max_len)
            t->max_len = e.len;
    }
    // Indexes are bytes with HUF_INVALID reserved; the window must fit the reader's cache.
    if (t->count > 255 || t->max_len > 16 || short_text)
        return EINVAL;
    size_t slots = size_t(1) << t->max_len;
    auto *lookup = static_cast<uint8_t *>(malloc(2 * slots));
    if (!lookup) {
        perror("huf_init_read: alloc");
        return ENOMEM;
    }
    for (size_t w = 0; w < slots; w++) {
        lookup[2 * w] = HUF_INVALID;
        lookup[2 * w + 1] = 0;
    }
    for (uint32_t i = 0; i < t->count; i++) {
        const huf_entry &e = t->entries[i];
        uint32_t shift = t->max_len - e.len;
        for (size_t w = size_t(e.value) << shift, end = w + (size_t(1) << shift); w < end; w++) {
            lookup[2 * w] = uint8_t(i);
            lookup[2 * w + 1] = uint8_t(e.len);
        }
    }
    free(t->lookup);
    t->lookup = lookup;
    return 0;
}

int huf_init(huf_table *t)
{
    huf_init_size(t);
    return huf_init_read(t);
}
