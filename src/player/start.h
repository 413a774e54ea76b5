// Start-up, command line, environment and shut-down of the player.
#pragma once

#include <cstddef>
#include <cstdint>

#include "player/context.h"

// Version printed by the usage text and the banner.
constexpr unsigned SKPLAY_VERSION_MAJOR = 1, SKPLAY_VERSION_MINOR = 2, SKPLAY_VERSION_PATCH = 2;

// Start-up options, parsed into a record on the start-up stack.
struct options {
    uint32_t fullscreen;
    uint32_t loop;
    uint32_t zoom;
    uint32_t auto_exit;
    uint32_t auto_play;
    uint32_t dither_type;
    uint32_t sync_type;
    double rate_factor;
    const char *url;
    uint32_t usage;
    double gamma;
    uint32_t audio_msg_mask;
    uint32_t audio_mode;
    uint32_t audio_quality;
    uint32_t audio_channel;
    uint32_t audio_controls;
    double pcm_volume, pcm_balance, master_volume, master_balance;
    int32_t pipe_fds[6];
    int32_t window_id;
    int32_t window_x, window_y;
    uint32_t geometry_given;
    uint32_t pipes_given; // -r was given
};

int do_skplay_fork(char **argv);
[[noreturn]] void skplay_exit(Z *z, int status);
void termination_signal_handler(int sig);

// Makes the zero-filled context with its mutex and audio-offset estimator and sets My_z:
// 0, SK_ERR_NO_MEMORY when the record cannot be allocated, else the estimator's status.
int z_create(Z **z);
// Writes the context's and the option record's defaults.
void z_set_defaults(Z *z, options *o);

void parse_options(Z *z, options *o, const char *word);
// A playback rate factor: 0 (the picture holds still) or 1/30 to 16; a NaN is none.
bool rate_factor_valid(double f);
int32_t parse_number_option(Z *z, char letter, const char **text, long low, long high);
void read_environment(Z *z, options *o);
void print_usage();
void print_banner();

void msg_header_func(msg_context *msg, int level, const char *file, int line, char *buffer, size_t size);
