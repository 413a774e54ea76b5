// What the tools share to read a stream the way the player does.
#include "tool_input.h"

#include <cstdio>
#include <cstdlib>

#include "input/systems.h"
#include "player/commands.h"

Z *tool_make_context(const char *program, options *o)
{
    Z *z = nullptr;
    if (int st = z_create(&z); st != 0) {
        fprintf(stderr, "%s: cannot make the player context: %s\n", program, msg_error_string(st));
        exit(1);
    }
    // Overwrites *o as well as the context, so a caller applies its own settings and parses
    // options only after this returns.
    z_set_defaults(z, o);
    return z;
}

void tool_open_url(Z *z, const char *program, const char *url)
{
    // Must precede the open, which goes through the handlers installed here.
    sys_init(z);
    if (int st = open_stream_url(z, url, nullptr); st != 0) {
        fprintf(stderr, "%s: cannot open input stream: %s: %s\n", program, url, msg_error_string(st));
        exit(1);
    }
}
