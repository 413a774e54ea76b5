// Fuzz target of the remote-control commands: the input is one command as the front end writes
// it (the 8-byte header {seq, flags, type, size}, then the payload, cut or padded with zeros to
// its size), sent on the front end's pipe and read and executed by the player's command wait,
// against a player with no stream, display services without output, an audio thread's end of
// the audio queue and no X server.
//
// Left out, as they end the player or open what they name by design: an id that is not a
// command and EXIT (the player exits), a payload larger than the protocol allows (the reader
// exits), OPEN_URL, OPEN_RD, LINK_SIH, LINK_VOH and the snapshots (they open a stream, load a
// library or write the file they name). The Video CD handler sees a stand-in drive that is not
// there.
//
// A synchronous command must be acknowledged, and one that asks for its status must get
// exactly one reply naming it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "display/disp.h"
#include "display/dith.h"
#include "display/yuvtorgb.h"
#include "input/sih.h"
#include "input/sih_vcd.h"
#include "player/command_set.h"
#include "player/command_wait.h"
#include "skplay/pmp.h"
#include "support/test_context.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "commands fuzz: %s\n", what);
    abort();
}

// A drive that is not there: whatever device the Video CD handler is given cannot be opened.
int no_drive_open(const char *, int)
{
    errno = ENOENT;
    return -1;
}
int no_drive_ioctl(int, unsigned long, void *)
{
    fail("an ioctl on a drive that cannot be opened");
}
int no_drive_close(int)
{
    return 0;
}
int no_drive_stat(const char *, struct stat *)
{
    errno = ENOENT;
    return -1;
}
unsigned no_sleep(unsigned)
{
    return 0;
}
const vcd_syscalls No_drive = {no_drive_open, no_drive_ioctl, no_drive_close, no_drive_stat, no_sleep};

bool left_out(const pmp_header &h)
{
    switch (h.type) {
    case SKPLAY_COMMAND_EXIT:
    case SKPLAY_COMMAND_OPEN_URL:
    case SKPLAY_COMMAND_OPEN_RD:
    case SKPLAY_COMMAND_LINK_SIH:
    case SKPLAY_COMMAND_LINK_VOH:
    case SKPLAY_COMMAND_SNAPSHOT_PPM:
    case SKPLAY_COMMAND_SNAPSHOT_TGA: return true;
    default: return !command_find(h.type) || h.size > SKPLAY_MAX_PAYLOAD;
    }
}

// The player as under remote control, before a stream is opened.
struct player {
    Z *z = nullptr;
    pmp_queue *front_end = nullptr;    // the front end's view of the command pipes
    pmp_queue *audio_thread = nullptr; // the audio thread's end of the audio queue

    player()
    {
        options o;
        z = make_test_context(&o);
        msg_set_mask(&z->msg, 0);
        read_environment(z, &o);
        yuvtorgb_init(z);
        if (dith_init(z) != 0 || termination_pipe_open(z) != 0 || disp_init_without_output(z) != 0 ||
            sih_install_default_handlers(z) != 0)
            fail("cannot start the player");
        if (pmp_create_queue(&front_end, SKPLAY_PMP_WITH_ACK) != 0 || pmp_child_init(front_end, &z->gui_queue) != 0 ||
            pmp_create_queue(&audio_thread, 0) != 0 || pmp_child_init(audio_thread, &z->audio_queue) != 0)
            fail("cannot make the pipes");
        z->remote = 1;
        z->audio_mode = 1;
        z->audio_started = 1;
    }
    ~player()
    {
        sih_remove_handlers(z);
        disp_free(z);
        dith_free(z);
        z->remote = 0;
        z->audio_mode = 0;
        pmp_delete_queue(z->gui_queue);
        pmp_delete_queue(front_end);
        pmp_delete_queue(z->audio_queue);
        pmp_delete_queue(audio_thread);
        for (int fd : z->termination_fds)
            close(fd);
        free_test_context(z);
    }
    player(const player &) = delete;
    player &operator=(const player &) = delete;
};

// The replies to the command sent, and what else the player told the front end.
void check_replies(player &p, const pmp_header &sent)
{
    uint8_t payload[SKPLAY_MAX_PAYLOAD];
    pmp_header h;
    if (sent.flags & SKPLAY_PMP_FLAG_SYNCHRONOUS) {
        if (pmp_receive_ack(p.front_end, &h, payload, sizeof payload) != 0 || h.type != SKPLAY_NOTIFY_ACK ||
            h.size != 16)
            fail("a synchronous command without its acknowledgement");
    }
    unsigned replies = 0;
    while (pmp_check(p.front_end)) {
        if (pmp_receive_msg(p.front_end, &h, payload, sizeof payload) != 0)
            fail("cannot read what the player sent");
        if (h.type != SKPLAY_NOTIFY_REPLY_OK && h.type != SKPLAY_NOTIFY_REPLY_FAILED)
            continue;
        replies++;
        uint16_t named[4];
        memcpy(named, payload, sizeof named);
        if (h.size != 12 || named[0] != sent.seq || named[1] != sent.flags || named[2] != sent.type ||
            named[3] != sent.size)
            fail("a reply that does not name the command");
    }
    bool asked = !(sent.flags & SKPLAY_PMP_FLAG_SYNCHRONOUS) && (sent.flags & SKPLAY_PMP_FLAG_RETURN_STATUS);
    if (replies != (asked ? 1u : 0u))
        fail("a command answered with another number of replies than it asked for");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // No window, no display thread.
    unsetenv("DISPLAY");
    setenv("SKPLAY_DISPLAY_THREAD_MODE", "1", 1);
    vcd_set_syscalls(&No_drive);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t bytes[sizeof(pmp_header) + SKPLAY_MAX_PAYLOAD] = {};
    memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
    pmp_header h;
    memcpy(&h, bytes, sizeof h);
    if (left_out(h))
        return 0;
    player p;
    // The queue numbers the commands it sends; the reply names the number.
    if (pmp_send_msg(p.front_end, &h, bytes + sizeof h) != 0)
        fail("cannot send the command");
    if (wait_for_command(p.z, 1) != 1)
        fail("a command sent was not executed");
    check_replies(p, h);
    return 0;
}
