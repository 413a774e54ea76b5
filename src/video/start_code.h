// The start-code search of the video stream, which the syntax layers and seeking use to move
// on, the display-ready flag and the back-up search they reset and the hand-over of a
// sequence's last picture; all belong to the decode loop (do_frame.cpp).
#pragma once

#include <cstdint>

#include "player/context.h"

// The start codes of a video stream, as start_code holds them (the byte after 00 00 01).
constexpr uint32_t PICTURE_START_CODE = 0x00;
constexpr uint32_t SLICE_START_CODE_FIRST = 0x01, SLICE_START_CODE_LAST = 0xaf; // the slice's vertical position
constexpr uint32_t RESERVED_START_CODE_B0 = 0xb0, RESERVED_START_CODE_B1 = 0xb1, RESERVED_START_CODE_B6 = 0xb6;
constexpr uint32_t USER_DATA_START_CODE = 0xb2;
constexpr uint32_t SEQUENCE_HEADER_CODE = 0xb3;
constexpr uint32_t SEQUENCE_ERROR_CODE = 0xb4;
constexpr uint32_t EXTENSION_START_CODE = 0xb5; // MPEG-2 only
constexpr uint32_t SEQUENCE_END_CODE = 0xb7;
constexpr uint32_t GROUP_START_CODE = 0xb8;
// The systems codes begin with the end code of a systems stream (pack, system header and
// packet codes follow it).
constexpr uint32_t ISO_11172_END_CODE = 0xb9;
constexpr uint32_t SYSTEM_START_CODE_FIRST = ISO_11172_END_CODE;

constexpr bool is_slice_start_code(uint32_t code)
{
    return code >= SLICE_START_CODE_FIRST && code <= SLICE_START_CODE_LAST;
}

// Moves the video reader behind the next start code and stores its low byte in start_code;
// check 1 warns about anything but zero bytes before it.
void find_next_start_code(Z *z, int check);
// find_next_start_code with the check, skipping sequence_error codes.
void decode_next_start_code(Z *z);
// Silently to the next start code that is not a slice's.
void skip_to_next_big_start_code(Z *z);

// Stream bit position of the first bit of the start code just found.
double start_code_bit_position(Z *z);

// 1: the first picture of the stream or sequence has been shown (tells the front end); 0: not yet.
void set_ready(Z *z, uint32_t ready);
// The stream was opened or repositioned: a back-up search for a last picture under way is over,
// and the next end of the stream may begin one.
void forget_backup_search(Z *z);
// Hands over the picture that comes last in display order (at the end of a stream or of a
// sequence): the newer reference after a B picture, else the current picture, when decoded.
// False when there was none to show.
bool show_last_picture(Z *z);
