// Coefficient decoding: intra DC by size and differential, run/level codes with escapes, and
// dequantisation at half the standard's scale through the tables of the matrices.
#include "video/do_block.h"

#include <cstring>

#include "runtime/huf.h"
#include "video/fault.h"
#include "video/idctcache.h"
#include "video/invquant.h"

namespace {

// dct_dc_size for sizes 0..8; the last entry fills the code space and is refused.
huf_entry dc_luma_entries[] = {{"100", 0, 0},  {"00", 0, 0},     {"01", 0, 0},      {"101", 0, 0},     {"110", 0, 0},
                               {"1110", 0, 0}, {"11110", 0, 0},  {"111110", 0, 0},  {"1111110", 0, 0}, {"1111111", 0, 0}};
huf_entry dc_chroma_entries[] = {{"00", 0, 0},    {"01", 0, 0},     {"10", 0, 0},       {"110", 0, 0},
                                 {"1110", 0, 0},  {"11110", 0, 0},  {"111110", 0, 0},   {"1111110", 0, 0},
                                 {"11111110", 0, 0}, {"11111111", 0, 0}};
huf_table dc_luma_table = {10, dc_luma_entries, 0, nullptr};
huf_table dc_chroma_table = {10, dc_chroma_entries, 0, nullptr};
constexpr uint32_t DC_SIZE_REFUSED = 9;

struct run_level {
    uint8_t run;
    uint8_t level;
};

// First level, an 8-bit window: the codes of up to 8 bits without their sign bit, then
// (0,1) "11", the escape, end_of_block and the four prefixes of the longer codes.
huf_entry tcoef_entries[] = {
    {"0100", 0, 0},     {"00101", 0, 0},    {"0000110", 0, 0},  {"00100110", 0, 0}, {"00100001", 0, 0},
    {"011", 0, 0},      {"000110", 0, 0},   {"00100101", 0, 0}, {"0101", 0, 0},     {"0000100", 0, 0},
    {"00111", 0, 0},    {"00100100", 0, 0}, {"00110", 0, 0},    {"000111", 0, 0},   {"000101", 0, 0},
    {"000100", 0, 0},   {"0000111", 0, 0},  {"0000101", 0, 0},  {"00100111", 0, 0}, {"00100011", 0, 0},
    {"00100010", 0, 0}, {"00100000", 0, 0}, {"11", 0, 0},       {"000001", 0, 0},   {"10", 0, 0},
    {"00000000", 0, 0}, {"00000001", 0, 0}, {"00000010", 0, 0}, {"00000011", 0, 0},
};
huf_table tcoef_table = {29, tcoef_entries, 0, nullptr};
constexpr run_level Tcoef_run_level[23] = {
    {0, 2}, {0, 3}, {0, 4},  {0, 5},  {0, 6},  {1, 1},  {1, 2},  {1, 3}, {2, 1}, {2, 2}, {3, 1}, {3, 2},
    {4, 1}, {5, 1}, {6, 1},  {7, 1},  {8, 1},  {9, 1},  {10, 1}, {11, 1}, {12, 1}, {13, 1}, {0, 1},
};
enum : uint32_t {
    TCOEF_LAST_PAIR = 22,
    TCOEF_ESCAPE = 23,
    TCOEF_END_OF_BLOCK = 24,
    TCOEF_PREFIX0 = 25, // "00000000": the 13- to 16-bit codes
    TCOEF_PREFIX1 = 26, // "00000001": 12-bit codes, four more bits
    TCOEF_PREFIX2 = 27, // "00000010": 10-bit codes, two more bits
    TCOEF_PREFIX3 = 28, // "00000011": 10-bit codes, two more bits
};

// What follows "00000000", in an 8-bit window; the last entry is refused.
huf_entry tcoef_long_entries[] = {
    // (0,12) .. (0,40)
    {"11010", 0, 0}, {"11001", 0, 0}, {"11000", 0, 0}, {"10111", 0, 0}, {"011111", 0, 0}, {"011110", 0, 0},
    {"011101", 0, 0}, {"011100", 0, 0}, {"011011", 0, 0}, {"011010", 0, 0}, {"011001", 0, 0}, {"011000", 0, 0},
    {"010111", 0, 0}, {"010110", 0, 0}, {"010101", 0, 0}, {"010100", 0, 0}, {"010011", 0, 0}, {"010010", 0, 0},
    {"010001", 0, 0}, {"010000", 0, 0}, {"0011000", 0, 0}, {"0010111", 0, 0}, {"0010110", 0, 0},
    {"0010101", 0, 0}, {"0010100", 0, 0}, {"0010011", 0, 0}, {"0010010", 0, 0}, {"0010001", 0, 0},
    {"0010000", 0, 0},
    // (1,6) .. (1,18)
    {"10110", 0, 0}, {"10101", 0, 0}, {"0011111", 0, 0}, {"0011110", 0, 0}, {"0011101", 0, 0},
    {"0011100", 0, 0}, {"0011011", 0, 0}, {"0011010", 0, 0}, {"0011001", 0, 0}, {"00010011", 0, 0},
    {"00010010", 0, 0}, {"00010001", 0, 0}, {"00010000", 0, 0},
    // (2,5) (3,4) (5,3) (6,3)
    {"10100", 0, 0}, {"10011", 0, 0}, {"10010", 0, 0}, {"00010100", 0, 0},
    // (9,2) .. (16,2)
    {"10001", 0, 0}, {"10000", 0, 0}, {"00011010", 0, 0}, {"00011001", 0, 0}, {"00011000", 0, 0},
    {"00010111", 0, 0}, {"00010110", 0, 0}, {"00010101", 0, 0},
    // (22,1) .. (31,1)
    {"11111", 0, 0}, {"11110", 0, 0}, {"11101", 0, 0}, {"11100", 0, 0}, {"11011", 0, 0}, {"00011111", 0, 0},
    {"00011110", 0, 0}, {"00011101", 0, 0}, {"00011100", 0, 0}, {"00011011", 0, 0},
    {"0000", 0, 0},
};
huf_table tcoef_long_table = {65, tcoef_long_entries, 0, nullptr};
constexpr uint32_t TCOEF_LONG_REFUSED = 64;

constexpr run_level Tcoef_long_run_level[64] = {
    {0, 12}, {0, 13}, {0, 14}, {0, 15}, {0, 16}, {0, 17}, {0, 18}, {0, 19}, {0, 20}, {0, 21}, {0, 22},
    {0, 23}, {0, 24}, {0, 25}, {0, 26}, {0, 27}, {0, 28}, {0, 29}, {0, 30}, {0, 31}, {0, 32}, {0, 33},
    {0, 34}, {0, 35}, {0, 36}, {0, 37}, {0, 38}, {0, 39}, {0, 40}, {1, 6},  {1, 7},  {1, 8},  {1, 9},
    {1, 10}, {1, 11}, {1, 12}, {1, 13}, {1, 14}, {1, 15}, {1, 16}, {1, 17}, {1, 18}, {2, 5},  {3, 4},
    {5, 3},  {6, 3},  {9, 2},  {10, 2}, {11, 2}, {12, 2}, {13, 2}, {14, 2}, {15, 2}, {16, 2}, {22, 1},
    {23, 1}, {24, 1}, {25, 1}, {26, 1}, {27, 1}, {28, 1}, {29, 1}, {30, 1}, {31, 1},
};

// The 12-bit codes "00000001xxxx" by their last four bits.
constexpr run_level Tcoef_prefix1[16] = {
    {0, 11}, {8, 2}, {4, 3},  {0, 10}, {2, 4}, {7, 2}, {21, 1}, {20, 1},
    {0, 9},  {19, 1}, {18, 1}, {1, 5}, {3, 3}, {0, 8}, {6, 2},  {17, 1},
};
// The 10-bit codes "00000010xx" and "00000011xx" by their last two bits.
constexpr run_level Tcoef_prefix2[4] = {{16, 1}, {5, 2}, {0, 7}, {2, 3}};
constexpr run_level Tcoef_prefix3[4] = {{1, 4}, {15, 1}, {14, 1}, {4, 2}};

// The first-level codes and what follows their prefixes, read once at start-up into direct
// tables of the 16-bit window at the reader's head, so that a code takes one look-up: codes not
// starting with six zeros by the window's top 9 bits, with the sign bit that follows included;
// the longer codes by the whole window, the sign bit read after them.
struct tcoef_fast {
    uint8_t step;      // run + 1: the scan positions the code advances; or one of the marks
                       // below, which take any scan position past the block
    uint8_t len;       // bits the entry takes
    uint8_t magnitude; // of the level
    uint8_t negative;  // 1 for a negative level, where the sign bit is part of the entry
    uint16_t slot;     // where the sign bit is part of the entry: the offset of the level's
                       // values in a table of level_values (slot x 64)
    uint16_t unused;   // eight bytes an entry, so that it is indexed without a multiplication
};
static_assert(sizeof(tcoef_fast) == 8);

// The short codes' entries in four bytes, so that their table takes 2 KB of the data cache:
// the step, length and slot as in tcoef_fast; the level's magnitude and sign follow from the
// slot (level_slot).
struct tcoef_code {
    uint8_t step;
    uint8_t len;
    uint16_t slot;
    int negative() const { return slot / 64 >= LEVEL_SLOTS_PER_SIGN; }
    int magnitude() const { return slot / 64 - negative() * LEVEL_SLOTS_PER_SIGN + 1; }
};
static_assert(sizeof(tcoef_code) == 4);

constexpr tcoef_code compact(const tcoef_fast &e)
{
    return {e.step, e.len, e.slot};
}
enum : uint8_t { TCOEF_MARK_END_OF_BLOCK = 128, TCOEF_MARK_ESCAPE, TCOEF_MARK_REFUSED };
constexpr uint32_t TCOEF_LONG_WINDOWS = 0x0400; // windows starting with six zeros
constexpr uint32_t TCOEF_LONG_TOPS = TCOEF_LONG_WINDOWS >> 7; // their top 9 bits
// The codes not starting with six zeros by the window's top 9 bits (of which the first 8
// values are never used).
tcoef_code Tcoef_short[512];
// The long codes: by the window, a byte that numbers the entry among the few distinct ones, so
// that the windows' table takes 1 KB of the data cache rather than 8.
constexpr uint32_t TCOEF_LONG_ENTRIES = 128;
uint8_t Tcoef_long_index[TCOEF_LONG_WINDOWS];
tcoef_fast Tcoef_long_entries[TCOEF_LONG_ENTRIES];

// The offset in a table of level_values of a level's values.
constexpr uint16_t level_slot(int magnitude, int negative)
{
    return uint16_t((negative * LEVEL_SLOTS_PER_SIGN + magnitude - 1) * 64);
}

// The first code of a non-intra block, "1s": run 0, level +1 or -1.
constexpr tcoef_code First_code[2] = {compact({1, 2, 1, 0, level_slot(1, 0), 0}),
                                      compact({1, 2, 1, 1, level_slot(1, 1), 0})};

// The code at the head of a 16-bit window by the tables above: run + 1, magnitude, length
// without the sign bit, or a mark.
tcoef_fast decode_window(uint32_t w)
{
    uint32_t i = tcoef_table.lookup[2 * (w >> 8)];
    uint8_t len = uint8_t(tcoef_entries[i].len);
    run_level rl;
    if (i <= TCOEF_LAST_PAIR) {
        rl = Tcoef_run_level[i];
    } else {
        switch (i) {
        case TCOEF_END_OF_BLOCK: return {TCOEF_MARK_END_OF_BLOCK, len, 0, 0, 0, 0};
        case TCOEF_ESCAPE: return {TCOEF_MARK_ESCAPE, len, 0, 0, 0, 0};
        case TCOEF_PREFIX0: {
            uint32_t j = tcoef_long_table.lookup[2 * (w & 0xff)];
            len = uint8_t(len + tcoef_long_entries[j].len);
            if (j == TCOEF_LONG_REFUSED)
                return {TCOEF_MARK_REFUSED, len, 0, 0, 0, 0};
            rl = Tcoef_long_run_level[j];
            break;
        }
        case TCOEF_PREFIX1: rl = Tcoef_prefix1[(w >> 4) & 15], len = uint8_t(len + 4); break;
        case TCOEF_PREFIX2: rl = Tcoef_prefix2[(w >> 6) & 3], len = uint8_t(len + 2); break;
        default: rl = Tcoef_prefix3[(w >> 6) & 3], len = uint8_t(len + 2); break;
        }
    }
    return {uint8_t(rl.run + 1), len, rl.level, 0, 0, 0};
}

// Every code of up to 8 bits has a level of at most 6, so that level_values holds its values.
static_assert(LEVEL_SLOTS_PER_SIGN >= 6);

void build_fast_tables()
{
    for (uint32_t top = 0; top < 512; top++) {
        uint32_t w = top << 7;
        if (w < TCOEF_LONG_WINDOWS)
            continue;
        tcoef_fast e = decode_window(w);
        if (e.step < TCOEF_MARK_END_OF_BLOCK) {
            e.negative = (w >> (15 - e.len)) & 1;
            e.len++;
            e.slot = level_slot(e.magnitude, e.negative);
        }
        Tcoef_short[top] = compact(e);
    }
    uint32_t distinct = 0;
    for (uint32_t w = 0; w < TCOEF_LONG_WINDOWS; w++) {
        tcoef_fast e = decode_window(w);
        uint32_t i = 0;
        while (i < distinct && memcmp(&Tcoef_long_entries[i], &e, sizeof e) != 0)
            i++;
        if (i == distinct) {
            if (distinct == TCOEF_LONG_ENTRIES)
                SK_INTERNAL_ERROR();
            Tcoef_long_entries[distinct++] = e;
        }
        Tcoef_long_index[w] = uint8_t(i);
    }
}

// The level with its sign.
inline int signed_level(int magnitude, int negative)
{
    return (magnitude ^ -negative) + negative;
}

// A coefficient at scan position pos past the block: the warning and fault 1 (the reader's
// state put back).
[[noreturn]] void position_fault(Z *z, int pos, bool intra)
{
    if (intra)
        VIDEO_WARN(z, "illegal coefficient position (%d >= 64)", pos);
    else
        VIDEO_WARN(z, "illegal coefficient position: %d >= 64", pos);
    video_fault_raise(FAULT_COEFFICIENT_POSITION);
}

// The bytes of a block's codes never exceed 65 escapes of 28 bits: when the chunk holds this
// many more, the loop's top-ups need no test of the chunk's end.
constexpr size_t BLOCK_BYTES_BOUND = 256;

// What the block readers return when they have read end_of_block.
constexpr size_t BLOCK_END = SIZE_MAX;

// Reads the run/level codes of a block from scan position pos up to end_of_block. For each
// coefficient of a code of up to 8 bits (with its sign) it calls small(scan position, natural
// index, code's entry), whose slot gives the coefficient's value in level_values; for the
// others (escapes, the long codes) any(scan position, natural index, magnitude, negative).
// Either returns whether to go on: when one does not, the reader returns the scan position
// after that coefficient; else BLOCK_END at end_of_block. Escapes, the long codes and faults
// are the rare paths.
template <bool WITHIN, class Small, class Any>
[[gnu::always_inline]] inline size_t read_codes(Z *z, bits_local &r, size_t pos, bool intra, Small &&small, Any &&any)
{
    const uint32_t *scan = z->scan_table;
    auto consume = [&r](unsigned n) { WITHIN ? r.consume_within(n) : r.consume(n); };
    for (;;) {
        // pos: the scan position of the next coefficient but for its run.
        uint32_t top = r.peek(9);
        if (top >= TCOEF_LONG_TOPS) [[likely]] {
            const tcoef_code &e = Tcoef_short[top];
            pos += e.step;
            consume(e.len);
            if (pos <= 64) [[likely]] {
                if (!small(pos - 1, scan[pos - 1], e))
                    return pos;
                continue;
            }
            if (e.step == TCOEF_MARK_END_OF_BLOCK)
                return BLOCK_END;
            if (e.step != TCOEF_MARK_ESCAPE) {
                r.put_back();
                position_fault(z, int(pos - 1), intra);
            }
            pos -= e.step;
            pos += r.read(6);
            int v = int8_t(r.read(8));
            if (v == 0)
                v = int(r.read(8));
            else if (v == -128)
                v = int(r.read(8)) - 256;
            if (pos > 63) {
                r.put_back();
                position_fault(z, int(pos), intra);
            }
            pos++;
            if (!any(pos - 1, scan[pos - 1], v < 0 ? -v : v, int(v < 0)))
                return pos;
            continue;
        }
        const tcoef_fast &e = Tcoef_long_entries[Tcoef_long_index[r.peek(16)]];
        r.consume(e.len);
        if (e.step == TCOEF_MARK_REFUSED) {
            r.put_back();
            VIDEO_WARN(z, "illegal coefficient vlc");
            video_fault_raise(FAULT_COEFFICIENT_VLC);
        }
        int negative = int(r.read(1));
        pos += e.step;
        if (pos > 64) {
            r.put_back();
            position_fault(z, int(pos - 1), intra);
        }
        if (!any(pos - 1, scan[pos - 1], e.magnitude, negative))
            return pos;
    }
}

template <class Small, class Any>
[[gnu::always_inline]] inline size_t read_block_codes(Z *z, bits_local &r, size_t pos, bool intra, Small &&small,
                                                      Any &&any)
{
    if (r.holds(BLOCK_BYTES_BOUND))
        return read_codes<true>(z, r, pos, intra, small, any);
    return read_codes<false>(z, r, pos, intra, small, any);
}

// One code of a table that fills its code space.
inline uint32_t read_code(bits_local &r, const huf_table &t)
{
    const uint8_t *pair = t.lookup + 2 * r.peek(t.max_len);
    r.consume(pair[1]);
    return pair[0];
}

// Intra DC of block b: size, differential, predictor.
void read_intra_dc(Z *z, bits_local &r, int b)
{
    uint32_t size = read_code(r, b < 4 ? dc_luma_table : dc_chroma_table);
    if (size == DC_SIZE_REFUSED) {
        r.put_back();
        VIDEO_WARN(z, "illegal intra dc size vlc");
        video_fault_raise(FAULT_INTRA_DC_SIZE);
    }
    // The differential without a branch on its size or sign: size bits (none for size 0) read
    // as v; a first bit of 0 makes it negative, v + 1 - 2^size (which is 0 for size 0).
    const uint32_t v = r.peek(16) >> (16 - size);
    r.consume(size);
    const uint32_t first = (v << 1) >> size; // the first bit read, 0 for size 0
    int d = int(v) - int(((1u << size) - 1) & (first - 1));
    int plane = z->block_layout[b].plane;
    int dc = d + z->dc_predictor[plane];
    if (dc < 0 || dc > 255) {
        r.put_back();
        VIDEO_WARN(z, "intra DC = %d, out of range", dc);
        dc += dc < 0 ? 255 : -255;
    }
    z->dc_predictor[plane] = dc;
    z->coefficients[b][0] = int16_t(4 * dc);
}

// The first code of a non-intra block, when it is "1s": run 0, level +1 or -1 (end_of_block
// cannot come first); nullptr when the block starts with any other code, read as usual.
inline const tcoef_code *read_first_code(bits_local &r)
{
    if (!r.peek(1))
        return nullptr;
    const tcoef_code *e = &First_code[r.peek(2) & 1];
    r.consume(2);
    return e;
}

// Sixteen bytes as one value of the compiler's generic vectors, which need no instruction set
// of their own (on x86-64 they are SSE2's registers, elsewhere what the target has).
typedef uint32_t words4 __attribute__((vector_size(16), may_alias));

// A block's coefficients (16-byte aligned) cleared: eight 16-byte stores, which the compiler
// would otherwise leave to a string instruction.
inline void clear_coefficients(int16_t *c)
{
    auto *v = reinterpret_cast<words4 *>(c);
    for (int i = 0; i < 8; i++)
        v[i] = words4{};
}

// The transform of a block held in coefficients: DC only when nothing but the DC was coded.
inline int8_t *transform_block(Z *z, int b, uint32_t highest)
{
    const idct_ops &idct = z->idct_routines;
    return highest == 0 ? idct.transform_dc(z->idct_context, z->coefficients[b], z->idct_output[b])
                        : idct.transform(z->idct_context, z->coefficients[b], z->idct_output[b], highest);
}

// Cached outputs are combined as sixteen 32-bit little-endian words, so a carry or borrow in
// one byte passes into the next byte of the same word; a negation is each word's two's
// complement.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "cached outputs are combined as little-endian words");

// Sixteen bytes of a block as four words, and back.
inline words4 load_words(const int8_t *bytes)
{
    words4 w;
    memcpy(&w, bytes, 16);
    return w;
}

inline void store_words(int8_t *bytes, words4 w)
{
    memcpy(bytes, &w, 16);
}

// out += entry.
inline void add_entry(int8_t *out, const int8_t *entry)
{
    for (int i = 0; i < 64; i += 16)
        store_words(out + i, load_words(out + i) + load_words(entry + i));
}

// out += entry, or out -= entry, without a branch on the sign: each word of the entry made its
// two's complement, (w ^ m) - m with m all ones, when subtract.
inline void add_signed_entry(int8_t *out, const int8_t *entry, bool subtract)
{
    const uint32_t m = 0u - uint32_t(subtract);
    const words4 mask = {m, m, m, m};
    for (int i = 0; i < 64; i += 16)
        store_words(out + i, load_words(out + i) + ((load_words(entry + i) ^ mask) - mask));
}

// A coefficient whose output the cache holds.
constexpr int CACHED_COEFFICIENTS = 8; // only the first eight of a block come from the cache

inline bool cacheable(size_t pos, int magnitude)
{
    // A level of 0 (a broken escape) has no entry.
    return magnitude >= 1 && magnitude <= IDCT_CACHE_LEVELS && pos < IDCT_CACHE_POSITIONS;
}

} // namespace

