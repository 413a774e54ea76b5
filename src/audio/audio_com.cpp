// The player's side of the audio-thread link.
#include "audio/audio_com.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>

#include "audio/audio_fork.h"
#include "input/systems.h"
#include "player/notify.h"
#include "skplay/state_api.h"

namespace {

constexpr unsigned REPORT_BUFFER = 1024;

int send_kind(Z *z, uint16_t type, uint16_t kind, const void *payload, uint16_t size)
{
    pmp_header h{0, kind, type, size};
    return a2s_send(z, &h, payload);
}

template <typename T> T value_of(const void *payload)
{
    T v;
    memcpy(&v, payload, sizeof v);
    return v;
}

void *audio_thread_main(void *start)
{
    do_audio_fork(static_cast<audio_start_record *>(start));
    return nullptr;
}

// Audio has failed: it is marked muted (so nothing enables it again until the front end
// unmutes it) and the front end is told, the mute first.
void report_audio_failure(Z *z, int status)
{
    z->audio_muted = 1;
    a2g_send_void(z, SKPLAY_NOTIFY_AUDIO_MUTED);
    a2g_send_int(z, SKPLAY_NOTIFY_AUDIO_ERROR, status);
}

// The audio thread has ended, or does not answer: the link is closed (the senders then send
// nothing and no wait watches it) and audio is off for the rest of the run. A failure that
// was already reported (audio muted) is not reported again.
void audio_link_lost(Z *z, int status)
{
    MSG_LOG_STATUS(&z->msg, MSG_ERRORS, MSG_LEVEL_ERROR, status, "the audio thread has gone: playing without sound");
    pmp_delete_queue(z->audio_queue);
    z->audio_queue = nullptr;
    z->audio_started = 0;
    z->audio_enabled = 0;
    z->audio_bytes_to_deliver = 0;
    z->sync_actual_pts_minus_coded_pts.valid = 0;
    if (!z->audio_muted)
        report_audio_failure(z, status);
}

// Waits (bounded) for a report of the audio thread: 1 when one can be read, 0 when nothing
// came within the bound, -1 on a hang-up with nothing left to read.
int wait_for_report(Z *z)
{
    pollfd p{pmp_get_receive_channel_fd(z->audio_queue), POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, AUDIO_ANSWER_TIMEOUT_MS)) < 0 && errno == EINTR)
        ;
    if (n == 0)
        return 0;
    return p.revents & POLLIN ? 1 : -1;
}

// Waits (bounded) for the next report and reads it; false when the link was lost instead.
bool receive_report(Z *z, pmp_header *h, uint8_t *buffer)
{
    if (int w = wait_for_report(z); w <= 0) {
        audio_link_lost(z, w == 0 ? SK_ERR_TIMEOUT : SK_ERR_PIPE_CLOSED);
        return false;
    }

    if (int st = pmp_receive_msg(z->audio_queue, h, buffer, REPORT_BUFFER); st != 0) {
        MSG_FATAL_STATUS(&z->msg, st, "pmp_receive_msg: error reading audio message");
        exit(1);
    }
    if (msg_mask(&z->msg) & MSG_IPC) {
        char text[SKPLAY_PMP_PRINT_SIZE];
        MSG_LOG(&z->msg, MSG_IPC, MSG_LEVEL_PLAIN, "rcvd msg from audio: %s", pmp_print_msg(h, buffer, text));
    }
    return true;
}

} // namespace

