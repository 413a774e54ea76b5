// Sequence header: checks, picture geometry, block layout, matrices, and the set-up of frames
// and window for a new picture size.
#pragma once

#include "player/context.h"

struct picture_rate_entry {
    const char *text;
    double rate;
};
struct pel_aspect_entry {
    const char *text;
    double ratio;
};
// Row code - 1 for picture_rate codes 1..8 and pel_aspect_ratio codes 1..14.
extern const picture_rate_entry Picture_rate_tab[8];
extern const pel_aspect_entry Pel_aspect_ratio_tab[14];

// Size of the sequence-info notification's payload: u32 1, horizontal_size, vertical_size,
// bit_rate, VBV buffer bytes, f64 picture_rate at 20, u32 constrained_parameters_flag,
// f64 pel aspect ratio at 32; little-endian.
constexpr uint32_t SEQUENCE_INFO_SIZE = 40;

// The pel aspect ratio that pel_aspect_mode asks for: 1.0 square, the stream's own ratio once a
// sequence header was decoded (else 1.0), or 0.0 free.
double pel_aspect_ratio_for_mode(const Z *z);

// Called right after the sequence header start code; returns at the next start code.
void decode_sequence_header_and_extension(Z *z);
void parse_sequence_header(Z *z);
void init_sequence_parameters(Z *z);
void init_block_layout(Z *z);
void set_framerate_parameters(Z *z);
void decode_end_of_sequence(Z *z);
void dump_data_until_next_start_code(Z *z);
