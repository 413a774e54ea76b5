// skaudio: decodes an MPEG-1 Layer I or II audio stream with the player's audio decoder and
// writes raw signed 16-bit little-endian PCM: by default at full quality, stereo or mono as
// coded; -c and -q choose the channels and the quality as the player's -ac and -aq do. The
// sample rate and channel count go to standard error.
//
// The stream is read through the player's input layer, so URL takes every form the input
// handlers take. An elementary stream goes to the decoder as it is; of a systems stream (one
// that begins with a pack header) the player's demultiplexer takes the first audio stream.
//
// Usage: skaudio [-w MASK] [-c 0|1|2] [-q 0|1|2] URL OUT.pcm
//   -c: 0 both channels, 1 the first, 2 the second; -q: 0 a quarter, 1 half, 2 the full rate;
//   URL: a file, file:PATH, "-" for standard input, fd:N, tcp://HOST:PORT, udp:PORT;
//   OUT.pcm: a file or "-" for standard output
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "audio/audiolib.h"
#include "input/sib.h"
#include "input/systems.h"
#include "player/commands.h"
#include "tool_input.h"

namespace {

constexpr uint32_t RING_SIZE = 20000;

// The output "device": PCM goes to a file descriptor, converted to little-endian.
struct pcm_file {
    int fd = -1;
    uint32_t rate = 0, channels = 0;
    int status = 0; // first write failure
    uint64_t written = 0; // PCM bytes
    uint8_t buffer[4608];
    std::vector<uint8_t> le;
};

pcm_file Output;

int file_init(void **driver, msg_context *, uint32_t *caps)
{
    *driver = &Output;
    *caps = 0;
    return 0;
}

void file_free(void *) {}

int file_open(void *driver, const audio_format *f)
{
    auto *o = static_cast<pcm_file *>(driver);
    if (f->bytes_per_sample != 2)
        return SK_ERR_UNSUPPORTED_FORMAT;
    if (f->rate != o->rate || f->channels != o->channels) {
        fprintf(stderr, "skaudio: rate %u Hz, channels %u\n", f->rate, f->channels);
        o->rate = f->rate;
        o->channels = f->channels;
    }
    return 0;
}

void file_close(void *) {}

int file_get_buffer(void *driver, uint32_t bytes, uint8_t **buffer)
{
    auto *o = static_cast<pcm_file *>(driver);
    if (bytes > sizeof o->buffer)
        return SK_ERR_INVALID_PARAMETERS;
    *buffer = o->buffer;
    return 0;
}

int file_write(void *driver, const uint8_t *bytes, uint32_t length, mal_pts_entry *)
{
    auto *o = static_cast<pcm_file *>(driver);
    // The samples are in the machine's byte order: little-endian machines write them as they are.
    const uint8_t *le = bytes;
    if constexpr (std::endian::native != std::endian::little) {
        o->le.resize(length);
        for (uint32_t i = 0; i + 1 < length; i += 2) {
            int16_t v;
            memcpy(&v, bytes + i, 2);
            o->le[i] = uint8_t(uint16_t(v) & 0xFF);
            o->le[i + 1] = uint8_t(uint16_t(v) >> 8);
        }
        le = o->le.data();
    }
    for (uint32_t done = 0; done < length;) {
        ssize_t n = write(o->fd, le + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            o->status = n < 0 ? errno : SK_ERR_WRITE_FAILED;
            return o->status;
        }
        done += uint32_t(n);
    }
    o->written += length;
    return 0;
}

double file_get_delay(void *) { return 0.0; }
int file_set_volume(void *, double, double, uint32_t) { return 9; }
int file_get_volume(void *, double *, double *, uint32_t) { return -1; }
void file_start(void *) {}
int file_ports(void *, uint32_t *) { return 4; }
int file_set_ports(void *, uint32_t) { return 0; }

uint32_t file_register(mad_ops *ops, uint32_t wanted)
{
    if (wanted == MAD_API_VERSION)
        *ops = {MAD_API_VERSION, file_init,       file_free,      file_open,       file_close,
                file_get_buffer, file_write,      file_get_delay, file_set_volume, file_get_volume,
                file_start,      file_ports,      file_ports,     file_set_ports};
    return MAD_API_VERSION;
}

int usage()
{
    fprintf(stderr, "usage: skaudio [-w MASK] [-c 0|1|2] [-q 0|1|2] URL OUT.pcm\n"
                    "  decodes an MPEG-1 Layer I/II audio stream, or the first audio stream of a\n"
                    "  systems stream (URL: a file, file:PATH, - for standard input, fd:N,\n"
                    "  tcp://HOST:PORT or udp:PORT) into raw signed 16-bit little-endian PCM\n"
                    "  (OUT.pcm, or - for standard output); -c: 0 both channels (the default),\n"
                    "  1 the first, 2 the second; -q: 0 a quarter, 1 half, 2 the full rate\n"
                    "  (the default)\n");
    return 1;
}

// Waits until the read thread announces a filled packet, or a while: the caller asks again.
void wait_for_input_event(Z *z)
{
    constexpr int WAIT_MS = 100;
    pollfd p{pmp_get_receive_channel_fd(z->input_event_queue), POLLIN, 0};
    poll(&p, 1, WAIT_MS);
}

// Whether a stream that begins with these bytes, past any zero bytes, is a systems stream: its
// first start code is a pack's.
bool systems_stream(const parser_sib *ps)
{
    uint32_t i = 0;
    while (i < ps->size && ps->data[i] == 0)
        i++;
    return i >= 2 && i + 1 < ps->size && ps->data[i] == 1 && ps->data[i + 1] == PACK_START_CODE;
}

// Hands the payload of the first audio stream of a systems stream, which begins with the
// buffer given, to the decoder up to the end of input; the other streams are dropped.
bool feed_systems_audio(Z *z, mal_state *dec, parser_sib *first, const char *url, int *status)
{
    // With audio on, the parser selects the first audio stream.
    z->audio_mode = 1;
    sys_parse_from(z, first);
    for (;;) {
        while (spl_packet *p = sys_get_spl_packet(z, z->audio_stream_id)) {
            // Pieces without a buffer are the end codes that follow a packet cut off by the end.
            if (p->buffer && *status == 0)
                *status = mal_take_buffer(dec, p->payload, p->size);
            spl_packet_return(z, sys_stream_of(z, z->audio_stream_id), p);
        }
        if (*status)
            return true;
        if (z->input_error) {
            fprintf(stderr, "skaudio: cannot read %s: %s (status=%d)\n", url, msg_error_string(z->input_error),
                    z->input_error);
            return false;
        }
        if (z->found_end_of_input) {
            if (z->audio_stream_id != -1)
                return true;
            fprintf(stderr, "skaudio: no audio stream in %s\n", url);
            return false;
        }
        // No step can be made while the read thread fills the packets the parser does not
        // hold: each is announced on the input event once filled.
        if (sys_make_one_spl_packet(z) == -1)
            wait_for_input_event(z);
        spl_flush(z, z->video_stream_id);
    }
}

// Hands every input buffer of the current stream to the decoder, in stream order, up to the
// end of input; of a systems stream, the payload of its first audio stream. False after a read
// failure, which it reports; *status: the decoder's status.
bool feed_stream(Z *z, mal_state *dec, const char *url, int *status)
{
    *status = 0;
    for (bool first = true;; first = false) {
        auto *ps = static_cast<parser_sib *>(fifo_head(&z->parser_sib_free));
        if (!ps)
            SK_INTERNAL_ERROR();
        int r = get_sib(z, ps);
        if (r == SIB_EOF)
            return true;
        if (r == SIB_ALL_USED || r == SIB_NO_DATA) {
            // Holding no packet ourselves, this happens only while the read thread fills the
            // packets left.
            wait_for_input_event(z);
            continue;
        }
        if (r != 0) {
            fprintf(stderr, "skaudio: cannot read %s: %s (status=%d)\n", url, msg_error_string(r), r);
            return false;
        }
        fifo_pop_head(&z->parser_sib_free);
        if (first && systems_stream(ps))
            return feed_systems_audio(z, dec, ps, url, status);
        *status = mal_take_buffer(dec, ps->data, ps->size);
        parser_sib_release(z, ps);
        if (*status)
            return true;
    }
}

} // namespace

