// What the tools share to read a stream the way the player does: a player context with the
// player's defaults, the input handlers, and a URL opened through them as the current stream.
#pragma once

#include "player/context.h"
#include "player/start.h"

// Makes the player context and writes the player's defaults into it and into *o.
// On failure prints "PROGRAM: cannot make the player context: ..." and exits with status 1.
Z *tool_make_context(const char *program, options *o);

// Installs the input handlers and opens url (a file, "file:PATH", "-", "fd:N",
// "tcp://HOST:PORT", "udp:PORT", ...) as the current stream, read by its read thread.
// On failure prints "PROGRAM: cannot open input stream: URL: ..." and exits with status 1.
void tool_open_url(Z *z, const char *program, const char *url);
