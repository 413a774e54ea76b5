// The fullscreen output plug-in's instance: what VOH_init allocates and every operation gets
// as its xinfo. Opaque to the player; its tests look inside.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "skplay/voh_api.h"

// SKPLAY_SDL_BPP_MODE: the depth asked of SDL.
constexpr uint32_t SKFULL_BPP_BEST = 0, SKFULL_BPP_16 = 1, SKFULL_BPP_24 = 2, SKFULL_BPP_32 = 3;

// What SDL_SetVideoMode is asked for before the environment clears flags.
constexpr uint32_t SKFULL_VIDEO_FLAGS = SDL_HWSURFACE | SDL_HWPALETTE | SDL_DOUBLEBUF | SDL_FULLSCREEN;

struct sdl_xinfo {
    uint32_t sdl_bpp_mode;    // SKFULL_BPP_*
    uint32_t bpp;             // bits per pixel asked of SDL_SetVideoMode
    uint32_t video_flags;     // flags for SDL_SetVideoMode
    uint32_t flip;            // 1: a frame reaches the screen only by SDL_Flip at unlock
    SDL_Surface *surface;     // the video surface, null when no mode is set
    voh_dithered_image *image; // the records given to VOH_init
    display_services *services;
    int32_t fd;               // the connection of SDL's X display, while a surface exists
};