int start_audio(Z *z)
{
    const uint32_t size = audio_buffer_size(&z->msg);
    if (size == 0)
        return SK_ERR_INVALID_ENV_TYPE;
    auto *start = static_cast<audio_start_record *>(calloc(1, sizeof(audio_start_record)));
    if (!start) {
        MSG_FATAL_STATUS(&z->msg, SK_ERR_NO_MEMORY, "cannot fork audio");
        exit(1);
    }
    if (int st = pmp_create_queue(&z->audio_queue, 0); st != 0) {
        MSG_FATAL_STATUS(&z->msg, st, "cannot open pmp channel for audio");
        exit(1);
    }
    *start = {msg_mask(&z->msg), z->msg.name, z->msg.header, nullptr, size, *z->audio_queue};
    start->queue = &start->player_view;

    // The thread starts with every signal blocked, so that they all reach the main thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "starting audio thread");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int st = pthread_create(&thread, &attr, audio_thread_main, start);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (st != 0) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS, MSG_LEVEL_ERROR, st, "cannot start audio thread");
        free(start);
        return st;
    }
    if (st = pmp_parent_init(z->audio_queue); st != 0) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS, MSG_LEVEL_ERROR, st, "pmp_parent_init");
        return st;
    }
    z->audio_started = 1;
    return 0;
}

int a2s_send(Z *z, pmp_header *header, const void *payload)
{
    if (z->audio_mode != 1 || !z->audio_queue)
        return 0;
    return audio_send(z->audio_queue, &z->msg, "sending msg to audio", header, payload);
}

int a2s_send_void(Z *z, uint16_t type)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_VOID, nullptr, 0);
}

int a2s_send_int(Z *z, uint16_t type, int32_t value)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_INT, &value, sizeof value);
}

int a2s_send_double(Z *z, uint16_t type, double value)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_DOUBLE, &value, sizeof value);
}

int a2s_send_string(Z *z, uint16_t type, const char *text, uint16_t size)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_STRING, text, size);
}

int a2s_send_data(Z *z, uint16_t type, const void *data, uint16_t size)
{
    return send_kind(z, type, SKPLAY_PMP_KIND_CUSTOM, data, size);
}

void quit_audio(Z *z)
{
    if (!z->audio_queue)
        return;
    a2s_send_void(z, A2S_COM_QUIT);
    // The thread ends by closing its ends of the queue; until then the reports it still sends
    // are read and dropped, so that it never waits on a full pipe.
    uint8_t buffer[REPORT_BUFFER];
    pmp_header h;
    while (wait_for_report(z) > 0 && pmp_receive_msg(z->audio_queue, &h, buffer, REPORT_BUFFER) == 0)
        ;
}

void stop_audio(Z *z)
{
    a2s_send_void(z, A2S_COM_STOP);
    z->sync_actual_pts_minus_coded_pts.valid = 0;
}

int sys_stop_audio(Z *z)
{
    if (z->audio_enabled)
        stop_audio(z);
    return 0;
}

int sys_restart_audio(Z *z)
{
    return z->audio_enabled ? a2s_send_void(z, A2S_COM_RESTART) : 0;
}

void sys_enable_audio(Z *z)
{
    // Audio plays only in synchronised play at the nominal rate, from a systems stream.
    if (!z->audio_mode || z->state != SKPLAY_STATE_PLAYING || !z->sync_on || z->effective_rate != z->picture_rate ||
        z->audio_muted || !z->systems_parsing || z->audio_enabled || !z->audio_queue)
        return;
    if (sys_stream *s = sys_stream_of(z, z->audio_stream_id))
        s->selected = 1;
    z->audio_enabled = 1;
    a2s_send_void(z, A2S_COM_RESTART);
}

void sys_disable_audio(Z *z)
{
    if (!z->audio_mode || !z->audio_enabled)
        return;
    flush_audio_player(z);
    z->audio_enabled = 0;
}

void flush_audio_player(Z *z)
{
    if (z->audio_mode != 1 || !z->audio_queue)
        return;
    stop_audio(z);
    a2s_send_void(z, A2S_COM_FLUSH_MESSAGES);
    MSG_LOG(&z->msg, MSG_IPC, MSG_LEVEL_PLAIN, "flushing all pending audio commands until S2A_COM_FLUSH_MESSAGES_ACK");
    uint8_t buffer[REPORT_BUFFER];
    for (;;) {
        pmp_header h;
        if (!receive_report(z, &h, buffer))
            return;
        if (h.type == S2A_COM_FLUSH_MESSAGES_ACK)
            break;
        // Data requests, time reports and errors sent before the flush no longer apply.
        if (h.type >= S2A_COM_VOLUME && h.type <= S2A_COM_NO_MIXER)
            s2a_dispatch_command(z, &h, buffer);
    }
    MSG_LOG(&z->msg, MSG_IPC, MSG_LEVEL_PLAIN, "got S2A_COM_FLUSH_MESSAGES_ACK");
    a2s_send_void(z, A2S_COM_FLUSH_BUFFER);
    z->audio_bytes_to_deliver = 0;
}

