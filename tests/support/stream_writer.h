// Writes small MPEG-1 video elementary streams bit by bit, for the cases no encoder produces.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

struct stream_writer {
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int n = 0;

    void put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; i--) {
            acc = acc << 1 | ((value >> i) & 1);
            if (++n == 8) {
                bytes.push_back(uint8_t(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    // A code given as its text of '0' and '1'.
    void code(const char *text)
    {
        for (const char *p = text; *p; p++)
            put(*p == '1', 1);
    }
    void align()
    {
        while (n)
            put(0, 1);
    }
    void raw(std::initializer_list<uint8_t> b)
    {
        align();
        bytes.insert(bytes.end(), b);
    }
    void start_code(uint8_t code) { raw({0, 0, 1, code}); }

    // Sequence header with default matrices unless given (scan order).
    void sequence(uint32_t w, uint32_t h, uint32_t aspect = 1, uint32_t rate = 3, uint32_t bit_rate = 0x3ffff,
                  const uint8_t *intra = nullptr, const uint8_t *non_intra = nullptr)
    {
        start_code(0xb3);
        put(w, 12);
        put(h, 12);
        put(aspect, 4);
        put(rate, 4);
        put(bit_rate, 18);
        put(1, 1);
        put(20, 10);
        put(0, 1);
        put(intra != nullptr, 1);
        for (int i = 0; intra && i < 64; i++)
            put(intra[i], 8);
        put(non_intra != nullptr, 1);
        for (int i = 0; non_intra && i < 64; i++)
            put(non_intra[i], 8);
    }
    void gop(uint32_t closed = 1, uint32_t broken = 0, uint32_t hours = 0)
    {
        start_code(0xb8);
        put(0, 1);
        put(hours, 5);
        put(0, 6);
        put(1, 1);
        put(0, 6);
        put(0, 6);
        put(closed, 1);
        put(broken, 1);
    }
    // type 1 I, 2 P, 3 B, 4 D; f_code for P and B pictures.
    void picture(uint32_t temporal_reference, uint32_t type, uint32_t f_code = 1)
    {
        start_code(0x00);
        put(temporal_reference, 10);
        put(type, 3);
        put(0xffff, 16);
        if (type == 2 || type == 3) {
            put(0, 1);
            put(f_code, 3);
        }
        if (type == 3) {
            put(0, 1);
            put(f_code, 3);
        }
        put(0, 1);
    }
    // Slice header up to its first macroblock: the address increment code comes next.
    void slice(uint32_t vertical_position, uint32_t q = 4)
    {
        start_code(uint8_t(vertical_position));
        put(q, 5);
        put(0, 1);
    }
    // One intra macroblock of an I picture (type "1") whose blocks hold only their DC
    // differentials: 0 keeps the predictor.
    void intra_mb(const char *increment = "1", int luma_dc_diff = 0)
    {
        code(increment);
        code("1");
        for (int b = 0; b < 6; b++) {
            dc(b == 0 ? luma_dc_diff : 0, b < 4);
            code("10"); // end_of_block
        }
    }
    // An intra DC differential, -255..255.
    void dc(int diff, bool luma)
    {
        static const char *const luma_sizes[9] = {"100", "00", "01", "101", "110", "1110", "11110", "111110", "1111110"};
        static const char *const chroma_sizes[9] = {"00",    "01",     "10",      "110",     "1110",
                                                    "11110", "111110", "1111110", "11111110"};
        int magnitude = diff < 0 ? -diff : diff, size = 0;
        while (magnitude >> size)
            size++;
        code((luma ? luma_sizes : chroma_sizes)[size]);
        if (size)
            put(uint32_t(diff > 0 ? diff : diff + (1 << size) - 1), size);
    }
    // A gray I picture of mb_width x mb_height macroblocks, one slice per row.
    void gray_picture(uint32_t temporal_reference, uint32_t mb_width, uint32_t mb_height)
    {
        picture(temporal_reference, 1);
        for (uint32_t row = 1; row <= mb_height; row++) {
            slice(row);
            for (uint32_t c = 0; c < mb_width; c++)
                intra_mb();
        }
    }
    void end() { start_code(0xb7); }
};

// The bytes a writing function puts in a fresh writer, ended on a byte boundary.
using stream_fn = std::function<void(stream_writer &)>;
inline std::vector<uint8_t> build_stream(const stream_fn &f)
{
    stream_writer w;
    f(w);
    w.align();
    return w.bytes;
}
