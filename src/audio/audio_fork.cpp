// The audio thread.
#include "audio/audio_fork.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "audio/audio_msg.h"
#include "audio/audiolib.h"
#include "runtime/xtime.h"

namespace {

// Room for the largest A2S_COM_DATA.
constexpr unsigned A2S_BUFFER = 4096;
// The mixer is read at most this often, when a data request is due.
constexpr double MIXER_POLL_SECONDS = 0.2;
// Decoding steps between looks at the queue.
constexpr int FRAMES_PER_STEP = 2;

struct audio_thread_state {
    pmp_queue *queue; // the thread's view of the player's queue
    mal_state *decoder;
    mal_header_info *header; // the decoder's public record
    uint32_t bytes_expected; // asked for with the last data request and not yet received
    double last_volume;      // last reported; -1.0 none
    double last_balance;
    int32_t last_ports;        // -1 none
    uint32_t stopped;          // do not decode; wait for commands
    audio_start_record *start; // freed at the end
    msg_context msg;           // the thread's own record
    double last_poll;          // time of day of the last mixer poll
    uint8_t *buffer;           // the decoder's input ring
};

// Ends the thread from wherever it is: at A2S_COM_QUIT, or when the player has let go of the
// queue (it closed its end after giving up on an answer).
struct thread_end {};

std::atomic<audio_ring_alloc_fn> Ring_alloc{calloc};

void send(audio_thread_state *s, uint16_t type, uint16_t kind, const void *payload, uint16_t size)
{
    pmp_header h{0, kind, type, size};
    if (audio_send(s->queue, &s->msg, "sending msg", &h, payload) != 0)
        throw thread_end{}; // nobody is listening any more
}

void send_void(audio_thread_state *s, uint16_t type)
{
    send(s, type, SKPLAY_PMP_KIND_VOID, nullptr, 0);
}

void send_int(audio_thread_state *s, uint16_t type, int32_t v)
{
    send(s, type, SKPLAY_PMP_KIND_INT, &v, sizeof v);
}

void send_double(audio_thread_state *s, uint16_t type, double v)
{
    send(s, type, SKPLAY_PMP_KIND_DOUBLE, &v, sizeof v);
}

template <typename T> T value_of(const uint8_t *payload)
{
    T v;
    memcpy(&v, payload, sizeof v);
    return v;
}

// Waits for the next message. A hang-up with nothing left to read means the player has let
// go of the queue; any other failure to receive is fatal.
void receive(audio_thread_state *s, pmp_header *h, uint8_t *buffer)
{
    pollfd p{pmp_get_receive_channel_fd(s->queue), POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR)
        ;
    if (!(p.revents & POLLIN) && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        throw thread_end{};
    if (int st = pmp_receive_msg(s->queue, h, buffer, A2S_BUFFER); st != 0) {
        MSG_FATAL_STATUS(&s->msg, st, "pmp_receive_msg: error reading a2s message");
        exit(1);
    }
}

void trace_message(audio_thread_state *s, uint32_t bits, const char *what, const pmp_header *h, const uint8_t *payload)
{
    if (msg_mask(&s->msg) & bits) {
        char text[SKPLAY_PMP_PRINT_SIZE];
        MSG_LOG(&s->msg, bits, MSG_LEVEL_PLAIN, "%s: %s", what, pmp_print_msg(h, payload, text));
    }
}

// ---------------------------------------------------------------------------------------
// Reports

void s2a_report_volume_and_balance(audio_thread_state *s)
{
    double v, b;
    mal_get_volume_and_balance(s->decoder, &v, &b);
    if (v >= 0) {
        send_double(s, S2A_COM_VOLUME, v);
        s->last_volume = v;
    }
    if (b >= 0) {
        send_double(s, S2A_COM_BALANCE, b);
        s->last_balance = b;
    }
}

void s2a_report_ports(audio_thread_state *s)
{
    uint32_t ports;
    if (mal_get_ports_available(s->decoder, &ports) == 0)
        send_int(s, S2A_COM_PORTS_AVAILABLE, int32_t(ports));
    if (mal_get_ports_selected(s->decoder, &ports) == 0) {
        send_int(s, S2A_COM_PORTS_SELECTED, int32_t(ports));
        s->last_ports = int32_t(ports);
    }
}

// The mixer settings when they changed since the last report (at most every 0.2 s), then a
// request for as many bytes as the ring can take.
void s2a_request_data(audio_thread_state *s)
{
    double now = xtime_now();
    if (now - s->last_poll > MIXER_POLL_SECONDS) {
        s->last_poll = now;
        double v, b;
        mal_get_volume_and_balance(s->decoder, &v, &b);
        if (v >= 0 && v != s->last_volume) {
            send_double(s, S2A_COM_VOLUME, v);
            s->last_volume = v;
        }
        if (b >= 0 && b != s->last_balance) {
            send_double(s, S2A_COM_BALANCE, b);
            s->last_balance = b;
        }
        uint32_t ports;
        if (mal_get_ports_selected(s->decoder, &ports) == 0 && int32_t(ports) != s->last_ports) {
            send_int(s, S2A_COM_PORTS_SELECTED, int32_t(ports));
            s->last_ports = int32_t(ports);
        }
    }
    s->bytes_expected = mal_available_input_bytes(s->decoder);
    send_int(s, S2A_COM_DATA_REQUEST, int32_t(s->bytes_expected));
}

// The stream's header as the front end reads it (host byte order, packed).
void s2a_report_stream(audio_thread_state *s)
{
    const mal_header_info *h = s->header;
    uint8_t info[AUDIO_STREAM_INFO_SIZE];
    const uint32_t crc = h->protection_bit == 0 ? 1 : 0;
    const double rate = h->sampling_frequency;
    memcpy(info + 0, &h->mode, 4);
    memcpy(info + 4, &h->layer, 4);
    memcpy(info + 8, &h->bitrate, 4);
    memcpy(info + 12, &rate, 8);
    memcpy(info + 20, &h->copyright, 4);
    memcpy(info + 24, &h->original, 4);
    memcpy(info + 28, &crc, 4);
    send(s, S2A_COM_STREAM_INFO, SKPLAY_PMP_KIND_CUSTOM, info, sizeof info);
}

// ---------------------------------------------------------------------------------------
// Commands

void a2s_flush_until_restart(audio_thread_state *s);

// A decoding or device failure: the player is told, and everything waits for a restart.
void report_failure(audio_thread_state *s, int status)
{
    MSG_LOG_STATUS(&s->msg, MSG_ERRORS, MSG_LEVEL_ERROR, status, "cannot play audio");
    send_int(s, S2A_COM_ERROR, status);
    a2s_flush_until_restart(s);
}

void a2s_dispatch_command(audio_thread_state *s, const pmp_header *h, const uint8_t *payload)
{
    mal_state *d = s->decoder;
    switch (h->type) {
    case A2S_COM_QUIT: throw thread_end{};
    case A2S_COM_DATA:
        if (int st = mal_take_buffer(d, payload, h->size); st != 0) {
            report_failure(s, st);
            return;
        }
        // More than was asked for never comes; were it to, the next request is still made.
        s->bytes_expected = h->size < s->bytes_expected ? s->bytes_expected - h->size : 0;
        MSG_LOG(&s->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "received %u, s->bytes_expected = %u", unsigned(h->size),
                unsigned(s->bytes_expected));
        return;
    case A2S_COM_PTS: mal_set_pts(d, value_of<double>(payload)); return;
    case A2S_COM_FLUSH_BUFFER: mal_flush_buffer(d); return;
    case A2S_COM_FLUSH_PTS: mal_flush_pts_fifo(d); return;
    case A2S_COM_RESTART: s->stopped = 0; return;
    case A2S_COM_STEREO: mal_set_channels(d, 2); return;
    case A2S_COM_LEFT: mal_set_channels(d, 0); return;
    case A2S_COM_RIGHT: mal_set_channels(d, 1); return;
    case A2S_COM_QUALITY_QUARTER:
    case A2S_COM_QUALITY_HALF:
    case A2S_COM_QUALITY_FULL: {
        const uint32_t quality = h->type == A2S_COM_QUALITY_QUARTER ? 4 : h->type == A2S_COM_QUALITY_HALF ? 2 : 1;
        mal_set_quality(d, quality);
        MSG_LOG(&s->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "quality set to %u", unsigned(quality));
        return;
    }
    case A2S_COM_VOLUME: {
        double v = value_of<double>(payload);
        mal_set_volume(d, v);
        send_double(s, S2A_COM_VOLUME, v);
        s->last_volume = v;
        return;
    }
    case A2S_COM_BALANCE: {
        double b = value_of<double>(payload);
        mal_set_balance(d, b);
        send_double(s, S2A_COM_BALANCE, b);
        s->last_balance = b;
        return;
    }
    case A2S_COM_CONTROLS:
        mal_set_controls(d, uint32_t(value_of<int32_t>(payload)));
        s2a_report_volume_and_balance(s);
        return;
    case A2S_COM_MSG_MASK: msg_set_mask(&s->msg, uint32_t(value_of<int32_t>(payload))); return;
    case A2S_COM_PORTS: mal_set_ports_selected(d, uint32_t(value_of<int32_t>(payload))); return;
    case A2S_COM_STOP:
        s->stopped = 1;
        mal_close(d);
        return;
    case A2S_COM_SWAP_CHANNELS: mal_swap_channels(d, value_of<int32_t>(payload) != 0); return;
    default: printf("audio: received unknown message, type = %d\n", int(h->type)); SK_INTERNAL_ERROR();
    }
}

// Waits for one command and carries it out; a flush request is answered at once.
void a2s_read_command(audio_thread_state *s)
{
    pmp_header h;
    uint8_t buffer[A2S_BUFFER];
    receive(s, &h, buffer);
    for (uint32_t bits : {MSG_IPC, MSG_GENERAL})
        trace_message(s, bits, "received msg", &h, buffer);
    if (h.type == A2S_COM_FLUSH_MESSAGES) {
        send_void(s, S2A_COM_FLUSH_MESSAGES_ACK);
        a2s_flush_until_restart(s);
        return;
    }
    a2s_dispatch_command(s, &h, buffer);
}

// Empties the ring and drops data and time stamps until the player restarts decoding;
// settings (and quit) are still obeyed.
void a2s_flush_until_restart(audio_thread_state *s)
{
    MSG_LOG(&s->msg, MSG_IPC, MSG_LEVEL_PLAIN, "flushing all pending commands until A2S_COM_RESTART");
    s->last_ports = -1;
    s->last_volume = s->last_balance = -1.0;
    mal_flush_buffer(s->decoder);
    s->bytes_expected = 0;
    pmp_header h;
    uint8_t buffer[A2S_BUFFER];
    for (;;) {
        receive(s, &h, buffer);
        trace_message(s, MSG_IPC, "rcvd msg", &h, buffer);
        switch (h.type) {
        case A2S_COM_FLUSH_MESSAGES: send_void(s, S2A_COM_FLUSH_MESSAGES_ACK); break;
        case A2S_COM_DATA:
        case A2S_COM_PTS: break;
        case A2S_COM_RESTART:
            MSG_LOG(&s->msg, MSG_IPC, MSG_LEVEL_PLAIN, "got A2S_COM_RESTART, restarting. s->bytes_expected = %u",
                    unsigned(s->bytes_expected));
            s->stopped = 0;
            return;
        default: a2s_dispatch_command(s, &h, buffer);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Start and main loop

[[noreturn]] void main_loop(audio_thread_state *s)
{
    for (;;) {
        if (pmp_check(s->queue)) {
            a2s_read_command(s);
            continue;
        }
        if (s->bytes_expected == 0)
            s2a_request_data(s);
        if (s->stopped) {
            MSG_LOG(&s->msg, MSG_IPC, MSG_LEVEL_PLAIN,
                    "do_audio_fork: stopped, s->bytes_expected = %u, waiting for next command",
                    unsigned(s->bytes_expected));
            a2s_read_command(s);
            continue;
        }
        int status = 0;
        int r = mal_decode_something(s->decoder, FRAMES_PER_STEP, &status);
        if (r == -1) {
            report_failure(s, status);
            continue;
        }
        if (s->header->changed) {
            s2a_report_stream(s);
            s->header->changed = 0;
        }
        if (s->header->pts_tod.valid)
            send_double(s, S2A_COM_PTS_INFO, s->header->pts_tod.value);
        if (r == 0 && s->bytes_expected != 0) {
            // Nothing complete in the ring and more on its way: wait for it.
            for (uint32_t bits : {MSG_IPC, MSG_GENERAL})
                MSG_LOG(&s->msg, bits, MSG_LEVEL_PLAIN, "do_audio_fork: buffer empty, s->bytes_expected = %u",
                        unsigned(s->bytes_expected));
            a2s_read_command(s);
        }
    }
}

} // namespace

uint32_t audio_buffer_size(msg_context *msg)
{
    const char *text = getenv("SKPLAY_AUDIO_BUFFER_SIZE");
    if (!text)
        return AUDIO_BUFFER_DEFAULT;
    errno = 0;
    char *end;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v <= 0 || v > AUDIO_BUFFER_MAX) {
        MSG_FATAL(msg,
                  "illegal audio_buffer_size: \"%s\" (env variable SKPLAY_AUDIO_BUFFER_SIZE), must be a number of "
                  "bytes from %u to %u",
                  text, AUDIO_BUFFER_MIN, AUDIO_BUFFER_MAX);
        return 0;
    }
    if (v < AUDIO_BUFFER_MIN) {
        MSG_LOG(msg, MSG_GENERAL, MSG_LEVEL_PLAIN,
                "illegal audio_buffer_size: %u bytes (env variable SKPLAY_AUDIO_BUFFER_SIZE), must be >= %u (using %u)",
                unsigned(v), AUDIO_BUFFER_MIN, AUDIO_BUFFER_MIN);
        return AUDIO_BUFFER_MIN;
    }
    return uint32_t(v);
}

audio_ring_alloc_fn audio_fork_set_ring_alloc(audio_ring_alloc_fn alloc)
{
    return Ring_alloc.exchange(alloc ? alloc : calloc);
}

int do_audio_fork(audio_start_record *start)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    audio_thread_state state{};
    audio_thread_state *s = &state;
    s->start = start;
    s->msg = {start->mask, "skplay: audio", nullptr};
    MSG_LOG(&s->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "starting");
    if (int st = pmp_child_init(start->queue, &s->queue); st != 0) {
        MSG_FATAL_STATUS(&s->msg, st, "pmp_child_init");
        exit(1);
    }
    s->last_volume = s->last_balance = -1.0;
    s->last_ports = -1;
    s->stopped = 1;

    int result = 0;
    try {
        send_int(s, S2A_COM_PID, int32_t(getpid()));
        const uint32_t size = start->buffer_size;
        s->buffer = static_cast<uint8_t *>(Ring_alloc.load()(1, size));
        if (!s->buffer) {
            // The player mutes audio on this report; the thread ends after it.
            result = SK_ERR_NO_MEMORY;
            MSG_LOG_STATUS(&s->msg, MSG_ERRORS, MSG_LEVEL_ERROR, result, "cannot allocate audio buffer (%u bytes)",
                           unsigned(size));
            send_int(s, S2A_COM_ERROR, result);
            throw thread_end{};
        }
        if (int st = mal_init(&s->decoder, s->buffer, size, &s->msg); st != 0) {
            MSG_FATAL_STATUS(&s->msg, st, "cannot initialize MPEG audio library");
            exit(1);
        }
        s->header = mal_public(s->decoder);
        if (!(mal_get_device_caps(s->decoder) & 1))
            send_void(s, S2A_COM_NO_MIXER);
        s2a_report_volume_and_balance(s);
        s2a_report_ports(s);
        main_loop(s);
    } catch (const thread_end &) {
    }

    if (s->decoder) {
        mal_close(s->decoder);
        mal_free(s->decoder);
    }
    MSG_LOG(&s->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "audio thread terminating");
    free(s->buffer);
    free(start);
    pmp_delete_queue(s->queue);
    return result;
}
