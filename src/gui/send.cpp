// Sending the front end's commands: one place that knows the client handle, the flags and what
// a lost acknowledgement means.
#include "gui/send.h"

#include <cstring>

#include "gui/g2a.h"
#include "gui/gui_state.h"
#include "gui/skgui.h"
#include "skplay/g2a_api.h"
#include "skplay/voh_api.h"

namespace {

// The outcome of a synchronous send.  When the acknowledgement could not be read the player is
// gone or broken: the program ends as it does when the notification pipe fails.
int32_t acknowledged(int send_status, int32_t *result)
{
    int32_t status = 0, r = 0;
    // Refused before anything was written (a text too long for one message): the command failed.
    if (send_status == SK_ERR_INVALID_PARAMETERS)
        return send_status;
    if (send_status == 0 && g2a_get_status(Gui.client, &status, &r) == 0) {
        if (result)
            *result = r;
        return status;
    }
    if (Gui.quit_requested)
        gui_exit(Gui.exit_status);
    GUI_FATAL(1, send_status, "cannot read the player's acknowledgement");
}

} // namespace

void gui_send_void(int type)
{
    g2a_send_void(Gui.client, type, 0);
}

void gui_send_int(int type, int32_t value)
{
    g2a_send_int(Gui.client, type, 0, value);
}

void gui_send_double(int type, double value)
{
    g2a_send_double(Gui.client, type, 0, value);
}

void gui_send_window_control(uint32_t code, const void *data, size_t size)
{
    voh_cntl_message m{};
    m.handler_id = VOH_ID_X11;
    m.code = code;
    if (data)
        memcpy(m.payload.bytes, data, size < sizeof m.payload ? size : sizeof m.payload);
    g2a_send_data(Gui.client, SKPLAY_COMMAND_VOH_CNTL, 0, &m, sizeof m);
}

void gui_send_window_value(uint32_t code, uint32_t value)
{
    gui_send_window_control(code, &value, sizeof value);
}

int32_t gui_send_sync_void(int type, int32_t *result)
{
    return acknowledged(g2a_send_void(Gui.client, type, SKPLAY_PMP_FLAG_SYNCHRONOUS), result);
}

int32_t gui_send_sync_int(int type, int32_t value, int32_t *result)
{
    return acknowledged(g2a_send_int(Gui.client, type, SKPLAY_PMP_FLAG_SYNCHRONOUS, value), result);
}

int32_t gui_send_sync_text(int type, const char *text, int32_t *result)
{
    return acknowledged(g2a_send_string(Gui.client, type, SKPLAY_PMP_FLAG_SYNCHRONOUS, text), result);
}

int32_t gui_send_sync_data(int type, const void *data, unsigned size, int32_t *result)
{
    return acknowledged(g2a_send_data(Gui.client, type, SKPLAY_PMP_FLAG_SYNCHRONOUS, data, size), result);
}