int init_pred_dc()
{
    if (int st = huf_init(&dc_luma_table); st != 0)
        return st;
    return huf_init(&dc_chroma_table);
}

int init_tcoef()
{
    if (int st = huf_init(&tcoef_table); st != 0)
        return st;
    if (int st = huf_init(&tcoef_long_table); st != 0)
        return st;
    build_fast_tables();
    return 0;
}

void set_tcoef_huf_index() {}

void parse_blocks_intra(Z *z)
{
    const uint16_t(*table)[3] = z->scaled_matrices[0][z->quantizer_scale];
    const int16_t *values = z->level_values[0][z->quantizer_scale][0];
    bits_local r(&z->video_bits);
    for (int b = 0; b < 6; b++) {
        int16_t *c = z->coefficients[b];
        clear_coefficients(c);
        read_intra_dc(z, r, b);
        uint32_t last = 0;
        if (!z->d_picture)
            read_block_codes(
                z, r, 1, true,
                [&](size_t, uint32_t k, const tcoef_code &e) {
                    c[k] = values[size_t(e.slot) + k];
                    last = k;
                    return true;
                },
                [&](size_t, uint32_t k, int magnitude, int negative) {
                    c[k] = int16_t(signed_level(intra_magnitude(table[k], magnitude), negative));
                    last = k;
                    return true;
                });
        z->block_dc_only[b] = last;
    }
    r.put_back();
}

