// A stand-in output handler for the display services: it lends an image in ordinary memory,
// answers the display modes it is told to, and records every operation the player calls
// (which one, for which handler, on which thread, when). The same source is built into the
// test programs (register function fake_voh_register, installed as the built-in handler) and
// as a loadable plug-in (VOH_register); the plug-in records through the test program's
// exported recorder below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "skplay/voh_api.h"

extern "C" {

enum fake_op : uint32_t {
    FAKE_INIT,
    FAKE_FREE,
    FAKE_WINDOW_CREATE,
    FAKE_WINDOW_DESTROY,
    FAKE_RESOLVE,
    FAKE_EVENTS,
    FAKE_IMAGE_ALLOC,
    FAKE_IMAGE_FREE,
    FAKE_LOCK,
    FAKE_UNLOCK,
    FAKE_MASKS,
    FAKE_SET_CONTROL,
    FAKE_CNTL,
    FAKE_SET_CLUT,
    FAKE_FREE_CLUT,
};

// How a handler behaves; read at each operation.
struct fake_voh_config {
    int32_t allowed[4];           // entries 1..3 answered by VOH_resolve_dither
    uint32_t preferred;
    int32_t lock_result;          // 1: shown at the unlock, 0: visible while written
    int32_t window_create_status; // non-zero: VOH_window_create fails with it
    uint32_t image_width, image_height, bytes_per_pel;
    uint32_t masks[3];            // red, green, blue
    uint32_t feedback_every;      // a feedback at every n-th show (0: never)
    uint32_t zoom;                // the image's zoom flag after the alloc
    uint32_t clut_size;           // palette entries the handler offers (at most 256)
    int32_t clut_answer;          // not 0: VOH_set_clut answers this whatever the class gave
    uint32_t pixel_base;          // palette entry k has the pixel value (k + pixel_base) & 0xff
};

// Defined by the test program.
void fake_voh_record(uint32_t handler, uint32_t op, uint32_t arg);
fake_voh_config *fake_voh_config_of(uint32_t handler);
// The image as it was shown, and the last control message.
void fake_voh_shown(uint32_t handler, const uint8_t *pixels, uint32_t size);
void fake_voh_cntl_received(uint32_t handler, const void *message, uint32_t size);
// The palette the handler allocated: 3 bytes per entry.
void fake_voh_clut_set(uint32_t handler, const uint8_t *rgb, uint32_t n);

uint32_t fake_voh_register(voh_api *api, uint32_t version);
}

// ---------------------------------------------------------------------------
// The recorder, for the tests (fake_voh_recorder.cpp)

struct fake_call {
    uint32_t handler;
    uint32_t op;
    uint32_t arg; // VOH_init: data size; lock and unlock: the frame's temporal reference; cntl: the code
    int tid;
    double time;
};

std::vector<fake_call> fake_calls();
// Forgets the calls; every handler's configuration back to full colour, 64 x 64 x 4 bytes,
// with a palette of 256 entries for images of one byte per pel.
void fake_reset();
fake_voh_config &fake_config(uint32_t handler);
std::vector<uint8_t> fake_last_image(uint32_t handler);
std::vector<uint8_t> fake_last_cntl(uint32_t handler);
// Every control message the handler received, in order.
std::vector<std::vector<uint8_t>> fake_cntl_messages(uint32_t handler);
std::vector<uint8_t> fake_last_clut(uint32_t handler);
const char *fake_op_name(uint32_t op);
// Runs probe at every call as it is recorded, on the thread that made the call and under the
// recorder's lock (a test takes the state the call saw with it; fake_calls() then also orders
// what the probe wrote); an empty probe for none. fake_reset() removes it.
void fake_set_probe(std::function<void(const fake_call &)> probe);
