// Fuzz target of the audio decoder: the input is an MPEG-1 Layer I or II audio stream and two
// option bytes at its end. The stream is fed through the decoder's input ring in pieces, each
// with a time stamp, decoding two frames after each as the audio thread does, then decoded to
// its end into a stand-in output driver that keeps the PCM in memory. It is decoded again fed
// all at once (the ring makes room by decoding): the PCM must be the same, however the input
// was cut.
//
//   last byte but one: quality (value % 6), output channels (value / 6 % 3: first, second, both)
//                      and swapped channels (value / 18 % 2)
//   last byte:         the ring, 1800 + 256 x (value % 64) bytes, and the largest piece fed:
//                      4096, 1152, 97 or 13 bytes (value / 64)
//
// Broken input never makes a decoding call fail (only the driver can, and this one does not).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/audiolib.h"
#include "support/pcm_sink.h"

namespace {

constexpr uint32_t PIECES[4] = {4096, 1152, 97, 13};

void must_succeed(int status, const char *what)
{
    if (status == 0)
        return;
    fprintf(stderr, "audio fuzz: %s failed with status %d although the output driver never fails\n", what, status);
    abort();
}

// One decoding call; true when it decoded something and more may follow.
bool decode(mal_state *dec, int budget)
{
    int status = 0;
    int r = mal_decode_something(dec, budget, &status);
    if (r == -1)
        must_succeed(status ? status : -1, "mal_decode_something");
    return r == 1;
}

// The PCM of the stream fed in pieces of at most piece bytes.
std::vector<uint8_t> decode_stream(const uint8_t *data, size_t size, uint8_t format, uint32_t ring_size, uint32_t piece)
{
    pcm_sink sink;
    Pcm_sink = &sink;
    msg_context msg{0, "audio fuzz", nullptr};
    std::vector<uint8_t> ring(ring_size);
    mal_state *dec = nullptr;
    if (mal_init_with_driver(&dec, ring.data(), ring_size, &msg, pcm_sink_register) != 0)
        abort();
    mal_set_quality(dec, format % 6);
    mal_set_channels(dec, format / 6 % 3);
    mal_swap_channels(dec, format / 18 % 2);

    double pts = 0;
    for (size_t at = 0; at < size;) {
        uint32_t n = size - at < piece ? uint32_t(size - at) : piece;
        mal_set_pts(dec, pts);
        pts += 0.05;
        must_succeed(mal_take_buffer(dec, data + at, n), "mal_take_buffer");
        at += n;
        decode(dec, 2);
    }
    // A frame is decoded once a few bytes after it are held.
    static const uint8_t tail[32] = {};
    must_succeed(mal_take_buffer(dec, tail, sizeof tail), "mal_take_buffer");
    while (decode(dec, 0))
        ;
    mal_free(dec);
    Pcm_sink = nullptr;
    return sink.pcm;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t format = data[size - 2], feed = data[size - 1];
    size -= 2;
    const uint32_t ring_size = 1800 + 256 * (feed % 64), piece = PIECES[feed / 64];
    std::vector<uint8_t> pcm = decode_stream(data, size, format, ring_size, piece);
    std::vector<uint8_t> whole = decode_stream(data, size, format, ring_size, 1u << 20);
    if (pcm != whole) {
        size_t i = 0;
        while (i < pcm.size() && i < whole.size() && pcm[i] == whole[i])
            i++;
        fprintf(stderr,
                "audio fuzz: fed in pieces of %u bytes the stream gives other PCM than fed at once: "
                "%zu/%zu bytes, first difference at byte %zu\n",
                piece, pcm.size(), whole.size(), i);
        abort();
    }
    return 0;
}
