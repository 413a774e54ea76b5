// The player's side of the audio-thread link: the messages both ways, their senders, the
// enabling and disabling of the audio feed, and the handling of the thread's reports.
#pragma once

#include <cstdint>

#include "audio/audio_msg.h"
#include "player/context.h"

// Every message to the audio thread goes out here: nothing is sent unless audio_mode is 1 and
// the thread's queue exists (0 is returned then); else the send's status.
int a2s_send(Z *z, pmp_header *header, const void *payload);
int a2s_send_void(Z *z, uint16_t type);
int a2s_send_int(Z *z, uint16_t type, int32_t value);
int a2s_send_double(Z *z, uint16_t type, double value);
int a2s_send_string(Z *z, uint16_t type, const char *text, uint16_t size);
int a2s_send_data(Z *z, uint16_t type, const void *data, uint16_t size);

// Starts the audio thread and makes the queue to it: 0, or the status of a failed start
// (a refused ring size included; the reason has been printed).
int start_audio(Z *z);

// How long the player waits for an answer of the audio thread (the flush handshake) before it
// takes the thread for gone and plays on without sound. The thread answers within one
// decoding step, and a device that takes nothing fails a write well within this.
constexpr int AUDIO_ANSWER_TIMEOUT_MS = 5000;

// Tells the audio thread to end and waits (bounded) until it has: its last words are written
// and the device closed before the player goes on to exit.
void quit_audio(Z *z);
// Stops decoding (the device closes) and forgets the audio clock offset.
void stop_audio(Z *z);
// The same, and a restart, while the feed is enabled (pausing and resuming).
int sys_stop_audio(Z *z);
int sys_restart_audio(Z *z);
// Starts feeding audio when every condition of synchronised play at the nominal rate holds.
void sys_enable_audio(Z *z);
// Stops feeding audio, draining the link first.
void sys_disable_audio(Z *z);
// The link drained in both directions: device reports still reach the front end. When the
// thread has gone (or does not answer) audio is switched off for good and the front end told.
void flush_audio_player(Z *z);
// Drops the audio pieces queued for the thread.
void flush_audio_packets(Z *z);

// A report of the audio thread is waiting to be read (a thread that has gone counts: reading
// then switches audio off).
bool s2a_check(Z *z);

// Reads one report of the audio thread and handles it: -1 after an error report, else 0.
int32_t s2a_read_command(Z *z);
int32_t s2a_dispatch_command(Z *z, const pmp_header *header, const void *payload);
