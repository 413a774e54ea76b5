// Snapshots: the picture on screen saved as a binary PPM (P6) or an uncompressed 24-bit TGA
// file, its pixels converted with the current YCbCr-to-RGB tables (so the picture settings
// apply).
#pragma once

#include <cstdint>

#include "player/context.h"

// Snapshot file formats (the tga argument).
constexpr uint32_t STORE_PPM = 0;
constexpr uint32_t STORE_TGA = 1;

constexpr uint32_t STORE_PPM_HEADER_MAX = 32; // "P6\n<width> <height>\n255\n"
constexpr uint32_t STORE_TGA_HEADER_SIZE = 18;

// Writes a 4:2:0 picture (planes without row padding: Y width x height bytes, Cr and Cb
// width/2 x height/2 bytes) into a new file at path: PPM when tga is 0, else TGA. The file is
// created exclusively (an existing file or a symbolic link at path is never written through)
// with mode 0666 before the umask. Returns 0; the error code of the failed creation or write
// (-1 when the system gave none); -101 for a size that is odd, 0, or too large for the format.
// A file whose writing failed is removed.
int store_ppm_tga(Z *z, const uint8_t *y, const uint8_t *cr, const uint8_t *cb, const char *path, uint32_t height,
                  uint32_t width, uint32_t tga);

// Saves the frame on screen (its whole padded picture) through store_ppm_tga; when none is on
// screen yet, the display list is shown first. The frame is copied while the display holds it
// still, and the file is written after the display is released. -1 when no picture is on
// screen, -100 when memory is short.
int store_snapshot(Z *z, const char *path, uint32_t tga);
