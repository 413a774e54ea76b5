/* Player states and display modes as the remote-control protocol carries them. */
#ifndef SKPLAY_STATE_API_H
#define SKPLAY_STATE_API_H

#define SKPLAY_STATE_PAUSED 0
#define SKPLAY_STATE_PLAYING 1
#define SKPLAY_STATE_END 2

#define SKPLAY_DITHER_NONE 0
#define SKPLAY_DITHER_GRAY 1
#define SKPLAY_DITHER_ORDERED 2
#define SKPLAY_DITHER_COLOR 3
#define SKPLAY_DITHER_COUNT 4

#endif
