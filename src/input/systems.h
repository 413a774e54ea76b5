// Feeding the decoders from the input: the parser's buffers, the video reader's refill in
// video-only parsing, the input wait and the flush after a seek.
#pragma once

#include <cstdint>

#include "runtime/bits.h"

struct Z;
struct parser_sib;

// Start-up: the no-stream state, the input handlers, the buffer pools.
void sys_init(Z *z);
void sys_set_video_parsing(Z *z, uint32_t start);
void sys_fillup_video(bits *reader, bits_chunk *out);
// The next input buffer, waiting for it when needed: 0, or the buffer's status.
int get_sib(Z *z, parser_sib *ps);
void sys_flush(Z *z, int32_t position);
// In video-only parsing: the video reader lets go of the input buffer it reads, which the
// input has taken back; its next read asks for a new one.
void sys_forget_input(Z *z);
void parser_sib_release(Z *z, parser_sib *ps);

// Two system end codes, the last chunk of a reader whose input has ended.
extern const uint8_t sys_end_bytes[8];