void flush_audio_packets(Z *z)
{
    if (z->audio_mode == 1 && z->audio_stream_id != -1)
        spl_flush(z, z->audio_stream_id);
}

int32_t s2a_read_command(Z *z)
{
    if (!z->audio_queue)
        return 0;
    pmp_header h;
    uint8_t buffer[REPORT_BUFFER] = {};
    if (!receive_report(z, &h, buffer))
        return -1;
    return s2a_dispatch_command(z, &h, buffer);
}

bool s2a_check(Z *z)
{
    return z->audio_queue && pmp_check(z->audio_queue);
}

int32_t s2a_dispatch_command(Z *z, const pmp_header *header, const void *payload)
{
    switch (header->type) {
    case S2A_COM_ERROR:
        if (z->audio_started) {
            // Told before the link is drained: a thread that ended after this report is then
            // not reported a second time when the drain finds it gone.
            report_audio_failure(z, value_of<int32_t>(payload));
            sys_disable_audio(z);
        } else {
            MSG_LOG(&z->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "cannot play audio (audio process already dead!)");
        }
        z->audio_bytes_to_deliver = 0;
        return -1;
    case S2A_COM_DATA_REQUEST: z->audio_bytes_to_deliver = value_of<uint32_t>(payload); return 0;
    case S2A_COM_PTS_INFO: {
        if (!z->audio_enabled)
            return 0;
        double raw = value_of<double>(payload);
        time_stamp previous = z->sync_actual_pts_minus_coded_pts;
        z->sync_actual_pts_minus_coded_pts = {1, jit_register_value(&z->audio_pts_jit, raw)};
        double smoothed = z->sync_actual_pts_minus_coded_pts.value;
        MSG_LOG(&z->msg, MSG_AUDIO_PTS, MSG_LEVEL_PLAIN,
                "received PTS info from audio: pts-tod = %6.5f, smmothed to %6.5f", raw, smoothed);
        if (previous.valid)
            MSG_LOG(&z->msg, MSG_AUDIO_PTS, MSG_LEVEL_PLAIN, "pts-tod jitter = %4.2f", smoothed - previous.value);
        return 0;
    }
    case S2A_COM_VOLUME: a2g_send_double(z, SKPLAY_NOTIFY_VOLUME, value_of<double>(payload)); return 0;
    case S2A_COM_BALANCE: a2g_send_double(z, SKPLAY_NOTIFY_BALANCE, value_of<double>(payload)); return 0;
    case S2A_COM_STREAM_INFO: a2g_send_custom(z, SKPLAY_NOTIFY_AUDIO_INFO, payload, header->size); return 0;
    case S2A_COM_PORTS_AVAILABLE:
        a2g_send_int(z, SKPLAY_NOTIFY_AUDIO_PORTS_AVAILABLE, value_of<int32_t>(payload));
        return 0;
    case S2A_COM_PORTS_SELECTED:
        a2g_send_int(z, SKPLAY_NOTIFY_AUDIO_PORTS_SELECTED, value_of<int32_t>(payload));
        return 0;
    case S2A_COM_PID: a2g_send_int(z, SKPLAY_NOTIFY_AUDIO_PID, value_of<int32_t>(payload)); return 0;
    case S2A_COM_NO_MIXER: a2g_send_void(z, SKPLAY_NOTIFY_NO_MIXER); return 0;
    default: {
        char text[SKPLAY_PMP_PRINT_SIZE];
        printf("audio: received unknown message: %s\n", pmp_print_msg(header, payload, text));
        return 0;
    }
    }
}
