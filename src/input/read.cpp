// The current input: making an opened stream input buffer current, closing it, its size.
#include "input/seek.h"

#include "input/systems.h"
#include "player/context.h"

void sys_input_set_current(Z *z, unsigned table, sib *s)
{
    z->sib = s;
    z->input_error = 0;
    z->cur_sib_ops = &z->sib_ops_table[table];
    // Right after the open: a file starts again from byte 0, a pipe or a port refuses.
    z->stream_seekable = z->cur_sib_ops->seek(s, 0) == 0 ? 1 : 0;
    z->input_event_queue = z->cur_sib_ops->input_event(s);
    int32_t size = -1;
    z->stream_size = z->cur_sib_ops->size(s, &size) == 0 ? size : -1;
    MSG_LOG(&z->msg, MSG_INPUT, MSG_LEVEL_PLAIN, "input: stream opened");
}

void sys_input_close(Z *z)
{
    if (!z->sib)
        return;
    MSG_LOG(&z->msg, MSG_INPUT, MSG_LEVEL_PLAIN, "input: closing input stream...");
    z->cur_sib_ops->close(z->sib);
    sys_forget_input(z);
    z->cur_sib_ops = nullptr;
    z->sib = nullptr;
    z->input_event_queue = nullptr;
    z->stream_size = -1;
}

void sys_input_update_size(Z *z)
{
    if (!z->sib)
        return;
    int32_t size = -1;
    z->stream_size = z->cur_sib_ops->size(z->sib, &size) == 0 ? size : -1;
}
