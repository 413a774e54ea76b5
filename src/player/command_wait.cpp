// The main thread's waits and the termination pipe.
#include "player/command_wait.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "audio/audio_com.h"
#include "display/disp.h"
#include "player/command_set.h"
#include "player/start.h"

// Gathers everything the main thread may have to react to into one poll, then acts on the result.
// main_wait builds the descriptor set and reports what is ready; wait_for_command serves audio
// reports first, then window events, then at most one front-end command, which receive_command
// reads and g2a_command executes. check_command and do_command are its polling and blocking forms.
// The termination pipe must be opened before a signal can wake these waits through it.
int termination_pipe_open(Z *z)
{
    int fds[2];
    // O_NONBLOCK matters because nothing empties the pipe: a write to a full one fails at once
    // instead of blocking the signal handler.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return errno ? errno : -1;
    z->termination_fds[0] = fds[0];
    z->termination_fds[1] = fds[1];
    return 0;
}

void termination_pipe_signal(Z *z)
{
    // The read end is never drained: once the flag is set every later wait wakes at once.
    if (z->termination_fds[1] >= 0) {
        char one = 1;
        ssize_t ignored = write(z->termination_fds[1], &one, 1);
        (void)ignored;
    }
}

int termination_fd(const Z *z)
{
    return z->termination_fds[0];
}

int main_wait(Z *z, int input_fd, bool with_audio, int timeout_ms, main_wait_ready *ready)
{
    enum { TERMINATION, INPUT, GUI, WINDOW, AUDIO, COUNT };
    pollfd fds[COUNT];
    fds[TERMINATION] = {termination_fd(z), POLLIN, 0};
    fds[INPUT] = {input_fd, POLLIN, 0};
    fds[GUI] = {z->remote && z->gui_queue ? pmp_get_receive_channel_fd(z->gui_queue) : -1, POLLIN, 0};
    int window = z->disp ? disp_get_fd(z) : -1;
    fds[WINDOW] = {window != z->broken_window_fd ? window : -1, POLLIN, 0};
    fds[AUDIO] = {with_audio && z->audio_mode == 1 && z->audio_queue ? pmp_get_receive_channel_fd(z->audio_queue) : -1,
                  POLLIN, 0};
    // A negative descriptor is left out of the poll.
    int n = poll(fds, COUNT, timeout_ms);
    *ready = {};
    // On a timeout or an error every ready flag stays false, and errno is still that of poll.
    if (n <= 0)
        return n;
    constexpr short READY = POLLIN | POLLHUP | POLLERR;
    ready->input = fds[INPUT].revents & READY;
    // POLLNVAL counts as ready here, so an invalid descriptor reaches the receive call instead of
    // waking each wait with nothing to handle.
    ready->gui = fds[GUI].revents & (READY | POLLNVAL);
    ready->audio = fds[AUDIO].revents & READY;
    if (short w = fds[WINDOW].revents) {
        ready->window = w & READY;
        if (w & (POLLHUP | POLLERR | POLLNVAL)) {
            MSG_LOG_STATUS(&z->msg, MSG_ERRORS | MSG_IPC | MSG_XLIB, MSG_LEVEL_ERROR, w & POLLNVAL ? EBADF : EPIPE,
                           "window connection %d failed: no longer watched", window);
            z->broken_window_fd = window;
        }
    }
    return n;
}

int receive_command(Z *z, pmp_header *header, uint8_t *buffer)
{
    int st = pmp_receive_msg(z->gui_queue, header, buffer, SKPLAY_MAX_PAYLOAD);
    if (st == 0) {
        buffer[header->size] = '\0';
        if (msg_mask(&z->msg) & MSG_IPC) {
            char text[SKPLAY_PMP_PRINT_SIZE];
            MSG_LOG(&z->msg, MSG_IPC, MSG_LEVEL_PLAIN, "rcvd command %s", pmp_print_msg(header, buffer, text));
        }
    }
    return st;
}

int wait_for_command(Z *z, int polling)
{
    MSG_LOG(&z->msg, MSG_IPC, MSG_LEVEL_PLAIN, "calling select (%s)", polling ? "polling" : "blocking");
    main_wait_ready ready;
    int n = main_wait(z, -1, true, polling ? 0 : -1, &ready);
    int e = errno;
    // Tested before n because a signal shows up either as EINTR (n is -1) or as the pipe's byte (n
    // at least 1, with no ready flag of its own).
    if (z->must_terminate)
        skplay_exit(z, 1);
    if (n < 0) {
        if (e == EINTR) {
            MSG_LOG_STATUS(&z->msg, MSG_ERRORS | MSG_IPC, MSG_LEVEL_ERROR, e, "select: (ignored)");
            return 0;
        }
        MSG_FATAL_STATUS(&z->msg, e, "select");
        exit(1);
    }
    MSG_LOG(&z->msg, MSG_IPC, MSG_LEVEL_PLAIN, "select returned %d", n);
    if (ready.audio)
        s2a_read_command(z);
    if (ready.window)
        disp_read_and_handle_all_pending_events(z, 1);
    if (!ready.gui)
        return 0;
    pmp_header h;
    uint8_t buffer[COMMAND_BUFFER_SIZE];
    if (int st = receive_command(z, &h, buffer); st != 0) {
        MSG_LOG_STATUS(&z->msg, MSG_ERRORS | MSG_IPC, MSG_LEVEL_ERROR, st,
                       "pmp_receive_msg: error reading gui message");
        skplay_exit(z, 0);
    }
    g2a_command(z, &h, buffer);
    return 1;
}

void check_command(Z *z)
{
    // Two waiting commands take three polls, returning 1, 1 and 0.
    while (wait_for_command(z, 1))
        ;
}

void do_command(Z *z)
{
    // An interrupted poll also returns from here, with nothing handled.
    wait_for_command(z, 0);
}
