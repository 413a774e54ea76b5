// The systems demultiplexer: the parser that cuts an MPEG-1 systems stream into pieces of
// elementary-stream payload pointing into the input buffers, and the feeding of its two
// consumers (the video reader, in either parsing mode, and the audio thread), with the input
// wait and the flush after a seek.
#pragma once

#include <cstdint>

#include "runtime/bits.h"

struct Z;
struct parser_sib;
struct spl_packet;
struct sys_stream;

// The systems start codes after the end code (the byte after 00 00 01); stream ids run from
// 0xbc to 0xff.
constexpr uint32_t PACK_START_CODE = 0xba;
constexpr uint32_t SYSTEM_HEADER_START_CODE = 0xbb;
constexpr uint32_t PRIVATE_STREAM_1 = 0xbd, PADDING_STREAM = 0xbe, PRIVATE_STREAM_2 = 0xbf;
constexpr uint32_t AUDIO_STREAM_FIRST = 0xc0, AUDIO_STREAM_LAST = 0xdf;
constexpr uint32_t VIDEO_STREAM_FIRST = 0xe0, VIDEO_STREAM_LAST = 0xef;

// Start-up: the no-stream state, the input handlers, the pools.
void sys_init(Z *z);

// ---------------------------------------------------------------------------
// The parser

// One parse step: 0 when a piece was cut (queued for a selected stream, or passed over), -1
// when nothing can be done now (no free piece or descriptor, no input, an input error); the
// parser is then back at the start of the unit it did not finish.
int32_t sys_make_one_spl_packet(Z *z);
// Refill and position callbacks of the parser's reader.
void sys_fillup_systems(bits *reader, bits_chunk *out);
uint32_t sys_bits_position(bits *reader);
// The record of a stream id 0xbc..0xff; null for any other id (-1 among them).
sys_stream *sys_stream_of(Z *z, int32_t id);
// The piece at the head of a stream's list, null none.
spl_packet *sys_get_spl_packet(Z *z, int32_t id);
// A piece back to the pool: off its stream's list, its buffer reference dropped.
void spl_packet_return(Z *z, sys_stream *stream, spl_packet *piece);
void spl_flush(Z *z, int32_t id);
void spl_flush_all(Z *z);
void sys_flush_buffer(Z *z);
void sys_set_max_jitter(Z *z);
// Drops one reference on an input buffer; the last gives the buffer back to the input.
void parser_sib_release(Z *z, parser_sib *ps);
// Systems parsing of the current input from the first byte of first (a descriptor taken from
// the free ones, now the parser's), or from the next input buffer when first is null. Used by
// the switch to systems parsing and by tools that take one stream out of a systems stream.
void sys_parse_from(Z *z, parser_sib *first);

// ---------------------------------------------------------------------------
// Feeding

void sys_set_video_parsing(Z *z, uint32_t start);
void sys_set_systems_parsing(Z *z);
// Refills of the video reader in video-only and in systems parsing.
void sys_fillup_video(bits *reader, bits_chunk *out);
void get_next_video_packet(bits *reader, bits_chunk *out);
// The audio feed: the head audio pieces to the audio thread within its credit, each packet's
// time stamp ahead of its first byte; while audio is disabled, the audio the video has passed
// is dropped. 1 when audio is off or disabled or something was delivered, else 0.
uint32_t feed_audio_if_possible(Z *z);
// Up to requested bytes of the head audio piece to the audio thread: the bytes sent.
uint32_t sys_feed_audio_packet(Z *z, uint32_t requested);
void sys_pop_old_audio_packets(Z *z);
// The next input buffer, waiting for it when needed: 0, or the buffer's status.
int get_sib(Z *z, parser_sib *ps);
void sys_flush(Z *z, int32_t position);
// The stream is going away: the readers let go of the input buffers, which the input takes
// back; their next read asks for new ones.
void sys_forget_input(Z *z);

// Two system end codes, the last chunk of a reader whose input has ended.
extern const uint8_t sys_end_bytes[8];
