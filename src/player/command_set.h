// The front end's commands: one constant table holding every command with its payload and its
// handler, read by the dispatcher, the payload checks and the tests; and the replies that a
// command's flags ask for.
#pragma once

#include <cstdint>
#include <span>

#include "player/context.h"

// How a command's payload is read (its kind field is not looked at).
enum class payload_kind : uint8_t {
    none,  // nothing
    i32,   // one 32-bit integer
    f64,   // one double
    text,  // a text, terminated inside the buffer whatever was sent
    bytes, // raw bytes; a handler id in the first four when min_size is 4
};

// One command as its handler sees it.
struct command_call {
    const pmp_header *header;
    uint8_t *payload; // the bytes received, followed by a NUL
    uint32_t size;
    int32_t i;        // the i32 payload, or the handler id at the start of a bytes payload
    double f;         // the f64 payload
    const char *text; // the text payload, or the text after the handler id
    int32_t result;   // 0 unless the handler says otherwise
};

// Carries the command out: 0 or the failing status (the result is then -1).
using command_handler = int (*)(Z *z, command_call &call);

enum command_flag : uint8_t {
    COMMAND_NEEDS_STREAM = 1,     // fails with -1 while no stream is open
    COMMAND_INTERRUPTS_INPUT = 2, // deferred to the decode loop when it arrives during a read
};

struct command_entry {
    uint16_t id;
    const char *name;
    payload_kind kind;
    uint16_t min_size; // a shorter payload fails the command
    uint8_t flags;
    command_handler run;
};

// Every command, by id.
std::span<const command_entry> command_set();
// The entry of an id, null for an id that is not a command.
const command_entry *command_find(uint16_t id);

// Executes one command (payload: header->size bytes), sends the replies its flags ask for, and
// completes a stream that it opened. An id that is not a command ends the player.
void g2a_command(Z *z, const pmp_header *header, const void *payload);
