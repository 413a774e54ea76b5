// The messages between the player and its audio thread: their types, and the one traced
// send both sides use.
#pragma once

#include <cstdint>

#include "skplay/msg.h"
#include "skplay/pmp.h"

// Player to audio thread.
enum a2s_type : uint16_t {
    A2S_COM_QUIT = 84,
    A2S_COM_DATA = 85,
    A2S_COM_PTS = 86,
    A2S_COM_FLUSH_MESSAGES = 87,
    A2S_COM_FLUSH_BUFFER = 88,
    A2S_COM_FLUSH_PTS = 89,
    A2S_COM_RESTART = 90,
    A2S_COM_STEREO = 91,
    A2S_COM_LEFT = 92,
    A2S_COM_RIGHT = 93,
    A2S_COM_QUALITY_QUARTER = 94,
    A2S_COM_QUALITY_HALF = 95,
    A2S_COM_QUALITY_FULL = 96,
    A2S_COM_VOLUME = 97,
    A2S_COM_BALANCE = 98,
    A2S_COM_CONTROLS = 99,
    A2S_COM_MSG_MASK = 100,
    A2S_COM_PORTS = 101,
    A2S_COM_STOP = 102,
    A2S_COM_SWAP_CHANNELS = 103,
};

// Audio thread to player.
enum s2a_type : uint16_t {
    S2A_COM_ERROR = 84,
    S2A_COM_DATA_REQUEST = 85,
    S2A_COM_PTS_INFO = 86,
    S2A_COM_FLUSH_MESSAGES_ACK = 87,
    S2A_COM_VOLUME = 88,
    S2A_COM_BALANCE = 89,
    S2A_COM_STREAM_INFO = 90,
    S2A_COM_PORTS_AVAILABLE = 91,
    S2A_COM_PORTS_SELECTED = 92,
    S2A_COM_PID = 93,
    S2A_COM_NO_MIXER = 94,
};

// Sends one message on the queue, traced (message class 5) as "<what>: <the message>";
// the send's status.
inline int audio_send(pmp_queue *queue, msg_context *msg, const char *what, pmp_header *header, const void *payload)
{
    if (msg_mask(msg) & MSG_IPC) {
        char text[SKPLAY_PMP_PRINT_SIZE];
        MSG_LOG(msg, MSG_IPC, MSG_LEVEL_PLAIN, "%s: %s", what, pmp_print_msg(header, payload, text));
    }
    return pmp_send_msg(queue, header, payload);
}
