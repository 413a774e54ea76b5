// Helpers of the audio decoder tests: fixture files, frame boundaries of a stream, and a
// decoder over its own ring writing into the memory sink driver.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audiolib.h"
#include "support/pcm_sink.h"

using bytes = std::vector<uint8_t>;

inline std::string fixture_path(const std::string &name) { return std::string(SK_FIXTURE_DIR) + "/" + name; }

inline bytes read_file(const std::string &path)
{
    bytes b;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            b.insert(b.end(), buf, buf + n);
        fclose(f);
    }
    return b;
}

inline bytes fixture(const char *name)
{
    bytes b = read_file(fixture_path(name));
    EXPECT_FALSE(b.empty()) << name << " is missing";
    return b;
}

// One frame of an elementary stream, found by walking the headers (no checks beyond those).
struct frame_info {
    size_t start, length;
    unsigned layer, protection, bitrate_index, sampling, padding, mode, mode_extension;
};

inline std::vector<frame_info> stream_frames(const bytes &s)
{
    static const unsigned kbps2[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    static const unsigned hz[3] = {44100, 48000, 32000};
    std::vector<frame_info> frames;
    size_t i = 0;
    while (i + 4 <= s.size() && s[i] == 0xFF && (s[i + 1] & 0xF0) == 0xF0) {
        frame_info f{i, 0, unsigned(s[i + 1] >> 1) & 3, s[i + 1] & 1u, unsigned(s[i + 2] >> 4),
                     unsigned(s[i + 2] >> 2) & 3, unsigned(s[i + 2] >> 1) & 1, unsigned(s[i + 3] >> 6),
                     unsigned(s[i + 3] >> 4) & 3};
        if (f.sampling == 3 || f.bitrate_index == 0 || f.bitrate_index == 15)
            break;
        unsigned fs = hz[f.sampling], pad = f.padding && f.sampling == 0;
        f.length = f.layer == 2 ? 144 * kbps2[f.bitrate_index] * 1000 / fs + pad
                                : 4 * (12 * 32000 * f.bitrate_index / fs + pad);
        frames.push_back(f);
        i += f.length;
    }
    return frames;
}

// A decoder with its ring and sink.
struct test_decoder {
    bytes ring;
    pcm_sink sink;
    msg_context msg{0, "audio test", nullptr};
    mal_state *dec = nullptr;
    int status = 0; // first failure of a decoding call

    explicit test_decoder(uint32_t ring_size = 20000, uint32_t quality = 1, uint32_t channels = 2,
                          uint32_t mask = 0)
        : ring(ring_size)
    {
        msg.mask = mask;
        Pcm_sink = &sink;
        EXPECT_EQ(mal_init_with_driver(&dec, ring.data(), ring_size, &msg, pcm_sink_register), 0);
        mal_set_quality(dec, quality);
        mal_set_channels(dec, channels);
    }
    ~test_decoder()
    {
        mal_free(dec);
        Pcm_sink = nullptr;
    }
    test_decoder(const test_decoder &) = delete;
    test_decoder &operator=(const test_decoder &) = delete;

    // Decodes until a call finds nothing to do.
    void drain(int budget = 2)
    {
        int st = 0;
        int r;
        while ((r = mal_decode_something(dec, budget, &st)) == 1)
            ;
        if (r == -1 && status == 0)
            status = st;
    }

    void take(const uint8_t *p, size_t n)
    {
        int st = mal_take_buffer(dec, p, uint32_t(n));
        if (st && status == 0)
            status = st;
    }

    // Feeds the stream in chunks of 1..max_chunk bytes (seeded), decoding now and then in
    // steps of two frames as the audio thread does; then lets the last frame through.
    void feed(const bytes &stream, unsigned seed = 0, size_t max_chunk = 0)
    {
        std::mt19937 rng(seed);
        for (size_t pos = 0; pos < stream.size();) {
            size_t n = max_chunk ? std::uniform_int_distribution<size_t>(1, max_chunk)(rng) : stream.size();
            n = std::min(n, stream.size() - pos);
            take(stream.data() + pos, n);
            pos += n;
            if (max_chunk && rng() % 3 == 0)
                drain();
        }
        finish();
    }

    // A frame is decoded once some bytes after it are held: zero padding lets the last one through.
    void finish()
    {
        static const uint8_t tail[32] = {};
        take(tail, sizeof tail);
        drain(0);
    }
};

// The PCM of a whole stream fed at once (quality 1: the full rate).
inline bytes clean_decode(const bytes &stream, uint32_t channels = 2, uint32_t quality = 1)
{
    test_decoder t(20000, quality, channels);
    t.feed(stream);
    EXPECT_EQ(t.status, 0);
    return t.sink.pcm;
}

// Signed 16-bit samples of PCM bytes.
inline std::vector<int16_t> samples16(const bytes &pcm)
{
    std::vector<int16_t> v(pcm.size() / 2);
    memcpy(v.data(), pcm.data(), v.size() * 2);
    return v;
}
