// The player's side of the audio-thread link: the messages both ways, their senders, the
// enabling and disabling of the audio feed, and the handling of the thread's reports.
#pragma once

#include <cstdint>

#include "player/context.h"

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

// Every message to the audio thread goes out here: nothing is sent unless audio_mode is 1 and
// the thread's queue exists (0 is returned then); else the send's status.
int a2s_send(Z *z, pmp_header *header, const void *payload);
int a2s_send_void(Z *z, uint16_t type);
int a2s_send_int(Z *z, uint16_t type, int32_t value);
int a2s_send_double(Z *z, uint16_t type, double value);
int a2s_send_string(Z *z, uint16_t type, const char *text, uint16_t size);
int a2s_send_data(Z *z, uint16_t type, const void *data, uint16_t size);

// Stops decoding (the device closes) and forgets the audio clock offset.
void stop_audio(Z *z);
// The same, and a restart, while the feed is enabled (pausing and resuming).
int sys_stop_audio(Z *z);
int sys_restart_audio(Z *z);
// Starts feeding audio when every condition of synchronised play at the nominal rate holds.
void sys_enable_audio(Z *z);
// Stops feeding audio, draining the link first.
void sys_disable_audio(Z *z);
// The link drained in both directions: device reports still reach the front end.
void flush_audio_player(Z *z);
// Drops the audio pieces queued for the thread.
void flush_audio_packets(Z *z);

// Reads one report of the audio thread and handles it: -1 after an error report, else 0.
int32_t s2a_read_command(Z *z);
int32_t s2a_dispatch_command(Z *z, const pmp_header *header, const void *payload);