int main(int argc, char **argv)
{
    msg_context msg{0, "skaudio", nullptr};
    // The decoder's codes of the player's channel and quality options.
    static const int channel_code[] = {2, 0, 1}, quality_code[] = {4, 2, 1};
    int channels = 0, quality = 2;
    int argi = 1;
    for (; argi + 1 < argc && argv[argi][0] == '-' && argv[argi][1] && !argv[argi][2]; argi += 2) {
        const char *v = argv[argi + 1];
        switch (argv[argi][1]) {
        case 'w': msg.mask = uint32_t(strtoul(v, nullptr, 0)); break;
        case 'c': channels = atoi(v); break;
        case 'q': quality = atoi(v); break;
        default: return usage();
        }
    }
    if (argc - argi != 2 || channels < 0 || channels > 2 || quality < 0 || quality > 2)
        return usage();
    const char *url = argv[argi], *out = argv[argi + 1];

    if (strcmp(out, "-") == 0) {
        // PCM keeps standard output; log lines go to standard error.
        Output.fd = dup(1);
        dup2(2, 1);
    }
    options o;
    Z *z = tool_make_context("skaudio", &o);
    tool_open_url(z, "skaudio", url);
    // Decoding into a file has no use for the player's prefetch: every filled buffer is taken
    // at once.
    z->cur_sib_ops->prefetch_on_underflow(z->sib, 0);
    if (strcmp(out, "-") != 0)
        Output.fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (Output.fd < 0) {
        fprintf(stderr, "skaudio: cannot open %s: %s\n", out, strerror(errno));
        return 1;
    }

    std::vector<uint8_t> ring(RING_SIZE);
    mal_state *dec = nullptr;
    int st = mal_init_with_driver(&dec, ring.data(), RING_SIZE, &msg, file_register);
    if (st) {
        fprintf(stderr, "skaudio: cannot initialize the audio decoder: %s\n", msg_error_string(st));
        return 1;
    }
    mal_set_quality(dec, quality_code[quality]);
    mal_set_channels(dec, channel_code[channels]);

    bool read_ok = feed_stream(z, dec, url, &st);
    if (read_ok && st == 0) {
        // A frame is decoded once the bytes after it are held: some padding lets the last
        // frame through.
        static const uint8_t tail[32] = {};
        st = mal_take_buffer(dec, tail, sizeof tail);
        while (st == 0 && mal_decode_something(dec, 0, &st) == 1)
            ;
    }
    mal_free(dec);
    close_stream(z);
    if (!read_ok)
        return 1;
    if (st) {
        fprintf(stderr, "skaudio: decoding failed: %s (status=%d)\n", msg_error_string(st), st);
        return 1;
    }
    if (close(Output.fd) != 0) {
        fprintf(stderr, "skaudio: cannot write %s: %s\n", out, strerror(errno));
        return 1;
    }
    if (Output.written == 0) {
        fprintf(stderr, "skaudio: no audio frame found in %s\n", url);
        return 1;
    }
    return 0;
}
