// The main thread's waits: the command wait that serves the front end, the output window's
// connection and the audio thread's reports with one poll, and the termination pipe through
// which a signal wakes every blocking wait of the main thread.
#pragma once

#include <cstdint>

#include "player/context.h"

// The termination pipe: the signal handler writes one byte, which wakes any wait that watches
// the read end, so a signal that arrives just before a wait still ends it.
int termination_pipe_open(Z *z);
// From the signal handler: async-signal-safe.
void termination_pipe_signal(Z *z);
// The read end, -1 when the pipe was never opened.
int termination_fd(const Z *z);

// What one poll of the main thread found ready.
struct main_wait_ready {
    bool input = false;  // the read thread's wake-up descriptor
    bool gui = false;    // a front-end command
    bool window = false; // events of the output window's connection
    bool audio = false;  // a report of the audio thread
};

// Waits on the termination pipe, input_fd (-1 none), the front end under remote control, the
// output window's connection and, with with_audio, the audio thread's queue; timeout_ms -1
// waits for ever. Returns the number of descriptors ready, or -1 with errno set. A window
// connection that reports an error or a hang-up counts as ready once and is not watched again,
// so that a broken connection never makes a wait spin.
int main_wait(Z *z, int input_fd, bool with_audio, int timeout_ms, main_wait_ready *ready);

// Reads one front-end command into the header and a buffer of SKPLAY_MAX_PAYLOAD + 1 bytes
// (a text payload is then always terminated inside it); the receive's status.
constexpr unsigned COMMAND_BUFFER_SIZE = SKPLAY_MAX_PAYLOAD + 1;
int receive_command(Z *z, pmp_header *header, uint8_t *buffer);

// One event: 1 when a front-end command was executed, else 0. polling 1 does not block.
int wait_for_command(Z *z, int polling);
// Executes every command already waiting, without blocking.
void check_command(Z *z);
// Blocks until one event arrives and handles it.
void do_command(Z *z);
