// The front end's side of the remote-control link: starts the player with the three pipes on
// its command line, checks its interface version, sends typed commands and reads notifications.
#pragma once

#include <cstdint>

#include "skplay/pmp.h"

struct g2a_handle {
    int32_t pid;          // the player child
    int32_t user_value;   // kept for the caller
    pmp_queue *queue;     // commands out, notifications and acknowledgements in
    int32_t status_valid; // the last command was synchronous and its acknowledgement arrived
    int32_t status;       // that command's status (0 on success)
    int32_t result;       // and its result
};

// Highest command type the player knows.
constexpr unsigned G2A_MAX_COMMAND = 82;
// The request bits a sender may ask for.
constexpr unsigned G2A_REQUEST_FLAGS =
    SKPLAY_PMP_FLAG_SYNCHRONOUS | SKPLAY_PMP_FLAG_RETURN_STATUS | SKPLAY_PMP_FLAG_RETURN_ORIGINAL;
// The player closed its pipes before it sent anything (it could not be executed).
constexpr int G2A_STATUS_NOT_STARTED = 32;
// How long the player has to send its first notification.
constexpr int G2A_DEFAULT_START_TIMEOUT_MS = 20000;

// Starts argv[0] (searched next to the front end's own program, then in the absolute
// directories of PATH, unless it holds a "/") with the descriptor option added.  0 and the
// handle; -1 for a first message that is missing or not version 18; SK_ERR_TIMEOUT when none
// comes in time; G2A_STATUS_NOT_STARTED; SK_ERR_NO_MEMORY; the errno of a failed pipe or fork.
int g2a_init(g2a_handle **handle, const char *const argv[], const char *own_argv0, int user_value);
// Bounds the wait for the first notification (tests shorten it).
void g2a_set_start_timeout(int milliseconds);

int skplay_send_command(g2a_handle *h, pmp_header *header, const void *payload);
int g2a_send_void(g2a_handle *h, int type, int flags);
int g2a_send_int(g2a_handle *h, int type, int flags, int32_t value);
int g2a_send_double(g2a_handle *h, int type, int flags, double value);
int g2a_send_string(g2a_handle *h, int type, int flags, const char *text);
int g2a_send_data(g2a_handle *h, int type, int flags, const void *data, unsigned size);

// Reads one notification into buffer (SKPLAY_MAX_PAYLOAD bytes): 0 or -1.
int skplay_read_notification(g2a_handle *h, pmp_header *header, void *buffer);
int g2a_check(g2a_handle *h);
int g2a_get_notification_fd(g2a_handle *h);
// -1 unless the last command was synchronous and acknowledged; result may be null.
int g2a_get_status(g2a_handle *h, int32_t *status, int32_t *result);
// Closes the pipes, makes sure the player is gone (it has a few seconds to end by itself
// before it is terminated) and releases the handle.  0.
int g2a_exit(g2a_handle *h);
