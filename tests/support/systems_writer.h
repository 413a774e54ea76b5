// Hand-made MPEG-1 systems streams (ISO/IEC 11172-1): pack headers, system headers, packets
// with stuffing, STD buffer field and time stamps, end codes; each unit as bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace systems_writer {

inline std::string start_code(uint8_t code)
{
    return std::string("\0\0\1", 3) + char(code);
}

// A 33-bit time stamp in 90 kHz ticks behind a four-bit prefix, with its three marker bits
// (a marker left 0 on request: 1, 2 or 3 for the first, second or third).
inline std::string time_stamp(uint8_t prefix, uint64_t ticks, int zero_marker = 0)
{
    std::string s(5, '\0');
    s[0] = char(prefix << 4 | (ticks >> 29 & 0x0e) | (zero_marker == 1 ? 0 : 1));
    uint32_t mid = uint32_t(ticks >> 15 & 0x7fff) << 1 | (zero_marker == 2 ? 0 : 1);
    uint32_t low = uint32_t(ticks & 0x7fff) << 1 | (zero_marker == 3 ? 0 : 1);
    s[1] = char(mid >> 8);
    s[2] = char(mid);
    s[3] = char(low >> 8);
    s[4] = char(low);
    return s;
}

// A pack header; the mux rate in units of 50 bytes per second.
inline std::string pack(uint64_t scr, uint32_t mux_rate, uint8_t prefix = 0x2)
{
    std::string s = start_code(0xba) + time_stamp(prefix, scr);
    uint32_t m = 1u << 23 | (mux_rate & 0x3fffff) << 1 | 1;
    s += char(m >> 16);
    s += char(m >> 8);
    s += char(m);
    return s;
}

// An MPEG-2 pack header (14 bytes, no stuffing).
inline std::string mpeg2_pack()
{
    return start_code(0xba) + std::string("\x44\x00\x04\x00\x04\x01\x01\x89\xc3\xf8", 10);
}

// A system header with one stream entry (its contents are not used by the parser).
inline std::string system_header()
{
    return start_code(0xbb) + std::string("\x00\x09\x80\x1b\x83\x04\xe1\xff\xe0\xe0\x2e", 11);
}

inline std::string end_code()
{
    return start_code(0xb9);
}

// The header fields of a packet, set one by one: fields().pts(9000).dts(6000).
struct fields {
    unsigned stuffing_ = 0;
    bool std_buffer_ = false;
    std::optional<uint64_t> pts_, dts_; // dts only with pts
    int zero_marker_ = 0;               // a marker bit of the PTS left 0 (see time_stamp)
    int length_adjust_ = 0;             // added to the true packet length
    bool mpeg2_ = false;                // an MPEG-2 PES header instead

    fields &stuffing(unsigned n) { stuffing_ = n; return *this; }
    fields &std_buffer() { std_buffer_ = true; return *this; }
    fields &pts(uint64_t t) { pts_ = t; return *this; }
    fields &dts(uint64_t t) { dts_ = t; return *this; }
    fields &zero_marker(int which) { zero_marker_ = which; return *this; }
    fields &length_adjust(int n) { length_adjust_ = n; return *this; }
    fields &mpeg2() { mpeg2_ = true; return *this; }
};

inline std::string packet(uint8_t id, const std::string &payload, const fields &f = {})
{
    std::string h;
    if (f.mpeg2_) {
        h = std::string("\x81\x80\x05", 3) + time_stamp(0x2, f.pts_.value_or(0));
    } else {
        h.append(f.stuffing_, '\xff');
        if (f.std_buffer_)
            h += std::string("\x60\x2e", 2);
        if (f.pts_ && f.dts_)
            h += time_stamp(0x3, *f.pts_, f.zero_marker_) + time_stamp(0x1, *f.dts_);
        else if (f.pts_)
            h += time_stamp(0x2, *f.pts_, f.zero_marker_);
        else
            h += '\x0f';
    }
    int length = int(h.size() + payload.size()) + f.length_adjust_;
    std::string s = start_code(id);
    s += char(length >> 8 & 0xff);
    s += char(length & 0xff);
    return s + h + payload;
}

} // namespace systems_writer
