// Audio output driver interface (version 1): the table of operations through which the
// audio decoder writes PCM, measures the device's delay and sets the mixer.
#pragma once

#include <cstdint>

#include "skplay/msg.h"

constexpr uint32_t MAD_API_VERSION = 1;

struct audio_format {
    uint32_t rate;             // sampling rate in Hz
    double period;             // 1 / rate
    uint32_t channels;         // 1 or 2
    uint32_t bytes_per_sample; // 1 (mu-law) or 2 (16-bit)
    uint32_t frame_shift;      // log2 of the bytes of one sample frame
};

// The decoder's time-stamp entry handed along with written PCM; this driver ignores it.
struct mal_pts_entry;

struct mad_ops {
    uint32_t version;
    int (*mad_init)(void **driver, msg_context *msg, uint32_t *caps);
    void (*mad_free)(void *driver);
    int (*mad_open)(void *driver, const audio_format *format);
    void (*mad_close)(void *driver);
    int (*mad_get_buffer)(void *driver, uint32_t bytes, uint8_t **buffer);
    // 0 when all was written. SK_ERR_NO_DEVICE when the device is closed, by a device error
    // during this call or before it: the PCM is dropped and the caller must reopen the device.
    // Any other status: the errno of a failed write, the device stays open.
    int (*mad_write)(void *driver, const uint8_t *bytes, uint32_t length, mal_pts_entry *entry);
    // Seconds of audio still queued in the device; -1.0 when unknown or when the device is closed.
    double (*mad_get_delay)(void *driver);
    int (*mad_set_volume)(void *driver, double volume, double balance, uint32_t control);
    int (*mad_get_volume_and_balance)(void *driver, double *volume, double *balance, uint32_t control);
    void (*mad_start)(void *driver);
    int (*mad_get_ports_available)(void *driver, uint32_t *ports);
    int (*mad_get_ports_selected)(void *driver, uint32_t *ports);
    int (*mad_set_ports_selected)(void *driver, uint32_t ports);
};

// Fills ops when wanted is 1; returns the driver's own version in every case.
uint32_t mad_register(mad_ops *ops, uint32_t wanted);