namespace {

// Non-intra coefficients into a block's array (cleared beforehand), with the highest natural
// index among them.
struct non_intra_coefficients {
    int16_t *c;
    const int16_t *values;     // level_values of the non-intra matrix at the block's scale
    const uint16_t (*table)[3]; // scaled_matrices of the same
    uint32_t highest;

    void put(uint32_t k, int16_t v)
    {
        c[k] = v;
        highest = k > highest ? k : highest;
    }
    void small(uint32_t k, const tcoef_code &e) { put(k, values[size_t(e.slot) + k]); }
    void any(uint32_t k, int magnitude, int negative)
    {
        put(k, int16_t(signed_level(non_intra_magnitude(table[k], magnitude), negative)));
    }
    // The rest of a block from scan position pos into the array.
    [[gnu::always_inline]] void read_rest(Z *z, bits_local &r, size_t pos)
    {
        read_block_codes(
            z, r, pos, false,
            [&](size_t, uint32_t k, const tcoef_code &e) {
                small(k, e);
                return true;
            },
            [&](size_t, uint32_t k, int magnitude, int negative) {
                any(k, magnitude, negative);
                return true;
            });
    }
};

} // namespace

namespace {

// The coded blocks of the macroblock as bits in block order from bit 31 (block 0) down, so
// that the loop over them takes the set bits (no branch per block on the pattern).
inline uint32_t coded_blocks(const Z *z)
{
    return z->coded_block_pattern << 26;
}

// The first block of such bits, taken off them.
inline int take_first_block(uint32_t *coded)
{
    const int b = __builtin_clz(*coded);
    *coded ^= 0x80000000u >> b;
    return b;
}

} // namespace

