// What a person sees on one screen of the tests' X server: the root window's pixels as
// 8-bit RGB, taken with ImageMagick's import, and a bounded wait for a condition on them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "support/process.h"

struct rgb_pixel {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const rgb_pixel &) const = default;
};

struct screenshot {
    int width = 0, height = 0;
    std::string rgb; // width x height pixels of three bytes; empty when none was taken
    bool empty() const { return rgb.empty(); }
    rgb_pixel at(int x, int y) const
    {
        const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
        if (x < 0 || y < 0 || x >= width || y >= height || i + 3 > rgb.size())
            return {};
        return {uint8_t(rgb[i]), uint8_t(rgb[i + 1]), uint8_t(rgb[i + 2])};
    }
};

// display: ":N.s". A binary PPM says its own size.
inline screenshot take_screenshot(const std::string &display)
{
    auto r = run_program({"/usr/bin/import", "-display", display, "-window", "root", "-depth", "8", "ppm:-"});
    screenshot s;
    int maxval = 0, header = 0;
    if (r.exit_code != 0 ||
        sscanf(r.out.c_str(), "P6 %d %d %d%n", &s.width, &s.height, &maxval, &header) != 3 || maxval != 255)
        return {};
    s.rgb = r.out.substr(size_t(header) + 1);
    if (s.rgb.size() != size_t(s.width) * size_t(s.height) * 3)
        return {};
    return s;
}

// Takes screenshots until one satisfies ok, for at most seconds; returns it, or an empty one.
inline screenshot wait_for_screen(const std::string &display, const std::function<bool(const screenshot &)> &ok,
                                  double seconds = 20)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        screenshot s = take_screenshot(display);
        if (!s.empty() && ok(s))
            return s;
        usleep(50000);
    } while (std::chrono::steady_clock::now() < end);
    return {};
}

inline std::string to_string(const rgb_pixel &p)
{
    return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ")";
}
