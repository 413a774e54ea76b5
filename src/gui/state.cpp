// The front end's record and its message record, and the helpers every module of it uses.
#include "gui/gui_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>

gui_state Gui;
msg_context Gui_msg = {0, "skgui", nullptr};

// The copy is made before the old string is freed, so text may point into *field itself. A null
// text leaves the field null. *field must be null or a malloc'd string.
void gui_set_text(char **field, const char *text)
{
    char *copy = nullptr;
    if (text && !(copy = strdup(text)))
        GUI_FATAL(1, SK_ERR_NO_MEMORY, "cannot duplicate string \"%s\"", text);
    free(*field);
    *field = copy;
}

void gui_fatal_at(const char *file, int line, int with_status, int status, const char *fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Passed through "%s" so that a percent sign in the finished text is not read as a format.
    msg_line(&Gui_msg, MSG_LEVEL_FATAL, file, line, with_status, status, "%s", text);
    exit(1);
}

double gui_monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) * 1e-6;
}