void parse_blocks_straight(Z *z)
{
    const int16_t *values = z->level_values[1][z->quantizer_scale][0];
    const uint16_t(*table)[3] = z->scaled_matrices[1][z->quantizer_scale];
    bits_local r(&z->video_bits);
    for (uint32_t coded = coded_blocks(z); coded;) {
        const int b = take_first_block(&coded);
        non_intra_coefficients s = {z->coefficients[b], values, table, 0};
        clear_coefficients(s.c);
        size_t pos = 0;
        if (const tcoef_code *e = read_first_code(r)) {
            s.small(z->scan_table[0], *e);
            pos = 1;
        }
        s.read_rest(z, r, pos);
        z->block_data[b] = transform_block(z, b, s.highest);
    }
    r.put_back();
}

void parse_blocks(Z *z)
{
    non_intra_coefficients s = {nullptr, z->level_values[1][z->quantizer_scale][0],
                                z->scaled_matrices[1][z->quantizer_scale], 0};
    const int8_t(*cache)[IDCT_CACHE_LEVELS][64] = z->idct_cache[z->quantizer_scale - 1];
    bits_local r(&z->video_bits);
    for (uint32_t coded = coded_blocks(z); coded;) {
        const int b = take_first_block(&coded);
        int8_t *out = z->idct_output[b];
        s.c = z->coefficients[b];
        s.highest = 0;
        // The block's first coefficients from the cache while they can be: a cacheable one among
        // the first eight adds its entry (or subtracts it) to the output, cleared beforehand;
        // the first that does not switches the block to coefficients, the rest read as by the
        // straight parser.
        int cached = 0;
        for (int i = 0; i < 64; i += 16)
            store_words(out + i, words4{});
        auto contribute = [&](size_t pos, int magnitude, int negative) {
            if (cached == CACHED_COEFFICIENTS || !cacheable(pos, magnitude))
                return false;
            add_signed_entry(out, cache[pos][magnitude - 1], negative);
            cached++;
            return true;
        };
        auto small = [&](size_t pos, uint32_t k, const tcoef_code &e) {
            if (contribute(pos, e.magnitude(), e.negative()))
                return true;
            clear_coefficients(s.c);
            s.small(k, e);
            return false;
        };
        auto any = [&](size_t pos, uint32_t k, int magnitude, int negative) {
            if (contribute(pos, magnitude, negative))
                return true;
            clear_coefficients(s.c);
            s.any(k, magnitude, negative);
            return false;
        };
        // next: the scan position after the coefficient that switched, or BLOCK_END.
        size_t next;
        const tcoef_code *first = read_first_code(r);
        if (first && !small(0, z->scan_table[0], *first))
            next = 1;
        else
            next = read_block_codes(z, r, first ? 1 : 0, false, small, any);
        if (next == BLOCK_END) {
            z->block_data[b] = out;
            continue;
        }
        s.read_rest(z, r, next);
        if (cached == 0) {
            z->block_data[b] = transform_block(z, b, s.highest);
        } else {
            alignas(16) int8_t rest[64];
            add_entry(out, z->idct_routines.transform(z->idct_context, s.c, rest, 63));
            z->block_data[b] = out;
        }
    }
    r.put_back();
}
